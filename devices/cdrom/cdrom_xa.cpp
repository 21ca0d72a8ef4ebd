// cdrom_xa: CD-ROM XA 4-bit ADPCM decoding and the linear resampler to 44,100 Hz.
#include "devices/cdrom/cdrom_xa.h"

namespace {

// Prediction filters of the format, in 1/64 units.
constexpr int32_t kK0[4] = {0, 60, 115, 98};
constexpr int32_t kK1[4] = {0, 0, -52, -55};
constexpr int kGroups = 18;
constexpr int kGroupBytes = 128;
constexpr int kUnitSamples = 28;

inline int16_t clamp16(int32_t v)
{
    return static_cast<int16_t>(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
}

// One 28-sample unit of a sound group into out[k * stride].
void decode_unit(const uint8_t *group, int unit, int32_t *h, int16_t *out, int stride)
{
    const uint8_t header = group[4 + unit];
    int shift = 12 - (header & 0x0F);
    if (shift < 0)
        shift = 0;
    const int32_t k0 = kK0[(header >> 4) & 3];
    const int32_t k1 = kK1[(header >> 4) & 3];
    const uint8_t *data = group + 16 + unit / 2;
    // The nibble goes to the top bits of a word; one arithmetic shift sign-extends and scales it.
    const int up = (unit & 1) ? 24 : 28;
    const int down = 28 - shift;
    int32_t newest = h[0], older = h[1];
    for (int k = 0; k < kUnitSamples; ++k) {
        const int32_t top = static_cast<int32_t>((uint32_t(data[4 * k]) << up) & 0xF0000000u);
        const int32_t v = (top >> down) + ((newest * k0 + older * k1 + 32) >> 6);
        const int16_t s = clamp16(v);
        older = newest;
        newest = s;
        out[k * stride] = s;
    }
    h[0] = newest;
    h[1] = older;
}

} // namespace

int cdrom_xa_decode(const uint8_t *groups, bool stereo, int32_t hist[2][2], int16_t *out)
{
    int frame = 0;
    for (int g = 0; g < kGroups; ++g) {
        const uint8_t *group = groups + g * kGroupBytes;
        if (stereo) {
            for (int pair = 0; pair < 4; ++pair) {
                decode_unit(group, 2 * pair, hist[0], out + 2 * frame, 2);
                decode_unit(group, 2 * pair + 1, hist[1], out + 2 * frame + 1, 2);
                frame += kUnitSamples;
            }
            continue;
        }
        for (int unit = 0; unit < 8; ++unit) {
            int16_t *dst = out + 2 * frame;
            decode_unit(group, unit, hist[0], dst, 2);
            for (int k = 0; k < kUnitSamples; ++k)
                dst[2 * k + 1] = dst[2 * k];
            frame += kUnitSamples;
        }
    }
    return frame;
}

int cdrom_xa_resample(const int16_t *in, int frames, int rate, int16_t *out, int max_out)
{
    if (frames <= 0 || rate <= 0)
        return 0;
    int i = 0, phase = 0, o = 0;
    while (o < max_out) {
        const int j = i + 1 < frames ? i + 1 : frames - 1;
        for (int ch = 0; ch < 2; ++ch) {
            const int32_t a = in[2 * i + ch];
            const int32_t b = in[2 * j + ch];
            // The product reaches 65,535 x 44,099: wider than 32 bits.
            out[2 * o + ch] = static_cast<int16_t>(a + int64_t(b - a) * phase / kXaOutputRate);
        }
        ++o;
        phase += rate;
        while (phase >= kXaOutputRate) {
            phase -= kXaOutputRate;
            ++i;
        }
        if (i >= frames)
            break;
    }
    return o;
}

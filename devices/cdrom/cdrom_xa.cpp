// cdrom_xa: CD-ROM XA 4-bit ADPCM decoding and the linear resampler to 44,100 Hz.
#include "devices/cdrom/cdrom_xa.h"

namespace {

// Prediction filters of the format, in 1/64 units.
constexpr int32_t kK0[4] = {0, 60, 115, 98};
constexpr int32_t kK1[4] = {0, 0, -52, -55};
constexpr int kGroups = 18;
constexpr int kGroupBytes = 128;
constexpr int kUnitSamples = 28;

// A unit's filter and its nibble scale. The nibble goes to the top bits of a word and one
// arithmetic shift sign-extends it and scales it by 2^shift and by the 64 of the filter's fraction,
// so that it joins the prediction's sum before the shift: (x >> 6) + t equals (x + 64 t) >> 6 for a
// whole t.
struct Unit {
    int32_t k0, k1;
    int down;
};

inline Unit unit_of(uint8_t header)
{
    int shift = 12 - (header & 0x0F);
    if (shift < 0)
        shift = 0;
    return Unit{kK0[(header >> 4) & 3], kK1[(header >> 4) & 3], 22 - shift};
}

// One sample from the nibble (in the top four bits of top) and the two before it. Only the newest
// sample's product, one addition and the shift lie on the chain from sample to sample; the older
// sample's product and the nibble are summed beside it. The clamp is a branch, not a select: real
// audio rarely reaches it, and a predicted branch keeps it off that chain.
[[gnu::always_inline]] inline int32_t next_sample(const Unit &u, uint32_t top, int32_t newest, int32_t older)
{
    const int32_t side = older * u.k1 + 32 + (static_cast<int32_t>(top) >> u.down);
    const int32_t v = (newest * u.k0 + side) >> 6;
    if (static_cast<uint32_t>(v + 32768) > 0xFFFFu) [[unlikely]]
        return v < 0 ? -32768 : 32767;
    return v;
}

// A stereo pair of units (left 2 * pair, right 2 * pair + 1, the low and high nibbles of the same
// bytes) into 28 interleaved frames. The two channels' chains are independent and run side by side.
void decode_pair(const uint8_t *group, int pair, int32_t hist[2][2], int16_t *out)
{
    const Unit ul = unit_of(group[4 + 2 * pair]);
    const Unit ur = unit_of(group[5 + 2 * pair]);
    const uint8_t *data = group + 16 + pair;
    int32_t ln = hist[0][0], lo = hist[0][1], rn = hist[1][0], ro = hist[1][1];
    for (int k = 0; k < kUnitSamples; ++k) {
        const uint32_t b = data[4 * k];
        const int32_t l = next_sample(ul, b << 28, ln, lo);
        const int32_t r = next_sample(ur, (b & 0xF0u) << 24, rn, ro);
        lo = ln;
        ln = l;
        ro = rn;
        rn = r;
        out[2 * k] = static_cast<int16_t>(l);
        out[2 * k + 1] = static_cast<int16_t>(r);
    }
    hist[0][0] = ln;
    hist[0][1] = lo;
    hist[1][0] = rn;
    hist[1][1] = ro;
}

// The eight units of a mono group, one chain through all of them, each sample to both channels.
void decode_mono_group(const uint8_t *group, int32_t h[2], int16_t *out)
{
    int32_t newest = h[0], older = h[1];
    for (int unit = 0; unit < 8; ++unit) {
        const Unit u = unit_of(group[4 + unit]);
        const uint8_t *data = group + 16 + unit / 2;
        const int up = (unit & 1) ? 24 : 28;
        for (int k = 0; k < kUnitSamples; ++k) {
            const int32_t s = next_sample(u, (uint32_t(data[4 * k]) << up) & 0xF0000000u, newest, older);
            older = newest;
            newest = s;
            out[2 * k] = static_cast<int16_t>(s);
            out[2 * k + 1] = static_cast<int16_t>(s);
        }
        out += 2 * kUnitSamples;
    }
    h[0] = newest;
    h[1] = older;
}

} // namespace

int cdrom_xa_decode(const uint8_t *groups, bool stereo, int32_t hist[2][2], int16_t *out)
{
    for (int g = 0; g < kGroups; ++g) {
        const uint8_t *group = groups + g * kGroupBytes;
        if (stereo) {
            for (int pair = 0; pair < 4; ++pair)
                decode_pair(group, pair, hist, out + 2 * (g * 4 + pair) * kUnitSamples);
            continue;
        }
        decode_mono_group(group, hist[0], out + 2 * g * 8 * kUnitSamples);
    }
    return stereo ? kGroups * 4 * kUnitSamples : kGroups * 8 * kUnitSamples;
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

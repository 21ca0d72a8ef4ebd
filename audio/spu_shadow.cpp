// spu_shadow: the float re-mix of the voices from the mixer's tap, the verifier that compares it
// with the exact mix, and the switch that decides whether it runs. Owns the tap, the verifier and
// the info record. Main thread only.
#include "audio/spu_shadow.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio/audio_env.h"

namespace {

// Tapped voices are mixed again in float with cubic interpolation, and both mixes are fed frame by
// frame to a verifier that compares the shape and level of their loudness curves. The caller's
// block is overwritten only while the verifier is confirmed; otherwise the exact mix stays. The
// order per block is to fill the tap, set its count and then call spu_shadow_process, which uses
// up the count. The verifier carries its smoothing, history and verdicts from block to block in
// one shared state.
constexpr uint32_t kTapFrames = 2048;
constexpr uint32_t kHistPoints = 1024;
constexpr uint32_t kDecimate = 64;
// In history points: 56 * 64 = 3,584 frames, or about 81 ms.
constexpr uint32_t kMaxLag = 56;
constexpr float kSmooth = 0.0075f;

struct ShadowState {
    int32_t cfg;     // the configured setting
    int32_t enabled; // the cached decision, -1 = not yet decided
};

ShadowState s_shadow = {0, -1};
ShadowTapFrame s_tap[kTapFrames];
uint32_t s_tap_count;
ShadowVerifier s_verifier;
SpuShadowInfo s_info;
float s_mix[kTapFrames * 2];

// The environment variable, when set, wins over the configured setting.
int32_t decide()
{
    const char *v = std::getenv("PSX_AUDIO_SHADOW");
    if (!v)
        return s_shadow.cfg;
    const int32_t word = audio_env_word(v);
    if (word >= 0)
        return word;
    // Other text keeps the first-character rule the variable always had.
    return v[0] && std::strchr("OTYoty1", v[0]) ? 1 : 0;
}

// The curve passes through p1 at t = 0 and p2 at t = 1; the outer two points only shape the
// slopes.
float catmull_rom(const int16_t *p, float t)
{
    const float p0 = p[0], p1 = p[1], p2 = p[2], p3 = p[3];
    const float a = -0.5f * p0 + 1.5f * p1 - 1.5f * p2 + 0.5f * p3;
    const float b = p0 - 2.5f * p1 + 2.0f * p2 - 0.5f * p3;
    const float c = 0.5f * (p2 - p0);
    return ((a * t + b) * t + c) * t + p1;
}

// Pearson correlation of canonical points [56, 1024) with shadow points shifted back by lag, per
// channel; the mean of the channels whose both variances are usable, or -2 when none is.
float lag_correlation(const ShadowVerifier &v, uint32_t lag)
{
    float sum = 0;
    int used = 0;
    const uint32_t n = kHistPoints - kMaxLag;
    for (int ch = 0; ch < 2; ++ch) {
        double mc = 0, ms = 0;
        for (uint32_t i = 0; i < n; ++i) {
            // Starting the exact mix at point 56 leaves room to move the shadow window back by any
            // lag without reading before index 0.
            mc += v.canon_hist[kMaxLag + i][ch];
            ms += v.shadow_hist[kMaxLag - lag + i][ch];
        }
        mc /= n;
        ms /= n;
        double cc = 0, ss = 0, cs = 0;
        for (uint32_t i = 0; i < n; ++i) {
            const double dc = v.canon_hist[kMaxLag + i][ch] - mc;
            const double ds = v.shadow_hist[kMaxLag - lag + i][ch] - ms;
            cc += dc * dc;
            ss += ds * ds;
            cs += dc * ds;
        }
        cc /= n;
        ss /= n;
        cs /= n;
        // A nearly constant channel has no shape to compare and would divide by almost 0.
        if (cc <= 1e-12 || ss <= 1e-12)
            continue;
        sum += float(cs / std::sqrt(cc * ss));
        used++;
    }
    return used ? sum / float(used) : -2.0f;
}

// True when neither channel of the exact mix varies over the window. Correlation means nothing
// then, so judge_window takes it as 1 and decides by level alone.
bool canon_flat(const ShadowVerifier &v)
{
    for (int ch = 0; ch < 2; ++ch) {
        double mean = 0, dev = 0;
        for (uint32_t i = 0; i < kHistPoints; ++i)
            mean += v.canon_hist[i][ch];
        mean /= kHistPoints;
        for (uint32_t i = 0; i < kHistPoints; ++i)
            dev += (v.canon_hist[i][ch] - mean) * (v.canon_hist[i][ch] - mean);
        if (dev / kHistPoints > 1e-10)
            return false;
    }
    return true;
}

float level(const float (*hist)[2])
{
    double s = 0;
    for (uint32_t i = 0; i < kHistPoints; ++i)
        s += (hist[i][0] + hist[i][1]) * 0.5;
    return float(s / kHistPoints);
}

// Judges one full window.
int32_t judge_window(ShadowVerifier &v)
{
    const float c_level = level(v.canon_hist);
    // Below about 65 of 32,768 the window is too quiet to judge. Leaving here changes no counters
    // and keeps the division below away from 0.
    if (c_level < 0.002f)
        return 0;
    const float ratio = level(v.shadow_hist) / c_level;
    float corr = 1.0f;
    if (!canon_flat(v)) {
        corr = -2.0f;
        // The best match over 29 lags counts, so a small delay between the mixes is not taken for
        // a fault.
        for (uint32_t lag = 0; lag <= kMaxLag; lag += 2) {
            const float c = lag_correlation(v, lag);
            if (c > corr)
                corr = c;
        }
        // No lag was usable, as when the shadow is constant while the exact mix varies; this
        // counts as no match.
        if (corr < -1.5f)
            corr = 0.0f;
    }
    v.last_correlation = corr;
    v.last_ratio = ratio;

    // A consistent level offset with a matching shape is a gain difference, not a fault: measure it
    // over three windows and correct it once. Only before the float mix was first heard: after that a
    // level offset means the exact mix carries what the float mix lacks (reverb, CD audio), and
    // calibrating it away would make the missing content's level heard as voices.
    if (!v.calibrated && !v.confirmed && v.degradations == 0 && corr >= 0.7f && ratio >= 0.2f && ratio <= 5.0f && (ratio < 0.85f || ratio > 1.15f) &&
        v.cal_count < 6) {
        // The last three ratios are kept in rotation, and at most six windows are tried.
        v.cal_ratio[v.cal_count % 3] = ratio;
        v.cal_count++;
        if (v.cal_count >= 3) {
            const float mean = (v.cal_ratio[0] + v.cal_ratio[1] + v.cal_ratio[2]) / 3.0f;
            bool close = true;
            for (float r : v.cal_ratio)
                close = close && std::fabs(r - mean) <= 0.1f * mean;
            if (close) {
                // Ratios of 0.50, 0.52 and 0.48 have the mean 0.5 and lie within 10% of it, so a
                // gain of 1 becomes 2.
                float g = v.gain / mean;
                v.gain = g < 0.25f ? 0.25f : (g > 4.0f ? 4.0f : g);
                v.calibrated = 1;
                v.strikes = 0;
            }
        }
        // A calibration window is neither good nor bad; confirmation needs a later one.
        return 0;
    }

    const bool level_fine = ratio >= 0.55f && ratio <= 1.6f;
    const bool good = corr >= 0.5f && level_fine;
    v.mismatch = corr < 0.5f && level_fine;
    // Once confirmed, a good window takes back one strike and the third outstanding strike ends
    // the confirmation.
    if (v.confirmed) {
        if (good) {
            if (v.strikes > 0)
                v.strikes--;
        } else if (++v.strikes >= 3) {
            std::snprintf(v.reason, sizeof v.reason,
                          "shadow/canon correlation %.2f, level ratio %.2f (driver variant or unsupported feature)",
                          double(corr), double(ratio));
            v.confirmed = 0;
            v.good = 0;
            v.strikes = 0;
            // Each loss doubles the run of good windows needed to return, from 1 up to 16.
            v.required_good = v.required_good * 2 < 16 ? v.required_good * 2 : 16;
            v.degradations++;
        }
    } else if (good) {
        if (++v.good >= v.required_good) {
            v.confirmed = 1;
            v.strikes = 0;
        }
    } else {
        // The good windows must follow one another, so one bad window restarts the count.
        v.good = 0;
    }
    return good ? 1 : 2;
}

} // namespace

void shadow_verifier_init(ShadowVerifier *v)
{
    std::memset(v, 0, sizeof *v);
    v->gain = 1.0f;
    v->required_good = 1;
}

int32_t shadow_verifier_judge(ShadowVerifier *v, float cl, float cr, float sl, float sr)
{
    const float x[4] = {cl, cr, sl, sr};
    // Smoothed absolute values are compared instead of raw samples, so differences in phase hardly
    // matter.
    for (int i = 0; i < 4; ++i)
        v->mag[i] += (std::fabs(x[i]) - v->mag[i]) * kSmooth;
    if (++v->decimate < kDecimate)
        return 0;
    v->decimate = 0;
    v->canon_hist[v->hist_count][0] = v->mag[0];
    v->canon_hist[v->hist_count][1] = v->mag[1];
    v->shadow_hist[v->hist_count][0] = v->mag[2];
    v->shadow_hist[v->hist_count][1] = v->mag[3];
    if (++v->hist_count < kHistPoints)
        return 0;
    // Windows do not overlap; the next one starts empty.
    v->hist_count = 0;
    return judge_window(*v);
}

int32_t spu_shadow_enabled()
{
    if (s_shadow.enabled < 0)
        s_shadow.enabled = decide();
    return s_shadow.enabled;
}

// Dropping the cached decision makes the next query read the environment again, so the variable
// can still override this.
void spu_shadow_set_enabled(int32_t on)
{
    s_shadow.cfg = on ? 1 : 0;
    s_shadow.enabled = -1;
}

void spu_shadow_reset()
{
    shadow_verifier_init(&s_verifier);
    s_info = SpuShadowInfo{};
    s_tap_count = 0;
    s_shadow.enabled = decide();
    s_info.active = uint32_t(s_shadow.enabled);
    s_info.gain = 1.0f;
}

ShadowTapFrame *spu_shadow_tap_buffer() { return s_tap; }

void spu_shadow_tap_set_count(uint32_t frames) { s_tap_count = frames < kTapFrames ? frames : kTapFrames; }

uint32_t spu_shadow_tap_count() { return s_tap_count; }

void spu_shadow_process(int16_t *block, uint32_t frames)
{
    if (!spu_shadow_enabled() || frames == 0 || s_tap_count == 0 || !block)
        return;
    const uint32_t n = frames < s_tap_count ? frames : s_tap_count;
    // Clearing the count keeps one tap from being mixed twice.
    s_tap_count = 0;
    ShadowVerifier &v = s_verifier;
    // Read before judging, so a gain calibrated in this block is first heard in the next.
    const float gain = v.gain;
    for (uint32_t j = 0; j < n; ++j) {
        const ShadowTapFrame &f = s_tap[j];
        float l = 0, r = 0;
        if (f.enabled) {
            for (uint32_t i = 0; i < f.count; ++i) {
                const ShadowTapVoice &tv = f.v[i];
                const float m = catmull_rom(tv.p, tv.t) * float(tv.env) * (1.0f / 32768.0f);
                l += m * float(tv.vol_l) * (1.0f / 32768.0f);
                r += m * float(tv.vol_r) * (1.0f / 32768.0f);
            }
            l *= float(f.main_l) * (1.0f / 32768.0f);
            r *= float(f.main_r) * (1.0f / 32768.0f);
        }
        // Full scale 1.0, as the verifier compares it with the exact mix.
        s_mix[2 * j] = l * gain * (1.0f / 32768.0f);
        s_mix[2 * j + 1] = r * gain * (1.0f / 32768.0f);
    }
    const bool was_confirmed = v.confirmed != 0;
    // Judging has to come before the overwrite below, while block still holds the exact mix.
    for (uint32_t j = 0; j < n; ++j)
        shadow_verifier_judge(&v, float(block[2 * j]) * (1.0f / 32768.0f), float(block[2 * j + 1]) * (1.0f / 32768.0f),
                              s_mix[2 * j], s_mix[2 * j + 1]);
    s_info.active = 1;
    s_info.confirmed = v.confirmed;
    s_info.degradations = v.degradations;
    s_info.last_correlation = v.last_correlation;
    s_info.last_level_ratio = v.last_ratio;
    s_info.gain = v.gain;
    if (was_confirmed && !v.confirmed && v.reason[0]) {
        std::memcpy(s_info.last_degradation, v.reason, sizeof s_info.last_degradation);
        std::fprintf(stderr, "[spu_shadow] DEGRADED: reverting to canon SPU mix \xE2\x80\x94 %s\n", v.reason);
        // Clearing the text makes each loss get reported once.
        v.reason[0] = 0;
    }
    if (!v.confirmed)
        return;
    for (uint32_t j = 0; j < 2 * n; ++j) {
        float s = s_mix[j] * 32768.0f;
        // Clamped before the cast, because converting an out-of-range float to int16_t is
        // undefined.
        s = s < -32768.0f ? -32768.0f : (s > 32767.0f ? 32767.0f : s);
        block[j] = int16_t(s);
    }
}

void spu_shadow_get_info(SpuShadowInfo *out)
{
    if (out)
        *out = s_info;
}

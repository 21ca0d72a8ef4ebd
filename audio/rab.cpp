// rab: windowed-sinc resampler with rate control on the fill level. The ring keeps a copy of its
// first `taps` frames behind its end, so that the filter window is always one contiguous run of
// memory and the per-frame inner loop carries no wrap-around test. The ring has `taps` slots more
// than the capacity the fill is held to: the window reaches half its length behind the read
// position, and those frames must still be there when the fill is at its cap.
#include "audio/rab.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>

namespace {

// Below this sum a filter row is left unnormalised rather than blown up.
constexpr double kRowSumFloor = 1e-12;
// The cutoff sits a little under the lower Nyquist frequency so that the transition band of a
// 32-tap window stays out of the audible top octave's aliasing.
constexpr double kCutoff = 0.92;
// Fades from silence to full and back take 3 ms, short enough to be inaudible as a gap and long
// enough to remove the click.
constexpr double kFadeSeconds = 0.003;

// Slots of the ring (the mirror not counted): the capacity plus room for the window's older half.
inline int64_t ring_slots(const RabBuffer *b) { return b->capacity + b->cfg.taps; }

double fill_frames(const RabBuffer *b) { return std::max(0.0, double(b->write_pos) - b->read_pos); }

double fill_ms(const RabBuffer *b) { return fill_frames(b) * 1000.0 / b->cfg.in_rate; }

void build_table(RabBuffer *b)
{
    const RabConfig &c = b->cfg;
    const double half = double(b->half);
    const double fc = c.out_rate < c.in_rate ? kCutoff * c.out_rate / c.in_rate : kCutoff;
    for (int32_t p = 0; p < c.phases; ++p) {
        float *row = b->table + size_t(p) * size_t(c.taps);
        float sum = 0.0f;
        for (int32_t j = 0; j < c.taps; ++j) {
            const double x = double(j) - half + 1.0 - double(p) / double(c.phases);
            const double u = x / half;
            double w = 0.0;
            if (std::fabs(u) < 1.0)
                w = 0.42 - 0.5 * std::cos(std::numbers::pi * (u + 1.0)) + 0.08 * std::cos(2.0 * std::numbers::pi * (u + 1.0));
            const double arg = std::numbers::pi * x * fc;
            const double sinc = std::fabs(x * fc) < 1e-9 ? 1.0 : std::sin(arg) / arg;
            row[j] = float(w * sinc * fc);
            sum += row[j];
        }
        if (double(sum) > kRowSumFloor) {
            const float scale = 1.0f / sum;
            for (int32_t j = 0; j < c.taps; ++j)
                row[j] *= scale;
        }
    }
}

// Stores one frame at the write position and its mirror behind the ring's end.
inline void store_frame(RabBuffer *b, const float *frame)
{
    const int32_t ch = b->cfg.channels;
    if (double(b->write_pos) - b->read_pos >= double(b->capacity - 1)) {
        b->read_pos += 1.0;
        b->overflows++;
    }
    const uint64_t slots = uint64_t(ring_slots(b));
    const uint64_t slot = b->write_pos % slots;
    float *dst = b->ring + slot * uint64_t(ch);
    for (int32_t c = 0; c < ch; ++c)
        dst[c] = frame[c];
    if (slot < uint64_t(b->cfg.taps)) {
        float *mirror = b->ring + (slot + slots) * uint64_t(ch);
        for (int32_t c = 0; c < ch; ++c)
            mirror[c] = frame[c];
    }
    b->write_pos++;
}

inline int16_t to_s16(float v)
{
    const float scaled = std::clamp(v * 32768.0f, -32768.0f, 32767.0f);
    return int16_t(std::lrintf(scaled)); // default rounding mode: nearest, ties to even
}

// One interpolated frame for a window starting at ring frame `start` (already reduced mod the slots).
template <int CH>
inline void convolve(const RabBuffer *b, int64_t start, int32_t phase, float *out)
{
    const int32_t taps = b->cfg.taps;
    const float *coef = b->table + size_t(phase) * size_t(taps);
    const float *src = b->ring + size_t(start) * CH;
    if constexpr (CH == 2) {
        // Four partial sums per channel let the compiler keep independent add chains in flight.
        float l0 = 0, l1 = 0, r0 = 0, r1 = 0;
        int32_t k = 0;
        for (; k + 1 < taps; k += 2) {
            l0 += coef[k] * src[2 * k];
            r0 += coef[k] * src[2 * k + 1];
            l1 += coef[k + 1] * src[2 * k + 2];
            r1 += coef[k + 1] * src[2 * k + 3];
        }
        out[0] = l0 + l1;
        out[1] = r0 + r1;
    } else {
        float s0 = 0, s1 = 0;
        int32_t k = 0;
        for (; k + 1 < taps; k += 2) {
            s0 += coef[k] * src[k];
            s1 += coef[k + 1] * src[k + 1];
        }
        out[0] = s0 + s1;
    }
}

// Rate control, once per pull: the correction follows the smoothed fill error, limited in size and
// in how fast it may move, so that pitch changes stay far below what an ear notices.
void update_rate(RabBuffer *b, int32_t count)
{
    const RabConfig &c = b->cfg;
    const double dt = std::clamp(double(count) * 1000.0 / c.out_rate, 0.1, 100.0);
    const double fill = fill_ms(b);
    b->last_fill_ms = fill;
    if (!b->started && fill >= c.target_ms)
        b->started = 1;
    double err = (fill - c.target_ms) / c.target_ms;
    if (fill > c.target_ms - c.dead_band_ms && fill < c.target_ms + c.dead_band_ms)
        err = 0.0;
    b->smoothed += (err - b->smoothed) * dt / (c.smoothing_ms + dt);
    const double p = c.kp * b->smoothed + b->integral;
    const bool inside = p >= -c.limit && p <= c.limit;
    if (inside || (p > c.limit && b->smoothed < 0.0) || (p < -c.limit && b->smoothed > 0.0))
        b->integral = std::clamp(b->integral + b->smoothed * c.ki * dt / 1000.0, -c.limit, c.limit);
    const double desired = std::clamp(p, -c.limit, c.limit);
    const double m = c.slew_pct_per_s / 100.0 * dt / 1000.0;
    b->applied += std::clamp(desired - b->applied, -m, m);
    b->last_correction = b->applied;
    b->step = (1.0 + b->applied) * c.in_rate / c.out_rate;
}

template <int CH>
void pull_frames(RabBuffer *b, int16_t *out, int32_t count)
{
    const double ramp = 1.0 / (b->cfg.out_rate * kFadeSeconds);
    const int64_t half = b->half;
    const int64_t slots = ring_slots(b);
    for (int32_t i = 0; i < count; ++i) {
        const double base_d = std::floor(b->read_pos);
        const int64_t base = int64_t(base_d);
        float frame[2];
        const bool missing = base + half >= int64_t(b->write_pos) || base - half < -1;
        if (!b->started || missing) {
            frame[0] = b->held[0];
            frame[1] = b->held[1];
            b->gain = std::max(0.0, b->gain - ramp);
            if (b->started)
                b->underruns++;
        } else {
            int32_t phase = int32_t(double(b->cfg.phases) * (b->read_pos - base_d));
            phase = std::min(phase, b->cfg.phases - 1);
            int64_t start = (base - half + 1) % slots;
            if (start < 0)
                start += slots;
            convolve<CH>(b, start, phase, frame);
            b->held[0] = frame[0];
            if constexpr (CH == 2)
                b->held[1] = frame[1];
            b->read_pos += b->step;
            b->gain = std::min(1.0, b->gain + ramp);
        }
        const float g = float(b->gain);
        for (int c = 0; c < CH; ++c)
            out[size_t(i) * CH + size_t(c)] = to_s16(frame[c] * g);
    }
}

} // namespace

void rab_config_defaults(RabConfig *cfg)
{
    if (!cfg)
        return;
    *cfg = RabConfig{2, 48000.0, 48000.0, 32, 32, 180.0, 280.0, 0.02, 0.0, 0.005, 75.0, 0.75, 1.0};
}

int32_t rab_init(RabBuffer *b, const RabConfig *cfg)
{
    if (!b || !cfg)
        return RAB_ERR_ARG;
    if (cfg->channels != 1 && cfg->channels != 2)
        return RAB_ERR_CHANNELS;
    if (cfg->taps < 4 || (cfg->taps & 1))
        return RAB_ERR_TAPS;
    if (cfg->phases < 16)
        return RAB_ERR_PHASES;
    if (!(cfg->in_rate > 0.0) || !(cfg->out_rate > 0.0))
        return RAB_ERR_RATE;
    std::memset(b, 0, sizeof *b);
    b->cfg = *cfg;
    b->half = cfg->taps / 2;
    b->table = static_cast<float *>(std::calloc(size_t(cfg->phases) * size_t(cfg->taps), sizeof(float)));
    if (!b->table)
        return RAB_ERR_TABLE;
    build_table(b);
    const double span_ms = std::max(cfg->target_ms + 40.0, cfg->max_ms);
    b->capacity = int64_t(span_ms * cfg->in_rate / 1000.0) + cfg->taps + 2;
    // The mirror of the first `taps` slots lives behind the ring's end.
    b->ring = static_cast<float *>(
        std::calloc(size_t(ring_slots(b) + cfg->taps) * size_t(cfg->channels), sizeof(float)));
    if (!b->ring) {
        std::free(b->table);
        b->table = nullptr;
        return RAB_ERR_RING;
    }
    b->read_pos = double(b->half - 1);
    b->step = cfg->in_rate / cfg->out_rate;
    return RAB_OK;
}

void rab_free(RabBuffer *b)
{
    if (!b)
        return;
    std::free(b->table);
    std::free(b->ring);
    b->table = nullptr;
    b->ring = nullptr;
}

int32_t rab_push(RabBuffer *b, const int16_t *frames, int32_t count)
{
    if (!b || !b->ring || !frames || count <= 0)
        return 0;
    const int32_t ch = b->cfg.channels;
    for (int32_t i = 0; i < count; ++i) {
        float f[2] = {0.0f, 0.0f};
        for (int32_t c = 0; c < ch; ++c)
            f[c] = float(frames[size_t(i) * size_t(ch) + size_t(c)]) / 32768.0f;
        store_frame(b, f);
    }
    b->pushed += uint64_t(count);
    return count;
}

void rab_push_float(RabBuffer *b, const float *frames, int32_t count)
{
    if (!b || !b->ring || !frames || count <= 0)
        return;
    for (int32_t i = 0; i < count; ++i)
        store_frame(b, frames + size_t(i) * size_t(b->cfg.channels));
    b->pushed += uint64_t(count);
}

int32_t rab_pull(RabBuffer *b, int16_t *out, int32_t count)
{
    if (!b || !b->ring || !out || count <= 0)
        return 0;
    update_rate(b, count);
    if (b->cfg.channels == 2)
        pull_frames<2>(b, out, count);
    else
        pull_frames<1>(b, out, count);
    b->pulled += uint64_t(count);
    return count;
}

double rab_fill_ms(const RabBuffer *b) { return b && b->ring ? fill_ms(b) : 0.0; }

int64_t rab_capacity_frames(const RabBuffer *b) { return b ? b->capacity : 0; }

void rab_get_stats(const RabBuffer *b, RabStats *out)
{
    if (!b || !out)
        return;
    *out = RabStats{b->pushed, b->pulled, b->underruns, b->overflows, b->last_fill_ms, b->last_correction};
}

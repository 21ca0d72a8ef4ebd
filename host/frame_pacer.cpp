// frame_pacer: wall-clock pacer, temporal-blend slot schedule and flip tracker. The pacer sleeps to
// the absolute deadline: spinning the last 2 ms on the counter took about a quarter of the main
// thread's time at 60 frames a second for a lateness the present does not see (the kernel's timer
// slack, tens of microseconds, against a frame of 16.7 ms). A clock that cannot sleep to a deadline
// gets whole milliseconds of sleep while at least 2 ms remain and a spin for the rest.
#include "host/frame_pacer.h"

#include <cmath>

#include "host/host_clock.h"

namespace {

constexpr uint64_t kResyncPeriods = 12;
constexpr double kMaxRate = 1000.0;
constexpr double kContinueSpans = 4.0;
constexpr uint32_t kMaxSinceFlip = 65535;
constexpr uint32_t kMaxCadence = 4;

const FramePacerClock kHostClock = {psx_host_perf_counter, psx_host_perf_frequency, psx_host_sleep_ms,
                                    psx_host_sleep_until};

double clamp01(double v)
{
    if (std::isnan(v) || v < 0.0)
        return 0.0;
    return v > 1.0 ? 1.0 : v;
}

float clamp01f(double v) { return float(clamp01(v)); }

uint64_t round_ticks(double t) { return t <= 0.0 ? 0 : uint64_t(t + 0.5); }

// The last slot time (next + k * spacing, k >= 0) that is not after limit.
double last_slot_not_after(double next, double spacing, double limit)
{
    if (limit < next || spacing <= 0.0)
        return next;
    return next + std::floor((limit - next) / spacing) * spacing;
}

} // namespace

uint32_t frame_pacing_sleep_ms(uint64_t now, uint64_t deadline, uint64_t frequency, uint64_t cap)
{
    if (frequency == 0 || now >= deadline)
        return 0;
    uint64_t left = deadline - now;
    if (left > cap)
        left = cap;
    const uint64_t ms = left * 1000 / frequency;
    return ms >= 2 ? uint32_t(ms - 1) : 0;
}

void frame_pacer_wait_on(FramePacer *pacer, double period_ms, const FramePacerClock *clock)
{
    if (!pacer || !clock)
        return;
    const uint64_t freq = clock->frequency();
    const double period_d = period_ms / 1000.0 * double(freq);
    const uint64_t period = period_d > 0.0 ? uint64_t(period_d) : 0;
    const uint64_t now = clock->counter();
    uint64_t base;
    if (pacer->deadline == 0 || now >= pacer->deadline + kResyncPeriods * period) {
        base = now;
    } else if (now >= pacer->deadline) {
        base = pacer->deadline;
    } else if (clock->sleep_until) {
        // Until the counter shows the deadline: a wake-up is never early, but a clock may say so.
        while (freq != 0 && clock->counter() < pacer->deadline)
            clock->sleep_until(pacer->deadline);
        base = pacer->deadline;
    } else {
        for (uint64_t t = now; t < pacer->deadline && freq != 0; t = clock->counter()) {
            const uint32_t ms = frame_pacing_sleep_ms(t, pacer->deadline, freq, period);
            if (ms == 0)
                break;
            clock->sleep_ms(ms);
        }
        while (freq != 0 && clock->counter() < pacer->deadline) {
        }
        base = pacer->deadline;
    }
    pacer->deadline = base + period;
}

void frame_pacer_wait(FramePacer *pacer, double period_ms) { frame_pacer_wait_on(pacer, period_ms, &kHostClock); }

const FramePacerClock *frame_pacer_host_clock() { return &kHostClock; }

void frame_interpolation_schedule_reset(FrameInterpolationSchedule *s)
{
    if (s)
        *s = FrameInterpolationSchedule{};
}

int frame_interpolation_schedule_begin(FrameInterpolationSchedule *s, uint64_t now, uint64_t frequency,
                                       double source_fps, double present_fps)
{
    return frame_interpolation_schedule_begin_phase(s, now, frequency, source_fps, present_fps, 0.0, 1.0);
}

int frame_interpolation_schedule_begin_phase(FrameInterpolationSchedule *s, uint64_t now, uint64_t frequency,
                                             double source_fps, double present_fps, double blend_start,
                                             double blend_end)
{
    if (!s)
        return 0;
    const double f = double(frequency);
    const bool bad_source = !std::isfinite(source_fps) || source_fps < 1.0 || source_fps > kMaxRate;
    const bool bad_present = !std::isfinite(present_fps) || present_fps > kMaxRate;
    if (frequency == 0 || bad_source || bad_present || source_fps > present_fps || f / source_fps < 1.0 ||
        f / present_fps < 1.0) {
        *s = FrameInterpolationSchedule{};
        return 0;
    }
    const double span = f / source_fps;
    const double slot = f / present_fps;
    const double t = double(now);
    if (s->anchor > 0.0 && s->anchor <= t + span && t - s->anchor <= kContinueSpans * span) {
        s->span_start = s->anchor;
        s->anchor += span;
    } else {
        s->span_start = t;
        s->anchor = t + span;
        s->next_slot = t + slot;
    }
    s->span_end = s->anchor;
    s->slot_spacing = slot;
    const double b0 = clamp01(blend_start);
    const double b1 = clamp01(blend_end);
    s->blend_start = b0;
    s->blend_end = b1 > b0 ? b1 : b0;
    if (t >= s->next_slot + slot)
        s->next_slot = last_slot_not_after(s->next_slot, slot, t);
    return 1;
}

int frame_interpolation_schedule_next(FrameInterpolationSchedule *s, uint64_t now, uint64_t *out_time,
                                      float *out_blend)
{
    if (!s || s->slot_spacing <= 0.0 || s->next_slot > s->span_end + 0.5)
        return 0;
    double t = s->next_slot;
    s->next_slot += s->slot_spacing;
    if (t < double(now))
        t = double(now);
    if (t > s->span_end)
        t = s->span_end;
    const double len = s->span_end - s->span_start;
    const double pos = len > 0.0 ? (t - s->span_start) / len : 1.0;
    const double blend = s->blend_start + (s->blend_end - s->blend_start) * clamp01(pos);
    if (out_time)
        *out_time = uint64_t(t + 0.5);
    if (out_blend)
        *out_blend = float(blend);
    return 1;
}

int frame_interpolation_schedule_due(FrameInterpolationSchedule *s, uint64_t now, double latest, uint64_t *out_time)
{
    if (!s || s->slot_spacing <= 0.0 || s->next_slot <= 0.0)
        return 0;
    const double t = double(now);
    const double after_next = s->next_slot + s->slot_spacing;
    if (t >= after_next && latest >= after_next)
        s->next_slot = last_slot_not_after(s->next_slot, s->slot_spacing, t < latest ? t : latest);
    if (s->next_slot > t || s->next_slot > latest)
        return 0;
    if (out_time)
        *out_time = uint64_t(s->next_slot + 0.5);
    return 1;
}

void frame_interpolation_schedule_consume(FrameInterpolationSchedule *s)
{
    if (s && s->slot_spacing > 0.0)
        s->next_slot += s->slot_spacing;
}

uint64_t frame_interpolation_schedule_end(const FrameInterpolationSchedule *s)
{
    if (!s || s->slot_spacing <= 0.0)
        return 0;
    return round_ticks(s->span_end);
}

void frame_flip_tracker_reset(FrameFlipTracker *t)
{
    if (t)
        *t = FrameFlipTracker{0, 1, 0};
}

int frame_flip_is_new_frame(int changed_a, int changed_b, int changed_c, uint64_t counter_a, uint64_t counter_b,
                            uint64_t prev_a, uint64_t prev_b)
{
    return (changed_a || changed_b || changed_c || counter_a != prev_a || counter_b != prev_b) ? 1 : 0;
}

uint32_t frame_flip_tracker_vblank(FrameFlipTracker *t, int flipped, float *out_pos, float *out_next)
{
    if (!t) {
        if (out_pos)
            *out_pos = 0.0f;
        if (out_next)
            *out_next = 1.0f;
        return 0;
    }
    if (t->cadence == 0)
        t->cadence = 1;
    if (flipped) {
        if (t->flips > 0) {
            uint32_t c = t->since_flip < 1 ? 1 : t->since_flip;
            t->cadence = c > kMaxCadence ? kMaxCadence : c;
        }
        if (t->flips != 0xFFFFFFFFu)
            t->flips++;
        t->since_flip = 0;
    }
    if (out_pos)
        *out_pos = clamp01f(double(t->since_flip) / double(t->cadence));
    if (out_next)
        *out_next = clamp01f(double(t->since_flip + 1) / double(t->cadence));
    const uint32_t before = t->since_flip;
    if (t->since_flip < kMaxSinceFlip)
        t->since_flip++;
    return before;
}

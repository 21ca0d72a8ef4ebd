// frame_blend_hooks: joins temporal blending in the renderer to the host's clock, present-slot
// schedule and flip tracker. The schedule and tracker records live here, one each, and so does the
// stepped clock a developer switch puts in place of the host's; main thread only.
#include "host/frame_blend_hooks.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "host/frame_pacer.h"
#include "host/host_clock.h"
#include "render/gl/gl_frame_blend.h"

namespace {

FrameInterpolationSchedule s_schedule;
FrameFlipTracker s_flip{0, 1, 0};

int begin(uint64_t now, uint64_t frequency, double source_hz, double target_hz, double lo, double hi)
{
    return frame_interpolation_schedule_begin_phase(&s_schedule, now, frequency, source_hz, target_hz, lo, hi);
}

int next(uint64_t now, uint64_t *time, float *alpha)
{
    return frame_interpolation_schedule_next(&s_schedule, now, time, alpha);
}

uint64_t end() { return frame_interpolation_schedule_end(&s_schedule); }

void reset() { frame_interpolation_schedule_reset(&s_schedule); }

void flip_reset() { frame_flip_tracker_reset(&s_flip); }

void flip_vblank(int new_frame, double *lo, double *hi)
{
    float pos = 0.0f, next_pos = 1.0f;
    frame_flip_tracker_vblank(&s_flip, new_frame, &pos, &next_pos);
    *lo = pos;
    *hi = next_pos;
}

int state(double *next_slot, double *spacing, double *span_start, double *span_end)
{
    const FrameInterpolationSchedule &s = s_schedule;
    if (s.slot_spacing <= 0.0)
        return 0;
    *next_slot = s.next_slot;
    *spacing = s.slot_spacing;
    *span_start = s.span_start;
    *span_end = s.span_end;
    return 1;
}

int due(uint64_t now, double latest, uint64_t *time)
{
    return frame_interpolation_schedule_due(&s_schedule, now, latest, time);
}

void consume() { frame_interpolation_schedule_consume(&s_schedule); }

// The stepped clock (PSX_FRAME_BLEND_STEP=1): the host's tick rate, starting at one second. It moves
// only by the waits blending makes for its present slots and the end of a guest frame's span (a sleep
// adds the time asked for and does not sleep) and by one microsecond at every reading (so the last
// stretch of a wait, spun on the clock, ends), so each guest frame moves it one guest period on.
// What blending presents, and what render passes plan, measure and present by it, are then the same
// on any machine, however fast or busy.
std::atomic<uint64_t> s_step_now{0};
uint64_t s_step_microsecond = 1;

uint64_t step_now() { return s_step_now.fetch_add(s_step_microsecond, std::memory_order_relaxed); }

void step_sleep(uint32_t us) { s_step_now.fetch_add(uint64_t(us) * s_step_microsecond, std::memory_order_relaxed); }

const GlBlendHooks kHooks = {psx_host_perf_counter, psx_host_perf_frequency, psx_host_sleep_micros, begin, next, end,
                             reset, flip_reset, flip_vblank, state, due, consume};
const GlBlendHooks kStepHooks = {step_now, psx_host_perf_frequency, step_sleep, begin, next, end,
                                 reset, flip_reset, flip_vblank, state, due, consume};

} // namespace

const GlBlendHooks *frame_blend_hooks_get()
{
    const char *e = std::getenv("PSX_FRAME_BLEND_STEP");
    if (!e || e[0] != '1')
        return &kHooks;
    const uint64_t f = psx_host_perf_frequency();
    s_step_microsecond = f >= 1000000 ? f / 1000000 : 1;
    s_step_now.store(f, std::memory_order_relaxed);
    std::fprintf(stderr, "velmorath: temporal blending's clock driven by the guest's frames (PSX_FRAME_BLEND_STEP, "
                         "debug)\n");
    return &kStepHooks;
}

// frame_pacer: the timing tools the host frame and the presenters share: the wall-clock frame pacer
// (sleep, then spin to the deadline), the present-slot schedule of temporal blending, and the flip
// tracker that measures how many VBlanks a guest frame stays on screen. Times are performance-counter
// ticks (host/host_clock.h). The records belong to their caller; nothing here keeps hidden state.
#pragma once

#include <cstdint>

// Deadline of the next frame in ticks; 0 = not started.
struct FramePacer {
    uint64_t deadline;
};

// The clock a pacer waits on. frame_pacer_wait uses the host clock; tests hand in their own.
// sleep_until sleeps to an absolute counter reading; a clock without it (null) is waited on by
// sleeping whole milliseconds and spinning the last two.
struct FramePacerClock {
    uint64_t (*counter)();
    uint64_t (*frequency)();
    void (*sleep_ms)(uint32_t ms);
    void (*sleep_until)(uint64_t deadline);
};

// Waits until the pacer's deadline and sets the next one a period later. The first call, and a call
// 12 or more periods late, does not wait and restarts the phase from now; a call late by fewer
// periods does not wait and keeps the phase (deadline + period). The host clock's wait is one
// sleep to the deadline itself: no spinning, and the wake-up comes a timer's slack after it.
void frame_pacer_wait(FramePacer *pacer, double period_ms);
void frame_pacer_wait_on(FramePacer *pacer, double period_ms, const FramePacerClock *clock);
// The host clock frame_pacer_wait uses.
const FramePacerClock *frame_pacer_host_clock();
// Whole milliseconds to sleep before spinning: 0 at or past the deadline, for frequency 0, or when
// fewer than 2 ms remain; otherwise min(deadline - now, cap) in ms, minus one.
uint32_t frame_pacing_sleep_ms(uint64_t now, uint64_t deadline, uint64_t frequency, uint64_t cap);

// Present slots between two guest frames, each with its blend factor. All zero = reset/idle.
struct FrameInterpolationSchedule {
    double anchor;      // end of the span last begun; continues a steady sequence of spans
    double next_slot;   // time of the next present slot
    double span_start;  // the current source span
    double span_end;
    double slot_spacing; // ticks between present slots; 0 = idle
    double blend_start;  // blend factor at span start, 0..1
    double blend_end;    // blend factor at span end, blend_start..1
};

// Every schedule operation does nothing and returns 0 for a null schedule.
void frame_interpolation_schedule_reset(FrameInterpolationSchedule *s);
// begin_phase with blend 0 at span start and 1 at span end.
int frame_interpolation_schedule_begin(FrameInterpolationSchedule *s, uint64_t now, uint64_t frequency,
                                       double source_fps, double present_fps);
// 1 when a span was begun; 0 (schedule zeroed) for frequency 0, a source rate outside 1..1000, a
// present rate above 1000, a source rate above the present rate, or spans or slots under one tick.
int frame_interpolation_schedule_begin_phase(FrameInterpolationSchedule *s, uint64_t now, uint64_t frequency,
                                             double source_fps, double present_fps, double blend_start,
                                             double blend_end);
// 1 with the next slot's present time and blend factor; 0 when idle or the span is used up.
int frame_interpolation_schedule_next(FrameInterpolationSchedule *s, uint64_t now, uint64_t *out_time,
                                      float *out_blend);
// 1 with the due slot's time when a slot lies at or before both now and latest.
int frame_interpolation_schedule_due(FrameInterpolationSchedule *s, uint64_t now, double latest, uint64_t *out_time);
// Passes the current slot.
void frame_interpolation_schedule_consume(FrameInterpolationSchedule *s);
// Span end rounded to ticks; 0 when idle.
uint64_t frame_interpolation_schedule_end(const FrameInterpolationSchedule *s);

struct FrameFlipTracker {
    uint32_t since_flip; // VBlanks since the last guest flip, capped at 65535
    uint32_t cadence;    // VBlanks per flip, 1..4
    uint32_t flips;      // flips seen, saturating
};

void frame_flip_tracker_reset(FrameFlipTracker *t);
// 1 when any change flag is set or either activity counter moved from its previous value.
int frame_flip_is_new_frame(int changed_a, int changed_b, int changed_c, uint64_t counter_a, uint64_t counter_b,
                            uint64_t prev_a, uint64_t prev_b);
// One VBlank: position and next position of this VBlank within the flip's cadence (0..1); returns
// the VBlanks since the flip before this VBlank's count rose. A null tracker gives 0, 1 and 0.
uint32_t frame_flip_tracker_vblank(FrameFlipTracker *t, int flipped, float *out_pos, float *out_next);

// gl_frame_blend: temporal frame blending. Shows more frames per second than the guest draws by
// cross-fading the last two captured guest frames at scheduled present slots spread over the guest
// frame's span (no motion vectors; the change-adaptive mode snaps pixels that changed much to the
// nearer frame). While it takes frames it owns the host's cadence: the interval returns at the
// span's end. Main thread only, with the GL context current (the render thread is never used while
// blending is on).
#pragma once

#include <cstdint>

// The clock, the present-slot schedule and the flip tracker, which live in the host above the
// renderer. Start-up fills it (app/machine.cpp); until then blending refuses every frame and the
// presents show frames themselves.
struct GlBlendHooks {
    uint64_t (*now)();          // performance-counter ticks
    uint64_t (*frequency)();    // ticks per second
    void (*sleep_us)(uint32_t); // sleeps about that long
    // A span of one guest frame from now; blend factors run lo..hi over it. 0 when refused.
    int (*schedule_begin)(uint64_t now, uint64_t frequency, double source_hz, double target_hz, double lo, double hi);
    // 1 with the next slot's time and blend factor; 0 when the span is used up.
    int (*schedule_next)(uint64_t now, uint64_t *time, float *alpha);
    uint64_t (*schedule_end)(); // span end in ticks; 0 when idle
    void (*schedule_reset)();
    void (*flip_reset)();
    // One VBlank of the flip-aware source: the phase range this VBlank spans.
    void (*flip_vblank)(int new_frame, double *lo, double *hi);
    // What render passes read of the schedule (each may be null: no pass plans or early presents):
    // the next slot, the slot spacing and the current span in ticks (0 when idle); whether a slot is
    // due at now and not after latest (with its time); passing that slot.
    int (*schedule_state)(double *next_slot, double *spacing, double *span_start, double *span_end);
    int (*schedule_due)(uint64_t now, double latest, uint64_t *time);
    void (*schedule_consume)();
};
// Null: not wired (blending refuses every frame).
void gl_frame_blend_set_hooks(const GlBlendHooks *hooks);

// The setters (gl_renderer_set_interpolation: on, host refresh, wanted presents per second or 0 for
// the host refresh, guest frames per second, mode 0 linear, 1 change-adaptive, 2 hold; rates outside
// 1..1000 switch blending off and a target below the source is raised to it) and the cadence query
// are declared in gl_renderer_present.h, gl_renderer.h and gl_settings.h.

// Offered by the VRAM and native-wide presents before they draw: source framebuffer, the display
// origin inside it and size (native pixels), linear filtering, 4:3 fit, path (0 VRAM, 1
// native-wide), the guest display origin in VRAM and whether the display area was drawn. 1 when
// blending took the frame (the caller then runs the interval and skips its own present).
int32_t interp_capture(uint32_t fbo, int32_t x, int32_t y, int32_t width, int32_t height, int32_t linear,
                       int32_t force_4_3, int32_t source_path, int32_t origin_x, int32_t origin_y,
                       int32_t area_changed);
// Presents the scheduled blended frames of one guest frame and returns at the span's end.
void interp_present_source_interval();
// Draws prev and curr blended by alpha into the window, runs the post chain, swaps; 1 when done.
int32_t interp_present_pair(uint32_t prev_tex, uint32_t curr_tex, double alpha, int32_t mode);
// Empties the blending state (captures, schedule, flip tracking).
void interp_reset();
// The same after the context is new or gone (its framebuffer went with it).
void interp_context_reset();

// Flip-aware flag, VBlanks per flip, captures and duplicates (each may be null).
void gl_renderer_interpolation_source_diag(int32_t *flip_aware, int32_t *cadence, uint64_t *captures,
                                           uint64_t *duplicates);
// Enabled, suspended, valid captures, host and target rates, blended presents (each may be null).
void gl_renderer_interpolation_diag(uint32_t *enabled, uint32_t *suspended, int32_t *valid, double *host_hz,
                                    double *target_hz, uint64_t *swaps);

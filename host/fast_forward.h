// fast_forward: how fast a host frame runs and whether it is shown. Load turbo while the game reads
// the CD, automatic skipping of full-motion video with its audio fade, the audio gate and pump, the
// adaptive display aspect, and manual fast forward with its speed and present ratio. The turbo and
// skip counters and the audio gate persist across frames. Main thread only.
#pragma once

#include <cstdint>

// The speed-ups that a frame runs under.
struct HostFrameSpeed {
    int32_t turbo;    // a CD load runs accelerated
    int32_t fmv_skip; // a movie is being skipped
};

// ---- Settings (start-up, menus, mods, the debug server) ----

// Wall-clock speed while a turbo load runs (used from 2 up) and the frames turbo continues after a
// load ends (6 by default).
void fast_forward_set_turbo_load_pacing(int32_t wall_multiplier, int32_t release_frames);

// ---- Per frame (the host frame) ----

// This frame fast-forwards presentation (read by the render passes).
int32_t psx_presentation_fast_forward();
void fast_forward_set_presentation(int32_t on);
// Load turbo, the load-transition note, FMV auto-skip and the audio update of one frame.
void load_turbo_and_audio_update(HostFrameSpeed *speed);
// Derives the display aspect from the window when the adaptive view is on.
void adaptive_display_aspect_tick();
// The fast-forward, turbo-load and FMV-skip presentation rules of a windowed frame: 1 when the frame
// ends without presenting (*turbo_skip set when that is for a turbo load); *paced set when their
// own pacing ran, so the wall-clock pacer stays out.
int32_t fast_forward_presentation_rules(const HostFrameSpeed *speed, int32_t *paced, int32_t *turbo_skip);
// Netplay's present throttles: 1 when the frame is dropped (netplay never runs in this build).
int32_t netplay_present_throttles();

// ---- Queries and controls ----

// Latches fast forward on or off (the toggle hotkey) and says so on screen.
void fast_forward_toggle_flip();
int32_t fast_forward_latched();
// Fast-forward speed from PSX_FAST_FORWARD_SPEED, read once: -1 unlimited ("max", "MAX" or "0"),
// else 2..16; unset, empty or anything else is 4.
int32_t manual_fast_forward_multiplier();
// Frames run as turbo-load frames.
uint64_t fast_forward_turbo_frames();
// The turbo audio sink discarded this frame's audio.
int32_t fast_forward_audio_sink_active();
// Back to the first frame's state: counters, latch, audio gate state, the speed read again.
void fast_forward_reset();

// ---- Rules as functions of their inputs ----

// One frame of the load-turbo run counter: `loading` this frame, `enabled` false when turbo loads
// are off (or netplay or a self-check re-simulation runs). Returns whether turbo is on; *run gets
// the load run length (capped at 0xFFFF).
int32_t load_turbo_step(int32_t loading, int32_t enabled, uint32_t *run);
// The adaptive aspect of a w x h window with the widest aspect max_num:max_den (0 = none):
// 4:3 unless the window is wider, then the maximum when the window reaches it, else w:h reduced.
void adaptive_aspect_for_window(int32_t w, int32_t h, int32_t max_num, int32_t max_den, int32_t *num,
                                int32_t *den);

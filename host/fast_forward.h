// fast_forward: how fast a host frame runs and whether it is shown: load turbo, FMV auto-skip with
// its audio gate and the audio pump, the adaptive display aspect, and manual fast forward with its
// speed and present ratio. A placeholder until those exist: every frame runs at normal speed and is
// shown. Main thread only.
#pragma once

#include <cstdint>

// The speed-ups that a frame runs under.
struct HostFrameSpeed {
    int32_t turbo;    // a CD load runs accelerated
    int32_t fmv_skip; // a movie is being skipped
};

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
// Netplay's present throttles: 1 when the frame is dropped.
int32_t netplay_present_throttles();

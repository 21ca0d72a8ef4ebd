// host_frame: the host-side work of one guest VBlank, run by the GPU core from gpu_vblank_tick on
// the main thread: debug-server service, memory-card flush, host events and menus, pads, load turbo
// and audio, wall-clock pacing and the present, then the render-thread start and its frame
// boundary. Start-up registers sdl_vblank_present with gpu_set_vblank_callback once the window (or
// the headless mode) is set up. Main thread only.
#pragma once

#include <cstdint>

struct FramePacer;
struct FramePacerClock;

// The run mode start-up sets before the first VBlank (kept here, below start-up, so that the host
// frame and its tests can read it).
extern int g_headless;        // no window: frames go to the present-image ring only
extern int g_headless_opengl; // headless with a hidden OpenGL context
extern int g_gl_active;       // the OpenGL context exists and renders
extern int g_vk_active;       // the Vulkan renderer is active (never in this build)

// What the body reports to the callback.
struct HostFrameResult {
    int32_t netplay;        // netplay was active when the pads were handled
    int32_t skipped;        // ended without presenting (fast forward, turbo load, FMV skip, headless)
    int32_t input_override; // the debug server's port-1 override of this frame, -1 none
};

// The registered VBlank callback.
void sdl_vblank_present();
// The frame's work in its fixed order; only sdl_vblank_present calls it (and tests).
void sdl_vblank_present_body(HostFrameResult *result);
// The wall-clock pacer of the host frame (a savestate load clears its deadline).
FramePacer *host_frame_pacer();
// Performance-counter ticks the pacer has waited in total.
uint64_t host_frame_pacer_wait_ticks();
// The pacer waits and counts on clock instead of the host's (its ticks then); null restores the
// host's (tests).
void host_frame_set_pacer_clock_for_test(const FramePacerClock *clock);
// Back to a fresh start: pacer, render-thread attempt, present state and rings (tests, relaunch).
void host_frame_reset();

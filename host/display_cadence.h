// display_cadence: the guest's frame period, the host panel's measured refresh, and the rule that
// lets the driver's vsync own the presentation cadence only when the panel runs within 2 % of the
// guest's rate; hands the resulting swap interval to the active presenter. Main thread only.
#pragma once

#include <cstdint>

// The guest frame period in ms: 1000/59.94 NTSC, 20 PAL, or a mod's VBlank rate; 0 = uncapped.
extern double g_guest_frame_period_ms;
// The period the wall-clock pacer waits: the guest period, or 1000 / refresh when pacing follows
// the panel.
extern double g_frame_period_ms;
// Measured (or overridden) refresh of the panel holding the window; 0 = not measured.
extern double g_host_refresh_hz;
// Highest refresh the panel offers at its current size, never below g_host_refresh_hz.
extern double g_host_refresh_max_hz;
extern int g_host_refresh_display_idx;        // display of the last measurement
extern uint64_t g_host_refresh_last_probe_ms; // time of the last measurement (never 0 once measured)
extern int g_video_timing_generation_seen;    // last video-timing generation seen from the GPU core

constexpr double kNtscFramePeriodMs = 16.683350016683352;
constexpr double kPalFramePeriodMs = 20.0;

// Back to the NTSC period, nothing measured, no generation seen; the refresh overrides are read
// again on the next measurement.
void display_cadence_reset();
// Follows a change of the guest's video standard (NTSC/PAL) into both periods.
void sync_guest_cadence_to_video_standard();
// Re-measures the panel holding the game window (at most once a second on the same display unless
// skip_throttle) and re-decides the pacing period and the swap interval. Nothing without a window.
void refresh_host_display_cadence(int force, int skip_throttle);
// Steps of the refresh after the measurement, for a display's measured and highest refresh (0 when
// unknown): environment overrides, then the pacing decision and apply_present_cadence.
void display_cadence_take_measurement(int display_idx, double refresh_hz, double max_refresh_hz, int force);
// The swap interval to request now: the requested vsync while it owns the cadence, else 0.
int present_effective_swap_interval();
// Hands that interval to the active presenter and the latency ring.
void apply_present_cadence();
// 1 while driver vsync paces presentation (read by the GL present paths).
int psx_present_vsync_owns_cadence();
// Whether the host frame's wall-clock pacer runs: 0 while temporal blending owns the cadence,
// else whether the pacing period is positive.
int present_should_wall_pace();
// One stdout line naming the cadence in force; start-up calls it once.
void log_present_cadence();

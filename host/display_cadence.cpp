// display_cadence: pacing period, panel refresh measurement and the vsync-ownership rule. The 2 %
// window is what lets a 60 Hz panel pace a 59.94 Hz guest without a visible judder; anything further
// off is paced by the wall clock with the driver's vsync off.
#include "host/display_cadence.h"

#include <SDL.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "debug/rings.h"
#include "gpu/vk_renderer.h"
#include "host/host_clock.h"
#include "host/host_frame.h"
#include "host/host_video.h"
#include "host/host_window.h"
#include "host/sdl_present.h"
#include "render/gl/gl_renderer_present.h"
#include "runtime/core/interrupts.h"
#include "snapshots/netplay.h"

// Decides how long a frame lasts and whether the driver's vsync or the wall clock times it. The
// guest period comes from the video standard or a mod; a probe of the window's display then
// supplies the panel rate, and a close match replaces the pacing period with the panel's own. The
// vsync queries are worked out from these globals and the display settings on each call, while
// apply_present_cadence hands the result to the active presenters. A change to any of those inputs
// therefore reaches the presenters only when it is called again.
double g_guest_frame_period_ms = kNtscFramePeriodMs;
// The period frames are paced to: the guest period, or the panel's when the two match. Zero or
// less means uncapped.
double g_frame_period_ms = kNtscFramePeriodMs;
double g_host_refresh_hz = 0.0;
double g_host_refresh_max_hz = 0.0;
int g_host_refresh_display_idx = -1;
uint64_t g_host_refresh_last_probe_ms = 0;
// -1 is meant to differ from the first generation read, so the first sync looks at the video
// standard.
int g_video_timing_generation_seen = -1;

namespace {

constexpr double kMatchFraction = 0.02;
constexpr uint64_t kProbeThrottleMs = 1000;
// Readings closer than this count as the same refresh rate and do not restart pacing.
constexpr double kRefreshSameHz = 0.05;

// A positive value of the environment variable (atof), else 0; read once into *cache (-1 = not yet).
double env_refresh(const char *name, double *cache)
{
    if (*cache < 0.0) {
        const char *v = std::getenv(name);
        // Text that is not a number gives 0 from atof, and negatives are cached as 0 too, so the
        // cache leaves -1 on the first call and the variable is not read again.
        const double hz = (v && *v) ? std::atof(v) : 0.0;
        *cache = hz > 0.0 ? hz : 0.0;
    }
    return *cache;
}

double s_env_refresh_hz = -1.0;
double s_env_refresh_max_hz = -1.0;

bool refresh_matches_guest(double refresh_hz)
{
    if (refresh_hz <= 0.0 || g_guest_frame_period_ms <= 0.0)
        return false;
    // The comparison uses the guest period, not g_frame_period_ms, which may already hold the
    // panel's rate. For a 50 Hz guest the window is 1 Hz either side: 49 to 51 Hz matches, 60 Hz
    // does not.
    const double guest_hz = 1000.0 / g_guest_frame_period_ms;
    return std::fabs(refresh_hz - guest_hz) <= kMatchFraction * guest_hz;
}

bool frame_interpolation_on() { return host_video_state().frame_interpolation != 0; }

// Everything except the requested vsync mode; the two queries read that mode differently.
bool vsync_may_own()
{
    // Every condition must hold. An unknown refresh of 0 fails the match, so vsync is not trusted
    // on a panel that could not be measured.
    return !psx_netplay_active() && !frame_interpolation_on() && g_frame_period_ms > 0.0 &&
           !g_present_vsync_disabled && refresh_matches_guest(g_host_refresh_hz);
}

} // namespace

// The environment caches are cleared as well, so overrides are read afresh. Presenters are not
// told; that takes apply_present_cadence.
void display_cadence_reset()
{
    g_guest_frame_period_ms = kNtscFramePeriodMs;
    g_frame_period_ms = kNtscFramePeriodMs;
    g_host_refresh_hz = 0.0;
    g_host_refresh_max_hz = 0.0;
    g_host_refresh_display_idx = -1;
    g_host_refresh_last_probe_ms = 0;
    g_video_timing_generation_seen = -1;
    s_env_refresh_hz = -1.0;
    s_env_refresh_max_hz = -1.0;
}

int present_effective_swap_interval()
{
    const int vsync = host_video_state().video_vsync;
    // Only 1 and -1 are passed on as swap intervals; other modes, 2 for instance, give 0.
    if ((vsync != 1 && vsync != -1) || !vsync_may_own())
        return 0;
    return vsync;
}

int psx_present_vsync_owns_cadence()
{
    // Bit 1 marks variable refresh, which leaves the cadence to the pacer.
    const int vsync = host_video_state().video_vsync & ~2;
    return (vsync != 0 && vsync_may_own()) ? 1 : 0;
}

int present_should_wall_pace()
{
    // Vsync ownership is not tested here, so the wall clock keeps running as a cap alongside it.
    // The pacer steps aside only when GL interpolation does the timing.
    if (frame_interpolation_on() && g_gl_active && gl_renderer_interpolation_owns_cadence())
        return 0;
    return g_frame_period_ms > 0.0 ? 1 : 0;
}

void apply_present_cadence()
{
    const int interval = present_effective_swap_interval();
    if (g_gl_active)
        gl_renderer_set_swap_interval(interval);
    if (g_vk_active)
        vk_renderer_set_present_mode(interval);
    if (SDL_Renderer *r = sdl_present_renderer())
        SDL_RenderSetVSync(r, interval != 0 ? 1 : 0);
    latency_ring_set_present_mode(interval);
}

void sync_guest_cadence_to_video_standard()
{
    const HostVideoState &v = host_video_state();
    if (v.mod_native_vblank_rate) {
        // A mod's VBlank rate replaces the video standard's for the rest of the run; its setter
        // keeps the period with the display values, and it takes effect here.
        if (g_guest_frame_period_ms != v.mod_native_vblank_period_ms) {
            g_guest_frame_period_ms = v.mod_native_vblank_period_ms;
            g_frame_period_ms = v.mod_native_vblank_period_ms;
        }
        return;
    }
    const int generation = int(psx_video_timing_generation());
    if (generation == g_video_timing_generation_seen)
        return;
    g_video_timing_generation_seen = generation;
    const bool pal = psx_video_timing_is_pal() != 0;
    const double period = pal ? kPalFramePeriodMs : kNtscFramePeriodMs;
    if (period == g_guest_frame_period_ms)
        return;
    // The new guest period is stored before the probe, because a measurement is compared with it.
    g_guest_frame_period_ms = period;
    g_frame_period_ms = period;
    std::printf("velmorath: guest video standard %s: pacing %.2f Hz\n", pal ? "PAL" : "NTSC", 1000.0 / period);
    if (host_window_get())
        refresh_host_display_cadence(1, 0);
    // Runs after the probe so that interpolation gets the refresh rate and period as the probe
    // left them.
    if (v.frame_interpolation && g_gl_active)
        gl_renderer_set_interpolation(v.frame_interpolation, g_host_refresh_hz, double(v.frame_interpolation_fps),
                                      1000.0 / g_frame_period_ms, v.frame_interpolation_blend);
}

void display_cadence_take_measurement(int display_idx, double refresh_hz, double max_refresh_hz, int force)
{
    // Overrides replace the measured values before any comparison, so a forced rate goes through
    // the same matching as a real one.
    if (const double hz = env_refresh("PSX_HOST_REFRESH_HZ", &s_env_refresh_hz); hz > 0.0)
        refresh_hz = hz;
    if (const double hz = env_refresh("PSX_HOST_REFRESH_MAX_HZ", &s_env_refresh_max_hz); hz > 0.0)
        max_refresh_hz = hz;
    // The maximum is never below the current rate: 60 with an unknown maximum of 0 gives 60. It is
    // stored ahead of the early return, so it is updated even when nothing else changes.
    g_host_refresh_max_hz = max_refresh_hz > refresh_hz ? max_refresh_hz : refresh_hz;

    if (!force && display_idx == g_host_refresh_display_idx && std::fabs(refresh_hz - g_host_refresh_hz) <= kRefreshSameHz)
        return;
    g_host_refresh_display_idx = display_idx;
    g_host_refresh_hz = refresh_hz;
    // Starting again from the guest period drops an earlier panel match, for example after the
    // window moves from a 60 Hz to a 144 Hz display.
    g_frame_period_ms = g_guest_frame_period_ms;
    if (refresh_matches_guest(refresh_hz)) {
        // A 59.94 Hz guest on a 60 Hz panel is paced at 1000 / 60 = 16.6667 ms.
        g_frame_period_ms = 1000.0 / refresh_hz;
        std::printf("velmorath: sync-to-host-refresh: pacing to %.1f Hz panel (%.4f ms/frame)\n", refresh_hz,
                    g_frame_period_ms);
    } else if (refresh_hz > 0.0) {
        const double guest_hz = g_guest_frame_period_ms > 0.0 ? 1000.0 / g_guest_frame_period_ms : 0.0;
        std::printf("velmorath: host panel %.1f Hz does not match guest cadence; keeping %.2f Hz pacing\n",
                    refresh_hz, guest_hz);
    } else {
        const double guest_hz = g_guest_frame_period_ms > 0.0 ? 1000.0 / g_guest_frame_period_ms : 0.0;
        std::printf("velmorath: host refresh unknown; keeping %.2f Hz pacing\n", guest_hz);
    }
    // Comes last because the swap interval depends on the refresh rate and period set above.
    apply_present_cadence();
}

void refresh_host_display_cadence(int force, int skip_throttle)
{
    SDL_Window *window = host_window_get();
    if (!window)
        return;
    uint64_t now = uint64_t(psx_host_mono_ms());
    const int display = SDL_GetWindowDisplayIndex(window);
    if (!skip_throttle) {
        // Moving to another display bypasses the one-second limit, as does a probe time of 0,
        // which means not probed yet.
        if (display == g_host_refresh_display_idx && g_host_refresh_last_probe_ms != 0 &&
            now - g_host_refresh_last_probe_ms < kProbeThrottleMs)
            return;
    }
    // A clock reading of 0 is stored as 1 so that it is not taken for "not probed yet".
    g_host_refresh_last_probe_ms = now != 0 ? now : 1;

    double refresh = 0.0;
    double max_refresh = 0.0;
    SDL_DisplayMode mode{};
    // If the display or its mode cannot be read, both rates stay 0 and the measurement treats the
    // refresh as unknown.
    if (display >= 0 && SDL_GetCurrentDisplayMode(display, &mode) == 0) {
        refresh = mode.refresh_rate > 0 ? double(mode.refresh_rate) : 0.0;
        max_refresh = refresh;
        const int modes = SDL_GetNumDisplayModes(display);
        for (int i = 0; i < modes; ++i) {
            SDL_DisplayMode m{};
            // Only modes of the current size count, so the maximum is one the panel offers without
            // a change of resolution.
            if (SDL_GetDisplayMode(display, i, &m) == 0 && m.w == mode.w && m.h == mode.h &&
                double(m.refresh_rate) > max_refresh)
                max_refresh = double(m.refresh_rate);
        }
    }
    display_cadence_take_measurement(display, refresh, max_refresh, force);
}

void log_present_cadence()
{
    const int vsync = host_video_state().video_vsync;
    // The first test that holds decides the line. The last two branches cover vsync that was asked
    // for but does not own the cadence, with and without a known panel rate.
    if (psx_present_vsync_owns_cadence()) {
        std::printf("velmorath: present cadence: driver vsync (%.1f Hz panel; wall-clock cap %.4f ms/frame)\n",
                    g_host_refresh_hz, g_frame_period_ms);
    } else if (g_frame_period_ms <= 0.0) {
        std::printf("velmorath: present cadence: uncapped (no pacer, no vsync)\n");
    } else if (vsync == 0 || frame_interpolation_on()) {
        std::printf("velmorath: present cadence: wall-clock pacer (%.4f ms/frame)\n", g_frame_period_ms);
    } else if (g_host_refresh_hz > 0.0) {
        std::printf("velmorath: present cadence: wall-clock pacer (%.4f ms/frame); driver vsync off on %.0f Hz panel\n",
                    g_frame_period_ms, g_host_refresh_hz);
    } else {
        std::printf("velmorath: present cadence: wall-clock pacer (%.4f ms/frame); driver vsync off (host refresh "
                    "unknown)\n",
                    g_frame_period_ms);
    }
}

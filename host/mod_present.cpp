// mod_present: validated presentation setters and the widescreen projection refresh.
#include "host/mod_present.h"

#include <cmath>
#include <cstdio>
#include <numeric>

#include <SDL.h>

#include "geometry/gte.h"
#include "geometry/widescreen.h"
#include "gpu/gpu.h"
#include "gpu/gr_backend.h"
#include "gpu/vk_renderer.h"
#include "host/host_video.h"
#include "host/host_window.h"
#include "render/gl/gl_renderer.h"
#include "runtime/core/fntrace.h"
#include "snapshots/netplay.h"

namespace {

// Range-checks presentation requests, stores accepted values in the shared host_video_state(), and
// hands some of them straight to the renderers. The mod aspect setters only store the aspect,
// while a fixed aspect set through psx_debug_display_aspect also reaches the presenters and the
// projection at once. refresh_widescreen_projection turns the stored aspect into GTE and
// widescreen settings, and skips that work when mode, num and den equal what it last sent. Code
// that needs the next refresh to go through sets ws_projection_mode to -1, a value the refresh
// never computes.
constexpr uint32_t kMaxAspectSide = 99;
constexpr uint32_t kRateMin = 60;
constexpr uint32_t kRateMax = 1000;
constexpr uint32_t kMaxLoadMultiplier = 1024;
constexpr uint32_t kMaxReleaseFrames = 60;
constexpr uint32_t kMaxDiscDivisor = 1024;
constexpr uint32_t kMaxInstantBudget = 256;
constexpr int kLogicalLines = 480;

// 1..99 each side and no narrower than 4:3.
bool aspect_ok(uint32_t num, uint32_t den)
{
    // Cross-multiplying avoids rounding: 4:3 passes with 12 >= 12, 5:4 fails with 15 < 16. The
    // upper bounds are tested first, so the products cannot wrap, and den >= 1 matters because
    // later code divides by den.
    return num >= 1 && num <= kMaxAspectSide && den >= 1 && den <= kMaxAspectSide && num * 3 >= den * 4;
}

// Zero is a mode of its own, not a low rate, so it passes while 1..59 are refused.
bool rate_ok(uint32_t rate) { return rate == 0 || (rate >= kRateMin && rate <= kRateMax); }

// Compares ratios rather than numbers, so 8:6 and 16:12 count as 4:3 too. So does 0:0.
bool is_four_three(int num, int den) { return num * 3 == den * 4; }

// The netplay session shows one player's half of a vertical split screen; never in this build.
bool netplay_local_viewport() { return psx_netplay_local_view() == 1; }

bool display_splits()
{
    // Takes a fresh display snapshot. The width of at least 2 leaves each half one column or more.
    GpuDisplayInfo d;
    gpu_get_display_info(&d);
    return !d.disabled && !d.depth24 && d.width >= 2 && d.height != 0;
}

// The aspect setters serve a mod's plugin and the host's own callers (the shortcut menu, a developer
// toggle, the debug server); their lines say "mod" only when a mod asked.
int set_fixed_aspect(uint32_t num, uint32_t den, bool by_mod)
{
    const char *who = by_mod ? "mod " : "";
    if (!aspect_ok(num, den)) {
        std::fprintf(stderr, "velmorath: %srejected invalid display aspect %u:%u\n", who, num, den);
        return 0;
    }
    HostVideoState &v = host_video_state();
    v.video_aspect_num = static_cast<int32_t>(num);
    v.video_aspect_den = static_cast<int32_t>(den);
    // Only the flag is cleared; the adaptive maximum keeps its last value.
    v.ws_adaptive_view = 0;
    std::printf("velmorath: %s display aspect %u:%u\n", by_mod ? "mod selected fixed" : "fixed", num, den);
    return 1;
}

int set_adaptive_aspect(uint32_t num, uint32_t den, bool by_mod)
{
    const char *who = by_mod ? "mod " : "";
    const char *what = by_mod ? "mod selected adaptive" : "adaptive";
    // 0:0 has to be recognised before aspect_ok, which refuses any zero side. A single zero, as in
    // 16:0, is still refused.
    const bool unlimited = num == 0 && den == 0;
    if (!unlimited && !aspect_ok(num, den)) {
        std::fprintf(stderr, "velmorath: %srejected invalid adaptive display aspect %u:%u\n", who, num, den);
        return 0;
    }
    HostVideoState &v = host_video_state();
    // Sets the mode and its upper limit but leaves video_aspect_num and video_aspect_den alone, so
    // the aspect in force becomes the starting point printed below.
    v.ws_adaptive_view = 1;
    v.ws_adaptive_max_num = static_cast<int32_t>(num);
    v.ws_adaptive_max_den = static_cast<int32_t>(den);
    if (unlimited)
        std::printf("velmorath: %s display aspect (initial %d:%d, fit to window, no upper aspect limit)\n", what,
                    v.video_aspect_num, v.video_aspect_den);
    else
        std::printf("velmorath: %s display aspect (initial %d:%d, range 4:3 through %u:%u)\n", what,
                    v.video_aspect_num, v.video_aspect_den, num, den);
    return 1;
}

} // namespace

// ---- Mod setters ----

int psx_mod_set_widescreen_hud_size(uint32_t size)
{
    if (size > 1)
        return 0;
    // This setting goes to the widescreen layer and is not kept in host_video_state().
    gpu_ws_set_auto_ui_proportional(size != 0);
    return 1;
}

int psx_mod_set_fixed_display_aspect(uint32_t num, uint32_t den) { return set_fixed_aspect(num, den, true); }

int psx_mod_set_adaptive_display_aspect(uint32_t num, uint32_t den) { return set_adaptive_aspect(num, den, true); }

int psx_mod_set_native_vblank_rate(uint32_t rate)
{
    if (!rate_ok(rate)) {
        std::fprintf(stderr, "velmorath: mod rejected invalid native VBlank rate %u FPS\n", rate);
        return 0;
    }
    HostVideoState &v = host_video_state();
    // A flag despite its name: it holds 1 for any accepted rate, and the rate itself survives only
    // as the period below. 60 gives about 16.6667 ms, and 0 gives 0.0, which stands for uncapped
    // and avoids dividing by zero.
    v.mod_native_vblank_rate = 1;
    v.mod_native_vblank_period_ms = rate ? 1000.0 / rate : 0.0;
    // Above the display's usual 60 Hz (or uncapped) the swap must not hold the guest back.
    if (rate == 0 || rate > kRateMin)
        v.video_vsync = 0;
    if (rate == 0)
        std::printf("velmorath: mod selected uncapped native guest VBlank pacing\n");
    else
        std::printf("velmorath: mod selected native guest VBlank pacing at %u FPS (%.4f ms/frame)\n", rate,
                    v.mod_native_vblank_period_ms);
    return 1;
}

int psx_mod_set_frame_interpolation(uint32_t rate)
{
    if (!rate_ok(rate)) {
        std::fprintf(stderr, "velmorath: mod rejected invalid interpolated frame rate %u FPS\n", rate);
        return 0;
    }
    HostVideoState &v = host_video_state();
    // Overrides an earlier renderer choice. Vsync goes off for every accepted rate here, whereas
    // psx_mod_set_native_vblank_rate leaves it alone at exactly 60.
    v.video_renderer = 1;
    v.video_vsync = 0;
    v.frame_interpolation = 1;
    v.frame_interpolation_fps = static_cast<int32_t>(rate);
    if (rate == 0)
        std::printf("velmorath: mod selected display-refresh presentation-only temporal blending; guest timing "
                    "remains stock (no motion vectors)\n");
    else
        std::printf("velmorath: mod selected presentation-only temporal blending at %u presents/s; guest timing "
                    "remains stock (no motion vectors)\n",
                    rate);
    return 1;
}

int psx_mod_set_frame_interpolation_blend(uint32_t blend)
{
    static const char *const kNames[] = {"linear crossfade", "motion-adaptive clarity",
                                         "hold (render passes supply in-between frames)"};
    // This bound must match the length of kNames, which blend indexes further down.
    if (blend > 2) {
        std::fprintf(stderr, "velmorath: mod rejected invalid frame-interpolation blend %u\n", blend);
        return 0;
    }
    // Stored for later readers and also handed to the OpenGL renderer, so a change made while
    // running takes effect without another call.
    host_video_state().frame_interpolation_blend = static_cast<int32_t>(blend);
    gl_renderer_set_interpolation_blend(static_cast<int32_t>(blend));
    std::printf("velmorath: frame-interpolation blend = %s\n", kNames[blend]);
    return 1;
}

int psx_mod_set_frame_interpolation_source(uint32_t source)
{
    if (source > 1) {
        std::fprintf(stderr, "velmorath: mod rejected invalid frame-interpolation source %u\n", source);
        return 0;
    }
    host_video_state().frame_interpolation_source = static_cast<int32_t>(source);
    std::printf("velmorath: frame-interpolation source = %s\n", source ? "guest frame flips" : "every guest VBlank");
    return 1;
}

int psx_mod_set_auto_skip_fmv(int32_t flag)
{
    if (flag < 0 || flag > 1) {
        std::fprintf(stderr, "velmorath: mod rejected invalid auto-skip-FMV value %d\n", flag);
        return 0;
    }
    host_video_state().auto_skip_fmv = flag;
    std::printf("velmorath: mod %s automatic FMV skipping\n", flag ? "enabled" : "disabled");
    return 1;
}

int psx_mod_set_bezel_artwork(const char *path)
{
    // Only a null or empty path is refused. The file is not opened here, so a return of 1 does not
    // mean the image can be loaded.
    if (!path || !*path) {
        std::fprintf(stderr, "velmorath: mod rejected empty bezel artwork path\n");
        return 0;
    }
    HostVideoState &v = host_video_state();
    v.bezel_path = path;
    v.video_renderer = 1;
    std::printf("velmorath: mod selected bezel artwork %s\n", path);
    return 1;
}

int psx_mod_set_load_acceleration(uint32_t multiplier, uint32_t release_frames)
{
    // Both values are judged together: a release count of 61 also discards a valid multiplier, and
    // neither field changes.
    if (multiplier > kMaxLoadMultiplier || release_frames > kMaxReleaseFrames) {
        std::fprintf(stderr, "velmorath: mod rejected load acceleration (multiplier %u, release frames %u)\n",
                     multiplier, release_frames);
        return 0;
    }
    HostVideoState &v = host_video_state();
    v.mod_load_wall_multiplier = multiplier;
    v.mod_load_release_frames = release_frames;
    return 1;
}

int psx_mod_set_disc_speed(uint32_t divisor, uint32_t instant_budget)
{
    // The two forms exclude each other. (4, 999) is divided, since the budget is ignored; (0, 16)
    // is instant; (0, 0) fits neither and is refused.
    const bool divided = divisor >= 1 && divisor <= kMaxDiscDivisor;
    const bool instant = divisor == 0 && instant_budget >= 1 && instant_budget <= kMaxInstantBudget;
    if (!divided && !instant) {
        std::fprintf(stderr, "velmorath: mod rejected disc speed (divisor %u, instant budget %u)\n", divisor,
                     instant_budget);
        return 0;
    }
    HostVideoState &v = host_video_state();
    v.mod_disc_speed_divisor = static_cast<int32_t>(divisor);
    // -1 marks instant mode as off, so a divided speed also cancels an instant budget set earlier.
    v.mod_disc_instant_rate = divided ? -1 : static_cast<int32_t>(instant_budget);
    return 1;
}

int psx_mod_set_texture_filter(int32_t filter)
{
    if (filter < 0 || filter > 2)
        return 0;
    host_video_state().mod_texfilter = filter;
    gr_set_texture_filter(filter);
    return 1;
}

// ---- Menu and debug operations ----

void psx_video_set_scanlines(int on, float strength)
{
    HostVideoState &v = host_video_state();
    v.video_scanlines = on ? 1 : 0;
    // An out-of-range strength, or NaN, fails this test and keeps the old one, so a caller can
    // pass -1 to switch the flag alone. The renderer call below therefore sends the stored
    // strength, not the argument.
    if (strength >= 0.0f && strength <= 1.0f)
        v.video_scanline_strength = strength;
    gl_renderer_set_scanlines(v.video_scanlines, v.video_scanline_strength);
}

int psx_video_get_scanlines(float *strength)
{
    const HostVideoState &v = host_video_state();
    if (strength)
        *strength = v.video_scanline_strength;
    return v.video_scanlines;
}

int psx_smooth_60fps_set(int on)
{
    host_video_state().smooth_60fps = on ? 1 : 0;
    return host_video_state().smooth_60fps;
}

void psx_ws_set_native_wide(int on)
{
    HostVideoState &v = host_video_state();
    v.ws_native_wide = on ? 1 : 0;
    // At a 4:3 aspect the mode is 0 whether native-wide is on or off, so without this reset the
    // refresh would find nothing changed and return early.
    v.ws_projection_mode = -1;
    refresh_widescreen_projection();
}

int psx_ws_get_native_wide() { return host_video_state().ws_native_wide; }

int psx_debug_display_aspect(int num, int den, int adaptive)
{
    // The adaptive path ends here, without touching the presenters or the projection. A negative
    // argument becomes a huge unsigned number in the cast and fails the limit of 99.
    if (adaptive)
        return set_adaptive_aspect(static_cast<uint32_t>(num), static_cast<uint32_t>(den), false);
    if (!set_fixed_aspect(static_cast<uint32_t>(num), static_cast<uint32_t>(den), false))
        return 0;
    // Must follow the validation above, because video_apply_display_aspect divides by den without
    // checking it.
    video_apply_display_aspect(num, den);
    host_video_state().ws_projection_mode = -1;
    refresh_widescreen_projection();
    return 1;
}

void video_apply_display_aspect(int num, int den)
{
    HostVideoState &v = host_video_state();
    v.video_aspect_num = num;
    v.video_aspect_den = den;
    gl_renderer_set_display_aspect(num, den);
    // The casts come before the division; in integers 16 / 9 would give 1.
    vk_renderer_set_display_aspect(static_cast<float>(num) / static_cast<float>(den));
    if (SDL_Renderer *r = host_window_sw_renderer()) {
        // At video_scale 2 there are 960 lines, and 16:9 gives 16 * 960 / 9 = 1706 columns.
        // Multiplying first keeps the precision that 16 / 9 would lose.
        const int lines = v.video_scale * kLogicalLines;
        v.logical_w = num * lines / den;
        SDL_RenderSetLogicalSize(r, v.logical_w, lines);
    }
}

void video_reapply_aspect()
{
    HostVideoState &v = host_video_state();
    const int num = v.video_desired_anum;
    const int den = v.video_desired_aden;
    // A desired 0:0 also returns here, before the division by den below.
    if (is_four_three(num, den))
        return;
    v.video_aspect_num = num;
    v.video_aspect_den = den;
    // Unlike video_apply_display_aspect, this leaves logical_w and the SDL logical size alone.
    gl_renderer_set_display_aspect(num, den);
    vk_renderer_set_display_aspect(static_cast<float>(num) / static_cast<float>(den));
    std::printf("velmorath: display aspect %d:%d (presentation stretch; no widescreen rendering for this title)\n", num,
                den);
}

void debug_get_fmv_config(int *enabled, uint32_t *total_table, uint32_t *movie_id, int *no_xa_hold,
                          const char **path)
{
    const HostVideoState &v = host_video_state();
    if (enabled)
        *enabled = v.auto_skip_fmv;
    if (total_table)
        *total_table = v.fmv_skip_total_table;
    if (movie_id)
        *movie_id = v.fmv_skip_movie_id;
    if (no_xa_hold)
        *no_xa_hold = v.fmv_skip_no_xa_hold;
    // The pointer leads into the stored path, so it holds only until that string changes.
    if (path)
        *path = v.fmv_skip_config_path.empty() ? "(null)" : v.fmv_skip_config_path.c_str();
}

// ---- Projection ----

void refresh_widescreen_projection()
{
    HostVideoState &v = host_video_state();
    // Runs when the hold begins, not on each frame, since it sets ws_engaged itself. The -1 makes
    // the first refresh after the hold send its settings whatever the aspect is.
    if (!v.ws_engaged && !fntrace_is_game_started()) {
        v.ws_engaged = 1;
        v.ws_projection_mode = -1;
        gte_set_display_aspect(4, 3);
        gpu_ws_configure(4, 3, v.ws_anchor_addr, 0, 0);
    }
    // The scale is passed as a ratio over 1000, so 1.25 becomes 1000 and 1250. The floor of 1
    // keeps a tiny scale from rounding to 0. Zero, negative and NaN values take the neutral 1:1
    // branch. This comes before the hold's return, so the field of view applies during the hold
    // too.
    if (v.fov_scale > 0.0 && v.fov_scale != 1.0) {
        const long milli = std::lround(v.fov_scale * 1000.0);
        gte_set_fov_scale(1000, static_cast<int32_t>(milli < 1 ? 1 : milli));
    } else {
        gte_set_fov_scale(1, 1);
    }
    if (v.ws_engaged)
        return;

    int num = v.video_aspect_num;
    int den = v.video_aspect_den;
    const bool split = psx_netplay_active() && gpu_last_frame_vertical_split_screen();
    const bool wide_native = netplay_local_viewport() ? split : v.ws_native_wide != 0;
    int mode;
    // 4:3 gives mode 0 even with native-wide on. 16:9 gives 2 with native-wide, 0 when only the
    // local view counts, and 1 otherwise.
    if (is_four_three(num, den) || wide_native) {
        mode = is_four_three(num, den) ? 0 : 2;
    } else if (gpu_ws_local_view_only()) {
        mode = 0;
    } else {
        mode = 1;
        // Each player's half of a vertical split is twice as wide for its height.
        if (netplay_local_viewport() && split && num * 3 > den * 4 && display_splits()) {
            // Reduces the doubled ratio: 16:9 becomes 32:9, and 16:10 becomes 32:10, then 16:5. g
            // is computed before num is overwritten, as both divisions need it.
            const int g = std::gcd(2 * num, den);
            num = 2 * num / g;
            den = den / g;
        }
    }
    // Compares the values after any split doubling, so a split that starts or ends is noticed. A
    // change of ws_hud_sprt or ws_anchor_addr alone is not; that needs ws_projection_mode set to
    // -1.
    if (mode == v.ws_projection_mode && num == v.ws_projection_num && den == v.ws_projection_den)
        return;
    v.ws_projection_mode = mode;
    v.ws_projection_num = num;
    v.ws_projection_den = den;
    // The GTE gets the wide aspect only in mode 1 and 4:3 otherwise, while the widescreen layer
    // receives the real num:den together with the mode.
    gte_set_display_aspect(mode == 1 ? num : 4, mode == 1 ? den : 3);
    gpu_ws_configure(num, den, v.ws_anchor_addr, v.ws_hud_sprt, mode);
}

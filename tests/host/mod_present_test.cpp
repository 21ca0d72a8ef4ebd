// Presentation setters: accepted and refused values with their messages, and the widescreen
// projection refresh with its boot hold.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "host/host_video.h"
#include "host/mod_present.h"
#include "runtime/core/fntrace.h"
#include "tests/host/capture.h"
#include "tests/host/filter_probe.h"

namespace {

using hosttest::Said;
using hosttest::capture;

// Calls the presentation setters and compares their return value and the text they print, then
// reads the fields they leave in the host video state. That state is one object shared by all
// cases, so it is reset before each case, before each table row and between groups of direct
// checks. Within such a group the calls build on each other and their order matters. The
// projection checks also depend on the game-started flag, which decides whether a wider view may
// be applied yet.
class ModPresent : public testing::Test {
protected:
    void SetUp() override
    {
        host_video_reset();
        // Two cases below set this flag to 1; clearing it here keeps the others independent of the
        // order in which they run.
        fntrace_restore_game_started(0);
        // The probe gives the texture filter case a place, g_probe_filter, where it can see the
        // value that was passed on.
        hosttest::install_filter_probe();
    }
};

// One call with its expected answer. Both texts are compared in full, so an empty string asserts
// that nothing was printed on that stream.
struct SetterRow {
    const char *name;
    std::function<int()> fn;
    int result;
    const char *out;
    const char *err;
};

void run_rows(const SetterRow *rows, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        // Each row starts from the defaults and cannot lean on the one before. After the loop the
        // state is that of the last row, so callers reset again before they look at fields.
        host_video_reset();
        const Said s = capture(rows[i].fn);
        EXPECT_EQ(s.result, rows[i].result) << rows[i].name;
        EXPECT_EQ(s.out, rows[i].out) << rows[i].name;
        EXPECT_EQ(s.err, rows[i].err) << rows[i].name;
    }
}

TEST_F(ModPresent, AspectSetters)
{
    // An aspect must be at least as wide as 4:3, so 3:4 is refused, and so is the far too wide
    // 100:1. For the adaptive limit 0:0 means no limit, but a single zero is an error. Acceptance
    // is reported on out and refusal on err, except for the HUD size, which stays silent either
    // way.
    const SetterRow rows[] = {
        {"fixed 16:9", [] { return psx_mod_set_fixed_display_aspect(16, 9); }, 1,
         "velmorath: mod selected fixed display aspect 16:9\n", ""},
        {"fixed 4:3", [] { return psx_mod_set_fixed_display_aspect(4, 3); }, 1,
         "velmorath: mod selected fixed display aspect 4:3\n", ""},
        {"fixed 3:4 narrower", [] { return psx_mod_set_fixed_display_aspect(3, 4); }, 0, "",
         "velmorath: mod rejected invalid display aspect 3:4\n"},
        {"fixed 100:1", [] { return psx_mod_set_fixed_display_aspect(100, 1); }, 0, "",
         "velmorath: mod rejected invalid display aspect 100:1\n"},
        {"fixed 0:3", [] { return psx_mod_set_fixed_display_aspect(0, 3); }, 0, "",
         "velmorath: mod rejected invalid display aspect 0:3\n"},
        {"adaptive unlimited", [] { return psx_mod_set_adaptive_display_aspect(0, 0); }, 1,
         "velmorath: mod selected adaptive display aspect (initial 4:3, fit to window, no upper aspect limit)\n", ""},
        {"adaptive to 21:9", [] { return psx_mod_set_adaptive_display_aspect(21, 9); }, 1,
         "velmorath: mod selected adaptive display aspect (initial 4:3, range 4:3 through 21:9)\n", ""},
        {"adaptive 0:9", [] { return psx_mod_set_adaptive_display_aspect(0, 9); }, 0, "",
         "velmorath: mod rejected invalid adaptive display aspect 0:9\n"},
        {"hud size 1", [] { return psx_mod_set_widescreen_hud_size(1); }, 1, "", ""},
        {"hud size 2", [] { return psx_mod_set_widescreen_hud_size(2); }, 0, "", ""},
    };
    run_rows(rows, std::size(rows));

    host_video_reset();
    HostVideoState &v = host_video_state();
    // Adaptive is chosen first so that the fixed choice after it has something to switch off.
    capture([] { return psx_mod_set_adaptive_display_aspect(32, 9); });
    EXPECT_EQ(v.ws_adaptive_view, 1);
    EXPECT_EQ(v.ws_adaptive_max_num, 32);
    capture([] { return psx_mod_set_fixed_display_aspect(16, 10); });
    EXPECT_EQ(v.ws_adaptive_view, 0);
    EXPECT_EQ(v.video_aspect_num, 16);
    EXPECT_EQ(v.video_aspect_den, 10);
    // The state still holds 16:10 from the call above, so a refused value that was stored before
    // being checked would show here.
    capture([] { return psx_mod_set_fixed_display_aspect(3, 4); });
    EXPECT_EQ(v.video_aspect_num, 16) << "a refusal changes nothing";
}

TEST_F(ModPresent, PacingAndBlendingSetters)
{
    // 0 is a mode of its own for both rates: uncapped for VBlank, the display's refresh for
    // interpolation. Otherwise 60 is the lowest accepted VBlank rate, with 59 and 1001 refused,
    // and its period is 1000 / 60 = 16.6667 ms. Blend stops at 2 and source at 1. An empty and a
    // null bezel path give the same refusal.
    const SetterRow rows[] = {
        {"vblank 60", [] { return psx_mod_set_native_vblank_rate(60); }, 1,
         "velmorath: mod selected native guest VBlank pacing at 60 FPS (16.6667 ms/frame)\n", ""},
        {"vblank uncapped", [] { return psx_mod_set_native_vblank_rate(0); }, 1,
         "velmorath: mod selected uncapped native guest VBlank pacing\n", ""},
        {"vblank 59", [] { return psx_mod_set_native_vblank_rate(59); }, 0, "",
         "velmorath: mod rejected invalid native VBlank rate 59 FPS\n"},
        {"vblank 1001", [] { return psx_mod_set_native_vblank_rate(1001); }, 0, "",
         "velmorath: mod rejected invalid native VBlank rate 1001 FPS\n"},
        {"interpolation 120", [] { return psx_mod_set_frame_interpolation(120); }, 1,
         "velmorath: mod selected presentation-only temporal blending at 120 presents/s; guest timing remains stock "
         "(no motion vectors)\n",
         ""},
        {"interpolation display", [] { return psx_mod_set_frame_interpolation(0); }, 1,
         "velmorath: mod selected display-refresh presentation-only temporal blending; guest timing remains stock "
         "(no motion vectors)\n",
         ""},
        {"interpolation 30", [] { return psx_mod_set_frame_interpolation(30); }, 0, "",
         "velmorath: mod rejected invalid interpolated frame rate 30 FPS\n"},
        {"blend 2", [] { return psx_mod_set_frame_interpolation_blend(2); }, 1,
         "velmorath: frame-interpolation blend = hold (render passes supply in-between frames)\n", ""},
        {"blend 3", [] { return psx_mod_set_frame_interpolation_blend(3); }, 0, "",
         "velmorath: mod rejected invalid frame-interpolation blend 3\n"},
        {"source 1", [] { return psx_mod_set_frame_interpolation_source(1); }, 1,
         "velmorath: frame-interpolation source = guest frame flips\n", ""},
        {"source 2", [] { return psx_mod_set_frame_interpolation_source(2); }, 0, "",
         "velmorath: mod rejected invalid frame-interpolation source 2\n"},
        {"fmv skip on", [] { return psx_mod_set_auto_skip_fmv(1); }, 1,
         "velmorath: mod enabled automatic FMV skipping\n", ""},
        {"fmv skip -1", [] { return psx_mod_set_auto_skip_fmv(-1); }, 0, "",
         "velmorath: mod rejected invalid auto-skip-FMV value -1\n"},
        {"bezel", [] { return psx_mod_set_bezel_artwork("art/bezel.png"); }, 1,
         "velmorath: mod selected bezel artwork art/bezel.png\n", ""},
        {"bezel empty", [] { return psx_mod_set_bezel_artwork(""); }, 0, "",
         "velmorath: mod rejected empty bezel artwork path\n"},
        {"bezel null", [] { return psx_mod_set_bezel_artwork(nullptr); }, 0, "",
         "velmorath: mod rejected empty bezel artwork path\n"},
    };
    run_rows(rows, std::size(rows));

    // The reference stays good across resets, because host_video_reset refills the same object.
    HostVideoState &v = host_video_state();
    host_video_reset();
    capture([] { return psx_mod_set_native_vblank_rate(60); });
    EXPECT_EQ(v.video_vsync, 1) << "60 keeps the requested vsync";
    EXPECT_EQ(v.mod_native_vblank_rate, 1);
    // Any pacing other than 60 cannot be left to a vsync wait here, so 120 must clear the flag
    // that the call before kept; the period becomes 1000 / 120, about 8.33 ms.
    capture([] { return psx_mod_set_native_vblank_rate(120); });
    EXPECT_EQ(v.video_vsync, 0);
    EXPECT_DOUBLE_EQ(v.mod_native_vblank_period_ms, 1000.0 / 120);
    host_video_reset();
    // Start from renderer 0 so that the switch to 1 made by the interpolation setter can be seen;
    // it turns vsync off as well.
    v.video_renderer = 0;
    capture([] { return psx_mod_set_frame_interpolation(240); });
    EXPECT_EQ(v.video_renderer, 1);
    EXPECT_EQ(v.frame_interpolation, 1);
    EXPECT_EQ(v.frame_interpolation_fps, 240);
    EXPECT_EQ(v.video_vsync, 0);
}

TEST_F(ModPresent, LoadAndDiscSpeed)
{
    // The limits are a multiplier of 1024 and 60 release frames. For disc speed a divisor of 0
    // selects the instant mode, which needs a budget: 0 and 257 are refused, 8 is accepted.
    // Accepted calls print nothing, which is why the direct calls below need no capture.
    const SetterRow rows[] = {
        {"load 1024/60", [] { return psx_mod_set_load_acceleration(1024, 60); }, 1, "", ""},
        {"load 1025", [] { return psx_mod_set_load_acceleration(1025, 0); }, 0, "",
         "velmorath: mod rejected load acceleration (multiplier 1025, release frames 0)\n"},
        {"load frames 61", [] { return psx_mod_set_load_acceleration(4, 61); }, 0, "",
         "velmorath: mod rejected load acceleration (multiplier 4, release frames 61)\n"},
        {"disc 0 budget 0", [] { return psx_mod_set_disc_speed(0, 0); }, 0, "",
         "velmorath: mod rejected disc speed (divisor 0, instant budget 0)\n"},
        {"disc 2000 budget 1", [] { return psx_mod_set_disc_speed(2000, 1); }, 0, "",
         "velmorath: mod rejected disc speed (divisor 2000, instant budget 1)\n"},
        {"disc 0 budget 257", [] { return psx_mod_set_disc_speed(0, 257); }, 0, "",
         "velmorath: mod rejected disc speed (divisor 0, instant budget 257)\n"},
        {"disc 0 budget 8", [] { return psx_mod_set_disc_speed(0, 8); }, 1, "", ""},
        {"disc 4 budget 9", [] { return psx_mod_set_disc_speed(4, 9); }, 1, "", ""},
    };
    run_rows(rows, std::size(rows));

    HostVideoState &v = host_video_state();
    host_video_reset();
    psx_mod_set_disc_speed(0, 8);
    EXPECT_EQ(v.mod_disc_speed_divisor, 0);
    EXPECT_EQ(v.mod_disc_instant_rate, 8);
    // Follows the instant setting on purpose: neither the old budget 8 nor the new 9 may survive,
    // and -1 marks that there is none.
    psx_mod_set_disc_speed(4, 9);
    EXPECT_EQ(v.mod_disc_speed_divisor, 4);
    EXPECT_EQ(v.mod_disc_instant_rate, -1) << "the budget is dropped with a divisor";
    psx_mod_set_load_acceleration(16, 30);
    EXPECT_EQ(v.mod_load_wall_multiplier, 16u);
    EXPECT_EQ(v.mod_load_release_frames, 30u);
}

TEST_F(ModPresent, TextureFilterScanlinesAndSmoothing)
{
    HostVideoState &v = host_video_state();
    // An accepted filter has to arrive in two places, the state field and the probe; the refused 3
    // must reach neither.
    EXPECT_EQ(psx_mod_set_texture_filter(2), 1);
    EXPECT_EQ(v.mod_texfilter, 2);
    EXPECT_EQ(hosttest::g_probe_filter, 2);
    EXPECT_EQ(psx_mod_set_texture_filter(3), 0);
    EXPECT_EQ(v.mod_texfilter, 2) << "3 changes nothing";
    EXPECT_EQ(hosttest::g_probe_filter, 2);

    psx_video_set_scanlines(1, 0.8f);
    // A strength outside the range is ignored but the on/off argument still counts. After this
    // call 0.8 remains, and the later call with -0.1 turns scanlines off while keeping 0.8 too.
    psx_video_set_scanlines(1, 1.5f);
    float strength = 0;
    EXPECT_EQ(psx_video_get_scanlines(&strength), 1);
    EXPECT_FLOAT_EQ(strength, 0.8f);
    psx_video_set_scanlines(0, -0.1f);
    // The strength output is optional, so a caller may ask for the on/off state alone.
    EXPECT_EQ(psx_video_get_scanlines(nullptr), 0);
    EXPECT_FLOAT_EQ(v.video_scanline_strength, 0.8f);

    // The result is normalised: any such non-zero request reads as 1, not as the number passed in.
    EXPECT_EQ(psx_smooth_60fps_set(5), 1);
    EXPECT_EQ(psx_smooth_60fps_set(0), 0);
}

TEST_F(ModPresent, DebugAspectAndReapply)
{
    HostVideoState &v = host_video_state();
    // Without a started game the boot hold would keep the projection unapplied, and the mode check
    // below would fail.
    fntrace_restore_game_started(1);
    Said s = capture([] { return psx_debug_display_aspect(16, 9, 0); });
    EXPECT_EQ(s.result, 1);
    EXPECT_EQ(s.out, "velmorath: fixed display aspect 16:9\n") << "the host chose it, no mod";
    EXPECT_EQ(v.ws_projection_mode, 2) << "native wide by default";
    s = capture([] { return psx_debug_display_aspect(2, 3, 0); });
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(s.err, "velmorath: rejected invalid display aspect 2:3\n");
    EXPECT_EQ(v.video_aspect_num, 16);
    // There is no reset since the 16:9 call, and the refused 2:3 changed nothing, so the adaptive
    // view starts from 16:9 instead of the 4:3 seen in the setter table.
    s = capture([] { return psx_debug_display_aspect(0, 0, 1); });
    EXPECT_EQ(s.result, 1);
    EXPECT_EQ(s.out, "velmorath: adaptive display aspect (initial 16:9, fit to window, no upper aspect limit)\n");
    EXPECT_EQ(v.ws_adaptive_view, 1);

    host_video_reset();
    // video_reapply_aspect returns nothing, so the lambda supplies a 0 for capture; only the
    // printed text matters.
    s = capture([] {
        video_reapply_aspect();
        return 0;
    });
    EXPECT_EQ(s.out, "") << "4:3 does nothing";
    // The desired aspect is kept apart from the active one. Setting it has no effect until the
    // reapply copies 16 and 9 into video_aspect_num and video_aspect_den.
    v.video_desired_anum = 16;
    v.video_desired_aden = 9;
    s = capture([] {
        video_reapply_aspect();
        return 0;
    });
    EXPECT_EQ(s.out, "velmorath: display aspect 16:9 (presentation stretch; no widescreen rendering for this title)\n");
    EXPECT_EQ(v.video_aspect_num, 16);
    EXPECT_EQ(v.video_aspect_den, 9);

    // Each start value differs from the expected one, so an output that is not written fails its
    // check.
    int enabled = -1, hold = -1;
    uint32_t table = 1, movie = 1;
    const char *path = nullptr;
    v.auto_skip_fmv = 1;
    v.fmv_skip_total_table = 0x80010000u;
    debug_get_fmv_config(&enabled, &table, &movie, &hold, &path);
    EXPECT_EQ(enabled, 1);
    EXPECT_EQ(table, 0x80010000u);
    EXPECT_EQ(movie, 0u);
    EXPECT_EQ(hold, 4);
    // With no path set the caller gets a printable text instead of a null pointer.
    EXPECT_STREQ(path, "(null)");
}

TEST_F(ModPresent, ProjectionRefresh)
{
    HostVideoState &v = host_video_state();
    // The fields are written directly, without a setter, so nothing but the refresh calls can
    // change the projection.
    v.video_aspect_num = 16;
    v.video_aspect_den = 9;
    v.ws_native_wide = 0;
    refresh_widescreen_projection();
    EXPECT_EQ(v.ws_engaged, 1) << "before the game starts the hold engages";
    EXPECT_EQ(v.ws_projection_mode, -1) << "and nothing wider is applied";
    // A repeated refresh must not slip past the hold: -1 still means that no projection has been
    // applied.
    refresh_widescreen_projection();
    EXPECT_EQ(v.ws_projection_mode, -1);

    // The host frame releases the hold once the game has started.
    fntrace_restore_game_started(1);
    // The test stands in for the host frame by clearing the hold itself; the refresh that follows
    // is then free to apply 16:9.
    v.ws_engaged = 0;
    refresh_widescreen_projection();
    EXPECT_EQ(v.ws_projection_mode, 1) << "16:9 projected";
    EXPECT_EQ(v.ws_projection_num, 16);
    EXPECT_EQ(v.ws_projection_den, 9);

    // No refresh is called between these checks, so the setter has to recompute the projection
    // itself, in both directions: mode 2 when on, back to mode 1 when off.
    psx_ws_set_native_wide(1);
    EXPECT_EQ(psx_ws_get_native_wide(), 1);
    EXPECT_EQ(v.ws_projection_mode, 2) << "native wide keeps the GTE at 4:3";
    psx_ws_set_native_wide(0);
    EXPECT_EQ(v.ws_projection_mode, 1);

    // The aspect is judged as a ratio and not by its terms: 8 x 3 = 6 x 4 = 24, so no widening is
    // needed and the mode falls to 0.
    v.video_aspect_num = 8;
    v.video_aspect_den = 6;
    refresh_widescreen_projection();
    EXPECT_EQ(v.ws_projection_mode, 0) << "8:6 is 4:3";
}

} // namespace

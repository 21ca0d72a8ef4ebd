// Game configuration hand-off: per-disc serial maps, the direct shortcut's pad code, the overlay
// region floor with its environment override, the guest cycle scale, idle-loop skipping and the
// defaults of a run without configuration.
#include "app/config_handoff.h"

#include <cstdlib>

#include <SDL2/SDL.h>

#include "app/startup_state.h"
#include "host/host_video.h"
#include "render/gl/gl_renderer.h"
#include "runtime/core/cycle_scale.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/idle_skip.h"
#include "tests/app/app_test_support.h"

namespace {

// Passes a hand-built game configuration to hand_off_game_config, or none to
// hand_off_without_config, and checks what arrives in the startup context, in process-wide globals
// and in the printed lines. Those globals and the environment outlive a test, so SetUp resets the
// state and clears the four override variables first. hand_off() returns stdout and leaves stderr
// in err. cfg and ctx are kept between calls inside one test, so a later hand-off builds on the
// earlier settings.
class ConfigHandoff : public ::testing::Test {
protected:
    void SetUp() override
    {
        startup_state_reset();
        host_video_reset();
        psx_guest_cycle_scale_reset();
        for (const char *v : {"PSX_OVERLAY_REGION_FLOOR", "PSX_GUEST_CYCLE_SCALE", "PSX_IDLE_SKIP", "PSX_GCS_BATCH"})
            ::unsetenv(v);
        cfg.name = "Game";
        cfg.id = "SLUS-12345";
        // The game text ends at 0x80010000 + 0x20000 = 0x80030000, which becomes 0x30000 once the
        // high address bits are masked off. The overlay floor test expects that number.
        cfg.load_address = 0x80010000u;
        cfg.text_size = 0x20000u;
    }
    std::string hand_off()
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        hand_off_game_config(ctx, cfg);
        err = testing::internal::GetCapturedStderr();
        return testing::internal::GetCapturedStdout();
    }
    StartupContext ctx;
    VelmorathV4::GameConfig cfg;
    std::string err;
};

TEST_F(ConfigHandoff, DiscSerialsAreKeyedByTheUpperCasedStem)
{
    cfg.discs = {"/g/Disc1.cue", "/g/disc2.bin", "/g/d3.cue"};
    // One serial fewer than there are discs: the third disc gets no map entry but still counts in
    // the roster.
    cfg.disc_serials = {"SLUS-00001", "SLUS-00002"};
    const std::string out = hand_off();
    // Checked before the lookups below, because operator[] would insert a missing key and change
    // the size.
    EXPECT_EQ(g_disc_serials.size(), 2u);
    EXPECT_EQ(g_disc_serials["DISC1"], "SLUS-00001");
    EXPECT_EQ(g_disc_serials["DISC2"], "SLUS-00002");
    EXPECT_EQ(ctx.roster.size(), 3u);
    EXPECT_EQ(ctx.boot_disc_path, "/g/Disc1.cue");
    EXPECT_NE(out.find("velmorath: loaded game config"), std::string::npos);
}

TEST_F(ConfigHandoff, DirectShortcutBindsOneGamepadButton)
{
    cfg.runtime.direct_shortcut = "fast_forward";
    cfg.runtime.direct_shortcut_button = "leftshoulder";
    hand_off();
    // SDL numbers the left shoulder button 9, so the code is 1000 + 512 = 1512.
    EXPECT_EQ(g_hotkey_pad_fast_forward, 1000 + (1 << SDL_CONTROLLER_BUTTON_LEFTSHOULDER));
    EXPECT_EQ(g_hotkey_pad_rewind, 1272);

    // Drops the 1512 bound above, so that the 1528 checked at the end shows the rejected "warp"
    // binding nothing, even though its button name is valid.
    startup_state_reset();
    cfg.runtime.direct_shortcut = "warp";
    hand_off();
    EXPECT_NE(err.find("velmorath: [controller] direct_shortcut 'warp' / button 'leftshoulder' not recognised; "
                       "ignored\n"),
              std::string::npos);
    EXPECT_EQ(g_hotkey_pad_fast_forward, 1528);
}

TEST_F(ConfigHandoff, OverlayRegionFloorIsTheTextEndUnlessOverridden)
{
    std::string out = hand_off();
    EXPECT_NE(out.find("velmorath: overlay_region_floor = 0x30000 (game text end), text_image_lo = 0x10000\n"),
              std::string::npos)
        << out;
    ::setenv("PSX_OVERLAY_REGION_FLOOR", "0x80040000", 1);
    out = hand_off();
    EXPECT_EQ(g_overlay_region_floor, 0x40000u); // masked before the comparison
    ::setenv("PSX_OVERLAY_REGION_FLOOR", "0xFFFF", 1);
    hand_off();
    // The refused value falls back to the text end and does not keep the 0x40000 from the hand-off
    // before.
    EXPECT_EQ(g_overlay_region_floor, 0x30000u); // at or below 0xFFFF: ignored
}

TEST_F(ConfigHandoff, CycleScaleEnvironmentTakesOnlyPositiveValues)
{
    cfg.runtime.guest_cycle_scale = 3;
    ::setenv("PSX_GUEST_CYCLE_SCALE", "0", 1);
    hand_off();
    // Zero is no usable divisor, so the configured 3 stands; the -2 below is passed over in the
    // same way.
    EXPECT_EQ(psx_guest_cycle_scale_config(), 3u);
    EXPECT_NE(err.find("[timing] guest_cycle_scale 3 (instructions charge 1/3 of their guest cycles; "
                       "VBlank/timers/CD/SPU/DMA unchanged)\n"),
              std::string::npos)
        << err;
    ::setenv("PSX_GUEST_CYCLE_SCALE", "-2", 1);
    hand_off();
    EXPECT_EQ(psx_guest_cycle_scale_config(), 3u);
    ::setenv("PSX_GUEST_CYCLE_SCALE", "1", 1);
    hand_off();
    // 1 is positive, so here the environment does replace the configured 3.
    EXPECT_EQ(psx_guest_cycle_scale_config(), 1u);
    EXPECT_EQ(err.find("guest_cycle_scale"), std::string::npos); // a divisor of 1 is not reported
}

TEST_F(ConfigHandoff, NativeWideFullMirrorTurnsTheFastPathOff)
{
    // Going from true to false and back shows that each hand-off sets the fast path in both
    // directions, whatever the previous one left.
    const struct {
        bool full_mirror;
        int32_t fast;
    } rows[] = {{true, 0}, {false, 1}, {true, 0}};
    for (const auto &r : rows) {
        cfg.widescreen_nw_full_mirror = r.full_mirror;
        hand_off();
        EXPECT_EQ(gl_renderer_get_wide_fast(), r.fast) << "nw_full_mirror = " << r.full_mirror;
    }
}

TEST_F(ConfigHandoff, DeprecatedTurboKeysAreReportedTogether)
{
    cfg.runtime.has_turbo_loads = true;
    cfg.runtime.has_offer_turbo_loads = true;
    // This notice goes to stdout, unlike the shortcut warning, which is read from err. With both
    // keys present it is one line naming both.
    const std::string out = hand_off();
    EXPECT_NE(out.find("velmorath: game.toml [runtime] turbo_loads / offer_turbo_loads is DEPRECATED and ignored;"),
              std::string::npos)
        << out;
}

TEST_F(ConfigHandoff, RunWithoutConfigurationKeepsTheDefaults)
{
    // Both fields start with values other than the expected ones, so the checks prove that the
    // hand-off writes them.
    ctx.debug_port = 1;
    ctx.window_title = "x";
    hand_off_without_config(ctx);
    EXPECT_EQ(ctx.debug_port, 4370);
    EXPECT_EQ(ctx.window_title, "") << "no title chosen: the boot names the window after the game";
    EXPECT_EQ(ctx.players, 1);
    EXPECT_EQ(ctx.deadzone, 3277);
    EXPECT_EQ(ctx.deadzone_explicit, -1);
    EXPECT_EQ(ctx.audio_buffer_ms, 180);
    EXPECT_EQ(host_video_state().fov_scale, 1.0);
}

TEST_F(ConfigHandoff, RunWithoutConfigurationSkipsIdleLoopsUnlessTheEnvironmentSaysNo)
{
    // A game configuration that does not ask for skipping keeps it off; the plain run turns it on.
    struct Case {
        const char *env;   // PSX_IDLE_SKIP, null for unset
        bool with_config;
        int32_t expected;
        const char *line;
    };
    // The printed line names the override whenever the variable is set, even where "1" gives the
    // same result as the plain run.
    const Case cases[] = {
        {nullptr, false, 1, "velmorath: idle_skip enabled\n"},
        {"0", false, 0, "velmorath: idle_skip disabled (environment override)\n"},
        {"1", false, 1, "velmorath: idle_skip enabled (environment override)\n"},
        {nullptr, true, 0, "velmorath: idle_skip disabled\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.env ? c.env : "unset") + (c.with_config ? " with game.toml" : " without"));
        if (c.env)
            ::setenv("PSX_IDLE_SKIP", c.env, 1);
        else
            ::unsetenv("PSX_IDLE_SKIP");
        // Neither 0 nor 1, so the value checked below must come from this case's hand-off and not
        // from the one before.
        g_idle_skip_enabled = -1;
        std::string out;
        if (c.with_config) {
            out = hand_off();
        } else {
            // hand_off() does its own capturing; this branch calls the other function directly and
            // needs its own.
            testing::internal::CaptureStdout();
            hand_off_without_config(ctx);
            out = testing::internal::GetCapturedStdout();
        }
        EXPECT_EQ(g_idle_skip_enabled, c.expected);
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
    }
    ::unsetenv("PSX_IDLE_SKIP");
}

} // namespace

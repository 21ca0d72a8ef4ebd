// Display cadence: the guest's video standard, the 2 % panel-match rule for pacing and for the
// driver's vsync, the refresh overrides and the cadence log. Expected periods are 1000 / rate.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "capture.h"
#include "host/display_cadence.h"
#include "host/host_frame.h"
#include "host/host_video.h"
#include "host/sdl_present.h"
#include "runtime/core/interrupts.h"

namespace {

// The tests feed made-up panel refresh rates to the cadence code and check what it decides: the
// pacing period, the swap interval, and whether the driver's vsync or the wall clock sets the
// pace. A measurement takes a display index, its refresh, its maximum refresh and a flag that
// forces a new decision. The guest's standard has to be synced before a measurement, because the
// match is judged against the guest's period. All of this lives in globals, which SetUp returns to
// an NTSC guest with no panel measured.
class DisplayCadence : public ::testing::Test {
protected:
    void SetUp() override
    {
        unsetenv("PSX_HOST_REFRESH_HZ");
        unsetenv("PSX_HOST_REFRESH_MAX_HZ");
        host_video_reset();
        // Runs after the overrides are unset, so none from the caller's environment can reach a
        // test.
        display_cadence_reset();
        psx_video_timing_set_pal(0);
        g_present_vsync_disabled = 0;
        // With no OpenGL context, blending leaves wall-clock pacing on, which a later test relies
        // on.
        g_gl_active = false;
    }
    void TearDown() override
    {
        unsetenv("PSX_HOST_REFRESH_HZ");
        unsetenv("PSX_HOST_REFRESH_MAX_HZ");
        // The video standard is process-wide, so a test that chose PAL must not leave it to other
        // tests in the same program.
        psx_video_timing_set_pal(0);
    }
};

// Pacing and swap interval are separate expectations because a matching panel can set the period
// while vsync stays out of it, as in the rows with vsync 0 and 2.
struct PanelCase {
    const char *name;
    bool pal;
    double refresh;
    int vsync;
    double pacing_ms; // expected pacing period
    int swap;         // expected swap interval
};

TEST_F(DisplayCadence, PanelWithinTwoPercentPacesAndLetsVsyncOwnTheCadence)
{
    // NTSC runs at 59.94 Hz, so 61.1 / 59.94 = 1.019 is inside the 2 % limit and 61.2 / 59.94 =
    // 1.021 is outside. A match paces at 1000 / refresh; otherwise the guest's own period stays
    // and the interval is 0.
    const PanelCase cases[] = {
        {"60 Hz panel, NTSC guest", false, 60.0, 1, 1000.0 / 60.0, 1},
        {"60 Hz panel, adaptive vsync", false, 60.0, -1, 1000.0 / 60.0, -1},
        {"60 Hz panel, vsync off", false, 60.0, 0, 1000.0 / 60.0, 0},
        {"60 Hz panel, variable refresh", false, 60.0, 2, 1000.0 / 60.0, 0},
        {"144 Hz panel", false, 144.0, 1, kNtscFramePeriodMs, 0},
        {"61.1 Hz (1.9 % off)", false, 61.1, 1, 1000.0 / 61.1, 1},
        {"61.2 Hz (2.1 % off)", false, 61.2, 1, kNtscFramePeriodMs, 0},
        {"50 Hz panel, PAL guest", true, 50.0, 1, 20.0, 1},
        {"60 Hz panel, PAL guest", true, 60.0, 1, 20.0, 0},
        {"refresh unknown", false, 0.0, 1, kNtscFramePeriodMs, 0},
    };
    for (const PanelCase &c : cases) {
        // Forgets the previous row's panel, so each row is decided on its own.
        display_cadence_reset();
        host_video_state().video_vsync = c.vsync;
        psx_video_timing_set_pal(c.pal ? 1 : 0);
        sync_guest_cadence_to_video_standard();
        display_cadence_take_measurement(0, c.refresh, c.refresh, 1);
        EXPECT_NEAR(g_frame_period_ms, c.pacing_ms, 1e-9) << c.name;
        EXPECT_EQ(present_effective_swap_interval(), c.swap) << c.name;
        // Adaptive vsync has interval -1 and still owns the cadence, hence the test for non-zero.
        EXPECT_EQ(psx_present_vsync_owns_cadence(), c.swap != 0 ? 1 : 0) << c.name;
    }
}

TEST_F(DisplayCadence, SixtyHertzPanelPacesAtSixteenPointSixSixSixSeven)
{
    display_cadence_take_measurement(0, 60.0, 60.0, 1);
    EXPECT_NEAR(g_frame_period_ms, 16.6667, 1e-4);
    // Matching the panel changes the pacing period only; the guest's own period stays at 1000 /
    // 59.94. The two differ by about 0.017 ms, well above the tolerance.
    EXPECT_NEAR(g_guest_frame_period_ms, 16.6834, 1e-4);
}

TEST_F(DisplayCadence, SwitchingToNtscEndsTheMatchOfAFiftyHertzPanel)
{
    psx_video_timing_set_pal(1);
    sync_guest_cadence_to_video_standard();
    EXPECT_EQ(g_guest_frame_period_ms, 20.0);
    display_cadence_take_measurement(0, 50.0, 50.0, 1);
    EXPECT_EQ(present_effective_swap_interval(), 1);
    EXPECT_EQ(g_frame_period_ms, 20.0);

    psx_video_timing_set_pal(0);
    // No new measurement follows, so the sync itself has to judge the known panel again: 50 Hz is
    // about 17 % below 59.94 Hz, and keeping the match would hold the guest at 20 ms.
    sync_guest_cadence_to_video_standard();
    EXPECT_EQ(g_guest_frame_period_ms, kNtscFramePeriodMs);
    EXPECT_EQ(g_frame_period_ms, kNtscFramePeriodMs) << "pacing follows the guest";
    EXPECT_EQ(present_effective_swap_interval(), 0);
}

TEST_F(DisplayCadence, SameStandardAgainChangesNothing)
{
    sync_guest_cadence_to_video_standard();
    display_cadence_take_measurement(0, 60.0, 60.0, 1);
    const double pacing = g_frame_period_ms;
    // Must return without touching the pacing; putting the guest's period back here would undo the
    // panel match, 16.6667 ms becoming 16.6834.
    sync_guest_cadence_to_video_standard(); // same generation
    EXPECT_EQ(g_frame_period_ms, pacing);
}

TEST_F(DisplayCadence, ThrottledRemeasurementKeepsASameRefresh)
{
    display_cadence_take_measurement(0, 60.0, 60.0, 1);
    g_frame_period_ms = 99.0; // marks whether the decision runs again
    // The last argument, 0, lets an unchanged reading be skipped, and 60.04 is only 0.04 Hz away
    // from 60.
    display_cadence_take_measurement(0, 60.04, 60.04, 0);
    EXPECT_EQ(g_frame_period_ms, 99.0) << "within 0.05 Hz on the same display: nothing re-decided";
    display_cadence_take_measurement(1, 60.0, 60.0, 0);
    EXPECT_NEAR(g_frame_period_ms, 1000.0 / 60.0, 1e-9) << "another display re-decides";
}

TEST_F(DisplayCadence, RefreshOverrideMakesAnUnreadableDisplayMatch)
{
    setenv("PSX_HOST_REFRESH_HZ", "59.94", 1);
    setenv("PSX_HOST_REFRESH_MAX_HZ", "144", 1);
    display_cadence_reset();
    // Index -1 and zero rates stand for a display that cannot be read. The match is judged on the
    // 59.94 Hz override and not on the 144 Hz maximum, which would have failed it.
    display_cadence_take_measurement(-1, 0.0, 0.0, 1);
    EXPECT_DOUBLE_EQ(g_host_refresh_hz, 59.94);
    EXPECT_DOUBLE_EQ(g_host_refresh_max_hz, 144.0);
    EXPECT_EQ(present_effective_swap_interval(), 1);
    EXPECT_NEAR(g_frame_period_ms, 1000.0 / 59.94, 1e-9);
}

TEST_F(DisplayCadence, InvalidOverrideIsIgnored)
{
    setenv("PSX_HOST_REFRESH_HZ", "-5", 1);
    display_cadence_reset();
    display_cadence_take_measurement(0, 60.0, 75.0, 1);
    EXPECT_DOUBLE_EQ(g_host_refresh_hz, 60.0);
    EXPECT_DOUBLE_EQ(g_host_refresh_max_hz, 75.0);
}

TEST_F(DisplayCadence, NothingOwnsTheCadenceWhileBlendingOrAfterSlowPresents)
{
    display_cadence_take_measurement(0, 60.0, 60.0, 1);
    // Stops the test if vsync does not own the cadence to begin with, since the zeros below would
    // then prove nothing. Each cause is undone before the next one is tried.
    ASSERT_EQ(present_effective_swap_interval(), 1);
    g_present_vsync_disabled = 1;
    EXPECT_EQ(present_effective_swap_interval(), 0);
    g_present_vsync_disabled = 0;
    host_video_state().frame_interpolation = 1;
    EXPECT_EQ(present_effective_swap_interval(), 0);
    EXPECT_EQ(present_should_wall_pace(), 1) << "blending without an OpenGL context leaves pacing on";
    host_video_state().frame_interpolation = 0;
    g_frame_period_ms = 0.0;
    EXPECT_EQ(present_effective_swap_interval(), 0);
    EXPECT_EQ(present_should_wall_pace(), 0) << "an uncapped period does not pace";
}

TEST_F(DisplayCadence, ModVblankRateReplacesTheVideoStandard)
{
    HostVideoState &v = host_video_state();
    v.mod_native_vblank_rate = 1;
    v.mod_native_vblank_period_ms = 1000.0 / 120.0;
    sync_guest_cadence_to_video_standard();
    EXPECT_DOUBLE_EQ(g_guest_frame_period_ms, 1000.0 / 120.0);
    // PAL would give 20 ms, but the mod's 8.3333 ms stays in force.
    psx_video_timing_set_pal(1);
    sync_guest_cadence_to_video_standard();
    EXPECT_DOUBLE_EQ(g_guest_frame_period_ms, 1000.0 / 120.0) << "a PAL switch no longer changes it";
}

std::string log_line()
{
    // Measurements print lines of their own, so the tests take them outside this capture and
    // compare the cadence line alone.
    return hosttest::capture([] {
               log_present_cadence();
               return 0;
           })
        .out;
}

TEST_F(DisplayCadence, CadenceLogNamesTheCadenceInForce)
{
    display_cadence_take_measurement(0, 60.0, 60.0, 1);
    EXPECT_EQ(log_line(), "velmorath: present cadence: driver vsync (60.0 Hz panel; wall-clock cap 16.6667 ms/frame)\n");
    display_cadence_take_measurement(0, 144.0, 144.0, 1);
    EXPECT_EQ(log_line(),
              "velmorath: present cadence: wall-clock pacer (16.6834 ms/frame); driver vsync off on 144 Hz panel\n");
    // With vsync switched off by the user's setting, the line gives no panel as the reason,
    // although the 144 Hz reading is still held.
    host_video_state().video_vsync = 0;
    EXPECT_EQ(log_line(), "velmorath: present cadence: wall-clock pacer (16.6834 ms/frame)\n");
    host_video_state().video_vsync = 1;
    // Drops the 144 Hz reading, so the reason changes from a mismatched panel to an unknown
    // refresh.
    display_cadence_reset();
    EXPECT_EQ(log_line(),
              "velmorath: present cadence: wall-clock pacer (16.6834 ms/frame); driver vsync off (host refresh "
              "unknown)\n");
    g_frame_period_ms = 0.0;
    EXPECT_EQ(log_line(), "velmorath: present cadence: uncapped (no pacer, no vsync)\n");
}

TEST_F(DisplayCadence, MeasurementLines)
{
    // Three forced measurements in one capture pin one line each, in order. A refresh of 0 is
    // reported as unknown, not as a mismatch, and both cases keep the guest's 59.94 Hz.
    const hosttest::Said said = hosttest::capture([] {
        display_cadence_take_measurement(0, 60.0, 60.0, 1);
        display_cadence_take_measurement(0, 144.0, 144.0, 1);
        display_cadence_take_measurement(0, 0.0, 0.0, 1);
        return 0;
    });
    EXPECT_EQ(said.out,
              "velmorath: sync-to-host-refresh: pacing to 60.0 Hz panel (16.6667 ms/frame)\n"
              "velmorath: host panel 144.0 Hz does not match guest cadence; keeping 59.94 Hz pacing\n"
              "velmorath: host refresh unknown; keeping 59.94 Hz pacing\n");
}

} // namespace

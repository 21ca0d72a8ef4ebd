// Fast forward, turbo loads, the FMV skip and the audio gate, run through the host frame body without a window:
// presents are counted in the present ring, pacing in the frame pacer's deadline, audio gate
// changes in the audio trace's events. A CD load is a drive command whose response is still ahead
// on a clock the test does not move, during the drive's post-load boost.
#include <gtest/gtest.h>

#include <cstdlib>

#include "audio/audio_trace.h"
#include "audio/sdl_audio.h"
#include "devices/cdrom/cdrom.h"
#include "gpu/gpu.h"
#include "gpu/gpu_vram_dirty.h"
#include "gpu/gr_backend.h"
#include "host/display_cadence.h"
#include "host/fast_forward.h"
#include "host/frame_pacer.h"
#include "host/host_frame.h"
#include "host/host_video.h"
#include "host/present_ring.h"
#include "host/sdl_present.h"
#include "movie/mdec.h"
#include "runtime/core/fntrace.h"

namespace {

constexpr uint64_t kTicksPerMs = 1000000; // the host clock counts nanoseconds

class FastForward : public ::testing::Test {
protected:
    void SetUp() override
    {
        unsetenv("PSX_FAST_FORWARD_SPEED");
        host_video_reset();
        display_cadence_reset();
        host_frame_reset();
        sdl_present_shutdown();
        sdl_audio_reset();
        audio_trace_init();
        EXPECT_TRUE(audio_trace_arm()); // its rings store only while armed
        g_headless = false;
        gr_set_backend(0);
        gpu_vram_dirty_reset();
        gpu_init();
        cdrom_reset();
        fntrace_restore_game_started(0);
        // A visible 320 x 240 display, so that every shown frame commits a present record.
        gpu_write_gp1(0x08000001u);
        gpu_write_gp1(0x06000000u | (3168u << 12) | 608u);
        gpu_write_gp1(0x07000000u | (256u << 10) | 16u);
        gpu_write_gp1(0x05000000u);
        gpu_write_gp1(0x03000000u);
        g_frame_period_ms = 0.0;
    }
    void TearDown() override
    {
        unsetenv("PSX_FAST_FORWARD_SPEED");
        cdrom_reset();
        fntrace_restore_game_started(0);
        sdl_audio_reset();
    }

    // Runs n frames; returns how many presented.
    static uint64_t frames(int n)
    {
        const uint64_t before = present_ring_total();
        HostFrameResult r;
        for (int i = 0; i < n; ++i)
            sdl_vblank_present_body(&r);
        return present_ring_total() - before;
    }

    // A drive command whose response lies ahead while the clock stands still, during the boost
    // that follows a state load: the host frame sees a CD load in progress.
    static void start_cd_wait()
    {
        cdrom_accelerate_after_savestate();
        cdrom_write(0x1F801800u, 0);
        cdrom_write(0x1F801801u, 0x0A); // Init: its second response follows much later
        ASSERT_EQ(cdrom_savestate_cd_wait_active(), 1);
    }
};

TEST(FastForwardRules, LoadTurboStartsOnTheFourthLoadingFrameAndHoldsSixAfter)
{
    fast_forward_reset();
    struct Step {
        int32_t loading, enabled, turbo;
        uint32_t run;
    } steps[] = {
        // A three-frame load never turbos.
        {1, 1, 0, 1}, {1, 1, 0, 2}, {1, 1, 0, 3}, {0, 1, 0, 0},
        // The fourth consecutive loading frame does, and turbo holds for six frames after.
        {1, 1, 0, 1}, {1, 1, 0, 2}, {1, 1, 0, 3}, {1, 1, 1, 4}, {1, 1, 1, 5},
        {0, 1, 1, 0}, {0, 1, 1, 0}, {0, 1, 1, 0}, {0, 1, 1, 0}, {0, 1, 1, 0}, {0, 1, 1, 0}, {0, 1, 0, 0},
        // A new load while the release still runs turbos at once.
        {1, 1, 0, 1}, {1, 1, 0, 2}, {1, 1, 0, 3}, {1, 1, 1, 4}, {0, 1, 1, 0}, {1, 1, 1, 1},
        // Switching turbo loads off clears both counters.
        {1, 0, 0, 0}, {0, 1, 0, 0}, {1, 1, 0, 1},
    };
    int i = 0;
    for (const Step &s : steps) {
        uint32_t run = 99;
        EXPECT_EQ(load_turbo_step(s.loading, s.enabled, &run), s.turbo) << "step " << i;
        EXPECT_EQ(run, s.run) << "step " << i;
        ++i;
    }
}

TEST(FastForwardRules, AdaptiveAspectFollowsTheWindow)
{
    struct Row {
        const char *name;
        int32_t w, h, max_num, max_den, num, den;
    } rows[] = {
        {"exactly 4:3", 800, 600, 16, 9, 4, 3},
        {"one column wider still counts as 4:3", 801, 600, 0, 0, 4, 3},
        {"2560 x 1080 with 16:9 at most", 2560, 1080, 16, 9, 16, 9},
        {"2560 x 1080 unlimited", 2560, 1080, 0, 0, 64, 27},
        {"1000 x 700", 1000, 700, 0, 0, 10, 7},
        {"1000 x 700 below the 16:9 maximum", 1000, 700, 16, 9, 10, 7},
        {"taller than wide", 600, 800, 16, 9, 4, 3},
        {"coprime", 1001, 700, 0, 0, 143, 100},
    };
    for (const Row &r : rows) {
        int32_t num = 0, den = 0;
        adaptive_aspect_for_window(r.w, r.h, r.max_num, r.max_den, &num, &den);
        EXPECT_EQ(num, r.num) << r.name;
        EXPECT_EQ(den, r.den) << r.name;
    }
}

TEST_F(FastForward, SpeedComesFromTheEnvironmentOnce)
{
    struct Row {
        const char *value;
        int32_t speed;
    } rows[] = {{nullptr, 4}, {"", 4}, {"max", -1}, {"MAX", -1}, {"0", -1}, {"2", 2},
                {"16", 16}, {"17", 4}, {"1", 4}, {"Max", 4}, {"x", 4}};
    for (const Row &r : rows) {
        if (r.value)
            setenv("PSX_FAST_FORWARD_SPEED", r.value, 1);
        else
            unsetenv("PSX_FAST_FORWARD_SPEED");
        fast_forward_reset();
        EXPECT_EQ(manual_fast_forward_multiplier(), r.speed) << (r.value ? r.value : "(unset)");
    }
    setenv("PSX_FAST_FORWARD_SPEED", "8", 1);
    EXPECT_EQ(manual_fast_forward_multiplier(), 4) << "read once";
}

TEST_F(FastForward, HeldFastForwardPresentsItsShareAndPacesAtItsSpeed)
{
    struct Row {
        const char *speed;
        int frames;
        uint64_t presents;
        uint64_t period_ticks; // pacer deadline step per frame, 0 = no pacing
    } rows[] = {
        {"4", 16, 8, 20 * kTicksPerMs},  // every 2nd frame, a quarter period
        {"2", 16, 8, 40 * kTicksPerMs},  // every 2nd frame, half a period
        {"5", 16, 4, 16 * kTicksPerMs},  // every 4th frame
        {"max", 16, 4, 0},               // every 4th frame, unpaced
    };
    for (const Row &r : rows) {
        setenv("PSX_FAST_FORWARD_SPEED", r.speed, 1);
        host_frame_reset();
        g_frame_period_ms = 80.0; // long periods keep a loaded machine inside the pacer's phase
        fast_forward_toggle_flip();
        ASSERT_EQ(fast_forward_latched(), 1);
        frames(1); // the first paced frame only sets the deadline
        const uint64_t d0 = host_frame_pacer()->deadline;
        const uint64_t shown = frames(r.frames);
        const uint64_t d1 = host_frame_pacer()->deadline;
        EXPECT_EQ(psx_presentation_fast_forward(), 1) << r.speed;
        // The first frame counted above is the second held frame; with a mask of 1 or 3 the
        // shown frames are exactly frames / 2 or frames / 4.
        EXPECT_EQ(shown, r.presents) << r.speed;
        if (r.period_ticks)
            EXPECT_EQ(d1 - d0, r.period_ticks * uint64_t(r.frames)) << r.speed << ": paced at period / speed";
        else
            EXPECT_EQ(d1, d0) << r.speed << ": unlimited speed does not pace";
        fast_forward_toggle_flip();
        ASSERT_EQ(fast_forward_latched(), 0);
    }
    g_frame_period_ms = 0.0;
    EXPECT_EQ(frames(10), 10u) << "released: every frame shows again";
    EXPECT_EQ(psx_presentation_fast_forward(), 0);
}

TEST_F(FastForward, TurboLoadPresentsOneFrameInThirtyAndNotesTheTransitions)
{
    host_video_state().turbo_loads_enabled = 1;
    fntrace_restore_game_started(1);
    start_cd_wait();
    const uint64_t loads_before = load_transition_total();
    EXPECT_EQ(frames(3), 3u) << "the first three loading frames run normally";
    EXPECT_EQ(fast_forward_turbo_frames(), 0u);
    EXPECT_EQ(frames(29), 0u) << "turbo frames 1..29 are skipped";
    EXPECT_EQ(frames(1), 1u) << "the 30th turbo frame is shown";
    EXPECT_EQ(frames(60), 2u);
    EXPECT_EQ(fast_forward_turbo_frames(), 90u);
    EXPECT_EQ(psx_presentation_fast_forward(), 1);

    ASSERT_EQ(load_transition_total() - loads_before, 2u) << "load starts, then turbo starts";
    LoadTransitionEntry e;
    ASSERT_EQ(load_transition_get(loads_before, &e), 1);
    EXPECT_EQ(e.loading, 1);
    EXPECT_EQ(e.turbo, 0);
    EXPECT_EQ(e.run, 1);
    ASSERT_EQ(load_transition_get(loads_before + 1, &e), 1);
    EXPECT_EQ(e.turbo, 1);
    EXPECT_EQ(e.run, 4);
}

TEST_F(FastForward, TurboAudioSinkMutesDuringTheLoadAndFadesBackIn)
{
    HostVideoState &v = host_video_state();
    v.turbo_loads_enabled = 1;
    v.turbo_audio_sink_enabled = 1;
    fntrace_restore_game_started(1);
    start_cd_wait();
    frames(3);
    EXPECT_EQ(sdl_audio_gate(), 0);
    const uint64_t events = audio_trace_events_total();
    frames(5);
    EXPECT_EQ(sdl_audio_gate(), 2) << "the sink takes the audio while turbo runs";
    EXPECT_EQ(fast_forward_audio_sink_active(), 1);
    AudioTraceStats st;
    audio_trace_get_stats(&st);
    EXPECT_EQ(st.mutes, 1u) << "one MUTE when the sink starts";
    EXPECT_GT(audio_trace_events_total(), events);

    cdrom_reset(); // the load ends; turbo holds six more frames
    frames(6);
    EXPECT_EQ(sdl_audio_gate(), 2);
    frames(1);
    EXPECT_EQ(sdl_audio_gate(), 0);
    EXPECT_EQ(fast_forward_audio_sink_active(), 0);
    EXPECT_EQ(sdl_audio_fadein_left(), 1764) << "no device consumed the fade-in";
    audio_trace_get_stats(&st);
    EXPECT_EQ(st.unmutes, 1u);
    AudioTraceEvent all[64];
    const uint32_t n = audio_trace_events_get(all, 64);
    bool unmute = false;
    for (uint32_t i = 0; i < n; ++i)
        if (all[i].kind == AT_UNMUTE)
            unmute = all[i].a == 1764 && all[i].b == 2;
    EXPECT_TRUE(unmute) << "UNMUTE with 1,764 fade-in frames, cause 2";
}

// A movie skip keeps the sound off for eight whole frames after the last skipping frame, so the
// movie's tail never leaks out, then fades back in over 1,764 frames. The movie is MDEC decode
// commands without XA audio (counted as a movie by the no-XA rule, hold 4 frames).
TEST_F(FastForward, FmvSkipStaysSilentEightFramesAfterTheMovieThenFadesIn)
{
    HostVideoState &v = host_video_state();
    v.auto_skip_fmv = 1;
    v.fmv_skip_no_xa = 1;
    v.fmv_skip_no_xa_hold = 4;
    mdec_init();
    // Whatever decode count the process started with has been seen and let go of after these.
    frames(30);
    ASSERT_EQ(psx_presentation_fast_forward(), 0);
    ASSERT_EQ(sdl_audio_gate(), 0);
    AudioTraceStats st;
    audio_trace_get_stats(&st);
    const uint64_t mutes = st.mutes, unmutes = st.unmutes;

    const uint32_t decodes = mdec_get_decode_count();
    mdec_write(0x1F801820u, 0x20000001u); // a decode command with one parameter word
    mdec_write(0x1F801820u, 0xFE00FE00u);
    ASSERT_EQ(mdec_get_decode_count(), decodes + 1);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(testing::Message() << "skipping frame " << i + 1);
        frames(1);
        EXPECT_EQ(psx_presentation_fast_forward(), 1);
        EXPECT_EQ(sdl_audio_gate(), 1);
    }
    audio_trace_get_stats(&st);
    EXPECT_EQ(st.mutes, mutes + 1) << "one fade-out, on the first skipping frame";
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(testing::Message() << "frame " << i + 1 << " after the skip");
        frames(1);
        EXPECT_EQ(psx_presentation_fast_forward(), 0) << "the skip has ended";
        EXPECT_EQ(sdl_audio_gate(), 1) << "the sound stays off";
        audio_trace_get_stats(&st);
        EXPECT_EQ(st.unmutes, unmutes);
    }
    frames(1);
    EXPECT_EQ(sdl_audio_gate(), 0) << "the ninth frame after the skip turns the sound on";
    EXPECT_EQ(sdl_audio_fadein_left(), 1764) << "with a 1,764-frame fade-in (no device consumed it)";
    audio_trace_get_stats(&st);
    EXPECT_EQ(st.unmutes, unmutes + 1);
}

} // namespace

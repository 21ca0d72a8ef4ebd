// Host audio output on SDL's dummy driver: the legacy switch's words, the pump's fade-in, volume,
// sink, gate, skip and resync rules, the FMV-skip fade-out, and the pulled path through the fill
// callback, whose counters the main thread reads under the device lock. The SPU plays a constant level (a looping block of equal nibbles), so every expected
// frame follows from that level and the public fade and volume rules. What reached the device is
// read from the audio trace's tap 2 through a WAV dump.
#include <gtest/gtest.h>

#include <SDL.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_env.h"
#include "audio/audio_trace.h"
#include "audio/sdl_audio.h"
#include "audio/spu_shadow.h"
#include "audio_test_support.h"
#include "spu_test_support.h"

namespace fs = std::filesystem;

namespace {

using audiotest::scratch_dir;

// Left samples of `count` frames of tap 2 from frame `first`, through a dump.
std::vector<int16_t> tap2_left(uint64_t first, int64_t count)
{
    const fs::path path = scratch_dir() / "tap2.wav";
    EXPECT_EQ(audio_trace_dump_wav(2, path.c_str(), int64_t(first), count), count);
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> left;
    for (size_t off = 44; off + 4 <= bytes.size(); off += 4)
        left.push_back(int16_t(uint16_t(uint8_t(bytes[off]) | uint8_t(bytes[off + 1]) << 8)));
    return left;
}

AudioTraceEvent last_event()
{
    AudioTraceEvent e{};
    audio_trace_events_get(&e, 1);
    return e;
}

// The host output volume the menus would hold, as the pump reads it.
int32_t s_test_volume = 100;
int32_t test_volume() { return s_test_volume; }

// The scheduler's state letter of one of this process's threads ('R' running, 'S' sleeping in a
// wait), from /proc; 0 when it cannot be read.
char thread_state(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : 0;
}

class HostAudio : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        unsetenv("VELMORATH_AUDIO_LEGACY");
        sdl_audio_reset();
        spu_test_reset();
        audio_trace_init();
        EXPECT_TRUE(audio_trace_arm()); // its rings store only while armed
        s_test_volume = 100;
        sdl_audio_set_volume_source(test_volume);
    }
    void TearDown() override
    {
        sdl_audio_reset();
        unsetenv("VELMORATH_AUDIO_LEGACY");
    }

    // Voice 0 plays a looping block of 28 equal nibbles at full envelope: a constant level once
    // the attack is over. Returns that level as the output ring carries it.
    int16_t play_constant_level()
    {
        reg_w(kMainL, 0x3FFF);
        reg_w(kMainR, 0x3FFF);
        reg_w(kCtrl, kCtrlEnable);
        upload(0x1000, flat_block(0x00, 0x07, 3)); // loop start, end and repeat: the block repeats
        voice_w(0, VR_VOL_L, 0x3FFF);
        voice_w(0, VR_VOL_R, 0x3FFF);
        voice_w(0, VR_PITCH, 0x1000);
        voice_w(0, VR_START, 0x1000 / 8);
        voice_w(0, VR_ADSR1, 0x00FF);
        voice_w(0, VR_ADSR2, 0x1FC0);
        reg_w(kKonLo, 1);
        run_samples(200);
        const std::vector<int16_t> settled = pop_all();
        return settled.at(settled.size() - 2);
    }
};

TEST(AudioEnv, SwitchWords)
{
    struct Row {
        const char *text;
        int32_t want;
    } rows[] = {{nullptr, -1}, {"", 0},     {"0", 0},      {"00", 0},   {"off", 0}, {"OFF", 0}, {" no ", 0},
                {"false", 0},  {"n", 0},    {"disabled", 0}, {"1", 1},  {"on", 1},  {"Yes", 1}, {"TRUE", 1},
                {"y", 1},      {"enable", 1}, {"2", -1},   {"maybe", -1}, {"o", -1}};
    for (const Row &r : rows)
        EXPECT_EQ(audio_env_word(r.text), r.want) << (r.text ? r.text : "(null)");
}

TEST(AudioEnv, FloatShadowSwitchTakesOnOffWordsOverTheSetting)
{
    struct Row {
        const char *value; // null: unset
        int32_t setting, enabled;
    } rows[] = {{nullptr, 0, 0}, {nullptr, 1, 1}, {"yes", 0, 1}, {"True", 0, 1}, {"1", 0, 1},
                {"on", 0, 1},    {"off", 1, 0},   {"OFF", 1, 0}, {"0", 1, 0},    {"no", 1, 0},
                {"false", 1, 0}, {"2", 1, 0},     {"Oui", 0, 1}, {"", 1, 0}};
    for (const Row &r : rows) {
        if (r.value)
            setenv("PSX_AUDIO_SHADOW", r.value, 1);
        else
            unsetenv("PSX_AUDIO_SHADOW");
        spu_shadow_set_enabled(r.setting);
        EXPECT_EQ(spu_shadow_enabled(), r.enabled) << (r.value ? r.value : "(unset)") << " over " << r.setting;
    }
    unsetenv("PSX_AUDIO_SHADOW");
    spu_shadow_set_enabled(0);
}

TEST_F(HostAudio, LegacySwitchTakesOnOffWordsAndKeepsTheOldRuleForOtherText)
{
    struct Row {
        const char *value; // null: unset
        bool legacy;
    } rows[] = {{nullptr, false}, {"", false},  {"0", false}, {"00", false}, {"off", false}, {"no", false},
                {"false", false}, {"1", true},  {"yes", true}, {"on", true},  {"2", true},     {"x", true}};
    for (const Row &r : rows) {
        if (r.value)
            setenv("VELMORATH_AUDIO_LEGACY", r.value, 1);
        else
            unsetenv("VELMORATH_AUDIO_LEGACY");
        sdl_audio_reset();
        EXPECT_EQ(audio_legacy_mode(), r.legacy) << (r.value ? r.value : "(unset)");
    }
    setenv("VELMORATH_AUDIO_LEGACY", "0", 1);
    EXPECT_TRUE(audio_legacy_mode()) << "read once and cached";
}

TEST_F(HostAudio, FadeInSpansPumpsAndTheVolumeTruncates)
{
    setenv("VELMORATH_AUDIO_LEGACY", "1", 1);
    const int32_t level = play_constant_level();
    ASSERT_GT(level, 10000);
    ASSERT_NE(sdl_audio_startup(44100, 0), 0u);
    EXPECT_EQ(sdl_audio_host_rate(), 44100);
    const uint64_t t0 = audio_trace_tap_total(2);
    sdl_audio_set_fadein(1764);
    for (int i = 0; i < 3; ++i) {
        run_samples(735);
        sdl_audio_pump(false);
    }
    EXPECT_EQ(sdl_audio_fadein_left(), 0);
    const std::vector<int16_t> got = tap2_left(t0, 3 * 735);
    ASSERT_EQ(got.size(), 3u * 735);
    struct Row {
        size_t frame;
        int32_t k; // fade numerator over 1,764
    } rows[] = {{0, 0}, {734, 734}, {735, 735}, {1469, 1469}, {1470, 1470}, {1763, 1763}, {1764, 1764}, {2204, 1764}};
    for (const Row &r : rows)
        EXPECT_EQ(got[r.frame], int16_t(level * r.k / 1764)) << "frame " << r.frame;

    s_test_volume = 50;
    const uint64_t t1 = audio_trace_tap_total(2);
    run_samples(100);
    sdl_audio_pump(false);
    const std::vector<int16_t> half = tap2_left(t1, 100);
    EXPECT_EQ(half[50], int16_t(level * 50 / 100));
}

TEST_F(HostAudio, SinkCountsAndDiscardsAndTheClosedGateSilencesTheSpu)
{
    setenv("VELMORATH_AUDIO_LEGACY", "1", 1);
    play_constant_level();
    ASSERT_NE(sdl_audio_startup(44100, 0), 0u);
    const uint64_t t0 = audio_trace_tap_total(2);
    sdl_audio_set_gate(2);
    run_samples(500);
    sdl_audio_pump_midframe();
    EXPECT_EQ(sdl_audio_sink_frames(), 500u);
    EXPECT_EQ(last_event().kind, AT_SINK_DROP);
    EXPECT_EQ(last_event().a, 500);
    run_samples(3000); // more than a pump moves: the surplus is dropped and counted too
    sdl_audio_pump(true);
    EXPECT_EQ(sdl_audio_sink_frames(), 3500u);
    EXPECT_EQ(audio_trace_tap_total(2), t0) << "nothing reached the device";

    sdl_audio_set_gate(1);
    EXPECT_EQ(spu_output_suppressed(), 1);
    const uint64_t events = audio_trace_events_total();
    run_samples(400);
    sdl_audio_pump_midframe();
    EXPECT_EQ(audio_trace_events_total(), events) << "the mid-frame pump does nothing";
    EXPECT_EQ(spu_output_available(), 0u) << "the mixer emitted nothing";
    sdl_audio_set_gate(0);
    EXPECT_EQ(spu_output_suppressed(), 0);
}

TEST_F(HostAudio, WithoutADeviceThePumpStillDrainsTheSpu)
{
    // A driver SDL does not have: opening fails for real and the emulation must not back up.
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    play_constant_level();
    EXPECT_EQ(sdl_audio_startup(44100, 0), 0u);
    EXPECT_EQ(sdl_audio_device(), 0u);
    for (const uint32_t made : {500u, 3000u}) {
        run_samples(made);
        sdl_audio_pump(false);
        EXPECT_EQ(spu_output_available(), 0u) << made << " frames made";
        EXPECT_EQ(last_event().kind, AT_RENDER);
        EXPECT_EQ(uint32_t(last_event().a), std::min(made, 2048u)) << "at most 2,048 frames leave per pump";
    }
    EXPECT_EQ(audio_trace_tap_total(2), 0u) << "nothing reached a device";
    double fill = -1;
    EXPECT_FALSE(psx_audio_out_stats(&fill, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(fill, 0.0);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

TEST_F(HostAudio, LegacyPumpSkipsAboveTwoHundredMillisecondsQueued)
{
    setenv("VELMORATH_AUDIO_LEGACY", "1", 1);
    play_constant_level();
    const uint32_t dev = sdl_audio_startup(44100, 0);
    ASSERT_NE(dev, 0u);
    psx_sdl_audio_set_paused(dev, 1); // nothing drains the queue now
    psx_sdl_audio_clear(dev);
    const std::vector<uint8_t> zeros(35281, 0);
    ASSERT_EQ(psx_sdl_audio_queue(dev, zeros.data(), 35280), 0);
    ASSERT_EQ(psx_sdl_audio_queued_size(dev), 35280u);
    run_samples(100);
    sdl_audio_pump(false);
    EXPECT_EQ(last_event().kind, AT_RENDER);
    EXPECT_EQ(last_event().b, 35280u);
    EXPECT_EQ(psx_sdl_audio_queued_size(dev), 35280u + 400) << "the pump queued its frames";

    psx_sdl_audio_clear(dev);
    ASSERT_EQ(psx_sdl_audio_queue(dev, zeros.data(), 35281), 0);
    run_samples(100);
    AudioTraceStats before;
    audio_trace_get_stats(&before);
    sdl_audio_pump(false);
    AudioTraceStats after;
    audio_trace_get_stats(&after);
    EXPECT_EQ(after.pump_skips, before.pump_skips + 1);
    EXPECT_EQ(psx_sdl_audio_queued_size(dev), 35281u) << "the skipping pump queued nothing";

    // An emptied queue after audio was queued counts an underrun and still outputs.
    psx_sdl_audio_clear(dev);
    run_samples(100);
    sdl_audio_pump(false);
    audio_trace_get_stats(&after);
    EXPECT_EQ(after.underruns, before.underruns + 1);
    EXPECT_EQ(psx_sdl_audio_queued_size(dev), 400u);
    double fill = -1;
    uint64_t underruns = 0;
    int32_t legacy = -1;
    EXPECT_TRUE(psx_audio_out_stats(&fill, nullptr, &underruns, nullptr, nullptr, &legacy, nullptr));
    EXPECT_DOUBLE_EQ(fill, 400.0 / 176400.0 * 1000.0);
    EXPECT_EQ(underruns, 1u);
    EXPECT_EQ(legacy, 1);

    // A resync request drops what is buffered on both sides.
    run_samples(300);
    sdl_audio_request_cycle_resync();
    sdl_audio_pump(false);
    EXPECT_EQ(spu_output_available(), 0u);
    EXPECT_EQ(psx_sdl_audio_queued_size(dev), 0u);
}

TEST_F(HostAudio, FmvSkipFadesThePendingFramesToSilence)
{
    setenv("VELMORATH_AUDIO_LEGACY", "1", 1);
    const int32_t level = play_constant_level();
    ASSERT_NE(sdl_audio_startup(44100, 0), 0u);
    run_samples(5000);
    sdl_audio_pump(false); // moves 2,048 frames and drops the older rest: nothing pending
    run_samples(1000);
    const uint64_t t0 = audio_trace_tap_total(2);
    sdl_audio_set_fadein(882); // half-way through a fade-in: the fade-out starts at half level
    EXPECT_EQ(sdl_audio_fade_out_pending(), 1000);
    EXPECT_EQ(sdl_audio_fadein_left(), 0) << "the pending fade-in is cancelled";
    EXPECT_EQ(last_event().kind, AT_MUTE);
    EXPECT_EQ(last_event().a, 1000);
    const std::vector<int16_t> got = tap2_left(t0, 1000);
    ASSERT_EQ(got.size(), 1000u);
    for (size_t i : {size_t(0), size_t(250), size_t(999)}) {
        const double gain = 0.5 * double(1000 - i) / 1000.0;
        EXPECT_EQ(got[i], int16_t(double(level) * gain)) << "frame " << i;
    }
}

TEST_F(HostAudio, PulledModeResamplesThroughTheFillCallbackAndReportsUnderrunsOnce)
{
    const int32_t level = play_constant_level();
    const uint32_t dev = sdl_audio_startup(48000, 100);
    ASSERT_NE(dev, 0u);
    psx_sdl_audio_set_paused(dev, 1); // the test pulls by hand from here on
    EXPECT_FALSE(audio_legacy_mode());
    EXPECT_EQ(sdl_audio_host_rate(), 48000);
    EXPECT_EQ(audio_trace_tap_rate(2), 48000);
    for (int i = 0; i < 8; ++i) { // 8 x 735 frames: above the 100 ms target
        run_samples(735);
        sdl_audio_pump(false);
    }
    double fill = 0, target = 0;
    int32_t legacy = -1, rate = 0;
    std::vector<uint8_t> buf(4096 * 4);
    psx_sdl_audio_lock(dev);
    sdl_drc_callback(nullptr, buf.data(), 1024 * 4);
    psx_sdl_audio_unlock(dev);
    ASSERT_TRUE(psx_audio_out_stats(&fill, &target, nullptr, nullptr, nullptr, &legacy, &rate));
    EXPECT_EQ(legacy, 0);
    EXPECT_EQ(rate, 48000);
    EXPECT_DOUBLE_EQ(target, 100.0);
    EXPECT_GT(fill, 100.0);
    // A constant level passes the unity-gain filter unchanged once the 3 ms fade-in is over.
    const int16_t *s = reinterpret_cast<const int16_t *>(buf.data());
    EXPECT_NEAR(s[2 * 1000], level, 1);
    EXPECT_NEAR(s[2 * 1000 + 1], level, 1);

    // Drain far past what is buffered: the buffer fades out and counts underruns, which the next
    // pump reports once as one event.
    psx_sdl_audio_lock(dev);
    for (int i = 0; i < 4; ++i)
        sdl_drc_callback(nullptr, buf.data(), 4096 * 4);
    psx_sdl_audio_unlock(dev);
    AudioTraceStats before, after;
    audio_trace_get_stats(&before);
    run_samples(100);
    sdl_audio_pump(false);
    audio_trace_get_stats(&after);
    EXPECT_EQ(after.underruns, before.underruns + 1);
    run_samples(100);
    sdl_audio_pump(false);
    audio_trace_get_stats(&before);
    EXPECT_EQ(before.underruns, after.underruns) << "no new underrun, no new event";
    // After an unmute the next pump takes a new baseline instead of reporting.
    psx_sdl_audio_lock(dev);
    sdl_drc_callback(nullptr, buf.data(), 4096 * 4);
    psx_sdl_audio_unlock(dev);
    sdl_audio_request_unmute_resync();
    run_samples(100);
    sdl_audio_pump(false);
    audio_trace_get_stats(&after);
    EXPECT_EQ(after.underruns, before.underruns);
}

// The fill callback writes the buffer's underrun and fill counters on SDL's audio thread, holding
// the device lock. The main thread's readers, the pump's underrun report and the statistics, take
// the lock too: one that comes while the callback runs waits for it and sees what it wrote. Here
// a helper thread stands in for SDL's, holding the lock across a callback that counts 4,096
// underruns while the main thread reads.
TEST_F(HostAudio, CounterReadersWaitForTheCallbackThatHoldsTheLock)
{
    play_constant_level();
    const uint32_t dev = sdl_audio_startup(48000, 100);
    ASSERT_NE(dev, 0u);
    psx_sdl_audio_set_paused(dev, 1); // only the helper thread calls the callback
    for (int i = 0; i < 8; ++i) {     // above the 100 ms target: the buffer starts
        run_samples(735);
        sdl_audio_pump(false);
    }
    std::vector<uint8_t> buf(4096 * 4);
    psx_sdl_audio_lock(dev);
    for (int i = 0; i < 4; ++i) // play everything, then run dry
        sdl_drc_callback(nullptr, buf.data(), 4096 * 4);
    psx_sdl_audio_unlock(dev);
    sdl_audio_pump(false); // reports those underruns; no new frames, so the buffer stays dry
    uint64_t base = 0;
    ASSERT_TRUE(psx_audio_out_stats(nullptr, nullptr, &base, nullptr, nullptr, nullptr, nullptr));
    ASSERT_GT(base, 0u);

    // Runs `read` on this thread while a helper thread holds the lock across a dry callback. The
    // helper runs the callback only once this thread sleeps: waiting for the lock (or, were the
    // reader not to take it, in the join after reading), so the reader has arrived first however
    // the machine schedules the two.
    const pid_t reader_tid = pid_t(syscall(SYS_gettid));
    auto during_callback = [&](const std::function<void()> &read) {
        std::atomic<bool> locked{false};
        std::thread callback([&] {
            psx_sdl_audio_lock(dev);
            locked.store(true);
            for (int i = 0; i < 300000 && thread_state(reader_tid) != 'S'; ++i)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            std::vector<uint8_t> dry(4096 * 4);
            sdl_drc_callback(nullptr, dry.data(), 4096 * 4);
            psx_sdl_audio_unlock(dev);
        });
        while (!locked.load())
            std::this_thread::yield();
        read();
        callback.join();
    };

    uint64_t under = 0;
    during_callback([&] { psx_audio_out_stats(nullptr, nullptr, &under, nullptr, nullptr, nullptr, nullptr); });
    EXPECT_EQ(under, base + 4096) << "the statistics waited for the callback";

    sdl_audio_pump(false); // reports the 4,096 above
    AudioTraceStats before, after;
    audio_trace_get_stats(&before);
    during_callback([&] { sdl_audio_pump(false); });
    audio_trace_get_stats(&after);
    EXPECT_EQ(after.underruns, before.underruns + 1) << "the pump waited for the callback and reported it";
    AudioTraceEvent all[64];
    const uint32_t n = audio_trace_events_get(all, 64);
    int64_t reported = -1;
    for (uint32_t i = 0; i < n; ++i)
        if (all[i].kind == AT_UNDERRUN)
            reported = all[i].a;
    EXPECT_EQ(reported, 4096);
}

} // namespace

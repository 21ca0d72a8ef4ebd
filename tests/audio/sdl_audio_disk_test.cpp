// Host audio from the SPU to the device's buffers: a sine programmed into an SPU voice plays for three
// seconds of device time through the pump, the resampling buffer and the fill callback at 32 kHz, and
// the raw stream the callback fills must carry the voice's frequency and level with no gap after the
// start, and no underrun may be reported. The test is the device: with SDL's device paused it calls
// the fill callback under the device lock for each 1,024-frame buffer, as SDL's audio thread does,
// and the emulated side makes again whatever the device took, as a game paced to the display would,
// so the device's clock is the buffers taken and no run depends on how fast the machine is. The
// stream is measured by tests/audio/tone_check.py; the expected tone follows from the nibbles and the
// volume registers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "audio/audio_trace.h"
#include "audio/sdl_audio.h"
#include "audio_test_support.h"
#include "spu_test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr int32_t kRate = 32000;        // a 1,024-frame device buffer is 32 ms exactly
constexpr uint16_t kVoiceVolume = 0x2000; // half of full scale, so harmonics never clip
constexpr uint16_t kMainVolume = 0x3FFF;
constexpr uint16_t kPitch = 0x0800;     // 22,050 samples per second: a 28-sample period is 787.5 Hz

std::vector<int8_t> sine_nibbles()
{
    std::vector<int8_t> n(28);
    for (int i = 0; i < 28; ++i)
        n[size_t(i)] = int8_t(std::lround(7.0 * std::sin(2.0 * std::numbers::pi * i / 28.0)));
    return n;
}

constexpr uint32_t kDeviceFrames = 1024; // one device buffer, as the device is opened
constexpr uint64_t kBuffers = 94;        // a little over three seconds of them

// One playing run and what it left behind.
struct PlayRun {
    uint64_t consumed = 0;      // frames the device took
    uint64_t underruns = 1;     // the buffer's underrun frames
    uint64_t overflows = 1;     // the buffer's dropped input frames
    uint64_t under_events = 1;  // UNDERRUN events the pump recorded
    double target = 0;          // the buffer's target latency, ms
};

// Plays the voice for three seconds of device buffers into `raw`, the producer following the device.
PlayRun play_tone(const fs::path &raw, const std::vector<int8_t> &nib)
{
    PlayRun r;
    sdl_audio_reset();
    spu_test_reset();
    audio_trace_init();
    EXPECT_TRUE(audio_trace_arm()); // its rings store only while armed
    upload(0x1000, adpcm_block(0x00, 0x07, nib.data())); // the block loops on itself
    reg_w(kMainL, kMainVolume);
    reg_w(kMainR, kMainVolume);
    reg_w(kCtrl, kCtrlEnable);
    voice_w(0, VR_VOL_L, kVoiceVolume);
    voice_w(0, VR_VOL_R, kVoiceVolume);
    voice_w(0, VR_PITCH, kPitch);
    voice_w(0, VR_START, 0x1000 / 8);
    voice_w(0, VR_ADSR1, 0x00FF);
    voice_w(0, VR_ADSR2, 0x1FC0);
    reg_w(kKonLo, 1);

    const uint32_t dev = sdl_audio_startup(kRate, 0);
    EXPECT_NE(dev, 0u);
    if (dev == 0)
        return r;
    // Only this thread calls the callback. Fill the buffer to its 180 ms target plus half a device
    // buffer first, so that playback starts at once and the fill then hovers around the target.
    psx_sdl_audio_set_paused(dev, 1);
    const uint64_t lead = uint64_t(0.196 * 44100);
    run_samples(lead);
    while (spu_output_available() > 0)
        sdl_audio_pump(false);
    const uint64_t base = audio_trace_tap_total(2);

    std::ofstream out(raw, std::ios::binary);
    std::vector<uint8_t> buffer(kDeviceFrames * 4);
    uint64_t produced = lead;
    for (uint64_t b = 0; b < kBuffers; ++b) {
        psx_sdl_audio_lock(dev);
        sdl_drc_callback(nullptr, buffer.data(), int32_t(buffer.size()));
        psx_sdl_audio_unlock(dev);
        out.write(reinterpret_cast<const char *>(buffer.data()), std::streamsize(buffer.size()));
        const uint64_t consumed = audio_trace_tap_total(2) - base;
        EXPECT_EQ(consumed, r.consumed + kDeviceFrames) << "the callback filled the whole buffer from the stream";
        r.consumed = consumed;
        const uint64_t want = lead + r.consumed * 44100 / kRate;
        if (want > produced) {
            run_samples(want - produced);
            produced = want;
        }
        sdl_audio_pump(false);
    }
    out.close();
    psx_audio_out_stats(nullptr, &r.target, &r.underruns, &r.overflows, nullptr, nullptr, nullptr);
    AudioTraceStats st;
    audio_trace_get_stats(&st);
    r.under_events = st.underruns;
    sdl_audio_shutdown();
    return r;
}

TEST(HostAudioDevice, ASpuToneReachesTheDeviceWithItsFrequencyAndLevelAndNoGap)
{
    const fs::path raw = audiotest::scratch_dir() / "out.raw";
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    unsetenv("VELMORATH_AUDIO_LEGACY");
    const std::vector<int8_t> nib = sine_nibbles();
    const PlayRun r = play_tone(raw, nib);
    ASSERT_EQ(r.consumed, kBuffers * kDeviceFrames) << "the device took every buffer";
    EXPECT_EQ(r.underruns, 0u);
    EXPECT_EQ(r.overflows, 0u);
    EXPECT_EQ(r.under_events, 0u) << "no UNDERRUN event";
    EXPECT_DOUBLE_EQ(r.target, 180.0);

    std::string nibbles;
    for (int8_t v : nib)
        nibbles += (nibbles.empty() ? "" : ",") + std::to_string(v);
    // Volume registers hold half the factor: x 2 / 0x8000; the envelope peaks at 0x7FFF.
    const double gain = (kVoiceVolume * 2.0 / 32768.0) * (kMainVolume * 2.0 / 32768.0) * (32767.0 / 32768.0);
    const std::string out = audiotest::run_command(std::string(VM_PYTHON3) + " " VM_TEST_SOURCE_DIR "/tone_check.py '" + raw.string() +
                                "' " + std::to_string(kRate) + " 2 " + std::to_string(10 * kRate) + " " + nibbles + " " +
                                std::to_string(gain));
    long onset = -1;
    double hz = 0, amp = 0, want_amp = 0, lo_db = -99, hi_db = 99;
    ASSERT_EQ(std::sscanf(out.c_str(), "%ld %lf %lf %lf %lf %lf", &onset, &hz, &amp, &want_amp, &lo_db, &hi_db), 6)
        << out;
    // The tone starts within the first half second (after the buffer's start-up silence).
    EXPECT_LT(onset, kRate / 2);
    const double voice_hz = 44100.0 * kPitch / 4096.0 / 28.0;
    EXPECT_NEAR(hz, voice_hz, voice_hz * 0.005) << "within the rate control's 0.5 % correction";
    EXPECT_NEAR(20.0 * std::log10(amp / want_amp), 0.0, 0.5) << amp << " vs " << want_amp;
    EXPECT_GT(lo_db, -1.0) << "no 10 ms window drops: no gap";
    EXPECT_LT(hi_db, 1.0);
}

} // namespace

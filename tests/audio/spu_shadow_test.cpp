// The float shadow mix: a voice-only tone is confirmed and then heard as the cubic re-mix that an
// independent python reference computes; reverb and CD audio make it degrade back to the exact mix
// with one message per degradation; the verifier's gain calibration and its back-off.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>

#include "audio/spu_shadow.h"
#include "audio_test_support.h"
#include "spu_test_support.h"

namespace {

constexpr uint16_t kFastAdsr1 = 0x00FF, kHoldAdsr2 = 0x1FC0;
constexpr uint32_t kWindow = 65536;

// One period of round(7 sin(2 pi i / 28)).
const int8_t kSine[28] = {0, 2, 3, 4, 5, 6, 7, 7, 7, 6, 5, 4, 3, 2, 0, -2, -3, -4, -5, -6, -7, -7, -7, -6, -5, -4, -3, -2};

class SpuShadow : public ::testing::Test {
  protected:
    void SetUp() override
    {
        unsetenv("PSX_AUDIO_SHADOW");
        spu_shadow_set_enabled(1);
        spu_test_reset();
        reg_w(kMainL, 0x3FFF);
        reg_w(kMainR, 0x3FFF);
        reg_w(kCtrl, kCtrlEnable);
        upload(0x1000, adpcm_block(0x00, 0x07, kSine));
    }
    void TearDown() override
    {
        spu_shadow_set_enabled(0);
        spu_init();
    }
    static void tone(uint32_t v, uint16_t pitch)
    {
        const uint16_t r[8] = {0x3FFF, 0x3FFF, pitch, 0x1000 / 8, kFastAdsr1, kHoldAdsr2, 0, 0x1000 / 8};
        for (uint32_t k = 0; k < 8; ++k)
            voice_w(v, k, r[k]);
        reg_w(kKonLo, 1u << v);
    }
    static SpuShadowInfo info()
    {
        SpuShadowInfo i;
        spu_shadow_get_info(&i);
        return i;
    }
    // Runs n samples in slices, dropping the output ring as a host would drain it.
    static void run_long(uint64_t n)
    {
        while (n > 0) {
            const uint64_t k = n < 8192 ? n : 8192;
            run_samples(k);
            spu_output_flush();
            n -= k;
        }
    }
};

std::vector<int> reference(uint16_t pitch)
{
    std::string nib;
    for (int8_t n : kSine)
        nib += (nib.empty() ? "" : ",") + std::to_string(n);
    bool ok = false;
    const std::string out = audiotest::run_command(std::string(VM_PYTHON3) + " " VM_TEST_SOURCE_DIR "/shadow_ref.py " +
                                                       nib + " " + std::to_string(pitch) + " 32767 32766 32766",
                                                   &ok);
    EXPECT_TRUE(ok) << out;
    std::istringstream in(out);
    std::vector<int> v;
    for (int x; in >> x;)
        v.push_back(x);
    return v;
}

// The largest difference between the recording's left side and the reference period at the best
// alignment.
int best_fit(const std::vector<int16_t> &st, const std::vector<int> &ref)
{
    int best = 1 << 30;
    for (size_t off = 0; off < ref.size(); ++off) {
        int worst = 0;
        for (size_t i = 0; i < st.size() / 2; ++i)
            worst = std::max(worst, std::abs(st[2 * i] - ref[(i + off) % ref.size()]));
        best = std::min(best, worst);
    }
    return best;
}

TEST_F(SpuShadow, VoiceOnlyToneIsConfirmedAndHeardAsTheCubicRemix)
{
    const std::vector<int> ref = reference(0x800);
    ASSERT_EQ(ref.size(), 56u);
    tone(0, 0x800);
    run_samples(4000);
    const std::vector<int16_t> exact = pop_all();
    EXPECT_EQ(info().confirmed, 0u);
    // The exact (Gaussian) mix is not the cubic one: the reference must not fit it.
    EXPECT_GT(best_fit(std::vector<int16_t>(exact.end() - 2000, exact.end()), ref), 50);

    run_long(2 * kWindow + 4096);
    const SpuShadowInfo i = info();
    EXPECT_EQ(i.confirmed, 1u);
    EXPECT_EQ(i.degradations, 0u);
    EXPECT_NEAR(i.last_level_ratio, 1.0f, 0.1f);
    EXPECT_GE(i.last_correlation, 0.5f);
    EXPECT_FLOAT_EQ(i.gain, 1.0f);
    run_samples(2000);
    const std::vector<int16_t> heard = pop_all();
    EXPECT_LE(best_fit(heard, ref), 1) << "the heard output follows the python cubic re-mix";
}

// What the float mix lacks makes it degrade within three windows of being heard, with one message;
// the same voice bursts without reverb stay confirmed.
TEST_F(SpuShadow, ReverbAndCdAudioDegradeItWithOneMessageEach)
{
    struct Row {
        const char *what;
        bool cd, reverb;
        uint32_t degradations;
    } rows[] = {{"CD audio", true, false, 1}, {"reverb", false, true, 1}, {"the same bursts dry", false, false, 0}};
    for (const Row &r : rows) {
        SetUp();
        tone(0, 0x800);
        run_long(2 * kWindow);
        ASSERT_EQ(info().confirmed, 1u) << r.what;
        testing::internal::CaptureStderr();
        if (r.cd) {
            // Loud CD audio whose level changes every quarter second.
            std::vector<int16_t> cd(size_t(5 * kWindow) * 2);
            for (size_t k = 0; k < cd.size() / 2; ++k) {
                const double amp = (k / 11025) % 2 ? 26000.0 : 3000.0;
                cd[2 * k] = cd[2 * k + 1] = int16_t(amp * std::sin(2 * M_PI * 441.0 * double(k) / 44100.0));
            }
            spu_cd_audio_push(cd.data(), int32_t(cd.size() / 2));
            reg_w(kCdVolL, 0x7FFF);
            reg_w(kCdVolR, 0x7FFF);
            reg_w(kCtrl, kCtrlEnable | kCtrlCd);
            run_long(4 * kWindow);
        } else {
            // A room preset; the voice sounds in bursts so its echo shapes the exact mix's level.
            const uint16_t room[32] = {0x007D, 0x005B, 0x6D80, 0x54B8, 0xBED0, 0x0000, 0x0000, 0xBA80,
                                       0x5800, 0x5300, 0x04D6, 0x0333, 0x03F0, 0x0227, 0x0374, 0x01EF,
                                       0x0334, 0x01B5, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,
                                       0x0000, 0x0000, 0x01B4, 0x0136, 0x00B8, 0x005C, 0x8000, 0x8000};
            if (r.reverb) {
                for (uint32_t k = 0; k < 32; ++k)
                    reg_w(0x1C0 + 2 * k, room[k]);
                reg_w(kMbase, 0xE000);
                reg_w(kRevVolL, 0x7FFF);
                reg_w(kRevVolR, 0x7FFF);
                reg_w(kEonLo, 1);
                reg_w(kCtrl, kCtrlEnable | kCtrlReverb);
            }
            for (int burst = 0; burst < 48; ++burst) {
                tone(0, 0x800);
                run_long(2000);
                reg_w(kKoffLo, 1);
                run_long(4 * kWindow / 48 - 2000);
            }
        }
        const std::string err = testing::internal::GetCapturedStderr();
        const SpuShadowInfo i = info();
        EXPECT_EQ(i.confirmed, r.degradations ? 0u : 1u) << r.what;
        EXPECT_EQ(i.degradations, r.degradations) << r.what;
        size_t lines = 0;
        for (size_t at = err.find("DEGRADED"); at != std::string::npos; at = err.find("DEGRADED", at + 1))
            lines++;
        EXPECT_EQ(lines, r.degradations) << r.what << ": " << err;
        if (r.degradations) {
            EXPECT_NE(err.find("[spu_shadow] DEGRADED: reverting to canon SPU mix"), std::string::npos) << r.what;
            EXPECT_NE(std::string(i.last_degradation).find("shadow/canon correlation"), std::string::npos) << r.what;
        }
        TearDown();
    }
}

// One window of frames where the shadow is k times the canonical signal, whose level moves slowly.
int32_t feed_window(ShadowVerifier &v, double k, uint32_t &phase)
{
    int32_t verdict = 0;
    for (uint32_t f = 0; f < kWindow; ++f, ++phase) {
        const double env = 0.3 + 0.2 * std::sin(2 * M_PI * phase / 20000.0);
        const double x = env * std::sin(2 * M_PI * phase / 100.0);
        const int32_t r = shadow_verifier_judge(&v, float(x), float(x), float(x * k * v.gain), float(x * k * v.gain));
        if (r)
            verdict = r;
    }
    return verdict;
}

TEST(ShadowVerifier, TwiceTheLevelCalibratesTheGainToOneHalf)
{
    static ShadowVerifier v;
    shadow_verifier_init(&v);
    uint32_t phase = 0;
    for (int w = 0; w < 3; ++w) {
        EXPECT_EQ(feed_window(v, 2.0, phase), 0) << "calibration window " << w;
        EXPECT_NEAR(v.last_ratio, 2.0f, 0.05f);
        EXPECT_GE(v.last_correlation, 0.7f);
    }
    EXPECT_EQ(v.calibrated, 1);
    EXPECT_NEAR(v.gain, 0.5f, 0.01f);
    EXPECT_EQ(feed_window(v, 2.0, phase), 1);
    EXPECT_NEAR(v.last_ratio, 1.0f, 0.05f);
    EXPECT_EQ(v.confirmed, 1);
}

TEST(ShadowVerifier, EachDegradationDoublesTheGoodWindowsNeeded)
{
    static ShadowVerifier v;
    shadow_verifier_init(&v);
    uint32_t phase = 0;
    const uint32_t want[] = {2, 4, 8};
    for (uint32_t d = 0; d < 3; ++d) {
        for (uint32_t g = 0; g < v.required_good; ++g)
            EXPECT_EQ(feed_window(v, 1.0, phase), 1);
        ASSERT_EQ(v.confirmed, 1) << "degradation " << d;
        // Shadow far too quiet: three bad windows.
        for (int b = 0; b < 3; ++b)
            EXPECT_EQ(feed_window(v, 0.1, phase), 2);
        EXPECT_EQ(v.confirmed, 0);
        EXPECT_EQ(v.required_good, want[d]);
        EXPECT_EQ(v.degradations, d + 1);
        // A level offset after the float mix was heard is never calibrated away.
        EXPECT_EQ(v.calibrated, 0);
    }
}

} // namespace

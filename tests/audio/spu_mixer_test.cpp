// The mixer: lazy catch-up and its blocks, voices (blocks, flags, pitch, envelopes, noise),
// the output ring and gate, CD audio and capture, and the half-rate reverb.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "spu_test_support.h"

namespace {

// The output stage for a dry sum d under a fixed volume register r: clamp, then x (r x 2) >> 15.
int32_t out_stage(int32_t d, uint16_t main_reg = 0x3FFF)
{
    d = std::clamp(d, -0x8000, 0x7FFF);
    return std::min((d * int16_t(uint16_t(main_reg << 1))) >> 15, 0x7FFF);
}

int32_t scale(int32_t v, int32_t vol) { return (v * vol) >> 15; }

uint16_t ram16(uint32_t addr)
{
    uint8_t b[2];
    spu_ram_peek(addr, b, 2);
    return uint16_t(b[0] | b[1] << 8);
}

SpuDebugInfo info()
{
    SpuDebugInfo d;
    spu_debug_info(&d);
    return d;
}

SpuVoiceState voice(uint32_t v)
{
    SpuVoiceState s;
    spu_get_voice_state(v, &s);
    return s;
}

// Attack at rate 0 (full in three samples), sustain held; fixed full volumes.
constexpr uint16_t kFastAdsr1 = 0x00FF, kHoldAdsr2 = 0x1FC0;

void key(uint32_t v, uint32_t addr, uint16_t pitch, uint16_t adsr1 = kFastAdsr1, uint16_t adsr2 = kHoldAdsr2)
{
    voice_w(v, VR_VOL_L, 0x3FFF);
    voice_w(v, VR_VOL_R, 0x3FFF);
    voice_w(v, VR_PITCH, pitch);
    voice_w(v, VR_START, addr / 8);
    voice_w(v, VR_ADSR1, adsr1);
    voice_w(v, VR_ADSR2, adsr2);
    reg_w(v < 16 ? kKonLo : kKonHi, 1u << (v & 15));
}

// A square wave of 14 samples up and 14 down that loops on itself.
std::vector<uint8_t> square_block()
{
    int8_t n[28];
    for (int i = 0; i < 28; ++i)
        n[i] = i < 14 ? 7 : -7;
    return adpcm_block(0x00, 0x07, n);
}

// Sign changes of the left channel from frame `from` on.
int zero_crossings(const std::vector<int16_t> &st, size_t from)
{
    int n = 0;
    for (size_t i = from + 1; i < st.size() / 2; ++i)
        n += (st[2 * i] >= 0) != (st[2 * (i - 1)] >= 0);
    return n;
}

// CD frames whose left and right sides both follow v(k).
std::vector<int16_t> cd_frames(uint32_t count, int16_t (*v)(uint32_t))
{
    std::vector<int16_t> f(size_t(count) * 2);
    for (uint32_t k = 0; k < count; ++k)
        f[2 * k] = f[2 * k + 1] = v(k);
    return f;
}

class SpuMixer : public ::testing::Test {
protected:
    void SetUp() override
    {
        spu_test_reset();
        reg_w(kMainL, 0x3FFF);
        reg_w(kMainR, 0x3FFF);
    }
};

} // namespace

TEST_F(SpuMixer, CatchUpRendersWholeSamplesOnly)
{
    spu_catch_up(); // the clock starts here
    psx_cycle_count = 767;
    spu_catch_up();
    EXPECT_EQ(info().render_frames, 0u) << "767 cycles";
    psx_cycle_count = 768;
    spu_catch_up();
    EXPECT_EQ(info().render_frames, 1u) << "768 cycles";
    psx_cycle_count = 768 * 10 + 500;
    spu_catch_up();
    EXPECT_EQ(info().render_frames, 10u);
    psx_cycle_count = 768 * 10 + 767; // the remainder was kept
    spu_catch_up();
    EXPECT_EQ(info().render_frames, 10u);
    psx_cycle_count = 768 * 11;
    spu_catch_up();
    EXPECT_EQ(info().render_frames, 11u);
    psx_cycle_count = 768 * 5; // the clock went back (a state load): restart there, render nothing
    spu_catch_up();
    EXPECT_EQ(info().render_frames, 11u);
    psx_cycle_count = 768 * 6;
    spu_catch_up();
    EXPECT_EQ(info().render_frames, 12u);
    EXPECT_EQ(spu_output_available(), 12u) << "the SPU is disabled, but silence is still output";
}

// The last block's peak shows where the last block began: CD frames fall by one per frame.
TEST_F(SpuMixer, LargeCatchUpIsCutIntoBlocksOf2048)
{
    reg_w(kCtrl, kCtrlEnable | kCtrlCd);
    reg_w(kCdVolL, 0x7FFF);
    reg_w(kCdVolR, 0x7FFF);
    auto peak_of = [](int32_t v) { return out_stage(scale(v, 0x7FFF)); };
    struct Row {
        uint32_t due;
        uint32_t last_block_start;
    } rows[] = {{10000, 8192}, {2049, 2048}, {2048, 0}, {5, 0}};
    for (const Row &r : rows) {
        spu_test_reset();
        reg_w(kMainL, 0x3FFF);
        reg_w(kMainR, 0x3FFF);
        reg_w(kCtrl, kCtrlEnable | kCtrlCd);
        reg_w(kCdVolL, 0x7FFF);
        reg_w(kCdVolR, 0x7FFF);
        const std::vector<int16_t> f = cd_frames(r.due, [](uint32_t k) { return int16_t(10000 - int32_t(k)); });
        spu_cd_audio_push(f.data(), int32_t(r.due));
        run_samples(r.due);
        const SpuDebugInfo d = info();
        EXPECT_EQ(d.render_frames, r.due) << r.due << " due";
        EXPECT_EQ(d.last_peak, peak_of(10000 - int32_t(r.last_block_start))) << r.due << " due";
        EXPECT_EQ(d.peak, peak_of(10000)) << r.due << " due";
    }
}

TEST_F(SpuMixer, DisabledSpuIsSilentAndStill)
{
    upload(0x1000, square_block());
    key(1, 0x1000, 0x1000);
    reg_w(kIrqAddr, 0x0100);
    reg_w(kCtrl, kCtrlIrq | kCtrlCd); // SPU enable bit clear
    const std::vector<int16_t> f = cd_frames(100, [](uint32_t) { return int16_t(1000); });
    spu_cd_audio_push(f.data(), 100);
    i_stat = 0;
    run_samples(50);
    const std::vector<int16_t> out = pop_all();
    ASSERT_EQ(out.size(), 100u);
    for (int16_t s : out)
        ASSERT_EQ(s, 0);
    EXPECT_EQ(info().cd_frames, 100u) << "the CD ring does not drain";
    EXPECT_EQ(ram16(0x800), 0) << "no capture";
    EXPECT_EQ(i_stat & (1u << 9), 0u) << "no interrupt";
    EXPECT_EQ(voice(1).sample_idx, 28) << "the voice has not fetched";
}

// A constant sample through interpolation (all four taps equal: weight sum 0x7F80 at phase 0),
// the envelope at full level, the voice volume and the main volume.
TEST_F(SpuMixer, ConstantSampleThroughTheVoicePath)
{
    upload(0x1000, flat_block(0x00, 0x07, 1)); // 28 x 4096, looping
    reg_w(kCtrl, kCtrlEnable);
    key(0, 0x1000, 0x1000);
    run_samples(64);
    const int32_t taps = spu_gauss_table[0] + spu_gauss_table[0x100] + spu_gauss_table[0xFF] + spu_gauss_table[0x1FF];
    ASSERT_EQ(taps, 0x7F80);
    const int32_t raw = (4096 * taps) >> 15;
    const int32_t want = out_stage(scale(scale(raw, 0x7FFF), 0x7FFE));
    const std::vector<int16_t> out = pop_all();
    ASSERT_EQ(out.size(), 128u);
    for (size_t j = 8; j < 64; ++j) {
        ASSERT_EQ(out[2 * j], want) << "frame " << j;
        ASSERT_EQ(out[2 * j + 1], want) << "frame " << j;
    }
    EXPECT_EQ(out[0], 0) << "the envelope starts at 0";
}

TEST_F(SpuMixer, ToneFrequencyFollowsPitch)
{
    upload(0x1000, square_block());
    reg_w(kCtrl, kCtrlEnable);
    for (uint16_t pitch : {0x0400, 0x0800, 0x1000, 0x2000}) {
        spu_output_flush();
        key(0, 0x1000, pitch);
        run_samples(8820); // 0.2 s
        const std::vector<int16_t> out = pop_all();
        const double hz = 44100.0 * pitch / 4096.0 / 28.0;
        const double want = 2.0 * hz * (8820 - 100) / 44100.0;
        EXPECT_NEAR(zero_crossings(out, 100), want, 2.0) << "pitch 0x" << std::hex << pitch;
    }
}

TEST_F(SpuMixer, PitchBitsAboveFourteenAndPitchModulationChangeNothing)
{
    upload(0x1000, square_block());
    struct Run {
        uint16_t pitch;
        uint16_t pmon;
    } runs[] = {{0x0800, 0}, {0x4800, 0}, {0xC800, 0}, {0x0800, 0xFFFE}};
    std::vector<int16_t> first;
    for (const Run &r : runs) {
        spu_test_reset();
        reg_w(kMainL, 0x3FFF);
        reg_w(kMainR, 0x3FFF);
        upload(0x1000, square_block());
        reg_w(kCtrl, kCtrlEnable);
        reg_w(kPmonLo, r.pmon);
        key(0, 0x1000, 0x0800);
        key(1, 0x1000, r.pitch);
        run_samples(3000);
        const std::vector<int16_t> out = pop_all();
        if (first.empty())
            first = out;
        else
            EXPECT_EQ(out, first) << "pitch 0x" << std::hex << r.pitch << " pmon 0x" << r.pmon;
    }
}

TEST_F(SpuMixer, AttackRate127NeverLeavesZero)
{
    upload(0x1000, flat_block(0x00, 0x07, 3));
    reg_w(kCtrl, kCtrlEnable);
    key(0, 0x1000, 0x1000, 0x7F0F, kHoldAdsr2);
    run_samples(5000);
    EXPECT_EQ(voice(0).on, 1);
    EXPECT_EQ(voice_r(0, VR_ENV), 0);
    for (int16_t s : pop_all())
        ASSERT_EQ(s, 0);
}

// Attack +14 per sample to the top, exponential decay down to the sustain level, a held sustain,
// and a linear release of 16 per sample that ends the voice at level 0.
TEST_F(SpuMixer, EnvelopePhases)
{
    upload(0x1000, flat_block(0x00, 0x07, 1));
    reg_w(kCtrl, kCtrlEnable);
    const uint16_t adsr1 = (40 << 8) | (0xA << 4) | 0x7; // attack 40, decay 40, sustain level 0x4000
    const uint16_t adsr2 = (0x7F << 6) | 0x0A;           // sustain held, linear release at 40
    key(0, 0x1000, 0x1000, adsr1, adsr2);
    run_samples(1000);
    EXPECT_EQ(voice_r(0, VR_ENV), 14000);
    EXPECT_EQ(voice(0).env_phase, 0);
    run_samples(1341); // 2,341 samples reach 0x7FFF
    EXPECT_EQ(voice_r(0, VR_ENV), 0x7FFF);
    run_samples(20000);
    const SpuVoiceState sus = voice(0);
    EXPECT_EQ(sus.env_phase, 2);
    EXPECT_LT(sus.env, 0x4000);
    EXPECT_GE(sus.env, 0x4000 - 16);
    run_samples(100);
    EXPECT_EQ(voice(0).env, sus.env) << "sustain at rate 127 holds";
    reg_w(kKoffLo, 1);
    const uint32_t steps = (sus.env + 15) / 16;
    run_samples(steps - 1);
    EXPECT_EQ(voice(0).on, 1);
    EXPECT_EQ(info().active_mask, 1u);
    run_samples(1);
    EXPECT_EQ(voice(0).on, 0);
    EXPECT_EQ(voice(0).env, 0);
    EXPECT_EQ(info().active_mask, 0u);
}

// Release rates come in steps of 4 up to 31 x 4 = 124, the release's largest rate, which never
// steps: the level holds for good after key-off (linear and exponential alike). One step below,
// rate 120 moves once per 32,768 samples (counter increment 0x8000 >> 19 = 0, raised to 1), by
// -8 linear, or by (-8 x level) >> 15 exponential.
TEST_F(SpuMixer, ReleaseAtItsTopRateNeverSteps)
{
    struct Row {
        const char *name;
        uint16_t release; // ADSR word 2 bits 0-5
        int32_t want_after_32768;
    };
    const Row rows[] = {
        {"linear release 124 holds", 0x1F, 0x7FFF},
        {"exponential release 124 holds", 0x3F, 0x7FFF},
        {"linear release 120 steps", 0x1E, 0x7FFF - 8},
        {"exponential release 120 steps", 0x3E, 0x7FFF + ((-8 * 0x7FFF) >> 15)},
    };
    upload(0x1000, flat_block(0x00, 0x07, 3));
    reg_w(kCtrl, kCtrlEnable);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        key(0, 0x1000, 0x1000, kFastAdsr1, uint16_t(kHoldAdsr2 | r.release));
        run_samples(100);
        ASSERT_EQ(voice_r(0, VR_ENV), 0x7FFF) << "attack done, sustain held";
        reg_w(kKoffLo, 1);
        ASSERT_EQ(voice(0).env_phase, 3);
        run_samples(32767);
        EXPECT_EQ(voice_r(0, VR_ENV), 0x7FFF) << "no step before the 32,768th sample";
        run_samples(1);
        EXPECT_EQ(voice_r(0, VR_ENV), r.want_after_32768);
        const int32_t level = voice_r(0, VR_ENV);
        run_samples(100000);
        if (r.want_after_32768 == 0x7FFF) {
            EXPECT_EQ(voice_r(0, VR_ENV), 0x7FFF) << "still held 133,000 samples after key-off";
            EXPECT_EQ(voice(0).on, 1);
        } else {
            EXPECT_LT(voice_r(0, VR_ENV), level) << "three more steps";
        }
        pop_all();
    }
}

TEST_F(SpuMixer, LoopFlags)
{
    upload(0x1000, flat_block(0x00, 0x01, 1)); // loop end, no repeat
    upload(0x2000, flat_block(0x00, 0x03, 1)); // loop end with repeat
    upload(0x3000, flat_block(0x00, 0x04, 1)); // loop start
    upload(0x3010, flat_block(0x00, 0x03, 1));
    reg_w(kCtrl, kCtrlEnable);
    voice_w(0, VR_REPEAT, 0x0601); // 0x3000 after rounding
    key(0, 0x1000, 0x1000);
    voice_w(1, VR_REPEAT, 0x0400);
    key(1, 0x2000, 0x1000);
    key(2, 0x3000, 0x1000);
    run_samples(1);
    EXPECT_EQ(reg_r(kEndxLo), 0x3) << "end flags are set when the loop-end block is fetched";
    EXPECT_EQ(voice_r(2, VR_REPEAT), 0x600) << "a loop-start block writes the repeat register";
    run_samples(27);
    EXPECT_EQ(voice(0).on, 1) << "still playing its last sample";
    run_samples(1);
    EXPECT_EQ(voice(0).on, 0) << "stops in the sample that fetches the next block";
    EXPECT_EQ(voice(1).on, 1);
    EXPECT_EQ(voice(1).cur_addr, 0x2010u) << "jumped to the repeat address";
    std::vector<SpuEvent> ev(16);
    ev.resize(spu_event_get(ev.data(), 16));
    int stops = 0, loops = 0;
    for (const SpuEvent &e : ev) {
        if (e.kind == SPU_EV_END_STOP) {
            ++stops;
            EXPECT_EQ(e.voice, 0);
            EXPECT_EQ(e.address, 0x3000u);
        }
        if (e.kind == SPU_EV_END_LOOP) {
            ++loops;
            EXPECT_EQ(e.voice, 1);
            EXPECT_EQ(e.address, 0x2000u);
        }
    }
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(loops, 1);
}

// The documented noise generator, stepped once per sample, against the SPU's register and the
// voice-1 capture of a voice in noise mode.
TEST_F(SpuMixer, NoiseFollowsTheDocumentedGenerator)
{
    struct Row {
        uint32_t shift, step;
    } rows[] = {{15, 3}, {13, 0}, {12, 1}, {10, 2}};
    for (const Row &r : rows) {
        spu_test_reset();
        upload(0x1000, flat_block(0x00, 0x07, 0));
        const uint16_t ctrl = uint16_t(kCtrlEnable | r.shift << 10 | r.step << 8);
        reg_w(kCtrl, ctrl);
        reg_w(kNonLo, 0x2);
        key(1, 0x1000, 0x1000);
        int32_t timer = 0;
        uint32_t lfsr = 0;
        for (int j = 0; j < 300; ++j) {
            const uint32_t used = lfsr;
            timer -= int32_t(r.step) + 4;
            if (timer < 0) {
                const uint32_t parity = ((lfsr >> 15) ^ (lfsr >> 12) ^ (lfsr >> 11) ^ (lfsr >> 10) ^ 1u) & 1u;
                lfsr = ((lfsr << 1) | parity) & 0xFFFFu;
                timer += 0x20000 >> r.shift;
                if (timer < 0)
                    timer += 0x20000 >> r.shift;
            }
            run_samples(1);
            SpuGlobalState g;
            spu_get_global_state(&g);
            ASSERT_EQ(g.noise_lfsr, lfsr) << "shift " << r.shift << " step " << r.step << " sample " << j;
            if (j >= 3) { // the envelope is full from the fourth sample on
                ASSERT_EQ(int16_t(ram16(0x800 + 2 * j)), scale(int16_t(used), 0x7FFF)) << "capture, sample " << j;
            }
        }
    }
}

TEST_F(SpuMixer, VoiceSweepsStepOnlyWhileAVoiceSounds)
{
    reg_w(kCtrl, kCtrlEnable);
    voice_w(5, VR_VOL_L, 0x8000 | 0); // linear increase at rate 0: +14,336 per sample
    run_samples(10);
    EXPECT_EQ(spu_read(0x1F801E00 + 5 * 4), 0) << "no voice on: sweeps rest";
    upload(0x1000, flat_block(0x00, 0x07, 0));
    key(0, 0x1000, 0x1000);
    run_samples(1);
    EXPECT_EQ(spu_read(0x1F801E00 + 5 * 4), 14336);
}

TEST_F(SpuMixer, OutputRingDropsTheOldestAndCountsIt)
{
    reg_w(kCtrl, kCtrlEnable | kCtrlCd);
    reg_w(kCdVolL, 0x7FFF);
    reg_w(kCdVolR, 0x7FFF);
    const uint32_t total = 16384 + 100;
    const std::vector<int16_t> f = cd_frames(total, [](uint32_t k) { return int16_t(k + 1); });
    spu_cd_audio_push(f.data(), int32_t(total));
    run_samples(total);
    EXPECT_EQ(spu_output_available(), 16384u);
    EXPECT_EQ(spu_output_overflow_drops(), 100u);
    int16_t fr[4];
    ASSERT_EQ(spu_output_pop(fr, 2), 2u);
    EXPECT_EQ(fr[0], out_stage(scale(101, 0x7FFF)));
    EXPECT_EQ(fr[2], out_stage(scale(102, 0x7FFF)));
    spu_output_drop(16000);
    EXPECT_EQ(spu_output_available(), 382u);
    spu_output_flush();
    EXPECT_EQ(spu_output_available(), 0u);
}

TEST_F(SpuMixer, GateWithholdsOutputButTheMixRunsOn)
{
    reg_w(kCtrl, kCtrlEnable);
    const std::vector<int16_t> f = cd_frames(300, [](uint32_t k) { return int16_t(k); });
    spu_cd_audio_push(f.data(), 300);
    spu_set_output_gate([]() -> int32_t { return 1; });
    run_samples(100);
    EXPECT_EQ(spu_output_available(), 0u);
    EXPECT_EQ(info().render_frames, 100u);
    EXPECT_EQ(info().cd_frames, 200u);
    EXPECT_EQ(int16_t(ram16(0x000 + 2 * 99)), 99) << "capture advanced";
    spu_set_output_gate(nullptr);
    run_samples(10);
    EXPECT_EQ(spu_output_available(), 10u);
}

// The CD ring drains while the SPU runs, whatever the CD enable bit says; capture takes raw samples.
TEST_F(SpuMixer, CdAudioInputAndCapture)
{
    const std::vector<int16_t> f = cd_frames(400000, [](uint32_t k) { return int16_t(k & 0x3FFF); });
    spu_cd_audio_push(f.data(), 400000);
    SpuDebugInfo d = info();
    EXPECT_EQ(d.cd_frames, 352800u);
    EXPECT_EQ(d.cd_overflow_frames, 47200u);
    EXPECT_EQ(d.cd_push_frames, 352800u);

    reg_w(kCtrl, kCtrlEnable); // CD audio off
    reg_w(kCdVolL, 0x4000);
    reg_w(kCdVolR, 0x2000);
    run_samples(4);
    EXPECT_EQ(info().cd_frames, 352800u - 4);
    EXPECT_EQ(ram16(0x000), 47200 & 0x3FFF) << "the oldest frame kept is the 47,200th pushed";
    EXPECT_EQ(ram16(0x400 + 6), (47200 + 3) & 0x3FFF) << "right capture";
    for (int16_t s : pop_all())
        ASSERT_EQ(s, 0) << "CD audio off adds nothing";

    reg_w(kCtrl, kCtrlEnable | kCtrlCd);
    run_samples(1);
    const int32_t raw = (47200 + 4) & 0x3FFF;
    const std::vector<int16_t> out = pop_all();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], out_stage(scale(raw, 0x4000)));
    EXPECT_EQ(out[1], out_stage(scale(raw, 0x2000)));
    EXPECT_EQ(info().cd_underflow_frames, 0u);

    // Two more pushed frames overflow the full ring by two and drop the oldest two.
    spu_cd_audio_push(f.data(), 2);
    spu_cd_audio_push(f.data(), 5);
    d = info();
    EXPECT_EQ(d.cd_frames, 352800u);
    EXPECT_EQ(d.cd_overflow_frames, 47200u + 2);
}

TEST_F(SpuMixer, CdUnderflowCountsOnlyAfterAPush)
{
    reg_w(kCtrl, kCtrlEnable | kCtrlCd);
    run_samples(50);
    EXPECT_EQ(info().cd_underflow_frames, 0u) << "never pushed";
    const std::vector<int16_t> f = cd_frames(10, [](uint32_t) { return int16_t(5); });
    spu_cd_audio_push(f.data(), 10);
    run_samples(30);
    EXPECT_EQ(info().cd_underflow_frames, 20u);
    reg_w(kCtrl, kCtrlEnable);
    run_samples(30);
    EXPECT_EQ(info().cd_underflow_frames, 20u) << "not counted while CD audio is off";
    spu_cd_audio_push(nullptr, 5);
    spu_cd_audio_push(f.data(), 0);
    EXPECT_EQ(info().cd_push_frames, 10u);
    spu_cd_audio_reset();
    EXPECT_EQ(info().cd_push_frames, 0u);
}

// IRQ address 0x100 (byte 0x800) is where the voice-1 capture writes at capture position 0.
TEST_F(SpuMixer, CaptureWritesRaiseTheInterrupt)
{
    reg_w(kIrqAddr, 0x0100);
    reg_w(kCtrl, kCtrlEnable | kCtrlIrq);
    i_stat = 0;
    run_samples(1);
    EXPECT_NE(i_stat & (1u << 9), 0u);
    SpuEvent ev;
    ASSERT_EQ(spu_event_get(&ev, 1), 1u);
    EXPECT_EQ(ev.address, 0x800u);
    run_samples(99);
    i_stat = 0;
    reg_w(kCtrl, kCtrlEnable);
    reg_w(kCtrl, kCtrlEnable | kCtrlIrq);
    run_samples(412);
    EXPECT_EQ(i_stat & (1u << 9), 0u) << "before the capture position wraps";
    run_samples(1);
    EXPECT_NE(i_stat & (1u << 9), 0u) << "512 samples after the first";
}

// A voice's block fetch checks its 16 bytes against the IRQ address.
TEST_F(SpuMixer, BlockFetchRaisesTheInterrupt)
{
    upload(0x1000, flat_block(0x00, 0x00, 1));
    upload(0x1010, flat_block(0x00, 0x03, 1));
    reg_w(kIrqAddr, 0x1018 / 8);
    reg_w(kCtrl, kCtrlEnable | kCtrlIrq);
    key(0, 0x1000, 0x1000);
    i_stat = 0;
    run_samples(28);
    EXPECT_EQ(i_stat & (1u << 9), 0u);
    run_samples(1);
    EXPECT_NE(i_stat & (1u << 9), 0u) << "the second block covers 0x1018";
}

namespace {

// Reverb with every gain 0 but the output volume, reading the all-pass 2 tap at the write
// position: each tick outputs the work-area sample at the position, scaled by the output volume.
void reverb_tap_setup(uint16_t base_reg)
{
    reg_w(kMbase, base_reg);
    for (uint32_t off = 0x1C0; off < 0x200; off += 2)
        reg_w(off, 0);
    reg_w(kRevVolL, 0x7FFF);
    reg_w(kRevVolR, 0x4000);
}

} // namespace

TEST_F(SpuMixer, ReverbRunsAtHalfRateAndAveragesItsOutput)
{
    reverb_tap_setup(0xFE00); // work area 0x7F000-0x7FFFF
    std::vector<uint8_t> ramp;
    for (uint32_t i = 0; i < 0x800; ++i) {
        const int16_t v = int16_t(100 * i);
        ramp.push_back(uint8_t(v));
        ramp.push_back(uint8_t(uint16_t(v) >> 8));
    }
    upload(0x7F000, ramp);
    reg_w(kCtrl, kCtrlEnable); // master enable off: the network only reads
    run_samples(40);
    const std::vector<int16_t> out = pop_all();
    ASSERT_EQ(out.size(), 80u);
    int32_t prev_l = 0, prev_r = 0, cur_l = 0, cur_r = 0;
    for (uint32_t j = 0; j < 40; ++j) {
        int32_t rl = cur_l, rr = cur_r;
        if (j & 1) { // a tick: the k-th reads the sample at 0x7F000 + 2k
            const int32_t tap = int16_t(100 * (j / 2));
            prev_l = cur_l;
            prev_r = cur_r;
            cur_l = scale(tap, 0x7FFF);
            cur_r = scale(tap, 0x4000);
            rl = (prev_l + cur_l) >> 1;
            rr = (prev_r + cur_r) >> 1;
        }
        ASSERT_EQ(out[2 * j], out_stage(rl)) << "frame " << j;
        ASSERT_EQ(out[2 * j + 1], out_stage(rr)) << "frame " << j;
    }
    uint8_t area[0x1000];
    spu_ram_peek(0x7F000, area, sizeof area);
    EXPECT_EQ(std::vector<uint8_t>(area, area + sizeof area), ramp) << "master enable off: nothing written";
}

// The smallest work area (8 bytes at the top): positions cycle inside it and nothing below is touched.
TEST_F(SpuMixer, TinyWorkAreaStaysInside)
{
    reverb_tap_setup(0xFFFF);
    for (uint32_t off = 0x1C4; off <= 0x1D2; off += 2)
        reg_w(off, 0x4000); // all gains on
    for (uint32_t off = 0x1D4; off < 0x1FC; off += 2)
        reg_w(off, (off * 7) & 0xFFFF); // addresses far larger than the area
    reg_w(0x1C0, 0x1234);
    reg_w(0x1C2, 0x0FFF);
    reg_w(0x1FC, 0x7FFF);
    reg_w(0x1FE, 0x7FFF);
    upload(0x1000, square_block());
    reg_w(kEonLo, 1);
    reg_w(kCtrl, kCtrlEnable | kCtrlReverb);
    key(0, 0x1000, 0x1000);
    for (int i = 0; i < 50; ++i) {
        run_samples(7);
        SpuGlobalState g;
        spu_get_global_state(&g);
        ASSERT_GE(g.reverb_cur, 0x7FFF8u);
        ASSERT_LE(g.reverb_cur, 0x7FFFEu);
    }
    uint8_t below[0x100];
    spu_ram_peek(0x7FF00, below, 0xF8);
    for (int i = 0; i < 0xF8; ++i)
        ASSERT_EQ(below[i], 0) << "byte 0x" << std::hex << 0x7FF00 + i;
    uint8_t area[8];
    spu_ram_peek(0x7FFF8, area, 8);
    int nonzero = 0;
    for (uint8_t b : area)
        nonzero += b != 0;
    EXPECT_GT(nonzero, 0) << "the network wrote its area";
}

// The IRQ address inside the work area fires when the network reads it, even with writes off.
TEST_F(SpuMixer, ReverbReadsRaiseTheInterrupt)
{
    reverb_tap_setup(0xFE00);
    reg_w(kIrqAddr, 0xFE00 + 3); // the tick at 0x7F018 reads it
    reg_w(kCtrl, kCtrlEnable | kCtrlIrq);
    i_stat = 0;
    run_samples(24); // ticks at 0x7F000 .. 0x7F016 read their position and the sample before it
    EXPECT_EQ(i_stat & (1u << 9), 0u);
    run_samples(2);
    EXPECT_NE(i_stat & (1u << 9), 0u);
    SpuEvent ev;
    ASSERT_EQ(spu_event_get(&ev, 1), 1u);
    EXPECT_EQ(ev.address, 0x7F018u);
}

// Writes off and both output volumes zero: the network has nothing to show, yet its position moves a
// step per tick, wrapping to the start of the work area (8 bytes here), and with the interrupt on its
// reads still watch the IRQ address.
TEST_F(SpuMixer, ReverbWithNothingToShowStillMovesAndWatches)
{
    struct Row {
        const char *name;
        uint16_t ctrl;
        uint16_t vol;
    };
    const Row rows[] = {
        {"volumes zero", kCtrlEnable, 0},
        {"volumes zero, interrupt on", kCtrlEnable | kCtrlIrq, 0},
        {"volume on (every tick computed)", kCtrlEnable, 0x4000},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        reverb_tap_setup(0xFFFF);
        reg_w(kRevVolL, r.vol);
        reg_w(kRevVolR, r.vol);
        reg_w(kIrqAddr, 0xFFFF); // 0x7FFF8, the work area's start
        reg_w(kCtrl, r.ctrl);
        i_stat = 0;
        for (uint32_t tick = 1; tick <= 10; ++tick) {
            run_samples(2);
            SpuGlobalState g;
            spu_get_global_state(&g);
            ASSERT_EQ(g.reverb_cur, 0x7FFF8u + 2 * (tick % 4)) << "tick " << tick;
        }
        const std::vector<int16_t> out = pop_all();
        for (size_t i = 0; i < out.size(); ++i)
            ASSERT_EQ(out[i], 0) << "sample " << i;
        EXPECT_EQ((i_stat >> 9) & 1u, (r.ctrl & kCtrlIrq) ? 1u : 0u);
    }
}

// The documented same-side reflection, [mLSAME] = (Lin + [dLSAME] x vWALL - [mLSAME-2]) x vIIR +
// [mLSAME-2], fed by CD audio sent to reverb: each tick's value lands one sample further on.
TEST_F(SpuMixer, SameSideReflectionFollowsTheDocumentedFilter)
{
    reverb_tap_setup(0xF000); // work area 0x78000-0x7FFFF
    reg_w(0x1C4, 0x4000);     // vIIR = 0.5
    reg_w(0x1D4, 0x0400);     // mLSAME: 0x2000 bytes past the write position, clear of the other lines
    reg_w(0x1E0, 0x0200);     // dLSAME: an untouched, silent place
    reg_w(0x1FC, 0x6000);     // vLIN
    reg_w(kCdVolL, 0x7FFF);
    reg_w(kCdVolR, 0x7FFF);
    reg_w(kCtrl, kCtrlEnable | kCtrlReverb | kCtrlCd | kCtrlCdReverb);
    const std::vector<int16_t> f = cd_frames(200, [](uint32_t) { return int16_t(20000); });
    spu_cd_audio_push(f.data(), 200);
    run_samples(200);
    const int32_t in = scale(20000, 0x7FFF); // both samples of a pair are equal, so is their average
    const int32_t lin = scale(in, 0x6000);
    int32_t prev = 0;
    for (uint32_t k = 0; k < 100; ++k) {
        const int32_t want = std::clamp(prev + scale(lin - prev, 0x4000), -0x8000, 0x7FFF);
        ASSERT_EQ(int16_t(ram16(0x78000 + 2 * k + 0x2000)), want) << "tick " << k;
        prev = want;
    }
}

// The interpolation table and the envelope rule, checked against the public hardware documentation:
// the Gaussian table's end points and shape, the step vectors of the envelope/sweep unit, and a
// voice's ADSR level sample by sample around the rate where the step stops growing.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "audio/spu.h"
#include "spu_test_support.h"

namespace {

// The documented envelope unit: rate r gives shift = r >> 2 and a step value of +7..+4 (increase)
// or -8..-5 (decrease) by r & 3; the level moves by step << max(0, 11 - shift) once every
// 1 << max(0, shift - 11) samples.
int doc_step(int rate, bool dec)
{
    const int shift = rate >> 2;
    const int value = dec ? -8 + (rate & 3) : 7 - (rate & 3);
    return shift < 11 ? value * (1 << (11 - shift)) : value;
}
int doc_cycles(int rate)
{
    const int shift = rate >> 2;
    return shift > 11 ? 1 << (shift - 11) : 1;
}

// The documented envelope as a level sequence: the level moves by doc_step (scaled by level / 0x8000,
// rounding down, for an exponential decrease) once every doc_cycles samples, four times as many for
// an exponential increase above 0x6000, and stays inside 0..0x7FFF.
struct DocEnvelope {
    int rate;
    bool dec, exp;
    int level;
    int waited = 0;
    // One sample; true when the level stepped in it.
    bool sample()
    {
        const int cycles = doc_cycles(rate) * (exp && !dec && level > 0x6000 ? 4 : 1);
        if (++waited < cycles)
            return false;
        waited = 0;
        const int step = exp && dec ? (doc_step(rate, true) * level) >> 15 : doc_step(rate, dec);
        level = std::clamp(level + step, 0, 0x7FFF);
        return true;
    }
};

SpuVoiceState voice_state(uint32_t v)
{
    SpuVoiceState s;
    spu_get_voice_state(v, &s);
    return s;
}

// Steps a sweep under reg until its level changes; returns the samples taken (0 if none in limit).
int samples_to_change(SweepHalf &h, uint16_t reg, int limit)
{
    const int16_t before = h.level;
    for (int n = 1; n <= limit; ++n) {
        sweep_env_step(&h, reg);
        if (h.level != before)
            return n;
    }
    return 0;
}

} // namespace

TEST(SpuGauss, EndPointsAndShape)
{
    EXPECT_EQ(spu_gauss_table[0], -1);
    EXPECT_EQ(spu_gauss_table[511], 0x59B3);
    for (int i = 1; i < 512; ++i)
        ASSERT_GE(spu_gauss_table[i], spu_gauss_table[i - 1]) << "entry " << i;
    // The four weights used at one phase add up to just under unity (0x8000).
    for (int g = 0; g < 256; ++g) {
        const int sum = spu_gauss_table[g] + spu_gauss_table[0x100 + g] + spu_gauss_table[0xFF - g] +
                        spu_gauss_table[0x1FF - g];
        ASSERT_GE(sum, 0x7F00) << "phase " << g;
        ASSERT_LE(sum, 0x8000) << "phase " << g;
    }
}

// Rates 0..107 in both directions: the first step comes after the documented number of samples
// and has the documented size. Rates from 108 on are slower than one step per 32,768 samples here.
TEST(SpuEnvelope, LinearStepVectorsMatchDocumentation)
{
    for (int rate = 0; rate < 108; ++rate) {
        for (bool dec : {false, true}) {
            SweepHalf h{int16_t(dec ? 0x7FFF : 0), 0};
            const uint16_t reg = uint16_t(0x8000 | (dec ? 0x2000 : 0) | rate);
            const int16_t before = h.level;
            const int n = samples_to_change(h, reg, 70000);
            ASSERT_EQ(n, doc_cycles(rate)) << "rate " << rate << (dec ? " decreasing" : " increasing");
            ASSERT_EQ(h.level - before, doc_step(rate, dec)) << "rate " << rate << (dec ? " decreasing" : " increasing");
            // The next step takes as long again (and stops at the floor).
            const int16_t mid = h.level;
            ASSERT_EQ(samples_to_change(h, reg, 70000), doc_cycles(rate)) << "rate " << rate;
            ASSERT_EQ(h.level, std::clamp(mid + doc_step(rate, dec), 0, 0x7FFF)) << "rate " << rate;
        }
    }
}

// Exponential decrease scales the step by level / 0x8000 (rounding down).
TEST(SpuEnvelope, ExponentialDecreaseScalesWithLevel)
{
    for (int rate : {0, 13, 40, 47, 60, 80}) {
        for (int level : {0x7FFF, 0x4000, 0x1234, 0x100, 3}) {
            SweepHalf h{int16_t(level), 0};
            const uint16_t reg = uint16_t(0x8000 | 0x4000 | 0x2000 | rate);
            const int want = (doc_step(rate, true) * level) >> 15;
            int n = 0;
            for (; n < doc_cycles(rate); ++n)
                sweep_env_step(&h, reg);
            EXPECT_EQ(h.level, std::max(0, level + want)) << "rate " << rate << " level " << level;
        }
    }
}

// Exponential increase behaves linearly below 0x6000 and at a quarter speed from there on: after
// four times the documented cycles the level has moved by one documented step.
TEST(SpuEnvelope, ExponentialIncreaseSlowsNearTheTop)
{
    for (int rate = 0; rate < 100; rate += 3) {
        const uint16_t reg = uint16_t(0x8000 | 0x4000 | rate);
        SweepHalf low{0x1000, 0};
        for (int n = 0; n < doc_cycles(rate); ++n)
            sweep_env_step(&low, reg);
        EXPECT_EQ(low.level, 0x1000 + doc_step(rate, false)) << "below 0x6000, rate " << rate;
        SweepHalf high{0x6000, 0};
        for (int n = 0; n < 4 * doc_cycles(rate); ++n)
            sweep_env_step(&high, reg);
        EXPECT_EQ(high.level, std::min(0x7FFF, 0x6000 + doc_step(rate, false))) << "from 0x6000, rate " << rate;
    }
}

TEST(SpuEnvelope, SweepEdges)
{
    struct Row {
        const char *name;
        int16_t level;
        uint16_t reg;
        int steps;
        int16_t want;
    } rows[] = {
        {"fixed volume: no sweep", 0x1234, 0x3FFF, 10, 0x1234},
        {"rate 127 never steps", 0x1000, 0x807F, 100000, 0x1000},
        {"increase saturates at 0x7FFF", 0x7FF0, 0x8000, 1, 0x7FFF},
        {"decrease stops at 0", 5, 0xA000, 1, 0},
        {"negative phase keeps the level negated", -0x1000, 0x9000, 1, -(0x1000 + 7 * 2048)},
        {"negative phase decreasing", -0x1000, 0xB000, 1, -(0x1000 - 8 * 2048 > 0 ? 0x1000 - 8 * 2048 : 0)},
    };
    for (const Row &r : rows) {
        SweepHalf h{r.level, 0};
        for (int i = 0; i < r.steps; ++i)
            sweep_env_step(&h, r.reg);
        EXPECT_EQ(h.level, r.want) << r.name;
    }
}

// A voice's envelope at rates on each side of shift 11 (rate 44), where the step stops growing and
// the wait starts to: 39-43 (shift 9-10), 44-47 (shift 11) and 48 (shift 12), sample by sample against
// the documented envelope from the level at which the phase begins. Attack rows rise from key-on
// (then decay at rate 60 waits and sustain holds at 0x7FFF), sustain rows start after one decay step
// at rate 0, and release rows start at key-off from 0x7FFF. An exponential increase above 0x6000 with
// a shift below 11 waits four samples a step by the documentation, which does not say where the
// level is within those four: there the levels are compared after each documented step. No row's
// exponential increase meets 0x6000 itself, so which side of the limit 0x6000 is on decides nothing.
TEST(SpuEnvelope, VoiceRatesAroundTheShiftBoundary)
{
    enum Phase { kAttack, kSustain, kRelease };
    const struct Row {
        Phase phase;
        int rate; // release: a multiple of 4
        bool dec, exp;
    } rows[] = {
        {kAttack, 39, false, false},  {kAttack, 40, false, false},  {kAttack, 43, false, false},
        {kAttack, 44, false, false},  {kAttack, 47, false, false},  {kAttack, 48, false, false},
        {kAttack, 40, false, true},   {kAttack, 42, false, true},   {kAttack, 44, false, true},
        {kAttack, 46, false, true},   {kAttack, 48, false, true},   {kSustain, 40, true, false},
        {kSustain, 43, true, false},  {kSustain, 44, true, false},  {kSustain, 47, true, false},
        {kSustain, 48, true, false},  {kSustain, 40, true, true},   {kSustain, 43, true, true},
        {kSustain, 44, true, true},   {kSustain, 47, true, true},   {kSustain, 48, true, true},
        {kRelease, 40, true, false},  {kRelease, 44, true, false},  {kRelease, 48, true, false},
        {kRelease, 40, true, true},   {kRelease, 44, true, true},   {kRelease, 48, true, true},
    };
    constexpr int kLimit = 40000; // samples of one phase; the slowest row ends in about 22,300
    static const char *const kPhase[] = {"attack", "sustain", "release"};
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(kPhase[r.phase]) + " rate " + std::to_string(r.rate) +
                     (r.exp ? " exponential" : " linear") + (r.dec ? " decreasing" : " increasing"));
        spu_test_reset();
        upload(0x1000, flat_block(0x00, 0x07, 1));
        reg_w(kCtrl, kCtrlEnable);
        // ADSR word 1: attack rate, decay shift and sustain level 15 (0x8000: sustain after the
        // first decay sample). Word 2: sustain rate (127 holds), direction and mode; release rate / 4.
        uint16_t a1 = 0x00FF, a2 = 0x1FC0;
        if (r.phase == kAttack)
            a1 = uint16_t((r.exp ? 0x8000 : 0) | r.rate << 8 | 0xFF);
        else if (r.phase == kSustain)
            a1 = 0x000F, a2 = uint16_t((r.exp ? 0x8000 : 0) | (r.dec ? 0x4000 : 0) | r.rate << 6);
        else
            a2 = uint16_t(0x1FC0 | (r.exp ? 0x20 : 0) | r.rate / 4);
        voice_w(0, VR_PITCH, 0x1000);
        voice_w(0, VR_START, 0x1000 / 8);
        voice_w(0, VR_ADSR1, a1);
        voice_w(0, VR_ADSR2, a2);
        reg_w(kKonLo, 1);
        if (r.phase == kSustain) {
            for (int n = 0; n < 16 && voice_state(0).env_phase != 2; ++n)
                run_samples(1);
            ASSERT_EQ(voice_state(0).env_phase, 2);
        } else if (r.phase == kRelease) {
            run_samples(8);
            ASSERT_EQ(voice_r(0, VR_ENV), 0x7FFF);
            reg_w(kKoffLo, 1);
        }
        DocEnvelope ref{r.rate, r.dec, r.exp, voice_r(0, VR_ENV)};
        const int end = r.dec ? 0 : 0x7FFF;
        int after_end = 0;
        for (int n = 1; n <= kLimit && after_end < 16; ++n) {
            const bool open = r.exp && !r.dec && r.rate < 44 && ref.level > 0x6000;
            run_samples(1);
            const bool stepped = ref.sample();
            if (r.exp && !r.dec) {
                ASSERT_NE(ref.level, 0x6000) << "sample " << n << ": a row that meets the limit itself";
            }
            after_end += ref.level == end;
            if (open && !stepped)
                continue;
            const int got = voice_r(0, VR_ENV);
            ASSERT_EQ(got, ref.level) << "sample " << n << " of the phase";
        }
        EXPECT_EQ(after_end, 16) << "the documented envelope reaches " << end << " within " << kLimit << " samples";
        pop_all();
    }
}

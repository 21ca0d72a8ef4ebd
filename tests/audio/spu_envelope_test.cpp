// The interpolation table and the envelope rule, checked against the public hardware documentation:
// the Gaussian table's end points and shape, and the step vectors of the envelope/sweep unit.
#include <gtest/gtest.h>

#include <algorithm>

#include "audio/spu.h"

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

// The resampling buffer: argument checks, capacity, the rate control's dead band and limits, the
// start and underrun behaviour, overflow drops and the filter window after them, the anti-alias
// cutoff and a sine carried through at a fixed ratio. Tones are measured by RMS and zero crossings in the test; expected frequencies and levels
// come from the generated input, never from the resampler.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "audio/rab.h"

namespace {

RabConfig host_config(double out_rate)
{
    RabConfig c;
    rab_config_defaults(&c);
    c.in_rate = 44100.0;
    c.out_rate = out_rate;
    return c;
}

std::vector<int16_t> sine_frames(size_t frames, double hz, double rate, double amp, size_t offset = 0)
{
    std::vector<int16_t> out(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        const double v = amp * std::sin(2.0 * std::numbers::pi * hz * double(i + offset) / rate);
        out[2 * i] = out[2 * i + 1] = int16_t(std::lrint(v));
    }
    return out;
}

double rms(const std::vector<int16_t> &x, size_t from, size_t n)
{
    double s = 0;
    for (size_t i = 0; i < n; ++i)
        s += double(x[2 * (from + i)]) * x[2 * (from + i)];
    return std::sqrt(s / double(n));
}

struct Rab {
    RabBuffer b{};
    ~Rab() { rab_free(&b); }
};

TEST(Rab, InitRefusesBadConfigurationsWithTheirCodes)
{
    RabConfig good;
    rab_config_defaults(&good);
    struct Row {
        const char *name;
        void (*edit)(RabConfig &);
        int32_t code;
    } rows[] = {
        {"defaults", [](RabConfig &) {}, RAB_OK},
        {"channels 0", [](RabConfig &c) { c.channels = 0; }, RAB_ERR_CHANNELS},
        {"channels 3", [](RabConfig &c) { c.channels = 3; }, RAB_ERR_CHANNELS},
        {"33 taps", [](RabConfig &c) { c.taps = 33; }, RAB_ERR_TAPS},
        {"2 taps", [](RabConfig &c) { c.taps = 2; }, RAB_ERR_TAPS},
        {"4 taps", [](RabConfig &c) { c.taps = 4; }, RAB_OK},
        {"15 phases", [](RabConfig &c) { c.phases = 15; }, RAB_ERR_PHASES},
        {"16 phases", [](RabConfig &c) { c.phases = 16; }, RAB_OK},
        {"output rate 0", [](RabConfig &c) { c.out_rate = 0; }, RAB_ERR_RATE},
        {"input rate -1", [](RabConfig &c) { c.in_rate = -1; }, RAB_ERR_RATE},
        {"input rate NaN", [](RabConfig &c) { c.in_rate = std::nan(""); }, RAB_ERR_RATE},
    };
    for (const Row &r : rows) {
        RabConfig c = good;
        r.edit(c);
        Rab rab;
        EXPECT_EQ(rab_init(&rab.b, &c), r.code) << r.name;
    }
    Rab rab;
    EXPECT_EQ(rab_init(nullptr, &good), RAB_ERR_ARG);
    EXPECT_EQ(rab_init(&rab.b, nullptr), RAB_ERR_ARG);
    rab_free(nullptr);
    rab_free(&rab.b);
    rab_free(&rab.b);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST(Rab, AllocationFailuresReportTheirCodesAndKeepNothing)
{
    if (kSanitized)
        GTEST_SKIP() << "the sanitizer's allocator stops the process on impossible sizes";
    Rab rab;
    RabConfig c;
    rab_config_defaults(&c);
    c.taps = 0x7FFFFFFE; // phases x taps x 4 bytes cannot be represented
    c.phases = 0x7FFFFFFF;
    EXPECT_EQ(rab_init(&rab.b, &c), RAB_ERR_TABLE);
    EXPECT_EQ(rab.b.table, nullptr);
    rab_config_defaults(&c);
    c.max_ms = 1e17; // a ring of that many ms cannot be allocated
    EXPECT_EQ(rab_init(&rab.b, &c), RAB_ERR_RING);
    EXPECT_EQ(rab.b.table, nullptr) << "the table is freed again";
    EXPECT_EQ(rab.b.ring, nullptr);
}

TEST(Rab, CapacityHoldsTheLargerOfTargetPlus40AndTheMaximum)
{
    struct Row {
        double target, max, in_rate;
        int32_t taps;
        int64_t frames;
    } rows[] = {
        {180, 280, 44100, 32, 12348 + 34}, // 280 ms x 44.1 = 12,348, plus taps + 2
        {260, 280, 44100, 32, 13230 + 34}, // 300 ms
        {100, 50, 48000, 8, 6720 + 10},    // 140 ms
    };
    for (const Row &r : rows) {
        RabConfig c;
        rab_config_defaults(&c);
        c.target_ms = r.target;
        c.max_ms = r.max;
        c.in_rate = r.in_rate;
        c.taps = r.taps;
        Rab rab;
        ASSERT_EQ(rab_init(&rab.b, &c), RAB_OK);
        EXPECT_EQ(rab_capacity_frames(&rab.b), r.frames) << r.target << "/" << r.max;
    }
}

TEST(Rab, PullBeforeTheTargetIsSilentAndCountsNoUnderrun)
{
    Rab rab;
    RabConfig c = host_config(48000);
    ASSERT_EQ(rab_init(&rab.b, &c), RAB_OK);
    const std::vector<int16_t> in = sine_frames(4000, 440, 44100, 20000); // about 91 ms
    rab_push(&rab.b, in.data(), 4000);
    std::vector<int16_t> out(2048 * 2, 123);
    EXPECT_EQ(rab_pull(&rab.b, out.data(), 2048), 2048);
    for (int16_t s : out)
        ASSERT_EQ(s, 0);
    RabStats st;
    rab_get_stats(&rab.b, &st);
    EXPECT_EQ(st.underruns, 0u);
    EXPECT_EQ(st.pushed, 4000u);
    EXPECT_EQ(st.pulled, 2048u);
    EXPECT_NEAR(st.last_fill_ms, (4000 - 15) * 1000.0 / 44100.0, 1e-9) << "reading starts half a window in";
    EXPECT_EQ(rab_push(&rab.b, in.data(), 0), 0);
    EXPECT_EQ(rab_pull(&rab.b, out.data(), -1), 0);
}

TEST(Rab, StepStaysExactlyOneInsideTheDeadBand)
{
    Rab rab;
    RabConfig c = host_config(44100);
    ASSERT_EQ(rab_init(&rab.b, &c), RAB_OK);
    const std::vector<int16_t> in = sine_frames(8000, 440, 44100, 10000);
    // 180 ms of input is 7,938 frames; the window's latency adds half the taps.
    rab_push(&rab.b, in.data(), 7938 + 15);
    std::vector<int16_t> out(256 * 2);
    for (int i = 0; i < 400; ++i) {
        rab_pull(&rab.b, out.data(), 256);
        rab_push(&rab.b, in.data(), 256);
        ASSERT_GT(rab.b.last_fill_ms, 179.0) << "pull " << i;
        ASSERT_LT(rab.b.last_fill_ms, 181.0) << "pull " << i;
        ASSERT_EQ(rab.b.step, 1.0) << "pull " << i;
        ASSERT_EQ(rab.b.applied, 0.0) << "pull " << i;
    }
    EXPECT_EQ(rab.b.underruns, 0u);
}

TEST(Rab, AFillTenPercentAboveTheTargetMovesTheCorrectionAtTheSlewRate)
{
    Rab rab;
    RabConfig c = host_config(44100);
    ASSERT_EQ(rab_init(&rab.b, &c), RAB_OK);
    const int32_t fill = int32_t(std::lround(198.0 * 44.1)) + 15; // 10 % above 180 ms
    std::vector<int16_t> in(size_t(fill) * 2, 1000);
    rab_push(&rab.b, in.data(), fill);
    std::vector<int16_t> out(441 * 2);
    const double dt = 10.0; // ms per pull of 441 frames
    const double max_move = 0.0075 * dt / 1000.0;
    double prev = 0.0;
    for (int i = 0; i < 3000; ++i) {
        const uint64_t before = rab.b.write_pos;
        rab_pull(&rab.b, out.data(), 441);
        // Refill what the pull consumed, so that the fill stays 10 % above the target.
        const int32_t used = int32_t(double(rab.b.write_pos) - rab.b.read_pos < fill ? fill - (double(rab.b.write_pos) - rab.b.read_pos) : 0);
        rab_push(&rab.b, in.data(), used);
        ASSERT_EQ(rab.b.write_pos, before + uint64_t(used));
        ASSERT_LE(std::fabs(rab.b.applied - prev), max_move + 1e-15) << "pull " << i;
        prev = rab.b.applied;
    }
    EXPECT_NEAR(rab.b.smoothed, 0.1, 0.005);
    EXPECT_NEAR(rab.b.applied, 0.002, 0.0001) << "0.02 x 0.1";
    EXPECT_NEAR(rab.b.step, 1.002, 0.0001);
}

TEST(Rab, PushingPastCapacityDropsTheOldestAndCountsEachDrop)
{
    Rab rab;
    RabConfig c = host_config(48000);
    ASSERT_EQ(rab_init(&rab.b, &c), RAB_OK);
    const int64_t cap = rab_capacity_frames(&rab.b);
    ASSERT_EQ(cap, 12382);
    // The read position starts at half - 1 = 15, so capacity - 1 frames ahead is reached at 12,396.
    const int32_t extra = 500;
    const int32_t n = int32_t(cap - 1 + 15) + extra;
    std::vector<int16_t> in(size_t(n) * 2);
    for (int32_t i = 0; i < n; ++i)
        in[2 * size_t(i)] = in[2 * size_t(i) + 1] = int16_t(i % 30000);
    rab_push(&rab.b, in.data(), n);
    RabStats st;
    rab_get_stats(&rab.b, &st);
    EXPECT_EQ(st.overflows, uint64_t(extra));
    EXPECT_EQ(st.pushed, uint64_t(n));
    EXPECT_DOUBLE_EQ(rab_fill_ms(&rab.b), double(cap - 1) * 1000.0 / 44100.0);
}

// After the ring has overflowed, the read position sits at the oldest frame kept, and the filter
// window reaches half its length behind it: those frames must still be the old ones, not slots the
// newest input has taken over. A steady level of 8,192 followed by newer silence must come out as
// 8,192 (a unity-gain filter over equal inputs), at 48,000 Hz and at 44,100 Hz.
TEST(Rab, AfterAnOverflowTheWindowStillReadsTheOldestFrames)
{
    for (const double out_rate : {48000.0, 44100.0}) {
        SCOPED_TRACE(out_rate);
        Rab rab;
        RabConfig c = host_config(out_rate);
        ASSERT_EQ(rab_init(&rab.b, &c), RAB_OK);
        const int64_t cap = rab_capacity_frames(&rab.b);
        // Start playing at full gain: fill past the target, then pull past the 3 ms fade-in.
        const std::vector<int16_t> steady(size_t(cap) * 2, 8192);
        rab_push(&rab.b, steady.data(), int32_t(cap - 1000));
        std::vector<int16_t> out(512 * 2);
        rab_pull(&rab.b, out.data(), 512);
        ASSERT_EQ(out[2 * 511], 8192) << "playing at full gain";
        // Overflow with the steady level, then push newer silence.
        rab_push(&rab.b, steady.data(), int32_t(cap));
        const std::vector<int16_t> silence(64 * 2, 0);
        rab_push(&rab.b, silence.data(), 64);
        RabStats st;
        rab_get_stats(&rab.b, &st);
        ASSERT_GT(st.overflows, 0u);
        rab_pull(&rab.b, out.data(), 64);
        for (int i = 0; i < 64; ++i) {
            ASSERT_EQ(out[2 * size_t(i)], 8192) << "frame " << i;
            ASSERT_EQ(out[2 * size_t(i) + 1], 8192) << "frame " << i;
        }
    }
}

// Gain of a pure tone through the resampler at a fixed output rate, measured as output RMS over
// input RMS once the buffer plays.
double tone_gain(double out_rate, double hz)
{
    Rab rab;
    RabConfig c = host_config(out_rate);
    EXPECT_EQ(rab_init(&rab.b, &c), RAB_OK);
    const size_t n_in = 12000; // within the ring's capacity
    const std::vector<int16_t> in = sine_frames(n_in, hz, 44100, 16000);
    rab_push(&rab.b, in.data(), int32_t(n_in));
    const size_t n_out = size_t(out_rate * 0.2); // well inside the buffered input
    std::vector<int16_t> out(n_out * 2);
    rab_pull(&rab.b, out.data(), int32_t(n_out));
    const size_t skip = size_t(out_rate * 0.01); // past the 3 ms fade-in
    return rms(out, skip, n_out - skip) / (16000.0 / std::sqrt(2.0));
}

TEST(Rab, CutoffFollowsTheLowerRate)
{
    struct Row {
        const char *name;
        double out_rate, hz, lo_db, hi_db;
    } rows[] = {
        // 48 kHz output: cutoff 0.92 of the input's Nyquist (20.3 kHz), no extra low-pass.
        {"48k out, 1 kHz", 48000, 1000, -0.1, 0.1},
        {"48k out, 12 kHz", 48000, 12000, -0.5, 0.5},
        {"48k out, 16 kHz", 48000, 16000, -3.0, 0.5},
        // 22,050 Hz output: cutoff 0.46 (10.1 kHz), so tones the output cannot carry are removed
        // instead of folding back as aliases.
        {"22k out, 1 kHz", 22050, 1000, -0.1, 0.1},
        {"22k out, 16 kHz", 22050, 16000, -200, -40},
        {"22k out, 18 kHz", 22050, 18000, -200, -40},
    };
    for (const Row &r : rows) {
        const double db = 20.0 * std::log10(tone_gain(r.out_rate, r.hz));
        EXPECT_GE(db, r.lo_db) << r.name;
        EXPECT_LE(db, r.hi_db) << r.name;
    }
}

TEST(Rab, SineAtAFixedRatioKeepsItsFrequencyWithoutADiscontinuity)
{
    // The SPU's bursts of 735 frames per 60 Hz frame against a device that pulls 1,024 frames at
    // 48 kHz, both on one simulated clock, for 4 seconds.
    Rab rab;
    RabConfig c = host_config(48000);
    ASSERT_EQ(rab_init(&rab.b, &c), RAB_OK);
    const double hz = 1000.0, amp = 16000.0;
    const size_t in_total = 44100 * 4;
    const std::vector<int16_t> in = sine_frames(in_total, hz, 44100, amp);
    std::vector<int16_t> out;
    std::vector<int16_t> chunk(1024 * 2);
    size_t pushed = 0;
    double t_push = 0.0, t_pull = 0.0;
    while (pushed + 735 <= in_total) {
        if (t_push <= t_pull) {
            rab_push(&rab.b, in.data() + pushed * 2, 735);
            pushed += 735;
            t_push += 735.0 / 44100.0;
        } else {
            rab_pull(&rab.b, chunk.data(), 1024);
            out.insert(out.end(), chunk.begin(), chunk.end());
            t_pull += 1024.0 / 48000.0;
        }
    }
    EXPECT_EQ(rab.b.underruns, 0u);
    const size_t frames = out.size() / 2;
    size_t start = 0;
    while (start < frames && out[2 * start] == 0)
        ++start;
    ASSERT_LT(start, size_t(48000 * 0.3)) << "sound starts once 180 ms are buffered";
    start += 48000 / 100; // past the fade-in
    ASSERT_GT(frames - start, size_t(48000 * 3));

    // Frequency from the upward zero crossings: the rate control may bend pitch by at most 0.5 %
    // while it steers the fill, and on matched clocks it settles far inside that.
    const size_t n = 48000 * 3;
    size_t first_up = 0, last_up = 0, ups = 0;
    for (size_t i = start + 1; i < start + n; ++i) {
        if (out[2 * (i - 1)] < 0 && out[2 * i] >= 0) {
            if (ups == 0)
                first_up = i;
            last_up = i;
            ++ups;
        }
    }
    ASSERT_GT(ups, 2000u);
    const double measured = double(ups - 1) * 48000.0 / double(last_up - first_up);
    EXPECT_NEAR(measured, hz, hz * 0.002);
    EXPECT_NEAR(rms(out, start, n) * std::sqrt(2.0), amp, amp * 0.01) << "level kept";

    // No discontinuity: the second difference of a sine of amplitude A at f is at most
    // A (2 pi f / fs)^2; a gap or a jump shows as far more. Rounding adds at most 2 LSB.
    const double w = 2.0 * std::numbers::pi * hz / 48000.0;
    const double bound = amp * w * w * 1.05 + 4.0;
    double worst = 0;
    size_t worst_at = 0;
    for (size_t i = start + 1; i + 1 < frames; ++i) {
        for (int ch = 0; ch < 2; ++ch) {
            const double d2 = double(out[2 * (i + 1) + ch]) - 2.0 * out[2 * i + ch] + out[2 * (i - 1) + ch];
            if (std::fabs(d2) > worst)
                worst = std::fabs(d2), worst_at = i;
        }
    }
    EXPECT_LE(worst, bound) << "at output frame " << worst_at;
}

TEST(Rab, AnUnderrunFadesOutAndBackInWithoutWaitingForTheTarget)
{
    Rab rab;
    RabConfig c = host_config(44100);
    ASSERT_EQ(rab_init(&rab.b, &c), RAB_OK);
    std::vector<int16_t> dc(9000 * 2, 16384);
    rab_push(&rab.b, dc.data(), 9000);
    std::vector<int16_t> out(9300 * 2);
    rab_pull(&rab.b, out.data(), 9300); // drains everything the window can reach, then 300 more
    EXPECT_GT(rab.b.underruns, 200u);
    const size_t last = 9299;
    EXPECT_EQ(out[2 * last], 0) << "faded to silence after 3 ms of missing data";
    const uint64_t under = rab.b.underruns;
    rab_push(&rab.b, dc.data(), 500); // far below the 180 ms target
    std::vector<int16_t> again(400 * 2);
    rab_pull(&rab.b, again.data(), 400);
    EXPECT_EQ(rab.b.underruns, under) << "the started buffer plays again at once";
    // 3 ms at 44.1 kHz is 132.3 frames of ramp; frame k plays at (k + 1) / 132.3 of full level.
    EXPECT_NEAR(again[0], 16384 / 132.3, 2);
    EXPECT_NEAR(again[2 * 66], 16384 * 67 / 132.3, 2);
    EXPECT_EQ(again[2 * 200], 16384);
}

} // namespace

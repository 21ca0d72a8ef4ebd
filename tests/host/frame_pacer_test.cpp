// The frame pacer on a hand-driven clock, the present-slot schedule of temporal blending and the
// flip tracker. Expected deadlines and slot times are worked out from the pacing rules by hand
// (period ticks = period_ms / 1000 * frequency, truncated).
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/frame_pacer.h"
#include "host/host_clock.h"

namespace {

// A clock that moves only when the pacer reads it (one tick per read, so spins end) or sleeps.
struct FakeClock {
    uint64_t now = 0;
    uint64_t freq = 1000000; // microsecond ticks
    std::vector<uint32_t> sleeps;
    uint64_t reads = 0;
};

FakeClock g_clock;

uint64_t fake_counter()
{
    g_clock.reads++;
    return g_clock.now++;
}
uint64_t fake_frequency() { return g_clock.freq; }
void fake_sleep_ms(uint32_t ms)
{
    g_clock.sleeps.push_back(ms);
    g_clock.now += uint64_t(ms) * g_clock.freq / 1000;
}

// Without sleep_until: the pacer sleeps whole milliseconds and spins the rest.
const FramePacerClock kFake = {fake_counter, fake_frequency, fake_sleep_ms, nullptr};

// A clock that sleeps to an absolute reading: it wakes `slack` ticks after the deadline, or, while
// `early` is above zero, that many times short of it (a clock may say so; the pacer sleeps again).
struct UntilClock {
    uint64_t slack = 0;
    int early = 0;
    std::vector<uint64_t> sleeps; // deadlines asked for
};
UntilClock g_until;

void fake_sleep_until(uint64_t deadline)
{
    g_until.sleeps.push_back(deadline);
    if (g_until.early > 0) {
        g_until.early--;
        g_clock.now = deadline - 100;
        return;
    }
    if (g_clock.now < deadline + g_until.slack)
        g_clock.now = deadline + g_until.slack;
}

const FramePacerClock kFakeUntil = {fake_counter, fake_frequency, fake_sleep_ms, fake_sleep_until};

class FramePacerTest : public ::testing::Test {
protected:
    void SetUp() override { g_clock = FakeClock{}; }
};

constexpr double kNtscMs = 16.683350016683352;
constexpr uint64_t kNtscTicks = 16683; // truncated at 1 MHz

TEST_F(FramePacerTest, FirstCallDoesNotWaitAndSetsTheDeadlineOnePeriodOn)
{
    FramePacer p{0};
    g_clock.now = 5000000;
    frame_pacer_wait_on(&p, kNtscMs, &kFake);
    EXPECT_TRUE(g_clock.sleeps.empty());
    EXPECT_EQ(p.deadline, 5000000 + kNtscTicks);
}

TEST_F(FramePacerTest, WaitsBySleepingWholeMillisecondsThenSpinsToTheDeadline)
{
    FramePacer p{1000000 + kNtscTicks};
    g_clock.now = 1000000;
    frame_pacer_wait_on(&p, kNtscMs, &kFake);
    ASSERT_FALSE(g_clock.sleeps.empty());
    // 16.683 ms left: one sleep of 15 ms (16 - 1), then under 2 ms remain and the pacer spins.
    EXPECT_EQ(g_clock.sleeps[0], 15u);
    for (size_t i = 1; i < g_clock.sleeps.size(); ++i)
        EXPECT_GE(g_clock.sleeps[i], 1u) << "sleep " << i;
    EXPECT_GE(g_clock.now, 1000000 + kNtscTicks) << "the wait ends at or after the deadline";
    EXPECT_LE(g_clock.now, 1000000 + kNtscTicks + 2) << "and not later than the spin's next reads";
    EXPECT_EQ(p.deadline, 1000000 + 2 * kNtscTicks) << "the next deadline keeps the phase";
}

TEST_F(FramePacerTest, SleepsOnceToTheDeadlineItselfWithoutSpinning)
{
    g_until = UntilClock{};
    g_until.slack = 60; // 60 us of timer slack
    FramePacer p{1000000 + kNtscTicks};
    g_clock.now = 1000000;
    frame_pacer_wait_on(&p, kNtscMs, &kFakeUntil);
    ASSERT_EQ(g_until.sleeps.size(), 1u);
    EXPECT_EQ(g_until.sleeps[0], 1000000 + kNtscTicks) << "the sleep's wake-up is the deadline itself";
    EXPECT_TRUE(g_clock.sleeps.empty()) << "no millisecond sleeps";
    EXPECT_LE(g_clock.reads, 3u) << "the counter is read before and after the sleep, not spun on";
    EXPECT_EQ(p.deadline, 1000000 + 2 * kNtscTicks) << "the next deadline keeps the phase, whatever the slack";
}

TEST_F(FramePacerTest, AnEarlyWakeUpSleepsAgainToTheSameDeadline)
{
    g_until = UntilClock{};
    g_until.early = 2;
    FramePacer p{1000000 + kNtscTicks};
    g_clock.now = 1000000;
    frame_pacer_wait_on(&p, kNtscMs, &kFakeUntil);
    ASSERT_EQ(g_until.sleeps.size(), 3u);
    for (uint64_t d : g_until.sleeps)
        EXPECT_EQ(d, 1000000 + kNtscTicks);
    EXPECT_GE(g_clock.now, 1000000 + kNtscTicks);
    EXPECT_EQ(p.deadline, 1000000 + 2 * kNtscTicks);
}

TEST_F(FramePacerTest, LateCallsDoNotSleepToTheDeadline)
{
    g_until = UntilClock{};
    FramePacer p{2000000};
    g_clock.now = 2000000 + 3 * kNtscTicks;
    frame_pacer_wait_on(&p, kNtscMs, &kFakeUntil);
    EXPECT_TRUE(g_until.sleeps.empty());
    EXPECT_EQ(p.deadline, 2000000 + kNtscTicks);
}

struct LateCase {
    const char *name;
    uint64_t periods_late; // how far past the deadline the call comes, in periods
    bool resync;
};

TEST_F(FramePacerTest, LateCallsKeepThePhaseUntilTwelvePeriodsThenResync)
{
    const LateCase cases[] = {
        {"on time", 0, false},
        {"one late", 1, false},
        {"five late", 5, false},
        {"eleven late", 11, false},
        {"twelve late", 12, true},
        {"thirty late", 30, true},
    };
    for (const LateCase &c : cases) {
        g_clock = FakeClock{};
        const uint64_t deadline = 2000000;
        FramePacer p{deadline};
        g_clock.now = deadline + c.periods_late * kNtscTicks;
        const uint64_t called_at = g_clock.now;
        frame_pacer_wait_on(&p, kNtscMs, &kFake);
        EXPECT_TRUE(g_clock.sleeps.empty()) << c.name;
        const uint64_t want = c.resync ? called_at + kNtscTicks : deadline + kNtscTicks;
        EXPECT_EQ(p.deadline, want) << c.name;
    }
}

struct SleepCase {
    uint64_t now, deadline, freq, cap;
    uint32_t ms;
};

TEST(FramePacingSleep, WholeMillisecondsMinusOneWhileTwoOrMoreRemain)
{
    const SleepCase cases[] = {
        {0, 16683, 1000000, 16683, 15},   // 16 ms -> 15
        {0, 2000, 1000000, 16683, 1},     // exactly 2 ms -> 1
        {0, 1999, 1000000, 16683, 0},     // under 2 ms: spin only
        {0, 100000, 1000000, 16683, 15},  // capped at one period
        {500, 500, 1000000, 16683, 0},    // at the deadline
        {600, 500, 1000000, 16683, 0},    // past it
        {0, 16683, 0, 16683, 0},          // no frequency
        {0, 1000000000, 1000000000, 1000000000, 999}, // nanosecond clock, 1 s
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const SleepCase &c = cases[i];
        EXPECT_EQ(frame_pacing_sleep_ms(c.now, c.deadline, c.freq, c.cap), c.ms) << "row " << i;
    }
}

TEST(FramePacerHostClock, PacesToTheRealMonotonicClock)
{
    FramePacer p{0};
    frame_pacer_wait(&p, 5.0);
    const uint64_t start = psx_host_perf_counter();
    for (int i = 0; i < 4; ++i)
        frame_pacer_wait(&p, 5.0);
    const uint64_t elapsed = psx_host_perf_counter() - start;
    // Four periods from the first deadline: the last wait returns at or after it.
    EXPECT_GE(elapsed + 5000000ull, 4 * 5000000ull);
    EXPECT_GE(psx_host_perf_counter(), p.deadline - 5000000ull);
}

TEST(HostClock, SleepUntilWakesAtOrAfterTheDeadlineAndNotForAPassedOne)
{
    const uint64_t t0 = psx_host_perf_counter();
    psx_host_sleep_until(t0 + 2000000ull);
    EXPECT_GE(psx_host_perf_counter(), t0 + 2000000ull);
    const uint64_t t1 = psx_host_perf_counter();
    psx_host_sleep_until(t1 - 1000000ull);
    psx_host_sleep_until(0);
    EXPECT_LT(psx_host_perf_counter() - t1, 1000000000ull) << "a passed deadline returns (safety net only)";
}

// The calling thread's context switches so far of one kind ("voluntary" or "nonvoluntary", from
// /proc), -1 when unreadable.
long context_switches(const std::string &kind)
{
    std::ifstream in("/proc/thread-self/status");
    const std::string key = kind + "_ctxt_switches:";
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(key.size()));
    return -1;
}
long voluntary_switches() { return context_switches("voluntary"); }
long all_switches() { return context_switches("voluntary") + context_switches("nonvoluntary"); }

TEST(HostClock, MillisecondsFollowTheCounterAndSleepsLastAtLeastTheirTime)
{
    EXPECT_EQ(psx_host_perf_frequency(), 1000000000ull);
    const int64_t ms0 = psx_host_mono_ms();
    const uint64_t t0 = psx_host_perf_counter();
    psx_host_sleep_micros(500);
    const uint64_t t1 = psx_host_perf_counter();
    EXPECT_GE(t1 - t0, 500000ull);
    psx_host_sleep_ms(2);
    EXPECT_GE(psx_host_perf_counter() - t1, 2000000ull);
    EXPECT_GE(psx_host_mono_ms(), ms0 + 2);
    // A sleep gives the processor up (a voluntary switch); zero must not, whenever the thread is
    // preempted meanwhile (an involuntary one). A thread preempted once its sleep's timer was set may
    // find the timer run out when it runs again and return without giving the processor up: then the
    // preemption is the switch that shows the sleep.
    const long switches = voluntary_switches();
    ASSERT_GE(switches, 0);
    psx_host_sleep_micros(0);
    psx_host_sleep_ms(0);
    EXPECT_EQ(voluntary_switches(), switches) << "zero returns at once";
    const long before = all_switches();
    psx_host_sleep_micros(50);
    EXPECT_GT(all_switches(), before) << "the count sees a sleep";
}

// ---- Present-slot schedule ----

TEST(FrameInterpolationSchedule, ThirtyHertzSourceAtSixtyHertzGivesTwoSlots)
{
    FrameInterpolationSchedule s{};
    const uint64_t t = 1000000;
    ASSERT_EQ(frame_interpolation_schedule_begin(&s, t, 1000000, 30.0, 60.0), 1);
    EXPECT_NEAR(s.span_end - s.span_start, 33333.333, 0.001);
    EXPECT_NEAR(s.slot_spacing, 16666.667, 0.001);
    uint64_t at = 0;
    float blend = -1.0f;
    ASSERT_EQ(frame_interpolation_schedule_next(&s, t, &at, &blend), 1);
    EXPECT_EQ(at, t + 16667);
    EXPECT_FLOAT_EQ(blend, 0.5f);
    ASSERT_EQ(frame_interpolation_schedule_next(&s, t, &at, &blend), 1);
    EXPECT_EQ(at, t + 33333);
    EXPECT_FLOAT_EQ(blend, 1.0f);
    EXPECT_EQ(frame_interpolation_schedule_next(&s, t, &at, &blend), 0) << "the span is used up";
    EXPECT_EQ(frame_interpolation_schedule_end(&s), t + 33333);
}

TEST(FrameInterpolationSchedule, ASteadySequenceContinuesFromTheAnchor)
{
    FrameInterpolationSchedule s{};
    ASSERT_EQ(frame_interpolation_schedule_begin(&s, 1000000, 1000000, 30.0, 60.0), 1);
    const double first_end = s.span_end;
    uint64_t at;
    float blend;
    while (frame_interpolation_schedule_next(&s, 1000000, &at, &blend)) {
    }
    // The next guest frame arrives a little late: the span continues at the old end.
    ASSERT_EQ(frame_interpolation_schedule_begin(&s, 1034000, 1000000, 30.0, 60.0), 1);
    EXPECT_DOUBLE_EQ(s.span_start, first_end);
    EXPECT_NEAR(s.span_end, first_end + 33333.333, 0.001);
    // Far behind (more than four spans): restart from now.
    ASSERT_EQ(frame_interpolation_schedule_begin(&s, 2000000, 1000000, 30.0, 60.0), 1);
    EXPECT_DOUBLE_EQ(s.span_start, 2000000.0);
    EXPECT_NEAR(s.next_slot, 2016666.667, 0.001);
}

struct RejectCase {
    const char *name;
    uint64_t freq;
    double source, present;
};

TEST(FrameInterpolationSchedule, BadRatesRejectAndZeroTheSchedule)
{
    const RejectCase cases[] = {
        {"source above present", 1000000, 60.0, 30.0},
        {"present above 1000", 1000000, 30.0, 1001.0},
        {"source below 1", 1000000, 0.5, 60.0},
        {"source not finite", 1000000, NAN, 60.0},
        {"present not finite", 1000000, 30.0, INFINITY},
        {"no frequency", 0, 30.0, 60.0},
        {"slot under one tick", 100, 30.0, 200.0},
    };
    for (const RejectCase &c : cases) {
        FrameInterpolationSchedule s{1, 2, 3, 4, 5, 0.1, 0.2};
        EXPECT_EQ(frame_interpolation_schedule_begin(&s, 1000, c.freq, c.source, c.present), 0) << c.name;
        EXPECT_EQ(s.anchor, 0.0) << c.name;
        EXPECT_EQ(s.slot_spacing, 0.0) << c.name;
        EXPECT_EQ(s.blend_end, 0.0) << c.name;
    }
    EXPECT_EQ(frame_interpolation_schedule_begin(nullptr, 0, 1000000, 30.0, 60.0), 0);
    EXPECT_EQ(frame_interpolation_schedule_next(nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(frame_interpolation_schedule_end(nullptr), 0u);
}

TEST(FrameInterpolationSchedule, PhaseClampsBlendAndCatchesUpToNow)
{
    FrameInterpolationSchedule s{};
    ASSERT_EQ(frame_interpolation_schedule_begin_phase(&s, 1000, 1000, 10.0, 100.0, NAN, -3.0), 1);
    EXPECT_EQ(s.blend_start, 0.0) << "NaN becomes 0";
    EXPECT_EQ(s.blend_end, 0.0) << "never below blend start";
    ASSERT_EQ(frame_interpolation_schedule_begin_phase(&s, 5000, 1000, 10.0, 100.0, 0.75, 0.25), 1);
    EXPECT_EQ(s.blend_start, 0.75);
    EXPECT_EQ(s.blend_end, 0.75);

    // Slots every 10 ticks; due skips ahead to the last slot not after now or latest.
    FrameInterpolationSchedule d{};
    ASSERT_EQ(frame_interpolation_schedule_begin(&d, 1000, 1000, 10.0, 100.0), 1);
    uint64_t at = 0;
    EXPECT_EQ(frame_interpolation_schedule_due(&d, 1005, 2000.0, &at), 0) << "first slot at 1010";
    EXPECT_EQ(frame_interpolation_schedule_due(&d, 1010, 1009.0, &at), 0) << "latest before the slot";
    ASSERT_EQ(frame_interpolation_schedule_due(&d, 1047, 2000.0, &at), 1);
    EXPECT_EQ(at, 1040u);
    frame_interpolation_schedule_consume(&d);
    EXPECT_DOUBLE_EQ(d.next_slot, 1050.0);
}

// ---- Flip tracker ----

uint32_t settle(uint32_t every, int vblanks)
{
    FrameFlipTracker t;
    frame_flip_tracker_reset(&t);
    float pos, next;
    for (int i = 0; i < vblanks; ++i)
        frame_flip_tracker_vblank(&t, i % int(every) == 0, &pos, &next);
    return t.cadence;
}

TEST(FrameFlipTracker, CadenceFollowsFlipsAndCapsAtFour)
{
    EXPECT_EQ(settle(1, 10), 1u);
    EXPECT_EQ(settle(2, 10), 2u);
    EXPECT_EQ(settle(3, 12), 3u);
    EXPECT_EQ(settle(6, 24), 4u);
}

TEST(FrameFlipTracker, PositionsWithinTheCadence)
{
    FrameFlipTracker t;
    frame_flip_tracker_reset(&t);
    EXPECT_EQ(t.cadence, 1u);
    float pos = -1, next = -1;
    // Flips on VBlanks 0, 2, 4: cadence 2 from the second flip.
    EXPECT_EQ(frame_flip_tracker_vblank(&t, 1, &pos, &next), 0u);
    frame_flip_tracker_vblank(&t, 0, &pos, &next);
    frame_flip_tracker_vblank(&t, 1, &pos, &next);
    EXPECT_EQ(t.cadence, 2u);
    EXPECT_EQ(t.flips, 2u);
    EXPECT_FLOAT_EQ(pos, 0.0f);
    EXPECT_FLOAT_EQ(next, 0.5f);
    EXPECT_EQ(frame_flip_tracker_vblank(&t, 0, &pos, &next), 1u);
    EXPECT_FLOAT_EQ(pos, 0.5f);
    EXPECT_FLOAT_EQ(next, 1.0f);
    EXPECT_EQ(frame_flip_tracker_vblank(nullptr, 1, &pos, &next), 0u);
    EXPECT_FLOAT_EQ(pos, 0.0f);
    EXPECT_FLOAT_EQ(next, 1.0f);
}

TEST(FrameFlipTracker, NewFrameOnAnyFlagOrMovedCounter)
{
    EXPECT_EQ(frame_flip_is_new_frame(0, 0, 0, 5, 7, 5, 7), 0);
    EXPECT_EQ(frame_flip_is_new_frame(1, 0, 0, 5, 7, 5, 7), 1);
    EXPECT_EQ(frame_flip_is_new_frame(0, 0, 1, 5, 7, 5, 7), 1);
    EXPECT_EQ(frame_flip_is_new_frame(0, 0, 0, 6, 7, 5, 7), 1);
    EXPECT_EQ(frame_flip_is_new_frame(0, 0, 0, 5, 8, 5, 7), 1);
}

} // namespace

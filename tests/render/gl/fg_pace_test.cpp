// Frame generation's pacing and health controllers driven by synthetic frame times and cost samples:
// slots and plan, steps and due times, the clock phase, breaker trips and recovery, the cost model
// with its cold start, clamp and probes, the pace watch and the ceiling. Expected values are worked
// out by hand from the rules (the arithmetic is in each row's comment).
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "render/gl/fg_math.h"

namespace {

TEST(FgPacing, Slots)
{
    struct Case {
        double period, refresh;
        int32_t slots;
    };
    const Case cases[] = {
        {1 / 59.94, 60, 1},        // 60 / 59.94: one refresh covers 99.9 %
        {2 / 59.94, 144, 5},       // r = 0.208: 4 x 0.208 < 0.985 <= 5 x 0.208
        {1 / 60.0, 6000, 64},      // 100 refreshes per frame: capped
        {1 / 60.0, 120, 2},        // exactly two
        {1 / 60.0, 119.0, 2},      // r = 0.504: 2 x 0.504 >= 0.985
        {1 / 60.0, 118.0, 2},      // r = 0.508
        {1 / 60.0, 59.0, 1},       // a frame longer than a refresh
        // The 98.5 % tolerance at its edge: 7 x r is exactly 0.985 (the refresh found by python3 as
        // the double for which 7 / (period x refresh) rounds to 0.985), so 7 slots, not 8.
        {1 / 60.0, 426.39593908629445, 7},
        {1 / 60.0, 60 / 0.986, 1}, // r = 0.986: one refresh is enough
        {1 / 60.0, 60 / 0.984, 2}, // r = 0.984: one refresh is not
        {0, 60, 0},
        {1 / 60.0, 0, 0},
        {-1, 60, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.period) + " s at " + std::to_string(c.refresh) + " Hz");
        EXPECT_EQ(fg_slots(c.period, c.refresh), c.slots);
    }
    EXPECT_DOUBLE_EQ(fg_plan_hz(2 / 59.94, 144), 5 / (2 / 59.94));
    EXPECT_DOUBLE_EQ(fg_plan_hz(0, 144), 144);
    EXPECT_DOUBLE_EQ(fg_plan_hz(1 / 60.0, -3), -3);
}

TEST(FgPacing, Plan)
{
    const double P = 1 / 60.0;
    struct Case {
        const char *name;
        double period, rate, real, gen;
        int32_t ceiling, n;
    };
    const Case cases[] = {
        // slots 5, budget 0.85 P, free 0.45 P, k = 4.5 -> 4, most 4.
        {"room for four", P, 300, 0.4 * P, 0.1 * P, 15, 4},
        {"ceiling two", P, 300, 0.4 * P, 0.1 * P, 2, 2},
        // free 0.45 P >= budget / 3 = 0.283 P.
        {"cost not measured, a third free", P, 300, 0.4 * P, 0, 15, 1},
        // free 0.15 P < 0.283 P.
        {"cost not measured, too little free", P, 300, 0.7 * P, 0, 15, 0},
        {"no room", P, 300, 0.9 * P, 0.1 * P, 15, 0},
        // slots 2: most 1; k = floor(0.45 / 0.3) = 1.
        {"two slots", P, 120, 0.4 * P, 0.3 * P, 15, 1},
        {"one slot", P, 60, 0.1 * P, 0.01 * P, 15, 0},
        // One slot leaves no frame to generate, also before the cost is measured.
        {"one slot, cost not measured", P, 60, 0.1 * P, 0, 15, 0},
        // rate x period = 1.49 rounds to one slot, 1.5 to two.
        {"1.49 slots round to one", P, 89.4, 0.1 * P, 0, 15, 0},
        {"1.5 slots round to two", P, 90, 0.1 * P, 0, 15, 1},
        // k = floor(0.45 / 0.5) = 0.
        {"costly frames", P, 300, 0.4 * P, 0.5 * P, 15, 0},
        {"negative real cost counts as none", P, 300, -1, 0.2 * P, 15, 4},
        {"no rate", P, 0, 0.1 * P, 0.1 * P, 15, 0},
        {"no period", 0, 300, 0.1 * P, 0.1 * P, 15, 0},
        {"no ceiling", P, 300, 0.1 * P, 0.1 * P, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fg_plan(c.period, c.rate, c.real, c.gen, 0.85, c.ceiling), c.n);
    }
}

TEST(FgPacing, StepsDueTimesAndPhase)
{
    EXPECT_DOUBLE_EQ(fg_step_s(1 / 60.0, 240, 3), 1 / 240.0);
    EXPECT_DOUBLE_EQ(fg_step_s(1 / 60.0, 0, 3), 1 / 60.0 / 4);
    EXPECT_DOUBLE_EQ(fg_step_s(1 / 60.0, 0, 0), 1 / 60.0);
    EXPECT_DOUBLE_EQ(fg_step_s(-1, 0, 0), 0);
    struct Due {
        const char *name;
        uint64_t due, now, step, next;
    };
    const Due dues[] = {
        {"on the grid", 1000, 1000, 400, 1400},
        {"a little late keeps the grid", 1000, 1199, 400, 1400},
        {"half a step late restarts", 1000, 1200, 400, 1600},
        {"early restarts from now", 1000, 900, 400, 1300},
        {"due 0 always restarts", 0, 0, 400, 400},
        {"due 0 later", 0, 5000, 400, 5400},
    };
    for (const Due &d : dues) {
        SCOPED_TRACE(d.name);
        EXPECT_EQ(fg_next_due(d.due, d.now, d.step), d.next);
    }
    EXPECT_DOUBLE_EQ(fg_clock_phase(0, 250, 1000), 0.25);
    EXPECT_DOUBLE_EQ(fg_clock_phase(734, 250, 1000), 0.984);
    EXPECT_EQ(fg_clock_phase(735, 250, 1000), 0.0) << "exactly 0.985";
    EXPECT_EQ(fg_clock_phase(100, 250, 0), 0.0);
}

TEST(FgBreaker, TripsBackOffDoubleAndRecover)
{
    FgBreaker b;
    fg_breaker_init(&b, 0.5, 8, 2);
    EXPECT_EQ(fg_breaker_open(&b, -1e9), 1) << "open from the start";
    struct Step {
        double now;
        double backoff; // returned
        double rearm;   // after the trip
        uint32_t trips;
    };
    const Step steps[] = {
        {10.0, 0.5, 10.5, 1},  // base
        {11.0, 1.0, 12.0, 2},  // within 2 s of the last re-arm (10.5): doubled
        {11.5, 1.0, 12.0, 3},  // still backing off: only counted
        {12.5, 2.0, 14.5, 4},  // 0.5 s after 12.0: doubled again
        {14.6, 4.0, 18.6, 5},
        {18.7, 8.0, 26.7, 6},
        {26.8, 8.0, 34.8, 7},  // limited to the maximum
        {40.0, 0.5, 40.5, 8},  // more than the window after 34.8: base again
        {42.5, 1.0, 43.5, 9},  // exactly the window (2 s) after the re-arm at 40.5: still doubled
        {45.6, 0.5, 46.1, 10}, // the window and a bit after 43.5: base
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.now);
        EXPECT_DOUBLE_EQ(fg_breaker_trip(&b, s.now, s.now == 11.5 ? "queue backed up" : "guest late"), s.backoff);
        EXPECT_DOUBLE_EQ(b.rearm, s.rearm);
        EXPECT_EQ(b.trips, s.trips);
        EXPECT_EQ(fg_breaker_open(&b, s.now), 0);
        EXPECT_EQ(fg_breaker_open(&b, s.rearm), 1) << "open again at the re-arm time";
    }
    EXPECT_STREQ(b.last_reason, "guest late");
}

TEST(FgCostModel, SamplesColdStartClampAndProbes)
{
    FgCostModel m;
    fg_cost_init(&m, 2, 16);
    EXPECT_EQ(fg_cost_estimate(&m, 0, 0.01), 0.0) << "not yet measured";
    fg_cost_cold(&m, 2);
    fg_cost_cold(&m, 1); // the larger count stands
    fg_cost_add(&m, 0.009, 0.01);
    fg_cost_add(&m, 0.009, 0.01);
    EXPECT_EQ(m.cold, 2u);
    EXPECT_EQ(m.samples, 0u);
    fg_cost_add(&m, 0, 0.01); // ignored
    fg_cost_add(&m, 0.002, 0.01);
    EXPECT_DOUBLE_EQ(m.estimate, 0.002) << "the first sample is the estimate";
    // Clamp: 10 ms on an estimate of 2 ms counts as 8 ms: 0.2 x 8 + 0.8 x 2 = 3.2 ms.
    m.clamp = 1;
    fg_cost_add(&m, 0.010, 0.01);
    EXPECT_NEAR(m.estimate, 0.0032, 1e-12);
    m.clamp = 0;
    fg_cost_add(&m, 0.010, 0.01); // 0.2 x 10 + 0.8 x 3.2 = 4.56 ms
    EXPECT_NEAR(m.estimate, 0.00456, 1e-12);
    EXPECT_EQ(m.samples, 3u);
    // Over budget (2 ms): held back, then after the interval one probe frame goes through.
    const double budget = 0.002;
    EXPECT_NEAR(fg_cost_estimate(&m, 100.0, budget), 0.00456, 1e-12);
    EXPECT_DOUBLE_EQ(m.over_since, 100.0);
    EXPECT_NEAR(fg_cost_estimate(&m, 101.9, budget), 0.00456, 1e-12);
    EXPECT_EQ(fg_cost_estimate(&m, 102.0, budget), 0.0) << "a probe";
    EXPECT_EQ(m.probes, 1u);
    EXPECT_NEAR(fg_cost_estimate(&m, 102.5, budget), 0.00456, 1e-12) << "while the probe is out";
    // The probe came back over budget: the interval doubles and the sample is the estimate.
    fg_cost_add(&m, 0.003, budget);
    EXPECT_DOUBLE_EQ(m.estimate, 0.003);
    EXPECT_DOUBLE_EQ(m.interval, 4.0);
    EXPECT_EQ(m.probing, 0u);
    EXPECT_NEAR(fg_cost_estimate(&m, 103.0, budget), 0.003, 1e-12);
    EXPECT_EQ(fg_cost_estimate(&m, 106.0, budget), 0.0) << "a probe after the doubled interval";
    // A probe whose sample never came ends after its interval: over budget counts from then.
    EXPECT_NEAR(fg_cost_estimate(&m, 110.0, budget), 0.003, 1e-12);
    EXPECT_EQ(m.probing, 0u);
    EXPECT_DOUBLE_EQ(m.over_since, 110.0);
    EXPECT_EQ(fg_cost_estimate(&m, 114.0, budget), 0.0);
    // A probe within budget puts the interval back.
    fg_cost_add(&m, 0.001, budget);
    EXPECT_DOUBLE_EQ(m.interval, 2.0);
    EXPECT_DOUBLE_EQ(m.over_since, -1.0);
    EXPECT_DOUBLE_EQ(fg_cost_estimate(&m, 115.0, budget), 0.001);
    // The interval doubles up to its maximum.
    for (int i = 0; i < 6; ++i) {
        m.estimate = 0.005;
        m.probing = 1;
        fg_cost_add(&m, 0.005, budget);
    }
    EXPECT_DOUBLE_EQ(m.interval, 16.0);
}

TEST(FgPace, LateBoundaries)
{
    FgPace p{};
    const double T = 1 / 60.0, tol = 2 / 60.0;
    struct Step {
        double now;
        int late;
        double expected; // after the call
    };
    const Step steps[] = {
        {1.0, 0, 1.0 + T},           // starts the watch
        {1.0 + T, 0, 1.0 + 2 * T},   // on time
        {1.0 + 2.5 * T, 0, 1.0 + 3 * T}, // half a frame late: within the tolerance
        {1.0 + 6 * T, 1, 1.0 + 7 * T},   // three frames late: late, the watch restarts
        {1.0 + 6.2 * T, 0, 1.0 + 8 * T},   // early, but by less than a period
        {1.0 + 6.4 * T, 0, 1.0 + 7.4 * T}, // due at 1 + 8 T: more than a period early, restarted
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.now);
        EXPECT_EQ(fg_pace_note(&p, s.now, T, tol), s.late);
        EXPECT_NEAR(p.expected, s.expected, 1e-12);
    }
    FgPace q{};
    EXPECT_EQ(fg_pace_note(&q, 1, 0, tol), 0) << "no period";
    EXPECT_EQ(q.started, 0u);
    // The tolerance at its edge (times exact in binary): a boundary exactly the tolerance after its
    // due time is on time, one later than that is late.
    FgPace e{};
    EXPECT_EQ(fg_pace_note(&e, 1.0, 0.25, 0.5), 0);
    EXPECT_EQ(fg_pace_note(&e, 1.75, 0.25, 0.5), 0) << "due at 1.25, 0.5 s later: exactly the tolerance";
    EXPECT_DOUBLE_EQ(e.expected, 1.5);
    EXPECT_EQ(fg_pace_note(&e, 2.0009765625, 0.25, 0.5), 1) << "due at 1.5, 2^-10 s past the tolerance";
    EXPECT_DOUBLE_EQ(e.expected, 2.2509765625);
}

TEST(FgCeiling, TripsAndRecovers)
{
    FgCeiling c;
    fg_ceiling_init(&c, 15, 2);
    EXPECT_EQ(fg_ceiling_get(&c, 0), 15);
    fg_ceiling_trip(&c, 4, 10);
    EXPECT_EQ(c.current, 3) << "one below the failing count";
    EXPECT_EQ(fg_ceiling_get(&c, 11.9), 3);
    EXPECT_EQ(fg_ceiling_get(&c, 12.0), 4) << "one back every interval";
    fg_ceiling_trip(&c, 1, 20);
    EXPECT_EQ(c.current, 1) << "never below one";
    EXPECT_EQ(fg_ceiling_get(&c, 24), 3) << "4 s later";
    fg_ceiling_trip(&c, 9, 30);
    EXPECT_EQ(c.current, 3) << "a count above the ceiling does not raise it";
    fg_ceiling_trip(&c, 3, 30.5);
    EXPECT_EQ(c.current, 2) << "a count equal to the ceiling lowers it by one";
    fg_ceiling_trip(&c, 0, 31);
    EXPECT_DOUBLE_EQ(c.last_change, 30.5) << "no count, no change";
    EXPECT_EQ(fg_ceiling_get(&c, 1000), 15) << "stops at the maximum";
}

} // namespace

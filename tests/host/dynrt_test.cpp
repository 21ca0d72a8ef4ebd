// Tests of the render-thread cost governor driven by synthetic samples: thin windows, a full queue,
// two over-budget windows, the fast descent, guest-bound windows, two strikes with undo and block,
// and gaps that subtract the queue wait. Expected levels are worked by hand from the governor's rules.
#include "host/dynrt.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr double kPeriod = 1.0 / 60.0;

struct Win {
    double load = 0.5;     // render cost per frame / period
    double wait_share = 0; // queue wait / interval
    double slow = 1.0;     // interval / period
    int rendered = 15;     // frames rendered in the 15 VBlanks of a window
    double cost_of_interval = -1; // when set, the cost per frame as a share of the interval
};

// One 0.25 s window: 15 VBlanks.
int window(DynrtState *s, double *now, const Win &w)
{
    int level = s->level;
    for (int i = 0; i < 15; ++i) {
        double interval = kPeriod * w.slow;
        *now += interval;
        double cost = w.cost_of_interval >= 0 ? w.cost_of_interval * interval : w.load * kPeriod;
        DynrtSample x{kPeriod, interval, i < w.rendered ? 1 : 0, i < w.rendered ? cost : 0,
                      w.wait_share * interval, 0, 0};
        level = dynrt_sample(s, *now, &x);
    }
    return level;
}

TEST(Dynrt, ThinWindowIsNotJudged)
{
    DynrtState s;
    double now = 50;
    dynrt_init(&s, nullptr, 1, 4, 4);
    Win w;
    w.rendered = 3;
    w.load = 3.0; // would be far over budget
    EXPECT_EQ(window(&s, &now, w), 4);
    EXPECT_EQ(s.thin_windows, 1u);
    EXPECT_EQ(s.windows, 1u);
    EXPECT_STREQ(s.decision, "start");
}

TEST(Dynrt, FullQueueStepsDownAtOnce)
{
    DynrtState s;
    double now = 50;
    dynrt_init(&s, nullptr, 1, 4, 3);
    Win w;
    w.wait_share = 0.06;
    EXPECT_EQ(window(&s, &now, w), 2);
    EXPECT_STREQ(s.decision, "queue full (render thread behind)");
}

TEST(Dynrt, TwoOverBudgetWindowsStepDown)
{
    DynrtState s;
    double now = 50;
    dynrt_init(&s, nullptr, 1, 4, 4);
    Win w;
    w.load = 0.9;
    EXPECT_EQ(window(&s, &now, w), 4);
    EXPECT_STREQ(s.decision, "start");
    EXPECT_EQ(window(&s, &now, w), 3);
    EXPECT_STREQ(s.decision, "render cost over budget");
}

TEST(Dynrt, FastDescentPredictsFromArea)
{
    DynrtState s;
    double now = 50;
    dynrt_init(&s, nullptr, 1, 8, 8);
    EXPECT_EQ(dynrt_descent_target(&s, 1.2, 8), 6); // 36 x 1.2 / 64 = 0.675 <= 0.78, 49 x 1.2 / 64 > 0.78
    EXPECT_EQ(dynrt_descent_target(&s, 0.1, 2), 1);
    EXPECT_EQ(dynrt_descent_target(&s, 0.1, 1), 1);
    Win w;
    w.load = 1.2;
    EXPECT_EQ(window(&s, &now, w), 6);
    EXPECT_STREQ(s.decision, "fast descent (predicted from area)");
    EXPECT_EQ(s.fast_downs, 1u);
    // Without the descent the same window takes one level.
    DynrtState t;
    DynrtParams p;
    dynrt_default_params(&p);
    p.descent_window = 0;
    dynrt_init(&t, &p, 1, 8, 8);
    EXPECT_EQ(window(&t, &now, w), 7);
    EXPECT_STREQ(t.decision, "render cost over the interval");
}

TEST(Dynrt, GuestBoundWindowsNeverStep)
{
    struct Row {
        const char *name;
        double cost_of_interval;
    } rows[] = {{"cost half the interval", 0.5}, {"cost over budget but below 0.9 of the interval", 0.84}};
    for (const Row &r : rows) {
        DynrtState s;
        double now = 50;
        dynrt_init(&s, nullptr, 1, 4, 3);
        Win w;
        w.wait_share = 0.005;
        w.slow = 1.05;
        w.cost_of_interval = r.cost_of_interval;
        for (int i = 0; i < 40; ++i)
            EXPECT_EQ(window(&s, &now, w), 3) << r.name << " window " << i;
        EXPECT_STREQ(s.decision, "guest-bound (no step)") << r.name;
        EXPECT_EQ(s.guest_bound_windows, 40u) << r.name;
        EXPECT_EQ(s.guest_bound, 1) << r.name;
    }
}

// A cost that does not follow the resolution: the first missed step is a strike, the second undoes
// both to the level before the first and blocks down steps for 20 s.
TEST(Dynrt, TwoStrikesUndoAndBlock)
{
    DynrtState s;
    double now = 50;
    dynrt_init(&s, nullptr, 1, 4, 4);
    Win w;
    w.load = 0.9;
    window(&s, &now, w);
    EXPECT_EQ(window(&s, &now, w), 3);
    window(&s, &now, w); // settling
    window(&s, &now, w); // verification: first strike
    EXPECT_STREQ(s.decision, "down step removed less than predicted (one strike)");
    EXPECT_EQ(s.level, 3);
    EXPECT_EQ(window(&s, &now, w), 2) << "over budget for a second window";
    window(&s, &now, w); // settling
    EXPECT_EQ(window(&s, &now, w), 4);
    EXPECT_STREQ(s.decision, "two down steps did not lower the cost: undone, down steps blocked");
    EXPECT_NEAR(s.down_blocked_until - now, 20, 1e-9);
    EXPECT_EQ(s.undos, 1u);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(window(&s, &now, w), 4) << "blocked, window " << i;
}

TEST(Dynrt, StrikeExpires)
{
    DynrtState s;
    double now = 50;
    dynrt_init(&s, nullptr, 1, 4, 4);
    s.strike_pending = 1;
    s.strike_level = 4;
    s.strike_time = now;
    Win w;
    now += 2.5;
    window(&s, &now, w);
    EXPECT_EQ(s.strike_pending, 0);
}

TEST(Dynrt, GapDiscountsTheQueueWait)
{
    DynrtState s;
    double now = 50;
    dynrt_init(&s, nullptr, 1, 4, 4);
    // An interval of 5 periods of which 2 were spent waiting on the render queue: 3 periods, no gap.
    DynrtSample waited{kPeriod, 5 * kPeriod, 1, 0.5 * kPeriod, 2 * kPeriod, 0, 0};
    now += 5 * kPeriod;
    dynrt_sample(&s, now, &waited);
    EXPECT_EQ(s.win_vblanks, 1);
    DynrtSample gap{kPeriod, 5 * kPeriod, 1, 0.5 * kPeriod, 0, 0, 0};
    now += 5 * kPeriod;
    dynrt_sample(&s, now, &gap);
    EXPECT_STREQ(s.decision, "gap");
    EXPECT_EQ(s.win_vblanks, 0);
    EXPECT_EQ(s.held_windows, 1u);
    EXPECT_NEAR(s.hold_until, now + 1.0, 1e-12);
}

TEST(Dynrt, HeadroomStepsUpAfterTheDwell)
{
    DynrtState s;
    double now = 50;
    dynrt_init(&s, nullptr, 1, 4, 2);
    Win w;
    w.load = 0.3; // 0.3 x (9/4 x 0.8 + 0.2) = 0.6 <= 0.7
    int level = 2;
    int windows = 0;
    while (level == 2 && windows < 100) {
        level = window(&s, &now, w);
        ++windows;
    }
    EXPECT_EQ(level, 3);
    EXPECT_EQ(windows, 12) << "3 s of headroom in 0.25 s windows";
    EXPECT_STREQ(s.decision, "headroom");
    EXPECT_EQ(s.descent_armed, 0);
}

TEST(Dynrt, ForceArmAndBlocked)
{
    DynrtState s;
    dynrt_init(&s, nullptr, 2, 6, 6);
    EXPECT_EQ(dynrt_force(&s, 9), 6);
    EXPECT_STREQ(s.decision, "forced");
    EXPECT_EQ(dynrt_force(&s, -1), 6);
    EXPECT_EQ(s.forced, 0);
    s.descent_armed = 0;
    s.descent_used = 1;
    dynrt_arm_descent(&s);
    EXPECT_EQ(s.descent_armed, 1);
    EXPECT_EQ(s.descent_used, 0);
    s.up_blocked_until[5] = 30;
    EXPECT_DOUBLE_EQ(dynrt_up_blocked_s(&s, 5, 25), 5);
    EXPECT_EQ(dynrt_up_blocked_s(&s, 5, 31), 0);
    EXPECT_EQ(dynrt_up_blocked_s(&s, 40, 0), 0);
}

} // namespace

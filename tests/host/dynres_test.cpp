// Tests of the main-thread dynamic-resolution governor driven by synthetic frame-time samples: the
// down step and its settling window, misses with undo and growing down blocks, relapse blocks,
// headroom and the up step, gaps and runs of long frames, holds and forcing. Expected levels and loads are worked by hand
// from the governor's rules (area prediction: load x (to^2/from^2 x share + 1 - share)).
#include "host/dynres.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

constexpr double kPeriod = 1.0 / 60.0;

struct Clock {
    double now = 100.0;
};

// Feeds one half-second window (30 VBlanks) with the given load and late frames; returns the level
// after its last sample.
int window(DynresState *s, Clock *c, double load, int late, double idle_busy = -1)
{
    int level = s->level;
    for (int i = 0; i < 30; ++i) {
        c->now += kPeriod;
        DynresSample x{kPeriod, i < late ? kPeriod * 1.2 : kPeriod, idle_busy >= 0 ? idle_busy : load * kPeriod, 0};
        level = dynres_sample(s, c->now, &x);
    }
    return level;
}

TEST(Dynres, InitClampsAndPredicts)
{
    DynresState s;
    EXPECT_STREQ(dynres_init(&s, nullptr, 0, 40, 50), "start");
    EXPECT_EQ(s.ceiling, 32);
    EXPECT_EQ(s.floor, 1);
    EXPECT_EQ(s.level, 32);
    dynres_init(&s, nullptr, 5, 3, 1);
    EXPECT_EQ(s.floor, 3);
    EXPECT_EQ(s.level, 3);
    dynres_init(&s, nullptr, 1, 4, 4);
    EXPECT_DOUBLE_EQ(dynres_predict(&s, 0.95, 4, 3), 0.95 * (9.0 / 16.0 * 0.6 + 0.4));
    EXPECT_DOUBLE_EQ(dynres_predict(&s, 0.5, 0, 3), 0.5);
    EXPECT_EQ(dynres_up_blocked_s(&s, 33, 0), 0);
    dynres_note_step_cost(&s, 0.014);
    EXPECT_DOUBLE_EQ(s.step_cost, 0.004 + (0.014 - 0.004) * 0.3);
    dynres_note_step_cost(&s, -1);
    EXPECT_DOUBLE_EQ(s.step_cost, 0.004 + (0.014 - 0.004) * 0.3);
}

TEST(Dynres, BusyWindowStepsDownAndTheNextWindowSettles)
{
    DynresState s;
    Clock c;
    dynres_init(&s, nullptr, 1, 4, 4);
    EXPECT_EQ(window(&s, &c, 0.95, 2), 3); // predicted 0.70 <= 0.8 at level 3
    EXPECT_STREQ(s.decision, "busy with late frames");
    EXPECT_EQ(s.downs, 1u);
    EXPECT_EQ(window(&s, &c, 0.95, 8), 3) << "the window after a step is not judged";
}

TEST(Dynres, BusyTwoWindowsInARow)
{
    DynresState s;
    Clock c;
    dynres_init(&s, nullptr, 1, 4, 4);
    EXPECT_EQ(window(&s, &c, 0.93, 0), 4);
    EXPECT_EQ(window(&s, &c, 0.93, 0), 3);
    EXPECT_STREQ(s.decision, "busy for two windows");
}

// A load that does not follow the resolution: every down step misses, is undone after 1 s, and the
// down block doubles from 30 s up to 480 s; a miss more than 300 s after the previous one (after a
// block of 480 s) starts again at 30 s.
TEST(Dynres, MissesUndoAndBlockDownSteps)
{
    DynresState s;
    Clock c;
    dynres_init(&s, nullptr, 1, 4, 4);
    std::vector<double> blocks, next_holds;
    std::vector<std::string> after_miss;
    const char *prev = s.decision;
    double miss_at = 0;
    for (int w = 0; w < 2400 && blocks.size() < 7; ++w) {
        window(&s, &c, 0.95, 2);
        if (s.decision != prev && std::string(s.decision) == "down step did not lower the load (not resolution-bound)") {
            blocks.push_back(s.down_blocked_until - c.now);
            next_holds.push_back(s.miss_hold);
            miss_at = c.now;
            EXPECT_EQ(s.level, 3);
        }
        if (s.decision != prev && std::string(s.decision) == "undo") {
            EXPECT_EQ(s.level, 4);
            EXPECT_GE(c.now - miss_at, 1.0);
            EXPECT_LT(c.now - miss_at, 1.0 + 0.5 + 1e-6) << "at the first window close a second after the miss";
        }
        prev = s.decision;
    }
    const double want[] = {30, 60, 120, 240, 480, 30, 60};
    ASSERT_EQ(blocks.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i)
        EXPECT_NEAR(blocks[i], want[i], 1e-6) << "miss " << i;
    const double want_next[] = {60, 120, 240, 480, 480, 60, 120}; // capped at 480
    for (size_t i = 0; i < std::size(want_next); ++i)
        EXPECT_NEAR(next_holds[i], want_next[i], 1e-6) << "miss " << i;
    EXPECT_EQ(s.undos, 6u) << "the seventh miss is not undone yet";
}

TEST(Dynres, MissHoldStartsAgainAfterTheResetTime)
{
    DynresState s;
    dynres_init(&s, nullptr, 1, 4, 4);
    s.miss_hold = 240;
    s.last_miss = 0;
    Clock c;
    c.now = 400; // more than 300 s after the last miss
    window(&s, &c, 0.95, 2);
    window(&s, &c, 0.95, 2);
    window(&s, &c, 0.95, 2);
    EXPECT_STREQ(s.decision, "down step did not lower the load (not resolution-bound)");
    EXPECT_NEAR(s.down_blocked_until - c.now, 30, 1e-6);
}

TEST(Dynres, HeadroomStepsUpOnAFrameWithRoom)
{
    DynresState s;
    Clock c;
    dynres_init(&s, nullptr, 1, 4, 2);
    // 0.4 x (9/4 x 0.6 + 0.4) = 0.70 <= 0.75: each window adds its 0.5 s of headroom.
    for (int w = 0; w < 5; ++w) {
        EXPECT_EQ(window(&s, &c, 0.4, 0), 2);
        EXPECT_EQ(s.up_ready, 0) << w;
    }
    EXPECT_EQ(window(&s, &c, 0.4, 0), 2);
    EXPECT_EQ(s.up_ready, 1);
    c.now += kPeriod;
    DynresSample tight{kPeriod, kPeriod, kPeriod - 0.003, 0}; // 3 ms idle, below the 4 ms step cost
    EXPECT_EQ(dynres_sample(&s, c.now, &tight), 2);
    c.now += kPeriod;
    DynresSample roomy{kPeriod, kPeriod, 0.4 * kPeriod, 0};
    EXPECT_EQ(dynres_sample(&s, c.now, &roomy), 3);
    EXPECT_STREQ(s.decision, "headroom");
    EXPECT_EQ(s.ups, 1u);
}

TEST(Dynres, OneLateFrameResetsHeadroom)
{
    DynresState s;
    Clock c;
    dynres_init(&s, nullptr, 1, 4, 2);
    window(&s, &c, 0.4, 0);
    window(&s, &c, 0.4, 0);
    EXPECT_NEAR(s.headroom, 1.0, 1e-9);
    window(&s, &c, 0.4, 1);
    EXPECT_EQ(s.headroom, 0);
}

// Stepping up to a level and leaving it within 10 s blocks it for 10 s, then 20, ... up to 160; 60 s
// at a level returns its block length to 10 s.
TEST(Dynres, RelapseBlocksTheLevel)
{
    DynresState s;
    Clock c;
    dynres_init(&s, nullptr, 1, 3, 2);
    s.level_entry[3] = c.now; // just stepped up to 3
    s.level = 3;
    s.last_change = c.now;
    s.last_change_up = 1;
    EXPECT_EQ(window(&s, &c, 0.95, 2), 2);
    EXPECT_EQ(s.relapses, 1u);
    EXPECT_NEAR(dynres_up_blocked_s(&s, 3, c.now), 10, 1e-9);
    EXPECT_EQ(s.up_block_len[3], 20);
    for (double want : {20.0, 40.0, 80.0, 160.0, 160.0}) {
        s.level_entry[3] = c.now;
        s.level = 3;
        s.last_down = -1e9;
        s.step_pending = 0;
        s.down_blocked_until = 0;
        window(&s, &c, 0.95, 2);
        EXPECT_EQ(s.level, 2);
        EXPECT_NEAR(dynres_up_blocked_s(&s, 3, c.now), want, 1e-9);
    }
    // Settle: 60 s at level 3 before a window closes there resets its block length.
    s.level = 3;
    s.step_pending = 0;
    s.level_entry[3] = c.now - 60;
    window(&s, &c, 0.5, 0);
    EXPECT_EQ(s.up_block_len[3], 10);
}

TEST(Dynres, GapHoldsSamplingForASecond)
{
    DynresState s;
    Clock c;
    dynres_init(&s, nullptr, 1, 4, 4);
    for (int i = 0; i < 10; ++i) {
        c.now += kPeriod;
        DynresSample x{kPeriod, kPeriod, 0.95 * kPeriod, 0};
        dynres_sample(&s, c.now, &x);
    }
    c.now += 5 * kPeriod;
    DynresSample gap{kPeriod, 5 * kPeriod, 0.01, 0};
    EXPECT_EQ(dynres_sample(&s, c.now, &gap), 4);
    EXPECT_STREQ(s.decision, "gap");
    EXPECT_NEAR(s.hold_until, c.now + 1.0, 1e-12);
    EXPECT_EQ(s.win_frames, 0);
    EXPECT_EQ(s.held_windows, 1u);
    // Within the hold nothing accumulates, even busy late frames.
    window(&s, &c, 0.99, 30);
    EXPECT_EQ(s.level, 4);
    EXPECT_EQ(s.windows, 0u);
    window(&s, &c, 0.5, 0);
    window(&s, &c, 0.5, 0); // past the hold: counted again
    EXPECT_GE(s.windows, 1u);
}

// The window of a slow run, as its frame report gives it: about 15 frames a second (the sample's
// window at 4x on llvmpipe over two cores), the host busy all of each frame. Frames over four periods
// that follow each other are load, not hitches, also when their times straddle the four-period line;
// the first window that counts them steps to the floor (no level above it is predicted at or below
// 0.8). Only a first long frame, more than twice the one before it, is taken for a hitch and holds
// a second.
TEST(Dynres, ARunOfLongFramesIsLoadNotAHitch)
{
    struct Row {
        const char *name;
        double a, b; // frame times, alternating
        int frames;  // samples until the step
        const char *first;
    };
    const Row rows[] = {
        {"steady 66.7 ms", 4.0 * kPeriod + 1e-6, 4.0 * kPeriod + 1e-6, 1 + 14 + 30, "gap"},
        {"62 and 72 ms in turn", 0.062, 0.072, 30, "start"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        DynresState s;
        Clock c;
        dynres_init(&s, nullptr, 1, 4, 4);
        int level = 4;
        int frames = 0;
        const char *first = nullptr;
        while (level == 4 && frames < 200) {
            const double t = frames % 2 ? r.b : r.a;
            c.now += t;
            DynresSample x{kPeriod, t, t, 0};
            level = dynres_sample(&s, c.now, &x);
            if (!first)
                first = s.decision;
            frames++;
        }
        EXPECT_STREQ(first, r.first);
        EXPECT_EQ(level, 1);
        EXPECT_STREQ(s.decision, "busy with late frames");
        EXPECT_EQ(frames, r.frames);
    }
}

TEST(Dynres, ForceAndRelease)
{
    DynresState s;
    Clock c;
    dynres_init(&s, nullptr, 2, 4, 4);
    EXPECT_EQ(dynres_force(&s, 1), 2) << "clamped to the floor";
    EXPECT_STREQ(s.decision, "forced");
    EXPECT_EQ(window(&s, &c, 0.2, 0), 2) << "a forced level does not move";
    EXPECT_EQ(s.windows, 0u);
    EXPECT_EQ(dynres_force(&s, 0), 2);
    EXPECT_STREQ(s.decision, "force released");
    EXPECT_EQ(s.forced, 0);
}

} // namespace

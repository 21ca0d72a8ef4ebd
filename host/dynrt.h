// dynrt: the render-thread cost governor of dynamic resolution. While the GL render thread runs, the
// main thread's busy time no longer shows the cost of drawing, so this governor judges the render
// thread's cost per rendered frame against the VBlank period and the time the main thread waited on
// the render queue. It recognises guest-bound windows (no step then), verifies down steps with two
// strikes, and can descend several levels at once after a disruption. Pure functions of a DynrtState;
// times in seconds on the caller's monotonic clock. Main thread only.
#pragma once

#include <cstdint>

constexpr int DYNRT_MAX_LEVEL = 32;

struct DynrtParams {
    double window;            // a window closes at this many seconds of sampled periods
    double budget_margin;     // over budget at load >= 1 - margin
    int over_windows;         // over-budget windows in a row for an ordinary down step
    double severe_load;       // a load at or above this steps down at once
    double queue_full;        // a queue-wait share at or above this is over budget at once
    double queue_idle;        // below this the queue is not the limit
    double guest_slow_ratio;  // frames this much slower than the period may mean a guest-bound window
    double guest_cost_ratio;  // ... when the cost per frame is below this share of the interval
    double up_load;           // predicted load at the next level must be at most this
    double up_headroom;       // seconds of headroom before an up step
    double up_dwell;          // seconds since the last change before an up step
    double miss_ratio;        // a down step missed when the load fell by less than this share of the prediction
    double miss_hold_base;    // first block of down steps after two misses, s (doubles)
    double miss_hold_max;
    double miss_hold_reset;
    double strike_expiry;     // a single miss is forgotten after this many seconds
    double relapse_window;    // leaving a level this soon after reaching it blocks it
    double up_block_base;
    double up_block_max;
    double level_settle;
    double initial_share;     // resolution-bound share of the render cost at start
    double share_rate;
    double gap_ratio;         // an interval (less queue wait) above period x this is a gap
    double gap_hold;
    double min_render_ratio;  // fewer rendered frames than this share of the VBlanks: thin window
    double descent_window;    // seconds a fast descent stays armed; <= 0 disables it
    double descent_load;      // a fast descent goes to the highest level predicted (by area) at or below this
};

struct DynrtState {
    DynrtParams p;
    int floor, ceiling, level, forced;
    double share;
    double win_period, win_interval, win_cost, win_wait, win_fg;
    int win_vblanks, win_frames;
    double last_load, last_wait_share, last_guest_rate, last_load_no_fg;
    int last_valid, guest_bound, over;
    int over_count;
    double hold_until, headroom, last_change, last_down;
    double level_entry[DYNRT_MAX_LEVEL + 1];
    double up_blocked_until[DYNRT_MAX_LEVEL + 1];
    double up_block_len[DYNRT_MAX_LEVEL + 1];
    double down_blocked_until, miss_hold, last_miss;
    int step_pending, step_from, step_to, windows_since_step, step_was_down;
    double load_before, predicted, wait_before;
    int strike_pending, strike_level;
    double strike_time;
    int descent_armed, descent_used;
    double descent_deadline;
    uint64_t downs, ups, undos, relapses, windows, held_windows, guest_bound_windows, thin_windows, fast_downs;
    const char *decision; // static text
    double decision_time;
};

struct DynrtSample {
    double period;   // target duration of one VBlank, s
    double interval; // wall time since the previous VBlank, s
    int frames;      // frames the render thread finished since the last sample
    double cost;     // the render thread's busy time for them, frame generation included, s
    double wait;     // time the main thread waited on the render thread, s
    int skip;        // the VBlank must not count
    double fg_cost;  // part of the cost spent on generated frames, s
};

void dynrt_default_params(DynrtParams *p);
// Starts at `start` within floor..ceiling (clamped to 1..32); returns "start".
const char *dynrt_init(DynrtState *s, const DynrtParams *p, int floor, int ceiling, int start);
// One VBlank; returns the level to use. A null sample or non-positive period changes nothing.
int dynrt_sample(DynrtState *s, double now, const DynrtSample *sample);
void dynrt_hold(DynrtState *s, double now, double seconds);
// Pins the level (clamped); 0 or below releases. Returns the level.
int dynrt_force(DynrtState *s, int level);
// Arms the fast descent (after a disruption); nothing when its window is 0 or less.
void dynrt_arm_descent(DynrtState *s);
double dynrt_predict(const DynrtState *s, double load, int from, int to);
// The highest level below `level` whose area-predicted load is at most the descent load; the floor
// when none qualifies and the floor is below the level, else the level.
int dynrt_descent_target(const DynrtState *s, double load, int level);
double dynrt_up_blocked_s(const DynrtState *s, int level, double now);

// dynres: the main-thread dynamic-resolution governor, pure functions of a DynresState. Its host side
// (set-up, level application, status, trace, the host frame's sampling) is dynres_host.cpp.
#include "host/dynres.h"

#include <algorithm>
#include <cstring>

namespace {

// Steps a resolution level up or down from how much of each frame period the host spends busy.
// dynres_sample adds frames to a window; close_window turns a full one into a load, checks the
// last step against its prediction, then steps down at once or sets up_ready, and a later
// dynres_sample call with spare time takes the up step. Holds and forced levels throw the open
// window away. All state sits in the caller's DynresState, which dynres_init must fill first, and
// times must come from one clock. NEVER is a time so far back that elapsed-time tests against it
// pass.
constexpr double NEVER = -1e9;

// Keeps the pointer without copying, so the text must outlive the state; callers here pass
// literals.
void decide(DynresState *s, const char *text, double now)
{
    s->decision = text;
    s->decision_time = now;
}

// Also drops the pending step check, so a step interrupted by a hold is neither judged nor used
// for learning. Blocks and a scheduled undo stay. Held windows count only if they had frames, so a
// long hold counts once.
void discard_window(DynresState *s, bool count_held)
{
    if (count_held && s->win_frames > 0)
        s->held_windows += 1;
    s->win_period = s->win_busy = s->win_interval = 0;
    s->win_frames = s->win_late = 0;
    s->prev_load = -1;
    s->headroom = 0;
    s->up_ready = 0;
    s->step_pending = 0;
}

int step_up(DynresState *s, double now, double load, int to)
{
    s->step_pending = 1;
    s->step_from = s->level;
    s->step_to = to;
    s->windows_since_step = 0;
    s->step_was_down = 0;
    s->load_before = load;
    // The prediction needs the old level, so it comes before the level changes.
    s->predicted = dynres_predict(s, load, s->level, to);
    s->level = to;
    // Starts the relapse clock: step_down blocks this level if it is left again too soon.
    s->level_entry[to] = now;
    s->last_change = now;
    s->last_change_up = 1;
    s->headroom = 0;
    s->up_ready = 0;
    s->prev_load = -1;
    s->ups += 1;
    decide(s, "headroom", now);
    return s->level;
}

// Needs a level above the floor. It may skip levels: at level 8 with load 1.1 and share 0.6, level
// 7 predicts 0.95, 6 predicts 0.81 and 5 predicts 0.70, so with the default target of 0.8 it goes
// to 5. If no level fits, it takes the floor.
void step_down(DynresState *s, double now, double load, const char *reason)
{
    int target = s->floor;
    for (int e = s->level - 1; e >= s->floor; --e) {
        if (dynres_predict(s, load, s->level, e) <= s->p.down_target_load) {
            target = e;
            break;
        }
    }
    int lv = s->level;
    // A level left soon after step_up reached it is blocked, and the next block is twice as long:
    // by default 10, 20, 40 seconds, up to 160.
    if (now - s->level_entry[lv] < s->p.relapse_window) {
        s->up_blocked_until[lv] = now + s->up_block_len[lv];
        s->up_block_len[lv] = std::min(2 * s->up_block_len[lv], s->p.up_block_max);
        s->relapses += 1;
    }
    s->level_entry[lv] = NEVER;
    s->step_pending = 1;
    s->step_from = lv;
    s->step_to = target;
    s->windows_since_step = 0;
    s->step_was_down = 1;
    s->load_before = load;
    s->predicted = dynres_predict(s, load, lv, target);
    s->level = target;
    s->last_down = s->last_change = now;
    s->last_change_up = 0;
    s->headroom = 0;
    s->up_ready = 0;
    s->prev_load = -1;
    s->downs += 1;
    decide(s, reason, now);
}

int close_window(DynresState *s, double now)
{
    const double period_sum = s->win_period;
    const double load = s->win_busy / period_sum;
    const int late = s->win_late;
    s->last_load = load;
    s->last_late = late;
    s->last_rate = s->win_interval > 0 ? s->win_frames / s->win_interval : 0;
    s->last_valid = 1;
    s->windows += 1;
    s->win_period = s->win_busy = s->win_interval = 0;
    s->win_frames = s->win_late = 0;

    // A step is judged on the second window after it: the first still carries the change itself.
    bool settling = false;
    if (s->step_pending) {
        s->windows_since_step += 1;
        if (s->windows_since_step == 1) {
            settling = true;
        } else {
            s->step_pending = 0;
            // Worked example: a fall from 1.1 to a predicted 0.70 is 0.40, so by default a real
            // fall under 0.12 is a miss. Further down steps are then blocked and the old level is
            // scheduled to return.
            double predicted_fall = s->load_before - s->predicted;
            double actual_fall = s->load_before - load;
            if (s->step_was_down && predicted_fall > 0 && actual_fall < predicted_fall * s->p.miss_ratio) {
                double len = now - s->last_miss > s->p.miss_hold_reset ? s->p.miss_hold_base : s->miss_hold;
                s->down_blocked_until = now + len;
                s->miss_hold = std::min(2 * len, s->p.miss_hold_max);
                s->last_miss = now;
                s->undo_level = s->step_from;
                s->undo_time = now + s->p.undo_delay;
                decide(s, "down step did not lower the load (not resolution-bound)", now);
            } else if (s->load_before > 0.05 && s->step_to != s->step_from) {
                // Solves the area rule for the share. From level 4 to 3 the area is 0.5625; a load
                // going from 1.0 to 0.65 gives -0.35 / -0.4375 = 0.8, and the default rate moves a
                // share of 0.6 to 0.66. The conditions above keep both divisors away from zero.
                double area = double(s->step_to) * s->step_to / (double(s->step_from) * s->step_from);
                double share = (load / s->load_before - 1) / (area - 1);
                share = std::clamp(share, 0.1, 0.95);
                s->share += (share - s->share) * s->p.share_rate;
            }
        }
    }
    bool undo_pending = false;
    // Levels start at 1, so 0 means no undo is scheduled. Until it is due, windows lead to no new
    // step.
    if (s->undo_level != 0) {
        if (now >= s->undo_time) {
            int target = std::clamp(s->undo_level, s->floor, s->ceiling);
            s->undo_level = 0;
            if (target != s->level) {
                s->undos += 1;
                s->level = target;
                s->last_change = now;
                s->last_change_up = 1;
                s->prev_load = -1;
                s->headroom = 0;
                s->up_ready = 0;
                decide(s, "undo", now);
                return s->level;
            }
        } else {
            undo_pending = true;
        }
    }
    // A level that lasted gets its short block back. Levels whose entry is NEVER pass this test at
    // once.
    if (now - s->level_entry[s->level] >= s->p.level_settle) {
        s->up_block_len[s->level] = s->p.up_block_base;
        s->level_entry[s->level] = NEVER;
    }
    const double previous = s->prev_load;
    s->prev_load = load;
    if (settling || undo_pending)
        return s->level;

    // With the defaults, load 0.9 with two late frames is enough at once; without them the load
    // must exceed 0.92 in two windows running. A previous load of -1 cannot meet the second rule.
    const bool busy = (load >= s->p.busy_load && late >= s->p.busy_late) ||
                      (load > s->p.busy_load_twice && previous > s->p.busy_load_twice);
    if (busy) {
        s->headroom = 0;
        s->up_ready = 0;
        if (s->level > s->floor && now >= s->down_blocked_until &&
            (now - s->last_down >= s->p.down_dwell || late >= s->p.down_late_override))
            step_down(s, now, load, late < s->p.busy_late ? "busy for two windows" : "busy with late frames");
        return s->level;
    }
    // Also keeps the level + 1 index below within the arrays.
    if (s->level >= s->ceiling) {
        s->headroom = 0;
        s->up_ready = 0;
        return s->level;
    }
    if (late > 0) {
        s->headroom = 0;
    } else {
        // Clean windows add their length to the headroom; one that fails starts it again. From
        // level 4 to 5 with share 0.6 the load grows by 1.3375, so 0.5 predicts 0.67 and passes
        // the default 0.75, while 0.57 predicts 0.76 and does not.
        double predicted = dynres_predict(s, load, s->level, s->level + 1);
        s->headroom = predicted <= s->p.up_load ? s->headroom + period_sum : 0;
    }
    double dwell = s->last_change_up ? s->p.dwell_after_up : s->p.dwell_after_down;
    s->up_ready = s->headroom >= s->p.up_headroom - 1e-9 && now - s->last_change >= dwell &&
                  now >= s->up_blocked_until[s->level + 1];
    return s->level;
}

} // namespace

// The values are positional, so their order must follow the fields of DynresParams.
void dynres_default_params(DynresParams *p)
{
    *p = DynresParams{0.5,  1.1,   4.0, 1.0, 0.9,  2,    0.92, 0.8,  2.0, 6,    0.3,  1.0, 30.0,
                      480.0, 300.0, 0.75, 3.0, 3.0, 5.0, 10.0, 10.0, 160.0, 60.0, 0.6, 0.3, 0.004};
}

const char *dynres_init(DynresState *s, const DynresParams *p, int floor, int ceiling, int start)
{
    // Clears s->p as well, so p must not point into the same state.
    std::memset(s, 0, sizeof *s);
    if (p)
        s->p = *p;
    else
        dynres_default_params(&s->p);
    // The ceiling is fixed first, then the floor against it, then the start: floor 10 with ceiling
    // 4 gives 4 for both.
    s->ceiling = std::clamp(ceiling, 1, DYNRES_MAX_LEVEL);
    s->floor = std::clamp(floor, 1, s->ceiling);
    s->level = std::clamp(start, s->floor, s->ceiling);
    s->share = s->p.initial_share;
    s->prev_load = -1;
    s->last_change = s->last_down = s->last_miss = NEVER;
    s->miss_hold = s->p.miss_hold_base;
    s->step_cost = s->p.initial_step_cost;
    for (int i = 0; i <= DYNRES_MAX_LEVEL; ++i) {
        s->level_entry[i] = NEVER;
        s->up_block_len[i] = s->p.up_block_base;
        s->up_blocked_until[i] = 0;
    }
    s->decision = "start";
    return s->decision;
}

int dynres_sample(DynresState *s, double now, const DynresSample *x)
{
    if (s->forced || !x || !(x->period > 0))
        return s->level;
    // A long frame that also takes more than twice the one before it is a hitch (a disc wait, a
    // shader build); long frames that follow each other at a like pace are a run too slow for its
    // level (under a quarter of the frame rate), which the windows must see.
    const bool hitch = x->interval > s->p.gap_ratio * x->period && x->interval > 2 * s->last_interval;
    // Stored after the hitch test, which needs the previous value, and before the early returns,
    // so held frames count as the one before too. With a 16.7 ms period, 100 ms after 17 ms is a
    // hitch, but a second 100 ms is load.
    s->last_interval = x->interval;
    if (x->skip || now < s->hold_until) {
        discard_window(s, true);
        return s->level;
    }
    if (hitch) {
        dynres_hold(s, now, s->p.gap_hold);
        decide(s, "gap", now);
        return s->level;
    }
    double busy = std::max(x->busy, 0.0);
    // An up step is taken on a frame with room for the step's own cost.
    if (s->up_ready && x->period - busy >= s->step_cost && s->level < s->ceiling)
        return step_up(s, now, s->last_load, s->level + 1);
    s->win_period += x->period;
    s->win_busy += busy;
    s->win_interval += x->interval;
    s->win_frames += 1;
    if (x->interval > x->period * s->p.late_ratio)
        s->win_late += 1;
    // The small tolerance lets 25 periods of 20 ms close a 0.5 s window even if their sum rounds
    // just below it.
    if (s->win_period >= s->p.window - 1e-9)
        return close_window(s, now);
    return s->level;
}

void dynres_hold(DynresState *s, double now, double seconds)
{
    // Taking the later end means a short hold cannot cut a longer one; negative seconds count as
    // zero but still discard the window.
    s->hold_until = std::max(s->hold_until, now + std::max(seconds, 0.0));
    discard_window(s, true);
}

int dynres_force(DynresState *s, int level)
{
    // Releasing keeps the pinned level, and judging resumes from there with an empty window.
    if (level <= 0) {
        s->forced = 0;
        decide(s, "force released", s->decision_time);
        discard_window(s, false);
        return s->level;
    }
    s->level = std::clamp(level, s->floor, s->ceiling);
    s->forced = s->level;
    // Without this, an undo scheduled earlier would move the level after the release.
    s->undo_level = 0;
    decide(s, "forced", s->decision_time);
    discard_window(s, false);
    return s->level;
}

double dyn_area_predict(double load, double share, int from, int to)
{
    if (from <= 0 || to <= 0)
        return load;
    // Example: from level 2 to 3 the area is 2.25, so load 0.4 with share 0.6 becomes 0.4 * (1.35
    // + 0.4) = 0.7.
    double area = double(to) * to / (double(from) * from);
    return load * (area * share + (1 - share));
}

double dynres_predict(const DynresState *s, double load, int from, int to)
{
    return dyn_area_predict(load, s->share, from, to);
}

double dynres_up_blocked_s(const DynresState *s, int level, double now)
{
    if (level < 0 || level > DYNRES_MAX_LEVEL)
        return 0;
    return std::max(s->up_blocked_until[level] - now, 0.0);
}

void dynres_note_step_cost(DynresState *s, double seconds)
{
    // A running average that takes 30 % of the difference: a cost of 4 ms and a measured 10 ms
    // give 5.8 ms, which dynres_sample then requires as spare time before an up step.
    if (seconds > 0)
        s->step_cost += (seconds - s->step_cost) * 0.3;
}


// dynrt: the render-thread cost governor (pure functions of a DynrtState). Main thread only.
#include "host/dynrt.h"

#include <algorithm>
#include <cstring>

#include "host/dynres.h"

namespace {

// Gathers samples into windows and turns each usable window into a load, the render cost per frame
// over one VBlank period, and a share of time spent waiting on the queue. rt_close_window first
// judges the previous step from these, then steps down when over budget or collects headroom for a
// step up. Holds and gaps throw away the partial window. No clock is read: the caller passes now,
// which must come from one steady clock, and dynrt_init has to run first. NEVER stands for a time
// so long ago that any waiting period has passed.
constexpr double NEVER = -1e9;

void decide(DynrtState *s, const char *text, double now)
{
    s->decision = text;
    s->decision_time = now;
}

// Also forgets a step not yet judged, as the load after an interruption cannot be compared with
// the load before it. A pending strike is kept.
void clear_window(DynrtState *s, bool count_held)
{
    if (count_held && s->win_vblanks > 0)
        s->held_windows += 1;
    s->win_period = s->win_interval = s->win_cost = s->win_wait = s->win_fg = 0;
    s->win_vblanks = s->win_frames = 0;
    s->over_count = 0;
    s->headroom = 0;
    s->step_pending = 0;
}

// Area rule: the cost of a frame follows the pixel count, level squared.
int descent_walk(const DynrtState *s, double load, int level)
{
    // With load 1.5 at level 6 and a descent_load of 0.8, level 5 predicts 25/36 of 1.5 = 1.04 and
    // level 4 predicts 0.67, so 4 is returned. The floor is returned untested when nothing above
    // it fits.
    for (int i = level - 1; i > s->floor; --i)
        if (s->p.descent_load >= double(i) * i * load / (double(level) * level))
            return i;
    return s->floor;
}

void rt_step(DynrtState *s, double now, int to, bool down, double load, double wait, const char *text)
{
    int from = s->level;
    // Records the load before and the load expected after, which rt_close_window compares with
    // what it measures later.
    s->step_pending = 1;
    s->step_from = from;
    s->step_to = to;
    s->windows_since_step = 0;
    s->step_was_down = down ? 1 : 0;
    s->load_before = load;
    s->wait_before = wait;
    s->predicted = dynrt_predict(s, load, from, to);
    if (down) {
        // level_entry is set by up steps, so this catches a climb that had to be taken back soon.
        // The level is then blocked, and the block doubles each time up to up_block_max: 20 s,
        // then 40 s.
        if (now - s->level_entry[from] < s->p.relapse_window) {
            s->up_blocked_until[from] = now + s->up_block_len[from];
            s->up_block_len[from] = std::min(2 * s->up_block_len[from], s->p.up_block_max);
            s->relapses += 1;
        }
        s->level_entry[from] = NEVER;
        s->last_down = now;
        s->downs += 1;
    } else {
        s->level_entry[to] = now;
        s->ups += 1;
    }
    s->level = to;
    s->last_change = now;
    s->over_count = 0;
    s->headroom = 0;
    decide(s, text, now);
}

// Returns the level to use from now on. The sums are copied and cleared first, so each early
// return leaves an empty window behind.
int rt_close_window(DynrtState *s, double now)
{
    const double period_sum = s->win_period, interval_sum = s->win_interval;
    const double cost_sum = s->win_cost, wait_sum = s->win_wait, fg_sum = s->win_fg;
    const int vblanks = s->win_vblanks, frames = s->win_frames;
    s->win_period = s->win_interval = s->win_cost = s->win_wait = s->win_fg = 0;
    s->win_vblanks = s->win_frames = 0;
    s->windows += 1;
    // Too few finished frames give no reliable cost, so the counters restart and a pending step
    // goes unjudged.
    if (frames < 1 || frames < s->p.min_render_ratio * vblanks) {
        s->thin_windows += 1;
        s->over_count = 0;
        s->headroom = 0;
        s->step_pending = 0;
        return s->level;
    }
    const double mean_period = period_sum / vblanks;
    const double cost_per_frame = cost_sum / frames;
    // 12 ms per frame against a 16 ms period is a load of 0.75. The measure is one VBlank period,
    // even if the game draws less often.
    const double load = cost_per_frame / mean_period;
    const double wait_share = interval_sum > 0 ? wait_sum / interval_sum : 0;
    s->last_load = load;
    s->last_load_no_fg = (cost_sum - fg_sum) / frames / mean_period;
    s->last_wait_share = wait_share;
    s->last_guest_rate = interval_sum > 0 ? vblanks / interval_sum : 0;
    s->last_valid = 1;

    // The time limit starts at the first usable window after arming, so holds and thin windows do
    // not use it up.
    if (s->descent_armed && s->descent_deadline == 0)
        s->descent_deadline = now + s->p.descent_window;
    else if (s->descent_armed && now > s->descent_deadline)
        s->descent_armed = 0;

    const double mean_interval = interval_sum / vblanks;
    // The queue is idle, VBlanks come late and the render cost is well below the interval, so the
    // game itself is the limit and a lower resolution would not help.
    s->guest_bound = wait_share < s->p.queue_idle && mean_interval > mean_period * s->p.guest_slow_ratio &&
                     mean_interval * s->p.guest_cost_ratio > cost_per_frame;
    if (s->guest_bound)
        s->guest_bound_windows += 1;

    bool settling = false;
    if (s->step_pending) {
        s->windows_since_step += 1;
        // The first window after a step may still contain frames from the old level, so it is not
        // judged and triggers no step.
        if (s->windows_since_step == 1) {
            settling = true;
        } else {
            s->step_pending = 0;
            double predicted_fall = s->load_before - s->predicted;
            double actual_fall = s->load_before - load;
            // Draining a full queue counts as success even if the cost per frame fell too little.
            bool cleared_queue = s->wait_before >= s->p.queue_full && wait_share < s->p.queue_idle;
            if (s->step_was_down && predicted_fall > 0 && actual_fall < predicted_fall * s->p.miss_ratio &&
                !cleared_queue) {
                s->descent_armed = 0;
                // Second miss in a row: go back to the higher starting point. Misses on 6 to 5 and
                // 5 to 4 return to 6, and down steps are blocked for a time that doubles while
                // misses keep coming.
                if (s->strike_pending) {
                    s->strike_pending = 0;
                    double len = now - s->last_miss > s->p.miss_hold_reset ? s->p.miss_hold_base : s->miss_hold;
                    s->down_blocked_until = now + len;
                    s->miss_hold = std::min(2 * len, s->p.miss_hold_max);
                    s->last_miss = now;
                    int back = std::clamp(std::max(s->strike_level, s->step_from), s->floor, s->ceiling);
                    if (back != s->level) {
                        s->undos += 1;
                        s->last_change = now;
                        s->level = back;
                    }
                    s->over_count = 0;
                    s->headroom = 0;
                    decide(s, "two down steps did not lower the cost: undone, down steps blocked", now);
                    return s->level;
                }
                s->strike_pending = 1;
                s->strike_level = s->step_from;
                s->strike_time = now;
                decide(s, "down step removed less than predicted (one strike)", now);
            } else {
                if (s->step_was_down)
                    s->strike_pending = 0;
                // Learns how much of the load follows the pixel count. From 4 to 3 the area ratio
                // is 0.5625; a load falling from 0.9 to 0.65 gives -0.278 / -0.4375 = 0.63. The
                // tests avoid dividing by a tiny load or by zero.
                if (s->load_before > 0.05 && s->step_to != s->step_from) {
                    double area = double(s->step_to) * s->step_to / (double(s->step_from) * s->step_from);
                    double share = std::clamp((load / s->load_before - 1) / (area - 1), 0.1, 0.95);
                    s->share += (share - s->share) * s->p.share_rate;
                }
            }
        }
    }
    if (s->strike_pending && now - s->strike_time > s->p.strike_expiry)
        s->strike_pending = 0;
    // A level held long enough has proved itself, so its block length returns to the base value.
    if (now - s->level_entry[s->level] >= s->p.level_settle) {
        s->up_block_len[s->level] = s->p.up_block_base;
        s->level_entry[s->level] = NEVER;
    }
    if (settling)
        return s->level;

    s->over = !s->guest_bound && (wait_share >= s->p.queue_full || load >= 1 - s->p.budget_margin);
    if (s->over) {
        s->over_count += 1;
        s->headroom = 0;
        // A severe window acts at once; a milder one has to repeat over_windows times in a row.
        const bool severe = wait_share >= s->p.queue_full || load >= s->p.severe_load;
        if (s->level <= s->floor) {
            decide(s, "over budget at the floor", now);
            return s->level;
        }
        // over_count keeps growing during the block, so a step can follow in the first window
        // after it ends.
        if (now < s->down_blocked_until)
            return s->level;
        const char *reason = "render cost over the interval";
        if (!severe) {
            if (s->over_count < s->p.over_windows)
                return s->level;
            reason = "render cost over budget";
        }
        const char *text = wait_share >= s->p.queue_full ? "queue full (render thread behind)" : reason;
        int target = s->level - 1;
        if (s->descent_armed) {
            if (load >= s->p.severe_load || s->over_count >= s->p.over_windows) {
                int walk = descent_walk(s, load, s->level);
                if (walk < target) {
                    target = walk;
                    s->fast_downs += 1;
                    text = "fast descent (predicted from area)";
                }
            }
            // Marks the descent as begun; the first window within budget then ends it.
            s->descent_used = 1;
        }
        rt_step(s, now, target, true, load, wait_share, text);
        return s->level;
    }
    s->over_count = 0;
    if (s->descent_used)
        s->descent_armed = 0;
    // Sets the text without decision_time, so it does not pass for a decision made in this window.
    if (s->guest_bound)
        s->decision = "guest-bound (no step)";
    if (s->level >= s->ceiling) {
        s->headroom = 0;
        return s->level;
    }
    if (wait_share < s->p.queue_idle) {
        double predicted = dynrt_predict(s, load, s->level, s->level + 1);
        // Headroom is in seconds of consecutive windows whose predicted load one level up still
        // fits; one window that does not fit resets it.
        s->headroom = predicted <= s->p.up_load ? s->headroom + period_sum : 0;
    } else {
        s->headroom = 0;
    }
    // The small tolerance absorbs rounding in the summed periods. level + 1 is a valid index
    // because the ceiling was ruled out above.
    if (s->headroom >= s->p.up_headroom - 1e-9 && now - s->last_change >= s->p.up_dwell &&
        now >= s->up_blocked_until[s->level + 1]) {
        s->descent_armed = 0;
        rt_step(s, now, s->level + 1, false, load, wait_share, "headroom");
    }
    return s->level;
}

} // namespace

// The values are positional, so reordering the fields of DynrtParams would silently reassign them.
void dynrt_default_params(DynrtParams *p)
{
    *p = DynrtParams{0.25, 0.15, 2,     1.0,  0.05,  0.01, 1.03, 0.9,  0.7, 3.0, 2.0, 0.3,  20.0, 320.0,
                     300.0, 2.0, 10.0, 10.0, 160.0, 60.0, 0.8,  0.3,  4.0, 1.0, 0.5, 6.0, 0.78};
}

const char *dynrt_init(DynrtState *s, const DynrtParams *p, int floor, int ceiling, int start)
{
    std::memset(s, 0, sizeof *s);
    if (p)
        s->p = *p;
    else
        dynrt_default_params(&s->p);
    // The ceiling is clamped first because floor and start depend on it; a floor above the ceiling
    // becomes the ceiling.
    s->ceiling = std::clamp(ceiling, 1, DYNRT_MAX_LEVEL);
    s->floor = std::clamp(floor, 1, s->ceiling);
    s->level = std::clamp(start, s->floor, s->ceiling);
    s->share = s->p.initial_share;
    s->last_change = s->last_down = s->last_miss = NEVER;
    s->miss_hold = s->p.miss_hold_base;
    for (int i = 0; i <= DYNRT_MAX_LEVEL; ++i) {
        s->level_entry[i] = NEVER;
        s->up_block_len[i] = s->p.up_block_base;
        s->up_blocked_until[i] = 0;
    }
    s->descent_armed = s->p.descent_window > 0 ? 1 : 0;
    s->decision = "start";
    return s->decision;
}

int dynrt_sample(DynrtState *s, double now, const DynrtSample *x)
{
    // Written as a negated comparison so that a NaN period is rejected as well.
    if (s->forced || !x || !(x->period > 0))
        return s->level;
    if (x->skip || now < s->hold_until) {
        clear_window(s, true);
        return s->level;
    }
    // Time spent waiting on the render queue is the render thread's load, not a hitch.
    if (x->interval - std::max(x->wait, 0.0) > s->p.gap_ratio * x->period) {
        // A hitch starts a hold, or extends one, and discards the partial window, so a single
        // stall does not look like load.
        s->hold_until = std::max(s->hold_until, now + std::max(s->p.gap_hold, 0.0));
        clear_window(s, true);
        decide(s, "gap", now);
        return s->level;
    }
    s->win_period += x->period;
    s->win_interval += x->interval;
    s->win_vblanks += 1;
    if (x->frames > 0 && x->cost >= 0) {
        s->win_frames += x->frames;
        s->win_cost += x->cost;
        // Capped at the sample's own cost, so the load without generated frames cannot become
        // negative.
        s->win_fg += std::min(x->cost, std::max(x->fg_cost, 0.0));
    }
    if (x->wait > 0)
        s->win_wait += x->wait;
    // Counts nominal periods rather than real time: a window of 0.25 s at 60 Hz is 15 VBlanks,
    // however late they come.
    if (s->win_period >= s->p.window - 1e-9)
        return rt_close_window(s, now);
    return s->level;
}

void dynrt_hold(DynrtState *s, double now, double seconds)
{
    // Can extend a hold but not shorten one.
    s->hold_until = std::max(s->hold_until, now + std::max(seconds, 0.0));
    clear_window(s, true);
}

// Zero or less releases the force and stays at the current level. Otherwise the level is clamped
// to the range and dynrt_sample returns it unchanged until release.
int dynrt_force(DynrtState *s, int level)
{
    if (level <= 0) {
        s->forced = 0;
        s->decision = "force released";
        clear_window(s, false);
        return s->level;
    }
    s->level = std::clamp(level, s->floor, s->ceiling);
    s->forced = s->level;
    s->decision = "forced";
    clear_window(s, false);
    return s->level;
}

void dynrt_arm_descent(DynrtState *s)
{
    if (s->p.descent_window <= 0)
        return;
    s->descent_armed = 1;
    s->descent_used = 0;
    s->descent_deadline = 0;
}

double dynrt_predict(const DynrtState *s, double load, int from, int to)
{
    return dyn_area_predict(load, s->share, from, to);
}

// At the floor descent_walk returns the floor itself, so level comes back when there is nothing
// lower.
int dynrt_descent_target(const DynrtState *s, double load, int level)
{
    int t = descent_walk(s, load, level);
    if (t < level)
        return t;
    return level;
}

double dynrt_up_blocked_s(const DynrtState *s, int level, double now)
{
    if (level < 0 || level > DYNRT_MAX_LEVEL)
        return 0;
    return std::max(s->up_blocked_until[level] - now, 0.0);
}

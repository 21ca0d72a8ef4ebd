// dynres: dynamic resolution of the OpenGL renderer's internal scale. The main-thread governor judges
// the host's busy time per frame in half-second windows and steps the level (internal scale 1..32)
// down when frames run late and up when there is headroom, verifying each step, undoing steps that did
// not lower the load and blocking levels that relapse. A very long frame that stands out from the one
// before it is a hitch and holds the judgement; a run of long frames is load. The governor is pure functions of its state
// (times are seconds on the caller's monotonic clock); the host switch stays inert until the renderer
// can step its scale. Main thread only.
#pragma once

#include <cstdint>

constexpr int DYNRES_MAX_LEVEL = 32;

struct DynresParams {
    double window;            // a decision window closes at this many seconds of sampled periods
    double late_ratio;        // late: interval > period x this
    double gap_ratio;         // gap (a hitch, not load): interval > period x this and > twice the last
    double gap_hold;          // hold after a gap, s
    double busy_load;         // busy: load at or above this with busy_late late frames
    int busy_late;
    double busy_load_twice;   // busy: load above this in two windows in a row
    double down_target_load;  // a down step goes to the highest level predicted at or below this
    double down_dwell;        // seconds between down steps
    int down_late_override;   // this many late frames allow a down step within the dwell
    double miss_ratio;        // a down step missed when the load fell by less than this share of the prediction
    double undo_delay;        // seconds after a miss before the step is undone
    double miss_hold_base;    // first block of down steps after a miss, s (doubles per miss)
    double miss_hold_max;
    double miss_hold_reset;   // a miss this long after the previous starts at the base again
    double up_load;           // predicted load at the next level must be at most this
    double up_headroom;       // seconds of headroom before an up step
    double dwell_after_up;    // seconds since the last change when it was up
    double dwell_after_down;  // ... when it was down
    double relapse_window;    // leaving a level this soon after reaching it blocks it
    double up_block_base;     // first block of a level, s (doubles per relapse)
    double up_block_max;
    double level_settle;      // after this long at a level its block length returns to the base
    double initial_share;     // resolution-bound share of the load at start
    double share_rate;        // learning rate of the share
    double initial_step_cost; // time one level change costs, s, at start
};

struct DynresState {
    DynresParams p;
    int floor, ceiling, level, forced;
    double share;
    double win_period, win_busy, win_interval;
    int win_frames, win_late;
    double last_load, last_rate;
    int last_late, last_valid;
    double prev_load; // load of the window before; -1 when none
    double last_interval; // the interval of the last frame sampled, held or not (0 before the first)
    double hold_until;
    double headroom;
    int up_ready;
    double last_change, last_down;
    int last_change_up;
    double level_entry[DYNRES_MAX_LEVEL + 1];
    double up_blocked_until[DYNRES_MAX_LEVEL + 1];
    double up_block_len[DYNRES_MAX_LEVEL + 1];
    double down_blocked_until;
    double miss_hold;
    double last_miss;
    int step_pending, step_from, step_to, windows_since_step, step_was_down;
    double load_before, predicted;
    int undo_level;
    double undo_time;
    double step_cost;
    uint64_t downs, ups, undos, relapses, windows, held_windows;
    const char *decision; // static text
    double decision_time;
};

struct DynresSample {
    double period;   // target duration of one VBlank, s
    double interval; // wall time since the previous VBlank, s
    double busy;     // the host's work in this frame, s
    int skip;        // the frame must not count
};

void dynres_default_params(DynresParams *p);
// Starts the governor at `start` within floor..ceiling (clamped to 1..32); returns "start".
const char *dynres_init(DynresState *s, const DynresParams *p, int floor, int ceiling, int start);
// One VBlank; returns the level to use. A null sample or non-positive period changes nothing.
int dynres_sample(DynresState *s, double now, const DynresSample *sample);
// No sampling for `seconds` from now; the open window is discarded.
void dynres_hold(DynresState *s, double now, double seconds);
// Pins the level (clamped); 0 or below releases. Returns the level.
int dynres_force(DynresState *s, int level);
// Load predicted at `to` from a load measured at `from`, with the learned resolution-bound share.
double dynres_predict(const DynresState *s, double load, int from, int to);
// The area rule both governors predict with: the share of the load that scales follows the pixel
// count (level squared) from level `from` to level `to`; the rest stays.
double dyn_area_predict(double load, double share, int from, int to);
// Seconds until stepping up to `level` is allowed; 0 when not blocked or above 32.
double dynres_up_blocked_s(const DynresState *s, int level, double now);
// Learns the cost of one level change from a measured step (positive seconds only).
void dynres_note_step_cost(DynresState *s, double seconds);

// ---- Host side (dynres_host.cpp) ----
// (Re)configures both governors from the settings (PSX_DYNRES, PSX_DYNRES_MIN, PSX_DYNRES_FORCE,
// PSX_DYNRES_TRACE, video.ini's dynres and dynres_min); leaves dynamic resolution off when the
// renderer allows no range of scales.
void dynres_setup();
// Dynamic resolution is switched on.
int dynres_enabled();
void dynres_set_enabled(int on);
// Hands a level to the renderer at once and notes the step's cost; nothing when already there.
void dynres_apply_level(int level);
// Forces the active governor's level (0 or less releases) and applies it; -1 when off.
int psx_dynres_force(int level);
// Enabled flag, the renderer's scale and ceiling, the floor (0 when off); null outputs are skipped.
void psx_dynres_summary(int *enabled, int *level, int *floor, int *ceiling);
// The debug server's dynamic-resolution reply without its braces; returns what snprintf reported.
int psx_dynres_status_json(char *buf, int size);
// A savestate load holds the governors for this many seconds from the next sample.
void dynres_note_savestate_hold(double seconds);
// Host ticks the governor should not count as the host's own work in this frame.
void dynres_add_extra_ticks(uint64_t ticks);
// Pacer wait ticks of this frame (subtracted from the busy time).
void dynres_add_pacer_ticks(uint64_t ticks);
// The host frame's sampling at each VBlank: hold reasons, the active governor, the level applied.
void dynres_frame_sample();
// The governors' state for tests and the status.
const DynresState *dynres_host_state();
const char *dynres_hold_reason();
// Forgets everything (tests): off, no trace, no previous sample.
void dynres_host_reset();
// The samples and holds read now (performance-counter ticks) instead of the host clock, so a test
// decides how long each frame took; null restores the host clock (tests).
void dynres_host_set_clock_for_test(uint64_t (*now)());

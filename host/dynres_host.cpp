// dynres_host: the host side of dynamic resolution. Sets both governors up from the settings, samples
// the active one once per VBlank with the frame's hold reasons (the main-thread governor while the
// render thread is off, the render-thread cost governor while it runs), hands the chosen level to the
// renderer, and reports: the debug server's status JSON and the CSV trace (PSX_DYNRES_TRACE). Owns
// the one host record and the trace file; main thread only.
#include "host/dynres.h"
#include "host/dynrt.h"

#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "gpu/gpu.h"
#include "host/display_cadence.h"
#include "host/fast_forward.h"
#include "host/host_clock.h"
#include "host/host_frame.h"
#include "host/host_video.h"
#include "host/host_window.h"
#include "host/internal_res.h"
#include "movie/mdec.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/gl_renderer_present.h"
#include "runtime/core/fntrace.h"
#include "snapshots/netplay.h"

namespace {

// Turns running counters into per-VBlank differences and feeds them to whichever governor applies.
// dynres_setup clears the record, works out floor and ceiling and initialises both governors; from
// then on dynres_frame_sample subtracts the baseline it stored last time, settles on a hold,
// samples one governor and passes the level to dynres_apply_level. The pacer, extra-tick and
// savestate setters leave amounts in s_host for the next sample to pick up. The first sample after
// a reset stores a baseline and returns, so the governors start with the second.
struct DynresHost {
    int enabled;
    DynresState dynres;
    DynrtState dynrt;
    int rt_active;          // the render-thread governor applies
    FILE *trace;            // PSX_DYNRES_TRACE, or null
    int trace_rt_header;    // the render-thread header line was written
    double start_s;         // trace time origin
    uint64_t step_ticks;    // level changes' host ticks since the last sample
    double savestate_hold;  // pending hold after a savestate load, s
    const char *reason;     // the hold reason shown; "" when none
    // On the now_s() clock: the reason text is kept until this time, then cleared by the first
    // sample that asks for no new hold.
    double reason_until;
    int note_from, note_to, noted; // the last applied step, waiting for its trace line
    double note_ms, note_interval_ms;
    // Sampling baseline.
    uint64_t prev_pc;       // 0: no sample yet
    // The renderer's counters are running totals, so each sample works on the difference from this
    // copy.
    DynresHostLedger prev_ledger;
    // A running total and its value at the last sample; the total itself is not cleared between
    // samples.
    uint64_t pacer_ticks, prev_pacer_ticks;
    // Unlike the pacer total, this one is set back to zero by each sample.
    uint64_t extra_ticks;
    int win_w, win_h;
    int prev_pending;       // the game's start was pending at the last sample
    uint64_t rt_frames, rt_busy_ns, rt_wait_ns; // render-thread totals at the last sample
    uint64_t last_windows;  // governor windows at the last trace line
    // The CPU figure is the mean busy time per frame of the last sample, in milliseconds, and 0
    // when no frame finished.
    double rt_cpu_ms, rt_gpu_ms;
    // Frame generation's measured costs at the last sample, and its cost not yet handed over.
    uint64_t fg_generated, fg_measured, fg_cost_ns;
    // Both in seconds: the latest mean cost of one generated frame, and the cost waiting for a
    // sample in which a frame finished.
    double fg_cost_per, fg_pending;
};

DynresHost s_host = {};

// The clock the samples are taken on: the host's performance counter, or a test's.
uint64_t (*s_clock)() = nullptr;

// A test clock must count in psx_host_perf_frequency() units, because each conversion to seconds
// divides by that frequency.
uint64_t now_ticks() { return s_clock ? s_clock() : psx_host_perf_counter(); }

double now_s() { return double(now_ticks()) / double(psx_host_perf_frequency()); }

// PSX_DYNRES when set, else the video setting.
int dynres_requested()
{
    // Just the first character counts: an empty value or one starting with 0 means off, and
    // anything else, even "no", means on.
    const char *v = std::getenv("PSX_DYNRES");
    if (v)
        return v[0] && v[0] != '0' ? 1 : 0;
    return host_video_state().video_dynres ? 1 : 0;
}

// An internal-resolution target: native, 720p ... 8k, display, or a line count; false otherwise.
bool parse_lines(const char *text, int *lines)
{
    // "native" is stored as 1 line, which dynres_setup turns into floor 1; "display" is the marker
    // -1, resolved there to a real height.
    static const struct {
        const char *name;
        int lines;
    } kNames[] = {{"native", 1},   {"720p", 720},   {"1080p", 1080}, {"1440p", 1440},
                  {"4k", 2160},    {"5k", 2880},    {"8k", 4320},    {"display", -1}};
    for (const auto &n : kNames)
        if (strcasecmp(text, n.name) == 0) {
            *lines = n.lines;
            return true;
        }
    // The whole string must be a decimal number from 0 to 100000; on failure *lines is left
    // untouched. "1080x" fails because end stops at the x.
    char *end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end || v < 0 || v > 100000)
        return false;
    *lines = int(v);
    return true;
}

int ref_lines()
{
    // Lines of one native-scale picture. The fallback of 240 also keeps the divisor in
    // dynres_setup above zero.
    const int r = host_video_state().video_ref_lines;
    return r > 0 ? r : 240;
}

// fmt must consume its arguments as double, int, double, int, double, string, in that order; the
// compiler cannot check it here. Flushing after each line keeps the trace readable while the
// program runs.
void trace_line(const char *fmt, double a, int level, double load, int late, double hz, const char *decision)
{
    if (!s_host.trace)
        return;
    std::fprintf(s_host.trace, fmt, a, level, load, late, hz, decision);
    std::fflush(s_host.trace);
}

// Seconds until the up-blocked levels of floor..ceiling may be reached again, as JSON members.
template <class Blocked> void up_blocked_list(char *out, int floor, int ceiling, Blocked blocked)
{
    // out must hold 256 bytes. With no blocked level it stays an empty string, which the caller
    // places between braces to give {}.
    out[0] = 0;
    int used = 0;
    // Stopping at 232 used bytes leaves at least 25 for the next entry. Levels 3 and 4 blocked for
    // 12.5 s and 40 s give "3":12.5,"4":40.0.
    for (int l = floor; l <= ceiling && used < 232; l++) {
        const double left = blocked(l);
        if (left <= 0)
            continue;
        const int n = std::snprintf(out + used, size_t(256 - used), "%s\"%d\":%.1f", used ? "," : "", l, left);
        if (n < 0 || used + n >= 256)
            break;
        used += n;
    }
}

} // namespace

// Closes the trace before the record is overwritten, since the record holds the only handle to it.
// The test clock lives outside the record and survives.
void dynres_host_reset()
{
    if (s_host.trace)
        std::fclose(s_host.trace);
    s_host = DynresHost{};
    s_host.reason = "";
}

void dynres_setup()
{
    // Starting from a cleared record means both early returns below leave enabled at 0 and no
    // trace open.
    dynres_host_reset();
    if (!g_gl_active)
        return;
    // The ceiling is a scale factor; at 1 there is no lower level to go to, so the governors are
    // not initialised at all.
    const int ceiling = gl_renderer_dynamic_resolution_ceiling();
    if (ceiling <= 1) {
        if (dynres_requested())
            std::printf("velmorath: dynamic resolution off: the internal scale is fixed here (1x, the high-resolution "
                        "window, or dual raster)\n");
        return;
    }
    // The environment value beats the setting, except that a 0 parses but is ignored and leaves
    // the setting in force.
    int target = host_video_state().video_dynres_min;
    if (const char *v = std::getenv("PSX_DYNRES_MIN"); v && v[0]) {
        int lines = 0;
        if (parse_lines(v, &lines) && lines != 0)
            target = lines;
        else if (!parse_lines(v, &lines))
            std::printf("velmorath: PSX_DYNRES_MIN=%s not understood (native, 720p, 1080p, 1440p, 4k, 5k, 8k, display, "
                        "or lines)\n",
                        v);
    }
    // "display" first follows the requested internal-resolution target. If that is 0 or -1 itself,
    // the target stays -1 and the display's pixel height is used further down.
    if (target == -1) {
        const int req = psx_ir_requested_target();
        target = req != 0 ? req : -1;
    }
    const int R = ref_lines();
    if (target == -1)
        target = psx_sdl_display_pixel_height(host_window_get());
    // Rounds up so that the floor reaches the target: 1080 lines at 240 per level gives (1080 +
    // 239) / 240 = 5, or 1200 lines. Targets no taller than the reference height stay at 1.
    int floor = 1;
    if (target >= 2 && target > R)
        floor = std::clamp((target + R - 1) / R, 1, ceiling);
    // Both governors get the same range and start at the ceiling, so whichever one applies first
    // begins from full resolution.
    dynres_init(&s_host.dynres, nullptr, floor, ceiling, ceiling);
    dynrt_init(&s_host.dynrt, nullptr, floor, ceiling, ceiling);
    // With floor equal to ceiling there is no level to choose between, so dynamic resolution
    // counts as off unless a level is forced below.
    s_host.enabled = floor < ceiling ? 1 : 0;
    if (const char *f = std::getenv("PSX_DYNRES_FORCE"); f && std::atoi(f) > 0) {
        // The developer's forced level holds even below the player's floor (else a floor equal to
        // the ceiling would clamp it away).
        const int forced = std::clamp(std::atoi(f), 1, ceiling);
        // Forcing clamps to the governor's range, so the range has to be widened before the force
        // calls. Forcing 2 with a floor of 4 initialises both again with floor 2.
        if (forced < floor) {
            dynres_init(&s_host.dynres, nullptr, forced, ceiling, ceiling);
            dynrt_init(&s_host.dynrt, nullptr, forced, ceiling, ceiling);
        }
        s_host.enabled = 1;
        dynres_force(&s_host.dynres, std::atoi(f));
        dynrt_force(&s_host.dynrt, std::atoi(f));
        // Goes straight to the renderer instead of through dynres_apply_level, so this first step
        // is not recorded as a step cost or trace note.
        gl_renderer_step_internal_scale_now(s_host.dynres.forced);
    }
    if (const char *t = std::getenv("PSX_DYNRES_TRACE"); t && t[0]) {
        s_host.trace = std::fopen(t, "w");
        if (!s_host.trace)
            std::printf("velmorath: PSX_DYNRES_TRACE=%s cannot be written\n", t);
    }
    if (s_host.trace) {
        // These six columns match trace_line and the step lines written by dynres_frame_sample;
        // change them together.
        std::fputs("t_s,level,load,late,vblank_hz,decision\n", s_host.trace);
        std::fflush(s_host.trace);
    }
    // Set after the setup work, so trace times count from the end of setup.
    s_host.start_s = now_s();
    std::printf("velmorath: dynamic resolution %s: %dx..%dx (%d..%d lines)\n",
                s_host.enabled ? "on" : "inert (floor = ceiling)", s_host.dynres.floor, ceiling, s_host.dynres.floor * R,
                ceiling * R);
    std::fflush(stdout);
}

int dynres_enabled() { return s_host.enabled; }

// Changes the flag alone; the governors, their range and any forced level stay as they are.
void dynres_set_enabled(int on) { s_host.enabled = on ? 1 : 0; }

// Points into the single host record: the address stays valid, but a reset or a governor change
// alters what it shows.
const DynresState *dynres_host_state() { return &s_host.dynres; }

const char *dynres_hold_reason() { return s_host.reason ? s_host.reason : ""; }

// Replaces a hold still pending rather than adding to it. The next full sample consumes it; the
// baseline sample returns too early to do so.
void dynres_note_savestate_hold(double seconds) { s_host.savestate_hold = seconds; }

// Passing null goes back to the host's performance counter.
void dynres_host_set_clock_for_test(uint64_t (*now)()) { s_clock = now; }

// Host time to be left out of the busy figure of the interval now running; repeated calls add up.
void dynres_add_extra_ticks(uint64_t ticks) { s_host.extra_ticks += ticks; }

// Time spent in the pacer, which dynres_frame_sample takes out of the interval because waiting is
// not load.
void dynres_add_pacer_ticks(uint64_t ticks) { s_host.pacer_ticks += ticks; }

// Compares with the renderer's actual scale, not the governor's last wish. If the renderer
// declines the step nothing is recorded, and the next sample asks again because the governor keeps
// its level.
void dynres_apply_level(int level)
{
    DynresStats st{};
    gl_renderer_dynres_stats(&st);
    if (level == st.scale)
        return;
    const uint64_t t0 = now_ticks();
    if (!gl_renderer_step_internal_scale_now(level))
        return;
    const uint64_t ticks = now_ticks() - t0;
    const double seconds = double(ticks) / double(psx_host_perf_frequency());
    // The measured cost goes to the main-thread governor alone; the render-thread governor has no
    // step-cost input here.
    dynres_note_step_cost(&s_host.dynres, seconds);
    s_host.step_ticks += ticks;
    // Kept for the next sample, because the length of the interval that contains this step is not
    // known until that sample.
    s_host.note_from = st.scale;
    s_host.note_to = level;
    s_host.note_ms = seconds * 1000.0;
    s_host.noted = 1;
}

// Returns the level the governor settled on, or -1 while disabled. Just the applicable governor is
// forced; dynres_frame_sample carries the forced level across when the render thread starts or
// stops.
int psx_dynres_force(int level)
{
    if (!s_host.enabled)
        return -1;
    const int l = s_host.rt_active ? dynrt_force(&s_host.dynrt, level) : dynres_force(&s_host.dynres, level);
    dynres_apply_level(l);
    return l;
}

// Each output pointer may be null. Level and ceiling come from the renderer, so they are filled in
// even while the governor is off, whereas floor is then 0.
void psx_dynres_summary(int *enabled, int *level, int *floor, int *ceiling)
{
    DynresStats st{};
    gl_renderer_dynres_stats(&st);
    if (enabled)
        *enabled = s_host.enabled;
    if (level)
        *level = st.scale;
    if (ceiling)
        *ceiling = st.ceiling;
    if (floor)
        *floor = s_host.enabled ? s_host.dynres.floor : 0;
}

// Writes JSON members without the enclosing braces, for the caller to wrap. The result is
// snprintf's: the length the full text needs, so a value of size or more means the text was cut.
int psx_dynres_status_json(char *buf, int size)
{
    if (!buf || size <= 0)
        return 0;
    DynresStats st{};
    gl_renderer_dynres_stats(&st);
    const double now = now_s();
    char blocked[256];
    const int on = s_host.enabled;
    // The render-thread form is marked by its "mode" member; the main-thread form has no such
    // member and reports late VBlanks and step timings instead.
    if (s_host.rt_active) {
        const DynrtState &r = s_host.dynrt;
        up_blocked_list(blocked, r.floor, r.ceiling, [&](int l) { return dynrt_up_blocked_s(&r, l, now); });
        return std::snprintf(
            buf, size_t(size),
            "\"mode\":\"render_thread\",\"enabled\":%d,\"requested\":%d,\"ceiling\":%d,\"floor\":%d,\"level\":%d,"
            "\"internal_lines\":%d,\"forced\":%d,\"load\":%.3f,\"budget\":%.3f,\"bp_share\":%.3f,\"guest_hz\":%.2f,"
            "\"cpu_ms\":%.3f,\"gpu_ms\":%.3f,\"guest_bound\":%d,\"over\":%d,\"scaled_share\":%.3f,\"hold\":\"%s\","
            "\"hold_s\":%.2f,\"last_reason\":\"%s\",\"downs\":%llu,\"ups\":%llu,\"undos\":%llu,\"relapses\":%llu,"
            "\"windows\":%llu,\"held_windows\":%llu,\"guest_bound_windows\":%llu,\"thin_windows\":%llu,\"steps\":%llu,"
            "\"last_from\":%d,\"last_to\":%d,\"last_ms\":%.3f,\"frames_measured\":%llu,\"gpu_frames\":%llu,"
            "\"frames_dropped\":%llu,\"down_blocked_s\":%.1f,\"up_blocked\":{%s},\"fast_downs\":%llu,"
            "\"descent_armed\":%d",
            on, dynres_requested(), st.ceiling, on ? r.floor : 0, st.scale, st.scale * ref_lines(), r.forced,
            r.last_load, 1.0 - r.p.budget_margin, r.last_wait_share, r.last_guest_rate, s_host.rt_cpu_ms,
            s_host.rt_gpu_ms, r.guest_bound, r.over, r.share, dynres_hold_reason(),
            std::max(r.hold_until - now, 0.0), r.decision ? r.decision : "", (unsigned long long)r.downs,
            (unsigned long long)r.ups, (unsigned long long)r.undos, (unsigned long long)r.relapses,
            (unsigned long long)r.windows, (unsigned long long)r.held_windows,
            (unsigned long long)r.guest_bound_windows, (unsigned long long)r.thin_windows,
            (unsigned long long)st.steps, st.last_from, st.last_to, st.last_ms, (unsigned long long)s_host.rt_frames,
            0ull, 0ull, std::max(r.down_blocked_until - now, 0.0), blocked, (unsigned long long)r.fast_downs,
            r.descent_armed);
    }
    // Remaining times in both forms are deadlines minus now, clamped at 0 so that expired ones do
    // not show as negative.
    const DynresState &d = s_host.dynres;
    up_blocked_list(blocked, d.floor, d.ceiling, [&](int l) { return dynres_up_blocked_s(&d, l, now); });
    return std::snprintf(
        buf, size_t(size),
        "\"enabled\":%d,\"requested\":%d,\"ceiling\":%d,\"floor\":%d,\"level\":%d,\"internal_lines\":%d,\"forced\":%d,"
        "\"load\":%.3f,\"late\":%d,\"vblank_hz\":%.2f,\"scaled_share\":%.3f,\"hold\":\"%s\",\"hold_s\":%.2f,"
        "\"last_reason\":\"%s\",\"downs\":%llu,\"ups\":%llu,\"undos\":%llu,\"relapses\":%llu,\"windows\":%llu,"
        "\"held_windows\":%llu,\"steps\":%llu,\"deferred\":%llu,\"last_from\":%d,\"last_to\":%d,\"last_ms\":%.3f,"
        "\"last_interval_ms\":%.3f,\"last_prep_ms\":%.3f,\"last_seed_ms\":%.3f,\"last_rects_ms\":%.3f,"
        "\"last_wide_ms\":%.3f,\"hr_reallocs\":%llu,\"wide_reallocs\":%llu,\"step_cost_ms\":%.3f,"
        "\"down_blocked_s\":%.1f,\"up_blocked\":{%s}",
        on, dynres_requested(), st.ceiling, on ? d.floor : 0, st.scale, st.scale * ref_lines(), d.forced, d.last_load,
        d.last_late, d.last_rate, d.share, dynres_hold_reason(), std::max(d.hold_until - now, 0.0),
        d.decision ? d.decision : "", (unsigned long long)d.downs, (unsigned long long)d.ups,
        (unsigned long long)d.undos, (unsigned long long)d.relapses, (unsigned long long)d.windows,
        (unsigned long long)d.held_windows, (unsigned long long)st.steps, (unsigned long long)st.deferred,
        st.last_from, st.last_to, st.last_ms, s_host.note_interval_ms, st.drain_ms, st.seed_ms, st.rects_ms,
        st.wide_ms, (unsigned long long)st.hr_reallocs, (unsigned long long)st.wide_reallocs, d.step_cost * 1000.0,
        std::max(d.down_blocked_until - now, 0.0), blocked);
}

void dynres_frame_sample()
{
    DynresHost &h = s_host;
    const uint64_t pc = now_ticks();
    DynresHostLedger L{};
    gl_renderer_host_ledger(&L);
    // Zero marks a missing baseline. Differences against a zeroed ledger would cover everything
    // since the program started, so this call just records where the counters stand.
    if (h.prev_pc == 0) {
        h.prev_pc = pc;
        h.prev_ledger = L;
        h.prev_pacer_ticks = h.pacer_ticks;
        h.extra_ticks = 0;
        return;
    }
    const double F = double(psx_host_perf_frequency());
    const DynresHostLedger &P = h.prev_ledger;
    const double interval = double(pc - h.prev_pc) / F;
    const double period = g_frame_period_ms / 1000.0;
    const double idle = double(L.idle_ticks - P.idle_ticks) / F;
    const double pass = double(L.pass_ticks - P.pass_ticks) / F;
    // When a frame was presented several times with blending, all but one present are taken off as
    // extra work: 4 presents costing 8 ms in total remove 3/4 of that, 6 ms.
    const uint64_t blends = L.blend_presents - P.blend_presents;
    const double blended = blends >= 2 ? (double(blends - 1) / double(blends)) * double(L.blend_ticks - P.blend_ticks) / F
                                       : 0.0;
    double swap = double(L.swap_ticks - P.swap_ticks) / F;
    // In a late interval without pass time the swap is not subtracted, so it stays in the busy
    // figure and counts as load.
    if (pass <= 0 && interval > h.dynres.p.late_ratio * period)
        swap = 0;
    const double pacer = double(h.pacer_ticks - h.prev_pacer_ticks) / F;
    const double extra = double(h.extra_ticks) / F;
    // The baseline moves on before any hold is decided, so held time does not leak into the first
    // sample after the hold.
    h.prev_pc = pc;
    h.prev_ledger = L;
    h.prev_pacer_ticks = h.pacer_ticks;
    h.extra_ticks = 0;
    // The step was applied at the end of the previous sample, so this interval is the one that
    // contains it. The empty fields keep the decision in the sixth column.
    if (h.noted && h.trace) {
        std::fprintf(h.trace, "%.3f,%d,,,,step %d->%d %.2f ms interval %.2f ms\n", now_s() - h.start_s, h.note_to,
                     h.note_from, h.note_to, h.note_ms, interval * 1000.0);
        std::fflush(h.trace);
    }
    // Kept outside the trace test because the status JSON shows it too.
    if (h.noted)
        h.note_interval_ms = interval * 1000.0;
    h.noted = 0;

    // The hold reason, later rules overriding earlier ones.
    const char *reason = "";
    // Seconds of hold to request from the governor, counted from now.
    double length = 0;
    // Nonzero drops this very sample; unlike length it has no effect on later ones.
    int held = 0;
    // Only a known game entry holds: a disc booted without game configuration has none to wait for.
    const int pending = fntrace_game_start_pending();
    if (pending) {
        reason = "boot";
        held = 1;
    } else if (h.prev_pending) {
        // Reached on the one sample where pending turns from set to clear, so the five seconds are
        // requested once.
        reason = "game entry";
        length = 5;
    }
    h.prev_pending = pending;
    GpuDisplayInfo di{};
    gpu_get_display_info(&di);
    // The one-second hold is requested again on each sample while this lasts, so measuring resumes
    // a second after the last such sample.
    if (di.depth24 || di.disabled || mdec_recently_active(2)) {
        reason = "FMV or no display";
        length = 1;
        held = 1;
    } else if (psx_presentation_fast_forward()) {
        reason = "fast-forward";
        length = 1;
        held = 1;
    }
    if (psx_netplay_is_resimulating()) {
        reason = "resim";
        length = 1;
        held = 1;
    }
    int pw = 0, ph = 0;
    if (SDL_Window *w = host_window_get())
        SDL_GL_GetDrawableSize(w, &pw, &ph);
    if (pw != h.win_w || ph != h.win_h) {
        // The first size seen after a reset is a baseline, not a resize.
        const bool had = h.win_w != 0 || h.win_h != 0;
        h.win_w = pw;
        h.win_h = ph;
        if (had) {
            reason = "window resize";
            length = 1;
        }
    }
    // A soft hold is one where the frames themselves can still be measured; the render-thread
    // branch shortens it. The test compares text, so the string must match the one assigned above.
    int soft = !held && length > 0 && std::strcmp(reason, "game entry") == 0;
    if (h.savestate_hold > 0) {
        const double e = h.savestate_hold;
        // Cleared as it is read, so one load causes one hold. The longer of the two lengths wins:
        // 3 s pending against a 1 s resize gives 3 s.
        h.savestate_hold = 0;
        reason = "savestate load";
        if (e > length)
            soft = !held;
        length = std::max(e, length);
    }
    const double now = now_s();
    const int rt = gl_renderer_render_thread_active() ? 1 : 0;
    DynresStats st{};
    if (rt != h.rt_active) {
        h.rt_active = rt;
        gl_renderer_dynres_stats(&st);
        if (rt) {
            // The forced level has to be handed over explicitly, because the governor taking over
            // starts again from its initial state.
            const int forced = h.dynres.forced;
            dynrt_init(&h.dynrt, &h.dynrt.p, h.dynres.floor, h.dynres.ceiling, st.scale);
            if (forced)
                dynrt_force(&h.dynrt, forced);
            // Takes the totals as they stand now, so render-thread work from before the switch is
            // not charged to the first difference.
            gl_renderer_render_thread_totals(&h.rt_frames, &h.rt_busy_ns, &h.rt_wait_ns);
            if (!reason[0])
                reason = "render thread started";
        } else {
            const int forced = h.dynrt.forced;
            dynres_init(&h.dynres, &h.dynres.p, h.dynrt.floor, h.dynrt.ceiling, st.scale);
            if (forced)
                dynres_force(&h.dynres, forced);
            if (!reason[0])
                reason = "render thread stopped";
        }
        // The costs on either side of the switch are measured differently, so a hold of at least a
        // second is requested.
        length = std::max(1.0, length);
    }
    int level = 0;
    if (h.rt_active) {
        DynrtState &r = h.dynrt;
        // These events can change the load abruptly, so the governor may drop several levels at
        // once afterwards. Reasons are matched by text: rename them here and at their assignment
        // together.
        if (!std::strcmp(reason, "savestate load") || !std::strcmp(reason, "game entry") ||
            !std::strcmp(reason, "window resize"))
            dynrt_arm_descent(&r);
        // A soft hold is cut to half a second here, so the five seconds after game entry become
        // 0.5 s.
        const double rt_len = soft ? std::min(length, 0.5) : length;
        if (rt_len > 0) {
            dynrt_hold(&r, now, rt_len);
            h.reason = reason;
            h.reason_until = now + rt_len;
        } else if (now >= h.reason_until) {
            h.reason = "";
        }
        uint64_t frames = 0, busy = 0, wait = 0;
        gl_renderer_render_thread_totals(&frames, &busy, &wait);
        DynrtSample s{};
        s.period = period;
        s.interval = interval;
        // The totals grow continuously; the differences are this sample's frames and nanoseconds,
        // and 1e-9 turns the latter into seconds.
        s.frames = int(frames - h.rt_frames);
        s.cost = double(busy - h.rt_busy_ns) * 1e-9;
        s.wait = double(wait - h.rt_wait_ns) * 1e-9;
        s.skip = held;
        // Generated frames' part of the render thread's busy time (which already counts them).
        uint64_t generated = 0, measured = 0, cost_ns = 0;
        gl_renderer_frame_gen_costs(&generated, &measured, &cost_ns);
        // The mean is refreshed when new measurements arrive and otherwise reused, so generated
        // frames not yet measured are charged at the last known cost.
        if (measured > h.fg_measured)
            h.fg_cost_per = double(cost_ns - h.fg_cost_ns) * 1e-9 / double(measured - h.fg_measured);
        // Two newly generated frames at 1.5 ms each add 3 ms to the pending cost.
        if (generated > h.fg_generated)
            h.fg_pending += double(generated - h.fg_generated) * h.fg_cost_per;
        h.fg_generated = generated;
        h.fg_measured = measured;
        h.fg_cost_ns = cost_ns;
        // A held sample is thrown away, and its generation cost with it. Otherwise the cost waits
        // for a sample with finished frames, because dynrt_sample ignores cost when frames is 0.
        if (held) {
            h.fg_pending = 0;
        } else if (s.frames > 0) {
            s.fg_cost = h.fg_pending;
            h.fg_pending = 0;
        }
        h.rt_cpu_ms = s.frames > 0 ? s.cost * 1000.0 / s.frames : 0.0;
        h.rt_frames = frames;
        h.rt_busy_ns = busy;
        h.rt_wait_ns = wait;
        // Read before sampling, since dynrt_sample changes r.level in place.
        const int before = r.level;
        level = dynrt_sample(&r, now, &s);
        // Generated frames wait while a step down settles, and briefly while the frame is over budget.
        if (level < before)
            gl_renderer_frame_gen_hold(0, 0.25);
        else if (r.over)
            gl_renderer_frame_gen_hold(1, 0.1);
        // The window counter moves when a measuring window closes, so this gives one line per
        // window rather than one per VBlank.
        if (r.windows != h.last_windows && h.trace) {
            if (!h.trace_rt_header) {
                std::fputs("# render thread: t_s,level,load,bp_share,guest_hz,cpu_ms,gpu_ms,guest_bound,decision\n",
                           h.trace);
                h.trace_rt_header = 1;
            }
            // The decision is printed if it was made in this call; the exact comparison works
            // because the governor stores the very now passed in.
            std::fprintf(h.trace, "%.3f,%d,%.3f,%.3f,%.2f,%.2f,%.2f,%d,%s\n", now - h.start_s, level, r.last_load,
                         r.last_wait_share, r.last_guest_rate, h.rt_cpu_ms, h.rt_gpu_ms, r.guest_bound,
                         r.decision_time == now ? r.decision : "");
            std::fflush(h.trace);
        }
        h.last_windows = r.windows;
    } else {
        DynresState &d = h.dynres;
        // What remains after all waiting and presentation time is the work that counts as load:
        // 16.6 ms less 4 pacer, 1 idle, 2 swap and 3 pass leaves 6.6 ms.
        const double busy = interval - pacer - idle - swap - pass - blended - extra;
        if (length > 0) {
            dynres_hold(&d, now, length);
            h.reason = reason;
            h.reason_until = now + length;
        } else if (now >= h.reason_until) {
            h.reason = "";
        }
        // Positional initialisation: the order has to follow the fields of DynresSample.
        DynresSample s{period, interval, busy, held};
        level = dynres_sample(&d, now, &s);
        if (d.windows != h.last_windows)
            trace_line("%.3f,%d,%.3f,%d,%.2f,%s\n", now - h.start_s, level, d.last_load, d.last_late, d.last_rate,
                       d.decision_time == now ? d.decision : "");
        h.last_windows = d.windows;
    }
    // Comes last, after the baseline was stored, so the time a step takes falls into the next
    // interval.
    dynres_apply_level(level);
}

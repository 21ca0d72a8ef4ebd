// render_pass: the render transaction, the engine behind passes, local views and stereo eyes. It checks
// that a transaction may run, has the GL renderer open a private capture, checkpoints the guest,
// freezes guest time under a cycle watchdog, runs the mod's draw callback, and restores everything;
// a device read, a runaway callback or a VRAM write outside the pass rectangle aborts it through a
// non-local return and counts a fault, and after 8 faults passes are off for the run. Owns the
// statistics, the attempt record, the abort point and the tables the layers above fill. Main thread
// only; the callback runs inside the guest's own time, from a hook that suspended guest code.
#include "render/passes/render_pass.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "render/passes/render_pass_internal.h"
#include "runtime/core/cycle_freeze.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/gpu_ll.h"
#include "runtime/core/interp_call.h"
#include "runtime/core/machine.h"
#include "runtime/core/memory.h"
#include "runtime/core/mod_memory.h"
#include "runtime/core/psx_abi.h"
#include "snapshots/netplay.h"
#include "snapshots/rewind.h"
#include "snapshots/selfcheck.h"

namespace {

// Runs a draw callback as a transaction: status check, GL begin, guest checkpoint, frozen time,
// callback, GL end, restore. All of it shares the static Engine s, whose hook and GL tables start
// as inert functions, so calls work before anything is installed. The kind steers each step: -1 is
// a plain pass, -2 a local view, 0 and up a stereo eye. The watchdog and the device-read guard
// leave the callback by longjmp to run_callback, after which the normal end and restore steps
// still run. Whether the picture is kept is decided after the callback, before the GL end.
constexpr uint64_t kWatchdogCycles = 8000000;
// Upper limit on the instructions one psx_mod_run_guest_span call may execute.
constexpr uint64_t kSpanInstructions = 1000000;
constexpr uint64_t kFaultLimit = 8;

// ---- Inert tables ----
int32_t zero_i32() { return 0; }
uint64_t zero_u64() { return 0; }
void nothing() {}
void pose_zero(RenderPassPose *out) { std::memset(out, 0, sizeof *out); }
void pose_ignore(const RenderPassPose *) {}
void view_zero(int32_t out[3]) { out[0] = out[1] = out[2] = 0; }
void view_ignore(const int32_t *) {}
void scope_ignore(int32_t) {}
int setter_refuse(uint32_t) { return 0; }
int option_none(const char *, const char *, const char *, char *, uint32_t) { return 0; }

// Entries are positional and must follow the member order of RenderPassHooks. Several share a
// signature, so the compiler would not notice two of them swapped.
const RenderPassHooks kInertHooks = {zero_i32,    nothing,    zero_u64,     pose_zero,     pose_ignore,
                                     view_zero,   view_ignore, nothing,     nothing,       scope_ignore,
                                     zero_i32,    setter_refuse, setter_refuse, setter_refuse, option_none};

uint64_t one_u64() { return 1; }
// With no renderer installed, the availability queries answer with this status, so
// transaction_status refuses before a begin function is tried.
int32_t gl_not_ready() { return kPassGlNotReady; }
int32_t refuse_begin(int32_t, int32_t, int32_t, int32_t, int32_t, uint32_t, int32_t) { return 0; }
int32_t refuse_local_begin(int32_t, int32_t, int32_t, int32_t) { return 0; }
int32_t refuse_stereo_begin(int32_t, int32_t, int32_t, int32_t, int32_t) { return 0; }
void pass_end_ignore(uint32_t, int32_t) {}
int32_t local_end_none(int32_t) { return 0; }
int32_t stereo_end_none(int32_t, int32_t) { return 0; }
void diag_zero(RenderPassBeginDiag *out) { std::memset(out, 0, sizeof *out); }
// Answers success so that, without a renderer, the VRAM check does not count as a mismatch.
int32_t verify_ok() { return 1; }
void cost_ignore(uint64_t) {}
int32_t plan_none(uint32_t, uint32_t, int32_t *, uint32_t, uint32_t *wanted)
{
    if (wanted)
        *wanted = 0;
    return 0;
}
int32_t flip_ignore(int32_t on) { return on ? 1 : 0; }
int32_t readback_none(int32_t, int32_t, int32_t, uint8_t *) { return 0; }
int32_t publish_none(uint64_t, uint64_t, const int32_t (*)[3]) { return 0; }
int32_t presentation_ignore(uint32_t mode) { return mode <= 1 ? 1 : 0; }

const RenderPassGlPort kInertGl = {
    zero_u64,      one_u64,           gl_not_ready,       gl_not_ready,   gl_not_ready,   refuse_begin,
    refuse_local_begin, refuse_stereo_begin, pass_end_ignore, local_end_none, stereo_end_none, diag_zero,
    zero_u64,      verify_ok,         cost_ignore,        nothing,        plan_none,      flip_ignore,
    nothing,       nothing,           readback_none,      publish_none,   presentation_ignore,
};

// Where the guest stood when the last transaction ended: plan serial, cycle count and store count.
// render_transaction compares all three to decide whether the GL backups can be reused.
struct LastRestore {
    int32_t valid;
    uint64_t plan, cycle, stores;
};

// Starts zeroed, and several fields use 0 for "not read yet" (verify, watchdog, ms_per_tick). The
// tables hold null pointers until ensure_tables runs, so code outside a transaction reaches them
// through hooks() and gl().
struct Engine {
    RenderPassHooks hooks;
    RenderPassGlPort gl;
    uint8_t tables_set;
    RenderPassStats stats;
    RenderPassAttempt attempt;
    int32_t netplay_allowed;
    int32_t open_generation;
    uint32_t plan_period;
    uint64_t plan_serial;
    int32_t open;              // a transaction is open (the nesting flag)
    int32_t device_read_fault; // the open transaction's callback read an uncheckpointed device
    int32_t local_scope;       // a local view's callback runs
    std::jmp_buf abort_point;
    int32_t abort_armed;
    CPUState *pass_cpu;        // the running pass's CPU record (for the log lines)
    LastRestore last_restore;
    uint64_t leaks_at_begin;
    double ms_per_tick;        // 0 until first use
    PsxCycleFreezeSave freeze;
    int32_t verify;            // 0 until PSX_RENDER_PASS_VERIFY is read, then 1 off or 2 on
    uint64_t watchdog;         // 0 until PSX_RENDER_PASS_WATCHDOG is read
    int32_t frame_unavailable; // the blend follow-up's last answer of psx_mod_render_pass_frame
};

Engine s{};

void ensure_tables()
{
    if (s.tables_set)
        return;
    s.hooks = kInertHooks;
    s.gl = kInertGl;
    s.tables_set = 1;
}

// Turns the port's tick frequency into a factor and caches it: 10,000,000 ticks a second give
// 0.0001 ms per tick. A frequency of 0 yields 0, which makes the timings 0 and the next call ask
// again.
double ms_per_tick()
{
    if (s.ms_per_tick <= 0.0) {
        const uint64_t f = s.gl.perf_frequency();
        s.ms_per_tick = f ? 1000.0 / double(f) : 0.0;
    }
    return s.ms_per_tick;
}

// The first sample is taken whole, because 0 stands for "no average yet"; later ones weigh a
// tenth. An average of 10 with a sample of 20 becomes 11.
void avg_update(double &avg, double sample) { avg = avg > 0.0 ? 0.9 * avg + 0.1 * sample : sample; }

uint64_t watchdog_cycles()
{
    if (s.watchdog)
        return s.watchdog;
    s.watchdog = kWatchdogCycles;
    const char *e = std::getenv("PSX_RENDER_PASS_WATCHDOG");
    if (e && *e) {
        char *end = nullptr;
        const unsigned long long v = std::strtoull(e, &end, 10);
        // The limit can only be lowered: a longer pass would hold up the frame it was meant to fill.
        if (end && *end == 0 && e[0] >= '0' && e[0] <= '9' && v >= 1000 && v < kWatchdogCycles) {
            s.watchdog = v;
            std::fprintf(stderr, "velmorath: render pass watchdog lowered to %llu guest cycles (PSX_RENDER_PASS_WATCHDOG)\n",
                         v);
        }
    }
    return s.watchdog;
}

// Copies the attempt as it stands into last_failure, so callers fill in its GL details before
// calling.
void record_failure(const char *reason, uint32_t status)
{
    s.attempt.reason = reason;
    s.attempt.status = status;
    s.stats.last_failure = s.attempt;
}

void note_fault(const char *text)
{
    RenderPassStats &st = s.stats;
    st.aborted++;
    if (st.aborted <= 4) {
        const bool detail = st.last_abort_detail[0] != 0;
        std::fprintf(stderr, "velmorath: render pass rolled back (%s%s%s)\n", text,
                     detail ? "; restored skipped exits: " : "", detail ? st.last_abort_detail : "");
    }
    st.last_abort_detail[0] = 0;
    // vram_leaks grows by the number of leaks, not of passes, so one bad pass can use up several
    // of the eight. For example 3 leaks, 2 watchdog stops and 3 device reads reach the limit. A
    // callback that merely returns 0 adds nothing.
    const uint64_t faults = st.vram_leaks + st.watchdog + st.device_reads;
    if (faults >= kFaultLimit && !st.disabled) {
        st.disabled = 1;
        std::fprintf(stderr, "velmorath: render passes disabled for this session after %u faults\n",
                     unsigned(kFaultLimit));
    }
}

void leave_to_abort_point()
{
    if (!s.abort_armed)
        return;
    // Disarmed before the jump so that the point is used once. The jump is valid only while
    // run_callback's frame is alive, which is what abort_armed stands for.
    s.abort_armed = 0;
    std::longjmp(s.abort_point, 1);
}

void watchdog_overrun(uint64_t)
{
    RenderPassStats &st = s.stats;
    st.watchdog++;
    st.watchdog_fired = 1;
    if (st.watchdog <= 4 && s.pass_cpu)
        std::fprintf(stderr, "velmorath: render pass watchdog pc=0x%08X function=0x%08X ra=0x%08X last_store=0x%08X\n",
                     s.pass_cpu->pc, g_debug_current_func_addr, s.pass_cpu->gpr[31], g_debug_last_store_pc);
    leave_to_abort_point();
}

// Maps the kind to the class transaction_status expects: 1 for stereo eyes, 2 for local views, 0
// for plain passes.
int32_t class_of(int32_t kind) { return kind >= 0 ? 1 : (kind == -2 ? 2 : 0); }

// Runs the draw callback behind the abort point; 1 when it kept its picture. The abort leaves the
// guest code it interrupts without unwinding, which the checkpoint's nesting block repairs.
int run_callback(CPUState *ctx, RenderPassDraw draw, void *user, uint32_t param, int32_t kind)
{
    s.pass_cpu = ctx;
    // setjmp returns 0 on the direct call and 1 after an abort. The abort path reads the shared
    // state and no local set since setjmp, whose value would be indeterminate after longjmp.
    if (setjmp(s.abort_point) == 0) {
        s.abort_armed = 1;
        const int result = draw(ctx, user, param);
        s.abort_armed = 0;
        int ok = result != 0 ? 1 : 0;
        if (!ok)
            s.stats.discarded++;
        if (rpass::render_pass_verify_enabled() && !rpass::nesting_balanced()) {
            s.stats.verify_mismatch++;
            std::fprintf(stderr, "velmorath: RENDER PASS VERIFY mismatch (host nesting not balanced after the pass)\n");
            // Unbalanced nesting is counted and logged for every kind, but it costs only a stereo
            // eye its picture.
            if (kind >= 0)
                ok = 0;
        }
        return ok;
    }
    // Reached from the watchdog or the device-read guard.
    rpass::flush_pending_cycles();
    if (rpass::nesting_describe(s.freeze.bb_defer, s.stats.last_abort_detail) > 0)
        s.stats.nesting_repairs++;
    return 0;
}

bool request_args_ok(const RenderPassRequest *r, int32_t kind)
{
    if (!r || r->struct_size < 16 || r->w == 0 || r->h == 0)
        return false;
    // For a plain pass param is the blend weight in Q16, so 32768 is one half. Zero is refused;
    // the other kinds do not have the value checked.
    if (kind == -1 && (r->param < 1 || r->param > 65535))
        return false;
    return true;
}

} // namespace

namespace rpass {

const RenderPassHooks &hooks()
{
    ensure_tables();
    return s.hooks;
}

const RenderPassGlPort &gl()
{
    ensure_tables();
    return s.gl;
}

RenderPassStats &stats() { return s.stats; }

uint64_t plan_serial_next() { return ++s.plan_serial; }

// Marks that the next plain pass opens a new generation. The period is stored only when opening,
// so closing leaves the last one in place.
void set_open_generation(int32_t open, uint32_t period)
{
    s.open_generation = open;
    if (open)
        s.plan_period = period;
}

// The hook is a pointer that may be null, in which case there is nothing to flush.
void flush_pending_cycles()
{
    if (g_overlay_flush_pending_cycles)
        g_overlay_flush_pending_cycles();
}

int render_pass_verify_enabled()
{
    if (s.verify == 0) {
        const char *e = std::getenv("PSX_RENDER_PASS_VERIFY");
        // Stored as 1 or 2 so that 0 can mean "not read". Unset, empty or a value starting with
        // '0' gives off, anything else on.
        s.verify = (e && e[0] && e[0] != '0') ? 2 : 1;
    }
    return s.verify == 2 ? 1 : 0;
}

void device_read_refused(uint32_t addr, uint32_t width)
{
    RenderPassStats &st = s.stats;
    // The flag is set before leaving because leave_to_abort_point simply returns when no abort
    // point is armed. render_transaction checks the flag again before it keeps the picture.
    s.device_read_fault = 1;
    st.device_reads++;
    st.last_device_read = addr;
    st.last_device_read_width = width;
    if (st.device_reads <= 4 && s.pass_cpu)
        std::fprintf(stderr,
                     "velmorath: render pass device read=0x%08X pc=0x%08X function=0x%08X ra=0x%08X last_store=0x%08X\n",
                     addr, s.pass_cpu->pc, g_debug_current_func_addr, s.pass_cpu->gpr[31], g_debug_last_store_pc);
    s.attempt.reason = "device_read";
    st.last_failure = s.attempt;
    leave_to_abort_point();
}

// The order of the tests decides which reason a caller sees when several apply: disabled comes
// first and busy last. A nonzero answer of the renderer is passed through unchanged.
int32_t transaction_status(int32_t klass)
{
    ensure_tables();
    if (s.stats.disabled)
        return kPassDisabled;
    const int netplay = psx_netplay_active();
    if (klass != 2 && netplay && !s.netplay_allowed)
        return kPassBlocked;
    // Local views exist only inside a netplay session (compiled out in this build).
    if (klass == 2 && !netplay)
        return kPassBlocked;
    if (psx_selfcheck_resim_active() || psx_rewind_is_open() || g_ls_mode != 0 || g_ls_replay_active)
        return kPassBlocked;
    if (s.hooks.fast_forward())
        return kPassShed;
    const int32_t gl_answer = klass == 2   ? s.gl.local_view_unavailable()
                              : klass == 1 ? s.gl.stereo_unavailable()
                                           : s.gl.pass_unavailable();
    if (gl_answer != 0)
        return gl_answer;
    if (s.open || g_psx_guest_time_frozen || in_exception || dma_gpu_linked_list_active())
        return kPassBusy;
    return kPassMayRun;
}

int render_transaction(CPUState *ctx, const RenderPassRequest *request, RenderPassDraw draw, void *user, int32_t kind)
{
    ensure_tables();
    RenderPassStats &st = s.stats;
    const int32_t klass = class_of(kind);
    std::memset(&s.attempt, 0, sizeof s.attempt);
    st.pass_attempts++;
    s.attempt.attempt = st.pass_attempts;
    s.attempt.plan = s.plan_serial;
    s.attempt.guest_cycle = psx_cycle_count;
    if (request) {
        s.attempt.struct_size = request->struct_size;
        // A record shorter than 16 bytes may not contain these fields, so just its size is noted
        // before the argument check refuses it.
        if (request->struct_size >= 16) {
            s.attempt.alpha_q16 = request->param;
            s.attempt.x = request->x;
            s.attempt.y = request->y;
            s.attempt.w = request->w;
            s.attempt.h = request->h;
        }
    }
    if (!ctx || !draw || !request_args_ok(request, kind)) {
        st.argument_refused++;
        record_failure("arguments", uint32_t(transaction_status(klass)));
        return 0;
    }
    const int32_t status = transaction_status(klass);
    if (status != kPassMayRun) {
        st.status_refused++;
        record_failure("status", uint32_t(status));
        return 0;
    }
    // Pending cycles are flushed before the cycle count is read again; otherwise the attempt
    // record and the reuse test would work with an outdated time.
    flush_pending_cycles();
    s.attempt.guest_cycle = psx_cycle_count;
    const double tick_ms = ms_per_tick();
    const uint64_t t0 = s.gl.perf_ticks();

    // The GL backups can stay when the guest is exactly where the last transaction left it.
    const bool fresh_generation = kind == -1 && s.open_generation;
    const LastRestore &lr = s.last_restore;
    // Equal cycle and store counts within the same plan mean the guest has neither advanced nor
    // written memory since the last restore. A new generation and a local view are excluded.
    const int32_t reuse = !fresh_generation && kind != -2 && lr.valid && lr.plan == s.plan_serial &&
                          lr.cycle == psx_cycle_count && lr.stores == g_guest_store_count;
    const int32_t x = request->x, y = request->y, w = request->w, h = request->h;
    int32_t begun;
    if (kind >= 0)
        begun = s.gl.stereo_begin(x, y, w, h, reuse);
    else if (kind == -2)
        begun = s.gl.local_view_begin(x, y, w, h);
    else
        begun = s.gl.pass_begin(x, y, w, h, s.open_generation, s.plan_period, reuse);
    if (!begun) {
        s.gl.begin_diag(&s.attempt.gl);
        st.begin_refused++;
        record_failure(s.attempt.gl.reason ? s.attempt.gl.reason : "gl_begin", s.attempt.gl.status);
        return 0;
    }
    // Cleared only once a begin has succeeded, so a refused begin leaves the request for a new
    // generation pending.
    s.open_generation = 0;
    s.leaks_at_begin = s.gl.leaks();
    if (!checkpoint_save(ctx)) {
        s.gl.begin_diag(&s.attempt.gl);
        st.checkpoint_refused++;
        const uint32_t refused_status = uint32_t(transaction_status(klass));
        // The GL capture is already open here, so it is closed with commit 0 through the end
        // function matching its begin. Without this the renderer would stay inside a capture the
        // engine has given up.
        if (kind >= 0)
            s.gl.stereo_end(kind, 0);
        else if (kind == -2)
            s.gl.local_view_end(0);
        else
            s.gl.pass_end(0, 0);
        record_failure(checkpoint_failure() ? checkpoint_failure() : "checkpoint", refused_status);
        return 0;
    }
    const bool verify = render_pass_verify_enabled() != 0;
    const uint64_t hash0 = verify ? state_hash(ctx) : 0;
    const uint64_t t1 = s.gl.perf_ticks();

    // Set before the callback runs, so a transaction started from inside it gets kPassBusy and
    // render_pass_transaction_open reports 1.
    s.open = 1;
    s.device_read_fault = 0;
    const uint64_t c0 = psx_cycle_count;
    RenderStereoStats &ss = stereo_stats();
    if (kind == 0 || kind == 1) {
        ss.eye_cycles[kind] = c0;
        ss.eye_hashes[kind] = hash0;
    }
    psx_cycle_freeze_begin(&s.freeze, watchdog_cycles(), watchdog_overrun);
    if (kind == -2) {
        s.local_scope = 1;
        s.hooks.local_view_scope(1);
    }
    int ok = run_callback(ctx, draw, user, request->param, kind);
    // Measured before the checkpoint restore, while the count still includes what the callback
    // spent.
    st.guest_cycles_last = psx_cycle_count - c0;
    // Read right after the callback and before the restore, so it records the view this eye was
    // drawn with.
    if (kind == 0 || kind == 1)
        s.hooks.view_get(ss.eye_view[kind]);
    const uint64_t t2 = s.gl.perf_ticks();
    s.pass_cpu = nullptr;

    const uint64_t leaks = s.gl.leaks();
    bool commit;
    // The renderer's leak counter is cumulative: going from 5 to 7 during the pass adds 2. A leak
    // discards the picture even when the callback reported success.
    if (leaks != s.leaks_at_begin) {
        st.vram_leaks += leaks - s.leaks_at_begin;
        commit = false;
    } else {
        commit = ok && !s.device_read_fault;
    }
    int result;
    if (kind >= 0) {
        const int32_t ended = s.gl.stereo_end(kind, commit ? 1 : 0);
        // An eye counts only if the renderer also confirms its capture. A plain pass has no such
        // answer and depends on commit alone.
        result = commit && ended;
        if (commit && !ended)
            ss.last_failure = "eye_capture";
    } else if (kind == -2) {
        const int32_t ended = s.gl.local_view_end(commit ? 1 : 0);
        result = commit && ended;
    } else {
        s.gl.pass_end(commit ? request->param : 0, commit ? 1 : 0);
        result = commit ? 1 : 0;
    }
    const uint64_t t3 = s.gl.perf_ticks();
    s.local_scope = 0;
    s.hooks.local_view_scope(0);
    // The guest state goes back while time is still frozen, then the freeze ends, and only then
    // does the transaction count as closed. Opening it up earlier would let another transaction
    // start on a half-restored guest.
    checkpoint_restore(ctx);
    psx_cycle_freeze_end(&s.freeze);
    s.open = 0;
    // The counts are read after the restore, because that is the position the next transaction
    // compares with. A kept local view marks the record invalid, so the next transaction takes new
    // GL backups.
    s.last_restore = LastRestore{(kind == -2 && result) ? 0 : 1, s.plan_serial, psx_cycle_count, g_guest_store_count};
    const uint64_t t4 = s.gl.perf_ticks();
    avg_update(st.avg_begin_ms, double(t1 - t0) * tick_ms);
    avg_update(st.avg_guest_ms, double(t2 - t1) * tick_ms);
    avg_update(st.avg_end_ms, double(t3 - t2) * tick_ms);
    avg_update(st.avg_restore_ms, double(t4 - t3) * tick_ms);

    if (verify) {
        const uint64_t hash1 = state_hash(ctx);
        st.verify_checks++;
        // Both the guest state hash and the renderer's VRAM check must match. A mismatch is
        // counted for every kind, but only a stereo eye loses its result; a plain pass keeps its
        // picture.
        if (hash1 != hash0 || !s.gl.verify_vram()) {
            st.verify_mismatch++;
            if (kind >= 0) {
                ss.last_failure = "restore_verify";
                result = 0;
            }
            if (st.verify_mismatch <= 8)
                std::fprintf(stderr, "velmorath: RENDER PASS VERIFY mismatch (state %016llx -> %016llx)\n",
                             (unsigned long long)hash0, (unsigned long long)hash1);
        }
    }
    const uint64_t t5 = s.gl.perf_ticks();
    st.last_pass_ms = double(t5 - t0) * tick_ms;
    avg_update(st.avg_pass_ms, st.last_pass_ms);
    if (kind == -1)
        s.gl.note_cost(t5 - t0);
    if (kind == -2 && result) {
        st.local_views++;
        st.watchdog_fired = 0;
        return 1;
    }
    // One cause is reported per transaction, with leaks ahead of the watchdog and the watchdog
    // ahead of a device read. A picture that is missing for another reason, such as a callback
    // returning 0, is not a fault.
    if (result) {
        st.passes++;
    } else if (leaks != s.leaks_at_begin) {
        note_fault("VRAM write outside the pass rect");
    } else if (st.watchdog_fired) {
        note_fault("guest-cycle watchdog");
    } else if (s.device_read_fault) {
        note_fault("read from an uncheckpointed device");
    }
    st.watchdog_fired = 0;
    if (kind == -1)
        s.gl.service_presents();
    (void)ok;
    return result;
}

} // namespace rpass

using namespace rpass;

void render_pass_set_hooks(const RenderPassHooks *hooks)
{
    // The tables must be marked as set before the fill; otherwise the next ensure_tables would
    // overwrite the installed hooks with the inert ones. The same holds for the GL port.
    ensure_tables();
    psx_port_fill(&s.hooks, hooks, &kInertHooks, sizeof s.hooks);
}

void render_pass_set_gl(const RenderPassGlPort *port)
{
    ensure_tables();
    psx_port_fill(&s.gl, port, &kInertGl, sizeof s.gl);
    // The factor came from the previous port's frequency, so it is cleared and computed again on
    // next use.
    s.ms_per_tick = 0.0;
}

int render_pass_verify_on() { return render_pass_verify_enabled(); }

int render_pass_transaction_open() { return s.open; }

// ---- Mod-facing entry points ----

int psx_mod_render_pass(CPUState *ctx, const RenderPassRequest *request, RenderPassDraw draw, void *user)
{
    return render_transaction(ctx, request, draw, user, -1);
}

int psx_mod_render_local_view(CPUState *ctx, const RenderPassRequest *request, RenderPassDraw draw, void *user)
{
    RenderPassStats &st = s.stats;
    st.local_attempts++;
    // The rectangle must end inside the 1024 x 512 VRAM: x 1000 with w 24 ends at 1024 and passes,
    // w 25 is refused. This refusal happens before render_transaction, so it does not count in
    // pass_attempts.
    if (!request || request->struct_size < 16 || request->x + request->w > 1024 || request->y + request->h > 512) {
        st.argument_refused++;
        std::memset(&s.attempt, 0, sizeof s.attempt);
        if (request)
            s.attempt.struct_size = request->struct_size;
        record_failure("arguments", uint32_t(transaction_status(2)));
        return 0;
    }
    // The request is const, so a copy carries the param of 0 to the callback and the attempt
    // record.
    RenderPassRequest r = *request;
    r.param = 0;
    return render_transaction(ctx, &r, draw, user, -2);
}

int32_t psx_mod_render_pass_status() { return transaction_status(0); }
int32_t psx_mod_render_local_view_status() { return transaction_status(2); }
int psx_mod_local_view_scope() { return s.local_scope; }

int psx_mod_set_render_pass_netplay(int allow)
{
    s.netplay_allowed = allow ? 1 : 0;
    return 1;
}

int render_pass_netplay_enabled() { return s.netplay_allowed; }

int psx_mod_set_render_pass_flip(uint32_t on)
{
    if (on > 1)
        return 0;
    gl().set_flip_shown(on == 1 ? 1 : 0);
    return 1;
}

// Runs guest code from start to stop for a draw callback and is refused outside a pass. A span
// that fails is counted but does not end the pass; the callback decides what to return.
int psx_mod_run_guest_span(CPUState *ctx, uint32_t start, uint32_t stop)
{
    if (!g_psx_render_pass_active || !ctx)
        return 0;
    if (dirty_ram_run_span(ctx, start, stop, kSpanInstructions)) {
        s.stats.spans++;
        return 1;
    }
    s.stats.span_failures++;
    return 0;
}

// Rotation entries are Q12, so the limit of 4096 is 1.0. Everything is checked before pose_set,
// which leaves the previous pose in place when a record is refused. Focal lengths matter only in
// mode 1, where they must be positive.
int psx_mod_render_view(const RenderPassPose *p)
{
    if (!g_psx_render_pass_active || !p || p->struct_size < 76)
        return 0;
    for (int32_t r : p->rotation)
        if (r < -4096 || r > 4096)
            return 0;
    for (int32_t t : p->translation)
        if (t < -65536 || t > 65536)
            return 0;
    if (p->mode > 1 || p->flags > 0xFFFF)
        return 0;
    if (p->mode == 1 && (p->focal_x <= 0 || p->focal_y <= 0))
        return 0;
    hooks().pose_set(p);
    return 1;
}

int psx_mod_render_view_offset(int32_t x, int32_t y, int32_t flags)
{
    if (!g_psx_render_pass_active)
        return 0;
    const int32_t view[3] = {x, y, flags};
    hooks().view_set(view);
    return 1;
}

// ---- Statistics and session ----

void render_pass_get_stats(RenderPassStats *out)
{
    if (!out)
        return;
    *out = s.stats;
    // The dropped-write counts are kept in a global outside the engine, so they are laid over the
    // copy instead of being read from s.stats.
    std::memcpy(out->dropped, g_render_pass_dropped_writes, sizeof out->dropped);
}

// Zeroing the statistics also clears disabled, so passes may run again after eight faults.
// Clearing last_restore makes the next transaction take new backups. The installed tables, the
// values read from the environment and the plan serial stay.
void render_pass_reset_session()
{
    ensure_tables();
    s.netplay_allowed = 0;
    std::memset(&s.stats, 0, sizeof s.stats);
    std::memset(g_render_pass_dropped_writes, 0, sizeof g_render_pass_dropped_writes);
    s.open_generation = 0;
    s.device_read_fault = 0;
    s.last_restore = LastRestore{};
    std::memset(&s.attempt, 0, sizeof s.attempt);
    s.frame_unavailable = 0;
    stereo_reset_session();
    s.gl.stereo_reset();
    s.gl.set_flip_shown(0);
}

// The blend follow-up of psx_mod_render_pass_frame (render_pass_plan.cpp).
namespace rpass {
// Returns a reference, so the caller reads and writes the engine's field directly.
int32_t &frame_unavailable_state() { return s.frame_unavailable; }
} // namespace rpass

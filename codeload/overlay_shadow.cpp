// overlay_shadow: the shadow diff run. In diff mode a due candidate's guest function runs in the
// interpreter for real, with every load and store recorded; then the shard runs on a copy of the CPU
// state taken before, its loads answered and its stores checked from that record, and the two
// results are compared field by field. The guest always continues from the interpreter's result; a
// candidate that differs once never runs natively again. Main thread, nested inside guest execution.
#include "codeload/overlay_internal.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "runtime/core/bios_backend.h"
#include "runtime/core/cycles.h"
#include "runtime/core/dirty_ram_dispatch.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/icache.h"
#include "runtime/core/ls_shadow.h"
#include "runtime/core/machine.h"
#include "runtime/core/memory.h"

using namespace ovl;

namespace {

// Decides when a candidate is due for checking, runs it both ways and judges the result. The two
// legs share the loader state g: in_shadow covers the whole run, shadow_in_leg only the native
// leg, and shadow_saved holds the switches to put back. A run ends either at the bottom of
// shadow_run or, when an escape unwinds it, in shadow_escape_cleanup, and both must leave the
// switches restored and in_shadow clear. Agreement raises the candidate's pass count up to 32; a
// mismatch goes through record_divergence, which resets it.
constexpr uint32_t kDiffPassesToTrust = 32;
constexpr size_t kDivCap = 512;
// Limits the records of one entry so that a single function that keeps differing cannot fill all
// 512 places.
constexpr int kDivPerEntry = 16;
// Bounds the native leg's continuation loop, so a copy whose pc never reaches the return address
// cannot hang the run.
constexpr int kContinuationCap = 8192;

OverlayShadowHooks s_hooks = {};

void save_and_force()
{
    // The old values must be saved before the switches are forced below. With native_exec at 0,
    // calls made inside either leg stay out of native shards, and clearing the bail flag keeps an
    // earlier run's thread switch from counting against this one.
    ShadowSaved &v = g.shadow_saved;
    v.suppress_irq = g.suppress_irq;
    v.native_exec = g.native_exec;
    v.mmio_watch = g_shadow_mmio_watch;
    v.phase = g_exec_phase;
    v.call_bail = g_psx_call_bail;
    v.debug_func = g_debug_current_func_addr;
    v.irq_callcount = g.irq_callcount;
    v.irq_suppressed = g.irq_suppressed;
    g.suppress_irq = 1;
    g.native_exec = 0;
    g.shadow_scheduler_bail = 0;
}

void restore_switches()
{
    // Kept apart from restore_leg_state because a run whose record cannot be replayed ends before
    // the native leg and puts back the switches alone.
    g.native_exec = g.shadow_saved.native_exec;
    g.suppress_irq = g.shadow_saved.suppress_irq;
}

// The native leg's leftovers: the debug function, the call-bail flag and the interrupt counts.
void restore_leg_state()
{
    const ShadowSaved &v = g.shadow_saved;
    g_debug_current_func_addr = v.debug_func;
    g_psx_call_bail = v.call_bail;
    g.irq_callcount = v.irq_callcount;
    g.irq_suppressed = v.irq_suppressed;
}

// kind 0 means equal; 1 to 15 name the first differing field, 16 a replay that failed or did not
// start, and 18 a thread switch during the native leg. index is the array slot for kinds 2, 5, 6,
// 7 and 10, otherwise -1.
struct Compare {
    int32_t kind = 0;
    int32_t index = -1;
};

// The first difference between the native (a) and interpreter (b) results.
Compare compare(const CPUState &a, const CPUState &b, uint64_t native_cycles, uint64_t interp_cycles)
{
    // The first difference wins, so a pc mismatch hides any register differences behind it. The
    // cycle count is checked last and is reported only when the whole compared state agrees.
    if (a.pc != b.pc)
        return {1, -1};
    for (int i = 0; i < 32; ++i)
        if (a.gpr[i] != b.gpr[i])
            return {2, i};
    if (a.hi != b.hi)
        return {3, -1};
    if (a.lo != b.lo)
        return {4, -1};
    for (int i = 0; i < 32; ++i)
        if (a.cop0[i] != b.cop0[i])
            return {5, i};
    for (int i = 0; i < 32; ++i)
        if (a.gte_data[i] != b.gte_data[i])
            return {6, i};
    for (int i = 0; i < 32; ++i)
        if (a.gte_ctrl[i] != b.gte_ctrl[i])
            return {7, i};
    if (a.muldiv_ready_cycle != b.muldiv_ready_cycle)
        return {8, -1};
    if (a.gte_ready_cycle != b.gte_ready_cycle)
        return {9, -1};
    for (int i = 0; i <= 32; ++i)
        if (a.stall[i] != b.stall[i])
            return {10, i};
    // Each entry past 32 has a kind of its own: stall[34] gives 12. These kinds stay below 14, the
    // load latency, only while there are at most 36 entries.
    for (int i = 33; i < PSX_STALL_ENTRIES; ++i)
        if (a.stall[i] != b.stall[i])
            return {11 + (i - 33), -1};
    if (a.load_latency != b.load_latency)
        return {14, -1};
    if (native_cycles != interp_cycles)
        return {15, -1};
    return {};
}

// out needs room for 34 words: the 32 general registers, then HI and LO.
void snap34(const CPUState &c, uint32_t *out)
{
    std::memcpy(out, c.gpr, sizeof c.gpr);
    out[32] = c.hi;
    out[33] = c.lo;
}

// Holds what the replay reports: consumed counts the accesses the native leg used up, recorded
// those the interpreter leg made, and the other fields describe the access where the replay
// stopped matching.
struct Trace {
    int32_t consumed = 0, kind = 0, pc = 0, addr = 0, expected = 0, actual = 0;
    int32_t recorded = 0;
};

void record_divergence(int32_t ci, const Compare &d, const CPUState &native, const CPUState &interp,
                       uint64_t native_cycles, uint64_t interp_cycles, const Trace &t)
{
    NativeCandidate &c = g.cand[ci];
    // Drops the passes earned so far and sets the same flag that marks device-touching candidates,
    // which is what keeps this one from native runs.
    c.diff_passes = 0;
    c.device_touch = 1;
    g.shadow_divs++;
    // A thread switch also blacklists the candidate (state 2). valid_count drops only when the
    // state was 0, and the test for state 2 stops a second divergence from lowering it again.
    if (d.kind == 18 && c.state != 2) {
        if (c.state == 0 && g.valid_count > 0)
            g.valid_count--;
        c.state = 2;
        loader_log("blacklist shadow scheduler divergence 0x%08X", c.segment | c.entry);
    }
    // Full register sets are kept for the first divergence only; later ones leave them alone.
    if (!g.detail_captured) {
        g.detail_captured = 1;
        g.detail_addr = c.segment | c.entry;
        snap34(native, g.detail_native);
        snap34(interp, g.detail_interp);
    }
    // Compares addresses with their segment bits, so the same physical entry in another segment
    // has its own quota.
    int same_entry = 0;
    for (const ShadowDiv &r : g.sdiv)
        same_entry += r.addr == (c.segment | c.entry);
    // Only the record is dropped here; the divergence count and the candidate's marks are already
    // updated.
    if (g.sdiv.size() >= kDivCap || same_entry >= kDivPerEntry)
        return;
    ShadowDiv r = {};
    r.seq = g.shadow_calls;
    r.addr = c.segment | c.entry;
    r.kind = d.kind;
    r.index = d.index;
    r.cycles_native = native_cycles;
    r.cycles_interp = interp_cycles;
    r.trace_ops = uint32_t(t.recorded);
    r.replay_ops = uint32_t(t.consumed);
    r.trace_kind = t.kind;
    r.trace_pc = uint32_t(t.pc);
    r.trace_addr = uint32_t(t.addr);
    r.trace_expected = uint32_t(t.expected);
    r.trace_actual = uint32_t(t.actual);
    r.reg = d.kind == 2 ? d.index : -1;
    if (d.kind == 2) {
        r.reg_native = native.gpr[d.index];
        r.reg_interp = interp.gpr[d.index];
    } else if (d.kind == 3) {
        r.reg_native = native.hi;
        r.reg_interp = interp.hi;
    } else if (d.kind == 4) {
        r.reg_native = native.lo;
        r.reg_interp = interp.lo;
    }
    r.hi = d.kind == 3;
    r.lo = d.kind == 4;
    g.sdiv.push_back(r);
}

// Ends a run an escape unwinds (or a leg the scheduler took away).
void shadow_escape_cleanup()
{
    // An escape out of the native leg counts against the candidate. One out of the interpreter leg
    // is the guest's own behaviour and leaves it unmarked.
    if (g.shadow_in_leg) {
        NativeCandidate &c = g.cand[g.shadow_cand];
        c.diff_passes = 0;
        c.device_touch = 1;
    }
    // The unwound shadow_run never gets to its own end calls, so every recorder and replay is
    // closed here, whichever leg was active.
    if (s_hooks.gte_replay_end)
        s_hooks.gte_replay_end();
    psx_cycle_replay_end();
    psx_icache_shadow_abort();
    ls_shadow_abort();
    g.shadow_escapes++;
    if (g.shadow_in_leg) {
        g.shadow_escapes_native++;
        if (s_hooks.gte_speculative_end)
            s_hooks.gte_speculative_end();
    }
    g_shadow_mmio_watch = g.shadow_saved.mmio_watch;
    restore_switches();
    g_exec_phase = g.shadow_saved.phase;
    restore_leg_state();
    // Cleared last because the tests above still need to know which leg was running.
    g.shadow_in_leg = 0;
    g.in_shadow = 0;
}

} // namespace

// Copies the struct, so the caller's need not outlive the call.
void overlay_loader_set_shadow_hooks(const OverlayShadowHooks *hooks) { s_hooks = hooks ? *hooks : OverlayShadowHooks{}; }

bool ovl::shadow_due(int32_t ci)
{
    const NativeCandidate &c = g.cand[ci];
    // Without a diff address a candidate is due until it has 32 passes in a row, since a
    // divergence sets the count back to 0. With one, the pass count is ignored and matching
    // candidates stay due.
    if (!g.diff_addr)
        return c.diff_passes < kDiffPassesToTrust;
    // Removes the segment bits, as candidate entries are physical: 0x80012340 becomes 0x00012340.
    const uint32_t d = g.diff_addr & 0x1FFFFFFFu;
    if (c.entry == d)
        return true;
    for (int32_t k = 0; k < c.nranges; ++k)
        if (d >= c.start[k] && d - c.start[k] < c.length[k])
            return true;
    // Another candidate entered at the diff address whose ranges overlap this one's.
    for (int32_t o = 0; o < g.cand_n; ++o) {
        const NativeCandidate &x = g.cand[o];
        if (x.entry != d)
            continue;
        for (int32_t i = 0; i < x.nranges; ++i)
            for (int32_t k = 0; k < c.nranges; ++k)
                if (x.start[i] < c.start[k] + c.length[k] && c.start[k] < x.start[i] + x.length[i])
                    return true;
    }
    return false;
}

int32_t ovl::shadow_run(CPUState *ctx, int32_t ci, uint32_t pc)
{
    // Returns 0 with nothing run and ctx untouched, so the caller still has to execute the
    // function.
    if (psx_get_in_exception()) {
        g.diffgate_interp++;
        return 0;
    }
    NativeCandidate &c = g.cand[ci];
    g.in_shadow = 1;
    // Kept so that an escape can later be judged as landing outside or inside this run.
    g.shadow_epoch = psx_exception_setjmp_epoch();
    save_and_force();
    // Both legs are measured on the committed clock, so cycles charged but still batched go onto it
    // first (at the start and after the interpreter leg): a batch left open would count on one leg only.
    psx_cyc_batch_flush();
    // Must be copied before the interpreter changes ctx, because the native leg has to start from
    // the same state.
    const CPUState before = *ctx;
    const uint32_t ret = ctx->gpr[31];
    const uint64_t start = psx_cycle_count;

    // The interpreter leg: the real execution.
    const int icache_rec = psx_icache_shadow_record_begin();
    const int32_t ls_rec = ls_shadow_record_begin();
    dirty_ram_dispatch(ctx, pc, ret);
    psx_cyc_batch_flush();
    int32_t entries = 0, saw_exception = 0;
    const int32_t replayable = ls_rec ? ls_shadow_record_end(&entries, &saw_exception) : 0;
    g.shadow_calls++;
    CPUState interp = *ctx;
    const uint64_t interp_cycles = psx_cycle_count - start;
    // Without a complete record there is nothing to check against. The interpreter's result
    // stands, the candidate gains neither a pass nor a divergence, and 1 tells the caller that the
    // function has run.
    if (!icache_rec || !ls_rec || !replayable) {
        g.shadow_skipped_dev++;
        psx_icache_shadow_abort();
        restore_switches();
        g.in_shadow = 0;
        return 1;
    }

    // The native leg, on a copy, against the record.
    CPUState copy = before;
    Trace t;
    t.recorded = entries;
    // Each replay starts only if the one before it did, so the flags tell the end code exactly
    // which ones to close. A missing GTE hook counts as started.
    const int32_t ls_rep = ls_shadow_replay_begin();
    const int icache_rep = ls_rep ? psx_icache_shadow_replay_begin() : 0;
    const int cyc_rep = icache_rep ? psx_cycle_replay_begin(start) : 0;
    const int gte_rep = cyc_rep ? (s_hooks.gte_replay_begin ? s_hooks.gte_replay_begin() : 1) : 0;
    uint64_t native_cycles = 0;
    bool started = ls_rep && icache_rep && cyc_rep && gte_rep;
    if (started) {
        g.shadow_cand = ci;
        g.shadow_in_leg = 1;
        // An enclosing shard may have its own flush hook installed. Its pending cycles are charged
        // first, then the hook is swapped for this shard's, so writes made by c.fn charge the
        // right counter.
        void (*const saved_flush)() = g_overlay_flush_pending_cycles;
        if (saved_flush)
            saved_flush();
        FlushFn flush = c.owner < kOwnerCap ? g.dll_flush[c.owner] : nullptr;
        g_overlay_flush_pending_cycles = flush;
        g_exec_phase = 2;
        c.fn(&copy);
        // Charges what the shard still holds after returning; otherwise native_cycles would come
        // out short.
        if (flush)
            flush();
        g_overlay_flush_pending_cycles = saved_flush;
        // The shard may stop at a continuation instead of returning. Each round clears pc before
        // dispatching, so a plain return shows as 0; the loop ends on that, on the return address,
        // on a bail or at the cap.
        for (int n = 0; n < kContinuationCap && copy.pc != 0 && copy.pc != ret && !g_psx_call_bail; ++n) {
            const uint32_t next = copy.pc;
            copy.pc = 0;
            g_exec_phase = 3;
            psx_dispatch_call(&copy, next, ret);
        }
        g.shadow_in_leg = 0;
        g_exec_phase = g.shadow_saved.phase;
        if (s_hooks.gte_replay_end && gte_rep)
            s_hooks.gte_replay_end();
    } else if (s_hooks.gte_replay_end && gte_rep && s_hooks.gte_replay_begin) {
        s_hooks.gte_replay_end();
    }
    // The replay clock is taken back to a difference from the same start value as interp_cycles,
    // which makes the two comparable.
    if (cyc_rep)
        native_cycles = psx_cycle_replay_end() - start;
    if (icache_rep)
        psx_icache_shadow_replay_end();
    int32_t replay_ok = 0;
    if (ls_rep)
        replay_ok = ls_shadow_replay_end(&t.consumed, &t.kind, &t.pc, &t.addr, &t.expected, &t.actual);
    psx_icache_shadow_abort();
    restore_leg_state();

    // A pc at the return address and a plain return (0) are the same outcome on either leg.
    if (interp.pc == ret)
        interp.pc = 0;
    if (copy.pc == ret)
        copy.pc = 0;
    Compare d;
    // A broken replay is reported as such, because register differences after it would only be its
    // consequences.
    if (!started || !replay_ok)
        d = {16, -1};
    else
        d = compare(copy, interp, native_cycles, interp_cycles);
    // A thread switch is reported only when everything else agreed; an earlier difference keeps
    // its own kind.
    if (d.kind == 0 && g.shadow_scheduler_bail)
        d = {18, -1};
    if (d.kind == 0) {
        if (c.diff_passes < kDiffPassesToTrust)
            c.diff_passes++;
    } else {
        record_divergence(ci, d, copy, interp, native_cycles, interp_cycles, t);
    }
    restore_switches();
    g.in_shadow = 0;
    // ctx already holds the interpreter's result and the copy is simply dropped.
    return 1;
}

int32_t psx_overlay_shadow_diff_active() { return g.in_shadow; }

int32_t overlay_loader_shadow_native_thread_switch_bail()
{
    // During the interpreter leg a thread switch is real, so 0 lets it go ahead. In the native leg
    // the bail flag ends the continuation loop instead, and the run is later judged as kind 18.
    if (!g.in_shadow || !g.shadow_in_leg)
        return 0;
    g.shadow_scheduler_bail = 1;
    g_psx_call_bail = 1;
    return 1;
}

void overlay_loader_shadow_escape_fixup(uint32_t escape_epoch, uint32_t)
{
    // The hook is cleared before it is called, so anything the flush triggers cannot enter it
    // again.
    if (void (*flush)() = g_overlay_flush_pending_cycles) {
        g_overlay_flush_pending_cycles = nullptr;
        flush();
    }
    // A landing point no newer than the run's start lies outside it. With a stored epoch of 5, an
    // escape to 4 or 5 ends the run, while 6 was set up inside it and leaves it going.
    if (g.in_shadow && uint64_t(escape_epoch) <= g.shadow_epoch)
        shadow_escape_cleanup();
}

void overlay_loader_shadow_scheduler_escape_fixup()
{
    if (void (*flush)() = g_overlay_flush_pending_cycles) {
        g_overlay_flush_pending_cycles = nullptr;
        flush();
    }
    // There is no epoch to compare here, so any run in progress is ended.
    if (g.in_shadow)
        shadow_escape_cleanup();
}

void overlay_loader_get_shadow_summary(uint64_t *calls, uint64_t *divergences, uint32_t *first_addr)
{
    if (calls)
        *calls = g.shadow_calls;
    // Counts every divergence, including those beyond the record limits, so it can exceed the
    // number of stored records.
    if (divergences)
        *divergences = g.shadow_divs;
    if (first_addr)
        *first_addr = g.sdiv.empty() ? 0 : g.sdiv.front().addr;
}

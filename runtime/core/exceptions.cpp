// exceptions: interrupt checks and exception delivery. The handler runs under the exception escape
// point (_setjmp); frames between it and an escaping call hold no object with a destructor, and the
// outer point, the mod context, the host-call depth and the dispatch depth are put back explicitly.
#include "runtime/core/exceptions.h"
#include "runtime/core/machine_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/bios_backend.h"
#include "runtime/core/cycle_freeze.h"
#include "runtime/core/cycles.h"
#include "runtime/core/dirty_ram_dispatch.h"
#include "runtime/core/dma.h"
#include "runtime/core/idle_skip.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/ls_shadow.h"
#include "runtime/core/memory.h"
#include "runtime/core/scheduler.h"
#include "runtime/core/threads.h"

// Decides at each check point whether a pending interrupt may be delivered, and if so runs the
// guest's handler as a nested dispatch on the host stack. A check takes a fast exit or goes
// through decide() to deliver(), which saves the interrupted context, arms exception_jmpbuf and
// dispatches the handler. The escape functions further down jump back into deliver()'s loop, which
// then restores the interrupted registers or hands a thread switch to the scheduler. The resume pc
// must be published before a check, because it becomes the EPC. The nest depth, escape reason and
// owner fiber tie entry, escape and exit together.
uint8_t in_exception = 0;
int32_t exception_nest_depth = 0;
jmp_buf exception_jmpbuf;
// Escape code left here when the escape starts on a fiber other than the handler's; that fiber is
// switched to instead of being jumped into.
int32_t g_pending_exception_longjmp = 0;
int32_t g_rfe_escape_pending = 0;
// 0 after an entry with a usable EPC, 3 after an entry whose EPC is the sentinel, 1 once the guest
// has executed its return from exception. The exit in deliver() chooses what to restore by it.
uint32_t g_exc_escape_reason = 0;
uint32_t g_exception_real_epc = 0;
// Cycle before which decide() refuses delivery; 0 means no cooldown.
uint64_t post_exception_cooldown_until = 0;
uint64_t exception_entries_total = 0;
uint64_t exception_reentry_blocks = 0;
uint32_t g_dirty_safe_resume_pc = 0;
uint32_t g_cosim_dirty_pump_site = 0;
uint64_t g_irq_deliver_count = 0;
uint64_t g_vblank_deliver_count = 0;
uint64_t g_cdrom_deliver_count = 0;
uint64_t g_psx_bail_anomaly = 0;
PsxIrqCheck g_psx_irq_check = {~uint64_t(0), 0, 0, 0, 0, 0, 0};

namespace {

constexpr uint32_t kSR = 12, kCause = 13, kEPC = 14;
// All ones rather than 0, because 0 is a cycle count a check can really be made at.
constexpr uint64_t kNoCheck = ~uint64_t(0);
// Must stay a power of two: slots are taken as sequence & (size - 1).
constexpr uint32_t kIrqCtxRing = 4096;

using IrqCtxRecord = PsxIrqCtxRecord;

struct ExcState {
    PsxFiber owner_fiber;            // fiber on which the innermost handler was entered
    uint64_t setjmp_epoch;           // incremented each time an escape point is set
    uint32_t compiled_resume_pc;     // resume pc of the current check point
    uint32_t host_call_depth;        // host calls into guest code that forbid snapshots
    uint32_t defer_from, defer_target; // a deferred thread switch (pending flag in g_psx_irq_check)
    uint64_t total_checks;
    uint32_t last_istat;             // I_STAT at the last full check (event ring)
    uint32_t last_outcome;           // last delivery outcome (event ring on change)
    uint64_t skip_none, skip_sr, skip_cooldown, skip_nested, need_irq, need_defer;
    uint64_t path_eval;
    uint64_t nestgate_depth, nestgate_rfepend, nestgate_escreason, nestgate_iec;
    // Index 0-10 is the I_STAT bit, 11 stands for a software interrupt.
    uint64_t src_deliveries[12];
    uint64_t src_cycles[12];         // guest cycles from delivery to exit, by source
    uint64_t exits_total;
    uint64_t exit_cycles_total;
    uint64_t irqctx_seq;
    IrqCtxRecord irqctx[kIrqCtxRing];
};

ExcState s = {};
PsxIrqCheck &q = g_psx_irq_check;

// Environment switches, read once per process (a reset keeps them).
struct ExcEnv {
    // Separate flags, because 0 is a legitimate setting and could not double as "not read yet".
    uint8_t defer_read, latch_read, same_read;
    int32_t defer;       // PSX_DEFER_SWITCH
    int32_t clear_latch; // PSX_EXC_CLEAR_RESUME_LATCH
    int32_t same_thread; // PSX_SAME_THREAD_RESTORE, -1..3
};

ExcEnv env = {};

void init_state()
{
    std::memset(&s, 0, sizeof s);
    q = PsxIrqCheck{};
    q.last_check_cycle = kNoCheck;
}

// Unset or empty means 1. Base 0 lets strtol take decimal or 0x forms, and text that is no number
// gives 0.
int32_t clear_latch_enabled()
{
    if (!env.latch_read) {
        env.latch_read = 1;
        const char *v = std::getenv("PSX_EXC_CLEAR_RESUME_LATCH");
        env.clear_latch = (v && v[0]) ? int32_t(std::strtol(v, nullptr, 0)) : 1;
    }
    return env.clear_latch;
}

// Values outside -1..3 count as -1, so "7" behaves as unset. With -1 the mode is chosen anew on
// each call, so it follows netplay or the self-check being switched on during a run.
int32_t same_thread_mode()
{
    if (!env.same_read) {
        env.same_read = 1;
        const char *v = std::getenv("PSX_SAME_THREAD_RESTORE");
        long m = (v && v[0]) ? std::strtol(v, nullptr, 0) : -1;
        env.same_thread = (m >= -1 && m <= 3) ? int32_t(m) : -1;
    }
    if (env.same_thread != -1)
        return env.same_thread;
    return (g_machine.snap.netplay_active() || g_machine.snap.selfcheck_enabled()) ? 3 : 1;
}

void four_polls(CPUState *state)
{
    g_machine.snap.savestate_poll(state, s.compiled_resume_pc);
    g_machine.snap.netplay_poll_snap(state, s.compiled_resume_pc);
    g_machine.snap.selfcheck_poll(state, s.compiled_resume_pc);
    g_machine.snap.rewind_poll(state, s.compiled_resume_pc);
}

// The fast exits skip the full check, so this keeps the polls running for them, once every
// kPsxIrqPollEvery calls.
void maintenance(CPUState *state)
{
    q.fast_maintenance++;
    if (q.fast_maintenance % kPsxIrqPollEvery != 0)
        return;
    four_polls(state);
    g_machine.debug.poll();
}

// Records changes only: a thousand refusals in a row for the same reason leave one event. The
// 8-bit field holds the low byte, so 0x203 goes in as 3, with the full value beside it.
void outcome(uint32_t o)
{
    if (o == s.last_outcome)
        return;
    s.last_outcome = o;
    g_machine.debug.event_ring_record_aux(2, uint8_t(o & 0xFF), o);
}

// Entering an exception shifts the three mode/interrupt-enable pairs up by one and leaves the
// current pair 0, which turns interrupts off: 0x401 becomes 0x404.
uint32_t sr_push(uint32_t sr) { return (sr & ~0x3Fu) | ((sr & 0xFu) << 2); }
// The reverse of sr_push: 0x404 becomes 0x401. The oldest pair is filled with zeros.
uint32_t sr_pop(uint32_t sr) { return (sr & ~0x3Fu) | ((sr >> 2) & 0xFu); }
// Ignores the top three address bits, which only select the segment: 0x80010000 and 0x00010000 are
// the same place.
bool same29(uint32_t a, uint32_t b) { return ((a ^ b) & 0x1FFFFFFFu) == 0; }

// Whether guest code can be resumed at pc through EPC. An aligned RAM address is accepted as it
// is; one in the 512 KiB BIOS ROM window must also be known to the dispatcher.
bool resume_usable(uint32_t pc)
{
    if (pc & 3u)
        return false;
    const uint32_t phys = pc & 0x1FFFFFFFu;
    if (phys < g_psx_ram_size)
        return true;
    return (phys & 0x1FF80000u) == 0x1FC00000u && psx_is_dispatchable(pc);
}

// A deferred thread switch completes at the first check outside a handler where it is safe.
void complete_deferred_switch(CPUState *state, uint32_t check_pc)
{
    if (!q.defer_pending || !psx_hle_scheduler_enabled())
        return;
    // The switch belongs to the thread that was interrupted. If another thread has become current
    // meanwhile, or either TCB is 0, it is dropped rather than applied to the wrong thread.
    if (s.defer_from == 0 || s.defer_target == 0 || psx_sched_current_tcb(state) != s.defer_from) {
        q.defer_pending = 0;
        g_machine.debug.log_thread_event(33, state, s.defer_from, s.defer_target, check_pc);
        return;
    }
    // check_pc becomes the address where the old thread later resumes, so it has to be an aligned
    // entry the dispatcher knows. Otherwise the switch stays pending for a later check.
    if (g_cosim_dirty_pump_site != 0 || check_pc == 0 || (check_pc & 3u) || !psx_is_dispatchable(check_pc))
        return;
    if (g_machine.overlay.shadow_native_thread_switch_bail())
        return;
    const uint32_t target = s.defer_target;
    // Cleared before the escape, so that the target thread's own checks do not find the switch
    // still pending.
    q.defer_pending = 0;
    psx_sched_save_context(state, s.defer_from, check_pc);
    psx_sched_set_current_tcb(state, target);
    g_machine.debug.log_thread_event(32, state, s.defer_from, target, check_pc);
    s.compiled_resume_pc = 0;
    psx_sched_escape(kSchedThreadSwitch, target, 0);
}

// Whether to deliver the pending interrupt now; counts the reason when not.
bool decide(CPUState *state, uint32_t pending, uint32_t sw)
{
    s.path_eval++;
    if (pending == 0 && sw == 0) {
        s.skip_none++;
        return false;
    }
    const uint32_t sr = state->cop0[kSR];
    // A second delivery inside a handler is allowed only at depth 1, with no return from exception
    // pending, no escape reason set, and interrupts switched on again by the handler itself.
    if (in_exception == 1) {
        bool block = true;
        if (exception_nest_depth > 1)
            s.nestgate_depth++;
        else if (g_rfe_escape_pending)
            s.nestgate_rfepend++;
        else if (g_exc_escape_reason != 0)
            s.nestgate_escreason++;
        else if (!(sr & 1u))
            s.nestgate_iec++;
        else
            block = false;
        if (block) {
            exception_reentry_blocks++;
            s.skip_nested++;
            outcome(0x201);
            return false;
        }
    }
    // With a limit of 10000, cycle 9999 refuses and cycle 10000 passes. A limit that has passed is
    // zeroed, so later calls skip the comparison.
    if (post_exception_cooldown_until != 0) {
        if (psx_cycle_count < post_exception_cooldown_until) {
            s.skip_cooldown++;
            outcome(0x202);
            return false;
        }
        post_exception_cooldown_until = 0;
    }
    if (!(sr & 1u)) {
        s.skip_sr++;
        outcome(0x203);
        return false;
    }
    if ((pending != 0 && (sr & 0x400u)) || sw != 0) {
        s.need_irq++;
        return true;
    }
    s.skip_sr++;
    outcome(0x204);
    return false;
}

// Everything an entry replaces and its exit puts back.
struct EntrySave {
    jmp_buf outer_jmpbuf;
    uint8_t mod_ctx[32];
    uint32_t host_call_depth;
    int32_t dispatch_depth;
    int32_t exec_phase;
    PsxFiber owner_fiber;
    uint8_t prev_in_exception;
    uint32_t istat_entry;
    uint32_t gpr[32], hi, lo, sr;
    uint32_t tcb_entry;
    IrqCtxRecord *rec;
};

// Delivery: enter the handler, run it under the escape point, leave, hand over a switch.
void deliver(CPUState *state)
{
    EntrySave save;
    const uint32_t pending_at_entry = i_stat & i_mask;
    outcome(0x100);
    g_irq_deliver_count++;
    if (pending_at_entry & 1u)
        g_vblank_deliver_count++;
    if (pending_at_entry & 4u)
        g_cdrom_deliver_count++;
    IrqCtxRecord *rec = &s.irqctx[s.irqctx_seq & (kIrqCtxRing - 1)];
    *rec = IrqCtxRecord{};
    rec->seq = s.irqctx_seq++;
    rec->cycle_entry = psx_cycle_count;
    rec->istat = i_stat;
    rec->imask = i_mask;
    rec->sr = state->cop0[kSR];
    rec->vblank_pending = pending_at_entry & 1u;
    rec->v0_entry = state->gpr[2];
    rec->v1_entry = state->gpr[3];
    rec->ra_entry = state->gpr[31];
    rec->frame = s_frame_count;
    uint32_t d44 = 0;
    psx_peek_word(0x80079D44u, &d44);
    rec->d44 = d44;
    rec->cdrom_active = uint32_t(dma_cdrom_transfer_active() != 0);
    rec->dma_depth = g_dma_exec_depth;
    rec->entry_sp = state->gpr[29];
    rec->pump_site = g_cosim_dirty_pump_site;
    save.rec = rec;
    ls_note_exception_entry();

    // A nested delivery finds 1 here and puts 1 back at its exit, so the outer handler still
    // counts as running.
    save.prev_in_exception = in_exception;
    exception_nest_depth++;
    exception_entries_total++;
    in_exception = 1;
    save.istat_entry = i_stat;

    // Clears the exception code field, as code 0 means interrupt, and makes bit 10 follow the
    // hardware line: set while an enabled I_STAT source is pending.
    uint32_t cause = state->cop0[kCause] & ~0x7Cu;
    cause = (i_stat & i_mask & 0x7FFu) ? (cause | 0x400u) : (cause & ~0x400u);
    state->cop0[kCause] = cause;
    state->cop0[kSR] = sr_push(state->cop0[kSR]);

    // The interpreter's published pc comes before the compiled latch. state->pc is a last resort,
    // used only in a top-level resume and only if it is an aligned RAM or ROM address.
    uint32_t resume = g_dirty_safe_resume_pc ? g_dirty_safe_resume_pc : s.compiled_resume_pc;
    if (resume == 0 && g_sched_top_level_resume) {
        const uint32_t p = state->pc;
        if (p != 0 && !(p & 3u) && ((p & 0x1FFFFFFFu) < g_psx_ram_size || (p & 0x1FF80000u) == 0x1FC00000u))
            resume = p;
    }
    rec->resume_pc = resume;
    if (resume_usable(resume)) {
        state->cop0[kEPC] = resume;
        g_exc_escape_reason = 0;
    } else {
        // With no usable address the handler gets the sentinel as EPC, holding a 0 word, which
        // encodes a nop. Reason 3 tells the exit to put the saved registers back.
        psx_host_write_word(kPsxExceptionSentinel, 0);
        state->cop0[kEPC] = kPsxExceptionSentinel;
        g_exc_escape_reason = 3;
    }
    g_exception_real_epc = state->cop0[kEPC];
    rec->epc = g_exception_real_epc;

    // Taken before the vector code below changes a register, so the copy is exactly the
    // interrupted context. SR is the exception: it is saved after the push, and whoever restores
    // it must pop it first.
    std::memcpy(save.gpr, state->gpr, sizeof save.gpr);
    save.hi = state->hi;
    save.lo = state->lo;
    save.sr = state->cop0[kSR];
    save.tcb_entry = psx_sched_current_tcb(state);

    // SR bit 22 selects the ROM vector. Otherwise the RAM vector's first two words are read as a
    // lui/addiu pair and carried out here: halves 0x8001 and 0x8000 give 0x80010000 - 0x8000 =
    // 0x80008000, since the low half is signed. The second instruction's target register receives
    // the address too, as the handler may rely on it.
    uint32_t handler = 0xBFC00180u;
    if (!(state->cop0[kSR] & (1u << 22))) {
        const uint32_t w0 = state->read_word(0x80000080u);
        const uint32_t w1 = state->read_word(0x80000084u);
        handler = (w0 << 16) + uint32_t(int32_t(int16_t(w1 & 0xFFFFu)));
        const uint32_t rt = (w1 >> 16) & 31u;
        if (rt != 0)
            state->gpr[rt] = handler;
    }

    save.owner_fiber = s.owner_fiber;
    // An escape may jump only on the stack that armed the jump buffer, so the escape functions
    // compare against this fiber.
    s.owner_fiber = psx_fiber_current();
    g_pending_exception_longjmp = 0;
    if (g_psx_call_bail) {
        g_psx_call_bail = 0;
        g_psx_bail_anomaly++;
    }
    g_dirty_interp_active = 0;
    // Checks inside the handler prefer this latch over the compiled pc. Left set, it would give
    // them the interrupted code's address.
    if (clear_latch_enabled())
        g_dirty_safe_resume_pc = 0;
    save.exec_phase = g_exec_phase;
    g_exec_phase = 3;
    save.dispatch_depth = g_psx_dispatch_depth;
    g_psx_dispatch_depth = 0;
    // The one global buffer is about to be armed for this entry. An outer handler's escape point
    // would be lost without this copy.
    std::memcpy(save.outer_jmpbuf, exception_jmpbuf, sizeof(jmp_buf));
    g_machine.mods.function_entry_context_save(save.mod_ctx);
    save.host_call_depth = s.host_call_depth;

    // The handler, and after a restore escape the restored context, under the escape point.
    volatile uint32_t run_pc = handler;
    // run_pc is volatile because it changes between _setjmp and a later jump back; an ordinary
    // local would then have an indeterminate value. A plain return from the dispatch and code 1
    // both end the loop, while code 2 arms the point again and goes on at state->pc.
    for (;;) {
        s.setjmp_epoch++;
        const int code = _setjmp(exception_jmpbuf);
        if (code == 0) {
            psx_dispatch(state, run_pc);
            break;
        }
        // The jump skipped the frames that would have undone their own changes, so the mod context
        // and both depths are set back by hand.
        g_machine.mods.function_entry_context_restore(save.mod_ctx);
        s.host_call_depth = save.host_call_depth;
        g_psx_dispatch_depth = 0;
        if (code == 1) {
            g_machine.debug.log_restore_event(4, state->pc, 1);
            break;
        }
        save.rec->restore_escapes++;
        g_machine.debug.log_restore_event(3, state->pc, 2);
        run_pc = state->pc;
    }

    // Exit.
    std::memcpy(exception_jmpbuf, save.outer_jmpbuf, sizeof(jmp_buf));
    g_machine.mods.function_entry_context_restore(save.mod_ctx);
    s.host_call_depth = save.host_call_depth;
    g_psx_dispatch_depth = save.dispatch_depth;
    g_exec_phase = save.exec_phase;
    s.owner_fiber = save.owner_fiber;

    const uint32_t r = g_exc_escape_reason;
    const uint32_t E = g_exception_real_epc;
    const uint32_t T0 = save.tcb_entry;
    const uint32_t T1 = psx_sched_current_tcb(state);
    bool same = false;
    // Decides whether the handler came back to the interrupted code. Mode 1 compares only the pc
    // with the entry EPC, mode 2 also requires the same thread, and mode 3 ignores the pc and asks
    // for the same thread and a reason of 1 or 2. Mode 0 says no.
    switch (same_thread_mode()) {
    case 3: same = (r == 1 || r == 2) && T0 != 0 && T1 == T0; break;
    case 2: same = r != 3 && E != 0 && same29(E, state->pc) && T0 != 0 && T1 == T0; break;
    case 1: same = r != 3 && E != 0 && same29(E, state->pc); break;
    default: same = false; break;
    }
    // The sentinel is no place to go on from. When the same thread returns through it, pc becomes
    // the latched resume address in a top-level resume and 0 otherwise, and the registers are
    // restored whatever the mode.
    if (T0 != 0 && T1 == T0 && E == kPsxExceptionSentinel && (r == 1 || r == 2)) {
        const uint32_t latch = s.compiled_resume_pc ? s.compiled_resume_pc : q.last_check_pc;
        state->pc = g_sched_top_level_resume ? latch : 0;
        same = true;
    }
    const bool restored = r == 3 || same;
    // Recorded before the restore below overwrites them, so the record shows what the handler
    // left.
    rec->exit_pc = state->pc;
    rec->v0_exit = state->gpr[2];
    rec->v1_exit = state->gpr[3];
    rec->ra_exit = state->gpr[31];
    if (restored) {
        std::memcpy(state->gpr, save.gpr, sizeof save.gpr);
        state->hi = save.hi;
        state->lo = save.lo;
    }
    rec->reason = r;
    rec->same_thr = same;
    rec->restored = restored;
    rec->cycle_exit = psx_cycle_count;
    // An exit counts once, for the lowest pending source at delivery (or the software interrupt).
    const uint32_t sources = pending_at_entry & 0x7FFu;
    // Pending 0x05 (bits 0 and 2) counts for source 0 only. __builtin_ctz is undefined for 0,
    // hence the test. The cycles of a nested delivery are included in the outer one's.
    const uint32_t src = sources ? uint32_t(__builtin_ctz(sources)) : 11u;
    const uint64_t spent = rec->cycle_exit - rec->cycle_entry;
    s.src_deliveries[src]++;
    s.src_cycles[src] += spent;
    s.exits_total++;
    s.exit_cycles_total += spent;

    g_rfe_escape_pending = 0;
    g_exc_escape_reason = 0;
    // Interrupts still off means SR has not been popped to an enabled state, so the return from
    // exception is done here.
    if (!(state->cop0[kSR] & 1u))
        state->cop0[kSR] = sr_pop(state->cop0[kSR]);
    in_exception = save.prev_in_exception;
    if (exception_nest_depth > 0)
        exception_nest_depth--;

    // Cooldown by what the handler acknowledged. Entry and exit both 0x01: nothing changed, so
    // wait 8192 cycles instead of re-entering at once. Entry 0x81, exit 0x01: bit 7, the
    // controller and memory card port, was acknowledged, so no wait. Other cases wait 128 cycles.
    const uint32_t P = i_stat & i_mask;
    const uint32_t acked = save.istat_entry & ~i_stat;
    if (P != 0 && i_stat == save.istat_entry)
        post_exception_cooldown_until = psx_cycle_count + 8192;
    else if ((P & 0x80u) || (acked & 0x80u))
        post_exception_cooldown_until = 0;
    else
        post_exception_cooldown_until = psx_cycle_count + 128;

    // The handler switched the current thread: hand the switch over.
    if (save.prev_in_exception || !psx_hle_scheduler_enabled())
        return;
    if (T0 == 0 || T1 == 0 || T0 == T1 || psx_tcb_state(state, T1) != kTcbInUse)
        return;
    if (g_machine.overlay.shadow_native_thread_switch_bail())
        return;
    // Nonzero depth means guest calls are still open on the host stack, and switching now would
    // abandon them.
    const bool deep = g_call_unit_depth != 0 || g_psx_dispatch_depth != 0;
    // Instead of switching, the interrupted thread runs on to a check where
    // complete_deferred_switch can act. This needs an EPC that is aligned, dispatchable and at
    // physical 0x10000 or above, outside the kernel's first 64 KiB.
    if (defer_switch_enabled() && (E & 0x1FFF0000u) && deep && psx_is_dispatchable(E) && !(E & 3u)) {
        // The handler has left the new thread's context in the CPU, so the interrupted one is put
        // back whole: registers, SR popped from the pushed copy, pc and current TCB.
        std::memcpy(state->gpr, save.gpr, sizeof save.gpr);
        state->hi = save.hi;
        state->lo = save.lo;
        state->cop0[kSR] = sr_pop(save.sr);
        state->pc = E;
        psx_sched_set_current_tcb(state, T0);
        s.defer_from = T0;
        s.defer_target = T1;
        q.defer_pending = 1;
        s.compiled_resume_pc = 0;
        g_machine.debug.log_thread_event(31, state, T0, T1, E);
        return;
    }
    g_machine.debug.log_thread_event(30, state, T0, T1, E);
    s.compiled_resume_pc = 0;
    g_dirty_interp_active = 0;
    psx_sched_escape(kSchedThreadSwitch, T1, 0);
}

} // namespace

// The running totals kept as globals, such as exception_entries_total and the delivery counts, are
// not cleared.
void psx_exceptions_reset()
{
    in_exception = 0;
    exception_nest_depth = 0;
    g_pending_exception_longjmp = 0;
    g_rfe_escape_pending = 0;
    g_exc_escape_reason = 0;
    g_exception_real_epc = 0;
    post_exception_cooldown_until = 0;
    g_dirty_safe_resume_pc = 0;
    g_cosim_dirty_pump_site = 0;
    const uint64_t epoch = s.setjmp_epoch;
    init_state();
    s.setjmp_epoch = epoch; // the overlay loader compares epochs across the whole run
}

// While guest time is frozen nothing is touched, not even the cycle batch. Outside a handler and
// with no switch deferred, two fast exits cover the common cases: an interrupt that SR holds back,
// and nothing pending.
void psx_check_interrupts(CPUState *state)
{
    if (g_psx_guest_time_frozen)
        return;
    psx_cyc_batch_flush();
    q.path_entry++;
    uint32_t pending = i_stat & i_mask;
    const uint32_t sr = state->cop0[kSR];
    const uint32_t sw = state->cop0[kCause] & sr & 0x300u;
    if (!in_exception && !q.defer_pending) {
        if (pending != 0 && (!(sr & 1u) || !(sr & 0x400u))) {
            q.path_fast_sr++;
            maintenance(state);
            return;
        }
        if (pending == 0 && sw == 0) {
            bool woke = false;
            if (psx_idle_skip_active()) {
                // The interpreter publishes its resume pc; translated code leaves the compiled one.
                const uint32_t pc = g_dirty_safe_resume_pc ? g_dirty_safe_resume_pc : s.compiled_resume_pc;
                q.last_check_pc = pc;
                q.last_check_cycle = psx_cycle_count;
                psx_idle_note_check(state, pc);
                // Idle skipping may have raised an interrupt. If so, the fast exit is passed over
                // and the full check below reads I_STAT again.
                woke = (i_stat & i_mask) != 0;
            }
            if (!woke) {
                q.path_fast_none++;
                maintenance(state);
                return;
            }
        }
    }

    // Full check.
    const uint32_t check_pc = g_dirty_safe_resume_pc ? g_dirty_safe_resume_pc : s.compiled_resume_pc;
    q.last_check_pc = check_pc;
    q.last_check_cycle = psx_cycle_count;
    // Raised for the whole check and lowered before deliver(), so the handler does not run under
    // it. An added early return would have to lower it too.
    g_ls_suppress_record++;
    s.total_checks++;
    pending = i_stat & i_mask;
    if (s.total_checks % kPsxIrqPollEvery == 0) {
        // With nothing pending and no handler running, the branch below makes these polls on each
        // check, so here they are needed only when something is pending.
        if (pending)
            four_polls(state);
        g_machine.debug.poll();
    }
    // Scheduled events are serviced only when nothing is pending or a handler is running; an
    // interrupt already waiting outside a handler goes to decide() first. Servicing can raise new
    // sources, so pending is read again.
    if (pending == 0 || in_exception) {
        interrupts_service_scheduled_events();
        pending = i_stat & i_mask;
        if (pending == 0)
            psx_idle_note_check(state, check_pc);
        // Inside a handler neither snapshots nor a deferred switch may run here.
        if (!in_exception) {
            four_polls(state);
            complete_deferred_switch(state, check_pc);
            dispatch_count++;
        }
        if (i_stat != s.last_istat)
            g_machine.debug.event_ring_record(4, i_stat);
    }
    s.last_istat = i_stat;
    pending = i_stat & i_mask;
    const uint32_t sw_now = state->cop0[kCause] & state->cop0[kSR] & 0x300u;
    const bool go = decide(state, pending, sw_now);
    g_ls_suppress_record--;
    if (go)
        deliver(state);
}

namespace {

// Exactly the two fast outcomes of psx_check_interrupts made at pc (0: the full check's own resume
// pc); otherwise only the flush it starts with.
int32_t check_fast(CPUState *state, uint32_t pc)
{
    if (g_psx_guest_time_frozen || in_exception || q.defer_pending)
        return 0;
    psx_cyc_batch_flush();
    return psx_irq_detail::fast_outcome(state, pc);
}

} // namespace

int32_t psx_check_interrupts_fast(CPUState *state) { return check_fast(state, 0); }

int32_t psx_check_interrupts_fast_at(CPUState *state, uint32_t pc, int32_t force)
{
    // A check already made at this pc and cycle needs no repeat, unless force asks for one.
    if (!force && psx_interrupts_checked_at_current_cycle(pc))
        return 1;
    return check_fast(state, pc);
}

// next_pc is published for the length of the check, because deliver() takes it as the EPC. The
// previous value comes back afterwards, so an enclosing check point keeps its own.
void psx_check_interrupts_at(CPUState *state, uint32_t next_pc)
{
    const uint32_t prev = s.compiled_resume_pc;
    s.compiled_resume_pc = next_pc;
    psx_check_interrupts(state);
    s.compiled_resume_pc = prev;
}

void psx_check_interrupts_dispatch_entry(CPUState *state, uint32_t pc)
{
    if (psx_interrupts_checked_at_current_cycle(pc))
        return;
    psx_check_interrupts_at(state, pc);
}

// An address that is 0 or misaligned is ignored and the earlier latch stays.
void psx_irq_arm_compiled_resume_pc(uint32_t pc)
{
    if (pc == 0 || (pc & 3u))
        return;
    s.compiled_resume_pc = pc;
    q.last_check_pc = pc;
}

// The cycle is cleared as well, so no later entry is taken for one already checked.
void psx_irq_clear_resume_latches()
{
    s.compiled_resume_pc = 0;
    q.last_check_pc = 0;
    q.last_check_cycle = kNoCheck;
}

void psx_interrupt_delivery_diag(uint64_t *need_defer, uint64_t *need_delivery, uint64_t *skip_none,
                                 uint64_t *skip_sr, uint64_t *skip_cooldown, uint64_t *skip_nested)
{
    // Both arrays must keep the same order, as they are paired by index. Null destinations are
    // skipped.
    const uint64_t *src[6] = {&s.need_defer, &s.need_irq, &s.skip_none, &s.skip_sr, &s.skip_cooldown, &s.skip_nested};
    uint64_t *dst[6] = {need_defer, need_delivery, skip_none, skip_sr, skip_cooldown, skip_nested};
    for (int i = 0; i < 6; ++i)
        if (dst[i])
            *dst[i] = *src[i];
}

// Asks decide() without delivering. Its counters still advance and an expired cooldown is still
// cleared; only last_outcome is put back, so the next real check compares with its own previous
// result.
int32_t psx_interrupt_delivery_needed(CPUState *state)
{
    const uint32_t pending = i_stat & i_mask;
    const uint32_t sw = state->cop0[kCause] & state->cop0[kSR] & 0x300u;
    const uint32_t keep = s.last_outcome;
    const bool go = decide(state, pending, sw);
    s.last_outcome = keep;
    if (!go)
        s.need_defer++;
    return go ? 1 : 0;
}

void psx_rfe_mark_escape(void)
{
    if (in_exception != 1)
        return;
    g_rfe_escape_pending = 1;
    // Reason 3 is kept here, because only psx_rfe_escape_check can tell whether the guest went
    // back to the sentinel or somewhere else.
    if (g_exc_escape_reason != 3)
        g_exc_escape_reason = 1;
}

void psx_rfe_escape_check(CPUState *state)
{
    // A pc at the sentinel does not escape from here, and reason 3 stays set for the exit.
    if (!g_rfe_escape_pending || !(in_exception & 1u) || state->pc == kPsxExceptionSentinel)
        return;
    // Jumping to another fiber's stack is undefined. The flag stays set, so a later call on the
    // owner fiber can still escape.
    if (psx_fiber_current() != s.owner_fiber)
        return;
    g_rfe_escape_pending = 0;
    // The guest chose a real address of its own, so the exit must not restore registers merely
    // because the entry had no usable EPC.
    if (g_exc_escape_reason == 3)
        g_exc_escape_reason = 1;
    g_machine.overlay.shadow_escape_fixup(uint32_t(s.setjmp_epoch), uint32_t(s.setjmp_epoch));
    _longjmp(exception_jmpbuf, 1);
}

// Code 1 ends the handler, code 2 continues it at the restored pc. From a foreign fiber the code
// is left for the owner and the fiber is switched, so this can return when control comes back.
static void exception_escape(int code, int log_kind)
{
    g_machine.debug.log_restore_event(log_kind, debug_cpu_ptr ? debug_cpu_ptr->pc : 0, uint32_t(code));
    g_machine.overlay.shadow_escape_fixup(uint32_t(s.setjmp_epoch), uint32_t(s.setjmp_epoch));
    if (exception_nest_depth <= 0)
        return; // no handler frame to land in
    if (s.owner_fiber != nullptr && s.owner_fiber != psx_fiber_current()) {
        g_pending_exception_longjmp = code;
        psx_fiber_switch(s.owner_fiber);
        return;
    }
    _longjmp(exception_jmpbuf, code);
}

void psx_exception_longjmp() { exception_escape(1, 2); }

void psx_restore_state_escape(void)
{
    if (in_exception != 1)
        return;
    exception_escape(2, 1);
}

// On unless the value begins with the character 0: "0" and "0x1" both turn it off, unset or empty
// leaves it on.
int32_t defer_switch_enabled()
{
    if (!env.defer_read) {
        env.defer_read = 1;
        const char *v = std::getenv("PSX_DEFER_SWITCH");
        env.defer = !(v && v[0] == '0');
    }
    return env.defer;
}

int psx_get_in_exception() { return in_exception; }
uint32_t psx_last_irq_check_pc() { return q.last_check_pc; }
uint32_t psx_compiled_irq_resume_pc() { return s.compiled_resume_pc; }
uint64_t psx_last_irq_check_cycle() { return q.last_check_cycle; }
uint64_t psx_interrupt_total_checks() { return s.total_checks; }
uint32_t psx_interrupt_fast_maintenance() { return q.fast_maintenance; }
uint64_t psx_exception_setjmp_epoch() { return s.setjmp_epoch; }
void *psx_fiber_current_owner() { return s.owner_fiber; }
uint32_t psx_irq_resume_context_snapshot_pc() { return g_dirty_safe_resume_pc; }
uint32_t psx_irq_resume_context_snapshot_site() { return g_cosim_dirty_pump_site; }

// Site 0 needs only the first test. Any other site must also be outside handlers and compiled
// calls, at most one dispatch deep, with pc equal to the published resume pc.
int32_t psx_irq_resume_context_snapshot_safe_at(uint32_t pc)
{
    if (g_machine.mods.function_entry_active() || s.host_call_depth != 0)
        return 0;
    const uint32_t site = g_cosim_dirty_pump_site;
    if (site == 0)
        return 1;
    if (in_exception || g_call_unit_depth != 0 || g_psx_dispatch_depth > 1 || pc == 0 || (pc & 3u))
        return 0;
    static const int32_t kSiteSafe[7] = {0, 1, 1, 1, 1, 0, 1};
    // The range test also guards the table index.
    if (same29(pc, g_dirty_safe_resume_pc) && site >= 1 && site <= 6)
        return kSiteSafe[site];
    return 0;
}

int32_t psx_irq_resume_context_snapshot_safe() { return psx_irq_resume_context_snapshot_safe_at(g_dirty_safe_resume_pc); }

void psx_defer_switch_get(uint8_t *pending, uint32_t *from, uint32_t *target)
{
    if (pending)
        *pending = q.defer_pending;
    if (from)
        *from = s.defer_from;
    if (target)
        *target = s.defer_target;
}

// One FNV-1a step per byte over 13 bytes: 4 of cycles, 8 of progress, 1 flag. The bytes are split
// low first by shifting, so the host's byte order does not matter. Order and widths must match on
// both sides of a comparison.
uint64_t interrupts_cosim_hash(uint64_t h)
{
    uint8_t bytes[13];
    const uint32_t c = cycles_since_vblank;
    const uint64_t p = interrupts_last_sio_progress_cycle();
    for (int i = 0; i < 4; ++i)
        bytes[i] = uint8_t(c >> (8 * i));
    for (int i = 0; i < 8; ++i)
        bytes[4 + i] = uint8_t(p >> (8 * i));
    bytes[12] = in_exception;
    for (uint8_t b : bytes) {
        h ^= b;
        h *= 0x100000001b3ull;
    }
    return h;
}

void interrupts_cosim_dump(uint32_t *cycles_since_vblank_out, uint8_t *in_exception_out)
{
    if (cycles_since_vblank_out)
        *cycles_since_vblank_out = cycles_since_vblank;
    if (in_exception_out)
        *in_exception_out = in_exception;
}

// Returns the next sequence number, so the newest record is at (result - 1) & 4095.
uint64_t psx_irqctx_ring(const PsxIrqCtxRecord **ring)
{
    if (ring)
        *ring = s.irqctx;
    return s.irqctx_seq;
}

// out must not be null.
void psx_exception_exit_stats(PsxExceptionExitStats *out)
{
    out->exits = s.exits_total;
    out->cycles = s.exit_cycles_total;
    for (int i = 0; i < 12; ++i) {
        out->src_exits[i] = s.src_deliveries[i];
        out->src_cycles[i] = s.src_cycles[i];
    }
    out->nestgate[0] = s.nestgate_depth;
    out->nestgate[1] = s.nestgate_rfepend;
    out->nestgate[2] = s.nestgate_escreason;
    out->nestgate[3] = s.nestgate_iec;
}

void psx_get_freeze_diag(uint64_t *total_checks, int32_t *dispatch_count_out, int32_t *in_exc,
                         uint64_t *cooldown_left, uint64_t *entries_total, uint64_t *reentry_blocks)
{
    if (total_checks)
        *total_checks = s.total_checks;
    if (dispatch_count_out)
        *dispatch_count_out = dispatch_count;
    if (in_exc)
        *in_exc = in_exception;
    // Compared before subtracting, as an expired limit would wrap the unsigned result.
    if (cooldown_left)
        *cooldown_left = post_exception_cooldown_until > psx_cycle_count ? post_exception_cooldown_until - psx_cycle_count : 0;
    if (entries_total)
        *entries_total = exception_entries_total;
    if (reentry_blocks)
        *reentry_blocks = exception_reentry_blocks;
}

void interrupts_log_last_vblank_irqctx(const char *label)
{
    // Limits the walk to slots already written: at sequence 5 it visits 4 down to 0, newest first,
    // and stops at the first vblank record.
    const uint64_t n = s.irqctx_seq < kIrqCtxRing ? s.irqctx_seq : kIrqCtxRing;
    for (uint64_t i = 0; i < n; ++i) {
        const IrqCtxRecord &r = s.irqctx[(s.irqctx_seq - 1 - i) & (kIrqCtxRing - 1)];
        if (!r.vblank_pending)
            continue;
        std::fprintf(stderr,
                     "velmorath: rb irqctx %s vb seq=%llu cyc=%llu restored=%u same_thr=%u reason=%u exit_pc=%08x "
                     "epc=%08x v0_exit=%08x v0_saved=%08x v1_exit=%08x v1_saved=%08x\n",
                     label ? label : "", (unsigned long long)r.seq, (unsigned long long)r.cycle_entry, r.restored,
                     r.same_thr, r.reason, r.exit_pc, r.epc, r.v0_exit, r.v0_entry, r.v1_exit, r.v1_entry);
        return;
    }
}

// Pairs with psx_snapshot_host_call_end; snapshots are refused while the depth is above 0. An
// escape skips the matching end, which is why deliver() saves and restores the depth.
void psx_snapshot_host_call_begin() { s.host_call_depth++; }

uint32_t psx_snapshot_host_call_end()
{
    // Stays at 0 instead of wrapping, which would block snapshots from then on.
    if (s.host_call_depth)
        s.host_call_depth--;
    return s.host_call_depth;
}

void psx_snapshot_host_call_reset() { s.host_call_depth = 0; }

uint32_t psx_snapshot_host_call_depth() { return s.host_call_depth; }

void psx_snapshot_host_call_restore(uint32_t depth) { s.host_call_depth = depth; }

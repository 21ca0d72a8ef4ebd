// exceptions: delivery of guest interrupts at check points. A check brings devices up to date,
// services the scheduled events and, when an enabled interrupt is pending, enters the guest's
// exception handler as the R3000A would (Cause, SR stack, EPC) as a nested dispatch under the
// exception escape point; the handler's RFE or thread-context restore escapes back to the check.
// Also hands a thread switch made by the handler to the scheduler, at once or deferred. Main thread
// only; escapes always land on the fiber that set their point.
#pragma once

#include <csetjmp>
#include <cstdint>

#include "runtime/core/idle_skip.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_abi.h"

extern uint8_t in_exception;                  // a delivered exception's handler runs
extern int32_t exception_nest_depth;          // handler frames open
extern jmp_buf exception_jmpbuf;              // escape point of the innermost open handler
extern int32_t g_pending_exception_longjmp;   // escape code waiting for the owner fiber (1 RFE, 2 restore)
extern int32_t g_rfe_escape_pending;          // the handler executed its return-from-exception
extern uint32_t g_exc_escape_reason;          // 0 none, 1 RFE, 2 restore, 3 no resume point
extern uint32_t g_exception_real_epc;         // EPC chosen at entry
extern uint64_t post_exception_cooldown_until; // no new delivery before this cycle (0 = none)
extern uint64_t exception_entries_total;
extern uint64_t exception_reentry_blocks;
extern uint32_t g_dirty_safe_resume_pc;       // resume pc published by the interpreter; preferred
extern uint32_t g_cosim_dirty_pump_site;      // interpreter or slice pump site running (0 none)
extern uint64_t g_irq_deliver_count;
extern uint64_t g_vblank_deliver_count;
extern uint64_t g_cdrom_deliver_count;        // deliveries with the CD-ROM interrupt pending
extern uint64_t g_psx_bail_anomaly;           // call bails dropped by an exception entry

// ---- Checks -----------------------------------------------------------------------------------
// What the check's fast outcome reads and keeps, published so that the interpreter can take that
// outcome in line (psx_check_interrupts_fast_plain). Written only by this module and its helpers here.
struct PsxIrqCheck {
    uint64_t last_check_cycle; // cycle of the last full check; ~0 = none
    uint32_t last_check_pc;    // pc of the last full check
    uint32_t fast_maintenance; // fast outcomes; unsigned so it wraps (2^32 is a multiple of the poll period)
    uint64_t path_entry;       // checks begun, fast or full
    uint64_t path_fast_sr;     // fast outcome: pending but masked by SR
    uint64_t path_fast_none;   // fast outcome: nothing pending
    uint8_t defer_pending;     // a deferred thread switch waits
};
extern PsxIrqCheck g_psx_irq_check;
// Fast outcomes per round of the periodic polls (savestate, rewind, self-check, netplay, debug server).
inline constexpr uint32_t kPsxIrqPollEvery = 16384;

void psx_check_interrupts(CPUState *state);
// The check's two common outcomes (nothing deliverable pending, outside a handler, idle skipping off)
// done without the full path; 1 = done exactly as psx_check_interrupts would; 0 = only the batch flush
// that the full check starts with was done.
int32_t psx_check_interrupts_fast(CPUState *state);
// 1 when pc was already fully checked in this cycle (unless force) or the fast outcome was taken; with
// the check's pc known, idle skipping's in-line note (psx_idle_note_quiet) is part of that outcome.
int32_t psx_check_interrupts_fast_at(CPUState *state, uint32_t pc, int32_t force);
// psx_check_interrupts_at is declared in psx_abi.h.
// The same, skipped when this pc was already fully checked in this cycle.
void psx_check_interrupts_dispatch_entry(CPUState *state, uint32_t pc);

inline int32_t psx_interrupts_checked_at_current_cycle(uint32_t pc)
{
    const PsxIrqCheck &q = g_psx_irq_check;
    return q.last_check_cycle == psx_cycle_count && ((q.last_check_pc ^ pc) & 0x1FFFFFFFu) == 0;
}

namespace psx_irq_detail {
// The fast outcome once the batch is flushed: 1 = taken and counted; 0 = left to the full check (the
// periodic polls are due, an enabled or a software interrupt is pending, or idle skipping needs more
// than its in-line note at pc; pc 0 = not known here, the note is left to the full check).
[[gnu::always_inline]] inline int32_t fast_outcome(const CPUState *state, uint32_t pc)
{
    PsxIrqCheck &q = g_psx_irq_check;
    // The polls read the interpreter's published resume pc, which only the full path sets.
    const uint32_t m = q.fast_maintenance + 1;
    if (m % kPsxIrqPollEvery == 0)
        return 0;
    const uint32_t pending = i_stat & i_mask;
    const uint32_t sr = state->cop0[12];
    if (pending != 0) {
        if ((sr & 0x401u) == 0x401u)
            return 0;
        q.path_fast_sr++;
    } else {
        if ((state->cop0[13] & sr & 0x300u) != 0)
            return 0;
        if (psx_idle_skip_active()) {
            if (!psx_idle_note_quiet(pc))
                return 0;
            // What the full check records before its note.
            q.last_check_pc = pc;
            q.last_check_cycle = psx_cycle_count;
        }
        q.path_fast_none++;
    }
    q.path_entry++;
    q.fast_maintenance = m;
    return 1;
}
} // namespace psx_irq_detail

// psx_check_interrupts_fast_at (state, pc, 0) in line, for the interpreter's fast form, which
// guarantees that guest time runs and cycles are charged plainly: no local accumulator, shadow replay,
// conservative stepping or device service open. Same results: 1 = done exactly as the check would
// do it (or pc was already fully checked in this cycle); 0 = call the full check.
[[gnu::always_inline]] inline int32_t psx_check_interrupts_fast_plain(CPUState *state, uint32_t pc)
{
    if (psx_interrupts_checked_at_current_cycle(pc))
        return 1;
    if ((in_exception | g_psx_irq_check.defer_pending) != 0)
        return 0;
    // The batch flush the check starts with, for plain charging.
    const uint32_t b = g_psx_cyc_batch;
    if (b != 0) {
        g_psx_cyc_batch = 0;
        g_psx_cyc_batch_limit = 0;
        psx_cycle_count += b;
        if (psx_next_service_cycle == 0 || psx_cycle_count >= psx_next_service_cycle)
            psx_devices_service_to_now();
    }
    return psx_irq_detail::fast_outcome(state, pc);
}
// For a nonzero word-aligned pc: the compiled resume pc and the last check pc become pc.
void psx_irq_arm_compiled_resume_pc(uint32_t pc);
void psx_irq_clear_resume_latches();
// The delivery decision without delivering (counts its skip reason).
int32_t psx_interrupt_delivery_needed(CPUState *state);
// The delivery decisions so far: asked without delivering and answered no, deliveries decided, and
// the checks that delivered nothing for want of a pending interrupt, with the status register closed,
// inside the post-exception cool-down, inside a handler. Outputs may be null.
void psx_interrupt_delivery_diag(uint64_t *need_defer, uint64_t *need_delivery, uint64_t *skip_none,
                                 uint64_t *skip_sr, uint64_t *skip_cooldown, uint64_t *skip_nested);

// ---- Escapes ----------------------------------------------------------------------------------
// After every dispatched function: leaves the handler when its RFE is pending.
void psx_rfe_escape_check(CPUState *state);
// Restore escape (ChangeThread fallback inside a handler): code 1 to the handler's escape point.
void psx_exception_longjmp();
// psx_rfe_mark_escape and psx_restore_state_escape are declared in psx_abi.h.
// PSX_DEFER_SWITCH (read once): on unless it begins with "0".
int32_t defer_switch_enabled();

// ---- Readers ----------------------------------------------------------------------------------
int psx_get_in_exception();
uint32_t psx_last_irq_check_pc();
uint32_t psx_compiled_irq_resume_pc();
uint64_t psx_last_irq_check_cycle();
uint64_t psx_interrupt_total_checks();
uint32_t psx_interrupt_fast_maintenance();
uint64_t psx_exception_setjmp_epoch();
// The fiber on which the innermost open handler was entered (null when none is open).
void *psx_fiber_current_owner();
uint32_t psx_irq_resume_context_snapshot_pc();
uint32_t psx_irq_resume_context_snapshot_site();
// 1 when a savestate or self-check snapshot may be taken at pc.
int32_t psx_irq_resume_context_snapshot_safe_at(uint32_t pc);
int32_t psx_irq_resume_context_snapshot_safe();
// Deferred switch: pending flag, from and target TCBs.
void psx_defer_switch_get(uint8_t *pending, uint32_t *from, uint32_t *target);
uint64_t interrupts_cosim_hash(uint64_t h);
void interrupts_cosim_dump(uint32_t *cycles_since_vblank_out, uint8_t *in_exception_out);
void psx_get_freeze_diag(uint64_t *total_checks, int32_t *dispatch_count_out, int32_t *in_exc,
                         uint64_t *cooldown_left, uint64_t *entries_total, uint64_t *reentry_blocks);
// One interrupt delivery, written at delivery and completed at the exception exit.
struct PsxIrqCtxRecord {
    uint64_t seq, cycle_entry, cycle_exit;
    uint32_t istat, imask, sr, vblank_pending, resume_pc, epc, exit_pc, reason, same_thr, restored;
    uint32_t v0_exit, v0_entry, v1_exit, v1_entry, ra_exit, ra_entry, restore_escapes;
    uint32_t frame;        // debug frame counter at delivery
    uint32_t d44;          // RAM word 0x79D44 at delivery
    uint32_t cdrom_active; // a CD-ROM transfer ran
    int32_t dma_depth;
    uint32_t entry_sp;
    uint32_t pump_site;    // interpreter pump site running (0 none)
};
constexpr uint32_t kPsxIrqCtxRingSize = 4096;
// The ring (slot = sequence & 4095) and the deliveries ever recorded.
uint64_t psx_irqctx_ring(const PsxIrqCtxRecord **ring);
// Exception exits, their cycles from delivery, the same by source (the lowest of bits 0..10 of
// I_STAT & I_MASK at delivery, 11 for none), and the checks held back inside a handler by reason
// (nesting, RFE pending, escape reason, SR interrupt enable clear).
struct PsxExceptionExitStats {
    uint64_t exits, cycles;
    uint64_t src_exits[12], src_cycles[12];
    uint64_t nestgate[4];
};
void psx_exception_exit_stats(PsxExceptionExitStats *out);
// Prints the newest irqctx record with VBlank pending to stderr under label.
void interrupts_log_last_vblank_irqctx(const char *label);

// ---- Host calls into guest code that forbid snapshots -----------------------------------------
void psx_snapshot_host_call_begin();
uint32_t psx_snapshot_host_call_end();
void psx_snapshot_host_call_reset();
uint32_t psx_snapshot_host_call_depth();
void psx_snapshot_host_call_restore(uint32_t depth);

// Clears every piece of exception state (boot, restore, tests).
void psx_exceptions_reset();

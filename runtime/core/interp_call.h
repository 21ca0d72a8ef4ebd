// interp_call: calls made by interpreted code (JAL, JALR through r31) run natively when the callee has
// native code, and interpretation continues after the call; the call contract and host-stack guard
// start a call bail on a breach. Also runs guest spans for render passes and keeps the call watch
// ring. Owns the span registers, the mixed-call depth and the watch ring. Main thread only.
#pragma once

#include <cstdint>

#include "runtime/core/psx_abi.h"

extern int32_t g_mixed_depth;   // native calls entered from the interpreter or the dirty dispatch
extern int32_t g_nl_exit_code;  // last non-local call: 11 bail, 12 control elsewhere, 13 returned

// The last span failure, field order fixed.
struct DirtyRamSpanFailure {
    uint32_t code;     // 1 pc 0, 2 left the span, 3 bail, 4 budget, 5 declined, 6 bad arguments, 7 stray return
    uint32_t pc;
    uint32_t start;
    uint32_t end;
    uint32_t ra;
    uint32_t stray_pc; // for code 7, else 0
    uint64_t insns;
};

// One call watch record (the field names are the debug server's keys).
struct CallretRecord {
    uint64_t cyc;
    uint32_t f, pc, tgt, sp_b, ra_b, s0_b, s3_b, path;
    uint32_t pc_a, ra_a, sp_a, s0_a, s3_a, v0_a;
    uint32_t bail, rfe, esc, in_exc;
    uint32_t dstatic, dblocks, dexc;
    uint32_t last_func;
};
extern uint32_t g_callret_lo, g_callret_hi; // call-site window; armed when lo < hi
extern uint64_t g_callret_seq;
extern CallretRecord g_callret_ring[64];

// The interpreter's call hand-overs, run after the link was written and the delay slot ran.
// 0: continue at *next_pc (the link); 1: continue at CPUState::pc.
int32_t interp_jal_handover(CPUState *ctx, uint32_t pc, uint32_t target, uint32_t slot_word, uint32_t *next_pc);
int32_t interp_jalr_handover(CPUState *ctx, uint32_t pc, uint32_t target, uint32_t rd, uint32_t slot_word,
                             uint32_t *next_pc);

// Runs the translated game function at target; 0 when target is not pristine translated text.
int32_t interp_enter_compiled(CPUState *ctx, uint32_t target);
// Checks a native callee's return against link and the caller's sp; 1 stops interpretation.
int32_t psx_call_contract(CPUState *ctx, uint32_t link, uint32_t sp);
// Delivers interrupts due at the return address; 0: continue at *next_pc = link.
int32_t dirty_ram_finish_call_return(CPUState *ctx, uint32_t link, uint32_t *next_pc);
// Runs any other callee through the dispatcher; 0: continue at *next_pc = link.
int32_t dispatch_nonlocal_call(CPUState *ctx, uint32_t target, uint32_t link, uint32_t *next_pc);
// 1 when target's masked physical address is above 0xFFFF and dirty.
int32_t is_local_dirty_target(uint32_t target);

// Runs guest code from start until it reaches end, interpreting the span and running calls out of it
// natively; false with the failure record on any other outcome.
bool dirty_ram_run_span(CPUState *ctx, uint32_t start, uint32_t end, uint64_t max_insns);
void dirty_ram_span_get(uint32_t *lo, uint32_t *hi);
void dirty_ram_span_set(uint32_t lo, uint32_t hi);
void dirty_ram_span_last_failure(DirtyRamSpanFailure *out);
// 1 when pc's physical address lies in the running span.
int32_t dirty_ram_span_contains(uint32_t phys);

// The host-stack guard's limit in KB (PSX_MIXED_STACK_KB, at least 64; default 700).
int32_t interp_call_stack_limit_kb();

int32_t callret_armed();
uint32_t callret_begin(CPUState *ctx, uint32_t pc, uint32_t target);
void callret_end(uint32_t slot, CPUState *ctx, uint32_t path);

// Forgets the cached environment switches and clears the span state (tests).
void interp_call_reset();

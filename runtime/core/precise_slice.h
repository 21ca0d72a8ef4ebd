// precise_slice: interpreting blocks near events with per-instruction interrupt checks. Placeholder:
// never active.
#pragma once

#include <cstdint>

extern int32_t g_precise_mode; // a precise slice is interpreting now

// Slice counters printed at exit: slices fired and interrupts taken inside them, and the last slice
// exit's pc, reason, iteration and flags (all 0 while no slice ever runs).
extern uint64_t g_slice_fired;
extern uint64_t g_slice_irq_taken;
extern uint32_t g_slice_exit_pc;
extern uint32_t g_slice_exit_reason;
extern uint32_t g_slice_exit_iter;
extern uint32_t g_slice_exit_dispatchable;
extern uint32_t g_slice_exit_dirty;
extern uint32_t g_slice_exit_in_text;
extern uint32_t g_slice_exit_want;

// The per-block slice hook on when PSX_PRECISE_SLICE begins with '1', else off.
void psx_precise_slice_init_from_env();

// precise_slice: optional precise slicing. When on, every translated block asks first; a block near
// an event (or with an interrupt deliverable now) and the code after it are interpreted with an
// interrupt check before and after every instruction, until control reaches an address the
// dispatcher must handle. Main thread only.
#pragma once

#include <cstdint>

#include "runtime/core/psx_abi.h"

// g_psx_precise_slice (psx_abi.h): the mode is on, fixed at start-up.
extern int32_t g_precise_mode; // a slice is interpreting now (no nested slice; calls are followed)

// Diagnostics.
extern uint64_t g_slice_fired;            // slices run
extern uint64_t g_slice_irq_taken;        // interrupts taken inside slices
extern int32_t g_slice_entry_deliverable; // the last slice began with an interrupt deliverable
extern uint32_t g_slice_last_block, g_slice_last_first_pc, g_slice_last_first_insn;
extern uint32_t g_slice_last_committed, g_slice_last_istat, g_slice_last_imask, g_slice_last_sr;
extern uint32_t g_slice_exit_pc, g_slice_exit_reason, g_slice_exit_iter, g_slice_exit_dispatchable,
    g_slice_exit_dirty, g_slice_exit_in_text, g_slice_exit_want;

// Exit reasons of a slice.
enum PsxSliceExit : uint32_t {
    kSliceExitNone = 0,
    kSliceExitDispatch = 1,    // control reached an address the dispatcher must handle
    kSliceExitUnsupported = 2, // an unsupported instruction (pc stays at it)
    kSliceExitBail = 3,        // a call bail is unwinding
    kSliceExitStepLimit = 4,   // 200,000 steps
};

// Reads PSX_PRECISE_SLICE ("1..." = on) into g_psx_precise_slice; returns the variable's text or null.
const char *psx_precise_slice_init_from_env();
// psx_slice_block_impl (psx_abi.h): 0 run the block natively; 1 the slice ran it, CPUState::pc holds
// the next pc. A nonzero flags argument forces a slice.
// Clean slate for tests: mode off, the environment unread, diagnostics zeroed.
void psx_precise_slice_reset();

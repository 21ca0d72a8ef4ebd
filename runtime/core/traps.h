// traps: CPU traps and system calls reached from translated code (entry points in psx_abi.h).
// EnterCriticalSection, ExitCriticalSection and ChangeThread run on the host; other system calls go to
// the guest's exception handler. break, overflow and misaligned accesses stop the program with a
// report in "psx_crash.txt"; an unknown dispatch target is read as a compiler jump stub first, and by
// default stops the program when it is none. Main thread only.
#pragma once

#include <cstdint>

#include "runtime/core/psx_abi.h"

extern int32_t g_pc0_reason;            // why pc was last set to 0 (0..4, see traps.cpp)
extern uint64_t g_sentinel_reach_traps; // sentinel dispatches outside a handler
extern uint64_t g_sentinel_reach_async; // of those, resumed at the asynchronous resume pc
extern uint32_t g_async_rfe_fire_count;

// ChangeThread's fallback: resume through the current TCB's context (or a plain return from
// exception without one). Returns 1; inside a handler escapes it instead.
int32_t psx_change_thread_fallback(CPUState *state);
// Reads a guest word (the parity trace's memory reader).
uint32_t traps_parity_rw(CPUState *state, uint32_t address);
// PSX_FAIL_FAST_UNKNOWN_DISPATCH (read once): on unless it begins with "0".
int32_t psx_fail_fast_unknown_dispatch();
// Clean slate: reason, counters; the environment switch stays as read.
void psx_traps_reset();

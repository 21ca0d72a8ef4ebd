// dirty_ram_dispatch: runs RAM code natively, from a shard or interpreted. Least form: the resets
// that memory_init and the restore path call, the execution-phase globals, and a dispatch that
// never runs anything.
#pragma once

#include <cstdint>

#include "runtime/core/psx_abi.h"

// What the main thread is executing: 0 translated code, 1 the interpreter, 2 an overlay shard,
// 3 translated code entered from the interpreter or a hook, 4 a GP0 write. Setters restore it.
extern int32_t g_exec_phase;
extern int32_t g_dirty_interp_active;   // the interpreter loop runs
extern uint32_t g_async_rfe_resume_pc;  // resume pc for an asynchronous return from exception (0 = none)
extern int32_t g_call_unit_depth;       // open call units (interpreter hand-over)
extern int32_t g_insn_log_frozen;       // the instruction and block logs keep their history

// Clears the executable-page, executed-pc, dispatched-pc and dispatch-segment bitmaps.
void dirty_ram_dispatch_reset_bitmaps();
// Resynchronises the ambient interrupt pump after a restore.
void dirty_ram_irq_ambient_resync_after_restore();
// Runs RAM code at pc natively, from a shard or interpreted; nonzero = ran. Least form: 0.
int dirty_ram_dispatch(CPUState *state, uint32_t pc, uint32_t return_pc);

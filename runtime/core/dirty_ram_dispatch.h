// dirty_ram_dispatch: runs RAM code natively, from a shard or interpreted. Least form: only the
// resets that memory_init and the restore path call.
#pragma once

// Clears the executable-page, executed-pc, dispatched-pc and dispatch-segment bitmaps.
void dirty_ram_dispatch_reset_bitmaps();
// Resynchronises the ambient interrupt pump after a restore.
void dirty_ram_irq_ambient_resync_after_restore();

#include <cstdint>

#include "runtime/core/psx_abi.h"

extern int32_t g_exec_phase;            // 0 translated, 1 interpreter, 2 shard, 3 entered from a hook, 4 GP0 write
extern int32_t g_dirty_interp_active;   // the interpreter loop runs
extern uint32_t g_async_rfe_resume_pc;  // resume pc for an asynchronous return from exception (0 = none)
extern int32_t g_call_unit_depth;       // open call units (interpreter hand-over)
extern int32_t g_insn_log_frozen;       // the instruction and block logs keep their history
// Runs RAM code at pc natively, from a shard or interpreted; nonzero = ran. Least form: 0.
int dirty_ram_dispatch(CPUState *state, uint32_t pc, uint32_t return_pc);

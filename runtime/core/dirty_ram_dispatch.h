// dirty_ram_dispatch: runs RAM code natively, from a shard or interpreted. Least form: only the
// resets that memory_init and the restore path call.
#pragma once

#include <cstdint>

// What the main thread is executing: 0 translated code, 1 the interpreter, 2 an overlay shard,
// 3 translated code entered from the interpreter or a hook, 4 a GP0 write. Setters restore it.
extern uint32_t g_exec_phase;

// Clears the executable-page, executed-pc, dispatched-pc and dispatch-segment bitmaps.
void dirty_ram_dispatch_reset_bitmaps();
// Resynchronises the ambient interrupt pump after a restore.
void dirty_ram_irq_ambient_resync_after_restore();

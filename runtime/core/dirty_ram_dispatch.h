// dirty_ram_dispatch: runs RAM code natively, from a shard or interpreted. Least form: only the
// resets that memory_init and the restore path call.
#pragma once

// Clears the executable-page, executed-pc, dispatched-pc and dispatch-segment bitmaps.
void dirty_ram_dispatch_reset_bitmaps();
// Resynchronises the ambient interrupt pump after a restore.
void dirty_ram_irq_ambient_resync_after_restore();

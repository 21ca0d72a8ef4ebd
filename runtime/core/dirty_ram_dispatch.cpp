// dirty_ram_dispatch: least form; there are no bitmaps or pumps yet.
#include "runtime/core/dirty_ram_dispatch.h"

int32_t g_exec_phase = 0;
int32_t g_dirty_interp_active = 0;
uint32_t g_async_rfe_resume_pc = 0;
int32_t g_call_unit_depth = 0;
int32_t g_insn_log_frozen = 0;

void dirty_ram_dispatch_reset_bitmaps() {}

void dirty_ram_irq_ambient_resync_after_restore() {}

int dirty_ram_dispatch(CPUState *, uint32_t, uint32_t) { return 0; }

// exceptions: least form: interrupt checks deliver nothing until exception delivery is built.
#include "runtime/core/exceptions.h"

int32_t g_rfe_escape_pending = 0;
uint32_t g_exc_escape_reason = 0;
uint32_t g_dirty_safe_resume_pc = 0;
uint32_t g_cosim_dirty_pump_site = 0;

int psx_get_in_exception() { return 0; }

void psx_check_interrupts(CPUState *) {}

void psx_check_interrupts_at(CPUState *, uint32_t) {}

void psx_check_interrupts_dispatch_entry(CPUState *, uint32_t) {}

int32_t psx_interrupts_checked_at_current_cycle(uint32_t) { return 0; }

void psx_rfe_escape_check(CPUState *) {}

void psx_exception_longjmp() {}

void psx_get_freeze_diag(uint64_t *total_checks, int32_t *dispatch_count_out, int32_t *in_exc, uint64_t *cooldown_left,
                         uint64_t *entries_total, uint64_t *reentry_blocks)
{
    if (total_checks)
        *total_checks = 0;
    if (dispatch_count_out)
        *dispatch_count_out = 0;
    if (in_exc)
        *in_exc = 0;
    if (cooldown_left)
        *cooldown_left = 0;
    if (entries_total)
        *entries_total = 0;
    if (reentry_blocks)
        *reentry_blocks = 0;
}

void psx_rfe_mark_escape(void) {}

void psx_restore_state_escape(void) {}

// exceptions: delivery of guest interrupts and exceptions. Only its least form exists yet: no
// interrupt is ever delivered and the escapes do nothing. Main thread only.
#pragma once

#include <cstdint>

#include "runtime/core/psx_abi.h"

extern int32_t g_rfe_escape_pending;     // the handler executed its return-from-exception
extern uint32_t g_exc_escape_reason;     // 0 none, 1 RFE, 2 restore, 3 no resume point
extern uint32_t g_dirty_safe_resume_pc;  // resume pc published by the interpreter; preferred
extern uint32_t g_cosim_dirty_pump_site; // interpreter or slice pump site running (0 none)

// 1 while exception delivery is in progress (never, in this form).
int psx_get_in_exception();
void psx_check_interrupts(CPUState *state);
// The check made when translated code enters from the dispatcher.
void psx_check_interrupts_dispatch_entry(CPUState *state, uint32_t pc);
int32_t psx_interrupts_checked_at_current_cycle(uint32_t pc);
void psx_rfe_escape_check(CPUState *state);
void psx_exception_longjmp();
void psx_get_freeze_diag(uint64_t *total_checks, int32_t *dispatch_count_out, int32_t *in_exc,
                         uint64_t *cooldown_left, uint64_t *entries_total, uint64_t *reentry_blocks);

// exceptions: delivery of guest interrupts and exceptions. Only its least form exists yet: no
// interrupt is ever delivered and the escapes do nothing. Main thread only.
#pragma once

#include <cstdint>

#include "runtime/core/psx_abi.h"

// 1 while exception delivery is in progress (never, in this form).
int psx_get_in_exception();
// The check made when translated code enters from the dispatcher.
void psx_check_interrupts_dispatch_entry(CPUState *state, uint32_t pc);

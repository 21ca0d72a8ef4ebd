// exceptions: least form: interrupt checks deliver nothing until exception delivery is built.
#include "runtime/core/exceptions.h"

int psx_get_in_exception() { return 0; }

void psx_check_interrupts_at(CPUState *, uint32_t) {}

void psx_check_interrupts_dispatch_entry(CPUState *, uint32_t) {}

void psx_rfe_mark_escape(void) {}

void psx_restore_state_escape(void) {}

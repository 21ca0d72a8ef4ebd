// selfcheck: placeholder; the self-check is never on.
#include "snapshots/selfcheck.h"

void psx_selfcheck_poll(CPUState *, uint32_t) {}

int psx_selfcheck_enabled() { return 0; }

void psx_selfcheck_flush_load() {}

int psx_selfcheck_resim_active() { return 0; }

int psx_selfcheck_input_locked() { return 0; }

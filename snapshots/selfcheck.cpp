// selfcheck: placeholder; the self-check is never on.
#include "snapshots/selfcheck.h"

void psx_selfcheck_poll(CPUState *, uint32_t) {}

int psx_selfcheck_enabled() { return 0; }

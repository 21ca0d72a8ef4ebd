// rewind: placeholder; nothing is captured.
#include "snapshots/rewind.h"

void psx_rewind_poll(CPUState *, uint32_t) {}

// rewind: placeholder; nothing is captured.
#include "snapshots/rewind.h"

void psx_rewind_poll(CPUState *, uint32_t) {}

void psx_rewind_set_enabled(int) {}

void psx_rewind_set_depth(int) {}

void psx_rewind_set_interval(int) {}

void psx_rewind_configure(uint32_t, uint32_t) {}

void psx_rewind_shutdown() {}

void psx_rewind_set_title_blocked(int) {}

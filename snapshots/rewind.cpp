// rewind: placeholder; nothing is captured.
#include "snapshots/rewind.h"

void psx_rewind_poll(CPUState *, uint32_t) {}

void psx_rewind_set_enabled(int) {}

void psx_rewind_set_depth(int) {}

void psx_rewind_set_interval(int) {}

void psx_rewind_configure(uint32_t, uint32_t) {}

void psx_rewind_shutdown() {}

void psx_rewind_set_title_blocked(int) {}

int32_t psx_rewind_title_blocked() { return 0; }

int32_t psx_rewind_is_open() { return 0; }

void psx_rewind_toggle() {}

void psx_rewind_note_frame() {}

void psx_rewind_present_tick(uint32_t) {}

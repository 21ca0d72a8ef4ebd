// savestate: placeholder until the savestate format lands in this file.
#include "snapshots/savestate.h"


void savestate_poll(CPUState *, uint32_t) {}

void boot_state_trigger_capture(CPUState *) {}

int boot_state_load_buffer(const uint8_t *, size_t, CPUState *) { return 0; }

int boot_state_save_to(const char *, CPUState *) { return 0; }

void savestate_set_disc_scope(int) {}

void savestate_configure(const char *, uint32_t, uint32_t, const char *, uint32_t) {}

bool savestate_request_load(int) { return false; }

void savestate_set_title_blocked(int) {}

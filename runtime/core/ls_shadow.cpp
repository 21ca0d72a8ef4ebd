// ls_shadow: placeholder; never records or replays.
#include "runtime/core/ls_shadow.h"

#include "runtime/core/psx_abi.h"

int32_t g_ls_mode = 0;
int32_t g_ls_replay_active = 0;
int32_t g_ls_suppress_record = 0;
int32_t g_ls_dirty_observe = 0;

uint32_t ls_read_hook(uint32_t, uint8_t, uint32_t value) { return value; }

void ls_write_hook(uint32_t, uint8_t, uint32_t) {}

void ls_shadow_record_unreplayable() {}

void ls_note_exception_entry() {}

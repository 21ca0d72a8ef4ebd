// ls_shadow: the load/store shadow (record and replay of a span's accesses for the lockstep compare).
// Placeholder: the shadow is never armed (g_ls_mode 0, no replay). Main thread only.
#pragma once

#include <cstdint>

extern int32_t g_ls_suppress_record; // nonzero: the recording skips accesses
extern int32_t g_ls_dirty_observe;   // set around the interpreter's per-instruction observer call

// Recording: notes a read's value; replaying: supplies it.
uint32_t ls_read_hook(uint32_t addr, uint8_t size, uint32_t value);
void ls_write_hook(uint32_t addr, uint8_t size, uint32_t value);
// Marks the recording as impossible to replay (an isolated-cache store happened).
void ls_shadow_record_unreplayable();
// Notes an exception entry for the lockstep compare.
void ls_note_exception_entry();

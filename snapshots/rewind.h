// rewind: periodic snapshots to step back through. Placeholder: rewind is off.
#pragma once

#include <cstdint>

#include "runtime/core/psx_abi.h"

void psx_rewind_poll(CPUState *state, uint32_t resume_pc);

// ---- Preferences, creation and destruction (placeholder: rewind stays off) ----
void psx_rewind_set_enabled(int on);
void psx_rewind_set_depth(int count);
void psx_rewind_set_interval(int frames);
void psx_rewind_configure(uint32_t bios_checksum, uint32_t entry_pc);
void psx_rewind_shutdown();
void psx_rewind_set_title_blocked(int on);

// ---- Host frame hooks (placeholder: rewind is never open or blocked) ----
// 1 when the title forbids rewinding.
int32_t psx_rewind_title_blocked();
// 1 while the rewind browser is open.
int32_t psx_rewind_is_open();
// Opens or closes the rewind browser.
void psx_rewind_toggle();
// Counts a presented frame for the snapshots.
void psx_rewind_note_frame();
// Advances the browser's animation to the host time in ms.
void psx_rewind_present_tick(uint32_t ms);

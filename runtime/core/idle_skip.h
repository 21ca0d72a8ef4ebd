// idle_skip: idle-loop skipping. Placeholder: only the detector reset after a restore.
#pragma once

#include <cstdint>

// Drops any loop candidate; the detector restarts from the restored cycle.
void psx_idle_reset_after_restore(uint64_t restored_cycle);

#include "runtime/core/psx_abi.h"

// PSX_IDLE_SKIP / game configuration: idle skipping on. Placeholder: off.
int psx_idle_skip_enabled();
// Notes an interrupt check at pc; may advance time to the next event. Placeholder: nothing.
void psx_idle_note_check(CPUState *state, uint32_t pc);

// Idle-loop skipping switch: 1 on, 0 off, -1 not decided yet (start-up and tuning.ini set it).
extern int32_t g_idle_skip_enabled;
// Store-counter loop skipping: 1 on, 0 off, -1 not decided yet (start-up sets it).
extern int32_t g_idle_skip_ext;
// The writer idle skipping uses for its guest stores.
void psx_idle_skip_set_host_writer(void (*writer)(uint32_t addr, uint32_t value));
// The last-guest-store tracker words (null selects an internal dummy word).
void psx_idle_skip_set_store_tracker(int32_t *track, uint32_t *last_addr, uint32_t *last_value);
// The audited store-counter loop sites; at most 16 are kept (a null list or negative count is 0).
void psx_idle_skip_set_store_counter_sites(const uint32_t *sites, int32_t count);

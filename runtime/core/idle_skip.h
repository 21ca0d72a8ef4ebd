// idle_skip: idle-loop skipping. Watches the interrupt checks a guest makes at loop heads, recognises
// an iteration that repeats exactly (same length, same registers, no I/O access, at most a one-step
// countdown) and advances guest time in one step to just before the next event the guest can observe.
// Off until start-up decides (on for a run without game configuration). Main thread only.
#pragma once

#include <cstdint>

#include "runtime/core/psx_abi.h"

// Switches: 1 on, 0 off, -1 not decided yet (start-up decides; else the first check reads the
// environment). g_idle_skip_ext governs loops that count one RAM word down (store-counter loops).
extern int32_t g_idle_skip_enabled;
extern int32_t g_idle_skip_ext;
// While nonzero checks are ignored (raised around checks made from inside native shard code).
extern int32_t g_idle_note_suppress;

// Statistics.
extern uint64_t g_idle_skip_count;        // skips made
extern uint64_t g_idle_skip_cycles;       // cycles skipped
extern uint32_t g_idle_skip_last_pc;
extern uint32_t g_idle_skip_last_quantum;

using PsxIdleHostWriter = void (*)(uint32_t address, uint32_t value);

// One observation at an interrupt check; pc is where the guest resumes. May advance guest time.
void psx_idle_note_check(CPUState *ctx, uint32_t pc);
// 0 during netplay or the self-check; otherwise the switch (read from PSX_IDLE_SKIP while undecided).
int psx_idle_skip_is_enabled();
// The interrupt check's test: one load and compare while skipping is off.
inline int psx_idle_skip_active() { return g_idle_skip_enabled != 0 && psx_idle_skip_is_enabled(); }
void psx_idle_skip_set_host_writer(PsxIdleHostWriter writer);
// The bus's tracker words; a null pointer selects a private dummy.
void psx_idle_skip_set_store_tracker(int32_t *flag, uint32_t *last_addr, uint32_t *last_val);
// Copies the first min(count, 16) pcs; null or a negative count clears the list.
void psx_idle_skip_set_store_counter_sites(const uint32_t *pcs, int count);
// Drops any loop candidate; the detector restarts from the restored cycle.
void psx_idle_reset_after_restore(uint64_t restored_cycle);
// Clean slate for tests and a fresh boot: detector, statistics, registrations; switches undecided.
void psx_idle_skip_reset();

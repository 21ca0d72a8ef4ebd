// vsync_query: native replacement of the game's vertical-sync counter routine in its query mode,
// with the routine's exact effects, cycles, instruction-cache and interrupt-check sequence; during a
// CD-ROM load, a call from a listed caller first skips guest time to the next device event. Armed
// only when configured with the routine's address. Main thread only.
#pragma once

#include <cstdint>

#include "runtime/core/psx_abi.h"

// The drive queries the event-horizon skip asks (the CD-ROM drive's by default).
struct PsxVsyncDriveProbe {
    int (*load_in_progress)();
    uint32_t (*cycles_to_irq)(uint32_t mask);
};

// Stores the five addresses; arms the replacement when func is nonzero.
void psx_vsync_query_hle_configure(uint32_t func, uint32_t counter, uint32_t gpustat_ptr, uint32_t timer1_ptr,
                                   uint32_t timer1_cache);
// 1 when a replacement ran for the entry pc; 0 = run the translated function as usual.
int psx_vsync_query_hle_try(CPUState *state, uint32_t pc);
int psx_vsync_query_hle_enter(CPUState *state, uint32_t func, uint32_t counter, uint32_t gpustat_ptr,
                              uint32_t timer1_ptr, uint32_t timer1_cache);
void psx_vsync_query_hle_set_enabled(int flag);
void psx_vsync_query_hle_set_horizon_enabled(int flag);
void psx_vsync_query_hle_set_extra_horizon_enabled(int flag);
void psx_vsync_query_hle_set_horizon_any(int flag);
// Appends a caller's return address unless it is 0, already listed, or the list holds 48.
void psx_vsync_query_hle_add_event_horizon_site(uint32_t return_address);
void psx_vsync_query_hle_add_extra_event_horizon_site(uint32_t return_address);
// The statistics fragment (members only, no braces); the length written.
int psx_vsync_query_hle_stats_json(char *buf, int size);
// Hits and skipped cycles, each summed over both site kinds; either pointer may be null.
void psx_vsync_query_hle_horizon_totals(uint64_t *hits, uint64_t *cycles);
// Replaces the drive queries (tests); null restores the CD-ROM drive's.
void psx_vsync_query_set_drive_probe(const PsxVsyncDriveProbe *probe);
// Clean slate for tests: unarmed, switches at their initial values, sites and statistics cleared.
void psx_vsync_query_hle_reset();

// load_timing: the timing model of every load that does not take the inline main-RAM path (byte
// loads, loads outside main RAM, loads under the shadow or data-shard recording, lwc2): issue cycle
// under the load-delay scoreboard, a memory cost by region, and the loaded register as the new
// pending load. The reads themselves go through the bus. Entry points used by translated code are in
// psx_abi.h. Main thread only.
#pragma once

#include <cstdint>

#include "runtime/core/psx_abi.h"

// Timing of one CPU load of size bytes into register dest, whose instruction reads src_mask.
void psx_cyc_load_timing(CPUState *ctx, uint32_t addr, uint32_t size, uint32_t dest, uint32_t src_mask);
// The memory part; phys = addr & 0x1FFFFFFF, base 2 for CPU loads and 1 for lwc2.
void psx_cyc_readmem(CPUState *ctx, uint32_t phys, uint32_t size, uint32_t base, uint32_t dest);
// Timing of a word load whose value the caller produces itself.
void psx_cyc_load_word_timing_only(CPUState *ctx, uint32_t addr, uint32_t dest, uint32_t src_mask);
// PSX_POLL_PROOF: extra cycles charged per main-RAM load (0 = none); read once.
int32_t psx_load_poll_proof_cycles();
// Forgets the cached PSX_LOAD_DELAY, PSX_MMIO_WAIT and PSX_POLL_PROOF values (tests).
void psx_load_timing_reset_switches();

// icache: the guest's 4 KiB direct-mapped instruction cache (16-byte lines), its refill costs, the
// tag writes of isolated-cache stores and a shadow copy of the tags for the overlay loader's second
// run of a span. The tag table is guest state (savestates, render-pass checkpoints). Main thread only.
#pragma once

#include <cstdint>

#include "runtime/core/psx_abi.h"

constexpr uint32_t kIcacheEntries = 1024;
// One u32 per cached word: the word's full address when valid; bit 0 or 1 set when invalid.
extern uint32_t g_psx_icache_tv[kIcacheEntries];
extern int32_t g_psx_icache_active; // model active; -1 until first use

// The fetch check (psx_icache_fetch of psx_abi.h does the same); the interpreter calls this.
void psx_icache_fetch_miss(CPUState *ctx, uint32_t pc);
// The same as a plain function for the overlay callback table.
void psx_icache_fetch_fn(CPUState *ctx, uint32_t pc);
// A store with the cache isolated: tag writes in tag-test mode; never reaches memory.
void psx_icache_isc_store(uint32_t cache_ctrl, uint32_t addr, uint32_t value);
// Reads the enable switch and invalidates every entry.
void psx_icache_reset();
// PSX_ICACHE: on unless its first character is "0"; read once.
int psx_icache_enabled();
int psx_icache_shadow_record_begin();
int psx_icache_shadow_replay_begin();
void psx_icache_shadow_replay_end();
void psx_icache_shadow_abort();

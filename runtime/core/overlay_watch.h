// overlay_watch: RAM pages holding code that native overlay shards were built from, with a write
// generation per page so the overlay loader can tell whether a shard still matches RAM. The store
// hook also drops the interpreter's per-page executed/dispatched bits. Main thread only.
#pragma once

#include <cstdint>

// Watched pages, one bit per 4 KiB page (read inline by the interpreter's RAM stores).
extern uint32_t g_overlay_watch_bits[64];

// Clears the watch bits and page generations (memory_init, boot).
void overlay_watch_reset();
// Watches the pages of [address, address + length) (clipped to RAM); nothing for length 0 or outside RAM.
void overlay_watch_set_range(uint32_t address, uint32_t length);
void overlay_watch_clear_range(uint32_t address, uint32_t length);
// Wrapping sum of the generations of the range's pages; 0 for length 0 or outside RAM.
uint32_t overlay_watch_pagegen_sum(uint32_t address, uint32_t length);
// Bus note before every store to RAM.
void overlay_watch_note_write(uint32_t phys, uint32_t size);
// After RAM was replaced by a snapshot: every generation grows, the text guard and kernel verdicts resync.
void overlay_watch_invalidate_after_ram_restore();
// 1 when the page (address >> 12) is watched.
int32_t overlay_watch_page_watched(uint32_t page);
uint32_t overlay_watch_page_gen(uint32_t page);

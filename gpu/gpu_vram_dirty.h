// gpu_vram_dirty: which of the 512 VRAM rows were written since the last clear, for a reader that
// keeps its own copy of VRAM (the savestate mirror). Off unless a client turns it on; while off
// every query answers that all rows are dirty. No locks: writers and the reader are kept apart.
#pragma once

#include <cstdint>

// Tracking on (non-zero) or off; writers test it before marking.
extern int32_t g_psx_vram_dirty_tracking;

// Clean slate: tracking off, bitmap clear, the verify switch to be read again.
void gpu_vram_dirty_reset();
// On enters the all-dirty state; off clears the bitmap. Returns the new flag.
int32_t gpu_vram_dirty_set_tracking(int32_t on);
int32_t gpu_vram_dirty_tracking();
// Sets the row's bit without testing the tracking flag (callers test it).
void gpu_vram_dirty_mark_row_impl(uint32_t row);
// Rows first .. first + count - 1 modulo 512; 512 or more rows mark everything.
void gpu_vram_dirty_mark_rows(uint32_t first, uint32_t count);
// Rows y .. y + h - 1 modulo 512; nothing when w or h is not positive.
void gpu_vram_dirty_mark_rect(int32_t x, int32_t y, int32_t w, int32_t h);
void gpu_vram_dirty_mark_all();
void gpu_vram_dirty_clear();
int32_t gpu_vram_dirty_any();
// 512 while tracking is off or in the all-dirty state, else the rows marked.
int32_t gpu_vram_dirty_row_count();
// The eight bitmap words: bit (row & 63) of word row >> 6.
const uint64_t *gpu_vram_dirty_mask();
// PSX_NET_VRAM_DIRTY_VERIFY, read once: set, non-empty and not starting with '0'.
int32_t gpu_vram_dirty_verify_enabled();

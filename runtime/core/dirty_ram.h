// dirty_ram: dirty-RAM tracking and the text guard (which RAM code still equals what was translated).
// Only its least form exists yet: no page is tracked, and every well-formed range counts as intact.
// Main thread only.
#pragma once

#include <cstdint>

extern uint64_t g_dirty_ram_code_gen; // generation that caches keyed by guest code revalidate against

// Clears the dirty, text-modified and text-diverged bitmaps (called by memory_init).
void dirty_ram_reset_tracking();
// Bus note for every CPU store to RAM (physical address).
void dirty_ram_mark_kernel_write(uint32_t phys);
// Marks the pages of a bulk write of possibly executable data (DMA, host loads) as dirty.
void dirty_ram_mark_executable_range(uint32_t addr, uint32_t length);
// Bus note before every CPU store to RAM.
void text_guard_note_write(uint32_t phys, uint32_t value, uint32_t size);
// 1 when every {address, length} pair of ranges still holds its translated bytes; 0 for none.
int dirty_ram_text_native_ok_ranges_from(const uint32_t *ranges, uint32_t count);
int dirty_ram_text_native_ok_ranges(const uint32_t *ranges, uint32_t count);
// 1 when the 4 KiB page holding the physical address was written since it was recorded. Least form: 0.
int dirty_ram_is_dirty(uint32_t phys);
// 1 when the game text at the physical address still equals what was translated. Least form: 1.
int dirty_ram_text_native_ok(uint32_t phys);
// 1 once a game text image has been registered. Least form: 0.
int dirty_ram_text_image_registered();
// Drops the text baseline kept during the boot. Least form: nothing.
void dirty_ram_clear_image_baseline();

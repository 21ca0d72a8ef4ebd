// dirty_ram: which RAM code native translations may still run. Dirty-RAM tracking marks 4 KiB pages
// into which code may have been loaded at run time and fixes the regions where native code never
// applies; the text guard compares the live game text with a baseline copy of the shipped text.
// Owns the dirty, text-modified and text-diverged page bitmaps and the baseline. Main thread only.
#pragma once

#include <cstdint>

extern uint32_t g_dirty_ram_code_gen;    // bumped whenever the dirty set may have changed; starts at 1
extern uint32_t g_text_image_lo;         // game text load address (default 0x10000)
extern uint32_t g_overlay_region_floor;  // end of the game text; at and above it RAM is overlay code
extern uint32_t g_text_diverged_pages;   // pages found to differ from the baseline
extern uint64_t g_text_native_blocked;   // refusals of native code
extern uint64_t g_text_exact_mismatches; // function range checks that found a difference
// The baseline's RAM range as [lo, lo + len); len 0 without a baseline. Stores inside it are noted.
extern uint32_t g_text_guard_lo;
extern uint32_t g_text_guard_len;

// The last range-check mismatch.
struct DirtyRamTextMismatch {
    uint32_t range_lo;
    uint32_t range_len;
    uint32_t mismatch;  // first differing address, or the range end
    uint32_t live;      // the two bytes there (0 when none differ)
    uint32_t ref;
};

// 1 when native code must not be used at address (any segment).
int dirty_ram_is_dirty(uint32_t address);
// Marks the pages of a bulk write of possibly executable data (DMA, host loads).
void dirty_ram_mark_executable_range(uint32_t address, uint32_t length);
// Bus note for every CPU store to RAM (physical address); only the kernel area is tracked this way.
void dirty_ram_mark_kernel_write(uint32_t phys);
// Marks the game text pages clean (at game start).
void dirty_ram_clear_image_baseline();
// Clears all tracking, the overlay watch and the interpreter page bitmaps (boot).
void dirty_ram_reset_for_boot();
// Clears the dirty, text-modified and text-diverged bitmaps (memory_init does the rest).
void dirty_ram_reset_tracking();
uint32_t dirty_ram_get_bitmap();
// 0 for index >= 64.
uint32_t dirty_ram_get_bitmap_word(uint32_t index);
// 16 for 2 MiB of RAM, 64 for 8 MiB.
uint32_t dirty_ram_get_bitmap_word_count();
// Replaces the bitmap with min(count, word count) words (savestate restore).
void dirty_ram_set_bitmap_words(const uint32_t *words, uint32_t count);

// ---- Text guard ----
// Installs a copy of the shipped text at address (clipped to RAM); null, empty or outside RAM: none.
void dirty_ram_register_text_image(uint32_t address, const uint8_t *bytes, uint32_t size);
int dirty_ram_text_image_registered();
// 1 when native code may run at the physical address.
int dirty_ram_text_native_ok(uint32_t phys);
// 1 when every {address, length} pair of ranges still equals the baseline; 0 for none.
int dirty_ram_text_native_ok_ranges_from(const uint32_t *ranges, uint32_t count);
int dirty_ram_text_native_ok_ranges(const uint32_t *ranges, uint32_t count);
// Bus note before every CPU store to RAM.
void text_guard_note_write(uint32_t phys, uint32_t value, uint32_t size);
// Accepts new baseline bytes (patches the text translation layer writes).
void dirty_ram_text_bless(uint32_t address, const uint8_t *bytes, uint32_t length);
// Recomputes the modified pages from RAM after RAM was replaced.
void dirty_ram_text_guard_resync_after_restore();
uint64_t dirty_ram_text_native_blocked();
uint32_t dirty_ram_text_diverged_pages();
uint32_t dirty_ram_text_modified_bitmap_word(uint32_t index);
uint32_t dirty_ram_text_diverged_bitmap_word(uint32_t index);
void dirty_ram_text_exact_mismatch_stats(uint64_t *count, DirtyRamTextMismatch *last);

// Forgets the cached PSX_FORCE_INTERP, PSX_SHELLWIN_INTERP and PSX_OVERLAY_REGION_FLOOR values and
// the baseline; regions back to their defaults (tests).
void dirty_ram_reset_switches();

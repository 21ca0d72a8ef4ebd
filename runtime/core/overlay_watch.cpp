// overlay_watch: one watch bit and one write generation per 4 KiB page of the 8 MiB window. The
// store note costs two bit tests unless the page holds recorded interpreter addresses or is watched.
#include "runtime/core/overlay_watch.h"
#include "runtime/core/machine_internal.h"

#include <cstring>

#include "runtime/core/dirty_ram.h"
#include "runtime/core/dirty_ram_dispatch.h"
#include "runtime/core/kernel_bless.h"
#include "runtime/core/memory.h"

namespace {

// Keeps a watch bit and a write counter for each RAM page, so a caller can compare generation sums
// taken at two times to learn whether watched code was written. The range calls share one clipping
// helper and then touch one bit or counter per page. A store note bumps the counter of a watched
// page and informs the overlay loader, while a RAM restore bumps every page, watched or not.
constexpr uint32_t kPages = 2048;

struct OverlayWatchState {
    uint32_t gen[kPages]; // write generation per page; only grows (wrapping)
};

OverlayWatchState s;

// [first, last] pages of a range, clipped to RAM; false when empty.
bool page_range(uint32_t a, uint32_t len, uint32_t *first, uint32_t *last)
{
    // Addresses are physical offsets: a segment address such as 0x80010000 lies beyond RAM and
    // selects no page.
    if (len == 0 || a >= g_psx_ram_size)
        return false;
    // The end is inclusive, so 0x1000 with length 0x1000 ends at 0x1FFF and stays in page 1. An
    // end below the start means the sum wrapped, and the range is clipped to the last RAM page.
    const uint32_t end = a + len - 1;
    *first = a >> 12;
    *last = (end >= g_psx_ram_size || end < a) ? (g_psx_ram_size - 1) >> 12 : end >> 12;
    return true;
}

} // namespace

uint32_t g_overlay_watch_bits[kPages / 32];

void overlay_watch_reset()
{
    std::memset(&s, 0, sizeof s);
    std::memset(g_overlay_watch_bits, 0, sizeof g_overlay_watch_bits);
}

void overlay_watch_set_range(uint32_t address, uint32_t length)
{
    uint32_t first, last;
    if (!page_range(address, length, &first, &last))
        return;
    for (uint32_t p = first; p <= last; ++p)
        g_overlay_watch_bits[p >> 5] |= 1u << (p & 31u);
}

void overlay_watch_clear_range(uint32_t address, uint32_t length)
{
    uint32_t first, last;
    if (!page_range(address, length, &first, &last))
        return;
    for (uint32_t p = first; p <= last; ++p)
        g_overlay_watch_bits[p >> 5] &= ~(1u << (p & 31u));
}

uint32_t overlay_watch_pagegen_sum(uint32_t address, uint32_t length)
{
    uint32_t first, last;
    if (!page_range(address, length, &first, &last))
        return 0;
    uint32_t sum = 0;
    for (uint32_t p = first; p <= last; ++p)
        sum += s.gen[p];
    return sum;
}

void overlay_watch_note_write(uint32_t phys, uint32_t size)
{
    const uint32_t page = phys >> 12;
    if (page >= (g_psx_ram_size >> 12))
        return;
    // Tested before the watch bit because a page with executed addresses need not be watched;
    // returning first would leave its records stale.
    if (g_dirty_ram_exec_page_bitmap[page >> 5] & (1u << (page & 31u))) [[unlikely]]
        dirty_ram_dispatch_clear_page(page);
    if (!(g_overlay_watch_bits[page >> 5] & (1u << (page & 31u))))
        return;
    s.gen[page]++;
    g_machine.overlay.note_code_write();
    g_machine.overlay.active_write_check(phys, size);
}

void overlay_watch_invalidate_after_ram_restore()
{
    // Unwatched pages count too, so the sum over a three-page range rises by 3 and no longer
    // equals one taken before the restore.
    for (uint32_t &g : s.gen)
        g++;
    g_machine.overlay.note_code_write();
    dirty_ram_text_guard_resync_after_restore();
    psx_kernel_bless_resync_after_restore();
    g_machine.overlay.resync_validation_after_restore();
}

int32_t overlay_watch_page_watched(uint32_t page)
{
    // The bound keeps the index inside the 64-word bitmap; page 2048 is the first refused.
    return page < kPages && (g_overlay_watch_bits[page >> 5] & (1u << (page & 31u))) ? 1 : 0;
}

uint32_t overlay_watch_page_gen(uint32_t page) { return page < kPages ? s.gen[page] : 0; }

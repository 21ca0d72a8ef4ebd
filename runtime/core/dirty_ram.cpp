// dirty_ram: page bitmaps over the 8 MiB RAM window (page = address >> 12, word = address >> 17) and
// the text baseline. The dirty test is a few compares and one bit test; byte comparisons with the
// baseline happen only for pages that a store or a bulk write has touched.
#include "runtime/core/dirty_ram.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "runtime/core/dirty_ram_dispatch.h"
#include "runtime/core/kernel_bless.h"
#include "runtime/core/memory.h"
#include "runtime/core/overlay_watch.h"

// Answers whether native code may run at a RAM address, from fixed regions, page bitmaps and a
// copy of the game text. Writers feed it: bulk and kernel writes set dirty bits, and store notes
// flag text pages whose bytes left the baseline. Queries read those flags first and compare bytes
// only on flagged pages, so a flag is a hint and the comparison decides. All functions share the
// one state object and the exported counters. Text checks need a registered baseline, and RAM
// replaced wholesale needs a resync before the flags mean anything again.
uint32_t g_dirty_ram_code_gen = 1;
uint32_t g_text_image_lo = 0x10000;
uint32_t g_overlay_region_floor = 0x98000;
uint32_t g_text_diverged_pages = 0;
uint64_t g_text_native_blocked = 0;
uint64_t g_text_exact_mismatches = 0;
uint32_t g_text_guard_lo = 0;
uint32_t g_text_guard_len = 0;

namespace {

// 64 words of 32 bits give 2,048 pages of 4 KiB, which is the whole 8 MiB window.
constexpr uint32_t kBitmapWords = 64;
constexpr uint32_t kKernelArea = 0x10000;
// The single-address check is given no function length, so it compares at most this many bytes
// from the address.
constexpr uint32_t kSingleCompareCap = 256;

struct DirtyRamState {
    uint32_t dirty[kBitmapWords];            // pages native code must not run from
    uint32_t text_modified[kBitmapWords];    // text pages a store changed from the baseline
    uint32_t text_diverged[kBitmapWords];    // text pages found to differ when native code was due
    uint8_t *ref;                            // our copy of the baseline (null = none)
    uint32_t ref_lo;                         // baseline RAM range [ref_lo, ref_hi)
    uint32_t ref_hi;
    DirtyRamTextMismatch last;               // last range-check mismatch
    int32_t force_interp;                    // PSX_FORCE_INTERP; -1 = not read
    int32_t shellwin_interp;                 // PSX_SHELLWIN_INTERP; -1 = not read
};

DirtyRamState s = {{}, {}, {}, nullptr, 0, 0, {}, -1, -1};

// Unset, empty or anything starting with '0' counts as off, so "01" is off too.
bool env_on(const char *name)
{
    const char *v = std::getenv(name);
    return v && v[0] != '\0' && v[0] != '0';
}

bool force_interp()
{
    // Read once and kept; a later change of the environment shows only after
    // dirty_ram_reset_switches.
    if (s.force_interp < 0)
        s.force_interp = env_on("PSX_FORCE_INTERP") ? 1 : 0;
    return s.force_interp != 0;
}

bool shellwin_interp()
{
    if (s.shellwin_interp < 0)
        s.shellwin_interp = env_on("PSX_SHELLWIN_INTERP") ? 1 : 0;
    return s.shellwin_interp != 0;
}

// Page 0x98 (152) is bit 24 of word 4. The & 63 keeps the index inside the map for any page
// number.
inline bool bit(const uint32_t *map, uint32_t page) { return (map[(page >> 5) & 63u] >> (page & 31u)) & 1u; }
inline void set_bit(uint32_t *map, uint32_t page) { map[(page >> 5) & 63u] |= 1u << (page & 31u); }
inline void clear_bit(uint32_t *map, uint32_t page) { map[(page >> 5) & 63u] &= ~(1u << (page & 31u)); }

// Physical RAM offset of an address; >= the RAM size when it is not main RAM.
inline uint32_t ram_phys(uint32_t address)
{
    uint32_t p = address & 0x1FFFFFFFu;
    // Folds RAM mirrors together: with a mask of 0x1FFFFF, 0x80210000 becomes 0x10000. Higher
    // addresses stay as they are and fail the callers' RAM size test.
    if (p < 0x800000u)
        p &= g_psx_ram_mask;
    return p;
}

bool has_baseline() { return s.ref != nullptr; }

// Index of the first byte of [a, a + n) where RAM and the baseline differ, or n.
uint32_t first_difference(uint32_t a, uint32_t n)
{
    // Nothing is checked here: the caller must have a baseline and keep [a, a + n) inside it,
    // since a - s.ref_lo is unsigned.
    const uint8_t *live = memory_get_ram_ptr() + a;
    const uint8_t *ref = s.ref + (a - s.ref_lo);
    if (std::memcmp(live, ref, n) == 0)
        return n;
    uint32_t i = 0;
    while (i < n && live[i] == ref[i])
        ++i;
    return i;
}

// Rebuilds the modified flags by comparing all baseline text in RAM. Diverged flags are dropped as
// well, so pages refused earlier are judged afresh at their next query.
void recompute_modified()
{
    std::memset(s.text_modified, 0, sizeof s.text_modified);
    std::memset(s.text_diverged, 0, sizeof s.text_diverged);
    g_text_diverged_pages = 0;
    if (!has_baseline())
        return;
    const uint32_t hi = std::min(s.ref_hi, g_psx_ram_size);
    for (uint32_t a = s.ref_lo; a < hi;) {
        // Steps end at page boundaries, so each comparison sets one page's bit: from 0x10800 the
        // first step ends at 0x11000.
        const uint32_t end = std::min((a & ~0xFFFu) + 0x1000u, hi);
        if (first_difference(a, end - a) != end - a)
            set_bit(s.text_modified, a >> 12);
        a = end;
    }
}

} // namespace

int dirty_ram_is_dirty(uint32_t address)
{
    const uint32_t p = ram_phys(address);
    if (p >= g_psx_ram_size)
        return 0;
    // Forced interpretation spares the kernel area, which still goes by its dirty bits.
    if (force_interp() && p >= kKernelArea)
        return 1;
    if (shellwin_interp() && p >= 0x30000u && p < 0x5B000u)
        return 1;
    // Decided by address alone, so clearing bitmap bits never makes overlay RAM clean. The same
    // holds for the gap below the text, which is empty while the text starts at 0x10000.
    if (p >= g_overlay_region_floor)
        return 1;
    if (p >= kKernelArea && p < g_text_image_lo)
        return 1;
    return bit(s.dirty, p >> 12) ? 1 : 0;
}

void dirty_ram_mark_kernel_write(uint32_t phys)
{
    if (phys >= kKernelArea)
        return;
    // Only the change from clean to dirty bumps the generation, so repeated stores to one page do
    // not; the bless note below is still made for each store.
    if (phys < g_psx_ram_size && !bit(s.dirty, phys >> 12)) {
        set_bit(s.dirty, phys >> 12);
        g_dirty_ram_code_gen++;
    }
    psx_kernel_bless_note_write(phys);
}

void dirty_ram_mark_executable_range(uint32_t address, uint32_t length)
{
    // The address must be a plain RAM offset: 0x80010000, with its segment bits, lies past the RAM
    // size and marks nothing.
    if (length == 0 || address >= g_psx_ram_size)
        return;
    psx_kernel_bless_note_range(address, length);
    // A sum that wraps is pinned to the top, then clipped to the last RAM page. Normally 4 bytes
    // at 0x10FFE end at 0x11001 and mark pages 0x10 and 0x11.
    const uint32_t last_byte = address + length - 1 < address ? 0xFFFFFFFFu : address + length - 1;
    const uint32_t last = std::min(last_byte, g_psx_ram_size - 1) >> 12;
    for (uint32_t page = address >> 12; page <= last; ++page)
        set_bit(s.dirty, page);
    g_dirty_ram_code_gen++;
}

void dirty_ram_clear_image_baseline()
{
    if (g_overlay_region_floor <= kKernelArea)
        return;
    const uint32_t first = std::max(g_text_image_lo, kKernelArea) >> 12;
    // A floor of 0x98000 gives last page 0x97. A floor inside a page clears that page's bit too,
    // but the floor test in dirty_ram_is_dirty still covers the bytes above it.
    const uint32_t last = (std::min(g_overlay_region_floor, g_psx_ram_size) - 1) >> 12;
    for (uint32_t page = first; page <= last; ++page)
        clear_bit(s.dirty, page);
}

// The baseline stays installed and the generation is untouched, which is why
// dirty_ram_reset_for_boot bumps it itself.
void dirty_ram_reset_tracking()
{
    std::memset(s.dirty, 0, sizeof s.dirty);
    std::memset(s.text_modified, 0, sizeof s.text_modified);
    std::memset(s.text_diverged, 0, sizeof s.text_diverged);
    g_text_diverged_pages = 0;
}

void dirty_ram_reset_for_boot()
{
    dirty_ram_reset_tracking();
    overlay_watch_reset();
    dirty_ram_dispatch_reset_bitmaps();
    g_dirty_ram_code_gen++;
}

uint32_t dirty_ram_get_bitmap() { return s.dirty[0]; }

uint32_t dirty_ram_get_bitmap_word(uint32_t index) { return index < kBitmapWords ? s.dirty[index] : 0; }

uint32_t dirty_ram_get_bitmap_word_count() { return ((g_psx_ram_size >> 12) + 31) >> 5; }

void dirty_ram_set_bitmap_words(const uint32_t *words, uint32_t count)
{
    // Words beyond count end up clean, and null words clear the whole map. The text bitmaps are
    // not restored here.
    std::memset(s.dirty, 0, sizeof s.dirty);
    if (words)
        std::memcpy(s.dirty, words, std::min(count, dirty_ram_get_bitmap_word_count()) * 4u);
    g_dirty_ram_code_gen++;
}

// ---- Text guard ----

void dirty_ram_register_text_image(uint32_t address, const uint8_t *bytes, uint32_t size)
{
    const uint32_t a = address & 0x1FFFFFFFu;
    if (!bytes || size == 0 || a >= g_psx_ram_size)
        return;
    const uint32_t n = std::min(size, g_psx_ram_size - a);
    // Blessing rewrites the baseline, so it is our own copy rather than the caller's bytes.
    static std::unique_ptr<uint8_t[]> storage;
    // Frees the previous copy, so s.ref, which only borrows from storage, must be set again below.
    storage.reset(new uint8_t[n]);
    std::memcpy(storage.get(), bytes, n);
    s.ref = storage.get();
    s.ref_lo = a;
    s.ref_hi = a + n;
    g_text_guard_lo = a;
    g_text_guard_len = n;
    // RAM is not compared here; the text counts as unchanged until a store note, a dirty mark or a
    // resync flags a page.
    std::memset(s.text_modified, 0, sizeof s.text_modified);
    std::memset(s.text_diverged, 0, sizeof s.text_diverged);
    g_text_diverged_pages = 0;
    g_text_native_blocked = 0;
    g_text_exact_mismatches = 0;
    s.last = DirtyRamTextMismatch{};
}

int dirty_ram_text_image_registered() { return has_baseline() ? 1 : 0; }

int dirty_ram_text_native_ok(uint32_t phys)
{
    const uint32_t p = phys & 0x1FFFFFFFu;
    if (force_interp() && p >= kKernelArea)
        return 0;
    if (!has_baseline() || p < s.ref_lo || p >= s.ref_hi)
        return dirty_ram_is_dirty(p) ? 0 : 1;
    const uint32_t page = p >> 12;
    // A diverged page stays refused even if its bytes return to the baseline; a bless that changes
    // bytes in it, a resync, a reset or a new registration lifts that.
    if (bit(s.text_diverged, page)) {
        g_text_native_blocked++;
        return 0;
    }
    if (!bit(s.text_modified, page) && !bit(s.dirty, page))
        return 1;
    // Clipped at the baseline end: with ref_hi 0x98000, p = 0x97FC0 compares 0x40 bytes. The span
    // may run into the next page, yet a difference is charged to the page of p.
    const uint32_t n = std::min(kSingleCompareCap, s.ref_hi - p);
    if (first_difference(p, n) == n)
        return 1;
    set_bit(s.text_diverged, page);
    g_text_diverged_pages++;
    g_text_native_blocked++;
    return 0;
}

int dirty_ram_text_native_ok_ranges_from(const uint32_t *ranges, uint32_t count)
{
    if (count == 0 || !ranges || !has_baseline() || force_interp())
        return 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t a = ranges[2 * i] & 0x1FFFFFFFu;
        const uint32_t len = ranges[2 * i + 1];
        // Written as a subtraction because a + len could wrap for a huge length.
        if (len == 0 || a < s.ref_lo || a >= s.ref_hi || len > s.ref_hi - a) {
            g_text_native_blocked++;
            return 0;
        }
        for (uint32_t page = a >> 12; page <= (a + len - 1) >> 12; ++page) {
            if (!bit(s.text_modified, page) && !bit(s.dirty, page))
                continue;
            // The first flagged page triggers a comparison of the whole range, so equality settles
            // its remaining pages too. A difference does not set the diverged bit: other functions
            // in the page may still run, and this one may again once its bytes match.
            const uint32_t d = first_difference(a, len);
            if (d == len)
                break;
            const uint8_t *live = memory_get_ram_ptr();
            s.last = DirtyRamTextMismatch{a, len, a + d, live[a + d], s.ref[a + d - s.ref_lo]};
            g_text_exact_mismatches++;
            g_text_native_blocked++;
            return 0;
        }
    }
    return 1;
}

int dirty_ram_text_native_ok_ranges(const uint32_t *ranges, uint32_t count)
{
    return dirty_ram_text_native_ok_ranges_from(ranges, count);
}

void text_guard_note_write(uint32_t phys, uint32_t value, uint32_t size)
{
    if (!has_baseline() || phys < s.ref_lo || size > 4 || phys + size > s.ref_hi)
        return;
    const uint8_t *ref = s.ref + (phys - s.ref_lo);
    for (uint32_t i = 0; i < size; ++i) {
        // Bytes are taken low first, as the store lays them out: 0x11223344 puts 0x44 at phys.
        // Storing baseline bytes back does not clear the flag.
        if (ref[i] != uint8_t(value >> (8 * i))) {
            set_bit(s.text_modified, phys >> 12);
            return;
        }
    }
}

void dirty_ram_text_bless(uint32_t address, const uint8_t *bytes, uint32_t length)
{
    if (!has_baseline() || !bytes || length == 0)
        return;
    const uint32_t a = address & 0x1FFFFFFFu;
    // Summed in 64 bits so that address + length cannot wrap before clipping.
    const uint64_t end = uint64_t(a) + length;
    const uint32_t lo = std::max(a, s.ref_lo);
    const uint32_t hi = uint32_t(std::min<uint64_t>(end, s.ref_hi));
    if (lo >= hi)
        return;
    uint8_t *ref = s.ref + (lo - s.ref_lo);
    // Skips source bytes below the baseline: with it at 0x10000, 0x200 bytes for 0xFF00 give lo
    // 0x10000, hi 0x10100 and a source offset of 0x100.
    const uint8_t *src = bytes + (lo - a);
    if (std::memcmp(ref, src, hi - lo) == 0)
        return;
    std::memcpy(ref, src, hi - lo);
    for (uint32_t page = lo >> 12; page <= (hi - 1) >> 12; ++page) {
        // Lets the next query compare again with the new bytes. g_text_diverged_pages is not
        // lowered, so it counts findings rather than bits now set.
        if (bit(s.text_diverged, page))
            clear_bit(s.text_diverged, page);
    }
}

void dirty_ram_text_guard_resync_after_restore() { recompute_modified(); }

uint64_t dirty_ram_text_native_blocked() { return g_text_native_blocked; }
uint32_t dirty_ram_text_diverged_pages() { return g_text_diverged_pages; }
uint32_t dirty_ram_text_modified_bitmap_word(uint32_t index) { return index < kBitmapWords ? s.text_modified[index] : 0; }
uint32_t dirty_ram_text_diverged_bitmap_word(uint32_t index) { return index < kBitmapWords ? s.text_diverged[index] : 0; }

void dirty_ram_text_exact_mismatch_stats(uint64_t *count, DirtyRamTextMismatch *last)
{
    if (count)
        *count = g_text_exact_mismatches;
    if (last)
        *last = s.last;
}

void dirty_ram_reset_switches()
{
    s.force_interp = -1;
    s.shellwin_interp = -1;
    // This alone removes the baseline for every check; the bytes stay allocated until the next
    // registration replaces them.
    s.ref = nullptr;
    s.ref_lo = s.ref_hi = 0;
    g_text_guard_lo = g_text_guard_len = 0;
    s.last = DirtyRamTextMismatch{};
    g_text_image_lo = 0x10000;
    g_overlay_region_floor = 0x98000;
    g_text_native_blocked = 0;
    g_text_exact_mismatches = 0;
    dirty_ram_reset_tracking();
}

// kernel_bless: settles lazily on first use after a boot reset; a verdict stays until a store, an
// executable-range record or a restore forgets it. The only fatal case is a window that does not fit
// the 512 KiB ROM. Main thread only.
#include "runtime/core/kernel_bless.h"
#include "runtime/core/machine_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/memory.h"

namespace {

// Size of the verdict table. settle() leaves the feature off when the image has more body rows, so
// a row index always fits.
constexpr uint32_t kMaxBodies = 4096;
constexpr uint32_t kRomBytes = 0x80000;

struct BlessState {
    int32_t enabled;                 // -1 not settled, 0 off, 1 on
    uint32_t lo;                     // kernel window start in RAM
    uint32_t span;                   // window length
    uint32_t rom_off;                // ROM offset of the window's copy source
    const PsxBiosPatchRange *pr;     // patch ranges in force
    uint32_t pr_n;
    uint8_t verdict[kMaxBodies];     // per body row: 0 not verified, 1 equal, 2 different
    uint64_t verifies, native_hits, mismatches, invalidations, patch_skips;
};

BlessState s = {-1, 0, 0, 0, nullptr, 0, {}, 0, 0, 0, 0, 0};

// Looks at the first character alone, so "0" and "01" both switch off; an unset variable leaves
// the feature on.
bool env_off(const char *name)
{
    const char *v = std::getenv(name);
    return v && v[0] == '0';
}

void settle()
{
    // Stored first so that each early return below leaves the feature settled as off rather than
    // unread.
    s.enabled = 0;
    if (env_off("PSX_KERNEL_BLESS") || psx_bios_kernel_body_count > kMaxBodies)
        return;
    s.lo = psx_bios_image.kbless_ram_lo;
    s.span = psx_bios_image.kbless_ram_hi - psx_bios_image.kbless_ram_lo;
    s.rom_off = psx_bios_image.kbless_rom_off;
    s.pr = psx_bios_kernel_patch_ranges;
    s.pr_n = env_off("PSX_KERNEL_PATCH_RANGES") ? 0 : psx_bios_kernel_patch_range_count;
    // With hi at or below lo the span above is zero or has wrapped, so the window must not be
    // used.
    if (psx_bios_image.kbless_ram_hi <= psx_bios_image.kbless_ram_lo)
        return;
    // The sum is 64-bit so it cannot wrap past the check: offset 0x7F000 with span 0x2000 gives
    // 0x81000, beyond 0x80000, and is fatal.
    if (uint64_t(s.rom_off) + s.span > kRomBytes) {
        static char fatal_text[128]; // kept by the fatal path
        std::snprintf(fatal_text, sizeof fatal_text, "psx_bios_image kbless window [0x%X,+0x%X) exceeds the %u-byte ROM",
                      s.rom_off, s.span, kRomBytes);
        psx_machine_fatal(fatal_text);
    }
    s.enabled = 1;
}

// RAM offset a pairs with ROM offset rom_off + (a - window_start): with window 0x500 and rom_off
// 0x10000, 0x520 is compared with 0x10020. An empty range counts as equal.
bool differs(const uint8_t *ram, const uint8_t *rom, uint32_t window_start, uint32_t rom_off, uint32_t a, uint32_t b)
{
    return a < b && std::memcmp(ram + a, rom + rom_off + (a - window_start), b - a) != 0;
}

void forget_all()
{
    for (uint32_t i = 0; i < kMaxBodies; ++i) {
        if (s.verdict[i]) {
            s.verdict[i] = 0;
            s.invalidations++;
        }
    }
}

} // namespace

// Compares only the gaps between patch ranges and returns 1 at the first difference. Body
// [0x100,0x200) with patch [0x140,0x150) compares 0x100-0x140, then 0x150-0x200. Ranges must be in
// ascending order, because the walk stops at the first one starting at or past end.
int32_t psx_kernel_patch_cmp(const PsxBiosPatchRange *ranges, uint32_t count, const uint8_t *ram, const uint8_t *rom,
                             uint32_t window_start, uint32_t rom_off, uint32_t start, uint32_t end, uint64_t *skips)
{
    if (start >= end)
        return 0;
    uint32_t pos = start;
    for (uint32_t i = 0; i < count && pos < end; ++i) {
        const PsxBiosPatchRange &r = ranges[i];
        if (r.hi <= pos)
            continue;
        if (r.lo >= end)
            break;
        if (pos < r.lo && differs(ram, rom, window_start, rom_off, pos, r.lo))
            return 1;
        if (skips)
            (*skips)++;
        pos = r.hi < end ? r.hi : end;
    }
    return differs(ram, rom, window_start, rom_off, pos, end) ? 1 : 0;
}

int32_t psx_kernel_bless_dispatchable(uint32_t a)
{
    if (s.enabled < 0)
        settle();
    // One unsigned compare covers both bounds: an address below lo wraps to a huge value and is
    // refused.
    if (!s.enabled || a - s.lo >= s.span)
        return 0;
    uint32_t lo = 0;
    uint32_t hi = psx_bios_kernel_body_count;
    // Lower-bound search, which needs the body rows sorted by ascending entry. Only an exact entry
    // address matches, not one inside a body.
    while (lo < hi) {
        const uint32_t mid = (lo + hi) / 2;
        if (psx_bios_kernel_bodies[mid].entry < a)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo >= psx_bios_kernel_body_count || psx_bios_kernel_bodies[lo].entry != a)
        return 0;
    if (s.verdict[lo] == 2)
        return 0;
    if (s.verdict[lo] == 0) {
        s.verifies++;
        const PsxBiosKernelBody &b = psx_bios_kernel_bodies[lo];
        // A body outside RAM or the window's ROM copy cannot be compared: refuse it.
        const bool fits = b.body_start >= s.lo && b.body_end <= s.lo + s.span && b.body_end <= memory_get_ram_bytes();
        if (!fits || psx_kernel_patch_cmp(s.pr, s.pr_n, memory_get_ram_ptr(), memory_get_bios_ptr(), s.lo, s.rom_off,
                                          b.body_start, b.body_end, &s.patch_skips)) {
            // Remembering the refusal spares later calls the compare until the verdict is
            // forgotten.
            s.verdict[lo] = 2;
            s.mismatches++;
            return 0;
        }
        s.verdict[lo] = 1;
    }
    s.native_hits++;
    return 1;
}

void psx_kernel_bless_note_range(uint32_t address, uint32_t length)
{
    if (length == 0 || s.enabled != 1)
        return;
    // Summed in 64 bits and clamped: 0xFFFFFFF0 plus 0x20 would otherwise wrap to 0x10 and look as
    // if it ended below the window.
    const uint64_t end = uint64_t(address) + length;
    const uint32_t e = end > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(end);
    if (e <= s.lo || address >= s.lo + s.span)
        return;
    if (psx_bios_kernel_body_count < 1 || psx_bios_kernel_body_count > kMaxBodies)
        return;
    // Any overlap with the window drops every verdict, including those of bodies the range does
    // not touch.
    forget_all();
}

// Scans every row because several bodies may cover one address, and each must be compared again
// before its next native dispatch.
void psx_kernel_bless_note_write(uint32_t phys)
{
    if (s.enabled != 1 || phys - s.lo >= s.span)
        return;
    const uint32_t n = psx_bios_kernel_body_count < kMaxBodies ? psx_bios_kernel_body_count : kMaxBodies;
    for (uint32_t i = 0; i < n; ++i) {
        const PsxBiosKernelBody &b = psx_bios_kernel_bodies[i];
        if (phys >= b.body_start && phys < b.body_end && s.verdict[i]) {
            s.verdict[i] = 0;
            s.invalidations++;
        }
    }
}

void psx_kernel_bless_stats(PsxKernelBlessStats *out)
{
    if (!out)
        return;
    *out = PsxKernelBlessStats{};
    out->entries = psx_bios_kernel_body_count;
    // Counts current verdicts, so mismatch can fall after an invalidation. Rows not yet verified
    // appear in neither total.
    for (uint32_t i = 0; i < kMaxBodies; ++i) {
        out->clean += s.verdict[i] == 1;
        out->mismatch += s.verdict[i] == 2;
    }
    out->native_hits = s.native_hits;
    out->verifies = s.verifies;
    out->invalidations = s.invalidations;
    out->patch_ranges = s.pr_n;
    out->patch_skips = s.patch_skips;
}

// Restored RAM may differ from what was compared. Settings stay, and these drops are not counted
// as invalidations.
void psx_kernel_bless_resync_after_restore() { std::memset(s.verdict, 0, sizeof s.verdict); }

void psx_kernel_bless_reset_for_boot()
{
    // The next dispatch query settles again, rereading environment and image. Until then the note
    // functions return early, which loses nothing as no verdicts are held. The counters carry on
    // across boots.
    s.enabled = -1;
    s.lo = 0;
    s.span = 0;
    s.rom_off = 0;
    s.pr = nullptr;
    s.pr_n = 0;
    std::memset(s.verdict, 0, sizeof s.verdict);
}

void psx_kernel_bless_reset() { psx_kernel_bless_reset_for_boot(); }

// hi is exclusive, so a match means address is the first byte after a patch.
int32_t psx_kernel_patch_ends_at(const PsxBiosPatchRange *ranges, uint32_t count, uint32_t address)
{
    for (uint32_t i = 0; i < count; ++i) {
        if (ranges[i].hi == address)
            return 1;
    }
    return 0;
}

int32_t psx_kernel_patch_range_ends_at(uint32_t address)
{
    // Uses the image's full table, so PSX_KERNEL_PATCH_RANGES has no effect here.
    return psx_kernel_patch_ends_at(psx_bios_kernel_patch_ranges, psx_bios_kernel_patch_range_count, address);
}

uint8_t psx_kernel_bless_verdict(uint32_t row) { return row < kMaxBodies ? s.verdict[row] : 0; }

// gpu_vram_dirty: the 512-bit dirty-row record and its all-dirty state.
#include "gpu/gpu_vram_dirty.h"

#include <bit>
#include <cstdlib>

// Keeps one bit per VRAM row in eight 64-bit words, plus a flag saying whether those bits can be
// relied on. Turning tracking on fills the words and leaves the flag at 0; the first
// gpu_vram_dirty_clear sets it to 1, and from then on row marks add up until the next clear.
// gpu_vram_dirty_any and gpu_vram_dirty_row_count look at the bits only while the flag is 1.
int32_t g_psx_vram_dirty_tracking = 0;

namespace {

struct DirtyState {
    uint64_t mask[8] = {}; // bit (row & 63) of word row >> 6: row written since the last clear
    uint8_t all = 0;       // 1 after a clear (the bitmap is exact); 0: every row counts as dirty
    int32_t verify = -1;   // cached PSX_NET_VRAM_DIRTY_VERIFY: -1 not read yet
};

DirtyState s;

void set_all_bits(uint64_t value)
{
    for (uint64_t &w : s.mask)
        w = value;
}

} // namespace

void gpu_vram_dirty_reset()
{
    s = DirtyState{};
    g_psx_vram_dirty_tracking = 0;
}

int32_t gpu_vram_dirty_set_tracking(int32_t on)
{
    set_all_bits(on ? ~0ull : 0);
    g_psx_vram_dirty_tracking = on != 0;
    s.all = on == 0;
    return g_psx_vram_dirty_tracking;
}

int32_t gpu_vram_dirty_tracking() { return g_psx_vram_dirty_tracking != 0; }

// Row 130 sets bit 2 of word 2. The & 7 keeps the index inside the array for rows past 511.
void gpu_vram_dirty_mark_row_impl(uint32_t row) { s.mask[(row >> 6) & 7] |= 1ull << (row & 63); }

void gpu_vram_dirty_mark_all()
{
    if (!g_psx_vram_dirty_tracking)
        return;
    set_all_bits(~0ull);
    // Back to the state before the first clear: the queries answer for all rows again.
    s.all = 0;
}

void gpu_vram_dirty_mark_rows(uint32_t first, uint32_t count)
{
    if (count == 0 || !g_psx_vram_dirty_tracking)
        return;
    if (count >= 512) {
        gpu_vram_dirty_mark_all();
        return;
    }
    for (uint32_t i = 0; i < count; i++)
        gpu_vram_dirty_mark_row_impl((first + i) & 511);
}

void gpu_vram_dirty_mark_rect(int32_t, int32_t y, int32_t w, int32_t h)
{
    if (h <= 0 || w <= 0 || !g_psx_vram_dirty_tracking)
        return;
    // A negative y survives the cast, since 2^32 is a multiple of 512: y = -2 becomes row 510.
    gpu_vram_dirty_mark_rows(uint32_t(y), uint32_t(h));
}

void gpu_vram_dirty_clear()
{
    if (!g_psx_vram_dirty_tracking)
        return;
    set_all_bits(0);
    s.all = 1;
}

int32_t gpu_vram_dirty_any()
{
    if (!g_psx_vram_dirty_tracking || !s.all)
        return 1;
    for (uint64_t w : s.mask)
        if (w)
            return 1;
    return 0;
}

int32_t gpu_vram_dirty_row_count()
{
    if (!g_psx_vram_dirty_tracking || !s.all)
        return 512;
    int32_t n = 0;
    for (uint64_t w : s.mask)
        n += std::popcount(w);
    return n;
}

const uint64_t *gpu_vram_dirty_mask() { return s.mask; }

int32_t gpu_vram_dirty_verify_enabled()
{
    if (s.verify < 0) {
        const char *v = std::getenv("PSX_NET_VRAM_DIRTY_VERIFY");
        s.verify = v && v[0] && v[0] != '0';
    }
    return s.verify;
}

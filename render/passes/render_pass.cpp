// render_pass: placeholder until render passes land in this file: the I/O read gate and the store
// routing of a pass, with no pass machinery behind them.
#include "render/passes/render_pass.h"

#include <cstring>

#include "runtime/core/cycle_freeze.h"
#include "runtime/core/mod_memory.h"

namespace {

inline bool in(uint32_t a, uint32_t lo, uint32_t hi) { return a >= lo && a <= hi; }

void store_bytes(uint8_t *p, uint32_t value, uint32_t size)
{
    for (uint32_t i = 0; i < size; ++i)
        p[i] = uint8_t(value >> (8 * i));
}

// The I/O stores a pass may forward: interrupt registers, DMA channels 2 and 6 with DPCR/DICR,
// 32-bit GP0 words and the GP1 commands 0x04 and 0x10.
int32_t io_class(uint32_t phys, uint32_t value, uint32_t size)
{
    if (in(phys, 0x1F801070, 0x1F801077))
        return -1;
    if (in(phys, 0x1F8010A0, 0x1F8010AF) || in(phys, 0x1F8010E0, 0x1F8010EF) || in(phys, 0x1F8010F0, 0x1F8010F7))
        return -1;
    if (in(phys, 0x1F801080, 0x1F8010FF))
        return 3;
    if (in(phys, 0x1F801C00, 0x1F801FFF))
        return 0;
    if (in(phys, 0x1F801800, 0x1F801803))
        return 1;
    if (in(phys, 0x1F801100, 0x1F80112F))
        return 2;
    if (phys == 0x1F801810)
        return size == 4 ? -1 : 4;
    if (phys == 0x1F801814) {
        const uint32_t cmd = value >> 24;
        return size == 4 && (cmd == 0x04 || cmd == 0x10) ? -1 : 4;
    }
    return 5;
}

} // namespace

int render_pass_mmio_read_allowed(uint32_t addr, uint32_t)
{
    if (!g_psx_render_pass_active)
        return 1;
    return !(in(addr, 0x1F801040, 0x1F80105F) || in(addr, 0x1F801800, 0x1F801803) ||
             in(addr, 0x1F801820, 0x1F801827) || in(addr, 0x1F801C00, 0x1F801FFF));
}

int32_t render_pass_store_to(RenderPassStoreTarget *t, uint32_t addr, uint32_t value, uint32_t size)
{
    if (addr > 0xBFFFFFFFu)
        return 5;
    if (t->isolated)
        return -1;
    const uint32_t phys = addr & 0x1FFFFFFFu;
    if (phys < 0x800000u) {
        const uint32_t off = phys & (t->ram_size - 1);
        if (off + size <= t->ram_size) {
            store_bytes(t->ram + off, value, size);
            return -1;
        }
        return 5;
    }
    if (in(phys, 0x1F800000, 0x1F8003FF)) {
        const uint32_t off = phys - 0x1F800000;
        if (off + size > t->scratchpad_size)
            return 5;
        store_bytes(t->scratchpad + off, value, size);
        return -1;
    }
    const int32_t cls = io_class(phys, value, size);
    if (cls == -1 && t->mmio_write)
        t->mmio_write(phys, value, size);
    return cls;
}

void render_pass_get_stats(RenderPassStats *out)
{
    if (out)
        std::memcpy(out->dropped_writes, g_render_pass_dropped_writes, sizeof out->dropped_writes);
}

void render_pass_reset_session() { std::memset(g_render_pass_dropped_writes, 0, sizeof g_render_pass_dropped_writes); }

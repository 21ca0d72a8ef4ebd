// Tests of the render-pass read gate and store routing.
#include "render/passes/render_pass.h"

#include <gtest/gtest.h>

#include <cstring>

#include "runtime/core/cycle_freeze.h"

namespace {

// The active flag is a global, so the test sets it by hand and clears it at the end; EXPECT macros
// carry on after a mismatch, so the reset still runs. The rows pin four refused ranges: 0x1F801040
// to 0x1F80105F, 0x1F801800 to 0x1F801803, 0x1F801820 to 0x1F801827 and 0x1F801C00 to 0x1F801FFF.
TEST(RenderPass, ReadGateRefusesDeviceRegistersDuringAPass)
{
    struct Row {
        uint32_t addr;
        int allowed;
    };
    const Row rows[] = {{0x1F801044, 0}, {0x1F801800, 0}, {0x1F801824, 0}, {0x1F801C00, 0},
                        {0x1F801070, 1}, {0x1F801814, 1}, {0x1F801100, 1},
                        // Each refused range at its edges and the addresses just outside it.
                        {0x1F801040, 0}, {0x1F80105F, 0}, {0x1F80103F, 1}, {0x1F801060, 1},
                        {0x1F801803, 0}, {0x1F8017FF, 1}, {0x1F801804, 1},
                        {0x1F801820, 0}, {0x1F801827, 0}, {0x1F80181F, 1}, {0x1F801828, 1},
                        {0x1F801BFF, 1}, {0x1F801E00, 0}, {0x1F801FFE, 0}, {0x1F801FFF, 0}, {0x1F802000, 1}};
    EXPECT_EQ(render_pass_mmio_read_allowed(0x1F801044, 4), 1); // no pass active
    g_psx_render_pass_active = 1;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.addr);
        EXPECT_EQ(render_pass_mmio_read_allowed(r.addr, 4), r.allowed);
    }
    g_psx_render_pass_active = 0;
}

// Keeps the address of the latest forwarded store; value and size are dropped.
uint32_t g_io_addr;
void io_write(uint32_t addr, uint32_t, uint32_t) { g_io_addr = addr; }

TEST(RenderPass, StoreTargetRouting)
{
    // Static because 2 MiB is too much for many stacks; it also starts zeroed.
    static uint8_t ram[0x200000];
    static uint8_t scratch[1024];
    RenderPassStoreTarget t = {ram, sizeof ram, scratch, sizeof scratch, 0, io_write};
    struct Row {
        uint32_t addr, value, size;
        int32_t want;
    };
    // Rows run in order on shared memory, so the word at 0x1F8003FC is in place when the byte at
    // 0x1F8003FF overwrites its top byte. At 0x1F801814 the value decides: 0x08000000 gives 4,
    // 0x10000000 gives -1.
    const Row rows[] = {
        {0x80200010, 0xAABBCCDD, 4, -1}, {0x1F800004, 0x11, 1, -1}, {0x1F801C00, 0, 2, 0},
        {0x1F801800, 0, 1, 1},           {0x1F801100, 0, 4, 2},     {0x1F801080, 0, 4, 3},
        {0x1F801810, 0, 2, 4},           {0x1F801814, 0x08000000, 4, 4}, {0x1F801814, 0x10000000, 4, -1},
        {0x1F8010A8, 0, 4, -1},          {0x1FC00000, 0, 4, 5},     {0xFFFE0130, 0, 4, 5},
        // The edges of RAM and of the scratchpad: the last word of each is stored, the first byte
        // past the scratchpad is not.
        {0x801FFFFC, 0x01020304, 4, -1}, {0x1F8003FC, 0x0A0B0C0D, 4, -1}, {0x1F8003FF, 0xEE, 1, -1},
        {0x1F800400, 0x77, 1, 5},        {0x1F800400, 0x77, 4, 5},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.addr);
        EXPECT_EQ(render_pass_store_to(&t, r.addr, r.value, r.size), r.want);
    }
    uint32_t w;
    // 0x80200010 lies one RAM size above 0x80000010, so it wraps to offset 0x10.
    std::memcpy(&w, ram + 0x10, 4);
    EXPECT_EQ(w, 0xAABBCCDDu);
    EXPECT_EQ(scratch[4], 0x11u);
    std::memcpy(&w, ram + 0x1FFFFC, 4);
    EXPECT_EQ(w, 0x01020304u);
    EXPECT_EQ(scratch[0x3FC], 0x0Du);
    EXPECT_EQ(scratch[0x3FE], 0x0Bu);
    EXPECT_EQ(scratch[0x3FF], 0xEEu) << "the byte store after the word store";
    // A later row that reached io_write would have replaced this address.
    EXPECT_EQ(g_io_addr, 0x1F8010A8u);
    t.isolated = 1;
    EXPECT_EQ(render_pass_store_to(&t, 0x80000000, 1, 4), -1);
}

} // namespace

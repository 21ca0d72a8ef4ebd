// A render pass's guest stores through the core's bus: outside the mod arenas they reach the pass's
// store target, which performs RAM and scratchpad stores, forwards the I/O a pass may touch and
// counts the refused ones by class; an isolated-cache store is performed by the bus alone.
#include "render/passes/render_pass.h"

#include <gtest/gtest.h>

#include <cstring>

#include "runtime/core/cycle_freeze.h"
#include "runtime/core/dma.h"
#include "runtime/core/machine.h"
#include "runtime/core/mod_memory.h"
#include "tests/runtime/core/core_test_support.h"

namespace {

class PassBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        core_reset(cpu);
        psx_machine_set_render_pass(render_pass_machine_port());
    }
    void TearDown() override
    {
        g_psx_render_pass_active = 0;
        memory_set_sr_ptr(nullptr);
        psx_mod_memory_reset();
        psx_machine_reset_ports();
    }
    static uint32_t ram32(uint32_t a)
    {
        uint32_t v;
        std::memcpy(&v, g_psx_ram + a, 4);
        return v;
    }
    CPUState cpu;
};

TEST_F(PassBus, PassStoresOutsideTheArenasReachTheStoreTarget)
{
    psx_mod_memory_alloc(0x10, 0);
    dma_write(0x1F8010F0, 0);
    g_psx_render_pass_active = 1;
    psx_write_word(0x80001000, 0xCAFEF00D);
    psx_write_half(0x1F800010, 0xBEEF);
    psx_write_word(0xBF8010A0, 0x00012340); // DMA channel 2 MADR: forwarded
    psx_write_byte(0xBF8010F1, 0x88);       // DPCR byte: forwarded as a byte store
    struct Row {
        const char *name;
        uint32_t addr;
        uint32_t size;
        int cls;
    };
    const Row rows[] = {
        {"SPU", 0xBF801C00, 2, 0},
        {"CD-ROM", 0xBF801800, 1, 1},
        {"root counter", 0xBF801100, 4, 2},
        {"DMA channel 3", 0xBF8010B0, 4, 3},
        {"GP0 byte", 0xBF801810, 1, 4},
        {"just past the mod memory in use", 0x9F000010, 4, 5},
        {"KSEG2", 0xFFFE0000, 4, 5},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const uint64_t before = g_render_pass_dropped_writes[r.cls];
        if (r.size == 4)
            psx_write_word(r.addr, 1);
        else if (r.size == 2)
            psx_write_half(r.addr, 1);
        else
            psx_write_byte(r.addr, 1);
        EXPECT_EQ(g_render_pass_dropped_writes[r.cls], before + 1);
    }
    g_psx_render_pass_active = 0;
    EXPECT_EQ(ram32(0x1000), 0xCAFEF00Du) << "a RAM store is performed, not dropped";
    EXPECT_EQ(memory_get_scratchpad_ptr()[0x10], 0xEF);
    EXPECT_EQ(dma_read(0x1F8010A0), 0x00012340u);
    EXPECT_EQ(dma_read(0x1F8010F0), 0x00008800u);
    EXPECT_EQ(g_render_pass_mod_pages, 0u);
    uint64_t total = 0;
    for (uint64_t c : g_render_pass_dropped_writes)
        total += c;
    EXPECT_EQ(total, 7u);
}

TEST_F(PassBus, IsolatedStoreDuringAPass)
{
    psx_write_word(0xFFFE0130, 0x80); // scratchpad on, I-cache off
    uint32_t sr = 0x10000;
    memory_set_sr_ptr(&sr);
    g_psx_render_pass_active = 1;
    psx_write_word(0x80000410, 0x12345678);
    g_psx_render_pass_active = 0;
    memory_set_sr_ptr(nullptr);
    EXPECT_EQ(ram32(0x410), 0u) << "isolated: RAM is not written";
    uint32_t pad;
    std::memcpy(&pad, memory_get_scratchpad_ptr() + 0x10, 4);
    EXPECT_EQ(pad, 0x12345678u);
    uint64_t total = 0;
    for (uint64_t c : g_render_pass_dropped_writes)
        total += c;
    EXPECT_EQ(total, 0u);
}

} // namespace

// The MDEC behind the guest's DMA controller: channel 0 carries a decode command and its
// parameters out of RAM, channel 1 carries the pixels back, with the trace hooks and the word
// count the controller reports.
#include <gtest/gtest.h>

#include <cstring>

#include "mdec_test_support.h"
#include "runtime/core/dma.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/machine.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_abi.h"

using namespace mdectest;

namespace {

// Each DMA channel has a 16-byte register group: address, block control and channel control, so
// channel 1's address register is 0x1F801080 + 16 = 0x1F801090.
constexpr uint32_t madr(uint32_t n) { return 0x1F801080 + 16 * n; }
constexpr uint32_t bcr(uint32_t n) { return 0x1F801084 + 16 * n; }
constexpr uint32_t chcr(uint32_t n) { return 0x1F801088 + 16 * n; }
constexpr uint32_t kDpcr = 0x1F8010F0;

TEST(MdecDma, DecodeThroughRam)
{
    memory_reset();
    interrupts_reset();
    psx_machine_set_mdec(mdec_machine_port());
    dma_init();
    psx_cycle_count = 0;
    mdec_init();
    load_flat_matrix();
    const std::vector<uint16_t> h = flat_macroblocks(2);
    std::vector<uint32_t> words = {decode_word(2, uint32_t(h.size() / 2))};
    // Halfwords go in pairs, the earlier one in the low half, so h must hold an even number of
    // them; the count in the command word covers these words but not the command itself.
    for (size_t i = 0; i < h.size(); i += 2)
        words.push_back(h[i] | uint32_t(h[i + 1]) << 16);
    std::memcpy(g_psx_ram + 0x10000, words.data(), 4 * words.size());
    // Filler over more than the 1536 bytes the transfer writes, so that an overrun shows at offset
    // 1536.
    std::memset(g_psx_ram + 0x20000, 0xEE, 2048);
    mdec_debug_clear();

    control(0x60000000);
    // Bits 3 and 7 are the enable bits of channels 0 and 1.
    dma_write(kDpcr, 0x88);
    dma_write(madr(0), 0x80010000);
    dma_write(bcr(0), 1u << 16 | uint32_t(words.size()));
    // Bit 24 starts the channel and bit 0 makes it read from RAM; channel 1 below leaves bit 0
    // clear to write to RAM.
    dma_write(chcr(0), 0x01000201);
    dma_write(madr(1), 0x80020000);
    dma_write(bcr(1), 12u << 16 | 32); // 384 words: two 24-bit macroblocks
    dma_write(chcr(1), 0x01000200);
    // The step limit turns a stalled transfer into failed expectations instead of an endless loop.
    for (int i = 0; i < 200 && (dma_read(chcr(1)) & 0x01000000); ++i)
        dma_advance(64);
    EXPECT_EQ(dma_read(chcr(0)) & 0x01000000, 0u) << "channel 0 finished";
    EXPECT_EQ(dma_read(chcr(1)) & 0x01000000, 0u) << "channel 1 finished";

    const int want[4] = {10, 20, 30, 40};
    // Macroblocks lie one after another, 768 bytes each, not interleaved by picture row. x counts
    // bytes, so 24 of them span one 8-pixel block: y = 8, x = 24 picks want[3], 0x80 + 40.
    for (int mb = 0; mb < 2; ++mb)
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 48; ++x)
                ASSERT_EQ(g_psx_ram[0x20000 + 768 * mb + 48 * y + x], 0x80 + want[(y / 8) * 2 + x / 24])
                    << "macroblock " << mb << " byte " << x << " row " << y;
    EXPECT_EQ(g_psx_ram[0x20000 + 1536], 0xEE) << "nothing past the transfer";
    EXPECT_EQ(state().dma_in_words, uint32_t(words.size()));
    EXPECT_EQ(state().dma_out_words, 384u);
    EXPECT_EQ(state().dma_read_underflows, 0u);
    std::vector<uint32_t> kinds = event_kinds();
    const std::vector<uint32_t> want_kinds = {2, 6, 8, 3, 5, 4, 7, 10, 9};
    EXPECT_EQ(kinds, want_kinds);
    dma_init();
    memory_reset();
}

} // namespace

// Tests of the DMA controller: register map, DPCR/DICR, every channel's transfer, immediate and
// delayed completion with the DICR flag and interrupt 3, the MDEC and CD-ROM budgets against fake
// devices, OTC, the host CD write and log, the snapshot with each refusal, and the event distances.
#include "runtime/core/dma.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core_test_support.h"
#include "dma_fake_devices.h"
#include "runtime/core/cycle_freeze.h"
#include "runtime/core/gpu_ll.h"
#include "runtime/core/interrupts.h"

namespace {

// Each channel's registers sit in a 16-byte slot, so channel 2 has MADR at 0x1F8010A0, BCR at
// 0x1F8010A4 and CHCR at 0x1F8010A8. The slot's fourth word, offset 12, holds no register.
constexpr uint32_t madr(uint32_t n) { return 0x1F801080 + 16 * n; }
constexpr uint32_t bcr(uint32_t n) { return 0x1F801084 + 16 * n; }
constexpr uint32_t chcr(uint32_t n) { return 0x1F801088 + 16 * n; }
constexpr uint32_t kDpcr = 0x1F8010F0;
constexpr uint32_t kDicr = 0x1F8010F4;
// The enable bit is bit 3 of the channel's four-bit DPCR field, so enable(2) is 0x800 and
// enable(6) is 0x08000000. Values are meant to be ORed together, and the priority bits beside them
// stay 0.
constexpr uint32_t enable(uint32_t n) { return 8u << (4 * n); }

// Fixture that gives each test a freshly reset core with the DMA channels wired to the fake
// devices in g_dev. Tests program the registers through dma_write, step time with dma_advance, and
// look at g_dev, RAM, DICR and i_stat for the result.
class Dma : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The reset comes before the fakes are installed, and i_stat is cleared last, so a raised
        // bit 3 in a test body comes from that test's own transfers.
        core_reset(cpu);
        gpu_ll_reset();
        // The trace and the CD-ROM history record only while armed; these tests read them.
        ASSERT_TRUE(dma_debug_rings_arm());
        use_fake_dma_devices();
        i_stat = 0;
    }
    // GoogleTest calls this even after a fatal failure in SetUp or in the test body, so neither
    // the fake devices nor a render pass flag left at 1 by SpuAndPio reaches the next test.
    void TearDown() override
    {
        drop_fake_dma_devices();
        g_psx_render_pass_active = 0;
    }
    // Takes a plain offset into RAM, not a guest address: a value with segment bits such as
    // 0x80001000 would index far outside the array. The copy is in host byte order and needs no
    // alignment.
    static uint32_t ram32(uint32_t a)
    {
        uint32_t v;
        std::memcpy(&v, g_psx_ram + a, 4);
        return v;
    }
    static void put_ram32(uint32_t a, uint32_t v) { std::memcpy(g_psx_ram + a, &v, 4); }
    // The buffer is sized by the controller itself, so comparing two of these vectors compares the
    // controller's whole saved state byte for byte.
    static std::vector<uint8_t> snapshot()
    {
        std::vector<uint8_t> b(dma_snapshot_bytes());
        dma_snapshot_write(b.data());
        return b;
    }
    CPUState cpu;
};

TEST_F(Dma, ResetAndRegisterMap)
{
    EXPECT_EQ(dma_read(kDpcr), 0x07654321u);
    EXPECT_EQ(dma_read(kDicr), 0u);
    dma_write(madr(4), 0x80012345);
    dma_write(bcr(4), 0x00020010);
    dma_write(chcr(4), 0x00000200); // no start bit
    EXPECT_EQ(dma_read(madr(4)), 0x80012345u);
    EXPECT_EQ(dma_read(bcr(4)), 0x00020010u);
    EXPECT_EQ(dma_read(chcr(4)), 0x00000200u);
    // Only the bits under the mask change: with mask 0xFF00 the 0x23 in 0x80012345 becomes 0xAB
    // and the other three bytes survive, which gives 0x8001AB45.
    dma_write_masked(madr(4), 0x0000AB00, 0x0000FF00);
    EXPECT_EQ(dma_read(madr(4)), 0x8001AB45u);
    dma_write(madr(4) + 12, 0x1234); // offset 12: ignored, reads 0
    EXPECT_EQ(dma_read(madr(4) + 12), 0u);
    // The two words after DICR belong to no register, so they count as open-bus accesses. The
    // counters are compared by difference because their starting values are not part of the check.
    const uint64_t reads = g_io_openbus_reads, writes = g_io_openbus_writes;
    EXPECT_EQ(dma_read(0x1F8010F8), 0u);
    dma_write(0x1F8010FC, 1);
    EXPECT_EQ(g_io_openbus_reads, reads + 1);
    EXPECT_EQ(g_io_openbus_writes, writes + 1);
}

TEST_F(Dma, GpuBlockTransferCompletesAtItsCycle)
{
    for (uint32_t i = 0; i < 256; ++i)
        put_ram32(0x2000 + 4 * i, 0xA0000000 + i);
    dma_write(kDpcr, enable(2));
    // Bit 23 is the master enable and bit 18 the enable of channel 2 (16 plus the channel number).
    // The matching completion flag is bit 26 (24 plus the channel number).
    dma_write(kDicr, 0x00840000);
    dma_write(madr(2), 0x80002000);
    // In sync mode 1 the high half counts blocks and the low half gives words per block: 0x10
    // blocks of 0x10 words are the 256 words expected below.
    dma_write(bcr(2), 0x00100010);
    // Bit 24 starts the channel, bits 9-10 select sync mode 1 and bit 0 means from RAM. This write
    // does the transfer, so MADR, BCR and DPCR must be set before it.
    dma_write(chcr(2), 0x01000201);
    ASSERT_EQ(g_dev.gp0.size(), 256u) << "all words are sent at once";
    for (uint32_t i = 0; i < 256; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(g_dev.gp0[i].first, 0x2000 + 4 * i);
        EXPECT_EQ(g_dev.gp0[i].second, 0xA0000000 + i);
    }
    // The address has moved on by 256 words, 0x400 bytes, and the segment bits of 0x80002000 are
    // gone. MADR is already final although the completion is still 256 cycles away.
    EXPECT_EQ(dma_read(madr(2)), 0x2400u);
    EXPECT_EQ(dma_cycles_to_irq(0x8), 256u);
    // The argument is a mask of interrupt bits. DMA is bit 3, so a mask of 0x7 leaves it out and
    // the answer is 0xFFFFFFFF, meaning no such event.
    EXPECT_EQ(dma_cycles_to_irq(0x7), 0xFFFFFFFFu);
    EXPECT_EQ(dma_cycles_to_internal_event(), 256u);
    EXPECT_EQ(dma_cycles_to_deliverable_irq(0x8), 256u);
    // One cycle short of the 256: the start bit must still read as 1 and no interrupt may show.
    // The next single cycle clears the start bit, sets flag 26 and, with both enables on, bit 31
    // and the interrupt.
    dma_advance(255);
    EXPECT_EQ(dma_read(chcr(2)) & 0x01000000, 0x01000000u);
    EXPECT_EQ(i_stat & 8, 0u);
    dma_advance(1);
    EXPECT_EQ(dma_read(chcr(2)), 0x00000201u);
    EXPECT_EQ(dma_read(kDicr), 0x84840000u);
    EXPECT_EQ(i_stat & 8, 8u);
}

TEST_F(Dma, GpuBlockTransferThroughTheBusAndDeviceService)
{
    // The same registers through the uncached segment at 0xBF800000. MADR is left as reset made
    // it, since this test looks only at when the 16-word transfer completes.
    psx_write_word(0xBF8010F0, enable(2));
    psx_write_word(0xBF8010F4, 0x00840000);
    psx_write_word(0xBF8010A4, 0x00010010);
    psx_write_word(0xBF8010A8, 0x01000201);
    // A register read brings the devices up to the current cycle first.
    psx_advance_cycles(15);
    // This read must come before the look at i_stat. psx_advance_cycles moves the clock, and
    // i_stat is a plain variable whose reading does not bring the devices up to date.
    EXPECT_EQ(psx_read_word(0xBF8010F4), 0x00840000u);
    EXPECT_EQ(i_stat & 8, 0u);
    psx_advance_cycles(1);
    EXPECT_EQ(psx_read_word(0xBF8010F4), 0x84840000u);
    EXPECT_EQ(i_stat & 8, 8u);
}

TEST_F(Dma, GpuOtherModes)
{
    dma_write(kDpcr, enable(2));
    dma_write(kDicr, 0x00840000);
    struct Row {
        const char *name;
        uint32_t bcr;
        uint32_t chcr;
        uint32_t want_gp0;
        uint32_t want_ram_writes;
        bool immediate;
    };
    // Sync 0 takes its word count from BCR's low half, so 3 means three words, while sync 1
    // multiplies the halves, so 0x00020002 means four. The last column says whether flag 26 is up
    // right after the CHCR write or only after time has passed.
    const Row rows[] = {
        {"sync 0 from RAM", 0x00000003, 0x01000001, 3, 0, false},
        {"sync 3 from RAM", 0x00000002, 0x01000601, 2, 0, false},
        {"sync 1 with no blocks completes at once", 0x00000010, 0x01000201, 0, 0, true},
        {"sync 1 to RAM reads GPUREAD", 0x00020002, 0x01000200, 0, 4, false},
        {"sync 0 to RAM: no data", 0x00000008, 0x01000000, 0, 0, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        g_dev.gp0.clear();
        std::memset(g_psx_ram + 0x3000, 0, 64);
        // Writing 1 to flag 26 clears it, and the enable bits are written again because the same
        // write replaces them. Without this the flag of the previous row would pass for an
        // immediate completion.
        dma_write(kDicr, 0x04000000 | 0x00840000); // acknowledge
        dma_write(madr(2), 0x3000);
        dma_write(bcr(2), r.bcr);
        dma_write(chcr(2), r.chcr);
        EXPECT_EQ(g_dev.gp0.size(), r.want_gp0);
        for (uint32_t i = 0; i < r.want_ram_writes; ++i)
            EXPECT_EQ(ram32(0x3000 + 4 * i), 0xC0DE0000 + i);
        EXPECT_EQ((dma_read(kDicr) >> 26) & 1, r.immediate ? 1u : 0u);
        dma_advance(100);
        EXPECT_EQ((dma_read(kDicr) >> 26) & 1, 1u);
        // Sets the first GPUREAD value for the next row. The row that reads to RAM expects
        // 0xC0DE0000 and up, so it must not be moved to the front of the table without setting
        // this earlier.
        g_dev.gpuread = 0xC0DE0000;
    }
}

TEST_F(Dma, DisabledChannelNeverStarts)
{
    dma_write(kDpcr, 0);
    dma_write(bcr(2), 0x00010004);
    // With the DPCR enable bit off, the write is stored, start bit included, but no word moves.
    // The enable is looked at when CHCR is written, which is why the transfer needs the second
    // CHCR write below.
    dma_write(chcr(2), 0x01000201);
    EXPECT_TRUE(g_dev.gp0.empty());
    dma_write(kDpcr, enable(2));
    EXPECT_TRUE(g_dev.gp0.empty()) << "a DPCR write does not start a waiting channel";
    EXPECT_EQ(dma_read(chcr(2)), 0x01000201u);
    dma_write(chcr(2), 0x01000201);
    EXPECT_EQ(g_dev.gp0.size(), 4u);
}

TEST_F(Dma, DicrFlagsAndForcedInterrupt)
{
    dma_write(kDpcr, enable(5) | enable(6));
    dma_write(kDicr, 0x00E00000); // channels 5 and 6 enabled, master on
    dma_write(bcr(5), 1);
    dma_write(chcr(5), 0x01000000);
    EXPECT_EQ(i_stat & 8, 8u);
    // Clears only the interrupt controller's bit. Flag 29 in DICR is still up, so bit 31 stays
    // high, and the completion of channel 6 adds flag 30 without a new rising edge.
    i_stat = 0;
    dma_write(bcr(6), 1);
    dma_write(chcr(6), 0x11000002);
    EXPECT_EQ(i_stat & 8, 0u) << "the signal was already high: no new edge";
    EXPECT_EQ(dma_read(kDicr), 0xE0E00000u);
    // A byte write of 0x40 to the flag byte acknowledges flag 30 only.
    psx_write_byte(0xBF8010F7, 0x40);
    EXPECT_EQ(dma_read(kDicr), 0xA0E00000u);
    // Acknowledges flag 29, the last one still set, so bit 31 falls. That gives the forced
    // interrupt below a low level to rise from.
    dma_write(kDicr, 0x20E00000);
    EXPECT_EQ(dma_read(kDicr), 0x00E00000u);
    // Forced interrupt: raised once on the rising edge, bit 31 stays up.
    dma_write(kDicr, 0x00008000);
    EXPECT_EQ(i_stat & 8, 8u);
    EXPECT_EQ(dma_read(kDicr), 0x80008000u);
    i_stat = 0;
    dma_write(kDicr, 0x00008000);
    EXPECT_EQ(i_stat & 8, 0u);
    EXPECT_EQ(dma_read(kDicr) >> 31, 1u);
    // Bits 7-14 and 31 are not stored.
    dma_write(kDicr, 0x80007F80);
    EXPECT_EQ(dma_read(kDicr), 0u);
}

TEST_F(Dma, DicrWriteTraced)
{
    dma_write(kDicr, 0x00008000);
    const DmaTraceRecord *ring = nullptr;
    // The return value is the number of records written so far, and the ring pointer may be null
    // when only that number is wanted. A DICR write belongs to no channel, hence channel
    // 0xFFFFFFFF.
    const uint64_t seq = dma_debug_get_trace(&ring);
    ASSERT_EQ(seq, 1u);
    EXPECT_EQ(ring[0].kind, 0x57u);
    EXPECT_EQ(ring[0].channel, 0xFFFFFFFFu);
    EXPECT_EQ(ring[0].reg, kDicr);
    EXPECT_EQ(ring[0].dicr_before, 0u);
    EXPECT_EQ(ring[0].dicr_after, 0x80008000u);
    EXPECT_EQ(ring[0].istat_after & 8, 8u);
    dma_debug_clear_trace();
    EXPECT_EQ(dma_debug_get_trace(nullptr), 0u);
}

TEST_F(Dma, DisabledChannelCompletesSilently)
{
    dma_write(kDpcr, enable(6));
    dma_write(kDicr, 0x00800000); // master on, channel 6 not enabled
    dma_write(madr(6), 0x100);
    dma_write(bcr(6), 2);
    dma_write(chcr(6), 0x11000002);
    // The transfer ends normally and drops both the start bit 24 and the trigger bit 28. Without
    // its own enable bit in DICR, channel 6 leaves flag 30 clear, so the master enable has nothing
    // to pass on.
    EXPECT_EQ(dma_read(chcr(6)) & 0x11000000, 0u);
    EXPECT_EQ(dma_read(kDicr), 0x00800000u);
    EXPECT_EQ(i_stat & 8, 0u);
}

TEST_F(Dma, OrderingTableClear)
{
    dma_write(kDpcr, enable(6));
    dma_write(madr(6), 0x80001000);
    dma_write(bcr(6), 3);
    dma_write(chcr(6), 0x11000002);
    EXPECT_EQ(ram32(0x1000), 0x000FFCu);
    EXPECT_EQ(ram32(0xFFC), 0x000FF8u);
    EXPECT_EQ(ram32(0xFF8), 0xFFFFFFu);
    EXPECT_EQ(dma_read(madr(6)), 0x80001000u) << "MADR is not changed";
    EXPECT_EQ(dma_read(chcr(6)), 0x00000002u);
    // A table that runs below address 0 wraps within RAM.
    dma_write(madr(6), 0x4);
    dma_write(bcr(6), 3);
    dma_write(chcr(6), 0x11000002);
    EXPECT_EQ(ram32(0x4), 0x0u);
    // The links and the writes wrap differently. The entry at 0 holds 0 - 4 cut to 24 bits,
    // 0xFFFFFC, while the next word is stored at the same address cut to the 2 MB of RAM,
    // 0x1FFFFC.
    EXPECT_EQ(ram32(0x0), 0xFFFFFCu);
    EXPECT_EQ(ram32(0x1FFFFC), 0xFFFFFFu);
}

// The ordering-table clear moves as many words as BCR's low half says, 0 meaning 0x10000, and
// reads nothing from the high half (the channel runs in sync mode 0). From MADR down, each entry
// points at the one below it; the last is the end marker 0xFFFFFF. The words just above MADR and
// just below the last entry keep what they held.
TEST_F(Dma, OrderingTableClearWordCounts)
{
    // The longest table is 0x10000 words, 0x40000 bytes, so with its top at 0x100000 it ends at
    // 0xC0004 and stays inside RAM with room for the guard words.
    constexpr uint32_t kTop = 0x100000, kFill = 0xA5A5A5A5u;
    const struct {
        const char *what;
        uint32_t bcr, words;
    } rows[] = {
        {"1 word", 1, 1},
        {"2 words", 2, 2},
        {"0xFFFF words", 0xFFFF, 0xFFFF},
        {"0 is 0x10000 words", 0, 0x10000},
        {"the high half is not read", 0x00070002, 2},
        {"0 with the high half set is still 0x10000 words", 0x00020000, 0x10000},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // The table includes MADR itself, hence words - 1: two words end at 0xFFFFC, and one word
        // ends at kTop.
        const uint32_t last = kTop - 4 * (r.words - 1);
        for (uint32_t a = last - 8; a <= kTop + 8; a += 4)
            put_ram32(a, kFill);
        dma_write(kDpcr, enable(6));
        dma_write(madr(6), 0x80000000u | kTop);
        dma_write(bcr(6), r.bcr);
        dma_write(chcr(6), 0x11000002);
        EXPECT_EQ(dma_read(chcr(6)), 0x00000002u) << "finished";
        EXPECT_EQ(ram32(kTop + 4), kFill) << "above MADR";
        EXPECT_EQ(ram32(last), 0x00FFFFFFu) << "the end marker";
        EXPECT_EQ(ram32(last - 4), kFill) << "below the last entry";
        uint32_t wrong = 0;
        // Stops above the last entry, which holds the marker and not a link; for one word the loop
        // does not run. Mismatches are counted so that a broken table gives one failure and not
        // thousands.
        for (uint32_t a = kTop; a > last; a -= 4)
            wrong += ram32(a) != a - 4 ? 1 : 0;
        EXPECT_EQ(wrong, 0u) << "entries that do not point at the one below";
    }
}

TEST_F(Dma, CdromWordsMoveAtTheBudgetedRate)
{
    dma_write(kDpcr, enable(3));
    dma_write(kDicr, 0x00880000);
    dma_write(madr(3), 0x80010000);
    dma_write(bcr(3), 0x00000008);
    dma_write(chcr(3), 0x11000000);
    EXPECT_EQ(dma_cdrom_transfer_active(), 1);
    EXPECT_EQ(dma_cycles_to_internal_event(), 0xFFFFFFFFu) << "the drive has no data yet";
    dma_advance(100);
    EXPECT_EQ(dma_read(madr(3)), 0x80010000u) << "no data: nothing moves, no budget is kept";
    for (uint32_t i = 0; i < 5; ++i)
        g_dev.cd_words.push_back(0xCD000000 + i);
    EXPECT_EQ(dma_cycles_to_internal_event(), 1u);
    EXPECT_EQ(dma_cycles_to_irq(0x8), 8u);
    dma_advance(3);
    EXPECT_EQ(dma_read(madr(3)), 0x1000Cu) << "one word per cycle";
    // Only two of the five queued words are left, so two of these ten cycles are used and the
    // other eight stay as budget. That covers the three words still owed, which is why the
    // distance to the interrupt becomes 0.
    dma_advance(10);
    EXPECT_EQ(dma_read(madr(3)), 0x10014u) << "stops when the drive runs dry";
    EXPECT_EQ(dma_cycles_to_irq(0x8), 0u) << "the budget already covers the rest";
    for (uint32_t i = 5; i < 8; ++i)
        g_dev.cd_words.push_back(0xCD000000 + i);
    // Taken just before the transfer completes, so it is also the index of the entry the
    // completion will add.
    const uint32_t log_before = cd_dma_log_get_total();
    dma_advance(1);
    EXPECT_EQ(dma_cdrom_transfer_active(), 0) << "the kept budget moves the last words";
    for (uint32_t i = 0; i < 8; ++i)
        EXPECT_EQ(ram32(0x10000 + 4 * i), 0xCD000000 + i);
    EXPECT_EQ(i_stat & 8, 8u);
    EXPECT_EQ(dma_read(chcr(3)), 0u);
    ASSERT_EQ(cd_dma_log_get_total(), log_before + 1);
    int32_t tag;
    uint32_t addr, len;
    cd_dma_log_get_entry(log_before, &tag, &addr, &len);
    EXPECT_EQ(tag, 1234);
    EXPECT_EQ(addr, 0x10000u);
    EXPECT_EQ(len, 32u);
    const CdromDmaHistoryRecord *h = nullptr;
    ASSERT_EQ(dma_debug_get_cdrom_history(&h), 1u);
    EXPECT_EQ(h[0].completed, 1);
    EXPECT_EQ(h[0].moved, 8u);
    EXPECT_EQ(h[0].first[7], 0xCD000007u);
    EXPECT_EQ(h[0].last[7], 0xCD000007u);
    EXPECT_EQ(h[0].start_addr, 0x10000u);
    EXPECT_EQ(h[0].end_addr, 0x10020u);
}

TEST_F(Dma, CdromSectorSizeWordCountAndRefusals)
{
    dma_write(kDpcr, enable(3));
    g_dev.cd_sector_words = 585; // 2340-byte payload
    dma_write(madr(3), 0x20000);
    // A count of 0 on this channel means one sector as the drive reports it: 585 words, 2340
    // bytes. It does not mean 0x10000 words as it does for the ordering table.
    dma_write(bcr(3), 0);
    dma_write(chcr(3), 0x11000000);
    DmaDebugState st;
    dma_debug_get_state(&st);
    EXPECT_EQ(st.ch[3].busy, 1u);
    EXPECT_EQ(st.ch[3].words, 585u);
    // A second start while the transfer runs changes nothing.
    dma_write(chcr(3), 0x11000000);
    dma_debug_get_state(&st);
    EXPECT_EQ(st.ch[3].words, 585u);
    // Cancel: no interrupt, history closed as not completed.
    dma_write(kDicr, 0x00880000);
    // Writing CHCR without the start bit while the channel is busy cancels the transfer. The DICR
    // enables are set just before, so a completion raised by mistake would show in i_stat.
    dma_write(chcr(3), 0x00000000);
    EXPECT_EQ(dma_cdrom_transfer_active(), 0);
    EXPECT_EQ(i_stat & 8, 0u);
    const CdromDmaHistoryRecord *h = nullptr;
    ASSERT_EQ(dma_debug_get_cdrom_history(&h), 1u);
    EXPECT_EQ(h[0].completed, 0);
    // From RAM: refused, start and trigger bits cleared, no completion.
    dma_write(chcr(3), 0x11000001);
    EXPECT_EQ(dma_read(chcr(3)), 0x00000001u);
    EXPECT_EQ(dma_cdrom_transfer_active(), 0);
    EXPECT_EQ(dma_read(kDicr), 0x00880000u);
    // A drive reporting an empty sector completes at once.
    g_dev.cd_sector_words = 0;
    dma_write(chcr(3), 0x11000000);
    EXPECT_EQ(dma_read(kDicr) >> 27 & 1, 1u);
}

TEST_F(Dma, CdromIntoTheBiosBufferIsNotLogged)
{
    dma_write(kDpcr, enable(3));
    // Physical address 0x1C0000. The transfer itself runs as usual and finishes within the five
    // cycles; only the log entry is left out.
    dma_write(madr(3), 0x801C0000);
    dma_write(bcr(3), 2);
    dma_write(chcr(3), 0x11000000);
    g_dev.cd_words = {1, 2};
    const uint32_t before = cd_dma_log_get_total();
    dma_advance(5);
    EXPECT_EQ(dma_cdrom_transfer_active(), 0);
    EXPECT_EQ(cd_dma_log_get_total(), before);
}

TEST_F(Dma, MdecOutNeedsFourteenCyclesPerWord)
{
    dma_write(kDpcr, enable(1));
    dma_write(kDicr, 0x00820000);
    dma_write(madr(1), 0x40000);
    // The high half of BCR is 0 here, yet ten words move in sync mode 1. The GPU channel instead
    // treats a block count of 0 as nothing to do.
    dma_write(bcr(1), 10);
    dma_write(chcr(1), 0x01000200);
    g_dev.mdec_out_left = 100;
    EXPECT_EQ(dma_cycles_to_internal_event(), 14u);
    // 139 is 9 times 14 plus 13: nine words move, MADR goes up by 36 bytes to 0x40024, and the 13
    // leftover cycles are kept, so one more cycle moves the tenth word.
    dma_advance(139);
    EXPECT_EQ(dma_read(madr(1)), 0x40024u) << "9 words for 126 cycles";
    EXPECT_EQ(dma_cycles_to_internal_event(), 1u) << "13 of the next 14 cycles are banked";
    EXPECT_EQ(i_stat & 8, 0u);
    dma_advance(1);
    EXPECT_EQ(i_stat & 8, 8u);
    for (uint32_t i = 0; i < 10; ++i)
        EXPECT_EQ(ram32(0x40000 + 4 * i), 0xD0000000 + i);
}

TEST_F(Dma, MdecInMovesRunsAndWraps)
{
    dma_write(kDpcr, enable(0));
    dma_write(kDicr, 0x00810000);
    // The block starts two words below the end of RAM, so words 0 and 1 lie at 0x1FFFF8 and
    // 0x1FFFFC and the other four at 0 to 0xC. The final MADR wraps in the same way to 0x10.
    for (uint32_t i = 0; i < 6; ++i)
        put_ram32((0x1FFFF8 + 4 * i) & 0x1FFFFF, 0x11110000 + i);
    dma_write(madr(0), 0x801FFFF8);
    dma_write(bcr(0), 6);
    dma_write(chcr(0), 0x01000201);
    EXPECT_EQ(dma_cycles_to_internal_event(), 1u);
    g_dev.mdec_in_ready = false;
    // Cycles spent while the decoder is not ready are lost, not saved. If they were kept, the
    // three cycles after it becomes ready would move all six words at once.
    dma_advance(100);
    EXPECT_TRUE(g_dev.mdec_in.empty());
    EXPECT_EQ(dma_cycles_to_internal_event(), 0xFFFFFFFFu);
    g_dev.mdec_in_ready = true;
    dma_advance(3);
    ASSERT_EQ(g_dev.mdec_in.size(), 3u);
    dma_advance(3);
    ASSERT_EQ(g_dev.mdec_in.size(), 6u);
    for (uint32_t i = 0; i < 6; ++i)
        EXPECT_EQ(g_dev.mdec_in[i], 0x11110000 + i);
    EXPECT_EQ(i_stat & 8, 8u);
    EXPECT_EQ(dma_read(madr(0)), 0x10u);
}

TEST_F(Dma, MdecWrongDirectionFinishesAtOnce)
{
    dma_write(kDpcr, enable(0));
    dma_write(kDicr, 0x00810000);
    dma_write(bcr(0), 6);
    dma_write(chcr(0), 0x01000000); // to RAM on the input channel
    // The completion is not made inside the CHCR write but is due one cycle later, and it raises
    // the flag and interrupt like a normal one although no word reached the decoder.
    EXPECT_EQ(dma_cycles_to_internal_event(), 1u);
    dma_advance(1);
    EXPECT_TRUE(g_dev.mdec_in.empty());
    EXPECT_EQ(i_stat & 8, 8u);
    EXPECT_EQ(dma_read(chcr(0)), 0u);
}

TEST_F(Dma, SpuAndPio)
{
    dma_write(kDpcr, enable(4) | enable(5));
    dma_write(kDicr, 0x00B00000);
    put_ram32(0x500, 0x55);
    put_ram32(0x504, 0x66);
    dma_write(madr(4), 0x500);
    dma_write(bcr(4), 0x00010002);
    dma_write(chcr(4), 0x01000201);
    EXPECT_EQ(g_dev.spu_in, (std::vector<uint32_t>{0x55, 0x66}));
    EXPECT_EQ(dma_read(madr(4)), 0x508u);
    // The two words are handed over at once, but the completion is timed at 48 cycles a word.
    EXPECT_EQ(dma_cycles_to_irq(0x8), 96u);
    dma_advance(96);
    EXPECT_EQ(dma_read(kDicr) >> 28 & 1, 1u);
    // To RAM, decrementing.
    dma_write(madr(4), 0x604);
    // BCR still asks for one block of two words. Bit 1 of CHCR steps the address down, so the
    // words land at 0x604 and 0x600 and MADR ends one step further, at 0x5FC.
    dma_write(chcr(4), 0x01000202);
    EXPECT_EQ(ram32(0x604), 0x5B000000u);
    EXPECT_EQ(ram32(0x600), 0x5B000001u);
    EXPECT_EQ(dma_read(madr(4)), 0x5FCu);
    // A render pass completes at once.
    g_psx_render_pass_active = 1;
    // Flag 28 is still up from the first transfer, so it is acknowledged here. After that, only an
    // immediate completion can set it, because no time is advanced before the check.
    dma_write(kDicr, 0x10B00000);
    dma_write(chcr(4), 0x01000201);
    g_psx_render_pass_active = 0;
    EXPECT_EQ(dma_read(kDicr) >> 28 & 1, 1u);
    // PIO to RAM writes zeros and completes at once.
    put_ram32(0x700, 0xFFFFFFFF);
    dma_write(madr(5), 0x700);
    dma_write(bcr(5), 1);
    dma_write(chcr(5), 0x01000000);
    EXPECT_EQ(ram32(0x700), 0u);
    EXPECT_EQ(dma_read(kDicr) >> 29 & 1, 1u);
}

TEST_F(Dma, ClearingStartDropsDelayedCompletion)
{
    dma_write(kDpcr, enable(2));
    dma_write(kDicr, 0x00840000);
    dma_write(bcr(2), 8);
    dma_write(chcr(2), 0x01000001);
    EXPECT_EQ(dma_cycles_to_irq(8), 8u);
    // The words went out when the channel started, so clearing the start bit cannot take them
    // back. It only cancels the pending completion, and with it the flag and interrupt.
    dma_write(chcr(2), 0x00000001);
    EXPECT_EQ(dma_cycles_to_irq(8), 0xFFFFFFFFu);
    dma_advance(100);
    EXPECT_EQ(i_stat & 8, 0u);
}

TEST_F(Dma, DeliverableDistanceNeedsEnables)
{
    dma_write(kDpcr, enable(2));
    dma_write(bcr(2), 8);
    dma_write(chcr(2), 0x01000001);
    // The transfer is under way with eight cycles left, but DICR is 0. The distance follows the
    // DICR value at the time of the call, so turning the enables on after the start is enough to
    // make it 8.
    EXPECT_EQ(dma_cycles_to_deliverable_irq(0x8), 0xFFFFFFFFu);
    dma_write(kDicr, 0x00040000);
    EXPECT_EQ(dma_cycles_to_deliverable_irq(0x8), 0xFFFFFFFFu) << "master enable off";
    dma_write(kDicr, 0x00840000);
    EXPECT_EQ(dma_cycles_to_deliverable_irq(0x8), 8u);
    EXPECT_EQ(dma_cycles_to_deliverable_irq(0x4), 0xFFFFFFFFu);
}

TEST_F(Dma, InsaneBlockLengthHalts)
{
    dma_write(kDpcr, enable(4));
    dma_write(bcr(4), 0x00118000); // 0x11 blocks of 0x8000 words
    // 0x11 times 0x8000 is 0x88000 words. The exit happens in a child process, so the test program
    // goes on, and the message is matched as a regular expression, hence the escaped brackets.
    EXPECT_EXIT(dma_write(chcr(4), 0x01000201), ::testing::ExitedWithCode(1),
                "DMA ch4 insane transfer length 0x88000 words \\(MADR=0x00000000 BCR=0x00118000 CHCR=0x01000201\\)");
}

TEST_F(Dma, HostCdromWrite)
{
    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Row {
        const char *name;
        uint32_t addr;
        const uint8_t *words;
        uint32_t len;
        int want;
    };
    // The address is judged after its segment bits are dropped: 0x801FFFFC is the last word of
    // RAM, so eight bytes do not fit. A null pointer is accepted only together with length 0,
    // which succeeds and does nothing.
    const Row rows[] = {
        {"misaligned address", 0x1002, bytes, 8, 0},
        {"misaligned length", 0x1000, bytes, 6, 0},
        {"null words", 0x1000, nullptr, 8, 0},
        {"past the end of RAM", 0x801FFFFC, bytes, 8, 0},
        {"empty", 0x1000, nullptr, 0, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(dma_host_cdrom_write(r.addr, r.words, r.len, 7), r.want);
    }
    const uint32_t before = cd_dma_log_get_total();
    EXPECT_EQ(cd_dma_log_get_total(), before) << "refusals log nothing";
    ASSERT_EQ(dma_host_cdrom_write(0x80001000, bytes, 8, 7), 1);
    EXPECT_EQ(ram32(0x1000), 0x04030201u);
    EXPECT_EQ(ram32(0x1004), 0x08070605u);
    ASSERT_EQ(cd_dma_log_get_total(), before + 1);
    int32_t tag;
    uint32_t addr, len;
    cd_dma_log_get_entry(before, &tag, &addr, &len);
    EXPECT_EQ(tag, 7);
    EXPECT_EQ(addr, 0x1000u);
    EXPECT_EQ(len, 8u);
    ASSERT_EQ(dma_host_cdrom_write(0x2000, bytes, 8, -1), 1);
    ASSERT_EQ(dma_host_cdrom_write(0x1C0000, bytes, 8, 3), 1);
    EXPECT_EQ(cd_dma_log_get_total(), before + 1) << "no tag, or the BIOS buffer: not logged";
    // A host write is not a channel transfer: it leaves no channel marked as current and raises no
    // DICR flag.
    EXPECT_EQ(g_dma_exec_depth, 0);
    EXPECT_EQ(g_dma_cur_ch, -1);
    EXPECT_EQ(dma_read(kDicr), 0u);
    // An index past the newest entry gives tag -1, and outputs the caller does not want may be
    // null.
    cd_dma_log_get_entry(before + 1, &tag, nullptr, nullptr);
    EXPECT_EQ(tag, -1);
}

TEST_F(Dma, SnapshotRoundTrip)
{
    dma_write(kDpcr, enable(1) | enable(2) | enable(3) | enable(4));
    dma_write(kDicr, 0x009E8000);
    dma_write(madr(3), 0x30000);
    dma_write(bcr(3), 16);
    dma_write(chcr(3), 0x11000000);
    g_dev.cd_words = {1, 2, 3};
    dma_advance(2);
    dma_write(bcr(4), 0x00010004);
    dma_write(chcr(4), 0x01000201);
    dma_write(bcr(1), 3);
    dma_write(chcr(1), 0x01000200);
    const std::vector<uint8_t> saved = snapshot();
    // The record has a fixed size. The next test pokes bytes at fixed offsets in it, so a change
    // of layout must be carried over there too.
    ASSERT_EQ(saved.size(), 253u);
    dma_init();
    EXPECT_NE(snapshot(), saved);
    ASSERT_EQ(dma_snapshot_read(saved.data(), 253), 1);
    EXPECT_EQ(snapshot(), saved);
    EXPECT_EQ(dma_cdrom_transfer_active(), 1);
    EXPECT_EQ(dma_cycles_to_irq(8), 3u) << "the MDEC-out record's three words";
    // Two of the three queued words moved before the snapshot. The queue lives in the fake drive,
    // which dma_init does not touch, so the restored transfer finds the third word and MADR
    // reaches 0x3000C.
    dma_advance(4);
    EXPECT_EQ(dma_read(madr(3)), 0x3000Cu) << "the restored transfer goes on";
}

TEST_F(Dma, SnapshotRefusalsLeaveStateAlone)
{
    dma_write(kDpcr, enable(2));
    dma_write(madr(2), 0x1234);
    dma_write(bcr(2), 8);
    dma_write(chcr(2), 0x01000001);
    // Taken with a GPU completion still pending, so a refused read that had already changed a
    // register or a countdown would show up as a difference from it.
    const std::vector<uint8_t> live = snapshot();
    // Offsets: walker at 146 (phase 147, count at 162, index 166, countdown 170, nodes 174, limit
    // 178); MDEC-in at 92, CD-ROM at 128.
    auto put = [](std::vector<uint8_t> &b, uint32_t off, uint32_t v) {
        // Fields are little-endian and need not be aligned, such as the CD-ROM total at 130, so
        // they are stored byte by byte.
        for (int i = 0; i < 4; ++i)
            b[off + i] = uint8_t(v >> (8 * i));
    };
    struct Row {
        const char *name;
        void (*mutate)(std::vector<uint8_t> &, decltype(put) &);
    };
    // Each mutation is applied to an all-zero record. Several values lie just past a limit: a
    // start of 0x200000 is the first byte beyond RAM, 0x40001 nodes is one above the limit of
    // 0x40000, and a header's eight-bit count cannot reach 0x100.
    const Row rows[] = {
        {"walker phase 4", [](auto &b, auto &) { b[147] = 4; }},
        {"walker phase 5", [](auto &b, auto &) { b[147] = 5; }},
        {"word index past the node", [](auto &b, auto &p) { b[146] = 1; b[147] = 3; p(b, 162, 2); p(b, 166, 3); }},
        {"sending with no word left", [](auto &b, auto &p) { b[146] = 1; b[147] = 3; p(b, 162, 2); p(b, 166, 2); }},
        {"node count beyond a header", [](auto &b, auto &p) { b[146] = 1; b[147] = 1; p(b, 162, 0x100); }},
        {"begin phase of an empty node", [](auto &b, auto &) { b[146] = 1; b[147] = 2; }},
        {"MDEC-in remaining above total", [](auto &b, auto &p) { b[92] = 1; p(b, 94, 4); p(b, 98, 5); }},
        {"MDEC-out remaining above total", [](auto &b, auto &p) { p(b, 112, 0); p(b, 116, 1); }},
        {"CD-ROM remaining above total", [](auto &b, auto &p) { p(b, 130, 1); p(b, 134, 2); }},
        {"CD-ROM start beyond RAM", [](auto &b, auto &p) { b[128] = 1; p(b, 130, 4); p(b, 134, 4); p(b, 142, 0x200000); }},
        {"CD-ROM start misaligned", [](auto &b, auto &p) { b[128] = 1; p(b, 130, 4); p(b, 134, 4); p(b, 142, 0x1002); }},
        {"walk without the node limit", [](auto &b, auto &p) { b[146] = 1; b[147] = 1; p(b, 178, 0xFFFFFFFFu); }},
        {"walk with limit 0", [](auto &b, auto &) { b[146] = 1; b[147] = 1; }},
        {"idle walker, odd limit", [](auto &b, auto &p) { p(b, 178, 5); }},
        {"more nodes than the limit", [](auto &b, auto &p) { p(b, 174, 0x40001); p(b, 178, 0x40000); }},
        {"step owed more than a cycle", [](auto &b, auto &p) { b[146] = 1; b[147] = 1; p(b, 170, 2); p(b, 178, 0x40000); }},
        {"MDEC-in 2^32 words", [](auto &b, auto &p) { b[92] = 1; p(b, 94, 0xFFFFFFFFu); p(b, 98, 0xFFFFFFFFu); }},
        {"MDEC-out past the longest block", [](auto &b, auto &p) { p(b, 112, 0x80001); p(b, 116, 1); }},
        {"CD-ROM 2^32 words", [](auto &b, auto &p) { b[128] = 1; p(b, 130, 0xFFFFFFFFu); p(b, 134, 0xFFFFFFFFu); }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<uint8_t> bad(253, 0);
        r.mutate(bad, put);
        EXPECT_EQ(dma_snapshot_read(bad.data(), 253), 0);
        EXPECT_EQ(snapshot(), live);
    }
    // One byte longer than a record, so that the call with length 254 still names memory the test
    // owns. The length must match exactly, neither shorter nor longer.
    std::vector<uint8_t> good(254, 0);
    EXPECT_EQ(dma_snapshot_read(nullptr, 253), 0);
    EXPECT_EQ(dma_snapshot_read(good.data(), 252), 0);
    EXPECT_EQ(dma_snapshot_read(good.data(), 254), 0);
    EXPECT_EQ(dma_snapshot_read(good.data(), 0), 0);
    EXPECT_EQ(snapshot(), live);
    EXPECT_EQ(dma_snapshot_read(good.data(), 253), 1) << "an all-zero record is a valid idle controller";
    EXPECT_EQ(dma_read(madr(2)), 0u);
    // The largest records the live machine makes are accepted: a walk at its limit, 0x80000 words.
    put(good, 174, 0x40000);
    put(good, 178, 0x40000);
    // These values sit on the accepted side of the limits refused above: node count equal to the
    // node limit, a countdown of 1 and not 2, and words remaining equal to the total.
    good[146] = 1, good[147] = 1;
    put(good, 170, 1);
    good[128] = 1;
    put(good, 130, 0x80000);
    put(good, 134, 0x80000);
    EXPECT_EQ(dma_snapshot_read(good.data(), 253), 1);
}

TEST_F(Dma, DebugState)
{
    dma_write(kDpcr, enable(2) | enable(6));
    dma_write(bcr(2), 5);
    dma_write(chcr(2), 0x01000001);
    DmaDebugState st{};
    dma_debug_get_state(&st);
    EXPECT_EQ(st.dpcr, enable(2) | enable(6));
    EXPECT_EQ(st.ch[2].busy, 1u);
    EXPECT_EQ(st.ch[2].words, 5u);
    EXPECT_EQ(st.ch[2].cycles, 5u);
    EXPECT_EQ(st.ch[6].busy, 0u);
    const DmaTraceRecord *ring = nullptr;
    // Neither the DPCR nor the BCR write leaves a trace record. The start leaves one, and the
    // completion five cycles later adds the second with a different kind.
    ASSERT_EQ(dma_debug_get_trace(&ring), 1u);
    EXPECT_EQ(ring[0].kind, 0x53u);
    EXPECT_EQ(ring[0].channel, 2u);
    EXPECT_EQ(ring[0].words, 5u);
    dma_advance(5);
    ASSERT_EQ(dma_debug_get_trace(&ring), 2u);
    EXPECT_EQ(ring[1].kind, 0x43u);
}

} // namespace

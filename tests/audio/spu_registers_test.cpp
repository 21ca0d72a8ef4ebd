// The SPU's bus face: register map, volumes, key-on/off, the data port, DMA words, the status
// register, the interrupt rules at the transfer address, and the control word's switch of the sample
// events told to the device deadline cache.
#include <gtest/gtest.h>

#include <cstring>

#include "spu_test_support.h"
#include "tests/runtime/core/core_test_support.h"

namespace {

// Each test starts from a freshly reset SPU and watches interrupts from the CPU's side, as bit 9
// of i_stat, which stays set until the test clears it.
class SpuRegisters : public ::testing::Test {
protected:
    void SetUp() override { spu_test_reset(); }
    static bool irq_pending() { return (i_stat & (1u << 9)) != 0; }
    // Clears the CPU's pending bit first and only then drops and sets the SPU's enable bit. The
    // second control write checks the transfer address again, so it may raise a new interrupt at
    // once; clearing i_stat last would wipe that out.
    static void ack()
    {
        i_stat &= ~(1u << 9);
        reg_w(kCtrl, reg_r(kCtrl) & ~kCtrlIrq);
        reg_w(kCtrl, reg_r(kCtrl) | kCtrlIrq);
    }
};

} // namespace

TEST_F(SpuRegisters, FixedVolumesDoubleAndSweepWritesKeepTheLevel)
{
    // The register holds half the level: 0x3FFF x 2 = 0x7FFE. The window has four bytes per voice,
    // left then right, so voice 5 starts at 0x1F801E14.
    voice_w(5, VR_VOL_L, 0x3FFF);
    EXPECT_EQ(spu_read(0x1F801E00 + 5 * 4), 0x7FFE) << "current-volume window, left";
    voice_w(5, VR_VOL_R, 0x7FFF); // -1 in 15 bits
    EXPECT_EQ(spu_read(0x1F801E00 + 5 * 4 + 2), 0xFFFE) << "current-volume window, right";
    EXPECT_EQ(voice_r(5, VR_VOL_L), 0x3FFF) << "a fixed volume reads back as written";
    voice_w(5, VR_VOL_L, 0x8000);
    EXPECT_EQ(voice_r(5, VR_VOL_L), 0x7FFE) << "sweep mode reads the level, which the write kept";
    EXPECT_EQ(spu_read(0x1F801E60), 0) << "past the window";
    EXPECT_EQ(spu_read(0x1F801BFE), 0) << "below the register file";
}

// A sweep register write restarts the step counter even when it changes nothing else.
TEST_F(SpuRegisters, SweepWriteRestartsTheCounter)
{
    reg_w(kCtrl, kCtrlEnable);
    reg_w(kMainL, 0x3FFF);
    const uint16_t sweep = 0x8000 | 0x2000 | 60; // linear decrease, one step of 8 per 16 samples
    reg_w(kMainL, sweep);
    run_samples(10);
    EXPECT_EQ(reg_r(kCurMainL), 0x7FFE);
    // Ten of the 16 samples have gone by. Without a restart the step would come six samples into
    // the next run, so the 15 quiet samples below can only pass if this identical write set the
    // counter back.
    reg_w(kMainL, sweep);
    run_samples(15);
    EXPECT_EQ(reg_r(kCurMainL), 0x7FFE) << "15 samples after the restart: no step yet";
    run_samples(1);
    EXPECT_EQ(reg_r(kCurMainL), 0x7FFE - 8);
    EXPECT_EQ(reg_r(kMainL), 0x7FFE - 8) << "the main volume register reads the level in sweep mode";
}

TEST_F(SpuRegisters, AddressesRoundToBlocks)
{
    // 0x0201 x 8 = 0x1008, which rounds down to block 0x1000; 0x0403 x 8 = 0x2018 rounds down to
    // 0x2010.
    voice_w(2, VR_START, 0x0201);
    voice_w(2, VR_REPEAT, 0x0403);
    SpuVoiceState st;
    spu_get_voice_state(2, &st);
    EXPECT_EQ(st.repeat_addr, 0x2010u) << "a direct repeat write is (value x 8) AND 0x7FFF0";
    // Key-on loads the current address from the start register but leaves the repeat address that
    // was written directly. Index 28 is one past a block's last sample, so the voice has to fetch
    // a block before it can play.
    reg_w(kKonLo, 1u << 2);
    spu_get_voice_state(2, &st);
    EXPECT_EQ(st.on, 1);
    EXPECT_EQ(st.cur_addr, 0x1000u);
    EXPECT_EQ(st.repeat_addr, 0x2010u & ~0xFu);
    EXPECT_EQ(st.sample_idx, 28);
    EXPECT_EQ(st.env_phase, 0);
    EXPECT_EQ(voice_r(2, VR_START), 0x0201) << "registers keep what was written";
}

TEST_F(SpuRegisters, KeyOnAndKeyOffEvents)
{
    voice_w(17, VR_PITCH, 0x1234);
    voice_w(17, VR_START, 0x0100);
    voice_w(17, VR_ADSR1, 0xABCD);
    voice_w(17, VR_ADSR2, 0x1357);
    voice_w(17, VR_VOL_L, 0x1111);
    voice_w(17, VR_VOL_R, 0x2222);
    reg_w(kKoffLo, 1u << 3); // voice 3 is silent: nothing recorded
    EXPECT_EQ(spu_event_total(), 0u);
    reg_w(kKonHi, 1u << 1);
    reg_w(kKoffHi, 1u << 1);
    SpuEvent ev[2];
    ASSERT_EQ(spu_event_get(ev, 2), 2u);
    EXPECT_EQ(ev[0].kind, SPU_EV_KEYON);
    EXPECT_EQ(ev[0].voice, 17);
    EXPECT_EQ(ev[0].address, 0x800u);
    EXPECT_EQ(ev[0].pitch, 0x1234);
    EXPECT_EQ(ev[0].adsr1, 0xABCD);
    EXPECT_EQ(ev[0].adsr2, 0x1357);
    EXPECT_EQ(ev[0].vol_l, 0x1111);
    EXPECT_EQ(ev[0].vol_r, 0x2222);
    EXPECT_EQ(ev[1].kind, SPU_EV_KEYOFF);
    EXPECT_EQ(ev[1].seq, 1u);
    SpuVoiceState st;
    spu_get_voice_state(17, &st);
    EXPECT_EQ(st.env_phase, 3) << "key-off starts the release";
    EXPECT_EQ(reg_r(kKonHi), 2);
    SpuGlobalState gs;
    spu_get_global_state(&gs);
    // The two halves combine into one 24-bit mask: 1 << 17 = 0x20000. The key-off mask keeps both
    // writes, (1 << 17) | (1 << 3), including voice 3, which produced no event.
    EXPECT_EQ(gs.kon, 0x20000u);
    EXPECT_EQ(gs.koff, 0x20008u);
}

TEST_F(SpuRegisters, EndFlagHalves)
{
    upload(0x1000, flat_block(0x0C, 0x01, 0)); // loop end, no repeat
    // Voices 14 to 23 straddle the two halves: 14 and 15 are the top bits of the low register, 16
    // to 23 the low byte of the high one.
    for (uint32_t v = 14; v < 24; ++v)
        voice_w(v, VR_START, 0x1000 / 8);
    reg_w(kCtrl, kCtrlEnable);
    reg_w(kKonLo, 0xC000);
    reg_w(kKonHi, 0x00FF);
    // One sample is enough: the flag is there long before the block's 28 samples could have
    // played.
    run_samples(1);
    EXPECT_EQ(reg_r(kEndxLo), 0xC000);
    EXPECT_EQ(reg_r(kEndxHi), 0x00FF) << "only bits 16-23";
    reg_w(kKonLo, 0x4000);
    EXPECT_EQ(reg_r(kEndxLo), 0x8000) << "key-on clears the voice's end flag";
}

TEST_F(SpuRegisters, DataPortStoresAndWraps)
{
    reg_w(kXferAddr, 0xFFFF);
    reg_w(kXferData, 0xBEEF);
    reg_w(kXferData, 0x1234);
    reg_w(kXferData, 0x5678);
    reg_w(kXferData, 0x9ABC); // at 0x7FFFE
    reg_w(kXferData, 0xDEF0); // wrapped to 0
    uint8_t top[8], low[2];
    ASSERT_EQ(spu_ram_peek(0x7FFF8, top, 100), 8u) << "peek stops at the end of sound RAM";
    const uint8_t want_top[8] = {0xEF, 0xBE, 0x34, 0x12, 0x78, 0x56, 0xBC, 0x9A};
    EXPECT_EQ(std::memcmp(top, want_top, 8), 0);
    ASSERT_EQ(spu_ram_peek(0, low, 2), 2u);
    EXPECT_EQ(low[0], 0xF0);
    EXPECT_EQ(low[1], 0xDE);
    EXPECT_EQ(spu_ram_peek(0x80000, low, 2), 0u);
    EXPECT_EQ(spu_ram_peek(0, nullptr, 2), 0u);
}

TEST_F(SpuRegisters, DmaWordsStoreReadAndDropPastTheEnd)
{
    reg_w(kXferAddr, 0x100);
    spu_dma_write(0x44332211);
    spu_dma_write(0x88776655);
    // Reads and writes move the same address, so it has to be set back before the words can be
    // read.
    reg_w(kXferAddr, 0x100);
    EXPECT_EQ(spu_dma_read(), 0x44332211u);
    EXPECT_EQ(spu_dma_read(), 0x88776655u);
    // Three port writes leave the transfer address at 0x7FFFE, where a word does not fit.
    reg_w(kXferAddr, 0xFFFF);
    for (int i = 0; i < 3; ++i)
        reg_w(kXferData, 0x0101);
    // Only two bytes are left at 0x7FFFE. The word is not split across the end, yet the address
    // still moves on by four: 0x7FFFE + 4 wraps to 2, where the next word lands.
    spu_dma_write(0xFFFFFFFF);
    uint8_t top[2];
    spu_ram_peek(0x7FFFE, top, 2);
    EXPECT_EQ(top[0], 0) << "the word is dropped";
    spu_dma_write(0xCAFEF00D); // the address wrapped to 2
    uint8_t low[4];
    spu_ram_peek(2, low, 4);
    EXPECT_EQ(low[0], 0x0D);
    EXPECT_EQ(low[3], 0xCA);
    reg_w(kXferAddr, 0xFFFF);
    for (int i = 0; i < 3; ++i)
        reg_w(kXferData, 0);
    EXPECT_EQ(spu_dma_read(), 0u) << "a read past the end gives 0";
    EXPECT_EQ(spu_dma_ready(), 1);
}

TEST_F(SpuRegisters, StatusRegister)
{
    reg_w(kCtrl, kCtrlEnable | 0x0020 | 0x0015);
    EXPECT_EQ(reg_r(kStat), 0x0035 | 0x0080) << "control bits 0-5 and bit 5 mirrored to bit 7";
    reg_w(kIrqAddr, 0x0040);
    reg_w(kCtrl, kCtrlEnable | kCtrlIrq);
    reg_w(kXferAddr, 0x0040);
    EXPECT_EQ(reg_r(kStat) & 0x40, 0x40) << "interrupt flag";
    // Capture takes two bytes per sample, so 256 samples fill 512 bytes, half of the 1 KB buffer;
    // another 256 bring the position back to the start.
    run_samples(256);
    EXPECT_EQ(reg_r(kStat) & 0x800, 0x800) << "capture in the second half";
    run_samples(256);
    EXPECT_EQ(reg_r(kStat) & 0x800, 0);
}

// The interrupt fires once at a matching access and stays quiet until bit 6 is written as 0.
TEST_F(SpuRegisters, InterruptAtTheTransferAddress)
{
    reg_w(kIrqAddr, 0x0200);
    reg_w(kCtrl, kCtrlEnable);
    reg_w(kXferAddr, 0x0200);
    EXPECT_FALSE(irq_pending()) << "IRQ enable off";
    reg_w(kCtrl, kCtrlEnable | kCtrlIrq);
    EXPECT_TRUE(irq_pending()) << "a control write with bit 6 checks the transfer address";
    i_stat = 0;
    reg_w(kXferAddr, 0x0200);
    reg_w(kXferData, 0);
    spu_dma_write(0);
    EXPECT_FALSE(irq_pending()) << "no second interrupt before the acknowledge";
    ack();
    EXPECT_TRUE(irq_pending()) << "re-enabling checks the transfer address again";

    // Addresses count in units of 8 bytes: 0x01FF is 0xFF8 and the watched unit is 0x1000. Two DMA
    // words go to 0xFF8 and 0xFFC and leave the address at 0x1000 without firing; the third,
    // stored at 0x1000 itself, fires. For DMA it is the access that counts, not where the address
    // comes to rest.
    struct Row {
        const char *name;
        void (*access)();
        bool fires;
    } rows[] = {
        {"transfer-address write equal", [] { reg_w(kXferAddr, 0x0200); }, true},
        {"transfer-address write other", [] { reg_w(kXferAddr, 0x0201); }, false},
        {"data port at the unit", [] { reg_w(kXferAddr, 0x01FF); reg_w(kXferData, 0); reg_w(kXferData, 0);
                                       reg_w(kXferData, 0); reg_w(kXferData, 0); reg_w(kXferData, 0); }, true},
        {"DMA word reaching the unit", [] { reg_w(kXferAddr, 0x01FF); for (int i = 0; i < 3; ++i) spu_dma_write(0); }, true},
        {"DMA read at the unit", [] { reg_w(kXferAddr, 0x01FF); for (int i = 0; i < 3; ++i) spu_dma_read(); }, true},
        {"DMA words short of the unit", [] { reg_w(kXferAddr, 0x01FF); spu_dma_write(0); spu_dma_write(0); }, false},
        {"IRQ-address write at the transfer address", [] { reg_w(kXferAddr, 0x0100); reg_w(kIrqAddr, 0x0100); }, true},
    };
    for (const Row &r : rows) {
        reg_w(kIrqAddr, 0x0200);
        // The transfer address is moved away before ack(), whose check would otherwise fire after
        // a row that left it at 0x0200 and keep the SPU quiet during the next access.
        reg_w(kXferAddr, 0x0000);
        ack();
        i_stat = 0;
        r.access();
        EXPECT_EQ(irq_pending(), r.fires) << r.name;
    }
    // Asking for one event gives the newest: 0x800 = 0x0100 x 8 is the last row's address, while
    // the earlier interrupts were at 0x1000. No voice belongs to it, hence 0xFF and the zero
    // fields.
    SpuEvent ev[1];
    ASSERT_EQ(spu_event_get(ev, 1), 1u);
    EXPECT_EQ(ev[0].kind, SPU_EV_IRQ);
    EXPECT_EQ(ev[0].voice, 0xFF);
    EXPECT_EQ(ev[0].address, 0x800u);
    EXPECT_EQ(ev[0].pitch | ev[0].adsr1 | ev[0].adsr2 | ev[0].vol_l | ev[0].vol_r, 0);
    EXPECT_STREQ(spu_event_kind_name(ev[0].kind), "IRQ");
    EXPECT_STREQ(spu_event_kind_name(9), "?");
}

// The core's bus and DMA channel 4 reach the SPU.
TEST(SpuBus, MemoryBusAndDmaChannel4)
{
    CPUState cpu;
    core_reset(cpu);
    spu_test_reset();
    psx_write_half(0x1F801DA6, 0x0010); // transfer address 0x80
    // Word i repeats the byte i + 1 four times, so byte n in sound RAM must be n / 4 + 1, and a
    // lost or shifted word shows.
    for (uint32_t i = 0; i < 8; ++i)
        psx_host_write_word(0x1000 + 4 * i, 0x01010101u * (i + 1));
    psx_write_word(0x1F8010F0, psx_read_word(0x1F8010F0) | 0x00080000u); // channel 4 on
    psx_write_word(0x1F8010C0, 0x1000);
    psx_write_word(0x1F8010C4, 0x00010008); // one block of 8 words
    psx_write_word(0x1F8010C8, 0x01000201); // from RAM, block mode, start
    uint8_t got[32];
    // Nothing else runs after the start write, so the block must already be in sound RAM. The
    // transfer address register still reads the written value although 32 bytes went through.
    ASSERT_EQ(spu_ram_peek(0x80, got, 32), 32u);
    for (uint32_t i = 0; i < 32; ++i)
        ASSERT_EQ(got[i], i / 4 + 1) << "byte " << i;
    EXPECT_EQ(psx_read_half(0x1F801DA6), 0x0010u);
    psx_write_half(0x1F801D80, 0x3FFF);
    EXPECT_EQ(psx_read_half(0x1F801DB8), 0x7FFEu) << "current main volume through the bus";
}

// SPUCNT's interrupt bit switches the SPU's sample events, whose next boundary the device deadline
// cache keeps: a control write tells the cache, whether it comes over the bus or straight from the
// host (the mods' host services write SPUCNT), so the next deadline is that boundary at once.
TEST(SpuBus, ControlWriteTellsTheDeadlineCacheOfTheSampleEvents)
{
    struct Row {
        const char *what;
        void (*write)(uint16_t ctrl);
    };
    const Row rows[] = {
        {"over the bus", [](uint16_t v) { psx_write_half(kSpuBase + kCtrl, v); }},
        {"from the host", [](uint16_t v) { reg_w(kCtrl, v); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        CPUState cpu;
        core_reset(cpu);
        spu_test_reset();
        psx_set_midframe_audio_pump([] {});
        reg_w(kCtrl, kCtrlEnable);
        // With 768 cycles per sample, 1000 % 768 = 232, so the deadline expected below is 768 -
        // 232 = 536 cycles ahead, well under the 0x4000 given when nothing is due.
        psx_cycle_count = 1000;
        psx_devices_service_to_now();
        EXPECT_EQ(psx_devices_recompute_deadline(), 0x4000u) << "no sample events: nothing falls due";
        row.write(kCtrlEnable | kCtrlIrq);
        EXPECT_EQ(psx_devices_recompute_deadline(), kCyclesPerSample - psx_cycle_count % kCyclesPerSample);
        psx_set_midframe_audio_pump(nullptr);
    }
}

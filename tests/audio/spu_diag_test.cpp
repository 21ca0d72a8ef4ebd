// The SPU's event ring and summaries.
#include <gtest/gtest.h>

#include <cstring>

#include "spu_test_support.h"

TEST(SpuDiag, EventRingKeepsTheNewestMillion)
{
    spu_test_reset();
    SpuEvent none;
    EXPECT_EQ(spu_event_get(&none, 10), 0u) << "nothing recorded yet";
    // Each pair of key-on writes records 24 events.
    const uint64_t want = 1048577;
    // The loop stops while a whole pair still fits: 43,690 pairs give 1,048,560 events, leaving
    // 17.
    while (spu_event_total() + 24 <= want) {
        reg_w(kKonLo, 0xFFFF);
        reg_w(kKonHi, 0x00FF);
    }
    // One voice bit per write adds one event, so the total lands exactly one past the ring's
    // 1,048,576 entries.
    for (uint32_t v = 0; spu_event_total() < want; ++v)
        reg_w(kKonLo, 1u << (v % 16));
    ASSERT_EQ(spu_event_total(), want);
    std::vector<SpuEvent> ev(2000000);
    ASSERT_EQ(spu_event_get(ev.data(), 2000000), 1048576u);
    // Event 0 is the one overwritten. Sequence numbers count from the reset, not from the ring
    // slot.
    EXPECT_EQ(ev[0].seq, 1u);
    EXPECT_EQ(ev[1048575].seq, want - 1);
    EXPECT_EQ(ev[1048575].kind, SPU_EV_KEYON);
    ASSERT_EQ(spu_event_get(ev.data(), 3), 3u);
    EXPECT_EQ(ev[0].seq, want - 3) << "the newest n, oldest first";
    EXPECT_EQ(spu_event_get(ev.data(), 0), 0u);
    EXPECT_EQ(spu_event_get(nullptr, 5), 0u);
    spu_event_reset();
    EXPECT_EQ(spu_event_total(), 0u);
    EXPECT_EQ(spu_event_get(ev.data(), 5), 0u);
    reg_w(kKonLo, 1);
    ASSERT_EQ(spu_event_get(ev.data(), 5), 1u);
    // The reset restarts the numbering as well as emptying the ring.
    EXPECT_EQ(ev[0].seq, 0u);
}

TEST(SpuDiag, Summaries)
{
    spu_test_reset();
    // Bit 15 selects a sweep, and rate 127 never steps, so the level stays put.
    voice_w(3, VR_VOL_L, 0x8000 | 0x7F);
    voice_w(3, VR_VOL_R, 0x1234);
    voice_w(3, VR_PITCH, 0x0800);
    voice_w(3, VR_START, 0x0200);
    reg_w(kMainL, 0x2000);
    reg_w(kMainR, 0x8000);
    reg_w(kCdVolL, 0xFFF0);
    reg_w(kIrqAddr, 0x0123);
    reg_w(kMbase, 0x4000);
    reg_w(kCtrl, kCtrlEnable | kCtrlReverb);
    reg_w(kKonLo, 1u << 3);

    SpuVoiceState vs;
    // The junk fill proves that the zeros below were written by the call, for an index past the
    // last voice, 23.
    std::memset(&vs, 0xAB, sizeof vs);
    spu_get_voice_state(30, &vs);
    EXPECT_EQ(vs.on | vs.vol_l | vs.pitch | vs.cur_addr | vs.env | vs.vol_cur_r, 0) << "voice 30 is all zero";

    spu_get_voice_state(3, &vs);
    EXPECT_EQ(vs.on, 1);
    EXPECT_EQ(vs.pitch, 0x0800);
    EXPECT_EQ(vs.start, 0x0200);
    // Start addresses count 8-byte units: 0x200 x 8 = 0x1000. No sample has run since key-on, so
    // the address has not moved.
    EXPECT_EQ(vs.cur_addr, 0x1000u);
    // Index 28 means the block is used up, so the first rendered sample fetches one.
    EXPECT_EQ(vs.sample_idx, 28);
    // A fixed volume is held doubled: 0x1234 x 2.
    EXPECT_EQ(vs.vol_cur_r, 0x2468);

    SpuGlobalState g;
    spu_get_global_state(&g);
    EXPECT_EQ(g.active_mask, 1u << 3);
    EXPECT_EQ(g.kon, 1u << 3);
    EXPECT_EQ(g.irq_addr, 0x123u * 8);
    EXPECT_EQ(g.reverb_mbase, 0x20000u);
    EXPECT_EQ(g.reverb_cur, 0x20000u);
    EXPECT_EQ(g.reverb_on, 1);
    EXPECT_EQ(g.sweep_l_mask, 1u << 3);
    EXPECT_EQ(g.sweep_r_mask, 0u);
    // Bit 1 stands for the right main volume, the only one written with bit 15 set.
    EXPECT_EQ(g.sweep_main, 2u);

    SpuDebugInfo d;
    spu_debug_info(&d);
    EXPECT_EQ(d.active_mask, 1u << 3);
    EXPECT_EQ(d.main_l, 0x2000) << "effective main volume, halved";
    // 0xFFF0 is read as signed.
    EXPECT_EQ(d.cd_l, -16);
    EXPECT_EQ(d.key_on_count, 1u);
    // A null destination must be tolerated; these calls pass by returning.
    spu_get_voice_state(3, nullptr);
    spu_get_global_state(nullptr);
    spu_debug_info(nullptr);
}

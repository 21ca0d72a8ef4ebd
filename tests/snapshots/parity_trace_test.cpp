// The parity and device trace rings: wrapping, the trigger freeze, watched-word stores and the
// configuration's bounds, with the cases the rings are meant to keep.
#include <gtest/gtest.h>

#include <memory>

#include "snapshots/parity_trace.h"

namespace {

// Guest memory for the tests: 128 words, which cover the addresses 0 to 0x1FF.
uint32_t g_mem[128];
uint32_t read_word(uint32_t a)
{
    // Dropping the top three bits makes the segments alias: 0x80000040 and 0x00000040 both read
    // g_mem[16].
    const uint32_t addr = a & 0x1FFFFFFFu;
    // Beyond the 512 bytes only 0x1000 has a value, the word that WatchedThreadFilter reaches
    // through its pointer; other addresses read 0.
    return addr < 512 ? g_mem[addr / 4] : (addr == 0x1000 ? 0xABCD0001u : 0);
}

class ParityTrace : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::fill(std::begin(g_mem), std::end(g_mem), 0);
        // The rings and their settings are shared by the whole process, so each test starts with
        // no thread filter, no trigger and no watched words, whatever the one before it
        // configured.
        parity_trace_config(0, 0, 136, 0, nullptr, 0);
        parity_trace_reset();
        parity_trace_arm(1);
        device_trace_reset();
        device_trace_arm(1);
    }
    void TearDown() override
    {
        parity_trace_arm(0);
        device_trace_arm(0);
    }
};

TEST_F(ParityTrace, RingKeepsTheNewestEventsOldestFirst)
{
    // One event more than the ring holds. Sequence numbers start at 0, so event 0 is overwritten
    // while the total still counts it.
    for (uint32_t i = 0; i < kParityRingEvents + 1; ++i)
        parity_trace_record(0, 0x80010000u + 4 * i, 0, 0, 0x80010000u + 4 * i, read_word, nullptr);
    EXPECT_EQ(parity_trace_total(), uint64_t(kParityRingEvents) + 1);
    auto out = std::make_unique<ParityTraceEvent[]>(kParityRingEvents);
    ASSERT_EQ(parity_trace_get(out.get(), kParityRingEvents), kParityRingEvents);
    EXPECT_EQ(out[0].seq, 1u) << "event 0 is gone";
    EXPECT_EQ(out[kParityRingEvents - 1].seq, uint64_t(kParityRingEvents));
    // A buffer shorter than the ring gets the newest events, still oldest first.
    ParityTraceEvent two[2];
    ASSERT_EQ(parity_trace_get(two, 2), 2u);
    EXPECT_EQ(two[1].seq, uint64_t(kParityRingEvents));
}

TEST_F(ParityTrace, TriggerFreezesUntilReset)
{
    parity_trace_config(0, 0x800CD3F8u, 136, 0, nullptr, 0);
    // Of these three events the first is plain, the second matches the trigger address and is
    // itself kept, and the third arrives after the freeze and is dropped; hence 2 events although
    // the buffer has room for 4.
    parity_trace_record(0, 0x80010000u, 1, 2, 0x80010000u, read_word, nullptr);
    parity_trace_record(0, 0x800CD3F8u, 1, 2, 0x800CD3F8u, read_word, nullptr);
    parity_trace_record(0, 0x80010004u, 1, 2, 0x80010004u, read_word, nullptr);
    EXPECT_EQ(parity_trace_is_frozen(), 1);
    ParityTraceEvent ev[4];
    ASSERT_EQ(parity_trace_get(ev, 4), 2u);
    EXPECT_STREQ(parity_kind_str(ev[1].kind), "trigger");
    parity_trace_reset();
    EXPECT_EQ(parity_trace_is_frozen(), 0);
    // The reset cleared the count as well as the freeze, so this event is the first again.
    parity_trace_record(0, 0x80010008u, 1, 2, 0x80010008u, read_word, nullptr);
    EXPECT_EQ(parity_trace_total(), 1u);
}

TEST_F(ParityTrace, WatchedWordStoresAndBounds)
{
    const uint32_t watch[9] = {0x80000040u, 0x80000080u, 0, 0, 0, 0, 0x800000C0u, 0x800000C4u, 0x800000C8u};
    parity_trace_config(0, 0, 136, 0, watch, 9);
    g_mem[0x40 / 4] = 77;
    // The store's address has no segment bits while the watch is 0x80000040, so matching has to
    // ignore them. Byte 0x41 lies in 0x40 to 0x43; 0x44 does not.
    parity_trace_note_write(0x00000041u, 1, 0x80011111u); // second byte of the watched word
    parity_trace_note_write(0x00000044u, 1, 0x80022222u); // the byte after it
    parity_trace_record(0, 0x80010000u, 0, 0, 0x80010000u, read_word, nullptr);
    ParityTraceEvent ev;
    ASSERT_EQ(parity_trace_get(&ev, 1), 1u);
    // The value is read when the event is recorded, but the pc comes from the earlier note_write.
    // The second watch saw no store, so its pc stays 0.
    EXPECT_EQ(ev.w[0], 77u);
    EXPECT_EQ(ev.wwpc[0], 0x80011111u);
    EXPECT_EQ(ev.wwpc[1], 0u);
    // A count of 9 keeps 6 watches (the seventh address is never read); -1 keeps none.
    parity_trace_config(0, 0, 136, 0, watch, -1);
    // This store covers the word watched before; with no watches left it must leave neither a
    // value nor a pc in the next event.
    parity_trace_note_write(0x00000040u, 4, 0x80033333u);
    parity_trace_record(0, 0x80010000u, 0, 0, 0x80010000u, read_word, nullptr);
    ASSERT_EQ(parity_trace_get(&ev, 1), 1u);
    EXPECT_EQ(ev.w[0], 0u);
    EXPECT_EQ(ev.wwpc[0], 0u);
}

TEST_F(ParityTrace, WatchedThreadFilter)
{
    g_mem[0x108 / 4] = 0x1000; // the current-thread pointer leads to 0xABCD0001
    parity_trace_config(0x12345678u, 0, 136, 0, nullptr, 0);
    // The record follows the word at 0x108 to 0x1000 and compares what it finds there with the
    // filter. An event of another thread does not even count in the total.
    parity_trace_record(0, 0x80010000u, 0, 0, 0x80010000u, read_word, nullptr);
    EXPECT_EQ(parity_trace_total(), 0u);
    parity_trace_config(0xABCD0001u, 0, 136, 0, nullptr, 0);
    parity_trace_record(0, 0x80010000u, 0, 0, 0x80010000u, read_word, nullptr);
    EXPECT_EQ(parity_trace_total(), 1u);
}

TEST_F(ParityTrace, DeviceRingWrapsAndNamesSources)
{
    // The sources cycle through 0 to 10 and the detail is the running index, so the newest event
    // must carry kDeviceRingEvents + 2.
    for (uint32_t i = 0; i < kDeviceRingEvents + 3; ++i)
        device_trace_note(i % 11, i);
    EXPECT_EQ(device_trace_total(), uint64_t(kDeviceRingEvents) + 3);
    DeviceTraceEvent ev[2];
    ASSERT_EQ(device_trace_get(ev, 2), 2u);
    EXPECT_EQ(ev[1].detail, kDeviceRingEvents + 2);
    EXPECT_STREQ(device_source_str(10), "pio");
    // 11 is the first number past the sources used above; a number without a name gives "?".
    EXPECT_STREQ(device_source_str(11), "?");
    EXPECT_STREQ(parity_kind_str(7), "?");
    device_trace_arm(0);
    // A disarmed ring ignores the note but keeps its total.
    device_trace_note(0, 0);
    EXPECT_EQ(device_trace_total(), uint64_t(kDeviceRingEvents) + 3);
}

} // namespace

// The MDEC snapshot: its layout and size, a round trip in the middle of a command and of the
// output, the colour-decode age, short outputs, and crafted records that are refused whole.
#include <gtest/gtest.h>

#include "mdec_test_support.h"
#include "runtime/core/psx_abi.h"

using namespace mdectest;

namespace {

// Exercises the decoder's saved form, a little-endian byte record of 340 fixed bytes followed by
// the parameter halfwords held so far and then the output bytes. Tests start from a fresh decoder
// or from busy_state(), take a snapshot(), patch its fields by offset and feed it back through
// validate and read. What came back is judged by a second snapshot, the debug state or the words
// read out. Decoder and cycle counter are global, so SetUp has to put both at a known start before
// each test.
class MdecSnapshot : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The age rows in ColourAge are worked out from this exact value, so changing it means
        // changing them.
        psx_cycle_count = 5000000;
        mdec_init();
    }
};

// Two macroblocks of 24-bit output, four words read, then a 15-bit decode command holding 2 of its
// 12 parameter halfwords (the Cr block: DC 1 and the end code).
void busy_state()
{
    // Bits 30 and 29 are the two DMA enables that LayoutAndSize finds at bytes 66 and 67.
    control(0x60000000);
    send(0x40000001);
    // 32 words make 128 table bytes. Word i repeats i + 1 four times, so the first byte, at offset
    // 68, is 1 and the last, at 132 + 63, is 32.
    for (uint32_t i = 0; i < 32; ++i)
        send(0x01010101u * (i + 1));
    send(0x60000000);
    // Each word differs, so a misplaced entry would show: i = 0 gives 0x7FF80000, i = 1 gives
    // 0x7FF70008.
    for (uint32_t i = 0; i < 32; ++i)
        send(0x7FF80000u - 0x10000u * i + 8 * i);
    // Six blocks make a macroblock, so 12 blocks give two, and 2 * 16 * 16 * 3 = 1536 bytes of
    // output.
    decode(2, dc_blocks(12, 0x0405));
    for (int i = 0; i < 4; ++i)
        mdec_read(kData);
    // Reading the output first is what lets a new command through; here the CPU writes anyway.
    send(decode_word(3, 6));
    // The low halfword goes first: 0x0001 is the DC word, 0xFE00 the end code.
    send(0xFE000001);
}

TEST_F(MdecSnapshot, LayoutAndSize)
{
    busy_state();
    const std::vector<uint8_t> b = snapshot();
    const MdecDebugState s = state();
    // The fixed part, two held halfwords of two bytes each, and the whole old output. The 16 bytes
    // already read are still stored; only the position at offset 48 moves.
    ASSERT_EQ(b.size(), 340u + 2 * 2 + 1536);
    EXPECT_EQ(get32(b, 0), 2u);
    EXPECT_EQ(get32(b, 4), decode_word(3, 6));
    // The count is in halfwords: 6 parameter words * 2.
    EXPECT_EQ(get32(b, 8), 12u);
    EXPECT_EQ(get32(b, 16), s.decode_macroblocks);
    EXPECT_EQ(get32(b, 20), 12u);
    EXPECT_EQ(get32(b, 24), 1u);
    EXPECT_EQ(get32(b, 48), 16u) << "four words of the old output read";
    EXPECT_EQ(get32(b, 52), 0u);
    EXPECT_EQ(get32(b, 56), 0u);
    EXPECT_EQ(b[62], 3) << "depth";
    EXPECT_EQ(b[63], 4) << "current block";
    EXPECT_EQ(b[64], 1) << "busy";
    EXPECT_EQ(b[66], 1) << "DMA in";
    EXPECT_EQ(b[67], 1) << "DMA out";
    EXPECT_EQ(b[68], 1);
    EXPECT_EQ(b[132 + 63], 32);
    EXPECT_EQ(get32(b, 324), 2u);
    EXPECT_EQ(get32(b, 328), 1536u);
    EXPECT_EQ(get32(b, 332), 0u) << "age: the decode ran at the current cycle";
    EXPECT_EQ(get32(b, 336), 0u);
    EXPECT_EQ(b[340] | b[341] << 8, 1);
    EXPECT_EQ(b[342] | b[343] << 8, 0xFE00);
}

TEST_F(MdecSnapshot, RoundTripContinuesTheCommand)
{
    busy_state();
    const std::vector<uint8_t> saved = snapshot();
    // Each word is one more block, DC 0 and the end code. With the block already held that makes
    // the six of a macroblock, which completes the command.
    for (int i = 0; i < 5; ++i)
        send(0xFE000000);
    const std::vector<uint8_t> want = drain();
    const MdecDebugState want_state = state();
    // 16 * 16 pixels * 2 bytes. The 1520 unread bytes of the old output are gone once the new
    // decode has run.
    ASSERT_EQ(want.size(), 512u) << "one 15-bit macroblock";

    // Starting over makes the record the only source for the tables, the matrix and the half-sent
    // command that the rest of the test relies on.
    mdec_init();
    ASSERT_TRUE(mdec_snapshot_validate(saved.data(), uint32_t(saved.size())));
    ASSERT_TRUE(mdec_snapshot_read(saved.data(), uint32_t(saved.size())));
    EXPECT_EQ(snapshot(), saved);
    EXPECT_EQ(state().busy, 1u);
    EXPECT_EQ(state().input_count, 2u);
    EXPECT_EQ(mdec_color_age_cycles(), 0);
    for (int i = 0; i < 5; ++i)
        send(0xFE000000);
    EXPECT_EQ(drain(), want);
    EXPECT_EQ(state().decode_blocks, want_state.decode_blocks);
}

TEST_F(MdecSnapshot, ColourAge)
{
    decode(2, dc_blocks(6));
    // The clock now stands at 5,000,777, the greatest age a restored decode can have: one cycle
    // more would put it before cycle 0.
    psx_cycle_count += 777;
    std::vector<uint8_t> b = snapshot();
    EXPECT_EQ(get32(b, 332), 777u);
    struct Row {
        const char *name;
        uint32_t version;
        uint64_t age;
        int64_t want; // mdec_color_age_cycles after the restore
    };
    const Row rows[] = {
        {"version 2, 1,000 cycles", 2, 1000, 1000},
        {"version 1, 1,000 cycles means none", 1, 1000, -1},
        {"version 1, 999 cycles", 1, 999, 999},
        {"none", 2, ~0ull, -1},
        {"older than the clock", 2, 5000000 + 778, -1},
        {"as old as the clock", 2, 5000000 + 777, 5000000 + 777},
    };
    // The same buffer is patched again and again. This works because each row overwrites both the
    // version and the full 64-bit age.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        put32(b, 0, r.version);
        put64(b, 332, r.age);
        ASSERT_TRUE(mdec_snapshot_read(b.data(), uint32_t(b.size())));
        EXPECT_EQ(mdec_color_age_cycles(), r.want);
        // The limit is 30 * 338688 + 169344 = 10,329,984 cycles, above the largest age here, so
        // just the rows wanting -1 expect false.
        EXPECT_EQ(mdec_recently_active(30), r.want >= 0 && r.want <= 30 * 338688 + 169344);
    }
}

TEST_F(MdecSnapshot, TenByteOutput)
{
    std::vector<uint8_t> b = snapshot();
    ASSERT_EQ(b.size(), 340u);
    // The count must agree with the ten bytes appended below, since a record too short for its
    // counts is refused.
    put32(b, 328, 10);
    for (int i = 0; i < 10; ++i)
        b.push_back(uint8_t(0x11 * (i + 1)));
    ASSERT_TRUE(mdec_snapshot_read(b.data(), uint32_t(b.size())));
    EXPECT_TRUE(mdec_dma_read_ready());
    mdec_debug_clear();
    EXPECT_EQ(mdec_read(kData), 0x44332211u);
    EXPECT_EQ(mdec_read(kData), 0x88776655u);
    EXPECT_TRUE(events().empty());
    // Only two bytes are left, 0x99 and 0xAA, and the upper half of the word reads as zero. This
    // read, not the two before it, logs the event.
    EXPECT_EQ(mdec_read(kData), 0x0000AA99u);
    EXPECT_EQ(event_kinds(), std::vector<uint32_t>{10});
    EXPECT_EQ(events()[0].value, 10u);
    EXPECT_FALSE(mdec_dma_read_ready());

    // The block read gives the same words and stops at the end.
    ASSERT_TRUE(mdec_snapshot_read(b.data(), uint32_t(b.size())));
    mdec_debug_clear();
    uint32_t words[5] = {};
    // Ten bytes round up to three words, so a request for five returns 3.
    EXPECT_EQ(mdec_dma_read_words(words, 5), 3u);
    EXPECT_EQ(words[0], 0x44332211u);
    EXPECT_EQ(words[1], 0x88776655u);
    EXPECT_EQ(words[2], 0x0000AA99u);
    EXPECT_EQ(event_kinds(), std::vector<uint32_t>{10});
    EXPECT_EQ(state().dma_out_words, 3u);
}

// A crafted record is refused whole: the live state stays byte for byte as it was.
TEST_F(MdecSnapshot, CraftedRecordsAreRefused)
{
    busy_state();
    const std::vector<uint8_t> good = snapshot();
    struct Row {
        const char *name;
        // A plain function pointer, so the lambdas in the table must not capture anything.
        void (*edit)(std::vector<uint8_t> &b);
    };
    const Row rows[] = {
        {"version 0", [](std::vector<uint8_t> &b) { put32(b, 0, 0); }},
        {"version 3", [](std::vector<uint8_t> &b) { put32(b, 0, 3); }},
        {"too short for its counts", [](std::vector<uint8_t> &b) { b.pop_back(); }},
        {"shorter than the fixed part", [](std::vector<uint8_t> &b) { b.resize(339); }},
        {"input count above 4 Mi", [](std::vector<uint8_t> &b) { put32(b, 324, 0x400001); }},
        {"output count above 8 MiB", [](std::vector<uint8_t> &b) { put32(b, 328, 0x800001); }},
        {"output position past the output", [](std::vector<uint8_t> &b) { put32(b, 48, 1537); }},
        {"busy, expecting more than the command asks",
         [](std::vector<uint8_t> &b) { put32(b, 8, 0x01000000); }},
        {"busy, holding all it expects", [](std::vector<uint8_t> &b) {
             // One parameter word is two halfwords, just what the record already holds. A command
             // with all its parameters would have run, so it cannot still be busy.
             put32(b, 4, 0x38000001);
             put32(b, 8, 2);
         }},
        {"busy with a command that ends at once", [](std::vector<uint8_t> &b) { put32(b, 4, 0x80000006); }},
        {"busy with a decode of no words", [](std::vector<uint8_t> &b) {
             put32(b, 4, 0x30000000);
             put32(b, 8, 0);
         }},
        {"idle, holding parameters", [](std::vector<uint8_t> &b) { b[64] = 0; }},
        {"a flag of 2", [](std::vector<uint8_t> &b) { b[60] = 2; }},
        {"depth 4", [](std::vector<uint8_t> &b) { b[62] = 4; }},
        {"current block 8", [](std::vector<uint8_t> &b) { b[63] = 8; }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Every edit starts from the good record, so a refusal comes from that row's change alone.
        std::vector<uint8_t> b = good;
        r.edit(b);
        EXPECT_FALSE(mdec_snapshot_validate(b.data(), uint32_t(b.size())));
        EXPECT_FALSE(mdec_snapshot_read(b.data(), uint32_t(b.size())));
        EXPECT_EQ(snapshot(), good);
    }
    // 400 is more than the fixed 340 bytes, so the length gives no reason to refuse; the null
    // pointer has to.
    EXPECT_FALSE(mdec_snapshot_read(nullptr, 400));
    EXPECT_FALSE(mdec_snapshot_validate(nullptr, 400));
    // Trailing bytes are ignored.
    std::vector<uint8_t> longer = good;
    longer.resize(good.size() + 7, 0xEE);
    EXPECT_TRUE(mdec_snapshot_read(longer.data(), uint32_t(longer.size())));
    EXPECT_EQ(snapshot(), good);
}

TEST_F(MdecSnapshot, WriteIgnoresNull)
{
    mdec_snapshot_write(nullptr);
    // With no parameters held and no output waiting, the fixed part is all there is.
    EXPECT_EQ(mdec_snapshot_bytes(), 340u);
}

} // namespace

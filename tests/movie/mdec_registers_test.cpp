// The MDEC as the guest sees it: the status word after start-up, control writes and resets, the
// parameter count-down, table commands, output sizes and the power-on output, the data port with
// underflows, DMA readiness and block writes, 16- and 8-bit bus writes, the activity window and
// the event trace.
#include <gtest/gtest.h>

#include <string>

#include "debug/debug_server.h"
#include "mdec_test_support.h"
#include "runtime/core/machine.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_abi.h"

using namespace mdectest;

namespace {

// Drives the MDEC through its control and data ports, its DMA calls and the core's bus, and
// compares status words, debug state, snapshots and trace events with exact values. The fixture
// gives each test a freshly started device on the bus with event recording on, and takes the port
// off afterwards. Table-driven tests call mdec_init again for each row so that no row sees what
// the last one left. A typical test sends a command word, then its parameters, and looks at the
// state before it drains the output, because draining drops that output.
class Mdec : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Quiet mode stops event recording, so a test that left it on would empty the traces
        // others compare.
        debug_server_set_fmv_quiet(0);
        // The clock starts well above zero so that a test can set it behind a decode's stamp
        // without wrapping.
        psx_cycle_count = 1000000;
        psx_machine_set_mdec(mdec_machine_port()); // the MDEC on the core's bus
        mdec_init();
    }
    void TearDown() override
    {
        debug_server_set_fmv_quiet(0);
        psx_machine_reset_ports();
    }
};

TEST_F(Mdec, StatusAfterStartUpControlAndReset)
{
    struct Row {
        const char *name;
        std::vector<uint32_t> words; // control words, or data words when marked below
        bool data;
        uint32_t want;
    };
    // Bit 28 is the data-in request: it rises with the DMA-in enable, turning 0x8604FFFF into
    // 0x9604FFFF. For the command of two parameter words, bit 29 is busy and the low half reads 1,
    // the words left minus one.
    const Row rows[] = {
        {"after start-up", {}, false, 0x8604FFFF},
        {"both DMA enables", {0x60000000}, false, 0x9604FFFF},
        {"DMA-in enable only", {0x40000000}, false, 0x9604FFFF},
        {"DMA-out enable only, no output", {0x20000000}, false, 0x8604FFFF},
        {"reset with enables clear", {0x60000000, 0x80000000}, false, 0x8604FFFF},
        {"reset keeps the enables it writes", {0xE0000000}, false, 0x9604FFFF},
        {"a command collecting parameters", {0x38000002}, true, 0xA6040001},
        {"reset cancels it", {0x38000002}, true, 0x8604FFFF},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        mdec_init();
        for (uint32_t w : r.words)
            r.data ? send(w) : control(w);
        // A row holds either control or data words, and this case needs a data word followed by a
        // control reset. It is recognised by its name, so renaming the row means changing this
        // string as well.
        if (std::string(r.name) == "reset cancels it")
            control(0x80000000);
        EXPECT_EQ(status(), r.want);
        // Must follow the status read, whose value it is compared with.
        EXPECT_EQ(state().last_status, r.want);
    }
}

TEST_F(Mdec, ParameterCountDown)
{
    send(0x30000004);
    // The low half holds the words still wanted minus one: 3, 2, 1, 0, then 0xFFFF when idle.
    // After the pass with 0, left wraps to 0xFFFFFFFF and left + 1 is 0, which ends the loop.
    for (uint32_t left = 3; left + 1 > 0; --left) {
        EXPECT_EQ(status() & 0xFFFF, left);
        EXPECT_TRUE(status() & (1u << 29)) << "busy";
        send(0);
    }
    EXPECT_EQ(status() & 0xFFFF, 0xFFFFu);
    EXPECT_FALSE(status() & (1u << 29));
}

TEST_F(Mdec, TableCommandsTakeTheirHalfwords)
{
    // 0x40000000: 32 halfwords, chroma becomes a copy of luma.
    send(0x40000000);
    // Sixteen words carry 64 bytes, low byte first: word 0 gives 1 to 4 and word 15 gives 61 to
    // 64. No byte carries into the next.
    for (uint32_t i = 0; i < 16; ++i) {
        EXPECT_TRUE(state().busy) << "word " << i;
        send(0x04030201u + 0x04040404u * i);
    }
    EXPECT_FALSE(state().busy);
    std::vector<uint8_t> snap = snapshot();
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(snap[68 + i], i + 1) << "luma " << i;
        EXPECT_EQ(snap[132 + i], i + 1) << "chroma " << i;
    }
    // 0x40000001: 64 halfwords, luma then chroma.
    send(0x40000001);
    // Word i repeats the byte 0x80 + i four times. Luma takes words 0 to 15, so chroma starts with
    // 0x90 and ends with 0x9F.
    for (uint32_t i = 0; i < 32; ++i)
        send(0x80808080u + 0x01010101u * i);
    EXPECT_FALSE(state().busy);
    snap = snapshot();
    EXPECT_EQ(snap[68], 0x80);
    EXPECT_EQ(snap[132], 0x80 + 16);
    EXPECT_EQ(snap[132 + 63], 0x80 + 31);
    // Scale: halfword j = 8 j is stored at 8 (j mod 8) + j / 8 as j.
    send(0x60000000);
    // Each entry loses its low three bits, so 8 * j is stored as j. Halfword 1 lands at index 8
    // and halfword 8 at index 1: the matrix is stored transposed.
    for (uint32_t j = 0; j < 64; j += 2)
        send((8 * j) | (8 * (j + 1)) << 16);
    snap = snapshot();
    for (uint32_t j = 0; j < 64; ++j) {
        const size_t o = 196 + 2 * (8 * (j % 8) + j / 8);
        EXPECT_EQ(snap[o] | snap[o + 1] << 8, int(j)) << "halfword " << j;
    }
    // A negative matrix entry shifts arithmetically.
    send(0x60000000);
    // 0xFFF0 is -16, and -16 >> 3 is -2, stored as 0xFFFE; a logical shift would give 0x1FFE.
    send(0x0000FFF0u);
    for (int i = 1; i < 32; ++i)
        send(0);
    snap = snapshot();
    EXPECT_EQ(snap[196] | snap[197] << 8, 0xFFFE);
}

TEST_F(Mdec, CommandsThatEndAtOnce)
{
    const uint32_t count = mdec_get_decode_count();
    // A decode of zero words, then operations 0, 4, 5, 6 and 7. They go to the data port, where
    // 0x80000000 is a command and not a reset.
    for (uint32_t word : {0x30000000u, 0x00000000u, 0x80000000u, 0xA0000000u, 0xC0000000u, 0xE6000000u}) {
        SCOPED_TRACE(word);
        mdec_debug_clear();
        send(word);
        EXPECT_FALSE(state().busy);
        EXPECT_EQ(state().expected_halfwords, 0u);
        EXPECT_EQ(event_kinds(), std::vector<uint32_t>{4});
        EXPECT_EQ(events()[0].value, word);
        // For example, 0x30000000 has bit 28 set and bit 27 clear, so the depth becomes 2 although
        // nothing is decoded.
        EXPECT_EQ(state().output_depth, (word >> 27) & 3) << "the flags of the word stay";
    }
    EXPECT_EQ(mdec_get_decode_count(), count);
    EXPECT_EQ(state().decode_stop_reason, 0u);
}

TEST_F(Mdec, OutputSizes)
{
    struct Row {
        const char *name;
        uint32_t depth;
        uint32_t units; // macroblocks (colour) or blocks (monochrome)
        uint32_t bytes;
    };
    // A colour macroblock is 256 pixels: 512 bytes at 15 bits and 768 at 24 bits, so 384 of them
    // give 196608 and 294912. Both monochrome depths give 64 bytes a block.
    const Row rows[] = {
        {"15-bit, 384 macroblocks", 3, 384, 196608},
        {"24-bit, 384 macroblocks", 2, 384, 294912},
        {"monochrome depth 0", 0, 10, 640},
        {"monochrome depth 1", 1, 10, 640},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        mdec_init();
        decode(r.depth, dc_blocks(r.depth >= 2 ? 6 * r.units : r.units));
        EXPECT_EQ(state().output_size, r.bytes);
        EXPECT_EQ(state().decode_macroblocks, r.units);
        EXPECT_EQ(state().decode_stop_reason, 1u);
        EXPECT_EQ(drain().size(), r.bytes);
    }
}

// After start-up the matrix is all zero, so every sample is 0.
TEST_F(Mdec, PowerOnOutputIsMidGrey)
{
    struct Row {
        const char *name;
        uint32_t depth;
        bool is_signed, bit15;
        std::vector<uint8_t> unit; // the repeating output bytes
    };
    // Unsigned 15-bit grey is 0x4210, stored low byte first as 0x10, 0x42; bit 15 makes it 0xC210.
    const Row rows[] = {
        {"monochrome unsigned", 0, false, false, {0x80}},
        {"monochrome signed", 1, true, false, {0x00}},
        {"24-bit unsigned", 2, false, false, {0x80}},
        {"24-bit signed", 2, true, false, {0x00}},
        {"15-bit unsigned", 3, false, false, {0x10, 0x42}},
        {"15-bit signed", 3, true, false, {0x00, 0x00}},
        {"15-bit unsigned, bit 15", 3, false, true, {0x10, 0xC2}},
        {"15-bit signed, bit 15", 3, true, true, {0x00, 0x80}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        mdec_init();
        // The DC is nonzero on purpose: the grey must come from the zero matrix, not from zero
        // input.
        decode(r.depth, dc_blocks(6, 0x0123), r.is_signed, r.bit15);
        const std::vector<uint8_t> out = drain();
        // Without this check an empty output would pass the loop below.
        ASSERT_FALSE(out.empty());
        for (size_t i = 0; i < out.size(); ++i)
            ASSERT_EQ(out[i], r.unit[i % r.unit.size()]) << "byte " << i;
    }
}

TEST_F(Mdec, StopReasons)
{
    struct Row {
        const char *name;
        uint32_t halfwords; // of a stream of DC-only blocks (2 halfwords each)
        uint32_t reason, macroblocks, blocks;
    };
    // Blocks come in the order Cr, Cb, then four Y. 22 halfwords are 11 blocks: one macroblock of
    // six and five blocks of the next, so the input ends after Y3. In the cut rows the reason is 2
    // plus the blocks of the unfinished macroblock, here 7.
    const Row rows[] = {
        {"ends with the last macroblock", 24, 1, 2, 12},
        {"cut after Cr", 14, 3, 1, 7},
        {"cut after Cb", 16, 4, 1, 8},
        {"cut after Y3", 22, 7, 1, 11},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        mdec_init();
        std::vector<uint16_t> h = dc_blocks(r.halfwords / 2);
        decode(2, h);
        const MdecDebugState s = state();
        EXPECT_EQ(s.decode_stop_reason, r.reason);
        EXPECT_EQ(s.decode_macroblocks, r.macroblocks);
        EXPECT_EQ(s.decode_blocks, r.blocks);
        EXPECT_EQ(s.output_size, 768 * r.macroblocks) << "a partial macroblock writes nothing";
        EXPECT_EQ(s.decode_input_pos, r.halfwords);
        EXPECT_EQ(s.decode_input_end, r.halfwords);
    }
}

TEST_F(Mdec, DataReadsPastTheEnd)
{
    EXPECT_EQ(mdec_read(kData), 0u);
    EXPECT_EQ(mdec_read(kData), 0u);
    // Reads of the empty port return 0 but still count, both as underflows and as words out. The
    // underflow event (11) is recorded for the first one alone.
    EXPECT_EQ(state().dma_read_underflows, 2u);
    EXPECT_EQ(state().dma_out_words, 2u);
    EXPECT_EQ(event_kinds(), (std::vector<uint32_t>{11, 10, 10})) << "underflow once, drained each time";
    EXPECT_EQ(events()[0].value, 1u);

    // A decode starts the counts over; the last word reads, then the port is empty again.
    mdec_debug_clear();
    decode(0, dc_blocks(1));
    EXPECT_EQ(state().dma_read_underflows, 0u);
    // One monochrome block is 64 bytes, so the sixteenth read takes the last word and drops the
    // buffer. A seventeenth read underflows again.
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(mdec_read(kData), 0x80808080u);
    EXPECT_EQ(state().output_size, 0u) << "drained output is dropped";
    const std::vector<uint32_t> kinds = event_kinds();
    // Command accepted, decode finished, command ended, output drained; the decode and the drain
    // both carry the 64 bytes as their value.
    EXPECT_EQ(kinds, (std::vector<uint32_t>{3, 5, 4, 10}));
    EXPECT_EQ(events()[1].value, 64u);
    EXPECT_EQ(events()[3].value, 64u);
    EXPECT_EQ(mdec_read(kData), 0u);
    EXPECT_EQ(state().dma_read_underflows, 1u);
}

TEST_F(Mdec, DmaReadinessAndBlockWrites)
{
    control(0x60000000);
    // Two commands and their parameters in one block; the decode's output stops the block.
    std::vector<uint32_t> words = {0x40000000};
    for (int i = 0; i < 16; ++i)
        words.push_back(0x01010101);
    words.push_back(decode_word(0, 1));
    words.push_back(0xFE000000); // DC 0 and the end code
    words.push_back(0x40000000); // not taken while output waits
    // The block is 20 words and 19 are taken: the return value tells the caller where to resume,
    // and the last command has to be offered again once the output is read.
    EXPECT_EQ(mdec_dma_write_words(words.data(), uint32_t(words.size())), words.size() - 1);
    EXPECT_EQ(mdec_dma_write_ready(), 0);
    EXPECT_EQ(mdec_dma_read_ready(), 1);
    EXPECT_EQ(status() & 0xD8000000u, 0x48000000u) << "output waiting: data-out request, input full, no data-in request";
    EXPECT_EQ(mdec_dma_write_words(words.data() + words.size() - 1, 1), 0u);
    uint32_t out[20];
    // Twenty words are asked for, but one block holds 16. Reading the last of them lets DMA input
    // continue.
    EXPECT_EQ(mdec_dma_read_words(out, 20), 16u);
    EXPECT_EQ(mdec_dma_write_ready(), 1);
    // A partial block: parameters arrive over several calls.
    send(decode_word(0, 2));
    // Two parameter words are four halfwords, so one word leaves the command busy with a count of
    // 2.
    EXPECT_EQ(mdec_dma_write_words(words.data() + 1, 1), 1u);
    EXPECT_EQ(state().input_count, 2u);
    // Of the five words offered, the first completes the command and starts the decode.
    EXPECT_EQ(mdec_dma_write_words(words.data() + 1, 5), 1u) << "the output stops the rest";
    EXPECT_EQ(state().busy, 0u);
    EXPECT_EQ(mdec_dma_write_words(nullptr, 4), 0u);
}

TEST_F(Mdec, CpuWritesAreTakenWhileOutputWaits)
{
    decode(0, dc_blocks(1));
    ASSERT_TRUE(mdec_dma_read_ready());
    EXPECT_EQ(mdec_dma_write_ready(), 0);
    decode(0, dc_blocks(2));
    // Two blocks are 128 bytes; output added to the unread block would make 192.
    EXPECT_EQ(state().output_size, 128u) << "the new decode replaced the unread output";
}

// 16- and 8-bit writes through the bus write only their own bytes: nothing is read back, so no
// output word is consumed and the status bits never come back as a reset or a command.
TEST_F(Mdec, NarrowBusWrites)
{
    memory_reset();
    send(0x30000004);
    // The reset bit is bit 31, which lies in the upper half and is not part of this write.
    psx_write_half(kStatus, 0x0000);
    EXPECT_TRUE(state().busy) << "a low-half control write does not reset";
    psx_write_byte(kStatus + 1, 0x00);
    EXPECT_TRUE(state().busy);
    // A write at offset 2 lands in the upper half, so 0x6000 acts as 0x60000000 and sets both
    // enables.
    psx_write_half(kStatus + 2, 0x6000);
    EXPECT_EQ(state().enable_dma_in, 1u);
    EXPECT_EQ(state().enable_dma_out, 1u);
    EXPECT_TRUE(state().busy);
    psx_write_byte(kStatus, 0xFF);
    EXPECT_EQ(state().enable_dma_in, 1u) << "bytes outside the lane keep the enables";
    // The enables come from the same half as the reset bit, and they are clear in 0x8000, so the
    // reset also turns them off.
    psx_write_half(kStatus + 2, 0x8000);
    EXPECT_FALSE(state().busy) << "bit 31 in the written half resets";
    EXPECT_EQ(state().enable_dma_in, 0u);

    decode(0, dc_blocks(1));
    const uint32_t pos = state().output_pos;
    psx_write_byte(kData + 1, 0x00); // a command word of operation 0
    EXPECT_EQ(state().output_pos, pos) << "no output word consumed";
    EXPECT_EQ(state().dma_out_words, 0u);
    EXPECT_EQ(state().command, 0u);
    // Shifted into the upper half, this starts a luma-only table of 32 halfwords, even though
    // decoded output is still unread.
    psx_write_half(kData + 2, 0x4000); // quantisation command word 0x40000000
    EXPECT_TRUE(state().busy);
    EXPECT_EQ(state().expected_halfwords, 32u);
    // Narrow reads shift the addressed bytes down; a data read consumes a whole word.
    control(0x80000000);
    // The reset just before brings the status back to 0x8604FFFF, whose upper half and top byte
    // are read here.
    EXPECT_EQ(psx_read_half(kStatus + 2), 0x8604u);
    EXPECT_EQ(psx_read_byte(kStatus + 3), 0x86u);
    memory_reset();
}

TEST_F(Mdec, RecentlyActiveWindow)
{
    EXPECT_FALSE(mdec_recently_active(30)) << "no colour decode yet";
    EXPECT_EQ(mdec_color_age_cycles(), -1);
    decode(0, dc_blocks(1));
    EXPECT_FALSE(mdec_recently_active(30)) << "monochrome decodes do not count";
    EXPECT_EQ(mdec_color_decode_count(), 0u);
    // Colour decodes stamp this clock value, and the rows below move the clock relative to it.
    const uint64_t at = psx_cycle_count;
    decode(3, dc_blocks(6));
    EXPECT_EQ(mdec_color_decode_count(), 1u);
    struct Row {
        uint32_t n;
        uint64_t after;
        bool want;
    };
    // The window includes its last cycle. Both limits fit 169344 * (2n + 1): for n = 24 that is
    // 169344 * 49 = 8297856, and one cycle more is too late.
    const Row rows[] = {
        {24, 8297856, true}, {24, 8297857, false}, {0, 169344, true}, {0, 169345, false}, {2, 0, true},
    };
    for (const Row &r : rows) {
        psx_cycle_count = at + r.after;
        EXPECT_EQ(mdec_recently_active(r.n), r.want) << "n " << r.n << " after " << r.after;
        EXPECT_EQ(mdec_color_age_cycles(), int64_t(r.after));
    }
    // A clock behind the stamp must give -1 and not a huge unsigned age.
    psx_cycle_count = at - 1;
    EXPECT_FALSE(mdec_recently_active(24)) << "the clock behind the stamp";
    EXPECT_EQ(mdec_color_age_cycles(), -1);
    // A decode cut short still stamps.
    psx_cycle_count = at + 5;
    // Three of the six blocks make no whole macroblock, yet the decode is stamped and counted.
    decode(2, dc_blocks(3));
    EXPECT_EQ(mdec_color_age_cycles(), 0);
    EXPECT_EQ(mdec_color_decode_count(), 2u);
}

TEST_F(Mdec, TraceRingCopyAndQuietMode)
{
    control(0x80000000);
    // A control write with bit 31 records two events, the write and then the reset.
    EXPECT_EQ(event_kinds(), (std::vector<uint32_t>{1, 2}));
    mdec_debug_dma_in_start(0x1000, 7);
    mdec_debug_dma_in_end(0x101C, 7);
    mdec_debug_dma_out_start(0x2000, 3);
    mdec_debug_dma_out_end(0x200C, 3);
    std::vector<MdecTraceEvent> e = events();
    ASSERT_EQ(e.size(), 6u);
    for (size_t i = 0; i < e.size(); ++i)
        EXPECT_EQ(e[i].seq, i);
    EXPECT_EQ(e[2].kind, 6u);
    EXPECT_EQ(e[2].value, 7u);
    EXPECT_EQ(e[5].kind, 9u);
    EXPECT_EQ(state().dma_in_words, 7u);

    // Quiet mode: nothing recorded, counters still move.
    debug_server_set_fmv_quiet(1);
    // The end call does the counting, 7 + 5 = 12 words, with no start call before it.
    mdec_debug_dma_in_end(0, 5);
    control(0);
    EXPECT_EQ(mdec_debug_get_event_total(), 6u);
    EXPECT_EQ(state().dma_in_words, 12u);
    debug_server_set_fmv_quiet(0);

    // The ring keeps the newest 4,096; copies are bounded by the range and max.
    mdec_debug_clear();
    for (uint32_t i = 0; i < kMdecTraceSize + 10; ++i)
        mdec_debug_dma_out_start(0, i);
    EXPECT_EQ(mdec_debug_get_event_total(), uint64_t(kMdecTraceSize) + 10);
    std::vector<MdecTraceEvent> all(kMdecTraceSize + 10);
    // The array is larger than the ring, so the ring sets the limit. Events 0 to 9 have been
    // overwritten and the copy begins at the oldest kept, 10.
    EXPECT_EQ(mdec_debug_copy_events(0, ~0ull, all.data(), uint32_t(all.size())), kMdecTraceSize);
    EXPECT_EQ(all[0].seq, 10u);
    EXPECT_EQ(all[0].value, 10u);
    MdecTraceEvent two[2];
    EXPECT_EQ(mdec_debug_copy_events(100, 200, two, 2), 2u);
    EXPECT_EQ(two[1].seq, 101u);
    // Event 4100 is in the ring, which ends at 4105, so a result of 0 shows that the upper bound
    // is exclusive.
    EXPECT_EQ(mdec_debug_copy_events(4100, 4100, two, 2), 0u);
    EXPECT_EQ(mdec_debug_copy_events(0, ~0ull, nullptr, 2), 0u);
    EXPECT_EQ(mdec_debug_copy_events(0, ~0ull, two, 0), 0u);
    mdec_debug_clear();
    EXPECT_EQ(mdec_debug_get_event_total(), 0u);
    EXPECT_TRUE(events().empty());
}

TEST_F(Mdec, EventRecordsCarryTheState)
{
    // A nonzero frame number, 0x23456789 after the mask, shows that events record the frame. The
    // fixture does not reset this global, so the test clears it at the end.
    s_frame_count = 0x123456789u & 0xFFFFFFFFu;
    send(0x30000002);
    // The low halfword is read first, so the stream is FE00, 0, FE00, 0. An end code in front of a
    // block is skipped as padding.
    send(0x0000FE00); // padding, Cr's DC
    send(0x0000FE00); // Cr's end, Cb's DC
    const std::vector<MdecTraceEvent> e = events();
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].kind, 3u);
    EXPECT_EQ(e[0].expected_halfwords, 4u);
    EXPECT_EQ(e[1].kind, 5u);
    EXPECT_EQ(e[1].blocks, 2u) << "Cr took three halfwords, Cb found one";
    EXPECT_EQ(e[1].stop_reason, 4u);
    // The decode event is recorded while the four halfwords are still counted; by the end event
    // the count is back to 0.
    EXPECT_EQ(e[1].input_count, 4u);
    EXPECT_EQ(e[2].kind, 4u);
    EXPECT_EQ(e[2].command, 0x30000002u);
    EXPECT_EQ(e[2].input_count, 0u);
    EXPECT_EQ(e[2].frame, s_frame_count);
    s_frame_count = 0;
}

} // namespace

// Tests of precise slices: the per-block decision (mode, exception, event distance and margin), an
// interrupt taken before a block's first instruction, the end at a callee's entry, an unsupported
// instruction, and the switch's environment rule. The guest code is hand-assembled MIPS in a
// registered text image; the interrupt reaches a RAM handler that the interpreter runs.
#include "runtime/core/precise_slice.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "interp_test_support.h"
#include "runtime/core/interrupts.h"

namespace {

// The block begins 16 bytes into the first row's range, not at a row start. kCallee has a row of
// its own.
constexpr uint32_t kBlock = 0x80030010u;
constexpr uint32_t kCallee = 0x80030080u;

// Serves as the native function of both rows. It sets pc to 0, so a test that expects pc to equal
// kCallee would fail if the slice ran the stub instead of stopping at the entry.
void native_stub(CPUState *state) { state->pc = 0; }

const PsxImageRow kRows[] = {{0x80030000u, 0, 0, 1, native_stub}, {kCallee, 0, 1, 1, native_stub}};
const PsxCodeRange kRanges[] = {{0x80030000u, 0x80}, {kCallee, 0x80}};
// One entry per instruction word of the 0x100-byte text. SetUp stores the row number plus one at
// each row's first word: 1 at offset 0, 2 at offset 0x80.
uint16_t g_index[0x100 / 4];
const PsxGameImage kImage = {kRows, 2, g_index, 0x30000, 0x100 / 4, kRanges, 2, 0x30000, 0x30100};

class PreciseSlice : public ::testing::Test {
protected:
    CPUState cpu;
    void SetUp() override
    {
        interp_test_reset(cpu);
        psx_precise_slice_reset();
        unsetenv("PSX_PRECISE_ALWAYS");
        unsetenv("PSX_PRECISE_MARGIN");
        g_index[0] = 1;
        g_index[0x80 / 4] = 2;
        // 0x80030010: five times addiu t0, t0, 1; jal callee; nop. 0x80030030: an unsupported word.
        for (uint32_t i = 0; i < 5; ++i)
            ram_store_word(kBlock + 4 * i, 0x25080001u);
        // A JAL holds the word index of its target: 0x30080 >> 2 is 0xC020, which gives the word
        // 0x0C00C020.
        ram_store_word(kBlock + 20, 0x0C000000u | ((kCallee & 0x0FFFFFFFu) >> 2));
        ram_store_word(kBlock + 24, 0);
        ram_store_word(0x80030030u, 0xFC000000u);
        ram_store_word(kCallee, 0x03E00008u); // jr ra
        ram_store_word(kCallee + 4, 0);
        psx_game_image_register(&kImage);
        dirty_ram_register_text_image(0x80030000u, memory_get_ram_ptr() + 0x30000, 0x100);
        g_psx_precise_slice = 1;
        cpu.gpr[29] = 0x801FFF00u;
    }
    // The image registration and the margin variable outlive the fixture object, so both are
    // undone here. The margin table, for one, leaves its last row's value set.
    void TearDown() override
    {
        psx_precise_slice_reset();
        psx_game_image_register(nullptr);
        unsetenv("PSX_PRECISE_MARGIN");
    }
    // The next VBlank exactly `cycles` away, its interrupt enabled in I_MASK.
    void vblank_in(uint32_t cycles)
    {
        i_mask = 1;
        psx_devices_service_to_now();
        // The devices are brought up to date first, so the distance counts from the present cycle.
        // With a distance of 1000 and a request of 10, time advances by 990. The check before the
        // subtraction keeps it from wrapping.
        const uint32_t d = cycles_to_next_event();
        ASSERT_GT(d, cycles);
        psx_advance_cycles(d - cycles);
        psx_devices_service_to_now();
        ASSERT_EQ(cycles_to_next_event(), cycles);
    }
};

TEST_F(PreciseSlice, OffOrInsideAnExceptionEveryBlockRunsNatively)
{
    g_psx_precise_slice = 0;
    EXPECT_EQ(psx_slice_block_impl(&cpu, kBlock, 5, 1), 0);
    g_psx_precise_slice = 1;
    in_exception = 1;
    // With the same arguments and the mode on, CallEndsTheSliceAtTheCalleeEntry gets 1, so the
    // exception flag alone accounts for the 0 here.
    EXPECT_EQ(psx_slice_block_impl(&cpu, kBlock, 5, 1), 0);
    in_exception = 0;
    EXPECT_EQ(g_slice_fired, 0u);
}

TEST_F(PreciseSlice, EventDistanceAgainstBlockLengthAndMargin)
{
    struct Row {
        const char *margin;
        int want;
    };
    // The block is 5 long and the event 10 away. Margin 5 reaches it (5 + 5 = 10) and starts a
    // slice; margin 4 gives 9 and stays native. A negative margin gives the same result as none.
    const Row rows[] = {{nullptr, 0}, {"6", 1}, {"5", 1}, {"4", 0}, {"-3", 0}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.margin ? r.margin : "(no margin)");
        // Repeating SetUp puts g_slice_fired back to zero, so it can be compared with this row
        // alone. It must precede setenv, because it also unsets the margin.
        SetUp();
        if (r.margin)
            setenv("PSX_PRECISE_MARGIN", r.margin, 1);
        vblank_in(10);
        EXPECT_EQ(psx_slice_block_impl(&cpu, kBlock, 5, 0), r.want);
        EXPECT_EQ(g_slice_fired, uint64_t(r.want));
    }
}

TEST_F(PreciseSlice, InterruptPendingAtEntryIsTakenBeforeTheBlock)
{
    interp_test_install_irq_handler();
    // Bit 0 of the status register enables interrupts and bit 10 unmasks the hardware interrupt
    // line. Together with bit 0 in both I_MASK and I_STAT this makes the interrupt deliverable at
    // once.
    cpu.cop0[12] = 0x401u;
    i_mask = 1;
    i_stat = 1;
    ASSERT_EQ(psx_slice_block_impl(&cpu, kBlock, 5, 0), 1);
    EXPECT_EQ(g_slice_entry_deliverable, 1);
    EXPECT_EQ(g_slice_irq_taken, 1u);
    EXPECT_EQ(g_slice_last_committed, kBlock) << "taken before the first instruction";
    EXPECT_EQ(ram_word_at(0x80000F00u), 1u) << "the handler ran once";
    EXPECT_EQ(cpu.gpr[8], 5u) << "then the whole block ran";
    EXPECT_EQ(cpu.pc, kCallee);
    EXPECT_EQ(g_slice_exit_reason, uint32_t(kSliceExitDispatch));
    EXPECT_EQ(g_slice_exit_want, 1u);
    EXPECT_EQ(g_precise_mode, 0) << "restored on exit";
}

TEST_F(PreciseSlice, CallEndsTheSliceAtTheCalleeEntry)
{
    ASSERT_EQ(psx_slice_block_impl(&cpu, kBlock, 5, 1), 1);
    EXPECT_EQ(cpu.pc, kCallee);
    // The JAL sits at kBlock + 20 and its delay slot at + 24, so the return address is the word
    // after them.
    EXPECT_EQ(cpu.gpr[31], kBlock + 28) << "the JAL linked";
    EXPECT_EQ(g_slice_exit_reason, uint32_t(kSliceExitDispatch));
    EXPECT_EQ(g_slice_exit_dispatchable, 1u);
    EXPECT_EQ(g_slice_irq_taken, 0u);
}

TEST_F(PreciseSlice, UnsupportedInstructionLeavesPcAtIt)
{
    ASSERT_EQ(psx_slice_block_impl(&cpu, 0x80030030u, 1, 1), 1);
    EXPECT_EQ(g_slice_exit_reason, uint32_t(kSliceExitUnsupported));
    EXPECT_EQ(cpu.pc, 0x80030030u);
    // The stop is reported through the exit reason; this flag must stay clear.
    EXPECT_EQ(g_unsupported_seen, 0);
}

TEST_F(PreciseSlice, OnlyALeadingOneSwitchesTheModeOn)
{
    // The enabling row comes first, so the rows after it also show that the mode is switched back
    // off.
    const std::pair<const char *, int> rows[] = {{"1", 1}, {"yes", 0}, {"0", 0}, {"", 0}};
    for (const auto &[value, want] : rows) {
        setenv("PSX_PRECISE_SLICE", value, 1);
        EXPECT_STREQ(psx_precise_slice_init_from_env(), value);
        EXPECT_EQ(g_psx_precise_slice, want) << value;
    }
    unsetenv("PSX_PRECISE_SLICE");
    EXPECT_EQ(psx_precise_slice_init_from_env(), nullptr);
    EXPECT_EQ(g_psx_precise_slice, 0);
}

} // namespace

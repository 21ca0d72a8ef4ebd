// Differential tests of the interpreter: our own C programs built for the host and cross-compiled into
// PS-X EXEs that run interpreted under the scheduler to their top-level return; the mailbox must hold
// the host build's results. Hand-written MIPS covers what C never shows (delay slots, DIV edge
// results), a VBlank reaching a RAM exception handler during an interpreted loop, and calls from
// interpreted code into native code.
#include <gtest/gtest.h>

#include <vector>

#include "interp_fixture/diff_prog.h"
#include "interp_test_support.h"
#include "runtime/core/dirty_ram_dispatch.h"
#include "runtime/core/interp_call.h"
#include "runtime/core/interpreter.h"

// Runs cross-compiled guest programs through the interpreter and checks the results they leave in
// a RAM mailbox. The fixture resets the machine, loads an EXE, runs the scheduler until it returns
// and then reads the mailbox back. Expected values come from calling the same C code on the host,
// or from fixed tables and bounds where no host build applies. Handlers and native code are set up
// after the fixture's reset and before the run.
extern "C" int arith_run(uint32_t *out);
extern "C" int control_run(uint32_t *out);

namespace {

class InterpDiff : public ::testing::Test {
protected:
    CPUState cpu{};
    void SetUp() override { interp_test_reset(cpu); }

    // A failed ASSERT here returns from this helper only, so the calling test carries on and its
    // own size check has to stop it.
    void run_exe(const char *path)
    {
        std::string err;
        ASSERT_TRUE(interp_test_load_exe(cpu, path, err)) << err;
        psx_scheduler_run(&cpu);
        ASSERT_EQ(ram_word_at(DIFF_MAILBOX), DIFF_MAGIC) << path << " did not finish";
    }

    // Word 0 holds the magic, word 1 the result count and the results start at word 2, so result 3
    // is read from DIFF_MAILBOX + 20. The cap keeps a corrupt count from reading past the mailbox.
    std::vector<uint32_t> mailbox()
    {
        const uint32_t n = ram_word_at(DIFF_MAILBOX + 4);
        std::vector<uint32_t> v;
        for (uint32_t i = 0; i < n && i < DIFF_MAX_RESULTS; ++i)
            v.push_back(ram_word_at(DIFF_MAILBOX + 8 + 4 * i));
        return v;
    }
};

struct DiffCase {
    const char *name;
    const char *exe;
    int (*host)(uint32_t *out);
};

TEST_F(InterpDiff, ProgramsMatchTheirHostBuild)
{
    const DiffCase cases[] = {
        {"arith", VM_INTERP_ARITH_EXE, arith_run},
        {"control", VM_INTERP_CONTROL_EXE, control_run},
    };
    for (const DiffCase &c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once per test, not once per program, so each pass of the loop needs its own
        // reset.
        interp_test_reset(cpu);
        run_exe(c.exe);
        // The host function writes into a full-size buffer and returns how many results it wrote;
        // the resize then drops the unused tail.
        std::vector<uint32_t> want(DIFF_MAX_RESULTS);
        want.resize(size_t(c.host(want.data())));
        const std::vector<uint32_t> got = mailbox();
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i)
            EXPECT_EQ(got[i], want[i]) << "result " << i;
        // Equal results alone would not show that the code was interpreted, so the instruction
        // count is checked too.
        EXPECT_GT(g_dirty_ram_insns_run, 1000u);
        EXPECT_EQ(g_unsupported_seen, 0);
    }
}

TEST_F(InterpDiff, HandWrittenR3000Behaviours)
{
    run_exe(VM_INTERP_R3000_EXE);
    struct Row {
        const char *what;
        uint32_t want;
    };
    // Rows follow the order in which the program stores its results. For the MULT rows, 7 *
    // 0x10000001 is 0x70000007, whose 64-bit negation has low word 0x8FFFFFF9 and high word
    // 0xFFFFFFFF.
    const Row rows[] = {
        {"kernel load: next instruction sees the old value", 5},
        {"kernel load: the one after sees the new value", 0x44332211u},
        {"LWL after LW of the same register merges the loaded value", 0x66552211u},
        {"a load of an equal value holds nothing", 0x44332211u},
        {"load into r0", 0},
        {"taken branch runs its delay slot", 11},
        {"not-taken branch runs its delay slot and falls through", 321},
        {"JAL delay slot and return to pc + 8", 7},
        {"BLTZAL not taken links pc + 8", 0},
        {"DIV 5 / 0 lo", 0xFFFFFFFFu},
        {"DIV 5 / 0 hi", 5},
        {"DIV -5 / 0 lo", 1},
        {"DIV -5 / 0 hi", 0xFFFFFFFBu},
        {"DIV 0x80000000 / -1 lo", 0x80000000u},
        {"DIV 0x80000000 / -1 hi", 0},
        {"DIVU 7 / 0 lo", 0xFFFFFFFFu},
        {"DIVU 7 / 0 hi", 7},
        {"MULT -7 * 0x10000001 lo", 0x8FFFFFF9u},
        {"MULT -7 * 0x10000001 hi", 0xFFFFFFFFu},
        {"ADD 0x7FFFFFFF + 1 wraps", 0x80000000u},
    };
    const std::vector<uint32_t> got = mailbox();
    ASSERT_EQ(got.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(got[i], rows[i].want) << rows[i].what;
}

TEST_F(InterpDiff, VBlankReachesRamHandlerWhileInterpretedCodeLoops)
{
    interp_test_install_irq_handler();
    run_exe(VM_INTERP_IRQ_EXE);
    const std::vector<uint32_t> got = mailbox();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_GE(got[0], 3u) << "interrupts delivered to the handler";
    EXPECT_LT(got[1], 4000000u) << "the loop ended on the handler's count, not its bound";
    EXPECT_LE(g_dirty_pump_max_gap_insns, 4096u);
}

TEST_F(InterpDiff, JalAndJalrIntoNativeCodeReturnIntoInterpretation)
{
    interp_test_register_native_image();
    run_exe(VM_INTERP_NATIVE_EXE);
    const std::vector<uint32_t> got = mailbox();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], 501u) << "JAL";
    EXPECT_EQ(got[1], 701u) << "JALR";
    EXPECT_EQ(got[2], 0x5AFEu);
    // Both must be back at zero once the calls into native code have unwound.
    EXPECT_EQ(g_mixed_depth, 0);
    EXPECT_EQ(g_psx_call_bail, 0);
}

} // namespace

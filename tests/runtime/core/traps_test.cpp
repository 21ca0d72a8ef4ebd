// Tests of the fatal traps (break, overflow, misaligned access, unknown dispatch target) and their
// one-line reports in psx_crash.txt, and of the jump stubs an unknown target may hold.
#include <cstdlib>

#include <gtest/gtest.h>

#include "runtime/core/dirty_ram_dispatch.h"
#include "runtime/core/traps.h"
#include "test_bios.h"

namespace {

// EXPECT_EXIT runs the trap in a child process, so the exit does not end the test run and the
// parent's cpu stays unchanged for the next row. The report file is on disk and can be read by the
// parent afterwards.
TEST(TrapsDeathTest, FatalTrapsWriteTheirReport)
{
    CPUState cpu;
    test_bios_install(cpu, {});
    cpu.pc = 0x80012000u;
    struct Row {
        const char *name;
        void (*trap)(CPUState *);
        const char *line;
    };
    // The break report prints the address passed as an argument, while the overflow report takes
    // it from cpu.pc; the two values differ here so that a mix-up would show.
    const Row rows[] = {
        {"break", [](CPUState *st) { psx_break(st, 0x1C00, 0x80012345u); }, "BREAK @ PC=0x80012345, code=0x01C00"},
        {"overflow", [](CPUState *st) { psx_arith_overflow(st); }, "OVERFLOW @ PC=0x80012000"},
        {"misaligned dispatch", [](CPUState *st) { psx_unknown_dispatch(st, 0x80010002u, 0x10002u); },
         "DISPATCH FATAL: misaligned target 0x80010002"},
    };
    for (const Row &r : rows) {
        crash_file_reset();
        // The expected line serves twice: as the pattern for the child's error output and, below,
        // as the text the crash file must begin with.
        EXPECT_EXIT(r.trap(&cpu), ::testing::ExitedWithCode(1), r.line) << r.name;
        EXPECT_EQ(read_crash_file().rfind(r.line, 0), 0u) << r.name;
    }
}

TEST(TrapsDeathTest, MisalignedAccessReport)
{
    CPUState cpu;
    test_bios_install(cpu, {});
    cpu.gpr[31] = 0x80010100u;
    // The report reads this word out of guest RAM. The word after it is left alone and is expected
    // as 0.
    ram_w(0x800DFEE0u, 0xCAFE0000u);
    crash_file_reset();
    EXPECT_EXIT(psx_unaligned_access(&cpu, 0x80000002u, 0x80010000u), ::testing::ExitedWithCode(1),
                "ADEL: addr=0x80000002 PC=0x80010000 ra=0x80010100");
    const std::string report = read_crash_file();
    EXPECT_NE(report.find("Callback table at 0x800DFEE0: [0]=0xCAFE0000 [1]=0x00000000"), std::string::npos);
    EXPECT_NE(report.find("\n  Mask=0x00000000 s0="), std::string::npos);
}

TEST(UnknownDispatch, StubsAreFollowed)
{
    struct Row {
        const char *name;
        std::vector<uint32_t> words;
        uint32_t expect_pc;
    };
    // The two lui rows differ only in how 0xFFF0 is extended: addiu adds it as -16 and gives
    // 0x8000FFF0, ori keeps it unsigned and gives 0x8001FFF0. In the jump table row t1 = 2 is
    // scaled to 8, so the target is loaded from 0x80020008.
    const Row rows[] = {
        {"jr t1", {0x01200008u}, 0x80055550u},
        {"j target", {0x08004000u}, 0x80010000u},
        {"addiu/jr", {0x24090123u, 0x01200008u, 0x240A0044u}, 0x123u},
        {"lui/addiu/jr", {0x3C088001u, 0x2508FFF0u, 0x01000008u}, 0x8000FFF0u},
        {"lui/ori/jr", {0x3C088001u, 0x3508FFF0u, 0x01000008u}, 0x8001FFF0u},
        {"jump table", {0x3C088002u, 0x25080000u, 0x00094880u, 0x01094021u, 0x8D080000u, 0x01000008u}, 0x80030008u},
    };
    for (const Row &r : rows) {
        CPUState cpu;
        test_bios_install(cpu, {});
        for (size_t i = 0; i < r.words.size(); ++i)
            ram_w(0x80040000u + 4 * uint32_t(i), r.words[i]);
        cpu.gpr[9] = 2; // t1: table index / jr register
        ram_w(0x80020008u, 0x80030008u);
        // Only the bare jr row needs t1 to hold the target itself; the addiu row loads t1 in its
        // own first instruction.
        if (r.words[0] == 0x01200008u)
            cpu.gpr[9] = 0x80055550u;
        // The last argument is the same address without its segment bits.
        psx_unknown_dispatch(&cpu, 0x80040000u, 0x40000u);
        EXPECT_EQ(cpu.pc, r.expect_pc) << r.name;
        if (std::string(r.name) == "addiu/jr") {
            EXPECT_EQ(cpu.gpr[10], 0x44u) << "delay slot";
        }
    }
}

TEST(UnknownDispatch, QuietCases)
{
    CPUState cpu;
    test_bios_install(cpu, {});
    // A non-zero start value makes the store of 0 visible.
    cpu.pc = 5;
    psx_unknown_dispatch(&cpu, 0x80040000u, 0xE10u);
    EXPECT_EQ(cpu.pc, 0u) << "key 0xE10 is a return";
    psx_unknown_dispatch(&cpu, 0, 0);
    EXPECT_EQ(cpu.pc, 0u);
    EXPECT_EQ(g_pc0_reason, 4);
    // Reaching the sentinel has to resume at this address instead of stopping. The global is
    // cleared at the end so that later tests do not see it.
    g_async_rfe_resume_pc = 0x80012340u;
    psx_unknown_dispatch(&cpu, kPsxExceptionSentinel, kPsxExceptionSentinel & 0x1FFFFFFFu);
    EXPECT_EQ(cpu.pc, 0x80012340u);
    EXPECT_EQ(g_sentinel_reach_async, 1u);
    g_async_rfe_resume_pc = 0;
}

// The child exits with 3 when the dispatch returned with pc 0 and reason 4, and with 4 otherwise.
// Both differ from 1, the exit code of a fatal trap, so a trap that still fires cannot pass as
// success.
TEST(UnknownDispatch, FailFastOffSurvives)
{
    // A child process, so that the switch is read fresh.
    EXPECT_EXIT(
        {
            setenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH", "0", 1);
            CPUState cpu;
            test_bios_install(cpu, {});
            cpu.pc = 7;
            psx_unknown_dispatch(&cpu, 0x80040000u, 0x40000u);
            std::exit(cpu.pc == 0 && g_pc0_reason == 4 ? 3 : 4);
        },
        ::testing::ExitedWithCode(3), "");
}

} // namespace

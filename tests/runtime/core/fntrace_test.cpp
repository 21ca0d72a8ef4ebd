// Tests of the dispatch observers: game-start detection, the arm list from the environment, the
// function-entry trace and its freeze, the stack-domain ring and the segment-miss tracker.
#include <cstdlib>

#include <gtest/gtest.h>

#include "runtime/core/dirty_ram_dispatch.h"
#include "runtime/core/fntrace.h"
#include "test_bios.h"

namespace {

TEST(Fntrace, GameStartIsDeclaredOnceAtTheEntry)
{
    CPUState cpu;
    test_bios_install(cpu, {});
    fntrace_set_game_range(0x80010000u);
    fntrace_record(&cpu, 0xBFC00100u);
    EXPECT_EQ(fntrace_is_game_started(), 0);
    fntrace_record(&cpu, 0x00010000u); // any segment of the entry
    EXPECT_EQ(fntrace_is_game_started(), 1);
    fntrace_set_game_range(0x80010000u); // re-armed
    EXPECT_EQ(fntrace_is_game_started(), 0);
    EXPECT_EQ(fntrace_restore_game_started(5), 1);
}

TEST(Fntrace, ArmListFromTheEnvironment)
{
    struct Row {
        const char *name;
        const char *value;
        std::vector<uint32_t> armed;
    };
    const Row rows[] = {
        {"address then all", "0x80010000, all", {0x80010000u}},
        {"word skipped", "hello,0x80020000", {0x80020000u}},
        {"decimal and octal; duplicates once", "16;020 16", {16u}},
    };
    for (const Row &r : rows) {
        CPUState cpu;
        test_bios_install(cpu, {});
        setenv("VM_TEST_FNTRACE_ARM", r.value, 1);
        fntrace_arm_from_env("VM_TEST_FNTRACE_ARM");
        ASSERT_EQ(fntrace_arm_count(), r.armed.size()) << r.name;
        for (uint32_t i = 0; i < r.armed.size(); ++i)
            EXPECT_EQ(fntrace_arm_get(i), r.armed[i]) << r.name;
        EXPECT_EQ(fntrace_arm_get(99), 0u) << r.name;
    }
    unsetenv("VM_TEST_FNTRACE_ARM");
    fntrace_arm_from_env("VM_TEST_FNTRACE_ARM"); // unset: nothing happens
}

TEST(Fntrace, ArmedEntriesAreRecordedUntilALowDispatchFreezes)
{
    CPUState cpu;
    test_bios_install(cpu, {});
    g_insn_log_frozen = 0;
    fntrace_arm(0x80010000);
    cpu.gpr[4] = 0xA0;
    fntrace_record(&cpu, 0x80010000u);
    fntrace_record(&cpu, 0x80020000u); // not armed
    ASSERT_EQ(g_fntrace_seq, 1u);
    EXPECT_EQ(fntrace_ring_get(0)->a0, 0xA0u);
    fntrace_record(&cpu, 0x80000010u); // low 64 bytes of a segment: freeze
    EXPECT_EQ(g_insn_log_frozen, 1);
    fntrace_record(&cpu, 0x80010000u);
    EXPECT_EQ(g_fntrace_seq, 1u);
    fntrace_arm_clear();
    EXPECT_EQ(fntrace_arm_count(), 0u);
    g_insn_log_frozen = 0;
}

TEST(Fntrace, StackDomainRingNotesStackMoves)
{
    CPUState cpu;
    test_bios_install(cpu, {});
    cpu.gpr[29] = 0x801FFF00u;
    fntrace_record(&cpu, 0x80010000u); // first sp: remembered only
    cpu.gpr[29] = 0x801FFE00u;
    fntrace_record(&cpu, 0x80010004u); // same 64 KiB region
    cpu.gpr[29] = 0x801E0000u;
    fntrace_record(&cpu, 0x80010008u);
    ASSERT_EQ(g_spdom_seq, 1u);
    EXPECT_EQ(fntrace_spdom_get(0)->prev_sp, 0x801FFF00u); // updated only by a move
    EXPECT_EQ(fntrace_spdom_get(0)->target, 0x80010008u);
    EXPECT_EQ(g_disp_tail_seq, 3u);
}

int is_entry_kseg0(uint32_t pc) { return pc == 0x80040000u; }

TEST(SegmentMiss, HomeAliasAndSummary)
{
    CPUState cpu;
    test_bios_install(cpu, {});
    EXPECT_EQ(psx_segment_miss_note(0x80040000u, is_entry_kseg0, 0, 0, 0), 0u) << "an entry itself";
    EXPECT_EQ(psx_segment_miss_note(0x00040000u, is_entry_kseg0, 0, 0, 0), 0x80040000u);
    EXPECT_EQ(psx_segment_miss_note(0xA0040000u, is_entry_kseg0, 0, 0, 0), 0x80040000u);
    EXPECT_EQ(psx_segment_miss_note(0x00050000u, is_entry_kseg0, 0, 0, 0), 0u);
    EXPECT_EQ(psx_segment_miss_note(0x00050000u, nullptr, 0, 0, 0), 0u);
    EXPECT_EQ(psx_segment_miss_unique(), 2u);
    psx_segment_miss_reset();
    const uint32_t pcs[3] = {0x100u, 0x200u, 0x080u};
    const int counts[3] = {5, 9, 5};
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < counts[i]; ++k)
            psx_segment_miss_record(pcs[i], 0x80000000u | pcs[i], 0, 0, 0);
    uint32_t out_pcs[4] = {};
    uint64_t out_counts[4] = {};
    EXPECT_EQ(psx_segment_miss_summary(out_pcs, nullptr, out_counts, nullptr, 4), 3u);
    EXPECT_EQ(out_pcs[0], 0x200u);
    EXPECT_EQ(out_pcs[1], 0x080u);
    EXPECT_EQ(out_pcs[2], 0x100u);
    EXPECT_EQ(out_counts[0], 9u);
    EXPECT_EQ(psx_segment_miss_total(), 19u);
}

} // namespace

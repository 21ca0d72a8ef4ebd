// Tests of the slow-path load timing: issue cycle, region costs, the scoreboard hand-over, lwc2 and
// the three environment switches.
#include "runtime/core/load_timing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "core_test_support.h"

namespace {

// The cycle counter and the switches are shared by the whole process, so the fixture resets them
// around each test.
class LoadTiming : public ::testing::Test {
protected:
    void SetUp() override
    {
        core_reset(cpu);
        psx_cycle_count = 0;
        psx_devices_service_to_now();
    }
    void TearDown() override
    {
        // The variables go first, since the reset makes the switches be read again and would
        // otherwise pick up this test's values.
        unsetenv("PSX_LOAD_DELAY");
        unsetenv("PSX_MMIO_WAIT");
        unsetenv("PSX_POLL_PROOF");
        psx_load_timing_reset_switches();
    }
    // Returns the cycles charged for a byte load into r5 with an empty register mask.
    uint64_t cost_of_byte_load(uint32_t addr)
    {
        const uint64_t c0 = psx_get_cycle_count();
        psx_cyc_load_byte(&cpu, addr, 5, 0);
        return psx_get_cycle_count() - c0;
    }
    CPUState cpu;
};

TEST_F(LoadTiming, RegionCosts)
{
    struct Row {
        const char *name;
        uint32_t addr;
        int size;
        uint64_t want; // issue + base 2 + extra + 2 (no load pending)
    };
    // Each want is the issue cycle plus the rest. RAM has an extra of 3, so 2 + 3 + 2 = 7; an SPU
    // word has 36, giving 40, and a halfword 16, giving 20. The scratchpad pays the issue cycle
    // alone.
    const Row rows[] = {
        {"RAM byte", 0x80000000, 1, 1 + 7},
        {"RAM word", 0x80000000, 4, 1 + 7},
        {"SPU word", 0x1F801C00, 4, 1 + 40},
        {"SPU half", 0x1F801C00, 2, 1 + 20},
        {"CD-ROM byte", 0x1F801800, 1, 1 + 10},
        {"I_STAT word", 0x1F801070, 4, 1 + 5},
        {"memory control past 0x23", 0x1F801024, 4, 1 + 4},
        {"BIOS", 0xBFC00000, 4, 1 + 4},
        {"expansion 1", 0x1F000000, 1, 1 + 4},
        {"scratchpad", 0x1F800000, 4, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Clears the load left pending by the row before, which would otherwise retire here and
        // take away the final +2.
        core_reset(cpu);
        const uint64_t c0 = psx_get_cycle_count();
        if (r.size == 4)
            psx_cyc_load_word_slow(&cpu, r.addr, 5, 0);
        else if (r.size == 2)
            psx_cyc_load_half_slow(&cpu, r.addr, 5, 0);
        else
            psx_cyc_load_byte(&cpu, r.addr, 5, 0);
        EXPECT_EQ(psx_get_cycle_count() - c0, r.want);
        EXPECT_EQ(cpu.stall[PSX_STALL_PENDING], 5u);
    }
}

TEST_F(LoadTiming, ByteLoadFromRamSetsLatencyAndPending)
{
    // 8 is 1 for issue, 5 of latency and 2 because no load was pending; load_latency holds only
    // the 5.
    EXPECT_EQ(cost_of_byte_load(0x80000010), 8u);
    EXPECT_EQ(cpu.load_latency, 5);
    EXPECT_EQ(cpu.stall[PSX_STALL_PENDING], 5u);
    // Directly behind it: the older load retires here, no +2.
    const uint64_t c0 = psx_get_cycle_count();
    psx_cyc_load_byte(&cpu, 0x80000011, 6, 0);
    EXPECT_EQ(psx_get_cycle_count() - c0, 1u + 5u);
    EXPECT_EQ(cpu.stall[PSX_STALL_RETIRED], 5u);
}

TEST_F(LoadTiming, SameTargetRetiresIntoDummy)
{
    psx_cyc_load_byte(&cpu, 0x80000010, 9, 0);
    // Zeroed so that any credit the second load gave r9 would show. With the same target, the
    // older load retires into slot 0 instead.
    cpu.stall[9] = 0;
    psx_cyc_load_byte(&cpu, 0x80000011, 9, 0);
    EXPECT_EQ(cpu.stall[PSX_STALL_RETIRED], 0u);
    EXPECT_EQ(cpu.stall[9], 0u);
}

TEST_F(LoadTiming, ScratchpadLoadHasNoLatency)
{
    const uint64_t c0 = psx_get_cycle_count();
    psx_cyc_load_word_slow(&cpu, 0x1F800010, 3, 0);
    EXPECT_EQ(psx_get_cycle_count() - c0, 1u);
    EXPECT_EQ(cpu.load_latency, 0);
}

TEST_F(LoadTiming, Lwc2Read)
{
    uint32_t w = 0xABCD1234;
    std::memcpy(g_psx_ram + 0x40, &w, 4);
    cpu.stall[PSX_STALL_RETIRED] = PSX_STALL_NONE; // no load retired at this instruction
    uint64_t c0 = psx_get_cycle_count();
    EXPECT_EQ(psx_cyc_lwc2_read(&cpu, 0x80000040), 0xABCD1234u);
    // 4 of latency plus 2 because no load retired; unlike the byte load, no issue cycle is in this
    // sum.
    EXPECT_EQ(psx_get_cycle_count() - c0, 6u);
    EXPECT_EQ(cpu.load_latency, 4);
    // The word is not bound for a general register, so no load is left pending.
    EXPECT_EQ(cpu.stall[PSX_STALL_PENDING], PSX_STALL_NONE);
    cpu.stall[PSX_STALL_RETIRED] = 3; // now one did
    c0 = psx_get_cycle_count();
    psx_cyc_lwc2_read(&cpu, 0x80000040);
    EXPECT_EQ(psx_get_cycle_count() - c0, 4u);
}

TEST_F(LoadTiming, LoadDelayOffLeavesEverything)
{
    setenv("PSX_LOAD_DELAY", "0", 1);
    // Needed after setenv for the new value to take effect.
    psx_load_timing_reset_switches();
    const CPUState before = cpu;
    // Not even the issue cycle is charged, and the scoreboard stays as it was.
    EXPECT_EQ(cost_of_byte_load(0x80000000), 0u);
    EXPECT_EQ(std::memcmp(before.stall, cpu.stall, sizeof cpu.stall), 0);
    EXPECT_EQ(psx_load_delay_enabled(), 0);
}

TEST_F(LoadTiming, MmioWaitOff)
{
    setenv("PSX_MMIO_WAIT", "0", 1);
    psx_load_timing_reset_switches();
    const uint64_t c0 = psx_get_cycle_count();
    psx_cyc_load_word_slow(&cpu, 0x1F801C00, 5, 0);
    // The SPU word's extra of 36 is gone, leaving 2 + 2 after the issue cycle, against 1 + 40 with
    // waits on.
    EXPECT_EQ(psx_get_cycle_count() - c0, 1u + 4u);
}

TEST_F(LoadTiming, PollProofAddsToSlowRamLoadsOnly)
{
    setenv("PSX_POLL_PROOF", "10", 1);
    psx_load_timing_reset_switches();
    // The usual 8 cycles plus the 10 from the switch.
    EXPECT_EQ(cost_of_byte_load(0x80000000), 18u);
    core_reset(cpu);
    // Set again after core_reset, so the switch is surely on while the fast path is timed.
    setenv("PSX_POLL_PROOF", "10", 1);
    psx_load_timing_reset_switches();
    const uint64_t c0 = psx_get_cycle_count();
    psx_cyc_load_word(&cpu, 0x80000000, 5, 0); // inline fast path: no poll-proof cycles
    EXPECT_EQ(psx_get_cycle_count() - c0, 8u);
}

TEST_F(LoadTiming, IssueCycleUsesCredit)
{
    // One credit in the consulted slot pays for the issue cycle, so the load costs 2 + 3 + 2 = 7
    // instead of 8. The mask names r7, not r4, which holds the credit.
    cpu.stall[4] = 1;
    cpu.stall[PSX_STALL_CONSULT] = 4;
    psx_cyc_load_word_timing_only(&cpu, 0x80000000, 6, 1u << 7);
    EXPECT_EQ(psx_get_cycle_count(), 7u); // issue on credit
}

} // namespace

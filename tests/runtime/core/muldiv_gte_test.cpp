// Tests of the multiply/divide and GTE interlocks.
#include "runtime/core/muldiv_gte.h"

#include <gtest/gtest.h>

#include "core_test_support.h"

namespace {

class MulDivGte : public ::testing::Test {
protected:
    void SetUp() override
    {
        core_reset(cpu);
        psx_cycle_count = 1000;
        psx_devices_service_to_now();
    }
    CPUState cpu;
};

TEST_F(MulDivGte, MultiplyLatencies)
{
    struct Row {
        const char *name;
        bool is_signed;
        uint32_t operand;
        int want;
    };
    const Row rows[] = {
        {"mult 5", true, 5, 7},
        {"mult -5", true, uint32_t(-5), 7},
        {"mult 0x12345", true, 0x12345, 10},
        {"mult 0x80000000", true, 0x80000000u, 14},
        {"mult -2048", true, uint32_t(-2048), 7},
        {"mult -2049", true, uint32_t(-2049), 10},
        {"multu 0xFFFFFFFF", false, 0xFFFFFFFFu, 14},
        {"multu 0x7FF", false, 0x7FF, 7},
        {"multu 0x800", false, 0x800, 10},
        {"multu 0xFFFFF", false, 0xFFFFF, 10},
        {"multu 0x100000", false, 0x100000, 14},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.is_signed ? psx_mult_latency_s(int32_t(r.operand)) : psx_mult_latency_u(r.operand), r.want);
    }
}

TEST_F(MulDivGte, GteLatencyTable)
{
    struct Row {
        uint32_t fn;
        uint32_t want;
    };
    const Row rows[] = {{0x01, 14}, {0x06, 7}, {0x16, 43}, {0x30, 22}, {0x3F, 38}, {0x02, 0}, {0x3C, 0}, {0x2D, 4}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.fn);
        EXPECT_EQ(psx_gte_cmd_latency(0x4A000000u | r.fn), r.want);
    }
}

TEST_F(MulDivGte, MfhiStalls)
{
    struct Row {
        const char *name;
        uint32_t ahead;   // ready cycle minus now
        uint8_t credit;   // consulted stall counter before
        uint64_t charged;
        uint8_t credit_after;
    };
    const Row rows[] = {
        {"unit free", 0, 3, 0, 3},
        {"one cycle ahead is absorbed", 1, 3, 0, 3},
        {"30 cycles before a divide ends", 30, 40, 30, 10},
        {"credit drops to 0, not below", 30, 12, 30, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        core_reset(cpu);
        psx_cycle_count = 1000;
        psx_devices_service_to_now();
        cpu.muldiv_ready_cycle = 1000 + r.ahead;
        cpu.stall[PSX_STALL_CONSULT] = 6;
        cpu.stall[6] = r.credit;
        psx_muldiv_stall(&cpu);
        EXPECT_EQ(psx_cycle_count - 1000, r.charged);
        EXPECT_EQ(cpu.stall[6], r.credit_after);
        if (r.ahead == 1) {
            EXPECT_EQ(cpu.muldiv_ready_cycle, 1000u);
        }
    }
}

TEST_F(MulDivGte, MuldivSetReplacesTheReadyCycle)
{
    cpu.muldiv_ready_cycle = 5000;
    EXPECT_EQ(psx_muldiv_set(&cpu, 37), 1037u);
    EXPECT_EQ(psx_cycle_count, 1000u); // no wait for the operation in flight
}

TEST_F(MulDivGte, GteCommandsBackToBack)
{
    psx_gte_set(&cpu, 14);
    EXPECT_EQ(cpu.gte_ready_cycle, 1014u);
    psx_gte_set(&cpu, 7); // waits for the first one, then its own latency
    EXPECT_EQ(psx_cycle_count, 1014u);
    EXPECT_EQ(cpu.gte_ready_cycle, 1021u);
    psx_gte_stall(&cpu);
    EXPECT_EQ(psx_cycle_count, 1021u);
}

TEST_F(MulDivGte, GteRead)
{
    psx_gte_read(&cpu, 9); // idle GTE
    EXPECT_EQ(cpu.load_latency, 0);
    EXPECT_EQ(cpu.stall[PSX_STALL_PENDING], 9u);
    cpu.gte_ready_cycle = 1012;
    psx_gte_read(&cpu, 10);
    EXPECT_EQ(cpu.load_latency, 12);
    EXPECT_EQ(psx_cycle_count, 1012u);
    EXPECT_EQ(cpu.stall[PSX_STALL_PENDING], 10u);
}

TEST_F(MulDivGte, ScaledLatencyCarriesTheFraction)
{
    psx_guest_cycle_scale_set(2);
    ASSERT_EQ(g_psx_gcs_recip_q16, 0x8000u);
    EXPECT_EQ(psx_muldiv_set(&cpu, 37), 1018u);
    EXPECT_EQ(g_psx_gcs_frac, 0x8000u);
    EXPECT_EQ(psx_muldiv_set(&cpu, 37), 1019u); // the carried half cycle completes one
    EXPECT_EQ(g_psx_gcs_frac, 0u);
    cpu.muldiv_ready_cycle = 1030;
    psx_muldiv_stall(&cpu); // waits are never scaled
    EXPECT_EQ(psx_cycle_count, 1030u);
}

TEST_F(MulDivGte, StallsFlushTheBatchFirst)
{
    psx_next_service_cycle = 5000;
    psx_cyc_charge(10);
    ASSERT_EQ(g_psx_cyc_batch, 10u);
    cpu.muldiv_ready_cycle = 1020;
    psx_muldiv_stall(&cpu);
    EXPECT_EQ(psx_cycle_count, 1020u);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
}

} // namespace

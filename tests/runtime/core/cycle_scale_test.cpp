// Tests of the guest cycle scale: factors, the carried fraction, the mod gate, RAM gates and the
// snapshot record.
#include "runtime/core/cycle_scale.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core_test_support.h"

namespace {

// Sets a divisor for guest time and observes it through the getters, the 16.16 factor, the carried
// fraction and the cycle count. The configured divisor takes effect only while the gates in use
// are open; otherwise 1 applies. Each test starts at cycle 0 with the devices caught up, and
// TearDown resets the scale because it is global state.
class CycleScale : public ::testing::Test {
protected:
    void SetUp() override
    {
        core_reset(cpu);
        psx_cycle_count = 0;
        psx_devices_service_to_now();
    }
    void TearDown() override { psx_guest_cycle_scale_reset(); }
    CPUState cpu;
};

// Indexes RAM directly, so it needs a physical offset: the gate on 0x80001000 must arrive as
// 0x1000. Reads below four bytes leave the rest of v zero.
uint32_t ram_reader(uint32_t address, uint32_t size)
{
    uint32_t v = 0;
    std::memcpy(&v, g_psx_ram + address, size);
    return v;
}

TEST_F(CycleScale, DivisorAndFactor)
{
    struct Row {
        uint32_t set;
        uint32_t cfg;
        uint32_t factor;
    };
    // The factor is 0x10000 divided by the divisor, rounded down: 65536 / 3 gives 0x5555. Settings
    // outside 1 to 64 are clamped, so 0 acts as 1 and 100 as 64.
    const Row rows[] = {{0, 1, 0x10000}, {1, 1, 0x10000}, {2, 2, 0x8000}, {3, 3, 0x5555},
                        {4, 4, 0x4000},  {64, 64, 0x400}, {100, 64, 0x400}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.set);
        psx_guest_cycle_scale_set(r.set);
        EXPECT_EQ(psx_guest_cycle_scale_config(), r.cfg);
        EXPECT_EQ(psx_guest_cycle_scale(), r.cfg);
        EXPECT_EQ(psx_mod_guest_cycle_scale(), r.cfg);
        EXPECT_EQ(g_psx_gcs_recip_q16, r.factor);
    }
}

TEST_F(CycleScale, ThirdsCarryTheirFraction)
{
    psx_guest_cycle_scale_set(3);
    // Three charges add up to 0xFFFF, just short of a cycle. The fourth reaches 0x15554, which
    // yields one cycle and leaves 0x5554, too little for another within two more charges.
    const uint64_t want[] = {0, 0, 0, 1, 0, 0};
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        const uint64_t c0 = psx_get_cycle_count();
        psx_cyc_charge(1);
        EXPECT_EQ(psx_get_cycle_count() - c0, want[i]);
        if (i == 2) {
            EXPECT_EQ(g_psx_gcs_frac, 0xFFFFu);
        }
    }
}

TEST_F(CycleScale, BatchedScaledCharges)
{
    psx_guest_cycle_scale_set(2);
    g_psx_gcs_batch = 1;
    psx_next_service_cycle = 1000;
    psx_cyc_charge(10);
    // Ten cycles at one half; with the deadline at 1000 they stay in the batch and the main count
    // remains 0.
    EXPECT_EQ(g_psx_cyc_batch, 5u);
    EXPECT_EQ(psx_cycle_count, 0u);
}

TEST_F(CycleScale, ModGate)
{
    psx_guest_cycle_scale_set(4);
    psx_guest_cycle_scale_set_gated(1);
    EXPECT_EQ(psx_guest_cycle_scale(), 1u);
    EXPECT_EQ(g_psx_gcs_recip_q16, 0x10000u);
    psx_mod_set_guest_cycle_scale_gate(1);
    EXPECT_EQ(psx_guest_cycle_scale(), 4u);
    psx_guest_cycle_scale_gate_open(0);
    EXPECT_EQ(psx_guest_cycle_scale(), 1u);
}

TEST_F(CycleScale, RamGatesAreEvaluatedPerVblank)
{
    psx_guest_cycle_scale_set(2);
    psx_guest_cycle_scale_set_ram_reader(ram_reader);
    // Holds when the byte, masked with 0xFF, equals 1.
    ASSERT_EQ(psx_guest_cycle_scale_ram_gate_add(0x80001000, 1, 0xFF, 1), 1);
    EXPECT_EQ(psx_guest_cycle_scale(), 1u); // closed until a VBlank finds it holding
    g_psx_ram[0x1000] = 1;
    // Writing RAM is not enough; the gate is looked at only on a VBlank.
    EXPECT_EQ(psx_guest_cycle_scale(), 1u);
    psx_guest_cycle_scale_vblank();
    EXPECT_EQ(psx_guest_cycle_scale(), 2u);
    g_psx_ram[0x1000] = 0;
    psx_guest_cycle_scale_vblank();
    EXPECT_EQ(psx_guest_cycle_scale(), 1u);
    psx_guest_cycle_scale_ram_gate_clear();
    // With no gates left the divisor applies at once, without a VBlank.
    EXPECT_EQ(psx_guest_cycle_scale(), 2u);
}

TEST_F(CycleScale, RamGateRefusals)
{
    struct Row {
        const char *name;
        uint32_t address, size;
        int want;
    };
    const Row rows[] = {
        {"size 3", 0x80001000, 3, 0},
        {"odd halfword", 0x80001001, 2, 0},
        {"physical 0x800000", 0x00800000, 4, 0},
        {"word in KSEG1", 0xA0001004, 4, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(psx_guest_cycle_scale_ram_gate_add(r.address, r.size, 0xFFFFFFFF, 0), r.want);
    }
    // The accepted row above took a slot, and the next loop needs all eight free.
    psx_guest_cycle_scale_ram_gate_clear();
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(psx_guest_cycle_scale_ram_gate_add(0x100 + 4 * i, 4, 1, 1), 1);
    EXPECT_EQ(psx_guest_cycle_scale_ram_gate_add(0x200, 4, 1, 1), 0);
}

TEST_F(CycleScale, SnapshotRestore)
{
    psx_guest_cycle_scale_set(2);
    psx_guest_cycle_scale_set_ram_reader(ram_reader);
    psx_guest_cycle_scale_ram_gate_add(0x1000, 1, 0xFF, 1);
    // The fraction 0x18000 is more than a whole cycle; restoring keeps only its low 16 bits,
    // 0x8000.
    const PsxGuestCycleScaleSnapshot snap = {0x18000, 0, 1};
    psx_guest_cycle_scale_restore(&snap); // gates held: configured divisor and its remainder at once
    EXPECT_EQ(psx_guest_cycle_scale(), 2u);
    EXPECT_EQ(g_psx_gcs_frac, 0x8000u);
    PsxGuestCycleScaleSnapshot out = {};
    psx_guest_cycle_scale_snapshot(&out);
    EXPECT_EQ(out.frac, 0x8000u);
    EXPECT_EQ(out.ram_open, 1u);
    const PsxGuestCycleScaleSnapshot closed = {0x1234, 0, 0};
    psx_guest_cycle_scale_restore(&closed);
    EXPECT_EQ(psx_guest_cycle_scale(), 1u);
    // With the gates closed the divisor is 1, so the saved 0x1234 is dropped.
    EXPECT_EQ(g_psx_gcs_frac, 0u);
}

} // namespace

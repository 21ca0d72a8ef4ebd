// Tests of the guest ABI's inline helpers: charging and batching, the per-instruction step, the
// main-RAM load model, the unaligned-word helpers and the per-image dispatch.
#include "runtime/core/psx_abi.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "core_test_support.h"

namespace {

// Fixture: each test starts from a reset core with the fake devices hooked in. The hook is global,
// so TearDown removes it to keep it from reaching later tests.
class PsxAbi : public ::testing::Test {
protected:
    void SetUp() override
    {
        core_reset(cpu);
        use_fake_devices();
    }
    void TearDown() override { psx_devices_set_event_sources(nullptr); }
    CPUState cpu;
};

// Places the clock at `now` with every device synced and the next deadline `ahead` cycles away.
void place_clock(uint64_t now, uint64_t ahead)
{
    // Servicing at 0 and then at `now` leaves the devices with no cycles owed, and g_fake is
    // cleared after that so a test sees just its own advances. The deadline is written last, over
    // whatever the services left there. With `ahead` 0 it has passed at any clock value, so the
    // next charge services.
    psx_cycle_count = 0;
    psx_devices_service_to_now(); // syncs at 0
    psx_cycle_count = now;
    psx_devices_service_to_now();
    g_fake = FakeDevices{};
    psx_next_service_cycle = ahead ? now + ahead : 0;
}

TEST_F(PsxAbi, ChargeBatchRules)
{
    struct Row {
        const char *name;
        uint64_t ahead;        // deadline distance (0 = at once)
        int32_t defer;         // g_psx_cyc_bb_defer
        uint32_t charge;       // each charge
        int count;             // number of charges
        uint64_t want_clock;   // psx_cycle_count after
        uint32_t want_batch;   // g_psx_cyc_batch after
        uint64_t want_devices; // cycles the devices saw (all advances)
    };
    // Worked case: with the deadline 10 cycles ahead and charges of 4, the first two give 8 and
    // stay batched. The third gives 12, so the whole batch goes to the clock (1012) and the
    // devices see 12 cycles, not 10.
    const Row rows[] = {
        {"small charges stay batched", 1000, 0, 1, 3, 1000, 3, 0},
        {"a batch closes at 64 cycles", 1000, 0, 1, 64, 1064, 0, 0},
        {"65 charges: one flush of 64, one left", 1000, 0, 1, 65, 1064, 1, 0},
        {"deadline hit exactly services", 8, 0, 4, 2, 1008, 0, 8},
        {"deadline passed inside a batch", 10, 0, 4, 3, 1012, 0, 12},
        {"deadline 0: the next charge services", 0, 0, 3, 1, 1003, 0, 3},
        {"inside translated code no limit", 10, 1, 50, 3, 1000, 150, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        core_reset(cpu);
        use_fake_devices();
        place_clock(1000, r.ahead);
        // Set after place_clock so that deferral covers the charges alone. In the last row 150
        // cycles stay batched although both the 64-cycle limit and the deadline at 1010 are
        // passed.
        g_psx_cyc_bb_defer = r.defer;
        for (int i = 0; i < r.count; ++i)
            psx_cyc_charge(r.charge);
        EXPECT_EQ(psx_cycle_count, r.want_clock);
        EXPECT_EQ(g_psx_cyc_batch, r.want_batch);
        EXPECT_EQ(g_fake.advanced[4], r.want_devices);
        // The public count includes the pending batch, so flushing does not change it: 65 charges
        // of 1 read 1065, from 1064 on the clock plus 1 batched.
        EXPECT_EQ(psx_get_cycle_count(), 1000 + uint64_t(r.charge) * r.count);
        g_psx_cyc_bb_defer = 0;
    }
}

TEST_F(PsxAbi, ChargeInsideDeviceServiceOnlyAddsToClock)
{
    place_clock(500, 0);
    // The deadline is already due, so an ordinary charge would service the devices here. With this
    // flag set it goes straight to the clock, with no batch and no nested service.
    psx_in_device_service = 1;
    psx_cyc_charge(7);
    psx_in_device_service = 0;
    EXPECT_EQ(psx_cycle_count, 507u);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    EXPECT_TRUE(g_fake.log.empty());
}

TEST_F(PsxAbi, LocalAccumulatorTakesChargesAndFlushesBeforeItsCap)
{
    place_clock(100, 1000);
    uint32_t acc = 0;
    g_psx_cyc_local_acc = &acc;
    psx_cyc_charge(10);
    EXPECT_EQ(acc, 10u);
    EXPECT_EQ(psx_get_cycle_count(), 110u);
    acc = 0x0FFFFFFE;
    psx_cyc_charge(5); // would pass 0x0FFFFFFF: the old value goes to the clock, 5 stays
    EXPECT_EQ(acc, 5u);
    EXPECT_EQ(psx_cycle_count, 100u + 0x0FFFFFFEu);
    psx_cyc_batch_flush();
    EXPECT_EQ(acc, 0u);
    EXPECT_EQ(psx_cycle_count, 105u + 0x0FFFFFFEu);
    // acc lives on this test's stack, so the pointer must be cleared before the return or later
    // charges would write through a dangling address.
    g_psx_cyc_local_acc = nullptr;
}

TEST_F(PsxAbi, BatchOverflowIsFlushedNotWrapped)
{
    place_clock(0, 0);
    // The farthest possible deadline and a nonzero defer keep the first charge in the 32-bit
    // batch. Adding 0x20 to 0xFFFFFFF0 needs 33 bits, so the cycles must move to the 64-bit clock,
    // which ends at 0x100000010.
    psx_next_service_cycle = ~0ull;
    g_psx_cyc_bb_defer = 1;
    psx_cyc_charge(0xFFFFFFF0u);
    psx_cyc_charge(0x20);
    g_psx_cyc_bb_defer = 0;
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    EXPECT_EQ(psx_cycle_count, 0xFFFFFFF0ull + 0x20);
}

TEST_F(PsxAbi, AdvanceCyclesTakesTheBatchAndServices)
{
    place_clock(0, 100);
    psx_cyc_charge(10);
    EXPECT_EQ(g_psx_cyc_batch, 10u);
    psx_advance_cycles(95);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    EXPECT_EQ(psx_cycle_count, 105u);
    EXPECT_EQ(g_fake.advanced[4], 105u); // deadline passed: devices caught up
}

TEST_F(PsxAbi, StepConsumesCreditOrChargesOne)
{
    place_clock(0, 1000);
    cpu.stall[5] = 2;
    // The consult slot names the register whose credit the next step uses. One unit pays for one
    // instruction, so 2 falls to 1 and the clock stands still.
    cpu.stall[PSX_STALL_CONSULT] = 5;
    psx_cyc_step(&cpu, 0);
    EXPECT_EQ(cpu.stall[5], 1u);
    EXPECT_EQ(psx_get_cycle_count(), 0u);
    psx_cyc_step(&cpu, 1u << 5); // names r5: credit consumed then dropped
    EXPECT_EQ(cpu.stall[5], 0u);
    EXPECT_EQ(psx_get_cycle_count(), 0u);
    psx_cyc_step(&cpu, 0);
    EXPECT_EQ(psx_get_cycle_count(), 1u);
}

TEST_F(PsxAbi, NopMaskClearsNothing)
{
    place_clock(0, 1000);
    cpu.stall[0] = 3;
    cpu.stall[PSX_STALL_CONSULT] = 7;
    psx_cyc_step(&cpu, 1u); // only r0 named
    EXPECT_EQ(cpu.stall[0], 3u);
}

TEST_F(PsxAbi, RamLoadsChargeSevenThenFive)
{
    place_clock(0, 1000);
    uint32_t word = 0x11223344;
    std::memcpy(g_psx_ram + 0x100, &word, 4);
    const uint64_t c0 = psx_get_cycle_count();
    EXPECT_EQ(psx_cyc_load_word(&cpu, 0x80000100, 2, 1u << 29), 0x11223344u);
    const uint64_t c1 = psx_get_cycle_count();
    EXPECT_EQ(c1 - c0, 1u + 7u); // issue + 7
    EXPECT_EQ(cpu.load_latency, 5);
    EXPECT_EQ(cpu.stall[PSX_STALL_PENDING], 2u);
    psx_cyc_load_word(&cpu, 0x80000104, 3, 1u << 29);
    EXPECT_EQ(psx_get_cycle_count() - c1, 1u + 5u); // directly behind another load
    psx_cyc_step(&cpu, 0);
    const uint64_t c2 = psx_get_cycle_count();
    psx_cyc_step(&cpu, 0); // r3 retired with latency 5: credit
    psx_cyc_load_word(&cpu, 0x80000108, 4, 1u << 29); // after another instruction: 7 again
    // The step and the issue of this load each use a unit of r3's credit, which leaves just the
    // load's own 7 cycles.
    EXPECT_EQ(psx_get_cycle_count() - c2, 0u + 0u + 7u);
}

TEST_F(PsxAbi, LoadIntoPendingRegisterRetiresIntoDummy)
{
    place_clock(0, 1000);
    psx_cyc_load_word(&cpu, 0x80000000, 8, 0);
    // Issuing this load retires the first one. Both target r8, so the older load is retired into
    // slot 0 and r8 gets no credit yet.
    psx_cyc_load_word(&cpu, 0x80000004, 8, 0); // same target as the pending load
    EXPECT_EQ(cpu.stall[PSX_STALL_RETIRED], 0u);
    EXPECT_EQ(cpu.stall[8], 0u);
    EXPECT_EQ(cpu.stall[PSX_STALL_PENDING], 8u);
    psx_cyc_step(&cpu, 0);
    EXPECT_EQ(cpu.stall[8], 5u); // only the newer load's latency applies
}

TEST_F(PsxAbi, LoadDelayOffChargesNothingOfItsOwn)
{
    setenv("PSX_LOAD_DELAY", "0", 1);
    // Called after the setenv and again after the unsetenv, so that the setting applies to the
    // loads below and does not carry over to later tests.
    psx_load_timing_reset_switches();
    place_clock(0, 1000);
    CPUState before = cpu;
    psx_cyc_load_word(&cpu, 0x80000000, 2, 0);
    psx_cyc_load_half(&cpu, 0x80000002, 3, 0);
    EXPECT_EQ(psx_get_cycle_count(), 0u);
    EXPECT_EQ(std::memcmp(before.stall, cpu.stall, sizeof cpu.stall), 0);
    psx_cyc_step(&cpu, 0);
    EXPECT_EQ(psx_get_cycle_count(), 1u);
    unsetenv("PSX_LOAD_DELAY");
    psx_load_timing_reset_switches();
}

TEST_F(PsxAbi, LoadsOutsideRamTakeTheSlowPath)
{
    setenv("PSX_LOAD_DELAY", "0", 1);
    psx_load_timing_reset_switches();
    place_clock(0, 1000);
    memory_get_scratchpad_ptr()[0] = 0x5A;
    memory_get_bios_ptr()[4] = 0xA5;
    EXPECT_EQ(psx_cyc_load_word(&cpu, 0x1F800000, 2, 0), 0x5Au);
    EXPECT_EQ(psx_cyc_load_half(&cpu, 0xBFC00004, 2, 0), 0xA5u);
    unsetenv("PSX_LOAD_DELAY");
    psx_load_timing_reset_switches();
}

TEST_F(PsxAbi, HalfLoadIsZeroExtendedAndMirrored)
{
    place_clock(0, 1000);
    // 0xA0200010 is physical 0x00200010, which wraps at 2 MiB to 0x10. Bytes FE FF read
    // little-endian as 0xFFFE, with zeros above rather than sign bits.
    g_psx_ram[0x10] = 0xFE;
    g_psx_ram[0x11] = 0xFF;
    EXPECT_EQ(psx_cyc_load_half(&cpu, 0xA0200010, 1, 0), 0xFFFEu); // mirror of 0x10 in 2 MiB mode
}

TEST_F(PsxAbi, UnalignedWordHelpers)
{
    place_clock(0, 1000);
    const uint32_t w = 0x44332211; // bytes 11 22 33 44 at 0x200..0x203
    std::memcpy(g_psx_ram + 0x200, &w, 4);
    const uint32_t old = 0xAABBCCDD;
    struct Row {
        uint32_t off;
        uint32_t lwl, lwr;
    };
    // Worked case, offset 1: lwl puts bytes 0x200 and 0x201 (11 22) into the top half and keeps
    // CCDD from the old value. lwr puts bytes 0x201 to 0x203 (22 33 44) into the low three bytes
    // and keeps AA.
    const Row rows[] = {
        {0, 0x11BBCCDD, 0x44332211},
        {1, 0x2211CCDD, 0xAA443322},
        {2, 0x332211DD, 0xAABB4433},
        {3, 0x44332211, 0xAABBCC44},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.off);
        EXPECT_EQ(psx_lwl(&cpu, 0x80000200 + r.off, old, 2, 0), r.lwl);
        EXPECT_EQ(psx_lwr(&cpu, 0x80000200 + r.off, old, 2, 0), r.lwr);
    }
    // lwr at the low end then lwl at the high end assemble the unaligned word at 0x201.
    const uint32_t next = 0x88776655;
    std::memcpy(g_psx_ram + 0x204, &next, 4);
    uint32_t v = psx_lwr(&cpu, 0x80000201, 0, 2, 0);
    v = psx_lwl(&cpu, 0x80000204, v, 2, 0);
    EXPECT_EQ(v, 0x55443322u);
}

TEST_F(PsxAbi, UnalignedStoreHelpers)
{
    const uint32_t m = 0x44332211;
    const uint32_t v = 0xAABBCCDD;
    struct Row {
        uint32_t off;
        uint32_t swl, swr;
    };
    // Worked case, offset 1: swl writes the register's top half AABB to bytes 0 and 1, keeping
    // 4433 above. swr writes its low three bytes BBCCDD to bytes 1 to 3, keeping 11 in byte 0.
    const Row rows[] = {
        {0, 0x443322AA, 0xAABBCCDD},
        {1, 0x4433AABB, 0xBBCCDD11},
        {2, 0x44AABBCC, 0xCCDD2211},
        {3, 0xAABBCCDD, 0xDD332211},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.off);
        std::memcpy(g_psx_ram + 0x300, &m, 4);
        psx_swl(&cpu, 0x80000300 + r.off, v);
        uint32_t got;
        std::memcpy(&got, g_psx_ram + 0x300, 4);
        EXPECT_EQ(got, r.swl);
        std::memcpy(g_psx_ram + 0x300, &m, 4);
        psx_swr(&cpu, 0x80000300 + r.off, v);
        std::memcpy(&got, g_psx_ram + 0x300, 4);
        EXPECT_EQ(got, r.swr);
    }
}

// A two-row image: a function at 0x80010000 and a resume label inside it at 0x80010010.
int g_calls;
uint32_t g_seen_pc;
void translated_fn(CPUState *st)
{
    g_calls++;
    g_seen_pc = st->pc;
}

const PsxImageRow kRows[] = {
    {0x80010000, 0, 0, 1, translated_fn},
    {0x80010010, 0x80010010, 0, 1, translated_fn},
};
const PsxCodeRange kRanges[] = {{0x80010000, 0x40}};
// One slot per guest word, holding the row number plus one, with 0 for no row. Address 0x80010010
// is 0x10 bytes in, so slot 4 holds 2 and leads to kRows[1].
uint16_t kIndex[0x40 / 4] = {1, 0, 0, 0, 2};
const PsxGameImage kImage = {kRows, 2, kIndex, 0x10000, 0x40 / 4, kRanges, 1, 0x10000, 0x10100};

TEST_F(PsxAbi, PerImageDispatch)
{
    psx_game_image_register(&kImage);
    // The translated text is intact: the baseline equals RAM (zeroed by the reset).
    static const uint8_t kBaseline[0x100] = {};
    dirty_ram_register_text_image(0x80010000, kBaseline, sizeof kBaseline);
    g_calls = 0;
    EXPECT_TRUE(psx_game_address_in_text(0x800100FC));
    EXPECT_FALSE(psx_game_address_in_text(0x80010100));
    EXPECT_TRUE(psx_game_is_function_entry(0xA0010000));
    EXPECT_FALSE(psx_game_is_function_entry(0x80010004));
    // Divided by 4, offset 2 would fall into slot 0, which has a row, so unaligned addresses must
    // be refused before the lookup.
    EXPECT_FALSE(psx_game_is_function_entry(0x80010002));
    EXPECT_EQ(psx_dispatch_game_compiled(&cpu, 0x80010010), 1);
    EXPECT_EQ(g_seen_pc, 0x80010010u); // resume label handed over in pc
    EXPECT_EQ(psx_dispatch_game_compiled(&cpu, 0x80010000), 1);
    EXPECT_EQ(g_seen_pc, 0u);
    EXPECT_EQ(psx_dispatch_game_compiled(&cpu, 0x80010004), 0);
    EXPECT_EQ(psx_dispatch_game_compiled(&cpu, 0x80020000), 0);
    EXPECT_EQ(g_calls, 2);
    psx_game_image_register(nullptr);
    EXPECT_EQ(psx_dispatch_game_compiled(&cpu, 0x80010000), 0);
}

} // namespace

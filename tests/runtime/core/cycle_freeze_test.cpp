// Tests of the freeze and uncharged windows: time put back, devices untouched, budgets, nesting.
#include "runtime/core/cycle_freeze.h"

#include <gtest/gtest.h>

#include "core_test_support.h"
#include "runtime/core/interrupts.h"

namespace {

// Opens windows in which charged cycles are counted but later taken back. A begin call saves the
// clock state in a PsxCycleFreezeSave and returns 1 if the window opened, run charges cycles as
// guest code would, and the matching end call restores the state, unless an uncharged window
// outran its budget. The fixture starts at cycle 1000 with fake devices whose advanced counts
// reveal time that leaked out.
class CycleFreeze : public ::testing::Test {
protected:
    void SetUp() override
    {
        core_reset(cpu);
        use_fake_devices();
        psx_cycle_count = 1000;
        // Brings the devices level with cycle 1000 before their record is cleared; otherwise the
        // first service would also hand them those 1000 cycles.
        psx_devices_service_to_now();
        g_fake = FakeDevices{};
    }
    void TearDown() override { psx_devices_set_event_sources(nullptr); }
    // Guest code running n cycles, one charge at a time as translated code would.
    static void run(uint64_t n)
    {
        for (uint64_t i = 0; i < n; ++i)
            psx_cyc_charge(1);
    }
    CPUState cpu;
};

// The callback receives only the budget, so it reports through these globals.
uint64_t g_overrun_calls;
uint64_t g_overrun_budget;
void on_overrun(uint64_t budget)
{
    g_overrun_calls++;
    g_overrun_budget = budget;
}

TEST_F(CycleFreeze, FreezeRestoresTimeAndAdvancesNothing)
{
    const uint64_t next = psx_next_service_cycle;
    i_stat = 1; // an interrupt pending before the freeze
    PsxCycleFreezeSave save;
    ASSERT_EQ(psx_cycle_freeze_begin(&save, 0, nullptr), 1);
    EXPECT_EQ(g_psx_render_pass_active, 1);
    run(10000);
    // Inside the window time still appears to pass: 1000 + 10000.
    EXPECT_EQ(psx_get_cycle_count(), 11000u);
    psx_cycle_freeze_end(&save);
    EXPECT_EQ(psx_cycle_count, 1000u);
    EXPECT_EQ(psx_next_service_cycle, next);
    EXPECT_EQ(g_fake.advanced[0], 0u);
    EXPECT_EQ(i_stat, 1u);
    EXPECT_EQ(g_psx_render_pass_active, 0);
    EXPECT_EQ(g_psx_guest_time_frozen, 0);
}

TEST_F(CycleFreeze, OverrunCallbackRunsOnceWithTheBudget)
{
    g_overrun_calls = 0;
    PsxCycleFreezeSave save;
    ASSERT_EQ(psx_cycle_freeze_begin(&save, 50000, on_overrun), 1);
    // Twice the budget, so a callback repeated on later deadlines would be counted.
    run(100000);
    EXPECT_EQ(g_overrun_calls, 1u);
    EXPECT_EQ(g_overrun_budget, 50000u);
    EXPECT_EQ(g_psx_guest_time_frozen, 1); // the pass ends the window itself
    psx_cycle_freeze_end(&save);
    EXPECT_EQ(psx_cycle_count, 1000u);
}

TEST_F(CycleFreeze, UnchargedWithinBudget)
{
    PsxCycleFreezeSave save;
    ASSERT_EQ(psx_cycle_uncharged_begin(&save, 100000), 1);
    EXPECT_EQ(g_psx_render_pass_active, 0);
    run(1000);
    EXPECT_EQ(psx_cycle_uncharged_counted(), 1000u);
    EXPECT_EQ(psx_cycle_uncharged_end(&save), 1);
    EXPECT_EQ(psx_cycle_count, 1000u);
    EXPECT_EQ(psx_cycle_uncharged_counted(), 0u);
}

TEST_F(CycleFreeze, UnchargedThawsPastItsBudget)
{
    PsxCycleFreezeSave save;
    ASSERT_EQ(psx_cycle_uncharged_begin(&save, 1000), 1);
    run(0x4000); // the first frozen deadline past the budget thaws
    EXPECT_EQ(g_psx_guest_time_frozen, 0);
    // A deadline of 0 has always passed, which makes the next charge service the devices.
    EXPECT_EQ(psx_next_service_cycle, 0u);
    EXPECT_EQ(g_fake.advanced[0], 0u);
    run(1); // the devices catch up at the next charge
    // The devices receive the whole window at once, 16384 + 1 cycles.
    EXPECT_EQ(g_fake.advanced[0], uint64_t(0x4000 + 1));
    const uint64_t now = psx_cycle_count;
    // The 0 reports that the window had already thawed.
    EXPECT_EQ(psx_cycle_uncharged_end(&save), 0);
    EXPECT_EQ(psx_cycle_count, now); // the cycles stay charged
}

TEST_F(CycleFreeze, WindowsDoNotNest)
{
    PsxCycleFreezeSave a, b;
    EXPECT_EQ(psx_cycle_freeze_begin(nullptr, 0, nullptr), 0);
    EXPECT_EQ(psx_cycle_uncharged_begin(nullptr, 0), 0);
    ASSERT_EQ(psx_cycle_uncharged_begin(&a, 0), 1);
    EXPECT_EQ(psx_cycle_freeze_begin(&b, 0, nullptr), 0);
    EXPECT_EQ(psx_cycle_uncharged_begin(&b, 0), 0);
    // The refused attempts with b left the open window intact, so it still ends normally.
    EXPECT_EQ(psx_cycle_uncharged_end(&a), 1);
    EXPECT_EQ(psx_cycle_uncharged_end(nullptr), 0);
}

TEST_F(CycleFreeze, ScaleRemainderSurvivesAFreeze)
{
    psx_guest_cycle_scale_set(2);
    psx_cyc_charge(1);
    ASSERT_EQ(g_psx_gcs_frac, 0x8000u);
    PsxCycleFreezeSave save;
    ASSERT_EQ(psx_cycle_freeze_begin(&save, 0, nullptr), 1);
    // At divisor 2 three cycles add 1.5, which would turn the remainder of one half into 0 if it
    // were not put back.
    run(3);
    psx_cycle_freeze_end(&save);
    EXPECT_EQ(g_psx_gcs_frac, 0x8000u);
    psx_guest_cycle_scale_reset();
}

TEST_F(CycleFreeze, BatchAndAccumulatorAreDetachedAndPutBack)
{
    // A deadline far ahead keeps the next 9 cycles in the batch instead of the main count.
    psx_next_service_cycle = psx_cycle_count + 1000;
    psx_cyc_charge(9);
    uint32_t acc = 4;
    g_psx_cyc_local_acc = &acc;
    PsxCycleFreezeSave save;
    ASSERT_EQ(psx_cycle_freeze_begin(&save, 0, nullptr), 1);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    EXPECT_EQ(g_psx_cyc_local_acc, nullptr);
    run(5);
    psx_cycle_freeze_end(&save);
    EXPECT_EQ(g_psx_cyc_batch, 9u);
    EXPECT_EQ(g_psx_cyc_local_acc, &acc);
    EXPECT_EQ(acc, 4u);
    // acc is a local variable, so the global pointer must not outlive it.
    g_psx_cyc_local_acc = nullptr;
}

} // namespace

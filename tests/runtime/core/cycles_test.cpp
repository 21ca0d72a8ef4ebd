// Tests of the device service: the fixed device order, cuts at events, the 0x4000 cap, the
// cycle-sample hook, the slow charge path, cycle replay and the resets.
#include "runtime/core/cycles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core_test_support.h"
#include "runtime/core/machine.h"

namespace {

using ::testing::ElementsAre;

class Cycles : public ::testing::Test {
protected:
    void SetUp() override
    {
        core_reset(cpu);
        use_fake_devices();
    }
    void TearDown() override { psx_devices_set_event_sources(nullptr); }
    // Devices synced at `at`, log cleared.
    void sync_at(uint64_t at)
    {
        psx_cycle_count = at;
        psx_devices_service_to_now();
        g_fake.log.clear();
    }
    CPUState cpu;
};

TEST_F(Cycles, DeviceStepOrder)
{
    psx_cycle_count = 100;
    psx_devices_service_to_now();
    EXPECT_THAT(g_fake.log, ElementsAre("sched@0", "sio:100", "cdrom:100", "dma:100", "timers:100", "vblank:100",
                                        "spu:100", "sched@100"));
    EXPECT_EQ(psx_cycle_count, 100u);
    EXPECT_EQ(psx_in_device_service, 0);
}

TEST_F(Cycles, StepIsCutOneShortOfAnEvent)
{
    sync_at(1000);
    g_fake.log_sched = true;
    g_fake.event_at[1] = 1005; // root counter event 5 cycles ahead, 20 owed
    psx_cycle_count = 1020;
    psx_devices_service_to_now();
    std::vector<std::string> timers;
    for (const std::string &e : g_fake.log)
        if (e.rfind("timers", 0) == 0 || e.rfind("sched", 0) == 0)
            timers.push_back(e);
    EXPECT_THAT(timers, ElementsAre("sched@1000", "timers:4", "timers:1", "timers-event@1005",
                                    "sched@1005", "timers:15", "sched@1020"));
}

TEST_F(Cycles, OwedBelowEventDistanceIsOneStep)
{
    sync_at(1000);
    g_fake.event_at[2] = 1100;
    psx_cycle_count = 1020;
    psx_devices_service_to_now();
    EXPECT_EQ(g_fake.advanced[2], 1020u);
    EXPECT_THAT(g_fake.log, ElementsAre("sched@1000", "sio:20", "cdrom:20", "dma:20", "timers:20", "vblank:20",
                                        "spu:20", "sched@1020"));
    EXPECT_EQ(psx_next_service_cycle, 1100u); // next deadline at the event
}

TEST_F(Cycles, DeadlineIsCappedAndLoweredByTheSampleHook)
{
    sync_at(5000);
    EXPECT_EQ(psx_devices_recompute_deadline(), 0x4000u);
    EXPECT_EQ(psx_next_service_cycle, 5000u + 0x4000u);
    g_fake.event_at[5] = 5000; // due now: treated as one cycle away
    EXPECT_EQ(psx_devices_recompute_deadline(), 1u);
    g_fake.event_at[5] = 0;
    static uint32_t calls;
    static uint32_t last_periods;
    calls = 0;
    psx_cycle_sample_hook = [](uint64_t, uint32_t periods) {
        calls++;
        last_periods = periods;
    };
    psx_cycle_sample_period = 100;
    psx_devices_service_to_now(); // first service only arms now + 100
    EXPECT_EQ(calls, 0u);
    EXPECT_EQ(psx_next_service_cycle, 5100u);
    psx_cycle_count = 5100 + 250; // three periods crossed
    psx_devices_service_to_now();
    EXPECT_EQ(calls, 1u);
    EXPECT_EQ(last_periods, 3u);
    psx_cycle_sample_hook = nullptr;
    psx_cycle_sample_period = 0;
}

TEST_F(Cycles, SyncedServiceAdvancesNothing)
{
    sync_at(300);
    psx_next_service_cycle = 0;
    psx_devices_service_to_now();
    EXPECT_TRUE(g_fake.log.empty());
    EXPECT_EQ(psx_next_service_cycle, 300u + 0x4000u);
}

TEST_F(Cycles, NestedServiceReturnsAtOnce)
{
    sync_at(0);
    psx_cycle_count = 50;
    psx_in_device_service = 1;
    psx_devices_service_to_now();
    psx_in_device_service = 0;
    EXPECT_TRUE(g_fake.log.empty());
}

TEST_F(Cycles, ZeroDeadlineMakesTheNextChargeService)
{
    sync_at(0);
    psx_next_service_cycle = 0;
    psx_cyc_charge(2);
    EXPECT_EQ(g_fake.advanced[4], 2u);
}

TEST_F(Cycles, MmioSyncFlushesTheBatchFirst)
{
    sync_at(0);
    g_psx_cyc_bb_defer = 1;
    psx_cyc_charge(30);
    g_psx_cyc_bb_defer = 0;
    EXPECT_EQ(g_fake.advanced[0], 0u);
    psx_devices_mmio_sync();
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    EXPECT_EQ(g_fake.advanced[0], 30u);
}

TEST_F(Cycles, ConservativeSteppingGoesOneCycleAtATime)
{
    sync_at(10);
    g_event_step_conservative = 1;
    psx_advance_cycles_slow(2);
    g_event_step_conservative = 0;
    EXPECT_THAT(g_fake.log, ElementsAre("sched@10", "sio:1", "cdrom:1", "dma:1", "timers:1", "vblank:1", "spu:1",
                                        "sched@11", "sio:1", "cdrom:1", "dma:1", "timers:1", "vblank:1", "spu:1",
                                        "sched@12"));
    EXPECT_EQ(psx_next_service_cycle, 0u);
}

TEST_F(Cycles, IdleHorizonUsesTheInterruptMask)
{
    sync_at(0);
    g_fake.event_at[5] = 40; // SPU sample event
    g_fake.event_at[0] = 90; // VBlank
    i_mask = 0;
    EXPECT_EQ(devices_cycles_to_next_idle_event(), 90u);
    i_mask = 0x200;
    EXPECT_EQ(psx_idle_cycles_to_next_observable_event(), 40u);
    g_fake.event_at[0] = 0;
    g_fake.event_at[5] = 0;
    EXPECT_EQ(devices_cycles_to_next_idle_event(), 0xFFFFFFFFu);
}

TEST_F(Cycles, ReplayCountsOnlyAndPutsTheClockBack)
{
    sync_at(1000);
    EXPECT_EQ(psx_cycle_replay_begin(400), 0); // no load/store replay
    g_ls_replay_active = 1;
    EXPECT_EQ(psx_cycle_replay_begin(400), 1);
    EXPECT_EQ(psx_cycle_replay_begin(400), 0); // already active
    EXPECT_EQ(psx_cycle_count, 400u);
    psx_cyc_charge(7);
    psx_advance_cycles(3);
    EXPECT_EQ(psx_cycle_replay_end(), 410u);
    g_ls_replay_active = 0;
    EXPECT_EQ(psx_cycle_count, 1000u);
    EXPECT_TRUE(g_fake.log.empty());
    EXPECT_EQ(psx_cycle_replay_end(), 1000u);
}

TEST_F(Cycles, ResyncAfterRestore)
{
    sync_at(0);
    psx_cycle_count = 777;
    g_psx_cyc_batch = 5;
    g_psx_cyc_bb_defer = 2;
    cpu.stall[3] = 4;
    cpu.stall[PSX_STALL_PENDING] = 7;
    cpu.load_latency = 5;
    cpu.muldiv_ready_cycle = 12;
    g_boot_state_cpu_timing_restored = 1; // the state carried CPU timing: kept once
    psx_cycles_resync_after_restore(&cpu);
    EXPECT_EQ(cpu.stall[3], 4u);
    EXPECT_EQ(cpu.muldiv_ready_cycle, 12u);
    EXPECT_EQ(g_boot_state_cpu_timing_restored, 0);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    EXPECT_EQ(g_psx_cyc_bb_defer, 0);
    EXPECT_EQ(psx_next_service_cycle, 0u);
    psx_cycles_resync_after_restore(&cpu);
    EXPECT_EQ(cpu.stall[3], 0u);
    EXPECT_EQ(cpu.stall[PSX_STALL_CONSULT], 0u);
    EXPECT_EQ(cpu.stall[PSX_STALL_RETIRED], PSX_STALL_NONE);
    EXPECT_EQ(cpu.stall[PSX_STALL_PENDING], PSX_STALL_NONE);
    EXPECT_EQ(cpu.load_latency, 0);
    EXPECT_EQ(cpu.muldiv_ready_cycle, 777u);
    EXPECT_EQ(cpu.gte_ready_cycle, 777u);
    psx_cyc_charge(1); // devices are synced at the restored count: nothing owed before it
    EXPECT_EQ(g_fake.advanced[4], 1u);
}

TEST_F(Cycles, GetCycleCountIncludesBatchAndAccumulator)
{
    sync_at(0);
    psx_next_service_cycle = 1000;
    psx_cyc_charge(10);
    uint32_t acc = 6;
    g_psx_cyc_local_acc = &acc;
    EXPECT_EQ(psx_cycle_count, 0u);
    EXPECT_EQ(psx_get_cycle_count(), 16u);
    g_psx_cyc_local_acc = nullptr;
}

TEST_F(Cycles, BuiltinDevicesIdleAtTheCap)
{
    psx_devices_set_event_sources(nullptr);
    psx_cycle_count = 50;
    psx_devices_service_to_now();
    EXPECT_EQ(psx_next_service_cycle, 50u + 0x4000u);
}

TEST_F(Cycles, EnvironmentSwitch)
{
    setenv("PSX_EVENT_STEP_CONSERVATIVE", "1", 1);
    psx_event_step_conservative_env_init();
    EXPECT_EQ(g_event_step_conservative, 1);
    setenv("PSX_EVENT_STEP_CONSERVATIVE", "yes", 1);
    psx_event_step_conservative_env_init();
    EXPECT_EQ(g_event_step_conservative, 0);
    unsetenv("PSX_EVENT_STEP_CONSERVATIVE");
    psx_event_step_conservative_env_init();
    EXPECT_EQ(g_event_step_conservative, 0);
}

} // namespace

// Tests of the device service: the fixed device order, cuts at events, the 0x4000 cap, the
// cycle-sample hook, the slow charge path, cycle replay and the resets; on the built-in devices, the
// deadline cache: each guard that makes a cached distance be asked again, one by one, and the check
// mode's count of cached distances a device contradicts.
#include "runtime/core/cycles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <functional>

#include "core_test_support.h"
#include "dma_fake_devices.h"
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

// ---- The deadline cache on the built-in devices ----

// Stand-ins for the drive and SIO0: quiet until started, then with an event kEventIn cycles after the
// start (the event never comes: no test steps to it). A read of either's register starts it, as a read
// of a FIFO may move a device's state; so may the host between services. The drive holds the words
// of a CD-ROM transfer; the SPU's control word is a plain value. Nothing here tells the cache.
struct FakePorts {
    bool drive_busy = false, sio_busy = false;
    uint64_t drive_event = 0, sio_event = 0;
    std::deque<uint32_t> cd_words;
    uint16_t spu_ctrl = 0;
};

FakePorts g_ports;
constexpr uint32_t kEventIn = 300;
constexpr uint32_t kNoEvent = 0xFFFFFFFFu;

uint32_t cycles_until(uint64_t at) { return at > psx_cycle_count ? uint32_t(at - psx_cycle_count) : 0; }

void start_drive()
{
    g_ports.drive_busy = true;
    g_ports.drive_event = psx_cycle_count + kEventIn;
}

void start_sio()
{
    g_ports.sio_busy = true;
    g_ports.sio_event = psx_cycle_count + kEventIn;
}

const PsxCdromPort kDrive = {
    [](uint32_t) {
        start_drive();
        return 0u;
    },
    [](uint32_t, uint32_t) {},
    []() { return g_ports.cd_words.empty() ? 0 : 1; },
    []() {
        const uint32_t w = g_ports.cd_words.front();
        g_ports.cd_words.pop_front();
        return w;
    },
    []() { return 512u; },
    []() { return int32_t(-1); },
    [](PsxCdromDmaView *out) {
        *out = PsxCdromDmaView{};
        out->lba = -1;
    },
    [](uint32_t) { return g_ports.drive_busy ? cycles_until(g_ports.drive_event) : kNoEvent; },
    [](uint32_t) {},
    []() { return 0; },
    []() {},
    []() { return g_ports.drive_busy ? 0 : 1; },
};

const PsxSioPort kSio = {
    [](uint32_t) {
        start_sio();
        return 0u;
    },
    [](uint32_t, uint32_t) {},
    [](int32_t) { return 0u; },
    [](uint32_t) { return g_ports.sio_busy ? cycles_until(g_ports.sio_event) : kNoEvent; },
    [](uint32_t) {},
    []() { return 0u; },
    []() { return 0; },
    [](uint32_t, uint32_t) {},
    []() { return g_ports.sio_busy ? 0 : 1; },
};

const PsxSpuPort kSpu = {
    [](uint32_t) { return uint16_t(0); }, [](uint32_t, uint32_t) {}, [](uint32_t) {}, []() { return 0u; },
    []() { return g_ports.spu_ctrl; },     [](uint16_t, int32_t, uint32_t) {},
};

constexpr uint32_t dma_madr(uint32_t n) { return 0x1F801080 + 16 * n; }
constexpr uint32_t dma_bcr(uint32_t n) { return 0x1F801084 + 16 * n; }
constexpr uint32_t dma_chcr(uint32_t n) { return 0x1F801088 + 16 * n; }
constexpr uint32_t kDpcrAddr = 0x1F8010F0;
constexpr uint32_t kSioData = 0x1F801040;
constexpr uint32_t kDriveStatus = 0x1F801800;
constexpr uint32_t kGpuStatus = 0x1F801814; // a register no cached source belongs to

// The next deadline as the cache-free scheduler has it (PSX_DEADLINE_CACHE=0): every device asked.
uint32_t asked_of_every_device()
{
    uint32_t m = interrupts_cycles_to_vblank();
    m = std::min(m, timers_cycles_to_irq(kNoEvent));
    m = std::min(m, kDrive.cycles_to_irq(kNoEvent));
    m = std::min(m, dma_cycles_to_internal_event());
    m = std::min(m, kSio.cycles_to_irq(kNoEvent));
    m = std::min(m, psx_spu_sample_event_cycles_to_next());
    return std::min(std::max(m, 1u), 0x4000u);
}

// The guest's host frame at a VBlank: here it switches the SPU's sample events on behind the cache's
// back, as a loaded state or a menu may change any device.
void host_frame_turns_spu_events_on() { g_ports.spu_ctrl = 0x40; }

class DeadlineCache : public ::testing::Test {
protected:
    void SetUp() override
    {
        core_reset(cpu);
        g_ports = FakePorts{};
        g_dev = FakeDmaDevices{};
        psx_machine_set_cdrom(&kDrive);
        psx_machine_set_sio(&kSio);
        psx_machine_set_spu(&kSpu);
        psx_machine_set_mdec(&kFakeMdec);
        psx_devices_deadlines_changed();
    }
    void TearDown() override
    {
        psx_set_midframe_audio_pump(nullptr);
        psx_machine_reset_ports();
        unsetenv("PSX_DEADLINE_CACHE");
        psx_devices_deadline_mode_env_init();
    }
    static void use_mode(const char *mode)
    {
        setenv("PSX_DEADLINE_CACHE", mode, 1);
        psx_devices_deadline_mode_env_init();
    }
    // The devices serviced up to the clock plus cycles; their answers are cached where they may be.
    static void service_after(uint32_t cycles)
    {
        psx_cycle_count += cycles;
        psx_devices_service_to_now();
    }
    CPUState cpu;
};

// Each guard that has a cached distance asked again, on its own: a device's distance changes in a way
// one guard alone sees, and the next deadline (as an access at the same cycle recomputes it) must be
// the one asking every device gives. In check mode no cached distance is contradicted either.
TEST_F(DeadlineCache, EachGuardAloneHasAChangedDistanceAskedAgain)
{
    struct Row {
        const char *what;
        std::function<void()> setup;  // before the devices are first serviced
        std::function<void()> change; // then, after that service
    };
    const Row rows[] = {
        // The DMA controller's distance is never kept while a record waits on another device.
        {"a CD-ROM transfer when the drive's data arrives",
         [] {
             mmio_write32(kDpcrAddr, 8u << 12);
             mmio_write32(dma_madr(3), 0x10000);
             mmio_write32(dma_bcr(3), 8);
             mmio_write32(dma_chcr(3), 0x11000000);
         },
         [] {
             for (uint32_t i = 0; i < 8; ++i)
                 g_ports.cd_words.push_back(0xCD000000 + i);
         }},
        {"an MDEC-in transfer when the decoder takes words",
         [] {
             g_dev.mdec_in_ready = false;
             mmio_write32(kDpcrAddr, 8u);
             mmio_write32(dma_madr(0), 0x20000);
             mmio_write32(dma_bcr(0), 6);
             mmio_write32(dma_chcr(0), 0x01000201);
         },
         [] { g_dev.mdec_in_ready = true; }},
        {"an MDEC-out transfer when the decoder has words",
         [] {
             mmio_write32(kDpcrAddr, 8u << 4);
             mmio_write32(dma_madr(1), 0x40000);
             mmio_write32(dma_bcr(1), 10);
             mmio_write32(dma_chcr(1), 0x01000200);
         },
         [] { g_dev.mdec_out_left = 100; }},
        // The VBlank tells the cache after the host frame it runs.
        {"the host frame at a VBlank switches the SPU's sample events on",
         [] {
             psx_set_midframe_audio_pump(host_frame_turns_spu_events_on);
             interrupts_set_cycles_since_vblank(g_psx_vblank_cycles - 100);
         },
         [] { service_after(150); }},
        // A root counter tells the cache at its target: a reset there moves its wrap.
        {"a root counter reset at its target, its interrupt at the wrap",
         [] {
             timers_write(0x1F801104, 0x68); // reset at the target, interrupt at the wrap, repeated
             timers_write(0x1F801108, 0xFF80);
             timers_write(0x1F801100, 0xFF00);
         },
         [] { service_after(200); }},
        // A register read of SIO0 or the drive asks that device again.
        {"SIO0 started by a read of its register",
         [] {},
         [] {
             mmio_read8(kSioData);
             psx_devices_mmio_sync_at(kGpuStatus, 0);
         }},
        {"the drive started by a read of its register",
         [] {},
         [] {
             mmio_read8(kDriveStatus);
             psx_devices_mmio_sync_at(kGpuStatus, 0);
         }},
        // A cached quiet SIO0 or drive is checked for quiet at each service.
        {"SIO0 started by the host between services", [] {}, [] {
             start_sio();
             service_after(10);
         }},
        {"the drive started by the host between services (a disc swap)", [] {}, [] {
             start_drive();
             service_after(10);
         }},
    };
    for (const char *mode : {"1", "check"}) {
        for (const Row &row : rows) {
            SCOPED_TRACE(std::string(row.what) + ", PSX_DEADLINE_CACHE=" + mode);
            SetUp();
            use_mode(mode);
            service_after(5000);
            row.setup();
            service_after(10);
            const uint64_t contradicted = psx_devices_deadline_mismatches();
            row.change();
            const uint32_t deadline = psx_devices_recompute_deadline();
            EXPECT_EQ(deadline, asked_of_every_device());
            EXPECT_EQ(psx_devices_deadline_mismatches(), contradicted) << "cached distances contradicted";
        }
    }
}

// PSX_DEADLINE_CACHE=check compares each cached distance with the device's own answer: a VBlank
// distance moved without the cache being told (a stale cached distance) is counted, one told is not.
TEST_F(DeadlineCache, CheckModeCountsACachedDistanceTheDeviceContradicts)
{
    struct Row {
        const char *what;
        std::function<void()> change;
        bool counted;
    };
    const Row rows[] = {
        {"nothing changed", [] {}, false},
        {"the VBlank moved and the cache told", [] { interrupts_set_cycles_since_vblank(cycles_since_vblank + 1000); },
         false},
        {"the VBlank moved behind the cache's back", [] { cycles_since_vblank += 1000; }, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        SetUp();
        use_mode("check");
        ASSERT_EQ(psx_devices_deadline_mode(), 2);
        service_after(5000);
        const uint64_t before = psx_devices_deadline_mismatches();
        row.change();
        service_after(10);
        const uint64_t counted = psx_devices_deadline_mismatches() - before;
        if (row.counted) {
            EXPECT_GT(counted, 0u) << "the stale VBlank distance is counted";
        } else {
            EXPECT_EQ(counted, 0u);
        }
    }
}

} // namespace

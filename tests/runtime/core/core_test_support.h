// Test support for the guest machine core: a clean slate for every core module and a set of fake
// device event sources that record the device step.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/core/bios_backend.h"
#include "runtime/core/bios_hle.h"
#include "runtime/core/cycle_scale.h"
#include "runtime/core/cycles.h"
#include "runtime/core/datashard.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/dirty_ram_dispatch.h"
#include "runtime/core/dma.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/fntrace.h"
#include "runtime/core/gpu_ll.h"
#include "runtime/core/icache.h"
#include "runtime/core/idle_skip.h"
#include "runtime/core/interp_call.h"
#include "runtime/core/interp_sites.h"
#include "runtime/core/interpreter.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/kernel_bless.h"
#include "runtime/core/load_timing.h"
#include "runtime/core/ls_shadow.h"
#include "runtime/core/memory.h"
#include "runtime/core/mod_memory.h"
#include "runtime/core/precise_slice.h"
#include "runtime/core/psx_abi.h"
#include "runtime/core/scheduler.h"
#include "runtime/core/threads.h"
#include "runtime/core/timers.h"
#include "runtime/core/traps.h"
#include "runtime/core/vsync_query.h"
#include "runtime/core/xprobe.h"

// Puts every core module and the CPU record back to the start-up state.
inline void core_reset(CPUState &cpu)
{
    psx_cycle_replay_end();
    dirty_ram_reset_switches();
    memory_reset();
    psx_cycles_reset_for_boot();
    psx_guest_cycle_scale_reset();
    psx_devices_set_event_sources(nullptr);
    psx_load_timing_reset_switches();
    psx_icache_reset();
    psx_mod_memory_reset();
    timers_init();
    gpu_ll_reset();
    dma_init();
    g_event_step_conservative = 0;
    ls_shadow_reset();
    ds_reset();
    psx_idle_skip_reset();
    psx_precise_slice_reset();
    psx_vsync_query_hle_reset();
    xprobe_reset();
    g_debug_last_store_pc = 0;
    psx_cycle_sample_period = 0;
    psx_cycle_sample_hook = nullptr;
    psx_bios_registry_reset();
    psx_bios_hle_reset();
    psx_kernel_bless_reset_for_boot();
    psx_scheduler_reset();
    psx_threads_reset();
    psx_traps_reset();
    interrupts_reset();
    fntrace_reset();
    interp_sites_reset();
    interp_call_reset();
    dirty_ram_dispatch_reset_switches();
    dirty_ram_ld_delay_discard();
    psx_game_image_register(nullptr);
    memory_reset_cpu_record(&cpu);
}

// Fake devices: each records its advances in a shared log; an event source fires at an absolute cycle.
struct FakeDevices {
    std::vector<std::string> log;
    uint64_t event_at[6] = {}; // vblank, timers, cdrom, dma, sio, spu; 0 = none
    uint64_t advanced[6] = {}; // cycles each device has seen
    bool log_sched = true;
};

inline FakeDevices g_fake;
// Called when a fake device's event fires (null: nothing more happens).
inline void (*g_fake_on_event)() = nullptr;

inline uint32_t fake_distance(int i)
{
    uint64_t e = g_fake.event_at[i];
    if (e == 0)
        return 0xFFFFFFFFu;
    return e > psx_cycle_count ? uint32_t(e - psx_cycle_count) : 0;
}

inline void fake_advance(int i, const char *name, uint32_t k)
{
    g_fake.advanced[i] += k;
    g_fake.log.push_back(std::string(name) + ":" + std::to_string(k));
    if (g_fake.event_at[i] && psx_cycle_count >= g_fake.event_at[i]) {
        g_fake.log.push_back(std::string(name) + "-event@" + std::to_string(psx_cycle_count));
        g_fake.event_at[i] = 0;
        if (g_fake_on_event)
            g_fake_on_event();
    }
}

template <int I> uint32_t fake_dist_fn(uint32_t) { return fake_distance(I); }

inline const PsxEventSources kFakeSources = {
    {fake_dist_fn<0>, fake_dist_fn<0>, [](uint32_t k) { fake_advance(0, "vblank", k); }},
    {fake_dist_fn<1>, fake_dist_fn<1>, [](uint32_t k) { fake_advance(1, "timers", k); }},
    {fake_dist_fn<2>, fake_dist_fn<2>, [](uint32_t k) { fake_advance(2, "cdrom", k); }},
    {fake_dist_fn<3>, fake_dist_fn<3>, [](uint32_t k) { fake_advance(3, "dma", k); }},
    {fake_dist_fn<4>, fake_dist_fn<4>, [](uint32_t k) { fake_advance(4, "sio", k); }},
    {fake_dist_fn<5>, fake_dist_fn<5>, [](uint32_t k) { fake_advance(5, "spu", k); }},
    [] {
        if (g_fake.log_sched)
            g_fake.log.push_back("sched@" + std::to_string(psx_cycle_count));
    },
};

inline void use_fake_devices()
{
    g_fake = FakeDevices{};
    psx_devices_set_event_sources(&kFakeSources);
}

// cycles: the guest clock, the device step and service loop, the careful charge path, cycle replay
// and the resets after a restore or for a boot. Main thread only; psx_in_device_service is a
// re-entrancy guard, not a lock.
#include "runtime/core/cycles.h"
#include "runtime/core/machine_internal.h"

#include <cstdlib>

#include "runtime/core/cycle_freeze.h"
#include "runtime/core/dirty_ram_dispatch.h"
#include "runtime/core/dma.h"
#include "runtime/core/idle_skip.h"
#include "runtime/core/interpreter.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/timers.h"

uint64_t psx_cycle_count = 0;
uint64_t psx_next_service_cycle = 0;
int32_t psx_in_device_service = 0;
int32_t g_event_step_conservative = 0;
uint32_t psx_cycle_sample_period = 0;
PsxCycleSampleHook psx_cycle_sample_hook = nullptr;
int32_t g_plp_cycle_diag = 0;
uint64_t g_plp_svc_calls = 0;

namespace {

// Devices advance at least this often even with no event pending.
constexpr uint32_t kServiceHorizon = 0x4000;
constexpr uint64_t kWatchdogInterval = 0x10000;
constexpr uint64_t kPcSampleInterval = 0x100000;

uint32_t vblank_distance(uint32_t) { return interrupts_cycles_to_vblank(); }
uint32_t dma_service_distance(uint32_t) { return dma_cycles_to_internal_event(); }
uint32_t spu_distance(uint32_t) { return psx_spu_sample_event_cycles_to_next(); }
void spu_advance(uint32_t) { psx_spu_sample_event_service(); }
uint32_t cdrom_distance(uint32_t mask) { return g_machine.cdrom.cycles_to_irq(mask); }
void cdrom_step(uint32_t k) { g_machine.cdrom.advance(k); }
uint32_t sio_distance(uint32_t mask) { return g_machine.sio.cycles_to_irq(mask); }
void sio_step(uint32_t k) { g_machine.sio.advance(k); }

constexpr PsxEventSources kBuiltinSources = {
    {vblank_distance, vblank_distance, interrupts_advance_cycles},
    {timers_cycles_to_irq, timers_cycles_to_irq, timers_advance},
    {cdrom_distance, cdrom_distance, cdrom_step},
    {dma_service_distance, dma_cycles_to_deliverable_irq, dma_advance},
    {sio_distance, sio_distance, sio_step},
    {spu_distance, spu_distance, spu_advance},
    interrupts_service_scheduled_events,
};

struct CyclesState {
    const PsxEventSources *src = &kBuiltinSources; // the devices the step drives
    uint64_t devices_synced_cycle = 0;              // cycle up to which every device has advanced
    uint8_t replay_active = 0;                      // a cycle replay runs
    uint64_t replay_live = 0;                       // the live clock saved at the replay's start
    uint64_t next_cycle_sample = 0;                 // next cycle sample; 0 = not armed
    uint64_t next_watchdog = 0;                     // next watchdog check of a service
    uint64_t next_pc_sample = 0;                    // next pc sample of a service
    uint32_t watchdog_throttle = 0;                 // slow-path cycles since its last watchdog check
    uint32_t pc_sample_throttle = 0;                // slow-path cycles since its last pc sample
};

CyclesState s;

// The one way devices advance: the clock first, then every device in fixed order.
void device_step(uint32_t k)
{
    const PsxEventSources &d = *s.src;
    psx_cycle_count += k;
    d.sio.advance(k);
    d.cdrom.advance(k);
    d.dma.advance(k);
    d.timers.advance(k);
    d.vblank.advance(k);
    d.spu.advance(k);
}

inline uint32_t umin(uint32_t a, uint32_t b) { return a < b ? a : b; }

uint32_t service_distance()
{
    const PsxEventSources &d = *s.src;
    uint32_t m = d.vblank.distance(0xFFFFFFFFu);
    m = umin(m, d.timers.distance(0xFFFFFFFFu));
    m = umin(m, d.cdrom.distance(0xFFFFFFFFu));
    m = umin(m, d.dma.distance(0xFFFFFFFFu));
    m = umin(m, d.sio.distance(0xFFFFFFFFu));
    m = umin(m, d.spu.distance(0xFFFFFFFFu));
    return m == 0 ? 1 : m;
}

void cycle_sample(uint64_t now)
{
    uint64_t p = psx_cycle_sample_period;
    if (p == 0 || psx_cycle_sample_hook == nullptr)
        return;
    // Unarmed (0) or armed more than one period ahead: arm one period from now.
    if (s.next_cycle_sample - 1 >= now + p) {
        s.next_cycle_sample = now + p;
        return;
    }
    if (now < s.next_cycle_sample)
        return;
    uint64_t periods = (now - s.next_cycle_sample) / p + 1;
    s.next_cycle_sample += periods * p;
    psx_cycle_sample_hook(now, periods > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(periods));
}

} // namespace

void psx_devices_set_event_sources(const PsxEventSources *sources)
{
    s.src = sources ? sources : &kBuiltinSources;
}

void psx_devices_service_to_now(void)
{
    // Device work may run host frames, debug commands and callbacks that switch interpreter features.
    g_interp_recheck = 1;
    if (g_psx_guest_time_frozen) {
        psx_cycle_frozen_check();
        return;
    }
    if (psx_in_device_service)
        return;
    if (g_plp_cycle_diag)
        g_plp_svc_calls++;
    psx_in_device_service = 1;
    const uint64_t now = psx_cycle_count;
    if (s.devices_synced_cycle < now) {
        psx_cycle_count = s.devices_synced_cycle;
        for (;;) {
            s.src->service_scheduled();
            if (psx_cycle_count >= now)
                break;
            uint32_t owed = uint32_t(now - psx_cycle_count);
            uint32_t d = service_distance();
            uint32_t step = umin(d, owed);
            if (step == 0)
                step = 1;
            // An event inside the owed cycles: stop one short of it so that the scheduled events
            // run with the clock reading the event's cycle.
            if (step == d && d >= 2) {
                device_step(d - 1);
                device_step(1);
            } else {
                device_step(step);
            }
        }
        s.devices_synced_cycle = now;
    }
    cycle_sample(now);
    psx_devices_recompute_deadline();
    psx_in_device_service = 0;
    if (now >= s.next_watchdog) {
        s.next_watchdog = now + kWatchdogInterval;
        g_machine.debug.starvation_watchdog_check();
    }
    if (now >= s.next_pc_sample) {
        s.next_pc_sample = now + kPcSampleInterval;
        g_machine.debug.starvation_ring_pc_sample();
    }
}

uint32_t psx_devices_recompute_deadline()
{
    uint32_t r = umin(service_distance(), kServiceHorizon);
    if (psx_cycle_sample_period != 0 && s.next_cycle_sample > psx_cycle_count) {
        uint64_t to_sample = s.next_cycle_sample - psx_cycle_count;
        if (to_sample < r)
            r = uint32_t(to_sample);
    }
    psx_next_service_cycle = psx_cycle_count + r;
    return r;
}

void psx_advance_cycles_slow(uint32_t n)
{
    if (g_ls_replay_active) {
        if (s.replay_active == 1)
            psx_cycle_count += n;
        return;
    }
    if (n == 0)
        return;
    if (g_psx_guest_time_frozen) {
        psx_cycle_count += n;
        if (psx_cycle_count >= psx_next_service_cycle)
            psx_cycle_frozen_check();
        return;
    }
    if (g_event_step_conservative) {
        s.src->service_scheduled();
        for (uint32_t left = n; left > 0; --left) {
            device_step(1);
            s.src->service_scheduled();
        }
        s.devices_synced_cycle = psx_cycle_count;
        psx_next_service_cycle = 0;
    } else {
        psx_cycle_count += n;
        if (!psx_in_device_service &&
            (psx_next_service_cycle == 0 || psx_cycle_count >= psx_next_service_cycle))
            psx_devices_service_to_now();
    }
    s.watchdog_throttle += n;
    if (s.watchdog_throttle >= kWatchdogInterval) {
        s.watchdog_throttle = 0;
        g_machine.debug.starvation_watchdog_check();
    }
    s.pc_sample_throttle += n;
    if (s.pc_sample_throttle >= kPcSampleInterval) {
        s.pc_sample_throttle = 0;
        g_machine.debug.starvation_ring_pc_sample();
    }
}

void psx_devices_mmio_sync()
{
    psx_cyc_batch_flush();
    if (g_psx_guest_time_frozen) {
        psx_cycle_frozen_check();
        return;
    }
    if (s.devices_synced_cycle == psx_cycle_count) {
        psx_devices_recompute_deadline();
        return;
    }
    psx_devices_service_to_now();
}

uint64_t psx_get_cycle_count()
{
    uint64_t c = psx_cycle_count + g_psx_cyc_batch;
    if (g_psx_cyc_local_acc)
        c += *g_psx_cyc_local_acc;
    return c;
}

uint32_t devices_cycles_to_next_idle_event()
{
    const PsxEventSources &d = *s.src;
    const uint32_t mask = i_mask;
    uint32_t m = d.vblank.idle_distance(mask);
    m = umin(m, d.timers.idle_distance(mask));
    m = umin(m, d.cdrom.idle_distance(mask));
    m = umin(m, d.dma.idle_distance(mask));
    m = umin(m, d.sio.idle_distance(mask));
    if (mask & 0x200u)
        m = umin(m, d.spu.idle_distance(mask));
    return m == 0 ? 1 : m;
}

uint64_t psx_devices_synced_cycle() { return s.devices_synced_cycle; }

uint32_t psx_idle_cycles_to_next_observable_event()
{
    return devices_cycles_to_next_idle_event();
}

void psx_event_step_conservative_env_init()
{
    const char *v = std::getenv("PSX_EVENT_STEP_CONSERVATIVE");
    g_event_step_conservative = (v && v[0] == '1') ? 1 : 0;
}

int psx_cycle_replay_begin(uint64_t start)
{
    if (!g_ls_replay_active || s.replay_active)
        return 0;
    s.replay_live = psx_cycle_count;
    psx_cycle_count = start;
    s.replay_active = 1;
    return 1;
}

uint64_t psx_cycle_replay_end()
{
    uint64_t reached = psx_cycle_count;
    if (s.replay_active) {
        psx_cycle_count = s.replay_live;
        s.replay_active = 0;
    }
    return reached;
}

void psx_cycles_resync_after_restore(CPUState *ctx)
{
    if (g_psx_cyc_local_acc)
        *g_psx_cyc_local_acc = 0;
    g_psx_cyc_local_acc = nullptr;
    g_psx_cyc_batch = 0;
    g_psx_cyc_batch_limit = 0;
    g_psx_cyc_bb_defer = 0;
    s.devices_synced_cycle = psx_cycle_count;
    psx_next_service_cycle = 0;
    psx_in_device_service = 0;
    psx_idle_reset_after_restore(psx_cycle_count);
    if (ctx && !g_boot_state_cpu_timing_restored) {
        ctx->muldiv_ready_cycle = psx_cycle_count;
        ctx->gte_ready_cycle = psx_cycle_count;
        for (int i = 0; i < 32; ++i)
            ctx->stall[i] = 0;
        ctx->stall[PSX_STALL_NONE] = 0;
        ctx->stall[PSX_STALL_CONSULT] = 0;
        ctx->stall[PSX_STALL_RETIRED] = PSX_STALL_NONE;
        ctx->stall[PSX_STALL_PENDING] = PSX_STALL_NONE;
        ctx->load_latency = 0;
    }
    g_boot_state_cpu_timing_restored = 0;
    dirty_ram_ld_delay_discard();
    dirty_ram_irq_ambient_resync_after_restore();
}

void psx_cycles_reset_for_boot()
{
    if (g_psx_cyc_local_acc)
        *g_psx_cyc_local_acc = 0;
    g_psx_cyc_local_acc = nullptr;
    g_psx_cyc_batch = 0;
    g_psx_cyc_batch_limit = 0;
    g_psx_cyc_bb_defer = 0;
    psx_cycle_count = 0;
    s.devices_synced_cycle = 0;
    psx_next_service_cycle = 0;
    psx_in_device_service = 0;
    s.next_watchdog = 0;
    s.next_pc_sample = 0;
    s.next_cycle_sample = 0;
}

void psx_cycles_watchdog_fire() { g_machine.debug.starvation_watchdog_check(); }

void psx_cycles_pc_sample_fire() { g_machine.debug.starvation_ring_pc_sample(); }

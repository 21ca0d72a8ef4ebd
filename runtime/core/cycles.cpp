// cycles: the guest clock, the device step and service loop, the careful charge path, cycle replay
// and the resets after a restore or for a boot. Main thread only; psx_in_device_service is a
// re-entrancy guard, not a lock.
#include "runtime/core/cycles.h"
#include "runtime/core/machine_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// ---- device deadlines ----

enum Source : uint32_t { kVblank, kTimers, kCdrom, kDma, kSio, kSpu, kSources };
constexpr uint32_t bit(Source k) { return 1u << k; }
constexpr uint64_t kNoDue = ~0ull;
constexpr uint32_t kNone = 0xFFFFFFFFu;
// A cached source's distance falls one for one with the cycles stepped until its own event or a
// change from outside: the VBlank, the root counters, the SPU sample boundary, the DMA controller
// while it moves no MDEC or CD-ROM words (those wait on the other device's readiness), and the
// drive and SIO0 while they have nothing in flight (no deadline, and their advance is a no-op,
// which the step then leaves out). A busy drive or SIO0 counts some waits only while other
// conditions hold, so it is asked at every step.
// The devices that may trail the clock while only the DMA controller has events: nothing reads
// them then, and their advance over many steps equals the sum of the steps.
constexpr uint32_t kTrailing = bit(kTimers) | bit(kVblank);
// Lag is brought in before it could overflow a step count.
constexpr uint32_t kMaxLag = 0x40000000u;

enum Mode : int { kFresh = 0, kCache = 1, kCheck = 2 };

struct Deadlines {
    int mode = kCache;
    uint64_t due[kSources] = {};  // absolute cycle of each cached source's next event; kNoDue = none
    uint32_t valid = 0;           // bit per source: due holds the device's answer
    uint32_t lag = 0;             // cycles the trailing devices are behind psx_cycle_count
    int hold_depth = 0;           // CPU holds of a GPU transfer in progress
    uint64_t mismatches = 0;      // check mode: cached distances the devices contradicted (whole run)
    bool exit_line = false;       // check mode: the count's line is due at exit
};

Deadlines dl;

constexpr uint32_t kAll = (1u << kSources) - 1;

// Source answers that no longer hold.
inline void drop(uint32_t mask) { dl.valid &= ~mask; }

uint32_t ask(uint32_t k)
{
    const PsxEventSources &d = *s.src;
    switch (k) {
    case kVblank:
        return d.vblank.distance(kNone);
    case kTimers:
        return d.timers.distance(kNone);
    case kCdrom:
        return d.cdrom.distance(kNone);
    case kDma:
        return d.dma.distance(kNone);
    case kSio:
        return d.sio.distance(kNone);
    default:
        return d.spu.distance(kNone);
    }
}

// Whether source k's answer d may be kept until its due cycle.
bool keepable(uint32_t k, uint32_t d)
{
    if (dl.mode == kFresh || g_event_step_conservative || s.src != &kBuiltinSources)
        return false;
    switch (k) {
    case kDma:
        return dma_deadline_cacheable() != 0;
    case kCdrom:
        return d == kNone && g_machine.cdrom.quiet();
    case kSio:
        return d == kNone && g_machine.sio.quiet();
    default:
        return true;
    }
}

// Brings the trailing devices up to the clock, in the device step's order.
void bring_in_lag()
{
    const uint32_t lag = dl.lag;
    if (lag == 0)
        return;
    dl.lag = 0;
    s.src->timers.advance(lag);
    s.src->vblank.advance(lag);
}

__attribute__((noinline)) uint32_t refresh(uint32_t k)
{
    if (kTrailing & (1u << k))
        bring_in_lag();
    const uint32_t d = ask(k);
    if (keepable(k, d)) {
        dl.due[k] = d == kNone ? kNoDue : psx_cycle_count + d;
        dl.valid |= 1u << k;
    } else {
        drop(1u << k);
    }
    return d;
}

__attribute__((noinline)) void check(uint32_t k, uint32_t d)
{
    bool quiet = true;
    if (k == kCdrom)
        quiet = g_machine.cdrom.quiet() != 0;
    else if (k == kSio)
        quiet = g_machine.sio.quiet() != 0;
    if (ask(k) != d || !quiet)
        dl.mismatches++;
}


// A cached drive or SIO0 (cached only while it has nothing in flight, see keepable) that is busy
// again is asked anew.
void recheck_quiet()
{
    if ((dl.valid & bit(kCdrom)) && !g_machine.cdrom.quiet())
        drop(bit(kCdrom));
    if ((dl.valid & bit(kSio)) && !g_machine.sio.quiet())
        drop(bit(kSio));
}

// The drive or SIO0 known to have nothing in flight: its advance is left out.
inline bool known_quiet(uint32_t k) { return ((dl.valid >> k) & 1u) && dl.mode == kCache; }

// A step of k cycles may leave the trailing devices behind when only the DMA controller can have
// an event in it: the counters, the VBlank and the SPU boundary fall due later, the drive and SIO0
// have nothing in flight and the DMA controller moves no CD-ROM words.
bool may_trail(uint32_t k)
{
    constexpr uint32_t need = bit(kTimers) | bit(kVblank) | bit(kSpu) | bit(kCdrom) | bit(kSio);
    if (dl.mode != kCache || (dl.valid & need) != need || dl.lag >= kMaxLag)
        return false;
    const uint64_t end = psx_cycle_count + k;
    if (dl.due[kTimers] <= end || dl.due[kVblank] <= end || dl.due[kSpu] <= end)
        return false;
    return (dl.valid & bit(kDma)) || !dma_cdrom_record_active();
}

// The one way devices advance: the clock first, then every device in fixed order.
void device_step(uint32_t k)
{
    const PsxEventSources &d = *s.src;
    if (may_trail(k)) {
        psx_cycle_count += k;
        dl.lag += k;
        d.dma.advance(k);
        // Off the SPU's boundary events its service only counts boundaries for the debug server.
        if (dl.due[kSpu] != kNoDue)
            d.spu.advance(k);
        return;
    }
    bring_in_lag();
    psx_cycle_count += k;
    if (!known_quiet(kSio))
        d.sio.advance(k);
    if (!known_quiet(kCdrom))
        d.cdrom.advance(k);
    d.dma.advance(k);
    d.timers.advance(k);
    d.vblank.advance(k);
    d.spu.advance(k);
}

inline uint32_t umin(uint32_t a, uint32_t b) { return a < b ? a : b; }

// The smallest distance of the six sources (0 counts as 1). A cached source's distance is its due
// cycle less the clock (kNoDue, far beyond, reads as none). A source whose event came is asked again
// here, its due cycle reached; what an event changes in another source is told where it happens (the
// VBlank after the host frame it runs, a root counter at a target or wrap), or is never cached: a drive
// or SIO0 with an event, and the DMA controller while a record waits on the drive or the decoder.
uint32_t service_distance()
{
    const bool checking = dl.mode == kCheck;
    uint32_t m = kNone;
    for (uint32_t k = 0; k < kSources; ++k) {
        const uint64_t now = psx_cycle_count;
        uint32_t d;
        if (((dl.valid >> k) & 1u) && dl.due[k] > now) {
            const uint64_t left = dl.due[k] - now;
            d = left < kNone ? uint32_t(left) : kNone;
            if (checking)
                check(k, d);
        } else {
            d = refresh(k);
        }
        m = umin(m, d);
    }
    return m == 0 ? 1 : m;
}

// The cycles from now during which, in a CPU hold, only channel 2's walk can have an event: the
// counters, the VBlank and the SPU boundary fall due later, the drive and SIO0 have nothing in flight,
// the walk is the DMA controller's only work, and no watchdog check or pc sample falls due. 0 when
// the hold steps the ordinary way (the first turn of a hold, after a change, near an event).
uint32_t hold_quiet_span()
{
    constexpr uint32_t need = bit(kTimers) | bit(kVblank) | bit(kSpu) | bit(kCdrom) | bit(kSio);
    if (dl.mode != kCache || dl.hold_depth == 0 || (dl.valid & need) != need || psx_in_device_service ||
        g_event_step_conservative || g_ls_replay_active || g_psx_guest_time_frozen || s.src != &kBuiltinSources ||
        psx_cycle_sample_period != 0 || g_psx_cyc_batch != 0 || s.devices_synced_cycle != psx_cycle_count)
        return 0;
    const uint64_t due[] = {dl.due[kTimers], dl.due[kVblank], dl.due[kSpu], s.next_watchdog, s.next_pc_sample};
    uint64_t end = due[0];
    for (uint64_t e : due)
        end = e < end ? e : end;
    const uint64_t now = psx_cycle_count;
    if (end <= now + 1)
        return 0;
    const uint64_t span = end - 1 - now;
    const uint64_t room = kMaxLag - dl.lag;
    return uint32_t(span < room ? span : room);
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

// Check mode's finding, for the developer who asked for it: nothing else shows the count.
void print_check_count()
{
    std::fprintf(stderr, "velmorath: deadline cache check: %llu cached distances contradicted by the devices\n",
                 (unsigned long long)dl.mismatches);
}

} // namespace

void psx_devices_set_event_sources(const PsxEventSources *sources)
{
    bring_in_lag();
    s.src = sources ? sources : &kBuiltinSources;
    drop(kAll);
}

void psx_devices_deadlines_changed() { drop(kAll); }

void psx_devices_deadline_mode_env_init()
{
    const char *v = std::getenv("PSX_DEADLINE_CACHE");
    dl.mode = kCache;
    if (v && std::strcmp(v, "0") == 0)
        dl.mode = kFresh;
    else if (v && std::strcmp(v, "check") == 0)
        dl.mode = kCheck;
    if (dl.mode == kCheck && !dl.exit_line) {
        dl.exit_line = true;
        std::atexit(print_check_count);
    }
    drop(kAll);
}

int psx_devices_deadline_mode() { return dl.mode; }

uint64_t psx_devices_deadline_mismatches() { return dl.mismatches; }

void psx_devices_hold_begin()
{
    if (dl.hold_depth++ == 0)
        drop(kAll); // the guest ran since the last service
}

void psx_devices_hold_end()
{
    if (dl.hold_depth > 0 && --dl.hold_depth == 0)
        bring_in_lag();
}

uint32_t psx_devices_hold_run()
{
    const uint32_t span = hold_quiet_span();
    if (span == 0)
        return 0;
    // As a service would run these steps: nothing may start a nested one.
    g_interp_recheck = 1;
    psx_in_device_service = 1;
    const uint64_t c0 = psx_cycle_count;
    const uint32_t steps = dma_run_gpu_walk_alone(span, &psx_cycle_count);
    dl.lag += uint32_t(psx_cycle_count - c0);
    s.devices_synced_cycle = psx_cycle_count;
    if (steps != 0)
        drop(bit(kDma));
    psx_in_device_service = 0;
    return steps;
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
    // Outside a CPU hold the host may have started the drive (a disc swap) or SIO0 since the last
    // service without a register access: a cached answer of theirs holds while they stay quiet.
    // Every other change of a distance outside the step is told (psx_devices_deadlines_changed).
    if (dl.hold_depth == 0)
        recheck_quiet();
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
    if (dl.hold_depth == 0)
        bring_in_lag();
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
        bring_in_lag();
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

namespace {

inline bool in(uint32_t a, uint32_t lo, uint32_t hi) { return a >= lo && a <= hi; }

// The cached sources an access at phys may change: the device the register belongs to (for a read
// only where reading moves its state: SIO0's and the drive's FIFOs, I_STAT's poll of SIO0), and
// every source for a write elsewhere. The DMA controller's distance while the drive's or the decoder's
// FIFO paces a transfer is never cached (keepable), so their registers leave it alone; the SPU tells
// the cache itself when its control switches the sample events, whoever writes it.
uint32_t sources_touched(uint32_t phys, int write)
{
    if (in(phys, 0x1F801040, 0x1F80105F))
        return bit(kSio);
    if (in(phys, 0x1F801070, 0x1F801073))
        return write ? kAll : bit(kSio);
    if (in(phys, 0x1F801800, 0x1F801803))
        return bit(kCdrom);
    if (in(phys, 0x1F801820, 0x1F801827) || in(phys, 0x1F801C00, 0x1F801FFF))
        return 0;
    return write ? kAll : 0;
}

void mmio_sync(uint32_t invalidate)
{
    psx_cyc_batch_flush();
    bring_in_lag();
    if (!g_psx_guest_time_frozen) {
        if (s.devices_synced_cycle == psx_cycle_count)
            psx_devices_recompute_deadline();
        else
            psx_devices_service_to_now();
    } else {
        psx_cycle_frozen_check();
    }
    // The access that follows may change what these devices wait for.
    drop(invalidate);
}

} // namespace

void psx_devices_mmio_sync() { mmio_sync(~0u); }

void psx_devices_mmio_sync_at(uint32_t phys, int write) { mmio_sync(sources_touched(phys, write)); }

uint64_t psx_get_cycle_count()
{
    uint64_t c = psx_cycle_count + g_psx_cyc_batch;
    if (g_psx_cyc_local_acc)
        c += *g_psx_cyc_local_acc;
    return c;
}

uint32_t devices_cycles_to_next_idle_event()
{
    bring_in_lag();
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
    // The restored devices carry their own time; what trailed belonged to the state left behind.
    dl.lag = 0;
    drop(kAll);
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
    dl.lag = 0;
    dl.hold_depth = 0;
    psx_devices_deadline_mode_env_init();
}

void psx_cycles_watchdog_fire() { g_machine.debug.starvation_watchdog_check(); }

void psx_cycles_pc_sample_fire() { g_machine.debug.starvation_ring_pc_sample(); }

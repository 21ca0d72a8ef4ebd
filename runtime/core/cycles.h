// cycles: the one guest clock and the device deadlines.
// Devices advance only inside the device step here, in a fixed order and cut at each device's next
// event; the inline charge helpers of psx_abi.h call in when the deadline is reached. Main thread only.
#pragma once

#include <cstdint>

#include "runtime/core/psx_abi.h"

// One device event source: its distance queries (cycles to its next event, 0xFFFFFFFF = none) and
// its advance. The service passes an all-ones mask; idle skipping passes the current I_MASK.
struct PsxEventSource {
    uint32_t (*distance)(uint32_t mask);
    uint32_t (*idle_distance)(uint32_t mask);
    void (*advance)(uint32_t cycles);
};

// The six sources the device step drives, plus the scheduled-event service of the interrupt controller.
struct PsxEventSources {
    PsxEventSource vblank;   // interrupt controller: VBlank and scheduled events
    PsxEventSource timers;   // root counters
    PsxEventSource cdrom;
    PsxEventSource dma;
    PsxEventSource sio;
    PsxEventSource spu;      // SPU sample events (advance ignores its count)
    void (*service_scheduled)(void);
};

using PsxCycleSampleHook = void (*)(uint64_t now, uint32_t periods);

extern uint32_t psx_cycle_sample_period;          // 0 = cycle-sample hook off
extern PsxCycleSampleHook psx_cycle_sample_hook;  // installed by the guest cycle profiler

// Replaces the device table (tests and diagnostics); null restores the built-in devices.
void psx_devices_set_event_sources(const PsxEventSources *sources);

// The device deadlines: each source's next event as an absolute cycle, asked of the device again
// only when its state changed, so that a service step costs the same however many devices there
// are. Device code that changes a distance outside the device step (a register write, a snapshot,
// a timing switch) calls psx_devices_deadlines_changed; so does the host after it ran between
// steps (a host frame at the VBlank, a debug request). The answers live on from one service to
// the next; the drive's and SIO0's, which the host can change without a register access (a disc
// swap), are asked again at each service. PSX_DEADLINE_CACHE=0 asks every device at
// every step (as before the cache); PSX_DEADLINE_CACHE=check keeps the cache and compares each
// cached distance with the device's own answer, counting the differences: the count is printed on
// standard error at exit ("velmorath: deadline cache check: N cached distances contradicted by the
// devices") and the run report carries it.
void psx_devices_deadlines_changed();
// Reads PSX_DEADLINE_CACHE; called by psx_cycles_reset_for_boot.
void psx_devices_deadline_mode_env_init();
// 0 = ask every time, 1 = cache (the default), 2 = cache and check.
int psx_devices_deadline_mode();
// Cached distances that differed from the device's answer since the program started (check mode only).
uint64_t psx_devices_deadline_mismatches();
// The CPU hold of a GPU transfer: the guest does not run between its services, so the device
// cache lives on from one service to the next and the devices that have no event while only the
// transfer moves are brought up to date once, when it ends or something else falls due.
void psx_devices_hold_begin();
void psx_devices_hold_end();
// Inside a CPU hold: runs channel 2's walk alone, step by step with the clock at each step, for as
// long as no other device, watchdog check or sample can fall due (the counters and the VBlank trail);
// what the ordinary steps would do there, without a device service per step. Returns the steps run,
// 0 when the hold must take its next step the ordinary way.
uint32_t psx_devices_hold_run();

// Sets the next deadline from the devices' distances (at most 0x4000 ahead); returns the distance.
uint32_t psx_devices_recompute_deadline();
// Brings the devices up to the current cycle before a device register access; what the access may
// change is asked of every device again.
void psx_devices_mmio_sync();
// The same before an access of the given width at phys (write 1 for a store): only the devices the
// register belongs to are asked again, and a read only of a device whose reads move its state.
void psx_devices_mmio_sync_at(uint32_t phys, int write);
// The clock every device and recorder reads: committed cycles plus the open batch and accumulator.
uint64_t psx_get_cycle_count();
// How far the guest can be skipped without missing an event it could observe; at least 1.
uint32_t devices_cycles_to_next_idle_event();
uint32_t psx_idle_cycles_to_next_observable_event();
// The cycle up to which every device has advanced (the clock may be ahead by owed cycles).
uint64_t psx_devices_synced_cycle();
// Reads PSX_EVENT_STEP_CONSERVATIVE ("1..." = on); called once at start-up.
void psx_event_step_conservative_env_init();
// Cycle replay of a span during a load/store replay: 1 = started, 0 = refused (changes nothing).
int psx_cycle_replay_begin(uint64_t start);
// Ends a replay and returns the count it reached; without a replay returns the clock unchanged.
uint64_t psx_cycle_replay_end();
// Resets charging state after a savestate restore; resets ctx's CPU timing unless the state carried it.
void psx_cycles_resync_after_restore(CPUState *ctx);
// Clean slate for a fresh boot.
void psx_cycles_reset_for_boot();
void psx_cycles_watchdog_fire();
void psx_cycles_pc_sample_fire();

extern int32_t g_plp_cycle_diag;   // post-load probe diagnostic on: count services
extern uint64_t g_plp_svc_calls;   // services counted while it is on

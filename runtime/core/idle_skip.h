// idle_skip: idle-loop skipping. Watches the interrupt checks a guest makes at loop heads, recognises
// an iteration that repeats exactly (same length, same registers, no I/O access, at most a one-step
// countdown) and advances guest time in one step to just before the next event the guest can observe.
// A loop head whose iterations change its registers is looked at again only after a cool-down of
// iterations that doubles each time it is seen changing (at most 256), so compute-bound code pays
// the watch in line at each check. Off until start-up decides (on for a run without game
// configuration). Main thread only.
#pragma once

#include <cstdint>

#include "runtime/core/bios_backend.h"
#include "runtime/core/memory.h"
#include "runtime/core/precise_slice.h"
#include "runtime/core/psx_abi.h"

// Switches: 1 on, 0 off, -1 not decided yet (start-up decides; else the first check reads the
// environment). g_idle_skip_ext governs loops that count one RAM word down (store-counter loops).
extern int32_t g_idle_skip_enabled;
extern int32_t g_idle_skip_ext;
// While nonzero checks are ignored (raised around checks made from inside native shard code).
extern int32_t g_idle_note_suppress;

// Statistics.
extern uint64_t g_idle_skip_count;        // skips made
extern uint64_t g_idle_skip_cycles;       // cycles skipped
extern uint32_t g_idle_skip_last_pc;
extern uint32_t g_idle_skip_last_quantum;

using PsxIdleHostWriter = void (*)(uint32_t address, uint32_t value);

// ---- The watch the interrupt check reads in line ------------------------------------------------
// Loop heads remembered as changing their registers (direct-mapped by pc).
inline constexpr uint32_t kPsxIdleNoisySlots = 64;
// The part of the detector's state an interrupt check reads and updates in line
// (psx_idle_note_quiet). Written only by idle_skip.cpp and that function.
struct PsxIdleWatch {
    uint32_t pc;          // candidate loop pc; 0 = none
    uint32_t cooldown;    // checks at pc that pass without a look; the last one drops the snapshot
    uint64_t last_cycle;  // clock, stores and I/O accesses when the candidate was last looked at
    uint64_t last_stores;
    uint64_t last_mmio;
    uint8_t have_snap;    // a register snapshot of the candidate exists
    uint8_t tracker;      // the bus's store tracker and the host writer are registered
    int8_t session;       // netplay or the self-check runs (no skipping): 1 yes, 0 no, -1 not asked yet
    uint32_t noisy_pc[kPsxIdleNoisySlots];  // loop heads whose iterations changed registers
    uint16_t noisy_len[kPsxIdleNoisySlots]; // ... and the cool-down each gets next
};
extern PsxIdleWatch g_psx_idle_watch;

// One observation at an interrupt check; pc is where the guest resumes. May advance guest time.
void psx_idle_note_check(CPUState *ctx, uint32_t pc);
// 0 during netplay or the self-check; otherwise the switch (read from PSX_IDLE_SKIP while undecided).
int psx_idle_skip_is_enabled();
// Netplay and the self-check call this when they start or stop: the next check asks them again.
void psx_idle_skip_session_changed();
// The interrupt check's test: loads and compares while the switch and the session are decided.
inline int psx_idle_skip_active()
{
    const int32_t on = g_idle_skip_enabled;
    const int8_t session = g_psx_idle_watch.session;
    if (on > 0 && session == 0)
        return 1;
    if (on == 0 || session > 0)
        return 0;
    return psx_idle_skip_is_enabled();
}

// The note's common outcomes in line, for a check made while skipping is on and outside a handler:
// 1 when it did all psx_idle_note_check would do (the pc starts a new candidate, or a cooling loop
// head passed once more); 0 when psx_idle_note_check must run (a look at the registers, a skip, the
// store-counter loops, or one of the modes in which the note resets or ignores the check).
[[gnu::always_inline]] inline int32_t psx_idle_note_quiet(uint32_t pc)
{
    PsxIdleWatch &w = g_psx_idle_watch;
    if ((g_ls_replay_active | g_idle_note_suppress | g_psx_call_bail | g_precise_mode | g_ls_mode) != 0 || pc == 0 ||
        (w.tracker && g_idle_skip_ext != 0))
        return 0;
    const uint64_t stores = g_guest_store_count;
    const uint64_t mmio = g_mmio_access_count;
    if (pc == w.pc && stores == w.last_stores && mmio == w.last_mmio) {
        if (w.cooldown == 0)
            return 0;
        if (--w.cooldown == 0)
            w.have_snap = 0; // the registers moved on meanwhile: the next look starts afresh
        return 1;
    }
    w.pc = pc;
    w.have_snap = 0;
    w.last_cycle = psx_cycle_count;
    w.last_stores = stores;
    w.last_mmio = mmio;
    const uint32_t slot = (pc >> 2) % kPsxIdleNoisySlots;
    w.cooldown = w.noisy_pc[slot] == pc ? w.noisy_len[slot] : 0;
    return 1;
}
void psx_idle_skip_set_host_writer(PsxIdleHostWriter writer);
// The bus's tracker words; a null pointer selects a private dummy.
void psx_idle_skip_set_store_tracker(int32_t *flag, uint32_t *last_addr, uint32_t *last_val);
// Copies the first min(count, 16) pcs; null or a negative count clears the list.
void psx_idle_skip_set_store_counter_sites(const uint32_t *pcs, int count);
// Drops any loop candidate; the detector restarts from the restored cycle.
void psx_idle_reset_after_restore(uint64_t restored_cycle);
// Clean slate for tests and a fresh boot: detector, statistics, registrations; switches undecided.
void psx_idle_skip_reset();

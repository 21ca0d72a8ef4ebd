// cycle_freeze: windows in which guest code runs on the host's behalf without costing game time.
// A freeze window (render pass) and an uncharged window (mod guest call) keep counting what the code
// runs but advance no device and deliver no interrupt; the end puts the clock and all charging state
// back. Main thread only.
#pragma once

#include <cstdint>

extern int32_t g_psx_guest_time_frozen;  // a window is open: no interrupt delivery, no DMA start
extern int32_t g_psx_render_pass_active; // a freeze window (render pass) is open

using PsxFreezeOverrun = void (*)(uint64_t budget);

// Charging state saved by a begin, owned by the caller.
struct PsxCycleFreezeSave {
    uint64_t cycle_count;
    uint64_t next_service_cycle;
    uint32_t batch;
    uint32_t batch_limit;
    uint32_t *local_acc;
    uint32_t local_acc_value;
    int32_t in_device_service;
    int32_t bb_defer;
    uint32_t gcs_frac;
    int32_t gcs_mod_open;
    int32_t gcs_ram_open;
};

// Opens a freeze window with a budget in cycles (0 = none) and an overrun callback (may be null).
// 0 (nothing changed) without a record or while time is already frozen.
int psx_cycle_freeze_begin(PsxCycleFreezeSave *save, uint64_t budget, PsxFreezeOverrun overrun);
// Closes it; with a record everything charged inside is discarded.
void psx_cycle_freeze_end(const PsxCycleFreezeSave *save);
// Opens an uncharged window that thaws (keeps its cycles) once past its budget.
int psx_cycle_uncharged_begin(PsxCycleFreezeSave *save, uint64_t budget);
// Cycles the guest code has used so far in an open uncharged window; 0 otherwise.
uint64_t psx_cycle_uncharged_counted();
// Closes it: 1 = time put back, 0 = the window had thawed (or no record).
int psx_cycle_uncharged_end(const PsxCycleFreezeSave *save);
// The frozen-time check, run when a charge reaches the frozen deadline (every 0x4000 cycles).
void psx_cycle_frozen_check();

// cycle_freeze: freeze and uncharged windows and their budget check. Main thread only.
#include "runtime/core/cycle_freeze.h"

#include "runtime/core/cycle_scale.h"
#include "runtime/core/psx_abi.h"

// Lets guest code run on a clock that counts but is put back afterwards. A begin copies the
// charging state into the caller's record and raises the frozen flag; charges then reach
// psx_cycle_frozen_check instead of the devices, and the matching end copies the record back. Both
// window kinds share s, and a begin refuses while time is frozen.
int32_t g_psx_guest_time_frozen = 0;
int32_t g_psx_render_pass_active = 0;

namespace {

// While frozen, the check recurs this often; a window can overrun its budget by up to this much.
constexpr uint64_t kFrozenHorizon = 0x4000;

struct FreezeState {
    uint64_t start = 0;                   // psx_cycle_count when the window opened
    uint64_t limit = 0;                   // budget in cycles; 0 = none
    PsxFreezeOverrun overrun = nullptr;   // freeze window's callback, called at most once
    uint8_t uncharged_active = 0;         // an uncharged window is open
    uint8_t uncharged_thawed = 0;         // it ran past its budget and thawed
};

FreezeState s;

void save_and_detach(PsxCycleFreezeSave *save, uint64_t budget)
{
    save->cycle_count = psx_cycle_count;
    save->next_service_cycle = psx_next_service_cycle;
    save->batch = g_psx_cyc_batch;
    save->batch_limit = g_psx_cyc_batch_limit;
    save->local_acc = g_psx_cyc_local_acc;
    // The value is kept with its address, so put_back_charging also undoes changes made to the
    // counter inside the window.
    save->local_acc_value = g_psx_cyc_local_acc ? *g_psx_cyc_local_acc : 0;
    save->in_device_service = psx_in_device_service;
    save->bb_defer = g_psx_cyc_bb_defer;
    save->gcs_frac = g_psx_gcs_frac;
    save->gcs_mod_open = psx_guest_cycle_scale_mod_gate_is_open();
    save->gcs_ram_open = psx_guest_cycle_scale_ram_gates_open();
    // Cycles charged before the window but not yet on the clock wait in the record, so they do not
    // count against the budget.
    g_psx_cyc_batch = 0;
    g_psx_cyc_batch_limit = 0;
    g_psx_cyc_local_acc = nullptr;
    psx_in_device_service = 0;
    s.start = psx_cycle_count;
    s.limit = budget;
    g_psx_guest_time_frozen = 1;
    psx_next_service_cycle = psx_cycle_count + kFrozenHorizon;
}

void put_back_charging(const PsxCycleFreezeSave *save)
{
    g_psx_cyc_batch = save->batch;
    g_psx_cyc_batch_limit = save->batch_limit;
    g_psx_cyc_local_acc = save->local_acc;
    if (save->local_acc)
        *save->local_acc = save->local_acc_value;
    psx_in_device_service = save->in_device_service;
    g_psx_cyc_bb_defer = save->bb_defer;
}

} // namespace

int psx_cycle_freeze_begin(PsxCycleFreezeSave *save, uint64_t budget, PsxFreezeOverrun overrun)
{
    if (!save || g_psx_guest_time_frozen)
        return 0;
    save_and_detach(save, budget);
    s.overrun = overrun;
    g_psx_render_pass_active = 1;
    return 1;
}

void psx_cycle_freeze_end(const PsxCycleFreezeSave *save)
{
    g_psx_render_pass_active = 0;
    g_psx_guest_time_frozen = 0;
    s.overrun = nullptr;
    s.limit = 0;
    // Without a record the window still closes, but the clock keeps what ran and the frozen
    // deadline stays in force.
    if (!save)
        return;
    psx_cycle_count = save->cycle_count;
    psx_next_service_cycle = save->next_service_cycle;
    put_back_charging(save);
    psx_guest_cycle_scale_put_back(save->gcs_mod_open, save->gcs_ram_open, save->gcs_frac);
}

int psx_cycle_uncharged_begin(PsxCycleFreezeSave *save, uint64_t budget)
{
    if (!save || g_psx_guest_time_frozen)
        return 0;
    save_and_detach(save, budget);
    s.overrun = nullptr;
    s.uncharged_active = 1;
    s.uncharged_thawed = 0;
    return 1;
}

uint64_t psx_cycle_uncharged_counted()
{
    if (!s.uncharged_active)
        return 0;
    // The begin zeroed the batch, so all of it belongs to the window: start 1000, clock 1500 and
    // batch 20 give 520.
    return psx_cycle_count + g_psx_cyc_batch - s.start;
}

int psx_cycle_uncharged_end(const PsxCycleFreezeSave *save)
{
    const bool thawed = s.uncharged_thawed;
    g_psx_guest_time_frozen = 0;
    s.uncharged_active = 0;
    s.uncharged_thawed = 0;
    s.limit = 0;
    if (!save)
        return 0;
    // After a thaw the devices may have advanced to the present clock, so rewinding it would leave
    // it behind them.
    if (!thawed) {
        psx_cycle_count = save->cycle_count;
        psx_next_service_cycle = save->next_service_cycle;
    }
    put_back_charging(save);
    return thawed ? 0 : 1;
}

void psx_cycle_frozen_check()
{
    psx_next_service_cycle = psx_cycle_count + kFrozenHorizon;
    // Using exactly the budget is still allowed. With a budget of 20000 and checks 16384 and 32768
    // cycles after the start, the second one finds the overrun.
    if (s.limit == 0 || psx_cycle_count - s.start <= s.limit)
        return;
    if (s.uncharged_active == 1) {
        // Thaw: the cycles already run stay charged and the next charge services the devices.
        g_psx_guest_time_frozen = 0;
        s.limit = 0;
        s.uncharged_thawed = 1;
        psx_next_service_cycle = 0;
        return;
    }
    if (s.overrun) {
        PsxFreezeOverrun cb = s.overrun;
        // Cleared before the call, so a check that runs during or after it finds no callback; the
        // window itself stays frozen.
        s.overrun = nullptr;
        cb(s.limit);
    }
}

// idle_skip: placeholder for the idle-loop detector: its state and the reset after a restore.
#include "runtime/core/idle_skip.h"

int32_t g_idle_skip_enabled = -1;

namespace {

struct IdleState {
    uint32_t pc = 0;             // candidate loop pc
    uint32_t streak = 0;         // exact repeats seen
    int32_t have_snap = 0;       // a register snapshot is held
    int32_t progress_reg = -2;   // register that shows progress; -2 = not chosen
    uint64_t last_cycle = 0;     // cycle of the last check
};

IdleState s;

// What start-up hands over; the least form keeps it for the detector to come.
struct IdleConfig {
    void (*writer)(uint32_t, uint32_t); // guest stores of the skipper
    int32_t *track;                     // last-store tracker switch
    uint32_t *last_addr;
    uint32_t *last_value;
    uint32_t sites[16];                 // store-counter loop sites
    int32_t site_count;
};

IdleConfig c;
int32_t dummy_track = 0;
uint32_t dummy_addr = 0, dummy_value = 0;

} // namespace

int32_t g_idle_skip_ext = -1;

void psx_idle_skip_set_host_writer(void (*writer)(uint32_t, uint32_t))
{
    c.writer = writer;
}

void psx_idle_skip_set_store_tracker(int32_t *track, uint32_t *last_addr, uint32_t *last_value)
{
    c.track = track ? track : &dummy_track;
    c.last_addr = last_addr ? last_addr : &dummy_addr;
    c.last_value = last_value ? last_value : &dummy_value;
}

void psx_idle_skip_set_store_counter_sites(const uint32_t *sites, int32_t count)
{
    if (!sites || count < 0)
        count = 0;
    c.site_count = count < 16 ? count : 16;
    for (int32_t i = 0; i < c.site_count; ++i)
        c.sites[i] = sites[i];
}

void psx_idle_reset_after_restore(uint64_t restored_cycle)
{
    s.pc = 0;
    s.streak = 0;
    s.have_snap = 0;
    s.progress_reg = -2;
    s.last_cycle = restored_cycle;
}

int psx_idle_skip_enabled() { return 0; }

void psx_idle_note_check(CPUState *, uint32_t) {}

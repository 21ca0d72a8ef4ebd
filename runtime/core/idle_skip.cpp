// idle_skip: least form of the idle-loop detector: its state and the reset after a restore.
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

} // namespace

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

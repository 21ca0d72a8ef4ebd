// idle_skip: idle-loop skipping. Least form: only the detector reset after a restore.
#pragma once

#include <cstdint>

// Drops any loop candidate; the detector restarts from the restored cycle.
void psx_idle_reset_after_restore(uint64_t restored_cycle);

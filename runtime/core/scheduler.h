// scheduler: the main loop of the emulated machine and its escape point. Least form: only the bail
// ledger and return-address tripwire entry points the interpreter calls, which keep nothing yet.
#pragma once

#include <cstdint>

#include "runtime/core/psx_abi.h"

void psx_bail_record(uint32_t expected_ra, uint32_t expected_sp, uint32_t found_ra, uint32_t found_sp);
// Latches the first time ra becomes 1.
void psx_ra_tripwire(CPUState *state, uint32_t previous_ra, uint32_t pc, uint32_t site);

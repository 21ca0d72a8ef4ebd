// muldiv_gte: interlocks of the multiply/divide unit and the GTE. Each unit's ready cycle lives in
// CPUState; an instruction that needs a result waits (unscaled) for it, and latencies are CPU time
// (scaled by the guest cycle scale). The entry points used by translated code are in psx_abi.h.
#pragma once

#include <cstdint>

#include "runtime/core/psx_abi.h"

// GTE command latency by function number (command AND 0x3F); 0 for functions without an entry.
uint32_t psx_gte_cmd_latency(uint32_t cmd);
// After a timed GTE command: waits for the previous one, then sets the new ready cycle.
uint64_t psx_gte_set(CPUState *ctx, uint32_t latency);

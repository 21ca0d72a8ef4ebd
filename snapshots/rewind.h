// rewind: periodic snapshots to step back through. Placeholder: rewind is off.
#pragma once

#include <cstdint>

#include "runtime/core/psx_abi.h"

void psx_rewind_poll(CPUState *state, uint32_t resume_pc);

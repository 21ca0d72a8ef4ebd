// selfcheck: the determinism self-check. Placeholder: no mode is set.
#pragma once

#include <cstdint>

#include "runtime/core/psx_abi.h"

void psx_selfcheck_poll(CPUState *state, uint32_t resume_pc);
// 1 while a self-check mode is set.
int psx_selfcheck_enabled();

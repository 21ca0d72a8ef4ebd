// selfcheck: the determinism self-check. Placeholder: no mode is set.
#pragma once

#include <cstdint>

#include "runtime/core/psx_abi.h"

void psx_selfcheck_poll(CPUState *state, uint32_t resume_pc);
// 1 while a self-check mode is set.
int psx_selfcheck_enabled();

// ---- Host frame hooks (placeholder: the self-check never runs) ----
// Finishes a load the self-check scheduled during the frame.
void psx_selfcheck_flush_load();
// 1 while a self-check replay resimulates frames.
int psx_selfcheck_resim_active();
// 1 while the self-check owns the input.
int psx_selfcheck_input_locked();

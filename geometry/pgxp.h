// pgxp: the PGXP precision shadow. Least form: PGXP is off, every hook does nothing.
#pragma once

#include <cstdint>

#include "runtime/core/psx_abi.h"

// Nonzero while the shadow wants the interpreter's update hooks (psx_pgxp_load to psx_pgxp_cop2);
// while 0 the interpreter skips the calls, which would change nothing.
extern int32_t g_pgxp_interp_hooks;

void pgxp_invalidate_word(uint32_t addr);
void psx_pgxp_load(CPUState *state, uint32_t insn, uint32_t address, uint32_t value);
void psx_pgxp_store(CPUState *state, uint32_t insn, uint32_t address, uint32_t value);
void psx_pgxp_alu(CPUState *state, uint32_t insn, uint32_t result, uint32_t a, uint32_t b);
void psx_pgxp_muldiv(CPUState *state, uint32_t insn, uint32_t hi, uint32_t lo, uint32_t a, uint32_t b);
void psx_pgxp_cop2(CPUState *state, uint32_t insn, uint32_t value, uint32_t address);

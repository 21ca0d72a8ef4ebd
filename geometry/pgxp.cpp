// pgxp: least form; the precision shadow is not built yet.
#include "geometry/pgxp.h"

int32_t g_pgxp_interp_hooks = 0;

void pgxp_invalidate_word(uint32_t) {}

void psx_pgxp_load(CPUState *, uint32_t, uint32_t, uint32_t) {}

void psx_pgxp_store(CPUState *, uint32_t, uint32_t, uint32_t) {}

void psx_pgxp_alu(CPUState *, uint32_t, uint32_t, uint32_t, uint32_t) {}

void psx_pgxp_muldiv(CPUState *, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}

void psx_pgxp_cop2(CPUState *, uint32_t, uint32_t, uint32_t) {}

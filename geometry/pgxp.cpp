// pgxp: placeholder; the precision shadow is not built yet.
#include "geometry/pgxp.h"

int32_t g_pgxp_interp_hooks = 0;

void pgxp_invalidate_word(uint32_t) {}

void psx_pgxp_load(CPUState *, uint32_t, uint32_t, uint32_t) {}

void psx_pgxp_store(CPUState *, uint32_t, uint32_t, uint32_t) {}

void psx_pgxp_alu(CPUState *, uint32_t, uint32_t, uint32_t, uint32_t) {}

void psx_pgxp_muldiv(CPUState *, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}

void psx_pgxp_cop2(CPUState *, uint32_t, uint32_t, uint32_t) {}

int pgxp_get_precise_vertex(uint32_t, uint32_t, int32_t, int32_t, int32_t *, int32_t *, uint16_t *) { return 0; }

int pgxp_probe_precise_vertex(uint32_t, uint32_t, int32_t, int32_t) { return 0; }

void pgxp_note_triangle(int) {}

void pgxp_note_triangle_detail(const PgxpTriangleDetail *) {}

void pgxp_note_rect_bypass(int) {}

void pgxp_set_enabled(int) {}

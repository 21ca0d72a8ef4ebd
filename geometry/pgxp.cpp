// pgxp: placeholder; the precision shadow is not built yet.
#include "geometry/pgxp.h"

int32_t g_pgxp_active = 0;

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

void pgxp_set_cpu_mode(int) {}

void pgxp_invalidate_all() {}

int32_t pgxp_suppress_begin() { return 0; }

int32_t pgxp_suppress_end() { return 0; }

void pgxp_gte_reg_written(uint32_t, uint32_t) {}

void pgxp_gte_op_end(uint32_t) {}

void pgxp_gte_push_sxy(int32_t, int32_t, uint16_t, uint32_t) {}

int32_t pgxp_preserve_projection() { return 0; }

int32_t pgxp_projection_tracking() { return 0; }

int32_t pgxp_project_precise(int64_t, int64_t, int64_t, int32_t, int32_t, int32_t, int32_t, uint32_t, int32_t, int32_t,
                             int64_t, int64_t, int32_t *, int32_t *)
{
    return 0;
}

int32_t pgxp_ppp_accept(int32_t, int32_t, uint32_t) { return 0; }

void pgxp_gte_set_projection(const PgxpProjection *) {}

void pgxp_gte_mvmva(const GTEMvmvaRecord *) {}

void psx_pgxp_session_arm(const PgxpSessionRequest *, PgxpSessionResult *result)
{
    if (result)
        *result = PgxpSessionResult{-1, -1, -1};
}

void psx_pgxp_session_reset() {}

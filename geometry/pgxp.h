// pgxp: the PGXP precision shadow. Placeholder: PGXP is off, every hook does nothing.
#pragma once

#include <cstdint>

#include "runtime/core/machine.h"

// g_pgxp_interp_hooks (machine.h): nonzero while the shadow wants the interpreter's update hooks
// (psx_pgxp_load to psx_pgxp_cop2); while 0 the interpreter skips the calls, which would change nothing.

// Nonzero while PGXP is enabled and not suppressed; every hook returns at once while it is 0, so
// the GTE skips its calls then.
extern int32_t g_pgxp_active;

void pgxp_invalidate_word(uint32_t addr);
void psx_pgxp_load(CPUState *state, uint32_t insn, uint32_t address, uint32_t value);
void psx_pgxp_store(CPUState *state, uint32_t insn, uint32_t address, uint32_t value);
void psx_pgxp_alu(CPUState *state, uint32_t insn, uint32_t result, uint32_t a, uint32_t b);
void psx_pgxp_muldiv(CPUState *state, uint32_t insn, uint32_t hi, uint32_t lo, uint32_t a, uint32_t b);
void psx_pgxp_cop2(CPUState *state, uint32_t insn, uint32_t value, uint32_t address);

// ---- Precise-vertex lookups for the GPU (placeholder: PGXP off, nothing is ever found) ----
struct PgxpTriangleDetail {
    uint32_t frame;
    uint32_t packet;
    uint8_t opcode;
    struct {
        uint8_t hit;
        uint32_t word_index;
        int32_t x, y;
        uint32_t word;
        int32_t fx, fy;
        uint16_t depth;
    } v[3];
};

// Non-zero and the 16.16 position (and depth) when the word's shadow matches.
int pgxp_get_precise_vertex(uint32_t addr, uint32_t word, int32_t x, int32_t y, int32_t *px, int32_t *py,
                            uint16_t *depth);
// The lookup's result code without statistics; 2 means a precise vertex was found.
int pgxp_probe_precise_vertex(uint32_t addr, uint32_t word, int32_t x, int32_t y);
void pgxp_note_triangle(int precise_vertices);
void pgxp_note_triangle_detail(const PgxpTriangleDetail *detail);
void pgxp_note_rect_bypass(int bypassed);
void pgxp_set_enabled(int on);
// PGXP tracking of CPU operations on or off.
void pgxp_set_cpu_mode(int on);

// ---- GTE hand-offs (placeholder: nothing is recorded) ----
struct GTEMvmvaRecord;
// A perspective record of one projected vertex.
struct PgxpProjection {
    float x, y, z, w;
};

void pgxp_invalidate_all();
int32_t pgxp_suppress_begin();
int32_t pgxp_suppress_end();
// A GTE data register was written by MTC2 or LWC2.
void pgxp_gte_reg_written(uint32_t reg, uint32_t value);
// After every GTE command.
void pgxp_gte_op_end(uint32_t funct);
// A vertex projected by RTPS/RTPT; x and y in 16.16.
void pgxp_gte_push_sxy(int32_t x, int32_t y, uint16_t z, uint32_t sxy);
int32_t pgxp_preserve_projection();
int32_t pgxp_projection_tracking();
// 1 with a re-projected 16.16 position computed from the unshifted accumulators.
int32_t pgxp_project_precise(int64_t acc1, int64_t acc2, int64_t acc3, int32_t shift, int32_t ir1, int32_t ir2,
                             int32_t sz3, uint32_t h, int32_t ofx, int32_t ofy, int64_t num, int64_t den, int32_t *x,
                             int32_t *y);
// 1 when the re-projected position is acceptable for the screen word.
int32_t pgxp_ppp_accept(int32_t x, int32_t y, uint32_t sxy);
void pgxp_gte_set_projection(const PgxpProjection *projection);
void pgxp_gte_mvmva(const GTEMvmvaRecord *record);

// ---- The launch's PGXP session (placeholder: no mod asks, the settings stand) ----
// What the settings ask of PGXP, in the order start-up hands it over.
struct PgxpSessionRequest {
    int32_t geometry_correction;
    int32_t perspective_texturing;
    int32_t cpu_mode;
    double tolerance;
    int32_t tolerance_set;
    int32_t position_fallback;
    int32_t position_fallback_set;
    int32_t preserve_projection;
    int32_t mod_only;
    int32_t netplay_requested;
};
// Each result of 0 or more replaces the setting; -1 leaves it.
struct PgxpSessionResult {
    int32_t geometry_correction;
    int32_t perspective_texturing;
    int32_t cpu_mode;
};
void psx_pgxp_session_arm(const PgxpSessionRequest *request, PgxpSessionResult *result);
// Clears a pending mod PGXP request.
void psx_pgxp_session_reset();

// pgxp: the PGXP precision shadow. Placeholder: PGXP is off, every hook does nothing.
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

// gte: the geometry coprocessor (COP2). Only the least form exists yet: its registers are plain
// storage in CPUState and commands do nothing. The command and register entry points that
// translated code calls are declared in runtime/core/psx_abi.h. Main thread only.
#pragma once

#include "runtime/core/psx_abi.h"

#include <cstdint>

// ---- Services the GPU calls (least form: no correction, no sources, no precise words) ----
struct GteFgSource {
    int32_t f[6]; // record id, source vertex identity, then coordinate fields
};
static_assert(sizeof(GteFgSource) == 24, "frame-generation source record");

int gte_geometry_correction_enabled();
int gte_fg_source_enabled();
void gte_fg_source_set(int on);
// Candidates (0..2) of the projections that produced the packed screen position.
int gte_fg_source_lookup(uint32_t xy, GteFgSource out[2]);
// Non-zero when a precise value recorded for the word at addr is still valid.
int gte_precision_load_word(uint32_t addr, uint32_t word, int32_t *x16, uint32_t *yrec, uint16_t *flag);

// ---- Projection settings the display settings hand over (placeholder: the transform ignores them) ----
// Display aspect w:h the perspective transform squeezes to.
void gte_set_display_aspect(int32_t w, int32_t h);
// Field-of-view ratio num/den.
void gte_set_fov_scale(int32_t num, int32_t den);

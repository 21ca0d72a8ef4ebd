// gte: least form of the GTE until the real one lands in this file.
#include "geometry/gte.h"

void gte_execute(CPUState *, uint32_t) {}

uint32_t gte_read_data(CPUState *state, uint32_t reg) { return state->gte_data[reg & 31u]; }

void gte_write_data(CPUState *state, uint32_t reg, uint32_t value) { state->gte_data[reg & 31u] = value; }

uint32_t gte_read_ctrl(CPUState *state, uint32_t reg) { return state->gte_ctrl[reg & 31u]; }

void gte_write_ctrl(CPUState *state, uint32_t reg, uint32_t value) { state->gte_ctrl[reg & 31u] = value; }

void gte_precision_store_word(uint32_t, uint32_t) {}

int gte_geometry_correction_enabled() { return 0; }

int gte_fg_source_enabled() { return 0; }

void gte_fg_source_set(int) {}

int gte_fg_source_lookup(uint32_t, GteFgSource *) { return 0; }

int gte_precision_load_word(uint32_t, uint32_t, int32_t *, uint32_t *, uint16_t *) { return 0; }

void gte_set_display_aspect(int32_t, int32_t) {}

void gte_set_fov_scale(int32_t, int32_t) {}

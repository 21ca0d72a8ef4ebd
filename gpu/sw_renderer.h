// sw_renderer: the software rasteriser, renderer backend "software" (SW_BACKEND). It draws into the
// CPU copy of VRAM that the GPU core owns. Its storage operations (single words, transfers, fills,
// copies) and state setters are complete; drawing primitives and scan-out come with the rasteriser
// proper and draw nothing yet. One thread at a time, no locks.
#pragma once

#include <cstdint>

#include "gpu/gr_backend.h"

extern const GpuRenderBackend SW_BACKEND;

// Binds VRAM and resets the drawing state (area 0,0-1023,511, no blending or mask, neutral
// modulation); scale and filter requests are kept.
void sw_renderer_init(uint16_t *vram);
void sw_renderer_rebind_vram(uint16_t *vram);
void sw_renderer_set_scale(int32_t scale);
int32_t sw_renderer_scale();
// Any non-zero mode requests bilinear filtering; returns the requested flag.
int32_t sw_set_texture_filter(uint32_t filter);
int32_t sw_texture_filter();
void sw_set_semi_transparency(int32_t enabled, uint32_t mode);
void sw_set_mask_bits(int32_t set_mask, int32_t check_mask);
void sw_set_texture_window(uint32_t value);
void sw_set_color_modulation(int32_t r, int32_t g, int32_t b, int32_t raw);
void sw_set_precise_triangle(int32_t valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
void sw_set_perspective_triangle(int32_t valid, float q0, float q1, float q2);
uint32_t sw_perspective_triangle_count();
// Corners clamped to VRAM; an area with x1 > x2 or y1 > y2 draws nothing.
void sw_set_draw_area(int32_t x1, int32_t y1, int32_t x2, int32_t y2);
void sw_get_draw_area(int32_t *x1, int32_t *y1, int32_t *x2, int32_t *y2);
void sw_set_draw_offset(int32_t x, int32_t y);
void sw_set_faithful_authority(int32_t on);
int32_t sw_faithful_authority();

// Raw VRAM operations: no draw area, no blending; coordinates wrap at 1024 x 512.
void sw_fill_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t colour);
// w 1..1024, h 1..512; mask check/set apply per destination word.
void sw_copy_rect(int32_t src_x, int32_t src_y, int32_t dst_x, int32_t dst_y, int32_t w, int32_t h);
void sw_vram_write(int32_t x, int32_t y, uint16_t value);
uint16_t sw_vram_read(int32_t x, int32_t y);
void sw_vram_transfer_in(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t *src);
void sw_vram_transfer_out(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t *dst);

// sw_renderer: the software rasteriser, renderer backend "software" (SW_BACKEND). It draws into the
// CPU copy of VRAM that the GPU core owns, and at scale 2-4 also into a high-resolution colour
// surface and into up to four widescreen surfaces; it scans them out as ARGB8888. The OpenGL backend
// calls the same operations to keep the CPU copy exact. One thread at a time, no locks.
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
// Instruction-set path of the triangle spans, per kind of span; both paths draw identical pixels.
// Which is faster depends on the CPU, so the first sw_renderer_init of the process times each kind
// on both (a few milliseconds) and every init applies that choice (SW_SIMD_MEASURED): a CPU with
// AVX2 keeps it unless the portable path is faster by a clear margin; the run report names the
// choice ("span_paths"). Tests and benchmarks force one path for all kinds to compare them.
enum : int32_t { SW_SIMD_PORTABLE = 0, SW_SIMD_AVX2 = 1, SW_SIMD_MEASURED = 2 };
enum : int32_t { SW_SPAN_GOURAUD = 0, SW_SPAN_TEXTURED = 1, SW_SPAN_SHADED_TEXTURED = 2, SW_SPAN_KINDS = 3 };
// Returns 0 and changes nothing when this build or CPU cannot run the path.
int32_t sw_set_simd_path(int32_t path);
// The path a kind of span takes now (SW_SIMD_PORTABLE or SW_SIMD_AVX2); portable for an unknown kind.
int32_t sw_simd_path(int32_t kind);
// Tests: the cost of each timing draw comes from timer (kind, path, round: 0 warms up, then 1 to 5)
// instead of the thread's clock, null restores it; the next SW_SIMD_MEASURED measures again.
void sw_raster_set_probe_timer_for_test(int64_t (*timer)(int32_t kind, int32_t path, int32_t round));

// Raw VRAM operations: no draw area, no blending; coordinates wrap at 1024 x 512.
void sw_fill_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t colour);
// w 1..1024, h 1..512; mask check/set apply per destination word.
void sw_copy_rect(int32_t src_x, int32_t src_y, int32_t dst_x, int32_t dst_y, int32_t w, int32_t h);
void sw_vram_write(int32_t x, int32_t y, uint16_t value);
uint16_t sw_vram_read(int32_t x, int32_t y);
void sw_vram_transfer_in(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t *src);
void sw_vram_transfer_out(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t *dst);

// ---- Drawing (VRAM, then the high-resolution surface, then the wide surface) ----
// Coordinates are VRAM pixels with the drawing offset already added. The four triangle operations
// consume the pending precise vertices and perspective weights, also when they draw nothing.
void sw_draw_flat_triangle(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint16_t colour);
void sw_draw_gouraud_triangle(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1, int32_t x2,
                              int32_t y2, uint16_t c2);
// Modulation and raw flag come from sw_set_color_modulation.
void sw_draw_textured_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, int32_t x1, int32_t y1, int32_t u1,
                               int32_t v1, int32_t x2, int32_t y2, int32_t u2, int32_t v2, int32_t clut_x,
                               int32_t clut_y, uint32_t texpage);
// Colours are 24-bit 0xBBGGRR; their top five bits per component modulate the texels.
void sw_draw_shaded_textured_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, uint32_t c0, int32_t x1,
                                      int32_t y1, int32_t u1, int32_t v1, uint32_t c1, int32_t x2, int32_t y2,
                                      int32_t u2, int32_t v2, uint32_t c2, int32_t clut_x, int32_t clut_y,
                                      uint32_t texpage, int32_t raw);
void sw_draw_flat_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t colour);
void sw_draw_textured_rect(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u, int32_t v, int32_t clut_x,
                           int32_t clut_y, uint32_t texpage);
// Texture rectangle (u0,v0)-(u1,v1) stretched over w x h; u1 < u0 or v1 < v0 mirrors.
void sw_draw_textured_rect_scaled(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0, int32_t v0, int32_t u1,
                                  int32_t v1, int32_t clut_x, int32_t clut_y, uint32_t texpage);
// Both end points are drawn.
void sw_draw_line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint16_t colour);
void sw_draw_shaded_line(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1);

// ---- Scan-out (ARGB8888, alpha 0xFF, rows stride_bytes apart) ----
// VRAM area, wrapping at the VRAM edges; returns the pixels written (0 for an empty size).
int32_t sw_render_display(uint32_t *out, int32_t stride_bytes, int32_t x, int32_t y, int32_t w, int32_t h);
// The same area (VRAM units) from the high-resolution surface, s*s*w*h pixels; plain VRAM at scale 1.
int32_t sw_render_display_hires(uint32_t *out, int32_t stride_bytes, int32_t x, int32_t y, int32_t w, int32_t h);

// ---- Widescreen surfaces ----
// width <= 0 turns them off; a new width drops every surface, the same width only changes the margin.
void sw_wide_configure(int32_t width, int32_t margin);
void sw_wide_set_view(int32_t enabled, int32_t shift, int32_t pad_left, int32_t pad_right);
// The surface for the key (created when missing) becomes the wide target; null when there is
// none (off, a fifth key, or no memory).
uint16_t *sw_wide_set_target(int32_t key);
void sw_wide_disable_target();
// Fills surface rows y .. y+h-1 (VRAM units) with the colour; returns the surface or null.
uint16_t *sw_wide_clear(int32_t key, int32_t y, int32_t h, uint16_t colour);
// Flags: bit 0 the left margin, bit 1 the right margin.
void sw_wide_clear_margins(int32_t key, int32_t y, int32_t h, uint16_t colour, int32_t flags);
// Rows y .. y+h-1 of the key's surface, clamped to the surface; 0 when there is no surface.
int32_t sw_render_wide_display(uint32_t *out, int32_t stride_bytes, int32_t key, int32_t y, int32_t h);
// The whole surface; 0 (nothing written) when there is no surface or capacity is too small.
int32_t sw_wide_dump_full(uint32_t *out, int32_t capacity, int32_t *out_w, int32_t *out_h, int32_t key);
int32_t sw_wide_width();
// A 16 x 16 textured tile straight into the current wide surface; sets modulation, raw and
// semi-transparency state first, which stays.
void sw_wide_emit_tile(int32_t top, int32_t x, int32_t y, int32_t u, int32_t v, int32_t clut_x, int32_t clut_y,
                       uint32_t texpage, uint32_t colour, int32_t semi, int32_t mode, int32_t raw);

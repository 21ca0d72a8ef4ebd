// gr_backend: the renderer backend switch. The GPU core never draws itself: every drawing, VRAM
// transfer, renderer-state change and scan-out read goes through a gr_ operation to the backend
// table in effect, and the switch tells HD texture replacement which VRAM areas changed.
// Main thread only; a backend may forward the calls to a render thread.
#pragma once

#include <cstdint>

// One renderer: a name and 43 operations in this fixed order. Slots 1-9 and 13-32 are required;
// 10-12 and 33-43 may be null (the switch then skips the call and answers 0).
struct GpuRenderBackend {
    const char *name; // "software" or "opengl"
    void (*init)(uint16_t *vram);
    void (*set_scale)(int32_t scale);
    int32_t (*scale)();
    void (*set_texture_filter)(int32_t mode);
    int32_t (*texture_filter)();
    void (*set_semi_transparency)(int32_t enabled, int32_t mode);
    void (*set_mask_bits)(int32_t set_mask, int32_t check_mask);
    void (*set_texture_window)(uint32_t window);
    void (*set_color_modulation)(int32_t r, int32_t g, int32_t b, int32_t raw);
    void (*set_precise_triangle)(int32_t valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
    void (*set_perspective_triangle)(int32_t valid, float q0, float q1, float q2);
    void (*set_dither)(int32_t enabled);
    void (*fill_rect)(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t colour);
    void (*copy_rect)(int32_t src_x, int32_t src_y, int32_t dst_x, int32_t dst_y, int32_t w, int32_t h);
    void (*draw_flat_triangle)(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint16_t colour);
    void (*draw_gouraud_triangle)(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1, int32_t x2,
                                  int32_t y2, uint16_t c2);
    void (*draw_textured_triangle)(int32_t x0, int32_t y0, int32_t u0, int32_t v0, int32_t x1, int32_t y1, int32_t u1,
                                   int32_t v1, int32_t x2, int32_t y2, int32_t u2, int32_t v2, int32_t clut_x,
                                   int32_t clut_y, uint32_t texpage);
    void (*draw_shaded_textured_triangle)(int32_t x0, int32_t y0, int32_t u0, int32_t v0, uint32_t c0, int32_t x1,
                                          int32_t y1, int32_t u1, int32_t v1, uint32_t c1, int32_t x2, int32_t y2,
                                          int32_t u2, int32_t v2, uint32_t c2, int32_t clut_x, int32_t clut_y,
                                          uint32_t texpage, int32_t raw);
    void (*draw_flat_rect)(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t colour);
    void (*draw_textured_rect)(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u, int32_t v, int32_t clut_x,
                               int32_t clut_y, uint32_t texpage);
    void (*draw_textured_rect_scaled)(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0, int32_t v0, int32_t u1,
                                      int32_t v1, int32_t clut_x, int32_t clut_y, uint32_t texpage);
    void (*draw_line)(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint16_t colour);
    void (*draw_shaded_line)(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1);
    int32_t (*render_display)(uint32_t *out, int32_t stride_bytes, int32_t x, int32_t y, int32_t w, int32_t h);
    int32_t (*render_display_hires)(uint32_t *out, int32_t stride_bytes, int32_t x, int32_t y, int32_t w, int32_t h);
    void (*vram_write)(int32_t x, int32_t y, uint16_t pixel);
    uint16_t (*vram_read)(int32_t x, int32_t y);
    void (*vram_transfer_in)(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t *pixels);
    void (*vram_transfer_out)(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t *out);
    void (*set_draw_area)(int32_t left, int32_t top, int32_t right, int32_t bottom);
    void (*get_draw_area)(int32_t *left, int32_t *top, int32_t *right, int32_t *bottom);
    void (*set_draw_offset)(int32_t x, int32_t y);
    void (*wide_configure)(int32_t width, int32_t left_offset);
    void (*wide_set_view)(int32_t enabled, int32_t shift, int32_t pad_left, int32_t pad_right);
    void (*wide_set_target)(int32_t base_x);
    void (*wide_disable_target)();
    void (*wide_clear)(int32_t base_x, int32_t y, int32_t h, uint16_t colour);
    void (*wide_clear_margins)(int32_t base_x, int32_t y, int32_t h, uint16_t colour, int32_t flags);
    int32_t (*render_wide_display)(uint32_t *out, int32_t stride_bytes, int32_t base_x, int32_t y, int32_t lines);
    int32_t (*wide_dump_full)(uint32_t *out, int32_t capacity, int32_t *width, int32_t *height, int32_t base_x);
    void (*set_depth_triangle)(int32_t valid, float z0, float z1, float z2);
    // kind 0 invalidate (x, y, w, h), 1 upload landed, 2 upload begins, 3 copy begins
    // (dst_x, dst_y, w, h, src_x, src_y), 4 copy ended; unused arguments 0.
    void (*hd_texture_note)(uint32_t kind, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f);
    void (*vram_upload_open)(int32_t open);
};
static_assert(sizeof(GpuRenderBackend) == 44 * sizeof(void *), "renderer table has 44 slots");

// ---- Choice ----
// 1 asks for OpenGL, 2 for Vulkan, anything else for software; an unavailable backend falls back to
// software with a message on stdout. Does not call init (gpu_init's reset does).
void gr_set_backend(int32_t kind);
// The backend in effect: 0 software, 1 OpenGL, 2 Vulkan.
int32_t gr_backend();
// Re-takes the OpenGL table (direct or render-thread) when OpenGL is in effect.
void gr_refresh_backend();
// Binds VRAM to the HD layer and the backend and resets the backend's drawing state.
void gr_init(uint16_t *vram);
// Test seam: puts a table in effect as if gr_set_backend had chosen it (effective kind 0-2).
void gr_install_backend_for_test(const GpuRenderBackend *table, int32_t effective);
// The table in effect (never null).
const GpuRenderBackend *gr_current();

// ---- Plain forwarders ----
void gr_set_scale(int32_t scale);
int32_t gr_scale();
void gr_set_texture_filter(int32_t mode);
int32_t gr_texture_filter();
void gr_set_mask_bits(int32_t set_mask, int32_t check_mask);
void gr_set_color_modulation(int32_t r, int32_t g, int32_t b, int32_t raw);
int32_t gr_render_display(uint32_t *out, int32_t stride_bytes, int32_t x, int32_t y, int32_t w, int32_t h);
int32_t gr_render_display_hires(uint32_t *out, int32_t stride_bytes, int32_t x, int32_t y, int32_t w, int32_t h);
uint16_t gr_vram_read(int32_t x, int32_t y);
void gr_vram_transfer_out(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t *out);
void gr_set_draw_area(int32_t left, int32_t top, int32_t right, int32_t bottom);
void gr_get_draw_area(int32_t *left, int32_t *top, int32_t *right, int32_t *bottom);
void gr_set_draw_offset(int32_t x, int32_t y);

// ---- Forwarders of optional slots (no-op, 0 when the slot is empty) ----
void gr_set_precise_triangle(int32_t valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
void gr_set_dither(int32_t enabled);
void gr_set_depth_triangle(int32_t valid, float z0, float z1, float z2);
void gr_wide_configure(int32_t width, int32_t left_offset);
void gr_wide_set_view(int32_t enabled, int32_t shift, int32_t pad_left, int32_t pad_right);
void gr_wide_set_target(int32_t base_x);
void gr_wide_disable_target();
void gr_wide_clear(int32_t base_x, int32_t y, int32_t h, uint16_t colour);
void gr_wide_clear_margins(int32_t base_x, int32_t y, int32_t h, uint16_t colour, int32_t flags);
int32_t gr_render_wide_display(uint32_t *out, int32_t stride_bytes, int32_t base_x, int32_t y, int32_t lines);
int32_t gr_wide_dump_full(uint32_t *out, int32_t capacity, int32_t *width, int32_t *height, int32_t base_x);
void gr_vram_upload_set_open(int32_t open);
bool gr_wide_supported();

// ---- Forwarders with HD texture bookkeeping ----
void gr_set_semi_transparency(int32_t enabled, int32_t mode);
void gr_set_texture_window(uint32_t window);
void gr_set_perspective_triangle(int32_t valid, float q0, float q1, float q2);
void gr_fill_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t colour);
void gr_copy_rect(int32_t src_x, int32_t src_y, int32_t dst_x, int32_t dst_y, int32_t w, int32_t h);
void gr_draw_flat_triangle(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint16_t colour);
void gr_draw_gouraud_triangle(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1, int32_t x2,
                              int32_t y2, uint16_t c2);
void gr_draw_textured_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, int32_t x1, int32_t y1, int32_t u1,
                               int32_t v1, int32_t x2, int32_t y2, int32_t u2, int32_t v2, int32_t clut_x,
                               int32_t clut_y, uint32_t texpage);
void gr_draw_shaded_textured_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, uint32_t c0, int32_t x1,
                                      int32_t y1, int32_t u1, int32_t v1, uint32_t c1, int32_t x2, int32_t y2,
                                      int32_t u2, int32_t v2, uint32_t c2, int32_t clut_x, int32_t clut_y,
                                      uint32_t texpage, int32_t raw);
void gr_draw_flat_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t colour);
void gr_draw_textured_rect(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u, int32_t v, int32_t clut_x,
                           int32_t clut_y, uint32_t texpage);
void gr_draw_textured_rect_scaled(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0, int32_t v0, int32_t u1,
                                  int32_t v1, int32_t clut_x, int32_t clut_y, uint32_t texpage);
void gr_draw_line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint16_t colour);
void gr_draw_shaded_line(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1);
void gr_vram_write(int32_t x, int32_t y, uint16_t pixel);
// A CPU-to-VRAM transfer was set up / has completed (pixels packed w per row).
void gr_vram_upload_begin(int32_t x, int32_t y, int32_t w, int32_t h);
void gr_vram_upload_commit(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t *pixels);
// Puts a VRAM image back (savestate load): the upload path without the open/close notes.
void gr_vram_transfer_in(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t *pixels);

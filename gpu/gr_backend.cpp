// gr_backend: the renderer switch. Forwards every renderer operation to the table in effect and
// does the GPU side of HD texture replacement (invalidation of overwritten VRAM, observation of
// sampled texel rectangles for the dumper). Main thread only; a backend with an HD note entry (the
// render thread's recording table) takes the tracking notes to the thread that draws.
#include "gpu/gr_backend.h"

#include <cstdio>

#include "gpu/gpu_state.h"
#include "gpu/sw_renderer.h"
#include "gpu/vk_renderer.h"
#include "textures/gpu_hd_textures.h"

namespace {

// Sends each renderer call through the function table s.b, which gr_set_backend chooses and
// gr_init starts on the VRAM array. Drawing calls add work for HD textures around the forward:
// sampled texels are reported before the draw, and tracking of the VRAM drawn over is dropped
// after it. If the table has an hd_texture_note entry, tracking changes go there as notes in call
// order; otherwise they are made at once. The setters leave the texture window, semi-transparency
// flag and perspective flag behind for those reports.
struct SwitchState {
    const GpuRenderBackend *b = &SW_BACKEND; // table in effect
    int32_t effective = 0;                   // 0 software, 1 OpenGL, 2 Vulkan
    uint32_t hd_texture_window = 0;          // last texture window word, for the dumper
    int32_t hd_perspective = 0;              // the next triangle has valid perspective weights
    int32_t hd_semi = 0;                     // last semi-transparency enable flag
};

SwitchState s;

int32_t min3(int32_t a, int32_t b, int32_t c) { return a < b ? (a < c ? a : c) : (b < c ? b : c); }
int32_t max3(int32_t a, int32_t b, int32_t c) { return a > b ? (a > c ? a : c) : (b > c ? b : c); }

// Callers must have checked that the table has this entry. The kinds sent here are 0 drop
// tracking, 1 upload done, 2 upload begins, 3 copy begins, 4 copy ends.
void hd_note(uint32_t kind, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e = 0, uint32_t f = 0)
{
    s.b->hd_texture_note(kind, a, b, c, d, e, f);
}

// Drops replacement tracking under a drawn primitive, clipped to the backend's drawing area.
void hd_invalidate_box(int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
    if (!gpu_hd_textures_active())
        return;
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    s.b->get_draw_area(&left, &top, &right, &bottom);
    x0 = x0 > left ? x0 : left;
    x1 = x1 < right ? x1 : right;
    y0 = y0 > top ? y0 : top;
    y1 = y1 < bottom ? y1 : bottom;
    // Both ends are inclusive, hence the + 1 below. A box from x 10 to 20 in an area ending at 15
    // keeps 6 columns; one wholly outside ends up with its corners crossed and is ignored.
    if (x1 < x0 || y1 < y0)
        return;
    const int32_t w = x1 - x0 + 1, h = y1 - y0 + 1;
    // With a note entry the work must not be done here, because the draws it belongs with may
    // still be waiting in the recording.
    if (s.b->hd_texture_note) {
        hd_note(0, uint32_t(x0), uint32_t(y0), uint32_t(w), uint32_t(h));
        return;
    }
    gpu_hd_textures_invalidate(x0, y0, w, h);
}

// Turns a size into the inclusive corners hd_invalidate_box expects: x 10 with w 4 covers 10 to
// 13.
void hd_invalidate_rect(int32_t x, int32_t y, int32_t w, int32_t h)
{
    if (w <= 0 || h <= 0)
        return;
    hd_invalidate_box(x, y, x + w - 1, y + h - 1);
}

// Unclipped: fills and single words ignore the drawing area.
void hd_invalidate_raw(int32_t x, int32_t y, int32_t w, int32_t h)
{
    if (!gpu_hd_textures_active())
        return;
    if (s.b->hd_texture_note) {
        hd_note(0, uint32_t(x), uint32_t(y), uint32_t(w), uint32_t(h));
        return;
    }
    gpu_hd_textures_invalidate(x, y, w, h);
}

// No reports are made while OpenGL is the renderer in effect, even with dumping enabled.
bool hd_observing() { return s.effective != 1 && gpu_hd_textures_dump_enabled(); }

// A texel range that crosses the 256-texel page covers all of it; otherwise it wraps into the page.
void hd_wrap(int32_t &lo, int32_t &hi)
{
    // For non-negative ends the xor exceeds 255 when they differ above bit 7. 250 to 260 becomes 0
    // to 255, while 300 to 310 stays in one page and becomes 44 to 54.
    if ((lo ^ hi) > 255) {
        lo = 0;
        hi = 255;
        return;
    }
    lo &= 0xFF;
    hi &= 0xFF;
}

// Wraps after any trimming by the callers, since one texel too many could push a range over the
// page edge and turn it into the whole page.
void hd_report(uint32_t texpage, int32_t clut_x, int32_t clut_y, int32_t u0, int32_t v0, int32_t u1, int32_t v1)
{
    hd_wrap(u0, u1);
    hd_wrap(v0, v1);
    const int32_t rect[4] = {u0, v0, u1, v1};
    gpu_hd_textures_observe_draw(texpage, clut_x, clut_y, rect, s.hd_texture_window, s.hd_semi);
}

// Sign of the screen-axis gradient of an affine texture coordinate, when it runs along one axis only.
int64_t affine_indicator(int64_t area, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                         int32_t t0, int32_t t1, int32_t t2)
{
    // gx and gy are the coordinate's slopes along x and y, both multiplied by the signed area.
    // That keeps them exact integers.
    const int64_t gx = int64_t(t2) * (y0 - y1) - (int64_t(t1) * (y0 - y2) + int64_t(t0) * (y2 - y1));
    const int64_t gy = int64_t(t0) * (x2 - x1) + int64_t(t1) * (x0 - x2) + int64_t(t2) * (x1 - x0);
    int64_t g = 0;
    // If one slope is zero the other decides; if neither is, the result is 0 and nothing is
    // trimmed.
    if (gx == 0)
        g = gy;
    else if (gy == 0)
        g = gx;
    // Takes out the sign the area brought in, so the vertex order does not matter.
    return area < 0 ? -g : g;
}

// Drops the end the coordinate runs towards: 0 to 16 becomes 0 to 15 when rising and 1 to 16 when
// falling. A single texel is kept.
void hd_trim(int64_t g, int32_t &lo, int32_t &hi)
{
    if (g > 0 && hi > lo)
        hi -= 1;
    if (g < 0 && hi > lo)
        lo += 1;
}

void hd_observe_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, int32_t x1, int32_t y1, int32_t u1,
                         int32_t v1, int32_t x2, int32_t y2, int32_t u2, int32_t v2, int32_t clut_x, int32_t clut_y,
                         uint32_t texpage)
{
    if (!hd_observing())
        return;
    int32_t umin = min3(u0, u1, u2), umax = max3(u0, u1, u2);
    int32_t vmin = min3(v0, v1, v2), vmax = max3(v0, v1, v2);
    // Perspective triangles report their full range, since the slope test holds only for affine
    // coordinates.
    if (!s.hd_perspective) {
        // The rasteriser never samples the far edge of an affine coordinate that runs along one axis.
        const int64_t area = int64_t(x1 - x0) * (y2 - y0) - int64_t(x2 - x0) * (y1 - y0);
        if (area != 0) {
            hd_trim(affine_indicator(area, x0, y0, x1, y1, x2, y2, u0, u1, u2), umin, umax);
            hd_trim(affine_indicator(area, x0, y0, x1, y1, x2, y2, v0, v1, v2), vmin, vmax);
        }
    }
    hd_report(texpage, clut_x, clut_y, umin, vmin, umax, vmax);
}

// The end coordinates are exclusive and may lie below the start for a mirrored rectangle, so the
// last step is taken off at whichever end is the far one.
void hd_observe_rect(int32_t u0, int32_t v0, int32_t u1, int32_t v1, int32_t clut_x, int32_t clut_y,
                     uint32_t texpage)
{
    if (!hd_observing())
        return;
    auto axis = [](int32_t start, int32_t end, int32_t &lo, int32_t &hi) {
        lo = start < end ? start : end;
        hi = start < end ? end : start;
        // u from 240 to 256 becomes 240 to 255; left at 256 it would cross the page and be
        // reported as 0 to 255. Mirrored, 32 to 16 becomes 17 to 32.
        if (end > start)
            hi -= 1;
        else if (end < start && hi > lo)
            lo += 1;
    };
    int32_t umin, umax, vmin, vmax;
    axis(u0, u1, umin, umax);
    axis(v0, v1, vmin, vmax);
    hd_report(texpage, clut_x, clut_y, umin, vmin, umax, vmax);
}

} // namespace

// ---- Choice ----

void gr_set_backend(int32_t kind)
{
    const GpuRenderBackend *table = nullptr;
    const char *label = nullptr;
    if (kind == 2) {
        table = vk_backend_get();
        label = "vulkan";
    } else if (kind == 1) {
        table = g_gpu_upper.gl_backend();
        label = "opengl";
    } else {
        // Any kind other than 1 and 2 selects software, without a message.
        s.b = &SW_BACKEND;
        s.effective = 0;
        return;
    }
    if (table) {
        // The table is only switched here; starting it with VRAM is left to gr_init.
        s.b = table;
        s.effective = kind;
        std::printf("velmorath: renderer = %s (%s)\n", label, table->name);
        std::fflush(stdout);
        return;
    }
    std::printf("velmorath: renderer = %s requested but unavailable \xE2\x80\x94 falling back to software\n", label);
    std::fflush(stdout);
    s.b = &SW_BACKEND;
    s.effective = 0;
}

int32_t gr_backend() { return s.effective; }

// Picks up the OpenGL table anew; a null answer keeps the one in use.
void gr_refresh_backend()
{
    if (s.effective != 1)
        return;
    if (const GpuRenderBackend *table = g_gpu_upper.gl_backend())
        s.b = table;
}

void gr_init(uint16_t *vram)
{
    // The renderer first: a running render thread is parked by its init before the session resets.
    s.b->init(vram);
    gpu_hd_textures_set_vram(vram);
    // The remembered values go back to 0, so no report after this carries the texture window or
    // flags of the earlier session.
    s.hd_texture_window = 0;
    s.hd_perspective = 0;
    s.hd_semi = 0;
}

// A null table restores software and forces the number to 0, whatever was passed. The number
// matters on its own: 1 turns off the texel reports.
void gr_install_backend_for_test(const GpuRenderBackend *table, int32_t effective)
{
    s.b = table ? table : &SW_BACKEND;
    s.effective = table ? effective : 0;
}

const GpuRenderBackend *gr_current() { return s.b; }

// ---- Plain forwarders ----

void gr_set_scale(int32_t scale) { s.b->set_scale(scale); }
// The slots in this section are called without a null test, so a table has to fill all of them.
int32_t gr_scale() { return s.b->scale(); }
void gr_set_texture_filter(int32_t mode) { s.b->set_texture_filter(mode); }
int32_t gr_texture_filter() { return s.b->texture_filter(); }
void gr_set_mask_bits(int32_t set_mask, int32_t check_mask) { s.b->set_mask_bits(set_mask, check_mask); }
void gr_set_color_modulation(int32_t r, int32_t g, int32_t b, int32_t raw) { s.b->set_color_modulation(r, g, b, raw); }

int32_t gr_render_display(uint32_t *out, int32_t stride_bytes, int32_t x, int32_t y, int32_t w, int32_t h)
{
    return s.b->render_display(out, stride_bytes, x, y, w, h);
}

int32_t gr_render_display_hires(uint32_t *out, int32_t stride_bytes, int32_t x, int32_t y, int32_t w, int32_t h)
{
    return s.b->render_display_hires(out, stride_bytes, x, y, w, h);
}

uint16_t gr_vram_read(int32_t x, int32_t y) { return s.b->vram_read(x, y); }

void gr_vram_transfer_out(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t *out)
{
    s.b->vram_transfer_out(x, y, w, h, out);
}

void gr_set_draw_area(int32_t left, int32_t top, int32_t right, int32_t bottom)
{
    s.b->set_draw_area(left, top, right, bottom);
}

void gr_get_draw_area(int32_t *left, int32_t *top, int32_t *right, int32_t *bottom)
{
    s.b->get_draw_area(left, top, right, bottom);
}

void gr_set_draw_offset(int32_t x, int32_t y) { s.b->set_draw_offset(x, y); }

// ---- Optional slots ----

void gr_set_precise_triangle(int32_t valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2)
{
    // Slots in this section may be null: the request is then dropped, and calls with a result
    // answer 0.
    if (s.b->set_precise_triangle)
        s.b->set_precise_triangle(valid, x0, y0, x1, y1, x2, y2);
}

void gr_set_dither(int32_t enabled)
{
    if (s.b->set_dither)
        s.b->set_dither(enabled);
}

void gr_set_depth_triangle(int32_t valid, float z0, float z1, float z2)
{
    if (s.b->set_depth_triangle)
        s.b->set_depth_triangle(valid, z0, z1, z2);
}

void gr_wide_configure(int32_t width, int32_t left_offset)
{
    if (s.b->wide_configure)
        s.b->wide_configure(width, left_offset);
}

void gr_wide_set_view(int32_t enabled, int32_t shift, int32_t pad_left, int32_t pad_right)
{
    if (s.b->wide_set_view)
        s.b->wide_set_view(enabled, shift, pad_left, pad_right);
}

void gr_wide_set_target(int32_t base_x)
{
    if (s.b->wide_set_target)
        s.b->wide_set_target(base_x);
}

void gr_wide_disable_target()
{
    if (s.b->wide_disable_target)
        s.b->wide_disable_target();
}

void gr_wide_clear(int32_t base_x, int32_t y, int32_t h, uint16_t colour)
{
    if (s.b->wide_clear)
        s.b->wide_clear(base_x, y, h, colour);
}

void gr_wide_clear_margins(int32_t base_x, int32_t y, int32_t h, uint16_t colour, int32_t flags)
{
    if (s.b->wide_clear_margins)
        s.b->wide_clear_margins(base_x, y, h, colour, flags);
}

int32_t gr_render_wide_display(uint32_t *out, int32_t stride_bytes, int32_t base_x, int32_t y, int32_t lines)
{
    return s.b->render_wide_display ? s.b->render_wide_display(out, stride_bytes, base_x, y, lines) : 0;
}

int32_t gr_wide_dump_full(uint32_t *out, int32_t capacity, int32_t *width, int32_t *height, int32_t base_x)
{
    return s.b->wide_dump_full ? s.b->wide_dump_full(out, capacity, width, height, base_x) : 0;
}

void gr_vram_upload_set_open(int32_t open)
{
    if (s.b->vram_upload_open)
        s.b->vram_upload_open(open != 0);
}

// Judged by the display entry alone; the other wide entries are still tested one by one.
bool gr_wide_supported() { return s.b->render_wide_display != nullptr; }

// ---- Forwarders with HD bookkeeping ----

void gr_set_semi_transparency(int32_t enabled, int32_t mode)
{
    s.b->set_semi_transparency(enabled, mode);
    s.hd_semi = enabled;
}

void gr_set_texture_window(uint32_t window)
{
    s.b->set_texture_window(window);
    s.hd_texture_window = window;
}

void gr_set_perspective_triangle(int32_t valid, float q0, float q1, float q2)
{
    // The flag needs all three weights above zero, while the backend gets valid as it came. It
    // lasts for one triangle: each triangle call clears it, untextured ones too.
    s.hd_perspective = valid != 0 && q0 > 0 && q1 > 0 && q2 > 0;
    if (s.b->set_perspective_triangle)
        s.b->set_perspective_triangle(valid, q0, q1, q2);
}

void gr_fill_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t colour)
{
    s.b->fill_rect(x, y, w, h, colour);
    hd_invalidate_raw(x, y, w, h);
}

void gr_copy_rect(int32_t src_x, int32_t src_y, int32_t dst_x, int32_t dst_y, int32_t w, int32_t h)
{
    if (!gpu_hd_textures_active()) {
        s.b->copy_rect(src_x, src_y, dst_x, dst_y, w, h);
        return;
    }
    if (s.b->hd_texture_note) {
        // The two notes enclose the copy in the stream, so that the thread that draws does its
        // begin and end steps around the actual copy.
        hd_note(3, uint32_t(dst_x), uint32_t(dst_y), uint32_t(w), uint32_t(h), uint32_t(src_x), uint32_t(src_y));
        s.b->copy_rect(src_x, src_y, dst_x, dst_y, w, h);
        hd_note(4, 0, 0, 0, 0);
        return;
    }
    // Same bracket without a recording: begin runs while source and destination still hold their
    // old contents.
    gpu_hd_textures_begin_copy(src_x, src_y, dst_x, dst_y, w, h);
    s.b->copy_rect(src_x, src_y, dst_x, dst_y, w, h);
    gpu_hd_textures_end_copy();
}

void gr_draw_flat_triangle(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint16_t colour)
{
    s.b->draw_flat_triangle(x0, y0, x1, y1, x2, y2, colour);
    // The bounding box stands in for the triangle, so tracking is also dropped in corners the
    // triangle does not cover.
    hd_invalidate_box(min3(x0, x1, x2), min3(y0, y1, y2), max3(x0, x1, x2), max3(y0, y1, y2));
    s.hd_perspective = 0;
}

void gr_draw_gouraud_triangle(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1, int32_t x2,
                              int32_t y2, uint16_t c2)
{
    s.b->draw_gouraud_triangle(x0, y0, c0, x1, y1, c1, x2, y2, c2);
    hd_invalidate_box(min3(x0, x1, x2), min3(y0, y1, y2), max3(x0, x1, x2), max3(y0, y1, y2));
    s.hd_perspective = 0;
}

void gr_draw_textured_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, int32_t x1, int32_t y1, int32_t u1,
                               int32_t v1, int32_t x2, int32_t y2, int32_t u2, int32_t v2, int32_t clut_x,
                               int32_t clut_y, uint32_t texpage)
{
    // Has to come before the invalidation below, which may hit these very texels when a triangle
    // draws over its own texture, and before hd_perspective is cleared.
    hd_observe_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, clut_x, clut_y, texpage);
    s.b->draw_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, clut_x, clut_y, texpage);
    hd_invalidate_box(min3(x0, x1, x2), min3(y0, y1, y2), max3(x0, x1, x2), max3(y0, y1, y2));
    s.hd_perspective = 0;
}

void gr_draw_shaded_textured_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, uint32_t c0, int32_t x1,
                                      int32_t y1, int32_t u1, int32_t v1, uint32_t c1, int32_t x2, int32_t y2,
                                      int32_t u2, int32_t v2, uint32_t c2, int32_t clut_x, int32_t clut_y,
                                      uint32_t texpage, int32_t raw)
{
    hd_observe_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, clut_x, clut_y, texpage);
    s.b->draw_shaded_textured_triangle(x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2, clut_x, clut_y,
                                       texpage, raw);
    hd_invalidate_box(min3(x0, x1, x2), min3(y0, y1, y2), max3(x0, x1, x2), max3(y0, y1, y2));
    s.hd_perspective = 0;
}

void gr_draw_flat_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t colour)
{
    s.b->draw_flat_rect(x, y, w, h, colour);
    hd_invalidate_rect(x, y, w, h);
}

void gr_draw_textured_rect(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u, int32_t v, int32_t clut_x,
                           int32_t clut_y, uint32_t texpage)
{
    hd_observe_rect(u, v, u + w, v + h, clut_x, clut_y, texpage);
    s.b->draw_textured_rect(x, y, w, h, u, v, clut_x, clut_y, texpage);
    hd_invalidate_rect(x, y, w, h);
}

void gr_draw_textured_rect_scaled(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0, int32_t v0, int32_t u1,
                                  int32_t v1, int32_t clut_x, int32_t clut_y, uint32_t texpage)
{
    hd_observe_rect(u0, v0, u1, v1, clut_x, clut_y, texpage);
    s.b->draw_textured_rect_scaled(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, texpage);
    // The area dropped is the scaled size on screen, while the report above used the unscaled
    // texels.
    hd_invalidate_rect(x, y, w, h);
}

void gr_draw_line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint16_t colour)
{
    s.b->draw_line(x0, y0, x1, y1, colour);
    // The end points are sorted first, since hd_invalidate_box treats x1 < x0 as empty.
    hd_invalidate_box(x0 < x1 ? x0 : x1, y0 < y1 ? y0 : y1, x0 < x1 ? x1 : x0, y0 < y1 ? y1 : y0);
}

void gr_draw_shaded_line(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1)
{
    s.b->draw_shaded_line(x0, y0, c0, x1, y1, c1);
    hd_invalidate_box(x0 < x1 ? x0 : x1, y0 < y1 ? y0 : y1, x0 < x1 ? x1 : x0, y0 < y1 ? y1 : y0);
}

void gr_vram_write(int32_t x, int32_t y, uint16_t pixel)
{
    s.b->vram_write(x, y, pixel);
    hd_invalidate_raw(x, y, 1, 1);
}

void gr_vram_upload_begin(int32_t x, int32_t y, int32_t w, int32_t h)
{
    // Opened here and closed by gr_vram_upload_commit, so each begin needs its commit. This
    // happens even when HD textures are off.
    if (s.b->vram_upload_open)
        s.b->vram_upload_open(1);
    if (!gpu_hd_textures_active())
        return;
    if (s.b->hd_texture_note) {
        hd_note(2, uint32_t(x), uint32_t(y), uint32_t(w), uint32_t(h));
        return;
    }
    gpu_hd_textures_begin_upload(x, y, w, h);
}

// Called after the pixels have been handed to the backend, and the note keeps that order in a
// recording.
static void hd_track_upload(int32_t x, int32_t y, int32_t w, int32_t h)
{
    if (!gpu_hd_textures_active())
        return;
    if (s.b->hd_texture_note) {
        hd_note(1, uint32_t(x), uint32_t(y), uint32_t(w), uint32_t(h));
        return;
    }
    gpu_hd_textures_track_upload(x, y, w, h);
}

void gr_vram_upload_commit(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t *pixels)
{
    s.b->vram_transfer_in(x, y, w, h, pixels);
    hd_track_upload(x, y, w, h);
    if (s.b->vram_upload_open)
        s.b->vram_upload_open(0);
}

// Whole transfer in one call: it tracks like a commit but does not touch the upload-open state.
void gr_vram_transfer_in(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t *pixels)
{
    s.b->vram_transfer_in(x, y, w, h, pixels);
    hd_track_upload(x, y, w, h);
}

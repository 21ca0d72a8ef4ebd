// sw_renderer: the software backend's state and setters, the internal scale with its
// high-resolution surface, the raw VRAM operations (fills, copies, single words, transfers) that
// keep that surface in step, and the backend's operations table.
#include "gpu/sw_renderer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "gpu/gpu_vram_dirty.h"
#include "gpu/sw_raster.h"

constinit SwState g_sw;

namespace {

SwState &s = g_sw;

// Staging of sw_copy_rect: one source row and its high-resolution rows (scale 4 at most), kept
// here so a copy never allocates.
struct CopyStaging {
    uint16_t row[kSwVramW];
    uint16_t hr_rows[4 * 4 * kSwVramW];
};
CopyStaging s_copy;

// n words of a row of row_w words from column x on, wrapping at the row's end, into out.
void copy_from_wrapped(uint16_t *out, const uint16_t *row, int32_t row_w, int32_t x, int32_t n)
{
    const int32_t first = std::min(n, row_w - x);
    std::memcpy(out, row + x, sizeof(uint16_t) * size_t(first));
    std::memcpy(out + first, row, sizeof(uint16_t) * size_t(n - first));
}

// n words of in, each with set_bit, into a row of row_w words from column x on, wrapping.
void copy_to_wrapped(uint16_t *row, int32_t row_w, int32_t x, const uint16_t *in, int32_t n, uint16_t set_bit)
{
    const int32_t first = std::min(n, row_w - x);
    for (int32_t j = 0; j < first; j++)
        row[x + j] = uint16_t(in[j] | set_bit);
    for (int32_t j = first; j < n; j++)
        row[j - first] = uint16_t(in[j] | set_bit);
}

void mark_row(int32_t row)
{
    if (g_psx_vram_dirty_tracking)
        gpu_vram_dirty_mark_row_impl(uint32_t(row) & 511);
}

// Fills w words of a surface row starting at column x, wrapping at the row's end.
void fill_row_wrapped(uint16_t *row, int32_t row_w, int32_t x, int32_t w, uint16_t colour)
{
    while (w > 0) {
        const int32_t n = std::min(w, row_w - x);
        std::fill_n(row + x, n, colour);
        w -= n;
        x = 0;
    }
}

// The s x s block of VRAM pixel (x, y) in the high-resolution surface.
void hr_fill_block(int32_t x, int32_t y, uint16_t value)
{
    const int32_t sc = s.scale;
    for (int32_t l = 0; l < sc; l++) {
        uint16_t *row = s.hr + size_t((y * sc + l) % s.hr_h) * s.hr_w;
        for (int32_t m = 0; m < sc; m++)
            row[(x * sc + m) % s.hr_w] = value;
    }
}

// ---- Table slots whose signatures differ from the public functions ----

void set_scale_slot(int32_t scale) { sw_renderer_set_scale(scale); }
void set_filter_slot(int32_t mode) { sw_set_texture_filter(uint32_t(mode)); }
void set_semi_slot(int32_t enabled, int32_t mode) { sw_set_semi_transparency(enabled, uint32_t(mode)); }
void wide_set_target_slot(int32_t key) { sw_wide_set_target(key); }
void wide_clear_slot(int32_t key, int32_t y, int32_t h, uint16_t colour) { sw_wide_clear(key, y, h, colour); }

} // namespace

const GpuRenderBackend SW_BACKEND = {
    "software",
    sw_renderer_init,
    set_scale_slot,
    sw_renderer_scale,
    set_filter_slot,
    sw_texture_filter,
    set_semi_slot,
    sw_set_mask_bits,
    sw_set_texture_window,
    sw_set_color_modulation,
    sw_set_precise_triangle,
    sw_set_perspective_triangle,
    nullptr, // no dithering
    sw_fill_rect,
    sw_copy_rect,
    sw_draw_flat_triangle,
    sw_draw_gouraud_triangle,
    sw_draw_textured_triangle,
    sw_draw_shaded_textured_triangle,
    sw_draw_flat_rect,
    sw_draw_textured_rect,
    sw_draw_textured_rect_scaled,
    sw_draw_line,
    sw_draw_shaded_line,
    sw_render_display,
    sw_render_display_hires,
    sw_vram_write,
    sw_vram_read,
    sw_vram_transfer_in,
    sw_vram_transfer_out,
    sw_set_draw_area,
    sw_get_draw_area,
    sw_set_draw_offset,
    sw_wide_configure,
    sw_wide_set_view,
    wide_set_target_slot,
    sw_wide_disable_target,
    wide_clear_slot,
    sw_wide_clear_margins,
    sw_render_wide_display,
    sw_wide_dump_full,
    nullptr, // no depth
    nullptr, // HD notes are made by the switch directly
    nullptr, // no upload-open tracking
};

void sw_renderer_init(uint16_t *vram)
{
    s.vram = vram;
    s.clip_x1 = 0;
    s.clip_y1 = 0;
    s.clip_x2 = kSwVramW - 1;
    s.clip_y2 = kSwVramH - 1;
    s.semi_enabled = 0;
    s.semi_mode = 0;
    s.mask_set = 0;
    s.mask_check = 0;
    s.tw_mask_x = s.tw_mask_y = s.tw_off_x = s.tw_off_y = 0;
    s.mod_r = s.mod_g = s.mod_b = 16;
    s.raw_texture = 0;
    s.filter_req = 0;
    s.filter = 0;
    // Last: the timing draws of the first init read textures from this VRAM.
    sw_set_simd_path(SW_SIMD_MEASURED);
}

void sw_renderer_rebind_vram(uint16_t *vram) { s.vram = vram; }

void sw_renderer_set_scale(int32_t scale)
{
    std::free(s.hr);
    s.hr = nullptr;
    sw_wide_forget_surfaces();
    s.scale = std::clamp(scale, 1, 4);
    s.hr_w = kSwVramW;
    s.hr_h = kSwVramH;
    if (scale < 2)
        return;
    s.hr = static_cast<uint16_t *>(std::calloc(size_t(kSwVramW) * s.scale * kSwVramH * s.scale, sizeof(uint16_t)));
    if (!s.hr) {
        // Without the surface the rasteriser simply runs at 1x.
        s.scale = 1;
        return;
    }
    s.hr_w = kSwVramW * s.scale;
    s.hr_h = kSwVramH * s.scale;
}

int32_t sw_renderer_scale() { return s.scale; }

int32_t sw_set_texture_filter(uint32_t filter)
{
    s.filter_req = filter != 0;
    s.filter = s.filter_req && !s.faithful;
    return s.filter_req;
}

int32_t sw_texture_filter() { return s.filter; }

void sw_set_semi_transparency(int32_t enabled, uint32_t mode)
{
    s.semi_enabled = enabled;
    s.semi_mode = int32_t(mode & 3);
}

void sw_set_mask_bits(int32_t set_mask, int32_t check_mask)
{
    s.mask_set = set_mask;
    s.mask_check = check_mask;
}

void sw_set_texture_window(uint32_t value)
{
    s.tw_mask_x = uint8_t(value & 0x1F);
    s.tw_mask_y = uint8_t((value >> 5) & 0x1F);
    s.tw_off_x = uint8_t((value >> 10) & 0x1F);
    s.tw_off_y = uint8_t((value >> 15) & 0x1F);
}

void sw_set_color_modulation(int32_t r, int32_t g, int32_t b, int32_t raw)
{
    s.mod_r = uint8_t((r >> 3) & 0x1F);
    s.mod_g = uint8_t((g >> 3) & 0x1F);
    s.mod_b = uint8_t((b >> 3) & 0x1F);
    s.raw_texture = raw;
}

void sw_set_precise_triangle(int32_t valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2)
{
    s.precise_valid = valid && !s.faithful;
    s.precise_x16[0] = x0;
    s.precise_y16[0] = y0;
    s.precise_x16[1] = x1;
    s.precise_y16[1] = y1;
    s.precise_x16[2] = x2;
    s.precise_y16[2] = y2;
}

void sw_set_perspective_triangle(int32_t valid, float q0, float q1, float q2)
{
    const bool usable = valid && q0 > 0 && q1 > 0 && q2 > 0;
    s.perspective_valid = usable && !s.faithful;
    s.perspective_q[0] = q0;
    s.perspective_q[1] = q1;
    s.perspective_q[2] = q2;
    if (usable)
        s.perspective_triangles++;
}

uint32_t sw_perspective_triangle_count() { return s.perspective_triangles; }

void sw_set_draw_area(int32_t x1, int32_t y1, int32_t x2, int32_t y2)
{
    s.clip_x1 = std::clamp(x1, 0, kSwVramW - 1);
    s.clip_y1 = std::clamp(y1, 0, kSwVramH - 1);
    s.clip_x2 = std::clamp(x2, 0, kSwVramW - 1);
    s.clip_y2 = std::clamp(y2, 0, kSwVramH - 1);
}

void sw_get_draw_area(int32_t *x1, int32_t *y1, int32_t *x2, int32_t *y2)
{
    *x1 = s.clip_x1;
    *y1 = s.clip_y1;
    *x2 = s.clip_x2;
    *y2 = s.clip_y2;
}

// The GP0 decoder adds the drawing offset to every vertex before drawing.
void sw_set_draw_offset(int32_t, int32_t) {}

void sw_set_faithful_authority(int32_t on)
{
    s.faithful = on != 0;
    s.filter = s.faithful ? 0 : s.filter_req;
    if (!s.faithful)
        return;
    s.precise_valid = 0;
    s.perspective_valid = 0;
}

int32_t sw_faithful_authority() { return s.faithful; }

void sw_fill_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t colour)
{
    if (!s.vram || w <= 0 || h <= 0)
        return;
    const int32_t x0 = x & (kSwVramW - 1), y0 = y & (kSwVramH - 1);
    const int32_t row_w = std::min(w, kSwVramW);
    for (int32_t i = 0; i < h; i++)
        fill_row_wrapped(s.vram + size_t((y0 + i) & (kSwVramH - 1)) * kSwVramW, kSwVramW, x0, row_w, colour);
    gpu_vram_dirty_mark_rect(x0, y0, w, h);
    if (!s.hr)
        return;
    const int32_t sc = s.scale;
    const int32_t hw = std::min(w * sc, s.hr_w);
    for (int32_t i = 0; i < h * sc; i++)
        fill_row_wrapped(s.hr + size_t((y0 * sc + i) % s.hr_h) * s.hr_w, s.hr_w, x0 * sc, hw, colour);
}

void sw_copy_rect(int32_t src_x, int32_t src_y, int32_t dst_x, int32_t dst_y, int32_t w, int32_t h)
{
    if (!s.vram || w <= 0 || h <= 0)
        return;
    w = std::min(w, kSwVramW);
    const uint16_t set_bit = s.mask_set ? 0x8000 : 0;
    const int32_t sc = s.scale;
    const bool hr = s.hr != nullptr;
    const int32_t sx = src_x & (kSwVramW - 1), dx0 = dst_x & (kSwVramW - 1);
    uint16_t *buf = s_copy.row;
    uint16_t *scaled = s_copy.hr_rows;
    // Each source row (and its sc high-resolution rows) is read whole before its destination row
    // is written, so a copy within one row is exact in either direction. Columns wrap at the row's
    // end, so every run is at most two pieces; surface rows never need wrapping (rows < 512).
    for (int32_t i = 0; i < h; i++) {
        const int32_t srow = (src_y + i) & (kSwVramH - 1);
        copy_from_wrapped(buf, s.vram + size_t(srow) * kSwVramW, kSwVramW, sx, w);
        if (hr) {
            for (int32_t k = 0; k < sc; k++)
                copy_from_wrapped(scaled + size_t(k) * w * sc, s.hr + size_t(srow * sc + k) * s.hr_w, s.hr_w, sx * sc,
                                  w * sc);
        }
        const int32_t row = (dst_y + i) & (kSwVramH - 1);
        uint16_t *dst = s.vram + size_t(row) * kSwVramW;
        if (!s.mask_check) {
            copy_to_wrapped(dst, kSwVramW, dx0, buf, w, set_bit);
            for (int32_t k = 0; hr && k < sc; k++)
                copy_to_wrapped(s.hr + size_t(row * sc + k) * s.hr_w, s.hr_w, dx0 * sc, scaled + size_t(k) * w * sc,
                                w * sc, set_bit);
        } else {
            for (int32_t j = 0; j < w; j++) {
                const int32_t dx = (dx0 + j) & (kSwVramW - 1);
                uint16_t &d = dst[dx];
                if (d & 0x8000)
                    continue;
                d = uint16_t(buf[j] | set_bit);
                for (int32_t k = 0; hr && k < sc; k++) {
                    uint16_t *hrow = s.hr + size_t(row * sc + k) * s.hr_w + size_t(dx) * sc;
                    const uint16_t *from = scaled + (size_t(k) * w + j) * sc;
                    for (int32_t l = 0; l < sc; l++)
                        hrow[l] = uint16_t(from[l] | set_bit);
                }
            }
        }
        mark_row(row);
    }
}

void sw_vram_write(int32_t x, int32_t y, uint16_t value)
{
    if (!s.vram)
        return;
    const int32_t vx = x & (kSwVramW - 1), vy = y & (kSwVramH - 1);
    s.vram[size_t(vy) * kSwVramW + vx] = value;
    mark_row(vy);
    if (s.hr)
        hr_fill_block(vx, vy, value);
}

uint16_t sw_vram_read(int32_t x, int32_t y)
{
    if (!s.vram)
        return 0;
    return s.vram[size_t(y & (kSwVramH - 1)) * kSwVramW + (x & (kSwVramW - 1))];
}

// Rebuilds the whole high-resolution surface from VRAM, each word into its s x s block.
static void hr_rebuild_from_vram()
{
    const int32_t sc = s.scale;
    uint16_t *tmp = static_cast<uint16_t *>(std::malloc(sizeof(uint16_t) * size_t(s.hr_w)));
    for (int32_t y = 0; y < kSwVramH; y++) {
        const uint16_t *src = s.vram + size_t(y) * kSwVramW;
        if (!tmp) {
            for (int32_t x = 0; x < kSwVramW; x++)
                hr_fill_block(x, y, src[x]);
            continue;
        }
        for (int32_t x = 0; x < kSwVramW; x++)
            std::fill_n(tmp + x * sc, sc, src[x]);
        for (int32_t l = 0; l < sc; l++)
            std::memcpy(s.hr + size_t(y * sc + l) * s.hr_w, tmp, sizeof(uint16_t) * size_t(s.hr_w));
    }
    std::free(tmp);
}

void sw_vram_transfer_in(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t *src)
{
    if (w <= 0 || h <= 0 || !src || !s.vram)
        return;
    if (x == 0 && y == 0 && w == kSwVramW && h == kSwVramH) {
        std::memcpy(s.vram, src, sizeof(uint16_t) * kSwVramW * kSwVramH);
        gpu_vram_dirty_mark_all();
        if (s.hr && s.scale >= 2)
            hr_rebuild_from_vram();
        return;
    }
    const int32_t x0 = x & (kSwVramW - 1), y0 = y & (kSwVramH - 1);
    if (!s.hr && y0 + h <= kSwVramH && x0 + w <= kSwVramW) {
        for (int32_t j = 0; j < h; j++)
            std::memcpy(s.vram + size_t(y0 + j) * kSwVramW + x0, src + size_t(j) * w, sizeof(uint16_t) * size_t(w));
        gpu_vram_dirty_mark_rect(x0, y0, w, h);
        return;
    }
    for (int32_t j = 0; j < h; j++) {
        const int32_t row = (y + j) & (kSwVramH - 1);
        for (int32_t k = 0; k < w; k++) {
            const int32_t col = (x + k) & (kSwVramW - 1);
            const uint16_t word = src[size_t(j) * w + k];
            s.vram[size_t(row) * kSwVramW + col] = word;
            if (s.hr)
                hr_fill_block(col, row, word);
        }
        mark_row(row);
    }
}

void sw_vram_transfer_out(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t *dst)
{
    if (w <= 0 || h <= 0 || !dst || !s.vram)
        return;
    if (x == 0 && y == 0 && w == kSwVramW && h == kSwVramH) {
        std::memcpy(dst, s.vram, sizeof(uint16_t) * kSwVramW * kSwVramH);
        return;
    }
    for (int32_t i = 0; i < h; i++) {
        const uint16_t *row = s.vram + size_t((y + i) & (kSwVramH - 1)) * kSwVramW;
        for (int32_t j = 0; j < w; j++)
            dst[size_t(i) * w + j] = row[(x + j) & (kSwVramW - 1)];
    }
}

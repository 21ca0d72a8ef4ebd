// sw_renderer: the software backend's state, its raw VRAM operations and its operations table.
// The primitive drawing and scan-out slots are placeholders that draw nothing until the
// rasteriser lands in this file.
#include "gpu/sw_renderer.h"

#include <cstring>

#include "gpu/gpu_vram_dirty.h"

namespace {

constexpr int32_t kW = 1024;
constexpr int32_t kH = 512;

struct SwState {
    uint16_t *vram = nullptr;         // 1024 x 512 words drawn into, owned by the GPU core
    int32_t clip_x1 = 0, clip_y1 = 0; // draw area, inclusive
    int32_t clip_x2 = 1023, clip_y2 = 511;
    int32_t semi_enabled = 0;             // semi-transparency on for the following draws
    int32_t semi_mode = 0;                // blend mode 0..3
    int32_t mask_set = 0;                 // written pixels get bit 15
    int32_t mask_check = 0;               // pixels with bit 15 are not overwritten
    uint8_t tw_mask_x = 0, tw_mask_y = 0; // texture window, 5 bits each
    uint8_t tw_off_x = 0, tw_off_y = 0;
    uint8_t mod_r = 16, mod_g = 16, mod_b = 16; // modulation factors, 16 = neutral
    int32_t raw_texture = 0;                    // textured draws skip modulation
    int32_t filter_req = 0;                     // bilinear filtering requested
    int32_t filter = 0;                         // bilinear filtering in effect
    int32_t scale = 1;                          // internal scale 1..4
    int32_t faithful = 0;                       // faithful mode: console-exact VRAM
    int32_t precise_valid = 0;                  // precise vertices of the next triangle valid
    int32_t precise_x16[3] = {}, precise_y16[3] = {};
    int32_t perspective_valid = 0; // perspective weights of the next triangle valid
    float perspective_q[3] = {};
    uint32_t perspective_triangles = 0; // triangles handed valid perspective weights
};

SwState s;

void mark_row(int32_t row)
{
    if (g_psx_vram_dirty_tracking)
        gpu_vram_dirty_mark_row_impl(uint32_t(row) & 511);
}

// ---- Placeholders of the rasteriser's drawing and scan-out slots ----

void set_scale_slot(int32_t scale) { sw_renderer_set_scale(scale); }
void set_filter_slot(int32_t mode) { sw_set_texture_filter(uint32_t(mode)); }
void set_semi_slot(int32_t enabled, int32_t mode) { sw_set_semi_transparency(enabled, uint32_t(mode)); }

void end_triangle()
{
    s.precise_valid = 0;
    s.perspective_valid = 0;
}

void draw_flat_triangle(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, uint16_t) { end_triangle(); }
void draw_gouraud_triangle(int32_t, int32_t, uint16_t, int32_t, int32_t, uint16_t, int32_t, int32_t, uint16_t)
{
    end_triangle();
}
void draw_textured_triangle(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                            int32_t, int32_t, int32_t, int32_t, uint32_t)
{
    end_triangle();
}
void draw_shaded_textured_triangle(int32_t, int32_t, int32_t, int32_t, uint32_t, int32_t, int32_t, int32_t, int32_t,
                                   uint32_t, int32_t, int32_t, int32_t, int32_t, uint32_t, int32_t, int32_t, uint32_t,
                                   int32_t)
{
    end_triangle();
}
void draw_flat_rect(int32_t, int32_t, int32_t, int32_t, uint16_t) {}
void draw_textured_rect(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, uint32_t) {}
void draw_textured_rect_scaled(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                               int32_t, uint32_t)
{
}
void draw_line(int32_t, int32_t, int32_t, int32_t, uint16_t) {}
void draw_shaded_line(int32_t, int32_t, uint16_t, int32_t, int32_t, uint16_t) {}
int32_t render_display(uint32_t *, int32_t, int32_t, int32_t, int32_t, int32_t) { return 0; }
void wide_configure(int32_t, int32_t) {}
void wide_set_view(int32_t, int32_t, int32_t, int32_t) {}
void wide_set_target(int32_t) {}
void wide_disable_target() {}
void wide_clear(int32_t, int32_t, int32_t, uint16_t) {}
void wide_clear_margins(int32_t, int32_t, int32_t, uint16_t, int32_t) {}
int32_t render_wide_display(uint32_t *, int32_t, int32_t, int32_t, int32_t) { return 0; }
int32_t wide_dump_full(uint32_t *, int32_t, int32_t *, int32_t *, int32_t) { return 0; }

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
    draw_flat_triangle,
    draw_gouraud_triangle,
    draw_textured_triangle,
    draw_shaded_textured_triangle,
    draw_flat_rect,
    draw_textured_rect,
    draw_textured_rect_scaled,
    draw_line,
    draw_shaded_line,
    render_display,
    render_display,
    sw_vram_write,
    sw_vram_read,
    sw_vram_transfer_in,
    sw_vram_transfer_out,
    sw_set_draw_area,
    sw_get_draw_area,
    sw_set_draw_offset,
    wide_configure,
    wide_set_view,
    wide_set_target,
    wide_disable_target,
    wide_clear,
    wide_clear_margins,
    render_wide_display,
    wide_dump_full,
    nullptr, // no depth
    nullptr, // HD notes are made by the switch directly
    nullptr, // no upload-open tracking
};

void sw_renderer_init(uint16_t *vram)
{
    s.vram = vram;
    s.clip_x1 = 0;
    s.clip_y1 = 0;
    s.clip_x2 = kW - 1;
    s.clip_y2 = kH - 1;
    s.semi_enabled = 0;
    s.semi_mode = 0;
    s.mask_set = 0;
    s.mask_check = 0;
    s.tw_mask_x = s.tw_mask_y = s.tw_off_x = s.tw_off_y = 0;
    s.mod_r = s.mod_g = s.mod_b = 16;
    s.raw_texture = 0;
    s.filter_req = 0;
    s.filter = 0;
}

void sw_renderer_rebind_vram(uint16_t *vram) { s.vram = vram; }

void sw_renderer_set_scale(int32_t scale) { s.scale = scale < 1 ? 1 : scale > 4 ? 4 : scale; }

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
    auto clampi = [](int32_t v, int32_t hi) { return v < 0 ? 0 : v > hi ? hi : v; };
    s.clip_x1 = clampi(x1, kW - 1);
    s.clip_y1 = clampi(y1, kH - 1);
    s.clip_x2 = clampi(x2, kW - 1);
    s.clip_y2 = clampi(y2, kH - 1);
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
    if (s.faithful)
        end_triangle();
}

int32_t sw_faithful_authority() { return s.faithful; }

void sw_fill_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t colour)
{
    if (!s.vram || w <= 0 || h <= 0)
        return;
    for (int32_t i = 0; i < h; i++) {
        uint16_t *row = s.vram + ((y + i) & (kH - 1)) * kW;
        for (int32_t j = 0; j < w; j++)
            row[(x + j) & (kW - 1)] = colour;
    }
    gpu_vram_dirty_mark_rect(x & (kW - 1), y & (kH - 1), w, h);
}

void sw_copy_rect(int32_t src_x, int32_t src_y, int32_t dst_x, int32_t dst_y, int32_t w, int32_t h)
{
    if (!s.vram || w <= 0 || h <= 0)
        return;
    w = w > kW ? kW : w;
    const uint16_t set_bit = s.mask_set ? 0x8000 : 0;
    uint16_t buf[kW];
    // Each source row is read whole before its destination row is written, so a copy within one
    // row is exact in either direction.
    for (int32_t i = 0; i < h; i++) {
        const uint16_t *src = s.vram + ((src_y + i) & (kH - 1)) * kW;
        for (int32_t j = 0; j < w; j++)
            buf[j] = src[(src_x + j) & (kW - 1)];
        const int32_t row = (dst_y + i) & (kH - 1);
        uint16_t *dst = s.vram + row * kW;
        for (int32_t j = 0; j < w; j++) {
            uint16_t &d = dst[(dst_x + j) & (kW - 1)];
            if (s.mask_check && (d & 0x8000))
                continue;
            d = uint16_t(buf[j] | set_bit);
        }
        mark_row(row);
    }
}

void sw_vram_write(int32_t x, int32_t y, uint16_t value)
{
    if (!s.vram)
        return;
    s.vram[(y & (kH - 1)) * kW + (x & (kW - 1))] = value;
    mark_row(y);
}

uint16_t sw_vram_read(int32_t x, int32_t y)
{
    if (!s.vram)
        return 0;
    return s.vram[(y & (kH - 1)) * kW + (x & (kW - 1))];
}

void sw_vram_transfer_in(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t *src)
{
    if (w <= 0 || h <= 0 || !src || !s.vram)
        return;
    if (x == 0 && y == 0 && w == kW && h == kH) {
        std::memcpy(s.vram, src, sizeof(uint16_t) * kW * kH);
        gpu_vram_dirty_mark_all();
        return;
    }
    const int32_t x0 = x & (kW - 1), y0 = y & (kH - 1);
    if (y0 + h <= kH && x0 + w <= kW) {
        for (int32_t j = 0; j < h; j++)
            std::memcpy(s.vram + (y0 + j) * kW + x0, src + size_t(j) * w, sizeof(uint16_t) * size_t(w));
        gpu_vram_dirty_mark_rect(x0, y0, w, h);
        return;
    }
    for (int32_t j = 0; j < h; j++) {
        const int32_t row = (y + j) & (kH - 1);
        for (int32_t k = 0; k < w; k++)
            s.vram[row * kW + ((x + k) & (kW - 1))] = src[size_t(j) * w + k];
        mark_row(row);
    }
}

void sw_vram_transfer_out(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t *dst)
{
    if (w <= 0 || h <= 0 || !dst || !s.vram)
        return;
    for (int32_t i = 0; i < h; i++) {
        const uint16_t *row = s.vram + ((y + i) & (kH - 1)) * kW;
        for (int32_t j = 0; j < w; j++)
            dst[size_t(i) * w + j] = row[(x + j) & (kW - 1)];
    }
}

// gpu_depth24: presenting a 24-bit display from VRAM (rows of packed R, G, B bytes converted into
// the full ARGB frame, columns not yet uploaded shown black, the present hold after a height
// change) and reading single displayed pixels through the screen colour model. Main thread only.
#include <algorithm>
#include <cstdlib>

#include "gpu/color_lut.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"

namespace {

struct ScreenModel {
    uint32_t kind_cfg = 0;     // configured kind: 0 raw, 1 crt, 2 composite, 3 trinitron
    bool lut_init = false;     // false: the table is rebuilt before the next 15-bit read
    ColorLut *lut = nullptr;   // table in force, or none (plain conversion)
};

constinit ScreenModel m;

constexpr uint32_t kBlack = 0xFF000000u;

// Pixels of a 24-bit row whose three bytes lie inside the VRAM line starting at display_x.
uint32_t row_pixels(uint32_t display_x)
{
    const int32_t room = 2045 - 2 * int32_t(display_x & 1023);
    return room < 0 ? 0 : uint32_t(room / 3 + 1);
}

// Picture row of VRAM line `line` into out: existing pixels (at most width), then black.
void convert_row24(uint32_t line, uint32_t display_x, uint32_t *out, uint32_t width)
{
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(gpu_get_vram_ptr() + size_t(line & 511) * 1024);
    const uint8_t *p = bytes + 2 * (display_x & 1023);
    const uint32_t n = std::min(row_pixels(display_x), width);
    for (uint32_t k = 0; k < n; k++, p += 3)
        out[k] = kBlack | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    std::fill(out + n, out + width, kBlack);
}

void rebuild_lut()
{
    m.lut_init = true;
    color_lut_destroy(m.lut);
    m.lut = nullptr;
    int kind = int(m.kind_cfg);
    if (const char *env = std::getenv("PSX_SCREEN"))
        screen_kind_from_name(env, &kind);
    if (kind == 0)
        return;
    const ColorLutConfig config{kind, -1.0, 0};
    m.lut = color_lut_create(&config);
    if (m.lut && color_lut_is_passthrough(m.lut)) {
        color_lut_destroy(m.lut);
        m.lut = nullptr;
    }
}

} // namespace

void gpu_depth24_upload_span_reset() { g_gpu.d24_upload_x1 = 0; }

int32_t gpu_depth24_present_hold_tick() { return g_gpu.d24_present_skip; }

void gpu_depth24_on_savestate_loaded()
{
    g_gpu.d24_present_hold = 0;
    g_gpu.d24_present_skip = 0;
}

uint32_t gpu_depth24_rgb_limit(uint32_t display_x, uint32_t width)
{
    if (width == 0 || !gpu_display_is_depth24())
        return width;
    const uint32_t e = g_gpu.d24_upload_x1, x0 = display_x & 1023;
    if (e == 0 || e <= x0)
        return 0;
    const uint32_t bytes = 2 * (e - x0);
    return bytes >= 3 ? std::min(bytes / 3, width) : 0;
}

int32_t gpu_depth24_stage_scanout(const GpuDisplayInfo *info, uint32_t *out, uint32_t width, uint32_t trailing_margin)
{
    if (!out || !info || width == 0 || info->frame_height <= 0)
        return 0;
    const uint32_t frame_h = uint32_t(info->frame_height);
    std::fill(out, out + size_t(width) * frame_h, kBlack);
    const int32_t top = std::max(info->top_offset, 0);
    if (uint32_t(top) >= frame_h)
        return 0;
    const uint32_t n = uint32_t(std::clamp(info->height, 0, int32_t(frame_h) - top));
    const uint32_t dx = uint32_t(info->display_x);
    for (uint32_t j = 0; j < n; j++)
        convert_row24(uint32_t(info->source_skip) + j + uint32_t(info->display_y), dx, out + size_t(top + j) * width,
                      width);
    if (trailing_margin == 0 || trailing_margin >= width || width < 8 || n == 0)
        return int32_t(n);
    const uint32_t limit = gpu_display_is_depth24() ? gpu_depth24_rgb_limit(dx, width) : width;
    uint32_t c = width - trailing_margin;
    if (limit != 0 && limit < width && limit < width - trailing_margin)
        c = limit;
    for (uint32_t j = 0; j < n; j++) {
        uint32_t *row = out + size_t(top + j) * width;
        std::fill(row + c, row + width, kBlack);
    }
    return int32_t(n);
}

void gpu_depth24_present_row(const GpuDisplayInfo *info, uint32_t row, uint32_t *out, uint32_t width)
{
    if (!info || !out || width == 0)
        return;
    convert_row24(row + uint32_t(info->display_y), uint32_t(info->display_x), out, width);
}

void gpu_set_screen_kind(uint32_t kind)
{
    kind = kind > 3 ? 0 : kind;
    if (kind == m.kind_cfg)
        return;
    m.kind_cfg = kind;
    m.lut_init = false;
}

void gpu_display_pixel_rgb_in(const uint16_t *vram, const GpuDisplayInfo *info, int32_t x, int32_t y, uint8_t *r,
                              uint8_t *g, uint8_t *b)
{
    *r = *g = *b = 0;
    if (!vram || !info)
        return;
    const uint32_t line = uint32_t(y + info->display_y) & 511;
    if (info->depth24) {
        const int64_t o = 3 * int64_t(x) + 2 * int64_t(info->display_x & 1023);
        // Negative offsets are outside the line as much as offsets past its end.
        if (o < 0 || o > 2045)
            return;
        const uint8_t *bytes = reinterpret_cast<const uint8_t *>(vram + size_t(line) * 1024) + o;
        *r = bytes[0];
        *g = bytes[1];
        *b = bytes[2];
        return;
    }
    const uint16_t c = vram[size_t(line) * 1024 + (uint32_t(x + info->display_x) & 1023)];
    if (!m.lut_init)
        rebuild_lut();
    if (m.lut) {
        color_lut_map555(m.lut, c, r, g, b);
        return;
    }
    *r = uint8_t((c & 0x1F) << 3);
    *g = uint8_t(((c >> 5) & 0x1F) << 3);
    *b = uint8_t(((c >> 10) & 0x1F) << 3);
}

void gpu_display_pixel_rgb(const GpuDisplayInfo *info, int32_t x, int32_t y, uint8_t *r, uint8_t *g, uint8_t *b)
{
    gpu_display_pixel_rgb_in(gpu_get_vram_ptr(), info, x, y, r, g, b);
}

uint32_t gpu_display_pixel_argb(const GpuDisplayInfo *info, int32_t x, int32_t y)
{
    uint8_t r, g, b;
    gpu_display_pixel_rgb(info, x, y, &r, &g, &b);
    return 0xFF000000u | uint32_t(r) << 16 | uint32_t(g) << 8 | b;
}

// sw_scanout: turns VRAM, the high-resolution surface and the widescreen surfaces into ARGB8888
// rows, and keeps the widescreen surfaces: up to four, one per display buffer, keyed by the
// buffer's base x, each s*width x 512*s words. Surfaces are never evicted; a configure or a scale
// change drops them all.
#include <algorithm>
#include <cstdlib>

#include "gpu/sw_raster.h"
#include "gpu/sw_renderer.h"

namespace {

// Converts 16-bit pixels to ARGB8888 through one path, argb per pixel and convert_row per run, and
// manages the wide surfaces held in the shared state g_sw. Setting a target or clearing goes
// through wide_surf_for, which allocates on first use, while the wide scan-outs use wide_find and
// allocate nothing. Surface dimensions are recomputed from s.scale and s.wide_w on each call, so
// sw_wide_forget_surfaces has to accompany a change of either.
SwState &s = g_sw;

// Repeating the top three bits at the bottom maps both ends exactly: 0 stays 0 and 31 becomes 248
// | 7 = 255.
inline uint32_t expand5(uint32_t c) { return (c << 3) | (c >> 2); }

inline uint32_t argb(uint16_t p)
{
    // Red is in the source's low five bits but in bits 16-23 of the result, so 0x001F becomes
    // 0xFFFF0000; bit 15 is dropped.
    return 0xFF000000u | expand5(p & 0x1F) << 16 | expand5((p >> 5) & 0x1F) << 8 | expand5((p >> 10) & 0x1F);
}

// n pixels of src into dst; a plain loop the compiler turns into vector code.
void convert_row(uint32_t *dst, const uint16_t *src, int32_t n)
{
    for (int32_t i = 0; i < n; i++)
        dst[i] = argb(src[i]);
}

// n pixels of a surface row from column x, wrapping at the row's width.
void convert_row_wrapped(uint32_t *dst, const uint16_t *row, int32_t row_w, int32_t x, int32_t n)
{
    // x must start within 0 to row_w - 1. With row_w 1024, x 1000 and n 100, the first pass
    // converts 24 pixels and the second takes 76 from column 0.
    while (n > 0) {
        const int32_t k = std::min(n, row_w - x);
        convert_row(dst, row + x, k);
        dst += k;
        n -= k;
        x = 0;
    }
}

uint32_t *out_row(uint32_t *out, int32_t stride_bytes, int32_t i)
{
    return reinterpret_cast<uint32_t *>(reinterpret_cast<uint8_t *>(out) + size_t(i) * size_t(stride_bytes));
}

uint16_t *wide_find(int32_t key)
{
    if (s.wide_w <= 0)
        return nullptr;
    for (int i = 0; i < 4; i++)
        if (s.wide_surf[i] && s.wide_base[i] == key)
            return s.wide_surf[i];
    return nullptr;
}

// The surface for a key, created zero-filled in the first empty slot when missing.
uint16_t *wide_surf_for(int32_t key)
{
    if (s.wide_w <= 0)
        return nullptr;
    if (uint16_t *found = wide_find(key))
        return found;
    for (int i = 0; i < 4; i++) {
        if (s.wide_surf[i])
            continue;
        // Both dimensions scale: at scale 2 and width 428 this is 856 x 1024 = 876,544 words. The
        // leading size_t keeps the product out of 32-bit arithmetic.
        const size_t words = size_t(s.scale) * s.wide_w * size_t(kSwVramH) * s.scale;
        uint16_t *surf = static_cast<uint16_t *>(std::calloc(words, sizeof(uint16_t)));
        // The slot stays empty on failure, so a later call for the key tries again.
        if (!surf)
            return nullptr;
        s.wide_surf[i] = surf;
        s.wide_base[i] = key;
        return surf;
    }
    return nullptr;
}

// Surface rows max(0, s y) .. min(s (y + h), 512 s) - 1.
void wide_rows(int32_t y, int32_t h, int32_t *first, int32_t *end)
{
    // At scale 2, y -10 and h 30 give rows 0 to 39. A range wholly outside leaves end <= first,
    // and the callers' loops then do nothing.
    const int32_t sc = s.scale;
    *first = std::max(0, sc * y);
    *end = std::min(sc * (y + h), kSwVramH * sc);
}

} // namespace

void sw_wide_forget_surfaces()
{
    for (int i = 0; i < 4; i++) {
        std::free(s.wide_surf[i]);
        s.wide_surf[i] = nullptr;
        s.wide_base[i] = -1;
    }
    // wide_cur points at one of the surfaces just freed, so it must be dropped with them.
    s.wide_cur = nullptr;
}

int32_t sw_render_display(uint32_t *out, int32_t stride_bytes, int32_t x, int32_t y, int32_t w, int32_t h)
{
    if (!out || !s.vram || w <= 0 || h <= 0)
        return 0;
    // The mask also wraps negative coordinates: x -1 starts at column 1023.
    const int32_t x0 = x & (kSwVramW - 1), n = std::min(w, kSwVramW);
    for (int32_t i = 0; i < h; i++) {
        uint32_t *dst = out_row(out, stride_bytes, i);
        const uint16_t *row = s.vram + size_t((y + i) & (kSwVramH - 1)) * kSwVramW;
        convert_row_wrapped(dst, row, kSwVramW, x0, n);
        // A width beyond 1024 repeats the row, as per-column wrapping would.
        for (int32_t j = n; j < w; j++)
            dst[j] = dst[j - kSwVramW];
    }
    return w * h;
}

int32_t sw_render_display_hires(uint32_t *out, int32_t stride_bytes, int32_t x, int32_t y, int32_t w, int32_t h)
{
    const int32_t sc = s.scale;
    // This fallback writes and returns w x h pixels, unscaled, even if the scale is above 1 but no
    // surface exists.
    if (!s.hr || sc <= 1)
        return sw_render_display(out, stride_bytes, x, y, w, h);
    if (!out || w <= 0 || h <= 0)
        return 0;
    const int32_t ow = w * sc, oh = h * sc;
    // Wrapping is done in VRAM units before scaling: at scale 2, x 1030 wraps to 6 and starts at
    // surface column 12.
    const int32_t x0 = ((x & (kSwVramW - 1)) * sc) % s.hr_w, y0 = (y & (kSwVramH - 1)) * sc;
    for (int32_t i = 0; i < oh; i++) {
        uint32_t *dst = out_row(out, stride_bytes, i);
        const uint16_t *row = s.hr + size_t((y0 + i) % s.hr_h) * s.hr_w;
        const int32_t n = std::min(ow, s.hr_w);
        convert_row_wrapped(dst, row, s.hr_w, x0, n);
        for (int32_t j = n; j < ow; j++)
            dst[j] = dst[j - s.hr_w];
    }
    return ow * oh;
}

void sw_wide_configure(int32_t width, int32_t margin)
{
    if (width <= 0) {
        sw_wide_forget_surfaces();
        s.wide_w = 0;
        s.wide_off = 0;
        return;
    }
    if (width == s.wide_w) {
        s.wide_off = margin;
        return;
    }
    // Rows are located by multiples of wide_w, so surfaces allocated for the old width cannot be
    // used with the new one.
    sw_wide_forget_surfaces();
    s.wide_w = width;
    s.wide_off = margin;
}

void sw_wide_set_view(int32_t enabled, int32_t shift, int32_t pad_left, int32_t pad_right)
{
    s.view_enabled = enabled;
    s.view_shift = enabled ? shift : 0;
    s.view_pad_left = enabled ? pad_left : 0;
    s.view_pad_right = enabled ? pad_right : 0;
}

uint16_t *sw_wide_set_target(int32_t key)
{
    s.wide_cur = wide_surf_for(key);
    // The key is recorded even when no surface was obtained; only wide_cur tells whether there is
    // a target.
    s.wide_cur_base = key;
    return s.wide_cur;
}

void sw_wide_disable_target() { s.wide_cur = nullptr; }

uint16_t *sw_wide_clear(int32_t key, int32_t y, int32_t h, uint16_t colour)
{
    uint16_t *surf = wide_surf_for(key);
    if (!surf)
        return nullptr;
    const int32_t w = s.scale * s.wide_w;
    int32_t first, end;
    wide_rows(y, h, &first, &end);
    for (int32_t r = first; r < end; r++)
        std::fill_n(surf + size_t(r) * w, w, colour);
    return surf;
}

void sw_wide_clear_margins(int32_t key, int32_t y, int32_t h, uint16_t colour, int32_t flags)
{
    const int32_t m = s.scale * s.wide_off, w = s.scale * s.wide_w;
    // Keeps the two strips from meeting, and returns before a surface would be allocated for
    // nothing.
    if (m <= 0 || 2 * m >= w)
        return;
    uint16_t *surf = wide_surf_for(key);
    if (!surf)
        return;
    int32_t first, end;
    wide_rows(y, h, &first, &end);
    for (int32_t r = first; r < end; r++) {
        uint16_t *row = surf + size_t(r) * w;
        if (flags & 1)
            std::fill_n(row, m, colour);
        if (flags & 2)
            std::fill_n(row + w - m, m, colour);
    }
}

int32_t sw_render_wide_display(uint32_t *out, int32_t stride_bytes, int32_t key, int32_t y, int32_t h)
{
    const uint16_t *surf = wide_find(key);
    if (!surf || !out || h <= 0)
        return 0;
    const int32_t sc = s.scale, w = sc * s.wide_w, rows = kSwVramH * sc;
    for (int32_t i = 0; i < h * sc; i++) {
        // Output rows beyond the surface repeat its edge row, so the image keeps its full h * sc
        // height: at scale 1, y -2 shows row 0 three times.
        const int32_t r = std::clamp(y * sc + i, 0, rows - 1);
        convert_row(out_row(out, stride_bytes, i), surf + size_t(r) * w, w);
    }
    return w * h * sc;
}

int32_t sw_wide_dump_full(uint32_t *out, int32_t capacity, int32_t *out_w, int32_t *out_h, int32_t key)
{
    const uint16_t *surf = wide_find(key);
    const int32_t sc = s.scale, w = sc * s.wide_w, rows = kSwVramH * sc;
    // capacity counts pixels, not bytes; the comparison is 64-bit so that a large surface cannot
    // overflow it.
    if (!surf || !out || int64_t(capacity) < int64_t(w) * rows)
        return 0;
    // Surface rows are contiguous and the output is packed without a stride, so one run converts
    // everything.
    convert_row(out, surf, w * rows);
    if (out_w)
        *out_w = w;
    if (out_h)
        *out_h = rows;
    return w * rows;
}

int32_t sw_wide_width() { return s.wide_w; }

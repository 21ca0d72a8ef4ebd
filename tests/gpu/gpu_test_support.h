// Test support for the GPU core: a renderer backend that records every operation as text and keeps
// VRAM through the software backend's storage operations, and a clean GPU for each test.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/gpu.h"
#include "gpu/gpu_vram_dirty.h"
#include "gpu/gr_backend.h"
#include "gpu/sw_renderer.h"

namespace gputest {

// Gives the GPU core a renderer whose drawing calls leave lines of text to compare. A test calls
// fresh_gpu, sends words through gp0 or GP1 writes, then searches log() or compares joined(log()).
// Fills, copies, transfers, single-pixel writes, the mask and the drawing area also go to the
// software renderer, so VRAM holds real contents; triangles, rectangles and lines are only
// recorded and change no pixel. The log is a function-local static, so all source files that
// include this header share one list, which grows until it is cleared.
inline std::vector<std::string> &log()
{
    static std::vector<std::string> calls;
    return calls;
}

// printf-style, so the arguments must match the format. Text beyond 255 characters is cut, still
// terminated.
inline void rec(const char *fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    log().push_back(buf);
}

// The software renderer must get the VRAM array first, because the sw_ storage calls below work on
// it.
inline void r_init(uint16_t *vram)
{
    sw_renderer_init(vram);
    rec("init");
}
inline void r_set_scale(int32_t s) { rec("set_scale %d", s); }
// Stays 1 whatever r_set_scale was given; the requested scale shows only in the log.
inline int32_t r_scale() { return 1; }
inline void r_set_texture_filter(int32_t m) { rec("set_texture_filter %d", m); }
inline int32_t r_texture_filter() { return 0; }
inline void r_semi(int32_t e, int32_t m) { rec("semi %d %d", e, m); }
// Passed on as well as recorded, so the software storage operations run with the mask the GPU has
// set.
inline void r_mask(int32_t s, int32_t c)
{
    sw_set_mask_bits(s, c);
    rec("mask %d %d", s, c);
}
// Zero-padded to five hex digits: the command 0xE2012345 gives "texture_window 12345".
inline void r_tw(uint32_t w) { rec("texture_window %05x", w); }
inline void r_mod(int32_t r, int32_t g, int32_t b, int32_t raw) { rec("modulation %d %d %d %d", r, g, b, raw); }
// Only the first argument is recorded; a test cannot see the coordinates passed with it.
inline void r_precise(int32_t v, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) { rec("precise %d", v); }
inline void r_persp(int32_t v, float, float, float) { rec("perspective %d", v); }
inline void r_dither(int32_t e) { rec("dither %d", e); }
inline void r_fill(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t c)
{
    sw_fill_rect(x, y, w, h, c);
    rec("fill %d %d %d %d %04x", x, y, w, h, c);
}
inline void r_copy(int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h)
{
    sw_copy_rect(sx, sy, dx, dy, w, h);
    rec("copy %d %d %d %d %d %d", sx, sy, dx, dy, w, h);
}
inline void r_flat_tri(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint16_t c)
{
    rec("flat_tri %d,%d %d,%d %d,%d %04x", x0, y0, x1, y1, x2, y2, c);
}
inline void r_gouraud_tri(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1, int32_t x2,
                          int32_t y2, uint16_t c2)
{
    rec("gouraud_tri %d,%d,%04x %d,%d,%04x %d,%d,%04x", x0, y0, c0, x1, y1, c1, x2, y2, c2);
}
inline void r_tex_tri(int32_t x0, int32_t y0, int32_t u0, int32_t v0, int32_t x1, int32_t y1, int32_t u1, int32_t v1,
                      int32_t x2, int32_t y2, int32_t u2, int32_t v2, int32_t cx, int32_t cy, uint32_t tp)
{
    rec("tex_tri %d,%d,%d,%d %d,%d,%d,%d %d,%d,%d,%d clut %d,%d page %03x", x0, y0, u0, v0, x1, y1, u1, v1, x2, y2,
        u2, v2, cx, cy, tp);
}
// Vertex colours here are printed as six hex digits, unlike the 16-bit colours of r_gouraud_tri,
// which take four.
inline void r_shaded_tex_tri(int32_t x0, int32_t y0, int32_t u0, int32_t v0, uint32_t c0, int32_t x1, int32_t y1,
                             int32_t u1, int32_t v1, uint32_t c1, int32_t x2, int32_t y2, int32_t u2, int32_t v2,
                             uint32_t c2, int32_t cx, int32_t cy, uint32_t tp, int32_t raw)
{
    rec("shaded_tex_tri %d,%d,%d,%d,%06x %d,%d,%d,%d,%06x %d,%d,%d,%d,%06x clut %d,%d page %03x raw %d", x0, y0, u0,
        v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2, cx, cy, tp, raw);
}
inline void r_flat_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t c)
{
    rec("flat_rect %d,%d %dx%d %04x", x, y, w, h, c);
}
inline void r_tex_rect(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u, int32_t v, int32_t cx, int32_t cy,
                       uint32_t tp)
{
    rec("tex_rect %d,%d %dx%d uv %d,%d clut %d,%d page %03x", x, y, w, h, u, v, cx, cy, tp);
}
// Records both ends of the texture range, joined by a minus sign, so a negative end gives two: u
// from 15 to -1 and v from 0 to 16 reads "uv 15,0--1,16". The prefix "tex_rect" matches these
// lines and those of r_tex_rect; "tex_rect " with a space matches only the latter.
inline void r_tex_rect_scaled(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0, int32_t v0, int32_t u1,
                              int32_t v1, int32_t cx, int32_t cy, uint32_t tp)
{
    rec("tex_rect_scaled %d,%d %dx%d uv %d,%d-%d,%d clut %d,%d page %03x", x, y, w, h, u0, v0, u1, v1, cx, cy, tp);
}
inline void r_line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint16_t c)
{
    rec("line %d,%d %d,%d %04x", x0, y0, x1, y1, c);
}
inline void r_shaded_line(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1)
{
    rec("shaded_line %d,%d,%04x %d,%d,%04x", x0, y0, c0, x1, y1, c1);
}
// Composes nothing and leaves the output buffer untouched. It fills two slots of the table below.
inline int32_t r_render(uint32_t *, int32_t, int32_t, int32_t, int32_t, int32_t) { return 0; }
inline void r_vram_write(int32_t x, int32_t y, uint16_t p)
{
    sw_vram_write(x, y, p);
    rec("vram_write %d %d %04x", x, y, p);
}
// Not recorded, so reading VRAM back does not disturb a log comparison.
inline uint16_t r_vram_read(int32_t x, int32_t y) { return sw_vram_read(x, y); }
// The line gives only the rectangle; the pixels have to be checked through VRAM.
inline void r_transfer_in(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t *p)
{
    sw_vram_transfer_in(x, y, w, h, p);
    rec("transfer_in %d %d %d %d", x, y, w, h);
}
inline void r_transfer_out(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t *p) { sw_vram_transfer_out(x, y, w, h, p); }
inline void r_set_area(int32_t l, int32_t t, int32_t r, int32_t b)
{
    sw_set_draw_area(l, t, r, b);
    rec("draw_area %d %d %d %d", l, t, r, b);
}
// Answers from the software renderer, so it returns what r_set_area stored there.
inline void r_get_area(int32_t *l, int32_t *t, int32_t *r, int32_t *b) { sw_get_draw_area(l, t, r, b); }
inline void r_set_offset(int32_t x, int32_t y) { rec("draw_offset %d %d", x, y); }
inline void r_upload_open(int32_t open) { rec("upload_open %d", open); }

// Filled by position, so the order must follow the members of GpuRenderBackend. The null slots
// include the wide surface; the widescreen tests set those in a copy.
inline const GpuRenderBackend kRecording = {
    "recording", r_init, r_set_scale, r_scale, r_set_texture_filter, r_texture_filter, r_semi, r_mask, r_tw, r_mod,
    r_precise, r_persp, r_dither, r_fill, r_copy, r_flat_tri, r_gouraud_tri, r_tex_tri, r_shaded_tex_tri,
    r_flat_rect, r_tex_rect, r_tex_rect_scaled, r_line, r_shaded_line, r_render, r_render, r_vram_write,
    r_vram_read, r_transfer_in, r_transfer_out, r_set_area, r_get_area, r_set_offset, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, r_upload_open,
};

// A GPU fresh from gpu_init with the recording backend in effect and an empty log.
inline void fresh_gpu()
{
    // Installed before gpu_init so that the renderer calls made by the initialisation reach the
    // recorder; the log is cleared last to drop them.
    gr_install_backend_for_test(&kRecording, 0);
    gpu_vram_dirty_reset();
    gpu_init();
    log().clear();
}

// A command may be split over several calls, since the GPU core keeps its parameter and upload
// state between words.
inline void gp0(std::initializer_list<uint32_t> words)
{
    for (uint32_t w : words)
        gpu_write_gp0(w);
}

// Every entry ends in a newline, the last one too, and an empty log gives an empty string.
inline std::string joined(const std::vector<std::string> &v)
{
    std::string s;
    for (const std::string &x : v)
        s += x + "\n";
    return s;
}

} // namespace gputest

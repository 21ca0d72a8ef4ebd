// gl_rthread: the OpenGL renderer on its render thread. While it runs, the GPU core draws through the
// recording table GL_RT_BACKEND, whose entries turn drawing and state calls into ring records
// (rt_ring.h) that the render thread executes with GL_BACKEND on a private copy of VRAM; calls that
// need an answer now, and every public renderer entry point that touches GL or renderer state, first
// take the render-thread guard (rth_guard), which drains the ring and moves the context to the main
// thread until the next frame boundary finds the render thread eligible again. Start, stop, the guard
// and the frame boundary run on the main thread; rth_exec and rth_ctx on the render thread. Presents
// are recorded too, with the host's overlay images copied into the record, so that the main thread
// keeps off the context from one frame to the next; the render thread measures what each frame cost.
#include "debug/rings.h"
#include "geometry/widescreen.h"
#include "gpu/gpu.h"
#include "gpu/gr_backend.h"
#include "gpu/sw_renderer.h"
#include "render/gl/gl_fgen.h"
#include "render/gl/gl_host.h"
#include "render/gl/gl_internal.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/gl_renderer_present.h"
#include "render/gl/pt_thread.h"
#include "render/gl/rt_ring.h"
#include "textures/gpu_hd_textures.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace glr;

namespace {

constexpr uint64_t kRingBytes = 0x2000000; // 32 MiB: a frame of the sample is a few hundred KiB
constexpr size_t kVramBytes = 1024 * 512 * 2;

enum : uint16_t {
    OP_SEMI = 1,
    OP_MASK = 2,
    OP_WINDOW = 3,
    OP_MODULATION = 4,
    OP_PRECISE = 5,
    OP_PERSPECTIVE = 6,
    OP_FILL = 7,
    OP_COPY = 8,
    OP_FLAT_TRI = 9,
    OP_GOURAUD_TRI = 10,
    OP_TEX_TRI = 11,
    OP_SHADED_TEX_TRI = 12,
    OP_FLAT_RECT = 13,
    OP_TEX_RECT = 14,
    OP_TEX_RECT_SCALED = 15,
    OP_LINE = 16,
    OP_SHADED_LINE = 17,
    OP_VRAM_WRITE = 18,
    OP_UPLOAD = 19,
    OP_DRAW_AREA = 20,
    OP_DRAW_OFFSET = 21,
    OP_WIDE_CONFIGURE = 22,
    OP_WIDE_VIEW = 23,
    OP_WIDE_TARGET = 24,
    OP_WIDE_DISABLE = 25,
    OP_WIDE_CLEAR = 26,
    OP_WIDE_MARGINS = 27,
    OP_PROJECTED = 28,
    OP_PRESENT_VRAM = 31,
    OP_PRESENT_WIDE = 32,
    OP_WS_STATE = 33,
    OP_PEEK = 34,
    OP_RING_CAPTURE = 35,
    OP_FRAME_MARK = 37,
    OP_DEPTH = 39,
    OP_HD_NOTE = 40,
    OP_DITHER = 41,
};

constexpr uint32_t kSiteStartFlat = 14086;
constexpr uint32_t kSiteStartTex = 14087;

struct RthModule {
    uint16_t *vram_pub;  // the GPU core's VRAM, the renderer's buffer before the start
    uint16_t *vram_priv; // the render thread's copy (start to stop)
    // Main-thread mirrors of what the render thread will hold once it has caught up.
    int32_t m_scale;
    int32_t m_area[4];
    int32_t m_wide_w, m_wide_off, m_cur;
    int32_t m_base[4]; // VRAM base of each native-wide surface the render thread will have, -1 none
    // Present records: recorded (main thread) and skipped as stale (render thread).
    std::atomic<uint64_t> presents, presents_stale;
    bool skipped_last; // render thread: the previous present record was dropped as stale
    // The present record executing on the render thread.
    RthPresentView ov;
    bool ov_valid;
    // The widescreen layer's display answers (flat backdrop, local viewport width, full composite):
    // last recorded (main thread, -1 until the first record) and received (render thread).
    int32_t e_ws[3] = {-1, -1, -1};
    int32_t s_ws[3];
    // Render thread: the recorded classification of the drawing record executing now.
    bool x_prim;
    int32_t x_tagged, x_backdrop;
};

RthModule s_rth;

uint32_t f2u(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

float u2f(uint32_t u)
{
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

template <size_t N> bool record(uint16_t op, const uint32_t (&cells)[N], uint16_t flags = 0)
{
    void *p = rt_cmd_begin(op, flags, uint32_t(N * 4));
    if (!p)
        return false;
    std::memcpy(p, cells, N * 4);
    rt_cmd_commit();
    return true;
}

// The widescreen layer's display answers live on the main thread; the render thread gets them in ring
// order, recorded only when one changed, so that GL code there sees what the main thread saw when it
// recorded the draws around them.
void note_ws_state()
{
    const int32_t v[3] = {gpu_ws_nw_flat_backdrop_enabled() ? 1 : 0, gpu_ws_netplay_local_viewport_width(),
                          gpu_ws_background_requires_full_composite() ? 1 : 0};
    if (v[0] == s_rth.e_ws[0] && v[1] == s_rth.e_ws[1] && v[2] == s_rth.e_ws[2])
        return;
    if (record(OP_WS_STATE, {uint32_t(v[0]), uint32_t(v[1]), uint32_t(v[2])}))
        std::memcpy(s_rth.e_ws, v, sizeof v);
}

// The recording decision without side effects: the render thread runs, the caller is not on it and
// the context has not been taken back.
bool recording_applies() { return g_gl.rth_on == 1 && !rt_on_render_thread() && !rt_held(); }

bool record_mode()
{
    if (!recording_applies())
        return false;
    // While the display is 24-bit the main thread draws directly (uploads feed the CPU present).
    if (gpu_display_is_depth24()) {
        glr::rth_guard("depth24");
        return false;
    }
    if (s_rth.m_wide_w > 0)
        note_ws_state();
    return true;
}

// The layer's judgement of the primitive the GPU core executes now, taken for the render thread's
// backdrop gate: bit 0 taken, bit 1 tagged (gate by position), bits 2-3 the backdrop answer (phase mode).
uint16_t prim_class()
{
    if (s_rth.m_wide_w <= 0 || !g_ws_bd_stretch_on)
        return 0;
    if (wide_bd_phase_mode())
        return uint16_t(1 | (psx_ws_prim_in_backdrop() & 3) << 2);
    return uint16_t(1 | (psx_ws_prim_is_tagged() ? 2 : 0));
}

void refresh_mirrors()
{
    const GlState &g = g_gl;
    s_rth.m_scale = g.out_scale;
    s_rth.m_area[0] = g.area_x1;
    s_rth.m_area[1] = g.area_y1;
    s_rth.m_area[2] = g.area_x2;
    s_rth.m_area[3] = g.area_y2;
    s_rth.m_wide_w = g.wide_w;
    s_rth.m_wide_off = g.wide_off;
    s_rth.m_cur = g.wide_cur != 0;
    for (int i = 0; i < 4; ++i)
        s_rth.m_base[i] = g.wide_fbo[i] ? g.wide_base[i] : -1;
}

// The texture session hashes and matches the words the renderer draws into, so it follows every swap.
void bind_vram(uint16_t *vram)
{
    g_gl.vram = vram;
    sw_renderer_rebind_vram(vram);
    gpu_hd_textures_bind_vram(vram);
}

bool eligible()
{
    const GlState &g = g_gl;
    return g.ctx && (g.raster_ok & 1) && !g.depth24_skip_up && !g.cpu_auth_dual &&
           !(g.hd_native_authority && g.rth_a0_open) && !gpu_display_is_depth24() && !(g.pass_active & 1) &&
           gr_backend() == 1 && !gl_renderer_interpolation_owns_cadence();
}

// ---- The recording table ----

void rtb_init(uint16_t *vram)
{
    glr::rth_guard("init");
    if (g_gl.rth_on)
        s_rth.vram_pub = vram;
    GL_BACKEND.init(vram);
}

void rtb_set_scale(int32_t scale)
{
    glr::rth_guard("set_scale");
    GL_BACKEND.set_scale(scale);
}

int32_t rtb_scale() { return recording_applies() ? s_rth.m_scale : GL_BACKEND.scale(); }

void rtb_set_texture_filter(int32_t mode)
{
    glr::rth_guard("texture_filter");
    GL_BACKEND.set_texture_filter(mode);
}

int32_t rtb_texture_filter() { return GL_BACKEND.texture_filter(); }

// The entries below share one shape: record when recording applies; otherwise (context held, render
// thread off, or on the render thread itself) run the direct operation. A refused state or drawing
// record is lost, which happens only for a stopped ring.
template <size_t N, typename Direct> void record_or(uint16_t op, const uint32_t (&cells)[N], Direct direct)
{
    if (record_mode()) {
        record(op, cells);
        return;
    }
    direct();
}

// Drawing entries carry the layer's classification of the primitive in the record's flags.
template <size_t N, typename Direct> void draw_or(uint16_t op, const uint32_t (&cells)[N], Direct direct)
{
    if (record_mode()) {
        record(op, cells, prim_class());
        return;
    }
    direct();
}

void rtb_set_semi_transparency(int32_t enabled, int32_t mode)
{
    record_or(OP_SEMI, {uint32_t(enabled), uint32_t(mode)}, [&] { GL_BACKEND.set_semi_transparency(enabled, mode); });
}

void rtb_set_mask_bits(int32_t set, int32_t check)
{
    record_or(OP_MASK, {uint32_t(set), uint32_t(check)}, [&] { GL_BACKEND.set_mask_bits(set, check); });
}

void rtb_set_texture_window(uint32_t word)
{
    record_or(OP_WINDOW, {word}, [&] { GL_BACKEND.set_texture_window(word); });
}

void rtb_set_color_modulation(int32_t r, int32_t g, int32_t b, int32_t raw)
{
    record_or(OP_MODULATION, {uint32_t(r), uint32_t(g), uint32_t(b), uint32_t(raw)}, [&] { GL_BACKEND.set_color_modulation(r, g, b, raw); });
}

void rtb_set_precise_triangle(int32_t valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2)
{
    record_or(OP_PRECISE, {uint32_t(valid), uint32_t(x0), uint32_t(y0), uint32_t(x1), uint32_t(y1), uint32_t(x2), uint32_t(y2)}, [&] { GL_BACKEND.set_precise_triangle(valid, x0, y0, x1, y1, x2, y2); });
}

void rtb_set_perspective_triangle(int32_t valid, float q0, float q1, float q2)
{
    record_or(OP_PERSPECTIVE, {uint32_t(valid), f2u(q0), f2u(q1), f2u(q2)}, [&] { GL_BACKEND.set_perspective_triangle(valid, q0, q1, q2); });
}

void rtb_set_dither(int32_t on) { record_or(OP_DITHER, {uint32_t(on)}, [&] { GL_BACKEND.set_dither(on); }); }

void rtb_fill_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t colour)
{
    record_or(OP_FILL, {uint32_t(x), uint32_t(y), uint32_t(w), uint32_t(h), colour}, [&] { GL_BACKEND.fill_rect(x, y, w, h, colour); });
}

void rtb_copy_rect(int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h)
{
    record_or(OP_COPY, {uint32_t(sx), uint32_t(sy), uint32_t(dx), uint32_t(dy), uint32_t(w), uint32_t(h)}, [&] { GL_BACKEND.copy_rect(sx, sy, dx, dy, w, h); });
}

void rtb_draw_flat_triangle(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint16_t c)
{
    draw_or(OP_FLAT_TRI, {uint32_t(x0), uint32_t(y0), uint32_t(x1), uint32_t(y1), uint32_t(x2), uint32_t(y2), c}, [&] { GL_BACKEND.draw_flat_triangle(x0, y0, x1, y1, x2, y2, c); });
}

void rtb_draw_gouraud_triangle(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1, int32_t x2,
                               int32_t y2, uint16_t c2)
{
    draw_or(OP_GOURAUD_TRI, {uint32_t(x0), uint32_t(y0), c0, uint32_t(x1), uint32_t(y1), c1, uint32_t(x2), uint32_t(y2), c2}, [&] { GL_BACKEND.draw_gouraud_triangle(x0, y0, c0, x1, y1, c1, x2, y2, c2); });
}

void rtb_draw_textured_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, int32_t x1, int32_t y1, int32_t u1,
                                int32_t v1, int32_t x2, int32_t y2, int32_t u2, int32_t v2, int32_t cx, int32_t cy,
                                uint32_t tp)
{
    draw_or(OP_TEX_TRI, {uint32_t(x0), uint32_t(y0), uint32_t(u0), uint32_t(v0), uint32_t(x1), uint32_t(y1), uint32_t(u1), uint32_t(v1), uint32_t(x2), uint32_t(y2), uint32_t(u2), uint32_t(v2), uint32_t(cx), uint32_t(cy), tp}, [&] { GL_BACKEND.draw_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, cx, cy, tp); });
}

void rtb_draw_shaded_textured_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, uint32_t c0, int32_t x1,
                                       int32_t y1, int32_t u1, int32_t v1, uint32_t c1, int32_t x2, int32_t y2,
                                       int32_t u2, int32_t v2, uint32_t c2, int32_t cx, int32_t cy, uint32_t tp,
                                       int32_t raw)
{
    draw_or(OP_SHADED_TEX_TRI, {uint32_t(x0), uint32_t(y0), uint32_t(u0), uint32_t(v0), c0, uint32_t(x1), uint32_t(y1), uint32_t(u1), uint32_t(v1), c1, uint32_t(x2), uint32_t(y2), uint32_t(u2), uint32_t(v2), c2, uint32_t(cx), uint32_t(cy), tp, uint32_t(raw)}, [&] { GL_BACKEND.draw_shaded_textured_triangle(x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2, cx, cy, tp, raw); });
}

void rtb_draw_flat_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t c)
{
    draw_or(OP_FLAT_RECT, {uint32_t(x), uint32_t(y), uint32_t(w), uint32_t(h), c}, [&] { GL_BACKEND.draw_flat_rect(x, y, w, h, c); });
}

void rtb_draw_textured_rect(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u, int32_t v, int32_t cx, int32_t cy,
                            uint32_t tp)
{
    draw_or(OP_TEX_RECT, {uint32_t(x), uint32_t(y), uint32_t(w), uint32_t(h), uint32_t(u), uint32_t(v), uint32_t(cx), uint32_t(cy), tp}, [&] { GL_BACKEND.draw_textured_rect(x, y, w, h, u, v, cx, cy, tp); });
}

void rtb_draw_textured_rect_scaled(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0, int32_t v0, int32_t u1,
                                   int32_t v1, int32_t cx, int32_t cy, uint32_t tp)
{
    draw_or(OP_TEX_RECT_SCALED, {uint32_t(x), uint32_t(y), uint32_t(w), uint32_t(h), uint32_t(u0), uint32_t(v0), uint32_t(u1), uint32_t(v1), uint32_t(cx), uint32_t(cy), tp}, [&] { GL_BACKEND.draw_textured_rect_scaled(x, y, w, h, u0, v0, u1, v1, cx, cy, tp); });
}

void rtb_draw_line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint16_t c)
{
    draw_or(OP_LINE, {uint32_t(x0), uint32_t(y0), uint32_t(x1), uint32_t(y1), c}, [&] { GL_BACKEND.draw_line(x0, y0, x1, y1, c); });
}

void rtb_draw_shaded_line(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1)
{
    draw_or(OP_SHADED_LINE, {uint32_t(x0), uint32_t(y0), c0, uint32_t(x1), uint32_t(y1), c1}, [&] { GL_BACKEND.draw_shaded_line(x0, y0, c0, x1, y1, c1); });
}

int32_t rtb_render_display(uint32_t *out, int32_t stride, int32_t x, int32_t y, int32_t w, int32_t h)
{
    glr::rth_guard("render_display");
    return GL_BACKEND.render_display(out, stride, x, y, w, h);
}

int32_t rtb_render_display_hires(uint32_t *out, int32_t stride, int32_t x, int32_t y, int32_t w, int32_t h)
{
    glr::rth_guard("render_display_hires");
    return GL_BACKEND.render_display_hires(out, stride, x, y, w, h);
}

void rtb_vram_write(int32_t x, int32_t y, uint16_t word)
{
    record_or(OP_VRAM_WRITE, {uint32_t(x), uint32_t(y), word}, [&] { GL_BACKEND.vram_write(x, y, word); });
}

uint16_t rtb_vram_read(int32_t x, int32_t y)
{
    glr::rth_guard("vram_read");
    return GL_BACKEND.vram_read(x, y);
}

void rtb_vram_transfer_in(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t *pixels)
{
    if (record_mode()) {
        const uint64_t n = w > 0 && h > 0 ? uint64_t(w) * uint64_t(h) : 0;
        // A payload past the 32-bit length (or half the ring) is refused and taken directly below.
        if (n <= 0x7FFFFFF0ull) {
            uint32_t *p = static_cast<uint32_t *>(rt_cmd_begin(OP_UPLOAD, 0, uint32_t(16 + 2 * n)));
            if (p) {
                p[0] = uint32_t(x);
                p[1] = uint32_t(y);
                p[2] = uint32_t(w);
                p[3] = uint32_t(h);
                if (n)
                    std::memcpy(p + 4, pixels, size_t(2 * n));
                rt_cmd_commit();
                return;
            }
        }
        glr::rth_guard("oversize_upload");
    }
    GL_BACKEND.vram_transfer_in(x, y, w, h, pixels);
}

void rtb_vram_transfer_out(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t *out)
{
    glr::rth_guard("vram_transfer_out");
    GL_BACKEND.vram_transfer_out(x, y, w, h, out);
}

void rtb_set_draw_area(int32_t x1, int32_t y1, int32_t x2, int32_t y2)
{
    if (recording_applies()) {
        s_rth.m_area[0] = x1;
        s_rth.m_area[1] = y1;
        s_rth.m_area[2] = x2;
        s_rth.m_area[3] = y2;
    }
    record_or(OP_DRAW_AREA, {uint32_t(x1), uint32_t(y1), uint32_t(x2), uint32_t(y2)}, [&] { GL_BACKEND.set_draw_area(x1, y1, x2, y2); });
}

void rtb_get_draw_area(int32_t *x1, int32_t *y1, int32_t *x2, int32_t *y2)
{
    if (!recording_applies()) {
        GL_BACKEND.get_draw_area(x1, y1, x2, y2);
        return;
    }
    *x1 = s_rth.m_area[0];
    *y1 = s_rth.m_area[1];
    *x2 = s_rth.m_area[2];
    *y2 = s_rth.m_area[3];
}

void rtb_set_draw_offset(int32_t x, int32_t y)
{
    record_or(OP_DRAW_OFFSET, {uint32_t(x), uint32_t(y)}, [&] { GL_BACKEND.set_draw_offset(x, y); });
}

void rtb_wide_configure(int32_t width, int32_t offset)
{
    if (recording_applies() && g_gl.raster_ok == 1) {
        if (width <= 0 || width != s_rth.m_wide_w) {
            s_rth.m_cur = 0;
            for (int32_t &b : s_rth.m_base)
                b = -1;
        }
        s_rth.m_wide_w = width > 0 ? width : 0;
        s_rth.m_wide_off = width > 0 ? offset : 0;
    }
    record_or(OP_WIDE_CONFIGURE, {uint32_t(width), uint32_t(offset)}, [&] { GL_BACKEND.wide_configure(width, offset); });
}

void rtb_wide_set_view(int32_t enabled, int32_t shift, int32_t pad_left, int32_t pad_right)
{
    record_or(OP_WIDE_VIEW, {uint32_t(enabled), uint32_t(shift), uint32_t(pad_left), uint32_t(pad_right)}, [&] { GL_BACKEND.wide_set_view(enabled, shift, pad_left, pad_right); });
}

// The native-wide surface the render thread will give base (as the GL backend allocates them): its
// mirrored entry, else the first free one unless the surface cannot exist at this scale; -1 none.
int32_t predict_wide_surface(int32_t base)
{
    for (int i = 0; i < 4; ++i)
        if (s_rth.m_base[i] == base)
            return i;
    const GlState &g = g_gl;
    const int32_t m = s_rth.m_scale > g.alloc_scale ? s_rth.m_scale : g.alloc_scale;
    if (g.gl_max_dim > 0 && (int64_t(g.gl_max_dim) < int64_t(s_rth.m_wide_w) * m || int64_t(g.gl_max_dim) < int64_t(m) * 512))
        return -1;
    for (int i = 0; i < 4; ++i)
        if (s_rth.m_base[i] < 0) {
            s_rth.m_base[i] = base;
            return i;
        }
    return -1;
}

void rtb_wide_set_target(int32_t base)
{
    if (recording_applies() && g_gl.raster_ok == 1)
        s_rth.m_cur = s_rth.m_wide_w > 0 && predict_wide_surface(base) >= 0;
    record_or(OP_WIDE_TARGET, {uint32_t(base)}, [&] { GL_BACKEND.wide_set_target(base); });
}

void rtb_wide_disable_target()
{
    if (recording_applies())
        s_rth.m_cur = 0;
    record_or(OP_WIDE_DISABLE, {0u}, [&] { GL_BACKEND.wide_disable_target(); });
}

void rtb_wide_clear(int32_t base, int32_t y, int32_t h, uint16_t colour)
{
    if (recording_applies() && g_gl.raster_ok == 1 && g_gl.ws_ablate != 1 && s_rth.m_wide_w > 0)
        predict_wide_surface(base);
    record_or(OP_WIDE_CLEAR, {uint32_t(base), uint32_t(y), uint32_t(h), colour}, [&] { GL_BACKEND.wide_clear(base, y, h, colour); });
}

void rtb_wide_clear_margins(int32_t base, int32_t y, int32_t h, uint16_t colour, int32_t flags)
{
    if (recording_applies() && g_gl.raster_ok == 1 && g_gl.ws_ablate != 1 && s_rth.m_wide_w > 0 &&
        s_rth.m_wide_off > 0)
        predict_wide_surface(base);
    record_or(OP_WIDE_MARGINS, {uint32_t(base), uint32_t(y), uint32_t(h), colour, uint32_t(flags)}, [&] { GL_BACKEND.wide_clear_margins(base, y, h, colour, flags); });
}

int32_t rtb_render_wide_display(uint32_t *out, int32_t stride, int32_t base, int32_t y, int32_t h)
{
    glr::rth_guard("render_wide_display");
    return GL_BACKEND.render_wide_display(out, stride, base, y, h);
}

int32_t rtb_wide_dump_full(uint32_t *out, int32_t capacity, int32_t *w, int32_t *h, int32_t base)
{
    glr::rth_guard("wide_dump_full");
    return GL_BACKEND.wide_dump_full(out, capacity, w, h, base);
}

void rtb_set_depth_triangle(int32_t valid, float z0, float z1, float z2)
{
    record_or(OP_DEPTH, {uint32_t(valid), f2u(z0), f2u(z1), f2u(z2)}, [&] { GL_BACKEND.set_depth_triangle(valid, z0, z1, z2); });
}

// HD texture tracking notes (kinds as gr_backend.h lists them) reach the session on the thread that
// draws, after the VRAM operation before them, so that an upload is hashed from the buffer that holds it.
void hd_note_direct(uint32_t kind, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f)
{
    const int32_t x = int32_t(a), y = int32_t(b), w = int32_t(c), h = int32_t(d);
    switch (kind) {
    case 0:
        gpu_hd_textures_invalidate(x, y, w, h);
        break;
    case 1:
        gpu_hd_textures_track_upload(x, y, w, h);
        break;
    case 2:
        gpu_hd_textures_begin_upload(x, y, w, h);
        break;
    case 3:
        gpu_hd_textures_begin_copy(int32_t(e), int32_t(f), x, y, w, h);
        break;
    case 4:
        gpu_hd_textures_end_copy();
        break;
    default:
        break;
    }
}

void rtb_hd_texture_note(uint32_t kind, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f)
{
    record_or(OP_HD_NOTE, {kind, a, b, c, d, e, f}, [&] { hd_note_direct(kind, a, b, c, d, e, f); });
}

int32_t c(const uint32_t *p, int k) { return int32_t(p[k]); }
uint16_t h16(const uint32_t *p, int k) { return uint16_t(p[k]); }

// ---- Presents ----

// The present payload: an 80-byte header (what the main thread saw of the host's overlays, the
// present's arguments), then the overlay images' pixels in the order OSD, volume, rewind, menu.
enum : int {
    kPrNeeds = 0,
    kPrBits = 1,
    kPrW = 2,
    kPrH = 6,
    kPrSlide = 10,
    kPrArgs = 11,
    kPrArgCount = 19,
    kPrHeaderCells = 20,
};
constexpr uint16_t kPrFlagVsync = 1; // the record's flags: driver vsync owned the cadence

// The present record's overlay view points into the payload.
void overlay_view_from(const uint32_t *a, uint16_t flags)
{
    RthPresentView &ov = s_rth.ov;
    ov = RthPresentView{};
    ov.needs_present = c(a, kPrNeeds);
    ov.vsync_owns_cadence = (flags & kPrFlagVsync) ? 1 : 0;
    ov.set.rewind_slide = u2f(a[kPrSlide]);
    const uint32_t bits = a[kPrBits];
    const uint32_t *px = a + kPrHeaderCells;
    GlOverlayImage *img[4] = {&ov.set.osd, &ov.set.volume, &ov.set.rewind, &ov.set.menu};
    for (int i = 0; i < 4; ++i) {
        if (!(bits & (1u << i)))
            continue;
        img[i]->pixels = px;
        img[i]->w = c(a, kPrW + i);
        img[i]->h = c(a, kPrH + i);
        px += size_t(img[i]->w) * size_t(img[i]->h);
    }
    s_rth.ov_valid = true;
}

// The present record as the render thread executes it.
void present_payload(const RenderCommand *cmd, const uint32_t *a)
{
    overlay_view_from(a, cmd->flags);
    const uint32_t *g = a + kPrArgs;
    if (cmd->op == OP_PRESENT_VRAM)
        gl_renderer_present_vram(c(g, 0), c(g, 1), c(g, 2), c(g, 3), c(g, 4), c(g, 5));
    else
        gl_renderer_present_wide_fbo(c(g, 0), c(g, 1), c(g, 2), c(g, 3));
    s_rth.ov_valid = false;
}

// ---- Frame cost measurement (render thread) ----

struct Costs {
    std::atomic<uint64_t> frames, cost_ns, cpu_ns, gpu_ns, gpu_frames, dropped;
    std::atomic<int> want;
};
Costs s_costs;

constexpr int kCostSlots = 8, kCostSegments = 4;

struct Measure {
    int qok = -1; // GPU timer: -1 undecided, 0 off, 1 on
    bool open, taint, has_q;
    bool paused;              // a generated frame is being built inside the frame
    uint64_t pause_t0, pause_swap;
    uint64_t excl;            // ns of generated frames inside the frame, not its cost
    uint64_t t0, idle0, swap0;
    uint64_t swap_ns; // swap time on the render thread, summed
    GLuint q[kCostSlots * kCostSegments];
    int32_t nseg[kCostSlots];
    uint64_t slot_cpu[kCostSlots];
    uint32_t head, tail; // frames awaiting GPU results: tail..head-1
};
Measure s_ms;

constexpr GLenum kTimeElapsed = 0x88BF, kQueryResult = 0x8866, kQueryResultAvailable = 0x8867;

void measure_open()
{
    Measure &m = s_ms;
    if (m.qok < 0) {
        m.qok = (p_glGenQueries && p_glBeginQuery && p_glEndQuery && p_glGetQueryObjectui64v && p_glGetQueryObjectiv)
                    ? 1
                    : 0;
        const char *env = std::getenv("PSX_DYNRES_GPU_TIMER");
        if (env && env[0] == '0')
            m.qok = 0;
        if (m.qok)
            p_glGenQueries(kCostSlots * kCostSegments, m.q);
    }
    m.open = true;
    m.taint = false;
    m.paused = false;
    m.excl = 0;
    m.t0 = rt_now_ns();
    m.idle0 = rt_render_idle_ns();
    m.swap0 = m.swap_ns;
    // Fixed costs stand for the measurement: the frame's cost is noted at its end, never waiting on the GPU.
    m.has_q = m.qok == 1 && !fg_costs_fixed() && m.head - m.tail < uint32_t(kCostSlots);
    if (m.has_q) {
        // GL times one query at a time: the performance probe's scene query gives way.
        if (g_gl.pf_scene_active) {
            p_glEndQuery(kTimeElapsed);
            g_gl.pf_scene_active = 0;
        }
        const uint32_t slot = m.head % kCostSlots;
        m.nseg[slot] = 1;
        p_glBeginQuery(kTimeElapsed, m.q[slot * kCostSegments]);
    }
}

void add_costs(uint64_t cpu, uint64_t gpu, bool timed)
{
    // Frame generation budgets its frames with what the real ones cost.
    fg_note_real_cost(cpu, gpu, timed);
    Costs &k = s_costs;
    if (!k.want.load(std::memory_order_relaxed))
        return;
    k.cpu_ns.fetch_add(cpu, std::memory_order_relaxed);
    if (timed) {
        k.gpu_ns.fetch_add(gpu, std::memory_order_relaxed);
        k.gpu_frames.fetch_add(1, std::memory_order_relaxed);
    }
    k.cost_ns.fetch_add(timed && gpu > cpu ? gpu : cpu, std::memory_order_relaxed);
    k.frames.fetch_add(1, std::memory_order_release);
}

// GPU results of the oldest waiting frames, in order, as far as they are available.
void measure_harvest()
{
    Measure &m = s_ms;
    while (m.tail != m.head) {
        const uint32_t slot = m.tail % kCostSlots;
        GLint ready = 0;
        p_glGetQueryObjectiv(m.q[slot * kCostSegments + m.nseg[slot] - 1], kQueryResultAvailable, &ready);
        if (!ready)
            break;
        uint64_t gpu = 0;
        for (int s = 0; s < m.nseg[slot]; ++s) {
            GLuint64 v = 0;
            p_glGetQueryObjectui64v(m.q[slot * kCostSegments + s], kQueryResult, &v);
            gpu += v;
        }
        add_costs(m.slot_cpu[slot], gpu, true);
        ++m.tail;
    }
}

void measure_close()
{
    Measure &m = s_ms;
    if (!m.open)
        return;
    m.open = false;
    if (m.taint) {
        if (m.has_q) {
            p_glEndQuery(kTimeElapsed);
            ++m.head;
        }
        m.tail = m.head; // whatever still waits shares the disturbed span of GPU time
        s_costs.dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // Wall time of the frame less the render thread's waits for work and its swaps.
    const uint64_t now = rt_now_ns();
    const uint64_t wall = now - m.t0;
    if (m.paused)
        rth_measure_resume();
    const uint64_t away = (rt_render_idle_ns() - m.idle0) + (m.swap_ns - m.swap0) + m.excl;
    const uint64_t cpu = wall > away ? wall - away : 0;
    if (m.has_q) {
        p_glEndQuery(kTimeElapsed);
        m.slot_cpu[m.head % kCostSlots] = cpu;
        ++m.head;
    } else {
        add_costs(cpu, 0, false);
    }
    if (m.qok == 1)
        measure_harvest();
}

// ---- The render thread's side ----

void rth_dispatch(const RenderCommand *cmd, const uint32_t *a);

// One display picture for the present-image ring (tag, wide, wide base, wide first row and rows, x, y,
// w, h), taken where the drawing is: on the render thread in ring order, or at once on the main
// thread. The buffer persists between captures.
void ring_capture_now(const uint32_t *a);

// A VRAM read queued for the render thread: the rectangle and where its words go.
struct PeekRecord {
    int32_t x, y, w, h;
    uint16_t *dst;
};

void ring_capture_now(const uint32_t *a)
{
    static std::vector<uint32_t> buf;
    const uint32_t tag = a[0];
    const int32_t wide = int32_t(a[1]), base = int32_t(a[2]), row0 = int32_t(a[3]), rows = int32_t(a[4]);
    const int32_t x = int32_t(a[5]), y = int32_t(a[6]), w = int32_t(a[7]), h = int32_t(a[8]);
    const GlState &g = g_gl;
    const int32_t s = g.out_scale > 0 ? g.out_scale : 1;
    if (w <= 0 || h <= 0 || w > 1024 || h > 512)
        return;
    const size_t need = size_t(s) * size_t(s) * size_t(w) * size_t(h);
    constexpr size_t kFloor = 0x800000;
    if (buf.size() < need) {
        try {
            buf.resize(need > kFloor ? need : kFloor);
        } catch (...) {
            return;
        }
    }
    if (wide) {
        int32_t W = 0, H = 0;
        if (glb_wide_dump_full(buf.data(), int32_t(buf.size()), &W, &H, base) > 0 && H >= 512) {
            const int32_t k = H / 512;
            if (int64_t(row0) * k + int64_t(rows) * k <= H) {
                present_image_ring_push_argb(tag, buf.data() + size_t(row0) * size_t(k) * size_t(W), W, rows * k, W);
                return;
            }
        }
    }
    const int32_t W = s * w, H = s * h;
    int32_t got = 0;
    if (rt_on_render_thread()) {
        if (g.raster_ok == 1 && !g.depth24_skip_up)
            got = gl_read_display_argb(x, y, w, h, buf.data(), W * 4, int32_t(buf.size()), nullptr, nullptr);
    } else {
        got = gl_renderer_capture_display_hires(buf.data(), W * 4, x, y, w, h);
    }
    if (got == W * H)
        present_image_ring_push_argb(tag, buf.data(), W, H, W);
}

void rth_exec(void *, const RenderCommand *cmd, const void *payload)
{
    const uint32_t *a = static_cast<const uint32_t *>(payload);
    if (cmd->op == OP_FRAME_MARK) {
        measure_close();
        return;
    }
    if (!s_ms.open && (s_costs.want.load(std::memory_order_relaxed) || fg_on()))
        measure_open();
    // Frame generation records the frame before it is drawn.
    if (fg_on())
        fg_capture_hook(cmd->op, cmd->flags, cmd->payload_len, a);
    // Drawing records carry the classification their primitive had on the main thread.
    const bool drawing = (cmd->op >= OP_FLAT_TRI && cmd->op <= OP_SHADED_LINE) || cmd->op == OP_PROJECTED;
    if (drawing)
        rth_set_prim_class(cmd->flags);
    rth_dispatch(cmd, a);
    s_rth.x_prim = false;
}

void rth_dispatch(const RenderCommand *cmd, const uint32_t *a)
{
    const GpuRenderBackend &b = GL_BACKEND;
    switch (cmd->op) {
    case OP_PRESENT_VRAM:
    case OP_PRESENT_WIDE: {
        const int64_t ahead = rt_frames_ahead();
        if (fg_on() && fg_present_hook(cmd, a, ahead >= 2 && !s_rth.skipped_last)) {
            s_rth.skipped_last = false; // held or standing in a cycle's place, not dropped
            break;
        }
        if (rth_present_stale(ahead, &s_rth.skipped_last))
            s_rth.presents_stale.fetch_add(1, std::memory_order_relaxed);
        else
            present_payload(cmd, a);
        break;
    }
    case OP_PROJECTED: {
        GlProjectedVertex tri[3];
        std::memcpy(tri, a, sizeof tri);
        const uint32_t *t = a + sizeof tri / 4;
        gl_renderer_draw_projected_triangle(tri, uint16_t(t[0]), uint16_t(t[1]), uint16_t(t[2]), c(t, 3), c(t, 4),
                                            c(t, 5));
        break;
    }
    case OP_SEMI:
        b.set_semi_transparency(c(a, 0), c(a, 1));
        break;
    case OP_MASK:
        b.set_mask_bits(c(a, 0), c(a, 1));
        break;
    case OP_WINDOW:
        b.set_texture_window(a[0]);
        break;
    case OP_MODULATION:
        b.set_color_modulation(c(a, 0), c(a, 1), c(a, 2), c(a, 3));
        break;
    case OP_PRECISE:
        b.set_precise_triangle(c(a, 0), c(a, 1), c(a, 2), c(a, 3), c(a, 4), c(a, 5), c(a, 6));
        break;
    case OP_PERSPECTIVE:
        b.set_perspective_triangle(c(a, 0), u2f(a[1]), u2f(a[2]), u2f(a[3]));
        break;
    case OP_FILL:
        b.fill_rect(c(a, 0), c(a, 1), c(a, 2), c(a, 3), h16(a, 4));
        break;
    case OP_COPY:
        b.copy_rect(c(a, 0), c(a, 1), c(a, 2), c(a, 3), c(a, 4), c(a, 5));
        break;
    case OP_FLAT_TRI:
        b.draw_flat_triangle(c(a, 0), c(a, 1), c(a, 2), c(a, 3), c(a, 4), c(a, 5), h16(a, 6));
        break;
    case OP_GOURAUD_TRI:
        b.draw_gouraud_triangle(c(a, 0), c(a, 1), h16(a, 2), c(a, 3), c(a, 4), h16(a, 5), c(a, 6), c(a, 7), h16(a, 8));
        break;
    case OP_TEX_TRI:
        b.draw_textured_triangle(c(a, 0), c(a, 1), c(a, 2), c(a, 3), c(a, 4), c(a, 5), c(a, 6), c(a, 7), c(a, 8),
                                 c(a, 9), c(a, 10), c(a, 11), c(a, 12), c(a, 13), a[14]);
        break;
    case OP_SHADED_TEX_TRI:
        b.draw_shaded_textured_triangle(c(a, 0), c(a, 1), c(a, 2), c(a, 3), a[4], c(a, 5), c(a, 6), c(a, 7), c(a, 8),
                                        a[9], c(a, 10), c(a, 11), c(a, 12), c(a, 13), a[14], c(a, 15), c(a, 16), a[17],
                                        c(a, 18));
        break;
    case OP_FLAT_RECT:
        b.draw_flat_rect(c(a, 0), c(a, 1), c(a, 2), c(a, 3), h16(a, 4));
        break;
    case OP_TEX_RECT:
        b.draw_textured_rect(c(a, 0), c(a, 1), c(a, 2), c(a, 3), c(a, 4), c(a, 5), c(a, 6), c(a, 7), a[8]);
        break;
    case OP_TEX_RECT_SCALED:
        b.draw_textured_rect_scaled(c(a, 0), c(a, 1), c(a, 2), c(a, 3), c(a, 4), c(a, 5), c(a, 6), c(a, 7), c(a, 8),
                                    c(a, 9), a[10]);
        break;
    case OP_LINE:
        b.draw_line(c(a, 0), c(a, 1), c(a, 2), c(a, 3), h16(a, 4));
        break;
    case OP_SHADED_LINE:
        b.draw_shaded_line(c(a, 0), c(a, 1), h16(a, 2), c(a, 3), c(a, 4), h16(a, 5));
        break;
    case OP_VRAM_WRITE:
        b.vram_write(c(a, 0), c(a, 1), h16(a, 2));
        break;
    case OP_UPLOAD:
        // The pixels follow the four cells, 16-byte aligned with the record, so they are read in place.
        b.vram_transfer_in(c(a, 0), c(a, 1), c(a, 2), c(a, 3), reinterpret_cast<const uint16_t *>(a + 4));
        break;
    case OP_DRAW_AREA:
        b.set_draw_area(c(a, 0), c(a, 1), c(a, 2), c(a, 3));
        break;
    case OP_DRAW_OFFSET:
        b.set_draw_offset(c(a, 0), c(a, 1));
        break;
    case OP_WIDE_CONFIGURE:
        b.wide_configure(c(a, 0), c(a, 1));
        break;
    case OP_WIDE_VIEW:
        b.wide_set_view(c(a, 0), c(a, 1), c(a, 2), c(a, 3));
        break;
    case OP_WIDE_TARGET:
        b.wide_set_target(c(a, 0));
        break;
    case OP_WIDE_DISABLE:
        b.wide_disable_target();
        break;
    case OP_WIDE_CLEAR:
        b.wide_clear(c(a, 0), c(a, 1), c(a, 2), h16(a, 3));
        break;
    case OP_WIDE_MARGINS:
        b.wide_clear_margins(c(a, 0), c(a, 1), c(a, 2), h16(a, 3), c(a, 4));
        break;
    case OP_DEPTH:
        b.set_depth_triangle(c(a, 0), u2f(a[1]), u2f(a[2]), u2f(a[3]));
        break;
    case OP_DITHER:
        b.set_dither(c(a, 0));
        break;
    case OP_WS_STATE:
        for (int i = 0; i < 3; ++i)
            s_rth.s_ws[i] = c(a, i);
        break;
    case OP_HD_NOTE:
        hd_note_direct(a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
        break;
    case OP_RING_CAPTURE:
        ring_capture_now(a);
        break;
    case OP_PEEK: {
        PeekRecord r;
        std::memcpy(&r, a, sizeof r);
        gl_renderer_fbo_peek(r.x, r.y, r.w, r.h, r.dst);
        break;
    }
    default:
        break; // the frame mark and operations this build does not record
    }
}

void rth_ctx(void *, int take)
{
    GlState &g = g_gl;
    if (take) {
        g.host->make_current(g.win, g.ctx);
        return;
    }
    // A frame during which the main thread takes the context measures its work too: not counted.
    if (rt_on_render_thread() && s_ms.open)
        s_ms.taint = true;
    if (rt_on_render_thread())
        fg_context_release();
    // The next owner must see every command issued here.
    glFlush();
    g.host->release_current(g.win);
}

} // namespace

const GpuRenderBackend GL_RT_BACKEND = {
    "opengl",
    rtb_init,
    rtb_set_scale,
    rtb_scale,
    rtb_set_texture_filter,
    rtb_texture_filter,
    rtb_set_semi_transparency,
    rtb_set_mask_bits,
    rtb_set_texture_window,
    rtb_set_color_modulation,
    rtb_set_precise_triangle,
    rtb_set_perspective_triangle,
    rtb_set_dither,
    rtb_fill_rect,
    rtb_copy_rect,
    rtb_draw_flat_triangle,
    rtb_draw_gouraud_triangle,
    rtb_draw_textured_triangle,
    rtb_draw_shaded_textured_triangle,
    rtb_draw_flat_rect,
    rtb_draw_textured_rect,
    rtb_draw_textured_rect_scaled,
    rtb_draw_line,
    rtb_draw_shaded_line,
    rtb_render_display,
    rtb_render_display_hires,
    rtb_vram_write,
    rtb_vram_read,
    rtb_vram_transfer_in,
    rtb_vram_transfer_out,
    rtb_set_draw_area,
    rtb_get_draw_area,
    rtb_set_draw_offset,
    rtb_wide_configure,
    rtb_wide_set_view,
    rtb_wide_set_target,
    rtb_wide_disable_target,
    rtb_wide_clear,
    rtb_wide_clear_margins,
    rtb_render_wide_display,
    rtb_wide_dump_full,
    rtb_set_depth_triangle,
    rtb_hd_texture_note,
    nullptr, // upload-open tracking matters only under native authority, which parks the thread
};

namespace glr {

void rth_guard(const char *reason)
{
    if (g_gl.rth_on != 1 || rt_on_render_thread() || rt_held())
        return;
    rt_acquire(reason);
    // The render thread wrote CPU VRAM only into its copy; under native authority that copy is the
    // authority and goes back to the GPU core's buffer.
    if (g_gl.hd_native_authority)
        std::memcpy(s_rth.vram_pub, s_rth.vram_priv, kVramBytes);
    bind_vram(s_rth.vram_pub);
}

bool on_render_thread() { return rt_on_render_thread() != 0; }

bool rth_record_present(uint16_t op, int32_t n, const uint32_t *args, int32_t needs_present, int32_t vsync_owns)
{
    if (!record_mode())
        return false;
    // What the host shows over the picture now, fetched here on the main thread, where its owners live.
    GlOverlaySet set{};
    int32_t W = 0, H = 0;
    if (g_gl.host && g_gl.win)
        g_gl.host->drawable_size(g_gl.win, &W, &H);
    present_collect_overlays(W, H, &set);
    const GlOverlayImage *img[4] = {&set.osd, &set.volume, &set.rewind, &set.menu};
    uint32_t bits = 0;
    uint64_t words = 0;
    for (int i = 0; i < 4; ++i)
        if (img[i]->pixels && img[i]->w > 0 && img[i]->h > 0) {
            bits |= 1u << i;
            words += uint64_t(img[i]->w) * uint64_t(img[i]->h);
        }
    const uint64_t bytes = uint64_t(kPrHeaderCells) * 4 + words * 4;
    uint32_t *p = bytes <= 0x7FFFFFF0ull
                      ? static_cast<uint32_t *>(rt_cmd_begin(op, vsync_owns ? kPrFlagVsync : 0, uint32_t(bytes)))
                      : nullptr;
    if (!p) {
        glr::rth_guard("present_oversize");
        return false;
    }
    std::memset(p, 0, size_t(kPrHeaderCells) * 4);
    p[kPrNeeds] = uint32_t(needs_present);
    p[kPrBits] = bits;
    for (int i = 0; i < 4; ++i)
        if (bits & (1u << i)) {
            p[kPrW + i] = uint32_t(img[i]->w);
            p[kPrH + i] = uint32_t(img[i]->h);
        }
    p[kPrSlide] = f2u(set.rewind_slide);
    const int32_t k = n < 0 ? 0 : (n > 8 ? 8 : n);
    for (int32_t i = 0; i < k; ++i)
        p[kPrArgs + i] = args[i];
    p[kPrArgCount] = uint32_t(k);
    uint32_t *px = p + kPrHeaderCells;
    for (int i = 0; i < 4; ++i)
        if (bits & (1u << i)) {
            const size_t cells = size_t(img[i]->w) * size_t(img[i]->h);
            std::memcpy(px, img[i]->pixels, cells * 4);
            px += cells;
        }
    rt_cmd_commit();
    s_rth.presents.fetch_add(1, std::memory_order_relaxed);
    return true;
}

bool rth_record_wide_present(int32_t base, const uint32_t *args, int32_t needs_present, int32_t vsync_owns,
                             int32_t *result)
{
    if (!recording_applies())
        return false;
    // Only a surface the render thread will have can be presented; the host then presents otherwise.
    bool known = false;
    for (int32_t b : s_rth.m_base)
        known = known || (b == base && b >= 0);
    if (g_gl.raster_ok != 1 || s_rth.m_wide_w <= 0 || !known) {
        *result = 0;
        return true;
    }
    if (!rth_record_present(OP_PRESENT_WIDE, 4, args, needs_present, vsync_owns))
        return false;
    *result = 1;
    return true;
}

const RthPresentView *rth_present_view() { return rt_on_render_thread() && s_rth.ov_valid ? &s_rth.ov : nullptr; }

void rth_note_swap_ns(uint64_t ns)
{
    if (rt_on_render_thread())
        s_ms.swap_ns += ns;
}

bool rth_record_projected(const GlProjectedVertex tri[3], uint16_t texpage, uint16_t clut_x, uint16_t clut_y,
                          int32_t raw, int32_t semi, int32_t perspective)
{
    if (!record_mode())
        return false;
    constexpr size_t kTri = sizeof(GlProjectedVertex) * 3;
    static_assert(kTri == 192, "the projected triangle is recorded whole");
    uint32_t *p = static_cast<uint32_t *>(rt_cmd_begin(OP_PROJECTED, prim_class(), uint32_t(kTri + 24)));
    if (!p) {
        glr::rth_guard("projected_oversize");
        return false;
    }
    std::memcpy(p, tri, kTri);
    uint32_t *t = p + kTri / 4;
    t[0] = texpage;
    t[1] = clut_x;
    t[2] = clut_y;
    t[3] = uint32_t(raw);
    t[4] = uint32_t(semi);
    t[5] = uint32_t(perspective);
    rt_cmd_commit();
    return true;
}

bool rth_recording() { return recording_applies(); }

bool rth_wide_target_current() { return recording_applies() ? s_rth.m_cur != 0 : g_gl.wide_cur != 0; }

int32_t rth_ws_flat_backdrop()
{
    return rt_on_render_thread() ? s_rth.s_ws[0] : (gpu_ws_nw_flat_backdrop_enabled() ? 1 : 0);
}

int32_t rth_ws_viewport_width()
{
    return rt_on_render_thread() ? s_rth.s_ws[1] : gpu_ws_netplay_local_viewport_width();
}

int32_t rth_ws_full_composite()
{
    return rt_on_render_thread() ? s_rth.s_ws[2] : (gpu_ws_background_requires_full_composite() ? 1 : 0);
}

void rth_set_prim_class(uint16_t flags)
{
    s_rth.x_prim = (flags & 1) != 0;
    s_rth.x_tagged = (flags >> 1) & 1;
    s_rth.x_backdrop = (flags >> 2) & 3;
}

void rth_ws_set(const int32_t v[3])
{
    if (!rt_on_render_thread())
        return; // elsewhere the answers are the layer's own
    for (int i = 0; i < 3; ++i)
        s_rth.s_ws[i] = v[i];
}

void rth_run_drawing(uint16_t op, const uint32_t *payload)
{
    const RenderCommand cmd{0, op, 0, 0, 0};
    rth_dispatch(&cmd, payload);
}

const uint32_t *rth_present_args(const uint32_t *payload) { return payload + kPrArgs; }

void rth_present_run(const RenderCommand *cmd, const uint32_t *payload) { present_payload(cmd, payload); }

void rth_overlay_from(const uint32_t *payload, uint16_t flags) { overlay_view_from(payload, flags); }

void rth_overlay_off() { s_rth.ov_valid = false; }

void rth_measure_pause()
{
    Measure &m = s_ms;
    if (!m.open || m.paused)
        return;
    m.paused = true;
    m.pause_t0 = rt_now_ns();
    m.pause_swap = m.swap_ns;
    // Only one time-elapsed query may run: the frame's segment ends while the generated frame is timed.
    if (m.has_q)
        p_glEndQuery(kTimeElapsed);
}

void rth_measure_resume()
{
    Measure &m = s_ms;
    if (!m.paused)
        return;
    m.paused = false;
    m.excl += rt_now_ns() - m.pause_t0;
    m.swap_ns = m.pause_swap; // the generated frame's swap is not the real frame's
    if (!m.has_q)
        return;
    const uint32_t slot = m.head % kCostSlots;
    if (m.nseg[slot] >= kCostSegments) {
        m.taint = true;
        p_glBeginQuery(kTimeElapsed, m.q[slot * kCostSegments + kCostSegments - 1]);
        return;
    }
    p_glBeginQuery(kTimeElapsed, m.q[slot * kCostSegments + m.nseg[slot]]);
    m.nseg[slot]++;
}

bool rth_prim_class(int32_t *tagged, int32_t *backdrop)
{
    *tagged = s_rth.x_tagged;
    *backdrop = s_rth.x_backdrop;
    return s_rth.x_prim;
}

} // namespace glr

int rth_present_stale(int64_t frames_ahead, bool *skipped_last)
{
    // Two or more frames behind, every other present is dropped, never two in a row.
    if (frames_ahead >= 2 && !*skipped_last) {
        *skipped_last = true;
        return 1;
    }
    *skipped_last = false;
    return 0;
}

int gl_renderer_render_thread_measure(int on)
{
    return s_costs.want.exchange(on != 0 ? 1 : 0);
}

void gl_renderer_render_thread_costs(RenderThreadCosts *out)
{
    if (!out)
        return;
    const Costs &k = s_costs;
    out->frames = k.frames.load(std::memory_order_acquire);
    out->cost_ns = k.cost_ns.load(std::memory_order_relaxed);
    out->cpu_ns = k.cpu_ns.load(std::memory_order_relaxed);
    out->gpu_ns = k.gpu_ns.load(std::memory_order_relaxed);
    out->gpu_frames = k.gpu_frames.load(std::memory_order_relaxed);
    out->dropped = k.dropped.load(std::memory_order_relaxed);
}

GpuRenderBackend *gl_backend_get()
{
    return const_cast<GpuRenderBackend *>(g_gl.rth_on == 1 ? &GL_RT_BACKEND : &GL_BACKEND);
}

int32_t gl_renderer_render_thread_start(int32_t frames)
{
    GlState &g = g_gl;
    if (g.rth_on)
        return 1;
    if (!eligible() || !g.vram)
        return 0;
    uint16_t *priv = static_cast<uint16_t *>(std::malloc(kVramBytes));
    if (!priv)
        return 0;
    flush_both(kSiteStartFlat, kSiteStartTex);
    flush_cpu_upload();
    std::memcpy(priv, g.vram, kVramBytes);
    s_rth.vram_pub = g.vram;
    s_rth.vram_priv = priv;
    refresh_mirrors();
    // The widescreen answers go to the new thread with its first recording; until then the plain ones.
    for (int i = 0; i < 3; ++i) {
        s_rth.e_ws[i] = -1;
        s_rth.s_ws[i] = 0;
    }
    s_rth.x_prim = false;
    bind_vram(priv);
    g.rth_on = 1;
    // The present thread, when wished, swaps from its own context; without it the render thread swaps.
    pt_begin();
    // The GPU timer is decided again for this context; its queries are made at the first measured frame.
    s_ms = Measure{};
    // Frame generation's captures start with the thread; its tick runs between the thread's records.
    fg_capture_reset();
    RenderThreadConfig cfg{kRingBytes, frames < 1 ? 1 : (frames > 8 ? 8 : frames), rth_exec, rth_ctx, nullptr,
                           fg_tick_cb};
    if (!rt_start(&cfg)) {
        pt_end();
        g.rth_on = 0;
        bind_vram(s_rth.vram_pub);
        std::free(priv);
        s_rth.vram_priv = nullptr;
        return 0;
    }
    gr_refresh_backend();
    return 1;
}

void gl_renderer_render_thread_stop()
{
    GlState &g = g_gl;
    if (g.rth_on != 1)
        return;
    const bool held = rt_held() != 0;
    RenderThreadStats st{};
    rt_get_stats(&st);
    RenderThreadAcquireEvent last{};
    const bool any = rt_acquire_events(&last, 1) == 1;
    rt_stop();
    pt_end();
    // The render thread has ended: its timer queries go with this run (an open one ends first).
    if (s_ms.open && s_ms.has_q)
        p_glEndQuery(kTimeElapsed);
    if (s_ms.qok == 1)
        p_glDeleteQueries(kCostSlots * kCostSegments, s_ms.q);
    s_ms = Measure{};
    std::printf("velmorath: render thread off: %llu frames, %llu presents (%llu stale), %llu hand-overs to the main "
                "thread (the last for %s)\n",
                (unsigned long long)st.frames_consumed, (unsigned long long)s_rth.presents.load(),
                (unsigned long long)s_rth.presents_stale.load(), (unsigned long long)st.acquires,
                any ? last.reason : "none");
    std::fflush(stdout);
    if (!held && g.hd_native_authority)
        std::memcpy(s_rth.vram_pub, s_rth.vram_priv, kVramBytes);
    g.rth_on = 0;
    bind_vram(s_rth.vram_pub);
    std::free(s_rth.vram_priv);
    s_rth.vram_priv = nullptr;
    gr_refresh_backend();
}

int32_t gl_renderer_render_thread_active() { return g_gl.rth_on; }

void gl_renderer_render_thread_frame_boundary()
{
    if (g_gl.rth_on != 1)
        return;
    const bool ok = eligible();
    if (rt_held() && ok) {
        std::memcpy(s_rth.vram_priv, s_rth.vram_pub, kVramBytes);
        bind_vram(s_rth.vram_priv);
        refresh_mirrors();
        rt_release();
    } else if (!rt_held() && !ok) {
        glr::rth_guard("ineligible");
    }
    // The mark that closes the render thread's measured frame (frame generation budgets with it).
    if (!rt_held() && (s_costs.want.load(std::memory_order_relaxed) || fg_on()))
        record(OP_FRAME_MARK, {0u});
    fg_frame_boundary();
    rt_frame_end();
    fg_step_clock();
}

void gl_renderer_render_thread_sync(const char *reason) { glr::rth_guard(reason); }

namespace {

// Appends a formatted piece while the text still fits; remembers the length printing reported.
struct JsonOut {
    char *buf;
    uint64_t size;
    int len;
    bool full;
};

template <typename... A> void put(JsonOut &o, const char *fmt, A... args)
{
    if (o.full)
        return;
    const uint64_t at = uint64_t(o.len);
    const int n = std::snprintf(o.buf + at, o.size - at, fmt, args...);
    if (n < 0) {
        o.full = true;
        return;
    }
    o.len += n;
    if (uint64_t(o.len) >= o.size)
        o.full = true;
}

} // namespace

int gl_renderer_present_thread_json(char *buf, uint64_t size)
{
    if (!buf || size == 0)
        return 0;
    PresentThreadStats st{};
    pt_get_stats(&st);
    const double avg = st.presents ? double(st.swap_ns) / double(st.presents) / 1e6 : 0.0;
    return std::snprintf(buf, size,
                         "\"present_thread\":{\"active\":%d,\"slots\":%d,\"submits\":%llu,\"presents\":%llu,"
                         "\"waits\":%llu,\"wait_ms\":%.3f,\"swap_ms_avg\":%.3f,\"swap_ms_max\":%.3f,\"queued_high\":%d}",
                         pt_running(), st.slot_count, (unsigned long long)st.submits,
                         (unsigned long long)st.presents, (unsigned long long)st.waits, double(st.wait_ns) / 1e6, avg,
                         double(st.swap_ns_max) / 1e6, st.queued_high);
}

int gl_renderer_render_thread_json(char *buf, uint64_t size)
{
    if (!buf || size == 0)
        return 0;
    RenderThreadStats st{};
    rt_get_stats(&st);
    using ull = unsigned long long;
    JsonOut o{buf, size, 0, false};
    put(o,
        "\"active\":%d,\"held\":%d,\"max_frames\":%d,\"records\":%llu,\"bytes\":%llu,\"frames_produced\":%llu,"
        "\"frames_consumed\":%llu,\"presents\":%llu,\"presents_stale\":%llu,\"acquires\":%llu,\"releases\":%llu,"
        "\"oversize\":%llu,\"backpressure_waits\":%llu,\"backpressure_ms\":%.3f,\"ring_full_waits\":%llu,"
        "\"ring_full_ms\":%.3f,\"acquire_ms\":%.3f,\"render_busy_ms\":%.3f,\"render_idle_ms\":%.3f,"
        "\"ring_high_water\":%llu,\"recent_acquires\":[",
        int(g_gl.rth_on), st.held, st.max_frames, ull(st.records), ull(st.bytes), ull(st.frames_produced),
        ull(st.frames_consumed), ull(s_rth.presents.load()), ull(s_rth.presents_stale.load()), ull(st.acquires), ull(st.releases),
        ull(st.oversize), ull(st.backpressure_waits), double(st.backpressure_ns) / 1e6, ull(st.ring_full_waits),
        double(st.ring_full_ns) / 1e6, double(st.acquire_ns) / 1e6, double(st.render_busy_ns) / 1e6,
        double(st.render_idle_ns) / 1e6, ull(st.ring_high_water));
    RenderThreadAcquireEvent ev[16];
    const int n = rt_acquire_events(ev, 16);
    for (int i = 0; i < n; ++i)
        put(o, "%s{\"frame\":%llu,\"wait_us\":%.1f,\"reason\":\"%s\"}", i ? "," : "", ull(ev[i].frame),
            double(ev[i].wait_ns) / 1000.0, ev[i].reason);
    put(o, "],");
    if (!o.full) {
        const int n2 = gl_renderer_present_thread_json(buf + o.len, size - uint64_t(o.len));
        o.len += n2 > 0 ? n2 : 0;
    }
    return o.len;
}

int gl_renderer_fbo_peek_deferred(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t *dst)
{
    if (!dst || w <= 0 || h <= 0 || x < 0 || y < 0 || x + w > 1024 || y + h > 512)
        return 0;
    if (record_mode()) {
        // Read on the render thread after the drawing recorded so far; the words land in dst then.
        const PeekRecord r = {x, y, w, h, dst};
        if (void *p = rt_cmd_begin(OP_PEEK, 0, sizeof r)) {
            std::memcpy(p, &r, sizeof r);
            rt_cmd_commit();
            return 1;
        }
    }
    glr::rth_guard("fbo_peek_deferred");
    return gl_renderer_fbo_peek(x, y, w, h, dst);
}

void gl_renderer_ring_capture(uint32_t frame, int32_t wide, int32_t wide_base, int32_t wide_row0, int32_t wide_rows,
                              int32_t x, int32_t y, int32_t width, int32_t height)
{
    const uint32_t a[9] = {frame,       uint32_t(wide), uint32_t(wide_base), uint32_t(wide_row0), uint32_t(wide_rows),
                           uint32_t(x), uint32_t(y),    uint32_t(width),     uint32_t(height)};
    if (record_mode()) {
        // Taken on the render thread after the frame's drawing; a refused record drops this picture.
        void *p = rt_cmd_begin(OP_RING_CAPTURE, 0, sizeof a);
        if (p) {
            std::memcpy(p, a, sizeof a);
            rt_cmd_commit();
        }
        return;
    }
    glr::rth_guard("ring_capture");
    ring_capture_now(a);
}

namespace glr {

bool rth_gpu_queries_taken()
{
    return g_gl.rth_on == 1 && rt_on_render_thread() && (s_costs.want.load(std::memory_order_relaxed) || fg_on()) &&
           s_ms.qok > 0;
}

} // namespace glr

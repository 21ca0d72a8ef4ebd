// gl_window: the high-resolution window mode. When the full-VRAM surface cannot reach the scale asked
// for (GPU limit, memory budget), VRAM stays at 1x and only the displayed columns live at the output
// scale, in at most four window tiles with framebuffers of their own: primitives are drawn into the
// tiles they reach as well, and what reaches VRAM at 1x only (fills, copies, uploads) is brought
// into the tiles magnified from the 1x surface. Owns the tile table; the context's thread only.
#include <cstdio>

#include "render/gl/gl_internal.h"

namespace glr {

namespace {

struct HiwTile {
    int32_t x0, x1; // VRAM columns, x1 exclusive
    GLuint tex, fbo, rb;
};

struct WindowState {
    HiwTile t[4];
    int32_t n;
    uint64_t grows;
    int32_t last_x0, last_x1; // the window asked for last
    uint8_t refused_logged, failed_logged;
};

constinit WindowState s_w = {};

const char *plural(int32_t n) { return n == 1 ? "" : "s"; }

uint64_t tile_bytes(int32_t x0, int32_t x1, int32_t m)
{
    // 512 lines of four colour and four depth-stencil bytes per 1x column, times m x m.
    return uint64_t(x1 - x0) * 4096u * uint64_t(m) * uint64_t(m);
}

void delete_tile(HiwTile &t)
{
    if (t.fbo)
        p_glDeleteFramebuffers(1, &t.fbo);
    if (t.rb)
        p_glDeleteRenderbuffers(1, &t.rb);
    if (t.tex)
        glDeleteTextures(1, &t.tex);
    t = HiwTile{};
}

// Sets stencil bit 0 of a rectangle of a surface from its colour alpha (>= 0.5 set), through the
// scratch copy one scratch-sized piece at a time (a texture may not be sampled while drawn to).
void stencil_rebuild_rect(GLuint fbo, int32_t W, int32_t H, int32_t x, int32_t y, int32_t w, int32_t h)
{
    GlState &g = g_gl;
    if (x < 0) {
        w += x;
        x = 0;
    }
    if (y < 0) {
        h += y;
        y = 0;
    }
    w = x + w > W ? W - x : w;
    h = y + h > H ? H - y : h;
    if (w <= 0 || h <= 0 || !g.scratch_fbo || g.scratch_w < 1 || g.scratch_h < 1)
        return;
    for (int32_t ty = y; ty < y + h; ty += g.scratch_h)
        for (int32_t tx = x; tx < x + w; tx += g.scratch_w) {
            const int32_t tw = x + w - tx < g.scratch_w ? x + w - tx : g.scratch_w;
            const int32_t th = y + h - ty < g.scratch_h ? y + h - ty : g.scratch_h;
            glDisable(GL_SCISSOR_TEST);
            p_glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
            p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, g.scratch_fbo);
            p_glBlitFramebuffer(tx, ty, tx + tw, ty + th, 0, 0, tw, th, GL_COLOR_BUFFER_BIT, GL_NEAREST);
            p_glBindFramebuffer(GL_FRAMEBUFFER, fbo);
            glViewport(0, 0, W, H);
            glEnable(GL_SCISSOR_TEST);
            glScissor(tx, ty, tw, th);
            glDisable(GL_BLEND);
            glEnable(GL_STENCIL_TEST);
            glStencilMask(1);
            glClearStencil(0);
            glClear(GL_STENCIL_BUFFER_BIT);
            glStencilFunc(GL_ALWAYS, 1, 1);
            glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
            glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
            p_glUseProgram(g.stencil_prog);
            p_glActiveTexture(GL_TEXTURE0);
            glBindTexture(GL_TEXTURE_2D, g.scratch_tex);
            p_glUniform2i(g.uStencilOff, tx, ty);
            p_glBindVertexArray(g.empty_vao);
            glDrawArrays(GL_TRIANGLES, 0, 3);
            glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        }
    p_glUseProgram(g.stencil_prog);
    p_glUniform2i(g.uStencilOff, 0, 0);
    default_state();
}

// Creates a tile over [x0, x1) with the current content (the 1x surface magnified, then the
// overlapping tiles' own pixels), retiring the tiles of the replace mask. Null when refused.
HiwTile *alloc_tile(int32_t x0, int32_t x1, uint32_t replace)
{
    GlState &g = g_gl;
    const int32_t N = g.out_scale, M = N > 1 ? N : 1;
    uint64_t bytes = tile_bytes(x0, x1, M);
    int32_t kept = 0;
    for (int32_t i = 0; i < s_w.n; i++)
        if (!(replace & (1u << i))) {
            bytes += tile_bytes(s_w.t[i].x0, s_w.t[i].x1, M);
            kept++;
        }
    if (kept > 3)
        return nullptr;
    const int32_t pw = (x1 - x0) * N, ph = 512 * N;
    if (g.gl_max_dim > 0 && (pw > g.gl_max_dim || ph > g.gl_max_dim))
        return nullptr;
    if (g.vram_budget > 0 && bytes > g.vram_budget)
        return nullptr;
    while (glGetError() != GL_NO_ERROR) {
    }
    HiwTile nt{x0, x1, 0, 0, 0};
    nt.tex = make_tex(GL_RGBA8, pw, ph, GL_RGBA, GL_UNSIGNED_BYTE);
    p_glGenRenderbuffers(1, &nt.rb);
    p_glBindRenderbuffer(GL_RENDERBUFFER, nt.rb);
    p_glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, pw, ph);
    p_glBindRenderbuffer(GL_RENDERBUFFER, 0);
    bool ok = glGetError() == GL_NO_ERROR && make_fbo(&nt.fbo, nt.tex, nt.rb);
    if (!ok) {
        delete_tile(nt);
        while (glGetError() != GL_NO_ERROR) {
        }
        if (!s_w.failed_logged) {
            std::printf("velmorath: GL high-resolution window %dx%d failed to allocate; that display presents at "
                        "1x\n",
                        pw, ph);
            std::fflush(stdout);
            s_w.failed_logged = 1;
        }
        return nullptr;
    }
    // Depth cleared to far, stencil rebuilt from the copied colour below.
    p_glBindFramebuffer(GL_FRAMEBUFFER, nt.fbo);
    glDisable(GL_SCISSOR_TEST);
    glClearDepth(1.0);
    glClear(GL_DEPTH_BUFFER_BIT);
    const int32_t hs = g.hr_scale;
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, g.hr_fbo);
    p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, nt.fbo);
    p_glBlitFramebuffer(x0 * hs, 0, x1 * hs, 512 * hs, 0, 0, pw, ph, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    // Columns an older tile drew at the output scale keep their detail.
    for (int32_t i = 0; i < s_w.n; i++) {
        const HiwTile &o = s_w.t[i];
        const int32_t a = o.x0 > x0 ? o.x0 : x0, b = o.x1 < x1 ? o.x1 : x1;
        if (a >= b)
            continue;
        p_glBindFramebuffer(GL_READ_FRAMEBUFFER, o.fbo);
        p_glBlitFramebuffer((a - o.x0) * N, 0, (b - o.x0) * N, ph, (a - x0) * N, 0, (b - x0) * N, ph,
                            GL_COLOR_BUFFER_BIT, GL_NEAREST);
    }
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    int32_t k = 0;
    for (int32_t i = 0; i < s_w.n; i++) {
        if (replace & (1u << i))
            delete_tile(s_w.t[i]);
        else
            s_w.t[k++] = s_w.t[i];
    }
    for (int32_t i = k; i < 4; i++)
        s_w.t[i] = HiwTile{};
    s_w.t[k] = nt;
    s_w.n = k + 1;
    s_w.grows++;
    stencil_rebuild_rect(nt.fbo, pw, ph, 0, 0, pw, ph);
    std::printf("velmorath: GL high-resolution window x=[%d,%d) at %dx: %dx%d (%llu MiB; %d tile%s)\n", x0, x1, N, pw,
                ph, (unsigned long long)(tile_bytes(x0, x1, M) >> 20), s_w.n, plural(s_w.n));
    std::fflush(stdout);
    return &s_w.t[k];
}

// Binds a tile for a draw over the draw area's part in its columns; false when the draw area misses
// it. Sets the target uniforms through the locations given (those of the bound program).
bool tile_begin(const HiwTile &t, GLint shift, GLint tscale, GLint xoff, GLint xhalf)
{
    const GlState &g = g_gl;
    const int32_t S = g.out_scale;
    const int32_t xa = g.area_x1 > t.x0 ? g.area_x1 : t.x0, xb = g.area_x2 + 1 < t.x1 ? g.area_x2 + 1 : t.x1;
    const int32_t ya = g.area_y1 > 0 ? g.area_y1 : 0, yb = g.area_y2 < 511 ? g.area_y2 : 511;
    if (xa >= xb || ya > yb)
        return false;
    p_glBindFramebuffer(GL_FRAMEBUFFER, t.fbo);
    glViewport(0, 0, (t.x1 - t.x0) * S, 512 * S);
    glEnable(GL_SCISSOR_TEST);
    glScissor((xa - t.x0) * S, ya * S, (xb - xa) * S, (yb - ya + 1) * S);
    p_glUniform1f(shift, g.shift_hi);
    p_glUniform1i(tscale, S);
    p_glUniform1f(xoff, float(-t.x0));
    p_glUniform1f(xhalf, float(t.x1 - t.x0) * 0.5f);
    return true;
}

void tiles_end(GLint shift, GLint tscale, GLint xoff, GLint xhalf)
{
    const GlState &g = g_gl;
    p_glUniform1f(shift, g.shift_hr);
    p_glUniform1i(tscale, g.hr_scale);
    p_glUniform1f(xoff, 0.0f);
    p_glUniform1f(xhalf, 512.0f);
}

} // namespace

bool hiw_active() { return g_gl.hiw && s_w.n > 0; }

void hiw_reset()
{
    s_w = WindowState{};
}

void hiw_free_all()
{
    for (HiwTile &t : s_w.t)
        delete_tile(t);
    s_w.n = 0;
}

int32_t hiw_ensure(int32_t x0, int32_t x1)
{
    GlState &g = g_gl;
    if (!g.hiw || g.raster_ok != 1)
        return -1;
    x0 = x0 < 0 ? 0 : x0;
    x1 = x1 > 1024 ? 1024 : x1;
    if (x0 >= x1)
        return -1;
    s_w.last_x0 = x0;
    s_w.last_x1 = x1;
    for (int32_t i = 0; i < s_w.n; i++)
        if (s_w.t[i].x0 <= x0 && s_w.t[i].x1 >= x1)
            return i;
    // 64-column steps, so that a window that moves a little grows a tile instead of adding one.
    const int32_t a = x0 & ~63, b = (x1 + 63) & ~63;
    const int32_t bb = b > 1024 ? 1024 : b;
    int32_t u0 = a, u1 = bb, v0 = a, v1 = bb;
    uint32_t all = 0, overlapping = 0;
    for (int32_t i = 0; i < s_w.n; i++) {
        const HiwTile &t = s_w.t[i];
        all |= 1u << i;
        u0 = t.x0 < u0 ? t.x0 : u0;
        u1 = t.x1 > u1 ? t.x1 : u1;
        if (t.x0 < bb && a < t.x1) {
            overlapping |= 1u << i;
            v0 = t.x0 < v0 ? t.x0 : v0;
            v1 = t.x1 > v1 ? t.x1 : v1;
        }
    }
    HiwTile *t = alloc_tile(u0, u1, all);
    if (!t && overlapping && overlapping != all)
        t = alloc_tile(v0, v1, overlapping);
    if (!t && s_w.n > 0)
        t = alloc_tile(a, bb, 0);
    if (t)
        return int32_t(t - s_w.t);
    if (!s_w.refused_logged) {
        std::printf("velmorath: GL high-resolution window [%d,%d) at %dx does not fit beside %d tile%s (GPU limit %d, "
                    "%llu MiB budget); that display presents at 1x\n",
                    a, bb, g.out_scale, s_w.n, plural(s_w.n), g.gl_max_dim,
                    (unsigned long long)(g.vram_budget >> 20));
        std::fflush(stdout);
        s_w.refused_logged = 1;
    }
    return -1;
}

bool hiw_tile(int32_t i, GLuint *tex, GLuint *fbo, int32_t *x0, int32_t *x1)
{
    if (i < 0 || i >= s_w.n)
        return false;
    *tex = s_w.t[i].tex;
    *fbo = s_w.t[i].fbo;
    *x0 = s_w.t[i].x0;
    *x1 = s_w.t[i].x1;
    return true;
}

int32_t hiw_covering(int32_t x, int32_t w)
{
    for (int32_t i = 0; i < s_w.n; i++)
        if (s_w.t[i].x0 <= x && s_w.t[i].x1 >= x + w)
            return i;
    return -1;
}

void hiw_draw_flat(int32_t n, int32_t semi, int32_t mask, int32_t depth)
{
    GlState &g = g_gl;
    if (!hiw_active())
        return;
    bool any = false;
    for (int32_t i = 0; i < s_w.n; i++) {
        if (!tile_begin(s_w.t[i], g.geo_uShift, g.geo_uTscale, g.geo_uXoff, g.geo_uXhalf))
            continue;
        any = true;
        apply_blend(semi);
        apply_mask_stencil(mask, g.mask_check);
        depth_apply_ex(depth, 0);
        glDrawArrays(GL_TRIANGLES, 0, n);
        depth_restore_ex(depth, 0, n);
    }
    if (any)
        tiles_end(g.geo_uShift, g.geo_uTscale, g.geo_uXoff, g.geo_uXhalf);
}

void hiw_draw_tex(int32_t n, int32_t klass, int32_t mask, int32_t depth, int32_t b3d)
{
    GlState &g = g_gl;
    if (!hiw_active())
        return;
    GLint loc[4];
    tex_bound_target_locations(loc);
    bool any = false;
    for (int32_t i = 0; i < s_w.n; i++) {
        if (!tile_begin(s_w.t[i], loc[0], loc[1], loc[2], loc[3]))
            continue;
        any = true;
        depth_apply_ex(depth, 1);
        // The stencil bookkeeping is the 1x surface's; bloom marks only it.
        const uint8_t bcls = g.bcls_on;
        g.bcls_on = 0;
        tex_draw_passes_ex(n, klass, mask, g.mask_check, 0, b3d);
        g.bcls_on = bcls;
        depth_restore_ex(depth, 1, n);
    }
    if (any)
        tiles_end(loc[0], loc[1], loc[2], loc[3]);
}

void hiw_refresh(int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
    GlState &g = g_gl;
    if (!hiw_active())
        return;
    x0 = x0 < 0 ? 0 : x0;
    y0 = y0 < 0 ? 0 : y0;
    x1 = x1 > 1023 ? 1023 : x1;
    y1 = y1 > 511 ? 511 : y1;
    if (x0 > x1 || y0 > y1)
        return;
    const int32_t S = g.out_scale, hs = g.hr_scale;
    for (int32_t i = 0; i < s_w.n; i++) {
        const HiwTile &t = s_w.t[i];
        const int32_t a = x0 > t.x0 ? x0 : t.x0, b = x1 + 1 < t.x1 ? x1 + 1 : t.x1;
        if (a >= b)
            continue;
        glDisable(GL_SCISSOR_TEST);
        p_glBindFramebuffer(GL_READ_FRAMEBUFFER, g.hr_fbo);
        p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, t.fbo);
        p_glBlitFramebuffer(a * hs, y0 * hs, b * hs, (y1 + 1) * hs, (a - t.x0) * S, y0 * S, (b - t.x0) * S,
                            (y1 + 1) * S, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        stencil_rebuild_rect(t.fbo, (t.x1 - t.x0) * S, 512 * S, (a - t.x0) * S, y0 * S, (b - a) * S,
                             (y1 - y0 + 1) * S);
    }
    default_state();
}

void hiw_rebuild_stencils()
{
    const GlState &g = g_gl;
    const int32_t S = g.out_scale;
    for (int32_t i = 0; i < s_w.n; i++) {
        const HiwTile &t = s_w.t[i];
        stencil_rebuild_rect(t.fbo, (t.x1 - t.x0) * S, 512 * S, 0, 0, (t.x1 - t.x0) * S, 512 * S);
    }
}

void hiw_report(int32_t *x, int32_t *w, int32_t *grows, int32_t *tiles, int32_t *mib)
{
    const GlState &g = g_gl;
    int32_t pick = -1;
    for (int32_t i = 0; i < s_w.n && pick < 0; i++)
        if (s_w.t[i].x0 <= s_w.last_x0 && s_w.t[i].x1 >= s_w.last_x1)
            pick = i;
    if (pick < 0 && s_w.n > 0)
        pick = 0;
    uint64_t bytes = 0;
    for (int32_t i = 0; i < s_w.n; i++)
        bytes += tile_bytes(s_w.t[i].x0, s_w.t[i].x1, g.out_scale > 1 ? g.out_scale : 1);
    *x = pick >= 0 ? s_w.t[pick].x0 : 0;
    *w = pick >= 0 ? s_w.t[pick].x1 - s_w.t[pick].x0 : 0;
    *grows = int32_t(s_w.grows);
    *tiles = s_w.n;
    *mib = int32_t(bytes >> 20);
}

} // namespace glr

// gl_vram_ops: the GL backend's operations on VRAM rectangles: fills (scissored clears, wrapping at
// the VRAM edges), VRAM-to-VRAM copies (high-resolution pixels through the copy scratch, wrapping and
// row order as the console copies; in the window mode the tiles copy their own pixels at the output
// scale), single words and CPU-to-VRAM transfers (into CPU VRAM, uploaded later; movie frames of a
// 24-bit display skipped), and the native-wide surface's clears and read-outs (inert until those
// surfaces exist).
#include <cstring>

#include "gpu/gpu.h"
#include "gpu/sw_renderer.h"
#include "render/gl/gl_host.h"
#include "render/gl/gl_internal.h"

namespace glr {

namespace {

enum : uint32_t {
    kSiteFillFlat = 5072,
    kSiteFillTex = 5073,
    kSiteCopyFlat = 5109,
    kSiteCopyTex = 5110,
    kSiteWideClearTex = 7142,
    kSiteMarginFlat = 7174,
    kSiteMarginTex = 7175,
};

// A rectangle that may run past the right and bottom VRAM edges, cut into the pieces that do not:
// each piece is (x, y, w, h) in VRAM plus its offset (ox, oy) inside the whole rectangle.
struct Piece {
    int32_t x, y, w, h, ox, oy;
};

int32_t wrap_pieces(int32_t x, int32_t y, int32_t w, int32_t h, Piece *out)
{
    x &= 1023;
    y &= 511;
    const int32_t w0 = x + w > 1024 ? 1024 - x : w, h0 = y + h > 512 ? 512 - y : h;
    int32_t n = 0;
    out[n++] = {x, y, w0, h0, 0, 0};
    if (w0 < w)
        out[n++] = {0, y, w - w0, h0, w0, 0};
    if (h0 < h)
        out[n++] = {x, 0, w0, h - h0, 0, h0};
    if (w0 < w && h0 < h)
        out[n++] = {0, 0, w - w0, h - h0, w0, h0};
    return n;
}

void stream_quad(float x0, float y0, float x1, float y1)
{
    const float v[12] = {x0, y0, x1, y0, x0, y1, x1, y0, x0, y1, x1, y1};
    p_glBufferData(GL_ARRAY_BUFFER, sizeof v, v, GL_STREAM_DRAW);
}

// The mask-stencil rule of a copy over the bound quad, in two passes: source pixels without the mask
// bit, then those with it. With mask check on, destination pixels whose stencil bit is set stay.
void copy_passes(GLint pass_loc)
{
    const GlState &g = g_gl;
    if (!g.mask_check) {
        glStencilFunc(GL_ALWAYS, g.mask_set ? 1 : 0, 1);
        glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
    } else {
        glStencilFunc(GL_EQUAL, 0, 1);
        glStencilOp(GL_KEEP, GL_KEEP, g.mask_set ? GL_INVERT : GL_KEEP);
    }
    p_glUniform1i(pass_loc, 1);
    glDrawArrays(GL_TRIANGLES, 0, 6);
    if (!g.mask_check) {
        glStencilFunc(GL_ALWAYS, 1, 1);
        glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
    } else {
        glStencilFunc(GL_EQUAL, 0, 1);
        glStencilOp(GL_KEEP, GL_KEEP, GL_INVERT);
    }
    p_glUniform1i(pass_loc, 2);
    glDrawArrays(GL_TRIANGLES, 0, 6);
}

// Offsets [o0, o1) of a copy along one axis whose VRAM position is base + offset, split where that
// position wraps past the edge (span 1024 columns or 512 lines): at most two runs, each with the
// position of its first offset.
struct Run {
    int32_t o0, o1, at;
};

int32_t split_runs(int32_t base, int32_t o0, int32_t o1, int32_t span, Run *out)
{
    base &= span - 1;
    const int32_t wrap = span - base; // the first offset past the edge
    int32_t n = 0;
    if (o0 < wrap)
        out[n++] = {o0, o1 < wrap ? o1 : wrap, base + o0};
    if (o1 > wrap) {
        const int32_t a = o0 > wrap ? o0 : wrap;
        out[n++] = {a, o1, base + a - span};
    }
    return n;
}

// The offsets of a run that lie in [lo, hi) and whose positions lie in [x0, x1); false when none.
bool clip_run(const Run &r, int32_t lo, int32_t hi, int32_t x0, int32_t x1, int32_t *oa, int32_t *ob)
{
    const int32_t a0 = r.o0 + x0 - r.at, b0 = r.o0 + x1 - r.at;
    int32_t a = r.o0 > lo ? r.o0 : lo, b = r.o1 < hi ? r.o1 : hi;
    a = a > a0 ? a : a0;
    b = b < b0 ? b : b0;
    *oa = a;
    *ob = b;
    return a < b;
}

struct Tile {
    GLuint tex, fbo;
    int32_t x0, x1;
};

// Per column offset of the chunk being copied: 1 when its source came from a tile at the output scale.
constinit uint8_t s_hi_src[1024] = {};
constinit uint8_t s_hiw_scratch_refused_logged = 0;

// The window copy's scratch, made on first use and grown to at least w x h; false when refused.
bool hiw_scratch_grow(int32_t w, int32_t h)
{
    GlState &g = g_gl;
    if (!g.hiw_scratch_tex) {
        g.hiw_scratch_tex = make_tex(GL_RGBA8, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE);
        if (!make_fbo(&g.hiw_scratch_fbo, g.hiw_scratch_tex, 0)) {
            glDeleteTextures(1, &g.hiw_scratch_tex);
            g.hiw_scratch_tex = 0;
            return false;
        }
        g.hiw_scratch_w = g.hiw_scratch_h = 1;
    }
    return stage_tex_grow(&g.hiw_scratch_tex, &g.hiw_scratch_fbo, &g.hiw_scratch_w, &g.hiw_scratch_h, w, h,
                          "high-resolution copy scratch", &s_hiw_scratch_refused_logged);
}

// The tiles' source pixels of the chunk [c0, c1) of column offsets, all rows of the band, into the
// window scratch at ((offset - c0) K, row offset K); marks the offsets so taken.
void window_chunk_sources(const Tile *t, int32_t nt, int32_t sx, int32_t sy, int32_t h, int32_t c0, int32_t c1)
{
    GlState &g = g_gl;
    const int32_t K = g.out_scale;
    std::memset(s_hi_src, 0, size_t(c1 - c0));
    Run cols[2], rows[2];
    const int32_t nc = split_runs(sx, c0, c1, 1024, cols), nr = split_runs(sy, 0, h, 512, rows);
    bool tried = false;
    for (int32_t i = 0; i < nt; i++)
        for (int32_t c = 0; c < nc; c++) {
            int32_t oa = 0, ob = 0;
            if (!clip_run(cols[c], c0, c1, t[i].x0, t[i].x1, &oa, &ob))
                continue;
            if (!tried) {
                tried = true;
                if (!hiw_scratch_grow((c1 - c0) * K, h * K))
                    return; // every column of the chunk then comes from the 1x copy
                glDisable(GL_SCISSOR_TEST);
                p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, g.hiw_scratch_fbo);
            }
            p_glBindFramebuffer(GL_READ_FRAMEBUFFER, t[i].fbo);
            const int32_t a = cols[c].at + oa - cols[c].o0 - t[i].x0; // tile column of offset oa
            for (int32_t r = 0; r < nr; r++)
                p_glBlitFramebuffer(a * K, rows[r].at * K, (a + ob - oa) * K, (rows[r].at + rows[r].o1 - rows[r].o0) * K,
                                    (oa - c0) * K, rows[r].o0 * K, (ob - c0) * K, rows[r].o1 * K, GL_COLOR_BUFFER_BIT,
                                    GL_NEAREST);
            std::memset(s_hi_src + (oa - c0), 1, size_t(ob - oa));
        }
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// The destination columns of the chunk inside each tile, in runs of one source kind: from the window
// scratch pixel for pixel, or from the 1x copy scratch with each pixel a K x K block.
void window_chunk_draw(const Tile *t, int32_t nt, int32_t dx, int32_t dy, int32_t h, int32_t c0, int32_t c1)
{
    GlState &g = g_gl;
    const int32_t K = g.out_scale;
    Run cols[2], rows[2];
    const int32_t nc = split_runs(dx, c0, c1, 1024, cols), nr = split_runs(dy, 0, h, 512, rows);
    p_glUseProgram(g.blit_hi_prog);
    p_glUniform1f(g.uBhShift, g.shift_hi);
    p_glUniform1i(g.uBhMaskset, g.mask_set);
    p_glActiveTexture(GL_TEXTURE0);
    p_glBindVertexArray(g.blit_vao);
    p_glBindBuffer(GL_ARRAY_BUFFER, g.blit_vbo);
    glDisable(GL_BLEND);
    for (int32_t i = 0; i < nt; i++) {
        bool bound = false;
        for (int32_t c = 0; c < nc; c++) {
            int32_t oa = 0, ob = 0;
            if (!clip_run(cols[c], c0, c1, t[i].x0, t[i].x1, &oa, &ob))
                continue;
            if (!bound) {
                bound = true;
                p_glBindFramebuffer(GL_FRAMEBUFFER, t[i].fbo);
                glViewport(0, 0, (t[i].x1 - t[i].x0) * K, 512 * K);
                glEnable(GL_SCISSOR_TEST);
                glEnable(GL_STENCIL_TEST);
                glStencilMask(1);
                p_glUniform1f(g.uBhXoff, float(-t[i].x0));
                p_glUniform1f(g.uBhXhalf, float(t[i].x1 - t[i].x0) * 0.5f);
            }
            const int32_t dxp = cols[c].at - cols[c].o0; // destination column of offset 0
            for (int32_t a = oa; a < ob;) {
                const uint8_t hi = s_hi_src[a - c0];
                int32_t b = a + 1;
                while (b < ob && s_hi_src[b - c0] == hi)
                    b++;
                glBindTexture(GL_TEXTURE_2D, hi ? g.hiw_scratch_tex : g.scratch_tex);
                p_glUniform1i(g.uBhSrcDiv, hi ? 1 : K);
                for (int32_t r = 0; r < nr; r++) {
                    const int32_t dyp = rows[r].at - rows[r].o0, y0 = rows[r].at, y1 = y0 + rows[r].o1 - rows[r].o0;
                    if (hi)
                        p_glUniform2i(g.uBhSrcOff, (t[i].x0 - dxp - c0) * K, -dyp * K);
                    else
                        p_glUniform2i(g.uBhSrcOff, t[i].x0 - dxp, -dyp);
                    glScissor((dxp + a - t[i].x0) * K, y0 * K, (b - a) * K, (y1 - y0) * K);
                    stream_quad(float(dxp + a), float(y0), float(dxp + b), float(y1));
                    copy_passes(g.uBhPass);
                }
                a = b;
            }
        }
    }
    p_glBindBuffer(GL_ARRAY_BUFFER, 0);
    default_state();
}

// The band's copy in the window tiles at the output scale K (the 1x surface stays at 1x in window
// mode). Destination columns in tiles take the tiles' own pixels where their source columns lie in a
// tile, else the 1x copy scratch's pixels as K x K blocks. Chunks no wider than the GPU limit allows
// at K; taken right to left when the destination lies right of the source, so that a column that is
// source and destination is read before it is written.
void window_copy(int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h)
{
    GlState &g = g_gl;
    if (!hiw_active())
        return;
    hiw_flush_queue();
    Tile t[4];
    int32_t nt = 0;
    while (nt < 4 && hiw_tile(nt, &t[nt].tex, &t[nt].fbo, &t[nt].x0, &t[nt].x1))
        nt++;
    Run cols[2];
    const int32_t nc = split_runs(dx, 0, w, 1024, cols);
    int32_t p = w, e = 0;
    for (int32_t i = 0; i < nt; i++)
        for (int32_t c = 0; c < nc; c++) {
            int32_t oa = 0, ob = 0;
            if (!clip_run(cols[c], 0, w, t[i].x0, t[i].x1, &oa, &ob))
                continue;
            p = oa < p ? oa : p;
            e = ob > e ? ob : e;
        }
    if (p >= e)
        return;
    const int32_t K = g.out_scale;
    int32_t C = g.gl_max_dim > 0 ? g.gl_max_dim / K : e - p;
    C = C < 1 ? 1 : C;
    const int32_t n = (e - p + C - 1) / C, delta = (dx - sx) & 1023;
    const bool backwards = delta > 0 && delta < w;
    for (int32_t k = 0; k < n; k++) {
        const int32_t c0 = p + (backwards ? n - 1 - k : k) * C, c1 = c0 + C < e ? c0 + C : e;
        window_chunk_sources(t, nt, sx, sy, h, c0, c1);
        window_chunk_draw(t, nt, dx, dy, h, c0, c1);
    }
}

// One band of rows of a copy, none of whose source rows is written by an earlier row of the band:
// all source pieces go to the scratch first, then into the destination pieces in two passes (source
// mask bit clear, then set) under the mask-stencil rule.
void copy_band(int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h)
{
    GlState &g = g_gl;
    const int32_t s = g.hr_scale;
    if (!stage_tex_grow(&g.scratch_tex, &g.scratch_fbo, &g.scratch_w, &g.scratch_h, w * s, h * s,
                        "copy/stencil scratch", &g.scratch_refused_logged))
        return;
    Piece src[4], dst[4];
    const int32_t ns = wrap_pieces(sx, sy, w, h, src), nd = wrap_pieces(dx, dy, w, h, dst);
    glDisable(GL_SCISSOR_TEST);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, g.hr_fbo);
    p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, g.scratch_fbo);
    for (int32_t i = 0; i < ns; i++) {
        const Piece &p = src[i];
        p_glBlitFramebuffer(p.x * s, p.y * s, (p.x + p.w) * s, (p.y + p.h) * s, p.ox * s, p.oy * s,
                            (p.ox + p.w) * s, (p.oy + p.h) * s, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    }
    p_glBindFramebuffer(GL_FRAMEBUFFER, g.hr_fbo);
    glViewport(0, 0, 1024 * s, 512 * s);
    glEnable(GL_SCISSOR_TEST);
    glDisable(GL_BLEND);
    p_glUseProgram(g.blit_prog);
    p_glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, g.scratch_tex);
    p_glUniform1i(g.uBlitMaskset, g.mask_set);
    p_glUniform1i(g.uBlitSrcDiv, 1);
    p_glBindVertexArray(g.blit_vao);
    p_glBindBuffer(GL_ARRAY_BUFFER, g.blit_vbo);
    glEnable(GL_STENCIL_TEST);
    glStencilMask(1);
    for (int32_t i = 0; i < nd; i++) {
        const Piece &p = dst[i];
        glScissor(p.x * s, p.y * s, p.w * s, p.h * s);
        p_glUniform2i(g.uBlitSrcOff, (p.ox - p.x) * s, (p.oy - p.y) * s);
        stream_quad(float(p.x), float(p.y), float(p.x + p.w), float(p.y + p.h));
        copy_passes(g.uBlitPass);
        gl_write_rule(p.x, p.y, p.x + p.w - 1, p.y + p.h - 1, 4);
    }
    p_glBindBuffer(GL_ARRAY_BUFFER, 0);
    default_state();
    // The scratch still holds the band's source at 1x for the columns no tile holds at the scale.
    window_copy(sx, sy, dx, dy, w, h);
}

} // namespace

void glb_fill_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t colour)
{
    GlState &g = g_gl;
    if (pass_refuse_write("fill", x, y, w, h))
        return;
    depth24_upload_policy();
    if (sw_rule())
        sw_draw([&] { sw_fill_rect(x, y, w, h, colour); });
    if (g.raster_ok != 1 || w < 1 || h < 1)
        return;
    depth_event(2);
    flush_both(kSiteFillFlat, kSiteFillTex);
    flush_cpu_upload();
    const float r = basis(colour & 31), gr = basis((colour >> 5) & 31), b = basis((colour >> 10) & 31);
    const int32_t s = g.hr_scale;
    p_glBindFramebuffer(GL_FRAMEBUFFER, g.hr_fbo);
    glViewport(0, 0, 1024 * s, 512 * s);
    glEnable(GL_SCISSOR_TEST);
    w = w > 1024 ? 1024 : w;
    h = h > 512 ? 512 : h;
    Piece seg[4];
    const int32_t n = wrap_pieces(x, y, w, h, seg);
    for (int32_t i = 0; i < n; i++)
        fill_segment(seg[i].x, seg[i].y, seg[i].w, seg[i].h, r, gr, b);
    glDisable(GL_SCISSOR_TEST);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    for (int32_t i = 0; i < n; i++)
        hiw_clear_rect(seg[i].x, seg[i].y, seg[i].w, seg[i].h, r, gr, b);
    if (!g.cpu_auth_dual && !g.hd_native_authority && !g.depth24_skip_up)
        g.gpu_dirty = 1;
    const int32_t x0 = x & 1023, y0 = y & 511;
    coh_record(2, x0, y0, x0 + w - 1, y0 + h - 1);
    for (int32_t i = 0; i < n; i++)
        present_dirty_rect(seg[i].x, seg[i].y, seg[i].x + seg[i].w - 1, seg[i].y + seg[i].h - 1);
}

void glb_copy_rect(int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h)
{
    GlState &g = g_gl;
    if (pass_refuse_write("copy", dx, dy, w, h))
        return;
    depth24_upload_policy();
    if (sw_rule())
        sw_draw([&] { sw_copy_rect(sx, sy, dx, dy, w, h); });
    if (g.raster_ok != 1 || w < 1 || h < 1)
        return;
    flush_both(kSiteCopyFlat, kSiteCopyTex);
    flush_cpu_upload();
    // The console copies row by row, each source row read whole before its destination row is
    // written, wrapping at the VRAM edges: rows copied downwards over their own source repeat the
    // first rows. Bands of rows whose sources no earlier row of the band wrote reproduce that.
    w = w > 1024 ? 1024 : w;
    h = h > 512 ? 512 : h;
    const int32_t d = (dy - sy) & 511;
    const int32_t band = (d >= 1 && d < h) ? d : h;
    coh_record(3, sx & 1023, sy & 511, (sx & 1023) + w - 1, (sy & 511) + h - 1);
    for (int32_t i0 = 0; i0 < h; i0 += band) {
        const int32_t bh = h - i0 < band ? h - i0 : band;
        copy_band(sx, sy + i0, dx, dy + i0, w, bh);
    }
}

void glb_vram_write(int32_t x, int32_t y, uint16_t word)
{
    x &= 1023;
    y &= 511;
    if (pass_refuse_write("poke", x, y, 1, 1))
        return;
    depth24_upload_policy();
    sw_vram_write(x, y, word);
    up_add(x, y, x, y);
}

void glb_vram_transfer_in(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t *words)
{
    GlState &g = g_gl;
    if (pass_refuse_write("upload", x, y, w, h))
        return;
    depth24_upload_policy();
    sw_vram_transfer_in(x, y, w, h, words);
    if (!g.depth24_skip_up || on_render_thread()) {
        up_add_transfer(x, y, w, h);
    } else {
        GpuDisplayInfo d{};
        gpu_get_display_info(&d);
        const int32_t dX = d.display_x & 1023, dY = d.display_y & 511;
        const int32_t f = d.height > 1 ? d.height : 1;
        int32_t l = (3 * d.width + 1) / 2;
        l = l > 8 ? l : 8;
        const int32_t tx = x & 1023, ty = y & 511;
        const bool overlaps = ty < dY + f && dY < ty + h && dX < tx + w && tx < dX + l;
        const bool big = w > 0 && h > 0 && (w > 256 || h > 256);
        const bool frame_like = (h >= f - 8 && h <= f + 16 && 4 * w >= 3 * l) || int64_t(w) * h * 2 >= int64_t(l) * f;
        if (gpu_display_is_depth24() && big && overlaps && frame_like) {
            // A movie frame written into the shown 24-bit picture: presented from CPU VRAM, not
            // uploaded; a whole-VRAM write is uploaded all the same.
            if (w > 1023 && h > 511) {
                g.d24_skip_fb.valid = 0;
                up_add_transfer(x, y, w, h);
            }
            depth24_mark_scanout_band();
        } else {
            up_add_transfer(x, y, w, h);
        }
    }
    coh_record(9, x, y, x + w - 1, y + h - 1);
}

} // namespace glr

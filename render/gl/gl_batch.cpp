// gl_batch: the two primitive batches (untextured and textured) and their flushes into the
// high-resolution surface: blend state of the semi-transparency modes, the mask-bit stencil rule, the
// textured colour passes, the bloom-source marking, the per-site flush diagnostics, the pack before a
// primitive samples freshly drawn VRAM, and the dirty bookkeeping of every primitive.
#include "render/gl/gl_host.h"
#include "render/gl/gl_internal.h"
#include "render/gl/gl_pass_internal.h"
#include "render/gl/gl_settings.h"

namespace glr {

namespace {

// Ids handed to batch_site_note. They must be nonzero, because a zero site marks an empty table
// slot. Modulo 128 these four start at slots 92, 93, 99 and 100, so they do not compete with each
// other for a first slot.
enum : uint32_t {
    kSitePageFlat = 3164,
    kSitePageTex = 3165,
    kSiteClutFlat = 3171,
    kSiteClutTex = 3172,
};

// Both rectangles include their end coordinates, so two that share a single column or row already
// overlap.
bool overlaps(const DirtyRect &r, int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
    return !(x1 < r.x0 || x0 > r.x1 || y1 < r.y0 || y0 > r.y1);
}

// An area of VRAM columns [x0, x0 + w) that may run past column 1023 (the fetch wraps there).
bool overlaps_wrapped(const DirtyRect &r, int32_t x0, int32_t w, int32_t y0, int32_t y1)
{
    // With x0 = 1000 and w = 64, the first test covers columns 1000 to 1023 and the second covers
    // the wrapped part, 0 to 39.
    if (overlaps(r, x0, y0, x0 + w - 1 < 1023 ? x0 + w - 1 : 1023, y1))
        return true;
    return x0 + w > 1024 && overlaps(r, 0, y0, x0 + w - 1025, y1);
}

// The queued primitives must be drawn before the pack; otherwise the packed VRAM would lack them
// and the next primitive would sample old texels.
void pack_now(uint32_t flat_site, uint32_t tex_site)
{
    flush_both(flat_site, tex_site);
    pack_flush();
}

// Flush timings can nest: only the outermost begin takes a start time and only the matching end
// adds to the total, so inner flushes are not counted twice.
void flush_timing_begin()
{
    GlState &g = g_gl;
    if (g.cw_flush_depth++ == 0)
        g.cw_flush_start = perf_now();
}

void flush_timing_end()
{
    GlState &g = g_gl;
    if (--g.cw_flush_depth != 0)
        return;
    // The frequency is fetched once, on first need. A reported 0 becomes 1.0 so that the division
    // below stays valid; with no host it stays 0 and no time is added.
    if (g.cw_freq <= 0.0 && g.host) {
        const uint64_t f = g.host->perf_frequency();
        g.cw_freq = f ? double(f) : 1.0;
    }
    if (g.cw_freq > 0.0)
        g.cw_flush_ms += double(perf_now() - g.cw_flush_start) * 1000.0 / g.cw_freq;
}

} // namespace

// Counts flushes per call site in a 128-slot table with linear probing. Kind 0 is the textured
// batch, any other the flat one. Must run before the flush, which zeroes the vertex count tested
// here; an empty batch is not counted. When all slots hold other sites, the note is dropped.
void batch_site_note(int kind, uint32_t site)
{
    GlState &g = g_gl;
    if ((kind == 0 ? g.tb_n : g.fb_n) == 0)
        return;
    BatchSite *table = g_glbuf.batch_sites[kind == 0 ? 0 : 1];
    uint32_t slot = site % 128;
    for (int probe = 0; probe < 128; probe++, slot = (slot + 1) % 128) {
        if (table[slot].site == site) {
            table[slot].count++;
            return;
        }
        if (table[slot].site == 0) {
            table[slot].site = site;
            table[slot].count = 1;
            return;
        }
    }
}

void flush_both(uint32_t flat_site, uint32_t tex_site)
{
    batch_site_note(1, flat_site);
    flush_flat_batch_impl();
    batch_site_note(0, tex_site);
    flush_tex_batch_impl();
}

// Negative semi means opaque. Otherwise, with B the surface and F the new colour: 0 gives B/2 +
// F/2, 1 gives B + F, 2 gives B - F, 3 gives B + F/4. Modes 1 and 2 share the default factors and
// differ only in the equation.
void apply_blend(int32_t semi)
{
    GlState &g = g_gl;
    if (semi < 0) {
        glDisable(GL_BLEND);
        return;
    }
    glEnable(GL_BLEND);
    // Alpha keeps GL_FUNC_ADD with factors one and zero even when colour is subtracted, so the
    // stored alpha is the source alpha unchanged.
    p_glBlendEquationSeparate(semi == 2 ? GL_FUNC_REVERSE_SUBTRACT : GL_FUNC_ADD, GL_FUNC_ADD);
    switch (semi) {
    case 0: {
        // B/2 + F/2; the accurate constant keeps 8 k / 255 colours on whole 5-bit steps.
        const float c = g.accurate_blend ? 128.0f / 255.0f : 0.5f;
        p_glBlendColor(c, c, c, c);
        p_glBlendFuncSeparate(GL_CONSTANT_ALPHA, GL_CONSTANT_ALPHA, GL_ONE, GL_ZERO);
        break;
    }
    case 3: {
        const float c = g.accurate_blend ? 64.0f / 255.0f : 0.25f;
        p_glBlendColor(c, c, c, c);
        p_glBlendFuncSeparate(GL_CONSTANT_ALPHA, GL_ONE, GL_ONE, GL_ZERO);
        break;
    }
    default:
        p_glBlendFuncSeparate(GL_ONE, GL_ONE, GL_ONE, GL_ZERO);
        break;
    }
}

// Stencil bit 0 mirrors the mask bit: written from the set-mask bit, or (checking) protecting pixels
// whose bit is set.
void apply_mask_stencil(int32_t mask, int32_t check)
{
    glEnable(GL_STENCIL_TEST);
    // Only bit 0 is writable here, which leaves the bloom mark in bit 1 intact.
    glStencilMask(1);
    if (!check) {
        glStencilFunc(GL_ALWAYS, mask ? 1 : 0, 1);
        glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
        return;
    }
    glStencilFunc(GL_EQUAL, 0, 1);
    // Pixels that pass have bit 0 clear, so GL_INVERT sets it. GL_REPLACE would not work, since
    // the reference value is 0 for the test. Once set, the bit also protects the pixel from later
    // triangles of the same draw.
    glStencilOp(GL_KEEP, GL_KEEP, mask ? GL_INVERT : GL_KEEP);
}

// Puts back the colour mask, blend and mask stencil that a bloom marking pass changes, so that
// geometry can go on being drawn with the batch's own semi, mask and check.
void bcls_end_geo(int32_t semi, int32_t mask, int32_t check)
{
    GlState &g = g_gl;
    p_glUniform1i(g.geo_uBcls, 0);
    p_glUniform1i(g.geo_uBadd, 0);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    apply_blend(semi);
    apply_mask_stencil(mask, check);
}

// Stencil bit 1 marks bloom-source pixels (only while the bloom source is on).
static void bloom_marking(GLint bcls_loc, GLint badd_loc, int32_t semi, int32_t b3d, int32_t n)
{
    GlState &g = g_gl;
    if (!g.bcls_on || g.fg_drawing)
        return;
    glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
    glDisable(GL_BLEND);
    glEnable(GL_STENCIL_TEST);
    // Colour writes are off and only stencil bit 1 can change, so these extra draws leave both the
    // image and the mask bit as they were.
    glStencilMask(2);
    glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
    if (badd_loc >= 0)
        p_glUniform1i(badd_loc, (semi == 1 || semi == 3) ? 1 : 0);
    // An opaque batch with b3d 0 only clears the mark, with b3d 1 it only sets it, and with
    // another value it does both, clearing first so that the second draw can mark again.
    // Semi-transparent batches only set it.
    if (semi < 0 && b3d != 1) {
        glStencilFunc(GL_ALWAYS, 0, 0xFF);
        p_glUniform1i(bcls_loc, 2);
        glDrawArrays(GL_TRIANGLES, 0, n);
    }
    if (semi >= 0 || b3d != 0) {
        glStencilFunc(GL_ALWAYS, 2, 0xFF);
        p_glUniform1i(bcls_loc, 1);
        glDrawArrays(GL_TRIANGLES, 0, n);
    }
    p_glUniform1i(bcls_loc, 0);
    if (badd_loc >= 0)
        p_glUniform1i(badd_loc, 0);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
}

void bloom_mark_geo(int32_t semi, int32_t b3d, int32_t n)
{
    bloom_marking(g_gl.geo_uBcls, g_gl.geo_uBadd, semi, b3d, n);
}

void flush_flat_batch_impl()
{
    GlState &g = g_gl;
    if (g.fb_n == 0)
        return;
    wide_stencil_ready();
    const int32_t n = g.fb_n, mask = g.fb_mask, semi = g.fb_semi, depth = g.fb_depth;
    // Emptied before the readiness check, so vertices queued while the rasteriser is not ready are
    // dropped instead of piling up.
    g.fb_n = 0;
    if (g.raster_ok != 1)
        return;
    hr_begin();
    apply_blend(semi);
    apply_mask_stencil(mask, g.mask_check);
    p_glUseProgram(g.geo_prog);
    p_glBindVertexArray(g.geo_vao);
    p_glBindBuffer(GL_ARRAY_BUFFER, g.geo_vbo);
    p_glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(sizeof(FlatVertex)) * n, g_glbuf.fb, GL_STREAM_DRAW);
    depth_apply_ex(depth, 0);
    glDrawArrays(GL_TRIANGLES, 0, n);
    // The marking redraws the vertices still bound, and must come before depth_restore_ex so that
    // it runs under the batch's depth state.
    if (depth != 2)
        bloom_marking(g.geo_uBcls, g.geo_uBadd, semi, g.fb_b3d, n);
    depth_restore_ex(depth, 0, n);
    hiw_after_flat(n, semi, mask, depth, g.fb_gate, g.fb_b3d);
    p_glBindBuffer(GL_ARRAY_BUFFER, 0);
    default_state();
}

// Draws the bound vertices by klass: negative is opaque, 0 to 3 are the blend modes of apply_blend
// in two passes, and 4 mixes opaque and blended texels in one pass. A nonzero invalidate lets the
// function flag the stencil as out of date where it skips exact mask bits.
void tex_draw_passes_ex(int32_t n, int32_t klass, int32_t mask, int32_t check, int invalidate, int32_t b3d)
{
    GlState &g = g_gl;
    p_glUniform1i(g.uSemimode, klass > 0 ? klass : 0);
    if (klass < 0) {
        apply_blend(-1);
        apply_mask_stencil(mask, check);
        p_glUniform1i(g.uSemipass, 0);
        glDrawArrays(GL_TRIANGLES, 0, n);
        if (check) {
            // Under texels with STP the console sets bit 15: the stencil follows.
            glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
            // If mask is set, the first pass already raised bit 0 on the pixels it drew, so this
            // test fails there and the bit is not flipped back.
            glStencilFunc(GL_EQUAL, 0, 1);
            glStencilOp(GL_KEEP, GL_KEEP, GL_INVERT);
            p_glUniform1i(g.uSemipass, 2);
            glDrawArrays(GL_TRIANGLES, 0, n);
            glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        } else if (invalidate && !mask) {
            // The draw wrote 0 for all its pixels, though texels with STP carry bit 15. The
            // stencil is declared invalid rather than corrected with another draw.
            g.stencil_valid = 0;
        }
    } else if (klass == 4) {
        glEnable(GL_BLEND);
        p_glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
        // Dual-source blending: the result is F + B * a, where a is the alpha of the shader's
        // second output. With a = 0 the texel replaces the surface, with a = 1 it adds. One draw
        // keeps overlapping triangles in submission order. Bit 0 is not tested here, whatever
        // check holds.
        p_glBlendFuncSeparate(GL_ONE, GL_SRC1_ALPHA, GL_ONE, GL_ZERO);
        if (!mask) {
            glDisable(GL_STENCIL_TEST);
        } else {
            glEnable(GL_STENCIL_TEST);
            glStencilMask(1);
            glStencilFunc(GL_ALWAYS, 1, 1);
            glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
        }
        p_glUniform1i(g.uSemipass, 0);
        glDrawArrays(GL_TRIANGLES, 0, n);
        if (invalidate && !mask)
            g.stencil_valid = 0;
    } else {
        // Pass 1 is unblended and pass 2 blended, each over the whole batch. All of pass 1
        // therefore lands before pass 2, whatever the order of the triangles.
        apply_blend(-1);
        apply_mask_stencil(mask, check);
        p_glUniform1i(g.uSemipass, 1);
        glDrawArrays(GL_TRIANGLES, 0, n);
        apply_blend(klass);
        glEnable(GL_STENCIL_TEST);
        glStencilMask(1);
        if (!check) {
            // The reference is 1 even when mask is 0, because the texels of this pass bring their
            // own bit 15.
            glStencilFunc(GL_ALWAYS, 1, 1);
            glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
        } else {
            glStencilFunc(GL_EQUAL, 0, 1);
            glStencilOp(GL_KEEP, GL_KEEP, GL_INVERT);
        }
        p_glUniform1i(g.uSemipass, 2);
        glDrawArrays(GL_TRIANGLES, 0, n);
    }
    bloom_marking(g.tex_uBcls, -1, klass < 0 ? -1 : klass, b3d, n);
}

void flush_tex_batch_impl()
{
    GlState &g = g_gl;
    if (g.tb_n == 0)
        return;
    wide_stencil_ready();
    const int32_t n = g.tb_n;
    g.tb_n = 0;
    if (g.raster_ok != 1)
        return;
    // Started only after the early returns, so each begin has its end. GL draws asynchronously, so
    // the total reflects time spent on the CPU in these calls, not drawing time on the GPU.
    flush_timing_begin();
    g.cw_batches++;
    g.batch_total++;
    hr_begin();
    use_tex_program(g.tb_features);
    p_glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, g.tb_bank_tex ? g.tb_bank_tex : g.raw_tex);
    p_glActiveTexture(GL_TEXTURE1);
    // Unit 1 follows unit 0 to the bank, unless tb_bank_live_clut is set: then it reads raw_tex
    // while unit 0 still reads the bank. The hiw_after_tex call below repeats both choices and
    // must stay in step.
    glBindTexture(GL_TEXTURE_2D, (g.tb_bank_tex && !g.tb_bank_live_clut) ? g.tb_bank_tex : g.raw_tex);
    p_glActiveTexture(GL_TEXTURE2);
    glBindTexture(GL_TEXTURE_2D, g.tb_hd_tex ? g.tb_hd_tex : g.up_tex);
    p_glActiveTexture(GL_TEXTURE0);
    p_glUniform1i(g.uMaskset, g.tb_mask);
    p_glBindVertexArray(g.tex_vao);
    p_glBindBuffer(GL_ARRAY_BUFFER, g.tex_vbo);
    p_glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(sizeof(TexVertex)) * n, g_glbuf.tb, GL_STREAM_DRAW);
    depth_apply_ex(g.tb_depth, 1);
    tex_draw_passes_ex(n, g.tb_semi, g.tb_mask, g.mask_check, 1, g.tb_b3d);
    depth_restore_ex(g.tb_depth, 1, n);
    hiw_after_tex(n, g.tb_semi, g.tb_mask, g.tb_depth, g.tb_gate, g.tb_b3d, g.tb_features,
                  g.tb_bank_tex ? g.tb_bank_tex : g.raw_tex,
                  (g.tb_bank_tex && !g.tb_bank_live_clut) ? g.tb_bank_tex : g.raw_tex, g.tb_hd_tex);
    p_glBindBuffer(GL_ARRAY_BUFFER, 0);
    default_state();
    flush_timing_end();
}

void flush_pack_if_sampling(int32_t page_x, int32_t page_y, int32_t depth, int32_t clut_x, int32_t clut_y,
                            const int32_t *texel_box)
{
    GlState &g = g_gl;
    if (!g.pack_dirty.valid)
        return;
    // A negative page_x skips the page test and leaves only the CLUT to check.
    if (page_x >= 0) {
        // The VRAM words under the sampled texels: a page reaches past column 1023 (and wraps there)
        // from x 768 on, so only the columns really sampled are tested.
        const int32_t shift = depth == 0 ? 2 : (depth == 1 ? 1 : 0);
        // The box holds u0, v0, u1, v1 with inclusive ends; null stands for the whole 256 by 256
        // page.
        const int32_t u0 = texel_box ? texel_box[0] : 0, u1 = texel_box ? texel_box[2] : 255;
        const int32_t v0 = texel_box ? texel_box[1] : 0, v1 = texel_box ? texel_box[3] : 255;
        // A VRAM word holds four texels at depth 0 and two at depth 1. For page_x 960 at depth 0,
        // u 0 to 255 covers columns 960 to 1023; for page_x 896 at depth 2 it runs to 1151 and
        // wraps to 0 to 127.
        const int32_t c0 = page_x + (u0 >> shift), c1 = page_x + (u1 >> shift);
        // A page at y 256 reaches line 511 exactly; its rows never wrap.
        if (overlaps_wrapped(g.pack_dirty, c0, c1 - c0 + 1, page_y + v0, page_y + v1)) {
            pack_now(kSitePageFlat, kSitePageTex);
            return;
        }
    }
    if (depth >= 2)
        return;
    // CLUT length in VRAM words. A 256-entry CLUT at x 1008 covers columns 1008 to 1023 and then 0
    // to 239.
    const int32_t n = depth == 0 ? 16 : 256;
    const int32_t cy = clut_y & 511;
    if (overlaps_wrapped(g.pack_dirty, clut_x & 1023, n, cy, cy))
        pack_now(kSiteClutFlat, kSiteClutTex);
}

// Turns a primitive's vertices into a dirty box with inclusive ends. It reads x[0] and y[0] at
// once, so n must be at least 1.
void mark_prim_dirty(const int32_t *x, const int32_t *y, int32_t n)
{
    GlState &g = g_gl;
    g.scene_prims++;
    g.bdg_prims++;
    if (g.ptrace_n < 200)
        g.ptrace_n++;
    int32_t x0 = x[0], x1 = x[0], y0 = y[0], y1 = y[0];
    for (int32_t i = 1; i < n; i++) {
        x0 = x[i] < x0 ? x[i] : x0;
        x1 = x[i] > x1 ? x[i] : x1;
        y0 = y[i] < y0 ? y[i] : y0;
        y1 = y[i] > y1 ? y[i] : y1;
    }
    if (g.pc_valid) {
        x1++;
        y1++;
    }
    x0 = x0 > g.area_x1 ? x0 : g.area_x1;
    y0 = y0 > g.area_y1 ? y0 : g.area_y1;
    x1 = x1 < g.area_x2 ? x1 : g.area_x2;
    y1 = y1 < g.area_y2 ? y1 : g.area_y2;
    // Kept before the clamp to VRAM and the pass clip, because coh_record takes this box, even
    // when nothing is left to mark dirty.
    const int32_t area_x0 = x0, area_y0 = y0, area_x1 = x1, area_y1 = y1;
    x0 = x0 < 0 ? 0 : x0;
    y0 = y0 < 0 ? 0 : y0;
    x1 = x1 > 1023 ? 1023 : x1;
    y1 = y1 > 511 ? 511 : y1;
    // A render pass draws only inside its rectangle (the scissor), so only that part is dirty.
    pass_clip(&x0, &y0, &x1, &y1);
    // A primitive wholly outside the drawing area ends up inverted and is skipped: x 400 to 450
    // against a right edge of 319 gives x0 = 400 and x1 = 319.
    if (x0 <= x1 && y0 <= y1) {
        rect_add(g.pack_dirty, x0, y0, x1, y1);
        if (!g.cpu_auth_dual && !g.hd_native_authority && !g.depth24_skip_up) {
            rect_add(g.cpu_dirty, x0, y0, x1, y1);
            g.gpu_dirty = 1;
        }
        present_dirty_rect(x0, y0, x1, y1);
        if (g.out_scale > 1)
            rect_add(g.stencil_stale, x0, y0, x1, y1);
    }
    coh_record(5, area_x0, area_y0, area_x1, area_y1);
}

} // namespace glr

using namespace glr;

void gl_renderer_batch_diag(GlBatchDiag *out)
{
    glr::rth_guard("batch_diag");
    if (!out)
        return;
    out->total = g_gl.batch_total;
    for (int i = 0; i < 8; i++)
        out->reason[i] = g_gl.batch_reason[i];
}

// Copies the used slots, in table order rather than by count, and returns how many it found, at
// most capacity. Either array may be null. A capacity of 128 is enough for a full table.
int32_t gl_renderer_batch_sites(int32_t kind, int32_t *sites, uint64_t *counts, int32_t capacity)
{
    glr::rth_guard("batch_sites");
    const BatchSite *table = g_glbuf.batch_sites[kind != 0 ? 1 : 0];
    int32_t n = 0;
    for (int i = 0; i < 128 && n < capacity; i++) {
        if (table[i].site == 0)
            continue;
        if (sites)
            sites[n] = int32_t(table[i].site);
        if (counts)
            counts[n] = table[i].count;
        n++;
    }
    return n;
}

void gl_renderer_set_texture_window_batching(bool on)
{
    glr::rth_guard("set_texture_window_batching");
    g_gl.twin_batching = on ? 1 : 0;
}

int gl_renderer_get_texture_window_batching() { return g_gl.twin_batching; }

// gl_coherency: CPU VRAM and the GL surfaces kept consistent. CPU-side changes are collected as up to
// 16 rectangles and uploaded (staging texture, raw 1x words, and a two-pass stencil blit into the
// high-resolution surface); GL-side writes mark the 1x raw surface for packing and CPU VRAM as stale;
// readbacks happen only when somebody needs the CPU words. Also the authority modes (plain, dual,
// native), the 24-bit display policy and the coherency event ring.
#include <cstdlib>
#include <cstring>

#include "debug/debug_server.h"
#include "gpu/gpu.h"
#include "render/gl/gl_host.h"
#include "render/gl/gl_internal.h"
#include "render/gl/gl_renderer_present.h"
#include "render/gl/gl_settings.h"
#include "textures/gpu_hd_textures.h"

namespace glr {

namespace {

// Flush sites of this file (the batches note them before drawing).
enum : uint32_t {
    // Each Flat/Tex pair goes to a single flush_both call below, so a noted site tells which path
    // forced the batches out.
    kSiteUploadFlat = 5601,
    kSiteUploadTex = 5602,
    kSiteEnsureFlat = 5611,
    kSiteEnsureTex = 5612,
    kSiteDepth24Flat = 5621,
    kSiteDepth24Tex = 5622,
    kSiteAuthorityFlat = 5631,
    kSiteAuthorityTex = 5632,
    kSitePublicFlat = 5641,
    kSitePublicTex = 5642,
};

// The setting is read from the environment on the first call and cached: negative means not read
// yet. Only the first character counts, so "1" and "yes" turn it on, while unset, empty and
// anything starting with "0" leave it off.
bool up_diag_on()
{
    GlState &g = g_gl;
    if (g.up_diag_enabled < 0) {
        const char *v = std::getenv("PSX_RUNTIME_PERF_DIAG");
        g.up_diag_enabled = (v && v[0] && v[0] != '0') ? 1 : 0;
    }
    return g.up_diag_enabled == 1;
}

bool pbo_upload_on()
{
    GlState &g = g_gl;
    if (g.pbo_upload_env < 0) {
        const char *v = std::getenv("PSX_GL_PBO_UPLOAD");
        g.pbo_upload_env = (v && v[0] && v[0] != '0') ? 1 : 0;
    }
    return g.pbo_upload_env == 1;
}

// CPU VRAM is the authority for everything (no readback may replace it).
bool cpu_authoritative()
{
    // While one of these holds, gl_write_rule leaves CPU VRAM unmarked and ensure_cpu drops its
    // stale marks without reading, so a mode flag must not be set before the last wanted readback
    // has run.
    const GlState &g = g_gl;
    return g.cpu_auth_dual || g.hd_native_authority || g.depth24_skip_up;
}

// Expands 1555 words to RGBA bytes, packed without gaps from the start of g.conv, so each call
// overwrites the previous rectangle and the caller must upload before converting the next.
void convert_rect(const DirtyRect &r)
{
    GlState &g = g_gl;
    const int32_t w = r.x1 - r.x0 + 1;
    for (int32_t y = r.y0; y <= r.y1; y++) {
        const uint16_t *src = g.vram + size_t(y) * 1024 + r.x0;
        uint32_t *dst = g.conv + size_t(y - r.y0) * size_t(w);
        for (int32_t i = 0; i < w; i++) {
            const uint32_t p = src[i];
            // The five colour bits land in the top of each byte and the low three stay zero; the
            // mask bit becomes a full alpha. For example 0x801F gives 0xFF0000F8: red 248, alpha
            // 255.
            dst[i] = ((p & 0x1Fu) << 3) | (((p >> 5) & 0x1Fu) << 11) | (((p >> 10) & 0x1Fu) << 19) |
                     ((p & 0x8000u) ? 0xFF000000u : 0u);
        }
    }
}

// Two draws of one blit quad: texels with the mask bit clear write stencil 0, set ones 1, so that
// stencil bit 0 equals the mask bit under every covered sample afterwards.
void blit_two_passes(GLint pass_loc)
{
    // The stencil test has to be on even though both functions always pass, because GL writes no
    // stencil while the test is disabled. The program, vertex array and quad must already be bound
    // by the caller.
    glEnable(GL_STENCIL_TEST);
    glStencilMask(1);
    glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
    glStencilFunc(GL_ALWAYS, 0, 1);
    p_glUniform1i(pass_loc, 1);
    glDrawArrays(GL_TRIANGLES, 0, 6);
    glStencilFunc(GL_ALWAYS, 1, 1);
    p_glUniform1i(pass_loc, 2);
    glDrawArrays(GL_TRIANGLES, 0, 6);
}

void stream_quad(float x0, float y0, float x1, float y1)
{
    // Two triangles in VRAM units; the far edges are exclusive, so callers pass the last column
    // and row plus one. The data goes to whichever array buffer is bound.
    const float v[12] = {x0, y0, x1, y0, x0, y1, x1, y0, x0, y1, x1, y1};
    p_glBufferData(GL_ARRAY_BUFFER, sizeof v, v, GL_STREAM_DRAW);
}

void clear_band(const DirtyRect &band)
{
    GlState &g = g_gl;
    const int32_t s = g.hr_scale;
    const int32_t w = band.x1 - band.x0 + 1, h = band.y1 - band.y0 + 1;
    p_glBindFramebuffer(GL_FRAMEBUFFER, g.hr_fbo);
    glViewport(0, 0, 1024 * s, 512 * s);
    glEnable(GL_SCISSOR_TEST);
    glScissor(band.x0 * s, band.y0 * s, w * s, h * s);
    // glClear obeys the colour and stencil write masks as well as the scissor, so both masks are
    // opened fully before it; otherwise parts of the band could survive.
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    glClearStencil(0);
    glStencilMask(0xFF);
    glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    p_glBindFramebuffer(GL_FRAMEBUFFER, g.raw_fbo);
    glViewport(0, 0, 1024, 512);
    glScissor(band.x0, band.y0, w, h);
    // The raw surface holds unsigned integers, which glClear cannot clear with its float colour,
    // hence the typed clear. The scissor limits this one too.
    const GLuint zero[4] = {0, 0, 0, 0};
    p_glClearBufferuiv(GL_COLOR, 0, zero);
    default_state();
}

} // namespace

// Marks a grid of 16 by 16 word cells: one 64-bit mask per cell row, one bit per cell column.
// Corners are inclusive and are clamped on both sides, so a rectangle beyond the edge marks the
// edge cells.
void present_dirty_rect(int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
    GlState &g = g_gl;
    x0 = x0 < 0 ? 0 : (x0 > 1023 ? 1023 : x0);
    x1 = x1 < 0 ? 0 : (x1 > 1023 ? 1023 : x1);
    y0 = y0 < 0 ? 0 : (y0 > 511 ? 511 : y0);
    y1 = y1 < 0 ? 0 : (y1 > 511 ? 511 : y1);
    if (x1 < x0 || y1 < y0)
        return;
    const int32_t c0 = x0 / 16, c1 = x1 / 16;
    // A shift by 64 is undefined, so the full width gets its own case. For x 20 to 40 the columns
    // are 1 and 2, and ((1 << 2) - 1) << 1 gives 6, bits 1 and 2.
    const uint64_t bits = (c1 - c0 == 63) ? ~uint64_t(0) : (((uint64_t(1) << (c1 - c0 + 1)) - 1) << c0);
    for (int32_t m = y0 / 16; m <= y1 / 16; m++)
        g.present_dirty[m] |= bits;
    g.probe_dirty_marks++;
}

// The slot is the sequence number modulo the ring size, so old events are overwritten in order.
// Kinds recorded directly here are 1 for an upload, 6 for a pack and 7 for a readback; GL writes
// pass their own through gl_write_rule.
void coh_record(uint8_t kind, int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
    GlState &g = g_gl;
    GlCohEvent &e = g_glbuf.coh_ring[g.coh_seq % kCohRing];
    e.frame = s_frame_count;
    e.kind = kind;
    e.x0 = uint16_t(x0);
    e.y0 = uint16_t(y0);
    e.x1 = uint16_t(x1);
    e.y1 = uint16_t(y1);
    g.coh_seq++;
}

// Grows one bounding box and never splits it: adding columns 100 to 109 to 0 to 9 yields 0 to 109,
// gap included. Users of the box must therefore cope with words nobody wrote. A rectangle wholly
// outside VRAM is ignored.
void rect_add(DirtyRect &r, int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
    x0 = x0 < 0 ? 0 : x0;
    y0 = y0 < 0 ? 0 : y0;
    x1 = x1 > 1023 ? 1023 : x1;
    y1 = y1 > 511 ? 511 : y1;
    if (x1 < x0 || y1 < y0)
        return;
    if (!r.valid) {
        r = DirtyRect{x0, y0, x1, y1, 1};
        return;
    }
    r.x0 = x0 < r.x0 ? x0 : r.x0;
    r.y0 = y0 < r.y0 ? y0 : r.y0;
    r.x1 = x1 > r.x1 ? x1 : r.x1;
    r.y1 = y1 > r.y1 ? y1 : r.y1;
}

// Packing is needed after any GL write, but CPU VRAM only becomes stale when it is not the
// authority; marking it otherwise would invite a readback over the valid words.
void gl_write_rule(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint8_t kind)
{
    GlState &g = g_gl;
    rect_add(g.pack_dirty, x0, y0, x1, y1);
    if (!cpu_authoritative()) {
        rect_add(g.cpu_dirty, x0, y0, x1, y1);
        g.gpu_dirty = 1;
    }
    present_dirty_rect(x0, y0, x1, y1);
    coh_record(kind, x0, y0, x1, y1);
}

// Queues an inclusive rectangle of CPU-written words. Only the far corner is clamped, so x0 and y0
// must already lie inside VRAM. Merging in the loop is exact: it never covers a word outside the
// two rectangles, so no untouched word is uploaded over GL pixels.
void up_add(int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
    GlState &g = g_gl;
    if (x1 < x0 || y1 < y0)
        return;
    x1 = x1 > 1023 ? 1023 : x1;
    y1 = y1 > 511 ? 511 : y1;
    for (int32_t i = 0; i < g.up_nrects; i++) {
        DirtyRect &e = g.up_rects[i];
        if (x0 >= e.x0 && y0 >= e.y0 && x1 <= e.x1 && y1 <= e.y1)
            return;
        if (x0 <= e.x0 && y0 <= e.y0 && x1 >= e.x1 && y1 >= e.y1) {
            e = DirtyRect{x0, y0, x1, y1, 1};
            return;
        }
        // Same rows and touching or overlapping columns join. With an entry at 0 to 15, a new 16
        // to 31 extends it to 0 to 31, but 17 to 31 leaves a gap of one column and stays separate.
        if (e.y0 == y0 && e.y1 == y1 && !(e.x1 < x0 - 1) && !(e.x0 > x1 + 1)) {
            e.x0 = x0 < e.x0 ? x0 : e.x0;
            e.x1 = x1 > e.x1 ? x1 : e.x1;
            return;
        }
        if (e.x0 == x0 && e.x1 == x1 && !(e.y1 < y0 - 1) && !(e.y0 > y1 + 1)) {
            e.y0 = y0 < e.y0 ? y0 : e.y0;
            e.y1 = y1 > e.y1 ? y1 : e.y1;
            return;
        }
    }
    if (g.up_nrects < kUpRects) {
        g.up_rects[g.up_nrects++] = DirtyRect{x0, y0, x1, y1, 1};
        return;
    }
    // The full list is uploaded first, which empties it, and the new rectangle then starts the
    // next list.
    if (g.raster_ok == 1) {
        flush_cpu_upload();
        g.up_rects[0] = DirtyRect{x0, y0, x1, y1, 1};
        g.up_nrects = 1;
        return;
    }
    // Without GL everything merges into one bounding box.
    DirtyRect box{x0, y0, x1, y1, 1};
    for (int32_t i = 0; i < g.up_nrects; i++) {
        const DirtyRect &e = g.up_rects[i];
        box.x0 = e.x0 < box.x0 ? e.x0 : box.x0;
        box.y0 = e.y0 < box.y0 ? e.y0 : box.y0;
        box.x1 = e.x1 > box.x1 ? e.x1 : box.x1;
        box.y1 = e.y1 > box.y1 ? e.y1 : box.y1;
    }
    g.up_rects[0] = box;
    g.up_nrects = 1;
}

// Splits a transfer that wraps around VRAM into up to four rectangles, since up_add knows no
// wrapping. With x 1000 and w 50, wr is 26: the pieces cover columns 1000 to 1023 and 0 to 25.
void up_add_transfer(int32_t x, int32_t y, int32_t w, int32_t h)
{
    if (w <= 0 || h <= 0)
        return;
    x &= 1023;
    y &= 511;
    w = w > 1024 ? 1024 : w;
    h = h > 512 ? 512 : h;
    const int32_t wr = x + w > 1024 ? x + w - 1024 : 0; // columns wrapped to the left edge
    const int32_t hr = y + h > 512 ? y + h - 512 : 0;   // rows wrapped to the top edge
    up_add(x, y, x + w - wr - 1, y + h - hr - 1);
    if (wr)
        up_add(0, y, wr - 1, y + h - hr - 1);
    if (hr)
        up_add(x, 0, x + w - wr - 1, hr - 1);
    if (wr && hr)
        up_add(0, 0, wr - 1, hr - 1);
}

void flush_cpu_upload()
{
    GlState &g = g_gl;
    if (g.raster_ok != 1 || g.up_nrects == 0 || !g.vram)
        return;
    const bool diag = up_diag_on();
    if (diag) {
        g.rt_up_diag.calls++;
        g.rt_up_diag.rects += uint64_t(g.up_nrects);
    }
    // Primitives batched before the CPU write must be drawn first, or they would land on top of
    // the newer words.
    flush_both(kSiteUploadFlat, kSiteUploadTex);
    hiw_flush_queue();
    // The list is copied and emptied before the GL work, so the loops below run over a fixed set.
    DirtyRect list[kUpRects];
    const int32_t n = g.up_nrects;
    std::memcpy(list, g.up_rects, sizeof(DirtyRect) * size_t(n));
    g.up_nrects = 0;

    uint64_t t0 = diag ? perf_now() : 0, cpu = 0, tex = 0;
    for (int32_t i = 0; i < n; i++) {
        const DirtyRect &r = list[i];
        const int32_t w = r.x1 - r.x0 + 1, h = r.y1 - r.y0 + 1;
        if (diag)
            g.rt_up_diag.pixels += uint64_t(w) * uint64_t(h);
        coh_record(1, r.x0, r.y0, r.x1, r.y1);
        present_dirty_rect(r.x0, r.y0, r.x1, r.y1);
        convert_rect(r);
        const uint64_t t1 = diag ? perf_now() : 0;
        glBindTexture(GL_TEXTURE_2D, g.up_tex);
        glTexSubImage2D(GL_TEXTURE_2D, 0, r.x0, r.y0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, g.conv);
        glBindTexture(GL_TEXTURE_2D, g.raw_tex);
        // The source is a window inside the 1024-word VRAM rows, so GL needs the row length. It
        // goes back to 0 because the next rectangle's converted pixels are tightly packed.
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 1024);
        glTexSubImage2D(GL_TEXTURE_2D, 0, r.x0, r.y0, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT,
                        g.vram + size_t(r.y0) * 1024 + r.x0);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        if (diag) {
            const uint64_t t2 = perf_now();
            cpu += t1 - t0;
            tex += t2 - t1;
            // The end of one texture upload starts the timing of the next conversion, and after
            // the last rectangle it starts the draw timing.
            t0 = t2;
        }
    }

    const int32_t s = g.hr_scale;
    p_glBindFramebuffer(GL_FRAMEBUFFER, g.hr_fbo);
    glViewport(0, 0, 1024 * s, 512 * s);
    glEnable(GL_SCISSOR_TEST);
    glDisable(GL_BLEND);
    p_glUseProgram(g.blit_prog);
    p_glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, g.up_tex);
    p_glUniform1i(g.uBlitSrcDiv, s);
    p_glUniform2i(g.uBlitSrcOff, 0, 0);
    p_glUniform1i(g.uBlitMaskset, 0);
    p_glBindVertexArray(g.blit_vao);
    p_glBindBuffer(GL_ARRAY_BUFFER, g.blit_vbo);
    for (int32_t i = 0; i < n; i++) {
        const DirtyRect &r = list[i];
        // Scissor in surface pixels, quad in VRAM units: columns 10 to 19 at scale 4 give a
        // scissor from 40, 40 wide, and a quad from 10 to 20. No pack mark is needed afterwards,
        // as the raw words were uploaded directly above.
        glScissor(r.x0 * s, r.y0 * s, (r.x1 - r.x0 + 1) * s, (r.y1 - r.y0 + 1) * s);
        stream_quad(float(r.x0), float(r.y0), float(r.x1 + 1), float(r.y1 + 1));
        blit_two_passes(g.uBlitPass);
    }
    p_glBindBuffer(GL_ARRAY_BUFFER, 0);
    default_state();
    for (int32_t i = 0; i < n; i++)
        hiw_refresh(list[i].x0, list[i].y0, list[i].x1, list[i].y1);
    hiw_flush_queue();
    if (diag) {
        g.rt_up_diag.cpu_ticks += cpu;
        g.rt_up_diag.tex_ticks += tex;
        g.rt_up_diag.draw_ticks += perf_now() - t0;
    }
}

void pack_flush()
{
    GlState &g = g_gl;
    // While fg_drawing is set the rectangle stays pending and a later call packs it.
    if (g.raster_ok != 1 || !g.pack_dirty.valid || g.fg_drawing)
        return;
    hiw_flush_queue();
    const DirtyRect r = g.pack_dirty;
    coh_record(6, r.x0, r.y0, r.x1, r.y1);
    g.pack_dirty.valid = 0;
    const int32_t w = r.x1 - r.x0 + 1, h = r.y1 - r.y0 + 1;
    if (g.hd_native_authority) {
        // CPU VRAM is the authority: the raw words come from it.
        glBindTexture(GL_TEXTURE_2D, g.raw_tex);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 1024);
        const uint16_t *first = g.vram + size_t(r.y0) * 1024 + r.x0;
        // The buffer is created on first use; if GL returns no name, the direct upload below is
        // taken.
        if (pbo_upload_on() && (g.raw_pbo || (p_glGenBuffers(1, &g.raw_pbo), g.raw_pbo))) {
            // The last row counts only its own w words: 3 rows of 10 words need 2 * 2048 + 20 =
            // 4116 bytes. Three whole rows could read past the end of VRAM when the rectangle
            // touches the bottom.
            const size_t bytes = size_t(r.y1 - r.y0) * 2048 + size_t(w) * 2;
            p_glBindBuffer(GL_PIXEL_UNPACK_BUFFER, g.raw_pbo);
            p_glBufferData(GL_PIXEL_UNPACK_BUFFER, GLsizeiptr(bytes), first, GL_STREAM_DRAW);
            // With an unpack buffer bound, the pointer is an offset into it, so null means its
            // start. It is unbound next, or later uploads would have their CPU pointers taken as
            // offsets.
            glTexSubImage2D(GL_TEXTURE_2D, 0, r.x0, r.y0, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT, nullptr);
            p_glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
        } else {
            glTexSubImage2D(GL_TEXTURE_2D, 0, r.x0, r.y0, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT, first);
        }
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        return;
    }
    p_glBindFramebuffer(GL_FRAMEBUFFER, g.raw_fbo);
    glViewport(0, 0, 1024, 512);
    glEnable(GL_SCISSOR_TEST);
    glScissor(r.x0, r.y0, w, h);
    glDisable(GL_BLEND);
    glDisable(GL_STENCIL_TEST);
    p_glUseProgram(g.pack_prog);
    p_glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, g.hr_tex);
    p_glUniform1i(g.uPackScale, g.hr_scale);
    p_glBindVertexArray(g.empty_vao);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    default_state();
}

// Brings CPU VRAM up to date and does nothing unless GL has marked it stale. It blocks until GL
// has finished the work being read.
void ensure_cpu()
{
    GlState &g = g_gl;
    if (g.raster_ok != 1 || !g.gpu_dirty || !g.vram || on_render_thread())
        return;
    if (cpu_authoritative()) {
        g.gpu_dirty = 0;
        g.cpu_dirty.valid = 0;
        return;
    }
    flush_both(kSiteEnsureFlat, kSiteEnsureTex);
    // Order matters. Waiting CPU words must reach the raw surface first, or the readback would
    // replace them with old ones; packing then turns the drawn high-resolution pixels into raw
    // words.
    flush_cpu_upload();
    pack_flush();
    // If the stale flag is set without a rectangle, all of VRAM is read.
    const DirtyRect r = g.cpu_dirty.valid ? g.cpu_dirty : DirtyRect{0, 0, 1023, 511, 1};
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, g.raw_fbo);
    glPixelStorei(GL_PACK_ROW_LENGTH, 1024);
    glReadPixels(r.x0, r.y0, r.x1 - r.x0 + 1, r.y1 - r.y0 + 1, GL_RED_INTEGER, GL_UNSIGNED_SHORT,
                 g.vram + size_t(r.y0) * 1024 + r.x0);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    g.gpu_dirty = 0;
    g.cpu_dirty.valid = 0;
    coh_record(7, r.x0, r.y0, r.x1, r.y1);
}

void depth24_mark_scanout_band()
{
    GlState &g = g_gl;
    if (on_render_thread() || !gpu_display_is_depth24())
        return;
    GpuDisplayInfo d{};
    gpu_get_display_info(&d);
    const int32_t x0 = d.display_x & 1023, y0 = d.display_y & 511;
    // A 24-bit pixel takes three bytes and a VRAM word two, so the width is scaled by 3/2 and
    // rounded up: 320 pixels need 480 words, 321 need 482.
    int32_t w = (3 * d.width + 1) / 2;
    w = w < 8 ? 8 : w;
    const int32_t h = d.height < 1 ? 1 : d.height;
    int32_t x1 = x0 + w - 1, y1 = y0 + h - 1;
    x1 = x1 > 1023 ? 1023 : x1;
    y1 = y1 > 511 ? 511 : y1;
    // Bands accumulate, so a display that moves during 24-bit mode leaves every position it was
    // marked at in the box.
    rect_add(g.d24_skip_fb, x0, y0, x1, y1);
}

// Acts only when the display depth changes; calls in between do nothing.
void depth24_upload_policy()
{
    GlState &g = g_gl;
    const bool depth24 = !on_render_thread() && gpu_display_is_depth24() != 0;
    if (depth24 && !g.depth24_skip_up) {
        // This must come before depth24_skip_up is set, because with the flag on ensure_cpu would
        // discard the stale marks instead of reading.
        ensure_cpu();
        // What CPU VRAM changed before the switch still goes to GL: dropping the list would leave GL
        // without those words for good (only the 24-bit band is presented from CPU VRAM).
        flush_cpu_upload();
        g.up_nrects = 0;
        g.d24_skip_fb.valid = 0;
        g.depth24_skip_up = 1;
        return;
    }
    if (!depth24 && g.depth24_skip_up) {
        // Cleared before gl_write_rule runs below, so that, unless another authority mode is on,
        // the cleared band is also marked stale for CPU VRAM.
        g.depth24_skip_up = 0;
        if (g.d24_skip_fb.valid && g.raster_ok == 1) {
            flush_both(kSiteDepth24Flat, kSiteDepth24Tex);
            hiw_flush_queue();
            const DirtyRect band = g.d24_skip_fb;
            clear_band(band);
            hiw_refresh(band.x0, band.y0, band.x1, band.y1);
            gl_write_rule(band.x0, band.y0, band.x1, band.y1, 2);
        }
        g.d24_skip_fb.valid = 0;
        // Uploads still queued go in after the clear, so their words win inside the band.
        flush_cpu_upload();
        gpu_depth24_upload_span_reset();
        gl_renderer_invalidate_present();
    }
}

} // namespace glr

using namespace glr;

void gl_renderer_flush_cpu_uploads()
{
    glr::rth_guard("flush_cpu_uploads");
    if (g_gl.raster_ok != 1)
        return;
    // flush_cpu_upload returns early when its list is empty, so the batches are flushed here to be
    // drawn in that case too.
    flush_both(kSitePublicFlat, kSitePublicTex);
    flush_cpu_upload();
}

void gl_renderer_sync_cpu()
{
    glr::rth_guard("sync_cpu");
    ensure_cpu();
}

void gl_renderer_restage_vram_after_savestate()
{
    glr::rth_guard("restage_vram_after_savestate");
    GlState &g = g_gl;
    gpu_hd_textures_restage();
    if (g.raster_ok == 1 && g.vram) {
        // Queued rectangles can be dropped because the whole of VRAM is uploaded next.
        g.up_nrects = 0;
        g.d24_skip_fb.valid = 0;
        g.depth24_skip_up = 0;
        up_add(0, 0, 1023, 511);
        flush_cpu_upload();
        if (!on_render_thread() && gpu_display_is_depth24()) {
            // The 24-bit state is entered again directly, without the readback of
            // depth24_upload_policy: GL has just received every CPU word.
            g.depth24_skip_up = 1;
            depth24_mark_scanout_band();
        }
    }
    if (g.cpu_auth_dual || g.hd_native_authority) {
        g.gpu_dirty = 0;
        g.cpu_dirty.valid = 0;
    }
}

int gl_renderer_set_cpu_auth_dual(int on)
{
    glr::rth_guard("set_cpu_auth_dual");
    GlState &g = g_gl;
    const int v = on != 0 ? 1 : 0;
    // GL's newer pixels come back before CPU VRAM becomes the authority: clearing the stale flag alone
    // would leave the software rasteriser drawing over an outdated picture.
    if (v && !g.cpu_auth_dual)
        ensure_cpu();
    g.cpu_auth_dual = v;
    if (v) {
        g.gpu_dirty = 0;
        g.cpu_dirty.valid = 0;
        g.selected_bank_tex = 0;
    }
    return v;
}

int gl_renderer_cpu_auth_dual() { return g_gl.cpu_auth_dual; }

void gl_renderer_set_hd_texture_mode(int32_t on)
{
    glr::rth_guard("set_hd_texture_mode");
    GlState &g = g_gl;
    const int32_t v = on != 0 ? 1 : 0;
    g.hd_authority_pending = 0;
    // Switching on while rth_a0_open is set is only noted as pending. The pending mark is cleared
    // on each call, so a later request to switch off cancels it.
    if (!g.hd_native_authority && g.raster_ok == 1 && g.rth_a0_open && v) {
        g.hd_authority_pending = 1;
        return;
    }
    if (v == g.hd_native_authority)
        return;
    if (g.raster_ok == 1) {
        flush_both(kSiteAuthorityFlat, kSiteAuthorityTex);
        flush_cpu_upload();
        hiw_flush_queue();
        if (v) {
            // The readback must precede the flag, since ensure_cpu skips reading once native
            // authority is on.
            ensure_cpu();
            g.hd_native_authority = 1;
        } else {
            // CPU VRAM is still the authority here, so GL is reloaded from it in full before the
            // flag drops.
            gl_renderer_restage_vram_after_savestate();
            g.hd_native_authority = 0;
        }
    } else {
        g.hd_native_authority = v;
    }
    g.gpu_dirty = 0;
    g.cpu_dirty.valid = 0;
    if (v)
        g.selected_bank_tex = 0;
}

uint64_t gl_renderer_coh_total()
{
    glr::rth_guard("coh_total");
    return g_gl.coh_seq;
}

int gl_renderer_coh_get(uint64_t seq, GlCohEvent *out)
{
    glr::rth_guard("coh_get");
    const GlState &g = g_gl;
    // Only the last kCohRing events still exist: seq must be below the total and at most kCohRing
    // behind it. Otherwise the result is 0 and the output stays untouched.
    if (!out || seq >= g.coh_seq || g.coh_seq - seq > uint64_t(kCohRing))
        return 0;
    *out = g_glbuf.coh_ring[seq % kCohRing];
    return 1;
}

void gl_renderer_runtime_diag(GlRuntimeUploadDiag *out)
{
    // flush_cpu_upload adds to these counters only while PSX_RUNTIME_PERF_DIAG is on.
    if (out)
        *out = g_gl.rt_up_diag;
}

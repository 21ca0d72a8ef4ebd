// gl_readback: pixels and numbers out of the GL renderer: the displayed area read back at the internal
// scale (captures, screenshots, the present stand-in), GL VRAM words, the comparison of GL VRAM with
// CPU VRAM, the coherency state and the scale report.
#include <cstdlib>
#include <cstring>

#include "gpu/sw_renderer.h"
#include "render/gl/gl_host.h"
#include "render/gl/gl_internal.h"
#include "render/gl/gl_renderer_present.h"

namespace glr {
namespace {

// Serves the renderer's queries, either by reading pixels back from GL or by reporting counters
// and limits held in g_gl. The functions that read pixels first flush batched primitives and
// pending CPU uploads, so the result includes work still queued. The display reads take colour
// from the scaled surface or a window tile, while the peek and the comparison go through the
// 16-bit raw framebuffer, which pack_flush must refresh first. The remaining functions issue no GL
// calls of their own and copy out the state as it stands.
enum : uint32_t {
    kSiteReadFlat = 5651,
    kSiteReadTex = 5652,
    kSitePeekFlat = 5661,
    kSitePeekTex = 5662,
};

} // namespace
} // namespace glr

using namespace glr;

// Returns the number of pixels written, or 0 when the request is refused. The area is given in
// VRAM pixels and must lie inside 1024 x 512; capacity counts output pixels, not bytes. At scale 4
// a 320 x 240 area gives 1280 x 960, so capacity must be at least 1228800 and stride_bytes at
// least 5120.
int32_t gl_read_display_argb(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t *dst, int32_t stride_bytes,
                             int32_t capacity, int32_t *out_w, int32_t *out_h)
{
    glr::rth_guard("read_display_argb");
    GlState &g = g_gl;
    const int32_t n = g.out_scale;
    if (x < 0 || y < 0 || w <= 0 || h <= 0 || !dst || g.raster_ok != 1 || !g.ctx || x + w > 1024 || y + h > 512)
        return 0;
    if (int64_t(capacity) < int64_t(w) * n * int64_t(h) * n || stride_bytes % 4 != 0 ||
        int64_t(stride_bytes) < int64_t(w) * n * 4)
        return 0;
    // Must come before the read: primitives still batched and CPU writes not yet uploaded would
    // otherwise be absent from the picture.
    flush_both(kSiteReadFlat, kSiteReadTex);
    flush_cpu_upload();
    hiw_flush_queue();
    GLuint source = g.hr_fbo;
    if (g.hiw) {
        // Window mode: only a tile holds the area at the output scale.
        GLuint tex = 0;
        int32_t x0 = 0, x1 = 0;
        // With no tile to read, the 0 returned here lets gl_renderer_capture_display_hires fall
        // back to the software renderer.
        if (!hiw_tile(hiw_covering(x, w), &tex, &source, &x0, &x1))
            return 0;
        // A tile's columns count from its own left edge, so x becomes relative to it; y needs no
        // change.
        x -= x0;
    }
    if (!source)
        return 0;
    // The caller's read framebuffer and pack state are saved here and put back after the read, so
    // this can run in the middle of other GL work.
    GLint prev_read = 0, prev_pack_buffer = 0, prev_row = 0, prev_align = 0;
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &prev_read);
    glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &prev_pack_buffer);
    glGetIntegerv(GL_PACK_ROW_LENGTH, &prev_row);
    glGetIntegerv(GL_PACK_ALIGNMENT, &prev_align);
    // With a pack buffer bound, glReadPixels would take dst as an offset into that buffer instead
    // of a memory address.
    p_glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, source);
    // GL counts the row length in pixels, hence the division by 4; this is why a stride that is
    // not a multiple of 4 is refused above.
    glPixelStorei(GL_PACK_ROW_LENGTH, stride_bytes / 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glReadPixels(x * n, y * n, w * n, h * n, GL_BGRA, GL_UNSIGNED_BYTE, dst);
    glPixelStorei(GL_PACK_ROW_LENGTH, prev_row);
    glPixelStorei(GL_PACK_ALIGNMENT, prev_align);
    p_glBindBuffer(GL_PIXEL_PACK_BUFFER, GLuint(prev_pack_buffer));
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(prev_read));
    // Alpha holds the mask bit in the surface; the picture is opaque.
    const int32_t row_words = stride_bytes / 4;
    for (int32_t r = 0; r < h * n; r++) {
        uint32_t *row = dst + size_t(r) * size_t(row_words);
        for (int32_t c = 0; c < w * n; c++)
            row[c] |= 0xFF000000u;
    }
    if (out_w)
        *out_w = w * n;
    if (out_h)
        *out_h = h * n;
    return w * n * h * n;
}

// Tries the GL surface first and falls back to the software renderer when GL is not ready,
// depth24_skip_up is set, the pitch is unsuitable or the read returns 0.
int32_t gl_renderer_capture_display_hires(uint32_t *pixels, int32_t pitch_bytes, int32_t x, int32_t y, int32_t w,
                                          int32_t h)
{
    glr::rth_guard("capture_display_hires");
    GlState &g = g_gl;
    if (h <= 0 || w <= 0 || !pixels || int64_t(pitch_bytes) < int64_t(w) * g.out_scale * 4)
        return 0;
    depth24_upload_policy();
    if (pitch_bytes > 0 && pitch_bytes % 4 == 0 && g.raster_ok == 1 && !g.depth24_skip_up) {
        // No buffer size is passed in, so the capacity given here admits any area: the largest,
        // all of VRAM at scale 32, is 536870912 pixels. The caller must provide pitch_bytes for
        // each of the h * out_scale rows.
        const int32_t got = gl_read_display_argb(x, y, w, h, pixels, pitch_bytes, 0x7FFFFFFF, nullptr, nullptr);
        if (got > 0)
            return got;
    }
    // The software renderer draws from CPU VRAM, so whatever only GL holds has to be brought back
    // first.
    ensure_cpu();
    return sw_render_display_hires(pixels, pitch_bytes, x, y, w, h);
}

// Rows are packed without gaps: the stride is exactly the scaled width, 5120 bytes for 320 pixels
// at scale 4.
int32_t gl_renderer_read_display_hires(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t *dst, int32_t capacity,
                                       int32_t *out_w, int32_t *out_h)
{
    glr::rth_guard("read_display_hires");
    return gl_read_display_argb(x, y, w, h, dst, w * g_gl.out_scale * 4, capacity, out_w, out_h);
}

// Copies VRAM words at 1x, whatever the internal scale. dst must hold w * h words; returns 1 on
// success and 0 when refused.
int gl_renderer_fbo_peek(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t *dst)
{
    glr::rth_guard("fbo_peek");
    GlState &g = g_gl;
    if (g.raster_ok != 1 || !g.ctx || w <= 0 || h <= 0 || x < 0 || y < 0 || x + w > 1024 || y + h > 512 || !dst)
        return 0;
    // Pending primitives first: a peek shows everything drawn so far.
    flush_both(kSitePeekFlat, kSitePeekTex);
    flush_cpu_upload();
    // Marking the area dirty makes pack_flush convert it now, so raw_fbo holds current words when
    // it is read. Rectangle corners are inclusive, hence the - 1.
    rect_add(g.pack_dirty, x, y, x + w - 1, y + h - 1);
    pack_flush();
    coh_record(10, x, y, x + w - 1, y + h - 1);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, g.raw_fbo);
    // Rows are 2-byte words without padding. Under an alignment of 4, a width of 3 would take 8
    // bytes a row instead of 6 and overrun dst.
    glPixelStorei(GL_PACK_ALIGNMENT, 2);
    glReadPixels(x, y, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT, dst);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    return 1;
}

// Returns 0 when no comparison was made, otherwise the number of samples plus 1, so 1 means the
// comparison ran and found no difference. Each output pointer may be null.
int gl_renderer_vram_diff(uint32_t *count, int32_t box[4], int32_t positions[16], uint16_t values[16])
{
    glr::rth_guard("vram_diff");
    GlState &g = g_gl;
    if (g.raster_ok != 1 || !g.ctx || !g.vram)
        return 0;
    uint16_t *buf = static_cast<uint16_t *>(std::malloc(size_t(1024) * 512 * 2));
    if (!buf)
        return 0;
    flush_both(kSitePeekFlat, kSitePeekTex);
    flush_cpu_upload();
    rect_add(g.pack_dirty, 0, 0, 1023, 511);
    pack_flush();
    coh_record(11, 0, 0, 1023, 511);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, g.raw_fbo);
    // The pack alignment can stay at 4 here, since a full row is 2048 bytes and needs no padding.
    glReadPixels(0, 0, 1024, 512, GL_RED_INTEGER, GL_UNSIGNED_SHORT, buf);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    uint32_t n = 0;
    // Starts inverted so that the first difference sets all four sides; a box still holding 1024,
    // 512, -1, -1 means the two copies match.
    int32_t b[4] = {1024, 512, -1, -1};
    int32_t samples = 0;
    for (int32_t yy = 0; yy < 512; yy++) {
        const uint16_t *gl_row = buf + size_t(yy) * 1024;
        // CPU VRAM is compared as it stands, without a call to ensure_cpu, as syncing it first
        // would hide the differences being counted.
        const uint16_t *cpu_row = g.vram + size_t(yy) * 1024;
        if (std::memcmp(gl_row, cpu_row, 2048) == 0)
            continue;
        for (int32_t xx = 0; xx < 1024; xx++) {
            if (gl_row[xx] == cpu_row[xx])
                continue;
            n++;
            b[0] = xx < b[0] ? xx : b[0];
            b[1] = yy < b[1] ? yy : b[1];
            b[2] = xx > b[2] ? xx : b[2];
            b[3] = yy > b[3] ? yy : b[3];
            // Samples are spread out: differences 1, 978, 1955 and so on are kept, the eighth
            // being number 6840. Each takes two slots, x then y in positions and the GL word then
            // the CPU word in values.
            if (samples < 8 && n % 977 == 1) {
                if (positions) {
                    positions[2 * samples] = xx;
                    positions[2 * samples + 1] = yy;
                }
                if (values) {
                    values[2 * samples] = gl_row[xx];
                    values[2 * samples + 1] = cpu_row[xx];
                }
                samples++;
            }
        }
    }
    std::free(buf);
    if (count)
        *count = n;
    if (box)
        std::memcpy(box, b, sizeof b);
    return samples + 1;
}

// Flushes nothing, so it shows the pending work without disturbing it. uploads receives the
// rectangle count and then their common bounds: (0,0)-(15,15) and (64,32)-(79,47) give 2, 0, 0,
// 79, 47.
void gl_renderer_diag(int32_t *gl_newer, int32_t uploads[5], int32_t pack[5])
{
    glr::rth_guard("diag");
    const GlState &g = g_gl;
    if (gl_newer)
        *gl_newer = g.gpu_dirty;
    if (uploads) {
        std::memset(uploads, 0, 5 * sizeof(int32_t));
        uploads[0] = g.up_nrects;
        for (int32_t i = 0; i < g.up_nrects; i++) {
            const DirtyRect &r = g.up_rects[i];
            // The first rectangle seeds the bounds; the zeros from the memset would otherwise win
            // every minimum.
            uploads[1] = (i == 0 || r.x0 < uploads[1]) ? r.x0 : uploads[1];
            uploads[2] = (i == 0 || r.y0 < uploads[2]) ? r.y0 : uploads[2];
            uploads[3] = (i == 0 || r.x1 > uploads[3]) ? r.x1 : uploads[3];
            uploads[4] = (i == 0 || r.y1 > uploads[4]) ? r.y1 : uploads[4];
        }
    }
    if (pack) {
        // The coordinates that follow mean something only while this flag is set, because a reset
        // clears the flag alone.
        pack[0] = g.pack_dirty.valid;
        pack[1] = g.pack_dirty.x0;
        pack[2] = g.pack_dirty.y0;
        pack[3] = g.pack_dirty.x1;
        pack[4] = g.pack_dirty.y1;
    }
}

// Fills the report even when the renderer is not ready, with the surface sizes and effective scale
// at 0; the return value tells the two cases apart.
int gl_renderer_scale_info(GlScaleInfo *out)
{
    glr::rth_guard("scale_info");
    const GlState &g = g_gl;
    if (!out)
        return 0;
    const bool ready = g.raster_ok == 1;
    *out = GlScaleInfo{};
    out->requested_scale = g.req_scale;
    out->effective_scale = ready ? g.out_scale : 0;
    int32_t max_scale;
    // A limit of 0 means no limit. 4 GiB is exactly what scale 32 needs: 32 * 32 * 4194304 bytes.
    if (g.gl_max_dim == 0 && (g.vram_budget == 0 || g.vram_budget >= (4ull << 30))) {
        max_scale = 32;
    } else {
        max_scale = 1;
        for (int32_t s = 1; s <= 32; s++) {
            const bool dim_ok = g.gl_max_dim == 0 || 1024 * s <= g.gl_max_dim;
            // 4194304 is 1024 * 512 pixels at 8 bytes each. A budget of 2048 MiB allows s * s up
            // to 512, so scale 22 fits and 23 does not.
            const bool mem_ok = g.vram_budget == 0 || uint64_t(s) * uint64_t(s) * 4194304u <= g.vram_budget;
            if (dim_ok && mem_ok)
                max_scale = s;
        }
        // Window tiles need 512 texels per scale step instead of 1024, so they can go further: a
        // limit of 16384 stops the full surface at 16 but gives 32 here.
        if (g.gl_max_dim > 0 && g.gl_max_dim / 512 > max_scale)
            max_scale = g.gl_max_dim / 512 < 32 ? g.gl_max_dim / 512 : 32;
    }
    out->gl_max_scale = max_scale;
    out->gl_max_dim = g.gl_max_dim;
    out->gl_clamp_reason = g.scale_clamp_reason;
    out->gl_alloc_retries = g.scale_alloc_retries;
    out->gl_budget_mib = int32_t(g.vram_budget >> 20);
    // Describes the full-VRAM surface, which stays at 1x in window mode; the scaled tiles are
    // reported in the hires fields below.
    out->fbo_w = ready ? 1024 * g.hr_alloc : 0;
    out->fbo_h = ready ? 512 * g.hr_alloc : 0;
    if (g.ctx && g.win && g.host)
        g.host->drawable_size(g.win, &out->window_px_w, &out->window_px_h);
    out->hr_scale = ready ? g.hr_scale : 0;
    out->windowed = g.hiw;
    hiw_report(&out->hires_window_x, &out->hires_window_w, &out->hires_window_grows, &out->hires_window_tiles,
               &out->hires_window_mib);
    if (out->hires_window_w > 0) {
        out->hires_fbo_w = out->hires_window_w * g.out_scale;
        out->hires_fbo_h = 512 * g.out_scale;
    }
    out->alloc_scale = ready ? g.alloc_scale : 0;
    return ready ? 1 : 0;
}

uint64_t gl_renderer_perf_prim_split(double *textured_share)
{
    const GlState &g = g_gl;
    // The share runs from 0 to 1, and is 0.0 before any primitive is counted, which avoids
    // dividing by zero.
    if (textured_share)
        *textured_share = g.scene_prims ? double(g.scene_prims_tex) / double(g.scene_prims) : 0.0;
    return g.scene_prims;
}

void gl_renderer_surface_bytes(GlSurfaceBytes *out)
{
    if (!out)
        return;
    const GlState &g = g_gl;
    *out = GlSurfaceBytes{};
    if (g.raster_ok != 1 || !g.ctx)
        return;
    // Colour RGBA8 and depth-stencil 24/8, or stencil 8 alone while PGXP depth is off.
    const uint64_t s = uint64_t(g.hr_alloc);
    // Colour takes 4 bytes a pixel, plus 4 for packed depth-stencil or 1 for stencil alone. At
    // scale 4 that is 64 MiB or 40 MiB. The 64-bit s matters: scale 32 with depth reaches 4 GiB,
    // past 32 bits.
    out->hires = 1024 * s * 512 * s * (g.hr_rb_depth ? 8 : 5);
    out->scratch = uint64_t(g.scratch_w) * uint64_t(g.scratch_h) * 4;
    out->budget = g.vram_budget;
}

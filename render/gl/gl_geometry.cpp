// gl_geometry: untextured primitives into the flat batch: triangles, lines (the pixels the console's
// line walk visits, drawn as runs of whole pixels so that every scale draws the same pixels, end
// points included), and the scissored clears of VRAM fills.
#include <cstdlib>

#include "render/gl/gl_internal.h"
#include "render/gl/gl_pass_internal.h"

namespace glr {

namespace {

// Call sites under which batch flushes are counted. The arrival site is noted under kind 0, since
// an untextured primitive ends the textured batch; the break and full sites go under kind 1, the
// flat batch.
enum : uint32_t {
    kSiteUntexArrives = 4549,
    kSiteLineBreak = 4620,
    kSiteLineFull = 4622,
    kSiteTriBreak = 4716,
    kSiteTriFull = 4718,
};

// Each 5-bit channel becomes its value times 8 over 255, so full intensity 31 gives 248 / 255,
// about 0.973, and not 1.0. Bit 15 is ignored; the mask bit travels in the vertex code word
// instead.
void colour_of(uint16_t c, float *rgb)
{
    rgb[0] = float((c & 31) * 8) / 255.0f;
    rgb[1] = float(((c >> 5) & 31) * 8) / 255.0f;
    rgb[2] = float(((c >> 10) & 31) * 8) / 255.0f;
}

void put_vertex(FlatVertex &v, float x, float y, uint16_t colour, float code)
{
    float rgb[3];
    colour_of(colour, rgb);
    v.x = x;
    v.y = y;
    v.r = rgb[0];
    v.g = rgb[1];
    v.b = rgb[2];
    v.code = code;
}

// Flushes the flat batch when its state differs from the primitive's, then when it holds full_at
// vertices or more; then the batch takes the primitive's state.
void flat_batch_enter(int32_t semi, int32_t gate, int32_t depth, int32_t b3d, bool compare_b3d, int32_t full_at,
                      uint32_t break_site, uint32_t full_site)
{
    GlState &g = g_gl;
    // A batch is drawn with one set of state, so one differing value ends it. Lines pass
    // compare_b3d false: they join a batch whatever its 3D flag is and leave that flag as it
    // stands.
    if (g.fb_n > 0 && (g.fb_semi != semi || g.fb_mask != g.mask_set || g.fb_gate != gate || g.fb_depth != depth ||
                       (compare_b3d && g.fb_b3d != b3d))) {
        batch_site_note(1, break_site);
        flush_flat_batch_impl();
    }
    // Callers choose full_at so that their vertices still fit afterwards. A line run enters with
    // at most 8184 and adds 6, a triangle with at most 8187 and adds 3; both end at 8190 or less,
    // under kFlatCap.
    if (g.fb_n >= full_at) {
        batch_site_note(1, full_site);
        flush_flat_batch_impl();
    }
    g.fb_semi = semi;
    g.fb_mask = g.mask_set;
    g.fb_gate = gate;
    g.fb_depth = depth;
    if (compare_b3d)
        g.fb_b3d = b3d;
}

// One run of whole pixels (x0..x1, y0..y1 inclusive) of a line as a plane-interpolated quad.
void line_run(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint16_t colour, int32_t semi)
{
    GlState &g = g_gl;
    flat_batch_enter(semi, 0, 0, 0, false, 8185, kSiteLineBreak, kSiteLineFull);
    // The mask bit sits in bit 0 and the flags are doubled above it: with the mask set this is 1 +
    // 2 x 262144 = 524289, which a float holds exactly.
    const float code = float(g.mask_set) + 2.0f * float(kCodePlanar);
    // The run's last pixel is inclusive but a quad's far edge is not, hence the + 1: the single
    // pixel 5..5 becomes a quad from 5 to 6.
    const float ax = float(x0), ay = float(y0), bx = float(x1 + 1), by = float(y1 + 1);
    FlatVertex *v = g_glbuf.fb + g.fb_n;
    put_vertex(v[0], ax, ay, colour, code);
    put_vertex(v[1], bx, ay, colour, code);
    put_vertex(v[2], ax, by, colour, code);
    put_vertex(v[3], bx, ay, colour, code);
    put_vertex(v[4], ax, by, colour, code);
    put_vertex(v[5], bx, by, colour, code);
    g.fb_n += 6;
}

} // namespace

// Full intensity 31 gives 248 / 255 with accurate blending and exactly 1.0 without it.
float basis(int32_t k) { return g_gl.accurate_blend ? float(k * 8) / 255.0f : float(k) / 31.0f; }

// Batches one triangle; another mode or vertex count returns before anything is flushed. The
// waiting textured batch is drawn first to keep submission order, and pending CPU writes reach GL
// before the triangle does.
void gpu_geometry(int32_t mode, const int32_t *x, const int32_t *y, const uint16_t *colour, int32_t n, int32_t semi)
{
    GlState &g = g_gl;
    if (mode != GL_TRIANGLES || n != 3)
        return;
    batch_site_note(0, kSiteUntexArrives);
    flush_tex_batch_impl();
    flush_cpu_upload();
    mark_prim_dirty(x, y, n);
    const int32_t gate = bd_prim_gate(x, 3, 0);
    const int32_t depth = depth_mode_for(semi);
    // A due depth clear has to come before this triangle joins a batch, or it would be tested
    // against stale depth.
    if (depth == 1)
        depth_before_tri();
    const int32_t b3d = (g.bcls_on && g.pc_valid && g.pz_valid) ? 1 : 0;
    flat_batch_enter(semi, gate, depth, b3d, true, 8188, kSiteTriBreak, kSiteTriFull);
    // Runs after flat_batch_enter, so the overlap check sees the batch the triangle would really
    // join.
    if (depth == 1)
        depth_batch_enter(1, g.pc_x, g.pc_y);
    // Dithering needs all three: a shaded primitive, the guest's dither bit and the setting.
    const bool dither = g.prim_shaded && g.dither_bit && g.dither_mode;
    const bool planar = g.prim_rect || g.pc_valid;
    const float c = float((dither ? 131072 : 0) + (planar ? kCodePlanar : 0));
    // With dither, planar and the mask bit this gives 1 + 2 x (131072 + 262144) = 786433.
    const float code = float(g.mask_set) + 2.0f * c;
    // Taken only after both enter calls, because a flush in either changes fb_n.
    FlatVertex *v = g_glbuf.fb + g.fb_n;
    for (int i = 0; i < 3; i++)
        put_vertex(v[i], g.pc_valid ? g.pc_x[i] : float(x[i]), g.pc_valid ? g.pc_y[i] : float(y[i]), colour[i], code);
    // Works on the three vertices in place, so it must follow put_vertex; the log line after it
    // shows the adjusted values. fb_n advances last.
    depth_flat_vertices(v, depth);
    pgxp_tri_log_tri('G', depth, semi, &v[0].x, 6);
    g.fb_n += 3;
}

// Walks the line pixel by pixel and merges neighbours of equal colour along a row or column into
// runs, each drawn by line_run. A flat horizontal line is one quad; a shaded or slanted one splits
// where the colour or the row changes.
void gpu_line(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1, int32_t shaded, int32_t semi)
{
    batch_site_note(0, kSiteUntexArrives);
    flush_tex_batch_impl();
    flush_cpu_upload();
    const int32_t xs[2] = {x0, x1}, ys[2] = {y0, y1};
    mark_prim_dirty(xs, ys, 2);
    // Bit 15 is dropped so that it cannot leak into the channel arithmetic or the colour
    // comparison.
    c0 &= 0x7FFF;
    c1 &= 0x7FFF;
    const int32_t a[3] = {c0 & 0x1F, (c0 >> 5) & 0x1F, (c0 >> 10) & 0x1F};
    const int32_t d[3] = {(c1 & 0x1F) - a[0], ((c1 >> 5) & 0x1F) - a[1], ((c1 >> 10) & 0x1F) - a[2]};
    // The console's walk: both end points, one pixel per step along the major axis.
    const int32_t dx = std::abs(x1 - x0), dy = std::abs(y1 - y0);
    const int32_t sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
    // The longer axis sets the step count, at least 1 so that a line of a single point does not
    // divide by zero below.
    const int32_t steps = dx > dy ? (dx > 1 ? dx : 1) : (dy > 1 ? dy : 1);
    int32_t err = dx - dy, x = x0, y = y0;
    // The current run of pixels of one colour along one row or column.
    int32_t rx0 = x0, ry0 = y0, rx1 = x0, ry1 = y0;
    uint16_t rc = c0;
    bool run = false;
    for (int32_t k = 0;; k++) {
        // Interpolates from the start colour with truncating division, so k = steps lands exactly
        // on the end colour. Red from 0 to 31 over 10 steps is 155 / 10 = 15 at k = 5.
        const uint16_t col = shaded ? uint16_t((a[0] + k * d[0] / steps) | (a[1] + k * d[1] / steps) << 5 |
                                               (a[2] + k * d[2] / steps) << 10)
                                    : c0;
        // A run grows at either end, since the walk may go left or up. Once it is wider than one
        // pixel it can no longer grow as a column, which keeps it a rectangle with no extra
        // pixels.
        const bool joins = run && col == rc &&
                           ((y == ry0 && y == ry1 && (x == rx0 - 1 || x == rx1 + 1)) ||
                            (x == rx0 && x == rx1 && (y == ry0 - 1 || y == ry1 + 1)));
        if (joins) {
            rx0 = x < rx0 ? x : rx0;
            rx1 = x > rx1 ? x : rx1;
            ry0 = y < ry0 ? y : ry0;
            ry1 = y > ry1 ? y : ry1;
        } else {
            if (run)
                line_run(rx0, ry0, rx1, ry1, rc, semi);
            rx0 = rx1 = x;
            ry0 = ry1 = y;
            rc = col;
            run = true;
        }
        if (x == x1 && y == y1)
            break;
        // Both tests use this value from before either update, so one step can move diagonally.
        // Ties count as a move: from (0,0) to (4,2) the walk visits (1,1), (2,1), (3,2), (4,2),
        // which makes three runs.
        const int32_t e2 = 2 * err;
        if (e2 >= -dy) {
            err -= dy;
            x += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y += sy;
        }
    }
    // The loop draws a run only when the next one starts, so the last is still open here; a
    // one-point line is drawn solely by this call.
    line_run(rx0, ry0, rx1, ry1, rc, semi);
}

// Clears a VRAM rectangle by scissor. The caller must have the target framebuffer bound and the
// scissor test enabled, as glClear ignores the box otherwise.
void fill_segment(int32_t x, int32_t y, int32_t w, int32_t h, float r, float gr, float b)
{
    GlState &g = g_gl;
    int32_t cx0 = x, cy0 = y, cx1 = x + w - 1, cy1 = y + h - 1;
    if (pass_clip(&cx0, &cy0, &cx1, &cy1)) {
        // A render pass's line runs stop at its rectangle, as its triangles do.
        x = cx0;
        y = cy0;
        w = cx1 - cx0 + 1;
        h = cy1 - cy0 + 1;
    }
    // Clipping can leave nothing, and glScissor rejects negative sizes.
    if (w <= 0 || h <= 0)
        return;
    const int32_t s = g.hr_scale;
    glScissor(x * s, y * s, w * s, h * s);
    // Alpha 0 and stencil 0 go together: stencil bit 0 mirrors the mask bit held in alpha. The
    // stencil mask is opened because glClear obeys it.
    glClearColor(r, gr, b, 0.0f);
    glClearStencil(0);
    glStencilMask(0xFF);
    glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    int32_t x1 = x + w - 1, y1 = y + h - 1;
    // Dirty rectangles stay inside the 1024 x 512 VRAM even when the fill reaches past it.
    x1 = x1 > 1023 ? 1023 : x1;
    y1 = y1 > 511 ? 511 : y1;
    rect_add(g.pack_dirty, x, y, x1, y1);
    // The CPU copy is marked stale only when CPU VRAM is not the authority and the 24-bit upload
    // skip is off.
    if (!g.cpu_auth_dual && !g.hd_native_authority && !g.depth24_skip_up)
        rect_add(g.cpu_dirty, x, y, x1, y1);
}

} // namespace glr

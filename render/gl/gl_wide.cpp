// gl_wide: the native-wide surfaces (one per display buffer, wider than VRAM, for native widescreen):
// their allocation under the GPU limit, which draws reach them and how (side margins, stretched
// backdrop), their mask stencils kept in step through per-surface dirty rectangles, their clears and
// read-outs, and the splice of the 4:3 centre that the high-resolution surface drew. Owns the slots'
// renderbuffers, scales and dirty rectangles and the widescreen counters; the context's thread only.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "geometry/widescreen.h"
#include "render/gl/gl_host.h"
#include "render/gl/gl_internal.h"
#include "render/gl/gl_pass_internal.h"
#include "render/gl/gl_post.h"

namespace glr {

namespace {

// Slot numbers 0 to 3 index these arrays and also the wide_fbo, wide_tex and wide_base arrays in
// g_gl. The two halves describe the same surface, so whatever fills, swaps or frees a slot must
// change both.
struct WideState {
    GLuint rb[4];                        // depth-stencil renderbuffer of each slot
    int32_t as[4];                       // scale each slot was allocated at (0 free)
    int32_t wx0[4], wy0[4], wx1[4], wy1[4]; // dirty stencil rectangle per slot, surface columns, x1/y1 exclusive
    int32_t band0[4], band1[4];          // lines presented from each slot since it was made (dynamic resolution)
    // wst_px is counted in unscaled surface pixels: a rebuilt rectangle of 100 by 50 adds 5,000 at
    // any output scale.
    uint64_t wst_rebuilds, wst_px, wst_deferred;
    uint64_t creates;                    // surfaces created
    uint64_t direct_draws, queued_draws; // wide draws made at once / handed to the window queue
    uint64_t bdg_applied;                // draws with a stretch other than 1
    uint64_t bdg_applied_mark, bdg_prims_mark; // the counts at the last present
    GlBackdropDiag bdg_frame;            // the last presented frame's, published at its present
    int32_t bd_gate;                     // gate of the last direct wide draw
    // A non-zero phase_mode takes the layer's own backdrop answer. With 0, bd_prim_gate judges by
    // position instead, with phase_thresh as the tolerance in columns. A tex_edge_pct of 0 means
    // that gate 2 has no factor of its own.
    int32_t phase_mode, phase_thresh, tex_edge_pct;
    int32_t queue_env, full_env;         // PSX_GL_WIDE_QUEUE / PSX_GL_WIDE_STENCIL_FULL, -1 until read
    uint8_t refused_logged, scratch_logged;
};

constinit WideState s_wd = {
    .rb = {},
    .as = {},
    .wx0 = {},
    .wy0 = {},
    .wx1 = {},
    .wy1 = {},
    .band0 = {},
    .band1 = {},
    .wst_rebuilds = 0,
    .wst_px = 0,
    .wst_deferred = 0,
    .creates = 0,
    .direct_draws = 0,
    .queued_draws = 0,
    .bdg_applied = 0,
    .bdg_applied_mark = 0,
    .bdg_prims_mark = 0,
    .bdg_frame = {},
    .bd_gate = 0,
    .phase_mode = 1,
    .phase_thresh = 24,
    .tex_edge_pct = 0,
    .queue_env = -1,
    .full_env = -1,
    .refused_logged = 0,
    .scratch_logged = 0,
};

// Counted from the GPU core's thread while the render thread may draw.
constinit std::atomic<uint64_t> s_recovery{0};

// Free slots hold the name 0, so a zero fbo is refused explicitly; it would otherwise match the
// first free slot.
int32_t slot_of(GLuint fbo)
{
    for (int32_t i = 0; i < 4; i++)
        if (fbo && g_gl.wide_fbo[i] == fbo)
            return i;
    return -1;
}

// The rectangle is half open, so equal edges on either axis already mean that nothing is dirty.
bool rect_empty(int32_t i) { return s_wd.wx0[i] >= s_wd.wx1[i] || s_wd.wy0[i] >= s_wd.wy1[i]; }

void rect_zero(int32_t i) { s_wd.wx0[i] = s_wd.wy0[i] = s_wd.wx1[i] = s_wd.wy1[i] = 0; }

// Keeps one bounding box, so the area between two distant rectangles becomes dirty too:
// (0,0)-(10,10) merged with (100,50)-(120,60) gives (0,0)-(120,60). That costs extra rebuild work
// but loses no dirty pixel.
void rect_merge(int32_t i, int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
    // An empty input must not reach the minimum and maximum below, where its coordinates would
    // still stretch the box.
    if (x0 >= x1 || y0 >= y1)
        return;
    // An empty box is replaced, not merged: its zeros would pull every first rectangle out to the
    // corner at 0,0.
    if (rect_empty(i)) {
        s_wd.wx0[i] = x0, s_wd.wy0[i] = y0, s_wd.wx1[i] = x1, s_wd.wy1[i] = y1;
        return;
    }
    s_wd.wx0[i] = x0 < s_wd.wx0[i] ? x0 : s_wd.wx0[i];
    s_wd.wy0[i] = y0 < s_wd.wy0[i] ? y0 : s_wd.wy0[i];
    s_wd.wx1[i] = x1 > s_wd.wx1[i] ? x1 : s_wd.wx1[i];
    s_wd.wy1[i] = y1 > s_wd.wy1[i] ? y1 : s_wd.wy1[i];
}

// Frees the GL objects and marks the slot as unused, with a base of -1. It does not look at
// g.wide_cur; callers clear that themselves when it may name this surface.
void delete_slot(int32_t i)
{
    GlState &g = g_gl;
    delete_surface(&g.wide_tex[i], &s_wd.rb[i], &g.wide_fbo[i]);
    g.wide_base[i] = -1;
    s_wd.as[i] = 0;
    s_wd.band0[i] = s_wd.band1[i] = 0;
    rect_zero(i);
}

// A surface of g_wide_w x S by 512 x S cleared to colour 0 and stencil 0. Depth is cleared to far
// as well: drawing never tests against a value this surface did not write.
bool wide_alloc_surface(int32_t S, GLuint *tex, GLuint *rb, GLuint *fbo)
{
    GlState &g = g_gl;
    // Both sides are in allocated pixels. The caller checks them against the GPU limit beforehand,
    // since nothing here does.
    const int32_t w = g.wide_w * S, h = 512 * S;
    // Counted before the framebuffer is known to be complete, so a failed attempt is included.
    s_wd.creates++;
    *tex = make_tex(GL_RGBA8, w, h, GL_RGBA, GL_UNSIGNED_BYTE);
    p_glGenRenderbuffers(1, rb);
    p_glBindRenderbuffer(GL_RENDERBUFFER, *rb);
    p_glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, w, h);
    p_glBindRenderbuffer(GL_RENDERBUFFER, 0);
    if (!make_fbo(fbo, *tex, *rb)) {
        delete_surface(tex, rb, fbo);
        return false;
    }
    p_glBindFramebuffer(GL_FRAMEBUFFER, *fbo);
    // A scissor rectangle left over from an earlier draw would limit the clear to part of the
    // surface.
    glDisable(GL_SCISSOR_TEST);
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    // glClear honours the stencil write mask, and the stencil rebuild narrows that mask to one
    // bit. All eight are opened so that every stencil bit starts at 0.
    glStencilMask(0xFF);
    glClearStencil(0);
    glClearDepth(1.0);
    glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    // No framebuffer is bound on return, so a caller in the middle of drawing must bind its target
    // again.
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return true;
}

// Width of the 4:3 part in unscaled columns: a 428-column surface with an offset of 54 gives 320.
// Inconsistent settings can make it zero or negative, so users test the result first.
int32_t centre_width() { return g_gl.wide_w - 2 * g_gl.wide_off; }

// The widescreen layer's answers that whole-surface handling depends on (the recorded copies on the
// render thread).
bool layer_allows_fast() { return rth_ws_viewport_width() < 1 && !rth_ws_full_composite(); }

// The centre splice, the wide fast path and the split stencil rebuild all need the same conditions.
bool centre_mode()
{
    // wide_need spells out the same terms itself. If the two drift apart, draws in the centre
    // could be left out with no splice to put them back.
    const GlState &g = g_gl;
    return g.wide_fast && !g.view_enabled && layer_allows_fast();
}

// Gives the horizontal factor and the column it stretches about. That column is the middle of the
// 4:3 part in VRAM columns: base 320 and width 320 give 480. Factor 1 with centre 0 stands for no
// stretch.
void stretch_of(int32_t gate, float *scale, float *centre)
{
    const GlState &g = g_gl;
    const int32_t cw = centre_width();
    *scale = 1.0f;
    *centre = 0.0f;
    if (g.wide_w <= 0 || !g_ws_bd_stretch_on || !gate || cw <= 0 || 2 * g.wide_off > g.wide_w)
        return;
    // Without a set percentage the factor makes the 4:3 width fill the surface: 428 / 320 =
    // 1.3375. A percentage of 120 would give 1.2 instead.
    float k = g_ws_bd_stretch_pct > 0 ? float(g_ws_bd_stretch_pct) / 100.0f : float(g.wide_w) / float(cw);
    // Gate 2 travels to the program as a negative factor, so 1.3375 becomes -1.3375. Code that
    // asks whether a draw is stretched must therefore compare with 1, not test for a value above
    // 1.
    if (gate == 2) {
        if (s_wd.tex_edge_pct > 0)
            k = float(s_wd.tex_edge_pct) / 100.0f;
        k = -k;
    }
    *scale = k;
    *centre = float(cw) / 2.0f + float(g.wide_cur_base);
}

// Rows [y0, y0 + h) of a wide draw's scissor: the draw area's rows (clipped to VRAM).
void area_rows(int32_t *y0, int32_t *h)
{
    const GlState &g = g_gl;
    const int32_t a = g.area_y1 > 0 ? g.area_y1 : 0;
    // area_y2 is inclusive, hence the + 1. Rows -8 to 239 give start 0 and 240 rows; rows 16 to
    // 600 give start 16 and 496 rows. An area that ends above its start comes out as 0 rows.
    int32_t n = g.area_y2 + 1 <= 512 ? g.area_y2 - a + 1 : 512 - a;
    *y0 = a;
    *h = n > 0 ? n : 0;
}

// The first vertex is read unconditionally, so n must be at least 1. The stride counts floats, not
// bytes, and x is the first float of each vertex.
void extent_x(const float *v, int32_t n, int32_t stride, float *lo, float *hi)
{
    *lo = v[0];
    *hi = v[0];
    for (int32_t i = 1; i < n; i++) {
        const float x = v[size_t(i) * size_t(stride)];
        *lo = x < *lo ? x : *lo;
        *hi = x > *hi ? x : *hi;
    }
}

// Binds the current wide target for a direct draw and points the bound program's target uniforms
// (shift, tscale, xoff, xhalf) at it.
void wide_target_begin(int32_t xoff, const GLint loc[4])
{
    const GlState &g = g_gl;
    const int32_t S = g.out_scale;
    // Ablation mode 3 leaves the bound framebuffer alone: the draw costs the same work but lands
    // in the current target. wide_target_end tests the same mode so that the two stay paired.
    if (g.ws_ablate != 3)
        p_glBindFramebuffer(GL_FRAMEBUFFER, g.wide_cur);
    // Only window mode draws the wide surface with another shift and texture scale than the
    // high-resolution surface, so only there are these two uniforms changed here and put back
    // afterwards.
    if (g.hiw) {
        p_glUniform1f(loc[0], g.shift_hi);
        p_glUniform1i(loc[1], S);
    }
    glViewport(0, 0, g.wide_w * S, 512 * S);
    glEnable(GL_SCISSOR_TEST);
    int32_t y0 = 0, h = 0;
    area_rows(&y0, &h);
    // A render pass backs up only its own rows of the wide surface.
    int32_t px0 = 0, px1 = 1023, py1 = y0 + h - 1;
    // The last row is inclusive, hence the - 1 above and the + 1 here. The column limits that come
    // back are not used: they do not narrow the scissor, which spans the wide surface between its
    // view pads.
    if (pass_clip(&px0, &y0, &px1, &py1))
        h = py1 >= y0 ? py1 - y0 + 1 : 0;
    const int32_t w = g.wide_w - g.view_pad_left - g.view_pad_right;
    // The scissor works in pixels, so rows and columns are multiplied by the output scale. A pad
    // sum larger than the surface yields width 0, because a negative width is a GL error.
    glScissor(g.view_pad_left * S, y0 * S, (w > 0 ? w : 0) * S, h * S);
    p_glUniform1f(loc[2], float(xoff));
    p_glUniform1f(loc[3], float(g.wide_w) * 0.5f);
    perf_mirror_begin();
}

// Must follow wide_target_begin with the same program bound, since uniforms go to the current
// program. It restores the uniforms and the high-resolution target, but not the viewport and
// scissor, which stay as the wide draw set them.
void wide_target_end(const GLint loc[4], const GLint stretch[2])
{
    perf_mirror_end();
    const GlState &g = g_gl;
    // Draws to the high-resolution surface use the same programs. A stretch left in the uniforms
    // would distort them.
    p_glUniform1f(stretch[0], 1.0f);
    p_glUniform1f(stretch[1], 0.0f);
    if (g.hiw) {
        p_glUniform1f(loc[0], g.shift_hr);
        p_glUniform1i(loc[1], g.hr_scale);
    }
    // These are the values for the high-resolution surface: no column offset, and half of VRAM's
    // 1,024 columns.
    p_glUniform1f(loc[2], 0.0f);
    p_glUniform1f(loc[3], 512.0f);
    if (g.ws_ablate != 3)
        p_glBindFramebuffer(GL_FRAMEBUFFER, g.hr_fbo);
}

// The queue is on by default; only a value that starts with 0 turns it off. The environment is
// read at the first call and the answer is kept, so a later change has no effect.
bool queue_wanted()
{
    if (s_wd.queue_env < 0) {
        const char *e = std::getenv("PSX_GL_WIDE_QUEUE");
        s_wd.queue_env = (e && e[0] == '0') ? 0 : 1;
    }
    return s_wd.queue_env == 1;
}

// The opposite default to queue_wanted: off unless the value starts with 1. It is also read once.
bool stencil_full()
{
    if (s_wd.full_env < 0) {
        const char *e = std::getenv("PSX_GL_WIDE_STENCIL_FULL");
        s_wd.full_env = (e && e[0] == '1') ? 1 : 0;
    }
    return s_wd.full_env == 1;
}

} // namespace

// ---- Surfaces ----

GLuint wide_fbo_for(int32_t key)
{
    // Finds the surface of the display buffer at this base column, or creates it. A result of 0 is
    // an ordinary outcome that callers must handle: native wide is off, the size is refused, the
    // slots are full or the allocation failed.
    GlState &g = g_gl;
    if (g.wide_w <= 0 || g.raster_ok != 1)
        return 0;
    for (int32_t i = 0; i < 4; i++)
        if (g.wide_fbo[i] && g.wide_base[i] == key)
            return g.wide_fbo[i];
    // The limit is tested at the larger of the two scales although the surface is made at the
    // output scale. A size that could not be held at the allocation scale is thus refused from the
    // start.
    const int32_t scale = g.out_scale > g.alloc_scale ? g.out_scale : g.alloc_scale;
    // Widened to 64 bits before multiplying. For example, 640 columns at 32x need 20,480 pixels,
    // which a limit of 16,384 refuses. A limit of 0 or less skips the test.
    if (g.gl_max_dim > 0 &&
        (int64_t(g.wide_w) * scale > g.gl_max_dim || int64_t(512) * scale > g.gl_max_dim)) {
        // This path runs again on every request for a missing surface, so the message is printed
        // only once.
        if (!s_wd.refused_logged) {
            std::printf("velmorath: GL native-wide surface %dx%d at %dx exceeds the GPU limit %d; presenting 4:3\n",
                        g.wide_w * scale, 512 * scale, scale, g.gl_max_dim);
            std::fflush(stdout);
            s_wd.refused_logged = 1;
        }
        return 0;
    }
    int32_t i = 0;
    while (i < 4 && g.wide_fbo[i])
        i++;
    if (i == 4)
        return 0; // no slot is evicted: a fifth display buffer presents 4:3
    const int32_t S = g.out_scale > 0 ? g.out_scale : 1;
    GLuint tex = 0, rb = 0, fbo = 0;
    // The slot is filled in only after success, so a failure leaves it free for the next request.
    if (!wide_alloc_surface(S, &tex, &rb, &fbo))
        return 0;
    g.wide_tex[i] = tex;
    g.wide_fbo[i] = fbo;
    s_wd.rb[i] = rb;
    s_wd.as[i] = S;
    g.wide_base[i] = key;
    // The fresh surface is cleared in colour and stencil alike, so the two agree and nothing is
    // dirty. The presented band belonged to the slot's former surface.
    s_wd.band0[i] = s_wd.band1[i] = 0;
    rect_zero(i);
    return fbo;
}

void wide_free_all()
{
    GlState &g = g_gl;
    // Queued draws still refer to these surfaces, so they must run before the names are deleted.
    // That needs a live context and a working rasteriser.
    if (g.ctx && g.raster_ok == 1)
        hiw_flush_queue();
    wide_release();
}

// Frees without flushing; wide_free_all is the entry that runs the queue first.
void wide_release()
{
    GlState &g = g_gl;
    for (int32_t i = 0; i < 4; i++) {
        // Without a context no GL call may be made, so the names are only forgotten by the
        // assignments below.
        if (g.ctx)
            delete_slot(i);
        g.wide_fbo[i] = g.wide_tex[i] = 0;
        s_wd.rb[i] = 0;
        g.wide_base[i] = -1;
        s_wd.as[i] = 0;
        rect_zero(i);
    }
    // The current target named one of the surfaces just released. Zero makes wide_need turn down
    // further wide draws.
    g.wide_cur = 0;
}

// Returns 0 both for a free slot and for an index out of range.
int32_t wide_slot_scale(int32_t i) { return i >= 0 && i < 4 ? s_wd.as[i] : 0; }

// ---- Slots across a dynamic-resolution step ----

void wide_note_present_band(int32_t i, int32_t y, int32_t h)
{
    if (i < 0 || i > 3 || g_gl.alloc_scale < 1)
        return;
    // Clipped to VRAM's 512 rows: y 400 with height 240 records rows 400 to 512.
    const int32_t a = y > 0 ? y : 0, b = y + h < 512 ? y + h : 512;
    if (a >= b)
        return;
    if (s_wd.band0[i] >= s_wd.band1[i]) {
        s_wd.band0[i] = a, s_wd.band1[i] = b;
        return;
    }
    // One span covers everything presented so far: rows 0 to 240 and then 256 to 496 become 0 to
    // 496, including the gap.
    s_wd.band0[i] = a < s_wd.band0[i] ? a : s_wd.band0[i];
    s_wd.band1[i] = b > s_wd.band1[i] ? b : s_wd.band1[i];
}

// A slot with nothing recorded, or a bad index, reports all 512 rows, so a caller that goes by the
// band does not leave out rows for lack of a record.
void wide_slot_band(int32_t i, int32_t *y0, int32_t *y1)
{
    const bool any = i >= 0 && i < 4 && s_wd.band0[i] < s_wd.band1[i];
    *y0 = any ? s_wd.band0[i] : 0;
    *y1 = any ? s_wd.band1[i] : 512;
}

// Creates a surface without touching any slot, so a failure leaves the existing picture in use. On
// success the caller owns the three names until it hands them to a slot.
bool wide_slot_alloc(int32_t s, GLuint *tex, GLuint *rb, GLuint *fbo)
{
    const GlState &g = g_gl;
    *tex = *rb = *fbo = 0;
    if (g.gl_max_dim > 0 && (int64_t(g.wide_w) * s > g.gl_max_dim || int64_t(512) * s > g.gl_max_dim))
        return false;
    // GL keeps old errors until they are read. They are drained here so that the check after the
    // allocation sees only errors raised by it.
    while (glGetError() != GL_NO_ERROR) {
    }
    if (!wide_alloc_surface(s, tex, rb, fbo))
        return false;
    // Running out of memory is reported as a GL error and need not make the framebuffer
    // incomplete, so success of the allocation alone is not enough.
    if (glGetError() == GL_NO_ERROR)
        return true;
    delete_surface(tex, rb, fbo);
    return false;
}

// Takes over the names and deletes the slot's former surface, so anything wanted from the old
// picture must be copied before. The base, presented band and dirty rectangle stay: they are in
// unscaled units and still apply.
void wide_slot_install(int32_t i, GLuint tex, GLuint rb, GLuint fbo, int32_t s)
{
    GlState &g = g_gl;
    // Read before the slot is overwritten, because the current target has to follow from the old
    // surface to the new one below.
    const GLuint old = g.wide_fbo[i];
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    delete_surface(&g.wide_tex[i], &s_wd.rb[i], &g.wide_fbo[i]);
    g.wide_tex[i] = tex;
    g.wide_fbo[i] = fbo;
    s_wd.rb[i] = rb;
    s_wd.as[i] = s;
    if (g.wide_cur == old)
        g.wide_cur = fbo;
}

void wide_slot_drop(int32_t i)
{
    GlState &g = g_gl;
    // Cleared before the slot is deleted, while the two names can still be compared.
    if (g.wide_cur && g.wide_cur == g.wide_fbo[i])
        g.wide_cur = 0;
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    delete_slot(i);
}

// Swaps names and scale with the caller's set; no GL object is made or freed. The base, band,
// dirty rectangle and g.wide_cur are left alone, so the caller has to adjust those that depend on
// the surface.
void wide_slot_exchange(int32_t i, WideSlotNames *n)
{
    GlState &g = g_gl;
    if (i < 0 || i > 3 || !n)
        return;
    const WideSlotNames was{g.wide_tex[i], g.wide_fbo[i], s_wd.rb[i], s_wd.as[i]};
    g.wide_tex[i] = n->tex;
    g.wide_fbo[i] = n->fbo;
    s_wd.rb[i] = n->rb;
    s_wd.as[i] = n->scale;
    *n = was;
}

// Overwrites the rectangle with no clipping and no merging, so it can shrink it as well as grow
// it. Coordinates must already lie within the surface; wst_add is the clipping variant.
void wst_set(int32_t i, int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
    if (i < 0 || i > 3)
        return;
    s_wd.wx0[i] = x0;
    s_wd.wy0[i] = y0;
    s_wd.wx1[i] = x1;
    s_wd.wy1[i] = y1;
}

// For a surface whose whole stencil can no longer be relied on. The next rebuild then covers every
// column and row.
void wst_whole(int32_t i)
{
    const GlState &g = g_gl;
    if (i < 0 || i > 3 || g.wide_w <= 0)
        return;
    rect_merge(i, 0, 0, g.wide_w, 512);
}

GLuint wide_slot_rb(GLuint fbo)
{
    const int32_t i = slot_of(fbo);
    return i >= 0 ? s_wd.rb[i] : 0;
}

// ---- Backdrop gate and the wide need of a draw ----

int32_t bd_prim_gate(const int32_t *x, int32_t n, int textured)
{
    // Decides how a primitive is stretched: 0 means not at all, and other values go to stretch_of
    // as the gate. In phase mode the layer's answer is passed on unchanged, so callers must not
    // assume just 0 or 1.
    const GlState &g = g_gl;
    if (g.wide_w < 1 || !g_ws_bd_stretch_on)
        return 0;
    // Untextured primitives take this answer before the recorded class is looked at, so neither
    // the tag nor the position test applies to them.
    if (!textured && rth_ws_flat_backdrop())
        return 1;
    // The layer judges the primitive the GPU core executes now: on the render thread its answer
    // came with the record (none taken counts as not backdrop, not tagged).
    const bool rt = on_render_thread();
    int32_t tagged = 0, backdrop = 0;
    const bool recorded = rt && rth_prim_class(&tagged, &backdrop);
    if (s_wd.phase_mode)
        return rt ? (recorded ? backdrop : 0) : psx_ws_prim_in_backdrop();
    const int32_t cw = centre_width();
    // A tagged primitive is never treated as backdrop in the position test.
    if (cw <= 0 || (rt ? (recorded && tagged) : psx_ws_prim_is_tagged()))
        return 0;
    // Every vertex must lie within the 4:3 part widened by the threshold. With base 0, width 320
    // and threshold 24 the range is -24 to 344, so a vertex at 350 yields 0.
    const int32_t t = s_wd.phase_thresh, lo = g.wide_cur_base - t, hi = g.wide_cur_base + cw + t;
    for (int32_t i = 0; i < (n == 2 ? 2 : n); i++)
        if (x[i] < lo || x[i] > hi)
            return 0;
    return 1;
}

int32_t wide_bd_phase_mode() { return s_wd.phase_mode; }

bool wide_centre_only() { return centre_mode(); }

// Decides whether a draw must also go to the wide surface and fills in how. It has side effects,
// as it counts stretched draws and marks the stencil dirty, so ask once per draw and make the draw
// when it returns true.
bool wide_need(int kind, const float *v, int32_t n, int32_t stride, int32_t gate, WideDraw *out)
{
    const GlState &g = g_gl;
    if (!g.wide_cur || g.ws_ablate == 1 || n < 1 || (kind == 2 && g.wide_suppress))
        return false;
    float scale = 1.0f, centre = 0.0f;
    stretch_of(gate, &scale, &centre);
    const int32_t cw = centre_width();
    // Kind 2 may take the shortcut whenever its factor is exactly 1, even with a gate set; the
    // other kinds need gate 0. A stretched draw must not be skipped, since it can reach the
    // margins from inside the centre.
    if (g.wide_fast && (kind == 2 ? scale == 1.0f : gate == 0) && layer_allows_fast() && !g.view_enabled &&
        cw > 0 && 2 * g.wide_off <= g.wide_w) {
        // The test leans towards drawing. With base 0 and width 320, a draw from 10 to 319 is
        // skipped, but one ending at 319.5 rounds up to 320 and is drawn.
        float lo = 0.0f, hi = 0.0f;
        extent_x(v, n, stride, &lo, &hi);
        // Inside the 4:3 centre: the present splices it from the high-resolution surface.
        if (std::floor(lo) >= float(g.wide_cur_base) && std::ceil(hi) < float(g.wide_cur_base + cw))
            return false;
    }
    if (scale != 1.0f)
        s_wd.bdg_applied++;
    // Turns VRAM columns into surface columns. With offset 54, base 320 and no view shift this is
    // -266, so column 320 lands on 54, the first column of the centre.
    out->xoff = g.wide_off + g.view_shift - g.wide_cur_base;
    out->scale = scale;
    out->centre = centre;
    out->gate = gate;
    wst_note_draw(g.wide_cur, v, n, stride, out->xoff, g.mask_check);
    return true;
}

// Any ablation mode forces the direct path, because that is where the modes are carried out.
bool wide_queue_wanted() { return g_gl.wide_cur && g_gl.ws_ablate == 0 && queue_wanted(); }

void wide_count_queued() { s_wd.queued_draws++; }

// Returns unscaled columns and rows, so the caller applies the output scale.
void wide_scissor(int32_t *x, int32_t *y, int32_t *w, int32_t *h)
{
    const GlState &g = g_gl;
    area_rows(y, h);
    // In window mode the full width is given, without taking off the view pads.
    if (g.hiw) {
        *x = 0;
        *w = g.wide_w;
        return;
    }
    *x = g.view_pad_left;
    const int32_t ww = g.wide_w - g.view_pad_left - g.view_pad_right;
    *w = ww > 0 ? ww : 0;
}

// Expects the flat program and n vertices to be bound already, because it only sets uniforms and
// state. d must come from wide_need, which has also marked the stencil dirty.
void wide_draw_flat_now(int32_t n, int32_t semi, int32_t mask, int32_t depth, int32_t b3d, const WideDraw &d)
{
    GlState &g = g_gl;
    // Depth tests and clears belong to the high-resolution surface's depth buffer: the margins are
    // drawn in submission order, as the console draws.
    if (depth == 2)
        return;
    s_wd.direct_draws++;
    s_wd.bd_gate = d.gate;
    const GLint loc[4] = {g.geo_uShift, g.geo_uTscale, g.geo_uXoff, g.geo_uXhalf};
    const GLint st[2] = {g.geo_uXscale, g.geo_uXcenter};
    wide_target_begin(d.xoff, loc);
    // Set after the target is ready and reset by wide_target_end, so the stretch lasts for this
    // one draw.
    p_glUniform1f(st[0], d.scale);
    p_glUniform1f(st[1], d.centre);
    apply_blend(semi);
    apply_mask_stencil(mask, g.mask_check);
    // Ablation mode 2 keeps all state changes but leaves out the draw, which separates the two
    // costs.
    if (g.ws_ablate != 2) {
        glDrawArrays(GL_TRIANGLES, 0, n);
        // The wide surface is presented with its own stencil as the bloom mask.
        bloom_mark_geo(semi, b3d, n);
    }
    wide_target_end(loc, st);
}

void wide_draw_tex_now(int32_t n, int32_t klass, int32_t mask, int32_t depth, int32_t b3d, const WideDraw &d)
{
    GlState &g = g_gl;
    if (depth == 2)
        return;
    s_wd.direct_draws++;
    s_wd.bd_gate = d.gate;
    GLint loc[4], st[2];
    // More than one texture program can be in use, so the locations are asked of the bound one.
    // They must be fetched before wide_target_begin, which writes through them.
    tex_bound_target_locations(loc);
    tex_bound_stretch_locations(st);
    wide_target_begin(d.xoff, loc);
    p_glUniform1f(st[0], d.scale);
    p_glUniform1f(st[1], d.centre);
    // Blend and mask stencil are not set here, unlike in the flat draw: the class and the mask
    // values are handed to the pass function instead.
    if (g.ws_ablate != 2)
        tex_draw_passes_ex(n, klass, mask, g.mask_check, 0, b3d);
    wide_target_end(loc, st);
}

// ---- Widescreen stencil targets ----

void wst_note_draw(GLuint target, const float *v, int32_t n, int32_t stride, int32_t xoff, int32_t check)
{
    const GlState &g = g_gl;
    const int32_t i = slot_of(target);
    // Draws made with the mask check on are not recorded, and neither are targets that are not a
    // wide slot.
    if (!target || n < 1 || check || i < 0)
        return;
    float lo = 0.0f, hi = 0.0f, ylo = v[1], yhi = v[1];
    extent_x(v, n, stride, &lo, &hi);
    for (int32_t k = 1; k < n; k++) {
        const float y = v[size_t(k) * size_t(stride) + 1];
        ylo = y < ylo ? y : ylo;
        yhi = y > yhi ? y : yhi;
    }
    // Padded by 2 columns on the left and 3 on the right. With x from 10.5 to 20.2 and an offset
    // of 54 the span is 62 to 78. The slack keeps pixels at the rounded edges inside.
    int32_t x0 = int32_t(std::floor(lo)) + xoff - 2, x1 = int32_t(std::ceil(hi)) + xoff + 3;
    int32_t y0 = int32_t(std::floor(ylo)) - 2, y1 = int32_t(std::ceil(yhi));
    x0 = x0 < 0 ? 0 : x0;
    x1 = x1 > g.wide_w ? g.wide_w : x1;
    y0 = y0 < 0 ? 0 : y0;
    // Capped before the padding is added: 240 becomes 243, while 600 becomes 509 + 3 = 512. A draw
    // wholly outside the surface ends up with crossed edges, and rect_merge drops it.
    y1 = (y1 < 509 ? y1 : 509) + 3;
    rect_merge(i, x0, y0, x1, y1);
}

// An index of -1, which slot_of gives for an unknown target, is ignored. Clipping comes before the
// merge so that the stored box stays within the surface.
void wst_add(int32_t i, int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
    const GlState &g = g_gl;
    if (i < 0 || i > 3)
        return;
    x0 = x0 < 0 ? 0 : x0;
    y0 = y0 < 0 ? 0 : y0;
    x1 = x1 > g.wide_w ? g.wide_w : x1;
    y1 = y1 > 512 ? 512 : y1;
    rect_merge(i, x0, y0, x1, y1);
}

void wst_rect(int32_t i, int32_t *x0, int32_t *y0, int32_t *x1, int32_t *y1)
{
    *x0 = s_wd.wx0[i & 3];
    *y0 = s_wd.wy0[i & 3];
    *x1 = s_wd.wx1[i & 3];
    *y1 = s_wd.wy1[i & 3];
}

// Wide stencil rebuilds go in pieces of at most 2,048 x 2,048, so that the scratch never has to
// outgrow what any GPU allows.
constexpr int32_t kStencilTile = 2048;

// Rebuilds the mask bit of the stencil from the picture. Each tile is copied to the scratch
// texture first, because a surface cannot be sampled while it is the draw target. Coordinates here
// are in allocated pixels, not surface columns.
void rebuild_target_stencil_tiled(GLuint fbo, int32_t W, int32_t H, int32_t x, int32_t y, int32_t w, int32_t h,
                                  int32_t tile_w, int32_t tile_h)
{
    GlState &g = g_gl;
    if (!clip_to(x, y, w, h, W, H) || !fbo)
        return;
    const int32_t tw0 = w < tile_w ? w : tile_w, th0 = h < tile_h ? h : tile_h;
    // If the scratch cannot grow, the stencil keeps its former contents.
    if (tw0 < 1 || th0 < 1 ||
        !stage_tex_grow(&g.scratch_tex, &g.scratch_fbo, &g.scratch_w, &g.scratch_h, tw0, th0,
                        "copy/stencil scratch", &s_wd.scratch_logged))
        return;
    for (int32_t ty = y; ty < y + h; ty += th0)
        for (int32_t tx = x; tx < x + w; tx += tw0) {
            // The last tile of a row or column takes what is left: 3,000 columns with tiles of
            // 2,048 go as 2,048 and 952.
            const int32_t tw = x + w - tx < tw0 ? x + w - tx : tw0;
            const int32_t th = y + h - ty < th0 ? y + h - ty : th0;
            // Blits obey the scissor too, and the previous round of this loop left one set for its
            // own tile.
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
            // Only the lowest bit is cleared and rewritten. The other stencil bits, which may
            // carry bloom marks, survive the rebuild.
            glStencilMask(1);
            glClearStencil(0);
            glClear(GL_STENCIL_BUFFER_BIT);
            // The bit starts at 0 and becomes 1 wherever the program lets a fragment through; the
            // test itself turns none away.
            glStencilFunc(GL_ALWAYS, 1, 1);
            glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
            // The picture is the source of the rebuild and must not be changed by it.
            glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
            p_glUseProgram(g.stencil_prog);
            p_glActiveTexture(GL_TEXTURE0);
            glBindTexture(GL_TEXTURE_2D, g.scratch_tex);
            // The tile was copied to the scratch's origin, so the program needs its position on
            // the surface to find the matching texel.
            p_glUniform2i(g.uStencilOff, tx, ty);
            p_glBindVertexArray(g.empty_vao);
            glDrawArrays(GL_TRIANGLES, 0, 3);
            glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        }
    // The offset goes back to 0,0 because the uniform keeps its value between uses of the program.
    p_glUseProgram(g.stencil_prog);
    p_glUniform2i(g.uStencilOff, 0, 0);
    default_state();
}

// Rebuilds what is dirty and clears the record. With split set, the 4:3 centre is put off and
// stays recorded, so a later call without split still covers it.
void wst_rebuild(int32_t i, int split)
{
    const GlState &g = g_gl;
    if (i < 0 || i > 3 || rect_empty(i) || !g.wide_fbo[i])
        return;
    // A slot kept at a larger allocation by a dynamic-resolution step holds its picture at the
    // output scale in the allocation's first rows and columns.
    const int32_t A = s_wd.as[i] > 0 ? s_wd.as[i] : 1, W = g.wide_w * A, H = 512 * A;
    // The allocation scale sizes the whole target, while the output scale places the rectangle. At
    // allocation 4 and output 2, dirty column 100 is pixel 200.
    const int32_t S = g.out_scale > 0 ? g.out_scale : A;
    const int32_t x0 = s_wd.wx0[i], y0 = s_wd.wy0[i], x1 = s_wd.wx1[i], y1 = s_wd.wy1[i];
    auto rebuild = [&](int32_t a, int32_t b) {
        if (a >= b)
            return;
        rebuild_target_stencil_tiled(g.wide_fbo[i], W, H, a * S, y0 * S, (b - a) * S, (y1 - y0) * S, kStencilTile,
                                     kStencilTile);
        s_wd.wst_rebuilds++;
        s_wd.wst_px += uint64_t(b - a) * uint64_t(y1 - y0);
    };
    const int32_t off = g.wide_off;
    // Splitting makes sense only when there are margins with a centre between them; otherwise the
    // whole rectangle is done at once.
    if (!split || !(off > 0 && off < g.wide_w - off)) {
        rebuild(x0, x1);
        rect_zero(i);
        return;
    }
    // Only the margins now; the centre is replaced by the next splice anyway.
    rebuild(x0, x1 < off ? x1 : off);
    // With width 428 and offset 54, a fully dirty slot rebuilds columns 0 to 54 and 374 to 428,
    // while 54 to 374 stays recorded.
    rebuild(x0 > g.wide_w - off ? x0 : g.wide_w - off, x1);
    const int32_t c0 = x0 > off ? x0 : off, c1 = x1 < g.wide_w - off ? x1 : g.wide_w - off;
    if (c0 < c1) {
        // Only the columns shrink. The dirty rows hold for the centre as before.
        s_wd.wx0[i] = c0;
        s_wd.wx1[i] = c1;
        s_wd.wst_deferred++;
    } else {
        rect_zero(i);
    }
}

// Brings the current wide stencil up to date before a draw that tests the mask. Without that,
// pixels written since the last rebuild would be tested against old mask bits.
void wide_stencil_ready()
{
    const GlState &g = g_gl;
    if (!g.wide_cur || !g.mask_check || g.out_scale <= 1 || stencil_full())
        return;
    const int32_t i = slot_of(g.wide_cur);
    if (i < 0 || rect_empty(i))
        return;
    // With the centre splice active nothing is rebuilt at this point; wide_rebuild_mask_stencils
    // handles those slots with a split rebuild.
    if (centre_mode())
        return;
    // Queued draws change the picture from which the stencil is derived, so they have to land
    // first.
    hiw_flush_queue();
    wst_rebuild(i, 0);
}

void wide_rebuild_mask_stencils()
{
    const GlState &g = g_gl;
    for (int32_t i = 0; i < 4; i++) {
        if (!g.wide_fbo[i])
            continue;
        const int32_t S = s_wd.as[i] > 0 ? s_wd.as[i] : 1;
        // At output scale 1 the dirty rectangle is not consulted: the whole surface is rebuilt on
        // each call and the record is cleared.
        if (g.out_scale <= 1) {
            rebuild_target_stencil_tiled(g.wide_fbo[i], g.wide_w * S, 512 * S, 0, 0, g.wide_w * S, 512 * S, kStencilTile,
                                         kStencilTile);
            rect_zero(i);
            continue;
        }
        // The full mode works by widening the dirty rectangle to the whole surface. The minimum
        // and maximum below only let it grow, never shrink.
        if (stencil_full() && g.wide_w > 0) {
            if (rect_empty(i)) {
                s_wd.wx0[i] = 0, s_wd.wy0[i] = 0, s_wd.wx1[i] = g.wide_w, s_wd.wy1[i] = 512;
            } else {
                s_wd.wx0[i] = s_wd.wx0[i] < 0 ? s_wd.wx0[i] : 0;
                s_wd.wy0[i] = s_wd.wy0[i] < 0 ? s_wd.wy0[i] : 0;
                s_wd.wx1[i] = s_wd.wx1[i] > g.wide_w ? s_wd.wx1[i] : g.wide_w;
                s_wd.wy1[i] = s_wd.wy1[i] > 511 ? s_wd.wy1[i] : 512;
            }
        }
        wst_rebuild(i, centre_mode() && !stencil_full() ? 1 : 0);
    }
}

// Copies running totals without resetting them, so a caller that wants a rate must keep the
// previous values. A null pointer is ignored.
void wide_stats(GlWideStats *out)
{
    if (!out)
        return;
    out->surfaces_created = s_wd.creates;
    out->direct_draws = s_wd.direct_draws;
    out->queued_draws = s_wd.queued_draws;
    out->stretched_draws = s_wd.bdg_applied;
    out->stencil_rebuilds = s_wd.wst_rebuilds;
    out->stencil_pixels = s_wd.wst_px;
    out->stencil_deferred = s_wd.wst_deferred;
    out->last_gate = s_wd.bd_gate;
}

// ---- The 4:3 centre ----

void wide_note_centre(int32_t base, int32_t y, int32_t h)
{
    const GlState &g = g_gl;
    const int32_t cw = centre_width();
    // In window mode the splice copies the tile's stencil too; there the wide surface's own marks hold.
    if (g.hiw || !centre_mode() || cw <= 0)
        return;
    // The high-resolution texture may be larger than the part in use. With an allocation of 8 and
    // a scale of 4 the factor is 2, so the texture spans 2,048 by 1,024 VRAM units and base and y
    // still address the right texels.
    const float k2 = (g.hr_scale > 0 && g.hr_scale < g.hr_alloc) ? float(g.hr_alloc) / float(g.hr_scale) : 1.0f;
    postfx_note_center(g.hr_fbo, g.hr_tex, 1024.0f * k2, 512.0f * k2, base, y, cw, h, g.wide_off, g.wide_w);
}

// Copies the centre from the high-resolution surface, or from window tiles, into the wide one. x0
// is the VRAM column of the display buffer. All 512 rows are copied, and both framebuffer bindings
// are 0 afterwards.
void wide_blit_center(GLuint wide_fbo, int32_t x0)
{
    GlState &g = g_gl;
    const int32_t cw = centre_width(), off = g.wide_off;
    if (!centre_mode() || g.wide_w <= 0 || cw <= 0)
        return;
    const int32_t i = slot_of(wide_fbo);
    // The copied picture no longer matches the stencil in the centre, so those columns become
    // dirty over all rows. A rectangle already there is widened to include them, which also makes
    // its margin columns dirty from top to bottom.
    if (i >= 0) {
        const int32_t a = off > 0 ? off : 0, b = off + cw < g.wide_w ? off + cw : g.wide_w;
        if (!rect_empty(i)) {
            s_wd.wx0[i] = a < s_wd.wx0[i] ? a : s_wd.wx0[i];
            s_wd.wx1[i] = b > s_wd.wx1[i] ? b : s_wd.wx1[i];
            s_wd.wy0[i] = 0;
            s_wd.wy1[i] = 512;
        } else {
            s_wd.wx0[i] = a, s_wd.wx1[i] = b, s_wd.wy0[i] = 0, s_wd.wy1[i] = 512;
        }
    }
    const int32_t s = g.out_scale > 0 ? g.out_scale : 1, hs = g.hr_scale > 0 ? g.hr_scale : 1;
    // The centre cannot read past VRAM's last column.
    const int32_t end = x0 + cw < 1024 ? x0 + cw : 1024;
    // A base of 800 with width 320 ends at 1,024, so 224 columns are copied and the rest of the
    // centre keeps what it held.
    if (x0 < 0 || x0 >= end)
        return;
    // The stencil comes along only in window mode with bcls_on set, and only from tiles; the
    // copies from the high-resolution surface carry colour alone.
    const GLbitfield mask = GL_COLOR_BUFFER_BIT | ((g.bcls_on && g.hiw) ? GL_STENCIL_BUFFER_BIT : 0);
    glDisable(GL_SCISSOR_TEST);
    p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, wide_fbo);
    auto from_tile = [&](int32_t k) {
        GLuint tex = 0, fbo = 0;
        int32_t t0 = 0, t1 = 0;
        if (!hiw_tile(k, &tex, &fbo, &t0, &t1))
            return;
        // Copies just the overlap of tile and centre. With a tile from 256, x0 320, offset 54 and
        // scale 2, the source starts at pixel 128 of the tile and the destination at pixel 108.
        const int32_t lo = t0 > x0 ? t0 : x0, hi = t1 < end ? t1 : end;
        if (lo >= hi)
            return;
        p_glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
        p_glBlitFramebuffer((lo - t0) * s, 0, (hi - t0) * s, 512 * s, (lo - x0 + off) * s, 0, (hi - x0 + off) * s,
                            512 * s, mask, GL_NEAREST);
    };
    if (!g.hiw) {
        p_glBindFramebuffer(GL_READ_FRAMEBUFFER, g.hr_fbo);
        p_glBlitFramebuffer(x0 * s, 0, end * s, 512 * s, off * s, 0, (off + end - x0) * s, 512 * s, mask, GL_NEAREST);
    } else {
        const int32_t t = hiw_ensure(x0, end);
        // The target and scissor state are set again because hiw_ensure may have changed them.
        p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, wide_fbo);
        glDisable(GL_SCISSOR_TEST);
        if (t >= 0) {
            from_tile(t);
        } else {
            // No single tile covers the range. The high-resolution surface is scaled in first as a
            // base, and the tiles are laid over it afterwards; in the other order the base would
            // erase them.
            p_glBindFramebuffer(GL_READ_FRAMEBUFFER, g.hr_fbo);
            p_glBlitFramebuffer(x0 * hs, 0, end * hs, 512 * hs, off * s, 0, (off + end - x0) * s, 512 * s,
                                GL_COLOR_BUFFER_BIT, GL_NEAREST);
            for (int32_t k = 0; k < 4; k++)
                from_tile(k);
        }
    }
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
}

// ---- A full-width rectangle across the wide surface ----

void wide_full_rect(int32_t y, int32_t y1, uint16_t colour, int32_t semi)
{
    GlState &g = g_gl;
    if (g.ws_ablate == 1 || !g.wide_cur || g.wide_w <= 0)
        return;
    // The stencil is brought up to date, and the queue run, before this rectangle changes the
    // picture, so both see the draws that came earlier.
    wide_stencil_ready();
    hiw_flush_queue();
    // Without the mask check the rows count as dirty, by the same rule as in wst_note_draw.
    if (!g.mask_check)
        wst_add(slot_of(g.wide_cur), 0, y, g.wide_w, y1);
    // The colour is 15-bit, with red in the lowest five bits: 0x001F gives full red and no green
    // or blue.
    const float r = basis(colour & 31), gg = basis((colour >> 5) & 31), b = basis((colour >> 10) & 31);
    const float code = float(g.mask_set);
    const float w = float(g.wide_w), fy0 = float(y), fy1 = float(y1);
    const FlatVertex v[6] = {{0, fy0, r, gg, b, code},  {w, fy0, r, gg, b, code}, {0, fy1, r, gg, b, code},
                             {w, fy0, r, gg, b, code}, {0, fy1, r, gg, b, code}, {w, fy1, r, gg, b, code}};
    const int32_t S = g.out_scale;
    if (g.ws_ablate != 3)
        p_glBindFramebuffer(GL_FRAMEBUFFER, g.wide_cur);
    glViewport(0, 0, g.wide_w * S, 512 * S);
    glEnable(GL_SCISSOR_TEST);
    int32_t ry = 0, rh = 0;
    area_rows(&ry, &rh);
    // Spans the full width, pads included, unlike wide_target_begin. Only the rows follow the draw
    // area.
    glScissor(0, ry * S, g.wide_w * S, rh * S);
    apply_blend(semi);
    apply_mask_stencil(g.mask_set, g.mask_check);
    p_glUseProgram(g.geo_prog);
    if (g.hiw) {
        p_glUniform1f(g.geo_uShift, g.shift_hi);
        p_glUniform1i(g.geo_uTscale, S);
    }
    // Vertices are already in surface columns, so the offset is 0. The stretch uniforms are not
    // touched: this relies on wide_target_end having left them at 1 and 0.
    p_glUniform1f(g.geo_uXoff, 0.0f);
    p_glUniform1f(g.geo_uXhalf, w * 0.5f);
    p_glBindVertexArray(g.geo_vao);
    p_glBindBuffer(GL_ARRAY_BUFFER, g.geo_vbo);
    p_glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(sizeof v), v, GL_STREAM_DRAW);
    if (g.ws_ablate != 2) {
        glDrawArrays(GL_TRIANGLES, 0, 6);
        // As the same rectangle does on the high-resolution surface: opaque it removes the marks
        // under it (a backdrop must not keep last frame's glow in the margins), additive it marks.
        bloom_mark_geo(semi, 0, 6);
    }
    // Later draws with this program go to the high-resolution surface, so its values are put back
    // as in wide_target_end.
    if (g.hiw) {
        p_glUniform1f(g.geo_uShift, g.shift_hr);
        p_glUniform1i(g.geo_uTscale, g.hr_scale);
    }
    p_glUniform1f(g.geo_uXoff, 0.0f);
    p_glUniform1f(g.geo_uXhalf, 512.0f);
    p_glBindBuffer(GL_ARRAY_BUFFER, 0);
    default_state();
}

// ---- Clears and read-outs of the wide surfaces ----

namespace {

// Mixed units: y and h are VRAM rows and are scaled here, while x and w are already output pixels.
// The caller works out the pixel columns.
void wide_clear_rows(GLuint fbo, int32_t y, int32_t h, uint16_t colour, int32_t x, int32_t w)
{
    const GlState &g = g_gl;
    const int32_t K = g.out_scale > 0 ? g.out_scale : 1;
    // Clipped to the surface: y 500 with height 20 at scale 2 gives pixel rows 1,000 to 1,024
    // instead of 1,040.
    const int32_t r0 = y * K > 0 ? y * K : 0, r1 = (y + h) * K < 512 * K ? (y + h) * K : 512 * K;
    if (r0 >= r1 || w <= 0)
        return;
    p_glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glViewport(0, 0, K * g.wide_w, 512 * K);
    glEnable(GL_SCISSOR_TEST);
    glScissor(x, r0, w, r1 - r0);
    glClearColor(basis(colour & 31), basis((colour >> 5) & 31), basis((colour >> 10) & 31),
                 (colour & 0x8000) ? 1.0f : 0.0f);
    // Bit 15 of the colour goes to both alpha and the stencil, so the two agree after the clear
    // and no dirty mark is needed.
    glClearStencil((colour & 0x8000) ? 1 : 0);
    // With the whole mask open, the clear also removes any bloom marks in these rows.
    glStencilMask(0xFF);
    glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

void timed_end(uint64_t t0)
{
    GlState &g = g_gl;
    // A missing host or a frequency of 0 becomes a divisor of 1, which avoids a division by zero.
    const uint64_t f = g.host ? g.host->perf_frequency() : 0;
    g.cw_wide_ms += double(perf_now() - t0) * 1000.0 / double(f ? f : 1);
}

// Only looks up. Unlike wide_fbo_for it creates nothing, so a read-out of an unknown buffer fails
// instead of producing an empty surface.
int32_t find_slot(int32_t base)
{
    const GlState &g = g_gl;
    for (int32_t i = 0; i < 4; i++)
        if (g.wide_fbo[i] && g.wide_base[i] == base)
            return i;
    return -1;
}

// Reads rows [r0, r0 + rows) of slot i as ARGB with alpha forced opaque.
bool read_rows(int32_t i, int32_t r0, int32_t rows, uint32_t *out, size_t pitch_px)
{
    const GlState &g = g_gl;
    const int32_t W = (g.out_scale > 0 ? g.out_scale : 1) * g.wide_w;
    // GL writes tightly packed rows here, and the copy below spreads them to the caller's pitch,
    // which may be wider.
    uint32_t *tmp = static_cast<uint32_t *>(std::malloc(size_t(W) * size_t(rows) * 4));
    if (!tmp)
        return false;
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, g.wide_fbo[i]);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glReadPixels(0, r0, W, rows, GL_BGRA, GL_UNSIGNED_BYTE, tmp);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    for (int32_t r = 0; r < rows; r++)
        for (int32_t x = 0; x < W; x++)
            out[size_t(r) * pitch_px + size_t(x)] = tmp[size_t(r) * size_t(W) + size_t(x)] | 0xFF000000u;
    std::free(tmp);
    return true;
}

} // namespace

void glb_wide_clear(int32_t base_x, int32_t y, int32_t h, uint16_t colour)
{
    GlState &g = g_gl;
    if (g.raster_ok != 1 || g.ws_ablate == 1)
        return;
    const uint64_t t0 = perf_now();
    g.cw_wide_clears++;
    // Draws still batched or queued were issued before this clear. Run later, they would paint
    // over it.
    batch_site_note(0, 7142);
    flush_tex_batch_impl();
    hiw_flush_queue();
    // May create the surface, so a clear can be the first thing that reaches a new display buffer.
    const GLuint fbo = wide_fbo_for(base_x);
    if (fbo) {
        const int32_t K = g.out_scale > 0 ? g.out_scale : 1;
        wide_clear_rows(fbo, y, h, colour, 0, K * g.wide_w);
    }
    timed_end(t0);
}

// Clears only the side margins and leaves the centre. Bit 0 of flags selects the left one and bit
// 1 the right one; with neither set, only the flushes happen.
void glb_wide_clear_margins(int32_t base_x, int32_t y, int32_t h, uint16_t colour, int32_t flags)
{
    GlState &g = g_gl;
    if (g.raster_ok != 1 || g.ws_ablate == 1 || g.wide_off < 1)
        return;
    const uint64_t t0 = perf_now();
    g.cw_wide_clears++;
    flush_both(7174, 7175);
    hiw_flush_queue();
    const GLuint fbo = wide_fbo_for(base_x);
    const int32_t K = g.out_scale > 0 ? g.out_scale : 1, m = K * g.wide_off;
    // The margins must leave a centre between them. At scale 2 with offset 54 and width 428 they
    // are pixels 0 to 108 and 748 to 856.
    if (fbo && 2 * m < K * g.wide_w) {
        if (flags & 1)
            wide_clear_rows(fbo, y, h, colour, 0, m);
        if (flags & 2)
            wide_clear_rows(fbo, y, h, colour, K * g.wide_w - m, m);
    }
    timed_end(t0);
}

// Returns the number of pixels written, or 0 if nothing was read. Rows start at y scaled to output
// pixels, and the caller's buffer must have room for all rows at its stride.
int32_t glb_render_wide_display(uint32_t *out, int32_t stride_bytes, int32_t base_x, int32_t y, int32_t h)
{
    GlState &g = g_gl;
    if (g.raster_ok != 1 || !g.ctx || g.wide_w <= 0 || !out || stride_bytes < 4)
        return 0;
    const int32_t i = find_slot(base_x);
    if (i < 0)
        return 0;
    // The order matters: pending draws and uploads go first, then the splice copies their result,
    // and only then are pixels read. A splice made earlier would miss them.
    flush_both(7238, 7239);
    flush_cpu_upload();
    hiw_flush_queue();
    wide_blit_center(g.wide_fbo[i], base_x);
    glFinish();
    const int32_t K = g.out_scale > 0 ? g.out_scale : 1, W = K * g.wide_w;
    const int32_t r0 = y * K > 0 ? y * K : 0;
    int32_t rows = h * K < 512 * K - r0 ? h * K : 512 * K - r0;
    // The stride has to hold a full surface row, as the copy always writes the whole width.
    if (rows <= 0 || stride_bytes / 4 < W)
        return 0;
    if (!read_rows(i, r0, rows, out, size_t(stride_bytes / 4)))
        return 0;
    return W * rows;
}

// Reads from the top of the surface with rows packed at the surface width. Capacity counts pixels;
// at 0 or below no limit is applied, so the buffer must then hold all 512 scaled rows.
int32_t glb_wide_dump_full(uint32_t *out, int32_t capacity, int32_t *out_w, int32_t *out_h, int32_t base_x)
{
    GlState &g = g_gl;
    if (g.raster_ok != 1 || !g.ctx || g.wide_w <= 0 || !out)
        return 0;
    const int32_t i = find_slot(base_x);
    if (i < 0)
        return 0;
    batch_site_note(0, 7290);
    flush_tex_batch_impl();
    flush_cpu_upload();
    hiw_flush_queue();
    wide_blit_center(g.wide_fbo[i], base_x);
    glFinish();
    const int32_t K = g.out_scale > 0 ? g.out_scale : 1, W = K * g.wide_w;
    int32_t rows = 512 * K;
    // Drops whole rows to fit: 856 columns and a capacity of 500,000 leave 584 rows. A capacity
    // below one row gives 0 and the call fails.
    if (capacity > 0 && int64_t(capacity) < int64_t(W) * rows)
        rows = capacity / W;
    if (rows < 1 || !read_rows(i, 0, rows, out, size_t(W)))
        return 0;
    if (out_w)
        *out_w = W;
    if (out_h)
        *out_h = rows;
    return W * rows;
}

} // namespace glr

using namespace glr;

// ---- Debug aids ----

// Called per triangle by the GPU core: no guard (it touches no GL). While the render thread owns the
// wide target, the main thread counts what it was told without that check.
void gl_renderer_note_wide_triangle_recovery(int recovered)
{
    const GlState &g = g_gl;
    if (!recovered || g.raster_ok != 1)
        return;
    // Relaxed order is enough, as the counter guards no other data and only its total matters.
    if ((g.rth_on && !on_render_thread()) || g.wide_cur)
        s_recovery.fetch_add(1, std::memory_order_relaxed);
}

uint64_t gl_renderer_wide_triangle_recovery_count()
{
    rth_guard("wide_triangle_recovery_count");
    return s_recovery.load(std::memory_order_relaxed);
}

void gl_renderer_set_ws_ablate(int32_t mode)
{
    rth_guard("set_ws_ablate");
    // Queued draws were accepted under the old mode, so they are run before it changes.
    if (g_gl.raster_ok == 1)
        hiw_flush_queue();
    // The unsigned cast turns negative modes into large numbers, so one comparison sends
    // everything outside 0 to 3 back to 0.
    g_gl.ws_ablate = uint32_t(mode) <= 3u ? mode : 0;
}

int32_t gl_renderer_get_ws_ablate() { return g_gl.ws_ablate; }

// A negative argument leaves its setting unchanged, so either one can be set alone.
void gl_renderer_set_backdrop_phase(int32_t mode, int32_t threshold)
{
    rth_guard("set_backdrop_phase");
    if (mode >= 0)
        s_wd.phase_mode = mode != 0 ? 1 : 0;
    if (threshold >= 0)
        s_wd.phase_thresh = threshold;
}

void glr::wide_backdrop_frame_end()
{
    const GlState &g = g_gl;
    WideState &w = s_wd;
    // The totals keep running, and the frame's share is the difference from the last mark: 130 now
    // against 100 then gives 30. The marks must move only after this.
    w.bdg_frame = GlBackdropDiag{0, 0, w.bdg_applied - w.bdg_applied_mark, g.bdg_prims - w.bdg_prims_mark,
                                 g.wide_cur ? 1 : 0, g.wide_cur_base, g.wide_w, g.wide_off};
    w.bdg_applied_mark = w.bdg_applied;
    w.bdg_prims_mark = g.bdg_prims;
}

void gl_renderer_backdrop_diag(GlBackdropDiag *out)
{
    rth_guard("backdrop_diag");
    *out = s_wd.bdg_frame;
    // The two settings are read as they are now, while the counts belong to the last presented
    // frame.
    out->phase_mode = s_wd.phase_mode;
    out->phase_threshold = s_wd.phase_thresh;
}

void gl_renderer_wide_stats(GlWideStats *out)
{
    rth_guard("wide_stats");
    wide_stats(out);
}

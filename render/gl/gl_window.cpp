// gl_window: the high-resolution window mode and the window queue. When the full-VRAM surface cannot
// reach the scale asked for (GPU limit, memory budget), VRAM stays at 1x and only the displayed
// columns live at the output scale, in at most four window tiles with framebuffers of their own.
// Batches that reach the tiles or a native-wide surface are queued and replayed in one pass per tile
// and one bind per wide target, before anything reads, copies into or depends on those surfaces;
// fills clear their rectangle in the tiles and copies are repeated in them at the output scale
// (gl_vram_ops.cpp); what reaches VRAM at 1x only (uploads) is brought into the tiles magnified from
// the 1x surface. Owns the tile table and the queue; the context's thread only.
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
    delete_surface(&t.tex, &t.rb, &t.fbo);
    t = HiwTile{};
}

// Stencil bit 0 of a rectangle of a tile from its colour alpha, in pieces of the scratch as it is.
void stencil_rebuild_rect(GLuint fbo, int32_t W, int32_t H, int32_t x, int32_t y, int32_t w, int32_t h)
{
    rebuild_target_stencil_tiled(fbo, W, H, x, y, w, h, g_gl.scratch_w, g_gl.scratch_h);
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
    // Depth cleared to far, stencil bit 0 rebuilt from the copied colour below; no bloom mark yet
    // (an older tile's marks come with its pixels).
    p_glBindFramebuffer(GL_FRAMEBUFFER, nt.fbo);
    glDisable(GL_SCISSOR_TEST);
    glClearDepth(1.0);
    glStencilMask(0xFF);
    glClearStencil(0);
    glClear(GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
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
                            GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT, GL_NEAREST);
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

} // namespace

bool hiw_active() { return g_gl.hiw && s_w.n > 0; }

void hiw_reset()
{
    s_w = WindowState{};
    hiw_discard_queue();
}

void hiw_free_all()
{
    GlState &g = g_gl;
    for (HiwTile &t : s_w.t)
        delete_tile(t);
    s_w.n = 0;
    // The window copy's scratch (gl_vram_ops.cpp) goes with the tiles.
    if (g.hiw_scratch_fbo)
        p_glDeleteFramebuffers(1, &g.hiw_scratch_fbo);
    if (g.hiw_scratch_tex)
        glDeleteTextures(1, &g.hiw_scratch_tex);
    g.hiw_scratch_fbo = g.hiw_scratch_tex = 0;
    g.hiw_scratch_w = g.hiw_scratch_h = 0;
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
    hiw_flush_queue();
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

GLuint hiw_tile_rb(GLuint fbo)
{
    for (int32_t i = 0; fbo && i < s_w.n; i++)
        if (s_w.t[i].fbo == fbo)
            return s_w.t[i].rb;
    return 0;
}

int32_t hiw_covering(int32_t x, int32_t w)
{
    for (int32_t i = 0; i < s_w.n; i++)
        if (s_w.t[i].x0 <= x && s_w.t[i].x1 >= x + w)
            return i;
    return -1;
}

namespace {

// One queued draw: drawn into the window tiles its draw area reaches and, with a wide target, into
// that native-wide surface, when the queue is replayed.
struct HiwQueueEntry {
    uint8_t kind;       // 1 textured, 2 untextured triangles
    int8_t semi;        // semi mode or batch class; -1 opaque
    uint8_t mask_set;
    uint8_t mask_check; // mask checking at queue time
    uint32_t vram_tex, palette_tex, hd_tex;
    int32_t ax1, ay1, ax2, ay2; // the draw area at queue time
    uint64_t first;             // first float in the vertex store
    int32_t count;              // vertices
    uint32_t wide_target;       // 0: tiles only
    int32_t xoff;
    float scale, centre;
    int32_t sx, sy, sw, sh;     // wide scissor, native pixels
    uint8_t depth;
    int8_t b3d;                 // the batch's bloom-source 3D flag
    uint32_t features;          // the textured program's optional paths
};

struct QueueState {
    HiwQueueEntry *e;
    int32_t n, cap;
    float *v;
    uint64_t vn, vcap;
    uint64_t cmds, flushes;
    int32_t depth_cur;
};

constinit QueueState s_q = {};

// Appends an entry with count x stride floats; null when the storage cannot grow.
HiwQueueEntry *hiw_enqueue(uint8_t kind, const float *v, int32_t count, int32_t stride)
{
    const GlState &g = g_gl;
    if (s_q.n == s_q.cap) {
        const int32_t cap = s_q.cap ? s_q.cap * 2 : 256;
        void *p = std::realloc(s_q.e, size_t(cap) * sizeof(HiwQueueEntry));
        if (!p)
            return nullptr;
        s_q.e = static_cast<HiwQueueEntry *>(p);
        s_q.cap = cap;
    }
    const uint64_t need = s_q.vn + uint64_t(count) * uint64_t(stride);
    if (need > s_q.vcap) {
        uint64_t cap = s_q.vcap ? s_q.vcap : 65536;
        while (cap < need)
            cap *= 2;
        void *p = std::realloc(s_q.v, size_t(cap) * sizeof(float));
        if (!p)
            return nullptr;
        s_q.v = static_cast<float *>(p);
        s_q.vcap = cap;
    }
    std::memcpy(s_q.v + s_q.vn, v, size_t(count) * size_t(stride) * sizeof(float));
    HiwQueueEntry &e = s_q.e[s_q.n++];
    e = HiwQueueEntry{};
    e.kind = kind;
    e.ax1 = g.area_x1;
    e.ay1 = g.area_y1;
    e.ax2 = g.area_x2;
    e.ay2 = g.area_y2;
    e.first = s_q.vn;
    e.count = count;
    e.depth = uint8_t(s_q.depth_cur);
    e.mask_check = uint8_t(g.mask_check ? 1 : 0);
    s_q.vn = need;
    s_q.cmds++;
    return &e;
}

void hiw_wide_set(HiwQueueEntry *e, const WideDraw &d)
{
    e->wide_target = g_gl.wide_cur;
    e->xoff = d.xoff;
    e->scale = d.scale;
    e->centre = d.centre;
    wide_scissor(&e->sx, &e->sy, &e->sw, &e->sh);
    wide_count_queued();
}

bool area_reaches_tiles()
{
    const GlState &g = g_gl;
    if (g.area_y1 > g.area_y2)
        return false;
    for (int32_t i = 0; i < s_w.n; i++)
        if (s_w.t[i].x0 <= g.area_x2 && g.area_x1 < s_w.t[i].x1)
            return true;
    return false;
}

// Queue or draw, after a batch went into the high-resolution surface: 1 when queued (with its wide
// part, if any); 0 when the caller draws the wide part, if needed, at once.
HiwQueueEntry *queue_or_not(uint8_t kind, const float *v, int32_t n, int32_t stride, bool wide)
{
    const GlState &g = g_gl;
    const bool qwide = wide && g.wide_cur && g.ws_ablate == 0;
    bool queue = false;
    if (hiw_active())
        queue = qwide || area_reaches_tiles();
    else
        queue = qwide && wide_queue_wanted();
    if (!queue)
        return nullptr;
    HiwQueueEntry *e = hiw_enqueue(kind, v, n, stride);
    if (!e)
        hiw_flush_queue(); // this draw then reaches no tile; its wide part is drawn at once
    return e;
}

void set_target(const GLint loc[4], float shift, int32_t tscale, float xoff, float xhalf)
{
    p_glUniform1f(loc[0], shift);
    p_glUniform1i(loc[1], tscale);
    p_glUniform1f(loc[2], xoff);
    p_glUniform1f(loc[3], xhalf);
}

// Binds the entry's program, vertices and textures (the previous entry's kind says what is bound);
// the target locations of that program go to loc, its stretch locations to st.
void replay_bind(const HiwQueueEntry &e, int *bound_kind, GLint loc[4], GLint st[2])
{
    GlState &g = g_gl;
    if (e.kind == 1) {
        use_tex_program(e.features);
        tex_bound_target_locations(loc);
        tex_bound_stretch_locations(st);
        if (*bound_kind != 1) {
            p_glBindVertexArray(g.tex_vao);
            p_glBindBuffer(GL_ARRAY_BUFFER, g.tex_vbo);
        }
        p_glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, e.vram_tex);
        p_glActiveTexture(GL_TEXTURE1);
        glBindTexture(GL_TEXTURE_2D, e.palette_tex);
        p_glActiveTexture(GL_TEXTURE2);
        glBindTexture(GL_TEXTURE_2D, e.hd_tex ? e.hd_tex : g.up_tex);
        p_glActiveTexture(GL_TEXTURE0);
        p_glUniform1i(g.uMaskset, e.mask_set);
        p_glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(e.count) * GLsizeiptr(sizeof(TexVertex)), s_q.v + e.first,
                       GL_STREAM_DRAW);
    } else {
        p_glUseProgram(g.geo_prog);
        loc[0] = g.geo_uShift, loc[1] = g.geo_uTscale, loc[2] = g.geo_uXoff, loc[3] = g.geo_uXhalf;
        st[0] = g.geo_uXscale, st[1] = g.geo_uXcenter;
        if (*bound_kind != 2) {
            p_glBindVertexArray(g.geo_vao);
            p_glBindBuffer(GL_ARRAY_BUFFER, g.geo_vbo);
        }
        p_glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(e.count) * GLsizeiptr(sizeof(FlatVertex)), s_q.v + e.first,
                       GL_STREAM_DRAW);
    }
    *bound_kind = e.kind;
}

// Draws a bound entry; depth says how (0 none, 1 tested, 2 depth clear). The bloom-source marks go
// with it, under the batch's own 3D flag, so that a tile or wide surface carries the marks the
// high-resolution surface got from the same batch.
void replay_draw(const HiwQueueEntry &e, int32_t depth)
{
    if (e.kind == 1) {
        depth_apply_ex(depth, 1);
        tex_draw_passes_ex(e.count, e.semi, e.mask_set, e.mask_check, 0, e.b3d);
        depth_restore_ex(depth, 1, e.count);
        return;
    }
    apply_blend(e.semi);
    apply_mask_stencil(e.mask_set, e.mask_check);
    depth_apply_ex(depth, 0);
    glDrawArrays(GL_TRIANGLES, 0, e.count);
    if (e.depth != 2) {
        bloom_mark_geo(e.semi, e.b3d, e.count);
        bcls_end_geo(e.semi, e.mask_set, e.mask_check);
    }
    depth_restore_ex(depth, 0, e.count);
}

} // namespace

void hiw_after_flat(int32_t n, int32_t semi, int32_t mask, int32_t depth, int32_t gate, int32_t b3d)
{
    GlState &g = g_gl;
    const float *v = &g_glbuf.fb[0].x;
    WideDraw d{};
    const bool wide = wide_need(2, v, n, 6, gate, &d);
    if (!wide && !hiw_active())
        return;
    s_q.depth_cur = depth;
    HiwQueueEntry *e = queue_or_not(2, v, n, 6, wide);
    s_q.depth_cur = 0;
    if (e) {
        e->semi = int8_t(semi);
        e->mask_set = uint8_t(mask);
        e->b3d = int8_t(b3d);
        if (wide && g.wide_cur && g.ws_ablate == 0) {
            hiw_wide_set(e, d);
            return;
        }
    }
    if (wide) {
        // The batch's vertices are still in the buffer bound for the high-resolution draw, unless
        // a flush of the queue above uploaded others.
        p_glUseProgram(g.geo_prog);
        p_glBindVertexArray(g.geo_vao);
        p_glBindBuffer(GL_ARRAY_BUFFER, g.geo_vbo);
        p_glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(sizeof(FlatVertex)) * n, g_glbuf.fb, GL_STREAM_DRAW);
        wide_draw_flat_now(n, semi, mask, depth, b3d, d);
    }
}

void hiw_after_tex(int32_t n, int32_t klass, int32_t mask, int32_t depth, int32_t gate, int32_t b3d,
                   uint32_t features, GLuint vram_tex, GLuint palette_tex, GLuint hd_tex)
{
    GlState &g = g_gl;
    const float *v = &g_glbuf.tb[0].x;
    WideDraw d{};
    const bool wide = wide_need(1, v, n, 27, gate, &d);
    if (!wide && !hiw_active())
        return;
    s_q.depth_cur = depth;
    HiwQueueEntry *e = queue_or_not(1, v, n, 27, wide);
    s_q.depth_cur = 0;
    if (e) {
        e->semi = int8_t(klass);
        e->mask_set = uint8_t(mask);
        e->b3d = int8_t(b3d);
        e->features = features;
        e->vram_tex = vram_tex;
        e->palette_tex = palette_tex;
        e->hd_tex = hd_tex;
        if (wide && g.wide_cur && g.ws_ablate == 0) {
            hiw_wide_set(e, d);
            return;
        }
    }
    if (wide) {
        use_tex_program(features);
        p_glBindVertexArray(g.tex_vao);
        p_glBindBuffer(GL_ARRAY_BUFFER, g.tex_vbo);
        p_glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(sizeof(TexVertex)) * n, g_glbuf.tb, GL_STREAM_DRAW);
        p_glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, vram_tex);
        p_glActiveTexture(GL_TEXTURE1);
        glBindTexture(GL_TEXTURE_2D, palette_tex);
        p_glActiveTexture(GL_TEXTURE2);
        glBindTexture(GL_TEXTURE_2D, hd_tex ? hd_tex : g.up_tex);
        p_glActiveTexture(GL_TEXTURE0);
        p_glUniform1i(g.uMaskset, mask);
        wide_draw_tex_now(n, klass, mask, depth, b3d, d);
    }
}

void hiw_flush_queue()
{
    GlState &g = g_gl;
    if (s_q.n == 0)
        return;
    s_q.flushes++;
    const int32_t S = g.out_scale;
    int bound_kind = 0;
    GLint loc[4], st[2];
    // Tiles: one pass per tile over the entries, so that each tile is bound once.
    if (hiw_active()) {
        for (int32_t t = 0; t < s_w.n; t++) {
            const HiwTile &tile = s_w.t[t];
            bool begun = false;
            for (int32_t k = 0; k < s_q.n; k++) {
                const HiwQueueEntry &e = s_q.e[k];
                const int32_t xa = e.ax1 > tile.x0 ? e.ax1 : tile.x0, xb = e.ax2 + 1 < tile.x1 ? e.ax2 + 1 : tile.x1;
                const int32_t ya = e.ay1 > 0 ? e.ay1 : 0, yb = e.ay2 < 511 ? e.ay2 : 511;
                if (xa >= xb || ya > yb)
                    continue;
                if (!begun) {
                    p_glBindFramebuffer(GL_FRAMEBUFFER, tile.fbo);
                    glViewport(0, 0, (tile.x1 - tile.x0) * S, 512 * S);
                    glEnable(GL_SCISSOR_TEST);
                    begun = true;
                }
                glScissor((xa - tile.x0) * S, ya * S, (xb - xa) * S, (yb - ya + 1) * S);
                replay_bind(e, &bound_kind, loc, st);
                set_target(loc, g.shift_hi, S, float(-tile.x0), float(tile.x1 - tile.x0) * 0.5f);
                replay_draw(e, e.depth);
                set_target(loc, g.shift_hr, g.hr_scale, 0.0f, 512.0f);
            }
        }
    }
    // Wide targets, one bind per change of target.
    GLuint bound = 0;
    for (int32_t k = 0; k < s_q.n; k++) {
        const HiwQueueEntry &e = s_q.e[k];
        // Depth belongs to the high-resolution surface: the margins are drawn in submission order.
        if (!e.wide_target || e.depth == 2)
            continue;
        if (e.wide_target != bound) {
            p_glBindFramebuffer(GL_FRAMEBUFFER, e.wide_target);
            glViewport(0, 0, g.wide_w * S, 512 * S);
            glEnable(GL_SCISSOR_TEST);
            bound = e.wide_target;
        }
        glScissor(e.sx * S, e.sy * S, e.sw * S, e.sh * S);
        replay_bind(e, &bound_kind, loc, st);
        set_target(loc, g.shift_hi, S, float(e.xoff), float(g.wide_w) * 0.5f);
        p_glUniform1f(st[0], e.scale);
        p_glUniform1f(st[1], e.centre);
        replay_draw(e, 0);
        p_glUniform1f(st[0], 1.0f);
        p_glUniform1f(st[1], 0.0f);
        set_target(loc, g.shift_hr, g.hr_scale, 0.0f, 512.0f);
    }
    p_glBindBuffer(GL_ARRAY_BUFFER, 0);
    default_state();
    s_q.n = 0;
    s_q.vn = 0;
}

void hiw_discard_queue()
{
    s_q.n = 0;
    s_q.vn = 0;
}

void hiw_queue_stats(uint64_t *queued, uint64_t *flushes)
{
    if (queued)
        *queued = s_q.cmds;
    if (flushes)
        *flushes = s_q.flushes;
}

void hiw_refresh(int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
    GlState &g = g_gl;
    if (!hiw_active())
        return;
    hiw_flush_queue();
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

void hiw_clear_rect(int32_t x, int32_t y, int32_t w, int32_t h, float r, float gr, float b)
{
    GlState &g = g_gl;
    if (w <= 0 || h <= 0 || !hiw_active())
        return;
    hiw_flush_queue();
    const int32_t S = g.out_scale;
    for (int32_t i = 0; i < s_w.n; i++) {
        const HiwTile &t = s_w.t[i];
        const int32_t a = x > t.x0 ? x : t.x0, e = x + w < t.x1 ? x + w : t.x1;
        if (a >= e)
            continue;
        p_glBindFramebuffer(GL_FRAMEBUFFER, t.fbo);
        glViewport(0, 0, (t.x1 - t.x0) * S, 512 * S);
        glEnable(GL_SCISSOR_TEST);
        glScissor((a - t.x0) * S, y * S, (e - a) * S, h * S);
        glClearColor(r, gr, b, 0.0f);
        glClearStencil(0);
        glStencilMask(0xFF);
        glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    }
    default_state();
}

void hiw_rebuild_stencils()
{
    const GlState &g = g_gl;
    hiw_flush_queue();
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

// gl_fgen_reproject: reprojection, frame generation's warp background. The newer real frame's picture
// is moved to where the camera will be at the generated frame's phase, by a depth grid rasterised
// once per real frame from the recorded triangles (inverse view depth, class and view per texel):
// rigid scenery is warped by the fitted camera motion, flat 2D pixels stay, moving HUD pixels come
// from the older frame, and independently moving objects are left to the objects-only replay. Owns
// its programs, buffers, the grid and its statistics. Render thread only (the statistics are atomic).
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "render/gl/gl_fgen_internal.h"
#include "render/gl/rt_ring.h"

namespace glr {

namespace {

constexpr uint64_t kVertexFirst = 0x50000; // floats: 65,536 vertices of 5 floats
// Keep this equal to the constant of the same name in the tick file: the marks found with it here
// choose the triangles whose positions the replay then takes from its own HUD interpolation.
constexpr float kHudDelta = 24.0f;
// Both limits are inclusive, so a 160 by 120 piece still counts as a patch and a 161 by 10 one
// does not.
constexpr int32_t kPatchW = 160, kPatchH = 120; // larger 2D pieces are scenery, not patches

// Holds the GL objects, the CPU-side mesh and the depth grid made from it. A GL name of 0 means
// not built yet. The grid outlives a call: it is redrawn only when its size or key changes, so
// generated frames at different phases can share it.
struct Reprojection {
    GLuint zprog, wprog, rprog;
    GLint z_uSize;
    GLint w_uZ, w_uZsize, w_uZs, w_uGrid, w_uSize, w_uOx, w_uView, w_uM, w_uSrc, w_uSrcOrg, w_uS, w_uDbg;
    GLint r_uSrc, r_uZ, r_uZsize, r_uOrg, r_uSrcOrg, r_uS, r_uPrev, r_uHasPrev, r_uDbg;
    // evao has no attributes enabled; it is bound for the warp and resolve draws, which read
    // nothing from vbo.
    GLuint vao, vbo, evao;
    float *v;
    uint64_t vcap; // floats
    uint32_t vn;   // vertices
    GLuint zfbo, ztex;
    int32_t zw, zh;
    // Tells which real frame the grid was built from. fg_reproject requires a width of at least 1,
    // so storing 0 here forces a rebuild.
    uint64_t key;
    // One byte per primitive of the capture the grid was last built from, filled by fg_hud_match
    // and lent to the replay through rp_needle.
    uint8_t *needle;
    uint32_t needle_n, needle_cap;
    int32_t dbg, noprev;
    uint8_t refused_logged;
    std::atomic<double> t_z, t_w;
    std::atomic<uint32_t> zn;
    std::atomic<uint64_t> frames, fallback;
};

constinit Reprojection s_rp{};

double ms_since(uint64_t t0) { return double(rt_now_ns() - t0) / 1e6; }

GLint loc(GLuint prog, const char *name) { return p_glGetUniformLocation(prog, name); }

// Appends one grid vertex; false when the array cannot grow.
bool push(float x, float y, float iz, float cls, float view)
{
    Reprojection &r = s_rp;
    // Capacity is counted in floats but vn in vertices, hence the factor of 5.
    const uint64_t need = uint64_t(r.vn + 1) * 5;
    if (need > r.vcap) {
        // Doubling keeps reallocations rare: 327,680 floats first, then 655,360, and so on. The
        // array is kept between grids, so later ones seldom grow it.
        uint64_t cap = r.vcap ? r.vcap * 2 : kVertexFirst;
        while (cap < need)
            cap *= 2;
        // The result goes to a temporary first, because a failed realloc leaves the old block
        // allocated and r.v must keep pointing at it.
        void *p = std::realloc(r.v, size_t(cap) * sizeof(float));
        if (!p)
            return false;
        r.v = static_cast<float *>(p);
        r.vcap = cap;
    }
    // Computed only after the possible reallocation, which may have moved the array.
    float *o = r.v + size_t(r.vn) * 5;
    o[0] = x;
    o[1] = y;
    o[2] = iz;
    o[3] = cls;
    o[4] = view;
    r.vn++;
    return true;
}

// Two class-0 triangles over a rectangle of grid texels.
bool rp_push_quad(float x0, float y0, float x1, float y1)
{
    // The two triangles share the diagonal from (x1, y0) to (x0, y1). If a push fails midway, the
    // vertices already added stay until the next build sets vn back to 0.
    return push(x0, y0, 0, 0, 0) && push(x1, y0, 0, 0, 0) && push(x0, y1, 0, 0, 0) && push(x1, y0, 0, 0, 0) &&
           push(x1, y1, 0, 0, 0) && push(x0, y1, 0, 0, 0);
}

// Adds the triangle with class 0 and no depth. The factor 2 is the grid's density of two texels
// per picture pixel, and xoff moves display-relative positions to their place in a wide picture.
bool push_flat_triangle(const FgPrim &p, float xoff)
{
    for (int k = 0; k < 3; ++k)
        if (!push((p.sx[k] + xoff) * 2, p.sy[k] * 2, 0, 0, 0))
            return false;
    return true;
}

// The rectangle is stored as left, top, right, bottom.
float rect_area(const float *r) { return (r[2] - r[0]) * (r[3] - r[1]); }

// One decoded log record. p points into the capture's own log, so it must not be used after that
// log changes or is freed.
struct Op {
    uint16_t op;
    uint32_t len;
    const uint32_t *p;
};

// A record is a 2-byte op, 2 bytes skipped here, a 4-byte payload length and then the payload. The
// header is read with memcpy, so it needs no particular alignment.
Op op_at(const FgCapture &c, uint32_t i)
{
    Op o{};
    const uint8_t *at = c.log + c.offsets[i];
    std::memcpy(&o.op, at, 2);
    std::memcpy(&o.len, at + 4, 4);
    o.p = reinterpret_cast<const uint32_t *>(at + 8);
    return o;
}

// These ranges must agree with the op numbers the replay uses. Ops 16 and 17, which the replay
// runs along with the rectangles, match neither test and add nothing to the grid.
bool is_rect(uint16_t op) { return op >= 13 && op <= 15; }
bool is_triangle(uint16_t op) { return (op >= 9 && op <= 12) || op == 28; }

// The flat patches of one capture: small 2D pieces (and everything drawn into a small drawing
// area), so that what the 2D layers cover is never warped.
bool push_patches(const FgCapture &c, float xoff, float a, bool skip_needles)
{
    const Reprojection &r = s_rp;
    for (uint32_t i = 0; i < c.count; ++i) {
        const Op o = op_at(c, i);
        // The length is in bytes: 16 covers the four words x, y, width and height read below.
        if (is_rect(o.op) && o.len >= 16) {
            const int32_t w = int32_t(o.p[2]), h = int32_t(o.p[3]);
            if (w > kPatchW || h > kPatchH)
                continue;
            // Rectangle payloads are in VRAM coordinates, so the display origin is subtracted;
            // triangle positions in FgPrim are already relative to it.
            const float x = float(int32_t(o.p[0]) - c.rect.x) + xoff, y = float(int32_t(o.p[1]) - c.rect.y);
            if (!rp_push_quad(x * 2, y * 2, (x + float(w)) * 2, (y + float(h)) * 2))
                return false;
            continue;
        }
        // A negative prim_of entry means the record has no primitive, so there are no positions to
        // draw.
        if (!is_triangle(o.op) || !c.prim_of || i >= c.prim_of_cap || c.prim_of[i] < 0)
            continue;
        const uint32_t pi = uint32_t(c.prim_of[i]);
        const FgPrim &p = c.prims.items[pi];
        // The OR is zero only if all three vertices lack a source, so one sourced vertex is enough
        // to keep a triangle out of the small-piece rule.
        const bool unsourced = (p.src[0] | p.src[1] | p.src[2]) == 0;
        const float bw = std::fmax(std::fmax(p.sx[0], p.sx[1]), p.sx[2]) - std::fmin(std::fmin(p.sx[0], p.sx[1]), p.sx[2]);
        const float bh = std::fmax(std::fmax(p.sy[0], p.sy[1]), p.sy[2]) - std::fmin(std::fmin(p.sy[0], p.sy[1]), p.sy[2]);
        const bool small = unsourced && bw <= float(kPatchW) && bh <= float(kPatchH);
        // A triangle of any size still passes when its drawing area is below the threshold a. With
        // no fitted views a is 0, and only the small pieces remain.
        if (!small && !(rect_area(p.area) < a))
            continue;
        // Marked HUD triangles already went into the grid as class 3; a class-0 patch laid over
        // them would erase that class. The marks index the newer capture's primitives, so they
        // mean nothing for the older one.
        if (skip_needles && unsourced && r.needle && pi < r.needle_n && r.needle[pi])
            continue;
        if (!push_flat_triangle(p, xoff))
            return false;
    }
    return true;
}

// The reprojection's host-side arrays: the mesh vertices and the per-primitive needle marks.
void free_host_arrays(Reprojection &r)
{
    // Pointers and counts are cleared together, so rp_needle reports null with a count of 0 until
    // another grid is built.
    std::free(r.v);
    r.v = nullptr;
    r.vcap = 0;
    r.vn = 0;
    std::free(r.needle);
    r.needle = nullptr;
    r.needle_n = r.needle_cap = 0;
}

} // namespace

// Builds the programs and vertex arrays on first use and returns 1 once they exist. The tick also
// calls it before its timing query starts, which keeps the build out of the measured cost.
int rp_resources()
{
    Reprojection &r = s_rp;
    // Testing the programs is enough: the locations and vertex arrays below are made in the same
    // call that first finds all three programs built.
    if (r.wprog && r.rprog && r.zprog)
        return 1;
    FgDriver &f = fg_driver();
    // The first reprojected frames include building all of this.
    fg_cost_cold(&fg_cost_model(), 4);
    if (!r.rprog)
        r.rprog = build_program_ex(shader_text("fullscreen.vert"), shader_text("fg_rp_resolve.frag"), 0);
    if (!r.zprog)
        r.zprog = build_program_ex(shader_text("fg_rp_grid.vert"), shader_text("fg_rp_grid.frag"), 0);
    if (!r.wprog)
        r.wprog = build_program_ex(shader_text("fg_rp_warp.vert"), shader_text("fg_rp_warp.frag"), 0);
    // With reproject at 0, build_frame takes the copy-and-replay path and the tick stops calling
    // this function.
    if (!r.rprog || !r.zprog || !r.wprog || !p_glUniform4fv) {
        // Frame generation goes on with replay; the programs that were built are kept.
        f.reproject.store(0, std::memory_order_relaxed);
        // Neither rp_free nor rp_module_reset clears this mark, so the message is printed at most
        // once per process.
        if (!r.refused_logged) {
            r.refused_logged = 1;
            std::printf("velmorath: reprojection unavailable (its programs did not build); frame generation redraws\n");
            std::fflush(stdout);
        }
        return 0;
    }
    // Uniform locations belong to one linked program, so they are fetched again whenever rp_free
    // has forced a rebuild.
    r.z_uSize = loc(r.zprog, "u_size");
    r.w_uZ = loc(r.wprog, "u_z");
    r.w_uZsize = loc(r.wprog, "u_zsize");
    r.w_uZs = loc(r.wprog, "u_zs");
    r.w_uGrid = loc(r.wprog, "u_grid");
    r.w_uSize = loc(r.wprog, "u_size");
    r.w_uOx = loc(r.wprog, "u_ox");
    r.w_uView = loc(r.wprog, "u_view");
    r.w_uM = loc(r.wprog, "u_M");
    r.w_uSrc = loc(r.wprog, "u_src");
    r.w_uSrcOrg = loc(r.wprog, "u_srcorg");
    r.w_uS = loc(r.wprog, "u_S");
    r.w_uDbg = loc(r.wprog, "u_dbg");
    r.r_uSrc = loc(r.rprog, "u_src");
    r.r_uZ = loc(r.rprog, "u_z");
    r.r_uZsize = loc(r.rprog, "u_zsize");
    r.r_uOrg = loc(r.rprog, "u_org");
    r.r_uSrcOrg = loc(r.rprog, "u_srcorg");
    r.r_uS = loc(r.rprog, "u_S");
    r.r_uPrev = loc(r.rprog, "u_prev");
    r.r_uHasPrev = loc(r.rprog, "u_has_prev");
    r.r_uDbg = loc(r.rprog, "u_dbg");
    const char *dbg = std::getenv("PSX_RP_DEBUG");
    r.dbg = dbg ? std::atoi(dbg) : 0;
    const char *np = std::getenv("PSX_RP_NOPREV");
    // Only the first character counts: unset, empty or starting with 0 leaves the older frame in
    // use, anything else turns it off.
    r.noprev = (np && np[0] && np[0] != '0') ? 1 : 0;
    p_glGenVertexArrays(1, &r.vao);
    p_glGenBuffers(1, &r.vbo);
    p_glBindVertexArray(r.vao);
    p_glBindBuffer(GL_ARRAY_BUFFER, r.vbo);
    // The stride of 20 bytes is the five floats written by push: x, y, inverse depth and class
    // form attribute 0, and the view at byte 16 is attribute 1. The vertex array captures the
    // buffer bound at this call, so vbo has to be bound first.
    p_glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 20, nullptr);
    p_glVertexAttribPointer(1, 1, GL_FLOAT, GL_FALSE, 20, reinterpret_cast<const void *>(16));
    p_glEnableVertexAttribArray(0);
    p_glEnableVertexAttribArray(1);
    p_glGenVertexArrays(1, &r.evao);
    p_glBindVertexArray(0);
    p_glBindBuffer(GL_ARRAY_BUFFER, 0);
    return 1;
}

// Returns 1 when the triangle moved by itself: the fitted camera motion, applied to its newer
// position, misses the recorded previous position at one vertex or more. Incomplete notes or a
// view without a fit give 0, which the grid builder treats as not moving independently.
int rp_is_car(const FgPrimList &list, uint32_t i)
{
    const FgDriver &f = fg_driver();
    if (!f.verts || i >= list.count || f.verts_cap < list.count)
        return 0;
    const FgVertexNote *n = f.verts + 3 * i;
    for (int k = 0; k < 3; ++k)
        if (n[k].state != 2 || n[k].view >= 4)
            return 0;
    const FgPrim &p = list.items[i];
    for (int k = 0; k < 3; ++k) {
        // Phase 0 is the older frame, so this transform carries newer camera-space points to where
        // a rigid scene would have had them then.
        float m[9], o[3];
        if (!fg_view_affine(&f.fit, n[k].view, 0.0, m, o))
            return 0;
        const float *b = p.pos + 3 * k;
        double d2 = 0;
        for (int row = 0; row < 3; ++row) {
            const double e = double(m[3 * row]) * b[0] + double(m[3 * row + 1]) * b[1] + double(m[3 * row + 2]) * b[2] +
                             o[row] - n[k].prev[row];
            d2 += e * e;
        }
        // The tolerance grows with depth. At a depth of 99 it is 0.04 * 100 = 4 units, so the
        // squared error must exceed 16; comparing squares saves a root.
        const double lim = 0.04 * (std::fabs(double(b[2])) + 1.0);
        if (d2 > lim * lim)
            return 1;
    }
    return 0;
}

// Draws the warped background into the target rectangle, given in unscaled pixels and multiplied
// by S. On 0 the caller must copy the background itself and replay everything; on 1 it replays
// only moving objects and HUD. src and older must be elements of f.l, since their indices come
// from pointer subtraction.
int fg_reproject(const FgCapture &src, const FgCapture *older, double phase, GLuint target, int32_t x, int32_t y,
                 int32_t w, int32_t rows, float xoff, int32_t S)
{
    Reprojection &r = s_rp;
    FgDriver &f = fg_driver();
    GlState &g = g_gl;
    if (!rp_resources() || rows < 1 || w < 1)
        return 0;
    const FgPrimList &prims = src.prims;
    // Without notes for each primitive no vertex counts as usable, so nothing enters the grid as
    // warpable scenery.
    const FgVertexNote *notes = f.verts && f.verts_cap >= prims.count ? f.verts : nullptr;
    // Per view: principal point and focal distance from the camera-placed vertices' projections.
    double acc[4][4] = {};
    if (notes)
        for (uint32_t i = 0; i < prims.count; ++i)
            for (int k = 0; k < 3; ++k) {
                const FgVertexNote &n = notes[3 * i + k];
                const FgPrim &p = prims.items[i];
                const float *b = p.pos + 3 * k;
                // Only vertices in state 1 with a valid view count, and the depth limit of 1 keeps
                // the divisions below bounded.
                if (n.state != 1 || n.view > 3 || b[2] < 1.0f || !(p.h[k] > 0))
                    continue;
                // Inverts the projection sx = centre + X * h / Z. With X = 50, Z = 100, h = 200
                // and sx = 260 the centre is 260 - 100 = 160. The sums are averaged per view
                // afterwards.
                acc[n.view][0] += p.sx[k] - b[0] * p.h[k] / b[2];
                acc[n.view][1] += p.sy[k] - b[1] * p.h[k] / b[2];
                acc[n.view][2] += p.h[k];
                acc[n.view][3] += 1;
            }
    float view[16];
    for (int v = 0; v < 4; ++v) {
        const double c = acc[v][3];
        // The fourth value flags a view that had samples; triangles of a view without it are not
        // warped. The focal distance then defaults to 1 rather than 0.
        const float vals[4] = {c > 0 ? float(acc[v][0] / c) : 0.0f, c > 0 ? float(acc[v][1] / c) : 0.0f,
                               c > 0 ? float(acc[v][2] / c) : 1.0f, c > 0 ? 1.0f : 0.0f};
        std::memcpy(view + 4 * v, vals, sizeof vals);
    }
    float a = 0;
    // The threshold is 15% of the largest fitted view: a 320 by 240 view gives 11,520 square
    // pixels. Anything drawn in a smaller area is handled as flat.
    for (uint32_t v = 0; v < f.fit.views && v < 4; ++v)
        a = std::fmax(a, rect_area(f.fit.view[v].rect));
    a *= 0.15f;

    GLint vp[4];
    glGetIntegerv(GL_VIEWPORT, vp);
    GLint depth_func = GL_LESS;
    glGetIntegerv(GL_DEPTH_FUNC, &depth_func);
    GLboolean depth_mask = GL_TRUE;
    glGetBooleanv(GL_DEPTH_WRITEMASK, &depth_mask);
    const GLboolean scissor = glIsEnabled(GL_SCISSOR_TEST), blend = glIsEnabled(GL_BLEND),
                    depth = glIsEnabled(GL_DEPTH_TEST);
    // Scissoring would clip the grid's clear and draw, and blending would mix depth and class
    // values that must be stored unchanged.
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_BLEND);
    glDisable(GL_DEPTH_TEST);
    const auto restore = [&] {
        // Going from unit 2 down to 0 leaves unit 0 active.
        for (int unit : {2, 1, 0}) {
            p_glActiveTexture(GLenum(GL_TEXTURE0 + unit));
            glBindTexture(GL_TEXTURE_2D, 0);
        }
        p_glBindVertexArray(0);
        p_glUseProgram(0);
        p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glViewport(vp[0], vp[1], vp[2], vp[3]);
        glDepthFunc(GLenum(depth_func));
        glDepthMask(depth_mask);
        scissor ? glEnable(GL_SCISSOR_TEST) : glDisable(GL_SCISSOR_TEST);
        blend ? glEnable(GL_BLEND) : glDisable(GL_BLEND);
        depth ? glEnable(GL_DEPTH_TEST) : glDisable(GL_DEPTH_TEST);
    };
    // From here on a failure must leave through this lambda, so that the GL state goes back and
    // the fallback is counted.
    const auto fail = [&] {
        restore();
        r.fallback.fetch_add(1, std::memory_order_relaxed);
        return 0;
    };
    // The copy of the newer frame made at the plan, and the older frame's for the moving HUD.
    const int32_t index = int32_t(&src - f.l), older_index = older ? int32_t(older - f.l) : -1;
    int32_t slot = -1, prev = -1;
    for (int32_t i = 0; i < 2; ++i) {
        if (f.ls_li[i] == index && f.ls_fbo[i])
            slot = i;
        else if (older_index >= 0 && f.ls_li[i] == older_index && f.ls_fbo[i])
            prev = i;
    }
    // The copy has to match this call's size and scale exactly, because the passes below address
    // it in target pixels.
    if (slot < 0 || f.ls_S[slot] != S || f.ls_w[slot] != w * S || f.ls_h[slot] != rows * S)
        return fail();
    // An older copy of another size is dropped without failing; the resolve pass is then told
    // there is no previous frame.
    if (prev >= 0 && (f.ls_w[prev] != f.ls_w[slot] || f.ls_h[prev] != f.ls_h[slot]))
        prev = -1;
    const int32_t gw = 2 * w, gh = 2 * rows;
    // The phase is not part of the key, so a grid built for one generated frame serves later ones
    // of the same real frame.
    const uint64_t key = uint64_t(w) + 4096 * f.flips.load(std::memory_order_relaxed) + 1024 * uint64_t(index);
    // The target starts as the unmoved newer picture, and both passes draw over it.
    fg_blit2(f.ls_fbo[slot], target, 0, 0, x * S, y * S, w * S, rows * S);

    if (gw != r.zw || gh != r.zh || key != r.key) {
        const uint64_t t0 = rt_now_ns();
        if (gw != r.zw || gh != r.zh || !r.zfbo) {
            GLuint rb = 0;
            delete_surface(&r.ztex, &rb, &r.zfbo);
            // Cleared before the new texture is tried: gw and gh are at least 2, so after a
            // failure the sizes cannot match and the next call tries again.
            r.zw = r.zh = 0;
            r.key = 0;
            fg_cost_cold(&fg_cost_model(), 3);
            // A grid beyond the GPU's size limit cannot be made.
            if (g.gl_max_dim > 0 && (gw > g.gl_max_dim || gh > g.gl_max_dim))
                return fail();
            r.ztex = make_tex(GL_RGBA32F, gw, gh, GL_RGBA, GL_FLOAT);
            if (!r.ztex || !make_fbo(&r.zfbo, r.ztex, 0)) {
                delete_surface(&r.ztex, &rb, &r.zfbo);
                return fail();
            }
            r.zw = gw;
            r.zh = gh;
        }
        if (prims.count > r.needle_cap) {
            void *p = std::realloc(r.needle, prims.count);
            if (!p)
                return fail();
            r.needle = static_cast<uint8_t *>(p);
            r.needle_cap = prims.count;
        }
        fg_hud_match(&prims, older && older->valid ? &older->prims : nullptr, kHudDelta, r.needle);
        // fg_replay compares this count with its own primitive count before it uses the marks.
        r.needle_n = prims.count;
        r.vn = 0;
        // The source's geometry in recorded order, later pieces over earlier ones as on the console.
        for (uint32_t i = 0; i < src.count; ++i) {
            const Op o = op_at(src, i);
            if (is_rect(o.op) && o.len >= 16) {
                const float rx = float(int32_t(o.p[0]) - src.rect.x) + xoff, ry = float(int32_t(o.p[1]) - src.rect.y);
                if (!rp_push_quad(rx * 2, ry * 2, (rx + float(int32_t(o.p[2]))) * 2, (ry + float(int32_t(o.p[3]))) * 2))
                    return fail();
                continue;
            }
            if (!is_triangle(o.op) || !src.prim_of || i >= src.prim_of_cap || src.prim_of[i] < 0)
                continue;
            const uint32_t pi = uint32_t(src.prim_of[i]);
            const FgPrim &p = prims.items[pi];
            const FgVertexNote *n = notes ? notes + 3 * pi : nullptr;
            bool usable[3] = {};
            int32_t first_view = -1;
            for (int k = 0; k < 3 && n; ++k) {
                // A state 2 vertex is used only if its triangle follows the camera. The depth
                // limit keeps the stored inverse at 1 or below.
                usable[k] = (n[k].state == 1 || (n[k].state == 2 && !rp_is_car(prims, pi))) && p.pos[3 * k + 2] >= 1.0f;
                if (usable[k] && first_view < 0)
                    first_view = n[k].view;
            }
            float cls = 0;
            const bool all = usable[0] && usable[1] && usable[2];
            const bool one_view = n && n[0].view == n[1].view && n[1].view == n[2].view && n[0].view < 4;
            // one_view is tested before the lookups because it also proves that the notes exist
            // and the view index is below 4.
            if (all && one_view && view[4 * n[0].view + 3] > 0 && f.fit.view[n[0].view].ok &&
                rect_area(f.fit.view[n[0].view].rect) >= a) {
                // Inverse depth is stored because it varies linearly across the screen over a flat
                // triangle, while depth does not. A depth of 200 becomes 0.005.
                for (int k = 0; k < 3; ++k)
                    if (!push((p.sx[k] + xoff) * 2, p.sy[k] * 2, 1.0f / p.pos[3 * k + 2], 1, float(n[0].view)))
                        return fail();
                continue;
            }
            const bool sourced = (p.src[0] | p.src[1] | p.src[2]) != 0;
            // Sourced geometry that cannot be warped gets class 2, unless its first usable view is
            // a small one; then it falls through to the HUD mark or to class 0. The range tests
            // come first so that the view index is valid.
            if (sourced && (first_view < 0 || first_view > 3 || rect_area(f.fit.view[first_view].rect) >= a))
                cls = 2;
            else if (r.needle[pi])
                cls = 3;
            for (int k = 0; k < 3; ++k)
                if (!push((p.sx[k] + xoff) * 2, p.sy[k] * 2, 0, cls, 0))
                    return fail();
        }
        // The grid is drawn without a depth test, so the last vertices in the array win. Patches
        // therefore have to follow the recorded pieces.
        if (!push_patches(src, xoff, a, true))
            return fail();
        // The older frame's 2D pieces are kept flat too. In a wide picture the caller passes
        // src.wide_off as xoff, so this sum is the older frame's own offset.
        if (older && older->valid && !push_patches(*older, xoff + float(older->wide_off - src.wide_off), a, false))
            return fail();
        p_glBindFramebuffer(GL_FRAMEBUFFER, r.zfbo);
        glViewport(0, 0, gw, gh);
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        p_glUseProgram(r.zprog);
        p_glUniform2f(r.z_uSize, float(gw), float(gh));
        p_glBindVertexArray(r.vao);
        p_glBindBuffer(GL_ARRAY_BUFFER, r.vbo);
        // Respecifying the whole store each time lets the driver supply fresh memory while the GPU
        // may still be reading the previous mesh.
        p_glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(size_t(r.vn) * 5 * sizeof(float)), r.v, GL_STREAM_DRAW);
        glDrawArrays(GL_TRIANGLES, 0, GLsizei(r.vn));
        p_glBindBuffer(GL_ARRAY_BUFFER, 0);
        // Set only once the grid has been drawn; a build that failed earlier leaves the old key
        // and is repeated.
        r.key = key;
        r.zn.store(r.vn, std::memory_order_relaxed);
        r.t_z.store(ms_since(t0), std::memory_order_relaxed);
    }

    const uint64_t t1 = rt_now_ns();
    // Four views of three rows, each row three matrix terms and an offset. View 2, row 1 starts at
    // 4 * (3 * 2 + 1) = 28. Views without a fit stay zero.
    float M[48] = {};
    for (uint32_t v = 0; v < f.fit.views && v < 4; ++v) {
        float m[9], o[3];
        if (!fg_view_affine(&f.fit, int32_t(v), phase, m, o))
            continue;
        for (int row = 0; row < 3; ++row) {
            float *dst = M + 4 * (3 * v + row);
            dst[0] = m[3 * row];
            dst[1] = m[3 * row + 1];
            dst[2] = m[3 * row + 2];
            dst[3] = o[row];
        }
    }
    p_glBindFramebuffer(GL_FRAMEBUFFER, target);
    glViewport(x * S, y * S, w * S, rows * S);
    // glClear ignores the viewport, so the scissor is what confines the depth clear to this
    // rectangle. The depth mask must be on as well, or the clear would write nothing.
    glScissor(x * S, y * S, w * S, rows * S);
    glEnable(GL_SCISSOR_TEST);
    glDepthMask(GL_TRUE);
    glClearDepth(1.0);
    glClear(GL_DEPTH_BUFFER_BIT);
    glEnable(GL_DEPTH_TEST);
    // Where moved cells overlap, the fragment with the smaller depth stays.
    glDepthFunc(GL_LESS);
    p_glUseProgram(r.wprog);
    p_glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, r.ztex);
    p_glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, f.ls_tex[slot]);
    p_glUniform1i(r.w_uSrc, 0);
    p_glUniform1i(r.w_uZ, 1);
    p_glUniform2i(r.w_uZsize, gw, gh);
    p_glUniform1f(r.w_uZs, 2.0f);
    // w by rows cells have one more corner than cells in each direction.
    p_glUniform2i(r.w_uGrid, w + 1, rows + 1);
    p_glUniform2f(r.w_uSize, float(w), float(rows));
    p_glUniform2f(r.w_uOx, xoff, 0.0f);
    p_glUniform4fv(r.w_uView, 4, view);
    p_glUniform4fv(r.w_uM, 12, M);
    p_glUniform2f(r.w_uSrcOrg, 0.0f, 0.0f);
    p_glUniform1f(r.w_uS, float(S));
    p_glUniform1i(r.w_uDbg, r.dbg);
    p_glBindVertexArray(r.evao);
    // Six vertices per cell: 320 by 240 gives 460,800. The product is formed in 64 bits before it
    // is narrowed.
    glDrawArrays(GL_TRIANGLES, 0, GLsizei(int64_t(w) * rows * 6));

    // The resolve triangle must reach each pixel of the rectangle, whatever depth the warp left
    // there.
    glDisable(GL_DEPTH_TEST);
    glDepthFunc(GL_LEQUAL);
    p_glUseProgram(r.rprog);
    p_glActiveTexture(GL_TEXTURE2);
    // The newer copy stands in when there is no older one, so the sampler has a complete texture
    // bound; u_has_prev tells the shader which case applies. The grid is still on unit 1 from the
    // warp pass.
    glBindTexture(GL_TEXTURE_2D, prev >= 0 ? f.ls_tex[prev] : f.ls_tex[slot]);
    p_glActiveTexture(GL_TEXTURE0);
    p_glUniform1i(r.r_uSrc, 0);
    p_glUniform1i(r.r_uZ, 1);
    p_glUniform1i(r.r_uPrev, 2);
    p_glUniform2i(r.r_uZsize, gw, gh);
    p_glUniform2f(r.r_uOrg, float(x * S), float(y * S));
    p_glUniform2f(r.r_uSrcOrg, 0.0f, 0.0f);
    p_glUniform1f(r.r_uS, float(S));
    p_glUniform1i(r.r_uHasPrev, prev >= 0 && !r.noprev ? 1 : 0);
    p_glUniform1i(r.r_uDbg, r.dbg);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    // This is CPU time spent issuing the two passes, not the time the GPU takes to run them.
    r.t_w.store(ms_since(t1), std::memory_order_relaxed);
    restore();
    r.frames.fetch_add(1, std::memory_order_relaxed);
    return 1;
}

// Deletes the GL objects, including the kept copies of real frames, and needs a current context.
// Without one it returns with everything untouched, and rp_module_reset is the call that drops the
// names.
void rp_free()
{
    Reprojection &r = s_rp;
    FgDriver &f = fg_driver();
    if (!g_gl.ctx)
        return;
    for (int i = 0; i < 2; ++i) {
        GLuint rb = 0;
        delete_surface(&f.ls_tex[i], &rb, &f.ls_fbo[i]);
        f.ls_w[i] = f.ls_h[i] = f.ls_S[i] = 0;
        // No capture has index -1, so neither build_frame nor fg_reproject can pick the slot until
        // a new copy is recorded in it.
        f.ls_li[i] = -1;
    }
    GLuint rb = 0;
    delete_surface(&r.ztex, &rb, &r.zfbo);
    r.zw = r.zh = 0;
    r.key = 0;
    if (r.vbo)
        p_glDeleteBuffers(1, &r.vbo);
    if (r.vao)
        p_glDeleteVertexArrays(1, &r.vao);
    if (r.evao)
        p_glDeleteVertexArrays(1, &r.evao);
    r.vbo = r.vao = r.evao = 0;
    if (p_glDeleteProgram)
        for (GLuint *prog : {&r.zprog, &r.wprog, &r.rprog})
            if (*prog)
                p_glDeleteProgram(*prog);
    // Zero names make the next rp_resources call rebuild the programs, their locations and the
    // vertex arrays.
    r.zprog = r.wprog = r.rprog = 0;
    free_host_arrays(r);
}

// Forgets the GL names without any GL call, so objects in a context that still exists must be
// released through rp_free first. The host arrays are really freed and the counters start again at
// zero.
void rp_module_reset()
{
    Reprojection &r = s_rp;
    r.zprog = r.wprog = r.rprog = 0;
    r.vao = r.vbo = r.evao = 0;
    r.zfbo = r.ztex = 0;
    r.zw = r.zh = 0;
    r.key = 0;
    free_host_arrays(r);
    r.t_z.store(0);
    r.t_w.store(0);
    r.zn.store(0);
    r.frames.store(0);
    r.fallback.store(0);
}

// Each value is loaded separately, so a reader on another thread may see numbers from two
// neighbouring frames together.
void rp_stats(RpStats *out)
{
    const Reprojection &r = s_rp;
    out->t_z_ms = r.t_z.load(std::memory_order_relaxed);
    out->t_w_ms = r.t_w.load(std::memory_order_relaxed);
    out->zn = r.zn.load(std::memory_order_relaxed);
    out->frames = r.frames.load(std::memory_order_relaxed);
    out->fallback = r.fallback.load(std::memory_order_relaxed);
}

// The array stays owned here, and a later grid build may move or overwrite it, so callers should
// fetch it anew and check the count against their own primitives.
const uint8_t *rp_needle(uint32_t *count)
{
    *count = s_rp.needle_n;
    return s_rp.needle;
}

} // namespace glr

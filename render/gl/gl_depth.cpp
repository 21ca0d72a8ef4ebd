// gl_depth: PGXP depth and seams. With precise vertices the renderer knows each 3D vertex's GTE depth,
// so opaque 3D triangles are depth-tested (a biased colour pass that never writes depth, then a
// depth-only pass) and the depth buffer is cleared at scene boundaries; depth-tested triangles are
// widened at their seams by a fraction of a pixel. Also the optional triangle log. Owns the depth
// state below; the thread that owns the GL context only.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "render/gl/gl_internal.h"

namespace glr {

namespace {

enum : uint32_t {
    kSiteDepthFlat = 6101,
    kSiteDepthTex = 6102,
    kSiteDepthQuad = 6103,
    kSiteDepthOrderFlat = 6104,
    kSiteDepthOrderTex = 6105,
};

struct DepthState {
    float near_limit;   // PSX_PGXP_DEPTH_NEAR; negative until read
    float tolerance;    // PSX_PGXP_DEPTH_TOL, the colour pass's near bias; negative until read
    float seam_fine_px; // PSX_PGXP_SEAM_PX, seam width in output pixels; negative until read
    float threshold;    // average-depth jump that starts a new layer; 0 or less: never
    uint8_t need_clear; // 1 while the depth buffer is clean for the current layer
    int32_t need_reason;
    float last_avg; // average depth of the previous depth-tested triangle
    uint64_t clear_reason[5];
    uint64_t tris, clears, seam_tris;
    // Per batch (0 textured, 1 flat): the bounding box and the nearest vertex depth of its
    // depth-tested triangles, valid while the batch holds any.
    float box[2][4];
    float zmin[2];
    uint8_t box_valid[2];
    // Triangle log: the path is read once; the log runs while path + ".on" exists.
    uint8_t log_init;
    char log_path[400];
    FILE *log;
};

constinit DepthState s_d = {
    .near_limit = -1.0f,
    .tolerance = -1.0f,
    .seam_fine_px = -1.0f,
    .threshold = 4096.0f,
    .need_clear = 0,
    .need_reason = 0,
    .last_avg = 0.0f,
    .clear_reason = {},
    .tris = 0,
    .clears = 0,
    .seam_tris = 0,
    .box = {},
    .zmin = {},
    .box_valid = {},
    .log_init = 0,
    .log_path = {},
    .log = nullptr,
};

// A float environment value read with atof when set and non-empty, else the fallback.
float env_float(const char *name, float fallback)
{
    const char *v = std::getenv(name);
    return (v && v[0]) ? float(std::atof(v)) : fallback;
}

float near_limit()
{
    if (s_d.near_limit < 0.0f)
        s_d.near_limit = env_float("PSX_PGXP_DEPTH_NEAR", 1024.0f);
    return s_d.near_limit;
}

float tolerance()
{
    if (s_d.tolerance < 0.0f) {
        const float t = env_float("PSX_PGXP_DEPTH_TOL", 0.02f);
        // A NaN clamps to 0 as well.
        s_d.tolerance = t > 0.5f ? 0.5f : (t >= 0.0f ? t : 0.0f);
    }
    return s_d.tolerance;
}

float fine_px()
{
    if (s_d.seam_fine_px < 0.0f) {
        const float f = env_float("PSX_PGXP_SEAM_PX", 1.0f);
        s_d.seam_fine_px = f > 0.0f ? f : 0.0f;
    }
    return s_d.seam_fine_px;
}

void put_clear_vertex(FlatVertex &v, float x, float y)
{
    v.x = x;
    v.y = y;
    v.r = v.g = v.b = 0.0f;
    v.code = -1.0f;
}

// Writes the depth-clear value over the draw area: a quad of depth-clear vertices through the flat
// batch with depth mode 2 (colour and stencil untouched).
void draw_clear_quad()
{
    GlState &g = g_gl;
    flush_both(kSiteDepthFlat, kSiteDepthTex);
    const float x0 = float(g.area_x1 - 1024), x1 = float(g.area_x2 + 1 + 1024);
    const float y0 = float(g.area_y1), y1 = float(g.area_y2 + 1);
    FlatVertex *v = g_glbuf.fb;
    put_clear_vertex(v[0], x0, y0);
    put_clear_vertex(v[1], x1, y0);
    put_clear_vertex(v[2], x0, y1);
    put_clear_vertex(v[3], x1, y0);
    put_clear_vertex(v[4], x0, y1);
    put_clear_vertex(v[5], x1, y1);
    g.fb_n = 6;
    g.fb_semi = -1;
    g.fb_mask = g.mask_set;
    g.fb_gate = 0;
    g.fb_depth = 2;
    g.fb_b3d = 0;
    batch_site_note(1, kSiteDepthQuad);
    flush_flat_batch_impl();
}

GLint zbias_location(int textured) { return textured ? g_gl.tex_uZbias : g_gl.geo_uZbias; }

// New depth of a moved vertex: the harmonic interpolation of the three depths, kept in 1..65,535.
float seam_depth(const float *w, const float *z, float keep)
{
    float s = 0.0f;
    for (int k = 0; k < 3; k++)
        s += w[k] / z[k];
    if (!(s > 1e-9f))
        return keep;
    const float d = 1.0f / s;
    return d < 1.0f ? 1.0f : (d > 65535.0f ? 65535.0f : d);
}

} // namespace

int32_t depth_mode_for(int32_t semi)
{
    GlState &g = g_gl;
    if (semi >= 0 || !g.pgxp_depth || !g.pc_valid || !g.pz_valid)
        return 0;
    // NaN depths take no part in the minimum.
    float zmin = INFINITY;
    for (float z : g.pz)
        if (z < zmin)
            zmin = z;
    return near_limit() <= zmin ? 1 : 0;
}

void depth_event(int32_t reason)
{
    // Anything but the switch itself matters only once depth was used.
    if (reason != 0 && !g_gl.depth_used)
        return;
    s_d.need_clear = 0;
    s_d.need_reason = reason;
}

void depth_before_tri()
{
    GlState &g = g_gl;
    const float avg = (g.pz[0] + g.pz[1] + g.pz[2]) * 0.33333334f;
    // A triangle at least the threshold farther away than the previous one starts a new layer.
    if (g.depth_used && s_d.threshold > 0.0f && avg - s_d.last_avg >= s_d.threshold) {
        s_d.need_clear = 0;
        s_d.need_reason = 3;
    }
    s_d.last_avg = avg;
    if (!s_d.need_clear) {
        s_d.need_clear = 1;
        draw_clear_quad();
        s_d.clears++;
        const int32_t r = s_d.need_reason >= 0 && s_d.need_reason < 5 ? s_d.need_reason : 0;
        s_d.clear_reason[r]++;
        if (FILE *f = pgxp_tri_log())
            std::fputs("C\n", f);
    }
    g.depth_used = 1;
    s_d.tris++;
}

void depth_batch_enter(int kind, const float *x, const float *y)
{
    GlState &g = g_gl;
    const int k = kind == 0 ? 0 : 1;
    if ((k == 0 ? g.tb_n : g.fb_n) == 0)
        s_d.box_valid[k] = 0;
    float bx0 = x[0], bx1 = x[0], by0 = y[0], by1 = y[0], zmin = g.pz[0], zmax = g.pz[0];
    for (int i = 1; i < 3; i++) {
        bx0 = x[i] < bx0 ? x[i] : bx0;
        bx1 = x[i] > bx1 ? x[i] : bx1;
        by0 = y[i] < by0 ? y[i] : by0;
        by1 = y[i] > by1 ? y[i] : by1;
        zmin = g.pz[i] < zmin ? g.pz[i] : zmin;
        zmax = g.pz[i] > zmax ? g.pz[i] : zmax;
    }
    // The colour pass of one batch writes no depth, so its triangles do not hide one another: a
    // triangle that may lie behind an earlier one of the batch where they overlap starts a new batch,
    // which then tests against the depth the earlier one wrote.
    float *b = s_d.box[k];
    if (s_d.box_valid[k] && zmax > s_d.zmin[k] && bx0 <= b[2] && b[0] <= bx1 && by0 <= b[3] && b[1] <= by1) {
        if (k == 0) {
            g.batch_reason[7]++;
            batch_site_note(0, kSiteDepthOrderTex);
            flush_tex_batch_impl();
        } else {
            batch_site_note(1, kSiteDepthOrderFlat);
            flush_flat_batch_impl();
        }
        s_d.box_valid[k] = 0;
    }
    if (!s_d.box_valid[k]) {
        b[0] = bx0, b[1] = by0, b[2] = bx1, b[3] = by1;
        s_d.zmin[k] = zmin;
        s_d.box_valid[k] = 1;
        return;
    }
    b[0] = bx0 < b[0] ? bx0 : b[0];
    b[1] = by0 < b[1] ? by0 : b[1];
    b[2] = bx1 > b[2] ? bx1 : b[2];
    b[3] = by1 > b[3] ? by1 : b[3];
    s_d.zmin[k] = zmin < s_d.zmin[k] ? zmin : s_d.zmin[k];
}

void depth_apply_ex(int32_t mode, int textured)
{
    if (mode == 0)
        return;
    glEnable(GL_DEPTH_TEST);
    if (mode == 2) {
        glDepthMask(GL_TRUE);
        glDepthFunc(GL_ALWAYS);
        glDisable(GL_STENCIL_TEST);
        glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
        return;
    }
    // The colour pass tests against earlier triangles' depth with its own pulled nearer, and writes
    // none: the depth-only pass after it writes the true depth.
    glDepthMask(GL_FALSE);
    glDepthFunc(GL_LEQUAL);
    p_glUniform1f(zbias_location(textured), tolerance());
}

void depth_restore_ex(int32_t mode, int textured, int32_t n)
{
    GlState &g = g_gl;
    if (mode == 0)
        return;
    if (mode == 1) {
        p_glUniform1f(zbias_location(textured), 0.0f);
        const GLboolean stencil = glIsEnabled(GL_STENCIL_TEST), blend = glIsEnabled(GL_BLEND);
        glDisable(GL_STENCIL_TEST);
        glDisable(GL_BLEND);
        glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
        glDepthMask(GL_TRUE);
        if (textured)
            p_glUniform1i(g.uSemipass, 0);
        glDrawArrays(GL_TRIANGLES, 0, n);
        glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        if (stencil)
            glEnable(GL_STENCIL_TEST);
        if (blend)
            glEnable(GL_BLEND);
    }
    glDepthMask(GL_TRUE);
    glDisable(GL_DEPTH_TEST);
    if (mode == 2)
        glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
}

float seam_width_native()
{
    GlState &g = g_gl;
    if (g.out_scale < 2)
        return 0.0f;
    if (g.pgxp_seam == 1)
        return fine_px() / float(g.out_scale);
    if (g.pgxp_seam == 2)
        return 0.5f;
    return 0.0f;
}

int seam_expand(float *x, float *y, float width, float *weights)
{
    if (!(width > 0.0f))
        return 0;
    const float A = (y[2] - y[0]) * (x[1] - x[0]) - (x[2] - x[0]) * (y[1] - y[0]);
    if (std::fabs(A) < 0.0001f)
        return 0;
    const float s = A > 0.0f ? 1.0f : -1.0f;
    // Outward unit normal of edge i (from vertex i to vertex i + 1).
    float nx[3], ny[3];
    for (int i = 0; i < 3; i++) {
        const int j = (i + 1) % 3;
        const float dx = x[j] - x[i], dy = y[j] - y[i];
        const float L = std::sqrt(dx * dx + dy * dy);
        if (L < 0.00001f)
            return 0;
        nx[i] = s * dy / L;
        ny[i] = -s * dx / L;
    }
    float moved_x[3], moved_y[3];
    for (int i = 0; i < 3; i++) {
        // Vertex i lies on edge i and on edge i - 1.
        const int e = (i + 2) % 3;
        const float ax = nx[i], ay = ny[i], bx = nx[e], by = ny[e];
        const float k = 1.0f + ax * bx + ay * by;
        float mx, my;
        if (k >= 0.25f) {
            // Both edges move out by exactly the width.
            mx = (ax + bx) / k;
            my = (ay + by) / k;
        } else {
            // A sharp corner would shoot far out: its move is capped at twice the width.
            const float sx = ax + bx, sy = ay + by, len = std::sqrt(sx * sx + sy * sy);
            if (len > 0.000001f) {
                mx = 2.0f * sx / len;
                my = 2.0f * sy / len;
            } else {
                mx = sx;
                my = sy;
            }
        }
        moved_x[i] = x[i] + width * mx;
        moved_y[i] = y[i] + width * my;
    }
    // Barycentric weights of each moved vertex in the unexpanded triangle.
    for (int i = 0; i < 3; i++) {
        const float px = moved_x[i], py = moved_y[i];
        const float w1 = ((py - y[0]) * (x[2] - x[0]) - (px - x[0]) * (y[2] - y[0])) / -A;
        const float w2 = ((py - y[0]) * (x[1] - x[0]) - (px - x[0]) * (y[1] - y[0])) / A;
        weights[3 * i + 0] = 1.0f - w1 - w2;
        weights[3 * i + 1] = w1;
        weights[3 * i + 2] = w2;
    }
    for (int i = 0; i < 3; i++) {
        x[i] = moved_x[i];
        y[i] = moved_y[i];
    }
    s_d.seam_tris++;
    return 1;
}

void seam_attr(const float *weights, float *first, int32_t stride, int32_t components, const float *persp)
{
    float orig[3][3];
    for (int v = 0; v < 3; v++)
        for (int c = 0; c < components; c++)
            orig[v][c] = first[v * stride + c];
    for (int v = 0; v < 3; v++) {
        const float *w = weights + 3 * v;
        for (int c = 0; c < components; c++) {
            float plain = 0.0f;
            for (int k = 0; k < 3; k++)
                plain += w[k] * orig[k][c];
            float value = plain;
            if (persp) {
                float num = 0.0f, den = 0.0f;
                for (int k = 0; k < 3; k++) {
                    num += w[k] * persp[k] * orig[k][c];
                    den += w[k] * persp[k];
                }
                if (den > 1e-12f)
                    value = num / den;
            }
            first[v * stride + c] = value;
        }
    }
}

void depth_flat_vertices(FlatVertex *v, int32_t depth_mode)
{
    GlState &g = g_gl;
    if (!g.pc_valid || !g.pz_valid)
        return;
    float z[3] = {g.pz[0], g.pz[1], g.pz[2]};
    if (depth_mode == 1) {
        float x[3] = {v[0].x, v[1].x, v[2].x}, y[3] = {v[0].y, v[1].y, v[2].y}, w[9];
        if (seam_expand(x, y, seam_width_native(), w)) {
            float inv[3] = {1.0f / z[0], 1.0f / z[1], 1.0f / z[2]};
            seam_attr(w, &v[0].r, 6, 3, g.pgxp_cpersp ? inv : nullptr);
            float nz[3];
            for (int i = 0; i < 3; i++)
                nz[i] = seam_depth(w + 3 * i, z, z[i]);
            for (int i = 0; i < 3; i++) {
                v[i].x = x[i];
                v[i].y = y[i];
                z[i] = nz[i];
            }
        }
    }
    const float cp = g.pgxp_cpersp ? 65536.0f : 0.0f;
    for (int i = 0; i < 3; i++) {
        if (!(z[i] > 0.0f))
            continue;
        // Whole depths: the code word's lowest bit is the mask bit.
        const float zi = std::nearbyint(z[i] > 65535.0f ? 65535.0f : (z[i] < 1.0f ? 1.0f : z[i]));
        v[i].code += 2.0f * (zi + cp);
    }
}

void depth_tex_vertices(TexVertex *v, int32_t depth_mode)
{
    GlState &g = g_gl;
    if (!g.pc_valid || !g.pz_valid)
        return;
    float z[3] = {g.pz[0], g.pz[1], g.pz[2]};
    const bool has_q = g.pq_valid != 0;
    if (depth_mode == 1) {
        float x[3] = {v[0].x, v[1].x, v[2].x}, y[3] = {v[0].y, v[1].y, v[2].y}, w[9];
        if (seam_expand(x, y, seam_width_native(), w)) {
            const float q[3] = {v[0].q, v[1].q, v[2].q};
            const float inv[3] = {1.0f / z[0], 1.0f / z[1], 1.0f / z[2]};
            seam_attr(w, &v[0].u, 27, 2, has_q ? q : nullptr);
            seam_attr(w, &v[0].r, 27, 3, g.pgxp_cpersp ? (has_q ? q : inv) : nullptr);
            float nz[3], nq[3];
            for (int i = 0; i < 3; i++) {
                nz[i] = seam_depth(w + 3 * i, z, z[i]);
                const float sq = w[3 * i] * q[0] + w[3 * i + 1] * q[1] + w[3 * i + 2] * q[2];
                nq[i] = sq > 1e-9f ? sq : q[i];
            }
            for (int i = 0; i < 3; i++) {
                v[i].x = x[i];
                v[i].y = y[i];
                z[i] = nz[i];
                if (has_q)
                    v[i].q = nq[i];
            }
        }
    }
    const float cp = g.pgxp_cpersp ? 65536.0f : 0.0f;
    for (int i = 0; i < 3; i++)
        if (z[i] > 0.0f && z[i] + cp > 0.0f)
            v[i].a = -(z[i] + cp);
}

FILE *pgxp_tri_log()
{
    if (!s_d.log_init) {
        s_d.log_init = 1;
        const char *p = std::getenv("PSX_PGXP_TRI_LOG");
        if (p && p[0] && std::strlen(p) < sizeof s_d.log_path)
            std::strcpy(s_d.log_path, p);
    }
    if (!s_d.log_path[0])
        return nullptr;
    char marker[sizeof s_d.log_path + 4];
    std::snprintf(marker, sizeof marker, "%s.on", s_d.log_path);
    FILE *m = std::fopen(marker, "r");
    if (!m) {
        if (s_d.log) {
            std::fclose(s_d.log);
            s_d.log = nullptr;
        }
        return nullptr;
    }
    std::fclose(m);
    if (!s_d.log)
        s_d.log = std::fopen(s_d.log_path, "a");
    return s_d.log;
}

void pgxp_tri_log_tri(char kind, int32_t depth_mode, int32_t semi, const float *first, int32_t stride)
{
    GlState &g = g_gl;
    FILE *f = pgxp_tri_log();
    if (!f)
        return;
    std::fprintf(f, "%c %d %d %d", kind, depth_mode, semi, g.pz_valid);
    for (int i = 0; i < 3; i++)
        std::fprintf(f, " %.3f %.3f %.1f", double(first[i * stride]), double(first[i * stride + 1]),
                     g.pz_valid ? double(g.pz[i]) : 0.0);
    std::fprintf(f, " area %d %d %d %d\n", g.area_x1, g.area_y1, g.area_x2, g.area_y2);
}

void depth_set_threshold(float threshold) { s_d.threshold = threshold; }

void depth_scene_save(DepthSceneState *out)
{
    out->need_clear = s_d.need_clear;
    out->used = g_gl.depth_used;
    out->need_reason = s_d.need_reason;
    out->last_avg = s_d.last_avg;
    out->tris = s_d.tris;
    out->clears = s_d.clears;
    std::memcpy(out->clear_reason, s_d.clear_reason, sizeof out->clear_reason);
}

void depth_scene_restore(const DepthSceneState &in)
{
    s_d.need_clear = in.need_clear;
    g_gl.depth_used = in.used;
    s_d.need_reason = in.need_reason;
    s_d.last_avg = in.last_avg;
    s_d.tris = in.tris;
    s_d.clears = in.clears;
    std::memcpy(s_d.clear_reason, in.clear_reason, sizeof s_d.clear_reason);
}

void depth_stats(uint64_t *tris, uint64_t *clears, uint64_t *seam_tris, uint64_t reasons[5])
{
    if (tris)
        *tris = s_d.tris;
    if (clears)
        *clears = s_d.clears;
    if (seam_tris)
        *seam_tris = s_d.seam_tris;
    if (reasons)
        for (int i = 0; i < 5; i++)
            reasons[i] = s_d.clear_reason[i];
}

} // namespace glr

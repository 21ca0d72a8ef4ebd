// gl_projected: triangles given in homogeneous coordinates (native-widescreen 3D drawn with its own
// projection): clipped as a polygon against the near plane and the drawing bounds, then drawn as a fan
// of precise textured triangles that all sample within the whole triangle's texel bounds. The thread
// that owns the GL context.
#include <cmath>

#include "render/gl/gl_internal.h"

namespace glr {

int32_t projected_clip(const GlProjectedVertex in[3], double left, double right, double top, double bottom,
                       GlProjectedVertex out[kProjectedMaxVerts])
{
    GlProjectedVertex a[kProjectedMaxVerts], b[kProjectedMaxVerts];
    int32_t n = 3;
    for (int i = 0; i < 3; i++)
        a[i] = in[i];
    // Plane values, in this order: w >= 1, x >= left w, x <= right w, y >= top w, y <= bottom w.
    auto plane = [&](int p, const GlProjectedVertex &v) {
        switch (p) {
        case 0:
            return v.w - 1.0;
        case 1:
            return v.xw - left * v.w;
        case 2:
            return right * v.w - v.xw;
        case 3:
            return v.yw - top * v.w;
        default:
            return bottom * v.w - v.yw;
        }
    };
    GlProjectedVertex *src = a, *dst = b;
    for (int p = 0; p < 5 && n > 0; p++) {
        int32_t m = 0;
        for (int32_t i = 0; i < n; i++) {
            const GlProjectedVertex &v0 = src[i], &v1 = src[(i + 1) % n];
            const double d0 = plane(p, v0), d1 = plane(p, v1);
            if (d0 >= 0.0)
                dst[m++] = v0;
            // Each plane adds at most one vertex to a convex polygon: 3 + 5 fit in the buffers.
            if ((d0 >= 0.0) != (d1 >= 0.0)) {
                const double t = d0 / (d0 - d1);
                const double *c0 = &v0.xw, *c1 = &v1.xw;
                double *c = &dst[m].xw;
                for (int k = 0; k < 8; k++)
                    c[k] = c0[k] + (c1[k] - c0[k]) * t;
                m++;
            }
        }
        n = m;
        GlProjectedVertex *t = src;
        src = dst;
        dst = t;
    }
    for (int32_t i = 0; i < n; i++)
        out[i] = src[i];
    return n;
}

} // namespace glr

using namespace glr;

int gl_renderer_projective_supported()
{
    const GlState &g = g_gl;
    return (g.raster_ok == 1 && rth_wide_target_current() && !g.hd_native_authority && !g.cpu_auth_dual &&
            !g.depth24_skip_up)
               ? 1
               : 0;
}

void gl_renderer_draw_projected_triangle(const GlProjectedVertex tri[3], uint16_t texpage, uint16_t clut_x,
                                         uint16_t clut_y, int32_t raw, int32_t semi, int32_t perspective)
{
    GlState &g = g_gl;
    if (!tri)
        return;
    // While the render thread runs the triangle is recorded whole; a refused record is drawn here
    // after the guard.
    if (rth_record_projected(tri, texpage, clut_x, clut_y, raw, semi, perspective))
        return;
    // The horizontal bounds reach across the whole native-wide surface.
    const int32_t c = g.view_shift + g.wide_off - g.wide_cur_base;
    const double left = double((g.area_x1 < -c ? g.area_x1 : -c) - 1);
    const double right = double((g.area_x2 + 1 > g.wide_w - c ? g.area_x2 + 1 : g.wide_w - c) + 1);
    const double top = double(g.area_y1 - 1), bottom = double(g.area_y2 + 1);
    GlProjectedVertex poly[kProjectedMaxVerts];
    const int32_t n = projected_clip(tri, left, right, top, bottom, poly);
    if (n < 3)
        return;
    // Every piece samples within the whole triangle's texel bounds.
    int32_t lim[4] = {int32_t(tri[0].u), int32_t(tri[0].v), int32_t(tri[0].u), int32_t(tri[0].v)};
    for (int i = 1; i < 3; i++) {
        const int32_t u = int32_t(tri[i].u), v = int32_t(tri[i].v);
        lim[0] = u < lim[0] ? u : lim[0];
        lim[2] = u > lim[2] ? u : lim[2];
        lim[1] = v < lim[1] ? v : lim[1];
        lim[3] = v > lim[3] ? v : lim[3];
    }
    for (int32_t k = 1; k + 1 < n; k++) {
        const GlProjectedVertex *fan[3] = {&poly[0], &poly[k], &poly[k + 1]};
        int32_t x[3], y[3], u[3], v[3];
        float colour[9];
        for (int i = 0; i < 3; i++) {
            const GlProjectedVertex &p = *fan[i];
            const float X = float(p.xw / p.w), Y = float(p.yw / p.w);
            g.pc_x[i] = X;
            g.pc_y[i] = Y;
            x[i] = int32_t(std::floor(X));
            y[i] = int32_t(std::floor(Y));
            g.pq[i] = float(1.0 / p.w);
            g.projected_u[i] = float(p.u);
            g.projected_v[i] = float(p.v);
            u[i] = int32_t(p.u);
            v[i] = int32_t(p.v);
            colour[3 * i] = float(p.r);
            colour[3 * i + 1] = float(p.g);
            colour[3 * i + 2] = float(p.b);
        }
        g.pc_valid = 1;
        g.pq_valid = perspective ? 1 : 0;
        g.projected_uv_valid = 1;
        g.pz_valid = 0;
        gpu_textured_triangle(x, y, u, v, colour, texpage, clut_x, clut_y, raw, semi, lim);
        g.pc_valid = g.pq_valid = g.projected_uv_valid = g.pz_valid = 0;
    }
    g.pc_valid = g.pq_valid = g.projected_uv_valid = g.pz_valid = 0;
}

// Synthetic captures for the frame-generation tests and benchmark: traced points at known view-space
// positions, moved by a known rigid camera motion (with chosen outliers and noise), drawn as triangles
// of one view, with screen positions projected the way the geometry transform does (h x p / z).
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "render/gl/fg_math.h"

namespace fgscene {

struct Rigid {
    double q[4]; // w, x, y, z (unit)
    double t[3];
};

inline Rigid rigid_axis_angle(double ax, double ay, double az, double angle, double tx, double ty, double tz)
{
    const double n = std::sqrt(ax * ax + ay * ay + az * az);
    const double s = std::sin(angle / 2);
    return Rigid{{std::cos(angle / 2), ax / n * s, ay / n * s, az / n * s}, {tx, ty, tz}};
}

inline void apply(const Rigid &m, const double p[3], double out[3])
{
    const double w = m.q[0], x = m.q[1], y = m.q[2], z = m.q[3];
    const double r[9] = {1 - 2 * (y * y + z * z), 2 * (x * y - w * z),     2 * (x * z + w * y),
                         2 * (x * y + w * z),     1 - 2 * (x * x + z * z), 2 * (y * z - w * x),
                         2 * (x * z - w * y),     2 * (y * z + w * x),     1 - 2 * (x * x + y * y)};
    for (int i = 0; i < 3; ++i)
        out[i] = r[3 * i] * p[0] + r[3 * i + 1] * p[1] + r[3 * i + 2] * p[2] + m.t[i];
}

// Screen position of a view-space point relative to the display origin (centre 160, 120).
inline float screen_x(double x, double z, double h) { return float(160 + h * x / z); }
inline float screen_y(double y, double z, double h) { return float(120 + h * y / z); }

struct Scene {
    std::vector<double> a, b;      // 3 per point, view space, first and second capture
    std::vector<uint8_t> outlier;  // per point
    FgPrimList la{}, lb{};
    ~Scene()
    {
        fg_prims_free(&la);
        fg_prims_free(&lb);
    }
};

// Each point is its own identity (1 + index); points taken three at a time make one triangle. The
// screen positions are relative to the display origin; positions are the view values the geometry
// transform reports (the translation here is in the same units).
inline FgPrim triangle(const double *p, uint32_t id0, double h, uint32_t view, const float area[4], uint32_t key)
{
    FgPrim t{};
    t.cmd = id0;
    t.key = key;
    t.view = view;
    for (int i = 0; i < 4; ++i)
        t.area[i] = area[i];
    for (int k = 0; k < 3; ++k) {
        t.src[k] = id0 + uint32_t(k);
        for (int c = 0; c < 3; ++c)
            t.pos[3 * k + c] = float(p[3 * k + c]);
        t.h[k] = float(h);
        t.sx[k] = screen_x(p[3 * k], p[3 * k + 2], h);
        t.sy[k] = screen_y(p[3 * k + 1], p[3 * k + 2], h);
    }
    return t;
}

// n points (a multiple of 3) in a box in front of the camera; those flagged outliers are moved by an
// unrelated displacement of 60 to 100 units in the second capture; noise is added to every b.
inline void build(Scene &s, uint32_t n, const Rigid &motion, const std::vector<uint8_t> &outlier, double noise,
                  uint32_t seed, uint32_t view = 0x1234, double h = 300)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> xy(-400, 400), z(600, 1600), u(-1, 1), far(60, 100);
    s.a.resize(3 * n);
    s.b.resize(3 * n);
    s.outlier = outlier;
    s.outlier.resize(n, 0);
    for (uint32_t i = 0; i < n; ++i) {
        double p[3] = {xy(rng), xy(rng), z(rng)}, q[3];
        apply(motion, p, q);
        if (s.outlier[i]) {
            double d[3] = {u(rng), u(rng), u(rng)};
            const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) + 1e-9, m = far(rng);
            for (int c = 0; c < 3; ++c)
                q[c] += d[c] / len * m;
        }
        for (int c = 0; c < 3; ++c) {
            s.a[3 * i + c] = p[c];
            s.b[3 * i + c] = q[c] + noise * u(rng);
        }
    }
    const float area[4] = {0, 0, 319, 239};
    fg_prims_reset(&s.la);
    fg_prims_reset(&s.lb);
    for (uint32_t i = 0; i + 2 < n; i += 3) {
        const FgPrim pa = triangle(&s.a[3 * i], 1 + i, h, view, area, 7);
        const FgPrim pb = triangle(&s.b[3 * i], 1 + i, h, view, area, 7);
        fg_prims_add(&s.la, &pa);
        fg_prims_add(&s.lb, &pb);
    }
}

inline std::vector<uint8_t> first_k_outliers(uint32_t n, uint32_t k, uint32_t seed)
{
    std::vector<uint8_t> o(n, 0);
    std::mt19937 rng(seed);
    std::vector<uint32_t> idx(n);
    for (uint32_t i = 0; i < n; ++i)
        idx[i] = i;
    std::shuffle(idx.begin(), idx.end(), rng);
    for (uint32_t i = 0; i < k && i < n; ++i)
        o[idx[i]] = 1;
    return o;
}

} // namespace fgscene

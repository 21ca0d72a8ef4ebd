// Frame generation's vertex placement, view transform and HUD interpolation: placed positions for a
// table of phases against Eigen's quaternion slerp and a plain projection, the near clamp, neighbours
// on edges and by shared spot, welding, margins, small views, and matched / unmatched HUD elements.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "render/gl/fg_math.h"
#include "tests/render/gl/fg_scenes.h"

namespace {

using fgscene::Rigid;
using fgscene::Scene;

struct Placed {
    std::vector<float> x, y;
    float margins[16];
};

Placed place(const FgPrimList &b, FgCamFit &fit, const std::vector<FgVertexNote> &notes, double t)
{
    Placed p;
    p.x.assign(3 * b.count, -1);
    p.y.assign(3 * b.count, -1);
    fg_cam_place(&b, &fit, notes.data(), t, p.x.data(), p.y.data(), p.margins);
    return p;
}

// Where a view-space point of the second capture is at phase t under the motion q, T: Eigen's slerp
// from the identity for the turn, t x T for the move, projected with h.
Eigen::Vector2d expected_screen(const Eigen::Quaterniond &q, const Eigen::Vector3d &T, const Eigen::Vector3d &b,
                                double t, double h)
{
    const Eigen::Quaterniond qt = Eigen::Quaterniond::Identity().slerp(t, q);
    const Eigen::Vector3d a = q.conjugate() * (b - T);
    const Eigen::Vector3d p = qt * a + t * T;
    return {160 + h * p.x() / p.z(), 120 + h * p.y() / p.z()};
}

TEST(FgCamPlace, PhaseTableBesideSlerpAndProjection)
{
    const Rigid m = fgscene::rigid_axis_angle(0.1, 1, -0.2, 0.15, 30, -10, 25);
    Scene s;
    const uint32_t n = 90;
    fgscene::build(s, n, m, fgscene::first_k_outliers(n, 12, 9), 0, 13);
    FgCamParams prm;
    fg_cam_defaults(&prm);
    FgCamFit fit{};
    std::vector<FgVertexNote> notes(3 * s.lb.count);
    ASSERT_EQ(fg_cam_fit(&s.la, &s.lb, &prm, &fit, notes.data()), 1);
    const FgCamView &v = fit.view[0];
    const Eigen::Quaterniond q(v.rotation[0], v.rotation[1], v.rotation[2], v.rotation[3]);
    const Eigen::Vector3d T(v.translation[0], v.translation[1], v.translation[2]);
    for (double t : {-0.5, 0.0, 0.25, 0.5, 0.75, 1.0, 1.5}) {
        SCOPED_TRACE("t = " + std::to_string(t));
        Placed p = place(s.lb, fit, notes, t);
        for (uint32_t i = 0; i < 3 * s.lb.count; ++i) {
            const FgPrim &pr = s.lb.items[i / 3];
            const int k = int(i % 3);
            if (t >= 1) {
                EXPECT_EQ(p.x[i], pr.sx[k]) << "t >= 1 leaves the second capture's positions";
                EXPECT_EQ(p.y[i], pr.sy[k]);
                continue;
            }
            const double tc = t < 0 ? 0 : t;
            const Eigen::Vector3d b(pr.pos[3 * k], pr.pos[3 * k + 1], pr.pos[3 * k + 2]);
            Eigen::Vector2d want;
            if (notes[i].state == 2) {
                // An object moves on its own straight line from where it was.
                const Eigen::Vector3d a(notes[i].prev[0], notes[i].prev[1], notes[i].prev[2]);
                const Eigen::Vector3d at = a + (b - a) * tc;
                want = {160 + pr.h[k] * at.x() / at.z(), 120 + pr.h[k] * at.y() / at.z()};
            } else {
                ASSERT_EQ(notes[i].state, 1);
                want = expected_screen(q, T, b, tc, pr.h[k]);
            }
            EXPECT_NEAR(p.x[i], want.x(), 2e-3) << i;
            EXPECT_NEAR(p.y[i], want.y(), 2e-3) << i;
            if (tc == 0 && !s.outlier[i]) {
                // At phase 0 a vertex that moved with the camera is where the first capture had it.
                EXPECT_NEAR(p.x[i], fgscene::screen_x(s.a[3 * i], s.a[3 * i + 2], 300), 2e-2) << i;
                EXPECT_NEAR(p.y[i], fgscene::screen_y(s.a[3 * i + 1], s.a[3 * i + 2], 300), 2e-2) << i;
            }
        }
        EXPECT_EQ(fit.clamped, 0u);
    }
}

TEST(FgCamPlace, FailedFitLeavesEveryVertex)
{
    Scene s;
    fgscene::build(s, 30, fgscene::rigid_axis_angle(0, 1, 0, 0.1, 5, 0, 0), {}, 0, 2);
    FgCamFit fit{};
    fit.ok = 0;
    fit.views = 1;
    std::vector<FgVertexNote> notes(3 * s.lb.count, FgVertexNote{1, 0, 1, {0, 0, 0}});
    Placed p = place(s.lb, fit, notes, 0.5);
    for (uint32_t i = 0; i < 3 * s.lb.count; ++i)
        EXPECT_EQ(p.x[i], s.lb.items[i / 3].sx[i % 3]);
    for (float m : p.margins)
        EXPECT_EQ(m, 0.0f);
}

// A hand-made fit of one or two views, identity turn, translation (tx, 0, tz): a camera vertex at
// depth z is drawn (1 - t) x tx x h / z left of where the second capture has it at phase t (tz 0).
FgCamFit plain_fit(double tx, double tz, int views = 1)
{
    FgCamFit f{};
    f.ok = 1;
    f.views = uint32_t(views);
    for (int g = 0; g < views; ++g) {
        FgCamView &v = f.view[g];
        v.ok = 1;
        v.rotation[0] = 1;
        v.translation[0] = tx;
        v.translation[2] = tz;
        const float r[4] = {0, 0, 320, 240};
        std::memcpy(v.rect, r, sizeof r);
    }
    return f;
}

FgPrim tri_at(const float sx[3], const float sy[3], const float z[3], double h = 300)
{
    FgPrim p{};
    for (int k = 0; k < 3; ++k) {
        p.sx[k] = sx[k];
        p.sy[k] = sy[k];
        p.pos[3 * k] = float((sx[k] - 160) * z[k] / h);
        p.pos[3 * k + 1] = float((sy[k] - 120) * z[k] / h);
        p.pos[3 * k + 2] = z[k];
        p.h[k] = float(h);
        p.src[k] = 1;
    }
    return p;
}

TEST(FgCamPlace, NearClampAndShallowVertices)
{
    // Moving 97 units towards the scene at phase 0: a vertex at depth 100 lands at 3, clamped to
    // max(0.25 x 100, 16) = 25 and counted; a vertex at depth 0.5 keeps its position.
    FgCamFit fit = plain_fit(0, 97);
    FgPrimList l{};
    const float sx[3] = {200, 100, 150}, sy[3] = {150, 120, 60}, z[3] = {100, 0.5f, 2000};
    FgPrim p = tri_at(sx, sy, z);
    fg_prims_add(&l, &p);
    std::vector<FgVertexNote> notes(3, FgVertexNote{1, 0, 1, {0, 0, 0}});
    Placed out = place(l, fit, notes, 0);
    EXPECT_EQ(fit.clamped, 1u);
    const double bx = p.pos[0];
    EXPECT_NEAR(out.x[0], 160 + bx * 300 / 25, 1e-3) << "projected from the clamped depth";
    EXPECT_EQ(out.x[1], 100.0f);
    EXPECT_EQ(out.y[1], 120.0f);
    const double bz = 2000, px = p.pos[6];
    EXPECT_NEAR(out.x[2], 160 + px * 300 / (bz - 97), 1e-3);
    fg_prims_free(&l);
}

// A neighbour 0.5 px from an edge between two placed vertices takes the offset interpolated along
// it; at 0.8 px it takes the mean of its own primitive's placed vertices.
TEST(FgCamPlace, NeighboursOnEdgesAndBySharedSpot)
{
    const double tx = 10, t = 0.5, h = 300;
    struct Case {
        float off; // distance of the neighbour from the edge
        bool on_edge;
    };
    for (const Case c : {Case{0.5f, true}, Case{0.8f, false}}) {
        SCOPED_TRACE(c.off);
        FgCamFit fit = plain_fit(tx, 0);
        FgPrimList l{};
        // Edge A (100, 100) z 500 to B (140, 100) z 1000; the neighbour at x 110, just below it.
        const float sx0[3] = {100, 140, 120}, sy0[3] = {100, 100, 30}, z0[3] = {500, 1000, 800};
        const float sx1[3] = {110, 60, 60}, sy1[3] = {100 + c.off, 200, 220}, z1[3] = {700, 400, 600};
        FgPrim p0 = tri_at(sx0, sy0, z0), p1 = tri_at(sx1, sy1, z1);
        p1.src[0] = 0;
        fg_prims_add(&l, &p0);
        fg_prims_add(&l, &p1);
        std::vector<FgVertexNote> notes(6, FgVertexNote{1, 0, 1, {0, 0, 0}});
        notes[3].state = 3;
        Placed out = place(l, fit, notes, t);
        auto moved = [&](double z) { return -(1 - t) * tx * h / z; };
        const double want = c.on_edge ? moved(500) + (moved(1000) - moved(500)) * (10.0 / 40.0)
                                      : (moved(400) + moved(600)) / 2;
        EXPECT_NEAR(out.x[3] - 110, want, 1e-4);
        EXPECT_NEAR(out.y[3] - sy1[0], 0, 1e-6);
        EXPECT_EQ(fit.guessed, 0u) << "the primitive's placed vertices agree within a pixel";
        fg_prims_free(&l);
    }
}

TEST(FgCamPlace, WeldWithinAViewOnly)
{
    const double tx = 12, t = 0.25, h = 300;
    for (int views : {1, 2}) {
        SCOPED_TRACE(views);
        FgCamFit fit = plain_fit(tx, 0, 2);
        FgPrimList l{};
        // Two primitives share the spot (150, 130) at different depths (400 and 800).
        const float sx0[3] = {150, 200, 200}, sy0[3] = {130, 130, 180}, z0[3] = {400, 400, 400};
        const float sx1[3] = {150, 100, 100}, sy1[3] = {130, 130, 80}, z1[3] = {800, 800, 800};
        FgPrim p0 = tri_at(sx0, sy0, z0), p1 = tri_at(sx1, sy1, z1);
        fg_prims_add(&l, &p0);
        fg_prims_add(&l, &p1);
        std::vector<FgVertexNote> notes(6, FgVertexNote{1, 0, 1, {0, 0, 0}});
        for (int k = 3; k < 6; ++k)
            notes[size_t(k)].view = uint8_t(views - 1);
        Placed out = place(l, fit, notes, t);
        const double m400 = -(1 - t) * tx * h / 400, m800 = -(1 - t) * tx * h / 800;
        if (views == 1) {
            EXPECT_NEAR(out.x[0] - 150, (m400 + m800) / 2, 1e-4);
            EXPECT_EQ(out.x[0], out.x[3]) << "welded";
        } else {
            EXPECT_NEAR(out.x[0] - 150, m400, 1e-4);
            EXPECT_NEAR(out.x[3] - 150, m800, 1e-4);
        }
        fg_prims_free(&l);
    }
}

TEST(FgCamPlace, MarginsOfUncoveredEdges)
{
    // Vertices on the view's right edge (x 320) moving left leave a strip there; moving right, a
    // strip on the left edge (x 0).
    const double t = 0.5, h = 300, z = 1000;
    for (double tx : {10.0, -10.0}) {
        SCOPED_TRACE(tx);
        FgCamFit fit = plain_fit(tx, 0);
        FgPrimList l{};
        const float sx0[3] = {320, 320, 300}, sy0[3] = {10, 200, 100}, zz[3] = {float(z), float(z), float(z)};
        const float sx1[3] = {0, 0, 20}, sy1[3] = {10, 200, 100};
        FgPrim p0 = tri_at(sx0, sy0, zz), p1 = tri_at(sx1, sy1, zz);
        fg_prims_add(&l, &p0);
        fg_prims_add(&l, &p1);
        std::vector<FgVertexNote> notes(6, FgVertexNote{1, 0, 1, {0, 0, 0}});
        Placed out = place(l, fit, notes, t);
        const double dx = -(1 - t) * tx * h / z;
        EXPECT_NEAR(out.margins[2], dx < 0 ? -dx : 0, 1e-4) << "right";
        EXPECT_NEAR(out.margins[0], dx > 0 ? dx : 0, 1e-4) << "left";
        EXPECT_EQ(out.margins[1], 0.0f) << "the top edge (y 0) has no vertex";
        fg_prims_free(&l);
    }
}

TEST(FgCamPlace, SmallViewsStayUnderReprojection)
{
    for (int method : {0, 1}) {
        SCOPED_TRACE(method);
        FgCamFit fit = plain_fit(10, 0, 2);
        fit.method = method;
        const float small[4] = {0, 0, 40, 40}; // 1,600 against 76,800: under 15 %
        std::memcpy(fit.view[1].rect, small, sizeof small);
        FgPrimList l{};
        const float sx[3] = {10, 30, 20}, sy[3] = {10, 10, 30}, z[3] = {500, 500, 500};
        FgPrim p = tri_at(sx, sy, z);
        fg_prims_add(&l, &p);
        std::vector<FgVertexNote> notes(3, FgVertexNote{1, 1, 1, {0, 0, 0}});
        Placed out = place(l, fit, notes, 0.5);
        if (method)
            EXPECT_EQ(out.x[0], 10.0f);
        else
            EXPECT_NEAR(out.x[0], 10 - (1 - 0.5) * 10 * 300 / 500, 1e-4);
        fg_prims_free(&l);
    }
}

TEST(FgViewAffine, SameMotionAsPlacementAndBoundsChecked)
{
    FgCamFit fit{};
    fit.views = 1;
    const Eigen::Quaterniond q(Eigen::AngleAxisd(0.2, Eigen::Vector3d(0.3, 1, 0.1).normalized()));
    fit.view[0].rotation[0] = q.w();
    fit.view[0].rotation[1] = q.x();
    fit.view[0].rotation[2] = q.y();
    fit.view[0].rotation[3] = q.z();
    const Eigen::Vector3d T(5, -7, 11);
    for (int k = 0; k < 3; ++k)
        fit.view[0].translation[k] = T[k];
    float m[9], o[3];
    for (double t : {0.0, 0.3, 0.5, 1.0}) {
        SCOPED_TRACE(t);
        ASSERT_EQ(fg_view_affine(&fit, 0, t, m, o), 1);
        const Eigen::Vector3d b(40, -20, 900);
        const Eigen::Quaterniond qt = Eigen::Quaterniond::Identity().slerp(t, q);
        const Eigen::Vector3d want = qt * (q.conjugate() * (b - T)) + t * T;
        for (int r = 0; r < 3; ++r)
            EXPECT_NEAR(m[3 * r] * b.x() + m[3 * r + 1] * b.y() + m[3 * r + 2] * b.z() + o[r], want[r], 2e-3);
    }
    float mz[9] = {42}, oz[3] = {42};
    EXPECT_EQ(fg_view_affine(&fit, 1, 0.5, mz, oz), 0) << "index equal to views";
    EXPECT_EQ(fg_view_affine(&fit, -1, 0.5, mz, oz), 0);
    EXPECT_EQ(fg_view_affine(nullptr, 0, 0.5, mz, oz), 0);
    EXPECT_EQ(mz[0], 42.0f) << "nothing written";
    EXPECT_EQ(oz[0], 42.0f);
}

FgPrim hud(uint32_t key, float x, float y, float w = 16, uint32_t view = 5)
{
    FgPrim p{};
    p.key = key;
    p.view = view;
    const float xs[3] = {x, x + w, x}, ys[3] = {y, y, y + w};
    std::memcpy(p.sx, xs, sizeof xs);
    std::memcpy(p.sy, ys, sizeof ys);
    return p;
}

TEST(FgHud, MatchedElementsLerpAndOthersHold)
{
    // B (the list drawn) and A (the other capture) in drawing order.
    FgPrimList b{}, a{};
    const FgPrim bs[] = {
        hud(1, 100, 100),   // 0: moved by (4, -2) in A: lerped
        hud(2, 50, 50),     // 1: moved by 40 in A: held (the cursor still passes its match)
        hud(3, 10, 10),     // 2: identical in A: held
        hud(4, 200, 20),    // 3: no match in A: held
        hud(5, 70, 70, 80), // 4: big element moved by 3: lerped, but not flagged as small
        hud(6, 10, 200),    // 5: its match lies beyond 8 untraced candidates: held
    };
    for (const FgPrim &p : bs)
        fg_prims_add(&b, &p);
    const FgPrim as[] = {hud(1, 104, 98), hud(2, 90, 50), hud(3, 10, 10), hud(5, 73, 70, 80)};
    for (const FgPrim &p : as)
        fg_prims_add(&a, &p);
    FgPrim traced = hud(99, 0, 0);
    traced.src[0] = 4;
    for (int i = 0; i < 3; ++i)
        fg_prims_add(&a, &traced); // passed over without counting
    const FgPrim other = hud(40, 0, 0);
    for (int i = 0; i < 8; ++i)
        fg_prims_add(&a, &other); // eight untraced non-matches
    const FgPrim late = hud(6, 14, 200);
    fg_prims_add(&a, &late);
    const double t = 0.25;
    std::vector<float> xs(3 * b.count, -7), ys(3 * b.count, -7);
    fg_hud_lerp(&b, &a, t, xs.data(), ys.data(), 32);
    EXPECT_NEAR(xs[0], 100 + 4 * t, 1e-5);
    EXPECT_NEAR(ys[0], 100 - 2 * t, 1e-5);
    EXPECT_NEAR(xs[1], 116 + 4 * t, 1e-5);
    for (uint32_t i : {1u, 2u, 3u, 5u})
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(xs[3 * i + k], -7.0f) << i;
            EXPECT_EQ(ys[3 * i + k], -7.0f) << i;
        }
    EXPECT_NEAR(xs[12], 70 + 3 * t, 1e-5);
    // Phases 0 and 1 change nothing.
    for (double edge : {0.0, 1.0}) {
        std::vector<float> x2(3 * b.count, -7), y2(3 * b.count, -7);
        fg_hud_lerp(&b, &a, edge, x2.data(), y2.data(), 32);
        EXPECT_EQ(x2[0], -7.0f) << edge;
    }
    std::vector<uint8_t> flags(b.count, 9);
    fg_hud_match(&b, &a, 32, flags.data());
    const uint8_t want[] = {1, 0, 0, 0, 0, 0};
    for (uint32_t i = 0; i < b.count; ++i)
        EXPECT_EQ(flags[i], want[i]) << i;
    fg_hud_match(&b, nullptr, 32, flags.data());
    for (uint32_t i = 0; i < b.count; ++i)
        EXPECT_EQ(flags[i], 0) << "no other capture: nothing moves";
    fg_prims_free(&a);
    fg_prims_free(&b);
}

} // namespace

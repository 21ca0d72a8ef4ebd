// Frame generation's primitive lists and camera fit: known rigid motions recovered from synthetic
// captures with outliers and noise, checked against Eigen's SVD-based absolute orientation (Umeyama)
// over the true inliers, an independent solver; degenerate sets fail cleanly; the Part's edge cases.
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

struct Fit {
    FgCamFit fit{};
    std::vector<FgVertexNote> notes;
    int result = -1;
};

Fit run_fit(const FgPrimList &a, const FgPrimList &b, const FgCamParams *params = nullptr)
{
    FgCamParams p;
    fg_cam_defaults(&p);
    if (params)
        p = *params;
    Fit f;
    f.notes.resize(3 * (b.count ? b.count : 1));
    f.result = fg_cam_fit(&a, &b, &p, &f.fit, f.notes.data());
    return f;
}

// The rigid motion of the true inliers by Eigen's Umeyama (no scaling), from the float positions the
// fit saw.
Eigen::Matrix4d reference(const Scene &s)
{
    std::vector<int> in;
    for (size_t i = 0; i < s.outlier.size(); ++i)
        if (!s.outlier[i])
            in.push_back(int(i));
    Eigen::Matrix3Xd src(3, in.size()), dst(3, in.size());
    for (size_t j = 0; j < in.size(); ++j)
        for (int c = 0; c < 3; ++c) {
            src(c, j) = double(float(s.a[3 * in[j] + c]));
            dst(c, j) = double(float(s.b[3 * in[j] + c]));
        }
    return Eigen::umeyama(src, dst, false);
}

Eigen::Matrix3d rotation_of(const FgCamView &v)
{
    return Eigen::Quaterniond(v.rotation[0], v.rotation[1], v.rotation[2], v.rotation[3]).toRotationMatrix();
}

std::string text(const char *s) { return s ? s : "(none)"; }

TEST(FgHash, FnvOneAOverWordsLowByteFirst)
{
    // Expected values: python3's FNV-1a over the same bytes.
    const uint32_t abcd = 0x64636261u; // "abcd" little-endian
    EXPECT_EQ(fg_hash(kFgHashBasis, &abcd, 1), 0xce3479bdu);
    const uint32_t foobar[2] = {0x626f6f66u, 0x00007261u}; // "foobar\0\0"
    EXPECT_EQ(fg_hash(kFgHashBasis, foobar, 2), 0xc90ddba8u);
    const uint32_t w[2] = {0xFFFFFFFFu, 1u};
    EXPECT_EQ(fg_hash(5, w, 2), 0x22e8a0f0u);
    EXPECT_EQ(fg_hash(kFgHashBasis, nullptr, 0), kFgHashBasis);
}

TEST(FgPrims, GrowByDoublingFromAThousandAndTwentyFour)
{
    FgPrimList l{};
    FgPrim p{};
    for (uint32_t i = 0; i < 1025; ++i) {
        p.cmd = i;
        ASSERT_EQ(fg_prims_add(&l, &p), 1);
        EXPECT_EQ(l.capacity, i < 1024 ? 1024u : 2048u);
    }
    EXPECT_EQ(l.items[1024].cmd, 1024u);
    fg_prims_reset(&l);
    EXPECT_EQ(l.count, 0u);
    EXPECT_EQ(l.capacity, 2048u) << "storage kept";
    fg_prims_free(&l);
    EXPECT_EQ(l.items, nullptr);
    EXPECT_EQ(l.capacity, 0u);
}

TEST(FgGather, SortedByIdentityThenPositionAndDeduplicated)
{
    FgPrimList l{};
    const float area[4] = {0, 0, 319, 239};
    const double p1[9] = {5, 0, 100, 1, 0, 100, 2, 0, 100};
    const double p2[9] = {1, 0, 100, 9, 9, 100, 5, 0, 100}; // ids 1, 2, 3: 1 and 3 repeat a spot of p1
    FgPrim a = fgscene::triangle(p1, 1, 300, 9, area, 0);
    FgPrim b = fgscene::triangle(p2, 1, 300, 9, area, 0);
    b.src[0] = 2; // same identity and place as a's vertex 1
    b.src[2] = 1; // same place as a's vertex 0 with its identity
    FgPrim other = fgscene::triangle(p2, 50, 300, 8, area, 0); // another view
    fg_prims_add(&l, &a);
    fg_prims_add(&l, &b);
    fg_prims_add(&l, &other);
    std::vector<FgPoint> out(3 * l.count + 1);
    const uint32_t n = fg_gather(&l, 9, out.data());
    ASSERT_EQ(n, 4u);
    const uint32_t ids[4] = {1, 2, 2, 3};
    const float xs[4] = {5, 1, 9, 2};
    for (uint32_t i = 0; i < n; ++i) {
        EXPECT_EQ(out[i].src, ids[i]) << i;
        EXPECT_EQ(out[i].x, xs[i]) << i;
    }
    fg_prims_free(&l);
}

struct MotionCase {
    const char *name;
    uint32_t points;
    uint32_t outliers;
    double noise;
    double axis[3], angle, move[3];
};

// Known motions recovered; every answer beside Eigen's Umeyama over the true inliers (rotation
// elements within 1e-7, translation within 1e-4 units) and beside the truth within what the noise
// allows (0.5 mrad, 0.3 units).
TEST(FgCamFit, RecoversKnownRigidMotionsBesideAnIndependentSolver)
{
    const MotionCase cases[] = {
        {"clean turn and move", 60, 0, 0.0, {0, 1, 0}, 0.05, {12, -3, 20}},
        {"pan with 30 % outliers and noise", 120, 36, 0.05, {0.2, 1, 0.1}, 0.12, {-30, 4, 8}},
        {"roll with 45 % outliers", 150, 67, 0.02, {0, 0, 1}, 0.2, {0, 0, -40}},
        {"pure move", 75, 10, 0.0, {1, 0, 0}, 0.0, {25, 25, 25}},
    };
    for (const MotionCase &c : cases) {
        SCOPED_TRACE(c.name);
        const Rigid m = fgscene::rigid_axis_angle(c.axis[0], c.axis[1], c.axis[2], c.angle, c.move[0], c.move[1],
                                                  c.move[2]);
        Scene s;
        fgscene::build(s, c.points, m, fgscene::first_k_outliers(c.points, c.outliers, 7), c.noise, 11);
        Fit f = run_fit(s.la, s.lb);
        ASSERT_EQ(f.result, 1) << text(f.fit.reason);
        ASSERT_EQ(f.fit.ok, 1);
        ASSERT_EQ(f.fit.views, 1u);
        const FgCamView &v = f.fit.view[0];
        EXPECT_EQ(v.ok, 1u) << text(v.reason);
        EXPECT_EQ(v.points, c.points);
        EXPECT_EQ(v.pairs, c.points);
        EXPECT_EQ(v.inliers, c.points - c.outliers) << "exactly the moved points are outliers";
        EXPECT_GE(v.rotation[0], 0.0);
        const Eigen::Matrix4d ref = reference(s);
        const Eigen::Matrix3d r = rotation_of(v);
        EXPECT_LT((r - ref.block<3, 3>(0, 0)).cwiseAbs().maxCoeff(), 1e-7);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(v.translation[k], ref(k, 3), 1e-4) << k;
        // Against the truth.
        const Eigen::Quaterniond truth(m.q[0], m.q[1], m.q[2], m.q[3]);
        EXPECT_LT(truth.angularDistance(Eigen::Quaterniond(r)), 5e-4);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(v.translation[k], c.move[k], 0.3) << k;
        // Every traced vertex moves with the camera but the moved points, which are objects when their
        // two positions lie less than a quarter of the depth plus one apart.
        uint32_t objects = 0;
        for (uint32_t i = 0; i < 3 * s.lb.count; ++i) {
            const FgVertexNote &n = f.notes[i]; // one point per vertex in these scenes
            EXPECT_EQ(n.view, 0);
            EXPECT_EQ(n.paired, 1);
            const Eigen::Vector3d a(float(s.a[3 * i]), float(s.a[3 * i + 1]), float(s.a[3 * i + 2]));
            const Eigen::Vector3d b(float(s.b[3 * i]), float(s.b[3 * i + 1]), float(s.b[3 * i + 2]));
            const bool mover = s.outlier[i] && (a - b).norm() < std::fabs(b.z()) * 0.25 + 1;
            EXPECT_EQ(n.state, mover ? 2 : 1) << i;
            if (mover) {
                EXPECT_EQ(n.prev[0], float(a.x())) << i;
                ++objects;
            }
        }
        EXPECT_EQ(objects > 0, c.outliers > 0);
        EXPECT_EQ(f.fit.place_camera, c.points - objects);
        EXPECT_EQ(f.fit.place_object, objects);
        EXPECT_EQ(f.fit.prims, s.lb.count);
    }
}

TEST(FgFitRigid, MatchesEigenOnThreeAndOnManyPoints)
{
    const Rigid m = fgscene::rigid_axis_angle(0.3, -1, 0.5, 0.3, 5, 6, -7);
    Scene s;
    fgscene::build(s, 30, m, {}, 0.5, 3); // noisy: least squares and exact differ
    for (uint32_t n : {3u, 30u}) {
        SCOPED_TRACE(n);
        std::vector<FgPoint> a(n), b(n);
        std::vector<uint32_t> idx(n);
        Eigen::Matrix3Xd src(3, n), dst(3, n);
        for (uint32_t i = 0; i < n; ++i) {
            a[i] = FgPoint{i + 1, float(s.a[3 * i]), float(s.a[3 * i + 1]), float(s.a[3 * i + 2]), 300};
            b[i] = FgPoint{i + 1, float(s.b[3 * i]), float(s.b[3 * i + 1]), float(s.b[3 * i + 2]), 300};
            idx[i] = i;
            src.col(i) << a[i].x, a[i].y, a[i].z;
            dst.col(i) << b[i].x, b[i].y, b[i].z;
        }
        double out[7];
        ASSERT_EQ(fg_fit_rigid(a.data(), b.data(), idx.data(), n, out), 1);
        const Eigen::Matrix4d ref = Eigen::umeyama(src, dst, false);
        const Eigen::Matrix3d r = Eigen::Quaterniond(out[0], out[1], out[2], out[3]).toRotationMatrix();
        // Three noisy points leave the largest eigenvalue less separated: both solvers agree to a
        // millionth of the positions' size.
        EXPECT_LT((r - ref.block<3, 3>(0, 0)).cwiseAbs().maxCoeff(), 1e-6);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(out[4 + k], ref(k, 3), 1e-3);
        EXPECT_GE(out[0], 0.0);
        EXPECT_NEAR(out[0] * out[0] + out[1] * out[1] + out[2] * out[2] + out[3] * out[3], 1.0, 1e-12);
    }
}

// Whether the chosen pairs fix a rotation, by Eigen's SVD of their centred cross-covariance: the
// rotation is determined only when at least two singular values stand clear of zero.
bool reference_determined(const std::vector<FgPoint> &a, const std::vector<FgPoint> &b, const uint32_t *idx,
                          uint32_t n)
{
    if (n < 3)
        return false;
    Eigen::Matrix3Xd src(3, n), dst(3, n);
    for (uint32_t j = 0; j < n; ++j) {
        src.col(j) << a[idx[j]].x, a[idx[j]].y, a[idx[j]].z;
        dst.col(j) << b[idx[j]].x, b[idx[j]].y, b[idx[j]].z;
    }
    const Eigen::Matrix3Xd sc = src.colwise() - src.rowwise().mean();
    const Eigen::Matrix3Xd dc = dst.colwise() - dst.rowwise().mean();
    const Eigen::Vector3d sv = Eigen::JacobiSVD<Eigen::Matrix3d>(dc * sc.transpose()).singularValues();
    return sv(0) > 0 && sv(1) > 1e-9 * sv(0);
}

// Sets from which no rotation follows are refused, exactly where the independent solver finds the
// rotation undetermined, and a fit built only of them fails with a reason and leaves every vertex
// unchanged.
TEST(FgFitRigid, DegenerateSetsFailCleanly)
{
    std::vector<FgPoint> a = {{1, 0, 0, 1000, 300}, {2, 10, 0, 1000, 300}, {3, 20, 0, 1000, 300}, {4, 5, 5, 1000, 300}};
    // b: a turned 0.2 rad about z and moved.
    std::vector<FgPoint> b = a;
    for (FgPoint &p : b) {
        const float x = p.x, y = p.y;
        p.x = float(std::cos(0.2) * x - std::sin(0.2) * y + 3);
        p.y = float(std::sin(0.2) * x + std::cos(0.2) * y - 1);
        p.z += 4;
    }
    const uint32_t idx[4] = {0, 1, 2, 3};
    const uint32_t same[3] = {0, 0, 0};
    const uint32_t tri[3] = {0, 1, 3};
    struct Case {
        const char *name;
        const uint32_t *idx;
        uint32_t n;
        int want;
    } cases[] = {
        {"fewer than three points", idx, 2, 0},
        {"three collinear points", idx, 3, 0},
        {"one point three times", same, 3, 0},
        {"a true triangle", tri, 3, 1},
        {"four points", idx, 4, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        double out[7] = {};
        EXPECT_EQ(fg_fit_rigid(a.data(), b.data(), c.idx, c.n, out), c.want);
        EXPECT_EQ(reference_determined(a, b, c.idx, c.n), c.want == 1);
        if (c.want) {
            // The answer beside Umeyama's over the same pairs.
            Eigen::Matrix3Xd src(3, c.n), dst(3, c.n);
            for (uint32_t j = 0; j < c.n; ++j) {
                src.col(j) << a[c.idx[j]].x, a[c.idx[j]].y, a[c.idx[j]].z;
                dst.col(j) << b[c.idx[j]].x, b[c.idx[j]].y, b[c.idx[j]].z;
            }
            const Eigen::Matrix4d ref = Eigen::umeyama(src, dst, false);
            const Eigen::Matrix3d r = Eigen::Quaterniond(out[0], out[1], out[2], out[3]).toRotationMatrix();
            EXPECT_LT((r - ref.topLeftCorner<3, 3>()).cwiseAbs().maxCoeff(), 1e-6);
            EXPECT_LT((Eigen::Vector3d(out[4], out[5], out[6]) - ref.topRightCorner<3, 1>()).cwiseAbs().maxCoeff(),
                      1e-4);
        }
    }
}

TEST(FgCamFit, DegenerateCapturesFailWithAReason)
{
    const Rigid m = fgscene::rigid_axis_angle(0, 1, 0, 0.05, 3, 0, 0);
    // 75 points: 25 primitives, enough for the failing view to fail the fit.
    for (const char *name : {"collinear", "all outliers", "two points"}) {
        SCOPED_TRACE(name);
        Scene s;
        if (std::string(name) == "all outliers") {
            fgscene::build(s, 75, m, std::vector<uint8_t>(75, 1), 0, 5);
        } else {
            fgscene::build(s, 75, m, {}, 0, 5);
            for (uint32_t i = 0; i < 75; ++i) {
                // On one line; or, for two points, alternating between two spots.
                double p[3] = {-300.0 + 8 * i, 0.5 * (-300.0 + 8 * i), 900 + 2.0 * i}, q[3];
                if (std::string(name) == "two points") {
                    p[0] = p[1] = i % 2 ? 50 : -50;
                    p[2] = 1000;
                }
                fgscene::apply(m, p, q);
                for (int c = 0; c < 3; ++c) {
                    s.a[3 * i + c] = p[c];
                    s.b[3 * i + c] = q[c];
                }
            }
            fg_prims_reset(&s.la);
            fg_prims_reset(&s.lb);
            const float area[4] = {0, 0, 319, 239};
            for (uint32_t i = 0; i < 75; i += 3) {
                FgPrim pa = fgscene::triangle(&s.a[3 * i], 1 + i, 300, 0x1234, area, 7);
                FgPrim pb = fgscene::triangle(&s.b[3 * i], 1 + i, 300, 0x1234, area, 7);
                if (std::string(name) == "two points")
                    for (int k = 0; k < 3; ++k)
                        pa.src[k] = pb.src[k] = 1 + (i + k) % 2;
                fg_prims_add(&s.la, &pa);
                fg_prims_add(&s.lb, &pb);
            }
        }
        Fit f = run_fit(s.la, s.lb);
        EXPECT_EQ(f.result, 0);
        EXPECT_EQ(f.fit.ok, 0);
        ASSERT_NE(f.fit.reason, nullptr);
        const std::string why = f.fit.reason;
        if (std::string(name) == "collinear")
            EXPECT_EQ(why, "no consistent camera");
        else if (std::string(name) == "two points")
            EXPECT_EQ(why, "few pairs") << "two distinct points make two pairs";
        else
            EXPECT_TRUE(why == "no consistent camera" || why == "few inliers") << why;
        for (const FgVertexNote &n : f.notes)
            EXPECT_EQ(n.state, 0);
    }
}

TEST(FgCamFit, PairingTakesTheNearestOnlyWhenClearlyNearest)
{
    struct Case {
        double d1, d2; // distances of two A candidates of one identity; d2 < 0: only one
        uint32_t pairs;
    };
    const Case cases[] = {{10, 19, 0}, {10, 20, 1}, {500, -1, 1}, {3, 3, 0}};
    const float area[4] = {0, 0, 319, 239};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.d1) + " / " + std::to_string(c.d2));
        FgPrimList la{}, lb{};
        const double pb[9] = {0, 0, 1000, 100, 0, 1000, 0, 100, 1000};
        FgPrim b = fgscene::triangle(pb, 1, 300, 1, area, 0);
        b.src[1] = b.src[2] = 0;
        const double pa[9] = {c.d1, 0, 1000, 0, c.d2 < 0 ? 0 : c.d2, 1000, 0, 0, 1000};
        FgPrim a = fgscene::triangle(pa, 1, 300, 1, area, 0);
        a.src[0] = 1;
        a.src[1] = c.d2 < 0 ? 0 : 1;
        a.src[2] = 0;
        fg_prims_add(&la, &a);
        fg_prims_add(&lb, &b);
        Fit f = run_fit(la, lb);
        EXPECT_EQ(f.fit.view[0].pairs, c.pairs);
        EXPECT_STREQ(f.fit.view[0].reason, "few pairs");
        EXPECT_EQ(f.result, 1) << "one small view does not fail the fit";
        fg_prims_free(&la);
        fg_prims_free(&lb);
    }
}

// The share and count rules of the verdict, and the limits on turn and move.
TEST(FgCamFit, VerdictEdges)
{
    struct Case {
        const char *name;
        uint32_t points, outliers;
        double angle, move_x;
        bool same_depth;
        const char *reason; // of the view; null: it stands
    };
    const double turn = double(0.35f);
    const Case cases[] = {
        {"48 pairs, 24 inliers", 48, 24, 0.05, 4, false, nullptr},
        {"48 pairs, 23 inliers", 48, 25, 0.05, 4, false, "few inliers"},
        {"24 pairs, all inliers", 24, 0, 0.05, 4, false, nullptr},
        {"24 pairs, 23 inliers", 24, 1, 0.05, 4, false, "few inliers"},
        {"21 pairs", 21, 0, 0.05, 4, false, "few pairs"},
        {"turn just under the limit", 60, 0, turn - 1e-6, 4, false, nullptr},
        {"turn over the limit", 60, 0, turn + 1e-4, 4, false, "camera turned too far"},
        {"move under half the median depth", 60, 0, 0, 499, true, nullptr},
        {"move over half the median depth", 60, 0, 0, 501, true, "camera moved too far"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Rigid m = fgscene::rigid_axis_angle(0, 1, 0, c.angle, c.move_x, 0, 0);
        Scene s;
        fgscene::build(s, c.points, m, fgscene::first_k_outliers(c.points, c.outliers, 3), 0, 21);
        if (c.same_depth) {
            // Every point at depth 1000: the median is 1000 and the move limit 500.
            fg_prims_reset(&s.la);
            fg_prims_reset(&s.lb);
            const float area[4] = {0, 0, 319, 239};
            for (uint32_t i = 0; i < c.points; ++i) {
                s.a[3 * i + 2] = 1000;
                fgscene::apply(m, &s.a[3 * i], &s.b[3 * i]);
            }
            for (uint32_t i = 0; i < c.points; i += 3) {
                FgPrim pa = fgscene::triangle(&s.a[3 * i], 1 + i, 300, 0x1234, area, 7);
                FgPrim pb = fgscene::triangle(&s.b[3 * i], 1 + i, 300, 0x1234, area, 7);
                fg_prims_add(&s.la, &pa);
                fg_prims_add(&s.lb, &pb);
            }
        }
        Fit f = run_fit(s.la, s.lb);
        const FgCamView &v = f.fit.view[0];
        EXPECT_EQ(v.pairs, c.points);
        if (c.reason) {
            EXPECT_STREQ(v.reason, c.reason);
            EXPECT_EQ(v.ok, 0u);
        } else {
            EXPECT_EQ(v.reason, nullptr) << text(v.reason);
            EXPECT_EQ(v.ok, 1u);
        }
        // Fewer than 24 primitives: a failing view does not fail the whole fit.
        EXPECT_EQ(f.result, 1);
    }
}

TEST(FgCamFit, ALargeFailingViewFailsTheFitUnlessPartialIsAllowed)
{
    // View 1: 90 points that move rigidly. View 2: 75 points (25 primitives), all moved at random.
    const Rigid m = fgscene::rigid_axis_angle(0, 1, 0, 0.04, 5, 0, 0);
    Scene good, bad;
    fgscene::build(good, 90, m, {}, 0, 1, 0x1111);
    fgscene::build(bad, 75, m, std::vector<uint8_t>(75, 1), 0, 2, 0x2222);
    FgPrimList la{}, lb{};
    for (uint32_t i = 0; i < good.la.count; ++i) {
        fg_prims_add(&la, &good.la.items[i]);
        fg_prims_add(&lb, &good.lb.items[i]);
    }
    for (uint32_t i = 0; i < bad.la.count; ++i) {
        FgPrim pa = bad.la.items[i], pb = bad.lb.items[i];
        for (int k = 0; k < 3; ++k)
            pa.src[k] += 1000, pb.src[k] += 1000;
        fg_prims_add(&la, &pa);
        fg_prims_add(&lb, &pb);
    }
    FgCamParams p;
    fg_cam_defaults(&p);
    Fit f = run_fit(la, lb, &p);
    EXPECT_EQ(f.result, 0);
    EXPECT_EQ(f.fit.views, 2u);
    EXPECT_EQ(f.fit.view[0].ok, 1u);
    EXPECT_EQ(f.fit.view[1].ok, 0u);
    EXPECT_EQ(std::string(text(f.fit.reason)), std::string(text(f.fit.view[1].reason)));
    for (const FgVertexNote &n : f.notes)
        EXPECT_EQ(n.state, 0);
    p.partial_ok = 1;
    f = run_fit(la, lb, &p);
    EXPECT_EQ(f.result, 1);
    EXPECT_EQ(f.fit.ok, 1);
    EXPECT_EQ(f.fit.place_camera, 90u) << "the good view's vertices move with the camera";
    EXPECT_EQ(f.fit.place_unchanged, 75u) << "the failed view's stay";
    fg_prims_free(&la);
    fg_prims_free(&lb);
}

TEST(FgCamFit, ViewsAndUntracedPrimitives)
{
    const float area[4] = {0, 0, 319, 239};
    const double p[9] = {0, 0, 1000, 100, 0, 1000, 0, 100, 1000};
    struct Case {
        const char *name;
        int views;     // traced primitives in that many distinct views
        bool untraced; // the second list also holds an untraced primitive only
        const char *reason;
    };
    const Case cases[] = {
        {"empty second list", 0, false, "no projections"},
        {"only untraced primitives", 0, true, "no projections"},
        {"five views", 5, false, "too many views"},
        {"four views", 4, false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FgPrimList la{}, lb{};
        for (int v = 0; v < c.views; ++v) {
            FgPrim t = fgscene::triangle(p, 1, 300, 100 + uint32_t(v), area, 0);
            fg_prims_add(&la, &t);
            fg_prims_add(&lb, &t);
        }
        if (c.untraced) {
            FgPrim t = fgscene::triangle(p, 1, 300, 1, area, 0);
            t.src[0] = t.src[1] = t.src[2] = 0;
            fg_prims_add(&lb, &t);
        }
        Fit f = run_fit(la, lb);
        if (c.reason) {
            EXPECT_EQ(f.result, 0);
            EXPECT_STREQ(f.fit.reason, c.reason);
            EXPECT_EQ(f.fit.view[0].pairs, 0u) << "nothing was fitted";
        } else {
            EXPECT_EQ(f.result, 1) << "small views fail without failing the fit";
            EXPECT_EQ(f.fit.views, 4u);
        }
        fg_prims_free(&la);
        fg_prims_free(&lb);
    }
}

// In a primitive of a standing view with one or two traced vertices, the untraced ones follow as
// neighbours; an untraced primitive stays; an unpaired camera vertex beside an object vertex is a
// neighbour too.
TEST(FgCamFit, NeighbourRules)
{
    const Rigid m = fgscene::rigid_axis_angle(0, 1, 0, 0.03, 2, 0, 0);
    Scene s;
    fgscene::build(s, 60, m, {}, 0, 4);
    const float area[4] = {0, 0, 319, 239};
    const double pos[9] = {10, 10, 900, 40, 10, 900, 10, 40, 900};
    FgPrim half = fgscene::triangle(pos, 9001, 300, 0x1234, area, 7);
    half.src[1] = 0; // vertex 1 untraced
    FgPrim none = half;
    none.src[0] = none.src[2] = 0;
    fg_prims_add(&s.lb, &half);
    fg_prims_add(&s.lb, &none);
    // An object: a point of the scene moved off the motion by 30 units, in a primitive with an
    // unpaired traced vertex.
    FgPrim obj = s.lb.items[0];
    obj.src[1] = 7777; // no such identity in A
    obj.pos[0] += 30;
    obj.src[2] = 8888;
    fg_prims_add(&s.lb, &obj);
    FgPrim obj_a = s.la.items[0];
    obj_a.src[1] = 0;
    obj_a.src[2] = 8888;
    fg_prims_add(&s.la, &obj_a);
    Fit f = run_fit(s.la, s.lb);
    ASSERT_EQ(f.result, 1) << text(f.fit.reason);
    const uint32_t ih = s.lb.count - 3, in = s.lb.count - 2, io = s.lb.count - 1;
    EXPECT_EQ(f.notes[3 * ih + 0].state, 1);
    EXPECT_EQ(f.notes[3 * ih + 1].state, 3) << "untraced vertex of a half-traced primitive";
    EXPECT_EQ(f.notes[3 * ih + 1].view, 0);
    EXPECT_EQ(f.notes[3 * ih + 0].paired, 0) << "identity 9001 is not in A";
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(f.notes[3 * in + k].state, 0) << "untraced primitive";
    EXPECT_EQ(f.notes[3 * io + 0].state, 2) << "moved off the camera by 30 units at depth >= 600";
    EXPECT_EQ(f.notes[3 * io + 1].state, 3) << "unpaired camera vertex beside an object";
    EXPECT_EQ(f.notes[3 * io + 2].state, 1) << "paired (8888 is in A) camera vertex stays";
    uint32_t counted = f.fit.place_camera + f.fit.place_object + f.fit.place_neighbour + f.fit.place_unchanged;
    EXPECT_EQ(counted, 3 * s.lb.count);
}

} // namespace

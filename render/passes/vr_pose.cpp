// vr_pose: headset poses (OpenXR conventions: metres, right-handed, Y up, looking down -Z, unit
// quaternions x, y, z, w, fields of view as four angles) turned into the fixed-point render pose the
// GTE takes (Q12 rotation, guest-unit translation, Q16 projection). The guest camera's Y and Z point
// the other way, so every result is conjugated by S = diag(1, -1, -1). Pure functions; no caller in
// the program (mods hand in the poses).
#include "render/passes/openxr.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

namespace {

// S X S for a 3 x 3 matrix: the entries linking x with y or z change sign.
constexpr double kFlip[3] = {1.0, -1.0, -1.0};

void transpose_times(const double a[9], const double b[9], double out[9]) // a^T b
{
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            out[i * 3 + j] = a[0 * 3 + i] * b[0 * 3 + j] + a[1 * 3 + i] * b[1 * 3 + j] + a[2 * 3 + i] * b[2 * 3 + j];
}

void transpose_apply(const double a[9], const double v[3], double out[3]) // a^T v
{
    for (int i = 0; i < 3; ++i)
        out[i] = a[0 * 3 + i] * v[0] + a[1 * 3 + i] * v[1] + a[2 * 3 + i] * v[2];
}

bool finite3(const double p[3]) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }

bool units_ok(double u) { return std::isfinite(u) && u >= 1.0 && u <= 65536.0; }

} // namespace

int vr_pose_matrix(const double q[4], double out[9])
{
    if (!q || !out)
        return 0;
    for (int i = 0; i < 4; ++i)
        if (!std::isfinite(q[i]))
            return 0;
    const double n = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
    if (n < 0.5 || n > 1.5)
        return 0;
    const double k = 1.0 / std::sqrt(n);
    const double x = q[0] * k, y = q[1] * k, z = q[2] * k, w = q[3] * k;
    const double m[9] = {1 - 2 * (y * y + z * z), 2 * (x * y - z * w),     2 * (x * z + y * w),
                         2 * (x * y + z * w),     1 - 2 * (x * x + z * z), 2 * (y * z - x * w),
                         2 * (x * z - y * w),     2 * (y * z + x * w),     1 - 2 * (x * x + y * y)};
    std::memcpy(out, m, sizeof m);
    return 1;
}

int vr_pose_to_transform(const double qa[4], const double pa[3], const double qb[4], const double pb[3], double u,
                         double out_m[9], double out_t[3])
{
    double a[9], b[9];
    if (!out_m || !out_t || !pa || !pb || !vr_pose_matrix(qa, a) || !vr_pose_matrix(qb, b) || !units_ok(u) ||
        !finite3(pa) || !finite3(pb))
        return 0;
    const double d[3] = {pa[0] - pb[0], pa[1] - pb[1], pa[2] - pb[2]};
    double local[3];
    transpose_apply(b, d, local);
    double t[3];
    for (int i = 0; i < 3; ++i) {
        t[i] = kFlip[i] * local[i] * u;
        if (!std::isfinite(t[i]) || std::fabs(t[i]) > 65536.0)
            return 0;
    }
    double r[9];
    transpose_times(b, a, r);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            out_m[i * 3 + j] = kFlip[i] * r[i * 3 + j] * kFlip[j];
    std::memcpy(out_t, t, sizeof t);
    return 1;
}

int vr_pose_to_view(const double q_eye[4], const double p_eye[3], const double q_ref[4], const double p_ref[3],
                    const double fov[4], double u, int32_t width, int32_t height, RenderPassPose *out)
{
    double e[9], r[9];
    if (!out || !p_eye || !p_ref || !fov || !vr_pose_matrix(q_eye, e) || !vr_pose_matrix(q_ref, r) || width < 1 ||
        width > 1024 || height < 1 || height > 512 || !units_ok(u) || !finite3(p_eye) || !finite3(p_ref))
        return 0;
    for (int i = 0; i < 4; ++i)
        if (!std::isfinite(fov[i]) || std::fabs(fov[i]) >= 1.56)
            return 0;
    const double tl = std::tan(fov[0]), tr = std::tan(fov[1]), tu = std::tan(fov[2]), td = std::tan(fov[3]);
    if (tr - tl <= 0.05 || tu - td <= 0.05)
        return 0;
    RenderPassPose pose{};
    double rel[9];
    transpose_times(e, r, rel);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            pose.rotation[i * 3 + j] = int32_t(std::lround(kFlip[i] * rel[i * 3 + j] * kFlip[j] * 4096.0));
    const double d[3] = {p_ref[0] - p_eye[0], p_ref[1] - p_eye[1], p_ref[2] - p_eye[2]};
    double local[3];
    transpose_apply(e, d, local);
    for (int i = 0; i < 3; ++i) {
        const double t = std::round(kFlip[i] * local[i] * u);
        if (!(std::fabs(t) <= 65536.0))
            return 0;
        pose.translation[i] = int32_t(t);
    }
    const double fx = double(width) / (tr - tl), fy = double(height) / (tu - td);
    const double cx = -tl * fx - double(width) / 2.0, cy = tu * fy - double(height) / 2.0;
    for (double v : {fx, fy, cx, cy})
        if (!std::isfinite(v) || std::fabs(v) > 32767.0)
            return 0;
    pose.focal_x = int32_t(std::lround(fx * 65536.0));
    pose.focal_y = int32_t(std::lround(fy * 65536.0));
    pose.centre_x = int32_t(std::lround(cx * 65536.0));
    pose.centre_y = int32_t(std::lround(cy * 65536.0));
    pose.struct_size = 76;
    pose.mode = 1;
    pose.flags = 0;
    *out = pose;
    return 1;
}

// gte_rtp: the perspective transforms RTPS and RTPT with the console's division, and the front
// end's projection settings that bend them (field of view, widescreen squeeze with its sky-dome
// and far rules, render pose and view offset). With every setting neutral the result is the
// console's to the bit. Owns the settings and the reciprocal table. Main thread only.
#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif
#include <iterator>
#include <cstdio>
#include <numeric>

#include "geometry/gte_internal.h"
#include "geometry/pgxp.h"
#include "geometry/widescreen.h"
#include "snapshots/netplay.h"

namespace Velmorath::GTE {

namespace {

constexpr int kDomeSitesMax = 32;
constexpr int kDomeProbeEntries = 48;

struct DomeProbeEntry {
    uint32_t site;   // caller return address
    uint32_t count;  // projections seen at or beyond the threshold
    uint32_t max_sz; // deepest SZ3 seen
};

} // namespace

static int32_t s_h_scale_num = 1, s_h_scale_den = 1; // field-of-view ratio applied to H
static int32_t s_ws_xnum = 1, s_ws_xden = 1;         // widescreen squeeze of X
static bool s_ws_suppress = false;                   // far geometry keeps its width
static int32_t s_ws_far_threshold = 900;             // SZ3 at or beyond which far rules apply
static bool s_ws_dome_on = false;                    // dome expansion
static int32_t s_ws_dome_num = 1, s_ws_dome_den = 1;
static uint32_t s_ws_dome_call_sites[kDomeSitesMax]; // physical call sites of sky-dome projections
static int32_t s_ws_dome_call_sites_n = 0;
// Depth statistics of the far tests since they were last read.
static uint32_t s_ws_sz_min = INT_MAX;
static int32_t s_ws_sz_max = 0, s_ws_sz_n = 0, s_ws_sz_far = 0;
static bool s_dome_probe_on = false;                 // record deep projections by call site
static int32_t s_dome_probe_thr = 4000;
static DomeProbeEntry s_dome_probe[kDomeProbeEntries];
static GTERenderPose s_render_pose;                  // last pose set (zero: none)
static bool s_render_rotate = false;                 // the pose's rotation is in force
static GTERenderView s_render_view;                  // view offset added to TR or after the pose
static bool s_fov_netplay_warned = false;            // the netplay notice was printed
// Either squeeze or dome expansion may scale X (recomputed by their setters).
static bool s_ws_active = false;
// Every setting is neutral: the console's arithmetic alone (recomputed by every setter).
static bool s_proj_plain = true;

// Reciprocal seeds of the division, built by the compiler.
static constexpr auto s_gte_div_table = [] {
    std::array<uint8_t, 257> t{};
    for (int i = 0; i <= 0x100; ++i)
        t[i] = uint8_t(std::max(0, (0x40000 / (i + 0x100) + 1) / 2 - 0x101));
    return t;
}();

uint8_t gte_div_table_entry(uint32_t i) { return i <= 0x100 ? s_gte_div_table[i] : 0; }

static void update_settings()
{
    s_ws_active = s_ws_xnum != s_ws_xden || (s_ws_dome_on && s_ws_dome_num != s_ws_dome_den);
    const bool view = s_render_view.view_x || s_render_view.view_y || s_render_view.view_z;
    s_proj_plain = s_h_scale_num == s_h_scale_den && !s_ws_active && !s_dome_probe_on && !s_render_rotate && !view &&
                   !s_render_pose.projection_override;
}

uint16_t gte_h_scaled(uint16_t h)
{
    if (s_h_scale_num == s_h_scale_den || h == 0)
        return h;
    if (psx_netplay_active()) {
        if (!s_fov_netplay_warned) {
            s_fov_netplay_warned = true;
            std::fprintf(stderr, "velmorath: fov_scale ignored while netplay is active\n");
        }
        return h;
    }
    const int64_t p = int64_t(s_h_scale_num) * h;
    if (p < s_h_scale_den)
        return 1;
    return uint16_t(std::min<int64_t>(p / s_h_scale_den, 0xFFFF));
}

// The console's unsigned Newton-Raphson division, one table seed and one refinement step, for
// H below 2 * SZ3 (so SZ3 is not 0).
[[gnu::always_inline]] static inline uint32_t unr_quotient(uint32_t h, uint32_t sz3)
{
    const int z = __builtin_clz(sz3) - 16;
    const uint64_t n = uint64_t(h) << z;
    uint32_t d = sz3 << z;
    const uint32_t u = s_gte_div_table[((d & 0x7FC0u) + 0x40u) >> 7] + 0x101u;
    d = (0x2000080u - d * u) >> 8;
    d = (0x80u + d * u) >> 8;
    return uint32_t(std::min<uint64_t>((n * d + 0x8000u) >> 16, 0x1FFFF));
}

// The projection quotient: 0x1FFFF and the divide flag when H >= 2 * SZ3.
[[gnu::always_inline]] static inline uint32_t divide(uint32_t &flag, uint32_t h, uint32_t sz3)
{
    if (h >= sz3 * 2) [[unlikely]] {
        flag |= kFlagDivide;
        return 0x1FFFF;
    }
    return unr_quotient(h, sz3);
}

uint32_t gte_divide(uint32_t &flag, uint32_t h, uint32_t sz3) { return divide(flag, h, sz3); }

uint32_t gte_render_view_flag()
{
    return (s_render_view.view_x | s_render_view.view_y | s_render_view.view_z | s_render_pose.struct_size) != 0;
}

static bool is_dome_site(uint32_t site)
{
    for (int32_t i = 0; i < s_ws_dome_call_sites_n; ++i)
        if (s_ws_dome_call_sites[i] == site)
            return true;
    return false;
}

static bool far_test(uint16_t sz3)
{
    const bool far = sz3 >= s_ws_far_threshold;
    if (!gte_sandbox_open()) {
        s_ws_sz_min = std::min<uint32_t>(s_ws_sz_min, sz3);
        s_ws_sz_max = std::max<int32_t>(s_ws_sz_max, sz3);
        ++s_ws_sz_n;
        if (far)
            ++s_ws_sz_far;
    }
    return far;
}

// x * num / den truncated toward zero; wide enough for any ratio of 32-bit terms.
static int64_t scale(int64_t x, int32_t num, int32_t den) { return int64_t(__int128(x) * num / den); }

// The widescreen squeeze of X; returns the ratio in force through num and den.
static void widescreen_x(int64_t &x, uint16_t sz3, int64_t &num, int64_t &den)
{
    num = den = 1;
    const bool dome_wide = s_ws_dome_on && s_ws_dome_num != s_ws_dome_den;
    const bool squeeze = s_ws_xnum != s_ws_xden && !gpu_ws_present_native_43();
    if (!squeeze && !dome_wide)
        return;
    bool dome_step = is_dome_site((gte_caller_ra() - 8) & 0x1FFFFFFFu);
    if (!dome_step && s_ws_suppress && squeeze && far_test(sz3))
        dome_step = true;
    if (!dome_step && squeeze) {
        x = scale(x, s_ws_xnum, s_ws_xden);
        num = s_ws_xnum, den = s_ws_xden;
        return;
    }
    if (dome_wide && !gpu_ws_present_native_43() && far_test(sz3)) {
        x = scale(x, s_ws_dome_num, s_ws_dome_den);
        num = s_ws_dome_num, den = s_ws_dome_den;
    }
}

static void dome_probe(uint16_t sz3)
{
    if (!s_dome_probe_on || gte_sandbox_open() || sz3 < s_dome_probe_thr)
        return;
    const uint32_t site = gte_caller_ra();
    DomeProbeEntry *slot = nullptr;
    for (DomeProbeEntry &e : s_dome_probe) {
        if (e.count != 0 && e.site == site) {
            slot = &e;
            break;
        }
        if (e.count == 0 && !slot)
            slot = &e;
    }
    if (!slot)
        return;
    slot->site = site;
    ++slot->count;
    slot->max_sz = std::max<uint32_t>(slot->max_sz, sz3);
}

static void pgxp_hand_off(GTEState *s, uint32_t cmd, const int64_t acc[3], int shift, int64_t x, int64_t y,
                          uint16_t hs, int64_t num, int64_t den, bool override)
{
    auto clamp28 = [](int64_t v) { return int32_t(std::clamp<int64_t>(v, -0x10000000, 0xFFFFFFF)); };
    int32_t px = clamp28(x), py = clamp28(y);
    const uint16_t sz3 = s->SZ[3];
    if (override) {
        pgxp_gte_push_sxy(px, py, sz3, s->SXY[2]);
        return;
    }
    if (pgxp_preserve_projection()) {
        int32_t ox = 0, oy = 0;
        if (pgxp_project_precise(acc[0], acc[1], acc[2], shift, s->IR[1], s->IR[2], sz3, hs, s->OFX, s->OFY, num, den,
                                 &ox, &oy) &&
            pgxp_ppp_accept(ox, oy, s->SXY[2]))
            px = ox, py = oy;
    }
    pgxp_gte_push_sxy(px, py, sz3, s->SXY[2]);
    if (cmd_shift(cmd) != 12 || cmd_lm(cmd) || !pgxp_projection_tracking())
        return;
    const double z = double(acc[2] >> 12);
    const double r = double(num) / double(den);
    PgxpProjection p;
    p.x = float(z * s->OFX / 65536.0 + double(s->MAC[1]) * hs * r);
    p.y = float(z * s->OFY / 65536.0 + double(s->MAC[2]) * hs);
    p.z = float(z);
    p.w = float(hs / 2.0);
    pgxp_gte_set_projection(&p);
}

namespace {

// What one command's vertices share, read once per command.
struct RtpSetup {
    int16_t rt[9];
    int64_t t[3];
    int32_t ofx, ofy;
    int shift;
    bool lm;
    uint16_t hs; // H after the field-of-view ratio
};

RtpSetup rtp_setup(const GTEState *s, uint32_t cmd)
{
    RtpSetup k;
    std::copy(s->RT, s->RT + 9, k.rt);
    k.t[0] = s->TRX;
    k.t[1] = s->TRY;
    k.t[2] = s->TRZ;
    k.ofx = s->OFX;
    k.ofy = s->OFY;
    k.shift = cmd_shift(cmd);
    k.lm = cmd_lm(cmd);
    k.hs = s_proj_plain ? s->H : gte_h_scaled(s->H);
    return k;
}

// MAC1-3, IR1-3 and the new depth of one transformed vertex.
struct VertexResult {
    int32_t mac[3];
    int32_t ir[3];
    uint16_t sz3;
};

[[gnu::always_inline]] inline VertexResult vertex_result(const int64_t acc[3], int shift, bool lm, uint32_t &flag)
{
    VertexResult r;
#pragma GCC unroll 3
    for (int i = 0; i < 3; ++i)
        r.mac[i] = int32_t(mac_check(flag, i + 1, acc[i]) >> shift);
    r.ir[0] = ir_clamp(flag, 1, r.mac[0], lm);
    r.ir[1] = ir_clamp(flag, 2, r.mac[1], lm);
    // IR3 saturates as usual, but its flag follows the depth (acc3 >> 12) whatever sf says.
    const int64_t depth = acc[2] >> 12;
    uint32_t ignored = 0;
    r.ir[2] = ir_clamp(ignored, 3, r.mac[2], lm);
    if (depth < -0x8000 || depth > 0x7FFF) [[unlikely]]
        flag |= 1u << 22;
    if (depth < 0 || depth > 0xFFFF) [[unlikely]]
        flag |= kFlagSzOtz;
    r.sz3 = uint16_t(std::clamp<int64_t>(depth, 0, 0xFFFF));
    return r;
}

[[gnu::always_inline]] inline int16_t screen_clamp(int64_t v, uint32_t flag_bit, uint32_t &flag)
{
    if (v < -0x400 || v > 0x3FF) [[unlikely]] {
        flag |= flag_bit;
        return v < 0 ? -0x400 : 0x3FF;
    }
    return int16_t(v);
}

// The screen word of a 16.16 position, with MAC0's and the clamps' flags.
[[gnu::always_inline]] inline uint32_t screen_word(int64_t x, int64_t y, uint32_t &flag)
{
    mac0_check(flag, x);
    mac0_check(flag, y);
    const int16_t sx = screen_clamp(x >> 16, kFlagSx2, flag);
    const int16_t sy = screen_clamp(y >> 16, kFlagSy2, flag);
    return uint16_t(sx) | uint32_t(uint16_t(sy)) << 16;
}

[[gnu::always_inline]] inline void store_vertex(GTEState *s, const VertexResult &r, uint32_t sxy)
{
    for (int i = 0; i < 3; ++i) {
        s->MAC[i + 1] = r.mac[i];
        s->IR[i + 1] = int16_t(r.ir[i]);
    }
    s->SZ[0] = s->SZ[1];
    s->SZ[1] = s->SZ[2];
    s->SZ[2] = s->SZ[3];
    s->SZ[3] = r.sz3;
    s->SXY[0] = s->SXY[1];
    s->SXY[1] = s->SXY[2];
    s->SXY[2] = s->SXYP = sxy;
}

// MAC0 and IR0: the depth-cue factor of the command's last quotient.
struct DepthCue {
    int32_t mac0;
    int32_t ir0;
};

[[gnu::always_inline]] inline DepthCue depth_cue_of(uint32_t q, int16_t dqa, int32_t dqb, uint32_t &flag)
{
    const int64_t dq = int64_t(q) * dqa + dqb;
    mac0_check(flag, dq);
    int64_t ir0 = dq >> 12;
    if (uint64_t(ir0) > 0x1000) [[unlikely]] {
        flag |= kFlagIr0;
        ir0 = ir0 < 0 ? 0 : 0x1000;
    }
    return {int32_t(dq), int32_t(ir0)};
}

void depth_cue_factor(GTEState *s, uint32_t q)
{
    const DepthCue cue = depth_cue_of(q, s->DQA, s->DQB, s->FLAG);
    s->MAC[0] = cue.mac0;
    s->IR[0] = int16_t(cue.ir0);
}

} // namespace

// T * 4096 + RT * V of one vertex with the front end's view offset and render pose.
static void posed_transform(GTEState *s, const int32_t v[3], int64_t acc[3])
{
    int64_t t[3] = {s->TRX, s->TRY, s->TRZ};
    if (!s_render_rotate) {
        t[0] += s_render_view.view_x;
        t[1] += s_render_view.view_y;
        t[2] += s_render_view.view_z;
    }
    for (int i = 0; i < 3; ++i)
        acc[i] = mac_row(s, i + 1, t[i], &s->RT[3 * i], v[0], v[1], v[2]);
    if (!s_render_rotate)
        return;
    const int32_t *p = s_render_pose.rotation;
    const int32_t view[3] = {s_render_view.view_x, s_render_view.view_y, s_render_view.view_z};
    int64_t out[3];
    for (int i = 0; i < 3; ++i) {
        const __int128 sum =
            __int128(p[3 * i]) * acc[0] + __int128(p[3 * i + 1]) * acc[1] + __int128(p[3 * i + 2]) * acc[2];
        out[i] = int64_t(sum >> 12) + (int64_t(view[i]) << 12);
    }
    std::copy(out, out + 3, acc);
}

// The screen position of the projection override (a render pass's own camera).
static void override_position(const RtpSetup &k, const VertexResult &r, int64_t &x, int64_t &y)
{
    const GTERenderPose &pose = s_render_pose;
    const uint16_t hs = k.hs;
    x = int64_t(pose.focal_x) * r.ir[0] / r.sz3;
    y = int64_t(pose.focal_y) * r.ir[1] / r.sz3;
    if (pose.fov_divisor != 0) {
        x = x * hs / int64_t(pose.fov_divisor);
        y = y * hs / int64_t(pose.fov_divisor);
    }
    x += int64_t(k.ofx) + pose.center_x;
    y += int64_t(k.ofy) + pose.center_y;
}

// One vertex with every setting and hook: the general path.
static void rtp_vertex(GTEState *s, const RtpSetup &k, const int16_t vertex[3], bool last, uint32_t cmd)
{
    const int32_t v[3] = {vertex[0], vertex[1], vertex[2]};
    int64_t acc[3];
    posed_transform(s, v, acc);
    const VertexResult r = vertex_result(acc, k.shift, k.lm, s->FLAG);
    const uint16_t sz3 = r.sz3;

    const uint32_t q = divide(s->FLAG, k.hs, sz3);
    int64_t x = int64_t(r.ir[0]) * q;
    int64_t y;
    int64_t num = 1, den = 1;
    if (s_ws_active)
        widescreen_x(x, sz3, num, den);
    if (s_dome_probe_on)
        dome_probe(sz3);
    const bool override = s_render_pose.projection_override != 0 && sz3 != 0;
    if (override) {
        override_position(k, r, x, y);
    } else {
        x += k.ofx;
        y = int64_t(r.ir[1]) * q + k.ofy;
    }
    const uint32_t sxy = screen_word(x, y, s->FLAG);
    store_vertex(s, r, sxy);

    if (g_pgxp_active && !gte_sandbox_open())
        pgxp_hand_off(s, cmd, acc, k.shift, x, y, k.hs, num, den, override);
    if (gte_geometry_correction_enabled())
        gte_geometry_correction_record(sxy, x, y);
    if (last)
        depth_cue_factor(s, q);
}

static void rtp_vertices(GTEState *s, uint32_t cmd, int count)
{
    const RtpSetup k = rtp_setup(s, cmd);
    for (int n = 0; n < count; ++n)
        rtp_vertex(s, k, s->V[n], n == count - 1, cmd);
}

namespace {

// One vertex as the registers and FIFOs take it.
struct StoredVertex {
    int32_t mac[3];
    int32_t ir[3];
    uint32_t sxy;
    uint32_t sz3;
    uint32_t q;
    uint32_t flag; // the vertex's FLAG bits
};

// What a command's vertices share, read once from the control words.
struct StoredSetup {
    int64_t ofx, ofy;
    uint32_t h;
    uint32_t ir_bias; // IR limits as one unsigned range: [lo, 0x7FFF] + bias = [0, 2^ir_bits)
    int ir_bits;
    bool lm;
    bool t_wide;      // a translation may carry an accumulator past 44 bits
};

// Every clamp and flag of one vertex from its accumulators; the rare case of the quick steps. (Its
// arguments are values so that the command's setup stays out of memory.)
[[gnu::noinline, gnu::cold]] StoredVertex exact_vertex(int64_t acc0, int64_t acc1, int64_t acc2, int shift, bool lm,
                                                         uint32_t h, int64_t ofx, int64_t ofy, uint32_t flag)
{
    const int64_t acc[3] = {acc0, acc1, acc2};
    const VertexResult r = vertex_result(acc, shift, lm, flag);
    StoredVertex v;
    for (int i = 0; i < 3; ++i) {
        v.mac[i] = r.mac[i];
        v.ir[i] = r.ir[i];
    }
    v.sz3 = r.sz3;
    v.q = divide(flag, h, r.sz3);
    v.sxy = screen_word(int64_t(r.ir[0]) * v.q + ofx, int64_t(r.ir[1]) * v.q + ofy, flag);
    v.flag = flag;
    return v;
}

// The accumulators of vertices whose translation is wide, with their flags, from the registers.
[[gnu::noinline, gnu::cold]] uint32_t wide_accumulators(const uint32_t *d, const uint32_t *k, int count,
                                                          int64_t (*acc)[3])
{
    uint32_t flag = 0;
    int16_t rt[9];
    std::memcpy(rt, k, 8 * sizeof(int16_t));
    rt[8] = int16_t(k[4]);
    for (int n = 0; n < count; ++n) {
        const int32_t vx = int16_t(d[2 * n]), vy = int16_t(d[2 * n] >> 16), vz = int16_t(d[2 * n + 1]);
        for (int i = 0; i < 3; ++i)
            acc[n][i] = mac_check(flag, i + 1, mac_row(flag, i + 1, int32_t(k[5 + i]), &rt[3 * i], vx, vy, vz));
    }
    return flag;
}

// T * 4096 + RT * V of vertices 0..count-1 (count <= 3) when no translation word reaches 2^30 in
// magnitude, so that no partial sum leaves 44 bits and none is flagged.
template <int Count>
[[gnu::always_inline]] inline void narrow_accumulators(const uint32_t *d, const uint32_t *k, int64_t (&acc)[Count][3])
{
#if defined(__SSE2__) && defined(__x86_64__)
    // The three vertices side by side, as 16-bit pairs straight from their words: (x, y) from
    // VXY, (z, its sign) from VZ.
    const __m128i w01 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(d)); // VXY0 VZ0 VXY1 VZ1
    const __m128i w2 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(d + 4)); // VXY2 VZ2
    const __m128i a = _mm_shuffle_epi32(w01, _MM_SHUFFLE(3, 1, 2, 0)); // VXY0 VXY1 VZ0 VZ1
    const __m128i b = _mm_shuffle_epi32(w2, _MM_SHUFFLE(3, 1, 2, 0));  // VXY2 0 VZ2 0
    const __m128i xy = _mm_unpacklo_epi64(a, b);
    const __m128i z = _mm_unpackhi_epi64(a, b);
    // Each row as the pairs (RTi1, RTi2) and (RTi3, 0) that multiply them.
    const uint32_t pair[3] = {k[0], (k[1] >> 16) | (k[2] << 16), k[3]};
    const uint32_t third[3] = {k[1] & 0xFFFFu, k[2] >> 16, k[4] & 0xFFFFu};
    const __m128i zero = _mm_setzero_si128();
#pragma GCC unroll 3
    for (int i = 0; i < 3; ++i) {
        // x * RTi1 + y * RTi2 lies in [-0x7FFF0000, 2^31] (2^31 only wraps) and z * RTi3 in
        // [-2^30 + 2^15, 2^30]: biased by those bounds both fit 32 unsigned bits, and the bias
        // comes off again with the translation once they are 64 bits wide.
        const __m128i pxy = _mm_add_epi32(_mm_madd_epi16(xy, _mm_set1_epi32(int32_t(pair[i]))),
                                          _mm_set1_epi32(0x7FFF0000));
        const __m128i pz = _mm_add_epi32(_mm_madd_epi16(z, _mm_set1_epi32(int32_t(third[i]))),
                                         _mm_set1_epi32(0x40000000));
        const __m128i base = _mm_set1_epi64x(int64_t(int32_t(k[5 + i])) * 4096 - 0x7FFF0000 - 0x40000000);
        const __m128i lo =
            _mm_add_epi64(_mm_add_epi64(_mm_unpacklo_epi32(pxy, zero), _mm_unpacklo_epi32(pz, zero)), base);
        acc[0][i] = _mm_cvtsi128_si64(lo);
        if constexpr (Count == 3) {
            const __m128i hi =
                _mm_add_epi64(_mm_add_epi64(_mm_unpackhi_epi32(pxy, zero), _mm_unpackhi_epi32(pz, zero)), base);
            acc[1][i] = _mm_cvtsi128_si64(_mm_unpackhi_epi64(lo, lo));
            acc[2][i] = _mm_cvtsi128_si64(hi);
        }
    }
#else
    int16_t rt[9];
    std::memcpy(rt, k, 8 * sizeof(int16_t));
    rt[8] = int16_t(k[4]);
    for (int n = 0; n < Count; ++n) {
        const int64_t vx = int16_t(d[2 * n]), vy = int16_t(d[2 * n] >> 16), vz = int16_t(d[2 * n + 1]);
        for (int i = 0; i < 3; ++i)
            acc[n][i] = int64_t(int32_t(k[5 + i])) * 4096 + rt[3 * i] * vx + rt[3 * i + 1] * vy + rt[3 * i + 2] * vz;
    }
#endif
}

// One vertex from its accumulators by the quick steps: with IR1-3 inside their limits, the depth in
// 0..0x7FFF, H below 2 * SZ3 and the screen point inside the clamps nothing saturates and no flag
// is raised, so the plain arithmetic is the result; anything else takes the exact steps.
template <int Shift>
[[gnu::always_inline]] inline StoredVertex stored_vertex(const StoredSetup &k, int64_t acc0, int64_t acc1,
                                                        int64_t acc2, uint32_t flag)
{
    StoredVertex v;
    v.mac[0] = int32_t(acc0 >> Shift);
    v.mac[1] = int32_t(acc1 >> Shift);
    v.mac[2] = int32_t(acc2 >> Shift);
    const int64_t depth = acc2 >> 12;
    // With sf = 1, MAC3 is the depth, which the depth test bounds more tightly.
    uint32_t irs = (uint32_t(v.mac[0]) + k.ir_bias) | (uint32_t(v.mac[1]) + k.ir_bias);
    if constexpr (Shift == 0)
        irs |= uint32_t(v.mac[2]) + k.ir_bias;
    const uint32_t sz3 = uint32_t(depth);
    if (((irs >> k.ir_bits) | (uint64_t(depth) >> 15) | (k.h >= 2 * sz3)) != 0) [[unlikely]]
        return exact_vertex(acc0, acc1, acc2, Shift, k.lm, k.h, k.ofx, k.ofy, flag);
    const uint32_t q = unr_quotient(k.h, sz3);
    const int64_t x = v.mac[0] * int64_t(q) + k.ofx, y = v.mac[1] * int64_t(q) + k.ofy;
    // Inside [-0x400, 0x3FF] after >> 16 means inside 32 bits too: no MAC0 flag.
    if (((uint64_t(x) + 0x4000000u) | (uint64_t(y) + 0x4000000u)) >> 27) [[unlikely]]
        return exact_vertex(acc0, acc1, acc2, Shift, k.lm, k.h, k.ofx, k.ofy, flag);
    for (int i = 0; i < 3; ++i)
        v.ir[i] = v.mac[i];
    v.sz3 = sz3;
    v.q = q;
    v.sxy = uint16_t(x >> 16) | uint32_t(y >> 16) << 16;
    v.flag = flag;
    return v;
}

template <int Count, int Shift> void rtp_stored(uint32_t *d, uint32_t *k, uint32_t cmd)
{
    StoredSetup c;
    c.t_wide = false;
#pragma GCC unroll 3
    for (int i = 0; i < 3; ++i)
        c.t_wide |= uint32_t(k[5 + i]) + 0x40000000u >= 0x80000000u;
    c.ofx = int32_t(k[24]);
    c.ofy = int32_t(k[25]);
    c.h = uint16_t(k[26]);
    c.lm = cmd_lm(cmd);
    c.ir_bias = c.lm ? 0u : 0x8000u;
    c.ir_bits = c.lm ? 15 : 16;

    int64_t acc[Count][3];
    uint32_t flag = 0;
    if (!c.t_wide) [[likely]]
        narrow_accumulators<Count>(d, k, acc);
    else
        flag = wide_accumulators(d, k, Count, acc);
    StoredVertex v[Count];
#pragma GCC unroll 3
    for (int n = 0; n < Count; ++n) {
        v[n] = stored_vertex<Shift>(c, acc[n][0], acc[n][1], acc[n][2], n == 0 ? flag : 0);
        flag |= v[n].flag;
    }

    if constexpr (Count == 3) {
        d[12] = v[0].sxy;
        d[13] = v[1].sxy;
        d[14] = v[2].sxy;
        d[16] = d[19];
        d[17] = v[0].sz3;
        d[18] = v[1].sz3;
        d[19] = v[2].sz3;
    } else {
        d[12] = d[13];
        d[13] = d[14];
        d[14] = v[0].sxy;
        d[16] = d[17];
        d[17] = d[18];
        d[18] = d[19];
        d[19] = v[0].sz3;
    }
    d[15] = d[14];
    const StoredVertex &last = v[Count - 1];
    for (int i = 0; i < 3; ++i) {
        d[25 + i] = uint32_t(last.mac[i]);
        d[9 + i] = uint32_t(last.ir[i]);
    }
    d[28] = d[29] = packed_colour(last.ir[0], last.ir[1], last.ir[2]);

    const DepthCue cue = depth_cue_of(last.q, int16_t(k[27]), int32_t(k[28]), flag);
    d[24] = uint32_t(cue.mac0);
    d[8] = uint32_t(cue.ir0);
    if (flag & kFlagSummaryMask)
        flag |= 0x80000000u;
    k[31] = flag;
}

} // namespace

StoredProjection gte_rtp_stored_path(uint32_t cmd, int count)
{
    // One routine per vertex count and sf, so that neither is tested per vertex.
    static constexpr StoredProjection kPaths[2][2] = {{rtp_stored<1, 0>, rtp_stored<1, 12>},
                                                       {rtp_stored<3, 0>, rtp_stored<3, 12>}};
    if (!s_proj_plain || g_pgxp_active) [[unlikely]]
        return nullptr;
    const StoredProjection path = kPaths[count == 3][cmd_shift(cmd) != 0];
    if (gte_geometry_correction_enabled() || gte_fg_source_enabled()) [[unlikely]]
        return nullptr;
    return path;
}

void gte_rtps_internal(GTEState *s, const int16_t vertex[3], bool last, uint32_t cmd)
{
    rtp_vertex(s, rtp_setup(s, cmd), vertex, last, cmd);
}

void gte_rtps(GTEState *s, uint32_t cmd) { rtp_vertices(s, cmd, 1); }

void gte_rtpt(GTEState *s, uint32_t cmd) { rtp_vertices(s, cmd, 3); }

} // namespace Velmorath::GTE

using namespace Velmorath::GTE;

// A ratio a:b reduced by its common divisor; 1:1 when either is not positive or it does not fit.
static void reduced_ratio(int64_t a, int64_t b, int32_t &num, int32_t &den)
{
    num = den = 1;
    if (a <= 0 || b <= 0)
        return;
    const int64_t g = std::gcd(a, b);
    if (a / g > INT32_MAX || b / g > INT32_MAX)
        return;
    num = int32_t(a / g);
    den = int32_t(b / g);
}

void gte_set_fov_scale(int32_t num, int32_t den)
{
    if (num <= 0 || den <= 0)
        num = den = 1;
    s_h_scale_num = num;
    s_h_scale_den = den;
    update_settings();
}

void gte_set_display_aspect(int32_t w, int32_t h)
{
    reduced_ratio(4 * int64_t(h), 3 * int64_t(w), s_ws_xnum, s_ws_xden);
    update_settings();
}

void gte_ws_configure_dome_sites(const uint32_t *sites, int32_t n)
{
    s_ws_dome_call_sites_n = 0;
    if (!sites || n <= 0)
        return;
    s_ws_dome_call_sites_n = std::min(n, kDomeSitesMax);
    for (int32_t i = 0; i < s_ws_dome_call_sites_n; ++i)
        s_ws_dome_call_sites[i] = sites[i] & 0x1FFFFFFFu;
}

void gte_ws_set_dome_expand(int32_t on, int32_t w, int32_t h)
{
    s_ws_dome_on = on != 0;
    s_ws_dome_num = s_ws_dome_den = 1;
    if (w > 0 && h > 0 && 4 * int64_t(h) < 3 * int64_t(w))
        reduced_ratio(3 * int64_t(w), 4 * int64_t(h), s_ws_dome_num, s_ws_dome_den);
    update_settings();
}

void gte_ws_set_suppress(int32_t on) { s_ws_suppress = on != 0; }

void gte_ws_set_far_threshold(int32_t sz) { s_ws_far_threshold = sz; }

int32_t gte_ws_get_far_threshold() { return s_ws_far_threshold; }

void gte_ws_get_sz_stats(uint32_t *min, int32_t *max, int32_t *n, int32_t *far)
{
    if (min)
        *min = s_ws_sz_n == 0 ? 0 : s_ws_sz_min;
    if (max)
        *max = s_ws_sz_max;
    if (n)
        *n = s_ws_sz_n;
    if (far)
        *far = s_ws_sz_far;
    s_ws_sz_min = INT_MAX;
    s_ws_sz_max = s_ws_sz_n = s_ws_sz_far = 0;
}

void gte_dome_probe(int32_t on, int32_t thr)
{
    s_dome_probe_on = on != 0;
    if (thr > 0)
        s_dome_probe_thr = thr;
    if (s_dome_probe_on)
        std::fill(std::begin(s_dome_probe), std::end(s_dome_probe), DomeProbeEntry{});
    update_settings();
}

int32_t gte_dome_probe_dump(uint32_t *sites, uint32_t *counts, uint32_t *maxes, int32_t cap)
{
    int32_t n = 0;
    for (const DomeProbeEntry &e : s_dome_probe) {
        if (n >= cap)
            break;
        if (e.count == 0)
            continue;
        if (sites)
            sites[n] = e.site;
        if (counts)
            counts[n] = e.count;
        if (maxes)
            maxes[n] = e.max_sz;
        ++n;
    }
    return n;
}

void gte_render_pose_set(const GTERenderPose *pose)
{
    if (!pose)
        return;
    s_render_pose = *pose;
    static constexpr int32_t kIdentity[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
    s_render_rotate = pose->struct_size != 0 && !std::equal(pose->rotation, pose->rotation + 9, kIdentity);
    s_render_view = {pose->view_x, pose->view_y, pose->view_z};
    update_settings();
}

void gte_render_pose_get(GTERenderPose *out)
{
    if (out)
        *out = s_render_pose;
}

void gte_render_view_set(const GTERenderView *view)
{
    if (!view)
        return;
    s_render_view = *view;
    s_render_pose.view_x = view->view_x;
    s_render_pose.view_y = view->view_y;
    s_render_pose.view_z = view->view_z;
    update_settings();
}

void gte_render_view_get(GTERenderView *out)
{
    if (out)
        *out = s_render_view;
}

// sw_raster: the software rasteriser's drawing: triangles (scan-line, 32.32 fixed-point edges,
// top-left fill, single-precision attributes), rectangles, lines, texel fetch with CLUTs and the
// texture window, bilinear filtering, modulation, the four blend modes and the mask bits. Every
// operation draws into VRAM, then the high-resolution surface, then the wide surface.
// Nothing here allocates; targets and edge state live on the stack.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The AVX2 span path is built where the compiler can target it per function; which path a kind of
// span runs is measured at init (see "Span path choice" below).
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define SW_HAVE_AVX2 1
#else
#define SW_HAVE_AVX2 0
#endif

#include "debug/crash_trace.h"
#include "geometry/widescreen.h"
#include "gpu/gpu_vram_dirty.h"
#include "gpu/sw_raster.h"
#include "gpu/sw_renderer.h"

namespace {

SwState &s = g_sw;

constexpr int kNoBlend = -1;

// ---- Pixel arithmetic ----

template <int Mode> inline uint16_t blend(uint16_t back, uint16_t front)
{
    if constexpr (Mode == 0) {
        // Per channel (B + F) >> 1, done on all three channels at once.
        return uint16_t(((back >> 1) & 0x3DEF) + ((front >> 1) & 0x3DEF) + (back & front & 0x0421));
    } else {
        int32_t br = back & 0x1F, bg = (back >> 5) & 0x1F, bb = (back >> 10) & 0x1F;
        int32_t fr = front & 0x1F, fg = (front >> 5) & 0x1F, fb = (front >> 10) & 0x1F;
        if constexpr (Mode == 1) {
            br = std::min(br + fr, 31);
            bg = std::min(bg + fg, 31);
            bb = std::min(bb + fb, 31);
        } else if constexpr (Mode == 2) {
            br = std::max(br - fr, 0);
            bg = std::max(bg - fg, 0);
            bb = std::max(bb - fb, 0);
        } else {
            br = std::min(br + (fr >> 2), 31);
            bg = std::min(bg + (fg >> 2), 31);
            bb = std::min(bb + (fb >> 2), 31);
        }
        return uint16_t(br | bg << 5 | bb << 10);
    }
}

uint16_t blend_pixels(uint16_t back, uint16_t front, int mode)
{
    switch (mode & 3) {
    case 0:
        return blend<0>(back, front);
    case 1:
        return blend<1>(back, front);
    case 2:
        return blend<2>(back, front);
    default:
        return blend<3>(back, front);
    }
}

inline int32_t mod_channel(int32_t factor, int32_t texel_channel)
{
    const int32_t c = factor * texel_channel;
    return c >= 496 ? 31 : c >> 4;
}

inline uint16_t modulate(uint16_t texel, int32_t fr, int32_t fg, int32_t fb)
{
    return uint16_t(mod_channel(fr, texel & 0x1F) | mod_channel(fg, (texel >> 5) & 0x1F) << 5 |
                    mod_channel(fb, (texel >> 10) & 0x1F) << 10);
}

// Calls fn with the blend mode (kNoBlend when semi-transparency is off) and the mask-check flag as
// compile-time constants, so that the span loops carry no per-pixel state tests.
template <class Fn> void with_write_mode(bool semi, int32_t mode, bool check, Fn &&fn)
{
    auto go = [&](auto m) {
        if (check)
            fn(m, std::true_type{});
        else
            fn(m, std::false_type{});
    };
    if (!semi)
        return go(std::integral_constant<int, kNoBlend>{});
    switch (mode & 3) {
    case 0:
        return go(std::integral_constant<int, 0>{});
    case 1:
        return go(std::integral_constant<int, 1>{});
    case 2:
        return go(std::integral_constant<int, 2>{});
    default:
        return go(std::integral_constant<int, 3>{});
    }
}

// Untextured pixel write: mask test, blend, mask set. True when the word was written.
template <int Mode, bool Check> inline bool put_plain(uint16_t *d, uint16_t c, uint16_t set_bit)
{
    const uint16_t back = *d;
    if (Check && (back & 0x8000))
        return false;
    if constexpr (Mode != kNoBlend)
        c = blend<Mode>(back, c);
    *d = uint16_t(c | set_bit);
    return true;
}

// Textured pixel write after modulation: the texel's bit 15 selects blending and, as on the
// console, is also stored in the written word (so later mask-checked draws respect it).
template <int Mode> inline bool put_colour_tex(uint16_t *d, uint16_t texel, uint16_t c, bool check, uint16_t set_bit)
{
    const uint16_t back = *d;
    if (check && (back & 0x8000))
        return false;
    if constexpr (Mode != kNoBlend) {
        if (texel & 0x8000)
            c = blend<Mode>(back, c);
    }
    *d = uint16_t(c | (texel & 0x8000) | set_bit);
    return true;
}

bool is_vram(const RasterTarget &t) { return t.pixels == s.vram; }

void mark_row(int32_t y) { gpu_vram_dirty_mark_row_impl(uint32_t(y) & 511); }

bool marks(const RasterTarget &t) { return g_psx_vram_dirty_tracking && is_vram(t); }

inline bool in_target(const RasterTarget &t, int32_t x, int32_t y)
{
    return x >= 0 && y >= 0 && x < t.width && y < t.height && x >= t.clip_x1 && x <= t.clip_x2 && y >= t.clip_y1 &&
           y <= t.clip_y2;
}

// ---- Texel fetch ----

struct Tex {
    const uint16_t *vram;
    uint32_t bx, by;     // page base
    uint32_t clut_x;     // CLUT x in VRAM pixels
    const uint16_t *clut; // CLUT row
    uint32_t and_u, or_u, and_v, or_v; // texture window as masks
    int32_t depth;       // 0 4-bit, 1 8-bit, 2 15-bit
    uint32_t page;
    int32_t clut_y;
    bool window; // a texture window is set
};

Tex make_tex(uint32_t page, int32_t clut_x, int32_t clut_y)
{
    Tex t{};
    t.vram = s.vram;
    t.bx = (page & 0xF) * 64;
    t.by = (page & 0x10) ? 256 : 0;
    t.clut_x = uint32_t(clut_x);
    t.clut_y = clut_y;
    t.clut = s.vram + size_t(uint32_t(clut_y) & 511) * kSwVramW;
    t.and_u = ~(uint32_t(s.tw_mask_x) * 8) & 0xFF;
    t.or_u = uint32_t(s.tw_off_x & s.tw_mask_x) << 3;
    t.and_v = ~(uint32_t(s.tw_mask_y) * 8) & 0xFF;
    t.or_v = uint32_t(s.tw_off_y & s.tw_mask_y) << 3;
    const uint32_t d = (page >> 7) & 3;
    t.depth = d >= 2 ? 2 : int32_t(d);
    t.page = page;
    t.window = s.tw_mask_x || s.tw_mask_y;
    return t;
}

// u and v are 0..255.
template <int Depth> inline uint16_t fetch(const Tex &t, uint32_t u, uint32_t v)
{
    u = (u & t.and_u) | t.or_u;
    v = (v & t.and_v) | t.or_v;
    const uint16_t *row = t.vram + size_t((v + t.by) & 511) * kSwVramW;
    if constexpr (Depth == 2)
        return row[(t.bx + u) & 1023];
    if constexpr (Depth == 1) {
        const uint32_t w = row[(t.bx + (u >> 1)) & 1023];
        return t.clut[(t.clut_x + ((w >> ((u & 1) * 8)) & 0xFF)) & 1023];
    }
    const uint32_t w = row[(t.bx + (u >> 2)) & 1023];
    return t.clut[(t.clut_x + ((w >> ((u & 3) * 4)) & 0xF)) & 1023];
}

uint16_t texel_fetch(const Tex &t, int32_t u, int32_t v)
{
    switch (t.depth) {
    case 0:
        return fetch<0>(t, uint32_t(u) & 0xFF, uint32_t(v) & 0xFF);
    case 1:
        return fetch<1>(t, uint32_t(u) & 0xFF, uint32_t(v) & 0xFF);
    default:
        return fetch<2>(t, uint32_t(u) & 0xFF, uint32_t(v) & 0xFF);
    }
}

// The bilinear sampling offset of a target of scale sc.
float filter_offset(int32_t sc) { return sc >= 1 ? 0.5f / float(sc) - 0.015625f : 0.484375f; }

uint16_t texel_fetch_bilinear(const Tex &t, float u, float v)
{
    const float fuf = std::floor(u), fvf = std::floor(v);
    const int32_t mu = int32_t((u - fuf) * 256.0f), mv = int32_t((v - fvf) * 256.0f);
    const int32_t fu = int32_t(fuf), fv = int32_t(fvf);
    int32_t bu = fu & 0xFF, bv = fv & 0xFF;
    const bool clamp = !t.window;
    auto cu = [&](int32_t x) { return clamp ? std::clamp(x, s.uv_lim[0], s.uv_lim[2]) : x; };
    auto cv = [&](int32_t y) { return clamp ? std::clamp(y, s.uv_lim[1], s.uv_lim[3]) : y; };
    bu = cu(bu);
    bv = cv(bv);
    const uint16_t base = texel_fetch(t, bu, bv);
    if (base == 0)
        return 0;
    const int32_t nu = cu((mu < 128 ? fu - 1 : fu + 1) & 0xFF);
    const int32_t nv = cv((mv < 128 ? fv - 1 : fv + 1) & 0xFF);
    const uint16_t tx[4] = {base, texel_fetch(t, nu, bv), texel_fetch(t, bu, nv), texel_fetch(t, nu, nv)};
    const int32_t gu = std::min(std::abs(mu - 128), 128), gv = std::min(std::abs(mv - 128), 128);
    const int32_t hu = 256 - gu, hv = 256 - gv;
    int32_t wt[4] = {hu * hv, gu * hv, hu * gv, gu * gv};
    for (int i = 1; i < 4; i++)
        if (tx[i] == 0)
            wt[i] = 0;
    int64_t p = 0, sr = 0, sg = 0, sb = 0, s15 = 0;
    for (int i = 0; i < 4; i++) {
        p += wt[i];
        sr += int64_t(wt[i]) * (tx[i] & 0x1F);
        sg += int64_t(wt[i]) * ((tx[i] >> 5) & 0x1F);
        sb += int64_t(wt[i]) * ((tx[i] >> 10) & 0x1F);
        if (tx[i] & 0x8000)
            s15 += wt[i];
    }
    const uint16_t c = uint16_t((sr / p) | (sg / p) << 5 | (sb / p) << 10);
    return uint16_t(c | (2 * s15 >= p ? 0x8000 : 0));
}

// Modulation, blend and write of one textured pixel with the state's blend settings; the shared
// slow path of filtered draws and single pixels.
bool put_textured(const RasterTarget &t, int32_t x, int32_t y, uint16_t texel, int32_t fr, int32_t fg, int32_t fb,
                  int32_t raw)
{
    if (!in_target(t, x, y) || texel == 0)
        return false;
    uint16_t *d = t.pixels + size_t(y) * t.width + x;
    if (s.mask_check && (*d & 0x8000))
        return false;
    uint16_t c = raw ? uint16_t(texel & 0x7FFF) : modulate(texel, fr, fg, fb);
    if ((texel & 0x8000) && s.semi_enabled)
        c = blend_pixels(*d, c, s.semi_mode);
    *d = uint16_t(c | (texel & 0x8000) | (s.mask_set ? 0x8000 : 0));
    if (marks(t))
        mark_row(y);
    return true;
}

// ---- Texture-coordinate limits of the bilinear filter ----

void store_limits(int32_t axis, int32_t lo, int32_t hi)
{
    if ((lo ^ hi) >= 256) {
        lo = 0;
        hi = 255;
    }
    s.uv_lim[axis] = lo & 0xFF;
    s.uv_lim[axis + 2] = hi & 0xFF;
}

void tri_uv_limits(const int32_t *xs, const int32_t *ys, const int32_t *us, const int32_t *vs, bool perspective)
{
    const int64_t a =
        int64_t(xs[1] - xs[0]) * (ys[2] - ys[0]) - int64_t(xs[2] - xs[0]) * (ys[1] - ys[0]);
    for (int axis = 0; axis < 2; axis++) {
        const int32_t *c = axis == 0 ? us : vs;
        int32_t lo = std::min({c[0], c[1], c[2]}), hi = std::max({c[0], c[1], c[2]});
        if (!perspective) {
            const int64_t nx = int64_t(c[0]) * (ys[1] - ys[2]) + int64_t(c[1]) * (ys[2] - ys[0]) +
                               int64_t(c[2]) * (ys[0] - ys[1]);
            const int64_t ny = int64_t(c[0]) * (xs[2] - xs[1]) + int64_t(c[1]) * (xs[0] - xs[2]) +
                               int64_t(c[2]) * (xs[1] - xs[0]);
            int64_t d = nx == 0 ? ny : (ny == 0 ? nx : 0);
            if (a < 0)
                d = -d;
            if (a == 0)
                d = 0;
            if (d > 0 && lo < hi)
                hi--;
            if (d < 0 && lo < hi)
                lo++;
        }
        store_limits(axis, lo, hi);
    }
}

void rect_uv_limits(int32_t u, int32_t v, int32_t w, int32_t h)
{
    const int32_t o[2] = {u, v}, n[2] = {w, h};
    for (int axis = 0; axis < 2; axis++) {
        int32_t hi = std::max(o[axis], o[axis] + n[axis]);
        if (n[axis] > 0)
            hi--;
        int32_t lo = std::min(o[axis], o[axis] + n[axis]);
        if (n[axis] < 0 && lo < hi)
            lo++;
        store_limits(axis, lo, hi);
    }
}

void scaled_uv_limits(int32_t u0, int32_t v0, int32_t u1, int32_t v1)
{
    const int32_t a[2] = {u0, v0}, b[2] = {u1, v1};
    for (int axis = 0; axis < 2; axis++) {
        int32_t hi = std::max(a[axis], b[axis]);
        if (b[axis] > a[axis])
            hi--;
        int32_t lo = std::min(a[axis], b[axis]);
        if (b[axis] < a[axis] && lo < hi)
            lo++;
        store_limits(axis, lo, hi);
    }
}

// ---- Targets and coordinate mapping ----

RasterTarget vram_target()
{
    return {s.vram, kSwVramW, kSwVramH, 1, s.clip_x1, s.clip_y1, s.clip_x2, s.clip_y2};
}

RasterTarget hr_target()
{
    const int32_t sc = s.scale;
    return {s.hr,          s.hr_w, s.hr_h, sc, sc * s.clip_x1, sc * s.clip_y1, sc * s.clip_x2 + sc - 1,
            sc * s.clip_y2 + sc - 1};
}

RasterTarget wide_target()
{
    const int32_t sc = s.scale;
    return {s.wide_cur,
            sc * s.wide_w,
            kSwVramH * sc,
            sc,
            sc * s.view_pad_left,
            sc * s.clip_y1,
            sc * (s.wide_w - s.view_pad_right) - 1,
            sc * s.clip_y2 + sc - 1};
}

// round(sc * p / 65536), halves away from zero.
int32_t precise_scaled(int32_t sc, int32_t p)
{
    const int64_t prod = int64_t(sc) * p;
    return prod >= 0 ? int32_t((prod + 0x8000) >> 16) : -int32_t((0x8000 - prod) >> 16);
}

int32_t wide_shift() { return s.view_shift + s.wide_off - s.wide_cur_base; }

// Whether the current primitive is stretched as part of the backdrop on the wide target; asks the
// widescreen layer at most once per draw.
bool wide_backdrop_stretch()
{
    if (!s.wide_cur || !g_ws_bd_stretch_on || s.wide_w <= 0)
        return false;
    if (!psx_ws_prim_in_backdrop())
        return false;
    return 2 * s.wide_off < s.wide_w;
}

int32_t stretch_x(int32_t x)
{
    const float span = float(s.wide_w - 2 * s.wide_off);
    const float c = float(s.wide_cur_base) + span / 2.0f;
    const float k = g_ws_bd_stretch_pct >= 1 ? float(g_ws_bd_stretch_pct) / 100.0f : float(s.wide_w) / span;
    const float v = (float(x) - c) * k + c;
    return int32_t(v + (v < 0 ? -0.5f : 0.5f));
}

// ---- Eight pixels at a time ----

// Spans work on groups of eight pixels. Their 32-bit values (fractions, colours, texture
// coordinates, addresses) sit in Eight<V>: one 32-byte machine vector on the AVX2 path, two 16-byte
// halves on the portable one, so that every operation maps onto whole machine vectors (the
// compiler turns comparisons on vectors wider than the machine's into scalar code). Pixel words
// use one 16-byte vector on either path. Every lane does the single-precision operations of one
// pixel of a scalar loop, in the same order, so the pixels depend neither on the grouping nor on
// the path.
#if defined(__GNUC__) && !defined(__clang__)
// The eight-lane helpers are file-local and inlined: no call passes a vector across an ABI.
#pragma GCC diagnostic ignored "-Wpsabi"
#endif
// Everything a span calls with 32-byte vectors is forced inline, also in unoptimised builds: the
// AVX2 path passes such vectors in registers, code built for the baseline machine in memory.
#define SW_INLINE [[gnu::always_inline]] inline
#define SW_INLINE_LAMBDA __attribute__((always_inline))

using V4f = float __attribute__((vector_size(16)));
using V4i = int32_t __attribute__((vector_size(16)));
using V8f = float __attribute__((vector_size(32)));
using V8i = int32_t __attribute__((vector_size(32)));
using V8w = uint16_t __attribute__((vector_size(16))); // pixel words
using V8m = int16_t __attribute__((vector_size(16)));  // signed words, and lane masks of word comparisons

constexpr int32_t kGroup = 8;
constexpr V8m kLaneW = {0, 1, 2, 3, 4, 5, 6, 7};

template <class V> struct Eight {
    using E = std::remove_cvref_t<decltype(V{}[0])>;
    static constexpr int K = 32 / int(sizeof(V)); // machine vectors
    static constexpr int W = kGroup / K;          // lanes in each
    V p[K];
    SW_INLINE static Eight of(E x)
    {
        Eight r;
        for (V &q : r.p)
            q = V{} + x;
        return r;
    }
    SW_INLINE static Eight lanes() // 0, 1, ..., 7
    {
        Eight r;
        for (int i = 0; i < kGroup; i++)
            r.p[i / W][i % W] = E(i);
        return r;
    }
    SW_INLINE E operator[](int i) const { return p[i / W][i % W]; }
};

// Lane-wise operators, with a scalar on either side standing for all eight lanes.
#define SW_EIGHT_OP(op)                                                                                              \
    template <class V> SW_INLINE Eight<V> operator op(Eight<V> a, Eight<V> b)                                        \
    {                                                                                                                \
        for (int k = 0; k < Eight<V>::K; k++)                                                                        \
            a.p[k] = a.p[k] op b.p[k];                                                                               \
        return a;                                                                                                    \
    }                                                                                                                \
    template <class V> SW_INLINE Eight<V> operator op(Eight<V> a, typename Eight<V>::E b)                            \
    {                                                                                                                \
        for (int k = 0; k < Eight<V>::K; k++)                                                                        \
            a.p[k] = a.p[k] op b;                                                                                    \
        return a;                                                                                                    \
    }                                                                                                                \
    template <class V> SW_INLINE Eight<V> operator op(typename Eight<V>::E a, Eight<V> b)                            \
    {                                                                                                                \
        for (int k = 0; k < Eight<V>::K; k++)                                                                        \
            b.p[k] = a op b.p[k];                                                                                    \
        return b;                                                                                                    \
    }
SW_EIGHT_OP(+)
SW_EIGHT_OP(-)
SW_EIGHT_OP(*)
SW_EIGHT_OP(/)
SW_EIGHT_OP(&)
SW_EIGHT_OP(|)
SW_EIGHT_OP(<<)
SW_EIGHT_OP(>>)
#undef SW_EIGHT_OP

// Comparisons with a scalar give lane masks (all bits set where true) in 32-bit integer lanes.
#define SW_EIGHT_CMP(op)                                                                                             \
    template <class V> SW_INLINE auto operator op(Eight<V> a, typename Eight<V>::E b)                                \
    {                                                                                                                \
        Eight<decltype(a.p[0] op b)> m;                                                                              \
        for (int k = 0; k < Eight<V>::K; k++)                                                                        \
            m.p[k] = a.p[k] op b;                                                                                    \
        return m;                                                                                                    \
    }
SW_EIGHT_CMP(<)
SW_EIGHT_CMP(>)
#undef SW_EIGHT_CMP

// Lanes of a where the mask is set, else of b.
template <class M, class V> SW_INLINE Eight<V> pick(Eight<M> m, Eight<V> a, Eight<V> b)
{
    for (int k = 0; k < Eight<V>::K; k++)
        a.p[k] = m.p[k] ? a.p[k] : b.p[k];
    return a;
}

// Lane-wise conversion (float to integer truncates toward zero).
template <class To, class V> SW_INLINE Eight<To> convert(Eight<V> a)
{
    Eight<To> r;
    for (int k = 0; k < Eight<V>::K; k++)
        r.p[k] = __builtin_convertvector(a.p[k], To);
    return r;
}

// 32-bit lanes as signed words; values outside -32768..32767 saturate.
template <class V> SW_INLINE V8m narrow(Eight<V> a)
{
    V4i lo, hi;
    if constexpr (Eight<V>::K == 1) {
        lo = __builtin_shufflevector(a.p[0], a.p[0], 0, 1, 2, 3);
        hi = __builtin_shufflevector(a.p[0], a.p[0], 4, 5, 6, 7);
    } else {
        lo = a.p[0];
        hi = a.p[1];
    }
#if defined(__SSE2__)
    return V8m(_mm_packs_epi32(__m128i(lo), __m128i(hi)));
#else
    const V4i top = V4i{} + 32767, bottom = V4i{} - 32768;
    lo = lo > top ? top : lo < bottom ? bottom : lo;
    hi = hi > top ? top : hi < bottom ? bottom : hi;
    return __builtin_shufflevector(V8m(lo), V8m(hi), 0, 2, 4, 6, 8, 10, 12, 14);
#endif
}

// An instruction-set path: its machine vectors of float and integer lanes.
template <class FloatPart, class IntPart, bool Avx2> struct Simd {
    using PF = FloatPart;
    using PI = IntPart;
    using F = Eight<PF>;
    using I = Eight<PI>;
    static constexpr bool kAvx2 = Avx2;
};
using SimdPortable = Simd<V4f, V4i, false>;
using SimdAvx2 = Simd<V8f, V8i, true>;

inline V8w splat_w(uint16_t w) { return V8w{} + w; }

inline bool any_lane(V8m m)
{
    uint64_t w[2];
    std::memcpy(w, &m, sizeof w);
    return (w[0] | w[1]) != 0;
}

// The fractions (x - left) / (right - left) of the group's pixels, one division each.
template <class S> SW_INLINE typename S::F group_fractions(int32_t x0, int32_t left, float width)
{
    return convert<typename S::PF>(S::I::lanes() + (x0 - left)) / width;
}

// A group's destination words: all eight when they lie inside the row, else only the first n. A
// whole group is stored back whole, its lanes outside the span with the words they held.
inline V8w load_group(const uint16_t *d, int32_t n, bool whole)
{
    V8w w{};
    if (whole) {
        std::memcpy(&w, d, sizeof w);
        return w;
    }
    for (int32_t i = 0; i < n; i++)
        w[i] = d[i];
    return w;
}

inline void store_group(uint16_t *d, V8w w, int32_t n, bool whole)
{
    if (whole) {
        std::memcpy(d, &w, sizeof w);
        return;
    }
    for (int32_t i = 0; i < n; i++)
        d[i] = w[i];
}

// blend<Mode> on eight pixels.
template <int Mode> inline V8w blend8(V8w back, V8w front)
{
    if constexpr (Mode == 0) {
        return ((back >> 1) & splat_w(0x3DEF)) + ((front >> 1) & splat_w(0x3DEF)) + (back & front & splat_w(0x0421));
    } else {
        const V8w c31 = splat_w(31);
        auto channel = [&](int shift) {
            const V8w b = (back >> shift) & c31, f = (front >> shift) & c31;
            V8w c;
            if constexpr (Mode == 1)
                c = b + f;
            else if constexpr (Mode == 2)
                c = b > f ? b - f : V8w{};
            else
                c = b + (f >> 2);
            if constexpr (Mode != 2)
                c = c > c31 ? c31 : c;
            return c << shift;
        };
        return channel(0) | channel(5) | channel(10);
    }
}

// ---- Triangle scan conversion ----

struct Edge {
    int64_t base; // xa * 2^32 + start fraction
    int64_t step;
    int32_t ya, dy;
};

Edge make_edge(int32_t xa, int32_t ya, int32_t xb, int32_t yb)
{
    Edge e{};
    e.ya = ya;
    e.dy = yb - ya;
    constexpr int64_t kOne = int64_t(1) << 32;
    e.base = int64_t(xa) * kOne + 0xFFFFF800LL;
    if (e.dy <= 0)
        return e;
    const int64_t dx = int64_t(xb) - xa;
    const int64_t r = dx > 0 ? e.dy - 1 : (dx == 0 ? 0 : -(e.dy - 1));
    e.step = (dx * kOne + r) / e.dy;
    return e;
}

inline int32_t edge_x(const Edge &e, int32_t y) { return int32_t((e.base + e.step * (y - e.ya)) >> 32); }

constexpr int kMaxAttr = 8;

struct TriVert {
    int32_t x, y;
    float a[kMaxAttr];
};

// Walks the rows of a triangle and hands each non-empty span to the shader, with the attributes
// found on its left and right edges. Shader: N attributes at most, attrs() of them used, edge()
// and span(). Each edge's attribute differences are taken once per triangle; a row costs its two
// edge positions, two divisions and the used attributes. Inlined into each instruction-set path.
template <class Shader> SW_INLINE void triangle_rows(const RasterTarget &t, const TriVert *in, Shader &sh)
{
    const TriVert *v[3] = {&in[0], &in[1], &in[2]};
    // Stable three-element sort by y, with no temporary buffer (std::stable_sort may allocate).
    if (v[1]->y < v[0]->y)
        std::swap(v[0], v[1]);
    if (v[2]->y < v[1]->y) {
        std::swap(v[1], v[2]);
        if (v[1]->y < v[0]->y)
            std::swap(v[0], v[1]);
    }
    const int32_t yt = v[0]->y, ym = v[1]->y, yb = v[2]->y;
    if (yt == yb)
        return;
    const Edge lng = make_edge(v[0]->x, yt, v[2]->x, yb);
    const Edge top = make_edge(v[0]->x, yt, v[1]->x, ym);
    const Edge bot = make_edge(v[1]->x, ym, v[2]->x, yb);
    const int32_t y0 = std::max({yt, t.clip_y1, 0});
    const int32_t y1 = std::min({yb - 1, t.clip_y2, t.height - 1});
    const int32_t cx1 = std::max(t.clip_x1, 0), cx2 = std::min(t.clip_x2 + 1, t.width);
    const bool mark = marks(t);
    const int na = sh.attrs();
    float d_lng[kMaxAttr], d_top[kMaxAttr], d_bot[kMaxAttr];
    for (int i = 0; i < na; i++) {
        d_lng[i] = v[2]->a[i] - v[0]->a[i];
        d_top[i] = v[1]->a[i] - v[0]->a[i];
        d_bot[i] = v[2]->a[i] - v[1]->a[i];
    }
    const float lng_h = float(yb - yt), top_h = float(std::max(top.dy, 1)), bot_h = float(std::max(bot.dy, 1));
    float la[kMaxAttr], sa[kMaxAttr];
    for (int32_t y = y0; y <= y1; y++) {
        const bool upper = y < ym;
        const Edge &se = upper ? top : bot;
        const int32_t xl = edge_x(lng, y), xs = edge_x(se, y);
        if (xl == xs)
            continue;
        const int32_t left = std::min(xl, xs), right = std::max(xl, xs);
        const int32_t xa = std::max(left, cx1), xb = std::min(right, cx2);
        if (xa >= xb)
            continue;
        if constexpr (Shader::N > 0) {
            sh.edge(v[0]->a, d_lng, float(y - yt) / lng_h, la);
            if (upper)
                sh.edge(v[0]->a, d_top, float(y - se.ya) / top_h, sa);
            else
                sh.edge(v[1]->a, d_bot, float(y - se.ya) / bot_h, sa);
        }
        const bool long_left = xl < xs;
        uint16_t *row = t.pixels + size_t(y) * t.width;
        if (sh.span(t, row, y, xa, xb, left, right, long_left ? la : sa, long_left ? sa : la) && mark)
            mark_row(y);
    }
}

#if SW_HAVE_AVX2
template <class Shader> [[gnu::target("avx2")]] void triangle_rows_avx2(const RasterTarget &t, const TriVert *in,
                                                                       Shader &sh)
{
    triangle_rows(t, in, sh);
}
#endif

// Rasterises a triangle on the instruction-set path its shader was built for.
template <class Shader> void raster_triangle(const RasterTarget &t, const TriVert *in, Shader &sh)
{
#if SW_HAVE_AVX2
    if constexpr (Shader::Simd::kAvx2)
        return triangle_rows_avx2(t, in, sh);
#endif
    triangle_rows(t, in, sh);
}

// Calls fn with the instruction-set path in effect for a kind of span (SimdPortable or SimdAvx2).
template <class Fn> void with_simd(int32_t kind, Fn &&fn)
{
#if SW_HAVE_AVX2
    if (s.avx2[kind])
        return fn(SimdAvx2{});
#endif
    fn(SimdPortable{});
}

template <int Mode, bool Check> struct FlatShader {
    using Simd = SimdPortable;
    static constexpr int N = 0;
    uint16_t colour;
    uint16_t set_bit;
    int attrs() const { return 0; }
    void edge(const float *, const float *, float, float *) {}
    bool span(const RasterTarget &, uint16_t *row, int32_t, int32_t xa, int32_t xb, int32_t, int32_t, const float *,
              const float *)
    {
        if constexpr (Mode == kNoBlend && !Check) {
            std::fill(row + xa, row + xb, uint16_t(colour | set_bit));
            return true;
        }
        bool any = false;
        for (int32_t x = xa; x < xb; x++)
            any |= put_plain<Mode, Check>(row + x, colour, set_bit);
        return any;
    }
};

// One Gouraud channel of a group: the left colour plus the truncated product, kept to 0..31.
template <class S> SW_INLINE V8m shade_group(int32_t left, typename S::F f, float delta)
{
    const V8m c = narrow(left + convert<typename S::PI>(f * delta));
    const V8m lo = c < V8m{} ? V8m{} : c, c31 = V8m{} + 31;
    return lo > c31 ? c31 : lo;
}

// A group's Gouraud colours. The AVX2 path keeps the channels in their 32-bit lanes, clamps them
// there and packs the combined word once, where three packs would each cross the halves of the
// machine vector; clamping to 0..31 before or after the saturating pack gives the same channel.
template <class S> SW_INLINE V8w gouraud_group(int32_t lr, int32_t lg, int32_t lb, typename S::F f, float dr, float dg,
                                              float db)
{
    if constexpr (S::kAvx2) {
        using PI = typename S::PI;
        auto channel = [&](int32_t left, float delta) SW_INLINE_LAMBDA {
            typename S::I c = left + convert<PI>(f * delta);
            for (PI &q : c.p) {
                q = q < 0 ? PI{} : q;
                q = q > 31 ? PI{} + 31 : q;
            }
            return c;
        };
        return V8w(narrow(channel(lr, dr) | channel(lg, dg) << 5 | channel(lb, db) << 10));
    } else {
        return V8w(shade_group<S>(lr, f, dr) | shade_group<S>(lg, f, dg) << 5 | shade_group<S>(lb, f, db) << 10);
    }
}

template <class S, int Mode, bool Check> struct GouraudShader {
    using Simd = S;
    static constexpr int N = 3;
    uint16_t set_bit;
    int attrs() const { return N; }
    // Edge colours are whole numbers: start plus the truncated product.
    SW_INLINE void edge(const float *a, const float *d, float t, float *out)
    {
        for (int i = 0; i < 3; i++)
            out[i] = a[i] + float(int32_t(d[i] * t));
    }
    SW_INLINE bool span(const RasterTarget &t, uint16_t *row, int32_t, int32_t xa, int32_t xb, int32_t left,
                        int32_t right, const float *l, const float *r)
    {
        const int32_t lr = int32_t(l[0]), lg = int32_t(l[1]), lb = int32_t(l[2]);
        const float dr = float(int32_t(r[0]) - lr), dg = float(int32_t(r[1]) - lg), db = float(int32_t(r[2]) - lb);
        const float width = float(right - left);
        bool any = false;
        for (int32_t x0 = xa; x0 < xb; x0 += kGroup) {
            const int32_t n = std::min(kGroup, xb - x0);
            const typename S::F f = group_fractions<S>(x0, left, width);
            const V8w col = gouraud_group<S>(lr, lg, lb, f, dr, dg, db);
            uint16_t *dst = row + x0;
            const bool whole = x0 + kGroup <= t.width;
            if (Mode == kNoBlend && !Check && n == kGroup && whole) {
                const V8w out = col | set_bit;
                std::memcpy(dst, &out, sizeof out);
                any = true;
                continue;
            }
            const V8w back = load_group(dst, n, whole);
            V8m live = kLaneW < int16_t(n);
            if constexpr (Check)
                live &= (back & splat_w(0x8000)) == V8w{};
            V8w c = col;
            if constexpr (Mode != kNoBlend)
                c = blend8<Mode>(back, col);
            store_group(dst, live ? c | set_bit : back, n, whole);
            any |= any_lane(live);
        }
        return any;
    }
};

// Attribute layout of textured triangles: u, v, r, g, b, q, u q, v q.
enum { kU, kV, kR, kG, kB, kQ, kUQ, kVQ };

// Whole texture coordinates of a group, kept inside int range first (perspective quotients can be
// wild); the comparisons leave a NaN of a lane outside the span as it is, which the conversion
// turns into some number that the fetch masks to 0..255.
template <class S> SW_INLINE typename S::I trunc_coords(typename S::F c)
{
    using F = typename S::F;
    c = pick(c < -1073741824.0f, F::of(-1073741824.0f), c);
    c = pick(c > 1073741824.0f, F::of(1073741824.0f), c);
    return convert<typename S::PI>(c);
}

// Modulation by fixed factors as three 32-entry tables, built once per draw.
struct ModTable {
    uint16_t r[32], g[32], b[32];
    void build(int32_t fr, int32_t fg, int32_t fb)
    {
        for (int32_t c = 0; c < 32; c++) {
            r[c] = uint16_t(mod_channel(fr, c));
            g[c] = uint16_t(mod_channel(fg, c) << 5);
            b[c] = uint16_t(mod_channel(fb, c) << 10);
        }
    }
    uint16_t apply(uint16_t texel) const
    {
        return uint16_t(r[texel & 0x1F] | g[(texel >> 5) & 0x1F] | b[(texel >> 10) & 0x1F]);
    }
};

// Eight texels at whole coordinates (0..255). The addresses are worked out on the whole group;
// only the loads, and for indexed pages the index and CLUT steps, are done lane by lane.
template <class S, int Depth> SW_INLINE V8w fetch8(const Tex &t, typename S::I u, typename S::I v)
{
    using I = typename S::I;
    u = (u & int32_t(t.and_u)) | int32_t(t.or_u);
    v = (v & int32_t(t.and_v)) | int32_t(t.or_v);
    const I row = ((v + int32_t(t.by)) & 511) << 10;
    const int32_t bx = int32_t(t.bx);
    V8w out;
    if constexpr (Depth == 2) {
        const I addr = row | ((u + bx) & 1023);
        for (int i = 0; i < kGroup; i++)
            out[i] = t.vram[addr[i]];
        return out;
    }
    constexpr int32_t kPerWordLog2 = Depth == 1 ? 1 : 2;
    constexpr int32_t kBits = 16 >> kPerWordLog2;
    const I addr = row | ((bx + (u >> kPerWordLog2)) & 1023);
    const I shift = (u & ((1 << kPerWordLog2) - 1)) * kBits;
    for (int i = 0; i < kGroup; i++) {
        const uint32_t index = (uint32_t(t.vram[addr[i]]) >> shift[i]) & ((1u << kBits) - 1);
        out[i] = t.clut[(t.clut_x + index) & 1023];
    }
    return out;
}

// One shading factor of a group: trunc(c), 0 below 1 and 31 above 30.
template <class S> SW_INLINE V8m shade_factor(typename S::F c)
{
    const V8m k = narrow(convert<typename S::PI>(pick(c > 30.0f, S::F::of(31.0f), c)));
    return k < V8m{} ? V8m{} : k;
}

// Texels times factors per channel (16 leaves a channel alone), at most 31; 16-bit lanes hold the
// products (31 x 31 fits).
inline V8w modulate8(V8w texel, V8m fr, V8m fg, V8m fb)
{
    const V8m tx = V8m(texel), c31 = V8m{} + 31;
    auto channel = [&](int shift, V8m factor) {
        const V8m c = (((tx >> shift) & c31) * factor) >> 4;
        return (c > c31 ? c31 : c) << shift;
    };
    return V8w(channel(0, fr) | channel(5, fg) | channel(10, fb));
}

// Textured triangles. Depth: texel fetch kind; Mode: blend mode or kNoBlend; Shaded: per-pixel
// modulation factors from the interpolated colour; Mod: modulate at all (false for raw texels
// and for neutral flat factors).
template <class S, int Depth, int Mode, bool Shaded, bool Mod> struct TexShader {
    using Simd = S;
    static constexpr int N = 8;
    Tex tex;
    bool perspective;
    bool filter;
    bool check;
    uint16_t set_bit;
    int32_t fr, fg, fb; // flat factors
    int32_t raw;        // for the filtered path
    // The rows need u and v, the colour when shaded, and the weights when perspective.
    int attrs() const { return perspective ? N : Shaded ? kB + 1 : kV + 1; }
    SW_INLINE void edge(const float *a, const float *d, float t, float *out)
    {
        const int n = attrs();
        for (int i = 0; i < n; i++)
            out[i] = a[i] + d[i] * t;
    }
    static int32_t shade_channel(float c) { return c < 1.0f ? 0 : c > 30.0f ? 31 : int32_t(c); }

    SW_INLINE bool span(const RasterTarget &t, uint16_t *row, int32_t y, int32_t xa, int32_t xb, int32_t left,
                        int32_t right, const float *l, const float *r)
    {
        using F = typename S::F;
        using I = typename S::I;
        if (filter)
            return span_filtered(t, y, xa, xb, left, right, l, r);
        const float width = float(right - left);
        const float du = r[kU] - l[kU], dv = r[kV] - l[kV];
        const float dq = r[kQ] - l[kQ], duq = r[kUQ] - l[kUQ], dvq = r[kVQ] - l[kVQ];
        const float dr = r[kR] - l[kR], dg = r[kG] - l[kG], db = r[kB] - l[kB];
        const V8m flat_r = V8m{} + int16_t(fr), flat_g = V8m{} + int16_t(fg), flat_b = V8m{} + int16_t(fb);
        const V8w sb = splat_w(set_bit);
        bool any = false;
        for (int32_t x0 = xa; x0 < xb; x0 += kGroup) {
            const int32_t n = std::min(kGroup, xb - x0);
            const F f = group_fractions<S>(x0, left, width);
            F uf = l[kU] + du * f, vf = l[kV] + dv * f;
            // Affine coordinates stay within a few thousand, also on lanes past the span's end (f
            // below 8 there), so only perspective quotients need the clamp before the conversion.
            I iu, iv;
            if (perspective) {
                const F q = l[kQ] + dq * f;
                const auto far = q > 1e-12f;
                iu = trunc_coords<S>(pick(far, (l[kUQ] + duq * f) / q, uf));
                iv = trunc_coords<S>(pick(far, (l[kVQ] + dvq * f) / q, vf));
            } else {
                iu = convert<typename S::PI>(uf);
                iv = convert<typename S::PI>(vf);
            }
            const V8w tx = fetch8<S, Depth>(tex, iu & 0xFF, iv & 0xFF);
            V8w col = tx & 0x7FFF;
            if constexpr (Mod && Shaded)
                col = modulate8(tx, shade_factor<S>(l[kR] + dr * f), shade_factor<S>(l[kG] + dg * f),
                                shade_factor<S>(l[kB] + db * f));
            else if constexpr (Mod)
                col = modulate8(tx, flat_r, flat_g, flat_b);
            uint16_t *dst = row + x0;
            const bool whole = x0 + kGroup <= t.width;
            const V8w back = load_group(dst, n, whole);
            V8m live = (kLaneW < int16_t(n)) & (tx != V8w{});
            if (check)
                live &= (back & splat_w(0x8000)) == V8w{};
            if constexpr (Mode != kNoBlend)
                col = (tx & splat_w(0x8000)) != V8w{} ? blend8<Mode>(back, col) : col;
            store_group(dst, live ? col | (tx & splat_w(0x8000)) | sb : back, n, whole);
            any |= any_lane(live);
        }
        return any;
    }

    // Bilinear filtering, pixel by pixel, with the same fractions and coordinates as the groups.
    [[gnu::noinline]] bool span_filtered(const RasterTarget &t, int32_t y, int32_t xa, int32_t xb, int32_t left, int32_t right,
                       const float *l, const float *r)
    {
        const float width = float(right - left);
        const float d = filter_offset(t.scale);
        bool any = false;
        for (int32_t x = xa; x < xb; x++) {
            const float f = float(x - left) / width;
            float u = l[kU] + (r[kU] - l[kU]) * f, v = l[kV] + (r[kV] - l[kV]) * f;
            if (perspective) {
                const float q = l[kQ] + (r[kQ] - l[kQ]) * f;
                if (q > 1e-12f) {
                    u = (l[kUQ] + (r[kUQ] - l[kUQ]) * f) / q;
                    v = (l[kVQ] + (r[kVQ] - l[kVQ]) * f) / q;
                }
            }
            const uint16_t texel = texel_fetch_bilinear(tex, u + d, v + d);
            if constexpr (Shaded) {
                const int32_t pr = shade_channel(l[kR] + (r[kR] - l[kR]) * f);
                const int32_t pg = shade_channel(l[kG] + (r[kG] - l[kG]) * f);
                const int32_t pb = shade_channel(l[kB] + (r[kB] - l[kB]) * f);
                any |= put_textured(t, x, y, texel, pr, pg, pb, raw);
            } else {
                any |= put_textured(t, x, y, texel, fr, fg, fb, raw);
            }
        }
        return any;
    }
};

// Calls fn with the texture depth as a compile-time constant.
template <class Fn> void with_depth(int32_t depth, Fn &&fn)
{
    switch (depth) {
    case 0:
        return fn(std::integral_constant<int, 0>{});
    case 1:
        return fn(std::integral_constant<int, 1>{});
    default:
        return fn(std::integral_constant<int, 2>{});
    }
}

uint16_t set_bit() { return s.mask_set ? 0x8000 : 0; }

// ---- Triangle fan-out ----

// Fills the three targets' vertex positions: VRAM as given, the high-resolution and wide targets
// scaled (from the precise vertices when valid), the wide one shifted and maybe stretched.
struct TriTargets {
    RasterTarget t[3];
    int32_t xs[3][3], ys[3][3];
    int n;
};

void build_tri_targets(const int32_t *x, const int32_t *y, TriTargets &out)
{
    out.n = 0;
    const bool precise = s.precise_valid != 0;
    const int32_t sc = s.scale;
    if (s.vram) {
        out.t[out.n] = vram_target();
        for (int i = 0; i < 3; i++) {
            out.xs[out.n][i] = x[i];
            out.ys[out.n][i] = y[i];
        }
        out.n++;
    }
    if (s.hr) {
        out.t[out.n] = hr_target();
        for (int i = 0; i < 3; i++) {
            out.xs[out.n][i] = precise ? precise_scaled(sc, s.precise_x16[i]) : sc * x[i];
            out.ys[out.n][i] = precise ? precise_scaled(sc, s.precise_y16[i]) : sc * y[i];
        }
        out.n++;
    }
    if (s.wide_cur) {
        out.t[out.n] = wide_target();
        const int32_t o = wide_shift();
        // The widescreen layer is asked even when precise vertices then rule the stretch out.
        const bool stretch = wide_backdrop_stretch() && !precise;
        for (int i = 0; i < 3; i++) {
            if (precise) {
                out.xs[out.n][i] = sc * o + precise_scaled(sc, s.precise_x16[i]);
                out.ys[out.n][i] = precise_scaled(sc, s.precise_y16[i]);
                continue;
            }
            out.xs[out.n][i] = sc * ((stretch ? stretch_x(x[i]) : x[i]) + o);
            out.ys[out.n][i] = sc * y[i];
        }
        out.n++;
    }
}

void end_triangle()
{
    s.precise_valid = 0;
    s.perspective_valid = 0;
}

bool zero_area(const int32_t *x, const int32_t *y)
{
    return int64_t(x[1] - x[0]) * (y[2] - y[0]) == int64_t(x[2] - x[0]) * (y[1] - y[0]);
}

// Textured triangle on every target; colours are 5-bit channels per vertex when shaded.
void draw_textured(const int32_t *x, const int32_t *y, const int32_t *u, const int32_t *v, const int32_t (*rgb)[3],
                   int32_t clut_x, int32_t clut_y, uint32_t page, int32_t raw)
{
    if (!s.vram || zero_area(x, y))
        return;
    const bool persp = s.perspective_valid != 0;
    if (s.filter)
        tri_uv_limits(x, y, u, v, persp);
    TriTargets tt;
    build_tri_targets(x, y, tt);
    const Tex tex = make_tex(page, clut_x, clut_y);
    const bool shaded = rgb != nullptr;
    const bool neutral = !shaded && s.mod_r == 16 && s.mod_g == 16 && s.mod_b == 16;
    const bool mod = !raw && !neutral;
    for (int k = 0; k < tt.n; k++) {
        TriVert tv[3];
        for (int i = 0; i < 3; i++) {
            TriVert &w = tv[i];
            w.x = tt.xs[k][i];
            w.y = tt.ys[k][i];
            const float q = s.perspective_q[i];
            w.a[kU] = float(u[i]);
            w.a[kV] = float(v[i]);
            w.a[kR] = shaded ? float(rgb[i][0]) : 0.0f;
            w.a[kG] = shaded ? float(rgb[i][1]) : 0.0f;
            w.a[kB] = shaded ? float(rgb[i][2]) : 0.0f;
            w.a[kQ] = q;
            w.a[kUQ] = float(u[i]) * q;
            w.a[kVQ] = float(v[i]) * q;
        }
        const RasterTarget &t = tt.t[k];
        with_simd(shaded ? SW_SPAN_SHADED_TEXTURED : SW_SPAN_TEXTURED, [&](auto simd) {
            with_write_mode(s.semi_enabled, s.semi_mode, false, [&](auto m, auto) {
                with_depth(tex.depth, [&](auto d) {
                    auto run = [&](auto sh_tag, auto mod_tag) {
                        TexShader<decltype(simd), decltype(d)::value, decltype(m)::value, decltype(sh_tag)::value,
                                  decltype(mod_tag)::value>
                            sh{tex,       persp,   s.filter != 0, s.mask_check != 0, set_bit(),
                               s.mod_r,   s.mod_g, s.mod_b,       raw};
                        raster_triangle(t, tv, sh);
                    };
                    if (shaded) {
                        if (mod)
                            run(std::true_type{}, std::true_type{});
                        else
                            run(std::true_type{}, std::false_type{});
                        return;
                    }
                    if (mod)
                        run(std::false_type{}, std::true_type{});
                    else
                        run(std::false_type{}, std::false_type{});
                });
            });
        });
    }
}

// ---- Rectangles ----

template <int Depth, int Mode, bool Mod>
bool textured_rect_rows(const RasterTarget &t, const Tex &tex, int32_t x, int32_t y, int32_t w, int32_t h, int32_t u,
                        int32_t v)
{
    const int32_t sc = t.scale;
    const int32_t i0 = std::max({0, t.clip_y1 - y, -y}), i1 = std::min({h, t.clip_y2 + 1 - y, t.height - y});
    const int32_t j0 = std::max({0, t.clip_x1 - x, -x}), j1 = std::min({w, t.clip_x2 + 1 - x, t.width - x});
    if (j0 >= j1)
        return false;
    const bool check = s.mask_check != 0;
    const uint16_t sb = set_bit();
    const bool mark = marks(t);
    ModTable mod_tab;
    if constexpr (Mod)
        mod_tab.build(s.mod_r, s.mod_g, s.mod_b);
    bool any = false;
    for (int32_t i = i0; i < i1; i++) {
        uint16_t *row = t.pixels + size_t(y + i) * t.width + x;
        const uint32_t tv = uint32_t(v + i / sc) & 0xFF;
        bool row_any = false;
        // Texel column u + j / sc, stepped without a division per pixel.
        int32_t tu = u + j0 / sc, sub = j0 % sc;
        for (int32_t j = j0; j < j1; j++) {
            const uint16_t texel = fetch<Depth>(tex, uint32_t(tu) & 0xFF, tv);
            if (++sub == sc) {
                sub = 0;
                tu++;
            }
            if (texel == 0)
                continue;
            uint16_t c = uint16_t(texel & 0x7FFF);
            if constexpr (Mod)
                c = mod_tab.apply(texel);
            row_any |= put_colour_tex<Mode>(row + j, texel, c, check, sb);
        }
        if (row_any && mark)
            mark_row(y + i);
        any |= row_any;
    }
    return any;
}

void raster_flat_rect(const RasterTarget &t, int32_t x, int32_t y, int32_t w, int32_t h, uint16_t colour)
{
    if (w <= 0 || h <= 0)
        return;
    const int32_t ya = std::max({y, t.clip_y1, 0}), yb = std::min({y + h - 1, t.clip_y2, t.height - 1});
    const int32_t xa = std::max({x, t.clip_x1, 0}), xb = std::min({x + w - 1, t.clip_x2, t.width - 1});
    if (xa > xb)
        return;
    const bool mark = marks(t);
    with_write_mode(s.semi_enabled, s.semi_mode, s.mask_check, [&](auto m, auto c) {
        FlatShader<decltype(m)::value, decltype(c)::value> sh{colour, set_bit()};
        for (int32_t yy = ya; yy <= yb; yy++) {
            uint16_t *row = t.pixels + size_t(yy) * t.width;
            if (sh.span(t, row, yy, xa, xb + 1, 0, 0, nullptr, nullptr) && mark)
                mark_row(yy);
        }
    });
}

void raster_textured_rect(const RasterTarget &t, int32_t x, int32_t y, int32_t w, int32_t h, int32_t u, int32_t v,
                          const Tex &tex)
{
    if (w <= 0 || h <= 0)
        return;
    if (s.filter) {
        const int32_t sc = t.scale;
        const float d = filter_offset(sc);
        for (int32_t i = 0; i < h; i++)
            for (int32_t j = 0; j < w; j++) {
                if (!in_target(t, x + j, y + i))
                    continue;
                const uint16_t texel =
                    texel_fetch_bilinear(tex, float(u) + float(j) / float(sc) + d, float(v) + float(i) / float(sc) + d);
                put_textured(t, x + j, y + i, texel, s.mod_r, s.mod_g, s.mod_b, s.raw_texture);
            }
        return;
    }
    const bool neutral = s.mod_r == 16 && s.mod_g == 16 && s.mod_b == 16;
    const bool mod = !s.raw_texture && !neutral;
    with_write_mode(s.semi_enabled, s.semi_mode, false, [&](auto m, auto) {
        with_depth(tex.depth, [&](auto d) {
            if (mod)
                textured_rect_rows<decltype(d)::value, decltype(m)::value, true>(t, tex, x, y, w, h, u, v);
            else
                textured_rect_rows<decltype(d)::value, decltype(m)::value, false>(t, tex, x, y, w, h, u, v);
        });
    });
}

void raster_textured_rect_scaled(const RasterTarget &t, int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0,
                                 int32_t v0, int32_t u1, int32_t v1, const Tex &tex)
{
    if (w <= 0 || h <= 0)
        return;
    const float d = filter_offset(t.scale);
    const int32_t i0 = std::max({0, t.clip_y1 - y, -y}), i1 = std::min({h, t.clip_y2 + 1 - y, t.height - y});
    const int32_t j0 = std::max({0, t.clip_x1 - x, -x}), j1 = std::min({w, t.clip_x2 + 1 - x, t.width - x});
    for (int32_t i = i0; i < i1; i++) {
        const int32_t tv = v0 + int32_t(int64_t(v1 - v0) * i / h);
        for (int32_t j = j0; j < j1; j++) {
            uint16_t texel;
            if (s.filter)
                texel = texel_fetch_bilinear(tex, float(u0) + float(int64_t(j) * (u1 - u0)) / float(w) + d,
                                             float(v0) + float(int64_t(i) * (v1 - v0)) / float(h) + d);
            else
                texel = texel_fetch(tex, u0 + int32_t(int64_t(j) * (u1 - u0) / w), tv);
            put_textured(t, x + j, y + i, texel, s.mod_r, s.mod_g, s.mod_b, s.raw_texture);
        }
    }
}

// ---- Lines ----

// One line point's s x s block on a scaled surface, with columns limited to cx1..cx2 and rows to
// cy1..cy2 (inclusive).
void put_block(uint16_t *surf, int32_t width, int32_t sx, int32_t sy, int32_t sc, int32_t cx1, int32_t cx2,
               int32_t cy1, int32_t cy2, uint16_t colour)
{
    for (int32_t l = 0; l < sc; l++) {
        const int32_t yy = sy + l;
        if (yy < cy1 || yy > cy2)
            continue;
        uint16_t *row = surf + size_t(yy) * width;
        for (int32_t m = 0; m < sc; m++) {
            const int32_t xx = sx + m;
            if (xx < cx1 || xx > cx2)
                continue;
            uint16_t *d = row + xx;
            if (s.mask_check && (*d & 0x8000))
                continue;
            const uint16_t c = s.semi_enabled ? blend_pixels(*d, colour, s.semi_mode) : colour;
            *d = uint16_t(c | set_bit());
        }
    }
}

void hr_put_block_opaque(int32_t x, int32_t y, uint16_t colour)
{
    const int32_t sc = s.scale;
    put_block(s.hr, s.hr_w, sc * x, sc * y, sc, std::max(0, sc * s.clip_x1), std::min(s.hr_w - 1, sc * s.clip_x2 + sc - 1),
              std::max(0, sc * s.clip_y1), std::min(s.hr_h - 1, sc * s.clip_y2 + sc - 1), colour);
}

void wide_put_block_opaque(int32_t x, int32_t y, uint16_t colour)
{
    const int32_t sc = s.scale;
    const int32_t w = sc * s.wide_w;
    const int32_t cx1 = std::max(0, sc * s.view_pad_left), cx2 = std::min(w - 1, sc * (s.wide_w - s.view_pad_right) - 1);
    const int32_t cy1 = std::max(0, sc * s.clip_y1), cy2 = std::min(kSwVramH * sc - 1, sc * s.clip_y2 + sc - 1);
    put_block(s.wide_cur, w, sc * (x + s.wide_off + s.view_shift - s.wide_cur_base), sc * y, sc, cx1, cx2, cy1, cy2,
              colour);
}

void line_point(int32_t x, int32_t y, uint16_t colour)
{
    if (s.vram && x >= 0 && x <= 1023 && y >= 0 && y <= 511 && x >= s.clip_x1 && x <= s.clip_x2 && y >= s.clip_y1 &&
        y <= s.clip_y2) {
        uint16_t *d = s.vram + size_t(y) * kSwVramW + x;
        if (!(s.mask_check && (*d & 0x8000))) {
            const uint16_t c = s.semi_enabled ? blend_pixels(*d, colour, s.semi_mode) : colour;
            *d = uint16_t(c | set_bit());
            if (g_psx_vram_dirty_tracking)
                mark_row(y);
        }
    }
    if (s.hr)
        hr_put_block_opaque(x, y, colour);
    if (s.wide_cur)
        wide_put_block_opaque(x, y, colour);
}

// Bresenham walk; colour_at(k, n) gives the colour of point k of n steps.
template <class ColourAt> void walk_line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, ColourAt &&colour_at)
{
    const int32_t dx = std::abs(x1 - x0), dy = std::abs(y1 - y0);
    const int32_t sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
    const int32_t n = std::max({dx, dy, 1});
    int32_t err = dx - dy;
    int32_t x = x0, y = y0;
    for (int32_t k = 0;; k++) {
        line_point(x, y, colour_at(k, n));
        if (x == x1 && y == y1)
            return;
        const int32_t e2 = 2 * err;
        if (e2 >= -dy) {
            err -= dy;
            x += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y += sy;
        }
    }
}

// ---- Span path choice ----

// Both paths draw the same pixels, but which is faster depends on the CPU: the same wide divisions,
// conversions and lane crossings that win on one machine lose on another. So each kind of span is
// timed on both paths, once per process, by drawing into a scratch surface of its own. A CPU with
// AVX2 keeps the AVX2 path unless the portable one is faster by a clear margin: on a busy machine
// one timing can lose a fifth of its speed to a neighbour, and a choice made on such noise would
// hold for the whole run.
static_assert(SW_SPAN_KINDS == int(sizeof SwState{}.avx2 / sizeof SwState{}.avx2[0]), "one path per span kind");

struct SpanChoice {
    bool measured;               // the timing draws have run
    int32_t avx2[SW_SPAN_KINDS]; // per kind: the AVX2 path is taken
};
SpanChoice s_span_choice;

// The portable path is taken only when its best round beats the AVX2 path's by more than this share.
constexpr double kPortableMargin = 0.15;
int64_t (*s_probe_timer)(int32_t kind, int32_t path, int32_t round); // a test's costs, or null

constexpr int32_t kProbeW = 128, kProbeH = 64;
uint16_t s_probe[kProbeW * kProbeH]; // the timing draws' surface, never shown

// One timing draw of a kind: the probe surface covered by triangle pairs in tiles of 16 and of 64
// pixels (spans as at scale 1 and at scale 4), half of them blended.
template <class S> void probe_draw(int32_t kind)
{
    const RasterTarget t{s_probe, kProbeW, kProbeH, 1, 0, 0, kProbeW - 1, kProbeH - 1};
    auto draw = [&](auto mode, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
        TriVert v[4] = {};
        const int32_t xs[4] = {x0, x1, x0, x1}, ys[4] = {y0, y0, y1, y1};
        for (int i = 0; i < 4; i++) {
            v[i].x = xs[i];
            v[i].y = ys[i];
            v[i].a[kU] = float(xs[i] & 0xFF);
            v[i].a[kV] = float(ys[i] & 0xFF);
            v[i].a[kR] = float(4 + 8 * i);
            v[i].a[kG] = float(28 - 6 * i);
            v[i].a[kB] = float(9 + 5 * i);
        }
        const TriVert a[3] = {v[0], v[1], v[2]}, b[3] = {v[2], v[1], v[3]};
        constexpr int Mode = decltype(mode)::value;
        if (kind == SW_SPAN_GOURAUD) {
            GouraudShader<S, Mode, false> sh{0};
            raster_triangle(t, a, sh);
            raster_triangle(t, b, sh);
            return;
        }
        const Tex tex = make_tex(kind == SW_SPAN_TEXTURED ? 8u : 10u | 2u << 7, 0, 480);
        if (kind == SW_SPAN_TEXTURED) {
            TexShader<S, 0, Mode, false, true> sh{tex, false, false, false, 0, 20, 12, 8, 0};
            raster_triangle(t, a, sh);
            raster_triangle(t, b, sh);
            return;
        }
        TexShader<S, 2, Mode, true, true> sh{tex, false, false, false, 0, 16, 16, 16, 0};
        raster_triangle(t, a, sh);
        raster_triangle(t, b, sh);
    };
    for (int32_t tile : {16, 64}) {
        for (int32_t y = 0; y < kProbeH; y += tile)
            for (int32_t x = 0; x < kProbeW; x += tile) {
                if (((x + y) / tile) & 1)
                    draw(std::integral_constant<int, 1>{}, x, y, x + tile, y + tile);
                else
                    draw(std::integral_constant<int, kNoBlend>{}, x, y, x + tile, y + tile);
            }
    }
}

// Thread CPU time, so that time the thread spends descheduled on a busy machine is not counted.
int64_t thread_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

template <class S> int64_t time_probe(int32_t kind, int32_t round)
{
    if (s_probe_timer)
        return s_probe_timer(kind, std::is_same_v<S, SimdPortable> ? SW_SIMD_PORTABLE : SW_SIMD_AVX2, round);
    const int64_t t0 = thread_ns();
    probe_draw<S>(kind);
    return thread_ns() - t0;
}

// The report's names of the span kinds and paths.
void publish_span_paths()
{
    static const char *const kKind[SW_SPAN_KINDS] = {"gouraud", "textured", "shaded_textured"};
    char text[160];
    int n = std::snprintf(text, sizeof text, "{");
    for (int32_t k = 0; k < SW_SPAN_KINDS; k++)
        n += std::snprintf(text + n, sizeof text - size_t(n), "%s\"%s\":\"%s\"", k ? "," : "", kKind[k],
                           s_span_choice.avx2[k] ? "avx2" : "portable");
    std::snprintf(text + n, sizeof text - size_t(n), "}");
    psx_crash_trace_set_span_paths(text);
}

// Per kind, the fastest of several rounds on each path, the paths taking turns in each round so
// that neither always runs in the other's wake; a round to warm the caches first. Textured kinds
// read their texels from the renderer's VRAM: without one they take the path the CPU's features
// give.
void measure_span_paths()
{
    s_span_choice.measured = true;
    std::fill(std::begin(s_span_choice.avx2), std::end(s_span_choice.avx2), 0);
#if SW_HAVE_AVX2
    if (sw_raster_cpu_has_avx2()) {
        constexpr int kRounds = 5;
        for (int32_t kind = 0; kind < SW_SPAN_KINDS; kind++) {
            s_span_choice.avx2[kind] = 1;
            if (kind != SW_SPAN_GOURAUD && !s.vram)
                continue;
            int64_t best[2] = {INT64_MAX, INT64_MAX};
            for (int round = 0; round <= kRounds; round++) {
                const int64_t wide_first = round & 1 ? time_probe<SimdAvx2>(kind, round) : 0;
                const int64_t portable = time_probe<SimdPortable>(kind, round);
                const int64_t wide = round & 1 ? wide_first : time_probe<SimdAvx2>(kind, round);
                if (round == 0)
                    continue;
                best[0] = std::min(best[0], portable);
                best[1] = std::min(best[1], wide);
            }
            if (double(best[0]) * (1.0 + kPortableMargin) < double(best[1]))
                s_span_choice.avx2[kind] = 0;
        }
    }
#endif
    publish_span_paths();
}

} // namespace

bool sw_raster_cpu_has_avx2()
{
#if SW_HAVE_AVX2
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

int32_t sw_set_simd_path(int32_t path)
{
    if (path == SW_SIMD_MEASURED) {
        if (!s_span_choice.measured)
            measure_span_paths();
        std::copy(std::begin(s_span_choice.avx2), std::end(s_span_choice.avx2), s.avx2);
        return 1;
    }
    if (path == SW_SIMD_PORTABLE) {
        std::fill(std::begin(s.avx2), std::end(s.avx2), 0);
        return 1;
    }
    if (path != SW_SIMD_AVX2 || !sw_raster_cpu_has_avx2())
        return 0;
    std::fill(std::begin(s.avx2), std::end(s.avx2), 1);
    return 1;
}

void sw_raster_set_probe_timer_for_test(int64_t (*timer)(int32_t kind, int32_t path, int32_t round))
{
    s_probe_timer = timer;
    s_span_choice.measured = false;
}

int32_t sw_simd_path(int32_t kind)
{
    if (kind < 0 || kind >= SW_SPAN_KINDS)
        return SW_SIMD_PORTABLE;
    return s.avx2[kind] ? SW_SIMD_AVX2 : SW_SIMD_PORTABLE;
}

// ---- Public drawing operations ----

void sw_draw_flat_triangle(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint16_t colour)
{
    const int32_t x[3] = {x0, x1, x2}, y[3] = {y0, y1, y2};
    TriTargets tt;
    build_tri_targets(x, y, tt);
    colour &= 0x7FFF;
    for (int k = 0; k < tt.n; k++) {
        TriVert tv[3];
        for (int i = 0; i < 3; i++) {
            tv[i].x = tt.xs[k][i];
            tv[i].y = tt.ys[k][i];
        }
        with_write_mode(s.semi_enabled, s.semi_mode, s.mask_check, [&](auto m, auto c) {
            FlatShader<decltype(m)::value, decltype(c)::value> sh{colour, set_bit()};
            raster_triangle(tt.t[k], tv, sh);
        });
    }
    end_triangle();
}

void sw_draw_gouraud_triangle(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1, int32_t x2,
                              int32_t y2, uint16_t c2)
{
    const int32_t x[3] = {x0, x1, x2}, y[3] = {y0, y1, y2};
    const uint16_t c[3] = {c0, c1, c2};
    TriTargets tt;
    build_tri_targets(x, y, tt);
    for (int k = 0; k < tt.n; k++) {
        TriVert tv[3];
        for (int i = 0; i < 3; i++) {
            tv[i].x = tt.xs[k][i];
            tv[i].y = tt.ys[k][i];
            tv[i].a[0] = float(c[i] & 0x1F);
            tv[i].a[1] = float((c[i] >> 5) & 0x1F);
            tv[i].a[2] = float((c[i] >> 10) & 0x1F);
        }
        with_simd(SW_SPAN_GOURAUD, [&](auto simd) {
            with_write_mode(s.semi_enabled, s.semi_mode, s.mask_check, [&](auto m, auto ck) {
                GouraudShader<decltype(simd), decltype(m)::value, decltype(ck)::value> sh{set_bit()};
                raster_triangle(tt.t[k], tv, sh);
            });
        });
    }
    end_triangle();
}

void sw_draw_textured_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, int32_t x1, int32_t y1, int32_t u1,
                               int32_t v1, int32_t x2, int32_t y2, int32_t u2, int32_t v2, int32_t clut_x,
                               int32_t clut_y, uint32_t texpage)
{
    const int32_t x[3] = {x0, x1, x2}, y[3] = {y0, y1, y2};
    const int32_t u[3] = {u0 & 0xFF, u1 & 0xFF, u2 & 0xFF}, v[3] = {v0 & 0xFF, v1 & 0xFF, v2 & 0xFF};
    draw_textured(x, y, u, v, nullptr, clut_x, clut_y, texpage, s.raw_texture);
    end_triangle();
}

void sw_draw_shaded_textured_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, uint32_t c0, int32_t x1,
                                      int32_t y1, int32_t u1, int32_t v1, uint32_t c1, int32_t x2, int32_t y2,
                                      int32_t u2, int32_t v2, uint32_t c2, int32_t clut_x, int32_t clut_y,
                                      uint32_t texpage, int32_t raw)
{
    const int32_t x[3] = {x0, x1, x2}, y[3] = {y0, y1, y2};
    const int32_t u[3] = {u0 & 0xFF, u1 & 0xFF, u2 & 0xFF}, v[3] = {v0 & 0xFF, v1 & 0xFF, v2 & 0xFF};
    const uint32_t c[3] = {c0, c1, c2};
    int32_t rgb[3][3];
    for (int i = 0; i < 3; i++) {
        rgb[i][0] = int32_t((c[i] >> 3) & 0x1F);
        rgb[i][1] = int32_t((c[i] >> 11) & 0x1F);
        rgb[i][2] = int32_t((c[i] >> 19) & 0x1F);
    }
    draw_textured(x, y, u, v, rgb, clut_x, clut_y, texpage, raw);
    end_triangle();
}

void sw_draw_flat_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t colour)
{
    if (w <= 0 || h <= 0)
        return;
    colour &= 0x7FFF;
    const int32_t sc = s.scale;
    if (s.vram)
        raster_flat_rect(vram_target(), x, y, w, h, colour);
    if (s.hr)
        raster_flat_rect(hr_target(), sc * x, sc * y, sc * w, sc * h, colour);
    if (!s.wide_cur)
        return;
    // Asked once per draw, also when the full-width rule below then wins over the stretch.
    const bool stretch = wide_backdrop_stretch();
    const int32_t span = s.wide_w - 2 * s.wide_off;
    if (span > 0 && x <= s.wide_cur_base && (x + w) - s.wide_cur_base >= span) {
        raster_flat_rect(wide_target(), 0, sc * y, sc * s.wide_w, sc * h, colour);
        return;
    }
    int32_t xl = x, xr = x + w;
    if (stretch) {
        xl = stretch_x(xl);
        xr = stretch_x(xr);
    }
    const int32_t o = wide_shift();
    raster_flat_rect(wide_target(), sc * (xl + o), sc * y, sc * (xr - xl), sc * h, colour);
}

void sw_draw_textured_rect(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u, int32_t v, int32_t clut_x,
                           int32_t clut_y, uint32_t texpage)
{
    if (w <= 0 || h <= 0 || !s.vram)
        return;
    if (s.filter)
        rect_uv_limits(u, v, w, h);
    const Tex tex = make_tex(texpage, clut_x, clut_y);
    const int32_t sc = s.scale;
    raster_textured_rect(vram_target(), x, y, w, h, u, v, tex);
    if (s.hr)
        raster_textured_rect(hr_target(), sc * x, sc * y, sc * w, sc * h, u, v, tex);
    if (!s.wide_cur)
        return;
    const int32_t o = wide_shift();
    if (wide_backdrop_stretch()) {
        const int32_t xl = stretch_x(x), xr = stretch_x(x + w);
        raster_textured_rect_scaled(wide_target(), sc * (xl + o), sc * y, sc * (xr - xl), sc * h, u, v, u + w, v + h,
                                    tex);
        return;
    }
    raster_textured_rect(wide_target(), sc * (x + o), sc * y, sc * w, sc * h, u, v, tex);
}

void sw_draw_textured_rect_scaled(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0, int32_t v0, int32_t u1,
                                  int32_t v1, int32_t clut_x, int32_t clut_y, uint32_t texpage)
{
    if (w <= 0 || h <= 0 || !s.vram)
        return;
    if (s.filter)
        scaled_uv_limits(u0, v0, u1, v1);
    const Tex tex = make_tex(texpage, clut_x, clut_y);
    const int32_t sc = s.scale;
    raster_textured_rect_scaled(vram_target(), x, y, w, h, u0, v0, u1, v1, tex);
    if (s.hr)
        raster_textured_rect_scaled(hr_target(), sc * x, sc * y, sc * w, sc * h, u0, v0, u1, v1, tex);
    if (!s.wide_cur)
        return;
    int32_t xl = x, xr = x + w;
    if (wide_backdrop_stretch()) {
        xl = stretch_x(xl);
        xr = stretch_x(xr);
    }
    const int32_t o = wide_shift();
    raster_textured_rect_scaled(wide_target(), sc * (xl + o), sc * y, sc * (xr - xl), sc * h, u0, v0, u1, v1, tex);
}

void sw_draw_line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint16_t colour)
{
    colour &= 0x7FFF;
    walk_line(x0, y0, x1, y1, [colour](int32_t, int32_t) { return colour; });
}

void sw_draw_shaded_line(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1)
{
    const int32_t a[3] = {c0 & 0x1F, (c0 >> 5) & 0x1F, (c0 >> 10) & 0x1F};
    const int32_t d[3] = {(c1 & 0x1F) - a[0], ((c1 >> 5) & 0x1F) - a[1], ((c1 >> 10) & 0x1F) - a[2]};
    walk_line(x0, y0, x1, y1, [&](int32_t k, int32_t n) {
        return uint16_t((a[0] + k * d[0] / n) | (a[1] + k * d[1] / n) << 5 | (a[2] + k * d[2] / n) << 10);
    });
}

void sw_wide_emit_tile(int32_t top, int32_t x, int32_t y, int32_t u, int32_t v, int32_t clut_x, int32_t clut_y,
                       uint32_t texpage, uint32_t colour, int32_t semi, int32_t mode, int32_t raw)
{
    if (!s.wide_cur || !s.vram)
        return;
    s.mod_r = uint8_t((colour >> 3) & 0x1F);
    s.mod_g = uint8_t((colour >> 11) & 0x1F);
    s.mod_b = uint8_t((colour >> 19) & 0x1F);
    s.raw_texture = raw;
    s.semi_enabled = semi;
    s.semi_mode = mode & 3;
    const int32_t sc = s.scale;
    RasterTarget t = wide_target();
    t.clip_x1 = 0;
    t.clip_x2 = t.width - 1;
    t.clip_y1 = sc * top;
    t.clip_y2 = sc * (top + 240) - 1;
    raster_textured_rect(t, sc * (x + s.wide_off + s.view_shift - s.wide_cur_base), sc * y, 16 * sc, 16 * sc, u, v,
                         make_tex(texpage, clut_x, clut_y));
}

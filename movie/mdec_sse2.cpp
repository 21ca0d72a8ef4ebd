// mdec SSE2 kernels: the IDCT as rows of pairwise multiply-adds (eight int16 products per output
// value) and colour conversion eight pixels at a time. Every result equals the portable kernels';
// mdec_init checks that before using them. Builds without SSE2 get no table.
#include "movie/mdec_internal.h"

#if defined(__SSE2__)

#include <emmintrin.h>

namespace {

// Sums of four vectors of four int32, one sum per lane: lane j = sum of p_j.
inline __m128i sum4(__m128i p0, __m128i p1, __m128i p2, __m128i p3)
{
    const __m128i s01 = _mm_add_epi32(_mm_unpacklo_epi32(p0, p1), _mm_unpackhi_epi32(p0, p1));
    const __m128i s23 = _mm_add_epi32(_mm_unpacklo_epi32(p2, p3), _mm_unpackhi_epi32(p2, p3));
    return _mm_add_epi32(_mm_unpacklo_epi64(s01, s23), _mm_unpackhi_epi64(s01, s23));
}

// Dot products of one row with the eight matrix rows (wrapping 32-bit sums, as the portable code).
inline void row_times_matrix(__m128i row, const __m128i *m, __m128i &lo, __m128i &hi)
{
    lo = sum4(_mm_madd_epi16(row, m[0]), _mm_madd_epi16(row, m[1]), _mm_madd_epi16(row, m[2]),
              _mm_madd_epi16(row, m[3]));
    hi = sum4(_mm_madd_epi16(row, m[4]), _mm_madd_epi16(row, m[5]), _mm_madd_epi16(row, m[6]),
              _mm_madd_epi16(row, m[7]));
}

// The low 16 bits of each int32, as int16 (packing would saturate).
inline __m128i truncate_pack(__m128i lo, __m128i hi)
{
    lo = _mm_srai_epi32(_mm_slli_epi32(lo, 16), 16);
    hi = _mm_srai_epi32(_mm_slli_epi32(hi, 16), 16);
    return _mm_packs_epi32(lo, hi);
}

inline __m128i pass1(__m128i lo, __m128i hi)
{
    const __m128i round = _mm_set1_epi32(0x4000);
    return truncate_pack(_mm_srai_epi32(_mm_add_epi32(lo, round), 15), _mm_srai_epi32(_mm_add_epi32(hi, round), 15));
}

// ((sum << 8) + 0x400000) >> 23 lies in -256..255, so the pack is exact; then clamp to a byte.
inline __m128i pass2(__m128i lo, __m128i hi)
{
    const __m128i round = _mm_set1_epi32(0x400000);
    lo = _mm_srai_epi32(_mm_add_epi32(_mm_slli_epi32(lo, 8), round), 23);
    hi = _mm_srai_epi32(_mm_add_epi32(_mm_slli_epi32(hi, 8), round), 23);
    const __m128i v = _mm_packs_epi32(lo, hi);
    return _mm_min_epi16(_mm_max_epi16(v, _mm_set1_epi16(-128)), _mm_set1_epi16(127));
}

inline bool is_zero(__m128i v) { return _mm_movemask_epi8(_mm_cmpeq_epi16(v, _mm_setzero_si128())) == 0xFFFF; }

inline void transpose8(__m128i *r)
{
    const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
    const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
    const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
    const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
    const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
    const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
    const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
    const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
    r[0] = _mm_unpacklo_epi64(b0, b4);
    r[1] = _mm_unpackhi_epi64(b0, b4);
    r[2] = _mm_unpacklo_epi64(b1, b5);
    r[3] = _mm_unpackhi_epi64(b1, b5);
    r[4] = _mm_unpacklo_epi64(b2, b6);
    r[5] = _mm_unpackhi_epi64(b2, b6);
    r[6] = _mm_unpacklo_epi64(b3, b7);
    r[7] = _mm_unpackhi_epi64(b3, b7);
}

// Eight int32 products a[i] * b[i] of int16 lanes (each fits: at most 2^30).
inline void mul_wide(__m128i a, __m128i b, __m128i &lo, __m128i &hi)
{
    const __m128i l = _mm_mullo_epi16(a, b), h = _mm_mulhi_epi16(a, b);
    lo = _mm_unpacklo_epi16(l, h);
    hi = _mm_unpackhi_epi16(l, h);
}

inline __m128i load_row(const int16_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }

inline void store_row(int16_t *p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }

// The matrix's first column, scale[8j] for j = 0..7.
inline __m128i first_column(const int16_t *scale)
{
    return _mm_setr_epi16(scale[0], scale[8], scale[16], scale[24], scale[32], scale[40], scale[48], scale[56]);
}

// Clamped R, G and B of eight pixels (int16 lanes); inputs are in -128..127.
struct RgbRow {
    __m128i r, g, b;
};

inline RgbRow convert(const int16_t *yp, const int16_t *cbp, const int16_t *crp)
{
    const __m128i y = load_row(yp);
    __m128i cb = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(cbp));
    __m128i cr = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(crp));
    cb = _mm_unpacklo_epi16(cb, cb);
    cr = _mm_unpacklo_epi16(cr, cr);
    // 359 = 256 + 103 and 454 = 256 + 198 keep every product in 16 bits:
    // (359 cr + 128) >> 8 = cr + ((103 cr + 128) >> 8), and the same for Cb.
    const __m128i k128 = _mm_set1_epi16(128);
    const __m128i rt = _mm_add_epi16(cr, _mm_srai_epi16(_mm_add_epi16(_mm_mullo_epi16(cr, _mm_set1_epi16(103)), k128), 8));
    const __m128i bt = _mm_add_epi16(cb, _mm_srai_epi16(_mm_add_epi16(_mm_mullo_epi16(cb, _mm_set1_epi16(198)), k128), 8));
    // Both green products are multiples of 8, so their sum plus 128 can be divided by 8 first
    // without losing bits and without overflowing 16 bits.
    const __m128i ga = _mm_and_si128(_mm_mullo_epi16(cb, _mm_set1_epi16(-88)), _mm_set1_epi16(~31));
    const __m128i gb = _mm_and_si128(_mm_mullo_epi16(cr, _mm_set1_epi16(-183)), _mm_set1_epi16(~7));
    const __m128i gt = _mm_srai_epi16(
        _mm_add_epi16(_mm_add_epi16(_mm_srai_epi16(ga, 3), _mm_srai_epi16(gb, 3)), _mm_set1_epi16(16)), 5);
    const __m128i lo = _mm_set1_epi16(-128), hi = _mm_set1_epi16(127);
    auto sat9 = [&](__m128i v) {
        v = _mm_srai_epi16(_mm_slli_epi16(v, 7), 7);
        return _mm_min_epi16(_mm_max_epi16(v, lo), hi);
    };
    return {sat9(_mm_add_epi16(y, rt)), sat9(_mm_add_epi16(y, gt)), sat9(_mm_add_epi16(y, bt))};
}

// Four pixels as dwords R | G << 8 | B << 16 to 12 packed bytes (bytes 12-15 zero).
inline __m128i pack_rgb4(__m128i px)
{
    const __m128i low3 = _mm_set1_epi64x(0x0000000000FFFFFFll);
    const __m128i next3 = _mm_set1_epi64x(0x0000FFFFFF000000ll);
    const __m128i t = _mm_or_si128(_mm_and_si128(px, low3), _mm_and_si128(_mm_srli_epi64(px, 8), next3));
    return _mm_or_si128(_mm_move_epi64(t), _mm_slli_si128(_mm_srli_si128(t, 8), 6));
}

} // namespace

void idct_block_dc_only_sse2(int16_t *block, const int16_t *scale)
{
    const __m128i col = first_column(scale);
    __m128i lo, hi;
    mul_wide(_mm_set1_epi16(block[0]), col, lo, hi);
    alignas(16) int16_t t[8];
    _mm_store_si128(reinterpret_cast<__m128i *>(t), pass1(lo, hi));
    for (int j = 0; j < 8; ++j) {
        mul_wide(_mm_set1_epi16(t[j]), col, lo, hi);
        store_row(block + 8 * j, pass2(lo, hi));
    }
}

void idct_block_sse2(int16_t *block, const int16_t *scale)
{
    __m128i m[8], r[8];
    bool ac = false;
    for (int j = 0; j < 8; ++j) {
        m[j] = load_row(scale + 8 * j);
        r[j] = load_row(block + 8 * j);
        if (j && !is_zero(r[j]))
            ac = true;
    }
    if (!ac && is_zero(_mm_srli_si128(r[0], 2))) {
        idct_block_dc_only_sse2(block, scale);
        return;
    }
    // Row r of the block gives column r of the intermediate; transposing makes its rows.
    for (int j = 0; j < 8; ++j) {
        if (is_zero(r[j]))
            continue;
        __m128i lo, hi;
        row_times_matrix(r[j], m, lo, hi);
        r[j] = pass1(lo, hi);
    }
    transpose8(r);
    for (int j = 0; j < 8; ++j) {
        if (is_zero(r[j])) {
            store_row(block + 8 * j, _mm_setzero_si128());
            continue;
        }
        __m128i lo, hi;
        row_times_matrix(r[j], m, lo, hi);
        store_row(block + 8 * j, pass2(lo, hi));
    }
}

void mdec_encode_row24_sse2(const int16_t *y, const int16_t *cb, const int16_t *cr, uint8_t sign, uint8_t *out)
{
    const RgbRow c = convert(y, cb, cr);
    const __m128i flip = _mm_set1_epi8(char(0x80u ^ sign));
    const __m128i rb = _mm_xor_si128(_mm_packs_epi16(c.r, c.b), flip);
    const __m128i gg = _mm_xor_si128(_mm_packs_epi16(c.g, c.g), flip);
    const __m128i rg = _mm_unpacklo_epi8(rb, gg);
    const __m128i b0 = _mm_unpackhi_epi8(rb, _mm_setzero_si128());
    const __m128i first = pack_rgb4(_mm_unpacklo_epi16(rg, b0));
    const __m128i second = pack_rgb4(_mm_unpackhi_epi16(rg, b0));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_or_si128(first, _mm_slli_si128(second, 12)));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(out + 16), _mm_srli_si128(second, 4));
}

void mdec_encode_row15_sse2(const int16_t *y, const int16_t *cb, const int16_t *cr, uint16_t flip, uint8_t *out)
{
    const RgbRow c = convert(y, cb, cr);
    const __m128i four = _mm_set1_epi16(128 + 4), top = _mm_set1_epi16(31);
    auto five = [&](__m128i v) { return _mm_min_epi16(_mm_srli_epi16(_mm_add_epi16(v, four), 3), top); };
    __m128i px = _mm_or_si128(five(c.r), _mm_slli_epi16(five(c.g), 5));
    px = _mm_or_si128(px, _mm_slli_epi16(five(c.b), 10));
    px = _mm_xor_si128(px, _mm_set1_epi16(short(flip)));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), px);
}

namespace {

const MdecKernels kSse2Kernels = {
    "SSE2", idct_block_sse2, idct_block_dc_only_sse2, mdec_encode_row24_sse2, mdec_encode_row15_sse2,
};

} // namespace

const MdecKernels *mdec_sse2_kernels() { return &kSse2Kernels; }

#else

const MdecKernels *mdec_sse2_kernels() { return nullptr; }

#endif

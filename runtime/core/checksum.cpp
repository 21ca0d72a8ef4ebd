// checksum: CRC-32, SHA-256 (FIPS 180-4) and FNV-1a 64.
// CRC-32 and SHA-256 each have a portable kernel and, on x86, one using the CPU's carry-less
// multiply or SHA instructions, picked per call from a once-read CPU check. The CRC tables are
// computed at compile time, so they are complete before any thread can read them.
#include "runtime/core/checksum.h"

#include "runtime/core/checksum_internal.h"

#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#if defined(__x86_64__) || defined(__i386__)
// Computes CRC-32, SHA-256 and FNV-1a over memory, and SHA-256 over files. The CRC and SHA entry
// points choose between a portable kernel and one built on x86 instructions; both work on the same
// running state, so the choice can differ from call to call without changing the result. The CRC
// kernels pass a raw register that only crc32_compute inverts. SHA-256 is streamed through a
// context in the order init, update any number of times, final, with partial blocks held between
// updates.
#define VM_CHECKSUM_X86 1
#include <cpuid.h>
#include <immintrin.h>
#endif

// ---------------------------------------------------------------------------------------------
// CRC-32

namespace {

using CrcTable = std::array<uint32_t, 256>;
using CrcTable8 = std::array<CrcTable, 8>;

// Entry i is the register after shifting byte i out through eight steps of the bit-reversed
// polynomial. For i = 0x80, seven shifts bring the bit down to 1 and the eighth leaves 0xEDB88320.
constexpr CrcTable make_crc_table()
{
    CrcTable t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[i] = c;
    }
    return t;
}

constexpr CrcTable s_table = make_crc_table();
static_assert(s_table[1] == 0x77073096u && s_table[255] == 0x2D02EF8Du);

// Table k advances a byte that sits k positions before the end of an 8-byte group.
constexpr CrcTable8 make_crc_table8()
{
    CrcTable8 t{};
    t[0] = s_table;
    // t[k][n] is the effect of byte n followed by k zero bytes. It is built from t[k - 1], so k
    // has to rise.
    for (int k = 1; k < 8; k++)
        for (int n = 0; n < 256; n++)
            t[k][n] = (t[k - 1][n] >> 8) ^ s_table[t[k - 1][n] & 0xFF];
    return t;
}

alignas(64) constexpr CrcTable8 s_table8 = make_crc_table8();

// memcpy permits any alignment, and the swap on big-endian hosts keeps the first message byte in
// the low bits, which the table order relies on.
inline uint64_t load_le64(const uint8_t *p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap64(v);
    return v;
}

} // namespace

// Takes and returns the raw register without inverting it, so a message can be fed in pieces. With
// n = 0 the register comes back unchanged.
uint32_t crc32_update_tables(uint32_t crc, const uint8_t *data, size_t n)
{
    const CrcTable8 &t = s_table8;
    uint32_t c = crc;
    while (n >= 8) {
        // The register only affects the next four bytes, so it is XORed into the low half of the
        // group.
        uint64_t w = load_le64(data) ^ c;
        uint32_t lo = static_cast<uint32_t>(w);
        uint32_t hi = static_cast<uint32_t>(w >> 32);
        // The first byte has seven more after it and uses t[7]; the last has none and uses t[0].
        // The eight lookups are independent, so one XOR replaces eight dependent steps.
        c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
            t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
        data += 8;
        n -= 8;
    }
    while (n--)
        c = (c >> 8) ^ s_table[(c ^ *data++) & 0xFF];
    return c;
}

#if VM_CHECKSUM_X86

namespace {

struct X86Features {
    bool clmul; // PCLMULQDQ
    bool sha;   // SHA extensions plus the SSSE3/SSE4.1 shuffles their kernel needs
};

X86Features read_x86_features()
{
    X86Features f{};
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return f;
    // Copied out now because the second query overwrites c. If a query is not supported, the
    // features that depend on it stay false.
    bool ssse3 = c & bit_SSSE3, sse41 = c & bit_SSE4_1;
    f.clmul = c & bit_PCLMUL;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d))
        f.sha = (b & bit_SHA) && ssse3 && sse41;
    return f;
}

const X86Features &x86_features()
{
    // Initialisation of a local static is thread-safe, so the first callers may race without
    // reading a half-filled record.
    static const X86Features f = read_x86_features();
    return f;
}

// Folding constants for the reflected polynomial: x^k mod P, bit-reflected into 33 bits, for the
// distances of the 4-lane (512-bit) and 1-lane (128-bit) folds.
constexpr uint64_t crc_fold_constant(int k)
{
    // Multiplies by x k times, subtracting the polynomial whenever bit 32 appears, so r stays a
    // 32-bit remainder.
    uint64_t r = 1;
    for (int i = 0; i < k; i++) {
        r <<= 1;
        if (r & 0x100000000ull)
            r ^= 0x104C11DB7ull;
    }
    // The data is bit-reversed, so the constant must be too. The extra left shift makes up for a
    // carry-less product of two reversed 64-bit values coming out one bit short.
    uint64_t rev = 0;
    for (int i = 0; i < 32; i++)
        rev |= ((r >> i) & 1) << (31 - i);
    return rev << 1;
}

static_assert(crc_fold_constant(544) == 0x154442bd4ull && crc_fold_constant(480) == 0x1c6e41596ull);

// Moves x forward by the distance built into k without changing its remainder modulo P. The two
// 64-bit halves are multiplied by their own constants and recombined by XOR. It may run only on a
// CPU with PCLMULQDQ.
__attribute__((target("pclmul,sse2"))) inline __m128i crc_fold(__m128i x, __m128i k)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

} // namespace

bool crc32_clmul_available()
{
    return x86_features().clmul;
}

// Folds the message down to one 128-bit remainder congruent to it modulo P, then lets the table
// kernel reduce those 16 bytes (from a zero register) and the tail.
__attribute__((target("pclmul,sse2"))) uint32_t crc32_update_clmul(uint32_t crc, const uint8_t *data,
                                                                    size_t n)
{
    // The set-up below loads four full lanes, so a shorter input has to go elsewhere.
    if (n < 64)
        return crc32_update_tables(crc, data, n);
    // The low half of a lane holds the earlier bytes, which are 64 bits further from the end, so
    // it takes the larger exponent: 544 against 480 here, and 160 against 96 for one lane.
    const __m128i k512 = _mm_set_epi64x(crc_fold_constant(480), crc_fold_constant(544));
    const __m128i k128 = _mm_set_epi64x(crc_fold_constant(96), crc_fold_constant(160));
    auto load = [](const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); };

    // The incoming register goes into the first four bytes, just as in the table kernel.
    __m128i x0 = _mm_xor_si128(load(data), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x1 = load(data + 16);
    __m128i x2 = load(data + 32);
    __m128i x3 = load(data + 48);
    data += 64;
    n -= 64;
    // Each lane skips over the other three and lands on its own position in the next 64 bytes. For
    // n = 200 the set-up takes 64, two turns take 128, and 8 bytes are left for the tail.
    while (n >= 64) {
        x0 = _mm_xor_si128(crc_fold(x0, k512), load(data));
        x1 = _mm_xor_si128(crc_fold(x1, k512), load(data + 16));
        x2 = _mm_xor_si128(crc_fold(x2, k512), load(data + 32));
        x3 = _mm_xor_si128(crc_fold(x3, k512), load(data + 48));
        data += 64;
        n -= 64;
    }
    // The lanes lie 16 bytes apart, so they are joined in message order, each folded onto the next
    // by the one-lane constant.
    __m128i x = _mm_xor_si128(crc_fold(x0, k128), x1);
    x = _mm_xor_si128(crc_fold(x, k128), x2);
    x = _mm_xor_si128(crc_fold(x, k128), x3);
    // At most three turns, since fewer than 64 bytes remain.
    while (n >= 16) {
        x = _mm_xor_si128(crc_fold(x, k128), load(data));
        data += 16;
        n -= 16;
    }
    alignas(16) uint8_t rest[16];
    _mm_store_si128(reinterpret_cast<__m128i *>(rest), x);
    return crc32_update_tables(crc32_update_tables(0, rest, 16), data, n);
}

#else

bool crc32_clmul_available()
{
    return false;
}

// Keeps the function callable on other processors, with the same result.
uint32_t crc32_update_clmul(uint32_t crc, const uint8_t *data, size_t n)
{
    return crc32_update_tables(crc, data, n);
}

#endif

uint32_t crc32_update(uint32_t crc, const uint8_t *data, size_t n)
{
    // Below 64 bytes the folding set-up costs more than the table loop.
    if (n >= 64 && crc32_clmul_available())
        return crc32_update_clmul(crc, data, n);
    return crc32_update_tables(crc, data, n);
}

uint32_t crc32_compute(const uint8_t *data, size_t n)
{
    // Starting from all ones and inverting at the end is the usual CRC-32 convention; an empty
    // input gives 0. To get the same value in pieces, start crc32_update from 0xFFFFFFFF and
    // invert once after the last piece.
    return ~crc32_update(0xFFFFFFFFu, data, n);
}

// ---------------------------------------------------------------------------------------------
// SHA-256

namespace {

// One constant per round, in round order. The SHA instruction kernel loads them four at a time, so
// the array must stay contiguous.
constexpr uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint32_t k_sha256_initial[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// Built from single bytes, so neither alignment nor the host's byte order matters.
inline uint32_t load_be32(const uint8_t *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline void store_be32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

inline void store_be64(uint8_t *p, uint64_t v)
{
    store_be32(p, uint32_t(v >> 32));
    store_be32(p + 4, uint32_t(v));
}

} // namespace

// Updates state in place, one 64-byte block after another, so blocks may be split across calls;
// nblocks = 0 leaves it as it was.
void sha256_blocks_portable(uint32_t state[8], const uint8_t *data, size_t nblocks)
{
    for (; nblocks; nblocks--, data += 64) {
        uint32_t w[64];
        for (int i = 0; i < 16; i++)
            w[i] = load_be32(data + 4 * i);
        // Words 16 to 63 grow out of earlier ones: word 16 uses words 0, 1, 9 and 14.
        for (int i = 16; i < 64; i++) {
            uint32_t s0 = std::rotr(w[i - 15], 7) ^ std::rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = std::rotr(w[i - 2], 17) ^ std::rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 64; i++) {
            uint32_t S1 = std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25);
            uint32_t ch = (e & f) ^ (~e & g);
            uint32_t t1 = h + S1 + ch + K[i] + w[i];
            uint32_t S0 = std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22);
            uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
            uint32_t t2 = S0 + maj;
            // The shift runs from h down to a so that each variable takes its neighbour's old
            // value; e and a then receive the new sums.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // The block's result is added to the state it started from, which chains it to the blocks
        // before it.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

#if VM_CHECKSUM_X86

bool sha256_shani_available()
{
    return x86_features().sha;
}

// The SHA instructions keep the state as two vectors, ABEF and CDGH, and run two rounds per
// sha256rnds2, so each group of four schedule words takes two of them.
__attribute__((target("sha,sse4.1,ssse3"))) void sha256_blocks_shani(uint32_t state[8],
                                                                      const uint8_t *data,
                                                                      size_t nblocks)
{
    // Reverses the bytes inside each 32-bit word, because the message is big-endian and the lanes
    // are little-endian.
    const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bll, 0x0405060700010203ll);
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i *>(state));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i *>(state + 4));
    // Variable names list the lanes from high to low. The shuffles reorder both vectors, then the
    // halves are recombined: AB with EF, and CD with GH.
    __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

    for (; nblocks; nblocks--, data += 64) {
        const __m128i abef_in = abef, cdgh_in = cdgh;
        // A ring of the last 16 schedule words, four per vector. Slot i & 3 holds the oldest four,
        // which the new group replaces.
        __m128i w[4];
#pragma GCC unroll 16
        for (int i = 0; i < 16; i++) {
            __m128i cur;
            if (i < 4) {
                cur = _mm_shuffle_epi8(
                    _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 16 * i)), bswap);
            } else {
                // For i = 4, msg1 combines words 0-3 with the small sigma of words 1-4, the align
                // picks words 9-12 for the i - 7 term, and msg2 adds the part that depends on the
                // two words before each new one.
                __m128i t = _mm_sha256msg1_epu32(w[i & 3], w[(i + 1) & 3]);
                t = _mm_add_epi32(t, _mm_alignr_epi8(w[(i + 3) & 3], w[(i + 2) & 3], 4));
                cur = _mm_sha256msg2_epu32(t, w[(i + 3) & 3]);
            }
            w[i & 3] = cur;
            __m128i m = _mm_add_epi32(cur, _mm_loadu_si128(reinterpret_cast<const __m128i *>(K + 4 * i)));
            // After two rounds the old ABEF is the new CDGH, so the first call puts the new ABEF
            // into cdgh and the second puts the next one into abef. Both names are then right
            // again. The instruction reads only the low two words of m, so the shuffle brings the
            // upper pair down.
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, m);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(m, 0x0E));
        }
        abef = _mm_add_epi32(abef, abef_in);
        cdgh = _mm_add_epi32(cdgh, cdgh_in);
    }

    // Undoes the reordering from the start, so state leaves in plain a to h order and either
    // kernel can continue from it.
    __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

#else

bool sha256_shani_available()
{
    return false;
}

void sha256_blocks_shani(uint32_t state[8], const uint8_t *data, size_t nblocks)
{
    sha256_blocks_portable(state, data, nblocks);
}

#endif

namespace {

// Compresses nblocks consecutive 64-byte blocks into state.
void block(uint32_t state[8], const uint8_t *data, size_t nblocks)
{
    // Chosen once per run of blocks, so passing many blocks together keeps the check cheap.
    if (sha256_shani_available())
        sha256_blocks_shani(state, data, nblocks);
    else
        sha256_blocks_portable(state, data, nblocks);
}

} // namespace

void psx_sha256_init(PsxSha256Ctx *ctx)
{
    std::memcpy(ctx->state, k_sha256_initial, sizeof ctx->state);
    ctx->total = 0;
    ctx->buf_len = 0;
}

// Between calls buf holds the buf_len bytes, 0 to 63, that do not yet fill a block. With 10 held
// and 200 new bytes, 54 complete the held block, 128 are compressed straight from the input and 18
// are kept.
void psx_sha256_update(PsxSha256Ctx *ctx, const void *data, size_t n)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    ctx->total += n;
    if (ctx->buf_len) {
        size_t take = 64 - ctx->buf_len;
        if (take > n)
            take = n;
        std::memcpy(ctx->buf + ctx->buf_len, p, take);
        ctx->buf_len += take;
        p += take;
        n -= take;
        // The input ran out before the block was full, so everything is already in buf.
        if (ctx->buf_len < 64)
            return;
        block(ctx->state, ctx->buf, 1);
        ctx->buf_len = 0;
    }
    if (n >= 64) {
        block(ctx->state, p, n / 64);
        p += n & ~size_t(63);
        n &= 63;
    }
    if (n)
        std::memcpy(ctx->buf, p, n);
    ctx->buf_len = n;
}

// Pads a copy of the held bytes, then compresses into ctx->state itself. The context is therefore
// used up and needs psx_sha256_init before another message.
void psx_sha256_final(PsxSha256Ctx *ctx, uint8_t out[32])
{
    uint8_t tail[128] = {};
    size_t held = ctx->buf_len;
    std::memcpy(tail, ctx->buf, held);
    tail[held] = 0x80;
    // 55 held bytes still leave room for the 0x80 marker and the 8-byte length in one block.
    size_t nblocks = held <= 55 ? 1 : 2;
    // The message length goes in bits, big-endian, into the last eight bytes: offset 56 with one
    // block, 120 with two. The zeroed array supplies the padding in between.
    store_be64(tail + nblocks * 64 - 8, ctx->total * 8);
    block(ctx->state, tail, nblocks);
    for (int i = 0; i < 8; i++)
        store_be32(out + 4 * i, ctx->state[i]);
}

void psx_sha256_compute(const void *data, size_t n, uint8_t out[32])
{
    PsxSha256Ctx ctx;
    psx_sha256_init(&ctx);
    psx_sha256_update(&ctx, data, n);
    psx_sha256_final(&ctx, out);
}

namespace {

struct FileCloser {
    // unique_ptr does not call this for a null pointer, so a failed open closes nothing.
    void operator()(FILE *f) const { std::fclose(f); }
};

// 1 MiB is a multiple of 64, so full chunks are compressed directly from the read buffer without
// passing through ctx->buf.
constexpr size_t k_file_chunk = 0x100000;

} // namespace

// Hashes the file chunk by chunk, so memory use does not grow with its size. out is written only
// on success; a failed buffer allocation is reported as a read failure.
int psx_sha256_file(const char *path, uint8_t out[32])
{
    std::unique_ptr<FILE, FileCloser> f(std::fopen(path, "rb"));
    if (!f)
        return PSX_SHA256_FILE_OPEN_FAILED;
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[k_file_chunk]());
    if (!buf)
        return PSX_SHA256_FILE_READ_FAILED;

    PsxSha256Ctx ctx;
    psx_sha256_init(&ctx);
    for (;;) {
        size_t got = std::fread(buf.get(), 1, k_file_chunk, f.get());
        if (got)
            psx_sha256_update(&ctx, buf.get(), got);
        // A file whose size is an exact multiple of the chunk needs one more read, which returns 0
        // and ends the loop.
        if (got < k_file_chunk)
            break;
    }
    // A short read is either the end of the file or an error; only the first is a digest.
    if (std::ferror(f.get()) || !std::feof(f.get()))
        return PSX_SHA256_FILE_READ_FAILED;
    uint8_t digest[32];
    psx_sha256_final(&ctx, digest);
    std::memcpy(out, digest, sizeof digest);
    return PSX_SHA256_FILE_OK;
}

// ---------------------------------------------------------------------------------------------
// FNV-1a 64

uint64_t fnv1a64_update(uint64_t h, const uint8_t *data, size_t n)
{
    // XOR comes before the multiply, which is what separates FNV-1a from FNV-1. The caller
    // supplies the starting value and may pass a result back in to continue; the product wraps
    // modulo 2^64.
    for (size_t i = 0; i < n; i++)
        h = (h ^ data[i]) * FNV1A64_PRIME;
    return h;
}

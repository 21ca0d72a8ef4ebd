// mdec decoding: the decode command (run-length decoding with dequantisation, the two-pass
// fixed-point IDCT, colour conversion), the portable kernels that define every result bit for bit,
// and the start-up check that picks the fast kernels only when they agree. Main thread only.
#include "movie/mdec_internal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// JPEG's zigzag scan with rows and columns swapped, so that the stored (transposed) matrix gives
// pixels in the guest's orientation.
constexpr uint8_t kZigzagToLinear[64] = {
    0,  8,  1,  2,  9,  16, 24, 17, 10, 3,  4,  11, 18, 25, 32, 40, 33, 26, 19, 12, 5,  6,
    13, 20, 27, 34, 41, 48, 56, 49, 42, 35, 28, 21, 14, 7,  15, 22, 29, 36, 43, 50, 57, 58,
    51, 44, 37, 30, 23, 31, 38, 45, 52, 59, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63,
};

// Fills the end of a coefficient list.
constexpr uint16_t kEndOfBlock = 0xFE00;

// Stays outside MdecState, so neither a guest reset nor a snapshot affects which kernels run.
struct DecodeStatics {
    const MdecKernels *active; // kernels decode commands use; null = portable
    uint8_t fallback_logged;   // the self-test difference was reported
};

DecodeStatics d;

void mdec_log(const char *fmt, ...)
{
    std::va_list ap;
    va_start(ap, fmt);
    std::fputs("velmorath: mdec: ", stderr);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
    va_end(ap);
}

inline int32_t clamp_i32(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Shifting left by 22 drops the upper six bits, and the arithmetic shift back extends the sign:
// 0x3FF gives -1, 0x200 gives -512.
inline int32_t sign10(uint32_t w) { return int32_t(w << 22) >> 22; }

// Dequantisation bias: values are pulled half a step towards zero.
inline int32_t bias(int32_t level) { return level > 0 ? -8 : (level < 0 ? 8 : 0); }

// Wraps v into 9 bits (-256..255), then clamps to a signed byte.
inline int32_t sat9(int32_t v) { return clamp_i32(int32_t(uint32_t(v) << 23) >> 23, -128, 127); }

struct Rgb {
    int32_t r, g, b;
};

inline Rgb pixel_rgb(int32_t y, int32_t cb, int32_t cr)
{
    // The factors are in 1/256 units and 128 rounds the sum. The masks in the green line drop low
    // product bits and are part of the exact result. For y = 0, cb = cr = 1: red is 487 >> 8 = 1,
    // green (-96 - 184 + 128) >> 8 = -1, blue 582 >> 8 = 2. Since sat9 wraps first, a sum of 300
    // turns into -212 and ends at -128.
    return {sat9(y + ((359 * cr + 128) >> 8)),
            sat9(y + ((((-88 * cb) & ~31) + ((-183 * cr) & ~7) + 128) >> 8)),
            sat9(y + ((454 * cb + 128) >> 8))};
}

// A colour component as the 15-bit format stores it: unsigned, rounded to 5 bits.
inline uint32_t five_bits(int32_t v)
{
    // The flip maps -128..127 to 0..255. Adding 4 rounds, and can overshoot: 127 becomes 255, then
    // 259 >> 3 = 32, hence the limit of 31.
    const uint32_t u = (uint32_t(v) ^ 0x80u) & 0xFFu;
    const uint32_t c = (u + 4) >> 3;
    return c > 31 ? 31 : c;
}

// Pass-two rounding: only the low 24 bits of the sum count.
inline int16_t pass2_out(uint32_t sum) { return int16_t(clamp_i32(int32_t((sum << 8) + 0x400000u) >> 23, -128, 127)); }

// Adds half a unit before dropping 15 bits, so 0x4000 gives 1 and 0x3FFF gives 0. The sum is
// unsigned so that it may wrap without undefined behaviour.
inline int16_t pass1_out(uint32_t sum) { return int16_t(int32_t(sum + 0x4000u) >> 15); }

inline bool row_is_zero(const int16_t *row)
{
    for (int k = 0; k < 8; ++k)
        if (row[k])
            return false;
    return true;
}

const MdecKernels &kernels() { return d.active ? *d.active : kMdecPortableKernels; }

uint32_t grown(uint32_t capacity, uint32_t first, uint32_t need)
{
    // Doubles in 64 bits, so the loop ends even for a need near 2^32; the 0 returned for a result
    // beyond 32 bits means failure to both callers. first must not be zero.
    uint64_t c = capacity ? capacity : first;
    while (c < need)
        c *= 2;
    return c > 0xFFFFFFFFu ? 0 : uint32_t(c);
}

} // namespace

// ---- Portable kernels ----

void idct_block_dc_only(int16_t *block, const int16_t *scale)
{
    int16_t t[8];
    // Reads only block[0] and finishes t before the block is overwritten. The result equals the
    // full transform of a block whose other 63 values are zero, which is why the two are
    // interchangeable there.
    for (int j = 0; j < 8; ++j)
        t[j] = pass1_out(uint32_t(int32_t(block[0]) * scale[8 * j]));
    for (int j = 0; j < 8; ++j)
        for (int i = 0; i < 8; ++i)
            block[8 * j + i] = pass2_out(uint32_t(int32_t(t[j]) * scale[8 * i]));
}

void idct_block_portable(int16_t *block, const int16_t *scale)
{
    bool ac = false;
    for (int n = 1; n < 64 && !ac; ++n)
        ac = block[n] != 0;
    if (!ac) {
        idct_block_dc_only(block, scale);
        return;
    }
    // t holds the first pass with rows and columns swapped: t[8j + r] for block row r.
    int16_t t[64] = {};
    for (int r = 0; r < 8; ++r) {
        const int16_t *row = block + 8 * r;
        // A zero row would add only zeros, and t already starts at zero, so skipping it does not
        // change the result.
        if (row_is_zero(row))
            continue;
        for (int j = 0; j < 8; ++j) {
            // Eight products of 16-bit values can exceed 32 signed bits; unsigned addition makes
            // the wrap well defined, and the fast kernels have to match it.
            uint32_t sum = 0;
            for (int k = 0; k < 8; ++k)
                sum += uint32_t(int32_t(row[k]) * scale[8 * j + k]);
            t[8 * j + r] = pass1_out(sum);
        }
    }
    for (int j = 0; j < 8; ++j) {
        const int16_t *row = t + 8 * j;
        int16_t *out = block + 8 * j;
        // pass2_out(0) is 0, so clearing the row gives what the sums would.
        if (row_is_zero(row)) {
            std::memset(out, 0, 8 * sizeof *out);
            continue;
        }
        for (int i = 0; i < 8; ++i) {
            uint32_t sum = 0;
            for (int k = 0; k < 8; ++k)
                sum += uint32_t(int32_t(row[k]) * scale[8 * i + k]);
            out[i] = pass2_out(sum);
        }
    }
}

void mdec_encode_row24_portable(const int16_t *y, const int16_t *cb, const int16_t *cr, uint8_t sign, uint8_t *out)
{
    // Sign 0 flips the top bit and gives unsigned bytes (-128 becomes 0, 127 becomes 255); sign
    // 0x80 cancels the flip and leaves them signed.
    const uint8_t flip = uint8_t(0x80u ^ sign);
    for (int p = 0; p < 8; ++p) {
        // Each chroma value covers two neighbouring pixels, so only four of cb and cr are read.
        const Rgb c = pixel_rgb(y[p], cb[p >> 1], cr[p >> 1]);
        out[3 * p] = uint8_t(c.r) ^ flip;
        out[3 * p + 1] = uint8_t(c.g) ^ flip;
        out[3 * p + 2] = uint8_t(c.b) ^ flip;
    }
}

void mdec_encode_row15_portable(const int16_t *y, const int16_t *cb, const int16_t *cr, uint16_t flip, uint8_t *out)
{
    for (int p = 0; p < 8; ++p) {
        const Rgb c = pixel_rgb(y[p], cb[p >> 1], cr[p >> 1]);
        // Red sits in the lowest five bits. In flip, 0x8000 sets bit 15 and 0x4210 inverts the top
        // bit of each component, which makes them signed.
        const uint32_t v = (five_bits(c.r) | five_bits(c.g) << 5 | five_bits(c.b) << 10) ^ flip;
        out[2 * p] = uint8_t(v);
        out[2 * p + 1] = uint8_t(v >> 8);
    }
}

const MdecKernels kMdecPortableKernels = {
    "portable", idct_block_portable, idct_block_dc_only, mdec_encode_row24_portable, mdec_encode_row15_portable,
};

// ---- Kernel choice ----

namespace {

// The start-up generator: x = 1664525 x + 1013904223 (mod 2^32).
inline uint32_t lcg(uint32_t &x)
{
    x = 1664525u * x + 1013904223u;
    return x;
}

bool idct_self_test(const MdecKernels &k, char *why, size_t why_len)
{
    int16_t scale[64];
    // Gives multiples of 256 from -1024 to 1024, with both signs in the matrix; entry (0, 0) is
    // -1024.
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c)
            scale[8 * r + c] = int16_t(256 * ((((c - r) % 9) + 9) % 9 - 4));
    uint32_t x = 0xC0FFEEu;
    // The first 8 blocks hold only a DC value, 0 to 700 in steps of 100, and go through both
    // transforms. The other 504 are filled with 16-bit pseudo-random values. The generator
    // advances in both cases, so the sequence does not depend on the split.
    for (int n = 0; n < 512; ++n) {
        alignas(16) int16_t want[64] = {};
        for (int i = 0; i < 64; ++i) {
            const uint32_t state = lcg(x);
            if (n >= 8)
                want[i] = int16_t((state >> 16) ^ 0x8000u);
        }
        if (n < 8)
            want[0] = int16_t(100 * n);
        alignas(16) int16_t got[64];
        // The kernels work in place, so both copies have to be taken before want is turned into
        // the reference result.
        std::memcpy(got, want, sizeof got);
        alignas(16) int16_t dc[64];
        std::memcpy(dc, want, sizeof dc);
        idct_block_portable(want, scale);
        k.idct(got, scale);
        if (n < 8)
            k.idct_dc_only(dc, scale);
        for (int i = 0; i < 64; ++i) {
            if (got[i] != want[i] || (n < 8 && dc[i] != want[i])) {
                std::snprintf(why, why_len, "IDCT block %d value %d: %d, expected %d", n, i,
                              got[i] != want[i] ? got[i] : dc[i], want[i]);
                return false;
            }
        }
    }
    return true;
}

bool colour_self_test(const MdecKernels &k, char *why, size_t why_len)
{
    uint32_t x = 0xBADC0DEEu;
    for (int row = 0; row < 320; ++row) {
        int16_t v[16];
        // Yields -128 to 126, split into 8 luma, 4 Cb and 4 Cr values.
        for (int i = 0; i < 16; ++i)
            v[i] = int16_t(lcg(x) % 255 - 128);
        const int16_t *y = v, *cb = v + 8, *cr = v + 12;
        // Rows 0 to 255 test unsigned output and the last 64 signed output; bit 15 alternates with
        // the row number further down.
        const uint8_t sign = row < 256 ? 0 : 0x80;
        uint8_t want[24], got[24];
        mdec_encode_row24_portable(y, cb, cr, sign, want);
        k.row24(y, cb, cr, sign, got);
        if (std::memcmp(want, got, sizeof want) != 0) {
            std::snprintf(why, why_len, "24-bit colour row %d differs", row);
            return false;
        }
        const uint16_t flip = uint16_t((row & 1 ? 0x8000u : 0) ^ (sign ? 0x4210u : 0));
        mdec_encode_row15_portable(y, cb, cr, flip, want);
        k.row15(y, cb, cr, flip, got);
        // A 15-bit run is 16 bytes long; the rest of the buffers is left from the 24-bit
        // comparison.
        if (std::memcmp(want, got, 16) != 0) {
            std::snprintf(why, why_len, "15-bit colour row %d differs", row);
            return false;
        }
    }
    return true;
}

} // namespace

bool mdec_kernels_self_test(const MdecKernels &k, char *why, size_t why_len)
{
    return idct_self_test(k, why, why_len) && colour_self_test(k, why, why_len);
}

void mdec_kernels_select(const MdecKernels *fast)
{
    // Portable is the starting point, so a null argument or a failed test needs no further step.
    // On success the pointer is kept, and fast must stay valid as long as decoding goes on.
    d.active = nullptr;
    if (!fast)
        return;
    char why[128] = "";
    if (mdec_kernels_self_test(*fast, why, sizeof why)) {
        d.active = fast;
        return;
    }
    // The flag is not cleared by another mdec_init, so the message appears once per run.
    if (!d.fallback_logged)
        mdec_log("%s kernels disagree with the portable ones (%s); decoding with the portable kernels", fast->name,
                 why);
    d.fallback_logged = 1;
}

const MdecKernels &mdec_kernels_active() { return kernels(); }

// ---- Buffers ----

bool mdec_grow_input(MdecState &m, uint32_t halfwords)
{
    // Testing the pointer as well makes a request for 0 allocate a first buffer.
    if (halfwords <= m.input_capacity && m.input)
        return true;
    const uint32_t cap = grown(m.input_capacity, kMdecFirstInputHalfwords, halfwords);
    if (!cap || cap > 0xFFFFFFFFu / 2)
        return false;
    // The result goes into p first: on failure the old buffer is still valid and owned by m.
    // Stored parameters survive the move.
    void *p = std::realloc(m.input, size_t(cap) * 2);
    if (!p)
        return false;
    m.input = static_cast<uint16_t *>(p);
    m.input_capacity = cap;
    return true;
}

bool mdec_grow_output(MdecState &m, uint32_t bytes)
{
    if (bytes <= m.output_capacity && m.output)
        return true;
    const uint32_t cap = grown(m.output_capacity, kMdecFirstOutputBytes, bytes);
    if (!cap)
        return false;
    // The buffer may move, so an address inside the output must be taken after this call, as both
    // decode loops do.
    void *p = std::realloc(m.output, cap);
    if (!p)
        return false;
    m.output = static_cast<uint8_t *>(p);
    m.output_capacity = cap;
    return true;
}

// ---- Decode command ----

bool mdec_rle_block(MdecState &m, int16_t *block, const uint8_t *quant, uint32_t &pos, uint32_t end, bool &ac)
{
    std::memset(block, 0, 64 * sizeof *block);
    ac = false;
    // False means only that no input was left. A block cut short by the end of the input still
    // counts as decoded, with its missing coefficients zero.
    if (pos >= end)
        return false;
    m.decode_blocks++;
    const uint16_t *in = m.input;
    // End codes ahead of a block are padding. The bound stops at the last halfword, which is then
    // read as the DC word whatever it holds.
    while (in[pos] == kEndOfBlock && pos + 1 < end)
        pos++;
    const uint32_t dc = in[pos++];
    const int32_t dc_level = sign10(dc);
    // The top six bits of the DC word scale the quantisers of all the block's other coefficients;
    // the DC itself uses quant[0] alone. With quant[0] = 2 and level 10 it is 320 - 8 = 312.
    const int32_t qscale = int32_t(dc >> 10);
    const int32_t q0 = quant[0];
    const int32_t dc_value = q0 == 0 ? dc_level * 32 : q0 * dc_level * 16 + bias(dc_level);
    block[0] = int16_t(clamp_i32(dc_value, -16384, 16383));
    int32_t k = 0;
    while (pos < end) {
        const uint32_t w = in[pos++];
        if (w == kEndOfBlock)
            break;
        // The top six bits give the zeros to skip: from k = 0, a run of 2 leads to k = 3. A run
        // past 63 must end the block before k is used as an index.
        k += int32_t(w >> 10) + 1;
        if (k > 63)
            break;
        const int32_t level = sign10(w);
        const int32_t q = int32_t(quant[k]) * qscale;
        // The table is indexed in scan order, before the zigzag mapping. With quant 2, scale 3 and
        // level 5 the product 30 is cut to 24, doubled to 48 and biased to 40. A zero quantiser
        // gives level * 32 without bias.
        const int32_t value = q == 0 ? level * 32 : 2 * ((q * level) & ~7) + bias(level);
        const int16_t stored = int16_t(clamp_i32(value, -16384, 16383));
        block[kZigzagToLinear[k]] = stored;
        ac |= stored != 0;
        // The block is full, so it ends without waiting for an end code; if one follows, the next
        // block skips it as padding.
        if (k == 63)
            break;
    }
    return true;
}

bool decode_rle_block(MdecState &m, int16_t *block, const uint8_t *quant, uint32_t &pos, uint32_t end)
{
    bool ac;
    if (!mdec_rle_block(m, block, quant, pos, end, ac))
        return false;
    const MdecKernels &k = kernels();
    // Blocks without other coefficients take the short transform, which gives the same values with
    // far fewer products.
    if (ac)
        k.idct(block, m.scale);
    else
        k.idct_dc_only(block, m.scale);
    return true;
}

namespace {

// Room for need more output bytes; false (nothing changed) when the buffer cannot grow.
bool output_room(MdecState &m, uint32_t need)
{
    // Added in 64 bits, so a total beyond 32 bits is refused instead of wrapping to a small
    // request.
    const uint64_t want = uint64_t(m.output_size) + need;
    return want <= 0xFFFFFFFFu && mdec_grow_output(m, uint32_t(want));
}

void decode_monochrome(MdecState &m, uint32_t &pos, uint32_t end)
{
    alignas(16) int16_t block[64];
    const uint8_t flip = m.output_signed ? 0 : 0x80;
    while (pos < end) {
        // The result can be ignored because the loop condition guarantees input. Each block
        // consumes at least one halfword, so the loop ends.
        decode_rle_block(m, block, m.quant_luma, pos, end);
        // Without room the block's pixels are dropped, but decoding goes on and the counters still
        // advance.
        if (output_room(m, 64)) {
            uint8_t *out = m.output + m.output_size;
            for (int i = 0; i < 64; ++i)
                out[i] = uint8_t(clamp_i32(block[i], -128, 127)) ^ flip;
            m.output_size += 64;
        }
        m.decode_macroblocks++;
    }
    m.decode_stop_reason = 1;
}

// Blocks arrive as Cr, Cb, Y1 (top left), Y2 (top right), Y3 (bottom left), Y4 (bottom right);
// each row of 16 pixels is two runs of 8 sharing chroma columns 0-3 and 4-7. run(y, cb, cr, out)
// converts one run of 8 pixels into run_bytes bytes.
template <class Run> void write_rows(const int16_t (*blocks)[64], uint8_t *out, uint32_t run_bytes, Run run)
{
    const int16_t *cr = blocks[0], *cb = blocks[1];
    for (int y = 0; y < 16; ++y) {
        const int16_t *left = blocks[y < 8 ? 2 : 4] + 8 * (y & 7);
        const int16_t *right = blocks[y < 8 ? 3 : 5] + 8 * (y & 7);
        const int c = 8 * (y >> 1);
        run(left, cb + c, cr + c, out + 2 * run_bytes * y);
        run(right, cb + c + 4, cr + c + 4, out + 2 * run_bytes * y + run_bytes);
    }
}

void write_macroblock(MdecState &m, const int16_t (*blocks)[64], uint8_t *out)
{
    const MdecKernels &k = kernels();
    if (m.output_depth == 2) {
        const uint8_t sign = m.output_signed ? 0x80 : 0;
        write_rows(blocks, out, 24, [&](const int16_t *y, const int16_t *cb, const int16_t *cr, uint8_t *o) {
            k.row24(y, cb, cr, sign, o);
        });
        return;
    }
    // Reached with depth 3, since decode_colour is not used for depths 0 and 1.
    const uint16_t flip = uint16_t((m.output_bit15 ? 0x8000u : 0) ^ (m.output_signed ? 0x4210u : 0));
    write_rows(blocks, out, 16, [&](const int16_t *y, const int16_t *cb, const int16_t *cr, uint8_t *o) {
        k.row15(y, cb, cr, flip, o);
    });
}

void decode_colour(MdecState &m, uint32_t &pos, uint32_t end)
{
    alignas(16) int16_t blocks[6][64];
    // 16 x 16 pixels at 3 or 2 bytes each; this must equal what write_rows fills, 16 lines of two
    // runs.
    const uint32_t size = m.output_depth == 2 ? 768 : 512;
    while (pos < end) {
        for (int b = 0; b < 6; ++b) {
            if (!decode_rle_block(m, blocks[b], b < 2 ? m.quant_chroma : m.quant_luma, pos, end)) {
                // The input ended before block b, and the macroblock begun is not written. The
                // first block cannot fail inside this loop, so the reasons seen are 3 to 7; 1
                // means that the input ended with a whole macroblock.
                m.decode_stop_reason = uint32_t(2 + b);
                return;
            }
        }
        if (output_room(m, size)) {
            write_macroblock(m, blocks, m.output + m.output_size);
            m.output_size += size;
        }
        m.decode_macroblocks++;
    }
    m.decode_stop_reason = 1;
}

} // namespace

void mdec_decode_command(MdecState &m)
{
    // Drops any unread output of the previous command but keeps the buffer and its capacity. The
    // decode loops append from output_size, so it must be 0 before they start.
    m.output_size = 0;
    m.output_pos = 0;
    m.decode_macroblocks = 0;
    m.decode_blocks = 0;
    m.decode_stop_reason = 0;
    m.decode_input_pos = 0;
    m.decode_input_end = m.input_count;
    m.dma_out_words = 0;
    m.dma_read_underflows = 0;
    uint32_t pos = 0;
    if (m.output_depth < 2)
        decode_monochrome(m, pos, m.input_count);
    else
        decode_colour(m, pos, m.input_count);
    m.decode_input_pos = pos;
}

// MDEC decoding: run-length codes and dequantisation (DC and AC steps, bias, padding, runs past the
// last coefficient, clamping, the transposed zigzag), the IDCT on a known matrix, and the colour
// formulas with their 9-bit wrap, checked against values worked out by hand from the format.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "mdec_test_support.h"
#include "movie/mdec_internal.h"
#include "runtime/core/psx_abi.h"

using namespace mdectest;

namespace {

// Run-length decoding alone, on a record of the test's own.
struct Rle {
    MdecState m{};
    std::vector<uint16_t> in;
    uint8_t quant[64];
    int16_t block[64];
    bool ac = false;

    explicit Rle(std::vector<uint16_t> halfwords, uint8_t q = 1) : in(std::move(halfwords))
    {
        std::memset(quant, q, sizeof quant);
        m.input = in.data();
        m.input_count = uint32_t(in.size());
    }
    bool next(uint32_t &pos) { return mdec_rle_block(m, block, quant, pos, uint32_t(in.size()), ac); }
};

TEST(MdecRle, DcSteps)
{
    struct Row {
        uint16_t word;
        uint8_t q0;
        int16_t want;
    };
    const Row rows[] = {
        {0x0001, 2, 24},    {0x03FF, 2, -24},  {0x0001, 0, 32},     {0x03FF, 0, -32},
        {0x0000, 5, 0},     {0xFC05, 3, 232},  {0x01FF, 255, 16383}, {0x0200, 255, -16384},
        {0x0200, 0, -16384}, {0x01FF, 0, 16352},
    };
    for (const Row &r : rows) {
        Rle t({r.word}, 1);
        t.quant[0] = r.q0;
        uint32_t pos = 0;
        ASSERT_TRUE(t.next(pos));
        EXPECT_EQ(t.block[0], r.want) << "word " << r.word << " q " << int(r.q0);
        EXPECT_EQ(pos, 1u);
        EXPECT_FALSE(t.ac);
    }
}

TEST(MdecRle, AcStepsAndPlacement)
{
    // DC with quantiser scale 1, then run 1 level 1: zigzag position 2 is block index 1.
    Rle t({0x0400, 0x0401, 0xFE00}, 1);
    t.quant[2] = 3;
    uint32_t pos = 0;
    ASSERT_TRUE(t.next(pos));
    EXPECT_EQ(t.block[1], -8) << "2 x (3 with the low bits cleared) - 8";
    EXPECT_EQ(pos, 3u);
    EXPECT_TRUE(t.ac);

    struct Row {
        const char *name;
        std::vector<uint16_t> words;
        uint8_t q;
        int index;
        int16_t want;
    };
    const Row rows[] = {
        {"scale 2, step 10, level 3", {0x0800, 0x0003}, 10, 8, 2 * (60 & ~7) - 8},
        {"scale 1, step 5, level -2", {0x0400, 0x03FE}, 5, 8, 2 * ((-10) & ~7) + 8},
        {"step 0 uses level x 32", {0x0400, 0x0005}, 0, 8, 160},
        {"scale 0 too", {0x0000, 0x03FF}, 9, 8, -32},
        {"run 2 lands on zigzag 3", {0x0400, 0x0801}, 16, 2, 2 * 16 - 8},
        {"clamped high", {0xFC00, 0x01FF}, 255, 8, 16383},
        {"clamped low", {0xFC00, 0x0200}, 255, 8, -16384},
        {"run to the last coefficient", {0x0400, 0xF801, 0x0000}, 16, 63, 24},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Rle u(r.words, r.q);
        uint32_t p = 0;
        ASSERT_TRUE(u.next(p));
        EXPECT_EQ(u.block[r.index], r.want);
        EXPECT_TRUE(u.ac);
    }
}

TEST(MdecRle, BlockEndsAndPadding)
{
    // A run past index 63 ends the block and consumes its halfword; the next block's DC follows
    // after padding.
    Rle t({0x0400, 0xFC01, 0x0401, 0xFE00, 0xFE00, 0x0002, 0xFE00}, 1);
    uint32_t pos = 0;
    ASSERT_TRUE(t.next(pos));
    EXPECT_EQ(pos, 2u);
    EXPECT_EQ(t.block[0], 0);
    for (int i = 1; i < 64; ++i)
        EXPECT_EQ(t.block[i], 0) << i;
    ASSERT_TRUE(t.next(pos));
    EXPECT_EQ(t.block[0], 1 * 1 * 16 - 8) << "0x0401 is the DC word";
    EXPECT_EQ(pos, 4u);
    ASSERT_TRUE(t.next(pos));
    EXPECT_EQ(t.block[0], 24) << "padding skipped, DC level 2";
    EXPECT_EQ(pos, 7u);
    EXPECT_FALSE(t.next(pos));
    EXPECT_EQ(t.m.decode_blocks, 3u);

    // After the 64th coefficient the next halfword is not read; only padding left makes the last
    // end code the DC word (level -512, scale 63).
    std::vector<uint16_t> full = {0x0400};
    for (int k = 1; k < 64; ++k)
        full.push_back(0x0001);
    full.push_back(0xFE00);
    full.push_back(0xFE00);
    Rle f(full, 1);
    pos = 0;
    ASSERT_TRUE(f.next(pos));
    EXPECT_EQ(pos, 64u);
    ASSERT_TRUE(f.next(pos));
    EXPECT_EQ(pos, 66u);
    EXPECT_EQ(f.block[0], -512 * 16 + 8);
    EXPECT_FALSE(f.next(pos));

    // Input ending inside a block finishes it with what was read.
    Rle e({0x0400, 0x0001}, 2);
    pos = 0;
    ASSERT_TRUE(e.next(pos));
    EXPECT_EQ(pos, 2u);
    EXPECT_EQ(e.block[8], 2 * (2 & ~7) + -8);
}

// A matrix whose first row (as the guest sends it) is all s makes a DC-only block flat, a product
// of two roundings that can be worked out by hand.
TEST(MdecIdct, DcOnlyByHand)
{
    struct Row {
        int16_t dc, s, want;
    };
    // t = (dc * s + 0x4000) >> 15; out = ((t * s << 8) + 0x400000) >> 23, clamped.
    const Row rows[] = {
        {1272, 2896, 10},     // t = 112; 112 * 2896 * 256 + 0x400000 >> 23 = 10.4
        {-1272, 2896, -10},   // t = -112 (floor of -111.9); -9.4 floors to -10
        {8000, 4095, 125},    // t = 1000; 125.47 floors to 125
        {-16384, 4095, -128}, // t = -2047; -255.3 clamps
        {0, 4095, 0},
        {100, 100, 0},
    };
    for (const MdecKernels *k : {&kMdecPortableKernels, mdec_sse2_kernels()}) {
        if (!k)
            continue;
        for (const Row &r : rows) {
            int16_t scale[64] = {};
            for (int j = 0; j < 8; ++j)
                scale[8 * j] = r.s;
            int16_t block[64] = {};
            block[0] = r.dc;
            k->idct(block, scale);
            for (int i = 0; i < 64; ++i)
                ASSERT_EQ(block[i], r.want) << k->name << " dc " << r.dc << " s " << r.s << " sample " << i;
        }
    }
}

// Pass two keeps only the low 24 bits of each sum: with S[0][0] = 4096, a DC of 16383 gives
// t = 2047 and t * 4096 = 0x7FF000, which shifted left by 8 and rounded passes 2^31 and reads as
// negative: -128, not 127. Also through the general path (a last coefficient that multiplies zeros).
TEST(MdecIdct, PassTwoWrapsAt24Bits)
{
    int16_t scale[64] = {};
    scale[0] = 4096;
    for (const MdecKernels *k : {&kMdecPortableKernels, mdec_sse2_kernels()}) {
        if (!k)
            continue;
        int16_t dc[64] = {};
        dc[0] = 16383;
        k->idct_dc_only(dc, scale);
        EXPECT_EQ(dc[0], -128) << k->name;
        EXPECT_EQ(dc[1], 0) << k->name;
        int16_t full[64] = {};
        full[0] = 16383;
        full[63] = 1;
        k->idct(full, scale);
        EXPECT_EQ(full[0], -128) << k->name;
        for (int i = 1; i < 64; ++i)
            EXPECT_EQ(full[i], 0) << k->name << " sample " << i;
    }
}

TEST(MdecColour, PixelsByHand)
{
    struct Row {
        const char *name;
        int16_t y, cb, cr;
        uint8_t r, g, b; // unsigned bytes
    };
    const Row rows[] = {
        {"grey", 0, 0, 0, 0x80, 0x80, 0x80},
        {"Y 127, Cr 127: 305 wraps to -207, then -128", 127, 0, 127, 0x00, 0xA4, 0xFF},
        {"Y -128, Cb -128: blue wraps up", -128, -128, 0, 0x00, 0x2C, 0xFF},
        {"Y 10, Cb 20, Cr -30", 10, 20, -30, 0x80 - 32, 0x80 + 25, 0x80 + 45},
    };
    // Worked out with the formulas: R = Y + (359 Cr + 128) >> 8, G = Y + ((-88 Cb & ~31) +
    // (-183 Cr & ~7) + 128) >> 8, B = Y + (454 Cb + 128) >> 8, 9-bit wrap, clamp.
    // Row 2: R = 127 + 178 = 305 -> -207 -> -128; G = 127 + ((0 - 23241 & ~7 = -23248) + 128) >> 8 =
    //        127 - 91 = 36 -> 0xA4; B = 127.
    // Row 3: R = -128; G = -128 + ((11264 & ~31 = 11264) + 128) >> 8 = -128 + 44 = -84;
    //        B = -128 + (-58112 + 128) >> 8 = -128 - 227 = -355 -> wraps to 157 -> 127.
    // Row 4: R = 10 + (-10770 + 128) >> 8 = 10 - 42; G = 10 + ((-1760 & ~31 = -1760) + (5490 & ~7 =
    //        5488) + 128) >> 8 = 10 + 15; B = 10 + (9080 + 128) >> 8 = 10 + 35.
    for (const MdecKernels *k : {&kMdecPortableKernels, mdec_sse2_kernels()}) {
        if (!k)
            continue;
        for (const Row &r : rows) {
            SCOPED_TRACE(std::string(k->name) + ": " + r.name);
            int16_t y[8], cb[4], cr[4];
            for (int i = 0; i < 8; ++i)
                y[i] = r.y;
            for (int i = 0; i < 4; ++i) {
                cb[i] = r.cb;
                cr[i] = r.cr;
            }
            uint8_t out[24];
            k->row24(y, cb, cr, 0, out);
            EXPECT_EQ(out[0], r.r);
            EXPECT_EQ(out[1], r.g);
            EXPECT_EQ(out[2], r.b);
            EXPECT_EQ(out[21], r.r);
            k->row24(y, cb, cr, 0x80, out);
            EXPECT_EQ(out[0], uint8_t(r.r ^ 0x80)) << "signed";
            uint8_t px[16];
            auto five = [](uint8_t u) { return std::min(31, (u + 4) >> 3); };
            const int want15 = five(r.r) | five(r.g) << 5 | five(r.b) << 10;
            k->row15(y, cb, cr, 0, px);
            EXPECT_EQ(px[0] | px[1] << 8, want15);
            k->row15(y, cb, cr, 0xC210, px);
            EXPECT_EQ(px[14] | px[15] << 8, want15 ^ 0xC210);
        }
    }
}

// A whole macroblock: each pixel takes its Y block by quadrant (chroma placement is checked
// against libjpeg in the JPEG test).
TEST(MdecDecode, MacroblockLayout)
{
    psx_cycle_count = 0;
    mdec_init();
    load_flat_matrix();
    const std::vector<uint16_t> h = flat_macroblocks(1);
    decode(2, h);
    const std::vector<uint8_t> out = drain();
    ASSERT_EQ(out.size(), 768u);
    const int want[4] = {10, 20, 30, 40};
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(out[48 * y + 3 * x + c], 0x80 + want[(y / 8) * 2 + x / 8]) << x << "," << y;
}

} // namespace

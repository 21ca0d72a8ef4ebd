// The SSE2 kernels against the portable ones over random blocks, matrices and colour rows; the
// start-up self-test; and the fallback to the portable kernels when a fast kernel disagrees.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "mdec_test_support.h"
#include "movie/mdec_internal.h"

using namespace mdectest;

namespace {

// Feeds the same pseudo-random blocks, matrices and colour rows to the portable and the SSE2
// kernels and demands byte-equal results, then checks how start-up chooses between the two sets.
// The lookup may return null in a build without SSE2, so the comparing tests skip on null before
// they use the table. Fixed seeds make a failure repeat with the same matrix, block or row number.
// The last test hands wrong kernels to the selector, and since the active set is shared by the
// whole process it ends with mdec_init.
const MdecKernels *sse2()
{
    const MdecKernels *k = mdec_sse2_kernels();
#if defined(__SSE2__)
    EXPECT_NE(k, nullptr) << "an SSE2 build has the SSE2 kernels";
#endif
    return k;
}

// Blocks of several shapes: dense, sparse (few coefficients, some zero rows), DC-only, and the
// extremes of the run-length decoder's range.
void random_block(std::mt19937 &rng, int16_t *b)
{
    std::memset(b, 0, 64 * sizeof *b);
    switch (rng() % 4) {
    case 0:
        for (int i = 0; i < 64; ++i)
            b[i] = int16_t(int(rng() % 32768) - 16384);
        break;
    case 1:
        // Writes one to eight coefficients; two may land on the same index, so the block can hold
        // fewer.
        for (int n = int(rng() % 8); n >= 0; --n)
            b[rng() % 64] = int16_t(int(rng() % 2048) - 1024);
        break;
    case 2:
        b[0] = int16_t(int(rng() % 32768) - 16384);
        break;
    default:
        for (int i = 0; i < 64; ++i)
            b[i] = rng() % 3 == 0 ? int16_t(rng() % 2 ? 16383 : -16384) : 0;
        break;
    }
}

// Matrices as the scale command makes them (13 bits), and any 16-bit values a snapshot may hold.
void random_scale(std::mt19937 &rng, int16_t *s, bool any)
{
    // Shifting a signed 16-bit value right by 3 leaves -4096 to 4095, which is the 13-bit range.
    for (int i = 0; i < 64; ++i)
        s[i] = any ? int16_t(rng()) : int16_t(int16_t(rng()) >> 3);
}

TEST(MdecKernels, Sse2EqualsPortableOnRandomBlocks)
{
    const MdecKernels *fast = sse2();
    if (!fast)
        GTEST_SKIP() << "no SSE2 kernels in this build";
    std::mt19937 rng(20250117);
    for (int m = 0; m < 200; ++m) {
        int16_t scale[64];
        // Every fourth matrix uses the full 16-bit range, where sums grow largest and the two sets
        // could round or overflow differently.
        random_scale(rng, scale, m % 4 == 3);
        for (int n = 0; n < 200; ++n) {
            alignas(16) int16_t want[64], got[64];
            random_block(rng, want);
            // The transforms work in place, so each kernel needs its own copy of the same input.
            std::memcpy(got, want, sizeof got);
            kMdecPortableKernels.idct(want, scale);
            fast->idct(got, scale);
            ASSERT_EQ(std::memcmp(want, got, sizeof want), 0) << "matrix " << m << " block " << n;
        }
        for (int n = 0; n < 50; ++n) {
            alignas(16) int16_t want[64] = {}, got[64] = {};
            // The DC takes any 16-bit value here, a wider range than random_block gives, with the
            // other 63 coefficients zero as the DC-only kernels expect.
            want[0] = got[0] = int16_t(rng());
            idct_block_dc_only(want, scale);
            fast->idct_dc_only(got, scale);
            ASSERT_EQ(std::memcmp(want, got, sizeof want), 0) << "matrix " << m << " DC-only " << n;
        }
    }
}

TEST(MdecKernels, Sse2EqualsPortableOnRandomRows)
{
    const MdecKernels *fast = sse2();
    if (!fast)
        GTEST_SKIP() << "no SSE2 kernels in this build";
    std::mt19937 rng(7);
    // 0x4210 is the top bit of each 5-bit colour field (16 + 16 * 32 + 16 * 1024) and 0x8000 is
    // bit 15, so the four values cover both choices of each.
    const uint16_t flips[] = {0, 0x8000, 0x4210, 0xC210};
    for (int n = 0; n < 100000; ++n) {
        int16_t v[16];
        for (int16_t &x : v)
            x = int16_t(int(rng() % 256) - 128);
        const uint8_t sign = n & 1 ? 0x80 : 0;
        uint8_t want[24], got[24];
        // The 16 values are eight luma, four Cb and four Cr, so one chroma value serves two
        // neighbouring pixels. A kernel that read eight Cr values would run past the end of v.
        kMdecPortableKernels.row24(v, v + 8, v + 12, sign, want);
        fast->row24(v, v + 8, v + 12, sign, got);
        ASSERT_EQ(std::memcmp(want, got, 24), 0) << "row " << n;
        const uint16_t flip = flips[n % 4];
        kMdecPortableKernels.row15(v, v + 8, v + 12, flip, want);
        fast->row15(v, v + 8, v + 12, flip, got);
        // Eight 15-bit pixels fill 16 bytes; the last eight bytes of both buffers still hold the
        // 24-bit row.
        ASSERT_EQ(std::memcmp(want, got, 16), 0) << "15-bit row " << n;
    }
}

TEST(MdecKernels, StartUpPicksSse2WhenItPasses)
{
    const MdecKernels *fast = sse2();
    char why[128] = "";
    // The portable check comes before the skip so that it also runs in builds without SSE2.
    EXPECT_TRUE(mdec_kernels_self_test(kMdecPortableKernels, why, sizeof why)) << why;
    if (!fast)
        GTEST_SKIP() << "no SSE2 kernels in this build";
    EXPECT_TRUE(mdec_kernels_self_test(*fast, why, sizeof why)) << why;
    mdec_init();
    EXPECT_EQ(&mdec_kernels_active(), fast);
    EXPECT_EQ(status(), 0x8604FFFFu);
}

// Kernels that differ from the portable ones in one bit of some results.
void broken_idct(int16_t *block, const int16_t *scale)
{
    // Read before the transform, which overwrites the block. Blocks whose last coefficient is zero
    // come out right, so the self-test has to reach a dense one to notice.
    const bool dense = block[63] != 0;
    idct_block_portable(block, scale);
    if (dense)
        block[0] ^= 1;
}

void broken_row24(const int16_t *y, const int16_t *cb, const int16_t *cr, uint8_t sign, uint8_t *out)
{
    mdec_encode_row24_portable(y, cb, cr, sign, out);
    if (sign)
        out[23] ^= 1;
}

TEST(MdecKernels, DisagreementFallsBackToPortable)
{
    const MdecKernels bad_idct = {"broken", broken_idct, idct_block_dc_only, mdec_encode_row24_portable,
                                  mdec_encode_row15_portable};
    const MdecKernels bad_colour = {"broken", idct_block_portable, idct_block_dc_only, broken_row24,
                                    mdec_encode_row15_portable};
    char why[128] = "";
    EXPECT_FALSE(mdec_kernels_self_test(bad_idct, why, sizeof why));
    // rfind with position 0 is a prefix test; the differing values that follow in the message are
    // left open. Blocks 0 to 7 pass because their last coefficient is zero.
    EXPECT_EQ(std::string(why).rfind("IDCT block 8 value 0:", 0), 0u) << why << ": the first random block";
    EXPECT_FALSE(mdec_kernels_self_test(bad_colour, why, sizeof why));
    EXPECT_EQ(std::string(why), "24-bit colour row 256 differs") << "the first signed row";

    mdec_init();
    testing::internal::CaptureStderr();
    // The colour fault goes first, so its text is the one expected in the log. The whole log is
    // compared, which proves that the second fallback adds nothing.
    mdec_kernels_select(&bad_colour);
    mdec_kernels_select(&bad_idct);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(&mdec_kernels_active(), &kMdecPortableKernels);
    EXPECT_EQ(log, "velmorath: mdec: broken kernels disagree with the portable ones (24-bit colour row 256 "
                   "differs); decoding with the portable kernels\n")
        << "logged once";
    // The device still decodes.
    decode(2, dc_blocks(6), true);
    // One 24-bit macroblock is 16 * 16 * 3 = 768 bytes, and signed output of zero samples is 0.
    EXPECT_EQ(drain(), std::vector<uint8_t>(768, 0));
    mdec_init();
}

} // namespace

// What the drawing programs compute, through the backend on llvmpipe: texel fetch of CLUT entries
// 0x0000 (cut out) and 0x8000 (black with the mask bit), the texture window, modulation, the ordered
// dither, bilinear sampling at a cut-out border, the pack of both colour bases to the same word,
// whole-pixel lines and triangles at scale 2, and triangles at scale 4 whose packed words are the 1x
// path's while the other sub-samples keep the finer detail.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "render/gl/gl_renderer_present.h"
#include "render/gl/gl_settings.h"
#include "tests/render/gl/gl_test_support.h"

namespace {

std::vector<uint16_t> g_vram(1024 * 512);

class GlPrograms : public testing::Test {
  protected:
    gltest::Headless gl;

    void start(int32_t scale)
    {
        std::fill(g_vram.begin(), g_vram.end(), uint16_t(0));
        // 4-bit page 8 (x 512): the first word's four texels are indices 0, 1, 2, 3.
        g_vram[512] = 0x3210;
        // CLUT on row 480: 0 transparent, 1 black with STP, 2 and 3 colours.
        g_vram[480 * 1024 + 0] = 0x0000;
        g_vram[480 * 1024 + 1] = 0x8000;
        g_vram[480 * 1024 + 2] = 0x7C1F;
        g_vram[480 * 1024 + 3] = 0x0210;
        // 15-bit page 10 (x 640): texel u has red u.
        for (int u = 0; u < 32; u++)
            g_vram[640 + u] = uint16_t(u);
        std::string err;
        testing::internal::CaptureStdout();
        const bool ok = gl.start(g_vram.data(), scale, err);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ok) << err;
        GL_BACKEND.set_draw_area(0, 0, 1023, 511);
        GL_BACKEND.set_color_modulation(128, 128, 128, 1);
    }

    void SetUp() override { start(1); }

    void TearDown() override
    {
        gl_renderer_set_dithering(1);
        gl_renderer_set_accurate_blending(1);
        GL_BACKEND.set_texture_window(0);
        GL_BACKEND.set_dither(0);
        if (gl.up)
            gl.stop();
    }

    static uint16_t word(int32_t x, int32_t y)
    {
        gl_renderer_flush_cpu_uploads();
        uint16_t w = 0;
        EXPECT_EQ(gl_renderer_fbo_peek(x, y, 1, 1, &w), 1);
        return w;
    }
};

TEST_F(GlPrograms, ClutEntriesZeroCutOutAndBlackWithStpCarriesTheMaskBit)
{
    GL_BACKEND.fill_rect(0, 100, 16, 1, 0x1111);
    GL_BACKEND.draw_textured_rect(0, 100, 4, 1, 0, 0, 0, 480, 8);
    EXPECT_EQ(word(0, 100), 0x1111) << "index 0 (entry 0x0000) is cut out";
    EXPECT_EQ(word(1, 100), 0x8000) << "entry 0x8000 draws black with the mask bit";
    EXPECT_EQ(word(2, 100), 0x7C1F);
    EXPECT_EQ(word(3, 100), 0x0210);
}

TEST_F(GlPrograms, TextureWindowMapsEveryUIntoTheWindow)
{
    // Mask x 31 and offset x 3: u 0..7 read texels 24..31.
    GL_BACKEND.set_texture_window(31 | 3 << 10);
    GL_BACKEND.draw_textured_rect(0, 110, 16, 1, 0, 0, 0, 0, 10 | 2 << 7);
    for (int u = 0; u < 16; u++)
        EXPECT_EQ(word(u, 110), 24 + (u & 7)) << "u " << u;
}

TEST_F(GlPrograms, ModulationUsesTheConsoleFactors)
{
    struct Case {
        int32_t r;
        uint16_t texel_red, expect_red;
    };
    // Factor r >> 3, times the channel, over 16, at most 31.
    const Case cases[] = {{128, 20, 20}, {255, 20, 31}, {200, 20, 31}, {100, 20, 15}, {0, 20, 0}, {207, 10, 15}};
    int32_t x = 0;
    for (const Case &c : cases) {
        GL_BACKEND.set_color_modulation(c.r, 128, 128, 0);
        GL_BACKEND.draw_textured_rect(x, 120, 1, 1, c.texel_red, 0, 0, 0, 10 | 2 << 7);
        EXPECT_EQ(word(x, 120) & 31, c.expect_red) << "factor byte " << c.r << " texel " << c.texel_red;
        x++;
    }
}

TEST_F(GlPrograms, OrderedDitherOnGouraudPrimitivesOnly)
{
    // 5-bit 12 everywhere: offsets -4..-1 give 11, 0..3 give 12 (floor((96 + m) / 8)).
    const uint16_t c = 12 | 12 << 5 | 12 << 10;
    GL_BACKEND.set_dither(1);
    GL_BACKEND.draw_gouraud_triangle(0, 200, c, 8, 200, c, 0, 208, c);
    GL_BACKEND.draw_flat_triangle(20, 200, 28, 200, 20, 208, c);
    const int m[4][4] = {{-4, 0, -3, 1}, {2, -2, 3, -1}, {-3, 1, -4, 0}, {3, -1, 2, -2}};
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) {
            SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
            const uint16_t k = m[(200 + y) & 3][x & 3] < 0 ? 11 : 12;
            EXPECT_EQ(word(x, 200 + y), k | k << 5 | k << 10);
            EXPECT_EQ(word(20 + x, 200 + y), c) << "flat primitives are not dithered";
        }
    gl_renderer_set_dithering(0);
    GL_BACKEND.draw_gouraud_triangle(40, 200, c, 48, 200, c, 40, 208, c);
    EXPECT_EQ(word(40, 200), c) << "dithering off";
}

TEST_F(GlPrograms, TexturedDrawsFollowASettingChangedAfterTheirFirstDraw)
{
    // Textured batches draw with a build of the program that holds only the paths they use; a
    // setting changed after that build's first draw must still reach it. At scale 2 the dither
    // runs on the VRAM grid (mode 1) or the target's (mode 2), where the packed word is the
    // top-left target pixel (2x, 2y). Texel u of page 10 has red u; shading at 128 keeps it.
    gl.stop();
    start(2);
    const int m[4][4] = {{-4, 0, -3, 1}, {2, -2, 3, -1}, {-3, 1, -4, 0}, {3, -1, 2, -2}};
    GL_BACKEND.set_dither(1);
    for (int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        gl_renderer_set_dithering(mode);
        const int y0 = mode == 1 ? 210 : 220;
        const uint32_t c = 0x808080;
        GL_BACKEND.draw_shaded_textured_triangle(0, y0, 0, 0, c, 16, y0, 16, 0, c, 0, y0 + 8, 0, 0, c, 0, 0, 10 | 2 << 7,
                                                 0);
        for (int y = y0; y < y0 + 4; y++)
            for (int x = 1; x < 8; x++) {
                const int offset = mode == 1 ? m[y & 3][x & 3] : m[(2 * y) & 3][(2 * x) & 3];
                EXPECT_EQ(word(x, y), uint16_t(offset < 0 ? x - 1 : x)) << x << "," << y;
            }
    }
}

TEST_F(GlPrograms, BilinearKeepsTheColourAtACutOutBorder)
{
    // 15-bit page 11 (x 704): texels u 0..3 blue, u 4 on transparent (all of VRAM is still waiting
    // for its first upload); a sprite stretched twice samples between them.
    for (int u = 0; u < 8; u++)
        g_vram[704 + u] = u < 4 ? 0x7C00 : 0;
    GL_BACKEND.set_texture_filter(1);
    GL_BACKEND.fill_rect(0, 400, 32, 1, 0x0001);
    GL_BACKEND.draw_textured_rect_scaled(0, 400, 16, 1, 0, 0, 8, 1, 0, 0, 11 | 2 << 7);
    GL_BACKEND.set_texture_filter(0);
    int drawn = 0;
    for (int x = 0; x < 16; x++) {
        const uint16_t w = word(x, 400);
        EXPECT_TRUE(w == 0x7C00 || w == 0x0001) << "x " << x << " word " << std::hex << w;
        drawn += w == 0x7C00;
    }
    EXPECT_GE(drawn, 7) << "the blue texels are drawn, none darkened towards the cut-out";
}

TEST_F(GlPrograms, BothColourBasesPackToTheSameWords)
{
    for (int accurate : {1, 0}) {
        SCOPED_TRACE(accurate);
        gl_renderer_set_accurate_blending(accurate);
        for (int k = 0; k < 32; k++) {
            const uint16_t c = uint16_t(k | (31 - k) << 5 | (k / 2) << 10);
            GL_BACKEND.draw_flat_rect(k, 300 + accurate, 1, 1, c);
            EXPECT_EQ(word(k, 300 + accurate), c) << "k " << k;
        }
    }
}

TEST_F(GlPrograms, WholePixelPrimitivesAtScaleTwoCoverTwoByTwoBlocks)
{
    gl.stop();
    start(2);
    // A line from (10, 20) to (14, 20): x 10.0 to 15.0 and y 20.0 to 21.0 in VRAM pixels.
    GL_BACKEND.draw_line(10, 20, 14, 20, 0x7FFF);
    // A triangle of the console's rules: its rows at the target's grid.
    GL_BACKEND.draw_flat_triangle(40, 20, 44, 20, 40, 24, 0x001F);
    gl_renderer_flush_cpu_uploads();
    std::vector<uint32_t> argb(2 * 64 * 2 * 16);
    ASSERT_GT(gl_read_display_argb(0, 16, 64, 16, argb.data(), 128 * 4, int32_t(argb.size()), nullptr, nullptr), 0);
    auto lit = [&](int32_t x, int32_t y) { return (argb[size_t(y - 32) * 128 + size_t(x)] & 0xFFFFFF) != 0; };
    for (int32_t x = 18; x < 32; x++)
        for (int32_t y = 38; y < 44; y++)
            EXPECT_EQ(lit(x, y), x >= 20 && x < 30 && y >= 40 && y < 42) << x << "," << y;
    // The triangle at 2x: rows 40..47, row r covers [80, 80 + ceil(8 (48 - r) / 8)).
    for (int32_t y = 40; y < 48; y++)
        for (int32_t x = 78; x < 90; x++)
            EXPECT_EQ(lit(x, y), x >= 80 && x < 80 + (48 - y)) << x << "," << y;
}

// A triangle of each kind drawn at 1x and at 4x over a white fill: the packed words (the top-left
// sub-sample of each 4 x 4 block) equal the 1x words exactly, and the picture keeps the high resolution:
// blocks along the long edge are partly covered and the colour or texel steps vary inside blocks.
TEST_F(GlPrograms, TrianglesAtScaleFourPackToTheOneXWordsAndKeepTheirDetail)
{
    enum Kind { kGouraud, kTextured, kShadedTextured };
    struct Case {
        const char *name;
        Kind kind;
    };
    const Case cases[] = {{"Gouraud", kGouraud}, {"textured", kTextured}, {"shaded textured", kShadedTextured}};
    // Every triangle has its right angle at (100, 100) and legs of 64 and 48: the bounding box's
    // bottom-right corner is never drawn.
    const int32_t X = 100, Y = 100, W = 64, H = 48;
    // A 15-bit texture at page 10 whose texels all differ from their neighbours and are never 0.
    std::vector<uint16_t> tex(128 * 128);
    for (int32_t v = 0; v < 128; v++)
        for (int32_t u = 0; u < 128; u++)
            tex[size_t(v) * 128 + size_t(u)] = uint16_t((u & 31) | (v & 31) << 5 | 1 << 10);
    const uint32_t page15 = 10 | 2 << 7;
    auto draw = [&](Kind k) {
        GL_BACKEND.fill_rect(64, 64, 256, 128, 0x7FFF);
        GL_BACKEND.vram_transfer_in(640, 0, 128, 128, tex.data());
        GL_BACKEND.set_color_modulation(128, 128, 128, 0);
        switch (k) {
        case kGouraud:
            GL_BACKEND.draw_gouraud_triangle(X, Y, 0x0000, X + W, Y, 0x001F, X, Y + H, 0x7C00);
            break;
        case kTextured:
            // Two texels a pixel: the sub-samples of a block reach different texels.
            GL_BACKEND.draw_textured_triangle(X, Y, 0, 0, X + W, Y, 127, 0, X, Y + H, 0, 95, 0, 480, page15);
            break;
        case kShadedTextured:
            GL_BACKEND.draw_shaded_textured_triangle(X, Y, 0, 0, 0x202020, X + W, Y, 127, 0, 0xFF8040, X, Y + H, 0,
                                                     95, 0x40FF80, 0, 480, page15, 0);
            break;
        }
        gl_renderer_flush_cpu_uploads();
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        gl.stop();
        start(1);
        draw(c.kind);
        std::vector<uint16_t> one(size_t(W) * size_t(H));
        ASSERT_EQ(gl_renderer_fbo_peek(X, Y, W, H, one.data()), 1);
        gl.stop();
        start(4);
        draw(c.kind);
        std::vector<uint16_t> four(one.size());
        ASSERT_EQ(gl_renderer_fbo_peek(X, Y, W, H, four.data()), 1);
        size_t differ = 0;
        for (size_t i = 0; i < one.size(); i++)
            differ += one[i] != four[i];
        EXPECT_EQ(differ, 0u) << "packed words differing from the 1x words";

        const int32_t S = 4, fw = W * S, fh = H * S;
        std::vector<uint32_t> argb(size_t(fw) * size_t(fh));
        ASSERT_GT(gl_read_display_argb(X, Y, W, H, argb.data(), fw * 4, int32_t(argb.size()), nullptr, nullptr), 0);
        auto at = [&](int32_t x, int32_t y) { return argb[size_t(y) * size_t(fw) + size_t(x)] & 0xFFFFFFu; };
        const uint32_t white = at(fw - 1, fh - 1);
        int32_t partial = 0, varied = 0, full = 0;
        for (int32_t by = 0; by < H; by++)
            for (int32_t bx = 0; bx < W; bx++) {
                int32_t drawn = 0;
                bool same = true;
                for (int32_t j = 0; j < S * S; j++) {
                    const uint32_t p = at(bx * S + j % S, by * S + j / S);
                    drawn += p != white;
                    same = same && p == at(bx * S, by * S);
                }
                partial += drawn > 0 && drawn < S * S;
                if (drawn == S * S) {
                    full++;
                    varied += !same;
                }
            }
        std::printf("  %s at 4x: %d blocks cut by an edge, %d of %d whole blocks vary inside\n", c.name, partial,
                    varied, full);
        // The long edge crosses about 64 blocks; a 1x picture magnified would cut none.
        EXPECT_GE(partial, 40) << "blocks the long edge cuts";
        // Half a 5-bit step or two texels a pixel: most whole blocks take more than one value.
        EXPECT_GE(varied * 3, full) << varied << " of " << full << " whole blocks vary inside";
    }
}

} // namespace

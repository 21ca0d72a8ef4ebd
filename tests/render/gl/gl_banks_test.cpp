// Mod texture banks on a real context: bank 0 always deselects, a bank the source has no pixels for is
// refused, a bank's pixels are read and uploaded once however often it is selected, and dual authority
// refuses banks unless a netplay profile needs them. Drawing from a bank: its texels reach VRAM; the
// semi-transparent bank draws the source lets share a batch are drawn in one flush with the same
// pixels as one flush each; every other semi-transparent draw stays alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "render/gl/gl_renderer.h"
#include "render/gl/gl_renderer_present.h"
#include "render/gl/gl_settings.h"
#include "tests/render/gl/gl_test_support.h"

namespace {

std::vector<uint16_t> g_vram(1024 * 512);
std::vector<uint16_t> g_bank_pixels(256 * 256, 0x7C1F);
int g_pixel_calls = 0;
int g_netplay_banks = 0;

// Banks 1..9 have pixels; others none.
int bank_pixels(uint32_t bank, const uint16_t **pixels, int32_t *w, int32_t *h)
{
    g_pixel_calls++;
    if (bank == 0 || bank > 9)
        return 0;
    *pixels = g_bank_pixels.data();
    *w = 256;
    *h = 256;
    return 1;
}

int netplay_banks() { return g_netplay_banks; }

// The mod runtime's rule as the renderer consults it: a bank, no mask checking, batching on, and
// mode 0, 1 or 3 taken unsigned.
int g_batching = 0;
int bank_batchable(int32_t bank, int32_t mask_check, int32_t semi)
{
    return bank && !mask_check && g_batching && (uint32_t(semi) <= 1u || semi == 3) ? 1 : 0;
}

class GlBanks : public testing::Test {
  protected:
    gltest::Headless gl;

    void SetUp() override
    {
        const GlTextureBankSource source = {bank_pixels, netplay_banks, bank_batchable};
        gl_renderer_set_texture_bank_source(&source);
        g_pixel_calls = 0;
        g_netplay_banks = 0;
        g_batching = 0;
        std::string err;
        testing::internal::CaptureStdout();
        const bool ok = gl.start(g_vram.data(), 1, err);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ok) << err;
    }

    void TearDown() override
    {
        gl_renderer_set_cpu_auth_dual(0);
        if (gl.up)
            gl.stop();
        gl_renderer_set_texture_bank_source(nullptr);
    }
};

TEST_F(GlBanks, SelectionTable)
{
    struct Step {
        const char *name;
        uint32_t bank;
        int live_clut;
        int expect;
        int pixel_calls; // reads of the source so far
    } steps[] = {
        {"bank 0 deselects", 0, 0, 1, 0},
        {"a bank with pixels", 3, 0, 1, 1},
        {"the same bank again reads nothing", 3, 0, 1, 1},
        {"with live CLUT", 3, 1, 1, 1},
        {"only the low 16 bits count", 0x10003, 0, 1, 1},
        {"a bank without pixels is refused", 12, 0, 0, 2},
        {"and asked again next time", 12, 1, 0, 3},
        {"another bank with pixels", 4, 1, 1, 4},
        {"bank 0 with live CLUT deselects", 0, 1, 1, 4},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        const int got = s.live_clut ? gl_renderer_select_texture_bank_live_clut(s.bank)
                                    : gl_renderer_select_texture_bank(s.bank);
        EXPECT_EQ(got, s.expect);
        EXPECT_EQ(g_pixel_calls, s.pixel_calls);
    }
    EXPECT_TRUE(gl_renderer_texture_banks_supported());
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST_F(GlBanks, DualAuthorityRefusesBanksUnlessNetplayNeedsThem)
{
    gl_renderer_set_cpu_auth_dual(1);
    EXPECT_FALSE(gl_renderer_texture_banks_supported());
    EXPECT_EQ(gl_renderer_select_texture_bank(5), 0);
    EXPECT_EQ(g_pixel_calls, 0) << "a refused selection reads no pixels";
    EXPECT_EQ(gl_renderer_select_texture_bank(0), 1) << "deselecting always works";
    g_netplay_banks = 1;
    EXPECT_TRUE(gl_renderer_texture_banks_supported());
    EXPECT_EQ(gl_renderer_select_texture_bank(5), 1);
    gl_renderer_select_texture_bank(0);
}

// 15-bit texels of page 0: a bank is addressed as VRAM is, from its top left corner.
constexpr uint32_t kPage15 = 2 << 7;

// The draws of one case, after a grey background: five overlapping semi-transparent triangles from
// bank 3 in the modes given; returns the textured flushes they took and the words drawn.
struct BankDraws {
    uint64_t flushes;
    std::vector<uint16_t> words;
};

BankDraws draw_bank_triangles(const std::vector<int32_t> &modes, int32_t mask_check = 0)
{
    GL_BACKEND.set_draw_area(0, 0, 1023, 511);
    GL_BACKEND.set_color_modulation(128, 128, 128, 1);
    GL_BACKEND.fill_rect(0, 0, 64, 64, 0x3DEF);
    gl_renderer_flush_cpu_uploads();
    GL_BACKEND.set_mask_bits(0, mask_check);
    EXPECT_EQ(gl_renderer_select_texture_bank(3), 1);
    GlBatchDiag before{};
    gl_renderer_batch_diag(&before);
    for (size_t i = 0; i < modes.size(); ++i) {
        GL_BACKEND.set_semi_transparency(1, modes[i]);
        const int32_t x = int32_t(i) * 4;
        GL_BACKEND.draw_textured_triangle(x, 0, 0, 0, x + 40, 0, 40, 0, x, 40, 0, 40, 0, 0, kPage15);
    }
    gl_renderer_flush_cpu_uploads();
    GlBatchDiag after{};
    gl_renderer_batch_diag(&after);
    BankDraws out{after.total - before.total, std::vector<uint16_t>(64 * 64)};
    EXPECT_EQ(gl_renderer_fbo_peek(0, 0, 64, 64, out.words.data()), 1);
    GL_BACKEND.set_semi_transparency(0, 0);
    GL_BACKEND.set_mask_bits(0, 0);
    gl_renderer_select_texture_bank(0);
    return out;
}

TEST_F(GlBanks, DrawsSampleTheBank)
{
    // Bank 5's texels: a different opaque word per column, unlike anything in VRAM.
    for (int y = 0; y < 256; y++)
        for (int x = 0; x < 256; x++)
            g_bank_pixels[size_t(y) * 256 + size_t(x)] = uint16_t(0x0400 + (x & 31) + ((y & 31) << 5));
    GL_BACKEND.set_draw_area(0, 0, 1023, 511);
    GL_BACKEND.set_color_modulation(128, 128, 128, 1);
    ASSERT_EQ(gl_renderer_select_texture_bank(5), 1);
    GL_BACKEND.draw_textured_rect(100, 100, 8, 8, 3, 2, 0, 0, kPage15);
    gl_renderer_select_texture_bank(0);
    gl_renderer_flush_cpu_uploads();
    std::vector<uint16_t> got(64);
    ASSERT_EQ(gl_renderer_fbo_peek(100, 100, 8, 8, got.data()), 1);
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
            EXPECT_EQ(got[size_t(y) * 8 + size_t(x)], uint16_t(0x0400 + (3 + x) + ((2 + y) << 5))) << x << "," << y;
    std::fill(g_bank_pixels.begin(), g_bank_pixels.end(), uint16_t(0x7C1F));
}

TEST_F(GlBanks, SemiTransparentBankDrawsShareABatchWhenTheSourceLetsThem)
{
    // Texels with the semi-transparency bit, so every draw blends.
    for (size_t i = 0; i < g_bank_pixels.size(); ++i)
        g_bank_pixels[i] = uint16_t(0x8000 | (i % 7) * 0x0C63 % 0x7FFF);
    const std::vector<int32_t> modes = {0, 1, 3, 0, 1};
    const BankDraws alone = draw_bank_triangles(modes);
    EXPECT_EQ(alone.flushes, 5u) << "batching off: one flush each";
    g_batching = 1;
    const BankDraws shared = draw_bank_triangles(modes);
    EXPECT_EQ(shared.flushes, 1u) << "modes 0, 1 and 3 in one batch";
    EXPECT_EQ(shared.words, alone.words) << "the same picture";
    size_t blended = 0;
    for (uint16_t w : shared.words)
        blended += w != 0x3DEF;
    EXPECT_GT(blended, 1000u);
    EXPECT_EQ(draw_bank_triangles({0, 2, 0}).flushes, 3u) << "mode 2 is drawn alone and breaks the batch";
    EXPECT_EQ(draw_bank_triangles({0, 1, 3}, 1).flushes, 3u) << "mask checking keeps them alone";
    std::fill(g_bank_pixels.begin(), g_bank_pixels.end(), uint16_t(0x7C1F));
}

TEST(GlBanksDown, WithoutContextOnlyDeselectingWorks)
{
    EXPECT_FALSE(gl_renderer_texture_banks_supported());
    EXPECT_EQ(gl_renderer_select_texture_bank(2), 0);
    EXPECT_EQ(gl_renderer_select_texture_bank(0), 1);
}

} // namespace

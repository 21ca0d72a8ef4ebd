// Mod texture banks on a real context: bank 0 always deselects, a bank the source has no pixels for is
// refused, a bank's pixels are read and uploaded once however often it is selected, and dual authority
// refuses banks unless a netplay profile needs them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

class GlBanks : public testing::Test {
  protected:
    gltest::Headless gl;

    void SetUp() override
    {
        const GlTextureBankSource source = {bank_pixels, netplay_banks};
        gl_renderer_set_texture_bank_source(&source);
        g_pixel_calls = 0;
        g_netplay_banks = 0;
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

TEST(GlBanksDown, WithoutContextOnlyDeselectingWorks)
{
    EXPECT_FALSE(gl_renderer_texture_banks_supported());
    EXPECT_EQ(gl_renderer_select_texture_bank(2), 0);
    EXPECT_EQ(gl_renderer_select_texture_bank(0), 1);
}

} // namespace

// The primitive batches: how many flushes a stream of primitives costs, every break reason of the
// textured batch, the drawing order of the two batches, the pack before a primitive samples drawn
// VRAM, and the mask-bit stencil rebuilt after draws that left it behind. GL on llvmpipe.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "render/gl/gl_renderer_present.h"
#include "render/gl/gl_settings.h"
#include "tests/render/gl/gl_test_support.h"

namespace {

std::vector<uint16_t> g_vram(1024 * 512);

constexpr uint32_t kPage15 = 10 | 2 << 7; // 15-bit texels at x 640, y 0

class GlBatch : public testing::Test {
  protected:
    gltest::Headless gl;

    void SetUp() override
    {
        std::fill(g_vram.begin(), g_vram.end(), uint16_t(0));
        // Texels at the page: opaque colours, a column of STP-set ones at u 8.
        for (int y = 0; y < 256; y++)
            for (int x = 0; x < 64; x++)
                g_vram[y * 1024 + 640 + x] = uint16_t(x == 8 ? 0x8000 | 0x03E0 : 0x001F + (x << 10));
        std::string err;
        testing::internal::CaptureStdout();
        const bool ok = gl.start(g_vram.data(), 1, err);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ok) << err;
        GL_BACKEND.set_draw_area(0, 0, 1023, 511);
        GL_BACKEND.set_color_modulation(128, 128, 128, 1);
        gl_renderer_set_texture_window_batching(false);
        gl_renderer_flush_cpu_uploads();
    }

    void TearDown() override
    {
        GL_BACKEND.set_mask_bits(0, 0);
        GL_BACKEND.set_texture_window(0);
        GL_BACKEND.set_semi_transparency(0, 0);
        GL_BACKEND.set_texture_filter(0);
        if (gl.up)
            gl.stop();
    }

    static void tex_tri(int32_t x, int32_t y)
    {
        GL_BACKEND.draw_textured_triangle(x, y, 0, 0, x + 8, y, 8, 0, x, y + 8, 0, 8, 0, 0, kPage15);
    }

    static GlBatchDiag diag()
    {
        GlBatchDiag d{};
        gl_renderer_batch_diag(&d);
        return d;
    }

    static uint16_t gl_word(int32_t x, int32_t y)
    {
        uint16_t w = 0;
        EXPECT_EQ(gl_renderer_fbo_peek(x, y, 1, 1, &w), 1);
        return w;
    }
};

TEST_F(GlBatch, TwoThousandSevenHundredThirtyOneTrianglesTakeTwoFlushes)
{
    const GlBatchDiag before = diag();
    for (int k = 0; k < 2731; k++)
        tex_tri(k % 64 * 8, k / 64 * 8 % 400);
    const GlBatchDiag mid = diag();
    EXPECT_EQ(mid.total - before.total, 1u) << "the first 2,730 triangles, flushed when the next one came";
    EXPECT_EQ(mid.reason[6] - before.reason[6], 1u) << "a full batch";
    gl_renderer_flush_cpu_uploads();
    EXPECT_EQ(diag().total - before.total, 2u) << "then the last one";
    gl_renderer_flush_cpu_uploads();
    EXPECT_EQ(diag().total - before.total, 2u) << "an empty batch flushes nothing";
}

struct BreakCase {
    const char *name;
    void (*before_both)();
    void (*between)();
    int reason; // -1: the two triangles share a batch
};

TEST_F(GlBatch, BreakReasons)
{
    const BreakCase cases[] = {
        {"a semi-transparent triangle is drawn on its own", [] {},
         [] { GL_BACKEND.set_semi_transparency(1, 1); }, 0},
        {"the mask-set bit changes", [] {}, [] { GL_BACKEND.set_mask_bits(1, 0); }, 2},
        {"the sampling mode changes under mask checking", [] { GL_BACKEND.set_mask_bits(0, 1); },
         [] { GL_BACKEND.set_texture_filter(1); }, 3},
        {"the sampling mode changes without mask checking", [] {}, [] { GL_BACKEND.set_texture_filter(1); }, -1},
        {"the texture window changes without window batching", [] {},
         [] { GL_BACKEND.set_texture_window(0x1F); }, 5},
        {"the texture window changes with window batching", [] { gl_renderer_set_texture_window_batching(true); },
         [] { GL_BACKEND.set_texture_window(0x1F); }, -1},
        {"the texture window changes with window batching under mask checking",
         [] {
             gl_renderer_set_texture_window_batching(true);
             GL_BACKEND.set_mask_bits(0, 1);
         },
         [] { GL_BACKEND.set_texture_window(0x1F); }, 5},
    };
    for (const BreakCase &c : cases) {
        SCOPED_TRACE(c.name);
        c.before_both();
        const GlBatchDiag before = diag();
        tex_tri(100, 100);
        c.between();
        tex_tri(120, 100);
        const GlBatchDiag after = diag();
        for (int r = 0; r < 8; r++)
            EXPECT_EQ(after.reason[r] - before.reason[r], r == c.reason ? 1u : 0u) << "reason " << r;
        gl_renderer_flush_cpu_uploads();
        const uint64_t flushes = diag().total - before.total;
        EXPECT_EQ(flushes, c.reason < 0 ? 1u : 2u);
        GL_BACKEND.set_mask_bits(0, 0);
        GL_BACKEND.set_texture_window(0);
        GL_BACKEND.set_semi_transparency(0, 0);
        GL_BACKEND.set_texture_filter(0);
        gl_renderer_set_texture_window_batching(false);
    }
}

TEST_F(GlBatch, PrimitivesKeepTheirOrderAcrossTheTwoBatches)
{
    // A flat triangle, then a textured one over it, then a flat one over that: the last drawn wins.
    GL_BACKEND.draw_flat_triangle(10, 10, 60, 10, 10, 60, 0x7C00);
    GL_BACKEND.draw_textured_rect(20, 20, 8, 8, 0, 0, 0, 0, kPage15);
    GL_BACKEND.draw_flat_triangle(24, 24, 40, 24, 24, 40, 0x001F);
    gl_renderer_flush_cpu_uploads();
    EXPECT_EQ(gl_word(12, 12), 0x7C00);
    EXPECT_EQ(gl_word(21, 21), 0x001F + (1 << 10)) << "the sprite's texel (u 1) over the flat triangle";
    EXPECT_EQ(gl_word(25, 25), 0x001F) << "the second flat triangle over the sprite";
    int32_t sites[128];
    uint64_t counts[128];
    const int32_t n = gl_renderer_batch_sites(0, sites, counts, 128);
    bool untextured_site = false;
    for (int32_t i = 0; i < n; i++)
        untextured_site |= sites[i] == 4549;
    EXPECT_TRUE(untextured_site) << "the textured batch was flushed for the untextured primitive";
    EXPECT_EQ(gl_renderer_batch_sites(0, sites, counts, 0), 0);
}

TEST_F(GlBatch, SamplingDrawnVramPacksItFirst)
{
    auto packs = [] {
        uint64_t n = 0;
        for (uint64_t s = 0; s < gl_renderer_coh_total(); s++) {
            GlCohEvent e{};
            n += gl_renderer_coh_get(s, &e) && e.kind == 6;
        }
        return n;
    };
    // Draw into the texture page, then sample it: the sprite shows the drawn colour.
    GL_BACKEND.draw_flat_rect(640, 0, 4, 4, 0x1234);
    const uint64_t before = packs();
    GL_BACKEND.draw_textured_rect(200, 200, 4, 4, 0, 0, 0, 0, kPage15);
    gl_renderer_flush_cpu_uploads();
    EXPECT_EQ(packs() - before, 1u);
    EXPECT_EQ(gl_word(201, 201), 0x1234);
    // A page nothing drew into since the last pack samples without packing.
    const uint64_t later = packs();
    GL_BACKEND.draw_textured_rect(300, 200, 4, 4, 0, 0, 0, 0, 11 | 2 << 7);
    gl_renderer_flush_cpu_uploads();
    EXPECT_EQ(packs(), later);
}

TEST_F(GlBatch, MaskStencilIsRebuiltAfterStpTexelsWereDrawn)
{
    // The sprite copies its texels' STP bit into the mask bit (column u 8); with mask checking on, a
    // flat rectangle over it then leaves exactly those pixels alone.
    GL_BACKEND.draw_textured_rect(400, 300, 16, 4, 0, 0, 0, 0, kPage15);
    GL_BACKEND.set_mask_bits(0, 1);
    GL_BACKEND.draw_flat_rect(400, 300, 16, 4, 0x0421);
    gl_renderer_flush_cpu_uploads();
    for (int x = 0; x < 16; x++) {
        SCOPED_TRACE(x);
        EXPECT_EQ(gl_word(400 + x, 301), x == 8 ? 0x8000 | 0x03E0 : 0x0421);
    }
}

} // namespace

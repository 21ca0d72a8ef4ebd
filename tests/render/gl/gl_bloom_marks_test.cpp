// Bloom-source marks beyond the high-resolution surface, on a real context (Mesa llvmpipe): with bloom
// on, the same scene leaves stencil value 2 in a window tile and on a native-wide surface (queued and
// direct wide draws) exactly where the full-surface renderer leaves it, and the bloom of a window-mode
// or native-wide present, which takes its mask from the surface presented, glows where the
// full-surface present glows. A native-wide present whose centre the high-resolution surface drew
// takes the centre's marks from there.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "render/gl/gl_internal.h"
#include "render/gl/gl_post.h"
#include "render/gl/gl_renderer_present.h"
#include "render/gl/gl_settings.h"
#include "tests/render/gl/gl_test_support.h"

namespace {

constexpr int32_t kScale = 2, kW = 320, kH = 240, kWideW = 480, kOff = 80;

std::vector<uint16_t> g_vram(1024 * 512);

uint16_t bgr555(int r, int g, int b) { return uint16_t(r | g << 5 | b << 10); }

struct Renderer {
    gltest::Headless gl;
    bool start(int32_t win_w = 960, int32_t win_h = 480)
    {
        std::fill(g_vram.begin(), g_vram.end(), uint16_t(0));
        std::string err;
        testing::internal::CaptureStdout();
        const bool ok = gl.start(g_vram.data(), kScale, err, win_w, win_h);
        testing::internal::GetCapturedStdout();
        if (!ok)
            return false;
        gl_renderer_set_bloom(1.0);
        const GpuRenderBackend &b = GL_BACKEND;
        b.set_draw_area(0, 0, kW - 1, kH - 1);
        b.set_draw_offset(0, 0);
        b.set_mask_bits(0, 0);
        b.set_color_modulation(128, 128, 128, 1);
        return true;
    }
    ~Renderer()
    {
        if (!gl.up)
            return;
        gl_renderer_set_bloom(0.0);
        gl_renderer_set_wide_fast(1);
        GL_BACKEND.wide_configure(0, 0);
        gl.stop();
    }
};

// A 16 x 16 direct-colour texture at VRAM (512, 0): columns 0-7 bright with the STP bit (their
// additive texels are bloom sources), columns 8-15 plain.
void upload_texture()
{
    std::vector<uint16_t> t(16 * 16);
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++)
            t[size_t(y) * 16 + size_t(x)] = x < 8 ? uint16_t(0x8000 | bgr555(30, 28, 10)) : bgr555(10, 20, 30);
    GL_BACKEND.vram_transfer_in(512, 0, 16, 16, t.data());
}

// Marked and unmarked draws: an opaque backdrop (clears every mark), an additive square (marked), an
// opaque rectangle over part of it (its marks removed), an additive textured rectangle (marked where
// texels carry STP), a PGXP 3D triangle (marked though opaque) and, with margins, an additive square
// left of the 4:3 centre.
void scene(bool margins)
{
    const GpuRenderBackend &b = GL_BACKEND;
    upload_texture();
    b.set_semi_transparency(0, 0);
    b.draw_flat_rect(0, 0, kW, kH, bgr555(2, 2, 3));
    b.set_semi_transparency(1, 1);
    b.draw_flat_rect(40, 50, 80, 80, bgr555(26, 26, 24));
    b.set_semi_transparency(0, 0);
    b.draw_flat_rect(100, 60, 40, 40, bgr555(12, 12, 12));
    b.set_semi_transparency(1, 1);
    b.draw_textured_rect(180, 40, 64, 48, 0, 0, 0, 0, 8u | (1u << 5) | (2u << 7));
    b.set_semi_transparency(0, 0);
    b.set_precise_triangle(1, 170 << 16, 150 << 16, 300 << 16, 160 << 16, 220 << 16, 230 << 16);
    b.set_depth_triangle(1, 400.0f, 420.0f, 500.0f);
    b.draw_flat_triangle(170, 150, 300, 160, 220, 230, bgr555(28, 20, 6));
    b.set_precise_triangle(0, 0, 0, 0, 0, 0, 0);
    b.set_depth_triangle(0, 0, 0, 0);
    if (margins) {
        b.set_semi_transparency(1, 1);
        b.draw_flat_rect(-70, 100, 40, 40, bgr555(28, 28, 28));
        b.set_semi_transparency(0, 0);
    }
}

// Stencil value 2 of a rectangle of a surface (surface pixels; rows as VRAM's, top-down), 1 or 0 per
// pixel.
std::vector<uint8_t> marks(GLuint fbo, int32_t x, int32_t y, int32_t w, int32_t h)
{
    std::vector<uint8_t> s(size_t(w) * size_t(h));
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(x, y, w, h, GL_STENCIL_INDEX, GL_UNSIGNED_BYTE, s.data());
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    for (uint8_t &v : s)
        v = (v & 2) ? 1 : 0;
    return s;
}

size_t count(const std::vector<uint8_t> &m)
{
    size_t n = 0;
    for (uint8_t v : m)
        n += v;
    return n;
}

size_t differing(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
    size_t n = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); i++)
        n += a[i] != b[i];
    return n + (a.size() > b.size() ? a.size() - b.size() : b.size() - a.size());
}

// The drawable, RGB rows bottom row first (as GL reads).
std::vector<uint8_t> drawable(int32_t w, int32_t h)
{
    std::vector<uint8_t> px(size_t(w) * size_t(h) * 3);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, w, h, GL_RGB, GL_UNSIGNED_BYTE, px.data());
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    return px;
}

// The full-surface reference at 2x: its marks over the display and its bloom present (4:3 into the
// middle 640 x 480 of a 960 x 480 drawable).
struct Reference {
    std::vector<uint8_t> marks, picture;
    bool ok = false;
};

Reference full_surface()
{
    Reference r;
    Renderer rd;
    if (!rd.start())
        return r;
    scene(false);
    gl_renderer_present_vram(0, 0, kW, kH, 0, 1);
    r.marks = marks(glr::g_gl.hr_fbo, 0, 0, kW * kScale, kH * kScale);
    r.picture = drawable(960, 480);
    r.ok = true;
    return r;
}

// Largest channel difference and the count of channels more than tol apart, over drawable columns
// [x0, x1).
void compare(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b, int32_t x0, int32_t x1, int tol,
             int *max_diff, size_t *over)
{
    *max_diff = 0;
    *over = 0;
    for (int32_t y = 0; y < 480; y++)
        for (int32_t x = x0; x < x1; x++)
            for (int c = 0; c < 3; c++) {
                const size_t i = (size_t(y) * 960 + size_t(x)) * 3 + size_t(c);
                const int d = std::abs(int(a[i]) - int(b[i]));
                *max_diff = d > *max_diff ? d : *max_diff;
                *over += d > tol;
            }
}

TEST(GlBloomMarks, FullSurfaceMarksWhatTheScenePutsThere)
{
    const Reference ref = full_surface();
    if (!ref.ok)
        GTEST_SKIP() << "no OpenGL context";
    auto at = [&](int32_t x, int32_t y) { return ref.marks[size_t(y * kScale) * size_t(kW * kScale) + size_t(x * kScale)]; };
    const struct {
        const char *what;
        int32_t x, y;
        uint8_t mark;
    } rows[] = {{"additive square", 50, 120, 1}, {"opaque rectangle over it", 110, 70, 0},
                {"additive STP texels", 182, 42, 1}, {"additive texels without STP", 190, 42, 0},
                {"3D triangle", 220, 180, 1},       {"backdrop", 10, 10, 0}};
    for (const auto &r : rows)
        EXPECT_EQ(at(r.x, r.y), r.mark) << r.what;
}

TEST(GlBloomMarks, WindowTileMarksAndBloomAsTheFullSurface)
{
    const Reference ref = full_surface();
    if (!ref.ok)
        GTEST_SKIP() << "no OpenGL context";
    setenv("PSX_GL_HIRES_WINDOW", "1", 1);
    Renderer rd;
    const bool up = rd.start();
    unsetenv("PSX_GL_HIRES_WINDOW");
    ASSERT_TRUE(up);
    ASSERT_EQ(glr::g_gl.hiw, 1) << "window mode";
    // The first present makes the tile over the displayed columns; the scene is drawn into it.
    gl_renderer_present_vram(0, 0, kW, kH, 0, 1);
    scene(false);
    gl_renderer_invalidate_present();
    gl_renderer_present_vram(0, 0, kW, kH, 0, 1);
    GLuint tex = 0, fbo = 0;
    int32_t x0 = 0, x1 = 0;
    ASSERT_TRUE(glr::hiw_tile(glr::hiw_covering(0, kW), &tex, &fbo, &x0, &x1));
    const std::vector<uint8_t> tile = marks(fbo, (0 - x0) * kScale, 0, kW * kScale, kH * kScale);
    EXPECT_GT(count(ref.marks), size_t(10000));
    EXPECT_EQ(differing(tile, ref.marks), 0u) << "tile marks of " << count(tile) << ", reference " << count(ref.marks);
    int max_diff = 0;
    size_t over = 0;
    compare(drawable(960, 480), ref.picture, 160, 800, 2, &max_diff, &over);
    std::printf("window tile: bloom present against the full surface: largest channel difference %d, %zu channels "
                "more than 2 apart\n",
                max_diff, over);
    EXPECT_EQ(over, 0u);
}

// The native-wide surface as a full mirror (every draw reaches it): queued wide draws, and (in a
// process of its own, as PSX_GL_WIDE_QUEUE is read once) direct ones.
void wide_marks_as_full_surface(const char *label)
{
    const Reference ref = full_surface();
    if (!ref.ok)
        GTEST_SKIP() << "no OpenGL context";
    Renderer rd;
    ASSERT_TRUE(rd.start());
    gl_renderer_set_wide_fast(0);
    GL_BACKEND.wide_configure(kWideW, kOff);
    GL_BACKEND.wide_set_view(0, 0, 0, 0);
    GL_BACKEND.wide_set_target(0);
    GlWideStats before{}, after{};
    gl_renderer_wide_stats(&before);
    scene(true);
    gl_renderer_set_display_aspect(2, 1);
    ASSERT_EQ(gl_renderer_present_wide_fbo(0, 0, kH, 0), 1);
    gl_renderer_wide_stats(&after);
    const GLuint fbo = glr::wide_fbo_for(0);
    ASSERT_NE(fbo, 0u);
    const std::vector<uint8_t> centre = marks(fbo, kOff * kScale, 0, kW * kScale, kH * kScale);
    EXPECT_EQ(differing(centre, ref.marks), 0u) << label << ": centre marks " << count(centre) << ", reference "
                                               << count(ref.marks);
    // The margin square (x -70 to -30, y 100 to 140) is on the wide surface alone.
    const std::vector<uint8_t> margin = marks(fbo, 0, 0, kOff * kScale, kH * kScale);
    for (int32_t y = 0; y < kH * kScale; y++)
        for (int32_t x = 0; x < kOff * kScale; x++) {
            const bool inside = x >= 10 * kScale && x < 50 * kScale && y >= 100 * kScale && y < 140 * kScale;
            ASSERT_EQ(margin[size_t(y) * size_t(kOff * kScale) + size_t(x)], inside ? 1 : 0)
                << label << ": margin pixel " << x << ", " << y;
        }
    // The bloom of the wide present over the centre: the full surface's glow.
    int max_diff = 0;
    size_t over = 0;
    const std::vector<uint8_t> with = drawable(960, 480);
    compare(with, ref.picture, 160, 800, 2, &max_diff, &over);
    std::printf("%s: wide bloom present against the full surface over the centre: largest channel difference %d, "
                "%zu channels more than 2 apart\n",
                label, max_diff, over);
    EXPECT_EQ(over, 0u) << label;
    // And the margin square glows: without bloom its pixels are darker.
    gl_renderer_set_bloom(0.0);
    gl_renderer_invalidate_present();
    ASSERT_EQ(gl_renderer_present_wide_fbo(0, 0, kH, 0), 1);
    const std::vector<uint8_t> without = drawable(960, 480);
    size_t brighter = 0, channels = 0;
    for (int32_t y = 480 - 2 * 138; y < 480 - 2 * 102; y++)
        for (int32_t x = 2 * 12; x < 2 * 48; x++)
            for (int c = 0; c < 3; c++, channels++)
                brighter += with[(size_t(y) * 960 + size_t(x)) * 3 + size_t(c)] >
                            without[(size_t(y) * 960 + size_t(x)) * 3 + size_t(c)];
    EXPECT_GT(brighter, channels * 9 / 10) << label << ": the margin square glows";
    if (std::strcmp(label, "direct") == 0) {
        EXPECT_GT(after.direct_draws, before.direct_draws);
        EXPECT_EQ(after.queued_draws, before.queued_draws);
    } else {
        EXPECT_GT(after.queued_draws, before.queued_draws);
    }
}

TEST(GlBloomMarks, NativeWideQueuedDrawsMarkAsTheFullSurface)
{
    unsetenv("PSX_GL_WIDE_QUEUE");
    wide_marks_as_full_surface("queued");
}

TEST(GlBloomMarks, NativeWideDirectDrawsMarkAsTheFullSurface)
{
    setenv("PSX_GL_WIDE_QUEUE", "0", 1);
    wide_marks_as_full_surface("direct");
    unsetenv("PSX_GL_WIDE_QUEUE");
}

// The fast path leaves the 4:3 centre to the high-resolution surface and splices its colour in at the
// present: the mask's centre columns come from the high-resolution surface's marks.
TEST(GlBloomMarks, SplicedCentreTakesItsMarksFromTheHighResolutionSurface)
{
    const Reference ref = full_surface();
    if (!ref.ok)
        GTEST_SKIP() << "no OpenGL context";
    Renderer rd;
    ASSERT_TRUE(rd.start());
    gl_renderer_set_wide_fast(1);
    GL_BACKEND.wide_configure(kWideW, kOff);
    GL_BACKEND.wide_set_view(0, 0, 0, 0);
    GL_BACKEND.wide_set_target(0);
    scene(true);
    gl_renderer_set_display_aspect(2, 1);
    ASSERT_EQ(gl_renderer_present_wide_fbo(0, 0, kH, 0), 1);
    const std::vector<uint8_t> with = drawable(960, 480);
    const GLuint fbo = glr::wide_fbo_for(0);
    ASSERT_NE(fbo, 0u);
    EXPECT_EQ(count(marks(fbo, (kOff + 40) * kScale, 50 * kScale, 60 * kScale, 10 * kScale)), 0u)
        << "the centre's draws did not reach the wide surface";
    int max_diff = 0;
    size_t over = 0;
    compare(with, ref.picture, 160, 800, 2, &max_diff, &over);
    std::printf("spliced centre: wide bloom present against the full surface over the centre: largest channel "
                "difference %d, %zu channels more than 2 apart\n",
                max_diff, over);
    EXPECT_EQ(over, 0u);
}

} // namespace

// The post-effect chain on a real context (Mesa llvmpipe, EGL pbuffer as the window): bloom at
// 1920 x 1080 runs its bright and blur passes at quarter size and adds glow only on the pixels that
// semi-transparent primitives drew; FXAA leaves a flat picture alone and softens a hard diagonal
// edge; the built-in presets build on Mesa; generated frames reuse the glow; tiny targets and
// settings follow their rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "gpu/gr_backend.h"
#include "render/gl/gl_post.h"
#include "render/gl/gl_renderer_present.h"
#include "render/gl/gl_settings.h"
#include "tests/render/gl/gl_test_support.h"

namespace {

std::vector<uint16_t> g_vram(1024 * 512);

struct Window {
    gltest::Headless gl;
    bool up = false;
    std::string log;
    bool start(int32_t w, int32_t h)
    {
        std::string err;
        testing::internal::CaptureStdout();
        up = gl.start(g_vram.data(), 1, err, w, h);
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(up) << err;
        if (!gl.surface)
            return false;
        gl_renderer_set_display_aspect(w, h);
        return up;
    }
    ~Window()
    {
        gl_renderer_set_bloom(0);
        gl_renderer_set_post_aa(0);
        gl_renderer_set_post_shader("");
        gl.stop();
    }
};

std::vector<uint8_t> read_rgb(int32_t w, int32_t h) // bottom row first, as GL reads
{
    std::vector<uint8_t> px(size_t(w) * size_t(h) * 3);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, w, h, GL_RGB, GL_UNSIGNED_BYTE, px.data());
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    return px;
}

uint16_t bgr555(int r, int g, int b) { return uint16_t(r | g << 5 | b << 10); }

TEST(GlPost, BloomAt1080pRunsQuarterSizePassesAndGlowsOnlyMaskedPixels)
{
    Window win;
    ASSERT_TRUE(win.start(1920, 1080));
    EXPECT_EQ(gl_renderer_set_bloom(1.0), 1) << "bloom asks the drawing for the mask";
    const GpuRenderBackend &b = GL_BACKEND;
    b.set_draw_area(0, 0, 1023, 511);
    b.set_draw_offset(0, 0);
    b.fill_rect(0, 0, 320, 180, bgr555(2, 2, 2));
    // Left: additive semi-transparent square (marked as bloom source). Right: the same colour drawn
    // opaque (not marked).
    b.set_semi_transparency(1, 1);
    b.draw_flat_rect(40, 50, 80, 80, bgr555(26, 26, 26));
    b.set_semi_transparency(0, 0);
    b.draw_flat_rect(200, 50, 80, 80, bgr555(28, 28, 28));

    gl_renderer_present_vram(0, 0, 320, 180, 0, 0);
    const std::vector<uint8_t> with = read_rgb(1920, 1080);
    for (int i = 0; i < 7; i++) {
        int32_t w = 0, h = 0;
        ASSERT_EQ(gl_renderer_post_pass_size(0, i, &w, &h), 1) << "pass " << i;
        EXPECT_EQ(w, 480) << "pass " << i;
        EXPECT_EQ(h, 270) << "pass " << i;
    }
    EXPECT_EQ(gl_renderer_post_pass_size(0, 7, nullptr, nullptr), 0) << "the composite draws into the window";
    GlBloomReport rep{};
    gl_renderer_bloom_debug(-1.0f, 0.0f, -1, &rep);
    EXPECT_EQ(rep.passes, 1u);

    gl_renderer_set_bloom(0.0);
    gl_renderer_invalidate_present();
    gl_renderer_present_vram(0, 0, 320, 180, 0, 0);
    const std::vector<uint8_t> without = read_rgb(1920, 1080);

    // Window pixel (X, Y from the bottom) shows about VRAM pixel (X / 6, (1079 - Y) / 6); the ring of
    // one VRAM pixel around the square's edge is left out (the present samples half a texel inside).
    int64_t outside_changed = 0, inside_brighter = 0, inside_darker = 0, inside = 0;
    for (int32_t Y = 0; Y < 1080; Y++)
        for (int32_t X = 0; X < 1920; X++) {
            const int32_t vx = X / 6, vy = (1079 - Y) / 6;
            const bool masked = vx >= 41 && vx < 119 && vy >= 51 && vy < 129;
            const bool unmasked = vx < 39 || vx > 120 || vy < 49 || vy > 130;
            if (!masked && !unmasked)
                continue;
            for (int c = 0; c < 3; c++) {
                const size_t i = (size_t(Y) * 1920 + size_t(X)) * 3 + size_t(c);
                if (unmasked) {
                    outside_changed += with[i] != without[i];
                } else {
                    inside++;
                    inside_brighter += with[i] > without[i];
                    inside_darker += with[i] < without[i];
                }
            }
        }
    EXPECT_EQ(outside_changed, 0) << "glow lands only on masked pixels";
    EXPECT_EQ(inside_darker, 0) << "screen blending never darkens";
    EXPECT_GT(inside_brighter, inside * 9 / 10) << "the bright additive square glows";
}

TEST(GlPost, GeneratedFramesReuseTheGlowAndRunOnlyTheComposite)
{
    Window win;
    ASSERT_TRUE(win.start(640, 480));
    gl_renderer_set_bloom(0.5);
    GL_BACKEND.fill_rect(0, 0, 320, 240, bgr555(20, 20, 20));
    gl_renderer_present_vram(0, 0, 320, 240, 0, 0);
    uint64_t reused0 = 0, builds0 = 0, reused1 = 0, builds1 = 0;
    gl_renderer_post_counts(&reused0, &builds0);
    postfx_present(0, 0, 0, 0, 640, 480);
    gl_renderer_post_counts(&reused1, &builds1);
    EXPECT_EQ(reused1 - reused0, 7u);
    EXPECT_EQ(builds1, builds0) << "programs are built once";
}

// A CPU picture filling the window 1:1 with nearest sampling, then the FXAA stage over all of it.
std::vector<uint8_t> fxaa_of(const std::vector<uint32_t> &argb, int32_t w, int32_t h, int mode)
{
    gl_renderer_set_post_aa(0);
    gl_renderer_present(argb.data(), w, h, 0, 0, 0);
    gl_renderer_set_post_aa(mode);
    postfx_present(0, 1, 0, 0, w, h);
    return read_rgb(w, h);
}

TEST(GlPost, FxaaLeavesAFlatPictureAndSoftensADiagonalEdge)
{
    const int32_t W = 256, H = 192; // at least 192 rows: shorter CPU pictures keep 240-line heights
    Window win;
    ASSERT_TRUE(win.start(W, H));
    for (int mode : {1, 2}) {
        const uint64_t runs = gl_renderer_post_aa_passes();
        std::vector<uint32_t> flat(size_t(W) * H, 0xFF3A7FC2u);
        const std::vector<uint8_t> f = fxaa_of(flat, W, H, mode);
        int64_t off = 0;
        for (size_t i = 0; i < f.size(); i += 3)
            off += f[i] != 0x3A || f[i + 1] != 0x7F || f[i + 2] != 0xC2;
        EXPECT_EQ(off, 0) << "mode " << mode;

        // White above the line y = x / 2 + 16 (window rows counted from the bottom), black below.
        std::vector<uint32_t> edge(size_t(W) * H);
        for (int32_t r = 0; r < H; r++) {
            const int32_t y = H - 1 - r; // image rows are top-down
            for (int32_t x = 0; x < W; x++)
                edge[size_t(r) * W + size_t(x)] = (2 * y > x + 32) ? 0xFFFFFFFFu : 0xFF000000u;
        }
        const std::vector<uint8_t> e = fxaa_of(edge, W, H, mode);
        int64_t softened = 0, far_changed = 0;
        for (int32_t y = 2; y < H - 2; y++)
            for (int32_t x = 2; x < W - 2; x++) {
                const uint8_t v = e[(size_t(y) * W + size_t(x)) * 3];
                const int32_t dist = 2 * y - (x + 32); // twice the vertical distance to the line
                if (v > 0 && v < 255)
                    softened++;
                if ((dist > 6 || dist < -6) && v != ((2 * y > x + 32) ? 255 : 0))
                    far_changed++;
            }
        EXPECT_GT(softened, W / 2) << "mode " << mode << ": the staircase gets intermediate shades";
        EXPECT_EQ(far_changed, 0) << "mode " << mode << ": pixels away from the edge stay";
        EXPECT_EQ(gl_renderer_post_aa_passes(), runs + 2) << "mode " << mode;
    }
}

// The edge pre-pass runs the full FXAA shader only where the window's stencil marks a possible
// edge; its output must equal FXAA run over every pixel. The picture mixes hard edges, a smooth ramp
// and noise whose amplitude grows across the columns through both FXAA thresholds, so that pixels
// just above and just below the edge test are both present.
TEST(GlPost, FxaaEdgePrePassChangesNoPixel)
{
    const int32_t W = 320, H = 240;
    Window win;
    ASSERT_TRUE(win.start(W, H));
    std::vector<uint32_t> img(size_t(W) * H);
    uint32_t rng = 12345;
    for (int32_t y = 0; y < H; y++)
        for (int32_t x = 0; x < W; x++) {
            rng = rng * 1664525u + 1013904223u;
            const int32_t amp = x * 40 / W; // 0..39 levels of noise
            const int32_t noise = amp ? int32_t(rng >> 24) % (amp + 1) : 0;
            int32_t r = 96 + y / 4 + noise, g = 80 + noise / 2, b = 120 - y / 8 + noise;
            if ((x / 24 + y / 24) % 5 == 0) // blocks with hard edges
                r = g = b = 240;
            if (y > 2 * x - 100 && y < 2 * x - 60) // a steep dark band
                r = g = b = 16;
            img[size_t(y) * W + size_t(x)] =
                0xFF000000u | uint32_t(r & 255) << 16 | uint32_t(g & 255) << 8 | uint32_t(b & 255);
        }
    for (int mode : {1, 2}) {
        postfx_set_edge_prepass(0);
        const uint64_t marked0 = postfx_edge_prepass_runs();
        const std::vector<uint8_t> full = fxaa_of(img, W, H, mode);
        EXPECT_EQ(postfx_edge_prepass_runs(), marked0) << "mode " << mode;
        postfx_set_edge_prepass(1);
        const std::vector<uint8_t> fast = fxaa_of(img, W, H, mode);
        EXPECT_EQ(postfx_edge_prepass_runs(), marked0 + 1) << "mode " << mode << ": the pre-pass ran";
        ASSERT_EQ(full.size(), fast.size());
        int64_t differ = 0, changed = 0;
        for (size_t i = 0; i < full.size(); i += 3) {
            differ += full[i] != fast[i] || full[i + 1] != fast[i + 1] || full[i + 2] != fast[i + 2];
            const size_t row = i / 3 / size_t(W), col = i / 3 % size_t(W);
            const uint32_t src = img[(size_t(H) - 1 - row) * size_t(W) + col];
            changed += full[i] != ((src >> 16) & 255) || full[i + 1] != ((src >> 8) & 255) || full[i + 2] != (src & 255);
        }
        EXPECT_EQ(differ, 0) << "mode " << mode;
        EXPECT_GT(changed, W * H / 50) << "mode " << mode << ": FXAA changed enough pixels to compare";
    }
}

TEST(GlPost, BuiltInPresetsBuildOnMesaAndLeaveTheDefaultState)
{
    Window win;
    ASSERT_TRUE(win.start(320, 240));
    testing::internal::CaptureStdout();
    gl_renderer_set_bloom(1.0);
    gl_renderer_set_post_aa(2);
    GL_BACKEND.fill_rect(0, 0, 320, 240, bgr555(31, 10, 3));
    gl_renderer_present_vram(0, 0, 320, 240, 0, 0);
    gl_renderer_set_post_aa(1);
    gl_renderer_invalidate_present();
    gl_renderer_present_vram(0, 0, 320, 240, 0, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("did not compile"), std::string::npos) << out;
    EXPECT_EQ(out.find("not loaded"), std::string::npos) << out;
    uint64_t builds = 0;
    gl_renderer_post_counts(nullptr, &builds);
    EXPECT_GE(builds, 8u + 1u + 1u) << "bloom's passes and both FXAA programs";
    EXPECT_EQ(gltest::default_state_differences(), "");
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST(GlPost, TinyTargetsAreLeftAlone)
{
    Window win;
    ASSERT_TRUE(win.start(64, 200));
    std::vector<uint32_t> img(size_t(64) * 200);
    for (size_t i = 0; i < img.size(); i++)
        img[i] = (i / 64 + i) % 2 ? 0xFFFFFFFFu : 0xFF000000u; // checkerboard: FXAA would change it
    gl_renderer_present(img.data(), 64, 200, 0, 0, 0);
    const std::vector<uint8_t> before = read_rgb(64, 200);
    gl_renderer_set_post_aa(1);
    const uint64_t runs = gl_renderer_post_aa_passes();
    postfx_present(0, 1, 0, 0, 7, 200);
    postfx_present(0, 1, -60, 0, 67, 200); // 7 wide after clipping
    postfx_present(0, 1, 0, 193, 64, 100); // 7 high after clipping at the top
    EXPECT_EQ(read_rgb(64, 200), before);
    EXPECT_EQ(gl_renderer_post_aa_passes(), runs);
}

TEST(GlPost, SettingsClampAndTheUserPresetFailsAlone)
{
    EXPECT_EQ(gl_renderer_set_bloom(3.0), 1);
    EXPECT_FLOAT_EQ(gl_renderer_get_bloom(), 2.0f);
    EXPECT_EQ(gl_renderer_set_bloom(-1.0), 0);
    EXPECT_FLOAT_EQ(gl_renderer_get_bloom(), 0.0f);
    EXPECT_EQ(gl_renderer_set_bloom(std::nan("")), 0);
    EXPECT_FLOAT_EQ(gl_renderer_get_bloom(), 0.0f);
    EXPECT_EQ(gl_renderer_set_post_aa(5), 1);
    EXPECT_EQ(gl_renderer_post_aa(), 0);
    EXPECT_EQ(gl_renderer_set_post_aa(2), 1);
    EXPECT_EQ(gl_renderer_post_aa(), 2);
    gl_renderer_set_post_aa(0);

    testing::internal::CaptureStdout();
    EXPECT_EQ(gl_renderer_set_post_shader("/nonexistent/dir/x.pfx"), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "velmorath: post effect '/nonexistent/dir/x.pfx' not loaded: cannot open '/nonexistent/dir/x.pfx'\n");
    EXPECT_EQ(gl_renderer_post_shader_loaded(), 0);
    testing::internal::CaptureStdout();
    gl_renderer_set_post_shader(std::string(1100, 'p').c_str());
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("preset path is too long"), std::string::npos) << out;
    EXPECT_EQ(postfx_enabled(), 0) << "a refused path leaves no user stage";
    gl_renderer_set_post_shader("");
}

TEST(GlPost, UserPresetThatDoesNotCompileSwitchesOnlyItselfOff)
{
    char dir[] = "/tmp/pfx_gl_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/bad.pfx";
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("pfx 1\npass broken\nshader bad.glsl\ninput u_tex source\n", f);
    std::fclose(f);
    f = std::fopen((std::string(dir) + "/bad.glsl").c_str(), "wb");
    std::fputs("void main() { o = not_a_function(); }\n", f);
    std::fclose(f);

    Window win;
    ASSERT_TRUE(win.start(160, 120));
    testing::internal::CaptureStdout();
    gl_renderer_set_post_shader(path.c_str());
    EXPECT_EQ(gl_renderer_post_shader_loaded(), 1);
    gl_renderer_set_post_aa(1);
    GL_BACKEND.fill_rect(0, 0, 320, 240, bgr555(5, 9, 30));
    const uint64_t aa = gl_renderer_post_aa_passes();
    gl_renderer_present_vram(0, 0, 320, 240, 0, 0);
    gl_renderer_invalidate_present();
    gl_renderer_present_vram(0, 0, 320, 240, 0, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string line = "velmorath: post effect '" + path + "' pass 'broken' did not compile; effect off\n";
    size_t n = 0;
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1))
        n++;
    EXPECT_EQ(n, 1u) << out;
    EXPECT_EQ(gl_renderer_post_shader_loaded(), 0);
    EXPECT_EQ(gl_renderer_post_aa_passes(), aa + 2) << "FXAA still runs";
    gl_renderer_set_post_shader("");
    std::remove(path.c_str());
    std::remove((std::string(dir) + "/bad.glsl").c_str());
    rmdir(dir);
}

} // namespace

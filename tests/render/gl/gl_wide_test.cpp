// The native-wide surfaces on a real context: a scene crossing both side margins drawn by the OpenGL
// backend reads back as the software rasteriser's wide picture (its margins drawn directly, its 4:3
// centre spliced in from the high-resolution surface), with the window queue on and off; a surface
// beyond the GPU limit is refused with one message however many display buffers ask; a fifth display
// buffer gets no surface; the ablation switch and the per-surface stencil rectangles.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "gpu/sw_renderer.h"
#include "render/gl/gl_internal.h"
#include "tests/render/gl/gl_test_support.h"

namespace {

constexpr int32_t kWideW = 480, kOff = 80, kH = 240;
constexpr uint16_t kBlue = 0x5000, kRed = 0x001F, kGreen = 0x03E0, kGrey = 0x294A;

std::vector<uint16_t> g_vram(1024 * 512);

// The 5-bit channels of an ARGB pixel: both renderers expand a channel k to between 8k and 8.23k.
uint16_t five(uint32_t argb)
{
    auto k = [](uint32_t v) { return uint16_t(v >> 3); };
    return uint16_t(k((argb >> 16) & 255) | k((argb >> 8) & 255) << 5 | k(argb & 255) << 10);
}

// A 16 x 16 direct-colour texture at VRAM (512, 0): a checker of red and green.
std::vector<uint16_t> texture()
{
    std::vector<uint16_t> t(16 * 16);
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++)
            t[size_t(y) * 16 + size_t(x)] = ((x / 4 + y / 4) & 1) ? kRed : kGreen;
    return t;
}

// Display buffer 0 at 16:9 (a 320-wide 4:3 centre with 80 columns each side): a full-width clear,
// triangles across the left and the right margin, one inside the centre, a textured rectangle
// reaching into the left margin.
void scene(const GpuRenderBackend &b)
{
    b.set_draw_area(0, 0, 319, kH - 1);
    b.set_draw_offset(0, 0);
    const std::vector<uint16_t> t = texture();
    b.vram_transfer_in(512, 0, 16, 16, t.data());
    b.wide_configure(kWideW, kOff);
    b.wide_set_view(0, 0, 0, 0);
    b.wide_set_target(0);
    b.draw_flat_rect(0, 0, 320, kH, kBlue);
    b.draw_flat_triangle(-60, 20, 100, 20, -60, 120, kRed);
    b.draw_gouraud_triangle(250, 50, kGreen, 390, 60, kGrey, 300, 200, kRed);
    b.draw_flat_triangle(100, 100, 200, 100, 150, 200, kGreen);
    b.draw_textured_rect(-40, 150, 64, 32, 0, 0, 0, 0, 8u | (2u << 7));
}

// The wide picture at 1x: at scale k, the top-left sub-sample of each k x k block.
std::vector<uint16_t> wide_picture(const GpuRenderBackend &b, int32_t k = 1)
{
    const int32_t W = kWideW * k;
    std::vector<uint32_t> argb(size_t(W) * size_t(kH * k));
    EXPECT_EQ(b.render_wide_display(argb.data(), W * 4, 0, 0, kH), W * kH * k);
    std::vector<uint16_t> out(size_t(kWideW) * kH);
    for (int32_t y = 0; y < kH; y++)
        for (int32_t x = 0; x < kWideW; x++)
            out[size_t(y) * kWideW + size_t(x)] = five(argb[size_t(y * k) * size_t(W) + size_t(x * k)]);
    return out;
}

std::vector<uint16_t> software_picture()
{
    std::vector<uint16_t> vram(1024 * 512);
    SW_BACKEND.init(vram.data());
    SW_BACKEND.set_scale(1);
    scene(SW_BACKEND);
    std::vector<uint16_t> p = wide_picture(SW_BACKEND);
    SW_BACKEND.wide_configure(0, 0);
    return p;
}

struct Gl {
    gltest::Headless gl;
    bool start(int32_t scale)
    {
        std::string err;
        if (!gl.start(g_vram.data(), scale, err))
            return false;
        return true;
    }
    ~Gl()
    {
        if (gl.up) {
            GL_BACKEND.wide_configure(0, 0);
            gl.stop();
        }
    }
};

size_t differing(const std::vector<uint16_t> &a, const std::vector<uint16_t> &b, int32_t x0, int32_t x1)
{
    size_t n = 0;
    for (int32_t y = 0; y < kH; y++)
        for (int32_t x = x0; x < x1; x++)
            n += a[size_t(y) * kWideW + size_t(x)] != b[size_t(y) * kWideW + size_t(x)];
    return n;
}

void expect_like_software(const char *label, int32_t scale = 1)
{
    const std::vector<uint16_t> sw = software_picture();
    Gl g;
    if (!g.start(scale))
        GTEST_SKIP() << "no OpenGL context";
    scene(GL_BACKEND);
    EXPECT_EQ(gl_renderer_projective_supported(), 1) << label << ": a wide target is bound";
    const std::vector<uint16_t> gl = wide_picture(GL_BACKEND, scale);
    // Margins drawn: the left triangle's red and the clear's blue at both edges.
    EXPECT_EQ(gl[size_t(30) * kWideW + 30], kRed) << label;
    EXPECT_EQ(gl[size_t(230) * kWideW + 2], kBlue) << label;
    EXPECT_EQ(gl[size_t(230) * kWideW + kWideW - 3], kBlue) << label;
    // The centre triangle came by the splice.
    EXPECT_EQ(gl[size_t(150) * kWideW + kOff + 150], kGreen) << label;
    // Triangle edges may differ by the console's edge rule; everything else is exact.
    const size_t left = differing(sw, gl, 0, kOff), centre = differing(sw, gl, kOff, kOff + 320),
                 right = differing(sw, gl, kOff + 320, kWideW);
    EXPECT_LE(left, size_t(kOff * kH / 100)) << label << ": left margin";
    EXPECT_LE(centre, size_t(320 * kH / 100)) << label << ": centre";
    EXPECT_LE(right, size_t(kOff * kH / 100)) << label << ": right margin";
    std::printf("%s: differing pixels left %zu, centre %zu, right %zu of %d\n", label, left, centre, right,
                kWideW * kH);
}

// PSX_GL_WIDE_QUEUE is read once per run; CTest runs each case in a process of its own.
TEST(GlWide, MarginsAndCentreAsTheSoftwareRasteriser)
{
    unsetenv("PSX_GL_WIDE_QUEUE");
    GlWideStats before{}, after{};
    gl_renderer_wide_stats(&before);
    expect_like_software("queued");
    gl_renderer_wide_stats(&after);
    EXPECT_GT(after.queued_draws, before.queued_draws);
    EXPECT_EQ(after.direct_draws, before.direct_draws);
}

TEST(GlWide, MarginsAndCentreWithTheQueueOff)
{
    setenv("PSX_GL_WIDE_QUEUE", "0", 1);
    GlWideStats before{}, after{};
    gl_renderer_wide_stats(&before);
    expect_like_software("direct");
    gl_renderer_wide_stats(&after);
    EXPECT_EQ(after.queued_draws, before.queued_draws);
    EXPECT_GT(after.direct_draws, before.direct_draws);
    unsetenv("PSX_GL_WIDE_QUEUE");
}

// At 2x with the full surface, and with VRAM at 1x and the display in a window tile (whose wide
// draws then take the output scale while the 1x surface keeps its own).
TEST(GlWide, AtTwoTimesFullAndWindowed)
{
    const struct {
        const char *label, *window;
    } rows[] = {{"2x full surface", nullptr}, {"2x window tile", "1"}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.label);
        if (r.window)
            setenv("PSX_GL_HIRES_WINDOW", r.window, 1);
        expect_like_software(r.label, 2);
        unsetenv("PSX_GL_HIRES_WINDOW");
    }
}

TEST(GlWide, SurfaceBeyondTheGpuLimitIsRefusedOnce)
{
    setenv("PSX_GL_MAX_DIM", "2048", 1);
    Gl g;
    if (!g.start(2)) {
        unsetenv("PSX_GL_MAX_DIM");
        GTEST_SKIP() << "no OpenGL context";
    }
    testing::internal::CaptureStdout();
    GL_BACKEND.wide_configure(1200, 440); // 2,400 columns at 2x
    for (int32_t key : {0, 320, 640, 0})
        GL_BACKEND.wide_set_target(key);
    EXPECT_EQ(gl_renderer_projective_supported(), 0);
    std::vector<uint32_t> out(2400 * 2);
    EXPECT_EQ(GL_BACKEND.render_wide_display(out.data(), 2400 * 4, 0, 0, 1), 0);
    const std::string text = testing::internal::GetCapturedStdout();
    const std::string line =
        "velmorath: GL native-wide surface 2400x1024 at 2x exceeds the GPU limit 2048; presenting 4:3\n";
    size_t count = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        count++;
    EXPECT_EQ(count, 1u) << text;
    // Within the limit it is made.
    GL_BACKEND.wide_configure(1000, 340);
    GL_BACKEND.wide_set_target(0);
    EXPECT_EQ(gl_renderer_projective_supported(), 1);
    unsetenv("PSX_GL_MAX_DIM");
}

TEST(GlWide, FourSlotsThenNone)
{
    Gl g;
    if (!g.start(1))
        GTEST_SKIP() << "no OpenGL context";
    GL_BACKEND.wide_configure(kWideW, kOff);
    for (int32_t key : {0, 320, 640, 960}) {
        GL_BACKEND.wide_set_target(key);
        EXPECT_EQ(gl_renderer_projective_supported(), 1) << key;
    }
    GlWideStats before{};
    gl_renderer_wide_stats(&before);
    GL_BACKEND.wide_set_target(100);
    EXPECT_EQ(gl_renderer_projective_supported(), 0) << "a fifth display buffer";
    GL_BACKEND.wide_set_target(640);
    EXPECT_EQ(gl_renderer_projective_supported(), 1) << "a known one gets its own back";
    GlWideStats after{};
    gl_renderer_wide_stats(&after);
    EXPECT_EQ(after.surfaces_created, before.surfaces_created) << "nothing allocated for the fifth";
    // A new width drops them all.
    GL_BACKEND.wide_configure(kWideW + 64, kOff + 32);
    std::vector<uint32_t> out(kWideW + 64);
    EXPECT_EQ(GL_BACKEND.render_wide_display(out.data(), (kWideW + 64) * 4, 640, 0, 1), 0);
}

// Native-widescreen 3D drawn with its own projection: with a wide target the widescreen layer may use
// it, and a triangle left of the 4:3 centre lands in the left margin.
TEST(GlWide, ProjectedTriangleReachesTheMargin)
{
    Gl g;
    if (!g.start(1))
        GTEST_SKIP() << "no OpenGL context";
    EXPECT_EQ(gl_renderer_projective_supported(), 0) << "no wide target yet";
    scene(GL_BACKEND);
    ASSERT_EQ(gl_renderer_projective_supported(), 1);
    auto vertex = [](double x, double y, double u, double v) { return GlProjectedVertex{x, y, 1.0, u, v, 1, 1, 1}; };
    const GlProjectedVertex tri[3] = {vertex(-70, 30, 0, 0), vertex(-10, 30, 15, 0), vertex(-70, 90, 0, 15)};
    gl_renderer_draw_projected_triangle(tri, uint16_t(8u | (2u << 7)), 0, 0, 1, -1, 1);
    const std::vector<uint16_t> p = wide_picture(GL_BACKEND);
    EXPECT_EQ(p[size_t(40) * kWideW + 20], kGreen) << "the texture's first block, in the margin";
}

TEST(GlWide, AblationModes)
{
    const struct {
        int32_t set, get;
    } rows[] = {{0, 0}, {1, 1}, {3, 3}, {7, 0}, {-1, 0}};
    for (const auto &r : rows) {
        gl_renderer_set_ws_ablate(r.set);
        EXPECT_EQ(gl_renderer_get_ws_ablate(), r.get) << r.set;
    }
    Gl g;
    if (!g.start(1))
        GTEST_SKIP() << "no OpenGL context";
    gl_renderer_set_ws_ablate(1);
    scene(GL_BACKEND);
    const std::vector<uint16_t> p = wide_picture(GL_BACKEND);
    EXPECT_EQ(p[size_t(30) * kWideW + 30], 0) << "mode 1: nothing reaches the margins";
    EXPECT_EQ(p[size_t(150) * kWideW + kOff + 150], kGreen) << "the centre is still spliced";
    gl_renderer_set_ws_ablate(0);
}

TEST(GlWide, StencilRectanglesOfDrawsAndBands)
{
    Gl g;
    if (!g.start(1))
        GTEST_SKIP() << "no OpenGL context";
    GL_BACKEND.wide_configure(kWideW, kOff);
    GL_BACKEND.wide_set_target(0);
    const GLuint fbo = glr::wide_fbo_for(0);
    ASSERT_NE(fbo, 0u);
    int32_t x0, y0, x1, y1;
    // A draw from x 10 to 20 at offset 100: dirty columns 108 to 123.
    const float v[6] = {10.0f, 40.0f, 20.0f, 40.0f, 15.0f, 60.0f};
    glr::wst_note_draw(fbo, v, 3, 2, 100, 0);
    glr::wst_rect(0, &x0, &y0, &x1, &y1);
    EXPECT_EQ(x0, 108);
    EXPECT_EQ(x1, 123);
    EXPECT_EQ(y0, 38);
    EXPECT_EQ(y1, 63);
    // Mask-checked draws are not noted; a band past the width is cut at it.
    glr::wst_note_draw(fbo, v, 3, 2, 300, 1);
    glr::wst_add(0, 400, 0, 900, 600);
    glr::wst_rect(0, &x0, &y0, &x1, &y1);
    EXPECT_EQ(x0, 108);
    EXPECT_EQ(x1, kWideW);
    EXPECT_EQ(y0, 0);
    EXPECT_EQ(y1, 512);
    glr::wst_rebuild(0, 0);
    glr::wst_rect(0, &x0, &y0, &x1, &y1);
    EXPECT_GE(x0, x1) << "rebuilt and emptied";
    GlWideStats st{};
    gl_renderer_wide_stats(&st);
    EXPECT_EQ(st.stencil_rebuilds, 1u);
    EXPECT_EQ(st.stencil_pixels, uint64_t(kWideW - 108) * 512u);
    // The split form keeps the centre part for later.
    glr::wst_add(0, 40, 0, 200, 10);
    glr::wst_rebuild(0, 1);
    glr::wst_rect(0, &x0, &y0, &x1, &y1);
    EXPECT_EQ(x0, kOff);
    EXPECT_EQ(x1, 200);
    gl_renderer_wide_stats(&st);
    EXPECT_EQ(st.stencil_deferred, 1u);
    EXPECT_EQ(gltest::default_state_differences(), "");
}

} // namespace

namespace {

// The frame performance ring's native-wide frames: each mirror draw of a frame is timed and counted,
// as many as the wide surface took directly (the queue off draws every one at once); the present's
// own time query and the scene's are not disturbed by the timestamps.
TEST(GlWide, MirrorDrawsAreTimedAndCountedPerFrame)
{
    setenv("PSX_GL_WIDE_QUEUE", "0", 1);
    Gl g;
    if (!g.start(1))
        GTEST_SKIP() << "no OpenGL context";
    uint64_t direct = 0;
    for (int frame = 0; frame < 12; ++frame) {
        // The frame's draws: those of the scene and the batch the present flushes.
        GlWideStats before{}, after{};
        gl_renderer_wide_stats(&before);
        scene(GL_BACKEND);
        ASSERT_EQ(gl_renderer_present_wide_fbo(0, 0, kH, 0), 1) << frame;
        gl_renderer_wide_stats(&after);
        direct = after.direct_draws - before.direct_draws;
    }
    FramePerfAggregate wide{}, narrow{};
    const uint64_t frames = gl_renderer_perf_aggregate(1, &wide);
    if (frames == 0)
        GTEST_SKIP() << "no GPU timer queries";
    EXPECT_EQ(gl_renderer_perf_aggregate(0, &narrow), 0u);
    ASSERT_GT(direct, 0u);
    EXPECT_DOUBLE_EQ(wide.mirror_passes_avg, double(direct));
    EXPECT_GT(wide.mirror_gpu_ms_avg, 0.0);
    EXPECT_GE(wide.mirror_gpu_ms_max, wide.mirror_gpu_ms_avg);
    EXPECT_LE(wide.mirror_gpu_ms_avg, wide.scene_gpu_ms_avg) << "the mirror draws are part of the scene";
    unsetenv("PSX_GL_WIDE_QUEUE");
}

} // namespace

namespace {

// The backdrop diagnostics are the last presented frame's: two frames of the same scene show the same
// primitive count (not twice it), a frame that draws nothing shows none, the target is the frame's.
TEST(GlWide, BackdropDiagnosticsArePublishedPerFrame)
{
    Gl g;
    if (!g.start(1))
        GTEST_SKIP() << "no OpenGL context";
    GlBackdropDiag d{};
    gl_renderer_backdrop_diag(&d);
    EXPECT_EQ(d.prims, 0u) << "nothing before the first present";
    scene(GL_BACKEND);
    gl_renderer_present_wide_fbo(0, 0, kH, 0);
    GlBackdropDiag one{};
    gl_renderer_backdrop_diag(&one);
    // The scene's primitives: three triangles, and two each for the clear and the textured rectangle.
    EXPECT_EQ(one.prims, 7u);
    EXPECT_EQ(one.cur, 1);
    EXPECT_EQ(one.wide_w, kWideW);
    EXPECT_EQ(one.off, kOff);
    scene(GL_BACKEND);
    gl_renderer_present_wide_fbo(0, 0, kH, 0);
    GlBackdropDiag two{};
    gl_renderer_backdrop_diag(&two);
    EXPECT_EQ(two.prims, one.prims);
    gl_renderer_present_wide_fbo(0, 0, kH, 0);
    GlBackdropDiag none{};
    gl_renderer_backdrop_diag(&none);
    EXPECT_EQ(none.prims, 0u);
    EXPECT_EQ(none.applied, 0u);
}

} // namespace

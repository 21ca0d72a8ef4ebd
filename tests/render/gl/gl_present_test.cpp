// The GL present paths on a real context (Mesa llvmpipe, EGL pbuffer as the window): the VRAM present
// against a CPU reference built from the software scan-out with the present's uv rectangle, the
// unchanged-frame skip rule with every kind of write that ends it, forced and held frames, the CPU-image fit with the short-picture rule,
// the cached present, the present settings and ring, and screenshots decoded by libpng and checked
// by pngfix, including the refusals that must leave no file.
#include <gtest/gtest.h>

#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "debug/debug_server.h"
#include "gpu/sw_renderer.h"
#include "render/gl/gl_renderer_present.h"
#include "render/gl/gl_settings.h"
#include "tests/render/gl/gl_test_support.h"
#include "tests/test_temp.h"

namespace {

namespace fs = std::filesystem;

std::vector<uint16_t> g_vram(1024 * 512);

// Screenshot hand-over of the test: one pending path at a time, the outcomes collected.
std::string g_shot_path;
std::vector<int> g_shot_results;

int shot_wanted() { return g_shot_path.empty() ? 0 : 1; }
int shot_take(char *buf, int size)
{
    if (g_shot_path.empty())
        return 0;
    std::snprintf(buf, size_t(size), "%s", g_shot_path.c_str());
    g_shot_path.clear();
    return 1;
}
void shot_done(int ok) { g_shot_results.push_back(ok); }
int no() { return 0; }
void no_draw(int32_t, int32_t) {}
void no_done() {}
const GlPresentHostHooks kHooks = {shot_wanted, shot_take, shot_done, no, no, no_draw, no_done, nullptr};

// A renderer on a W x H pbuffer over the test's VRAM.
struct Window {
    gltest::Headless gl;
    bool up = false;
    bool start(int32_t w, int32_t h, int32_t scale)
    {
        std::string err;
        testing::internal::CaptureStdout();
        up = gl.start(g_vram.data(), scale, err, w, h);
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(up) << err;
        if (!gl.surface)
            return false;
        gl_present_set_host_hooks(&kHooks);
        gl_renderer_set_display_aspect(4, 3);
        return up;
    }
    ~Window()
    {
        gl_present_set_host_hooks(nullptr);
        gl.stop();
    }
};

void fill_vram(uint32_t seed)
{
    std::mt19937 rng(seed);
    for (uint16_t &w : g_vram)
        w = uint16_t(rng() & 0x7FFF);
}

// The drawable as RGB rows, top row first.
std::vector<uint8_t> read_drawable(int32_t w, int32_t h)
{
    std::vector<uint8_t> px(size_t(w) * size_t(h) * 3), out(px.size());
    // Every present leaves the drawable's framebuffer bound.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, w, h, GL_RGB, GL_UNSIGNED_BYTE, px.data());
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    const size_t row = size_t(w) * 3;
    for (int32_t y = 0; y < h; y++)
        std::memcpy(out.data() + size_t(y) * row, px.data() + size_t(h - 1 - y) * row, row);
    return out;
}

uint64_t presents() { return gl_renderer_pres_total(); }

GlPresentRecord last_record()
{
    GlPresentRecord r{};
    EXPECT_EQ(gl_renderer_pres_get(gl_renderer_pres_total() - 1, &r), 1);
    return r;
}

// A scan-out channel as the GL surfaces hold it: the console's 5-bit value (the scan-out widens it by
// repeating its top bits) at k x 8 with accurate blending (the default), else k / 31 rounded.
uint8_t basis(uint32_t channel)
{
    const uint32_t k = (channel & 0xFF) >> 3;
    return gl_renderer_accurate_blending() ? uint8_t(k * 8) : uint8_t((k * 255 + 15) / 31);
}

TEST(GlPresent, VramRectangleMatchesNearestReferenceWithBlackBars)
{
    fill_vram(7);
    Window win;
    ASSERT_TRUE(win.start(1920, 1080, 1));
    const int32_t x = 64, y = 32, w = 320, h = 240;
    gl_renderer_present_vram(x, y, w, h, 0, 0);
    const GlPresentRecord r = last_record();
    EXPECT_EQ(r.path, 0);
    EXPECT_EQ(r.dst[0], 240);
    EXPECT_EQ(r.dst[1], 0);
    EXPECT_EQ(r.dst[2], 1440);
    EXPECT_EQ(r.dst[3], 1080);

    // The reference: the software scan-out, sampled at each window pixel centre the way the present
    // triangle interpolates its uv rectangle (half a texel inside each edge), nearest texel.
    std::vector<uint32_t> scan(size_t(w) * size_t(h));
    sw_render_display(scan.data(), w * 4, x, y, w, h);
    const std::vector<uint8_t> got = read_drawable(1920, 1080);
    const double u0 = (x + 0.5) / 1024.0, u1 = (x + w - 0.5) / 1024.0;
    const double v0 = (y + 0.5) / 512.0, v1 = (y + h - 0.5) / 512.0;
    int64_t bad = 0, bars = 0;
    for (int32_t py = 0; py < 1080; py++) {
        const double v = v0 + (py + 0.5) / 1080.0 * (v1 - v0);
        const int32_t ty = int32_t(std::floor(v * 512.0)) - y;
        for (int32_t px = 0; px < 1920; px++) {
            const uint8_t *p = &got[(size_t(py) * 1920 + size_t(px)) * 3];
            if (px < 240 || px >= 1680) {
                bars += (p[0] | p[1] | p[2]) != 0;
                continue;
            }
            const double u = u0 + (px - 240 + 0.5) / 1440.0 * (u1 - u0);
            const int32_t tx = int32_t(std::floor(u * 1024.0)) - x;
            const uint32_t c = scan[size_t(ty) * size_t(w) + size_t(tx)];
            const uint8_t want[3] = {basis(c >> 16), basis(c >> 8), basis(c)};
            const bool differs = p[0] != want[0] || p[1] != want[1] || p[2] != want[2];
            if (differs && bad < 4)
                ADD_FAILURE() << "at (" << px << ", " << py << "): " << int(p[0]) << " " << int(p[1]) << " " << int(p[2])
                              << " against " << int(want[0]) << " " << int(want[1]) << " " << int(want[2]);
            bad += differs;
        }
    }
    EXPECT_EQ(bad, 0) << "pixels of the picture unlike the reference";
    EXPECT_EQ(bars, 0) << "bar pixels that are not black";
}

TEST(GlPresent, UnchangedPresentsSkipAtMost120InARow)
{
    fill_vram(3);
    Window win;
    ASSERT_TRUE(win.start(640, 480, 1));
    std::vector<int> drawn;
    gl_renderer_present_probe_reset();
    for (int i = 1; i <= 130; i++) {
        const uint64_t before = presents();
        gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
        if (presents() != before)
            drawn.push_back(i);
    }
    EXPECT_EQ(drawn, (std::vector<int>{1, 122}));
    uint64_t skips = 0, swaps = 0;
    gl_renderer_present_probe_take(&skips, &swaps, nullptr, nullptr);
    EXPECT_EQ(skips, 128u);
    EXPECT_EQ(swaps, 2u);
}

TEST(GlPresent, ChangesForcesAndRequestsMakeAnUnchangedFrameDraw)
{
    fill_vram(4);
    Window win;
    ASSERT_TRUE(win.start(640, 480, 1));
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    uint64_t n = presents();
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    EXPECT_EQ(presents(), n) << "unchanged: skipped";

    // A GL write under the rectangle.
    GL_BACKEND.fill_rect(10, 10, 16, 16, 0x7FFF);
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    EXPECT_EQ(presents(), ++n) << "drawn after a fill under it";
    // A write elsewhere.
    GL_BACKEND.fill_rect(600, 300, 16, 16, 0x001F);
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    EXPECT_EQ(presents(), n) << "a fill outside the rectangle changes nothing shown";
    // Another rectangle, then another path.
    gl_renderer_present_vram(0, 8, 320, 240, 0, 1);
    EXPECT_EQ(presents(), ++n);
    gl_renderer_present_blank();
    EXPECT_EQ(last_record().path, 3);
    ++n;
    gl_renderer_present_vram(0, 8, 320, 240, 0, 1);
    EXPECT_EQ(presents(), ++n) << "a change of path draws";
    // A pending screenshot.
    const fs::path dir = vmtest::make_temp_dir("vm_gl_present_");
    debug_server_set_output_folder(dir);
    g_shot_path = "forced.png";
    g_shot_results.clear();
    gl_renderer_present_vram(0, 8, 320, 240, 0, 1);
    EXPECT_EQ(presents(), ++n) << "a pending screenshot draws";
    EXPECT_EQ(g_shot_results, (std::vector<int>{1}));
    // Invalidation: the next eight draw, the held frame is gone.
    gl_renderer_invalidate_present();
    EXPECT_EQ(gl_renderer_present_hold_last(), 0);
    for (int i = 0; i < 10; i++)
        gl_renderer_present_vram(0, 8, 320, 240, 0, 1);
    EXPECT_EQ(presents(), n + 8);
    debug_server_set_output_folder("debug_output");
    fs::remove_all(dir);
}

// The shown colour of a VRAM word in the present's window of a 320 x 240 picture at (0, 0) on a
// 640 x 480 drawable: the window pixel whose sampled texel is (tx, ty), found with the reference's
// uv rule.
std::array<uint8_t, 3> shown_at(const std::vector<uint8_t> &px, int32_t tx, int32_t ty)
{
    auto pixel_for = [](int32_t t, int32_t n, int32_t out) {
        for (int32_t p = 0; p < out; p++) {
            const double u0 = 0.5 / 1024.0, u1 = (n - 0.5) / 1024.0;
            if (int32_t(std::floor((u0 + (p + 0.5) / out * (u1 - u0)) * 1024.0)) == t)
                return p;
        }
        return -1;
    };
    const int32_t x = pixel_for(tx, 320, 640), y = pixel_for(ty, 240, 480);
    EXPECT_GE(x, 0);
    EXPECT_GE(y, 0);
    const uint8_t *p = &px[(size_t(y < 0 ? 0 : y) * 640 + size_t(x < 0 ? 0 : x)) * 3];
    return {p[0], p[1], p[2]};
}

std::array<uint8_t, 3> rgb_of(uint16_t c)
{
    return {basis((c & 31u) << 3), basis(((c >> 5) & 31u) << 3), basis(((c >> 10) & 31u) << 3)};
}

// Every kind of VRAM write makes an unchanged picture draw again when it lands under the presented
// rectangle, and the drawn frame shows it; the same write outside the rectangle is skipped. The
// unchanged-frame rule must hear of drawn primitives, not only of fills: a game that draws its frame
// with triangles would otherwise see its picture stand still for up to 120 presents.
TEST(GlPresent, EveryWriteUnderThePictureMakesItDraw)
{
    fill_vram(6);
    Window win;
    ASSERT_TRUE(win.start(640, 480, 1));
    const GpuRenderBackend &b = GL_BACKEND;
    b.set_draw_area(0, 0, 1023, 511);
    b.set_draw_offset(0, 0);
    b.set_color_modulation(128, 128, 128, 1);
    b.set_semi_transparency(0, 0);
    // A 15-bit texture page at x 640, outside the picture, of one opaque colour.
    b.fill_rect(640, 0, 64, 64, 0x1234);
    constexpr uint32_t kPage15 = 10 | 2 << 7;
    const uint16_t upload[4 * 4] = {0x0C63, 0x0C63, 0x0C63, 0x0C63, 0x0C63, 0x0C63, 0x0C63, 0x0C63,
                                    0x0C63, 0x0C63, 0x0C63, 0x0C63, 0x0C63, 0x0C63, 0x0C63, 0x0C63};
    struct Row {
        const char *what;
        void (*write)(int32_t dx, int32_t dy); // at the offset: (0, 0) under the picture
        int32_t probe_x, probe_y;               // a word it wrote, under the picture
        uint16_t colour;
    };
    const Row rows[] = {
        {"flat triangle", [](int32_t dx, int32_t dy) { GL_BACKEND.draw_flat_triangle(20 + dx, 20 + dy, 60 + dx, 20 + dy, 20 + dx, 60 + dy, 0x001F); },
         25, 25, 0x001F},
        {"shaded triangle",
         [](int32_t dx, int32_t dy) {
             GL_BACKEND.draw_gouraud_triangle(70 + dx, 20 + dy, 0x03E0, 110 + dx, 20 + dy, 0x03E0, 70 + dx, 60 + dy, 0x03E0);
         },
         75, 25, 0x03E0},
        {"textured triangle",
         [](int32_t dx, int32_t dy) {
             GL_BACKEND.draw_textured_triangle(120 + dx, 20 + dy, 0, 0, 160 + dx, 20 + dy, 40, 0, 120 + dx, 60 + dy, 0, 40, 0, 0, kPage15);
         },
         125, 25, 0x1234},
        {"shaded textured triangle",
         [](int32_t dx, int32_t dy) {
             GL_BACKEND.draw_shaded_textured_triangle(170 + dx, 20 + dy, 0, 0, 0x808080, 210 + dx, 20 + dy, 40, 0, 0x808080, 170 + dx,
                                                      60 + dy, 0, 40, 0x808080, 0, 0, kPage15, 1);
         },
         175, 25, 0x1234},
        {"flat rectangle", [](int32_t dx, int32_t dy) { GL_BACKEND.draw_flat_rect(20 + dx, 80 + dy, 16, 16, 0x7C00); }, 25, 85,
         0x7C00},
        {"textured rectangle",
         [](int32_t dx, int32_t dy) { GL_BACKEND.draw_textured_rect(40 + dx, 80 + dy, 16, 16, 0, 0, 0, 0, kPage15); }, 45, 85,
         0x1234},
        {"line", [](int32_t dx, int32_t dy) { GL_BACKEND.draw_line(20 + dx, 120 + dy, 100 + dx, 120 + dy, 0x7FE0); }, 50, 120,
         0x7FE0},
        {"shaded line",
         [](int32_t dx, int32_t dy) { GL_BACKEND.draw_shaded_line(20 + dx, 130 + dy, 0x001F, 100 + dx, 130 + dy, 0x001F); }, 50,
         130, 0x001F},
        {"copy", [](int32_t dx, int32_t dy) { GL_BACKEND.copy_rect(640, 0, 20 + dx, 150 + dy, 16, 16); }, 25, 155, 0x1234},
        {"fill", [](int32_t dx, int32_t dy) { GL_BACKEND.fill_rect(20 + dx, 180 + dy, 16, 16, 0x03FF); }, 25, 185, 0x03FF},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
        uint64_t n = presents();
        gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
        ASSERT_EQ(presents(), n) << "unchanged: skipped";
        // Right of the picture's columns and below its lines.
        r.write(400, 0);
        gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
        EXPECT_EQ(presents(), n) << "a write beside the picture changes nothing shown";
        r.write(0, 260);
        gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
        EXPECT_EQ(presents(), n) << "a write below the picture changes nothing shown";
        r.write(0, 0);
        gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
        EXPECT_EQ(presents(), n + 1) << "drawn after the write under it";
        EXPECT_EQ(shown_at(read_drawable(640, 480), r.probe_x, r.probe_y), rgb_of(r.colour));
    }
    // A CPU upload under the picture (the VRAM transfer path).
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    const uint64_t n = presents();
    b.vram_transfer_in(20, 210, 4, 4, upload);
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    EXPECT_EQ(presents(), n + 1) << "drawn after an upload under it";
    EXPECT_EQ(shown_at(read_drawable(640, 480), 21, 211), rgb_of(0x0C63));
}

// The native-wide present skips an unchanged frame too (true, no swap): its rectangle is the surface's
// whole width over the lines presented, and a GL write anywhere on those lines counts as a change.
TEST(GlPresent, NativeWideUnchangedPresentsSkip)
{
    fill_vram(5);
    Window win;
    ASSERT_TRUE(win.start(640, 480, 1));
    const GpuRenderBackend &b = GL_BACKEND;
    b.set_draw_area(0, 0, 319, 239);
    b.set_draw_offset(0, 0);
    b.wide_configure(480, 80);
    b.wide_set_view(0, 0, 0, 0);
    b.wide_set_target(0);
    b.draw_flat_triangle(-60, 20, 100, 20, -60, 120, 0x001F);
    EXPECT_EQ(gl_renderer_present_wide_fbo(320, 0, 240, 0), 0) << "no surface for that display buffer";
    uint64_t skips = 0, swaps = 0;
    gl_renderer_present_probe_reset();
    std::vector<int> drawn;
    for (int i = 1; i <= 130; i++) {
        const uint64_t before = presents();
        EXPECT_EQ(gl_renderer_present_wide_fbo(0, 0, 240, 0), 1) << i;
        if (presents() != before)
            drawn.push_back(i);
    }
    EXPECT_EQ(drawn, (std::vector<int>{1, 122})) << "at most 120 skipped in a row";
    gl_renderer_present_probe_take(&skips, &swaps, nullptr, nullptr);
    EXPECT_EQ(skips, 128u);
    EXPECT_EQ(swaps, 2u);
    EXPECT_EQ(last_record().path, 1);

    const struct {
        const char *what;
        void (*change)();
        int32_t y;
        bool draws;
    } rows[] = {
        {"unchanged", [] {}, 0, false},
        {"a write on a presented line, in a column the display does not show", [] { GL_BACKEND.fill_rect(960, 100, 16, 4, 0x7FFF); }, 0, true},
        {"a write below the presented lines", [] { GL_BACKEND.fill_rect(0, 300, 16, 16, 0x7FFF); }, 0, false},
        {"a triangle on the presented lines", [] { GL_BACKEND.draw_flat_triangle(100, 100, 120, 100, 100, 110, 0x03E0); },
         0, true},
        {"a triangle below the presented lines",
         [] {
             GL_BACKEND.set_draw_area(0, 0, 1023, 511);
             GL_BACKEND.draw_flat_triangle(0, 300, 20, 300, 0, 310, 0x03E0);
             GL_BACKEND.set_draw_area(0, 0, 319, 239);
         },
         0, false},
        {"another rectangle", [] {}, 8, true},
        {"the same again", [] {}, 8, false},
        {"a VRAM present in between", [] { gl_renderer_present_vram(0, 8, 320, 240, 0, 1); }, 8, true},
        {"a forced present", [] { gl_renderer_invalidate_present(); }, 8, true},
    };
    for (const auto &r : rows) {
        r.change();
        gl_renderer_present_probe_reset();
        const uint64_t before = presents();
        EXPECT_EQ(gl_renderer_present_wide_fbo(0, r.y, 240, 0), 1) << r.what;
        EXPECT_EQ(presents() - before, r.draws ? 1u : 0u) << r.what;
        gl_renderer_present_probe_take(&skips, &swaps, nullptr, nullptr);
        EXPECT_EQ(swaps, r.draws ? 1u : 0u) << r.what;
        EXPECT_EQ(skips, r.draws ? 0u : 1u) << r.what;
    }
    b.wide_configure(0, 0);
}

// A bezel fills the bars around the VRAM present's 4:3 picture; the native-wide present has none, so
// its bars stay black.
TEST(GlPresent, BezelFramesTheVramPresentOnly)
{
    fill_vram(9);
    Window win;
    ASSERT_TRUE(win.start(1920, 1080, 1));
    const uint8_t rgba[4 * 4 * 4] = {
        200, 40, 10, 255, 200, 40, 10, 255, 200, 40, 10, 255, 200, 40, 10, 255, 200, 40, 10, 255, 200, 40, 10, 255,
        200, 40, 10, 255, 200, 40, 10, 255, 200, 40, 10, 255, 200, 40, 10, 255, 200, 40, 10, 255, 200, 40, 10, 255,
        200, 40, 10, 255, 200, 40, 10, 255, 200, 40, 10, 255, 200, 40, 10, 255};
    ASSERT_EQ(gl_renderer_set_bezel(rgba, 4, 4), 1);
    const GpuRenderBackend &b = GL_BACKEND;
    b.wide_configure(480, 80);
    b.wide_set_view(0, 0, 0, 0);
    b.wide_set_target(0);
    b.draw_flat_triangle(-60, 20, 100, 20, -60, 120, 0x001F);
    // Pixels in the left bar (the picture at 4:3 starts at column 240) and in the picture's middle.
    auto bar_pixels = [](uint8_t r, uint8_t g, uint8_t bl) {
        const std::vector<uint8_t> got = read_drawable(1920, 1080);
        int64_t n = 0;
        for (int32_t py = 0; py < 1080; py += 7)
            for (int32_t px = 0; px < 200; px += 5) {
                const uint8_t *p = &got[(size_t(py) * 1920 + size_t(px)) * 3];
                n += p[0] == r && p[1] == g && p[2] == bl;
            }
        return n;
    };
    const int64_t all = int64_t((1080 + 6) / 7) * (200 / 5);
    gl_renderer_present_vram(0, 0, 320, 240, 0, 0);
    EXPECT_EQ(last_record().path, 0);
    EXPECT_EQ(bar_pixels(200, 40, 10), all) << "the VRAM present's bars show the bezel";
    ASSERT_EQ(gl_renderer_present_wide_fbo(0, 0, 240, 0), 1);
    EXPECT_EQ(last_record().path, 1);
    EXPECT_GE(last_record().dst[0], 200) << "the display aspect leaves bars where the test looks";
    EXPECT_EQ(bar_pixels(0, 0, 0), all) << "the native-wide present's bars are black";
    EXPECT_EQ(gl_renderer_set_bezel(nullptr, 0, 0), 1);
    b.wide_configure(0, 0);
}

TEST(GlPresent, FitRuleInOtherDrawables)
{
    struct Case {
        int32_t W, H, force43, num, den;
        int16_t x, y, w, h;
    };
    const Case cases[] = {
        {1280, 1024, 0, 4, 3, 0, 32, 1280, 960},
        {1920, 1080, 1, 16, 9, 240, 0, 1440, 1080},
        {1920, 1080, 0, 16, 9, 0, 0, 1920, 1080},
        {1280, 960, 0, 16, 9, 0, 120, 1280, 720},
    };
    for (const Case &c : cases) {
        Window win;
        ASSERT_TRUE(win.start(c.W, c.H, 1));
        gl_renderer_set_display_aspect(c.num, c.den);
        gl_renderer_present_vram(0, 0, 320, 240, 0, c.force43);
        const GlPresentRecord r = last_record();
        EXPECT_EQ(r.dst[0], c.x) << c.W << "x" << c.H;
        EXPECT_EQ(r.dst[1], c.y) << c.W << "x" << c.H;
        EXPECT_EQ(r.dst[2], c.w) << c.W << "x" << c.H;
        EXPECT_EQ(r.dst[3], c.h) << c.W << "x" << c.H;
    }
}

TEST(GlPresent, CpuImageShortPictureAndCachedUploads)
{
    Window win;
    ASSERT_TRUE(win.start(1280, 960, 1));
    std::vector<uint32_t> img(320 * 240, 0xFF204060u);
    gl_renderer_present(img.data(), 320, 176, 0, 1, 0);
    GlPresentRecord r = last_record();
    EXPECT_EQ(r.path, 2);
    EXPECT_EQ(r.dst[0], 0);
    EXPECT_EQ(r.dst[1], 128);
    EXPECT_EQ(r.dst[2], 1280);
    EXPECT_EQ(r.dst[3], 704);
    // Inside the picture the colour, above it black.
    const std::vector<uint8_t> px = read_drawable(1280, 960);
    const uint8_t *mid = &px[(size_t(480) * 1280 + 640) * 3];
    EXPECT_EQ(mid[0], 0x20);
    EXPECT_EQ(mid[1], 0x40);
    EXPECT_EQ(mid[2], 0x60);
    const uint8_t *top = &px[(size_t(100) * 1280 + 640) * 3];
    EXPECT_EQ(top[0] | top[1] | top[2], 0);

    gl_renderer_present(img.data(), 320, 240, 0, 1, 0);
    r = last_record();
    EXPECT_EQ(r.dst[1], 0) << "192 lines or more are not shortened";
    EXPECT_EQ(r.dst[3], 960);

    const uint64_t up = gl_renderer_present_uploads();
    gl_renderer_present_cached(img.data(), 320, 240, 0, 1, 5);
    gl_renderer_present_cached(img.data(), 320, 240, 0, 1, 5);
    EXPECT_EQ(gl_renderer_present_uploads(), up + 1) << "the same token uploads once";
    gl_renderer_present_cached(img.data(), 320, 240, 0, 1, 6);
    EXPECT_EQ(gl_renderer_present_uploads(), up + 2);
}

TEST(GlPresent, HeldFrameShowsTheLastPicture)
{
    fill_vram(9);
    Window win;
    ASSERT_TRUE(win.start(640, 480, 1));
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    const std::vector<uint8_t> shown = read_drawable(640, 480);
    gl_renderer_present_blank(); // the second capture call: no copy taken
    EXPECT_EQ(gl_renderer_present_hold_last(), 1);
    EXPECT_EQ(read_drawable(640, 480), shown);
}

TEST(GlPresent, SettingsStoreWhatTheyAreGiven)
{
    struct Gamma {
        float in, out;
    };
    const Gamma gammas[] = {{1.004f, 1.0f},
                            {0.2f, 0.5f},
                            {7.0f, 3.0f},
                            {std::numeric_limits<float>::infinity(), 1.0f},
                            {std::numeric_limits<float>::quiet_NaN(), 1.0f},
                            {2.2f, 2.2f}};
    for (const Gamma &g : gammas) {
        gl_renderer_set_post_gamma(g.in);
        EXPECT_FLOAT_EQ(gl_renderer_get_post_gamma(), g.out) << g.in;
    }
    gl_renderer_set_post_gamma(1.0f);

    gl_renderer_set_fmv_filter(2);
    gl_renderer_set_fmv_filter(4);
    EXPECT_EQ(gl_renderer_get_fmv_filter(), 2);
    gl_renderer_set_fmv_filter(0);
    float s = 0.0f;
    gl_renderer_set_scanlines(1, 1.5f);
    EXPECT_EQ(gl_renderer_get_scanlines(&s), 1);
    EXPECT_FLOAT_EQ(s, 1.0f);
    gl_renderer_set_scanlines(0, -1.0f);
    EXPECT_EQ(gl_renderer_get_scanlines(&s), 0);
    EXPECT_FLOAT_EQ(s, 0.0f);
    EXPECT_EQ(gl_renderer_set_display_aspect(0, 9), 4);
    int32_t num = 0, den = 0;
    gl_renderer_get_display_aspect(&num, &den);
    EXPECT_EQ(num, 4);
    EXPECT_EQ(den, 3);
}

TEST(GlPresent, GammaChangeRedrawsAndDropsTheHeldFrame)
{
    fill_vram(5);
    Window win;
    ASSERT_TRUE(win.start(640, 480, 1));
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    const uint64_t n = presents();
    gl_renderer_set_post_gamma(1.0f);
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    EXPECT_EQ(presents(), n) << "the same gamma forces nothing";
    gl_renderer_set_post_gamma(2.0f);
    EXPECT_EQ(gl_renderer_present_hold_last(), 0);
    for (int i = 0; i < 4; i++)
        gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    EXPECT_EQ(presents(), n + 2) << "two forced presents";
    gl_renderer_set_post_gamma(1.0f);
}

TEST(GlPresent, GammaAndScanlinesReachThePicture)
{
    // Each choice is its own build of the present program: a flat picture shows the one asked for.
    const uint16_t c = 16 | 12 << 5 | 24 << 10;
    std::fill(g_vram.begin(), g_vram.end(), c);
    const uint8_t flat[3] = {basis(16 << 3), basis(12 << 3), basis(24 << 3)};
    Window win;
    ASSERT_TRUE(win.start(640, 480, 1));
    struct Case {
        const char *name;
        float gamma;
        int scanlines;
    };
    for (const Case &k : {Case{"plain", 1.0f, 0}, Case{"gamma 2", 2.0f, 0}, Case{"scanlines", 1.0f, 1}}) {
        SCOPED_TRACE(k.name);
        gl_renderer_set_post_gamma(k.gamma);
        gl_renderer_set_scanlines(k.scanlines, 0.5f);
        gl_renderer_invalidate_present();
        gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
        const std::vector<uint8_t> px = read_drawable(640, 480);
        int darker_rows = 0;
        for (int y = 0; y < 480; y++) {
            const uint8_t *p = &px[(size_t(y) * 640 + 320) * 3];
            bool darker = false;
            for (int ch = 0; ch < 3; ch++) {
                const double want = 255.0 * std::pow(flat[ch] / 255.0, 1.0 / k.gamma);
                if (k.scanlines) {
                    EXPECT_LE(p[ch], flat[ch]) << "row " << y;
                    darker = darker || p[ch] + 2 < flat[ch];
                } else {
                    EXPECT_NEAR(p[ch], want, 1.0) << "row " << y << " channel " << ch;
                }
            }
            darker_rows += darker;
        }
        if (k.scanlines) {
            EXPECT_GE(darker_rows, 120) << "every source line darkens towards its edges";
        }
    }
    gl_renderer_set_post_gamma(1.0f);
    gl_renderer_set_scanlines(0, 0.5f);
}

TEST(GlPresent, RingKeepsTheLast4096Records)
{
    Window win;
    ASSERT_TRUE(win.start(64, 64, 1));
    const uint64_t base = presents();
    for (int i = 0; i < 5000; i++)
        gl_renderer_present_blank();
    const uint64_t total = presents();
    ASSERT_EQ(total, base + 5000);
    GlPresentRecord r{};
    EXPECT_EQ(gl_renderer_pres_get(total - 4097, &r), 0);
    EXPECT_EQ(gl_renderer_pres_get(total - 4096, &r), 1);
    EXPECT_EQ(gl_renderer_pres_get(total - 1, &r), 1);
    EXPECT_EQ(gl_renderer_pres_get(total, &r), 0);
}

// ---- Screenshots ----

struct Decoded {
    bool ok = false;
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> rgb;
};

Decoded decode_png(const fs::path &path)
{
    Decoded d;
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str()))
        return d;
    img.format = PNG_FORMAT_RGB;
    d.rgb.resize(PNG_IMAGE_SIZE(img));
    d.w = img.width;
    d.h = img.height;
    d.ok = png_image_finish_read(&img, nullptr, d.rgb.data(), 0, nullptr) != 0;
    png_image_free(&img);
    return d;
}

struct ShotFolder {
    fs::path dir;
    ShotFolder()
    {
        dir = vmtest::make_temp_dir("vm_gl_shots_");
        fs::create_directories(dir / "debug_output");
        debug_server_set_output_folder(dir / "debug_output");
        g_shot_results.clear();
    }
    ~ShotFolder()
    {
        debug_server_set_output_folder("debug_output");
        fs::remove_all(dir);
    }
    size_t files() const
    {
        size_t n = 0;
        for (const auto &e : fs::recursive_directory_iterator(dir))
            n += e.is_regular_file() ? 1 : 0;
        return n;
    }
};

TEST(GlPresentShot, ScreenshotIsTheDrawableDecodedByLibpngAndPassesPngfix)
{
    fill_vram(11);
    ShotFolder f;
    Window win;
    ASSERT_TRUE(win.start(800, 600, 2));
    gl_renderer_present_vram(0, 0, 320, 240, 1, 0);
    g_shot_path = "shot.png";
    gl_renderer_present_vram(0, 0, 320, 240, 1, 0);
    ASSERT_EQ(g_shot_results, (std::vector<int>{1}));
    const std::vector<uint8_t> drawn = read_drawable(800, 600);
    const fs::path file = f.dir / "debug_output" / "shot.png";
    const Decoded d = decode_png(file);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.w, 800u);
    EXPECT_EQ(d.h, 600u);
    EXPECT_TRUE(d.rgb == drawn) << "the file holds exactly the drawable's pixels";
    const std::string cmd = "pngfix '" + file.string() + "' > /dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "pngfix finds nothing to fix";
    EXPECT_EQ(f.files(), 1u) << "no temporary file left";
}

TEST(GlPresentShot, RefusedPathsLeaveNoFile)
{
    fill_vram(12);
    ShotFolder f;
    const fs::path out = f.dir / "debug_output";
    fs::create_directories(f.dir / "elsewhere");
    std::FILE *victim = std::fopen((f.dir / "elsewhere" / "victim.png").c_str(), "w");
    ASSERT_NE(victim, nullptr);
    std::fputs("keep", victim);
    std::fclose(victim);
    // Links inside the folder that lead out of it, and a file where a folder would have to be.
    fs::create_directory_symlink(f.dir / "elsewhere", out / "out");
    fs::create_symlink(f.dir / "elsewhere" / "victim.png", out / "linked.png");
    std::fclose(std::fopen((out / "blocker").c_str(), "w"));
    Window win;
    ASSERT_TRUE(win.start(320, 240, 1));
    const std::string refused[] = {"../escape.png", (f.dir / "elsewhere" / "abs.png").string(), "out/linked.png",
                                   "linked.png", "blocker/sub.png", "."};
    for (const std::string &p : refused) {
        g_shot_results.clear();
        testing::internal::CaptureStderr();
        g_shot_path = p;
        gl_renderer_present_blank();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(g_shot_results, (std::vector<int>{0})) << p;
        EXPECT_NE(err.find("velmorath: screenshot not written: "), std::string::npos) << p << ": " << err;
    }
    std::vector<std::string> names;
    for (const auto &e : fs::recursive_directory_iterator(f.dir))
        names.push_back(e.path().lexically_relative(f.dir).string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"debug_output", "debug_output/blocker", "debug_output/linked.png",
                                               "debug_output/out", "elsewhere", "elsewhere/victim.png"}))
        << "nothing written anywhere";
    EXPECT_TRUE(fs::is_symlink(out / "linked.png"));
    std::ifstream kept(f.dir / "elsewhere" / "victim.png");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");

    // Folders on the way are made inside the output folder.
    g_shot_results.clear();
    g_shot_path = "made/here.png";
    gl_renderer_present_blank();
    EXPECT_EQ(g_shot_results, (std::vector<int>{1}));
    EXPECT_TRUE(fs::is_regular_file(out / "made" / "here.png"));

    // An output folder that cannot be made (its name is taken by a file).
    debug_server_set_output_folder(out / "blocker");
    g_shot_results.clear();
    testing::internal::CaptureStderr();
    g_shot_path = "x.png";
    gl_renderer_present_blank();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_shot_results, (std::vector<int>{0}));
    EXPECT_NE(err.find("cannot be opened"), std::string::npos) << err;
}

} // namespace

// PGXP depth and seams on a real context: a far triangle drawn after a near one stays hidden with
// depth on, the depth clears and their reasons, the near limit, seam expansion by scale and setting,
// the raster setters' ranges, and projected triangles clipped at the near plane. The triangles carry
// synthetic precise positions and depths, as the GPU's precise-vertex lookup hands them over.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "render/gl/gl_renderer_present.h"
#include "render/gl/gl_settings.h"
#include "tests/render/gl/gl_test_support.h"

namespace {

std::vector<uint16_t> g_vram(1024 * 512);

constexpr uint16_t kRed = 0x001F, kGreen = 0x03E0;

class GlPgxp : public testing::Test {
  protected:
    gltest::Headless gl;

    void start(int32_t scale)
    {
        std::fill(g_vram.begin(), g_vram.end(), uint16_t(0));
        std::string err;
        testing::internal::CaptureStdout();
        const bool ok = gl.start(g_vram.data(), scale, err);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ok) << err;
        GL_BACKEND.set_draw_area(0, 0, 1023, 511);
        GL_BACKEND.set_semi_transparency(0, 0);
        GL_BACKEND.set_mask_bits(0, 0);
        GL_BACKEND.fill_rect(0, 0, 1024, 512, 0);
    }

    void TearDown() override
    {
        gl_renderer_set_pgxp_depth(0);
        gl_renderer_set_pgxp_seam(0);
        gl_renderer_set_pgxp_color(0);
        gl_renderer_set_pgxp_depth_threshold(4096.0);
        if (gl.up)
            gl.stop();
    }

    // A flat triangle with precise vertices (pixels) and depths.
    static void tri(const float *x, const float *y, const float *z, uint16_t colour)
    {
        auto fx = [](float v) { return int32_t(v * 65536.0f); };
        GL_BACKEND.set_precise_triangle(1, fx(x[0]), fx(y[0]), fx(x[1]), fx(y[1]), fx(x[2]), fx(y[2]));
        GL_BACKEND.set_depth_triangle(1, z[0], z[1], z[2]);
        GL_BACKEND.draw_flat_triangle(int32_t(x[0]), int32_t(y[0]), int32_t(x[1]), int32_t(y[1]), int32_t(x[2]),
                                      int32_t(y[2]), colour);
    }

    // The same right triangle at one depth.
    static void tri_at(float z, uint16_t colour)
    {
        const float x[3] = {10, 100, 10}, y[3] = {10, 10, 100}, zz[3] = {z, z, z};
        tri(x, y, zz, colour);
    }

    static uint16_t word(int32_t x, int32_t y)
    {
        uint16_t w = 0;
        EXPECT_EQ(gl_renderer_fbo_peek(x, y, 1, 1, &w), 1);
        return w;
    }

    struct Stats {
        uint64_t tris = 0, clears = 0, seams = 0, reason[5] = {};
    };
    static Stats stats()
    {
        Stats s;
        gl_renderer_pgxp_render_stats(&s.tris, &s.clears, &s.seams);
        gl_renderer_pgxp_depth_clear_reasons(s.reason);
        return s;
    }
};

TEST_F(GlPgxp, FarTriangleAfterNearOneStaysHiddenWithDepthOn)
{
    start(1);
    struct Case {
        const char *name;
        int32_t depth;
        uint16_t expect; // the shared pixels after near red, then far green
    } cases[] = {
        {"depth off: painter's order", 0, kGreen},
        {"depth on: the far triangle stays behind", 1, kRed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GL_BACKEND.fill_rect(0, 0, 1024, 512, 0);
        gl_renderer_set_pgxp_depth(c.depth);
        tri_at(2000.0f, kRed);
        tri_at(3000.0f, kGreen);
        EXPECT_EQ(word(20, 20), c.expect);
        EXPECT_EQ(word(40, 30), c.expect);
        EXPECT_EQ(word(200, 200), 0) << "nothing outside the triangles";
    }
    // A nearer triangle drawn afterwards still covers.
    tri_at(1500.0f, 0x7C00);
    EXPECT_EQ(word(20, 20), 0x7C00);
}

// The surface holds depth only while PGXP depth is on (stencil alone otherwise). Each switch keeps
// what the stencil carries (the mask bit, under mask checking) and depth works once it is on.
TEST_F(GlPgxp, DepthStorageFollowsTheSettingAndKeepsTheMaskBit)
{
    start(2);
    const uint64_t px = 2048u * 1024u; // pixels of the 2x surface
    auto hires = [] {
        GlSurfaceBytes b{};
        gl_renderer_surface_bytes(&b);
        return b.hires;
    };
    EXPECT_EQ(hires(), px * 5) << "RGBA8 colour and an 8-bit stencil";
    // Mask bit set under the small triangle, then mask checking on.
    GL_BACKEND.set_mask_bits(1, 0);
    tri_at(2000.0f, kRed);
    GL_BACKEND.set_mask_bits(0, 1);
    ASSERT_EQ(word(20, 20), 0x8000 | kRed);
    const float bx[3] = {0, 300, 0}, by[3] = {0, 0, 300}, bz[3] = {1500, 1500, 1500};
    struct Case {
        const char *name;
        int32_t depth;
        uint64_t bytes;
        uint16_t colour;
    } cases[] = {
        {"depth on: depth 24 and stencil 8 beside the colour", 1, px * 8, kGreen},
        {"depth off again: stencil alone", 0, px * 5, 0x7C00},
        {"depth on once more", 1, px * 8, 0x001F | 0x0400},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        gl_renderer_set_pgxp_depth(c.depth);
        EXPECT_EQ(hires(), c.bytes);
        tri(bx, by, bz, c.colour);
        EXPECT_EQ(word(20, 20), 0x8000 | kRed) << "the masked pixels stay";
        EXPECT_EQ(word(150, 50), c.colour) << "the others are drawn";
    }
    // Depth does its work on the storage it was given: a far triangle stays behind a near one.
    GL_BACKEND.set_mask_bits(0, 0);
    GL_BACKEND.fill_rect(0, 0, 1024, 512, 0);
    tri_at(2000.0f, kRed);
    tri_at(3000.0f, kGreen);
    EXPECT_EQ(word(40, 30), kRed);
}

TEST_F(GlPgxp, FarTexturedTriangleAfterNearOneStaysHidden)
{
    start(1);
    // Two 15-bit pages of one colour each: red at x 640, green at x 704.
    std::vector<uint16_t> red(64 * 64, kRed), green(64 * 64, kGreen);
    GL_BACKEND.vram_transfer_in(640, 0, 64, 64, red.data());
    GL_BACKEND.vram_transfer_in(704, 0, 64, 64, green.data());
    GL_BACKEND.set_color_modulation(128, 128, 128, 1);
    auto textured = [](float z, uint32_t page) {
        const float x[3] = {10, 100, 10}, y[3] = {10, 10, 100};
        auto fx = [](float v) { return int32_t(v * 65536.0f); };
        GL_BACKEND.set_precise_triangle(1, fx(x[0]), fx(y[0]), fx(x[1]), fx(y[1]), fx(x[2]), fx(y[2]));
        GL_BACKEND.set_depth_triangle(1, z, z, z);
        GL_BACKEND.draw_textured_triangle(10, 10, 0, 0, 100, 10, 60, 0, 10, 100, 0, 60, 0, 480, page);
    };
    struct Case {
        const char *name;
        int32_t depth;
        uint16_t expect;
    } cases[] = {
        {"depth off: painter's order", 0, kGreen},
        {"depth on: the far triangle stays behind", 1, kRed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GL_BACKEND.fill_rect(0, 100, 512, 300, 0);
        GL_BACKEND.fill_rect(0, 0, 600, 100, 0);
        gl_renderer_set_pgxp_depth(c.depth);
        textured(2000.0f, 10 | 2u << 7);
        textured(3000.0f, 11 | 2u << 7);
        EXPECT_EQ(word(20, 20) & 0x7FFF, c.expect);
        EXPECT_EQ(word(40, 30) & 0x7FFF, c.expect);
    }
    GL_BACKEND.set_color_modulation(128, 128, 128, 0);
}

TEST_F(GlPgxp, DepthClearsCountTheirReasons)
{
    start(1);
    const Stats s0 = stats();
    struct Step {
        const char *name;
        void (*action)();
        uint64_t clears[5]; // new clears by reason after the action and one depth-tested triangle
    } steps[] = {
        {"turning depth on clears before the first triangle", [] { gl_renderer_set_pgxp_depth(1); }, {1, 0, 0, 0, 0}},
        {"a triangle a little farther: same layer", [] { tri_at(2500.0f, kGreen); }, {0, 0, 0, 0, 0}},
        {"a jump of 4,500 farther starts a layer", [] { tri_at(7000.0f, kGreen); }, {0, 0, 0, 1, 0}},
        {"a jump nearer does not", [] { tri_at(2000.0f, kGreen); }, {0, 0, 0, 0, 0}},
        {"the same draw area again is no event", [] { GL_BACKEND.set_draw_area(0, 0, 1023, 511); }, {0, 0, 0, 0, 0}},
        {"another draw area", [] { GL_BACKEND.set_draw_area(0, 0, 511, 511); }, {0, 1, 0, 0, 0}},
        {"a VRAM fill", [] { GL_BACKEND.fill_rect(600, 0, 16, 16, 0); }, {0, 0, 1, 0, 0}},
        {"a new frame", [] { gl_swap_with_osd(); }, {0, 0, 0, 0, 1}},
    };
    uint64_t before[5];
    for (int i = 0; i < 5; i++)
        before[i] = s0.reason[i];
    for (const Step &st : steps) {
        SCOPED_TRACE(st.name);
        st.action();
        tri_at(2000.0f, kRed);
        const Stats s = stats();
        for (int i = 0; i < 5; i++) {
            EXPECT_EQ(s.reason[i] - before[i], st.clears[i]) << "reason " << i;
            before[i] = s.reason[i];
        }
    }
    const Stats s1 = stats();
    EXPECT_EQ(s1.clears - s0.clears, 5u);
    // The jumps are taken from the previous depth-tested triangle, so the step triangles count too.
    EXPECT_EQ(s1.tris - s0.tris, 11u);
}

TEST_F(GlPgxp, NearAndTranslucentTrianglesAreNotDepthTested)
{
    start(1);
    gl_renderer_set_pgxp_depth(1);
    tri_at(2000.0f, kRed);
    const Stats s0 = stats();
    // One vertex nearer than the near limit of 1,024.
    const float x[3] = {10, 100, 10}, y[3] = {10, 10, 100}, z[3] = {900, 3000, 3000};
    tri(x, y, z, kGreen);
    EXPECT_EQ(stats().tris, s0.tris);
    EXPECT_EQ(word(20, 20), kGreen) << "drawn without depth, in painter's order";
    // Semi-transparent.
    GL_BACKEND.set_semi_transparency(1, 1);
    tri_at(5000.0f, kRed);
    GL_BACKEND.set_semi_transparency(0, 0);
    EXPECT_EQ(stats().tris, s0.tris);
    // Without precise positions.
    GL_BACKEND.set_depth_triangle(1, 3000, 3000, 3000);
    GL_BACKEND.draw_flat_triangle(10, 10, 100, 10, 10, 100, kRed);
    EXPECT_EQ(stats().tris, s0.tris);
}

// The corner pixel just outside the right-angled corner at (10, 10), read at the internal scale.
uint32_t corner_outside(int32_t scale)
{
    std::vector<uint32_t> argb(size_t(4 * scale) * size_t(4 * scale));
    EXPECT_GT(gl_read_display_argb(8, 8, 4, 4, argb.data(), 4 * scale * 4, int32_t(argb.size()), nullptr, nullptr),
              0);
    // Target pixel (2 scale - 1, 2 scale - 1) covers native 9.75 .. 10 at scale 4.
    return argb[size_t(2 * scale - 1) * size_t(4 * scale) + size_t(2 * scale - 1)] & 0xFFFFFF;
}

TEST_F(GlPgxp, SeamsWidenDepthTestedTrianglesAtHighScales)
{
    // Read at the first use: 2 output pixels at scale 4 are half a native pixel.
    setenv("PSX_PGXP_SEAM_PX", "2", 1);
    struct Case {
        const char *name;
        int32_t scale, seam;
        bool expanded;
    } cases[] = {
        {"scale 1 never expands", 1, 2, false},
        {"scale 4, seams off", 4, 0, false},
        {"scale 4, wide seams (half a pixel)", 4, 2, true},
        {"scale 4, fine seams of PSX_PGXP_SEAM_PX=2 (half a pixel)", 4, 1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start(c.scale);
        gl_renderer_set_pgxp_depth(1);
        gl_renderer_set_pgxp_seam(c.seam);
        const Stats s0 = stats();
        const float x[3] = {10, 30, 10}, y[3] = {10, 10, 30}, z[3] = {2000, 2000, 2000};
        tri(x, y, z, 0x7FFF);
        EXPECT_EQ(stats().seams - s0.seams, c.expanded ? 1u : 0u);
        // The corner moved half a pixel out along both axes: (9.5, 9.5).
        EXPECT_EQ(corner_outside(c.scale) != 0, c.expanded);
        gl.stop();
    }
    unsetenv("PSX_PGXP_SEAM_PX");
}

TEST_F(GlPgxp, SettersKeepTheirRanges)
{
    start(1);
    struct Lod {
        int on, aniso;
        int expect_on, expect_aniso;
    } lods[] = {{1, 0, 1, 1}, {1, 64, 1, 16}, {0, 8, 0, 8}, {5, -3, 1, 1}};
    for (const Lod &l : lods) {
        gl_renderer_set_texture_lod(l.on, l.aniso);
        EXPECT_EQ(gl_renderer_texture_lod(), l.expect_on) << l.on << " " << l.aniso;
        EXPECT_EQ(gl_renderer_anisotropy(), l.expect_aniso) << l.on << " " << l.aniso;
    }
    gl_renderer_set_texture_lod(0, 1);
    const int32_t seams[][2] = {{-1, 0}, {0, 0}, {1, 1}, {2, 2}, {3, 2}, {99, 2}};
    for (const auto &s : seams) {
        gl_renderer_set_pgxp_seam(s[0]);
        EXPECT_EQ(gl_renderer_get_pgxp_seam(), s[1]) << s[0];
    }
    gl_renderer_set_pgxp_seam(0);
    struct Wanted {
        int depth, colour, seam;
        int expect;
    } wanted[] = {{0, 0, 0, 0}, {1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 2, 1}};
    for (const Wanted &w : wanted) {
        gl_renderer_set_pgxp_depth(w.depth);
        gl_renderer_set_pgxp_color(w.colour);
        gl_renderer_set_pgxp_seam(w.seam);
        EXPECT_EQ(gl_renderer_pgxp_render_wanted(), w.expect) << w.depth << w.colour << w.seam;
    }
    gl_renderer_set_pgxp_depth(0);
    gl_renderer_set_pgxp_color(0);
    gl_renderer_set_pgxp_seam(0);
    // The bloom source marks 3D pixels by their precise vertices: wanted with every PGXP option off.
    if (gl_renderer_set_bloom(1.0)) {
        EXPECT_EQ(gl_renderer_pgxp_render_wanted(), 1);
        gl_renderer_set_bloom(0.0);
    }
    EXPECT_EQ(gl_renderer_pgxp_render_wanted(), 0);
}

TEST_F(GlPgxp, ProjectedTrianglesClipAtTheNearPlane)
{
    start(1);
    // A 15-bit texture page at x 640: texels of one colour.
    std::vector<uint16_t> texels(64 * 64, kGreen);
    GL_BACKEND.vram_transfer_in(640, 0, 64, 64, texels.data());
    const uint32_t page = 10 | 2u << 7;
    auto vertex = [](double x, double y, double w, double u, double v) {
        return GlProjectedVertex{x * w, y * w, w, u, v, 0.5, 0.5, 0.5};
    };
    struct Case {
        const char *name;
        GlProjectedVertex tri[3];
        uint64_t pieces;
    } cases[] = {
        {"in front of the near plane: one triangle", {vertex(20, 20, 2, 0, 0), vertex(60, 20, 2, 63, 0),
                                                     vertex(20, 60, 2, 0, 63)}, 1},
        {"behind it (all w below 1): nothing", {vertex(20, 20, 0.5, 0, 0), vertex(60, 20, 0.9, 63, 0),
                                                vertex(20, 60, 0.2, 0, 63)}, 0},
        {"crossing it: a quadrilateral drawn as two triangles", {vertex(20, 20, 2, 0, 0),
                                                                 vertex(60, 20, 0.5, 63, 0),
                                                                 vertex(20, 60, 2, 0, 63)}, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t before = gl_renderer_perf_prim_split(nullptr);
        gl_renderer_draw_projected_triangle(c.tri, uint16_t(page), 0, 0, 1, -1, 1);
        EXPECT_EQ(gl_renderer_perf_prim_split(nullptr) - before, c.pieces);
    }
    // What was drawn samples the page's texels (raw: the texel colour itself).
    EXPECT_EQ(word(25, 25) & 0x7FFF, kGreen);
    // Without a native-wide target the widescreen layer is told not to use them.
    EXPECT_EQ(gl_renderer_projective_supported(), 0);
}

} // namespace

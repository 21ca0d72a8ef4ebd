// Dynamic resolution in the GL renderer: the ceiling fixed at the first switch-on, the step requests
// and their clamps, and the picture across steps 4x -> 2x -> 1x -> 2x -> 4x: VRAM words identical
// through every step, the displayed area and the draw area carried at full detail (nearest
// sub-pixel), the rest at 1x detail, and a refused larger surface leaving everything as it was.
// GL on llvmpipe. The expected pixels are the 4x picture read before the steps, sampled by index
// arithmetic here: every rescale is a texel fetch without filtering, so the tolerance is zero.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "debug/png_writer.h"
#include "gpu/gpu.h"
#include "render/gl/gl_renderer_present.h"
#include "render/gl/gl_settings.h"
#include "tests/render/gl/gl_test_support.h"

namespace {

std::vector<uint16_t> g_vram(1024 * 512);


struct Region {
    const char *name;
    int32_t x, y, w, h;
    int kind; // 0 displayed area, 1 draw area, 2 elsewhere (1x detail)
};

// Display at (0, 0), 320 x 240; draw area at (512, 0)-(767, 255); a third region nobody keeps.
const Region kRegions[] = {
    {"display", 16, 16, 96, 96, 0},
    {"draw area", 520, 16, 96, 96, 1},
    {"elsewhere", 16, 300, 96, 96, 2},
};

std::vector<uint16_t> words()
{
    std::vector<uint16_t> w(1024 * 512);
    EXPECT_EQ(gl_renderer_fbo_peek(0, 0, 1024, 512, w.data()), 1);
    return w;
}

std::vector<uint32_t> hires(const Region &r, int32_t scale)
{
    std::vector<uint32_t> px(size_t(r.w * scale) * size_t(r.h * scale));
    int32_t w = 0, h = 0;
    EXPECT_EQ(gl_renderer_read_display_hires(r.x, r.y, r.w, r.h, px.data(), int32_t(px.size()), &w, &h),
              int32_t(px.size()));
    return px;
}

// Slanted triangles with shading: edges and colours differ inside each pixel's block above 1x.
void draw_scene(int32_t ox, int32_t oy)
{
    GL_BACKEND.draw_gouraud_triangle(ox + 3, oy + 2, 0x001F, ox + 90, oy + 11, 0x03E0, ox + 17, oy + 93, 0x7C00);
    GL_BACKEND.draw_flat_triangle(ox + 40, oy + 5, ox + 95, oy + 70, ox + 8, oy + 60, 0x4210);
    GL_BACKEND.draw_gouraud_triangle(ox + 60, oy + 40, 0x7FFF, ox + 94, oy + 94, 0x0000, ox + 30, oy + 88, 0x56B5);
}

class GlDynres : public testing::Test {
  protected:
    gltest::Headless gl;

    void start(int32_t scale, int dynres)
    {
        std::fill(g_vram.begin(), g_vram.end(), uint16_t(0));
        gpu_init();
        gpu_write_gp1(0x05000000u); // display origin 0, 0
        gpu_write_gp1(0x08000001u); // 320 wide, 15-bit
        gpu_write_gp1(0x03000000u); // display on
        gl_renderer_set_dynamic_resolution(dynres);
        std::string err;
        testing::internal::CaptureStdout();
        const bool ok = gl.start(g_vram.data(), scale, err);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ok) << err;
        GL_BACKEND.set_mask_bits(0, 0);
        GL_BACKEND.set_semi_transparency(0, 0);
        GL_BACKEND.set_draw_offset(0, 0);
        GL_BACKEND.set_draw_area(0, 0, 1023, 511);
        for (const Region &r : kRegions)
            draw_scene(r.x, r.y);
        GL_BACKEND.set_draw_area(512, 0, 767, 255);
    }

    void TearDown() override
    {
        gl_renderer_test_fail_wide_allocations(0);
        if (gl.up) {
            GL_BACKEND.wide_configure(0, 0);
            gl.stop();
        }
        gl_renderer_set_dynamic_resolution(0);
        gpu_init();
    }
};

TEST_F(GlDynres, CeilingIsFixedAtTheFirstSwitchOnAndRequestsAreClamped)
{
    start(4, 1);
    EXPECT_EQ(gl_renderer_dynamic_resolution_ceiling(), 4);
    DynresStats st{};
    struct Case {
        int32_t request, pending;
    } cases[] = {{0, 1}, {-3, 1}, {1, 1}, {2, 2}, {3, 3}, {9, 0}, {4, 0}};
    for (const Case &c : cases) {
        EXPECT_EQ(gl_renderer_request_internal_scale(c.request), 1);
        gl_renderer_dynres_stats(&st);
        EXPECT_EQ(st.pending, c.pending) << "request " << c.request;
    }
    EXPECT_EQ(st.scale, 4);
    EXPECT_EQ(st.ceiling, 4);
    ASSERT_EQ(gl_renderer_step_internal_scale_now(2), 1);
    EXPECT_EQ(gl_renderer_set_dynamic_resolution(0), 4) << "off leaves a step back to the ceiling";
    gl_renderer_dynres_stats(&st);
    EXPECT_EQ(st.pending, 4);
    EXPECT_EQ(st.ceiling, 0) << "no ceiling reported while off";
    EXPECT_EQ(gl_renderer_set_dynamic_resolution(1), 4) << "on again keeps the first ceiling";
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    gl_renderer_dynres_stats(&st);
    EXPECT_EQ(st.scale, 4) << "the pending step ran after the present";
    EXPECT_EQ(st.pending, 0);
}

// A run that never steps holds no step programs and no 1x copy; the first step makes them (three
// programs, one 1024 x 512 texture) and later steps reuse them.
TEST_F(GlDynres, StepResourcesAreMadeAtTheFirstStep)
{
    start(4, 1);
    ASSERT_EQ(gl_renderer_dynamic_resolution_ceiling(), 4);
    const gltest::LiveObjects before = gltest::live_objects();
    ASSERT_GT(before.programs, 0) << "glIsProgram not reached";
    ASSERT_EQ(gl_renderer_step_internal_scale_now(2), 1);
    const gltest::LiveObjects first = gltest::live_objects();
    EXPECT_EQ(first.programs - before.programs, 3);
    EXPECT_EQ(first.textures - before.textures, 1) << "the 1x copy (the surface is replaced, not added)";
    ASSERT_EQ(gl_renderer_step_internal_scale_now(4), 1);
    const gltest::LiveObjects second = gltest::live_objects();
    EXPECT_EQ(second.programs, first.programs);
    EXPECT_EQ(second.textures, first.textures);
}

TEST_F(GlDynres, UnavailableAtOneTimesOrWhenNeverSwitchedOn)
{
    start(1, 1);
    EXPECT_EQ(gl_renderer_dynamic_resolution_ceiling(), 0);
    EXPECT_EQ(gl_renderer_request_internal_scale(2), 0);
    EXPECT_EQ(gl_renderer_step_internal_scale_now(2), 0);
    gl.stop();
    start(2, 0);
    EXPECT_EQ(gl_renderer_dynamic_resolution_ceiling(), 0);
    EXPECT_EQ(gl_renderer_set_dynamic_resolution(1), 2) << "switched on later, the current scale is the ceiling";
}

TEST_F(GlDynres, StepsKeepTheWordsAndThePicture)
{
    start(4, 1);
    const std::vector<uint16_t> w0 = words();
    DynresStats before{};
    gl_renderer_dynres_stats(&before);
    std::vector<std::vector<uint32_t>> h4;
    for (const Region &r : kRegions)
        h4.push_back(hires(r, 4));
    // The 4x pixel a target pixel (X, Y) at scale s must hold: kept areas take the nearest sub-pixel
    // of the same 1x pixel; elsewhere (or after passing through 1x) the block's top-left sample.
    auto expect_picture = [&](int32_t s, bool detail, const char *step) {
        DynresStats st{};
        gl_renderer_dynres_stats(&st);
        ASSERT_EQ(st.scale, s) << step;
        EXPECT_EQ(words(), w0) << step << ": VRAM words changed";
        for (size_t i = 0; i < std::size(kRegions); i++) {
            const Region &r = kRegions[i];
            const std::vector<uint32_t> got = hires(r, s);
            const bool kept = detail && r.kind != 2;
            int64_t bad = 0, first = -1;
            for (int32_t Y = 0; Y < r.h * s; Y++)
                for (int32_t X = 0; X < r.w * s; X++) {
                    const int32_t sx = kept ? (X / s) * 4 + (X % s) * 4 / s : (X / s) * 4;
                    const int32_t sy = kept ? (Y / s) * 4 + (Y % s) * 4 / s : (Y / s) * 4;
                    if (got[size_t(Y) * size_t(r.w * s) + size_t(X)] != h4[i][size_t(sy) * size_t(r.w * 4) + size_t(sx)]) {
                        bad++;
                        if (first < 0)
                            first = int64_t(Y) * r.w * s + X;
                    }
                }
            EXPECT_EQ(bad, 0) << step << ", " << r.name << ": first differing pixel " << first;
        }
    };
    ASSERT_EQ(gl_renderer_step_internal_scale_now(2), 1);
    DynresStats st{};
    gl_renderer_dynres_stats(&st);
    EXPECT_EQ(st.rects, 2) << "the displayed area and the draw area";
    EXPECT_EQ(st.last_from, 4);
    EXPECT_EQ(st.last_to, 2);
    expect_picture(2, true, "4x -> 2x");
    ASSERT_EQ(gl_renderer_step_internal_scale_now(1), 1);
    expect_picture(1, false, "2x -> 1x");
    ASSERT_EQ(gl_renderer_step_internal_scale_now(2), 1);
    expect_picture(2, false, "1x -> 2x");
    ASSERT_EQ(gl_renderer_step_internal_scale_now(4), 1);
    expect_picture(4, false, "2x -> 4x");
    gl_renderer_dynres_stats(&st);
    EXPECT_EQ(st.steps - before.steps, 4u);
    EXPECT_EQ(st.hr_reallocs - before.hr_reallocs, 4u);
    EXPECT_EQ(st.refused - before.refused, 0u);
    // Cleared and drawn again at 4x after the round trip, the picture is the one drawn before it.
    GL_BACKEND.set_draw_area(0, 0, 1023, 511);
    for (const Region &r : kRegions) {
        GL_BACKEND.fill_rect(r.x, r.y, r.w, r.h, 0);
        draw_scene(r.x, r.y);
    }
    for (size_t i = 0; i < std::size(kRegions); i++)
        EXPECT_EQ(hires(kRegions[i], 4), h4[i]) << kRegions[i].name << " redrawn";
}

TEST_F(GlDynres, ADrawAreaInsideTheDisplayIsCarriedOnce)
{
    start(2, 1);
    GL_BACKEND.set_draw_area(10, 10, 200, 200);
    ASSERT_EQ(gl_renderer_step_internal_scale_now(1), 1);
    DynresStats st{};
    gl_renderer_dynres_stats(&st);
    EXPECT_EQ(st.rects, 1);
}

TEST_F(GlDynres, ARefusedLargerSurfaceLeavesEverythingAsItWas)
{
    start(4, 1);
    ASSERT_EQ(gl_renderer_step_internal_scale_now(2), 1);
    const std::vector<uint16_t> w0 = words();
    const std::vector<uint32_t> h2 = hires(kRegions[0], 2);
    DynresStats st{};
    gl_renderer_dynres_stats(&st);
    const uint64_t refused0 = st.refused;
    gl_renderer_test_fail_surface_allocations(1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(gl_renderer_step_internal_scale_now(4), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "velmorath: dynamic resolution 2x -> 4x refused (the surface could not be allocated)\n");
    gl_renderer_dynres_stats(&st);
    EXPECT_EQ(st.scale, 2);
    EXPECT_EQ(st.refused - refused0, 1u);
    EXPECT_EQ(words(), w0);
    EXPECT_EQ(hires(kRegions[0], 2), h2);
    // A smaller surface that cannot be had: the larger one is drawn in part.
    gl_renderer_test_fail_surface_allocations(1);
    ASSERT_EQ(gl_renderer_step_internal_scale_now(1), 1);
    GlScaleInfo info{};
    gl_renderer_scale_info(&info);
    EXPECT_EQ(info.fbo_w, 2048) << "the 2x allocation stays";
    EXPECT_EQ(words(), w0);
    ASSERT_EQ(gl_renderer_step_internal_scale_now(4), 1);
    EXPECT_EQ(words(), w0);
}

// ---- Native-wide slots across steps ----

// A native-wide surface 424 columns wide with 52-column margins for the display at VRAM column 0, as
// 16:9 gives a 320-wide display; lines 0..239 are presented from it.
constexpr int32_t kWideW = 424, kWideOff = 52, kBandH = 240;

// The wide surface as its picture stands at scale s: rows of the presented band, kWideW x s wide.
std::vector<uint32_t> wide_picture(int32_t s)
{
    std::vector<uint32_t> px(size_t(kWideW * s) * size_t(kBandH * s));
    EXPECT_EQ(GL_BACKEND.render_wide_display(px.data(), kWideW * s * 4, 0, 0, kBandH), int32_t(px.size()));
    return px;
}

// The band of a wide picture at scale s as a PNG under wrt-shots/ in the test's build folder (for a look, not
// compared).
void save_wide(const std::vector<uint32_t> &px, int32_t s, const char *name)
{
    const int32_t W = kWideW * s, H = kBandH * s;
    std::vector<uint8_t> rgb(size_t(W) * size_t(H) * 3);
    for (size_t i = 0; i < size_t(W) * size_t(H); i++) {
        rgb[i * 3] = uint8_t(px[i] >> 16);
        rgb[i * 3 + 1] = uint8_t(px[i] >> 8);
        rgb[i * 3 + 2] = uint8_t(px[i]);
    }
    std::error_code ec;
    const std::filesystem::path shots = std::filesystem::path(VM_TEST_BINARY_DIR) / "wrt-shots";
    std::filesystem::create_directories(shots, ec);
    std::string err;
    EXPECT_TRUE(png_save_rgb((shots / name).c_str(), rgb.data(), uint32_t(W), uint32_t(H), err)) << err;
}

// One scale step a -> b of a carried pixel coordinate: the nearest sub-pixel of the same 1x pixel.
int32_t back_one(int32_t v, int32_t a, int32_t b) { return (v / b) * a + (v % b) * a / b; }

class GlDynresWide : public GlDynres {
  protected:
    std::vector<uint32_t> w4; // the 4x picture before any step

    void start_wide()
    {
        start(4, 1);
        GL_BACKEND.set_draw_area(0, 0, 1023, 511);
        GL_BACKEND.wide_configure(kWideW, kWideOff);
        GL_BACKEND.wide_set_target(0);
        // Shaded slanted triangles across both margins (and into the centre, which the present
        // splices from the high-resolution surface).
        draw_scene(-50, 20);
        draw_scene(-60, 130);
        draw_scene(322, 40);
        draw_scene(300, 150);
        GL_BACKEND.wide_disable_target();
        ASSERT_EQ(gl_renderer_present_wide_fbo(0, 0, kBandH, 0), 1);
        w4 = wide_picture(4);
    }

    // The margins of the picture at the end of the scale chain (4 first) against the 4x picture,
    // each step taking the nearest sub-pixel of the same 1x pixel; 0 when all equal.
    int64_t margin_mismatches(const std::vector<int32_t> &chain)
    {
        const int32_t s = chain.back();
        const std::vector<uint32_t> got = wide_picture(s);
        int64_t bad = 0;
        for (int32_t Y = 0; Y < kBandH * s; Y++)
            for (int32_t X = 0; X < kWideW * s; X++) {
                if (X >= kWideOff * s && X < (kWideW - kWideOff) * s)
                    continue;
                int32_t sx = X, sy = Y;
                for (size_t k = chain.size() - 1; k > 0; k--) {
                    sx = back_one(sx, chain[k - 1], chain[k]);
                    sy = back_one(sy, chain[k - 1], chain[k]);
                }
                bad += got[size_t(Y) * size_t(kWideW * s) + size_t(X)] != w4[size_t(sy) * size_t(kWideW * 4) + size_t(sx)];
            }
        return bad;
    }
};

// The margins are carried at full detail through each step (through 1x they keep 1x detail), the
// VRAM words stay, and each step makes the slot again at the new scale.
TEST_F(GlDynresWide, MarginsFollowEachStep)
{
    start_wide();
    const std::vector<uint16_t> w0 = words();
    int64_t lit = 0;
    for (int32_t Y = 0; Y < kBandH * 4; Y++)
        for (int32_t X = 0; X < kWideOff * 4; X++)
            lit += (w4[size_t(Y) * kWideW * 4 + size_t(X)] & 0xFFFFFF) != 0;
    ASSERT_GT(lit, 5000) << "the left margin holds the drawing";
    // Lines below the presented band are not carried: the made-again slot starts their margins empty
    // (the read-out splices the centre from the high-resolution surface).
    auto below_band_lit = [](int32_t s) {
        std::vector<uint32_t> px(size_t(kWideW * s) * size_t(8 * s));
        EXPECT_EQ(GL_BACKEND.render_wide_display(px.data(), kWideW * s * 4, 0, kBandH, 8), int32_t(px.size()));
        int64_t n = 0;
        for (size_t i = 0; i < px.size(); i++) {
            const int32_t X = int32_t(i % size_t(kWideW * s));
            const bool margin = X < kWideOff * s || X >= (kWideW - kWideOff) * s;
            n += margin && (px[i] & 0xFFFFFF) != 0;
        }
        return n;
    };
    ASSERT_GT(below_band_lit(4), 0) << "the drawing reaches below the band";
    DynresStats st0{};
    gl_renderer_dynres_stats(&st0);
    std::vector<int32_t> chain = {4};
    for (int32_t s : {2, 1, 2, 4}) {
        ASSERT_EQ(gl_renderer_step_internal_scale_now(s), 1) << s;
        chain.push_back(s);
        std::string name;
        for (int32_t c : chain)
            name += std::to_string(c) + "x ";
        EXPECT_EQ(margin_mismatches(chain), 0) << name;
        EXPECT_EQ(words(), w0) << name;
        EXPECT_EQ(below_band_lit(s), 0) << name;
    }
    // Back at 4x through 1x: every 4 x 4 block is its top-left sample of the first picture.
    const std::vector<uint32_t> last = wide_picture(4);
    save_wide(w4, 4, "dynres-wide-4x-before.png");
    save_wide(last, 4, "dynres-wide-4x-after-1x-round-trip.png");
    int64_t replicated = 0;
    for (int32_t Y = 0; Y < kBandH * 4; Y++)
        for (int32_t X = 0; X < kWideOff * 4; X++)
            replicated += last[size_t(Y) * kWideW * 4 + size_t(X)] == w4[size_t(Y / 4 * 4) * kWideW * 4 + size_t(X / 4 * 4)];
    EXPECT_EQ(replicated, int64_t(kBandH) * 4 * kWideOff * 4);
    DynresStats st{};
    gl_renderer_dynres_stats(&st);
    EXPECT_EQ(st.wide_reallocs - st0.wide_reallocs, 4u);
    EXPECT_EQ(st.refused - st0.refused, 0u);
}

// After a step the slot's mask stencil is stale everywhere: with mask checking on, the rebuild that
// follows the step covers both margins on every line (the centre waits for the next splice).
TEST_F(GlDynresWide, TheStencilOfACarriedSlotIsRebuiltWhole)
{
    start_wide();
    GL_BACKEND.set_mask_bits(0, 1);
    GlWideStats a{};
    gl_renderer_wide_stats(&a);
    ASSERT_EQ(gl_renderer_step_internal_scale_now(2), 1);
    GlWideStats b{};
    gl_renderer_wide_stats(&b);
    EXPECT_EQ(b.stencil_pixels - a.stencil_pixels, uint64_t(2 * kWideOff * 512));
    EXPECT_EQ(b.stencil_rebuilds - a.stencil_rebuilds, 2u);
    EXPECT_EQ(b.stencil_deferred - a.stencil_deferred, 1u);
}

// A slot that cannot be made at a larger scale is dropped: the wide target goes, nothing is left to
// present or read, and the next target for that display makes it again at the new scale.
TEST_F(GlDynresWide, ASlotThatCannotGrowIsDroppedAndMadeAgain)
{
    start_wide();
    ASSERT_EQ(gl_renderer_step_internal_scale_now(2), 1);
    GL_BACKEND.wide_set_target(0);
    DynresStats st0{};
    gl_renderer_dynres_stats(&st0);
    GlWideStats ws0{};
    gl_renderer_wide_stats(&ws0);
    gl_renderer_test_fail_wide_allocations(1);
    ASSERT_EQ(gl_renderer_step_internal_scale_now(4), 1) << "the step itself goes through";
    DynresStats st{};
    gl_renderer_dynres_stats(&st);
    EXPECT_EQ(st.scale, 4);
    EXPECT_EQ(st.wide_reallocs, st0.wide_reallocs);
    std::vector<uint32_t> px(size_t(kWideW * 4) * 4);
    EXPECT_EQ(GL_BACKEND.render_wide_display(px.data(), kWideW * 4 * 4, 0, 0, 1), 0) << "the slot is gone";
    EXPECT_EQ(gl_renderer_present_wide_fbo(0, 0, kBandH, 0), 0);
    // The wide target went with it: a margin draw reaches no wide surface.
    GlWideStats ws1{};
    gl_renderer_wide_stats(&ws1);
    draw_scene(-50, 20);
    GL_BACKEND.wide_disable_target(); // draws what was batched, with no wide target
    GlWideStats ws2{};
    gl_renderer_wide_stats(&ws2);
    EXPECT_EQ(ws2.direct_draws + ws2.queued_draws, ws1.direct_draws + ws1.queued_draws);
    GL_BACKEND.wide_set_target(0);
    gl_renderer_wide_stats(&ws2);
    EXPECT_EQ(ws2.surfaces_created, ws0.surfaces_created + 1) << "made again on demand";
    draw_scene(-50, 20);
    GL_BACKEND.wide_disable_target();
    EXPECT_EQ(gl_renderer_present_wide_fbo(0, 0, kBandH, 0), 1);
    const std::vector<uint32_t> again = wide_picture(4);
    int64_t lit = 0;
    for (int32_t Y = 0; Y < kBandH * 4; Y++)
        for (int32_t X = 0; X < kWideOff * 4; X++)
            lit += (again[size_t(Y) * kWideW * 4 + size_t(X)] & 0xFFFFFF) != 0;
    EXPECT_GT(lit, 5000) << "drawn at 4x on the new slot";
}

// A slot whose smaller surface cannot be had keeps its allocation and is rescaled where it stands
// (in strips through the scratch, downward when shrinking, upward when growing back), with the
// same picture as a fresh slot would hold.
TEST_F(GlDynresWide, ASlotThatCannotBeMadeAgainIsRescaledInPlace)
{
    start_wide();
    DynresStats st0{};
    gl_renderer_dynres_stats(&st0);
    gl_renderer_test_fail_wide_allocations(1);
    ASSERT_EQ(gl_renderer_step_internal_scale_now(2), 1);
    EXPECT_EQ(margin_mismatches({4, 2}), 0) << "4x -> 2x in place";
    save_wide(wide_picture(2), 2, "dynres-wide-2x-in-place.png");
    gl_renderer_test_fail_wide_allocations(1);
    ASSERT_EQ(gl_renderer_step_internal_scale_now(4), 1);
    EXPECT_EQ(margin_mismatches({4, 2, 4}), 0) << "2x -> 4x in place";
    DynresStats st{};
    gl_renderer_dynres_stats(&st);
    EXPECT_EQ(st.wide_reallocs, st0.wide_reallocs) << "no slot was made again";
    EXPECT_EQ(st.steps - st0.steps, 2u);
    // The present reads the kept allocation at the output scale.
    EXPECT_EQ(gl_renderer_present_wide_fbo(0, 0, kBandH, 0), 1);
}

} // namespace

// Frame generation's GL side of pacing and health on a real context (Mesa llvmpipe, EGL pbuffer as
// the window, renderer on this thread): the real frame the swap keeps back during a generation cycle
// and shows at its end, the generation surfaces made cleared and copied from, and the health trip
// that sets the breaker up for the method and counts its reason.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "render/gl/gl_fgen.h"
#include "render/gl/gl_renderer_present.h"
#include "tests/render/gl/gl_test_support.h"

namespace {

constexpr int32_t kW = 320, kH = 240;

int no() { return 0; }
int no_take(char *, int) { return 0; }
void no_done(int) {}
void no_draw(int32_t, int32_t) {}
void nothing() {}
const GlPresentHostHooks kHooks = {no, no_take, no_done, no, no, no_draw, nothing, nullptr};

struct Window {
    std::vector<uint16_t> vram = std::vector<uint16_t>(1024 * 512, 0);
    gltest::Headless gl;
    bool start()
    {
        std::string err;
        testing::internal::CaptureStdout();
        const bool up = gl.start(vram.data(), 1, err, kW, kH);
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(up) << err;
        if (up) {
            gl_present_set_host_hooks(&kHooks);
            gl_renderer_set_display_aspect(4, 3);
        }
        return up;
    }
    ~Window()
    {
        gl_present_set_host_hooks(nullptr);
        if (gl.up)
            gl.stop();
    }
};

// The 320 x 240 display at VRAM (0, 0) filled with one colour (BGR 5:5:5) and presented.
void present_filled(uint16_t colour)
{
    GL_BACKEND.set_draw_area(0, 0, 1023, 511);
    GL_BACKEND.fill_rect(0, 0, kW, kH, colour);
    gl_renderer_present_vram(0, 0, kW, kH, 0, 0);
}

// GL 3 entry points are not in the 1.x header: asked of EGL.
void bind_fb(GLenum target, GLuint fb)
{
    using Bind = void (*)(GLenum, GLuint);
    static const auto bind = reinterpret_cast<Bind>(eglGetProcAddress("glBindFramebuffer"));
    bind(target, fb);
}
constexpr GLenum kReadFb = 0x8CA8, kDrawFb = 0x8CA9;

struct Rgb {
    uint8_t r, g, b;
};

// One pixel of the window's drawable (x, y from the bottom left, GL's own orientation).
Rgb drawable_at(int32_t x, int32_t y)
{
    uint8_t px[4] = {};
    bind_fb(kReadFb, 0);
    glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
    return Rgb{px[0], px[1], px[2]};
}

// A picture drawn straight into the window, as a generated frame would be.
void clear_drawable(float r, float g, float b)
{
    bind_fb(kDrawFb, 0);
    glDisable(GL_SCISSOR_TEST);
    glClearColor(r, g, b, 1);
    glClear(GL_COLOR_BUFFER_BIT);
}

glr::FgIndices indices()
{
    glr::FgIndices ix{};
    glr::fg_indices(&ix);
    return ix;
}

bool red(Rgb p) { return p.r > 200 && p.g < 40 && p.b < 40; }
bool blue(Rgb p) { return p.b > 200 && p.r < 40 && p.g < 40; }
bool green(Rgb p) { return p.g > 200 && p.r < 40 && p.b < 40; }
bool black(Rgb p) { return p.r < 8 && p.g < 8 && p.b < 8; }

// During a cycle's hold the swap keeps the finished real frame instead of showing it; generated frames
// are drawn over the window meanwhile; the end of the cycle shows the kept frame and counts it. With
// nothing kept the end only closes the cycle; after the hold the swap shows frames again.
TEST(FgHeldReal, KeptBySwapAndShownAtTheCycleEnd)
{
    Window w;
    ASSERT_TRUE(w.start());
    present_filled(0x001F); // red
    EXPECT_TRUE(red(drawable_at(kW / 2, kH / 2)));
    EXPECT_EQ(indices().real_kept, 0);

    glr::fg_hold_begin();
    present_filled(0x7C00); // blue, kept back
    glr::FgIndices ix = indices();
    EXPECT_EQ(ix.real_kept, 1);
    EXPECT_EQ(ix.real_w, kW);
    EXPECT_EQ(ix.real_h, kH);
    EXPECT_EQ(ix.real_presents, 0u);

    clear_drawable(0, 1, 0); // a generated frame
    EXPECT_TRUE(green(drawable_at(kW / 2, kH / 2)));
    glr::fg_present_real();
    ix = indices();
    EXPECT_EQ(ix.real_kept, 0);
    EXPECT_EQ(ix.pending, 0);
    EXPECT_EQ(ix.real_presents, 1u);
    for (const auto &[x, y] : {std::pair{1, 1}, {kW / 2, kH / 2}, {kW - 2, kH - 2}})
        EXPECT_TRUE(blue(drawable_at(x, y))) << x << "," << y;

    // Nothing kept any more: the cycle's end shows nothing.
    clear_drawable(0, 1, 0);
    glr::fg_present_real();
    EXPECT_EQ(indices().real_presents, 1u);
    EXPECT_TRUE(green(drawable_at(kW / 2, kH / 2)));

    glr::fg_hold_end();
    present_filled(0x001F);
    EXPECT_EQ(indices().real_kept, 0);
    EXPECT_TRUE(red(drawable_at(kW / 2, kH / 2)));
    glr::fg_present_real();
    EXPECT_EQ(indices().real_presents, 1u);
}

// The generation surface is made at the high-resolution scale, cleared to transparent black, and
// made again only when the scale changes; fg_blit2 copies a rectangle of it to the same size. A
// native-wide surface needs a native-wide width.
TEST(FgSurfaces, MadeClearedKeptAndCopiedFrom)
{
    Window w;
    ASSERT_TRUE(w.start());
    ASSERT_EQ(glr::fg_surfaces_ensure(0), 1);
    const uint32_t fbo = glr::fg_surface_fbo(0);
    ASSERT_NE(fbo, 0u);
    EXPECT_EQ(glr::fg_surfaces_ensure(0), 1);
    EXPECT_EQ(glr::fg_surface_fbo(0), fbo);

    clear_drawable(1, 0, 0);
    glr::fg_blit2(fbo, 0, 100, 100, 10, 20, 50, 40);
    EXPECT_TRUE(black(drawable_at(10, 20)));
    EXPECT_TRUE(black(drawable_at(59, 59)));
    EXPECT_TRUE(red(drawable_at(9, 20)));
    EXPECT_TRUE(red(drawable_at(60, 59)));
    EXPECT_TRUE(red(drawable_at(10, 60)));
    EXPECT_TRUE(red(drawable_at(10, 19)));

    EXPECT_EQ(glr::fg_surfaces_ensure(1), 0) << "no native-wide surface exists to be shaped like";
    EXPECT_EQ(glr::fg_surface_fbo(1), 0u);
}

// A trip sets the breaker up with the replay method's back-off (0.5 s base, 8 s most, 2 s window),
// counts the trip by its reason, and a second trip while backing off changes only the count and the
// reason. The ceiling is made at 15 and, with no generation planned yet, is not lowered.
TEST(FgHealth, TripSetsUpTheBreakerAndCountsReasons)
{
    Window w;
    ASSERT_TRUE(w.start());
    EXPECT_DOUBLE_EQ(glr::fg_trip("guest late"), 0.5);
    const FgBreaker b1 = *glr::fg_breaker();
    EXPECT_DOUBLE_EQ(b1.base, 0.5);
    EXPECT_DOUBLE_EQ(b1.max, 8.0);
    EXPECT_DOUBLE_EQ(b1.window, 2.0);
    EXPECT_EQ(b1.trips, 1u);
    EXPECT_STREQ(b1.last_reason, "guest late");
    EXPECT_DOUBLE_EQ(b1.rearm - b1.last_rearm, 0.0);

    EXPECT_DOUBLE_EQ(glr::fg_trip("queue backed up"), 0.5);
    const FgBreaker b2 = *glr::fg_breaker();
    EXPECT_EQ(b2.trips, 2u);
    EXPECT_STREQ(b2.last_reason, "queue backed up");
    EXPECT_DOUBLE_EQ(b2.rearm, b1.rearm);
    EXPECT_DOUBLE_EQ(b2.backoff, 0.5);
    EXPECT_EQ(fg_breaker_open(&b2, b2.rearm - 0.01), 0);
    EXPECT_EQ(fg_breaker_open(&b2, b2.rearm), 1);

    const glr::FgIndices ix = indices();
    EXPECT_EQ(ix.trip_late, 1u);
    EXPECT_EQ(ix.trip_bp, 1u);
    EXPECT_EQ(glr::fg_ceiling()->max, 15);
    EXPECT_EQ(glr::fg_ceiling()->current, 15);
}

} // namespace

// Temporal frame blending on a real context (Mesa llvmpipe, EGL pbuffer as the window) driven by a
// fake clock through the host's present-slot schedule: a 30 Hz guest at 60 presents per second
// gets two blended presents per guest frame at the slot times, the first capture blends with
// itself, the rates are validated; and the blend program (linear and change-adaptive, with gamma)
// matches a CPU reference written from the blend's maths within 1/255; the host's stepped clock
// (PSX_FRAME_BLEND_STEP) moves one guest period a frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "gpu/gr_backend.h"
#include "host/frame_blend_hooks.h"
#include "render/gl/gl_frame_blend.h"
#include "render/gl/gl_renderer_present.h"
#include "render/gl/gl_settings.h"
#include "tests/render/gl/gl_test_support.h"

namespace {

std::vector<uint16_t> g_vram(1024 * 512);

// The fake clock: microsecond ticks; every read moves it on by one tick so spinning ends, and a
// sleep moves it by the time asked for.
uint64_t g_now = 1000000;
uint64_t fake_now() { return g_now++; }
uint64_t fake_freq() { return 1000000; }
void fake_sleep(uint32_t us) { g_now += us; }

struct Swap {
    uint64_t at;
    uint8_t rgb[3];
};
std::vector<Swap> g_swaps;
int32_t g_w = 0, g_h = 0;

int no() { return 0; }
int no_take(char *, int) { return 0; }
void no_done(int) {}
void note_swap(int32_t w, int32_t h)
{
    Swap s{g_now, {}};
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(w / 2, h / 2, 1, 1, GL_RGB, GL_UNSIGNED_BYTE, s.rgb);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    g_swaps.push_back(s);
}
void no_present_done() {}
const GlPresentHostHooks kPresent = {no, no_take, no_done, no, no, note_swap, no_present_done, nullptr};

GlBlendHooks g_hooks;

struct Window {
    gltest::Headless gl;
    bool up = false;
    bool start(int32_t w, int32_t h)
    {
        std::string err;
        testing::internal::CaptureStdout();
        up = gl.start(g_vram.data(), 1, err, w, h);
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(up) << err;
        if (!gl.surface)
            return false;
        gl_present_set_host_hooks(&kPresent);
        g_hooks = *frame_blend_hooks_get();
        g_hooks.now = fake_now;
        g_hooks.frequency = fake_freq;
        g_hooks.sleep_us = fake_sleep;
        gl_frame_blend_set_hooks(&g_hooks);
        gl_renderer_set_display_aspect(4, 3);
        g_w = w;
        g_h = h;
        return up;
    }
    ~Window()
    {
        testing::internal::CaptureStdout();
        gl_renderer_set_interpolation(0, 60.0, 0.0, 60.0, 0);
        testing::internal::GetCapturedStdout();
        gl_renderer_set_interpolation_suspended(0);
        gl_frame_blend_set_hooks(nullptr);
        gl_present_set_host_hooks(nullptr);
        gl_renderer_set_post_gamma(1.0f);
        gl.stop();
    }
};

uint16_t grey555(int k) { return uint16_t(k | k << 5 | k << 10); }

void enable(double target, double source, int mode)
{
    testing::internal::CaptureStdout();
    gl_renderer_set_interpolation(1, 60.0, target, source, mode);
    testing::internal::GetCapturedStdout();
}

TEST(FrameBlend, ThirtyHertzSourceGetsTwoBlendedPresentsPerFrameAtTheSlots)
{
    Window win;
    ASSERT_TRUE(win.start(320, 240));
    enable(60.0, 30.0, 0);
    ASSERT_EQ(gl_renderer_interpolation_owns_cadence(), 1);
    const GpuRenderBackend &b = GL_BACKEND;
    b.set_draw_area(0, 0, 1023, 511);

    // Frame A (grey 8): the first capture blends with itself.
    b.fill_rect(0, 0, 320, 240, grey555(8));
    g_swaps.clear();
    const uint64_t t0 = g_now;
    gl_renderer_present_vram(0, 0, 320, 240, 0, 0);
    ASSERT_EQ(g_swaps.size(), 2u);
    // Slots of a 1/30 s span at 1/60 s spacing: half-way and at the end.
    EXPECT_NEAR(double(g_swaps[0].at), double(t0) + 1e6 / 60.0, 30.0);
    EXPECT_NEAR(double(g_swaps[1].at), double(t0) + 1e6 / 30.0, 30.0);
    EXPECT_GE(g_now, t0 + 33333) << "the interval returns at the span's end";
    const int a = 8 * 8; // the surfaces hold k x 8 / 255 (accurate blending)
    for (const Swap &s : g_swaps)
        EXPECT_NEAR(s.rgb[0], a, 1);

    // Frame B (grey 24): blended half-way at the first slot, fully B at the second.
    b.fill_rect(0, 0, 320, 240, grey555(24));
    g_swaps.clear();
    const uint64_t t1 = g_now;
    gl_renderer_present_vram(0, 0, 320, 240, 0, 0);
    ASSERT_EQ(g_swaps.size(), 2u);
    EXPECT_NEAR(double(g_swaps[0].at), double(t1) + 1e6 / 60.0, 30.0);
    EXPECT_NEAR(double(g_swaps[1].at), double(t1) + 1e6 / 30.0, 30.0);
    const int bb = 24 * 8;
    EXPECT_NEAR(g_swaps[0].rgb[0], std::lround(0.5 * a + 0.5 * bb), 1);
    EXPECT_NEAR(g_swaps[1].rgb[0], bb, 1);

    // Ten more guest frames: two presents each, spans back to back.
    g_swaps.clear();
    const uint64_t t2 = g_now;
    for (int i = 0; i < 10; i++) {
        b.fill_rect(0, 0, 320, 240, grey555(i + 1));
        gl_renderer_present_vram(0, 0, 320, 240, 0, 0);
    }
    EXPECT_EQ(g_swaps.size(), 20u);
    EXPECT_NEAR(double(g_now - t2), 10 * 1e6 / 30.0, 400.0);
    uint64_t swaps = 0;
    int32_t valid = 0;
    gl_renderer_interpolation_diag(nullptr, nullptr, &valid, nullptr, nullptr, &swaps);
    EXPECT_EQ(valid, 2);
    EXPECT_EQ(swaps, 24u);
    GlPresentRecord r{};
    ASSERT_EQ(gl_renderer_pres_get(gl_renderer_pres_total() - 1, &r), 1);
    EXPECT_EQ(r.path, 4);

    // Suspension hands presenting back to the present path and restarts from an empty capture.
    gl_renderer_set_interpolation_suspended(1);
    EXPECT_EQ(gl_renderer_interpolation_owns_cadence(), 0);
    g_swaps.clear();
    gl_renderer_invalidate_present();
    gl_renderer_present_vram(0, 0, 320, 240, 0, 0);
    EXPECT_EQ(g_swaps.size(), 1u);
    gl_renderer_interpolation_diag(nullptr, nullptr, &valid, nullptr, nullptr, nullptr);
    EXPECT_EQ(valid, 0);
}

TEST(FrameBlend, RatesAreValidated)
{
    struct Row {
        double host, target, source;
        uint32_t enabled;
        double stored_target;
    } rows[] = {
        {60, 1000, 1.0, 1, 1000}, {60, 1000.5, 30, 0, 0}, {60, 60, 1000.5, 0, 0},
        {60, 60, 0.5, 0, 0},      {75, 0, 30, 1, 75},     {50, 40, 59.94, 1, 59.94},
    };
    for (const Row &r : rows) {
        testing::internal::CaptureStdout();
        gl_renderer_set_interpolation(1, r.host, r.target, r.source, 0);
        const std::string out = testing::internal::GetCapturedStdout();
        uint32_t en = 9;
        double target = -1;
        gl_renderer_interpolation_diag(&en, nullptr, nullptr, nullptr, &target, nullptr);
        EXPECT_EQ(en, r.enabled) << r.target << " from " << r.source;
        EXPECT_DOUBLE_EQ(target, r.stored_target) << r.target << " from " << r.source;
        EXPECT_NE(out.find(r.enabled ? "blending enabled" : "blending disabled"), std::string::npos) << out;
    }
    testing::internal::CaptureStdout();
    gl_renderer_set_interpolation(0, 60, 0, 60, 0);
    testing::internal::GetCapturedStdout();
}

// The blend as its maths states it, in double precision, for one channel pair (0..1) of RGB.
double reference(const double prev[3], const double curr[3], int ch, double alpha, int mode, double gamma)
{
    double a = alpha;
    if (mode == 1) {
        double change = 0;
        for (int i = 0; i < 3; i++)
            change = std::max(change, std::fabs(curr[i] - prev[i]));
        double t = std::clamp((change - 0.08) / (0.20 - 0.08), 0.0, 1.0);
        const double safe = 1.0 - t * t * (3.0 - 2.0 * t);
        const double snap = alpha >= 0.5 ? 1.0 : 0.0;
        a = snap + (alpha - snap) * safe;
    }
    double c = prev[ch] + (curr[ch] - prev[ch]) * a;
    if (gamma > 0 && gamma != 1.0)
        c = std::pow(std::max(c, 0.0), 1.0 / gamma);
    return c;
}

GLuint solid_texture(const uint8_t rgb[3])
{
    GLuint t = 0;
    glGenTextures(1, &t);
    glBindTexture(GL_TEXTURE_2D, t);
    const uint8_t px[4] = {rgb[0], rgb[1], rgb[2], 255};
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, px);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glBindTexture(GL_TEXTURE_2D, 0);
    return t;
}

TEST(FrameBlend, BlendProgramMatchesTheCpuReference)
{
    Window win;
    ASSERT_TRUE(win.start(320, 240));
    enable(60.0, 30.0, 0);
    GL_BACKEND.fill_rect(0, 0, 320, 240, grey555(3));
    gl_renderer_present_vram(0, 0, 320, 240, 0, 0); // one capture, so the blended present may draw
    int32_t valid = 0;
    uint32_t enabled = 0;
    gl_renderer_interpolation_diag(&enabled, nullptr, &valid, nullptr, nullptr, nullptr);
    ASSERT_EQ(enabled, 1u);
    ASSERT_EQ(valid, 1);
    const uint8_t colours[][2][3] = {
        {{10, 200, 40}, {30, 180, 60}},   // small change: blends in both modes
        {{0, 0, 0}, {255, 255, 255}},     // large change: snaps in change-adaptive mode
        {{100, 50, 200}, {140, 50, 200}}, // change 0.157, inside the smoothstep
        {{77, 77, 77}, {77, 77, 77}},
    };
    int64_t checked = 0;
    for (const double gamma : {1.0, 2.2}) {
        gl_renderer_set_post_gamma(float(gamma));
        for (const auto &pair : colours) {
            const GLuint tp = solid_texture(pair[0]), tc = solid_texture(pair[1]);
            double p[3], c[3];
            for (int i = 0; i < 3; i++) {
                p[i] = pair[0][i] / 255.0;
                c[i] = pair[1][i] / 255.0;
            }
            for (const int mode : {0, 1})
                for (const double alpha : {0.0, 0.25, 0.49, 0.5, 0.75, 1.0}) {
                    g_swaps.clear();
                    ASSERT_EQ(interp_present_pair(tp, tc, alpha, mode), 1);
                    ASSERT_EQ(g_swaps.size(), 1u);
                    for (int ch = 0; ch < 3; ch++) {
                        const double want = reference(p, c, ch, alpha, mode, gamma) * 255.0;
                        EXPECT_NEAR(double(g_swaps[0].rgb[ch]), want, 1.0)
                            << "mode " << mode << " alpha " << alpha << " gamma " << gamma << " channel " << ch
                            << " prev " << int(pair[0][ch]) << " curr " << int(pair[1][ch]);
                        checked++;
                    }
                }
            glDeleteTextures(1, &tp);
            glDeleteTextures(1, &tc);
        }
    }
    EXPECT_EQ(checked, 2 * 4 * 2 * 6 * 3);
}

TEST(FrameBlend, WithoutTheHostHooksBlendingNeverTakesAFrame)
{
    Window win;
    ASSERT_TRUE(win.start(320, 240));
    gl_frame_blend_set_hooks(nullptr);
    enable(60.0, 30.0, 0);
    EXPECT_EQ(gl_renderer_interpolation_owns_cadence(), 0);
    g_swaps.clear();
    gl_renderer_present_vram(0, 0, 320, 240, 0, 0);
    EXPECT_EQ(g_swaps.size(), 1u) << "the present path shows the frame itself";
}

// A run that never blends holds no blend program; the first blended present builds it once.
TEST(FrameBlend, TheBlendProgramIsBuiltAtTheFirstBlendedPresent)
{
    Window win;
    ASSERT_TRUE(win.start(320, 240));
    GL_BACKEND.set_draw_area(0, 0, 1023, 511);
    GL_BACKEND.fill_rect(0, 0, 320, 240, grey555(8));
    gl_renderer_present_vram(0, 0, 320, 240, 0, 0);
    const int plain = gltest::live_objects().programs;
    ASSERT_GT(plain, 0) << "glIsProgram not reached";
    enable(60.0, 30.0, 0);
    gl_renderer_present_vram(0, 0, 320, 240, 0, 0);
    EXPECT_EQ(gltest::live_objects().programs, plain + 1);
    gl_renderer_present_vram(0, 0, 320, 240, 0, 0);
    EXPECT_EQ(gltest::live_objects().programs, plain + 1);
}

// PSX_FRAME_BLEND_STEP=1: the host's stepped clock in place of the machine's. It starts at one second;
// blending's waits move it at once to each slot and to the span's end, so every guest frame moves it
// one span on (give or take the microseconds its readings add) and makes its two presents, however
// fast or busy the machine is.
TEST(FrameBlend, SteppedClockMovesOneGuestPeriodAFrame)
{
    Window win;
    ASSERT_TRUE(win.start(320, 240));
    setenv("PSX_FRAME_BLEND_STEP", "1", 1);
    testing::internal::CaptureStderr();
    const GlBlendHooks *stepped = frame_blend_hooks_get();
    const std::string said = testing::internal::GetCapturedStderr();
    unsetenv("PSX_FRAME_BLEND_STEP");
    EXPECT_NE(said.find("(PSX_FRAME_BLEND_STEP, debug)"), std::string::npos) << said;
    gl_frame_blend_set_hooks(stepped);
    enable(60.0, 30.0, 0);
    const double f = double(stepped->frequency()), span = f / 30.0, us = f / 1e6;
    const uint64_t start = stepped->now();
    EXPECT_EQ(start, uint64_t(f));
    GL_BACKEND.set_draw_area(0, 0, 1023, 511);
    for (int i = 1; i <= 10; i++) {
        GL_BACKEND.fill_rect(0, 0, 320, 240, grey555(i));
        g_swaps.clear();
        gl_renderer_present_vram(0, 0, 320, 240, 0, 0);
        EXPECT_EQ(g_swaps.size(), 2u) << "frame " << i;
        const double at = double(stepped->now() - start);
        EXPECT_GE(at, i * span) << "frame " << i << " returns at its span's end";
        EXPECT_LE(at, i * span + 20 * us) << "frame " << i;
    }
    // A sleep adds the time asked for, a reading a microsecond.
    const uint64_t t = stepped->now();
    stepped->sleep_us(250);
    EXPECT_EQ(stepped->now() - t, uint64_t(251 * us));
}

} // namespace

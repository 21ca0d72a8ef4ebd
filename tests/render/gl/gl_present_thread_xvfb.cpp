// The present thread's OpenGL side in a real window, run by CTest under with_xvfb.sh: an SDL window with
// the renderer on its render thread and the present thread on (Mesa's llvmpipe). Frames drawn through
// the recording table go through the slots to the window and are read back from the X server; a
// window made larger between frames gets slots of its new size; a swap-interval change reaches the
// present thread's context; stopping ends the present thread and the render thread's own presents
// reach the window again. The same program is built once more under ThreadSanitizer.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "gpu/gr_backend.h"
#include "render/gl/gl_host.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/gl_renderer_present.h"
#include "render/gl/gl_settings.h"
#include "tests/app/x_screen.h"

namespace {

struct Stats {
    int active = 0, slots = 0;
    uint64_t submits = 0, presents = 0;
};

Stats present_thread()
{
    char buf[1024];
    const int n = gl_renderer_present_thread_json(buf, sizeof buf);
    EXPECT_GT(n, 0);
    const nlohmann::json j = nlohmann::json::parse("{" + std::string(buf) + "}")["present_thread"];
    return {j["active"].get<int>(), j["slots"].get<int>(), j["submits"].get<uint64_t>(),
            j["presents"].get<uint64_t>()};
}

// The colour a 15-bit VRAM word shows (the surfaces hold each 5-bit channel as k x 8).
uint32_t shown(uint16_t c)
{
    return uint32_t(c & 31u) << 3 << 16 | uint32_t((c >> 5) & 31u) << 3 << 8 | uint32_t((c >> 10) & 31u) << 3;
}

// Polls what the X server shows until `pass` holds or 15 s pass (a frame reaches the screen some time
// after its swap); the last reading stays in s.
template <typename F> bool screen_until(ScreenPixels &s, F pass)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    do {
        if (grab_root(s) && pass(s))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

// Pixels of the w x h window at the screen's top-left corner that are not c.
int64_t unlike(const ScreenPixels &s, int32_t w, int32_t h, uint32_t c)
{
    int64_t n = 0;
    for (int32_t y = 0; y < h && y < s.h; ++y)
        for (int32_t x = 0; x < w && x < s.w; ++x)
            n += s.rgb[size_t(y) * size_t(s.w) + size_t(x)] != c;
    return n;
}

class GlPresentThread : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
        setenv("LP_NUM_THREADS", "2", 0);
        SDL_SetMainReady();
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
        SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
        window = SDL_CreateWindow("present thread", 0, 0, 640, 480, SDL_WINDOW_OPENGL);
        ASSERT_NE(window, nullptr) << SDL_GetError();
        GL_BACKEND.init(vram.data());
        GL_BACKEND.set_scale(1);
        ASSERT_EQ(gl_renderer_init_context(window), 1);
        gl_renderer_set_display_aspect(4, 3);
        // The render thread runs only while OpenGL is the GPU core's backend.
        gr_install_backend_for_test(&GL_BACKEND, 1);
        gl_renderer_set_present_thread(1, 3);
        ASSERT_EQ(gl_renderer_render_thread_start(2), 1);
        ASSERT_EQ(gl_renderer_present_thread_active(), 1) << "the window's context can be shared";
    }
    void TearDown() override
    {
        gl_renderer_render_thread_stop();
        gl_renderer_set_present_thread(0, 3);
        gl_renderer_shutdown();
        if (window)
            SDL_DestroyWindow(window);
        SDL_Quit();
    }
    // One frame of one colour over the displayed area, presented and closed as the host frame does.
    static void frame(uint16_t colour)
    {
        const GpuRenderBackend *b = gl_backend_get();
        b->fill_rect(0, 0, 320, 240, colour);
        gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
        gl_renderer_render_thread_frame_boundary();
    }
    // Waits (at most 15 s) until the present thread has shown n frames in all.
    static bool presented(uint64_t n)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (present_thread().presents < n) {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    std::vector<uint16_t> vram = std::vector<uint16_t>(1024 * 512, 0);
    SDL_Window *window = nullptr;
};

TEST_F(GlPresentThread, FramesReachTheWindowThroughTheSlots)
{
    EXPECT_EQ(gl_backend_get(), &GL_RT_BACKEND);
    const Stats start = present_thread();
    EXPECT_EQ(start.slots, 3);
    const uint16_t colours[] = {0x001F, 0x03E0, 0x7C00, 0x7FFF, 0x4210, 0x0000, 0x5294};
    uint64_t n = start.presents;
    for (uint16_t c : colours) {
        SCOPED_TRACE(c);
        frame(c);
        ASSERT_TRUE(presented(++n)) << "the present thread showed the frame";
        ScreenPixels s;
        EXPECT_TRUE(screen_until(s, [&](const ScreenPixels &p) { return unlike(p, 640, 480, shown(c)) == 0; }))
            << unlike(s, 640, 480, shown(c)) << " window pixels are not the frame's colour";
    }
    const Stats end = present_thread();
    EXPECT_EQ(end.submits - start.submits, uint64_t(std::size(colours)));
    EXPECT_EQ(end.presents - start.presents, uint64_t(std::size(colours)));

    // Many frames in a row, more than there are slots (the render thread may drop stale presents):
    // the last one is what the window shows, and every slot submitted was shown.
    for (int i = 0; i < 60; ++i)
        frame(uint16_t(i & 1 ? 0x001F : 0x03E0));
    frame(0x7C00);
    ScreenPixels s;
    EXPECT_TRUE(screen_until(s, [](const ScreenPixels &p) { return unlike(p, 640, 480, shown(0x7C00)) == 0; }))
        << "the last of a burst of frames is what the window shows";
    gl_renderer_render_thread_sync("test_read");
    const Stats burst = present_thread();
    EXPECT_GT(burst.presents, n);
    ASSERT_TRUE(presented(burst.submits));
}

// After the window grows, the slots are made again at its size: the picture the present thread shows
// is pixel for pixel the one the renderer draws straight into the window (a slot of the old size
// stretched over the new one would blur the pattern's columns).
TEST_F(GlPresentThread, ALargerWindowGetsSlotsOfItsSize)
{
    frame(0x7C1F);
    ASSERT_TRUE(presented(1));
    SDL_SetWindowSize(window, 800, 600);
    SDL_PumpEvents();
    int w = 0, h = 0;
    SDL_GL_GetDrawableSize(window, &w, &h);
    ASSERT_EQ(w, 800);
    ASSERT_EQ(h, 600);
    // Green-only words (never the magenta above) in a pattern of one-word columns and rows.
    std::vector<uint16_t> pattern(320 * 240);
    for (size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = uint16_t(((i * 2654435761u) >> 11 & 31u) << 5);
    gl_backend_get()->vram_transfer_in(0, 0, 320, 240, pattern.data());
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    gl_renderer_render_thread_frame_boundary();
    ASSERT_TRUE(presented(2));
    const uint32_t magenta = shown(0x7C1F);
    ScreenPixels threaded;
    ASSERT_TRUE(screen_until(threaded, [&](const ScreenPixels &p) { return unlike(p, 800, 600, magenta) == 800 * 600; }))
        << "the patterned frame reached the larger window";

    gl_renderer_render_thread_stop();
    gl_renderer_invalidate_present();
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    auto same_window = [&](const ScreenPixels &p) {
        for (int32_t y = 0; y < 600; ++y)
            for (int32_t x = 0; x < 800; ++x)
                if (p.rgb[size_t(y) * size_t(p.w) + size_t(x)] != threaded.rgb[size_t(y) * size_t(threaded.w) + size_t(x)])
                    return false;
        return true;
    };
    ScreenPixels direct;
    EXPECT_TRUE(screen_until(direct, same_window)) << "the present thread's picture is the renderer's own";
}

TEST_F(GlPresentThread, SwapIntervalChangeAndStopHandTheSwapsBack)
{
    gl_renderer_set_swap_interval(0);
    frame(0x001F);
    ASSERT_TRUE(presented(1));
    gl_renderer_render_thread_stop();
    EXPECT_EQ(gl_renderer_present_thread_active(), 0);
    EXPECT_EQ(present_thread().active, 0);
    EXPECT_EQ(gl_backend_get(), &GL_BACKEND);
    // The renderer's own presents show in the window again.
    const uint64_t swaps = gl_host_sdl_swaps();
    GL_BACKEND.fill_rect(0, 0, 320, 240, 0x7C1F);
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    EXPECT_EQ(gl_host_sdl_swaps(), swaps + 1);
    ScreenPixels s;
    EXPECT_TRUE(screen_until(s, [](const ScreenPixels &p) { return unlike(p, 640, 480, shown(0x7C1F)) == 0; }))
        << unlike(s, 640, 480, shown(0x7C1F)) << " window pixels are not the last present's colour";
    gl_renderer_set_swap_interval(1);
}

} // namespace

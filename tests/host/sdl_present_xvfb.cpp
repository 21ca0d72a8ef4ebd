// The software present path for real, run by CTest under with_xvfb.sh: an SDL2 window and 2D renderer
// show a frame drawn through the GPU's command ports, a screenshot request writes it as a PNG, and an
// independent decoder (python3 with zlib) must read back exactly the GPU's scan-out of that frame
// (the displayed-pixel read-out at scale 1, the software rasteriser's high-resolution scan-out at
// scale 2), stretched over the window by the 4:3 logical presentation.
#include <SDL.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture.h"
#include "debug/debug_server.h"
#include "gpu/gpu.h"
#include "gpu/gpu_vram_dirty.h"
#include "gpu/gr_backend.h"
#include "gpu/sw_renderer.h"
#include "host/display_cadence.h"
#include "host/host_frame.h"
#include "host/host_video.h"
#include "host/host_window.h"
#include "host/present_ring.h"
#include "host/sdl_present.h"
#include "host_test_support.h"

namespace {

void gp0(std::initializer_list<uint32_t> words)
{
    for (uint32_t w : words)
        gpu_write_gp0(w);
}

// NTSC display of 320 dots at VRAM (0, 0), lines y1..y2 of the frame, enabled.
void display_320(uint32_t y1, uint32_t y2)
{
    gpu_write_gp1(0x08000001u);
    gpu_write_gp1(0x06000000u | (3168u << 12) | 608u);
    gpu_write_gp1(0x07000000u | (y2 << 10) | y1);
    gpu_write_gp1(0x05000000u);
    gpu_write_gp1(0x03000000u);
}

// A scene with flat fills, a shaded triangle, a flat rectangle and a line.
void draw_scene()
{
    gp0({0xE3000000u, 0xE4000000u | (511u << 10) | 1023u, 0xE5000000u});
    gp0({0x02303030u, 0x00000000u, (240u << 16) | 320u}); // background
    gp0({0x020000F8u, 0x00000000u, (40u << 16) | 64u});   // red block top left
    gp0({0x30FF0000u, (10u << 16) | 100u, 0x0000FF00u, (200u << 16) | 40u, 0x000000FFu,
         (180u << 16) | 300u}); // shaded triangle
    gp0({0x6000F0F0u, (150u << 16) | 200u, (50u << 16) | 90u}); // flat rectangle
    gp0({0x40FFFFFFu, (230u << 16) | 0u, (5u << 16) | 319u});    // line
}

class SdlPresentXvfb : public ::testing::Test {
protected:
    SDL_Window *window = nullptr;

    void open(int scale)
    {
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << "no display: " << SDL_GetError();
        host_video_reset();
        HostVideoState &v = host_video_state();
        v.video_scale = scale;
        v.video_aa = 0; // nearest: every window pixel is one scan-out pixel
        display_cadence_reset();
        host_frame_reset();
        sdl_present_shutdown();
        g_headless = false;
        // Screenshots go inside the debug output folder: the scratch folders are in this one.
        std::filesystem::create_directories(shot_folder());
        debug_server_set_output_folder(shot_folder());
        window = SDL_CreateWindow("velmorath present test", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                  640 * scale, 480 * scale, 0);
        ASSERT_NE(window, nullptr) << SDL_GetError();
        host_window_set(window);
        ASSERT_EQ(ensure_sw_sdl_present(), 0);
        ASSERT_NE(sdl_present_renderer(), nullptr);
        int lw = 0, lh = 0;
        SDL_RenderGetLogicalSize(sdl_present_renderer(), &lw, &lh);
        EXPECT_EQ(lw, 640 * scale);
        EXPECT_EQ(lh, 480 * scale);
        refresh_host_display_cadence(1, 1);
        g_frame_period_ms = 0.0; // run as fast as possible

        gr_set_backend(0);
        gr_set_scale(scale);
        gpu_vram_dirty_reset();
        gpu_init();
    }

    void TearDown() override
    {
        sdl_present_shutdown();
        if (SDL_Renderer *r = host_window_sw_renderer())
            SDL_DestroyRenderer(r);
        host_window_set_sw_renderer(nullptr);
        host_window_set(nullptr);
        if (window)
            SDL_DestroyWindow(window);
        gr_set_scale(1);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }

    static std::filesystem::path shot_folder() { return cfgtest::scratch_root(); }

    // Runs one host frame with a screenshot request (named inside the output folder, as the debug
    // server names it) and decodes the file.
    hosttest::DecodedPng frame_with_screenshot(const std::filesystem::path &path)
    {
        const uint32_t seq = present_shot_seq();
        EXPECT_EQ(present_shot_request(path.lexically_relative(shot_folder()).c_str()), 1);
        HostFrameResult result;
        sdl_vblank_present_body(&result);
        EXPECT_EQ(result.skipped, 0);
        EXPECT_EQ(present_shot_seq(), seq + 1) << "the presenter completed the request";
        EXPECT_EQ(present_shot_ok(), 1);
        return hosttest::read_png(path);
    }
};

// Compares the window picture with the scan-out (sw x sh ARGB) stretched by k into the rectangle
// at (0, top); rows outside it must be black.
void expect_picture(const hosttest::DecodedPng &png, const std::vector<uint32_t> &scan, int sw, int sh, int k, int top)
{
    int bad = 0;
    for (uint32_t y = 0; y < png.height && bad < 10; ++y) {
        for (uint32_t x = 0; x < png.width && bad < 10; ++x) {
            const uint8_t *p = &png.rgb[(size_t(y) * png.width + x) * 3];
            uint32_t want = 0;
            const int sy = (int(y) - top);
            if (sy >= 0 && sy < sh * k)
                want = scan[size_t(sy / k) * size_t(sw) + x / uint32_t(k)] & 0xFFFFFF;
            const uint32_t got = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
            if (got != want) {
                ADD_FAILURE() << "pixel " << x << "," << y << ": got " << std::hex << got << " want " << want;
                bad++;
            }
        }
    }
}

TEST_F(SdlPresentXvfb, ScreenshotMatchesTheSoftwareScanOut)
{
    open(1);
    display_320(16, 256);
    draw_scene();
    const std::filesystem::path dir = hosttest::scratch_dir();
    const hosttest::DecodedPng png = frame_with_screenshot(dir / "shot.png");
    ASSERT_TRUE(png.ok) << png.message;
    ASSERT_EQ(png.width, 640u);
    ASSERT_EQ(png.height, 480u);

    // At scale 1 the picture is the GPU's displayed-pixel read-out (VRAM through the screen colour
    // model), one dot per window pixel pair.
    GpuDisplayInfo di;
    gpu_get_display_info(&di);
    std::vector<uint32_t> scan(320 * 240);
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x)
            scan[size_t(y) * 320 + size_t(x)] = gpu_display_pixel_argb(&di, x, y);
    expect_picture(png, scan, 320, 240, 2, 0);
    EXPECT_EQ(sdl_present_count(), 1u);

    PresentRingEntry e;
    ASSERT_EQ(present_ring_get(present_ring_total() - 1, &e), 1);
    EXPECT_EQ(e.kind, kPresentNative43) << "the boot hold shows native 4:3 until the game starts";
    EXPECT_EQ(e.presented_width, 320);
}

TEST_F(SdlPresentXvfb, ShortPictureAtScaleTwoIsCentredInTheLogicalHeight)
{
    open(2);
    display_320(16, 240); // 224 lines
    GpuDisplayInfo di;
    gpu_get_display_info(&di);
    ASSERT_EQ(di.height, 224);
    draw_scene();
    const std::filesystem::path dir = hosttest::scratch_dir();
    const hosttest::DecodedPng png = frame_with_screenshot(dir / "shot.png");
    ASSERT_TRUE(png.ok) << png.message;
    ASSERT_EQ(png.width, 1280u);
    ASSERT_EQ(png.height, 960u);

    // 224 lines at scale 2 fill 896 of the 960 logical lines, 32 black lines above and below.
    std::vector<uint32_t> scan(640 * 448);
    ASSERT_EQ(sw_render_display_hires(scan.data(), 640 * 4, 0, 0, 320, 224), 640 * 448);
    expect_picture(png, scan, 640, 448, 2, 32);
}

TEST_F(SdlPresentXvfb, OneBlankPerDisplayOffPeriod)
{
    open(1);
    display_320(16, 256);
    draw_scene();
    HostFrameResult result;
    gpu_write_gp1(0x03000001u);
    const uint64_t p0 = sdl_present_count();
    for (int i = 0; i < 3; ++i)
        sdl_vblank_present_body(&result);
    EXPECT_EQ(sdl_present_count(), p0 + 1) << "one blank for the whole off period";
    gpu_write_gp1(0x03000000u);
    sdl_vblank_present_body(&result);
    EXPECT_EQ(sdl_present_count(), p0 + 2);
    gpu_write_gp1(0x03000001u);
    sdl_vblank_present_body(&result);
    sdl_vblank_present_body(&result);
    EXPECT_EQ(sdl_present_count(), p0 + 3) << "a new off period shows a new blank";
}

TEST_F(SdlPresentXvfb, ScreenshotThatCannotBeWrittenCompletesWithFailure)
{
    open(1);
    display_320(16, 256);
    draw_scene();
    const std::filesystem::path dir = hosttest::scratch_dir();
    // A file where the picture's folder would have to be.
    std::fclose(std::fopen((dir / "blocker").c_str(), "w"));
    const std::filesystem::path shot = (dir / "blocker" / "shot.png").lexically_relative(shot_folder());
    const uint32_t seq = present_shot_seq();
    ASSERT_EQ(present_shot_request(shot.c_str()), 1);
    const std::string err = hosttest::capture([] {
                                HostFrameResult result;
                                sdl_vblank_present_body(&result);
                                return 0;
                            }).err;
    EXPECT_EQ(present_shot_seq(), seq + 1) << "the sequence still advances";
    EXPECT_EQ(present_shot_ok(), 0);
    EXPECT_NE(err.find("velmorath: screenshot not written: " + (dir / "blocker" / "shot.png").string()),
              std::string::npos)
        << err;
}

TEST_F(SdlPresentXvfb, PanelRefreshIsMeasuredFromTheWindowsDisplay)
{
    open(1);
    // Xvfb reports one mode; whatever its refresh, the measurement is recorded and throttled.
    EXPECT_GE(g_host_refresh_display_idx, 0);
    EXPECT_NE(g_host_refresh_last_probe_ms, 0u);
    const uint64_t probe = g_host_refresh_last_probe_ms;
    refresh_host_display_cadence(0, 0);
    EXPECT_EQ(g_host_refresh_last_probe_ms, probe) << "a second measurement within a second is skipped";
}

} // namespace

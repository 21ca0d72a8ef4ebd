// The replaced textures on screen: a window under a virtual X server, the OpenGL renderer at scale 4,
// the guest draw program from the test disc and the scenario's CRC-32-keyed pack. The first run
// queues the decodes, the second draws the replacements; the scaled surface under the first sprite
// must hold the pack image (ImageMagick's pixels of px.png) where it is opaque, the picture below
// where it is transparent, and, once the session is shut down, the console's own texels again; with
// the render thread off and on. The pictures are written as PNGs beside the test.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "app/machine.h"
#include "debug/png_writer.h"
#include "devices/cdrom/iso_reader.h"
#include "gpu/gpu.h"
#include "gpu/gr_backend.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/gl_renderer_present.h"
#include "render/gl/rt_ring.h"
#include "tests/runtime/core/interp_test_support.h"
#include "textures/gpu_hd_textures.h"
#include "textures/hd_texture_pack.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kMailbox = 0x80180000u;
constexpr uint32_t kMagic = 0x7E47D0E5u;
constexpr int kScale = 4;

std::vector<uint8_t> file_bytes(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Words of the scenario's data, as hd_guest_data.c lists them.
std::vector<uint16_t> scenario_words(const std::string &name)
{
    std::ifstream in(fs::path(VM_HD_SCENARIO) / "hd_guest_data.c");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t at = text.find("const uint16_t " + name + "[");
    std::vector<uint16_t> out;
    if (at == std::string::npos)
        return out;
    size_t p = text.find('{', at) + 1;
    const size_t end = text.find('}', p);
    while (p < end) {
        out.push_back(uint16_t(std::strtoul(text.c_str() + p, nullptr, 10)));
        p = text.find(',', p);
        if (p == std::string::npos || p > end)
            break;
        ++p;
    }
    return out;
}

class HdTexturesGl : public ::testing::Test {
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
        window = SDL_CreateWindow("hd textures", 0, 0, 320 * kScale, 240 * kScale, SDL_WINDOW_OPENGL);
        ASSERT_NE(window, nullptr) << SDL_GetError();
        machine_assemble();
        interp_test_reset(cpu);
        gpu_init();
        GL_BACKEND.init(gpu_get_vram_ptr());
        GL_BACKEND.set_scale(kScale);
        ASSERT_EQ(gl_renderer_init_context(window), 1);
        gr_set_backend(1);
        gpu_hd_textures_bind_vram(gpu_get_vram_ptr());
    }
    void TearDown() override
    {
        gl_renderer_render_thread_stop();
        gpu_hd_textures_shutdown();
        gr_set_backend(0);
        gl_renderer_shutdown();
        if (window)
            SDL_DestroyWindow(window);
        SDL_Quit();
    }
    ::testing::AssertionResult run()
    {
        PS1::ISOReader disc;
        std::string err;
        if (!disc.Open(VM_HD_DISC_CUE, err))
            return ::testing::AssertionFailure() << err;
        std::vector<uint8_t> exe(disc.GetFileSize("HDDRAWS.EXE"));
        if (exe.empty() || disc.ReadFile("HDDRAWS.EXE", exe.data(), exe.size()) != exe.size())
            return ::testing::AssertionFailure() << "HDDRAWS.EXE: not readable from the disc";
        const fs::path path = fs::path(VM_TEST_BINARY_DIR) / "hd_gl_boot.exe";
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(exe.data()), std::streamsize(exe.size()));
        ram_store_word(kMailbox, 0);
        if (!interp_test_load_exe(cpu, path.c_str(), err))
            return ::testing::AssertionFailure() << err;
        psx_scheduler_run(&cpu);
        if (ram_word_at(kMailbox) != kMagic)
            return ::testing::AssertionFailure() << "the program did not finish";
        return ::testing::AssertionSuccess();
    }
    // The scaled surface of VRAM (0, 0)..(w, h), as 8-bit RGB rows; also saved as a PNG.
    std::vector<uint8_t> surface(int32_t w, int32_t h, const std::string &png)
    {
        std::vector<uint32_t> argb(size_t(w * kScale) * size_t(h * kScale));
        int32_t ow = 0, oh = 0;
        EXPECT_GT(gl_renderer_read_display_hires(0, 0, w, h, argb.data(), int32_t(argb.size()), &ow, &oh), 0);
        EXPECT_EQ(ow, w * kScale);
        EXPECT_EQ(oh, h * kScale);
        std::vector<uint8_t> rgb;
        for (uint32_t p : argb) {
            rgb.push_back(uint8_t(p >> 16));
            rgb.push_back(uint8_t(p >> 8));
            rgb.push_back(uint8_t(p));
        }
        std::string err;
        EXPECT_TRUE(png_save_rgb((fs::path(VM_TEST_BINARY_DIR) / png).c_str(), rgb.data(), uint32_t(ow), uint32_t(oh), err))
            << err;
        return rgb;
    }
    // Runs the program until two runs in a row find the same number of replacements ready (the worker
    // may be slow on a loaded machine), so that the last run drew every one. before_run() runs before
    // each run (the render thread's frame boundary in its test).
    void run_until_replaced(void (*before_run)())
    {
        char err[256];
        ASSERT_EQ(gpu_hd_textures_configure((fs::path(VM_HD_SCENARIO) / "beetle").c_str(), 1, 0, err, sizeof err), 1)
            << err;
        before_run();
        ASSERT_TRUE(run());
        HdTexturesDiag diag;
        gpu_hd_textures_get_diag(&diag);
        // The first run queues the decodes: sprite 1 shows the console's texels, the picture a
        // transparent replacement texel must keep later (a later sprite of the same texture may
        // already find its image decoded).
        EXPECT_GE(diag.matched_draws, 1u);
        uint64_t previous = 0;
        for (int i = 0; i < 100; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const uint64_t before = diag.ready_draws;
            before_run();
            ASSERT_TRUE(run());
            gpu_hd_textures_get_diag(&diag);
            const uint64_t ready = diag.ready_draws - before;
            if (ready > 0 && ready == previous)
                break;
            previous = ready;
        }
        ASSERT_GE(diag.ready_draws, 1u);
        EXPECT_GE(diag.applied_draws, 1u);
    }

    // Sprite 1: 64 x 64 texels at (0, 0), the 13 x 7 image spread over the whole upload. Where the
    // image is opaque the surface must hold it; where it is transparent, the picture below, the same
    // for the whole sprite: the console's texels when the first run drew them, or nothing (black)
    // when the sprite's image was already decoded at its first draw (a loaded machine can stall
    // the program between the decode request and the sprite). A sprite whose two triangles disagree
    // fails either way.
    void expect_replaced_sprite(const std::string &png)
    {
        const std::vector<uint8_t> shot = surface(320, 240, png);
        const std::vector<uint8_t> image = file_bytes(fs::path(VM_TEXTURE_FIXTURES) / "img/px.rgba");
        ASSERT_EQ(image.size(), 13u * 7u * 4u);
        const std::vector<uint16_t> tex = scenario_words("hd_t4"), clut = scenario_words("hd_clut_a");
        ASSERT_EQ(tex.size(), 16u * 64u);
        auto cell = [&](double u, double v) {
            const int ix = std::clamp(int(u / 64.0 * 13.0), 0, 12), iy = std::clamp(int(v / 64.0 * 7.0), 0, 6);
            return &image[size_t(iy * 13 + ix) * 4];
        };
        auto native = [&](double u, double v) {
            const int tu = std::clamp(int(u), 0, 63), tv = std::clamp(int(v), 0, 63);
            return clut[(tex[size_t(tv * 16 + tu / 4)] >> ((tu & 3) * 4)) & 15];
        };
        auto widened = [](uint16_t c, int k) { return ((c >> (5 * k)) & 31) * 255 / 31; };
        struct Tally {
            int checked = 0, exact = 0, below = 0, below_exact = 0, bad = 0;
            std::string first_bad;
        };
        auto tally = [&](bool native_below) {
            // The colour expected with the image sampled at (iu, iv) and the console's texel at (nu, nv),
            // and whether it is the pack image's.
            auto expected_at = [&](double iu, double iv, double nu, double nv, int out[3]) {
                const uint8_t *c = cell(iu, iv);
                const uint16_t n = native(nu, nv);
                const bool replaced = c[3] != 0 && n != 0;
                for (int k = 0; k < 3; ++k)
                    out[k] = replaced ? c[k] : native_below ? widened(n, k) : 0;
                return replaced;
            };
            Tally t;
            const int W = 320 * kScale;
            for (int y = 0; y < 64 * kScale; ++y) {
                for (int x = 0; x < 64 * kScale; ++x) {
                    const double u = (x + 0.5) / kScale, v = (y + 0.5) / kScale;
                    const uint8_t *got = &shot[size_t(y * W + x) * 3];
                    auto same = [&](const int want[3], int tol) {
                        return std::abs(got[0] - want[0]) <= tol && std::abs(got[1] - want[1]) <= tol &&
                               std::abs(got[2] - want[2]) <= tol;
                    };
                    int want[3];
                    const bool replaced = expected_at(u, v, u, v, want);
                    // The console's 5-bit colours come through GL's 8-bit surface within a step.
                    const int tol = replaced ? 0 : 9;
                    ++(replaced ? t.checked : t.below);
                    if (same(want, tol)) {
                        ++(replaced ? t.exact : t.below_exact);
                        continue;
                    }
                    // A pixel on a texel or image-cell edge may take its neighbour's colour; the image
                    // cell and the console's texel may each be the neighbour's.
                    bool ok = false;
                    const double steps[3] = {-0.3, 0.0, 0.3};
                    for (int k = 0; k < 81 && !ok; ++k) {
                        int near[3];
                        const bool r = expected_at(u + steps[k % 3], v + steps[k / 3 % 3], u + steps[k / 9 % 3],
                                                   v + steps[k / 27], near);
                        ok = same(near, r ? 0 : 9);
                    }
                    if (!ok && t.bad < 12)
                        t.first_bad += " (" + std::to_string(x) + "," + std::to_string(y) +
                                       ")=" + std::to_string(got[0]) + "," + std::to_string(got[1]) + "," +
                                       std::to_string(got[2]);
                    t.bad += !ok;
                }
            }
            return t;
        };
        const Tally drawn = tally(true), empty = tally(false);
        const bool native_below = drawn.below_exact >= empty.below_exact;
        const Tally &t = native_below ? drawn : empty;
        EXPECT_GT(t.checked, 40000);
        EXPECT_GT(t.exact, t.checked * 95 / 100) << "pixels of exactly the pack image's colour";
        EXPECT_GT(t.below, 1000);
        EXPECT_GT(t.below_exact, t.below * 95 / 100) << "transparent replacement texels that kept the picture below";
        EXPECT_EQ(t.bad, 0) << "pixels that are neither the pack image nor the picture below:" << t.first_bad;
        std::printf("replaced sprite: %d pixels checked, %d exactly the pack image's colour; %d under transparent "
                    "texels, %d exactly the picture below (%s)\n",
                    t.checked, t.exact, t.below, t.below_exact, native_below ? "the console's texels" : "nothing");
    }

    // Without the pack the console's texels come back.
    void expect_original_sprite(const std::string &png)
    {
        const std::vector<uint8_t> plain = surface(320, 240, png);
        const std::vector<uint16_t> tex = scenario_words("hd_t4"), clut = scenario_words("hd_clut_a");
        ASSERT_EQ(tex.size(), 16u * 64u);
        const int W = 320 * kScale;
        int checked = 0, bad = 0;
        for (int y = 0; y < 64 * kScale; y += 3) {
            for (int x = 0; x < 64 * kScale; x += 3) {
                const int tu = x / kScale, tv = y / kScale;
                const uint16_t c = clut[(tex[size_t(tv * 16 + tu / 4)] >> ((tu & 3) * 4)) & 15];
                if (c == 0)
                    continue;
                const uint8_t *got = &plain[size_t(y * W + x) * 3];
                const int want[3] = {(c & 31) * 255 / 31, ((c >> 5) & 31) * 255 / 31, ((c >> 10) & 31) * 255 / 31};
                ++checked;
                for (int k = 0; k < 3; ++k)
                    bad += std::abs(int(got[k]) - want[k]) > 9;
            }
        }
        EXPECT_GT(checked, 1000);
        EXPECT_EQ(bad, 0) << "pixels that are not the console's texels";
    }
    SDL_Window *window = nullptr;
    CPUState cpu{};
};

TEST_F(HdTexturesGl, ReplacedTexturesShowAtScaleFourAndTheOriginalsWithoutThePack)
{
    run_until_replaced([] {});
    expect_replaced_sprite("hd_replaced_scale4.png");
    gpu_hd_textures_shutdown();
    ASSERT_TRUE(run());
    expect_original_sprite("hd_original_scale4.png");
}

// The render thread draws into its own copy of VRAM: the session follows that buffer and gets the
// tracking notes on that thread, after the uploads they describe, so the replacements are found there.
TEST_F(HdTexturesGl, ReplacedTexturesShowWithTheRenderThreadOn)
{
    ASSERT_EQ(gl_renderer_render_thread_start(2), 1);
    RenderThreadStats before{};
    rt_get_stats(&before);
    // Each run is recorded and drawn on the render thread; the diagnostics take the context back,
    // the frame boundary before the next run hands it over again.
    run_until_replaced(gl_renderer_render_thread_frame_boundary);
    RenderThreadStats after{};
    rt_get_stats(&after);
    EXPECT_GT(after.records, before.records + 100) << "the draws were not recorded for the render thread";
    expect_replaced_sprite("hd_replaced_scale4_render_thread.png");
    gpu_hd_textures_shutdown();
    gl_renderer_render_thread_frame_boundary();
    ASSERT_TRUE(run());
    expect_original_sprite("hd_original_scale4_render_thread.png");
    gl_renderer_render_thread_stop();
}

// What the render thread's draw queries saw: their thread and the VRAM they were matched against.
struct QueriesSeen {
    std::atomic<int> draws{0}, on_main{0}, public_vram{0};
    const uint16_t *public_buffer = nullptr;
    std::thread::id main;
};
QueriesSeen g_seen;

// With the render thread on, the draws are matched on that thread against its own copy of VRAM (the
// GPU core's buffer is written by the main thread meanwhile), and the uploads are tracked there too.
TEST_F(HdTexturesGl, TheRenderThreadMatchesDrawsAgainstItsOwnVram)
{
    HdTexturePack *pack = nullptr;
    char err[256];
    ASSERT_EQ(hd_texture_pack_create((fs::path(VM_HD_SCENARIO) / "beetle").c_str(), &pack, err, sizeof err), 1)
        << err;
    g_seen.public_buffer = gpu_get_vram_ptr();
    g_seen.main = std::this_thread::get_id();
    GpuHdTexturesTap tap;
    tap.beetle = pack;
    tap.on_draw = [](const HdTextureDrawQuery &q, int, void *) {
        ++g_seen.draws;
        g_seen.on_main += std::this_thread::get_id() == g_seen.main;
        g_seen.public_vram += q.vram == g_seen.public_buffer;
    };
    gl_renderer_set_hd_texture_mode(1);
    gpu_hd_textures_install_for_test(&tap);
    ASSERT_EQ(gl_renderer_render_thread_start(2), 1);
    ASSERT_TRUE(run());
    gl_renderer_render_thread_sync("hd test");
    EXPECT_GE(g_seen.draws.load(), 10);
    EXPECT_EQ(g_seen.on_main.load(), 0) << "draws queried on the main thread";
    EXPECT_EQ(g_seen.public_vram.load(), 0) << "draws matched against the GPU core's buffer";
    EXPECT_GE(hd_texture_pack_tracking_upload_count(pack), 1u);
    gl_renderer_render_thread_stop();
    gpu_hd_textures_install_for_test(nullptr);
    gl_renderer_set_hd_texture_mode(0);
    hd_texture_pack_destroy(pack);
}

} // namespace

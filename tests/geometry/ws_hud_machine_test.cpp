// End to end: a cross-compiled program loaded from a test disc draws one frame as a game does,
// through an ordering table sent by linked-list DMA: a 2D background over the whole screen, a
// 3D object projected by the GTE and a HUD in the front slot. Its game.toml asks for 16:9 with
// automatic UI. At 16:9 (projection mode) the background still spans the screen (the presentation
// stretches it over the wide picture), the GTE narrows the object so it keeps its shape when
// stretched, and the pre-pass finds the HUD and keeps it at 4:3 proportions anchored to its edge of
// the screen. Pictures go to ws2-shots/ in the test's build folder from the software renderer and
// from the OpenGL renderer (on llvmpipe). With widescreen off the picture is the console's.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/config_handoff.h"
#include "app/machine.h"
#include "app/startup_context.h"
#include "debug/png_writer.h"
#include "geometry/gte.h"
#include "geometry/widescreen.h"
#include "gpu/gpu.h"
#include "gpu/gr_backend.h"
#include "render/gl/gl_post.h"
#include "render/gl/gl_renderer_present.h"
#include "render/gl/gl_settings.h"
#include "runtime/config/game_config.h"
#include "runtime/core/machine.h"
#include "tests/devices/cdrom/disc_boot_file.h"
#include "tests/render/gl/gl_test_support.h"
#include "tests/runtime/core/interp_test_support.h"
#include "tests/test_temp.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kMailbox = 0x80180000u;
constexpr uint32_t kMagic = 0x57D5CE2Eu;

// 15-bit colours of the program's HUD (24-bit colour >> 3 per channel).
constexpr uint16_t kPanel = 0x18C6, kHealth = 0x0300, kPip = 0x039C, kBox = 0x7100;

// A fresh folder of the test's own, removed by its TearDown.
fs::path scratch() { return vmtest::make_temp_dir("velmorath-ws-hud-"); }

void write_text(const fs::path &p, const std::string &text)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

using Picture = std::vector<uint16_t>; // the 320 x 240 display

// The program resets the GPU and draws its frame before the first VBlank; the reset takes the context
// to the main thread (as every renderer reset does), and the host frame would give it back at the
// next frame boundary. This table is the render thread's recording table with that boundary right
// after the reset, so that the frame is drawn on the render thread.
GpuRenderBackend g_rt_table{};

void init_then_boundary(uint16_t *vram)
{
    GL_RT_BACKEND.init(vram);
    gl_renderer_render_thread_frame_boundary();
}

class WsHud : public ::testing::Test {
protected:
    CPUState cpu{};
    int32_t wide_read_scale = 1; // the OpenGL renderer's internal scale: the native-wide read-out's
    fs::path dir = scratch();
    fs::path exe_path = dir / "MAIN.EXE";

    void SetUp() override
    {
        std::string err;
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(disctest::boot_file_from_disc(VM_WS_HUD_DISC_CUE, bytes, err)) << err;
        write_text(exe_path, std::string(bytes.begin(), bytes.end()));
    }
    void TearDown() override
    {
        gpu_ws_reset_for_tests();
        gte_set_display_aspect(4, 3);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    VelmorathV4::GameConfig config(const char *aspect, const char *widescreen_extra = "")
    {
        write_text(dir / "licenses" / "velmorath-LICENSE", "");
        write_text(dir / "seeds.txt", "");
        write_text(dir / "game.toml", std::string("[game]\nname = 'Hud'\nexe = 'MAIN.EXE'\n"
                                                  "load_address = '80010000'\nentry_pc = '80010000'\n"
                                                  "text_size = '1000'\nstack_base = '801FFFF0'\n\n"
                                                  "[recompiler]\nseeds = 'seeds.txt'\n\n[video]\naspect_ratio = \"") +
                                          aspect + "\"\n\n[widescreen]\nfull_2d = true\nauto_ui_squash = true\n" +
                                          widescreen_extra);
        return VelmorathV4::load_game_config(dir / "game.toml");
    }

    // The program under the whole machine; live = the widescreen layer registered (else the inert
    // table). The picture is read from the GPU's VRAM, or from the OpenGL renderer's when gl is given.
    // mode_override: the widescreen mode instead of the one the aspect implies; backdrop_gate: the
    // widescreen layer's backdrop classification forced (its debug gate mode), 0 leaves it alone.
    // render_thread: the OpenGL renderer draws on its render thread, each VBlank a frame boundary (the
    // thread stays on for the caller to stop; the pictures are read through its guard).
    Picture run(const VelmorathV4::GameConfig *cfg, bool live, gltest::Headless *gl = nullptr, int mode_override = -1,
                Picture *wide = nullptr, int32_t *wide_w = nullptr, int32_t backdrop_gate = 0,
                bool render_thread = false)
    {
        machine_assemble();
        if (!live)
            psx_machine_set_widescreen(nullptr);
        gpu_ws_reset_for_tests();
        interp_test_reset(cpu);
        gpu_init();
        if (gl)
            gr_install_backend_for_test(&GL_BACKEND, 1);

        if (cfg) {
            StartupContext ctx;
            testing::internal::CaptureStdout();
            hand_off_game_config(ctx, *cfg);
            testing::internal::GetCapturedStdout();
            const int num = cfg->runtime.aspect_num, den = cfg->runtime.aspect_den;
            const int mode = mode_override >= 0 ? mode_override : (num * 3 != den * 4 ? 1 : 0);
            gte_set_display_aspect(mode ? num : 4, mode ? den : 3);
            gpu_ws_configure(num, den, 0, 0, mode);
            if (backdrop_gate)
                gpu_ws_set_backdrop_debug_gate(backdrop_gate, 0, 0, 0);
        }
        std::string err;
        EXPECT_TRUE(interp_test_load_exe(cpu, exe_path.c_str(), err)) << err;
        if (gl && render_thread) {
            EXPECT_EQ(gl_renderer_render_thread_start(2), 1);
            g_rt_table = GL_RT_BACKEND;
            g_rt_table.init = init_then_boundary;
            gr_install_backend_for_test(&g_rt_table, 1);
            gpu_set_vblank_callback(gl_renderer_render_thread_frame_boundary);
        }
        psx_scheduler_run(&cpu);
        gpu_set_vblank_callback(nullptr);
        EXPECT_EQ(ram_word_at(kMailbox), kMagic) << "the program did not finish";
        Picture p;
        if (wide && wide_w) {
            // The native-wide picture of the displayed buffer, back to 15-bit words (either renderer's
            // 8-bit expansion keeps the 5 bits on top).
            GpuDisplayInfo di{};
            gpu_get_display_info(&di);
            *wide_w = ws_nw_present_width();
            const int32_t k = gl ? wide_read_scale : 1;
            std::vector<uint32_t> argb(size_t(*wide_w * k) * size_t(240 * k));
            EXPECT_EQ(gr_render_wide_display(argb.data(), *wide_w * k * 4, di.display_x, di.display_y, 240),
                      int32_t(argb.size()));
            wide->resize(argb.size());
            auto five = [](uint32_t v) { return uint16_t(v >> 3); };
            for (size_t i = 0; i < argb.size(); i++)
                (*wide)[i] = uint16_t(five((argb[i] >> 16) & 255) | five((argb[i] >> 8) & 255) << 5 | five(argb[i] & 255) << 10);
        }
        if (gl) {
            std::vector<uint16_t> words(320 * 240);
            EXPECT_EQ(gl_renderer_fbo_peek(0, 0, 320, 240, words.data()), 1);
            return words;
        }
        const uint16_t *v = gpu_get_vram_ptr();
        for (int y = 0; y < 240; ++y)
            p.insert(p.end(), v + y * 1024, v + y * 1024 + 320);
        return p;
    }
};

uint16_t at(const Picture &p, int x, int y) { return p[size_t(y) * 320 + size_t(x)] & 0x7FFF; }

// The columns [first, end) of row y holding colour c.
std::pair<int, int> span(const Picture &p, int y, uint16_t c)
{
    int first = -1, last = -1;
    for (int x = 0; x < 320; ++x)
        if (at(p, x, y) == c) {
            first = first < 0 ? x : first;
            last = x;
        }
    return {first, last + 1};
}

// The picture as presented: 320 columns stretched to width w (nearest), doubled vertically.
void save_png(const Picture &p, uint32_t w, const std::string &name)
{
    const uint32_t h = 480;
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const uint16_t c = p[size_t(y / 2) * 320 + size_t(x) * 320 / w];
            uint8_t *o = &rgb[(size_t(y) * w + x) * 3];
            o[0] = uint8_t((c & 31) << 3);
            o[1] = uint8_t(((c >> 5) & 31) << 3);
            o[2] = uint8_t(((c >> 10) & 31) << 3);
        }
    std::error_code ec;
    const fs::path shots = fs::path(VM_TEST_BINARY_DIR) / "ws2-shots";
    fs::create_directories(shots, ec);
    std::string err;
    EXPECT_TRUE(png_save_rgb((shots / name).c_str(), rgb.data(), w, h, err)) << err;
}

struct Expect {
    const char *what;
    int y;
    uint16_t colour;
    int first, end;
};

void check(const Picture &p, const Expect *rows, size_t n, const char *label)
{
    for (size_t i = 0; i < n; ++i) {
        const std::pair<int, int> s = span(p, rows[i].y, rows[i].colour);
        EXPECT_EQ(s.first, rows[i].first) << label << ": " << rows[i].what;
        EXPECT_EQ(s.second, rows[i].end) << label << ": " << rows[i].what;
    }
}

// 4:3: where the program puts everything. 16:9: the HUD at 3/4 width about its anchor (left edge
// for the bar, right edge for the pips, centre for the box; by hand: x' = A + (x - A) * 3/4 rounded
// half away from zero, w' = (3w + 2) / 4).
const Expect kNarrow[] = {
    {"panel", 9, kPanel, 8, 92},  {"health", 15, kHealth, 10, 70}, {"pips", 14, kPip, 284, 312},
    {"box", 220, kBox, 144, 176},
};
const Expect kWide[] = {
    {"panel", 9, kPanel, 6, 69},  {"health", 15, kHealth, 8, 53}, {"pips", 14, kPip, 293, 314},
    {"box", 220, kBox, 148, 172},
};

// The object's extent on its middle row (y 120 is its widest line at 4:3: x 80 to 240).
std::pair<int, int> object_row(const Picture &p)
{
    int first = -1, last = -1;
    for (int x = 0; x < 320; ++x) {
        const uint16_t c = at(p, x, 119);
        // The background is blue with little red or green; the object's colours carry red or green.
        const bool object = (c & 31) > 16 || ((c >> 5) & 31) > 16;
        if (object) {
            first = first < 0 ? x : first;
            last = x;
        }
    }
    return {first, last + 1};
}

TEST_F(WsHud, HudAnchoredObjectWidenedBackgroundExtendedAt16By9)
{
    const VelmorathV4::GameConfig narrow = config("4:3");
    const Picture a = run(&narrow, true);
    check(a, kNarrow, std::size(kNarrow), "4:3");
    const VelmorathV4::GameConfig wide = config("16:9");
    const Picture b = run(&wide, true);
    check(b, kWide, std::size(kWide), "16:9");
    // The pre-pass kept the HUD (six items of the front slot) and grouped it by thirds.
    EXPECT_EQ(ws_ui_prepass_rank, 2);
    EXPECT_EQ(ws_ui_prepass_count, 6u);
    // The object: 160 wide at 4:3, narrowed by the GTE to 3/4 at 16:9 about the centre.
    const std::pair<int, int> oa = object_row(a), ob = object_row(b);
    EXPECT_NEAR(oa.first, 82, 3);
    EXPECT_NEAR(oa.second, 238, 3);
    EXPECT_NEAR(ob.first, 160 - (160 - oa.first) * 3 / 4, 2);
    EXPECT_NEAR(ob.second, 160 + (oa.second - 160) * 3 / 4, 2);
    // The background still covers the whole row on both sides.
    EXPECT_NE(at(b, 0, 200), 0);
    EXPECT_NE(at(b, 319, 200), 0);
    save_png(a, 640, "hud-4x3-software.png");
    save_png(b, 854, "hud-16x9-software.png");
}

TEST_F(WsHud, OpenGlDrawsTheSameHud)
{
    std::vector<uint16_t> vram(1024 * 512);
    gltest::Headless gl;
    std::string err;
    if (!gl.start(vram.data(), 1, err))
        GTEST_SKIP() << "no OpenGL context: " << err;
    const VelmorathV4::GameConfig wide = config("16:9");
    const uint64_t drawn_before = gl_renderer_perf_prim_split(nullptr);
    const Picture b = run(&wide, true, &gl);
    EXPECT_GE(gl_renderer_perf_prim_split(nullptr), drawn_before + 9) << "the frame went through OpenGL";
    check(b, kWide, std::size(kWide), "16:9 OpenGL");
    save_png(b, 854, "hud-16x9-opengl.png");
    const VelmorathV4::GameConfig narrow = config("4:3");
    const Picture a = run(&narrow, true, &gl);
    check(a, kNarrow, std::size(kNarrow), "4:3 OpenGL");
    save_png(a, 640, "hud-4x3-opengl.png");
    gr_install_backend_for_test(nullptr, 0);
    gl.stop();
}

// Native-wide at 16:9: the GPU draws the side columns into a wider surface. Through OpenGL the
// picture is the software rasteriser's: with the centre splice (the fast path: margins drawn on the
// wide surface, the 4:3 centre copied from the high-resolution surface) while nothing is stretched,
// and as the full mirror (every draw on the wide surface) with every untextured primitive taken as
// backdrop (the layer's debug gate), stretched over the wide surface.
TEST_F(WsHud, NativeWideOpenGlAsSoftware)
{
    const struct {
        const char *label, *file, *widescreen;
        int32_t gate;
    } rows[] = {{"centre splice", "hud-native-wide-splice", "", 0},
                {"full mirror, stretched backdrop", "hud-native-wide-stretched", "nw_full_mirror = true\n", 8}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.label);
        const VelmorathV4::GameConfig wide = config("16:9", r.widescreen);
        Picture sw, gl_wide;
        int32_t sw_w = 0, gl_w = 0;
        run(&wide, true, nullptr, 2, &sw, &sw_w, r.gate);
        ASSERT_GT(sw_w, 320) << "a native-wide surface wider than the display";
        std::vector<uint16_t> vram(1024 * 512);
        gltest::Headless gl;
        std::string err;
        if (!gl.start(vram.data(), 1, err))
            GTEST_SKIP() << "no OpenGL context: " << err;
        GlWideStats before{};
        gl_renderer_wide_stats(&before);
        run(&wide, true, &gl, 2, &gl_wide, &gl_w, r.gate);
        GlWideStats after{};
        gl_renderer_wide_stats(&after);
        gl_renderer_set_wide_fast(1);
        gr_install_backend_for_test(nullptr, 0);
        gl.stop();
        ASSERT_EQ(gl_w, sw_w);
        ASSERT_EQ(gl_wide.size(), sw.size());
        EXPECT_GT(after.queued_draws + after.direct_draws, before.queued_draws + before.direct_draws)
            << "draws reached the wide surface";
        const int32_t off = (sw_w - 320) / 2;
        size_t margin_diff = 0, centre_diff = 0, margin_lit = 0, exact_diff = 0;
        for (int32_t y = 0; y < 240; y++)
            for (int32_t x = 0; x < sw_w; x++) {
                const size_t i = size_t(y) * size_t(sw_w) + size_t(x);
                const bool margin = x < off || x >= off + 320;
                // A stretched gradient may round one step apart (the software rasteriser steps colour
                // along the stretched whole-pixel edges); more than that is a difference.
                bool differs = false;
                for (int sh = 0; sh < 15; sh += 5)
                    differs |= std::abs(int((sw[i] >> sh) & 31) - int((gl_wide[i] >> sh) & 31)) > 1;
                exact_diff += (sw[i] & 0x7FFF) != (gl_wide[i] & 0x7FFF);
                (margin ? margin_diff : centre_diff) += differs;
                margin_lit += margin && (gl_wide[i] & 0x7FFF) != 0;
            }
        const size_t margin_px = size_t(sw_w - 320) * 240;
        std::printf("native-wide %d columns, %s: pixels more than one step apart, margins %zu of %zu, centre %zu of "
                    "%d; not identical %zu\n",
                    sw_w, r.label, margin_diff, margin_px, centre_diff, 320 * 240, exact_diff);
        if (r.gate) {
            EXPECT_GT(margin_lit, margin_px / 2) << "the stretched backdrop fills the margins";
        }
        EXPECT_LE(margin_diff * 100, margin_px) << "at most 1 % of the margins differ";
        EXPECT_LE(centre_diff * 100, size_t(320 * 240)) << "at most 1 % of the centre differs";
        auto save = [&](const Picture &p, const std::string &name) {
            std::vector<uint8_t> rgb(size_t(sw_w) * 480 * 3);
            for (int32_t y = 0; y < 480; ++y)
                for (int32_t x = 0; x < sw_w; ++x) {
                    const uint16_t c = p[size_t(y / 2) * size_t(sw_w) + size_t(x)];
                    uint8_t *o = &rgb[(size_t(y) * size_t(sw_w) + size_t(x)) * 3];
                    o[0] = uint8_t((c & 31) << 3);
                    o[1] = uint8_t(((c >> 5) & 31) << 3);
                    o[2] = uint8_t(((c >> 10) & 31) << 3);
                }
            std::error_code ec;
            const fs::path shots = fs::path(VM_TEST_BINARY_DIR) / "nwide-shots";
            fs::create_directories(shots, ec);
            std::string e;
            EXPECT_TRUE(png_save_rgb((shots / name).c_str(), rgb.data(), uint32_t(sw_w), 480, e)) << e;
        };
        save(sw, std::string(r.file) + "-software.png");
        save(gl_wide, std::string(r.file) + "-opengl.png");
    }
}

// Native-wide at 16:9 with the OpenGL renderer on its render thread: the widescreen layer's answers
// reach it with the recorded frame (the display state when it changes, each primitive's backdrop
// classification with its draw), so the wide picture and the VRAM words are those of the renderer
// drawing on the main thread, for the centre splice and for the stretched backdrop, at 1x and 2x.
TEST_F(WsHud, NativeWideRenderThreadAsMainThread)
{
    const struct {
        const char *label, *widescreen;
        int32_t gate, scale;
    } rows[] = {{"centre splice 1x", "", 0, 1},
                {"full mirror, stretched backdrop 1x", "nw_full_mirror = true\n", 8, 1},
                {"centre splice 2x", "", 0, 2},
                {"full mirror, stretched backdrop 2x", "nw_full_mirror = true\n", 8, 2}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.label);
        const VelmorathV4::GameConfig wide = config("16:9", r.widescreen);
        struct Out {
            Picture words, picture;
            int32_t w = 0;
            uint64_t stretched = 0, records = 0;
        } out[2];
        for (int threaded = 0; threaded < 2; threaded++) {
            std::vector<uint16_t> vram(1024 * 512);
            gltest::Headless gl;
            std::string err;
            if (!gl.start(vram.data(), r.scale, err))
                GTEST_SKIP() << "no OpenGL context: " << err;
            GlWideStats before{}, after{};
            gl_renderer_wide_stats(&before);
            wide_read_scale = r.scale;
            Out &o = out[threaded];
            o.words = run(&wide, true, &gl, 2, &o.picture, &o.w, r.gate, threaded != 0);
            gl_renderer_wide_stats(&after);
            o.stretched = after.stretched_draws - before.stretched_draws;
            std::vector<char> report(8192);
            gl_renderer_render_thread_json(report.data(), report.size());
            const char *rec = std::strstr(report.data(), "\"records\":");
            o.records = rec ? std::strtoull(rec + 10, nullptr, 10) : 0;
            gl_renderer_render_thread_stop();
            gl_renderer_set_wide_fast(1);
            gr_install_backend_for_test(nullptr, 0);
            gl.stop();
        }
        EXPECT_GT(out[1].records, 20u) << "the frame was drawn through the render thread's ring";
        ASSERT_EQ(out[0].w, out[1].w);
        ASSERT_GT(out[0].w, 320);
        size_t picture_diff = 0, word_diff = 0;
        for (size_t i = 0; i < out[0].picture.size() && i < out[1].picture.size(); i++)
            picture_diff += out[0].picture[i] != out[1].picture[i];
        for (size_t i = 0; i < out[0].words.size() && i < out[1].words.size(); i++)
            word_diff += out[0].words[i] != out[1].words[i];
        EXPECT_EQ(out[1].picture.size(), out[0].picture.size());
        EXPECT_EQ(picture_diff, 0u) << "wide picture pixels that differ";
        EXPECT_EQ(word_diff, 0u) << "VRAM words that differ";
        EXPECT_EQ(out[1].stretched, out[0].stretched) << "draws stretched over the wide surface";
        if (r.gate) {
            EXPECT_GT(out[1].stretched, 0u) << "the backdrop gate opened on the render thread";
        }
        // The render thread's wide picture, for a look (stretched to twice the lines).
        const int32_t W = out[1].w * r.scale, H = 240 * r.scale;
        std::vector<uint8_t> rgb(size_t(W) * size_t(H) * 3);
        for (size_t i = 0; i < rgb.size() / 3 && i < out[1].picture.size(); i++) {
            const uint16_t c = out[1].picture[i];
            rgb[i * 3] = uint8_t((c & 31) << 3);
            rgb[i * 3 + 1] = uint8_t(((c >> 5) & 31) << 3);
            rgb[i * 3 + 2] = uint8_t(((c >> 10) & 31) << 3);
        }
        std::error_code ec;
        const fs::path shots = fs::path(VM_TEST_BINARY_DIR) / "wrt-shots";
        fs::create_directories(shots, ec);
        std::string e;
        const std::string name = (shots / "hud-native-wide-render-thread-").string() +
                                 (r.gate ? "stretched-" : "splice-") + std::to_string(r.scale) + "x.png";
        EXPECT_TRUE(png_save_rgb(name.c_str(), rgb.data(), uint32_t(W), uint32_t(H), e)) << e;
    }
}

// Native-wide at 16:9 with bloom and FXAA on, presented through the native-wide present: the post
// chain runs over the wide picture and the bloom mask of the 4:3 centre, which the fast path left to the
// high-resolution surface (the splice copies colour only), comes from that surface's marks. An
// additive square drawn into the centre after the frame glows; the margins, with nothing marked, are
// the picture without bloom.
TEST_F(WsHud, NativeWideBloomAndFxaaTakeTheCentreFromTheHighResolutionSurface)
{
    const VelmorathV4::GameConfig wide = config("16:9");
    std::vector<uint16_t> vram(1024 * 512);
    gltest::Headless gl;
    std::string err;
    constexpr int32_t W = 854, H = 480;
    if (!gl.start(vram.data(), 2, err, W, H))
        GTEST_SKIP() << "no OpenGL context: " << err;
    gl_renderer_set_bloom(1.0);
    gl_renderer_set_post_aa(1);
    gl_renderer_set_display_aspect(16, 9);
    run(&wide, true, &gl, 2);
    const int32_t gl_w = ws_nw_present_width();
    ASSERT_GT(gl_w, 320);
    GpuDisplayInfo di{};
    gpu_get_display_info(&di);
    // The square (x 200 to 240, y 100 to 140 of the displayed buffer) lies inside the 4:3 centre.
    GL_BACKEND.set_draw_area(di.display_x, di.display_y, di.display_x + 319, di.display_y + 239);
    GL_BACKEND.set_draw_offset(0, 0);
    GL_BACKEND.set_semi_transparency(1, 1);
    GL_BACKEND.draw_flat_rect(di.display_x + 200, di.display_y + 100, 40, 40, 0x4210);
    GL_BACKEND.set_semi_transparency(0, 0);
    auto read = [&]() {
        std::vector<uint8_t> px(size_t(W) * H * 3);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, W, H, GL_RGB, GL_UNSIGNED_BYTE, px.data());
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        return px;
    };
    GlBloomReport before{}, after{};
    gl_renderer_bloom_debug(-1.0f, 0.0f, -1, &before);
    const uint64_t aa_before = gl_renderer_post_aa_passes();
    ASSERT_EQ(gl_renderer_present_wide_fbo(di.display_x, di.display_y, 240, 0), 1);
    const std::vector<uint8_t> with = read();
    gl_renderer_bloom_debug(-1.0f, 0.0f, -1, &after);
    EXPECT_EQ(after.passes, before.passes + 1) << "bloom ran over the wide present";
    EXPECT_EQ(gl_renderer_post_aa_passes(), aa_before + 1) << "FXAA ran over the wide present";
    gl_renderer_set_bloom(0.0);
    gl_renderer_invalidate_present();
    ASSERT_EQ(gl_renderer_present_wide_fbo(di.display_x, di.display_y, 240, 0), 1);
    const std::vector<uint8_t> without = read();
    gl_renderer_set_post_aa(0);
    gl_renderer_set_wide_fast(1);
    gr_install_backend_for_test(nullptr, 0);
    gl.stop();

    // Window pixel (X, Y from the bottom) shows wide column X * gl_w / W and display line (479 - Y) / 2.
    const int32_t off = (gl_w - 320) / 2;
    size_t square = 0, square_brighter = 0, margin = 0, margin_changed = 0;
    for (int32_t Y = 0; Y < H; Y++)
        for (int32_t X = 0; X < W; X++) {
            const int32_t col = X * gl_w / W, line = (H - 1 - Y) / 2;
            const bool in_square = col >= off + 202 && col < off + 238 && line >= 102 && line < 138;
            const bool in_margin = col < off - 40 || col >= off + 360;
            for (int c = 0; c < 3; c++) {
                const size_t i = (size_t(Y) * W + size_t(X)) * 3 + size_t(c);
                // A channel already at full scale cannot glow brighter.
                if (in_square && without[i] < 255) {
                    square++;
                    square_brighter += with[i] > without[i];
                }
                if (in_margin) {
                    margin++;
                    margin_changed += with[i] != without[i];
                }
            }
        }
    std::printf("native-wide bloom: %zu of %zu square channels below full scale brighter, %zu of %zu margin "
                "channels changed\n",
                square_brighter, square, margin_changed, margin);
    EXPECT_GT(square, 1000u);
    EXPECT_GT(square_brighter, square * 9 / 10) << "the centre's additive square glows";
    EXPECT_EQ(margin_changed, 0u) << "nothing marked in the margins: no glow there";
    auto save = [&](const std::vector<uint8_t> &px, const char *name) {
        std::vector<uint8_t> rgb(px.size());
        for (int32_t y = 0; y < H; y++)
            std::memcpy(&rgb[size_t(y) * W * 3], &px[size_t(H - 1 - y) * W * 3], size_t(W) * 3);
        std::error_code ec;
        const fs::path shots = fs::path(VM_TEST_BINARY_DIR) / "wpost-shots";
        fs::create_directories(shots, ec);
        std::string e;
        EXPECT_TRUE(png_save_rgb((shots / name).c_str(), rgb.data(), W, H, e)) << e;
    };
    save(with, "hud-native-wide-bloom-fxaa.png");
    save(without, "hud-native-wide-fxaa-only.png");
}

// Widescreen off: the live layer with its configuration handed over at 4:3 gives the very picture
// of the inert table, pre-pass and all.
TEST_F(WsHud, OffStateIsTheConsole)
{
    const VelmorathV4::GameConfig narrow = config("4:3");
    const Picture inert = run(nullptr, false);
    const Picture live = run(&narrow, true);
    EXPECT_EQ(inert, live);
    EXPECT_EQ(ws_ui_prepass_count, 0u) << "no pre-pass result without widening";
}

} // namespace

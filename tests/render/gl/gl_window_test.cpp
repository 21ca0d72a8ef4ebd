// The high-resolution window mode on a real context: the choice between the full-VRAM surface and
// the window from the requested scale, the GPU limit and the budget with its messages; in window mode
// the 1x words stay those of a 1x renderer while the displayed columns are drawn at the output scale;
// tiles widen to 64-column steps and merge; a tile the budget refuses is reported once; copies reach
// the tiles at the output scale.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "render/gl/gl_renderer_present.h"
#include "render/gl/gl_settings.h"
#include "tests/render/gl/gl_test_support.h"

namespace {

std::vector<uint16_t> g_vram(1024 * 512);

bool has(const std::string &text, const std::string &line) { return text.find(line) != std::string::npos; }

struct Env {
    const char *name;
    const char *value; // null: unset
};

// Sets the variables for one start and unsets them after.
struct ScopedEnv {
    std::vector<const char *> names;
    explicit ScopedEnv(std::initializer_list<Env> list)
    {
        for (const Env &e : list) {
            names.push_back(e.name);
            if (e.value)
                setenv(e.name, e.value, 1);
            else
                unsetenv(e.name);
        }
    }
    ~ScopedEnv()
    {
        for (const char *n : names)
            unsetenv(n);
    }
};

struct Renderer {
    gltest::Headless gl;
    std::string out;
    bool start(int32_t scale)
    {
        std::fill(g_vram.begin(), g_vram.end(), uint16_t(0));
        std::string err;
        testing::internal::CaptureStdout();
        const bool ok = gl.start(g_vram.data(), scale, err, 640, 480);
        out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(ok) << err << out;
        if (ok) {
            gl_renderer_set_display_aspect(4, 3);
            GL_BACKEND.set_draw_area(0, 0, 1023, 511);
            GL_BACKEND.set_semi_transparency(0, 0);
            GL_BACKEND.set_mask_bits(0, 0);
            GL_BACKEND.set_color_modulation(128, 128, 128, 0);
        }
        return ok;
    }
    // A present of the display area, with its stdout.
    std::string present(int32_t x, int32_t w)
    {
        testing::internal::CaptureStdout();
        gl_renderer_invalidate_present();
        gl_renderer_present_vram(x, 0, w, 240, 0, 1);
        return testing::internal::GetCapturedStdout();
    }
    ~Renderer()
    {
        if (gl.up)
            gl.stop();
    }
};

TEST(GlWindow, ChoiceFromTheScaleTheLimitAndTheBudget)
{
    struct Case {
        const char *name;
        int32_t scale;
        const char *budget, *max_dim, *window;
        int32_t windowed, effective, hr_scale, clamp_reason;
        const char *line; // expected in the start's output (null: no scale line at all)
    } cases[] = {
        {"a budget of 128 MiB stops the full surface at 5x; the window reaches 8x", 8, "128", nullptr, nullptr, 1, 8,
         1, 0,
         "velmorath: GL internal scale 8x: the full-VRAM surface stops at 5x here (GPU max texture 16384, budget 128 "
         "MiB); keeping VRAM at 1x and the displayed area at 8x (high-resolution window)\n"},
        {"a limit of 4096 stops the full surface at 4x; the window reaches 8x", 8, nullptr, "4096", nullptr, 1, 8, 1,
         0, "the full-VRAM surface stops at 4x here (GPU max texture 4096, budget 2048 MiB)"},
        {"the window refused: clamped to 5x", 8, "128", nullptr, "0", 0, 5, 5, 2,
         "velmorath: GL internal scale 8x clamped to 5x (memory budget ; GPU max texture"},
        {"forced at 2x", 2, nullptr, nullptr, "1", 1, 2, 1, 0, "the full-VRAM surface stops at 2x here"},
        {"no limit reached at 4x: the full surface", 4, nullptr, nullptr, nullptr, 0, 4, 4, 0, nullptr},
        {"forced at 1x: nothing to window", 1, nullptr, nullptr, "1", 0, 1, 1, 0, nullptr},
        {"a window short of the request clamps with reason 1", 32, "128", nullptr, nullptr, 1, 10, 1, 1,
         "keeping VRAM at 1x and the displayed area at 10x"},
        {"a budget too small for any window: 1x", 4, "4", nullptr, nullptr, 0, 1, 1, 2,
         "velmorath: GL internal scale 4x clamped to 1x (memory budget ;"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env({{"PSX_GL_VRAM_BUDGET_MB", c.budget},
                       {"PSX_GL_MAX_DIM", c.max_dim},
                       {"PSX_GL_HIRES_WINDOW", c.window}});
        Renderer r;
        ASSERT_TRUE(r.start(c.scale));
        GlScaleInfo info{};
        ASSERT_EQ(gl_renderer_scale_info(&info), 1);
        EXPECT_EQ(info.windowed, c.windowed) << r.out;
        EXPECT_EQ(info.effective_scale, c.effective) << r.out;
        EXPECT_EQ(info.hr_scale, c.hr_scale);
        EXPECT_EQ(info.fbo_w, 1024 * c.hr_scale) << "the surface allocated";
        EXPECT_EQ(info.gl_clamp_reason, c.clamp_reason);
        if (c.line) {
            EXPECT_TRUE(has(r.out, c.line)) << r.out;
        } else {
            EXPECT_FALSE(has(r.out, "internal scale " + std::to_string(c.scale) + "x:")) << r.out;
            EXPECT_FALSE(has(r.out, "clamped")) << r.out;
        }
        if (c.windowed) {
            EXPECT_TRUE(has(r.out, "internal scale " + std::to_string(c.effective) + "x windowed")) << r.out;
        }
        GlSurfaceBytes bytes{};
        gl_renderer_surface_bytes(&bytes);
        if (c.budget && c.effective > 1 && !c.windowed) {
            EXPECT_LE(bytes.hires, bytes.budget);
        }
    }
}

// The same scene for both renderers: fills, an upload, a copy, a sub-pixel (precise) triangle, a
// Gouraud triangle, a textured sprite, a masked fill and a line.
void draw_scene()
{
    GL_BACKEND.fill_rect(0, 0, 1024, 512, 0x0421);
    std::vector<uint16_t> texels(64 * 64);
    for (size_t i = 0; i < texels.size(); i++)
        texels[i] = uint16_t(i * 37 % 0x7FFF);
    GL_BACKEND.vram_transfer_in(640, 0, 64, 64, texels.data());
    GL_BACKEND.copy_rect(640, 0, 400, 300, 64, 64);
    auto fx = [](double v) { return int32_t(v * 65536.0); };
    GL_BACKEND.set_precise_triangle(1, fx(20.25), fx(30.5), fx(250.75), fx(60.25), fx(90.5), fx(200.75));
    GL_BACKEND.draw_flat_triangle(20, 30, 250, 60, 90, 200, 0x7C1F);
    GL_BACKEND.draw_gouraud_triangle(150, 20, 0x001F, 300, 100, 0x03E0, 180, 230, 0x7C00);
    GL_BACKEND.draw_textured_rect(100, 150, 64, 64, 0, 0, 0, 480, 10 | 2u << 7);
    GL_BACKEND.set_mask_bits(1, 0);
    GL_BACKEND.draw_flat_rect(10, 210, 30, 20, 0x3DEF);
    GL_BACKEND.set_mask_bits(0, 1);
    GL_BACKEND.draw_flat_rect(0, 200, 60, 40, 0x7FFF);
    GL_BACKEND.set_mask_bits(0, 0);
    GL_BACKEND.draw_line(5, 5, 310, 235, 0x03FF);
    GL_BACKEND.fill_rect(280, 200, 16, 16, 0x001F);
}

std::vector<uint16_t> words()
{
    std::vector<uint16_t> w(1024 * 512);
    EXPECT_EQ(gl_renderer_fbo_peek(0, 0, 1024, 512, w.data()), 1);
    return w;
}

TEST(GlWindow, KeepsTheWordsOfOneXAndDrawsTheDisplayAtTheScale)
{
    std::vector<uint16_t> plain;
    {
        Renderer r;
        ASSERT_TRUE(r.start(1));
        r.present(0, 320);
        draw_scene();
        plain = words();
    }
    ScopedEnv env({{"PSX_GL_HIRES_WINDOW", "1"}});
    Renderer r;
    ASSERT_TRUE(r.start(4));
    const std::string shown = r.present(0, 320);
    EXPECT_TRUE(has(shown, "velmorath: GL high-resolution window x=[0,320) at 4x: 1280x2048 (20 MiB; 1 tile)\n"))
        << shown;
    draw_scene();
    const std::vector<uint16_t> windowed = words();
    size_t differ = 0;
    for (size_t k = 0; k < plain.size(); k++)
        differ += plain[k] != windowed[k];
    EXPECT_EQ(differ, 0u) << "1x words differ between window mode and a 1x renderer";

    // The displayed columns at 4x: where a sprite and a fill were drawn last, every sub-sample holds
    // the colour of the 1x word ...
    std::vector<uint32_t> argb(320 * 4 * 240 * 4);
    int32_t w = 0, h = 0;
    ASSERT_GT(gl_read_display_argb(0, 0, 320, 240, argb.data(), 320 * 16, int32_t(argb.size()), &w, &h), 0);
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 960);
    size_t sub_differ = 0, compared = 0;
    const int32_t regions[][4] = {{100, 150, 164, 214}, {280, 200, 296, 216}};
    for (const auto &rg : regions)
        for (int32_t y = rg[1] * 4; y < rg[3] * 4; y++)
            for (int32_t x = rg[0] * 4; x < rg[2] * 4; x++) {
                const uint32_t p = argb[size_t(y) * 1280 + size_t(x)];
                const uint16_t rgb = uint16_t(((p >> 19) & 31) | ((p >> 11) & 31) << 5 | ((p >> 3) & 31) << 10);
                sub_differ += rgb != (windowed[size_t(y / 4) * 1024 + size_t(x / 4)] & 0x7FFF);
                compared++;
            }
    EXPECT_EQ(sub_differ, 0u) << "of " << compared;
    // ... and the precise triangle's slanted edges at sub-pixel detail: 4 x 4 blocks along them that
    // are not of one colour (a 1x picture magnified has none).
    int32_t mixed = 0;
    for (int32_t y = 31; y < 200; y++)
        for (int32_t x = 21; x < 250; x++) {
            const uint32_t first = argb[size_t(y) * 4 * 1280 + size_t(x) * 4] & 0xFFFFFF;
            bool same = true;
            for (int32_t sy = 0; sy < 4 && same; sy++)
                for (int32_t sx = 0; sx < 4 && same; sx++)
                    same = (argb[size_t(y * 4 + sy) * 1280 + size_t(x * 4 + sx)] & 0xFFFFFF) == first;
            mixed += !same;
        }
    EXPECT_GT(mixed, 100) << "the displayed columns were not drawn at 4x";
    // Columns outside the tile are only at 1x: no read at the scale there.
    EXPECT_EQ(gl_read_display_argb(600, 0, 64, 64, argb.data(), 64 * 16, int32_t(argb.size()), nullptr, nullptr), 0);
}

TEST(GlWindow, TilesWidenToStepsOf64AndMerge)
{
    ScopedEnv env({{"PSX_GL_HIRES_WINDOW", "1"}});
    Renderer r;
    ASSERT_TRUE(r.start(2));
    struct Step {
        const char *name;
        int32_t x, w;
        int32_t tile_x, tile_w, tiles, grows;
    } steps[] = {
        {"columns 100..300 make the tile 64..320", 100, 200, 64, 256, 1, 1},
        {"columns 120..310 take the same tile", 120, 190, 64, 256, 1, 1},
        {"columns 600..700 join it: one tile 64..704", 600, 100, 64, 640, 1, 2},
        {"a window inside it needs nothing", 300, 320, 64, 640, 1, 2},
        {"the last columns join as well", 960, 64, 64, 960, 1, 3},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        r.present(s.x, s.w);
        GlScaleInfo info{};
        ASSERT_EQ(gl_renderer_scale_info(&info), 1);
        EXPECT_EQ(info.hires_window_x, s.tile_x);
        EXPECT_EQ(info.hires_window_w, s.tile_w);
        EXPECT_EQ(info.hires_window_tiles, s.tiles);
        EXPECT_EQ(info.hires_window_grows, s.grows);
        EXPECT_EQ(info.hires_fbo_w, s.tile_w * 2);
        EXPECT_EQ(info.hires_fbo_h, 1024);
    }
}

TEST(GlWindow, TileBeyondTheBudgetIsRefusedOnce)
{
    // The full surface stops at 5x (100 MiB), the window reaches 8x; a tile of 320 columns at 8x
    // takes 80 MiB, so no second tile and no union fits beside it.
    ScopedEnv env({{"PSX_GL_VRAM_BUDGET_MB", "100"}});
    Renderer r;
    ASSERT_TRUE(r.start(8));
    GlScaleInfo info{};
    ASSERT_EQ(gl_renderer_scale_info(&info), 1);
    ASSERT_EQ(info.windowed, 1);
    ASSERT_EQ(info.effective_scale, 8);
    EXPECT_TRUE(has(r.present(0, 320), "velmorath: GL high-resolution window x=[0,320) at 8x: 2560x4096 (80 MiB; 1 "
                                       "tile)\n"));
    const std::string refused = r.present(640, 320);
    EXPECT_TRUE(has(refused, "velmorath: GL high-resolution window [640,960) at 8x does not fit beside 1 tile (GPU "
                             "limit 16384, 100 MiB budget); that display presents at 1x\n"))
        << refused;
    EXPECT_FALSE(has(r.present(700, 200), "does not fit")) << "the refusal is said once";
    ASSERT_EQ(gl_renderer_scale_info(&info), 1);
    EXPECT_EQ(info.hires_window_tiles, 1);
    EXPECT_EQ(info.hires_window_mib, 80);
}

// Copies in window mode at 4x with two tiles ([0,320) and [640,960): the GPU limit of 2048 refuses
// their union). The expected picture comes from a model of the console's copy (row by row, each source
// row read whole before its destination row is written, wrapping at the VRAM edges, the mask rule)
// run on the read-outs before the copy: tile pixels whose source lies in a tile are those pixels
// exactly, the others the source's 1x word in a 4 x 4 block.
constexpr int32_t kK = 4, kHiW = 1024 * kK, kHiH = 512 * kK;
constexpr uint32_t kFrom1x = 0x80000000u; // a model pixel that is a 1x word (low 15 bits)

bool in_tile(int32_t col) { return (col >= 0 && col < 320) || (col >= 640 && col < 960); }

uint16_t rgb15(uint32_t p) { return uint16_t(((p >> 19) & 31) | ((p >> 11) & 31) << 5 | ((p >> 3) & 31) << 10); }

struct Picture {
    std::vector<uint16_t> words;  // 1024 x 512
    std::vector<uint32_t> hi;     // kHiW x kHiH, tile columns only
};

Picture read_picture()
{
    Picture p{words(), std::vector<uint32_t>(size_t(kHiW) * kHiH, 0)};
    std::vector<uint32_t> argb(size_t(320) * kK * kHiH);
    for (int32_t x0 : {0, 640}) {
        int32_t w = 0, h = 0;
        EXPECT_GT(gl_read_display_argb(x0, 0, 320, 512, argb.data(), 320 * kK * 4, int32_t(argb.size()), &w, &h), 0);
        for (int32_t y = 0; y < kHiH; y++)
            for (int32_t x = 0; x < 320 * kK; x++)
                p.hi[size_t(y) * kHiW + size_t(x0 * kK + x)] = argb[size_t(y) * 320 * kK + size_t(x)] & 0xFFFFFF;
    }
    return p;
}

void model_copy(Picture &p, int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h, int32_t set,
                int32_t check)
{
    std::vector<uint16_t> row(static_cast<size_t>(w));
    std::vector<uint32_t> hirow(size_t(w) * kK * kK);
    for (int32_t i = 0; i < h; i++) {
        const int32_t ys = (sy + i) & 511, yd = (dy + i) & 511;
        for (int32_t j = 0; j < w; j++) {
            const int32_t xs = (sx + j) & 1023;
            row[size_t(j)] = p.words[size_t(ys) * 1024 + size_t(xs)];
            for (int32_t q = 0; q < kK; q++)
                for (int32_t r = 0; r < kK; r++)
                    hirow[size_t(q) * w * kK + size_t(j * kK + r)] =
                        in_tile(xs) ? p.hi[size_t(ys * kK + q) * kHiW + size_t(xs * kK + r)]
                                    : kFrom1x | (row[size_t(j)] & 0x7FFFu);
        }
        for (int32_t j = 0; j < w; j++) {
            const int32_t xd = (dx + j) & 1023;
            uint16_t &d = p.words[size_t(yd) * 1024 + size_t(xd)];
            if (check && (d & 0x8000))
                continue;
            d = uint16_t(row[size_t(j)] | (set ? 0x8000 : 0));
            if (!in_tile(xd))
                continue;
            for (int32_t q = 0; q < kK; q++)
                for (int32_t r = 0; r < kK; r++)
                    p.hi[size_t(yd * kK + q) * kHiW + size_t(xd * kK + r)] =
                        hirow[size_t(q) * w * kK + size_t(j * kK + r)];
        }
    }
}

// A flat rectangle drawn with mask check on: pixels with the mask bit keep their colour.
void model_checked_rect(Picture &p, int32_t x, int32_t y, int32_t w, int32_t h, uint16_t colour)
{
    for (int32_t yy = y; yy < y + h; yy++)
        for (int32_t xx = x; xx < x + w; xx++) {
            uint16_t &d = p.words[size_t(yy) * 1024 + size_t(xx)];
            if (d & 0x8000)
                continue;
            d = colour;
            if (!in_tile(xx))
                continue;
            for (int32_t q = 0; q < kK; q++)
                for (int32_t r = 0; r < kK; r++)
                    p.hi[size_t(yy * kK + q) * kHiW + size_t(xx * kK + r)] = kFrom1x | colour;
        }
}

// Sub-pixel triangles and Gouraud gradients in each tile and between them.
void draw_detail()
{
    GL_BACKEND.set_mask_bits(0, 0);
    GL_BACKEND.fill_rect(0, 0, 1024, 512, 0x0421);
    auto fx = [](double v) { return int32_t(v * 65536.0); };
    for (int32_t x : {16, 660, 340}) {
        GL_BACKEND.set_precise_triangle(1, fx(x + 0.25), fx(20.5), fx(x + 200.75), fx(50.25), fx(x + 70.5),
                                        fx(230.75));
        GL_BACKEND.draw_flat_triangle(x, 20, x + 200, 50, x + 70, 230, 0x7C1F);
        GL_BACKEND.draw_gouraud_triangle(x + 130, 10, 0x001F, x + 250, 120, 0x03E0, x + 40, 250, 0x7C00);
    }
}

// 4 x 4 blocks of the tile picture in a 1x rectangle that are not of one colour.
int32_t mixed_blocks(const Picture &p, int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
    int32_t mixed = 0;
    for (int32_t y = y0; y < y1; y++)
        for (int32_t x = x0; x < x1; x++) {
            const uint32_t first = p.hi[size_t(y * kK) * kHiW + size_t(x * kK)];
            bool same = true;
            for (int32_t q = 0; q < kK && same; q++)
                for (int32_t r = 0; r < kK && same; r++)
                    same = p.hi[size_t(y * kK + q) * kHiW + size_t(x * kK + r)] == first;
            mixed += !same;
        }
    return mixed;
}

TEST(GlWindow, CopiesReachTheTilesAtTheScale)
{
    ScopedEnv env({{"PSX_GL_HIRES_WINDOW", "1"}, {"PSX_GL_MAX_DIM", "2048"}});
    Renderer r;
    ASSERT_TRUE(r.start(kK));
    r.present(0, 320);
    r.present(640, 320);
    GlScaleInfo info{};
    ASSERT_EQ(gl_renderer_scale_info(&info), 1);
    ASSERT_EQ(info.windowed, 1);
    ASSERT_EQ(info.effective_scale, kK);
    ASSERT_EQ(info.hires_window_tiles, 2);

    struct Case {
        const char *name;
        int32_t sx, sy, dx, dy, w, h;
        int32_t set, check;
        int32_t block[4]; // drawn with the mask bit before the copy (w 0: none)
        int32_t rect[4];  // drawn with mask check on after the copy (w 0: none)
    } cases[] = {
        {"within a tile, apart", 16, 16, 150, 260, 150, 200, 0, 0, {}, {}},
        {"within a tile, overlapping down and right", 16, 16, 40, 50, 200, 200, 0, 0, {}, {}},
        {"within a tile, overlapping up and left", 40, 50, 16, 16, 200, 200, 0, 0, {}, {}},
        {"within a tile, the same rows, rightwards", 16, 20, 60, 20, 200, 150, 0, 0, {}, {}},
        {"from one tile into the other", 16, 16, 700, 200, 200, 220, 0, 0, {}, {}},
        {"from columns outside the tiles into one", 340, 16, 40, 260, 250, 220, 0, 0, {}, {}},
        {"into both tiles and the columns between", 100, 16, 250, 260, 500, 220, 0, 0, {}, {}},
        {"wider than one chunk, overlapping", 0, 100, 100, 120, 860, 150, 0, 0, {}, {}},
        {"the destination wraps past the bottom edge", 16, 16, 250, 440, 200, 120, 0, 0, {}, {}},
        {"the source wraps past the right edge", 900, 16, 40, 300, 200, 200, 0, 0, {}, {}},
        {"set-mask: a checked rectangle leaves the copy", 16, 16, 150, 260, 150, 200, 1, 0, {}, {140, 250, 170, 220}},
        {"mask check: a masked block survives", 16, 16, 40, 50, 200, 200, 0, 1, {60, 70, 50, 40}, {}},
        {"mask check across tiles", 660, 16, 60, 240, 220, 200, 0, 1, {100, 260, 80, 30}, {}},
    };
    bool detail_checked = false;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        draw_detail();
        if (c.block[2] > 0) {
            GL_BACKEND.set_mask_bits(1, 0);
            GL_BACKEND.draw_flat_rect(c.block[0], c.block[1], c.block[2], c.block[3], 0x03E0);
        }
        GL_BACKEND.set_mask_bits(c.set, c.check);
        Picture expected = read_picture();
        if (!detail_checked) {
            // The source is drawn at the scale (a 1x picture magnified has no mixed block).
            EXPECT_GT(mixed_blocks(expected, 16, 16, 266, 250), 300);
            EXPECT_GT(mixed_blocks(expected, 660, 16, 910, 250), 300);
            detail_checked = true;
        }
        GL_BACKEND.copy_rect(c.sx, c.sy, c.dx, c.dy, c.w, c.h);
        model_copy(expected, c.sx, c.sy, c.dx, c.dy, c.w, c.h, c.set, c.check);
        if (c.rect[2] > 0) {
            GL_BACKEND.set_mask_bits(0, 1);
            GL_BACKEND.draw_flat_rect(c.rect[0], c.rect[1], c.rect[2], c.rect[3], 0x7FFF);
            model_checked_rect(expected, c.rect[0], c.rect[1], c.rect[2], c.rect[3], 0x7FFF);
        }
        GL_BACKEND.set_mask_bits(0, 0);
        const Picture got = read_picture();
        size_t word_differ = 0;
        for (size_t k = 0; k < got.words.size(); k++)
            word_differ += got.words[k] != expected.words[k];
        EXPECT_EQ(word_differ, 0u) << "1x words";
        size_t hi_differ = 0, block_differ = 0, first = SIZE_MAX;
        for (int32_t y = 0; y < kHiH; y++)
            for (int32_t x = 0; x < kHiW; x++) {
                if (!in_tile(x / kK))
                    continue;
                const size_t k = size_t(y) * kHiW + size_t(x);
                const uint32_t e = expected.hi[k], g = got.hi[k];
                const bool bad = (e & kFrom1x) ? rgb15(g) != (e & 0x7FFF) : g != e;
                if (bad && first == SIZE_MAX)
                    first = k;
                ((e & kFrom1x) ? block_differ : hi_differ) += bad;
            }
        EXPECT_EQ(hi_differ, 0u) << "tile pixels copied at the scale; first at x " << (first % kHiW) << " y "
                                 << (first / kHiW);
        EXPECT_EQ(block_differ, 0u) << "tile pixels from 1x words; first at x " << (first % kHiW) << " y "
                                    << (first / kHiW);
    }
}

} // namespace

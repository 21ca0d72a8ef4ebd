// Software rasteriser at scale 1: golden VRAM words worked out by hand from the drawing rules
// (fill rule, CLUT and window fetch, blend modes, mask bits, fills, copies, lines), plus the
// high-resolution surface, faithful mode, the triangle hand-over flags, and the span path each kind
// takes with the run report's names of them.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "debug/crash_trace.h"
#include "gpu/gpu_vram_dirty.h"
#include "gpu/sw_renderer.h"
#include "tests/runtime/config/scratch_util.h"
#include "tests/test_temp.h"

namespace {

uint16_t vram[1024 * 512];

uint16_t &px(int32_t x, int32_t y) { return vram[(y & 511) * 1024 + (x & 1023)]; }

uint16_t rgb(int r, int g, int b) { return uint16_t(r | g << 5 | b << 10); }

class SwRaster : public ::testing::Test {
protected:
    void SetUp() override
    {
        gpu_vram_dirty_reset();
        sw_wide_configure(0, 0);
        sw_renderer_set_scale(1);
        sw_set_faithful_authority(0);
        sw_renderer_init(vram);
        sw_set_color_modulation(128, 128, 128, 0);
        std::fill(std::begin(vram), std::end(vram), uint16_t(0));
    }
};

// Triangle tests run on each span path (portable, AVX2); a path the CPU lacks is skipped.
class SwRasterPaths : public SwRaster, public ::testing::WithParamInterface<int32_t> {
protected:
    void SetUp() override
    {
        SwRaster::SetUp();
        if (!sw_set_simd_path(GetParam()))
            GTEST_SKIP() << "this CPU cannot run span path " << GetParam();
    }
};

INSTANTIATE_TEST_SUITE_P(SpanPaths, SwRasterPaths, ::testing::Values(SW_SIMD_PORTABLE, SW_SIMD_AVX2),
                         [](const ::testing::TestParamInfo<int32_t> &info) {
                             return info.param == SW_SIMD_AVX2 ? std::string("Avx2") : std::string("Portable");
                         });

// ---- Span paths ----

// Each kind of span runs a path the CPU has after init; forcing one path sets every kind, and the
// measured choice comes back as init applied it. (Which path the timing picks is not asserted.)
TEST_F(SwRaster, SpanPathsPerKindAndTheMeasuredChoiceComesBack)
{
    const bool avx2 = sw_set_simd_path(SW_SIMD_AVX2) == 1;
    ASSERT_EQ(sw_set_simd_path(SW_SIMD_MEASURED), 1);
    int32_t measured[SW_SPAN_KINDS];
    for (int32_t k = 0; k < SW_SPAN_KINDS; k++) {
        measured[k] = sw_simd_path(k);
        EXPECT_TRUE(measured[k] == SW_SIMD_PORTABLE || (avx2 && measured[k] == SW_SIMD_AVX2)) << "kind " << k;
    }
    struct Row {
        int32_t path;
        bool available;
    };
    const Row rows[] = {{SW_SIMD_PORTABLE, true}, {SW_SIMD_AVX2, avx2}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.path);
        if (!r.available) {
            EXPECT_EQ(sw_set_simd_path(r.path), 0);
            continue;
        }
        ASSERT_EQ(sw_set_simd_path(r.path), 1);
        for (int32_t k = 0; k < SW_SPAN_KINDS; k++)
            EXPECT_EQ(sw_simd_path(k), r.path) << "kind " << k;
    }
    EXPECT_EQ(sw_set_simd_path(7), 0);
    ASSERT_EQ(sw_set_simd_path(SW_SIMD_MEASURED), 1);
    for (int32_t k = 0; k < SW_SPAN_KINDS; k++)
        EXPECT_EQ(sw_simd_path(k), measured[k]) << "kind " << k;
    sw_renderer_init(vram);
    for (int32_t k = 0; k < SW_SPAN_KINDS; k++)
        EXPECT_EQ(sw_simd_path(k), measured[k]) << "kind " << k << " after another init";
    EXPECT_EQ(sw_simd_path(-1), SW_SIMD_PORTABLE);
    EXPECT_EQ(sw_simd_path(SW_SPAN_KINDS), SW_SIMD_PORTABLE);
}

// The timing draws' costs as a test drives them: per kind, what a round of each path costs (round 0
// warms the caches and is not counted).
struct ProbeCosts {
    int64_t portable[6], avx2[6];
};
const ProbeCosts *g_probe_costs[SW_SPAN_KINDS];

int64_t driven_probe(int32_t kind, int32_t path, int32_t round)
{
    const ProbeCosts &c = *g_probe_costs[kind];
    return path == SW_SIMD_AVX2 ? c.avx2[round] : c.portable[round];
}

const char *path_name(int32_t path) { return path == SW_SIMD_AVX2 ? "avx2" : "portable"; }

// The run report's span_paths as python3's json module reads it, kind by kind in the order gouraud,
// textured, shaded_textured: the report is written as a run's end writes it, into dir.
std::string reported_span_paths(const std::filesystem::path &dir)
{
    psx_crash_trace_set_folder(dir.c_str());
    psx_crash_trace_dump("span paths", nullptr);
    return cfgtest::command_output("python3 -c \"import json,sys; p=json.load(open(sys.argv[1]))['span_paths']; "
                                   "print(p['gouraud'], p['textured'], p['shaded_textured'])\" " +
                                   (dir / "psx_last_run_report.json").string());
}

// A CPU with AVX2 keeps its AVX2 path unless the portable path's best round is faster by more than
// 15 %: a neighbour's noise in some rounds, or a portable path a little ahead, does not move it. The
// run report names each kind's own choice: the rows that set one kind apart from the others show a
// kind named by another's entry.
TEST_F(SwRaster, MeasuredChoiceKeepsTheCpusWidePathUnderNoise)
{
    const vmtest::OwnedDir report_dir("sw_raster_report-");
    const bool avx2 = sw_set_simd_path(SW_SIMD_AVX2) == 1;
    const ProbeCosts even = {{900, 100, 100, 100, 100, 100}, {900, 100, 100, 100, 100, 100}};
    const ProbeCosts wide_ahead = {{100, 120, 120, 120, 120, 120}, {100, 100, 100, 100, 100, 100}};
    const ProbeCosts portable_by_10 = {{100, 90, 90, 90, 90, 90}, {100, 100, 100, 100, 100, 100}};
    const ProbeCosts portable_by_14 = {{100, 100, 100, 100, 100, 100}, {100, 114, 114, 114, 114, 114}};
    const ProbeCosts portable_by_20 = {{100, 100, 100, 100, 100, 100}, {100, 120, 120, 120, 120, 120}};
    const ProbeCosts portable_by_30 = {{100, 70, 70, 70, 70, 70}, {100, 100, 100, 100, 100, 100}};
    // The AVX2 path loses four rounds of five to a neighbour; its one quiet round shows it even.
    const ProbeCosts noisy_wide = {{100, 100, 100, 100, 100, 100}, {100, 140, 160, 100, 150, 130}};
    // A warm-up round far ahead for the portable path is not counted.
    const ProbeCosts cold_wide = {{10, 100, 100, 100, 100, 100}, {500, 100, 100, 100, 100, 100}};
    struct Row {
        const char *what;
        const ProbeCosts *kinds[SW_SPAN_KINDS];
        int32_t want[SW_SPAN_KINDS]; // on a CPU with AVX2
    };
    const int32_t W = SW_SIMD_AVX2, P = SW_SIMD_PORTABLE;
    const Row rows[] = {
        {"even", {&even, &even, &even}, {W, W, W}},
        {"the wide path ahead", {&wide_ahead, &wide_ahead, &wide_ahead}, {W, W, W}},
        {"portable ahead by 10 and 14 per cent", {&portable_by_10, &portable_by_14, &portable_by_10}, {W, W, W}},
        {"portable ahead by 20 or 30 per cent in one kind", {&portable_by_20, &even, &portable_by_30}, {P, W, P}},
        {"portable ahead in the gouraud kind alone", {&portable_by_20, &even, &even}, {P, W, W}},
        {"noise in most rounds", {&noisy_wide, &noisy_wide, &noisy_wide}, {W, W, W}},
        {"a cold first round", {&cold_wide, &cold_wide, &cold_wide}, {W, W, W}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        std::copy(std::begin(r.kinds), std::end(r.kinds), std::begin(g_probe_costs));
        sw_raster_set_probe_timer_for_test(driven_probe);
        sw_renderer_init(vram);
        std::string named;
        for (int32_t k = 0; k < SW_SPAN_KINDS; k++) {
            EXPECT_EQ(sw_simd_path(k), avx2 ? r.want[k] : P) << "kind " << k;
            named += std::string(k ? " " : "") + path_name(avx2 ? r.want[k] : P);
        }
        EXPECT_EQ(reported_span_paths(report_dir.path()), named + "\n") << "the run report's span_paths";
    }
    sw_raster_set_probe_timer_for_test(nullptr);
    sw_renderer_init(vram);
}

// ---- Triangles ----

TEST_P(SwRasterPaths, SmallTriangleRows)
{
    sw_draw_flat_triangle(0, 0, 4, 0, 0, 4, 0x1234);
    const int widths[5] = {4, 3, 2, 1, 0};
    for (int y = 0; y < 6; y++)
        for (int x = 0; x < 6; x++)
            EXPECT_EQ(px(x, y), x < (y < 5 ? widths[y] : 0) ? 0x1234 : 0) << "pixel " << x << "," << y;
}

TEST_P(SwRasterPaths, SquareOfTwoTrianglesWritesEveryPixelOnce)
{
    // Additive blending of red 1 counts the writes of every pixel.
    sw_set_semi_transparency(1, 1);
    sw_draw_flat_triangle(0, 0, 4, 0, 0, 4, rgb(1, 0, 0));
    sw_draw_flat_triangle(4, 0, 0, 4, 4, 4, rgb(1, 0, 0));
    for (int y = 0; y < 6; y++)
        for (int x = 0; x < 6; x++)
            EXPECT_EQ(px(x, y), x < 4 && y < 4 ? 1 : 0) << "pixel " << x << "," << y;
}

TEST_P(SwRasterPaths, QuadSplitAndTriangleFanShareEdgesWithoutOverlap)
{
    sw_set_semi_transparency(1, 1);
    // An irregular quad split as the GP0 decoder splits it: (0,1,2) and (2,1,3).
    const int32_t qx[4] = {103, 171, 98, 160}, qy[4] = {11, 24, 93, 101};
    sw_draw_flat_triangle(qx[0], qy[0], qx[1], qy[1], qx[2], qy[2], rgb(1, 0, 0));
    sw_draw_flat_triangle(qx[2], qy[2], qx[1], qy[1], qx[3], qy[3], rgb(1, 0, 0));
    // A fan of eight triangles around (300, 300).
    const int32_t fx[8] = {340, 325, 300, 262, 251, 270, 301, 331}, fy[8] = {300, 331, 345, 329, 298, 266, 252, 268};
    for (int i = 0; i < 8; i++)
        sw_draw_flat_triangle(300, 300, fx[i], fy[i], fx[(i + 1) % 8], fy[(i + 1) % 8], rgb(1, 0, 0));
    int written = 0;
    for (uint16_t w : vram) {
        ASSERT_LE(w, 1) << "a shared edge was drawn twice";
        written += w;
    }
    EXPECT_GT(written, 5000);
    // Inside points of both shapes are covered (no gaps along the shared edges).
    EXPECT_EQ(px(135, 55), 1);
    EXPECT_EQ(px(300, 300), 1);
    EXPECT_EQ(px(320, 300), 1);
}

TEST_P(SwRasterPaths, DegenerateTrianglesDrawNothing)
{
    sw_draw_flat_triangle(5, 5, 20, 5, 40, 5, 0x7FFF);       // one row
    sw_draw_flat_triangle(0, 0, 10, 10, 20, 20, 0x7FFF);     // collinear
    sw_draw_textured_triangle(0, 0, 0, 0, 8, 8, 8, 8, 16, 16, 16, 16, 0, 0, 2 << 7);
    EXPECT_EQ(std::count(std::begin(vram), std::end(vram), 0), 1024 * 512);
}

TEST_P(SwRasterPaths, GouraudOfEqualWhiteIsExactAndMaskSetAddsBit15)
{
    sw_draw_gouraud_triangle(0, 0, 0x7FFF, 16, 0, 0x7FFF, 0, 16, 0x7FFF);
    EXPECT_EQ(px(0, 0), 0x7FFF);
    EXPECT_EQ(px(7, 7), 0x7FFF);
    sw_set_mask_bits(1, 0);
    sw_draw_gouraud_triangle(0, 0, 0x7FFF, 16, 0, 0x7FFF, 0, 16, 0x7FFF);
    EXPECT_EQ(px(3, 3), 0xFFFF);
}

TEST_P(SwRasterPaths, GouraudRowFollowsTheSpanFraction)
{
    // Top row runs from red 0 (x 0) toward red 31 (x 31, excluded): pixel x has red trunc(x/31 * 31).
    sw_draw_gouraud_triangle(0, 0, rgb(0, 0, 0), 31, 0, rgb(31, 0, 0), 0, 31, rgb(0, 0, 0));
    for (int x = 0; x < 31; x++)
        EXPECT_EQ(px(x, 0) & 0x1F, x) << "pixel " << x;
}

TEST_P(SwRasterPaths, TriangleClipsToTheDrawArea)
{
    sw_set_draw_area(2, 1, 5, 2);
    sw_draw_flat_triangle(0, 0, 10, 0, 0, 10, 0x0001);
    for (int y = 0; y < 10; y++)
        for (int x = 0; x < 10; x++)
            EXPECT_EQ(px(x, y), x >= 2 && x <= 5 && y >= 1 && y <= 2 ? 1 : 0) << "pixel " << x << "," << y;
}

// ---- Texel fetch ----

struct FetchCase {
    const char *name;
    uint32_t page;   // texpage word
    int32_t u;       // first texel of a one-pixel rectangle
    uint16_t expect; // pixel written
};

TEST_F(SwRaster, ClutAndDirectFetch)
{
    // Page 1 (x 64): word 64 = 0x4321, word 65 = 0x8765. CLUT at (512, 300): entry i = 0x100 + i.
    px(64, 0) = 0x4321;
    px(65, 0) = 0x8765;
    for (int i = 0; i < 256; i++)
        px(512 + i, 300) = uint16_t(0x100 + i);
    // 8-bit page based at x 960: u 255 reads word (960 + 127) & 1023 = 63.
    px(63, 0) = 0x2A00;
    const FetchCase cases[] = {
        {"4-bit u0 low nibble", 1, 0, 0x101},
        {"4-bit u1", 1, 1, 0x102},
        {"4-bit u3 high nibble", 1, 3, 0x104},
        {"4-bit u5 bits 4-7 of next word", 1, 5, 0x106},
        {"8-bit u0 low byte", 1 | 1 << 7, 0, 0x121},
        {"8-bit u1 high byte", 1 | 1 << 7, 1, 0x143},
        {"8-bit u3", 1 | 1 << 7, 3, 0x187},
        {"8-bit wraps past x 1023", 15 | 1 << 7, 255, 0x12A},
        {"15-bit direct keeps the texel's bit 15", 1 | 2 << 7, 1, 0x8765},
        {"15-bit depth 3 is direct", 1 | 3 << 7, 0, 0x4321},
    };
    int row = 10;
    for (const FetchCase &c : cases) {
        sw_draw_textured_rect(0, row, 1, 1, c.u, 0, 512, 300, c.page);
        EXPECT_EQ(px(0, row), c.expect) << c.name;
        row++;
    }
}

TEST_F(SwRaster, TextureWindowMapsEveryUIntoTheWindow)
{
    // 15-bit page 2 (x 128): texel u = 0x40 + u.
    for (int u = 0; u < 32; u++)
        px(128 + u, 0) = uint16_t(0x40 + u);
    // Mask x 0x1F, offset x 0x01: u becomes 8 + (u & 7).
    sw_set_texture_window(0x1F | 0x01 << 10);
    sw_draw_textured_rect(0, 5, 32, 1, 0, 0, 0, 0, 2 | 2 << 7);
    for (int j = 0; j < 32; j++)
        EXPECT_EQ(px(j, 5), 0x40 + 8 + (j & 7)) << "column " << j;
}

TEST_F(SwRaster, TransparentTexelAndBit15)
{
    px(128, 0) = 0x0000;
    px(129, 0) = 0x8000;
    px(130, 0) = 0x8123;
    px(0, 7) = 0x1111;
    px(1, 7) = 0x1111;
    px(2, 7) = 0x1111;
    sw_draw_textured_rect(0, 7, 3, 1, 0, 0, 0, 0, 2 | 2 << 7);
    EXPECT_EQ(px(0, 7), 0x1111) << "0x0000 is transparent";
    // As on the console, the texel's bit 15 (STP) is stored with the pixel.
    EXPECT_EQ(px(1, 7), 0x8000) << "0x8000 draws black and keeps bit 15";
    EXPECT_EQ(px(2, 7), 0x8123) << "the texel's bit 15 is kept";
}

struct ModCase {
    const char *name;
    int32_t r, g, b, raw;
    uint16_t texel, expect;
};

TEST_F(SwRaster, Modulation)
{
    const ModCase cases[] = {
        {"neutral 128", 128, 128, 128, 0, rgb(5, 17, 31), rgb(5, 17, 31)},
        {"factor 31 on 16 saturates", 248, 248, 248, 0, rgb(16, 16, 16), rgb(31, 31, 31)},
        {"factor 8 on 31", 64, 64, 64, 0, rgb(31, 31, 31), rgb(15, 15, 15)},
        {"per channel", 255, 64, 0, 0, rgb(10, 31, 31), rgb(19, 15, 0)},
        {"raw ignores factors", 0, 0, 0, 1, rgb(3, 4, 5), rgb(3, 4, 5)},
    };
    int row = 20;
    for (const ModCase &c : cases) {
        px(128, row) = c.texel;
        sw_set_color_modulation(c.r, c.g, c.b, c.raw);
        sw_draw_textured_rect(0, row, 1, 1, 0, row, 0, 0, 2 | 2 << 7);
        EXPECT_EQ(px(0, row), c.expect) << c.name;
        row++;
    }
}

// ---- Blending and mask bits ----

struct BlendCase {
    const char *name;
    int mode;
    uint16_t back, front, expect;
};

TEST_F(SwRaster, BlendModes)
{
    const uint16_t b = rgb(10, 20, 31), f = rgb(20, 15, 2);
    const BlendCase cases[] = {
        {"0 average", 0, b, f, rgb(15, 17, 16)},
        {"0 odd sums round down", 0, rgb(1, 31, 0), rgb(0, 30, 1), rgb(0, 30, 0)},
        {"1 add clamps", 1, b, f, rgb(30, 31, 31)},
        {"2 subtract clamps at 0", 2, b, f, rgb(0, 5, 29)},
        {"3 quarter add", 3, b, f, rgb(15, 23, 31)},
        {"3 source 3 adds nothing", 3, rgb(7, 7, 7), rgb(3, 3, 3), rgb(7, 7, 7)},
    };
    int row = 40;
    for (const BlendCase &c : cases) {
        sw_set_semi_transparency(1, uint32_t(c.mode));
        px(0, row) = c.back;
        sw_draw_flat_rect(0, row, 1, 1, c.front);
        EXPECT_EQ(px(0, row), c.expect) << "flat rect, mode " << c.name;
        // The same through a line and a textured pixel whose texel carries bit 15.
        px(1, row) = c.back;
        sw_draw_line(1, row, 1, row, c.front);
        EXPECT_EQ(px(1, row), c.expect) << "line, mode " << c.name;
        px(128, 0) = uint16_t(c.front | 0x8000);
        px(2, row) = c.back;
        sw_draw_textured_rect(2, row, 1, 1, 0, 0, 0, 0, 2 | 2 << 7);
        EXPECT_EQ(px(2, row), c.expect | 0x8000) << "textured (the texel's bit 15 is stored), mode " << c.name;
        // A texel without bit 15 is opaque even with blending on.
        px(128, 0) = c.front;
        px(3, row) = c.back;
        sw_draw_textured_rect(3, row, 1, 1, 0, 0, 0, 0, 2 | 2 << 7);
        EXPECT_EQ(px(3, row), c.front) << "opaque texel, mode " << c.name;
        row++;
    }
}

TEST_P(SwRasterPaths, MaskSetAndCheck)
{
    px(0, 0) = 0x8001;
    px(1, 0) = 0x0001;
    sw_set_mask_bits(0, 1);
    sw_draw_flat_rect(0, 0, 2, 1, 0x0222);
    EXPECT_EQ(px(0, 0), 0x8001) << "protected by its bit 15";
    EXPECT_EQ(px(1, 0), 0x0222);
    sw_set_mask_bits(1, 0);
    sw_draw_flat_triangle(0, 2, 4, 2, 0, 6, 0x0333);
    EXPECT_EQ(px(0, 2), 0x8333);
    sw_set_mask_bits(1, 1);
    sw_draw_flat_rect(0, 2, 2, 1, 0x0444);
    EXPECT_EQ(px(0, 2), 0x8333) << "written with bit 15, so now protected";
    // Fills ignore both flags.
    sw_fill_rect(0, 0, 2, 1, 0x0555);
    EXPECT_EQ(px(0, 0), 0x0555);
    EXPECT_EQ(px(1, 0), 0x0555);
}

// ---- Fills, copies, lines ----

TEST_F(SwRaster, FillWrapsAtTheRightEdge)
{
    sw_fill_rect(1016, 3, 16, 2, 0x7C1F);
    for (int y = 2; y < 6; y++)
        for (int x : {1015, 1016, 1023, 0, 7, 8}) {
            const bool in = y >= 3 && y <= 4 && x != 1015 && x != 8;
            EXPECT_EQ(px(x, y), in ? 0x7C1F : 0) << "pixel " << x << "," << y;
        }
}

TEST_F(SwRaster, FillWrapsAtTheBottomAndMarksWrappedRows)
{
    gpu_vram_dirty_set_tracking(1);
    gpu_vram_dirty_clear();
    sw_fill_rect(0, 510, 4, 4, 0x0001);
    EXPECT_EQ(px(0, 511), 1);
    EXPECT_EQ(px(0, 1), 1);
    EXPECT_EQ(px(0, 2), 0);
    EXPECT_EQ(gpu_vram_dirty_row_count(), 4);
}

TEST_F(SwRaster, OverlappingCopies)
{
    for (int x = 0; x < 32; x++)
        px(x, 0) = uint16_t(x + 1);
    // Downward by one row: rows already copied are copied again.
    sw_copy_rect(0, 0, 0, 1, 32, 3);
    for (int y = 1; y <= 3; y++)
        for (int x = 0; x < 32; x++)
            ASSERT_EQ(px(x, y), x + 1) << "row " << y << " column " << x;
    // Within one row, to the right and back to the left: exact shifts, no smear.
    sw_copy_rect(0, 0, 4, 0, 16, 1);
    for (int x = 0; x < 24; x++)
        EXPECT_EQ(px(x, 0), x < 4 ? x + 1 : x < 20 ? x - 3 : x + 1) << "right shift, column " << x;
    sw_copy_rect(4, 1, 0, 1, 16, 1);
    for (int x = 0; x < 20; x++)
        EXPECT_EQ(px(x, 1), x < 16 ? x + 5 : x + 1) << "left shift, column " << x;
}

// At scale 2 a copy that wraps at the right edge and overlaps itself within the row moves each
// VRAM word and its 2x2 block of the high-resolution surface exactly as the source was.
TEST_F(SwRaster, CopyAtScaleTwoWrapsAndOverlapsLikeVram)
{
    sw_renderer_set_scale(2);
    ASSERT_EQ(sw_renderer_scale(), 2);
    auto colour = [](int x) { return uint16_t(((x * 37) & 0x7FFF) | 1); };
    for (int x = 1008; x < 1024; x++)
        sw_vram_write(x, 3, colour(x));
    for (int x = 0; x < 16; x++)
        sw_vram_write(x, 3, colour(x));
    std::vector<uint32_t> before(2048 * 8), after(2048 * 8);
    ASSERT_EQ(sw_render_display_hires(before.data(), 2048 * 4, 0, 0, 1024, 4), 2048 * 8);
    std::vector<uint16_t> row_before(1024);
    for (int x = 0; x < 1024; x++)
        row_before[size_t(x)] = px(x, 3);

    // Columns 1018..1023, 0, 1 onto 1022, 1023, 0..5: both ends wrap and the runs overlap.
    sw_copy_rect(1018, 3, 1022, 3, 8, 1);
    sw_render_display_hires(after.data(), 2048 * 4, 0, 0, 1024, 4);
    for (int j = 0; j < 8; j++) {
        const int sx = (1018 + j) & 1023, dx = (1022 + j) & 1023;
        EXPECT_EQ(px(dx, 3), row_before[size_t(sx)]) << "VRAM column " << dx;
        for (int k = 0; k < 2; k++)
            for (int l = 0; l < 2; l++)
                EXPECT_EQ(after[size_t(6 + k) * 2048 + size_t(dx * 2 + l)], before[size_t(6 + k) * 2048 + size_t(sx * 2 + l)])
                    << "surface block of column " << dx;
    }
    EXPECT_EQ(px(6, 3), row_before[6]) << "past the copy";

    // With the mask test on, a destination word with bit 15 and its block stay.
    px(2, 3) = uint16_t(px(2, 3) | 0x8000);
    for (int x = 0; x < 1024; x++)
        row_before[size_t(x)] = px(x, 3);
    sw_render_display_hires(before.data(), 2048 * 4, 0, 0, 1024, 4);
    sw_set_mask_bits(0, 1);
    sw_copy_rect(8, 3, 1, 3, 3, 1);
    sw_set_mask_bits(0, 0);
    sw_render_display_hires(after.data(), 2048 * 4, 0, 0, 1024, 4);
    EXPECT_EQ(px(1, 3), row_before[8]);
    EXPECT_EQ(px(2, 3), row_before[2]) << "bit 15 kept the word";
    EXPECT_EQ(px(3, 3), row_before[10]);
    EXPECT_EQ(after[6 * 2048 + 4], before[6 * 2048 + 4]) << "and its block";
    EXPECT_EQ(after[7 * 2048 + 2], before[6 * 2048 + 16]) << "a copied block";
}

TEST_F(SwRaster, CopyHonoursMaskBits)
{
    px(0, 0) = 0x0011;
    px(1, 0) = 0x0022;
    px(10, 0) = 0x8000;
    sw_set_mask_bits(1, 1);
    sw_copy_rect(0, 0, 10, 0, 2, 1);
    EXPECT_EQ(px(10, 0), 0x8000) << "destination with bit 15 kept";
    EXPECT_EQ(px(11, 0), 0x8022) << "copied with bit 15 added";
}

TEST_F(SwRaster, LinesBothEndsEveryPointOnce)
{
    sw_set_semi_transparency(1, 1);
    sw_draw_line(5, 5, 5, 5, 1);
    EXPECT_EQ(px(5, 5), 1);
    sw_draw_line(0, 0, 3, 1, 1);
    const int expect[2][4] = {{1, 1, 0, 0}, {0, 0, 1, 1}};
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 4; x++)
            EXPECT_EQ(px(x, y), expect[y][x]) << "pixel " << x << "," << y;
    // A steep line backwards: one pixel per row, ends included.
    sw_draw_line(40, 30, 37, 10, 1);
    for (int y = 10; y <= 30; y++) {
        int n = 0;
        for (int x = 30; x < 50; x++)
            n += px(x, y);
        EXPECT_EQ(n, 1) << "row " << y;
    }
    EXPECT_EQ(px(40, 30), 1);
    EXPECT_EQ(px(37, 10), 1);
}

TEST_F(SwRaster, ShadedLines)
{
    sw_draw_shaded_line(0, 0, rgb(0, 0, 0), 3, 0, rgb(31, 0, 0));
    for (int x = 0; x < 4; x++)
        EXPECT_EQ(px(x, 0), rgb(std::min(31, x * 10 + (x == 3)), 0, 0)) << "point " << x;
    // Descending channels truncate toward zero: 31 + k * (-31) / 4 over five points.
    sw_draw_shaded_line(0, 2, rgb(0, 31, 8), 4, 6, rgb(0, 0, 0));
    const int g[5] = {31, 24, 16, 8, 0};
    const int b[5] = {8, 6, 4, 2, 0};
    for (int k = 0; k < 5; k++)
        EXPECT_EQ(px(k, 2 + k), rgb(0, g[k], b[k])) << "point " << k;
}

TEST_F(SwRaster, LineOutsideVramOrAreaIsClipped)
{
    sw_set_draw_area(0, 0, 9, 9);
    sw_draw_line(-3, 0, 12, 0, 0x0001);
    for (int x = 0; x < 14; x++)
        EXPECT_EQ(px(x, 0), x <= 9 ? 1 : 0) << "column " << x;
    EXPECT_EQ(px(1021, 0), 0) << "no wrap to the right edge";
}

// ---- Rectangles ----

TEST_F(SwRaster, StretchedRectangleMirrors)
{
    for (int u = 0; u < 16; u++)
        px(128 + u, 0) = uint16_t(0x100 + u);
    sw_draw_textured_rect_scaled(0, 9, 10, 1, 10, 0, 0, 0, 0, 0, 2 | 2 << 7);
    for (int j = 0; j < 10; j++)
        EXPECT_EQ(px(j, 9), 0x100 + 10 - j) << "column " << j;
}

// ---- Triangle hand-over state ----

TEST_P(SwRasterPaths, FaithfulModeIgnoresPreciseVerticesAndFilter)
{
    sw_set_texture_filter(1);
    EXPECT_EQ(sw_texture_filter(), 1);
    sw_set_faithful_authority(1);
    EXPECT_EQ(sw_texture_filter(), 0);
    sw_set_faithful_authority(0);
    EXPECT_EQ(sw_texture_filter(), 1) << "leaving faithful mode restores the request";
    sw_set_texture_filter(0);

    sw_renderer_set_scale(2);
    sw_set_faithful_authority(1);
    // Precise vertices 10 pixels to the right; faithful mode draws from the integer ones.
    sw_set_precise_triangle(1, 10 << 16, 0, 14 << 16, 0, 10 << 16, 4 << 16);
    sw_draw_flat_triangle(0, 0, 4, 0, 0, 4, 0x0001);
    std::vector<uint32_t> out(16 * 8 * 4);
    EXPECT_EQ(sw_render_display_hires(out.data(), 16 * 2 * 4, 0, 0, 16, 4), 16 * 4 * 4);
    EXPECT_NE(out[0], 0xFF000000u) << "scaled surface drawn at the integer position";
    EXPECT_EQ(out[20], 0xFF000000u);
    sw_set_faithful_authority(0);
}

TEST_P(SwRasterPaths, PreciseVerticesReachOnlyTheHighResolutionSurface)
{
    sw_renderer_set_scale(2);
    // Integer (0,0),(4,0),(0,4); precise vertices at +0.25 pixel give the same rounding at scale 2
    // (0.5 rounds away from zero to 1).
    sw_set_precise_triangle(1, (0 << 16) + 0x4000, 0, (4 << 16) + 0x4000, 0, 0x4000, 4 << 16);
    sw_draw_flat_triangle(0, 0, 4, 0, 0, 4, 0x0001);
    std::vector<uint32_t> out(8 * 8);
    sw_render_display_hires(out.data(), 8 * 4, 0, 0, 4, 4);
    EXPECT_EQ(out[0], 0xFF000000u) << "surface column 0 left empty by the shifted vertices";
    EXPECT_NE(out[1], 0xFF000000u);
    EXPECT_EQ(px(0, 0), 1) << "VRAM always uses the integer vertices";
    // The flags are consumed: the next triangle is not precise.
    sw_draw_flat_triangle(0, 10, 4, 10, 0, 14, 0x0001);
    sw_render_display_hires(out.data(), 8 * 4, 0, 10, 4, 4);
    EXPECT_NE(out[0], 0xFF000000u);
}

TEST_P(SwRasterPaths, PendingHandOverSurvivesRectanglesAndLines)
{
    sw_renderer_set_scale(2);
    sw_set_precise_triangle(1, 0x4000, 0, (4 << 16) + 0x4000, 0, 0x4000, 4 << 16);
    sw_draw_flat_rect(100, 100, 2, 2, 0x0001);
    sw_draw_line(100, 110, 102, 110, 0x0001);
    sw_draw_flat_triangle(0, 0, 4, 0, 0, 4, 0x0001);
    std::vector<uint32_t> out(8 * 8);
    sw_render_display_hires(out.data(), 8 * 4, 0, 0, 4, 4);
    EXPECT_EQ(out[0], 0xFF000000u) << "the triangle still used the precise vertices";
}

TEST_F(SwRaster, PerspectiveCountAndValidity)
{
    const uint32_t before = sw_perspective_triangle_count();
    sw_set_perspective_triangle(1, 1.0f, 0.0f, 1.0f);
    EXPECT_EQ(sw_perspective_triangle_count(), before);
    sw_set_perspective_triangle(1, 1.0f, 2.0f, 1.0f);
    EXPECT_EQ(sw_perspective_triangle_count(), before + 1);
    sw_set_faithful_authority(1);
    sw_set_perspective_triangle(1, 1.0f, 2.0f, 1.0f);
    EXPECT_EQ(sw_perspective_triangle_count(), before + 2) << "counted in faithful mode too";
    sw_set_faithful_authority(0);
}

TEST_P(SwRasterPaths, PerspectiveWeightsOfEqualValueMatchAffine)
{
    for (int u = 0; u < 64; u++)
        px(128 + u, 0) = uint16_t(0x200 + u);
    sw_draw_textured_triangle(0, 20, 0, 0, 40, 20, 40, 0, 0, 30, 0, 0, 0, 0, 2 | 2 << 7);
    std::vector<uint16_t> affine(vram + 20 * 1024, vram + 30 * 1024);
    std::fill(vram + 20 * 1024, vram + 30 * 1024, 0);
    sw_set_perspective_triangle(1, 1.0f, 1.0f, 1.0f);
    sw_draw_textured_triangle(0, 20, 0, 0, 40, 20, 40, 0, 0, 30, 0, 0, 0, 0, 2 | 2 << 7);
    EXPECT_TRUE(std::equal(affine.begin(), affine.end(), vram + 20 * 1024));
}

// ---- Scale and the high-resolution surface ----

TEST_F(SwRaster, ScaleClampsAndTheSurfaceFollowsDrawsFillsCopiesAndUploads)
{
    sw_renderer_set_scale(0);
    EXPECT_EQ(sw_renderer_scale(), 1);
    sw_renderer_set_scale(7);
    EXPECT_EQ(sw_renderer_scale(), 4);
    sw_renderer_set_scale(2);
    ASSERT_EQ(sw_renderer_scale(), 2);

    sw_fill_rect(1023, 0, 2, 1, 0x001F); // wraps to column 0
    sw_draw_flat_rect(4, 4, 1, 1, 0x03E0);
    const uint16_t up[2] = {0x7C00, 0x7C00};
    sw_vram_transfer_in(8, 8, 2, 1, up);
    sw_vram_write(12, 12, 0x0421);
    std::vector<uint32_t> out(2048 * 2 * 32);
    ASSERT_EQ(sw_render_display_hires(out.data(), 2048 * 4, 0, 0, 1024, 16), 2048 * 32);
    auto at = [&](int x, int y) { return out[size_t(y) * 2048 + x]; };
    EXPECT_EQ(at(0, 0), 0xFFFF0000u) << "fill wrapped into the surface";
    EXPECT_EQ(at(1, 1), 0xFFFF0000u);
    EXPECT_EQ(at(2047, 1), 0xFFFF0000u);
    EXPECT_EQ(at(8, 8), 0xFF00FF00u) << "flat rect block";
    EXPECT_EQ(at(9, 9), 0xFF00FF00u);
    EXPECT_EQ(at(10, 8), 0xFF000000u);
    EXPECT_EQ(at(16, 16), 0xFF0000FFu) << "transfer block";
    EXPECT_EQ(at(19, 17), 0xFF0000FFu);
    EXPECT_EQ(at(25, 25), 0xFF080808u) << "single word block";

    sw_copy_rect(4, 4, 20, 4, 1, 1);
    EXPECT_EQ(px(20, 4), 0x03E0);
    sw_render_display_hires(out.data(), 2048 * 4, 0, 0, 1024, 16);
    EXPECT_EQ(at(40, 8), 0xFF00FF00u) << "copy moved the scaled block";
    EXPECT_EQ(at(41, 9), 0xFF00FF00u);
}

TEST_F(SwRaster, TexturedRectangleAtScaleTwoRepeatsEachTexel)
{
    sw_renderer_set_scale(2);
    for (int u = 0; u < 4; u++)
        px(128 + u, 0) = uint16_t(0x10 + u);
    sw_draw_textured_rect(0, 0, 4, 1, 0, 0, 0, 0, 2 | 2 << 7);
    std::vector<uint32_t> out(8 * 2);
    sw_render_display_hires(out.data(), 8 * 4, 0, 0, 4, 1);
    // Surface columns 2 and 3 show texel u + 1 (red 0x11 >> 0 = 17).
    const uint32_t t1 = 0xFF000000u | uint32_t((17 << 3) | (17 >> 2)) << 16;
    EXPECT_EQ(out[2], t1);
    EXPECT_EQ(out[3], t1);
    EXPECT_NE(out[1], t1);
}

TEST_P(SwRasterPaths, DirtyRowsMarkedOnlyWhereVramIsWritten)
{
    gpu_vram_dirty_set_tracking(1);
    gpu_vram_dirty_clear();
    sw_draw_flat_triangle(0, 100, 8, 100, 0, 104, 0x0001);
    EXPECT_EQ(gpu_vram_dirty_row_count(), 4);
    gpu_vram_dirty_clear();
    px(0, 200) = 0x8000;
    sw_set_mask_bits(0, 1);
    sw_draw_flat_rect(0, 200, 1, 1, 0x0001);
    EXPECT_EQ(gpu_vram_dirty_row_count(), 0) << "nothing written, nothing marked";
    sw_draw_line(0, 300, 0, 301, 0x0001);
    EXPECT_EQ(gpu_vram_dirty_row_count(), 2);
    gpu_vram_dirty_set_tracking(0);
}

} // namespace

namespace {

// ---- Bilinear filter ----
// At scale 1 a pixel samples at texel + 0.484375: fraction 124/256, so the neighbour is the texel
// before (clamped into the primitive's own texels) with weight 4 of 256 per axis.

TEST_F(SwRaster, FilteredSampleBlendsTowardTheClampedNeighbour)
{
    px(128, 0) = rgb(31, 0, 0);
    px(129, 0) = rgb(0, 31, 0);
    sw_set_texture_filter(1);
    sw_draw_textured_rect(0, 3, 2, 1, 0, 0, 0, 0, 2 | 2 << 7);
    // Pixel 0: base u0 weight 252*256, neighbour u 255 clamped to u1 weight 4*256:
    // red 31 * 64512 / 65536 = 30, green 31 * 1024 / 65536 = 0.
    EXPECT_EQ(px(0, 3), rgb(30, 0, 0));
    // Pixel 1: base u1, neighbour u0.
    EXPECT_EQ(px(1, 3), rgb(0, 30, 0));
    sw_set_texture_filter(0);
}

TEST_F(SwRaster, FilteredTransparentBaseDrawsNothingAndFaithfulModeSamplesPlainly)
{
    px(128, 0) = 0x0000;
    px(129, 0) = rgb(0, 31, 0);
    px(0, 4) = 0x1111;
    sw_set_texture_filter(1);
    sw_draw_textured_rect(0, 4, 1, 1, 0, 0, 0, 0, 2 | 2 << 7);
    EXPECT_EQ(px(0, 4), 0x1111) << "a transparent base texel is transparent";
    px(128, 0) = rgb(31, 0, 0);
    sw_set_faithful_authority(1);
    sw_draw_textured_rect(0, 5, 2, 1, 0, 0, 0, 0, 2 | 2 << 7);
    EXPECT_EQ(px(0, 5), rgb(31, 0, 0)) << "no filtering in faithful mode";
    sw_set_faithful_authority(0);
    sw_set_texture_filter(0);
}

} // namespace

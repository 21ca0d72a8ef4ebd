// Scan-out of VRAM and the high-resolution surface, the widescreen surfaces, and the 24-bit display
// staging and displayed-pixel read-out. Expected words follow the 5-to-8-bit rule (c << 3 | c >> 2)
// and the packed R, G, B byte layout of a 24-bit line.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/color_lut.h"
#include "gpu/gpu.h"
#include "gpu/gpu_vram_dirty.h"
#include "gpu/gr_backend.h"
#include "gpu/sw_renderer.h"

namespace {

uint16_t vram[1024 * 512];

// Both coordinates wrap as VRAM addressing does, negatives included: px(0, 512) is row 0 and
// px(-1, 0) is column 1023.
uint16_t &px(int32_t x, int32_t y) { return vram[(y & 511) * 1024 + (x & 1023)]; }

// The renderer and vram are global and outlive a test, so each test starts with the wide surfaces
// off, scale 1 and VRAM cleared. A test that changes the scale relies on the next SetUp to put it
// back.
class SwScanout : public ::testing::Test {
protected:
    void SetUp() override
    {
        gpu_vram_dirty_reset();
        sw_wide_configure(0, 0);
        sw_wide_set_view(0, 0, 0, 0);
        sw_renderer_set_scale(1);
        sw_renderer_init(vram);
        std::fill(std::begin(vram), std::end(vram), uint16_t(0));
    }
    void TearDown() override { sw_wide_configure(0, 0); }
};

struct ArgbCase {
    uint16_t word;
    uint32_t argb;
};

TEST_F(SwScanout, WordsConvertToOpaqueArgb)
{
    // Red sits in the low five bits of a word but in bits 16 to 23 of the output. In 0x4210 each
    // channel is 16, so 16 << 3 | 16 >> 2 = 132 = 0x84. Bit 15 must not reach the colour or the
    // alpha: 0x8000 is opaque black.
    const ArgbCase cases[] = {
        {0x7FFF, 0xFFFFFFFF}, {0x8000, 0xFF000000}, {0x001F, 0xFFFF0000}, {0x03E0, 0xFF00FF00},
        {0x7C00, 0xFF0000FF}, {0x0421, 0xFF080808}, {0x4210, 0xFF848484}, {0xFFFF, 0xFFFFFFFF},
    };
    for (size_t i = 0; i < std::size(cases); i++)
        px(int32_t(i), 0) = cases[i].word;
    uint32_t out[std::size(cases)];
    // The pitch is in bytes, and the return value is the number of pixels written, not bytes.
    ASSERT_EQ(sw_render_display(out, sizeof out, 0, 0, int32_t(std::size(cases)), 1), int32_t(std::size(cases)));
    for (size_t i = 0; i < std::size(cases); i++)
        EXPECT_EQ(out[i], cases[i].argb) << "word " << std::hex << cases[i].word;
}

TEST_F(SwScanout, DisplayWrapsAtTheVramEdgesAndKeepsTheStride)
{
    // A red ramp that repeats every 32 columns, so a column read from the wrong place shows up as
    // a wrong shade.
    for (int x = 0; x < 1024; x++)
        px(x, 511) = uint16_t(x & 0x1F);
    // The only white pixel marks the corner where both axes wrap at once.
    px(0, 0) = 0x7FFF;
    const int32_t w = 128, stride_px = 140;
    // Each row has 140 - 128 = 12 spare pixels; the fill value reveals writes into that gap.
    std::vector<uint32_t> out(size_t(stride_px) * 2, 0x12345678);
    ASSERT_EQ(sw_render_display(out.data(), stride_px * 4, 960, 511, w, 2), w * 2);
    for (int j = 0; j < w; j++) {
        // The read crosses the right edge at j = 64, where (960 + 64) & 1023 is column 0. At j = 1
        // the level is 1, giving 0xFF080000.
        const uint32_t c = uint32_t((960 + j) & 1023) & 0x1F;
        EXPECT_EQ(out[j], 0xFF000000u | ((c << 3) | (c >> 2)) << 16) << "column " << j;
    }
    EXPECT_EQ(out[128], 0x12345678u) << "bytes between rows are untouched";
    EXPECT_EQ(out[stride_px + 64], 0xFFFFFFFFu) << "row 511 + 1 wraps to row 0, column 1024 to 0";
    // An empty or negative size yields a count of 0 rather than an error code.
    EXPECT_EQ(sw_render_display(out.data(), stride_px * 4, 0, 0, 0, 2), 0);
    EXPECT_EQ(sw_render_display(out.data(), stride_px * 4, 0, 0, 4, -1), 0);
}

TEST_F(SwScanout, HighResolutionScanOutFallsBackToVramAtScaleOne)
{
    // Written straight into VRAM, bypassing the draw calls. It shows at scale 1 but not in the
    // surface that scale 3 creates below.
    px(3, 3) = 0x001F;
    uint32_t out[4];
    EXPECT_EQ(sw_render_display_hires(out, 16, 0, 3, 4, 1), 4);
    EXPECT_EQ(out[3], 0xFFFF0000u);
    sw_renderer_set_scale(3);
    std::vector<uint32_t> big(12 * 3);
    // Four pixels by one row become 12 by 3 output pixels, so the count grows with the square of
    // the scale: 36.
    EXPECT_EQ(sw_render_display_hires(big.data(), 12 * 4, 0, 3, 4, 1), 3 * 3 * 4);
    EXPECT_EQ(big[9], 0xFF000000u) << "a new surface starts black, not copied from VRAM";
    // A draw call, unlike a direct write, reaches the high-resolution surface as well as VRAM.
    sw_draw_flat_rect(3, 3, 1, 1, 0x03E0);
    sw_render_display_hires(big.data(), 12 * 4, 0, 3, 4, 1);
    // VRAM column 3 covers output columns 9 to 11, and the single source row covers output rows 0
    // to 2.
    for (int i = 0; i < 3; i++)
        for (int j = 9; j < 12; j++)
            EXPECT_EQ(big[size_t(i) * 12 + j], 0xFF00FF00u) << "block pixel " << j << "," << i;
}

// ---- Widescreen surfaces ----

std::vector<uint32_t> wide_row(int32_t key, int32_t y, int32_t w)
{
    std::vector<uint32_t> out(static_cast<size_t>(w));
    // EXPECT rather than ASSERT, because ASSERT macros return without a value and so can't be used
    // in a function that returns one.
    EXPECT_EQ(sw_render_wide_display(out.data(), w * 4, key, y, 1), w);
    return out;
}

TEST_F(SwScanout, DrawsAreMirroredShiftedIntoTheWideSurface)
{
    sw_wide_configure(480, 80); // a 320-wide 4:3 area with 80-pixel margins
    ASSERT_NE(sw_wide_set_target(0), nullptr);
    // Surface column = x - key + margin, so x = 10 lands on 90 and the two-pixel rectangle ends at
    // 91.
    sw_draw_flat_rect(10, 10, 2, 1, 0x001F);
    // The triangle's right edge is exclusive: its top row fills columns 80 to 83 and leaves 84
    // black.
    sw_draw_flat_triangle(0, 20, 4, 20, 0, 24, 0x001F);
    // A line includes both end points: -50 and -48 map to columns 30 and 32.
    sw_draw_line(-50, 30, -48, 30, 0x001F); // off VRAM, inside the left margin
    const std::vector<uint32_t> r10 = wide_row(0, 10, 480), r20 = wide_row(0, 20, 480), r30 = wide_row(0, 30, 480);
    EXPECT_EQ(r10[89], 0xFF000000u);
    EXPECT_EQ(r10[90], 0xFFFF0000u);
    EXPECT_EQ(r10[91], 0xFFFF0000u);
    EXPECT_EQ(r10[92], 0xFF000000u);
    EXPECT_EQ(r20[80], 0xFFFF0000u);
    EXPECT_EQ(r20[83], 0xFFFF0000u);
    EXPECT_EQ(r20[84], 0xFF000000u);
    EXPECT_EQ(r30[30], 0xFFFF0000u);
    EXPECT_EQ(r30[32], 0xFFFF0000u);
    EXPECT_EQ(px(0, 30), 0) << "nothing on VRAM for the off-screen line";
}

TEST_F(SwScanout, FullWidthFlatRectangleCoversTheWholeSurface)
{
    sw_wide_configure(480, 80);
    sw_wide_set_target(64);
    // By position alone this would fill only columns 80 to 399. A flat rectangle that spans the
    // whole 320-pixel area from the key's origin must also fill both margins, so that backgrounds
    // and fades leave no bars at the sides.
    sw_draw_flat_rect(64, 5, 320, 1, 0x7C00);
    const std::vector<uint32_t> r = wide_row(64, 5, 480);
    EXPECT_TRUE(std::all_of(r.begin(), r.end(), [](uint32_t c) { return c == 0xFF0000FFu; }));
}

TEST_F(SwScanout, ViewPaddingKeepsDrawsOffTheEdges)
{
    sw_wide_configure(480, 80);
    // The last two arguments are the left and right padding in surface columns: draws may touch
    // only columns 100 to 480 - 20 - 1 = 459.
    sw_wide_set_view(1, 0, 100, 20);
    sw_wide_set_target(0);
    // Starts at column -80 + 80 = 0 and is as wide as the surface, so any black column left over
    // comes from the padding.
    sw_draw_flat_rect(-80, 0, 480, 1, 0x001F);
    const std::vector<uint32_t> r = wide_row(0, 0, 480);
    EXPECT_EQ(r[99], 0xFF000000u);
    EXPECT_EQ(r[100], 0xFFFF0000u);
    EXPECT_EQ(r[459], 0xFFFF0000u);
    EXPECT_EQ(r[460], 0xFF000000u);
}

TEST_F(SwScanout, SurfaceKeysConfigureAndScaleChanges)
{
    sw_wide_configure(400, 40);
    uint16_t *a = sw_wide_set_target(0);
    ASSERT_NE(a, nullptr);
    // Lands at index 40, the margin in force at the time of the draw. The later change to a margin
    // of 30 doesn't move pixels already drawn.
    sw_draw_flat_rect(0, 0, 1, 1, 0x001F);
    sw_wide_configure(400, 30); // same width: only the margin changes
    EXPECT_EQ(sw_wide_set_target(0), a);
    EXPECT_EQ(a[40], 0x001F) << "contents kept";
    // With key 0 these take all four surfaces, which is what makes the request for key 100 below
    // fail.
    uint16_t *const b = sw_wide_set_target(320);
    uint16_t *const c = sw_wide_set_target(640);
    uint16_t *const d = sw_wide_set_target(960);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(a != b && a != c && a != d && b != c && b != d && c != d) << "one surface per key";
    // The clear finds its surface by key, whatever the current target is; at this point that is
    // still key 960.
    EXPECT_EQ(sw_wide_clear(640, 0, 1, 0x03E0), c) << "the clear of key 640 goes to its surface";
    EXPECT_EQ(sw_wide_set_target(100), nullptr) << "a fifth key gets no surface";
    EXPECT_EQ(sw_wide_set_target(640), c) << "a known key gets its own surface back after a refused one";
    EXPECT_EQ(c[0], 0x03E0) << "with what was cleared into it";
    EXPECT_NE(b[0], 0x03E0) << "the neighbouring keys' surfaces are untouched";
    EXPECT_NE(d[0], 0x03E0);
    EXPECT_EQ(sw_wide_set_target(0), a);
    EXPECT_EQ(a[40], 0x001F) << "the other surfaces keep their own contents";
    EXPECT_EQ(sw_wide_width(), 400);
    sw_renderer_set_scale(2);
    // Room for two rows of 800 pixels, what one row would need at scale 2, so the buffer would fit
    // even if a surface had survived.
    uint32_t out[800 * 2];
    EXPECT_EQ(sw_render_wide_display(out, 800 * 4, 0, 0, 1), 0) << "a scale change drops every surface";
    EXPECT_EQ(sw_wide_width(), 400) << "width kept across the scale change";
    sw_wide_configure(0, 0);
    EXPECT_EQ(sw_wide_set_target(0), nullptr) << "off";
}

TEST_F(SwScanout, WideScanOutClampsRowsAndDumpChecksCapacity)
{
    sw_wide_configure(64, 8);
    uint16_t *surf = sw_wide_set_target(0);
    ASSERT_NE(surf, nullptr);
    // Only the last row is red, so it can be recognised wherever clamping repeats it.
    std::fill_n(surf + 511 * 64, 64, uint16_t(0x001F));
    std::vector<uint32_t> out(64 * 20, 0);
    // Rows 512 to 519 don't exist. They repeat row 511 instead of wrapping to row 0, and still
    // count in the return value.
    EXPECT_EQ(sw_render_wide_display(out.data(), 64 * 4, 0, 500, 20), 64 * 20);
    // Output row 11 is surface row 500 + 11 = 511; rows 12 to 19 are its repeats.
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(out[size_t(i) * 64], i >= 11 ? 0xFFFF0000u : 0xFF000000u) << "output row " << i;

    std::vector<uint32_t> dump(64 * 512, 0x5A5A5A5A);
    int32_t w = 0, h = 0;
    // One pixel short of the full surface: the dump is refused as a whole, with neither pixels nor
    // sizes written.
    EXPECT_EQ(sw_wide_dump_full(dump.data(), 64 * 512 - 1, &w, &h, 0), 0);
    EXPECT_EQ(dump[0], 0x5A5A5A5Au) << "nothing written";
    EXPECT_EQ(w, 0);
    EXPECT_EQ(sw_wide_dump_full(dump.data(), 64 * 512, &w, &h, 0), 64 * 512);
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 512);
    EXPECT_EQ(dump[511 * 64], 0xFFFF0000u);
    EXPECT_EQ(sw_wide_dump_full(dump.data(), 64 * 512, &w, &h, 7), 0) << "unknown key";
}

TEST_F(SwScanout, ClearsAndMarginClears)
{
    sw_wide_configure(100, 10);
    // Rows 2 and 3 are cleared across the full width, margins included; the checks look at the
    // rows on either side for overrun.
    uint16_t *surf = sw_wide_clear(0, 2, 2, 0x1111);
    ASSERT_NE(surf, nullptr);
    EXPECT_EQ(surf[1 * 100], 0);
    EXPECT_EQ(surf[2 * 100], 0x1111);
    EXPECT_EQ(surf[3 * 100 + 99], 0x1111);
    EXPECT_EQ(surf[4 * 100], 0);
    // The last argument is a bit mask: 1 for the left margin, 2 for the right, 3 for both. With a
    // margin of 10 these are columns 0 to 9 and 90 to 99.
    sw_wide_clear_margins(0, 10, 1, 0x2222, 1);
    EXPECT_EQ(surf[10 * 100 + 9], 0x2222);
    EXPECT_EQ(surf[10 * 100 + 10], 0);
    EXPECT_EQ(surf[10 * 100 + 90], 0) << "right margin not asked for";
    sw_wide_clear_margins(0, 11, 1, 0x3333, 2);
    EXPECT_EQ(surf[11 * 100 + 89], 0);
    EXPECT_EQ(surf[11 * 100 + 90], 0x3333);
    // The width stays 100 in both reconfigurations, so the surface is kept and surf remains valid
    // for the final check.
    sw_wide_configure(100, 50); // margin of half the width: nothing
    sw_wide_clear_margins(0, 12, 1, 0x4444, 3);
    sw_wide_configure(100, 0);
    sw_wide_clear_margins(0, 12, 1, 0x4444, 3);
    EXPECT_TRUE(std::all_of(surf + 1200, surf + 1300, [](uint16_t c) { return c == 0; }));
}

// ---- 24-bit display staging and displayed pixels ----

class Depth24 : public ::testing::Test {
protected:
    void SetUp() override
    {
        gr_install_backend_for_test(&SW_BACKEND, 0);
        gpu_vram_dirty_reset();
        gpu_init();
        unsetenv("PSX_SCREEN");
        // Passing through 1 makes the call with 0 a change of value whatever kind an earlier test
        // left set.
        gpu_set_screen_kind(1);
        gpu_set_screen_kind(0);
    }
    // Sends a GP0 A0h copy from CPU to VRAM: command, position, size, then the pixels, two per
    // word. An odd pixel count rounds up to a whole word; with too few words the GPU would take
    // the next commands as pixel data. The pixels are all zero, as the tests need only the
    // uploaded extent and write their own bytes afterwards.
    static void upload(uint32_t x, uint32_t y, uint32_t w, uint32_t h)
    {
        gpu_write_gp0(0xA0000000);
        gpu_write_gp0(y << 16 | x);
        gpu_write_gp0(h << 16 | w);
        for (uint32_t i = 0; i < (w * h + 1) / 2; i++)
            gpu_write_gp0(0);
    }
    // A VRAM row is 1024 halfwords, or 2048 bytes. Writing through this pointer bypasses GP0, so
    // it leaves the uploaded extent unchanged.
    static uint8_t *line(uint32_t y) { return reinterpret_cast<uint8_t *>(gpu_get_vram_ptr() + size_t(y) * 1024); }
    // dx counts halfwords, not 24-bit pixels: the first pixel starts at byte 2 * dx. top is the
    // number of frame rows above the picture, and skip the number of source rows left out at its
    // start.
    static GpuDisplayInfo info(int32_t dx, int32_t dy, int32_t w, int32_t h, int32_t frame_h, int32_t top,
                               int32_t skip)
    {
        GpuDisplayInfo i{};
        i.display_x = dx;
        i.display_y = dy;
        i.width = w;
        i.height = h;
        i.frame_height = frame_h;
        i.top_offset = top;
        i.source_skip = skip;
        i.depth24 = 1;
        return i;
    }
};

TEST_F(Depth24, UploadLimit)
{
    EXPECT_EQ(gpu_depth24_rgb_limit(0, 320), 320u) << "not a 24-bit display";
    // Bit 4 of the GP1 08h display mode selects 24-bit colour.
    gpu_write_gp1(0x08000010);
    EXPECT_EQ(gpu_depth24_rgb_limit(0, 320), 0u) << "nothing uploaded yet";
    // 400 halfwords are 800 bytes. From origin 100, 600 bytes remain, or 200 pixels; from origin
    // 0, 800 / 3 rounds down to 266.
    upload(0, 0, 400, 1);
    EXPECT_EQ(gpu_depth24_rgb_limit(100, 320), 200u);
    EXPECT_EQ(gpu_depth24_rgb_limit(0, 320), 266u);
    EXPECT_EQ(gpu_depth24_rgb_limit(0, 100), 100u);
    EXPECT_EQ(gpu_depth24_rgb_limit(400, 320), 0u) << "edge at the display's origin";
    EXPECT_EQ(gpu_depth24_rgb_limit(399, 320), 0u) << "two bytes are not a pixel";
    EXPECT_EQ(gpu_depth24_rgb_limit(0, 0), 0u);
    gpu_depth24_upload_span_reset();
    EXPECT_EQ(gpu_depth24_rgb_limit(100, 320), 0u);
}

TEST_F(Depth24, StagingPlacesRowsAndBlanksColumnsNotUploaded)
{
    gpu_write_gp1(0x08000010);
    upload(0, 0, 400, 1);
    for (uint32_t y = 0; y < 512; y++)
        for (uint32_t b = 0; b < 2048; b++)
            line(y)[b] = uint8_t(b * 7 + y * 13);
    const GpuDisplayInfo in = info(100, 10, 320, 4, 8, 2, 1);
    std::vector<uint32_t> out(320 * 8, 0x12345678);
    ASSERT_EQ(gpu_depth24_stage_scanout(&in, out.data(), 320, 8), 4);
    for (uint32_t r = 0; r < 8; r++) {
        for (uint32_t k = 0; k < 320; k++) {
            uint32_t want = 0xFF000000u;
            if (r >= 2 && r < 6 && k < 200) {
                const uint8_t *p = line(1 + (r - 2) + 10) + 200 + 3 * k;
                want |= uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
            }
            ASSERT_EQ(out[r * 320 + k], want) << "frame row " << r << " column " << k;
        }
    }
}

TEST_F(Depth24, TrailingMarginAloneWhenTheEdgeIsAtTheOrigin)
{
    gpu_write_gp1(0x08000010);
    upload(0, 0, 400, 1);
    std::fill_n(line(0), 2048, uint8_t(0xFF));
    // The origin equals the upload edge, so the limit is 0. That must not blank the whole row:
    // only the trailing margin of 8 columns, from 64 - 8 = 56, goes black.
    const GpuDisplayInfo in = info(400, 0, 64, 1, 1, 0, 0);
    std::vector<uint32_t> out(64);
    ASSERT_EQ(gpu_depth24_stage_scanout(&in, out.data(), 64, 8), 1);
    EXPECT_EQ(out[55], 0xFFFFFFFFu);
    EXPECT_EQ(out[56], 0xFF000000u);
}

TEST_F(Depth24, DisplayAtTheLastColumnHasNoPixels)
{
    gpu_write_gp1(0x08000010);
    std::fill_n(line(0), 2048, uint8_t(0xFF));
    // Column 1023 starts at byte 2046, leaving two bytes, too few for a pixel. Nothing was
    // uploaded in this test, so the end of the line alone decides what is shown.
    const GpuDisplayInfo in = info(1023, 0, 16, 1, 1, 0, 0);
    std::vector<uint32_t> out(16);
    ASSERT_EQ(gpu_depth24_stage_scanout(&in, out.data(), 16, 0), 1);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint32_t c) { return c == 0xFF000000u; }));
    gpu_depth24_present_row(&in, 0, out.data(), 16);
    EXPECT_EQ(out[0], 0xFF000000u);
    const GpuDisplayInfo in2 = info(1022, 0, 16, 1, 1, 0, 0);
    gpu_depth24_present_row(&in2, 0, out.data(), 16);
    EXPECT_EQ(out[0], 0xFFFFFFFFu) << "bytes 2044..2046 form the one pixel";
    EXPECT_EQ(out[1], 0xFF000000u);
    // Byte 2042 leaves six bytes, exactly two pixels.
    const GpuDisplayInfo in3 = info(1021, 0, 16, 1, 1, 0, 0);
    gpu_depth24_present_row(&in3, 0, out.data(), 16);
    EXPECT_EQ(out[1], 0xFFFFFFFFu) << "bytes 2045..2047 are the last pixel";
    EXPECT_EQ(out[2], 0xFF000000u);
}

TEST_F(Depth24, StagingRefusesEmptyInput)
{
    const GpuDisplayInfo in = info(0, 0, 16, 1, 0, 0, 0);
    uint32_t out[16] = {};
    EXPECT_EQ(gpu_depth24_stage_scanout(&in, out, 16, 0), 0) << "frame height 0";
    EXPECT_EQ(gpu_depth24_stage_scanout(nullptr, out, 16, 0), 0);
    const GpuDisplayInfo in2 = info(0, 0, 16, 1, 1, 0, 0);
    EXPECT_EQ(gpu_depth24_stage_scanout(&in2, nullptr, 16, 0), 0);
    EXPECT_EQ(gpu_depth24_stage_scanout(&in2, out, 0, 0), 0);
    // A 4 by 4 frame fills all 16 entries of out. Since they started at 0, the opaque black
    // checked below can only come from the staging call.
    const GpuDisplayInfo in3 = info(0, 0, 16, 1, 4, 4, 0);
    EXPECT_EQ(gpu_depth24_stage_scanout(&in3, out, 4, 0), 0) << "top offset past the frame";
    EXPECT_EQ(out[0], 0xFF000000u) << "the frame is still cleared to black";
}

TEST_F(Depth24, PresentHoldAfterAHeightChange)
{
    gpu_write_gp1(0x08000010);
    // GP1 07h holds the first display line in bits 0 to 9 and the end line in bits 10 to 19: 256 -
    // 16 = 240 lines.
    gpu_write_gp1(0x07000000 | 256 << 10 | 16);
    gpu_write_gp1(0x07000000 | 240 << 10 | 16); // height changes from 240 to 224
    std::vector<int32_t> skips;
    // The change holds presentation for three ticks, and the fourth is free again.
    for (int i = 0; i < 4; i++) {
        gpu_vblank_tick();
        skips.push_back(gpu_depth24_present_hold_tick());
    }
    EXPECT_EQ(skips, (std::vector<int32_t>{1, 1, 1, 0}));
    gpu_write_gp1(0x07000000 | 256 << 10 | 16);
    gpu_vblank_tick();
    EXPECT_EQ(gpu_depth24_present_hold_tick(), 1);
    // Loading a state drops a hold that still has ticks left.
    gpu_depth24_on_savestate_loaded();
    EXPECT_EQ(gpu_depth24_present_hold_tick(), 0);
}

TEST_F(Depth24, DisplayedPixelReadOut)
{
    uint16_t *v = gpu_get_vram_ptr();
    // Picture position (10, 5) on a display at (30, 15) is VRAM column 40, row 20.
    v[20 * 1024 + 40] = 0x7FFF;
    v[20 * 1024 + 41] = 0x001F;
    GpuDisplayInfo in = info(30, 15, 320, 240, 240, 0, 0);
    in.depth24 = 0;
    uint8_t r, g, b;
    gpu_display_pixel_rgb(&in, 10, 5, &r, &g, &b);
    EXPECT_EQ(r, 248);
    EXPECT_EQ(g, 248);
    EXPECT_EQ(b, 248);
    EXPECT_EQ(gpu_display_pixel_argb(&in, 11, 5), 0xFFF80000u) << "low bits are not replicated";
    // A screen kind reads through its colour table; the PSX_SCREEN name wins over the configured kind.
    setenv("PSX_SCREEN", "crt", 1);
    gpu_set_screen_kind(9);
    gpu_set_screen_kind(2);
    // The table is built for kind 1 while the configured kind is 2, so a match below shows that
    // the environment's name decided.
    const ColorLutConfig crt{1, -1.0, 0};
    ColorLut *table = color_lut_create(&crt);
    ASSERT_TRUE(table);
    uint8_t tr, tg, tb;
    color_lut_map555(table, 0x001F, &tr, &tg, &tb);
    color_lut_destroy(table);
    EXPECT_EQ(gpu_display_pixel_argb(&in, 11, 5), 0xFF000000u | uint32_t(tr) << 16 | uint32_t(tg) << 8 | tb);
    // Guards the check above: if the table left this word unchanged, the plain conversion would
    // pass it too.
    EXPECT_NE(gpu_display_pixel_argb(&in, 11, 5), 0xFFF80000u);
    unsetenv("PSX_SCREEN");
    gpu_set_screen_kind(0);
    EXPECT_EQ(gpu_display_pixel_argb(&in, 11, 5), 0xFFF80000u) << "raw reads the plain conversion again";

    in.depth24 = 1;
    in.display_x = 1;
    uint8_t *l = line(20);
    // Display column 1 starts at byte 2, and pixel 4 is 3 * 4 = 12 bytes further on.
    l[2 + 3 * 4] = 0x11;
    l[2 + 3 * 4 + 1] = 0x22;
    l[2 + 3 * 4 + 2] = 0x33;
    EXPECT_EQ(gpu_display_pixel_argb(&in, 4, 5), 0xFF112233u);
    // 2 + 3 * 682 = 2048, the first byte of the next line, which must not be read.
    EXPECT_EQ(gpu_display_pixel_argb(&in, 682, 5), 0xFF000000u) << "offset 2048 is past the line";
    EXPECT_EQ(gpu_display_pixel_argb(&in, -1, 5), 0xFF000000u) << "negative offsets read nothing";
}

} // namespace

namespace {

TEST_F(SwScanout, WideTileDrawsSixteenSquareAndKeepsItsState)
{
    // Each texel is unique, so a swapped or shifted coordinate shows. The 0x0400 keeps the first
    // one from being 0, which the PlayStation GPU treats as transparent.
    for (int u = 0; u < 16; u++)
        for (int v = 0; v < 16; v++)
            px(128 + u, v) = uint16_t(0x0400 + u + v * 32);
    sw_wide_configure(480, 80);
    uint16_t *surf = sw_wide_set_target(0);
    ASSERT_NE(surf, nullptr);
    // 2 | 2 << 7 is a texture page word: page column 2 * 64 = 128, where the texels were written,
    // in direct 15-bit colour.
    sw_wide_emit_tile(0, 10, 20, 0, 0, 0, 0, 2 | 2 << 7, 0x808080, 1, 5, 0);
    // Column s (x + margin + shift - key) = 90, row 20; texels unchanged by the neutral colour.
    EXPECT_EQ(surf[20 * 480 + 89], 0);
    EXPECT_EQ(surf[20 * 480 + 90], 0x0400);
    EXPECT_EQ(surf[35 * 480 + 105], 0x0400 + 15 + 15 * 32);
    EXPECT_EQ(surf[36 * 480 + 105], 0);
    EXPECT_EQ(px(10, 20), 0) << "VRAM untouched";
    // Tiles below the 240 rows of its own clip are cut.
    sw_wide_emit_tile(0, 10, 232, 0, 0, 0, 0, 2 | 2 << 7, 0x808080, 0, 0, 0);
    EXPECT_NE(surf[239 * 480 + 90], 0);
    EXPECT_EQ(surf[240 * 480 + 90], 0);
    sw_wide_disable_target();
    sw_wide_emit_tile(0, 100, 20, 0, 0, 0, 0, 2 | 2 << 7, 0x808080, 0, 0, 0);
    EXPECT_EQ(surf[20 * 480 + 180], 0) << "no target, no tile";
}

// Rectangles at scale s cover s x s blocks with the colour of their VRAM pixel.
TEST_F(SwScanout, RectanglesAtScaleThreeAreBlocksOfTheVramPicture)
{
    // Set before any drawing, so that the surface and VRAM both start black and receive the same
    // draws.
    sw_renderer_set_scale(3);
    // Every seventh texel column has bit 15 set, which marks a texel as semi-transparent, so the
    // textured draw mixes blended and opaque pixels. These writes reach only VRAM, but they lie
    // right of the 48 columns compared.
    for (int u = 0; u < 64; u++)
        for (int v = 0; v < 8; v++)
            px(128 + u, v) = uint16_t((u * 977 + v * 131) & 0x7FFF) | uint16_t(u % 7 == 0 ? 0x8000 : 0);
    sw_set_semi_transparency(1, 1);
    sw_draw_flat_rect(2, 1, 30, 6, 0x0C63);
    sw_set_color_modulation(200, 100, 50, 0);
    // Overlaps the flat rectangle in columns 5 to 31 and runs on over black to column 44, so
    // blending is compared over both backgrounds.
    sw_draw_textured_rect(5, 2, 40, 5, 3, 1, 0, 0, 2 | 2 << 7);
    const int32_t w = 48, h = 8;
    std::vector<uint32_t> lo(size_t(w) * h), hi(size_t(w) * h * 9);
    sw_render_display(lo.data(), w * 4, 0, 0, w, h);
    sw_render_display_hires(hi.data(), w * 3 * 4, 0, 0, w, h);
    for (int y = 0; y < h * 3; y++)
        for (int x = 0; x < w * 3; x++)
            ASSERT_EQ(hi[size_t(y) * w * 3 + x], lo[size_t(y / 3) * w + x / 3]) << "surface pixel " << x << "," << y;
}

} // namespace

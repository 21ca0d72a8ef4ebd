// The GP0 path's widescreen cases that the widescreen layer's modes reach today: the background
// phase, the view step's wide view, the census, the backdrop tracker's frame start, the centre
// divider of a split viewport and the scaling of HUD sprites; and with widescreen off, no case
// calls the renderer's wide surface.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "geometry/widescreen.h"
#include "geometry/ws_session.h"
#include "gpu/gpu_state.h"
#include "gpu_test_support.h"
#include "runtime/core/psx_abi.h"
#include "tests/test_temp.h"

namespace {

using namespace gputest;

void w_configure(int32_t w, int32_t o) { rec("wide_configure %d %d", w, o); }
void w_view(int32_t n, int32_t s, int32_t l, int32_t r) { rec("wide_view %d %d %d %d", n, s, l, r); }
void w_target(int32_t x) { rec("wide_target %d", x); }
void w_disable() { rec("wide_disable"); }
void w_clear(int32_t, int32_t, int32_t, uint16_t) { rec("wide_clear"); }
void w_clear_margins(int32_t x, int32_t y, int32_t h, uint16_t, int32_t) { rec("wide_clear_margins %d %d %d", x, y, h); }

GpuRenderBackend wide_recording()
{
    GpuRenderBackend b = kRecording;
    b.wide_configure = w_configure;
    b.wide_set_view = w_view;
    b.wide_set_target = w_target;
    b.wide_disable_target = w_disable;
    b.wide_clear = w_clear;
    b.wide_clear_margins = w_clear_margins;
    return b;
}

const GpuRenderBackend kWide = wide_recording();

class GpuWsCases : public ::testing::Test {
protected:
    void SetUp() override
    {
        fresh_gpu();
        gr_install_backend_for_test(&kWide, 0);
        gpu_ws_reset_for_tests();
        static const WsMachineHooks hooks = gpu_ws_machine_hooks();
        gpu_ws_set_machine_hooks(&hooks);
        // 320 x 240 display at (0, 0), drawing area the same, offset 0.
        gpu_write_gp1(0x08000001u);
        gpu_write_gp1(0x05000000u);
        gpu_write_gp1(0x06C60260u);
        gpu_write_gp1(0x07040010u);
        gpu_write_gp1(0x03000000u);
        gp0({0xE3000000u, 0xE4000000u | (239u << 10) | 319u, 0xE5000000u});
        log().clear();
    }
    void TearDown() override
    {
        gpu_ws_reset_for_tests();
        gpu_ws_set_machine_hooks(nullptr);
        free(ws_census);
        ws_census = nullptr;
        ws_census_on = 0;
        ws_census_seq = 0;
    }
    static bool logged(const std::string &prefix)
    {
        for (const std::string &s : log())
            if (s.rfind(prefix, 0) == 0)
                return true;
        return false;
    }
};

TEST_F(GpuWsCases, OffTouchesNoWideSurface)
{
    gp0({0xE3000000u, 0xE4000000u | (239u << 10) | 319u});                              // drawing area again
    gp0({0x30FF0000u, 0x00000000u, 0x0000FF00u, 0x00100000u, 0x000000FFu, 0x00100010u}); // shaded triangle
    gp0({0x60FFFFFFu, 0x00100010u, 0x00100010u});                                       // flat rectangle
    EXPECT_FALSE(logged("wide_")) << joined(log());
    EXPECT_EQ(s_bg_phase_over, 1) << "the background phase still notes the shaded polygon";
    EXPECT_EQ(ws_last_3d_stamp, int32_t(s_frame_count));
}

TEST_F(GpuWsCases, CensusRecordsDrawingCommands)
{
    ws_census_on = 1;
    gp0({0x60FFFFFFu, 0x00200030u, 0x00100010u});
    ASSERT_EQ(ws_census_seq, 1u);
    EXPECT_EQ(ws_census[0].opcode, 0x60);
    EXPECT_EQ(ws_census[0].x, 0x30);
    EXPECT_EQ(ws_census[0].y, 0x20);
}

TEST_F(GpuWsCases, ViewStepNarrowsTheWideViewOfANativeWideFrame)
{
    gpu_ws_set_full_2d(true);
    gpu_ws_configure(16, 9, 0, 0, 2);
    gpu_ws_set_view_anchor(0x80030000u, 0x80030004u, 0x80030008u, 0x8003000Cu);
    log().clear();
    gp0({0x60FFFFFFu, 0x00200030u, 0x00100010u});
    EXPECT_TRUE(logged("wide_view 1 0 0 0")) << joined(log());
}

TEST_F(GpuWsCases, BackdropTrackerStartsEachNativeWideFrame)
{
    gpu_ws_set_full_2d(true);
    gpu_ws_configure(16, 9, 0, 0, 2);
    gp0({0x64808080u, 0x00100010u, 0x00000000u, 0x00100020u}); // textured rectangle 32 x 16 at (16, 16)
    EXPECT_EQ(ws_bdx.active, 1);
    EXPECT_EQ(ws_bdx.view_w, 320);
    EXPECT_EQ(ws_bdx.side_offset, 53);
    EXPECT_EQ(ws_bdx.origin_x, -53);
    EXPECT_EQ(ws_bdx.cols, (320 + 106 + 7) / 8);
    EXPECT_EQ(ws_bdx.bands, (240 + 31) / 32);
    EXPECT_EQ(ws_bdx.band_h, 30);
}

TEST_F(GpuWsCases, CentreDividerOfASplitViewportIsDrawnOutsideTheWideTarget)
{
    gpu_ws_set_full_2d(true);
    gpu_ws_configure(16, 9, 0, 0, 2);
    gpu_ws_set_local_viewport_native_wide(true);
    gpu_ws_set_netplay_local_viewport(1, 0);
    g_gpu.split_recent_left_age = g_gpu.split_recent_right_age = 0;
    log().clear();
    gp0({0x40000000u, 0x00000000u | 160u, (240u << 16) | 160u}); // black line at x 160 from y 0 to 240
    const std::string s = joined(log());
    EXPECT_NE(s.find("wide_disable\n"), std::string::npos) << s;
    EXPECT_NE(s.find("line 160,0 160,240 0000"), std::string::npos) << s;
}

TEST_F(GpuWsCases, HudSpritesScaleAboutTheirThird)
{
    gpu_ws_set_full_2d(true);
    gpu_ws_configure(16, 9, 0, 1, 1); // projection, HUD sprites anchored
    struct Case {
        int32_t x, w, want_x, want_w;
    };
    // Anchor by thirds: left 0, right 320, centre 160; x' = A + (x - A) * 3/4 rounded, w' = w * 3/4.
    const Case cases[] = {{0, 16, 0, 12}, {300, 16, 305, 12}, {150, 20, 152, 15}};
    for (const Case &c : cases) {
        log().clear();
        gp0({0x64808080u, 0x00100000u | uint32_t(c.x), 0x00000000u, 0x00100000u | uint32_t(c.w)});
        char want[64];
        std::snprintf(want, sizeof want, "tex_rect_scaled %d,16 %dx16", c.want_x, c.want_w);
        EXPECT_NE(joined(log()).find(want), std::string::npos) << c.x << "\n" << joined(log());
    }
}

// ---- Cases that need primitive tags: the packet comes from guest RAM, as GPU DMA delivers it ----

void ram_words(uint32_t addr, std::initializer_list<uint32_t> words)
{
    uint32_t a = addr & 0x1FFFFF;
    for (uint32_t w : words) {
        std::memcpy(g_psx_ram + a, &w, 4);
        a += 4;
    }
}

// Sends a command the way linked-list DMA does: its source address first, then its words.
void gp0_from(uint32_t addr, std::initializer_list<uint32_t> words)
{
    gpu_set_gp0_source(addr);
    gp0(words);
    gpu_set_gp0_source(kGpuNoSource);
}

size_t count_prefix(const std::string &prefix)
{
    size_t n = 0;
    for (const std::string &s : log())
        n += s.rfind(prefix, 0) == 0;
    return n;
}

TEST_F(GpuWsCases, ScreenMaskQuadIsExtendedOverTheMargins)
{
    gpu_ws_set_full_2d(true);
    gpu_ws_configure(16, 9, 0, 0, 2);
    const std::initializer_list<uint32_t> quad = {0x28000000u, 0x00000000u, 0x00000140u, 0x00780000u, 0x00780140u};
    ram_words(0x80010004u, quad);
    ASSERT_EQ(gpu_ws_tag_screen_mask_quad(0x80010000u), 1);
    log().clear();
    gp0_from(0x80010004u, quad);
    // The top half of the screen masked black: bands of the 53-pixel margins on both sides.
    EXPECT_TRUE(logged("flat_rect -53,0 53x120 0000")) << joined(log());
    EXPECT_TRUE(logged("flat_rect 320,0 53x120 0000")) << joined(log());
    // The same quad untagged (no source) is drawn as it is.
    log().clear();
    gp0(quad);
    EXPECT_FALSE(logged("flat_rect -53,0")) << joined(log());
}

TEST_F(GpuWsCases, TaggedRectangleClearsTheMarginsOfItsRows)
{
    gpu_ws_set_full_2d(true);
    gpu_ws_configure(16, 9, 0, 0, 2);
    const std::initializer_list<uint32_t> rect = {0x64808080u, 0x00200010u, 0x00000000u, 0x00100020u};
    ram_words(0x80010004u, rect);
    log().clear();
    gp0_from(0x80010004u, rect);
    EXPECT_FALSE(logged("wide_clear_margins")) << "untagged";
    ASSERT_EQ(gpu_ws_tag_black_reveal_rect(0x80010000u), 1);
    log().clear();
    gp0_from(0x80010004u, rect);
    EXPECT_TRUE(logged("wide_clear_margins 0 32 16")) << joined(log());
}

TEST_F(GpuWsCases, TiledStripIsRedrawnTileByTileOverTheWidenedView)
{
    gpu_ws_set_full_2d(true);
    gpu_ws_configure(16, 9, 0, 0, 1);
    const std::initializer_list<uint32_t> rect = {0x64808080u, 0x00000000u, 0x00000000u, 0x00100020u};
    ram_words(0x80010004u, rect);
    ASSERT_EQ(gpu_ws_tag_tiled_strip(0x80010000u, 160, 64, 32), 1);
    log().clear();
    gp0_from(0x80010004u, rect);
    // Tiles every 64 pixels from x -64 to 320, each scaled by 3/4 about x 160 (by hand: 160 + (T - 160) * 3/4).
    EXPECT_EQ(count_prefix("tex_rect_scaled"), 7u) << joined(log());
    for (int x : {-8, 40, 88, 136, 184, 232, 280}) {
        char want[48];
        std::snprintf(want, sizeof want, "tex_rect_scaled %d,0 24x16 uv 0,0-32,16", x);
        EXPECT_TRUE(logged(want)) << want << "\n" << joined(log());
    }
}

TEST_F(GpuWsCases, RepeatTagRepeatsTheStripIntoTheRevealedColumns)
{
    gpu_ws_set_full_2d(true);
    gpu_ws_configure(16, 9, 0, 0, 2);
    const std::initializer_list<uint32_t> rect = {0x64808080u, 0x00000000u, 0x00000000u, 0x00100020u};
    ram_words(0x80010004u, rect);
    log().clear();
    gp0_from(0x80010004u, rect);
    const size_t plain = count_prefix("tex_rect");
    ASSERT_EQ(gpu_ws_tag_repeat_rect(0x80010000u, 32), 1);
    log().clear();
    gp0_from(0x80010004u, rect);
    // Copies every 32 pixels over the 53-pixel margins: -32..0 and -53..-32 on the left, 320..352 and
    // 352..373 on the right, the cut copies shifted in u by the columns cut away.
    EXPECT_EQ(count_prefix("tex_rect"), plain + 4) << joined(log());
    EXPECT_TRUE(logged("tex_rect -32,0 32x16 uv 0,0")) << joined(log());
    EXPECT_TRUE(logged("tex_rect -53,0 21x16 uv 11,0")) << joined(log());
    EXPECT_TRUE(logged("tex_rect 352,0 21x16 uv 0,0")) << joined(log());
}

TEST_F(GpuWsCases, OverhangCountsFourPolygonsPastTheEdgeInAFrame)
{
    const int32_t f = int32_t(s_frame_count);
    for (int i = 0; i < 3; i++)
        gp0({0x20FFFFFFu, 0x0010FF9Cu, 0x00100010u, 0x00200010u}); // x -100, 16, 16
    gp0({0x20FFFFFFu, 0x00100010u, 0x00100020u, 0x00200010u});     // on screen: not counted
    EXPECT_EQ(ws_ovh_count, 3u);
    EXPECT_NE(ws_last_ovh_stamp, f);
    gp0({0x20FFFFFFu, 0x00100010u, 0x0010017Cu, 0x00200010u}); // x 380: past the right edge
    EXPECT_EQ(ws_ovh_count, 4u);
    EXPECT_EQ(ws_last_ovh_stamp, f);
}

TEST_F(GpuWsCases, CensusCsvHoldsTheFramesAsked)
{
    gpu_ws_census_set(1);
    const uint64_t f0 = s_frame_count;
    gp0({0x60FFFFFFu, 0x00200030u, 0x00100010u});
    s_frame_count = f0 + 1;
    gp0_from(0x80010004u, {0x20FFFFFFu, 0x0010FFF0u, 0x00100010u, 0x00200040u});
    std::string csv;
    EXPECT_EQ(gpu_ws_census_csv(uint32_t(f0 + 1), uint32_t(f0 + 1), csv), 1);
    std::istringstream in(csv);
    std::string header, row, extra;
    std::getline(in, header);
    std::getline(in, row);
    EXPECT_EQ(header, "frame,src_addr,cam_x,cam_y,x,y,xmin,xmax,base_x,opcode,tagged");
    EXPECT_EQ(row, std::to_string(f0 + 1) + ",0x80010004,0,0,-16,16,-16,64,0,0x20,0");
    EXPECT_FALSE(std::getline(in, extra));
    EXPECT_EQ(gpu_ws_census_csv(uint32_t(f0 + 5), uint32_t(f0 + 9), csv), 0);
    EXPECT_EQ(csv, header + "\n") << "a range outside the record is the header alone";
    s_frame_count = f0;
}

// Textured rectangles that fill the 4:3 view but not the revealed columns: the probe finds the
// backdrop short, twice in a row vetoes it, and the debug snapshot says so (parsed by python3).
TEST_F(GpuWsCases, CoverageProbeVetoesAShortBackdrop)
{
    gpu_ws_set_full_2d(true);
    gpu_ws_configure(16, 9, 0, 0, 2);
    const uint64_t f0 = s_frame_count;
    for (uint64_t f = f0; f < f0 + 3; f++) {
        s_frame_count = f;
        gp0({0x64808080u, 0x00000000u, 0x00000000u, 0x00F00100u}); // x 0..256, the whole height
        gp0({0x64808080u, 0x00000100u, 0x00000000u, 0x00F00040u}); // x 256..320
        gp0({0x20FFFFFFu, 0x00100010u, 0x00100020u, 0x00200010u}); // then the world: evaluate
    }
    char buf[4096];
    ASSERT_GT(gpu_ws_debug_json(buf, sizeof buf), 0);
    const vmtest::OwnedDir dir("ws_debug_");
    const std::string path = (dir / "debug.json").string();
    std::ofstream(path) << "{" << buf << "}";
    // By hand: grid origin -53, 54 columns of 8; the canonical columns 7..45 are covered in all 8
    // bands; left of them only column 6 (1 of 7 = 14 %), right only column 46 (1 of 8 = 12 %).
    const std::string cmd = "python3 -c 'import json,sys; b=json.load(open(sys.argv[1]))[\"backdrop\"]; "
                            "assert b[\"veto\"]==1 and b[\"full\"]==1 and b[\"short\"]==1 and "
                            "b[\"canon_pct\"]==100 and b[\"left_pct\"]==14 and b[\"right_pct\"]==12 and "
                            "b[\"rects\"]==2 and b[\"x\"]==[0,320] and b[\"reveal\"]==53 and "
                            "b[\"evaluations\"]==3 and b[\"short_frames\"]==3, b' " +
                            path;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << buf;
    s_frame_count = f0;
}

// A HUD item drawn across the centre of a vertical split screen is drawn once for each player, a
// quarter of the width to the left and to the right (by hand: 160 -/+ 80 + (150 - 160) * 3/4).
TEST_F(GpuWsCases, SharedSplitScreenItemIsDrawnTwice)
{
    gpu_ws_set_full_2d(true);
    gpu_ws_set_auto_ui_squash(true);
    gpu_ws_configure(16, 9, 0, 0, 1);
    gpu_ws_set_netplay_local_viewport(1, 0);
    g_gpu.split_recent_left_age = g_gpu.split_recent_right_age = 0;
    ram_words(0x80040000u, {0x00040010u});                                    // empty node, then the HUD
    ram_words(0x80040010u, {0x03FFFFFFu, 0x60FFFFFFu, 0x000A0096u, 0x000A0014u}); // 20 x 10 at (150, 10)
    gpu_ws_prepass_linked_list(0x80040000u);
    ASSERT_EQ(ws_ui_prepass_count, 1u);
    ASSERT_EQ(ws_ui_prepass[0].shared, 1);
    log().clear();
    gp0_from(0x80040014u, {0x60FFFFFFu, 0x000A0096u, 0x000A0014u});
    EXPECT_TRUE(logged("flat_rect 72,10 15x10")) << joined(log());
    EXPECT_TRUE(logged("flat_rect 232,10 15x10")) << joined(log());
    EXPECT_EQ(count_prefix("flat_rect"), 2u);
    EXPECT_EQ(ws_shared_ui_copy, -1);
}

// A sprite built by the host in its background arena carries its record's signature; its x is read
// as 16 bits and bit 31 of the signature mirrors it.
TEST_F(GpuWsCases, HostBackgroundPacketTakesTheHostPath)
{
    gpu_ws_set_full_2d(true);
    gpu_ws_configure(16, 9, 0, 0, 2);
    gpu_ws_bg2d_set_host_arena(0x80060000u, 64);
    const std::initializer_list<uint32_t> sprite = {0x7C808080u, 0x0014FFF8u, 0x00000000u};
    ram_words(0x80060004u, sprite);
    ram_words(0x80060010u, {0, 0, 0, 0xD8364247u}); // shift, pads, mirrored signature
    log().clear();
    gp0_from(0x80060004u, sprite);
    EXPECT_TRUE(logged("tex_rect_scaled -8,20 16x16 uv 15,0--1,16")) << joined(log());
    ram_words(0x8006001Cu, {0x12345678u}); // no signature: an ordinary sprite
    log().clear();
    gp0_from(0x80060004u, sprite);
    EXPECT_TRUE(logged("tex_rect -8,20 16x16")) << joined(log());
    gpu_ws_bg2d_set_host_arena(0, 0);
}

} // namespace

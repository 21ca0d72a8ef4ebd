// The GP0 path's widescreen cases that the widescreen layer's modes reach today: the background
// phase, the view step's wide view, the census, the backdrop tracker's frame start, the centre
// divider of a split viewport and the scaling of HUD sprites; and with widescreen off, no case
// calls the renderer's wide surface.
#include <gtest/gtest.h>

#include "geometry/widescreen.h"
#include "geometry/ws_session.h"
#include "gpu/gpu_state.h"
#include "gpu_test_support.h"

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

} // namespace

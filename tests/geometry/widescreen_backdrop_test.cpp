// Background views and column streaming, the backdrop layer, and the native-wide and screen draw
// transforms. Expected values worked by hand from the view rule (reveal b = 53 per side at 16:9 on a
// 320-wide display: (3*16 - 4*9) * 320 / (8*9) = 53.3), the thirds rule and the 3:4 ratio.
#include <gtest/gtest.h>

#include <cstring>

#include "debug/debug_server.h"
#include "geometry/widescreen.h"
#include "runtime/core/psx_abi.h"
#include "tests/runtime/core/interp_test_support.h"

namespace {

// The tests run the widescreen code against a fake machine: g_f holds the display, split ages and
// current packet that the hooks hand back, and the poke helpers write guest RAM. SetUp restores
// this shared state before each test, which then picks a mode with the last argument of
// gpu_ws_configure (2 native-wide, 1 squeezed to 3/4, 0 off) and checks the numbers returned.
// s_frame_count is shared too, since view samples and the backdrop phase depend on the frame.
struct Fake {
    WsDisplay display{0, 0, 320, 240, 0, 0};
    int32_t split_age = 0;
    uint32_t source = 0xFFFFFFFFu;
    int32_t words = 0;
    uint32_t buf[16] = {};
};
Fake g_f;

void f_display(WsDisplay *out) { *out = g_f.display; }
// The right and bottom edges are the last pixels inside: width 320 gives 319. The right edge
// follows display.width, so a test that changes the width changes the draw area too.
void f_area(int32_t *l, int32_t *t, int32_t *r, int32_t *b)
{
    *l = 0;
    *t = 0;
    *r = g_f.display.width - 1;
    *b = 239;
}
// Both halves report the same age, so one field sets the two together.
void f_split(int32_t *l, int32_t *r) { *l = *r = g_f.split_age; }
void f_packet(uint32_t *s, int32_t *w, const uint32_t **b)
{
    *s = g_f.source;
    *w = g_f.words;
    *b = g_f.buf;
}
WsMachineHooks hooks()
{
    WsMachineHooks h{};
    h.display = f_display;
    h.draw_area = f_area;
    h.split_ages = f_split;
    h.packet = f_packet;
    return h;
}
// Lives at namespace scope, so the pointer passed in SetUp stays valid through every test.
const WsMachineHooks kHooks = hooks();

// The mask keeps the low 21 bits, so guest address 0x80050000 lands at offset 0x50000 in RAM.
void poke16(uint32_t addr, uint16_t v) { std::memcpy(g_psx_ram + (addr & 0x1FFFFF), &v, 2); }
void poke32(uint32_t addr, uint32_t v) { std::memcpy(g_psx_ram + (addr & 0x1FFFFF), &v, 4); }

class WsBackdrop : public ::testing::Test {
protected:
    CPUState cpu{};
    void SetUp() override
    {
        interp_test_reset(cpu);
        s_frame_count = 100;
        g_f = Fake{};
        gpu_ws_set_machine_hooks(&kHooks);
        gpu_ws_reset_for_tests();
        gpu_ws_set_full_2d(true);
    }
    // The widescreen state is global to the process; resetting it and removing the hooks keeps one
    // test's settings out of the next.
    void TearDown() override
    {
        gpu_ws_reset_for_tests();
        gpu_ws_set_machine_hooks(nullptr);
    }
    // A level from x 0 to 1000 with the camera at cam.
    static void level(int16_t cam)
    {
        poke16(0x80050000u, uint16_t(cam));
        poke16(0x80050004u, 0);
        poke16(0x80050008u, 1000);
        poke32(0x8005000Cu, 1);
        // The camera and the bounds are passed as guest addresses, not values, so the words above
        // must be in RAM for the view to be worked out.
        gpu_ws_set_view_anchor(0x80050000u, 0x80050004u, 0x80050008u, 0x8005000Cu);
    }
};

TEST_F(WsBackdrop, ViewRevealFollowsTheCamera)
{
    // The two reveals always add up to 106, twice 53; a side that is short of level gives its rest
    // to the other. The shift is left minus 53: camera 20 leaves 20 on the left, 86 on the right
    // and a shift of -33.
    gpu_ws_configure(16, 9, 0, 0, 2);
    struct Row {
        int16_t cam;
        int32_t left, right, shift;
    } rows[] = {
        {0, 0, 106, -53},   // at the left bound everything is revealed on the right
        {500, 53, 53, 0},   // in the middle both sides
        {20, 20, 86, -33},  // near the bound: what is left of it
        {1000, 106, 0, 53}, // at the right bound everything is revealed on the left
    };
    for (const Row &r : rows) {
        level(r.cam);
        s_frame_count++;
        psx_ws_bg2d_cols(20); // the streamer's once-per-frame call samples the view
        int32_t v[5];
        ws_view_current(v);
        EXPECT_EQ(v[0], r.left) << "camera " << r.cam;
        EXPECT_EQ(v[1], r.right) << "camera " << r.cam;
        EXPECT_EQ(v[2], r.shift) << "camera " << r.cam;
    }
    // Two frames on without a new sample the default view is back.
    s_frame_count += 2;
    int32_t v[5];
    ws_view_current(v);
    EXPECT_EQ(v[0], 53);
    EXPECT_EQ(v[1], 53);
}

TEST_F(WsBackdrop, StreamerColumns)
{
    gpu_ws_configure(16, 9, 0, 0, 2);
    level(20); // left reveal 20: 2 columns; right 86: 6 columns
    // Columns are 16 pixels wide and partly revealed ones count whole: 20 + 2 + 6 = 28. The start
    // column moves back by the 2 left columns and wraps under the mask, so 0 becomes 62. In pixels
    // the start is 100 - 32 = 68 and the right end 100 + 96 = 196.
    EXPECT_EQ(psx_ws_bg2d_cols(20), 28u);
    EXPECT_EQ(psx_ws_bg2d_startcol(5, 63), 3u);
    EXPECT_EQ(psx_ws_bg2d_startcol(0, 63), 62u);
    EXPECT_EQ(psx_ws_telk_bg_startcol(0), 62u);
    EXPECT_EQ(psx_ws_bg2d_startx(100), 68);
    EXPECT_EQ(psx_ws_bg2d_stream_right(100), 196);
    gpu_ws_bg2d_configure(0, 0, 0, 0, 64, 1, 128, 900);
    EXPECT_EQ(psx_ws_bg2d_undercap(899, 500), 1) << "extra columns stream under the larger cap";
    // Off, every callback is the identity.
    gpu_ws_configure(4, 3, 0, 0, 0);
    EXPECT_EQ(psx_ws_bg2d_cols(20), 20u);
    EXPECT_EQ(psx_ws_bg2d_startcol(5, 63), 5u);
    EXPECT_EQ(psx_ws_bg2d_undercap(899, 500), 0);
}

TEST_F(WsBackdrop, AdaptivePreloadValue)
{
    gpu_ws_configure(16, 9, 0, 0, 2);
    gpu_ws_set_auto_hooks(false, true);
    gpu_ws_set_adaptive_backdrop_preload(true);
    // Fixes the margin at 64, so the expected step of 2 does not depend on the 53 worked out from
    // the aspect ratio.
    gpu_ws_set_margin_override(64);
    struct Row {
        uint32_t a;
        int32_t rightward, step;
        uint32_t want;
    } rows[] = {
        {100, 1, 8, 102},     // ceil(64 * 8 / 320) = 2
        {100, 0, 8, 98},      //
        {1, 0, 8, 0},         // below 1 gives 0
        {0x7FFE, 1, 8, 0x7FFF}, // clamped
        {100, 1, 0, 100},     // no step, no change
    };
    for (const Row &r : rows)
        EXPECT_EQ(psx_ws_backdrop_value(r.a, r.rightward, r.step), r.want) << r.a << " " << r.step;
    gpu_ws_set_adaptive_backdrop_preload(false);
    EXPECT_EQ(psx_ws_backdrop_value(100, 1, 8), 100u);
}

TEST_F(WsBackdrop, BackdropXAndStretch)
{
    gpu_ws_configure(16, 9, 0, 0, 2);
    EXPECT_EQ(int32_t(psx_ws_backdrop_x(0)), -53);  // 160 + (0 - 160) * 426 / 320
    // 426 is 320 plus 53 on both sides, so the right edge becomes 160 + 160 * 426 / 320 = 373.
    EXPECT_EQ(int32_t(psx_ws_backdrop_x(320)), 373);
    gpu_ws_set_nw_backdrop(true);
    int32_t xs[4] = {0, 320, 0, 320}, us[4] = {0, 63, 0, 63};
    // The first call must leave xs untouched, which is why the same array can go into the second
    // call, where a u span of 64 is enough.
    ws_nw_backdrop_stretch_quad(xs, us);
    EXPECT_EQ(xs[0], 0) << "u span 63 is not a backdrop";
    int32_t us64[4] = {0, 64, 0, 64};
    ws_nw_backdrop_stretch_quad(xs, us64);
    EXPECT_EQ(xs[0], -53);
    EXPECT_EQ(xs[1], 373);
    gpu_ws_configure(16, 9, 0, 0, 1);
    EXPECT_EQ(int32_t(psx_ws_backdrop_x(0)), 40); // 160 - 160 * 3/4
}

TEST_F(WsBackdrop, PhaseBackdropHoldsUntilThePhaseEnds)
{
    gpu_ws_configure(16, 9, 0, 0, 2);
    gpu_ws_set_nw_phase_backdrop(true);
    // Asked twice to show that the query itself does not end the phase; only the note below does.
    EXPECT_EQ(psx_ws_prim_in_backdrop(), 1);
    EXPECT_EQ(psx_ws_prim_in_backdrop(), 1);
    ws_bg_phase_note(50);
    EXPECT_EQ(psx_ws_prim_in_backdrop(), 0);
    s_frame_count++;
    EXPECT_EQ(psx_ws_prim_in_backdrop(), 1) << "a new frame starts the phase again";
}

TEST_F(WsBackdrop, HudShiftByThirds)
{
    // Must be set before the offset is read, since the offset scales with the display width.
    g_f.display.width = 360; // thirds at x 120 and 240
    gpu_ws_configure(16, 9, 0, 0, 2);
    gpu_ws_set_nw_hud_corners(true);
    const int32_t o = 60; // (48 - 36) * 360 / 72 rounded down
    ASSERT_EQ(ws_nw_configured_offset(), o);
    struct Row {
        // The sprite's centre decides, and a centre exactly on a third line stays put: 112 + 8 =
        // 120 does not move, 111 + 8 = 119 goes left, 233 + 8 = 241 goes right.
        int32_t x, w, shift;
    } rows[] = {{112, 16, 0}, {111, 16, -o}, {232, 16, 0}, {233, 16, o}};
    for (const Row &r : rows)
        EXPECT_EQ(ws_nw_hud_shift(r.x, r.w), r.shift) << r.x;
    int32_t xs[4] = {10, 20, 10, 20};
    ws_nw_hud_shift_vertices(xs, 4);
    EXPECT_EQ(xs[0], 10 - o);
    gpu_ws_set_nw_hud_corners(false);
    EXPECT_EQ(ws_nw_hud_shift(0, 16), 0);
}

TEST_F(WsBackdrop, FullScreenRectangleGrowsOverTheMargins)
{
    gpu_ws_configure(16, 9, 0, 0, 2);
    int32_t x = 0, w = 320;
    ws_expand_fullscreen_rect(&x, 0, &w, 240);
    EXPECT_EQ(x, -53);
    EXPECT_EQ(w, 426);
    // The call writes its result back through the pointers, so x and w need their starting values
    // again.
    x = 0;
    w = 320;
    ws_expand_fullscreen_rect(&x, 0, &w, 200);
    EXPECT_EQ(w, 320) << "not the whole height";
    EXPECT_EQ(draw_area_wide_x_margin(), 53);
    gpu_ws_configure(4, 3, 0, 0, 0);
    EXPECT_EQ(draw_area_wide_x_margin(), 0);
}

TEST_F(WsBackdrop, StretchedScreenTag)
{
    gpu_ws_configure(16, 9, 0, 0, 1);
    // A command word, then four vertices with x in the low half and y in the high half: 0x00100140
    // is x 320, y 16.
    const uint32_t quad[5] = {0x28000000u, 0x00000000u, 0x00000140u, 0x00100000u, 0x00100140u};
    for (int i = 0; i < 5; i++)
        poke32(0x80010004u + 4 * i, quad[i]);
    // The fake current packet repeats the words and address put in RAM, so the transform below
    // works on the primitive that was tagged.
    g_f.source = 0x80010004u;
    g_f.words = 5;
    std::memcpy(g_f.buf, quad, sizeof quad);
    struct Row {
        int32_t pivot, left, right;
    } rows[] = {{0, 0, 240}, {320, 80, 320}};
    for (const Row &r : rows) {
        ASSERT_EQ(gpu_ws_tag_stretched_prim(0x80010000u, 0, 320, r.pivot, r.pivot), 1);
        int32_t xs[4] = {0, 320, 0, 320};
        ws_screen_transform_quad(xs);
        EXPECT_EQ(xs[0], r.left) << "pivot " << r.pivot;
        EXPECT_EQ(xs[1], r.right) << "pivot " << r.pivot;
    }
}

TEST_F(WsBackdrop, SplitScreenWithoutAGateNeedsBothHalvesRecently)
{
    struct Row {
        int32_t age;
        int32_t split;
    } rows[] = {{0, 1}, {8, 1}, {9, 0}};
    for (const Row &r : rows) {
        g_f.split_age = r.age;
        EXPECT_EQ(gpu_last_frame_vertical_split_screen(), r.split) << "age " << r.age;
    }
}

} // namespace

// Widescreen layer: ratio and margin, site predicates and transforms, angle widening and the aspect
// cone, the frame decision, the native-wide surface, ordering-table hints and every interpreter
// rewrite reaching the layer. Expected numbers were worked out independently in python3 (ratio
// 4*9 : 3*16 = 3:4; margin 160*4/3 - 160 = 53.3; atan(tan(512/4096 turn) * 213/160) = 604.01 ...).
#include "geometry/widescreen.h"

#include <gtest/gtest.h>

#include <vector>

#include "geometry/vorn_ot.h"
#include "geometry/ws_session.h"
#include "runtime/core/interpreter.h"
#include "runtime/core/machine.h"
#include "tests/runtime/core/interp_test_support.h"

namespace {

// A 320 x 240 display at VRAM (0, 0) with both split halves seen lately, unless a test says otherwise.
struct FakeGpu {
    WsDisplay display{0, 0, 320, 240, 0, 0};
    // Age in frames reported for both split halves; 0 means seen in this very frame.
    int32_t split_age = 0;
    int movie = 0;
    // Inclusive drawing-area edges, separate from the display so that a test can move one without
    // the other.
    int32_t left = 0, top = 0, right = 319, bottom = 239;
    std::vector<int32_t> calls; // renderer: 1 configure, 2 view, 3 target, 4 disable (then args)
};
// The hooks are plain function pointers and cannot capture a test's state, so that state is
// global. SetUp replaces it for each test.
FakeGpu g_fake;

void fake_display(WsDisplay *out) { *out = g_fake.display; }
void fake_area(int32_t *l, int32_t *t, int32_t *r, int32_t *b)
{
    *l = g_fake.left;
    *t = g_fake.top;
    *r = g_fake.right;
    *b = g_fake.bottom;
}
// The one listed framebuffer is at x 640; the display's own x 0 is not on the list.
int fake_fb(uint32_t x) { return x == 640; }
void fake_split(int32_t *l, int32_t *r) { *l = *r = g_fake.split_age; }
int32_t fake_texture() { return 0; }
int fake_movie(uint32_t) { return g_fake.movie; }
// Number and arguments are appended to one flat list, so a test can compare a whole sequence of
// renderer calls, order included, in one go.
void fake_configure(int32_t w, int32_t o) { g_fake.calls.insert(g_fake.calls.end(), {1, w, o}); }
// Records that the call happened without its arguments.
void fake_view(int32_t, int32_t, int32_t, int32_t) { g_fake.calls.push_back(2); }
void fake_target(int32_t x) { g_fake.calls.insert(g_fake.calls.end(), {3, x}); }
void fake_disable() { g_fake.calls.push_back(4); }
// Initialised by position, so the order has to follow the fields of WsMachineHooks; a change there
// must be repeated here. The trailing hooks are not provided.
const WsMachineHooks kFakeHooks = {fake_display, fake_area,      fake_fb,   fake_split,  fake_texture,
                                   fake_movie,   fake_configure, fake_view, fake_target, fake_disable,
                                   nullptr,      nullptr,        nullptr,   nullptr,     nullptr};

// Joins three parts for each test: a reset CPU and guest RAM, the layer with its fake GPU, and the
// port through which the interpreter reaches the layer.
class Widescreen : public ::testing::Test {
protected:
    CPUState cpu{};
    void SetUp() override
    {
        interp_test_reset(cpu);
        // High enough that stamps set dozens of frames into the past stay positive.
        s_frame_count = 5000;
        g_fake = FakeGpu{};
        gpu_ws_set_machine_hooks(&kFakeHooks);
        gpu_ws_reset_for_tests();
        // Without the port, instructions run by the interpreter would not reach the layer, and the
        // rewrite tests would see the console's results.
        psx_machine_set_widescreen(widescreen_machine_port());
    }
    void TearDown() override
    {
        // The layer is reset while its hooks are still there; then hooks and port are withdrawn so
        // that neither outlives this fixture.
        gpu_ws_reset_for_tests();
        gpu_ws_set_machine_hooks(nullptr);
        psx_machine_set_widescreen(nullptr);
    }
    // Projection mode at num:den, every frame counting as gameplay.
    static void widen(int32_t num = 16, int32_t den = 9)
    {
        // Full 2D is what makes the frame count as gameplay. Without it or any 3D activity the
        // margin would be 0, as GteActivityAndTheFrameDecision shows.
        gpu_ws_set_full_2d(true);
        gpu_ws_configure(num, den, 0, 0, 1);
    }
};

TEST_F(Widescreen, RatiosAndMargins)
{
    struct Case {
        int32_t num, den, mode;
        uint32_t guard;
        int32_t xnum, xden, margin;
    };
    // The ratio is 4 x den : 3 x num in lowest terms, and the margin is what half of 320 gains by
    // it, plus the guard. A 0:0 request falls back to 1:1, and mode 2 keeps 1:1 but has the same
    // margin as mode 1.
    const Case cases[] = {
        {16, 9, 1, 0, 3, 4, 53}, {16, 9, 1, 8, 3, 4, 61}, {0, 0, 1, 0, 1, 1, 0}, {4, 3, 1, 0, 1, 1, 0},
        {21, 9, 1, 0, 4, 7, 120}, // 36:63 = 4:7; 160 * 7/4 - 160 = 120
        {16, 9, 0, 0, 1, 1, 0},    {16, 9, 2, 0, 1, 1, 53}, {16, 9, 2, 8, 1, 1, 61},
    };
    for (const Case &c : cases) {
        gpu_ws_set_cull_guard_pixels(c.guard);
        widen(c.num, c.den);
        // Overrides the mode 1 that widen() has just set with the row's own mode.
        gpu_ws_configure(c.num, c.den, 0, 0, c.mode);
        EXPECT_EQ(ws_xnum, c.xnum) << c.num << ":" << c.den << " mode " << c.mode;
        EXPECT_EQ(ws_xden, c.xden) << c.num << ":" << c.den << " mode " << c.mode;
        EXPECT_EQ(psx_ws_x_margin(), c.margin) << c.num << ":" << c.den << " mode " << c.mode << " guard " << c.guard;
    }
    // Native-wide offset is 53 per side at 16:9 on a 320-wide display (python: 320*(16/9)/(4/3) = 426.7).
    EXPECT_EQ(ws_nw_configured_offset(), 53);
}

// Follows one layer through successive settings, so each check depends on the calls before it: the
// cull guard of 256 set early on is still there in the last line.
TEST_F(Widescreen, ActivationMarginAndGuardsAreClamped)
{
    widen();
    gpu_ws_set_activation_guard_pixels(4);
    // The activation guard is added to the margin: 53 + 4.
    EXPECT_EQ(psx_ws_activation_margin(), 57u);
    gpu_ws_set_cull_guard_pixels(1000);
    // The guard is limited to 256, whatever is asked for.
    EXPECT_EQ(psx_ws_x_margin(), 53 + 256);
    gpu_ws_set_margin_override(0);
    EXPECT_EQ(psx_ws_x_margin(), 0);
    // With no margin the activation guard of 4 is dropped as well, so nothing activates early on
    // an unwidened screen.
    EXPECT_EQ(psx_ws_activation_margin(), 0u);
    gpu_ws_set_margin_override(10);
    EXPECT_EQ(psx_ws_x_margin(), 10) << "an override takes no guard pixels";
    // A negative value withdraws the override and brings the computed margin back.
    gpu_ws_set_margin_override(-1);
    gpu_ws_set_local_view_only(true);
    EXPECT_EQ(psx_ws_x_margin(), 0) << "outside a local view";
    gpu_ws_set_local_view_scope(1);
    EXPECT_EQ(psx_ws_x_margin(), 53 + 256);
}

// With 53 columns more on each side, a sign test behaves as x + 53 against 0, an upper bound grows
// to bound + 53, and scaled values go by 213/160. Pairs on either side of a bound show which way
// each function leans.
TEST_F(Widescreen, TransformsAtMargin53)
{
    widen();
    ASSERT_EQ(psx_ws_x_margin(), 53);
    EXPECT_EQ(psx_ws_cull_bltz(-40), 0);
    EXPECT_EQ(psx_ws_cull_bltz(-60), 1);
    EXPECT_EQ(psx_ws_cull_bgez(-40), 1);
    EXPECT_EQ(psx_ws_cull_bgez(-60), 0);
    // 340 lies under 320 + 53 = 373, while 373 itself no longer does.
    EXPECT_EQ(psx_ws_cull_slti(340, 320), 1);
    EXPECT_EQ(psx_ws_cull_slti(373, 320), 0);
    // For a lower bound the limit moves the other way, to 0 - 53: -60 is still outside and -40 is
    // not.
    EXPECT_EQ(psx_ws_cull_slti_lower(-60, 0), 1);
    EXPECT_EQ(psx_ws_cull_slti_lower(-40, 0), 0);
    EXPECT_EQ(int32_t(psx_ws_screen_x_bound(uint32_t(-160))), -213);
    EXPECT_EQ(psx_ws_screen_x_bound(160), 213u);
    // Zero has no side to move towards and stays put.
    EXPECT_EQ(psx_ws_screen_x_bound(0), 0u);
    // A value is moved when it equals an edge of the given width: 320 goes to 373 and 0 to -53,
    // but 319 is an ordinary coordinate and passes through.
    EXPECT_EQ(psx_ws_clip_edge_x(319, 320), 319);
    EXPECT_EQ(psx_ws_clip_edge_x(320, 320), 373);
    EXPECT_EQ(psx_ws_clip_edge_x(0, 320), -53);
    // With a base of 1 the factor is 54, which would overflow, so the result stops at the largest
    // signed value.
    EXPECT_EQ(psx_ws_cull_scale(0x7FFFFFFF, 1), 0x7FFFFFFF);
    EXPECT_EQ(psx_ws_cull_scale(100, 160), 133);
    // A 16.16 bound: 160 x 213/160 is 213, and 213 x 65536 is 13959168.
    EXPECT_EQ(psx_ws_player_x_bound(160u << 16), 13959168u);
    EXPECT_EQ(psx_ws_depth_bound(100), 133);
    // 133.3 loses its fraction towards zero on both sides, so the bound stays symmetric.
    EXPECT_EQ(psx_ws_depth_bound(-100), -133);
    // Scaled by the ratio 3/4 and not by the margin.
    EXPECT_EQ(psx_ws_plane_nx(1000), 750u);
    // The largest signed value takes the place of the loaded bound, whatever that was.
    EXPECT_EQ(psx_ws_xclip_bound(5), 0x7FFFFFFFu);
    EXPECT_EQ(psx_ws_cull_sltiu(uint32_t(-40), 320), 1) << "(-40 + 53) < 426";
    EXPECT_EQ(psx_ws_cull_sltiu(380, 320), 0);
    EXPECT_EQ(psx_ws_cull_vxrange(uint32_t(-50), 320), 1);
    // The mask limits which bits may reject: 6 & 1 is 0, so the reject is lifted, while 6 & 2
    // leaves a bit set and it stands.
    EXPECT_EQ(psx_ws_masked_reject(0x6, 0x1), 0);
    EXPECT_EQ(psx_ws_masked_reject(0x6, 0x2), 1);
    // While widened, the configured second argument replaces the instruction's own result.
    EXPECT_EQ(psx_ws_cull_keep_result(1, 0), 0);
    EXPECT_EQ(psx_ws_cull_bltz_hi(-60 * 65536), 1);
    EXPECT_EQ(psx_ws_cull_bltz_hi(-40 * 65536), 0);
    EXPECT_EQ(psx_ws_cull_bltz_hi(-53 * 65536), 0) << "the bound itself is inside";
    EXPECT_EQ(psx_ws_cull_bltz_hi(-53 * 65536 - 1), 1);
    EXPECT_EQ(psx_ws_cull_lui_hi(-160), -213 * 65536);
}

// Tries two ways of having no margin: 16:9 projection with the override at 0, then a reset layer
// with no ratio configured. In the first the 16:9 mode is still set, so functions that go by the
// ratio, such as psx_ws_plane_nx(), must also stand down when the margin is 0.
TEST_F(Widescreen, WithoutMarginEveryTransformIsTheConsole)
{
    for (int off = 0; off < 2; ++off) {
        if (off == 0) {
            widen();
            gpu_ws_set_margin_override(0);
        } else {
            gpu_ws_reset_for_tests();
            gpu_ws_set_full_2d(true);
        }
        EXPECT_EQ(psx_ws_cull_bltz(-40), 1);
        EXPECT_EQ(psx_ws_cull_bgez(-1), 0);
        EXPECT_EQ(psx_ws_cull_slti(340, 320), 0);
        // 0xFFFC is -4, and -5 is less than that.
        EXPECT_EQ(psx_ws_cull_slti(-5, 0xFFFC), 1) << "SLTI's immediate is signed";
        // Here 0xFFFC becomes 0xFFFFFFFC, and 5 is below it.
        EXPECT_EQ(psx_ws_cull_sltiu(5, 0xFFFC), 1) << "SLTIU's is sign-extended, compared unsigned";
        EXPECT_EQ(psx_ws_cull_vxrange(400, 320), 0);
        EXPECT_EQ(psx_ws_screen_x_bound(uint32_t(-160)), uint32_t(-160));
        EXPECT_EQ(psx_ws_clip_edge_x(320, 320), 320);
        EXPECT_EQ(psx_ws_cull_scale(100, 160), 100);
        EXPECT_EQ(psx_ws_depth_bound(100), 100);
        EXPECT_EQ(psx_ws_plane_nx(1000), 1000u);
        EXPECT_EQ(psx_ws_xclip_bound(5), 5u);
        // The mask is ignored, so any bit in the value rejects: 6 is not zero.
        EXPECT_EQ(psx_ws_masked_reject(0x6, 0x1), 1);
        EXPECT_EQ(psx_ws_cull_keep_result(1, 0), 1);
        EXPECT_EQ(psx_ws_player_x_bound(160u << 16), 160u << 16);
        EXPECT_EQ(psx_ws_widen_angle_q12(512, 0), 512);
        EXPECT_EQ(psx_ws_angle_widen(512), 512);
    }
}

TEST_F(Widescreen, SiteListsAreMaskedSortedAndCut)
{
    std::vector<uint32_t> sites;
    // Addresses are given in descending order, so lookups work only if the layer does not rely on
    // the caller's order.
    for (uint32_t i = 0; i < 300; ++i)
        sites.push_back(0x80010000u + 4 * (299 - i));
    testing::internal::CaptureStderr();
    gpu_ws_set_explicit_cull_sites(sites.data(), 300, nullptr, 0, nullptr, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[widescreen] bias_sites: 300 sites exceed the interpreter cap of 256; sites past the cap stay "
              "vanilla in interpreted code\n");
    // The first 256 given (0x80010000 + 4*299 down to + 4*44) are kept.
    EXPECT_EQ(psx_ws_is_cull_bias_site(0xA0010000u + 4 * 299), 1) << "KSEG1 form matches";
    EXPECT_EQ(psx_ws_is_cull_bias_site(0x00010000u + 4 * 44), 1);
    // The 257th address given, and so the first to be cut.
    EXPECT_EQ(psx_ws_is_cull_bias_site(0x80010000u + 4 * 43), 0);
    EXPECT_EQ(g_ws_interp_sites_live, 0) << "widescreen off: the interpreter need not ask";
    widen();
    // The flag lets the interpreter skip the site lookups. It needs both a site and an active
    // widescreen mode, in whichever order they come.
    EXPECT_EQ(g_ws_interp_sites_live, 1);
    gpu_ws_set_explicit_cull_sites(nullptr, 0, nullptr, 0, nullptr, 0);
    EXPECT_EQ(g_ws_interp_sites_live, 0);

    std::vector<uint32_t> zeros(300, 0);
    testing::internal::CaptureStderr();
    // The cull lists above are cut to their cap, but this one is turned down as a whole when it is
    // too long.
    gpu_ws_set_masked_reject_sites(sites.data(), zeros.data(), zeros.data(), 300);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "velmorath: invalid masked reject site count 300\n");
    EXPECT_EQ(g_ws_interp_sites_live, 0) << "an oversized list keeps nothing";
}

TEST_F(Widescreen, AngleWidening)
{
    struct Case {
        int32_t a, m, out;
    };
    // In units of 4096 to a turn, 512 is 45 degrees: tan 45 x 213/160 is 1.331, whose angle of
    // 53.09 degrees is 604. The results stop at 1023, just short of a quarter turn, and a negative
    // angle ends there too. With margin 0 the angle is unchanged.
    const Case cases[] = {{512, 53, 604}, {256, 53, 329}, {1000, 53, 1006}, {0, 53, 0},
                          {2000, 53, 1023}, {-5, 53, 1023}, {700, 0, 700}};
    for (const Case &c : cases)
        EXPECT_EQ(psx_ws_widen_angle_q12(c.a, c.m), c.out) << c.a << " " << c.m;
    widen();
    const uint32_t site = 0x80010100u, insn = 0x20040200u; // addi a0, zero, 512
    // A site is an address together with the instruction expected there, so other code loaded at
    // the same address is left alone.
    gpu_ws_set_angle_sites(&site, &insn, 1);
    int32_t v = 0;
    EXPECT_EQ(psx_ws_angle_site(site, insn, &v), 1);
    EXPECT_EQ(v, 604);
    EXPECT_EQ(psx_ws_angle_site(site, insn + 1, &v), 0) << "another instruction is not the site";
    WsAngleStats st{};
    gpu_ws_angle_stats(&st);
    // The refused call with the altered instruction is not counted.
    EXPECT_EQ(st.calls, 1u);
    EXPECT_EQ(st.max_widened, 604);
}

// The arguments are the point's offset as x, y, z, the forward vector in the same order, the
// cosine and the margin. The cone's half-width at a distance is the distance times the tangent,
// and the margin stretches it sideways alone.
TEST_F(Widescreen, ConeGeometry)
{
    // Forward along +y; a point 1000 ahead; cosine 724/1024 ~ 45 degrees: half-width 1000 * 1.0003.
    EXPECT_EQ(psx_ws_aspect_cone_contains(0, 1000, 0, 0, 0, 4096, 724, 0), 0) << "forward (0,0,4096): L < 1";
    EXPECT_EQ(psx_ws_aspect_cone_contains(0, -1000, 0, 0, 4096, 0, 724, 53), 0) << "behind the camera";
    EXPECT_EQ(psx_ws_aspect_cone_contains(900, 1000, 0, 0, 4096, 0, 724, 0), 1);
    // 1200 lies beyond the console's half-width of 1000.3; the next line accepts it with the
    // margin added.
    EXPECT_EQ(psx_ws_aspect_cone_contains(1200, 1000, 0, 0, 4096, 0, 724, 0), 0);
    EXPECT_EQ(psx_ws_aspect_cone_contains(1200, 1000, 0, 0, 4096, 0, 724, 53), 1) << "1000.3 * 213/160 = 1331.7";
    EXPECT_EQ(psx_ws_aspect_cone_contains(0, 1000, 1200, 0, 4096, 0, 724, 53), 0) << "vertical keeps the console cone";
    EXPECT_EQ(psx_ws_aspect_cone_contains(0, 1000, 0, 0, 4096, 0, 0, 0), 0) << "cosine out of range";
}

// When the console would drop an object, the layer decides in stages: the visible cone keeps it;
// the wider guard band keeps it if its queue has room; an object inside before gets 40 more units
// of margin. The calls build on each other, since hysteresis needs the earlier keep of the same
// object.
TEST_F(Widescreen, ConeDecisionWithGuardHysteresisAndQueue)
{
    widen();
    gpu_ws_set_cull_guard_pixels(8); // M 61, visible margin 53
    // Forward vector at 0x80030000 (+y), queue 0 count at 0x80030010, object type byte at +4.
    ram_store_word(0x80030000u, uint32_t(4096) << 16);
    ram_store_word(0x80030004u, 0);
    // Three entries against a capacity of 4, so there is room for one more.
    ram_store_word(0x80030010u, 3);
    ram_store_word(0x80040004u, 2); // object types 2
    ram_store_word(0x80040104u, 2);
    const uint32_t site = 0x80010200u, insn = 0x28820000u;
    const int32_t cosine = 724;
    // Register numbers that tell the layer where a site's instruction finds the object pointer and
    // the three offsets.
    const uint32_t obj = 4, x = 5, z = 6, y = 7, guard = 1;
    // The mask has bit 2 set, so objects of type 2 belong to queue 0. The other two queues are not
    // used.
    const uint32_t counts[3] = {0x80030010u, 0, 0}, caps[3] = {4, 0, 0}, masks[3] = {1u << 2, 0, 0};
    gpu_ws_set_aspect_cone(&site, &insn, &cosine, &obj, &x, &z, &y, &guard, 1, 0x80030000u, 4, 40, 0, counts, caps,
                           masks);
    // Visible cone at 53: 1000.3 * 213/160 = 1331.7; guard band at 61: 1000.3 * 221/160 = 1381.7;
    // hysteresis at 101: 1000.3 * 261/160 = 1631.8.
    EXPECT_EQ(psx_ws_aspect_cone_result(site, 0, 0x80040000u, 2000, 1000, 0), 0) << "the console keeps it";
    EXPECT_EQ(psx_ws_aspect_cone_result(site, 1, 0x80040000u, 1300, 1000, 0), 0) << "visible";
    EXPECT_EQ(psx_ws_aspect_cone_result(site, 1, 0x80040100u, 1350, 1000, 0), 0) << "guard band, queue not full";
    // 1500 is past the guard band's 1381.7 but within 1631.8, and this object was kept by the call
    // before.
    EXPECT_EQ(psx_ws_aspect_cone_result(site, 1, 0x80040100u, 1500, 1000, 0), 0) << "hysteresis, was inside";
    // Same position as above but another object, with no earlier keep to lean on.
    EXPECT_EQ(psx_ws_aspect_cone_result(site, 1, 0x80040200u, 1500, 1000, 0), 1) << "never inside";
    ram_store_word(0x80030010u, 4); // queue at capacity
    // The place that was accepted at 1350 before is now refused, because an object in the guard
    // band may not push the queue past its capacity.
    EXPECT_EQ(psx_ws_aspect_cone_result(site, 1, 0x80040100u, 1350, 1000, 0), 1) << "queue full";
    EXPECT_EQ(psx_ws_aspect_cone_result(site, 1, 0, 1350, 1000, 0), 1) << "no object";
    WsAspectConeCounters c{};
    gpu_ws_aspect_cone_counters(&c);
    EXPECT_EQ(c.calls, 7u);
    EXPECT_EQ(c.vanilla_keep, 1u);
    EXPECT_EQ(c.visible_keep, 1u);
    EXPECT_EQ(c.guard_keep, 1u);
    EXPECT_EQ(c.hysteresis_keep, 1u);
    EXPECT_EQ(c.outside_reject, 1u);
    // The call without an object is counted with the full queue, since its queue cannot be looked
    // up.
    EXPECT_EQ(c.queue_reject, 2u);
    // The highest count seen, not a sum.
    EXPECT_EQ(c.queue_highwater[0], 4u);
}

TEST_F(Widescreen, GteActivityAndTheFrameDecision)
{
    // In this mode 3D activity decides what is gameplay, so a frame without it is shown at native
    // 4:3.
    gpu_ws_set_gte_game_mode(true);
    gpu_ws_configure(16, 9, 0, 0, 1);
    EXPECT_EQ(ws_game_mode(), 0) << "no 3D yet";
    EXPECT_EQ(gpu_ws_present_native_43(), 1);
    EXPECT_EQ(psx_ws_x_margin(), 0) << "a native 4:3 frame is not widened";
    // One short of the threshold of 48 projected vertices, so that a few projections do not pass
    // for a 3D scene.
    for (int i = 0; i < 47; ++i)
        psx_ws_note_gte_project(1);
    EXPECT_NE(ws_last_world3d_stamp, 5000) << "47 vertices";
    psx_ws_note_gte_project(1);
    EXPECT_EQ(ws_last_world3d_stamp, 5000) << "the 48th";
    EXPECT_EQ(ws_game_mode(), 1);
    EXPECT_EQ(gpu_ws_present_native_43(), 0);
    EXPECT_EQ(psx_ws_x_margin(), 53);
    // Exactly 45 frames after the last 3D is still gameplay; the next frame is not.
    s_frame_count += 45;
    EXPECT_EQ(ws_game_mode(), 1);
    s_frame_count += 1;
    EXPECT_EQ(ws_game_mode(), 0) << "46 frames without 3D";
    // A movie keeps every frame at native 4:3.
    psx_ws_note_gte_project(3);
    g_fake.movie = 1;
    s_frame_count += 1;
    psx_ws_note_gte_project(3);
    // Movie and game mode are separate: the frame still counts as gameplay, but the movie decides
    // how it is presented.
    EXPECT_EQ(ws_game_mode(), 1);
    EXPECT_EQ(gpu_ws_present_native_43(), 1);
}

// Without a gate or 3D mode, a screen tag seen this frame or in the two before makes it gameplay.
TEST_F(Widescreen, RecentTagsDecideGameplay)
{
    gpu_ws_configure(16, 9, 0, 0, 1);
    const struct {
        int32_t age;
        int32_t gameplay;
    } rows[] = {{0, 1}, {2, 1}, {3, 0}, {40, 0}};
    for (const auto &r : rows) {
        // The stamp is written directly, which gives an exact age without having to tag a
        // primitive and step the frames.
        ws_last_tag_stamp = int32_t(s_frame_count) - r.age;
        EXPECT_EQ(ws_game_mode(), r.gameplay) << "tag " << r.age << " frames ago";
    }
}

TEST_F(Widescreen, GameplayGateDecidesAlone)
{
    gpu_ws_configure(16, 9, 0, 0, 1);
    gpu_ws_set_full_2d(true);
    // The guest word at the gate's address must equal one of these values; 3 does not.
    const uint32_t values[] = {7, 9};
    gpu_ws_set_gameplay_state_gate(0x80030020u, values, 2);
    ram_store_word(0x80030020u, 3);
    EXPECT_EQ(ws_game_mode(), 0) << "full 2D has no effect with a gate";
    ram_store_word(0x80030020u, 9);
    EXPECT_EQ(ws_game_mode(), 1);
}

// Sustained overhang latches the widened state for the frames within 6 of it, and the latch then
// holds 6 frames more without overhang or world 3D.
TEST_F(Widescreen, OverhangLatchHoldsSixFrames)
{
    gpu_ws_configure(16, 9, 0, 0, 1);
    ws_last_tag_stamp = int32_t(s_frame_count); // gameplay through a recent tag
    ws_sust_ovh_stamp = int32_t(s_frame_count);
    // The query itself updates the latch, so it has to run in the frame of the overhang and again
    // in each frame after it.
    EXPECT_EQ(gpu_ws_present_native_43(), 0);
    // Up to frame +6 the overhang is recent enough to renew the latch. From there it runs 6 frames
    // more, to +12, and frame +13 is the first native one.
    for (int i = 1; i <= 13; ++i) {
        s_frame_count++;
        // Renewed in each frame so that gameplay does not lapse after two frames and hide the
        // latch's own end.
        ws_last_tag_stamp = int32_t(s_frame_count);
        EXPECT_EQ(gpu_ws_present_native_43(), i <= 12 ? 0 : 1) << "frame +" << i;
    }
    // World 3D in the last 3 frames keeps a latched state held.
    ws_sust_ovh_stamp = int32_t(s_frame_count);
    // Called for its effect alone: it sets the latch again after the loop above let it run out.
    gpu_ws_present_native_43();
    for (int i = 1; i <= 20; ++i) {
        s_frame_count++;
        ws_last_tag_stamp = ws_last_world3d_stamp = int32_t(s_frame_count);
        EXPECT_EQ(gpu_ws_present_native_43(), 0) << "3D frame +" << i;
    }
    // World 3D two frames old still holds it; three frames old does not, so that the latch ends 6
    // frames after the overhang's own 6.
    for (int age = 2; age <= 3; ++age) {
        SCOPED_TRACE("world 3D " + std::to_string(age) + " frames old");
        // Restarts the latch for each age, so the second round does not inherit frames from the
        // first.
        ws_sust_ovh_stamp = int32_t(s_frame_count);
        gpu_ws_present_native_43();
        for (int i = 1; i <= 13; ++i) {
            s_frame_count++;
            ws_last_tag_stamp = int32_t(s_frame_count);
            ws_last_world3d_stamp = int32_t(s_frame_count) - age;
            // The two ages differ in one frame out of 13: at +13 the latch has run out for age 3,
            // while age 2 has kept it alive.
            EXPECT_EQ(gpu_ws_present_native_43(), age == 3 && i == 13 ? 1 : 0) << "frame +" << i;
        }
    }
}

TEST_F(Widescreen, NativeWideSurfaceAndLocalLayout)
{
    gpu_ws_configure(16, 9, 0, 0, 2);
    gpu_ws_set_full_2d(true);
    EXPECT_EQ(ws_nw_configured_offset(), 53);
    // Both sides together, 2 x 53, which makes the width below 320 + 106 = 426.
    EXPECT_EQ(ws_nw_extra(), 106);
    EXPECT_EQ(ws_nw_present_width(), 426);
    // Configuring may already have reached the renderer, so the list is emptied to leave just what
    // the sync does.
    g_fake.calls.clear();
    ws_nw_sync_target();
    // Configure with width 426 and offset 53, then target x 0, the display's own position.
    EXPECT_EQ(g_fake.calls, (std::vector<int32_t>{1, 426, 53, 3, 0}));
    g_fake.display.depth24 = 1; // never a target from the display; the drawing area at a listed fb
    // The drawing area moves to 640, the one x that fake_fb() accepts, so the target is taken from
    // there.
    g_fake.left = 640;
    g_fake.right = 959;
    g_fake.calls.clear();
    ws_nw_sync_target();
    EXPECT_EQ(g_fake.calls, (std::vector<int32_t>{1, 426, 53, 3, 640}));
    g_fake.display.depth24 = 0;

    // With the local viewport on, one half of the split fills the picture: base 160 is widened to
    // 426, so each side gains (426 - 160) / 2 = 133.
    gpu_ws_set_netplay_local_viewport(1, 1);
    int32_t base, half, wide, ext;
    ASSERT_EQ(ws_local_viewport_layout(&base, &half, &wide, &ext), 1);
    EXPECT_EQ(base, 160);
    EXPECT_EQ(half, 160);
    EXPECT_EQ(wide, 426);
    EXPECT_EQ(ext, 133);
    // The surface offset follows the local layout, in place of the 53 of the full display.
    EXPECT_EQ(ws_nw_configured_offset(), 133);
    g_fake.display.width = 322 + 1;
    EXPECT_EQ(ws_local_viewport_layout(&base, &half, &wide, &ext), 0) << "odd width";
    g_fake.display.width = 320;
    g_fake.split_age = 8;
    // The outputs may be null when the caller only wants to know whether a layout applies.
    EXPECT_EQ(ws_local_viewport_layout(nullptr, nullptr, nullptr, nullptr), 1) << "split seen 8 frames ago";
    // One frame past the limit of 8, after which the screen no longer counts as split.
    g_fake.split_age = 9;
    EXPECT_EQ(ws_local_viewport_layout(nullptr, nullptr, nullptr, nullptr), 0) << "split not seen lately";
}

TEST_F(Widescreen, LocalViewportWidthSites)
{
    gpu_ws_configure(16, 9, 0, 0, 1);
    gpu_ws_set_full_2d(true);
    std::vector<uint32_t> sites;
    // Four more than the list holds, so entries 16 to 19 fall away.
    for (uint32_t i = 0; i < 20; ++i)
        sites.push_back(0x80010000u + 4 * i);
    gpu_ws_set_local_viewport_width_sites(sites.data(), 20);
    EXPECT_EQ(psx_ws_is_local_viewport_width_site(0x80010000u + 4 * 15), 1);
    EXPECT_EQ(psx_ws_is_local_viewport_width_site(0x80010000u + 4 * 16), 0) << "only 16 kept";
    EXPECT_EQ(psx_ws_local_viewport_width(160), 160u) << "local viewport off";
    gpu_ws_set_netplay_local_viewport(1, 0);
    // 160 x 4/3 is 213.3, and the width handed out is 214. It applies to half of the display's
    // 320; the 161 below is not that half and is returned as it came.
    EXPECT_EQ(psx_ws_local_viewport_width(160), 214u);
    EXPECT_EQ(psx_ws_local_viewport_width(161), 161u);
}

TEST_F(Widescreen, OrderingTableHints)
{
    // Both addresses are turned down, the first for its range and the second for not being a
    // multiple of 4, so the hint is still 0. The last accepted word is 0x800F7FFC, just below the
    // first.
    psx_vorn_note_wood_batch_ot(0x800F8000u);
    psx_vorn_note_wood_batch_ot(0x800F0002u);
    EXPECT_EQ(psx_vorn_wood_batch_ot(), 0u);
    psx_vorn_note_wood_batch_ot(0x800F7FFCu);
    EXPECT_EQ(psx_vorn_wood_batch_ot(), 0x800F7FFCu);
    psx_vorn_note_wood_batch_ot_tagged(0x800F0100u, kVornTagGlow);
    psx_vorn_note_wood_batch_ot_tagged(0x800F0200u, kVornTagBox);
    // The box tag came later but did not replace the glow tag's address.
    EXPECT_EQ(psx_vorn_wood_batch_ot(), 0x800F0100u);
    psx_vorn_note_wood_batch_ot_tagged(0x800F0300u, kVornTagCode);
    // The code tag does replace it, so what counts is the kind of tag and not just which came
    // last.
    EXPECT_EQ(psx_vorn_wood_batch_ot(), 0x800F0300u);
    psx_vorn_note_sibling_ot_hint(0x800F0404u);
    psx_vorn_note_sibling_ot_hint(0x800E0000u);
    // The second address was refused, and a refusal leaves the earlier hint in place.
    EXPECT_EQ(psx_vorn_sibling_ot_hint(), 0x800F0404u);
}

// ---- Every interpreter rewrite, through the real layer, widened and off ----

constexpr uint32_t kPc = 0x80010000u;

uint32_t itype(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm)
{
    // The mask keeps a negative immediate such as -160 from spilling its sign bits into the
    // register and opcode fields.
    return op << 26 | rs << 21 | rt << 16 | (imm & 0xFFFFu);
}
uint32_t rtype(uint32_t rs, uint32_t rt, uint32_t rd, uint32_t funct) { return rs << 21 | rt << 16 | rd << 11 | funct; }

// One instruction with its inputs and both expected outcomes. The off column is the console's own
// result, so a row shows what the rewrite changes as well as that it goes away. Rows at a bound
// may have equal columns where both agree.
struct Rewrite {
    // Also becomes the test's name, so it has to be unique in the table.
    const char *name;
    // A plain function pointer, which the lambdas in the table can convert to because they capture
    // nothing. It gets the instruction for setters that match on the word too.
    void (*configure)(uint32_t insn);
    uint32_t insn;
    uint32_t r8, r9;     // inputs in t0, t1
    uint32_t wide, off;  // expected result (register 10) or branch taken (1/0) widened and off
    // Chooses what is compared: whether the branch was taken, or the value in register 10.
    bool branch;
};

// For the setters that need just a list of addresses and its length.
void one_site(void (*set)(const uint32_t *, uint32_t)) { set(&kPc, 1); }

// A scale site at kPc whose second operand is widened from a base of 160.
void rt_scale_site(uint32_t insn)
{
    // Counted from zero, so 1 is the second operand, t1.
    const uint32_t operand = 1;
    const int32_t base = 160;
    gpu_ws_set_cull_scale_sites(&kPc, &insn, &operand, &base, 1);
}

// Besides one row for each kind of rewrite, the later rows sit on both sides of a bound: at 53
// columns, -53 is inside and -54 outside. Each row is run widened and off by WidenedAndOff.
const Rewrite kRewrites[] = {
    {"bltz site", [](uint32_t) { gpu_ws_set_branch_cull_sites(&kPc, 1, nullptr, 0, nullptr, 0); },
     itype(1, 8, 0, 4), uint32_t(-40), 0, 0, 1, true},
    {"bgez site", [](uint32_t) { gpu_ws_set_branch_cull_sites(nullptr, 0, &kPc, 1, nullptr, 0); },
     itype(1, 8, 1, 4), uint32_t(-40), 0, 1, 0, true},
    {"bltzal keep veto", [](uint32_t) { gpu_ws_set_branch_cull_sites(nullptr, 0, nullptr, 0, &kPc, 1); },
     itype(1, 8, 16, 4), uint32_t(-40), 0, 0, 1, true},
    {"bgezal keep veto", [](uint32_t) { gpu_ws_set_branch_cull_sites(nullptr, 0, nullptr, 0, &kPc, 1); },
     itype(1, 8, 17, 4), 5, 0, 0, 1, true},
    {"beq keep veto", [](uint32_t) { gpu_ws_set_branch_cull_sites(nullptr, 0, nullptr, 0, &kPc, 1); },
     itype(4, 8, 9, 4), 5, 5, 0, 1, true},
    {"bne masked reject",
     [](uint32_t insn) {
         // t0 holds 6, which has no bit in common with this mask, so the widened branch is not
         // taken; off, any value but 0 takes it.
         const uint32_t mask = 0x1;
         gpu_ws_set_masked_reject_sites(&kPc, &insn, &mask, 1);
     },
     itype(5, 8, 0, 4), 0x6, 0, 0, 1, true},
    {"blez keep veto", [](uint32_t) { gpu_ws_set_branch_cull_sites(nullptr, 0, nullptr, 0, &kPc, 1); },
     itype(6, 8, 0, 4), 0, 0, 0, 1, true},
    {"bgtz keep veto", [](uint32_t) { gpu_ws_set_branch_cull_sites(nullptr, 0, nullptr, 0, &kPc, 1); },
     itype(7, 8, 0, 4), 3, 0, 0, 1, true},
    {"addi bias", [](uint32_t) { gpu_ws_set_explicit_cull_sites(&kPc, 1, nullptr, 0, nullptr, 0); },
     itype(8, 8, 10, 320), 0, 0, 373, 320, false},
    {"addiu bias lower", [](uint32_t) { one_site(gpu_ws_set_bias_lower_cull_sites); }, itype(9, 8, 10, 0), 0, 0,
     uint32_t(-53), 0, false},
    {"addi angle",
     [](uint32_t insn) { gpu_ws_set_angle_sites(&kPc, &insn, 1); }, itype(8, 0, 10, 512), 0, 0, 604, 512, false},
    {"addiu signed x bound", [](uint32_t insn) { gpu_ws_set_signed_x_bound_sites(&kPc, &insn, 1); },
     itype(9, 0, 10, uint32_t(-160)), 0, 0, uint32_t(-213), uint32_t(-160), false},
    {"ori signed x bound", [](uint32_t insn) { gpu_ws_set_signed_x_bound_sites(&kPc, &insn, 1); },
     itype(0x0D, 0, 10, 160), 0, 0, 213, 160, false},
    {"lui signed x bound", [](uint32_t insn) { gpu_ws_set_signed_x_bound_sites(&kPc, &insn, 1); },
     itype(0x0F, 0, 10, 160), 0, 0, 13959168u, 160u << 16, false},
    {"slti slti site", [](uint32_t) { gpu_ws_set_explicit_cull_sites(nullptr, 0, &kPc, 1, nullptr, 0); },
     itype(0x0A, 8, 10, 320), 340, 0, 1, 0, false},
    {"slti slti lower", [](uint32_t) { one_site(gpu_ws_set_slti_lower_cull_sites); }, itype(0x0A, 8, 10, 0),
     uint32_t(-40), 0, 0, 1, false},
    {"slti depth", [](uint32_t) { one_site(gpu_ws_set_depth_cull_sites); }, itype(0x0A, 8, 10, 100), 120, 0, 1, 0,
     false},
    {"slti keep",
     [](uint32_t insn) {
         // -1 < 0 sets the result to 1 on the console, and the site forces it to 0.
         const int32_t keep = 0;
         gpu_ws_set_cull_keep_sites(&kPc, &insn, &keep, 1);
     },
     itype(0x0A, 8, 10, 0), uint32_t(-1), 0, 0, 1, false},
    {"slti aspect cone",
     [](uint32_t insn) {
         const int32_t cosine = 724;
         // x comes from t0 and y from t1. Object and z name register 0, which reads as zero.
         const uint32_t obj = 0, x = 8, z = 0, y = 9, guard = 0, none[3] = {};
         ram_store_word(0x80030000u, uint32_t(4096) << 16);
         gpu_ws_set_aspect_cone(&kPc, &insn, &cosine, &obj, &x, &z, &y, &guard, 1, 0x80030000u, 0, 0, 0, none, none,
                                none);
     },
     itype(0x0A, 8, 10, 2000), 1300, 1000, 0, 1, false}, // the console rejects; inside the widened cone
    {"sltiu depth", [](uint32_t) { one_site(gpu_ws_set_depth_cull_sites); }, itype(0x0B, 8, 10, 100), 120, 0, 1, 0,
     false},
    {"sltiu vxrange", [](uint32_t) { one_site(gpu_ws_set_vxrange_cull_sites); }, itype(0x0B, 8, 10, 320),
     uint32_t(-50), 0, 1, 0, false},
    {"sltiu range", [](uint32_t) { gpu_ws_set_explicit_cull_sites(nullptr, 0, nullptr, 0, &kPc, 1); },
     itype(0x0B, 8, 10, 320), 400, 0, 1, 0, false},
    {"sltiu keep",
     [](uint32_t insn) {
         // 9 < 5 gives 0 on the console; here the forced value is 1, so both directions are
         // covered.
         const int32_t keep = 1;
         gpu_ws_set_cull_keep_sites(&kPc, &insn, &keep, 1);
     },
     itype(0x0B, 8, 10, 5), 9, 0, 1, 0, false},
    {"subu negsub", [](uint32_t) { one_site(gpu_ws_set_negsub_cull_sites); }, rtype(0, 9, 10, 0x23), 0, 160,
     uint32_t(-213), uint32_t(-160), false},
    {"sub negsub", [](uint32_t) { one_site(gpu_ws_set_negsub_cull_sites); }, rtype(0, 9, 10, 0x22), 0, 160,
     uint32_t(-213), uint32_t(-160), false},
    {"slt scale",
     [](uint32_t insn) {
         const uint32_t operand = 1;
         const int32_t base = 160;
         gpu_ws_set_cull_scale_sites(&kPc, &insn, &operand, &base, 1);
     },
     rtype(8, 9, 10, 0x2A), 150, 120, 1, 0, false}, // 120 * 213 / 160 = 159
    {"slt aspect cone",
     [](uint32_t insn) {
         const int32_t cosine = 724;
         // 900 at distance 1000 lies inside even the unwidened cone, so the console's 1 from 900 <
         // 1000 turns into 0.
         const uint32_t obj = 0, x = 8, z = 0, y = 9, guard = 0, none[3] = {};
         ram_store_word(0x80030000u, uint32_t(4096) << 16);
         gpu_ws_set_aspect_cone(&kPc, &insn, &cosine, &obj, &x, &z, &y, &guard, 1, 0x80030000u, 0, 0, 0, none, none,
                                none);
     },
     rtype(8, 9, 10, 0x2A), 900, 1000, 0, 1, false},
    {"slt keep",
     [](uint32_t insn) {
         const int32_t keep = 0;
         gpu_ws_set_cull_keep_sites(&kPc, &insn, &keep, 1);
     },
     rtype(8, 9, 10, 0x2A), 1, 2, 0, 1, false},
    {"sltu scale",
     [](uint32_t insn) {
         // The first operand is scaled this time: 120 becomes 159, which is no longer below 150.
         const uint32_t operand = 0;
         const int32_t base = 160;
         gpu_ws_set_cull_scale_sites(&kPc, &insn, &operand, &base, 1);
     },
     rtype(8, 9, 10, 0x2B), 120, 150, 0, 1, false},
    {"sltu keep",
     [](uint32_t insn) {
         const int32_t keep = 1;
         gpu_ws_set_cull_keep_sites(&kPc, &insn, &keep, 1);
     },
     rtype(8, 9, 10, 0x2B), 5, 2, 1, 0, false},
    {"lw plane nx", [](uint32_t) { one_site(gpu_ws_set_plane_nx_sites); }, itype(0x23, 8, 10, 0), 0x80020000u, 0,
     750, 1000, false},
    {"lw xclip", [](uint32_t) { one_site(gpu_ws_set_xclip_load_sites); }, itype(0x23, 8, 10, 0), 0x80020000u, 0,
     0x7FFFFFFFu, 1000, false},
    {"lw clip edge", [](uint32_t) { gpu_ws_set_clip_edge_x_load_sites(&kPc, 1, 1000); }, itype(0x23, 8, 10, 0),
     0x80020000u, 0, 1053, 1000, false},
    {"lhu clip edge", [](uint32_t) { gpu_ws_set_clip_edge_x_load_sites(&kPc, 1, 1000); }, itype(0x25, 8, 10, 0),
     0x80020000u, 0, 1053, 1000, false},
    {"lh clip edge", [](uint32_t) { gpu_ws_set_clip_edge_x_load_sites(&kPc, 1, 1000); }, itype(0x21, 8, 10, 0),
     0x80020000u, 0, 1053, 1000, false},
    // At each widened bound and one step past it (margin 53), so that no bound moves by one unseen.
    {"bltz site at -53", [](uint32_t) { gpu_ws_set_branch_cull_sites(&kPc, 1, nullptr, 0, nullptr, 0); },
     itype(1, 8, 0, 4), uint32_t(-53), 0, 0, 1, true},
    {"bltz site at -54", [](uint32_t) { gpu_ws_set_branch_cull_sites(&kPc, 1, nullptr, 0, nullptr, 0); },
     itype(1, 8, 0, 4), uint32_t(-54), 0, 1, 1, true},
    {"bgez site at -53", [](uint32_t) { gpu_ws_set_branch_cull_sites(nullptr, 0, &kPc, 1, nullptr, 0); },
     itype(1, 8, 1, 4), uint32_t(-53), 0, 1, 0, true},
    {"bgez site at -54", [](uint32_t) { gpu_ws_set_branch_cull_sites(nullptr, 0, &kPc, 1, nullptr, 0); },
     itype(1, 8, 1, 4), uint32_t(-54), 0, 0, 0, true},
    {"slti slti site at 372", [](uint32_t) { gpu_ws_set_explicit_cull_sites(nullptr, 0, &kPc, 1, nullptr, 0); },
     itype(0x0A, 8, 10, 320), 372, 0, 1, 0, false},
    {"slti slti site at 373", [](uint32_t) { gpu_ws_set_explicit_cull_sites(nullptr, 0, &kPc, 1, nullptr, 0); },
     itype(0x0A, 8, 10, 320), 373, 0, 0, 0, false},
    {"slti slti lower at -53", [](uint32_t) { one_site(gpu_ws_set_slti_lower_cull_sites); }, itype(0x0A, 8, 10, 0),
     uint32_t(-53), 0, 0, 1, false},
    {"slti slti lower at -54", [](uint32_t) { one_site(gpu_ws_set_slti_lower_cull_sites); }, itype(0x0A, 8, 10, 0),
     uint32_t(-54), 0, 1, 1, false},
    {"slti depth at 132", [](uint32_t) { one_site(gpu_ws_set_depth_cull_sites); }, itype(0x0A, 8, 10, 100), 132, 0,
     1, 0, false},
    {"slti depth at 133", [](uint32_t) { one_site(gpu_ws_set_depth_cull_sites); }, itype(0x0A, 8, 10, 100), 133, 0,
     0, 0, false},
    {"sltiu vxrange at 372", [](uint32_t) { one_site(gpu_ws_set_vxrange_cull_sites); }, itype(0x0B, 8, 10, 320), 372,
     0, 1, 0, false},
    {"sltiu vxrange at 373", [](uint32_t) { one_site(gpu_ws_set_vxrange_cull_sites); }, itype(0x0B, 8, 10, 320), 373,
     0, 0, 0, false},
    {"sltiu vxrange at -53", [](uint32_t) { one_site(gpu_ws_set_vxrange_cull_sites); }, itype(0x0B, 8, 10, 320),
     uint32_t(-53), 0, 1, 0, false},
    {"sltiu vxrange at -54", [](uint32_t) { one_site(gpu_ws_set_vxrange_cull_sites); }, itype(0x0B, 8, 10, 320),
     uint32_t(-54), 0, 0, 0, false},
    {"sltiu range at 425", [](uint32_t) { gpu_ws_set_explicit_cull_sites(nullptr, 0, nullptr, 0, &kPc, 1); },
     itype(0x0B, 8, 10, 320), 425, 0, 1, 0, false}, // 320 + 2 x 53 wide
    {"sltiu range at 426", [](uint32_t) { gpu_ws_set_explicit_cull_sites(nullptr, 0, nullptr, 0, &kPc, 1); },
     itype(0x0B, 8, 10, 320), 426, 0, 0, 0, false},
    {"slt scale at 158", rt_scale_site, rtype(8, 9, 10, 0x2A), 158, 120, 1, 0, false}, // 120 * 213 / 160 = 159
    {"slt scale at 159", rt_scale_site, rtype(8, 9, 10, 0x2A), 159, 120, 0, 0, false},
    {"lw local viewport width",
     [](uint32_t) {
         // This row needs two settings, the site and the local viewport. The word at offset 4 is
         // 160, half the display's width.
         gpu_ws_set_local_viewport_width_sites(&kPc, 1);
         gpu_ws_set_netplay_local_viewport(1, 0);
     },
     itype(0x23, 8, 10, 4), 0x80020000u, 0, 214, 160, false},
};

class WidescreenRewrites : public Widescreen, public ::testing::WithParamInterface<Rewrite> {};

TEST_P(WidescreenRewrites, WidenedAndOff)
{
    const Rewrite &r = GetParam();
    // The load rows read this word: as a plane it becomes 750, as a clip edge of width 1000 it
    // becomes 1053, and as a clip bound the largest signed value.
    ram_store_word(0x80020000u, 1000);
    ram_store_word(0x80020004u, 160);
    // Configured once, ahead of any mode, so the sites must survive both the switch to widescreen
    // and the switch back.
    r.configure(r.insn);
    // Widened goes first, so the second round also shows that switching off leaves nothing behind.
    for (int widened = 1; widened >= 0; --widened) {
        if (widened)
            widen();
        else
            gpu_ws_configure(4, 3, 0, 0, 0);
        // Inputs are loaded afresh in each round, because the instruction may have changed
        // registers in the first.
        cpu.gpr[8] = r.r8;
        cpu.gpr[9] = r.r9;
        // A marker that no row expects, so an instruction that fails to write its result is
        // noticed.
        cpu.gpr[10] = 0xDEAD;
        ram_store_word(kPc, r.insn);
        uint32_t next = 0;
        exec_one_fetched(&cpu, kPc, r.insn, &next);
        const uint32_t want = widened ? r.wide : r.off;
        if (r.branch)
            EXPECT_EQ(cpu.pc == kPc + 4 + 16 ? 1u : 0u, want) << r.name << (widened ? " widened" : " off");
        else
            EXPECT_EQ(cpu.gpr[10], want) << r.name << (widened ? " widened" : " off");
    }
}

// Automatic detection: a function testing x against 320 and y against 224 gets its x tests widened.
TEST_F(Widescreen, AutomaticScreenCullDetection)
{
    // The tests on t1 against 224 and on t0 against 320 mark this as a screen check. The detector
    // has to follow t0 through the additions to find the other x tests, so the registers and their
    // order matter.
    const uint32_t code[] = {
        itype(0x0A, 9, 11, 224),       // slti  t3, t1, 224
        rtype(8, 12, 13, 0x21),        // addu  t5, t0, t4
        itype(1, 13, 0, 8),            // bltz  t5, +8        (x + w < 0)
        0,                             // nop
        rtype(8, 12, 14, 0x23),        // subu  t6, t0, t4
        itype(0x0A, 14, 15, 320),      // slti  t7, t6, 320   (x - w against the width)
        itype(0x0B, 8, 10, 320),       // sltiu t2, t0, 320
    };
    for (uint32_t i = 0; i < std::size(code); ++i)
        ram_store_word(kPc + 4 * i, code[i]);
    // The first switch is for these screen checks, the second for the backdrop, which stays off.
    gpu_ws_set_auto_hooks(true, false);
    widen();
    uint32_t next;
    // The sum is put in place by hand; the addu before it is read by the detector but not run.
    cpu.gpr[13] = uint32_t(-40);
    exec_one_fetched(&cpu, kPc + 8, code[2], &next);
    // Not taken, so execution goes on after the delay slot at kPc + 12.
    EXPECT_EQ(cpu.pc, kPc + 16) << "bltz -40 not taken while widened";
    cpu.gpr[14] = 340;
    exec_one_fetched(&cpu, kPc + 20, code[5], &next);
    EXPECT_EQ(cpu.gpr[15], 1u) << "slti 340 < 320 + 53";
    cpu.gpr[8] = uint32_t(-40);
    exec_one_fetched(&cpu, kPc + 24, code[6], &next);
    EXPECT_EQ(cpu.gpr[10], 1u) << "sltiu (-40 + 53) < 426";
    // The widened range's two ends: x from -53 to 372 passes.
    const struct {
        int32_t x;
        uint32_t in;
    } ends[] = {{-54, 0}, {-53, 1}, {372, 1}, {373, 0}};
    for (const auto &e : ends) {
        cpu.gpr[8] = uint32_t(e.x);
        exec_one_fetched(&cpu, kPc + 24, code[6], &next);
        EXPECT_EQ(cpu.gpr[10], e.in) << "sltiu at x " << e.x;
    }
    // The code in RAM is the same and detection is still on; turning the mode off must be enough
    // to get the console's results.
    gpu_ws_configure(4, 3, 0, 0, 0);
    exec_one_fetched(&cpu, kPc + 8, code[2], &next);
    EXPECT_EQ(cpu.pc, kPc + 12 + 32) << "off: the console's bltz";
    exec_one_fetched(&cpu, kPc + 20, code[5], &next);
    EXPECT_EQ(cpu.gpr[15], 0u);
    // t0 still holds 373 from the loop above, which is beyond 320.
    exec_one_fetched(&cpu, kPc + 24, code[6], &next);
    EXPECT_EQ(cpu.gpr[10], 0u);
}

// The backdrop's code shape the interpreter's classifier looks for: camera / 80 and two offsets.
void write_backdrop_code(uint32_t at, int16_t a, int16_t b)
{
    // The constant 0x66666667 is about 0.4 of 2^32, so the high word is the camera x 0.4, and the
    // shift by 5 makes it camera / 80. The casts to 16 bits keep a negative offset out of the
    // opcode fields.
    const uint32_t words[] = {
        0x3C081F80u,                          // lui   t0, 0x1F80
        0x85090176u,                          // lh    t1, 0x176(t0)   (the camera)
        0x3C0A6666u,                          // lui   t2, 0x6666
        0x354A6667u,                          // ori   t2, t2, 0x6667
        0x01490018u,                          // mult  t2, t1
        0x00005810u,                          // mfhi  t3
        0x000B6143u,                          // sra   t4, t3, 5
        0x258D0000u | uint16_t(a),            // addiu t5, t4, a
        0x258E0000u | uint16_t(b),            // addiu t6, t4, b
        0,
    };
    for (uint32_t i = 0; i < std::size(words); ++i)
        ram_store_word(at + 4 * i, words[i]);
}

// The backdrop's two interpreter rewrites are switched on by their own configuration, as game.toml's
// hand-over sets it: the adaptive preload (auto_backdrop) moves the backdrop's column offsets out by
// the margin's share of their step, and an x-site spreads the stored x over the native-wide picture.
// Each also switches the rewrites off again.
TEST_F(Widescreen, BackdropRewritesFollowTheirConfiguration)
{
    // Three separate areas, so that the store site is well away from the recognised code and its
    // target overwrites neither.
    constexpr uint32_t kCode = 0x80050000u, kSite = 0x80060000u, kStore = 0x80070000u;
    write_backdrop_code(kCode, 16, 48);
    gpu_ws_set_full_2d(true);
    gpu_ws_configure(16, 9, 0, 0, 2);
    // Sets the margin for the preload below. The x-site does not use it and works from the
    // surface's 53 columns.
    gpu_ws_set_margin_override(64);
    ASSERT_EQ(g_ws_interp_sites_live, 0) << "native-wide alone asks no rewrite";
    uint32_t next;
    // Runs just the two additions, at words 7 and 8 of the code. The words passed here must be the
    // ones written for offsets 16 and 48, and t4 is set by hand because the division before them
    // is not run.
    const auto run_offsets = [&](uint32_t *left, uint32_t *right) {
        cpu.gpr[12] = 100; // t4: camera / 80
        exec_one_fetched(&cpu, kCode + 0x1C, 0x258D0010u, &next); // addiu t5, t4, 16
        exec_one_fetched(&cpu, kCode + 0x20, 0x258E0030u, &next); // addiu t6, t4, 48
        *left = cpu.gpr[13];
        *right = cpu.gpr[14];
    };
    const auto store_x = [&](uint32_t value) {
        cpu.gpr[8] = kStore;
        cpu.gpr[9] = value;
        exec_one_fetched(&cpu, kSite, 0xA5090000u, &next); // sh t1, 0(t0)
        // The store writes a halfword, so the rest of the word is masked off.
        return ram_word_at(kStore) & 0xFFFFu;
    };

    // The step between the two offsets is 32 columns; 64 of the 320 are margin, so each moves out by
    // ceil(64 * 32 / 320) = 7: 116 - 7 and 148 + 7.
    gpu_ws_set_auto_hooks(false, true);
    // Both settings are made before the preload is expected to act: the automatic backdrop hook
    // and the adaptive switch.
    gpu_ws_set_adaptive_backdrop_preload(true);
    EXPECT_EQ(g_ws_interp_sites_live, 1);
    uint32_t left = 0, right = 0;
    run_offsets(&left, &right);
    EXPECT_EQ(left, 109u);
    EXPECT_EQ(right, 155u);
    // Turning the hook off is enough; the adaptive switch is left on.
    gpu_ws_set_auto_hooks(false, false);
    EXPECT_EQ(g_ws_interp_sites_live, 0);
    run_offsets(&left, &right);
    EXPECT_EQ(left, 116u) << "preload off: the console's sums";
    EXPECT_EQ(right, 148u);

    // An x-site: 160 + (x - 160) * 426 / 320, rounded (53 columns each side at 16:9 on 320).
    const uint32_t site = kSite;
    psx_ws_set_backdrop_sites(&site, 1);
    EXPECT_EQ(g_ws_interp_sites_live, 1);
    // 160 - 60 x 426 / 320 is 80.1, so a point left of the centre moves further left; 300 goes to
    // 346.4 on the other side.
    EXPECT_EQ(store_x(100), 80u);
    EXPECT_EQ(store_x(300), 346u);
    psx_ws_set_backdrop_sites(nullptr, 0);
    EXPECT_EQ(g_ws_interp_sites_live, 0) << "a cleared list stops the rewrite";
    // The same store at the same address now writes the value as it is.
    EXPECT_EQ(store_x(100), 100u);
}

// Test names may hold letters, digits and underscores, and no two may be alike. Blanks become
// underscores and the minus becomes an m, so "bltz site at -53" reads bltz_site_at_m53 and can be
// picked out with a filter.
INSTANTIATE_TEST_SUITE_P(EveryKind, WidescreenRewrites, ::testing::ValuesIn(kRewrites),
                         [](const testing::TestParamInfo<Rewrite> &i) {
                             std::string n = i.param.name;
                             for (char &c : n)
                                 if (c == ' ')
                                     c = '_';
                                 else if (c == '-')
                                     c = 'm';
                             return n;
                         });

} // namespace

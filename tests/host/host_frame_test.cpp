// The host frame without a window: headless capture into the present-image ring, present records,
// the screenshot hand-over, wall-clock pacing of windowed frames, 60 FPS smoothing and the frame
// blend of the CPU path. Pictures are drawn through the GPU's command ports; expected colours come
// from the 15-bit word by the public 5-to-8-bit rules, never from the code under test.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture.h"
#include "debug/debug_server.h"
#include "debug/rings.h"
#include "gpu/gpu.h"
#include "gpu/gpu_vram_dirty.h"
#include "gpu/gr_backend.h"
#include "host/display_cadence.h"
#include "host/frame_pacer.h"
#include "host/host_clock.h"
#include "host/host_frame.h"
#include "host/host_video.h"
#include "host/present_dispatch.h"
#include "host/present_ring.h"
#include "host/sdl_present.h"

namespace {

// Runs host frames through sdl_vblank_present_body and checks what they leave behind. A test sets
// up a display and fills VRAM through the GPU's command ports, then calls the frame body;
// g_headless decides whether the picture goes to the present-image ring or down the window path.
// Results are read from the rings, the pacer and the pixel buffer. The mode switches are globals,
// so the fixture clears them before each test, while g_frame_period_ms is set by the tests that
// depend on it. The present-ring, screenshot and smoothing tests call their functions directly,
// without a frame.
void gp1(uint32_t w) { gpu_write_gp1(w); }

// A 320 x 240 NTSC display at VRAM (0, 0), enabled.
void display_320x240(uint32_t mode_bits = 0x01)
{
    // GP1(08h) with mode 1 is 320 pixels wide, NTSC and 15-bit; bit 4, as in 0x11, makes it
    // 24-bit.
    gp1(0x08000000u | mode_bits);
    // Horizontal range 608 to 3168 is 2560 GPU clocks, and at 8 clocks a pixel that is 320 pixels;
    // the vertical range below, 16 to 256, is 240 lines.
    gp1(0x06000000u | (3168u << 12) | 608u);
    gp1(0x07000000u | (256u << 10) | 16u);
    gp1(0x05000000u);
    gp1(0x03000000u);
}

// Fills through GP0(02h), whose colour has 8 bits a channel: each 5-bit part is moved up by 3, so
// 0x4210 is sent as 0x808080 and ends up in VRAM as 0x4210 again. The command works in 16-pixel
// columns, so x and w should be multiples of 16.
void fill(int x, int y, int w, int h, uint16_t word)
{
    const uint32_t r = (word & 0x1F) << 3, g = ((word >> 5) & 0x1F) << 3, b = ((word >> 10) & 0x1F) << 3;
    gpu_write_gp0(0x02000000u | (b << 16) | (g << 8) | r);
    gpu_write_gp0(uint32_t(y) << 16 | uint32_t(x));
    gpu_write_gp0(uint32_t(h) << 16 | uint32_t(w));
}

// Expected thumbnail colour of a solid area of one 15-bit word.
void word_rgb(uint16_t v, uint8_t out[3])
{
    // A plain shift, without copying the top bits into the low ones: a full channel, 0x1F, gives
    // 0xF8 and not 0xFF.
    out[0] = uint8_t((v & 0x1F) << 3);
    out[1] = uint8_t(((v >> 5) & 0x1F) << 3);
    out[2] = uint8_t(((v >> 10) & 0x1F) << 3);
}

class HostFrame : public ::testing::Test {
protected:
    void SetUp() override
    {
        host_video_reset();
        display_cadence_reset();
        host_frame_reset();
        sdl_present_shutdown();
        g_headless = false;
        g_headless_opengl = false;
        g_gl_active = false;
        g_vk_active = false;
        gr_set_backend(0);
        gpu_vram_dirty_reset();
        gpu_init();
    }
    void TearDown() override
    {
        // Done here as well because a failed ASSERT leaves a test early, before its own clean-up,
        // and the pacer would keep the test's clock.
        host_frame_set_pacer_clock_for_test(nullptr);
        g_headless = false;
        unsetenv("PSX_FRAME_BLEND");
    }
};

TEST_F(HostFrame, HeadlessFramePushesTheDisplayedPictureIntoThePresentImageRing)
{
    setenv("PSX_PRESENT_IMAGE_RING", "1", 1);
    g_headless = true;
    display_320x240();
    const uint16_t words[4] = {0x7FFF, 0x001F, 0x03E0, 0x4210};
    fill(0, 0, 160, 120, words[0]);
    fill(160, 0, 160, 120, words[1]);
    fill(0, 120, 160, 120, words[2]);
    fill(160, 120, 160, 120, words[3]);

    HostFrameResult result;
    sdl_vblank_present_body(&result);
    EXPECT_EQ(result.skipped, 1);
    EXPECT_EQ(result.input_override, -1);
    const uint32_t frame = s_frame_count;

    int32_t count = 0;
    uint32_t lo = 0, hi = 0;
    ASSERT_EQ(present_image_ring_span(&lo, &hi, &count), 1);
    EXPECT_EQ(lo, frame);
    uint8_t *rgb = nullptr;
    int32_t w = 0, h = 0;
    ASSERT_EQ(present_image_ring_get_rgb(frame, &rgb, &w, &h), 1);
    ASSERT_EQ(w, 160);
    ASSERT_EQ(h, 120);
    // The probes sit at outer corners and on both sides of the seams. The thumbnail is half size,
    // so the source seams at x = 160 and y = 120 fall between columns 79 and 80 and between rows
    // 59 and 60; a shift of one pixel changes a colour.
    const struct {
        int x, y, quadrant;
    } probes[] = {{0, 0, 0}, {79, 59, 0}, {80, 0, 1}, {159, 59, 1}, {0, 60, 2}, {79, 119, 2}, {80, 60, 3}, {159, 119, 3}};
    for (const auto &p : probes) {
        uint8_t want[3];
        word_rgb(words[p.quadrant], want);
        const uint8_t *got = rgb + (size_t(p.y) * size_t(w) + size_t(p.x)) * 3;
        EXPECT_EQ(got[0], want[0]) << p.x << "," << p.y;
        EXPECT_EQ(got[1], want[1]) << p.x << "," << p.y;
        EXPECT_EQ(got[2], want[2]) << p.x << "," << p.y;
    }
    EXPECT_EQ(rgb[0], 0xF8) << "0x7FFF reads as 0xF8F8F8 on the headless VRAM path";
    // The caller owns the picture and frees it with delete[].
    delete[] rgb;
    EXPECT_EQ(present_ring_total(), 0u) << "headless frames make no present decision";
}

TEST_F(HostFrame, HeadlessFrameWithoutAVisible15BitDisplayPushesNothing)
{
    setenv("PSX_PRESENT_IMAGE_RING", "1", 1);
    g_headless = true;
    struct {
        const char *name;
        uint32_t mode;
        bool enable;
    } rows[] = {{"display disabled", 0x01, false}, {"24-bit display", 0x11, true}};
    for (const auto &r : rows) {
        gpu_init();
        display_320x240(r.mode);
        if (!r.enable)
            gp1(0x03000001u);
        // Counts are compared rather than expected to be 0, since pictures pushed by an earlier
        // test may still be in the ring.
        int32_t before = 0;
        present_image_ring_span(nullptr, nullptr, &before);
        HostFrameResult result;
        sdl_vblank_present_body(&result);
        EXPECT_EQ(result.skipped, 1) << r.name;
        int32_t after = 0;
        present_image_ring_span(nullptr, nullptr, &after);
        EXPECT_EQ(after, before) << r.name;
    }
}

TEST_F(HostFrame, DisabledDisplayCommitsBlankRecordsWithNoPresentedWidth)
{
    display_320x240();
    gp1(0x03000001u);
    g_frame_period_ms = 0.0; // no pacing
    HostFrameResult result;
    for (int i = 0; i < 3; ++i)
        sdl_vblank_present_body(&result);
    ASSERT_EQ(present_ring_total(), 3u);
    PresentRingEntry e;
    for (uint64_t i = 0; i < 3; ++i) {
        ASSERT_EQ(present_ring_get(i, &e), 1);
        EXPECT_EQ(e.kind, kPresentBlank);
        EXPECT_EQ(e.presented_width, 0);
        EXPECT_EQ(e.width, 320);
    }
    gp1(0x03000000u);
    sdl_vblank_present_body(&result);
    ASSERT_EQ(present_ring_get(3, &e), 1);
    EXPECT_EQ(e.kind, kPresentNative43) << "the boot hold shows native 4:3 until the game starts";
    EXPECT_EQ(e.width, 320);
    EXPECT_EQ(e.height, 240);
    EXPECT_EQ(e.presented_width, 320);
    EXPECT_EQ(e.frame, s_frame_count);
}

TEST_F(HostFrame, PresentRingKeepsTheLast4096Entries)
{
    // Each width equals its index, so an entry tells which commit it was. Of 5000 the ring keeps
    // 904 to 4999: index 904 is readable, 903 is overwritten and 5000 does not exist yet.
    for (int i = 0; i < 5000; ++i)
        present_ring_commit(kPresentCanonical, uint16_t(i), 240, uint16_t(i));
    const uint64_t total = present_ring_total();
    ASSERT_EQ(total, 5000u);
    PresentRingEntry e;
    ASSERT_EQ(present_ring_get(total - 4096, &e), 1);
    EXPECT_EQ(e.width, uint16_t(total - 4096));
    EXPECT_EQ(present_ring_get(total - 4097, &e), 0);
    EXPECT_EQ(present_ring_get(total, &e), 0);
    EXPECT_EQ(present_ring_get(0, nullptr), 0);

    for (uint32_t i = 0; i < 600; ++i)
        load_transition_record(i, 1000 + i, i * 300, 1, i & 1, 0);
    LoadTransitionEntry t;
    // This ring holds 512, so 88 is the oldest of the 600 left, with run 88 * 300 = 26400. For 599
    // the run would be 179700, more than 16 bits hold, and it is capped at 65535 rather than
    // wrapped.
    ASSERT_EQ(load_transition_get(600 - 512, &t), 1);
    EXPECT_EQ(t.frame, 88u);
    EXPECT_EQ(t.run, 26400);
    EXPECT_EQ(t.loading, 0);
    ASSERT_EQ(load_transition_get(599, &t), 1);
    EXPECT_EQ(t.run, 0xFFFF) << "run capped";
    EXPECT_EQ(t.loading, 1);
    EXPECT_EQ(t.ticks_ms, 1599u);
    EXPECT_EQ(load_transition_get(600 - 513, &t), 0);
    EXPECT_EQ(load_transition_get(600, &t), 0);
}

TEST_F(HostFrame, ScreenshotRequestsAreHandedOverOneAtATime)
{
    char path[16];
    EXPECT_EQ(present_shot_request(nullptr), 0);
    EXPECT_EQ(present_shot_request(""), 0);
    g_headless = true;
    EXPECT_EQ(present_shot_request("a.png"), 0) << "headless runs have no presenter";
    g_headless = false;
    g_vk_active = true;
    EXPECT_EQ(present_shot_request("a.png"), 0);
    g_vk_active = false;

    // The sequence number counts finished shots, good or bad, so a caller can compare it with a
    // value saved before the request and then read present_shot_ok.
    const uint32_t seq = present_shot_seq();
    ASSERT_EQ(present_shot_request("first.png"), 1);
    EXPECT_EQ(present_shot_wanted(), 1);
    EXPECT_EQ(present_shot_request("second.png"), 0) << "a pending request is not replaced";
    // A size of 0 is refused without using up the request, which the later take still finds.
    EXPECT_EQ(present_shot_take(path, 0), 0);
    EXPECT_EQ(present_shot_take(nullptr, 16), 0);
    ASSERT_EQ(present_shot_take(path, 6), 1);
    EXPECT_STREQ(path, "first") << "cut to size - 1";
    EXPECT_EQ(present_shot_wanted(), 0);
    EXPECT_EQ(present_shot_take(path, 16), 0) << "nothing pending";
    EXPECT_EQ(present_shot_seq(), seq) << "not complete before the presenter reports";
    present_shot_done(1);
    EXPECT_EQ(present_shot_seq(), seq + 1);
    EXPECT_EQ(present_shot_ok(), 1);
    ASSERT_EQ(present_shot_request("second.png"), 1) << "taken requests free the slot";
    ASSERT_EQ(present_shot_take(path, 16), 1);
    present_shot_done(0);
    EXPECT_EQ(present_shot_seq(), seq + 2);
    EXPECT_EQ(present_shot_ok(), 0);

    const std::string long_path(700, 'p');
    ASSERT_EQ(present_shot_request(long_path.c_str()), 1);
    char big[1024];
    ASSERT_EQ(present_shot_take(big, sizeof big), 1);
    // 511 comes from the limit on a stored request, as big has room for all 700.
    EXPECT_EQ(std::string(big).size(), 511u);
}

// The pacer's clock, driven here: it moves only when the pacer sleeps to a deadline (or the test
// moves it), nanosecond ticks.
struct DrivenClock {
    uint64_t now = 0;
    std::vector<uint64_t> sleeps; // the deadlines slept to
};
DrivenClock g_driven;

// Reading does not move the time, so waits come out exact to the tick. It also means that a pacer
// spinning on this counter would never finish; it has to wait through one of the sleeps.
uint64_t driven_counter() { return g_driven.now; }
uint64_t driven_frequency() { return 1000000000; }
void driven_sleep_ms(uint32_t ms) { g_driven.now += uint64_t(ms) * 1000000; }
void driven_sleep_until(uint64_t deadline)
{
    g_driven.sleeps.push_back(deadline);
    if (g_driven.now < deadline)
        g_driven.now = deadline;
}
const FramePacerClock kDrivenClock = {driven_counter, driven_frequency, driven_sleep_ms, driven_sleep_until};

TEST_F(HostFrame, WindowedFramesAreWallPacedUnlessThePeriodIsZero)
{
    g_driven = DrivenClock{};
    const uint64_t start = 5000000000;
    g_driven.now = start;
    host_frame_set_pacer_clock_for_test(&kDrivenClock);
    display_320x240();
    HostFrameResult result;
    g_frame_period_ms = 20.0;
    const uint64_t period = 20000000; // ticks
    sdl_vblank_present_body(&result); // the first call only sets the deadline
    EXPECT_EQ(host_frame_pacer()->deadline, start + period);
    EXPECT_TRUE(g_driven.sleeps.empty()) << "the first frame does not wait";
    // No time passes between these frames, so each waits a full 20 ms, three periods in all.
    for (int i = 0; i < 3; ++i)
        sdl_vblank_present_body(&result);
    EXPECT_EQ(result.skipped, 0);
    EXPECT_EQ(g_driven.sleeps, (std::vector<uint64_t>{start + period, start + 2 * period, start + 3 * period}))
        << "each frame sleeps to its deadline";
    EXPECT_EQ(host_frame_pacer()->deadline, start + 4 * period) << "one period per frame, phase kept";
    EXPECT_EQ(host_frame_pacer_wait_ticks(), 3 * period) << "the time waited, counted";

    // A frame half a period late does not wait and keeps the phase; one 12 periods late restarts it.
    g_driven.now = start + 4 * period + period / 2;
    sdl_vblank_present_body(&result);
    EXPECT_EQ(g_driven.sleeps.size(), 3u);
    EXPECT_EQ(host_frame_pacer()->deadline, start + 5 * period);
    // The deadline stands at start + 5 periods, so this frame is 12 periods and 7 ticks late. The
    // 7 shows which rule applied: a kept phase would end on a whole period, a restart carries the
    // 7 along.
    g_driven.now = start + 17 * period + 7;
    sdl_vblank_present_body(&result);
    EXPECT_EQ(host_frame_pacer()->deadline, start + 18 * period + 7);
    EXPECT_EQ(host_frame_pacer_wait_ticks(), 3 * period);

    g_frame_period_ms = 0.0;
    const uint64_t deadline = host_frame_pacer()->deadline;
    for (int i = 0; i < 4; ++i)
        sdl_vblank_present_body(&result);
    EXPECT_EQ(host_frame_pacer()->deadline, deadline) << "uncapped: the pacer is not called";
    EXPECT_EQ(host_frame_pacer_wait_ticks(), 3 * period);
    EXPECT_EQ(g_driven.sleeps.size(), 3u);
    host_frame_set_pacer_clock_for_test(nullptr);
}

TEST_F(HostFrame, CpuPathScansOutTheDisplayAndBlendsOnRequest)
{
    setenv("PSX_FRAME_BLEND", "1", 1);
    display_320x240();
    g_frame_period_ms = 0.0;
    GpuDisplayInfo di;
    gpu_get_display_info(&di);
    fill(0, 0, 320, 240, 0x001F);
    const uint32_t red = gpu_display_pixel_argb(&di, 0, 0);
    HostFrameResult result;
    // The first frame has no predecessor to blend with and shows plain red; the second mixes blue
    // with it.
    sdl_vblank_present_body(&result);
    ASSERT_NE(sdl_pixel_buf(), nullptr);
    EXPECT_EQ(sdl_pixel_buf()[0], red) << "the displayed pixel, scanned out unchanged";
    fill(0, 0, 320, 240, 0x7C00);
    const uint32_t blue = gpu_display_pixel_argb(&di, 0, 0);
    // Both colours are first shown to lie in a single channel, so the expected mix needs no sum.
    // The masks below then drop bits that the shift carries over from a neighbour: alpha's lowest
    // bit lands on red's top bit, which 0x7F0000 clears.
    ASSERT_EQ(red & 0xFF00FFFFu, 0xFF000000u);
    ASSERT_EQ(blue & 0xFFFFFF00u, 0xFF000000u);
    sdl_vblank_present_body(&result);
    // Halve and add per channel, opaque.
    const uint32_t want = 0xFF000000u | ((red >> 1) & 0x7F0000u) | ((blue >> 1) & 0x7Fu);
    EXPECT_EQ(sdl_pixel_buf()[0], want);
    EXPECT_EQ(sdl_pixel_buf()[320 * 240 - 1], want);
}

// ---- 60 FPS smoothing ----

std::vector<uint32_t> solid(size_t n, uint32_t c) { return std::vector<uint32_t>(n, 0xFF000000u | c); }

TEST_F(HostFrame, SmoothingBlendsTheFirstNewFrameAfterARepeatOnly)
{
    host_video_state().smooth_60fps = 1;
    const size_t n = 64 * 48;
    std::vector<uint32_t> a = solid(n, 0x202020), b = solid(n, 0x404040), c = solid(n, 0x606060);
    // Copied anew before each call, because a blend overwrites the buffer in place.
    std::vector<uint32_t> f = a;
    EXPECT_FALSE(smooth_60_present(f.data(), 64, 48, true)) << "first frame";
    f = a;
    EXPECT_FALSE(smooth_60_present(f.data(), 64, 48, true)) << "repeat";
    f = b;
    const hosttest::Said said = hosttest::capture([&] { return int(smooth_60_present(f.data(), 64, 48, true)); });
    EXPECT_EQ(said.result, 1) << "new frame after a repeat";
    EXPECT_EQ(said.out, "velmorath: 60 FPS smoothing active (guest timing preserved)\n");
    EXPECT_EQ(f[0], 0xFF303030u);
    f = c;
    EXPECT_FALSE(smooth_60_present(f.data(), 64, 48, true)) << "third distinct frame, no repeat between";
    EXPECT_EQ(f[0], 0xFF606060u);
    f = c;
    EXPECT_FALSE(smooth_60_present(f.data(), 64, 48, true));
    f = a;
    EXPECT_TRUE(smooth_60_present(f.data(), 64, 48, true));
    EXPECT_EQ(f[0], 0xFF404040u) << "(0x60 + 0x20) / 2";
}

TEST_F(HostFrame, SmoothingShowsASceneCutUnblended)
{
    host_video_state().smooth_60fps = 1;
    const size_t n = 100 * 100; // above 4096 pixels: sampled every second pixel
    std::vector<uint32_t> black = solid(n, 0), white = solid(n, 0xFFFFFF), f = black;
    smooth_60_present(f.data(), 100, 100, true);
    // The repeat makes a blend due, so the refusal that follows comes from the size of the change.
    // Black to white moves each sample by 3 * 255 = 765.
    f = black;
    smooth_60_present(f.data(), 100, 100, true);
    f = white;
    EXPECT_FALSE(smooth_60_present(f.data(), 100, 100, true)) << "every sample changed by 765";
    EXPECT_EQ(f[0], 0xFFFFFFFFu);
}

TEST_F(HostFrame, SmoothingRestartsOnSizeChangeAndWhenNotAllowed)
{
    host_video_state().smooth_60fps = 1;
    // 4 x 4 and 2 x 8 both have 16 pixels, so the change must be noticed from width and height,
    // not from the pixel count.
    std::vector<uint32_t> a = solid(16, 0x101010), b = solid(16, 0x303030), f = a;
    smooth_60_present(f.data(), 4, 4, true);
    f = a;
    smooth_60_present(f.data(), 4, 4, true);
    f = b;
    EXPECT_FALSE(smooth_60_present(f.data(), 2, 8, true)) << "a new size starts over";
    f = a;
    // Two equal frames at the old size make a blend due once more, so the false below is the
    // result of not being allowed.
    smooth_60_present(f.data(), 4, 4, true);
    f = a;
    smooth_60_present(f.data(), 4, 4, true);
    f = b;
    EXPECT_FALSE(smooth_60_present(f.data(), 4, 4, false)) << "not allowed";
    host_video_state().smooth_60fps = 0;
    f = b;
    EXPECT_FALSE(smooth_60_present(f.data(), 4, 4, true)) << "switched off";
}

} // namespace

// VBlank step, deferred present and the scan-out description.
#include "gpu_test_support.h"

#include "runtime/core/memory.h"

using namespace gputest;

namespace {

// Checks the picture geometry worked out from the GP1 registers, and the VBlank tick with its
// interrupt, host callback, interlace field and deferred present. Each table row sets mode and
// ranges on a fresh GPU and is compared with what gpu_get_display_info returns. The VBlank cases
// observe the callback through two globals written by host_frame. The callback registration is
// global too, so a test that installs one removes it before it ends.
struct DisplayRow {
    const char *name;
    uint32_t mode;   // GP1(08h) low bits
    uint32_t x1, x2; // GP1(06h)
    uint32_t y1, y2; // GP1(07h)
    int32_t width, height, frame_height, top_offset, source_skip, screen_offset_y;
};

// Each range is packed with its start in the low bits and its end above, from bit 12 for x and bit
// 10 for y: x 608..3168 gives 0x06C60260 and y 16..256 gives 0x07040010. GP1(03h) is not sent, so
// the display stays disabled, as the table test expects.
void set_display(const DisplayRow &r)
{
    fresh_gpu();
    gpu_write_gp1(0x08000000u | r.mode);
    gpu_write_gp1(0x06000000u | (r.x2 << 12) | r.x1);
    gpu_write_gp1(0x07000000u | (r.y2 << 10) | r.y1);
}

TEST(GpuDisplayInfo, EdgeCaseTable)
{
    // Width is the tick range over the mode's divider: 2560 ticks give 256 at 10, 320 at 8, 512 at
    // 5 and 640 at 4, while 3000 / 4 = 750 is capped at 640. Where the y range is cut short, a
    // 24-bit picture keeps the full frame height and a 15-bit one shrinks it: y 24..248 in 24-bit
    // is 224 lines in a frame of 240, starting 8 down (24 - 16), but y 40..250 in 15-bit is a
    // frame of 210.
    const DisplayRow rows[] = {
        {"NTSC defaults 256", 0x00, 512, 3072, 16, 256, 256, 240, 240, 0, 0, 0},
        {"320 from a 2560 range", 0x01, 608, 3168, 16, 256, 320, 240, 240, 0, 0, 0},
        {"368 nominal when x1 = x2", 0x40, 600, 600, 16, 256, 368, 240, 240, 0, 0, 0},
        {"512", 0x02, 512, 3072, 16, 256, 512, 240, 240, 0, 0, 0},
        {"640", 0x03, 512, 3072, 16, 256, 640, 240, 240, 0, 0, 0},
        {"range below one dot gives 4", 0x00, 600, 605, 16, 256, 4, 240, 240, 0, 0, 0},
        {"3000 ticks at divider 4 caps at 640", 0x03, 0, 3000, 16, 256, 640, 240, 240, 0, 0, 0},
        {"PAL 24-bit y 10..300", 0x18, 512, 3072, 10, 300, 256, 280, 288, 0, 10, -3},
        {"PAL 15-bit y 10..300", 0x08, 512, 3072, 10, 300, 256, 280, 280, 0, 0, -3},
        {"NTSC y1 = y2", 0x00, 512, 3072, 16, 16, 256, 240, 240, 0, 0, 0},
        {"PAL y1 = y2", 0x08, 512, 3072, 16, 16, 256, 240, 240, 0, 0, 0},
        {"NTSC 24-bit nothing visible", 0x10, 512, 3072, 300, 400, 256, 0, 240, 0, 0, 0},
        {"NTSC 15-bit nothing visible", 0x00, 512, 3072, 300, 400, 256, 0, 0, 0, 0, 0},
        {"NTSC 24-bit 480 lines", 0x14, 512, 3072, 16, 256, 256, 480, 480, 0, 0, 0},
        {"NTSC 15-bit 480 lines", 0x24, 512, 3072, 16, 256, 256, 480, 480, 0, 0, 0},
        {"NTSC 24-bit starting late", 0x10, 512, 3072, 24, 248, 256, 224, 240, 8, 0, 0},
        {"NTSC centre offset", 0x00, 512, 3072, 40, 250, 256, 210, 210, 0, 0, 9},
    };
    for (const DisplayRow &r : rows) {
        set_display(r);
        GpuDisplayInfo di;
        gpu_get_display_info(&di);
        EXPECT_EQ(di.width, r.width) << "row: " << r.name;
        EXPECT_EQ(di.height, r.height) << "row: " << r.name;
        EXPECT_EQ(di.frame_height, r.frame_height) << "row: " << r.name;
        EXPECT_EQ(di.top_offset, r.top_offset) << "row: " << r.name;
        EXPECT_EQ(di.source_skip, r.source_skip) << "row: " << r.name;
        EXPECT_EQ(di.screen_offset_y, r.screen_offset_y) << "row: " << r.name;
        // Bit 4 of the mode selects 24-bit colour, so the expected depth comes from the row's
        // mode, not from a column of its own.
        EXPECT_EQ(di.depth24, int32_t((r.mode >> 4) & 1)) << "row: " << r.name;
        EXPECT_EQ(di.disabled, 1) << "row: " << r.name;
    }
}

TEST(GpuDisplayInfo, OriginFromGp1Area)
{
    fresh_gpu();
    gpu_write_gp1(0x05000000u | (200u << 10) | 320u);
    // Bit 0 clear turns the display on.
    gpu_write_gp1(0x03000000u);
    GpuDisplayInfo di;
    gpu_get_display_info(&di);
    EXPECT_EQ(di.display_x, 320);
    EXPECT_EQ(di.display_y, 200);
    EXPECT_EQ(di.disabled, 0);
}

bool g_irq_seen_in_callback = false;
int g_callbacks = 0;

void host_frame()
{
    g_callbacks++;
    // Sampled inside the callback, because after the tick returns the bit would be set whichever
    // came first.
    g_irq_seen_in_callback = (i_stat & 1u) != 0;
}

TEST(GpuVblank, RaisesIrq0BeforeCallback)
{
    fresh_gpu();
    // Starts from zero, so a set bit 0 can only come from the tick.
    i_stat = 0;
    g_callbacks = 0;
    gpu_set_vblank_callback(host_frame);
    gpu_vblank_tick();
    EXPECT_EQ(g_callbacks, 1);
    EXPECT_TRUE(g_irq_seen_in_callback);
    EXPECT_FALSE(gpu_vblank_present_pending()) << "no netplay: the callback runs inside the tick";
    gpu_set_vblank_callback(nullptr);
    i_stat = 0;
    gpu_vblank_tick();
    EXPECT_EQ(i_stat & 1u, 1u) << "without a callback the interrupt is still raised";
}

TEST(GpuVblank, InterlaceFieldFollowsOddEvenFlag)
{
    fresh_gpu();
    // Bit 5 turns interlace on. Each tick then flips bit 31, and bit 13 reads as its opposite: 1
    // and 0 after the first tick, 0 and 1 after the second.
    gpu_write_gp1(0x08000020u);
    gpu_vblank_tick();
    EXPECT_EQ(gpu_read_gpustat() >> 31, 1u);
    EXPECT_EQ((gpu_read_gpustat() >> 13) & 1, 0u);
    gpu_vblank_tick();
    EXPECT_EQ(gpu_read_gpustat() >> 31, 0u);
    EXPECT_EQ((gpu_read_gpustat() >> 13) & 1, 1u);
    // Bit 13 is 1 at this point, so reading 0 afterwards shows that the mode write cleared it.
    gpu_write_gp1(0x08000000u);
    EXPECT_EQ((gpu_read_gpustat() >> 13) & 1, 0u) << "interlace off clears the field";
}

TEST(GpuVblank, DeferredPresentFlushRunsArmedFrameOnce)
{
    fresh_gpu();
    g_callbacks = 0;
    gpu_set_vblank_callback(host_frame);
    // Nothing is armed yet, so the flush must not call the host.
    gpu_vblank_flush_present();
    EXPECT_EQ(g_callbacks, 0);
    gpu_vblank_arm_deferred_present();
    EXPECT_TRUE(gpu_vblank_present_pending());
    gpu_vblank_flush_present();
    EXPECT_EQ(g_callbacks, 1);
    EXPECT_FALSE(gpu_vblank_present_pending());
    gpu_vblank_arm_deferred_present();
    // Drops the second armed frame, so the flush that follows leaves the count at 1.
    gpu_vblank_clear_deferred_present();
    gpu_vblank_flush_present();
    EXPECT_EQ(g_callbacks, 1);
    gpu_set_vblank_callback(nullptr);
}

TEST(GpuVblank, PollCountRestartsAtVblankAndAt1000Polls)
{
    fresh_gpu();
    const uint32_t before = gpu_read_gpustat() >> 31;
    // 1500 polls pass the 1000 mark once only, so a field flip there could not be undone by a
    // second one.
    for (int i = 0; i < 1500; i++)
        gpu_read_gpustat();
    EXPECT_EQ(gpu_read_gpustat() >> 31, before) << "no fake VBlank without PSX_POLLHACK_VBLANK";
}

} // namespace

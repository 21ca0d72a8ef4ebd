// GPUSTAT, GPUREAD, CPU<->VRAM transfers, GP1 display commands and the reset.
#include "gpu_test_support.h"

#include "runtime/core/interrupts.h"

using namespace gputest;

namespace {

// PAL shows as bit 20, the difference between 0x14800000 and 0x14900000. The power-on standard
// takes effect at once and again at each gpu_init, but not at a GP1 reset.
TEST(GpuRegisters, GpustatAfterInitAndPalPowerOn)
{
    fresh_gpu();
    EXPECT_EQ(gpu_read_gpustat(), 0x14800000u);
    gpu_set_power_on_video_mode(1);
    EXPECT_EQ(gpu_read_gpustat(), 0x14900000u);
    EXPECT_EQ(psx_video_timing_is_pal(), 1);
    gpu_init();
    EXPECT_EQ(gpu_read_gpustat(), 0x14900000u) << "gpu_init applies the power-on standard";
    gpu_write_gp1(0x00000000u);
    EXPECT_EQ(gpu_read_gpustat(), 0x14800000u) << "GP1(00h) leaves NTSC in force";
    EXPECT_EQ(psx_video_timing_is_pal(), 0);
    // The power-on standard outlives gpu_init, so it is put back to NTSC for the tests that
    // follow.
    gpu_set_power_on_video_mode(0);
}

// A zero in gp0 or gp1 means that nothing is written there, and mask limits the check to the bits
// the row is about. For example E1 with 0xFFF puts its low eleven bits in place and moves bit 11
// to bit 15, giving 0x87FF.
TEST(GpuRegisters, GpustatFieldTable)
{
    struct {
        const char *name;
        uint32_t gp0, gp1, mask, want;
    } rows[] = {
        {"dma direction 2", 0, 0x04000002u, 0x62000000u, 0x42000000u},
        {"dma direction 1", 0, 0x04000001u, 0x62000000u, 0x22000000u},
        {"display on", 0, 0x03000000u, 0x00800000u, 0},
        {"hres 640 PAL 24-bit interlace", 0, 0x0800003Fu, 0x007F4000u, 0x007E0000u},
        {"hres2 reverse", 0, 0x080000C0u, 0x00014000u, 0x00014000u},
        {"mask bits", 0xE6000003u, 0, 0x1800u, 0x1800u},
        {"draw mode", 0xE1000FFFu, 0, 0x87FFu, 0x87FFu},
    };
    for (const auto &r : rows) {
        fresh_gpu();
        if (r.gp0)
            gpu_write_gp0(r.gp0);
        if (r.gp1)
            gpu_write_gp1(r.gp1);
        EXPECT_EQ(gpu_read_gpustat() & r.mask, r.want) << "row: " << r.name;
    }
}

// The 3x2 block is six pixels in three words, low half first. Row 20 gets 1111, 2222, 3333 and row
// 21 gets 4444, 5555, 6666, so the second word spans both rows. The renderer sees one transfer,
// once the last word is in.
TEST(GpuRegisters, CpuToVramUploadCommitsAndReadsBack)
{
    fresh_gpu();
    gp0({0xA0000000u, (20u << 16) | 10u, (2u << 16) | 3u});
    EXPECT_EQ(joined(log()), "upload_open 1\n");
    gp0({0x22221111u, 0x44443333u, 0x66665555u});
    EXPECT_EQ(joined(log()), "upload_open 1\ntransfer_in 10 20 3 2\nupload_open 0\n");
    EXPECT_EQ(gpu_vram_peek(10, 20), 0x1111u);
    EXPECT_EQ(gpu_vram_peek(12, 20), 0x3333u);
    EXPECT_EQ(gpu_vram_peek(12, 21), 0x6666u);
    gp0({0xC0000000u, (20u << 16) | 10u, (2u << 16) | 3u});
    // Bit 27 is set while readback words are waiting and drops after the third read.
    EXPECT_NE(gpu_read_gpustat() & (1u << 27), 0u);
    EXPECT_EQ(gpu_read_gpuread(), 0x22221111u);
    EXPECT_EQ(gpu_read_gpuread(), 0x44443333u);
    EXPECT_EQ(gpu_read_gpuread(), 0x66665555u);
    EXPECT_EQ(gpu_read_gpustat() & (1u << 27), 0u);
    EXPECT_EQ(gpu_read_gpuread(), 0x66665555u) << "the latch repeats the last word";
}

TEST(GpuRegisters, OddUploadIgnoresHighHalfOfLastWord)
{
    fresh_gpu();
    gp0({0xA0000000u, 0u, (1u << 16) | 3u, 0x00020001u, 0x77770003u});
    EXPECT_EQ(gpu_vram_peek(2, 0), 0x0003u);
    EXPECT_EQ(gpu_vram_peek(3, 0), 0x0000u);
    EXPECT_EQ(log().back(), "upload_open 0");
    // If the upload still expected data, this word would be taken as pixels and no mask call would
    // be logged.
    gp0({0xE6000000u});
    EXPECT_EQ(log().back(), "mask 0 0") << "input is idle again";
}

// Pixel 3 holds 4 in VRAM, so a high half of zero shows that the readback stops at its own three
// pixels.
TEST(GpuRegisters, ReadbackOfOddCountEndsWithHalfWord)
{
    fresh_gpu();
    gp0({0xA0000000u, 0u, (1u << 16) | 4u, 0x00020001u, 0x00040003u});
    gp0({0xC0000000u, 0u, (1u << 16) | 3u});
    EXPECT_EQ(gpu_read_gpuread(), 0x00020001u);
    EXPECT_EQ(gpu_read_gpuread(), 0x00000003u);
    EXPECT_EQ(gpu_read_gpustat() & (1u << 27), 0u);
}

TEST(GpuRegisters, UploadOfSizeZeroExpectsWholeVram)
{
    fresh_gpu();
    gp0({0xA0000000u, 0u, 0u});
    // A size of 0 means 1024 x 512, which is 524288 pixels or 262144 words. The loop stops one
    // word short.
    for (uint32_t i = 0; i < 262143; i++)
        gpu_write_gp0(0x80018001u);
    EXPECT_EQ(log().size(), 1u) << "not yet committed";
    gpu_write_gp0(0x80018001u);
    EXPECT_EQ(log().back(), "upload_open 0");
    EXPECT_EQ(gpu_vram_peek(1023, 511), 0x8001u);
}

TEST(GpuRegisters, UploadMaskRules)
{
    fresh_gpu();
    // Leaves 0x1234 in pixel 0 and 0x8000 in pixel 1, so that just the second is protected in the
    // next step.
    gp0({0xA0000000u, 0u, (1u << 16) | 2u, 0x80000000u | 0x1234u});
    gp0({0xE6000002u, 0xA0000000u, 0u, (1u << 16) | 2u, 0x00550066u});
    EXPECT_EQ(gpu_vram_peek(0, 0), 0x0066u) << "pixel without bit 15 is written";
    EXPECT_EQ(gpu_vram_peek(1, 0), 0x8000u) << "pixel with bit 15 is kept";
    // Now bit 15 is set on writing but not checked, so the protected pixel 1 is overwritten too: 1
    // becomes 0x8001.
    gp0({0xE6000001u, 0xA0000000u, 0u, (1u << 16) | 2u, 0x00010002u});
    EXPECT_EQ(gpu_vram_peek(0, 0), 0x8002u);
    EXPECT_EQ(gpu_vram_peek(1, 0), 0x8001u);
}

// x wraps within its row and y wraps separately: the pixels land at 1023,511, then 0,511, then
// 1023,0 and 0,0.
TEST(GpuRegisters, UploadWrapsAtVramEdges)
{
    fresh_gpu();
    gp0({0xA0000000u, (511u << 16) | 1023u, (2u << 16) | 2u, 0x00020001u, 0x00040003u});
    EXPECT_EQ(gpu_vram_peek(1023, 511), 1u);
    EXPECT_EQ(gpu_vram_peek(0, 511), 2u);
    EXPECT_EQ(gpu_vram_peek(1023, 0), 3u);
    EXPECT_EQ(gpu_vram_peek(0, 0), 4u);
}

TEST(GpuRegisters, Gp1CancelClosesOpenUpload)
{
    fresh_gpu();
    // Sixteen pixels need eight words and only one is sent, so the upload is still open when the
    // cancel arrives.
    gp0({0xA0000000u, 0u, (4u << 16) | 4u, 0x11111111u});
    gpu_write_gp1(0x01000000u);
    EXPECT_EQ(log().back(), "upload_open 0");
    gp0({0xE6000000u});
    EXPECT_EQ(log().back(), "mask 0 0");
}

TEST(GpuRegisters, ResetKeepsVramInitClearsIt)
{
    fresh_gpu();
    gp0({0x02001234u, 0u, (1u << 16) | 16u});
    const uint16_t filled = gpu_vram_peek(0, 0);
    EXPECT_NE(filled, 0u);
    gpu_write_gp1(0x40000000u); // top two bits ignored: a reset
    EXPECT_EQ(gpu_read_gpustat(), 0x14800000u);
    EXPECT_EQ(gpu_vram_peek(0, 0), filled);
    gpu_init();
    EXPECT_EQ(gpu_vram_peek(0, 0), 0u);
}

// Unlike transfers, a peek does not wrap: column 1024 reads 0 instead of column 0. The size is
// 1024 * 512 pixels of two bytes.
TEST(GpuRegisters, VramPeekOutsideIsZero)
{
    fresh_gpu();
    EXPECT_EQ(gpu_vram_peek(1024, 0), 0u);
    EXPECT_EQ(gpu_vram_peek(0, 512), 0u);
    EXPECT_EQ(gpu_get_vram_bytes(), 1048576u);
    EXPECT_EQ(reinterpret_cast<void *>(gpu_get_vram()), reinterpret_cast<void *>(gpu_get_vram_ptr()));
}

} // namespace

// VRAM dirty-row tracking.
#include <cstdlib>

#include <gtest/gtest.h>

#include "gpu/gpu_vram_dirty.h"
#include "gpu/sw_renderer.h"

namespace {

// Checks the record of which of the 512 VRAM rows have changed, one bit per row in 64-bit words:
// row 188 is bit 60 of word 2. The record is global, so each case resets it, which turns tracking
// off. While off, the queries answer that everything is dirty but marking leaves the mask alone.
// Turning tracking on also starts all dirty, so a case must clear before it can see its own marks.
bool row_dirty(uint32_t row) { return (gpu_vram_dirty_mask()[row >> 6] >> (row & 63)) & 1; }

TEST(GpuVramDirty, OffAnswersAllDirty)
{
    gpu_vram_dirty_reset();
    EXPECT_EQ(gpu_vram_dirty_any(), 1);
    EXPECT_EQ(gpu_vram_dirty_row_count(), 512);
    gpu_vram_dirty_mark_rows(3, 1);
    EXPECT_FALSE(row_dirty(3)) << "marking does nothing while off";
}

TEST(GpuVramDirty, OnStartsAllDirtyUntilClear)
{
    gpu_vram_dirty_reset();
    EXPECT_EQ(gpu_vram_dirty_set_tracking(1), 1);
    EXPECT_EQ(gpu_vram_dirty_row_count(), 512);
    gpu_vram_dirty_clear();
    EXPECT_EQ(gpu_vram_dirty_row_count(), 0);
    EXPECT_EQ(gpu_vram_dirty_any(), 0);
}

TEST(GpuVramDirty, MarkingWrapsAndCounts)
{
    gpu_vram_dirty_reset();
    gpu_vram_dirty_set_tracking(1);
    gpu_vram_dirty_clear();
    // Four rows from 510 wrap past 511 to 0 and 1.
    gpu_vram_dirty_mark_rows(510, 4);
    for (uint32_t r : {510u, 511u, 0u, 1u})
        EXPECT_TRUE(row_dirty(r)) << "row " << r;
    EXPECT_EQ(gpu_vram_dirty_row_count(), 4);
    gpu_vram_dirty_mark_rect(5, 100, 0, 400);
    EXPECT_EQ(gpu_vram_dirty_row_count(), 4) << "w = 0 marks nothing";
    gpu_vram_dirty_mark_rows(0, 512);
    EXPECT_EQ(gpu_vram_dirty_row_count(), 512);
    gpu_vram_dirty_set_tracking(0);
    EXPECT_EQ(gpu_vram_dirty_any(), 1);
}

TEST(GpuVramDirty, FillAtRow700MarksRow188)
{
    // Static because it takes 1 MiB, too much for a stack frame, and because the renderer is left
    // pointing at it after the test.
    static uint16_t vram[1024 * 512];
    sw_renderer_init(vram);
    gpu_vram_dirty_reset();
    gpu_vram_dirty_set_tracking(1);
    gpu_vram_dirty_clear();
    // Rows wrap at 512: 700 - 512 = 188.
    sw_fill_rect(0, 700, 16, 1, 0x1234);
    EXPECT_TRUE(row_dirty(188));
    EXPECT_EQ(gpu_vram_dirty_row_count(), 1);
    EXPECT_EQ(vram[188 * 1024], 0x1234);
    gpu_vram_dirty_set_tracking(0);
}

TEST(GpuVramDirty, VerifySwitchValues)
{
    struct {
        const char *value;
        int32_t on;
    } rows[] = {{"0", 0}, {"00", 0}, {"", 0}, {"1", 1}, {"yes", 1}, {nullptr, 0}};
    for (const auto &r : rows) {
        if (r.value)
            setenv("PSX_NET_VRAM_DIRTY_VERIFY", r.value, 1);
        else
            unsetenv("PSX_NET_VRAM_DIRTY_VERIFY");
        // Comes after the environment change so that the row's value is the one in effect. The
        // null row is last and leaves the variable unset.
        gpu_vram_dirty_reset();
        EXPECT_EQ(gpu_vram_dirty_verify_enabled(), r.on) << "value " << (r.value ? r.value : "(unset)");
    }
}

} // namespace

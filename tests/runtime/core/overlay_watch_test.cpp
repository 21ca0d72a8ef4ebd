// Overlay watch: watched pages, write generations, and the interpreter page-bitmap clearing.
#include "runtime/core/overlay_watch.h"

#include <gtest/gtest.h>

#include "interp_test_support.h"
#include "runtime/core/dirty_ram_dispatch.h"

namespace {

// Every test begins with a fresh interp_test_reset, so the absolute generation counts expected
// below, 0 and 1, don't depend on the stores of earlier tests.
class OverlayWatch : public ::testing::Test {
protected:
    CPUState cpu{};
    void SetUp() override { interp_test_reset(cpu); }
};

TEST_F(OverlayWatch, RangesCoverTheirPages)
{
    // The range covers 0x80000 to 0x81000 inclusive, so its last byte alone makes page 0x81
    // watched.
    overlay_watch_set_range(0x80000, 0x1001);
    EXPECT_EQ(overlay_watch_page_watched(0x80), 1);
    EXPECT_EQ(overlay_watch_page_watched(0x81), 1);
    EXPECT_EQ(overlay_watch_page_watched(0x82), 0);
    // One byte is enough to unwatch the whole page.
    overlay_watch_clear_range(0x81000, 1);
    EXPECT_EQ(overlay_watch_page_watched(0x81), 0);
    overlay_watch_set_range(0x80000, 0);
    overlay_watch_set_range(0x200000, 16); // outside 2 MiB of RAM
    EXPECT_EQ(overlay_watch_page_watched(0x200), 0);
}

TEST_F(OverlayWatch, StoresBumpWatchedPagesOnly)
{
    overlay_watch_set_range(0x80000, 0x1000);
    psx_write_word(0x80080010u, 1);
    EXPECT_EQ(overlay_watch_page_gen(0x80), 1u);
    psx_write_word(0x80090010u, 1);
    EXPECT_EQ(overlay_watch_page_gen(0x90), 0u);
    // Two pages are summed: 1 for page 0x80 and 0 for the unwatched page 0x81.
    EXPECT_EQ(overlay_watch_pagegen_sum(0x80000, 0x2000), 1u);
}

TEST_F(OverlayWatch, SumStopsAtTheEndOfRam)
{
    overlay_watch_set_range(0x1FF000, 0x1000);
    psx_write_word(0x801FF000u, 1);
    // The length spans sixteen pages, but only page 0x1FF lies below 0x200000, so only its count
    // is added.
    EXPECT_EQ(overlay_watch_pagegen_sum(0x1FF000, 0x10000), 1u);
    EXPECT_EQ(overlay_watch_pagegen_sum(0x1FF000, 0), 0u);
}

TEST_F(OverlayWatch, RestoreGrowsEveryGeneration)
{
    overlay_watch_invalidate_after_ram_restore();
    EXPECT_EQ(overlay_watch_page_gen(0), 1u);
    EXPECT_EQ(overlay_watch_page_gen(2047), 1u);
}

TEST_F(OverlayWatch, StoreClearsTheInterpreterBitsOfItsPage)
{
    // Each bitmap word covers 128 bytes. The store at 0x40100 belongs to word 0x802 while the bits
    // sit in word 0x800, so they clear only if the whole page is swept.
    g_dirty_ram_exec_pc_bitmap[0x40000 >> 7] = 0xFFFFFFFFu;
    g_dirty_ram_dispatch_pc_bitmap[0x40000 >> 7] = 0xFFFFFFFFu;
    g_dirty_ram_dispatch_seg_bitmap[1][0x40000 >> 7] = 1;
    g_dirty_ram_exec_page_bitmap[0x40 >> 5] = 1u << (0x40 & 31u);
    psx_write_word(0x80040100u, 5);
    EXPECT_EQ(g_dirty_ram_exec_pc_bitmap[0x40000 >> 7], 0u);
    EXPECT_EQ(g_dirty_ram_dispatch_pc_bitmap[0x40000 >> 7], 0u);
    EXPECT_EQ(g_dirty_ram_dispatch_seg_bitmap[1][0x40000 >> 7], 0u);
    EXPECT_EQ(g_dirty_ram_exec_page_bitmap[0x40 >> 5], 0u);
}

} // namespace

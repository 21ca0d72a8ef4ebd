// The rewind snapshot ring (eviction of the oldest tick, replacement of a tick, drops) and the
// rewind settings' environment overrides with their snapping.
#include "snapshots/rewind.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

uint8_t *blob(uint8_t fill, size_t n = 16)
{
    auto *b = static_cast<uint8_t *>(std::malloc(n));
    std::memset(b, fill, n);
    return b;
}

TEST(RewindRing, DepthLimits)
{
    const struct {
        uint32_t asked, made;
    } cases[] = {{0, 40}, {1, 1}, {50, 50}, {512, 512}, {1000, 512}};
    for (const auto &c : cases) {
        RbeSnapRing *r = rbe_snap_ring_create(c.asked);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(rbe_snap_ring_depth(r), c.made) << c.asked;
        rbe_snap_ring_destroy(r);
    }
    EXPECT_EQ(rbe_snap_ring_count(nullptr), 0u);
    EXPECT_EQ(rbe_snap_ring_store(nullptr, 1, blob(1), 16), 0);
}

TEST(RewindRing, FullRingEvictsTheSmallestTick)
{
    RbeSnapRing *r = rbe_snap_ring_create(50);
    for (uint32_t t = 1; t <= 50; ++t)
        ASSERT_EQ(rbe_snap_ring_store(r, t * 10, blob(uint8_t(t)), 16), 1);
    EXPECT_EQ(rbe_snap_ring_count(r), 50u);
    ASSERT_EQ(rbe_snap_ring_store(r, 999, blob(99), 16), 1);
    EXPECT_EQ(rbe_snap_ring_count(r), 50u);
    EXPECT_FALSE(rbe_snap_ring_has(r, 10));
    EXPECT_TRUE(rbe_snap_ring_has(r, 20));
    EXPECT_EQ(rbe_snap_ring_oldest_tick(r), 20u);
    EXPECT_EQ(rbe_snap_ring_newest_tick(r), 999u);
    rbe_snap_ring_destroy(r);
}

TEST(RewindRing, SameTickReplacesAndDropsFollowTicks)
{
    RbeSnapRing *r = rbe_snap_ring_create(8);
    ASSERT_EQ(rbe_snap_ring_store(r, 300, blob(1), 16), 1);
    ASSERT_EQ(rbe_snap_ring_store(r, 300, blob(2, 32), 32), 1);
    EXPECT_EQ(rbe_snap_ring_count(r), 1u);
    uint64_t size = 0;
    const uint8_t *b = rbe_snap_ring_peek(r, 300, &size);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(size, 32u);
    EXPECT_EQ(b[0], 2);
    EXPECT_EQ(rbe_snap_ring_store(r, 5, nullptr, 16), 0);
    for (uint32_t t : {400u, 500u, 600u})
        rbe_snap_ring_store(r, t, blob(3), 16);
    EXPECT_EQ(rbe_snap_ring_drop_after(r, 300), 3u);
    EXPECT_EQ(rbe_snap_ring_newest_tick(r), 300u);
    EXPECT_EQ(rbe_snap_ring_drop_tick(r, 300), 1);
    EXPECT_EQ(rbe_snap_ring_count(r), 0u);
    EXPECT_EQ(rbe_snap_ring_peek(r, 300, &size), nullptr);
    EXPECT_EQ(size, 0u);
    rbe_snap_ring_destroy(r);
}

TEST(RewindSettings, EnvironmentOverridesSnap)
{
    struct Case {
        const char *interval, *depth, *fmv;
        uint32_t want_interval, want_depth, want_fmv;
    };
    const Case cases[] = {
        {"0", "1", "30", 1, 50, 16},     {"9", "175", "0", 8, 150, 1},  {"10", "75", "8", 8, 50, 8},
        {"100", "125", "16", 15, 100, 16}, {"6", "-5", "17", 4, 200, 16},
    };
    for (const Case &c : cases) {
        setenv("PSX_REWIND_INTERVAL", c.interval, 1);
        setenv("PSX_REWIND_DEPTH", c.depth, 1);
        setenv("PSX_REWIND_FMV_INTERVAL", c.fmv, 1);
        psx_rewind_reset();
        EXPECT_EQ(psx_rewind_interval(), c.want_interval) << c.interval;
        EXPECT_EQ(psx_rewind_depth(), c.want_depth) << c.depth;
        EXPECT_EQ(psx_rewind_fmv_interval(), c.want_fmv) << c.fmv;
    }
    unsetenv("PSX_REWIND_INTERVAL");
    unsetenv("PSX_REWIND_DEPTH");
    unsetenv("PSX_REWIND_FMV_INTERVAL");
    psx_rewind_reset();
    EXPECT_EQ(psx_rewind_interval(), 15u);
    EXPECT_EQ(psx_rewind_depth(), 50u);
    EXPECT_EQ(psx_rewind_fmv_interval(), 4u);
    EXPECT_EQ(psx_rewind_toggle(), 0) << "off by default";
}

} // namespace

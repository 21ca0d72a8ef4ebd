// The rewind snapshot ring (eviction of the oldest tick, replacement of a tick, drops) and the
// rewind settings' environment overrides with their snapping.
#include "snapshots/rewind.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// The memory comes from malloc because the tests hand it to rbe_snap_ring_store and never free it
// themselves.
uint8_t *blob(uint8_t fill, size_t n = 16)
{
    auto *b = static_cast<uint8_t *>(std::malloc(n));
    std::memset(b, fill, n);
    return b;
}

TEST(RewindRing, DepthLimits)
{
    // 0 asks for the default of 40, and anything above 512 is cut to 512; the other depths are
    // taken as asked.
    const struct {
        uint32_t asked, made;
    } cases[] = {{0, 40}, {1, 1}, {50, 50}, {512, 512}, {1000, 512}};
    for (const auto &c : cases) {
        RbeSnapRing *r = rbe_snap_ring_create(c.asked);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(rbe_snap_ring_depth(r), c.made) << c.asked;
        rbe_snap_ring_destroy(r);
    }
    // A null ring counts as empty and refuses a store with 0.
    EXPECT_EQ(rbe_snap_ring_count(nullptr), 0u);
    EXPECT_EQ(rbe_snap_ring_store(nullptr, 1, blob(1), 16), 0);
}

TEST(RewindRing, FullRingEvictsTheSmallestTick)
{
    RbeSnapRing *r = rbe_snap_ring_create(50);
    // Ticks 10 to 500 fill the ring exactly, without an eviction.
    for (uint32_t t = 1; t <= 50; ++t)
        ASSERT_EQ(rbe_snap_ring_store(r, t * 10, blob(uint8_t(t)), 16), 1);
    EXPECT_EQ(rbe_snap_ring_count(r), 50u);
    // The 51st tick pushes out tick 10, so the count stays at 50 and the oldest becomes 20.
    ASSERT_EQ(rbe_snap_ring_store(r, 999, blob(99), 16), 1);
    EXPECT_EQ(rbe_snap_ring_count(r), 50u);
    EXPECT_FALSE(rbe_snap_ring_has(r, 10));
    EXPECT_TRUE(rbe_snap_ring_has(r, 20));
    EXPECT_EQ(rbe_snap_ring_oldest_tick(r), 20u);
    EXPECT_EQ(rbe_snap_ring_newest_tick(r), 999u);
    rbe_snap_ring_destroy(r);
}

// Which entry a store takes, in rings small enough to follow by hand. A full ring evicts the smallest
// tick (compared unsigned), whatever order the ticks came in; a tick already held is replaced in place,
// so two entries never share a tick and a full ring storing one of its own ticks evicts nothing. Each
// store's blob is filled with its place in the sequence (1 for the first), so the blob a tick holds
// tells which store it came from.
TEST(RewindRing, WhichEntryAStoreTakes)
{
    constexpr uint32_t kDrop = 0xFFFFFFFFu; // a step that drops a tick instead of storing
    struct Held {
        uint32_t tick;
        uint8_t fill;
    };
    struct Row {
        const char *what;
        uint32_t depth;
        // The operation stands beside the tick, not in its place, so every tick value, 0 included,
        // stays usable in a row.
        std::vector<std::pair<uint32_t, uint32_t>> steps; // (tick, kDrop or 0)
        std::vector<Held> held;                            // what remains, any order
    };
    const auto stores = [](std::initializer_list<uint32_t> ticks) {
        std::vector<std::pair<uint32_t, uint32_t>> v;
        for (uint32_t t : ticks)
            v.push_back({t, 0});
        return v;
    };
    // Two rows traced. Ticks 50, 10, 30 fill depth 3 as stores 1 to 3; 40 evicts 10, leaving 30
    // (3), 40 (4) and 50 (1). In the row 10, 20, 30, 20, 20, 5, tick 20 is replaced by stores 4
    // and 5, then 5 evicts 10 although it is smaller than every tick held.
    const Row rows[] = {
        {"ascending ticks leave the newest", 3, stores({10, 20, 30, 40, 50}), {{30, 3}, {40, 4}, {50, 5}}},
        {"the smallest tick goes, not the first stored", 3, stores({50, 10, 30, 40}), {{30, 3}, {40, 4}, {50, 1}}},
        {"a new tick below all held still evicts the smallest held", 3, stores({50, 10, 30, 40, 20}),
         {{20, 5}, {40, 4}, {50, 1}}},
        {"a held tick in a full ring is replaced and nothing evicted", 3, stores({10, 20, 30, 10}),
         {{10, 4}, {20, 2}, {30, 3}}},
        {"after the replacement the replaced tick is still the smallest", 3, stores({10, 20, 30, 10, 40}),
         {{20, 2}, {30, 3}, {40, 5}}},
        {"the middle tick replaced in a full ring", 3, stores({10, 20, 30, 20, 20, 5}), {{5, 6}, {20, 5}, {30, 3}}},
        {"tick 0 is a tick like any other", 2, stores({0, 5, 0}), {{0, 3}, {5, 2}}},
        {"tick 0 is the smallest", 2, stores({0, 5, 7}), {{5, 2}, {7, 3}}},
        {"ticks compare unsigned", 2, stores({0x80000000u, 5, 7}), {{7, 3}, {0x80000000u, 1}}},
        {"a dropped tick's entry is filled before anything is evicted", 3,
         {{10, 0}, {20, 0}, {30, 0}, {20, kDrop}, {40, 0}, {50, 0}},
         {{30, 3}, {40, 5}, {50, 6}}},
        {"depth 1: every new tick replaces the one held", 1, stores({9, 3, 3, 12}), {{12, 4}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        RbeSnapRing *r = rbe_snap_ring_create(row.depth);
        ASSERT_NE(r, nullptr);
        uint8_t n = 0;
        for (const auto &[tick, op] : row.steps) {
            // Drops advance the number too, so a fill is the step's place in the row: in the row
            // with the drop, tick 20 goes at step 4 and tick 40 holds fill 5.
            ++n;
            if (op == kDrop)
                EXPECT_EQ(rbe_snap_ring_drop_tick(r, tick), 1) << tick;
            else
                EXPECT_EQ(rbe_snap_ring_store(r, tick, blob(n), 16), 1) << tick;
        }
        // With the count equal and each expected tick found below, the ring holds exactly the
        // expected set and nothing besides.
        EXPECT_EQ(rbe_snap_ring_count(r), row.held.size());
        // Only blobs still held may count: the bytes of replaced, evicted and dropped ones must
        // have been taken off.
        EXPECT_EQ(rbe_snap_ring_bytes(r), 16u * row.held.size());
        // Start values that any held tick replaces or equals; each row leaves at least one entry.
        uint32_t oldest = 0xFFFFFFFFu, newest = 0;
        for (const Held &h : row.held) {
            uint64_t size = 0;
            // The pointer still belongs to the ring, so it is only read here and not freed.
            const uint8_t *b = rbe_snap_ring_peek(r, h.tick, &size);
            ASSERT_NE(b, nullptr) << "tick " << h.tick << " is gone";
            EXPECT_EQ(size, 16u);
            EXPECT_EQ(b[0], h.fill) << "tick " << h.tick << " holds the blob of store " << int(b[0]);
            oldest = std::min(oldest, h.tick);
            newest = std::max(newest, h.tick);
        }
        EXPECT_EQ(rbe_snap_ring_oldest_tick(r), oldest);
        EXPECT_EQ(rbe_snap_ring_newest_tick(r), newest);
        rbe_snap_ring_destroy(r);
    }
}

TEST(RewindRing, SameTickReplacesAndDropsFollowTicks)
{
    // Depth 8 is more than this test ever holds, so entries go only by replacement or by a drop.
    RbeSnapRing *r = rbe_snap_ring_create(8);
    ASSERT_EQ(rbe_snap_ring_store(r, 300, blob(1), 16), 1);
    // The second blob has another size, which shows that a replacement updates the stored size
    // along with the data.
    ASSERT_EQ(rbe_snap_ring_store(r, 300, blob(2, 32), 32), 1);
    EXPECT_EQ(rbe_snap_ring_count(r), 1u);
    uint64_t size = 0;
    const uint8_t *b = rbe_snap_ring_peek(r, 300, &size);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(size, 32u);
    EXPECT_EQ(b[0], 2);
    // A null blob is refused, and tick 5 does not enter the ring.
    EXPECT_EQ(rbe_snap_ring_store(r, 5, nullptr, 16), 0);
    for (uint32_t t : {400u, 500u, 600u})
        rbe_snap_ring_store(r, t, blob(3), 16);
    // The bound is exclusive: 400, 500 and 600 go, 300 stays, and the number dropped is returned.
    EXPECT_EQ(rbe_snap_ring_drop_after(r, 300), 3u);
    EXPECT_EQ(rbe_snap_ring_newest_tick(r), 300u);
    EXPECT_EQ(rbe_snap_ring_drop_tick(r, 300), 1);
    EXPECT_EQ(rbe_snap_ring_count(r), 0u);
    EXPECT_EQ(rbe_snap_ring_peek(r, 300, &size), nullptr);
    // size still held 32 from the earlier peek, so a failed peek must write 0 to it.
    EXPECT_EQ(size, 0u);
    rbe_snap_ring_destroy(r);
}

TEST(RewindSettings, EnvironmentOverridesSnap)
{
    struct Case {
        const char *interval, *depth, *fmv;
        uint32_t want_interval, want_depth, want_fmv;
    };
    // The interval snaps to a value such as 1, 4, 8 or 15 and the depth to a multiple of 50 from
    // 50 to 200. A tie goes down: 6 lies midway between 4 and 8 and gives 4, and 75 gives 50. A
    // depth of -5 ends at the top, 200, not the bottom. The movie interval is only limited to 1 to
    // 16, so 0 gives 1 and 30 gives 16.
    const Case cases[] = {
        {"0", "1", "30", 1, 50, 16},     {"9", "175", "0", 8, 150, 1},  {"10", "75", "8", 8, 50, 8},
        {"100", "125", "16", 15, 100, 16}, {"6", "-5", "17", 4, 200, 16},
    };
    for (const Case &c : cases) {
        setenv("PSX_REWIND_INTERVAL", c.interval, 1);
        setenv("PSX_REWIND_DEPTH", c.depth, 1);
        setenv("PSX_REWIND_FMV_INTERVAL", c.fmv, 1);
        // The reset is what reads the environment, so it has to follow the setenv calls.
        psx_rewind_reset();
        EXPECT_EQ(psx_rewind_interval(), c.want_interval) << c.interval;
        EXPECT_EQ(psx_rewind_depth(), c.want_depth) << c.depth;
        EXPECT_EQ(psx_rewind_fmv_interval(), c.want_fmv) << c.fmv;
    }
    // Unset before the last reset, so that the defaults return here and the overrides do not reach
    // later tests in the same process.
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

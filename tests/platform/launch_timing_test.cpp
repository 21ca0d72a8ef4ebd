// Launch timing ring: scope ids and nesting per thread, labels cut at 63 characters, the newest
// 256 records in the snapshot, and the stage names.
#include "platform/launch_timing.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace VelmorathV4;

namespace {

// Drives timing scopes against rings local to each test, reading a scope's own record while it is
// open and the ring's snapshot once it has ended. A scope takes its id and parent at construction
// and enters the ring at destruction, so inner blocks force the destructors to run before a ring
// is read. The last test uses the process-wide ring, which other code may have written to, and so
// checks only how far its total grows.
TEST(LaunchTiming, ScopesNestOnTheirOwnThread)
{
    HostLaunchTimingRing ring;
    uint64_t worker_parent = 99;
    {
        HostLaunchTimingScope outer(commit, "pkg", "feat", ring);
        EXPECT_EQ(outer.record().scope_id, 1u);
        EXPECT_EQ(outer.record().parent_id, 0u);
        {
            HostLaunchTimingScope inner(disc_hash, nullptr, nullptr, ring);
            EXPECT_EQ(inner.record().parent_id, 1u);
            // Set while the scope is still open, so the stored record carries it; out[0] shows it
            // below.
            inner.record().ok = 1;
        }
        std::thread t([&]() {
            HostLaunchTimingScope other(overlay_worker, nullptr, nullptr, ring);
            worker_parent = other.record().parent_id;
        });
        // Joining here ends the worker's scope before the outer one, which fixes the record order,
        // and makes worker_parent ready to read.
        t.join();
        // A scope of another ring is no parent.
        HostLaunchTimingRing ring2;
        HostLaunchTimingScope foreign(commit, nullptr, nullptr, ring2);
        EXPECT_EQ(foreign.record().parent_id, 0u);
    }
    EXPECT_EQ(worker_parent, 0u);
    HostLaunchTimingEntry out[8];
    // Starts at 7 so that the zero expected below proves snapshot() wrote it.
    uint64_t total = 0, overwritten = 7;
    ASSERT_EQ(ring.snapshot(out, 8, &total, &overwritten), 3u);
    EXPECT_EQ(total, 3u);
    EXPECT_EQ(overwritten, 0u);
    // Records enter the ring when their scope ends: inner, worker, outer.
    EXPECT_EQ(out[0].record.stage, disc_hash);
    EXPECT_EQ(out[0].record.ok, 1u);
    EXPECT_EQ(out[1].record.stage, overlay_worker);
    EXPECT_EQ(out[2].record.stage, commit);
    EXPECT_STREQ(out[2].record.package, "pkg");
    EXPECT_STREQ(out[2].record.feature, "feat");
    EXPECT_EQ(out[2].write_number, 3u);
    // The outer scope encloses the inner one; equality is allowed because short scopes can round
    // to the same microsecond.
    EXPECT_GE(out[2].record.duration_us, out[0].record.duration_us);
    EXPECT_EQ(host_launch_timing_parent().ring, nullptr); // restored after the outer scope
}

TEST(LaunchTiming, SnapshotKeepsTheNewest256)
{
    HostLaunchTimingRing ring;
    for (int i = 0; i < 300; ++i)
        HostLaunchTimingScope s(resolve, nullptr, nullptr, ring);
    std::vector<HostLaunchTimingEntry> out(300);
    uint64_t total = 0, overwritten = 0;
    ASSERT_EQ(ring.snapshot(out.data(), 256, &total, &overwritten), 256u);
    // 300 writes into 256 places lose the first 44, so the oldest record kept is number 45.
    EXPECT_EQ(out.front().write_number, 45u);
    EXPECT_EQ(out[255].write_number, 300u);
    EXPECT_EQ(total, 300u);
    EXPECT_EQ(overwritten, 44u);
    // A smaller buffer gets the newest records, not the oldest ones held, and both counters may be
    // null.
    ASSERT_EQ(ring.snapshot(out.data(), 1, nullptr, nullptr), 1u);
    EXPECT_EQ(out[0].write_number, 300u);
    // Without a buffer nothing is copied, yet the total is still filled in.
    EXPECT_EQ(ring.snapshot(nullptr, 256, &total, nullptr), 0u);
    EXPECT_EQ(total, 300u);
}

TEST(LaunchTiming, LabelsKeep63Characters)
{
    HostLaunchTimingRing ring;
    const std::string exact(63, 'a'), longer(64, 'b');
    {
        HostLaunchTimingScope s(commit, exact.c_str(), nullptr, ring);
        EXPECT_EQ(s.record().labels_truncated, 0u);
        EXPECT_EQ(std::string(s.record().package), exact);
    }
    HostLaunchTimingScope s(commit, nullptr, longer.c_str(), ring);
    EXPECT_EQ(s.record().labels_truncated, 1u);
    EXPECT_EQ(std::string(s.record().feature), longer.substr(0, 63));
}

TEST(LaunchTiming, StageNames)
{
    EXPECT_STREQ(host_launch_timing_stage_name(0), "provider_commit");
    EXPECT_STREQ(host_launch_timing_stage_name(12), "overlay_join");
    // 15 is the last named stage; 16 and -1 lie just outside the range.
    EXPECT_STREQ(host_launch_timing_stage_name(15), "provider_netplay_commit");
    EXPECT_STREQ(host_launch_timing_stage_name(16), "unknown");
    EXPECT_STREQ(host_launch_timing_stage_name(-1), "unknown");
}

TEST(LaunchTiming, ProcessRingIsOneInstance)
{
    EXPECT_EQ(&host_launch_timing_ring(), &host_launch_timing_ring());
    uint64_t before = 0;
    host_launch_timing_snapshot(nullptr, 0, &before, nullptr);
    { HostLaunchTimingScope s(overlay_join, nullptr, nullptr); }
    uint64_t after = 0;
    host_launch_timing_snapshot(nullptr, 0, &after, nullptr);
    EXPECT_EQ(after, before + 1);
}

} // namespace

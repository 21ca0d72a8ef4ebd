// The preparations that close the configuration half: the overlay worker is started only when
// overlay_cache is on and its join is timed in the launch timing ring.
#include "app/launch_prep.h"

#include <vector>

#include "platform/launch_timing.h"
#include "tests/app/app_test_support.h"

namespace {

std::vector<VelmorathV4::HostLaunchTimingEntry> newest_records()
{
    std::vector<VelmorathV4::HostLaunchTimingEntry> out(256);
    out.resize(host_launch_timing_snapshot(out.data(), 256, nullptr, nullptr));
    return out;
}

TEST(LaunchPrep, OverlayWorkerIsJoinedInsideItsTimingScope)
{
    StartupContext ctx;
    run_overlay_worker(ctx); // overlay_cache off: no thread, no record
    EXPECT_TRUE(newest_records().empty());

    ctx.overlay_cache = true;
    ctx.overlay.codegen_config_hash = 0x1234;
    run_overlay_worker(ctx);
    const std::vector<VelmorathV4::HostLaunchTimingEntry> records = newest_records();
    ASSERT_EQ(records.size(), 2u);
    // The worker's own stage ends first, on its thread (no parent there); then the main thread's join.
    EXPECT_EQ(records[0].record.stage, VelmorathV4::overlay_worker);
    EXPECT_EQ(records[0].record.parent_id, 0u);
    EXPECT_EQ(records[1].record.stage, VelmorathV4::overlay_join);
    EXPECT_EQ(records[1].record.ok, 1u);
    // The worker may run before the join opens its scope (a loaded machine), but the join cannot end first.
    EXPECT_GE(records[1].record.start_us + records[1].record.duration_us,
              records[0].record.start_us + records[0].record.duration_us);
}

TEST(LaunchPrep, NoGameConfigurationArmsNoOptions)
{
    StartupContext ctx;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    arm_game_options(ctx);
    init_mod_runtime(ctx);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

} // namespace

// Faster loading: warm routes (registration limits, the Setloc matcher, the route's sector rate),
// load detection over read bursts, the post-savestate boost that caps pending delays, and the speed
// a game starts with.
#include <cstring>
#include <string>

#include "cdrom_harness.h"
#include "debug/debug_server.h"

namespace {

using cdrom_test::Drive;
using cdrom_test::fixture;

// Each call asks the drive for a fresh snapshot, so the text printed by a failing check is the
// state at that moment.
std::string stats()
{
    char buf[1024];
    cdrom_warm_route_stats_json(buf, sizeof buf);
    return buf;
}

// This is a plain substring match, so the comma that ends most patterns matters: "routes":1
// without it would also match "routes":16. A pattern that spans several fields also fixes their
// order in the JSON.
bool has(const std::string &json, const std::string &field) { return json.find(field) != std::string::npos; }

class Accel : public Drive {
protected:
    void SetUp() override
    {
        Drive::SetUp();
        mount(fixture("drive.iso"));
        // Load detection measures against this global counter, and starting from 0 lets the tests
        // use 30 and 31 as absolute frame numbers.
        s_frame_count = 0;
    }
};

TEST_F(Accel, RouteRegistrationLimits)
{
    // The array really holds 65 entries (the rest are zero), so the call that passes a count of 65
    // is refused for its count and does not read past the end.
    const uint32_t lbas[65] = {20, 21, 22};
    // Each of these four calls breaks one rule: a negative arm LBA, an empty list, more than 64
    // entries, a null list. None may leave a route behind.
    cdrom_register_warm_route(-1, lbas, 3, 8);
    cdrom_register_warm_route(100, lbas, 0, 8);
    cdrom_register_warm_route(100, lbas, 65, 8);
    cdrom_register_warm_route(100, nullptr, 3, 8);
    EXPECT_TRUE(has(stats(), "\"configured\":0,\"enabled\":0,\"armed\":0,\"active\":0,\"routes\":0,")) << stats();
    // Arm LBAs 100 to 116 make 17 routes, one more than the table keeps.
    for (int i = 0; i < 17; ++i)
        cdrom_register_warm_route(100 + i, lbas, 3, 8);
    EXPECT_TRUE(has(stats(), "\"routes\":16,")) << stats();
    EXPECT_TRUE(has(stats(), "\"arm_lba\":100,\"route_entries\":3,\"next_entry\":0,\"rate\":8,")) << stats();
}

TEST_F(Accel, SetlocMatcherFollowsARoute)
{
    const uint32_t lbas[3] = {20, 24, 30};
    cdrom_register_warm_route(16, lbas, 3, 64);
    setloc(16);
    EXPECT_TRUE(has(stats(), "\"armed\":1,\"active\":0")) << stats();
    // The first entry turns the armed route active and moves next_entry to 1, the index of LBA 24.
    setloc(20);
    EXPECT_TRUE(has(stats(), "\"armed\":0,\"active\":1,\"routes\":1,\"active_route\":0")) << stats();
    EXPECT_TRUE(has(stats(), "\"next_entry\":1,")) << stats();
    setloc(20);
    EXPECT_TRUE(has(stats(), "\"next_entry\":1,")) << "the same LBA twice keeps the route";
    setloc(24);
    // The match count is 1 although both 20 and 24 were followed, so it does not count each entry.
    EXPECT_TRUE(has(stats(), "\"next_entry\":2,\"rate\":64,\"matches\":1,\"mismatches\":0")) << stats();

    // Served at 64 sectors a frame while active.
    ask(0x06);
    ASSERT_EQ(run_until_flag(2000000), 1);
    // The interval is taken between two data interrupts, because the first one also includes the
    // start of the read. At 64 sectors a frame it is 564,480 / 64 = 8,820 cycles.
    uint64_t last = now();
    ack();
    ASSERT_EQ(run_until_flag(2000000), 1);
    EXPECT_EQ(now() - last, 564480u / 64);
    ack();
    // Pause and its second response are both consumed here, since a flag left set would make the
    // following Setloc wait in the command queue.
    ask(0x09);
    next(3000000);

    // LBA 99 is neither the expected entry 30, nor a repeat of 24, nor the arm LBA 16, so the
    // route is dropped and counted as a mismatch.
    setloc(99);
    EXPECT_TRUE(has(stats(), "\"active\":0,")) << stats();
    EXPECT_TRUE(has(stats(), "\"mismatches\":1,")) << stats();
}

TEST_F(Accel, ArmLbaRearmsEvenInsideARoute)
{
    // LBA 16 is both the arm LBA and the entry expected after 20. Arming has to win: the last
    // Setloc leaves the route armed, not advanced to its third entry.
    const uint32_t lbas[3] = {20, 16, 30};
    cdrom_register_warm_route(16, lbas, 3, 8);
    setloc(16);
    setloc(20);
    setloc(16);
    EXPECT_TRUE(has(stats(), "\"armed\":1,\"active\":0")) << stats();
}

TEST_F(Accel, RouteHoldsTheDriveUntilTheGuestTakesTheSector)
{
    const uint32_t lbas[2] = {20, 21};
    cdrom_register_warm_route(16, lbas, 2, 64);
    setloc(16);
    setloc(20);
    ask(0x06);
    ASSERT_EQ(run_until_flag(2000000), 1);
    const int32_t first = cdrom_get_delivered_lba();
    // Ten sector periods pass, 88,200 cycles, with the first interrupt deliberately left
    // unacknowledged.
    run(10 * 564480 / 64);
    EXPECT_EQ(cdrom_get_delivered_lba(), first) << "no sector while the guest holds the last one";
    // Checking that the field exists keeps the next check honest, which would also pass if the
    // field were missing altogether.
    EXPECT_TRUE(has(stats(), "\"consumer_waits\":")) << stats();
    EXPECT_FALSE(has(stats(), "\"consumer_waits\":0,")) << stats();
}

TEST_F(Accel, LoadDetectionLastsThirtyFramesAfterTheLastSector)
{
    EXPECT_EQ(cdrom_load_in_progress(), 0) << "no bursts yet";
    setloc(16);
    ask(0x06);
    EXPECT_EQ(cdrom_load_in_progress(), 1) << "a read runs";
    ASSERT_EQ(run_until_flag(2000000), 1);
    ack();
    ask(0x09);
    next(3000000);
    // The sector arrived at frame 0, so frame 30 is the last one inside the window and frame 31
    // the first outside.
    s_frame_count = 30;
    EXPECT_EQ(cdrom_load_in_progress(), 1);
    s_frame_count = 31;
    EXPECT_EQ(cdrom_load_in_progress(), 0);
    CdromBurstRecord b[4];
    ASSERT_EQ(cdrom_get_bursts(b, 4), 1);
    EXPECT_EQ(b[0].sectors, 1u);
    EXPECT_EQ(b[0].divisor, 1);
    EXPECT_EQ(cdrom_get_burst_total(), 1u);
    // A capacity of 0 returns 0 records even though one burst is on file.
    EXPECT_EQ(cdrom_get_bursts(b, 0), 0);
}

TEST_F(Accel, SavestateBoostCapsAPendingResponse)
{
    ask(0x1A); // GetID: second response due in 33,868 cycles
    // 30,000 of the 33,868 cycles are still to run, well above the 4,096 that the boost allows, so
    // the cap is what decides the arrival time below.
    run(3868);
    cdrom_accelerate_after_savestate();
    EXPECT_EQ(cdrom_savestate_boost_vblanks_remaining(), 180);
    EXPECT_EQ(cdrom_savestate_cd_wait_active(), 1);
    const uint64_t loaded = now();
    ASSERT_EQ(run_until_flag(100000), 2);
    EXPECT_EQ(now(), loaded + 4096);
    ack();
    for (int i = 0; i < 180; ++i)
        cdrom_savestate_boost_vblank();
    EXPECT_EQ(cdrom_savestate_boost_vblanks_remaining(), 0);
    EXPECT_EQ(cdrom_savestate_cd_wait_active(), 0);
}

TEST_F(Accel, GameSpeedTakesEffectWhenTheGameStarts)
{
    // Speed 0 selects the instant rate. Before the game starts both settings are only remembered.
    cdrom_set_game_speed(0);
    cdrom_set_instant_rate(64);
    setloc(16);
    const uint64_t start = now();
    ask(0x06);
    ASSERT_EQ(run_until_flag(2000000), 1);
    // 903,168 cycles are two single-speed sector periods of 33,868,800 / 75 = 451,584. The + 1
    // accepts a flag that shows one cycle early.
    EXPECT_GE(now() - start + 1, 903168u) << "console speed before the game starts";
    ack();
    ask(0x09);
    next(3000000);
    cdrom_notify_game_started();
    setloc(16);
    const uint64_t start2 = now();
    ask(0x06);
    ASSERT_EQ(run_until_flag(2000000), 1);
    EXPECT_EQ(now() - start2, 564480u / 64);
    EXPECT_EQ(cdrom_get_instant_rate(), 64);
    // The rate is clamped to the range 1 to 4,096 rather than refused.
    cdrom_set_instant_rate(0);
    EXPECT_EQ(cdrom_get_instant_rate(), 1);
    cdrom_set_instant_rate(5000);
    EXPECT_EQ(cdrom_get_instant_rate(), 4096);
}

} // namespace

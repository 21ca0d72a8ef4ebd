// The multi-disc roster, disc swaps and the lid: GetStat across a swap (shell open while the lid is
// open for 67,737,600 cycles, then once more after it closes), reads refused while it is open, the
// lid-open interrupt held behind an unacknowledged flag, sibling extensions tried on a failed swap.
#include <filesystem>

#include "cdrom_harness.h"

namespace {

using cdrom_test::Drive;
using cdrom_test::fixture;
using Bytes = std::vector<uint8_t>;

class Lid : public Drive {
protected:
    void SetUp() override
    {
        Drive::SetUp();
        mount(fixture("drive.iso"));
    }
};

TEST_F(Lid, GetStatAcrossASwap)
{
    // The path array only points into these strings, so they are named locals that outlive the
    // roster call.
    const std::string a = fixture("drive.iso"), b = fixture("disc2.iso");
    const char *paths[] = {a.c_str(), b.c_str()};
    cdrom_disc_roster_set(paths, 2, 1);
    // A read is left running so that the swap happens in the middle of it. The swap also discards
    // the Setloc target, which is why the test sends Setloc again before reading the new disc.
    setloc(16);
    ask(0x06);
    ASSERT_EQ(cdrom_disc_select(2), 1);
    EXPECT_EQ(cdrom_disc_selected(), 2);
    EXPECT_STREQ(cdrom_disc_last_error(), "");
    EXPECT_EQ(cdrom_get_setloc_lba(), -1);
    // In the status byte 0x11, 0x10 is the open shell and 0x01 the error bit.
    EXPECT_EQ(next(10000), (std::pair<uint8_t, Bytes>{5, {0x11, 0x08}})) << "lid-open interrupt";
    EXPECT_EQ(cdrom_has_disc(), 0);
    EXPECT_EQ(ask(0x01), (Bytes{0x11}));
    EXPECT_EQ(ask(0x06, {}, 5), (Bytes{0x11})) << "reads refused while the lid is open";
    // This is two seconds at 33,868,800 cycles each. The lid has been open since the select, so
    // the clock ends at or after the moment it closes.
    run(67737600);
    EXPECT_EQ(cdrom_has_disc(), 1);
    // Asking is what clears the shell bit, so the same command sent twice gives two different
    // answers.
    EXPECT_EQ(ask(0x01), (Bytes{0x12})) << "first GetStat after closing: shell open and motor";
    EXPECT_EQ(ask(0x01), (Bytes{0x02}));
    setloc(16);
    ask(0x06);
    EXPECT_EQ(next(2000000).first, 1) << "the new disc reads";
}

TEST_F(Lid, LidInterruptWaitsForTheAcknowledge)
{
    send(0x01);
    ASSERT_EQ(run_until_flag(10000), 3);
    debug_force_cd_reinsert();
    EXPECT_EQ(flag(), 3) << "held while INT3 is set";
    response();
    ack();
    // The clock does not move between the acknowledge and this read, so the acknowledge itself
    // must raise the held interrupt.
    EXPECT_EQ(flag(), 5) << "raised right after the acknowledge";
    EXPECT_EQ(response(), (Bytes{0x11, 0x08}));
}

TEST_F(Lid, RosterKeepsEightEntries)
{
    std::vector<std::string> names;
    for (int i = 0; i < 10; ++i)
        names.push_back("/nowhere/disc" + std::to_string(i) + ".cue");
    // The pointers are collected in a second loop because growing the vector of strings above can
    // move them and leave earlier c_str() results dangling.
    std::vector<const char *> paths;
    for (const std::string &n : names)
        paths.push_back(n.c_str());
    // None of these files exists: setting the roster does not need to open them.
    cdrom_disc_roster_set(paths.data(), 10, 9);
    EXPECT_EQ(cdrom_disc_roster_count(), 8);
    EXPECT_EQ(cdrom_disc_selected(), 0) << "selection 9 is outside the kept roster";
    // Roster numbers run from 1 to the count, so 0 and 9 both give null here.
    EXPECT_EQ(cdrom_disc_roster_path(0), nullptr);
    EXPECT_EQ(cdrom_disc_roster_path(9), nullptr);
    EXPECT_STREQ(cdrom_disc_roster_path(8), names[7].c_str());
    const std::string long_path(1024, 'x');
    // A null pointer and a path of 1,024 characters are skipped and the rest close up, so the
    // third path becomes disc 1.
    const char *with_bad[] = {nullptr, long_path.c_str(), names[0].c_str()};
    cdrom_disc_roster_set(with_bad, 3, 1);
    EXPECT_EQ(cdrom_disc_roster_count(), 1);
    EXPECT_STREQ(cdrom_disc_roster_path(1), names[0].c_str());
}

TEST_F(Lid, FailedSwapTriesSiblingExtensionsThenLeavesTheDriveAlone)
{
    const std::string sibling = fixture("disc2.bin"); // only disc2.iso exists
    const std::string missing = fixture("nothing.bin");
    const char *paths[] = {sibling.c_str(), missing.c_str()};
    cdrom_disc_roster_set(paths, 2, 0);

    // The failing selections come first, while drive.iso is still mounted. A successful one opens
    // the lid, after which the checks for an untouched drive could not hold.
    EXPECT_EQ(cdrom_disc_select(2), 0);
    // The error names the path as the roster has it, not a sibling extension that was tried.
    EXPECT_STREQ(cdrom_disc_last_error(), ("cannot open " + missing).c_str());
    EXPECT_EQ(cdrom_has_disc(), 1) << "the mounted disc stays";
    EXPECT_EQ(cdrom_disc_selected(), 0);
    EXPECT_EQ(flag(), 0) << "no lid interrupt";

    EXPECT_EQ(cdrom_disc_select(3), 0);
    EXPECT_STREQ(cdrom_disc_last_error(), "no such disc in the roster");

    EXPECT_EQ(cdrom_disc_select(1), 1) << "disc2.bin fails, disc2.iso opens";
    EXPECT_STREQ(cdrom_disc_last_error(), "");
}

TEST_F(Lid, BusyForHalfASecondAfterAnyCommand)
{
    EXPECT_EQ(cdrom_disc_busy(), 0) << "no command yet";
    ask(0x01);
    EXPECT_EQ(cdrom_disc_busy(), 1);
    // Half a second is 33,868,800 / 2 = 16,934,400 cycles. The response to GetStat takes no clock
    // time, so the count starts here and both sides of the boundary can be checked to the cycle.
    run(16934400 - 1);
    EXPECT_EQ(cdrom_disc_busy(), 1);
    run(1);
    EXPECT_EQ(cdrom_disc_busy(), 0);
}

} // namespace

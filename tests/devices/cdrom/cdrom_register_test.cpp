// The drive's register file and command set on a genisoimage disc: Setloc's BCD checks, the status
// register's FIFO bits, the one-deep command queue, first and second responses and their interrupt
// timing (presentation 5,000 cycles after the flag, GetID's INT2 held until INT3 is acknowledged,
// a new command cancelling a pending second response, the Pause delay, the seek delay's 16-sector
// threshold).
#include "cdrom_harness.h"

namespace {

using cdrom_test::Drive;
using cdrom_test::fixture;
using Bytes = std::vector<uint8_t>;

class Registers : public Drive {
protected:
    void SetUp() override
    {
        Drive::SetUp();
        mount(fixture("drive.iso"));
    }
};

TEST_F(Registers, SetlocChecksItsBcdBytes)
{
    struct Row {
        const char *what;
        // The list does not own its bytes. They live as long as the rows array because the rows
        // are built in place from braces; a Row assembled elsewhere and copied in would point at
        // dead storage.
        std::initializer_list<uint8_t> params;
        uint8_t want_flag;
        Bytes want_resp;
        int32_t want_lba; // -1: the previous target stays
    };
    // The rows separate digits that are not BCD (0x5A, 0x0A, 0xA0) from valid BCD that is out of
    // range (second 60, frame 75). Addresses include 150 sectors, so 00:02:00 is LBA 0 and
    // 74:59:74 is 333,000 + 4,425 + 74 - 150 = 337,349.
    const Row rows[] = {
        {"00:02:00 is LBA 0", {0x00, 0x02, 0x00}, 3, {0x02}, 0},
        {"second 0x5A", {0x00, 0x5A, 0x00}, 5, {0x03, 0x10}, -1},
        {"second 0x60", {0x00, 0x60, 0x00}, 5, {0x03, 0x10}, -1},
        {"frame 0x75", {0x00, 0x02, 0x75}, 5, {0x03, 0x10}, -1},
        {"frame nibble 0x0A", {0x00, 0x02, 0x0A}, 5, {0x03, 0x10}, -1},
        {"minute 0xA0", {0xA0, 0x02, 0x00}, 5, {0x03, 0x10}, -1},
        {"two bytes change nothing", {0x00, 0x03}, 3, {0x02}, -1},
        {"74:59:74", {0x74, 0x59, 0x74}, 3, {0x02}, 74 * 4500 + 59 * 75 + 74 - 150},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // LBA 10 is not the result of any row, so a target that stayed can be told from one that
        // was replaced.
        setloc(10); // a known previous target
        send(0x02, row.params);
        ASSERT_EQ(run_until_flag(10000), row.want_flag);
        EXPECT_EQ(response(), row.want_resp);
        ack();
        EXPECT_EQ(cdrom_get_setloc_lba(), row.want_lba < 0 ? 10 : row.want_lba);
    }
}

TEST_F(Registers, StatusRegisterShowsTheFifos)
{
    // Bit 0x08 means the parameter FIFO is empty and bit 0x10 that it has room, so the pair goes
    // from 0x18 when empty to 0x10 when partly filled and 0 when full.
    EXPECT_EQ(r(0) & 0x18, 0x18) << "parameter FIFO empty";
    w(0, 0);
    w(2, 1);
    EXPECT_EQ(r(0) & 0x18, 0x10);
    // One byte is already held, so the loop adds 15 to reach 16.
    for (int i = 1; i < 16; ++i)
        w(2, uint8_t(i));
    EXPECT_EQ(r(0) & 0x18, 0) << "16 bytes held";
    w(2, 0xEE); // dropped
    // Test takes its sub-function from the oldest byte in the FIFO, the 1 written first.
    w(1, 0x19);   // Test, sub-function 1: answers the status
    ASSERT_EQ(run_until_flag(10000), 3);
    ack();
    EXPECT_EQ(r(0) & 0x18, 0x18) << "the command emptied the parameter FIFO";

    send(0x0F); // Getparam: 5 bytes
    ASSERT_EQ(run_until_flag(10000), 3);
    EXPECT_EQ(r(0) & 0x20, 0x20);
    for (int i = 0; i < 5; ++i)
        r(1);
    EXPECT_EQ(r(0) & 0x20, 0) << "response FIFO exhausted";
    EXPECT_EQ(r(1), 0) << "reads past the end give 0";
    EXPECT_EQ(r(1), 0);
    ack();
    // The acknowledge helper leaves bank 1 selected, so register 3 reads as the flag register here
    // until bank 0 is chosen below.
    EXPECT_EQ(r(3), 0xE0) << "bank 1: flag 0 with the high bits set";
    w(0, 0);
    EXPECT_EQ(r(3), 0x1F) << "bank 0: the interrupt enable";
}

TEST_F(Registers, CommandWrittenWhileAFlagIsSetWaitsForTheAcknowledge)
{
    send(0x01); // GetStat, INT3 left set
    ASSERT_EQ(run_until_flag(10000), 3);
    const int32_t a = 20 + 150;
    // The command is written by hand as 00:02:20, because the setloc helper would wait for a
    // response and acknowledge the flag this test needs to keep set.
    send(0x02, {0x00, bcd(a / 75 % 60), bcd(a % 75)});
    EXPECT_EQ(r(0) & 0x80, 0x80) << "busy: a command is queued";
    EXPECT_EQ(cdrom_get_setloc_lba(), -1) << "not run yet";
    ack();
    EXPECT_EQ(r(0) & 0x80, 0);
    // No cycles pass between the acknowledge and these checks: the acknowledge runs the queued
    // command directly and its INT3 is set at once.
    EXPECT_EQ(cdrom_get_setloc_lba(), 20) << "ran with the parameters written before it";
    EXPECT_EQ(flag(), 3);
    const CdromCommandRecord *h = nullptr;
    const uint64_t n = cdrom_debug_get_command_history(&h);
    ASSERT_GE(n, 3u);
    // The count keeps growing while the array is a ring, so the newest record is at (n - 1) modulo
    // its size and the one before it at (n - 2).
    EXPECT_EQ(h[(n - 2) % kCdromCommandHistorySize].kind, 81) << "queued";
    EXPECT_EQ(h[(n - 1) % kCdromCommandHistorySize].kind, 67) << "run";
    EXPECT_EQ(h[(n - 1) % kCdromCommandHistorySize].cmd, 0x02);
}

TEST_F(Registers, FirstResponses)
{
    // The Getparam row reads back this mode and filter, so both have to be set before the table
    // runs.
    ask(0x0E, {0x80}); // Setmode
    ask(0x0D, {0x01, 0x02}); // Setfilter
    // The lead-out address is the image's sector count plus the 150-sector offset; GetTD reports
    // only its minute and second.
    const int32_t leadout = int32_t(cdrom_test::file_bytes(fixture("drive.iso")).size() / 2048) + 150;
    struct Row {
        const char *what;
        uint8_t cmd;
        std::initializer_list<uint8_t> params;
        uint8_t flag;
        Bytes resp;
    };
    // All rows run in order on one drive. None of them starts a read, which keeps the two "before
    // any read" rows true.
    const Row rows[] = {
        {"GetStat", 0x01, {}, 3, {0x02}},
        {"Test 0x20", 0x19, {0x20}, 3, {0x94, 0x09, 0x19, 0xC0}},
        {"Test 0x04", 0x19, {0x04}, 3, {0x02}},
        {"Getparam", 0x0F, {}, 3, {0x02, 0x80, 0x00, 0x01, 0x02}},
        {"GetTN of one data track", 0x13, {}, 3, {0x02, 0x01, 0x01}},
        {"GetlocL before any read: read position, mode byte 2", 0x10, {}, 3, {0x00, 0x02, 0x00, 0x02, 0, 0, 0, 0}},
        {"GetlocP before any read", 0x11, {}, 3, {0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"GetTD lead-out", 0x14, {0x00}, 3, {0x02, bcd(leadout / 4500), bcd(leadout % 4500 / 75)}},
        {"Mute", 0x0B, {}, 3, {0x02}},
        {"Demute", 0x0C, {}, 3, {0x02}},
        {"unknown 0x00", 0x00, {}, 5, {0x03}},
        {"unknown 0x1F", 0x1F, {}, 5, {0x03}},
        {"unknown 0x12", 0x12, {}, 5, {0x03}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(ask(row.cmd, row.params, row.flag), row.resp);
    }
}

TEST_F(Registers, MotorOnWithTheMotorRunningIsAnError)
{
    // The mounted disc already has the motor on. 0x03 is the motor bit 0x02 with the error bit
    // 0x01, followed by the error code.
    EXPECT_EQ(ask(0x07, {}, 5), (Bytes{0x03, 0x20}));
}

TEST_F(Registers, InterruptReachesLineTwoFiveThousandCyclesAfterTheFlag)
{
    run(1234);
    const uint64_t t = now();
    psx_devices_recompute_deadline();
    ASSERT_EQ(psx_next_service_cycle, t + 0x4000) << "an idle drive: the service horizon";
    send(0x01);
    EXPECT_EQ(flag(), 3) << "the flag register shows it at once";
    EXPECT_EQ(i_stat & 4u, 0u);
    // The deadline set above was t + 16,384. If the command write did not shorten it, a scheduler
    // trusting it could deliver the interrupt up to 11,384 cycles late.
    EXPECT_LE(psx_next_service_cycle, t + 5000) << "the write pulled the device deadline in";
    EXPECT_EQ(run_until_irq(100000), t + 5000);
    EXPECT_EQ(cdrom_cycles_to_irq(0xFFFFFFFFu), 0xFFFFFFFFu) << "a raised flag sets no further deadline";
}

TEST_F(Registers, GetIdSecondResponseComesAfterTheFirstIsAcknowledged)
{
    const Bytes id = {0x02, 0x00, 0x20, 0x00, 'S', 'C', 'E', 'A'};
    // Acknowledged at once: INT2 set at t + 33,868, raised 5,000 cycles later.
    uint64_t t = now();
    send(0x1A);
    ack();
    EXPECT_EQ(run_until_irq(100000), t + 33868 + 5000);
    EXPECT_EQ(flag(), 2);
    EXPECT_EQ(response(), id);
    ack();

    // Left unacknowledged: INT2 waits for the acknowledge and is set by it.
    t = now();
    send(0x1A);
    // By now the second response is long overdue, yet the flag still shows 3: one flag value never
    // overwrites another that is unacknowledged.
    run(100000);
    EXPECT_EQ(flag(), 3);
    ack();
    const uint64_t acked = now();
    EXPECT_EQ(flag(), 2) << "set at the acknowledge";
    // The presentation delay counts from the acknowledge, not from the time the response was first
    // due.
    EXPECT_EQ(run_until_irq(100000), acked + 5000);
    EXPECT_EQ(response(), id);
}

TEST_F(Registers, NewCommandCancelsThePendingSecondResponse)
{
    ask(0x1A); // GetID, second response due in 33,868 cycles
    // Only 1,000 of the 33,868 cycles have passed, so the response is certainly still pending when
    // GetStat arrives. The 200,000 cycles run afterwards would easily reveal it.
    run(1000);
    ask(0x01);
    run(200000);
    EXPECT_EQ(flag(), 0) << "no INT2 after GetStat cancelled it";
}

TEST_F(Registers, MaskedLineHasNoDeadline)
{
    send(0x1A);
    EXPECT_EQ(cdrom_cycles_to_irq(0), 0xFFFFFFFFu);
    // 0x3FB has bits 0 to 9 set except bit 2, the drive's line, so the other bits of the mask must
    // have no influence.
    EXPECT_EQ(cdrom_cycles_to_irq(0x3FBu), 0xFFFFFFFFu);
    EXPECT_NE(cdrom_cycles_to_irq(4), 0xFFFFFFFFu);
}

TEST_F(Registers, SecondResponseDelays)
{
    struct Row {
        const char *what;
        uint8_t mode;
        uint8_t cmd;
        int32_t want;
    };
    const Row rows[] = {
        {"Pause single speed from LBA 0", 0x00, 0x09, 2249168},
        {"Pause double speed from LBA 0", 0x80, 0x09, 1124584},
        {"MotorOn after Stop", 0x00, 0x07, 30000},
        {"Stop", 0x00, 0x08, 30000},
        {"Init", 0x00, 0x0A, 131072},
        {"ReadTOC", 0x00, 0x1E, 30000000},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Mode, target and a completed seek are set up again for each row, so a row does not
        // inherit the position or speed the previous one left.
        ask(0x0E, {row.mode});
        setloc(0);
        ask(0x15); // SeekL: the completed seek shows the reading bit
        ASSERT_EQ(next(3000000).first, 2);
        // MotorOn is refused while the motor runs, so this row stops it first and consumes Stop's
        // second response.
        if (row.cmd == 0x07) {
            ask(0x08);
            ASSERT_EQ(next(100000).first, 2);
        }
        // Sending without waiting lets the snapshot see the pending response before any cycle is
        // taken off, so pending_cycles is the full delay.
        send(row.cmd);
        CdromDebugSnapshot snap;
        cdrom_debug_snapshot(&snap);
        EXPECT_EQ(snap.pending_active, 1);
        EXPECT_EQ(snap.pending_cycles, row.want);
        ack();
        // The limit leaves only 10 cycles of slack, which proves the response really arrives when
        // the countdown said it would.
        EXPECT_EQ(next(uint64_t(row.want) + 10).first, 2);
    }
}

TEST_F(Registers, SeekDelayDependsOnTheDistance)
{
    // A first seek to LBA 0 gives the next one a known starting point; its own duration is not
    // checked.
    setloc(0);
    ask(0x15);
    ASSERT_EQ(next(3000000).first, 2);
    setloc(10);
    const uint64_t t = now();
    ask(0x15);
    EXPECT_EQ(next(3000000).first, 2);
    // Waiting stops the clock as soon as the flag shows, and reading and acknowledging take no
    // cycles, so the current time is the exact arrival time.
    EXPECT_EQ(now(), t + 2048) << "near target";
    setloc(100);
    const uint64_t t2 = now();
    ask(0x15);
    EXPECT_EQ(next(3000000).first, 2);
    // From 10 to 100 is 90 sectors. The long delay is four single-speed sector periods, 4 *
    // 451,584.
    EXPECT_EQ(now(), t2 + 1806336) << "more than 16 sectors away";
}

// The seek is short up to 16 sectors from the previous target, either way, and long from 17 on.
TEST_F(Registers, SeekDistanceThresholdIsSixteenSectors)
{
    struct Row {
        int32_t from, to;
        uint64_t want;
    };
    const Row rows[] = {
        {100, 116, 2048},    {100, 84, 2048},     {100, 117, 1806336}, {100, 83, 1806336},
        {100, 140, 1806336}, {100, 164, 1806336}, {100, 165, 1806336}, {100, 100, 2048},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << row.from << " -> " << row.to);
        // Each row seeks to its own start first, so the distance tested does not depend on where
        // the row before it ended.
        setloc(row.from);
        ask(0x15);
        ASSERT_EQ(next(3000000).first, 2);
        setloc(row.to);
        const uint64_t t = now();
        ask(0x15);
        EXPECT_EQ(next(3000000).first, 2);
        EXPECT_EQ(now(), t + row.want);
    }
}

TEST_F(Registers, DiscAccessWithoutADiscIsAnError)
{
    cdrom_reset();
    // Initialising with a null path after the reset leaves the drive without the disc that SetUp
    // mounted.
    cdrom_init(nullptr);
    EXPECT_EQ(cdrom_has_disc(), 0);
    EXPECT_EQ(ask(0x01), (Bytes{0x10}));
    EXPECT_EQ(ask(0x06, {}, 5), (Bytes{0x11}));
    EXPECT_EQ(ask(0x15, {}, 5), (Bytes{0x15}));
    EXPECT_EQ(ask(0x14, {0x01}, 5), (Bytes{0x11, 0x80}));
    // The track count is still answered with INT3 and claims tracks 1 to 1; only the status byte
    // 0x10 tells that no disc is there.
    EXPECT_EQ(ask(0x13), (Bytes{0x10, 0x01, 0x01}));
    // GetID's first response is an ordinary INT3 even here. The failure arrives as the second
    // response, with INT5 in place of INT2.
    ask(0x1A);
    EXPECT_EQ(next(100000), (std::pair<uint8_t, Bytes>{5, {0x18, 0x80}}));
}

} // namespace

// The drive's diagnostics: the trace ring's sequence and slots, timing records kept for the last
// 4,096 sectors, the last-sector copy, and the statistics fragments.
#include <string>

#include "cdrom_harness.h"

namespace {

using cdrom_test::Drive;
using cdrom_test::fixture;

class Diagnostics : public Drive {
protected:
    void SetUp() override
    {
        Drive::SetUp();
        mount(fixture("drive.iso"));
    }
};

TEST_F(Diagnostics, TraceRingKeepsTheLast65536Events)
{
    const CdromTraceRecord *t = nullptr;
    const uint64_t start = cdrom_debug_get_trace(&t);
    ASSERT_EQ(start, 1u) << "cdrom_init's own record";
    // The returned count is also the next sequence number, so starting from 1 the loop adds 69,999
    // reads and ends at 70,000.
    for (uint64_t i = start; i < 70000; ++i)
        r(0); // each register read is one event
    ASSERT_EQ(cdrom_debug_get_trace(&t), 70000u);
    ASSERT_NE(t, nullptr);
    // A record's slot is its sequence number modulo 65,536: 69,999 - 65,536 = 4,463. The slot
    // after the newest record holds the oldest, 70,000 - 65,536 = 4,464.
    EXPECT_EQ(t[4463].seq, 69999u) << "sequence 69,999 is in slot 4,463";
    EXPECT_EQ(t[4463].code, 82);
    EXPECT_EQ(t[4463].a, 0x1F801800);
    EXPECT_EQ(t[4464].seq, 4464u) << "the oldest still held";
    cdrom_debug_clear_trace();
    EXPECT_EQ(cdrom_debug_get_trace(&t), 0u);
}

TEST_F(Diagnostics, TimingRecordsOfTheLast4096Sectors)
{
    // At 4,096 sectors a frame a sector takes about 137 cycles, which keeps a run of 4,200 sectors
    // short.
    cdrom_set_speed(0);
    cdrom_set_instant_rate(4096);
    // Resetting before the read starts makes the record numbers and the stream count below belong
    // to this read alone.
    cdrom_timing_reset();
    setloc(16);
    ask(0x06);
    // 4,200 sectors are enough to wrap the 4,096 records. Each interrupt must be acknowledged, or
    // the next wait would return at once on the old flag.
    for (int i = 0; i < 4200; ++i) {
        ASSERT_EQ(run_until_flag(1000000), 1) << i;
        ack();
    }
    const uint64_t total = cdrom_timing_total();
    ASSERT_GE(total, 4200u);
    CdromTimingRecord rec;
    ASSERT_EQ(cdrom_timing_record(int64_t(total - 1), &rec), 1);
    EXPECT_EQ(rec.seq, total - 1);
    EXPECT_EQ(rec.flags & 0x11, 0x11) << "a data sector whose INT1 was set";
    // With a total of 4,200, for example, records 104 to 4,199 are held: 104 is the oldest
    // readable, 103 is overwritten, and the dropped count is 104.
    EXPECT_EQ(cdrom_timing_record(int64_t(total - 4096), &rec), 1);
    EXPECT_EQ(cdrom_timing_record(int64_t(total - 4097), &rec), 0) << "overwritten";
    EXPECT_EQ(cdrom_timing_record(-1, &rec), 0);
    EXPECT_EQ(cdrom_timing_record(int64_t(total), &rec), 0);
    char json[2048];
    cdrom_timing_stats_json(json, sizeof json);
    const std::string s = json;
    EXPECT_NE(s.find("\"stream_starts\":1,\"records\":" + std::to_string(total) + ","), std::string::npos) << s;
    EXPECT_NE(s.find("\"dropped\":" + std::to_string(total - 4096) + ","), std::string::npos) << s;
    EXPECT_NE(s.find("\"read_start_count\":1,\"read_start_cycles\":500,"), std::string::npos) << s;
}

TEST_F(Diagnostics, LastSectorCopy)
{
    setloc(16);
    ask(0x06);
    ASSERT_EQ(run_until_flag(2000000), 1);
    uint8_t buf[200];
    CdromLastSectorInfo info;
    // The copy is cut at the sector's end: from offset 2,000 of 2,048 bytes only 48 of the 100
    // requested remain. An offset at the very end gives 0, as does a null buffer, while the info
    // pointer may be null.
    EXPECT_EQ(cdrom_debug_copy_last_sector(2000, 100, buf, &info), 48);
    EXPECT_EQ(info.last_lba, 16);
    EXPECT_EQ(info.last_size, 2048);
    EXPECT_EQ(cdrom_debug_copy_last_sector(2048, 100, buf, nullptr), 0);
    EXPECT_EQ(cdrom_debug_copy_last_sector(0, 100, nullptr, nullptr), 0);
    const std::vector<uint8_t> iso = cdrom_test::file_bytes(fixture("drive.iso"));
    ASSERT_EQ(cdrom_debug_copy_last_sector(0, 200, buf, nullptr), 200);
    // In a 2,048-byte-per-sector image LBA 16 starts at byte 32,768.
    EXPECT_TRUE(std::equal(buf, buf + 200, iso.begin() + 16 * 2048));
}

TEST_F(Diagnostics, DebugRecordFollowsTheDrive)
{
    ask(0x0E, {0x80});
    setloc(16);
    ask(0x06);
    CdromDebugSnapshot snap;
    // The flag shows at once, so no cycles have passed since the read command and read_delay still
    // holds its full starting value.
    cdrom_debug_snapshot(&snap);
    EXPECT_EQ(snap.has_disc, 1);
    EXPECT_EQ(snap.reading, 1);
    EXPECT_EQ(snap.mode, 0x80);
    EXPECT_EQ(snap.read_delay, 451584);
    // The position is held as plain binary minutes, seconds and frames that include the 150-sector
    // offset: LBA 16 is 0:02:16, and 2 * 75 + 16 - 150 = 16.
    EXPECT_EQ(snap.read_min * 4500 + snap.read_sec * 75 + snap.read_sect - 150, 16);
    EXPECT_EQ(snap.speed_divisor, 1);
    // A null destination has to be tolerated; returning from the call is the whole check.
    cdrom_debug_snapshot(nullptr);
}

} // namespace

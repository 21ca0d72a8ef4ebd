// The drive's snapshot blob: its size and field places, a round trip in the middle of a read stream
// restored at another cycle, the older blob sizes, the lid after a restore, and refusal of every
// out-of-range field with the drive left untouched.
#include <cstring>

#include "cdrom_harness.h"
#include "debug/debug_server.h"

namespace {

using cdrom_test::Drive;
using cdrom_test::fixture;
using Bytes = std::vector<uint8_t>;

// Sizes the buffer from cdrom_snapshot_bytes(), because cdrom_snapshot_write gets only a pointer
// and no length; the two must agree or the write runs past the vector.
Bytes blob()
{
    Bytes b(cdrom_snapshot_bytes());
    cdrom_snapshot_write(b.data());
    return b;
}

// Little-endian read at a byte offset, with no bounds check. Casting the top byte to uint32_t
// keeps the shift by 24 out of the sign bit of an int: FF FF FF FF becomes 0xFFFFFFFF and then -1.
int32_t i32_at(const Bytes &b, size_t off)
{
    return int32_t(b[off] | b[off + 1] << 8 | b[off + 2] << 16 | uint32_t(b[off + 3]) << 24);
}

// The inverse of i32_at. It writes byte by byte, so odd offsets such as 37 or 4811 need no
// alignment, and -1 becomes four bytes of 0xFF.
void put_i32(Bytes &b, size_t off, int32_t v)
{
    for (int k = 0; k < 4; ++k)
        b[off + size_t(k)] = uint8_t(uint32_t(v) >> (8 * k));
}

class Snapshot : public Drive {
protected:
    void SetUp() override
    {
        Drive::SetUp();
        mount(fixture("drive.iso"));
        enable_dma3();
    }

    // A drive in the middle of a stream: a sector in the FIFO partly read, an INT1 waiting to be
    // raised, a Setloc queued behind it.
    void busy_state()
    {
        // Mode 0x80 selects double speed, whose sector period is the 225,792 cycles counted on
        // below.
        ask(0x0E, {0x80});
        setloc(16);
        ask(0x06);
        ASSERT_EQ(run_until_flag(2000000), 1);
        ack();
        w(0, 0);
        w(3, 0x80);
        // Ten words take 40 of the sector's 2,048 bytes, so the blob holds a FIFO position that is
        // neither zero nor at the end.
        for (int i = 0; i < 10; ++i)
            cdrom_dma_read();
        run(225792 - 2000); // the next INT1 is set 2,000 cycles from now ...
        ASSERT_EQ(run_until_flag(10000), 1);
        run(2000); // ... and raised 3,000 cycles after this
        // LBA 40 is 190 frames from the start of the disc, counting the 150-frame lead: 190 / 75 =
        // 2 seconds and 190 % 75 = 40 frames, sent as 00:02:40.
        const int32_t a = 40 + 150;
        w(0, 0);
        w(2, 0x00);
        w(2, bcd(a / 75 % 60));
        w(2, bcd(a % 75));
        w(1, 0x02); // queued behind the INT1
        // Bit 0x80 of the status register stays set while the command waits, which proves the
        // Setloc was queued and has not run yet.
        ASSERT_EQ(r(0) & 0x80, 0x80);
    }
};

// The sizes add up as follows: a base of 4,935 bytes; a CDF2 block of 20 header bytes and 8 ring
// slots of 2,348 (2,340 data, consumed, size), ending at 23,739; then a 4-byte CDF3 tag and one
// flag byte, 23,744 in all.
TEST_F(Snapshot, BlobLayout)
{
    EXPECT_EQ(cdrom_snapshot_bytes(), 23744u);
    // With null pointers the cursor only counts, so the size comes from the same emit code that
    // writes the bytes. Level 2 covers the whole blob and level 0 just the base.
    CdromSnapCursor count{nullptr, nullptr, 0};
    cdrom_snap_emit(&count, 2);
    EXPECT_EQ(count.count, 23744u);
    count = CdromSnapCursor{nullptr, nullptr, 0};
    cdrom_snap_emit(&count, 0);
    EXPECT_EQ(count.count, 4935u);
    ask(0x0E, {0xA0});
    cdrom_set_instant_rate(77);
    setloc(16);
    const Bytes b = blob();
    EXPECT_EQ(b[1], 0x02) << "status";
    EXPECT_EQ(b[3], 0x1F) << "interrupt enable";
    EXPECT_EQ(b[4819], 0xA0) << "mode";
    EXPECT_EQ(i32_at(b, 4795), 16) << "Setloc LBA";
    EXPECT_EQ(i32_at(b, 4891), 77) << "instant rate";
    EXPECT_EQ(Bytes(b.begin() + 4935, b.begin() + 4939), (Bytes{'C', 'D', 'F', '2'}));
    EXPECT_EQ(Bytes(b.begin() + 23739, b.begin() + 23743), (Bytes{'C', 'D', 'F', '3'}));
    EXPECT_EQ(b[23743], 1) << "Setloc pending";

    // The cursor ends at byte 50 of a 100-byte buffer, so an overrun lands in memory the test owns
    // and changes the 0xEE at index 50.
    Bytes small(100, 0xEE);
    CdromSnapCursor cut{small.data(), small.data() + 50, 0};
    cdrom_snap_emit(&cut, 2);
    EXPECT_EQ(small[50], 0xEE) << "nothing written past the end";
}

TEST_F(Snapshot, RoundTripRestoresAtAnotherCycle)
{
    busy_state();
    const Bytes a = blob();
    CdromDebugSnapshot before;
    cdrom_debug_snapshot(&before);

    // Starting the drive afresh and moving the clock by an odd amount means that a deadline saved
    // as an absolute cycle would come out wrong after the restore.
    cdrom_init(fixture("drive.iso").c_str());
    run(123457);
    ASSERT_EQ(cdrom_snapshot_read(a.data(), uint32_t(a.size())), 1);
    EXPECT_EQ(blob(), a) << "the same state writes the same bytes";
    const uint64_t restored = now();
    EXPECT_EQ(run_until_irq(100000), restored + 3000) << "relative presentation delay";
    EXPECT_EQ(flag(), 1);
    EXPECT_EQ(response(), (Bytes{0x22}));
    ack();
    EXPECT_EQ(flag(), 3) << "the restored queued Setloc ran";
    ack();
    ask(0x06); // the pending Setloc restarts the stream at 40
    ASSERT_EQ(run_until_flag(2000000), 1);
    EXPECT_EQ(cdrom_get_delivered_lba(), 40);
}

// The frame counter must not leak into the blob, or two identical drive states would compare as
// different.
TEST_F(Snapshot, EqualStateAtDifferentFramesGivesEqualBytes)
{
    busy_state();
    s_frame_count = 10;
    const Bytes a = blob();
    s_frame_count = 99;
    EXPECT_EQ(blob(), a);
}

TEST_F(Snapshot, BaseOnlyBlobRebuildsTheRing)
{
    busy_state();
    const Bytes full = blob();
    const Bytes base(full.begin(), full.begin() + 4935);
    // The restart clears what busy_state left in the ring, so the slot contents checked below can
    // come only from the base blob.
    cdrom_init(fixture("drive.iso").c_str());
    ASSERT_EQ(cdrom_snapshot_validate(base.data(), uint32_t(base.size())), 1);
    ASSERT_EQ(cdrom_snapshot_read(base.data(), uint32_t(base.size())), 1);
    const Bytes again = blob();
    EXPECT_EQ(i32_at(again, 4935 + 4), 0) << "read index";
    EXPECT_EQ(i32_at(again, 4935 + 8), 0) << "write index";
    // Slot 0 starts after the 20-byte CDF2 header. Its 2,340 data bytes are compared with the data
    // FIFO, which lies at offset 65 of the base and ends at 2,405, where the FIFO position is
    // stored.
    const size_t slot0 = 4935 + 20;
    EXPECT_TRUE(std::equal(again.begin() + slot0, again.begin() + slot0 + 2340, full.begin() + 65))
        << "slot 0 holds the data FIFO";
    EXPECT_EQ(i32_at(again, slot0 + 2340), i32_at(full, 2405)) << "consumed = FIFO position";
    EXPECT_EQ(i32_at(again, slot0 + 2344), i32_at(full, 2413)) << "size = FIFO size";
    EXPECT_EQ(again[23743], 0) << "Setloc pending cleared";

    // Cutting at 23,739 keeps the CDF2 ring but drops the CDF3 tag and flag, the third accepted
    // length.
    const Bytes cdf2(full.begin(), full.begin() + 23739);
    EXPECT_EQ(cdrom_snapshot_read(cdf2.data(), uint32_t(cdf2.size())), 1);
}

TEST_F(Snapshot, ShellOpenStatusKeepsTheLidOpen)
{
    Bytes b = blob();
    b[1] = 0x11;
    ASSERT_EQ(cdrom_snapshot_read(b.data(), uint32_t(b.size())), 1);
    EXPECT_EQ(cdrom_has_disc(), 0);
    // 67,737,600 cycles are two seconds of the 33,868,800 Hz CPU clock. Stopping one cycle short
    // pins the moment the disc comes back.
    run(67737600 - 1);
    EXPECT_EQ(cdrom_has_disc(), 0);
    run(1);
    EXPECT_EQ(cdrom_has_disc(), 1);
    // The first status read after the lid closes still carries the 0x10 bit, now together with
    // 0x02.
    EXPECT_EQ(ask(0x01), (Bytes{0x12}));
}

TEST_F(Snapshot, OutOfRangeFieldsAreRefusedWholeBeforeAnythingChanges)
{
    busy_state();
    const Bytes good = blob();
    struct Row {
        const char *what;
        size_t offset;
        int width; // 1 or 4
        int32_t value;
    };
    const size_t cdf2 = 4935;
    // Most values sit just outside the accepted range, such as 17 for a 16-entry FIFO or 2,341 for
    // a 2,340-byte buffer, so a check that is off by one fails here. The wrong CDF2 tag,
    // 0x31464443, is stored as the bytes "CDF1".
    const Row rows[] = {
        {"index register 4", 0, 1, 4},
        {"parameter count 17", 37, 4, 17},
        {"parameter count -1", 37, 4, -1},
        {"response read position 17", 57, 4, 17},
        {"response count 17", 61, 4, 17},
        {"data FIFO position past its size", 2405, 4, 2341},
        {"data FIFO size 2,341", 2413, 4, 2341},
        {"last sector size 2,341", 4761, 4, 2341},
        {"read second 60", 4811, 4, 60},
        {"read frame 75", 4815, 4, 75},
        {"seek frame 75", 4794, 1, 75},
        {"speed divisor -1", 4883, 4, -1},
        {"game speed divisor -2", 4887, 4, -2},
        {"instant rate 0", 4891, 4, 0},
        {"instant rate 4,097", 4891, 4, 4097},
        {"XA left history, newest, 32,768", 4860, 4, 32768},
        {"XA left history, older, -32,769", 4864, 4, -32769},
        {"XA right history, newest, 0x7FFFFFFF", 4868, 4, 0x7FFFFFFF},
        {"XA right history, older, -2^31", 4872, 4, INT32_MIN},
        {"queued parameter count 17", 4925, 4, 17},
        {"queued flag 2", 4929, 4, 2},
        {"CDF2 tag", cdf2, 4, 0x31464443},
        {"ring read index 8", cdf2 + 4, 4, 8},
        {"ring write index -1", cdf2 + 8, 4, -1},
        {"waiting slot 8", cdf2 + 12, 4, 8},
        {"waiting delivery 502", cdf2 + 16, 4, 502},
        {"slot 3 size 2,341", cdf2 + 20 + 3 * 2348 + 2344, 4, 2341},
        {"slot 5 consumed -1", cdf2 + 20 + 5 * 2348 + 2340, 4, -1},
        {"slot 0 consumed past its size", cdf2 + 20 + 2340, 4, 2341},
        {"CDF3 tag", 23739, 4, 0},
        {"Setloc pending 2", 23743, 1, 2},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Bytes bad = good;
        if (row.width == 1)
            bad[row.offset] = uint8_t(row.value);
        else
            put_i32(bad, row.offset, row.value);
        // The live drive gets mode 0x20 while the blob holds 0x80, so even a partly applied blob
        // would make the comparison with live fail.
        cdrom_init(fixture("drive.iso").c_str());
        ask(0x0E, {0x20});
        const Bytes live = blob();
        EXPECT_EQ(cdrom_snapshot_validate(bad.data(), uint32_t(bad.size())), 0);
        EXPECT_EQ(cdrom_snapshot_read(bad.data(), uint32_t(bad.size())), 0);
        EXPECT_EQ(blob(), live) << "the drive is untouched";
    }
    // Only 4,935, 23,739 and 23,744 bytes are accepted; these sizes lie beside those lengths, plus
    // zero.
    for (uint32_t size : {0u, 4934u, 4936u, 23738u, 23740u, 23745u})
        EXPECT_EQ(cdrom_snapshot_read(good.data(), size), 0) << size;
    EXPECT_EQ(cdrom_snapshot_read(nullptr, 23744), 0);
    // The unmodified blob is accepted last, which shows that each refusal above came from the
    // changed field or size and not from the blob itself.
    EXPECT_EQ(cdrom_snapshot_read(good.data(), uint32_t(good.size())), 1);
}

// The XA history holds 16-bit samples: the extremes a decoder can leave there restore.
TEST_F(Snapshot, XaHistoryAtTheSampleExtremesRestores)
{
    Bytes b = blob();
    // These are the inner neighbours of 32,768 and -32,769, which the table above expects to be
    // refused.
    const int32_t hist[4] = {32767, -32768, -32768, 32767};
    for (int i = 0; i < 4; ++i)
        put_i32(b, 4860 + 4 * size_t(i), hist[i]);
    ASSERT_EQ(cdrom_snapshot_read(b.data(), uint32_t(b.size())), 1);
    const Bytes back = blob();
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(i32_at(back, 4860 + 4 * size_t(i)), hist[i]) << "history word " << i;
}

} // namespace

// Read streaming: ReadN delivers the sectors of a genisoimage disc (and of its raw Mode 2 form) one
// data-ready interrupt at a time, to DMA channel 3 or the data register, with the first sector after
// two sector periods, the period set by the mode and the speed settings, and unread sectors that the
// ring overwrites counted as dropped.
#include "cdrom_harness.h"

namespace {

using cdrom_test::Drive;
using cdrom_test::file_bytes;
using cdrom_test::fixture;
using Bytes = std::vector<uint8_t>;

class Stream : public Drive {
protected:
    Bytes iso;

    void SetUp() override
    {
        Drive::SetUp();
        mount(fixture("drive.iso"));
        enable_dma3();
        iso = file_bytes(fixture("drive.iso"));
        // iso_sector slices the vector without a bounds check, so a short image has to fail here
        // and not read past its end.
        ASSERT_GT(iso.size(), 40u * 2048);
    }

    // Copies n bytes at an offset from the start of RAM; the caller keeps addr + n within it.
    Bytes ram(uint32_t addr, size_t n) const
    {
        const uint8_t *p = memory_get_ram_ptr() + addr;
        return Bytes(p, p + n);
    }

    // Sector lba occupies bytes lba * 2048 up to (lba + 1) * 2048 of the cooked image, so sector
    // 16 is bytes 32,768 to 34,815.
    Bytes iso_sector(int32_t lba) const { return Bytes(iso.begin() + lba * 2048, iso.begin() + (lba + 1) * 2048); }

    // Takes the sector of the data-ready interrupt just seen into the CPU's data FIFO.
    static void want_data()
    {
        // Index 0 makes register 3 the request register. Writing 0x00 first empties the FIFO of an
        // earlier sector's leftovers, and 0x80 then requests the current one.
        w(0, 0);
        w(3, 0x00);
        w(3, 0x80);
    }
};

TEST_F(Stream, ReadNDeliversTheDiscSectorsThroughDma)
{
    setloc(16);
    // Taken before ReadN is sent, because the first sector's delay is measured from the command.
    const uint64_t start = now();
    EXPECT_EQ(ask(0x06), (Bytes{0x22})) << "status with the reading bit";
    uint64_t last = 0;
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(run_until_flag(2000000), 1);
        const uint64_t at = now();
        if (i == 0) {
            EXPECT_GE(at, start + 903168 - 1) << "two single-speed periods";
            EXPECT_LE(at, start + 903168);
        } else {
            // Later sectors are exactly one single-speed period apart: 33,868,800 cycles / 75
            // sectors = 451,584.
            EXPECT_EQ(at - last, 451584u);
        }
        last = at;
        EXPECT_EQ(response(), (Bytes{0x22}));
        ack();
        want_data();
        // 512 words are the 2,048 bytes of one sector, and each sector gets its own 2 KB of RAM,
        // so a late or repeated transfer cannot hide behind the next one.
        dma_in(0x10000 + uint32_t(i) * 2048, 512);
        // Bit 24 of the channel control register is the start/busy bit, which clears when the
        // transfer ends.
        EXPECT_EQ(dma_read(cdrom_test::kDmaChcr3) & 0x01000000u, 0u) << "transfer completed";
        EXPECT_EQ(ram(0x10000 + uint32_t(i) * 2048, 2048), iso_sector(16 + i));
    }
    EXPECT_EQ(ask(0x09), (Bytes{0x02})) << "Pause: reading bit cleared";
    EXPECT_EQ(next(3000000).first, 2);
    CdromDebugSnapshot snap;
    cdrom_debug_snapshot(&snap);
    // Each sector was acknowledged and taken before the next arrived, so neither counter may have
    // moved.
    EXPECT_EQ(snap.ring_dropped, 0u);
    EXPECT_EQ(snap.int1_lost, 0u);
}

TEST_F(Stream, TheCpuReadsTheDataRegister)
{
    setloc(20);
    ask(0x06);
    ASSERT_EQ(run_until_flag(2000000), 1);
    ack();
    EXPECT_EQ(r(0) & 0x40, 0) << "no data before the request";
    want_data();
    Bytes got;
    // Bit 0x40 reports bytes left in the data FIFO. The limit of 4,000 ends the loop if the bit
    // never clears, and the comparison then fails instead of hanging.
    while ((r(0) & 0x40) && got.size() < 4000)
        got.push_back(r(2));
    EXPECT_EQ(got, iso_sector(20));
    EXPECT_EQ(r(2), 0) << "an empty FIFO reads 0";
}

TEST_F(Stream, DmaWordsNeedTheRequestBit)
{
    setloc(16);
    ask(0x06);
    ASSERT_EQ(run_until_flag(2000000), 1);
    ack();
    want_data();
    EXPECT_EQ(cdrom_dma_ready(), 1);
    const Bytes want = iso_sector(16);
    const uint32_t w0 = want[0] | want[1] << 8 | want[2] << 16 | uint32_t(want[3]) << 24;
    EXPECT_EQ(cdrom_dma_read(), w0);
    // want_data left the index at 0, so this write reaches the request register. 511 of the
    // sector's 512 words are still unread, yet none may be offered afterwards.
    cdrom_write(0x1F801803, 0x00);
    EXPECT_EQ(cdrom_dma_ready(), 0);
    EXPECT_EQ(cdrom_dma_read(), 0u);
    CdromDebugSnapshot snap;
    cdrom_debug_snapshot(&snap);
    EXPECT_EQ(snap.fifo_size, 0) << "clearing the request bit empties the FIFO";
}

TEST_F(Stream, SectorSizeFollowsTheModeAndTheImage)
{
    const Bytes raw = file_bytes(fixture("drive.bin"));
    struct Row {
        const char *what;
        const char *disc;
        uint8_t mode;
        Bytes want;
    };
    const int32_t lba = 17;
    // Sector 17 is 17 + 150 = 167 frames: 0 minutes, 2 seconds, 17 frames. The expected header is
    // therefore 00 02 17 and mode 02, padded with zeros to 12 bytes, and the 2,048 data bytes
    // bring it to 2,060.
    Bytes cooked_2060 = {bcd((lba + 150) / 4500), bcd((lba + 150) / 75 % 60), bcd((lba + 150) % 75), 0x02};
    cooked_2060.resize(12, 0);
    const Bytes user = iso_sector(lba);
    cooked_2060.insert(cooked_2060.end(), user.begin(), user.end());
    const Row rows[] = {
        {"raw image, 2,048 bytes: user data at raw byte 24", "drive.cue", 0x00,
         Bytes(raw.begin() + lba * 2352 + 24, raw.begin() + lba * 2352 + 2072)},
        {"raw image, 2,340 bytes: raw bytes 12..2351", "drive.cue", 0x20,
         Bytes(raw.begin() + lba * 2352 + 12, raw.begin() + (lba + 1) * 2352)},
        {"cooked image, 2,340 mode: header, 0x02, zeros, data", "drive.iso", 0x20, cooked_2060},
        {"cooked image, 2,048 bytes", "drive.iso", 0x00, user},
        {"CHD, 2,340 bytes", "drive.chd", 0x20, Bytes(raw.begin() + lba * 2352 + 12, raw.begin() + (lba + 1) * 2352)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Each row restarts the drive with its own disc, so neither the mode nor buffered sectors
        // carry over from the row before.
        cdrom_init(fixture(row.disc).c_str());
        ask(0x0E, {row.mode});
        setloc(lba);
        ask(0x06);
        ASSERT_EQ(run_until_flag(2000000), 1);
        ack();
        want_data();
        // The count is rounded up to whole words: 2,340 bytes give 585, 2,060 give 515 and 2,048
        // give 512.
        EXPECT_EQ(cdrom_dma_sector_word_count(), (row.want.size() + 3) / 4);
        Bytes got;
        // The inner loop's initializer reads one word, which is then split low byte first. All
        // expected sizes are multiples of four, so no padding bytes appear in got.
        while (cdrom_dma_ready())
            for (int k = 0, word = int(cdrom_dma_read()); k < 4; ++k)
                got.push_back(uint8_t(word >> (8 * k)));
        EXPECT_EQ(got, row.want);
    }
}

TEST_F(Stream, UnreadSectorsOverwriteTheRingAndAreCounted)
{
    setloc(16);
    ask(0x06);
    ASSERT_EQ(run_until_flag(2000000), 1); // sector 1, its INT1 left unacknowledged
    run(8 * 451584);                       // sectors 2..9: the ninth reuses the first slot
    CdromDebugSnapshot snap;
    cdrom_debug_snapshot(&snap);
    // The first sector was 16 and eight more followed, so the last is 24. The ring has 8 slots, so
    // the ninth sector overwrites one that was never read.
    EXPECT_EQ(cdrom_get_delivered_lba(), 16 + 8);
    EXPECT_EQ(snap.ring_dropped, 1u);
    // Eight interrupts arrived behind the unacknowledged one, but only one can wait. Each newer
    // one replaces the one before, so seven are lost and the last survives.
    EXPECT_EQ(snap.int1_pended, 8u);
    EXPECT_EQ(snap.int1_lost, 7u);
    EXPECT_EQ(snap.dataready_waiting, 1);
    ack();
    EXPECT_EQ(flag(), 0) << "the waiting INT1 comes 500 cycles after the acknowledge";
    run(499);
    EXPECT_EQ(flag(), 0);
    run(1);
    EXPECT_EQ(flag(), 1);
    ack();
    want_data();
    Bytes got;
    while (cdrom_dma_ready())
        for (int k = 0, word = int(cdrom_dma_read()); k < 4; ++k)
            got.push_back(uint8_t(word >> (8 * k)));
    EXPECT_EQ(got, iso_sector(24)) << "the newest sector";
}

TEST_F(Stream, SectorPeriodFollowsModeAndSpeed)
{
    struct Row {
        const char *what;
        int divisor, rate;
        uint8_t mode;
        uint64_t first, period;
    };
    // The instant rate divides a 60 Hz frame of 564,480 cycles: 32 sectors a frame give 17,640,
    // while 4,096 would give 137 and is raised to 500. At console speed a divisor shortens the
    // period, 225,792 / 2 = 112,896, and the first sector takes two periods; in instant mode it
    // takes one.
    const Row rows[] = {
        {"single speed", 1, 32, 0x00, 903168, 451584},
        {"double speed", 1, 32, 0x80, 451584, 225792},
        {"divisor 2, double speed", 2, 32, 0x80, 225792, 112896},
        {"divisor 4, double speed", 4, 32, 0x80, 112896, 56448},
        {"instant, 32 a frame", 0, 32, 0x00, 17640, 17640},
        {"instant, 4,096 a frame: at least 500", 0, 4096, 0x00, 500, 500},
        {"instant, 1 a frame", 0, 1, 0x00, 564480, 564480},
        {"instant with XA-ADPCM on: console speed", 0, 32, 0x40, 903168, 451584},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Both speed settings are written for every row, since they would otherwise carry over
        // from the previous one.
        cdrom_set_speed(row.divisor);
        cdrom_set_instant_rate(row.rate);
        ask(0x0E, {row.mode});
        setloc(16);
        const uint64_t start = now();
        ask(0x06);
        ASSERT_EQ(run_until_flag(2000000), 1);
        uint64_t last = now();
        EXPECT_GE(last - start + 1, row.first);
        EXPECT_LE(last - start, row.first);
        for (int i = 0; i < 3; ++i) {
            ack();
            want_data();
            while (cdrom_dma_ready())
                cdrom_dma_read();
            ASSERT_EQ(run_until_flag(2000000), 1);
            EXPECT_EQ(now() - last, row.period);
            last = now();
        }
        ack();
        // Pause has to finish before the next row: a ReadN sent during a stream continues it, and
        // the first-sector delay would not be measured.
        ask(0x09);
        next(5000000);
    }
}

TEST_F(Stream, ALongStepDeliversOneSectorAndCarriesTheRemainder)
{
    setloc(16);
    ask(0x06);
    // This covers exactly three sectors: the first after two periods and two more after one each,
    // 1,806,336 cycles in all.
    const uint32_t n = 903168 + 2 * 451584;
    // The global clock and the drive are moved by hand in a single step. One call delivers at most
    // one sector, so the two others become due on the one-cycle calls that follow.
    psx_cycle_count += n;
    cdrom_advance(n);
    EXPECT_EQ(cdrom_get_delivered_lba(), 16);
    psx_cycle_count += 1;
    cdrom_advance(1);
    EXPECT_EQ(cdrom_get_delivered_lba(), 17) << "the next one follows at once";
    psx_cycle_count += 1;
    cdrom_advance(1);
    EXPECT_EQ(cdrom_get_delivered_lba(), 18);
    psx_cycle_count += 1;
    cdrom_advance(1);
    EXPECT_EQ(cdrom_get_delivered_lba(), 18) << "the remainder is used up";
}

TEST_F(Stream, ReadNDuringAStreamKeepsIt)
{
    setloc(16);
    ask(0x06);
    ASSERT_EQ(run_until_flag(2000000), 1);
    ack();
    // No Setloc comes before this second ReadN; a restart would deliver sector 16 again instead of
    // 17.
    EXPECT_EQ(ask(0x06), (Bytes{0x22}));
    ASSERT_EQ(run_until_flag(2000000), 1);
    ack();
    EXPECT_EQ(cdrom_get_delivered_lba(), 17) << "the stream went on from where it was";
}

TEST_F(Stream, GetlocLReportsTheLastSectorHeader)
{
    // The raw image is mounted because the expected reply includes the subheader bytes stored in
    // it.
    cdrom_init(fixture("drive.cue").c_str());
    // Sector 16 is frame 166, or 2 seconds and 16 frames, which gives the 00 02 16 at the start of
    // the expected reply.
    setloc(16);
    ask(0x06);
    ASSERT_EQ(run_until_flag(2000000), 1);
    ack();
    // Mode 2 Form 1 with the subheader our raw image writes: file 0, channel 0, submode 0x08, coding 0.
    EXPECT_EQ(ask(0x10), (Bytes{0x00, 0x02, 0x16, 0x02, 0x00, 0x00, 0x08, 0x00}));
}

} // namespace

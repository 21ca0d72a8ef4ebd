// CD-DA on a cue sheet with a data track and two audio tracks: the table of contents commands,
// Play pushing each sector's 588 frames into the SPU's CD input, position reports every ten frames
// (relative ones marked with bit 0x80), GetlocP while playing, and the data end at the last track.
#include "cdrom_harness.h"

namespace {

using cdrom_test::Drive;
using cdrom_test::file_bytes;
using cdrom_test::fixture;
using cdrom_test::g_audio;
using Bytes = std::vector<uint8_t>;

class Cdda : public Drive {
protected:
    int32_t data_sectors = 0; // track 2 starts here, track 3 300 sectors later, the lead-out 300 after
    Bytes bin;

    void SetUp() override
    {
        Drive::SetUp();
        mount(fixture("cdda.cue"));
        bin = file_bytes(fixture("cdda.bin"));
        data_sectors = int32_t(file_bytes(fixture("drive.iso")).size() / 2048);
    }

    Bytes msf(int32_t lba) const
    {
        const int32_t a = lba + 150;
        return {bcd(a / 4500), bcd(a / 75 % 60), bcd(a % 75)};
    }

    std::vector<int16_t> sector_frames(int32_t lba) const
    {
        std::vector<int16_t> v(588 * 2);
        std::memcpy(v.data(), bin.data() + size_t(lba) * 2352, 2352);
        return v;
    }

    uint16_t peak(int32_t lba) const
    {
        int p = 0;
        for (int16_t s : sector_frames(lba))
            p = std::max(p, std::abs(int(s)));
        return uint16_t(std::min(p, 0x7FFF));
    }
};

TEST_F(Cdda, TableOfContents)
{
    EXPECT_EQ(ask(0x13), (Bytes{0x02, 0x01, 0x03}));
    const int32_t t2 = data_sectors, t3 = data_sectors + 300, out = data_sectors + 600;
    struct Row {
        uint8_t track;
        int32_t lba;
    };
    for (const Row &row : {Row{0x02, t2}, Row{0x03, t3}, Row{0x00, out}, Row{0xAA, out}, Row{0x01, 0}}) {
        SCOPED_TRACE(int(row.track));
        const Bytes m = msf(row.lba);
        EXPECT_EQ(ask(0x14, {row.track}), (Bytes{0x02, m[0], m[1]}));
    }
    EXPECT_EQ(ask(0x03, {0x01}, 5), (Bytes{0x03, 0x10})) << "track 1 is data";
    EXPECT_EQ(ask(0x03, {0x04}, 5), (Bytes{0x03, 0x10})) << "no track 4";
}

TEST_F(Cdda, PlayPushesSectorsAndReportsThePosition)
{
    ask(0x0E, {0x04}); // report
    EXPECT_EQ(ask(0x03, {0x02}), (Bytes{0x82}));
    std::vector<Bytes> reports;
    for (int i = 0; i < 4; ++i) {
        const auto e = next(20 * 451584);
        ASSERT_EQ(e.first, 1);
        reports.push_back(e.second);
    }
    const int32_t t2 = data_sectors;
    // The first report falls on the first sector whose frame number is a multiple of ten.
    int32_t lba = t2;
    while ((lba + 150) % 75 % 10)
        ++lba;
    for (const Bytes &rep : reports) {
        SCOPED_TRACE(lba);
        ASSERT_EQ(rep.size(), 8u);
        EXPECT_EQ(rep[0], 0x82);
        EXPECT_EQ(rep[1], 0x02) << "track";
        EXPECT_EQ(rep[2], 0x01) << "index";
        const int32_t frame = (lba + 150) % 75;
        const Bytes pos = (frame / 10) % 2 ? msf(lba - t2 - 150) : msf(lba);
        EXPECT_EQ(rep[3], pos[0]);
        EXPECT_EQ(rep[4], (frame / 10) % 2 ? uint8_t(pos[1] | 0x80) : pos[1]);
        EXPECT_EQ(rep[5], pos[2]);
        EXPECT_EQ(rep[6] | rep[7] << 8, peak(lba));
        lba += 10;
    }
    const Bytes where = ask(0x11);
    ASSERT_EQ(where.size(), 8u);
    EXPECT_EQ(where[0], 0x02);
    EXPECT_EQ(where[1], 0x01);

    ASSERT_GE(g_audio.pushes.size(), size_t(lba - 10 - t2));
    for (size_t i = 0; i < g_audio.pushes.size(); ++i) {
        ASSERT_EQ(g_audio.pushes[i], 588);
        const std::vector<int16_t> want = sector_frames(t2 + int32_t(i));
        ASSERT_TRUE(std::equal(want.begin(), want.end(), g_audio.frames.begin() + long(i * 1176))) << "sector " << i;
    }
    EXPECT_EQ(ask(0x09), (Bytes{0x02})) << "Pause stops play";
}

TEST_F(Cdda, LastTrackEndsWithDataEnd)
{
    const int32_t end = data_sectors + 600;
    setloc(end - 5);
    EXPECT_EQ(ask(0x03), (Bytes{0x82})) << "no track given: play from the Setloc position";
    const auto e = next(20 * 451584);
    EXPECT_EQ(e.first, 4);
    EXPECT_EQ(e.second, (Bytes{0x02}));
    EXPECT_EQ(g_audio.pushes.size(), 5u);
    EXPECT_EQ(ask(0x01), (Bytes{0x02})) << "not playing any more";
}

TEST_F(Cdda, MuteGivesSilence)
{
    ask(0x0B);
    ask(0x03, {0x03});
    run(3 * 451584);
    ASSERT_FALSE(g_audio.pushes.empty());
    for (int16_t s : g_audio.frames)
        ASSERT_EQ(s, 0);
}

} // namespace

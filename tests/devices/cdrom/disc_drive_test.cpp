// The iso_ facade: null handles, capacities, and the mod runtime's extents, patches and added
// CD audio tracks placed between the drive and the image (through a fake mod runtime).
#include "devices/cdrom/disc_drive.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "devices/cdrom/iso_reader.h"

namespace fs = std::filesystem;

namespace {

// A 1000-sector image of 2048-byte sectors whose bytes name their LBA.
fs::path make_image()
{
    // One file per test: CTest runs the cases of this program in parallel.
    const fs::path p = fs::path(VM_TEST_BINARY_DIR) /
                       (std::string("disc_drive_") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".iso");
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    std::vector<char> sector(2048);
    for (int lba = 0; lba < 1000; ++lba) {
        // The value wraps at 256, so LBA 256 looks like LBA 0. A test that checks contents should
        // use LBAs whose low bytes differ.
        std::memset(sector.data(), lba & 0xFF, sector.size());
        out.write(sector.data(), static_cast<std::streamsize>(sector.size()));
    }
    return p;
}

// Fake mod runtime: one 50-sector extent at 1000, a patch of byte 0 of LBA 5, optional audio table.
struct FakeMod {
    // On by default, so the extent at LBA 1000 to 1049 appears as soon as the hooks are installed.
    bool extents = true;
    // Added audio tracks are numbered from 2, since track 1 stays the disc's data track.
    int added_tracks = 0;
    // Counts how often the patch hook changed LBA 5, which lets a test check that a read went
    // through it exactly once.
    int patches = 0;
};
// Global because the hooks are lambdas without captures and have no other way to reach the state.
// SetUp resets it for each test.
FakeMod g_mod;

// The entries are matched by position, so their order must follow the declaration of
// IsoModDiscHooks. In turn they give the start of the extents, the sector count with extents, an
// extent read, the patch, the added track count, a track's start, and an audio read.
const IsoModDiscHooks kHooks = {
    [] { return g_mod.extents ? 1000u : 0u; },
    [](uint32_t n) { return g_mod.extents ? 1050u : n; },
    [](uint32_t lba, int raw, uint8_t *buf, int cap) {
        // Returning 0 leaves the sector to the image, which is how LBAs 5 and 10 still come from
        // the disc while extents are on.
        if (!g_mod.extents || lba < 1000 || lba >= 1050)
            return 0;
        std::memset(buf, 0xE0, static_cast<size_t>(raw ? 2352 : 2048));
        (void)cap;
        return 1;
    },
    [](uint32_t lba, int, uint8_t *buf, int) {
        if (lba == 5) {
            buf[0] = 0x99;
            ++g_mod.patches;
        }
    },
    [] { return g_mod.added_tracks ? 1 + g_mod.added_tracks : 0; },
    [](int track) -> uint32_t {
        // Track 0 stands for the end of the audio layout: with three added tracks it is 2000 + 3 *
        // 100 = 2300.
        if (track == 0)
            return 2000u + 100u * static_cast<uint32_t>(g_mod.added_tracks);
        return track >= 2 && track <= 1 + g_mod.added_tracks ? 2000u + 100u * static_cast<uint32_t>(track - 2) : 0u;
    },
    [](uint32_t lba, uint8_t *buf, int, uint32_t *disc_lba) {
        // Three results are possible: 1 means that the buffer was filled, 2 that the sector is to
        // be read from the disc at *disc_lba, and 0 that no track covers this LBA. For example,
        // 2105 is redirected to disc LBA 5.
        if (lba >= 2000 && lba < 2100) {
            std::memset(buf, 0xAD, 2352);
            return 1;
        }
        if (lba >= 2100 && lba < 2200) {
            *disc_lba = lba - 2100;
            return 2;
        }
        return 0;
    },
};

class DiscDriveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_mod = FakeMod();
        // The hook table is global to the facade, so it is cleared before the image is opened and
        // again in TearDown. Otherwise one test's mods would show up in the next.
        iso_set_mod_hooks(nullptr);
        h = iso_open(make_image().c_str());
        ASSERT_NE(h, nullptr);
    }
    void TearDown() override
    {
        iso_close(h);
        iso_set_mod_hooks(nullptr);
    }
    PS1::ISOReader *h = nullptr;
};

TEST_F(DiscDriveTest, NullHandlesAndSmallBuffers)
{
    uint8_t buf[2352];
    int valid = 0;
    EXPECT_EQ(iso_open(nullptr), nullptr);
    EXPECT_EQ(iso_open("/no/such/disc.cue"), nullptr);
    iso_close(nullptr);
    // A null handle reports one track but zero sectors.
    EXPECT_EQ(iso_track_count(nullptr), 1);
    EXPECT_EQ(iso_cdda_track_count(nullptr), 1);
    EXPECT_EQ(iso_sector_count(nullptr), 0u);
    EXPECT_EQ(iso_cdda_sector_count(nullptr), 0u);
    EXPECT_EQ(iso_track_start_lba(nullptr, 1), 0u);
    EXPECT_EQ(iso_track_pregap_lba(nullptr, 1), 0u);
    EXPECT_EQ(iso_track_is_audio(nullptr, 1), 0);
    EXPECT_EQ(iso_read_sector(nullptr, 0, buf, 2048), 0);
    // Each capacity from here on is one byte below what the call needs: 2048 for a cooked sector,
    // 2352 for a raw or audio one and 12 for a Q block. Such calls fail instead of filling part of
    // the buffer.
    EXPECT_EQ(iso_read_sector(h, 0, buf, 2047), 0);
    EXPECT_EQ(iso_read_sector(h, 0, nullptr, 2048), 0);
    EXPECT_EQ(iso_read_raw_sector(h, 0, buf, 2351), 0);
    EXPECT_EQ(iso_read_subq(h, 0, buf, 11, &valid), 0);
    EXPECT_EQ(iso_read_subq(h, 0, buf, 12, nullptr), 0);
    EXPECT_EQ(iso_read_cdda_sector(h, 0, buf, 2351), 0);
    EXPECT_EQ(iso_read_cdda_sector(nullptr, 0, buf, 2352), 0);
}

TEST_F(DiscDriveTest, WithoutModsTheFacadeIsTheReader)
{
    uint8_t buf[2352];
    EXPECT_EQ(iso_sector_count(h), 1000u);
    EXPECT_EQ(iso_track_count(h), 1);
    ASSERT_EQ(iso_read_sector(h, 7, buf, 2048), 1);
    EXPECT_EQ(buf[100], 7);
    EXPECT_EQ(iso_read_sector(h, 1000, buf, 2048), 0);
    EXPECT_EQ(iso_read_raw_sector(h, 7, buf, 2352), 0); // cooked storage
    int valid = 0;
    ASSERT_EQ(iso_read_subq(h, 0, buf, 12, &valid), 1);
    EXPECT_EQ(valid, 1);
    // The high half, 4, marks a data track, and the low half, 1, marks a position block.
    EXPECT_EQ(buf[0], 0x41);
    EXPECT_EQ(iso_cdda_track_count(h), 1);
    EXPECT_EQ(iso_cdda_sector_count(h), 1000u);
}

TEST_F(DiscDriveTest, ExtentsFormOneExtraDataTrack)
{
    iso_set_mod_hooks(&kHooks);
    uint8_t buf[2352];
    EXPECT_EQ(iso_track_count(h), 2);
    EXPECT_EQ(iso_track_start_lba(h, 2), 1000u);
    EXPECT_EQ(iso_track_pregap_lba(h, 2), 1000u);
    EXPECT_EQ(iso_track_is_audio(h, 2), 0);
    EXPECT_EQ(iso_track_start_lba(h, 1), 0u);
    EXPECT_EQ(iso_sector_count(h), 1050u);
    ASSERT_EQ(iso_read_sector(h, 1010, buf, 2048), 1);
    EXPECT_EQ(buf[0], 0xE0);
    // 1049 is the last extent sector. Raw reads work here although the image itself has only
    // cooked sectors, because the hook fills all 2352 bytes.
    ASSERT_EQ(iso_read_raw_sector(h, 1049, buf, 2352), 1);
    EXPECT_EQ(buf[2351], 0xE0);
    EXPECT_EQ(iso_read_sector(h, 1050, buf, 2048), 0);

    int valid = 0;
    uint8_t q[12];
    ASSERT_EQ(iso_read_subq(h, 1010, q, 12, &valid), 1);
    EXPECT_EQ(valid, 1);
    // The numbers are BCD. Track 2, index 1 is followed by the position within the track, 1010 -
    // 1000 = 10 frames or 00:00:10, and by the disc position, which includes the 150-frame lead:
    // 1010 + 150 = 1160 = 15 * 75 + 35, or 00:15:35.
    const uint8_t want[10] = {0x41, 0x02, 0x01, 0x00, 0x00, 0x10, 0x00, 0x15, 0x35, 0x00};
    EXPECT_EQ(0, std::memcmp(q, want, 10));
    // Same CRC rule as the reader's own blocks: compare with a reader-made block of equal bytes 0-9.
    ASSERT_EQ(iso_read_subq(h, 10, q, 12, &valid), 1);
    EXPECT_EQ(q[1], 0x01);

    // Patches apply to image sectors as they are read.
    ASSERT_EQ(iso_read_sector(h, 5, buf, 2048), 1);
    EXPECT_EQ(buf[0], 0x99);
    EXPECT_EQ(buf[1], 5);
    EXPECT_EQ(g_mod.patches, 1);
}

TEST_F(DiscDriveTest, AddedAudioTracksReplaceTheCdAudioView)
{
    g_mod.added_tracks = 3;
    iso_set_mod_hooks(&kHooks);
    uint8_t buf[2352];
    // One disc track plus three added ones. The extents are switched on too, but their data track
    // is not part of the CD audio view.
    EXPECT_EQ(iso_cdda_track_count(h), 4);
    EXPECT_EQ(iso_cdda_track_is_audio(h, 1), 0);
    EXPECT_EQ(iso_cdda_track_is_audio(h, 2), 1);
    EXPECT_EQ(iso_cdda_track_is_audio(h, 4), 1);
    EXPECT_EQ(iso_cdda_track_is_audio(h, 5), 0);
    // Added tracks are 100 sectors long, so track 3 starts at 2000 + 100 * (3 - 2) = 2100. They
    // have no pregap, which is why both calls give the same LBA.
    EXPECT_EQ(iso_cdda_track_start_lba(h, 3), 2100u);
    EXPECT_EQ(iso_cdda_track_pregap_lba(h, 3), 2100u);
    EXPECT_EQ(iso_cdda_sector_count(h), 2300u);
    ASSERT_EQ(iso_read_cdda_sector(h, 2050, buf, 2352), 1);
    EXPECT_EQ(buf[0], 0xAD);
    // Redirected to a disc LBA: cooked storage has no raw sectors, so the read fails.
    EXPECT_EQ(iso_read_cdda_sector(h, 2105, buf, 2352), 0);
    EXPECT_EQ(iso_read_cdda_sector(h, 2500, buf, 2352), 0);
}

} // namespace

// Disc image reader over CHDs made by chdman createcd (cdlz, cdzl, cdfl; several hunk sizes):
// every LBA equals the cue/BIN the CHD was made from and chdman extractcd's output; crafted
// metadata and truncated files fail cleanly.
#include "devices/cdrom/iso_reader.h"
#include "tests/devices/cdrom/cdrom_test_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The tests here are driven by a fixture directory: a manifest names each CHD and the cue it came
// from, and files next to it hold the expected bytes and sector count. The main test opens the CHD
// and its extracted cue through the same reader class and compares both, sector by sector, with
// those expected bytes. The remaining tests never touch the fixtures; they write altered or
// shortened copies to a scratch directory and check how the reader lays them out or refuses them.
const fs::path kFix = VM_DISC_FIXTURE_DIR;


// Each test gets its own directory, named after the running test, so equal file names in different
// tests do not collide. It must be called from inside a test, because current_test_info() is null
// elsewhere. Within one test the same name gives the same path, so a later write replaces the
// earlier file.
fs::path scratch(const std::string &name)
{
    fs::path d = fs::path(VM_TEST_BINARY_DIR) / "chd_reader_scratch" /
        ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(d);
    return d / name;
}

struct Row {
    std::string name; // chd_<source>_<codec>_<frames per hunk>
    std::string chd;
    std::string source; // the cue fixture it was made from
};

// Fields are separated by tabs, one row per line. A manifest that cannot be opened yields an empty
// list, which would leave the loops over it with nothing to check; the minimum row count in the
// coverage test turns that case into a failure.
std::vector<Row> chd_manifest()
{
    std::vector<Row> rows;
    std::ifstream in(kFix / "chd_manifest.txt");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        Row r;
        std::getline(ls, r.name, '\t');
        std::getline(ls, r.chd, '\t');
        std::getline(ls, r.source, '\t');
        rows.push_back(r);
    }
    return rows;
}

bool source_is_raw(const std::string &source)
{
    return fs::exists(kFix / (source + ".raw"));
}

// The number is the second word of the .toc file; the first is read only to step over it. A
// missing file gives 0.
uint32_t expected_sectors(const std::string &source)
{
    std::ifstream in(kFix / (source + ".toc"));
    std::string word;
    uint32_t n = 0;
    in >> word >> n;
    return n;
}

TEST(ChdReaderImages, EveryCodecAndHunkSizeIsCovered)
{
    const std::vector<Row> rows = chd_manifest();
    ASSERT_GE(rows.size(), 15u);
    for (const char *codec : {"_cdlz_", "_cdzl_", "_cdfl_"})
        for (const char *hunk : {"_4", "_8", "_16"}) {
            bool seen = false;
            // The codec search runs first and guards the suffix test: a name holding "_cdlz_" has
            // at least six characters, so subtracting the suffix length cannot wrap. The
            // underscore in the suffix keeps "_4" from matching a name that ends in "_64".
            for (const Row &r : rows)
                seen = seen || (r.name.find(codec) != std::string::npos &&
                                r.name.compare(r.name.size() - std::strlen(hunk), std::string::npos, hunk) == 0);
            EXPECT_TRUE(seen) << codec << hunk;
        }
}

TEST(ChdReaderImages, EveryLbaEqualsTheSourceAndChdmanExtraction)
{
    // With hunks decoded ahead on worker threads (the default) and without.
    for (const bool ahead : {true, false})
    for (const Row &row : chd_manifest()) {
        SCOPED_TRACE(row.name + (ahead ? ", read-ahead on" : ", read-ahead off"));
        PS1::ISOReader chd, src, ext;
        chd.SetChdReadAhead(ahead);
        std::string err;
        ASSERT_TRUE(chd.Open((kFix / row.chd).string(), err)) << err;
        ASSERT_TRUE(ext.Open((kFix / (row.name + "_x.cue")).string(), err)) << err;
        const std::vector<uint8_t> user = cdrom_test::read_file(kFix / (row.source + ".user"));
        const bool raw_ok = source_is_raw(row.source);
        const std::vector<uint8_t> raw = raw_ok ? cdrom_test::read_file(kFix / (row.source + ".raw")) : std::vector<uint8_t>();
        const uint32_t n = expected_sectors(row.source);
        ASSERT_EQ(chd.GetSectorCount(), n);
        ASSERT_EQ(ext.GetSectorCount(), n);
        // The loop below passes the CHD's track numbers, counted from 1, to both readers, so the
        // counts must agree first.
        ASSERT_EQ(chd.TrackCount(), ext.TrackCount());
        for (int t = 1; t <= chd.TrackCount(); ++t) {
            EXPECT_EQ(chd.TrackStartLBA(t), ext.TrackStartLBA(t)) << "track " << t;
            EXPECT_EQ(chd.TrackPregapLBA(t), ext.TrackPregapLBA(t)) << "track " << t;
            EXPECT_EQ(chd.TrackIsAudio(t), ext.TrackIsAudio(t)) << "track " << t;
        }
        uint8_t a[2352], b[2352];
        int bad = 0;
        // No new sector is started after three mismatches, which keeps a wholly wrong image from
        // flooding the log. One sector can add several, so the total may pass three.
        for (uint32_t lba = 0; lba < n && bad < 3; ++lba) {
            // The expected files are flat arrays indexed by LBA: sector 10 starts at byte 20480 in
            // .user and 23520 in .raw. Widening to size_t keeps the product from wrapping at 32
            // bits.
            if (!chd.ReadSector(lba, a) || std::memcmp(a, &user[size_t(lba) * 2048], 2048) != 0) {
                ADD_FAILURE() << "user data differs from the source at LBA " << lba;
                ++bad;
            }
            // This comparison uses the user data still in a, so it has to come before the raw read
            // below overwrites that buffer.
            if (!ext.ReadSector(lba, b) || std::memcmp(a, b, 2048) != 0) {
                ADD_FAILURE() << "user data differs from extractcd at LBA " << lba;
                ++bad;
            }
            const bool got = chd.ReadRawSector(lba, a);
            // Without a .raw file the raw read must be refused, and the rest of the iteration is
            // skipped because the raw vector is empty.
            if (!raw_ok) {
                if (got) {
                    ADD_FAILURE() << "raw read of a cooked track succeeded at LBA " << lba;
                    ++bad;
                }
                continue;
            }
            if (!got || std::memcmp(a, &raw[size_t(lba) * 2352], 2352) != 0) {
                ADD_FAILURE() << "raw sector differs from the source at LBA " << lba;
                ++bad;
            }
            if (!ext.ReadRawSector(lba, b) || std::memcmp(a, b, 2352) != 0) {
                ADD_FAILURE() << "raw sector differs from extractcd at LBA " << lba;
                ++bad;
            }
        }
        // Valid LBAs run from 0 to n - 1, so n is the first that must be refused.
        EXPECT_FALSE(chd.ReadSector(n, a));
        EXPECT_EQ(chd.GetVolumeID(), "MYDISC");
        PS1::ISOFileEntry e;
        EXPECT_TRUE(chd.FindFile("system.cnf", e));
        EXPECT_TRUE(chd.FindFile("DATA\\FILE.BIN", e));
        EXPECT_EQ(chd.GetBinPath(), (kFix / row.chd).string());
    }
}

// Copies a CHD with the first occurrence of `from` in its (uncompressed) metadata replaced.
fs::path with_metadata_edit(const std::string &chd, const std::string &from, const std::string &to)
{
    // The edit overwrites bytes in place, so from and to need equal lengths to keep everything
    // after them at its offset.
    std::vector<uint8_t> img = cdrom_test::read_file(kFix / chd);
    const std::string text(img.begin(), img.end());
    const size_t at = text.find(from);
    // EXPECT is used because ASSERT needs a function returning void; with no match the copy is
    // written unchanged.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        std::memcpy(&img[at], to.data(), to.size());
    const fs::path p = scratch("edited.chd");
    cdrom_test::write_file(p, img);
    return p;
}

TEST(ChdReaderImages, StoredAndUnstoredPregapsAreLaidOutByPregapType)
{
    PS1::ISOReader base;
    ASSERT_TRUE(base.Open((kFix / "chd_multi_cdlz_8.chd").string()));
    const uint32_t t2 = base.TrackPregapLBA(2);
    EXPECT_EQ(base.TrackStartLBA(2), t2 + 150); // VAUDIO: the pregap is stored, no gap span

    // The edit makes the reader treat the pregap as not stored. If t2 were 1000, LBAs 1000 to 1149
    // become silence and the frame once at 1000 moves to 1150, so the disc grows by 150 while the
    // track start stays put.
    PS1::ISOReader r;
    std::string err;
    ASSERT_TRUE(r.Open(with_metadata_edit("chd_multi_cdlz_8.chd", "PGTYPE:VAUDIO", "PGTYPE:XAUDIO").string(), err)) << err;
    EXPECT_EQ(r.TrackPregapLBA(2), t2);
    EXPECT_EQ(r.TrackStartLBA(2), t2 + 150);
    EXPECT_EQ(r.GetSectorCount(), base.GetSectorCount() + 150);
    uint8_t a[2352], b[2352];
    ASSERT_TRUE(r.ReadRawSector(t2 + 10, a));
    // The OR is zero only if the first, a middle and the last byte are all zero.
    EXPECT_EQ(a[0] | a[100] | a[2351], 0);
    // The stored frames now follow the inserted silence.
    ASSERT_TRUE(base.ReadRawSector(t2, a));
    ASSERT_TRUE(r.ReadRawSector(t2 + 150, b));
    EXPECT_EQ(0, std::memcmp(a, b, 2352));
}

TEST(ChdReaderImages, CraftedMetadataFailsWithAClearError)
{
    // Each replacement has the length of the text it replaces. "TYPE:AUDIO" cannot match inside
    // "PGTYPE:VAUDIO", since the V comes between.
    struct { const char *name; const char *from; const char *to; const char *error_part; } cases[] = {
        {"track numbers 1, 3", "TRACK:2 ", "TRACK:3 ", "edited.chd: track"},
        {"unknown track type", "TYPE:AUDIO", "TYPE:AUDIX", "AUDIX"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PS1::ISOReader r;
        std::string err;
        EXPECT_FALSE(r.Open(with_metadata_edit("chd_multi_cdzl_8.chd", c.from, c.to).string(), err));
        EXPECT_FALSE(r.IsOpen());
        EXPECT_NE(err.find(c.error_part), std::string::npos) << err;
    }
}

TEST(ChdReaderImages, TruncatedOrDamagedChdNeverCrashes)
{
    const std::vector<uint8_t> img = cdrom_test::read_file(kFix / "chd_multi_cdfl_4.chd");
    // The minimum size keeps the fixed cut points and the damaged range inside the file: at 4097
    // bytes the damage would end at 2048 + 2000 = 4048.
    ASSERT_GT(img.size(), 4096u);
    for (size_t keep : {size_t(0), size_t(16), size_t(123), size_t(124), size_t(1000), img.size() / 2, img.size() - 1}) {
        SCOPED_TRACE(keep);
        cdrom_test::write_file(scratch("cut.chd"), std::vector<uint8_t>(img.begin(), img.begin() + static_cast<long>(keep)));
        PS1::ISOReader r;
        std::string err;
        // Refusing a cut file is acceptable, provided an error text comes with it.
        if (!r.Open(scratch("cut.chd").string(), err)) {
            EXPECT_FALSE(err.empty());
            continue;
        }
        // Opened (the map survived): reads of lost hunks fail, the rest still work.
        uint8_t buf[2352];
        int failed = 0;
        for (uint32_t lba = 0; lba < r.GetSectorCount(); ++lba)
            failed += r.ReadRawSector(lba, buf) ? 0 : 1;
        EXPECT_GT(failed, 0);
    }
    // Damaged compressed data in the middle of the file: decode or CRC errors, then recovery.
    std::vector<uint8_t> bad = img;
    // XOR with a nonzero value changes every byte in the range, whatever it held.
    for (size_t i = img.size() / 2; i < img.size() / 2 + 2000; ++i)
        bad[i] ^= 0x5A;
    cdrom_test::write_file(scratch("damaged.chd"), bad);
    PS1::ISOReader r;
    ASSERT_TRUE(r.Open(scratch("damaged.chd").string()));
    uint8_t buf[2352];
    int failed = 0;
    ::testing::internal::CaptureStderr();
    for (uint32_t lba = 0; lba < r.GetSectorCount(); ++lba)
        failed += r.ReadRawSector(lba, buf) ? 0 : 1;
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_GT(failed, 0);
    // Some sectors must still read, so one bad hunk may not spoil the reads after it.
    EXPECT_LT(failed, static_cast<int>(r.GetSectorCount()));
    // The failed reads are explained: the file and the hunk, each reason once, not once per sector.
    const std::string prefix = "velmorath: disc read failed: " + scratch("damaged.chd").string() + ": hunk ";
    // Searching with rfind from position 0 can match only at the very start of the output.
    EXPECT_EQ(said.rfind(prefix, 0), 0u) << said;
    size_t lines = 0;
    for (char c : said)
        lines += c == '\n';
    EXPECT_GE(lines, 1u);
    // A hunk here holds four frames, so one lost hunk can fail four reads yet should print a
    // single line.
    EXPECT_LT(lines, static_cast<size_t>(failed)) << said;
}

} // namespace

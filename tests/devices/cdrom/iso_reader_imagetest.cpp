// Disc image reader and ISO9660 access over images made by genisoimage, xorriso and our raw
// sector wrapper: every LBA against the source bytes, the track table, file lookup, and crafted
// or broken copies of those images.
#include "devices/cdrom/iso_reader.h"
#include "tests/devices/cdrom/cdrom_test_files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Checks the disc image reader against prepared fixtures and against damaged input made on the
// spot. The manifest names the images; for each one, side files with the same base name give the
// expected track table and the user and raw bytes of every sector, while the tree folder holds the
// source files for lookups. Later tests patch an in-memory copy of a plain image, or write cue
// sheets that name fixture files by full path, and open the result from a scratch folder, so the
// fixtures stay unchanged.
const fs::path kFix = VM_DISC_FIXTURE_DIR;


void spill_text(const fs::path &p, const std::string &text)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

struct Row {
    std::string name;
    std::string image;
    // Tells whether the image can deliver 2,352-byte sectors. If not, raw reads are required to
    // fail and no .raw side file is loaded.
    bool raw_ok;
};

// Each line holds three tab-separated fields, and just "1" in the third makes raw_ok true. A
// manifest that cannot be opened gives an empty list, not an error.
std::vector<Row> manifest()
{
    std::vector<Row> rows;
    std::ifstream in(kFix / "manifest.txt");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        Row r;
        std::string raw;
        std::getline(ls, r.name, '\t');
        std::getline(ls, r.image, '\t');
        std::getline(ls, raw, '\t');
        r.raw_ok = raw == "1";
        rows.push_back(r);
    }
    return rows;
}

struct Toc {
    uint32_t sectors = 0;
    std::vector<PS1::CDTrack> tracks;
};

// The text is a stream of words: "sectors" is followed by the total, and any other word opens a
// track and is itself dropped, with number, audio flag, start and pregap LBA after it.
Toc load_toc(const std::string &name)
{
    Toc toc;
    std::ifstream in(kFix / (name + ".toc"));
    std::string word;
    while (in >> word) {
        if (word == "sectors") {
            in >> toc.sectors;
            continue;
        }
        PS1::CDTrack t;
        // The flag is stored as a number, so it is read into an int and then turned into a bool.
        int audio;
        in >> t.number >> audio >> t.start_lba >> t.pregap_lba;
        t.audio = audio != 0;
        toc.tracks.push_back(t);
    }
    return toc;
}

// Compares every LBA of an open reader with the expected bytes of fixture `expect`.
void expect_reads_match(PS1::ISOReader &r, const std::string &expect, bool raw_ok)
{
    const Toc toc = load_toc(expect);
    const std::vector<uint8_t> user = cdrom_test::read_file(kFix / (expect + ".user"));
    const std::vector<uint8_t> raw = raw_ok ? cdrom_test::read_file(kFix / (expect + ".raw")) : std::vector<uint8_t>();
    ASSERT_GT(toc.sectors, 16u);
    ASSERT_EQ(r.GetSectorCount(), toc.sectors);
    // The loop below indexes this dump by LBA, so its size has to be right first. LBA 16, for
    // example, is compared with the 2,048 bytes from offset 32,768.
    ASSERT_EQ(user.size(), size_t(toc.sectors) * 2048);
    ASSERT_EQ(r.TrackCount(), static_cast<int>(toc.tracks.size()));
    for (const PS1::CDTrack &t : toc.tracks) {
        EXPECT_EQ(r.TrackStartLBA(t.number), t.start_lba) << "track " << t.number;
        EXPECT_EQ(r.TrackPregapLBA(t.number), t.pregap_lba) << "track " << t.number;
        EXPECT_EQ(r.TrackIsAudio(t.number), t.audio) << "track " << t.number;
    }
    std::vector<uint8_t> buf(2352);
    // Only the first difference of each kind is reported with its LBA; the totals are checked
    // after the loop, so one bad image does not flood the log.
    int bad_user = 0, bad_raw = 0;
    for (uint32_t lba = 0; lba < toc.sectors; ++lba) {
        if (!r.ReadSector(lba, buf.data()) || std::memcmp(buf.data(), &user[size_t(lba) * 2048], 2048) != 0) {
            if (bad_user++ == 0)
                ADD_FAILURE() << "user data differs at LBA " << lba;
        }
        const bool got_raw = r.ReadRawSector(lba, buf.data());
        if (!raw_ok) {
            if (got_raw && bad_raw++ == 0)
                ADD_FAILURE() << "raw read of cooked storage succeeded at LBA " << lba;
            continue;
        }
        if (!got_raw || std::memcmp(buf.data(), &raw[size_t(lba) * 2352], 2352) != 0) {
            if (bad_raw++ == 0)
                ADD_FAILURE() << "raw sector differs at LBA " << lba;
        }
    }
    EXPECT_EQ(bad_user, 0);
    EXPECT_EQ(bad_raw, 0);
    // LBAs start at 0, so the sector count itself is the first one past the end.
    EXPECT_FALSE(r.ReadSector(toc.sectors, buf.data()));
    EXPECT_FALSE(r.ReadRawSector(toc.sectors, buf.data()));
}

// The tests below loop over the manifest and would pass without checking anything if it were
// missing or empty.
TEST(IsoReaderImages, ManifestListsEveryFixtureKind)
{
    EXPECT_GE(manifest().size(), 10u);
}

TEST(IsoReaderImages, EveryLbaReadsBackAsTheSourceBytes)
{
    for (const Row &row : manifest()) {
        SCOPED_TRACE(row.name);
        PS1::ISOReader r;
        std::string err;
        ASSERT_TRUE(r.Open((kFix / row.image).string(), err)) << err;
        expect_reads_match(r, row.name, row.raw_ok);
    }
}

TEST(IsoReaderImages, FilesAreFoundUnderEverySpellingOnEveryImage)
{
    const std::vector<uint8_t> cnf = cdrom_test::read_file(kFix / "tree" / "SYSTEM.CNF");
    const std::vector<uint8_t> file_bin = cdrom_test::read_file(kFix / "tree" / "DATA" / "FILE.BIN");
    for (const Row &row : manifest()) {
        SCOPED_TRACE(row.name);
        PS1::ISOReader r;
        ASSERT_TRUE(r.Open((kFix / row.image).string()));
        EXPECT_EQ(r.GetVolumeID(), "MYDISC");
        // The low 32 bits are the root directory's LBA and the high 32 bits its size in bytes, so
        // more than 2,048 means more than one sector.
        const uint64_t root = r.GetRootDirectory();
        EXPECT_GT(root >> 32, 2048u) << "root directory should span several sectors";

        // Either slash, a leading slash and either case are accepted, but a version suffix such as
        // ";1" in the query is not, and neither is a path two folders deep.
        struct { const char *query; bool found; } cases[] = {
            {"SYSTEM.CNF", true}, {"system.cnf", true}, {"\\SYSTEM.CNF", true}, {"/SYSTEM.CNF", true},
            {"SYSTEM.CNF;1", false}, {"DATA/FILE.BIN", true}, {"data\\file.bin", true},
            {"DATA/SUB/DEEP.BIN", false}, {"F149.DAT", true}, {"NOPE.TXT", false},
        };
        for (const auto &c : cases) {
            PS1::ISOFileEntry e;
            EXPECT_EQ(r.FindFile(c.query, e), c.found) << c.query;
        }
        std::vector<uint8_t> buf(8192, 0xEE);
        // The buffer is larger than the file: the result is the file's size, not the limit passed
        // in. The 4,096-byte read below shows the limit cutting a file short.
        ASSERT_EQ(r.ReadFile("SYSTEM.CNF", buf.data(), buf.size()), cnf.size());
        EXPECT_EQ(0, std::memcmp(buf.data(), cnf.data(), cnf.size()));
        EXPECT_EQ(r.GetFileSize("DATA/FILE.BIN"), file_bin.size());
        ASSERT_EQ(r.ReadFile("DATA/FILE.BIN", buf.data(), 4096), 4096u);
        EXPECT_EQ(0, std::memcmp(buf.data(), file_bin.data(), 4096));
        EXPECT_EQ(r.ReadFile("MISSING", buf.data(), 4096), 0u);
        EXPECT_EQ(r.ReadFile("SYSTEM.CNF", nullptr, 4096), 0u);

        const std::vector<PS1::ISOFileEntry> rootl = r.ListFiles("");
        EXPECT_EQ(rootl.size(), 153u); // SYSTEM.CNF, the boot file, DATA and 150 F files
        const std::vector<PS1::ISOFileEntry> data = r.ListFiles("data");
        ASSERT_EQ(data.size(), 2u);
        EXPECT_TRUE(r.ListFiles("F000.DAT").empty()); // not a directory
        // Neither LBA 0 nor a directory size of 0 gives entries.
        EXPECT_TRUE(r.ListFilesByLBA(0, 2048).empty());
        EXPECT_TRUE(r.ListFilesByLBA(static_cast<uint32_t>(root), 0).empty());
    }
}

TEST(IsoReaderImages, SubchannelQFollowsTheTrackTable)
{
    PS1::ISOReader r;
    ASSERT_TRUE(r.Open((kFix / "Game (Multi).cue").string()));
    const uint32_t t2 = r.TrackStartLBA(2);
    // Bytes are control and address, track, index, time within the track, a zero, then absolute
    // time, in BCD. LBA 0 has the absolute time 00:02:00 because 150 frames are added. In the
    // second row, 85 frames into the track are 1 second and 10 frames, hence 0x01, 0x10; its
    // absolute time depends on where track 2 starts and is filled in below.
    struct { uint32_t lba; uint8_t q[10]; } cases[] = {
        {0, {0x41, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00}},
        {t2 + 85, {0x01, 0x02, 0x01, 0x00, 0x01, 0x10, 0, 0, 0, 0x00}},
    };
    // Absolute time of the second row: LBA + 150 in minutes, seconds, frames.
    const uint32_t abs = t2 + 85 + 150;
    auto bcd = [](uint32_t v) { return static_cast<uint8_t>((v / 10) << 4 | v % 10); };
    cases[1].q[6] = bcd(abs / 4500);
    cases[1].q[7] = bcd(abs / 75 % 60);
    cases[1].q[8] = bcd(abs % 75);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lba);
        uint8_t q[12];
        bool valid = false;
        ASSERT_TRUE(r.ReadSubChannelQ(c.lba, q, &valid));
        EXPECT_TRUE(valid);
        // The last two of the twelve bytes are the checksum, which is checked separately for LBA
        // 0.
        EXPECT_EQ(0, std::memcmp(q, c.q, 10));
    }
    uint8_t q[12];
    bool valid;
    ASSERT_TRUE(r.ReadSubChannelQ(0, q, &valid));
    EXPECT_EQ(q[10], 0x30); // complement of the CRC-16 of bytes 0-9, low byte first
    EXPECT_EQ(q[11], 0x20);
    EXPECT_FALSE(r.ReadSubChannelQ(0, nullptr, &valid));
    EXPECT_FALSE(r.ReadSubChannelQ(0, q, nullptr));
}

TEST(IsoReaderImages, FirstFileIsRawTellsRawFromCooked)
{
    struct { const char *image; bool ok; bool raw; } cases[] = {
        {"m2.bin", true, true}, {"m2.cue", true, true}, {"g_plain.iso", true, false},
        {"iso.cue", true, false}, {"Game (Multi).cue", true, true}, {"missing.bin", false, false},
    };
    for (const auto &c : cases) {
        // Starts as the opposite of the expected answer, so a call that succeeds without writing
        // the result is caught.
        bool raw = !c.raw;
        EXPECT_EQ(PS1::ISOReader::FirstFileIsRaw((kFix / c.image).string(), &raw), c.ok) << c.image;
        if (c.ok) {
            EXPECT_EQ(raw, c.raw) << c.image;
        }
    }
    EXPECT_FALSE(PS1::ISOReader::FirstFileIsRaw((kFix / "m2.bin").string(), nullptr));
}

// --- crafted and broken images --------------------------------------------------------------

fs::path scratch(const std::string &name)
{
    fs::path d = fs::path(VM_TEST_BINARY_DIR) / "iso_reader_scratch" /
        ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(d);
    return d / name;
}

// ISO9660 stores such numbers twice, little-endian and then big-endian. For 0x01020304 the bytes
// become 04 03 02 01 01 02 03 04, so both halves agree whichever one a reader uses.
void put32_both(std::vector<uint8_t> &img, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        img[at + i] = static_cast<uint8_t>(v >> (8 * i));
        img[at + 7 - i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// Offset in a 2048-byte image of the directory record named `name` inside the root directory.
size_t find_root_record(const std::vector<uint8_t> &img, const std::string &name)
{
    const size_t pvd = 16 * 2048;
    uint32_t lba, size;
    // The root directory's record sits at offset 156 of the volume descriptor; its extent LBA is 2
    // bytes in and its size 10 bytes in.
    std::memcpy(&lba, &img[pvd + 158], 4);
    std::memcpy(&size, &img[pvd + 166], 4);
    for (size_t off = size_t(lba) * 2048; off < size_t(lba) * 2048 + size;) {
        const uint8_t len = img[off];
        if (len == 0) {
            // Records do not cross sectors, so a zero length means padding up to the next one:
            // from offset 36,816 the walk goes on at 36,864.
            off = (off / 2048 + 1) * 2048;
            continue;
        }
        // Compares just the start of the identifier, so "SYSTEM.CNF" also finds "SYSTEM.CNF;1".
        // The identifier's length is at byte 32 of the record and its text follows.
        if (std::string(reinterpret_cast<const char *>(&img[off + 33]), img[off + 32]).rfind(name, 0) == 0)
            return off;
        off += len;
    }
    return 0;
}

TEST(IsoReaderImages, CraftedDirectoryRecordsAreRefusedWithoutOverreads)
{
    const std::vector<uint8_t> base = cdrom_test::read_file(kFix / "g_plain.iso");
    ASSERT_GT(base.size(), 40000u);
    const size_t pvd = 16 * 2048;

    struct Case {
        const char *name;
        void (*craft)(std::vector<uint8_t> &);
        // SIZE_MAX leaves the count unchecked, for a case where stepping by a false record length
        // may land inside other records.
        size_t root_entries; // expected ListFiles("") size
        bool cnf_found;
    } cases[] = {
        {"oversized identifier", [](std::vector<uint8_t> &img) {
             // The identifier no longer fits its record, so this entry is lost while the other 152
             // of 153 are still listed.
             img[find_root_record(img, "SYSTEM.CNF") + 32] = 250;
         }, 152, false},
        {"record longer than the directory", [](std::vector<uint8_t> &img) {
             const size_t at = find_root_record(img, "SYSTEM.CNF");
             img[at] = 255;
             // An identifier of 240 bytes from byte 33 ends at 273, past even the enlarged record
             // of 255 bytes.
             img[at + 32] = 240;
         }, SIZE_MAX, false},
        {"huge root size", [](std::vector<uint8_t> &img) { put32_both(img, 16 * 2048 + 166, 0xFFFFFFF0u); }, 0, false},
        {"root past the end", [](std::vector<uint8_t> &img) { put32_both(img, 16 * 2048 + 158, 0x7FFFFFF0u); }, 0, false},
        {"root of zero bytes", [](std::vector<uint8_t> &img) { put32_both(img, 16 * 2048 + 166, 0); }, 0, false},
        {"root extent starting with 0", [](std::vector<uint8_t> &img) {
             uint32_t lba;
             std::memcpy(&lba, &img[16 * 2048 + 158], 4);
             img[size_t(lba) * 2048] = 0;
         }, 0, false},
    };
    (void)pvd;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case keeps the damage of one from carrying over to the next.
        std::vector<uint8_t> img = base;
        c.craft(img);
        const fs::path p = scratch("crafted.iso");
        cdrom_test::write_file(p, img);
        PS1::ISOReader r;
        // Opening has to succeed in spite of the damage; the directory calls are what must cope
        // with it.
        ASSERT_TRUE(r.Open(p.string()));
        const size_t listed = r.ListFiles("").size();
        if (c.root_entries != SIZE_MAX) {
            EXPECT_EQ(listed, c.root_entries);
        }
        PS1::ISOFileEntry e;
        EXPECT_EQ(r.FindFile("SYSTEM.CNF", e), c.cnf_found);
    }

    // A directory below the root whose size is absurd lists as empty instead of being allocated.
    std::vector<uint8_t> img = base;
    const size_t data = find_root_record(img, "DATA");
    // Zero means the record was not found, and patching from there would alter the start of the
    // image instead.
    ASSERT_NE(data, 0u);
    put32_both(img, data + 10, 0xFFFFF000u);
    cdrom_test::write_file(scratch("huge_dir.iso"), img);
    PS1::ISOReader r;
    ASSERT_TRUE(r.Open(scratch("huge_dir.iso").string()));
    EXPECT_TRUE(r.ListFiles("DATA").empty());
    EXPECT_EQ(r.ListFiles("").size(), 153u);
}

TEST(IsoReaderImages, TruncatedImageOpensWithoutVolumeAndReadsFailPastItsEnd)
{
    std::vector<uint8_t> img = cdrom_test::read_file(kFix / "g_plain.iso");
    // Ten whole sectors and 100 spare bytes, which do not count as a sector. The volume descriptor
    // at sector 16 is cut off, hence the empty volume name and the root of 0.
    img.resize(10 * 2048 + 100);
    cdrom_test::write_file(scratch("short.iso"), img);
    PS1::ISOReader r;
    ASSERT_TRUE(r.Open(scratch("short.iso").string()));
    EXPECT_EQ(r.GetSectorCount(), 10u);
    EXPECT_EQ(r.GetVolumeID(), "");
    EXPECT_EQ(r.GetRootDirectory(), 0u);
    uint8_t buf[2352];
    EXPECT_TRUE(r.ReadSector(9, buf));
    EXPECT_FALSE(r.ReadSector(10, buf));
    EXPECT_FALSE(r.ReadRawSector(0, buf));
}

TEST(IsoReaderImages, BrokenCueSheetsFailWithAClearError)
{
    const std::string m2 = (kFix / "m2.bin").string();
    const std::string a2 = (kFix / "Game (Multi) (Track 2).bin").string();
    struct { const char *name; std::string cue; const char *error_part; } cases[] = {
        {"missing track file", "FILE \"nothere.bin\" BINARY\n TRACK 01 MODE2/2352\n INDEX 01 00:00:00\n",
         "nothere.bin: cannot open the track file"},
        {"negative INDEX time", "FILE \"" + m2 + "\" BINARY\n TRACK 01 MODE2/2352\n INDEX 01 00:-2:00\n",
         "line 3: INDEX time 00:-2:00 is out of range"},
        {"frames out of range", "FILE \"" + m2 + "\" BINARY\n TRACK 01 MODE2/2352\n INDEX 01 00:00:75\n",
         "line 3: INDEX time 00:00:75 is out of range"},
        {"seconds out of range", "FILE \"" + m2 + "\" BINARY\n TRACK 01 MODE2/2352\n PREGAP 00:60:00\n INDEX 01 00:00:00\n",
         "line 3: PREGAP time 00:60:00 is out of range"},
        {"negative POSTGAP", "FILE \"" + m2 + "\" BINARY\n TRACK 01 MODE2/2352\n INDEX 01 00:00:00\n POSTGAP -1:00:00\n",
         "line 4: POSTGAP time -1:00:00 is out of range"},
        {"minutes beyond a disc", "FILE \"" + m2 + "\" BINARY\n TRACK 01 MODE2/2352\n INDEX 01 4000000:00:00\n",
         "line 3: INDEX time 4000000:00:00 is out of range"},
        {"mixed sector sizes", "FILE \"" + m2 + "\" BINARY\n TRACK 01 MODE1/2048\n INDEX 01 00:00:00\n TRACK 02 AUDIO\n INDEX 01 00:02:00\n",
         "its tracks declare different sector sizes"},
        {"2336-byte sectors", "FILE \"" + m2 + "\" BINARY\n TRACK 01 MODE2/2336\n INDEX 01 00:00:00\n",
         "2336-byte sectors are not supported"},
        {"wave payload", "FILE \"" + a2 + "\" WAVE\n TRACK 01 AUDIO\n INDEX 01 00:00:00\n",
         "non-BINARY"},
        {"no FILE", "REM nothing here\n", "names no FILE"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = scratch("broken.cue");
        spill_text(p, c.cue);
        PS1::ISOReader r;
        std::string err;
        EXPECT_FALSE(r.Open(p.string(), err));
        EXPECT_FALSE(r.IsOpen());
        EXPECT_NE(err.find(c.error_part), std::string::npos) << err;
        // A failed Open must leave the reader closed and without sectors, not holding part of the
        // sheet's layout.
        EXPECT_EQ(r.GetSectorCount(), 0u);
    }
}

TEST(IsoReaderImages, LargeGapsAreLaidOutNotWrapped)
{
    // Many tracks each with the largest legal pregap still fit 32-bit LBAs.
    std::string cue = "FILE \"" + (kFix / "m2.bin").string() + "\" BINARY\n TRACK 01 MODE2/2352\n INDEX 01 00:00:00\n";
    cue += "FILE \"" + (kFix / "Game (Multi) (Track 3).bin").string() + "\" BINARY\n";
    // Each gap of 99:59:74 is 99 * 4500 + 59 * 75 + 74 = 449,999 frames. Tracks 2 to 20 start one
    // frame apart in the same file, from 00:00:00 to 00:00:18, with a leading zero added while the
    // frame has one digit.
    for (int t = 2; t <= 20; ++t)
        cue += " TRACK " + std::to_string(t) + " AUDIO\n PREGAP 99:59:74\n INDEX 01 00:00:" +
               (t < 12 ? "0" : "") + std::to_string(t - 2) + "\n POSTGAP 99:59:74\n";
    spill_text(scratch("gaps.cue"), cue);
    PS1::ISOReader r;
    std::string err;
    ASSERT_TRUE(r.Open(scratch("gaps.cue").string(), err)) << err;
    EXPECT_EQ(r.TrackCount(), 20);
    // 19 tracks with two gaps each make 17,099,962 sectors. That fits 32 bits as an LBA, but times
    // 2,352 bytes it is about 40 billion, which does not.
    EXPECT_GT(r.GetSectorCount(), 19u * 2u * 449999u);
    uint8_t buf[2352];
    // PREGAP and POSTGAP sectors are not stored in the track file, yet they must be readable; the
    // last sector of the disc lies in track 20's POSTGAP.
    EXPECT_TRUE(r.ReadSector(r.TrackPregapLBA(5), buf));
    EXPECT_TRUE(r.ReadRawSector(r.GetSectorCount() - 1, buf));
}

} // namespace

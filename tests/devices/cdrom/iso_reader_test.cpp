// Disc image reader without disc fixtures: closed readers, missing and tiny files, and the
// messages Open gives for them.
#include "devices/cdrom/iso_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// Checks the disc image reader where there is little or nothing to read: a reader that was not
// opened, a file shorter than one sector, and paths that cannot be opened. The helper writes the
// given bytes into one folder shared by these tests and returns the path for the reader, so each
// test uses file names of its own.
fs::path put(const std::string &name, const std::string &bytes)
{
    const fs::path d = fs::path(VM_TEST_BINARY_DIR) / "iso_reader_unit";
    fs::create_directories(d);
    std::ofstream(d / name, std::ios::binary | std::ios::trunc) << bytes;
    return d / name;
}

TEST(IsoReader, ClosedReaderAnswersNothing)
{
    PS1::ISOReader r;
    uint8_t buf[2352];
    bool valid = false;
    PS1::ISOFileEntry e;
    EXPECT_FALSE(r.IsOpen());
    EXPECT_EQ(r.GetSectorCount(), 0u);
    EXPECT_EQ(r.TrackCount(), 0);
    EXPECT_FALSE(r.ReadSector(0, buf));
    EXPECT_FALSE(r.ReadRawSector(0, buf));
    EXPECT_FALSE(r.ReadSubChannelQ(0, buf, &valid));
    EXPECT_FALSE(r.FindFile("SYSTEM.CNF", e));
    EXPECT_TRUE(r.ListFiles("").empty());
    EXPECT_EQ(r.SpanForLBA(0), nullptr);
}

TEST(IsoReader, TinyFileOpensAsOneCookedTrackWithoutSectors)
{
    // 100 bytes are less than one 2,048-byte sector, so the track exists but has no sector to
    // read, not even LBA 0.
    const fs::path p = put("tiny.bin", std::string(100, 'x'));
    PS1::ISOReader r;
    ASSERT_TRUE(r.Open(p.string()));
    EXPECT_EQ(r.GetSectorCount(), 0u);
    EXPECT_EQ(r.TrackCount(), 1);
    EXPECT_EQ(r.TrackStartLBA(1), 0u);
    EXPECT_FALSE(r.TrackIsAudio(1));
    EXPECT_EQ(r.GetBinPath(), p.string());
    uint8_t buf[2352];
    EXPECT_FALSE(r.ReadSector(0, buf));
    EXPECT_FALSE(r.ReadRawSector(0, buf));
    // Starts as true, so the false checked below must have been written by the call.
    bool raw = true;
    EXPECT_TRUE(PS1::ISOReader::FirstFileIsRaw(p.string(), &raw));
    EXPECT_FALSE(raw);
    r.Close();
    EXPECT_FALSE(r.IsOpen());
    EXPECT_EQ(r.GetBinPath(), "");
}

TEST(IsoReader, OpenFailuresSayWhy)
{
    // The empty file is written while this table is being built, so it exists before the loop
    // opens it.
    struct { const char *name; std::string path; const char *error_part; } cases[] = {
        {"missing", "/no/such/image.iso", "/no/such/image.iso: no such file"},
        {"empty", put("empty.iso", "").string(), "the track file is empty"},
        {"folder", fs::path(VM_TEST_BINARY_DIR).string() + "/iso_reader_unit/dir.cue", "is a folder, not a disc image"},
    };
    // The folder's name ends in .cue, so the extension alone would pass for a sheet. It has to
    // exist before the loop, or the message would be about a missing file.
    fs::create_directories(fs::path(VM_TEST_BINARY_DIR) / "iso_reader_unit" / "dir.cue");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PS1::ISOReader r;
        std::string err;
        EXPECT_FALSE(r.Open(c.path, err));
        EXPECT_NE(err.find(c.error_part), std::string::npos) << err;
        EXPECT_FALSE(r.IsOpen());
    }
    bool raw = false;
    // An empty file is refused here as well, unlike the 100-byte file above, which is accepted and
    // reported as not raw.
    EXPECT_FALSE(PS1::ISOReader::FirstFileIsRaw(put("empty2.iso", "").string(), &raw));
}

} // namespace

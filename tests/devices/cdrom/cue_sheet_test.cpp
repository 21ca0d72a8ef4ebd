// Cue-sheet grammar and disc path resolution: FILE/TRACK/INDEX/PREGAP/POSTGAP rules, file
// lookup beside the sheet, owning sheets of a chosen BIN, fallbacks and every note text.
#include "devices/cdrom/cue_sheet.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using namespace VelmorathV4;

namespace {

// Gives each test an empty scratch folder named after the running test, so tests that run side by
// side share no files. The lookup rules under test depend on what really lies beside a sheet, so
// every case builds its sheets and data files on disk with put() and then parses or resolves them.
class CueSheetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = fs::path(VM_TEST_BINARY_DIR) / "cue_sheet_scratch" /
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Leftovers of an earlier run must go: a stale BIN would turn a missing-file case into a
        // found one.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    // Writes a file below the scratch folder and returns its full path. The default text is 4704
    // zero bytes, which is two raw sectors of 2352. Parent folders are created first, so names
    // such as "sub/DATA.BIN" work. Binary mode keeps the \r\n of a sheet as written, and the
    // temporary stream is closed at the end of its statement, so the file is complete before any
    // parser opens it.
    fs::path put(const std::string &name, const std::string &text = std::string(4704, '\0'))
    {
        fs::path p = dir / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    fs::path dir;
};

TEST_F(CueSheetTest, FileLinesInAnyCaseAndSpelling)
{
    put("My Game (Track 1) [x].bin");
    put("sub/DATA.BIN");
    // Mixes a lower-case keyword, CRLF and LF line ends, quoted and bare names, and a backslash as
    // folder separator. The CDTEXTFILE and REM FILE lines contain the word FILE but must not add
    // an entry, hence the two files expected below.
    const fs::path cue = put("g.cue",
                             "file \"My Game (Track 1) [x].bin\" binary\r\n"
                             "  TRACK 01 MODE2/2352\r\n    INDEX 01 00:00:00\r\n"
                             "FILE sub\\data.bin BINARY\n TRACK 02 MODE1/2048\n INDEX 01 00:00:00\n"
                             "CDTEXTFILE \"g.cdt\"\nTITLE \"Profile\"\nREM FILE nothing\n");
    const CueSheet s = parse_cue_sheet(cue);
    ASSERT_TRUE(s.ok);
    ASSERT_EQ(s.files.size(), 2u);
    EXPECT_EQ(s.files[0].name, "My Game (Track 1) [x].bin");
    EXPECT_TRUE(s.files[0].binary);
    EXPECT_TRUE(s.files[0].exists);
    // The name keeps the sheet's spelling, while the path takes the spelling found on disk:
    // sub\data.bin resolves to sub/DATA.BIN.
    EXPECT_EQ(s.files[1].name, "sub\\data.bin");
    EXPECT_EQ(s.files[1].path, dir / "sub" / "DATA.BIN");
    EXPECT_TRUE(s.files[1].exists);
    ASSERT_EQ(s.tracks.size(), 2u);
    EXPECT_EQ(s.tracks[0].sector_size, 2352u);
    EXPECT_EQ(s.tracks[1].sector_size, 2048u);
    // File indexes count from 0, so the second FILE line is 1.
    EXPECT_EQ(s.tracks[1].file_index, 1u);
    EXPECT_TRUE(s.usable());
}

TEST_F(CueSheetTest, TrackAndIndexRules)
{
    put("a.bin");
    // Times are minutes:seconds:frames with 75 frames to a second. The order of lines within a
    // track matters here, since several of them come too early, too late or twice.
    const fs::path cue = put("a.cue",
                             "FILE a.bin BINARY\n"
                             " TRACK 01 MODE2\n  INDEX 01 00:00:00\n  PREGAP 00:02:00\n"
                             " TRACK 02 AUDIO\n  INDEX 00 00:00:00\n  INDEX 01 00:02:00\n  INDEX 01 00:09:00\n  INDEX 00 00:08:00\n"
                             " TRACK 03 CDG\n  PREGAP 00:01:00\n  INDEX 02 00:05:00\n  INDEX 01 01:00:10\n"
                             " TRACK 04 AUDIO\n  POSTGAP 00:00:30\n  INDEX 01 02:00:00\n  POSTGAP 00:00:05\n"
                             " TRACK 05 AUDIO\n  INDEX 01 03:00:00\n TRACK 06 AUDIO\n  POSTGAP 00:01:00\n");
    const CueSheet s = parse_cue_sheet(cue);
    // The sheet has six TRACK lines, but track 06 never gets an INDEX 01 and so is not listed. The
    // assertion also guards the indexing in the loop below.
    ASSERT_EQ(s.tracks.size(), 5u);
    // Positions are in frames: 00:02:00 is 2 * 75 = 150, 01:00:10 is 60 * 75 + 10 = 4510, and
    // 03:00:00 is 180 * 75 = 13500. Of the two POSTGAP lines in track 04, the later one with 5
    // frames is what remains. A size of 0 means the mode gave none: MODE2 without a slash and CDG
    // leave it at 0, while AUDIO implies 2352.
    struct { int number; bool audio; int index01, index00; bool has00; int pregap, postgap; uint32_t size; } want[] = {
        {1, false, 0, 0, false, 0, 0, 0},      // a PREGAP after INDEX 01 has no effect
        {2, true, 150, 0, true, 0, 0, 2352},   // second INDEX 01 and late INDEX 00 ignored
        {3, false, 4510, 0, false, 75, 0, 0},
        {4, true, 9000, 0, false, 0, 5, 2352},
        {5, true, 13500, 0, false, 0, 0, 2352}, // POSTGAP after the next TRACK line has no effect
    };
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const CueTrackRef &t = s.tracks[i];
        EXPECT_EQ(t.number, want[i].number);
        EXPECT_EQ(t.audio, want[i].audio);
        EXPECT_EQ(t.index01, want[i].index01);
        EXPECT_EQ(t.index00, want[i].index00);
        EXPECT_EQ(t.has_index00, want[i].has00);
        EXPECT_EQ(t.pregap, want[i].pregap);
        EXPECT_EQ(t.postgap, want[i].postgap);
        EXPECT_EQ(t.sector_size, want[i].size);
    }
    EXPECT_EQ(s.data_file_index(), 0u);
    EXPECT_FALSE(s.has_non_binary_file());
}

TEST_F(CueSheetTest, MalformedSheetsAreNotUsable)
{
    put("a.bin");
    struct { const char *name; std::string text; const char *error; } cases[] = {
        {"negative index", "FILE a.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 -1:00:00\n", "line 3: INDEX time -1:00:00 is out of range"},
        {"frames", "FILE a.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:80\n", "line 3: INDEX time 00:00:80 is out of range"},
        {"pregap", "FILE a.bin BINARY\nTRACK 01 MODE2/2352\nPREGAP 00:99:00\nINDEX 01 00:00:00\n", "line 3: PREGAP time 00:99:00 is out of range"},
        {"too many tracks", [] {
             std::string t = "FILE a.bin BINARY\n";
             for (int i = 1; i <= 100; ++i)
                 t += "TRACK " + std::to_string(i) + " AUDIO\nINDEX 01 00:00:00\n";
             return t;
         }(), "line 201: more than 99 tracks"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const CueSheet s = parse_cue_sheet(put("bad.cue", c.text));
        // ok only says that the sheet could be read. A grammar error leaves it true and shows in
        // error and usable() instead.
        EXPECT_TRUE(s.ok);
        EXPECT_EQ(s.error, c.error);
        EXPECT_FALSE(s.usable());
    }
    // A file far too large to be a cue sheet is not read into memory.
    {
        std::ofstream big(dir / "big.cue", std::ios::binary);
        // Seeking to one byte before 2 MiB and writing a single byte makes a file of 2097152 bytes
        // without producing its contents. The enclosing block closes the stream before the sheet
        // is parsed.
        big.seekp((2 << 20) - 1);
        big.put('\n');
    }
    const CueSheet big = parse_cue_sheet(dir / "big.cue");
    EXPECT_TRUE(big.ok);
    EXPECT_FALSE(big.error.empty());
    EXPECT_FALSE(parse_cue_sheet(dir / "absent.cue").ok);
    fs::create_directories(dir / "folder.cue");
    EXPECT_FALSE(parse_cue_sheet(dir / "folder.cue").ok); // a folder is not read, and nothing throws
}

TEST_F(CueSheetTest, ExtensionsCompareIgnoringCase)
{
    // Case is ignored on both sides, and only the last extension of the file name counts: a dot in
    // a folder name does not, and x.iso.bak has the extension .bak.
    struct { const char *path; const char *ext; bool want; } cases[] = {
        {"a.CUE", ".cue", true}, {"a.cue", ".CUE", true}, {"a.cue2", ".cue", false},
        {"a", ".cue", false}, {"dir.cue/a.bin", ".cue", false}, {"x.iso.bak", ".iso", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(path_has_extension_ci(c.path, c.ext), c.want) << c.path;
}

TEST_F(CueSheetTest, ResolutionOfEveryKindOfChoice)
{
    put("Track 1.bin");
    put("Track 2.bin");
    // Data and audio lie in separate files, so a test can tell the file that was chosen from the
    // file that holds the data track.
    std::string cue = "FILE \"Track 1.bin\" BINARY\n TRACK 01 MODE2/2352\n INDEX 01 00:00:00\n"
                      "FILE \"Track 2.bin\" BINARY\n TRACK 02 AUDIO\n INDEX 01 00:00:00\n";
    put("Game.cue", cue);
    put("Loose.bin");
    put("Disc.chd", "x");

    const DiscPathResolution a = resolve_disc_path(dir / "Game.cue");
    EXPECT_TRUE(a.via_cue);
    EXPECT_EQ(a.mount_path, dir / "Game.cue");
    EXPECT_EQ(a.data_path, dir / "Track 1.bin");
    EXPECT_EQ(a.note, "");

    // Choosing the audio BIN leads to the sheet that names it. data_path then points to the data
    // track's file, Track 1.bin, and not to the file that was chosen.
    const DiscPathResolution b = resolve_disc_path(dir / "Track 2.bin");
    EXPECT_TRUE(b.via_cue);
    EXPECT_TRUE(b.owning_cue);
    EXPECT_EQ(b.mount_path, dir / "Game.cue");
    EXPECT_EQ(b.data_path, dir / "Track 1.bin");
    EXPECT_EQ(b.note, "Mounting \"Game.cue\" instead of \"Track 2.bin\" so the disc's 2 tracks (including CD audio) are available.");

    // A sheet in the same folder is not enough: Game.cue does not name Loose.bin, so the BIN is
    // mounted by itself and there is nothing to explain in a note.
    const DiscPathResolution c = resolve_disc_path(dir / "Loose.bin");
    EXPECT_FALSE(c.via_cue);
    EXPECT_EQ(c.mount_path, dir / "Loose.bin");
    EXPECT_EQ(c.note, "");

    const DiscPathResolution d = resolve_disc_path(dir / "Disc.chd");
    EXPECT_EQ(d.mount_path, dir / "Disc.chd");
    EXPECT_FALSE(d.via_cue);

    EXPECT_EQ(resolve_disc_path("").mount_path, fs::path());
    // No such file exists; the path is made absolute all the same.
    const DiscPathResolution rel = resolve_disc_path("relative.iso");
    EXPECT_TRUE(rel.requested.is_absolute());
}

TEST_F(CueSheetTest, UnusableSheetsFallBackOrExplainWhy)
{
    // An empty note in a row means that the exact text is not compared; the loop still demands
    // that some note is given.
    struct {
        const char *name;
        std::string cue;
        const char *extra_file; // created beside the sheet when not null
        bool fallback;
        const char *mounted;    // file name of mount_path
        std::string note;
    } cases[] = {
        {"missing file, same-stem bin", "FILE \"gone.bin\" BINARY\n TRACK 01 MODE2/2352\n INDEX 01 00:00:00\n",
         "Game.bin", true, "Game.bin",
         "The cue sheet \"Game.cue\" does not resolve to a usable BINARY payload; falling back to \"Game.bin\". "
         "CD audio tracks described by the cue will not be available."},
        {"missing file, stem match of another case", "FILE \"gone.bin\" BINARY\n",
         "Game.IMG", true, "Game.IMG", ""},
        {"wave audio", "FILE \"data.bin\" BINARY\n TRACK 01 MODE2/2352\n INDEX 01 00:00:00\n"
                       "FILE \"t2.wav\" WAVE\n TRACK 02 AUDIO\n INDEX 01 00:00:00\n",
         "data.bin", true, "data.bin", ""},
        {"missing files listed", "FILE \"gone 1.bin\" BINARY\nFILE \"gone 2.bin\" BINARY\n", nullptr, false, "Game.cue",
         "The cue sheet \"Game.cue\" references files that are not next to it: \"gone 1.bin\", \"gone 2.bin\"."},
        {"wave only", "FILE \"t.wav\" WAVE\n", "t.wav", false, "Game.cue",
         "The cue sheet \"Game.cue\" references a non-BINARY track payload (WAVE/MP3), which has no fixed sector "
         "geometry and cannot be mounted."},
        {"no file", "REM only\nREM lines\n", nullptr, false, "Game.cue", "The cue sheet \"Game.cue\" names no FILE."},
        {"bad time, no data", "FILE \"t.wav\" BINARY\n TRACK 01 AUDIO\n INDEX 01 00:00:99\n", nullptr, false, "Game.cue",
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case reuses the name Game.cue. Without emptying the folder, the Game.bin of the
        // first case would still be there as a same-stem match for later cases that expect no
        // fallback.
        fs::remove_all(dir);
        fs::create_directories(dir);
        put("Game.cue", c.cue);
        if (c.extra_file)
            put(c.extra_file);
        const DiscPathResolution r = resolve_disc_path(dir / "Game.cue");
        EXPECT_FALSE(r.via_cue);
        EXPECT_EQ(r.fallback, c.fallback);
        EXPECT_EQ(r.mount_path.filename(), c.mounted);
        // Without a usable sheet both paths are the same, even where nothing could replace the
        // sheet and mount_path stays on Game.cue.
        EXPECT_EQ(r.data_path, r.mount_path);
        if (!c.note.empty()) {
            EXPECT_EQ(r.note, c.note);
        }
        EXPECT_FALSE(r.note.empty());
    }
    fs::remove_all(dir);
    fs::create_directories(dir);
    const DiscPathResolution unread = resolve_disc_path(dir / "Nothing.cue");
    EXPECT_EQ(unread.note, "The cue sheet \"Nothing.cue\" could not be read.");
    put("t.bin");
    // This sheet has two faults, a frame value of 99 and, once t.bin is removed, a missing file.
    // The note has to name the missing file. With t.bin back in place, the same text in Odd2.cue
    // leads to a fallback.
    put("Odd.cue", "FILE \"t.bin\" BINARY\n TRACK 01 AUDIO\n INDEX 01 00:00:99\n");
    fs::remove(dir / "t.bin");
    const DiscPathResolution odd = resolve_disc_path(dir / "Odd.cue");
    EXPECT_NE(odd.note.find("references files that are not next to it"), std::string::npos);
    put("t.bin");
    put("Odd2.cue", "FILE \"t.bin\" BINARY\n TRACK 01 AUDIO\n INDEX 01 00:00:99\n");
    const DiscPathResolution odd2 = resolve_disc_path(dir / "Odd2.cue");
    EXPECT_TRUE(odd2.fallback); // the malformed sheet's data file is mounted bare
}

TEST_F(CueSheetTest, OwningSheetFoundByFolderScanWithManyTracks)
{
    // The stem "Game" has nothing in common with "Track 1", so the owner can only be found by
    // looking into the sheets of the folder. Other.cue is a second candidate that names a
    // different file and must not be picked.
    std::string cue = "FILE \"Track 1.bin\" BINARY\n TRACK 01 MODE2/2352\n INDEX 01 00:00:00\n";
    put("Track 1.bin");
    for (int t = 2; t <= 20; ++t) {
        const std::string name = "Track " + std::to_string(t) + ".bin";
        put(name);
        cue += "FILE \"" + name + "\" BINARY\n TRACK " + std::to_string(t) + " AUDIO\n INDEX 01 00:00:00\n";
    }
    put("Game.cue", cue);
    put("Other.cue", "FILE \"elsewhere.bin\" BINARY\n");
    // Here the data track's own file is chosen, and the sheet still takes its place because it
    // brings the 19 audio tracks along.
    const DiscPathResolution r = resolve_disc_path(dir / "Track 1.bin");
    EXPECT_TRUE(r.owning_cue);
    EXPECT_EQ(r.mount_path, dir / "Game.cue");
    EXPECT_EQ(r.note, "Mounting \"Game.cue\" instead of \"Track 1.bin\" so the disc's 20 tracks (including CD audio) are available.");
}

} // namespace

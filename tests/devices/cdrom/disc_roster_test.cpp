// Disc folder roster: candidate folders near the executable, the scan filter and order, stem
// matching and locating roster entries on this machine.
#include "devices/cdrom/disc_roster.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Checks the disc roster functions against real files and folders, since their results depend on
// what exists on disk. The fixture gives each test an emptied scratch folder named after the test;
// files are put there, the functions run, and the paths they return are compared in order. The
// candidate folder test instead works beside the running binary, found through Linux's
// /proc/self/exe, so it removes its "disc" folders before and after. The last test also changes
// the working directory and restores it at the end.
fs::path self_dir()
{
    return fs::read_symlink("/proc/self/exe").parent_path();
}

class DiscRosterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = fs::path(VM_TEST_BINARY_DIR) / "disc_roster_scratch" /
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // There is no TearDown, so leftovers of an earlier run are cleared here, before the test.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    fs::path put(const fs::path &p, const std::string &text = "x")
    {
        fs::create_directories(p.parent_path());
        // The temporary stream closes at the end of the statement, so the bytes are on file before
        // the path is returned.
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    std::vector<std::string> names(const std::vector<fs::path> &paths)
    {
        std::vector<std::string> out;
        for (const fs::path &p : paths)
            out.push_back(p.filename().string());
        return out;
    }
    fs::path dir;
};

TEST_F(DiscRosterTest, CandidateFoldersNearestFirst)
{
    const fs::path exe = self_dir();
    const fs::path levels[] = {exe / "disc", exe.parent_path() / "disc", exe.parent_path().parent_path() / "disc"};
    // A "disc" left at one of these levels would appear as an extra candidate and break the exact
    // comparisons below.
    for (const fs::path &p : levels)
        fs::remove_all(p);
    EXPECT_TRUE(disc_folder_candidates(nullptr).empty());
    fs::create_directories(levels[2]);
    EXPECT_EQ(disc_folder_candidates("ignored"), std::vector<fs::path>{levels[2]});
    fs::create_directories(levels[0]);
    EXPECT_EQ(disc_folder_candidates(nullptr), (std::vector<fs::path>{levels[0], levels[2]}));
    put(levels[1]); // a file called "disc" is not a folder
    EXPECT_EQ(disc_folder_candidates(nullptr), (std::vector<fs::path>{levels[0], levels[2]}));
    for (const fs::path &p : levels)
        fs::remove_all(p);
}

TEST_F(DiscRosterTest, ScanFiltersSortsAndDropsOwnedBins)
{
    // The scratch files hold just "x", so a BIN is dropped by its name, not by what a sheet says:
    // "Game (Disc 1).bin" goes because "game (disc 1).CUE" has the same stem apart from case.
    // Order ignores case too: plain byte order would put "Game (Disc 2).cue" first, as 'G' is
    // below 'g'.
    struct { const char *name; std::vector<const char *> files; std::vector<std::string> want; } cases[] = {
        {"two discs", {"Game (Disc 2).cue", "Game (Disc 2).bin", "game (disc 1).CUE", "Game (Disc 1).bin", "notes.txt"},
         {"game (disc 1).CUE", "Game (Disc 2).cue"}},
        {"bin beside cue", {"DISC.BIN", "disc.cue"}, {"disc.cue"}},
        {"bin beside chd", {"disc.chd", "disc.bin"}, {"disc.bin", "disc.chd"}},
        {"not images", {"a.cue2", "x.iso.bak", "a.CHD", "b.img", "c.car", "d.iso", "readme"}, {"a.CHD", "b.img", "c.car", "d.iso"}},
        {"lone bin", {"a.bin"}, {"a.bin"}},
        {"byte order", {"b.iso", "B2.iso", "a_.iso", "a.iso"}, {"a.iso", "a_.iso", "b.iso", "B2.iso"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        for (const char *f : c.files)
            put(dir / f);
        fs::create_directories(dir / "folder.iso"); // folders never count
        EXPECT_EQ(names(scan_disc_folder(dir)), c.want);
    }
    EXPECT_TRUE(scan_disc_folder("").empty());
    EXPECT_TRUE(scan_disc_folder(dir / "absent").empty());
}

TEST_F(DiscRosterTest, RosterIndexByStem)
{
    const std::vector<fs::path> roster = {"/x/Disc1.cue", "/y/disc2.chd", "/z/DISC2.iso"};
    // Folder, extension and case do not count. DISC2.cue fits entries 1 and 2, and the first one
    // wins.
    struct { const char *disc; int want; } cases[] = {
        {"/other/disc1.bin", 0}, {"DISC2.cue", 1}, {"disc3.cue", -1}, {"", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(roster_index_for_disc(roster, c.disc), c.want) << c.disc;
    EXPECT_EQ(roster_index_for_disc({}, "a.cue"), -1);
}

TEST_F(DiscRosterTest, RosterEntriesAreFoundOnThisMachine)
{
    put(dir / "here" / "d1.bin");
    put(dir / "here" / "d1.cue", "FILE \"d1.bin\" BINARY\n TRACK 01 MODE2/2352\n INDEX 01 00:00:00\n");
    put(dir / "here" / "D2.bin");
    put(dir / "here" / "d3.chd");

    // Existing entry: normalised to the sheet that owns the BIN.
    EXPECT_EQ(resolve_roster_disc(dir / "here" / "d1.bin", nullptr, {}), dir / "here" / "d1.cue");
    // Missing everywhere but present beside the current disc by name, then by stem.
    const fs::path anchor = dir / "here" / "d1.cue";
    EXPECT_EQ(resolve_roster_disc("/elsewhere/d3.chd", nullptr, anchor), dir / "here" / "d3.chd");
    // No D2.cue lies beside the anchor, so the stem match finds D2.bin.
    EXPECT_EQ(resolve_roster_disc("/elsewhere/D2.cue", nullptr, anchor), dir / "here" / "D2.bin");
    EXPECT_EQ(resolve_roster_disc("/elsewhere/none.cue", nullptr, anchor), fs::path());
    EXPECT_EQ(resolve_roster_disc("/elsewhere/none.cue", nullptr, {}), fs::path());
    EXPECT_EQ(resolve_roster_disc({}, nullptr, anchor), fs::path());

    // A roster written under WSL: /mnt/c/games/x.cue becomes C:/games/x.cue.
    char cwd[4096];
    // Saved because the drive check below depends on the working directory, which has to be put
    // back afterwards.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    // On Linux "C:" is an ordinary folder name, so C:/games/w.iso is a relative path that leads
    // into the scratch folder while that is the working directory.
    put(dir / "C:" / "games" / "w.iso");
    const fs::path got = resolve_roster_disc("/mnt/c/games/w.iso", nullptr, {});
    EXPECT_EQ(fs::canonical(got), fs::canonical(dir / "C:" / "games" / "w.iso"));
    EXPECT_EQ(resolve_roster_disc("/mnt/C/games/w.iso", nullptr, {}), fs::path()); // upper-case letter: not a drive
    ASSERT_EQ(chdir(cwd), 0);

    EXPECT_EQ(normalize_disc_path_for_launch(dir / "here" / "d1.bin"), dir / "here" / "d1.cue");
    EXPECT_EQ(normalize_disc_path_for_launch(dir / "here" / "d3.chd"), dir / "here" / "d3.chd");
}

} // namespace

// Tests of the shared configuration helpers: parse_hex, derive_out_stem, the host path helpers
// and find_project_root.
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "runtime/config/game_config.h"
#include "config_test_util.h"

namespace fs = std::filesystem;
using namespace VelmorathV4;

// Pins the results of the string and path helpers with row tables: a row holds an input and the
// value or message expected, and the streamed text names the row that failed. The root tests build
// a real folder tree under a TempDir, put markers in it and compare the folder that comes back.
// They pass a game.toml path without creating that file, so the search must work from the path and
// the markers alone.
TEST(ParseHex, AcceptsWhatStrtoulReads)
{
    struct Row {
        const char *text;
        std::uint32_t want;
    } rows[] = {
        {"80010000", 0x80010000u},
        {"0x80010000", 0x80010000u},
        {"  0X80010000zz", 0x80010000u},
        {"\t\n80010000 trailing", 0x80010000u},
        {"ffffffff", 0xFFFFFFFFu},
        {"+1f", 0x1Fu},
        {"-1", 0xFFFFFFFFu},
        {"-0x10", 0xFFFFFFF0u},
        {"0", 0u},
        {"0x", 0u},       // the 0 is the number when no hex digit follows the x
        {"0xg1", 0u},
        {"00000000ffffffff", 0xFFFFFFFFu}, // leading zeros do not count against the width
    };
    // A minus sign negates modulo 2^32: -0x10 gives 2^32 - 16 = 0xFFFFFFF0. Reading stops at the
    // first character that is no hex digit, so the zz after 0X80010000 is ignored rather than
    // refused.
    for (const Row &r : rows)
        EXPECT_EQ(parse_hex(r.text, "f"), r.want) << "text '" << r.text << "'";
}

// The range is judged on the digits before the sign is applied: 100000000 is 2^32, one more than
// fits, and -100000000 is refused too instead of wrapping to 0. In x10 the x has no 0 before it,
// so no digit is found at all.
TEST(ParseHex, RejectsNoDigitsAndValuesBeyond32Bits)
{
    struct Row {
        const char *text;
        const char *reason;
    } rows[] = {
        {"", "no hex digits"},
        {"   ", "no hex digits"},
        {"zz", "no hex digits"},
        {"-", "no hex digits"},
        {"x10", "no hex digits"},
        {"100000000", "out of 32-bit range"},
        {"-100000000", "out of 32-bit range"},
        {"0xFFFFFFFFFFFFFFFFFFFF", "out of 32-bit range"},
    };
    for (const Row &r : rows) {
        const std::string want = std::string("config field 'game.entry_pc': expected hex string, got '") + r.text +
                                 "' (" + r.reason + ")";
        // If parse_hex accepted the text, config_error would return "<no error>", so a wrongly
        // accepted row fails this same comparison.
        EXPECT_EQ(config_error([&] { parse_hex(r.text, "game.entry_pc"); }), want) << "text '" << r.text << "'";
    }
}

// At most one suffix goes: a.exe.bin becomes a.exe, not a. The dot is part of the suffix, so exe
// stays whole while .exe leaves an empty stem.
TEST(DeriveOutStem, StripsBinAndExeInAnyCase)
{
    struct Row {
        const char *name;
        const char *want;
    } rows[] = {
        {"MAIN.EXE", "MAIN"}, {"game.Bin", "game"}, {"main.elf", "main.elf"}, {".exe", ""},
        {"exe", "exe"},       {"a.exe.bin", "a.exe"}, {"SLUS_123.45", "SLUS_123.45"},
    };
    for (const Row &r : rows)
        EXPECT_EQ(derive_out_stem(r.name), r.want) << "name '" << r.name << "'";
}

TEST(HostPaths, AbsoluteMeansLeadingSlash)
{
    EXPECT_TRUE(host_path_is_absolute("/a/b"));
    EXPECT_TRUE(host_path_is_absolute("//server/share"));
    EXPECT_FALSE(host_path_is_absolute("a/b"));
    // Only a leading slash counts, so a drive letter path is treated as relative on every host.
    EXPECT_FALSE(host_path_is_absolute("C:\\game"));
    EXPECT_FALSE(host_path_is_absolute(""));
    EXPECT_EQ(host_resolve("/srv/proj", "/abs/file.bin"), fs::path("/abs/file.bin"));
    EXPECT_EQ(host_resolve("/srv/proj", "disc/game.cue"), fs::path("/srv/proj/disc/game.cue"));
    // A relative base is itself taken from the current folder, so the result is absolute even when
    // neither argument is.
    EXPECT_EQ(host_resolve("rel", "x.bin"), fs::current_path() / "rel" / "x.bin");
}

TEST(FindProjectRoot, LicenseFolderWinsOverAncestorMarkers)
{
    TempDir tmp("root_license");
    const fs::path game = tmp.path() / "a" / "b";
    fs::create_directories(game / "licenses");
    touch(game / "licenses" / "velmorath-LICENSE");
    // A competing marker one folder up; getting "a" back would mean the licence file in the start
    // folder had been passed over.
    fs::create_directories(tmp.path() / "a" / ".git");
    EXPECT_EQ(find_project_root(game / "game.toml"), game);
}

TEST(FindProjectRoot, MarkersSearchedEightFoldersUp)
{
    // d0/d1/.../d8/game.toml: d8 is the start folder, d1 the seventh above it, d0 the eighth.
    struct Row {
        int marker_level;
        const char *marker;
        int want_level;
    } rows[] = {
        {8, ".gitignore", 8}, {5, "CMakeLists.txt", 5}, {1, ".git", 1}, {0, ".git", 8}, {3, ".gitignore", 3},
    };
    // The search covers eight folders, d8 up to d1. A marker in d1 is the last one found; one in
    // d0 is out of reach, so that row falls back to the start folder, level 8.
    for (const Row &r : rows) {
        // Each row needs a fresh tree: the first row marks d8, and that marker would win in every
        // later row if it were still there.
        TempDir tmp("root_depth");
        fs::path levels[9];
        fs::path dir = tmp.path();
        for (int i = 0; i < 9; ++i) {
            std::string name = "d";
            name += std::to_string(i); // not "d" + ...: GCC 12 -O3 warns falsely (-Wrestrict) on that form
            dir /= name;
            levels[i] = dir;
        }
        // Creates d0 to d8 in one call, so the marker can be put at whichever level the row names.
        fs::create_directories(levels[8]);
        touch(levels[r.marker_level] / r.marker);
        EXPECT_EQ(find_project_root(levels[8] / "game.toml"), levels[r.want_level])
            << r.marker << " at level " << r.marker_level;
    }
}

TEST(FindProjectRoot, FirstMarkerFromTheStartFolderUpwards)
{
    TempDir tmp("root_nearest");
    const fs::path inner = tmp.path() / "outer" / "inner";
    fs::create_directories(inner);
    touch(tmp.path() / "outer" / "CMakeLists.txt");
    fs::create_directories(inner / ".git"); // a folder counts as well as a file
    // The nearer folder wins whatever the kind of marker: .git in inner beats CMakeLists.txt in
    // outer.
    EXPECT_EQ(find_project_root(inner / "game.toml"), inner);
}

TEST(FindProjectRoot, RelativePathIsMadeAbsolute)
{
    TempDir tmp("root_relative");
    touch(tmp.path() / ".gitignore");
    // Declared after tmp so that it is destroyed first: the process leaves the folder before
    // TempDir removes it.
    CurrentDir cd(tmp.path());
    EXPECT_EQ(find_project_root("game.toml"), tmp.path());
}

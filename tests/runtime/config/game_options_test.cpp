// Tests of game_options.toml: entries, defaults, ranges, and every error the loader reports.
#include "runtime/config/game_options.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/runtime/config/scratch_util.h"

namespace fs = std::filesystem;
using VelmorathV4::GameOptions;

namespace {

// Writes the text to one fixed file name in dir and loads it back. Calls that share a dir reuse
// that path, so a test with several texts relies on each write replacing the previous one.
GameOptions load_text(const fs::path &dir, const std::string &text)
{
    cfgtest::write_file(dir / "game_options.toml", text);
    return VelmorathV4::load_game_options(dir / "game_options.toml");
}

TEST(GameOptions, MissingFileOrNoOptionGivesAnEmptyList)
{
    const fs::path dir = cfgtest::scratch_dir();
    EXPECT_TRUE(VelmorathV4::load_game_options(dir / "none.toml").options.empty());
    // An empty path counts as no file too. The next two lines do have a file, but one without an
    // option key, and get the same empty list.
    EXPECT_TRUE(VelmorathV4::load_game_options(fs::path()).options.empty());
    EXPECT_TRUE(load_text(dir, "title = \"x\"\n").options.empty());
    EXPECT_TRUE(load_text(dir, "").options.empty());
}

TEST(GameOptions, EntriesInFileOrder)
{
    const fs::path dir = cfgtest::scratch_dir();
    // The first entry gives max before min and carries an unknown key, extra: key order doesn't
    // matter and an extra key is no error.
    const GameOptions got = load_text(dir, "[[option]]\nname = \"music\"\naddr = \"0x800A1234\"\nsize = 1\n"
                                           "init_store_pc = \"80012340\"\nmax = 127\nmin = -5\nextra = 1\n"
                                           "[[option]]\nname = \"sfx\"\naddr = \"800A1234\"\nsize = 2\n"
                                           "min = 9\n"
                                           "[[option]]\nname = \"same\"\naddr = \"0x0\"\nsize = 1\nmax = 3\nmin = 3\n");
    // Stops the test on a wrong count, since the lines below index the list up to 2.
    ASSERT_EQ(got.options.size(), 3u);
    const VelmorathV4::GameOption &a = got.options[0];
    EXPECT_EQ(a.name, "music");
    EXPECT_EQ(a.addr, 0x800A1234u);
    EXPECT_EQ(a.size, 1);
    EXPECT_EQ(a.init_store_pc, 0x80012340u);
    EXPECT_TRUE(a.has_range);
    EXPECT_EQ(a.min, -5);
    EXPECT_EQ(a.max, 127);
    const VelmorathV4::GameOption &b = got.options[1];
    EXPECT_EQ(b.addr, a.addr) << "with and without 0x";
    EXPECT_EQ(b.size, 2);
    // init_store_pc is optional and reads as 0 when the entry leaves it out.
    EXPECT_EQ(b.init_store_pc, 0u);
    EXPECT_FALSE(b.has_range) << "min without max is no range";
    // The entry has min = 9, yet without a max that value is dropped and min stays 0.
    EXPECT_EQ(b.min, 0);
    EXPECT_TRUE(got.options[2].has_range) << "max = min is accepted";
}

TEST(GameOptions, ErrorsTable)
{
    const fs::path dir = cfgtest::scratch_dir();
    struct Row {
        const char *name;
        const char *text;
        const char *message; // expected prefix of what()
    };
    // The two huge sizes guard the width of the check: 4294967297 is 2^32 + 1 and -4294967294 is
    // -2^32 + 2, so narrowing to 32 bits first would turn them into the valid sizes 1 and 2.
    // 1FFFFFFFF needs 33 bits and is refused as well. With only max = -1 given, min counts as 0
    // and the range is inverted. The last row shows that one bad entry fails the whole load, even
    // after two good ones.
    const Row rows[] = {
        {"size 3", "[[option]]\nname = \"m\"\naddr = \"10\"\nsize = 3\n", "game_options [[option]] 'm' size must be 1 or 2: 3"},
        {"size 1 in the low 32 bits", "[[option]]\nname = \"m\"\naddr = \"10\"\nsize = 4294967297\n",
         "game_options [[option]] 'm' size must be 1 or 2: 4294967297"},
        {"size 2 in the low 32 bits, negative", "[[option]]\nname = \"m\"\naddr = \"10\"\nsize = -4294967294\n",
         "game_options [[option]] 'm' size must be 1 or 2: -4294967294"},
        {"max below implied min", "[[option]]\nname = \"m\"\naddr = \"10\"\nsize = 1\nmax = -1\n",
         "game_options 'm' max (-1) < min (0)"},
        {"max below min", "[[option]]\nname = \"m\"\naddr = \"10\"\nsize = 2\nmax = 4\nmin = 5\n",
         "game_options 'm' max (4) < min (5)"},
        {"bad addr", "[[option]]\nname = \"m\"\naddr = \"zz\"\nsize = 1\n",
         "config field 'game_options [[option]] 'm' addr': expected hex string, got 'zz' ("},
        {"bad init pc", "[[option]]\nname = \"m\"\naddr = \"10\"\nsize = 1\ninit_store_pc = \"1FFFFFFFF\"\n",
         "config field 'game_options 'm' init_store_pc': expected hex string, got '1FFFFFFFF' ("},
        {"option not an array", "option = 5\n", "[error] toml::value::"},
        {"element not a table", "option = [1]\n", "[error] toml::value::"},
        {"size a string", "[[option]]\nname = \"m\"\naddr = \"10\"\nsize = \"1\"\n", "[error] toml::value::"},
        {"max a float", "[[option]]\nname = \"m\"\naddr = \"10\"\nsize = 1\nmax = 1.5\n", "[error] toml::value::"},
        {"addr an integer", "[[option]]\nname = \"m\"\naddr = 16\nsize = 1\n", "[error] toml::value::"},
        {"name missing", "[[option]]\naddr = \"10\"\nsize = 1\n", "[error] key \"name\" not found"},
        {"syntax error", "[[option]\n", "[error] toml::parse_"},
        {"third entry bad", "[[option]]\nname = \"a\"\naddr = \"1\"\nsize = 1\n[[option]]\nname = \"b\"\naddr = \"2\"\n"
                            "size = 1\n[[option]]\nname = \"c\"\naddr = \"3\"\nsize = 0\n",
         "game_options [[option]] 'c' size must be 1 or 2: 0"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        try {
            load_text(dir, row.text);
            ADD_FAILURE() << "no error";
        } catch (const std::exception &e) {
            // rfind with start position 0 can match only at index 0, which makes this a
            // starts-with test; the rest of the message is left unchecked.
            EXPECT_EQ(std::string(e.what()).rfind(row.message, 0), 0u) << e.what();
        }
    }
}

TEST(GameOptions, UnreadableFileThrows)
{
    const fs::path dir = cfgtest::scratch_dir();
    // A folder under the file's name exists but can't be read as a file, so unlike a missing file
    // it has to throw instead of giving an empty list.
    fs::create_directories(dir / "game_options.toml");
    try {
        VelmorathV4::load_game_options(dir / "game_options.toml");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()).rfind("toml::parse: file open error -> ", 0), 0u) << e.what();
    }
}

} // namespace

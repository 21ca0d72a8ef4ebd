// The TOML nesting guard shared by every loader: strings are skipped as TOML reads them (a
// multi-line string may end with up to five quotes), and a text the guard cannot scan is refused
// before the recursive parser sees it.
#include "runtime/config/config_toml.h"

#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "runtime/config/bios_profile.h"
#include "runtime/config/game_config.h"
#include "runtime/config/game_options.h"
#include "runtime/config/user_settings.h"
#include "tests/runtime/config/scratch_util.h"

namespace fs = std::filesystem;

namespace {

// A string whose closing run is four quotes, then 2,000 nested brackets: the parser would recurse
// 2,000 levels deep if the guard lost track of the string.
std::string four_quote_bomb()
{
    return "a = [\"\"\"x\"\"\"\", " + std::string(2000, '[') + std::string(2000, ']') + "]\n";
}

TEST(TomlGuard, StringsEndAsTomlEndsThem)
{
    struct Row {
        const char *name;
        std::string text;
        int depth;
    };
    const Row rows[] = {
        {"four closing quotes, deep after", four_quote_bomb(), 2001},
        {"five closing quotes", "a = \"\"\"x\"\"\"\"\"\nb = [[1]]\n", 2},
        {"literal, five quotes", "a = '''x'''''\nb = [[1]]\n", 2},
        {"escaped quote inside", "a = \"\"\"x\\\"\"\"\"\nb = [1]\n", 1},
        {"brackets inside a multi-line string", "a = \"\"\"[[[[\n]]\"\"\"\n", 0},
        {"six quotes cannot close", "a = \"\"\"x\"\"\"\"\"\"\n", -1},
        {"never closed", "a = '''x\n[[[[\n", -1},
    };
    for (const Row &row : rows)
        EXPECT_EQ(VelmorathV4::cfg_toml_nesting_depth(row.text), row.depth) << row.name;
}

// Every loader refuses the deep text with its file's name in the message, and does not crash.
TEST(TomlGuard, EveryLoaderRefusesTheFourQuoteBomb)
{
    const fs::path dir = cfgtest::scratch_dir();
    const fs::path file = dir / "bomb.toml";
    cfgtest::write_file(file, four_quote_bomb());
    const std::string deep = "nest deeper than";

    struct Loader {
        const char *name;
        std::function<void()> load;
    };
    const Loader loaders[] = {
        {"game.toml", [&] { VelmorathV4::load_game_config(file); }},
        {"game_options", [&] { VelmorathV4::load_game_options(file); }},
        {"bios profile", [&] { VelmorathV4::load_bios_config(file); }},
    };
    for (const Loader &l : loaders) {
        try {
            l.load();
            ADD_FAILURE() << l.name << ": accepted";
        } catch (const std::exception &e) {
            const std::string msg = e.what();
            EXPECT_NE(msg.find(file.string()), std::string::npos) << l.name << ": " << msg;
            EXPECT_NE(msg.find(deep), std::string::npos) << l.name << ": " << msg;
        }
    }
    // settings.toml never throws: it reports the reason and loads as broken.
    const VelmorathV4::UserSettings s = VelmorathV4::load_user_settings(file);
    EXPECT_TRUE(s.parse_failed);
    EXPECT_NE(s.parse_error.find(deep), std::string::npos) << s.parse_error;
}

} // namespace

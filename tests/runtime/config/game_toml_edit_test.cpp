// Tests of the textual [controller] upsert of game.toml, including the refusals that keep an
// unreadable or unwritable file as it was.
#include "runtime/config/game_toml_edit.h"

#include <optional>

#include <gtest/gtest.h>

#include "tests/runtime/config/scratch_util.h"

namespace fs = std::filesystem;

namespace {

TEST(GameTomlUpsert, EditsTable)
{
    const fs::path dir = cfgtest::scratch_dir();
    struct Row {
        const char *name;
        std::optional<std::string> before; // nullopt: no file
        const char *key;
        bool value;
        std::string after;
    };
    const Row rows[] = {
        {"no section, no final newline", std::string("[game]\nname = \"x\""), "lock_mode", true,
         "[game]\nname = \"x\"\n\n[controller]\nlock_mode = true\n"},
        {"no section, final newline", std::string("[game]\n"), "lock_mode", false,
         "[game]\n\n[controller]\nlock_mode = false\n"},
        {"missing file", std::nullopt, "lock_mode", true, "\n[controller]\nlock_mode = true\n"},
        {"empty file", std::string(""), "lock_mode", true, "\n[controller]\nlock_mode = true\n"},
        {"indented line replaced", std::string("[controller]\n   lock_mode = false\nx = 1\n"), "lock_mode", true,
         "[controller]\nlock_mode = true\nx = 1\n"},
        {"tight equals replaced", std::string("[controller]\nlock_mode=true # c\n"), "lock_mode", false,
         "[controller]\nlock_mode = false\n"},
        {"two spaces not recognised", std::string("[controller]\nlock_mode  = true\n"), "lock_mode", false,
         "[controller]\nlock_mode  = true\nlock_mode = false\n"},
        {"commented line left alone", std::string("[controller]\n# lock_mode = true\n"), "lock_mode", false,
         "[controller]\n# lock_mode = true\nlock_mode = false\n"},
        {"longer key not replaced", std::string("[controller]\nlock_mode_invert = true\n"), "lock_mode", true,
         "[controller]\nlock_mode_invert = true\nlock_mode = true\n"},
        {"section followed by another", std::string("[controller]\n[video]\nlock_mode = true\n"), "lock_mode", false,
         "[controller]\nlock_mode = false\n[video]\nlock_mode = true\n"},
        {"blank lines stay at the end of the section",
         std::string("[controller]\na = 1\n# note\n\n  \n[audio]\n"), "lock_mode", true,
         "[controller]\na = 1\n# note\nlock_mode = true\n\n  \n[audio]\n"},
        {"only blank lines in the section", std::string("[controller]\n\n\n[x]\n"), "k", true,
         "[controller]\nk = true\n\n\n[x]\n"},
        {"CRLF written back as LF", std::string("[a]\r\nb = 1\r\n[controller]\r\nk = false\r\n"), "k", true,
         "[a]\nb = 1\n[controller]\nk = true\n"},
        {"no final newline kept", std::string("[controller]\nk = false"), "k", true, "[controller]\nk = true"},
        {"only the key inside [controller]", std::string("k = false\n[controller]\nk = false\n[other]\nk = false\n"),
         "k", true, "k = false\n[controller]\nk = true\n[other]\nk = false\n"},
        {"dotted, spaced and array headers do not match",
         std::string("[controller.x]\n[ controller ]\n[[controller]]\n"), "k", true,
         "[controller.x]\n[ controller ]\n[[controller]]\n\n[controller]\nk = true\n"},
        {"text after the bracket ignored", std::string("  [controller] # pads\nk = 0\n"), "k", true,
         "  [controller] # pads\nk = true\n"},
        {"array header ends the section", std::string("[controller]\na = 1\n[[x]]\n"), "k", true,
         "[controller]\na = 1\nk = true\n[[x]]\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path p = dir / "game.toml";
        fs::remove(p);
        if (row.before)
            cfgtest::write_file(p, *row.before);
        EXPECT_TRUE(VelmorathV4::upsert_game_toml_controller_bool(p, row.key, row.value));
        EXPECT_EQ(cfgtest::read_file(p), row.after);
        EXPECT_FALSE(fs::exists(dir / "game.toml.tmp"));
    }
}

TEST(GameTomlUpsert, RefusesWithoutTouchingTheFile)
{
    const fs::path dir = cfgtest::scratch_dir();
    const fs::path p = dir / "game.toml";
    const std::string old = "[game]\nname = \"x\"\n";
    cfgtest::write_file(p, old);
    EXPECT_FALSE(VelmorathV4::upsert_game_toml_controller_bool(p, nullptr, true));
    EXPECT_FALSE(VelmorathV4::upsert_game_toml_controller_bool(p, "", true));
    EXPECT_EQ(cfgtest::read_file(p), old);

    // An existing file that cannot be read is never replaced by a near-empty one.
    const fs::path folder = dir / "folder.toml";
    fs::create_directories(folder);
    EXPECT_FALSE(VelmorathV4::upsert_game_toml_controller_bool(folder, "k", true));
    EXPECT_TRUE(fs::is_directory(folder));

    // The new text cannot be written: the old file stays.
    fs::create_directories(dir / "game.toml.tmp");
    EXPECT_FALSE(VelmorathV4::upsert_game_toml_controller_bool(p, "k", true));
    EXPECT_EQ(cfgtest::read_file(p), old);

    // No folder is created for a new file.
    EXPECT_FALSE(VelmorathV4::upsert_game_toml_controller_bool(dir / "missing" / "game.toml", "k", true));
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

} // namespace

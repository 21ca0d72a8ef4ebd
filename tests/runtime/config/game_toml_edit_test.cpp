// Tests of the textual [controller] upsert of game.toml, including the refusals that keep an
// unreadable or unwritable file as it was.
#include "runtime/config/game_toml_edit.h"

#include <iterator>
#include <optional>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/runtime/config/scratch_util.h"

namespace fs = std::filesystem;

namespace {

// Compares the whole file after each edit, not just the edited line, so a change to neighbouring
// text, blank lines or line endings fails the row too.
TEST(GameTomlUpsert, EditsTable)
{
    const fs::path dir = cfgtest::scratch_dir();
    struct Row {
        const char *name;
        std::optional<std::string> before; // nullopt: no file
        const char *key;
        bool value;
        // Expected content of the whole file, byte for byte, including \r and whether the last
        // line ends in a newline.
        std::string after;
    };
    // A matching line is replaced whole, so its indent and trailing comment go: "lock_mode=true #
    // c" becomes "lock_mode = false". A new key goes after the last non-blank line of the section;
    // with "a = 1", "# note" and two blank lines before [audio], it lands right below "# note".
    // Without a section, a blank line and the header are appended first, even to an empty file. In
    // the multi-line string row the closing line has four quotes: the first is still text and the
    // last three end the string, so the k line after it is the real key.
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
        {"blanks before the equals sign", std::string("[controller]\nlock_mode  = true\n"), "lock_mode", false,
         "[controller]\nlock_mode = false\n"},
        {"tab before the equals sign", std::string("[controller]\nlock_mode\t= true\n"), "lock_mode", false,
         "[controller]\nlock_mode = false\n"},
        {"quoted key", std::string("[controller]\n\"lock_mode\" = true\n'k' = false\n"), "k", true,
         "[controller]\n\"lock_mode\" = true\nk = true\n"},
        {"dotted key starting with the key is another key", std::string("[controller]\nk.x = 1\nj = 2\n"), "j", true,
         "[controller]\nk.x = 1\nj = true\n"},
        {"header line inside a multi-line array does not end the section",
         std::string("[controller]\nlist = [\n[1, 2],\n]\nk = false\n"), "k", true,
         "[controller]\nlist = [\n[1, 2],\n]\nk = true\n"},
        {"key line inside a multi-line string is text",
         std::string("[controller]\nnote = \"\"\"\nk = false\n\"\"\"\"\nk = false\n"), "k", true,
         "[controller]\nnote = \"\"\"\nk = false\n\"\"\"\"\nk = true\n"},
        {"spaced header matches", std::string("[a]\n[ controller ] \nk = false\n"), "k", true,
         "[a]\n[ controller ] \nk = true\n"},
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
        {"CRLF kept", std::string("[a]\r\nb = 1\r\n[controller]\r\nk = false\r\n"), "k", true,
         "[a]\r\nb = 1\r\n[controller]\r\nk = true\r\n"},
        {"CRLF for added lines", std::string("[controller]\r\na = 1"), "k", true, "[controller]\r\na = 1\r\nk = true"},
        {"CRLF for an added section", std::string("[a]\r\nb = 1\r\n"), "k", true,
         "[a]\r\nb = 1\r\n\r\n[controller]\r\nk = true\r\n"},
        {"no final newline kept", std::string("[controller]\nk = false"), "k", true, "[controller]\nk = true"},
        {"only the key inside [controller]", std::string("k = false\n[controller]\nk = false\n[other]\nk = false\n"),
         "k", true, "k = false\n[controller]\nk = true\n[other]\nk = false\n"},
        {"dotted header does not match", std::string("[controller.x]\n"), "k", true,
         "[controller.x]\n\n[controller]\nk = true\n"},
        {"text after the bracket ignored", std::string("  [controller] # pads\nk = 0\n"), "k", true,
         "  [controller] # pads\nk = true\n"},
        {"array header ends the section", std::string("[controller]\na = 1\n[[x]]\n"), "k", true,
         "[controller]\na = 1\nk = true\n[[x]]\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path p = dir / "game.toml";
        // Clears the result of the previous row, so that a row without a before text really starts
        // with no file.
        fs::remove(p);
        if (row.before)
            cfgtest::write_file(p, *row.before);
        EXPECT_TRUE(VelmorathV4::upsert_game_toml_controller_bool(p, row.key, row.value));
        EXPECT_EQ(cfgtest::read_file(p), row.after);
        // game.toml must be the only entry in the folder; a default-constructed directory_iterator
        // is the end of the walk.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "no temporary left";
    }
}

TEST(GameTomlUpsert, RefusesWithoutTouchingTheFile)
{
    const fs::path dir = cfgtest::scratch_dir();
    const fs::path p = dir / "game.toml";
    const std::string old = "[game]\nname = \"x\"\n";
    cfgtest::write_file(p, old);
    // A null key and an empty key are both refused; the read below covers the two calls together.
    EXPECT_FALSE(VelmorathV4::upsert_game_toml_controller_bool(p, nullptr, true));
    EXPECT_FALSE(VelmorathV4::upsert_game_toml_controller_bool(p, "", true));
    EXPECT_EQ(cfgtest::read_file(p), old);

    // An existing file that cannot be read is never replaced by a near-empty one.
    const fs::path folder = dir / "folder.toml";
    // A folder stands in for the unreadable file: the path exists, so it must not be handled like
    // a missing file, which would be created.
    fs::create_directories(folder);
    std::string err;
    EXPECT_FALSE(VelmorathV4::upsert_game_toml_controller_bool(folder, "k", true, err));
    EXPECT_EQ(err, folder.string() + ": not a regular file");
    EXPECT_TRUE(fs::is_directory(folder));

    // The new text cannot be written whole (file size limit in a child): the old file stays.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // By default SIGXFSZ kills the process that exceeds the limit. Ignored, it lets the write
        // fail with an error that the function can report.
        signal(SIGXFSZ, SIG_IGN);
        // The limit is 4 bytes, while the new text would take 41: the 18 old ones plus 23 for the
        // blank line, the header and the key line.
        struct rlimit lim = {4, 4};
        setrlimit(RLIMIT_FSIZE, &lim);
        std::string child_err;
        const bool ok = VelmorathV4::upsert_game_toml_controller_bool(p, "k", true, child_err);
        // Expectations that fail in the child would not reach the parent, so the exit code carries
        // the result. _exit also skips the exit handlers and buffered output inherited from the
        // parent. The dot after the path tells the temporary file's name, which extends that of
        // game.toml, from game.toml itself.
        _exit(!ok && child_err.rfind(p.string() + ".", 0) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child ended by a signal has no exit code, so this has to hold before WEXITSTATUS is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the short write is reported, naming the temporary file";
    EXPECT_EQ(cfgtest::read_file(p), old);
    // The two entries are game.toml and folder.toml; a third would be a leftover temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2) << "no temporary left";

    // No folder is created for a new file.
    EXPECT_FALSE(VelmorathV4::upsert_game_toml_controller_bool(dir / "missing" / "game.toml", "k", true));
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

// Edits whose result would not read back with the new value are refused with the reason, and the
// file stays byte for byte. These inputs used to be "written" as files that no longer parse.
TEST(GameTomlUpsert, RefusesAnEditThatWouldNotReadBack)
{
    const fs::path dir = cfgtest::scratch_dir();
    struct Row {
        const char *name;
        std::string before;
        // Text looked for anywhere in the error, after the fixed prefix that all rows share.
        const char *reason;
    };
    const Row rows[] = {
        {"controller is an array of tables", "[[controller]]\na = 1\n", "does not parse"},
        {"controller made by a dotted key", "controller.k = 1\n", "does not parse"},
        {"key is a table of its own", "[controller]\nk.x = 1\n", "does not parse"},
        {"file already broken", "[controller\nk = false\n", "does not parse"},
        {"controller is a value", "controller = 5\n", "does not parse"},
        {"escaped quoted key not recognised", "[controller]\n\"\\u006B\" = false\n", "does not parse"},
    };
    const fs::path p = dir / "game.toml";
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        cfgtest::write_file(p, row.before);
        std::string err;
        EXPECT_FALSE(VelmorathV4::upsert_game_toml_controller_bool(p, "k", true, err));
        EXPECT_EQ(err.rfind(p.string() + ": not changed: ", 0), 0u) << err;
        EXPECT_NE(err.find(row.reason), std::string::npos) << err;
        // Read back on every row, since a false return alone wouldn't show that the file was left
        // as it was.
        EXPECT_EQ(cfgtest::read_file(p), row.before);
    }
    // The form without an error text says why on stderr.
    cfgtest::write_file(p, "[[controller]]\n");
    // Capture starts just before the call and ends in GetCapturedStderr, so only the output of
    // this one call is searched.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(VelmorathV4::upsert_game_toml_controller_bool(p, "k", true));
    EXPECT_NE(testing::internal::GetCapturedStderr().find(p.string() + ": not changed: "), std::string::npos);
}

// Whatever the key, the result is checked with the TOML reader: a key that needs quotes is quoted.
TEST(GameTomlUpsert, KeyNeedingQuotesIsWrittenQuoted)
{
    const fs::path dir = cfgtest::scratch_dir();
    const fs::path p = dir / "game.toml";
    // A bare TOML key can't contain a space, so the quotes have to survive the edit. The existing
    // quoted line must also be recognised as the same key; otherwise a second one would be added
    // instead of this one being replaced.
    cfgtest::write_file(p, "[controller]\n\"a b\" = false\n");
    std::string err;
    ASSERT_TRUE(VelmorathV4::upsert_game_toml_controller_bool(p, "a b", true, err)) << err;
    EXPECT_EQ(cfgtest::read_file(p), "[controller]\n\"a b\" = true\n");
}

} // namespace

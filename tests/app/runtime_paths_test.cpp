// The remembered-choice files beside the executable: one path on the first line, CRLF accepted,
// and a line no file can be named by reads as no choice.
#include "app/runtime_paths.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/host_paths.h"
#include "tests/app/app_test_support.h"

namespace fs = std::filesystem;

namespace {

// The choice file in this case's scratch folder, named relative to the executable's folder as the
// readers take it.
std::string cfg_name()
{
    const fs::path file = apptest::scratch_dir() / "disc.cfg";
    return fs::relative(file, exe_dir_from_argv(nullptr)).string();
}

} // namespace

TEST(RuntimePaths, ChoiceFileLines)
{
    struct Row {
        const char *name;
        std::string text;
        bool names_a_file;
    };
    const Row rows[] = {
        {"a plain line", "disc/game.cue\n", true},
        {"a CRLF line", std::string("disc/game.cue\r\n"), true},
        {"an empty file", "", false},
        {"a NUL inside the name", std::string("disc/ga\0me.cue\n", 15), false},
        {"a NUL before the name", std::string("\0disc/game.cue\n", 15), false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string name = cfg_name();
        apptest::write_file(exe_dir_from_argv(nullptr) / name, r.text);
        const fs::path got = read_cached_path(nullptr, name.c_str());
        if (!r.names_a_file) {
            EXPECT_TRUE(got.empty()) << got;
            continue;
        }
        EXPECT_EQ(got, exe_dir_from_argv(nullptr) / "disc/game.cue");
        ASSERT_TRUE(write_cached_path(nullptr, name.c_str(), got));
        EXPECT_EQ(read_cached_path(nullptr, name.c_str()), got) << "written and read back unchanged";
    }
}

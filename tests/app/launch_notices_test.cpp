// Launch notices and file prompts: a notice is a stderr line (and a box only with a window), and a
// prompt that cannot be shown says which option supplies the file instead.
#include "app/launch_notices.h"

#include <cstdlib>

#include "app/startup_state.h"
#include "tests/app/app_test_support.h"

namespace {

TEST(LaunchNotices, NoticeWritesTitleAndMessage)
{
    startup_state_reset();
    g_headless = 1;
    testing::internal::CaptureStderr();
    launcher_warning("Disc Image Warning", "two\nlines");
    launcher_notice("Preparing your BIOS", "info", NoticeKind::information);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Disc Image Warning: two\nlines\nPreparing your BIOS: info\n");
}

TEST(LaunchNotices, PromptWithoutDisplayIsACancelWithTheHeadlessLine)
{
    startup_state_reset();
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    for (int headless : {1, 0}) {
        SCOPED_TRACE(headless);
        g_headless = headless;
        std::filesystem::path out = "unchanged";
        testing::internal::CaptureStderr();
        EXPECT_FALSE(pick_runtime_file("Select a disc", {{"All Files (*.*)", "*.*"}}, out, "--disc"));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "velmorath: headless \xE2\x80\x94 cannot prompt for 'Select a disc'.\n"
                  "  Supply it on the command line:  --disc <path>   (or set it in game.toml).\n");
        EXPECT_EQ(out, "unchanged");
    }
}

TEST(LaunchNotices, HiddenWindowNeverPromptsEvenWithADisplay)
{
    startup_state_reset();
    g_hidden_window = 1;
    ::setenv("DISPLAY", ":97", 1);
    std::filesystem::path out;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(pick_runtime_file("Select", {{"All Files (*.*)", "*.*"}}, out, "--bios"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("--bios <path>"), std::string::npos);
}

} // namespace

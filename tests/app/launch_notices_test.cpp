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
    ::setenv("DISPLAY", apptest::display_without_server(apptest::scratch_dir()).c_str(), 1);
    std::filesystem::path out;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(pick_runtime_file("Select", {{"All Files (*.*)", "*.*"}}, out, "--bios"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("--bios <path>"), std::string::npos);
}

// A box's text: lines broken at a space, else after a path's '/', else at the limit, counted in
// characters (an em dash is one), the message's own line breaks kept.
TEST(LaunchNotices, BoxTextIsBrokenIntoLinesOfTheBoxWidth)
{
    const struct {
        const char *message;
        size_t columns;
        const char *lines;
    } rows[] = {
        {"aaaa bbbb cccc", 10, "aaaa bbbb\ncccc"},
        {"aaaa bbbbb cccc", 10, "aaaa bbbbb\ncccc"},
        {"/one/two/three/four", 10, "/one/two/\nthree/four"},
        {"abcdefghijkl", 5, "abcde\nfghij\nkl"},
        {"\xE2\x80\x94\xE2\x80\x94\xE2\x80\x94 x", 4, "\xE2\x80\x94\xE2\x80\x94\xE2\x80\x94\nx"},
        {"short\n\nkept as it is", 72, "short\n\nkept as it is"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.message);
        EXPECT_EQ(launcher_box_text(row.message, row.columns), row.lines);
    }
    // A real notice: no line longer than the box's width, nothing but line breaks changed.
    const std::string message = "/a/rather/long/folder/name/that/a/player/might/have/for/their/games/collection/"
                                "disc.cue: the image holds 100 sectors, but its track table and file system describe "
                                "184: the file is cut short.\n\nThe runtime will try to run it anyway.";
    const std::string text = launcher_box_text(message);
    size_t longest = 0;
    for (const std::string &line : apptest::lines_of(text))
        longest = std::max(longest, line.size());
    EXPECT_LE(longest, kNoticeBoxColumns) << text;
    std::string a = message, b = text;
    std::erase_if(a, [](char c) { return c == ' ' || c == '\n'; });
    std::erase_if(b, [](char c) { return c == ' ' || c == '\n'; });
    EXPECT_EQ(a, b);
}

} // namespace

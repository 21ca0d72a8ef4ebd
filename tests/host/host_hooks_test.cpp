// Host service hooks: the pause stack, the overlay draw registration, command-line quoting and
// joining, the provider registration and the self-relaunch.
#include "host/host_hooks.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/runtime/config/scratch_util.h"

// Drives the process-wide host hooks through their C functions, with a reset around each test.
// Most callbacks are captureless lambdas passed as plain function pointers, so they report through
// static variables or the user pointer they are given. The overlay tests check both a callback
// that replaces itself and a replacement made from another thread while a draw is running. The
// last two tests work as a pair across processes: one spawns this program filtered down to the
// other, which relaunches itself once and leaves files in a scratch folder for the parent to read.
extern char **environ;

namespace fs = std::filesystem;

namespace {

class HostHooks : public ::testing::Test {
protected:
    void SetUp() override { psx_host_hooks_reset(); }
    // Some tests end with something still registered, such as an input sink whose user pointer is
    // the address of a local, so the state is reset on the way out too.
    void TearDown() override { psx_host_hooks_reset(); }
};

TEST_F(HostHooks, PauseStackHoldsEightReasons)
{
    EXPECT_EQ(psx_host_pause_reason(), nullptr);
    // A null reason is accepted and reads back as "host"; it takes one of the eight places, so the
    // loop below adds seven more.
    EXPECT_EQ(psx_host_pause_push(nullptr), 1);
    EXPECT_STREQ(psx_host_pause_reason(), "host");
    for (int i = 1; i < 8; ++i)
        EXPECT_EQ(psx_host_pause_push("menu"), 1);
    // A refused push must change nothing: the depth stays 8 and the top is still "menu".
    EXPECT_EQ(psx_host_pause_push("ninth"), 0);
    EXPECT_EQ(psx_host_pause_depth(), 8);
    EXPECT_STREQ(psx_host_pause_reason(), "menu");
    // Ten pops against eight entries: the two extra ones must leave the depth at 0, not below it.
    for (int i = 0; i < 10; ++i)
        psx_host_pause_pop();
    EXPECT_EQ(psx_host_pause_depth(), 0);
}

TEST_F(HostHooks, RefuseProbeSeesTheReasonAsPassed)
{
    // Starts non-null, so finding null later proves that the probe ran and got the raw argument,
    // not the "host" that replaces it on the stack.
    static const char *seen = "unset";
    psx_host_pause_set_refuse_probe([](const char *reason) {
        seen = reason;
        return 1;
    });
    EXPECT_EQ(psx_host_pause_push(nullptr), 0);
    EXPECT_EQ(seen, nullptr);
    EXPECT_EQ(psx_host_pause_depth(), 0);
    // A non-zero answer from the probe refuses the push; with the probe removed, the same stack
    // accepts one again.
    psx_host_pause_set_refuse_probe(nullptr);
    EXPECT_EQ(psx_host_pause_push("x"), 1);
}

TEST_F(HostHooks, OverlayDrawRunsTheCallbackAndMayReplaceItFromInside)
{
    static int calls = 0;
    static int last_w = 0;
    EXPECT_EQ(psx_host_overlay_has_draw(), 0);
    psx_host_overlay_draw(10, 10); // nothing registered: nothing happens
    // The callback adds the int behind its user pointer to the width, so 640 gives 641 and shows
    // that both arrived.
    psx_host_overlay_set_draw_cb(
        [](int w, int, void *user) {
            ++calls;
            last_w = w + *static_cast<int *>(user);
            // Re-registering from inside a draw must not wait for itself.
            psx_host_overlay_set_draw_cb([](int, int, void *) { calls += 100; }, nullptr);
        },
        new int(1));
    EXPECT_EQ(psx_host_overlay_has_draw(), 1);
    psx_host_overlay_draw(0, 5); // a zero size draws nothing
    EXPECT_EQ(calls, 0);
    psx_host_overlay_draw(640, 480);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(last_w, 641);
    // The first draw left the second callback registered, so this one adds 100 to the 1 already
    // counted.
    psx_host_overlay_draw(640, 480);
    EXPECT_EQ(calls, 101);
    psx_host_overlay_set_draw_cb(nullptr, nullptr);
    EXPECT_EQ(psx_host_overlay_has_draw(), 0);
}

TEST_F(HostHooks, OverlayReplacementWaitsForADrawInFlight)
{
    // Static because the callback cannot capture; both threads and the test body share these
    // flags.
    static std::atomic<int> entered{0};
    static std::atomic<int> release{0};
    psx_host_overlay_set_draw_cb(
        [](int, int, void *) {
            entered = 1;
            while (!release.load())
                std::this_thread::yield();
        },
        nullptr);
    std::thread presenter([]() { psx_host_overlay_draw(1, 1); });
    // The setter may start only once the callback is known to be running; otherwise it could swap
    // the record before any draw and have nothing to wait for.
    while (!entered.load())
        std::this_thread::yield();
    std::atomic<int> replaced{0};
    std::thread setter([&]() {
        psx_host_overlay_set_draw_cb(nullptr, nullptr);
        replaced = 1;
    });
    // The setter has swapped the record out once no draw is registered: from then on it may only
    // wait for the draw in flight. A setter that does not wait returns at once; the pause after the
    // swap only gives that fault time to show (a passing run never depends on it).
    for (int i = 0; i < 30000 && psx_host_overlay_has_draw(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(psx_host_overlay_has_draw(), 0) << "the setter swapped the record";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(replaced.load(), 0); // still waiting for the draw to finish
    // Must come before the joins: the presenter spins until it sees this, and the setter waits for
    // the presenter's draw.
    release = 1;
    presenter.join();
    setter.join();
    EXPECT_EQ(replaced.load(), 1);
}

TEST_F(HostHooks, QuotingInvertsTheWindowsArgumentParser)
{
    // Backslashes are doubled only where a quote follows. The trailing one in the "my dir" row
    // precedes the closing quote and becomes two; the two before the inner quote become four, plus
    // one that escapes the quote itself. In "no\space" nothing needs quoting, so the text stays as
    // it is.
    const struct {
        const char *arg;
        const char *quoted;
    } rows[] = {
        {"", "\"\""},
        {"plain", "plain"},
        {"a b", "\"a b\""},
        {"c:\\my dir\\", "\"c:\\my dir\\\\\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\\\\"q", "\"back\\\\\\\\\\\"q\""},
        {"tab\there", "\"tab\there\""},
        {"no\\space", "no\\space"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.arg);
        char buf[64];
        const size_t n = psx_win_cmdline_quote(row.arg, buf, sizeof buf);
        EXPECT_STREQ(buf, row.quoted);
        EXPECT_EQ(n, std::strlen(row.quoted));
    }
    // Null counts as an empty argument, whose quoted form is two quote characters; with size 0 the
    // null buffer is only measured.
    EXPECT_EQ(psx_win_cmdline_quote(nullptr, nullptr, 0), 2u);
}

TEST_F(HostHooks, QuotingTruncatesLikeABoundedPrint)
{
    char buf[4] = {'x', 'x', 'x', 'x'};
    // The result is the full length needed, 5 for the quoted "a b", whatever the buffer holds.
    // Size 1 leaves room for the terminator alone.
    EXPECT_EQ(psx_win_cmdline_quote("a b", buf, 1), 5u);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], 'x');
    buf[0] = 'y';
    // With size 0 not even a terminator is written.
    EXPECT_EQ(psx_win_cmdline_quote("a b", buf, 0), 5u);
    EXPECT_EQ(buf[0], 'y');
    EXPECT_EQ(psx_win_cmdline_quote("abcdef", buf, 4), 6u);
    EXPECT_STREQ(buf, "abc");
}

TEST_F(HostHooks, JoinQuotesEachArgument)
{
    const char *args[] = {"a", "b c", "d"};
    char *joined = psx_win_cmdline_join(3, args);
    ASSERT_NE(joined, nullptr);
    EXPECT_STREQ(joined, "a \"b c\" d");
    std::free(joined);
    // No arguments still give an allocated empty string, which the caller frees like any other.
    joined = psx_win_cmdline_join(0, nullptr);
    ASSERT_NE(joined, nullptr);
    EXPECT_STREQ(joined, "");
    std::free(joined);
}

TEST_F(HostHooks, ProviderMustBeVersionOne)
{
    PsxMenuProvider v1 = {};
    v1.version = 1;
    PsxMenuProvider v2 = v1;
    v2.version = 2;
    EXPECT_EQ(psx_menu_set_provider(&v1), 1);
    EXPECT_EQ(psx_menu_set_provider(&v2), 0);
    // The refused version 2 leaves the earlier provider in place. The getter returns the very
    // address registered, so the struct must outlive its registration.
    EXPECT_EQ(psx_menu_provider(), &v1);
    EXPECT_EQ(psx_menu_set_provider(nullptr), 1);
    EXPECT_EQ(psx_menu_provider(), nullptr);
}

TEST_F(HostHooks, InputSinkAndUiCapture)
{
    // The fixture's address merely serves as a non-null event pointer; the sink below ignores its
    // event. With no sink registered, dispatch returns 0.
    EXPECT_EQ(psx_host_input_sink_dispatch(reinterpret_cast<const SDL_Event *>(this)), 0);
    static int context_seen = 0;
    int ctx = 7;
    psx_host_set_input_sink(
        [](const SDL_Event *, void *c) {
            context_seen = *static_cast<int *>(c);
            return 5;
        },
        &ctx);
    EXPECT_EQ(psx_host_input_sink_dispatch(nullptr), 0);
    // The sink's 5 comes back as 1, and the null event above gave 0 even with a sink registered.
    EXPECT_EQ(psx_host_input_sink_dispatch(reinterpret_cast<const SDL_Event *>(this)), 1);
    EXPECT_EQ(context_seen, 7);
    psx_host_set_ui_capture(42);
    EXPECT_EQ(psx_host_ui_capture_active(), 1);
}

// ---- Self-relaunch, checked across two images of this test program ----

std::string slurp(const fs::path &p)
{
    // A file that cannot be opened yields an empty string, so a missing result shows up as a
    // failed comparison.
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs in the child process the relaunch test starts (and again in the image the relaunch execs).
TEST_F(HostHooks, RelaunchHelper)
{
    const char *dir = std::getenv("VM_RELAUNCH_DIR");
    if (!dir)
        GTEST_SKIP() << "runs only under HostHooks.RelaunchReplacesTheProcess";
    const fs::path d(dir);
    // The second image gets here through the environment the first one changed before relaunching,
    // which also carries the descriptor number to test.
    if (std::string(std::getenv("VM_RELAUNCH_STAGE")) == "2") {
        const int fd = std::atoi(std::getenv("VM_LEAK_FD"));
        // F_GETFD fails on a number that is not open, so this tells whether the descriptor
        // outlived the relaunch.
        const bool open = ::fcntl(fd, F_GETFD) != -1;
        std::ofstream(d / "stage2") << (open ? "descriptor open" : "descriptor closed");
        return;
    }
    const int fd = ::open((d / "leak").c_str(), O_WRONLY | O_CREAT, 0644); // inheritable on purpose
    ASSERT_GE(fd, 3);
    ::setenv("VM_LEAK_FD", std::to_string(fd).c_str(), 1);
    ::setenv("VM_RELAUNCH_STAGE", "2", 1);
    // The hook has to run before the process image is replaced. It cannot capture the folder, so
    // it reads it from the environment again.
    psx_relaunch_add_flush_hook([]() {
        std::ofstream(fs::path(std::getenv("VM_RELAUNCH_DIR")) / "flushed") << "cards and options";
    });
    psx_relaunch_self(0, nullptr);
    // Reached only when the relaunch returns; the parent takes this file as the sign of failure.
    std::ofstream(d / "failed") << "relaunch returned";
}

TEST_F(HostHooks, RelaunchReplacesTheProcess)
{
    const fs::path dir = cfgtest::scratch_root() / "relaunch";
    // Files left by an earlier run could satisfy the checks at the end.
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=HostHooks.RelaunchHelper";
    char *argv[] = {const_cast<char *>(self.c_str()), filter.data(), nullptr};
    std::string e1 = "VM_RELAUNCH_DIR=" + dir.string(), e2 = "VM_RELAUNCH_STAGE=1", e3 = "PATH=/usr/bin:/bin";
    char *envp[] = {e1.data(), e2.data(), e3.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, envp), 0);
    int status = 0;
    for (int i = 0; i < 400; ++i) { // at most 20 s
        // WNOHANG returns 0 while the child runs. An exec keeps the process id, so this one wait
        // covers both images.
        if (::waitpid(pid, &status, WNOHANG) == pid)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (i == 399) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            FAIL() << "relaunched child did not finish";
        }
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(fs::exists(dir / "failed"));
    EXPECT_EQ(slurp(dir / "flushed"), "cards and options");
    // Only the second image writes this file, so its text proves both that the relaunch happened
    // and that the descriptor was closed.
    EXPECT_EQ(slurp(dir / "stage2"), "descriptor closed");
}

} // namespace

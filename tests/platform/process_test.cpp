// Child processes: the argument vector and environment reach the child unchanged, standard input is
// /dev/null, output comes back whole and line by line, a time-out or a cancel ends the child's
// whole group, a program that cannot be started is reported by name, and a child started to end with
// its caller dies when the caller is killed. The children are small
// /bin/sh and python3 programs, the real tools a build script would be.
#include "platform/process.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "tests/test_temp.h"

namespace {

namespace fs = std::filesystem;

// A fresh folder of this test's own.
fs::path scratch(const std::string &name)
{
    return vmtest::make_temp_dir("vm_process_" + name + "_");
}

HostProcessResult run_ok(const HostProcessSpec &spec)
{
    HostProcessResult r;
    std::string err;
    EXPECT_TRUE(host_process_run(spec, r, err)) << err;
    return r;
}

TEST(HostProcess, ArgumentsAndEnvironmentReachTheChildUnchanged)
{
    struct Row {
        const char *name;
        std::vector<std::string> args;
    };
    // Blanks, quotes, dollar signs and semicolons are shell syntax; they must arrive as plain bytes.
    const Row rows[] = {
        {"plain", {"a", "b"}},
        {"blanks", {"two words", "  lead"}},
        {"shell syntax", {"$HOME", "a;b", "`id`", "\"q\"", "'s'", "*"}},
        {"empty", {"", "x"}},
    };
    for (const Row &row : rows) {
        HostProcessSpec spec;
        spec.argv = {"/usr/bin/python3", "-c", "import sys,os\nfor a in sys.argv[1:]: print('A[' + a + ']')\n"
                                               "print('E', sorted(os.environ.keys()))"};
        spec.argv.insert(spec.argv.end(), row.args.begin(), row.args.end());
        spec.env = {"ONLY=1", "PATH=/usr/bin:/bin"};
        const HostProcessResult r = run_ok(spec);
        std::string want;
        for (const std::string &a : row.args)
            want += "A[" + a + "]\n";
        // python3 adds LC_CTYPE to its own environment when the locale is unset; nothing else appears.
        EXPECT_EQ(r.out.substr(0, want.size()), want) << row.name;
        EXPECT_NE(r.out.find("'ONLY'"), std::string::npos) << row.name;
        EXPECT_EQ(r.out.find("'HOME'"), std::string::npos) << row.name << ": " << r.out;
        EXPECT_EQ(r.exit_code, 0) << row.name;
    }
}

TEST(HostProcess, ExitCodesSignalsAndStreams)
{
    struct Row {
        const char *script;
        int exit_code;
        int signal;
        const char *out;
        const char *err;
    };
    const Row rows[] = {
        {"echo hi; exit 0", 0, 0, "hi\n", ""},
        {"echo oops >&2; exit 3", 3, 0, "", "oops\n"},
        {"kill -TERM $$", -1, SIGTERM, "", ""},
        // Standard input is /dev/null: a read meets its end at once.
        {"if read x; then echo got; else echo eof; fi", 0, 0, "eof\n", ""},
    };
    for (const Row &row : rows) {
        HostProcessSpec spec;
        spec.argv = {"/bin/sh", "-c", row.script};
        const HostProcessResult r = run_ok(spec);
        EXPECT_EQ(r.exit_code, row.exit_code) << row.script;
        EXPECT_EQ(r.signal, row.signal) << row.script;
        EXPECT_EQ(r.out, row.out) << row.script;
        EXPECT_EQ(r.err, row.err) << row.script;
        EXPECT_FALSE(r.timed_out) << row.script;
    }
}

void collect(void *user, const std::string &line) { static_cast<std::vector<std::string> *>(user)->push_back(line); }

TEST(HostProcess, LinesAreHandedOverAsTheyCome)
{
    std::vector<std::string> lines;
    HostProcessSpec spec;
    spec.argv = {"/bin/sh", "-c", "printf 'one\\ntwo\\r\\n\\nlast'"};
    spec.on_line = collect;
    spec.user = &lines;
    const HostProcessResult r = run_ok(spec);
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two\r", "", "last"}));
    EXPECT_EQ(r.out, "one\ntwo\r\n\nlast");
}

TEST(HostProcess, WorkingFolderIsTheOneGiven)
{
    const fs::path dir = scratch("cwd");
    HostProcessSpec spec;
    spec.argv = {"/bin/pwd"};
    spec.cwd = dir;
    const HostProcessResult r = run_ok(spec);
    EXPECT_EQ(r.out, fs::canonical(dir).string() + "\n");
    fs::remove_all(dir);
}

TEST(HostProcess, OutputBeyondTheCapIsReadAndDropped)
{
    HostProcessSpec spec;
    spec.argv = {"/usr/bin/python3", "-c", "import sys; sys.stdout.write('x' * 300000)"};
    spec.max_output = 1000;
    const HostProcessResult r = run_ok(spec);
    EXPECT_EQ(r.out, std::string(1000, 'x'));
    EXPECT_EQ(r.exit_code, 0);
}

// Running, not a zombie: a killed grandchild is reparented, and the container's first process may
// never reap it.
bool pid_alive(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size())
        return false;
    const char state = text[close + 2];
    return state != 'Z' && state != 'X';
}

// The process id a test's shell wrote to pidfile; 0 when it wrote none.
pid_t pid_in(const fs::path &pidfile)
{
    pid_t pid = 0;
    std::ifstream(pidfile) >> pid;
    return pid;
}

// Whether a killed process has gone; ten seconds at the most as a safety net, the kernel takes a moment.
bool gone(pid_t pid)
{
    for (int i = 0; i < 1000 && pid_alive(pid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !pid_alive(pid);
}

// The test's clock for the time-out: it stands still until the file it watches exists, then every
// read is a long way after the one before, so the time-out passes once the child has got that far
// (whether the run's first read came before or after).
fs::path g_ready_file;
int64_t g_clock_ms;
int64_t clock_past_ready()
{
    std::error_code ec;
    if (fs::exists(g_ready_file, ec))
        g_clock_ms += int64_t(1) << 30;
    return g_clock_ms;
}

// The child starts a grandchild in its group that would outlive it; the time-out ends both. The
// time-out passes once the child has started the grandchild and said so (the driven clock), so
// however slowly the child starts, both are running when it comes.
TEST(HostProcess, TimeOutKillsTheWholeGroup)
{
    const fs::path dir = scratch("timeout");
    const fs::path pidfile = dir / "grandchild.pid";
    g_ready_file = dir / "ready";
    HostProcessSpec spec;
    spec.argv = {"/bin/sh", "-c",
                 "sleep 60 & echo $! > '" + pidfile.string() + "'; echo started; : > '" + g_ready_file.string() +
                     "'; wait"};
    spec.timeout_ms = 300;
    host_process_set_clock_for_test(clock_past_ready);
    const HostProcessResult r = run_ok(spec);
    host_process_set_clock_for_test(nullptr);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_EQ(r.out, "started\n");
    EXPECT_EQ(host_process_describe(r), "timed out");
    const pid_t grandchild = pid_in(pidfile);
    ASSERT_GT(grandchild, 0);
    // Reaped by init once killed.
    EXPECT_TRUE(gone(grandchild));
    fs::remove_all(dir);
}

// On the driven clock, a run whose clock has not reached its time-out goes on to the child's own end.
TEST(HostProcess, TimeOutIsMeasuredOnTheClock)
{
    const fs::path dir = scratch("clock");
    g_ready_file = dir / "never";
    HostProcessSpec spec;
    spec.argv = {"/bin/sh", "-c", "sleep 0.5; echo done"};
    spec.timeout_ms = 1;
    host_process_set_clock_for_test(clock_past_ready);
    const HostProcessResult r = run_ok(spec);
    host_process_set_clock_for_test(nullptr);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "done\n");
    fs::remove_all(dir);
}

// A child that exits at once while something it started in the background keeps running: the call
// returns with the child's own exit and the straggler is gone.
TEST(HostProcess, StragglersDieWithTheChild)
{
    const fs::path dir = scratch("straggler");
    const fs::path pidfile = dir / "bg.pid";
    HostProcessSpec spec;
    spec.argv = {"/bin/sh", "-c", "sleep 60 > /dev/null 2>&1 & echo $! > '" + pidfile.string() + "'; exit 5"};
    spec.timeout_ms = 20000;
    const HostProcessResult r = run_ok(spec);
    EXPECT_EQ(r.exit_code, 5);
    EXPECT_FALSE(r.timed_out);
    const pid_t bg = pid_in(pidfile);
    ASSERT_GT(bg, 0);
    EXPECT_TRUE(gone(bg));
    fs::remove_all(dir);
}

TEST(HostProcess, CancelEndsTheRun)
{
    std::atomic<bool> cancel{false};
    HostProcessSpec spec;
    spec.argv = {"/bin/sleep", "60"};
    spec.cancel = &cancel;
    std::thread stopper([&cancel]() {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cancel = true;
    });
    const HostProcessResult r = run_ok(spec);
    stopper.join();
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(host_process_describe(r), "cancelled");
}

TEST(HostProcess, ProgramsThatCannotStartAreNamed)
{
    const fs::path dir = scratch("nostart");
    const fs::path not_exec = dir / "script.sh";
    std::ofstream(not_exec) << "#!/bin/sh\necho no\n";
    chmod(not_exec.c_str(), 0644);
    struct Row {
        std::string program;
        std::string reason;
    };
    const Row rows[] = {
        {(dir / "missing").string(), "No such file or directory"},
        {not_exec.string(), "Permission denied"},
        // Never searched in PATH: a bare name is a path relative to the working folder.
        {"sh", "No such file or directory"},
    };
    for (const Row &row : rows) {
        HostProcessSpec spec;
        spec.argv = {row.program};
        spec.cwd = dir;
        spec.env = {"PATH=/usr/bin:/bin"};
        HostProcessResult r;
        std::string err;
        EXPECT_FALSE(host_process_run(spec, r, err)) << row.program;
        EXPECT_EQ(err, row.program + ": " + row.reason);
    }
    HostProcessResult r;
    std::string err;
    EXPECT_FALSE(host_process_run(HostProcessSpec(), r, err));
    EXPECT_EQ(err, "(no program): nothing to run");
    fs::remove_all(dir);
}

} // namespace

namespace {

// A child started to end with its caller is set up as any other: its arguments and environment, /dev/null
// as standard input, its working folder, default signal actions whatever the caller ignores, its exit
// or signal, its own group (a time-out ends what it started) and a program that cannot start named.
TEST(HostProcess, AChildThatEndsWithItsCallerIsSetUpAsAnyOther)
{
    const fs::path dir = scratch("with_caller");
    const fs::path pidfile = dir / "grandchild.pid";
    struct Row {
        const char *script;
        int exit_code, signal;
        std::string out;
        int timeout_ms;
    };
    const Row rows[] = {
        {"printf '[%s]' \"$1\" \"$2\"; echo \" $ONLY ${HOME-unset}\"", 0, 0, "[two words][$x;`id`] 1 unset\n", 0},
        {"if read x; then echo got; else echo eof; fi; pwd", 0, 0, "eof\n" + fs::canonical(dir).string() + "\n", 0},
        {"echo oops >&2; exit 3", 3, 0, "", 0},
        {"kill -PIPE $$", -1, SIGPIPE, "", 0},
        // The time-out passes on the driven clock once the grandchild runs and its pid is written.
        {"sleep 60 & echo $! > grandchild.pid; : > ready; wait", -1, SIGKILL, "", 300},
    };
    g_ready_file = dir / "ready";
    host_process_set_clock_for_test(clock_past_ready);
    // The caller ignores SIGPIPE, as the runtime does; the child must not inherit that.
    struct sigaction ignore = {}, old = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.script);
        HostProcessSpec spec;
        spec.argv = {"/bin/sh", "-c", row.script, "sh", "two words", "$x;`id`"};
        spec.env = {"ONLY=1", "PATH=/usr/bin:/bin"};
        spec.cwd = dir;
        spec.timeout_ms = row.timeout_ms;
        spec.end_with_caller = true;
        const HostProcessResult r = run_ok(spec);
        EXPECT_EQ(r.exit_code, row.exit_code);
        EXPECT_EQ(r.signal, row.signal);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.timed_out, row.timeout_ms > 0);
    }
    host_process_set_clock_for_test(nullptr);
    sigaction(SIGPIPE, &old, nullptr);
    const pid_t grandchild = pid_in(pidfile);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(gone(grandchild)) << "the time-out ended the child's group";
    HostProcessSpec missing;
    missing.argv = {(dir / "missing").string()};
    missing.end_with_caller = true;
    HostProcessResult r;
    std::string err;
    EXPECT_FALSE(host_process_run(missing, r, err));
    EXPECT_EQ(err, (dir / "missing").string() + ": No such file or directory");
    fs::remove_all(dir);
}

// The caller killed outright (SIGKILL: nothing of it runs any more) while its child runs: the child,
// in a group of its own, dies with it. This test takes the orphaned child (as a subreaper) to see
// how it ended.
TEST(HostProcess, AChildThatEndsWithItsCallerDiesWhenTheCallerIsKilled)
{
    const fs::path dir = scratch("caller_killed");
    const fs::path pidfile = dir / "child.pid";
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    const pid_t caller = fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
        HostProcessSpec spec;
        spec.argv = {"/bin/sh", "-c", "echo $$ > '" + pidfile.string() + ".part'; mv '" + pidfile.string() +
                                          ".part' '" + pidfile.string() + "'; exec sleep 60"};
        spec.env = {"PATH=/usr/bin:/bin"};
        spec.end_with_caller = true;
        HostProcessResult r;
        std::string err;
        host_process_run(spec, r, err);
        _exit(0);
    }
    // A safety net against a child that never starts, not an expectation on speed.
    for (int i = 0; i < 6000 && !fs::exists(pidfile); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kill(caller, SIGKILL);
    int status = 0;
    waitpid(caller, &status, 0);
    ASSERT_TRUE(fs::exists(pidfile));
    const pid_t child = pid_in(pidfile);
    ASSERT_GT(child, 0);
    ASSERT_EQ(waitpid(child, &status, 0), child) << "the orphan came to this process";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    fs::remove_all(dir);
}

} // namespace

// Child processes: the argument vector and environment reach the child unchanged, standard input is
// /dev/null, output comes back whole and line by line, a time-out or a cancel ends the child's
// whole group, and a program that cannot be started is reported by name. The children are small
// /bin/sh and python3 programs, the real tools a build script would be.
#include "platform/process.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

fs::path scratch(const std::string &name)
{
    const fs::path dir = fs::temp_directory_path() / ("vm_process_" + name + "_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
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

// The child starts a grandchild in its group that would outlive it; the time-out ends both.
TEST(HostProcess, TimeOutKillsTheWholeGroup)
{
    const fs::path dir = scratch("timeout");
    const fs::path pidfile = dir / "grandchild.pid";
    HostProcessSpec spec;
    spec.argv = {"/bin/sh", "-c", "sleep 60 & echo $! > '" + pidfile.string() + "'; echo started; wait"};
    spec.timeout_ms = 300;
    const HostProcessResult r = run_ok(spec);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_EQ(r.out, "started\n");
    EXPECT_EQ(host_process_describe(r), "timed out");
    std::ifstream in(pidfile);
    pid_t grandchild = 0;
    in >> grandchild;
    ASSERT_GT(grandchild, 0);
    // Reaped by init once killed; give it a moment to go.
    for (int i = 0; i < 100 && pid_alive(grandchild); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(pid_alive(grandchild));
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
    std::ifstream in(pidfile);
    pid_t bg = 0;
    in >> bg;
    ASSERT_GT(bg, 0);
    for (int i = 0; i < 100 && pid_alive(bg); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(pid_alive(bg));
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

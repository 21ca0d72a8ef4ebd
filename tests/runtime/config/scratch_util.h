// scratch_util: per-test scratch folders in the build tree, file helpers, a no-shell child runner and
// the output of a shell command, for the settings, quality, options, upsert and BIOS profile tests and
// the program, host and mod tests that run outside tools.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/test_temp.h"

extern char **environ;

namespace cfgtest {

// This process's own folder in the build tree's scratch folder (mkdtemp: a second run of the same
// test, from another build of it or another test run, gets another), which holds the folders of its
// tests. Removed when the process exits with its tests passed; after a failure it stays for the
// finding, and standard error says where. Only the process that made it removes it. Others may
// enter it, as they may the build tree: a test runs the program as another user (nobody) there.
inline const std::filesystem::path &scratch_root()
{
    static pid_t owner = 0;
    // Never destroyed, so that the exit handler still has it.
    static const std::filesystem::path *const root = [] {
        testing::UnitTest::GetInstance(); // made first, so that it is still there at the exit handler
        auto *p = new std::filesystem::path(
            vmtest::make_temp_dir("scratch-", std::filesystem::path(VM_TEST_BINARY_DIR) / "scratch"));
        std::error_code ec;
        std::filesystem::permissions(*p, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                             std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                             std::filesystem::perms::others_exec, ec);
        owner = ::getpid();
        std::atexit([] {
            if (::getpid() != owner)
                return;
            if (testing::UnitTest::GetInstance()->Failed()) {
                std::fprintf(stderr, "scratch folder kept for the failure: %s\n", scratch_root().c_str());
                return;
            }
            std::error_code ec;
            std::filesystem::remove_all(scratch_root(), ec);
        });
        return p;
    }();
    return *root;
}

// A fresh, empty folder in scratch_root called name.
inline std::filesystem::path scratch_folder(std::string name)
{
    for (char &c : name) {
        if (c == '/')
            c = '_';
    }
    const std::filesystem::path dir = scratch_root() / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// A fresh, empty folder in scratch_root named after the running test.
inline std::filesystem::path scratch_dir()
{
    const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
    return scratch_folder(std::string(info->test_suite_name()) + "." + info->name());
}

inline void write_file(const std::filesystem::path &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string read_file(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs argv[0] (looked up on PATH) with the given arguments and no shell; the exit status, or
// -1 when it could not be started or did not exit normally.
inline int run_argv(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What a shell command prints on standard output (empty when it could not be started).
inline std::string command_output(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

} // namespace cfgtest

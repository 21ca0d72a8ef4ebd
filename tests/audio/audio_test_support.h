// Test support for host audio: a scratch folder per test case and a helper that runs an independent
// reader (python) and returns what it printed.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace audiotest {

// An empty folder named after the running test case.
inline std::filesystem::path scratch_dir()
{
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::filesystem::path dir = std::filesystem::path(VM_TEST_BINARY_DIR) / "scratch" /
                                      (std::string(info->test_suite_name()) + "." + info->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// Runs cmd (standard error joined to standard output); *ok tells whether it exited with 0.
inline std::string run_command(const std::string &cmd, bool *ok = nullptr)
{
    std::string out;
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) {
        if (ok)
            *ok = false;
        return out;
    }
    char buf[512];
    while (std::fgets(buf, sizeof buf, p))
        out += buf;
    const int rc = pclose(p);
    if (ok)
        *ok = rc == 0;
    return out;
}

} // namespace audiotest

// Test support for host audio: a scratch folder per test case and a helper that runs an independent
// reader (python) and returns what it printed.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/runtime/config/scratch_util.h"

namespace audiotest {

// An empty folder named after the running test case (in the process's own scratch folder).
using cfgtest::scratch_dir;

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

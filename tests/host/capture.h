// capture: runs a call with stdout and stderr captured, for tests that check the log lines.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace hosttest {

struct Said {
    int result;      // what the call returned
    std::string out; // its stdout
    std::string err; // its stderr
};

inline Said capture(const std::function<int()> &fn)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Said s;
    s.result = fn();
    std::fflush(stdout);
    s.err = testing::internal::GetCapturedStderr();
    s.out = testing::internal::GetCapturedStdout();
    return s;
}

} // namespace hosttest

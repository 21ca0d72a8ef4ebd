// Tests of the fatal stop: it ends the process with status 1 and its message (the trap entry points
// that reach it are tested with the core).
#include "debug/crash_trace.h"

#include <gtest/gtest.h>

namespace {

TEST(FatalHalt, EndsTheProcessWithItsMessage)
{
    EXPECT_EXIT(psx_fatal_halt("guest broke"), ::testing::ExitedWithCode(1), "FATAL: guest broke");
    EXPECT_EXIT(psx_fatal_halt(nullptr), ::testing::ExitedWithCode(1), "FATAL: \\(fatal\\)");
}

} // namespace

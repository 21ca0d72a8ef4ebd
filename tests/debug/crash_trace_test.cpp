// Tests of the fatal stop: it ends the process with status 1 and its message, and the fatal trap
// entry points of translated code reach it.
#include "debug/crash_trace.h"

#include <gtest/gtest.h>

#include "runtime/core/psx_abi.h"

namespace {

TEST(FatalHalt, EndsTheProcessWithItsMessage)
{
    EXPECT_EXIT(psx_fatal_halt("guest broke"), ::testing::ExitedWithCode(1), "FATAL: guest broke");
    EXPECT_EXIT(psx_fatal_halt(nullptr), ::testing::ExitedWithCode(1), "FATAL: \\(fatal\\)");
}

TEST(FatalHalt, FatalTrapsStop)
{
    CPUState cpu = {};
    EXPECT_EXIT(psx_break(&cpu, 0x1C00, 0x80012345), ::testing::ExitedWithCode(1), "break 0x1C00 at pc 0x80012345");
    EXPECT_EXIT(psx_unaligned_access(&cpu, 0x80000002, 0x80010000), ::testing::ExitedWithCode(1),
                "unaligned access to 0x80000002");
    EXPECT_EXIT(psx_arith_overflow(&cpu), ::testing::ExitedWithCode(1), "arithmetic overflow");
    EXPECT_EXIT(psx_unknown_dispatch(&cpu, 0x80099990, 0x99990), ::testing::ExitedWithCode(1),
                "unknown dispatch target 0x80099990");
    EXPECT_EQ(psx_syscall(&cpu, 0), 0);
}

} // namespace

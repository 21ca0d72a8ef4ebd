// The frame report: off unless PSX_FRAME_REPORT_MS is a positive number, its announcement on the
// first frame, and the report line's keys with the frame count of the frames run so far. Rates
// depend on the clock and are only checked for their form.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "host/frame_telemetry.h"

namespace {

class FrameReport : public ::testing::Test {
protected:
    void SetUp() override { frame_report_reset(); }
    void TearDown() override
    {
        ::unsetenv("PSX_FRAME_REPORT_MS");
        frame_report_reset();
    }
    // Runs n frames, the last one after the interval has surely passed; returns standard output.
    static std::string run_frames(int n, int interval_ms)
    {
        testing::internal::CaptureStdout();
        for (int i = 0; i < n; ++i) {
            if (i == n - 1)
                std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms + 20));
            frame_report_tick();
        }
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(FrameReport, OffWithoutAPositiveInterval)
{
    for (const char *v : {static_cast<const char *>(nullptr), "0", "-5", "abc", ""}) {
        SCOPED_TRACE(v ? v : "unset");
        frame_report_reset();
        if (v)
            ::setenv("PSX_FRAME_REPORT_MS", v, 1);
        else
            ::unsetenv("PSX_FRAME_REPORT_MS");
        EXPECT_EQ(run_frames(3, 1), "");
    }
}

TEST_F(FrameReport, LineCountsEveryFrameSinceTheFirst)
{
    // An interval that the six frames before the last never reach on a loaded machine.
    ::setenv("PSX_FRAME_REPORT_MS", "300", 1);
    const std::string out = run_frames(7, 300);
    const std::regex line("velmorath: frame report every 300 ms\n"
                          "velmorath: frames=7 elapsed_ms=[0-9]+ fps=[0-9.]+ avg_fps=[0-9.]+ emu_busy=[-0-9.]+% "
                          "render_busy=0\\.0% dynres=[0-9]+ load=0\\.00 gen_fps=0\\.0 real_fps=0\\.0\n");
    EXPECT_TRUE(std::regex_match(out, line)) << out;
}

TEST_F(FrameReport, NothingBeforeTheIntervalHasPassed)
{
    ::setenv("PSX_FRAME_REPORT_MS", "600000", 1);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 50; ++i)
        frame_report_tick();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "velmorath: frame report every 600000 ms\n");
}

} // namespace

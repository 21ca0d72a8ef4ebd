// The frame report: off unless PSX_FRAME_REPORT_MS is a positive number, its announcement on the
// first frame, and the report line with the frames run so far and their rates. The frames come on a
// clock the test drives, so the rates are known figures.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "host/frame_telemetry.h"

namespace {

uint64_t g_now_ns;
uint64_t driven_clock() { return g_now_ns; }

class FrameReport : public ::testing::Test {
protected:
    void SetUp() override
    {
        frame_report_reset();
        g_now_ns = 5000000000ull;
        frame_telemetry_set_clock_for_test(driven_clock);
    }
    void TearDown() override
    {
        ::unsetenv("PSX_FRAME_REPORT_MS");
        frame_telemetry_set_clock_for_test(nullptr);
        frame_report_reset();
    }
    // Runs n frames, each step_ms after the one before on the driven clock; returns standard output.
    static std::string run_frames(int n, uint64_t step_ms)
    {
        testing::internal::CaptureStdout();
        for (int i = 0; i < n; ++i) {
            g_now_ns += step_ms * 1000000u;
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
    // Seven frames 50 ms apart: the seventh is 300 ms after the first, where the interval ends.
    // Six frames in 0.3 s is 20 a second; seven since the first, 23.3; nothing waited, so the
    // emulation thread was busy the whole time.
    ::setenv("PSX_FRAME_REPORT_MS", "300", 1);
    const std::string out = run_frames(7, 50);
    const std::regex line("velmorath: frame report every 300 ms\n"
                          "velmorath: frames=7 elapsed_ms=300 fps=20\\.0 avg_fps=23\\.3 emu_busy=100\\.0% "
                          "render_busy=0\\.0% dynres=[0-9]+ load=0\\.00 gen_fps=0\\.0 real_fps=0\\.0\n");
    EXPECT_TRUE(std::regex_match(out, line)) << out;
    // Four more 100 ms apart: the third of them ends the next interval (three frames in 0.3 s, ten in
    // 0.6 s since the first); the fourth is inside the interval after it.
    const std::string next = run_frames(4, 100);
    const std::regex second("velmorath: frames=10 elapsed_ms=600 fps=10\\.0 avg_fps=16\\.7 emu_busy=100\\.0% "
                            "render_busy=0\\.0% dynres=[0-9]+ load=0\\.00 gen_fps=0\\.0 real_fps=0\\.0\n");
    EXPECT_TRUE(std::regex_match(next, second)) << next;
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

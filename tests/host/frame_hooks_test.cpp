// The telemetry around the frame report: the runtime performance diagnostics' settings (interval
// clamps, rejected values, the bench window and its one line), the stack-use JSON (empty, ring order,
// a small buffer), the FPS read-out staying silent when unset, and the mods' frame hooks (order,
// duplicates, a hook registered by a hook). Expected texts are written out here by hand. The frames
// come on a clock the test drives.
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/frame_telemetry.h"

namespace {

// Checks the telemetry from outside: the tests set environment variables, feed in frames and
// compare the text that is printed or returned. Time comes from g_now_ns through driven_clock, and
// the tests move it forward themselves, so rates and durations are exact figures. Telemetry state
// outlives a call, so the fixture resets it around each test and loops reset it again before the
// next value. The hook tests share g_calls as the log of which hook ran and when.
uint64_t g_now_ns;
uint64_t driven_clock() { return g_now_ns; }
constexpr uint64_t kMs = 1000000;

class Telemetry : public ::testing::Test {
  protected:
    void SetUp() override
    {
        frame_telemetry_reset();
        g_now_ns = 7000 * kMs;
        frame_telemetry_set_clock_for_test(driven_clock);
    }
    void TearDown() override
    {
        // Environment variables belong to the whole process, so one left set here would still be
        // in force for whichever test runs next.
        for (const char *v : {"PSX_RUNTIME_PERF_DIAG", "PSX_RUNTIME_PERF_DIAG_MS", "PSX_BENCH_WINDOW", "PSX_FPS_TELEMETRY"})
            ::unsetenv(v);
        frame_telemetry_set_clock_for_test(nullptr);
        frame_telemetry_reset();
    }
};

TEST_F(Telemetry, PerfDiagIntervalIsClampedOrRejected)
{
    // Numbers out of range are pulled to the nearest limit without a word: 100 becomes 250 and
    // 1000000 becomes 600000. Other text (12ms, -3, empty) gives the default of 5000 and a
    // message; message says whether that line is expected.
    struct Case {
        const char *value;
        uint32_t interval;
        bool message;
    } cases[] = {{"100", 250, false},   {"1000000", 600000, false}, {"2500", 2500, false},
                 {"250", 250, false},   {"12ms", 5000, true},       {"-3", 5000, true},
                 {"", 5000, true}};
    for (const Case &c : cases) {
        frame_telemetry_reset();
        ::setenv("PSX_RUNTIME_PERF_DIAG", "1", 1);
        ::setenv("PSX_RUNTIME_PERF_DIAG_MS", c.value, 1);
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        int on = 0;
        uint32_t ms = 0;
        runtime_perf_settings(&on, &ms, nullptr, nullptr);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(on, 1) << c.value;
        EXPECT_EQ(ms, c.interval) << c.value;
        EXPECT_EQ(err, c.message ? "velmorath: ignoring invalid PSX_RUNTIME_PERF_DIAG_MS='" + std::string(c.value) + "'\n"
                                 : "")
            << c.value;
        EXPECT_EQ(out, "velmorath: runtime perf diagnostics enabled: interval=" + std::to_string(c.interval) + " ms\n");
    }
}

TEST_F(Telemetry, OffUnlessTheVariableSaysOn)
{
    // The cast gives the list one element type; a bare nullptr among string literals would not
    // deduce. The 0x entry shows that being non-empty is not enough to switch the diagnostics on.
    for (const char *v : {static_cast<const char *>(nullptr), "0", "", "0x"}) {
        frame_telemetry_reset();
        if (v)
            ::setenv("PSX_RUNTIME_PERF_DIAG", v, 1);
        else
            ::unsetenv("PSX_RUNTIME_PERF_DIAG");
        int on = -1;
        runtime_perf_settings(&on, nullptr, nullptr, nullptr);
        EXPECT_EQ(on, 0) << (v ? v : "(unset)");
    }
}

TEST_F(Telemetry, BenchWindowIsCheckedAndPrintsOneLineAtItsEnd)
{
    // In turn: a start below 1, an empty window, no colon, an end that is not a number, an end
    // before the start, and no start.
    for (const char *bad : {"0:10", "5:5", "7", "3:x", "9:4", ":4"}) {
        frame_telemetry_reset();
        ::setenv("PSX_RUNTIME_PERF_DIAG", "1", 1);
        ::setenv("PSX_BENCH_WINDOW", bad, 1);
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        uint64_t a = 1, b = 1;
        runtime_perf_settings(nullptr, nullptr, &a, &b);
        // The text is dropped, but the capture has to be closed: GoogleTest allows one standard
        // output capture at a time and the next round opens another.
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "velmorath: ignoring invalid PSX_BENCH_WINDOW='" + std::string(bad) +
                      "' (expected start:end, start >= 1, end > start)\n");
        EXPECT_EQ(a, 0u) << bad;
        EXPECT_EQ(b, 0u) << bad;
    }
    frame_telemetry_reset();
    ::setenv("PSX_RUNTIME_PERF_DIAG", "1", 1);
    ::setenv("PSX_BENCH_WINDOW", "100:200", 1);
    testing::internal::CaptureStdout();
    // Each frame 10 ms after the one before; the guest works from a frame's end to the next tick, 6 ms.
    for (uint64_t f = 1; f <= 300; f++) {
        // The 6 ms before the tick count as guest work, the 4 ms between the tick and the frame's
        // end do not. Running on to frame 300 would bring out a second bench line if the window
        // could report twice.
        g_now_ns += 6 * kMs;
        runtime_perf_diag_tick(f);
        g_now_ns += 4 * kMs;
        runtime_perf_frame_end();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("velmorath: runtime perf diagnostics enabled: interval=5000 ms, bench=100:200\n"), 0u);
    size_t lines = 0;
    for (size_t at = out.find("[BENCH] "); at != std::string::npos; at = out.find("[BENCH] ", at + 1))
        lines++;
    EXPECT_EQ(lines, 1u);
    // From frame 100's tick to frame 200's: 100 frames of 10 ms, the guest working 6 ms of each.
    EXPECT_NE(out.find("[BENCH] window=100:200 frames=100 wall_ms=1000.000 guest_work_ms=600.000 pacer_ms=0.000 "),
              std::string::npos)
        << out;
}

TEST_F(Telemetry, CadenceLineFollowsTheFirstSnapshotOnceAnIntervalHasPassed)
{
    ::setenv("PSX_RUNTIME_PERF_DIAG", "1", 1);
    ::setenv("PSX_RUNTIME_PERF_DIAG_MS", "250", 1);
    testing::internal::CaptureStdout();
    runtime_perf_diag_tick(1); // the first snapshot only
    runtime_perf_frame_end();
    // Frame 2 comes 300 ms later, past the 250 ms interval; frames 3 and 4 10 ms apart after it.
    for (uint64_t f = 2; f <= 4; f++) {
        // The line falls due at frame 2: one frame in 300 ms gives the 3.33 Hz expected below.
        // Frames 3 and 4 add 20 ms, short of another 250, so no second line follows. The clock
        // stands still between tick and frame end, so all the time is guest work, 1000 ms per
        // second.
        g_now_ns += (f == 2 ? 300 : 10) * kMs;
        runtime_perf_diag_tick(f);
        runtime_perf_frame_end();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    // The whole line as the format gives it; the loader, capture and dirty-RAM fields report nothing here.
    const std::regex line(
        "velmorath: runtime cadence: guest=3\\.33 Hz, spu=[0-9]+\\.[0-9] Hz, audio_fill=[0-9]+\\.[0-9] ms, "
        "underruns=\\+0, overflows=\\+0, corr=[+-][0-9]\\.[0-9]{5}; GL upload=0\\.0 calls/s 0\\.0 rect/s 0\\.00 Mpix/s, "
        "cpu=0\\.0 tex=0\\.0 draw=0\\.0 ms/s; work guest=1000\\.0 pacer=0\\.0 autocapture=0\\.0 "
        "provider_poll=0\\.0 ms/s, dirty=0 insn/s 0 dispatch/s; overlay native=\\+0 interp=\\+0 "
        "hot_native_owner=0x00000000/activations>=\\+0 shadow=\\+0 div=\\+0 first_div=0x00000000 loads=\\+0 "
        "revalidations=\\+0 load_wall=0\\.0 ms max=0\\.0 last=0\\.0 ms; capture triggers=\\+0 overlays=\\+0 "
        "last_dispatch_delta=0\n");
    size_t lines = 0;
    for (size_t at = out.find("runtime cadence:"); at != std::string::npos; at = out.find("runtime cadence:", at + 1))
        lines++;
    EXPECT_EQ(lines, 1u) << out;
    const size_t at = out.find("velmorath: runtime cadence:");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_TRUE(std::regex_match(out.substr(at, out.find('\n', at) + 1 - at), line)) << out;
}

TEST_F(Telemetry, StackProfileJson)
{
    char buf[4096] = {};
    const int len = stack_profile_json(buf, sizeof buf);
    EXPECT_EQ(len, int(std::string(buf).size()));
    EXPECT_STREQ(buf, "{\"now\":{\"f\":0,\"kb\":0},\"max_kb\":0,\"stride\":128,\"count\":0,\"samples\":[]}");
    // Frames 1..640: samples at 128, 256, 384, 512 and 640 (every 128th frame).
    for (uint32_t f = 1; f <= 640; f++)
        stack_sample(f, f == 300 ? 90 : 10 + f % 7);
    // Frame 300 falls between two samples, so its 90 is absent from the list yet still raises
    // max_kb. The others follow 10 + f % 7: frame 128 gives 10 + 2 = 12, frame 640 gives 10 + 3 =
    // 13.
    stack_profile_json(buf, sizeof buf);
    EXPECT_STREQ(buf, "{\"now\":{\"f\":640,\"kb\":13},\"max_kb\":90,\"stride\":128,\"count\":5,\"samples\":["
                      "{\"f\":128,\"kb\":12},{\"f\":256,\"kb\":14},{\"f\":384,\"kb\":16},{\"f\":512,\"kb\":11},"
                      "{\"f\":640,\"kb\":13}]}");
    const int full = stack_profile_json(buf, sizeof buf);
    // The full text is 162 characters, too long for these 100 bytes, so samples have to be left
    // out.
    char small[100] = {};
    const int n = stack_profile_json(small, sizeof small);
    const std::string got(small);
    EXPECT_LT(n, full) << "samples stop 48 characters before the end";
    EXPECT_EQ(got.substr(got.size() - 2), "]}") << "and the text is closed";
    // The result counts what was written, not what would have been needed, as snprintf's does.
    EXPECT_EQ(got.size(), size_t(n));
    // The ring keeps the newest 512 samples.
    for (uint32_t f = 641; f <= 128u * 600u; f++)
        stack_sample(f, 20);
    std::vector<char> big(64 * 1024);
    stack_profile_json(big.data(), int(big.size()));
    const std::string all(big.data());
    // Frames up to 76800 give 600 samples; the oldest 88 are overwritten, so the list starts at
    // the 89th, frame 128 * 89 = 11392.
    EXPECT_NE(all.find("\"count\":512,\"samples\":[{\"f\":" + std::to_string(128u * 89u) + ","), std::string::npos);
}

std::vector<int> g_calls;
void hook_a() { g_calls.push_back(1); }
void hook_b() { g_calls.push_back(2); }
void hook_late() { g_calls.push_back(3); }
// Changes the hook list while mod_frame_hooks_run is going through it, and adds one more hook_late
// on each call.
void hook_registering()
{
    g_calls.push_back(4);
    mod_register_frame_hook(hook_late);
}

TEST_F(Telemetry, FrameHooksRunInOrderAndTwiceWhenRegisteredTwice)
{
    g_calls.clear();
    mod_register_frame_hook(hook_a);
    mod_register_frame_hook(nullptr);
    mod_register_frame_hook(hook_b);
    mod_register_frame_hook(hook_a);
    mod_frame_hooks_run();
    EXPECT_EQ(g_calls, (std::vector<int>{1, 2, 1}));
}

TEST_F(Telemetry, AHookRegisteredByAHookRunsFromTheNextFrame)
{
    g_calls.clear();
    mod_register_frame_hook(hook_registering);
    mod_frame_hooks_run();
    EXPECT_EQ(g_calls, (std::vector<int>{4}));
    g_calls.clear();
    // Clears the hooks registered above; otherwise they would run too and add to the second list.
    frame_telemetry_reset();
    mod_register_frame_hook(hook_a);
    mod_register_frame_hook(hook_registering);
    mod_frame_hooks_run();
    mod_frame_hooks_run();
    // The first run logs 1, 4 and the second 1, 4, 3. The second run also registers hook_late
    // again, and that copy would first run in a third.
    EXPECT_EQ(g_calls, (std::vector<int>{1, 4, 1, 4, 3}));
}

TEST_F(Telemetry, FpsReadOutIsSilentWhenUnset)
{
    ::unsetenv("PSX_FPS_TELEMETRY");
    testing::internal::CaptureStderr();
    for (uint64_t f = 0; f < 5; f++)
        fps_telemetry_tick(f);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

} // namespace

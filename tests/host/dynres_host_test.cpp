// The host side of dynamic resolution on a real renderer (GL on llvmpipe at 4x): set-up from the
// environment (floor, forced level, trace file), forcing a level through the active governor, the
// summary, the step line of the CSV trace, the status JSON as python3's json module reads it, and the
// host frame's sampling stepping the scale down when the window's frames take longer than their
// budget, on a run without a known game entry (a disc booted without game configuration).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/gpu.h"
#include "host/dynres.h"
#include "host/host_frame.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/gl_settings.h"
#include "tests/render/gl/gl_test_support.h"
#include "tests/runtime/config/scratch_util.h"

namespace {

std::vector<uint16_t> g_vram(1024 * 512);

uint64_t g_now; // the driven clock, in performance-counter ticks (ns)
uint64_t driven_clock() { return g_now; }

std::string read_file(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The members (without braces) as python3 reads them, selected keys printed as key=value lines.
std::string python_reads(const std::string &members, const char *keys)
{
    const std::string path = std::string(VM_TEST_BINARY_DIR) + "/dynres_status.json";
    std::ofstream(path) << "{" << members << "}";
    const std::string cmd = "python3 -c \"import json,sys; d=json.load(open(sys.argv[1])); "
                            "print(' '.join(k+'='+str(d[k]) for k in sys.argv[2].split(',')))\" " +
                            path + " " + keys;
    return cfgtest::command_output(cmd);
}

class DynresHost : public testing::Test {
  protected:
    gltest::Headless gl;
    std::string trace = std::string(VM_TEST_BINARY_DIR) + "/dynres_trace.csv";

    void start(int32_t scale)
    {
        std::string err;
        gl_renderer_set_dynamic_resolution(1);
        testing::internal::CaptureStdout();
        const bool ok = gl.start(g_vram.data(), scale, err);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ok) << err;
        g_gl_active = 1;
    }

    std::string setup()
    {
        testing::internal::CaptureStdout();
        dynres_setup();
        return testing::internal::GetCapturedStdout();
    }

    void TearDown() override
    {
        dynres_host_reset();
        g_gl_active = 0;
        if (gl.up)
            gl.stop();
        gl_renderer_set_dynamic_resolution(0);
        for (const char *v : {"PSX_DYNRES", "PSX_DYNRES_MIN", "PSX_DYNRES_FORCE", "PSX_DYNRES_TRACE"})
            ::unsetenv(v);
    }
};

TEST_F(DynresHost, ForceIsRefusedWhileOff)
{
    dynres_host_reset();
    EXPECT_EQ(psx_dynres_force(2), -1);
    int enabled = 7, floor = 7;
    psx_dynres_summary(&enabled, nullptr, &floor, nullptr);
    EXPECT_EQ(enabled, 0);
    EXPECT_EQ(floor, 0);
}

TEST_F(DynresHost, SetupForceSummaryTraceAndStatus)
{
    start(4);
    ::setenv("PSX_DYNRES_MIN", "native", 1);
    ::setenv("PSX_DYNRES_TRACE", trace.c_str(), 1);
    EXPECT_EQ(setup(), "velmorath: dynamic resolution on: 1x..4x (240..960 lines)\n");
    ASSERT_EQ(dynres_enabled(), 1);
    dynres_frame_sample(); // the baseline
    EXPECT_EQ(psx_dynres_force(2), 2);
    int enabled = 0, level = 0, floor = 0, ceiling = 0;
    psx_dynres_summary(&enabled, &level, &floor, &ceiling);
    EXPECT_EQ(enabled, 1);
    EXPECT_EQ(level, 2);
    EXPECT_EQ(floor, 1);
    EXPECT_EQ(ceiling, 4);
    dynres_frame_sample(); // writes the step line
    const std::string csv = read_file(trace);
    EXPECT_EQ(csv.rfind("t_s,level,load,late,vblank_hz,decision\n", 0), 0u) << csv;
    EXPECT_NE(csv.find(",2,,,,step 4->2 "), std::string::npos) << csv;
    std::vector<char> buf(4096);
    const int n = psx_dynres_status_json(buf.data(), int(buf.size()));
    ASSERT_GT(n, 0);
    ASSERT_LT(n, int(buf.size()));
    EXPECT_EQ(python_reads(buf.data(), "enabled,ceiling,floor,level,internal_lines,forced,last_reason,last_from,last_to"),
              "enabled=1 ceiling=4 floor=1 level=2 internal_lines=480 forced=2 last_reason=forced last_from=4 "
              "last_to=2\n");
    EXPECT_EQ(psx_dynres_force(0), 2) << "released: the level stays until the governor moves it";
}

TEST_F(DynresHost, AForcedLevelSwitchesOnEvenWhenFloorEqualsCeiling)
{
    start(4);
    ::setenv("PSX_DYNRES_MIN", "4k", 1);
    EXPECT_EQ(setup(), "velmorath: dynamic resolution inert (floor = ceiling): 4x..4x (960..960 lines)\n");
    EXPECT_EQ(dynres_enabled(), 0);
    ::setenv("PSX_DYNRES_FORCE", "2", 1);
    setup();
    EXPECT_EQ(dynres_enabled(), 1);
    DynresStats st{};
    gl_renderer_dynres_stats(&st);
    EXPECT_EQ(st.scale, 2);
    EXPECT_EQ(dynres_host_state()->forced, 2);
}

TEST_F(DynresHost, AnUnreadableFloorIsReported)
{
    start(2);
    ::setenv("PSX_DYNRES_MIN", "lots", 1);
    const std::string out = setup();
    EXPECT_EQ(out.rfind("velmorath: PSX_DYNRES_MIN=lots not understood (native, 720p, 1080p, 1440p, 4k, 5k, 8k, "
                        "display, or lines)\n",
                        0),
              0u)
        << out;
}

TEST_F(DynresHost, OffWhereTheScaleIsFixed)
{
    start(1);
    ::setenv("PSX_DYNRES", "1", 1);
    EXPECT_EQ(setup(), "velmorath: dynamic resolution off: the internal scale is fixed here (1x, the high-resolution "
                       "window, or dual raster)\n");
    EXPECT_EQ(dynres_enabled(), 0);
}

TEST_F(DynresHost, FramesOverTheirBudgetStepTheScaleDown)
{
    start(4);
    ::setenv("PSX_DYNRES_MIN", "native", 1);
    ASSERT_EQ(setup(), "velmorath: dynamic resolution on: 1x..4x (240..960 lines)\n");
    gpu_init();
    gpu_write_gp1(0x03000000u); // display on: a picture is being shown
    // Each host frame takes 70 ms on the driven clock (about 15 a second, like the sample's window at
    // 4x on llvmpipe over two cores) against a 16.7 ms VBlank; the host frame samples the governor as
    // it would.
    g_now = 9000000000ull;
    dynres_host_set_clock_for_test(driven_clock);
    DynresStats st{};
    int frames = 0;
    for (; frames < 120; ++frames) {
        dynres_frame_sample();
        gl_renderer_dynres_stats(&st);
        if (st.scale < 4)
            break;
        g_now += 70000000ull;
    }
    dynres_host_set_clock_for_test(nullptr);
    EXPECT_LT(st.scale, 4) << "after " << frames << " frames; hold: " << dynres_hold_reason()
                           << "; decision: " << dynres_host_state()->decision;
    EXPECT_STREQ(dynres_host_state()->decision, "busy with late frames");
}

} // namespace

// The post-load probe: switched on only by PSX_POST_LOAD_PROBE beginning with '1', 300 VBlank
// reports (every VBlank up to the 32nd, then every 15th while the game draws, every VBlank of a
// stall), the STALL_END line with its list dumps, and the DONE line. The expected report indices
// follow from those rules, computed here; "drawing" is one GP0 word per VBlank.
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "capture.h"
#include "gpu/gpu.h"
#include "gpu/gr_backend.h"
#include "host/savestate_hooks.h"
#include "runtime/core/cycles.h"

namespace {

class PostLoadProbe : public ::testing::Test {
protected:
    void SetUp() override
    {
        gr_set_backend(0);
        gpu_init();
        post_load_probe_reset();
    }
    void TearDown() override
    {
        unsetenv("PSX_POST_LOAD_PROBE");
        post_load_probe_reset();
    }
    // Runs n host frames after the load; the GPU receives a word in each frame where draw says so.
    static std::string frames(int n, bool (*draw)(int))
    {
        return hosttest::capture([&] {
                   for (int i = 1; i <= n; ++i) {
                       if (draw(i))
                           gpu_write_gp0(0x00000000u);
                       post_load_probe_step(false, true);
                   }
                   return 0;
               })
            .err;
    }
    static std::string load()
    {
        return hosttest::capture([] {
                   psx_frontend_on_savestate_loaded();
                   return 0;
               })
            .err;
    }
};

std::set<int> report_indices(const std::string &log)
{
    std::set<int> out;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        int n = 0;
        if (std::sscanf(line.c_str(), "post_load_probe #%d:", &n) == 1)
            out.insert(n);
    }
    return out;
}

TEST_F(PostLoadProbe, OnlyAValueBeginningWithOneArmsIt)
{
    const struct {
        const char *value; // null: unset
        bool armed;
    } rows[] = {{nullptr, false}, {"", false}, {"0", false}, {"10", true}, {"1", true}, {"yes", false}};
    for (const auto &r : rows) {
        post_load_probe_reset();
        if (r.value)
            setenv("PSX_POST_LOAD_PROBE", r.value, 1);
        else
            unsetenv("PSX_POST_LOAD_PROBE");
        const std::string said = load();
        const char *name = r.value ? r.value : "(unset)";
        EXPECT_EQ(post_load_probe_vblanks_left(), r.armed ? 300 : 0) << name;
        EXPECT_EQ(g_plp_cycle_diag, r.armed ? 1 : 0) << name;
        EXPECT_EQ(said.find("post_load_probe armed") != std::string::npos, r.armed) << name << ": " << said;
        if (!r.armed) {
            EXPECT_EQ(frames(3, [](int) { return true; }).find("post_load_probe"), std::string::npos) << name;
        }
    }
}

TEST_F(PostLoadProbe, DrawingGameReportsTheFirst32ThenEvery15thThenDone)
{
    setenv("PSX_POST_LOAD_PROBE", "1", 1);
    load();
    const std::string log = frames(300, [](int) { return true; });
    std::set<int> want;
    for (int i = 1; i <= 300; ++i)
        if (i <= 32 || i % 15 == 0 || i == 300)
            want.insert(i);
    EXPECT_EQ(report_indices(log), want);
    EXPECT_NE(log.find("post_load_probe DONE: n=300 "), std::string::npos) << log.substr(log.size() - 300);
    EXPECT_NE(log.find("gp0_tot=300\n"), std::string::npos);
    EXPECT_EQ(log.find("STALL_END"), std::string::npos);
    EXPECT_EQ(post_load_probe_vblanks_left(), 0);
    EXPECT_EQ(g_plp_cycle_diag, 0) << "the cycle diagnostics end with the probe";
    EXPECT_EQ(frames(2, [](int) { return true; }), "") << "nothing after DONE";
}

TEST_F(PostLoadProbe, StallOfFiveVblanksEndsWithItsLineAndListDumps)
{
    setenv("PSX_POST_LOAD_PROBE", "1", 1);
    load();
    // Frames 41..45 draw nothing: each is reported although past the 32nd; frame 46 ends the stall.
    const std::string log = frames(50, [](int i) { return i < 41 || i > 45; });
    const std::set<int> got = report_indices(log);
    for (int i = 41; i <= 45; ++i)
        EXPECT_EQ(got.count(i), 1u) << "stalled VBlank " << i;
    EXPECT_EQ(got.count(40), 0u);
    EXPECT_EQ(got.count(47), 0u);
    EXPECT_NE(log.find("post_load_probe STALL_END at #46 after 5 vblanks"), std::string::npos) << log;
    EXPECT_NE(log.find("post_load_probe stall_pcs (end):"), std::string::npos);
    EXPECT_NE(log.find("post_load_probe live_pcs (end):"), std::string::npos);
    // No CPU record is registered: every stalled VBlank noted the same address, counted five times.
    EXPECT_NE(log.find(" 0x00000000\xC3\x97" "5"), std::string::npos) << log;
}

TEST_F(PostLoadProbe, StillStalledAtTheEndDumpsItsLists)
{
    setenv("PSX_POST_LOAD_PROBE", "1", 1);
    load();
    const std::string log = frames(300, [](int) { return false; });
    EXPECT_EQ(report_indices(log).size(), 300u) << "a stall is reported at every VBlank";
    EXPECT_NE(log.find("post_load_probe stall_pcs (done-still-stalled):"), std::string::npos);
    EXPECT_NE(log.find("post_load_probe DONE: n=300 "), std::string::npos);
}

} // namespace

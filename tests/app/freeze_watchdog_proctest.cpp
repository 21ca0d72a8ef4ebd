// The freeze watchdog of the real velmorath, run headless without a debug port: its heartbeat file
// counts the frames the game runs, and a guest program that hangs (interrupts off, a loop that never
// ends) leaves a spin_freeze dump beside the program while the sample game leaves none.
#include <nlohmann/json.hpp>

#include "tests/app/app_test_support.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

class FreezeWatchdog : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = apptest::scratch_dir();
        exe = apptest::install_program(VM_VELMORATH_EXE, dir);
        apptest::install_bios(VM_BIOS_IMAGE, dir);
    }
    // The heartbeat as the watchdog last wrote it (null until there is one).
    json heartbeat() const
    {
        const std::string text = apptest::read_file(dir / "psx_freeze_heartbeat.json");
        return text.empty() ? json() : json::parse(text, nullptr, false);
    }
    uint64_t frames() const
    {
        const json h = heartbeat();
        return h.is_object() && h.contains("frame_count") ? h["frame_count"].get<uint64_t>() : 0;
    }
    std::vector<fs::path> dumps() const
    {
        std::vector<fs::path> found;
        for (const fs::directory_entry &e : fs::directory_iterator(dir))
            if (e.path().filename().string().rfind("psx_freeze_dump_", 0) == 0)
                found.push_back(e.path());
        return found;
    }
    fs::path dir, exe;
};

TEST_F(FreezeWatchdog, HeartbeatCountsTheFramesOfARunWithoutADebugPort)
{
    apptest::Started game;
    ASSERT_TRUE(game.start(exe, {"--headless", "--disc", VM_SAMPLE_CUE}, dir));
    // Far past the watchdog's start hold of 60 frames.
    EXPECT_TRUE(apptest::wait_for([&] { return frames() >= 600 || !game.running(); }, 90)) << game.err();
    const uint64_t first = frames();
    EXPECT_GE(first, 600u) << game.err();
    EXPECT_TRUE(apptest::wait_for([&] { return frames() > first || !game.running(); }, 30));
    EXPECT_GT(frames(), first) << "the count goes on";
    EXPECT_EQ(game.stop(), 0) << game.err();
    EXPECT_EQ(game.out().find("debug server LISTENING"), std::string::npos) << "no server was started";
    const json h = heartbeat();
    ASSERT_TRUE(h.is_object());
    EXPECT_EQ(h["automatic_freeze_dumps"], 0) << "the sample game runs: no wedge";
    EXPECT_TRUE(dumps().empty());
}

TEST_F(FreezeWatchdog, AGuestThatHangsLeavesASpinFreezeDump)
{
    apptest::Started game;
    const std::string disc = std::string(VM_GUEST_DISC_DIR) + "/guest_disc_hangs.cue";
    ASSERT_TRUE(game.start(exe, {"--headless", "--disc", disc}, dir));
    EXPECT_TRUE(apptest::wait_for([&] { return !dumps().empty() || !game.running(); }, 120)) << game.err();
    EXPECT_TRUE(game.running()) << "a hang is not an exit: " << game.err();
    EXPECT_NE(game.err().find("tty: test program: hanging now"), std::string::npos) << game.err();
    // The dump is complete once the heartbeat counts it.
    EXPECT_TRUE(apptest::wait_for(
        [&] { return heartbeat().is_object() && heartbeat()["automatic_freeze_dumps"] == 1; }, 30));
    game.stop();
    const std::vector<fs::path> found = dumps();
    ASSERT_EQ(found.size(), 1u);
    const json dump = json::parse(apptest::read_file(found[0]), nullptr, false);
    ASSERT_TRUE(dump.is_object()) << found[0];
    EXPECT_EQ(dump["wedge_kind_name"], "spin_freeze");
    EXPECT_GE(dump["frame_count"].get<uint64_t>(), 10000u) << "a spin counts from frame 10,000 on";
    EXPECT_EQ(dump["main_stack_samples"].size(), 8u) << "the emulator thread's stack, sampled";
}

} // namespace

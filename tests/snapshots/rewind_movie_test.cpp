// Rewind through movies, on the whole machine as start-up assembles it: while the display shows 24-bit
// colour (set by the game's own kind of GP1 write), the MDEC has just decoded colour (the sample's own
// picture at start, and a macroblock fed through the data port) or the drive plays XA audio, the
// shorter movie interval is in force and snapshots come that much more often; otherwise the interval.
#include "snapshots/rewind.h"

#include <gtest/gtest.h>

#include "gpu/gpu.h"
#include "movie/mdec.h"
#include "state_machine.h"

namespace {

constexpr uint32_t kMdecData = 0x1F801820u, kMdecControl = 0x1F801824u;

// Snapshots taken over frames VBlanks, counting each as a presented frame.
int run_counting(uint32_t frames, const std::function<void(uint32_t)> &each = nullptr)
{
    const int before = psx_rewind_snap_count();
    DigestRun run;
    run.step = [&](uint32_t frame) {
        psx_rewind_note_frame();
        if (each)
            each(frame);
    };
    EXPECT_NE(digest_run(run, frames), GuestRunEnd::cannot_go_on);
    return psx_rewind_snap_count() - before;
}

class RewindMovies : public testing::Test {
protected:
    void SetUp() override
    {
        std::string err;
        ASSERT_TRUE(state_power_on(state_scratch_dir("rewind_movies"), err)) << err;
        psx_rewind_reset();
        psx_rewind_set_enabled(1);
        psx_rewind_set_interval(15);
        psx_rewind_set_depth(200);
        ASSERT_EQ(psx_rewind_configure(memory_get_bios_checksum(), kTestEntry), 1);
        ASSERT_EQ(psx_rewind_interval(), 15u);
        ASSERT_EQ(psx_rewind_fmv_interval(), 4u) << "the movie interval's default";
    }
    void TearDown() override { psx_rewind_reset(); }
};

TEST_F(RewindMovies, TheSamplesOwnMdecPictureShortensTheIntervalThenItComesBack)
{
    // The sample decodes its picture once, early on: right after that decode the movie interval is
    // in force, and some seconds later the plain one again.
    uint32_t short_frames = 0, first_short = 0;
    run_counting(240, [&](uint32_t frame) {
        if (psx_rewind_interval_now() != 4)
            return;
        if (!short_frames++)
            first_short = frame;
    });
    ASSERT_GE(mdec_color_decode_count(), 1u) << "the sample's picture was decoded in colour";
    EXPECT_GT(short_frames, 0u) << "the decode shortened the interval";
    EXPECT_LE(short_frames, 8u) << "only for the frames just after the decode (first at " << first_short << ")";
    EXPECT_EQ(gpu_display_is_depth24(), 0);
    EXPECT_EQ(psx_rewind_interval_now(), 15u) << "no movie now";
    // 60 plain frames: a snapshot every 15.
    EXPECT_EQ(run_counting(60), 4);
}

TEST_F(RewindMovies, A24BitDisplaySetThroughGp1TakesSnapshotsEveryFourFrames)
{
    run_counting(240);
    ASSERT_EQ(psx_rewind_interval_now(), 15u);
    // GP1(08h) display mode with bit 4, 24-bit colour, as a game does before a movie.
    gpu_write_gp1(0x08000010u);
    ASSERT_EQ(gpu_display_is_depth24(), 1);
    EXPECT_EQ(psx_rewind_interval_now(), 4u);
    const int during = run_counting(60);
    ASSERT_EQ(gpu_display_is_depth24(), 1) << "the sample left the display mode alone";
    EXPECT_GE(during, 14) << "a snapshot every 4 of 60 frames";
    EXPECT_LE(during, 16);
    gpu_write_gp1(0x08000000u);
    EXPECT_EQ(psx_rewind_interval_now(), 15u);
    EXPECT_LE(run_counting(60), 5);

    // A movie interval no shorter than the interval changes nothing.
    psx_rewind_set_interval(4);
    gpu_write_gp1(0x08000010u);
    EXPECT_EQ(psx_rewind_interval_now(), 4u);
    gpu_write_gp1(0x08000000u);
}

TEST_F(RewindMovies, AMacroblockThroughTheMdecDataPort)
{
    run_counting(240);
    ASSERT_EQ(psx_rewind_interval_now(), 15u);
    const uint64_t decodes = mdec_color_decode_count();
    mdec_write(kMdecControl, 0x80000000u); // reset, as a player does before a movie
    // Decode macroblock, 24-bit output, six parameter words: each of the six blocks a DC value of 0
    // at quantiser 1, then the end-of-block code.
    mdec_write(kMdecData, 0x30000006u);
    for (int i = 0; i < 6; ++i)
        mdec_write(kMdecData, 0xFE000400u);
    ASSERT_EQ(mdec_color_decode_count(), decodes + 1) << "the MDEC decoded the block";
    EXPECT_EQ(psx_rewind_interval_now(), 4u);
    // A few frames later the MDEC is quiet again (no frame of the sample decodes).
    run_counting(30);
    EXPECT_EQ(mdec_color_decode_count(), decodes + 1);
    EXPECT_EQ(psx_rewind_interval_now(), 15u);
}

} // namespace

// The sample game saved through a slot at some moment and loaded again (in the same process and in a
// fresh one) runs on exactly as the run that was never interrupted: 600 VBlanks of equal state
// digests (SIO0's register and pad parts aside: a load returns SIO0 to power-on by design). The
// moments include a sounding SPU voice and the MDEC decode. Not covered: a CD-ROM read (the sample
// reads the disc only while the BIOS boots it, where no safe resume point exists) and a card
// transaction (the card image is not in a state, so the resync tells the guest the card may have
// changed, which the guest sees).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "audio/spu.h"
#include "movie/mdec.h"
#include "state_machine.h"

namespace {

constexpr uint32_t kRows = 600;

bool spu_voice_sounding()
{
    for (uint32_t v = 0; v < 24; ++v)
        if (spu_read(0x1F801C0Cu + 16 * v) != 0)
            return true;
    return false;
}

struct Moment {
    const char *name;
    uint32_t earliest; // first frame at which the condition is looked for
    bool (*when)();
};

const Moment kMoments[] = {
    {"frame_120", 120, [] { return true; }},
    {"spu_voice", 1, spu_voice_sounding},
    {"mdec_decode", 1, [] { return mdec_recently_active(1); }},
};

// The uninterrupted run: save slot 0 at the first frame the moment holds, then record.
// Returns the frame of the request (0 = the moment never came).
uint32_t run_saving(const Moment &m, std::vector<StateDigestRow> &rows, std::string &err)
{
    DigestRun r;
    r.count = kRows;
    uint32_t requested = 0;
    r.step = [&](uint32_t frame) {
        if (!requested && frame >= m.earliest && m.when()) {
            if (savestate_request_save(0))
                requested = frame;
        }
    };
    r.ready = [&] { return requested && !savestate_pending(); };
    digest_run(r, 3000);
    rows = std::move(r.rows);
    if (requested && savestate_take_save_failed())
        err = "save failed: " + savestate_last_error();
    return requested;
}

bool run_loading(std::vector<StateDigestRow> &rows, std::string &err)
{
    if (!savestate_request_load(0)) {
        err = "load refused: " + savestate_last_error();
        return false;
    }
    DigestRun r;
    r.count = kRows;
    bool loaded = false;
    r.ready = [&] {
        if (!loaded && savestate_take_load_completed())
            loaded = true;
        return loaded;
    };
    digest_run(r, 3000);
    rows = std::move(r.rows);
    if (savestate_take_load_failed()) {
        err = "load failed: " + savestate_last_error();
        return false;
    }
    return loaded;
}

class Determinism : public ::testing::TestWithParam<Moment> {};

TEST_P(Determinism, LoadedRunMatchesUninterruptedRunInOneProcess)
{
    const std::string dir = state_scratch_dir(GetParam().name);
    std::string err;
    ASSERT_TRUE(state_power_on(dir, err)) << err;
    std::vector<StateDigestRow> a, b;
    const uint32_t at = run_saving(GetParam(), a, err);
    ASSERT_NE(at, 0u) << "the moment never came";
    ASSERT_TRUE(err.empty()) << err;
    ASSERT_EQ(a.size(), kRows);
    ASSERT_EQ(savestate_slot_exists(0), 1);

    ASSERT_TRUE(state_power_on(dir, err)) << err;
    ASSERT_TRUE(run_loading(b, err)) << err;
    std::string parts;
    const int first = first_difference(a, b, parts);
    EXPECT_EQ(first, -1) << "saved at frame " << at << "; first difference at row " << first << " in " << parts;
}

INSTANTIATE_TEST_SUITE_P(Moments, Determinism, ::testing::ValuesIn(kMoments),
                         [](const auto &info) { return std::string(info.param.name); });

// Save in one process, load in a fresh one: the digests travel through a file.
TEST(DeterminismAcrossProcesses, FreshProcessLoadMatches)
{
    const std::string dir = state_scratch_dir("procs");
    const std::string rows_path = dir + "/rows.bin";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string err;
        std::vector<StateDigestRow> a;
        if (!state_power_on(dir, err) || !run_saving(kMoments[0], a, err) || !err.empty() || a.size() != kRows)
            _exit(2);
        std::ofstream f(rows_path, std::ios::binary);
        f.write(reinterpret_cast<const char *>(a.data()), std::streamsize(a.size() * sizeof a[0]));
        _exit(f.good() ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "saving process status " << status;

    std::vector<StateDigestRow> a(kRows), b;
    std::ifstream f(rows_path, std::ios::binary);
    f.read(reinterpret_cast<char *>(a.data()), std::streamsize(a.size() * sizeof a[0]));
    ASSERT_TRUE(f.good());
    std::string err;
    ASSERT_TRUE(state_power_on(dir, err)) << err;
    ASSERT_TRUE(run_loading(b, err)) << err;
    std::string parts;
    const int first = first_difference(a, b, parts);
    EXPECT_EQ(first, -1) << "first difference at row " << first << " in " << parts;
}

} // namespace

// A machine saved through a slot at some moment and loaded again (in the same process and in a
// fresh one) runs on exactly as the run that was never interrupted: 600 VBlanks of equal state
// digests, every part compared. The moments: the sample game at frame 120, with a sounding SPU
// voice and during its MDEC decode; requested at the first and the 20th VBlank, inside the boot,
// where the save waits for the first point it may be taken at, and at the 22nd, in the sample's first
// frames after its start-up; and two test discs whose programs keep a device busy without
// end, saved inside a memory-card sector write and inside a CD-ROM read (the load must resume the
// transfer, which is checked right after it). The card test keeps the card the state was saved
// with in the slot, as a player who loads without having saved to the card since does.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "audio/spu.h"
#include "devices/cdrom/cdrom.h"
#include "input/memcard.h"
#include "input/sio.h"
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

// The test programs' result words (tests/snapshots/guest/).
constexpr uint32_t kResults = 0x80180000u;
constexpr uint32_t kCardMagic = 0xCA4DC0DEu;
constexpr uint32_t kCdMagic = 0xCD0DC0DEu;

uint32_t result_word(uint32_t i)
{
    uint32_t v = 0;
    psx_peek_word(kResults + 4 * i, &v);
    return v;
}

// Past the first round of sectors, so that the card's image no longer changes. The writer is
// almost always inside a sector; the check after the load tells whether the save fell inside one.
bool card_write_running() { return result_word(0) == kCardMagic && result_word(1) >= 40; }
bool cd_read_running() { return result_word(0) == kCdMagic && result_word(1) >= 24 && cdrom_data_read_active(); }

struct Moment {
    const char *name;
    const char *cue;   // the disc in the drive
    uint32_t earliest; // first frame at which the condition is looked for
    bool (*when)();
    bool (*inside)();  // after the load, the transfer the state was saved in still runs (null: none)
    bool cards;        // fresh memory cards in both slots
};

// Test names and failure lines show the moment by its name.
void PrintTo(const Moment &m, std::ostream *os) { *os << m.name; }

const Moment kMoments[] = {
    {"frame_120", VM_SAMPLE_CUE, 120, [] { return true; }, nullptr, false},
    {"boot_frame_1", VM_SAMPLE_CUE, 1, [] { return true; }, nullptr, false},
    {"boot_frame_20", VM_SAMPLE_CUE, 20, [] { return true; }, nullptr, false},
    {"frame_22", VM_SAMPLE_CUE, 22, [] { return true; }, nullptr, false},
    {"spu_voice", VM_SAMPLE_CUE, 1, spu_voice_sounding, nullptr, false},
    {"mdec_decode", VM_SAMPLE_CUE, 1, [] { return mdec_recently_active(1); }, nullptr, false},
    {"card_write", VM_CARD_WRITER_CUE, 1, card_write_running, [] { return sio_card_protocol_active() != 0; }, true},
    {"cd_read", VM_CD_READER_CUE, 1, cd_read_running, [] { return cdrom_data_read_active() != 0; }, false},
};

// Watches the devices' resync of a load: whether the moment's transfer is still running after it.
SavestateDevicePort g_watched;
void (*g_real_after_load)() = nullptr;
bool (*g_inside)() = nullptr;
int g_inside_after_load = -1;

void watched_after_load()
{
    g_real_after_load();
    g_inside_after_load = g_inside ? (g_inside() ? 1 : 0) : -1;
}

void watch_load(bool (*inside)())
{
    g_watched = savestate_devices();
    g_real_after_load = g_watched.after_load;
    g_watched.after_load = watched_after_load;
    g_inside = inside;
    g_inside_after_load = -1;
    savestate_set_devices(&g_watched);
}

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
    if (digest_run(r, 3000) == GuestRunEnd::cannot_go_on)
        err = "the machine cannot go on";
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
    if (digest_run(r, 3000) == GuestRunEnd::cannot_go_on) {
        err = "the machine cannot go on";
        return false;
    }
    rows = std::move(r.rows);
    if (savestate_take_load_failed()) {
        err = "load failed: " + savestate_last_error();
        return false;
    }
    return loaded;
}

// The host's time for a save that waits for a point it may be taken at: the VBlanks of the run at
// 60 per second, however fast the machine runs them.
double vblank_clock() { return g_guest_machine.frames * (1000.0 / 60.0); }

class Determinism : public ::testing::TestWithParam<Moment> {
protected:
    void SetUp() override { savestate_set_clock_for_test(vblank_clock); }
    void TearDown() override
    {
        savestate_set_clock_for_test(nullptr);
        memcard_reset();
    }
};

TEST_P(Determinism, LoadedRunMatchesUninterruptedRunInOneProcess)
{
    const Moment &m = GetParam();
    const std::string dir = state_scratch_dir(m.name);
    memcard_reset();
    if (m.cards)
        memcard_init(dir + "/cards");
    std::string err;
    ASSERT_TRUE(state_power_on(dir, err, m.cue)) << err;
    std::vector<StateDigestRow> a, b;
    const uint32_t at = run_saving(m, a, err);
    ASSERT_NE(at, 0u) << "the moment never came";
    ASSERT_TRUE(err.empty()) << err;
    ASSERT_EQ(a.size(), kRows);
    ASSERT_EQ(savestate_slot_exists(0), 1);

    // The cards stay as the first run left them: the same images the state was saved with.
    ASSERT_TRUE(state_power_on(dir, err, m.cue)) << err;
    watch_load(m.inside);
    ASSERT_TRUE(run_loading(b, err)) << err;
    if (m.inside) {
        EXPECT_EQ(g_inside_after_load, 1) << "the state was not taken inside the transfer, or the load dropped it";
    }
    std::string parts;
    const int first = first_difference(a, b, parts);
    EXPECT_EQ(first, -1) << "saved at frame " << at << "; first difference at row " << first << " in " << parts;
    if (m.inside) {
        // The test discs' programs count what went wrong; a resumed transfer must not fail.
        EXPECT_EQ(result_word(2), 0u) << "failed card writes, drive commands or sectors";
        if (m.cards) {
            EXPECT_EQ(result_word(3), 0u) << "card waits that ran out";
        }
    }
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

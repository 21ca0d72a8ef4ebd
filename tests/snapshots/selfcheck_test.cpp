// The determinism self-check on the sample game: a window passes; with the fault switch on it fails
// at the middle row of the span, in the RAM part; a window during which the player keeps pressing
// buttons passes too, the host frame's pad sampling giving every replay the recorded pads; so does
// one with the seeded button mashing on, whose words at the host frame's pad sampling are those of
// an independent python3 reference of the rule (mash_words.py), seeds and rates clamped. Idle-loop
// skipping stops while it runs. The combined state digests of the netplay interface and the mod
// runtime's part of the core digest, checked against zlib's CRC-32 of the words.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/host_frame.h"
#include "host/host_input.h"
#include "input/sio.h"
#include "runtime/core/fntrace.h"
#include "runtime/core/idle_skip.h"
#include "snapshots/selfcheck.h"
#include "snapshots/state_digest.h"
#include "state_machine.h"

namespace {

void selfcheck_vblank()
{
    ++g_guest_machine.frames;
    psx_selfcheck_finish_frame(0);
    if (psx_selfcheck_windows_passed() + psx_selfcheck_windows_failed() >= 1 ||
        g_guest_machine.frames >= g_guest_machine.frame_limit)
        psx_request_return_to_lobby();
}

// Live input at its own pace, unrelated to the guest's frames (Left held for 7 VBlanks, released for
// 7): the replays, which start at other moments of it, see other presses than the recording unless
// they take the recorded ones.
uint32_t g_live_ticks;

void selfcheck_vblank_with_live_pad()
{
    ++g_guest_machine.frames;
    ++g_live_ticks;
    const int32_t left_held = 0xFFFF & ~0x0080;
    host_input_sample_pads((g_live_ticks / 7) % 2 ? left_held : 0xFFFF, -1);
    if (psx_selfcheck_windows_passed() + psx_selfcheck_windows_failed() >= 1 ||
        g_guest_machine.frames >= g_guest_machine.frame_limit)
        psx_request_return_to_lobby();
}

// The words port 1 holds after the host frame's pad sampling, on the frames the self-check mashes
// (all but those of its replays, which take the recorded pads).
std::vector<uint16_t> g_mash_words;

void selfcheck_vblank_mashing()
{
    ++g_guest_machine.frames;
    const bool mashing = !psx_selfcheck_replay_input();
    host_input_sample_pads(-1, -1);
    if (mashing)
        g_mash_words.push_back(uint16_t(sio_get_pad_buttons_slot(0)));
    if (psx_selfcheck_windows_passed() + psx_selfcheck_windows_failed() >= 1 ||
        g_guest_machine.frames >= g_guest_machine.frame_limit)
        psx_request_return_to_lobby();
}

std::string run_window(const char *fault, void (*vblank)() = selfcheck_vblank)
{
    setenv("PSX_RB_SELFCHECK", "1", 1);
    setenv("PSX_RB_SELFCHECK_SPAN", "32", 1);
    setenv("PSX_RB_SELFCHECK_FAULT", fault, 1);
    std::string err;
    const std::string dir = state_scratch_dir("selfcheck");
    if (!state_power_on(dir, err))
        return err;
    // A digital pad in port 1 for the live input (or the mashing) to press.
    if (vblank != selfcheck_vblank)
        sio_set_pad_connected(0, 1);
    // No translated game is linked, so nothing marks the game started; the sample runs by frame 60.
    if (const GuestRunEnd end = guest_machine_run(60); end != GuestRunEnd::frame_limit)
        return std::string("the first 60 frames: ") + guest_run_end_name(end);
    fntrace_restore_game_started(1);
    psx_selfcheck_init(&g_guest_machine.cpu, memory_get_bios_checksum(), kTestEntry);
    gpu_set_vblank_callback(vblank);
    g_guest_machine.frames = 0;
    g_guest_machine.frame_limit = 2500;
    psx_clear_return_to_lobby();
    psx_scheduler_run(&g_guest_machine.cpu);
    psx_clear_return_to_lobby();
    gpu_set_vblank_callback(guest_machine_vblank);
    const std::string report = psx_selfcheck_last_report();
    // The self-check switched off again, so that the cases after this one in the same process find the
    // machine as a run without it leaves it (idle skipping answers 0 while it is on).
    unsetenv("PSX_RB_SELFCHECK");
    psx_selfcheck_init(&g_guest_machine.cpu, memory_get_bios_checksum(), kTestEntry);
    return report;
}

TEST(SelfCheck, SampleWindowPasses)
{
    const std::string line = run_window("0");
    EXPECT_NE(line.find("velmorath: selfcheck win#1 PASS warm-resim(#2vs#3) 32/32; cold(#1vs#2) mismatched=0/32;"),
              std::string::npos)
        << line;
}

TEST(SelfCheck, ButtonPressesDuringAWindowAreReplayed)
{
    g_headless = 1;
    g_live_ticks = 0;
    const std::string line = run_window("0", selfcheck_vblank_with_live_pad);
    g_headless = 0;
    EXPECT_NE(line.find("velmorath: selfcheck win#1 PASS warm-resim(#2vs#3) 32/32; cold(#1vs#2) mismatched=0/32; "
                        "restore-drift 0/32"),
              std::string::npos)
        << line;
}

// The reference's words for the first count mashing frames, and how often the word changed.
struct MashReference {
    std::vector<uint16_t> words;
    long edges = -1;
};

MashReference mash_reference(uint32_t seed, uint32_t rate, size_t count)
{
    MashReference ref;
    const std::string cmd = "python3 " + std::string(VM_TEST_SOURCE_DIR) + "/mash_words.py " + std::to_string(seed) +
                            " " + std::to_string(rate) + " " + std::to_string(count);
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return ref;
    char line[64];
    while (std::fgets(line, sizeof line, p)) {
        if (std::strncmp(line, "edges ", 6) == 0)
            ref.edges = std::strtol(line + 6, nullptr, 10);
        else
            ref.words.push_back(uint16_t(std::strtoul(line, nullptr, 16)));
    }
    pclose(p);
    return ref;
}

void set_mash_env(const char *mash, const char *rate, const char *seed)
{
    const std::pair<const char *, const char *> vars[] = {
        {"PSX_RB_SELFCHECK_MASH", mash}, {"PSX_RB_SELFCHECK_MASH_RATE", rate}, {"PSX_RB_SELFCHECK_MASH_SEED", seed}};
    for (const auto &[name, value] : vars) {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
}

TEST(SelfCheck, WindowWithButtonMashingPassesWithTheReferenceWords)
{
    g_headless = 1;
    g_mash_words.clear();
    set_mash_env("1", "60", "48879");
    testing::internal::CaptureStderr();
    const std::string line = run_window("0", selfcheck_vblank_mashing);
    const std::string log = testing::internal::GetCapturedStderr();
    set_mash_env(nullptr, nullptr, nullptr);
    g_headless = 0;
    EXPECT_NE(log.find("velmorath: selfcheck enabled interval=600 span=32 fault=0 prime=1 mash=1 rate=60 seed=48879\n"),
              std::string::npos);
    EXPECT_NE(line.find("velmorath: selfcheck win#1 PASS warm-resim(#2vs#3) 32/32; cold(#1vs#2) mismatched=0/32; "
                        "restore-drift 0/32"),
              std::string::npos)
        << line;
    ASSERT_GT(g_mash_words.size(), 900u) << "mashing from the start, before and through the recording";
    const MashReference ref = mash_reference(48879, 60, g_mash_words.size());
    EXPECT_TRUE(ref.words == g_mash_words) << "the words differ from the reference";
    size_t pressed = 0;
    for (uint16_t w : g_mash_words)
        pressed += w != 0xFFFF;
    EXPECT_GT(pressed, g_mash_words.size() / 4) << "busy input";
    EXPECT_NE(line.find(" mash_edges=" + std::to_string(ref.edges) + "\n"), std::string::npos) << line;
}

// The switches as the start-up line shows them and the words they give: the defaults, seed and rate
// 0 taken as 1, a rate above 100 as 100; off, the port stays released.
TEST(SelfCheck, MashingSeedsAndRates)
{
    const struct {
        const char *mash, *rate, *seed;
        const char *header; // after "prime=1 "
        uint32_t ref_seed, ref_rate;
    } cases[] = {
        {"1", nullptr, nullptr, "mash=1 rate=75 seed=12648430", 12648430, 75},
        {"1", "0", "0", "mash=1 rate=1 seed=1", 1, 1},
        {"1", "250", "7", "mash=1 rate=100 seed=7", 7, 100},
        {"0", "50", "9", "mash=0 rate=50 seed=9", 0, 0},
    };
    g_headless = 1;
    for (const auto &c : cases) {
        std::string err;
        ASSERT_TRUE(state_power_on(state_scratch_dir("mash"), err)) << err;
        sio_set_pad_connected(0, 1);
        ASSERT_EQ(guest_machine_run(60), GuestRunEnd::frame_limit);
        fntrace_restore_game_started(1);
        setenv("PSX_RB_SELFCHECK", "1", 1);
        set_mash_env(c.mash, c.rate, c.seed);
        testing::internal::CaptureStderr();
        psx_selfcheck_init(&g_guest_machine.cpu, memory_get_bios_checksum(), kTestEntry);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(std::string("prime=1 ") + c.header + "\n"), std::string::npos) << log;
        g_mash_words.clear();
        gpu_set_vblank_callback(selfcheck_vblank_mashing);
        EXPECT_EQ(guest_machine_run(150), GuestRunEnd::frame_limit);
        gpu_set_vblank_callback(guest_machine_vblank);
        ASSERT_EQ(g_mash_words.size(), 150u) << c.header;
        if (c.ref_rate) {
            const MashReference ref = mash_reference(c.ref_seed, c.ref_rate, g_mash_words.size());
            EXPECT_TRUE(ref.words == g_mash_words) << c.header;
        } else {
            EXPECT_EQ(g_mash_words, std::vector<uint16_t>(150, 0xFFFF)) << c.header;
        }
    }
    set_mash_env(nullptr, nullptr, nullptr);
    unsetenv("PSX_RB_SELFCHECK");
    g_headless = 0;
}

TEST(SelfCheck, InjectedFaultFailsAtTheMiddleRowInRam)
{
    const std::string line = run_window("1");
    EXPECT_NE(line.find("velmorath: selfcheck win#1 FAIL warm-resim(#2vs#3) mismatched=1/32 first_idx=16 parts=ram;"),
              std::string::npos)
        << line;
}

TEST(SelfCheck, IdleSkippingStopsWhileItRunsAndResumesAfter)
{
    std::string err;
    ASSERT_TRUE(state_power_on(state_scratch_dir("selfcheck_idle"), err)) << err;
    psx_idle_skip_reset();
    g_idle_skip_enabled = 1;
    EXPECT_EQ(psx_idle_skip_active(), 1) << "asked once before the self-check starts";
    setenv("PSX_RB_SELFCHECK", "1", 1);
    psx_selfcheck_init(&g_guest_machine.cpu, memory_get_bios_checksum(), kTestEntry);
    ASSERT_EQ(psx_selfcheck_enabled(), 1);
    EXPECT_EQ(psx_idle_skip_active(), 0);
    setenv("PSX_RB_SELFCHECK", "0", 1);
    psx_selfcheck_init(&g_guest_machine.cpu, memory_get_bios_checksum(), kTestEntry);
    EXPECT_EQ(psx_idle_skip_active(), 1);
    unsetenv("PSX_RB_SELFCHECK");
    psx_idle_skip_reset();
}

// zlib's CRC-32 of the words as little-endian bytes (an implementation apart from the runtime's).
uint32_t zlib_words(std::initializer_list<uint32_t> words)
{
    std::vector<uint8_t> bytes;
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i)
            bytes.push_back(uint8_t(w >> (8 * i)));
    return uint32_t(crc32(0, bytes.data(), uInt(bytes.size())));
}

int g_mod_offers = 0;
int mod_offers() { return g_mod_offers; }
uint32_t mod_digest() { return 0x5EEDF00Du; }

TEST(StateDigest, CombinedDigestsAndTheModPart)
{
    std::string err;
    ASSERT_TRUE(state_power_on(state_scratch_dir("digests"), err)) << err;
    ASSERT_EQ(guest_machine_run(30), GuestRunEnd::frame_limit);
    const CPUState &cpu = g_guest_machine.cpu;
    EXPECT_EQ(netplay_baseline_ext_digest(), zlib_words({netplay_aux_digest(), netplay_cdrom_digest(),
                                                         netplay_spad_digest(), netplay_dma_digest(),
                                                         netplay_sio_digest()}));
    EXPECT_EQ(netplay_master_digest(&cpu), zlib_words({netplay_core_digest(&cpu), netplay_cdrom_digest()}));

    // Without a mod digest the total covers five words; offered, six, and the part is the value.
    PsxCoreDigestParts p;
    netplay_core_digest_parts(&cpu, &p);
    EXPECT_EQ(p.mod, 0u);
    EXPECT_EQ(p.total, zlib_words({p.cpu, p.clk, p.tim, p.ram, p.dirty}));
    const StateDigestModSource source = {mod_offers, mod_digest};
    state_digest_set_mod_source(&source);
    netplay_core_digest_parts(&cpu, &p);
    EXPECT_EQ(p.mod, 0u) << "a source that offers nothing now";
    g_mod_offers = 1;
    netplay_core_digest_parts(&cpu, &p);
    EXPECT_EQ(p.mod, 0x5EEDF00Du);
    EXPECT_EQ(p.total, zlib_words({p.cpu, p.clk, p.tim, p.ram, p.dirty, 0x5EEDF00Du}));
    EXPECT_EQ(netplay_master_digest(&cpu), zlib_words({p.total, netplay_cdrom_digest()}));
    g_mod_offers = 0;
    state_digest_set_mod_source(nullptr);
}

} // namespace

// The determinism self-check on the sample game: a window passes; with the fault switch on it fails
// at the middle row of the span, in the RAM part; a window during which the player keeps pressing
// buttons passes too, the host frame's pad sampling giving every replay the recorded pads. Idle-loop
// skipping stops while it runs. The combined state digests of the netplay interface and the mod
// runtime's part of the core digest, checked against zlib's CRC-32 of the words.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <string>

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

std::string run_window(const char *fault, void (*vblank)() = selfcheck_vblank)
{
    setenv("PSX_RB_SELFCHECK", "1", 1);
    setenv("PSX_RB_SELFCHECK_SPAN", "32", 1);
    setenv("PSX_RB_SELFCHECK_FAULT", fault, 1);
    std::string err;
    const std::string dir = state_scratch_dir("selfcheck");
    if (!state_power_on(dir, err))
        return err;
    // A digital pad in port 1 for the live input to press.
    if (vblank == selfcheck_vblank_with_live_pad)
        sio_set_pad_connected(0, 1);
    // No translated game is linked, so nothing marks the game started; the sample runs by frame 60.
    guest_machine_run(60);
    fntrace_restore_game_started(1);
    psx_selfcheck_init(&g_guest_machine.cpu, memory_get_bios_checksum(), kTestEntry);
    gpu_set_vblank_callback(vblank);
    g_guest_machine.frames = 0;
    g_guest_machine.frame_limit = 2500;
    psx_clear_return_to_lobby();
    psx_scheduler_run(&g_guest_machine.cpu);
    psx_clear_return_to_lobby();
    gpu_set_vblank_callback(guest_machine_vblank);
    return psx_selfcheck_last_report();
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
    guest_machine_run(30);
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

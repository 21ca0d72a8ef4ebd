// The determinism self-check on the sample game: a window passes; with the fault switch on it fails
// at the middle row of the span, in the RAM part; a window during which the player keeps pressing
// buttons passes too, the host frame's pad sampling giving every replay the recorded pads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "host/host_frame.h"
#include "host/host_input.h"
#include "input/sio.h"
#include "runtime/core/fntrace.h"
#include "snapshots/selfcheck.h"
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

} // namespace

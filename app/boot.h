// boot: the second half of the start-up sequence, which the first half (startup.cpp) calls with
// the launch it has settled: the mod session commit with the reset of every mod-settable hook and
// the command line's final say, then, after the BIOS choice, the boot, the devices, the window,
// the main loop and the shutdown. Main thread.
// What the first half leaves for it: the settled StartupContext, validate_bios_for_launch
// (app/bios_choice.h) to activate the chosen BIOS again before memory_init, hand_roster_to_drive
// and disc_mount_failure_message (app/disc_choice.h) around cdrom_init, arm_text_image_guard
// (app/text_guard.h), psx_apply_window_icon (app/window_icon.h), launcher_warning
// (app/launch_notices.h), and psx_relaunch_add_flush_hook (host/host_hooks.h) for the memory cards
// and game options it registers as exit handlers.
#pragma once

#include "app/startup_context.h"

// Between the disc and the BIOS choice: commits the mod session for ctx.disc, resets the hooks a
// mod may set, sets the text language and re-applies --debug-port, --renderer, --window-title and
// --memcard-dir (which thereby win over the mods). False after the failure line: the launch ends
// with exit code 1.
bool startup_commit_session(StartupContext &ctx);

// For a window start (not headless, not a hidden window): whether the display opens. When SDL can only
// reach a video driver that shows nothing (offscreen, dummy) and SDL_VIDEODRIVER did not ask for it,
// false after the line that names the display and --headless: the launch ends with exit code 1 before
// any settings, video.ini or card is written.
bool startup_display_reachable();

// After the BIOS choice (ctx.bios is chosen and its backend active): boots the guest and runs it.
// Returns SDL_main's exit code: 0 after a completed run, 1 for a fatal start-up exit.
int startup_boot(StartupContext &ctx);

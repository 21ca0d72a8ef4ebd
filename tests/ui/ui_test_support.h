// What the menu tests share: SDL on its dummy video driver, the machine assembled, every menu
// module at its start, quits recorded instead of ending the run, and real SDL key events.
#pragma once

#include <SDL.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/machine.h"
#include "host/fast_forward.h"
#include "host/host_hooks.h"
#include "host/host_input.h"
#include "host/host_video.h"
#include "input/host_keymap.h"
#include "input/input_config.h"
#include "input/keybinds.h"
#include "snapshots/rewind.h"
#include "ui/host_events.h"
#include "ui/pause_loops.h"
#include "ui/shortcut_menu.h"
#include "ui/shortcut_pages.h"
#include "ui/ui_hooks.h"
#include "tests/runtime/config/scratch_util.h"

namespace uitest {

struct Quit {
    std::string origin;
    int status = -1;
    int count = 0;
};

inline Quit &quits()
{
    static Quit q;
    return q;
}

inline void record_quit(const char *origin, int status)
{
    quits().origin = origin ? origin : "";
    quits().status = status;
    quits().count++;
}

// A fresh folder for the test's files in the process's own scratch folder under the build tree.
inline std::filesystem::path scratch(const char *suite)
{
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    return cfgtest::scratch_folder(std::string(suite) + "." + info->name());
}

inline bool start(int sdl_flags = SDL_INIT_EVENTS)
{
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    if (SDL_Init(sdl_flags) != 0)
        return false;
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    machine_assemble();
    psx_host_hooks_reset();
    psx_host_set_quit_handler(record_quit);
    quits() = Quit{};
    host_keymap_load(nullptr);
    host_input_reset();
    shortcut_menu_reset();
    shortcut_pages_reset();
    pause_loops_reset();
    host_events_reset();
    fast_forward_reset();
    input_config_reset();
    psx_keybinds_reset();
    host_video_reset();
    ui_notice_reset();
    return true;
}

inline void push_key(SDL_Keycode sym, SDL_Scancode sc, uint16_t mod = 0, bool down = true, bool repeat = false)
{
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.repeat = repeat ? 1 : 0;
    e.key.keysym.sym = sym;
    e.key.keysym.scancode = sc;
    e.key.keysym.mod = mod;
    ASSERT_EQ(SDL_PushEvent(&e), 1);
}

// The rewind browser open over an empty ring, as its hotkey opens it.
inline void open_rewind_browser()
{
    psx_rewind_reset();
    psx_rewind_set_enabled(1);
    ASSERT_EQ(psx_rewind_configure(0x1234u, 0x80010000u), 1);
    ASSERT_EQ(psx_rewind_toggle(), 1);
}

// The browser's loop over the events the test queued, with a window close queued behind them so that
// the loop ends whatever they did.
inline void rewind_loop_until_quit()
{
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    ASSERT_EQ(SDL_PushEvent(&quit), 1);
    rewind_host_pause_loop();
}

} // namespace uitest

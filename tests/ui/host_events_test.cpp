// The event drain on real SDL events: every keyboard hotkey of the host keymap acts once per press
// (only the volume and the CD reinsert on auto-repeat), the developer keys come first unless they are
// switched off, a window close asks for the ordered end, and the fast-forward latch's speed comes
// from its variable.
#include <SDL.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "host/fast_forward.h"
#include "host/host_hooks.h"
#include "host/host_input.h"
#include "host/mod_present.h"
#include "ui/host_ui.h"
#include "ui_test_support.h"

namespace {

using uitest::push_key;

// Feeds key and window events into SDL's queue, drains them through drain_host_events, and judges
// the result by the notice the drain posted and by the host's own state. Each test gets a fresh
// uitest::start with the variables that change the expected results unset, and TearDown closes
// menus left open before SDL goes. drain_notice ties the steps together: it clears the last
// notice, drains, and returns the new one. Host state carries over between the keys of one test,
// so the order of rows and pushes matters.
class HostEvents : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An inherited value would change the expected texts: with PSX_FAST_FORWARD_SPEED at 16,
        // the F9 notice reads 16x, not 4x.
        unsetenv("PSX_DEBUG_TOGGLES");
        unsetenv("PSX_FAST_FORWARD_SPEED");
        unsetenv("PSX_FPS_TELEMETRY");
        ASSERT_TRUE(uitest::start()) << SDL_GetError();
    }
    void TearDown() override
    {
        // A test may end with a menu still open, as EachKeymapHotkeyActsOnItsPress does with the
        // shortcut menu.
        if (shortcut_menu_shared()->open)
            shortcut_menu_close();
        if (savestate_menu_is_open())
            savestate_menu_set_open(0, 0);
        SDL_Quit();
    }
    static std::string drain_notice()
    {
        // Cleared first, so the returned text belongs to this drain alone and an empty string
        // means it posted nothing.
        ui_notice_reset();
        // Expects the drain to run on, so a test that queues a window close has to call
        // drain_host_events itself.
        EXPECT_TRUE(drain_host_events());
        // A drain that stopped at a menu it opened leaves the rest of the queue, SDL's end-of-poll
        // marker included, to that menu's loop, which this test does not run.
        SDL_FlushEvent(SDL_POLLSENTINEL);
        return ui_last_notice(nullptr);
    }
};

TEST_F(HostEvents, EachKeymapHotkeyActsOnItsPress)
{
    struct Row {
        const char *what;
        SDL_Keycode sym;
        SDL_Scancode sc;
        uint16_t mod;
        const char *notice;
    };
    // The rows depend on each other: the second press of a key undoes the first, so a row moved or
    // removed breaks its partner. Opening a menu posts no notice, while closing one does.
    const Row rows[] = {
        {"F9 latches fast forward", SDLK_F9, SDL_SCANCODE_F9, 0, "Fast forward: 4x (locked)"},
        {"F9 again releases it", SDLK_F9, SDL_SCANCODE_F9, 0, "Fast forward: off"},
        {"F6 scanlines", SDLK_F6, SDL_SCANCODE_F6, 0, "Scanlines on"},
        {"F6 again", SDLK_F6, SDL_SCANCODE_F6, 0, "Scanlines off"},
        {"F the FPS readout", SDLK_f, SDL_SCANCODE_F, 0, "FPS readout on"},
        {"F again", SDLK_f, SDL_SCANCODE_F, 0, "FPS readout off"},
        {"Ctrl+M a capture mark", SDLK_m, SDL_SCANCODE_M, KMOD_LCTRL, "Capture marked (debug rings frozen)"},
        {"Ctrl+C reinserts the CD", SDLK_c, SDL_SCANCODE_C, KMOD_LCTRL, "CD reinsert"},
        {"Alt+Return without a window", SDLK_RETURN, SDL_SCANCODE_RETURN, KMOD_LALT, "Fullscreen change failed"},
        {"F7 opens the save-state menu", SDLK_F7, SDL_SCANCODE_F7, 0, ""},
        {"F7 closes it", SDLK_F7, SDL_SCANCODE_F7, 0, "Save states closed"},
        {"F1 opens the shortcut menu", SDLK_F1, SDL_SCANCODE_F1, 0, ""},
        {"F1 closes it", SDLK_F1, SDL_SCANCODE_F1, 0, "Menu closed"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        push_key(r.sym, r.sc, r.mod);
        EXPECT_EQ(drain_notice(), r.notice);
    }
    // F9, F6 and F were each pressed twice, so all three switches are back off.
    EXPECT_EQ(fast_forward_latched(), 0);
    EXPECT_EQ(psx_video_get_scanlines(nullptr), 0);
    EXPECT_EQ(fps_telemetry_enabled(), 0);

    // F1 is refused while the save-state menu is open, and the same key opens the shortcut menu
    // once that menu is closed.
    push_key(SDLK_F7, SDL_SCANCODE_F7);
    drain_notice();
    EXPECT_EQ(savestate_menu_is_open(), 1);
    push_key(SDLK_F1, SDL_SCANCODE_F1);
    drain_notice();
    EXPECT_FALSE(shortcut_menu_shared()->open) << "no shortcut menu over the save-state menu";
    savestate_menu_set_open(0, 0);
    push_key(SDLK_F1, SDL_SCANCODE_F1);
    drain_notice();
    EXPECT_TRUE(shortcut_menu_shared()->open);
    EXPECT_EQ(shortcut_menu_shared()->open_key, SDLK_F1) << "ignored by the menu's loop until released";
    EXPECT_EQ(psx_shortcut_menu_page(), 1) << "the menu opens on the GAME page";
}

TEST_F(HostEvents, VolumeKeysStepByFiveAndRepeat)
{
    host_volume_set(50);
    // One press and two auto-repeats wait in the queue for a single drain: 50 + 3 * 5 = 65.
    push_key(SDLK_KP_PLUS, SDL_SCANCODE_KP_PLUS);
    push_key(SDLK_KP_PLUS, SDL_SCANCODE_KP_PLUS, 0, true, true);
    push_key(SDLK_KP_PLUS, SDL_SCANCODE_KP_PLUS, 0, true, true);
    drain_notice();
    EXPECT_EQ(host_volume_get(), 65) << "a held key keeps raising the volume";
    push_key(SDLK_KP_MINUS, SDL_SCANCODE_KP_MINUS);
    drain_notice();
    EXPECT_EQ(host_volume_get(), 60);
    // 98 + 5 would be 103, so the step is cut off at 100.
    host_volume_set(98);
    push_key(SDLK_KP_PLUS, SDL_SCANCODE_KP_PLUS);
    drain_notice();
    EXPECT_EQ(host_volume_get(), 100);
}

TEST_F(HostEvents, RepeatedKeysActOnlyForVolumeAndTheCdReinsert)
{
    struct Row {
        const char *what;
        SDL_Keycode sym;
        SDL_Scancode sc;
        uint16_t mod;
        const char *notice;
    };
    const Row rows[] = {
        {"F6", SDLK_F6, SDL_SCANCODE_F6, 0, ""},
        {"F9", SDLK_F9, SDL_SCANCODE_F9, 0, ""},
        {"F", SDLK_f, SDL_SCANCODE_F, 0, ""},
        {"Alt+Return", SDLK_RETURN, SDL_SCANCODE_RETURN, KMOD_LALT, ""},
        {"F1", SDLK_F1, SDL_SCANCODE_F1, 0, ""},
        {"F7", SDLK_F7, SDL_SCANCODE_F7, 0, ""},
        {"Ctrl+C", SDLK_c, SDL_SCANCODE_C, KMOD_RCTRL, "CD reinsert"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // The last argument marks the event as an auto-repeat, with no first press before it.
        // Alt+Return would post its failure notice on a real press, so an empty text shows the
        // repeat was ignored.
        push_key(r.sym, r.sc, r.mod, true, true);
        EXPECT_EQ(drain_notice(), r.notice);
    }
    EXPECT_EQ(fast_forward_latched(), 0);
    // F1 and F7 post no notice even when they do open their menus, so only these state checks show
    // that the repeats opened nothing.
    EXPECT_FALSE(shortcut_menu_shared()->open);
    EXPECT_EQ(savestate_menu_is_open(), 0);
}

// A digit bound to a hotkey: the developer keys take it first unless PSX_DEBUG_TOGGLES is "0".
TEST_F(HostEvents, DeveloperKeysComeFirstUnlessSwitchedOff)
{
    const std::filesystem::path dir = uitest::scratch("HostEvents");
    {
        // The stream lives in its own block so that the file is written out and closed before
        // host_keymap_load reads it.
        std::ofstream ini(dir / "config.ini");
        ini << "[KeyMap]\nScanlines = 1\n";
    }
    host_keymap_load((dir / "config.ini").c_str());
    push_key(SDLK_1, SDL_SCANCODE_1);
    // rfind from position 0 matches only at the start, so this asks whether the notice begins with
    // Scale.
    EXPECT_EQ(drain_notice().rfind("Scale", 0), 0u) << "the developer key (internal scale) took it";
    EXPECT_EQ(psx_video_get_scanlines(nullptr), 0);

    setenv("PSX_DEBUG_TOGGLES", "0", 1);
    host_events_reset();
    // The same key now reaches the binding from config.ini, which host_events_reset has left in
    // place.
    push_key(SDLK_1, SDL_SCANCODE_1);
    EXPECT_EQ(drain_notice(), "Scanlines on");
    unsetenv("PSX_DEBUG_TOGGLES");
}

TEST_F(HostEvents, FastForwardSpeedFromItsVariable)
{
    struct Row {
        const char *value;
        const char *notice;
    };
    // The limits are 2 and 16, both accepted. 1, 17 and text that is no number fall back to 4x,
    // while 0 and max in either case lift the limit.
    const Row rows[] = {{"17", "Fast forward: 4x (locked)"}, {"max", "Fast forward: max (locked)"},
                        {"MAX", "Fast forward: max (locked)"}, {"0", "Fast forward: max (locked)"},
                        {"16", "Fast forward: 16x (locked)"}, {"2", "Fast forward: 2x (locked)"},
                        {"1", "Fast forward: 4x (locked)"},  {"x", "Fast forward: 4x (locked)"}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.value);
        setenv("PSX_FAST_FORWARD_SPEED", r.value, 1);
        // Drops the latch left by the row before; otherwise F9 would release it and the notice
        // would be "Fast forward: off".
        fast_forward_reset();
        push_key(SDLK_F9, SDL_SCANCODE_F9);
        EXPECT_EQ(drain_notice(), r.notice);
        EXPECT_EQ(fast_forward_latched(), 1);
    }
    unsetenv("PSX_FAST_FORWARD_SPEED");
}

TEST_F(HostEvents, WindowCloseAsksForTheOrderedEnd)
{
    push_key(SDLK_F9, SDL_SCANCODE_F9);
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    ASSERT_EQ(SDL_PushEvent(&quit), 1);
    push_key(SDLK_F6, SDL_SCANCODE_F6); // after the close: left for nobody
    // The drain serves F9, stops at the close and answers false, so F6 is not acted on and
    // scanlines stay off.
    EXPECT_FALSE(drain_host_events()) << "the frame stops";
    EXPECT_EQ(uitest::quits().count, 1);
    EXPECT_EQ(uitest::quits().origin, "sdl_window_close");
    EXPECT_EQ(uitest::quits().status, 0);
    EXPECT_EQ(fast_forward_latched(), 1) << "events before the close were served";
    EXPECT_EQ(psx_video_get_scanlines(nullptr), 0);
}

TEST_F(HostEvents, ModGates)
{
    // Shortcut 3 is accepted and 4 is refused, leaving the mask at 0. Each allowed shortcut sets
    // the bit of its number: 3 and 0 give 8 + 1 = 9.
    EXPECT_EQ(psx_mod_allow_direct_shortcut(4), 0);
    EXPECT_EQ(psx_direct_shortcut_allowed(), 0u);
    EXPECT_EQ(psx_mod_allow_direct_shortcut(3), 1);
    EXPECT_EQ(psx_mod_allow_direct_shortcut(0), 1);
    EXPECT_EQ(psx_direct_shortcut_allowed(), 9u);
}

} // namespace

// The shortcut menu's modal loop driven by real SDL events: the opening key ignored until released
// (a release queued behind the press in one frame counts), going back a level or closing,
// categories, key rebinding capture, the input guard after the menu closes, and the keys typed after
// a menu's key in one frame going to that menu.
#include "host/host_input.h"

#include <SDL.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/machine.h"
#include "input/host_keymap.h"
#include "input/input_config.h"
#include "input/keybinds.h"
#include "snapshots/rewind.h"
#include "ui/host_ui.h"
#include "ui/pause_loops.h"
#include "ui/shortcut_menu.h"
#include "tests/ui/ui_test_support.h"

namespace {

class ShortcutMenuLoop : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0) << SDL_GetError();
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
        machine_assemble();
        host_keymap_load(nullptr);
        host_input_reset();
        shortcut_menu_reset();
        pause_loops_reset();
        input_config_reset();
        psx_keybinds_reset();
        const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = cfgtest::scratch_root() / (std::string("ShortcutMenuLoop.") + info->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        psx_keybinds_init((dir.string() + "/").c_str());
    }
    void TearDown() override { SDL_Quit(); }
    static void key(SDL_Keycode sym, SDL_Scancode sc, bool down = true) { uitest::push_key(sym, sc, 0, down); }
    static void open_menu(int page, int32_t open_key = 0)
    {
        psx_shortcut_menu_set_page(page);
        ShortcutMenuShared &m = *shortcut_menu_shared();
        m.open = true;
        m.open_key = open_key;
    }
    std::filesystem::path dir;
};

TEST_F(ShortcutMenuLoop, OpeningKeyIsIgnoredUntilReleased)
{
    open_menu(0, SDLK_F1);
    key(SDLK_F1, SDL_SCANCODE_F1);        // still the press that opened it
    key(SDLK_DOWN, SDL_SCANCODE_DOWN);
    key(SDLK_F1, SDL_SCANCODE_F1, false); // released
    key(SDLK_F1, SDL_SCANCODE_F1);        // the ShortcutMenu hotkey closes it
    key(SDLK_ESCAPE, SDL_SCANCODE_ESCAPE); // left in the queue
    host_input_shortcut_menu_loop();
    EXPECT_FALSE(shortcut_menu_shared()->open);
    SDL_Event rest;
    ASSERT_EQ(SDL_PollEvent(&rest), 1) << "events after the close stay for the game";
    EXPECT_EQ(rest.key.keysym.sym, SDLK_ESCAPE);
    EXPECT_EQ(savestate_input_guard_active(), 1) << "the input guard starts as the menu closes";
}

TEST_F(ShortcutMenuLoop, AnOpeningTapBetweenTwoFramesLeavesNoReleaseToWaitFor)
{
    // At a low frame rate the press that opens the menu and its release wait for the same drain,
    // which leaves the release to the menu's loop.
    key(SDLK_F1, SDL_SCANCODE_F1);
    key(SDLK_F1, SDL_SCANCODE_F1, false);
    ASSERT_TRUE(drain_host_events());
    ASSERT_TRUE(shortcut_menu_shared()->open);
    key(SDLK_F1, SDL_SCANCODE_F1);         // the next press closes it at once
    key(SDLK_ESCAPE, SDL_SCANCODE_ESCAPE); // left in the queue
    host_input_shortcut_menu_loop();
    EXPECT_FALSE(shortcut_menu_shared()->open);
    SDL_Event rest;
    ASSERT_EQ(SDL_PollEvent(&rest), 1) << "F1 closed the menu, not the Escape after it";
    EXPECT_EQ(rest.key.keysym.sym, SDLK_ESCAPE);
}

// A slow frame holds several keys for one drain: the keys typed after the one that opens a menu are
// that menu's, whose loop runs in the same frame, and not the game's. A window close queued behind
// them ends a loop that never gets them.
TEST_F(ShortcutMenuLoop, KeysTypedAfterAMenuKeyInOneFrameGoToThatMenu)
{
    struct Row {
        const char *what;
        SDL_Keycode open;
        SDL_Scancode open_sc;
        std::vector<std::pair<SDL_Keycode, SDL_Scancode>> then;
    };
    const Row rows[] = {
        {"save states: slot 3, then closed", SDLK_F7, SDL_SCANCODE_F7,
         {{SDLK_3, SDL_SCANCODE_3}, {SDLK_ESCAPE, SDL_SCANCODE_ESCAPE}}},
        {"shortcut menu: closed", SDLK_F1, SDL_SCANCODE_F1, {{SDLK_ESCAPE, SDL_SCANCODE_ESCAPE}}},
        {"rewind browser: closed", SDLK_F8, SDL_SCANCODE_F8, {{SDLK_ESCAPE, SDL_SCANCODE_ESCAPE}}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        psx_rewind_reset();
        psx_rewind_set_enabled(1);
        ASSERT_EQ(psx_rewind_configure(0x1234u, 0x80010000u), 1);
        key(r.open, r.open_sc);
        key(r.open, r.open_sc, false);
        for (const auto &k : r.then)
            key(k.first, k.second);
        SDL_Event quit{};
        quit.type = SDL_QUIT;
        ASSERT_EQ(SDL_PushEvent(&quit), 1);
        // The frame goes on: its drain left the window close behind the menu's keys.
        EXPECT_TRUE(host_input_events_and_menus(-1));
        EXPECT_EQ(savestate_menu_is_open(), 0);
        EXPECT_FALSE(shortcut_menu_shared()->open);
        EXPECT_EQ(psx_rewind_is_open(), 0);
        if (r.open == SDLK_F7) {
            EXPECT_EQ(savestate_menu_slot(), 2);
        }
        if (r.open != SDLK_F8) {
            // The rewind browser's loop reads the whole queue each turn; the other loops stop at
            // their closing key.
            SDL_Event rest;
            ASSERT_EQ(SDL_PollEvent(&rest), 1);
            EXPECT_EQ(rest.type, uint32_t(SDL_QUIT));
        }
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
        psx_rewind_shutdown();
    }
}

TEST_F(ShortcutMenuLoop, EscapeGoesBackOneLevel)
{
    struct Row {
        int page;
        int escapes_to_close;
        int page_after_first;
    };
    const Row rows[] = {{7, 2, 5}, {6, 2, 5}, {3, 2, 1}, {2, 2, 1}, {1, 1, 1}, {5, 1, 5}, {0, 1, 0}};
    for (const Row &r : rows) {
        SCOPED_TRACE("page " + std::to_string(r.page));
        open_menu(r.page);
        key(SDLK_ESCAPE, SDL_SCANCODE_ESCAPE);
        key(SDLK_F1, SDL_SCANCODE_F1); // closes whatever page is left
        host_input_shortcut_menu_loop();
        EXPECT_FALSE(shortcut_menu_shared()->open);
        EXPECT_EQ(psx_shortcut_menu_page(), r.page_after_first);
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
        // Backspace does the same as Escape.
        open_menu(r.page);
        for (int i = 0; i < r.escapes_to_close; ++i)
            key(SDLK_BACKSPACE, SDL_SCANCODE_BACKSPACE);
        key(SDLK_RIGHT, SDL_SCANCODE_RIGHT); // must stay queued: the menu closed before it
        host_input_shortcut_menu_loop();
        SDL_Event rest;
        EXPECT_EQ(SDL_PollEvent(&rest), 1);
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    }
}

TEST_F(ShortcutMenuLoop, ArrowsCycleTheCategories)
{
    open_menu(1);
    key(SDLK_RIGHT, SDL_SCANCODE_RIGHT);
    key(SDLK_RIGHT, SDL_SCANCODE_RIGHT);
    key(SDLK_RIGHT, SDL_SCANCODE_RIGHT);
    key(SDLK_LEFT, SDL_SCANCODE_LEFT);
    key(SDLK_F1, SDL_SCANCODE_F1);
    host_input_shortcut_menu_loop();
    EXPECT_EQ(psx_shortcut_menu_page(), 5) << "game -> video -> controller -> game -> controller";
}

TEST_F(ShortcutMenuLoop, CapturedKeyBecomesTheBinding)
{
    open_menu(6);
    ShortcutMenuShared &m = *shortcut_menu_shared();
    m.capture = 1;
    m.capture_button = 4; // cross
    key(SDLK_k, SDL_SCANCODE_K);
    key(SDLK_F1, SDL_SCANCODE_F1);
    host_input_shortcut_menu_loop();
    EXPECT_EQ(psx_keybinds_get_button(1, 4), uint32_t(SDL_SCANCODE_K));
    EXPECT_EQ(m.capture, 0);
    std::ifstream in(dir / "keybinds.ini");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("\ncross     = K\n"), std::string::npos) << "saved at once";

    open_menu(6);
    m.capture = 1;
    m.capture_button = 5;
    key(SDLK_ESCAPE, SDL_SCANCODE_ESCAPE); // ends the capture without a change
    key(SDLK_F1, SDL_SCANCODE_F1);
    host_input_shortcut_menu_loop();
    EXPECT_EQ(psx_keybinds_get_button(1, 5), 22u) << "circle keeps S";
    EXPECT_EQ(psx_shortcut_menu_page(), 6) << "the Escape only ended the capture";
}

} // namespace

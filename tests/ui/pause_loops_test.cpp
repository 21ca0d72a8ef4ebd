// The save-state menu's loop on real SDL key events: slot keys and wrapping arrows, the opening key
// ignored until released, closing keys, Shift+Enter saving and Enter loading an empty slot; the host
// pause loop holding until the pause stack empties; a window close inside a loop; a quick tap in the
// rewind browser.
#include <SDL.h>

#include <string>

#include <gtest/gtest.h>

#include "host/host_hooks.h"
#include "snapshots/rewind.h"
#include "snapshots/savestate.h"
#include "ui_test_support.h"

namespace {

using uitest::push_key;

class PauseLoops : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(uitest::start()) << SDL_GetError(); }
    void TearDown() override
    {
        while (psx_host_pause_depth() > 0)
            psx_host_pause_pop();
        SDL_Quit();
    }
    // Opens the menu as the F7 key does (F7 still held) and runs its loop on the queued keys.
    static void run_menu(bool opened_by_key = false)
    {
        savestate_menu_toggle(opened_by_key ? SDLK_F7 : 0);
        ASSERT_EQ(savestate_menu_is_open(), 1);
        savestate_menu_host_pause_loop();
    }
};

TEST_F(PauseLoops, SlotKeysAndArrowsWrap)
{
    struct Row {
        const char *what;
        std::vector<std::pair<SDL_Keycode, SDL_Scancode>> keys;
        int slot;
    };
    const Row rows[] = {
        {"Left from 0 wraps to 11", {{SDLK_1, SDL_SCANCODE_1}, {SDLK_LEFT, SDL_SCANCODE_LEFT}}, 11},
        {"Right from 11 wraps to 0", {{SDLK_EQUALS, SDL_SCANCODE_EQUALS}, {SDLK_RIGHT, SDL_SCANCODE_RIGHT}}, 0},
        {"= is slot 11", {{SDLK_EQUALS, SDL_SCANCODE_EQUALS}}, 11},
        {"0 is slot 9", {{SDLK_0, SDL_SCANCODE_0}}, 9},
        {"- is slot 10", {{SDLK_MINUS, SDL_SCANCODE_MINUS}}, 10},
        {"3 then Down then Up then Up", {{SDLK_3, SDL_SCANCODE_3}, {SDLK_DOWN, SDL_SCANCODE_DOWN},
                                          {SDLK_UP, SDL_SCANCODE_UP}, {SDLK_UP, SDL_SCANCODE_UP}}, 1},
        {"other keys do nothing", {{SDLK_5, SDL_SCANCODE_5}, {SDLK_q, SDL_SCANCODE_Q}}, 4},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        for (const auto &k : r.keys)
            push_key(k.first, k.second);
        push_key(SDLK_ESCAPE, SDL_SCANCODE_ESCAPE);
        ui_notice_reset();
        run_menu();
        EXPECT_EQ(savestate_menu_slot(), r.slot);
        EXPECT_EQ(savestate_menu_is_open(), 0);
        EXPECT_STREQ(ui_last_notice(nullptr), "Save states closed");
        EXPECT_EQ(savestate_input_guard_active(), 1) << "the guard is armed as the loop ends";
    }
}

TEST_F(PauseLoops, ClosingKeys)
{
    const std::pair<SDL_Keycode, SDL_Scancode> keys[] = {
        {SDLK_ESCAPE, SDL_SCANCODE_ESCAPE}, {SDLK_BACKSPACE, SDL_SCANCODE_BACKSPACE}, {SDLK_F7, SDL_SCANCODE_F7}};
    for (const auto &k : keys) {
        push_key(k.first, k.second);
        push_key(SDLK_2, SDL_SCANCODE_2); // after the close: stays queued for the game
        run_menu();
        SDL_Event rest;
        ASSERT_EQ(SDL_PollEvent(&rest), 1);
        EXPECT_EQ(rest.key.keysym.sym, SDLK_2);
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    }
}

TEST_F(PauseLoops, OpeningKeyIsIgnoredUntilReleased)
{
    push_key(SDLK_F7, SDL_SCANCODE_F7, 0, true, true); // auto-repeat of the opening press
    push_key(SDLK_F7, SDL_SCANCODE_F7);                 // still the opening key
    push_key(SDLK_4, SDL_SCANCODE_4);
    push_key(SDLK_F7, SDL_SCANCODE_F7, 0, false);       // released
    push_key(SDLK_F7, SDL_SCANCODE_F7);                 // now it closes
    run_menu(true);
    EXPECT_EQ(savestate_menu_slot(), 3);
    EXPECT_EQ(savestate_menu_is_open(), 0);
}

TEST_F(PauseLoops, ShiftEnterSaves)
{
    const std::filesystem::path dir = uitest::scratch("PauseLoops");
    savestate_configure(dir.c_str(), 0x1234u, 0x80010000u, "openbios", 0);
    push_key(SDLK_3, SDL_SCANCODE_3);
    push_key(SDLK_F12, SDL_SCANCODE_F12);
    push_key(SDLK_RETURN, SDL_SCANCODE_RETURN, KMOD_LSHIFT);
    push_key(SDLK_9, SDL_SCANCODE_9); // after the save closed the menu
    ui_notice_reset();
    run_menu();
    EXPECT_EQ(savestate_menu_is_open(), 0) << "a noted save closes the menu";
    EXPECT_STREQ(ui_last_notice(nullptr), "") << "without a notice: the result brings one";
    EXPECT_EQ(savestate_pending(), 1) << "the save waits for the next interrupt check";
    EXPECT_EQ(savestate_menu_slot(), 2);
    SDL_Event rest;
    ASSERT_EQ(SDL_PollEvent(&rest), 1);
    EXPECT_EQ(rest.key.keysym.sym, SDLK_9);
}

// Loading an empty slot is a notice and the menu stays open (a window close then ends the loop,
// without a notice of its own).
TEST_F(PauseLoops, LoadingAnEmptySlotKeepsTheMenuOpen)
{
    const std::filesystem::path dir = uitest::scratch("PauseLoops");
    savestate_configure(dir.c_str(), 0x1234u, 0x80010000u, "openbios", 0);
    struct Row {
        SDL_Keycode slot_key;
        SDL_Scancode slot_sc;
        SDL_Keycode load_key;
        SDL_Scancode load_sc;
        const char *notice;
    };
    const Row rows[] = {{SDLK_3, SDL_SCANCODE_3, SDLK_RETURN, SDL_SCANCODE_RETURN, "Slot 3 is empty"},
                        {SDLK_EQUALS, SDL_SCANCODE_EQUALS, SDLK_l, SDL_SCANCODE_L, "Slot 12 is empty"},
                        {SDLK_1, SDL_SCANCODE_1, SDLK_SPACE, SDL_SCANCODE_SPACE, "Slot 1 is empty"}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.notice);
        push_key(r.slot_key, r.slot_sc);
        push_key(r.load_key, r.load_sc);
        SDL_Event quit{};
        quit.type = SDL_QUIT;
        ASSERT_EQ(SDL_PushEvent(&quit), 1);
        ui_notice_reset();
        const int pending = savestate_pending();
        run_menu();
        EXPECT_STREQ(ui_last_notice(nullptr), r.notice);
        EXPECT_EQ(savestate_pending(), pending) << "nothing requested";
    }
    EXPECT_EQ(uitest::quits().count, 3);

    savestate_set_title_blocked(1);
    savestate_menu_submit(1);
    EXPECT_STREQ(ui_last_notice(nullptr), "Save states are unavailable in this game mode");
    savestate_set_title_blocked(0);
}

TEST_F(PauseLoops, WindowCloseEndsTheLoopsInOrder)
{
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    ASSERT_EQ(SDL_PushEvent(&quit), 1);
    run_menu();
    EXPECT_EQ(savestate_menu_is_open(), 0);
    EXPECT_EQ(uitest::quits().origin, "sdl_window_close");

    uitest::quits() = uitest::Quit{};
    psx_host_hooks_reset();
    psx_host_set_quit_handler(uitest::record_quit);
    ASSERT_EQ(psx_host_pause_push("test"), 1);
    ASSERT_EQ(SDL_PushEvent(&quit), 1);
    host_pause_loop();
    EXPECT_EQ(uitest::quits().count, 1);
    EXPECT_EQ(uitest::quits().origin, "sdl_window_close");
    EXPECT_EQ(savestate_input_guard_active(), 1);
}

// A key pressed in the rewind browser is a press even when it was let go before the loop looked at the
// keyboard: a quick tap of Escape closes the browser. A window close queued behind the tap ends the
// loop whatever the tap did.
TEST_F(PauseLoops, RewindBrowserTakesAQuickTap)
{
    ASSERT_NO_FATAL_FAILURE(uitest::open_rewind_browser());
    push_key(SDLK_ESCAPE, SDL_SCANCODE_ESCAPE);
    push_key(SDLK_ESCAPE, SDL_SCANCODE_ESCAPE, 0, false);
    ASSERT_NO_FATAL_FAILURE(uitest::rewind_loop_until_quit());
    EXPECT_EQ(psx_rewind_is_open(), 0);
    psx_rewind_shutdown();
}

TEST_F(PauseLoops, HostPauseLoopHoldsUntilTheStackEmpties)
{
    // A pause popped by an event the sink takes: the loop sees the stack empty and returns.
    ASSERT_EQ(psx_host_pause_push("test"), 1);
    psx_host_set_input_sink(
        [](const SDL_Event *e, void *) {
            if (e->type == SDL_KEYDOWN && e->key.keysym.sym == SDLK_p) {
                psx_host_pause_pop();
                return 1;
            }
            return 0;
        },
        nullptr);
    push_key(SDLK_x, SDL_SCANCODE_X);
    push_key(SDLK_p, SDL_SCANCODE_P);
    host_pause_loop();
    EXPECT_EQ(psx_host_pause_depth(), 0);
    EXPECT_EQ(uitest::quits().count, 0);
    EXPECT_EQ(savestate_input_guard_active(), 1);
}

} // namespace

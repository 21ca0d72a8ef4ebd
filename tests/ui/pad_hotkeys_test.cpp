// The gamepad hotkey codes on an SDL virtual gamepad as player 1's: Back chords, axis codes at the
// threshold, button masks with and without a mod's direct permission, and the input guard that a
// held gamepad button keeps up until its limit.
#include <SDL.h>

#include <gtest/gtest.h>

#include "host/host_input.h"
#include "input/input_config.h"
#include "snapshots/rewind.h"
#include "tests/input/virtual_pad.h"
#include "ui_test_support.h"

namespace {

// Asks hotkey_shortcut_down whether an action's code is down while a virtual SDL gamepad holds
// chosen buttons and stick positions. The fixture starts SDL, attaches the pad and makes it the
// first player's gamepad; hold then sets the buttons for each question. The last test drives the
// input guard from a clock variable instead of real time, with the same pad supplying the held
// button.
constexpr int kBack = SDL_CONTROLLER_BUTTON_BACK;

class PadHotkeys : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(uitest::start(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER | SDL_INIT_EVENTS)) << SDL_GetError();
        ASSERT_TRUE(pad.attach("Velmorath Test Pad")) << SDL_GetError();
        PlayerInput &p = input_players()[0];
        // The source has to be set before refresh_player_devices, which then gives the player the
        // attached pad; the assertion confirms it.
        p.source = kSourceGamepad;
        refresh_player_devices();
        ASSERT_NE(input_players()[0].gamepad, nullptr);
    }
    void TearDown() override
    {
        // Null takes the test clock away again and the zero limits clear the guard, so neither
        // outlives a failed test.
        savestate_input_guard_set_clock_for_test(nullptr);
        savestate_input_guard_set(0, 0);
        // The players let go of their gamepad while the device and SDL still exist; SDL_Quit would
        // invalidate the handle first.
        input_close_players();
        pad.detach();
        SDL_Quit();
    }
    void hold(std::initializer_list<int> buttons)
    {
        // Releases buttons 0 to 14 before pressing the listed ones, so each call states the whole
        // set and not an addition to it. The sticks are left alone.
        for (int b = 0; b <= SDL_CONTROLLER_BUTTON_DPAD_RIGHT; ++b)
            pad.button(SDL_GameControllerButton(b), false);
        for (int b : buttons)
            pad.button(SDL_GameControllerButton(b), true);
    }
    inputtest::VirtualPad pad;
};

TEST_F(PadHotkeys, CodeTable)
{
    struct Row {
        const char *what;
        std::initializer_list<int> held;
        int16_t left_x;
        int action;
        int32_t code;
        int down;
    };
    // Low codes are a button index plus one, together with Back: 1 is button 0, and 5 is Back
    // itself, button 4. Codes 100 and 101 are the left stick's two directions, beyond 16000 and
    // also with Back. Above 1000 the rest is a button mask: 1016 is 1000 + (1 << 4), Back alone. A
    // mask of one other button still needs Back, one of two buttons does not.
    const Row rows[] = {
        {"0 is unbound", {kBack, 0}, 0, 1, 0, 0},
        {"negative is unbound", {kBack, 0}, 0, 1, -5, 0},
        {"5 is Back itself", {kBack}, 0, 1, 5, 1},
        {"1 is Back + south", {kBack, 0}, 0, 1, 1, 1},
        {"1 without Back", {0}, 0, 1, 1, 0},
        {"1016 is Back alone as a mask", {kBack}, 0, 1, 1016, 1},
        {"1001 south alone needs Back", {0}, 0, 1, 1001, 0},
        {"1001 with Back", {kBack, 0}, 0, 1, 1001, 1},
        {"a two-button chord needs no Back", {9, 10}, 0, 1, 1000 + (1 << 9) + (1 << 10), 1},
        {"a chord with one button missing", {9}, 0, 1, 1000 + (1 << 9) + (1 << 10), 0},
        {"1000 is never down", {kBack, 0}, 0, 1, 1000, 0},
        {"112 is never down", {kBack, 0}, 0, 1, 112, 0},
        {"999 is never down", {kBack, 0}, 0, 1, 999, 0},
        {"101 at +16000", {kBack}, 16000, 1, 101, 0},
        {"101 at +16001", {kBack}, 16001, 1, 101, 1},
        {"101 without Back", {}, 32767, 1, 101, 0},
        {"100 at -16001", {kBack}, -16001, 1, 100, 1},
        {"100 at -16000", {kBack}, -16000, 1, 100, 0},
        {"a button SDL2 lacks (21)", {kBack}, 0, 1, 22, 0},
        {"mask bit 25 (no such button)", {9}, 0, 1, 1000 + (1 << 9) + (1 << 25), 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        hold(r.held);
        // Set for every row, zero included, because hold does not return the stick from the row
        // before.
        pad.axis(SDL_CONTROLLER_AXIS_LEFTX, r.left_x);
        EXPECT_EQ(hotkey_shortcut_down(r.action, r.code), r.down);
    }
}

TEST_F(PadHotkeys, DirectPermissionLetsASingleButtonActWithoutBack)
{
    hold({10});
    // 1000 + 1024 = 2024, a mask of one button that is not Back, which by the code table is
    // refused without Back.
    const int32_t r1 = 1000 + (1 << 10);
    EXPECT_EQ(hotkey_shortcut_down(1, r1), 0);
    ASSERT_EQ(psx_mod_allow_direct_shortcut(1), 1);
    EXPECT_EQ(hotkey_shortcut_down(1, r1), 1);
    EXPECT_EQ(hotkey_shortcut_down(2, r1), 0) << "the permission is per action";
    ASSERT_EQ(psx_mod_allow_direct_shortcut(0), 1);
    EXPECT_EQ(hotkey_shortcut_down(0, r1), 0) << "rewind is direct only while rewind is on";
    host_input_set_rewind_enabled(1);
    EXPECT_EQ(hotkey_shortcut_down(0, r1), 1);
    psx_mod_set_rewind_blocked(1);
    // The expected value follows psx_rewind_title_blocked, so the hotkey has to agree with
    // whichever answer that gives.
    EXPECT_EQ(hotkey_shortcut_down(0, r1), psx_rewind_title_blocked() ? 0 : 1) << "and not blocked on the title";
    psx_mod_set_rewind_blocked(0);
}

TEST_F(PadHotkeys, NoGamepadNothingIsDown)
{
    // The pad stays attached and its buttons are still pressed below; codes 1 and 5 would both be
    // down if the player had a gamepad. TearDown closes the players a second time.
    input_close_players();
    hold({kBack, 0});
    EXPECT_EQ(hotkey_shortcut_down(1, 1), 0);
    EXPECT_EQ(hotkey_shortcut_down(1, 5), 0);
}

// The input guard's clock, moved by the tests.
uint32_t g_guard_ms = 0;
uint32_t guard_clock() { return g_guard_ms; }

// The guard on a clock the test moves, so its limits are exact: before the minimum whatever is held,
// then while a gamepad button is held up to the maximum. Also across the tick count's wrap.
TEST_F(PadHotkeys, InputGuardHoldsWhileAButtonIsHeldUpToItsLimit)
{
    savestate_input_guard_set_clock_for_test(guard_clock);
    // The second start lies 64 ms before the 32-bit wrap: adding 100000 gives 99936, which a plain
    // less-than would take for long past. The armed checks cross the wrap too, as 89 ms on reads
    // 25.
    for (const uint32_t now : {50000u, 0xFFFFFFC0u}) {
        SCOPED_TRACE(now);
        g_guard_ms = now;
        hold({});
        savestate_input_guard_set(now + 100000, now + 200000);
        EXPECT_EQ(savestate_input_guard_active(), 1) << "before the minimum, whatever is held";
        savestate_input_guard_set(now - 1, now + 100000);
        // Asking also clears an expired guard, which is why pressing a button afterwards does not
        // bring it back.
        EXPECT_EQ(savestate_input_guard_active(), 0) << "past the minimum with nothing held";
        EXPECT_EQ(savestate_input_guard_active(), 0) << "and it stays cleared";
        hold({SDL_CONTROLLER_BUTTON_Y});
        EXPECT_EQ(savestate_input_guard_active(), 0) << "cleared guards do not come back";
        // Setting the limits anew starts a fresh guard, this time with the button already down.
        savestate_input_guard_set(now - 1, now + 100000);
        EXPECT_EQ(savestate_input_guard_active(), 1) << "a held gamepad button keeps it";
        savestate_input_guard_set(now - 2, now - 1);
        EXPECT_EQ(savestate_input_guard_active(), 0) << "the maximum ends it although the button is held";
        savestate_input_guard_set(0, 0);
        EXPECT_EQ(savestate_input_guard_active(), 0);

        // Armed with nothing held: 90 ms, then cleared.
        hold({});
        savestate_input_guard_arm();
        // Arming counts from the clock's value at the call, here now, so 89 is the last
        // millisecond before the minimum.
        g_guard_ms = now + 89;
        EXPECT_EQ(savestate_input_guard_active(), 1) << "armed: 89 ms on";
        g_guard_ms = now + 90;
        EXPECT_EQ(savestate_input_guard_active(), 0) << "armed: cleared at 90 ms with nothing held";
        // Armed with a button held: up to 700 ms.
        g_guard_ms = now;
        // The clock was put back first, as this call takes its limits from it. The button goes
        // down afterwards, so it need not be held at the moment of arming.
        savestate_input_guard_arm();
        hold({SDL_CONTROLLER_BUTTON_A});
        g_guard_ms = now + 699;
        EXPECT_EQ(savestate_input_guard_active(), 1) << "armed, held: 699 ms on";
        g_guard_ms = now + 700;
        EXPECT_EQ(savestate_input_guard_active(), 0) << "armed, held: ended at 700 ms";
    }
}

} // namespace

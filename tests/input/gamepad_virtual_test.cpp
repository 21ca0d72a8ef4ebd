// Host gamepads for real: an SDL virtual gamepad opened for a player through the GameController
// API, sampled into the pad model each frame and read back by a guest-style SIO poll; the game's
// motor levels reaching the gamepad's rumble; a steering wheel presented as a JogCon; hot-unplug; a
// gamepad button or key tapped between two frames.
#include <SDL.h>

#include <atomic>
#include <thread>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/machine.h"
#include "host/host_input.h"
#include "input/dev_input.h"
#include "input/input_config.h"
#include "input/jogcon_ffb.h"
#include "input/keybinds.h"
#include "input/pad_sampling.h"
#include "input/sio.h"
#include "sio_transfer.h"
#include "snapshots/rewind.h"
#include "tests/runtime/core/core_test_support.h"
#include "tests/ui/ui_test_support.h"
#include "ui/host_ui.h"
#include "ui/host_events.h"
#include "ui/pause_loops.h"
#include "ui/shortcut_menu.h"
#include "ui/ui_hooks.h"
#include "virtual_pad.h"

namespace {

using inputtest::sio_polled_word;
using inputtest::sio_replies;
using inputtest::sio_transfer;

class VirtualGamepad : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(inputtest::start_sdl()) << SDL_GetError();
        machine_assemble();
        core_reset(cpu);
        sio_init();
        input_config_reset();
        psx_keybinds_reset();
        psx_jogcon_ffb_reset();
        host_input_reset();
        shortcut_menu_reset();
        pause_loops_reset();
        psx_mod_clear_direct_shortcuts();
        dev_input_reset();
        ASSERT_TRUE(pad.attach("Velmorath Test Pad")) << SDL_GetError();
        ASSERT_TRUE(SDL_IsGameController(pad.device_index)) << "the virtual pad is a gamepad to SDL";
    }
    void TearDown() override
    {
        input_close_players();
        pad.detach();
        SDL_Quit();
    }
    static void use_gamepad(int player, uint32_t mode)
    {
        PlayerInput &p = input_players()[player];
        p.source = kSourceGamepad;
        p.pad_mode = mode;
        refresh_player_devices();
    }
    // One host frame's pad step (a window frame: the pads are sampled).
    static void frame() { host_input_sample_pads(-1, -1); }

    CPUState cpu{};
    inputtest::VirtualPad pad;
};

TEST_F(VirtualGamepad, SouthButtonClearsCrossInTheGuestVisibleWord)
{
    use_gamepad(0, kPadModeDigital);
    ASSERT_NE(input_players()[0].gamepad, nullptr);
    EXPECT_EQ(sio_get_pad_connected(0), 1);
    frame();
    EXPECT_EQ(sio_polled_word(0), 0xFFFF);
    pad.button(SDL_CONTROLLER_BUTTON_A, true);
    frame();
    EXPECT_EQ(sio_polled_word(0), 0xBFFF) << "Cross is bit 14, active low";
    pad.button(SDL_CONTROLLER_BUTTON_A, false);
    pad.button(SDL_CONTROLLER_BUTTON_DPAD_UP, true);
    pad.axis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767);
    frame();
    EXPECT_EQ(sio_polled_word(0), 0xFDEF) << "Up (bit 4) and R2 (bit 9)";
    EXPECT_EQ(sio_polled_word(1), -1) << "player 2 has no source: port 1 is empty";
}

TEST_F(VirtualGamepad, AnalogSticksReachThePollReply)
{
    use_gamepad(0, kPadModeAnalog);
    pad.axis(SDL_CONTROLLER_AXIS_LEFTX, 32767);
    pad.axis(SDL_CONTROLLER_AXIS_RIGHTY, -32768);
    frame();
    const auto r = sio_replies(sio_transfer({0x01, 0x42, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(r[1], 0x73);
    EXPECT_EQ(r[5], 0x80) << "rx";
    EXPECT_EQ(r[6], 0x00) << "ry full up";
    EXPECT_EQ(r[7], 0xFF) << "lx full right";
    EXPECT_EQ(r[8], 0x80) << "ly";
    EXPECT_EQ(r[3] | (r[4] << 8), 0xFFFF) << "an analog pad gets no buttons from its sticks";
}

TEST_F(VirtualGamepad, DigitalPadReadsTheLeftStickAsADpad)
{
    use_gamepad(0, kPadModeDigital);
    pad.axis(SDL_CONTROLLER_AXIS_LEFTX, -20000);
    frame();
    EXPECT_EQ(sio_polled_word(0), 0xFF7F) << "Left (bit 7)";
}

TEST_F(VirtualGamepad, GameMotorsReachTheGamepadRumble)
{
    use_gamepad(0, kPadModeAnalog);
    frame();
    // The game maps poll parameter 0 to the small motor and 1 to the large one.
    sio_transfer({0x01, 0x43, 0x00, 0x01, 0x00});
    sio_transfer({0x01, 0x4D, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF});
    sio_transfer({0x01, 0x43, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    update_controller_rumble();
    EXPECT_TRUE(pad.rumble.empty()) << "a pad that never rumbled gets nothing";
    sio_transfer({0x01, 0x42, 0x00, 0x01, 0xC8, 0x00, 0x00, 0x00, 0x00});
    update_controller_rumble();
    inputtest::VirtualPad::pump();
    ASSERT_EQ(pad.rumble.size(), 1u);
    EXPECT_EQ(pad.rumble[0].low, 0xC8 * 257) << "large motor level";
    EXPECT_EQ(pad.rumble[0].high, 0xFFFF) << "small motor on";
    // Sent again every frame while a motor runs; SDL passes on only changes, so the device sees a
    // new level once.
    update_controller_rumble();
    EXPECT_EQ(pad.rumble.size(), 1u);
    EXPECT_EQ(input_players()[0].rumble[2], 1) << "sent";
    sio_transfer({0x01, 0x42, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00});
    update_controller_rumble();
    ASSERT_EQ(pad.rumble.size(), 2u);
    EXPECT_EQ(pad.rumble[1].low, 0x40 * 257);
    EXPECT_EQ(pad.rumble[1].high, 0) << "small motor off";
    sio_transfer({0x01, 0x42, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    update_controller_rumble();
    ASSERT_EQ(pad.rumble.size(), 3u) << "both motors off: a stop";
    EXPECT_EQ(pad.rumble[2].low, 0);
    EXPECT_EQ(pad.rumble[2].high, 0);
    EXPECT_EQ(input_players()[0].rumble[2], 0) << "nothing more is sent while they stay off";
}

TEST_F(VirtualGamepad, ModRumbleLastsSevenVBlanks)
{
    use_gamepad(0, kPadModeAnalog);
    ASSERT_EQ(psx_mod_set_host_rumble(0, 1, 300), 1);
    EXPECT_EQ(psx_mod_set_host_rumble(2, 1, 1), 0);
    update_controller_rumble();
    ASSERT_EQ(pad.rumble.size(), 1u);
    EXPECT_EQ(pad.rumble[0].low, 255 * 257) << "the level is clamped to 255";
    EXPECT_EQ(pad.rumble[0].high, 0xFFFF);
    for (int i = 0; i < 6; ++i)
        update_controller_rumble();
    EXPECT_EQ(pad.rumble.size(), 1u) << "still running seven VBlanks after the request";
    EXPECT_EQ(input_players()[0].rumble[1], 255);
    update_controller_rumble(); // eight VBlanks old: ignored, the motors stop
    ASSERT_EQ(pad.rumble.size(), 2u);
    EXPECT_EQ(pad.rumble[1].low, 0);
}

TEST_F(VirtualGamepad, WheelIsAJogconWithoutHapticsItCannotOpen)
{
    inputtest::VirtualPad wheel;
    ASSERT_TRUE(wheel.attach("Logitech G29 Driving Force Racing Wheel"));
    std::snprintf(input_players()[1].guid, sizeof input_players()[1].guid, "%s", "");
    input_players()[0].source = kSourceGamepad;
    use_gamepad(1, kPadModeDigital);
    const PlayerInput &p2 = input_players()[1];
    ASSERT_NE(p2.gamepad, nullptr);
    EXPECT_EQ(p2.is_wheel, 1);
    EXPECT_EQ(sio_get_pad_analog(1), kPadJogCon);
    EXPECT_EQ(input_players()[0].is_wheel, 0) << "player 1 took the first gamepad";
    frame();
    EXPECT_EQ(sio_transfer({0x01, 0x42, 0x00}, 1)[1].rx, 0xE3);
    psx_jogcon_ffb_set_player_enabled(1);
    // Motor map entry 0 drives the JogCon motor: command 1 (a constant force), strength 8.
    sio_transfer({0x01, 0x43, 0x00, 0x01, 0x00}, 1);
    sio_transfer({0x01, 0x4D, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 1);
    sio_transfer({0x01, 0x43, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 1);
    sio_transfer({0x01, 0x42, 0x00, 0x18, 0x00, 0x00, 0x00, 0x00, 0x00}, 1);
    uint8_t cmd = 0, strength = 0;
    EXPECT_EQ(sio_get_pad_jogcon_motor(1, &cmd, &strength), 1);
    EXPECT_EQ(strength, 8);
    update_controller_rumble();
    EXPECT_EQ(p2.ffb_opened, 1) << "one attempt per gamepad";
    EXPECT_EQ(p2.ffb.haptic, nullptr) << "a virtual wheel has no haptic device";
    EXPECT_EQ(p2.ffb_last.constant, 8 * 32767 / 15);
    psx_jogcon_ffb_set_player_enabled(0);
    EXPECT_EQ(p2.ffb_last.constant, 0);
    wheel.detach();
}

// At a low frame rate presses and releases fall between two frames: the event drain queues each
// press, and the frames' samples show each for a frame of its own with a released frame between two,
// so two taps are two presses to the game; a press still held stays held.
TEST_F(VirtualGamepad, PressesBetweenTwoFramesReachTheGameEachForAFrame)
{
    constexpr uint16_t kUp = 0xFFFF, kCross = 0xBFFF; // Cross is bit 14, active low
    const struct {
        const char *what;
        std::vector<std::vector<bool>> inputs; // per frame, the presses (true) and releases between
        std::vector<uint16_t> words;           // the word of each frame
        bool held;                             // a button held across frames: only a device SDL
                                               // reads live (pushed key events leave its keyboard)
    } cases[] = {
        {"one tap", {{true, false}, {}}, {kCross, kUp}, false},
        {"two taps", {{true, false, true, false}, {}, {}, {}}, {kCross, kUp, kCross, kUp}, false},
        {"three taps", {{true, false, true, false, true, false}, {}, {}, {}, {}, {}},
         {kCross, kUp, kCross, kUp, kCross, kUp}, false},
        {"held", {{true}, {}, {false}}, {kCross, kCross, kUp}, true},
        {"held, let go and pressed again", {{true}, {false, true}, {}, {false}}, {kCross, kUp, kCross, kUp}, true},
    };
    const struct {
        const char *what;
        bool gamepad;
    } devices[] = {{"keyboard X", false}, {"gamepad South", true}};
    for (const auto &device : devices) {
        for (const auto &c : cases) {
            if (c.held && !device.gamepad)
                continue;
            SCOPED_TRACE(std::string(device.what) + ", " + c.what);
            if (device.gamepad) {
                use_gamepad(0, kPadModeDigital);
            } else {
                input_close_players();
                input_players()[0].source = kSourceKeyboard;
                input_players()[0].pad_mode = kPadModeDigital;
                refresh_player_devices();
            }
            pad_sampling_reset();
            frame();
            ASSERT_EQ(sio_polled_word(0), kUp);
            for (size_t f = 0; f < c.words.size(); ++f) {
                for (const bool down : c.inputs[f]) {
                    if (device.gamepad) {
                        pad.button(SDL_CONTROLLER_BUTTON_A, down);
                        continue;
                    }
                    ASSERT_NO_FATAL_FAILURE(uitest::push_key(SDLK_x, SDL_SCANCODE_X, 0, down));
                }
                pad_sampling_new_frame();
                ASSERT_TRUE(host_input_events_and_menus(-1));
                frame();
                EXPECT_EQ(sio_polled_word(0), c.words[f]) << "frame " << f;
            }
        }
    }
}

// The rewind browser takes a quick tap of the gamepad's East button (pressed and let go before the
// loop looks at the gamepad) as a press: it closes. A window close queued behind the tap ends the
// loop whatever the tap did.
TEST_F(VirtualGamepad, RewindBrowserTakesAQuickTapOfEast)
{
    use_gamepad(0, kPadModeDigital);
    ASSERT_NO_FATAL_FAILURE(uitest::open_rewind_browser());
    pad.button(SDL_CONTROLLER_BUTTON_B, true);
    pad.button(SDL_CONTROLLER_BUTTON_B, false);
    ASSERT_NO_FATAL_FAILURE(uitest::rewind_loop_until_quit());
    EXPECT_EQ(psx_rewind_is_open(), 0);
    psx_rewind_shutdown();
}

TEST_F(VirtualGamepad, UnpluggedGamepadIsClosedByTheEventDrain)
{
    use_gamepad(0, kPadModeDigital);
    ASSERT_NE(input_players()[0].gamepad, nullptr);
    const int32_t last = input_players()[0].last_instance_id;
    pad.detach();
    drain_host_events();
    EXPECT_EQ(input_players()[0].gamepad, nullptr);
    EXPECT_EQ(input_players()[0].instance_id, -1);
    EXPECT_EQ(input_players()[0].last_instance_id, last) << "kept so that it may come back";
    frame();
    EXPECT_EQ(sio_polled_word(0), 0xFFFF) << "without a gamepad nothing is pressed";
}

TEST_F(VirtualGamepad, ClaimedShortcutButtonIsWithheldUntilReleased)
{
    use_gamepad(0, kPadModeDigital);
    host_input_pad_hotkeys()->save_state_menu = 1000 + (1 << SDL_CONTROLLER_BUTTON_RIGHTSHOULDER);
    ASSERT_EQ(psx_mod_allow_direct_shortcut(1), 1);
    pad.button(SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, true);
    host_input_claim_buttons();
    frame();
    EXPECT_EQ(sio_polled_word(0), 0xFFFF) << "R1 is the shortcut's, not the game's";
    psx_mod_clear_direct_shortcuts(); // the permission ends while the button is still held
    host_input_claim_buttons();
    frame();
    EXPECT_EQ(sio_polled_word(0), 0xFFFF);
    pad.button(SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, false);
    host_input_claim_buttons();
    pad.button(SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, true);
    host_input_claim_buttons();
    frame();
    EXPECT_EQ(sio_polled_word(0), 0xF7FF) << "released once: R1 reaches the game again";
}

TEST_F(VirtualGamepad, BackChordOpensTheSavestateMenuOnItsRisingEdge)
{
    // An opened menu holds the frame in its loop until a key closes it: a helper keeps Escape
    // presses coming (those reaching the frame's own drain do nothing), and the menu's closing
    // notice tells that it was opened.
    std::atomic<bool> stop{false};
    std::thread escapes([&stop] {
        while (!stop.load()) {
            SDL_Event e{};
            e.type = SDL_KEYDOWN;
            e.key.state = SDL_PRESSED;
            e.key.keysym.sym = SDLK_ESCAPE;
            e.key.keysym.scancode = SDL_SCANCODE_ESCAPE;
            SDL_PushEvent(&e);
            SDL_Delay(20);
        }
    });
    use_gamepad(0, kPadModeDigital);
    pad.button(SDL_CONTROLLER_BUTTON_BACK, true);
    pad.button(SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, true);
    ui_notice_reset();
    EXPECT_TRUE(host_input_events_and_menus(-1));
    EXPECT_STREQ(ui_last_notice(nullptr), "Save states closed") << "the chord's press opened the menu";
    ui_notice_reset();
    EXPECT_TRUE(host_input_events_and_menus(-1));
    EXPECT_STREQ(ui_last_notice(nullptr), "") << "held across frames: one action";
    pad.button(SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, false);
    EXPECT_TRUE(host_input_events_and_menus(-1));
    pad.button(SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, true);
    EXPECT_TRUE(host_input_events_and_menus(-1));
    EXPECT_STREQ(ui_last_notice(nullptr), "Save states closed") << "pressed again after a release";
    EXPECT_EQ(savestate_menu_is_open(), 0);
    stop.store(true);
    escapes.join();
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
}

TEST_F(VirtualGamepad, BackWithAStickDirectionIsAnAxisShortcut)
{
    use_gamepad(0, kPadModeDigital);
    pad.axis(SDL_CONTROLLER_AXIS_LEFTY, 20000);
    EXPECT_EQ(hotkey_shortcut_down(0, 103), 0) << "Back not held";
    pad.button(SDL_CONTROLLER_BUTTON_BACK, true);
    EXPECT_EQ(hotkey_shortcut_down(0, 103), 1) << "axis 1 pushed positive";
    EXPECT_EQ(hotkey_shortcut_down(0, 102), 0) << "axis 1 negative";
    pad.button(SDL_CONTROLLER_BUTTON_X, true);
    EXPECT_EQ(hotkey_shortcut_down(0, 3), 1) << "Back with button 2";
    EXPECT_EQ(hotkey_shortcut_down(2, 1000 + (1 << 2)), 1) << "a single button counts while Back is held";
    pad.button(SDL_CONTROLLER_BUTTON_BACK, false);
    EXPECT_EQ(hotkey_shortcut_down(2, 1000 + (1 << 2)), 0) << "and not without it or a permission";
}

TEST_F(VirtualGamepad, SyntheticKeyAndMouseEvents)
{
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    EXPECT_EQ(psx_debug_push_host_key("No Such Key", 1), 0);
    EXPECT_EQ(psx_debug_push_host_key("", 1), 0);
    ASSERT_EQ(psx_debug_push_host_key("Return", 1), 1);
    ASSERT_EQ(psx_debug_push_host_mouse(10, 20, 0), 1);
    ASSERT_EQ(psx_debug_push_host_mouse(30, 40, -2), 1);
    std::vector<SDL_Event> events;
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
        if (e.type == SDL_KEYDOWN || e.type == SDL_MOUSEMOTION || e.type == SDL_MOUSEBUTTONDOWN ||
            e.type == SDL_MOUSEBUTTONUP || e.type == SDL_MOUSEWHEEL)
            events.push_back(e);
    }
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[0].key.keysym.scancode, SDL_SCANCODE_RETURN);
    EXPECT_EQ(events[0].key.keysym.sym, SDLK_RETURN);
    EXPECT_EQ(events[1].type, SDL_MOUSEMOTION);
    EXPECT_EQ(events[1].motion.x, 10);
    EXPECT_EQ(events[2].type, SDL_MOUSEBUTTONDOWN);
    EXPECT_EQ(events[2].button.button, SDL_BUTTON_LEFT);
    EXPECT_EQ(events[3].type, SDL_MOUSEBUTTONUP);
    EXPECT_EQ(events[4].motion.y, 40);
    EXPECT_EQ(events[5].type, SDL_MOUSEWHEEL);
    EXPECT_EQ(events[5].wheel.y, -2);
}

} // namespace

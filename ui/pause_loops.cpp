// pause_loops: the save-state, rewind and host pause loops, the paused present and the input guard.
// A loop keeps the window alive (events, watchdogs, a picture every 8 ms turn) and reads only its
// own menu's keys; a window close asks for the run's ordered end and the loop unwinds.
#include "ui/pause_loops.h"

#include <SDL.h>

#include <cstdio>

#include "audio/sdl_audio.h"
#include "debug/debug_server.h"
#include "debug/rings.h"
#include "gpu/gpu.h"
#include "host/frame_pacer.h"
#include "host/frame_telemetry.h"
#include "host/host_frame.h"
#include "host/host_hooks.h"
#include "host/host_input.h"
#include "host/host_window.h"
#include "host/present_dispatch.h"
#include "host/sdl_present.h"
#include "input/dev_input.h"
#include "input/host_keymap.h"
#include "input/input_config.h"
#include "input/keybinds.h"
#include "input/local_mouse.h"
#include "input/pad_sampling.h"
#include "render/gl/gl_renderer_present.h"
#include "snapshots/rewind.h"
#include "snapshots/savestate.h"
#include "ui/host_events.h"
#include "ui/host_ui.h"
#include "ui/menu_host.h"
#include "ui/shortcut_menu.h"
#include "ui/ui_hooks.h"

namespace {

// Slots are 0 to 11 here and 1 to 12 in notices. menu_key reaches each one by its own key, so a
// change of this count needs a change there too.
constexpr int kSlots = 12;
// About half of SDL's axis range of -32768 to 32767. The tests against it are strict, so a stick
// at exactly 16000 gives no direction.
constexpr int kStick = 16000;
// Time between slot steps while a pad direction stays held.
constexpr uint32_t kRepeatMs = 160;
constexpr uint32_t kGuardMinMs = 90;
// Upper limit from arming, so a key or button that stays down cannot hold the guard for longer
// than this.
constexpr uint32_t kGuardMaxMs = 700;

// The save-state menu's state and the input guard in one object, so that pause_loops_reset can
// clear both by assigning a fresh value. It outlives each loop, which is how the slot is kept
// between openings.
struct PauseLoops {
    bool open;                  // the save-state menu is open
    int32_t slot;               // its selected slot
    int32_t open_key;           // key that opened it, ignored until its key-up (0 none)
    bool ignore_toggle_release; // the pad chord that opened it must be released first
    // An action fires when its input is down now and was up at the last poll, so one press acts
    // once however long it is held.
    int32_t prev_load, prev_save, prev_cancel, prev_toggle; // pad states at the last poll
    int32_t held_dir;           // direction held at the last step
    uint32_t last_step_ms;
    uint32_t guard_min_until;   // input guard, SDL ms; max 0 means no guard
    uint32_t guard_max_until;
};

PauseLoops s = {};

// Turns of the running host pause loop, 0 outside it.
uint32_t s_host_pause_turns = 0;

// The input guard's clock: SDL's ticks, or a test's.
uint32_t (*s_guard_clock)() = nullptr;

uint32_t guard_now() { return s_guard_clock ? s_guard_clock() : SDL_GetTicks(); }

// Passes on the current open flag and slot. Change s first and call this after, as step_slot
// itself does not.
void show_state() { psx_savestate_menu_set_state(s.open ? 1 : 0, s.slot); }

void close_menu(bool notice)
{
    // Clearing the flag also ends savestate_menu_host_pause_loop, which tests it on every turn.
    s.open = false;
    show_state();
    if (notice)
        ui_notice("Save states closed", 800);
}

void step_slot(int delta)
{
    // C++ remainders keep the sign of the left operand, hence the second step. From slot 0 a step
    // of -1 gives -1, then 11; from slot 11 a step of 1 gives 12, then 0.
    s.slot = ((s.slot + delta) % kSlots + kSlots) % kSlots;
}

// A window close: the ordered end does not return while the guest runs; otherwise every loop sees
// its condition gone and the host frame unwinds.
void quit_from_loop()
{
    psx_host_request_quit("sdl_window_close", 0);
    // The save-state loop watches only this flag; the rewind and host pause loops watch
    // psx_host_quit_origin instead.
    s.open = false;
}

void gamepad_plugged(const SDL_Event &e)
{
    // A removal closes the players before the refresh; an added device needs the refresh alone.
    if (e.type == SDL_CONTROLLERDEVICEREMOVED)
        input_close_players();
    refresh_player_devices();
}

// Keys that pick a slot run on to show_state at the end, while closing, submitting and unknown
// keys return early. The number row is tested before the bound menu key, so a menu key bound to a
// digit picks a slot here.
void menu_key(const SDL_KeyboardEvent &k)
{
    const SDL_Keycode sym = k.keysym.sym;
    // SDL's digit keycodes are consecutive, so key 5 gives slot 4, which notices call slot 5.
    if (sym >= SDLK_1 && sym <= SDLK_9) {
        s.slot = int32_t(sym - SDLK_1);
    } else if (sym == SDLK_0) {
        s.slot = 9;
    } else if (sym == SDLK_MINUS) {
        s.slot = 10;
    } else if (sym == SDLK_EQUALS) {
        s.slot = 11;
    } else if (host_keymap_match_event(kHostKeySaveStateMenu, sym, k.keysym.scancode, k.keysym.mod) ||
               sym == SDLK_ESCAPE || sym == SDLK_BACKSPACE) {
        close_menu(true);
        return;
    } else if (sym == SDLK_LEFT || sym == SDLK_UP) {
        step_slot(-1);
    } else if (sym == SDLK_RIGHT || sym == SDLK_DOWN) {
        step_slot(1);
    } else if (sym == SDLK_RETURN || sym == SDLK_SPACE) {
        // Shift turns the confirm key from a load into a save.
        savestate_menu_submit((k.keysym.mod & KMOD_SHIFT) ? 1 : 0);
        return;
    } else if (sym == SDLK_l || sym == SDLK_s) {
        // L and S name the action themselves, so Shift makes no difference to them.
        savestate_menu_submit(sym == SDLK_s ? 1 : 0);
        return;
    } else {
        return;
    }
    show_state();
}

// The open flag is tested before each poll, so once a key closes the menu the events behind it
// stay queued for whoever polls next.
void menu_events()
{
    SDL_Event e;
    while (s.open && SDL_PollEvent(&e)) {
        psx_local_mouse_event(&e);
        switch (e.type) {
        case SDL_QUIT:
            quit_from_loop();
            return;
        case SDL_KEYUP:
            // From this key-up on, a new press of the same key counts and can close the menu.
            if (s.open_key != 0 && e.key.keysym.sym == s.open_key)
                s.open_key = 0;
            break;
        case SDL_CONTROLLERDEVICEADDED:
        case SDL_CONTROLLERDEVICEREMOVED:
            gamepad_plugged(e);
            break;
        case SDL_KEYDOWN:
            // Auto-repeat is dropped, so an arrow key moves one slot per press; only the pad
            // repeats while held. The opening key is dropped as well until it has been let go.
            if (e.key.repeat || (s.open_key != 0 && e.key.keysym.sym == s.open_key))
                break;
            menu_key(e.key);
            break;
        default:
            break;
        }
    }
}

// Polls levels and finds the presses itself. With no open gamepad the directions and buttons stay
// 0, but the menu chord is still checked.
void menu_pad()
{
    SDL_GameController *gc = input_players()[0].gamepad;
    int dir = 0, load = 0, save = 0, cancel = 0;
    if (gc) {
        const int x = SDL_GameControllerGetAxis(gc, SDL_CONTROLLER_AXIS_LEFTX);
        // Up counts as left and down as right, since the slots form one row. The right-hand test
        // comes second, so it wins when both are held.
        if (SDL_GameControllerGetButton(gc, SDL_CONTROLLER_BUTTON_DPAD_LEFT) ||
            SDL_GameControllerGetButton(gc, SDL_CONTROLLER_BUTTON_DPAD_UP) || x < -kStick)
            dir = -1;
        if (SDL_GameControllerGetButton(gc, SDL_CONTROLLER_BUTTON_DPAD_RIGHT) ||
            SDL_GameControllerGetButton(gc, SDL_CONTROLLER_BUTTON_DPAD_DOWN) || x > kStick)
            dir = 1;
        load = SDL_GameControllerGetButton(gc, SDL_CONTROLLER_BUTTON_A);
        save = SDL_GameControllerGetButton(gc, SDL_CONTROLLER_BUTTON_X);
        cancel = SDL_GameControllerGetButton(gc, SDL_CONTROLLER_BUTTON_B);
    }
    const int toggle = hotkey_shortcut_down(1, host_input_pad_hotkeys()->save_state_menu);
    // The chord that opened the menu is usually still down on the first polls. It is ignored until
    // one poll finds it up; after that a new press closes the menu.
    if (s.ignore_toggle_release) {
        if (!toggle)
            s.ignore_toggle_release = false;
    } else if (toggle && !s.prev_toggle) {
        // The chord goes through the same edge test as B, so pressing it while B is already held
        // does nothing more.
        cancel = 1;
    }
    s.prev_toggle = toggle;
    const bool load_edge = load && !s.prev_load;
    const bool save_edge = save && !s.prev_save;
    const bool cancel_edge = cancel && !s.prev_cancel;
    s.prev_load = load;
    s.prev_save = save;
    s.prev_cancel = cancel;
    if (load_edge)
        savestate_menu_submit(0);
    if (save_edge)
        savestate_menu_submit(1);
    // A submit just above may already have closed the menu; without the open test a second close
    // would add its notice.
    if (cancel_edge && s.open)
        close_menu(true);
    if (!s.open)
        return;
    const uint32_t now = SDL_GetTicks();
    // A new direction steps at once, then again every 160 ms: pushed at 1000, it steps at 1000 and
    // next at 1160 or later. Centring clears held_dir, so the next push does not wait. The
    // unsigned subtraction stays right when the tick count wraps.
    if (dir == 0) {
        s.held_dir = 0;
    } else if (dir != s.held_dir || now - s.last_step_ms >= kRepeatMs) {
        step_slot(dir);
        show_state();
        s.held_dir = dir;
        s.last_step_ms = now;
    }
}

// Shared by the save-state and rewind loops, and paired with loop_exit. The host pause loop has
// its own sequence.
void loop_entry()
{
    PlayerInput *players = input_players();
    // The guest does not run during the loop and so cannot stop a force effect itself.
    for (int i = 0; i < 2; ++i)
        player_stop_force(players[i]);
    psx_local_mouse_begin(host_window_get(), false);
    psx_local_mouse_reset();
    freeze_heartbeat_set_paused(1);
}

void loop_exit()
{
    freeze_heartbeat_set_paused(0);
    psx_local_mouse_reset();
    // Armed on the way out, so the guard's time counts from the end of the loop and not from the
    // key press that ended it.
    savestate_input_guard_arm();
}

// Holds either what is down now or what one event pressed; rewind_press combines the two kinds.
struct RewindNav {
    bool left, right, confirm, cancel;
};

// The browser's inputs in player 1's pad word (active low): Left, Right, Cross; Circle, Select or R3
// cancel.
void nav_from_word(int32_t word, RewindNav &n)
{
    // A negative word carries no pad state and leaves n as it was.
    if (word < 0)
        return;
    // Each line only adds to n, so several sources can be merged. A word of 0xBFFF has just bit
    // 0x4000 clear and sets confirm alone.
    n.left = n.left || !(word & 0x0080);
    n.right = n.right || !(word & 0x0020);
    n.confirm = n.confirm || !(word & 0x4000);
    n.cancel = n.cancel || !(word & 0x0001) || !(word & 0x0004) || !(word & 0x2000);
}

// A gamepad player whose gamepad is not open counts as a keyboard player, so the browser can still
// be worked through the key bindings.
bool keyboard_player(const PlayerInput &p)
{
    return p.source == kSourceKeyboard || (p.source == kSourceGamepad && !p.gamepad);
}

// What the browser's inputs hold now: keyboard, player 1's pad word (or the debug server's), the
// gamepad.
RewindNav rewind_nav_held()
{
    // SDL owns this array and updates it as events are pumped, so it shows the keys as of the last
    // pump.
    const uint8_t *keys = SDL_GetKeyboardState(nullptr);
    RewindNav n{keys[SDL_SCANCODE_LEFT] != 0, keys[SDL_SCANCODE_RIGHT] != 0,
                keys[SDL_SCANCODE_RETURN] || keys[SDL_SCANCODE_SPACE],
                keys[SDL_SCANCODE_ESCAPE] || keys[SDL_SCANCODE_BACKSPACE]};
    const PlayerInput &p1 = input_players()[0];
    // All bits set means nothing is pressed; this stays for a player whose source is neither
    // keyboard nor gamepad.
    int32_t word = 0xFFFF;
    if (keyboard_player(p1))
        word = psx_keybinds_pad_word(keys, 1);
    else if (p1.source == kSourceGamepad)
        word = controller_pad_buttons(controller_map_for(p1), p1.gamepad, true,
                                      p1.deadzone > 0 ? p1.deadzone : controller_deadzone_get(),
                                      p1_claimed_buttons());
    // The debug server's word replaces player 1's word, while the keyboard keys above and the
    // gamepad below still add to the result.
    uint16_t injected = 0xFFFF;
    if (debug_server_get_host_pad(&injected, nullptr, nullptr, nullptr))
        word = injected;
    nav_from_word(word, n);
    // The gamepad is also read directly, so its D-pad, A and B work in the browser whatever the
    // player's button mapping says.
    if (SDL_GameController *gc = p1.gamepad) {
        const int x = SDL_GameControllerGetAxis(gc, SDL_CONTROLLER_AXIS_LEFTX);
        n.left = n.left || SDL_GameControllerGetButton(gc, SDL_CONTROLLER_BUTTON_DPAD_LEFT) || x < -kStick;
        n.right = n.right || SDL_GameControllerGetButton(gc, SDL_CONTROLLER_BUTTON_DPAD_RIGHT) || x > kStick;
        n.confirm = n.confirm || SDL_GameControllerGetButton(gc, SDL_CONTROLLER_BUTTON_A);
        n.cancel = n.cancel || SDL_GameControllerGetButton(gc, SDL_CONTROLLER_BUTTON_B) ||
                   SDL_GameControllerGetButton(gc, SDL_CONTROLLER_BUTTON_BACK) ||
                   SDL_GameControllerGetButton(gc, SDL_CONTROLLER_BUTTON_RIGHTSTICK);
    }
    return n;
}

// Reports levels, not presses. The loop calls it every turn even when nothing is down, so releases
// are reported too.
void rewind_poll_nav(uint32_t now)
{
    const RewindNav n = rewind_nav_held();
    psx_rewind_nav_held(n.left, n.right, n.confirm, n.cancel, now);
}

// A press the browser's event drain saw, taken as a press even when it was let go before the loop
// looked at the devices (a quick tap), and each of two taps in one turn: the pressed inputs are seen
// released, then held.
void rewind_press(const RewindNav &pressed, uint32_t now)
{
    // Keys and buttons without a meaning in the browser cause no report at all.
    if (!pressed.left && !pressed.right && !pressed.confirm && !pressed.cancel)
        return;
    const RewindNav n = rewind_nav_held();
    // Takes only the pressed inputs out of what is held. With Right held and Return tapped, the
    // first report is Right alone and the second Right with confirm, so Right never appears
    // released.
    const RewindNav before{n.left && !pressed.left, n.right && !pressed.right, n.confirm && !pressed.confirm,
                           n.cancel && !pressed.cancel};
    psx_rewind_nav_held(before.left, before.right, before.confirm, before.cancel, now);
    psx_rewind_nav_held(before.left || pressed.left, before.right || pressed.right, before.confirm || pressed.confirm,
                        before.cancel || pressed.cancel, now);
}

// A key: the browser's own keys, and for a keyboard player the keys bound to the pad's buttons.
void rewind_key_press(const SDL_KeyboardEvent &k, uint32_t now)
{
    const SDL_Scancode sc = k.keysym.scancode;
    RewindNav pressed{sc == SDL_SCANCODE_LEFT, sc == SDL_SCANCODE_RIGHT,
                      sc == SDL_SCANCODE_RETURN || sc == SDL_SCANCODE_SPACE,
                      sc == SDL_SCANCODE_ESCAPE || sc == SDL_SCANCODE_BACKSPACE};
    // The range check keeps the scancode inside the array below; scancode 0 is SDL's unknown key.
    if (keyboard_player(input_players()[0]) && sc > 0 && sc < SDL_NUM_SCANCODES) {
        // Laid out like SDL's keyboard state with a single key down, so the ordinary binding
        // lookup tells which pad buttons that key stands for. It is static and must be all zero
        // between calls, which is why the entry is cleared again after use.
        static uint8_t one_key[SDL_NUM_SCANCODES];
        one_key[sc] = 1;
        nav_from_word(psx_keybinds_pad_word(one_key, 1), pressed);
        one_key[sc] = 0;
    }
    rewind_press(pressed, now);
}

// A button of player 1's gamepad.
void rewind_button_press(const SDL_ControllerButtonEvent &b, uint32_t now)
{
    const PlayerInput &p1 = input_players()[0];
    // The event carries a joystick instance id, not a device index. Buttons of gamepads other than
    // player 1's are dropped here.
    if (!p1.gamepad || b.which != SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(p1.gamepad)))
        return;
    // The same buttons as rewind_nav_held reads. The stick sends no button events, so it reaches
    // the browser through the poll alone.
    const RewindNav pressed{b.button == SDL_CONTROLLER_BUTTON_DPAD_LEFT, b.button == SDL_CONTROLLER_BUTTON_DPAD_RIGHT,
                            b.button == SDL_CONTROLLER_BUTTON_A,
                            b.button == SDL_CONTROLLER_BUTTON_B || b.button == SDL_CONTROLLER_BUTTON_BACK ||
                                b.button == SDL_CONTROLLER_BUTTON_RIGHTSTICK};
    rewind_press(pressed, now);
}

// Returns true while a gamepad button is held on any connected gamepad; one not opened yet is
// opened for the test and stays open, so the next test finds it at once.
bool any_gamepad_button_held()
{
    const int n = SDL_NumJoysticks();
    for (int i = 0; i < n; ++i) {
        if (!SDL_IsGameController(i))
            continue;
        // The lookup finds only gamepads that are already open, hence the open call below. If that
        // fails too, gc stays null and the button loop does not run.
        SDL_GameController *gc = SDL_GameControllerFromInstanceID(SDL_JoystickGetDeviceInstanceID(i));
        if (!gc)
            gc = SDL_GameControllerOpen(i);
        for (int b = 0; gc && b < SDL_CONTROLLER_BUTTON_MAX; ++b) {
            if (SDL_GameControllerGetButton(gc, SDL_GameControllerButton(b)))
                return true;
        }
    }
    return false;
}

bool guard_input_held()
{
    const uint8_t *keys = SDL_GetKeyboardState(nullptr);
    if (keys[SDL_SCANCODE_RETURN] || keys[SDL_SCANCODE_KP_ENTER] || keys[SDL_SCANCODE_SPACE] ||
        keys[SDL_SCANCODE_L])
        return true;
    // A negative word has no pad state and 0xFFFF has no button down; any other value means a
    // bound key is held.
    const int32_t word = psx_keybinds_pad_word(keys, 1);
    if (word >= 0 && word != 0xFFFF)
        return true;
    return any_gamepad_button_held();
}

// After a pause the host's presentation and pacing state belongs to a moment long gone.
void reset_presentation_after_pause()
{
    // Only host_pause_loop calls this; the other two loops leave through loop_exit without it.
    present_dispatch_reset();
    host_frame_pacer()->deadline = 0;
    frame_report_rebase();
    host_events_fps_rebase();
    depth24_cutover_on_savestate_loaded();
    gpu_vblank_clear_deferred_present();
    smooth_60_reset();
    sdl_audio_request_cycle_resync();
}

} // namespace

void savestate_menu_toggle(int32_t keycode)
{
    psx_local_mouse_reset();
    // Tested before the open flag, so while rewind is open this neither opens nor closes the menu.
    if (psx_rewind_is_open())
        return;
    if (s.open) {
        close_menu(true);
        return;
    }
    s.open = true;
    // Set for a keyboard opening as well. If the chord is not down, the first pad poll clears it.
    s.ignore_toggle_release = true;
    s.open_key = keycode;
    show_state();
}

void savestate_menu_set_open(int open, int)
{
    if (!open) {
        close_menu(false);
        return;
    }
    // The menu and the rewind browser must not open over each other. A menu already open keeps the
    // key it is waiting on.
    if (psx_rewind_is_open() || s.open)
        return;
    s.open = true;
    s.ignore_toggle_release = true;
    s.open_key = 0;
    show_state();
}

int savestate_menu_is_open() { return s.open ? 1 : 0; }

int savestate_menu_slot() { return s.slot; }

void savestate_menu_submit(int save)
{
    if (savestate_title_blocked()) {
        ui_notice("Save states are unavailable in this game mode", 1800);
        return;
    }
    int ok = 0;
    if (save) {
        ok = savestate_request_save(s.slot);
    } else {
        // Only a load needs a filled slot. The menu stays open after this refusal, so another slot
        // can be chosen.
        if (!savestate_slot_exists(s.slot)) {
            char text[32];
            std::snprintf(text, sizeof text, "Slot %d is empty", s.slot + 1);
            ui_notice(text, 1200);
            return;
        }
        psx_local_mouse_reset();
        // The key or button that confirmed the load is probably still down. A successful load arms
        // the guard again in psx_frontend_on_savestate_notify, which restarts its time.
        savestate_input_guard_arm();
        ok = savestate_request_load(s.slot) ? 1 : 0;
    }
    // A request that was not accepted leaves the menu open. The open test allows a submit while
    // the menu is closed.
    if (ok && s.open) {
        s.open = false;
        show_state();
    }
}

void savestate_menu_host_pause_loop()
{
    loop_entry();
    while (s.open) {
        menu_events();
        // menu_events may just have closed the menu, and a pad press must not act on it then.
        if (s.open)
            menu_pad();
        rewind_pause_present();
        starvation_watchdog_heartbeat();
        SDL_Delay(8);
    }
    loop_exit();
}

void rewind_host_pause_loop()
{
    loop_entry();
    while (psx_rewind_is_open() && !psx_host_quit_origin()) {
        debug_server_poll();
        // Headless turns handle no events and draw nothing; navigation comes from the polled
        // state, which includes the debug server's pad word.
        if (g_headless) {
            rewind_poll_nav(SDL_GetTicks());
            starvation_watchdog_heartbeat();
            SDL_Delay(1);
            continue;
        }
        SDL_Event e;
        while (SDL_PollEvent(&e)) {
            psx_local_mouse_event(&e);
            if (e.type == SDL_QUIT) {
                quit_from_loop();
                // Leaves only the event drain. The turn is finished and the loop condition then
                // ends the loop.
                break;
            }
            if (e.type == SDL_CONTROLLERDEVICEADDED || e.type == SDL_CONTROLLERDEVICEREMOVED) {
                gamepad_plugged(e);
            } else if (e.type == SDL_KEYDOWN && !e.key.repeat) {
                // The bound rewind key is tested first, so it does not also count as one of the
                // browser's own keys.
                if (host_keymap_match_event(kHostKeyRewind, e.key.keysym.sym, e.key.keysym.scancode, e.key.keysym.mod))
                    psx_rewind_toggle();
                else
                    rewind_key_press(e.key, SDL_GetTicks());
            } else if (e.type == SDL_CONTROLLERBUTTONDOWN) {
                rewind_button_press(e.cbutton, SDL_GetTicks());
            }
        }
        // Runs after the drain, so presses are reported in event order and the turn ends on the
        // real state. A quick tap is thus followed by its release.
        rewind_poll_nav(SDL_GetTicks());
        rewind_pause_present();
        starvation_watchdog_heartbeat();
        SDL_Delay(8);
    }
    loop_exit();
}

void host_pause_loop()
{
    psx_local_mouse_begin(host_window_get(), false);
    psx_local_mouse_reset();
    freeze_heartbeat_set_paused(1);
    psx_sdl_audio_set_paused(0, 1);
    s_host_pause_turns = 0;
    while (psx_host_pause_depth() > 0 && !psx_host_quit_origin()) {
        debug_server_poll();
        if (!g_headless) {
            SDL_Event e;
            while (SDL_PollEvent(&e)) {
                psx_local_mouse_event(&e);
                // The sink sees each event before this loop does. One it takes goes no further,
                // not even a window close or a device change.
                if (psx_host_input_sink_dispatch(&e))
                    continue;
                if (e.type == SDL_QUIT) {
                    quit_from_loop();
                    break;
                }
                if (e.type == SDL_CONTROLLERDEVICEADDED || e.type == SDL_CONTROLLERDEVICEREMOVED)
                    gamepad_plugged(e);
            }
        }
        host_pause_service();
        if (!g_headless)
            rewind_pause_present();
        starvation_watchdog_heartbeat();
        // Counted once the turn's work is done, so a value above 0 means at least one full turn
        // was served.
        ++s_host_pause_turns;
        SDL_Delay(g_headless ? 1 : 8);
    }
    s_host_pause_turns = 0;
    psx_sdl_audio_set_paused(0, 0);
    freeze_heartbeat_set_paused(0);
    reset_presentation_after_pause();
    psx_local_mouse_reset();
    // Comes last, so the guard's time starts after the resets above.
    savestate_input_guard_arm();
}

uint32_t host_pause_loop_turns() { return s_host_pause_turns; }

void rewind_pause_present()
{
    // Runs before a renderer is chosen, so the browser's tick advances even when no picture can be
    // drawn.
    psx_rewind_present_tick(SDL_GetTicks());
    if (g_gl_active) {
        // Set on each call, before the held picture is shown. When there is no picture to hold, a
        // blank one is presented.
        gl_renderer_set_interpolation_suspended(1);
        if (!gl_renderer_present_hold_last())
            gl_renderer_present_blank();
        return;
    }
    SDL_Renderer *r = host_window_sw_renderer();
    if (!r || sdl_present_redraw_held())
        return;
    // With no held picture to redraw, the menus are drawn over black.
    SDL_SetRenderDrawColor(r, 0, 0, 0, 255);
    SDL_RenderClear(r);
    host_osd_draw_sdl(r);
    SDL_RenderPresent(r);
}

void savestate_input_guard_arm()
{
    // One clock reading serves both limits: armed at 1000, they are 1090 and 1700.
    const uint32_t now = guard_now();
    savestate_input_guard_set(now + kGuardMinMs, now + kGuardMaxMs);
}

void savestate_input_guard_set(uint32_t min_until, uint32_t max_until)
{
    s.guard_min_until = min_until;
    s.guard_max_until = max_until;
}

int savestate_input_guard_active()
{
    if (s.guard_max_until == 0)
        return 0;
    const uint32_t now = guard_now();
    // The signed difference stays right when the tick count wraps: with a limit of 0x100 and a
    // clock of 0xFFFFFF00 it is -512, so the limit is still ahead. Testing this limit first means
    // held keys cannot extend the guard past it.
    if (int32_t(now - s.guard_max_until) >= 0) {
        savestate_input_guard_set(0, 0);
        return 0;
    }
    if (int32_t(now - s.guard_min_until) < 0)
        return 1;
    if (guard_input_held())
        return 1;
    // The first check after the minimum time that finds nothing held ends the guard for good. With
    // arming at 1000 and release at 1200, a new press at 1300 is no longer blocked.
    savestate_input_guard_set(0, 0);
    return 0;
}

void savestate_input_guard_set_clock_for_test(uint32_t (*now_ms)()) { s_guard_clock = now_ms; }

void psx_frontend_on_savestate_notify(int is_load, int slot, int ok)
{
    // Only a successful save changes what the slots hold, so a load or a failure does not report
    // it.
    if (ok && !is_load)
        psx_savestate_menu_note_slots_changed();
    if (ok && is_load) {
        psx_local_mouse_reset();
        savestate_input_guard_arm();
    }
    char text[64];
    // Every format takes exactly one number, the slot counted from 1.
    std::snprintf(text, sizeof text, is_load ? (ok ? "Loaded slot %d" : "Load failed slot %d")
                                             : (ok ? "Saved slot %d" : "Save failed slot %d"),
                  slot + 1);
    ui_notice(text, 2000);
}

void psx_frontend_on_savestate_refused(int, int, const char *reason) { ui_notice(reason ? reason : "", 3000); }

// Clears only what is in s. The test clock and the host pause turn count live outside it and keep
// their values.
void pause_loops_reset() { s = PauseLoops{}; }

// host_input: claimed buttons, chords, the shortcut-menu loop, pads per frame, rumble and force
// feedback.
#include "host/host_input.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>

#include "debug/debug_server.h"
#include "debug/rings.h"
#include "host/fast_forward.h"
#include "host/host_frame.h"
#include "host/host_hooks.h"
#include "host/host_menus.h"
#include "host/host_window.h"
#include "input/dev_input.h"
#include "input/host_keymap.h"
#include "input/input_config.h"
#include "input/jogcon_ffb.h"
#include "input/keybinds.h"
#include "input/local_mouse.h"
#include "input/mod_controller.h"
#include "input/pad_sampling.h"
#include "input/sio.h"
#include "render/gl/gl_renderer.h"
#include "runtime/core/fntrace.h"
#include "snapshots/netplay.h"
#include "snapshots/rewind.h"
#include "snapshots/selfcheck.h"

namespace {

// The action numbers double as bit positions in the direct_shortcut_allowed mask and as indexes
// into the code table of host_input_claim_buttons, where 2 is the held fast-forward. Renumbering
// one means changing all three places.
constexpr int kActionRewind = 0;
constexpr int kActionSaveStateMenu = 1;
constexpr int kActionFastForwardToggle = 3;
constexpr int kP1Buttons = 26;
constexpr uint32_t kRepeatMs = 160;
constexpr int kStickThreshold = 16000;
// Longer than a frame, so sending the effect again each VBlank keeps the motor running without
// gaps, while a stalled program leaves it on for 100 ms at most. kFfbMs works the same way for the
// wheel.
constexpr uint32_t kRumbleMs = 100;
constexpr uint32_t kFfbMs = 120;
// Counted in rumble VBlanks: a mod's request still applies 7 VBlanks after its stamp and is
// ignored from the 8th on.
constexpr uint32_t kModRumbleMaxAge = 7;
constexpr uint32_t kGuardMinMs = 90;
constexpr uint32_t kGuardMaxMs = 700;

struct NavState {
    int32_t prev_confirm; // South held last turn
    int32_t prev_cancel;  // East held last turn
    int32_t held_dir;     // -1 up, 1 down, 0 none
    uint32_t last_step_ms;
};

// Holds the state of this module between frames. host_input_reset copies kInitial over it, which
// also closes the shortcut menu and makes the trace variable be read again.
struct HostInputState {
    HostPadHotkeys hotkeys;
    int32_t rewind_enabled;
    uint32_t claim_latched;    // claimed buttons still held
    int32_t rewind_was_down;   // chord states of the previous frame, for edges
    int32_t savestate_was_down;
    int32_t ff_toggle_was_down;
    NavState nav;
    int32_t trace;             // PSX_RUMBLE_TRACE: -1 not read yet
    int32_t headless_profile_applied; // the debug server's injected profile was applied
    ShortcutMenuShared menu;          // the shortcut menu's open and capture state, shared with its pages
};

// Codes from 1000 up carry a pad button mask after subtracting 1000. The first three defaults are
// two-button chords: 1272 gives 272 (256 + 16), 2040 gives 1040 (1024 + 16) and 1528 gives 528
// (512 + 16). The 0 leaves the last one unbound.
constexpr HostInputState kInitial = {{1272, 2040, 1528, 0}, 0, 0, 0, 0, 0, {0, 0, 0, 0}, -1, 0, {false, 0, 0, 0}};

HostInputState s = kInitial;

bool rumble_trace()
{
    if (s.trace < 0) {
        const char *v = std::getenv("PSX_RUMBLE_TRACE");
        // Unset, empty or starting with 0 means off; anything else turns the trace on. The answer
        // is cached, so later changes to the environment have no effect until a reset.
        s.trace = (v && v[0] && v[0] != '0') ? 1 : 0;
    }
    return s.trace != 0;
}

// Rising edge of an action's chord; the state is kept whatever the caller then decides.
bool chord_edge(int action, int32_t code, int32_t &was_down)
{
    const int32_t down = host_menus().hotkey_shortcut_down(action, code) ? 1 : 0;
    const bool edge = down && !was_down;
    // Stored before returning, so a chord held for ten frames reports one edge, in the first of
    // them.
    was_down = down;
    return edge;
}

void close_menu()
{
    // Open and capture state exist twice, in the shared struct and behind host_menus(); both are
    // cleared together so that they cannot disagree.
    ShortcutMenuShared &m = *shortcut_menu_shared();
    m.capture = 0;
    host_menus().shortcut_menu_set_capturing(nullptr);
    m.open = false;
    host_menus().shortcut_menu_set_open(0);
    host_menus().osd_push("Menu closed", 800);
}

void end_capture(int rebuild_page)
{
    shortcut_menu_shared()->capture = 0;
    host_menus().shortcut_menu_set_capturing(nullptr);
    // The rows are built again because the one being captured has to show its new or unchanged
    // binding.
    host_menus().shortcut_build_rows(rebuild_page);
}

// Escape, Backspace and the gamepad's East button go back one level, or close the menu at the top.
void menu_back()
{
    // Clearing the lowest bit folds page pairs together: 2 and 3 go back to page 1, 6 and 7 to
    // page 5. Page 5 itself becomes 4 and page 1 becomes 0, which match neither, so the menu
    // closes.
    const int p = host_menus().shortcut_menu_page() & ~1;
    const int to = p == 2 ? 1 : (p == 6 ? 5 : -1);
    if (to < 0) {
        close_menu();
        return;
    }
    host_menus().shortcut_menu_set_page(to);
    host_menus().shortcut_build_rows(to);
}

void menu_category(int step)
{
    static constexpr int kPageOfCategory[3] = {1, 4, 5};
    // A step to the left is passed as 2, not -1, because the remainder of a negative number would
    // be an invalid index: from category 0, (0 + 2) % 3 is 2, which opens page 5.
    const int c = (host_menus().shortcut_menu_category() + step) % 3;
    host_menus().shortcut_menu_set_page(kPageOfCategory[c]);
    host_menus().shortcut_build_rows(kPageOfCategory[c]);
}

// A gamepad went away while the menu is open: both players' devices are closed and found again.
void menu_gamepad_removed()
{
    input_close_players();
    refresh_player_devices();
}

void menu_key_down(const SDL_KeyboardEvent &k)
{
    ShortcutMenuShared &m = *shortcut_menu_shared();
    const SDL_Keycode sym = k.keysym.sym;
    // During a capture a key does not navigate. Escape cancels, capture 1 binds the key's scancode
    // to player 1's button, and a capture waiting for a gamepad button ignores other keys.
    if (m.capture != 0) {
        if (sym == SDLK_ESCAPE) {
            end_capture(host_menus().shortcut_menu_page());
        } else if (m.capture == 1) {
            psx_keybinds_set_button(1, m.capture_button, uint32_t(k.keysym.scancode));
            psx_keybinds_save();
            end_capture(6);
        }
        return;
    }
    // The key that opened the menu is ignored until its release clears open_key in menu_events;
    // otherwise the same press could close the menu again at once.
    if (m.open_key != 0 && sym == m.open_key)
        return;
    if (sym == SDLK_ESCAPE || sym == SDLK_BACKSPACE) {
        menu_back();
    } else if (host_keymap_match_event(kHostKeyShortcutMenu, sym, k.keysym.scancode, k.keysym.mod)) {
        close_menu();
    } else if (sym == SDLK_RIGHT || sym == SDLK_LEFT) {
        menu_category(sym == SDLK_RIGHT ? 1 : 2);
    } else if (sym == SDLK_DOWN || sym == SDLK_UP) {
        host_menus().shortcut_menu_move(sym == SDLK_DOWN ? 1 : -1);
    } else if (sym == SDLK_RETURN || sym == SDLK_KP_ENTER || sym == SDLK_SPACE) {
        host_menus().shortcut_menu_activate();
    }
}

void menu_gamepad_button(const SDL_ControllerButtonEvent &b)
{
    ShortcutMenuShared &m = *shortcut_menu_shared();
    if (m.capture != 2)
        return;
    // Replaces the button's whole source list with the pressed gamepad button, so earlier sources
    // for it are dropped. An index outside 0 to 23 changes nothing and merely ends the capture.
    if (m.capture_button >= 0 && m.capture_button <= 23) {
        PsxControllerMap &map = controller_map_mut_for(0);
        map[size_t(m.capture_button)].sources = {ControllerSource{kSourceButton, uint32_t(b.button)}};
        std::string err;
        save_input_ini(err);
        host_menus().osd_push("Pad button rebound", 1200);
    }
    end_capture(7);
}

void menu_events()
{
    SDL_Event e;
    // The open flag is tested before each poll, so once an event closes the menu the remaining
    // ones stay queued for the normal drain.
    while (shortcut_menu_shared()->open && SDL_PollEvent(&e)) {
        // The local mouse sees each event first, and what it consumes does not reach the menu.
        if (psx_local_mouse_event(&e))
            continue;
        switch (e.type) {
        case SDL_WINDOWEVENT:
            // The window may have lost its contents while hidden or covered, so the last present
            // no longer counts as current.
            if (e.window.event == SDL_WINDOWEVENT_SHOWN || e.window.event == SDL_WINDOWEVENT_EXPOSED ||
                e.window.event == SDL_WINDOWEVENT_RESTORED || e.window.event == SDL_WINDOWEVENT_FOCUS_GAINED)
                gl_renderer_invalidate_present();
            break;
        case SDL_QUIT:
            // The ordered end does not come back while the guest runs; otherwise the menu closes
            // so the caller can unwind.
            psx_host_request_quit("sdl_window_close", 0);
            shortcut_menu_shared()->capture = 0;
            shortcut_menu_shared()->open = false;
            host_menus().shortcut_menu_set_capturing(nullptr);
            host_menus().shortcut_menu_set_open(0);
            return;
        case SDL_CONTROLLERDEVICEADDED:
            refresh_player_devices();
            break;
        case SDL_CONTROLLERDEVICEREMOVED:
            menu_gamepad_removed();
            break;
        case SDL_CONTROLLERBUTTONDOWN:
            menu_gamepad_button(e.cbutton);
            break;
        case SDL_KEYUP:
            if (e.key.keysym.sym == shortcut_menu_shared()->open_key)
                shortcut_menu_shared()->open_key = 0;
            break;
        case SDL_KEYDOWN:
            // Key repeats are dropped: on the keyboard one press is one step, unlike the timed
            // repeat of the gamepad.
            if (!e.key.repeat)
                menu_key_down(e.key);
            break;
        default:
            break;
        }
    }
}

// Player 1's gamepad drives the menu: South confirms, East goes back, the d-pad or left stick moves
// at once and then every 160 ms while held.
void menu_gamepad_navigation()
{
    SDL_GameController *gc = input_players()[0].gamepad;
    // menu_events ran just before and may have closed the menu, in which case the buttons must not
    // act on it.
    if (!gc || !shortcut_menu_shared()->open)
        return;
    const int confirm = SDL_GameControllerGetButton(gc, SDL_CONTROLLER_BUTTON_A);
    const int cancel = SDL_GameControllerGetButton(gc, SDL_CONTROLLER_BUTTON_B);
    const int y = SDL_GameControllerGetAxis(gc, SDL_CONTROLLER_AXIS_LEFTY);
    // SDL's vertical axis is negative upwards. The deflection must exceed 16000 of 32767, about
    // half, so a resting stick does not move the selection.
    const bool up = SDL_GameControllerGetButton(gc, SDL_CONTROLLER_BUTTON_DPAD_UP) || y < -kStickThreshold;
    const bool down = SDL_GameControllerGetButton(gc, SDL_CONTROLLER_BUTTON_DPAD_DOWN) || y > kStickThreshold;
    NavState &n = s.nav;
    if (confirm && !n.prev_confirm)
        host_menus().shortcut_menu_activate();
    if (cancel && !n.prev_cancel)
        menu_back();
    // Stored whatever the press did, so a held button acts once and must be released before it
    // acts again.
    n.prev_confirm = confirm;
    n.prev_cancel = cancel;
    // Down wins when both directions are pressed.
    const int dir = down ? 1 : (up ? -1 : 0);
    const uint32_t now = SDL_GetTicks();
    if (dir == 0) {
        n.held_dir = 0;
    } else if (dir != n.held_dir) {
        n.held_dir = dir;
        n.last_step_ms = now;
        // The unsigned difference stays right when SDL's tick count wraps: a last step at
        // 4294967290 and a now of 154 give 160, which is a repeat. A change of direction steps at
        // once without waiting for the interval.
        host_menus().shortcut_menu_move(dir);
    } else if (now - n.last_step_ms >= kRepeatMs) {
        n.last_step_ms = now;
        host_menus().shortcut_menu_move(dir);
    }
}

void toggle_savestate_menu()
{
    psx_local_mouse_reset();
    // Opening and closing both pass the current slot back in, so the selection is kept from one
    // visit to the next.
    const int slot = host_menus().savestate_menu_slot();
    if (host_menus().savestate_menu_is_open()) {
        host_menus().savestate_menu_set_state(0, slot);
        host_menus().osd_push("Save states closed", 800);
    } else {
        host_menus().savestate_menu_set_state(1, slot);
    }
}

// The rewind and fast-forward-toggle chords and the rewind's frame count, shared by headless and
// windowed frames.
void rewind_and_fast_forward_chords()
{
    // chord_edge stands first in the condition so that its stored state follows the chord even
    // while rewind is open. The other order would skip the update and could report a stale edge
    // after rewind closes.
    if (chord_edge(kActionRewind, s.hotkeys.rewind, s.rewind_was_down) && !psx_rewind_is_open()) {
        psx_local_mouse_reset();
        psx_rewind_toggle();
    }
    if (chord_edge(kActionFastForwardToggle, s.hotkeys.fast_forward_toggle, s.ff_toggle_was_down))
        fast_forward_toggle_flip();
    psx_rewind_note_frame();
}

void headless_chords()
{
    // The null pointers ask only whether the debug server supplies a pad. Without one, a headless
    // frame neither tests the chords nor counts for rewind.
    if (!debug_server_get_host_pad(nullptr, nullptr, nullptr, nullptr))
        return;
    rewind_and_fast_forward_chords();
    // Run here because the headless path returns before host_input_open_loops.
    if (psx_rewind_is_open())
        host_menus().rewind_pause_loop();
}

// Headless frames without an injected word: the debug server's profile (once), then its stand-in
// pad on port 0, or both ports released.
void headless_pads()
{
    // A negative value means no override, so either a pad type or a connection state set by the
    // client makes a profile.
    const bool profile = debug_server_get_pad_type_override() >= 0 || debug_server_get_pad_connected_override(0) >= 0;
    // The flag limits the restore to the first frame of a profile; it is cleared when the profile
    // ends, so a later one is applied again.
    if (profile && !s.headless_profile_applied) {
        dev_input_restore_port(0);
        s.headless_profile_applied = 1;
    } else if (!profile) {
        s.headless_profile_applied = 0;
        // A profile that ended (the client unplugged or retyped the pad) gives the port back its own
        // connection, as the windowed sampling does.
        if (dev_input_take_profile_flag(0))
            dev_input_restore_port(0);
    }
    if (debug_server_get_host_pad(nullptr, nullptr, nullptr, nullptr)) {
        PadExtHooks hooks{};
        hooks.capture_local = [](void *, int port, PsxNetPad *out, bool guarded) {
            return capture_pad_slot_view(port, out, guarded, false);
        };
        PsxNetPad pad;
        if (pad_ext_resolve(&hooks, 0, &pad)) {
            psx_pad_apply_to_sio(0, &pad);
            psx_selfcheck_note_pad(0, pad.buttons, pad.lx, pad.ly, pad.rx, pad.ry, pad.kind);
        }
        // Button words are active low, so 0xFFFF is a pad with nothing pressed.
        sio_set_pad_state_slot(1, 0xFFFF);
        return;
    }
    sio_set_pad_state_slot(0, 0xFFFF);
    sio_set_pad_state_slot(1, 0xFFFF);
}

void jogcon_force(int slot, PlayerInput &p)
{
    uint8_t cmd = 0, strength = 0;
    sio_get_pad_jogcon_motor(slot, &cmd, &strength);
    if (p.gamepad && !p.ffb_opened) {
        // One attempt per gamepad: a wheel without usable effects runs without force feedback.
        p.ffb_opened = 1;
        if (psx_jogcon_haptic_open(&p.ffb, SDL_GameControllerGetJoystick(p.gamepad))) {
            std::printf("velmorath runtime: EXPERIMENTAL JogCon force feedback on slot %d (constant %s, spring %s)\n",
                        slot + 1, p.ffb.constant_id >= 0 ? "yes" : "no", p.ffb.spring_id >= 0 ? "yes" : "no");
            std::fflush(stdout);
        }
    }
    JogconFfbBackend b;
    psx_jogcon_haptic_backend(&b, &p.ffb);
    PsxJogconFfb force{0, 0};
    // Only the low four bits of each byte count, which bounds strength to 15 for the scaling
    // below.
    cmd &= 0x0F;
    strength &= 0x0F;
    if (cmd && strength) {
        // Scales 0..15 to the signed 16-bit range: 15 gives 32767, 8 gives 17475 and 1 gives 2184.
        // The product is formed in int and does not overflow.
        const int level = strength * 32767 / 15;
        if (cmd <= 2) {
            // Commands 1 and 2 are constant forces in opposite directions: 1 is positive and 2
            // negative, and the invert setting swaps them. Commands 3 to 15 take the spring
            // branch, which has no sign.
            const int sign = (cmd == 1) != (psx_jogcon_ffb_invert() != 0) ? 1 : -1;
            force.constant = int16_t(sign * level);
        } else {
            force.spring = int16_t(level);
        }
        b.play(b.context, &force, kFfbMs);
        // Remembers that an effect was started, so the stop is sent once when the force ends and
        // not in each idle frame.
        p.ffb_active = 1;
    } else if (p.ffb_active) {
        b.stop(b.context);
        p.ffb_active = 0;
    }
    if (rumble_trace() && (force.constant != p.ffb_last.constant || force.spring != p.ffb_last.spring))
        std::printf("velmorath ffb: slot=%d jogcon cmd=%u strength=%u constant=%d spring=%u host=%s\n", slot, cmd,
                    strength, force.constant, unsigned(uint16_t(force.spring)), p.gamepad ? "wheel" : "none");
    p.ffb_last = force;
}

void slot_rumble(int slot, PlayerInput &p)
{
    uint8_t small = 0, large = 0;
    sio_get_pad_rumble(slot, &small, &large);
    const PsxModRumble *mod = psx_mod_rumble(slot);
    // A fresh mod request can only add to the game's rumble: it turns the small motor on if the
    // game left it off, and raises the large one to the higher of the two values.
    if (mod && mod->active && psx_rumble_vblank() - mod->stamp <= kModRumbleMaxAge) {
        if (mod->small_on && small == 0)
            small = 255;
        if (mod->large > large)
            large = mod->large;
    }
    const bool changed = small != p.rumble[0] || large != p.rumble[1];
    if (p.gamepad) {
        int rc = 0;
        // In p.rumble, 0 and 1 hold the last small and large values, 2 says a rumble was sent and
        // still needs a stop, and 3 says a rejection was already printed.
        bool sent = p.rumble[2] != 0;
        if (small || large) {
            // Multiplying by 257 spreads a byte over 16 bits exactly: 255 becomes 65535 and 128
            // becomes 32896. The small motor is either off or at full strength.
            rc = SDL_GameControllerRumble(p.gamepad, uint16_t(large * 257), small ? 0xFFFF : 0, kRumbleMs);
            sent = true;
        } else if (sent) {
            rc = SDL_GameControllerRumble(p.gamepad, 0, 0, 0);
            sent = false;
        }
        // Just the first rejection is reported, as an unsupported gamepad would otherwise print an
        // error every frame.
        if (rc != 0 && !p.rumble[3]) {
            std::fprintf(stderr, "velmorath runtime: controller for slot %d rejected rumble: %s\n", slot + 1,
                         SDL_GetError());
            p.rumble[3] = 1;
        }
        if (rumble_trace() && changed)
            std::printf("velmorath rumble: slot=%d small=%u large=%u\n", slot, small, large);
        p.rumble[2] = sent ? 1 : 0;
    } else if (rumble_trace() && changed) {
        std::printf("velmorath rumble: slot=%d small=%u large=%u host=none\n", slot, small, large);
    }
    p.rumble[0] = small;
    p.rumble[1] = large;
}

} // namespace

HostPadHotkeys *host_input_pad_hotkeys() { return &s.hotkeys; }

void host_input_set_rewind_enabled(int on) { s.rewind_enabled = on != 0; }

int host_input_rewind_enabled() { return s.rewind_enabled; }

void host_input_reset() { s = kInitial; }

ShortcutMenuShared *shortcut_menu_shared() { return &s.menu; }

// Works out which player 1 buttons belong to a direct shortcut and passes them on before the pads
// are sampled. A claim lasts until the button is released, even if the shortcut stops being
// allowed meanwhile.
void host_input_claim_buttons()
{
    const int32_t codes[4] = {s.hotkeys.rewind, s.hotkeys.save_state_menu, s.hotkeys.fast_forward,
                              s.hotkeys.fast_forward_toggle};
    const uint32_t allowed = host_menus().direct_shortcut_allowed();
    uint32_t claimed = 0;
    for (int a = 0; a < 4; ++a) {
        if (!((allowed >> a) & 1u) || codes[a] < 1000)
            continue;
        const uint32_t m = uint32_t(codes[a] - 1000);
        // A mask passes only with exactly one bit set: code 1016 gives 16 and is claimed, while
        // 1272 gives 272, two bits, and is not. The buttons of a chord therefore stay available to
        // the game on their own.
        if (m == 0 || (m & (m - 1)) != 0)
            continue;
        if (a == kActionRewind && (!s.rewind_enabled || psx_rewind_title_blocked()))
            continue;
        claimed |= m;
    }
    uint32_t held = 0;
    for (int n = 0; n < kP1Buttons; ++n) {
        if (p1_host_button_down(nullptr, n))
            held |= 1u << n;
    }
    // Example with button 16 held: it is claimed and latched; if the shortcut is then disallowed,
    // claimed is 0 but the latch keeps 16; on release held loses the bit and the latch drops it.
    s.claim_latched = (s.claim_latched | claimed) & held;
    // The current claims are added even when not held, so a press that arrives between here and
    // the sampling is covered as well.
    set_p1_claimed_buttons(s.claim_latched | claimed);
}

bool host_input_events_and_menus(int32_t port1_override)
{
    // Headless frames have no window events to drain, so this path cannot refuse the frame.
    if (g_headless) {
        headless_chords();
        if (psx_host_pause_depth() > 0)
            host_menus().pause_loop();
        return true;
    }
    psx_local_mouse_begin(host_window_get(), local_mouse_live(port1_override));
    if (!host_menus().drain_events())
        return false;
    host_menus().pause_service();
    if (chord_edge(kActionSaveStateMenu, s.hotkeys.save_state_menu, s.savestate_was_down) && !psx_rewind_is_open())
        toggle_savestate_menu();
    rewind_and_fast_forward_chords();
    psx_rewind_present_tick(SDL_GetTicks());
    // The shortcut menu runs to its end before the other loops, so a page that opened save states,
    // rewind or a pause is followed by that loop in the same frame.
    if (shortcut_menu_shared()->open)
        host_input_shortcut_menu_loop();
    host_input_open_loops();
    return true;
}

void host_input_open_loops()
{
    // Each condition is tested after the previous loop has returned, so a loop may open the next
    // one. The late input pass calls this too, after its own event drain.
    if (host_menus().savestate_menu_is_open())
        host_menus().savestate_menu_pause_loop();
    if (psx_rewind_is_open())
        host_menus().rewind_pause_loop();
    if (psx_host_pause_depth() > 0)
        host_menus().pause_loop();
}

void host_input_shortcut_menu_loop()
{
    PlayerInput *players = input_players();
    // While this loop holds the frame update_controller_rumble does not run, so a running motor or
    // wheel force has to be stopped here.
    for (int i = 0; i < 2; ++i)
        player_stop_force(players[i]);
    psx_local_mouse_begin(host_window_get(), false);
    psx_local_mouse_reset();
    // The guest stands still while the menu is open. The heartbeat is marked paused and the
    // watchdog is fed on each turn, so that the standstill is not taken for a hang.
    freeze_heartbeat_set_paused(1);
    s.nav = NavState{0, 0, 0, 0};
    while (shortcut_menu_shared()->open) {
        debug_server_poll();
        menu_events();
        menu_gamepad_navigation();
        // Leaves before presenting, since an event or button of this turn may have closed the
        // menu.
        if (!shortcut_menu_shared()->open)
            break;
        host_menus().rewind_pause_present();
        starvation_watchdog_heartbeat();
        SDL_Delay(8);
    }
    freeze_heartbeat_set_paused(0);
    psx_local_mouse_reset();
    const uint32_t now = SDL_GetTicks();
    // Sets the guard's two times relative to the closing: closed at tick 10000, they are 10090 and
    // 10700.
    host_menus().savestate_input_guard_set(now + kGuardMinMs, now + kGuardMaxMs);
}

// A self-check replay: each frame gets the pads recorded for it, whatever the player does now.
static void replay_selfcheck_pads()
{
    for (int slot = 0; slot < 8; ++slot) {
        // Starts from a neutral pad, with buttons released and sticks centred at 0x80. A slot
        // without a recording is skipped and keeps its state.
        PsxNetPad pad{0xFFFF, 0x80, 0x80, 0x80, 0x80, 0, 0};
        uint8_t axis[4];
        if (!psx_selfcheck_replay_pad(slot, &pad.buttons, axis, &pad.kind))
            continue;
        pad.lx = axis[0];
        pad.ly = axis[1];
        pad.rx = axis[2];
        pad.ry = axis[3];
        psx_pad_apply_to_sio(slot, &pad);
    }
}

void host_input_sample_pads(int32_t port1_override, int32_t port2_override)
{
    // Under netplay the session completes the frame's input itself; the local sampling, overrides
    // and self-check calls below do not run.
    if (psx_netplay_active()) {
        psx_netplay_finish_frame();
        return;
    }
    // Three or more offline pads need the multitap. It is switched on once the game has started,
    // and the last test keeps this from repeating on later frames.
    if (offline_pad_count() >= 3 && fntrace_is_game_started() && !sio_get_multitap()) {
        sio_set_multitap(1);
        for (int port = 0; port < 2; ++port) {
            if (sio_pad_on_multitap(port) && !sio_get_multitap_analog()) {
                // Without analog support on the multitap, the ports behind it are set to digital
                // with centred sticks.
                sio_set_pad_config_capable(port, 0);
                sio_set_pad_analog(port, 0, 0x80, 0x80, 0x80, 0x80);
            }
        }
    }
    mod_controller_source_begin_frame();
    if (!psx_selfcheck_replay_input()) {
        uint16_t mash = 0xFFFF;
        // Headless input takes the first source that exists: the injected port 1 word, then the
        // self-check's button mashing, then the debug server's pad or released ports.
        if (!g_headless)
            sample_pad_into_sio(port1_override);
        else if (port1_override >= 0)
            apply_input_override_to_sio(uint16_t(port1_override));
        else if (psx_selfcheck_mash_override(&mash))
            apply_input_override_to_sio(mash);
        else
            headless_pads();
        // Has to follow the port 1 step, because headless_pads writes a released pad to slot 1 and
        // would wipe out the override.
        apply_input_override_port2(port2_override);
        env_pad_hold_apply();
    } else {
        replay_selfcheck_pads();
    }
    psx_selfcheck_finish_frame(offline_pad_count() >= 3 && !sio_get_multitap() ? 1 : 0);
}

bool host_input_rumble_traced() { return rumble_trace(); }

void update_controller_rumble()
{
    // Advanced once per call, before either slot is handled, so both slots measure the age of a
    // mod's request against the same count.
    psx_rumble_vblank_advance();
    PlayerInput *players = input_players();
    for (int slot = 0; slot < 2; ++slot) {
        PlayerInput &p = players[slot];
        // Wheel force is an addition: a JogCon slot still goes through slot_rumble afterwards.
        if (psx_jogcon_ffb_player_enabled() && sio_get_pad_analog(slot) == kPadJogCon)
            jogcon_force(slot, p);
        slot_rumble(slot, p);
    }
    if (rumble_trace())
        std::fflush(stdout);
}

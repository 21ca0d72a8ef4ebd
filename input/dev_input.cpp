// dev_input: developer switches, debug injections, synthetic host events and held pads.
#include "input/dev_input.h"

#include <SDL.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "debug/debug_server.h"
#include "input/input_config.h"
#include "input/keybinds.h"
#include "input/mod_controller.h"
#include "input/pad_sampling.h"
#include "input/sio.h"
#include "snapshots/netplay.h"
#include "snapshots/selfcheck.h"

namespace {

// The middle of the 0..255 stick range, meaning no deflection. Code below compares against it to
// tell whether a stick is being moved.
constexpr uint8_t kCentre = 0x80;
// Gamepads opened for developer input alone; more than this many attached are not read.
constexpr int kMaxDevPads = 16;

// Pad words are active low: a pressed button is a 0 bit, so 0xFFFF means nothing is held. The
// state sits in one struct so that dev_input_reset() can start over with a single assignment.
struct DevInputState {
    int32_t dev_cached;                       // PSX_DEV_INPUT: -1 not read yet
    uint8_t profile_injected[2];              // a debug override changed the port's connection or type
    uint8_t was_driven;                       // port 1 is driven by an injected word
    int32_t hold_parsed;                      // PSX_HOLD_PADS was read
    int32_t hold_ports;                       // ports it holds (0..2)
    uint16_t hold_words[2];                   // their words
    SDL_GameController *opened[kMaxDevPads];  // gamepads developer input opened itself
};

// The values are positional and repeated in dev_input_reset(); a new or moved field has to be
// changed in both places.
DevInputState s = {-1, {0, 0}, 0, 0, 0, {0xFFFF, 0xFFFF}, {}};

// The attached gamepad at device index i, opened (and kept) when nobody has it open.
SDL_GameController *gamepad_at(int i)
{
    if (!SDL_IsGameController(i))
        return nullptr;
    // A gamepad that is already open is borrowed and not recorded in s.opened, so the reset does
    // not close a handle that belongs to other code.
    if (SDL_GameController *gc = SDL_GameControllerFromInstanceID(SDL_JoystickGetDeviceInstanceID(i)))
        return gc;
    for (SDL_GameController *&slot : s.opened) {
        // Slots of unplugged gamepads are closed on the way and can be reused in the same pass. If
        // opening fails, the slot stays null and is tried again on the next call.
        if (slot && !SDL_GameControllerGetAttached(slot)) {
            SDL_GameControllerClose(slot);
            slot = nullptr;
        }
        if (!slot)
            return slot = SDL_GameControllerOpen(i);
    }
    return nullptr;
}

const PsxControllerMap &map_of(SDL_GameController *gc)
{
    char guid[40];
    SDL_JoystickGetGUIDString(SDL_JoystickGetGUID(SDL_GameControllerGetJoystick(gc)), guid, sizeof guid);
    // The map lookup takes a player, so a blank one carrying only the GUID stands in for this
    // gamepad.
    PlayerInput key{};
    std::snprintf(key.guid, sizeof key.guid, "%s", guid);
    return controller_map_for(key);
}

std::string lower_trimmed(const char *v)
{
    std::string t = trim_copy(v ? v : "");
    // The cast to unsigned char is needed because tolower is undefined for negative char values.
    for (char &c : t)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return t;
}

bool config_capable_of(int port)
{
    // An installed controller policy decides alone; the player's own mode and wheel setting count
    // only without one.
    if (controller_policy_installed(port))
        return controller_policy_config_capable(port);
    const PlayerInput &p = input_players()[port];
    return p.pad_mode != kPadModeDigital || p.is_wheel;
}

Uint32 game_window_id()
{
    SDL_Window *w = input_host().window();
    return w ? SDL_GetWindowID(w) : 0;
}

} // namespace

bool dev_any_input_enabled()
{
    // The environment is read once and the answer kept until dev_input_reset(). Case does not
    // matter, so "ON" and "True" also enable it; unset or other text means off.
    if (s.dev_cached < 0) {
        const std::string v = lower_trimmed(std::getenv("PSX_DEV_INPUT"));
        s.dev_cached = (v == "1" || v == "on" || v == "yes" || v == "true") ? 1 : 0;
    }
    return s.dev_cached != 0;
}

// The caller fills sticks beforehand, because only a pair that is off centre is written. Each
// stick is merged on its own: one gamepad can supply the left and another the right, and if two
// move the same stick, the higher device index wins.
void dev_any_controller_sticks(uint8_t sticks[4])
{
    const int n = SDL_NumJoysticks();
    for (int i = 0; i < n; ++i) {
        SDL_GameController *gc = gamepad_at(i);
        if (!gc)
            continue;
        for (int pair = 0; pair < 2; ++pair) {
            uint8_t x, y;
            psx_stick_to_dualshock(SDL_GameControllerGetAxis(gc, SDL_GameControllerAxis(2 * pair)),
                                   SDL_GameControllerGetAxis(gc, SDL_GameControllerAxis(2 * pair + 1)),
                                   controller_deadzone_get(), controller_anti_deadzone_get(), &x, &y);
            if (x != kCentre || y != kCentre) {
                sticks[2 * pair] = x;
                sticks[2 * pair + 1] = y;
            }
        }
    }
}

uint16_t dev_any_controller_buttons(bool analog)
{
    uint16_t word = 0xFFFF;
    const int n = SDL_NumJoysticks();
    for (int i = 0; i < n; ++i) {
        // With active-low words, AND merges the presses: 0xBFFF and 0xDFFF give 0x9FFF, both
        // buttons held. With no gamepad the word stays 0xFFFF.
        if (SDL_GameController *gc = gamepad_at(i))
            word &= controller_pad_buttons(map_of(gc), gc, analog, controller_deadzone_get(), 0);
    }
    return word;
}

// Returns 1 when out holds a reading for the player and 0 when there is none. For player 0 a
// debugger override comes first, then the merged developer input if no source is set, then the
// configured source.
int psx_mod_read_local_pad_sticks(uint32_t player, uint8_t out[4])
{
    if (!out)
        return 0;
    out[0] = out[1] = out[2] = out[3] = kCentre;
    // The player test also guards the indexing of input_players() below. The sticks are already
    // centred, so a caller that ignores the 0 sees no movement.
    if (psx_netplay_active() || psx_netplay_is_resimulating() || player > 1)
        return 0;
    const PlayerInput &p = input_players()[player];
    if (player == 0) {
        const bool dev = dev_any_input_enabled();
        if (!dev && p.source == kSourceNone)
            return 0;
        if (debug_server_get_axis_override(out))
            return 1;
        if (dev && p.source == kSourceNone) {
            // Keyboard first, gamepads second: a moved gamepad stick replaces the keyboard's
            // value, while a centred one leaves it.
            psx_keybinds_sticks(SDL_GetKeyboardState(nullptr), 1, out);
            dev_any_controller_sticks(out);
            return 1;
        }
    } else if (p.source == kSourceNone) {
        return 0;
    }
    pad_sticks_for(p, int(player) + 1, out);
    return 1;
}

bool p1_host_button_down(void *, int button)
{
    uint16_t word = 0xFFFF;
    // An injected pad word replaces the real gamepad completely. With 0xBFFF, a button that maps
    // to bit 0x4000 reads as down; a button with no pad bit reads as up.
    if (debug_server_get_host_pad(&word, nullptr, nullptr, nullptr)) {
        const uint16_t bit = pad_psx_bit_of_sdl_button(button);
        return bit != 0 && !(word & bit);
    }
    const PlayerInput &p1 = input_players()[0];
    if (!p1.gamepad || button < 0 || button >= SDL_CONTROLLER_BUTTON_MAX)
        return false;
    return SDL_GameControllerGetButton(p1.gamepad, SDL_GameControllerButton(button)) != 0;
}

// Only queues an event. SDL does not update its keyboard state from pushed events, so code that
// polls SDL_GetKeyboardState, as the stick reading above does, will not see this key.
int psx_debug_push_host_key(const char *scancode_name, int down)
{
    if (!scancode_name || !*scancode_name)
        return 0;
    const SDL_Scancode sc = SDL_GetScancodeFromName(scancode_name);
    if (sc == SDL_SCANCODE_UNKNOWN)
        return 0;
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.windowID = game_window_id();
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.keysym.scancode = sc;
    // The key code of the default layout (the name lookup uses SDL's built-in table).
    e.key.keysym.sym = SDL_GetKeyFromName(SDL_GetScancodeName(sc));
    // SDL_PushEvent returns 1 when queued, 0 when an event filter dropped it and a negative number
    // on error, so only 1 counts as success.
    return SDL_PushEvent(&e) == 1 ? 1 : 0;
}

// Queues a motion to x, y first, then either a wheel step or a left click at that place, never
// both: wheel 0 means click.
int psx_debug_push_host_mouse(int32_t x, int32_t y, int32_t wheel)
{
    const Uint32 window = game_window_id();
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.windowID = window;
    e.motion.x = x;
    e.motion.y = y;
    if (SDL_PushEvent(&e) != 1)
        return 0;
    if (wheel != 0) {
        // SDL_Event is a union, so it is cleared before reuse; otherwise bytes of the motion event
        // would show up in the wheel fields.
        e = SDL_Event{};
        e.type = SDL_MOUSEWHEEL;
        e.wheel.windowID = window;
        e.wheel.y = wheel;
        e.wheel.preciseY = float(wheel);
        e.wheel.mouseX = x;
        e.wheel.mouseY = y;
        return SDL_PushEvent(&e) == 1 ? 1 : 0;
    }
    for (Uint32 type : {Uint32(SDL_MOUSEBUTTONDOWN), Uint32(SDL_MOUSEBUTTONUP)}) {
        e = SDL_Event{};
        e.type = type;
        e.button.windowID = window;
        e.button.button = SDL_BUTTON_LEFT;
        e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
        e.button.clicks = 1;
        e.button.x = x;
        e.button.y = y;
        if (SDL_PushEvent(&e) != 1)
            return 0;
    }
    return 1;
}

// Puts the port's connection and config ability back to what the player's settings say. It does
// not clear the injected flag; the callers do.
void dev_input_restore_port(int port)
{
    if (port < 0 || port > 1)
        return;
    const PlayerInput &p = input_players()[port];
    sio_set_pad_connected(port, (port == 0 && dev_any_input_enabled()) || p.source != kSourceNone);
    sio_set_pad_config_capable(port, config_capable_of(port));
}

// Reading the flag clears it, so a caller learns of each override once. It is set again by the
// next injected frame if the override still runs.
bool dev_input_take_profile_flag(int port)
{
    if (port < 0 || port > 1 || !s.profile_injected[port])
        return false;
    s.profile_injected[port] = 0;
    return true;
}

void apply_input_override_to_sio(uint16_t word)
{
    const int32_t type_override = debug_server_get_pad_type_override();
    const int32_t connected_override = debug_server_get_pad_connected_override(0);
    // Negative means no override. The flag stays set while either one is active, and the first
    // call after both have ended restores the port.
    if (type_override >= 0 || connected_override >= 0) {
        s.profile_injected[0] = 1;
    } else if (s.profile_injected[0]) {
        dev_input_restore_port(0);
        s.profile_injected[0] = 0;
    }
    sio_set_pad_state_slot(0, word);

    uint8_t sticks[4] = {kCentre, kCentre, kCentre, kCentre};
    uint8_t axes[4];
    bool axis_override = false;
    if (debug_server_get_axis_override(axes)) {
        // An override with all four bytes at centre counts as none, so the d-pad can still steer
        // the left stick.
        axis_override = axes[0] != kCentre || axes[1] != kCentre || axes[2] != kCentre || axes[3] != kCentre;
        if (axis_override)
            for (int i = 0; i < 4; ++i)
                sticks[i] = axes[i];
    }
    const PlayerInput &p1 = input_players()[0];
    uint32_t mode = p1.pad_mode;
    // A port fed by developer input alone has no configured mode of its own and is treated as
    // analog.
    if (p1.source == kSourceNone && dev_any_input_enabled())
        mode = kPadModeAnalog;
    if (controller_policy_installed(0)) {
        const PadSources sources = {uint8_t(p1.source != kSourceNone), 1, uint8_t(dev_any_input_enabled())};
        mode = controller_policy_resolve_mode(0, 1, mode, sources, &p1, word, sticks);
    }
    const bool analog = mode != kPadModeDigital;
    // Without stick bytes from the debugger, the d-pad steers the left stick of an analog pad.
    if (analog && !axis_override) {
        if (!(word & 0x0010))
            sticks[1] = 0;
        if (!(word & 0x0040))
            sticks[1] = 255;
        // Left alone gives 0 and right alone 255; with both held, bit 0x0020 is clear and right
        // wins. In the same way down wins over up, because it is tested later.
        if (!(word & 0x0080) || !(word & 0x0020))
            sticks[0] = (word & 0x0020) ? 0 : 255;
    }
    // A forced type of 1 or 2 keeps the stick bytes even if the player's mode is digital, so an
    // axis override still reaches the pad.
    const bool typed = type_override == 1 || type_override == 2;
    if (!(typed || analog))
        sticks[0] = sticks[1] = sticks[2] = sticks[3] = kCentre;
    sio_set_pad_sticks(0, sticks[0], sticks[1], sticks[2], sticks[3]);
    int type;
    // Values above 2 are ignored here, and the type then comes from the player's settings, where a
    // wheel goes before the analog mode.
    if (type_override >= 0 && type_override <= 2) {
        type = type_override;
        sio_set_pad_config_capable(0, type != 0);
    } else {
        type = p1.is_wheel ? kPadJogCon : (analog ? kPadAnalog : kPadDigital);
    }
    sio_request_pad_type(0, type);
    if (connected_override >= 0)
        sio_set_pad_connected(0, connected_override);
    psx_selfcheck_note_pad(0, word, sticks[0], sticks[1], sticks[2], sticks[3], uint8_t(type));
}

void apply_input_override_port2(int32_t word)
{
    if (word >= 0) {
        s.was_driven = 1;
        // Connects the port only if it is not yet connected, with centred sticks, so later words
        // do not reset it on every call.
        if (!sio_get_pad_connected(1)) {
            sio_set_pad_connected(1, 1);
            sio_set_pad_analog(1, 0, kCentre, kCentre, kCentre, kCentre);
        }
        sio_set_pad_state_slot(1, uint16_t(word));
        if (const int32_t c = debug_server_get_pad_connected_override(1); c >= 0) {
            s.profile_injected[1] = 1;
            sio_set_pad_connected(1, c);
        }
        return;
    }
    if (s.profile_injected[1]) {
        dev_input_restore_port(1);
        s.profile_injected[1] = 0;
    }
    // Releases the buttons once when injection ends; otherwise the last injected word would stay
    // held. Later calls leave the slot alone, so normal input is not overwritten.
    if (s.was_driven)
        sio_set_pad_state_slot(1, 0xFFFF);
    s.was_driven = 0;
}

void env_pad_hold_apply()
{
    if (!s.hold_parsed) {
        s.hold_parsed = 1;
        unsigned w0 = 0xFFFF, w1 = 0xFFFF;
        const char *v = std::getenv("PSX_HOLD_PADS");
        // Words are hexadecimal: "BFFF" holds port 1 only, "BFFF,FFF7" both. For empty text sscanf
        // returns EOF, which is negative, so the count is raised to 0 below.
        const int n = v ? std::sscanf(v, "%x,%x", &w0, &w1) : 0;
        s.hold_ports = n > 0 ? n : 0;
        s.hold_words[0] = uint16_t(w0);
        s.hold_words[1] = uint16_t(w1);
        if (s.hold_ports > 0) {
            std::printf("velmorath: PSX_HOLD_PADS %d port(s)\n", s.hold_ports);
            std::fflush(stdout);
        }
    }
    // Written again on every call, so call this after other input has stored its words for the
    // frame, or they will replace the held ones.
    if (s.hold_ports >= 1)
        sio_set_pad_state_slot(0, s.hold_words[0]);
    if (s.hold_ports >= 2) {
        sio_set_pad_connected(1, 1);
        sio_set_pad_state_slot(1, s.hold_words[1]);
    }
}

void dev_input_reset()
{
    // The handles must be closed before the assignment below, which clears the only record of
    // them. Afterwards both environment variables are read afresh on next use.
    for (SDL_GameController *&gc : s.opened) {
        if (gc)
            SDL_GameControllerClose(gc);
        gc = nullptr;
    }
    s = DevInputState{-1, {0, 0}, 0, 0, 0, {0xFFFF, 0xFFFF}, {}};
}

// shortcut_menu: menu state, placeholder pages and loops, the input guard and pad shortcut chords.
#include "ui/shortcut_menu.h"

#include <SDL.h>

#include "debug/debug_server.h"
#include "host/host_input.h"
#include "input/dev_input.h"
#include "input/input_config.h"
#include "input/keybinds.h"
#include "ui/savestate_menu.h"

namespace {

constexpr int kBackButton = 4;
constexpr int kAxisThreshold = 16000;

struct MenuState {
    uint32_t guard_min_until;    // input guard, SDL ms (0: no guard)
    uint32_t guard_max_until;
    uint32_t direct_allowed;     // bit per action a mod allows as a single button
};

MenuState s = {0, 0, 0};

// Axis value of player 1's gamepad, or of the debug server's stand-in pad (bytes around 0x80).
int axis_value(int axis)
{
    uint8_t sticks[4], lt = 0, rt = 0;
    if (debug_server_get_host_pad(nullptr, sticks, &lt, &rt)) {
        if (axis < 4)
            return (int(sticks[axis]) - 0x80) * 256;
        return (axis == 4 ? lt : rt) * 128;
    }
    SDL_GameController *gc = input_players()[0].gamepad;
    return gc ? SDL_GameControllerGetAxis(gc, SDL_GameControllerAxis(axis)) : 0;
}

int single_bit(uint32_t m) { return m != 0 && (m & (m - 1)) == 0; }

bool any_guard_input_held()
{
    const uint8_t *keys = SDL_GetKeyboardState(nullptr);
    if (keys) {
        for (SDL_Scancode k : {SDL_SCANCODE_RETURN, SDL_SCANCODE_KP_ENTER, SDL_SCANCODE_SPACE, SDL_SCANCODE_ESCAPE,
                               SDL_SCANCODE_BACKSPACE}) {
            if (keys[k])
                return true;
        }
        for (int i = 0; i < kKeybindInputs; ++i) {
            for (uint32_t key : {psx_keybinds_get_button(1, i), psx_keybinds_get_button_alt(1, i)}) {
                if (key >= 1 && key < kKeybindMouseBase && keys[key])
                    return true;
            }
        }
    }
    SDL_GameController *gc = input_players()[0].gamepad;
    for (int b = 0; gc && b < SDL_CONTROLLER_BUTTON_MAX; ++b) {
        if (SDL_GameControllerGetButton(gc, SDL_GameControllerButton(b)))
            return true;
    }
    return false;
}

} // namespace

void shortcut_menu_activate() {}
void shortcut_build_rows(int) {}

void savestate_menu_host_pause_loop() {}
void rewind_host_pause_loop() {}
void host_pause_loop() {}
void rewind_pause_present() {}
void host_osd_push(const char *, uint32_t) {}

void savestate_input_guard_set(uint32_t min_until, uint32_t max_until)
{
    s.guard_min_until = min_until;
    s.guard_max_until = max_until;
}

int savestate_input_guard_active()
{
    if (s.guard_min_until == 0 && s.guard_max_until == 0)
        return 0;
    const uint32_t now = SDL_GetTicks();
    if (now < s.guard_min_until)
        return 1;
    if (now < s.guard_max_until && any_guard_input_held())
        return 1;
    s.guard_min_until = 0;
    s.guard_max_until = 0;
    return 0;
}

int hotkey_shortcut_down(int action, int32_t code)
{
    if (code <= 0)
        return 0;
    const bool back = p1_host_button_down(nullptr, kBackButton);
    if (code <= 99)
        return back && p1_host_button_down(nullptr, code - 1);
    if (code <= 111) {
        const int axis = (code - 100) / 2;
        const int v = axis_value(axis);
        return back && ((code & 1) ? v > kAxisThreshold : v < -kAxisThreshold);
    }
    if (code < 1000)
        return 0;
    const uint32_t m = uint32_t(code - 1000);
    if (m == 0)
        return 0;
    for (int b = 0; b < 32; ++b) {
        if (((m >> b) & 1u) && !p1_host_button_down(nullptr, b))
            return 0;
    }
    if (single_bit(m)) {
        const bool allowed = action >= 0 && action < 4 && ((s.direct_allowed >> action) & 1u);
        return allowed || back;
    }
    return 1;
}

int psx_mod_allow_direct_shortcut(uint32_t action)
{
    if (action > 3)
        return 0;
    s.direct_allowed |= 1u << action;
    return 1;
}

uint32_t psx_direct_shortcut_allowed() { return s.direct_allowed; }

void psx_mod_clear_direct_shortcuts() { s.direct_allowed = 0; }

void shortcut_menu_reset()
{
    s = MenuState{0, 0, 0};
    shortcut_menu_model_reset();
    savestate_menu_reset();
    *shortcut_menu_shared() = ShortcutMenuShared{false, 0, 0, 0};
}

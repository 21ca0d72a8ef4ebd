// player_input: the two players' host input as start-up and shutdown see it: their device choice and
// pad mode, input.ini and the keyboard binds, opening and closing gamepads, the host hotkey table, and
// the mod-set controller sources and pad transforms. Placeholder until host input exists: devices
// are recorded but never opened, and every file reader leaves the defaults. Main thread only.
#pragma once

#include <cstdint>

struct _SDL_GameController;

// One player's host input record.
struct PlayerInput {
    int32_t source;            // 0 none, 1 keyboard, 2 gamepad
    char wanted_name[40];      // gamepad wanted by name (empty: any), at most 39 characters
    int32_t pad_mode;          // 1 analog, 2 digital
    int32_t deadzone;          // stick deadzone 0..32767
    _SDL_GameController *pad;  // the open gamepad, or null
    int32_t pad_index;         // its device index, -1 none
    int32_t force_analog;
};

// The 8-byte pad record passed between host pad capture, mod pad transforms and the pad model.
struct PsxNetPad {
    uint16_t buttons; // active low
    uint8_t lx, ly, rx, ry;
    uint8_t type;     // 0 digital, 1 analog, 2 forced analog
    uint8_t valid;
};
static_assert(sizeof(PsxNetPad) == 8, "pad record layout");

// Players 1 and 2.
PlayerInput *player_input(int player);
// The global stick deadzone (player 1's).
extern int32_t controller_deadzone;

// Whether any host input device is enabled.
int dev_any_input_enabled();
// Loads input.ini beside the executable and the keyboard binds.
void load_input_config(const char *argv0);
// Re-checks both players' gamepads, opening or closing them, and pushes the ports' pad state.
void refresh_player_devices();
// Stops rumble and force feedback and closes the player's gamepad (0 or 1).
void close_player(int player);
// Loads the [KeyMap] section of the INI file into the host hotkey table (defaults for null).
void host_keymap_load(const char *path);
// Clears the per-session player keybind assignments.
void psx_keybinds_clear_session_players();
// Unregister the mod controller sources and pad transforms.
void mod_controller_source_reset();
void mod_pad_transform_reset();
// The mod controller policies of slots 0 and 1: no callback, mode 1.
void mod_controller_policy_reset();
// Direct shortcut permission, mod rumble levels and the buttons player 1's hotkeys claim.
void psx_input_session_reset();
// The player's buttons now (active low), from the open gamepad or the keyboard binds; the analog
// buttons only when asked for.
uint16_t player_pad_buttons(const PlayerInput *player, int player_number, bool with_analog);
// The four stick bytes (0x80 centre) of the player's gamepad axes.
void pad_sticks_for(const PlayerInput *player, int player_number, uint8_t sticks[4]);
// The pad mode a mod controller policy decides for the slot (1 analog); mode when there is none.
int controller_policy_resolve_mode(int slot, int player_number, int mode, const PlayerInput *player, uint16_t buttons,
                                   const uint8_t sticks[4]);

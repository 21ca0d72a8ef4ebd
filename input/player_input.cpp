// player_input: placeholder records; nothing is opened or read.
#include "input/player_input.h"

namespace {

// Gives the rest of the program neutral answers about host input: set-up and reset calls do
// nothing, and queries return fixed idle values or two static records.
PlayerInput s_players[2];

} // namespace

int32_t controller_deadzone = 3277;

// Any value other than 1 selects the first record, so the index stays in range.
PlayerInput *player_input(int player) { return &s_players[player == 1 ? 1 : 0]; }

int dev_any_input_enabled() { return 0; }

void load_input_config(const char *) {}

void refresh_player_devices() {}

void close_player(int) {}

void host_keymap_load(const char *) {}

void psx_keybinds_clear_session_players() {}

void mod_controller_source_reset() {}

void mod_pad_transform_reset() {}

void mod_controller_policy_reset() {}

void psx_input_session_reset() {}

// Active low: all bits set means nothing pressed.
uint16_t player_pad_buttons(const PlayerInput *, int, bool) { return 0xFFFF; }

void pad_sticks_for(const PlayerInput *, int, uint8_t sticks[4])
{
    for (int i = 0; i < 4; ++i)
        sticks[i] = 0x80;
}

int controller_policy_resolve_mode(int, int, int mode, const PlayerInput *, uint16_t, const uint8_t *) { return mode; }

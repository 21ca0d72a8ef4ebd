// keybinds: the keyboard (and mouse buttons) as the pads of up to five keyboard players, each of the
// 24 PSX inputs bound to a primary and an optional alternate key, kept in keybinds.ini beside the
// executable. Owns the bind tables, the per-launch replacement tables and the per-player
// suppression of keys a host feature consumed. Main thread only.
#pragma once

#include <cstdint>

// Key codes: 0 unbound, 1..511 SDL scancodes, 513..517 mouse buttons 1..5.
constexpr uint32_t kKeybindMouseBase = 512;
constexpr int kKeybindPlayers = 5;
constexpr int kKeybindInputs = 24;

// Derives the file from path (a folder ending in a separator or naming an existing folder, else
// the executable, whose folder is used; empty: the working folder), then reads it, or writes it
// from the current tables when it does not exist. A file that exists but cannot be read (or is not
// a regular file) keeps the current tables, is reported on standard error and is never written.
void psx_keybinds_init(const char *path);
// Writes keybinds.ini whole or not at all; false (with a line on standard error) when it could not
// be written or init found the file unreadable.
bool psx_keybinds_save();
// The file in use ("keybinds.ini" before init).
const char *psx_keybinds_path();

// The active-low word of inputs 0-15 for player 1-5; -1 for a bad player or no state.
int32_t psx_keybinds_pad_word(const uint8_t *keys, int player);
// Stick bytes (lx, ly, rx, ry) from the stick inputs; bytes of inputs not held are kept.
void psx_keybinds_sticks(const uint8_t *keys, int player, uint8_t out[4]);
// 1 when any of inputs 0-3 (the d-pad) is held.
int psx_keybinds_dpad_active(const uint8_t *keys, int player);
// The 512-entry keyboard state without the keys suppressed for player 1 (all zeros without state).
void psx_keybinds_host_keys(const uint8_t *keys, uint8_t out[512]);
// Whether any input of the player, primary or alternate, is bound to key.
int psx_keybinds_key_bound(int player, uint32_t key);

// Suppression of a key for a player until it is seen released (key codes 1..517).
void psx_keybinds_suppress_control(int player, uint32_t key);
void psx_keybinds_release_control(int player, uint32_t key);
int psx_keybinds_control_suppressed(int player, uint32_t key);

// Primary key of input 0-23 for player 1-5 (0 for bad arguments). Setting a nonzero key first
// removes it from the player's other primary slots and from all of its alternates.
uint32_t psx_keybinds_get_button(int player, int input);
void psx_keybinds_set_button(int player, int input, uint32_t key);
// Alternate key; bad players and inputs read 0 and are not written.
uint32_t psx_keybinds_get_button_alt(int player, int input);
void psx_keybinds_set_button_alt(int player, int input, uint32_t key);
// Primary keys back to the default layout, alternates cleared.
void psx_keybinds_reset_player(int player);
// A per-launch table replacing the player's primary keys (alternates ignored while it is set).
int psx_keybinds_set_session_player(int player, const uint32_t keys[kKeybindInputs]);
void psx_keybinds_clear_session_players();
// The primary table: five players of 24 key codes.
const uint32_t (*psx_keybinds_get())[kKeybindInputs];
int psx_keybinds_button_count();
const char *psx_keybinds_button_name(int input);
const char *psx_keybinds_button_label(int input);
// A key code as keybinds.ini writes it, and a name as it reads it (0 when unknown).
const char *psx_keybinds_key_name(uint32_t key);
uint32_t psx_keybinds_key_from_name(const char *name);
// Tables back to the built-in defaults, no session tables or suppressions, no path (tests).
void psx_keybinds_reset();

// keybinds: keyboard binds of the keyboard players. A placeholder until the binds exist: no key is
// bound to a player, so host hotkeys see the whole keyboard. Main thread only.
#pragma once

#include <cstdint>

// Copies the 512-entry keyboard state into out, clearing scancodes that player 1 has claimed; a
// null state gives all zeros, a null out does nothing.
void psx_keybinds_host_keys(const uint8_t *state, uint8_t out[512]);

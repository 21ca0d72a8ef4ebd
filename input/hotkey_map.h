// hotkey_map: the host's own actions (fullscreen, fast forward, volume, rewind, menus...) bound to
// keyboard chords. A placeholder until the hotkey map exists: no chord is bound, so no action is
// ever down. Main thread only.
#pragma once

#include <cstdint>

// Host action numbers the host frame asks about.
enum HostKeyAction : int32_t {
    HOST_ACTION_TURBO = 1, // fast forward while held
};

// 1 while a chord of the action is held in `keys` (512 bytes, one per SDL scancode) with exactly
// its modifier classes; 0 for a null state.
int32_t host_keymap_down(int32_t action, const uint8_t *keys, uint32_t modifiers);

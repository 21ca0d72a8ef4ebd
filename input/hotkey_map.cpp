// hotkey_map: placeholder with no chords bound.
#include "input/hotkey_map.h"

int32_t host_keymap_down(int32_t, const uint8_t *, uint32_t) { return 0; }

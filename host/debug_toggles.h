// debug_toggles: developer keys that switch rendering features while the game runs, for
// comparison: digits 0-9 and F10-F12 pressed without modifiers (internal scale, dynamic
// resolution, widescreen, frame generation, texture filter, native-wide mirror, geometry
// correction, perspective texturing, PGXP options; 0 prints a status line). The values they change
// are the display settings'. Main thread only.
#pragma once

#include <cstddef>

union SDL_Event;

// 1 unless PSX_DEBUG_TOGGLES begins with "0" (read once).
int debug_toggles_on();
// Runs the key's action (SDL key codes '0'..'9', F10..F12) and reports it; 1 when it was a toggle
// key, 0 otherwise. The text is copied into buffer when one is given.
int debug_toggle_key(int key, char *buffer, size_t size);
// The debug server's entry: keys 48..57 are the digits, 98..100 stand for F10..F12.
int psx_debug_toggle_key(int key, char *buffer, size_t size);
// A key press from the event loop: a toggle key pressed without modifiers and not a repeat, that no
// keyboard player has bound, runs its action. 1 when it did.
int debug_toggle_key_event(const SDL_Event *event);
// Switch read again on next use, the remembered scale forgotten (tests).
void debug_toggles_reset();

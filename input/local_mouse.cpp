// local_mouse: placeholder with no mouse policy installed.
#include "input/local_mouse.h"

int psx_local_mouse_installed() { return 0; }

void psx_local_mouse_begin(SDL_Window *, bool) {}

void psx_local_mouse_reset() {}

bool psx_local_mouse_event(const SDL_Event *) { return false; }

void psx_local_mouse_pad(bool, bool, uint16_t, uint8_t *, uint8_t *) {}

void psx_local_mouse_clear() { psx_local_mouse_reset(); }

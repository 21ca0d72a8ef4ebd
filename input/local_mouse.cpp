// local_mouse: placeholder with no mouse policy installed.
#include "input/local_mouse.h"

int psx_local_mouse_installed() { return 0; }

void psx_local_mouse_begin(SDL_Window *, bool) {}

bool local_mouse_live(int32_t port1_override) { return port1_override < 0; }

void psx_local_mouse_reset() {}

void psx_local_mouse_clear() { psx_local_mouse_reset(); }

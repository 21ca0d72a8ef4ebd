// local_mouse: the mod-driven mouse that steers player 1's right stick. A placeholder until the
// mouse policy exists: no policy is installed, so the mouse is never captured. Main thread only.
#pragma once

#include <cstdint>

struct SDL_Window;

// 1 while a mod's mouse policy is installed.
int psx_local_mouse_installed();
// Starts the frame's mouse handling for the window; live says whether it may drive the pad.
void psx_local_mouse_begin(SDL_Window *window, bool live);
// Whether the mouse may drive the pad this frame, given the port-1 override (-1 none).
bool local_mouse_live(int32_t port1_override);
void psx_local_mouse_reset();

// Removes the local-mouse policy and releases the mouse.
void psx_local_mouse_clear();

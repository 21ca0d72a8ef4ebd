// local_mouse: the mod-driven mouse that steers player 1's right stick. A placeholder until the
// mouse policy exists: no policy is installed, so the mouse is never captured and no event is
// consumed. Main thread only.
#pragma once

#include <cstdint>

struct SDL_Window;
union SDL_Event;

// 1 while a mod's mouse policy is installed.
int psx_local_mouse_installed();
// Starts the frame's mouse handling for the window; live says whether it may drive the pad.
void psx_local_mouse_begin(SDL_Window *window, bool live);
void psx_local_mouse_reset();
// Offered every SDL event before other handling; true when the mouse policy consumed it.
bool psx_local_mouse_event(const SDL_Event *event);
// Port 0's pad facts for the policy; it may replace the right stick bytes.
void psx_local_mouse_pad(bool pad_connected, bool pad_analog, uint16_t buttons, uint8_t *rx, uint8_t *ry);
// Removes the local-mouse policy and releases the mouse.
void psx_local_mouse_clear();

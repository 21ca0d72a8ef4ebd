// host_ui: the host's on-screen layer as the host frame sees it: the SDL event drain that feeds the
// menus, the pause service and the overlay drawn over the software present. A placeholder until the
// menus exist: the drain serves a window close (the process ends), gamepad hot-plug and the developer
// toggle keys; no overlay is drawn. Main thread only.
#pragma once

#include <cstdint>

#include "ui/psx_ui.h"

struct SDL_Renderer;

// Polls every pending SDL event; a window close ends the process. False only after a netplay soft
// exit (never in this build).
bool drain_host_events();
// Services in-game menu requests.
void host_pause_service();
// Composites the host overlays onto the software present's output; null does nothing.
void host_osd_draw_sdl(SDL_Renderer *renderer);

// Host output volume in per cent, 0..100 (100 until the menus change it); set clamps to 0..100.
int32_t host_volume_get();
void host_volume_set(int32_t percent);

// ---- Start-up (placeholder: the menus load nothing yet) ----
// Loads the menu fonts and cover art from the menu asset folder (the kit's fonts: psx_ui_init).
void psx_shortcut_menu_init(const char *folder);
// Sets up the in-game menu host; with no menu provider registered it does nothing.
void recomp_overlay_setup(const char *argv0);

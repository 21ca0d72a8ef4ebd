// host_ui: the host's on-screen layer as the host frame sees it: the SDL event drain that feeds the
// menus and hotkeys, the overlay drawn over the software present (none drawn yet) and the host
// volume. Main thread only.
#pragma once

#include <cstdint>

struct SDL_Renderer;

// Polls every pending SDL event and runs the host keymap's actions (ui/host_events.h); a window
// close asks for the run's ordered end. False when the frame must stop (that close, a netplay exit).
bool drain_host_events();
// Composites the host overlays onto the software present's output; null does nothing.
void host_osd_draw_sdl(SDL_Renderer *renderer);

// Host output volume in per cent, 0..100 (100 until the menus change it); set clamps to 0..100.
int32_t host_volume_get();
void host_volume_set(int32_t percent);

// ---- Start-up (placeholder: the menus load nothing yet) ----
// Loads the menu fonts and cover art from the menu asset folder; the UI fonts from the folder.
void psx_shortcut_menu_init(const char *folder);
void psx_ui_init(const char *folder);

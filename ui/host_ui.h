// host_ui: the host's on-screen layer as the host frame sees it: the SDL event drain that feeds the
// menus, the pause service and the overlay drawn over the software present. A placeholder until the
// menus exist: the drain serves a window close (the process ends), gamepad hot-plug and the developer
// toggle keys; no overlay is drawn. Main thread only.
#pragma once

struct SDL_Renderer;

// Polls every pending SDL event; a window close ends the process. False only after a netplay soft
// exit (never in this build).
bool drain_host_events();
// Services in-game menu requests.
void host_pause_service();
// Composites the host overlays onto the software present's output; null does nothing.
void host_osd_draw_sdl(SDL_Renderer *renderer);

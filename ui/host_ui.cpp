// host_ui: placeholder event drain and overlay.
#include "ui/host_ui.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>

bool drain_host_events()
{
    SDL_Event event;
    while (SDL_PollEvent(&event)) {
        if (event.type == SDL_QUIT) {
            std::fflush(stdout);
            std::exit(0);
        }
    }
    return true;
}

void host_pause_service() {}

void host_osd_draw_sdl(SDL_Renderer *) {}

void psx_shortcut_menu_init(const char *) {}

void psx_ui_init(const char *) {}

void recomp_overlay_setup(const char *) {}

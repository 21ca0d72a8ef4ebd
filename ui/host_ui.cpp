// host_ui: placeholder event drain and overlay.
#include "ui/host_ui.h"

#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

int32_t s_volume = 100; // host output volume, per cent

} // namespace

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

int32_t host_volume_get() { return s_volume; }

void host_volume_set(int32_t percent) { s_volume = std::clamp(percent, 0, 100); }

void host_osd_push(const char *, int32_t) {}

int32_t hotkey_shortcut_down(int32_t, int32_t) { return 0; }

// host_ui: the event drain and the overlay. The menus are placeholders: the drain serves what
// exists (window close, gamepad hot-plug, the mouse policy, developer toggle keys) and draws nothing.
#include "ui/host_ui.h"

#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "host/debug_toggles.h"
#include "input/input_config.h"
#include "input/local_mouse.h"

namespace {

int32_t s_volume = 100; // host output volume, per cent

} // namespace

bool drain_host_events()
{
    SDL_Event event;
    while (SDL_PollEvent(&event)) {
        if (psx_local_mouse_event(&event))
            continue;
        switch (event.type) {
        case SDL_QUIT:
            std::fflush(stdout);
            std::exit(0);
        case SDL_CONTROLLERDEVICEADDED:
        case SDL_CONTROLLERDEVICEREMOVED:
            refresh_player_devices();
            break;
        case SDL_KEYDOWN:
            debug_toggle_key_event(&event);
            break;
        default:
            break;
        }
    }
    return true;
}

void host_pause_service() {}

void host_osd_draw_sdl(SDL_Renderer *) {}

int32_t host_volume_get() { return s_volume; }

void host_volume_set(int32_t percent) { s_volume = std::clamp(percent, 0, 100); }

void psx_shortcut_menu_init(const char *) {}

void recomp_overlay_setup(const char *) {}

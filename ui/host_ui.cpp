// host_ui: the overlay over the software present and the host volume (the event drain is
// host_events.cpp). No overlay is drawn yet.
#include "ui/host_ui.h"

#include <SDL.h>

#include <algorithm>

namespace {

int32_t s_volume = 100; // host output volume, per cent

} // namespace

void host_osd_draw_sdl(SDL_Renderer *) {}

int32_t host_volume_get() { return s_volume; }

void host_volume_set(int32_t percent) { s_volume = std::clamp(percent, 0, 100); }

void psx_shortcut_menu_init(const char *) {}

void psx_ui_init(const char *) {}


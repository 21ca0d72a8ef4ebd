// display_shim: stand-ins for the display-settings module's values and window registry, until that
// module joins this tree.
#include "host/host_video.h"
#include "host/host_window.h"
#include "host/mod_present.h"

namespace {

HostVideoState *s_video = nullptr;
SDL_Window *s_window = nullptr;
SDL_Renderer *s_sw_renderer = nullptr;

} // namespace

HostVideoState &host_video_state()
{
    if (!s_video)
        s_video = new HostVideoState();
    return *s_video;
}

void host_video_reset() { host_video_state() = HostVideoState(); }

void host_window_set(SDL_Window *window) { s_window = window; }

SDL_Window *host_window_get() { return s_window; }

void host_window_set_sw_renderer(SDL_Renderer *renderer) { s_sw_renderer = renderer; }

SDL_Renderer *host_window_sw_renderer() { return s_sw_renderer; }

void refresh_widescreen_projection() {}

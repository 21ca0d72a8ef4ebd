// gl_settings: placeholder values of the renderer settings.
#include "render/gl/gl_settings.h"

namespace {

struct GlSettings {
    bool texture_window_batching;
    bool wide_fast;
};

GlSettings s;

} // namespace

void gl_renderer_set_texture_window_batching(bool on) { s.texture_window_batching = on; }

void gl_renderer_set_wide_fast(bool on) { s.wide_fast = on; }

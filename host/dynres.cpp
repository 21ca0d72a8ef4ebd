// dynres: placeholder switch of dynamic resolution.
#include "host/dynres.h"

#include "render/gl/gl_renderer.h"

namespace {

struct DynresModule {
    int enabled; // dynamic resolution switched on
};

DynresModule s_dynres;

} // namespace

void dynres_setup()
{
    // Without a renderer that steps between at least two scales the floor equals the ceiling.
    s_dynres.enabled = gl_renderer_dynamic_resolution_ceiling() >= 2 ? 1 : 0;
}

int dynres_enabled() { return s_dynres.enabled; }

void dynres_set_enabled(int on) { s_dynres.enabled = on ? 1 : 0; }

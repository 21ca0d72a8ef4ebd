// filter_probe: puts a renderer table in effect that is the current one except that it remembers
// the texture filter it is handed, so tests see exactly what reached the renderer.
#pragma once

#include "gpu/gr_backend.h"

namespace hosttest {

inline int32_t g_probe_filter = -1; // last filter handed to the renderer

inline void probe_set_filter(int32_t mode) { g_probe_filter = mode; }
inline int32_t probe_filter() { return g_probe_filter; }

inline void install_filter_probe()
{
    static GpuRenderBackend table = *gr_current();
    table.set_texture_filter = probe_set_filter;
    table.texture_filter = probe_filter;
    gr_install_backend_for_test(&table, 0);
    g_probe_filter = -1;
}

} // namespace hosttest

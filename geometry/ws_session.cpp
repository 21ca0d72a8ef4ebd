// ws_session: placeholder state of the widescreen layer's launch values.
#include "geometry/ws_session.h"

namespace {

struct WsSession {
    uint32_t width_sites[16];   // local-viewport width sites
    uint32_t width_site_count;
    bool local_native_wide;     // split viewport drawn native-wide
    uint32_t gate_address;      // state gate of the split viewport
    uint32_t gate_values[16];
    uint32_t gate_value_count;
};

WsSession s;

uint32_t copy_list(uint32_t (&dst)[16], const uint32_t *src, uint32_t count)
{
    const uint32_t n = src ? (count < 16 ? count : 16) : 0;
    for (uint32_t i = 0; i < n; ++i)
        dst[i] = src[i];
    return n;
}

} // namespace

void gpu_ws_set_local_viewport_width_sites(const uint32_t *sites, uint32_t count)
{
    s.width_site_count = copy_list(s.width_sites, sites, count);
}

void gpu_ws_set_local_viewport_native_wide(bool on) { s.local_native_wide = on; }

void gpu_ws_set_local_viewport_state_gate(uint32_t address, const uint32_t *values, uint32_t count)
{
    s.gate_address = address;
    s.gate_value_count = copy_list(s.gate_values, values, count);
}

void psx_mod_set_world_scene_predicate(WsScenePredicate) {}

void psx_mod_set_retained_scene_predicate(WsScenePredicate) {}

void gpu_ws_set_native_scene_predicate(WsScenePredicate) {}

void gpu_ws_set_local_view_only(bool) {}

void gpu_ws_set_netplay_local_viewport(int, int) {}

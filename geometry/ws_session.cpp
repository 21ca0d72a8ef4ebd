// ws_session: the split-screen local viewport's launch values (width sites, native-wide drawing,
// state gate, the netplay switch) and the interpreter hook that widens a guest viewport width at
// the width sites in projection mode. Main thread only.
#include "geometry/ws_session.h"

#include <algorithm>

#include "geometry/widescreen.h"
#include "geometry/widescreen_internal.h"

namespace {

struct WsSession {
    uint32_t width_sites[16]; // physical addresses, unsorted
    uint32_t width_site_count;
};

WsSession s;

} // namespace

uint32_t ws_local_width_site_count() { return s.width_site_count; }

void gpu_ws_set_local_viewport_width_sites(const uint32_t *sites, uint32_t count)
{
    s.width_site_count = sites && int32_t(count) > 0 ? std::min<uint32_t>(count, 16) : 0;
    for (uint32_t i = 0; i < s.width_site_count; ++i)
        s.width_sites[i] = sites[i] & 0x1FFFFFFFu;
    ws_refresh_interp_live();
}

void gpu_ws_set_local_viewport_native_wide(bool on) { ws_local_viewport_native = on ? 1 : 0; }

// The GPU's shared-UI rule and the layer's split tests read the gate from these globals.
void gpu_ws_set_local_viewport_state_gate(uint32_t address, const uint32_t *values, uint32_t count)
{
    ws_local_viewport_state_addr = address;
    ws_local_viewport_state_value_count = values && int32_t(count) > 0 ? std::min<uint32_t>(count, 16) : 0;
    for (uint32_t i = 0; i < ws_local_viewport_state_value_count; ++i)
        ws_local_viewport_state_values[i] = values[i];
}

void gpu_ws_set_netplay_local_viewport(int on, int local_slot)
{
    ws_local_viewport_cfg = on != 0;
    ws_local_viewport_slot = local_slot == 1;
    ws_nw_sync_target();
}

int32_t psx_ws_is_local_viewport_width_site(uint32_t pc)
{
    const uint32_t a = pc & 0x1FFFFFFFu;
    for (uint32_t i = 0; i < s.width_site_count; ++i)
        if (s.width_sites[i] == a)
            return 1;
    return 0;
}

uint32_t psx_ws_local_viewport_width(uint32_t value)
{
    const int32_t v = int32_t(value);
    if (!ws_local_viewport_cfg || ws_mode != 1 || !ws_split_recent() || !ws_local_gate_matches() || v <= 0 ||
        2 * int64_t(v) != ws_disp_w() || ws_xnum <= 0)
        return value;
    return uint32_t((int64_t(v) * ws_xden + ws_xnum - 1) / ws_xnum);
}

// ws_session: the widescreen layer's per-launch values that start-up hands over from game.toml:
// the netplay split-screen viewport. Placeholder: kept for the layer to come; nothing widens the
// view yet. Main thread only.
#pragma once

#include <cstdint>

// Split-screen viewport of the netplay block (kept; netplay is compiled out).
void gpu_ws_set_local_viewport_width_sites(const uint32_t *sites, uint32_t count);
void gpu_ws_set_local_viewport_native_wide(bool on);
void gpu_ws_set_local_viewport_state_gate(uint32_t address, const uint32_t *values, uint32_t count);

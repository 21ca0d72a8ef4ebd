// ws_session: the widescreen layer's per-launch values that start-up hands over from game.toml (the
// netplay split-screen viewport) and the hooks a mod session resets. Main thread only.
#pragma once

#include <cstdint>

// Split-screen viewport of the netplay block (kept; netplay is compiled out).
void gpu_ws_set_local_viewport_width_sites(const uint32_t *sites, uint32_t count);
void gpu_ws_set_local_viewport_native_wide(bool on);
void gpu_ws_set_local_viewport_state_gate(uint32_t address, const uint32_t *values, uint32_t count);

// ---- Hooks reset at every mod commit and the local views ----
// Scene predicates a mod may install (null: none).
using WsScenePredicate = int (*)();
void psx_mod_set_world_scene_predicate(WsScenePredicate predicate);
void psx_mod_set_retained_scene_predicate(WsScenePredicate predicate);
void gpu_ws_set_native_scene_predicate(WsScenePredicate predicate);
// Widescreen applied to the local view only (netplay view mods).
void gpu_ws_set_local_view_only(bool on);
// The per-player split-screen viewport of a netplay session on or off, and the local port.
void gpu_ws_set_netplay_local_viewport(int on, int local_port);

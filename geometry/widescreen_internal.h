// widescreen_internal: what the widescreen layer's own files share (private to geometry).
#pragma once

#include <cstdint>

#include "geometry/widescreen.h"

extern int ws_cfg_num, ws_cfg_den;
extern uint32_t ws_anchor_addr_cfg; // HUD anchor address, kept for the tag layer
extern int ws_local_viewport_slot;   // 1: the local player's half is the right one
extern int ws_local_viewport_native; // the split viewport is drawn native-wide

// The hooks in force (inert ones until start-up fills them).
const WsMachineHooks &ws_hooks();
// The current frame (low 32 bits of the debug frame counter).
uint32_t ws_frame();
// Aspect wider than 4:3.
bool ws_wider_than_43();
// The guest word at the local-viewport state gate equals one of its values (true without a gate).
bool ws_local_gate_matches();
// Both split halves drawn within the last 8 frames.
bool ws_split_recent();
// The local-viewport width sites (ws_session.cpp).
uint32_t ws_local_width_site_count();
// Recomputes g_ws_interp_sites_live after a site list changed.
void ws_refresh_interp_live();

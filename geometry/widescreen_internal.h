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

// Words of a GP0 command by its opcode (0 for a polyline, which has no fixed count).
int32_t ws_gp0_word_count(uint8_t op);
// Background tag of the current packet: 1 hit, -1 stale, -2 mismatched (both counted), 0 none.
int ws_background_tag_lookup();
// HUD side of the current packet's role tag (0 when none).
int32_t ws_role_hud_side();
// The current packet's fresh radial-mask tag whose guard matches, or null.
const WsRadialMaskTag *ws_radial_tag();
// Automatic-UI settings (widescreen.cpp).
bool ws_auto_ui_squash_on();
bool ws_auto_ui_in_place_on();
bool ws_auto_ui_proportional_on();
bool ws_gte_classification_on();
// Puts the automatic-UI state back to its start (tests).
void ws_ui_reset_for_tests();
// Rank-dropped candidates of the last pre-pass (at most 8) for the groups report.
uint32_t ws_ui_rankdrop_count();
void ws_ui_rankdrop(uint32_t i, int32_t *x, int32_t *w, int32_t *y, int32_t *h, uint16_t *rank, uint8_t *op);
// Empties the backdrop preload ring (tests).
void ws_debug_reset_for_tests();
// The local viewport's left edge, or 0 (widescreen_draw.cpp), and the native-wide options.
int32_t ws_disp_x();
bool ws_nw_backdrop_on();
bool ws_nw_phase_backdrop_on();
bool ws_nw_textured_edges_on();
void ws_draw_reset_for_tests();
// Background views (widescreen_backdrop.cpp).
void ws_view_sample();
void ws_bg2d_layer_view(WsView *out, int32_t layer);
void psx_ws_telk_bg_refill_all();
void ws_backdrop_reset_for_tests();
// The view bounds override when on (widescreen.cpp).
bool ws_view_bounds(int32_t *min, int32_t *max);
// Adaptive backdrop preload allowed (widescreen.cpp).
bool ws_auto_backdrop_on();
// The backdrop x-sites kept (widescreen_backdrop.cpp).
uint32_t ws_backdrop_site_count();
// Empties the tag tables and their counters (tests; a GPU reset keeps the counters).
void ws_tags_reset_for_tests();

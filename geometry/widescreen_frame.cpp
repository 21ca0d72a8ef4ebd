// widescreen_frame: placeholder for the widescreen layer's GPU-facing side: its per-frame records and
// tag tables (which the GPU resets and checkpoints) and the queries of the GP0 path, all answering
// as with widescreen off. Main thread only.
#include "geometry/widescreen.h"

#include "debug/debug_server.h"

int ws_mode = 0;
int ws_xnum = 1;
int ws_xden = 1;
int ws_clear_reveal = 0;
int ws_hud_sprt = 0;
int ws_precise_nclip_cfg = 0;
uint32_t ws_view_camera_addr = 0, ws_view_min_addr = 0, ws_view_max_addr = 0, ws_view_active_addr = 0;
uint32_t ws_nw_left_hud_packet_lo = 0, ws_nw_left_hud_packet_hi = 0;
int ws_local_viewport_cfg = 0;
uint32_t ws_local_viewport_state_addr = 0;
uint32_t ws_local_viewport_state_values[16] = {};
uint32_t ws_local_viewport_state_value_count = 0;
uint32_t g_bg2d_host_base = 0, g_bg2d_host_size = 0, g_bg2d_host_generation = 0;
int32_t g_ws_bd_stretch_on = 1, g_ws_bd_stretch_pct = 0;

uint8_t ws_tags[229376];
uint8_t ws_hud_anchor_tags[kWsTagEntries][32];
uint8_t ws_background_tags[kWsTagEntries][32];
uint8_t ws_reveal_clear_tags[kWsTagEntries][32];
uint8_t ws_screen_mask_tags[kWsTagEntries][32];
uint8_t ws_radial_screen_mask_tags[kWsRadialEntries][40];
WsRepeatRectTag ws_repeat_rect_tags[kWsRepeatEntries];
uint8_t ws_primitive_roles[49152];
uint32_t ws_background_tags_used = 0;
uint32_t ws_background_tag_frame = 0;
WsUiPrepassEntry ws_ui_prepass[kWsUiPrepassCap];
uint32_t ws_ui_prepass_count = 0;
uint8_t ws_ui_prepass_nodes[kWsUiPrepassNodeCap][24];
uint32_t ws_ui_prepass_node_count = 0;
uint16_t ws_ui_prepass_rank = 0;
int ws_auto_ui_dense = 0;
int ws_shared_ui_copy = -1;

int ws_census_on = 0;
WsCensusRecord *ws_census = nullptr;
uint64_t ws_census_seq = 0;

uint32_t s_bg_phase_frame = 0;
int s_bg_phase_over = 0;
uint8_t ws_scene_latch[16];
WsBackdropExtent ws_bdx;
int32_t ws_last_gte_stamp = 0, ws_last_3d_stamp = 0, ws_last_tag_stamp = 0, ws_sust_world3d_stamp = 0;
int32_t ws_last_world3d_stamp = 0, ws_sust_ovh_stamp = 0, ws_last_ovh_stamp = 0;
int32_t ws_ovh_frame = -1, ws_gte_frame = -1;
uint32_t ws_ovh_prev = 0, ws_ovh_count = 0, ws_gte_prev_verts = 0, ws_gte_count = 0;
uint32_t s_ws_scene_hold[4] = {0, 1, 0, 0};
int32_t s_ws_fmv_frame_cache = -1;
int s_ws_fmv_cached = 0;

int gpu_ws_present_native_43() { return 0; }
uint32_t ws_bg2d_host_packet() { return 0; }
int ws_tagged_world_primitive() { return 0; }
int psx_ws_prim_is_tagged() { return 0; }
int psx_ws_prim_in_backdrop() { return 0; }

void ws_view_current(int32_t view[5])
{
    for (int i = 0; i < 5; i++)
        view[i] = 0;
}

void ws_view_packet(int32_t view[5]) { ws_view_current(view); }

int ws_local_viewport_layout(int32_t *, int32_t *, int32_t *, int32_t *) { return 0; }
int32_t ws_disp_w() { return 320; }
int32_t ws_nw_configured_offset() { return 0; }
int32_t draw_area_wide_x_margin() { return 0; }
void ws_nw_sync_target() {}
int32_t ws_nw_hud_shift(int32_t, int32_t) { return 0; }
void ws_nw_hud_shift_vertices(int32_t *, int) {}
void ws_auto_ui_transform_part(int32_t *, int32_t *, int) {}
void ws_auto_ui_transform_quad(int32_t *, int32_t *) {}
void ws_screen_transform_quad(int32_t *) {}
void ws_nw_backdrop_stretch_quad(int32_t *, int32_t *) {}
int ws_nw_radial_mask_transform(int32_t *, int32_t *) { return 0; }
int ws_auto_ui_transform_rect(int32_t *, int32_t *, int32_t *, int32_t *) { return 0; }
const void *ws_auto_ui_item() { return nullptr; }
int32_t ws_sprt_fixed_transform(int32_t *, int32_t *, int32_t, int32_t *) { return 0; }
void ws_expand_fullscreen_rect(int32_t *, int32_t, int32_t *, int32_t) {}

int ws_axis_aligned_quad(const int32_t *xs, const int32_t *ys)
{
    // Every vertex must sit on a corner of the bounding box, and all four corners must be used.
    int32_t x0 = xs[0], x1 = xs[0], y0 = ys[0], y1 = ys[0];
    for (int i = 1; i < 4; i++) {
        x0 = xs[i] < x0 ? xs[i] : x0;
        x1 = xs[i] > x1 ? xs[i] : x1;
        y0 = ys[i] < y0 ? ys[i] : y0;
        y1 = ys[i] > y1 ? ys[i] : y1;
    }
    if (x0 == x1 || y0 == y1)
        return 0;
    unsigned corners = 0;
    for (int i = 0; i < 4; i++) {
        if ((xs[i] != x0 && xs[i] != x1) || (ys[i] != y0 && ys[i] != y1))
            return 0;
        corners |= 1u << ((xs[i] == x1) + 2 * (ys[i] == y1));
    }
    return corners == 0xF;
}

int ws_tagged_anchor(int32_t *) { return 0; }
const int32_t *ws_screen_tag() { return nullptr; }
int ws_explicit_hud_anchor(int32_t *) { return 0; }
int ws_hud_anchor_lookup_result(const void *, uint32_t, int32_t, uint32_t, int32_t *) { return 0; }

void prim_sx_extent(uint8_t, int32_t *xmin, int32_t *xmax)
{
    *xmin = 0;
    *xmax = 0;
}

void ws_bdx_rect(int32_t, int32_t, int32_t, int32_t) {}
void ws_bdx_evaluate() {}
int native_wide_projective_draw() { return 0; }

int s_native_wide_projection_correction = 0;
uint64_t s_native_wide_projection_vertices = 0;

void psx_mod_set_native_wide_projection_correction(int on) { s_native_wide_projection_correction = on != 0; }

uint32_t g_bg2d_host_tag = 0;

void gpu_ws_get_debug(WidescreenDebugInfo *out)
{
    if (!out)
        return;
    *out = WidescreenDebugInfo{};
    out->xnum = ws_xnum;
    out->xden = ws_xden;
    out->mode = ws_mode;
    out->native_43 = gpu_ws_present_native_43();
    out->frame = s_frame_count;
    out->bg2d_generation = g_bg2d_host_generation;
    out->last_tag_frame = uint32_t(ws_last_tag_stamp);
    out->last_3d_frame = uint32_t(ws_last_3d_stamp);
    out->gte_verts = ws_gte_prev_verts;
    out->last_world3d_frame = uint32_t(ws_last_world3d_stamp);
    out->ovh_prims = ws_ovh_prev;
    out->last_ovh_frame = uint32_t(ws_last_ovh_stamp);
}

int ws_native_wide_active() { return 0; }

int32_t ws_nw_extra() { return 0; }

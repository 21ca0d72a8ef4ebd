// widescreen: placeholder; the view is never widened, so each predicate gives its plain answer.
#include "geometry/widescreen.h"

namespace {

// The clip-edge width used until the configuration sets another.
constexpr int32_t kDefaultClipEdgeWidth = 320;

struct WidescreenState {
    int32_t ll_rank = -1;                // ordering-table rank counter; -1 = no walk
    int32_t (*display_width)() = nullptr; // the GPU's display width
};

WidescreenState s;

} // namespace

void gpu_ws_begin_linked_list() { s.ll_rank = -1; }
void gpu_ws_end_linked_list() { s.ll_rank = -1; }

void gpu_set_gp0_linked_list_node(uint32_t, uint32_t payload_words)
{
    if (payload_words == 0)
        s.ll_rank++;
}

void gpu_ws_restore_linked_list_rank(int32_t rank) { s.ll_rank = rank; }

int32_t gpu_ws_linked_list_rank() { return s.ll_rank; }
void gpu_ws_prepass_linked_list(uint32_t) {}
void gpu_ws_validate_linked_list_header(uint32_t, uint32_t) {}
void gpu_ws_validate_linked_list_node(uint32_t, uint32_t) {}

int32_t psx_ws_is_cull_bltz_site(uint32_t) { return 0; }
int32_t psx_ws_is_cull_bgez_site(uint32_t) { return 0; }
int32_t psx_ws_is_cull_bias_site(uint32_t) { return 0; }
int32_t psx_ws_is_cull_bias_lower_site(uint32_t) { return 0; }
int32_t psx_ws_is_cull_depth_site(uint32_t) { return 0; }
int32_t psx_ws_is_cull_slti_site(uint32_t) { return 0; }
int32_t psx_ws_is_cull_slti_lower_site(uint32_t) { return 0; }
int32_t psx_ws_is_cull_vxrange_site(uint32_t) { return 0; }
int32_t psx_ws_is_cull_range_site(uint32_t) { return 0; }
int32_t psx_ws_is_cull_negsub_site(uint32_t) { return 0; }
int32_t psx_ws_is_cull_plane_nx_site(uint32_t) { return 0; }
int32_t psx_ws_is_cull_xclip_load_site(uint32_t) { return 0; }
int32_t psx_ws_is_cull_clip_edge_x_load_site(uint32_t) { return 0; }
int32_t psx_ws_is_cull_branch_keep_site(uint32_t) { return 0; }
int32_t psx_ws_is_local_viewport_width_site(uint32_t) { return 0; }
int32_t psx_ws_is_backdrop_site(uint32_t) { return 0; }
int32_t psx_ws_is_signed_x_bound_site(uint32_t, uint32_t) { return 0; }

void psx_ws_note_gte_project(uint32_t) {}

int32_t psx_ws_x_margin() { return 0; }
int32_t psx_ws_masked_reject_site(uint32_t, uint32_t, uint32_t, int32_t taken) { return taken; }
int32_t psx_ws_nclip_branch(uint32_t, uint32_t, uint32_t, int32_t taken) { return taken; }
int32_t psx_ws_auto_cull_on() { return 0; }
int32_t psx_ws_is_cull_w_imm(uint32_t) { return 0; }
int32_t psx_ws_func_has_screen_cull(const uint32_t *, int32_t) { return 0; }
int32_t psx_ws_cull_bltz_at(const uint32_t *, int32_t, int32_t) { return 0; }
int32_t psx_ws_cull_bltz(int32_t value) { return value < 0; }
int32_t psx_ws_cull_bgez(int32_t value) { return value >= 0; }
int32_t psx_ws_angle_site(uint32_t, uint32_t, int32_t *) { return 0; }
uint32_t psx_ws_activation_margin() { return 0; }
uint32_t psx_ws_screen_x_bound(uint32_t imm) { return imm; }
uint32_t psx_ws_player_x_bound(uint32_t value) { return value; }
int32_t psx_ws_aspect_cone_site(CPUState *, uint32_t, uint32_t, int32_t, int32_t *) { return 0; }
int32_t psx_ws_cull_keep_site(uint32_t, uint32_t, int32_t, int32_t *) { return 0; }
int32_t psx_ws_cull_scale_site(uint32_t, uint32_t, int32_t, int32_t, int32_t *) { return 0; }
int32_t psx_ws_depth_bound(int32_t imm) { return imm; }
int32_t psx_ws_cull_slti(int32_t value, int32_t imm) { return value < imm; }
int32_t psx_ws_cull_slti_lower(int32_t value, int32_t imm) { return value < imm; }
int32_t psx_ws_cull_sltiu(uint32_t value, uint32_t imm) { return value < imm; }
int32_t psx_ws_cull_vxrange(uint32_t value, int32_t imm) { return int32_t(value) < imm; }
uint32_t psx_ws_local_viewport_width(uint32_t value) { return value; }
uint32_t psx_ws_plane_nx(uint32_t value) { return value; }
uint32_t psx_ws_xclip_bound(uint32_t value) { return value; }
int32_t psx_ws_clip_edge_x(int32_t value, int32_t) { return value; }
int32_t psx_ws_clip_edge_width() { return kDefaultClipEdgeWidth; }
uint32_t psx_ws_backdrop_x(int16_t value) { return uint32_t(uint16_t(value)); }
int32_t psx_ws_backdrop_preload() { return 0; }
uint32_t psx_ws_backdrop_value(uint32_t source, int32_t, int32_t) { return source; }
void psx_ws_backdrop_ring_note(uint32_t, int32_t, int32_t, uint32_t, uint32_t, int32_t, int32_t, uint32_t, uint32_t,
                               uint32_t)
{
}

void gpu_ws_set_auto_ui_squash(bool) {}
void gpu_ws_set_auto_ui_in_place(bool) {}
void gpu_ws_set_auto_ui_proportional(bool) {}
void gpu_ws_set_full_2d(bool) {}
void gpu_ws_set_gte_game_mode(bool) {}
void gpu_ws_set_precise_nclip(bool) {}
void gpu_ws_set_nw_hud_corners(bool) {}
void gpu_ws_set_nw_backdrop(bool) {}
void gpu_ws_set_nw_flat_backdrop(bool) {}
void gpu_ws_set_nw_phase_backdrop(bool) {}
void gpu_ws_set_clear_reveal(bool) {}
void gpu_ws_set_gameplay_state_gate(uint32_t, const uint32_t *, uint32_t) {}
void gpu_ws_set_nw_left_hud_packet_range(uint32_t, uint32_t) {}
void gpu_ws_set_nw_textured_edges(bool, int32_t) {}
void gpu_ws_set_signed_x_bound_sites(const uint32_t *, const uint32_t *, uint32_t) {}
void gpu_ws_set_cull_guard_pixels(uint32_t) {}
void gpu_ws_set_activation_guard_pixels(uint32_t) {}
void gpu_ws_set_explicit_cull_sites(const uint32_t *, uint32_t, const uint32_t *, uint32_t, const uint32_t *, uint32_t) {}
void gpu_ws_set_bias_lower_cull_sites(const uint32_t *, uint32_t) {}
void gpu_ws_set_slti_lower_cull_sites(const uint32_t *, uint32_t) {}
void gpu_ws_set_negsub_cull_sites(const uint32_t *, uint32_t) {}
void gpu_ws_set_vxrange_cull_sites(const uint32_t *, uint32_t) {}
void gpu_ws_set_depth_cull_sites(const uint32_t *, uint32_t) {}
void gpu_ws_set_plane_nx_sites(const uint32_t *, uint32_t) {}
void gpu_ws_set_xclip_load_sites(const uint32_t *, uint32_t) {}
void gpu_ws_set_branch_cull_sites(const uint32_t *, uint32_t, const uint32_t *, uint32_t, const uint32_t *, uint32_t) {}
void gpu_ws_set_clip_edge_x_load_sites(const uint32_t *, uint32_t, uint32_t) {}
void gpu_ws_set_masked_reject_sites(const uint32_t *, const uint32_t *, const uint32_t *, uint32_t) {}
void gpu_ws_set_cull_keep_sites(const uint32_t *, const uint32_t *, const int32_t *, uint32_t) {}
void gpu_ws_set_cull_scale_sites(const uint32_t *, const uint32_t *, const uint32_t *, const int32_t *, uint32_t) {}
void gpu_ws_set_angle_sites(const uint32_t *, const uint32_t *, uint32_t) {}
void gpu_ws_set_aspect_cone(const uint32_t *, const uint32_t *, const int32_t *, const uint32_t *, const uint32_t *,
                            const uint32_t *, const uint32_t *, const uint32_t *, uint32_t, uint32_t, uint32_t,
                            uint32_t, uint32_t, const uint32_t[3], const uint32_t[3], const uint32_t[3])
{
}
void gpu_ws_set_cull_imms(const uint32_t *, uint32_t, const uint32_t *, uint32_t) {}
void gpu_ws_set_auto_hooks(bool, bool) {}
void gpu_ws_bg2d_configure(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void psx_ws_set_backdrop_sites(const uint32_t *, uint32_t) {}
void gpu_ws_configure(int32_t, int32_t, uint32_t, int32_t, int32_t) {}

int32_t gpu_ws_local_view_only() { return 0; }

int32_t gpu_last_frame_vertical_split_screen() { return 0; }

int32_t gpu_ws_display_width()
{
    const int32_t width = s.display_width ? s.display_width() : 0;
    return width > 0 ? width : 320;
}

void gpu_ws_set_display_width_source(int32_t (*source)()) { s.display_width = source; }

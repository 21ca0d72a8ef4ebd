// widescreen_port: the widescreen layer as the interpreter and GPU DMA reach it.
#include "geometry/widescreen.h"

#include "runtime/core/machine.h"

namespace {

// Gathers the layer's entry points into one constant table of function pointers, through which the
// interpreter and GPU DMA call it. The first entries follow a linked-list walk, and the later ones
// test instruction sites or compute the adjusted values for them. The table holds no state of its
// own. Entries are matched by position, so they must keep the member order of PsxWidescreenPort;
// swapping two with the same signature would still compile and call the wrong function.
const PsxWidescreenPort kPort = {
    gpu_ws_begin_linked_list,
    gpu_ws_end_linked_list,
    gpu_set_gp0_linked_list_node,
    gpu_ws_restore_linked_list_rank,
    gpu_ws_prepass_linked_list,
    gpu_ws_validate_linked_list_header,
    gpu_ws_validate_linked_list_node,
    psx_ws_is_cull_bltz_site,
    psx_ws_is_cull_bgez_site,
    psx_ws_is_cull_bias_site,
    psx_ws_is_cull_bias_lower_site,
    psx_ws_is_cull_depth_site,
    psx_ws_is_cull_slti_site,
    psx_ws_is_cull_slti_lower_site,
    psx_ws_is_cull_vxrange_site,
    psx_ws_is_cull_range_site,
    psx_ws_is_cull_negsub_site,
    psx_ws_is_cull_plane_nx_site,
    psx_ws_is_cull_xclip_load_site,
    psx_ws_is_cull_clip_edge_x_load_site,
    psx_ws_is_cull_branch_keep_site,
    psx_ws_is_local_viewport_width_site,
    psx_ws_is_backdrop_site,
    psx_ws_is_signed_x_bound_site,
    psx_ws_x_margin,
    psx_ws_masked_reject_site,
    psx_ws_nclip_branch,
    psx_ws_auto_cull_on,
    psx_ws_is_cull_w_imm,
    psx_ws_func_has_screen_cull,
    psx_ws_cull_bltz_at,
    psx_ws_cull_bltz,
    psx_ws_cull_bgez,
    psx_ws_angle_site,
    psx_ws_activation_margin,
    psx_ws_screen_x_bound,
    psx_ws_player_x_bound,
    psx_ws_aspect_cone_site,
    psx_ws_cull_keep_site,
    psx_ws_cull_scale_site,
    psx_ws_depth_bound,
    psx_ws_cull_slti,
    psx_ws_cull_slti_lower,
    psx_ws_cull_sltiu,
    psx_ws_cull_vxrange,
    psx_ws_local_viewport_width,
    psx_ws_plane_nx,
    psx_ws_xclip_bound,
    psx_ws_clip_edge_x,
    psx_ws_clip_edge_width,
    psx_ws_backdrop_x,
    psx_ws_backdrop_preload,
    psx_ws_backdrop_value,
    psx_ws_backdrop_ring_note,
};

} // namespace

// The table has static storage, so the pointer stays valid for the whole run and must not be
// freed.
const PsxWidescreenPort *widescreen_machine_port() { return &kPort; }

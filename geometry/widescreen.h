// widescreen: the widescreen layer: per-site predicates the interpreter consults, the linked-list
// hooks of GPU DMA and the setters through which start-up hands over the configuration. Only the
// least form exists yet: the view is never widened, so every predicate answers its inactive value
// and the setters keep nothing. Main thread only.
#pragma once

#include <cstdint>

#include "runtime/core/psx_abi.h"

extern int32_t g_ws_bd_from_interp; // set by the interpreter's backdrop rewrite
extern uint32_t g_ws_backdrop_lo;
extern uint32_t g_ws_backdrop_hi;
// Nonzero while any site predicate or the backdrop preload may give other than its plain answer; the
// interpreter asks the predicates only then, so that non-site instructions pay one flag test.
extern int32_t g_ws_interp_sites_live;

// ---- Linked-list hooks (GPU DMA) ----
void gpu_ws_begin_linked_list();
void gpu_ws_end_linked_list();
void gpu_set_gp0_linked_list_node(uint32_t node_addr, uint32_t payload_words);
void gpu_ws_restore_linked_list_rank(int32_t rank);
void gpu_ws_prepass_linked_list(uint32_t start_addr);
void gpu_ws_validate_linked_list_header(uint32_t node_addr, uint32_t header);
void gpu_ws_validate_linked_list_node(uint32_t node_addr, uint32_t payload_words);

// ---- Site predicates: 1 when pc's physical address is a configured site ----
int32_t psx_ws_is_cull_bltz_site(uint32_t pc);
int32_t psx_ws_is_cull_bgez_site(uint32_t pc);
int32_t psx_ws_is_cull_bias_site(uint32_t pc);
int32_t psx_ws_is_cull_bias_lower_site(uint32_t pc);
int32_t psx_ws_is_cull_depth_site(uint32_t pc);
int32_t psx_ws_is_cull_slti_site(uint32_t pc);
int32_t psx_ws_is_cull_slti_lower_site(uint32_t pc);
int32_t psx_ws_is_cull_vxrange_site(uint32_t pc);
int32_t psx_ws_is_cull_range_site(uint32_t pc);
int32_t psx_ws_is_cull_negsub_site(uint32_t pc);
int32_t psx_ws_is_cull_plane_nx_site(uint32_t pc);
int32_t psx_ws_is_cull_xclip_load_site(uint32_t pc);
int32_t psx_ws_is_cull_clip_edge_x_load_site(uint32_t pc);
int32_t psx_ws_is_cull_branch_keep_site(uint32_t pc);
int32_t psx_ws_is_local_viewport_width_site(uint32_t pc);
int32_t psx_ws_is_backdrop_site(uint32_t pc);
int32_t psx_ws_is_signed_x_bound_site(uint32_t pc, uint32_t insn);

// ---- Widened decisions and values (inactive: the plain result) ----
int32_t psx_ws_x_margin();
int32_t psx_ws_masked_reject_site(uint32_t pc, uint32_t insn, uint32_t value, int32_t taken);
int32_t psx_ws_nclip_branch(uint32_t pc, uint32_t insn, uint32_t value, int32_t taken);
int32_t psx_ws_auto_cull_on();
int32_t psx_ws_is_cull_w_imm(uint32_t imm);
int32_t psx_ws_func_has_screen_cull(const uint32_t *words, int32_t count);
int32_t psx_ws_cull_bltz_at(const uint32_t *words, int32_t count, int32_t index);
int32_t psx_ws_cull_bltz(int32_t value);
int32_t psx_ws_cull_bgez(int32_t value);
int32_t psx_ws_angle_site(uint32_t pc, uint32_t insn, int32_t *out);
uint32_t psx_ws_activation_margin();
uint32_t psx_ws_screen_x_bound(uint32_t imm);
uint32_t psx_ws_player_x_bound(uint32_t value);
int32_t psx_ws_aspect_cone_site(CPUState *state, uint32_t pc, uint32_t insn, int32_t t, int32_t *out);
int32_t psx_ws_cull_keep_site(uint32_t pc, uint32_t insn, int32_t t, int32_t *out);
int32_t psx_ws_cull_scale_site(uint32_t pc, uint32_t insn, int32_t a, int32_t b, int32_t *out);
int32_t psx_ws_depth_bound(int32_t imm);
int32_t psx_ws_cull_slti(int32_t value, int32_t imm);
int32_t psx_ws_cull_slti_lower(int32_t value, int32_t imm);
int32_t psx_ws_cull_sltiu(uint32_t value, uint32_t imm);
int32_t psx_ws_cull_vxrange(uint32_t value, int32_t imm);
uint32_t psx_ws_local_viewport_width(uint32_t value);
uint32_t psx_ws_plane_nx(uint32_t value);
uint32_t psx_ws_xclip_bound(uint32_t value);
int32_t psx_ws_clip_edge_x(int32_t value, int32_t width);
int32_t psx_ws_clip_edge_width();
uint32_t psx_ws_backdrop_x(int16_t value);
int32_t psx_ws_backdrop_preload();
uint32_t psx_ws_backdrop_value(uint32_t source, int32_t kind_is_2, int32_t param);
void psx_ws_backdrop_ring_note(uint32_t pc, int32_t kind, int32_t param, uint32_t source, uint32_t result,
                               int32_t s7, int32_t camera, uint32_t flags, uint32_t s4, uint32_t s0);

// ---- Configuration setters (start-up, once before the main loop) ----
void gpu_ws_set_auto_ui_squash(bool on);
void gpu_ws_set_auto_ui_in_place(bool in_place);
void gpu_ws_set_auto_ui_proportional(bool proportional);
void gpu_ws_set_full_2d(bool on);
void gpu_ws_set_gte_game_mode(bool on);
void gpu_ws_set_precise_nclip(bool on);
void gpu_ws_set_nw_hud_corners(bool on);
void gpu_ws_set_nw_backdrop(bool on);
void gpu_ws_set_nw_flat_backdrop(bool on);
void gpu_ws_set_nw_phase_backdrop(bool on);
void gpu_ws_set_clear_reveal(bool on);
void gpu_ws_set_gameplay_state_gate(uint32_t address, const uint32_t *values, uint32_t count);
void gpu_ws_set_nw_left_hud_packet_range(uint32_t lo, uint32_t hi);
void gpu_ws_set_nw_textured_edges(bool on, int32_t scale);
void gpu_ws_set_signed_x_bound_sites(const uint32_t *addresses, const uint32_t *expected, uint32_t count);
void gpu_ws_set_cull_guard_pixels(uint32_t pixels);
void gpu_ws_set_activation_guard_pixels(uint32_t pixels);
void gpu_ws_set_explicit_cull_sites(const uint32_t *bias, uint32_t bias_n, const uint32_t *slti, uint32_t slti_n,
                                    const uint32_t *range, uint32_t range_n);
void gpu_ws_set_bias_lower_cull_sites(const uint32_t *sites, uint32_t count);
void gpu_ws_set_slti_lower_cull_sites(const uint32_t *sites, uint32_t count);
void gpu_ws_set_negsub_cull_sites(const uint32_t *sites, uint32_t count);
void gpu_ws_set_vxrange_cull_sites(const uint32_t *sites, uint32_t count);
void gpu_ws_set_depth_cull_sites(const uint32_t *sites, uint32_t count);
void gpu_ws_set_plane_nx_sites(const uint32_t *sites, uint32_t count);
void gpu_ws_set_xclip_load_sites(const uint32_t *sites, uint32_t count);
void gpu_ws_set_branch_cull_sites(const uint32_t *bltz, uint32_t bltz_n, const uint32_t *bgez, uint32_t bgez_n,
                                  const uint32_t *branch_keep, uint32_t branch_keep_n);
void gpu_ws_set_clip_edge_x_load_sites(const uint32_t *sites, uint32_t count, uint32_t edge_width);
void gpu_ws_set_masked_reject_sites(const uint32_t *addresses, const uint32_t *expected, const uint32_t *reject_masks,
                                    uint32_t count);
void gpu_ws_set_cull_keep_sites(const uint32_t *addresses, const uint32_t *expected, const int32_t *results,
                                uint32_t count);
void gpu_ws_set_cull_scale_sites(const uint32_t *addresses, const uint32_t *expected, const uint32_t *operands,
                                 const int32_t *half_extents, uint32_t count);
void gpu_ws_set_angle_sites(const uint32_t *addresses, const uint32_t *expected, uint32_t count);
void gpu_ws_set_aspect_cone(const uint32_t *addresses, const uint32_t *expected, const int32_t *cosine_thresholds,
                            const uint32_t *object_regs, const uint32_t *x_regs, const uint32_t *z_regs,
                            const uint32_t *y_regs, const uint32_t *queue_guards, uint32_t count,
                            uint32_t forward_addr, uint32_t object_type_offset, uint32_t hysteresis_pixels,
                            uint32_t queue_reserve, const uint32_t queue_count_addrs[3],
                            const uint32_t queue_capacities[3], const uint32_t queue_type_masks[3]);
void gpu_ws_set_cull_imms(const uint32_t *screen_w_imms, uint32_t w_n, const uint32_t *screen_h_imms, uint32_t h_n);
void gpu_ws_set_auto_hooks(bool auto_screen_x, bool auto_backdrop);
void gpu_ws_bg2d_configure(uint32_t layer_base, uint32_t ring_base, uint32_t map_size_addr, uint32_t layer_stride_addr,
                           uint32_t ring_cols, uint32_t layer_count, uint32_t layer_struct_stride,
                           uint32_t packet_cap);
void psx_ws_set_backdrop_sites(const uint32_t *x_sites, uint32_t count);
void gte_ws_configure_dome_sites(const uint32_t *call_sites, uint32_t count);

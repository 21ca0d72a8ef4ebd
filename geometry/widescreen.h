// widescreen: the widescreen layer: the mode and its ratio, the margin every widened test uses, the
// per-frame decision between a widened and a native 4:3 frame, the per-site predicates the
// interpreter and overlay shards consult, the aspect cone and angle widening, the native-wide
// surface, the linked-list hooks of GPU DMA and the setters through which start-up hands over the
// configuration, the primitive tags, the ordering-table pre-pass with automatic UI, background
// views and the backdrop, the draw-time transforms and the debug read-outs. Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/core/machine.h"

// The widescreen layer as the interpreter and GPU DMA reach it. Start-up registers
// it in the core's tables (runtime/core/machine.h).
struct PsxWidescreenPort;
const PsxWidescreenPort *widescreen_machine_port();

// The interpreter's flags (machine.h): g_ws_bd_from_interp, g_ws_backdrop_lo and g_ws_backdrop_hi are
// set by its backdrop rewrite; g_ws_interp_sites_live is nonzero while any site predicate or the
// backdrop preload may give other than its plain answer, so that non-site instructions pay one test.

// ---- Linked-list hooks (GPU DMA) ----
void gpu_ws_begin_linked_list();
void gpu_ws_end_linked_list();
void gpu_set_gp0_linked_list_node(uint32_t node_addr, uint32_t payload_words);
void gpu_ws_restore_linked_list_rank(int32_t rank);
// Empty nodes passed in the current walk; -1 outside a walk.
int32_t gpu_ws_linked_list_rank();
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

// GTE activity: vertices projected by one RTPS (1) or RTPT (3), for the scene classifier.
void psx_ws_note_gte_project(uint32_t vertices);

// ---- Widened decisions and values (inactive: the plain result) ----
int32_t psx_ws_x_margin();
int32_t psx_ws_masked_reject_site(uint32_t pc, uint32_t insn, uint32_t value, int32_t taken);
int32_t psx_ws_nclip_branch(uint32_t pc, uint32_t insn, uint32_t value, int32_t taken);
// Native-wide NCLIP sites (mod services): branches on an NCLIP result that the precise sign decides
// while the picture is widened. A list over 256 sites or with an instruction other than BLTZ, BGEZ,
// BLEZ or BGTZ is refused whole (0, told on standard error); the previous-site call flags a listed
// site to use the NCLIP before the last one (0 for an unlisted site).
int32_t psx_mod_set_native_wide_nclip_sites(const uint32_t *addresses, const uint32_t *insns, int32_t count);
int32_t psx_mod_set_native_wide_nclip_previous_site(uint32_t address, uint32_t insn);
uint64_t gpu_ws_native_wide_nclip_rescues();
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
// Tagged packets shift with the HUD too while a sprite anchor address is set; returns the flag.
int gpu_ws_set_nw_hud_tag_rects(int on);
// The renderer fills the backdrop flat.
int gpu_ws_nw_flat_backdrop_enabled();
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

// ---- GPU-facing queries and per-frame state (inactive: widescreen off, no tag matches) ----
// Records the GPU reads or resets directly; their layouts are the layer's own.
struct WsBackdropExtent {
    int32_t frame;          // frame the tracker belongs to
    int32_t active;         // tracking this frame
    int32_t pending;        // evaluation pending
    int32_t view_w;         // view width
    int32_t disp_h;         // display height
    int32_t side_offset;    // native-wide side offset
    int32_t origin_x;       // x of column 0
    int32_t cols;           // 8-pixel columns tracked
    int32_t bands;          // row bands
    int32_t band_h;         // rows per band
    int32_t min;            // leftmost x seen
    int32_t max;            // rightmost x seen
    uint32_t counter;       // rectangles recorded
    uint32_t coverage[1024]; // per column: bands covered
    uint32_t closing[19];   // statistics of the last evaluation
};
static_assert(sizeof(WsBackdropExtent) == 4224, "backdrop tracker layout");

struct WsRepeatRectTag {
    uint32_t address; // packet address & 0x1FFFFFFF
    uint32_t frame;   // frame it was tagged in
    uint32_t period;  // strip period in pixels
    uint8_t in_use;
    uint8_t pad0[3];
    uint32_t words; // packet word count
    uint32_t pad1;
    uint64_t hash; // FNV-1a of the packet words, then the word count
};
static_assert(sizeof(WsRepeatRectTag) == 32, "repeat tag layout");

// A GPU command's word count and FNV-1a digest, so a tag or a candidate is honoured only while the
// packet at its address still holds the same command.
struct WsPacketGuard {
    uint32_t word_count;
    uint64_t digest;
};

// One slot of the HUD-anchor, background, reveal-clear and screen-mask tag tables.
struct WsTagEntry {
    uint32_t key;   // packet key of the command's first word
    uint32_t frame; // frame of the last tagging
    int8_t side;    // -1 left, 0 centre, +1 right
    uint8_t used;
    WsPacketGuard guard;
};
static_assert(sizeof(WsTagEntry) == 32, "tag entry layout");

// One slot of the screen-tag table (no used flag: key 0 is an empty slot).
struct WsScreenTag {
    uint32_t key;   // packet key of the ordering-table node, or of the command for sprite tags
    uint32_t frame;
    int32_t anchor;       // pivot x the packet is scaled about
    int32_t strip_period; // tiled strip: width of the whole pattern
    int32_t strip_tile;   // tiled strip: width of one tile
    uint32_t guarded;     // 0 for sprite tags
    uint32_t word_count;
    uint64_t digest;
    int32_t stretch_x0, stretch_x1; // stretched span (x0 < x1), else both 0
    int32_t left_pivot, right_pivot;
};
static_assert(sizeof(WsScreenTag) == 56, "screen tag layout");

struct WsRadialMaskTag {
    uint32_t key, frame;
    uint8_t flag, used;
    uint16_t zero16;
    uint32_t zero32;
    uint32_t word_count;
    uint64_t digest;
    float scale; // 1..64
};
static_assert(sizeof(WsRadialMaskTag) == 40, "radial tag layout");

struct WsPrimitiveRole {
    uint32_t key, frame;
    int8_t hud_side; // -1, 0, +1
    uint8_t world;   // 1: world geometry
};
static_assert(sizeof(WsPrimitiveRole) == 12, "role layout");

struct WsTagStats {
    uint64_t calls, refused, hits, stale, mismatched;
    uint32_t last_tag_frame, last_hit_frame;
};

// A UI candidate found by the linked-list pre-pass.
struct WsUiCandidate {
    uint32_t key;      // appearance key
    int32_t x, w, y, h; // x relative to the local viewport's left edge
    int32_t anchor_x;  // from grouping, including the viewport's left edge
    int32_t root;      // group root's index after grouping
    uint32_t src;      // packet key of the command's first word
    uint16_t rank;     // ordering-table rank of its node
    int32_t y0, h0;    // as extracted
    uint8_t op;
    uint8_t full_width_area; // drawn with a draw area at least the display's width
    uint8_t shared;          // split-screen shared HUD item
    uint8_t loose;           // triangle, or quad not an axis-aligned rectangle
    int32_t anchor_y;
    WsPacketGuard guard;
};
using WsUiPrepassEntry = WsUiCandidate;

// One node of the pre-pass's index of the ordering table.
struct WsUiNode {
    uint32_t key, header, word_count;
    uint64_t digest;
};
static_assert(sizeof(WsUiNode) == 24, "node record layout");

struct WsCensusRecord {
    uint32_t frame;
    uint32_t src_addr;
    uint16_t cam_x;
    uint16_t cam_y;
    int16_t x;
    int16_t y;
    int16_t xmin;
    int16_t xmax;
    uint16_t base_x;
    uint8_t opcode;
    uint8_t tagged;
};

constexpr uint32_t kWsTagEntries = 4096;     // entries of each 32-byte tag table
constexpr uint32_t kWsRadialEntries = 256;   // 40-byte radial screen-mask entries
constexpr uint32_t kWsRepeatEntries = 256;
constexpr uint32_t kWsUiPrepassCap = 2048;
constexpr uint32_t kWsUiPrepassNodeCap = 8192;
constexpr uint32_t kWsCensusRecords = 2097152;

extern int ws_mode; // 0 off, 1 projection, 2 native-wide
extern int ws_xnum;
extern int ws_xden;
extern int ws_clear_reveal;
extern int ws_hud_sprt;
extern int ws_precise_nclip_cfg;
extern uint32_t ws_view_camera_addr, ws_view_min_addr, ws_view_max_addr, ws_view_active_addr;
extern uint32_t ws_nw_left_hud_packet_lo, ws_nw_left_hud_packet_hi;
extern int ws_local_viewport_cfg;
extern uint32_t ws_local_viewport_state_addr;
extern uint32_t ws_local_viewport_state_values[16];
extern uint32_t ws_local_viewport_state_value_count;
extern uint32_t g_bg2d_host_base, g_bg2d_host_size, g_bg2d_host_generation;
extern int32_t g_ws_bd_stretch_on, g_ws_bd_stretch_pct;

extern WsScreenTag ws_tags[kWsTagEntries];
extern WsTagEntry ws_hud_anchor_tags[kWsTagEntries];
extern WsTagEntry ws_background_tags[kWsTagEntries];
extern WsTagEntry ws_reveal_clear_tags[kWsTagEntries];
extern WsTagEntry ws_screen_mask_tags[kWsTagEntries];
extern WsRadialMaskTag ws_radial_screen_mask_tags[kWsRadialEntries];
extern WsRepeatRectTag ws_repeat_rect_tags[kWsRepeatEntries];
extern WsPrimitiveRole ws_primitive_roles[kWsTagEntries];
extern uint32_t ws_background_tags_used;
extern uint32_t ws_background_tag_frame;
extern WsUiPrepassEntry ws_ui_prepass[kWsUiPrepassCap];
extern uint32_t ws_ui_prepass_count;
extern WsUiNode ws_ui_prepass_nodes[kWsUiPrepassNodeCap];
extern uint32_t ws_ui_prepass_node_count;
extern uint16_t ws_ui_prepass_rank;
extern int ws_auto_ui_dense;
extern int ws_shared_ui_copy;

extern int ws_census_on;
extern WsCensusRecord *ws_census;
extern uint64_t ws_census_seq;

extern uint32_t s_bg_phase_frame;
extern int s_bg_phase_over;
extern uint8_t ws_scene_latch[16];
extern WsBackdropExtent ws_bdx;
extern int32_t ws_last_gte_stamp, ws_last_3d_stamp, ws_last_tag_stamp, ws_sust_world3d_stamp;
extern int32_t ws_last_world3d_stamp, ws_sust_ovh_stamp, ws_last_ovh_stamp;
extern int32_t ws_ovh_frame, ws_gte_frame;
extern uint32_t ws_ovh_prev, ws_ovh_count, ws_gte_prev_verts, ws_gte_count;
extern uint32_t s_ws_scene_hold[4];
extern int32_t s_ws_fmv_frame_cache;
extern int s_ws_fmv_cached;

int gpu_ws_present_native_43();
uint32_t ws_bg2d_host_packet();
int ws_tagged_world_primitive();
int psx_ws_prim_is_tagged();
int psx_ws_prim_in_backdrop();
void ws_view_current(int32_t view[5]);
void ws_view_packet(int32_t view[5]);
int ws_local_viewport_layout(int32_t *left_x, int32_t *width, int32_t *wide_width, int32_t *side_offset);
int32_t ws_disp_w();
int32_t ws_nw_configured_offset();
int32_t draw_area_wide_x_margin();
void ws_nw_sync_target();
int32_t ws_nw_hud_shift(int32_t x, int32_t width);
void ws_nw_hud_shift_vertices(int32_t *xs, int count);
int ws_auto_ui_transform_part(int32_t *xs, int32_t *ys, int count);
void ws_auto_ui_transform_quad(int32_t *xs, int32_t *ys);
void ws_screen_transform_quad(int32_t *xs);
// Stretches a textured backdrop quad (x and texture u of its four vertices) over the revealed columns.
void ws_nw_backdrop_stretch_quad(int32_t *xs, const int32_t *us);
int ws_nw_radial_mask_transform(int32_t *xs, int32_t *ys);
int ws_auto_ui_transform_rect(int32_t *x, int32_t *y, int32_t *w, int32_t *h);
const WsUiCandidate *ws_auto_ui_item();
int32_t ws_sprt_fixed_transform(int32_t *x, int32_t *y, int32_t size, int32_t *h);
void ws_expand_fullscreen_rect(int32_t *x, int32_t y, int32_t *w, int32_t h);
int ws_axis_aligned_quad(const int32_t *xs, const int32_t *ys);
int ws_tagged_anchor(int32_t *anchor);
// The fresh, guarded screen tag of the current packet; null outside projection mode.
const WsScreenTag *ws_screen_tag();
int ws_explicit_hud_anchor(int32_t *side);
int ws_hud_anchor_lookup_result(const void *table, uint32_t key, int32_t words, uint32_t frame, int32_t *out);
void prim_sx_extent(uint8_t opcode, int32_t *xmin, int32_t *xmax);
void ws_bdx_rect(int32_t left, int32_t top, int32_t right, int32_t bottom);
void ws_bdx_evaluate();
// In native-wide mode with projection correction on, a textured polygon (the current GP0 command) with
// a vertex beyond the GPU's reach is drawn from the projections PGXP recorded for its vertex words,
// through the renderer's projected triangles; 1 when it was drawn so, 0 when the GPU draws it.
int native_wide_projective_draw();
// Native-wide projection correction: oversize triangles and saturated x rescued from precise values.
extern int s_native_wide_projection_correction;
extern uint64_t s_native_wide_projection_vertices; // rescued vertices
void psx_mod_set_native_wide_projection_correction(int on);
// First of the host background arena's two tag values (the second is this plus 1).
extern uint32_t g_bg2d_host_tag;

// ---- Primitive tags (mods and guest-code callbacks; a tag made in frame f holds in f .. f+2) ----
// Each takes the guest address of the packet's ordering-table node (its command starts 4 bytes
// further) and returns 1 when it stored the tag, 0 when it refused (silently; nothing changes).
int gpu_ws_tag_hud_prim(uint32_t node, int32_t side);
int gpu_ws_tag_background_prim(uint32_t node);
int gpu_ws_tag_black_reveal_rect(uint32_t node);
int gpu_ws_tag_repeat_rect(uint32_t node, uint32_t period);
int gpu_ws_tag_screen_mask_quad(uint32_t node);
int gpu_ws_tag_radial_screen_mask_quad(uint32_t node, float scale);
int gpu_ws_tag_screen_prim(uint32_t node, int32_t anchor);
int gpu_ws_tag_tiled_strip(uint32_t node, int32_t anchor, int32_t period, int32_t tile);
int gpu_ws_tag_stretched_prim(uint32_t node, int32_t x0, int32_t x1, int32_t left_pivot, int32_t right_pivot);
int gpu_ws_tag_hud_primitive(uint32_t node, int32_t side);
int gpu_ws_tag_world_primitive(uint32_t node, int32_t world);
// Sprite tag from guest code: the packet at a0, pivot x from the word at the configured anchor address.
int psx_ws_sprite_tag(CPUState *cpu);
// Digest of a command's words (FNV-1a 64 over their bytes, then the count).
WsPacketGuard ws_prepass_packet_guard(const uint32_t *words, uint32_t count);
int gpu_ws_background_stretch_active();
int gpu_ws_background_requires_full_composite();
void gpu_ws_get_tag_stats(WsTagStats *hud, WsTagStats *background);
int ws_explicit_cmp_u32(const void *a, const void *b);
// Empties every tag table and the tag counters (GPU reset, savestate load).
void gpu_ws_clear_tag_tables();

// ---- Automatic UI (pre-pass results and grouping) ----
// Anchors every item: x by thirds of W (or its own group's centre in place), root = group root.
void ws_ui_group_assign(WsUiCandidate *items, uint32_t count, int32_t W, int dense, int in_place);
int32_t ws_ui_anchor_for_bounds(int32_t x, int32_t w, int32_t W);
double ws_auto_ui_size();
int32_t ws_ui_x(int32_t x, int32_t pivot, double s);
int32_t ws_shared_ui_delta();
int ws_projection_hud_anchor(int32_t *pivot);
// Pre-pass counters: rejections by reason (opcode, not axis-aligned, degenerate, too big,
// capacity, rank, stale, backing panels kept, enclosed parts kept) and stale reasons 1..5.
struct WsUiPrepassStats {
    uint32_t reject[9];
    uint32_t stale_why[5];
    uint32_t stale_addr;
    uint32_t generation;
    uint64_t candidates, transforms;
};
void gpu_ws_ui_prepass_stats(WsUiPrepassStats *out);
// The auto-UI groups and the backdrop ring as JSON object members (no braces); returns the length.
int32_t psx_ws_ui_groups_json(char *buffer, int32_t size);
int32_t psx_ws_backdrop_ring_json(char *buffer, int32_t size);
// The debug snapshot as JSON object members under the debug server's reply names.
int32_t gpu_ws_debug_json(char *buffer, int32_t size);

// ---- Background views, column streaming and the backdrop (native-wide) ----
// Pixels revealed left and right, the view's shift and its padding on each side.
struct WsView {
    int32_t left, right, shift, pad_left, pad_right;
};
int gpu_ws_bg2d_set_parent_links(int on);
// Host packet arena: kept only when 32-byte aligned and at least 32 bytes, else off.
void gpu_ws_bg2d_set_host_arena(uint32_t address, uint32_t size);
void gpu_ws_bg2d_begin_view_layer(int32_t index, uint32_t address, uint32_t independent_mask);
void gpu_ws_bg2d_end_view_layer(int32_t index, uint32_t address);
// The layer's view; returns the view width (0 when not native-wide or wider than 384).
int32_t gpu_ws_bg2d_get_view(int32_t layer, WsView *out);
// Streamer callbacks (guest-code site rewrites): identity outside a native-wide streamed frame.
uint32_t psx_ws_bg2d_cols(uint32_t native_cols);
uint32_t psx_ws_bg2d_startcol(uint32_t column, uint32_t mask);
int32_t psx_ws_bg2d_startx(int32_t x);
int32_t psx_ws_bg2d_stream_left(int32_t x);
int32_t psx_ws_bg2d_stream_right(int32_t x);
int32_t psx_ws_bg2d_undercap(int32_t count, int32_t cap);
uint32_t psx_ws_telk_bg_cols(uint32_t native_cols);
uint32_t psx_ws_telk_bg_startcol(uint32_t column);
int32_t psx_ws_telk_bg_startx(int32_t x);
int32_t psx_ws_telk_bg_stream_left(int32_t x);
int32_t psx_ws_telk_bg_stream_right(int32_t x);
int32_t psx_ws_telk_bg_undercap(int32_t count);
uint32_t psx_ws_telk_bg_bufbase(uint32_t value);
void psx_ws_telk_bg_stage_init();
int gpu_ws_telk_set_freshfix(int on);
int gpu_ws_telk_freshfix_get();
uint32_t gpu_ws_telk_refill_cols();
// Ring entries compared with the map; the number that differ goes to mismatches_out.
uint32_t gpu_ws_telk_validate(uint32_t *mismatches_out);
// Writes (write 1) or compares one tile column of the ring: 1 done, 2 outside the map, 0 unconfigured.
int bg2d_fill_column(int32_t layer, int32_t x, int32_t y, int32_t x_ref, int write, uint32_t *compared,
                     uint32_t *mismatches);
void gpu_ws_set_adaptive_backdrop_preload(bool on);
void ws_bg_phase_note(int32_t value);
// Debug gate of the backdrop decision: mode 0 off, 1..8 (source range, CLUT, texpage, tagged ...).
void gpu_ws_set_backdrop_debug_gate(int32_t mode, int32_t lo, int32_t hi, uint32_t clut);
// The gate as set, the matches of the last presented frame, and the source range of the backdrop
// queries of the current frame.
struct WsBackdropDebugGate {
    int32_t mode, lo, hi;
    uint32_t clut, matched, matched_tagged, src_lo, src_hi;
};
void gpu_ws_backdrop_debug_gate(WsBackdropDebugGate *out);
// The backdrop preload margin: -2 adaptive, other negatives whole rows, 0 off, positive columns.
void gpu_ws_set_backdrop_margin(int32_t mode);
int32_t gpu_ws_backdrop_margin();
void psx_ws_dbg_gate_frame_snapshot();

// ---- Census of drawn primitives ----
int gpu_ws_census_set(int on);
uint64_t gpu_ws_census_seq();
// The CSV of the recorded primitives of frames first..last (a header line, then a row each): the
// rows, or -1 (out empty) when nothing was ever recorded.
int64_t gpu_ws_census_csv(uint32_t first, uint32_t last, std::string &out);

// Aspect-cone and angle-site statistics.
struct WsAspectConeCounters {
    uint64_t calls, identity_43, vanilla_keep, visible_keep, guard_keep, hysteresis_keep, outside_reject,
        queue_reject;
    uint32_t queue_highwater[3];
};
struct WsAngleStats {
    uint64_t calls, identity_43;
    int32_t max_vanilla, max_widened;
};

// ---- Host frame's view of the widescreen layer ----
// The leading fields of the widescreen debug snapshot, the ones the host frame's present record
// takes; further fields join when the snapshot is complete.
struct WidescreenDebugInfo {
    int32_t configured;        // widening ratio is not 1
    int32_t active;            // configured and not presented at native 4:3
    int32_t game_mode;         // the frame counts as gameplay
    int32_t native_43;         // gpu_ws_present_native_43
    int32_t x_margin;          // widening margin
    int32_t activation_margin; // margin plus the activation guard, 0 without a margin
    int32_t xnum, xden;        // widening ratio
    int32_t mode;              // ws_mode
    int32_t nw_extra;          // twice the per-side offset when native-wide and widened
    int32_t view_anchor;       // the camera view applies
    uint64_t frame;            // host frame counter
    uint32_t bg2d_generation;
    uint32_t last_tag_frame;   // frame of the last sprite tag
    uint32_t last_3d_frame;
    uint32_t gte_verts;        // GTE projections of the previous frame
    uint32_t last_world3d_frame;
    uint32_t ovh_prims;        // polygons overhanging the display in the previous frame
    uint32_t last_ovh_frame;
    int32_t view[5];           // left reveal, right reveal, shift, left pad, right pad
    int32_t auto_ui_squash, auto_ui_in_place, auto_ui_dense;
    int32_t ui_rank;           // rank the pre-pass kept, -1 for none
    uint64_t ui_candidates, ui_transforms;
    WsAspectConeCounters cone;
    WsAngleStats angle;
    // Backdrop coverage probe: veto, the last evaluation and its results, the counters.
    int32_t backdrop_veto;
    uint32_t eval_frame, rects, last_short;
    int32_t full, is_short, x_min, x_max, reveal;
    uint32_t canon_pct, left_pct, right_pct;
    uint64_t evaluations, short_frames;
};
// Fills the snapshot; null does nothing.
void gpu_ws_get_debug(WidescreenDebugInfo *out);
// 1 while native-wide rendering applies to the picture.
int ws_native_wide_active();
// Extra columns of a native-wide picture beyond the display width.
int32_t ws_nw_extra();

// ---- Display-aspect configuration ----
// Aspect num:den (0 or less: 4:3), anchor address, HUD-sprite flag and mode (0 off, 1 projection:
// the GTE squeezes x by 4*den : 3*num, 2 native-wide: the GPU draws into side columns).
void gpu_ws_configure(int32_t num, int32_t den, uint32_t anchor, int32_t hud_sprt, int32_t mode);
// Non-zero when the layer renders a local view only.
int32_t gpu_ws_local_view_only();
// Non-zero when the last frame was a vertical split screen.
int32_t gpu_last_frame_vertical_split_screen();
// Width of the picture the host shows: the local viewport's when one applies (never in this
// placeholder), else the display width, 320 when the display reports none.
int32_t gpu_ws_display_width();
// Where the layer reads the GPU's display width (the GPU sits above this layer); start-up installs
// it. Null, or a source answering 0, reads as no display.
void gpu_ws_set_display_width_source(int32_t (*source)());

// ---- What the layer reads of the GPU and the movie decoder (both sit above it) ----
// Start-up fills it (app/machine.cpp); until then the display reads as blanked, no drawing area,
// no movie, and the renderer calls do nothing.
struct WsDisplay {
    int32_t x, y, width, height, depth24, disabled;
};
// A vertex of a triangle in homogeneous coordinates: screen position in pixels (drawing offset
// included) times w, w, texel coordinates, colour 0..1.
struct WsProjectedVertex {
    double xw, yw, w, u, v, r, g, b;
};
struct WsMachineHooks {
    void (*display)(WsDisplay *out);
    void (*draw_area)(int32_t *left, int32_t *top, int32_t *right, int32_t *bottom);
    int (*fb_listed)(uint32_t x);                       // a framebuffer x origin the GPU has seen
    void (*split_ages)(int32_t *left, int32_t *right);  // frames since each half of a split was drawn
    int32_t (*texture_correction)();                    // perspective texture correction is on
    int (*movie_recent)(uint32_t frames);               // the MDEC decoded within that many frames
    void (*wide_configure)(int32_t width, int32_t offset);
    void (*wide_set_view)(int32_t narrow, int32_t shift, int32_t pad_left, int32_t pad_right);
    void (*wide_set_target)(int32_t base_x);
    void (*wide_disable_target)();
    // The GP0 command being executed: its first word's guest address (0xFFFFFFFF when it did not
    // come from guest memory), its word count (0 when none) and its words (at most 16).
    void (*packet)(uint32_t *source, int32_t *words, const uint32_t **buffer);
    void (*draw_offset)(int32_t *x, int32_t *y);
    // Page bits 0..8 of a textured command (x, y, semi-transparency, colour depth) become the GPU's.
    void (*set_texpage)(uint32_t page);
    // The OpenGL backend is in effect and can draw projected triangles now.
    int (*projective_supported)();
    // Draws a projected triangle with the renderer (semi -1 opaque; perspective-correct texturing
    // when perspective is non-zero).
    void (*draw_projected)(const WsProjectedVertex tri[3], uint16_t texpage, uint16_t clut_x, uint16_t clut_y,
                           int32_t raw, int32_t semi, int32_t perspective);
};
void gpu_ws_set_machine_hooks(const WsMachineHooks *hooks);

// ---- Modes and margin ----
// The margin M in guest pixels per side that every widened test uses (0: no widening in force).
// psx_ws_x_margin (declared above) returns it.
int32_t ws_game_mode();
int gpu_ws_precise_nclip_enabled();
void gpu_ws_set_margin_override(int32_t pixels);          // negative: the computed margin again
void gpu_ws_set_local_view_scope(int32_t inside);         // render passes entering (1) / leaving (0)
int32_t gpu_ws_native_wide_projection_correction(uint64_t *vertices);
int32_t gpu_pgxp_rederive_enable();
// Stored only; nothing in this build reads them.
void gpu_ws_set_view_anchor(uint32_t camera, uint32_t min, uint32_t max, uint32_t active);
int32_t gpu_ws_set_view_bounds_override(int32_t on, int32_t min, int32_t max);

// ---- Site transforms also offered to overlay shards ----
int32_t psx_ws_masked_reject(int32_t flags, int32_t mask);
int32_t psx_ws_cull_keep_result(int32_t computed, int32_t keep);
int32_t psx_ws_cull_scale(int32_t value, int32_t base);
int32_t psx_ws_cull_lui_hi(int16_t imm);
int32_t psx_ws_cull_bltz_hi(int32_t value);

// ---- Angle widening and the aspect cone ----
// Angle a (4096 per turn) whose tangent is scaled by (m + 160) / 160; 1..1023 out.
int32_t psx_ws_widen_angle_q12(int32_t angle, int32_t margin);
int32_t psx_ws_angle_widen(int32_t angle);
int32_t psx_ws_aspect_cone_contains(int32_t x, int32_t y, int32_t z, int32_t fx, int32_t fy, int32_t fz,
                                    int32_t cosine, int32_t margin);
int32_t psx_ws_aspect_cone_result(uint32_t pc, int32_t console, uint32_t object, int32_t x, int32_t y, int32_t z);
void gpu_ws_aspect_cone_counters(WsAspectConeCounters *out);
// One configured site's counters (its queue high-water marks 0): 1, or 0 when address is no site.
int32_t gpu_ws_get_aspect_cone_site_debug(uint32_t address, WsAspectConeCounters *out);
void gpu_ws_angle_stats(WsAngleStats *out);

// ---- Native-wide surface ----
int32_t ws_nw_present_width();
int32_t gpu_ws_configured_x_reveal();
int32_t gpu_ws_netplay_local_viewport_base_x();
int32_t gpu_ws_netplay_local_viewport_width();
int32_t ws_vertical_split_active();

// Puts the layer back to its start (tests): mode off, no sites, default immediates, no hooks kept.
void gpu_ws_reset_for_tests();

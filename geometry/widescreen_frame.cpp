// widescreen_frame: the widescreen layer's GPU-facing side: its per-frame records and tag tables
// (which the GPU resets and checkpoints), the hooks through which it reads the GPU and drives the
// renderer's wide surface, the native-wide offset, the split-screen local viewport, the debug
// snapshot and the ordering-table rank of GPU DMA. Main thread only.
#include <algorithm>
#include <cstring>

#include "debug/debug_server.h"
#include "geometry/widescreen.h"
#include "geometry/widescreen_internal.h"

// Keeps the layer's shared settings, frame stamps and counters and works out how wide the picture
// is. Size questions go to the split-screen layout first and fall back to the whole display, whose
// width counts as 320 when none is known. The target sync then feeds those sizes and the current
// drawing area to the renderer, choosing the base x of the wide surface or switching it off.
// Access to the GPU and renderer goes through a hook table that starts out inert, so queries give
// defined answers before start-up. A separate counter follows GPU linked lists to give packets a
// rank.
int ws_mode = 0;
// Equal numerator and denominator mean no horizontal ratio is configured; the debug snapshot
// reports this, and ws_screen_tag and ws_tagged_anchor then find nothing.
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


int ws_census_on = 0;
WsCensusRecord *ws_census = nullptr;
uint64_t ws_census_seq = 0;

uint32_t s_bg_phase_frame = 0;
int s_bg_phase_over = 0;
uint8_t ws_scene_latch[16];
WsBackdropExtent ws_bdx;
// Stamps start long ago, so the first frames count as without 3D, tags or overhang.
int32_t ws_last_gte_stamp = -1000, ws_last_3d_stamp = -1000, ws_last_tag_stamp = -1000,
        ws_sust_world3d_stamp = -1000;
int32_t ws_last_world3d_stamp = -1000, ws_sust_ovh_stamp = -1000, ws_last_ovh_stamp = -1000;
int32_t ws_ovh_frame = -1, ws_gte_frame = -1;
uint32_t ws_ovh_prev = 0, ws_ovh_count = 0, ws_gte_prev_verts = 0, ws_gte_count = 0;
uint32_t s_ws_scene_hold[4] = {0, 1, 0, 0};
int32_t s_ws_fmv_frame_cache = -1;
int s_ws_fmv_cached = 0;





// Returns 1 for a rectangle with its four vertices in any order, and 0 for slanted, flat or folded
// quads.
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
        // Bit 0 of the index means right edge and bit 1 means bottom edge. Vertices (0,0), (10,0),
        // (0,8), (10,8) set bits 0, 1, 2 and 3, giving 0xF. If two vertices share a corner, one
        // bit stays clear and the quad is refused.
        corners |= 1u << ((xs[i] == x1) + 2 * (ys[i] == y1));
    }
    return corners == 0xF;
}



int s_native_wide_projection_correction = 0;
uint64_t s_native_wide_projection_vertices = 0;


uint32_t g_bg2d_host_tag = 0x58364247u;

// Fills a snapshot from the layer's state without changing the globals shown here. The structure
// is reset first, so a reused one carries nothing over; a null pointer is ignored.
void gpu_ws_get_debug(WidescreenDebugInfo *out)
{
    if (!out)
        return;
    *out = WidescreenDebugInfo{};
    out->configured = ws_xnum != ws_xden;
    out->active = out->configured && !gpu_ws_present_native_43();
    out->game_mode = ws_game_mode();
    out->x_margin = psx_ws_x_margin();
    out->activation_margin = int32_t(psx_ws_activation_margin());
    out->nw_extra = ws_nw_extra();
    out->view_anchor = ws_view_camera_addr != 0;
    out->xnum = ws_xnum;
    out->xden = ws_xden;
    out->mode = ws_mode;
    out->native_43 = gpu_ws_present_native_43();
    out->frame = s_frame_count;
    out->bg2d_generation = g_bg2d_host_generation;
    // Stamps are signed and start at -1000, so before the first event the unsigned field reads
    // 0xFFFFFC18, not zero.
    out->last_tag_frame = uint32_t(ws_last_tag_stamp);
    out->last_3d_frame = uint32_t(ws_last_3d_stamp);
    out->gte_verts = ws_gte_prev_verts;
    out->last_world3d_frame = uint32_t(ws_last_world3d_stamp);
    out->ovh_prims = ws_ovh_prev;
    out->last_ovh_frame = uint32_t(ws_last_ovh_stamp);
    int32_t view[5];
    ws_view_current(view);
    std::memcpy(out->view, view, sizeof view);
    out->auto_ui_squash = ws_auto_ui_squash_on();
    out->auto_ui_in_place = ws_auto_ui_in_place_on();
    out->auto_ui_dense = ws_auto_ui_dense;
    // 0xFFFF stands for no rank and is reported as -1.
    out->ui_rank = ws_ui_prepass_rank == 0xFFFF ? -1 : int32_t(ws_ui_prepass_rank);
    WsUiPrepassStats st{};
    gpu_ws_ui_prepass_stats(&st);
    out->ui_candidates = st.candidates;
    out->ui_transforms = st.transforms;
    WsAspectConeCounters cone{};
    gpu_ws_aspect_cone_counters(&cone);
    out->cone = cone;
    WsAngleStats angle{};
    gpu_ws_angle_stats(&angle);
    out->angle = angle;
    // The backdrop code leaves its closing figures as an array of raw words, so the indices below
    // must stay in step with whatever fills it.
    const uint32_t *c = ws_bdx.closing;
    const uint32_t f = uint32_t(s_frame_count);
    // The veto holds for 6 frames after the frame in c[16]. The subtraction is unsigned, so it
    // still gives the right age when the frame counter wraps.
    out->backdrop_veto = c[15] && f - c[16] <= 6;
    out->eval_frame = c[0];
    out->rects = c[1];
    out->last_short = c[2];
    out->full = int32_t(c[3]);
    out->is_short = int32_t(c[4]);
    out->x_min = int32_t(c[5]);
    out->x_max = int32_t(c[6]);
    out->reveal = int32_t(c[7]);
    out->canon_pct = c[8];
    out->left_pct = c[9];
    out->right_pct = c[10];
    // 64-bit counters are kept as two words, low word first: c[11] = 5 and c[12] = 1 give
    // 4294967301.
    out->evaluations = uint64_t(c[11]) | uint64_t(c[12]) << 32;
    out->short_frames = uint64_t(c[13]) | uint64_t(c[14]) << 32;
}

int ws_native_wide_active() { return ws_mode == 2 && !gpu_ws_present_native_43(); }

uint32_t ws_anchor_addr_cfg = 0;
int ws_local_viewport_slot = 0;
int ws_local_viewport_native = 0;

// ---- Hooks ----

namespace {

void no_display(WsDisplay *out) { *out = WsDisplay{0, 0, 0, 0, 0, 1}; }
// Right and bottom are inclusive, so 0 to -1 is an empty area and fails the overlap tests in
// ws_nw_sync_target.
void no_draw_area(int32_t *l, int32_t *t, int32_t *r, int32_t *b)
{
    *l = *t = 0;
    *r = *b = -1;
}
int no_fb(uint32_t) { return 0; }
void no_split(int32_t *l, int32_t *r) { *l = *r = 1 << 30; }
int32_t no_texture_correction() { return 0; }
int no_movie(uint32_t) { return 0; }
void no_configure(int32_t, int32_t) {}
void no_view(int32_t, int32_t, int32_t, int32_t) {}
void no_target(int32_t) {}
void no_disable() {}
// Source 0xFFFFFFFF is the mark that has_source in the tag code tests, so tag queries stop before
// they build a key.
void no_packet(uint32_t *source, int32_t *words, const uint32_t **buffer)
{
    *source = 0xFFFFFFFFu;
    *words = 0;
    *buffer = nullptr;
}

void no_offset(int32_t *x, int32_t *y) { *x = *y = 0; }
void no_texpage(uint32_t) {}
int no_projective() { return 0; }
void no_projected(const WsProjectedVertex *, uint16_t, uint16_t, uint16_t, int32_t, int32_t, int32_t) {}

// The entries are matched by position, so their order must follow the members of WsMachineHooks.
const WsMachineHooks kInertHooks = {no_display, no_draw_area, no_fb,     no_split,      no_texture_correction,
                                    no_movie,   no_configure, no_view,  no_target,     no_disable,
                                    no_packet,  no_offset,    no_texpage, no_projective, no_projected};
WsMachineHooks s_hooks = kInertHooks;

struct LinkedListState {
    int32_t rank = -1;                  // ordering-table rank counter; -1 = no walk
    int32_t (*display_width)() = nullptr; // the GPU's display width
};
LinkedListState s_ll;

int32_t display_width_or_320()
{
    WsDisplay d{};
    s_hooks.display(&d);
    return d.width > 0 ? d.width : 320;
}

} // namespace

void gpu_ws_set_machine_hooks(const WsMachineHooks *hooks) { psx_port_set(s_hooks, hooks, kInertHooks); }
const WsMachineHooks &ws_hooks() { return s_hooks; }
uint32_t ws_frame() { return s_frame_count; }

// ---- Native-wide surface and the split-screen local viewport ----

int ws_local_viewport_layout(int32_t *base_x, int32_t *half_width, int32_t *wide_width, int32_t *side_offset)
{
    // The split layout needs the option, mode 2, a wide aspect, a recent split and a matching
    // state gate; without them callers use the full display.
    if (!ws_local_viewport_cfg || ws_mode != 2 || !ws_wider_than_43() || !ws_split_recent() ||
        !ws_local_gate_matches())
        return 0;
    WsDisplay d{};
    s_hooks.display(&d);
    // An odd width cannot be cut into two equal halves, so it is refused along with 24-bit,
    // disabled or empty displays.
    if (d.width < 2 || (d.width & 1) || d.height == 0 || d.depth24 || d.disabled)
        return 0;
    const int64_t w = d.width;
    const int32_t h = int32_t(w / 2);
    // Width at the configured aspect, rounded to nearest. For 320 at 16:9: (15360 + 18) / 36 =
    // 427. With h = 160, e is 267, the side offset 133 and the wide width 426, so one half gets
    // about the room of a full wide picture.
    const int32_t W = int32_t((w * 3 * ws_cfg_num + 2 * int64_t(ws_cfg_den)) / (4 * int64_t(ws_cfg_den)));
    const int32_t e = std::max(W, h) - h;
    if (base_x)
        *base_x = d.x + (ws_local_viewport_slot ? h : 0);
    if (half_width)
        *half_width = h;
    // Twice the truncated half keeps both sides equal, dropping an odd pixel.
    if (wide_width)
        *wide_width = h + 2 * (e / 2);
    if (side_offset)
        *side_offset = e / 2;
    // False when there is not even one pixel per side. The outputs are written by then, so callers
    // must go by the result, not by the values.
    return e > 1;
}

int32_t ws_nw_configured_offset()
{
    if (ws_mode != 2 || !ws_wider_than_43())
        return 0;
    int32_t ext = 0;
    if (ws_local_viewport_layout(nullptr, nullptr, nullptr, &ext))
        return ext;
    const int64_t w = display_width_or_320();
    const int64_t num = ws_cfg_num, den = ws_cfg_den;
    // Half of the added width, rounded to nearest. For 320 at 16:9: (12 * 320 + 36) / 72 = 53
    // pixels per side.
    return int32_t(((3 * num - 4 * den) * w + 4 * den) / (8 * den));
}

int32_t gpu_ws_configured_x_reveal() { return ws_nw_configured_offset(); }

// Counts both sides, 106 for an offset of 53. It falls to 0 while native 4:3 is shown, whereas the
// configured offset keeps its value.
int32_t ws_nw_extra() { return ws_native_wide_active() ? 2 * ws_nw_configured_offset() : 0; }

int32_t ws_nw_present_width()
{
    int32_t half = 0, wide = 0;
    if (ws_local_viewport_layout(nullptr, &half, &wide, nullptr))
        return wide;
    return display_width_or_320() + ws_nw_extra();
}

// Width of the picture before widening: half the display in the split layout, otherwise the full
// width.
int32_t ws_disp_w()
{
    int32_t half = 0;
    if (ws_local_viewport_layout(nullptr, &half, nullptr, nullptr))
        return half;
    return display_width_or_320();
}

// A result of 0 means either no layout or a left half at display x 0; the width function tells the
// two apart, since it returns 0 only without a layout.
int32_t gpu_ws_netplay_local_viewport_base_x()
{
    int32_t base = 0;
    return ws_local_viewport_layout(&base, nullptr, nullptr, nullptr) ? base : 0;
}

int32_t gpu_ws_netplay_local_viewport_width()
{
    int32_t wide = 0;
    return ws_local_viewport_layout(nullptr, nullptr, &wide, nullptr) ? wide : 0;
}

int32_t ws_vertical_split_active() { return ws_split_recent() && ws_local_gate_matches(); }

// The GPU calls this at every drawing-area change; while the layer has never armed the wide surface
// there is nothing to take down, so widescreen off leaves the renderer alone.
static bool s_wide_armed = false;

void ws_nw_sync_target()
{
    if (ws_mode != 2 || gpu_ws_present_native_43()) {
        // Takes the view and target down once, on the first call after leaving native-wide
        // drawing.
        if (s_wide_armed) {
            s_hooks.wide_set_view(0, 0, 0, 0);
            s_hooks.wide_disable_target();
            s_wide_armed = false;
        }
        return;
    }
    s_wide_armed = true;
    s_hooks.wide_configure(ws_nw_present_width(), ws_nw_configured_offset());
    int32_t left, top, right, bottom;
    s_hooks.draw_area(&left, &top, &right, &bottom);
    WsDisplay d{};
    s_hooks.display(&d);
    int32_t base = 0, half = 0;
    // Overlap test between the inclusive drawing area and the half-open range from base to base +
    // half.
    if (ws_local_viewport_layout(&base, &half, nullptr, nullptr) && half > 0 && d.height > 0 && left < base + half &&
        right >= base && top <= bottom) {
        s_hooks.wide_set_target(base);
        return;
    }
    // With the local viewport option on, an area outside the local half gets no wide target, even
    // when it lies on the display.
    if (!ws_local_viewport_cfg) {
        if (d.width > 0 && d.height > 0 && !d.depth24 && !d.disabled && left < d.x + d.width && right >= d.x &&
            top < d.y + d.height && bottom >= d.y) {
            s_hooks.wide_set_target(d.x);
            return;
        }
        // An area off the current display can still be wide if the hook lists its left edge, which
        // then serves as the base.
        if (s_hooks.fb_listed(uint32_t(left))) {
            s_hooks.wide_set_target(left);
            return;
        }
    }
    s_hooks.wide_disable_target();
}

// ---- Linked-list hooks (GPU DMA): the ordering-table rank ----

void gpu_ws_begin_linked_list() { s_ll.rank = -1; }
// Back to -1, so commands sent outside a walk carry no rank.
void gpu_ws_end_linked_list() { s_ll.rank = -1; }

// Nodes without payload advance the rank and drawing nodes keep it. Empty, empty, packet, empty
// gives 0, 1, 1, 2, so the packet has rank 1.
void gpu_set_gp0_linked_list_node(uint32_t, uint32_t payload_words)
{
    if (payload_words == 0)
        s_ll.rank++;
}

void gpu_ws_restore_linked_list_rank(int32_t rank) { s_ll.rank = rank; }
int32_t gpu_ws_linked_list_rank() { return s_ll.rank; }


void gpu_ws_set_nw_left_hud_packet_range(uint32_t lo, uint32_t hi)
{
    // Masking leaves the physical address, so 0x80010000 and 0xA0010000 both become 0x00010000.
    ws_nw_left_hud_packet_lo = lo & 0x1FFFFFFFu;
    ws_nw_left_hud_packet_hi = hi & 0x1FFFFFFFu;
}


// Gives the same answer as ws_disp_w in the split layout, but otherwise asks the registered source
// instead of the display hook. A missing source or a width of 0 or less gives 320.
int32_t gpu_ws_display_width()
{
    int32_t half = 0;
    if (ws_local_viewport_layout(nullptr, &half, nullptr, nullptr))
        return half;
    const int32_t width = s_ll.display_width ? s_ll.display_width() : 0;
    return width > 0 ? width : 320;
}

void gpu_ws_set_display_width_source(int32_t (*source)()) { s_ll.display_width = source; }

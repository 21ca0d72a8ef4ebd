// gpu_ws_cases: the widescreen work the GP0 path does itself: background phase, the view step with
// margin clearing, the census, overhang statistics, backdrop tracker, shared UI copies, centre
// dividers, screen-mask extension, UI scaling, tagged-rectangle margin clearing, screen-tag tiling
// and strip repetition. With widescreen off each step is a few flag tests. Main thread only.
#include <cstdlib>

#include "debug/debug_server.h"
#include "geometry/widescreen.h"
#include "gpu/gpu_state.h"
#include "gpu/gr_backend.h"
#include "runtime/core/memory.h"
#include "runtime/core/mod_memory.h"

namespace {

// Decides for each GP0 packet how widescreen changes it, working from the command words, the
// packet's source address and the drawing area in g_gpu. Some steps only record, as
// ws_background_phase and ws_drawing_steps do with values stamped by frame number. Others draw or
// change the primitive: ws_centre_divider and ws_tile_rect return true when they have taken over
// the drawing, ws_scale_rect rewrites the rectangle in place, and ws_screen_mask_extend and
// ws_repeat_strip add pieces in the margins. ws_view_step passes the view shift and padding to the
// renderer.
inline uint32_t cmd(int i) { return g_gpu.gp0_cmd_buf[i]; }

uint32_t frame() { return s_frame_count; }

bool packet_set() { return g_gpu.gp0_cmd_source_addr != kGpuNoSource; }

bool view_camera_configured()
{
    return ws_view_camera_addr && ws_view_min_addr && ws_view_max_addr && ws_view_active_addr;
}

// Rounds to nearest with halves away from zero, for a positive den. Truncating division makes both
// signs symmetric: 5 / 2 gives 3 and -5 / 2 gives -3.
int32_t round_div(int64_t num, int32_t den)
{
    const int64_t half = den / 2;
    return int32_t((num >= 0 ? num + half : num - half) / den);
}

// Scales the distance from the anchor, which itself stays put. At 3/4 with anchor 320, x = 300
// lies 20 to the left, becomes 15 and lands on 305.
int32_t scale_x(int32_t anchor, int32_t x) { return anchor + round_div(int64_t(x - anchor) * ws_xnum, ws_xden); }

void census_record(uint8_t op)
{
    // The ring is allocated on the first record; if that fails the census switches itself off
    // instead of trying again for each primitive.
    if (!ws_census) {
        ws_census = static_cast<WsCensusRecord *>(std::calloc(kWsCensusRecords, sizeof(WsCensusRecord)));
        if (!ws_census) {
            ws_census_on = 0;
            return;
        }
    }
    // The mask picks the slot, so kWsCensusRecords has to be a power of two. ws_census_seq keeps
    // counting and the oldest record is overwritten.
    WsCensusRecord &r = ws_census[ws_census_seq & (kWsCensusRecords - 1)];
    r.frame = frame();
    r.src_addr = g_gpu.gp0_cmd_source_addr;
    r.cam_x = uint16_t(psx_read_half(0x1F800176));
    r.cam_y = uint16_t(psx_read_half(0x1F800186));
    int32_t x, y, xmin, xmax;
    parse_vertex(cmd(1), &x, &y);
    prim_sx_extent(op, &xmin, &xmax);
    r.x = int16_t(x);
    r.y = int16_t(y);
    r.xmin = int16_t(xmin);
    r.xmax = int16_t(xmax);
    r.base_x = uint16_t(g_gpu.draw_area_left);
    r.opcode = op;
    r.tagged = psx_ws_prim_is_tagged() != 0;
    ws_census_seq++;
}

void overhang_note(uint8_t op)
{
    if (op >= 0x40 || psx_ws_prim_is_tagged())
        return;
    int32_t xmin, xmax;
    prim_sx_extent(op, &xmin, &xmax);
    if (!(xmin < -24 || xmax > ws_view_width() + 24))
        return;
    const int32_t f = int32_t(frame());
    if (ws_ovh_frame != f) {
        // The old count becomes the previous frame's count only if it belongs to the frame just
        // before; after a gap it is 0.
        ws_ovh_prev = ws_ovh_frame + 1 == f ? ws_ovh_count : 0;
        ws_ovh_frame = f;
        ws_ovh_count = 1;
        return;
    }
    ws_ovh_count++;
    // The fourth overhang stamps the frame, once. The sustained stamp also needs the frame before
    // to be stamped, so the comparison comes before the stamp is replaced: four overhangs each in
    // frames 10 and 11 set it to 11.
    if (ws_ovh_count >= 4 && ws_last_ovh_stamp != f) {
        if (ws_last_ovh_stamp + 1 == f)
            ws_sust_ovh_stamp = f;
        ws_last_ovh_stamp = f;
    }
}

// Collects screen rectangles of one frame and has them evaluated once: at the first opcode below
// 0x60, or at the start of the next frame if none came.
void backdrop_tracker(uint8_t op)
{
    const int32_t S = ws_nw_configured_offset();
    if (ws_mode != 2 || S <= 0)
        return;
    const int32_t f = int32_t(frame());
    WsBackdropExtent &t = ws_bdx;
    if (!(t.active && t.frame == f)) {
        // When the frame number has gone backwards, the unfinished frame is not evaluated and the
        // closing counts are zeroed.
        if (t.active && f < t.frame) {
            for (uint32_t &c : t.closing)
                c = 0;
        } else if (t.active && t.pending) {
            ws_bdx_evaluate();
        }
        const int32_t W = ws_view_width(), H = ws_display_height();
        t.frame = f;
        t.active = 1;
        t.pending = 1;
        t.view_w = W;
        t.disp_h = H;
        t.side_offset = S;
        // The tracked span is the view plus both sides, cut into 8-pixel columns and capped at
        // 1024 of them centred on the view. W = 320 and S = 53 give T = 426, 54 columns and origin
        // -53.
        const int32_t T = W + 2 * S;
        if (T > 8192) {
            t.origin_x = (W - 8192) / 2;
            t.cols = 1024;
        } else {
            t.origin_x = -S;
            t.cols = (T + 7) / 8 > 0 ? (T + 7) / 8 : 0;
        }
        t.bands = H <= 0 ? 1 : (H + 31) / 32;
        t.band_h = H <= 0 ? 0 : (H + t.bands - 1) / t.bands;
        t.min = 0x7FFFFFFF;
        t.max = int32_t(0x80000000u);
        t.counter = 0;
        for (uint32_t &c : t.coverage)
            c = 0;
    }
    if (op < 0x60) {
        if (t.pending) {
            t.pending = 0;
            ws_bdx_evaluate();
        }
        return;
    }
    // Bit 26 marks a textured rectangle, which is why a variable size sits in the fourth word
    // below, after position and texture coordinates.
    if (!(cmd(0) & (1u << 26)))
        return;
    if (psx_ws_prim_is_tagged() || psx_ws_prim_in_backdrop() || ws_bg2d_host_packet())
        return;
    int32_t x, y;
    parse_vertex(cmd(1), &x, &y);
    int32_t w = 16, h = 16;
    switch ((cmd(0) >> 27) & 3) {
    case 0:
        w = int32_t(cmd(3) & 0x3FF);
        h = int32_t((cmd(3) >> 16) & 0x1FF);
        break;
    case 1:
        w = h = 1;
        break;
    case 2:
        w = h = 8;
        break;
    default:
        break;
    }
    ws_bdx_rect(x, y, x + w, y + h);
}

bool split_viewport(int32_t *vx, int32_t *vw)
{
    *vx = 0;
    *vw = 0;
    return ws_local_viewport_layout(vx, vw, nullptr, nullptr) && *vw > 0;
}

} // namespace

bool ws_native_wide_live() { return ws_mode == 2 && !gpu_ws_present_native_43(); }

int32_t ws_view_width()
{
    int32_t vx = 0, vw = 0;
    if (split_viewport(&vx, &vw))
        return vw;
    GpuDisplayInfo di;
    gpu_get_display_info(&di);
    return di.width ? di.width : 320;
}

int32_t ws_display_height()
{
    GpuDisplayInfo di;
    gpu_get_display_info(&di);
    return di.height ? di.height : 240;
}

bool ws_packet_in_ram()
{
    const uint32_t a = g_gpu.gp0_cmd_source_addr;
    // The segment bits are masked off before the range test, so 0x80012340 and 0x00012340 count as
    // the same RAM word.
    return a != kGpuNoSource && (a & 3) == 0 && (a & 0x1FFFFFFF) < g_psx_ram_size;
}

void ws_background_phase(uint32_t w0)
{
    const uint8_t op = uint8_t(w0 >> 24);
    if (frame() != s_bg_phase_frame) {
        s_bg_phase_frame = frame();
        s_bg_phase_over = 0;
    }
    if (op >= 0x30 && op <= 0x3F) {
        s_bg_phase_over = 1;
        ws_last_3d_stamp = int32_t(frame());
    }
}

void ws_view_step(uint8_t op)
{
    GpuState &g = g_gpu;
    int32_t v[5];
    ws_view_current(v);
    const bool arena = g_bg2d_host_size != 0;
    const bool live = ws_native_wide_live();
    // Margins are cleared at most once per frame for a drawing area's top row, or once per host
    // generation when the arena is in use. The test on draw_area_top also bounds r before it is
    // used as an index.
    if (op >= 0x20 && op < 0x80 && ((view_camera_configured() && live) || (arena && live)) && ws_view_width() <= 384 &&
        (arena || v[3] != 0 || v[4] != 0) && g.draw_area_top < 512) {
        const uint32_t r = g.draw_area_top;
        const bool done = arena ? g.clear_generation[r] == g_bg2d_host_generation : g.clear_frame[r] == frame() + 1;
        if (!done && gpu_fb_listed(g.draw_area_left)) {
            // Stored as frame + 1 so that a zero entry does not pass for a clear done in frame 0.
            g.clear_frame[r] = frame() + 1;
            g.clear_generation[r] = g_bg2d_host_generation;
            gr_wide_clear_margins(int32_t(g.draw_area_left), int32_t(r), int32_t(g.draw_area_bottom - r + 1), 0, 3);
        }
    }
    ws_view_packet(v);
    const uint32_t a = g.gp0_cmd_source_addr & 0x1FFFFFFF;
    // packet_set has to be checked as well, since the masked kGpuNoSource would otherwise be
    // compared like an address.
    const bool left_hud = live && packet_set() && ws_nw_left_hud_packet_lo < ws_nw_left_hud_packet_hi &&
                          a >= ws_nw_left_hud_packet_lo && a < ws_nw_left_hud_packet_hi;
    int32_t side = 0;
    const bool anchored = !(arena && ws_tagged_world_primitive()) && live && ws_explicit_hud_anchor(&side);
    if (left_hud || anchored)
        v[2] = v[3] = v[4] = 0;
    const int32_t narrow = view_camera_configured() && live && ws_view_width() < 385;
    gr_wide_set_view(narrow, v[2], v[3], v[4]);
}

void ws_drawing_steps(uint8_t op)
{
    if (ws_census_on)
        census_record(op);
    overhang_note(op);
    backdrop_tracker(op);
}

bool ws_shared_ui_applies(uint8_t op)
{
    const GpuState &g = g_gpu;
    const bool shape = (op >= 0x60 && op <= 0x7F) || (op >= 0x28 && op <= 0x2F) || (op >= 0x38 && op <= 0x3F);
    if (!shape || !ws_local_viewport_cfg || ws_mode == 2 || g.split_recent_left_age > 8 ||
        g.split_recent_right_age > 8)
        return false;
    if (ws_local_viewport_state_addr && ws_local_viewport_state_value_count) {
        const uint32_t v = psx_read_word(ws_local_viewport_state_addr);
        const uint32_t n = ws_local_viewport_state_value_count < 16 ? ws_local_viewport_state_value_count : 16;
        bool listed = false;
        for (uint32_t i = 0; i < n && !listed; i++)
            listed = ws_local_viewport_state_values[i] == v;
        if (!listed)
            return false;
    }
    if (psx_ws_prim_is_tagged() || !ws_auto_ui_item())
        return false;
    const uint32_t key = psx_gpu_packet_key(g.gp0_cmd_source_addr);
    // The count is capped at the table size to keep the scan inside it, and the first record with
    // the packet's key decides.
    const uint32_t n = ws_ui_prepass_count < kWsUiPrepassCap ? ws_ui_prepass_count : kWsUiPrepassCap;
    for (uint32_t i = 0; i < n; i++)
        if (ws_ui_prepass[i].src == key)
            return ws_ui_prepass[i].shared != 0;
    return false;
}

// Recognises an opaque black bar down the middle of a split screen and draws it itself with the
// wide target off.
bool ws_centre_divider(uint8_t op)
{
    const GpuState &g = g_gpu;
    int32_t vx, vw;
    if (!ws_native_wide_live() || !split_viewport(&vx, &vw))
        return false;
    if (gpu_color15(cmd(0)) != 0 || (cmd(0) & (1u << 25)))
        return false;
    int32_t x0, y0, x1, y1;
    parse_vertex(cmd(1), &x0, &y0);
    int32_t left, right, top, bottom;
    if (op < 0x30) {
        int32_t xs[4], ys[4];
        for (int i = 0; i < 4; i++)
            parse_vertex(cmd(1 + i), &xs[i], &ys[i]);
        if (!(xs[0] == xs[2] && xs[1] == xs[3] && ys[0] == ys[1] && ys[2] == ys[3] && xs[1] > xs[0]))
            return false;
        left = xs[0];
        right = xs[1];
        top = ys[0];
        bottom = ys[2];
    } else if (op < 0x60) {
        parse_vertex(cmd(2), &x1, &y1);
        if (x0 != x1)
            return false;
        left = x0;
        right = x0 + 1;
        top = y0 < y1 ? y0 : y1;
        // A line includes its end point, so one is added to match the exclusive edges of the other
        // shapes.
        bottom = (y0 < y1 ? y1 : y0) + 1;
    } else {
        const int32_t w = int32_t(cmd(2) & 0xFFFF), h = int32_t(cmd(2) >> 16);
        if (w == 0)
            return false;
        left = x0;
        right = x0 + w;
        top = y0;
        bottom = y0 + h;
    }
    GpuDisplayInfo di;
    gpu_get_display_info(&di);
    // Up to one pixel either side of the centre is allowed, and the full display height is
    // required. With display_x = 0 and width 320, c is 160 and the bar must lie within 159 to 161.
    const int32_t c = di.display_x + di.width / 2;
    if (left + g.draw_offset_x < c - 1 || right + g.draw_offset_x > c + 1 || top > 0 || bottom < di.height)
        return false;
    gr_wide_disable_target();
    gr_set_semi_transparency(0, int32_t(g.semi_transparency));
    if (op >= 0x40 && op < 0x60)
        gr_draw_line(left + g.draw_offset_x, y0 + g.draw_offset_y, left + g.draw_offset_x, y1 + g.draw_offset_y, 0);
    else
        gr_draw_flat_rect(left + g.draw_offset_x, top + g.draw_offset_y, right - left, bottom - top, 0);
    ws_nw_sync_target();
    return true;
}

void ws_screen_mask_extend(const int32_t *xs, const int32_t *ys, uint16_t colour, uint32_t semi)
{
    const GpuState &g = g_gpu;
    const int32_t m = draw_area_wide_x_margin(), W = ws_view_width(), H = ws_display_height();
    if (m <= 0 || W <= 0 || H <= 0)
        return;
    auto band = [&](int32_t x, int32_t y, int32_t w, int32_t h) {
        gr_set_semi_transparency(int32_t(semi), int32_t(g.semi_transparency));
        gr_draw_flat_rect(x + g.draw_offset_x, y + g.draw_offset_y, w, h, colour);
    };
    const bool standard = xs[0] == xs[2] && xs[1] == xs[3] && ys[0] == ys[1] && ys[2] == ys[3];
    // A full-width band touching either the top or the bottom, but not both, is continued into the
    // margins. With W = 320, m = 53 and a band from 0 to 320, the added pieces start at -53 and
    // 320, each 53 wide.
    if (standard && xs[0] <= 0 && xs[1] >= W &&
        ((ys[0] <= 0 && ys[2] < H) || (ys[0] > 0 && ys[2] >= H))) {
        const int32_t h = ys[2] - ys[0];
        if (xs[0] > -m)
            band(-m, ys[0], xs[0] + m, h);
        if (xs[1] < W + m)
            band(xs[1], ys[0], W + m - xs[1], h);
        return;
    }
    if (!(ys[0] == 0 && ys[1] == 0 && ys[2] == H && ys[3] == H))
        return;
    // Here the quad runs the full height and needs one upright side at or beyond the view's edge;
    // the other side may slant.
    if (xs[0] == xs[2] && xs[0] <= 0 && xs[1] > xs[0] && xs[3] > xs[0] && xs[0] > -m)
        band(-m, 0, xs[0] + m, H);
    else if (xs[1] == xs[3] && xs[1] >= W && xs[2] < xs[1] && xs[0] < xs[1])
        band(xs[1], 0, W + m - xs[1], H);
}

void ws_scale_rect(uint8_t op, int32_t *x, int32_t *y, int32_t *w, int32_t *h)
{
    if (ws_xnum == ws_xden || gpu_ws_present_native_43() || *w <= 0 || ws_xden == 0)
        return;
    int32_t anchor = 0;
    bool anchored = false;
    if (op < 0x64) {
        const WsScreenTag *tag = ws_screen_tag();
        anchored = tag != nullptr;
        anchor = tag ? tag->anchor : 0;
    } else {
        anchored = ws_tagged_anchor(&anchor) != 0;
    }
    if (!anchored) {
        if (ws_auto_ui_transform_rect(x, y, w, h) || op < 0x64 || !ws_hud_sprt)
            return;
        int32_t vx = 0, vw = 0;
        split_viewport(&vx, &vw);
        const int32_t W = ws_view_width();
        // t is six times the rectangle's centre relative to the viewport, which keeps the
        // comparison with W/3 and 2W/3 free of fractions. For vx = 0, W = 320, x = 10 and w = 16,
        // t is 108, below 640, so the left edge is the anchor.
        const int64_t t = 6 * int64_t(*x - vx) + 3 * int64_t(*w);
        anchor = t < 2 * W ? vx : t > 4 * W ? vx + W : vx + W / 2;
    }
    *x = scale_x(anchor, *x);
    // The width is scaled on its own, not as a difference of scaled edges, so equal sprites stay
    // equal wherever they stand; it never falls below 1.
    const int32_t sw = int32_t((int64_t(*w) * ws_xnum + ws_xden / 2) / ws_xden);
    *w = sw < 1 ? 1 : sw;
}

void ws_margin_clear_tagged_rect(int32_t y, int32_t h)
{
    const GpuState &g = g_gpu;
    if (!ws_native_wide_live() || !ws_packet_in_ram() || h == 0)
        return;
    if (ws_hud_anchor_lookup_result(ws_reveal_clear_tags, g.gp0_cmd_source_addr & 0x1FFFFFFF, g.gp0_words_needed,
                                    frame(), nullptr) != 1)
        return;
    const int32_t yd = y + g.draw_offset_y;
    const int32_t first = yd > int32_t(g.draw_area_top) ? yd : int32_t(g.draw_area_top);
    const int32_t end = yd + h < int32_t(g.draw_area_bottom) + 1 ? yd + h : int32_t(g.draw_area_bottom) + 1;
    if (end <= first)
        return;
    GpuDisplayInfo di;
    gpu_get_display_info(&di);
    const int32_t left = int32_t(g.draw_area_left), right = int32_t(g.draw_area_right);
    const int32_t top = int32_t(g.draw_area_top), bottom = int32_t(g.draw_area_bottom);
    int32_t vx, vw, x0;
    // The base comes from the split viewport if it meets the drawing area, then from the display,
    // then from a listed frame buffer. With a viewport configured but not met, nothing is cleared.
    if (split_viewport(&vx, &vw) && di.height > 0 && right >= vx && left < vx + vw && bottom >= top)
        x0 = vx;
    else if (ws_local_viewport_cfg)
        return;
    else if (!di.depth24 && !di.disabled && di.width > 0 && di.height > 0 && right >= di.display_x &&
             left < di.display_x + di.width && bottom >= di.display_y && top < di.display_y + di.height)
        x0 = di.display_x;
    else if (gpu_fb_listed(g.draw_area_left))
        x0 = left;
    else
        return;
    gr_wide_clear_margins(x0, first, end - first, 0, 3);
}

bool ws_tile_rect(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u, int32_t v, int32_t clut_x, int32_t clut_y,
                  uint32_t texpage, int32_t *tx, int32_t *tw, int32_t *tu)
{
    const GpuState &g = g_gpu;
    const WsScreenTag *tag = ws_screen_tag();
    if (!tag || tag->strip_period <= 0 || w == 0 || h == 0 || ws_xnum == 0 || ws_xden == 0)
        return false;
    const int32_t P = tag->strip_period, A = tag->anchor;
    int32_t tile_w = w, u0 = u, x0 = x;
    // With a tile width given, the whole tile is drawn from u = 0, and x moves back by u to where
    // that tile begins.
    if (tag->strip_tile > 0) {
        tile_w = tag->strip_tile;
        u0 = 0;
        x0 = x - u;
    }
    int32_t vx = 0, vw = 0;
    split_viewport(&vx, &vw);
    const int32_t W = ws_view_width();
    // Maps the view's edges back to unscaled coordinates to find which copies can show. With vx =
    // 0, A = 160, W = 320 and a 3/4 scale, L is -53 and R is 373. The extra copy at each end makes
    // up for truncating division.
    const int64_t L = A + int64_t(vx - A) * ws_xden / ws_xnum;
    const int64_t R = A + int64_t(vx - A + W) * ws_xden / ws_xnum;
    const int64_t k_lo = (L - x0) / P - 1, k_hi = (R - x0) / P + 1;
    // Too many copies: the caller gets false together with the tile's origin, width and u. The
    // earlier false return leaves these outputs untouched.
    if (k_hi - k_lo > 128) {
        *tx = x0;
        *tw = tile_w;
        *tu = u0;
        return false;
    }
    gr_set_color_modulation(int32_t(cmd(0) & 0xFF), int32_t((cmd(0) >> 8) & 0xFF), int32_t((cmd(0) >> 16) & 0xFF),
                            int32_t((cmd(0) >> 24) & 1));
    gr_set_semi_transparency(int32_t((cmd(0) >> 25) & 1), int32_t(g.semi_transparency));
    for (int64_t k = k_lo; k <= k_hi; k++) {
        const int64_t T = x0 + k * P;
        if (T >= R || T + tile_w <= L)
            continue;
        // Both edges go through scale_x, so when the period equals the tile width one copy ends
        // exactly where the next begins, whatever the rounding.
        const int32_t left = scale_x(A, int32_t(T)), right = scale_x(A, int32_t(T + tile_w));
        if (right - left <= 0)
            continue;
        const int32_t xd = left + g.draw_offset_x, yd = y + g.draw_offset_y;
        int32_t al, ar;
        draw_area_wide_bounds(&al, &ar);
        if (xd + (right - left) <= al || xd > ar || yd + h <= int32_t(g.draw_area_top) ||
            yd > int32_t(g.draw_area_bottom))
            continue;
        gr_draw_textured_rect_scaled(xd, yd, right - left, h, u0, v, u0 + tile_w, v + h, clut_x, clut_y, texpage);
    }
    return true;
}

void ws_repeat_strip(int32_t x_drawn, int32_t y_drawn, int32_t w, int32_t h, int32_t u, int32_t v, int32_t clut_x,
                     int32_t clut_y, uint32_t texpage)
{
    const GpuState &g = g_gpu;
    const int32_t m = draw_area_wide_x_margin(), W = ws_view_width();
    if (!ws_native_wide_live() || m <= 0 || !ws_packet_in_ram())
        return;
    if (g.draw_area_right < g.draw_area_left || int32_t(g.draw_area_right - g.draw_area_left + 1) != W)
        return;
    const uint32_t a = g.gp0_cmd_source_addr & 0x1FFFFFFF;
    const WsRepeatRectTag *tag = nullptr;
    for (uint32_t i = 0; i < 8 && !tag; i++) {
        const WsRepeatRectTag &e = ws_repeat_rect_tags[((a >> 2) + i) & 0xFF];
        if (e.in_use && e.address == a)
            tag = &e;
    }
    if (!tag || frame() - tag->frame > 2 || tag->words != uint32_t(g.gp0_words_needed))
        return;
    // Hashes the packet bytes, low byte first, and then the word count. A tag whose address now
    // holds a different packet fails the comparison.
    uint64_t hash = 0x14650fb0739d0383ull;
    for (int32_t i = 0; i < g.gp0_words_needed; i++)
        for (int b = 0; b < 4; b++)
            hash = (hash ^ ((g.gp0_cmd_buf[i] >> (8 * b)) & 0xFF)) * 0x100000001b3ull;
    hash = (hash ^ uint32_t(g.gp0_words_needed)) * 0x100000001b3ull;
    if (hash != tag->hash)
        return;
    const int32_t P = int32_t(tag->period), left = int32_t(g.draw_area_left);
    if (P < 1 || P > 4096 || w < 1 || w > 256 || u + w > 256 || W < 1 || W > 1024 || left >= 1024 || m > 2048 ||
        x_drawn < -8192 || x_drawn > 8192)
        return;
    struct Piece {
        int32_t x, w, shift;
    };
    Piece pieces[128];
    int n = 0;
    int copies = 0;
    const int32_t margins[2][2] = {{left - m, left}, {left + W, left + W + m}};
    const int64_t k_lo = (int64_t(left - m) - x_drawn - w) / P - 1, k_hi = (int64_t(left + W + m) - x_drawn) / P + 1;
    for (int64_t k = k_lo; k <= k_hi; k++) {
        if (k == 0)
            continue;
        const int64_t cx = x_drawn + k * P;
        bool overlaps = false;
        for (const auto &mg : margins) {
            const int64_t l = cx > mg[0] ? cx : mg[0], r = cx + w < mg[1] ? cx + w : mg[1];
            if (r <= l)
                continue;
            overlaps = true;
            // Pieces are drawn only after this loop, so running out of room means no copies at all
            // rather than some.
            if (n == 128)
                return;
            // shift moves u by the part cut off on the left. With left = 0, m = 53 and w = P = 64,
            // the copy at -64 becomes a piece at -53, 53 wide, with shift 11.
            pieces[n++] = {int32_t(l), int32_t(r - l), int32_t(l - cx)};
        }
        if (overlaps && ++copies > 128)
            return;
    }
    int32_t al, ar;
    draw_area_wide_bounds(&al, &ar);
    for (int i = 0; i < n; i++) {
        const Piece &p = pieces[i];
        if (p.x + p.w <= al || p.x > ar || y_drawn + h <= int32_t(g.draw_area_top) ||
            y_drawn > int32_t(g.draw_area_bottom))
            continue;
        gr_draw_textured_rect(p.x, y_drawn, p.w, h, u + p.shift, v, clut_x, clut_y, texpage);
    }
}

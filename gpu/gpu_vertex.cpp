// gpu_vertex: the steps every GP0 primitive shares between its packet words and the renderer: the
// vertex rule, oversize-triangle rejection (with the native-wide rescue), the drawing-area cull,
// the precise-vertex, depth and perspective hand-over, and the split-screen flags.
// Main thread only.
#include <algorithm>
#include <cstdlib>

#include "debug/debug_server.h"
#include "geometry/gte.h"
#include "geometry/pgxp.h"
#include "geometry/widescreen.h"
#include "gpu/gpu_state.h"
#include "gpu/gr_backend.h"
#include "runtime/core/mod_memory.h"

namespace {

// Keeps bits 0 to 10 and copies bit 10 upward, so the result runs from -1024 to 1023: 0x3FF gives
// 1023, 0x400 gives -1024. Higher bits are dropped, which lets callers pass a whole packet word.
int32_t sext11(uint32_t v) { return int32_t(v << 21) >> 21; }

bool packet_set() { return g_gpu.gp0_cmd_source_addr != kGpuNoSource; }

// Decides whether parse_vertex keeps 16 bits of x. Under the 11-bit rule an x of 1280 would wrap
// to -768. The answer follows the current widescreen state, so the same word can parse differently
// once that state changes.
bool wide_x_rule()
{
    // Without a host background arena x is always 11 bits; skip the layer's questions.
    if (g_bg2d_host_size == 0)
        return false;
    if (ws_bg2d_host_packet() != 0)
        return true;
    return ws_mode == 2 && !gpu_ws_present_native_43() && ws_tagged_world_primitive();
}

// x16 is 16.16 fixed point, so the limits lie just inside 4096 pixels either side of zero.
bool precise_x_in_range(int32_t x16) { return x16 >= -0x0FFFFFFF && x16 < 0x0FFFFFFF; }

// A precise word usable for the rescue: valid, same y, y not saturated, x in range.
bool load_precise(uint32_t addr, uint32_t word, int32_t y, int32_t *x16)
{
    uint32_t yrec = 0;
    uint16_t flag = 0;
    if (!gte_precision_load_word(addr, word, x16, &yrec, &flag) || !flag)
        return false;
    // The whole-pixel y sits in the high half of yrec. A record that disagrees with the packet's y
    // is refused.
    const int32_t py = int16_t(yrec >> 16);
    return py == y && precise_x_in_range(*x16);
}

// Picks which of up to two source records belongs to vertex k, returning its index or -1 when
// undecided. Only neighbours with exactly one record serve as evidence, tried in the given order.
int choose_candidate(const GteFgSource cands[3][2], const int counts[3], int k, const int order[2])
{
    if (counts[k] == 1)
        return 0;
    if (counts[k] != 2)
        return -1;
    // First choice: a candidate whose f[1] equals that of an unambiguous neighbour.
    for (int i = 0; i < 2; i++) {
        const int o = order[i];
        if (counts[o] != 1)
            continue;
        for (int c = 0; c < 2; c++)
            if (cands[k][c].f[1] == cands[o][0].f[1])
                return c;
    }
    // Otherwise the candidate nearest in f[4] to the first unambiguous neighbour wins. With
    // candidates 900 and 300 and a neighbour at 350, the distances are 550 and 50, so index 1 is
    // returned; a tie keeps index 0.
    for (int i = 0; i < 2; i++) {
        const int o = order[i];
        if (counts[o] != 1)
            continue;
        const int64_t d0 = std::llabs(int64_t(cands[k][0].f[4]) - cands[o][0].f[4]);
        const int64_t d1 = std::llabs(int64_t(cands[k][1].f[4]) - cands[o][0].f[4]);
        return d1 < d0 ? 1 : 0;
    }
    return -1;
}

void frame_generation_sources(const unsigned idx[3], const int32_t *xs, const int32_t *ys)
{
    // The GTE's source recording follows the renderer's frame generation setting, and is switched
    // only when the two differ.
    const int fg = g_gpu_upper.gl_frame_generation() != 0;
    if (fg != (gte_fg_source_enabled() != 0))
        gte_fg_source_set(fg);
    if (!gte_fg_source_enabled())
        return;
    GteFgSource cands[3][2] = {};
    int counts[3];
    for (int k = 0; k < 3; k++)
        counts[k] = gte_fg_source_lookup(g_gpu.gp0_cmd_buf[idx[k]], cands[k]);
    static constexpr int kOrder[3][2] = {{1, 2}, {0, 2}, {0, 1}};
    // Vertices left undecided keep zeros in all three arrays, and the triangle is still handed
    // over.
    int32_t ids[3] = {}, coords[9] = {}, extra[3] = {};
    for (int k = 0; k < 3; k++) {
        const int c = choose_candidate(cands, counts, k, kOrder[k]);
        if (c < 0)
            continue;
        ids[k] = cands[k][c].f[0];
        coords[3 * k] = cands[k][c].f[2];
        coords[3 * k + 1] = cands[k][c].f[3];
        coords[3 * k + 2] = cands[k][c].f[4];
        extra[k] = cands[k][c].f[5];
    }
    g_gpu_upper.gl_fg_source(ids, coords, extra, xs, ys);
}

} // namespace

void parse_vertex(uint32_t word, int32_t *x, int32_t *y)
{
    *y = sext11(word >> 16);
    *x = wide_x_rule() ? int32_t(int16_t(word & 0xFFFF)) : sext11(word);
}

// Returns 1 to drop the triangle and 0 to draw it. A span of 1023 by 511 passes, while 1024 across
// or 512 down does not unless the rescue below accepts every vertex. Vertex 1 is always included;
// a and b name the other two.
int gpu_triangle_rejected(const int32_t *xs, const int32_t *ys, unsigned a, unsigned b)
{
    const unsigned v[3] = {a, 1, b};
    int32_t x0 = xs[a], x1 = xs[a], y0 = ys[a], y1 = ys[a];
    for (unsigned k : v) {
        x0 = xs[k] < x0 ? xs[k] : x0;
        x1 = xs[k] > x1 ? xs[k] : x1;
        y0 = ys[k] < y0 ? ys[k] : y0;
        y1 = ys[k] > y1 ? ys[k] : y1;
    }
    if (x1 - x0 <= 1023 && y1 - y0 <= 511)
        return 0;
    if (!(s_native_wide_projection_correction && ws_mode == 2 && !gpu_ws_present_native_43() &&
          ws_nw_configured_offset() > 0 && gr_backend() == 1 && packet_set()))
        return 1;
    const uint32_t w0 = g_gpu.gp0_cmd_buf[0];
    // Words per vertex: the position, plus one if bit 26 is set and one if bit 28 is set. With
    // both set the stride is 3, so positions sit at words 1, 4 and 7.
    const unsigned stride = 1 + ((w0 >> 26) & 1) + ((w0 >> 28) & 1);
    for (unsigned k : v) {
        const unsigned i = k * stride + 1;
        const uint32_t word = g_gpu.gp0_cmd_buf[i];
        int32_t x, y, x16 = 0;
        parse_vertex(word, &x, &y);
        // At either end of the 11-bit range y may have been clamped, so the true height is unknown
        // and the rescue gives up.
        if (y == -1024 || y == 1023)
            return 1;
        if (!load_precise(g_gpu.gp0_cmd_source_addr + 4 * i, word, y, &x16))
            return 1;
        const int32_t X = x16 >> 16;
        // A clamped x must be matched by a precise x at or beyond the same limit; any other x must
        // equal the precise whole pixel exactly.
        if (x == 1023 ? X < 1023 : x == -1024 ? X > -1024 : X != x)
            return 1;
    }
    return 0;
}

void draw_area_wide_bounds(int32_t *left, int32_t *right)
{
    const GpuState &g = g_gpu;
    *left = int32_t(g.draw_area_left);
    *right = int32_t(g.draw_area_right);
    const int32_t m = draw_area_wide_x_margin();
    if (m <= 0)
        return;
    int32_t view[5];
    ws_view_packet(view);
    const int32_t o = view[2];
    const int32_t w = ws_view_width();
    // Both edges are measured from the left edge and can only widen the area. With left 0, right
    // 319, m 53, w 320 and o 10, the bounds become -63 and 372; with o -10 they become -53 and
    // 382.
    const int32_t l2 = *left - (m + (o > 0 ? o : 0));
    const int32_t r2 = *left + m + w - (o < 0 ? o : 0) - 1;
    *left = *left < l2 ? *left : l2;
    *right = *right > r2 ? *right : r2;
}

int draw_area_out_bbox(const int32_t *xs, const int32_t *ys, int n)
{
    int32_t x0 = xs[0], x1 = xs[0], y0 = ys[0], y1 = ys[0];
    for (int i = 1; i < n; i++) {
        x0 = xs[i] < x0 ? xs[i] : x0;
        x1 = xs[i] > x1 ? xs[i] : x1;
        y0 = ys[i] < y0 ? ys[i] : y0;
        y1 = ys[i] > y1 ? ys[i] : y1;
    }
    int32_t left, right;
    draw_area_wide_bounds(&left, &right);
    const GpuState &g = g_gpu;
    // The area's edges are inclusive, so a box that merely touches one is kept. Only the
    // horizontal bounds are widened.
    return x1 < left || x0 > right || y1 < int32_t(g.draw_area_top) || y0 > int32_t(g.draw_area_bottom);
}

void prepare_precise_triangle(unsigned i0, unsigned i1, unsigned i2, const int32_t *xs, const int32_t *ys)
{
    const GpuState &g = g_gpu;
    const unsigned idx[3] = {i0, i1, i2};
    const bool gl = gr_backend() == 1;
    const bool nw_live = ws_mode == 2 && !gpu_ws_present_native_43();
    if (gl) {
        int32_t x[3], y[3];
        for (int k = 0; k < 3; k++)
            parse_vertex(g.gp0_cmd_buf[idx[k]], &x[k], &y[k]);
        // The spans come from the packet's own coordinates, and the limits match those of
        // gpu_triangle_rejected.
        const int32_t sx = std::max({x[0], x[1], x[2]}) - std::min({x[0], x[1], x[2]});
        const int32_t sy = std::max({y[0], y[1], y[2]}) - std::min({y[0], y[1], y[2]});
        g_gpu_upper.gl_note_wide_triangle_recovery(s_native_wide_projection_correction && nw_live &&
                                                (sx > 1023 || sy >= 512));
        frame_generation_sources(idx, xs, ys);
    }
    // Clears the perspective state, so prepare_texture_triangle must run after this function for
    // its factors to survive.
    gr_set_perspective_triangle(0, 0, 0, 0);
    const bool depth_wanted = g_gpu_upper.gl_pgxp_render_wanted() != 0;
    if (depth_wanted)
        gr_set_depth_triangle(0, 0, 0, 0);
    const bool pgxp = gte_geometry_correction_enabled() != 0;
    if (!pgxp && !s_native_wide_projection_correction) {
        gr_set_precise_triangle(0, 0, 0, 0, 0, 0, 0);
        return;
    }
    const bool rescue_on = s_native_wide_projection_correction && nw_live && ws_nw_configured_offset() > 0;
    bool any_precise = false;
    int hits = 0;
    int32_t fx[3], fy[3];
    uint16_t z[3];
    PgxpTriangleDetail detail{};
    detail.frame = s_frame_count;
    detail.packet = g.gp0_cmd_source_addr;
    detail.opcode = uint8_t(g.gp0_cmd_buf[0] >> 24);
    for (int k = 0; k < 3; k++) {
        const uint32_t word = g.gp0_cmd_buf[idx[k]];
        int32_t x, y;
        parse_vertex(word, &x, &y);
        const uint32_t addr = packet_set() ? g.gp0_cmd_source_addr + 4 * idx[k] : kGpuNoSource;
        // Start from the whole pixel in 16.16, so a vertex without a precise record still has a
        // usable position. The unsigned casts keep the shift of a negative coordinate well
        // defined.
        int32_t px = int32_t(uint32_t(x) << 16), py = int32_t(uint32_t(y) << 16);
        z[k] = 0;
        bool hit = pgxp && pgxp_get_precise_vertex(addr, word, x, y, &px, &py, &z[k]);
        if (hit) {
            // A vertex the shadow confirms at its whole pixel (a constant, a 2D layout) leaves the
            // triangle on the whole-pixel path, so PGXP changes nothing the game drew exactly.
            if (px != int32_t(uint32_t(x) << 16) || py != int32_t(uint32_t(y) << 16))
                any_precise = true;
            hits++;
        }
        if (rescue_on && addr != kGpuNoSource && (x == -1024 || x == 1023)) {
            int32_t x16 = 0;
            // Only an x lying truly past the clamp is taken: below -1024, or 1024 and above. A
            // precise 1023.5 leaves the vertex as it was.
            if (load_precise(addr, word, y, &x16) && (x == -1024 ? x16 < -1024 * 65536 : x16 >= 1024 * 65536)) {
                px = x16;
                s_native_wide_projection_vertices++;
                any_precise = true;
                // The x no longer comes from PGXP, so the vertex stops counting as a PGXP hit; its
                // depth in z is kept.
                if (hit) {
                    hit = false;
                    hits--;
                }
            }
        }
        // xs[k] - x recovers the whole-pixel shift applied since the packet was parsed. With x
        // 100, xs 420 and a precise 100.25, the result is 420.25.
        fx[k] = int32_t(uint32_t(xs[k] - x) << 16) + px;
        fy[k] = int32_t(uint32_t(ys[k] - y) << 16) + py;
        auto &dv = detail.v[k];
        dv.hit = hit;
        dv.word_index = idx[k];
        dv.x = x;
        dv.y = y;
        dv.word = word;
        dv.fx = fx[k];
        dv.fy = fy[k];
        dv.depth = z[k];
    }
    if (pgxp) {
        pgxp_note_triangle(hits);
        pgxp_note_triangle_detail(&detail);
    }
    // One vertex without depth rules out depth for the whole triangle. With depth but no precise
    // vertex, the precise path still runs on whole-pixel positions.
    const bool depth_usable = depth_wanted && z[0] && z[1] && z[2];
    if (!any_precise && !depth_usable) {
        gr_set_precise_triangle(0, 0, 0, 0, 0, 0, 0);
        return;
    }
    gr_set_precise_triangle(1, fx[0], fy[0], fx[1], fy[1], fx[2], fy[2]);
    if (depth_usable)
        gr_set_depth_triangle(1, float(z[0]), float(z[1]), float(z[2]));
}

void prepare_texture_triangle(unsigned i0, unsigned i1, unsigned i2)
{
    GpuState &g = g_gpu;
    // Cleared first, so each early return leaves the triangle without perspective. Every call also
    // ends in exactly one of the counters 1 to 4.
    gr_set_perspective_triangle(0, 0, 0, 0);
    g.texcorr[0]++;
    if (!g.texture_correction_enabled) {
        g.texcorr[2]++;
        return;
    }
    if (!packet_set()) {
        g.texcorr[3]++;
        return;
    }
    const unsigned idx[3] = {i0, i1, i2};
    float wk[3];
    for (int k = 0; k < 3; k++) {
        int32_t x16 = 0;
        uint32_t yrec = 0;
        uint16_t depth = 0;
        // The command port's words are found at the port's own places, not in RAM.
        const uint32_t addr = g.gp0_cmd_source_addr + 4 * idx[k];
        const uint32_t key = g.gp0_cmd_source_addr == kPgxpGp0Port ? addr : psx_gpu_packet_key(addr);
        if (!gte_precision_load_word(key, g.gp0_cmd_buf[idx[k]], &x16, &yrec, &depth) || depth == 0) {
            g.texcorr[4]++;
            return;
        }
        wk[k] = 1.0f / float(depth);
    }
    const float m = std::max({wk[0], wk[1], wk[2]});
    if (m <= 0) {
        g.texcorr[4]++;
        return;
    }
    g.texcorr[1]++;
    // Dividing by the largest reciprocal gives the nearest vertex 1: depths 500, 1000 and 2000
    // become 1, 0.5 and 0.25.
    gr_set_perspective_triangle(1, wk[0] / m, wk[1] / m, wk[2] / m);
}

void split_trace_note_draw_area()
{
    GpuState &g = g_gpu;
    GpuDisplayInfo di;
    gpu_get_display_info(&di);
    const int32_t W = di.width, X = di.display_x;
    if (di.depth24 || di.disabled || (W & 1) || W < 256 || di.height < 128 || X + W > 1024 ||
        di.display_y + di.height > 512)
        return;
    const uint32_t left = g.draw_area_left, right = g.draw_area_right;
    if (!(right > left && g.draw_area_bottom > g.draw_area_top))
        return;
    // The tolerance is 8 pixels below a width of 288, then a thirty-second of the width: 10 for
    // 320.
    const int32_t half = W / 2, t = W < 288 ? 8 : W / 32;
    // Flags gathered under another display size would mix two layouts, so a size change drops
    // them.
    if (g.split_w_this != 0 && (g.split_w_this != W || g.split_h_this != di.height))
        g.split_left_this = g.split_right_this = 0;
    g.split_w_this = uint16_t(W);
    g.split_h_this = uint16_t(di.height);
    const int32_t l = int32_t(left), r = int32_t(right);
    // For width 320 at X 0, the left half needs l up to 10 and r from 149 to 169; the right half
    // needs l from 150 to 170 and r from 309. A full-screen area of 0 to 319 sets neither flag.
    if (l <= X + t && r >= X + half - 1 - t && r <= X + half + t - 1)
        g.split_left_this = 1;
    if (l >= X + half - t && l <= X + half + t && r >= X + W - 1 - t)
        g.split_right_this = 1;
}

// gpu_dispatch: turns one complete GP0 command into renderer calls: vertex decoding, rejection of
// oversize triangles, the drawing offset and drawing-area cull, quad splitting, precise-vertex and
// perspective hand-over, rectangles, fills, copies, transfers and the E1-E6 environment.
// Main thread only.
#include <cstdio>
#include <cstdlib>

#include "debug/crash_trace.h"
#include "debug/debug_server.h"
#include "debug/rings.h"
#include "geometry/gte.h"
#include "geometry/pgxp.h"
#include "geometry/widescreen.h"
#include "gpu/gpu_state.h"
#include "gpu/gr_backend.h"
#include "runtime/core/mod_memory.h"

namespace {

// Executes one complete GP0 command from gp0_cmd_buf, with gp0_dispatch_command choosing the
// handler by opcode range. Drawing handlers decode vertices, let the widescreen layer move or take
// over the primitive, add the drawing offset, cull against the drawing area, set blending and then
// call the gr_ renderer. Environment handlers store their fields in g_gpu and pass them to the
// renderer, so later primitives depend on the commands before them. The order inside each handler
// matters: size rejection uses raw coordinates, while culling uses the moved and offset ones.
inline uint32_t cmd(int i) { return g_gpu.gp0_cmd_buf[i]; }

// Lookups keyed by packet address need a known source, so callers test this before they use
// gp0_cmd_source_addr as a key.
bool packet_set() { return g_gpu.gp0_cmd_source_addr != kGpuNoSource; }

// Shifting bit 10 up to the sign bit drops everything above it, so callers need not mask first.
// 0x3FF stays 1023, 0x400 becomes -1024 and 0x7FF becomes -1.
int32_t sext11(uint32_t v) { return int32_t(v << 21) >> 21; }

// Packs the stored page fields back into the low nine bits of an E1 word, the reverse of
// gp0_exec_draw_mode. Rectangles need it because their packets carry no page of their own.
uint32_t env_texpage()
{
    const GpuState &g = g_gpu;
    return g.texpage_x | g.texpage_y << 4 | g.semi_transparency << 5 | g.texpage_colors << 7;
}

void set_modulation(uint32_t w0)
{
    gr_set_color_modulation(int32_t(w0 & 0xFF), int32_t((w0 >> 8) & 0xFF), int32_t((w0 >> 16) & 0xFF),
                            int32_t((w0 >> 24) & 1));
}

// Bit 25 of the command word turns blending on, but the blend mode comes from g_gpu. A textured
// polygon must therefore have stored its page fields before this runs.
void set_semi(uint32_t w0) { gr_set_semi_transparency(int32_t((w0 >> 25) & 1), int32_t(g_gpu.semi_transparency)); }

// Rounded half away from zero, as the widescreen UI scaling rounds.
int32_t scale_about(int32_t anchor, int32_t x)
{
    // The product is widened to 64 bits before the division. With a ratio of 3/4 and anchor 100, x
    // = 102 gives d = 6, then (6 + 2) / 4 = 2, so 102; x = 98 mirrors it and stays 98.
    const int64_t d = int64_t(x - anchor) * ws_xnum;
    const int64_t half = ws_xden / 2;
    return anchor + int32_t((d >= 0 ? d + half : d - half) / ws_xden);
}

// ---- Polygons ----

struct Poly {
    uint8_t op;
    int n;        // 3 or 4 vertices
    int stride;   // words per vertex
    bool textured, gouraud;
    int32_t xs[4], ys[4];
    bool draw_half[2]; // each half passed rejection
};

// Word 0 holds the command, so vertex v starts at v * stride + 1. A shaded textured polygon has
// stride 3 and its vertices at words 1, 4, 7 and 10.
unsigned vword(const Poly &p, int v) { return unsigned(v * p.stride + 1); }

// The first colour shares the command word, and each later colour sits just before its vertex.
// With stride 3, vertex 1 has its colour in word 3 and its position in word 4.
uint32_t colour_word(const Poly &p, int v) { return v == 0 ? cmd(0) : cmd(v * p.stride); }

// Draws the triangle of vertices a, b and c from coordinates that are already offset. The precise
// positions, and for textured triangles the perspective data, are prepared from packet word
// indices before the renderer call that goes with them.
void draw_triangle(const Poly &p, int a, int b, int c)
{
    const int v[3] = {a, b, c};
    const int32_t xs[3] = {p.xs[a], p.xs[b], p.xs[c]};
    const int32_t ys[3] = {p.ys[a], p.ys[b], p.ys[c]};
    prepare_precise_triangle(vword(p, a), vword(p, b), vword(p, c), xs, ys);
    if (!p.textured) {
        if (!p.gouraud) {
            gr_draw_flat_triangle(xs[0], ys[0], xs[1], ys[1], xs[2], ys[2], gpu_color15(cmd(0)));
            return;
        }
        gr_draw_gouraud_triangle(xs[0], ys[0], gpu_color15(colour_word(p, a)), xs[1], ys[1],
                                 gpu_color15(colour_word(p, b)), xs[2], ys[2], gpu_color15(colour_word(p, c)));
        return;
    }
    prepare_texture_triangle(vword(p, a), vword(p, b), vword(p, c));
    int32_t u[3], vv[3];
    for (int k = 0; k < 3; k++) {
        const uint32_t t = cmd(int(vword(p, v[k]) + 1));
        u[k] = int32_t(t & 0xFF);
        vv[k] = int32_t((t >> 8) & 0xFF);
    }
    // The palette comes from vertex 0's texture word and the page from vertex 1's, whichever half
    // is being drawn. The second half (2, 1, 3) must therefore not take them from its own first
    // vertex.
    const uint32_t t0 = cmd(2), t1 = cmd(p.stride + 2);
    // The palette column counts in steps of 16 pixels, and shifting by 12 instead of 16 does that
    // multiplication. A top half of 0x4001 gives clut_x = 16 and clut_y = 256.
    const int32_t clut_x = int32_t((t0 >> 12) & 0x3F0), clut_y = int32_t((t0 >> 22) & 0x1FF);
    const uint32_t page = (t1 >> 16) & 0x1FF;
    if (!p.gouraud) {
        gr_draw_textured_triangle(xs[0], ys[0], u[0], vv[0], xs[1], ys[1], u[1], vv[1], xs[2], ys[2], u[2], vv[2],
                                  clut_x, clut_y, page);
        return;
    }
    gr_draw_shaded_textured_triangle(xs[0], ys[0], u[0], vv[0], colour_word(p, a) & 0xFFFFFF, xs[1], ys[1], u[1],
                                     vv[1], colour_word(p, b) & 0xFFFFFF, xs[2], ys[2], u[2], vv[2],
                                     colour_word(p, c) & 0xFFFFFF, clut_x, clut_y, page, int32_t((cmd(0) >> 24) & 1));
}

// A quad is split along the edge between vertices 1 and 2. Each half has its own rejection flag,
// so an oversize half is dropped while the other is still drawn.
void draw_halves(const Poly &p)
{
    if (p.draw_half[0])
        draw_triangle(p, 0, 1, 2);
    if (p.n == 4 && p.draw_half[1])
        draw_triangle(p, 2, 1, 3);
}

void offset_vertices(Poly &p)
{
    for (int i = 0; i < p.n; i++) {
        p.xs[i] += g_gpu.draw_offset_x;
        p.ys[i] += g_gpu.draw_offset_y;
    }
}

// The polygon path's offset, draw-area cull and colour set-up; false when the primitive is culled.
bool offset_cull_colour(Poly &p)
{
    offset_vertices(p);
    // A culled primitive returns before the modulation and blending calls, so it leaves those
    // renderer settings as they were.
    if (draw_area_out_bbox(p.xs, p.ys, p.n))
        return false;
    // Shaded textured polygons skip this because draw_triangle passes their colours per vertex.
    if (p.textured && !p.gouraud)
        set_modulation(cmd(0));
    set_semi(cmd(0));
    return true;
}

// Expects vertices in the order left-right on one row, then left-right on the other. Only equality
// is tested, so a mirrored rectangle passes too and callers must handle reversed edges.
bool standard_rect_order(const int32_t *xs, const int32_t *ys)
{
    return xs[0] == xs[2] && xs[1] == xs[3] && ys[0] == ys[1] && ys[2] == ys[3];
}

// Draws a flat untextured quad, as one rectangle where its shape allows. A radial mask or a tagged
// screen mask takes its own widescreen adjustment and skips the general UI transform and the HUD
// shift.
void flat_quad(Poly &p)
{
    const GpuState &g = g_gpu;
    const bool radial = ws_nw_radial_mask_transform(p.xs, p.ys) != 0;
    const bool masked = ws_native_wide_live() && packet_set() &&
                        ws_hud_anchor_lookup_result(ws_screen_mask_tags, psx_gpu_packet_key(g.gp0_cmd_source_addr), 5,
                                                    s_frame_count, nullptr) == 1;
    if (!radial && !masked)
        ws_auto_ui_transform_quad(p.xs, p.ys);
    if (masked)
        ws_screen_mask_extend(p.xs, p.ys, gpu_color15(cmd(0)), (cmd(0) >> 25) & 1);
    ws_screen_transform_quad(p.xs);
    const int32_t *xs = p.xs, *ys = p.ys;
    const int32_t disp_h = ws_display_height();
    // Tested before the drawing offset is added, so a full-screen quad is one that covers the
    // display from its own origin. It is widened and drawn at once as a rectangle, without passing
    // through offset_cull_colour.
    if (standard_rect_order(xs, ys) && xs[1] > xs[0] && ys[2] > ys[0] && xs[0] <= 0 && xs[1] >= ws_disp_w() &&
        ys[0] <= 0 && ys[2] >= disp_h) {
        int32_t x = xs[0], w = xs[1] - xs[0];
        const int32_t h = ys[2] - ys[0];
        ws_expand_fullscreen_rect(&x, ys[0], &w, h);
        set_semi(cmd(0));
        gr_draw_flat_rect(x + g.draw_offset_x, ys[0] + g.draw_offset_y, w, h, gpu_color15(cmd(0)));
        return;
    }
    if (!radial && !masked) {
        ws_nw_hud_shift_vertices(p.xs, 4);
    }
    if (!offset_cull_colour(p))
        return;
    if (((cmd(0) >> 25) & 1) && ws_axis_aligned_quad(p.xs, p.ys)) {
        // The bounding box is taken over the four vertices because an axis-aligned quad may list
        // its corners in a different order.
        int32_t x0 = p.xs[0], x1 = p.xs[0], y0 = p.ys[0], y1 = p.ys[0];
        for (int i = 1; i < 4; i++) {
            x0 = p.xs[i] < x0 ? p.xs[i] : x0;
            x1 = p.xs[i] > x1 ? p.xs[i] : x1;
            y0 = p.ys[i] < y0 ? p.ys[i] : y0;
            y1 = p.ys[i] > y1 ? p.ys[i] : y1;
        }
        // One rectangle, so the two halves do not blend twice along the diagonal.
        if (x1 - x0 > 0 && y1 - y0 > 0) {
            gr_draw_flat_rect(x0, y0, x1 - x0, y1 - y0, gpu_color15(cmd(0)));
            return;
        }
    }
    draw_halves(p);
}

// Returns -1 when correction is off or the packet has no source address, otherwise how many of the
// four vertices the probe answers with 2. Callers must keep -1 apart from 0, which means that the
// probe ran and found none.
int probe_precise_count(const Poly &p)
{
    if (!(gte_geometry_correction_enabled() || g_gpu.texture_correction_enabled) || !packet_set())
        return -1;
    int found = 0;
    for (int v = 0; v < 4; v++) {
        const unsigned i = vword(p, v);
        int32_t x, y;
        parse_vertex(cmd(int(i)), &x, &y);
        found += pgxp_probe_precise_vertex(g_gpu.gp0_cmd_source_addr + 4 * i, cmd(int(i)), x, y) == 2;
    }
    return found;
}

void textured_quad(Poly &p)
{
    // Moves the quad through the widescreen steps, then decides between two triangles and one
    // rectangle. The rectangle path needs both the positions and the texture coordinates to line
    // up with the axes.
    int32_t anchor = 0;
    if (ws_tagged_anchor(&anchor))
        for (int i = 0; i < 4; i++)
            p.xs[i] = scale_about(anchor, p.xs[i]);
    ws_auto_ui_transform_quad(p.xs, p.ys);
    int32_t us[4];
    for (int k = 0; k < 4; k++)
        us[k] = int32_t(cmd(int(vword(p, k) + 1)) & 0xFF);
    ws_nw_backdrop_stretch_quad(p.xs, us);
    ws_nw_hud_shift_vertices(p.xs, 4);
    if (!offset_cull_colour(p))
        return;
    int32_t u[4], v[4];
    for (int k = 0; k < 4; k++) {
        const uint32_t t = cmd(int(vword(p, k) + 1));
        u[k] = int32_t(t & 0xFF);
        v[k] = int32_t((t >> 8) & 0xFF);
    }
    const int32_t *xs = p.xs, *ys = p.ys;
    const bool sprite = standard_rect_order(xs, ys) && u[0] == u[2] && u[1] == u[3] && v[0] == v[1] && v[2] == v[3];
    if (!sprite) {
        draw_halves(p);
        return;
    }
    const int found = probe_precise_count(p);
    // With four precise vertices the quad goes out as triangles, the path that hands precise
    // positions to the renderer. A partial match is noted but still drawn as a rectangle.
    if (found == 4) {
        pgxp_note_rect_bypass(1);
        draw_halves(p);
        return;
    }
    if (found > 0)
        pgxp_note_rect_bypass(0);
    const int32_t w = std::abs(xs[0] - xs[1]), h = std::abs(ys[0] - ys[2]);
    // A quad with no width or height has no rectangle to draw, so it goes through the triangle
    // path instead.
    if (w == 0 || h == 0) {
        draw_halves(p);
        return;
    }
    const int32_t x = xs[0] < xs[1] ? xs[0] : xs[1], y = ys[0] < ys[2] ? ys[0] : ys[2];
    // Texture edges follow the screen edges they belong to, which keeps mirrored sprites mirrored.
    // For xs 50 and 34 with u 0 and 16, x is 34, w is 16, u_left is 16 and u_right is 0.
    const int32_t u_left = xs[0] <= xs[1] ? u[0] : u[1], u_right = xs[0] <= xs[1] ? u[1] : u[0];
    const int32_t v_top = ys[0] <= ys[2] ? v[0] : v[2], v_bottom = ys[0] <= ys[2] ? v[2] : v[0];
    const uint32_t t0 = cmd(2), t1 = cmd(4);
    const int32_t clut_x = int32_t((t0 >> 12) & 0x3F0), clut_y = int32_t((t0 >> 22) & 0x1FF);
    const uint32_t page = (t1 >> 16) & 0x1FF;
    // One texel per pixel in both directions allows the unscaled call. A mirrored sprite gives a
    // negative difference, such as -16 against a width of 16, and so takes the scaled call.
    if (u_right - u_left == w && v_bottom - v_top == h) {
        gr_draw_textured_rect(x, y, w, h, u_left, v_top, clut_x, clut_y, page);
        return;
    }
    gr_draw_textured_rect_scaled(x, y, w, h, u_left, v_top, u_right, v_bottom, clut_x, clut_y, page);
}

void gouraud_quad(Poly &p)
{
    // A quad handled as a radial mask is already in place, so the other widescreen steps are
    // skipped for it.
    if (!ws_nw_radial_mask_transform(p.xs, p.ys)) {
        ws_screen_transform_quad(p.xs);
        ws_auto_ui_transform_quad(p.xs, p.ys);
        ws_nw_hud_shift_vertices(p.xs, 4);
    }
    offset_vertices(p);
    if (draw_area_out_bbox(p.xs, p.ys, 4))
        return;
    GpuState &g = g_gpu;
    // Capture stops at 32 quads. It records those that survive the cull, with coordinates after
    // the widescreen moves and the drawing offset, and colours cut to 24 bits.
    if (g.sq_cap_armed && g.sq_cap_count < 32) {
        GpuShadedQuadCapture &c = g.sq_cap_buf[g.sq_cap_count++];
        for (int i = 0; i < 4; i++) {
            c.xs[i] = p.xs[i];
            c.ys[i] = p.ys[i];
            c.colours[i] = int32_t(colour_word(p, i) & 0xFFFFFF);
        }
    }
    set_semi(cmd(0));
    draw_halves(p);
}

// Draws a shaded textured triangle whose texture comes from a separate bank instead of VRAM. If
// the backend or the bank is not available, the triangle is not drawn at all, since the caller
// returns either way.
void banked_textured_triangle(Poly &p, uint32_t bank)
{
    if (gr_backend() != 1 || !g_gpu_upper.gl_select_texture_bank(bank))
        return;
    set_semi(cmd(0));
    prepare_precise_triangle(1, 4, 7, p.xs, p.ys);
    prepare_texture_triangle(1, 4, 7);
    float q[3], pos[6];
    if (g_gpu_upper.mod_texture_packet_precision(g_gpu.gp0_cmd_source_addr, q, pos)) {
        int32_t f[6];
        // The positions alternate x and y, so odd indices take the vertical offset. They become
        // 16.16 fixed point: 10.5 with offset 0 turns into 688128.
        for (int i = 0; i < 6; i++)
            f[i] = int32_t((pos[i] + float(i & 1 ? g_gpu.draw_offset_y : g_gpu.draw_offset_x)) * 65536.0f);
        // Comes after prepare_precise_triangle and prepare_texture_triangle so that the packet's
        // own precision replaces what they set up.
        gr_set_precise_triangle(1, f[0], f[1], f[2], f[3], f[4], f[5]);
        gr_set_perspective_triangle(1, q[0], q[1], q[2]);
    }
    int32_t u[3], v[3];
    for (int k = 0; k < 3; k++) {
        const uint32_t t = cmd(3 * k + 2);
        u[k] = int32_t(t & 0xFF);
        v[k] = int32_t((t >> 8) & 0xFF);
    }
    const uint32_t t0 = cmd(2), t1 = cmd(5);
    gr_draw_shaded_textured_triangle(p.xs[0], p.ys[0], u[0], v[0], cmd(0) & 0xFFFFFF, p.xs[1], p.ys[1], u[1], v[1],
                                     cmd(3) & 0xFFFFFF, p.xs[2], p.ys[2], u[2], v[2], cmd(6) & 0xFFFFFF,
                                     int32_t((t0 >> 12) & 0x3F0), int32_t((t0 >> 22) & 0x1FF), (t1 >> 16) & 0x1FF,
                                     int32_t((cmd(0) >> 24) & 1));
    // Bank 0 stands for no bank, and selecting it again keeps later primitives from sampling this
    // one.
    g_gpu_upper.gl_select_texture_bank(0);
}

// Decodes a polygon and routes it by shape. Opcode bit 2 means textured, bit 3 four vertices and
// bit 4 shaded; 0x3C has all three set, giving four vertices of three words each.
void polygon(uint8_t op)
{
    Poly p{};
    p.op = op;
    p.textured = op & 0x04;
    p.gouraud = op & 0x10;
    p.n = (op & 0x08) ? 4 : 3;
    p.stride = 1 + p.textured + p.gouraud;
    // A true result ends the command here, before the page fields below are stored.
    if (p.textured && native_wide_projective_draw())
        return;
    for (int v = 0; v < p.n; v++)
        parse_vertex(cmd(int(vword(p, v))), &p.xs[v], &p.ys[v]);
    GpuState &g = g_gpu;
    if (p.textured) {
        // The page fields change even when the primitive is then rejected.
        const uint32_t t1 = cmd(p.stride + 2);
        g.texpage_x = (t1 >> 16) & 0xF;
        g.texpage_y = (t1 >> 20) & 1;
        g.semi_transparency = (t1 >> 21) & 3;
        g.texpage_colors = (t1 >> 23) & 3;
    }
    const bool flat_quad_op = op >= 0x28 && op <= 0x2B;
    if (flat_quad_op && ws_centre_divider(op))
        return;
    // Rejection looks at the raw packet coordinates, before widescreen scaling could stretch a
    // triangle past the size limit or pull it back under.
    p.draw_half[0] = !gpu_triangle_rejected(p.xs, p.ys, 0, 2);
    p.draw_half[1] = p.n == 4 && !gpu_triangle_rejected(p.xs, p.ys, 2, 3);
    if (!p.draw_half[0] && !p.draw_half[1])
        return;
    if (p.n == 4) {
        if (flat_quad_op)
            flat_quad(p);
        else if (p.textured && !p.gouraud)
            textured_quad(p);
        else if (!p.textured)
            gouraud_quad(p);
        else {
            ws_screen_transform_quad(p.xs);
            ws_auto_ui_transform_quad(p.xs, p.ys);
            ws_nw_hud_shift_vertices(p.xs, 4);
            if (offset_cull_colour(p))
                draw_halves(p);
        }
        return;
    }
    ws_auto_ui_transform_part(p.xs, p.ys, 3);
    ws_nw_hud_shift_vertices(p.xs, 3);
    offset_vertices(p);
    if (draw_area_out_bbox(p.xs, p.ys, 3))
        return;
    if (p.textured && p.gouraud) {
        // Nine words are the full length of a shaded textured triangle: three vertices of colour,
        // position and texture.
        const uint32_t bank = g_gpu_upper.mod_texture_packet_bank(g.gp0_cmd_source_addr, g.gp0_cmd_buf, 9);
        if (bank != 0) {
            banked_textured_triangle(p, bank);
            return;
        }
    }
    if (p.textured && !p.gouraud)
        set_modulation(cmd(0));
    set_semi(cmd(0));
    draw_halves(p);
}

// ---- Lines ----

void line(uint8_t op)
{
    const bool gouraud = op & 0x10;
    int32_t xs[2], ys[2];
    parse_vertex(cmd(1), &xs[0], &ys[0]);
    // A shaded line has its second colour in word 2, which pushes the second vertex to word 3.
    parse_vertex(cmd(gouraud ? 3 : 2), &xs[1], &ys[1]);
    // A line spanning more than 1023 columns or 511 rows is dropped whole, judged on raw
    // coordinates before any shift.
    if (std::abs(xs[0] - xs[1]) > 1023 || std::abs(ys[0] - ys[1]) > 511)
        return;
    if (!gouraud && ws_centre_divider(op))
        return;
    ws_nw_hud_shift_vertices(xs, 2);
    for (int i = 0; i < 2; i++) {
        xs[i] += g_gpu.draw_offset_x;
        ys[i] += g_gpu.draw_offset_y;
    }
    if (draw_area_out_bbox(xs, ys, 2))
        return;
    set_semi(cmd(0));
    if (!gouraud) {
        gr_draw_line(xs[0], ys[0], xs[1], ys[1], gpu_color15(cmd(0)));
        return;
    }
    gr_draw_shaded_line(xs[0], ys[0], gpu_color15(cmd(0)), xs[1], ys[1], gpu_color15(cmd(2)));
}

// ---- Rectangles ----

bool rect_outside_area(int32_t x, int32_t y, int32_t w, int32_t h)
{
    int32_t left, right;
    draw_area_wide_bounds(&left, &right);
    const GpuState &g = g_gpu;
    // The area's right and bottom edges are inclusive, while x + w is one past the rectangle. With
    // left at 0, a 16-pixel rectangle at x = -16 is outside, and at -15 it still shows one column.
    return x + w <= left || x > right || y + h <= int32_t(g.draw_area_top) || y > int32_t(g.draw_area_bottom);
}

bool point_inside_area(int32_t x, int32_t y)
{
    int32_t left, right;
    draw_area_wide_bounds(&left, &right);
    const GpuState &g = g_gpu;
    return x >= left && x <= right && y >= int32_t(g.draw_area_top) && y <= int32_t(g.draw_area_bottom);
}

struct RectTex {
    int32_t u, v, clut_x, clut_y;
};

RectTex rect_texture()
{
    const uint32_t t = cmd(2);
    return {int32_t(t & 0xFF), int32_t((t >> 8) & 0xFF), int32_t((t >> 12) & 0x3F0), int32_t((t >> 22) & 0x1FF)};
}

// Draws a textured rectangle, scaled when the widescreen layer changed its nominal size.
void textured_rect_draw(int32_t x, int32_t y, int32_t w, int32_t h, int32_t nominal_w, int32_t nominal_h,
                        const RectTex &t)
{
    // Sampling covers the nominal size whatever the drawn size is. A 16-pixel sprite scaled to 12
    // still runs from u to u + 16, squeezed into 12 pixels.
    if (w == nominal_w && h == nominal_h) {
        gr_draw_textured_rect(x, y, w, h, t.u, t.v, t.clut_x, t.clut_y, env_texpage());
        return;
    }
    gr_draw_textured_rect_scaled(x, y, w, h, t.u, t.v, t.u + nominal_w, t.v + nominal_h, t.clut_x, t.clut_y,
                                 env_texpage());
}

void rect_colour_state(bool textured)
{
    if (textured)
        set_modulation(cmd(0));
    set_semi(cmd(0));
}

// Draws one 16 by 16 background tile whose extra data lies in a record in guest memory. The tag's
// top bit asks for mirroring, and its lower 31 bits decide whether a texture bank may be used.
void host_background_sprite(uint32_t cell)
{
    const GpuState &g = g_gpu;
    int32_t x, y;
    // The column is read as a full signed 16-bit value, not 11 bits, so tiles beyond the usual
    // -1024 to 1023 range keep their position.
    x = int32_t(int16_t(cmd(1) & 0xFFFF));
    y = sext11(cmd(1) >> 16);
    x += g.draw_offset_x;
    y += g.draw_offset_y;
    if (rect_outside_area(x, y, 16, 16))
        return;
    const uint32_t tag = psx_read_word(cell + 28); // the record's signature word
    const uint32_t bank = psx_read_word(g.gp0_cmd_source_addr + 12) >> 16;
    const bool banked = (tag & 0x7FFFFFFF) == g_bg2d_host_tag + 1 && bank != 0;
    if (banked && (gr_backend() != 1 || !g_gpu_upper.gl_select_texture_bank_live_clut(bank)))
        return;
    rect_colour_state(true);
    const RectTex t = rect_texture();
    // Mirroring samples from u + 15 down to an end one step past u. For u = 32 that is 47 down to
    // 31, which makes 16 steps.
    if (tag & 0x80000000u)
        gr_draw_textured_rect_scaled(x, y, 16, 16, t.u + 15, t.v, t.u - 1, t.v + 16, t.clut_x, t.clut_y,
                                     env_texpage());
    else
        gr_draw_textured_rect(x, y, 16, 16, t.u, t.v, t.clut_x, t.clut_y, env_texpage());
    if (banked)
        g_gpu_upper.gl_select_texture_bank(0);
}

void rectangle(uint8_t op)
{
    const GpuState &g = g_gpu;
    const bool textured = op & 0x04;
    // Size 0 takes its width and height from the packet; 1, 2 and 3 are fixed squares of 1, 8 and
    // 16 pixels.
    const int size = (op >> 3) & 3;
    if (size == 3 && textured) {
        if (const uint32_t cell = ws_bg2d_host_packet()) {
            host_background_sprite(cell);
            return;
        }
    }
    int32_t x, y;
    parse_vertex(cmd(1), &x, &y);
    const uint32_t colour_w = cmd(0);
    if (size == 0 && !textured) {
        if (ws_centre_divider(op))
            return;
        int32_t w = int32_t(cmd(2) & 0xFFFF), h = int32_t(cmd(2) >> 16);
        // Width and height are read as 16-bit fields and limited to 1023 by 511 before the
        // widescreen steps see them.
        w = w < 1023 ? w : 1023;
        h = h < 511 ? h : 511;
        ws_expand_fullscreen_rect(&x, y, &w, h);
        ws_scale_rect(op, &x, &y, &w, &h);
        const int32_t shift = ws_nw_hud_shift(x, w);
        if (w <= 0 || h <= 0)
            return;
        const int32_t xd = x + shift + g.draw_offset_x, yd = y + g.draw_offset_y;
        if (rect_outside_area(xd, yd, w, h))
            return;
        rect_colour_state(false);
        gr_draw_flat_rect(xd, yd, w, h, gpu_color15(colour_w));
        return;
    }
    if (size == 0) {
        int32_t w = int32_t(cmd(3) & 0x3FF), h = int32_t((cmd(3) >> 16) & 0x1FF);
        const RectTex t0 = rect_texture();
        RectTex t = t0;
        ws_margin_clear_tagged_rect(y, h);
        int32_t tx = x, tw = w, tu = t.u;
        // A true result means the tiling code has dealt with the rectangle. Otherwise its
        // position, width and texture column replace the decoded ones.
        if (ws_tile_rect(x, y, w, h, t.u, t.v, t.clut_x, t.clut_y, env_texpage(), &tx, &tw, &tu))
            return;
        x = tx;
        w = tw;
        t.u = tu;
        // Taken after tiling but before scaling, so textured_rect_draw sees a difference only when
        // ws_scale_rect changed the size.
        const int32_t nominal_w = w, nominal_h = h;
        ws_scale_rect(op, &x, &y, &w, &h);
        const int32_t shift = ws_nw_hud_shift(x, w);
        if (w <= 0 || h <= 0)
            return;
        const int32_t xd = x + shift + g.draw_offset_x, yd = y + g.draw_offset_y;
        if (rect_outside_area(xd, yd, w, h))
            return;
        rect_colour_state(true);
        textured_rect_draw(xd, yd, w, h, nominal_w, nominal_h, t);
        ws_repeat_strip(xd, yd, w, h, t.u, t.v, t.clut_x, t.clut_y, env_texpage());
        return;
    }
    const int32_t nominal = size == 1 ? 1 : size == 2 ? 8 : 16;
    int32_t h = nominal;
    int32_t w = ws_sprt_fixed_transform(&x, &y, nominal, &h);
    // A returned width of 0 stands for no change, and single pixels keep width 1 whatever the
    // transform returned.
    if (size == 1 || w == 0)
        w = nominal;
    const int32_t xd = x + ws_nw_hud_shift(x, size == 1 ? 1 : nominal) + g.draw_offset_x;
    const int32_t yd = y + g.draw_offset_y;
    if (size == 1) {
        // An untextured pixel has its own test, in which all four area edges are inclusive.
        if (!textured && !point_inside_area(xd, yd))
            return;
        rect_colour_state(textured);
        if (!textured) {
            gr_draw_flat_rect(xd, yd, 1, 1, gpu_color15(colour_w));
            return;
        }
        const RectTex t = rect_texture();
        gr_draw_textured_rect(xd, yd, 1, 1, t.u, t.v, t.clut_x, t.clut_y, env_texpage());
        return;
    }
    if (size == 3 && !textured) {
        set_semi(colour_w);
        gr_draw_flat_rect(xd, yd, w, h, gpu_color15(colour_w));
        return;
    }
    if (w <= 0 || h <= 0 || rect_outside_area(xd, yd, w, h))
        return;
    rect_colour_state(textured);
    if (!textured) {
        gr_draw_flat_rect(xd, yd, w, h, gpu_color15(colour_w));
        return;
    }
    textured_rect_draw(xd, yd, w, h, nominal, nominal, rect_texture());
}

// ---- Fill, copy, environment ----

void gp0_exec_fill_rect()
{
    const GpuState &g = g_gpu;
    // Fills work in 16-pixel columns: x is rounded down and the width up, so a width of 1 becomes
    // 16 and 17 becomes 32. Neither the drawing offset nor the drawing area is applied to the
    // fill.
    const int32_t x = int32_t(cmd(1) & 0x3F0), y = int32_t((cmd(1) >> 16) & 0x1FF);
    const int32_t w = int32_t(((cmd(2) & 0x3FF) + 15) & ~15u), h = int32_t((cmd(2) >> 16) & 0x1FF);
    const uint16_t colour = gpu_color15(cmd(0));
    gr_fill_rect(x, y, w, h, colour);
    gpu_timeline_note(9, uint32_t(y) << 16 | uint32_t(x), uint32_t(h) << 16 | uint32_t(w));
    if (!ws_native_wide_live())
        return;
    // In native wide mode a fill that starts at a listed framebuffer column clears the wide
    // surface as well. Other fills do so only if they start at the local viewport's left edge and
    // the drawing area overlaps that viewport.
    if (gpu_fb_listed(uint32_t(x))) {
        gr_wide_clear(x, y, h, colour);
        return;
    }
    int32_t vx = 0, vw = 0;
    GpuDisplayInfo di;
    gpu_get_display_info(&di);
    if (!ws_local_viewport_layout(&vx, &vw, nullptr, nullptr) || vw <= 0 || di.height <= 0)
        return;
    const int32_t left = int32_t(g.draw_area_left), right = int32_t(g.draw_area_right);
    if (right >= vx && left < vx + vw && g.draw_area_bottom >= g.draw_area_top && x == vx)
        gr_wide_clear(x, y, h, colour);
}

// Stores the page, blend and dither fields for later primitives. A textured polygon overwrites the
// first four of them from its own packet, so rectangles after it use that polygon's page.
void gp0_exec_draw_mode()
{
    GpuState &g = g_gpu;
    const uint32_t w = cmd(0);
    g.texpage_x = w & 0xF;
    g.texpage_y = (w >> 4) & 1;
    g.semi_transparency = (w >> 5) & 3;
    g.texpage_colors = (w >> 7) & 3;
    g.dither_enabled = (w >> 9) & 1;
    gr_set_dither(int32_t(g.dither_enabled));
    g.draw_to_display = (w >> 10) & 1;
    g.texture_disable = (w >> 11) & 1;
}

// Runs after either corner changes and sends the whole rectangle each time. Between the two corner
// commands the renderer therefore holds one new corner and one old one.
void draw_area_changed()
{
    const GpuState &g = g_gpu;
    split_trace_note_draw_area();
    gr_set_draw_area(int32_t(g.draw_area_left), int32_t(g.draw_area_top), int32_t(g.draw_area_right),
                     int32_t(g.draw_area_bottom));
    ws_nw_sync_target();
}

void gp0_exec_draw_area_tl()
{
    GpuState &g = g_gpu;
    g.draw_area_left = cmd(0) & 0x3FF;
    g.draw_area_top = (cmd(0) >> 10) & 0x3FF;
    draw_area_changed();
    gpu_timeline_note(3, g.draw_area_left, g.draw_area_top);
}

void gp0_exec_draw_area_br()
{
    GpuState &g = g_gpu;
    g.draw_area_right = cmd(0) & 0x3FF;
    g.draw_area_bottom = (cmd(0) >> 10) & 0x3FF;
    draw_area_changed();
}

void gp0_exec_draw_offset()
{
    GpuState &g = g_gpu;
    g.draw_offset_x = sext11(cmd(0));
    // The vertical offset starts at bit 11, directly above the horizontal one, and sext11 discards
    // whatever lies above each field.
    g.draw_offset_y = sext11(cmd(0) >> 11);
    // Keeps the lowest and highest vertical offset and the number of offset commands, for whoever
    // reads and resets these fields.
    g.doff_min_this = g.draw_offset_y < g.doff_min_this ? g.draw_offset_y : g.doff_min_this;
    g.doff_max_this = g.draw_offset_y > g.doff_max_this ? g.draw_offset_y : g.doff_max_this;
    g.doff_cnt_this++;
    gr_set_draw_offset(g.draw_offset_x, g.draw_offset_y);
}

// Must not return, because the dispatcher does not leave its function after calling it and would
// carry on into the range tests.
[[noreturn]] void unimplemented(uint8_t op)
{
    char msg[96];
    std::snprintf(msg, sizeof msg, "GPU GP0 unimplemented command 0x%02X (word 0x%08X)", op, cmd(0));
    psx_fatal_halt(msg);
}

} // namespace

// Needs a complete command in gp0_cmd_buf, as the handlers read their words without checking a
// length. The tests run in ascending order, so each range relies on the earlier ones having
// returned.
void gp0_dispatch_command(uint8_t op)
{
    GpuState &g = g_gpu;
    // Tested first because the ranges below would otherwise accept these codes: 0x48 would be
    // drawn as a single line and 0x1F silently ignored.
    if (op == 0x1F || (op >= 0x48 && op <= 0x4F) || (op >= 0x58 && op <= 0x5F) || (op >= 0xF0 && op <= 0xFE))
        unimplemented(op);
    if (op == 0x02) {
        gp0_exec_fill_rect();
        return;
    }
    if (op < 0x20)
        return;
    if (op < 0x40) {
        polygon(op);
        return;
    }
    if (op < 0x60) {
        line(op);
        return;
    }
    if (op < 0x80) {
        rectangle(op);
        return;
    }
    if (op < 0xA0) {
        // A size of 0 means the full extent, so a zero width copies 1024 columns and a zero height
        // 512 rows.
        const int32_t w = int32_t((cmd(3) & 0x3FF) ? (cmd(3) & 0x3FF) : 1024);
        const int32_t h = int32_t(((cmd(3) >> 16) & 0x1FF) ? ((cmd(3) >> 16) & 0x1FF) : 512);
        gr_copy_rect(int32_t(cmd(1) & 0x3FF), int32_t((cmd(1) >> 16) & 0x1FF), int32_t(cmd(2) & 0x3FF),
                     int32_t((cmd(2) >> 16) & 0x1FF), w, h);
        return;
    }
    if (op < 0xC0) {
        gp0_setup_cpu_to_vram();
        return;
    }
    if (op < 0xE0) {
        gp0_setup_vram_to_cpu();
        return;
    }
    switch (op) {
    case 0xE1:
        gp0_exec_draw_mode();
        return;
    case 0xE2:
        // Keeps the 20 bits that hold the four five-bit window fields and passes them on still
        // packed.
        g.texture_window_value = cmd(0) & 0xFFFFF;
        gr_set_texture_window(g.texture_window_value);
        return;
    case 0xE3:
        gp0_exec_draw_area_tl();
        return;
    case 0xE4:
        gp0_exec_draw_area_br();
        return;
    case 0xE5:
        gp0_exec_draw_offset();
        return;
    case 0xE6:
        g.set_mask_bit = cmd(0) & 1;
        g.check_mask_bit = (cmd(0) >> 1) & 1;
        gr_set_mask_bits(int32_t(g.set_mask_bit), int32_t(g.check_mask_bit));
        return;
    // The remaining codes, 0xE0, 0xE7 to 0xEF and 0xFF, are accepted and have no effect.
    default:
        return;
    }
}

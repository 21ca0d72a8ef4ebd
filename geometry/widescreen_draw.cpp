// widescreen_draw: the draw-time transforms the GPU core applies to decoded vertices: in native-wide
// mode HUD items move out to the corners of the wide frame, full-screen rectangles and radial masks
// grow over the revealed columns and textured polygons beyond the GPU's reach are drawn from their
// recorded projections; in projection mode tagged screen-space packets are narrowed as the
// GTE narrows the world. Owns the native-wide options; main thread only.
#include <cmath>

#include "geometry/pgxp.h"
#include "geometry/widescreen.h"
#include "geometry/widescreen_internal.h"
#include "runtime/core/psx_abi.h"

namespace {

struct NativeWideOptions {
    int hud_corners = 0;   // HUD items in the outer thirds move to the corners
    int hud_tag_rects = 0; // tagged packets shift too while a sprite anchor address is set
    int backdrop = 0;      // backdrop quads are stretched
    int flat_backdrop = 0; // the renderer fills the backdrop flat
    int phase_backdrop = 0;
    int textured_edges = 0;
    int32_t tex_edge_pct = 0;
};
NativeWideOptions s_nw;

// Rounds to nearest with halves away from zero, so distances left and right of a pivot are treated
// alike: 7 / 2 gives 4 and -7 / 2 gives -4. den must be positive.
int32_t round_div(int64_t num, int64_t den)
{
    const int64_t half = den / 2;
    return int32_t((num >= 0 ? num + half : num - half) / den);
}

// The pivot stays in place. At 3/4 with pivot 160, x 200 becomes 190.
int32_t scale_about(int32_t pivot, int32_t x) { return pivot + round_div(int64_t(x - pivot) * ws_xnum, ws_xden); }

int32_t sign_of(int32_t v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

// 0xFFFFFFFF stands for a packet without a source address; callers test for it before using the
// result.
uint32_t packet_source()
{
    uint32_t source = 0xFFFFFFFFu;
    int32_t words = 0;
    const uint32_t *buffer = nullptr;
    ws_hooks().packet(&source, &words, &buffer);
    return source;
}

int32_t display_height()
{
    WsDisplay d{};
    ws_hooks().display(&d);
    return d.height > 0 ? d.height : 240;
}

} // namespace

int32_t ws_disp_x()
{
    int32_t left = 0;
    return ws_local_viewport_layout(&left, nullptr, nullptr, nullptr) ? left : 0;
}

void gpu_ws_set_nw_hud_corners(bool on) { s_nw.hud_corners = on; }
int gpu_ws_set_nw_hud_tag_rects(int on) { return s_nw.hud_tag_rects = on != 0; }
void gpu_ws_set_nw_backdrop(bool on) { s_nw.backdrop = on; }
void gpu_ws_set_nw_flat_backdrop(bool on) { s_nw.flat_backdrop = on; }
int gpu_ws_nw_flat_backdrop_enabled() { return s_nw.flat_backdrop; }
void gpu_ws_set_nw_phase_backdrop(bool on) { s_nw.phase_backdrop = on; }
void gpu_ws_set_nw_textured_edges(bool on, int32_t scale)
{
    s_nw.textured_edges = on;
    s_nw.tex_edge_pct = scale;
}
bool ws_nw_backdrop_on() { return s_nw.backdrop != 0; }
bool ws_nw_phase_backdrop_on() { return s_nw.phase_backdrop != 0; }
bool ws_nw_textured_edges_on() { return s_nw.textured_edges != 0; }
void ws_draw_reset_for_tests() { s_nw = NativeWideOptions{}; }

// Returns -o, 0 or o. A side given by the role wins over an explicit anchor, and the position on
// screen is used when neither applies.
int32_t ws_nw_hud_shift(int32_t x, int32_t w)
{
    const int32_t o = ws_nw_configured_offset();
    if (!ws_native_wide_active() || o <= 0 || (g_bg2d_host_size != 0 && ws_tagged_world_primitive()))
        return 0;
    if (const int32_t side = ws_role_hud_side())
        return side * o;
    int32_t side = 0;
    if (ws_explicit_hud_anchor(&side))
        return sign_of(side) * o;
    // Dropping the top three bits makes cached and uncached addresses compare alike: 0x80012340
    // becomes 0x00012340. The range is half open, and lo >= hi turns it off.
    const uint32_t a = packet_source() & 0x1FFFFFFFu;
    const bool left_hud = packet_source() != 0xFFFFFFFFu && ws_nw_left_hud_packet_lo < ws_nw_left_hud_packet_hi &&
                          a >= ws_nw_left_hud_packet_lo && a < ws_nw_left_hud_packet_hi;
    // A packet from the left HUD range goes on to the position test even with the corner option
    // off.
    if (!s_nw.hud_corners && !left_hud)
        return 0;
    // Sprites placed through the anchor callback move with their tag, not by thirds.
    if (ws_anchor_addr_cfg && !s_nw.hud_tag_rects && psx_ws_prim_is_tagged())
        return 0;
    // Six times the item's centre, which keeps the thirds exact in integers. With W 320 and the
    // display at 0, x 10 and w 40 give 180, below 640, so the item moves left; x 260 gives 1680,
    // above 1280, so it moves right. A centre exactly on a third stays.
    const int64_t c6 = 6 * int64_t(x) + 3 * int64_t(w) - 6 * int64_t(ws_disp_x());
    const int64_t W = ws_disp_w();
    return c6 < 2 * W ? -o : c6 > 4 * W ? o : 0;
}

// Applies one shift to the whole primitive, so its shape is kept. Counts outside 2 to 4 are left
// alone.
void ws_nw_hud_shift_vertices(int32_t *xs, int count)
{
    if (count < 2 || count > 4)
        return;
    int32_t shift = 0, side = 0;
    const int32_t o = ws_nw_configured_offset();
    // Tested here first because an explicit anchor counts even while an anchor address is set,
    // which blocks the route through the bounding box below.
    if (ws_native_wide_active() && o > 0 && ws_explicit_hud_anchor(&side)) {
        shift = sign_of(side) * o;
    } else if (!ws_anchor_addr_cfg) {
        int32_t lo = xs[0], hi = xs[0];
        for (int i = 1; i < count; i++) {
            lo = xs[i] < lo ? xs[i] : lo;
            hi = xs[i] > hi ? xs[i] : hi;
        }
        shift = ws_nw_hud_shift(lo, hi - lo);
    }
    for (int i = 0; i < count; i++)
        xs[i] += shift;
}

// Returns 1 for a tagged mask, including one whose scale is out of range and whose vertices stay
// as they are.
int ws_nw_radial_mask_transform(int32_t *xs, int32_t *ys)
{
    if (!ws_native_wide_active() || psx_ws_x_margin() <= 0 || packet_source() == 0xFFFFFFFFu)
        return 0;
    const WsRadialMaskTag *t = ws_radial_tag();
    if (!t)
        return 0;
    const double W = ws_disp_w(), H = display_height(), s = t->scale;
    // Written as a negated range so that a NaN scale is refused too.
    if (!(s >= 1.0 && s <= 64.0) || W <= 0)
        return 1;
    auto nearest = [](double v) { return int32_t(v >= 0 ? std::floor(v + 0.5) : -std::floor(-v + 0.5)); };
    for (int i = 0; i < 4; i++) {
        // Grows about the centre of the display: with W 320 and scale 1.5, x 0 becomes -80 and x
        // 320 becomes 400.
        xs[i] = nearest((xs[i] - W / 2) * s + W / 2);
        ys[i] = nearest((ys[i] - H / 2) * s + H / 2);
    }
    return 1;
}

void ws_screen_transform_quad(int32_t *xs)
{
    const WsScreenTag *t = ws_screen_tag();
    if (!t)
        return;
    // The ends of the interval are narrowed about their own pivots and the vertices are
    // interpolated between the results. At 3/4 with both pivots at 160, the interval 0 to 320
    // becomes 40 to 280. The condition also keeps the divisor x1 - x0 positive.
    if (t->stretch_x0 < t->stretch_x1) {
        const int32_t x0 = t->stretch_x0, x1 = t->stretch_x1;
        const int32_t l = scale_about(t->left_pivot, x0), r = scale_about(t->right_pivot, x1);
        for (int i = 0; i < 4; i++)
            xs[i] = l + round_div(int64_t(xs[i] - x0) * (r - l), x1 - x0);
        return;
    }
    for (int i = 0; i < 4; i++)
        xs[i] = scale_about(t->anchor, xs[i]);
}

void ws_expand_fullscreen_rect(int32_t *x, int32_t y, int32_t *w, int32_t h)
{
    const int32_t o = ws_nw_configured_offset();
    if (!ws_native_wide_active() || o <= 0)
        return;
    const int32_t L = ws_disp_x(), W = ws_disp_w();
    // Only a rectangle covering the whole display grows; with o 53, x 0 and w 320 become -53 and
    // 426.
    if (*x <= L && *x + *w >= L + W && y <= 0 && y + h >= display_height()) {
        *x -= o;
        *w += 2 * o;
    }
}

// Returns the extra width per side when the drawing area belongs to the displayed picture,
// otherwise 0. right and bottom are inclusive.
int32_t draw_area_wide_x_margin()
{
    const int32_t o = ws_nw_configured_offset();
    if (!ws_native_wide_active() || o <= 0)
        return 0;
    int32_t left, top, right, bottom;
    ws_hooks().draw_area(&left, &top, &right, &bottom);
    int32_t vx = 0, vw = 0;
    WsDisplay d{};
    ws_hooks().display(&d);
    if (ws_local_viewport_layout(&vx, &vw, nullptr, nullptr) && vw > 0 && d.height > 0)
        return right >= vx && left < vx + vw && bottom >= top ? o : 0;
    if (!d.disabled && !d.depth24 && d.width > 0 && d.height > 0 && right >= d.x && left < d.x + d.width &&
        bottom >= d.y && top < d.y + d.height)
        return o;
    // An area outside the current display can still qualify through the framebuffer list, looked
    // up by its left edge.
    return ws_hooks().fb_listed(uint32_t(left)) ? o : 0;
}

int32_t gpu_last_frame_vertical_split_screen() { return ws_vertical_split_active(); }

// The GPU's vertices stop at 11 bits, so a polygon reaching past them (or one whose projection
// overflowed the GTE's divide) is drawn wrongly or not at all; the revealed columns of the wide
// surface would show it. Its projections, recorded by PGXP, draw it where it belongs.
int native_wide_projective_draw()
{
    const WsMachineHooks &h = ws_hooks();
    if (!pgxp_projection_tracking() || !s_native_wide_projection_correction || !ws_native_wide_active() ||
        ws_nw_configured_offset() <= 0 || !h.projective_supported())
        return 0;
    uint32_t source = 0xFFFFFFFFu;
    int32_t words = 0;
    const uint32_t *cmd = nullptr;
    h.packet(&source, &words, &cmd);
    if (source == 0xFFFFFFFFu || !cmd)
        return 0;
    const uint32_t op = cmd[0] >> 24;
    // Accepts textured polygons alone: 0x2C passes, 0x28 has no texture bit and fails.
    if ((op & 0xE4) != 0x24)
        return 0;
    const bool shaded = (op & 0x10) != 0;
    const int n = (op & 0x08) ? 4 : 3;
    const int stride = shaded ? 3 : 2;
    // A shaded vertex takes three words, with the command word serving as its first colour; a flat
    // quad takes 1 + 4 * 2 = 9.
    if (words < (shaded ? 0 : 1) + n * stride)
        return 0;
    float proj[4][4];
    bool overflow = false;
    // World packets of a host background arena carry 16-bit coordinates.
    const bool wide_words = g_bg2d_host_size != 0 && ws_tagged_world_primitive();
    for (int i = 0; i < n; i++) {
        const uint32_t word = cmd[1 + i * stride];
        // cmd[0] lies at source, so this is the address of the position word itself. One vertex
        // without a projection returns the polygon untouched.
        if (!pgxp_load_projection(source + 4 + uint32_t(i * stride) * 4, word, proj[i]))
            return 0;
        const int32_t x = wide_words ? int32_t(int16_t(word & 0xFFFF)) : int32_t(word << 21) >> 21;
        const int32_t y = wide_words ? int32_t(int16_t(word >> 16)) : int32_t((word >> 16) << 21) >> 21;
        // One vertex is enough: a depth below the limit stored with its projection, or a
        // coordinate at either end of the 11-bit range.
        overflow = overflow || proj[i][2] < proj[i][3] || x == 1023 || x == -1024 || y == 1023 || y == -1024;
    }
    if (!overflow)
        return 0;
    // The texture page sits in the upper half of the second vertex's texture word, cmd[4] when
    // flat and cmd[5] when shaded.
    const uint32_t page = (cmd[stride + 2] >> 16) & 0x1FF;
    h.set_texpage(page);
    int32_t off_x = 0, off_y = 0;
    h.draw_offset(&off_x, &off_y);
    WsProjectedVertex v[4];
    for (int i = 0; i < n; i++) {
        const double w = proj[i][2];
        const uint32_t t = cmd[2 + i * stride];
        const uint32_t c = shaded ? cmd[i * stride] : cmd[0];
        // x and y are still multiplied by w, so the drawing offset is too; after the division it
        // comes out as a plain shift.
        v[i] = WsProjectedVertex{double(proj[i][0]) + w * off_x, double(proj[i][1]) + w * off_y, w,
                                 double(t & 0xFF), double((t >> 8) & 0xFF), double(c & 0xFF) / 255.0,
                                 double((c >> 8) & 0xFF) / 255.0, double((c >> 16) & 0xFF) / 255.0};
    }
    // The palette sits in the upper half of the first texture word, its x in steps of 16: 0x7801
    // gives x 16 and y 480.
    const uint16_t clut_x = uint16_t((cmd[2] >> 12) & 0x3F0), clut_y = uint16_t((cmd[2] >> 22) & 0x1FF);
    const int32_t raw = int32_t((cmd[0] >> 24) & 1);
    // -1 means opaque; otherwise the blend mode comes from bits 5 and 6 of the page.
    const int32_t semi = (cmd[0] >> 25) & 1 ? int32_t((page >> 5) & 3) : -1;
    const int32_t perspective = h.texture_correction() ? 1 : 0;
    const WsProjectedVertex first[3] = {v[0], v[1], v[2]};
    h.draw_projected(first, uint16_t(page), clut_x, clut_y, raw, semi, perspective);
    // A quad is two triangles sharing the edge between vertices 1 and 2.
    if (n == 4) {
        const WsProjectedVertex second[3] = {v[1], v[2], v[3]};
        h.draw_projected(second, uint16_t(page), clut_x, clut_y, raw, semi, perspective);
    }
    return 1;
}

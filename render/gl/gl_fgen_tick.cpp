// gl_fgen_tick: the generated frames of a frame-generation cycle. At each due time the tick builds one
// frame in the generation surfaces: a background (the newer real frame copied, or warped by
// reprojection), the replay of a recorded real frame through the renderer's own drawing entry points
// with every triangle at its placed position, the edges the moved camera uncovered refilled from the
// real frame, and the composition into the window as a present draws it; then it swaps. The
// renderer's state that drawing disturbs is saved first and put back before the tick returns, so the
// executor never sees it changed. Render thread only.
#include <cmath>
#include <cstring>

#include "render/gl/gl_fgen_internal.h"
#include "render/gl/gl_host.h"
#include "render/gl/gl_post.h"
#include "render/gl/rt_ring.h"
#include "textures/gpu_hd_textures.h"

namespace glr {

namespace {

enum : uint16_t {
    kOpPrecise = 5,
    kOpFill = 7,
    kOpFlatTri = 9,
    kOpShadedTexTri = 12,
    kOpFlatRect = 13,
    kOpShadedLine = 17,
    kOpDrawArea = 20,
    kOpWideTarget = 24,
    kOpWideDisable = 25,
    kOpWideClear = 26,
    kOpWideMargins = 27,
    kOpProjected = 28,
};

constexpr float kHudDelta = 24.0f; // pixels a HUD element may move between two real frames

struct Logged {
    uint16_t op, flags;
    uint32_t len;
    const uint32_t *p;
};

Logged logged(const FgCapture &c, uint32_t i)
{
    Logged l{};
    const uint8_t *at = c.log + c.offsets[i];
    std::memcpy(&l.op, at, 2);
    std::memcpy(&l.flags, at + 2, 2);
    std::memcpy(&l.len, at + 4, 4);
    l.p = reinterpret_cast<const uint32_t *>(at + 8);
    return l;
}

// Words of the vertex positions x0, y0, x1, y1, x2, y2 in the payloads of ops 9 to 12.
constexpr uint32_t kPosWords[4][6] = {{0, 1, 2, 3, 4, 5}, {0, 1, 3, 4, 6, 7}, {0, 1, 4, 5, 8, 9}, {0, 1, 5, 6, 10, 11}};
constexpr uint32_t kTriWords[4] = {7, 9, 15, 19};

enum class Placement { none, camera, hud };

struct Replay {
    const FgCapture *other;
    const FgCapture &src;
    double phase;
    GLuint wide_fbo;
    bool objects_only;
    Placement placement = Placement::none;
    bool drawn = false;
    uint32_t view_mask = 0;
};

bool grow_positions(uint32_t count)
{
    FgDriver &f = fg_driver();
    const uint32_t n = count ? count : 1;
    for (auto [p, cap] : {std::pair<float **, uint32_t *>{&f.px, &f.px_cap}, {&f.py, &f.py_cap}}) {
        if (*cap >= n)
            continue;
        void *q = std::realloc(*p, size_t(n) * 12);
        if (!q)
            return false;
        *p = static_cast<float *>(q);
        *cap = n;
    }
    return true;
}

// The three screen positions of triangle p in this replay, relative to the display area; false when
// it is not drawn.
bool triangle_positions(Replay &r, uint16_t op, uint32_t p, float x[3], float y[3])
{
    FgDriver &f = fg_driver();
    const FgPrim &prim = r.src.prims.items[p];
    if (!r.objects_only) {
        for (int k = 0; k < 3; ++k) {
            x[k] = r.placement == Placement::camera ? f.px[3 * p + k] : prim.sx[k];
            y[k] = r.placement == Placement::camera ? f.py[3 * p + k] : prim.sy[k];
            if (std::isnan(x[k]))
                return false;
        }
        return true;
    }
    uint8_t needle_flag = 0;
    uint32_t needles = 0;
    const uint8_t *needle = rp_needle(&needles);
    if (needle && p < needles)
        needle_flag = needle[p];
    if (r.placement == Placement::hud && needle_flag) {
        for (int k = 0; k < 3; ++k) {
            x[k] = f.px[3 * p + k];
            y[k] = f.py[3 * p + k];
        }
        return true;
    }
    const FgVertexNote *notes = f.verts && f.verts_cap >= r.src.prims.count ? f.verts + 3 * p : nullptr;
    if (!notes)
        return false;
    uint32_t v = 4;
    for (int k = 0; k < 3 && v == 4; ++k)
        if (notes[k].view < 128)
            v = notes[k].view > 4 ? 4 : notes[k].view;
    if (!(r.view_mask & (1u << v))) {
        // An object is told apart from the scenery only after its view's camera-placed geometry.
        if (notes[0].state == 1 || notes[1].state == 1 || notes[2].state == 1)
            r.view_mask |= 1u << v;
        return false;
    }
    if (!(op == 11 || op == 12 || op == kOpProjected) || !rp_is_car(r.src.prims, p))
        return false;
    const float wx = std::fmax(std::fmax(prim.sx[0], prim.sx[1]), prim.sx[2]) -
                     std::fmin(std::fmin(prim.sx[0], prim.sx[1]), prim.sx[2]);
    const float wy = std::fmax(std::fmax(prim.sy[0], prim.sy[1]), prim.sy[2]) -
                     std::fmin(std::fmin(prim.sy[0], prim.sy[1]), prim.sy[2]);
    if (wx > 96.0f || wy > 64.0f)
        return false;
    const double t = r.phase;
    for (int k = 0; k < 3; ++k) {
        const float *P = prim.pos + 3 * k, *Q = notes[k].prev;
        const double zt = Q[2] + (P[2] - Q[2]) * t;
        if (P[2] < 1.0f || zt < 1.0)
            return false;
        // The object's own straight-line motion between the two real frames, projected as the source.
        x[k] = float(prim.sx[k] + prim.h[k] * ((Q[0] + (P[0] - Q[0]) * t) / zt - P[0] / P[2]));
        y[k] = float(prim.sy[k] + prim.h[k] * ((Q[1] + (P[1] - Q[1]) * t) / zt - P[1] / P[2]));
    }
    return true;
}

void replay_triangle(Replay &r, const Logged &l, uint32_t index)
{
    GlState &g = g_gl;
    const FgCapture &src = r.src;
    const int32_t p = src.prim_of && index < src.prim_of_cap ? src.prim_of[index] : -1;
    float x[3], y[3];
    if (p >= 0 && uint32_t(p) < src.prims.count && triangle_positions(r, l.op, uint32_t(p), x, y)) {
        for (int k = 0; k < 3; ++k) {
            x[k] += float(src.rect.x);
            y[k] += float(src.rect.y);
        }
        if (l.op == kOpProjected) {
            if (l.len >= 192 + 24) {
                uint32_t copy[(192 + 24) / 4];
                std::memcpy(copy, l.p, sizeof copy);
                for (int k = 0; k < 3; ++k) {
                    const double dx = x[k], dy = y[k];
                    std::memcpy(reinterpret_cast<uint8_t *>(copy) + 64 * k, &dx, 8);
                    std::memcpy(reinterpret_cast<uint8_t *>(copy) + 64 * k + 8, &dy, 8);
                }
                rth_run_drawing(l.op, copy);
                r.drawn = true;
            }
        } else if (l.len >= kTriWords[l.op - kOpFlatTri] * 4) {
            const int t = l.op - kOpFlatTri;
            uint32_t copy[19];
            std::memcpy(copy, l.p, kTriWords[t] * 4);
            bool whole = true;
            for (int k = 0; k < 3; ++k)
                whole = whole && x[k] == std::floor(x[k]) && y[k] == std::floor(y[k]);
            if (!whole || g.pz_valid) {
                int32_t q[6];
                for (int k = 0; k < 3; ++k) {
                    q[2 * k] = int32_t(std::llround(double(x[k]) * 65536.0));
                    q[2 * k + 1] = int32_t(std::llround(double(y[k]) * 65536.0));
                }
                const uint32_t note[7] = {1, uint32_t(q[0]), uint32_t(q[1]), uint32_t(q[2]), uint32_t(q[3]),
                                          uint32_t(q[4]), uint32_t(q[5])};
                rth_run_drawing(kOpPrecise, note);
            }
            for (int k = 0; k < 3; ++k) {
                copy[kPosWords[t][2 * k]] = uint32_t(int32_t(std::floor(x[k] + 0.5f)));
                copy[kPosWords[t][2 * k + 1]] = uint32_t(int32_t(std::floor(y[k] + 0.5f)));
            }
            rth_run_drawing(l.op, copy);
            r.drawn = true;
        }
    }
    // A perspective, projected or depth note applies to the next triangle only.
    g.pc_valid = 0;
    g.pq_valid = 0;
    g.projected_uv_valid = 0;
    g.pz_valid = 0;
}

// A wide clear of the replayed buffer goes to the generation surface only: the slot of another base
// is a real surface.
bool wide_clear_allowed(const Replay &r, int32_t base)
{
    if (!r.wide_fbo || r.objects_only || base != r.src.rect.x)
        return false;
    const GlState &g = g_gl;
    for (int32_t i = 0; i < 4; ++i)
        if (g.wide_fbo[i] && g.wide_base[i] == base)
            return g.wide_fbo[i] == r.wide_fbo;
    return false;
}

} // namespace

// Runs the drawing commands of src again with its triangles at their positions at phase (1 = src's
// own), into whatever the surfaces' names point at.
void fg_replay(const FgCapture *other, const FgCapture &src, double phase, GLuint wide_fbo)
{
    FgDriver &f = fg_driver();
    GlState &g = g_gl;
    Replay r{other, src, phase, wide_fbo, f.replay_objects_only != 0};
    std::memset(f.margin, 0, sizeof f.margin);
    const uint32_t count = src.prims.count;
    if (!r.objects_only) {
        if (f.verts && f.verts_cap >= count && grow_positions(count)) {
            fg_cam_place(&src.prims, &f.fit, f.verts, phase, f.px, f.py, &f.margin[0][0]);
            if (other)
                fg_hud_lerp(&src.prims, &other->prims, 1.0 - phase, f.px, f.py, kHudDelta);
            r.placement = Placement::camera;
        }
    } else {
        uint32_t needles = 0;
        const uint8_t *needle = rp_needle(&needles);
        if (other && needle && needles == count && grow_positions(count)) {
            for (uint32_t i = 0; i < count; ++i)
                for (int k = 0; k < 3; ++k) {
                    f.px[3 * i + k] = src.prims.items[i].sx[k];
                    f.py[3 * i + k] = src.prims.items[i].sy[k];
                }
            fg_hud_lerp(&src.prims, &other->prims, 1.0 - phase, f.px, f.py, kHudDelta);
            r.placement = Placement::hud;
        }
    }
    const bool wide_start = src.state.v[18] && src.state.v[19] == src.rect.x;
    fg_state_apply(src.state, wide_start ? wide_fbo : 0);
    const FgDisplayBuffer &b = src.rect;
    for (uint32_t i = 0; i < src.count; ++i) {
        const Logged l = logged(src, i);
        rth_set_prim_class(l.flags);
        const bool inside = !r.objects_only && g.area_x2 >= b.x && g.area_x1 < b.x + b.w && g.area_y2 >= b.y &&
                            g.area_y1 < b.y + b.h;
        const uint16_t op = l.op;
        if ((op >= kOpFlatTri && op <= kOpShadedTexTri) || op == kOpProjected) {
            replay_triangle(r, l, i);
            continue;
        }
        if (op >= kOpFlatRect && op <= kOpShadedLine) {
            r.drawn = r.drawn || inside;
            if (inside)
                rth_run_drawing(op, l.p);
            continue;
        }
        switch (op) {
        case 1:
        case 2:
        case 3:
        case 4:
        case 6:
        case kOpDrawArea:
        case 21:
        case 23:
        case 33:
        case 39:
        case 41:
            rth_run_drawing(op, l.p);
            break;
        case kOpFill: {
            // A fill before anything was drawn clears for the frame the background already shows.
            if (r.objects_only || !r.drawn || l.len < 20)
                break;
            const int32_t x = int32_t(l.p[0]), y = int32_t(l.p[1]), w = int32_t(l.p[2]), h = int32_t(l.p[3]);
            if (x < b.x + b.w && x + w > b.x && y < b.y + b.h && y + h > b.y)
                rth_run_drawing(op, l.p);
            break;
        }
        case kOpWideTarget:
            flush_both(12250, 12250);
            g.wide_cur = int32_t(l.p[0]) == b.x ? wide_fbo : 0;
            g.wide_cur_base = int32_t(l.p[0]);
            break;
        case kOpWideDisable:
            flush_both(7134, 7134);
            g.wide_cur = 0;
            break;
        case kOpWideClear:
        case kOpWideMargins:
            if (wide_clear_allowed(r, int32_t(l.p[0])))
                rth_run_drawing(op, l.p);
            break;
        default:
            break; // copies, uploads, configuration, presents and notes are not replayed
        }
    }
    rth_set_prim_class(0);
    flush_both(12372, 12373);
    hiw_flush_queue();
}

// Draws the finished generation surface into the window as a present would.
void fg_compose(const FgCapture &c, GLuint wide_fbo, GLuint wide_tex, int32_t filter, int32_t force_43)
{
    FgDriver &f = fg_driver();
    GlState &g = g_gl;
    int32_t W = 0, H = 0;
    if (g.host && g.win)
        g.host->drawable_size(g.win, &W, &H);
    if (W <= 0 || H <= 0)
        return;
    int32_t vw = 0, vh = 0;
    present_fit(W, H, c.wide ? 0 : force_43, &vw, &vh);
    const int32_t ox = (W - vw) / 2, oy = (H - vh) / 2;
    if (c.wide && !f.reprojected_now)
        wide_blit_center(wide_fbo, c.rect.x);
    p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    glDisable(GL_SCISSOR_TEST);
    glViewport(0, 0, W, H);
    if (vw != W || vh != H) {
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    const int32_t scale = g.out_scale > 0 ? g.out_scale : 1;
    if (c.wide) {
        // A surface made at a larger scale than the output holds the picture in its lower-left part.
        const float k = f.w_S > scale ? float(f.w_S) / float(scale) : 1.0f;
        present_target_quad(wide_tex, float(g.wide_w) * k, 512.0f * k, 0, c.rect.y, g.wide_w, c.rect.h, filter, ox, oy,
                            vw, vh, 1, 1, scale);
    } else {
        present_bezel_at(W, H, ox, oy, vw, vh);
        present_target_quad(g.hr_tex, 1024.0f, 512.0f, c.rect.x, c.rect.y, c.rect.w, c.rect.h, filter, ox, oy, vw, vh,
                            1, 1, scale);
    }
    if (postfx_enabled())
        postfx_present(0, 0, ox, oy, vw, vh);
    default_state();
}

namespace {

// The renderer values a generated frame's drawing changes, kept to be put back.
struct SavedState {
    FgDrawState draw;
    GLuint wide_cur;
    DepthSceneState depth;
    int32_t pz_valid, pc_valid, pq_valid, projected_uv_valid, dither_bit;
    float pz[3], pc_x[3], pc_y[3], pq[3], projected_u[3], projected_v[3];
    int32_t gpu_dirty, stencil_valid;
    DirtyRect pack_dirty, stencil_stale, cpu_dirty;
    uint64_t present_dirty[32];
    uint64_t scene_prims, scene_prims_tex, bdg_prims, probe_dirty_marks;
    int32_t ptrace_n;
    int32_t wst[4];
};

template <typename A, typename B> void copy_array(A &to, const B &from)
{
    static_assert(sizeof to == sizeof from, "the saved record's arrays match the renderer's");
    std::memcpy(&to, &from, sizeof to);
}

// The renderer's fields a replay changes, copied into the saved record or back (the record uses the
// renderer's own names and types).
template <typename To, typename From> void copy_replayed_fields(To &to, const From &from)
{
    to.pz_valid = from.pz_valid;
    to.pc_valid = from.pc_valid;
    to.pq_valid = from.pq_valid;
    to.projected_uv_valid = from.projected_uv_valid;
    to.dither_bit = from.dither_bit;
    copy_array(to.pz, from.pz);
    copy_array(to.pc_x, from.pc_x);
    copy_array(to.pc_y, from.pc_y);
    copy_array(to.pq, from.pq);
    copy_array(to.projected_u, from.projected_u);
    copy_array(to.projected_v, from.projected_v);
    to.gpu_dirty = from.gpu_dirty;
    to.stencil_valid = from.stencil_valid;
    to.pack_dirty = from.pack_dirty;
    to.stencil_stale = from.stencil_stale;
    to.cpu_dirty = from.cpu_dirty;
    copy_array(to.present_dirty, from.present_dirty);
    to.scene_prims = from.scene_prims;
    to.scene_prims_tex = from.scene_prims_tex;
    to.bdg_prims = from.bdg_prims;
    to.probe_dirty_marks = from.probe_dirty_marks;
    to.ptrace_n = from.ptrace_n;
}

void save_state(SavedState &s, int32_t wide_slot)
{
    const GlState &g = g_gl;
    fg_snapshot_state(s.draw);
    s.wide_cur = g.wide_cur;
    depth_scene_save(&s.depth);
    copy_replayed_fields(s, g);
    if (wide_slot >= 0)
        wst_rect(wide_slot, &s.wst[0], &s.wst[1], &s.wst[2], &s.wst[3]);
}

void restore_state(const SavedState &s, int32_t wide_slot)
{
    GlState &g = g_gl;
    fg_state_apply(s.draw, s.wide_cur);
    depth_scene_restore(s.depth);
    copy_replayed_fields(g, s);
    if (wide_slot >= 0)
        wst_set(wide_slot, s.wst[0], s.wst[1], s.wst[2], s.wst[3]);
    // The software rasteriser holds its own copy of the drawing state.
    sw_set_semi_transparency(g.semi_en, uint32_t(g.semi_mode));
    sw_set_mask_bits(g.mask_set, g.mask_check);
    sw_set_draw_area(g.area_x1, g.area_y1, g.area_x2, g.area_y2);
    sw_set_draw_offset(g.off_x, g.off_y);
    sw_set_color_modulation(g.mod_r, g.mod_g, g.mod_b, g.mod_raw);
    sw_set_texture_window(uint32_t(g.tw_off_y) << 15 | uint32_t(g.tw_off_x) << 10 | uint32_t(g.tw_mask_y) << 5 |
                          uint32_t(g.tw_mask_x));
}

// Ends the cycle with its held real frame.
uint64_t end_cycle()
{
    fg_present_real();
    fg_publish();
    return 0;
}

// Strips of the real frame copied over the edges of a view that the placed camera left uncovered.
void refill_edges(GLuint real_fbo, GLuint gen_fbo, int32_t base_x, int32_t xoff, int32_t width, int32_t src_y,
                  int32_t sy0, int32_t sy1, int32_t shift, int32_t S)
{
    FgDriver &f = fg_driver();
    const FgCamFit &fit = f.fit;
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, real_fbo);
    p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, gen_fbo);
    glDisable(GL_SCISSOR_TEST);
    const auto strip = [&](int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
        if (x1 <= x0 || y1 <= y0)
            return;
        p_glBlitFramebuffer((base_x + x0) * S, (y0 + shift) * S, (base_x + x1) * S, (y1 + shift) * S,
                            (base_x + x0) * S, y0 * S, (base_x + x1) * S, y1 * S, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    };
    for (uint32_t v = 0; v < fit.views && v < 4; ++v) {
        const float *rc = fit.view[v].rect;
        int32_t bx0 = int32_t(std::floor(rc[0])) + xoff, bx1 = int32_t(std::ceil(rc[2])) + xoff + 1;
        bx0 = bx0 < 0 ? 0 : bx0;
        bx1 = bx1 > width ? width : bx1;
        const int32_t by0 = sy0 > src_y + int32_t(rc[1]) ? sy0 : src_y + int32_t(rc[1]);
        const int32_t by1 = sy1 < src_y + int32_t(rc[3]) + 1 ? sy1 : src_y + int32_t(rc[3]) + 1;
        if (bx1 <= bx0 || by1 <= by0)
            continue;
        const auto band = [](float m, int32_t limit) {
            if (!(m > 0))
                return 0;
            const int32_t b = int32_t(std::ceil(m)) + 1;
            return b < limit ? b : limit;
        };
        const int32_t left = band(f.margin[v][0], bx1 - bx0), top = band(f.margin[v][1], by1 - by0);
        const int32_t right = band(f.margin[v][2], bx1 - bx0), bottom = band(f.margin[v][3], by1 - by0);
        strip(bx0, by0, bx0 + left, by1);
        strip(bx1 - right, by0, bx1, by1);
        strip(bx0, by0, bx1, by0 + top);
        strip(bx0, by1 - bottom, bx1, by1);
    }
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
}

// Draws generated frame k of the cycle at phase into the window's back buffer; false when nothing
// could be drawn for this slot.
bool build_frame(double phase)
{
    FgDriver &f = fg_driver();
    GlState &g = g_gl;
    if (f.pa < 0 || f.pb < 0 || !f.l[f.pa].valid || !f.l[f.pb].valid || g.hiw)
        return false;
    const FgCapture &newer = f.l[f.pb], &older = f.l[f.pa];
    const bool wide = newer.wide != 0;
    int32_t slot = -1;
    if (wide) {
        if (g.wide_w <= 0 || g.wide_w != newer.wide_w)
            return false;
        for (int32_t i = 0; i < 4 && slot < 0; ++i)
            if (g.wide_fbo[i])
                slot = i;
        if (slot < 0 || g.wide_base[slot] != newer.rect.x)
            return false;
    }
    // The generation surfaces see a consistent VRAM.
    flush_both(12410, 12411);
    flush_cpu_upload();
    hiw_flush_queue();
    pack_flush();
    if (!fg_surfaces_ensure(wide ? 1 : 0))
        return false;
    SavedState saved;
    save_state(saved, slot);
    g.pz_valid = 0;
    DepthSceneState depth_now = saved.depth;
    depth_now.need_clear = 0;
    depth_scene_restore(depth_now);
    const int32_t S = g.hr_scale;
    const int32_t y0 = newer.rect.y > 0 ? newer.rect.y : 0;
    const int32_t y1 = newer.rect.y + newer.rect.h < 512 ? newer.rect.y + newer.rect.h : 512;
    const bool from_older = f.src_older != 0;
    const FgCapture &src = from_older ? older : newer;
    const FgCapture *other = from_older ? &newer : &older;
    if (from_older)
        phase = 1.0 - phase;
    const int32_t sy0 = src.rect.y > 0 ? src.rect.y : 0;
    const int32_t sy1 = src.rect.y + src.rect.h < 512 ? src.rect.y + src.rect.h : 512;
    if (src.rect.x != newer.rect.x || src.rect.w != newer.rect.w || sy1 - sy0 != y1 - y0) {
        g.pz_valid = saved.pz_valid;
        depth_scene_restore(saved.depth);
        return false;
    }
    const int32_t method = f.reproject.load(std::memory_order_relaxed);
    const bool rp = method && !from_older && f.fit.ok && (f.ls_li[0] == f.pb || f.ls_li[1] == f.pb);
    const GLuint real_hr = g.hr_fbo, real_wide = wide ? g.wide_fbo[slot] : 0;
    const auto copy_background = [&] {
        fg_blit2(real_hr, f.hr_fbo, src.rect.x * S, y0 * S, src.rect.x * S, sy0 * S, src.rect.w * S, (y1 - y0) * S);
        if (wide)
            fg_blit2(real_wide, f.w_fbo, 0, y0 * S, 0, sy0 * S, g.wide_w * S, (y1 - y0) * S);
    };
    if (!rp)
        copy_background();
    // Drawing goes to the generation surfaces under the real surfaces' names.
    const GLuint hr_names[3] = {g.hr_fbo, g.hr_tex, g.hr_rb};
    g.hr_fbo = f.hr_fbo;
    g.hr_tex = f.hr_tex;
    g.hr_rb = f.hr_rb;
    WideSlotNames wide_names{f.w_tex, f.w_fbo, f.w_rb, S};
    if (wide)
        wide_slot_exchange(slot, &wide_names);
    g.stencil_valid = 0;
    rect_add(g.stencil_stale, src.rect.x, sy0, src.rect.x + src.rect.w - 1, sy1 - 1);
    if (wide)
        wst_add(slot, 0, sy0, g.wide_w, sy1);
    g.fg_drawing = 1;
    bool objects_only = false;
    if (rp) {
        flush_both(12412, 12413);
        objects_only = fg_reproject(src, &older, phase, wide ? f.w_fbo : f.hr_fbo, wide ? 0 : src.rect.x, sy0,
                                    wide ? g.wide_w : src.rect.w, sy1 - sy0, wide ? float(src.wide_off) : 0.0f, S) != 0;
        if (!objects_only)
            copy_background();
    }
    f.replay_objects_only = objects_only ? 1 : 0;
    gpu_hd_textures_suppress_dumps(1);
    fg_replay(other, src, phase, wide ? f.w_fbo : 0);
    gpu_hd_textures_suppress_dumps(0);
    f.replay_objects_only = 0;
    flush_both(12414, 12415);
    if (!objects_only)
        refill_edges(wide ? real_wide : real_hr, wide ? f.w_fbo : f.hr_fbo, wide ? 0 : src.rect.x,
                     wide ? src.wide_off : 0, wide ? g.wide_w : src.rect.w, src.rect.y, sy0, sy1, y0 - sy0, S);
    f.reprojected_now = objects_only ? 1 : 0;
    fg_compose(src, wide ? f.w_fbo : 0, wide ? f.w_tex : 0, newer.filter, newer.force_43);
    f.reprojected_now = 0;
    g.fg_drawing = 0;
    g.hr_fbo = hr_names[0];
    g.hr_tex = hr_names[1];
    g.hr_rb = hr_names[2];
    if (wide)
        wide_slot_exchange(slot, &wide_names);
    restore_state(saved, slot);
    return true;
}

} // namespace

uint64_t fg_tick(uint64_t now)
{
    FgDriver &f = fg_driver();
    if (!f.pending)
        return 0;
    // A cycle goes on only while nothing waits behind it.
    const uint64_t bp = rt_backpressure_events();
    const int64_t ahead = rt_frames_ahead();
    if (!f.force.load(std::memory_order_relaxed) && (ahead > 0 || bp != f.bp_seen)) {
        if (ahead >= 2 && bp == f.bp_seen && f.last_gen_ns != 0 && now - f.last_gen_ns <= 499999999ull) {
            f.trip_behind.fetch_add(1, std::memory_order_relaxed);
            fg_ceiling_trip(&fg_ceiling_record(), f.n, double(now) / 1e9);
        }
        if (f.k <= f.n) {
            (bp == f.bp_seen ? f.end_ahead : f.end_bp).fetch_add(1, std::memory_order_relaxed);
            f.flushed.fetch_add(1, std::memory_order_relaxed);
        }
        f.bp_seen = bp;
        return end_cycle();
    }
    if (now < f.due)
        return f.due;
    if (f.k > f.n)
        return end_cycle();
    const double phase = fg_clock_phase(now - f.t0, f.step_ns, f.flip_ns);
    if (phase <= 0) {
        f.flushed.fetch_add(1, std::memory_order_relaxed);
        f.end_phase.fetch_add(1, std::memory_order_relaxed);
        return end_cycle();
    }
    rth_measure_pause();
    if (f.pb >= 0)
        fg_surfaces_ensure(f.l[f.pb].wide);
    if (f.reproject.load(std::memory_order_relaxed))
        rp_resources();
    // Costs without stalls: a ring of four time-elapsed queries, read back by the present hook (fixed
    // costs take their place in the ring).
    FgFixedCosts fixed;
    const bool costs_fixed = fg_costs_fixed(&fixed);
    if (f.qok < 0 && !costs_fixed) {
        f.qok = (p_glGenQueries && p_glBeginQuery && p_glEndQuery && p_glGetQueryObjectui64v && p_glGetQueryObjectiv)
                    ? 1
                    : 0;
        if (f.qok)
            p_glGenQueries(4, f.q);
    }
    const bool timed = (costs_fixed || f.qok == 1) && f.qh - f.qt <= 3;
    if (timed && !costs_fixed)
        p_glBeginQuery(GL_TIME_ELAPSED, f.q[f.qh & 3]);
    const uint64_t cpu0 = rt_now_ns(), swap0 = f.swap_total_ns;
    if (f.real_p)
        rth_overlay_from(reinterpret_cast<const uint32_t *>(f.real_p), f.real_flags);
    const bool drawn = build_frame(phase);
    const uint64_t cpu1 = rt_now_ns(), swapped = f.swap_total_ns - swap0;
    if (timed) {
        const uint64_t cpu = cpu1 - cpu0;
        if (!costs_fixed)
            p_glEndQuery(GL_TIME_ELAPSED);
        f.q_cpu[f.qh & 3] = costs_fixed ? fixed.gen_ns : cpu > swapped ? cpu - swapped : 0;
        f.qh++;
    }
    if (drawn) {
        // The generated frame's swap is no scene boundary of the real frame being drawn meanwhile.
        DepthSceneState depth;
        depth_scene_save(&depth);
        f.presenting.store(1, std::memory_order_relaxed);
        f.last_phase = phase;
        gl_swap_with_osd();
        f.presenting.store(0, std::memory_order_relaxed);
        depth_scene_restore(depth);
        f.generated.fetch_add(1, std::memory_order_relaxed);
        f.last_gen_ns = rt_now_ns();
    }
    rth_overlay_off();
    rth_measure_resume();
    f.k++;
    f.due = fg_next_due(f.due, now, f.step_ns);
    return f.due;
}

} // namespace glr

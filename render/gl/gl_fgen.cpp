// gl_fgen: frame generation on the render thread. While it is on, every drawing command the executor
// runs is first appended to the capture of the real frame being drawn, each triangle leaves a raw
// record (content key, screen positions, and the projection sources the GPU core noted for it), and
// the presents are watched for the display flips that complete a capture; the two newest complete
// captures are what a generated frame is made from. Here too: the held real frame that the swap keeps
// during a generation cycle, the generation surfaces and the health trip. Render thread only, except
// the switch and the source note (main thread) and the atomic counters.
#include "render/gl/gl_fgen.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "render/gl/gl_host.h"
#include "render/gl/gl_internal.h"
#include "render/gl/rt_ring.h"

using namespace glr;

namespace {

constexpr int32_t kSlots = 4;
constexpr uint64_t kLogFirst = 0x100000;
constexpr uint32_t kOffsetsFirst = 8192;
constexpr uint32_t kRawFirst = 4096;

struct FgDriver {
    // Switches (main thread, taken at the next command).
    std::atomic<int32_t> on{0};
    std::atomic<int32_t> reproject{0}; // method: 1 reprojection, 0 replay

    // Captures: the slot being recorded, the two newest complete ones, the running cycle's pair.
    FgCapture l[kSlots];
    int32_t cur = 2, newer = 1, older = 0, pa = -1, pb = -1;
    FgRawPrim *raw = nullptr;
    uint32_t nraw = 0, rawcap = 0;
    FgSourcePrim src{};
    int32_t src_valid = 0;
    uint32_t src_seen = 0;
    int32_t pc_valid = 0;
    int32_t pc[6] = {};
    FgDisplayBuffer buf[4] = {};
    int32_t nbuf = 0, cur_buf = -1;
    int32_t partial = 0;
    std::atomic<int32_t> broken{0};

    // Flips.
    int32_t have_last = 0, last_dx = 0, last_dy = 0, vblanks = 0;
    std::atomic<int32_t> flip_vb{1};
    std::atomic<uint64_t> flips{0}, dups{0}, flushed{0};

    // The generation cycle.
    int32_t pending = 0, k = 0, n = 0, last_n = 0;
    uint64_t due = 0, step_ns = 0;

    // The held real frame.
    GLuint real_fbo = 0, real_tex = 0;
    int32_t real_w = 0, real_h = 0, real_kept = 0, capture_real = 0;
    std::atomic<uint64_t> real_presents{0};

    // Generation surfaces.
    GLuint hr_fbo = 0, hr_tex = 0, hr_rb = 0;
    int32_t hr_S = 0;
    GLuint w_fbo = 0, w_tex = 0, w_rb = 0;
    int32_t w_S = 0, w_w = 0;

    // Health.
    FgBreaker brk{};
    int32_t brk_init = 0; // method + 1 the breaker was set up for, 0 none
    FgCostModel cost{};
    int32_t cost_init = 0;
    FgCeiling ceil{};
    int32_t ceil_init = 0;
    std::atomic<uint32_t> trip_late{0}, trip_bp{0};
};

FgDriver s_fg;

// ---- Captures ----

void snapshot_state(FgDrawState &s)
{
    const GlState &g = g_gl;
    const int32_t v[27] = {g.semi_en,
                           g.semi_mode,
                           g.mask_set,
                           g.mask_check,
                           g.tw_mask_x,
                           g.tw_mask_y,
                           g.tw_off_x,
                           g.tw_off_y,
                           g.mod_r,
                           g.mod_g,
                           g.mod_b,
                           g.mod_raw,
                           g.area_x1,
                           g.area_y1,
                           g.area_x2,
                           g.area_y2,
                           g.off_x,
                           g.off_y,
                           g.wide_cur != 0 ? 1 : 0,
                           g.wide_cur_base,
                           g.view_enabled,
                           g.view_shift,
                           g.view_pad_left,
                           g.view_pad_right,
                           rth_ws_flat_backdrop(),
                           rth_ws_viewport_width(),
                           rth_ws_full_composite()};
    std::memcpy(s.v, v, sizeof v);
}

// The current slot emptied and started from the drawing state now.
void begin_capture()
{
    FgDriver &f = s_fg;
    FgCapture &c = f.l[f.cur];
    c.log_used = 0;
    c.count = 0;
    c.valid = 0;
    fg_prims_reset(&c.prims);
    snapshot_state(c.state);
    f.nraw = 0;
    f.pc_valid = 0;
    f.src_valid = 0;
}

bool recorded_op(uint16_t op)
{
    return (op >= 1 && op <= 7) || (op >= 9 && op <= 17) || op == 20 || op == 21 || (op >= 23 && op <= 28) ||
           op == 33 || op == 39 || op == 41;
}

bool triangle_op(uint16_t op) { return (op >= 9 && op <= 12) || op == 28; }

// Grows the log and the offsets for one more command of len payload bytes; false (nothing changed)
// when memory or the 32-bit offsets run out.
bool make_room(FgCapture &c, uint64_t need)
{
    if (need > 0xFFFFFFFFull)
        return false;
    if (need > c.log_cap) {
        uint64_t cap = c.log_cap ? c.log_cap : kLogFirst;
        while (cap < need)
            cap *= 2;
        void *p = std::realloc(c.log, size_t(cap));
        if (!p)
            return false;
        c.log = static_cast<uint8_t *>(p);
        c.log_cap = cap;
    }
    if (c.count == c.offsets_cap) {
        const uint64_t cap = c.offsets_cap ? uint64_t(c.offsets_cap) * 2 : kOffsetsFirst;
        if (cap > 0xFFFFFFFFull)
            return false;
        void *p = std::realloc(c.offsets, size_t(cap) * 4);
        if (!p)
            return false;
        c.offsets = static_cast<uint32_t *>(p);
        c.offsets_cap = uint32_t(cap);
    }
    return true;
}

bool append(FgCapture &c, uint16_t op, uint16_t flags, uint32_t len, const uint32_t *a)
{
    const uint64_t padded = (uint64_t(len) + 3) & ~uint64_t(3);
    const uint64_t need = c.log_used + 8 + padded;
    if (!make_room(c, need))
        return false;
    uint8_t *at = c.log + c.log_used;
    std::memcpy(at, &op, 2);
    std::memcpy(at + 2, &flags, 2);
    std::memcpy(at + 4, &len, 4);
    if (len)
        std::memcpy(at + 8, a, len);
    std::memset(at + 8 + len, 0, size_t(padded - len));
    c.offsets[c.count++] = uint32_t(c.log_used);
    c.log_used = need;
    return true;
}

double dbl_at(const uint32_t *a, uint32_t byte)
{
    double d;
    std::memcpy(&d, reinterpret_cast<const uint8_t *>(a) + byte, 8);
    return d;
}

uint32_t word_at(const uint32_t *a, uint32_t byte)
{
    uint32_t w;
    std::memcpy(&w, reinterpret_cast<const uint8_t *>(a) + byte, 4);
    return w;
}

uint32_t uv_key(double u, double v) { return uint32_t(int32_t(std::floor(u * 16))) | uint32_t(int32_t(std::floor(v * 16))) << 16; }

// The raw record of a triangle command: positions and content key by the command's layout; false for a
// payload too short for it.
bool raw_of(uint16_t op, uint32_t len, const uint32_t *a, FgRawPrim &r)
{
    uint32_t key[8];
    uint32_t nk = 0;
    static constexpr uint32_t kPos[4][6] = {
        {0, 1, 2, 3, 4, 5}, {0, 1, 3, 4, 6, 7}, {0, 1, 4, 5, 8, 9}, {0, 1, 5, 6, 10, 11}};
    static constexpr uint32_t kWords[4] = {7, 9, 15, 19};
    if (op == 28) {
        if (len < 208)
            return false;
        for (int v = 0; v < 3; ++v) {
            r.x[v] = float(dbl_at(a, 64 * v));
            r.y[v] = float(dbl_at(a, 64 * v + 8));
            key[nk++] = uv_key(dbl_at(a, 64 * v + 24), dbl_at(a, 64 * v + 32));
        }
        key[nk++] = 28;
        for (uint32_t b = 192; b < 208; b += 4)
            key[nk++] = word_at(a, b);
    } else {
        const int t = op - 9;
        if (len < kWords[t] * 4)
            return false;
        for (int v = 0; v < 3; ++v) {
            r.x[v] = float(int32_t(a[kPos[t][2 * v]]));
            r.y[v] = float(int32_t(a[kPos[t][2 * v + 1]]));
        }
        switch (op) {
        case 9:
            key[nk++] = 9;
            key[nk++] = a[6];
            break;
        case 10:
            key[nk++] = 10;
            break;
        case 11:
            key[nk++] = a[2] | a[3] << 16;
            key[nk++] = a[6] | a[7] << 16;
            key[nk++] = a[10] | a[11] << 16;
            key[nk++] = 11;
            key[nk++] = a[12];
            key[nk++] = a[13];
            key[nk++] = a[14];
            break;
        default:
            key[nk++] = a[2] | a[3] << 16;
            key[nk++] = a[7] | a[8] << 16;
            key[nk++] = a[12] | a[13] << 16;
            key[nk++] = 12;
            for (int w = 15; w <= 18; ++w)
                key[nk++] = a[w];
            break;
        }
    }
    r.key = fg_hash(kFgHashBasis, key, nk);
    return true;
}

void add_raw(uint32_t command, uint16_t op, uint32_t len, const uint32_t *a)
{
    FgDriver &f = s_fg;
    FgRawPrim r{};
    r.command = command;
    if (!raw_of(op, len, a, r))
        return;
    if (f.pc_valid && op != 28)
        for (int v = 0; v < 3; ++v) {
            r.x[v] = float(f.pc[2 * v]) / 65536.0f;
            r.y[v] = float(f.pc[2 * v + 1]) / 65536.0f;
        }
    bool match = f.src_valid != 0;
    for (int v = 0; v < 3 && match; ++v)
        match = std::fabs(double(r.x[v]) - f.src.screen[2 * v]) <= 1.5 &&
                std::fabs(double(r.y[v]) - f.src.screen[2 * v + 1]) <= 1.5;
    if (match) {
        for (int v = 0; v < 3; ++v) {
            r.src[v] = f.src.ids[v];
            r.depth_scale[v] = float(f.src.dist[v]);
        }
        for (int i = 0; i < 9; ++i)
            r.view[i] = float(f.src.view[i]);
    }
    const GlState &g = g_gl;
    r.area[0] = g.area_x1;
    r.area[1] = g.area_y1;
    r.area[2] = g.area_x2;
    r.area[3] = g.area_y2;
    if (f.nraw == f.rawcap) {
        const uint64_t cap = f.rawcap ? uint64_t(f.rawcap) * 2 : kRawFirst;
        void *p = cap <= 0xFFFFFFFFull ? std::realloc(f.raw, size_t(cap) * sizeof(FgRawPrim)) : nullptr;
        if (!p)
            return; // dropped; the growth is tried again at the next triangle
        f.raw = static_cast<FgRawPrim *>(p);
        f.rawcap = uint32_t(cap);
    }
    f.raw[f.nraw++] = r;
}

int32_t buffer_at(int32_t px, int32_t py)
{
    const FgDriver &f = s_fg;
    for (int32_t i = 0; i < f.nbuf; ++i) {
        const FgDisplayBuffer &b = f.buf[i];
        if (px >= b.x && px < b.x + b.w && py >= b.y && py < b.y + b.h)
            return i;
    }
    return -1;
}

bool slot_free(int32_t i, bool cycle)
{
    const FgDriver &f = s_fg;
    return i != f.older && i != f.newer && !(cycle && (i == f.pa || i == f.pb));
}

uint64_t now_ns() { return rt_now_ns(); }

} // namespace

namespace glr {

bool fg_on() { return s_fg.on.load(std::memory_order_relaxed) != 0; }

void fg_capture_hook(uint16_t op, uint16_t flags, uint32_t len, const uint32_t *a)
{
    FgDriver &f = s_fg;
    if (op == kFgOpSource) {
        if (len >= sizeof(FgSourcePrim)) {
            std::memcpy(&f.src, a, sizeof f.src);
            f.src_valid = 1;
            f.src_seen++;
        }
        return;
    }
    if (!recorded_op(op))
        return;
    // Where drawing lands tells which display buffer, so which real frame, it belongs to.
    int32_t px = 0, py = 0;
    bool placed = false;
    if ((op >= 9 && op <= 17) || op == 28) {
        px = g_gl.area_x1;
        py = g_gl.area_y1;
        placed = true;
    } else if (op == 7 && len >= 8) {
        px = int32_t(a[0]);
        py = int32_t(a[1]);
        placed = true;
    }
    if (placed) {
        const int32_t i = buffer_at(px, py);
        if (i >= 0 && i != f.cur_buf) {
            if (f.cur_buf == -1) {
                begin_capture();
                f.partial = 0;
            } else {
                fg_rotate();
            }
            f.cur_buf = i;
        }
    }
    FgCapture &c = f.l[f.cur];
    const uint32_t index = c.count;
    const bool kept = append(c, op, flags, len, a);
    if (op == 5 && len >= 28) {
        f.pc_valid = a[0] != 0;
        if (f.pc_valid)
            for (int i = 0; i < 6; ++i)
                f.pc[i] = int32_t(a[1 + i]);
    }
    if (!triangle_op(op))
        return;
    if (kept)
        add_raw(index, op, len, a);
    // A precise note and a source note apply to the next triangle only.
    f.pc_valid = 0;
    f.src_valid = 0;
}

void fg_rotate()
{
    FgDriver &f = s_fg;
    FgCapture &c = f.l[f.cur];
    c.valid = 1;
    if (f.cur_buf >= 0 && f.cur_buf < f.nbuf)
        c.rect = f.buf[f.cur_buf];
    const GlState &g = g_gl;
    c.wide_w = g.wide_w;
    c.wide_off = g.wide_off;
    c.scale = g.out_scale;
    bool filled = true;
    if (c.prim_of_cap < c.count) {
        void *p = std::realloc(c.prim_of, size_t(c.count) * 4);
        if (p) {
            c.prim_of = static_cast<int32_t *>(p);
            c.prim_of_cap = c.count;
        } else {
            c.valid = 0;
            filled = false;
        }
    }
    if (filled) {
        for (uint32_t i = 0; i < c.count; ++i)
            c.prim_of[i] = -1;
        fg_prims_reset(&c.prims);
        const FgDisplayBuffer &b = c.rect;
        for (uint32_t i = 0; i < f.nraw; ++i) {
            const FgRawPrim &r = f.raw[i];
            if (!(r.area[2] >= b.x && r.area[0] < b.x + b.w && r.area[3] >= b.y && r.area[1] < b.y + b.h))
                continue;
            FgPrim p{};
            p.cmd = r.command;
            const uint32_t rel[4] = {uint32_t(r.area[0] - b.x), uint32_t(r.area[1] - b.y), uint32_t(r.area[2] - b.x),
                                     uint32_t(r.area[3] - b.y)};
            p.key = fg_hash(r.key, rel, 4);
            p.view = fg_hash(kFgHashBasis, rel, 4);
            for (int k = 0; k < 4; ++k)
                p.area[k] = float(int32_t(rel[k]));
            for (int v = 0; v < 3; ++v) {
                p.src[v] = r.src[v];
                p.sx[v] = r.x[v] - float(b.x);
                p.sy[v] = r.y[v] - float(b.y);
                p.h[v] = r.depth_scale[v];
            }
            std::memcpy(p.pos, r.view, sizeof p.pos);
            if (!fg_prims_add(&c.prims, &p)) {
                c.valid = 0;
                break;
            }
            if (r.command < c.count)
                c.prim_of[r.command] = int32_t(c.prims.count - 1);
        }
    }
    if (f.partial) {
        c.valid = 0;
        f.partial = 0;
    }
    f.older = f.newer;
    f.newer = f.cur;
    const bool cycle = f.pending != 0;
    int32_t next = -1;
    for (int32_t i = 0; i < kSlots && next < 0; ++i)
        if (slot_free(i, cycle))
            next = i;
    if (next < 0) {
        // Every slot is in use by the running cycle: it ends now, with the real frame it held.
        if (f.k <= f.n)
            f.flushed.fetch_add(1, std::memory_order_relaxed);
        fg_present_real();
        for (int32_t i = 0; i < kSlots && next < 0; ++i)
            if (slot_free(i, false))
                next = i;
    }
    f.cur = next;
    begin_capture();
}

bool fg_present_hook(uint16_t op, const uint32_t *args)
{
    FgDriver &f = s_fg;
    const GlState &g = g_gl;
    int32_t x, y, w, h, filter, force_43;
    if (op == 31) {
        x = int32_t(args[0]);
        y = int32_t(args[1]);
        w = int32_t(args[2]);
        h = int32_t(args[3]);
        filter = int32_t(args[4]);
        force_43 = int32_t(args[5]);
    } else {
        x = int32_t(args[0]);
        y = int32_t(args[1]);
        h = int32_t(args[2]);
        filter = int32_t(args[3]);
        force_43 = 0;
        w = g.wide_w - 2 * g.wide_off;
        if (w <= 0)
            w = 320;
    }
    // A break of the captures (the context went to another thread): the complete captures cannot be
    // trusted, and neither can the one being recorded.
    if (f.broken.exchange(0)) {
        for (int32_t i = 0; i < kSlots; ++i)
            if (i != f.cur)
                f.l[i].valid = 0;
        f.have_last = 0;
        f.partial = 1;
    }
    // The display-buffer table.
    int32_t found = -1;
    for (int32_t i = 0; i < f.nbuf && found < 0; ++i)
        if (f.buf[i].x == x && f.buf[i].y == y)
            found = i;
    if (found >= 0) {
        f.buf[found].w = w;
        f.buf[found].h = h;
    } else {
        if (f.nbuf == 4) {
            // The oldest entry goes, and with it any idea of which buffer is being drawn.
            f.cur_buf = -1;
            std::memmove(f.buf, f.buf + 1, 3 * sizeof(FgDisplayBuffer));
            f.nbuf = 3;
        }
        f.buf[f.nbuf++] = FgDisplayBuffer{x, y, w, h};
    }
    if (f.have_last && x == f.last_dx && y == f.last_dy) {
        f.dups.fetch_add(1, std::memory_order_relaxed);
        f.vblanks++;
        // During a cycle the generated frames and the held real frame stand for this present.
        return f.pending != 0;
    }
    f.vblanks++;
    if (f.pending) {
        if (f.k <= f.n)
            f.flushed.fetch_add(1, std::memory_order_relaxed);
        fg_present_real();
    }
    f.flips.fetch_add(1, std::memory_order_relaxed);
    f.flip_vb.store(f.have_last ? (f.vblanks < 4 ? f.vblanks : 4) : 1, std::memory_order_relaxed);
    f.vblanks = 0;
    f.have_last = 1;
    f.last_dx = x;
    f.last_dy = y;
    if (f.cur_buf >= 0 && f.buf[f.cur_buf].x == x && f.buf[f.cur_buf].y == y) {
        // The frame being recorded is the one now shown: it is complete.
        fg_rotate();
        f.cur_buf = -1;
    }
    FgCapture &nw = f.l[f.newer];
    if (!nw.valid || (nw.rect.x == x && nw.rect.y == y)) {
        nw.wide = op == 32;
        nw.filter = filter;
        nw.force_43 = op == 32 ? 0 : force_43;
    }
    return false;
}

// ---- The held real frame ----

void fg_hold_begin()
{
    s_fg.real_kept = 0;
    s_fg.capture_real = 1;
}

void fg_hold_end() { s_fg.capture_real = 0; }

bool fg_keep_real(int32_t w, int32_t h)
{
    FgDriver &f = s_fg;
    if (!f.capture_real || w <= 0 || h <= 0)
        return false;
    if (!f.real_fbo || f.real_w != w || f.real_h != h) {
        GLuint rb = 0;
        delete_surface(&f.real_tex, &rb, &f.real_fbo);
        f.real_w = f.real_h = 0;
        f.real_tex = make_tex(GL_RGBA8, w, h, GL_RGBA, GL_UNSIGNED_BYTE);
        if (!f.real_tex || !make_fbo(&f.real_fbo, f.real_tex, 0)) {
            delete_surface(&f.real_tex, &rb, &f.real_fbo);
            return false; // shown as usual rather than lost
        }
        f.real_w = w;
        f.real_h = h;
    }
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, f.real_fbo);
    glDisable(GL_SCISSOR_TEST);
    p_glBlitFramebuffer(0, 0, w, h, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    f.real_kept = 1;
    default_state();
    return true;
}

void fg_present_real()
{
    FgDriver &f = s_fg;
    f.pending = 0;
    if (!f.real_kept)
        return;
    f.real_kept = 0;
    GlState &g = g_gl;
    int32_t W = 0, H = 0;
    if (g.host && g.win)
        g.host->drawable_size(g.win, &W, &H);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, f.real_fbo);
    p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    glDisable(GL_SCISSOR_TEST);
    if (W != f.real_w || H != f.real_h) {
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    p_glBlitFramebuffer(0, 0, f.real_w, f.real_h, 0, 0, f.real_w, f.real_h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    default_state();
    gl_swap_now();
    f.real_presents.fetch_add(1, std::memory_order_relaxed);
    f.due = fg_next_due(f.due, now_ns(), f.step_ns);
}

// ---- Generation surfaces ----

namespace {

bool alloc_hr_like(int32_t s, GLuint *tex, GLuint *rb, GLuint *fbo)
{
    const GlState &g = g_gl;
    *tex = *rb = *fbo = 0;
    if (s < 1 || (g.gl_max_dim > 0 && int64_t(s) * 1024 > g.gl_max_dim))
        return false;
    while (glGetError() != GL_NO_ERROR) {
    }
    *tex = make_tex(GL_RGBA8, 1024 * s, 512 * s, GL_RGBA, GL_UNSIGNED_BYTE);
    p_glGenRenderbuffers(1, rb);
    p_glBindRenderbuffer(GL_RENDERBUFFER, *rb);
    p_glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, 1024 * s, 512 * s);
    p_glBindRenderbuffer(GL_RENDERBUFFER, 0);
    if (glGetError() == GL_NO_ERROR && make_fbo(fbo, *tex, *rb) && glGetError() == GL_NO_ERROR)
        return true;
    delete_surface(tex, rb, fbo);
    return false;
}

} // namespace

void fg_surface_warm(uint32_t fbo)
{
    p_glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glDisable(GL_SCISSOR_TEST);
    glClearColor(0, 0, 0, 0);
    glClearStencil(0);
    glStencilMask(0xFF);
    glClearDepth(1.0);
    glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glFlush();
    // The first frames on new surfaces cost more than steady ones.
    FgDriver &f = s_fg;
    if (!f.cost_init) {
        fg_cost_init(&f.cost, 2, 16);
        f.cost_init = 1;
    }
    fg_cost_cold(&f.cost, 2);
}

int fg_surfaces_ensure(int wide)
{
    FgDriver &f = s_fg;
    const GlState &g = g_gl;
    const int32_t S = g.hr_scale;
    if (S != f.hr_S) {
        delete_surface(&f.hr_tex, &f.hr_rb, &f.hr_fbo);
        f.hr_S = 0;
        if (!alloc_hr_like(S, &f.hr_tex, &f.hr_rb, &f.hr_fbo))
            return 0;
        f.hr_S = S;
        fg_surface_warm(f.hr_fbo);
    }
    if (!wide)
        return 1;
    if (f.w_S == S && f.w_w == g.wide_w && f.w_fbo)
        return 1;
    delete_surface(&f.w_tex, &f.w_rb, &f.w_fbo);
    f.w_S = f.w_w = 0;
    if (g.wide_w <= 0 || !wide_slot_alloc(S, &f.w_tex, &f.w_rb, &f.w_fbo))
        return 0;
    f.w_S = S;
    f.w_w = g.wide_w;
    fg_surface_warm(f.w_fbo);
    return 1;
}

void fg_blit2(uint32_t src, uint32_t dst, int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h)
{
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, src);
    p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, dst);
    glDisable(GL_SCISSOR_TEST);
    p_glBlitFramebuffer(sx, sy, sx + w, sy + h, dx, dy, dx + w, dy + h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
}

void fg_free_gl()
{
    FgDriver &f = s_fg;
    GLuint rb = 0;
    delete_surface(&f.real_tex, &rb, &f.real_fbo);
    f.real_w = f.real_h = f.real_kept = 0;
    delete_surface(&f.hr_tex, &f.hr_rb, &f.hr_fbo);
    f.hr_S = 0;
    delete_surface(&f.w_tex, &f.w_rb, &f.w_fbo);
    f.w_S = f.w_w = 0;
}

// ---- Health ----

double fg_trip(const char *reason)
{
    FgDriver &f = s_fg;
    const int32_t method = f.reproject.load(std::memory_order_relaxed) ? 1 : 0;
    if (f.brk_init != method + 1) {
        // Reprojection is cheap to retry; replay backs off longer.
        if (method)
            fg_breaker_init(&f.brk, 0.1, 1.0, 1.0);
        else
            fg_breaker_init(&f.brk, 0.5, 8.0, 2.0);
        f.brk_init = method + 1;
    }
    if (reason && reason[0] == 'g')
        f.trip_late.fetch_add(1, std::memory_order_relaxed);
    else
        f.trip_bp.fetch_add(1, std::memory_order_relaxed);
    const double now = double(now_ns()) / 1e9;
    const double backoff = fg_breaker_trip(&f.brk, now, reason);
    if (!f.ceil_init) {
        fg_ceiling_init(&f.ceil, 15, 2.0);
        f.ceil_init = 1;
    }
    fg_ceiling_trip(&f.ceil, f.pending ? f.n : f.last_n, now);
    return backoff;
}

// ---- Life cycle ----

void fg_module_reset()
{
    FgDriver &f = s_fg;
    for (FgCapture &c : f.l) {
        std::free(c.log);
        std::free(c.offsets);
        std::free(c.prim_of);
        fg_prims_free(&c.prims);
        c = FgCapture{};
    }
    std::free(f.raw);
    f.raw = nullptr;
    f.nraw = f.rawcap = 0;
    f.cur = 2;
    f.newer = 1;
    f.older = 0;
    f.pa = f.pb = -1;
    f.src_valid = 0;
    f.src_seen = 0;
    f.pc_valid = 0;
    f.nbuf = 0;
    f.cur_buf = -1;
    f.partial = 0;
    f.broken.store(0);
    f.have_last = f.last_dx = f.last_dy = f.vblanks = 0;
    f.flip_vb.store(1);
    f.flips.store(0);
    f.dups.store(0);
    f.flushed.store(0);
    f.pending = f.k = f.n = f.last_n = 0;
    f.due = f.step_ns = 0;
    // The GL names went with the context.
    f.real_fbo = f.real_tex = 0;
    f.real_w = f.real_h = f.real_kept = f.capture_real = 0;
    f.real_presents.store(0);
    f.hr_fbo = f.hr_tex = f.hr_rb = 0;
    f.hr_S = 0;
    f.w_fbo = f.w_tex = f.w_rb = 0;
    f.w_S = f.w_w = 0;
    f.brk = FgBreaker{};
    f.brk_init = 0;
    f.cost = FgCostModel{};
    f.cost_init = 0;
    f.ceil = FgCeiling{};
    f.ceil_init = 0;
    f.trip_late.store(0);
    f.trip_bp.store(0);
}

// ---- Reading back ----

const FgCapture *fg_capture(int32_t slot) { return slot >= 0 && slot < kSlots ? &s_fg.l[slot] : nullptr; }

void fg_indices(FgIndices *out)
{
    const FgDriver &f = s_fg;
    *out = FgIndices{f.cur,
                     f.older,
                     f.newer,
                     f.pa,
                     f.pb,
                     f.cur_buf,
                     f.nbuf,
                     f.partial,
                     f.broken.load(),
                     f.have_last,
                     f.flip_vb.load(),
                     f.pending,
                     f.flips.load(),
                     f.dups.load(),
                     f.flushed.load(),
                     f.real_presents.load(),
                     f.src_seen,
                     f.nraw,
                     f.real_kept,
                     f.real_w,
                     f.real_h,
                     f.trip_late.load(),
                     f.trip_bp.load()};
}

const FgDisplayBuffer *fg_display_buffers() { return s_fg.buf; }
const FgBreaker *fg_breaker() { return &s_fg.brk; }
const FgCeiling *fg_ceiling() { return &s_fg.ceil; }
uint32_t fg_surface_fbo(int wide) { return wide ? s_fg.w_fbo : s_fg.hr_fbo; }

// The render thread gives the context away: a running cycle shows its real frame first, and what was
// captured so far cannot be trusted (the main thread may draw in between).
void fg_context_release()
{
    FgDriver &f = s_fg;
    if (!f.on.load(std::memory_order_relaxed))
        return;
    if (f.pending) {
        if (f.k <= f.n)
            f.flushed.fetch_add(1, std::memory_order_relaxed);
        fg_present_real();
    }
    f.broken.store(1);
}

} // namespace glr

namespace {

// Back to the initial captures: nothing valid, no flip seen, the current slot begun afresh.
void capture_reset()
{
    FgDriver &f = s_fg;
    for (FgCapture &c : f.l)
        c.valid = 0;
    f.have_last = 0;
    f.partial = 0;
    f.broken.store(0);
    f.cur_buf = -1;
    begin_capture();
}

} // namespace

int gl_renderer_frame_generation() { return s_fg.on.load(std::memory_order_relaxed); }

void gl_renderer_set_frame_generation(int32_t on)
{
    // The render thread is parked while the captures change under it.
    rth_guard("frame_generation");
    const int32_t v = on ? 1 : 0;
    const int32_t was = s_fg.on.exchange(v);
    if (v && !was)
        capture_reset();
    if (!v && was && g_gl.ctx) {
        if (s_fg.pending)
            fg_present_real();
        fg_free_gl();
    }
}

void gl_renderer_fg_source(const int32_t ids[3], const int32_t coords[9], const int32_t extra[3], const int32_t xs[3],
                           const int32_t ys[3])
{
    if (!s_fg.on.load(std::memory_order_relaxed) || !rth_recording())
        return;
    FgSourcePrim s;
    for (int k = 0; k < 3; ++k) {
        s.ids[k] = uint32_t(ids[k]);
        s.screen[2 * k] = xs[k];
        s.screen[2 * k + 1] = ys[k];
        s.dist[k] = uint32_t(extra[k]);
    }
    std::memcpy(s.view, coords, sizeof s.view);
    void *p = rt_cmd_begin(kFgOpSource, 0, uint32_t(sizeof s));
    if (!p)
        return;
    std::memcpy(p, &s, sizeof s);
    rt_cmd_commit();
}

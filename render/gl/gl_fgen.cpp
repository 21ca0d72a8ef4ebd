// gl_fgen: frame generation's driver on the render thread. While it is on, every drawing command the
// executor runs is first appended to the capture of the real frame being drawn, each triangle leaves a
// raw record (content key, screen positions, and the projection sources the GPU core noted for it),
// and the presents are watched for the display flips that complete a capture. At a flip the present
// hook checks the pipeline's health and the time budget, fits the camera motion between the two newest
// captures, holds the real frame back and starts a generation cycle, whose frames the tick
// (gl_fgen_tick.cpp) shows before the held one. Here too: the held real frame the swap keeps, the
// generation surfaces and the health trip. Render thread only, except the switches, rates and holds
// and the source note (main thread) and the counters, which are atomic.
#include "render/gl/gl_fgen.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "render/gl/gl_fgen_internal.h"
#include "render/gl/gl_host.h"
#include "render/gl/rt_ring.h"

using namespace glr;

namespace {

constexpr uint64_t kLogFirst = 0x100000;
constexpr uint32_t kOffsetsFirst = 8192;
constexpr uint32_t kRawFirst = 4096;
constexpr double kBudgetShare = 0.85;   // of a real-frame interval; the rest is left unused
constexpr uint64_t kRecentNs = 500000000; // a generated frame this recent means generation is showing
constexpr int32_t kRealCold = 3;          // real-frame cost samples ignored after a start

constinit FgDriver s_fg;

double now_s() { return double(rt_now_ns()) / 1e9; }

// A rate of 1.0 or less, which includes the 0 of a rate not set yet, becomes 59.94. Callers divide
// by the result, so it must not be zero.
double guest_rate()
{
    const double r = s_fg.guest_hz.load(std::memory_order_relaxed);
    return r > 1.0 ? r : 59.94;
}

// ---- Captures ----

// The current slot emptied and started from the drawing state now.
void begin_capture()
{
    // Only the counts are reset. The log, offsets and raw arrays keep their memory, so a steady
    // scene stops allocating. The raw records belong to the driver and not to the slot, so
    // fg_rotate has to turn them into the finished capture's primitives before it calls this.
    FgDriver &f = s_fg;
    FgCapture &c = f.l[f.cur];
    c.log_used = 0;
    c.count = 0;
    c.valid = 0;
    fg_prims_reset(&c.prims);
    fg_snapshot_state(c.state);
    f.nraw = 0;
    f.pc_valid = 0;
    f.src_valid = 0;
}

// Chooses the commands that go into a capture. The presents seen by the hook (31 and 32) and the
// source note are not among them, so neither reaches the log. A command left out here also cannot
// tell which display buffer is being drawn, because the capture hook returns before that test.
bool recorded_op(uint16_t op)
{
    return (op >= 1 && op <= 7) || (op >= 9 && op <= 17) || op == 20 || op == 21 || (op >= 23 && op <= 28) ||
           op == 33 || op == 39 || op == 41;
}

// These commands leave a raw record and use up the pending precise and source notes. Commands 13
// to 17 are logged and say where drawing lands, but they do neither.
bool triangle_op(uint16_t op) { return (op >= 9 && op <= 12) || op == 28; }

// Grows the log and the offsets for one more command of len payload bytes; false (nothing changed)
// when memory or the 32-bit offsets run out.
bool make_room(FgCapture &c, uint64_t need)
{
    // need is the size of the whole log after the append, not of the one command. Offsets are
    // stored in 32 bits and each command starts below need, so this limit keeps them from
    // wrapping.
    if (need > 0xFFFFFFFFull)
        return false;
    if (need > c.log_cap) {
        uint64_t cap = c.log_cap ? c.log_cap : kLogFirst;
        while (cap < need)
            cap *= 2;
        void *p = std::realloc(c.log, size_t(cap));
        if (!p)
            return false;
        // The pointer is replaced only after realloc has succeeded. On failure the old block is
        // still valid and owned by the capture, so the commands recorded so far stay readable.
        c.log = static_cast<uint8_t *>(p);
        c.log_cap = cap;
    }
    // The offsets grow after the log. If this second step fails the log may already have a larger
    // capacity, but log_used and count have not moved, so the capture still describes the same
    // commands.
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

// Writes one log entry: 2 bytes of command, 2 of flags, 4 of payload length, then the payload
// padded with zeros to a multiple of 4. The length stored is the unpadded one. A payload of 10
// bytes is padded to 12, so the entry takes 20 bytes and the next one starts on a 4-byte boundary.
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

// The payload is an array of 32-bit words, so a double in it may lie on a 4-byte boundary only.
// memcpy reads it without breaking alignment or aliasing rules. The offset is in bytes, not words.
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

// Packs a coordinate pair in sixteenths, u in the low half and v in the high half, so differences
// smaller than a sixteenth mostly vanish from the key. For u = 2.5 and v = 1.0 the halves are 40
// and 16, giving 0x100028. A u from 0 to just below 4096 fits its half.
uint32_t uv_key(double u, double v)
{
    return uint32_t(int32_t(std::floor(u * 16))) | uint32_t(int32_t(std::floor(v * 16))) << 16;
}

// The raw record of a triangle command: positions and content key by the command's layout; false for a
// payload too short for it.
bool raw_of(uint16_t op, uint32_t len, const uint32_t *a, FgRawPrim &r)
{
    // Eight words are enough for the longest keys: command 28 stores three packed pairs, its
    // number and four trailing words, and command 12 has the same count. A layout that adds a key
    // word needs a larger array.
    uint32_t key[8];
    uint32_t nk = 0;
    // Word indices of x and y for the three vertices, one row for each command from 9 to 12. In
    // the row for command 11 the vertices start at words 0, 4 and 8, which leaves two words after
    // each position for the texture coordinates.
    static constexpr uint32_t kPos[4][6] = {
        {0, 1, 2, 3, 4, 5}, {0, 1, 3, 4, 6, 7}, {0, 1, 4, 5, 8, 9}, {0, 1, 5, 6, 10, 11}};
    // The least payload in words for commands 9 to 12. It is checked before any word is read, so
    // the fixed indices used below stay inside the payload.
    static constexpr uint32_t kWords[4] = {7, 9, 15, 19};
    // Command 28 holds three vertices of 64 bytes, made of doubles, and then 16 bytes of words: 3
    // * 64 + 16 = 208. The position is at bytes 0 and 8 of a vertex and the texture coordinates
    // are at 24 and 32.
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
        // The command number is part of each key, so triangles of different layouts with equal
        // words do not share one by construction. Command 10 has nothing else in its key: its
        // words 2, 5 and 8 are left out, and such triangles differ only by the draw area that
        // fg_rotate mixes in later.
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
    // Positions stay out of the key on purpose of matching: a triangle that moves between two
    // captures keeps its key, while its place is carried in x and y.
    r.key = fg_hash(kFgHashBasis, key, nk);
    return true;
}

// Builds the raw record for a command already in the log; command is its index there. A payload
// too short for its layout gives no record, though the command itself stays logged.
void add_raw(uint32_t command, uint16_t op, uint32_t len, const uint32_t *a)
{
    FgDriver &f = s_fg;
    FgRawPrim r{};
    r.command = command;
    if (!raw_of(op, len, a, r))
        return;
    // A precise note replaces the whole-number positions with 16.16 fixed point, so 98304 becomes
    // 1.5. Command 28 already carries its positions as doubles and keeps them.
    if (f.pc_valid && op != 28)
        for (int v = 0; v < 3; ++v) {
            r.x[v] = float(f.pc[2 * v]) / 65536.0f;
            r.y[v] = float(f.pc[2 * v + 1]) / 65536.0f;
        }
    // The source note is accepted only if all three vertices lie within 1.5 units of the record's
    // positions in both x and y. This runs after the precise positions are in place. On a mismatch
    // the source ids, depth scales and view stay zero, so sources of another triangle are not
    // attached.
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
    // The draw area is read now because the drawing state can change before the capture is
    // finished. fg_rotate uses it to decide which buffer the triangle belongs to.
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

// Finds the noted display buffer that holds a point, or -1. The right and bottom edges are
// outside: with x = 0 and w = 320, column 319 is in and 320 is not. Where buffers overlap, the one
// noted earlier wins.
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

// A slot may be reused when it is neither of the two newest captures nor, during a cycle, one of
// the pair the cycle is drawing from. The current slot is not tested, so fg_rotate makes it the
// newer one before asking.
bool slot_free(int32_t i, bool cycle)
{
    const FgDriver &f = s_fg;
    return i != f.older && i != f.newer && !(cycle && (i == f.pa || i == f.pb));
}

// Grows a per-primitive array to hold n primitives of bytes each; false (unchanged) when it cannot.
template <typename T> bool grow(T *&p, uint32_t &cap, uint32_t n, size_t bytes)
{
    // The capacity counts primitives, not bytes, and grows to exactly n. An array that is large
    // enough is left alone, and it does not shrink.
    if (cap >= n)
        return true;
    void *q = std::realloc(p, size_t(n) * bytes);
    if (!q)
        return false;
    p = static_cast<T *>(q);
    cap = n;
    return true;
}

// ---- The present hook's pieces ----

struct ShownArea {
    int32_t x, y, w, h, filter, force_43;
};

// Reads the displayed area from a present's arguments. Command 31 carries its own width; for the
// other kind it is the wide width without its two margins, so 426 with margins of 53 gives 320.
// With no wide surface the result would not be positive, and 320 is used.
ShownArea shown_area(uint16_t op, const uint32_t *args)
{
    const GlState &g = g_gl;
    if (op == 31)
        return ShownArea{int32_t(args[0]), int32_t(args[1]), int32_t(args[2]), int32_t(args[3]), int32_t(args[4]),
                         int32_t(args[5])};
    int32_t w = g.wide_w - 2 * g.wide_off;
    if (w <= 0)
        w = 320;
    return ShownArea{int32_t(args[0]), int32_t(args[1]), w, int32_t(args[2]), int32_t(args[3]), 0};
}

// Buffers are told apart by their corner alone, so a present with the same x and y and another
// size updates the entry in place. fg_capture_hook tests drawing against this list, so a buffer is
// unknown to it until it has been presented once.
void note_buffer(const ShownArea &s)
{
    FgDriver &f = s_fg;
    int32_t found = -1;
    for (int32_t i = 0; i < f.nbuf && found < 0; ++i)
        if (f.buf[i].x == s.x && f.buf[i].y == s.y)
            found = i;
    if (found >= 0) {
        f.buf[found].w = s.w;
        f.buf[found].h = s.h;
        return;
    }
    if (f.nbuf == 4) {
        // The oldest entry goes, and with it any idea of which buffer is being drawn.
        f.cur_buf = -1;
        // The remaining entries move down by one, which changes what each index means. That is why
        // cur_buf was cleared first; the next drawing that lands in a noted buffer then starts a
        // fresh capture.
        std::memmove(f.buf, f.buf + 1, 3 * sizeof(FgDisplayBuffer));
        f.nbuf = 3;
    }
    f.buf[f.nbuf++] = FgDisplayBuffer{s.x, s.y, s.w, s.h};
}

// Stores why no cycle was planned; an empty text clears the previous reason. It takes pub_lock
// itself, as fg_publish does, and the mutex is not recursive, so neither may be called with the
// lock held.
void set_noplan(const char *why)
{
    std::lock_guard<std::mutex> lk(s_fg.pub_lock);
    std::snprintf(s_fg.pub.noplan_why, sizeof s_fg.pub.noplan_why, "%s", why);
}

void init_breaker_for_method()
{
    // brk_init holds the method plus one, so 0 means not set up yet. Switching between replay and
    // reprojection starts the breaker afresh with the other timings, and a trip under the old
    // method no longer counts.
    FgDriver &f = s_fg;
    const int32_t method = f.reproject.load(std::memory_order_relaxed) ? 1 : 0;
    if (f.brk_init == method + 1)
        return;
    // Reprojection is cheap to retry; replay backs off longer.
    if (method)
        fg_breaker_init(&f.brk, 0.1, 1.0, 1.0);
    else
        fg_breaker_init(&f.brk, 0.5, 8.0, 2.0);
    f.brk_init = method + 1;
}

void lower_ceiling(double now)
{
    // The count that gets the blame is that of the running cycle, or the last planned one when no
    // cycle is running.
    FgDriver &f = s_fg;
    fg_ceiling_trip(&fg_ceiling_record(), f.pending ? f.n : f.last_n.load(std::memory_order_relaxed), now);
}

// The measured costs of generated frames whose GPU queries have finished, oldest first, into the cost
// model and the published sums.
void take_cost_samples(double budget)
{
    // qt and qh are running counters into a ring of four, masked with 3 on use. The loop stops at
    // the first query that has no result yet, so samples enter the cost model in order and the
    // render thread does not wait for the GPU. With fixed costs no query is read.
    FgDriver &f = s_fg;
    const bool fixed = fg_costs_fixed();
    if (f.qok <= 0 && !fixed)
        return;
    while (f.qt != f.qh) {
        GLuint64 gpu = 0;
        if (!fixed) {
            const GLuint q = f.q[f.qt & 3];
            GLint ready = 0;
            p_glGetQueryObjectiv(q, GL_QUERY_RESULT_AVAILABLE, &ready);
            if (!ready)
                break;
            p_glGetQueryObjectui64v(q, GL_QUERY_RESULT, &gpu);
        }
        const uint64_t cpu = f.q_cpu[f.qt & 3];
        // The larger of the two times is taken, not the sum, because the CPU and the GPU work at
        // the same time. 2 ms of CPU and 3 ms of GPU count as 3 ms.
        const uint64_t cost = gpu > cpu ? gpu : cpu;
        FgCostModel &m = fg_cost_model();
        fg_cost_add(&m, double(cost) / 1e9, budget);
        f.cost_ema_pub.store(m.estimate, std::memory_order_relaxed);
        // The sequence goes up once before and once after the sum and the count change. A reader
        // that finds it odd, or different after reading, knows that the pair may not belong
        // together and can read again.
        f.gen_cost_seq.fetch_add(1, std::memory_order_acq_rel);
        f.gen_cost_ns.fetch_add(cost, std::memory_order_relaxed);
        f.gen_measured.fetch_add(1, std::memory_order_relaxed);
        f.gen_cost_seq.fetch_add(1, std::memory_order_acq_rel);
        f.gen_gpu_ms.store(double(gpu) / 1e6, std::memory_order_relaxed);
        f.gen_cpu_ms.store(double(cpu) / 1e6, std::memory_order_relaxed);
        f.qt++;
    }
}

// The newer display area copied at scale S into the reprojection slot not written last, for the warp
// to read while the surfaces move on.
void make_reprojection_copy()
{
    // The slot is marked empty first and registered only at the very end. An early return
    // therefore leaves ls_new on the other slot, and a half-made copy cannot be taken for the
    // newer capture.
    FgDriver &f = s_fg;
    GlState &g = g_gl;
    const FgCapture &nw = f.l[f.newer];
    const int32_t slot = f.ls_new ^ 1;
    f.ls_li[slot] = -1;
    GLuint src = g.hr_fbo;
    bool wide_src = false;
    // If a native-wide slot is based at the capture's x, the copy comes from it and covers the
    // full wide width with the margins. Otherwise the displayed width of the high-resolution
    // surface is copied.
    if (g.wide_w > 0)
        for (int32_t i = 0; i < 4; ++i)
            if (g.wide_fbo[i] && g.wide_base[i] == nw.rect.x) {
                src = g.wide_fbo[i];
                wide_src = true;
                break;
            }
    // The lines are clipped to the 512 of VRAM. A display at y = 256 with a height of 480 keeps
    // 256 lines, which makes a copy 1024 pixels high at scale 4.
    const int32_t y0 = nw.rect.y > 0 ? nw.rect.y : 0;
    const int32_t y1 = nw.rect.y + nw.rect.h < 512 ? nw.rect.y + nw.rect.h : 512;
    const int32_t width = wide_src ? g.wide_w : nw.rect.w, S = g.hr_scale;
    const int32_t cw = width * S, ch = (y1 - y0) * S;
    if (cw < 1 || ch < 1)
        return;
    if (f.ls_w[slot] != cw || f.ls_h[slot] != ch || !f.ls_fbo[slot]) {
        GLuint rb = 0;
        delete_surface(&f.ls_tex[slot], &rb, &f.ls_fbo[slot]);
        f.ls_w[slot] = f.ls_h[slot] = 0;
        // A new surface makes the coming frames dearer than usual, so three cost samples are
        // marked as cold.
        fg_cost_cold(&fg_cost_model(), 3);
        f.ls_tex[slot] = make_tex(GL_RGBA8, cw, ch, GL_RGBA, GL_UNSIGNED_BYTE);
        if (!f.ls_tex[slot] || !make_fbo(&f.ls_fbo[slot], f.ls_tex[slot], 0)) {
            // make_fbo said why; this cycle's frames take the copy background.
            delete_surface(&f.ls_tex[slot], &rb, &f.ls_fbo[slot]);
            return;
        }
        f.ls_w[slot] = cw;
        f.ls_h[slot] = ch;
    }
    // Drawing still queued for the surfaces must land before they are copied, or the copy would
    // lack the end of the frame.
    flush_both(12401, 12402);
    // A wide slot has its own column 0, so the copy starts there. In the high-resolution surface
    // the display starts at its VRAM x times the scale.
    fg_blit2(src, f.ls_fbo[slot], wide_src ? 0 : nw.rect.x * S, y0 * S, 0, 0, cw, ch);
    // In this mode the slot's centre is not relied on, and the centre columns are laid over the
    // copy from the high-resolution surface. With a width of 426 and margins of 53 at scale 2, 640
    // pixels go in at column 106.
    if (wide_src && g.wide_fast) {
        const int32_t c = g.wide_w - 2 * g.wide_off;
        if (rth_ws_viewport_width() < 1 && !rth_ws_full_composite() && !g.view_enabled && c > 0 &&
            2 * g.wide_off <= g.wide_w) {
            if (g.hiw)
                return; // the window tiles hold the centre: left unregistered
            fg_blit2(g.hr_fbo, f.ls_fbo[slot], nw.rect.x * S, y0 * S, g.wide_off * S, 0, c * S, ch);
        }
    }
    f.ls_S[slot] = S;
    f.ls_li[slot] = f.newer;
    f.ls_new = slot;
}

// The camera fit of the cycle about to start; false when it was refused (the reason noted).
bool fit_cycle(int32_t n, bool forced)
{
    // Fits the camera between the captures, chooses the one frames are built from, and places its
    // primitives for the first generated frame. On refusal the present hook lets the real frame
    // through as usual.
    FgDriver &f = s_fg;
    const uint64_t t0 = rt_now_ns();
    FgCapture &od = f.l[f.older], &nw = f.l[f.newer];
    // Either capture may become the source, so the vertex notes are sized for the larger one. The
    // minimum of one avoids asking realloc for zero bytes.
    const uint32_t most = od.prims.count > nw.prims.count ? od.prims.count : nw.prims.count;
    if (!grow(f.verts, f.verts_cap, most ? most : 1, 3 * sizeof(FgVertexNote)))
        return false;
    const int32_t method = f.reproject.load(std::memory_order_relaxed) ? 1 : 0;
    FgCamParams params;
    fg_cam_defaults(&params);
    params.partial_ok = uint32_t(method);
    params.method = method;
    f.src_older = 0;
    if (method) {
        params.inlier_share = 0.3f;
        fg_cam_fit(&od.prims, &nw.prims, &params, &f.fit, f.verts);
    } else {
        // Replay runs best from the older frame when the camera moves into the scene (what it
        // uncovers then lies behind what it shows): tried first.
        bool stands = fg_cam_fit(&nw.prims, &od.prims, &params, &f.fit, f.verts) != 0;
        // The fit from the older frame is kept only if the view with the most points has a
        // positive third translation component. Otherwise the fit is made again from the older to
        // the newer capture, overwriting both the result and the vertex notes.
        if (stands) {
            uint32_t best = 0, most_points = 0;
            for (uint32_t v = 0; v < f.fit.views && v < 4; ++v)
                if (f.fit.view[v].points > most_points) {
                    most_points = f.fit.view[v].points;
                    best = v;
                }
            stands = f.fit.views > 0 && f.fit.view[best].translation[2] > 0;
        }
        if (stands)
            f.src_older = 1;
        else
            fg_cam_fit(&od.prims, &nw.prims, &params, &f.fit, f.verts);
    }
    const FgCapture &src = f.src_older ? od : nw;
    // A view that spans the whole display width is widened by the margins, because a wide frame
    // shows them too. A range of 0 to 319 with margins of 53 becomes -53 to 372. Narrower views
    // keep their bounds.
    if (src.wide)
        for (uint32_t v = 0; v < f.fit.views && v < 4; ++v) {
            float *r = f.fit.view[v].rect;
            if (r[0] <= 0 && r[2] >= float(src.rect.w - 1)) {
                r[0] -= float(src.wide_off);
                r[2] += float(src.wide_off);
            }
        }
    f.last_match_ms.store(double(rt_now_ns() - t0) / 1e6, std::memory_order_relaxed);
    if (f.fit.ok) {
        const uint32_t count = src.prims.count;
        if (grow(f.px, f.px_cap, count ? count : 1, 12) && grow(f.py, f.py_cap, count ? count : 1, 12)) {
            // The phase is that of the first generated frame: 1/2 when n is 1 and 1/4 when n is 3.
            // Placing it before the cycle starts also shows whether the camera would pass through
            // geometry, while the real frame can still go out normally.
            fg_cam_place(&src.prims, &f.fit, f.verts, 1.0 / (n + 1), f.px, f.py, nullptr);
            if (f.fit.clamped) {
                f.fit.ok = 0;
                f.fit.reason = "camera passes through geometry";
            }
        }
    }
    // A forced cycle goes on even when the fit was refused, so code that runs during a cycle has
    // to look at fit.ok itself.
    if (f.fit.ok || forced)
        return true;
    f.rejected.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lk(f.pub_lock);
    std::snprintf(f.pub.reject_why, sizeof f.pub.reject_why, "%s", f.fit.reason ? f.fit.reason : "");
    return false;
}

// Holds the real frame back: the present runs with the swap keeping its picture.
bool hold_real(const RenderCommand *cmd, const uint32_t *payload)
{
    // Memory is the only cause of failure, and it is found before the present runs. False
    // therefore means that nothing has been shown and the caller can still let the present go its
    // usual way.
    FgDriver &f = s_fg;
    const uint64_t len = cmd->payload_len;
    if (len > f.real_cap) {
        void *p = std::realloc(f.real_p, size_t(len));
        if (!p)
            return false;
        f.real_p = static_cast<uint8_t *>(p);
        f.real_cap = len;
    }
    std::memcpy(f.real_p, payload, size_t(len));
    f.real_len = len;
    f.real_flags = cmd->flags;
    f.real_kept = 0;
    // While this flag is set, fg_keep_real takes the finished picture at the swap. real_kept was
    // cleared just before, so afterwards it tells whether this present's picture was really kept.
    f.capture_real = 1;
    rth_present_run(cmd, payload);
    f.capture_real = 0;
    return true;
}

} // namespace

namespace glr {

FgDriver &fg_driver() { return s_fg; }

bool fg_on() { return s_fg.on.load(std::memory_order_relaxed) != 0; }

// Saves the drawing state as 27 numbers whose order must match fg_state_apply. Entry 18 records
// only whether a wide target was in use and not its GL name, since a replay draws to a target of
// its own. The last three are handed back together through rth_ws_set.
void fg_snapshot_state(FgDrawState &s)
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

void fg_state_apply(const FgDrawState &s, GLuint wide_target)
{
    GlState &g = g_gl;
    const int32_t *v = s.v;
    g.semi_en = v[0];
    g.semi_mode = v[1];
    g.mask_set = v[2];
    g.mask_check = v[3];
    g.tw_mask_x = v[4];
    g.tw_mask_y = v[5];
    g.tw_off_x = v[6];
    g.tw_off_y = v[7];
    g.mod_r = v[8];
    g.mod_g = v[9];
    g.mod_b = v[10];
    g.mod_raw = v[11];
    g.area_x1 = v[12];
    g.area_y1 = v[13];
    g.area_x2 = v[14];
    g.area_y2 = v[15];
    g.off_x = v[16];
    g.off_y = v[17];
    // The target comes from the caller; entry 18 of the saved state is not used here.
    g.wide_cur = wide_target;
    g.wide_cur_base = v[19];
    g.view_enabled = v[20];
    g.view_shift = v[21];
    g.view_pad_left = v[22];
    g.view_pad_right = v[23];
    rth_ws_set(v + 24);
    // Notes left by live drawing apply to a triangle still to come. They are dropped so that the
    // first replayed triangle does not take them.
    g.pc_valid = 0;
    g.pq_valid = 0;
    g.projected_uv_valid = 0;
    g.pz_valid = 0;
}

// Sets the model up on first use and refreshes the clamp on each call, since the method may have
// been switched. Code that feeds or asks the model should get it here and not from the driver's
// field.
FgCostModel &fg_cost_model()
{
    FgDriver &f = s_fg;
    if (!f.cost_init) {
        fg_cost_init(&f.cost, 2, 16);
        f.cost_init = 1;
    }
    f.cost.clamp = f.reproject.load(std::memory_order_relaxed) ? 1u : 0u;
    return f.cost;
}

FgCeiling &fg_ceiling_record()
{
    FgDriver &f = s_fg;
    if (!f.ceil_init) {
        fg_ceiling_init(&f.ceil, 15, 2.0);
        f.ceil_init = 1;
    }
    return f.ceil;
}

// Copies the render thread's records into one block under pub_lock, so that a reader holding the
// lock sees values of the same moment. The two reason texts are written elsewhere and are not
// touched.
void fg_publish()
{
    FgDriver &f = s_fg;
    std::lock_guard<std::mutex> lk(f.pub_lock);
    FgPublished &p = f.pub;
    p.brk = f.brk;
    p.brk_init = f.brk_init;
    p.cost = f.cost;
    p.cost_init = f.cost_init;
    p.ceil = f.ceil;
    p.ceil_init = f.ceil_init;
    const FgCamFit &fit = f.fit;
    p.prims = fit.prims;
    p.views = fit.views;
    p.pairs0 = fit.view[0].pairs;
    p.inliers0 = fit.view[0].inliers;
    p.place_camera = fit.place_camera;
    p.place_object = fit.place_object;
    p.place_neighbour = fit.place_neighbour;
    p.place_unchanged = fit.place_unchanged;
    p.clamped = fit.clamped;
    p.guessed = fit.guessed;
    p.verdict_ok = fit.ok;
    p.w0 = fit.view[0].rotation[0];
    const double *t = fit.view[0].translation;
    // The published shift is the length of the first view's translation: (3, 0, 4) gives 5.
    p.shift0 = std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);
}

void fg_capture_hook(uint16_t op, uint16_t flags, uint32_t len, const uint32_t *a)
{
    FgDriver &f = s_fg;
    // A source note is held for the next triangle and not written to the log. A payload that is
    // too short is ignored.
    if (op == kFgOpSource) {
        if (len >= sizeof(FgSourcePrim)) {
            std::memcpy(&f.src, a, sizeof f.src);
            f.src_valid = 1;
            f.src_seen.fetch_add(1, std::memory_order_relaxed);
        }
        return;
    }
    if (!recorded_op(op))
        return;
    // Where drawing lands tells which display buffer, so which real frame, it belongs to.
    int32_t px = 0, py = 0;
    bool placed = false;
    // Drawing is located by the top-left corner of the draw area, and command 7 by the position in
    // its first two words. Other recorded commands do not move the capture to another buffer.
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
        // A point outside the noted buffers, or in the one being drawn, changes nothing. With no
        // buffer known a capture starts here; a move from one known buffer to another finishes the
        // current capture. This comes before the append, so the command that revealed the change
        // is the first of the new capture.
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
    // The slot is looked up only now, because fg_rotate may just have changed f.cur.
    FgCapture &c = f.l[f.cur];
    const uint32_t index = c.count;
    const bool kept = append(c, op, flags, len, a);
    // Command 5 carries a flag and six coordinates, 28 bytes in all. It is logged like the others
    // and also remembered here, so that add_raw can refine the next triangle. A zero flag
    // withdraws an earlier note.
    if (op == 5 && len >= 28) {
        f.pc_valid = a[0] != 0;
        if (f.pc_valid)
            for (int i = 0; i < 6; ++i)
                f.pc[i] = int32_t(a[1 + i]);
    }
    if (!triangle_op(op))
        return;
    // The raw record names its command by log index, so there is none when the append failed; the
    // index would point at a different command.
    if (kept)
        add_raw(index, op, len, a);
    // A precise note and a source note apply to the next triangle only.
    f.pc_valid = 0;
    f.src_valid = 0;
}

// Finishes the current capture, makes it the newer one and starts another in a free slot. It reads
// cur_buf for the rectangle, so callers change cur_buf only afterwards.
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
    // prim_of maps each logged command to its primitive, or to -1 for commands that have none.
    // Without the array the capture is marked invalid, but the slots still rotate so that
    // recording can go on.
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
            // Skips triangles whose draw area does not touch this buffer. The area's far edges are
            // inclusive and the buffer's are not, which is why the comparisons differ.
            if (!(r.area[2] >= b.x && r.area[0] < b.x + b.w && r.area[3] >= b.y && r.area[1] < b.y + b.h))
                continue;
            FgPrim p{};
            p.cmd = r.command;
            // The area is taken relative to the buffer, so the same scene drawn into two buffers
            // gives equal keys. An area starting at y = 256 in a buffer at 256 and one starting at
            // 0 in a buffer at 0 both give 0.
            const uint32_t rel[4] = {uint32_t(r.area[0] - b.x), uint32_t(r.area[1] - b.y), uint32_t(r.area[2] - b.x),
                                     uint32_t(r.area[3] - b.y)};
            p.key = fg_hash(r.key, rel, 4);
            // Hashes the relative area alone, so triangles drawn under the same area share a view
            // and the camera can be fitted for each view.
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
    // A capture that was being recorded when a break came is not trusted, whatever it holds. It
    // still becomes the newer one, and the present hook then refuses it.
    if (f.partial) {
        c.valid = 0;
        f.partial = 0;
    }
    // The order matters: the finished slot must count as newer before a free slot is sought, or
    // slot_free could hand it out again.
    f.older = f.newer;
    f.newer = f.cur;
    const bool cycle = f.pending != 0;
    int32_t next = -1;
    for (int32_t i = 0; i < kFgSlots && next < 0; ++i)
        if (slot_free(i, cycle))
            next = i;
    if (next < 0) {
        // Every slot is in use by the running cycle: it ends now, with the real frame it held.
        if (f.k <= f.n)
            f.flushed.fetch_add(1, std::memory_order_relaxed);
        fg_present_real();
        for (int32_t i = 0; i < kFgSlots && next < 0; ++i)
            if (slot_free(i, false))
                next = i;
    }
    f.cur = next;
    begin_capture();
}

// Returns true when the present has been dealt with here and false when it should run as usual.
// Each way out with false after a flip plans nothing, and the real frame is shown directly.
bool fg_present_hook(const RenderCommand *cmd, const uint32_t *payload, bool stale)
{
    FgDriver &f = s_fg;
    GlState &g = g_gl;
    const uint64_t t_start = rt_now_ns();
    const ShownArea s = shown_area(cmd->op, rth_present_args(payload));

    // 1. A break of the captures (the context went to another thread, the authority changed): the
    // complete captures cannot be trusted, and neither can the one being recorded.
    if (f.broken.exchange(0)) {
        // The current slot is skipped because it is still being recorded; setting partial makes
        // fg_rotate invalidate it when it ends. Clearing have_last stops the next present from
        // being taken for a repeat.
        for (int32_t i = 0; i < kFgSlots; ++i)
            if (i != f.cur)
                f.l[i].valid = 0;
        f.have_last = 0;
        f.partial = 1;
    }
    // 2.
    note_buffer(s);
    // 3. The same picture again, or a flip to another one.
    if (f.have_last && s.x == f.last_dx && s.y == f.last_dy) {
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
    // The number of presents since the last flip, limited to 4, is how many display periods a real
    // frame lasts. One repeat between two flips gives 2, which is about 33.4 ms at 59.94. Without
    // an earlier flip it is 1.
    f.flip_vb.store(f.have_last ? (f.vblanks < 4 ? f.vblanks : 4) : 1, std::memory_order_relaxed);
    f.vblanks = 0;
    f.have_last = 1;
    f.last_dx = s.x;
    f.last_dy = s.y;
    if (f.cur_buf >= 0 && f.buf[f.cur_buf].x == s.x && f.buf[f.cur_buf].y == s.y) {
        // The frame being recorded is the one now shown: it is complete.
        fg_rotate();
        // The next drawing in a noted buffer now begins a capture of its own. State set in between
        // is not lost, because begin_capture takes a snapshot of the drawing state as it is then.
        f.cur_buf = -1;
    }
    // 4. The newer capture must be the frame this present shows.
    FgCapture &nw = f.l[f.newer];
    // Only a valid capture is compared here. An invalid one goes on, so the health checks still
    // run, and is refused with its own reason in step 9.
    if (nw.valid && (nw.rect.x != s.x || nw.rect.y != s.y)) {
        set_noplan("newer list is another buffer");
        f.last_n.store(0, std::memory_order_relaxed);
        fg_publish();
        return false;
    }
    nw.wide = cmd->op == 32;
    nw.filter = s.filter;
    nw.force_43 = cmd->op == 32 ? 0 : s.force_43;

    // 5. Health.
    const double now = double(t_start) / 1e9;
    // Lateness and queue waits are blamed on generation only if it showed a frame within the last
    // half second. Otherwise they are counted as ignored.
    const bool recent = f.last_gen_ns != 0 && t_start - f.last_gen_ns < kRecentNs;
    const int32_t method = f.reproject.load(std::memory_order_relaxed) ? 1 : 0;
    if (f.late.exchange(0)) {
        // With reprojection, a late guest is also ignored while a generated frame takes less than
        // 3 ms of CPU time.
        if (recent && !(method && f.gen_cpu_ms.load(std::memory_order_relaxed) < 3.0))
            fg_trip("guest late");
        else
            f.ignored_late.fetch_add(1, std::memory_order_relaxed);
    }
    if (const char *why = f.hold_reason.exchange(nullptr))
        f.hold_why.store(why, std::memory_order_relaxed);
    const uint64_t hold_until = f.hold_until.load(std::memory_order_relaxed);
    const double r = guest_rate();
    const int32_t vb = f.flip_vb.load(std::memory_order_relaxed);
    const uint64_t bp = rt_backpressure_events();
    f.bp_seen = bp;
    RenderThreadStats st{};
    rt_get_stats(&st);
    const uint64_t bp_ns = st.backpressure_ns + st.ring_full_ns;
    // The counters only add up, so the difference from the last flip is the time spent waiting on
    // the queue since then.
    const double waited = double(bp_ns - f.bp_ns_seen) / 1e9;
    f.bp_ns_seen = bp_ns;
    bool behind_counts = true;
    // The limit is a quarter of the real-frame interval: at two periods and 59.94 Hz about 8.3 ms.
    // A longer wait trips the breaker if generation was showing. If not, the backlog has another
    // cause, and a stale present then does not lower the ceiling either.
    if (waited > vb * 0.25 / r) {
        if (recent) {
            fg_trip("queue backed up");
        } else {
            f.ignored_bp.fetch_add(1, std::memory_order_relaxed);
            behind_counts = false;
        }
    } else if (waited > 0) {
        f.ignored_bp.fetch_add(1, std::memory_order_relaxed);
    }
    const bool behind = stale;
    if (recent && stale && behind_counts) {
        f.trip_behind.fetch_add(1, std::memory_order_relaxed);
        lower_ceiling(now);
    }
    // 6.
    init_breaker_for_method();
    // 7. The interval and the time left in it for generated frames.
    const double interval = vb / r;
    const double refresh = f.refresh_hz.load(std::memory_order_relaxed);
    const int32_t slots = fg_slots(interval, refresh);
    f.last_slots.store(slots, std::memory_order_relaxed);
    const double swap = f.swap_ema.load(std::memory_order_relaxed);
    const double real_cost = vb * f.real_ema.load(std::memory_order_relaxed) + swap;
    // What is left for one generated frame, in seconds. With an interval of 33.4 ms, 4 ms per
    // period for the real frame and 0.5 ms per swap, it is 28.4 - 8.5 - 0.5 = 19.4 ms. It turns
    // negative when real frames alone fill the budget.
    f.fit_s = kBudgetShare * interval - real_cost - swap;
    // 8.
    take_cost_samples(f.fit_s);
    // 9. The two captures must show the same display.
    const FgCapture &od = f.l[f.older];
    char why[96] = "";
    if (!od.valid)
        std::snprintf(why, sizeof why, "older list invalid");
    else if (!nw.valid)
        std::snprintf(why, sizeof why, "newer list invalid");
    else if (od.rect.w != nw.rect.w || od.rect.h != nw.rect.h)
        std::snprintf(why, sizeof why, "display size changed %dx%d@%d,%d -> %dx%d@%d,%d", od.rect.w, od.rect.h,
                      od.rect.x, od.rect.y, nw.rect.w, nw.rect.h, nw.rect.x, nw.rect.y);
    else if (od.wide_w != nw.wide_w)
        std::snprintf(why, sizeof why, "wide width changed");
    else if (od.scale < 1)
        std::snprintf(why, sizeof why, "no scale");
    // Called with an empty text too, which clears the reason left by an earlier flip.
    set_noplan(why);
    if (why[0]) {
        f.last_n.store(0, std::memory_order_relaxed);
        fg_publish();
        return false;
    }
    // 10.
    if (!g.hiw)
        fg_surfaces_ensure(nw.wide);
    // 11. How many frames.
    const bool forced = f.force.load(std::memory_order_relaxed) != 0;
    int32_t n = 0;
    const bool held = hold_until > t_start;
    const bool open = fg_breaker_open(&f.brk, now) != 0;
    if (forced) {
        // A forced cycle skips the hold, the breaker and the cost plan. One slot belongs to the
        // real frame, so 4 slots give 3 generated frames, and there is at least 1.
        n = (slots > 2 ? slots : 2) - 1;
        f.last_n.store(n, std::memory_order_relaxed);
    } else if (!held && !behind && open) {
        FgCostModel &m = fg_cost_model();
        const double estimate = fg_cost_estimate(&m, now, f.fit_s);
        f.cost_ema_pub.store(m.estimate, std::memory_order_relaxed);
        const double rate = fg_plan_hz(interval, refresh);
        const double gen = estimate > 0 ? estimate + swap : 0.0;
        n = fg_plan(interval, rate, real_cost, gen, kBudgetShare, fg_ceiling_get(&fg_ceiling_record(), now));
        if (n)
            f.last_n.store(n, std::memory_order_relaxed);
    }
    if (n <= 0) {
        // A skipped plan is counted under one cause only, in the order breaker, stale present,
        // hold, no room.
        f.skipped_plan.fetch_add(1, std::memory_order_relaxed);
        if (!open)
            f.np_brk.fetch_add(1, std::memory_order_relaxed);
        else if (behind)
            f.np_stale.fetch_add(1, std::memory_order_relaxed);
        else if (held)
            f.np_held.fetch_add(1, std::memory_order_relaxed);
        else
            f.np_room.fetch_add(1, std::memory_order_relaxed);
        f.last_n.store(0, std::memory_order_relaxed);
        fg_publish();
        return false;
    }
    // 12. The camera fit, the held real frame and the start of the cycle.
    if (!fit_cycle(n, forced)) {
        f.last_n.store(0, std::memory_order_relaxed);
        fg_publish();
        return false;
    }
    // This comes after the fit because the real present runs inside it. Once it has run, the hook
    // must return true, or the frame would be presented twice.
    if (!hold_real(cmd, payload)) {
        fg_publish();
        return false;
    }
    if (method && g.raster_ok == 1 && fg_on())
        make_reprojection_copy();
    // From here slot_free protects both captures of the cycle, though newer flips may rotate other
    // slots while it runs.
    f.pa = f.older;
    f.pb = f.newer;
    f.n = n;
    f.k = 1;
    f.t0 = t_start;
    f.flip_ns = uint64_t(interval * 1e9);
    f.step_ns = uint64_t(fg_step_s(interval, refresh, n) * 1e9);
    // A due time left by the previous cycle is kept if it falls within one step of this flip,
    // which keeps the spacing even across cycles. With a step of 8 ms, a time 3 ms after the flip
    // stays and one 20 ms after it is reset to the flip.
    if (f.due < f.t0 || f.due > f.t0 + f.step_ns)
        f.due = f.t0;
    f.pending = 1;
    f.bp_seen = bp;
    fg_publish();
    // The first tick runs at once and not at the next wake-up. A non-zero result is the time of
    // the following tick and is scheduled; zero schedules nothing.
    const uint64_t next = fg_tick(rt_now_ns());
    if (next)
        rt_tick_at(next);
    return true;
}

// ---- The held real frame ----

void fg_hold_begin()
{
    s_fg.real_kept = 0;
    s_fg.capture_real = 1;
}

void fg_hold_end() { s_fg.capture_real = 0; }

// Copies the window's back buffer into the held picture, so it must run before the swap. False
// means that the caller should swap as usual, either because no frame is being held or because the
// surface could not be made.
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

// Ends the cycle and shows the held picture. pending is cleared even if nothing was kept, as when
// fg_keep_real failed and the frame was already shown by its own swap.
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
    // If the window changed size after the picture was kept, the rest is cleared to black and the
    // picture is drawn unscaled from the window's origin.
    if (W != f.real_w || H != f.real_h) {
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    p_glBlitFramebuffer(0, 0, f.real_w, f.real_h, 0, 0, f.real_w, f.real_h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    default_state();
    gl_swap_now();
    f.real_presents.fetch_add(1, std::memory_order_relaxed);
    f.due = fg_next_due(f.due, rt_now_ns(), f.step_ns);
}

// ---- Generation surfaces ----

namespace {

bool alloc_hr_like(int32_t s, GLuint *tex, GLuint *rb, GLuint *fbo)
{
    const GlState &g = g_gl;
    *tex = *rb = *fbo = 0;
    if (s < 1 || (g.gl_max_dim > 0 && int64_t(s) * 1024 > g.gl_max_dim))
        return false;
    // Errors left by earlier calls are drained first, so the check below sees only those of this
    // allocation.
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
    fg_cost_cold(&fg_cost_model(), 2);
}

// Makes the generation surfaces match the current internal scale, which a dynamic resolution step
// may have changed. Size markers are cleared before an allocation and set after it, so a failed
// one is tried again at the next call. The wide surface is also remade when the wide width
// changes.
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

// Copies pixels one to one, without scaling, from one framebuffer to another. Both bindings are
// framebuffer 0 afterwards, so a caller that goes on drawing has to bind its own target.
void fg_blit2(uint32_t src, uint32_t dst, int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h)
{
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, src);
    p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, dst);
    glDisable(GL_SCISSOR_TEST);
    p_glBlitFramebuffer(sx, sy, sx + w, sy + h, dx, dy, dx + w, dy + h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
}

// Deletes GL objects, so the context must be current. fg_module_reset, by contrast, only forgets
// the names.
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
    rp_free();
}

// ---- Health ----

double fg_trip(const char *reason)
{
    FgDriver &f = s_fg;
    init_breaker_for_method();
    // The first letter of the reason chooses the counter: "guest late" counts as late, "queue
    // backed up" as back pressure. A new reason that starts with g would be counted as late.
    if (reason && reason[0] == 'g')
        f.trip_late.fetch_add(1, std::memory_order_relaxed);
    else
        f.trip_bp.fetch_add(1, std::memory_order_relaxed);
    const double now = now_s();
    const double backoff = fg_breaker_trip(&f.brk, now, reason);
    lower_ceiling(now);
    fg_publish();
    return backoff;
}

// ---- What the executor and the swap tell ----

uint64_t fg_tick_cb(void *, uint64_t now) { return fg_tick(now); }

void fg_fix_costs(const FgFixedCosts *costs)
{
    FgDriver &f = s_fg;
    if (!costs) {
        f.costs_fixed.store(0);
        return;
    }
    // The values are stored before the flag, and fg_costs_fixed reads the flag first, so a reader
    // that sees the costs switched on also sees them filled in.
    f.fixed_real.store(costs->real_ns);
    f.fixed_gen.store(costs->gen_ns);
    f.fixed_swap.store(costs->swap_ns);
    f.costs_fixed.store(1);
}

bool fg_costs_fixed(FgFixedCosts *out)
{
    const FgDriver &f = s_fg;
    if (!f.costs_fixed.load())
        return false;
    if (out)
        *out = FgFixedCosts{f.fixed_real.load(), f.fixed_gen.load(), f.fixed_swap.load()};
    return true;
}

void fg_note_swap_ns(uint64_t ns)
{
    FgFixedCosts fixed;
    if (fg_costs_fixed(&fixed))
        ns = fixed.swap_ns;
    s_fg.swap_total_ns += ns;
    const double s = double(ns) / 1e9, prev = s_fg.swap_ema.load(std::memory_order_relaxed);
    // A running average that takes a tenth of each new sample; the first is taken whole. An
    // average of 0.5 ms and a swap of 1.5 ms give 0.6 ms.
    s_fg.swap_ema.store(prev > 0 ? 0.1 * s + 0.9 * prev : s, std::memory_order_relaxed);
}

void fg_note_real_cost(uint64_t cpu_ns, uint64_t gpu_ns, bool has_gpu)
{
    // The first frames after a start build programs and surfaces: they say nothing of the steady cost.
    if (s_fg.real_cold.load(std::memory_order_relaxed) > 0) {
        s_fg.real_cold.fetch_sub(1, std::memory_order_relaxed);
        return;
    }
    FgFixedCosts fixed;
    if (fg_costs_fixed(&fixed)) {
        cpu_ns = fixed.real_ns;
        has_gpu = false;
    }
    const auto fold = [](std::atomic<double> &ema, uint64_t ns) {
        const double s = double(ns) / 1e9, prev = ema.load(std::memory_order_relaxed);
        ema.store(prev > 0 ? 0.1 * s + 0.9 * prev : s, std::memory_order_relaxed);
    };
    fold(s_fg.real_ema, cpu_ns);
    if (has_gpu)
        fold(s_fg.real_gpu_ema, gpu_ns);
}

void fg_frame_boundary()
{
    FgDriver &f = s_fg;
    if (!f.on.load(std::memory_order_relaxed))
        return;
    // The rate is read directly here, without the fallback of guest_rate. Until a real rate is
    // known, no frame is judged late.
    const double r = f.guest_hz.load(std::memory_order_relaxed);
    if (!(r > 1.0))
        return;
    // Passes one and two frame periods to the pace check. A late frame only sets a flag; the
    // render thread clears it at the next flip and decides what it means.
    if (fg_pace_note(&f.pace, now_s(), 1.0 / r, 2.0 / r))
        f.late.exchange(1);
}

void fg_step_clock()
{
    FgDriver &f = s_fg;
    if (!f.step.load(std::memory_order_relaxed))
        return;
    const uint64_t now = rt_now_ns();
    // Moves the stepped clock on by one guest frame, 16,683,350 ns at 59.94, counted from the
    // later of the last target and the time now. The loop stops at each tick due on the way, so
    // ticks run at their own times and not all at the end.
    const uint64_t target = (f.step_t > now ? f.step_t : now) + uint64_t(1e9 / guest_rate());
    for (;;) {
        rt_settle();
        const uint64_t due = rt_next_tick();
        if (due == 0 || due > target || rt_held())
            break;
        rt_clock_set(due);
    }
    rt_clock_set(target);
    f.step_t = target;
}

int fg_presenting() { return s_fg.presenting.load(std::memory_order_relaxed); }

uint64_t fg_flip_count() { return s_fg.flips.load(std::memory_order_relaxed); }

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
    // The three indices must differ from each other, since fg_rotate hands them on from one to the
    // next. Slots 0 and 1 were just emptied, so the first flips find no valid pair and generate
    // nothing.
    f.cur = 2;
    f.newer = 1;
    f.older = 0;
    f.pa = f.pb = -1;
    f.src_valid = 0;
    f.src_seen.store(0);
    f.pc_valid = 0;
    f.nbuf = 0;
    f.cur_buf = -1;
    f.partial = 0;
    f.broken.store(0);
    f.have_last = f.last_dx = f.last_dy = f.vblanks = 0;
    f.flip_vb.store(1);
    f.pending = f.k = f.n = f.src_older = 0;
    f.last_n.store(0);
    f.last_slots.store(0);
    f.t0 = f.due = f.step_ns = f.flip_ns = f.last_gen_ns = 0;
    f.bp_seen = f.bp_ns_seen = 0;
    f.fit = FgCamFit{};
    std::free(f.verts);
    std::free(f.px);
    std::free(f.py);
    f.verts = nullptr;
    f.px = f.py = nullptr;
    f.verts_cap = f.px_cap = f.py_cap = 0;
    std::free(f.real_p);
    f.real_p = nullptr;
    f.real_cap = f.real_len = 0;
    // The GL names went with the context.
    f.real_fbo = f.real_tex = 0;
    f.real_w = f.real_h = f.real_kept = f.capture_real = 0;
    f.hr_fbo = f.hr_tex = f.hr_rb = 0;
    f.hr_S = 0;
    f.w_fbo = f.w_tex = f.w_rb = 0;
    f.w_S = f.w_w = 0;
    for (int i = 0; i < 2; ++i) {
        f.ls_fbo[i] = f.ls_tex[i] = 0;
        f.ls_w[i] = f.ls_h[i] = f.ls_S[i] = 0;
        f.ls_li[i] = -1;
    }
    f.ls_new = 0;
    for (GLuint &q : f.q)
        q = 0;
    f.qh = f.qt = 0;
    // Any value of zero or less keeps take_cost_samples away from the queries, whose names were
    // just cleared.
    f.qok = -1;
    rp_module_reset();
    f.brk = FgBreaker{};
    f.brk_init = 0;
    f.cost = FgCostModel{};
    f.cost_init = 0;
    f.ceil = FgCeiling{};
    f.ceil_init = 0;
    for (std::atomic<uint64_t> *c : {&f.generated, &f.real_presents, &f.flips, &f.dups, &f.flushed, &f.skipped_plan,
                                     &f.np_brk, &f.np_stale, &f.np_held, &f.np_room, &f.end_ahead, &f.end_bp,
                                     &f.end_phase, &f.ignored_late, &f.ignored_bp, &f.rejected, &f.gen_measured,
                                     &f.gen_cost_ns})
        c->store(0);
    for (std::atomic<uint32_t> *c : {&f.trip_late, &f.trip_bp, &f.trip_behind})
        c->store(0);
    for (std::atomic<double> *c : {&f.last_match_ms, &f.gen_cpu_ms, &f.gen_gpu_ms, &f.cost_ema_pub, &f.real_ema,
                                   &f.real_gpu_ema, &f.swap_ema})
        c->store(0);
    f.pace = FgPace{};
    f.late.store(0);
    f.hold_until.store(0);
    f.hold_reason.store(nullptr);
    f.hold_why.store(nullptr);
    std::lock_guard<std::mutex> lk(f.pub_lock);
    f.pub = FgPublished{};
}

// ---- Reading back ----

const FgCapture *fg_capture(int32_t slot) { return slot >= 0 && slot < kFgSlots ? &s_fg.l[slot] : nullptr; }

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
                     f.src_seen.load(),
                     f.nraw,
                     f.real_kept,
                     f.real_w,
                     f.real_h,
                     f.trip_late.load(),
                     f.trip_bp.load(),
                     f.generated.load(),
                     f.k,
                     f.n,
                     f.last_phase,
                     f.src_older};
}

const FgDisplayBuffer *fg_display_buffers() { return s_fg.buf; }
const FgBreaker *fg_breaker() { return &s_fg.brk; }
const FgCeiling *fg_ceiling() { return &s_fg.ceil; }
const FgCamFit *fg_fit() { return &s_fg.fit; }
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
    // Set after the held frame has been shown. The next present hook takes the flag and
    // invalidates the captures, so nothing on this thread needs to touch them now.
    f.broken.store(1);
}

// Starts recording afresh without freeing memory or resetting the counters, which is the work of
// fg_module_reset. The first real-frame costs are ignored again.
void fg_capture_reset()
{
    FgDriver &f = s_fg;
    f.real_cold.store(kRealCold, std::memory_order_relaxed);
    for (FgCapture &c : f.l)
        c.valid = 0;
    f.have_last = 0;
    f.partial = 0;
    f.broken.store(0);
    f.cur_buf = -1;
    begin_capture();
}

} // namespace glr

void gl_renderer_fg_source(const int32_t ids[3], const int32_t coords[9], const int32_t extra[3], const int32_t xs[3],
                           const int32_t ys[3])
{
    // Does nothing unless generation is on and commands are being recorded. The note must go into
    // the ring before the triangle it describes, because the capture hook uses it for the next
    // triangle only.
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
    // With no room for the note it is simply dropped. The triangle is still drawn and captured,
    // only without source ids.
    if (!p)
        return;
    std::memcpy(p, &s, sizeof s);
    rt_cmd_commit();
}

// Frame generation's capture records, filled on the render thread while frame generation is on: a
// known scene drawn through the recording table and read back field by field, the GL differential
// corpus's triangle scene, and the sample game's recorded stream with its projection sources; the
// display-buffer table of four, duplicates, flips and breaks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "gpu/gr_backend.h"
#include "render/gl/gl_fgen.h"
#include "render/gl/gl_renderer_present.h"
#include "tests/render/gl/backend_stream.h"
#include "tests/render/gl/gl_corpus.h"
#include "tests/render/gl/gl_test_support.h"

namespace {

constexpr int32_t kWinW = 320, kWinH = 240;

// FNV-1a-32 over the bytes of 32-bit words, low byte first (the published algorithm, written out
// here on its own).
uint32_t fnv(uint32_t h, std::initializer_list<uint32_t> words)
{
    for (uint32_t w : words)
        for (int b = 0; b < 4; ++b) {
            h ^= (w >> (8 * b)) & 0xFFu;
            h = uint32_t(uint64_t(h) * 16777619u);
        }
    return h;
}
constexpr uint32_t kBasis = 0x811C9DC5u;

struct FgOn {
    std::vector<uint16_t> vram = std::vector<uint16_t>(1024 * 512, 0);
    gltest::Headless h;
    const GpuRenderBackend *t = nullptr;
    bool start(int32_t scale = 1)
    {
        std::string err;
        if (!h.start(vram.data(), scale, err, kWinW, kWinH)) {
            ADD_FAILURE() << err;
            return false;
        }
        gr_install_backend_for_test(&GL_BACKEND, 1);
        if (gl_renderer_render_thread_start(2) != 1)
            return false;
        gl_renderer_set_frame_generation(1);
        gl_renderer_render_thread_frame_boundary(); // the switch parked the thread: it runs again
        t = gl_backend_get();
        return t == &GL_RT_BACKEND && gl_renderer_frame_generation() == 1;
    }
    // The host frame's end: present the buffer, then the frame boundary.
    void present(int32_t x, int32_t y, int32_t filter = 0, int32_t force_43 = 0)
    {
        gl_renderer_present_vram(x, y, 320, 240, filter, force_43);
        gl_renderer_render_thread_frame_boundary();
    }
    // Waits until the render thread has run everything recorded and parks it.
    void sync() { gl_renderer_render_thread_sync("test_read"); }
    ~FgOn()
    {
        gl_renderer_set_frame_generation(0);
        gl_renderer_render_thread_stop();
        if (h.up)
            h.stop();
    }
};

glr::FgIndices indices()
{
    glr::FgIndices ix{};
    glr::fg_indices(&ix);
    return ix;
}

// One command of a capture's log: op, flags, payload.
struct Logged {
    uint16_t op, flags;
    uint32_t len;
    const uint32_t *p;
};

Logged logged(const glr::FgCapture &c, uint32_t i)
{
    Logged l{};
    const uint8_t *at = c.log + c.offsets[i];
    std::memcpy(&l.op, at, 2);
    std::memcpy(&l.flags, at + 2, 2);
    std::memcpy(&l.len, at + 4, 4);
    l.p = reinterpret_cast<const uint32_t *>(at + 8);
    return l;
}

// The known frame: a fill, a flat triangle with a source note 1.5 px off (matches), a Gouraud triangle
// without one, a precise note, a rectangle (which leaves the note), and a textured triangle drawn at
// the noted sub-pixel positions with a source note 1.51 px off (no match).
struct KnownFrame {
    int32_t y;
    uint32_t ids[3] = {0x1001, 0x1002, 0x1003};
    int32_t view[9] = {-50, 20, 900, 40, 25, 950, 0, -30, 1000};
    int32_t dist[3] = {300, 300, 300};
    int32_t flat[6];
    uint16_t colour = 0x1234;
};

void draw_known(FgOn &f, KnownFrame &k)
{
    const GpuRenderBackend &t = *f.t;
    const int32_t y = k.y;
    t.set_draw_area(0, y, 319, y + 239);
    t.set_draw_offset(0, y);
    t.set_semi_transparency(1, 2);
    t.set_color_modulation(100, 110, 120, 0);
    t.fill_rect(0, y, 320, 240, 0x0421);
    const int32_t flat[6] = {10, y + 20, 100, y + 30, 50, y + 120};
    std::memcpy(k.flat, flat, sizeof flat);
    const int32_t sxs[3] = {flat[0], flat[2], flat[4]}, sys[3] = {flat[1] + 1, flat[3], flat[5]};
    // The note's y0 is one pixel off the triangle's: within 1.5 px, so it matches.
    const int32_t xs[3] = {sxs[0], sxs[1], sxs[2]}, ys[3] = {sys[0], sys[1], sys[2]};
    gl_renderer_fg_source(reinterpret_cast<const int32_t *>(k.ids), k.view, k.dist, xs, ys);
    t.draw_flat_triangle(flat[0], flat[1], flat[2], flat[3], flat[4], flat[5], k.colour);
    t.draw_gouraud_triangle(200, y + 10, 0x1F, 300, y + 10, 0x3E0, 250, y + 90, 0x7C00);
    // Precise positions in 16.16: x0 60.49, the others x + 0.5; y + 0.25.
    t.set_precise_triangle(1, (60 << 16) + 32113, ((y + 150) << 16) + 0x4000, (160 << 16) + 0x8000,
                           ((y + 150) << 16) + 0x4000, (110 << 16) + 0x8000, ((y + 220) << 16) + 0x4000);
    t.draw_flat_rect(5, y + 5, 4, 4, 0x7FFF);
    const int32_t nx[3] = {60, 160, 110}, ny[3] = {y + 150, y + 150, y + 220};
    int32_t ox[3] = {nx[0], nx[1], nx[2]}, oy[3] = {ny[0], ny[1], ny[2]};
    // 62 against 60.49 is 1.51 away.
    ox[0] = 62;
    const uint32_t other_ids[3] = {7, 8, 9};
    gl_renderer_fg_source(reinterpret_cast<const int32_t *>(other_ids), k.view, k.dist, ox, oy);
    t.draw_textured_triangle(60, y + 150, 1, 2, 160, y + 150, 3, 4, 110, y + 220, 5, 6, 0, 480, 0x1A);
}

TEST(FgCapture, KnownSceneReadBackFieldByField)
{
    FgOn f;
    ASSERT_TRUE(f.start());
    KnownFrame frames[4];
    for (int i = 0; i < 4; ++i) {
        frames[i].y = (i % 2) * 240;
        draw_known(f, frames[i]);
        f.present(0, frames[i].y, i == 2 ? 1 : 0, i == 2 ? 1 : 0);
    }
    f.sync();
    const glr::FgIndices ix = indices();
    // Frames 0 and 1 only introduce the two buffers; frame 2 (y 0) and frame 3 (y 240) are captured
    // whole: 2 in slot 2 (older), 3 in slot 0 (newer), slot 1 being recorded.
    EXPECT_EQ(ix.flips, 4u);
    EXPECT_EQ(ix.dups, 0u);
    EXPECT_EQ(ix.flip_vb, 1);
    EXPECT_EQ(ix.older, 2);
    EXPECT_EQ(ix.newer, 0);
    EXPECT_EQ(ix.cur, 1);
    EXPECT_EQ(ix.cur_buf, -1);
    EXPECT_EQ(ix.nbuf, 2);
    EXPECT_EQ(ix.src_seen, 8u) << "two notes a frame";
    const glr::FgDisplayBuffer *b = glr::fg_display_buffers();
    EXPECT_EQ(b[0].x, 0);
    EXPECT_EQ(b[0].y, 0);
    EXPECT_EQ(b[0].w, 320);
    EXPECT_EQ(b[0].h, 240);
    EXPECT_EQ(b[1].y, 240);
    for (int which : {2, 3}) {
        SCOPED_TRACE("frame " + std::to_string(which));
        const KnownFrame &k = frames[which];
        const glr::FgCapture &c = *glr::fg_capture(which == 2 ? ix.older : ix.newer);
        EXPECT_EQ(c.valid, 1);
        EXPECT_EQ(c.rect.x, 0);
        EXPECT_EQ(c.rect.y, k.y);
        EXPECT_EQ(c.rect.w, 320);
        EXPECT_EQ(c.rect.h, 240);
        EXPECT_EQ(c.wide, 0);
        EXPECT_EQ(c.filter, which == 2 ? 1 : 0);
        EXPECT_EQ(c.force_43, which == 2 ? 1 : 0);
        EXPECT_EQ(c.wide_w, 0);
        EXPECT_EQ(c.wide_off, 0);
        EXPECT_EQ(c.scale, 1);
        // The state when the capture began (at the fill): what the calls before it set.
        const int32_t want_state[27] = {1, 2, 0, 0, 0, 0, 0, 0, 100, 110, 120, 0, 0, k.y, 319, k.y + 239, 0, k.y,
                                        0, 0, 0, 0, 0, 0, 0, 0, 0};
        for (int i = 0; i < 27; ++i)
            EXPECT_EQ(c.state.v[i], want_state[i]) << "state " << i;
        // The log: fill, flat triangle, Gouraud triangle, precise note, rectangle, textured triangle
        // (the source notes are kept aside, not logged).
        const uint16_t ops[6] = {7, 9, 10, 5, 13, 11};
        const uint32_t lens[6] = {20, 28, 36, 28, 20, 60};
        ASSERT_EQ(c.count, 6u);
        uint64_t at = 0;
        for (uint32_t i = 0; i < 6; ++i) {
            const Logged l = logged(c, i);
            EXPECT_EQ(c.offsets[i], at) << i;
            EXPECT_EQ(l.op, ops[i]) << i;
            EXPECT_EQ(l.flags, 0) << i;
            EXPECT_EQ(l.len, lens[i]) << i;
            at += 8 + ((lens[i] + 3) & ~3u);
        }
        EXPECT_EQ(c.log_used, at);
        EXPECT_EQ(logged(c, 0).p[1], uint32_t(k.y)) << "the fill's payload";
        EXPECT_EQ(logged(c, 1).p[6], k.colour) << "the triangle's payload";
        const int32_t want_prim_of[6] = {-1, 0, 1, -1, -1, 2};
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(c.prim_of[i], want_prim_of[i]) << i;
        ASSERT_EQ(c.prims.count, 3u);
        const uint32_t rel[4] = {0, 0, 319, 239};
        const uint32_t view = fnv(kBasis, {rel[0], rel[1], rel[2], rel[3]});
        const FgPrim &p0 = c.prims.items[0], &p1 = c.prims.items[1], &p2 = c.prims.items[2];
        for (const FgPrim *p : {&p0, &p1, &p2}) {
            EXPECT_EQ(p->view, view) << "the same area relative to each buffer: one view";
            EXPECT_EQ(p->area[0], 0.0f);
            EXPECT_EQ(p->area[3], 239.0f);
        }
        EXPECT_EQ(p0.cmd, 1u);
        EXPECT_EQ(p0.key, fnv(fnv(kBasis, {9, k.colour}), {rel[0], rel[1], rel[2], rel[3]}));
        for (int v = 0; v < 3; ++v) {
            EXPECT_EQ(p0.src[v], k.ids[v]) << v;
            EXPECT_EQ(p0.sx[v], float(k.flat[2 * v])) << v;
            EXPECT_EQ(p0.sy[v], float(k.flat[2 * v + 1] - k.y)) << v;
            EXPECT_EQ(p0.h[v], 300.0f);
            for (int a = 0; a < 3; ++a)
                EXPECT_EQ(p0.pos[3 * v + a], float(k.view[3 * v + a]));
        }
        EXPECT_EQ(p1.cmd, 2u);
        EXPECT_EQ(p1.key, fnv(fnv(kBasis, {10}), {rel[0], rel[1], rel[2], rel[3]}));
        EXPECT_EQ(p1.src[0] | p1.src[1] | p1.src[2], 0u) << "no note";
        EXPECT_EQ(p1.sx[2], 250.0f);
        EXPECT_EQ(p1.h[0], 0.0f);
        EXPECT_EQ(p2.cmd, 5u);
        // Key words of a textured triangle: u | v << 16 per vertex, 11, the CLUT x, y and the page.
        EXPECT_EQ(p2.key,
                  fnv(fnv(kBasis, {1 | 2 << 16, 3 | 4 << 16, 5 | 6 << 16, 11, 0, 480, 0x1A}), {rel[0], rel[1], rel[2], rel[3]}));
        EXPECT_EQ(p2.sx[0], float((60 * 65536 + 32113) / 65536.0)) << "precise positions";
        EXPECT_EQ(p2.sx[1], 160.5f);
        EXPECT_EQ(p2.sy[2], 220.25f);
        EXPECT_EQ(p2.src[0] | p2.src[1] | p2.src[2], 0u) << "1.51 px off the note";
    }
}

TEST(FgCapture, SourceNoteMatchesWithinOneAndAHalfPixels)
{
    struct Case {
        float dx; // the note's x0 against the triangle's
        bool match;
    };
    for (const Case c : {Case{0, true}, Case{1.5f, true}, Case{-1.5f, true}, Case{1.51f, false}, Case{3, false}}) {
        SCOPED_TRACE(c.dx);
        FgOn f;
        ASSERT_TRUE(f.start());
        for (int i = 0; i < 4; ++i) {
            const int32_t y = (i % 2) * 240;
            f.t->set_draw_area(0, y, 319, y + 239);
            f.t->fill_rect(0, y, 320, 240, 0);
            const int32_t x0 = 100;
            const int32_t xs[3] = {x0, 200, 150}, ys[3] = {y + 10, y + 10, y + 80};
            const int32_t ids[3] = {1, 2, 3}, view[9] = {}, dist[3] = {300, 300, 300};
            // The note carries whole pixels: the triangle's precise x0 (16.16) moves instead, so that
            // 1.5 and 1.51 can be told apart.
            f.t->set_precise_triangle(1, int32_t(std::lround((x0 - c.dx) * 65536.0)), (y + 10) << 16, 200 << 16,
                                      (y + 10) << 16, 150 << 16, (y + 80) << 16);
            gl_renderer_fg_source(ids, view, dist, xs, ys);
            f.t->draw_flat_triangle(x0, y + 10, 200, y + 10, 150, y + 80, 0x7FFF);
            f.present(0, y);
        }
        f.sync();
        const glr::FgCapture &cap = *glr::fg_capture(indices().newer);
        ASSERT_EQ(cap.valid, 1);
        ASSERT_EQ(cap.prims.count, 1u);
        EXPECT_EQ(cap.prims.items[0].src[0], c.match ? 1u : 0u);
    }
}

TEST(FgCapture, DisplayBufferTableOfFourDuplicatesAndBreaks)
{
    FgOn f;
    ASSERT_TRUE(f.start());
    // Four origins fill the table; the same origin again is a duplicate, not a flip.
    const int32_t origins[4][2] = {{0, 0}, {0, 240}, {320, 0}, {320, 240}};
    for (const auto &o : origins)
        f.present(o[0], o[1]);
    f.present(320, 240);
    f.present(320, 240);
    // Drawing into the first buffer starts a capture there; the next flip shows another buffer.
    f.t->set_draw_area(0, 0, 319, 239);
    f.t->fill_rect(0, 0, 16, 16, 0);
    f.present(0, 240);
    f.sync();
    glr::FgIndices ix = indices();
    EXPECT_EQ(ix.flips, 5u);
    EXPECT_EQ(ix.dups, 2u);
    EXPECT_EQ(ix.flip_vb, 3) << "three VBlanks between the last two flips";
    EXPECT_EQ(ix.nbuf, 4);
    EXPECT_EQ(ix.cur_buf, 0);
    gl_renderer_render_thread_frame_boundary();
    // The sync handed the context to this thread: the captures broke. The capture recorded across the
    // break completes when its buffer is shown, but stays invalid.
    f.present(0, 0);
    f.sync();
    ix = indices();
    EXPECT_EQ(glr::fg_capture(ix.newer)->rect.y, 0);
    EXPECT_EQ(glr::fg_capture(ix.newer)->valid, 0);
    EXPECT_EQ(ix.partial, 0);
    EXPECT_EQ(ix.flip_vb, 1) << "the break forgot the last origin";
    gl_renderer_render_thread_frame_boundary();
    // A fifth origin drops the oldest entry and abandons the capture in progress.
    f.t->set_draw_area(0, 240, 319, 479);
    f.t->fill_rect(0, 240, 16, 16, 0);
    f.present(640, 0);
    f.sync();
    ix = indices();
    EXPECT_EQ(ix.nbuf, 4);
    EXPECT_EQ(ix.cur_buf, -1);
    const glr::FgDisplayBuffer *b = glr::fg_display_buffers();
    EXPECT_EQ(b[0].y, 240) << "(0, 0) dropped";
    EXPECT_EQ(b[3].x, 640);
    gl_renderer_render_thread_frame_boundary();
    // Captures are valid again once two complete after the break.
    for (int i = 0; i < 3; ++i) {
        const int32_t x = i % 2 ? 640 : 320;
        f.t->set_draw_area(x, 0, x + 319, 239);
        f.t->fill_rect(x, 0, 16, 16, 0);
        f.present(x, 0);
    }
    f.sync();
    ix = indices();
    EXPECT_EQ(glr::fg_capture(ix.newer)->valid, 1);
    EXPECT_EQ(glr::fg_capture(ix.newer)->rect.x, 320);
    EXPECT_EQ(glr::fg_capture(ix.older)->valid, 1);
    EXPECT_EQ(glr::fg_capture(ix.older)->rect.x, 640);
}

// The GL differential corpus's triangle scene through the render thread: every triangle command is
// logged with its payload and becomes one primitive at its own screen position.
TEST(FgCapture, CorpusTrianglesBecomePrimitives)
{
    FgOn f;
    ASSERT_TRUE(f.start());
    f.present(0, 240);
    f.t->set_draw_area(0, 0, 319, 239);
    f.t->fill_rect(0, 0, 320, 240, 0);
    f.present(0, 0); // the table knows (0, 0): the next draw there begins a capture
    const std::vector<uint32_t> words = glcorpus::scene("triangles of every kind, blend mode and mask rule");
    f.t->fill_rect(0, 0, 320, 240, 0);
    std::vector<uint16_t> pixels;
    std::vector<uint32_t> scratch;
    size_t pos = 0, triangles = 0, state_calls = 0;
    bstream::Call call;
    while (bstream::next(words, pos, call)) {
        triangles += call.op >= bstream::kFlatTri && call.op <= bstream::kShadedTexTri;
        state_calls += call.op == bstream::kSetSemi || call.op == bstream::kSetMask || call.op == bstream::kSetModulation;
        bstream::play(f.t, call, pixels, scratch);
    }
    f.present(0, 240);
    f.present(0, 0);
    f.sync();
    const glr::FgIndices ix = indices();
    const glr::FgCapture &c = *glr::fg_capture(ix.newer);
    ASSERT_EQ(c.valid, 1);
    EXPECT_EQ(c.rect.y, 0);
    ASSERT_EQ(triangles, 200u);
    // The fill, the state calls and the triangles (the uploads are not part of a frame's replay).
    EXPECT_EQ(c.count, 1 + state_calls + triangles);
    ASSERT_EQ(c.prims.count, triangles);
    static constexpr int kX[4][3] = {{0, 2, 4}, {0, 3, 6}, {0, 4, 8}, {0, 5, 10}};
    for (uint32_t i = 0; i < c.prims.count; ++i) {
        const FgPrim &p = c.prims.items[i];
        ASSERT_LT(p.cmd, c.count);
        EXPECT_EQ(c.prim_of[p.cmd], int32_t(i));
        const Logged l = logged(c, p.cmd);
        ASSERT_GE(l.op, 9);
        ASSERT_LE(l.op, 12);
        for (int v = 0; v < 3; ++v) {
            EXPECT_EQ(p.sx[v], float(int32_t(l.p[kX[l.op - 9][v]]))) << i;
            EXPECT_EQ(p.sy[v], float(int32_t(l.p[kX[l.op - 9][v] + 1]))) << i;
        }
    }
}

// The sample game's recorded stream with its projection sources: the cube's corners are traced and
// lie where the GTE put them (screen = centre + H x view / z with the sample's H 300 and centre
// (220, 80)); the 2D layers are untraced.
TEST(FgCapture, SampleGameStreamWithSources)
{
    std::vector<uint32_t> stream;
    std::string err;
    ASSERT_TRUE(bstream::load(VM_GL_SAMPLE_FG_STREAM, stream, err)) << err;
    FgOn f;
    ASSERT_TRUE(f.start(2));
    std::vector<uint16_t> pixels;
    std::vector<uint32_t> scratch;
    size_t pos = 0;
    int frame = 0;
    int32_t area_x = 0, area_y = 0;
    uint32_t sources = 0;
    bstream::Call c;
    while (frame < 120 && bstream::next(stream, pos, c)) {
        if (c.op == bstream::kFgSource) {
            ++sources;
            gl_renderer_fg_source(reinterpret_cast<const int32_t *>(c.a), reinterpret_cast<const int32_t *>(c.a + 3),
                                  reinterpret_cast<const int32_t *>(c.a + 12),
                                  reinterpret_cast<const int32_t *>(c.a + 15),
                                  reinterpret_cast<const int32_t *>(c.a + 18));
            continue;
        }
        if (c.op == bstream::kSetDrawArea) {
            area_x = int32_t(c.a[0]);
            area_y = int32_t(c.a[1]);
        }
        if (c.op != bstream::kFrame) {
            bstream::play(f.t, c, pixels, scratch);
            continue;
        }
        ++frame;
        // The sample shows the buffer it drew in at the next VBlank.
        f.present(area_x, area_y);
    }
    ASSERT_EQ(frame, 120);
    ASSERT_GT(sources, 100u);
    f.sync();
    const glr::FgIndices ix = indices();
    EXPECT_GT(ix.flips, 90u) << "a flip every frame once the sample draws";
    EXPECT_GT(ix.src_seen, 100u);
    for (int32_t slot : {ix.older, ix.newer}) {
        const glr::FgCapture &cap = *glr::fg_capture(slot);
        SCOPED_TRACE("slot " + std::to_string(slot));
        ASSERT_EQ(cap.valid, 1);
        EXPECT_EQ(cap.rect.w, 320);
        EXPECT_EQ(cap.scale, 2);
        uint32_t traced = 0, untraced = 0;
        for (uint32_t i = 0; i < cap.prims.count; ++i) {
            const FgPrim &p = cap.prims.items[i];
            const bool t = p.src[0] || p.src[1] || p.src[2];
            (t ? traced : untraced)++;
            for (int v = 0; v < 3 && t; ++v) {
                ASSERT_NE(p.src[v], 0u) << "a cube face is traced at every corner";
                EXPECT_EQ(p.h[v], 300.0f);
                ASSERT_GT(p.pos[3 * v + 2], 0.0f);
                EXPECT_NEAR(p.sx[v], 220 + 300 * p.pos[3 * v] / p.pos[3 * v + 2], 1.0) << i;
                EXPECT_NEAR(p.sy[v], 80 + 300 * p.pos[3 * v + 1] / p.pos[3 * v + 2], 1.0) << i;
            }
        }
        std::printf("  slot %d: %u traced and %u untraced primitives\n", slot, traced, untraced);
        EXPECT_GE(traced, 2u) << "at least one cube face, two triangles";
        EXPECT_EQ(traced % 2, 0u) << "faces are quads";
        EXPECT_GE(untraced, 3u) << "the background quad and the turning triangle";
    }
    // The two captures show alternate buffers.
    EXPECT_NE(glr::fg_capture(ix.older)->rect.y, glr::fg_capture(ix.newer)->rect.y);
}

} // namespace

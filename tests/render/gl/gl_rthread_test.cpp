// The OpenGL renderer with its render thread: the sample game's recorded backend calls drawn through
// the recording table (GL_RT_BACKEND, executed on the render thread) give the same VRAM words and the
// same presented images as the direct table (GL_BACKEND) at scales 1 and 2, with the presents recorded
// and executed on the render thread; the guard hands the context to the main thread for readbacks and
// the frame boundary gives it back; recorded presents carry the host's overlay images; the stale
// present rule; what each frame cost.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "geometry/widescreen.h"
#include "gpu/gr_backend.h"
#include "render/gl/gl_renderer_present.h"
#include "render/gl/gl_settings.h"
#include "render/gl/rt_ring.h"
#include "tests/render/gl/backend_stream.h"
#include "tests/render/gl/gl_test_support.h"

namespace {

constexpr int32_t kWinW = 320, kWinH = 240;

std::vector<uint8_t> read_drawable()
{
    std::vector<uint8_t> px(size_t(kWinW) * kWinH * 3);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, kWinW, kWinH, GL_RGB, GL_UNSIGNED_BYTE, px.data());
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    return px;
}

struct Snapshot {
    std::vector<uint16_t> words;  // all VRAM words as GL holds them
    std::vector<uint8_t> image;   // the presented display area
};

struct Replay {
    std::vector<Snapshot> shots;
    RenderThreadStats stats{};
    bool threaded_table = false;
    int presents = 0; // present records, as the report counts them
};

int report_presents()
{
    std::vector<char> buf(8192);
    gl_renderer_render_thread_json(buf.data(), buf.size());
    return nlohmann::json::parse("{" + std::string(buf.data()) + "}")["presents"].get<int>();
}

// Replays the stream; at every checkpoint frame reads the VRAM words and presents the sample's
// display area (both double-buffer halves, so that the picture of that frame is among them).
Replay replay(const std::vector<uint32_t> &stream, int32_t scale, bool threaded, const std::vector<int> &checkpoints)
{
    Replay run;
    std::vector<uint16_t> vram(1024 * 512, 0);
    gltest::Headless h;
    std::string err;
    if (!h.start(vram.data(), scale, err, kWinW, kWinH)) {
        ADD_FAILURE() << err;
        return run;
    }
    // The render thread runs only while OpenGL is the GPU core's backend.
    gr_install_backend_for_test(&GL_BACKEND, 1);
    const int presents_before = report_presents();
    if (threaded) {
        EXPECT_EQ(gl_renderer_render_thread_start(2), 1);
        EXPECT_EQ(gl_renderer_render_thread_start(2), 1) << "a second start is a no-op";
    }
    const GpuRenderBackend *t = gl_backend_get();
    run.threaded_table = t == &GL_RT_BACKEND;
    std::vector<uint16_t> pixels;
    std::vector<uint32_t> scratch;
    size_t pos = 0, next_cp = 0;
    int frame = 0;
    bstream::Call c;
    while (next_cp < checkpoints.size() && bstream::next(stream, pos, c)) {
        if (c.op != bstream::kFrame) {
            bstream::play(t, c, pixels, scratch);
            continue;
        }
        ++frame;
        if (frame == checkpoints[next_cp]) {
            ++next_cp;
            Snapshot s;
            s.words.resize(1024 * 512);
            // The presents first, while the render thread has the context (they are recorded and
            // executed there); the picture is read after the guard, then the next boundary gives
            // the context back for the second present.
            for (int32_t y : {0, 240}) {
                gl_renderer_present_vram(0, y, 320, 240, 0, 0);
                gl_renderer_render_thread_sync("test_read");
                std::vector<uint8_t> img = read_drawable();
                s.image.insert(s.image.end(), img.begin(), img.end());
                if (y == 0)
                    gl_renderer_render_thread_frame_boundary();
            }
            gl_renderer_flush_cpu_uploads();
            EXPECT_EQ(gl_renderer_fbo_peek(0, 0, 1024, 512, s.words.data()), 1);
            run.shots.push_back(std::move(s));
        }
        // The host frame's order: present, then the frame boundary.
        gl_renderer_render_thread_frame_boundary();
    }
    EXPECT_EQ(next_cp, checkpoints.size()) << "the stream ended early";
    if (threaded) {
        rt_get_stats(&run.stats);
        run.presents = report_presents() - presents_before;
        gl_renderer_render_thread_stop();
        EXPECT_EQ(gl_renderer_render_thread_active(), 0);
        EXPECT_EQ(gl_backend_get(), &GL_BACKEND);
    }
    h.stop();
    return run;
}

size_t differing(const std::vector<uint16_t> &a, const std::vector<uint16_t> &b)
{
    size_t n = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        n += a[i] != b[i];
    return n;
}

size_t differing(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
    size_t n = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        n += a[i] != b[i];
    return n;
}

// The two presented halves, one above the other, for a look at what was compared (build tree).
void save_ppm(const std::vector<uint8_t> &rgb, int32_t scale, int frame)
{
    const std::string path = std::string(VM_TEST_BINARY_DIR) + "/rthread_scale" + std::to_string(scale) + "_frame" +
                             std::to_string(frame) + ".ppm";
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return;
    std::fprintf(f, "P6 %d %d 255\n", kWinW, kWinH * 2);
    // glReadPixels rows run bottom-up.
    for (int half = 0; half < 2; ++half)
        for (int y = kWinH - 1; y >= 0; --y)
            std::fwrite(rgb.data() + (size_t(half) * kWinH + y) * kWinW * 3, 1, size_t(kWinW) * 3, f);
    std::fclose(f);
}

TEST(GlRenderThread, SampleStreamMatchesTheDirectBackend)
{
    std::vector<uint32_t> stream;
    std::string err;
    ASSERT_TRUE(bstream::load(VM_GL_SAMPLE_STREAM, stream, err)) << err;
    const std::vector<int> checkpoints = {60, 200, 201, 450, 600};
    for (int32_t scale : {1, 2}) {
        SCOPED_TRACE("scale " + std::to_string(scale));
        Replay direct = replay(stream, scale, false, checkpoints);
        Replay threaded = replay(stream, scale, true, checkpoints);
        EXPECT_FALSE(direct.threaded_table);
        EXPECT_TRUE(threaded.threaded_table);
        ASSERT_EQ(direct.shots.size(), checkpoints.size());
        ASSERT_EQ(threaded.shots.size(), checkpoints.size());
        for (size_t i = 0; i < checkpoints.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(checkpoints[i]));
            size_t lit = 0;
            for (uint8_t b : threaded.shots[i].image)
                lit += b != 0;
            EXPECT_GT(lit, threaded.shots[i].image.size() / 20) << "the presents show a picture";
            save_ppm(threaded.shots[i].image, scale, checkpoints[i]);
            EXPECT_EQ(differing(direct.shots[i].words, threaded.shots[i].words), 0u);
            EXPECT_EQ(differing(direct.shots[i].image, threaded.shots[i].image), 0u);
        }
        // The drawing and the presents went through the ring; only the test's reads took the context.
        EXPECT_GT(threaded.stats.records, 10000u);
        EXPECT_EQ(threaded.presents, int(2 * checkpoints.size()));
        EXPECT_EQ(threaded.stats.acquires, 2 * checkpoints.size());
        EXPECT_GE(threaded.stats.releases + 1, threaded.stats.acquires);
        EXPECT_NE(differing(threaded.shots.front().words, threaded.shots.back().words), 0u) << "the scene moves";
    }
}

} // namespace

namespace {

struct ThreadOn {
    std::vector<uint16_t> vram = std::vector<uint16_t>(1024 * 512, 0);
    gltest::Headless h;
    bool start(int frames)
    {
        std::string err;
        if (!h.start(vram.data(), 1, err, kWinW, kWinH)) {
            ADD_FAILURE() << err;
            return false;
        }
        gr_install_backend_for_test(&GL_BACKEND, 1);
        return gl_renderer_render_thread_start(frames) == 1;
    }
    ~ThreadOn()
    {
        gl_renderer_render_thread_stop();
        if (h.up)
            h.stop();
    }
};

nlohmann::json report()
{
    std::vector<char> buf(8192);
    const int n = gl_renderer_render_thread_json(buf.data(), buf.size());
    EXPECT_GT(n, 0);
    EXPECT_LT(size_t(n), buf.size());
    return nlohmann::json::parse("{" + std::string(buf.data()) + "}");
}

TEST(GlRenderThread, FramesInFlightAreClamped)
{
    struct Row {
        int frames, want;
    } rows[] = {{0, 1}, {1, 1}, {2, 2}, {20, 8}};
    for (const Row &r : rows) {
        ThreadOn t;
        ASSERT_TRUE(t.start(r.frames)) << r.frames;
        EXPECT_EQ(report()["max_frames"], r.want) << r.frames;
    }
}

// A state change the render thread may not run under (dual authority) parks it at the guard; frame
// boundaries keep it parked while it stays ineligible and give the context back once it is eligible.
TEST(GlRenderThread, GuardParksUntilEligibleAgain)
{
    ThreadOn t;
    ASSERT_TRUE(t.start(2));
    const GpuRenderBackend *b = gl_backend_get();
    ASSERT_EQ(b, &GL_RT_BACKEND);
    b->fill_rect(0, 0, 64, 64, 0x7C00);
    EXPECT_EQ(report()["records"], 1);
    gl_renderer_set_cpu_auth_dual(1);
    EXPECT_EQ(rt_held(), 1);
    b->fill_rect(0, 0, 32, 32, 0x03E0); // runs directly while held
    EXPECT_EQ(report()["records"], 1);
    gl_renderer_render_thread_frame_boundary();
    EXPECT_EQ(rt_held(), 1) << "still ineligible under dual authority";
    gl_renderer_set_cpu_auth_dual(0);
    gl_renderer_render_thread_frame_boundary();
    EXPECT_EQ(rt_held(), 0) << "eligible again: the render thread has the context back";
    b->fill_rect(32, 32, 32, 32, 0x001F);
    gl_renderer_render_thread_sync("check");
    uint16_t w[3] = {};
    ASSERT_EQ(gl_renderer_fbo_peek(40, 40, 1, 1, &w[0]), 1);
    ASSERT_EQ(gl_renderer_fbo_peek(8, 8, 1, 1, &w[1]), 1);
    ASSERT_EQ(gl_renderer_fbo_peek(40, 8, 1, 1, &w[2]), 1);
    EXPECT_EQ(w[0] & 0x7FFF, 0x001F) << "recorded after the resume";
    EXPECT_EQ(w[1] & 0x7FFF, 0x03E0) << "drawn directly while held";
    EXPECT_EQ(w[2] & 0x7FFF, 0x7C00) << "recorded before the guard";
    nlohmann::json j = report();
    EXPECT_EQ(j["active"], 1);
    EXPECT_EQ(j["held"], 1);
    EXPECT_EQ(j["records"], 2);
    EXPECT_EQ(j["acquires"], 2);
    EXPECT_EQ(j["releases"], 1);
    ASSERT_EQ(j["recent_acquires"].size(), 2u);
    EXPECT_EQ(j["recent_acquires"][0]["reason"], "check");
    EXPECT_EQ(j["recent_acquires"][1]["reason"], "set_cpu_auth_dual");
    EXPECT_EQ(j["present_thread"]["active"], 0);
    // Stopping while held needs no drain and hands back the direct table.
    gl_renderer_render_thread_stop();
    EXPECT_EQ(gl_backend_get(), &GL_BACKEND);
    EXPECT_EQ(report()["active"], 0);
}

TEST(GlRenderThread, ReportListsTheSixteenNewestHandOversAndIsBounded)
{
    static const char *const reasons[] = {"a", "b", "c", "d", "e"};
    ThreadOn t;
    ASSERT_TRUE(t.start(2));
    for (int i = 0; i < 20; ++i) {
        gl_renderer_render_thread_sync(reasons[i % 5]);
        gl_renderer_render_thread_frame_boundary();
    }
    nlohmann::json j = report();
    ASSERT_EQ(j["recent_acquires"].size(), 16u);
    for (int k = 0; k < 16; ++k) {
        EXPECT_EQ(j["recent_acquires"][k]["reason"], reasons[(19 - k) % 5]) << k;
        EXPECT_EQ(j["recent_acquires"][k]["frame"], 19 - k) << k;
    }
    char small[64];
    std::memset(small, 'x', sizeof small);
    const int n = gl_renderer_render_thread_json(small, sizeof small);
    EXPECT_GT(n, 63) << "the length the whole first piece needs";
    EXPECT_EQ(std::strlen(small), 63u);
    EXPECT_EQ(gl_renderer_render_thread_json(nullptr, 10), 0);
}

} // namespace

namespace {

// ---- Recorded presents ----

// A host with one solid notice image and a rewind panel half up: the colours and places are checked
// in the window picture, the record's size in the ring's byte count.
constexpr int32_t kOsdW = 64, kOsdH = 32, kRewW = 320, kRewH = 40;
std::vector<uint32_t> g_osd(size_t(kOsdW) * kOsdH, 0xFF00FF00u);   // green (B, G, R, A bytes: 00 FF 00 FF)
std::vector<uint32_t> g_rewind(size_t(kRewW) * kRewH, 0xFF0000FFu); // blue
int g_fetches = 0;
bool g_with_images = true;

void fake_fetch(int32_t, int32_t, GlOverlaySet *out)
{
    ++g_fetches;
    if (!g_with_images)
        return;
    out->osd = {g_osd.data(), kOsdW, kOsdH};
    out->rewind = {g_rewind.data(), kRewW, kRewH};
    out->rewind_slide = 0.5f;
}

std::atomic<int> g_host_overlay_calls{0};
void fake_host_overlay(int32_t, int32_t) { g_host_overlay_calls.fetch_add(1); }

// Only the overlay slots; the others stay inert.
GlPresentHostHooks fake_host()
{
    GlPresentHostHooks h{};
    h.collect_overlays = fake_fetch;
    h.host_overlay_draw = fake_host_overlay;
    return h;
}
const GlPresentHostHooks kFakeHost = fake_host();

// The window pixel at (x, y) from the top-left, as R, G, B.
std::array<int, 3> window_rgb(const std::vector<uint8_t> &rgb, int x, int y)
{
    const size_t i = (size_t(kWinH - 1 - y) * kWinW + size_t(x)) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

TEST(GlRenderThread, RecordedPresentCarriesTheOverlayImages)
{
    ThreadOn t;
    ASSERT_TRUE(t.start(2));
    gl_present_set_host_hooks(&kFakeHost);
    const GpuRenderBackend *b = gl_backend_get();
    b->fill_rect(0, 0, 320, 240, 0x001F); // red 31: a red display area
    gl_renderer_render_thread_sync("setup");
    gl_renderer_render_thread_frame_boundary();

    struct Row {
        bool images;
        uint64_t bytes; // the present record: 16-byte header, 80-byte payload header, the images
    } rows[] = {{false, 16 + 80}, {true, 16 + 80 + 4 * (kOsdW * kOsdH + kRewW * kRewH)}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.images ? "with images" : "without images");
        g_with_images = r.images;
        g_fetches = 0;
        g_host_overlay_calls = 0;
        RenderThreadStats before{}, after{};
        gl_renderer_invalidate_present();
        gl_renderer_render_thread_frame_boundary();
        rt_get_stats(&before);
        gl_renderer_present_vram(0, 0, 320, 240, 0, 0);
        rt_get_stats(&after);
        EXPECT_EQ(rt_held(), 0) << "the present was recorded, the context stayed with the render thread";
        EXPECT_EQ(after.bytes - before.bytes, r.bytes);
        EXPECT_EQ(g_fetches, 1);
        gl_renderer_render_thread_sync("test_read");
        EXPECT_EQ(g_host_overlay_calls.load(), 1) << "the host overlay is drawn over the recorded present";
        const std::vector<uint8_t> px = read_drawable();
        // The red picture, fitted 4:3 into the 320 x 240 window, fills it; the present shows a 5-bit
        // channel k as k << 3.
        const std::array<int, 3> green = {0, 255, 0}, bg = {31 << 3, 0, 0};
        // The notice at the margin of 8 (one overlay pixel per 480 lines, at least 1), 64 x 32.
        EXPECT_EQ(window_rgb(px, 8 + 10, 8 + 10), r.images ? green : bg);
        EXPECT_EQ(window_rgb(px, 8 + 63, 8 + 31), r.images ? green : bg);
        EXPECT_EQ(window_rgb(px, 8 + 64, 8 + 32), bg);
        // The rewind panel half up: its top row at 240 - 20, across the whole width.
        const std::array<int, 3> rewind = {0, 0, 255};
        EXPECT_EQ(window_rgb(px, 5, 225), r.images ? rewind : bg);
        EXPECT_EQ(window_rgb(px, 300, 219), bg);
        gl_renderer_render_thread_frame_boundary();
    }
    gl_present_set_host_hooks(nullptr);
}

TEST(GlRenderThread, StalePresentRule)
{
    // frames behind, previous dropped -> dropped now
    struct Row {
        int64_t ahead;
        bool skipped_before;
        int dropped;
    } rows[] = {{0, false, 0}, {1, false, 0}, {2, false, 1}, {2, true, 0}, {3, false, 1}, {3, true, 0}, {0, true, 0}};
    for (const Row &r : rows) {
        bool skipped = r.skipped_before;
        EXPECT_EQ(rth_present_stale(r.ahead, &skipped), r.dropped) << r.ahead << " " << r.skipped_before;
        EXPECT_EQ(skipped, r.dropped == 1);
    }
    // Three frames behind, of consecutive presents every other one is shown.
    bool skipped = false;
    int shown = 0;
    for (int i = 0; i < 6; ++i)
        shown += rth_present_stale(3, &skipped) == 0;
    EXPECT_EQ(shown, 3);
}

// ---- Frame costs ----

void draw_frames(int n)
{
    const GpuRenderBackend *b = gl_backend_get();
    for (int f = 0; f < n; ++f) {
        for (int k = 0; k < 50; ++k)
            b->draw_gouraud_triangle(k, 0, 0x7C00, 300, k * 4, 0x03E0, 10, 230, 0x001F);
        gl_renderer_present_vram(0, 0, 320, 240, 0, 0);
        gl_renderer_render_thread_frame_boundary();
    }
}

TEST(GlRenderThread, FrameCostsWithTheGpuTimer)
{
    ThreadOn t;
    ASSERT_TRUE(t.start(2));
    RenderThreadCosts c0{}, c1{};
    gl_renderer_render_thread_costs(&c0);
    EXPECT_EQ(gl_renderer_render_thread_measure(1), 0);
    draw_frames(30);
    // A frame whose context went to the main thread is dropped, not measured.
    gl_backend_get()->fill_rect(0, 0, 8, 8, 0);
    gl_renderer_render_thread_sync("test");
    gl_renderer_render_thread_frame_boundary();
    draw_frames(30);
    gl_renderer_render_thread_sync("test_end");
    EXPECT_EQ(gl_renderer_render_thread_measure(0), 1);
    gl_renderer_render_thread_costs(&c1);
    gl_renderer_render_thread_costs(nullptr);
    const uint64_t frames = c1.frames - c0.frames;
    EXPECT_GT(frames, 0u);
    EXPECT_LE(frames, 60u);
    EXPECT_EQ(c1.dropped - c0.dropped, 1u);
    // llvmpipe has timer queries: every measured frame has GPU time, and costs the larger of both.
    EXPECT_EQ(c1.gpu_frames - c0.gpu_frames, frames);
    EXPECT_GT(c1.gpu_ns - c0.gpu_ns, 0u);
    EXPECT_GE(c1.cost_ns - c0.cost_ns, c1.cpu_ns - c0.cpu_ns);
    EXPECT_GE(c1.cost_ns - c0.cost_ns, c1.gpu_ns - c0.gpu_ns);
}

TEST(GlRenderThread, FrameCostsWithoutTheGpuTimer)
{
    setenv("PSX_DYNRES_GPU_TIMER", "0", 1);
    {
        ThreadOn t;
        ASSERT_TRUE(t.start(2));
        RenderThreadCosts c0{}, c1{};
        gl_renderer_render_thread_costs(&c0);
        gl_renderer_render_thread_measure(1);
        draw_frames(20);
        gl_renderer_render_thread_sync("test_end");
        gl_renderer_render_thread_measure(0);
        gl_renderer_render_thread_costs(&c1);
        EXPECT_EQ(c1.frames - c0.frames, 20u) << "every marked frame is measured at once";
        EXPECT_EQ(c1.gpu_frames - c0.gpu_frames, 0u);
        EXPECT_EQ(c1.cost_ns - c0.cost_ns, c1.cpu_ns - c0.cpu_ns);
    }
    unsetenv("PSX_DYNRES_GPU_TIMER");
}

TEST(GlRenderThread, PresentThreadWishIsClamped)
{
    // The wish alone: no window here for a present thread, so it is only stored for the next start.
    struct Row {
        int slots, want;
    } rows[] = {{1, 2}, {3, 3}, {9, 4}};
    for (const Row &r : rows) {
        gl_renderer_set_present_thread(1, r.slots);
        ThreadOn t;
        ASSERT_TRUE(t.start(2));
        nlohmann::json j = report();
        if (j["present_thread"]["active"] == 1) {
            EXPECT_EQ(j["present_thread"]["slots"], r.want) << r.slots;
        }
    }
    gl_renderer_set_present_thread(0, 3);
}

} // namespace

namespace {

uint64_t ring_records() { return report()["records"].get<uint64_t>(); }

// The widescreen layer's display answers reach the render thread as a record of their own, made the
// first time native-wide drawing is configured after the start and then only when an answer changed,
// and executed between the draws recorded around it: of the margin triangles drawn with the flat
// backdrop off, on, off and off, exactly the second is stretched over the wide surface (each gate
// change breaks the batch, so every batch is judged by the answer recorded before its draws).
TEST(GlRenderThread, WidescreenDisplayStateIsRecordedOnChangeAndRunsInRingOrder)
{
    gpu_ws_set_nw_flat_backdrop(false);
    ThreadOn t;
    ASSERT_TRUE(t.start(2));
    const GpuRenderBackend *b = gl_backend_get();
    ASSERT_EQ(b, &GL_RT_BACKEND);
    GlWideStats s0{};
    gl_renderer_wide_stats(&s0);
    gl_renderer_render_thread_frame_boundary(); // the stats took the context; this gives it back
    ASSERT_EQ(rt_held(), 0);
    uint64_t r = ring_records();
    b->wide_configure(424, 52);
    EXPECT_EQ(ring_records() - r, 2u) << "the first configuration records the display state before it";
    b->set_draw_area(0, 0, 1023, 511);
    b->set_draw_offset(0, 0);
    b->wide_set_target(0);
    const struct {
        bool flat;
        uint64_t records;
    } draws[] = {{false, 1}, {true, 2}, {false, 2}, {false, 1}};
    for (const auto &d : draws) {
        gpu_ws_set_nw_flat_backdrop(d.flat);
        r = ring_records();
        // Left of the 4:3 centre: drawn only on the wide surface's margin.
        b->draw_flat_triangle(-40, 20, -5, 20, -20, 60, 0x7C1F);
        EXPECT_EQ(ring_records() - r, d.records) << "flat backdrop " << d.flat;
    }
    b->wide_disable_target();
    GlWideStats s1{};
    gl_renderer_wide_stats(&s1);
    EXPECT_EQ(s1.stretched_draws - s0.stretched_draws, 1u);
    EXPECT_GE(s1.direct_draws + s1.queued_draws - s0.direct_draws - s0.queued_draws, 2u);
    gpu_ws_set_nw_flat_backdrop(false);
}

// The native-wide present is recorded only for a surface the render thread will have: the main
// thread predicts the surfaces from the recorded configuration and targets; another base answers 0
// at once, so that the host presents another way.
TEST(GlRenderThread, WidePresentRecordedForAPredictedSurface)
{
    ThreadOn t;
    ASSERT_TRUE(t.start(2));
    const GpuRenderBackend *b = gl_backend_get();
    ASSERT_EQ(b, &GL_RT_BACKEND);
    b->wide_configure(424, 52);
    b->wide_set_target(0);
    b->fill_rect(0, 0, 320, 240, 0x03E0);
    b->wide_disable_target();
    const int before = report_presents();
    EXPECT_EQ(gl_renderer_present_wide_fbo(0, 0, 240, 0), 1);
    EXPECT_EQ(gl_renderer_present_wide_fbo(320, 0, 240, 0), 0) << "no surface was made for base 320";
    EXPECT_EQ(rt_held(), 0) << "both answered without the context";
    EXPECT_EQ(report_presents() - before, 1);
    gl_renderer_render_thread_sync("test_read");
    EXPECT_EQ(report()["presents_stale"], 0);
    // A new width forgets the surfaces: nothing to present until a target is set again.
    gl_renderer_render_thread_frame_boundary();
    b->wide_configure(480, 80);
    EXPECT_EQ(gl_renderer_present_wide_fbo(0, 0, 240, 0), 0);
    EXPECT_EQ(rt_held(), 0);
}

} // namespace

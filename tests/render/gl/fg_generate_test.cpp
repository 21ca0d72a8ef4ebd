// Frame generation drawing for real on the render thread (Mesa llvmpipe, EGL pbuffer as the window):
// scenes of traced and untraced triangles presented at a guest rate below the host's refresh, every
// picture the window is handed (real and generated) read back at its swap. Checked: generated frames
// between real ones, with the moving HUD square at its place for the phase and the whole picture
// against one computed by python3 (tests/render/gl/fg_scene.py) for both methods; the real frames and
// the renderer's state identical to a run without frame generation; the tick's spacing; the ends of a
// cycle (phase, a frame queued behind it, back-pressure); the breaker; every reprojection fallback;
// the status report.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "gpu/gr_backend.h"
#include "render/gl/gl_fgen.h"
#include "render/gl/gl_internal.h"
#include "render/gl/gl_renderer_present.h"
#include "render/gl/rt_ring.h"
#include "tests/render/gl/gl_test_support.h"

namespace {

constexpr int32_t kW = 320, kH = 240;

// ---- The scene, from fg_scene.py ----

struct Tri {
    int32_t ids[3];
    int32_t p[9]; // view space (traced), or screen x, y, 0 per vertex (untraced)
    int32_t h;
    uint16_t colour;
};

struct Frame {
    uint16_t fill = 0;
    std::vector<Tri> tris;
};

std::string scene_script() { return std::string(VM_TEST_SOURCE_DIR) + "/fg_scene.py"; }

std::string scratch(const std::string &name)
{
    const std::string dir = std::string(VM_TEST_BINARY_DIR) + "/fg_generate";
    std::string cmd = "mkdir -p '" + dir + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return dir + "/" + name;
}

std::vector<Frame> load_scene(const std::string &name, int frames)
{
    const std::string out = scratch(name + ".txt");
    const std::string cmd = "python3 '" + scene_script() + "' scene " + name + " " + std::to_string(frames) + " '" +
                            out + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::vector<Frame> scene;
    std::ifstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string tag;
        s >> tag;
        if (tag == "frame") {
            scene.emplace_back();
        } else if (tag == "f") {
            s >> scene.back().fill;
        } else if (tag == "t") {
            Tri t{};
            for (int32_t &v : t.ids)
                s >> v;
            for (int32_t &v : t.p)
                s >> v;
            s >> t.h >> t.colour;
            scene.back().tris.push_back(t);
        }
    }
    EXPECT_EQ(int(scene.size()), frames);
    return scene;
}

// The picture fg_scene.py expects between the scene's frames frame - 1 and frame at the phase (R, G,
// B, top row first).
std::vector<uint8_t> reference(const std::string &name, int frame, double phase)
{
    const std::string out = scratch(name + "_ref.rgb");
    char p[32];
    std::snprintf(p, sizeof p, "%.6f", phase);
    const std::string cmd = "python3 '" + scene_script() + "' render " + name + " " + std::to_string(frame) + " " +
                            p + " '" + out + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream in(out, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ---- Every picture handed to the window, read at its swap (render thread) ----

struct Shot {
    char kind;    // 'r' real, 'g' generated
    double phase; // of a generated frame
    uint64_t t;   // render-thread ns
    std::vector<uint8_t> rgb; // top row first
};

std::mutex s_lock;
std::vector<Shot> s_shots;

void on_swap(int32_t w, int32_t h)
{
    if (w != kW || h != kH)
        return;
    Shot s{};
    s.kind = glr::fg_presenting() ? 'g' : 'r';
    glr::FgIndices ix{};
    glr::fg_indices(&ix);
    s.phase = ix.last_phase;
    s.t = rt_now_ns();
    std::vector<uint8_t> up(size_t(kW) * kH * 3);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, kW, kH, GL_RGB, GL_UNSIGNED_BYTE, up.data());
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    s.rgb.resize(up.size());
    for (int32_t y = 0; y < kH; ++y)
        std::memcpy(s.rgb.data() + size_t(y) * kW * 3, up.data() + size_t(kH - 1 - y) * kW * 3, size_t(kW) * 3);
    std::lock_guard<std::mutex> lk(s_lock);
    s_shots.push_back(std::move(s));
}

int no() { return 0; }
int no_take(char *, int) { return 0; }
void no_done(int) {}
void nothing() {}
const GlPresentHostHooks kHooks = {no, no_take, no_done, no, no, on_swap, nothing, nullptr};

std::vector<Shot> take_shots()
{
    std::lock_guard<std::mutex> lk(s_lock);
    std::vector<Shot> out;
    out.swap(s_shots);
    return out;
}

// ---- A run: the renderer on its render thread, frames drawn and presented at the guest's pace ----

struct FgRun {
    std::vector<uint16_t> vram = std::vector<uint16_t>(1024 * 512, 0);
    gltest::Headless gl;
    const GpuRenderBackend *t = nullptr;
    double guest = 10.0;

    bool start(bool fg, int32_t method, double refresh, double guest_hz, int32_t frames = 2, int32_t w = kW,
               int32_t h = kH)
    {
        take_shots();
        std::string err;
        testing::internal::CaptureStdout();
        const bool up = gl.start(vram.data(), 1, err, w, h);
        testing::internal::GetCapturedStdout();
        if (!up) {
            ADD_FAILURE() << err;
            return false;
        }
        gl_present_set_host_hooks(&kHooks);
        gl_renderer_set_display_aspect(4, 3);
        gr_install_backend_for_test(&GL_BACKEND, 1);
        if (gl_renderer_render_thread_start(frames) != 1)
            return false;
        gl_renderer_set_frame_generation_method(method);
        gl_renderer_set_frame_generation(fg ? 1 : 0);
        gl_renderer_frame_gen_configure(refresh, guest_hz);
        guest = guest_hz;
        gl_renderer_render_thread_frame_boundary(); // the switches parked the thread: it runs again
        t = gl_backend_get();
        return t == &GL_RT_BACKEND;
    }

    void draw(const Frame &f, int32_t y) const
    {
        t->set_draw_area(0, y, kW - 1, y + kH - 1);
        t->set_draw_offset(0, y);
        t->fill_rect(0, y, kW, kH, f.fill);
        for (const Tri &tri : f.tris) {
            int32_t xs[3], ys[3];
            const bool traced = tri.ids[0] != 0;
            for (int k = 0; k < 3; ++k) {
                const int32_t *p = tri.p + 3 * k;
                xs[k] = traced ? int32_t(std::lround(160.0 + double(tri.h) * p[0] / p[2])) : p[0];
                ys[k] = (traced ? int32_t(std::lround(120.0 + double(tri.h) * p[1] / p[2])) : p[1]) + y;
            }
            if (traced) {
                const int32_t dist[3] = {tri.h, tri.h, tri.h};
                gl_renderer_fg_source(tri.ids, tri.p, dist, xs, ys);
            }
            t->draw_flat_triangle(xs[0], ys[0], xs[1], ys[1], xs[2], ys[2], tri.colour);
        }
    }

    void present(int32_t y) const
    {
        gl_renderer_present_vram(0, y, kW, kH, 0, 0);
        gl_renderer_render_thread_frame_boundary();
    }

    // Draws and presents the frames at the guest's pace (frame i at start + i periods), on buffers
    // alternating between VRAM lines 0 and 240; hook runs before each frame.
    template <typename Hook> void play(const std::vector<Frame> &scene, Hook hook)
    {
        using clock = std::chrono::steady_clock;
        const auto period = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(1.0 / guest));
        auto at = clock::now();
        for (size_t i = 0; i < scene.size(); ++i) {
            hook(int(i), at);
            std::this_thread::sleep_until(at);
            const int32_t y = (i % 2) ? kH : 0;
            draw(scene[i], y);
            present(y);
            at += period;
        }
        // The last cycle's held frame is shown by its tick within one more period.
        std::this_thread::sleep_until(at + period);
    }
    void play(const std::vector<Frame> &scene)
    {
        play(scene, [](int, std::chrono::steady_clock::time_point &) {});
    }

    nlohmann::ordered_json status() const
    {
        std::vector<char> buf(4096);
        gl_renderer_frame_gen_json(buf.data(), int(buf.size()));
        return nlohmann::ordered_json::parse("{" + std::string(buf.data()) + "}");
    }

    ~FgRun()
    {
        gl_renderer_set_frame_generation(0);
        gl_renderer_render_thread_stop();
        gl_present_set_host_hooks(nullptr);
        gr_install_backend_for_test(nullptr, 0);
        if (gl.up)
            gl.stop();
        take_shots();
    }
};

// ---- Pictures ----

const uint8_t *px(const Shot &s, int32_t x, int32_t y) { return s.rgb.data() + (size_t(y) * kW + size_t(x)) * 3; }

bool is_white(const uint8_t *p) { return p[0] > 240 && p[1] > 240 && p[2] > 240; }

// The HUD square's left edge: the first white pixel of its middle row, -1 when it is not there.
int32_t hud_left(const Shot &s)
{
    for (int32_t x = 0; x < kW; ++x)
        if (is_white(px(s, x, 208)))
            return x;
    return -1;
}

struct Match {
    double exact, near; // shares of the compared pixels
};

// The picture against the reference: exactly the reference's colour (within 2 per channel), or that
// of a reference pixel at most one pixel away (edges land a pixel either side), over the picture
// less a 4-pixel border.
Match compare(const Shot &s, const std::vector<uint8_t> &ref)
{
    const auto same = [](const uint8_t *a, const uint8_t *b) {
        return std::abs(a[0] - b[0]) <= 2 && std::abs(a[1] - b[1]) <= 2 && std::abs(a[2] - b[2]) <= 2;
    };
    uint64_t n = 0, exact = 0, near = 0;
    for (int32_t y = 4; y < kH - 4; ++y)
        for (int32_t x = 4; x < kW - 4; ++x) {
            const uint8_t *p = px(s, x, y);
            ++n;
            if (same(p, &ref[(size_t(y) * kW + size_t(x)) * 3])) {
                ++exact;
                ++near;
                continue;
            }
            bool found = false;
            for (int dy = -1; dy <= 1 && !found; ++dy)
                for (int dx = -1; dx <= 1 && !found; ++dx)
                    found = same(p, &ref[(size_t(y + dy) * kW + size_t(x + dx)) * 3]);
            near += found ? 1 : 0;
        }
    return Match{double(exact) / double(n), double(near) / double(n)};
}

// Kept beside the test's other files for a look when a comparison fails.
void write_ppm(const std::string &name, const std::vector<uint8_t> &rgb)
{
    std::ofstream out(scratch(name + ".ppm"), std::ios::binary);
    out << "P6\n" << kW << " " << kH << "\n255\n";
    out.write(reinterpret_cast<const char *>(rgb.data()), std::streamsize(rgb.size()));
}

int count(const std::vector<Shot> &shots, char kind)
{
    return int(std::count_if(shots.begin(), shots.end(), [kind](const Shot &s) { return s.kind == kind; }));
}

// The last generated frame that follows a real one, and the scene frame that real one showed (the
// generated frame leads up to it from the frame before).
const Shot *last_generated(const std::vector<Shot> &shots, int *frame)
{
    for (size_t i = shots.size(); i-- > 1;)
        if (shots[i].kind == 'g' && shots[i - 1].kind == 'r') {
            *frame = int(std::count_if(shots.begin(), shots.begin() + long(i), [](const Shot &s) {
                         return s.kind == 'r';
                     })) - 1;
            return &shots[i];
        }
    return nullptr;
}

// ---- Generated frames between real ones ----

// Replay (redraw): every generated frame follows the real frame it leads up to, and the HUD square in
// it lies where it was at the frame's phase between the two real frames around it (within one pixel:
// its edge falls on a pixel centre either side). The last one matches the python picture.
TEST(FgGenerate, ReplayDrawsTheHudAtItsPhaseBetweenRealFrames)
{
    const std::vector<Frame> scene = load_scene("planes", 8);
    FgRun run;
    ASSERT_TRUE(run.start(true, 0, 20.0, 10.0));
    run.play(scene);
    gl_renderer_render_thread_sync("test_read");
    const std::vector<Shot> shots = take_shots();
    ASSERT_GE(count(shots, 'g'), 3) << run.status().dump();
    std::vector<int32_t> real_x;
    int checked = 0;
    for (const Shot &s : shots) {
        if (s.kind == 'r') {
            real_x.push_back(hud_left(s));
            continue;
        }
        // Held real frame k was read just before its generated frame: this one leads from k-1 to k.
        ASSERT_GE(real_x.size(), 2u);
        const int32_t a = real_x[real_x.size() - 2], b = real_x.back();
        ASSERT_EQ(b - a, 8) << "the square moves 8 pixels a frame";
        EXPECT_GT(s.phase, 0.45);
        EXPECT_LT(s.phase, 0.985);
        const double want = a + (b - a) * s.phase;
        EXPECT_NEAR(hud_left(s), want, 1.0) << "phase " << s.phase;
        ++checked;
    }
    EXPECT_GE(checked, 3);
    int frame = 0;
    const Shot *g = last_generated(shots, &frame);
    ASSERT_NE(g, nullptr);
    const std::vector<uint8_t> ref = reference("planes", frame, g->phase);
    const Match m = compare(*g, ref);
    write_ppm("replay_generated", g->rgb);
    write_ppm("replay_reference", ref);
    EXPECT_GE(m.near, 0.985) << "exact " << m.exact;
    EXPECT_GE(m.exact, 0.90);
    const nlohmann::ordered_json st = run.status();
    EXPECT_EQ(st["enabled"], 1);
    EXPECT_EQ(st["verdict_ok"], 1);
    EXPECT_EQ(st["views"], 1);
    EXPECT_GE(st["pairs"].get<int>(), 24);
    EXPECT_EQ(st["reproject"], 0);
    EXPECT_EQ(st["generated"].get<int>(), count(shots, 'g'));
}

// Reprojection: the newer real frame warped by its depth grid to the camera at the phase matches the
// picture python computes by projecting the scene there (the two depths move by different amounts);
// the unwarped real frame does not; the HUD square is drawn by the objects-only replay at its phase.
TEST(FgGenerate, ReprojectionMatchesTheSceneProjectedAtThePhase)
{
    const std::vector<Frame> scene = load_scene("planes", 8);
    FgRun run;
    // The warp mesh has a cell per pixel, over 100 ms a frame on llvmpipe: a slow guest leaves room.
    ASSERT_TRUE(run.start(true, 1, 8.0, 4.0));
    run.play(scene);
    gl_renderer_render_thread_sync("test_read");
    const std::vector<Shot> shots = take_shots();
    const nlohmann::ordered_json st = run.status();
    ASSERT_GE(count(shots, 'g'), 3) << st.dump();
    int frame = 0;
    const Shot *g = last_generated(shots, &frame);
    ASSERT_NE(g, nullptr);
    const Shot &newer = *(g - 1);
    const std::vector<uint8_t> ref = reference("planes", frame, g->phase);
    const Match m = compare(*g, ref);
    write_ppm("reprojection_generated", g->rgb);
    write_ppm("reprojection_newer", newer.rgb);
    write_ppm("reprojection_reference", ref);
    EXPECT_GE(m.near, 0.97) << "exact " << m.exact << " at phase " << g->phase;
    EXPECT_GE(m.exact, 0.85);
    const Match unwarped = compare(newer, ref);
    EXPECT_LT(unwarped.near, m.near - 0.05) << "the real frame is not the picture at the phase " << g->phase << " exact " << m.exact << " unwarped exact " << unwarped.exact;
    EXPECT_EQ(st["reproject"], 1);
    EXPECT_GE(st["reprojected"].get<int>(), 3);
    EXPECT_EQ(st["reproject_fallback"], 0);
    EXPECT_GT(st["rp_zn"].get<int>(), 0);
    // The HUD square at its phase between the two real frames (it moves 8 pixels a frame).
    EXPECT_NEAR(hud_left(*g), hud_left(newer) - 8 + 8 * g->phase, 1.0);
}

} // namespace

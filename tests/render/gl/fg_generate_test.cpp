// Frame generation drawing for real on the render thread (Mesa llvmpipe, EGL pbuffer as the window):
// scenes of traced and untraced triangles presented at a guest rate below the host's refresh, every
// picture the window is handed (real and generated) read back at its swap. Checked: generated frames
// between real ones, with the moving HUD square at its place for the phase and the whole picture
// against one computed by python3 (tests/render/gl/fg_scene.py) for both methods; the real frames and
// the renderer's state identical to a run without frame generation; the tick's spacing; the ends of a
// cycle (phase, a frame queued behind it, back-pressure); the breaker; every reprojection fallback;
// the status report. Every run drives the render thread's clock and fixes the costs the budget sees:
// frames come at their guest times and ticks run at the times they ask for, so that what is asserted
// does not depend on how fast or how busy the machine is.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "gpu/gr_backend.h"
#include "render/gl/gl_fgen.h"
#include "render/gl/gl_fgen_internal.h"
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

// A file of the running test's own (the cases run side by side under CTest).
std::string scratch(const std::string &name)
{
    const std::string dir = std::string(VM_TEST_BINARY_DIR) + "/fg_generate/" +
                            ::testing::UnitTest::GetInstance()->current_test_info()->name();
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

// A gate in the window's swap: once armed, the render thread waits in the next generated frame's swap
// until the test opens it, so that frames can be queued behind a running cycle at a known moment.
struct SwapGate {
    std::mutex m;
    std::condition_variable cv;
    bool armed = false, inside = false;
} s_gate;

void gate_arm()
{
    std::lock_guard<std::mutex> lk(s_gate.m);
    s_gate.armed = true;
}

// Returns once the render thread waits in the gate.
void gate_wait_inside()
{
    std::unique_lock<std::mutex> lk(s_gate.m);
    s_gate.cv.wait(lk, [] { return s_gate.inside; });
}

void gate_open()
{
    std::lock_guard<std::mutex> lk(s_gate.m);
    s_gate.armed = false;
    s_gate.cv.notify_all();
}

void gate_pass()
{
    std::unique_lock<std::mutex> lk(s_gate.m);
    if (!s_gate.armed)
        return;
    s_gate.inside = true;
    s_gate.cv.notify_all();
    s_gate.cv.wait(lk, [] { return !s_gate.armed; });
    s_gate.inside = false;
}

void on_swap(int32_t w, int32_t h)
{
    if (glr::fg_presenting())
        gate_pass();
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

// ---- The driven clock ----

constexpr uint64_t kMs = 1000000;

// Costs the budget plans with: a real frame, a generated frame and a swap each well inside any interval
// the tests use, so that an unforced plan has room.
constexpr glr::FgFixedCosts kCosts = {4 * kMs, 3 * kMs, kMs / 2};

// Moves the clock to t, stopping at every tick the render thread asks for before it (each tick runs at
// its due time, or late by `late` ns); returns once all that time reached has happened.
void run_until(uint64_t t, uint64_t late = 0)
{
    for (;;) {
        rt_settle();
        const uint64_t due = rt_next_tick();
        if (due == 0 || due + late > t)
            break;
        rt_clock_set(due + late);
    }
    rt_clock_set(t);
    rt_settle();
}

// ---- A run: the renderer on its render thread, frames drawn and presented at the guest's pace ----

struct FgRun {
    std::vector<uint16_t> vram = std::vector<uint16_t>(1024 * 512, 0);
    gltest::Headless gl;
    const GpuRenderBackend *t = nullptr;
    double guest = 10.0;
    uint64_t late = 0; // ns every tick of play runs after its due time

    FgRun()
    {
        rt_clock_drive(1);
        glr::fg_fix_costs(&kCosts);
    }

    uint64_t period() const { return uint64_t(1e9 / guest + 0.5); }

    // forced: PSX_FRAME_GEN_FORCE=1 at the switch, so that every flip plans whatever its frames cost
    // (the drawing tests do not depend on how loaded the machine is).
    bool start(bool fg, int32_t method, double refresh, double guest_hz, bool forced = false, int32_t frames = 2,
               int32_t w = kW, int32_t h = kH)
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
        if (forced)
            setenv("PSX_FRAME_GEN_FORCE", "1", 1);
        gl_renderer_set_frame_generation(fg ? 1 : 0);
        unsetenv("PSX_FRAME_GEN_FORCE");
        gl_renderer_frame_gen_configure(refresh, guest_hz);
        guest = guest_hz;
        gl_renderer_render_thread_frame_boundary(); // the switches parked the thread: it runs again
        t = gl_backend_get();
        return t == &GL_RT_BACKEND;
    }

    void draw(const Frame &f, int32_t y) const
    {
        // Each frame sets its drawing modes, as a game's draw-mode commands do.
        t->set_semi_transparency(0, 0);
        t->set_mask_bits(0, 0);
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

    // Draws and presents the frames at the guest's pace (frame i at start + i periods on the driven
    // clock, the ticks in between at their times), on buffers alternating between VRAM lines 0 and 240;
    // hook runs before each frame and may move its time later.
    template <typename Hook> void play(const std::vector<Frame> &scene, Hook hook)
    {
        uint64_t at = rt_now_ns();
        for (size_t i = 0; i < scene.size(); ++i) {
            hook(int(i), at);
            run_until(at, late);
            const int32_t y = (i % 2) ? kH : 0;
            draw(scene[i], y);
            present(y);
            rt_settle(); // what the hook reads next is the state after this present
            at += period();
        }
        // The last cycle's held frame is shown by its tick within one more period.
        run_until(at + period(), late);
    }
    void play(const std::vector<Frame> &scene)
    {
        play(scene, [](int, uint64_t &) {});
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
        glr::fg_fix_costs(nullptr);
        rt_clock_drive(0);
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
// generated frame leads up to it from the frame before), told by its HUD square (fg_scene.py puts it
// at 40 + 8 x frame).
const Shot *last_generated(const std::vector<Shot> &shots, int *frame)
{
    for (size_t i = shots.size(); i-- > 1;)
        if (shots[i].kind == 'g' && shots[i - 1].kind == 'r') {
            *frame = (hud_left(shots[i - 1]) - 40) / 8;
            return &shots[i];
        }
    return nullptr;
}

// The same for the generated frame drawn earliest in its interval (the smallest phase).
const Shot *earliest_generated(const std::vector<Shot> &shots, int *frame)
{
    const Shot *best = nullptr;
    for (size_t i = 1; i < shots.size(); ++i)
        if (shots[i].kind == 'g' && shots[i - 1].kind == 'r' && (!best || shots[i].phase < best->phase)) {
            best = &shots[i];
            *frame = (hud_left(shots[i - 1]) - 40) / 8;
        }
    return best;
}

// ---- Generated frames between real ones ----

// Replay (redraw): every generated frame follows the real frame it leads up to, and the HUD square in
// it lies where it was at the frame's phase between the two real frames around it (within one pixel:
// its edge falls on a pixel centre either side). The last one matches the python picture.
TEST(FgGenerate, ReplayDrawsTheHudAtItsPhaseBetweenRealFrames)
{
    const std::vector<Frame> scene = load_scene("planes", 8);
    FgRun run;
    ASSERT_TRUE(run.start(true, 0, 10.0, 5.0, true));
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
    const std::vector<Frame> scene = load_scene("planes", 7);
    FgRun run;
    // The warp mesh has a cell per pixel: a slow guest.
    ASSERT_TRUE(run.start(true, 1, 4.0, 2.0, true));
    run.play(scene);
    gl_renderer_render_thread_sync("test_read");
    const std::vector<Shot> shots = take_shots();
    const nlohmann::ordered_json st = run.status();
    // One generated frame a cycle, halfway, from the fourth present on (the first two show the
    // display buffers to the captures, which are whole from the third frame on).
    ASSERT_EQ(count(shots, 'g'), int(scene.size()) - 3) << st.dump();
    int frame = 0;
    const Shot *g = earliest_generated(shots, &frame);
    ASSERT_NE(g, nullptr);
    EXPECT_NEAR(g->phase, 0.5, 1e-9);
    const Shot &newer = *(g - 1);
    const std::vector<uint8_t> ref = reference("planes", frame, g->phase);
    const Match m = compare(*g, ref);
    write_ppm("reprojection_generated", g->rgb);
    write_ppm("reprojection_newer", newer.rgb);
    write_ppm("reprojection_reference", ref);
    EXPECT_GE(m.near, 0.97) << "exact " << m.exact << " at phase " << g->phase;
    EXPECT_GE(m.exact, 0.85);
    const Match unwarped = compare(newer, ref);
    EXPECT_LT(1.0 - m.exact, 0.5 * (1.0 - unwarped.exact))
        << "the real frame is not the picture at phase " << g->phase << ": exact " << unwarped.exact;
    std::printf("reprojection: depth grid and warp ms %s, generated frame cpu/gpu ms %.1f/%.1f\n",
                st["rp_ms"].dump().c_str(), st["gen_cpu_ms"].get<double>(), st["gen_gpu_ms"].get<double>());
    EXPECT_EQ(st["reproject"], 1);
    EXPECT_GE(st["reprojected"].get<int>(), 2);
    EXPECT_EQ(st["reproject_fallback"], 0);
    EXPECT_GT(st["rp_zn"].get<int>(), 0);
    // The HUD square at its phase between the two real frames (it moves 8 pixels a frame).
    EXPECT_NEAR(hud_left(*g), hud_left(newer) - 8 + 8 * g->phase, 1.0);
}

// ---- What a generated frame leaves behind ----

// The renderer's state as the next real command finds it: the drawing state, the per-triangle notes,
// the depth scene, the dirty rectangles and maps, and GL's bindings and switches (main thread, the
// render thread parked).
std::string renderer_state()
{
    const glr::GlState &g = glr::g_gl;
    glr::FgDrawState d{};
    glr::fg_snapshot_state(d);
    std::ostringstream o;
    for (int i = 0; i < 24; ++i) // the widescreen layer's three answers are the main thread's here
        o << d.v[i] << ",";
    o << "|wide_cur " << g.wide_cur << " dither " << g.dither_bit << " notes " << g.pc_valid << g.pq_valid
      << g.pz_valid << g.projected_uv_valid;
    glr::DepthSceneState z{};
    glr::depth_scene_save(&z);
    o << "|depth " << int(z.need_clear) << int(z.used) << " " << z.need_reason << " " << z.last_avg << " " << z.tris
      << " " << z.clears;
    const auto rect = [&o](const char *n, const glr::DirtyRect &r) {
        o << "|" << n << " " << r.valid << " " << r.x0 << "," << r.y0 << "," << r.x1 << "," << r.y1;
    };
    rect("pack", g.pack_dirty);
    rect("stencil_stale", g.stencil_stale);
    rect("cpu", g.cpu_dirty);
    o << "|gpu_dirty " << g.gpu_dirty << " stencil_valid " << g.stencil_valid << " hr " << g.hr_fbo << "/" << g.hr_tex
      << "/" << g.hr_rb << " drawing " << int(g.fg_drawing);
    for (uint64_t w : g.present_dirty)
        o << " " << std::hex << w << std::dec;
    o << "|gl " << gltest::default_state_differences();
    GLint v[4] = {};
    glGetIntegerv(GL_VIEWPORT, v);
    o << " viewport " << v[0] << "," << v[1] << "," << v[2] << "," << v[3];
    glGetIntegerv(GL_DEPTH_FUNC, v);
    o << " depth_func " << v[0] << " depth_test " << int(glIsEnabled(GL_DEPTH_TEST));
    GLboolean mask = 0;
    glGetBooleanv(GL_DEPTH_WRITEMASK, &mask);
    o << " depth_mask " << int(mask);
    glGetIntegerv(GL_ACTIVE_TEXTURE, v);
    o << " unit " << v[0];
    return o.str();
}

// A run of the scene with and without frame generation: the real frames the window is handed are the
// same pixels, and so are the VRAM words, the surface and the renderer's state after the last frame.
// Each frame is drawn right after the present before it, so that generated frames (three a cycle, at
// 25 ms steps) are made while the next frame's drawing state is in force; the run ends with one
// more frame's start drawn (another buffer, another area) under the last cycle.
TEST(FgGenerate, RealFramesAndStateAsWithoutGeneration)
{
    const std::vector<Frame> scene = load_scene("planes", 10);
    struct Result {
        std::vector<Shot> real;
        int generated = 0;
        std::string state;
        std::vector<uint16_t> words;
    } runs[2];
    for (int fg = 0; fg < 2; ++fg) {
        SCOPED_TRACE(fg ? "frame generation on" : "off");
        FgRun run;
        ASSERT_TRUE(run.start(fg != 0, 0, 40.0, 10.0, true));
        uint64_t at = rt_now_ns();
        for (size_t i = 0; i <= scene.size(); ++i) {
            const int32_t y = (i % 2) ? kH : 0;
            if (i > 0) {
                run_until(at);
                run.present(y == 0 ? kH : 0);
                at += 100 * kMs;
            }
            if (i < scene.size()) {
                run.draw(scene[i], y);
            } else {
                run.t->set_draw_area(8, y + 8, kW - 9, y + kH - 9);
                run.t->set_draw_offset(4, y + 4);
                run.t->set_semi_transparency(1, 3);
                run.t->set_mask_bits(1, 0);
                run.t->fill_rect(0, y, kW, kH, 0x1234);
            }
        }
        run_until(at + 100 * kMs);
        gl_renderer_render_thread_sync("test_read");
        for (Shot &s : take_shots())
            if (s.kind == 'r')
                runs[fg].real.push_back(std::move(s));
            else
                runs[fg].generated++;
        // The peek packs what is pending, as a generated frame does before it draws (work done early,
        // not state changed); the state is compared after it.
        runs[fg].words.resize(1024 * 512);
        ASSERT_EQ(gl_renderer_fbo_peek(0, 0, 1024, 512, runs[fg].words.data()), 1);
        runs[fg].state = renderer_state();
    }
    EXPECT_EQ(runs[0].generated, 0);
    // Three a cycle, from the second frame's present on.
    EXPECT_GE(runs[1].generated, 9);
    // Frames are told by their HUD square.
    EXPECT_EQ(runs[0].real.size(), runs[1].real.size());
    int same = 0;
    for (const Shot &a : runs[0].real)
        for (const Shot &b : runs[1].real)
            if (hud_left(a) == hud_left(b)) {
                EXPECT_TRUE(a.rgb == b.rgb) << "real frame with the square at " << hud_left(a);
                ++same;
            }
    EXPECT_EQ(same, int(runs[0].real.size()));
    EXPECT_EQ(runs[0].state, runs[1].state);
    EXPECT_TRUE(runs[0].words == runs[1].words) << "the VRAM words";
}

// ---- The tick ----

struct TickCycle {
    const Shot *real;
    const Shot *gen[3];
};

// The cycles of one real frame followed by three generated ones.
std::vector<TickCycle> cycles_of_three(const std::vector<Shot> &shots)
{
    std::vector<TickCycle> out;
    for (size_t i = 0; i + 3 < shots.size(); ++i)
        if (shots[i].kind == 'r' && shots[i + 1].kind == 'g' && shots[i + 2].kind == 'g' && shots[i + 3].kind == 'g')
            out.push_back(TickCycle{&shots[i], {&shots[i + 1], &shots[i + 2], &shots[i + 3]}});
    return out;
}

// Three generated frames a real frame at 40 Hz against 10: the first drawn within the present that plans
// the cycle, the others at their due times a quarter of the interval apart, with the HUD square where it
// was at each phase; the cycle then ends with the held frame. A frame's phase tells when it was drawn:
// (time since the plan + one step) / the interval. Ticks that run late draw their frames at the later
// phase and keep the grid: the next frame is still due on it (rows: ticks on time, 5 ms late).
TEST(FgGenerate, TickShowsFramesAtTheirDueTimes)
{
    const std::vector<Frame> scene = load_scene("planes", 12);
    for (const uint64_t late : {uint64_t(0), 5 * kMs}) {
        SCOPED_TRACE(late ? "ticks 5 ms late" : "ticks on time");
        FgRun run;
        ASSERT_TRUE(run.start(true, 0, 40.0, 10.0, true)); // forced: three a cycle whatever they cost
        run.late = late;
        run.play(scene);
        gl_renderer_render_thread_sync("test_read");
        const std::vector<Shot> shots = take_shots();
        const nlohmann::ordered_json st = run.status();
        EXPECT_EQ(st["slots"], 4);
        EXPECT_EQ(st["last_n"], 3);
        const std::vector<TickCycle> cycles = cycles_of_three(shots);
        // Every present from the fourth plans one (the captures are whole from the third frame on).
        EXPECT_EQ(int(cycles.size()), int(scene.size()) - 3) << st.dump();
        for (const TickCycle &c : cycles) {
            const uint64_t plan = c.gen[0]->t;
            for (int k = 1; k <= 3; ++k) {
                const Shot &g = *c.gen[k - 1];
                const double lateness = k > 1 ? double(late) / 1e8 : 0.0;
                EXPECT_NEAR(g.phase, 0.25 * k + lateness, 1e-9) << "frame " << k;
                EXPECT_EQ(g.t - plan, k > 1 ? (k - 1) * 25 * kMs + late : 0) << "frame " << k;
                EXPECT_NEAR(hud_left(g), hud_left(*c.real) - 8 + 8 * g.phase, 1.0) << "frame " << k;
            }
        }
        EXPECT_EQ(st["end_phase"], 0);
    }
}

// A slot that would fall in the last 1.5 % of the interval is not drawn: the cycle ends at once with the
// real frame. Three frames a cycle at 40 Hz against 10, forced; every tick runs 49 ms late, so that the
// second frame's slot comes at 0.99 of its interval.
TEST(FgGenerate, TickPastTheEndOfTheIntervalShowsTheRealFrame)
{
    const std::vector<Frame> scene = load_scene("planes", 8);
    FgRun run;
    ASSERT_TRUE(run.start(true, 0, 40.0, 10.0, true));
    run.late = 49 * kMs;
    run.play(scene);
    gl_renderer_render_thread_sync("test_read");
    const std::vector<Shot> shots = take_shots();
    const nlohmann::ordered_json st = run.status();
    EXPECT_EQ(st["forced"], 1);
    // Only each cycle's first frame, drawn within its present (from the fourth present on).
    EXPECT_EQ(count(shots, 'g'), int(scene.size()) - 3) << st.dump();
    for (const Shot &g : shots) {
        if (g.kind == 'g') {
            EXPECT_NEAR(g.phase, 0.25, 1e-9);
        }
    }
    EXPECT_EQ(st["end_phase"].get<int>(), int(scene.size()) - 3) << st.dump();
    EXPECT_GE(st["flushed"].get<int>(), st["end_phase"].get<int>());
    // The held real frame follows each one.
    for (size_t i = 0; i + 1 < shots.size(); ++i) {
        if (shots[i].kind == 'g') {
            EXPECT_EQ(shots[i + 1].kind, 'r') << "shot " << i;
        }
    }
}

// A further frame queued behind the cycle ends it with the real frame at its next slot: two queued while
// generated frames are recent also lower the ceiling (behind). A producer that had to wait for the
// render thread since the plan (back-pressure) ends it too, counted apart when the queue is empty again
// by the next slot. The render thread is held in the swap of the cycle's first generated frame while the
// frames are ended behind it: with four frames in flight, three, and the clock moved past the next slot
// before the hold is let go; with one in flight, one, the hold let go once the producer waits for it.
TEST(FgGenerate, QueuedFramesAndBackPressureEndTheCycle)
{
    const std::vector<Frame> scene = load_scene("planes", 12);
    struct Case {
        int32_t frames_in_flight;
        double refresh;
        int queued;      // empty frames ended behind the next one's drawing
        const char *end; // the counter that must move
        bool behind;     // the ceiling was lowered
    };
    for (const Case &c : {Case{4, 40.0, 2, "end_ahead", true}, Case{1, 30.0, 0, "end_bp", false}}) {
        SCOPED_TRACE(c.end);
        FgRun run;
        ASSERT_TRUE(run.start(true, 0, c.refresh, 10.0, false, c.frames_in_flight));
        uint64_t at = rt_now_ns();
        const size_t held = 9; // the frame whose cycle is ended
        for (size_t i = 0; i < held; ++i) {
            run_until(at);
            run.draw(scene[i], (i % 2) ? kH : 0);
            run.present((i % 2) ? kH : 0);
            at += run.period();
        }
        run_until(at);
        const nlohmann::ordered_json before = run.status();
        ASSERT_GE(before["generated"].get<int>(), 3) << before.dump();
        take_shots();
        const int32_t y = (held % 2) ? kH : 0;
        run.draw(scene[held], y);
        gate_arm();
        run.present(y);
        gate_wait_inside();
        RenderThreadStats st0{};
        rt_get_stats(&st0);
        std::thread letgo([&] {
            if (c.frames_in_flight == 1) {
                RenderThreadStats now{};
                do {
                    std::this_thread::yield();
                    rt_get_stats(&now);
                } while (now.backpressure_waits == st0.backpressure_waits);
                gate_open();
            }
        });
        // The next frame's drawing and its end, and empty frames after it, behind the cycle.
        run.draw(scene[held + 1], y == 0 ? kH : 0);
        gl_renderer_render_thread_frame_boundary();
        for (int q = 0; q < c.queued; ++q)
            gl_renderer_render_thread_frame_boundary();
        letgo.join();
        if (c.frames_in_flight > 1) {
            rt_clock_set(at + 30 * kMs); // past the next slot (25 ms on) while they wait
            gate_open();
        }
        run_until(at + 40 * kMs); // past the next slot (25 or 33 ms on)
        gl_renderer_render_thread_sync("test_read");
        const nlohmann::ordered_json st = run.status();
        EXPECT_EQ(st[c.end].get<int>(), before[c.end].get<int>() + 1) << st.dump();
        EXPECT_EQ(st["flushed"].get<int>(), before["flushed"].get<int>() + 1);
        // The real frame read at the swap that held it, the cycle's first generated frame, and nothing
        // generated after it; the held frame was shown.
        const std::vector<Shot> shots = take_shots();
        ASSERT_EQ(shots.size(), 2u);
        EXPECT_EQ(shots[0].kind, 'r');
        EXPECT_EQ(shots[1].kind, 'g');
        EXPECT_EQ(st["real"].get<int>(), before["real"].get<int>() + 1);
        if (c.behind) {
            EXPECT_EQ(st["trips_behind"], 1);
            EXPECT_LT(st["ceiling"].get<int>(), 15);
        } else {
            EXPECT_EQ(st["trips_behind"], 0);
        }
    }
}

// The breaker: a guest frame more than two periods late while generated frames show trips it
// ("guest late"; frames come 100 ms apart, the tolerance is 200 ms and 'generated frames show' means
// one in the last 500 ms, so 300 ms late trips it); no frame is planned while it backs off (0.5 s for
// replay), and generation comes back after. Frame 8 comes late; one frame is generated a cycle from the
// fourth present on (the budget has room).
TEST(FgGenerate, BreakerTurnsGenerationOffAndOnAgain)
{
    const std::vector<Frame> scene = load_scene("planes", 28);
    FgRun run;
    ASSERT_TRUE(run.start(true, 0, 20.0, 10.0));
    int generated_before = -1, generated_after_trip = -1, late = -1;
    run.play(scene, [&](int i, uint64_t &at) {
        if (i == 8) {
            generated_before = run.status()["generated"].get<int>();
            late = i;
            at += 300 * kMs; // this frame comes 300 ms late
        }
        if (late >= 0 && i == late + 2)
            generated_after_trip = run.status()["generated"].get<int>();
    });
    gl_renderer_render_thread_sync("test_read");
    const nlohmann::ordered_json st = run.status();
    EXPECT_EQ(st["trips"], 1) << st.dump();
    EXPECT_EQ(st["last_trip"], "guest late");
    EXPECT_EQ(st["trips_late"], 1);
    EXPECT_GE(st["np"][0].get<int>(), 2) << "plans refused while the breaker is open";
    EXPECT_EQ(generated_before, 5) << "one a cycle from the fourth frame";
    EXPECT_LE(generated_after_trip, generated_before + 1) << "nothing generated during the back-off";
    EXPECT_GE(st["generated"].get<int>(), generated_after_trip + 5) << "generation came back";
}

// ---- Reprojection's fallbacks ----

// Programs that do not build: reprojection switches itself off and generation goes on by replay.
TEST(FgGenerate, ReprojectionProgramFailureFallsBackToReplay)
{
    gl_renderer_test_replace_shader("fg_rp_warp.vert", "#version 330 core\nthis is not GLSL\n");
    const std::vector<Frame> scene = load_scene("planes", 7);
    FgRun run;
    ASSERT_TRUE(run.start(true, 1, 4.0, 2.0, true));
    testing::internal::CaptureStdout();
    run.play(scene);
    const std::string out = testing::internal::GetCapturedStdout();
    gl_renderer_render_thread_sync("test_read");
    const std::vector<Shot> shots = take_shots();
    const nlohmann::ordered_json st = run.status();
    gl_renderer_test_replace_shader(nullptr, nullptr);
    EXPECT_EQ(st["reproject"], 0);
    EXPECT_EQ(st["reprojected"], 0);
    EXPECT_NE(out.find("velmorath: reprojection unavailable"), std::string::npos) << out;
    EXPECT_GE(count(shots, 'g'), 3) << "replay draws the generated frames";
    int frame = 0;
    const Shot *g = last_generated(shots, &frame);
    ASSERT_NE(g, nullptr);
    EXPECT_GE(compare(*g, reference("planes", frame, g->phase)).near, 0.985);
}

// No successful camera fit (nothing traced) with forced generation: the background is the copy of
// the newer frame and the replay draws the HUD at its phase; no reprojection was tried.
TEST(FgGenerate, ReprojectionWithoutAFitUsesTheCopyBackground)
{
    std::vector<Frame> scene = load_scene("planes", 7);
    for (Frame &f : scene)
        for (Tri &t : f.tris)
            if (t.ids[0] != 0) { // the scenery drawn where it is, untraced
                for (int k = 0; k < 3; ++k) {
                    const int32_t *p = t.p + 3 * k;
                    const int32_t x = int32_t(std::lround(160.0 + double(t.h) * p[0] / p[2]));
                    const int32_t y = int32_t(std::lround(120.0 + double(t.h) * p[1] / p[2]));
                    t.p[3 * k] = x, t.p[3 * k + 1] = y, t.p[3 * k + 2] = 0;
                }
                t.ids[0] = t.ids[1] = t.ids[2] = 0;
            }
    FgRun run;
    ASSERT_TRUE(run.start(true, 1, 4.0, 2.0, true));
    run.play(scene);
    gl_renderer_render_thread_sync("test_read");
    const std::vector<Shot> shots = take_shots();
    const nlohmann::ordered_json st = run.status();
    EXPECT_EQ(st["verdict_ok"], 0);
    EXPECT_EQ(st["reprojected"], 0);
    EXPECT_EQ(st["reproject_fallback"], 0);
    ASSERT_GE(count(shots, 'g'), 3) << st.dump();
    for (size_t i = 1; i < shots.size(); ++i) {
        if (shots[i].kind != 'g' || shots[i - 1].kind != 'r')
            continue;
        EXPECT_NEAR(hud_left(shots[i]), hud_left(shots[i - 1]) - 8 + 8 * shots[i].phase, 1.0);
    }
}

// A depth grid beyond the GPU's size limit cannot be made: the frame falls back to the copy
// background (counted), and replay draws it. A 640-wide display under a 1,024 limit needs a
// 1,280-wide grid.
TEST(FgGenerate, ReprojectionGridBeyondTheLimitFallsBack)
{
    setenv("PSX_GL_MAX_DIM", "1024", 1);
    std::vector<Frame> scene = load_scene("planes", 7);
    FgRun run;
    ASSERT_TRUE(run.start(true, 1, 4.0, 2.0, true, 2, 640, 480));
    uint64_t at = rt_now_ns();
    for (size_t i = 0; i < scene.size(); ++i) {
        run_until(at);
        const int32_t y = (i % 2) ? 240 : 0;
        run.t->set_draw_area(0, y, 639, y + 239);
        run.t->set_draw_offset(0, y);
        run.draw(scene[i], y); // the scene in the left half; the area is the whole 640 columns
        run.t->set_draw_area(0, y, 639, y + 239);
        gl_renderer_present_vram(0, y, 640, 240, 0, 0);
        gl_renderer_render_thread_frame_boundary();
        at += 500 * kMs;
    }
    run_until(at + 500 * kMs);
    gl_renderer_render_thread_sync("test_read");
    const nlohmann::ordered_json st = run.status();
    unsetenv("PSX_GL_MAX_DIM");
    EXPECT_EQ(st["reproject"], 1);
    EXPECT_EQ(st["reprojected"], 0);
    EXPECT_GE(st["reproject_fallback"].get<int>(), 3) << st.dump();
    EXPECT_GE(st["generated"].get<int>(), 3);
}

// A grid whose cells are all bad (traced triangles far smaller than a pixel, apart): nothing is
// warped and the picture is the newer real frame.
TEST(FgGenerate, ReprojectionWithNoRigidCellLeavesTheNewerFrame)
{
    std::vector<Frame> scene = load_scene("planes", 7);
    for (Frame &f : scene) {
        std::vector<Tri> dots;
        for (const Tri &t : f.tris) {
            if (t.ids[0] == 0)
                continue;
            // Each traced point once, as a sliver a tenth of a unit wide.
            Tri d = t;
            for (int k = 1; k < 3; ++k) {
                d.ids[k] = d.ids[0] + 100000 * k;
                d.p[3 * k] = t.p[0] + k;
                d.p[3 * k + 1] = t.p[1];
                d.p[3 * k + 2] = t.p[2];
            }
            dots.push_back(d);
        }
        f.tris = dots;
    }
    FgRun run;
    ASSERT_TRUE(run.start(true, 1, 4.0, 2.0, true));
    run.play(scene);
    gl_renderer_render_thread_sync("test_read");
    const std::vector<Shot> shots = take_shots();
    const nlohmann::ordered_json st = run.status();
    EXPECT_GE(st["reprojected"].get<int>(), 2) << st.dump();
    EXPECT_EQ(st["reproject_fallback"], 0);
    int compared = 0;
    for (size_t i = 1; i < shots.size(); ++i)
        if (shots[i].kind == 'g' && shots[i - 1].kind == 'r') {
            EXPECT_TRUE(shots[i].rgb == shots[i - 1].rgb) << "generated frame " << i;
            ++compared;
        }
    EXPECT_GE(compared, 2);
}

// ---- Settings and report ----

// The status members, in the report's order; a short buffer gets a cut, terminated text; the same method
// again keeps the captures; holds only extend and reprojection shortens them; a guest rate of 1 or
// less keeps the one before; PSX_FRAME_GEN_FORCE forces only for a text beginning with "1".
TEST(FgGenerate, SettingsAndStatusReport)
{
    const char *keys[] = {"enabled", "active", "forced", "generated", "real", "flips", "dups", "flushed",
                          "not_planned", "last_n", "slots", "flip_vblanks", "refresh_hz", "real_ms", "gen_ms",
                          "gen_cpu_ms", "gen_gpu_ms", "swap_ms", "match_ms", "prims", "views", "pairs", "inliers",
                          "src_triangles", "breaker_s", "trips", "last_trip", "held_s", "last_hold", "swaps",
                          "gen_samples", "gen_cold", "gen_probes", "ignored_late", "ignored_bp", "real_cpu_ms",
                          "real_gpu_ms", "ceiling", "trips_late", "trips_backed_up", "trips_behind",
                          "place_camera", "place_object", "place_neighbour", "place_unchanged", "cam_angle_deg",
                          "cam_shift", "clamped", "guessed", "verdict_ok", "rejected", "reject_why", "noplan_why",
                          "rp_ms", "rp_zn", "reprojected", "reproject_fallback", "reproject", "np", "end_ahead",
                          "end_bp", "end_phase"};
    const std::vector<Frame> scene = load_scene("planes", 6);
    FgRun run;
    ASSERT_TRUE(run.start(true, 0, 20.0, 10.0));
    run.play(scene);
    nlohmann::ordered_json st = run.status();
    std::vector<std::string> got;
    for (auto it = st.begin(); it != st.end(); ++it)
        got.push_back(it.key());
    EXPECT_EQ(got, std::vector<std::string>(std::begin(keys), std::end(keys)));
    EXPECT_EQ(st["rp_ms"].size(), 3u);
    EXPECT_EQ(st["rp_ms"][0], 0.0);
    EXPECT_EQ(st["np"].size(), 4u);
    char small[40];
    std::memset(small, 'x', sizeof small);
    const int n = gl_renderer_frame_gen_json(small, int(sizeof small));
    EXPECT_EQ(n, int(sizeof small) - 1);
    EXPECT_EQ(small[sizeof small - 1], 0);
    EXPECT_EQ(std::string(small), std::string("\"enabled\":1,\"active\":1,\"forced\":0,\"generated\":").substr(0, 39));

    // The same method again keeps the captures (planning goes on at the next flip).
    const glr::FgCapture *newer = nullptr;
    {
        gl_renderer_render_thread_sync("test_read");
        glr::FgIndices ix{};
        glr::fg_indices(&ix);
        newer = glr::fg_capture(ix.newer);
        ASSERT_EQ(newer->valid, 1);
        gl_renderer_set_frame_generation_method(0);
        EXPECT_EQ(newer->valid, 1) << "unchanged method: captures kept";
        gl_renderer_set_frame_generation_method(1);
        EXPECT_EQ(newer->valid, 0) << "a new method starts the captures again";
        EXPECT_EQ(gl_renderer_frame_generation_method(), 1);
        gl_renderer_set_frame_generation_method(0);
    }
    // Holds: replay takes them as given, reprojection at most 0.05 s and never for reason 1.
    gl_renderer_frame_gen_hold(0, 2.0);
    EXPECT_NEAR(run.status()["held_s"].get<double>(), 2.0, 0.1);
    gl_renderer_frame_gen_hold(0, 0.5);
    EXPECT_NEAR(run.status()["held_s"].get<double>(), 2.0, 0.1) << "a shorter hold never shortens one in force";
    gl_renderer_frame_gen_configure(20.0, 1.0);
    gl_renderer_frame_gen_configure(20.0, 0.0);
    gl_renderer_render_thread_frame_boundary();
    run.play(scene); // held: nothing planned, for want of the hold
    st = run.status();
    EXPECT_GE(st["np"][2].get<int>(), 4) << st.dump();
    EXPECT_EQ(st["last_hold"], "dynres stepped down");
    EXPECT_EQ(st["flip_vblanks"], 1) << "the guest rate stayed 10 Hz";

    struct Force {
        const char *value;
        int forced;
    };
    for (const Force &f : {Force{"1", 1}, Force{"10", 1}, Force{"0", 0}, Force{"", 0}, Force{"true", 0}}) {
        setenv("PSX_FRAME_GEN_FORCE", f.value, 1);
        gl_renderer_set_frame_generation(1);
        EXPECT_EQ(run.status()["forced"], f.forced) << "'" << f.value << "'";
    }
    unsetenv("PSX_FRAME_GEN_FORCE");
}

// The hold rules with reprojection, and the real share that nothing calls: 1.0 while the game flips
// every VBlank.
TEST(FgGenerate, HoldsWithReprojectionAndTheRealShare)
{
    FgRun run;
    ASSERT_TRUE(run.start(true, 1, 20.0, 10.0));
    gl_renderer_frame_gen_hold(1, 2.0);
    EXPECT_EQ(run.status()["held_s"], 0.0) << "over budget does not hold reprojection";
    gl_renderer_frame_gen_hold(0, 2.0);
    EXPECT_LE(run.status()["held_s"].get<double>(), 0.05);
    EXPECT_GT(run.status()["held_s"].get<double>(), 0.0);
    gl_renderer_frame_gen_hold(0, 0.0);
    EXPECT_EQ(gl_renderer_frame_gen_real_share(), 1.0);
    gl_renderer_set_frame_generation(0);
    gl_renderer_frame_gen_hold(0, 5.0);
    EXPECT_EQ(run.status()["enabled"], 0);
}

} // namespace

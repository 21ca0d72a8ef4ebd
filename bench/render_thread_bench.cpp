// The OpenGL renderer's render thread: the sample game's first 600 frames as recorded at the backend
// table, replayed as the host frame drives them (the frame's calls, a present of the display area
// into a 960 x 720 window, recorded for the render thread when it runs, and the frame boundary; the
// present flushes the pending uploads itself) on Mesa's llvmpipe (EGL surfaceless,
// LP_NUM_THREADS=2 unless set), with the render thread off and on, at scale 1, 2 and 4. Reported per
// frame: the main thread's wall time and CPU time (what the guest loses to drawing), and with the
// thread on its ring traffic and the render thread's busy time. GL finishes each replay (glFinish).
#include <benchmark/benchmark.h>

#include <GL/gl.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <time.h>
#include <vector>

#include "gpu/gr_backend.h"
#include "render/gl/gl_host.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/gl_renderer_present.h"
#include "render/gl/rt_ring.h"
#include "tests/render/gl/backend_stream.h"

namespace {

std::vector<uint16_t> g_vram(1024 * 512);

const std::vector<uint32_t> &stream()
{
    static std::vector<uint32_t> words;
    if (words.empty()) {
        std::string err;
        if (!bstream::load(VM_GL_SAMPLE_STREAM, words, err))
            std::fprintf(stderr, "%s\n", err.c_str());
    }
    return words;
}

double thread_cpu_s()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double wall_s()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

uint32_t replay_frames(bool threaded)
{
    const std::vector<uint32_t> &s = stream();
    const GpuRenderBackend *table = gl_backend_get();
    std::vector<uint16_t> pixels;
    std::vector<uint32_t> scratch;
    size_t pos = 0;
    bstream::Call c;
    uint32_t frames = 0;
    while (bstream::next(s, pos, c)) {
        if (c.op == bstream::kFrame) {
            // The sample double-buffers its display between lines 0 and 240.
            gl_renderer_present_vram(0, (frames & 1) ? 240 : 0, 320, 240, 0, 1);
            if (threaded)
                gl_renderer_render_thread_frame_boundary();
            ++frames;
            continue;
        }
        // The benchmark chooses the scale.
        if (c.op != bstream::kSetScale)
            bstream::play(table, c, pixels, scratch);
    }
    return frames;
}

void BM_RenderThread(benchmark::State &state)
{
    const int32_t scale = int32_t(state.range(0));
    const bool threaded = state.range(1) != 0;
    if (stream().empty()) {
        state.SkipWithError("no recorded stream");
        return;
    }
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
    setenv("LP_NUM_THREADS", "2", 0);
    std::string err;
    void *surface = gl_host_egl_open(960, 720, err);
    if (!surface) {
        state.SkipWithError(err.c_str());
        return;
    }
    std::fill(g_vram.begin(), g_vram.end(), uint16_t(0));
    GL_BACKEND.init(g_vram.data());
    GL_BACKEND.set_scale(scale);
    gr_install_backend_for_test(&GL_BACKEND, 1);
    if (!gl_renderer_init_context_on(gl_host_egl(), surface)) {
        gl_host_egl_close(surface);
        state.SkipWithError("GL did not start");
        return;
    }
    if (threaded && gl_renderer_render_thread_start(2) != 1) {
        gl_renderer_shutdown();
        gl_host_egl_close(surface);
        state.SkipWithError("the render thread did not start");
        return;
    }
    uint64_t frames = 0;
    double cpu = 0, wall = 0;
    RenderThreadStats before{}, after{};
    rt_get_stats(&before);
    for (auto _ : state) {
        const double c0 = thread_cpu_s(), w0 = wall_s();
        frames += replay_frames(threaded);
        gl_renderer_render_thread_sync("bench");
        glFinish();
        cpu += thread_cpu_s() - c0;
        wall += wall_s() - w0;
        if (threaded)
            gl_renderer_render_thread_frame_boundary();
    }
    rt_get_stats(&after);
    state.SetItemsProcessed(int64_t(frames));
    state.counters["main_wall_ms_per_frame"] = wall * 1e3 / double(frames);
    state.counters["main_cpu_ms_per_frame"] = cpu * 1e3 / double(frames);
    if (threaded) {
        state.counters["render_busy_ms_per_frame"] = double(after.render_busy_ns - before.render_busy_ns) * 1e-6 /
                                                     double(frames);
        state.counters["ring_kib_per_frame"] = double(after.bytes - before.bytes) / 1024.0 / double(frames);
        state.counters["acquires_per_frame"] = double(after.acquires - before.acquires) / double(frames);
        gl_renderer_render_thread_stop();
    }
    gl_renderer_shutdown();
    gl_host_egl_close(surface);
}

} // namespace

BENCHMARK(BM_RenderThread)
    ->ArgNames({"scale", "thread"})
    ->ArgsProduct({{1, 2, 4}, {0, 1}})
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

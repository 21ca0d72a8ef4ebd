// The OpenGL renderer on Mesa's llvmpipe (EGL surfaceless, LP_NUM_THREADS=2 unless set) beside the
// software renderer: the sample game's first 600 frames as recorded at the backend table, replayed at
// scale 1, 2, 4 and 8 (the software renderer at 1, 2 and 4). A frame is its calls plus the host frame's upload flush; GL waits for its drawing
// (glFinish) so that llvmpipe's work is counted. Reported per frame: flushes of the textured batch by
// break reason and of the untextured batch, and the bytes uploaded to and read back from GL (from the
// coherency ring); for the steady frames (300 on) the largest upload and readback of one frame.
// Also the GPU memory of the surfaces at each scale (colour and depth-stencil, what the budget rule
// counts) beside the budget, and the high-resolution window mode at 4 and 8 with its tile's memory,
// and VRAM-to-VRAM copies inside its tile; and semi-transparent mod texture bank draws with and
// without bank batching. Rates are per second of wall time.
#include <benchmark/benchmark.h>

#include <GL/gl.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "gpu/sw_renderer.h"
#include "render/gl/gl_host.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/gl_renderer_present.h"
#include "render/gl/gl_settings.h"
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

constexpr uint32_t kSteadyFrom = 300;

struct Traffic {
    uint64_t upload_bytes = 0, readback_bytes = 0;
    uint64_t steady_max_upload = 0, steady_max_readback = 0;
};

// Bytes moved by the coherency events since seq: an upload writes a staging texel (4 bytes) and a raw
// word (2 bytes) per pixel, a readback reads a word.
void count_traffic(uint64_t seq, uint32_t frame, Traffic &t)
{
    uint64_t up = 0, rb = 0;
    for (; seq < gl_renderer_coh_total(); seq++) {
        GlCohEvent e{};
        if (!gl_renderer_coh_get(seq, &e))
            continue;
        const uint64_t px = uint64_t(e.x1 - e.x0 + 1) * uint64_t(e.y1 - e.y0 + 1);
        if (e.kind == 1)
            up += px * 6;
        else if (e.kind == 7)
            rb += px * 2;
    }
    t.upload_bytes += up;
    t.readback_bytes += rb;
    if (frame >= kSteadyFrom) {
        t.steady_max_upload = std::max(t.steady_max_upload, up);
        t.steady_max_readback = std::max(t.steady_max_readback, rb);
    }
}

// One replay of the whole stream through a table; returns the frames.
template <class AtFrame> uint32_t replay(const GpuRenderBackend *table, AtFrame &&at_frame)
{
    const std::vector<uint32_t> &s = stream();
    std::vector<uint16_t> pixels;
    std::vector<uint32_t> scratch;
    size_t pos = 0;
    bstream::Call c;
    uint32_t frames = 0;
    while (bstream::next(s, pos, c)) {
        if (c.op == bstream::kFrame) {
            at_frame(frames++);
            continue;
        }
        // The benchmark chooses the scale.
        if (c.op != bstream::kSetScale)
            bstream::play(table, c, pixels, scratch);
    }
    return frames;
}

// Starts the GL renderer headless on llvmpipe at the benchmark's scale, in the high-resolution window
// mode when asked; null (the benchmark skipped with the reason) when it cannot.
void *gl_start(benchmark::State &state, bool window)
{
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
    setenv("LP_NUM_THREADS", "2", 0);
    std::string err;
    void *surface = gl_host_egl_open(64, 64, err);
    if (!surface) {
        state.SkipWithError(err.c_str());
        return nullptr;
    }
    std::fill(g_vram.begin(), g_vram.end(), uint16_t(0));
    GL_BACKEND.init(g_vram.data());
    GL_BACKEND.set_scale(int32_t(state.range(0)));
    std::fflush(stdout);
    if (window)
        setenv("PSX_GL_HIRES_WINDOW", "1", 1);
    const int up = gl_renderer_init_context_on(gl_host_egl(), surface);
    if (window)
        unsetenv("PSX_GL_HIRES_WINDOW");
    if (!up) {
        gl_host_egl_close(surface);
        state.SkipWithError("GL did not start");
        return nullptr;
    }
    return surface;
}

// One GL run at the scale; window forces the high-resolution window mode, whose tile over the
// sample's displayed columns a present makes before the replays.
void gl_replay(benchmark::State &state, bool window)
{
    if (stream().empty()) {
        state.SkipWithError("no recorded stream");
        return;
    }
    void *surface = gl_start(state, window);
    if (!surface)
        return;
    if (window)
        gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    uint64_t frames = 0;
    Traffic traffic;
    GlBatchDiag before{}, after{};
    // Flush counts by site of each batch (0 textured, 1 untextured) before and after the replays.
    struct Sites {
        int32_t site[128];
        uint64_t count[128];
        int32_t n;
    } sites_before[2] = {}, sites_after[2] = {};
    for (auto _ : state) {
        std::fill(g_vram.begin(), g_vram.end(), uint16_t(0));
        gl_renderer_restage_vram_after_savestate();
        glFinish();
        gl_renderer_batch_diag(&before);
        for (int k = 0; k < 2; k++)
            sites_before[k].n = gl_renderer_batch_sites(k, sites_before[k].site, sites_before[k].count, 128);
        uint64_t seq = gl_renderer_coh_total();
        frames += replay(&GL_BACKEND, [&](uint32_t frame) {
            gl_renderer_flush_cpu_uploads();
            glFinish();
            count_traffic(seq, frame, traffic);
            seq = gl_renderer_coh_total();
        });
        gl_renderer_batch_diag(&after);
        for (int k = 0; k < 2; k++)
            sites_after[k].n = gl_renderer_batch_sites(k, sites_after[k].site, sites_after[k].count, 128);
    }
    const double iters = double(state.iterations());
    const double per_frame = 1.0 / (double(frames) / iters);
    state.SetItemsProcessed(int64_t(frames));
    state.counters["tex_flushes_per_frame"] = double(after.total - before.total) * per_frame;
    static const char *const kReasons[8] = {"source", "class", "mask_set", "sampling",
                                            "gate",   "window", "full",    "depth"};
    for (int r = 0; r < 8; r++)
        if (after.reason[r] != before.reason[r])
            state.counters[std::string("tex_break_") + kReasons[r] + "_per_frame"] =
                double(after.reason[r] - before.reason[r]) * per_frame;
    for (int k = 0; k < 2; k++) {
        uint64_t total = 0;
        for (int32_t i = 0; i < sites_after[k].n; i++) {
            uint64_t was = 0;
            for (int32_t j = 0; j < sites_before[k].n; j++)
                if (sites_before[k].site[j] == sites_after[k].site[i])
                    was = sites_before[k].count[j];
            const uint64_t n = sites_after[k].count[i] - was;
            if (n == 0)
                continue;
            total += n;
            state.counters[std::string(k ? "flat" : "tex") + "_site_" + std::to_string(sites_after[k].site[i]) +
                           "_per_frame"] = double(n) * per_frame;
        }
        if (k == 1)
            state.counters["flat_flushes_per_frame"] = double(total) * per_frame;
    }
    // The resolution-dependent surfaces' GPU memory against the budget that chose the scale.
    GlSurfaceBytes bytes{};
    gl_renderer_surface_bytes(&bytes);
    GlScaleInfo info{};
    gl_renderer_scale_info(&info);
    state.counters["effective_scale"] = double(info.effective_scale);
    state.counters["surface_mib"] = double(bytes.hires) / 1048576.0;
    state.counters["scratch_mib"] = double(bytes.scratch) / 1048576.0;
    state.counters["budget_mib"] = double(bytes.budget) / 1048576.0;
    state.counters["window_tiles_mib"] = double(info.hires_window_mib);
    state.counters["upload_bytes_per_frame"] = double(traffic.upload_bytes) / double(frames);
    state.counters["readback_bytes_per_frame"] = double(traffic.readback_bytes) / double(frames);
    state.counters["steady_max_upload_bytes"] = double(traffic.steady_max_upload);
    state.counters["steady_max_readback_bytes"] = double(traffic.steady_max_readback);
    gl_renderer_shutdown();
    gl_host_egl_close(surface);
}

void BM_OpenGL(benchmark::State &state) { gl_replay(state, false); }

void BM_OpenGLWindow(benchmark::State &state) { gl_replay(state, true); }

// Copies of 256 x 192 inside the window tile over the displayed columns (window mode forced), half of
// them overlapping their source; 64 copies and a glFinish per iteration.
void BM_OpenGLWindowCopy(benchmark::State &state)
{
    void *surface = gl_start(state, true);
    if (!surface)
        return;
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    GL_BACKEND.set_draw_area(0, 0, 1023, 511);
    GL_BACKEND.set_mask_bits(0, 0);
    GL_BACKEND.draw_gouraud_triangle(0, 0, 0x001F, 319, 40, 0x03E0, 60, 239, 0x7C00);
    glFinish();
    uint64_t copies = 0;
    for (auto _ : state) {
        for (int32_t i = 0; i < 32; i++) {
            GL_BACKEND.copy_rect(0, 0, 48, 32, 256, 192);
            GL_BACKEND.copy_rect(48, 32, 0, 0, 256, 192);
        }
        glFinish();
        copies += 64;
    }
    state.SetItemsProcessed(int64_t(copies));
    gl_renderer_shutdown();
    gl_host_egl_close(surface);
}

// Mod texture bank draws: 3,000 semi-transparent triangles of 16 x 16 pixels from one 256 x 256
// bank, modes 0, 1 and 3 in turn, with the mod runtime letting bank draws share a batch or not (the
// path every semi-transparent draw takes: one flush each). An iteration is the triangles, the flush
// and a glFinish.
std::vector<uint16_t> g_bank(256 * 256);
int g_bank_batching = 0;
int bench_bank_pixels(uint32_t, const uint16_t **pixels, int32_t *w, int32_t *h)
{
    *pixels = g_bank.data();
    *w = 256;
    *h = 256;
    return 1;
}
int bench_no_netplay() { return 0; }
int bench_batchable(int32_t bank, int32_t mask_check, int32_t semi)
{
    return bank && !mask_check && g_bank_batching && (uint32_t(semi) <= 1u || semi == 3) ? 1 : 0;
}

void BM_BankDraws(benchmark::State &state)
{
    for (size_t i = 0; i < g_bank.size(); ++i)
        g_bank[i] = uint16_t(0x8000 | (i * 0x0C63) % 0x7FFF);
    const GlTextureBankSource source = {bench_bank_pixels, bench_no_netplay, bench_batchable};
    gl_renderer_set_texture_bank_source(&source);
    g_bank_batching = int(state.range(1));
    void *surface = gl_start(state, false);
    if (!surface)
        return;
    GL_BACKEND.set_draw_area(0, 0, 1023, 511);
    GL_BACKEND.set_color_modulation(128, 128, 128, 1);
    GlBatchDiag before{}, after{};
    gl_renderer_batch_diag(&before);
    uint64_t triangles = 0;
    const int32_t modes[3] = {0, 1, 3};
    for (auto _ : state) {
        gl_renderer_select_texture_bank(7);
        for (int32_t i = 0; i < 3000; ++i) {
            GL_BACKEND.set_semi_transparency(1, modes[i % 3]);
            const int32_t x = (i * 37) % 300, y = (i * 53) % 220;
            GL_BACKEND.draw_textured_triangle(x, y, 0, 0, x + 16, y, 16, 0, x, y + 16, 0, 16, 0, 0, 2 << 7);
        }
        gl_renderer_select_texture_bank(0);
        gl_renderer_flush_cpu_uploads();
        glFinish();
        triangles += 3000;
    }
    gl_renderer_batch_diag(&after);
    state.SetItemsProcessed(int64_t(triangles));
    state.counters["tex_flushes_per_iteration"] = double(after.total - before.total) / double(state.iterations());
    gl_renderer_shutdown();
    gl_host_egl_close(surface);
    gl_renderer_set_texture_bank_source(nullptr);
    GL_BACKEND.set_semi_transparency(0, 0);
}

void BM_Software(benchmark::State &state)
{
    const int32_t scale = int32_t(state.range(0));
    if (stream().empty()) {
        state.SkipWithError("no recorded stream");
        return;
    }
    SW_BACKEND.init(g_vram.data());
    SW_BACKEND.set_scale(scale);
    uint64_t frames = 0;
    for (auto _ : state) {
        std::fill(g_vram.begin(), g_vram.end(), uint16_t(0));
        frames += replay(&SW_BACKEND, [](uint32_t) {});
    }
    state.SetItemsProcessed(int64_t(frames));
    SW_BACKEND.set_scale(1);
}

// Wall time: llvmpipe draws on threads of its own.
BENCHMARK(BM_OpenGL)
    ->ArgName("scale")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenGLWindow)
    ->ArgName("scale")
    ->Arg(4)
    ->Arg(8)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenGLWindowCopy)
    ->ArgName("scale")
    ->Arg(4)
    ->Arg(8)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BankDraws)
    ->ArgNames({"scale", "batching"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({4, 0})
    ->Args({4, 1})
    ->Iterations(20)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Software)->ArgName("scale")->Arg(1)->Arg(2)->Arg(4)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

// The present paths inside a host frame, on a real window (run under xvfb-run, Mesa llvmpipe; the
// window is 1280x960): each frame the guest fills its 320x240 display and draws a shaded triangle
// through the GPU's command port, then the host frame's present dispatch shows it, through the
// OpenGL present or the software (SDL) present. Reported per internal scale 1, 2 and 4: presented
// frames per second (counter fps) and the present dispatch's share of the frame's wall time
// (counter present_share). Swap interval 0, no pacing. The GL renderer draws lazily: its batches
// reach llvmpipe at the present's flush and the swap waits for them, so the GL present share holds
// the frame's drawing too; BM_PresentGlUnchangedForced presents one drawn frame again and again
// (each forced through the unchanged-frame skip), which is the present's own cost.
//   xvfb-run -a -s "-screen 0 1280x960x24" build/bench/present_bench
#include <benchmark/benchmark.h>

#include <SDL.h>

#include <chrono>
#include <cstdlib>

#include "app/machine.h"
#include "gpu/gpu.h"
#include "gpu/gpu_vram_dirty.h"
#include "gpu/gr_backend.h"
#include "host/display_cadence.h"
#include "host/host_frame.h"
#include "host/host_video.h"
#include "host/host_window.h"
#include "host/present_dispatch.h"
#include "host/sdl_present.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/gl_renderer_present.h"

namespace {

using Clock = std::chrono::steady_clock;

void display_320()
{
    gpu_write_gp1(0x08000001u);                        // 320 dots
    gpu_write_gp1(0x06000000u | (3168u << 12) | 608u); // horizontal range
    gpu_write_gp1(0x07000000u | (256u << 10) | 16u);   // 240 lines
    gpu_write_gp1(0x05000000u);
    gpu_write_gp1(0x03000000u); // display on
    gpu_write_gp0(0xE3000000u);
    gpu_write_gp0(0xE4000000u | (511u << 10) | 1023u);
    gpu_write_gp0(0xE5000000u);
}

// One guest frame's drawing: a background of the frame's colour and a shaded triangle.
void draw_frame(uint32_t n)
{
    gpu_write_gp0(0x02000000u | ((n * 3u) & 0xFFu) << 8 | 0x20u);
    gpu_write_gp0(0);
    gpu_write_gp0((240u << 16) | 320u);
    gpu_write_gp0(0x30FF0000u);
    gpu_write_gp0((10u << 16) | (100u + (n & 63u)));
    gpu_write_gp0(0x0000FF00u);
    gpu_write_gp0((200u << 16) | 40u);
    gpu_write_gp0(0x000000FFu);
    gpu_write_gp0((180u << 16) | 300u);
}

// SDL's video (one X connection) is opened by the first run and kept for the process: an X server
// started by xvfb-run resets when its last client leaves, and a run that connected meanwhile found
// no display.
bool video_up()
{
    static const bool up = [] {
        setenv("SDL_VIDEODRIVER", "x11", 0);
        return SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
    }();
    return up;
}

// What a run opened, released on every way out as the program's own window close releases it: the
// software present's SDL renderer goes with its window, or the next run's present would find it in
// the window slot and draw through a renderer whose window is gone.
void close_window(SDL_Window *win, bool gl)
{
    if (gl) {
        gl_renderer_shutdown();
        g_gl_active = 0;
    } else {
        sdl_present_shutdown();
        if (SDL_Renderer *r = host_window_sw_renderer())
            SDL_DestroyRenderer(r);
        host_window_set_sw_renderer(nullptr);
    }
    gr_set_backend(0);
    host_window_set(nullptr);
    if (win)
        SDL_DestroyWindow(win);
}

void run(benchmark::State &state, bool gl, bool redraw = true)
{
    const int32_t scale = int32_t(state.range(0));
    machine_assemble();
    if (!video_up()) {
        state.SkipWithError("no display (run under xvfb-run)");
        return;
    }
    host_video_reset();
    HostVideoState &v = host_video_state();
    v.video_scale = scale;
    display_cadence_reset();
    host_frame_reset();
    present_dispatch_reset();
    g_headless = false;
    if (gl) {
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
    }
    SDL_Window *win = SDL_CreateWindow("velmorath present bench", 0, 0, 1280, 960, gl ? SDL_WINDOW_OPENGL : 0);
    if (!win) {
        state.SkipWithError(SDL_GetError());
        return;
    }
    host_window_set(win);
    gr_set_backend(gl ? 1 : 0);
    gr_set_scale(scale);
    gpu_vram_dirty_reset();
    gpu_init();
    if (gl) {
        gl_renderer_set_swap_interval(0);
        g_gl_active = gl_renderer_init_context(win);
        if (!g_gl_active) {
            state.SkipWithError("no OpenGL 3.3 context");
            close_window(win, gl);
            return;
        }
    } else {
        g_gl_active = 0;
        if (ensure_sw_sdl_present() != 0) {
            state.SkipWithError("no SDL renderer");
            close_window(win, gl);
            return;
        }
        SDL_RenderSetVSync(sdl_present_renderer(), 0);
    }
    display_320();
    uint32_t n = 0;
    double present_s = 0.0, total_s = 0.0;
    uint64_t frames = 0;
    for (auto _ : state) {
        const Clock::time_point t0 = Clock::now();
        if (redraw || n == 0)
            draw_frame(n);
        n++;
        // Without new drawing the unchanged frame would be skipped: force it through.
        if (!redraw)
            gl_renderer_invalidate_present();
        const Clock::time_point t1 = Clock::now();
        present_dispatch();
        const Clock::time_point t2 = Clock::now();
        present_s += std::chrono::duration<double>(t2 - t1).count();
        total_s += std::chrono::duration<double>(t2 - t0).count();
        frames++;
    }
    state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    state.counters["present_share"] = total_s > 0.0 ? present_s / total_s : 0.0;
    close_window(win, gl);
}

void BM_PresentGl(benchmark::State &state) { run(state, true); }
void BM_PresentSoftware(benchmark::State &state) { run(state, false); }
// The GL present alone: one drawn frame presented again and again.
void BM_PresentGlUnchangedForced(benchmark::State &state) { run(state, true, false); }

// Fixed iteration counts: every repetition runs the same frames, so the statistics line up.
BENCHMARK(BM_PresentGl)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20)->Repetitions(3);
BENCHMARK(BM_PresentGlUnchangedForced)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(60)
    ->Repetitions(3);
BENCHMARK(BM_PresentSoftware)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(600)
    ->Repetitions(3);

} // namespace

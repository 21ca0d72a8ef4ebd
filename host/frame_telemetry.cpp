// frame_telemetry: the frame report (PSX_FRAME_REPORT_MS), one key=value line per interval that
// benchmarks and players read: host frames (one per guest VBlank), their rate, how busy the
// emulation thread was outside the pacer's waits, and the frames shown. The runtime performance
// diagnostics, the FPS title, the stack samples and the mods' frame hooks are still placeholders.
#include "host/frame_telemetry.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>

#include "gpu/gr_backend.h"
#include "host/host_clock.h"
#include "host/sdl_present.h"
#include "render/gl/gl_renderer.h"

uint64_t g_frame_report_wait_ticks = 0;

namespace {

struct FrameReport {
    int32_t interval_ms;  // -1 until the variable is read; 0 off
    uint64_t frames;      // host frames so far
    uint32_t first_ticks; // SDL_GetTicks() of the first frame
    uint32_t last_ticks;  // ... of the last report
    uint64_t last_frames;
    uint64_t last_pc;     // performance counter at the last report
    uint64_t last_wait;   // pacer wait ticks at the last report
    uint64_t last_gen;    // generated frames at the last report
    uint64_t last_real;   // real frames shown at the last report
};

FrameReport s_report = {-1, 0, 0, 0, 0, 0, 0, 0, 0};

// Frames shown so far, generated and real; the software present path's presents are real ones.
void shown_frames(uint64_t &generated, uint64_t &real)
{
    generated = 0;
    real = 0;
    gl_renderer_frame_gen_counts(&generated, &real);
    real += sdl_present_count();
}

} // namespace

void frame_report_tick()
{
    FrameReport &r = s_report;
    r.frames++;
    if (r.interval_ms < 0) {
        const char *v = std::getenv("PSX_FRAME_REPORT_MS");
        const int ms = v ? std::atoi(v) : 0;
        r.interval_ms = ms > 0 ? ms : 0;
        r.first_ticks = r.last_ticks = SDL_GetTicks();
        r.last_frames = r.frames;
        r.last_pc = psx_host_perf_counter();
        r.last_wait = g_frame_report_wait_ticks;
        shown_frames(r.last_gen, r.last_real);
        if (r.interval_ms > 0) {
            std::printf("velmorath: frame report every %d ms\n", r.interval_ms);
            std::fflush(stdout);
        }
        return;
    }
    if (r.interval_ms == 0)
        return;
    const uint32_t now = SDL_GetTicks();
    const uint32_t since = now - r.last_ticks;
    if (since < uint32_t(r.interval_ms))
        return;
    const uint64_t pc = psx_host_perf_counter();
    const double freq = double(psx_host_perf_frequency());
    const double wall = double(pc - r.last_pc) / freq;
    uint64_t gen = 0, real = 0;
    shown_frames(gen, real);
    const uint32_t elapsed = now - r.first_ticks;
    const double fps = since ? double(r.frames - r.last_frames) / (since / 1000.0) : 0.0;
    const double avg_fps = elapsed ? double(r.frames) / (elapsed / 1000.0) : 0.0;
    const double waited = double(g_frame_report_wait_ticks - r.last_wait) / freq;
    const double emu_busy = wall > 0.0 ? (1.0 - waited / wall) * 100.0 : 0.0;
    // No render thread and no governor yet: render_busy and load stay 0, and the level in force is
    // the renderer's internal scale.
    const double gen_fps = wall > 0.0 ? double(gen - r.last_gen) / wall : 0.0;
    const double real_fps = wall > 0.0 ? double(real - r.last_real) / wall : 0.0;
    std::printf("velmorath: frames=%llu elapsed_ms=%llu fps=%.1f avg_fps=%.1f emu_busy=%.1f%% render_busy=%.1f%% "
                "dynres=%d load=%.2f gen_fps=%.1f real_fps=%.1f\n",
                (unsigned long long)r.frames, (unsigned long long)elapsed, fps, avg_fps, emu_busy, 0.0, gr_scale(),
                0.0, gen_fps, real_fps);
    std::fflush(stdout);
    r.last_ticks = now;
    r.last_frames = r.frames;
    r.last_pc = pc;
    r.last_wait = g_frame_report_wait_ticks;
    r.last_gen = gen;
    r.last_real = real;
}

void frame_report_rebase()
{
    FrameReport &r = s_report;
    if (r.interval_ms < 0)
        return;
    r.last_ticks = SDL_GetTicks();
    r.last_frames = r.frames;
    r.last_pc = psx_host_perf_counter();
    r.last_wait = g_frame_report_wait_ticks;
    shown_frames(r.last_gen, r.last_real);
}

void frame_report_reset() { s_report = FrameReport{-1, 0, 0, 0, 0, 0, 0, 0, 0}; }

void runtime_perf_frame_end() {}

void mod_frame_hooks_run() {}

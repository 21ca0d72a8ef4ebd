// frame_telemetry: the frame report (PSX_FRAME_REPORT_MS), one key=value line per interval that
// benchmarks and players read: host frames (one per guest VBlank), their rate, how busy the
// emulation thread was outside the pacer's waits, the frames shown and the dynamic-resolution level;
// the runtime performance diagnostics' settings and bench window, the FPS read-out, the stack-use
// samples and the mods' frame hooks. Each block reads its switch once, so off costs one comparison.
#include "host/frame_telemetry.h"

#include <SDL.h>

#include <pthread.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audio/audio_trace.h"
#include "audio/sdl_audio.h"
#include "codeload/overlay_capture.h"
#include "codeload/overlay_loader.h"
#include "gpu/gr_backend.h"
#include "host/dynres.h"
#include "host/host_clock.h"
#include "host/host_frame.h"
#include "host/host_window.h"
#include "runtime/core/interrupts.h"
#include "host/sdl_present.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/gl_renderer_present.h"

uint64_t g_frame_report_wait_ticks = 0;

namespace {

// The clock every report here reads: the host's, or a test's (nanoseconds, the performance
// counter's unit, which the millisecond ticks follow too).
uint64_t (*s_clock_ns)() = nullptr;

uint64_t tel_now() { return s_clock_ns ? s_clock_ns() : psx_host_perf_counter(); }
uint32_t tel_ticks_ms() { return s_clock_ns ? uint32_t(s_clock_ns() / 1000000u) : SDL_GetTicks(); }

struct FrameReport {
    int32_t interval_ms;  // -1 until the variable is read; 0 off
    uint64_t frames;      // host frames so far
    uint32_t first_ticks; // the millisecond ticks of the first frame
    uint32_t last_ticks;  // ... of the last report
    uint64_t last_frames;
    uint64_t last_pc;     // performance counter at the last report
    uint64_t last_wait;   // pacer wait ticks at the last report
    uint64_t last_gen;    // generated frames at the last report
    uint64_t last_real;   // real frames shown at the last report
    uint64_t last_q_ns;   // main-thread waits on the render thread's queue at the last report
    uint64_t last_busy_ns; // render-thread busy time at the last report
};

FrameReport s_report = {-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// The game's frame rate as the menus show it: host frames over the last whole second of running.
struct RateWindow {
    uint32_t start_ticks;  // the millisecond ticks where the window began; 0 before the first frame
    uint64_t start_frames; // host frames counted then
    double fps;            // the last whole window's rate; 0 until one has passed
};

RateWindow s_rate = {0, 0, 0.0};

void rate_tick(uint64_t frames)
{
    const uint32_t now = tel_ticks_ms();
    if (s_rate.start_ticks == 0) {
        s_rate.start_ticks = now ? now : 1;
        s_rate.start_frames = frames;
        return;
    }
    const uint32_t since = now - s_rate.start_ticks;
    if (since < 1000)
        return;
    s_rate.fps = double(frames - s_rate.start_frames) * 1000.0 / double(since);
    s_rate.start_ticks = now ? now : 1;
    s_rate.start_frames = frames;
}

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
    rate_tick(r.frames);
    if (r.interval_ms < 0) {
        const char *v = std::getenv("PSX_FRAME_REPORT_MS");
        const int ms = v ? std::atoi(v) : 0;
        r.interval_ms = ms > 0 ? ms : 0;
        r.first_ticks = r.last_ticks = tel_ticks_ms();
        r.last_frames = r.frames;
        r.last_pc = tel_now();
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
    const uint32_t now = tel_ticks_ms();
    const uint32_t since = now - r.last_ticks;
    if (since < uint32_t(r.interval_ms))
        return;
    const uint64_t pc = tel_now();
    const double freq = double(psx_host_perf_frequency());
    const double wall = double(pc - r.last_pc) / freq;
    uint64_t gen = 0, real = 0;
    shown_frames(gen, real);
    const uint32_t elapsed = now - r.first_ticks;
    const double fps = since ? double(r.frames - r.last_frames) / (since / 1000.0) : 0.0;
    const double avg_fps = elapsed ? double(r.frames) / (elapsed / 1000.0) : 0.0;
    const double waited = double(g_frame_report_wait_ticks - r.last_wait) / freq;
    uint64_t q_frames = 0, q_busy = 0, q_wait = 0;
    gl_renderer_render_thread_totals(&q_frames, &q_busy, &q_wait);
    const double queue_wait = double(q_wait - r.last_q_ns) * 1e-9;
    const double emu_busy = wall > 0.0 ? (1.0 - (waited + queue_wait) / wall) * 100.0 : 0.0;
    DynresStats dyn{};
    gl_renderer_dynres_stats(&dyn);
    const int level = dyn.scale > 0 ? dyn.scale : gr_scale();
    const double load = dynres_host_state()->last_load;
    uint64_t rt_frames = 0, rt_busy = 0, rt_wait = 0;
    gl_renderer_render_thread_totals(&rt_frames, &rt_busy, &rt_wait);
    const double render_busy =
        gl_renderer_render_thread_active() && wall > 0.0 ? double(rt_busy - r.last_busy_ns) * 100e-9 / wall : 0.0;
    const double gen_fps = wall > 0.0 ? double(gen - r.last_gen) / wall : 0.0;
    const double real_fps = wall > 0.0 ? double(real - r.last_real) / wall : 0.0;
    std::printf("velmorath: frames=%llu elapsed_ms=%llu fps=%.1f avg_fps=%.1f emu_busy=%.1f%% render_busy=%.1f%% "
                "dynres=%d load=%.2f gen_fps=%.1f real_fps=%.1f\n",
                (unsigned long long)r.frames, (unsigned long long)elapsed, fps, avg_fps, emu_busy, render_busy, level,
                load, gen_fps, real_fps);
    std::fflush(stdout);
    r.last_ticks = now;
    r.last_frames = r.frames;
    r.last_pc = pc;
    r.last_wait = g_frame_report_wait_ticks;
    r.last_gen = gen;
    r.last_real = real;
    r.last_q_ns = q_wait;
    r.last_busy_ns = rt_busy;
}

double frame_rate_measured() { return s_rate.fps; }

void frame_report_rebase()
{
    // A pause is not running time: the rate's window starts again at the next frame.
    s_rate.start_ticks = 0;
    FrameReport &r = s_report;
    if (r.interval_ms < 0)
        return;
    r.last_ticks = tel_ticks_ms();
    r.last_frames = r.frames;
    r.last_pc = tel_now();
    r.last_wait = g_frame_report_wait_ticks;
    shown_frames(r.last_gen, r.last_real);
}

void frame_report_reset()
{
    s_report = FrameReport{-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    s_rate = RateWindow{0, 0, 0.0};
}

namespace {

constexpr int kStackRing = 512;
constexpr uint32_t kStackStride = 128;

// What the runtime cadence line turns into rates between two snapshots.
struct PerfSnap {
    int have;
    uint64_t t, frame, spu_blocks, underruns, overflows;
    GlRuntimeUploadDiag gl;
    uint64_t guest_ticks, pacer_ticks;
    uint64_t overlay_native, overlay_interp; // the overlay loader's dispatch counters
    int32_t overlay_dlls;
    uint32_t capture_triggers;
    uint64_t capture_delta;
};

struct Telemetry {
    // Runtime performance diagnostics.
    int perf_read, perf_on;
    uint32_t perf_interval_ms;
    uint64_t perf_resume;     // performance counter when guest work last resumed (0 none)
    uint64_t perf_guest_ticks, perf_pacer_ticks;
    uint64_t bench_start, bench_end, bench_t0, bench_guest0, bench_pacer0;
    int bench_started, bench_done;
    // FPS read-out.
    int fps_on; // -1 until read
    uint64_t fps_last_pc, fps_last_frame;
    char fps_base_title[256];
    // Stack samples.
    uint32_t stack_frame, stack_kb, stack_max_kb, stack_seq;
    uint32_t stack_ring[kStackRing][2];
    // The runtime cadence line's previous snapshot.
    PerfSnap last;
};

Telemetry s_tel = {0, 0, 5000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0, 0, {0}, 0, 0, 0, 0, {{0, 0}}, {}};

// The mods' hooks: made on first use, so that a run without mods holds no list.
std::vector<void (*)()> &frame_hooks()
{
    static std::vector<void (*)()> *hooks = new std::vector<void (*)()>();
    return *hooks;
}

bool env_on(const char *name)
{
    const char *v = std::getenv(name);
    return v && v[0] && v[0] != '0';
}

// A whole decimal number (digits only) into out; false otherwise.
bool whole_decimal(const char *text, uint64_t *out)
{
    if (!text || !*text)
        return false;
    uint64_t v = 0;
    for (const char *p = text; *p; p++) {
        if (!std::isdigit(static_cast<unsigned char>(*p)) || v > 1000000000000ull)
            return false;
        v = v * 10 + uint64_t(*p - '0');
    }
    *out = v;
    return true;
}

void perf_read_settings()
{
    Telemetry &t = s_tel;
    t.perf_read = 1;
    t.perf_on = env_on("PSX_RUNTIME_PERF_DIAG") ? 1 : 0;
    t.perf_interval_ms = 5000;
    t.bench_start = t.bench_end = 0;
    if (!t.perf_on)
        return;
    if (const char *ms = std::getenv("PSX_RUNTIME_PERF_DIAG_MS")) {
        uint64_t v = 0;
        if (whole_decimal(ms, &v))
            t.perf_interval_ms = uint32_t(v < 250 ? 250 : (v > 600000 ? 600000 : v));
        else
            std::fprintf(stderr, "velmorath: ignoring invalid PSX_RUNTIME_PERF_DIAG_MS='%s'\n", ms);
    }
    if (const char *bw = std::getenv("PSX_BENCH_WINDOW"); bw && bw[0]) {
        const char *colon = std::strchr(bw, ':');
        uint64_t a = 0, b = 0;
        bool ok = colon != nullptr;
        if (ok) {
            const std::string first(bw, size_t(colon - bw));
            ok = whole_decimal(first.c_str(), &a) && whole_decimal(colon + 1, &b) && a >= 1 && b > a;
        }
        if (ok) {
            t.bench_start = a;
            t.bench_end = b;
        } else {
            std::fprintf(stderr,
                         "velmorath: ignoring invalid PSX_BENCH_WINDOW='%s' (expected start:end, start >= 1, end > "
                         "start)\n",
                         bw);
        }
    }
    if (t.bench_end)
        std::printf("velmorath: runtime perf diagnostics enabled: interval=%u ms, bench=%llu:%llu\n",
                    t.perf_interval_ms, (unsigned long long)t.bench_start, (unsigned long long)t.bench_end);
    else
        std::printf("velmorath: runtime perf diagnostics enabled: interval=%u ms\n", t.perf_interval_ms);
    std::fflush(stdout);
}

// The runtime cadence line: rates since the last snapshot, once an interval has passed (the first
// call only takes a snapshot). The overlay loader's native and interpreted dispatches, its loads and
// autocapture's compile requests are reported; the other overlay and dirty-RAM fields are 0.
void perf_cadence_line(Telemetry &t, uint64_t frame, uint64_t now)
{
    const uint64_t f = psx_host_perf_frequency() ? psx_host_perf_frequency() : 1;
    PerfSnap s{};
    s.have = 1;
    s.t = now;
    s.frame = frame;
    AudioTraceStats at{};
    audio_trace_get_stats(&at);
    s.spu_blocks = at.pump_calls;
    double fill_ms = 0.0, corr = 0.0;
    psx_audio_out_stats(&fill_ms, nullptr, &s.underruns, &s.overflows, &corr, nullptr, nullptr);
    gl_renderer_runtime_diag(&s.gl);
    s.guest_ticks = t.perf_guest_ticks;
    s.pacer_ticks = t.perf_pacer_ticks;
    overlay_loader_get_counters(&s.overlay_dlls, nullptr, nullptr, &s.overlay_native, &s.overlay_interp, nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr);
    overlay_autocapture_get_status(nullptr, &s.capture_triggers, &s.capture_delta);
    const PerfSnap &l = t.last;
    if (l.have && now - l.t < uint64_t(t.perf_interval_ms) * f / 1000)
        return;
    if (l.have && now > l.t) {
        const double sec = double(now - l.t) / double(f);
        const double ms_per_s = 1000.0 / double(f) / sec; // counter ticks to ms per second
        std::printf("velmorath: runtime cadence: guest=%.2f Hz, spu=%.1f Hz, audio_fill=%.1f ms, underruns=+%llu, "
                    "overflows=+%llu, corr=%+.5f; GL upload=%.1f calls/s %.1f rect/s %.2f Mpix/s, cpu=%.1f tex=%.1f "
                    "draw=%.1f ms/s; work guest=%.1f pacer=%.1f autocapture=%.1f provider_poll=%.1f ms/s, "
                    "dirty=%.0f insn/s %.0f dispatch/s; overlay native=+%llu interp=+%llu "
                    "hot_native_owner=0x%08X/activations>=+%llu shadow=+%llu div=+%llu first_div=0x%08X loads=+%u "
                    "revalidations=+%u load_wall=%.1f ms max=%.1f last=%.1f ms; capture triggers=+%u overlays=+%d "
                    "last_dispatch_delta=%llu\n",
                    double(s.frame - l.frame) / sec, double(s.spu_blocks - l.spu_blocks) / sec, fill_ms,
                    (unsigned long long)(s.underruns - l.underruns), (unsigned long long)(s.overflows - l.overflows),
                    corr, double(s.gl.calls - l.gl.calls) / sec, double(s.gl.rects - l.gl.rects) / sec,
                    double(s.gl.pixels - l.gl.pixels) / sec / 1e6, double(s.gl.cpu_ticks - l.gl.cpu_ticks) * ms_per_s,
                    double(s.gl.tex_ticks - l.gl.tex_ticks) * ms_per_s,
                    double(s.gl.draw_ticks - l.gl.draw_ticks) * ms_per_s,
                    double(s.guest_ticks - l.guest_ticks) * ms_per_s, double(s.pacer_ticks - l.pacer_ticks) * ms_per_s,
                    0.0, 0.0, 0.0, 0.0, (unsigned long long)(s.overlay_native - l.overlay_native),
                    (unsigned long long)(s.overlay_interp - l.overlay_interp), 0u, 0ull, 0ull, 0ull, 0u,
                    unsigned(s.overlay_dlls - l.overlay_dlls), 0u, 0.0, 0.0, 0.0,
                    unsigned(s.capture_triggers - l.capture_triggers), 0, (unsigned long long)s.capture_delta);
        std::fflush(stdout);
    }
    t.last = s;
}

} // namespace

void runtime_perf_diag_tick(uint64_t frame)
{
    Telemetry &t = s_tel;
    if (!t.perf_read)
        perf_read_settings();
    if (!t.perf_on)
        return;
    const uint64_t now = tel_now();
    if (t.perf_resume && t.perf_resume <= now)
        t.perf_guest_ticks += now - t.perf_resume;
    t.perf_resume = 0;
    t.perf_pacer_ticks = g_frame_report_wait_ticks;
    perf_cadence_line(t, frame, now);
    if (t.bench_end == 0)
        return;
    if (frame == t.bench_start) {
        t.bench_t0 = now;
        t.bench_guest0 = t.perf_guest_ticks;
        t.bench_pacer0 = t.perf_pacer_ticks;
        t.bench_started = 1;
    }
    if (frame == t.bench_end && t.bench_started && !t.bench_done) {
        t.bench_done = 1;
        const double k = 1000.0 / double(psx_host_perf_frequency());
        // The overlay loader, autocapture and code provider report nothing in this build: their
        // deltas are 0.
        std::printf("[BENCH] window=%llu:%llu frames=%llu wall_ms=%.3f guest_work_ms=%.3f pacer_ms=%.3f "
                    "autocapture_main_ms=%.3f provider_poll_ms=%.3f dirty_insns=+%llu dirty_dispatches=+%llu "
                    "overlay_native=+%llu overlay_interp=+%llu overlay_loads=+%u overlay_invalidations=+%u "
                    "overlay_unregistered=+%u overlay_stale=+%llu overlay_revalidations=+%u capture_triggers=+%u "
                    "capture_overlays=+%d capture_last_dispatch_delta=%llu\n",
                    (unsigned long long)t.bench_start, (unsigned long long)t.bench_end,
                    (unsigned long long)(t.bench_end - t.bench_start), double(now - t.bench_t0) * k,
                    double(t.perf_guest_ticks - t.bench_guest0) * k, double(t.perf_pacer_ticks - t.bench_pacer0) * k,
                    0.0, 0.0, 0ull, 0ull, 0ull, 0ull, 0u, 0u, 0u, 0ull, 0u, 0u, 0, 0ull);
        std::fflush(stdout);
    }
}

void runtime_perf_settings(int *enabled, uint32_t *interval_ms, uint64_t *bench_start, uint64_t *bench_end)
{
    if (!s_tel.perf_read)
        perf_read_settings();
    if (enabled)
        *enabled = s_tel.perf_on;
    if (interval_ms)
        *interval_ms = s_tel.perf_interval_ms;
    if (bench_start)
        *bench_start = s_tel.bench_start;
    if (bench_end)
        *bench_end = s_tel.bench_end;
}

void runtime_perf_frame_end()
{
    if (s_tel.perf_on)
        s_tel.perf_resume = tel_now();
}

int fps_readout_on()
{
    Telemetry &t = s_tel;
    if (t.fps_on < 0)
        t.fps_on = env_on("PSX_FPS_TELEMETRY") ? 1 : 0;
    return t.fps_on;
}

void fps_readout_set(int on)
{
    Telemetry &t = s_tel;
    fps_readout_on();
    if (!on && t.fps_on) {
        if (SDL_Window *window = host_window_get(); window && t.fps_base_title[0])
            SDL_SetWindowTitle(window, t.fps_base_title);
    }
    t.fps_on = on ? 1 : 0;
    t.fps_base_title[0] = 0;
    fps_readout_rebase();
}

void fps_readout_rebase()
{
    s_tel.fps_last_pc = 0;
    s_tel.fps_last_frame = 0;
}

void fps_telemetry_tick(uint64_t frame)
{
    Telemetry &t = s_tel;
    if (!fps_readout_on())
        return;
    const uint64_t now = tel_now();
    SDL_Window *window = host_window_get();
    if (t.fps_last_pc == 0) {
        t.fps_last_pc = now;
        t.fps_last_frame = frame;
        if (window && !t.fps_base_title[0])
            std::snprintf(t.fps_base_title, sizeof t.fps_base_title, "%s", SDL_GetWindowTitle(window));
        return;
    }
    const double seconds = double(now - t.fps_last_pc) / double(psx_host_perf_frequency());
    if (seconds < 1.0)
        return;
    const double fps = double(frame - t.fps_last_frame) / seconds;
    const double speed = fps / (psx_video_timing_is_pal() ? 50.0 : 59.94);
    if (window && !g_headless) {
        char tail[64];
        std::snprintf(tail, sizeof tail, "  [Game %.0f fps %.2fx]", fps, speed);
        std::string title = std::string(t.fps_base_title) + tail;
        if (title.size() > 255)
            title.resize(255);
        SDL_SetWindowTitle(window, title.c_str());
    }
    std::fprintf(stderr, "[FPS] game: %.1f fps (%.2fx) | frames: %llu\n", fps, speed, (unsigned long long)frame);
    std::fflush(stderr);
    t.fps_last_pc = now;
    t.fps_last_frame = frame;
}

void stack_sample(uint32_t frame, uint32_t used_kb)
{
    Telemetry &t = s_tel;
    t.stack_frame = frame;
    t.stack_kb = used_kb;
    if (used_kb > t.stack_max_kb)
        t.stack_max_kb = used_kb;
    if (frame % kStackStride != 0)
        return;
    t.stack_ring[t.stack_seq % kStackRing][0] = frame;
    t.stack_ring[t.stack_seq % kStackRing][1] = used_kb;
    t.stack_seq++;
}

int stack_profile_json(char *buf, int size)
{
    const Telemetry &t = s_tel;
    const uint32_t seq = t.stack_seq;
    const uint32_t count = seq < uint32_t(kStackRing) ? seq : uint32_t(kStackRing);
    std::string out;
    char part[128];
    std::snprintf(part, sizeof part, "{\"now\":{\"f\":%u,\"kb\":%u},\"max_kb\":%u,\"stride\":%u,\"count\":%u,\"samples\":[",
                  t.stack_frame, t.stack_kb, t.stack_max_kb, kStackStride, count);
    out = part;
    for (uint32_t i = 0; i < count && int64_t(out.size()) < int64_t(size) - 48; i++) {
        const uint32_t *sample = t.stack_ring[(seq - count + i) % kStackRing];
        std::snprintf(part, sizeof part, "%s{\"f\":%u,\"kb\":%u}", i ? "," : "", sample[0], sample[1]);
        out += part;
    }
    out += "]}";
    if (buf && size > 0)
        std::snprintf(buf, size_t(size), "%s", out.c_str());
    return int(out.size());
}

void frame_telemetry_tick()
{
    const uint64_t frame = s_report.frames;
    runtime_perf_diag_tick(frame);
    fps_telemetry_tick(frame);
    // The stack's top is read once per thread; usage is the distance from it to a local here.
    static thread_local uintptr_t top = 0;
    if (top == 0) {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void *addr = nullptr;
            size_t size = 0;
            if (pthread_attr_getstack(&attr, &addr, &size) == 0)
                top = reinterpret_cast<uintptr_t>(addr) + size;
            pthread_attr_destroy(&attr);
        }
    }
    volatile char here = 0;
    const uintptr_t pos = reinterpret_cast<uintptr_t>(&here);
    stack_sample(uint32_t(frame), top > pos ? uint32_t((top - pos) / 1024) : 0);
}

void mod_register_frame_hook(void (*hook)())
{
    if (hook)
        frame_hooks().push_back(hook);
}

void mod_frame_hooks_run()
{
    std::vector<void (*)()> &hooks = frame_hooks();
    // Taken before the first call: a hook registered by a hook first runs on the next frame.
    const size_t n = hooks.size();
    for (size_t i = 0; i < n; i++)
        hooks[i]();
}

void frame_telemetry_reset()
{
    frame_report_reset();
    s_tel = Telemetry{0, 0, 5000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0, 0, {0}, 0, 0, 0, 0, {{0, 0}}, {}};
    frame_hooks().clear();
}

void frame_telemetry_set_clock_for_test(uint64_t (*now_ns)()) { s_clock_ns = now_ns; }

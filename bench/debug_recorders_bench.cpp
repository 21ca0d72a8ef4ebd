// What each family of the debug server's recorders costs the sample game while it is armed: the
// sample runs unpaced on this thread with the server listening (the emulator thread polls at every
// VBlank and records the frame, as the host frame does), and a client thread alternates 300 ms
// windows with nothing armed and with one family armed by its debug request (20 pairs a family).
// Each pair gives the cost as the fraction of guest frames per emulator-thread CPU second lost while
// armed, which cancels the load of a shared machine; reported as the mean and its spread across
// pairs, in percent, beside the frame rates of both windows.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <valgrind/callgrind.h>

#include "debug/debug_server.h"
#include "debug/freeze_heartbeat.h"
#include "gpu/sw_renderer.h"
#include "runtime/core/idle_skip.h"
#include "tests/debug/loopback_client.h"
#include "tests/guest/guest_machine.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> g_stop{false};
std::atomic<uint64_t> g_frames{0};
int g_port = 0;
clockid_t g_emulator_clock = CLOCK_MONOTONIC;

double emulator_cpu_seconds()
{
    timespec ts{};
    clock_gettime(g_emulator_clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

std::string exchange(const std::string &line)
{
    const int fd = loopback_connect(g_port);
    std::string reply;
    if (fd >= 0) {
        const std::string l = line + "\n";
        send(fd, l.data(), l.size(), MSG_NOSIGNAL);
        char buf[65536];
        for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
            reply.append(buf, size_t(n));
        close(fd);
    }
    return reply;
}

void on_vblank()
{
    debug_server_poll();
    debug_server_record_frame();
    g_frames.fetch_add(1, std::memory_order_relaxed);
    if (g_stop.load(std::memory_order_relaxed))
        psx_request_return_to_lobby();
}

// Idle-loop skipping on, as a run of the program has it: a frame's cost is the game's work, not the
// wait loop the skip removes.
void run_as_the_program()
{
    psx_idle_skip_reset();
    g_idle_skip_enabled = 1;
}

template <typename Work> bool run_sample_while(benchmark::State &state, Work work)
{
    std::string err;
    if (!guest_machine_power_on(err, VM_SAMPLE_CUE)) {
        state.SkipWithError(err.c_str());
        return false;
    }
    if (!g_port) {
        g_port = loopback_free_port();
        debug_server_init(g_port);
    }
    debug_server_set_cpu(&g_guest_machine.cpu);
    run_as_the_program();
    host_sampler_start();
    gpu_set_vblank_callback(on_vblank);
    g_stop = false;
    g_frames = 0;
    if (pthread_getcpuclockid(pthread_self(), &g_emulator_clock) != 0)
        g_emulator_clock = CLOCK_MONOTONIC;
    std::thread client([&] {
        work();
        g_stop = true;
    });
    psx_clear_return_to_lobby();
    psx_scheduler_run(&g_guest_machine.cpu);
    psx_clear_return_to_lobby();
    client.join();
    return true;
}

struct Family {
    const char *name;
    const char *arm;    // request lines
    const char *disarm;
};

// One family per request that arms it: the registry's rings by name, and the observers that their
// own commands arm (a cycle watch on an address the sample never reaches stays armed).
const Family kFamilies[] = {
    {"calls", R"({"cmd":"diag_rings","op":"arm","name":"calls"})", R"({"cmd":"diag_rings","op":"disarm","name":"calls"})"},
    {"cyc_watch", R"({"cmd":"cyc_watch","pc":"0x00000004","n":1024})", R"({"cmd":"cyc_watch_clear"})"},
    {"pc_probe", R"({"cmd":"pc_probe_arm","pcs":"0x80011CE8"})", R"({"cmd":"pc_probe_clear"})"},
    {"wtrace", R"({"cmd":"diag_rings","op":"arm","name":"wtrace"})", R"({"cmd":"diag_rings","op":"disarm","name":"wtrace"})"},
    {"wtrace_boot", R"({"cmd":"diag_rings","op":"arm","name":"wtrace_boot"})",
     R"({"cmd":"diag_rings","op":"disarm","name":"wtrace_boot"})"},
    {"wtrace_trans", R"({"cmd":"diag_rings","op":"arm","name":"wtrace_trans"})",
     R"({"cmd":"diag_rings","op":"disarm","name":"wtrace_trans"})"},
    {"wtrace_all", R"({"cmd":"diag_rings","op":"arm","name":"wtrace_all"})",
     R"({"cmd":"diag_rings","op":"disarm","name":"wtrace_all"})"},
    {"card_trace", R"({"cmd":"diag_rings","op":"arm","name":"card_trace"})",
     R"({"cmd":"diag_rings","op":"disarm","name":"card_trace"})"},
    {"mmio", R"({"cmd":"diag_rings","op":"arm","name":"mmio"})", R"({"cmd":"diag_rings","op":"disarm","name":"mmio"})"},
    {"rtrace", R"({"cmd":"diag_rings","op":"arm","name":"rtrace"})", R"({"cmd":"diag_rings","op":"disarm","name":"rtrace"})"},
    {"context", R"({"cmd":"diag_rings","op":"arm","name":"context"})", R"({"cmd":"diag_rings","op":"disarm","name":"context"})"},
    {"sio_trace", R"({"cmd":"diag_rings","op":"arm","name":"sio_trace"})",
     R"({"cmd":"diag_rings","op":"disarm","name":"sio_trace"})"},
    {"dispatch", R"({"cmd":"diag_rings","op":"arm","name":"dispatch"})",
     R"({"cmd":"diag_rings","op":"disarm","name":"dispatch"})"},
    {"sreg", R"({"cmd":"diag_rings","op":"arm","name":"sreg"})", R"({"cmd":"diag_rings","op":"disarm","name":"sreg"})"},
    {"call_focus", R"({"cmd":"diag_rings","op":"arm","name":"call_focus"})",
     R"({"cmd":"diag_rings","op":"disarm","name":"call_focus"})"},
    {"event", R"({"cmd":"diag_rings","op":"arm","name":"event"})", R"({"cmd":"diag_rings","op":"disarm","name":"event"})"},
    {"starvation", R"({"cmd":"diag_rings","op":"arm","name":"starvation"})",
     R"({"cmd":"diag_rings","op":"disarm","name":"starvation"})"},
    {"gcp", R"({"cmd":"diag_rings","op":"arm","name":"gcp"})", R"({"cmd":"diag_rings","op":"disarm","name":"gcp"})"},
    {"latency", R"({"cmd":"diag_rings","op":"arm","name":"latency"})", R"({"cmd":"diag_rings","op":"disarm","name":"latency"})"},
    {"gpu_timeline", R"({"cmd":"diag_rings","op":"arm","name":"gpu_timeline"})",
     R"({"cmd":"diag_rings","op":"disarm","name":"gpu_timeline"})"},
    {"phase_sampler", R"({"cmd":"diag_rings","op":"arm","name":"phase_sampler"})",
     R"({"cmd":"diag_rings","op":"disarm","name":"phase_sampler"})"},
    {"host_sampler", R"({"cmd":"diag_rings","op":"arm","name":"host_sampler"})",
     R"({"cmd":"diag_rings","op":"disarm","name":"host_sampler"})"},
};

double mean(const std::vector<double> &v)
{
    double sum = 0;
    for (double x : v)
        sum += x;
    return v.empty() ? 0 : sum / double(v.size());
}

void BM_RecorderFamilyCost(benchmark::State &state)
{
    const Family &fam = kFamilies[state.range(0)];
    state.SetLabel(fam.name);
    for (auto _ : state) {
        std::vector<double> cost, off_fps, on_fps;
        bool armed_ok = true;
        const bool ran = run_sample_while(state, [&] {
            while (g_frames.load() < 120)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            for (int pair = 0; pair < 20; ++pair) {
                double rate[2] = {0, 0};
                for (int armed = 0; armed < 2; ++armed) {
                    if (armed)
                        armed_ok &= exchange(fam.arm).find("\"ok\":true") != std::string::npos;
                    const uint64_t f0 = g_frames.load();
                    const double c0 = emulator_cpu_seconds();
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    rate[armed] = double(g_frames.load() - f0) / (emulator_cpu_seconds() - c0);
                    if (armed)
                        exchange(fam.disarm);
                }
                off_fps.push_back(rate[0]);
                on_fps.push_back(rate[1]);
                cost.push_back(100.0 * (1.0 - rate[1] / rate[0]));
            }
        });
        if (!ran)
            return;
        if (!armed_ok)
            state.SkipWithError("the arming request was refused");
        const double m = mean(cost);
        double var = 0;
        for (double x : cost)
            var += (x - m) * (x - m);
        state.SetIterationTime(12.0);
        state.counters["cost_pct"] = m;
        state.counters["cost_sd_pct"] = std::sqrt(var / double(cost.size() - 1));
        state.counters["cost_sem_pct"] = std::sqrt(var / double(cost.size() - 1) / double(cost.size()));
        state.counters["fps_cpu_none"] = mean(off_fps);
        state.counters["fps_cpu_armed"] = mean(on_fps);
    }
}

// ---- A fixed window of guest frames, for instruction counts ----
// The emulator thread arms the family at a VBlank (in-process, with no client), runs to the window
// and counts guest frames and its own CPU time in it. Under callgrind (valgrind --tool=callgrind
// --instr-atstart=no --separate-threads=yes) the window is the only instrumented stretch and is dumped
// by itself, so its instruction count is the same from run to run: bench/debug_recorders_icount.py
// runs every case that way and divides by the window's frames. Case 0 runs without the debug server,
// case 1 with the server listening and nothing armed, the others with one family armed.
constexpr uint32_t kArmAt = 100, kWindowStart = 130, kWindowFrames = 60;

struct IcountRun {
    const char *arm; // null: nothing armed
    uint32_t frames;
    double c0, c1;
};

IcountRun g_icount = {};

void icount_vblank()
{
    const uint32_t f = ++g_icount.frames;
    if (g_port)
        debug_server_record_frame();
    if (f == kArmAt && g_icount.arm) {
        std::string reply;
        debug_server_run_line(g_icount.arm, reply);
    }
    if (f == kWindowStart) {
        // The rasteriser picks its span path by timing both at each renderer start: one fixed path
        // in the window keeps the count exact.
        sw_set_simd_path(SW_SIMD_PORTABLE);
        CALLGRIND_ZERO_STATS;
        CALLGRIND_START_INSTRUMENTATION;
        g_icount.c0 = emulator_cpu_seconds();
    }
    if (f == kWindowStart + kWindowFrames) {
        g_icount.c1 = emulator_cpu_seconds();
        CALLGRIND_DUMP_STATS_AT("window");
        CALLGRIND_STOP_INSTRUMENTATION;
        psx_request_return_to_lobby();
    }
}

void BM_RecorderFamilyInstructions(benchmark::State &state)
{
    const int64_t index = state.range(0);
    state.SetLabel(index == 0 ? "server_off" : index == 1 ? "none" : kFamilies[index - 2].name);
    for (auto _ : state) {
        std::string err;
        if (!guest_machine_power_on(err, VM_SAMPLE_CUE)) {
            state.SkipWithError(err.c_str());
            return;
        }
        if (index > 0 && !g_port) {
            g_port = loopback_free_port();
            debug_server_init(g_port);
        }
        if (index > 0)
            debug_server_set_cpu(&g_guest_machine.cpu);
        run_as_the_program();
        g_icount = IcountRun{index >= 2 ? kFamilies[index - 2].arm : nullptr, 0, 0, 0};
        if (pthread_getcpuclockid(pthread_self(), &g_emulator_clock) != 0)
            g_emulator_clock = CLOCK_MONOTONIC;
        gpu_set_vblank_callback(icount_vblank);
        psx_clear_return_to_lobby();
        psx_scheduler_run(&g_guest_machine.cpu);
        psx_clear_return_to_lobby();
        if (index >= 2) {
            std::string reply;
            debug_server_run_line(kFamilies[index - 2].disarm, reply);
        }
        state.SetIterationTime(g_icount.c1 - g_icount.c0);
        state.counters["frames"] = kWindowFrames;
        state.counters["fps_cpu"] = double(kWindowFrames) / (g_icount.c1 - g_icount.c0);
    }
}

BENCHMARK(BM_RecorderFamilyInstructions)
    ->DenseRange(0, int(sizeof kFamilies / sizeof kFamilies[0]) + 1)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_RecorderFamilyCost)
    ->DenseRange(0, int(sizeof kFamilies / sizeof kFamilies[0]) - 1)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

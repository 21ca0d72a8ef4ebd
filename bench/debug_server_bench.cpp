// The debug server while the sample game runs unpaced on this thread (the emulator thread polls at
// every VBlank and records the frame, as the host frame does): round-trip latency over loopback of
// the I/O thread's ping and of a 64 KiB RAM read (which waits for the emulator's next poll), and the
// sample's guest frame rate with no client against one asking for the frame 100 times a second.
// Latencies are given as mean, median, 5th and 95th percentile of 300 requests; the frame rate cost
// also as paired windows in one run.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "debug/debug_server.h"
#include "tests/debug/loopback_client.h"
#include "tests/guest/guest_machine.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> g_stop{false};
std::atomic<uint64_t> g_frames{0};
int g_port = 0;
clockid_t g_emulator_clock = CLOCK_MONOTONIC; // the emulator thread's CPU clock while the sample runs

double emulator_cpu_seconds()
{
    timespec ts{};
    clock_gettime(g_emulator_clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

size_t exchange(const std::string &line)
{
    const int fd = loopback_connect(g_port);
    size_t got = 0;
    if (fd >= 0) {
        send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        static thread_local std::vector<char> buf(1 << 20);
        for (ssize_t n; (n = recv(fd, buf.data(), buf.size(), 0)) > 0;)
            got += size_t(n);
        close(fd);
    }
    return got;
}

void on_vblank()
{
    debug_server_poll();
    debug_server_record_frame();
    g_frames.fetch_add(1, std::memory_order_relaxed);
    if (g_stop.load(std::memory_order_relaxed))
        psx_request_return_to_lobby();
}

// Boots the sample with the server listening and runs it on this thread until work() returns.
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

void report_latencies(benchmark::State &state, std::vector<double> &us)
{
    std::sort(us.begin(), us.end());
    double sum = 0;
    for (double v : us)
        sum += v;
    state.counters["mean_us"] = sum / double(us.size());
    state.counters["p05_us"] = us[us.size() * 5 / 100];
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p95_us"] = us[us.size() * 95 / 100];
    state.SetIterationTime(sum / double(us.size()) * 1e-6);
}

void latency(benchmark::State &state, const std::string &line, size_t min_reply)
{
    for (auto _ : state) {
        std::vector<double> us;
        bool complete = true;
        const bool ran = run_sample_while(state, [&] {
            // Let the boot finish first: the guest has drawn frames by then.
            while (g_frames.load() < 120)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            for (int i = 0; i < 300; ++i) {
                const auto t0 = Clock::now();
                complete &= exchange(line) >= min_reply;
                us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
        });
        if (!ran)
            return;
        if (!complete)
            state.SkipWithError("a reply came back short");
        report_latencies(state, us);
    }
}

void BM_PingRoundTrip(benchmark::State &state) { latency(state, "{\"cmd\":\"ping\"}\n", 48); }

void BM_ReadRam64KRoundTrip(benchmark::State &state)
{
    latency(state, "{\"cmd\":\"read_ram\",\"addr\":\"80010000\",\"len\":65536}\n", 131072);
}

// Guest frames per wall second, and per CPU second of the emulator thread (steadier on a busy
// machine), over 4 s after the boot, with (1) or without (0) a client asking for the frame every
// 10 ms.
void BM_FrameRateWithPollingClient(benchmark::State &state)
{
    const bool polling = state.range(0) != 0;
    for (auto _ : state) {
        double fps = 0, fps_cpu = 0;
        uint64_t requests = 0;
        const bool ran = run_sample_while(state, [&] {
            while (g_frames.load() < 120)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const uint64_t f0 = g_frames.load();
            const double c0 = emulator_cpu_seconds();
            const auto t0 = Clock::now();
            const auto end = t0 + std::chrono::seconds(4);
            auto next = t0;
            while (Clock::now() < end) {
                if (polling) {
                    exchange("{\"cmd\":\"frame\"}\n");
                    ++requests;
                }
                next += std::chrono::milliseconds(10);
                std::this_thread::sleep_until(next);
            }
            const double s = std::chrono::duration<double>(Clock::now() - t0).count();
            const uint64_t frames = g_frames.load() - f0;
            fps = double(frames) / s;
            fps_cpu = double(frames) / (emulator_cpu_seconds() - c0);
        });
        if (!ran)
            return;
        state.SetIterationTime(4.0);
        state.counters["guest_fps"] = fps;
        state.counters["guest_fps_cpu"] = fps_cpu;
        state.counters["requests"] = double(requests);
    }
}

// The same question with the load of a shared machine cancelled out: one run alternates 500 ms
// windows without and with the polling client (20 pairs), and each pair gives the cost as the
// fraction of frames per emulator-thread CPU second lost with the client. Reports the mean cost and
// its spread across pairs, in percent.
void BM_FrameRateCostPairedWindows(benchmark::State &state)
{
    for (auto _ : state) {
        std::vector<double> cost, off_fps, on_fps;
        const bool ran = run_sample_while(state, [&] {
            while (g_frames.load() < 120)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            for (int pair = 0; pair < 20; ++pair) {
                double rate[2] = {0, 0};
                for (int polling = 0; polling < 2; ++polling) {
                    const uint64_t f0 = g_frames.load();
                    const double c0 = emulator_cpu_seconds();
                    const auto end = Clock::now() + std::chrono::milliseconds(500);
                    auto next = Clock::now();
                    while (Clock::now() < end) {
                        if (polling)
                            exchange("{\"cmd\":\"frame\"}\n");
                        next += std::chrono::milliseconds(10);
                        std::this_thread::sleep_until(next);
                    }
                    rate[polling] = double(g_frames.load() - f0) / (emulator_cpu_seconds() - c0);
                }
                off_fps.push_back(rate[0]);
                on_fps.push_back(rate[1]);
                cost.push_back(100.0 * (1.0 - rate[1] / rate[0]));
            }
        });
        if (!ran)
            return;
        auto mean = [](const std::vector<double> &v) {
            double sum = 0;
            for (double x : v)
                sum += x;
            return sum / double(v.size());
        };
        const double m = mean(cost);
        double var = 0;
        for (double x : cost)
            var += (x - m) * (x - m);
        state.SetIterationTime(20.0);
        state.counters["cost_pct"] = m;
        state.counters["cost_sd_pct"] = std::sqrt(var / double(cost.size() - 1));
        state.counters["cost_sem_pct"] = std::sqrt(var / double(cost.size() - 1) / double(cost.size()));
        state.counters["fps_cpu_off"] = mean(off_fps);
        state.counters["fps_cpu_on"] = mean(on_fps);
    }
}

BENCHMARK(BM_PingRoundTrip)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadRam64KRoundTrip)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameRateWithPollingClient)
    ->ArgName("polling")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameRateCostPairedWindows)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

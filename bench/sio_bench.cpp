// Benchmarks of SIO0's hot paths in ns per operation: sio_advance as every device step calls it
// (idle, and with a byte shifting), a STAT read as a driver's polling loop does it, and one whole
// digital pad poll (five bytes, 6,290 guest cycles). timers_advance is the peer device step.
#include <benchmark/benchmark.h>

#include "input/sio.h"
#include "runtime/core/memory.h"
#include "runtime/core/timers.h"

namespace {

constexpr uint32_t kData = 0x1F801040;
constexpr uint32_t kStat = 0x1F801044;
constexpr uint32_t kCtrl = 0x1F80104A;

void BM_SioAdvanceIdle(benchmark::State &state)
{
    sio_init();
    for (auto _ : state)
        sio_advance(16);
}
BENCHMARK(BM_SioAdvanceIdle);

// A byte in flight all the time: each shift is restarted as it completes, so the walk does its
// event arithmetic on every step.
void BM_SioAdvanceShifting(benchmark::State &state)
{
    sio_init();
    sio_set_pad_connected(0, 1);
    sio_write(kCtrl, 0x0003);
    uint32_t steps = 0;
    for (auto _ : state) {
        if (!sio_timing_active())
            sio_write(kData, 0x01);
        sio_advance(16);
        ++steps;
    }
    benchmark::DoNotOptimize(steps);
}
BENCHMARK(BM_SioAdvanceShifting);

void BM_TimersAdvancePeer(benchmark::State &state)
{
    memory_reset();
    timers_init();
    for (auto _ : state)
        timers_advance(16);
}
BENCHMARK(BM_TimersAdvancePeer);

void BM_SioStatRead(benchmark::State &state)
{
    sio_init();
    uint32_t v = 0;
    for (auto _ : state)
        v ^= sio_read(kStat);
    benchmark::DoNotOptimize(v);
}
BENCHMARK(BM_SioStatRead);

void BM_SioPadPoll(benchmark::State &state)
{
    sio_init();
    memory_reset();
    sio_set_pad_connected(0, 1);
    sio_set_pad_state_slot(0, 0xBFFF);
    static const uint8_t poll[5] = {0x01, 0x42, 0x00, 0x00, 0x00};
    uint32_t v = 0;
    for (auto _ : state) {
        sio_write(kCtrl, 0x1003);
        for (uint8_t b : poll) {
            sio_write(kData, b);
            sio_advance(1088);
            v += sio_read(kData);
            sio_advance(170);
            sio_write(kCtrl, 0x1013);
        }
        sio_write(kCtrl, 0);
    }
    benchmark::DoNotOptimize(v);
}
BENCHMARK(BM_SioPadPoll);

} // namespace

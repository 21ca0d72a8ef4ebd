// GTE throughput: RTPT (three perspective transforms) and NCDT (three lit, depth-cued colours) as
// translated code issues them through gte_execute, with time charging. Counters: commands per
// second and RTPS-equivalents per second (three vertices per command). Registers are varied per
// iteration so no result repeats.
#include <benchmark/benchmark.h>

#include "geometry/gte.h"
#include "runtime/core/cycles.h"

namespace {

constexpr uint32_t kRTPT = 0x0280030u; // sf = 1, lm = 0
constexpr uint32_t kNCDT = 0x0E80416u; // sf = 1, lm = 1

void set_scene(CPUState &cpu)
{
    const uint32_t ctrl[32] = {
        0x0FA00123u, 0xFF000200u, 0x0F000100u, 0x00C0FF80u, 0x00000F80u, // rotation
        0x00000100u, 0xFFFFFF00u, 0x00001800u,                            // translation
        0x0B500B50u, 0x00000000u, 0x0B50F4B0u, 0x00000000u, 0x00000800u, // light matrix
        0x00000200u, 0x00000180u, 0x00000100u,                            // background colour
        0x10000000u, 0x00000800u, 0x00001000u, 0x00000800u, 0x00000C00u, // light colours
        0x00000FF0u, 0x00000800u, 0x00000400u,                            // far colour
        0x00A00000u, 0x00780000u, 0x00000140u, 0xFFFFF000u, 0x01400000u, 0x00000155u, 0x00000100u, 0};
    for (uint32_t r = 0; r < 32; ++r)
        gte_write_ctrl(&cpu, r, ctrl[r]);
    gte_write_data(&cpu, 6, 0x30808080u);
    gte_write_data(&cpu, 8, 0x800);
}

// New vertices in stored form, written straight into the record so that only the command is timed.
void set_vertices(CPUState &cpu, uint32_t i)
{
    const uint32_t j = i & 0x3FFu;
    cpu.gte_data[0] = (j - 0x200u) & 0xFFFFu;
    cpu.gte_data[1] = 0x100u + j;
    cpu.gte_data[2] = ((0x100u - j) & 0xFFFFu) | (j << 16);
    cpu.gte_data[3] = 0x80u + j;
    cpu.gte_data[4] = (j << 4) & 0xFFFFu;
    cpu.gte_data[5] = 0x300u - j;
}

// Commands run before timing: twice what the projection ring holds (0x40000 records), so that its
// allocation and first pass over fresh pages fall outside the timed loop.
constexpr uint32_t kWarmCommands = 1u << 19;

void run(benchmark::State &state, uint32_t command)
{
    CPUState cpu{};
    psx_cycles_reset_for_boot();
    set_scene(cpu);
    uint32_t i = 0;
    for (; i < kWarmCommands; ++i) {
        set_vertices(cpu, i);
        gte_execute(&cpu, command);
    }
    for (auto _ : state) {
        set_vertices(cpu, i++);
        gte_execute(&cpu, command);
        benchmark::DoNotOptimize(cpu.gte_data[14]);
    }
    state.counters["commands_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["rtps_equiv_per_s"] =
        benchmark::Counter(3.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_GteRtpt(benchmark::State &state) { run(state, kRTPT); }
void BM_GteNcdt(benchmark::State &state) { run(state, kNCDT); }

// Six MTC2 transfers through gte_write_data, what translated code pays to load a triangle.
void BM_GteVertexWrites(benchmark::State &state)
{
    CPUState cpu{};
    uint32_t i = 0;
    for (auto _ : state) {
        const uint32_t j = i++ & 0x3FFu;
        for (uint32_t r = 0; r < 6; ++r)
            gte_write_data(&cpu, r, j + r);
        benchmark::DoNotOptimize(cpu.gte_data[5]);
    }
}

BENCHMARK(BM_GteRtpt);
BENCHMARK(BM_GteNcdt);
BENCHMARK(BM_GteVertexWrites);

} // namespace

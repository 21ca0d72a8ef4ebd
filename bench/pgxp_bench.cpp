// The precision shadow's cost. GTE commands as translated code issues them (gte_execute, time charged)
// with PGXP off and on (geometry correction recording every projected vertex, the shadow taking
// every screen word), and the interpreter's tracked load and store hooks on their own: an LW of a
// tracked screen word, an SW of it, an SH of its low half, and the ADDIU that moves it. Registers and
// addresses vary per iteration so that no result repeats.
#include <benchmark/benchmark.h>

#include "geometry/gte.h"
#include "geometry/pgxp.h"
#include "runtime/core/cycles.h"

namespace {

constexpr uint32_t kRTPT = 0x0280030u;
constexpr uint32_t kNCLIP = 0x1400006u;
constexpr uint32_t kMVMVA = 0x0486012u; // sf = 1, rotation times V0 plus translation

void set_scene(CPUState &cpu)
{
    const uint32_t ctrl[8] = {0x0FA00123u, 0xFF000200u, 0x0F000100u, 0x00C0FF80u,
                              0x00000F80u, 0x00000100u, 0xFFFFFF00u, 0x00001800u};
    for (uint32_t r = 0; r < 8; ++r)
        gte_write_ctrl(&cpu, r, ctrl[r]);
    gte_write_ctrl(&cpu, 24, 0x00A00000u);
    gte_write_ctrl(&cpu, 25, 0x00780000u);
    gte_write_ctrl(&cpu, 26, 0x140u);
}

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

void set_pgxp(bool on)
{
    gte_geometry_correction_set(on ? 1 : 0);
    pgxp_set_enabled(on ? 1 : 0);
}

void run_command(benchmark::State &state, uint32_t command)
{
    const bool on = state.range(0) != 0;
    CPUState cpu{};
    psx_cycles_reset_for_boot();
    set_scene(cpu);
    set_pgxp(on);
    uint32_t i = 0;
    for (; i < (1u << 16); ++i) { // the cache's pages are touched before timing
        set_vertices(cpu, i);
        gte_execute(&cpu, kRTPT);
    }
    for (auto _ : state) {
        set_vertices(cpu, i++);
        if (command != kRTPT)
            gte_execute(&cpu, kRTPT); // NCLIP and MVMVA follow a projection, as in game code
        gte_execute(&cpu, command);
        benchmark::DoNotOptimize(cpu.gte_data[24]);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.SetLabel(on ? "PGXP on" : "PGXP off");
    set_pgxp(false);
}

void BM_GteRtpt(benchmark::State &state) { run_command(state, kRTPT); }
void BM_GteRtptThenNclip(benchmark::State &state) { run_command(state, kNCLIP); }
void BM_GteRtptThenMvmva(benchmark::State &state) { run_command(state, kMVMVA); }

// An instruction word with the given opcode, rs, rt and immediate.
constexpr uint32_t itype(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm)
{
    return op << 26 | rs << 21 | rt << 16 | (imm & 0xFFFFu);
}

// 4096 tracked screen words in RAM, each with its precise record.
constexpr uint32_t kWords = 4096;
constexpr uint32_t kBase = 0x80100000u;

uint32_t word_at(uint32_t k) { return (k & 0x3FFu) | ((k >> 2) & 0x1FFu) << 16; }

void seed_words()
{
    for (uint32_t k = 0; k < kWords; ++k) {
        const uint32_t w = word_at(k);
        pgxp_gte_push_sxy(int32_t((w & 0xFFFFu) << 16) + 0x4000, int32_t(w & 0xFFFF0000u) + 0x8000, 200, w);
        pgxp_store_gte_reg(kBase + 4 * k, 14);
    }
}

// Load, then store, of every tracked word through register t0, as the interpreter reports them.
void BM_TrackedLoadStore(benchmark::State &state)
{
    CPUState cpu{};
    set_pgxp(true);
    pgxp_set_cpu_mode(int(state.range(0)));
    seed_words();
    const uint32_t lw = itype(0x23, 4, 8, 0), sw = itype(0x2B, 4, 8, 0), sh = itype(0x29, 4, 8, 0);
    const uint32_t addiu = itype(0x09, 8, 8, 1);
    uint32_t k = 0;
    for (auto _ : state) {
        const uint32_t a = kBase + 4 * (k & (kWords - 1)), w = word_at(k & (kWords - 1));
        cpu.gpr[8] = w;
        psx_pgxp_load(&cpu, lw, a, w);
        psx_pgxp_alu(&cpu, addiu, w + 1, w, 1);
        cpu.gpr[8] = w + 1;
        psx_pgxp_store(&cpu, sw, a + 0x10000, w + 1);
        psx_pgxp_store(&cpu, sh, a + 0x20000, (w + 1) & 0xFFFFu);
        ++k;
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 4); // four tracked instructions
    state.SetLabel(state.range(0) ? "CPU mode" : "loads and stores only");
    pgxp_set_cpu_mode(0);
    set_pgxp(false);
}

} // namespace

BENCHMARK(BM_GteRtpt)->Arg(0)->Arg(1);
BENCHMARK(BM_GteRtptThenNclip)->Arg(0)->Arg(1);
BENCHMARK(BM_GteRtptThenMvmva)->Arg(0)->Arg(1);
BENCHMARK(BM_TrackedLoadStore)->Arg(0)->Arg(1);

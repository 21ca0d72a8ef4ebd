// The cost of a render pass's checkpoint and rollback per pass: the sample game booted with 8 MiB of
// RAM in front of the GL renderer (llvmpipe, scale 1), paused, and an eye transaction whose callback
// draws nothing, so the pass is its fixed cost alone: the GL capture's backups and restore, the
// checkpoint of the whole guest (RAM, scratchpad, I-cache, CPU, devices, host nesting) and its
// rollback. Beside it the peer: a plain memcpy out and back of the same RAM and scratchpad bytes.
// The counters give the transaction's own split (begin = GL begin + checkpoint save, restore =
// checkpoint rollback) in milliseconds.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "gpu/gpu.h"
#include "render/passes/render_pass.h"
#include "runtime/core/memory.h"
#include "tests/guest/guest_machine.h"
#include "tests/render/gl/gl_test_support.h"

namespace {

struct Booted {
    gltest::Headless gl;
    bool ok = false;
    std::string err;
    Booted()
    {
        psx_mod_set_main_ram_8mb(1);
        if (!guest_machine_power_on(err, VM_SAMPLE_CUE))
            return;
        render_pass_reset_session();
        if (!gl.start(gpu_get_vram_ptr(), 1, err))
            return;
        if (const GuestRunEnd end = guest_machine_run(60); end != GuestRunEnd::frame_limit) {
            err = std::string("the sample's first 60 frames: ") + guest_run_end_name(end);
            return;
        }
        ok = g_psx_ram_size == 0x800000u;
        if (!ok)
            err = "8 MiB RAM mode did not take";
    }
};

Booted &machine()
{
    static Booted b;
    return b;
}

int draw_nothing(CPUState *, void *, uint32_t) { return 1; }

void BM_PassCheckpointAndRollback(benchmark::State &state)
{
    Booted &b = machine();
    if (!b.ok) {
        state.SkipWithError(b.err.c_str());
        return;
    }
    const RenderPassRequest req{16, 0, 0, 0, 320, 240};
    std::vector<uint8_t> rgba(320 * 240 * 4);
    for (auto _ : state) {
        if (!psx_mod_render_capture_rgba(&g_guest_machine.cpu, &req, draw_nothing, nullptr, rgba.data(),
                                         rgba.size())) {
            state.SkipWithError("the transaction was refused");
            return;
        }
    }
    RenderPassStats st{};
    render_pass_get_stats(&st);
    state.counters["begin_ms"] = st.avg_begin_ms;
    state.counters["restore_ms"] = st.avg_restore_ms;
    state.counters["pass_ms"] = st.avg_pass_ms;
    state.SetBytesProcessed(int64_t(state.iterations()) * (int64_t(g_psx_ram_size) + 1024));
}
BENCHMARK(BM_PassCheckpointAndRollback)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

// The peer: the same RAM and scratchpad bytes copied out and back with memcpy.
void BM_MemcpyOutAndBack(benchmark::State &state)
{
    Booted &b = machine();
    if (!b.ok) {
        state.SkipWithError(b.err.c_str());
        return;
    }
    const size_t n = g_psx_ram_size;
    std::vector<uint8_t> copy(n + 1024);
    uint8_t *ram = memory_get_ram_ptr();
    uint8_t *sp = memory_get_scratchpad_ptr();
    for (auto _ : state) {
        std::memcpy(copy.data(), ram, n);
        std::memcpy(copy.data() + n, sp, 1024);
        benchmark::ClobberMemory();
        std::memcpy(ram, copy.data(), n);
        std::memcpy(sp, copy.data() + n, 1024);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n + 1024));
}
BENCHMARK(BM_MemcpyOutAndBack)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

} // namespace

// savestate_bench: the sample game's whole state after 120 frames written and loaded, compressed
// (zlib level 1, as slot files hold it) and raw (as in-memory snapshots hold it): time per save and
// per load (a load includes its validation pass and the backup it takes before applying), and the
// blob's size in bytes ("bytes" counter). The save is also measured with a memory card in each
// slot, since the SIO section names each card by the CRC-32 of its image.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "input/memcard.h"
#include "runtime/core/memory.h"
#include "snapshots/savestate.h"
#include "tests/guest/guest_machine.h"

namespace {

constexpr uint32_t kEntry = 0x80010000u;

bool booted()
{
    static bool ok = [] {
        std::string err;
        if (!guest_machine_power_on(err, VM_SAMPLE_CUE)) {
            std::fprintf(stderr, "%s\n", err.c_str());
            return false;
        }
        if (const GuestRunEnd end = guest_machine_run(120); end != GuestRunEnd::frame_limit) {
            std::fprintf(stderr, "the sample's first 120 frames: %s\n", guest_run_end_name(end));
            return false;
        }
        return true;
    }();
    return ok;
}

void BM_Save(benchmark::State &st)
{
    if (!booted()) {
        st.SkipWithError("the sample does not boot");
        return;
    }
    const bool raw = st.range(0) != 0;
    std::vector<uint8_t> blob;
    std::string err;
    for (auto _ : st) {
        boot_state_save_buffer(&g_guest_machine.cpu, memory_get_bios_checksum(), kEntry, raw, blob, err);
        benchmark::DoNotOptimize(blob.data());
    }
    st.counters["bytes"] = double(blob.size());
    st.SetLabel(raw ? "raw" : "compressed");
}

void BM_Load(benchmark::State &st)
{
    if (!booted()) {
        st.SkipWithError("the sample does not boot");
        return;
    }
    const bool raw = st.range(0) != 0;
    std::vector<uint8_t> blob;
    std::string err;
    boot_state_save_buffer(&g_guest_machine.cpu, memory_get_bios_checksum(), kEntry, raw, blob, err);
    // The loader's timing line would fill the output.
    std::FILE *keep = stderr;
    stderr = std::fopen("/dev/null", "w");
    for (auto _ : st) {
        if (!boot_state_load_buffer(blob.data(), blob.size(), memory_get_bios_checksum(), kEntry,
                                    &g_guest_machine.cpu, err)) {
            st.SkipWithError(err.c_str());
            break;
        }
    }
    std::fclose(stderr);
    stderr = keep;
    st.counters["bytes"] = double(blob.size());
    st.SetLabel(raw ? "raw" : "compressed");
}

void BM_SaveWithCards(benchmark::State &st)
{
    if (!booted()) {
        st.SkipWithError("the sample does not boot");
        return;
    }
    char dir[] = "/tmp/velmorath_bench_cards_XXXXXX";
    if (!mkdtemp(dir)) {
        st.SkipWithError("no scratch folder for the cards");
        return;
    }
    memcard_init(dir);
    const bool raw = st.range(0) != 0;
    std::vector<uint8_t> blob;
    std::string err;
    for (auto _ : st) {
        boot_state_save_buffer(&g_guest_machine.cpu, memory_get_bios_checksum(), kEntry, raw, blob, err);
        benchmark::DoNotOptimize(blob.data());
    }
    memcard_reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    st.counters["bytes"] = double(blob.size());
    st.SetLabel(raw ? "raw, two cards" : "compressed, two cards");
}

BENCHMARK(BM_Save)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveWithCards)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

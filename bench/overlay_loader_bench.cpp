// Native overlay shards. Loading: 100 fixture shards (each one function) published into the cache
// and committed (prepare + commit: the checked walk from the cache root, the sealed in-memory copy,
// the system loader, the ABI and export checks, overlay_init, registration), beside a plain dlopen
// of the same 100 files as the peer. Dispatch: one guest function entered through the dispatcher's
// RAM path (dirty_ram_dispatch), which hands it to its shard, beside the same path with no loader
// attached, where the interpreter runs the same guest words; loop 0 is a three-instruction
// function, loop 1 sums a0..1 with a0 = 64 (about 260 guest instructions).
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "codeload/overlay_loader.h"
#include "platform/process.h"
#include "tests/runtime/core/core_test_support.h"
#include "tests/test_temp.h"

namespace {

namespace fs = std::filesystem;

constexpr const char *kGame = "BENCH-00001";
constexpr uint32_t kHash = 0xB0B0B0B0u;
constexpr int kShards = 100;
constexpr uint32_t kSmall = 0x80100000u;
constexpr uint32_t kLoop = 0x80100100u;
constexpr uint32_t kReturn = 0x80001000u;
const uint32_t kSmallWords[3] = {0x24820005u, 0x03E00008u, 0};
const uint32_t kLoopWords[8] = {0x00001021u, 0x10800004u, 0, 0x00441021u, 0x1000FFFCu, 0x2484FFFFu, 0x03E00008u, 0};

std::string hex8(uint32_t v)
{
    char b[9];
    std::snprintf(b, sizeof b, "%08X", v);
    return b;
}

bool compile(const fs::path &out, const std::vector<std::string> &defines)
{
    HostProcessSpec spec;
    spec.argv = {VM_HOST_CC, "-shared", "-fPIC", "-O2", "-I", VM_SOURCE_DIR, "-o", out.string()};
    for (const std::string &d : defines)
        spec.argv.push_back("-D" + d);
    spec.argv.push_back(VM_SHARD_FIXTURE);
    spec.env = {"PATH=/usr/bin:/bin"};
    HostProcessResult r;
    std::string err;
    if (!host_process_run(spec, r, err) || r.exit_code != 0) {
        std::fprintf(stderr, "%s %s\n", err.c_str(), r.err.c_str());
        return false;
    }
    chmod(out.c_str(), 0644);
    return true;
}

void put_words(uint32_t addr, const uint32_t *w, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        psx_host_write_word(addr + uint32_t(4 * i), w[i]);
}

uint32_t ram_crc(uint32_t addr, uint32_t len)
{
    return uint32_t(crc32(0L, memory_get_ram_ptr() + (addr & 0x1FFFFF), len));
}

void write_text(const fs::path &p, const std::string &t)
{
    std::ofstream(p, std::ios::binary | std::ios::trunc) << t;
}

std::string manifest(uint32_t entry, uint32_t len)
{
    return "F " + hex8(entry) + " " + hex8(ram_crc(entry, len)) + "\nR " + hex8(entry) + " " + hex8(len) + "\n";
}

PsxBiosTable g_table = {nullptr, 0, 0, 0, 0, 0, 0, 0};
const PsxBiosImage kImage = {0, 0, 0, 0, 0, 0x80000, 0, 0, "", "overlay-bench", 0};
void bench_dispatch(CPUState *s, uint32_t pc) { psx_dispatch_impl(s, pc, 0, &g_table); }
void bench_dispatch_call(CPUState *s, uint32_t pc, uint32_t ret) { psx_dispatch_impl(s, pc, ret, &g_table); }
const PsxBiosBackend kBackend = {&kImage, bench_dispatch, bench_dispatch_call, nullptr, 0, nullptr, 0};

// The machine with both guest functions in RAM, the shards of both compiled into the cache (made
// once) and the loader started over it.
struct World {
    CPUState cpu{};
    fs::path root, tier, spare;
    bool ok = false;
};

World &world()
{
    static World w;
    static bool made = false;
    if (made)
        return w;
    made = true;
    core_reset(w.cpu);
    psx_bios_activate(&kBackend);
    memory_set_sr_ptr(&w.cpu.cop0[12]);
    psx_irq_set_cause_ptr(&w.cpu.cop0[13]);
    put_words(kSmall, kSmallWords, 3);
    put_words(kLoop, kLoopWords, 8);
    w.root = vmtest::process_temp_dir("vm_overlay_bench_");
    fs::create_directories(w.root / "cache");
    overlay_loader_init((w.root / "cache").c_str(), kGame, kHash);
    char dir[1024];
    overlay_loader_tier_dir("gcc", dir, sizeof dir);
    w.tier = dir;
    w.spare = w.root / "spare";
    fs::create_directories(w.tier);
    fs::create_directories(w.spare);
    // The two dispatch shards.
    const fs::path fn = w.tier / ("00100000_" + hex8(ram_crc(kSmall, 12)) + ".dll");
    if (!compile(fn, {"SHARD_FUNCS=F(" + hex8(kSmall) + ") ", "SHARD_LOOP_FUNCS=L(" + hex8(kLoop) + ") "}))
        return w;
    write_text(fs::path(fn).replace_extension(".ranges"), manifest(kSmall, 12) + manifest(kLoop, 32));
    // 100 one-function shards for the load benchmark, kept aside and copied in per run.
    for (int i = 0; i < kShards; ++i) {
        const uint32_t entry = 0x80200000u + uint32_t(i) * 0x100u;
        put_words(entry, kSmallWords, 3);
        const fs::path p = w.spare / ("00200000_" + hex8(0x1000u + uint32_t(i)) + ".dll");
        if (!compile(p, {"SHARD_FUNCS=F(" + hex8(entry) + ") "}))
            return w;
        write_text(fs::path(p).replace_extension(".ranges"), manifest(entry, 12));
    }
    w.ok = true;
    return w;
}

void BM_PublishAndCommit100Shards(benchmark::State &state)
{
    World &w = world();
    if (!w.ok) {
        state.SkipWithError("fixture shards could not be built");
        return;
    }
    const fs::path pub = w.tier / "published";
    int64_t candidates = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(pub);
        fs::create_directories(pub);
        std::vector<std::string> paths;
        for (const auto &e : fs::directory_iterator(w.spare)) {
            fs::copy_file(e.path(), pub / e.path().filename());
            if (e.path().extension() == ".dll")
                paths.push_back((pub / e.path().filename()).string());
        }
        overlay_loader_init((w.root / "cache").c_str(), kGame, kHash);
        state.ResumeTiming();
        for (const std::string &p : paths)
            candidates += overlay_loader_commit_published(overlay_loader_prepare_published(p.c_str()));
    }
    state.counters["shards_per_s"] = benchmark::Counter(double(kShards) * double(state.iterations()),
                                                        benchmark::Counter::kIsRate);
    state.counters["candidates_per_run"] = double(candidates) / double(state.iterations());
}
BENCHMARK(BM_PublishAndCommit100Shards)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20)->Repetitions(5);

// The peer: the system loader alone on the same 100 files (each dlopen'd once and closed).
void BM_PlainDlopen100Shards(benchmark::State &state)
{
    World &w = world();
    if (!w.ok) {
        state.SkipWithError("fixture shards could not be built");
        return;
    }
    std::vector<std::string> paths;
    for (const auto &e : fs::directory_iterator(w.spare))
        if (e.path().extension() == ".dll")
            paths.push_back(e.path().string());
    for (auto _ : state) {
        std::vector<void *> handles;
        for (const std::string &p : paths) {
            void *h = dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
            auto abi = reinterpret_cast<int (*)()>(h ? dlsym(h, "overlay_abi") : nullptr);
            benchmark::DoNotOptimize(abi ? abi() : 0);
            handles.push_back(h);
        }
        state.PauseTiming();
        for (void *h : handles)
            if (h)
                dlclose(h);
        state.ResumeTiming();
    }
    state.counters["shards_per_s"] = benchmark::Counter(double(kShards) * double(state.iterations()),
                                                        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainDlopen100Shards)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20)->Repetitions(5);

// Loads the dispatch shard once (the loader was restarted by the load benchmark).
bool dispatch_ready(World &w)
{
    if (!w.ok)
        return false;
    if (overlay_loader_candidate_count() >= 2 && overlay_loader_is_candidate(kSmall & 0x1FFFFFFF))
        return true;
    overlay_loader_init((w.root / "cache").c_str(), kGame, kHash);
    const fs::path fn = w.tier / ("00100000_" + hex8(ram_crc(kSmall, 12)) + ".dll");
    return load_one_dll(fn.c_str(), nullptr) == 2;
}

void BM_ShardCall(benchmark::State &state)
{
    World &w = world();
    if (!dispatch_ready(w)) {
        state.SkipWithError(overlay_loader_last_msg());
        return;
    }
    const uint32_t pc = state.range(0) ? kLoop : kSmall;
    psx_machine_set_overlay(overlay_machine_port());
    uint32_t v = 0;
    uint64_t native_before = 0, native_after = 0;
    overlay_loader_get_counters(nullptr, nullptr, nullptr, &native_before, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr);
    for (auto _ : state) {
        w.cpu.gpr[4] = 64;
        w.cpu.gpr[31] = kReturn;
        w.cpu.pc = 0;
        dirty_ram_dispatch(&w.cpu, pc, kReturn);
        v = w.cpu.gpr[2];
    }
    overlay_loader_get_counters(nullptr, nullptr, nullptr, &native_after, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr);
    psx_machine_set_overlay(nullptr);
    if (native_after - native_before != uint64_t(state.iterations()))
        state.SkipWithError("not every call ran in the shard");
    benchmark::DoNotOptimize(v);
    state.counters["v0"] = double(v);
}
BENCHMARK(BM_ShardCall)->ArgName("loop")->Arg(0)->Arg(1)->Repetitions(5);

// The peer: the interpreter running the same guest words from the same entry to the same return.
void BM_InterpreterCall(benchmark::State &state)
{
    World &w = world();
    if (!w.ok) {
        state.SkipWithError("fixture shards could not be built");
        return;
    }
    const uint32_t pc = state.range(0) ? kLoop : kSmall;
    // No loader attached to the core: the interpreter runs it.
    psx_machine_set_overlay(nullptr);
    uint32_t v = 0;
    for (auto _ : state) {
        w.cpu.gpr[4] = 64;
        w.cpu.gpr[31] = kReturn;
        w.cpu.pc = 0;
        dirty_ram_dispatch(&w.cpu, pc, kReturn);
        v = w.cpu.gpr[2];
    }
    benchmark::DoNotOptimize(v);
    state.counters["v0"] = double(v);
}
BENCHMARK(BM_InterpreterCall)->ArgName("loop")->Arg(0)->Arg(1)->Repetitions(5);

} // namespace

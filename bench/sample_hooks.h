// sample_hooks: what the two mod hook benchmarks (mod_hooks_bench in-process, exe_bench's BM_ModHooks on
// the real program) share: where the hooks go in the sample (read from its ELF and PS-X EXE, which the
// including file names as VM_MIPS_NM, VM_SAMPLE_ELF and VM_SAMPLE_EXE), the order the four variants run
// in, and the figures taken from their per-frame costs.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace sample_hooks {

// The variants, each boot of an alternation: no mod, a hook where the sample never runs (the fixed
// cost of an installed hook), one on isin (12 firings a frame), one on the frame loop's VBlank wait.
enum Variant { kBase, kNever, kIsin, kHot, kVariants };

constexpr uint32_t kNeverRun = 0x80180000; // above the sample's code, data and stack

// A text symbol's address from the sample's ELF (mipsel nm); 0 when absent.
inline uint32_t symbol(const char *name)
{
    const std::string command = std::string(VM_MIPS_NM) + " " + VM_SAMPLE_ELF;
    const std::string tail = std::string(" T ") + name + "\n";
    FILE *p = popen(command.c_str(), "r");
    char line[256];
    uint32_t found = 0;
    while (p && std::fgets(line, sizeof line, p))
        if (std::strstr(line, tail.c_str()))
            found = uint32_t(std::strtoul(line + 8, nullptr, 16)); // past the sign-extended upper half
    if (p)
        pclose(p);
    return found;
}

// The word of the sample's program at a RAM address; 0 outside it.
inline uint32_t word(uint32_t address)
{
    std::ifstream in(VM_SAMPLE_EXE, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    uint32_t load = 0, size = 0, w = 0;
    if (bytes.size() < 0x800)
        return 0;
    std::memcpy(&load, bytes.data() + 0x18, 4);
    std::memcpy(&size, bytes.data() + 0x1C, 4);
    if (address < load || address - load + 4 > size || 0x800 + size_t(address - load) + 4 > bytes.size())
        return 0;
    std::memcpy(&w, bytes.data() + 0x800 + (address - load), 4);
    return w;
}

// The first word of the frame loop's VBlank wait, `while (vblanks == seen);`: the load of vblanks
// that the loop's BEQ branches back to, the first such loop in main.
inline uint32_t vblank_wait()
{
    const uint32_t main_at = symbol("main");
    for (uint32_t a = main_at; main_at && a < main_at + 0x1000; a += 4) {
        const uint32_t w = word(a);
        // BEQ rs, rt, -3 (back to the word two before the branch): lw; nop; beq
        if ((w >> 26) == 0x04 && (w & 0xFFFFu) == 0xFFFDu && (word(a - 8) >> 26) == 0x23)
            return a - 8;
    }
    return 0;
}

// The variant that runs i-th in round: forwards and backwards in turn, so that a drift of the machine
// weighs on every variant alike.
inline int variant_at(uint64_t round, int i) { return (round & 1) ? kVariants - 1 - i : i; }

// The figures every variant's cost per frame (seconds) and firings per frame give, each a ratio or a
// difference within the same alternation.
inline void figures(benchmark::State &state, const double per_frame[kVariants],
                    const double calls_per_frame[kVariants])
{
    state.counters["fixed_cost_ratio"] = per_frame[kNever] / per_frame[kBase];
    state.counters["isin_ratio"] = per_frame[kIsin] / per_frame[kBase];
    state.counters["hot_ratio"] = per_frame[kHot] / per_frame[kBase];
    state.counters["isin_calls_per_frame"] = calls_per_frame[kIsin];
    state.counters["hot_calls_per_frame"] = calls_per_frame[kHot];
    if (calls_per_frame[kHot] > 0)
        state.counters["ns_per_firing"] = 1e9 * (per_frame[kHot] - per_frame[kNever]) / calls_per_frame[kHot];
}

} // namespace sample_hooks

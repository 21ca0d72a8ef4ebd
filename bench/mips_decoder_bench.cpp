// Benchmarks of MipsDecoder::decode and psx_disasm_one over a fixed mix of instruction words:
// typical compiled code (ALU, loads/stores, branches, calls, GTE) plus pseudo-random words,
// which reach the invalid and coprocessor paths.
#include "runtime/core/mips_decoder.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

std::vector<uint32_t> word_mix()
{
    static const uint32_t kTypical[] = {0x27BDFFE8, 0xAFBF0010, 0x8FBF0010, 0x00851021, 0x0C004000,
        0x03E00008, 0x00000000, 0x1085FFFA, 0x3C018001, 0x30A4FFFF, 0x00052100, 0x00850018, 0x00001012,
        0x48040800, 0xC8A10004, 0x4A180001, 0x4A280030, 0x0320F809, 0x0440FFF7, 0x90840000, 0xA0850000,
        0x40046000, 0x42000010, 0x0000000C};
    std::vector<uint32_t> words;
    uint32_t x = 0x12345678;
    for (int i = 0; i < 4096; ++i) {
        if (i % 4 == 3) {
            x = x * 1664525u + 1013904223u;  // LCG: fixed sequence, every run the same words
            words.push_back(x);
        } else {
            words.push_back(kTypical[i % (sizeof kTypical / sizeof kTypical[0])]);
        }
    }
    return words;
}

void BM_Decode(benchmark::State &state)
{
    const std::vector<uint32_t> words = word_mix();
    for (auto _ : state) {
        uint32_t address = 0x80010000;
        for (uint32_t w : words) {
            Velmorath::DecodedInstruction d = Velmorath::MipsDecoder::decode(w, address);
            benchmark::DoNotOptimize(d);
            address += 4;
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(words.size()));
}
BENCHMARK(BM_Decode);

void BM_Disasm(benchmark::State &state)
{
    const std::vector<uint32_t> words = word_mix();
    char buf[128];
    for (auto _ : state) {
        uint32_t address = 0x80010000;
        for (uint32_t w : words) {
            benchmark::DoNotOptimize(psx_disasm_one(w, address, buf, sizeof buf));
            benchmark::ClobberMemory();
            address += 4;
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(words.size()));
}
BENCHMARK(BM_Disasm);

}  // namespace

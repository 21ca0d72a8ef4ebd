// MDEC decode rate: a 320x240 movie frame (300 macroblocks) of movie-like blocks (a DC and a few
// low-frequency AC codes each) sent through the DMA block path and read back, at 24 and 15 bits,
// with the SSE2 kernels and with the portable ones as the peer. The console's own rate for such a
// movie is 9,000 macroblocks per second. The IDCT and colour kernels are measured on their own too.
#include <cmath>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "movie/mdec.h"
#include "movie/mdec_internal.h"

namespace {

constexpr uint32_t kMacroblocks = 300;

// Commands for the standard matrix and tables, then the frame's decode command and parameters.
struct Frame {
    std::vector<uint32_t> setup, decode;
};

Frame make_frame(uint32_t depth)
{
    Frame f;
    f.setup.push_back(0x40000001);
    for (int i = 0; i < 32; ++i)
        f.setup.push_back(0x10101010u + 0x01010101u * uint32_t(i % 8));
    f.setup.push_back(0x60000000);
    std::vector<uint16_t> m(64);
    for (int u = 0; u < 8; ++u)
        for (int x = 0; x < 8; ++x)
            m[8 * u + x] = uint16_t(int16_t(std::lround(32768.0 * (u ? 1.0 : std::sqrt(0.5)) *
                                                        std::cos((2 * x + 1) * u * M_PI / 16.0))));
    for (int i = 0; i < 64; i += 2)
        f.setup.push_back(m[i] | uint32_t(m[i + 1]) << 16);

    std::mt19937 rng(1);
    std::vector<uint16_t> h;
    for (uint32_t b = 0; b < 6 * kMacroblocks; ++b) {
        h.push_back(uint16_t(2u << 10 | (rng() % 200)));
        for (uint32_t n = rng() % 12; n > 0; --n)
            h.push_back(uint16_t((rng() % 3) << 10 | (((rng() % 31) - 15) & 0x3FF)));
        h.push_back(0xFE00);
    }
    if (h.size() & 1)
        h.push_back(0xFE00);
    f.decode.push_back(0x20000000u | depth << 27 | uint32_t(h.size() / 2));
    for (size_t i = 0; i < h.size(); i += 2)
        f.decode.push_back(h[i] | uint32_t(h[i + 1]) << 16);
    return f;
}

void BM_mdec_frame(benchmark::State &state)
{
    const uint32_t depth = uint32_t(state.range(0));
    const bool portable = state.range(1) != 0;
    mdec_init();
    if (portable)
        mdec_kernels_select(nullptr);
    const Frame f = make_frame(depth);
    mdec_dma_write_words(f.setup.data(), uint32_t(f.setup.size()));
    std::vector<uint32_t> out(kMacroblocks * (depth == 2 ? 768 : 512) / 4);
    for (auto _ : state) {
        mdec_dma_write_words(f.decode.data(), uint32_t(f.decode.size()));
        benchmark::DoNotOptimize(mdec_dma_read_words(out.data(), uint32_t(out.size())));
    }
    state.counters["macroblocks/s"] =
        benchmark::Counter(double(state.iterations()) * kMacroblocks, benchmark::Counter::kIsRate);
    state.SetLabel(std::string(depth == 2 ? "24-bit" : "15-bit") + (portable ? ", portable" : ", SSE2"));
}
BENCHMARK(BM_mdec_frame)
    ->ArgNames({"depth", "portable"})
    ->Args({2, 0})
    ->Args({2, 1})
    ->Args({3, 0})
    ->Args({3, 1})
    ->UseRealTime();

void BM_mdec_idct(benchmark::State &state)
{
    const MdecKernels *k = state.range(0) ? &kMdecPortableKernels : mdec_sse2_kernels();
    if (!k) {
        state.SkipWithError("no SSE2 kernels");
        return;
    }
    std::mt19937 rng(2);
    int16_t scale[64];
    for (int16_t &s : scale)
        s = int16_t(int16_t(rng()) >> 3);
    std::vector<int16_t> blocks(64 * 256, 0);
    for (size_t b = 0; b < 256; ++b)
        for (int n = 0; n < 10; ++n)
            blocks[64 * b + (n ? rng() % 24 : 0)] = int16_t(int(rng() % 2000) - 1000);
    alignas(16) int16_t work[64];
    for (auto _ : state) {
        for (size_t b = 0; b < 256; ++b) {
            std::copy_n(blocks.data() + 64 * b, 64, work);
            k->idct(work, scale);
            benchmark::DoNotOptimize(work);
        }
    }
    state.counters["blocks/s"] = benchmark::Counter(double(state.iterations()) * 256, benchmark::Counter::kIsRate);
    state.SetLabel(k->name);
}
BENCHMARK(BM_mdec_idct)->ArgName("portable")->Arg(0)->Arg(1)->UseRealTime();

void BM_mdec_row24(benchmark::State &state)
{
    const MdecKernels *k = state.range(0) ? &kMdecPortableKernels : mdec_sse2_kernels();
    if (!k) {
        state.SkipWithError("no SSE2 kernels");
        return;
    }
    std::mt19937 rng(3);
    std::vector<int16_t> v(16 * 256);
    for (int16_t &x : v)
        x = int16_t(int(rng() % 256) - 128);
    uint8_t out[24];
    for (auto _ : state) {
        for (size_t r = 0; r < 256; ++r) {
            const int16_t *p = v.data() + 16 * r;
            k->row24(p, p + 8, p + 12, 0, out);
            benchmark::DoNotOptimize(out);
        }
    }
    state.counters["pixels/s"] = benchmark::Counter(double(state.iterations()) * 256 * 8, benchmark::Counter::kIsRate);
    state.SetLabel(k->name);
}
BENCHMARK(BM_mdec_row24)->ArgName("portable")->Arg(0)->Arg(1)->UseRealTime();

} // namespace

// Decoding speed of the ZIP installer's own DEFLATE decoder and of zlib's inflate, in the same
// process on the same raw streams (zlib level 6): text-like data, a binary mix with long matches,
// and incompressible bytes (stored blocks). Throughput is counted in decoded bytes.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "mods/mod_package_internal.h"

namespace {

// Both benchmarks get their input from sample(), which fills a buffer through make_plain,
// compresses it and keeps both forms for the life of the process. This runs ahead of the timed
// loop, so generation and packing stay out of the figures. Each iteration then decodes the whole
// packed stream, with the plain size setting the output size and the bytes counted.
struct Sample {
    std::vector<uint8_t> plain;
    std::vector<uint8_t> packed;
};

std::vector<uint8_t> make_plain(int kind, size_t n)
{
    // The seed depends on the kind alone, so each run decodes the same bytes.
    std::mt19937 rng(1234 + kind);
    std::vector<uint8_t> v;
    v.reserve(n);
    static const char *const kWords[] = {"format_version ", "overlay ", "feature = ", "\"speed\"", "\n", "[[patch]]\n",
                                         "expected = ", "0x80010000", "replace ", "the ", "disc ", "sector "};
    while (v.size() < n) {
        if (kind == 0) {
            const std::string w = kWords[rng() % 12];
            v.insert(v.end(), w.begin(), w.end());
        } else if (kind == 1) {
            // Guest-code-like words and tables: repeats near and far.
            if (v.size() > 4096 && rng() % 3 == 0) {
                const size_t from = v.size() - 1 - rng() % 4000;
                // The source may overlap the bytes being appended: v grows by one per pass, so the
                // index works out as from + k. With from on the last byte, that byte simply
                // repeats.
                for (size_t k = 0; k < 16 + rng() % 64; ++k)
                    v.push_back(v[from + k % (v.size() - from)]);
            } else {
                const uint32_t word = (rng() % 8 == 0) ? rng() : 0x24020000u | (rng() & 0xFF);
                // Low byte first, as the guest stores words: 0x24020012 becomes 12 00 02 24.
                for (int b = 0; b < 4; ++b)
                    v.push_back(static_cast<uint8_t>(word >> (8 * b)));
            }
        } else {
            v.push_back(static_cast<uint8_t>(rng()));
        }
    }
    // The last word or match can run past n; cut it to the exact size.
    v.resize(n);
    return v;
}

const Sample &sample(int kind)
{
    static Sample samples[3];
    Sample &s = samples[kind];
    if (s.plain.empty()) {
        s.plain = make_plain(kind, 8u << 20);
        z_stream z{};
        // Negative window bits give a raw stream without zlib header or trailer; inflateInit2
        // below has to use -15 too.
        deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        // The worst-case bound lets a single Z_FINISH call complete the stream.
        s.packed.resize(deflateBound(&z, s.plain.size()));
        z.next_in = s.plain.data();
        z.avail_in = static_cast<uInt>(s.plain.size());
        z.next_out = s.packed.data();
        z.avail_out = static_cast<uInt>(s.packed.size());
        deflate(&z, Z_FINISH);
        s.packed.resize(z.total_out);
        deflateEnd(&z);
    }
    return s;
}

void BM_mod_inflate(benchmark::State &state)
{
    const Sample &s = sample(static_cast<int>(state.range(0)));
    std::vector<uint8_t> out;
    for (auto _ : state) {
        if (!VelmorathV4::inflate_deflate(s.packed.data(), s.packed.size(), s.plain.size(), out))
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.plain.size()));
}

void BM_zlib_inflate(benchmark::State &state)
{
    const Sample &s = sample(static_cast<int>(state.range(0)));
    std::vector<uint8_t> out(s.plain.size());
    for (auto _ : state) {
        // Set-up and inflateEnd are inside the timed loop, so zlib's figure includes its state
        // allocation.
        z_stream z{};
        inflateInit2(&z, -15);
        z.next_in = const_cast<Bytef *>(s.packed.data());
        z.avail_in = static_cast<uInt>(s.packed.size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        if (inflate(&z, Z_FINISH) != Z_STREAM_END)
            state.SkipWithError("decode failed");
        inflateEnd(&z);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.plain.size()));
}

// 0 text, 1 binary mix, 2 incompressible.
BENCHMARK(BM_mod_inflate)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zlib_inflate)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

} // namespace

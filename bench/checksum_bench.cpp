// Throughput of the runtime's CRC-32, SHA-256 and FNV-1a 64 over in-memory buffers, with zlib's
// crc32() and OpenSSL's SHA-256 run in the same process as reference points. The portable
// kernels are measured on their own too, as every CPU without the x86 extensions runs them.
#include "runtime/core/checksum.h"

#include "runtime/core/checksum_internal.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

// One shared buffer, refilled only when the size changes. Reseeding gives the same bytes for the
// same size, so rival kernels hash equal input. A call with another size overwrites what earlier
// references see, so each benchmark fetches its own before its timed loop.
const std::vector<uint8_t> &bench_buffer(size_t n)
{
    static std::vector<uint8_t> buf;
    if (buf.size() != n) {
        buf.resize(n);
        std::mt19937 rng(12345);
        for (auto &b : buf)
            b = static_cast<uint8_t>(rng());
    }
    return buf;
}

void BM_crc32_compute(benchmark::State &state)
{
    const auto &buf = bench_buffer(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32_compute(buf.data(), buf.size()));
    // Iterations times buffer size: 1000 passes over 4096 bytes count as 4,096,000 bytes.
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_crc32_update_tables(benchmark::State &state)
{
    const auto &buf = bench_buffer(static_cast<size_t>(state.range(0)));
    // Each pass starts again from the all-ones register, the usual CRC-32 starting value.
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32_update_tables(0xFFFFFFFFu, buf.data(), buf.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_zlib_crc32(benchmark::State &state)
{
    const auto &buf = bench_buffer(static_cast<size_t>(state.range(0)));
    // Zero is zlib's starting value for a new checksum. The length cast loses nothing at the sizes
    // registered below.
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32(0, buf.data(), static_cast<uInt>(buf.size())));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_psx_sha256_compute(benchmark::State &state)
{
    const auto &buf = bench_buffer(static_cast<size_t>(state.range(0)));
    uint8_t out[32];
    for (auto _ : state) {
        psx_sha256_compute(buf.data(), buf.size(), out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_sha256_blocks_portable(benchmark::State &state)
{
    const auto &buf = bench_buffer(static_cast<size_t>(state.range(0)));
    // The state starts at zero and carries over between passes. With no padding step either, the
    // result is not a digest; only the block function is timed.
    uint32_t st[8] = {};
    for (auto _ : state) {
        // The count is in whole 64-byte blocks, 16,384 for 1 MiB. A size that is not a multiple of
        // 64 would leave a tail unhashed yet still counted in the byte rate.
        sha256_blocks_portable(st, buf.data(), buf.size() / 64);
        benchmark::DoNotOptimize(st);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_openssl_sha256(benchmark::State &state)
{
    const auto &buf = bench_buffer(static_cast<size_t>(state.range(0)));
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    for (auto _ : state) {
        // The one-shot call includes OpenSSL's own setup and finishing in the time, which weighs
        // most on the 64-byte case.
        EVP_Digest(buf.data(), buf.size(), out, &len, EVP_sha256(), nullptr);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_fnv1a64_update(benchmark::State &state)
{
    const auto &buf = bench_buffer(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(fnv1a64_update(FNV1A64_BASIS, buf.data(), buf.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

} // namespace

BENCHMARK(BM_crc32_compute)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_crc32_update_tables)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_zlib_crc32)->Arg(64)->Arg(4096)->Arg(1 << 20);
// Padding pushes a 64-byte message into a second block, so the small case processes 128 bytes for
// 64 counted; at 1 MiB that extra block hardly matters.
BENCHMARK(BM_psx_sha256_compute)->Arg(64)->Arg(1 << 20);
BENCHMARK(BM_sha256_blocks_portable)->Arg(1 << 20);
BENCHMARK(BM_openssl_sha256)->Arg(64)->Arg(1 << 20);
BENCHMARK(BM_fnv1a64_update)->Arg(4096);

// Texture replacement costs: opening a pack of 10,000 replacement files in either format (directory
// scan, name parsing, indexing), hashing an upload's words (XXH3-64 for DuckStation names, CRC-32
// for the CRC-keyed pack) and the whole tracking call per upload, and decoding each image format,
// with stb_image and libwebp called directly in the same run as the yardstick for the decoder's own
// probe, bounded arena and copy (one format at a time, and PNG and JPEG in turn as a pack worker
// meets them).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <webp/decode.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "tests/test_temp.h"
#include "textures/duck_texture.h"
#include "textures/duck_texture_pack.h"
#include "textures/hd_texture_pack.h"
#include "textures/texture_image.h"

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#endif
#include <stb/stb_image.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace {

namespace fs = std::filesystem;

constexpr int kPackEntries = 10000;

// Both packs are written once per run under this process's own temporary folder, removed at exit.
const fs::path &pack_dir()
{
    static const fs::path &dir = []() -> const fs::path & {
        const fs::path &d = vmtest::process_temp_dir("velmorath-texbench-");
        const uint8_t sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
        std::mt19937_64 rng(45);
        fs::create_directories(d / "duck/replacements");
        fs::create_directories(d / "crc");
        for (int i = 0; i < kPackEntries; ++i) {
            char name[128];
            const unsigned long long h = rng();
            // A spread of sizes and modes, as a dumped pack has.
            if (i % 3 == 0)
                std::snprintf(name, sizeof name, "texupload-C16-%016llX-%dx%d-0-0-%dx%d.png", h, 16 + i % 64,
                              16 + i % 32, 16 + i % 64, 16 + i % 32);
            else
                std::snprintf(name, sizeof name, "texupload-P4-%016llX-%016llX-16x64-0-0-64x64-P0-15.png", h,
                              static_cast<unsigned long long>(rng()));
            std::ofstream(d / "duck/replacements" / name, std::ios::binary).write(reinterpret_cast<const char *>(sig), 8);
            std::snprintf(name, sizeof name, "%08X-%08X.png", unsigned(h >> 32), unsigned(h));
            std::ofstream(d / "crc" / name, std::ios::binary).write(reinterpret_cast<const char *>(sig), 8);
        }
        return d;
    }();
    return dir;
}

void BM_duck_pack_open(benchmark::State &state)
{
    const std::string root = (pack_dir() / "duck").string();
    for (auto _ : state) {
        DuckTexturePack *pack = nullptr;
        char err[256];
        if (duck_texture_pack_create(root.c_str(), &pack, err, sizeof err) != 1) {
            state.SkipWithError(err);
            return;
        }
        DuckTexturePackInfo info;
        duck_texture_pack_get_info(pack, &info);
        if (info.entries != uint64_t(kPackEntries)) {
            state.SkipWithError("pack did not index every file");
            return;
        }
        duck_texture_pack_destroy(pack);
    }
    state.counters["entries"] = kPackEntries;
}

void BM_crc_pack_open(benchmark::State &state)
{
    const std::string root = (pack_dir() / "crc").string();
    for (auto _ : state) {
        HdTexturePack *pack = nullptr;
        char err[256];
        if (hd_texture_pack_create(root.c_str(), &pack, err, sizeof err) != 1) {
            state.SkipWithError(err);
            return;
        }
        hd_texture_pack_destroy(pack);
    }
    state.counters["entries"] = kPackEntries;
}

const std::vector<uint16_t> &vram()
{
    static const std::vector<uint16_t> v = [] {
        std::vector<uint16_t> w(1024 * 512);
        std::mt19937 rng(7);
        for (uint16_t &x : w)
            x = uint16_t(rng());
        return w;
    }();
    return v;
}

// Cost per KiB hashed: the inverted rate prints seconds per KiB.
void per_kib(benchmark::State &state, int64_t bytes)
{
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
    state.counters["per_KiB"] = benchmark::Counter(double(bytes) / 1024.0,
                                                   benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}

// Argument: the side of a square upload in VRAM words.
void BM_xxh3_rect(benchmark::State &state)
{
    const int side = int(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(duck_texture_hash_rect(vram().data(), vram().size(), 100, 10, side, side));
    per_kib(state, int64_t(side) * side * 2);
}

// XXH3-64 of the same bytes in one contiguous call: the floor for the rectangle hash.
void BM_xxh3_oneshot(benchmark::State &state)
{
    const int side = int(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(XXH3_64bits(vram().data(), size_t(side) * side * 2));
    per_kib(state, int64_t(side) * side * 2);
}

void BM_crc32_words(benchmark::State &state)
{
    const int side = int(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(hd_texture_crc32_words_le(vram().data(), uint64_t(side) * side));
    per_kib(state, int64_t(side) * side * 2);
}

// One tracked upload in each pack format (the same place each time, so tracking stays one upload).
void BM_duck_track_upload(benchmark::State &state)
{
    const int side = int(state.range(0));
    DuckTexturePack *pack = nullptr;
    char err[256];
    const fs::path empty = pack_dir() / "empty";
    fs::create_directories(empty);
    if (duck_texture_pack_create(empty.c_str(), &pack, err, sizeof err) != 1) {
        state.SkipWithError(err);
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(duck_texture_pack_track_upload(pack, 100, 10, side, side, vram().data(), vram().size()));
    per_kib(state, int64_t(side) * side * 2);
    duck_texture_pack_destroy(pack);
}

void BM_crc_track_upload(benchmark::State &state)
{
    const int side = int(state.range(0));
    HdTexturePack *pack = nullptr;
    char err[256];
    if (hd_texture_pack_create((pack_dir() / "crc").c_str(), &pack, err, sizeof err) != 1) {
        state.SkipWithError(err);
        return;
    }
    for (auto _ : state) {
        uint32_t crc = 0;
        benchmark::DoNotOptimize(
            hd_texture_pack_track_upload(pack, 100, 10, side, side, vram().data(), uint64_t(side) * side, &crc));
    }
    per_kib(state, int64_t(side) * side * 2);
    hd_texture_pack_destroy(pack);
}

const std::vector<uint8_t> &image_file(int which)
{
    static const char *names[4] = {"pic.png", "pic.jpg", "pic_lossless.webp", "pic_lossy.webp"};
    static std::vector<uint8_t> files[4];
    if (files[which].empty()) {
        std::ifstream in(std::string(VM_TEXTURE_BENCH_IMAGES "/") + names[which], std::ios::binary);
        files[which].assign(std::istreambuf_iterator<char>(in), {});
    }
    return files[which];
}

void set_pixels(benchmark::State &state, int64_t pixels)
{
    state.counters["Mpix/s"] = benchmark::Counter(double(pixels) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// Argument: 0 PNG, 1 JPEG, 2 lossless WebP, 3 lossy WebP.
void BM_texture_image_decode(benchmark::State &state)
{
    const std::vector<uint8_t> &file = image_file(int(state.range(0)));
    DecodedTextureImage image;
    std::string err;
    int64_t pixels = 0;
    for (auto _ : state) {
        if (!texture_image_decode(file.data(), file.size(), 64u << 20, image, err)) {
            state.SkipWithError(err.c_str());
            return;
        }
        pixels = int64_t(image.width) * image.height;
        benchmark::DoNotOptimize(image.rgba.data());
    }
    set_pixels(state, pixels);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size()));
}

// The decoding library alone: stb_image (4 channels) for PNG and JPEG, WebPDecodeRGBA for WebP.
void BM_library_decode(benchmark::State &state)
{
    const int which = int(state.range(0));
    const std::vector<uint8_t> &file = image_file(which);
    int64_t pixels = 0;
    for (auto _ : state) {
        int w = 0, h = 0, n = 0;
        if (which < 2) {
            stbi_uc *p = stbi_load_from_memory(file.data(), int(file.size()), &w, &h, &n, 4);
            if (!p) {
                state.SkipWithError("stb_image failed");
                return;
            }
            benchmark::DoNotOptimize(p);
            stbi_image_free(p);
        } else {
            uint8_t *p = WebPDecodeRGBA(file.data(), file.size(), &w, &h);
            if (!p) {
                state.SkipWithError("libwebp failed");
                return;
            }
            benchmark::DoNotOptimize(p);
            WebPFree(p);
        }
        pixels = int64_t(w) * h;
    }
    set_pixels(state, pixels);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size()));
}

// A worker's mix: a PNG then a JPEG each iteration, as a pack with both formats has its decodes
// (the decoder's kept memory must follow the format it decodes now).
void BM_texture_image_decode_mixed(benchmark::State &state)
{
    DecodedTextureImage image;
    std::string err;
    for (auto _ : state) {
        for (int which : {0, 1}) {
            const std::vector<uint8_t> &file = image_file(which);
            if (!texture_image_decode(file.data(), file.size(), 64u << 20, image, err)) {
                state.SkipWithError(err.c_str());
                return;
            }
            benchmark::DoNotOptimize(image.rgba.data());
        }
    }
    set_pixels(state, 2 * int64_t(image.width) * image.height);
}

void BM_library_decode_mixed(benchmark::State &state)
{
    int64_t pixels = 0;
    for (auto _ : state) {
        for (int which : {0, 1}) {
            const std::vector<uint8_t> &file = image_file(which);
            int w = 0, h = 0, n = 0;
            stbi_uc *p = stbi_load_from_memory(file.data(), int(file.size()), &w, &h, &n, 4);
            if (!p) {
                state.SkipWithError("stb_image failed");
                return;
            }
            benchmark::DoNotOptimize(p);
            stbi_image_free(p);
            pixels = 2 * int64_t(w) * h;
        }
    }
    set_pixels(state, pixels);
}

void formats(benchmark::internal::Benchmark *b)
{
    b->ArgName("format");
    for (int f = 0; f < 4; ++f)
        b->Arg(f);
}

void sides(benchmark::internal::Benchmark *b)
{
    b->ArgName("side");
    for (int s : {16, 64, 256})
        b->Arg(s);
}

} // namespace

BENCHMARK(BM_duck_pack_open)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_crc_pack_open)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_xxh3_rect)->Apply(sides);
BENCHMARK(BM_xxh3_oneshot)->Apply(sides);
BENCHMARK(BM_crc32_words)->Apply(sides);
BENCHMARK(BM_duck_track_upload)->Apply(sides);
BENCHMARK(BM_crc_track_upload)->Apply(sides);
BENCHMARK(BM_texture_image_decode)->Apply(formats)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_library_decode)->Apply(formats)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_texture_image_decode_mixed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_library_decode_mixed)->Unit(benchmark::kMillisecond);

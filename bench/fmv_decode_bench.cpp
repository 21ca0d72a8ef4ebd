// Replacement-video decoding beside the ffmpeg CLI: a 640x480 H.264 clip (testsrc2, 30 fps, 300
// frames, B-frames) is made once in the build tree; our decoder thread is walked through every
// frame as fast as it delivers them (the driver's want moved to each frame as soon as the previous
// one is offered), and `ffmpeg -threads 4 -f null` decodes the same file, once as it stands and once
// converting to BGRA as we do. Each reports frames per wall second; run with
// --benchmark_repetitions=5 for the spread, pinned to a few cores (taskset) on a shared machine.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "movie/fmv_decoder.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFrames = 300;

const std::string &clip()
{
    static const std::string path = [] {
        const fs::path p = fs::path(VM_BENCH_BINARY_DIR) / "fmv_bench_640x480_h264.mkv";
        if (!fs::exists(p)) {
            const std::string tmp = p.string() + ".tmp.mkv";
            const std::string cmd = std::string(VM_FFMPEG) +
                                    " -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=640x480:rate=30:"
                                    "duration=10 -c:v libx264 -preset medium -bf 3 -g 60 -pix_fmt yuv420p " +
                                    tmp;
            if (std::system(cmd.c_str()) == 0)
                fs::rename(tmp, p);
        }
        return p.string();
    }();
    return path;
}

void BM_fmv_decoder_thread(benchmark::State &state)
{
    if (!fs::exists(clip())) {
        state.SkipWithError("the ffmpeg CLI could not make the clip");
        return;
    }
    for (auto _ : state) {
        FmvDecoder d;
        std::string err;
        if (!fmv_decoder_open(d, clip(), 15, kFrames / 2, err)) {
            state.SkipWithError(err.c_str());
            return;
        }
        for (int32_t i = 0; i < kFrames; ++i) {
            fmv_decoder_set_want(d, i);
            for (;;) {
                FmvFrameRef f = fmv_decoder_pick(d);
                if (f && f->index == i)
                    break;
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
        fmv_decoder_close(d);
    }
    state.counters["frames_per_s"] =
        benchmark::Counter(double(kFrames), benchmark::Counter::kIsIterationInvariantRate);
}

void run_ffmpeg(benchmark::State &state, const char *extra)
{
    if (!fs::exists(clip())) {
        state.SkipWithError("the ffmpeg CLI could not make the clip");
        return;
    }
    const std::string cmd =
        std::string(VM_FFMPEG) + " -hide_banner -loglevel error -threads 4 -i " + clip() + " " + extra + " -f null -";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
    state.counters["frames_per_s"] =
        benchmark::Counter(double(kFrames), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ffmpeg_null(benchmark::State &state) { run_ffmpeg(state, ""); }
void BM_ffmpeg_null_bgra(benchmark::State &state) { run_ffmpeg(state, "-pix_fmt bgra"); }

} // namespace

BENCHMARK(BM_fmv_decoder_thread)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ffmpeg_null)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ffmpeg_null_bgra)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Resampling throughput: output frames produced per second of host time while the SPU's 735-frame
// bursts go in and the device's 800-frame pulls come out (44,100 -> 48,000 Hz, one 60 Hz frame per
// iteration). Real time is 48,000 frames per second; the callback's budget is far below that. The
// peer is SDL2's own audio stream converting the same bursts at the same ratio.
#include <benchmark/benchmark.h>

#include <SDL.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numbers>
#include <vector>

#include "audio/audio_trace.h"
#include "audio/rab.h"
#include "audio/sdl_audio.h"
#include "audio/spu.h"
#include "runtime/core/psx_abi.h"

namespace {

constexpr int kIn = 735, kOut = 800;

std::vector<int16_t> burst(int channels)
{
    std::vector<int16_t> v(size_t(kIn) * size_t(channels));
    for (int i = 0; i < kIn; ++i)
        for (int c = 0; c < channels; ++c)
            v[size_t(i * channels + c)] = int16_t(12000 * std::sin(2 * std::numbers::pi * 440.0 * i / 44100.0 + c));
    return v;
}

void rab_case(benchmark::State &state, int channels, double out_rate)
{
    RabConfig c;
    rab_config_defaults(&c);
    c.channels = channels;
    c.in_rate = 44100;
    c.out_rate = out_rate;
    RabBuffer b{};
    rab_init(&b, &c);
    const std::vector<int16_t> in = burst(channels);
    const int out_frames = int(std::lround(kIn * out_rate / 44100.0));
    std::vector<int16_t> out(size_t(out_frames) * size_t(channels));
    for (int i = 0; i < 12; ++i) // past the 180 ms start
        rab_push(&b, in.data(), kIn);
    for (auto _ : state) {
        rab_push(&b, in.data(), kIn);
        rab_pull(&b, out.data(), out_frames);
        benchmark::DoNotOptimize(out.data());
    }
    if (b.underruns)
        state.SkipWithError("underrun: the case does not measure steady playback");
    state.SetItemsProcessed(int64_t(state.iterations()) * out_frames);
    rab_free(&b);
}

void BM_RabStereo44100To48000(benchmark::State &state) { rab_case(state, 2, 48000); }
void BM_RabStereo44100To44100(benchmark::State &state) { rab_case(state, 2, 44100); }
void BM_RabMono44100To48000(benchmark::State &state) { rab_case(state, 1, 48000); }

void BM_SdlStreamStereo44100To48000(benchmark::State &state)
{
    SDL_AudioStream *s = SDL_NewAudioStream(AUDIO_S16LSB, 2, 44100, AUDIO_S16LSB, 2, 48000);
    const std::vector<int16_t> in = burst(2);
    std::vector<int16_t> out(size_t(kOut) * 2 * 2);
    int64_t frames = 0;
    for (auto _ : state) {
        SDL_AudioStreamPut(s, in.data(), int(in.size() * 2));
        const int got = SDL_AudioStreamGet(s, out.data(), int(out.size() * 2));
        frames += got / 4;
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(frames);
    SDL_FreeAudioStream(s);
}

// One host frame of the default output mode: the SPU (enabled, no voice sounding) mixes 735
// samples, the pump moves them into the buffer under the device lock, and the fill callback pulls
// 800 frames, as SDL's thread would. The device is open on SDL's dummy driver but paused, so only
// this loop pulls.
void BM_PumpAndPullOneFrame(benchmark::State &state)
{
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    psx_cycle_count = 0;
    spu_init();
    spu_write(0x1F801DAA, 0x8000);
    audio_trace_init();
    const uint32_t dev = sdl_audio_startup(48000, 0);
    if (dev == 0) {
        state.SkipWithError("no dummy audio device");
        return;
    }
    psx_sdl_audio_set_paused(dev, 1);
    std::vector<uint8_t> out(size_t(kOut) * 4);
    for (int i = 0; i < 12; ++i) {
        psx_cycle_count += uint64_t(kIn) * 768;
        sdl_audio_pump(false);
    }
    for (auto _ : state) {
        psx_cycle_count += uint64_t(kIn) * 768;
        sdl_audio_pump(false);
        psx_sdl_audio_lock(dev);
        sdl_drc_callback(nullptr, out.data(), int32_t(out.size()));
        psx_sdl_audio_unlock(dev);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kOut);
    sdl_audio_reset();
}

} // namespace

BENCHMARK(BM_RabStereo44100To48000);
BENCHMARK(BM_SdlStreamStereo44100To48000);
BENCHMARK(BM_RabStereo44100To44100);
BENCHMARK(BM_RabMono44100To48000);
BENCHMARK(BM_PumpAndPullOneFrame);

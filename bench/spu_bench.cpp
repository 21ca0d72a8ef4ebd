// SPU mixer throughput: 44,100 Hz frames rendered per second of host time. Real time is 44,100
// frames per second; the mixer must stay far ahead of it (target: 882,000, 20x, on one core).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "audio/spu.h"
#include "audio/spu_shadow.h"
#include "runtime/core/psx_abi.h"

namespace {

constexpr uint32_t kBase = 0x1F801C00;

void w(uint32_t off, uint32_t v) { spu_write(kBase + off, v); }

// 64 blocks of varied ADPCM (every filter, mid shifts) looping back to the first block.
void upload_sample(uint32_t addr)
{
    uint32_t x = 12345;
    w(0x1A6, addr / 8);
    for (uint32_t b = 0; b < 64; ++b) {
        uint8_t blk[16];
        blk[0] = uint8_t(((b % 5) << 4) | (4 + b % 7));
        blk[1] = b == 0 ? 0x04 : (b == 63 ? 0x03 : 0x00);
        for (int i = 2; i < 16; ++i) {
            x = x * 1103515245u + 12345u;
            blk[i] = uint8_t(x >> 16);
        }
        for (int i = 0; i < 16; i += 2)
            w(0x1A8, uint32_t(blk[i]) | uint32_t(blk[i + 1]) << 8);
    }
}

// Ties to a typical mid-sized room: work area from 0x60000, moderate feedback.
void setup_reverb()
{
    static const uint16_t regs[32] = {0x00E3, 0x00A9, 0x6F60, 0x4FA8, 0xBCE0, 0x4510, 0xBEF0, 0xB4C0,
                                      0x5280, 0x4EC0, 0x0904, 0x076B, 0x0824, 0x065F, 0x07A2, 0x0616,
                                      0x076C, 0x05ED, 0x05EC, 0x042E, 0x050F, 0x0305, 0x0462, 0x02B7,
                                      0x042F, 0x0265, 0x0264, 0x01B2, 0x0100, 0x0080, 0x8000, 0x8000};
    for (uint32_t i = 0; i < 32; ++i)
        w(0x1C0 + 2 * i, regs[i]);
    w(0x184, 0x3000);
    w(0x186, 0x3000);
    w(0x1A2, 0x60000 / 8);
}

void setup(int voices, bool reverb, bool enabled)
{
    psx_cycle_count = 0;
    spu_init();
    upload_sample(0x1000);
    w(0x180, 0x3FFF);
    w(0x182, 0x3FFF);
    if (reverb)
        setup_reverb();
    for (int v = 0; v < voices; ++v) {
        const uint32_t r = uint32_t(v) * 16;
        w(r + 0x0, 0x1800 + 0x40 * v);
        w(r + 0x2, v & 1 ? 0x8000 | 0x40 : 0x1000);
        w(r + 0x4, 0x0600 + 0xA3 * v);
        w(r + 0x6, 0x1000 / 8);
        w(r + 0x8, 0x00FF);
        w(r + 0xA, 0x1FC0);
    }
    if (reverb) {
        w(0x198, 0xFFFF);
        w(0x19A, 0x00FF);
    }
    uint16_t ctrl = enabled ? 0x8000 : 0;
    if (reverb)
        ctrl |= 0x0080;
    w(0x1AA, ctrl);
    if (voices > 0) {
        w(0x188, voices >= 16 ? 0xFFFF : (1u << voices) - 1);
        if (voices > 16)
            w(0x18A, (1u << (voices - 16)) - 1);
    }
}

// Each iteration mixes 8,192 frames (four full blocks) and drains the output ring as the host would.
void run(benchmark::State &state, int voices, bool reverb, bool enabled)
{
    setup(voices, reverb, enabled);
    constexpr uint64_t kFrames = 8192;
    std::vector<int16_t> sink(2 * 16384);
    for (auto _ : state) {
        psx_cycle_count += kFrames * 768;
        spu_catch_up();
        benchmark::DoNotOptimize(spu_output_pop(sink.data(), 16384));
    }
    state.SetItemsProcessed(int64_t(state.iterations() * kFrames));
    state.counters["frames/s"] = benchmark::Counter(double(state.iterations() * kFrames), benchmark::Counter::kIsRate);
    state.counters["x_realtime"] =
        benchmark::Counter(double(state.iterations() * kFrames) / 44100.0, benchmark::Counter::kIsRate);
}

// The cost of one guest frame of audio (735 samples at 60 Hz) with the float shadow mix off and on;
// with it on the exact mix also fills the tap and the verifier judges every frame.
void run_frame(benchmark::State &state, int voices, bool reverb)
{
    const bool shadow = state.range(0) != 0;
    unsetenv("PSX_AUDIO_SHADOW");
    spu_shadow_set_enabled(shadow ? 1 : 0);
    setup(voices, reverb, true);
    constexpr uint64_t kFrame = 735;
    std::vector<int16_t> sink(2 * 16384);
    for (auto _ : state) {
        psx_cycle_count += kFrame * 768;
        spu_catch_up();
        benchmark::DoNotOptimize(spu_output_pop(sink.data(), 16384));
    }
    state.counters["guest_frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    spu_shadow_set_enabled(0);
}

void BM_Frame24VoicesReverb(benchmark::State &s) { run_frame(s, 24, true); }
void BM_Frame8Voices(benchmark::State &s) { run_frame(s, 8, false); }

void BM_Mix24VoicesReverb(benchmark::State &s) { run(s, 24, true, true); }
void BM_Mix24Voices(benchmark::State &s) { run(s, 24, false, true); }
void BM_Mix8VoicesReverb(benchmark::State &s) { run(s, 8, true, true); }
void BM_MixNoVoicesReverb(benchmark::State &s) { run(s, 0, true, true); }
void BM_MixDisabled(benchmark::State &s) { run(s, 0, false, false); }

} // namespace

BENCHMARK(BM_Mix24VoicesReverb);
BENCHMARK(BM_Mix24Voices);
BENCHMARK(BM_Mix8VoicesReverb);
BENCHMARK(BM_MixNoVoicesReverb);
BENCHMARK(BM_MixDisabled);
BENCHMARK(BM_Frame24VoicesReverb)->ArgName("shadow")->Arg(0)->Arg(1);
BENCHMARK(BM_Frame8Voices)->ArgName("shadow")->Arg(0)->Arg(1);

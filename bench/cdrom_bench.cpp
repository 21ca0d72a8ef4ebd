// The drive's per-sector work: XA-ADPCM decoding of one sector (beside FFmpeg's XA ADPCM decoder in
// libavcodec on the same bytes), decoding with the resampling to 44,100 Hz the drive adds, and one
// data sector delivered through the ring and read out as DMA words (beside the disc image read
// alone, which every delivery starts with).
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "devices/cdrom/cdrom.h"
#include "devices/cdrom/cdrom_xa.h"
#include "devices/cdrom/iso_reader.h"
#include "runtime/core/psx_abi.h"

namespace {

// 18 sound groups with headers of the defined filters and ranges, random samples.
std::vector<uint8_t> xa_groups()
{
    // The fixed seed makes every call return the same bytes, so our decoder, the resampling run
    // and FFmpeg are timed on identical input.
    std::mt19937 rng(99);
    std::vector<uint8_t> g(kXaGroupsBytes);
    for (auto &b : g)
        b = uint8_t(rng());
    for (int i = 0; i < 18; ++i)
        for (int u = 0; u < 8; ++u) {
            // The filter (0 to 3) goes in the high nibble and the range (0 to 12) in the low one:
            // filter 2 with range 5 gives 0x25.
            const uint8_t h = uint8_t(((rng() % 4) << 4) | (rng() % 13));
            // Unit u's header is at byte 4 + u of its 128-byte group. The next line stores the
            // copy, at bytes 0 to 3 for units 0 to 3 and 12 to 15 for units 4 to 7.
            g[size_t(i) * 128 + 4 + size_t(u)] = h;
            g[size_t(i) * 128 + (u < 4 ? size_t(u) : 8 + size_t(u))] = h;
        }
    return g;
}

void BM_xa_decode(benchmark::State &state)
{
    const bool stereo = state.range(0);
    const std::vector<uint8_t> g = xa_groups();
    std::vector<int16_t> out(2 * kXaMonoSamples);
    // Declared outside the loop, so the decoder's history runs on from one pass to the next, as
    // between consecutive sectors of a stream.
    int32_t hist[2][2] = {};
    for (auto _ : state) {
        benchmark::DoNotOptimize(cdrom_xa_decode(g.data(), stereo, hist, out.data()));
        // Makes the compiler assume the samples in out are read, so it cannot drop the stores.
        benchmark::ClobberMemory();
    }
    // One iteration is one sector, so the items rate reads as sectors per second.
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_xa_decode_resample(benchmark::State &state)
{
    const bool stereo = state.range(0);
    const int rate = stereo ? 37800 : 18900;
    const std::vector<uint8_t> g = xa_groups();
    std::vector<int16_t> decoded(2 * kXaMonoSamples), out(2 * kXaMaxOutputFrames);
    int32_t hist[2][2] = {};
    for (auto _ : state) {
        // The decoder's return value is the input length handed to the resampler, so both stages
        // work on the same samples.
        const int n = cdrom_xa_decode(g.data(), stereo, hist, decoded.data());
        benchmark::DoNotOptimize(cdrom_xa_resample(decoded.data(), n, rate, out.data(), kXaMaxOutputFrames));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_ffmpeg_xa_decode(benchmark::State &state)
{
    const bool stereo = state.range(0);
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_ADPCM_XA);
    // A missing codec also leaves ctx null, so one test covers both failures.
    AVCodecContext *ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!ctx) {
        state.SkipWithError("no XA ADPCM decoder in libavcodec");
        return;
    }
    ctx->sample_rate = stereo ? 37800 : 18900;
    av_channel_layout_default(&ctx->ch_layout, stereo ? 2 : 1);
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        state.SkipWithError("avcodec_open2 failed");
        avcodec_free_context(&ctx);
        return;
    }
    // Not const, because the packet's data pointer is to mutable bytes.
    std::vector<uint8_t> g = xa_groups();
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    for (auto _ : state) {
        // The packet only borrows the vector's memory and has no buffer reference of its own, so
        // freeing the packet later leaves g alone.
        pkt->data = g.data();
        pkt->size = int(g.size());
        avcodec_send_packet(ctx, pkt);
        // Takes every frame until the decoder has no more to give, so that it is ready for the
        // next packet.
        while (avcodec_receive_frame(ctx, frame) == 0)
            benchmark::DoNotOptimize(frame->data[0]);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
}

// A cooked image of random sectors in a temporary file, removed at exit.
const std::string &bench_image()
{
    // Empty until a complete image exists. Callers test for that, and a call after a failure tries
    // again.
    static std::string path;
    if (!path.empty())
        return path;
    char tmpl[] = "/tmp/cdrom_bench.XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd < 0)
        return path;
    std::mt19937 rng(7);
    std::vector<uint8_t> data(size_t(4096) * 2048);
    for (auto &b : data)
        b = uint8_t(rng());
    // A short write counts as a failure, so path never names a truncated image.
    const bool ok = write(fd, data.data(), data.size()) == ssize_t(data.size());
    close(fd);
    if (!ok)
        return path;
    path = tmpl;
    // The lambda needs no capture because path is static. It is registered after path is set up,
    // so it runs before the string is destroyed.
    std::atexit([] { std::remove(path.c_str()); });
    return path;
}

void BM_image_read_sector(benchmark::State &state)
{
    PS1::ISOReader reader;
    if (bench_image().empty() || !reader.Open(bench_image())) {
        state.SkipWithError("no bench image");
        return;
    }
    uint8_t buf[2048];
    uint32_t lba = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(reader.ReadSector(lba, buf));
        // Wraps from 3999 to 0, inside the image's 4096 sectors.
        lba = (lba + 1) % 4000;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// Writes one of the drive's four byte registers. Register 0 selects the bank that decides what
// registers 1 to 3 mean, hence the bank selects between the accesses below.
void reg(uint32_t r, uint8_t v) { cdrom_write(0x1F801800u + r, v); }

// One stream sector: the drive reads it into the ring at its deadline, raises INT1, the guest
// acknowledges, asks for the data and takes its 512 words as DMA would.
void BM_sector_delivery_dma(benchmark::State &state)
{
    if (bench_image().empty()) {
        state.SkipWithError("no bench image");
        return;
    }
    cdrom_reset();
    cdrom_init(bench_image().c_str());
    cdrom_set_speed(0);
    cdrom_set_instant_rate(4096);
    reg(0, 0);
    // Minute, second and frame parameters must be queued before the command byte. With 75 frames a
    // second and a lead of 150, 00:02:00 is 2 * 75 - 150 = sector 0.
    reg(2, 0x00);
    reg(2, 0x02);
    reg(2, 0x00);
    reg(1, 0x02); // Setloc 00:02:00
    reg(0, 1);
    // In bank 1 this acknowledges the command's interrupt flags before the next command is sent.
    reg(3, 0x1F);
    reg(0, 0);
    reg(1, 0x06); // ReadN
    reg(0, 1);
    reg(3, 0x1F);
    uint64_t words = 0;
    for (auto _ : state) {
        for (int guard = 0; guard < 64; ++guard) {
            const uint32_t d = cdrom_cycles_to_irq(0xFFFFFFFFu);
            // Zero becomes 1 so that time still moves, and long waits are cut to 0x4000 cycles: a
            // deadline 0x9000 away takes steps of 0x4000, 0x4000 and 0x1000.
            const uint32_t step = d == 0 ? 1 : (d > 0x4000 ? 0x4000 : d);
            // The global cycle count and the drive move by the same step, so they agree on the
            // time.
            psx_cycle_count += step;
            cdrom_advance(step);
            reg(0, 1);
            if (cdrom_read(0x1F801803) & 7)
                break;
        }
        reg(3, 0x1F);
        reg(0, 0);
        // In bank 0, bit 7 requests the sector data, which the loop below then drains.
        reg(3, 0x80);
        while (cdrom_dma_ready()) {
            benchmark::DoNotOptimize(cdrom_dma_read());
            ++words;
        }
        // Restarts well before the image's last sector, 4095, with the timer paused so that the
        // seek commands are not counted.
        if (cdrom_get_delivered_lba() > 3900) {
            state.PauseTiming();
            reg(0, 0);
            reg(1, 0x09); // Pause, then read from the start again
            reg(0, 1);
            reg(3, 0x1F);
            reg(0, 0);
            reg(2, 0x00);
            reg(2, 0x02);
            reg(2, 0x00);
            reg(1, 0x02);
            reg(0, 1);
            reg(3, 0x1F);
            reg(0, 0);
            reg(1, 0x06);
            reg(0, 1);
            reg(3, 0x1F);
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    // A check on the work done: 512 words, or 2048 bytes, when every iteration drained one whole
    // sector. A lower figure means some passes ran out of guard steps or found less data.
    state.counters["words_per_sector"] = double(words) / double(state.iterations());
    cdrom_reset();
}

BENCHMARK(BM_xa_decode)->Arg(1)->Arg(0);
BENCHMARK(BM_ffmpeg_xa_decode)->Arg(1)->Arg(0);
BENCHMARK(BM_xa_decode_resample)->Arg(1)->Arg(0);
BENCHMARK(BM_image_read_sector);
BENCHMARK(BM_sector_delivery_dma);

} // namespace

// ADPCM decoding: against a decoder written here from the public description of the format (filter
// table and rounding), and against FFmpeg's PSX ADPCM decoder reading the same blocks from a VAG file;
// and a voice playing the last block of sound RAM and wrapping to the first, against the same decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "audio/spu_state.h"
#include "spu_test_support.h"

namespace {

// The public filter table: prediction weights in 1/64 units.
constexpr int kPublicFilters[5][2] = {{0, 0}, {60, 0}, {115, -52}, {98, -55}, {122, -60}};

// Reference decoder from the public format: each 4-bit sample is scaled by 2^(12 - shift), then the
// prediction from the two previous outputs is added. The documented rounding adds 32 before the
// arithmetic shift by 6; with round = false the prediction is truncated toward zero instead.
struct RefDecoder {
    bool round;
    int32_t s1 = 0, s2 = 0;
    void block(const uint8_t *b, std::vector<int16_t> &out)
    {
        const int shift = b[0] & 0xF;
        const int filter = b[0] >> 4;
        for (int i = 0; i < 28; ++i) {
            int nib = (b[2 + i / 2] >> ((i & 1) * 4)) & 0xF;
            if (nib >= 8)
                nib -= 16;
            const int32_t p = kPublicFilters[filter][0] * s1 + kPublicFilters[filter][1] * s2;
            int32_t s = ((nib * 4096) >> shift) + (round ? (p + 32) >> 6 : p / 64);
            s = s < -32768 ? -32768 : (s > 32767 ? 32767 : s);
            out.push_back(int16_t(s));
            s2 = s1;
            s1 = s;
        }
    }
};

struct Lcg {
    uint32_t x;
    uint32_t next()
    {
        x = x * 1664525u + 1013904223u;
        return x >> 8;
    }
};

// Random blocks: filters 0..4 and shifts lo..12 (shifts 13-15 and filters 5-7 are reserved).
std::vector<uint8_t> random_blocks(uint32_t seed, int count, int max_filter, int min_shift)
{
    Lcg r{seed};
    std::vector<uint8_t> d;
    for (int k = 0; k < count; ++k) {
        const int filter = int(r.next() % uint32_t(max_filter + 1));
        const int shift = min_shift + int(r.next() % uint32_t(13 - min_shift));
        d.push_back(uint8_t(filter << 4 | shift));
        d.push_back(0);
        for (int i = 0; i < 14; ++i)
            d.push_back(uint8_t(r.next()));
    }
    return d;
}

std::vector<int16_t> decode_ours(const std::vector<uint8_t> &d)
{
    std::vector<int16_t> out;
    int16_t s1 = 0, s2 = 0;
    int16_t buf[28];
    for (size_t k = 0; k + 16 <= d.size(); k += 16) {
        spu_decode_block(&d[k], &s1, &s2, buf);
        out.insert(out.end(), buf, buf + 28);
    }
    return out;
}

std::vector<int16_t> decode_ref(const std::vector<uint8_t> &d, bool round)
{
    RefDecoder ref{round};
    std::vector<int16_t> out;
    for (size_t k = 0; k + 16 <= d.size(); k += 16)
        ref.block(&d[k], out);
    return out;
}

void put_be32(std::vector<uint8_t> &v, size_t at, uint32_t x)
{
    v[at] = uint8_t(x >> 24);
    v[at + 1] = uint8_t(x >> 16);
    v[at + 2] = uint8_t(x >> 8);
    v[at + 3] = uint8_t(x);
}

// A mono VAG file: "VAGp", version 0x20, data size and sample rate (big-endian), a name, data at 0x30.
std::string write_vag(const std::string &name, const std::vector<uint8_t> &data)
{
    const std::string dir = std::string(VM_TEST_BINARY_DIR) + "/spu_adpcm_" + name;
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/tone.vag";
    std::vector<uint8_t> file(0x30, 0);
    file[0] = 'V', file[1] = 'A', file[2] = 'G', file[3] = 'p';
    put_be32(file, 4, 0x20);
    put_be32(file, 12, uint32_t(data.size()));
    put_be32(file, 16, 44100);
    std::snprintf(reinterpret_cast<char *>(&file[32]), 16, "velmorath");
    file.insert(file.end(), data.begin(), data.end());
    FILE *f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr) << path;
    if (f) {
        EXPECT_EQ(std::fwrite(file.data(), 1, file.size(), f), file.size());
        std::fclose(f);
    }
    return path;
}

// Decodes a VAG file with libavformat + libavcodec; empty on failure (err says why).
std::vector<int16_t> decode_ffmpeg(const std::string &path, std::string &err)
{
    std::vector<int16_t> out;
    AVFormatContext *fc = nullptr;
    if (avformat_open_input(&fc, path.c_str(), av_find_input_format("vag"), nullptr) < 0) {
        err = path + ": libavformat cannot open it as VAG";
        return out;
    }
    AVCodecContext *cc = nullptr;
    AVPacket *pkt = av_packet_alloc();
    AVFrame *fr = av_frame_alloc();
    const AVCodec *codec = nullptr;
    if (avformat_find_stream_info(fc, nullptr) < 0 || fc->nb_streams != 1 ||
        fc->streams[0]->codecpar->codec_id != AV_CODEC_ID_ADPCM_PSX) {
        err = path + ": not one PSX ADPCM stream";
    } else if (!(codec = avcodec_find_decoder(AV_CODEC_ID_ADPCM_PSX)) || !(cc = avcodec_alloc_context3(codec)) ||
               avcodec_parameters_to_context(cc, fc->streams[0]->codecpar) < 0 || avcodec_open2(cc, codec, nullptr) < 0) {
        err = "libavcodec: no PSX ADPCM decoder";
    } else {
        auto drain = [&] {
            while (avcodec_receive_frame(cc, fr) == 0) {
                if (fr->format == AV_SAMPLE_FMT_S16P || fr->format == AV_SAMPLE_FMT_S16) {
                    const int16_t *s = reinterpret_cast<const int16_t *>(fr->data[0]);
                    out.insert(out.end(), s, s + fr->nb_samples);
                } else {
                    err = "unexpected sample format";
                }
                av_frame_unref(fr);
            }
        };
        while (av_read_frame(fc, pkt) >= 0) {
            avcodec_send_packet(cc, pkt);
            av_packet_unref(pkt);
            drain();
        }
        avcodec_send_packet(cc, nullptr);
        drain();
    }
    av_frame_free(&fr);
    av_packet_free(&pkt);
    avcodec_free_context(&cc);
    avformat_close_input(&fc);
    return out;
}

size_t first_mismatch(const std::vector<int16_t> &a, const std::vector<int16_t> &b)
{
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (a[i] != b[i])
            return i;
    return a.size() == b.size() ? SIZE_MAX : std::min(a.size(), b.size());
}

} // namespace

// Every shift 0..12 with every filter, loud enough to clamp, and the predictor carried across blocks.
TEST(SpuAdpcm, MatchesThePublicFilterTableAndRounding)
{
    const std::vector<uint8_t> d = random_blocks(0x5eed, 4000, 4, 0);
    const std::vector<int16_t> ours = decode_ours(d);
    const std::vector<int16_t> ref = decode_ref(d, true);
    ASSERT_EQ(ours.size(), ref.size());
    const size_t at = first_mismatch(ours, ref);
    EXPECT_EQ(at, SIZE_MAX) << "sample " << at << " of block " << at / 28 << " header 0x" << std::hex
                            << int(d[at / 28 * 16]);
    int clamped = 0;
    for (int16_t s : ours)
        clamped += (s == 32767 || s == -32768);
    EXPECT_GT(clamped, 0) << "the data should reach the clamp";
}

// The header byte at the edges of its fields. Shifts 0..12 and filters 0..4 are the format's; the
// rest is reserved, and this decoder takes a shift of 13-15 as 12 and any header byte above 0x4F
// (filters 5-7, or bit 7 set) as filter 0. Each row decodes a block of every nibble value after a
// block that leaves a large predictor, and a predicted block after it, so that the filter, the shift
// and the carried predictor all show; the expected samples are the reference decoder's on the same
// data with the header the row names.
TEST(SpuAdpcm, ReservedHeaderValues)
{
    struct Row {
        const char *name;
        uint8_t header, as;
    } rows[] = {
        {"filter 0 shift 0", 0x00, 0x00},
        {"filter 3 shift 11", 0x3B, 0x3B},
        {"shift 12, the last defined", 0x0C, 0x0C},
        {"shift 13", 0x0D, 0x0C},
        {"shift 14", 0x0E, 0x0C},
        {"shift 15", 0x0F, 0x0C},
        {"filter 4 shift 0", 0x40, 0x40},
        {"filter 4 shift 12", 0x4C, 0x4C},
        {"filter 4 shift 13", 0x4D, 0x4C},
        {"filter 4 shift 15", 0x4F, 0x4C},
        {"filter 5 shift 0", 0x50, 0x00},
        {"filter 5", 0x52, 0x02},
        {"filter 6 shift 11", 0x6B, 0x0B},
        {"filter 7 shift 14", 0x7E, 0x0C},
        {"bit 7, filter bits 0", 0x80, 0x00},
        {"bit 7, filter bits 1", 0x93, 0x03},
        {"bit 7, filter bits 4", 0xC7, 0x07},
        {"all bits", 0xFF, 0x0C},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<uint8_t> d(48, 0);
        // Block 0: filter 0, shift 0, ending on nibbles 5 and -7, so the predictor is (-28672, 20480).
        for (int i = 2; i < 16; ++i)
            d[size_t(i)] = uint8_t(0x31 * i);
        d[15] = 0x95;
        // Block 1: the header under test over every nibble value, low nibble first.
        d[16] = r.header;
        for (int i = 0; i < 14; ++i)
            d[size_t(18 + i)] = uint8_t(((2 * i + 1) & 15) << 4 | ((2 * i) & 15));
        // Block 2: filter 3, shift 6.
        d[32] = 0x36;
        for (int i = 0; i < 14; ++i)
            d[size_t(34 + i)] = uint8_t(0x5B * (i + 3));
        std::vector<uint8_t> want = d;
        want[16] = r.as;
        const std::vector<int16_t> ours = decode_ours(d);
        const std::vector<int16_t> ref = decode_ref(want, true);
        ASSERT_EQ(ours.size(), ref.size());
        const size_t at = first_mismatch(ours, ref);
        EXPECT_EQ(at, SIZE_MAX) << "sample " << at << " of block " << at / 28;
    }
}

// Filter 0 has no prediction, so FFmpeg and we must agree sample for sample.
TEST(SpuAdpcm, EqualsFfmpegWithoutPrediction)
{
    const std::vector<uint8_t> d = random_blocks(0xf11e, 600, 0, 0);
    std::string err;
    const std::vector<int16_t> ff = decode_ffmpeg(write_vag("filter0", d), err);
    ASSERT_TRUE(err.empty()) << err;
    const std::vector<int16_t> ours = decode_ours(d);
    ASSERT_EQ(ff.size(), ours.size());
    const size_t at = first_mismatch(ours, ff);
    EXPECT_EQ(at, SIZE_MAX) << "sample " << at;
}

// With prediction the two decoders round differently: FFmpeg truncates the prediction toward zero,
// the console rounds it ((p + 32) >> 6). FFmpeg equals the public table with truncation exactly; we
// equal it with rounding exactly; the outputs differ, but only by what the rounding accumulates.
TEST(SpuAdpcm, FfmpegDiffersOnlyInPredictionRounding)
{
    // Shifts 6..12 keep every filter's output off the clamp, where FFmpeg's history is not clamped.
    const std::vector<uint8_t> d = random_blocks(0xadc0, 1500, 4, 6);
    std::string err;
    const std::vector<int16_t> ff = decode_ffmpeg(write_vag("predicted", d), err);
    ASSERT_TRUE(err.empty()) << err;
    const std::vector<int16_t> ours = decode_ours(d);
    ASSERT_EQ(ff.size(), ours.size());
    for (int16_t s : ours)
        ASSERT_TRUE(s > -32768 && s < 32767) << "data reached the clamp";

    const size_t trunc_at = first_mismatch(ff, decode_ref(d, false));
    EXPECT_EQ(trunc_at, SIZE_MAX) << "FFmpeg vs the public table with truncation, sample " << trunc_at;
    EXPECT_EQ(first_mismatch(ours, decode_ref(d, true)), SIZE_MAX);

    int differ = 0, worst = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
        const int diff = std::abs(int(ours[i]) - int(ff[i]));
        differ += diff != 0;
        worst = std::max(worst, diff);
    }
    EXPECT_GT(differ, 0) << "the rounding difference should show";
    EXPECT_LT(worst, 256) << "beyond what rounding can accumulate through the filters";
    RecordProperty("samples_differing", differ);
    RecordProperty("largest_difference", worst);
}

namespace {

// The voice's four-point Gaussian interpolation at phase 0, where a pitch of 0x1000 keeps it, on the
// public table: (gauss[0xFF] x s[k-3] + gauss[0x1FF] x s[k-2] + gauss[0x100] x s[k-1] + gauss[0] x
// s[k]) >> 15, with 0 before the first sample.
int32_t interpolated(const std::vector<int16_t> &s, size_t k)
{
    auto at = [&](size_t back) { return k >= back ? int32_t(s[k - back]) : 0; };
    return (spu_gauss_table[0xFF] * at(3) + spu_gauss_table[0x1FF] * at(2) + spu_gauss_table[0x100] * at(1) +
            spu_gauss_table[0] * at(0)) >> 15;
}

} // namespace

// A voice playing into the last block of sound RAM (0x7FFF0) and on, with the loop and end flags
// there: after the last block the voice's address wraps to 0, unless the block ends a loop. The
// voice-1 capture (the voice's sample after the envelope, before any volume) must be the reference
// decoder's samples, block after block in the order the flags give and with the predictor carried
// across the wrap, through the interpolation, at full envelope (from the fourth sample:
// attack rate 0 adds 14,336 a sample). The voice keys on once the capture position has passed the
// first block, which the CD capture overwrites in the first 8 samples of every 512.
TEST(SpuAdpcm, LastBlockOfSoundRamAndTheWrap)
{
    constexpr uint32_t kA = 0x7FFD0, kB = 0x7FFE0, kLast = 0x7FFF0, kFirst = 0x00000;
    const struct Row {
        const char *name;
        uint8_t last_flags, first_flags;
        uint32_t repeat;             // repeat address written before key-on
        std::vector<uint32_t> order; // the blocks played
        bool stops;                  // the voice ends after them
        uint16_t repeat_reg;         // the repeat register once the last block is fetched
    } rows[] = {
        {"no flags: on to 0, which ends the voice", 0, FLAG_LOOP_END, 0, {kA, kB, kLast, kFirst}, true, 0},
        {"loop start: 0 repeats it", FLAG_LOOP_START, FLAG_LOOP_END | FLAG_REPEAT, 0,
         {kA, kB, kLast, kFirst, kLast, kFirst}, false, kLast / 8},
        {"loop end with repeat: back to the repeat address", FLAG_LOOP_END | FLAG_REPEAT, 0, kA,
         {kA, kB, kLast, kA, kB, kLast}, false, kA / 8},
        {"loop end: the voice ends there", FLAG_LOOP_END, 0, 0, {kA, kB, kLast}, true, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        std::map<uint32_t, std::vector<uint8_t>> blocks;
        const std::vector<uint8_t> data = random_blocks(0x1a57, 4, 4, 0);
        const uint32_t laid[4] = {kA, kB, kLast, kFirst};
        for (size_t i = 0; i < 4; ++i)
            blocks[laid[i]].assign(data.begin() + long(16 * i), data.begin() + long(16 * (i + 1)));
        blocks[kLast][1] = r.last_flags;
        blocks[kFirst][1] = r.first_flags;

        spu_test_reset();
        reg_w(kCtrl, kCtrlEnable);
        SpuGlobalState g;
        for (int n = 0; n < 8; ++n)
            run_samples(1);
        spu_get_global_state(&g);
        ASSERT_EQ(g.capture_pos, 16u);
        for (const auto &[addr, bytes] : blocks)
            upload(addr, bytes);
        voice_w(1, VR_PITCH, 0x1000);
        voice_w(1, VR_START, kA / 8);
        voice_w(1, VR_REPEAT, r.repeat / 8);
        voice_w(1, VR_ADSR1, 0x00FF); // attack rate 0, sustain held at 0x7FFF
        voice_w(1, VR_ADSR2, 0x1FC0);
        reg_w(kKonLo, 1u << 1);

        RefDecoder ref{true};
        std::vector<int16_t> want;
        for (uint32_t addr : r.order)
            ref.block(blocks[addr].data(), want);
        const size_t played = want.size();
        const size_t total = played + (r.stops ? 28 : 0);
        ASSERT_LE(16 + 2 * total, 0x400u) << "the capture area would wrap";

        // The last block is fetched at the start of the third block's 28 samples.
        run_samples(2 * 28 + 1);
        SpuVoiceState st;
        spu_get_voice_state(1, &st);
        EXPECT_EQ(st.cur_addr, 0u) << "the address after the last block";
        EXPECT_EQ(voice_r(1, VR_REPEAT), r.repeat_reg);
        EXPECT_EQ((reg_r(kEndxLo) >> 1) & 1, (r.last_flags & FLAG_LOOP_END) ? 1 : 0) << "end flag at the last block";
        run_samples(total - (2 * 28 + 1));
        EXPECT_EQ(reg_r(kEndxLo) & 2, 2) << "end flag by the end";
        spu_get_voice_state(1, &st);
        EXPECT_EQ(st.on, r.stops ? 0 : 1);

        std::vector<uint8_t> cap(2 * total);
        spu_ram_peek(0x800 + 16, cap.data(), uint32_t(cap.size()));
        for (size_t k = 3; k < total; ++k) {
            const int32_t got = int16_t(cap[2 * k] | cap[2 * k + 1] << 8);
            const int32_t expect = k < played ? std::clamp((interpolated(want, k) * 0x7FFF) >> 15, -0x8000, 0x7FFF) : 0;
            ASSERT_EQ(got, expect) << "voice sample " << k << ", block " << k / 28 << " of the order";
        }
    }
}

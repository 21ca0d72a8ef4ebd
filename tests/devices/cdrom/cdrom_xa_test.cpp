// XA-ADPCM: our decoder against FFmpeg's XA ADPCM decoder (libavcodec, run by the fixture step on
// the same sectors), and the drive streaming a disc of interleaved XA channels: the filtered
// channel decoded into 2,352 frames (37,800 Hz stereo) or 9,408 frames (18,900 Hz mono) at
// 44,100 Hz, the other channel neither decoded nor delivered, data sectors delivered around them,
// and the end-of-file sector answered with INT4.
#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "cdrom_harness.h"
#include "devices/cdrom/cdrom_xa.h"

namespace {

using cdrom_test::Drive;
using cdrom_test::file_bytes;
using cdrom_test::fixture;
using cdrom_test::g_audio;
using Bytes = std::vector<uint8_t>;
using Samples = std::vector<int16_t>;

constexpr size_t kRaw = 2352;

Samples s16(const std::string &path)
{
    const Bytes b = file_bytes(path);
    Samples v(b.size() / 2);
    std::memcpy(v.data(), b.data(), v.size() * 2);
    return v;
}

// Linear interpolation to 44,100 Hz as the drive does it, applied to the reference samples.
Samples to_44100(const int16_t *in, int frames, int rate)
{
    Samples out;
    int i = 0, phase = 0;
    while (out.size() / 2 < 9408) {
        const int j = i + 1 < frames ? i + 1 : frames - 1;
        for (int ch = 0; ch < 2; ++ch)
            out.push_back(int16_t(in[2 * i + ch] + int64_t(in[2 * j + ch] - in[2 * i + ch]) * phase / 44100));
        phase += rate;
        if (phase >= 44100) {
            phase -= 44100;
            ++i;
        }
        if (i >= frames)
            break;
    }
    return out;
}

// Largest difference between two sample runs of equal length; -1 when the lengths differ.
int max_diff(const Samples &a, const Samples &b)
{
    if (a.size() != b.size())
        return -1;
    int d = 0;
    for (size_t i = 0; i < a.size(); ++i)
        d = std::max(d, std::abs(int(a[i]) - int(b[i])));
    return d;
}

std::vector<int32_t> layout(const std::string &key)
{
    std::ifstream f(fixture("xa_layout.txt"));
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string name;
        in >> name;
        if (name != key)
            continue;
        std::vector<int32_t> v;
        for (int32_t x; in >> x;)
            v.push_back(x);
        return v;
    }
    return {};
}

TEST(XaDecode, MatchesFfmpegsDecoder)
{
    struct Row {
        const char *what;
        const char *sectors, *reference;
        bool stereo;
        int frames;
    };
    const Row rows[] = {
        {"37,800 Hz stereo", "xa_stereo.bin", "xa_stereo.s16", true, 2016},
        {"18,900 Hz mono", "xa_mono.bin", "xa_mono.s16", false, 4032},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const Bytes raw = file_bytes(fixture(row.sectors));
        const Samples ref = s16(fixture(row.reference));
        const size_t sectors = raw.size() / kRaw;
        ASSERT_EQ(sectors, 6u);
        const size_t per_sector = size_t(row.frames) * (row.stereo ? 2 : 1);
        ASSERT_EQ(ref.size(), sectors * per_sector) << "FFmpeg's sample count";
        int32_t hist[2][2] = {};
        Samples out(2 * kXaMonoSamples);
        for (size_t s = 0; s < sectors; ++s) {
            SCOPED_TRACE(s);
            ASSERT_EQ(cdrom_xa_decode(raw.data() + s * kRaw + 24, row.stereo, hist, out.data()), row.frames);
            Samples want(ref.begin() + long(s * per_sector), ref.begin() + long((s + 1) * per_sector));
            Samples got;
            for (int f = 0; f < row.frames; ++f) {
                got.push_back(out[size_t(2 * f)]);
                if (row.stereo)
                    got.push_back(out[size_t(2 * f + 1)]);
                else
                    EXPECT_EQ(out[size_t(2 * f + 1)], out[size_t(2 * f)]) << "mono goes to both channels";
            }
            EXPECT_LE(max_diff(got, want), 1);
        }
    }
}

// The format's rule written out sample by sample: the nibble sign-extended and shifted left by
// 12 - range (0 for ranges 13 to 15), plus (newest * K0 + older * K1 + 32) >> 6 of the unit's filter,
// clamped to 16 bits; units of a stereo pair alternate channels, mono units follow one another.
void reference_decode(const uint8_t *groups, bool stereo, int32_t hist[2][2], int16_t *out)
{
    static const int32_t k0[4] = {0, 60, 115, 98}, k1[4] = {0, 0, -52, -55};
    int frame = 0;
    for (int g = 0; g < 18; ++g) {
        const uint8_t *group = groups + g * 128;
        for (int unit = 0; unit < 8; ++unit) {
            const uint8_t header = group[4 + unit];
            const int shift = std::max(0, 12 - (header & 0x0F));
            const int filter = (header >> 4) & 3;
            const int ch = stereo ? unit & 1 : 0;
            const int base = stereo ? frame + (unit / 2) * 28 : frame + unit * 28;
            for (int k = 0; k < 28; ++k) {
                const int byte = group[16 + unit / 2 + 4 * k];
                int nibble = (unit & 1) ? byte >> 4 : byte & 0x0F;
                if (nibble >= 8)
                    nibble -= 16;
                const int32_t v = nibble * (1 << shift) +
                                  ((hist[ch][0] * k0[filter] + hist[ch][1] * k1[filter] + 32) >> 6);
                const int16_t s = int16_t(std::clamp(v, -32768, 32767));
                hist[ch][1] = hist[ch][0];
                hist[ch][0] = s;
                out[2 * (base + k) + ch] = s;
                if (!stereo)
                    out[2 * (base + k) + 1] = s;
            }
        }
        frame += stereo ? 112 : 224;
    }
}

// Sectors of random bytes (every range 0 to 15, every filter, many samples clamped), the history
// carried from sector to sector: every sample and the history equal the format's rule exactly.
TEST(XaDecode, EverySampleFollowsTheFormatsRule)
{
    struct Row {
        const char *what;
        bool stereo;
        bool small_ranges; // ranges 0 to 12 only, as encoders write them
        int frames;
    };
    const Row rows[] = {
        {"stereo, any header", true, false, 2016},
        {"stereo, ranges 0 to 12", true, true, 2016},
        {"mono, any header", false, false, 4032},
        {"mono, ranges 0 to 12", false, true, 4032},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        uint32_t seed = 12345;
        const auto next = [&seed] {
            seed = seed * 1103515245u + 12345u;
            return uint8_t(seed >> 16);
        };
        int32_t hist[2][2] = {}, want_hist[2][2] = {};
        Samples got(2 * kXaMonoSamples), want(2 * kXaMonoSamples);
        Bytes groups(kXaGroupsBytes);
        int clamped = 0;
        for (int sector = 0; sector < 64; ++sector) {
            SCOPED_TRACE(sector);
            for (uint8_t &b : groups)
                b = next();
            if (row.small_ranges) {
                for (int g = 0; g < 18; ++g)
                    for (int u = 0; u < 8; ++u)
                        groups[size_t(g * 128 + 4 + u)] = uint8_t((next() & 0x30) | (next() % 13));
            }
            ASSERT_EQ(cdrom_xa_decode(groups.data(), row.stereo, hist, got.data()), row.frames);
            reference_decode(groups.data(), row.stereo, want_hist, want.data());
            for (int i = 0; i < 2 * row.frames; ++i) {
                ASSERT_EQ(got[size_t(i)], want[size_t(i)]) << "sample " << i / 2 << (i & 1 ? " right" : " left");
                clamped += std::abs(int(want[size_t(i)])) >= 32767;
            }
            ASSERT_EQ(std::memcmp(hist, want_hist, sizeof hist), 0) << "history";
        }
        EXPECT_GT(clamped, 0) << "no sample reached the clamp";
    }
}

class XaStream : public Drive {
protected:
    struct Event {
        uint8_t flag;
        int32_t lba;
        Bytes data;
    };

    void SetUp() override
    {
        Drive::SetUp();
        mount(fixture("xa.bin"));
    }

    // Streams the whole disc with the given mode and filter; returns the interrupts in order.
    std::vector<Event> stream(uint8_t mode, uint8_t file, uint8_t channel)
    {
        g_audio = cdrom_test::AudioRecorder{};
        ask(0x0E, {mode});
        ask(0x0D, {file, channel});
        setloc(0);
        ask(0x06);
        std::vector<Event> events;
        // Until the last data sector's INT1, or no interrupt comes; the drive may have streamed before.
        for (int i = 0; i < 40; ++i) {
            const uint8_t f = run_until_flag(20000000);
            if (f == 0)
                break;
            Event e{f, cdrom_get_delivered_lba(), {}};
            response();
            ack();
            if (f == 1) {
                w(0, 0);
                w(3, 0x80);
                while (cdrom_dma_ready())
                    for (int k = 0, word = int(cdrom_dma_read()); k < 4; ++k)
                        e.data.push_back(uint8_t(word >> (8 * k)));
            }
            events.push_back(e);
            if (f == 1 && e.lba >= 19)
                break;
        }
        ask(0x09);
        next(5000000);
        return events;
    }

    // The drive's pushes against FFmpeg's samples of the same sectors, resampled.
    void expect_audio(const char *reference, bool stereo, int frames, int rate, int want_out)
    {
        const Samples ref = s16(fixture(reference));
        ASSERT_EQ(g_audio.pushes, std::vector<int>(6, want_out));
        size_t at = 0;
        for (size_t s = 0; s < 6; ++s) {
            SCOPED_TRACE(s);
            Samples frames_in;
            for (int f = 0; f < frames; ++f) {
                const size_t k = s * size_t(frames) * (stereo ? 2 : 1) + size_t(f) * (stereo ? 2 : 1);
                frames_in.push_back(ref[k]);
                frames_in.push_back(stereo ? ref[k + 1] : ref[k]);
            }
            const Samples want = to_44100(frames_in.data(), frames, rate);
            ASSERT_EQ(want.size(), size_t(2 * want_out));
            const Samples got(g_audio.frames.begin() + long(at), g_audio.frames.begin() + long(at + want.size()));
            EXPECT_LE(max_diff(got, want), 1);
            at += want.size();
        }
    }
};

TEST_F(XaStream, FilteredStereoChannelIsDecodedAndTheOtherDropped)
{
    const std::vector<Event> ev = stream(0x48, 1, 0);
    std::vector<int32_t> data_lbas;
    int int4 = 0;
    for (const Event &e : ev) {
        if (e.flag == 1) {
            data_lbas.push_back(e.lba);
            const uint8_t fill = e.lba < 4 ? uint8_t(e.lba + 1) : uint8_t(0x40 + e.lba - 16);
            EXPECT_EQ(e.data, Bytes(2048, fill)) << "data sector " << e.lba;
        } else if (e.flag == 4) {
            int4++;
            EXPECT_EQ(e.lba, layout("eof")[0]);
        }
    }
    EXPECT_EQ(data_lbas, layout("data")) << "only data sectors raise INT1";
    EXPECT_EQ(int4, 1) << "the end-of-file sector of the filtered channel";
    expect_audio("xa_stereo.s16", true, 2016, 37800, 2352);

    const CdromSectorRecord *h = nullptr;
    const uint64_t n = cdrom_debug_get_sector_history(&h);
    ASSERT_NE(h, nullptr);
    int mono_seen = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const CdromSectorRecord &r = h[i % kCdromSectorHistorySize];
        for (int32_t lba : layout("mono")) {
            if (r.lba != lba)
                continue;
            mono_seen++;
            EXPECT_EQ(r.delivered, 0) << lba;
            EXPECT_EQ(r.xa, 0) << lba;
        }
    }
    EXPECT_EQ(mono_seen, 6);
    EXPECT_EQ(cdrom_xa_stream_active(), 0) << "Pause reset the decoder";
}

TEST_F(XaStream, MonoChannelGivesTheLargestSectorOutput)
{
    stream(0x48, 1, 1);
    expect_audio("xa_mono.s16", false, 4032, 18900, 9408);
}

TEST_F(XaStream, WithoutTheFilterBothChannelsPlay)
{
    stream(0x40, 0, 0);
    std::vector<int> want;
    for (int i = 0; i < 6; ++i) {
        want.push_back(2352);
        want.push_back(9408);
    }
    EXPECT_EQ(g_audio.pushes, want);
}

// The end-of-file bit of a real-time audio sector answers with INT4 (and, with auto-pause, stops the
// read) only for the stream the filter selects: the disc's one end-of-file sector is the stereo
// stream's (file 1, channel 0), so a filter on channel 1 of file 1 or on channel 0 of file 2 must read
// on through it as if it were not there. Without the filter every end of file counts.
TEST_F(XaStream, EndOfFileCountsOnlyForTheFilteredStream)
{
    const std::vector<int32_t> all_data = layout("data");
    const std::vector<int32_t> first_data(all_data.begin(), all_data.begin() + 4);
    std::vector<int> both;
    for (int i = 0; i < 6; ++i) {
        both.push_back(2352);
        both.push_back(9408);
    }
    const std::vector<int> both_to_eof(both.begin(), both.end() - 1);
    struct Row {
        const char *what;
        uint8_t mode, file, channel;
        int int4;                          // INT4s, each at the end-of-file sector
        const std::vector<int32_t> *data;  // the data sectors that raised INT1
        std::vector<int> pushes;           // XA sectors pushed to the SPU, by frame count
    };
    const Row rows[] = {
        {"the filtered stream's own end of file", 0x48, 1, 0, 1, &all_data, std::vector<int>(6, 2352)},
        {"another channel's end of file", 0x48, 1, 1, 0, &all_data, std::vector<int>(6, 9408)},
        {"another file's end of file", 0x48, 2, 0, 0, &all_data, {}},
        {"auto-pause: the filtered stream's own end of file stops the read", 0x4A, 1, 0, 1, &first_data,
         std::vector<int>(6, 2352)},
        {"auto-pause: another channel's end of file", 0x4A, 1, 1, 0, &all_data, std::vector<int>(6, 9408)},
        {"auto-pause: another file's end of file", 0x4A, 2, 0, 0, &all_data, {}},
        {"no filter: any end of file", 0x40, 2, 1, 1, &all_data, both},
        {"no filter, auto-pause: any end of file stops the read", 0x42, 2, 1, 1, &first_data, both_to_eof},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::vector<Event> ev = stream(row.mode, row.file, row.channel);
        std::vector<int32_t> data_lbas;
        int int4 = 0;
        for (const Event &e : ev) {
            if (e.flag == 1)
                data_lbas.push_back(e.lba);
            if (e.flag != 4)
                continue;
            int4++;
            EXPECT_EQ(e.lba, layout("eof")[0]);
        }
        EXPECT_EQ(int4, row.int4);
        EXPECT_EQ(data_lbas, *row.data);
        EXPECT_EQ(g_audio.pushes, row.pushes);
    }
}

TEST_F(XaStream, VolumeMatrixMixesTheChannels)
{
    // Left to both sides at half volume, right dropped.
    w(0, 2);
    w(2, 0x40); // left to left
    w(3, 0x40); // left to right
    w(0, 3);
    w(1, 0x00); // right to right
    w(2, 0x00); // right to left
    w(3, 0x20); // apply
    stream(0x48, 1, 0);
    ASSERT_EQ(g_audio.pushes.size(), 6u);
    const Samples ref = s16(fixture("xa_stereo.s16"));
    const Samples want = to_44100(ref.data(), 2016, 37800);
    for (size_t f = 0; f < 2352; ++f) {
        const int half = (int(want[2 * f]) * 0x40) >> 7;
        ASSERT_LE(std::abs(g_audio.frames[2 * f] - half), 1) << f;
        ASSERT_LE(std::abs(g_audio.frames[2 * f + 1] - half), 1) << f;
    }
}

} // namespace

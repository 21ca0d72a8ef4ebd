// The audio trace: tap counters, the event ring and its statistics, and the WAV dump read back by
// python's wave module (tests/audio/wav_read.py). A dump that cannot be finished leaves no file.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "audio/audio_trace.h"
#include "audio_test_support.h"

namespace fs = std::filesystem;

namespace {

using audiotest::scratch_dir;

// Runs the reader over each (file, frames) request in one python process; one line per request
// ("error: ..." when the reader refused that file), or nothing when python could not run.
std::vector<std::string> read_wavs(const std::vector<std::pair<fs::path, std::vector<uint64_t>>> &requests)
{
    std::string cmd = std::string(VM_PYTHON3) + " " VM_TEST_SOURCE_DIR "/wav_read.py";
    for (const auto &[path, frames] : requests) {
        // Each request becomes one shell argument in single quotes, 'path@0,999', so a path must
        // not contain a single quote.
        cmd += " '" + path.string() + "@";
        for (size_t i = 0; i < frames.size(); ++i)
            cmd += (i ? "," : "") + std::to_string(frames[i]);
        cmd += "'";
    }
    bool ok = false;
    const std::string out = audiotest::run_command(cmd, &ok);
    std::vector<std::string> lines;
    // Output from a run that failed is dropped whole, so callers notice the failure by the number
    // of lines.
    if (!ok)
        return lines;
    size_t at = 0;
    while (at < out.size()) {
        // A newline at the very end adds no empty line, and a last line without one is still kept:
        // "a\nb\n" and "a\nb" both give two lines.
        const size_t nl = out.find('\n', at);
        lines.push_back(out.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
        at = nl == std::string::npos ? out.size() : nl + 1;
    }
    return lines;
}

std::string read_wav(const fs::path &path, const std::vector<uint64_t> &frames)
{
    const std::vector<std::string> lines = read_wavs({{path, frames}});
    // Standard error is joined to the output, so a stray warning makes more than one line and
    // yields "", which matches no expected text.
    return lines.size() == 1 ? lines[0] : "";
}

// Frame i carries its own number: left the low 15 bits, right the next 15, so a reader can tell
// exactly which frames were written.
void record_numbered(int32_t tap, uint64_t from, uint64_t n)
{
    // Room for 65,536 stereo frames, reused for each call: 5,000,000 frames go in as 76 full
    // blocks and a last one of 19,264.
    std::vector<int16_t> buf(2 * 65536);
    while (n > 0) {
        const uint64_t k = std::min<uint64_t>(n, 65536);
        for (uint64_t i = 0; i < k; ++i) {
            // Fifteen bits a side keep both samples non-negative and the numbers distinct up to
            // 2^30 frames. Frame 4,999,999 becomes left 19263, right 152, since 152 x 32768 +
            // 19263 = 4,999,999.
            buf[2 * i] = int16_t((from + i) & 0x7FFF);
            buf[2 * i + 1] = int16_t(((from + i) >> 15) & 0x7FFF);
        }
        audio_trace_pcm(tap, buf.data(), int32_t(k));
        from += k;
        n -= k;
    }
}

// Must split the number exactly as record_numbered does; the result is "left right", as in the
// reader's lines.
std::string frame_text(uint64_t i) { return std::to_string(i & 0x7FFF) + " " + std::to_string((i >> 15) & 0x7FFF); }

TEST(AudioTrace, DumpOfAWrappedTapHoldsTheNewestFramesAtTheTapRate)
{
    audio_trace_init();
    EXPECT_TRUE(audio_trace_arm()); // its rings store only while armed
    const uint64_t total = 5000000;
    record_numbered(1, 0, total);
    ASSERT_EQ(audio_trace_tap_total(1), total);
    // Differs from the default of 44,100, so a header that ignored the tap's own rate would not
    // match.
    audio_trace_set_tap_rate(1, 37800);
    const fs::path dir = scratch_dir();
    // The tap counts all 5,000,000 frames but holds only the last kAudioTraceTapFrames, so this is
    // the number of the first frame still there.
    const uint64_t oldest = total - kAudioTraceTapFrames;
    struct Row {
        const char *name;
        int64_t start, count;
        uint64_t first, frames;
    } rows[] = {
        {"start -1, count 0: all held", -1, 0, oldest, kAudioTraceTapFrames},
        {"start 0 is raised to the oldest held", 0, 0, oldest, kAudioTraceTapFrames},
        {"start inside, count 1000", 4900000, 1000, 4900000, 1000},
        {"count past the end takes what is there", 4999990, 50, 4999990, 10},
        {"the newest frame alone", 4999999, 0, 4999999, 1},
    };
    std::vector<std::pair<fs::path, std::vector<uint64_t>>> requests;
    for (const Row &r : rows) {
        const fs::path path = dir / ("dump" + std::to_string(requests.size()) + ".wav");
        ASSERT_EQ(audio_trace_dump_wav(1, path.c_str(), r.start, r.count), int64_t(r.frames)) << r.name;
        // A 44-byte WAV header, then 4 bytes a frame: two channels of 16 bits.
        EXPECT_EQ(fs::file_size(path), 44 + 4 * r.frames) << r.name;
        // These indexes count from the start of the file, not of the tap. A one-frame dump asks
        // for index 0 twice, and the expected line repeats that frame to match.
        requests.push_back({path, {0, r.frames - 1}});
    }
    const std::vector<std::string> lines = read_wavs(requests);
    // Stops here if python failed, because the loop below pairs line i with row i.
    ASSERT_EQ(lines.size(), std::size(rows));
    for (size_t i = 0; i < lines.size(); ++i) {
        const Row &r = rows[i];
        // For the row starting at 4,900,000 the line ends "37800 1000 17568 149 18567 149": rate,
        // frame count, first frame, last frame.
        const std::string want = "2 2 37800 " + std::to_string(r.frames) + " " + frame_text(r.first) + " " +
                                 frame_text(r.first + r.frames - 1);
        EXPECT_EQ(lines[i], want) << r.name;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), std::ssize(rows))
        << "no temporary left";
}

TEST(AudioTrace, DumpRefusesWhatItCannotWrite)
{
    audio_trace_init();
    EXPECT_TRUE(audio_trace_arm()); // its rings store only while armed
    const fs::path dir = scratch_dir();
    const std::string p = (dir / "x.wav").string();
    EXPECT_EQ(audio_trace_dump_wav(0, p.c_str(), -1, 0), -1) << "no frames yet";
    // Frames 0 to 99 now exist, so a start of 100 is the first one out of range.
    record_numbered(0, 0, 100);
    EXPECT_EQ(audio_trace_dump_wav(0, p.c_str(), 100, 0), -1) << "start equal to the total";
    EXPECT_EQ(audio_trace_dump_wav(0, p.c_str(), 5000, 0), -1) << "start past the total";
    EXPECT_EQ(audio_trace_dump_wav(4, p.c_str(), -1, 0), -1) << "tap 4";
    EXPECT_EQ(audio_trace_dump_wav(-1, p.c_str(), -1, 0), -1) << "tap -1";
    EXPECT_EQ(audio_trace_dump_wav(0, "", -1, 0), -1);
    EXPECT_EQ(audio_trace_dump_wav(0, nullptr, -1, 0), -1);
    const std::string missing = (dir / "no-such-folder" / "x.wav").string();
    EXPECT_EQ(audio_trace_dump_wav(0, missing.c_str(), -1, 0), -1);
    EXPECT_FALSE(fs::exists(p));
    // Counting entries also catches a temporary left under another name, which the check on x.wav
    // would miss.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 0);
}

// In a child process: a dump of all 200,000 frames under a file-size limit; exits 0 when the dump
// reported the failure.
[[noreturn]] void dump_under_size_limit(const fs::path &path, rlim_t bytes)
{
    // By default this signal kills the process at the limit. Ignored, it lets the write fail with
    // an error that the dump can report.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit lim{bytes, bytes};
    setrlimit(RLIMIT_FSIZE, &lim);
    const int64_t r = audio_trace_dump_wav(0, path.c_str(), -1, 0);
    // The parent sees only the exit code, so the dump's result is turned into one here.
    std::exit(r == -1 ? 0 : 1);
}

TEST(AudioTrace, ADumpCutShortLeavesNoFileAndKeepsTheEarlierOne)
{
    audio_trace_init();
    EXPECT_TRUE(audio_trace_arm()); // its rings store only while armed
    // All frames take 800,044 bytes as a WAV, far over the 65,536 allowed to the child, while the
    // first dump of 1000 frames needs only 4,044.
    record_numbered(0, 0, 200000);
    const fs::path dir = scratch_dir();
    const fs::path path = dir / "dump.wav";
    ASSERT_EQ(audio_trace_dump_wav(0, path.c_str(), -1, 1000), 1000);
    const auto good_size = fs::file_size(path);
    // A file-size limit stops the write part-way, as a full disk would.
    EXPECT_EXIT(dump_under_size_limit(path, 64 * 1024), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(fs::file_size(path), good_size) << "the earlier dump is untouched";
    // The size alone would not show overwritten contents, so the header and first frame are read
    // back too.
    EXPECT_EQ(read_wav(path, {0}), "2 2 44100 1000 " + frame_text(0));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "no partial file left";
}

TEST(AudioTrace, TapCountersSeparateSilenceQuietAndLoudFrames)
{
    audio_trace_init();
    EXPECT_TRUE(audio_trace_arm()); // its rings store only while armed
    // Six left/right pairs. Only the first is all zero, which leaves 5 nonzero; 257, -257 and
    // -32768 make 3 loud. The peak is a magnitude, 32768, one more than an int16_t can hold.
    const int16_t frames[] = {0, 0, 256, 0, 0, -256, 257, 0, 0, -257, -32768, 5};
    audio_trace_pcm(3, frames, 6);
    AudioTraceStats st;
    audio_trace_get_stats(&st);
    EXPECT_EQ(st.frames[3], 6u);
    EXPECT_EQ(st.nonzero[3], 5u);
    EXPECT_EQ(st.loud[3], 3u) << "256 is not loud, 257 is";
    EXPECT_EQ(st.peak[3], 32768);
    // An unknown tap, a count of 0 and a null buffer must each leave the counters as they were.
    audio_trace_pcm(4, frames, 6);
    audio_trace_pcm(3, frames, 0);
    audio_trace_pcm(3, nullptr, 6);
    audio_trace_get_stats(&st);
    EXPECT_EQ(st.frames[3], 6u);
    EXPECT_EQ(audio_trace_tap_total(4), 0u);
    EXPECT_EQ(audio_trace_tap_rate(7), 44100);
    EXPECT_EQ(audio_trace_tap_rate(-1), 44100);
    audio_trace_set_tap_rate(2, 0);
    EXPECT_EQ(audio_trace_tap_rate(2), 44100) << "a rate of 0 is ignored";
}

TEST(AudioTrace, EventsAreStampedCountedAndReturnedOldestFirst)
{
    audio_trace_init();
    EXPECT_TRUE(audio_trace_arm()); // its rings store only while armed
    AudioTraceStats st;
    audio_trace_get_stats(&st);
    EXPECT_EQ(st.queue_lowater, 0u) << "0 until the first RENDER";
    const int16_t two[] = {1, 1, 2, 2};
    // Events are stamped with tap 0's frame total, so these two frames give the events below a
    // stamp of 2.
    audio_trace_pcm(0, two, 2);
    audio_trace_note_frame(77);
    // The last argument is the queue level behind the high and low marks: 180, 150 and 200 give
    // 200 and 150.
    audio_trace_event(AT_RENDER, 735, 180);
    audio_trace_event(AT_RENDER, 735, 150);
    audio_trace_event(AT_RENDER, 700, 200);
    audio_trace_event(AT_SKIP, 40000, 0);
    audio_trace_event(AT_UNDERRUN, 3, 1);
    audio_trace_event(AT_MUTE, 0, 2);
    audio_trace_event(AT_UNMUTE, 1764, 2);
    audio_trace_event(AT_REG, 0x1F801C00, 0x3FFF);
    audio_trace_get_stats(&st);
    EXPECT_EQ(st.pump_calls, 3u);
    EXPECT_EQ(st.queue_hiwater, 200u);
    EXPECT_EQ(st.queue_lowater, 150u);
    EXPECT_EQ(st.pump_skips, 1u);
    EXPECT_EQ(st.underruns, 1u);
    EXPECT_EQ(st.mutes, 1u);
    EXPECT_EQ(st.unmutes, 1u);
    EXPECT_EQ(st.events_total, 8u);
    EXPECT_EQ(st.frames[0], 2u);

    AudioTraceEvent ev[3];
    // With room for three of the eight events, the newest three come back, numbers 5 to 7, still
    // oldest first.
    ASSERT_EQ(audio_trace_events_get(ev, 3), 3u);
    EXPECT_EQ(ev[0].seq, 5u);
    EXPECT_EQ(ev[0].kind, AT_MUTE);
    EXPECT_EQ(ev[2].kind, AT_REG);
    EXPECT_EQ(ev[2].a, 0x1F801C00);
    EXPECT_EQ(ev[2].b, 0x3FFFu);
    EXPECT_EQ(ev[2].stamp, 2u) << "tap 0's total";
    EXPECT_EQ(ev[2].frame, 77u);
    EXPECT_STREQ(audio_trace_kind_name(ev[1].kind), "UNMUTE");
    EXPECT_STREQ(audio_trace_kind_name(AT_SINK_DROP), "SINK_DROP");
    EXPECT_STREQ(audio_trace_kind_name(99), "?");
    EXPECT_EQ(audio_trace_events_get(ev, 0), 0u);
    EXPECT_EQ(audio_trace_events_get(nullptr, 3), 0u);
    std::vector<AudioTraceEvent> all(20);
    EXPECT_EQ(audio_trace_events_get(all.data(), 20), 8u);
    EXPECT_EQ(all[0].kind, AT_RENDER);
    EXPECT_EQ(all[0].seq, 0u);
}

TEST(AudioTrace, EventRingKeepsTheNewest524288)
{
    audio_trace_init();
    EXPECT_TRUE(audio_trace_arm()); // its rings store only while armed
    // One thousand more than the ring holds, so events 0 to 999 are overwritten, though the total
    // still counts them.
    const uint64_t n = kAudioTraceEvents + 1000;
    for (uint64_t i = 0; i < n; ++i)
        audio_trace_event(AT_DMA, int32_t(i), 0);
    EXPECT_EQ(audio_trace_events_total(), n);
    // The ten spare slots show that the ring's size, not the buffer's, limits the result.
    std::vector<AudioTraceEvent> all(kAudioTraceEvents + 10);
    ASSERT_EQ(audio_trace_events_get(all.data(), uint32_t(all.size())), kAudioTraceEvents);
    EXPECT_EQ(all[0].seq, 1000u);
    EXPECT_EQ(all[kAudioTraceEvents - 1].a, int32_t(n - 1));
}

} // namespace

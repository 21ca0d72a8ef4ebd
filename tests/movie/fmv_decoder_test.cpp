// The replacement-video decoder: its numbering, seek and queue rules, and real files made by the
// ffmpeg CLI decoded to BGRA and compared with ffmpeg's own rawvideo output of the same files.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <filesystem>

#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libavutil/version.h>
}

#include "movie/fmv_decoder.h"
#include "tests/test_temp.h"

namespace {

const std::string kFix = VM_FMV_FIXTURES;
constexpr int kW = 160, kH = 120, kFrames = 60;

std::vector<uint8_t> read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

FmvFrameRef make_frame(int32_t index)
{
    auto f = std::make_shared<FmvFrame>();
    f->index = index;
    f->width = 1;
    f->height = 1;
    f->pixels.assign(4, uint8_t(index));
    return f;
}

// Asks for frame want and waits until the decoder offers exactly it (null if it never comes; the
// bound only keeps a broken decoder from hanging the suite).
FmvFrameRef wait_for(FmvDecoder &d, int32_t want, int max_ms = 20000)
{
    fmv_decoder_set_want(d, want);
    for (int i = 0; i < max_ms; ++i) {
        FmvFrameRef f = fmv_decoder_pick(d);
        if (f && f->index == want)
            return f;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return nullptr;
}

struct Diff {
    int max = 0;
    double mean = 0;
};

Diff compare(const FmvFrame &f, const std::vector<uint8_t> &ref, int index)
{
    Diff d;
    const size_t n = size_t(kW) * kH * 4;
    const uint8_t *r = ref.data() + size_t(index) * n;
    uint64_t sum = 0;
    for (size_t i = 0; i < n; ++i) {
        const int e = std::abs(int(f.pixels[i]) - int(r[i]));
        d.max = std::max(d.max, e);
        sum += uint64_t(e);
    }
    d.mean = double(sum) / double(n);
    return d;
}

} // namespace

TEST(FmvDecoderRules, IndexIsPresentationTimeAtTheDecoderRate)
{
    // Manifest fps 15 numbers at 30: 1.0 s in a 1/1000 time base is frame 30.
    EXPECT_EQ(fmv_decoder_index_of(1000, 0, 1, 1000, 30), 30);
    // Rounded to nearest, and counted from the stream's first timestamp.
    EXPECT_EQ(fmv_decoder_index_of(1516, 0, 1, 1000, 30), 45);
    EXPECT_EQ(fmv_decoder_index_of(90000 + 45000, 90000, 1, 90000, 30), 15);
    // Halves round away from zero, as FFmpeg's nearest rounding does (31.5 -> 32, -31.5 -> -32).
    EXPECT_EQ(fmv_decoder_index_of(1050, 0, 1, 1000, 30), 32);
    EXPECT_EQ(fmv_decoder_index_of(1049, 0, 1, 1000, 30), 31);
    EXPECT_EQ(fmv_decoder_index_of(0, 1050, 1, 1000, 30), -32);
    // A product beyond 64 bits is not wrapped: the index saturates.
    EXPECT_EQ(fmv_decoder_index_of(int64_t(1) << 62, 0, 1, 90000, 30), INT32_MAX);
}

TEST(FmvDecoderRules, JumpsBeyondTheWindowSeek)
{
    struct Case {
        int32_t old_want, now;
        bool seeks;
    } cases[] = {{40, 10, true}, {40, 38, false}, {40, 37, true}, {40, 71, true}, {40, 70, false}, {-1, 0, false},
                 {-1, 30, true}};
    for (const Case &c : cases)
        EXPECT_EQ(fmv_decoder_want_jumps(c.old_want, c.now), c.seeks) << c.old_want << " -> " << c.now;
}

TEST(FmvDecoderRules, SeekTargetsTwoFramesEarly)
{
    struct Case {
        int32_t want, target, last;
    } cases[] = {{0, 0, -1}, {1, 0, -1}, {2, 0, -1}, {10, 8, 7}, {-5, 0, -1}};
    for (const Case &c : cases) {
        EXPECT_EQ(fmv_decoder_seek_target(c.want), c.target) << c.want;
        EXPECT_EQ(fmv_decoder_seek_last_index(c.want), c.last) << c.want;
    }
}

TEST(FmvDecoderQueue, SameIndexTwiceQueuesOnlyTheFirst)
{
    FmvDecoder d;
    EXPECT_TRUE(fmv_decoder_queue_push(d, make_frame(5)));
    EXPECT_FALSE(fmv_decoder_queue_push(d, make_frame(5)));
    EXPECT_EQ(fmv_decoder_queue_size(d), 1u);
    EXPECT_EQ(d.queue.front()->pixels[0], 5);
}

TEST(FmvDecoderQueue, AThirteenthFramePushesOutTheOldest)
{
    FmvDecoder d;
    for (int i = 0; i < 13; ++i)
        fmv_decoder_queue_push(d, make_frame(i));
    ASSERT_EQ(fmv_decoder_queue_size(d), 12u);
    EXPECT_EQ(d.queue.front()->index, 1);
    EXPECT_EQ(d.queue.back()->index, 12);
}

TEST(FmvDecoderQueue, PickTakesTheNewestNotAboveTheWantAndTrimsBehind)
{
    FmvDecoder d;
    for (int i : {3, 4, 5, 6, 7, 8, 9})
        fmv_decoder_queue_push(d, make_frame(i));
    d.want.store(7);
    FmvFrameRef f = fmv_decoder_pick(d);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->index, 7);
    // Frames below 7 - 2 = 5 are dropped: 5 onwards remain.
    EXPECT_EQ(d.queue.front()->index, 5);
    EXPECT_EQ(fmv_decoder_queue_size(d), 5u);

    d.want.store(2);
    EXPECT_FALSE(fmv_decoder_pick(d)); // nothing at or below 2

    // At most two frames are kept even when all lie behind.
    d.want.store(100);
    f = fmv_decoder_pick(d);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->index, 9);
    EXPECT_EQ(fmv_decoder_queue_size(d), 2u);
}

TEST(FmvDecoderOpen, ClosingANeverOpenedDecoderOnlyClearsStop)
{
    FmvDecoder d;
    d.stop.store(true);
    fmv_decoder_close(d);
    EXPECT_FALSE(d.stop.load());
    EXPECT_FALSE(d.running);
}

TEST(FmvDecoderOpen, AnAudioOnlyFileFailsQuietly)
{
    FmvDecoder d;
    std::string err;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool ok = fmv_decoder_open(d, kFix + "/audio_only.mka", 15, 0, err);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string errout = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok);
    EXPECT_EQ(out, "");
    EXPECT_EQ(errout, "");
    EXPECT_NE(err.find("audio_only.mka"), std::string::npos) << err;
    EXPECT_NE(err.find("no video stream"), std::string::npos) << err;
    EXPECT_FALSE(d.running);
    EXPECT_EQ(d.format_ctx, nullptr);
}

TEST(FmvDecoderOpen, FilesThatAreNotPlainVideosAreRefused)
{
    // Playlists and concat scripts would open further files; they are refused like garbage is.
    // (Written into a folder of this test's own beside a copy of a fixture video they name: the plain
    // and the ThreadSanitizer build of this test may run at once.)
    namespace fs = std::filesystem;
    const vmtest::OwnedDir own("vm_fmv_lists_");
    fs::copy_file(kFix + "/mpeg1.mpg", own / "mpeg1.mpg");
    std::ofstream(own / "list.m3u8") << "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nmpeg1.mpg\n#EXT-X-ENDLIST\n";
    std::ofstream(own / "list.ffconcat") << "ffconcat version 1.0\nfile mpeg1.mpg\n";
    const std::string paths[] = {kFix + "/not_video.mkv", kFix + "/missing.mkv", (own / "list.m3u8").string(),
                                 (own / "list.ffconcat").string()};
    for (const std::string &path : paths) {
        FmvDecoder d;
        std::string err;
        EXPECT_FALSE(fmv_decoder_open(d, path, 15, 0, err)) << path;
        EXPECT_NE(err.find(path), std::string::npos) << err;
        EXPECT_FALSE(d.running);
    }
}

// Every frame of each clip in order, then a jump forward and one back (both seek), against ffmpeg's
// own BGRA. Lossless FFV1 must match exactly; the lossy codecs go through the same colour conversion
// as the reference (fast bilinear) and stay within a few levels of it.
#define VM_STR2(x) #x
#define VM_STR(x) VM_STR2(x)

// Runs in the child process of the test below, whose library path puts a broken FFmpeg first.
TEST(FmvDecoderOpen, WithoutFfmpegHelper)
{
    const char *out = std::getenv("VM_FMV_NO_FFMPEG_OUT");
    if (!out)
        GTEST_SKIP() << "runs only under FmvDecoderOpen.WithoutFfmpegTheOpenFailsWithTheReason";
    FmvDecoder d;
    std::string err;
    const bool first = fmv_decoder_open(d, kFix + "/h264.mkv", 15, kFrames, err);
    std::string err2;
    const bool second = fmv_decoder_open(d, kFix + "/h264.mkv", 15, kFrames, err2);
    std::ofstream(out) << (first || second ? "opened" : err + "\n" + err2);
}

// FFmpeg's libraries are loaded when the first video opens: a run without them (here a broken
// libavutil found first) plays nothing, and every open says which file and which library.
TEST(FmvDecoderOpen, WithoutFfmpegTheOpenFailsWithTheReason)
{
    namespace fs = std::filesystem;
    const std::string lib = "libavutil.so." VM_STR(LIBAVUTIL_VERSION_MAJOR);
    if (void *linked = dlopen(lib.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
        dlclose(linked);
        GTEST_SKIP() << "this build of the test links FFmpeg itself";
    }
    const fs::path dir = vmtest::make_temp_dir("vm_no_ffmpeg_");
    std::ofstream(dir / lib) << "not a library";
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=FmvDecoderOpen.WithoutFfmpegHelper";
    char *argv[] = {const_cast<char *>(self.c_str()), filter.data(), nullptr};
    std::string e1 = "VM_FMV_NO_FFMPEG_OUT=" + (dir / "out.txt").string(), e2 = "LD_LIBRARY_PATH=" + dir.string();
    char *envp[] = {e1.data(), e2.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, envp), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::vector<uint8_t> bytes = read_file((dir / "out.txt").string());
    const std::string text(bytes.begin(), bytes.end());
    fs::remove_all(dir);
    const std::string want = kFix + "/h264.mkv: cannot load FFmpeg's " + lib + " (";
    EXPECT_EQ(text.find(want), 0u) << text;
    EXPECT_NE(text.find("\n" + want), std::string::npos) << "the second open says it too: " << text;
}

TEST(FmvDecoderFiles, FramesMatchFfmpegsOwnOutput)
{
    struct Clip {
        const char *name;
        int max_tolerance; // largest difference of one byte
        double mean_tolerance;
    } clips[] = {{"ffv1.mkv", 0, 0.0}, {"mpeg1.mpg", 2, 0.05}, {"h264.mkv", 2, 0.05}, {"mjpeg.avi", 2, 0.05}};
    for (const Clip &c : clips) {
        SCOPED_TRACE(c.name);
        const std::string path = kFix + "/" + c.name;
        const std::vector<uint8_t> ref = read_file(path + ".bgra");
        ASSERT_EQ(ref.size(), size_t(kW) * kH * 4 * kFrames);
        FmvDecoder d;
        std::string err;
        ASSERT_TRUE(fmv_decoder_open(d, path, 15, kFrames / 2, err)) << err;
        EXPECT_EQ(d.fps, 30);
        EXPECT_EQ(d.frames, kFrames);
        Diff worst;
        auto check = [&](int32_t want) {
            FmvFrameRef f = wait_for(d, want);
            ASSERT_TRUE(f) << "frame " << want << " never came";
            ASSERT_EQ(f->width, kW);
            ASSERT_EQ(f->height, kH);
            ASSERT_EQ(f->pixels.size(), size_t(kW) * kH * 4);
            const Diff df = compare(*f, ref, want);
            EXPECT_LE(df.max, c.max_tolerance) << "frame " << want;
            EXPECT_LE(df.mean, c.mean_tolerance) << "frame " << want;
            worst.max = std::max(worst.max, df.max);
            worst.mean = std::max(worst.mean, df.mean);
        };
        for (int32_t i = 0; i < kFrames; ++i)
            check(i); // includes the last frames, which the decoder holds back until drained
        check(10);    // back by 49: seeks
        check(45);    // forward by 35: seeks
        check(46);
        std::printf("%s: largest byte difference %d, worst frame mean %.4f\n", c.name, worst.max, worst.mean);
        fmv_decoder_close(d);
        EXPECT_FALSE(d.running);
        EXPECT_EQ(fmv_decoder_queue_size(d), 0u);
    }
}

TEST(FmvDecoderFiles, DamagedFilesDecodeWhatTheyCanAndNeverCrash)
{
    const std::vector<uint8_t> ref = read_file(kFix + "/h264.mkv.bgra");
    for (const char *name : {"truncated.mkv", "corrupt.mkv"}) {
        SCOPED_TRACE(name);
        FmvDecoder d;
        std::string err;
        ASSERT_TRUE(fmv_decoder_open(d, kFix + "/" + name, 15, 0, err)) << err;
        // The first frames lie before the damage and decode as in the whole file.
        FmvFrameRef f = wait_for(d, 0);
        ASSERT_TRUE(f);
        EXPECT_LE(compare(*f, ref, 0).max, 2);
        // Past the damage the decoder may have nothing to offer; asking must stay harmless.
        for (int32_t w = 1; w < kFrames + 20; w += 7)
            wait_for(d, w, 50);
        wait_for(d, 0, 200); // a seek back after the end of input
        fmv_decoder_close(d);
        EXPECT_EQ(fmv_decoder_queue_size(d), 0u);
    }
}

TEST(FmvDecoderFiles, ReopeningAndClosingRepeatedlyLeavesNothingBehind)
{
    FmvDecoder d;
    std::string err;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(fmv_decoder_open(d, kFix + (i % 2 ? "/mjpeg.avi" : "/mpeg1.mpg"), 15, 0, err)) << err;
        fmv_decoder_set_want(d, i * 3);
        if (i % 2) {
            ASSERT_TRUE(wait_for(d, i * 3));
        }
    }
    fmv_decoder_close(d);
    fmv_decoder_close(d);
    EXPECT_FALSE(d.running);
}

// The replacement-video driver and its manifest: the manifest reader's rules, and the driver's
// state rules (open, close, restart, stall, the wanted frame) against a fake MDEC activity source
// and a fake decoder whose queue the test controls; then one real video through the real decoder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "movie/fmv_external.h"
#include "movie/fmv_manifest.h"
#include "tests/textures/picture_file_support.h"

namespace fs = std::filesystem;

namespace {

// ---- The fakes ----
struct Fake {
    bool active = true;
    int activity_queries = 0;
    bool open_ok = true;
    int opens = 0, closes = 0;
    std::string opened_path;
    std::vector<int32_t> wants;
    FmvFrameRef offered; // what the decoder's queue yields
};
Fake g_fake;

bool fake_active(uint32_t n)
{
    EXPECT_EQ(n, 24u);
    g_fake.activity_queries++;
    return g_fake.active;
}
bool fake_open(const std::string &path, int32_t, int32_t, std::string &err)
{
    g_fake.opens++;
    g_fake.opened_path = path;
    if (!g_fake.open_ok)
        err = path + ": no video stream";
    return g_fake.open_ok;
}
void fake_close() { g_fake.closes++; }
void fake_set_want(int32_t w) { g_fake.wants.push_back(w); }
FmvFrameRef fake_pick() { return g_fake.offered; }
const FmvExternalSources kFakes = {fake_active, fake_open, fake_close, fake_set_want, fake_pick};

FmvFrameRef frame(int32_t index)
{
    auto f = std::make_shared<FmvFrame>();
    f->index = index;
    f->width = 2;
    f->height = 1;
    f->pixels.assign(8, uint8_t(index));
    return f;
}

// A folder with fmv/manifest.json and the files it names (empty files: the fake decoder reads none).
std::string make_folder(const std::string &tag, const std::string &manifest, const std::vector<std::string> &files)
{
    const fs::path dir = fs::path(VM_TEST_BINARY_DIR) / ("fmv_ext_" + tag);
    fs::remove_all(dir);
    fs::create_directories(dir / "fmv");
    if (!manifest.empty())
        std::ofstream(dir / "fmv" / "manifest.json") << manifest;
    for (const std::string &f : files)
        std::ofstream(dir / "fmv" / f) << "x";
    return dir.string();
}

const char *kOneMovie = R"([{"name": "intro", "file": "intro.mkv", "lba0": 1000, "lba1": 5000, "fps": 15,
                             "frames": 100}])";

class FmvDriver : public testing::Test {
protected:
    void SetUp() override
    {
        g_fake = Fake{};
        fmv_external_set_sources(&kFakes);
        unsetenv("PSX_EXTERNAL_FMV");
        unsetenv("PSX_FMV_NO_INTERP");
        // A folder per test: CTest runs the cases as parallel processes.
        const std::string tag = std::string("drv_") + testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_EQ(fmv_external_init(make_folder(tag, kOneMovie, {"intro.mkv"}).c_str()), 1);
        fmv_external_set_enabled(1);
        fmv_external_set_interp(0); // whole movie frames: want = 2 x elapsed
    }
    void TearDown() override
    {
        fmv_external_shutdown();
        fmv_external_set_sources(nullptr);
    }
    // Enters the range and opens the video at colour count `base`; returns after the opening call.
    void open_video(uint64_t base = 100)
    {
        for (int i = 0; i < 6; ++i)
            fmv_external_update(2000, base, 0);
        ASSERT_EQ(g_fake.opens, 1);
        ASSERT_EQ(fmv_external_active(), 1);
    }
};

} // namespace

// ---- Manifest ----
TEST(FmvManifest, ObjectsWithoutAFileAreSkippedAndDefaultsApply)
{
    std::vector<FmvEntry> e;
    std::vector<std::string> problems;
    fmv_manifest_parse(R"([{"file": "a.mkv", "lba0": 100, "lba1": 200}, {"name": "only a name"}])", e, problems);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].file, "a.mkv");
    EXPECT_EQ(e[0].name, "");
    EXPECT_EQ(e[0].lba0, 100u);
    EXPECT_EQ(e[0].lba1, 200u);
    EXPECT_EQ(e[0].fps, 15);
    EXPECT_EQ(e[0].frames, 0);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("object 2"), std::string::npos) << problems[0];
}

TEST(FmvManifest, ValuesReadAsText)
{
    struct Case {
        const char *obj, *key;
        int32_t def, want;
    } cases[] = {
        {R"({"fps": "30"})", "fps", 15, 0},               // a quoted number is not a number
        {R"({"fps":   -12 })", "fps", 15, -12},           // white space and sign
        {R"({"fps" 30})", "fps", 15, 15},                 // no colon: the default
        {R"({"frames": 99999999999})", "frames", 0, 2147483647},
        {R"({"frames": -99999999999})", "frames", 0, -2147483647 - 1},
        {R"({"x": 1, "fps": 24, "fps": 25})", "fps", 15, 24}, // the first occurrence counts
        {R"({"lba0": 12abc})", "lba0", 0, 12},
    };
    for (const Case &c : cases)
        EXPECT_EQ(fmv_manifest_find_int(c.obj, c.key, c.def), c.want) << c.obj;
    EXPECT_EQ(fmv_manifest_find_str(R"({"name": "a \"b"})", "name"), "a \\");
    EXPECT_EQ(fmv_manifest_find_str(R"({"name": 5})", "name"), "");
    EXPECT_EQ(fmv_manifest_find_str(R"({"name": "open)", "name"), "");
}

TEST(FmvManifest, NamesOutsideTheFolderAreRefused)
{
    struct Case {
        const char *file;
        bool ok;
    } cases[] = {{"intro.mkv", true}, {"movies/intro.mkv", true}, {"/etc/passwd", false}, {"\\\\host\\v.mkv", false},
                 {"C:/v.mkv", false},  {"../v.mkv", false},          {"a/../../v.mkv", false}, {"a..b.mkv", false}};
    for (const Case &c : cases) {
        std::string why;
        EXPECT_EQ(fmv_manifest_name_ok(c.file, why), c.ok) << c.file;
        std::vector<FmvEntry> e;
        std::vector<std::string> problems;
        fmv_manifest_parse(std::string("{\"file\": \"") + c.file + "\"}", e, problems);
        EXPECT_EQ(e.size(), c.ok ? 1u : 0u) << c.file;
        if (!c.ok) {
            ASSERT_EQ(problems.size(), 1u);
            EXPECT_NE(problems[0].find(c.file), std::string::npos) << problems[0];
        }
    }
}

TEST(FmvManifest, BrokenManifestsLeaveTheFeatureOffWithAMessage)
{
    fmv_external_set_sources(&kFakes);
    struct Case {
        const char *tag, *manifest;
        std::vector<std::string> files;
        int32_t result;
        const char *status;
        const char *message; // expected in standard error, or null
    } cases[] = {
        {"none", "", {}, 0, "no manifest", nullptr},
        {"missing", R"({"file": "gone.mkv", "lba1": 9})", {}, 0, "no videos", "gone.mkv"},
        {"garbage", "\x01\x02{{{\"file\": ", {}, 0, "no videos", "manifest.json"},
        {"escape", R"({"file": "../../secret.mkv"})", {}, 0, "no videos", "secret.mkv"},
        {"good", R"({"file": "ok.mkv"} {"name": "x"})", {"ok.mkv"}, 1, "ready", "object 2"},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStderr();
        const int32_t r = fmv_external_init(make_folder(c.tag, c.manifest, c.files).c_str());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, c.result) << c.tag;
        EXPECT_STREQ(fmv_external_status(), c.status) << c.tag;
        EXPECT_EQ(fmv_external_available(), c.result) << c.tag;
        if (c.message)
            EXPECT_NE(err.find(c.message), std::string::npos) << c.tag << ": " << err;
        else
            EXPECT_EQ(err, "") << c.tag;
    }
    EXPECT_EQ(fmv_external_init(nullptr), 0);
    EXPECT_EQ(fmv_external_init(""), 0);
    fmv_external_shutdown();
    fmv_external_set_sources(nullptr);
}

// A manifest is a short text file: one over 16 MiB is refused from its size before it is read (the
// child process that tries a 1 GiB one has only 256 MiB of address space to spare).
TEST(FmvManifest, AManifestOverItsCapIsRefusedBeforeItIsRead)
{
    fmv_external_set_sources(&kFakes);
    const struct Row {
        const char *tag;
        uint64_t size;
    } rows[] = {{"over", (16u << 20) + 1}, {"huge", uint64_t(1) << 30}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.tag);
        const std::string folder = make_folder(row.tag, "{", {});
        const std::string manifest = folder + "/fmv/manifest.json";
        std::filesystem::resize_file(manifest, row.size);
        const picturetest::ChildRun run = picturetest::run_in_child(
            [&] {
                testing::internal::CaptureStderr();
                const int32_t r = fmv_external_init(folder.c_str());
                const std::string err = testing::internal::GetCapturedStderr();
                return r == 0 && std::string(fmv_external_status()) == "no manifest" &&
                       err.find(manifest + ": file is larger than 16777216 bytes") != std::string::npos;
            },
            256 * 1024);
        EXPECT_EQ(run.result, 1) << "refused with its reason (-1: the child died)";
        fs::remove_all(folder);
    }
    fmv_external_set_sources(nullptr);
}

// ---- Driver state rules ----
TEST_F(FmvDriver, DisabledTouchesNothing)
{
    fmv_external_set_enabled(0);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(fmv_external_update(2000, 100, 0), 0);
    EXPECT_EQ(g_fake.activity_queries, 0);
    EXPECT_EQ(g_fake.opens, 0);
    EXPECT_STREQ(fmv_external_status(), "ready");
}

TEST_F(FmvDriver, OpensOnTheSixthMatchingCallWithTheClockOfTheFirst)
{
    g_fake.offered = frame(0);
    const int32_t g = fmv_external_generation();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(fmv_external_update(2000, 100 + uint64_t(i), 0), 0) << i;
        EXPECT_EQ(g_fake.opens, 0);
        // Calls outside every range leave the candidate alone.
        EXPECT_EQ(fmv_external_update(9000, 100 + uint64_t(i), 0), 0);
    }
    EXPECT_EQ(fmv_external_update(2000, 105, 0), 1);
    EXPECT_EQ(g_fake.opens, 1);
    EXPECT_NE(g_fake.opened_path.find("/fmv/intro.mkv"), std::string::npos);
    // The clock started at the first matching call (count 100): 5 movie frames, 10 video frames.
    EXPECT_EQ(fmv_external_want(), 10);
    EXPECT_EQ(fmv_external_generation(), g + 1);
    EXPECT_EQ(fmv_external_frame_index(), 0);
    int32_t w = 0, h = 0;
    ASSERT_TRUE(fmv_external_frame(&w, &h));
    EXPECT_EQ(w, 2);
    EXPECT_EQ(h, 1);
}

TEST_F(FmvDriver, WantedFrame)
{
    open_video(100);
    struct Case {
        int interp;
        uint64_t count;
        int64_t age;
        int32_t want;
    } cases[] = {
        {0, 110, 0, 20},             // 10 movie frames, whole frames only
        {1, 110, 1128960, 21},       // half a period (2,257,920 cycles at 15 fps) since the last decode
        {1, 110, 0, 20},
        {1, 110, -1, 21},            // no decode at all reads as almost a whole period
        {1, 110, 2257920, 21},       // a whole period or more: the same
        {0, 150, 0, 100},
        {0, 200, 0, 199},            // capped at 2 x frames - 1
        {0, 100000, 0, 199},
    };
    for (const Case &c : cases) {
        fmv_external_set_interp(c.interp);
        fmv_external_update(2000, c.count, c.age);
        EXPECT_EQ(fmv_external_want(), c.want) << c.count << " " << c.age;
        EXPECT_EQ(g_fake.wants.back(), c.want);
    }
}

TEST_F(FmvDriver, TwelveMissesCloseElevenDoNot)
{
    open_video();
    for (int i = 0; i < 11; ++i)
        fmv_external_update(9000, 100, 0);
    EXPECT_EQ(fmv_external_active(), 1);
    fmv_external_update(2000, 100, 0); // back in range: the count starts over
    for (int i = 0; i < 11; ++i)
        fmv_external_update(9000, 100, 0);
    EXPECT_EQ(fmv_external_active(), 1);
    EXPECT_EQ(fmv_external_update(9000, 100, 0), 0);
    EXPECT_EQ(fmv_external_active(), 0);
    EXPECT_STREQ(fmv_external_status(), "idle");
    EXPECT_EQ(g_fake.closes, 1 + 1); // once at init, once now
}

TEST_F(FmvDriver, OneHundredEightyOneIdleCallsClose)
{
    open_video();
    g_fake.active = false;
    for (int i = 0; i < 180; ++i)
        EXPECT_EQ(fmv_external_update(2000, 100, 0), 0);
    EXPECT_EQ(fmv_external_active(), 1);
    fmv_external_update(2000, 100, 0);
    EXPECT_EQ(fmv_external_active(), 0);
    EXPECT_STREQ(fmv_external_status(), "idle");
}

TEST_F(FmvDriver, ASeekBackOfMoreThanOneThousandSectorsRestartsTheMovie)
{
    open_video(100);
    const int32_t g = fmv_external_generation(); // counts on over the whole process
    g_fake.offered = frame(4);
    fmv_external_update(4500, 102, 0);
    EXPECT_EQ(fmv_external_frame_index(), 4);
    fmv_external_update(3500, 103, 0); // back exactly 1,000
    EXPECT_EQ(fmv_external_generation(), g);
    EXPECT_EQ(fmv_external_want(), 6);
    fmv_external_update(4501, 104, 0);
    g_fake.offered = nullptr;
    g_fake.wants.clear();
    fmv_external_update(3500, 110, 0); // back 1,001
    EXPECT_EQ(fmv_external_generation(), g + 1);
    EXPECT_EQ(fmv_external_frame_index(), -1);
    ASSERT_GE(g_fake.wants.size(), 2u);
    EXPECT_EQ(g_fake.wants[0], 0); // the decoder is sent to the start
    EXPECT_EQ(fmv_external_want(), 0); // and the clock starts at this call
}

TEST_F(FmvDriver, AStuckDecoderIsAbandonedAfterSixtyOneCalls)
{
    open_video(100);
    g_fake.offered = frame(0);
    // 30 frames behind (count 115: want 30) never stalls.
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(fmv_external_update(2000, 115, 0), 1);
    EXPECT_EQ(fmv_external_lag(), 30);
    // 31 behind: the 61st such call gives up.
    g_fake.offered = frame(1);
    ASSERT_EQ(fmv_external_update(2000, 116, 0), 1); // a new frame: not counted
    for (int i = 0; i < 60; ++i)
        ASSERT_EQ(fmv_external_update(2000, 116, 0), 1) << i;
    EXPECT_EQ(fmv_external_lag(), 31);
    testing::internal::CaptureStderr();
    EXPECT_EQ(fmv_external_update(2000, 116, 0), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("stalled on intro"), std::string::npos) << err;
    EXPECT_STREQ(fmv_external_status(), "stalled: intro");
    EXPECT_EQ(fmv_external_active(), 0);
    EXPECT_FALSE(fmv_external_frame(nullptr, nullptr));
    // A stalled entry stays usable: six more matching calls open it again.
    for (int i = 0; i < 6; ++i)
        fmv_external_update(2000, 120, 0);
    EXPECT_EQ(g_fake.opens, 2);
}

TEST_F(FmvDriver, NoFrameYetShowsTheNativePicture)
{
    open_video();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(fmv_external_update(2000, 101, 0), 0);
    g_fake.offered = frame(2);
    EXPECT_EQ(fmv_external_update(2000, 101, 0), 1);
    // The decoder dropping its frames later keeps the last one on screen.
    g_fake.offered = nullptr;
    EXPECT_EQ(fmv_external_update(2000, 102, 0), 1);
    EXPECT_EQ(fmv_external_frame_index(), 2);
}

TEST_F(FmvDriver, AFailedOpenDisablesTheEntryUntilTheNextInit)
{
    g_fake.open_ok = false;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(fmv_external_update(2000, 100, 0), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("intro.mkv"), std::string::npos) << err;
    EXPECT_STREQ(fmv_external_status(), "decode failed: intro");
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(fmv_external_update(2000, 100, 0), 0);
    EXPECT_EQ(g_fake.opens, 1);
}

// ---- One real video through the real decoder ----
namespace {
FmvDecoder g_decoder;
bool dec_open(const std::string &path, int32_t fps, int32_t frames, std::string &err)
{
    return fmv_decoder_open(g_decoder, path, fps, frames, err);
}
void dec_close() { fmv_decoder_close(g_decoder); }
void dec_set_want(int32_t w) { fmv_decoder_set_want(g_decoder, w); }
FmvFrameRef dec_pick() { return fmv_decoder_pick(g_decoder); }
// The MDEC's activity is faked; the decoder is a real one.
const FmvExternalSources kRealDecoder = {fake_active, dec_open, dec_close, dec_set_want, dec_pick};
} // namespace

TEST(FmvDriverReal, PlaysAVideoInStepWithTheGuestAndRefusesADamagedOne)
{
    g_fake = Fake{};
    fmv_external_set_sources(&kRealDecoder);
    const std::string dir = make_folder("real",
                                        R"([{"name": "clip", "file": "clip.mpg", "lba0": 10, "lba1": 20, "fps": 15},
                                            {"name": "bad", "file": "bad.mkv", "lba0": 30, "lba1": 40, "fps": 15}])",
                                        {});
    fs::copy_file(std::string(VM_FMV_FIXTURES) + "/mpeg1.mpg", dir + "/fmv/clip.mpg");
    fs::copy_file(std::string(VM_FMV_FIXTURES) + "/not_video.mkv", dir + "/fmv/bad.mkv");
    std::ifstream rf(std::string(VM_FMV_FIXTURES) + "/mpeg1.mpg.bgra", std::ios::binary);
    const std::vector<uint8_t> ref((std::istreambuf_iterator<char>(rf)), std::istreambuf_iterator<char>());
    const size_t frame_bytes = 160 * 120 * 4;
    ASSERT_EQ(ref.size(), frame_bytes * 60);

    ASSERT_EQ(fmv_external_init(dir.c_str()), 1);
    fmv_external_set_enabled(1);
    fmv_external_set_interp(0);
    const int32_t g = fmv_external_generation();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(fmv_external_update(15, 0, 0), 0);
    // Movie frame c (colour decodes since the start) shows video frame 2c.
    for (uint64_t c = 0; c < 30; ++c) {
        const int32_t want = int32_t(2 * c);
        bool shown = false;
        for (int tries = 0; tries < 20000 && !shown; ++tries) {
            if (fmv_external_update(15, c, 0) && fmv_external_frame_index() == want)
                shown = true;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(shown) << "video frame " << want << " never shown";
        int32_t w = 0, h = 0;
        const uint8_t *px = reinterpret_cast<const uint8_t *>(fmv_external_frame(&w, &h));
        ASSERT_TRUE(px);
        ASSERT_EQ(w, 160);
        ASSERT_EQ(h, 120);
        int worst = 0;
        for (size_t i = 0; i < frame_bytes; ++i)
            worst = std::max(worst, std::abs(int(px[i]) - int(ref[size_t(want) * frame_bytes + i])));
        EXPECT_LE(worst, 2) << "video frame " << want;
    }
    EXPECT_EQ(fmv_external_generation(), g + 1);

    // The damaged file: a message naming it, the entry disabled, the game's picture shown.
    testing::internal::CaptureStderr();
    // The clip plays on while the other entry gathers its six matching calls; the failed open ends it.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(fmv_external_update(35, 40, 0), i < 5 ? 1 : 0) << i;
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(fmv_external_update(35, 40, 0), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("bad.mkv"), std::string::npos) << err;
    EXPECT_STREQ(fmv_external_status(), "decode failed: bad");
    EXPECT_EQ(fmv_external_active(), 0);
    fmv_external_shutdown();
    fmv_external_set_sources(nullptr);
}

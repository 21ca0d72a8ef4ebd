// video.ini and tuning.ini: defaults written for a missing file and read back, lenient line
// reading, the menu presets, the writers' exact format and their all-or-nothing replacement, and
// the clamping of out-of-range load speeds.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host/host_video.h"
#include "host/video_files.h"
#include "platform/atomic_file.h"
#include "runtime/core/idle_skip.h"
#include "tests/host/capture.h"
#include "tests/runtime/config/scratch_util.h"

namespace fs = std::filesystem;
using cfgtest::read_file;
using cfgtest::write_file;

namespace {

// The whole OPTIMAL file as the writer lays it out.
const char *const kOptimalText = "; Velmorath Varkenhold VIDEO settings (written by the in-game menu).\n"
                                 "preset = \"OPTIMAL\"\n"
                                 "fullscreen = 1\n"
                                 "internal_res = -1\n"
                                 "dynres = 1\n"
                                 "dynres_min = 720\n"
                                 "aspect_num = 4\n"
                                 "aspect_den = 3\n"
                                 "texfilter = 1\n"
                                 "fmv_filter = 3\n"
                                 "post_aa = 1\n"
                                 "fmv_chroma = 1\n"
                                 "scanlines = 0\n"
                                 "dithering = 1\n"
                                 "bloom_x10 = 0\n"
                                 "lod = 1\n"
                                 "aniso = 4\n"
                                 "accurate = 1\n"
                                 "pgxp_tex = 0\n"
                                 "pgxp_depth = 0\n"
                                 "pgxp_color = 0\n"
                                 "enhanced_fmv = 0\n";

// The values video.ini governs, for comparing two reads.
std::vector<double> ini_values(const HostVideoState &v)
{
    // Every value becomes a double so that one vector can hold both the integers and the bloom
    // strength; a 32-bit integer fits a double exactly, so comparing two vectors with == loses
    // nothing. A setting added to video.ini has to be added here too, or the round-trip tests will
    // not notice when it is lost.
    return {double(v.video_mode),      double(v.fullscreen),          double(v.video_internal_res),
            double(v.video_dynres),    double(v.video_dynres_min),    double(v.video_aspect_num),
            double(v.video_aspect_den), double(v.video_desired_anum), double(v.video_desired_aden),
            double(v.video_texfilter), double(v.video_fmv_filter),    double(v.video_post_aa),
            double(v.video_fmv_chroma), double(v.video_scanlines),    double(v.video_dithering),
            v.video_bloom,             double(v.video_texture_lod),   double(v.video_aniso),
            double(v.video_accurate_blending), double(v.video_perspective_texturing),
            double(v.video_pgxp_depth_buffer), double(v.video_pgxp_color_correction), double(v.video_fmv_mode)};
}

// The path travels through the shared state because load_video_config() is called without one. A
// test that resets the state must do so before this call. What goes to stderr is dropped here;
// tests that check warnings call hosttest::capture themselves.
std::string load_capturing_stdout(const fs::path &path)
{
    host_video_state().video_ini_path = path.string();
    return hosttest::capture([] {
               load_video_config();
               return 0;
           })
        .out;
}

// The settings live in global state, so each test starts from a reset and gets a scratch folder
// for its files.
class VideoFiles : public testing::Test {
protected:
    void SetUp() override
    {
        host_video_reset();
        // -1 is neither off (0) nor on (1), so a later 0 or 1 shows that a load set it.
        g_idle_skip_enabled = -1;
        dir_ = cfgtest::scratch_dir();
    }
    fs::path dir_;
};

TEST_F(VideoFiles, MissingVideoIniWritesOptimalAndReadsBackIdentically)
{
    const fs::path path = dir_ / "video.ini";
    // An existing file without the enhanced_fmv key reads as 1, as the empty-file row below shows.
    // A 0 in the written file can therefore only be the value set here, carried through the
    // defaults.
    host_video_state().video_fmv_mode = 0; // enhanced FMV keeps its value
    const std::string out = load_capturing_stdout(path);
    EXPECT_EQ(out, "velmorath: video.ini not found; wrote OPTIMAL defaults (fullscreen, match display, 4:3)\n");
    EXPECT_EQ(read_file(path), kOptimalText);
    const std::vector<double> first = ini_values(host_video_state());

    // The reset wipes the values left by the first load, so the second set has to come from the
    // file.
    host_video_reset();
    const std::string again = load_capturing_stdout(path);
    EXPECT_EQ(again, "velmorath: video.ini OPTIMAL (fullscreen 1, res -1, 4:3)\n");
    EXPECT_EQ(ini_values(host_video_state()), first);
    EXPECT_EQ(host_video_state().video_ini_path, path.string());
}

// The first start on a software OpenGL: FAITHFUL over OPTIMAL's window (fullscreen, the floor of
// dynamic resolution), written whole and read back to the same values.
TEST_F(VideoFiles, MissingVideoIniOnSoftwareOpenGLWritesFaithful)
{
    const fs::path path = dir_ / "video.ini";
    host_video_state().video_fmv_mode = 0;
    host_video_state().video_ini_path = path.string();
    EXPECT_TRUE(video_ini_missing());
    const std::string out = hosttest::capture([] {
                                // 2 is the preset number of FAITHFUL, the same number video_mode
                                // holds after reading that name; 1 is OPTIMAL and 0 is CUSTOM.
                                load_video_config(2);
                                return 0;
                            }).out;
    EXPECT_EQ(out, "velmorath: video.ini not found; wrote FAITHFUL defaults (fullscreen, native, 4:3)\n");
    // The load has created the file, so a second start would take the ordinary reading path.
    EXPECT_FALSE(video_ini_missing());
    EXPECT_EQ(read_file(path), "; Velmorath Varkenhold VIDEO settings (written by the in-game menu).\n"
                               "preset = \"FAITHFUL\"\n"
                               "fullscreen = 1\n"
                               "internal_res = 1\n"
                               "dynres = 0\n"
                               "dynres_min = 720\n"
                               "aspect_num = 4\n"
                               "aspect_den = 3\n"
                               "texfilter = 0\n"
                               "fmv_filter = 0\n"
                               "post_aa = 0\n"
                               "fmv_chroma = 0\n"
                               "scanlines = 0\n"
                               "dithering = 1\n"
                               "bloom_x10 = 0\n"
                               "lod = 0\n"
                               "aniso = 1\n"
                               "accurate = 1\n"
                               "pgxp_tex = 0\n"
                               "pgxp_depth = 0\n"
                               "pgxp_color = 0\n"
                               "enhanced_fmv = 0\n");
    const std::vector<double> first = ini_values(host_video_state());
    host_video_reset();
    EXPECT_EQ(load_capturing_stdout(path), "velmorath: video.ini FAITHFUL (fullscreen 1, res 1, 4:3)\n");
    EXPECT_EQ(ini_values(host_video_state()), first);
}

// One video.ini text and what the reader makes of it.
struct IniRow {
    const char *name;
    const char *text;
    // A predicate instead of a list of expected values lets each row look only at the fields its
    // text is about.
    std::function<bool(const HostVideoState &)> check;
    const char *log; // the start-up line, empty to skip
};

TEST_F(VideoFiles, LinesAreReadLeniently)
{
    // Keys that a text leaves out take OPTIMAL's values, which is why most log lines show
    // fullscreen 1, res -1 and 4:3. The preset name is matched with its case: "Optimal" is no
    // known name and gives mode 0, CUSTOM. The bloom row may compare with == because 7 / 10.0 is
    // the very double written 0.7, whereas 7 * 0.1 is not; a reader that multiplied by 0.1 would
    // fail here.
    const IniRow rows[] = {
        {"aspect 0 and -2 fall back", "aspect_num = 0\naspect_den = -2\n",
         [](const HostVideoState &v) {
             // Neither 0 nor -2 can be a side of an aspect ratio, so 4:3 is used, and the desired
             // pair must agree with it.
             return v.video_aspect_num == 4 && v.video_aspect_den == 3 && v.video_desired_anum == 4 &&
                    v.video_desired_aden == 3;
         },
         "velmorath: video.ini OPTIMAL (fullscreen 1, res -1, 4:3)\n"},
        {"preset in other case is custom", "preset = Optimal\n", [](const HostVideoState &v) { return v.video_mode == 0; },
         "velmorath: video.ini CUSTOM (fullscreen 1, res -1, 4:3)\n"},
        {"quoted value with spaces", "texfilter = \" 2 \"\n", [](const HostVideoState &v) { return v.video_texfilter == 2; },
         ""},
        {"bloom tenths", "bloom_x10 = 7\n", [](const HostVideoState &v) { return v.video_bloom == 0.7; }, ""},
        {"not a number reads 0", "texfilter = abc\n", [](const HostVideoState &v) { return v.video_texfilter == 0; }, ""},
        {"line without equals skipped", "fullscreen 2\nfullscreen = 0\n",
         [](const HostVideoState &v) { return v.fullscreen == 0; },
         "velmorath: video.ini OPTIMAL (fullscreen 0, res -1, 4:3)\n"},
        {"last repeat wins", "internal_res = 720\ninternal_res = 1080\n",
         [](const HostVideoState &v) { return v.video_internal_res == 1080; },
         "velmorath: video.ini OPTIMAL (fullscreen 1, res 1080, 4:3)\n"},
        {"unknown and near keys ignored", "Fullscreen = 0\nfull screen = 0\nzoom = 3\n",
         [](const HostVideoState &v) { return v.fullscreen == 1; }, ""},
        {"trimmed key and faithful", "  preset\t=  FAITHFUL \r\n", [](const HostVideoState &v) { return v.video_mode == 2; },
         "velmorath: video.ini FAITHFUL (fullscreen 1, res -1, 4:3)\n"},
        {"quoted faithful", "preset = \"FAITHFUL\"\n", [](const HostVideoState &v) { return v.video_mode == 2; }, ""},
        {"crlf line ends", "fullscreen = 2\r\ndynres = 0\r\n",
         [](const HostVideoState &v) { return v.fullscreen == 2 && v.video_dynres == 0; }, ""},
        {"scanlines any non-zero", "scanlines = 5\n", [](const HostVideoState &v) { return v.video_scanlines == 1; }, ""},
        {"wide aspect kept as desired", "aspect_num = 16\naspect_den = 9\n",
         [](const HostVideoState &v) { return v.video_desired_anum == 16 && v.video_desired_aden == 9; },
         "velmorath: video.ini OPTIMAL (fullscreen 1, res -1, 16:9)\n"},
        {"empty file gives the table's defaults", "",
         [](const HostVideoState &v) {
             // An empty file counts as existing: the log has the form of a normal read instead of
             // "not found", and the file stays empty. Here video_fmv_mode is 1, while a first
             // start writes whatever value was already set.
             return v.video_mode == 1 && v.fullscreen == 1 && v.video_internal_res == -1 && v.video_dynres == 1 &&
                    v.video_dynres_min == 720 && v.video_texfilter == 1 && v.video_fmv_filter == 3 &&
                    v.video_post_aa == 1 && v.video_fmv_chroma == 1 && v.video_aniso == 4 && v.video_fmv_mode == 1;
         },
         "velmorath: video.ini OPTIMAL (fullscreen 1, res -1, 4:3)\n"},
    };
    for (const IniRow &row : rows) {
        // Without a reset per row, a value read by an earlier row could make a later one pass.
        host_video_reset();
        const fs::path path = dir_ / "video.ini";
        write_file(path, row.text);
        const std::string out = load_capturing_stdout(path);
        EXPECT_TRUE(row.check(host_video_state())) << row.name;
        // Tests the first character: an empty string starts with its terminator, and the
        // comparison is skipped.
        if (*row.log) {
            EXPECT_EQ(out, row.log) << row.name;
        }
        EXPECT_EQ(read_file(path), row.text) << row.name << ": an existing file is not rewritten";
    }
}

TEST_F(VideoFiles, UnreadableVideoIniGivesDefaults)
{
    const fs::path path = dir_ / "video.ini";
    // A folder in the file's place fails for every user, while a file with its read permission
    // removed would still open for root.
    fs::create_directories(path); // exists, but is no file
    // 0 differs from the default of 1, so the check below proves that the failed load put the
    // defaults in place instead of leaving the old values.
    host_video_state().video_texfilter = 0;
    host_video_state().video_ini_path = path.string();
    // Both streams matter here, the usual summary on stdout and the reason on stderr, so the
    // helper that returns only stdout will not do.
    const hosttest::Said s = hosttest::capture([] {
        load_video_config();
        return 0;
    });
    EXPECT_EQ(s.out, "velmorath: video.ini OPTIMAL (fullscreen 1, res -1, 4:3)\n");
    EXPECT_EQ(s.err, "velmorath: video.ini ignored, defaults used: " + path.string() + ": not a regular file\n");
    EXPECT_EQ(host_video_state().video_texfilter, 1);
    EXPECT_TRUE(fs::is_directory(path)) << "nothing is written over it";
}

TEST_F(VideoFiles, WriterKeepsWhatWasRead)
{
    const fs::path path = dir_ / "video.ini";
    // The misspelt preset reads as mode 0 and is saved under the name CUSTOM. The bloom value goes
    // from 7 to 0.7 and back to 7.
    write_file(path, "preset = Optimal\nbloom_x10 = 7\nfullscreen = 0\n");
    load_capturing_stdout(path);
    ASSERT_TRUE(save_video_ini());
    const std::string text = read_file(path);
    EXPECT_NE(text.find("preset = \"CUSTOM\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("bloom_x10 = 7\n"), std::string::npos) << text;
    EXPECT_NE(text.find("fullscreen = 0\n"), std::string::npos) << text;
}

// The bloom strength is kept in tenths: every value read is written back as the same tenths,
// negative ones included (halves once rounded toward +infinity, so each save moved -5 to -4).
TEST_F(VideoFiles, BloomTenthsWrittenAsRead)
{
    // Values ending in 5 become halves, such as -5 to -0.5 and -15 to -1.5, where rounding
    // mistakes show for either sign. The last two are the largest magnitudes a 32-bit integer
    // holds with both signs; scaled to tenths and back they must neither overflow nor lose their
    // last digit.
    for (const char *tenths : {"-5", "-15", "-1", "5", "15", "-2147483647", "2147483647"}) {
        SCOPED_TRACE(tenths);
        const fs::path path = dir_ / "video.ini";
        write_file(path, std::string("bloom_x10 = ") + tenths + "\n");
        load_capturing_stdout(path);
        ASSERT_TRUE(save_video_ini());
        const std::string text = read_file(path);
        // The key in front and the newline behind make the match exact: looking for 5 cannot
        // succeed on -5 or 15.
        EXPECT_NE(text.find(std::string("bloom_x10 = ") + tenths + "\n"), std::string::npos) << text;
    }
}

TEST_F(VideoFiles, MenuPresets)
{
    HostVideoState &v = host_video_state();
    v.video_ini_path = (dir_ / "video.ini").string();
    // These values all differ from what OPTIMAL or FAITHFUL would give, which shows what a preset
    // touches. FAITHFUL clears the scanlines and the bloom, but leaves fullscreen, dynres_min and
    // enhanced_fmv as they are.
    v.fullscreen = 0;
    v.video_dynres_min = 480;
    v.video_scanlines = 1;
    v.video_bloom = 1.5;
    v.video_fmv_mode = 1;
    video_ini_store_preset(2);
    ASSERT_TRUE(save_video_ini());
    EXPECT_EQ(read_file(v.video_ini_path), "; Velmorath Varkenhold VIDEO settings (written by the in-game menu).\n"
                                           "preset = \"FAITHFUL\"\n"
                                           "fullscreen = 0\n"
                                           "internal_res = 1\n"
                                           "dynres = 0\n"
                                           "dynres_min = 480\n"
                                           "aspect_num = 4\n"
                                           "aspect_den = 3\n"
                                           "texfilter = 0\n"
                                           "fmv_filter = 0\n"
                                           "post_aa = 0\n"
                                           "fmv_chroma = 0\n"
                                           "scanlines = 0\n"
                                           "dithering = 1\n"
                                           "bloom_x10 = 0\n"
                                           "lod = 0\n"
                                           "aniso = 1\n"
                                           "accurate = 1\n"
                                           "pgxp_tex = 0\n"
                                           "pgxp_depth = 0\n"
                                           "pgxp_color = 0\n"
                                           "enhanced_fmv = 1\n");
    // OPTIMAL, unlike FAITHFUL, also sets the window mode and the floor of dynamic resolution.
    video_ini_store_preset(1);
    EXPECT_EQ(v.fullscreen, 1);
    EXPECT_EQ(v.video_dynres_min, 720);
    EXPECT_EQ(v.video_mode, 1);
    // Mode 0 is set first so that either a stored 3 or a fallback to a real preset would be seen.
    v.video_mode = 0;
    video_ini_store_preset(3); // not a preset: nothing changes
    EXPECT_EQ(v.video_mode, 0);
}

// A write that fails part-way leaves the old file whole and says why.
TEST_F(VideoFiles, FailedWriteKeepsOldFile)
{
    const fs::path path = dir_ / "video.ini";
    const std::string old_text = "fullscreen = 0\n";
    // Both old files are written before the limit is lowered, so they are whole when the saves
    // begin.
    write_file(path, old_text);
    HostVideoState &v = host_video_state();
    v.video_ini_path = path.string();
    v.tuning_ini_path = (dir_ / "tuning.ini").string();
    write_file(v.tuning_ini_path, old_text);

    // A file-size limit makes the write fail even for root; the signal it raises is ignored.
    std::signal(SIGXFSZ, SIG_IGN);
    // The limit belongs to the whole process, so the old one is kept and put back before the
    // checks.
    rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small = old_limit;
    // The first 16 bytes of a file can still be written and the rest is refused, which gives a
    // failure part-way through. Only the soft limit is lowered; with the hard limit unchanged, the
    // process may raise it again without special rights.
    small.rlim_cur = 16;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // stderr goes to a pipe: a capture file would itself be cut short by the limit.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Text already buffered for the real stderr must leave before descriptor 2 is switched, or it
    // would end up in the pipe.
    std::fflush(stderr);
    const int saved_stderr = dup(2);
    dup2(fds[1], 2);
    // The results are only stored for now: a failed expectation would print while stderr is
    // redirected and the limit is in force. Nothing reads the pipe until both saves are done, so
    // their messages together must fit into its buffer.
    const bool video_ok = save_video_ini();
    const bool tuning_ok = save_tuning_ini();
    std::fflush(stderr);
    // This closes the copy of the pipe's write end on descriptor 2, and close(fds[1]) below closes
    // the other. If either stayed open, the read loop would never see the end of the data and
    // would hang.
    dup2(saved_stderr, 2);
    close(saved_stderr);
    close(fds[1]);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
    std::string err;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        err.append(buf, static_cast<size_t>(n));
    close(fds[0]);

    EXPECT_FALSE(video_ok);
    EXPECT_FALSE(tuning_ok);
    EXPECT_NE(err.find("velmorath: video.ini not saved (the old file is kept): "), std::string::npos) << err;
    EXPECT_NE(err.find("velmorath: tuning.ini not saved (the old file is kept): "), std::string::npos) << err;
    // This is the system's text for EFBIG, which shows that the saves failed for the intended
    // reason.
    EXPECT_NE(err.find("File too large"), std::string::npos) << err;
    EXPECT_EQ(read_file(path), old_text);
    EXPECT_EQ(read_file(v.tuning_ini_path), old_text);
    // The two files are video.ini and tuning.ini; a temporary file from either save would make it
    // three.
    int entries = 0;
    for (const auto &e : fs::directory_iterator(dir_))
        entries += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(entries, 2) << "no temporary file is left behind";

    // The size limit is lifted by now, so this save fails because its folder does not exist, and
    // the message must name the path.
    v.video_ini_path = (dir_ / "missing" / "video.ini").string();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(save_video_ini());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("missing"), std::string::npos);

    // An empty path means there is no file to write, and both savers count that as success.
    v.video_ini_path.clear();
    v.tuning_ini_path.clear();
    EXPECT_TRUE(save_video_ini());
    EXPECT_TRUE(save_tuning_ini());
}

// ---- tuning.ini ----

hosttest::Said load_tuning(const fs::path &path)
{
    // Both streams are returned because clamping warnings go to stderr and the summary to stdout.
    // Unlike video.ini, the path is passed as an argument, so this helper leaves tuning_ini_path
    // alone.
    return hosttest::capture([&] {
        load_tuning_file(path.string());
        return 0;
    });
}

// A save killed before its rename leaves "<file>.XXXXXX.tmp" (synced, whole) beside video.ini and
// tuning.ini; loading them removes those, and files that only look alike stay.
TEST_F(VideoFiles, TemporariesOfKilledSavesAreRemovedAtLoad)
{
    std::vector<std::string> stale;
    for (const char *file : {"video.ini", "tuning.ini"}) {
        cfgtest::write_file(dir_ / file, "");
        HostStagedFile killed;
        std::string err;
        // Staging writes the temporary file without renaming it over the target, which is the
        // state a killed save leaves behind.
        ASSERT_TRUE(host_stage_file(dir_ / file, "half", killed, err)) << err;
        // The middle of the name differs from run to run, so the name is kept for the check after
        // the loads.
        stale.push_back(killed.temp);
        // "Ab3d" has four characters where a real temporary name has six, so the clean-up must not
        // take this file for one of its own.
        cfgtest::write_file(dir_ / (std::string(file) + ".Ab3d.tmp"), "kept");
    }
    host_video_state().video_ini_path = (dir_ / "video.ini").string();
    load_capturing_stdout(dir_ / "video.ini");
    load_tuning(dir_ / "tuning.ini");
    for (const std::string &t : stale)
        EXPECT_FALSE(fs::exists(t)) << t;
    EXPECT_EQ(cfgtest::read_file(dir_ / "video.ini.Ab3d.tmp"), "kept");
    EXPECT_EQ(cfgtest::read_file(dir_ / "tuning.ini.Ab3d.tmp"), "kept");
}

TEST_F(VideoFiles, MissingTuningIniGivesDefaults)
{
    HostVideoState &v = host_video_state();
    // The fields start away from their defaults, so the checks show that loading with no file sets
    // them. render_thread is the exception: it must still be 1 afterwards.
    v.perf_cdspeed = 9;
    v.mod_load_wall_multiplier = 5;
    v.mod_load_release_frames = 5;
    v.render_thread = 1;
    const hosttest::Said r = load_tuning(dir_ / "tuning.ini");
    EXPECT_EQ(v.perf_fastload, 0);
    EXPECT_EQ(v.perf_cdspeed, 1);
    EXPECT_EQ(v.perf_idleskip, 0);
    EXPECT_EQ(v.perf_rt, -1);
    EXPECT_EQ(v.perf_rt_frames, 2);
    EXPECT_EQ(v.mod_load_wall_multiplier, 0u);
    EXPECT_EQ(v.mod_load_release_frames, 0u);
    EXPECT_EQ(v.mod_disc_speed_divisor, -1) << "no file chooses no disc speed";
    EXPECT_EQ(v.render_thread, 1);
    // A missing tuning.ini is not created, in contrast to video.ini, and the empty stderr shows
    // that its absence is not worth a warning.
    EXPECT_FALSE(fs::exists(dir_ / "tuning.ini"));
    EXPECT_EQ(r.err, "");
}

struct TuningRow {
    const char *name;
    const char *text;
    std::function<bool(const HostVideoState &)> check;
    const char *out; // stdout
    // Compared in every row, so an empty string means that nothing may be printed. A speed above
    // 1024 gives a warning; negative and zero values are clamped silently.
    const char *err; // stderr
};

TEST_F(VideoFiles, TuningLines)
{
    // The loop plants 77 and 33 in the two mod fields, so a row expecting them back shows that a
    // speed that is too high is clamped in its perf field but not passed on. In the summary, rt is
    // perf_rt and perf_rt_frames, -1/2 when no render thread is chosen. A negative render_thread
    // counts as absent and takes its frame count with it: rt_frames = 7 still gives 2. Quotes are
    // not stripped from keys, so "idle_skip" in quotes is an unknown key.
    const TuningRow rows[] = {
        {"cd_speed above 1024 clamped, mod divisor left alone", "cd_speed = 5000\n",
         [](const HostVideoState &v) { return v.perf_cdspeed == 1024 && v.mod_disc_speed_divisor == 77; },
         "velmorath: tuning fast_load=0 cd_speed=1024 idle_skip=0 rt=-1/2\n",
         "velmorath: tuning.ini cd_speed 5000 is above 1024; using 1024\n"},
        {"fast_load above 1024 clamped, multiplier left alone", "fast_load = 2000\ncd_speed = 2\n",
         [](const HostVideoState &v) {
             // The two speeds are judged separately: fast_load is too high and leaves 33, while
             // cd_speed = 2 on the next line still reaches its divisor.
             return v.perf_fastload == 1024 && v.mod_load_wall_multiplier == 33 && v.mod_disc_speed_divisor == 2 &&
                    v.mod_disc_instant_rate == -1;
         },
         "velmorath: tuning fast_load=1024 cd_speed=2 idle_skip=0 rt=-1/2\n",
         "velmorath: tuning.ini fast_load 2000 is above 1024; using 1024\n"},
        {"in-range speeds applied", "fast_load = 8\ncd_speed = 1024\nidle_skip = 3\n",
         [](const HostVideoState &v) {
             // The upper limit is inclusive, so 1024 is passed on without a warning, and an
             // idle_skip of 3 is stored as 1.
             return v.mod_load_wall_multiplier == 8 && v.mod_load_release_frames == 0 &&
                    v.mod_disc_speed_divisor == 1024 && v.perf_idleskip == 1 && g_idle_skip_enabled == 1;
         },
         "velmorath: tuning fast_load=8 cd_speed=1024 idle_skip=1 rt=-1/2\n", ""},
        {"negative and zero clamp low", "fast_load = -4\ncd_speed = 0\n",
         [](const HostVideoState &v) { return v.perf_fastload == 0 && v.perf_cdspeed == 1; },
         "velmorath: tuning fast_load=0 cd_speed=1 idle_skip=0 rt=-1/2\n", ""},
        {"negative render thread is absent", "[tuning]\nrender_thread = -3\nrt_frames = 7\n",
         [](const HostVideoState &v) { return v.perf_rt == -1 && v.perf_rt_frames == 2 && v.render_thread == 0; },
         "velmorath: tuning fast_load=0 cd_speed=1 idle_skip=0 rt=-1/2\n", ""},
        {"render thread on with one frame", "render_thread = 1\nrt_frames = 1\n",
         [](const HostVideoState &v) { return v.render_thread == 1 && v.render_thread_frames == 1; },
         "velmorath: tuning fast_load=0 cd_speed=1 idle_skip=0 rt=1/1\n", ""},
        {"no idle_skip switches skipping off", "cd_speed = 2\n",
         [](const HostVideoState &) { return g_idle_skip_enabled == 0; },
         "velmorath: tuning fast_load=0 cd_speed=2 idle_skip=0 rt=-1/2\n", ""},
        {"keys trimmed of blanks only", " \tcd_speed\t = 8\n\"idle_skip\" = 1\n",
         [](const HostVideoState &v) { return v.perf_cdspeed == 8 && v.perf_idleskip == 0; },
         "velmorath: tuning fast_load=0 cd_speed=8 idle_skip=0 rt=-1/2\n", ""},
    };
    for (const TuningRow &row : rows) {
        host_video_reset();
        // Starting from -1, the row without an idle_skip key proves that the loader itself
        // switches skipping off.
        g_idle_skip_enabled = -1;
        HostVideoState &v = host_video_state();
        v.mod_disc_speed_divisor = 77;
        v.mod_load_wall_multiplier = 33;
        const fs::path path = dir_ / "tuning.ini";
        write_file(path, row.text);
        const hosttest::Said r = load_tuning(path);
        EXPECT_TRUE(row.check(v)) << row.name;
        EXPECT_EQ(r.out, row.out) << row.name;
        EXPECT_EQ(r.err, row.err) << row.name;
    }
}

TEST_F(VideoFiles, TuningWriterAndMenuChanges)
{
    HostVideoState &v = host_video_state();
    const fs::path path = dir_ / "tuning.ini";
    v.tuning_ini_path = path.string();
    // The two apply calls set the perf field together with its mod field, as the checks for 4 and
    // 2 below show. The fields assigned directly are only there to be saved.
    perf_apply_fastload(4);
    perf_apply_cdspeed(2);
    v.perf_idleskip = 1;
    v.perf_rt = 0;
    v.perf_rt_frames = 1;
    ASSERT_TRUE(save_tuning_ini());
    // The writer pads cd_speed with a second blank to line up the equals signs; this reads back
    // correctly because keys are trimmed.
    EXPECT_EQ(read_file(path), "; Velmorath loading/latency tuning (written by the in-game menu).\n"
                               "[tuning]\n"
                               "fast_load = 4\n"
                               "cd_speed  = 2\n"
                               "idle_skip = 1\n"
                               "render_thread = 0\n"
                               "rt_frames = 1\n");
    EXPECT_EQ(v.mod_load_wall_multiplier, 4u);
    EXPECT_EQ(v.mod_disc_speed_divisor, 2);

    const hosttest::Said r = load_tuning(path);
    EXPECT_EQ(r.out, "velmorath: tuning fast_load=4 cd_speed=2 idle_skip=1 rt=0/1\n");

    testing::internal::CaptureStderr();
    // 5000 is clamped with a message naming the menu as its source, and -3 becomes 1 without one,
    // so exactly one line is expected. The values checked afterwards are those of the second call.
    perf_apply_cdspeed(5000);
    perf_apply_cdspeed(-3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "velmorath: performance menu cd_speed 5000 is above 1024; using 1024\n");
    EXPECT_EQ(v.perf_cdspeed, 1);
    EXPECT_EQ(v.mod_disc_speed_divisor, 1);
}

} // namespace

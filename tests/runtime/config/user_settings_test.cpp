// Tests of settings.toml: the lenient reader, the flagged writer's layout, the round trip (also
// through Python's tomllib as an independent TOML reader), replace-by-rename under write faults,
// relative_to_folder and the settings pad-mode texts.
#include "runtime/config/user_settings.h"

#include <functional>
#include <tuple>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/config/pad_mode.h"
#include "tests/runtime/config/scratch_util.h"

namespace fs = std::filesystem;
using VelmorathV4::UserSettings;

namespace {

// Runs the settings reader and writer on real files in a scratch folder and checks the records and
// bytes that come out. load_text and save_text carry text in and out, populated supplies a filled
// record, and fields turns a record into a tuple so that two compare with one ==. Expected texts
// depend on what is at the path: with no file there, a save writes this header and the full
// layout; an existing file is edited in place and keeps the player's own lines. The fault and
// concurrency tests fork children that report through their exit status.
const char kHeader[] = "# velmorath user settings - written by the launcher. Safe to hand-edit.\n"
                       "# Overrides the bundled game.toml; the command line overrides this file.\n"
                       "\n";

// Writes text to settings.toml in dir and loads it back. Calls that share a folder use the same
// path, so a table test relies on each call replacing the text of the row before.
UserSettings load_text(const fs::path &dir, const std::string &text)
{
    const fs::path p = dir / "settings.toml";
    cfgtest::write_file(p, text);
    return VelmorathV4::load_user_settings(p);
}

// Saves to out/settings.toml, apart from the file load_text writes, so the loaded text takes no
// part in the save. The out folder is not made here; the save has to create it. The file stays
// between calls: a second save into the same dir edits the result of the first.
std::string save_text(const fs::path &dir, const UserSettings &s)
{
    const fs::path p = dir / "out" / "settings.toml";
    // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and do
    // not compile in a function that returns a string.
    EXPECT_TRUE(VelmorathV4::save_user_settings(p, s));
    return cfgtest::read_file(p);
}

// Every member, for whole-record comparison.
auto fields(const UserSettings &s)
{
    // std::tie holds references, not copies, so the record must outlive the tuple. Passing a
    // temporary works only inside one full expression, as in fields(load(...)) ==
    // fields(defaults); keeping the tuple in a variable would leave it dangling. A new setting has
    // to be added here, or the whole-record comparisons pass without looking at it. parse_error is
    // not in the tuple; tests check its text separately.
    return std::tie(s.parse_failed, s.has_renderer, s.renderer, s.has_supersampling, s.supersampling,
                    s.has_internal_resolution, s.internal_resolution, s.has_dynamic_resolution, s.dynamic_resolution,
                    s.has_dynamic_resolution_min, s.dynamic_resolution_min, s.has_window_width, s.window_width,
                    s.has_antialiasing, s.antialiasing, s.has_texture_filtering, s.texture_filtering, s.has_fmv_filter,
                    s.fmv_filter, s.has_geometry_correction, s.geometry_correction, s.has_perspective_texturing,
                    s.perspective_texturing, s.has_crt_filter, s.crt_filter, s.has_scanlines, s.scanlines,
                    s.has_scanline_strength, s.scanline_strength, s.has_fov_scale, s.fov_scale, s.has_auto_skip_fmv,
                    s.auto_skip_fmv, s.has_turbo_loads, s.turbo_loads, s.has_fast_boot, s.fast_boot, s.has_bios_hle,
                    s.bios_hle, s.has_fullscreen, s.fullscreen, s.has_low_latency_input, s.low_latency_input,
                    s.has_render_thread, s.render_thread, s.has_present_thread, s.present_thread,
                    s.has_frame_generation, s.frame_generation, s.has_vsync, s.vsync, s.has_frame_interpolation,
                    s.frame_interpolation, s.has_frame_interpolation_fps, s.frame_interpolation_fps,
                    s.has_quality_preset, s.quality_preset, s.has_quality_base, s.quality_base,
                    s.has_quality_hardware, s.quality_hardware, s.has_quality_detected, s.quality_detected,
                    s.has_skip_launcher, s.skip_launcher, s.has_player_name, s.player_name, s.has_lobby_url,
                    s.lobby_url, s.has_aspect_ratio, s.aspect_num, s.aspect_den, s.has_adaptive_view, s.adaptive_view,
                    s.has_rewind, s.rewind, s.has_rewind_depth, s.rewind_depth, s.has_rewind_interval,
                    s.rewind_interval, s.has_rewind_pad, s.rewind_pad, s.has_save_state_menu_pad,
                    s.save_state_menu_pad, s.has_fast_forward_pad, s.fast_forward_pad, s.has_fast_forward_toggle_pad,
                    s.fast_forward_toggle_pad, s.has_spu_hq, s.spu_hq, s.has_frequency, s.frequency, s.has_bios_path,
                    s.bios_path, s.has_disc_path, s.disc_path, s.has_disc_selected, s.disc_selected,
                    s.has_memcard_dir, s.memcard_dir, s.has_memcard_card1, s.memcard_card1, s.has_memcard_card2,
                    s.memcard_card2, s.has_memcard_enable1, s.memcard_enable1, s.has_memcard_enable2,
                    s.memcard_enable2, s.has_pad_device, s.pad_device, s.has_pad_mode, s.pad_mode,
                    s.has_pad_deadzone, s.pad_deadzone, s.has_deadzone, s.deadzone, s.has_multitap, s.multitap,
                    s.has_multitap_analog, s.multitap_analog, s.has_jogcon_force_feedback, s.jogcon_force_feedback,
                    s.has_language, s.language, s.has_timing_mode, s.timing_mode, s.has_timing_extra_early,
                    s.timing_extra_early, s.has_timing_extra_late, s.timing_extra_late);
}

// A record with every writable flag set and values away from the defaults. The strings hold
// characters that must be escaped in TOML.
UserSettings populated()
{
    UserSettings s;
    s.has_renderer = true, s.renderer = 2;
    s.has_supersampling = true, s.supersampling = 4;
    // 2160 has a text form and is saved as "4k", while 600 two lines below has none and is saved
    // as a bare number, so the round trip covers both spellings.
    s.has_internal_resolution = true, s.internal_resolution = 2160;
    s.has_dynamic_resolution = true, s.dynamic_resolution = true;
    s.has_dynamic_resolution_min = true, s.dynamic_resolution_min = 600;
    s.has_window_width = true, s.window_width = 1920;
    s.has_antialiasing = true, s.antialiasing = false;
    s.has_texture_filtering = true, s.texture_filtering = 3;
    s.has_fmv_filter = true, s.fmv_filter = 2;
    s.has_geometry_correction = true, s.geometry_correction = true;
    s.has_perspective_texturing = true, s.perspective_texturing = true;
    s.has_crt_filter = true, s.crt_filter = 3;
    s.has_scanlines = true, s.scanlines = true;
    // 0.25 here and 1.5 for fov_scale are exact in binary, so the trip through decimal text can be
    // compared with plain equality.
    s.has_scanline_strength = true, s.scanline_strength = 0.25;
    s.has_fov_scale = true, s.fov_scale = 1.5;
    s.has_auto_skip_fmv = true, s.auto_skip_fmv = true;
    // turbo_loads is left unset before this line: the reader accepts the key but the writer does
    // not write it, so setting it would make the round trip differ.
    s.has_fast_boot = true, s.fast_boot = true;
    s.has_bios_hle = true, s.bios_hle = true;
    s.has_fullscreen = true, s.fullscreen = 2;
    s.has_low_latency_input = true, s.low_latency_input = false;
    s.has_render_thread = true, s.render_thread = true;
    s.has_present_thread = true, s.present_thread = true;
    s.has_frame_generation = true, s.frame_generation = true;
    s.has_vsync = true, s.vsync = -1;
    s.has_frame_interpolation = true, s.frame_interpolation = true;
    s.has_frame_interpolation_fps = true, s.frame_interpolation_fps = 120;
    s.has_quality_preset = true, s.quality_preset = "custom";
    s.has_quality_base = true, s.quality_base = "high";
    s.has_quality_hardware = true, s.quality_hardware = "0123456789abcdef";
    s.has_quality_detected = true, s.quality_detected = "ultra";
    s.has_skip_launcher = true, s.skip_launcher = true;
    // Holds quotes, backslashes, a newline, a tab and the control characters 0x01 and 0x7f, which
    // a TOML basic string cannot contain raw, plus a two-byte UTF-8 letter that must survive
    // unchanged. The space after \x7f ends the hex escape; without it the compiler would read the
    // letters of "caf" as further hex digits.
    s.has_player_name = true, s.player_name = "Ann \"the\" \\Knight\\\nline two\ttab \x01 \x7f caf\xc3\xa9";
    s.has_lobby_url = true, s.lobby_url = "https://lobby.example/a?b=\"c\"&d=\\e";
    s.has_aspect_ratio = true, s.aspect_num = 21, s.aspect_den = 9;
    s.has_adaptive_view = true, s.adaptive_view = true;
    s.has_rewind = true, s.rewind = true;
    s.has_rewind_depth = true, s.rewind_depth = 150;
    s.has_rewind_interval = true, s.rewind_interval = 8;
    s.has_rewind_pad = true, s.rewind_pad = 5;
    // The largest chord the reader accepts; 2098152 is refused. The 0 on the next line is a real
    // value too, distinct from an unset key.
    s.has_save_state_menu_pad = true, s.save_state_menu_pad = 2098151;
    s.has_fast_forward_pad = true, s.fast_forward_pad = 0;
    s.has_fast_forward_toggle_pad = true, s.fast_forward_toggle_pad = 1528;
    s.has_spu_hq = true, s.spu_hq = true;
    s.has_frequency = true, s.frequency = 48000;
    // A backslash is an ordinary file name character on POSIX, so it has to come back as written
    // and not as a separator.
    s.has_bios_path = true, s.bios_path = "/opt/psx bios/scph\\1001 \"x\".bin";
    s.has_disc_path = true, s.disc_path = "discs/game.cue";
    s.has_disc_selected = true, s.disc_selected = 2;
    s.has_memcard_dir = true, s.memcard_dir = "/var/cards";
    s.has_memcard_card1 = true, s.memcard_card1 = "cards/one.mcd";
    s.has_memcard_card2 = true, s.memcard_card2 = "/elsewhere/two.mcd";
    s.has_memcard_enable1 = true, s.memcard_enable1 = false;
    s.has_memcard_enable2 = true, s.memcard_enable2 = false;
    // The modes alternate 1, 2, 1, 2, 1 and the dead zones run from 1000 to 1004, so a save or
    // load that mixes up neighbouring players shows as a difference.
    for (int p = 0; p < 5; ++p) {
        s.has_pad_device[p] = true;
        s.pad_device[p] = "pad \"" + std::to_string(p + 1) + "\"";
        s.has_pad_mode[p] = true;
        s.pad_mode[p] = (p % 2) ? 2 : 1;
        s.has_pad_deadzone[p] = true;
        s.pad_deadzone[p] = 1000 + p;
    }
    s.has_deadzone = true, s.deadzone = 1000; // the saved deadzone line carries player 1's value
    s.has_multitap = true, s.multitap = false;
    s.has_multitap_analog = true, s.multitap_analog = false;
    s.has_jogcon_force_feedback = true, s.jogcon_force_feedback = true;
    s.has_language = true, s.language = "pt-BR \\ \"br\"";
    s.has_timing_mode = true, s.timing_mode = "permissive";
    s.has_timing_extra_early = true, s.timing_extra_early = 60;
    s.has_timing_extra_late = true, s.timing_extra_late = 7;
    return s;
}

// ---- Loading ------------------------------------------------------------------------------------

TEST(UserSettingsLoad, MissingFileAndEmptyPathGiveDefaults)
{
    const fs::path dir = cfgtest::scratch_dir();
    const UserSettings defaults;
    // parse_failed is part of the tuple, so a missing file must not count as a broken one; nor
    // must an empty path.
    EXPECT_TRUE(fields(VelmorathV4::load_user_settings(dir / "nope.toml")) == fields(defaults));
    EXPECT_TRUE(fields(VelmorathV4::load_user_settings(fs::path())) == fields(defaults));
}

TEST(UserSettingsLoad, EmptyFileGivesDefaultsAndSavesOnlyTheTwoFixedSections)
{
    const fs::path dir = cfgtest::scratch_dir();
    const UserSettings s = load_text(dir, "");
    EXPECT_TRUE(fields(s) == fields(UserSettings()));
    // No file exists under out yet, so this is the layout of a new file: the header, then [video]
    // and [audio] even without keys. Other sections appear only once they have a key to hold.
    EXPECT_EQ(save_text(dir, s), std::string(kHeader) + "[video]\n\n[audio]\n");
}

TEST(UserSettingsLoad, BrokenFilesSetParseFailedAndNeverThrow)
{
    const fs::path dir = cfgtest::scratch_dir();
    struct Row {
        const char *name;
        std::string text;
    };
    struct Reason {
        const char *name;
        std::string text;
        const char *reason; // a piece of the message that says why
    };
    const Reason rows[] = {
        {"syntax error", "[video]\nrenderer = \"opengl\nfullscreen = 1\n", "not a valid string"},
        {"duplicate key", "[video]\nrenderer = \"opengl\"\nrenderer = \"vulkan\"\n", "renderer"},
        {"known section is a number", "video = 5\n[audio]\nfrequency = 48000\n", "[video] is not a table"},
        {"known section is an array", "controller = [1, 2]\n", "[controller] is not a table"},
        {"deep nesting", "x = " + std::string(5000, '[') + std::string(5000, ']') + "\n", "nest deeper than"},
        {"bad UTF-8 escape", "[netplay]\nplayer_name = \"\\uD800\"\n", "not valid UTF-8"},
        {"bad UTF-8 in a literal string", "[netplay]\nplayer_name = '\x81\x81'\n", "invalid UTF-8 at byte 25"},
    };
    const std::string shown = (dir / "settings.toml").string();
    for (const Reason &row : rows) {
        SCOPED_TRACE(row.name);
        UserSettings s;
        // The capture has to start before the load and end after it. EXPECT_NO_THROW swallows an
        // exception, so the capture is ended even when the load throws, and the next row can start
        // its own.
        testing::internal::CaptureStderr();
        EXPECT_NO_THROW(s = load_text(dir, row.text));
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(s.parse_failed);
        // rfind with position 0 can match only at the start, so this is a "starts with" test: the
        // message opens with the file's path.
        EXPECT_EQ(s.parse_error.rfind(shown, 0), 0u) << s.parse_error;
        EXPECT_NE(s.parse_error.find(row.reason), std::string::npos) << s.parse_error;
        EXPECT_NE(said.find(s.parse_error), std::string::npos) << "the player sees why on stderr: " << said;
        UserSettings expected;
        expected.parse_failed = true;
        expected.parse_error = s.parse_error;
        // Only parse_failed may differ from a new record. A frequency of 48000 left over from the
        // row with video = 5 would fail here.
        EXPECT_TRUE(fields(s) == fields(expected)) << "nothing of a broken file is used";
    }
}

TEST(UserSettingsLoad, UnreadableFileSetsParseFailed)
{
    const fs::path dir = cfgtest::scratch_dir();
    fs::create_directories(dir / "settings.toml"); // exists, cannot be read as a file
    const UserSettings folder = VelmorathV4::load_user_settings(dir / "settings.toml");
    EXPECT_TRUE(folder.parse_failed);
    EXPECT_EQ(folder.parse_error, (dir / "settings.toml").string() + ": not a regular file");

    const fs::path big = dir / "big.toml";
    // 5u << 20 is 5242880 bytes of comment. The text is valid TOML, so the size alone can make the
    // load fail.
    cfgtest::write_file(big, "# " + std::string(5u << 20, 'x') + "\n");
    const UserSettings large = VelmorathV4::load_user_settings(big);
    EXPECT_TRUE(large.parse_failed);
    EXPECT_EQ(large.parse_error.rfind(big.string() + ": file is larger than", 0), 0u) << large.parse_error;
}

// The check is a function and not an expected record, so a row can look at just the members its
// text concerns.
struct LoadRow {
    const char *name;
    const char *text;
    std::function<void(const UserSettings &)> check;
};

TEST(UserSettingsLoad, AcceptedValuesTable)
{
    const fs::path dir = cfgtest::scratch_dir();
    // A value the reader does not take as given meets one of three fates. It is ignored and the
    // has_ flag stays false (supersampling 33); it is replaced and the flag is set (fullscreen 7
    // becomes 0, disc 0 becomes 1); or it is pulled to an allowed value. Strengths are clamped, so
    // 2 becomes 1.0 and -0.5 becomes 0.0. Rewind depths go to the nearest step: 176 is 24 from 200
    // and 26 from 150, so it becomes 200, while 125, midway between 100 and 150, goes down to 100.
    const LoadRow rows[] = {
        {"renderer other case ignored", "[video]\nrenderer = \"OpenGL\"\n",
         [](const UserSettings &s) { EXPECT_FALSE(s.has_renderer); }},
        {"renderer vulkan", "[video]\nrenderer = \"vulkan\"\n",
         [](const UserSettings &s) { EXPECT_TRUE(s.has_renderer); EXPECT_EQ(s.renderer, 2); }},
        {"renderer of another type ignored", "[video]\nrenderer = 1\n",
         [](const UserSettings &s) { EXPECT_FALSE(s.has_renderer); }},
        {"vsync vsync", "[video]\nvsync = \"vsync\"\n", [](const UserSettings &s) { EXPECT_EQ(s.vsync, 1); }},
        {"vsync adaptive", "[video]\nvsync = \"adaptive\"\n", [](const UserSettings &s) { EXPECT_EQ(s.vsync, -1); }},
        {"vsync immediate", "[video]\nvsync = \"immediate\"\n",
         [](const UserSettings &s) { EXPECT_TRUE(s.has_vsync); EXPECT_EQ(s.vsync, 0); }},
        {"fullscreen true", "[video]\nfullscreen = true\n",
         [](const UserSettings &s) { EXPECT_TRUE(s.has_fullscreen); EXPECT_EQ(s.fullscreen, 1); }},
        {"fullscreen 7", "[video]\nfullscreen = 7\n",
         [](const UserSettings &s) { EXPECT_TRUE(s.has_fullscreen); EXPECT_EQ(s.fullscreen, 0); }},
        {"fullscreen 2", "[video]\nfullscreen = 2\n", [](const UserSettings &s) { EXPECT_EQ(s.fullscreen, 2); }},
        {"fullscreen string ignored", "[video]\nfullscreen = \"1\"\n",
         [](const UserSettings &s) { EXPECT_FALSE(s.has_fullscreen); }},
        {"supersampling 0, 33, -1 ignored; 32 accepted", "[video]\nsupersampling = 0\n",
         [](const UserSettings &s) { EXPECT_FALSE(s.has_supersampling); }},
        {"supersampling 33", "[video]\nsupersampling = 33\n",
         [](const UserSettings &s) { EXPECT_FALSE(s.has_supersampling); }},
        {"supersampling -1", "[video]\nsupersampling = -1\n",
         [](const UserSettings &s) { EXPECT_FALSE(s.has_supersampling); }},
        {"supersampling 32", "[video]\nsupersampling = 32\n",
         [](const UserSettings &s) { EXPECT_TRUE(s.has_supersampling); EXPECT_EQ(s.supersampling, 32); }},
        {"internal_resolution integer 1 ignored", "[video]\ninternal_resolution = 1\n",
         [](const UserSettings &s) { EXPECT_FALSE(s.has_internal_resolution); }},
        {"internal_resolution native", "[video]\ninternal_resolution = \"native\"\n",
         [](const UserSettings &s) { EXPECT_TRUE(s.has_internal_resolution); EXPECT_EQ(s.internal_resolution, 1); }},
        {"internal_resolution 8641 ignored", "[video]\ninternal_resolution = 8641\n",
         [](const UserSettings &s) { EXPECT_FALSE(s.has_internal_resolution); }},
        {"internal_resolution 8640", "[video]\ninternal_resolution = 8640\n",
         [](const UserSettings &s) { EXPECT_EQ(s.internal_resolution, 8640); }},
        {"dynamic_resolution_min 4K", "[video]\ndynamic_resolution_min = \"4K\"\n",
         [](const UserSettings &s) { EXPECT_EQ(s.dynamic_resolution_min, 2160); }},
        {"window_width 639 ignored", "[video]\nwindow_width = 639\n",
         [](const UserSettings &s) { EXPECT_FALSE(s.has_window_width); }},
        {"window_width 7680", "[video]\nwindow_width = 7680\n",
         [](const UserSettings &s) { EXPECT_EQ(s.window_width, 7680); }},
        {"texture filter xbr", "[video]\ntexture_filtering = \"xbr\"\n",
         [](const UserSettings &s) { EXPECT_EQ(s.texture_filtering, 3); }},
        {"fmv filter bicubic", "[video]\nfmv_filter = \"bicubic\"\n",
         [](const UserSettings &s) { EXPECT_EQ(s.fmv_filter, 3); }},
        {"crt filter composite", "[video]\ncrt_filter = \"composite\"\n",
         [](const UserSettings &s) { EXPECT_EQ(s.crt_filter, 2); }},
        {"rewind_depth 125", "[video]\nrewind_depth = 125\n",
         [](const UserSettings &s) { EXPECT_TRUE(s.has_rewind_depth); EXPECT_EQ(s.rewind_depth, 100); }},
        {"rewind_depth 176", "[video]\nrewind_depth = 176\n",
         [](const UserSettings &s) { EXPECT_EQ(s.rewind_depth, 200); }},
        {"rewind_depth 75", "[video]\nrewind_depth = 75\n", [](const UserSettings &s) { EXPECT_EQ(s.rewind_depth, 50); }},
        {"rewind_depth -5", "[video]\nrewind_depth = -5\n", [](const UserSettings &s) { EXPECT_EQ(s.rewind_depth, 50); }},
        {"rewind_interval 6", "[video]\nrewind_interval = 6\n",
         [](const UserSettings &s) { EXPECT_EQ(s.rewind_interval, 4); }},
        {"rewind_interval 10", "[video]\nrewind_interval = 10\n",
         [](const UserSettings &s) { EXPECT_EQ(s.rewind_interval, 8); }},
        {"frame_interpolation_fps 60 ignored", "[video]\nframe_interpolation_fps = 60\n",
         [](const UserSettings &s) { EXPECT_FALSE(s.has_frame_interpolation_fps); }},
        {"frame_interpolation_fps 0", "[video]\nframe_interpolation_fps = 0\n",
         [](const UserSettings &s) { EXPECT_TRUE(s.has_frame_interpolation_fps); }},
        {"frame_interpolation_fps 90", "[video]\nframe_interpolation_fps = 90\n",
         [](const UserSettings &s) { EXPECT_EQ(s.frame_interpolation_fps, 90); }},
        {"scanline_strength integer 2", "[video]\nscanline_strength = 2\n",
         [](const UserSettings &s) { EXPECT_TRUE(s.has_scanline_strength); EXPECT_EQ(s.scanline_strength, 1.0); }},
        {"scanline_strength negative", "[video]\nscanline_strength = -0.5\n",
         [](const UserSettings &s) { EXPECT_EQ(s.scanline_strength, 0.0); }},
        {"scanline_strength string ignored", "[video]\nscanline_strength = \"0.3\"\n",
         [](const UserSettings &s) { EXPECT_FALSE(s.has_scanline_strength); }},
        {"fov_scale unranged", "[video]\nfov_scale = 20\n", [](const UserSettings &s) { EXPECT_EQ(s.fov_scale, 20.0); }},
        {"turbo_loads read", "[video]\nturbo_loads = true\n",
         [](const UserSettings &s) { EXPECT_TRUE(s.has_turbo_loads); EXPECT_TRUE(s.turbo_loads); }},
        {"empty quality strings unset", "[video]\nquality_preset = \"\"\nquality_base = \"high\"\n",
         [](const UserSettings &s) { EXPECT_FALSE(s.has_quality_preset); EXPECT_EQ(s.quality_base, "high"); }},
        {"aspect 16:9", "[video]\naspect_ratio = \"16:9\"\n",
         [](const UserSettings &s) { EXPECT_TRUE(s.has_aspect_ratio); EXPECT_EQ(s.aspect_num, 16); EXPECT_EQ(s.aspect_den, 9); }},
        {"aspect 3:4 ignored", "[video]\naspect_ratio = \"3:4\"\n",
         [](const UserSettings &s) { EXPECT_FALSE(s.has_aspect_ratio); }},
        {"frequency 22050 ignored", "[audio]\nfrequency = 22050\n",
         [](const UserSettings &s) { EXPECT_FALSE(s.has_frequency); }},
        {"frequency 32040", "[audio]\nfrequency = 32040\nspu_hq = true\n",
         [](const UserSettings &s) { EXPECT_EQ(s.frequency, 32040); EXPECT_TRUE(s.spu_hq); }},
        {"hotkey largest chord", "[hotkeys]\nrewind_pad = 2098151\nfast_forward_pad = 2098152\nsave_state_menu_pad = -1\n",
         [](const UserSettings &s) {
             // 2098151 is the top of the range; one more is refused, and so is -1, each leaving
             // its flag false without affecting the other keys.
             EXPECT_EQ(s.rewind_pad, 2098151);
             EXPECT_FALSE(s.has_fast_forward_pad);
             EXPECT_FALSE(s.has_save_state_menu_pad);
         }},
        {"disc selected 0", "[disc]\nselected = 0\n",
         [](const UserSettings &s) { EXPECT_TRUE(s.has_disc_selected); EXPECT_EQ(s.disc_selected, 1); }},
        {"disc selected 3", "[disc]\nselected = 3\npath = \"\"\n",
         [](const UserSettings &s) { EXPECT_EQ(s.disc_selected, 3); EXPECT_FALSE(s.has_disc_path); }},
        {"pad modes", "[controller]\np2_analog = false\np2_mode = \"ANALOG\"\np3_mode = \"hybrid\"\np4_analog = false\np5_mode = \"x\"\n",
         [](const UserSettings &s) {
             // p2_analog = false alone would mean digital, but p2_mode is present and wins,
             // whatever its letter case. Player 4 has only the older boolean key and becomes
             // digital. The unknown text "x" still sets player 5's flag, with analog as the value,
             // while player 1 has no key and stays unset.
             EXPECT_EQ(s.pad_mode[1], 1);
             EXPECT_EQ(s.pad_mode[2], 1);
             EXPECT_EQ(s.pad_mode[3], 2);
             EXPECT_EQ(s.pad_mode[4], 1);
             EXPECT_TRUE(s.has_pad_mode[4]);
             EXPECT_FALSE(s.has_pad_mode[0]);
         }},
        {"shared dead zone fills the others", "[controller]\ndeadzone = 5000\np2_deadzone = 100\n",
         [](const UserSettings &s) {
             // The shared value also sets the flags of players without a key of their own, so they
             // count as set when the record is saved. Player 2's own 100 is not overwritten.
             for (int p = 0; p < 5; ++p)
                 EXPECT_TRUE(s.has_pad_deadzone[p]);
             EXPECT_EQ(s.pad_deadzone[0], 5000);
             EXPECT_EQ(s.pad_deadzone[1], 100);
             EXPECT_EQ(s.pad_deadzone[4], 5000);
         }},
        {"dead zone out of range", "[controller]\ndeadzone = 32768\np1_deadzone = 32767\n",
         [](const UserSettings &s) { EXPECT_FALSE(s.has_deadzone); EXPECT_EQ(s.pad_deadzone[0], 32767); }},
        {"timing mode lowered", "[wendrath_timing]\nmode = \"EASY\"\nextra_early = 61\nextra_late = 60\n",
         [](const UserSettings &s) {
             // The mode is matched without regard to case and stored in lower case. 60 is the
             // largest extra value accepted, so 61 leaves its flag false.
             EXPECT_EQ(s.timing_mode, "easy");
             EXPECT_FALSE(s.has_timing_extra_early);
             EXPECT_EQ(s.timing_extra_late, 60);
         }},
        {"timing mode unknown", "[wendrath_timing]\nmode = \"fast\"\n",
         [](const UserSettings &s) { EXPECT_FALSE(s.has_timing_mode); EXPECT_EQ(s.timing_mode, "stock"); }},
        {"other sections and keys ignored", "[mystery]\nx = 1\n[video]\nunknown = 3\n[launcher]\nskip_launcher = true\n",
         [](const UserSettings &s) { EXPECT_TRUE(s.skip_launcher); EXPECT_FALSE(s.parse_failed); }},
        {"CRLF line ends", "[localization]\r\nlanguage = \"de\"\r\n",
         [](const UserSettings &s) { EXPECT_EQ(s.language, "de"); }},
    };
    for (const LoadRow &row : rows) {
        SCOPED_TRACE(row.name);
        const UserSettings s = load_text(dir, row.text);
        // A refused value drops only its own key; it does not make the file count as broken.
        EXPECT_FALSE(s.parse_failed);
        row.check(s);
    }
}

// ---- Saving -------------------------------------------------------------------------------------

TEST(UserSettingsSave, LayoutOfEverySection)
{
    const fs::path dir = cfgtest::scratch_dir();
    // Strings that need escapes are replaced by plain ones below, so this test is about order and
    // spacing; the round-trip test covers the escapes.
    UserSettings s = populated();
    s.player_name = "Ann";
    s.lobby_url = "u";
    s.language = "fr";
    s.bios_path = "/opt/bios.bin";
    for (int p = 0; p < 5; ++p)
        s.pad_device[p] = "pad";
    // The whole file as written where none existed. The padding before each equals sign is part of
    // the layout and differs from key to key, so it cannot be regenerated from one width. Numbers
    // become names where one exists: renderer 2 is "vulkan", height 2160 is "4k", vsync -1 is
    // "adaptive", pad modes 1 and 2 are "analog" and "digital". Each section after [video] starts
    // with a blank line.
    const std::string expected = std::string(kHeader) +
                                 "[video]\n"
                                 "renderer          = \"vulkan\"\n"
                                 "supersampling     = 4\n"
                                 "internal_resolution = \"4k\"\n"
                                 "dynamic_resolution = true\n"
                                 "dynamic_resolution_min = 600\n"
                                 "window_width      = 1920\n"
                                 "antialiasing      = false\n"
                                 "texture_filtering = \"xbr\"\n"
                                 "fmv_filter        = \"sharp\"\n"
                                 "geometry_correction   = true\n"
                                 "perspective_texturing = true\n"
                                 "crt_filter        = \"trinitron\"\n"
                                 "scanlines         = true\n"
                                 "scanline_strength = 0.25\n"
                                 "fov_scale         = 1.5\n"
                                 "auto_skip_fmv     = true\n"
                                 "fast_boot         = true\n"
                                 "bios_hle          = true\n"
                                 "fullscreen        = 2\n"
                                 "low_latency_input = false\n"
                                 "render_thread = true\n"
                                 "present_thread = true\n"
                                 "frame_generation = true\n"
                                 "vsync             = \"adaptive\"\n"
                                 "frame_interpolation = true\n"
                                 "frame_interpolation_fps = 120\n"
                                 "quality_preset    = \"custom\"\n"
                                 "quality_base      = \"high\"\n"
                                 "quality_hardware  = \"0123456789abcdef\"\n"
                                 "quality_detected  = \"ultra\"\n"
                                 "aspect_ratio      = \"21:9\"\n"
                                 "adaptive_view     = true\n"
                                 "rewind            = true\n"
                                 "rewind_depth      = 150\n"
                                 "rewind_interval   = 8\n"
                                 "\n[audio]\n"
                                 "frequency = 48000\n"
                                 "spu_hq = true\n"
                                 "\n[hotkeys]\n"
                                 "rewind_pad = 5\n"
                                 "save_state_menu_pad = 2098151\n"
                                 "fast_forward_pad = 0\n"
                                 "fast_forward_toggle_pad = 1528\n"
                                 "\n[launcher]\n"
                                 "skip_launcher = true\n"
                                 "\n[netplay]\n"
                                 "player_name = \"Ann\"\n"
                                 "lobby_url = \"u\"\n"
                                 "\n[bios]\n"
                                 "path = \"/opt/bios.bin\"\n"
                                 "\n[disc]\n"
                                 "path = \"discs/game.cue\"\n"
                                 "selected = 2\n"
                                 "\n[memcard]\n"
                                 "dir     = \"/var/cards\"\n"
                                 "card1   = \"cards/one.mcd\"\n"
                                 "card2   = \"/elsewhere/two.mcd\"\n"
                                 "enable1 = false\n"
                                 "enable2 = false\n"
                                 "\n[controller]\n"
                                 "p1_device = \"pad\"\n"
                                 "p1_mode   = \"analog\"\n"
                                 "p1_deadzone = 1000\n"
                                 "p2_device = \"pad\"\n"
                                 "p2_mode   = \"digital\"\n"
                                 "p2_deadzone = 1001\n"
                                 "p3_device = \"pad\"\n"
                                 "p3_mode   = \"analog\"\n"
                                 "p3_deadzone = 1002\n"
                                 "p4_device = \"pad\"\n"
                                 "p4_mode   = \"digital\"\n"
                                 "p4_deadzone = 1003\n"
                                 "p5_device = \"pad\"\n"
                                 "p5_mode   = \"analog\"\n"
                                 "p5_deadzone = 1004\n"
                                 "multitap  = false\n"
                                 "multitap_analog = false\n"
                                 "jogcon_force_feedback = true\n"
                                 "deadzone  = 1000\n"
                                 "\n[localization]\n"
                                 "language = \"fr\"\n"
                                 "\n[wendrath_timing]\n"
                                 "mode = \"permissive\"\n"
                                 "extra_early = 60\n"
                                 "extra_late = 7\n";
    EXPECT_EQ(save_text(dir, s), expected);
}

TEST(UserSettingsSave, EnumeratedAndLineValuesAsWritten)
{
    const fs::path dir = cfgtest::scratch_dir();
    struct Row {
        const char *name;
        std::function<void(UserSettings &)> set;
        const char *line; // expected in the file, or null: the key must not appear
        // Searched for only when line is null, and as a plain substring of the whole file, so it
        // must not occur inside another line. That is why the shared dead zone is given as
        // "deadzone  =" with two spaces: "p1_deadzone = 12" has one and does not match.
        const char *key;
    };
    // Two rules for values outside the known set: the enumerated ones fall back to a fixed name
    // (renderer 7 to "software", fmv filter 9 to "bicubic", vsync 5 to "on"), while an internal
    // resolution of 0 or 9000 has no usable text, so the key is left out although its flag is set.
    const Row rows[] = {
        {"renderer 7 writes software", [](UserSettings &s) { s.has_renderer = true, s.renderer = 7; },
         "renderer          = \"software\"\n", "renderer"},
        {"texture filter 2 writes bilinear", [](UserSettings &s) { s.has_texture_filtering = true, s.texture_filtering = 2; },
         "texture_filtering = \"bilinear\"\n", "texture_filtering"},
        {"fmv filter 9 writes bicubic", [](UserSettings &s) { s.has_fmv_filter = true, s.fmv_filter = 9; },
         "fmv_filter        = \"bicubic\"\n", "fmv_filter"},
        {"crt 0 writes raw", [](UserSettings &s) { s.has_crt_filter = true, s.crt_filter = 0; },
         "crt_filter        = \"raw\"\n", "crt_filter"},
        {"vsync 5 writes on", [](UserSettings &s) { s.has_vsync = true, s.vsync = 5; }, "vsync             = \"on\"\n", "vsync"},
        {"vsync 2 writes vrr", [](UserSettings &s) { s.has_vsync = true, s.vsync = 2; }, "vsync             = \"vrr\"\n", "vsync"},
        {"internal resolution -1", [](UserSettings &s) { s.has_internal_resolution = true, s.internal_resolution = -1; },
         "internal_resolution = \"display\"\n", "internal_resolution"},
        {"internal resolution 1", [](UserSettings &s) { s.has_internal_resolution = true, s.internal_resolution = 1; },
         "internal_resolution = \"native\"\n", "internal_resolution"},
        {"internal resolution 0 writes nothing",
         [](UserSettings &s) { s.has_internal_resolution = true, s.internal_resolution = 0; }, nullptr,
         "internal_resolution"},
        {"internal resolution 9000 writes nothing",
         [](UserSettings &s) { s.has_internal_resolution = true, s.internal_resolution = 9000; }, nullptr,
         "internal_resolution"},
        {"dynamic min 720", [](UserSettings &s) { s.has_dynamic_resolution_min = true, s.dynamic_resolution_min = 720; },
         "dynamic_resolution_min = \"720p\"\n", "dynamic_resolution_min"},
        {"fov 1.0 writes 1", [](UserSettings &s) { s.has_fov_scale = true, s.fov_scale = 1.0; },
         "fov_scale         = 1\n", "fov_scale"},
        {"turbo_loads never written", [](UserSettings &s) { s.has_turbo_loads = true, s.turbo_loads = true; }, nullptr,
         "turbo_loads"},
        {"empty player name writes no [netplay]", [](UserSettings &s) { s.has_player_name = true; }, nullptr, "[netplay]"},
        {"deadzone alone", [](UserSettings &s) { s.has_deadzone = true, s.deadzone = 77; }, "deadzone  = 77\n", "deadzone"},
        {"shared dead zone keeps its own value beside player 1's", [](UserSettings &s) {
             // The shared line must carry the shared value 77 and not player 1's 12; the two are
             // stored independently.
             s.has_deadzone = true, s.deadzone = 77;
             s.has_pad_deadzone[0] = true, s.pad_deadzone[0] = 12;
         }, "deadzone  = 77\n", "deadzone "},
        {"player 1's dead zone alone writes no shared line", [](UserSettings &s) {
             s.has_pad_deadzone[0] = true, s.pad_deadzone[0] = 12;
         }, nullptr, "deadzone  ="},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        UserSettings s;
        row.set(s);
        // Rows after the first save over the file the previous row left, so this also checks that
        // keys no longer set are removed. For example, the row with internal resolution 0 follows
        // one that wrote "native", and that line has to be gone.
        const std::string text = save_text(dir, s);
        if (row.line)
            EXPECT_NE(text.find(row.line), std::string::npos) << text;
        else
            EXPECT_EQ(text.find(row.key), std::string::npos) << text;
    }
}

TEST(UserSettingsSave, SharedDeadZoneRoundTripWritesAllFivePlayers)
{
    const fs::path dir = cfgtest::scratch_dir();
    const UserSettings s = load_text(dir, "[controller]\ndeadzone = 5000\np2_deadzone = 100\n");
    const std::string text = save_text(dir, s);
    // With no device or mode keys set, the dead zone lines of neighbouring players follow each
    // other directly, so one search covers three players and their order.
    EXPECT_NE(text.find("p1_deadzone = 5000\np2_deadzone = 100\np3_deadzone = 5000\n"), std::string::npos) << text;
    EXPECT_NE(text.find("p5_deadzone = 5000\n"), std::string::npos);
    EXPECT_NE(text.find("deadzone  = 5000\n"), std::string::npos);
}

// Loading what was saved changes nothing, whichever dead zones the file set.
TEST(UserSettingsSave, DeadZonesSurviveSaveAndLoad)
{
    const fs::path dir = cfgtest::scratch_dir();
    // The texts cover a player's value without the shared one, the shared value with player 2
    // apart, and the shared value beside a different one for player 1. In that third case 5000 and
    // 7 must both survive, so neither may be derived from the other.
    for (const char *text : {"[controller]\np1_deadzone = 1000\n", "[controller]\ndeadzone = 5000\np2_deadzone = 100\n",
                             "[controller]\ndeadzone = 5000\np1_deadzone = 7\n", "[controller]\np3_deadzone = 9\n"}) {
        SCOPED_TRACE(text);
        const UserSettings first = load_text(dir, text);
        // The same file is saved over in each pass. The last text sets only player 3, so the
        // shared line and the other players' lines from the pass before must be removed; any left
        // behind would be loaded into second and fail the comparison.
        const fs::path p = dir / "saved.toml";
        ASSERT_TRUE(VelmorathV4::save_user_settings(p, first));
        const UserSettings second = VelmorathV4::load_user_settings(p);
        EXPECT_EQ(second.has_pad_deadzone, first.has_pad_deadzone);
        EXPECT_EQ(second.pad_deadzone, first.pad_deadzone);
        EXPECT_EQ(second.has_deadzone, first.has_deadzone);
        EXPECT_EQ(second.deadzone, first.deadzone);
    }
    // The reported case: player 1 at 1000 leaves players 2-5 at their default after a round trip.
    ASSERT_TRUE(VelmorathV4::save_user_settings(dir / "p1.toml", load_text(dir, "[controller]\np1_deadzone = 1000\n")));
    const UserSettings again = VelmorathV4::load_user_settings(dir / "p1.toml");
    EXPECT_EQ(again.pad_deadzone[0], 1000);
    // If the save had put player 1's 1000 on the shared line, the load would have given it to
    // players 2 to 5 as well. An unset player keeps the default, 3277, with the flag false.
    EXPECT_FALSE(again.has_pad_deadzone[1]);
    EXPECT_EQ(again.pad_deadzone[1], 3277);
}

TEST(UserSettingsSave, PathsRelativeInsideTheFolderAbsoluteOutside)
{
    const fs::path dir = cfgtest::scratch_dir();
    UserSettings s;
    // The folder that counts is the one holding the settings file. This path lies inside it and is
    // shortened although nothing exists there, the disc path lies outside and stays absolute, and
    // the card folder is relative already and is written unchanged.
    s.has_bios_path = true, s.bios_path = dir / "bios" / "scph1001.bin";
    s.has_disc_path = true, s.disc_path = "/somewhere/else/game.cue";
    s.has_memcard_dir = true, s.memcard_dir = "cards/sub";
    const fs::path p = dir / "settings.toml";
    ASSERT_TRUE(VelmorathV4::save_user_settings(p, s));
    const std::string text = cfgtest::read_file(p);
    // The section header is part of the search because [bios] and [disc] both use the key "path".
    EXPECT_NE(text.find("[bios]\npath = \"bios/scph1001.bin\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[disc]\npath = \"/somewhere/else/game.cue\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("dir     = \"cards/sub\"\n"), std::string::npos) << text;
}

TEST(UserSettingsSave, RoundTripGivesEqualValuesAndTomllibReadsTheFile)
{
    const fs::path dir = cfgtest::scratch_dir();
    const UserSettings s = populated();
    const fs::path p = dir / "settings.toml";
    ASSERT_TRUE(VelmorathV4::save_user_settings(p, s));
    const UserSettings back = VelmorathV4::load_user_settings(p);
    EXPECT_FALSE(back.parse_failed);
    // These members are compared by themselves first because a failure then prints both strings;
    // the tuple comparison below only reports that something differs.
    EXPECT_EQ(back.player_name, s.player_name);
    EXPECT_EQ(back.lobby_url, s.lobby_url);
    EXPECT_EQ(back.bios_path, s.bios_path);
    EXPECT_EQ(back.pad_device[2], s.pad_device[2]);
    EXPECT_TRUE(fields(back) == fields(s));
    ASSERT_TRUE(VelmorathV4::save_user_settings(dir / "again.toml", back));
    // A fresh save of the loaded record must give the same bytes, so load and save settle after
    // one pass instead of drifting.
    EXPECT_EQ(cfgtest::read_file(dir / "again.toml"), cfgtest::read_file(p));

    // An independent reader must see the same strings.
    const char *script = "import sys, tomllib\n"
                         "d = tomllib.load(open(sys.argv[1], 'rb'))\n"
                         "ok = (d['netplay']['player_name'] == sys.argv[2] and d['netplay']['lobby_url'] == sys.argv[3]\n"
                         "      and d['bios']['path'] == sys.argv[4] and d['localization']['language'] == sys.argv[5]\n"
                         "      and d['controller']['p3_device'] == sys.argv[6] and d['video']['internal_resolution'] == '4k')\n"
                         "sys.exit(0 if ok else 3)\n";
    // The expected strings travel as separate arguments and are compared inside Python, which
    // keeps them out of the script text, where quotes and newlines would need escaping again. The
    // script exits with 3 on a mismatch, while an uncaught Python error, such as a file tomllib
    // rejects, gives 1, so the status tells the two apart. p3_device is pad_device[2].
    EXPECT_EQ(cfgtest::run_argv({"python3", "-c", script, p.string(), s.player_name, s.lobby_url,
                                 s.bios_path.string(), s.language, s.pad_device[2]}),
              0);
}

// Temporary files ("<name>.XXXXXX.tmp") left in dir.
static int temporaries_in(const fs::path &dir)
{
    int n = 0;
    for (const fs::directory_entry &e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        // settings.toml.tmp is not counted because the test below puts a folder of that name there
        // itself. Only dir is searched, not its subfolders.
        n += name.size() > 4 && name.ends_with(".tmp") && name != "settings.toml.tmp" ? 1 : 0;
    }
    return n;
}

// The old file stays whole when the new one cannot be written completely.
TEST(UserSettingsSave, FailedWritesLeaveTheOldFileWhole)
{
    const fs::path dir = cfgtest::scratch_dir();
    const fs::path p = dir / "settings.toml";
    const std::string old = "[video]\nrenderer = \"vulkan\"\n";

    // Anything left in the folder by an older writer does not block the temporary file.
    cfgtest::write_file(p, old);
    // A folder under this name would defeat a writer that always used the fixed name
    // settings.toml.tmp, since a folder cannot be opened for writing.
    fs::create_directories(dir / "settings.toml.tmp");
    EXPECT_TRUE(VelmorathV4::save_user_settings(p, populated()));
    fs::remove_all(dir / "settings.toml.tmp");
    // The save above changed the file, so the old text is put back for the byte comparison further
    // down.
    cfgtest::write_file(p, old);

    // A write that stops part way (file size limit) in a child process.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // By default this signal kills a process that writes past the limit. Once it is ignored,
        // the write fails with an error instead, which is what the save has to handle.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {100, 100};
        setrlimit(RLIMIT_FSIZE, &lim);
        // The status is inverted: 0 means the save reported failure, as it should here, and 1
        // means it claimed success. _exit ends the child at once, without running the rest of the
        // tests or the cleanup copied from the parent.
        _exit(VelmorathV4::save_user_settings(p, populated()) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "save must report the short write";
    EXPECT_EQ(cfgtest::read_file(p), old);
    EXPECT_EQ(temporaries_in(dir), 0) << "the partial temporary file is removed";

    // The parent folder cannot be created (a file is in the way): the reason names the file.
    cfgtest::write_file(dir / "blocker", "x");
    std::string err;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(VelmorathV4::save_user_settings(dir / "blocker" / "settings.toml", populated(), err));
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind((dir / "blocker" / "settings.toml").string() + ": ", 0), 0u) << err;
    EXPECT_NE(err.find("Not a directory"), std::string::npos) << err;
    EXPECT_NE(said.find(err), std::string::npos) << said;

    // A successful save replaces the file and leaves no temporary behind.
    EXPECT_TRUE(VelmorathV4::save_user_settings(p, populated()));
    EXPECT_TRUE(VelmorathV4::load_user_settings(p).has_player_name);
    EXPECT_EQ(temporaries_in(dir), 0);
}

// Two processes saving one file at once: each save lands whole, and the file ends as one of them.
TEST(UserSettingsSave, ConcurrentWritersNeverMixTheirFiles)
{
    const fs::path dir = cfgtest::scratch_dir();
    const fs::path p = dir / "settings.toml";
    VelmorathV4::UserSettings a = populated();
    VelmorathV4::UserSettings b = populated();
    // The names differ by almost 3000 bytes, so the two files have clearly different lengths; a
    // tail of the long one left behind the short one, or a cut-off file, would fail to parse or
    // give a third name.
    a.player_name = std::string(3000, 'a');
    b.player_name = "b";
    pid_t kids[2];
    for (int k = 0; k < 2; ++k) {
        kids[k] = fork();
        ASSERT_GE(kids[k], 0);
        if (kids[k] == 0) {
            int failures = 0;
            for (int i = 0; i < 200; ++i)
                failures += VelmorathV4::save_user_settings(p, k == 0 ? a : b) ? 0 : 1;
            // The child must leave here; otherwise it would go on with the loop, fork a child of
            // its own and run the parent's checks. Its 200 results are folded into one bit, since
            // an exit status holds only 8.
            _exit(failures == 0 ? 0 : 1);
        }
    }
    for (const pid_t kid : kids) {
        int status = 0;
        ASSERT_EQ(waitpid(kid, &status, 0), kid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "every save of both writers succeeds";
    }
    const VelmorathV4::UserSettings got = VelmorathV4::load_user_settings(p);
    EXPECT_FALSE(got.parse_failed);
    // Which writer finishes last is not fixed, so either name is right. What is ruled out is a
    // file that holds neither record whole.
    EXPECT_TRUE(got.player_name == a.player_name || got.player_name == b.player_name);
    EXPECT_EQ(temporaries_in(dir), 0);
}

// Replacing the file keeps what was there around it: a symbolic link stays a link to the new
// contents, and the file's permission bits stay.
TEST(UserSettingsSave, ReplacementKeepsLinkAndPermissions)
{
    const fs::path dir = cfgtest::scratch_dir();
    fs::create_directories(dir / "dotfiles");
    cfgtest::write_file(dir / "dotfiles" / "settings.toml", "[video]\n");
    fs::permissions(dir / "dotfiles" / "settings.toml", fs::perms(0600));
    // A rename onto the link's own path would replace the link with a regular file and leave the
    // target with its old text. The save therefore has to work on the file the link points to.
    fs::create_symlink(dir / "dotfiles" / "settings.toml", dir / "settings.toml");
    ASSERT_TRUE(VelmorathV4::save_user_settings(dir / "settings.toml", populated()));
    EXPECT_TRUE(fs::is_symlink(dir / "settings.toml"));
    // Loaded through the target's own path, so it shows that the new contents arrived there and
    // not only at the link.
    EXPECT_TRUE(VelmorathV4::load_user_settings(dir / "dotfiles" / "settings.toml").has_player_name);
    EXPECT_EQ(fs::status(dir / "dotfiles" / "settings.toml").permissions() & fs::perms::all, fs::perms(0600));
}

// ---- relative_to_folder and pad modes ------------------------------------------------------------

TEST(RelativeToFolder, Table)
{
    const fs::path dir = cfgtest::scratch_dir();
    fs::create_directories(dir / "sub");
    struct Row {
        const char *name;
        fs::path path;
        fs::path folder;
        fs::path expected;
    };
    // Only an absolute path inside the folder is rewritten, and then ".." is resolved first:
    // sub/../g.bin becomes g.bin. A path that is relative already is returned as it stands, with
    // its ".." kept. The sibling folder shows that a result of the form "../other/f" is not
    // produced; such a path stays absolute. The file under new/deep does not exist and is
    // shortened all the same.
    const Row rows[] = {
        {"empty path", fs::path(), dir, fs::path()},
        {"empty folder", dir / "a", fs::path(), dir / "a"},
        {"relative path unchanged", "x/../y", dir, "x/../y"},
        {"inside", dir / "sub" / "f.bin", dir, fs::path("sub") / "f.bin"},
        {"inside through dot-dot", dir / "sub" / ".." / "g.bin", dir, "g.bin"},
        {"not yet existing", dir / "new" / "deep" / "h.bin", dir, fs::path("new") / "deep" / "h.bin"},
        {"outside", "/usr/share/x", dir, "/usr/share/x"},
        {"sibling folder", dir.parent_path() / "other" / "f", dir, dir.parent_path() / "other" / "f"},
        {"the folder itself", dir, dir, "."},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Paths compare element by element without being normalised, so "x/../y" and "y" count as
        // different and the unchanged row means what it says.
        EXPECT_EQ(VelmorathV4::relative_to_folder(row.path, row.folder), row.expected);
    }
}

TEST(PadModeStrings, SettingsFormAndText)
{
    struct Row {
        const char *text;
        int expected;
    };
    // 9 is passed as the fallback because it is no pad mode, so a returned 9 can only mean that
    // the text was not recognised. An empty string counts as unrecognised.
    const Row rows[] = {{"digital", 2}, {"DIGITAL", 2}, {"analog", 1}, {"Hybrid", 1}, {"", 9}, {"dualshock", 9}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(VelmorathV4::pad_mode_from_settings_string(row.text, 9), row.expected);
    }
    EXPECT_STREQ(VelmorathV4::pad_mode_to_string(2), "digital");
    EXPECT_STREQ(VelmorathV4::pad_mode_to_string(1), "analog");
    EXPECT_STREQ(VelmorathV4::pad_mode_to_string(0), "analog");
    // The other parser is stricter: it throws on "hybrid", which the settings form above accepts
    // as analog, so the two cannot stand in for each other.
    EXPECT_THROW(VelmorathV4::pad_mode_from_string("hybrid", 1), std::runtime_error);
}

} // namespace

// ---- Saving over a file the player edited ------------------------------------------------------

// Only the lines of the keys the record owns change: comments, blank lines, other tables and
// unknown keys stay byte for byte, a known key keeps its comment, an unset known key goes, a new
// one joins the end of its table and a new table the end of the file.
TEST(UserSettingsSave, SavingOverAnEditedFileKeepsWhatThePlayerWrote)
{
    const fs::path dir = cfgtest::scratch_dir();
    const fs::path p = dir / "settings.toml";
    // The text holds traps for an editor that works line by line: an array over several lines with
    // a comment inside, a multi-line string whose contents look like a [video] table with a
    // renderer key, a trailing comment after a value, and a last line without a newline.
    cfgtest::write_file(p, "# my settings, hand-written\n"
                           "[video]\n"
                           "renderer = \"software\"   # fastest here\n"
                           "scanlines = true\n"
                           "my_own_video_key = \"keep me\"\n"
                           "# a note between keys\n"
                           "fullscreen = 1\n"
                           "\n"
                           "[mine]\n"
                           "list = [\n"
                           "  1, # one\n"
                           "  2,\n"
                           "]\n"
                           "text = \"\"\"\n"
                           "[video]\n"
                           "renderer = 'not a key'\n"
                           "\"\"\"\n"
                           "\n"
                           "[controller]\n"
                           "p2_analog = false");
    UserSettings s = VelmorathV4::load_user_settings(p);
    ASSERT_FALSE(s.parse_failed);
    // p2_analog = false is loaded as pad mode 2 for player 2. The record does not remember which
    // key it came from, which is why the save writes p2_mode.
    ASSERT_TRUE(s.has_scanlines && s.has_pad_mode[1]);
    s.renderer = 1;
    // The value is reset along with the flag, because the record is later compared with a reloaded
    // one, where a missing key leaves the default.
    s.has_scanlines = false, s.scanlines = false;
    s.has_window_width = true, s.window_width = 1600;
    s.has_player_name = true, s.player_name = "Ann";
    ASSERT_TRUE(VelmorathV4::save_user_settings(p, s));
    // Known keys are rewritten in the writer's own spacing even when their value is the same, as
    // fullscreen is. scanlines is gone, window_width follows the last key of [video] ahead of the
    // blank line, p2_mode takes the place of p2_analog, and [netplay] goes to the end behind an
    // added newline and a blank line. The lines inside the multi-line string are untouched, and no
    // header is added to a file that exists.
    EXPECT_EQ(cfgtest::read_file(p), "# my settings, hand-written\n"
                                     "[video]\n"
                                     "renderer          = \"opengl\" # fastest here\n"
                                     "my_own_video_key = \"keep me\"\n"
                                     "# a note between keys\n"
                                     "fullscreen        = 1\n"
                                     "window_width      = 1600\n"
                                     "\n"
                                     "[mine]\n"
                                     "list = [\n"
                                     "  1, # one\n"
                                     "  2,\n"
                                     "]\n"
                                     "text = \"\"\"\n"
                                     "[video]\n"
                                     "renderer = 'not a key'\n"
                                     "\"\"\"\n"
                                     "\n"
                                     "[controller]\n"
                                     "p2_mode   = \"digital\"\n"
                                     "\n"
                                     "[netplay]\n"
                                     "player_name = \"Ann\"\n");
    const UserSettings back = VelmorathV4::load_user_settings(p);
    EXPECT_TRUE(fields(back) == fields(s));

    // An independent reader sees the player's own keys as they were.
    const char *script = "import sys, tomllib\n"
                         "d = tomllib.load(open(sys.argv[1], 'rb'))\n"
                         "ok = (d['mine']['list'] == [1, 2] and d['mine']['text'] == \"[video]\\nrenderer = 'not a key'\\n\"\n"
                         "      and d['video']['my_own_video_key'] == 'keep me' and d['video']['renderer'] == 'opengl'\n"
                         "      and 'scanlines' not in d['video'] and 'p2_analog' not in d['controller'])\n"
                         "sys.exit(0 if ok else 3)\n";
    // TOML drops a newline directly after the opening triple quotes, so the expected text starts
    // at "[video]". The two "not in" checks make sure that the removed keys are absent and not
    // merely overridden.
    EXPECT_EQ(cfgtest::run_argv({"python3", "-c", script, p.string()}), 0);
}

// A file with nothing of ours yet (empty, or only the player's own table) gets the set keys in
// tables of their own after what it holds.
TEST(UserSettingsSave, SavingOverAFileWithoutOurTablesAddsThem)
{
    const fs::path dir = cfgtest::scratch_dir();
    const fs::path p = dir / "settings.toml";
    UserSettings s;
    s.has_renderer = true, s.renderer = 0;
    s.has_frequency = true, s.frequency = 48000;
    // A null record stands for one with nothing set. The first row then keeps an empty file empty,
    // unlike a save to a path without a file, which writes the header and two bare sections. The
    // second row gains only the newline its last line lacked.
    const struct {
        const char *before;
        const UserSettings *record;
        const char *after;
    } rows[] = {
        {"", nullptr, ""},
        {"# only a comment", nullptr, "# only a comment\n"},
        {"", &s, "[video]\nrenderer          = \"software\"\n\n[audio]\nfrequency = 48000\n"},
        {"[mine]\nx = 1\n", &s,
         "[mine]\nx = 1\n\n[video]\nrenderer          = \"software\"\n\n[audio]\nfrequency = 48000\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.before);
        cfgtest::write_file(p, row.before);
        ASSERT_TRUE(VelmorathV4::save_user_settings(p, row.record ? *row.record : UserSettings{}));
        EXPECT_EQ(cfgtest::read_file(p), row.after);
    }
}

// A file the writer cannot edit without changing what it means, or cannot read as settings any
// more, is left as it is and the save reports why.
TEST(UserSettingsSave, AFileThatCannotBeKeptIsNotReplaced)
{
    const fs::path dir = cfgtest::scratch_dir();
    // loaded and on_disk are separate so that a file can change between load and save. In the
    // first two rows they are equal: the reader accepts an inline or dotted video table, but the
    // writer refuses to edit one.
    struct Row {
        const char *name;
        const char *loaded;  // the file the record was loaded from
        const char *on_disk; // the file at save time (null: a folder in its place)
        const char *reason;
    } rows[] = {
        {"known table written inline", "video = { renderer = \"software\" }\n", "video = { renderer = \"software\" }\n",
         "its layout cannot be edited without losing what it holds"},
        {"known table through dotted keys", "video.renderer = \"software\"\n", "video.renderer = \"software\"\n",
         "its layout cannot be edited without losing what it holds"},
        {"broken since it was loaded", "[video]\nrenderer = \"software\"\n", "[video\nrenderer = \"software\"\n",
         "the file there is not replaced"},
        {"a folder in its place", "[video]\n", nullptr, "the file there is not replaced"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path p = dir / "settings.toml";
        // The last row leaves a folder with contents at this path, so a recursive removal is
        // needed before a file can be written there.
        fs::remove_all(p);
        cfgtest::write_file(p, row.loaded);
        UserSettings s = VelmorathV4::load_user_settings(p);
        ASSERT_FALSE(s.parse_failed);
        // The record now differs from the file, so the save has a real change to make and cannot
        // succeed by finding nothing to do.
        s.has_renderer = true, s.renderer = 1;
        fs::remove_all(p);
        if (row.on_disk)
            cfgtest::write_file(p, row.on_disk);
        else
            fs::create_directories(p / "inside");
        std::string err;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(VelmorathV4::save_user_settings(p, s, err));
        // The text is dropped; capturing only keeps the expected message out of the test output.
        // The reason is checked through err.
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind(p.string() + ": ", 0), 0u) << err;
        EXPECT_NE(err.find(row.reason), std::string::npos) << err;
        if (row.on_disk)
            EXPECT_EQ(cfgtest::read_file(p), row.on_disk);
        else
            EXPECT_TRUE(fs::is_directory(p / "inside"));
        // A refused save must clean up as well, so no temporary file may remain beside the
        // untouched original.
        EXPECT_EQ(temporaries_in(dir), 0);
    }
}

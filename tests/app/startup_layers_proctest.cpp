// The configuration half of start-up run by startup_probe in a folder of its own: which writer wins
// for each value (game.toml, settings.toml, video.ini, the environment, the command line), the
// defaults of a run without any file, the remembered disc and BIOS choices (disc.cfg, bios.cfg),
// written whole and read back, CRLF included, and the internal resolution an in-game menu chose,
// read by the next start.
#include <map>

#include "tests/app/app_test_support.h"

namespace fs = std::filesystem;
using apptest::read_file;
using apptest::run_program;
using apptest::write_file;

namespace {

const fs::path kFix = apptest::kFixtures;

const std::string kGameHead = apptest::game_toml_head("Layer Game");

std::map<std::string, std::string> parse_values(const std::string &out)
{
    std::map<std::string, std::string> values;
    for (const std::string &line : apptest::lines_of(out)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos && line.find(' ') > eq)
            values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

class StartupLayers : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = apptest::scratch_dir();
        probe = apptest::install_program(VM_STARTUP_PROBE_EXE, dir, "probe");
    }
    apptest::RunResult run(const std::vector<std::string> &args, std::map<std::string, std::string> env = {})
    {
        env.emplace("PSX_HEADLESS", "1");
        last = run_program(probe, args, dir, env);
        EXPECT_FALSE(last.timed_out);
        values = parse_values(last.out);
        return last;
    }
    void reset_files()
    {
        for (const char *f : {"game.toml", "settings.toml", "video.ini", "disc.cfg", "bios.cfg"})
            fs::remove(dir / f);
    }
    fs::path dir;
    fs::path probe;
    apptest::RunResult last;
    std::map<std::string, std::string> values;
};

TEST_F(StartupLayers, LaterWritersWin)
{
    struct Row {
        const char *name;
        std::string game_extra;
        std::string settings;
        std::string video_ini;
        std::map<std::string, std::string> env;
        std::map<std::string, std::string> expected;
    };
    const std::vector<Row> rows = {
        {"game.toml alone",
         "[video]\nsupersampling = 3\nvsync = \"off\"\nrenderer = \"software\"\n[runtime]\nidle_skip = true\n",
         "", "", {},
         {{"scale", "3"}, {"vsync", "0"}, {"renderer", "0"}, {"idle_skip", "1"}, {"internal_res", "-1"}}},
        {"settings.toml over game.toml",
         "[video]\nsupersampling = 3\nvsync = \"off\"\nauto_skip_fmv = true\n",
         "[video]\nsupersampling = 2\nvsync = \"vrr\"\nauto_skip_fmv = false\n", "", {},
         {{"scale", "2"}, {"vsync", "2"}, {"auto_skip_fmv", "0"}}},
        {"video.ini over settings.toml and game.toml",
         "[video]\ninternal_resolution = 720\n",
         "[video]\nfullscreen = 0\ninternal_resolution = 1080\ntexture_filtering = \"xbr\"\n",
         "preset = \"CUSTOM\"\nfullscreen = 1\ninternal_res = 1440\ntexfilter = 2\n", {},
         {{"fullscreen", "1"}, {"internal_res", "1440"}, {"texfilter", "2"}, {"video_mode", "0"}}},
        {"environment over all of them",
         "[video]\nvsync = \"off\"\nlow_latency_input = false\n[runtime]\nidle_skip = true\n[timing]\n"
         "guest_cycle_scale = 2\n",
         "[video]\nvsync = \"on\"\nframe_interpolation = true\n", "",
         {{"PSX_VSYNC", "2"}, {"PSX_LOW_LATENCY_INPUT", "1"}, {"PSX_FRAME_INTERPOLATION", "1"},
          {"PSX_IDLE_SKIP", "0"}, {"PSX_GUEST_CYCLE_SCALE", "4"}, {"PSX_SMOOTH_60FPS", "1"},
          {"PSX_GTE_FOV_SCALE", "1.5 "}},
         {{"vsync", "2"}, {"low_latency_input", "1"}, {"frame_interpolation", "1"}, {"idle_skip", "0"},
          {"cycle_scale", "4"}, {"smooth_60fps", "1"}, {"fov_scale", "1.5"}}},
        {"field of view: game.toml, then settings.toml, then the environment", "[video]\nfov_scale = 2.5\n", "",
         "", {}, {{"fov_scale", "2.5"}}},
        {"field of view from settings.toml", "[video]\nfov_scale = 2.5\n", "[video]\nfov_scale = 3.0\n", "", {},
         {{"fov_scale", "3"}}},
        {"field of view from the environment", "[video]\nfov_scale = 2.5\n", "[video]\nfov_scale = 3.0\n", "",
         {{"PSX_GTE_FOV_SCALE", "0.75"}}, {{"fov_scale", "0.75"}}},
        {"environment values outside their range are ignored", "", "[video]\nfov_scale = 2.0\n", "",
         {{"PSX_FRAME_INTERPOLATION_FPS", "60"}, {"PSX_GTE_FOV_SCALE", "1.5x"}, {"PSX_GUEST_CYCLE_SCALE", "-3"}},
         {{"frame_interpolation_fps", "0"}, {"fov_scale", "2"}, {"cycle_scale", "1"}}},
        {"an interpolation rate above 89 is taken", "", "", "", {{"PSX_FRAME_INTERPOLATION_FPS", "120"}},
         {{"frame_interpolation_fps", "120"}}},
        {"video.ini trims and falls back", "", "",
         "  preset  =  \"FAITHFUL\"  \naspect_num=0\naspect_den=-2\nbloom_x10 = 7\nbogus line\n", {},
         {{"video_mode", "2"}, {"aspect", "4:3"}, {"bloom", "0.7"}}},
        {"legacy widescreen aspect is clamped", "", "", "aspect_num = 16\naspect_den = 9\n", {},
         {{"aspect", "4:3"}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        reset_files();
        write_file(dir / "game.toml", kGameHead + row.game_extra);
        if (!row.settings.empty())
            write_file(dir / "settings.toml", row.settings);
        if (!row.video_ini.empty())
            write_file(dir / "video.ini", row.video_ini);
        run({}, row.env);
        ASSERT_EQ(last.exit_code, 0) << last.err;
        for (const auto &[key, want] : row.expected)
            EXPECT_EQ(values[key], want) << key;
    }
}

// The internal resolution an in-game menu chooses is written to video.ini, which the next start reads
// over settings.toml, and to settings.toml, which then says the same (python3's tomllib reads it):
// the next start's internal resolution is the line count chosen. Each row starts from a first start's
// files (match display).
TEST_F(StartupLayers, InternalResolutionAMenuChoosesIsTheNextStartsOwn)
{
    struct Row {
        const char *name;
        std::map<std::string, std::string> menu; // the menu's change, in a run after the first start
        const char *lines;                       // the next start's internal resolution
        const char *toml;                        // settings.toml's internal_resolution
    };
    const Row rows[] = {
        {"a provider's line count through the menu host", {{"VM_PROBE_MENU", "host"}, {"VM_PROBE_LINES", "900"}}, "900",
         "900"},
        {"a provider's preset through the menu host", {{"VM_PROBE_MENU", "host"}, {"VM_PROBE_LINES", "1440"}}, "1440",
         "1440p"},
        {"native through the menu host", {{"VM_PROBE_MENU", "host"}, {"VM_PROBE_LINES", "1"}}, "1", "native"},
        {"the shortcut menu's upscaling row, one step from match display", {{"VM_PROBE_MENU", "shortcut"}}, "720",
         "720p"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        reset_files();
        write_file(dir / "game.toml", kGameHead);
        run({});
        ASSERT_EQ(values["internal_res"], "-1") << "the first start's match display";
        std::map<std::string, std::string> env = row.menu;
        env["VM_PROBE_MODE"] = "menu_resolution";
        run({}, env);
        ASSERT_EQ(last.exit_code, 0) << last.err;
        EXPECT_TRUE(apptest::has_line(read_file(dir / "video.ini"), std::string("internal_res = ") + row.lines))
            << read_file(dir / "video.ini");
        EXPECT_EQ(cfgtest::command_output("python3 -c \"import sys,tomllib; "
                                          "print(tomllib.load(open(sys.argv[1],'rb'))['video']['internal_resolution'])\" " +
                                          (dir / "settings.toml").string()),
                  std::string(row.toml) + "\n");
        run({});
        EXPECT_EQ(values["internal_res"], row.lines) << "the next start";
    }
}

// The other values of the live record that video.ini holds: applied by a menu provider, each is the
// next start's (video.ini is read over settings.toml, so a value written to settings.toml alone came
// back as it was).
TEST_F(StartupLayers, LiveValuesAMenuAppliesAreTheNextStartsOwn)
{
    struct Row {
        const char *key;        // of the live record
        const char *value;
        const char *ini;        // video.ini's key
        const char *printed;    // the probe's name for the display value
        const char *first;      // the first start's value, which the change must differ from
    };
    const Row rows[] = {
        {"texture_filter", "0", "texfilter", "texfilter", "1"},
        {"fmv_filter", "1", "fmv_filter", "fmv_filter", "3"},
        {"scanlines", "1", "scanlines", "scanlines", "0"},
        {"dynamic_resolution", "0", "dynres", "dynres", "1"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.key);
        reset_files();
        write_file(dir / "game.toml", kGameHead);
        run({});
        ASSERT_EQ(values[row.printed], row.first) << "the first start's";
        run({}, {{"VM_PROBE_MODE", "menu_live"}, {"VM_PROBE_KEY", row.key}, {"VM_PROBE_VALUE", row.value}});
        ASSERT_EQ(last.exit_code, 0) << last.err;
        EXPECT_TRUE(apptest::has_line(read_file(dir / "video.ini"), std::string(row.ini) + " = " + row.value))
            << read_file(dir / "video.ini");
        run({});
        EXPECT_EQ(values[row.printed], row.value) << "the next start";
    }
}

TEST_F(StartupLayers, EnvironmentMessagesNameTheRefusedValue)
{
    write_file(dir / "settings.toml", "[video]\nfov_scale = 9.0\n");
    run({}, {{"PSX_GTE_FOV_SCALE", "1.5x"}});
    EXPECT_NE(last.err.find("velmorath: settings.toml [video] fov_scale 9 ignored (must be > 0 and <= 8)\n"),
              std::string::npos);
    EXPECT_NE(last.err.find("velmorath: PSX_GTE_FOV_SCALE=\"1.5x\" ignored (must be a number > 0 and <= 8)\n"),
              std::string::npos);
    EXPECT_EQ(values["fov_scale"], "1");
}

TEST_F(StartupLayers, HotkeyPadCodesAreCheckedOneByOne)
{
    write_file(dir / "settings.toml",
               "[hotkeys]\nrewind_pad = 50\nfast_forward_pad = 1010\nfast_forward_toggle_pad = 50\n");
    run({});
    EXPECT_EQ(values["hotkey_rewind"], "1272");
    EXPECT_EQ(values["hotkey_fast_forward"], "1010");
    EXPECT_EQ(values["hotkey_fast_forward_toggle"], "0");
}

TEST_F(StartupLayers, RunWithoutAnyFileUsesTheBuiltInDefaults)
{
    run({});
    ASSERT_EQ(last.exit_code, 0) << last.err;
    EXPECT_EQ(values["config"], "");
    EXPECT_EQ(values["debug_port"], "4370");
    EXPECT_EQ(values["window_title"], "") << "none chosen: the boot names the window after the game";
    EXPECT_EQ(values["picker"], "Velmorath");
    EXPECT_EQ(values["memcard_dir"], dir.string());
    EXPECT_EQ(values["bios_path"], "bios/OpenBIOS.BIN");
    EXPECT_EQ(values["bios_given"], "0");
    EXPECT_EQ(values["idle_skip"], "1");
    // video.ini was written with the OPTIMAL set, and reads back the same.
    const std::string written = read_file(dir / "video.ini");
    for (const char *line : {"preset = \"OPTIMAL\"\n", "fullscreen = 1\n", "internal_res = -1\n", "dynres = 1\n",
                             "dynres_min = 720\n", "aspect_num = 4\n", "aspect_den = 3\n", "texfilter = 1\n",
                             "fmv_filter = 3\n", "post_aa = 1\n", "aniso = 4\n", "enhanced_fmv = 1\n"})
        EXPECT_NE(written.find(line), std::string::npos) << line;
    const std::map<std::string, std::string> first = values;
    run({});
    EXPECT_NE(last.out.find("velmorath: video.ini OPTIMAL (fullscreen 1, res -1, 4:3)\n"), std::string::npos);
    EXPECT_EQ(values, first);
}

TEST_F(StartupLayers, GameNameAndCommandLineBiosWin)
{
    write_file(dir / "game.toml", kGameHead + "[runtime]\ndebug_port = 5000\nwindow_title = \"T\"\n");
    write_file(dir / "settings.toml", "[bios]\npath = \"bios/mine.bin\"\n");
    run({});
    EXPECT_EQ(values["picker"], "Layer Game");
    EXPECT_EQ(values["debug_port"], "5000");
    EXPECT_EQ(values["window_title"], "T");
    EXPECT_EQ(values["bios_path"], (dir / "bios" / "mine.bin").string()); // anchored on the executable folder
    EXPECT_EQ(values["bios_given"], "1");
    run({"--bios", "other.bin"});
    EXPECT_EQ(values["bios_path"], "other.bin");
}

TEST_F(StartupLayers, SelectedDiscIsClampedToTheRoster)
{
    std::string game = kGameHead;
    game.insert(game.find("\n[recompiler]"), "\ndiscs = [\"d1.cue\", \"d2.cue\", \"d3.cue\"]");
    write_file(dir / "game.toml", game);
    const struct {
        const char *settings;
        const char *index;
    } rows[] = {
        {"[disc]\nselected = 5\n", "3"},
        {"[disc]\nselected = 0\n", "1"},
        {"[disc]\nselected = 2\n", "2"},
        {"", "1"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.settings);
        write_file(dir / "settings.toml", row.settings);
        run({});
        ASSERT_EQ(last.exit_code, 0) << last.err;
        EXPECT_EQ(values["roster_size"], "3");
        EXPECT_EQ(values["boot_disc_index"], row.index);
    }
}

TEST_F(StartupLayers, DiscCfgIsWrittenWholeAndReadBackWithCrlf)
{
    write_file(dir / "game.toml", kGameHead);
    // The configured disc is gone, so the disc folders are searched and the find remembered.
    write_file(dir / "settings.toml", "[disc]\npath = \"gone.iso\"\n");
    fs::create_directories(dir / "disc");
    fs::copy_file(kFix / "game_ok.iso", dir / "disc" / "a.iso");
    run({}, {{"VM_PROBE_MODE", "disc"}});
    EXPECT_EQ(values["disc"], (dir / "disc" / "a.iso").string());
    EXPECT_NE(last.out.find("velmorath: disc folder auto-detect: " + (dir / "disc" / "a.iso").string()),
              std::string::npos);
    EXPECT_EQ(read_file(dir / "disc.cfg"), "disc/a.iso\n");

    // The remembered image is deleted: the folders are searched again and disc.cfg replaced by a new
    // file (a link to the old one keeps the old text), with no temporary file left behind.
    fs::create_hard_link(dir / "disc.cfg", dir / "disc.cfg.old");
    fs::remove(dir / "disc" / "a.iso");
    fs::copy_file(kFix / "game_ok.iso", dir / "disc" / "b.iso");
    run({}, {{"VM_PROBE_MODE", "disc"}});
    EXPECT_EQ(values["disc"], (dir / "disc" / "b.iso").string());
    EXPECT_EQ(read_file(dir / "disc.cfg"), "disc/b.iso\n");
    EXPECT_EQ(read_file(dir / "disc.cfg.old"), "disc/a.iso\n");
    for (const fs::directory_entry &e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();

    // A disc.cfg written on Windows ends its line in CRLF.
    fs::create_directories(dir / "other");
    fs::copy_file(kFix / "game_ok.iso", dir / "other" / "c.iso");
    write_file(dir / "disc.cfg", "other/c.iso\r\n");
    run({}, {{"VM_PROBE_MODE", "disc"}});
    EXPECT_EQ(values["disc"], (dir / "other" / "c.iso").string());
    EXPECT_EQ(read_file(dir / "disc.cfg"), "other/c.iso\r\n"); // a remembered choice that works is not rewritten

    // A first line that is empty remembers nothing.
    write_file(dir / "disc.cfg", "\nother/c.iso\n");
    run({}, {{"VM_PROBE_MODE", "disc"}});
    EXPECT_EQ(values["disc"], (dir / "disc" / "b.iso").string());
}

TEST_F(StartupLayers, SettingsDiscPathNamingABinBootsItsCueSheet)
{
    write_file(dir / "game.toml", kGameHead);
    fs::create_directories(dir / "img");
    fs::copy_file(kFix / "cued.bin", dir / "img" / "cued.bin");
    fs::copy_file(kFix / "cued.cue", dir / "img" / "cued.cue");
    write_file(dir / "settings.toml", "[disc]\npath = \"img/cued.bin\"\n");
    run({}, {{"VM_PROBE_MODE", "disc"}});
    EXPECT_EQ(values["disc"], (dir / "img" / "cued.cue").string());
    EXPECT_EQ(last.err.find("Disc Image"), std::string::npos) << last.err; // right serial, no warning
}

// A stand-in for the desktop's file dialog: each file selection prints the next path of a list, or
// cancels when the list is used up.
fs::path install_fake_dialog(const fs::path &dir, const std::vector<fs::path> &answers)
{
    const fs::path bin = dir / "fakebin";
    fs::create_directories(bin);
    std::string list;
    for (const fs::path &a : answers)
        list += a.string() + "\n";
    write_file(bin / "answers", list);
    // SDL itself may show its message boxes through zenity; only file selections take an answer.
    write_file(bin / "zenity", "#!/bin/sh\n"
                               "case \" $* \" in *\" --file-selection \"*) ;; *) exit 0 ;; esac\n"
                               "n=$(cat \"$0.count\" 2>/dev/null || echo 0)\n"
                               "n=$((n + 1))\n"
                               "echo $n > \"$0.count\"\n"
                               "line=$(sed -n \"${n}p\" \"$(dirname \"$0\")/answers\")\n"
                               "[ -n \"$line\" ] || exit 1\n"
                               "printf '%s\\n' \"$line\"\n");
    fs::permissions(bin / "zenity", fs::perms::owner_all);
    return bin;
}

TEST_F(StartupLayers, BiosChosenInTheDialogIsRememberedInBiosCfg)
{
    fs::create_directories(dir / "bios");
    fs::copy_file(kFix / "bios_512k_other.bin", dir / "bios" / "mine.bin");
    const fs::path bin = install_fake_dialog(dir, {dir / "nothing-here.bin", dir / "bios" / "mine.bin"});
    const std::string backends = "selectable:" + (dir / "bios" / "mine.bin").string();
    // Not headless, with a display: the dialog is asked. No X server answers that display, so no
    // notice's box can wait there for a player (SDL then shows it through zenity, the stand-in).
    std::map<std::string, std::string> env = {{"VM_PROBE_MODE", "bios"},
                                              {"VM_PROBE_BIOS", backends},
                                              {"DISPLAY", apptest::display_without_server(dir)},
                                              {"PATH", bin.string() + ":/usr/bin:/bin"}};
    last = run_program(probe, {}, dir, env);
    EXPECT_FALSE(last.timed_out);
    values = parse_values(last.out);
    EXPECT_EQ(values["bios"], (dir / "bios" / "mine.bin").string());
    EXPECT_EQ(values["active"], "TESTBIOS1");
    // The first answer did not validate (its notice was shown) and the dialog came back.
    EXPECT_NE(last.err.find("BIOS Mismatch: That BIOS (0 bytes, CRC32 00000000)"), std::string::npos) << last.err;
    EXPECT_EQ(read_file(dir / "bios.cfg"), "bios/mine.bin\n");

    // The next start uses bios.cfg without asking, also with a CRLF line.
    write_file(dir / "bios.cfg", "bios/mine.bin\r\n");
    run({}, {{"VM_PROBE_MODE", "bios"}, {"VM_PROBE_BIOS", backends}});
    EXPECT_EQ(values["bios"], (dir / "bios" / "mine.bin").string());
    EXPECT_EQ(last.err.find("cannot prompt"), std::string::npos);
}

TEST_F(StartupLayers, DialogCancelledMeansNoDisc)
{
    write_file(dir / "game.toml", kGameHead);
    const fs::path bin = install_fake_dialog(dir, {dir / "not-a-disc.iso"});
    last = run_program(probe, {}, dir,
                       {{"VM_PROBE_MODE", "disc"},
                        {"DISPLAY", apptest::display_without_server(dir)},
                        {"PATH", bin.string() + ":/usr/bin:/bin"}});
    EXPECT_FALSE(last.timed_out);
    values = parse_values(last.out);
    EXPECT_EQ(values["disc"], "");
    // The unreadable pick was reported, the dialog came back and was cancelled.
    EXPECT_NE(last.err.find("Disc Image Not Found: "), std::string::npos);
    EXPECT_EQ(read_file(bin / "zenity.count"), "2\n");
    EXPECT_FALSE(fs::exists(dir / "disc.cfg"));
}

TEST_F(StartupLayers, BiosStepPrefersTheBuiltInImageWhenNothingElseCouldRun)
{
    apptest::install_bios(kFix / "bios_512k_other.bin", dir);
    fs::copy_file(kFix / "bios_1000.bin", dir / "odd.bin");
    const std::string bundled = "bundled:" + (dir / "bios" / "openbios.bin").string();

    // No selectable backend and no module toolchain: the explicit BIOS is still checked, and its
    // refusal says that the built-in image takes its place.
    run({"--bios", "odd.bin"}, {{"VM_PROBE_MODE", "bios"}, {"VM_PROBE_BIOS", bundled}});
    EXPECT_EQ(values["bios"], (dir / "bios" / "openbios.bin").string());
    EXPECT_EQ(values["active"], "OPENBIOS");
    EXPECT_NE(last.err.find("BIOS Mismatch: That BIOS (1000 bytes"), std::string::npos) << last.err;
    EXPECT_NE(last.err.find("crash.\n\nStarting on the bundled BIOS instead.\n"), std::string::npos) << last.err;

    // Named but missing, on the command line or in bios.cfg: reported, then the built-in image.
    const struct {
        std::vector<std::string> args;
        const char *cfg;
        std::string said;
    } missing[] = {
        {{"--bios", "gone.bin"}, nullptr, "BIOS Not Found: The BIOS named for this run does not exist:\ngone.bin\n\n"},
        {{}, "gone.bin\n", "BIOS Not Found: The BIOS remembered in bios.cfg does not exist:\n"},
    };
    for (const auto &row : missing) {
        SCOPED_TRACE(row.said);
        fs::remove(dir / "bios.cfg");
        if (row.cfg)
            write_file(dir / "bios.cfg", row.cfg);
        run(row.args, {{"VM_PROBE_MODE", "bios"}, {"VM_PROBE_BIOS", bundled}});
        EXPECT_EQ(values["active"], "OPENBIOS");
        EXPECT_NE(last.err.find(row.said), std::string::npos) << last.err;
        EXPECT_NE(last.err.find("Starting on the bundled BIOS instead.\n"), std::string::npos) << last.err;
    }
    fs::remove(dir / "bios.cfg");

    // With a selectable backend the explicit BIOS is tried; refused, the built-in image follows.
    const std::string both = bundled + ",selectable:" + (kFix / "game_ok.body").string();
    run({"--bios", "odd.bin"}, {{"VM_PROBE_MODE", "bios"}, {"VM_PROBE_BIOS", both}});
    EXPECT_NE(last.err.find("BIOS Mismatch: That BIOS (1000 bytes"), std::string::npos);
    EXPECT_EQ(values["bios"], (dir / "bios" / "openbios.bin").string());

    // game.toml may forbid the built-in image: the refused BIOS then ends the step.
    write_file(dir / "game.toml", kGameHead + "[runtime]\nopenbios = false\n");
    run({"--bios", "odd.bin"}, {{"VM_PROBE_MODE", "bios"}, {"VM_PROBE_BIOS", both}});
    EXPECT_EQ(values["bios"], "");
    EXPECT_NE(last.err.find("velmorath: no BIOS selected; exiting.\n"), std::string::npos);
    fs::remove(dir / "game.toml");

    // The built-in image missing beside the executable.
    fs::remove(dir / "bios" / "openbios.bin");
    run({}, {{"VM_PROBE_MODE", "bios"}, {"VM_PROBE_BIOS", bundled}});
    EXPECT_EQ(values["bios"], "");
    EXPECT_NE(last.err.find("Bundled BIOS Missing: This build ships its own BIOS (OPENBIOS), but the bundled image "
                            "is missing or does not match.\n\nExpected next to the executable:\nbios/openbios.bin\n\n"
                            "Reinstall or rebuild.\n"),
              std::string::npos)
        << last.err;
}

} // namespace

namespace {

const char *const kPresets = "[video]\nsupersample = 1.5\n[quality.low]\nsupersample = 1.0\n"
                             "[quality.high]\nsupersample = 2.0\n";

TEST_F(StartupLayers, GraphicsPresetDecisionIsReportedAndApplied)
{
    write_file(dir / "game.toml", kGameHead + kPresets);
    // Headless: no detection, the configured [video] values stand, nothing is saved.
    run({});
    EXPECT_NE(last.out.find("velmorath: graphics preset none, [video] as configured (headless / hidden window: no "
                            "detection)\n"),
              std::string::npos)
        << last.out;
    EXPECT_EQ(values["ss_milli"], "1500");
    EXPECT_FALSE(fs::exists(dir / "settings.toml"));

    // A custom set-up on top of high keeps high's runtime values.
    write_file(dir / "settings.toml", "[video]\nquality_preset = \"custom\"\nquality_base = \"high\"\n");
    last = run_program(probe, {}, dir, {{"SDL_VIDEODRIVER", "dummy"}});
    values = parse_values(last.out);
    EXPECT_NE(last.out.find("velmorath: graphics preset custom (from high)\n"), std::string::npos) << last.out;
    EXPECT_NE(last.out.find("velmorath: new hardware since your graphics settings were made; your Custom settings are "
                            "kept (Re-detect in Settings -> Display)\n"),
              std::string::npos);
    EXPECT_EQ(values["ss_milli"], "2000");

    // PSX_QUALITY picks for this run only (any letter case).
    last = run_program(probe, {}, dir, {{"SDL_VIDEODRIVER", "dummy"}, {"PSX_QUALITY", "LOW"}});
    values = parse_values(last.out);
    EXPECT_NE(last.out.find("velmorath: graphics preset low (PSX_QUALITY, this run only)\n"), std::string::npos)
        << last.out;
    EXPECT_EQ(values["ss_milli"], "1000");
    const std::string settings_before = read_file(dir / "settings.toml");

    // Detection without an OpenGL probe is used for this run and not saved.
    fs::remove(dir / "settings.toml");
    last = run_program(probe, {}, dir, {{"SDL_VIDEODRIVER", "dummy"}});
    EXPECT_NE(last.out.find("velmorath: graphics preset detected: "), std::string::npos) << last.out;
    EXPECT_NE(last.out.find(" [no GL probe: this run only, not saved]\n"), std::string::npos) << last.out;
    EXPECT_FALSE(fs::exists(dir / "settings.toml"));
    EXPECT_EQ(settings_before, "[video]\nquality_preset = \"custom\"\nquality_base = \"high\"\n");
}

TEST_F(StartupLayers, BiosFoundUnderAVelmorathV4FolderAbove)
{
    fs::copy_file(kFix / "bios_512k_other.bin", dir / "mine.bin");
    fs::create_directories(dir / "velmorath-v4" / "roms");
    fs::copy_file(kFix / "bios_512k_other.bin", dir / "velmorath-v4" / "roms" / "scph-7001.bin");
    run({"--bios", "roms/scph-7001.bin"},
        {{"VM_PROBE_MODE", "bios"}, {"VM_PROBE_BIOS", "selectable:" + (dir / "mine.bin").string()}});
    EXPECT_EQ(values["bios"], (dir / "velmorath-v4" / "roms" / "scph-7001.bin").string());
    EXPECT_EQ(values["active"], "TESTBIOS1");
}

} // namespace

namespace {

TEST_F(StartupLayers, OverlayCommandsComeOnlyFromATrustedGameToml)
{
    // game.toml in the working folder, not beside the program: its commands are dropped.
    fs::create_directories(dir / "work");
    write_file(dir / "work" / "game.toml",
               kGameHead + "[runtime]\noverlay_cache = true\noverlay_autocompile_cmd = \"cc -c x.c\"\n");
    last = run_program(probe, {}, dir / "work", {{"PSX_HEADLESS", "1"}});
    const std::string warning = "velmorath: " + (dir / "work" / "game.toml").string() +
                                " is not the game.toml beside the executable; its overlay_autocompile commands are "
                                "ignored (name it with --game to use them)\n";
    EXPECT_NE(last.err.find(warning), std::string::npos) << last.err;
    // Named with --game, or beside the program, the same file is trusted.
    last = run_program(probe, {"--game", (dir / "work" / "game.toml").string()}, dir / "work", {{"PSX_HEADLESS", "1"}});
    EXPECT_EQ(last.err.find("overlay_autocompile commands are ignored"), std::string::npos) << last.err;
    fs::copy_file(dir / "work" / "game.toml", dir / "game.toml");
    last = run_program(probe, {}, dir, {{"PSX_HEADLESS", "1"}});
    EXPECT_EQ(last.err.find("overlay_autocompile commands are ignored"), std::string::npos) << last.err;
}

} // namespace

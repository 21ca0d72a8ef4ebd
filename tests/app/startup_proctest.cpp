// The real velmorath program in a folder of its own: the first lines it writes, the fatal exits of
// the configuration half (game.toml, --memcard-dir, no disc, no BIOS), the broken settings.toml
// that is moved aside, the disc that warns and still boots, the headless prompts and the refused
// --debug-port.
#include <regex>

#include "tests/app/app_test_support.h"

namespace fs = std::filesystem;
using apptest::has_line;
using apptest::lines_of;
using apptest::read_file;
using apptest::run_program;
using apptest::write_file;

namespace {

const fs::path kFix = apptest::kFixtures;

const std::string kGameToml = apptest::game_toml_head("Test Game");
// The same game, but refusing the built-in BIOS, so that the player's BIOS is checked (and asked for).
const std::string kGameTomlOwnBios = kGameToml + "\n[runtime]\nopenbios = false\n";

// The CRC-32 python's zlib computed for a fixture file (bios_crc.txt: name, size, CRC).
std::string reference_crc(const std::string &name)
{
    for (const std::string &line : lines_of(read_file(kFix / "bios_crc.txt"))) {
        if (line.rfind(name + "\t", 0) == 0)
            return line.substr(line.rfind('\t') + 1);
    }
    return "?";
}

class StartupProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = apptest::scratch_dir();
        exe = apptest::install_program(VM_VELMORATH_EXE, dir);
    }
    apptest::RunResult run(const std::vector<std::string> &args, const std::map<std::string, std::string> &env = {})
    {
        apptest::RunResult r = run_program(exe, args, dir, env);
        EXPECT_FALSE(r.timed_out);
        return r;
    }
    fs::path dir;
    fs::path exe;
};

// The developer lines of the start (main() entered, the build's identity) are left out of a player's
// standard error and come first with PSX_VERBOSE, whatever follows.
TEST_F(StartupProcess, DeveloperStartLinesOnlyWithVerbose)
{
    struct Row {
        const char *name;
        std::vector<std::string> args;
        const char *game_toml;
    };
    const Row rows[] = {
        {"plain run", {"--headless"}, nullptr},
        {"help", {"--help"}, nullptr},
        {"audit mode", {"--audit-mod-plugins"}, nullptr},
        {"fatal game.toml", {"--headless"}, "[game\n"},
    };
    const std::regex identity("velmorath: execution=ENHANCED identity=[0-9a-f]{64}");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(dir / "game.toml");
        if (row.game_toml)
            write_file(dir / "game.toml", row.game_toml);
        const apptest::RunResult quiet = run(row.args);
        EXPECT_EQ(quiet.err.find("main() entered"), std::string::npos) << quiet.err;
        EXPECT_EQ(quiet.err.find("identity="), std::string::npos) << quiet.err;
        const apptest::RunResult r = run(row.args, {{"PSX_VERBOSE", "1"}});
        const std::vector<std::string> err = lines_of(r.err);
        ASSERT_GE(err.size(), 2u);
        EXPECT_EQ(err[0], "velmorath: main() entered");
        EXPECT_TRUE(std::regex_match(err[1], identity)) << err[1];
        EXPECT_EQ(r.exit_code, quiet.exit_code);
    }
}

// The six built-in plug-ins and the sample's own are registered before start-up; an audit fails while
// a registered id is declared by no manifest, since no plan could ever run it.
const char *const kBuiltinPlugins[] = {"psx.8mb-ram",     "psx.bezel", "psx.cd-speed",
                                       "psx.fast-loading", "psx.hd-textures", "psx.pgxp",
                                       "sample.in-between-frames", "sample.widescreen"};

std::string builtin_plugins_manifest()
{
    std::string m = "format_version = 10\nid = \"enh\"\nversion = \"1.0.0\"\nname = \"Enh\"\n"
                    "[[target]]\ngame_id = \"*\"\n[[feature]]\nid = \"f\"\nname = \"F\"\n";
    for (const char *id : kBuiltinPlugins)
        m += std::string("[[plugin]]\nfeature = \"f\"\nid = \"") + id + "\"\n";
    return m;
}

TEST_F(StartupProcess, AuditModeRunsAloneAndFailsWithoutFolders)
{
    write_file(dir / "game.toml", kGameToml);
    const apptest::RunResult r = run({"--audit-mod-plugins"});
    EXPECT_EQ(r.exit_code, 1);
    const std::vector<std::string> out = lines_of(r.out);
    ASSERT_EQ(out.size(), 10u) << r.out;
    EXPECT_EQ(out.front(), "mod plugin audit: 0 manifest(s), 0 declared id(s), 8 registered id(s)");
    for (size_t i = 0; i < 8; ++i)
        EXPECT_EQ(out[1 + i], std::string("  UNDECLARED (can never run): ") + kBuiltinPlugins[i]);
    EXPECT_EQ(out.back(), "mod plugin audit: FAIL");
    // Nothing of the launch ran: no configuration was read, no video.ini written.
    EXPECT_FALSE(fs::exists(dir / "video.ini"));
    EXPECT_EQ(r.out.find("loaded game config"), std::string::npos);

    write_file(dir / "mods" / "installed" / "enh" / "1.0.0" / "manifest.toml", builtin_plugins_manifest());
    const apptest::RunResult pass = run({"--headless", "--audit-mod-plugins", (dir / "mods").string(), "--later"});
    EXPECT_EQ(pass.exit_code, 0) << pass.out;
    EXPECT_EQ(lines_of(pass.out).front(), "mod plugin audit: 1 manifest(s), 8 declared id(s), 8 registered id(s)");
    EXPECT_EQ(lines_of(pass.out).back(), "mod plugin audit: PASS");
}

// The audit reads the manifests below the folders it is given: their declared plug-in ids count, and
// a broken manifest fails the audit with its path and reason.
TEST_F(StartupProcess, AuditModeReadsTheManifestsOfItsFolders)
{
    write_file(dir / "mods" / "installed" / "one" / "1.0.0" / "manifest.toml",
               "format_version = 10\nid = \"one\"\nversion = \"1.0.0\"\nname = \"One\"\n"
               "[[target]]\ngame_id = \"*\"\n[[feature]]\nid = \"f\"\nname = \"F\"\n"
               "[[plugin]]\nfeature = \"f\"\nid = \"speed\"\n[[plugin]]\nfeature = \"f\"\nid = \"hud\"\n");
    write_file(dir / "mods" / "installed" / "enh" / "1.0.0" / "manifest.toml", builtin_plugins_manifest());
    const apptest::RunResult pass = run({"--audit-mod-plugins", (dir / "mods").string()});
    EXPECT_EQ(pass.exit_code, 0);
    std::vector<std::string> out = lines_of(pass.out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front(), "mod plugin audit: 2 manifest(s), 10 declared id(s), 8 registered id(s)");
    EXPECT_EQ(out.back(), "mod plugin audit: PASS");

    const fs::path broken = dir / "mods" / "installed" / "two" / "1.0.0" / "manifest.toml";
    write_file(broken, "format_version = 11\nid = \"two\"\nversion = \"1.0.0\"\nname = \"Two\"\n"
                       "[[target]]\ngame_id = \"*\"\n");
    const apptest::RunResult fail = run({"--audit-mod-plugins", (dir / "mods").string()});
    EXPECT_EQ(fail.exit_code, 1);
    out = lines_of(fail.out);
    ASSERT_EQ(out.size(), 3u) << fail.out;
    EXPECT_EQ(out[0], "mod plugin audit: 2 manifest(s), 10 declared id(s), 8 registered id(s)");
    EXPECT_EQ(out[1].rfind("  manifest error: " + broken.string() + ": ", 0), 0u) << out[1];
    EXPECT_NE(out[1].find("unsupported format_version"), std::string::npos) << out[1];
    EXPECT_EQ(out[2], "mod plugin audit: FAIL");
}

TEST_F(StartupProcess, HelpPrintsTheUsageAndRunsNothing)
{
    for (const std::vector<std::string> &args : {std::vector<std::string>{"--help"},
                                                 std::vector<std::string>{"--headless", "--bogus", "--help"}}) {
        SCOPED_TRACE(args.back());
        const apptest::RunResult r = run(args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const std::vector<std::string> out = lines_of(r.out);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.front(), "Usage: velmorath [options] [BIOS image]");
        for (const char *word : {"  --disc <path>", "  --headless", "  --help"}) {
            bool listed = false;
            for (const std::string &line : out)
                listed = listed || line.rfind(word, 0) == 0;
            EXPECT_TRUE(listed) << word << "\n" << r.out;
        }
        EXPECT_EQ(r.err.find("Command Line Not Understood"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir / "video.ini")) << "nothing of a run happened";
    }
}

TEST_F(StartupProcess, GameTomlErrorsEndTheRunSettingsErrorsDoNot)
{
    write_file(dir / "game.toml", "[game\nname = 1\n");
    apptest::RunResult r = run({"--headless"});
    EXPECT_EQ(r.exit_code, 1);
    const std::string prefix = "velmorath: failed to load --game " + (dir / "game.toml").string() + ": ";
    EXPECT_NE(r.err.find(prefix), std::string::npos) << r.err;

    // A named --game that does not exist fails in the loader the same way.
    fs::remove(dir / "game.toml");
    r = run({"--headless", "--game", "nowhere.toml"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("velmorath: failed to load --game nowhere.toml: "), std::string::npos) << r.err;

    // A broken settings.toml is only reported: the run reaches the BIOS step.
    write_file(dir / "settings.toml", "[video\nrenderer = \"software\"\n");
    r = run({"--headless"});
    EXPECT_NE(r.err.find("Settings file ignored: "), std::string::npos);
    EXPECT_TRUE(has_line(r.err, "velmorath: no BIOS selected; exiting."));
}

// A broken settings.toml is moved aside under the first free ".bad" name; the broken files of
// earlier runs are kept, and once the ten names are taken the file stays where it is.
TEST_F(StartupProcess, BrokenSettingsFileIsMovedAsideAndReported)
{
    const std::string broken = "[video\nfullscreen = 2\n";
    const auto bad = [this](int i) {
        return dir / ("settings.toml.bad" + (i == 0 ? std::string() : "." + std::to_string(i)));
    };
    const struct {
        int earlier;      // broken files of earlier runs: .bad, .bad.1, ...
        int kept_as;      // where this one goes; -1: it stays settings.toml
    } rows[] = {{0, 0}, {1, 1}, {3, 3}, {10, -1}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.earlier);
        for (int i = 0; i < 10; ++i)
            fs::remove(bad(i));
        for (int i = 0; i < row.earlier; ++i)
            write_file(bad(i), "an older broken file " + std::to_string(i) + "\n");
        write_file(dir / "settings.toml", broken);
        fs::remove(dir / "video.ini");
        const apptest::RunResult r = run({"--headless"});
        for (int i = 0; i < row.earlier; ++i)
            EXPECT_EQ(read_file(bad(i)), "an older broken file " + std::to_string(i) + "\n") << i;
        const fs::path now = row.kept_as < 0 ? dir / "settings.toml" : bad(row.kept_as);
        EXPECT_EQ(read_file(now), broken);
        EXPECT_EQ(fs::exists(dir / "settings.toml"), row.kept_as < 0);
        const std::string message =
            "Settings file ignored: settings.toml has a TOML syntax error, so ALL settings in it were ignored this "
            "run (renderer, BIOS/disc paths, everything).\n\n" +
            std::string(row.kept_as < 0 ? "The broken file was left at:\n" : "The broken file was preserved as:\n") +
            now.string() +
            "\n\nFix the syntax error and restore the file, or set your options again from the launcher (a fresh "
            "settings.toml will be written).\n";
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
        // Everything in it was ignored: the display values come from the freshly written video.ini.
        EXPECT_TRUE(has_line(r.out, "velmorath: video.ini not found; wrote OPTIMAL defaults (fullscreen, match display, 4:3)"));
    }
}

TEST_F(StartupProcess, MemcardDirIsCreatedInsideTheExecutableFolder)
{
    const struct {
        const char *arg;
        fs::path expected;
    } rows[] = {
        {"saves", dir / "saves"},
        {"deep/er/saves", dir / "deep" / "er" / "saves"},
        {"", dir / "abs" / "cards"}, // absolute: taken as it is
    };
    for (const auto &row : rows) {
        const std::string arg = *row.arg ? row.arg : row.expected.string();
        SCOPED_TRACE(arg);
        const apptest::RunResult r = run({"--headless", "--memcard-dir", arg});
        EXPECT_TRUE(fs::is_directory(row.expected));
        EXPECT_TRUE(has_line(r.out, "velmorath: CLI writable-state directory = " + row.expected.string())) << r.out;
    }
}

TEST_F(StartupProcess, MemcardDirThatCannotBeCreatedEndsTheRun)
{
    write_file(dir / "blocker", "a file, not a folder\n");
    const apptest::RunResult r = run({"--headless", "--memcard-dir", "blocker/cards"});
    EXPECT_EQ(r.exit_code, 1);
    const std::string expected = "velmorath: cannot create --memcard-dir " + (dir / "blocker" / "cards").string() + ": ";
    EXPECT_NE(r.err.find(expected), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("no BIOS selected"), std::string::npos); // it ended before the BIOS step
}

TEST_F(StartupProcess, MissingDiscEndsTheRunWithGameConfiguration)
{
    write_file(dir / "game.toml", kGameToml);
    apptest::RunResult r = run({"--headless", "--disc", "missing.iso"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Disc Image Not Found: "), std::string::npos);
    EXPECT_TRUE(has_line(r.err, "velmorath: no disc image selected; exiting."));

    // No disc anywhere: the headless prompt names --disc, then the same exit.
    r = run({"--headless"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("velmorath: headless \xE2\x80\x94 cannot prompt for 'Select Test Game disc image (.cue / .bin "
                         "/ .img / .iso / .car / .chd)'.\n  Supply it on the command line:  --disc <path>   (or set "
                         "it in game.toml).\n"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(has_line(r.err, "velmorath: no disc image selected; exiting."));
}

TEST_F(StartupProcess, WrongSizeBiosIsRefusedWithItsSizeAndCrc)
{
    write_file(dir / "game.toml", kGameTomlOwnBios);
    fs::copy_file(kFix / "bios_1000.bin", dir / "odd.bin");
    const apptest::RunResult r =
        run({"--headless", "--disc", (kFix / "game_ok.iso").string(), "--bios", "odd.bin"});
    EXPECT_EQ(r.exit_code, 1);
    // Said to a player: the file, why the game cannot run on it, and nothing after it (nothing runs
    // instead: the start ends).
    const std::string expected = "BIOS Mismatch: That BIOS (1000 bytes, CRC32 " + reference_crc("bios_1000.bin") +
                                 ") is not one this game can run on:\n" + (dir / "odd.bin").string() +
                                 "\n\nThe game's code was made for ";
    EXPECT_NE(r.err.find(expected), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(", and on any other BIOS it would crash.\nvelmorath: no BIOS selected; exiting.\n"),
              std::string::npos)
        << r.err;
    for (const char *developer_words : {"This build accepts", "(this build ships its own BIOS)", "mismatched data"})
        EXPECT_EQ(r.err.find(developer_words), std::string::npos) << r.err;
    EXPECT_TRUE(has_line(r.err, "velmorath: no BIOS selected; exiting."));
}

TEST_F(StartupProcess, DiscWithTheWrongSerialWarnsAndTheLaunchGoesOn)
{
    write_file(dir / "game.toml", kGameToml);
    const apptest::RunResult r = run({"--headless", "--disc", (kFix / "game_other.iso").string()});
    EXPECT_NE(r.err.find("Disc Image Warning: The disc header is readable, but it does not contain the expected game "
                         "ID SLUS-12345 in the early disc metadata.\n\nThis may be the wrong game or a corrupt image. "
                         "The runtime will try to run it anyway.\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("no disc image selected"), std::string::npos);
    // It went on to the BIOS step, whose built-in image is not beside the executable here.
    EXPECT_NE(r.err.find("Bundled BIOS Missing: This build ships its own BIOS (OPENBIOS), but the bundled image is "
                         "missing or does not match.\n\nExpected next to the executable:\nbios/openbios.bin\n"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(has_line(r.err, "velmorath: no BIOS selected; exiting."));
}

TEST_F(StartupProcess, DiscCutShortOfItsFileSystemWarnsAndTheLaunchGoesOn)
{
    // The sample's raw image cut to 100 sectors; its file system's size is the ISO's, in sectors.
    const fs::path bin = fs::path(VM_SAMPLE_CUE).replace_extension(".bin");
    const uintmax_t described = fs::file_size(fs::path(VM_SAMPLE_CUE).replace_extension(".iso")) / 2048;
    ASSERT_GT(described, 100u);
    std::ifstream in(bin, std::ios::binary);
    std::string bytes(100 * 2352, '\0');
    in.read(bytes.data(), std::streamsize(bytes.size()));
    write_file(dir / "cut.bin", bytes);
    write_file(dir / "cut.cue", "FILE \"cut.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
    const apptest::RunResult r = run({"--headless", "--disc", (dir / "cut.cue").string()});
    EXPECT_NE(r.err.find("Disc Image Warning: " + (dir / "cut.cue").string() +
                         ": the image holds 100 sectors, but its track table and file system describe " +
                         std::to_string(described) + ": the file is cut short"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("no disc image selected"), std::string::npos) << "the launch goes on";
}

TEST_F(StartupProcess, TemporariesOfASaveCutShortAreRemovedAtTheNextStart)
{
    apptest::install_bios(VM_BIOS_IMAGE, dir);
    // The savestate folder of the built-in BIOS, as a run killed while it saved slot 3 left it.
    const fs::path states = dir / "openbios";
    write_file(states / "state_1234ABCD_slot03.pst", "kept");
    write_file(states / "state_1234ABCD_slot03.pst.aB3xY9.tmp", "half a save");
    write_file(states / "state_1234ABCD_slot03.thumb.Zz09Qq.tmp", "half a thumbnail");
    write_file(states / "notes.aB3xY9.tmp", "not a slot's");
    write_file(states / "state_1234ABCD_slot03.pst.tmp", "not a temporary's name");
    apptest::Started game;
    ASSERT_TRUE(game.start(exe, {"--headless", "--disc", VM_SAMPLE_CUE}, dir));
    EXPECT_TRUE(apptest::wait_for(
        [&] { return !fs::exists(states / "state_1234ABCD_slot03.pst.aB3xY9.tmp") || !game.running(); }, 60))
        << game.err();
    EXPECT_TRUE(game.running()) << game.err();
    game.stop();
    EXPECT_FALSE(fs::exists(states / "state_1234ABCD_slot03.pst.aB3xY9.tmp"));
    EXPECT_FALSE(fs::exists(states / "state_1234ABCD_slot03.thumb.Zz09Qq.tmp"));
    EXPECT_EQ(read_file(states / "state_1234ABCD_slot03.pst"), "kept");
    EXPECT_TRUE(fs::exists(states / "notes.aB3xY9.tmp"));
    EXPECT_TRUE(fs::exists(states / "state_1234ABCD_slot03.pst.tmp"));
}

// The files one run writes at a time through a temporary and a rename that a headless start reads: a
// run killed mid-save leaves "<file>.XXXXXX.tmp" beside it, and the next start removes those and
// nothing else. (The window's input.ini, keybinds.ini and tuning.ini: their loaders' tests.)
TEST_F(StartupProcess, TemporariesOfKilledSettingsSavesAreRemovedAtTheNextStart)
{
    apptest::install_bios(VM_BIOS_IMAGE, dir);
    write_file(dir / "game.toml", kGameToml);
    write_file(dir / "game_options.toml", "[[option]]\nname = \"music\"\naddr = \"800A1234\"\nsize = 1\n");
    write_file(dir / "disc.cfg", std::string(VM_SAMPLE_CUE) + "\n"); // the disc chosen last time
    fs::create_directories(dir / "mods");
    const fs::path files[] = {dir / "settings.toml", dir / "video.ini",           dir / "disc.cfg",
                              dir / "bios.cfg",      dir / "mods" / "state.toml", dir / "cards" / "SLUS-12345.options"};
    std::vector<fs::path> stale, kept;
    for (const fs::path &f : files) {
        stale.push_back(f.string() + ".Qw3Er5.tmp");
        kept.push_back(f.string() + ".notes.tmp");
        write_file(stale.back(), "half a save");
        write_file(kept.back(), "not a temporary's name");
    }
    const auto all_gone = [&] {
        for (const fs::path &t : stale)
            if (fs::exists(t))
                return false;
        return true;
    };
    apptest::Started game;
    ASSERT_TRUE(game.start(exe, {"--headless", "--memcard-dir", "cards"}, dir));
    EXPECT_TRUE(apptest::wait_for([&] { return all_gone() || !game.running(); }, 60)) << game.err();
    EXPECT_TRUE(game.running()) << game.err();
    game.stop();
    for (const fs::path &t : stale)
        EXPECT_FALSE(fs::exists(t)) << t;
    for (const fs::path &k : kept)
        EXPECT_EQ(read_file(k), "not a temporary's name") << k;
}

TEST_F(StartupProcess, DebugPortOutsideThePortRangeIsRefused)
{
    for (const char *value : {"70000", "-1", "12ab"}) {
        SCOPED_TRACE(value);
        const apptest::RunResult r = run({"--headless", "--debug-port", value});
        EXPECT_TRUE(has_line(r.err, std::string("velmorath: --debug-port ") + value +
                                        " ignored (a port number from 0 to 65535 is expected)"));
    }
    const apptest::RunResult ok = run({"--headless", "--debug-port", "65535"});
    EXPECT_EQ(ok.err.find("--debug-port"), std::string::npos);
}

TEST_F(StartupProcess, HeadlessRunsNeverPromptAndSayWhatToSupply)
{
    write_file(dir / "game.toml", kGameTomlOwnBios);
    const std::string disc = (kFix / "game_ok.iso").string();
    const apptest::RunResult r = run({"--disc", disc}, {{"PSX_HEADLESS", "yes"}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("velmorath: headless \xE2\x80\x94 cannot prompt for 'Test Game \xE2\x80\x94 Step 1 of 2: "
                         "select PlayStation BIOS ((this build ships its own BIOS))'.\n  Supply it on the command "
                         "line:  --bios <path>   (or set it in game.toml).\n"),
              std::string::npos)
        << r.err;
    // Without a display no dialog can appear either: a window start says that no window can be shown
    // and how to run without one, before it would ask for anything.
    const apptest::RunResult no_display = run({"--disc", disc});
    EXPECT_TRUE(has_line(no_display.err, "velmorath: the display could not be opened (none: DISPLAY and WAYLAND_DISPLAY "
                                         "are not set), so no window can be shown (SDL would use its offscreen video "
                                         "driver, which shows nothing); start with --headless to run without a display"))
        << no_display.err;
    EXPECT_EQ(no_display.err.find("cannot prompt"), std::string::npos) << no_display.err;
    EXPECT_EQ(no_display.exit_code, 1);
}

TEST_F(StartupProcess, GameOptionsAreArmedBesideTheMemoryCards)
{
    write_file(dir / "game.toml", kGameToml);
    write_file(dir / "game_options.toml", "[[option]]\nname = \"music\"\naddr = \"800A1234\"\nsize = 1\n"
                                          "[[option]]\nname = \"sfx\"\naddr = \"800A1236\"\nsize = 2\nmin = 0\nmax = 9\n");
    apptest::RunResult r = run({"--headless", "--memcard-dir", "cards"});
    EXPECT_TRUE(has_line(r.out, "velmorath: game options persistence armed (2 field(s)) -> " +
                                    (dir / "cards" / "SLUS-12345.options").string()))
        << r.out;

    write_file(dir / "game_options.toml", "[[option]]\nname = \"music\"\naddr = \"nothex\"\nsize = 1\n");
    r = run({"--headless"});
    EXPECT_NE(r.err.find("velmorath: game_options.toml ignored: "), std::string::npos) << r.err;
    EXPECT_TRUE(has_line(r.err, "velmorath: no disc image selected; exiting.")); // the launch went on to the disc

    // Without game_options.toml nothing is armed and nothing is said.
    fs::remove(dir / "game_options.toml");
    r = run({"--headless"});
    EXPECT_EQ(r.out.find("game options"), std::string::npos);
    EXPECT_EQ(r.err.find("game_options"), std::string::npos);
}

} // namespace

// Command line: the option table, the path-argument rule that rejoins paths split at their spaces,
// and the values that are refused or cut.
#include "app/command_line.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "snapshots/netplay_config.h"
#include "tests/app/app_test_support.h"

namespace fs = std::filesystem;

namespace {

// Runs argument lists through the command-line code and compares the options, the netplay settings
// and the captured stderr that come out. parse() starts each run from fresh options and netplay
// defaults, so nothing carries over from an earlier parse except the process environment.
// read_path_argument and audit_mode_requested are called directly with a hand-built argv, because
// their results depend on argument positions and on the count. The fixture's scratch directory
// holds real files, since rejoining a split path depends on what exists on disk.
struct Parsed {
    CommandLineOptions opt;
    PsxNetplayConfig net;
    std::string err;
};

Parsed parse(std::vector<std::string> args)
{
    // Fills the argv[0] slot, so callers pass just the arguments. It has to come before the
    // pointers are taken: inserting later would move the strings and leave argv dangling.
    args.insert(args.begin(), "velmorath");
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    Parsed p;
    // Filled before the parse, so that a netplay field no option touches can still be read; the
    // empty command line relies on this to find enabled at 0.
    psx_netplay_config_defaults(&p.net);
    // Googletest allows one stderr capture at a time, so a caller must not have its own capture
    // open around parse().
    testing::internal::CaptureStderr();
    parse_command_line(static_cast<int>(argv.size()), argv.data(), p.opt, p.net);
    p.err = testing::internal::GetCapturedStderr();
    return p;
}

class CommandLine : public ::testing::Test {
protected:
    void SetUp() override { dir = apptest::scratch_dir(); }
    fs::path dir;
};

TEST_F(CommandLine, PathArgumentsRejoinWhatALauncherSplit)
{
    apptest::write_file(dir / "My Files" / "bios.bin", "x");
    apptest::write_file(dir / "a.cue", "x");
    // The name has two spaces. Joining "two" and "spaces" with one space gives a path that does
    // not exist, so the pieces stay apart.
    fs::create_directories(dir / "two  spaces");
    const std::string d = dir.string();
    struct Row {
        const char *name;
        std::vector<std::string> args;
        std::string bios;
        bool bios_given;
        std::string disc;
    };
    // A piece that cannot be joined falls through to the positional rule and becomes the BIOS: in
    // the second row a.cue stays the disc, while b.cue ends up in bios_path with bios_given set.
    // The default BIOS path with bios_given false means that no argument chose one.
    const std::vector<Row> rows = {
        {"joined path exists", {"--bios", d + "/My", "Files/bios.bin"}, d + "/My Files/bios.bin", true, ""},
        {"nothing joins: the next argument as it is",
         {"--disc", d + "/a.cue", "b.cue"}, "b.cue", true, d + "/a.cue"},
        {"stops at a double hyphen", {"--disc", d + "/My", "--headless", "Files/bios.bin"}, "Files/bios.bin", true,
         d + "/My"},
        {"joined with single spaces only", {"--disc", d + "/two", "spaces"}, "spaces", true, d + "/two"},
        {"missing path kept unchanged", {"--disc", "nowhere.iso"}, "bios/OpenBIOS.BIN", false, "nowhere.iso"},
        {"trailing --bios is ignored", {"--bios"}, "bios/OpenBIOS.BIN", false, ""},
        {"positional argument is the BIOS", {"pos.bin"}, "pos.bin", true, ""},
        {"last value wins", {"--disc", "x.iso", "--disc", "y.iso"}, "bios/OpenBIOS.BIN", false, "y.iso"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const Parsed p = parse(row.args);
        EXPECT_EQ(p.opt.bios_path, row.bios);
        EXPECT_EQ(p.opt.bios_given, row.bios_given);
        EXPECT_EQ(p.opt.disc_path, row.disc);
        EXPECT_EQ(p.opt.has_disc, !row.disc.empty());
    }
}

TEST_F(CommandLine, ReadPathArgumentMovesToTheLastConsumedArgument)
{
    apptest::write_file(dir / "a b c.iso", "x");
    std::vector<std::string> args = {"velmorath", "--disc", (dir / "a").string(), "b", "c.iso", "--headless"};
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    // The index starts on the option word itself, not on its value.
    int i = 1;
    // The intermediate "a b" does not exist, yet the search goes on to "a b c.iso"; one failed
    // join does not end it.
    EXPECT_EQ(read_path_argument(static_cast<int>(argv.size()), argv.data(), i), (dir / "a b c.iso").string());
    // Index 4 is "c.iso", the last piece used, so a caller that then increments lands on
    // --headless at 5.
    EXPECT_EQ(i, 4);
}

TEST_F(CommandLine, OptionsAndTheirValues)
{
    const Parsed p = parse({"--game", "g.toml", "--memcard-dir", "cards", "--renderer", "software", "--window-title",
                            "Hello", "--headless-opengl", "--hidden-window", "--no-launcher", "--unknown",
                            "--netplay-query", "ignored", "--debug-port", "0"});
    EXPECT_TRUE(p.opt.has_game);
    EXPECT_EQ(p.opt.game_path, "g.toml");
    EXPECT_EQ(p.opt.memcard_dir, "cards");
    EXPECT_EQ(p.opt.renderer, 0);
    EXPECT_EQ(p.opt.window_title, "Hello");
    // The arguments hold no plain --headless; --headless-opengl sets both flags.
    EXPECT_TRUE(p.opt.headless);
    EXPECT_TRUE(p.opt.headless_opengl);
    EXPECT_TRUE(p.opt.hidden_window);
    EXPECT_EQ(p.opt.debug_port, 0);
    EXPECT_FALSE(p.opt.bios_given); // "ignored" was consumed by --netplay-query
    // --unknown is among the arguments, but unknown options go into the problems list and print
    // nothing here.
    EXPECT_EQ(p.err, "");
}

TEST_F(CommandLine, UnknownOptionsAndMissingValuesAreListed)
{
    // Problems keep the order of the arguments, and option words are case-sensitive, so --Headless
    // is unknown.
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> problems;
    } rows[] = {
        {{"--headless", "--disc", "a.iso"}, {}},
        {{"--bogus"}, {"unknown option --bogus"}},
        {{"-x", "--Headless"}, {"unknown option -x", "unknown option --Headless"}},
        {{"--bios"}, {"--bios needs a value"}},
        {{"--headless", "--window-title"}, {"--window-title needs a value"}},
        {{"--disc=a.iso"}, {"unknown option --disc=a.iso"}}, // no "=" forms
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.args.empty() ? "" : row.args.back());
        EXPECT_EQ(parse(row.args).opt.problems, row.problems);
    }
}

TEST_F(CommandLine, UsageListsEveryOptionWordOnce)
{
    const std::string usage = command_line_usage();
    for (const char *word : {"--bios", "--game", "--disc", "--debug-port", "--memcard-dir", "--renderer",
                             "--window-title", "--netplay-query", "--launcher", "--no-launcher", "--game-mode",
                             "--no-game-mode", "--headless-opengl", "--headless", "--hidden-window", "--netplay",
                             "--net-slot", "--net-input-player", "--net-bind", "--net-peer", "--net-delay",
                             "--net-session-id", "--audit-mod-plugins", "--help"}) {
        SCOPED_TRACE(word);
        // The trailing space keeps --headless from matching the --headless-opengl line, and the
        // line start keeps out mentions inside a description.
        const std::string at_line_start = std::string("\n  ") + word + " ";
        size_t n = 0;
        for (size_t at = usage.find(at_line_start); at != std::string::npos; at = usage.find(at_line_start, at + 1))
            ++n;
        EXPECT_EQ(n, 1u) << usage;
        // An option the usage lists is one the parse knows (the audit mode runs before the parse).
        if (std::string(word) != "--audit-mod-plugins") {
            // The "v" serves as the value where one is needed and otherwise becomes the positional
            // BIOS. A refused value, as in --debug-port v, is not counted as a problem either.
            EXPECT_EQ(parse({word, "v"}).opt.problems.size(), 0u);
        }
    }
}

TEST_F(CommandLine, UnknownRendererWordLeavesTheRequest)
{
    EXPECT_EQ(parse({"--renderer", "metal"}).opt.renderer, -1);
    // vulkan gives 2, and the unknown word after it leaves that 2 in place instead of going back
    // to -1.
    EXPECT_EQ(parse({"--renderer", "vulkan", "--renderer", "metal"}).opt.renderer, 2);
}

TEST_F(CommandLine, DebugPortOutsideZeroTo65535IsRefused)
{
    // A value is taken whole or not at all: 12x gives -1, not 12.
    const struct {
        const char *value;
        int port;
    } rows[] = {{"4370", 4370}, {"65535", 65535}, {"0", 0}, {"65536", -1}, {"-1", -1}, {"12x", -1}, {"", -1}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.value);
        const Parsed p = parse({"--debug-port", row.value});
        EXPECT_EQ(p.opt.debug_port, row.port);
        // Each refused value must also write something to stderr, and an accepted one must write
        // nothing.
        EXPECT_EQ(p.err.empty(), row.port >= 0);
    }
}

TEST_F(CommandLine, SecondPositionalArgumentIsReportedAndIgnored)
{
    const Parsed p = parse({"--bios", "a.bin", "b.bin"});
    EXPECT_EQ(p.opt.bios_path, "a.bin");
    EXPECT_EQ(p.err, "velmorath: ignoring unexpected positional argument after BIOS selection: b.bin\n");
}

TEST_F(CommandLine, NetplayOptionsSwitchNetplayOnAndCutAddresses)
{
    // Seven characters more than the 63 that are kept; a longer address is cut without failing the
    // parse.
    const std::string bind(70, 'b');
    const Parsed p = parse({"--net-bind", bind, "--net-slot", "1", "--net-delay", "3", "--net-session-id", "42"});
    // No --netplay was given: the --net- options alone switch it on.
    EXPECT_EQ(p.net.enabled, 1);
    EXPECT_EQ(std::string(p.net.bind), bind.substr(0, 63));
    EXPECT_EQ(p.net.slot, 1);
    EXPECT_EQ(p.net.delay, 3);
    EXPECT_EQ(p.net.session_id, 42u);
    EXPECT_EQ(parse({}).net.enabled, 0);
    EXPECT_EQ(parse({"--netplay"}).net.enabled, 1);
}

// The variable is cleared first because the usage test also parses --launcher, and in the same
// process that would leave it set.
TEST_F(CommandLine, LauncherOptionSetsTheEnvironmentForChildren)
{
    ::unsetenv("RECOMP_LAUNCHER_PREGAME");
    parse({"--launcher"});
    ASSERT_NE(std::getenv("RECOMP_LAUNCHER_PREGAME"), nullptr);
    EXPECT_STREQ(std::getenv("RECOMP_LAUNCHER_PREGAME"), "1");
}

TEST_F(CommandLine, AuditModeIsFoundAnywhere)
{
    std::vector<std::string> args = {"velmorath", "--headless", "--audit-mod-plugins"};
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    EXPECT_TRUE(audit_mode_requested(3, argv.data()));
    // With a count of 2 the option at index 2 lies outside the search, although argv still holds
    // it.
    EXPECT_FALSE(audit_mode_requested(2, argv.data()));
}

} // namespace

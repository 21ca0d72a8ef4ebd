// The real velmorath's launch notices on a real X display (run by CTest under with_xvfb.sh): the box goes
// when the program goes. A SIGTERM while the box waits for the player closes it and ends the run by
// its normal road, with the status of a start that failed (2 for the command line, 1 for a broken
// game description or a missing disc) and 0 after a warning the game would have gone on from; a
// program killed outright takes its box with it. A long warning (a disc cut short) is wrapped into a
// box that fits the screen, as xwininfo reads it back. A memory-card folder that takes no files is
// told in a box before the game runs (as root, whom permissions do not stop, the program runs as the
// unprivileged user 65534). Without a sound device one line says audio is off.
#include <grp.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "tests/app/app_test_support.h"
#include "tests/app/x_screen.h"

namespace fs = std::filesystem;

namespace {

std::map<std::string, std::string> display_env()
{
    std::map<std::string, std::string> env;
    for (const char *name : {"DISPLAY", "XAUTHORITY"})
        if (const char *v = std::getenv(name))
            env[name] = v;
    return env;
}

bool box_shown(const char *title) { return x_window_titled(title) == 1; }

using cfgtest::command_output;

// A number xwininfo printed after name, -99999 when it did not.
int xwininfo_field(const std::string &text, const char *name)
{
    const size_t at = text.find(name);
    return at == std::string::npos ? -99999 : std::atoi(text.c_str() + at + std::strlen(name));
}

// The sample's raw image cut to 100 sectors, with its cue sheet: a disc shorter than its file system.
std::filesystem::path write_cut_disc(const std::filesystem::path &dir)
{
    std::ifstream in(std::filesystem::path(VM_SAMPLE_CUE).replace_extension(".bin"), std::ios::binary);
    std::string bytes(100 * 2352, '\0');
    in.read(bytes.data(), std::streamsize(bytes.size()));
    apptest::write_file(dir / "cut.bin", bytes);
    apptest::write_file(dir / "cut.cue", "FILE \"cut.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
    return dir / "cut.cue";
}

class NoticeBox : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under with_xvfb.sh";
        ASSERT_NE(x_window_titled(""), -1) << "the X display does not open";
        dir = apptest::scratch_dir();
        exe = apptest::install_program(VM_VELMORATH_EXE, dir);
    }
    // The program with an option it does not know: the "Command Line Not Understood" box, which
    // waits for the player.
    void start_with_a_box(apptest::Started &game)
    {
        ASSERT_TRUE(game.start(exe, {"--bogus"}, dir, display_env()));
        ASSERT_TRUE(apptest::wait_for([] { return box_shown("Command Line Not Understood"); }, 60)) << game.err();
        EXPECT_TRUE(game.running()) << "the box waits for the player";
    }
    fs::path dir, exe;
};

TEST_F(NoticeBox, SigtermClosesTheBoxAndEndsTheRunWithTheStartsStatus)
{
    apptest::write_file(dir / "broken.toml", "[game\n");
    const std::string cut = write_cut_disc(dir).string();
    const struct {
        std::vector<std::string> args;
        const char *title;
        int status;
    } rows[] = {
        {{"--bogus"}, "Command Line Not Understood", 2},
        {{"--game", "broken.toml"}, "Game Description Not Loaded", 1},
        {{"--disc", "nothere.cue"}, "Disc Image Not Found", 1},
        {{"--disc", cut}, "Disc Image Warning", 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.title);
        apptest::Started game;
        ASSERT_TRUE(game.start(exe, row.args, dir, display_env()));
        ASSERT_TRUE(apptest::wait_for([&] { return box_shown(row.title); }, 60)) << game.err();
        EXPECT_TRUE(game.running()) << "the box waits for the player";
        kill(game.pid, SIGTERM);
        EXPECT_TRUE(apptest::wait_for([&] { return !game.running(); }, 30)) << "SIGTERM was ignored";
        EXPECT_EQ(game.stop(SIGKILL), row.status) << game.err();
        EXPECT_TRUE(apptest::wait_for([&] { return !box_shown(row.title); }, 10));
    }
}

// The warning of a disc cut short is one long paragraph with a path in it: its box, wrapped, lies
// wholly on the screen.
TEST_F(NoticeBox, ALongWarningIsWrappedIntoABoxOnTheScreen)
{
    const std::filesystem::path cut = write_cut_disc(dir);
    apptest::Started game;
    ASSERT_TRUE(game.start(exe, {"--disc", cut.string()}, dir, display_env()));
    ASSERT_TRUE(apptest::wait_for([] { return box_shown("Disc Image Warning"); }, 60)) << game.err();
    const std::string root = command_output("xwininfo -root");
    const std::string box = command_output("xwininfo -name 'Disc Image Warning'");
    const int screen_w = xwininfo_field(root, "Width:"), screen_h = xwininfo_field(root, "Height:");
    const int x = xwininfo_field(box, "Absolute upper-left X:"), y = xwininfo_field(box, "Absolute upper-left Y:");
    const int w = xwininfo_field(box, "Width:"), h = xwininfo_field(box, "Height:");
    ASSERT_GT(screen_w, 0) << root;
    ASSERT_GT(w, 0) << box;
    EXPECT_GE(x, 0) << box;
    EXPECT_GE(y, 0) << box;
    EXPECT_LE(x + w, screen_w) << box;
    EXPECT_LE(y + h, screen_h) << box;
    // Standard error keeps the message as one paragraph.
    EXPECT_NE(game.err().find(cut.string() + ": the image holds 100 sectors, but its track table and file system "
                                             "describe "),
              std::string::npos)
        << game.err();
    game.stop();
}

TEST_F(NoticeBox, AKilledProgramTakesItsBoxWithIt)
{
    apptest::Started game;
    start_with_a_box(game);
    game.stop(SIGKILL);
    EXPECT_TRUE(apptest::wait_for([] { return !box_shown("Command Line Not Understood"); }, 10))
        << "the box outlived its program";
}

// As 65534 when this test runs as root; the folder and the program's own folder belong to it then.
pid_t start_unprivileged(const fs::path &exe, const std::vector<std::string> &args, const fs::path &dir,
                         std::map<std::string, std::string> env)
{
    const bool root = geteuid() == 0;
    if (root) {
        // Not the program: it is a hard link to the build's own, which stays as it is.
        for (const fs::directory_entry &e : fs::recursive_directory_iterator(dir)) {
            if (e.path() == exe)
                continue;
            EXPECT_EQ(lchown(e.path().c_str(), 65534, 65534), 0) << e.path();
        }
        EXPECT_EQ(chown(dir.c_str(), 65534, 65534), 0);
        // Its own copy of the X authority, which root keeps to itself.
        if (env.count("XAUTHORITY")) {
            fs::copy_file(env["XAUTHORITY"], dir / "xauth", fs::copy_options::overwrite_existing);
            EXPECT_EQ(chown((dir / "xauth").c_str(), 65534, 65534), 0);
            env["XAUTHORITY"] = (dir / "xauth").string();
        }
    }
    env["PATH"] = "/usr/bin:/bin";
    env["HOME"] = dir.string();
    std::vector<std::string> argv_s = {exe.string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s;
    for (const auto &[k, v] : env)
        env_s.push_back(k + "=" + v);
    std::vector<char *> argv = apptest::spawn_list(argv_s), envp = apptest::spawn_list(env_s);
    const std::string out = (dir / "out.txt").string(), err = (dir / "err.txt").string();
    const pid_t pid = fork();
    if (pid != 0) {
        // A group of its own, as apptest::Started gives its programs (either side may set it first).
        if (pid > 0)
            setpgid(pid, pid);
        return pid;
    }
    // The child: only calls that are safe between fork and exec.
    setpgid(0, 0);
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int n = open("/dev/null", O_RDONLY);
    if (o < 0 || e < 0 || n < 0 || dup2(n, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || chdir(dir.c_str()) != 0)
        _exit(127);
    if (root && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
        _exit(127);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
}

TEST_F(NoticeBox, AMemoryCardFolderThatTakesNoFilesIsToldInABox)
{
    apptest::install_bios(VM_BIOS_IMAGE, dir);
    fs::create_directories(dir / "cards");
    apptest::write_file(dir / "video.ini", "fullscreen = 0\ninternal_res = 1\ndynres = 0\n");
    ASSERT_EQ(chmod((dir / "cards").c_str(), 0555), 0);
    apptest::Started game;
    game.dir = dir;
    game.pid = start_unprivileged(exe, {"--memcard-dir", "cards", "--disc", VM_SAMPLE_CUE}, dir, display_env());
    ASSERT_GT(game.pid, 0);
    // The card folder is checked as the boot binds the cards; the start-up before it takes a moment.
    EXPECT_TRUE(apptest::wait_for([] { return box_shown("Memory Cards Cannot Be Saved"); }, 90)) << game.err();
    EXPECT_NE(game.err().find("Memory card 1: " + (dir / "cards").string() + ": Permission denied"), std::string::npos)
        << game.err();
    EXPECT_TRUE(game.running()) << "the game goes on after the box: " << game.err();
    game.stop(SIGTERM);
    EXPECT_TRUE(apptest::wait_for([] { return !box_shown("Memory Cards Cannot Be Saved"); }, 10));
}

TEST_F(NoticeBox, WithoutASoundDeviceOneLineTellsThePlayer)
{
    apptest::install_bios(VM_BIOS_IMAGE, dir);
    apptest::write_file(dir / "video.ini", "fullscreen = 0\ninternal_res = 1\ndynres = 0\n");
    // ALSA's default device on a card no machine has: the search fails the way it does without a
    // sound card, on every machine.
    std::map<std::string, std::string> env = display_env();
    env["SDL_AUDIODRIVER"] = "alsa";
    env["ALSA_CARD"] = "VelmorathNoSuchCard";
    apptest::Started game;
    ASSERT_TRUE(game.start(exe, {"--disc", VM_SAMPLE_CUE}, dir, env));
    // The audio device is opened before the window; the guest's first line comes after both.
    EXPECT_TRUE(apptest::wait_for(
        [&] { return game.err().find("tty: BIOS: booting") != std::string::npos || !game.running(); }, 90));
    game.stop();
    std::vector<std::string> audio;
    for (const std::string &line : apptest::lines_of(game.err() + game.out())) {
        std::string lower = line;
        for (char &c : lower)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        if (lower.find("audio") != std::string::npos || lower.find("alsa") != std::string::npos)
            audio.push_back(line);
    }
    ASSERT_EQ(audio.size(), 1u) << game.err();
    EXPECT_EQ(audio[0].rfind("velmorath: audio off: no sound device could be opened (", 0), 0u) << audio[0];
}

} // namespace

// The real velmorath booting guest discs through the stand-in BIOS and the drive, installed in a folder
// of its own with bios/openbios.bin beside it: the sample's greeting and MDEC decode as guest TTY
// lines, a test program that returns (exit 0, the "execution completed" line, an exit trace python3
// reads, written beside the executable whatever the working folder), the held pads a program set up
// with the older pad call reads, the same disc as .cue/.bin, .iso and .chd, the --netplay start
// failure, and every way a launch can fail (exit code and the reason the player is told) with images
// made by genisoimage, cut short, damaged or replaced by a FIFO.
#include <cstdio>
#include <set>

#include "tests/app/app_test_support.h"

namespace fs = std::filesystem;
using apptest::has_line;
using apptest::run_program;

namespace {

fs::path guest_disc(const char *name, const char *ext)
{
    return fs::path(VM_GUEST_DISC_DIR) / (std::string("guest_disc_") + name + "." + ext);
}

class BootProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = apptest::scratch_dir();
        exe = apptest::install_program(VM_VELMORATH_EXE, dir);
        apptest::install_bios(VM_BIOS_IMAGE, dir);
    }
    fs::path dir;
    fs::path exe;
};

} // namespace

TEST_F(BootProcess, SampleGreetsOnTheGuestTtyHeadless)
{
    // The sample plays on until it is stopped; the time-out ends it once the greeting had time to come.
    const apptest::RunResult r = run_program(exe, {"--headless", "--disc", VM_SAMPLE_CUE}, dir, {}, 6);
    EXPECT_TRUE(has_line(r.err, "tty: Velmorath sample: hello from the guest")) << r.out << r.err;
    // Its start-up decode went through the MDEC and DMA channels 0 and 1 as the runtime wires them.
    EXPECT_TRUE(has_line(r.err, "tty: Velmorath sample: MDEC picture decoded")) << r.err;
    EXPECT_TRUE(has_line(r.out, "velmorath: headless frontend enabled")) << r.out;
    EXPECT_TRUE(has_line(r.out, "velmorath runtime: executing from PC=0xBFC00000")) << r.out;
}

TEST_F(BootProcess, SampleCountsItsStartsOnCardOneAndPlaysItsBeep)
{
    // Two runs on the same card: the record the first start saved is loaded and counted by the second.
    const char *const expected[2] = {"tty: Velmorath sample: card 1 start 1, saves 0",
                                     "tty: Velmorath sample: card 1 start 2, saves 0"};
    for (const char *line : expected) {
        SCOPED_TRACE(line);
        const apptest::RunResult r = run_program(exe, {"--headless", "--disc", VM_SAMPLE_CUE}, dir, {}, 6);
        EXPECT_TRUE(has_line(r.err, line)) << r.out << r.err;
        // The SPU voice's end flag: the uploaded beep played through to its last block.
        EXPECT_TRUE(has_line(r.err, "tty: Velmorath sample: beep played")) << r.err;
    }
    // The card file read as a plain 128 KiB image: the last 128-byte sector holds the record.
    const fs::path card = dir / "card1.mcd";
    ASSERT_TRUE(fs::exists(card));
    const std::string check = "python3 -c \"import struct,sys; d=open(sys.argv[1],'rb').read(); "
                              "s=d[1023*128:1024*128]; assert len(d)==131072 and d[:2]==b'MC' and "
                              "s[:8]==b'VMSAMPLE' and struct.unpack('<II',s[8:16])==(2,0)\" " +
                              card.string();
    EXPECT_EQ(std::system(check.c_str()), 0);
}

TEST_F(BootProcess, SampleLeavesACardBlockInUseAlone)
{
    // A formatted card whose directory gives block 15 to a save (state 0x51), its last sector blank:
    // the sample must not write its record there, and the card file stays as it was.
    std::string image(131072, '\0');
    const auto frame = [&image](int i, std::string head) {
        head.resize(128, '\0');
        char sum = 0;
        for (int k = 0; k < 127; ++k)
            sum = char(sum ^ head[size_t(k)]);
        head[127] = sum;
        image.replace(size_t(i) * 128, 128, head);
    };
    frame(0, "MC");
    for (int i = 1; i < 16; ++i)
        frame(i, std::string("\xA0\0\0\0\0\0\0\0\xFF\xFF", 10));
    frame(15, std::string("\x51\0\0\0\0\x20\0\0\xFF\xFF", 10) + "BESLUS-00000SAVE");
    apptest::write_file(dir / "card1.mcd", image);

    const apptest::RunResult r = run_program(exe, {"--headless", "--disc", VM_SAMPLE_CUE}, dir, {}, 6);
    EXPECT_TRUE(has_line(r.err, "tty: Velmorath sample: card 1's last block is in use; not saving")) << r.err;
    EXPECT_TRUE(apptest::read_file(dir / "card1.mcd") == image);
}

// The exit trace goes beside the executable with the run's other files, not into the folder the
// run was started from.
TEST_F(BootProcess, ReturningProgramEndsTheRunWithItsExitTrace)
{
    const fs::path started_in = dir / "elsewhere";
    fs::create_directories(started_in);
    const apptest::RunResult r =
        run_program(exe, {"--headless", "--disc", guest_disc("returns", "cue").string()}, started_in);
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(has_line(r.err, "tty: test program: returning after 3 frames")) << r.err;
    EXPECT_TRUE(has_line(r.out, "velmorath runtime: execution completed, PC=0x00000000")) << r.out;
    const fs::path trace = dir / "psx_cps_exit_trace.json";
    ASSERT_TRUE(fs::exists(trace));
    EXPECT_FALSE(fs::exists(started_in / "psx_cps_exit_trace.json"));
    const std::string check = "python3 -c \"import json,sys; d=json.load(open(sys.argv[1])); "
                              "assert d['final_pc']=='0x00000000' and len(d['stack'])==40 and "
                              "len(d['tail'])==min(d['fntrace_seq'],128)\" " +
                              trace.string();
    EXPECT_EQ(std::system(check.c_str()), 0);
}

// The older pad set-up through the real program, its pads held by PSX_HOLD_PADS (one SIO button word
// a port, bit clear = held: Up is bit 4, Cross bit 14; the pad sends the low byte first). The
// kernel's word holds each port's two button bytes as the pad sent them, active low, the first byte
// in bits 8-15, and FFFFh for an empty port (the public kernel reference's B0:15 word), pad 1 in the
// low half and pad 2 in the high half. Cross alone is sent as FF then BF (half FFBF), Up alone as EF
// then FF (half EFFF). Port 2 has no pad unless one is held there.
TEST_F(BootProcess, OlderPadSetUpGivesTheProgramTheRawButtons)
{
    const struct {
        const char *hold; // PSX_HOLD_PADS, null for none
        const char *line;
    } rows[] = {
        {nullptr, "tty: PAD_init word FFFFFFFF"},       // nothing held, port 2 empty
        {"bfff", "tty: PAD_init word FFFFFFBF"},        // Cross on pad 1, port 2 empty
        {"bfff,ffef", "tty: PAD_init word EFFFFFBF"},   // Cross on pad 1, Up on pad 2
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.hold ? row.hold : "nothing held");
        std::map<std::string, std::string> env;
        if (row.hold)
            env["PSX_HOLD_PADS"] = row.hold;
        const apptest::RunResult r =
            run_program(exe, {"--headless", "--disc", guest_disc("calls_pad_init", "cue").string()}, dir, env);
        ASSERT_FALSE(r.timed_out) << r.out << r.err;
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_TRUE(has_line(r.err, row.line)) << r.err;
    }
}

// SetRCnt's mode bits through the real program: the guest program's own checks of each bit (its
// TTY names a bit that failed).
TEST_F(BootProcess, RootCounterModeBitsHoldInTheRealProgram)
{
    const apptest::RunResult r =
        run_program(exe, {"--headless", "--disc", guest_disc("calls_rcnt_bits", "cue").string()}, dir);
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.err.find(" checks, 0 failed\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("rcnt bits: FAILED"), std::string::npos) << r.err;
}

TEST_F(BootProcess, TheSameDiscBootsFromEachImageForm)
{
    for (const char *ext : {"cue", "iso", "chd"}) {
        SCOPED_TRACE(ext);
        const apptest::RunResult r =
            run_program(exe, {"--headless", "--disc", guest_disc("returns", ext).string()}, dir);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_TRUE(has_line(r.err, "tty: BIOS: booting cdrom:\\PROGRAM.EXE;1")) << r.err;
        EXPECT_TRUE(has_line(r.err, "tty: test program: returning after 3 frames")) << r.err;
    }
}

TEST_F(BootProcess, NetplayStartFailsWithTheFailureLine)
{
    const apptest::RunResult r =
        run_program(exe, {"--headless", "--netplay", "--disc", guest_disc("returns", "cue").string()}, dir);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("velmorath: netplay start failed (-1) \xE2\x80\x94 This build has no netplay: it was built "
                         "without the netplay library. (slot="),
              std::string::npos)
        << r.err;
}

namespace {

const fs::path kFix = apptest::kFixtures;

size_t count_of(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

} // namespace

// Each way a launch can fail ends the process with a non-zero code and says why, once; nothing
// waits on a FIFO. The disc rows run without a game configuration, where an empty drive used to
// boot and end with exit code 0.
TEST_F(BootProcess, FailedLaunchesExitNonZeroWithTheirReason)
{
    ASSERT_EQ(std::system(("mkfifo " + (dir / "fifo.iso").string() + " " + (dir / "track.bin").string()).c_str()),
              0);
    apptest::write_file(dir / "fifo.cue", "FILE \"track.bin\" BINARY\r\n  TRACK 01 MODE1/2048\r\n    INDEX 01 00:00:00\r\n");
    const std::string returns = guest_disc("returns", "cue").string();
    const std::string started = "Game Could Not Be Started: The BIOS reports: ";
    struct Row {
        const char *name;
        std::vector<std::string> args;
        int code;
        std::vector<std::string> said;     // each once on stderr
        std::vector<std::string> not_said; // never on stderr
    };
    const Row rows[] = {
        {"unknown option",
         {"--bogus", "--disc", returns},
         2,
         {"Command Line Not Understood: unknown option --bogus\n\nUsage: velmorath [options] [BIOS image]\n"
          "Accepted options:\n",
          "\n  --disc <path>  ", "\n  --headless  "},
         {"tty: BIOS"}},
        {"option without its value", {"--disc"}, 2, {"Command Line Not Understood: --disc needs a value\n"}, {"tty: BIOS"}},
        {"missing disc",
         {"--disc", "missing.iso"},
         1,
         {"Disc Image Not Found: Could not open the disc image or its CUE-referenced BIN file.\n\nSelected path:\n" +
              (dir / "missing.iso").string() + "\n",
          "velmorath: no disc image selected; exiting.\n"},
         {"tty: BIOS"}},
        {"FIFO as the disc",
         {"--disc", "fifo.iso"},
         1,
         {"Disc Image Not Found: This is not a regular file (a FIFO, a device or a socket); a disc image must be a "
          "file.\n",
          "velmorath: no disc image selected; exiting.\n"},
         {}},
        {"cue sheet naming a FIFO", {"--disc", "fifo.cue"}, 1, {"Disc Image Not Found: ", "no disc image selected"}, {}},
        {"cue sheet naming a missing file",
         {"--disc", (kFix / "gone.cue").string()},
         1,
         {"Disc Image Not Found: The cue sheet \"gone.cue\" references files that are not next to it: \"gone.bin\".",
          "velmorath: no disc image selected; exiting.\n"},
         {"will try to run it anyway", "found and verified"}},
        {"empty image file", {"--disc", (kFix / "empty.iso").string()}, 1, {"Disc Image Not Found: "}, {"found and verified"}},
        {"empty drive",
         {},
         1,
         {"tty: BIOS: cannot boot the disc: no disc in the drive\n",
          started + "cannot boot the disc: no disc in the drive.\n\nDisc:\n(none: the drive is empty)\n"},
         {}},
        {"no SYSTEM.CNF",
         {"--disc", (kFix / "boot_nocnf.iso").string()},
         1,
         {started + "cannot boot cdrom:PSX.EXE;1: not found.\n\nDisc:\n" + (kFix / "boot_nocnf.iso").string() + "\n"},
         {}},
        {"program file missing",
         {"--disc", (kFix / "boot_missing.iso").string()},
         1,
         {started + "cannot boot cdrom:\\MISSING.EXE;1: not found.\n"},
         {}},
        {"program not a PS-X EXE",
         {"--disc", (kFix / "boot_not_exe.iso").string()},
         1,
         {started + "cannot boot cdrom:\\README.TXT;1: the program is not a PS-X EXE.\n"},
         {}},
        {"program shorter than its text",
         {"--disc", (kFix / "boot_short.iso").string()},
         1,
         {started + "cannot boot cdrom:\\SHORT.EXE;1: the program file is shorter than its text.\n"},
         {}},
        {"image cut short after its volume descriptor",
         {"--disc", (kFix / "boot_truncated.iso").string()},
         1,
         {started + "cannot boot cdrom:"},
         {}},
        {"named BIOS that does not exist: reported, then the bundled one",
         {"--bios", "nothere.bin", "--disc", returns},
         0,
         {"BIOS Not Found: The BIOS named for this run does not exist:\nnothere.bin\n\nStarting on the bundled BIOS "
          "instead.\n",
          "tty: test program: returning after 3 frames\n"},
         {}},
        {"named BIOS of the wrong size: reported, then the bundled one",
         {"--bios", (kFix / "bios_1000.bin").string(), "--disc", returns},
         0,
         {"BIOS Mismatch: That BIOS (1000 bytes, CRC32 ", "crash.\n\nStarting on the bundled BIOS instead.\n",
          "tty: test program: returning after 3 frames\n"},
         {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = {"--headless"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const apptest::RunResult r = run_program(exe, args, dir);
        ASSERT_FALSE(r.timed_out) << r.err;
        EXPECT_EQ(r.exit_code, row.code) << r.out << r.err;
        for (const std::string &part : row.said)
            EXPECT_EQ(count_of(r.err, part), 1u) << part << "\n---\n" << r.err;
        for (const std::string &part : row.not_said)
            EXPECT_EQ(count_of(r.err, part), 0u) << part << "\n---\n" << r.err;
    }
}

// The launch check and the drive read a damaged CHD with readers of their own; each failure is
// still told once.
TEST_F(BootProcess, DamagedChdHunkIsReportedOnce)
{
    std::string image = apptest::read_file(guest_disc("returns", "chd"));
    ASSERT_GT(image.size(), 1000u);
    for (size_t i = image.size() - 600; i < image.size() - 500; ++i)
        image[i] = char(image[i] ^ 0x5A);
    apptest::write_file(dir / "damaged.chd", image);
    const apptest::RunResult r = run_program(exe, {"--headless", "--disc", (dir / "damaged.chd").string()}, dir);
    ASSERT_FALSE(r.timed_out);
    std::set<std::string> seen;
    size_t failures = 0;
    for (const std::string &line : apptest::lines_of(r.err)) {
        if (line.rfind("velmorath: disc read failed: " + (dir / "damaged.chd").string() + ": hunk ", 0) != 0)
            continue;
        ++failures;
        EXPECT_TRUE(seen.insert(line).second) << "told twice: " << line;
    }
    EXPECT_GE(failures, 1u) << r.err;
}

// A window start whose display has no server behind it (a stale DISPLAY, an ssh session): SDL would
// fall back to a video driver that shows nothing and the game would play on in no window. The start
// fails with the reason and exit 1, and writes none of a first start's files. The roads that need no
// shown window (--headless, --headless-opengl, --hidden-window, a driver asked for) play as before.
TEST_F(BootProcess, AWindowStartWithADisplayThatCannotBeOpenedSaysSoAndEnds)
{
    const std::string display = apptest::display_without_server(dir);
    const std::string said = "velmorath: the display could not be opened (DISPLAY=" + display +
                             "), so no window can be shown (SDL would use its offscreen video driver, which shows "
                             "nothing); start with --headless to run without a display";
    struct Row {
        const char *name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        bool refused;
    };
    const Row rows[] = {
        {"a window", {}, {}, true},
        {"the OpenGL renderer asked for", {"--renderer", "opengl"}, {}, true},
        {"headless", {"--headless"}, {}, false},
        {"headless OpenGL", {"--headless-opengl"}, {}, false},
        {"a hidden window", {"--hidden-window"}, {}, false},
        {"the offscreen driver asked for", {}, {{"SDL_VIDEODRIVER", "offscreen"}}, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        for (const char *name : {"video.ini", "settings.toml", "card1.mcd", "card2.mcd"})
            fs::remove(dir / name);
        std::vector<std::string> args = row.args;
        args.insert(args.end(), {"--disc", VM_SAMPLE_CUE});
        std::map<std::string, std::string> env = row.env;
        env["DISPLAY"] = display;
        if (!row.refused) {
            apptest::Started game;
            ASSERT_TRUE(game.start(exe, args, dir, env));
            const std::string greeting = "tty: Velmorath sample: hello from the guest";
            EXPECT_TRUE(apptest::wait_for([&] { return has_line(game.err(), greeting) || !game.running(); }, 60));
            EXPECT_TRUE(has_line(game.err(), greeting)) << game.out() << game.err();
            EXPECT_EQ(game.err().find("the display could not be opened"), std::string::npos) << game.err();
            continue;
        }
        const apptest::RunResult r = run_program(exe, args, dir, env, 60);
        ASSERT_FALSE(r.timed_out) << r.err;
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_TRUE(has_line(r.err, said)) << r.err;
        EXPECT_EQ(r.err.find("tty: "), std::string::npos) << "the guest ran: " << r.err;
        for (const char *name : {"video.ini", "settings.toml", "card1.mcd", "card2.mcd"})
            EXPECT_FALSE(fs::exists(dir / name)) << name << " written by a start that ends";
    }
}

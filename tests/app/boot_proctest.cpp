// The real velmorath booting guest discs through the stand-in BIOS and the drive, installed in a folder
// of its own with bios/openbios.bin beside it: the sample's greeting and MDEC decode as guest TTY
// lines, a test program that returns (exit 0, the "execution completed" line, an exit trace python3
// reads, written beside the executable whatever the working folder), the same disc as .cue/.bin,
// .iso and .chd, and the --netplay start failure.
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
        fs::create_directories(dir / "bios");
        fs::copy_file(VM_BIOS_IMAGE, dir / "bios" / "openbios.bin");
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

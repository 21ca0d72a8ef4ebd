// Tests of the stand-in BIOS's disc boot through the emulated drive: the same program booted from
// its .cue/.bin, .iso and .chd forms, the PSX.EXE fallback, a program in a folder named without its
// version, and the refusals of a disc naming a missing file or a file that is not a PS-X EXE.
#include <gtest/gtest.h>

#include "guest_machine.h"

namespace {

std::string disc(const char *name, const char *ext)
{
    return std::string(VM_GUEST_PROG_DIR) + "/guest_disc_" + name + "." + ext;
}

// Boots the disc and runs it for at most frames VBlanks.
GuestRunEnd boot(const std::string &path, uint32_t frames)
{
    std::string err;
    EXPECT_TRUE(guest_machine_power_on(err, path.c_str())) << err;
    return guest_machine_run(frames);
}

void expect_program_ran(const std::string &path)
{
    EXPECT_NE(guest_tty_text().find("BIOS: booting cdrom:"), std::string::npos) << path << "\n" << guest_tty_text();
    EXPECT_NE(guest_tty_text().find("test program: returning after 3 frames\n"), std::string::npos)
        << path << "\n" << guest_tty_text();
    const Mbox m = guest_mbox();
    EXPECT_EQ(m.state, MBOX_DONE) << path;
    EXPECT_EQ(m.failures, 0u) << path << " " << mbox_failed_lines(m);
}

} // namespace

TEST(DiscBoot, TheSameProgramBootsFromEachImageForm)
{
    for (const char *ext : {"cue", "iso", "chd"}) {
        SCOPED_TRACE(ext);
        const std::string path = disc("returns", ext);
        ASSERT_EQ(boot(path, 600), GuestRunEnd::program_ended) << path << "\n" << guest_tty_text();
        expect_program_ran(path);
    }
}

TEST(DiscBoot, WithoutSystemCnfBootsPsxExe)
{
    ASSERT_EQ(boot(disc("fallback", "cue"), 600), GuestRunEnd::program_ended) << guest_tty_text();
    EXPECT_NE(guest_tty_text().find("BIOS: booting cdrom:PSX.EXE;1\n"), std::string::npos) << guest_tty_text();
    expect_program_ran(disc("fallback", "cue"));
}

TEST(DiscBoot, FindsAProgramInAFolderWhateverItsCaseAndVersion)
{
    ASSERT_EQ(boot(disc("folder", "cue"), 600), GuestRunEnd::program_ended) << guest_tty_text();
    EXPECT_NE(guest_tty_text().find("BIOS: booting cdrom:game\\main.exe\n"), std::string::npos) << guest_tty_text();
    expect_program_ran(disc("folder", "cue"));
}

TEST(DiscBoot, RefusesADiscThatNamesNoBootableProgram)
{
    const struct {
        const char *name;
        const char *line;
    } rows[] = {
        {"missing", "BIOS: cannot boot cdrom:\\NOPE.EXE;1: not found\n"},
        {"not_exe", "BIOS: cannot boot cdrom:\\README.TXT;1: the program is not a PS-X EXE\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(boot(disc(row.name, "cue"), 600), GuestRunEnd::program_ended) << "the run did not end";
        EXPECT_NE(guest_tty_text().find(row.line), std::string::npos) << guest_tty_text();
    }
}

TEST(DiscBoot, AnEmptyDriveEndsTheBootWithAReason)
{
    std::string err;
    ASSERT_TRUE(guest_machine_power_on(err)) << err;
    ASSERT_EQ(guest_machine_run(600), GuestRunEnd::program_ended) << guest_tty_text();
    EXPECT_NE(guest_tty_text().find("BIOS: cannot boot the disc: no disc in the drive\n"), std::string::npos)
        << guest_tty_text();
}

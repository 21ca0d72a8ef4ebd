// Disc choice: the serial a disc must carry, the check of a chosen image (refused only when it
// cannot be opened), the roster's boot disc, the roster handed to the drive, the remembered
// selection and the mount-failure notice.
#include "app/disc_choice.h"

#include "app/startup_state.h"
#include "devices/cdrom/cdrom.h"
#include "host/host_video.h"
#include "runtime/config/user_settings.h"
#include "tests/app/app_test_support.h"

namespace fs = std::filesystem;

namespace {

const fs::path kFix = apptest::kFixtures;

class DiscChoice : public ::testing::Test {
protected:
    void SetUp() override
    {
        startup_state_reset();
        host_video_reset();
        g_headless = 1;
        dir = apptest::scratch_dir();
    }
    fs::path dir;
};

TEST_F(DiscChoice, ExpectedSerialComesFromThePerDiscMapWhenThereIsOne)
{
    EXPECT_EQ(expected_serial_for_disc("/x/Any.cue", "SLUS-12345"), "SLUS-12345");
    g_disc_serials["DISC1"] = "SLUS-00001";
    g_disc_serials["DISC2"] = "SLUS-00002";
    EXPECT_EQ(expected_serial_for_disc("/x/disc2.bin", "SLUS-12345"), "SLUS-00002");
    EXPECT_EQ(expected_serial_for_disc("/x/Disc1.cue", "SLUS-12345"), "SLUS-00001");
    EXPECT_EQ(expected_serial_for_disc("/x/disc3.cue", "SLUS-12345"), ""); // not listed: nothing demanded
}

TEST_F(DiscChoice, TheDiscNamesItsGame)
{
    const struct {
        const char *label, *boot, *name;
    } rows[] = {
        {"VELMORATH_SAMPLE", "SAMPLE.EXE", "VELMORATH SAMPLE"},
        {" MY_GAME_ ", "SLUS_123.45", "MY GAME"}, // trimmed
        {"   ", "GAME\\MAIN.EXE;1", "MAIN"},     // no label: the boot program
        {"", "PSX.EXE", "PSX"},
        {"", "", ""},
    };
    for (const auto &row : rows)
        EXPECT_EQ(disc_game_name(row.label, row.boot), row.name) << "[" << row.label << "] " << row.boot;
}

TEST_F(DiscChoice, OnlyAnImageThatCannotBeOpenedIsRefused)
{
    const struct {
        const char *name;
        fs::path path;
        const char *expected;
        bool accepted;
        const char *notice; // "" when none is due
    } rows[] = {
        {"right serial", kFix / "game_ok.iso", "SLUS-12345", true, ""},
        {"no serial expected", kFix / "game_other.iso", "", true, ""},
        {"wrong serial", kFix / "game_other.iso", "slus-12345", true,
         "Disc Image Warning: The disc header is readable, but it does not contain the expected game ID SLUS-12345 "
         "in the early disc metadata.\n\nThis may be the wrong game or a corrupt image. The runtime will try to run "
         "it anyway.\n"},
        {"no ISO9660 header", kFix / "nohdr.bin", "", true, "Disc Image Warning: "},
        {"missing", kFix / "missing.iso", "SLUS-12345", false, "Disc Image Not Found: "},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        testing::internal::CaptureStderr();
        EXPECT_EQ(validate_disc_for_launch(row.path, row.expected), row.accepted);
        const std::string err = testing::internal::GetCapturedStderr();
        if (*row.notice) {
            EXPECT_EQ(err.rfind(row.notice, 0), 0u) << err;
        } else {
            EXPECT_EQ(err, "");
        }
        if (!row.accepted) {
            EXPECT_NE(err.find("\n\nSelected path:\n" + row.path.string() + "\n"), std::string::npos) << err;
        }
    }
}

TEST_F(DiscChoice, CliDiscIsTheOnlySourceTried)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(resolve_disc_for_runtime(kFix / "game_ok.iso", (dir / "missing.iso").c_str(), "SLUS-12345", nullptr),
              fs::path());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(resolve_disc_for_runtime({}, (kFix / "cued.bin").c_str(), "SLUS-12345", nullptr), kFix / "cued.cue");
}

TEST_F(DiscChoice, FilesystemErrorIsANoticeNotACrash)
{
    // A symbolic link that points at itself: its status query fails with ELOOP, not "not found".
    fs::create_symlink("loop", dir / "loop");
    testing::internal::CaptureStderr();
    const fs::path got = resolve_disc_for_runtime(dir / "loop" / "x.iso", nullptr, "SLUS-12345", nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, fs::path());
    EXPECT_NE(err.find("Disc Image Not Found: Too many levels of symbolic links\n\nSelected path:\n" +
                       (dir / "loop" / "x.iso").string() + "\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("cannot prompt for 'Select Velmorath disc image"), std::string::npos); // the launch went on
}

TEST_F(DiscChoice, RosterNumberPicksTheBootDiscBesideTheConfiguredOne)
{
    fs::copy_file(kFix / "game_ok.iso", dir / "d1.iso");
    fs::copy_file(kFix / "game_ok.iso", dir / "d2.iso");
    // The roster was written on another machine: only the file names still fit.
    const std::vector<fs::path> roster = {"/elsewhere/d1.iso", "/elsewhere/d2.iso"};
    testing::internal::CaptureStdout();
    const fs::path disc =
        choose_boot_disc(dir / "d1.iso", false, "", true, roster, true, 2, "SLUS-12345", nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(disc, dir / "d2.iso");
    EXPECT_EQ(out, "velmorath: boot disc selected=2 (" + (dir / "d2.iso").string() + ")\n");

    // Without a selected number in the settings the configured disc boots.
    EXPECT_EQ(choose_boot_disc(dir / "d1.iso", false, "", true, roster, false, 2, "SLUS-12345", nullptr),
              dir / "d1.iso");
    // Without game configuration, disc option or configured disc nothing is resolved.
    EXPECT_EQ(choose_boot_disc({}, false, "", false, {}, false, 1, "", nullptr), fs::path());
}

TEST_F(DiscChoice, RosterHandedToTheDriveReportsImagesItCannotFind)
{
    cdrom_reset();
    fs::copy_file(kFix / "game_ok.iso", dir / "a.iso");
    fs::copy_file(kFix / "game_ok.iso", dir / "b.iso");
    // Written on another machine: b.iso is found beside the mounted disc, gone.iso nowhere.
    const std::vector<fs::path> roster = {dir / "a.iso", "/elsewhere/b.iso", "/elsewhere/gone.iso"};
    testing::internal::CaptureStderr();
    hand_roster_to_drive(roster, nullptr, dir / "a.iso", 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "velmorath: disc 3 roster image not found: /elsewhere/gone.iso\n");
    ASSERT_EQ(cdrom_disc_roster_count(), 3);
    EXPECT_STREQ(cdrom_disc_roster_path(1), (dir / "a.iso").c_str());
    EXPECT_STREQ(cdrom_disc_roster_path(2), (dir / "b.iso").c_str());
    EXPECT_STREQ(cdrom_disc_roster_path(3), "/elsewhere/gone.iso");
    EXPECT_EQ(cdrom_disc_selected(), 1); // the mounted image's position wins over the earlier choice

    hand_roster_to_drive(roster, nullptr, dir / "other.iso", 2);
    EXPECT_EQ(cdrom_disc_selected(), 2);
    cdrom_reset();
    hand_roster_to_drive({dir / "a.iso"}, nullptr, dir / "a.iso", 1); // one image: no roster
    EXPECT_EQ(cdrom_disc_roster_count(), 0);
}

TEST_F(DiscChoice, PersistBootDiscRecordsTheNumberInSettings)
{
    const fs::path settings = dir / "settings.toml";
    persist_boot_disc(2); // no settings path recorded yet
    EXPECT_FALSE(fs::exists(settings));
    host_video_state().settings_path = settings.string();
    persist_boot_disc(0);
    EXPECT_FALSE(fs::exists(settings));
    apptest::write_file(settings, "[video]\nrenderer = \"software\"\n");
    persist_boot_disc(3);
    const VelmorathV4::UserSettings s = VelmorathV4::load_user_settings(settings);
    EXPECT_TRUE(s.has_disc_selected);
    EXPECT_EQ(s.disc_selected, 3);
    EXPECT_EQ(s.renderer, 0); // the rest of the file is kept
    apptest::write_file(settings, "[disc\nselected = 1\n");
    persist_boot_disc(2);
    EXPECT_EQ(apptest::read_file(settings), "[disc\nselected = 1\n"); // a broken file is never overwritten
}

TEST_F(DiscChoice, MountFailureNoticeNamesTheMountedImage)
{
    const std::string text = disc_mount_failure_message(kFix / "cued.bin");
    EXPECT_EQ(text.rfind("The disc image was found and verified, but the CD-ROM drive could not mount it, so the game "
                         "would boot with an empty drive.\n\nSelected:\n" +
                             (kFix / "cued.bin").string() + "\nMounted as:\n" + (kFix / "cued.cue").string(),
                         0),
              0u)
        << text;
    const std::string tail = "\n\nIf this is a .cue, check that every FILE line it names exists next to it; selecting "
                             "the .bin directly also works.";
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    EXPECT_EQ(disc_mount_failure_message(kFix / "game_ok.iso").find("Mounted as:"), std::string::npos);
}

} // namespace

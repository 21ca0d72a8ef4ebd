// Sound from what a mod adds to the disc, through the drive's own commands on the sample disc: a test
// plugin's activation appends an extent of XA-ADPCM sectors and adds a CD-DA track, both from verified
// resources of its package. Play on the added track pushes exactly the resource's frames into the
// CD input, and ReadS over the extent with XA-ADPCM on decodes its sectors into sound that is not
// silence; the stock disc's data track is unchanged beside them.
#include <cstring>
#include <fstream>

#include "mods/mod_plugins.h"
#include "mods/mod_runtime.h"
#include "mods/mod_session.h"
#include "tests/devices/cdrom/cdrom_harness.h"
#include "tests/mods/mod_runtime_test_support.h"

namespace fs = std::filesystem;
using cdrom_test::g_audio;

namespace {

constexpr uint32_t kXaSectors = 8, kCddaSectors = 6;
uint32_t g_extent = 0, g_track = 0, g_track_sectors = 0;
bool g_bad_batch = false; // the activation asks for a batch whose last record names the data track
int g_batch_result = -1;
uint32_t g_batch_firsts[3], g_batch_counts[3];

void on_activation()
{
    psx_mod_append_disc_extent("xa", 0, kXaSectors, &g_extent);
    if (g_bad_batch) {
        const PSXModCddaTrack batch[3] = {{"cdda", 0, 2, 0}, {"cdda", 2 * 2352, 2, 0}, {nullptr, 0, 0, 1}};
        g_batch_result = psx_mod_append_cdda_tracks(batch, 3, g_batch_firsts, g_batch_counts);
        return;
    }
    const PSXModCddaTrack track = {"cdda", 0, kCddaSectors, 0};
    psx_mod_append_cdda_tracks(&track, 1, &g_track, &g_track_sectors);
}

class ModCdAudio : public cdrom_test::Drive {
protected:
    std::string xa, cdda;

    void SetUp() override
    {
        Drive::SetUp();
        g_bad_batch = std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) ==
                      "ABatchWithADataTrackAddsNothing";
        static bool registered = false;
        if (!registered) {
            registered = true;
            ASSERT_TRUE(VelmorathV4::mod_register_activation_plugin("test.audio", on_activation));
        }
        const fs::path dir = cfgtest::scratch_root() / "ModCdAudio" /
                             testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(dir);
        // Real-time XA audio sectors (file 1, channel 0, 37.8 kHz mono 4-bit) with noise for ADPCM.
        xa = modtest::noise(kXaSectors * 2336, 5);
        for (uint32_t s = 0; s < kXaSectors; ++s) {
            const uint8_t sub[4] = {1, 0, 0x64, 0x00};
            std::memcpy(&xa[s * 2336], sub, 4);
            std::memcpy(&xa[s * 2336 + 4], sub, 4);
        }
        cdda = modtest::noise(kCddaSectors * 2352, 6);
        modtest::write_file(dir / "xa.bin", xa);
        modtest::write_file(dir / "cdda.bin", cdda);
        const fs::path root = dir / "mods";
        const auto resource = [&](const char *id, const fs::path &file, size_t size) {
            return std::string("[[resource]]\nfeature = \"main\"\nid = \"") + id + "\"\nlabel = \"" + id +
                   "\"\nsize = " + std::to_string(size) + "\nsha256 = \"" + modtest::tool_sha256(file) + "\"\n";
        };
        modtest::write_file(root / "installed" / "audio" / "1.0.0" / "manifest.toml",
                            "format_version = 10\nid = \"audio\"\nversion = \"1.0.0\"\nname = \"Audio\"\n[[target]]\n"
                            "game_id = \"*\"\n[[feature]]\nid = \"main\"\nname = \"Main\"\ndefault_enabled = true\n"
                            "[[plugin]]\nfeature = \"main\"\nid = \"test.audio\"\n" +
                                resource("xa", dir / "xa.bin", xa.size()) + resource("cdda", dir / "cdda.bin", cdda.size()));
        modtest::write_file(root / "state.toml", "format_version = 2\n[[feature]]\npackage_id = \"audio\"\nid = \"main\"\n"
                                                 "enabled = true\n[feature.resources]\nxa = \"" +
                                                     (dir / "xa.bin").string() + "\"\ncdda = \"" +
                                                     (dir / "cdda.bin").string() + "\"\n");
        std::string err;
        ASSERT_TRUE(VelmorathV4::mod_runtime_initialize(root, "", 0, {}, err)) << err;
        ASSERT_TRUE(VelmorathV4::mod_runtime_commit(VM_SAMPLE_CUE, err, false)) << err;
        mod_runtime_activate_plugins();
        mount(VM_SAMPLE_CUE);
        mod_runtime_enable_disc_patches();
    }
};

} // namespace

TEST_F(ModCdAudio, TheAddedTrackPlaysItsResource)
{
    EXPECT_EQ(g_track, 150u);
    EXPECT_EQ(g_track_sectors, kCddaSectors);
    EXPECT_EQ(ask(0x13), (std::vector<uint8_t>{0x02, 0x01, 0x02})) << "tracks 1 and 2";
    ask(0x03, {0x02});
    run(uint64_t(kCddaSectors + 8) * 451584); // 451,584 cycles a sector at single speed
    ASSERT_GE(g_audio.pushes.size(), size_t(kCddaSectors));
    for (size_t i = 0; i < kCddaSectors; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(g_audio.pushes[i], 588);
        EXPECT_EQ(std::memcmp(g_audio.frames.data() + i * 1176, cdda.data() + i * 2352, 2352), 0);
    }
}

TEST_F(ModCdAudio, XaSectorsOfTheExtentSound)
{
    ASSERT_NE(g_extent, 0u);
    ask(0x0E, {0xC0}); // double speed, XA-ADPCM on
    setloc(int32_t(g_extent));
    ask(0x1B); // ReadS
    run(uint64_t(kXaSectors + 8) * 451584);
    ASSERT_FALSE(g_audio.pushes.empty()) << "the XA sectors were decoded into the CD input";
    size_t loud = 0;
    for (int16_t s : g_audio.frames)
        loud += s != 0;
    EXPECT_GT(loud, g_audio.frames.size() / 4) << "the decoded noise is not silence";
}

TEST_F(ModCdAudio, ABatchWithADataTrackAddsNothing)
{
    EXPECT_EQ(g_batch_result, 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(g_batch_firsts[i], 0u);
        EXPECT_EQ(g_batch_counts[i], 0u);
    }
    EXPECT_EQ(mod_runtime_cdda_track_count(), 0) << "the two good tracks are taken back";
    EXPECT_EQ(ask(0x13), (std::vector<uint8_t>{0x02, 0x01, 0x02})) << "the data track and the extent's";
}

// Disc identity over tool-made images: serial, region and serial spellings, volume label,
// TOC fingerprint and CRC-32 (expected values computed by the fixture script with hashlib and
// zlib), the header probes, CHD and error paths, and the netplay expectation rules.
#include "devices/cdrom/disc_identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using VelmorathV4::DiscIdentity;
using VelmorathV4::identify_disc;
using VelmorathV4::NetplayDiscExpect;

namespace {

const fs::path kFix = VM_DISC_FIXTURE_DIR;

// Expected values for one fixture disc. There are two CRCs because the value depends on the
// container: the CHD cases are compared with crc_raw, the others with crc_file.
struct Ident {
    std::string fp;
    uint32_t crc_file = 0;
    uint32_t crc_raw = 0;
};

// Reads pairs of key and value separated by white space. Any key other than fp and crc_file is
// stored as crc_raw, so a new key in the .ident files needs its own branch here. If the file
// cannot be opened, the loop ends at once and the defaults stay.
Ident load_ident(const std::string &name)
{
    Ident id;
    std::ifstream in(kFix / (name + ".ident"));
    std::string key;
    while (in >> key) {
        if (key == "fp")
            in >> id.fp;
        else if (key == "crc_file")
            in >> id.crc_file;
        else
            in >> id.crc_raw;
    }
    return id;
}

// The folder is per test but is not emptied, so files of earlier runs remain. Tests overwrite what
// they use, and the name missing.bin must never be written.
fs::path scratch(const std::string &name)
{
    fs::path d = fs::path(VM_TEST_BINARY_DIR) / "disc_identity_scratch" /
        ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(d);
    return d / name;
}

// Writes only as many bytes as were really read, so a source shorter than the limit gives a short
// copy and not one padded with zeros.
void copy_prefix(const fs::path &from, const fs::path &to, size_t bytes)
{
    std::ifstream in(from, std::ios::binary);
    std::vector<char> buf(bytes);
    in.read(buf.data(), static_cast<std::streamsize>(bytes));
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out.write(buf.data(), in.gcount());
}

TEST(DiscIdentityImages, SerialRegionAndSpellings)
{
    // Without an expected serial, matches is false even when a serial was found. The region
    // follows from the serial's prefix and stays empty for one that is not known, such as ABCD.
    struct {
        const char *image;
        const char *expected;
        const char *serial;
        const char *region;
        bool matches;
    } cases[] = {
        {"g_plain.iso", "SLUS-12345", "SLUS-12345", "NTSC-U", true},
        {"id_abcd.iso", "abcd-12345", "ABCD-12345", "", true},   // found as ABCD_123.45
        {"id_abcd.iso", "ABCD-99999", "ABCD-12345", "", false},
        {"id_sces.iso", "", "SCES-12345", "PAL", false},
        {"id_scps.iso", "SCPS-10001", "SCPS-10001", "NTSC-J", true}, // CDROM:\DIR\ boot path
        {"Game (Multi).cue", "SLUS-12345", "SLUS-12345", "NTSC-U", true},
        {"m2.bin", "SLUS-12345", "SLUS-12345", "NTSC-U", true},
        {"m2.bin", "SLUS1234", "SLUS-12345", "NTSC-U", false}, // only dashed serials get other spellings
        {"chd_multi_cdzl_8.chd", "slus-12345", "SLUS-12345", "NTSC-U", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.image) + " / " + c.expected);
        const DiscIdentity id = identify_disc(kFix / c.image, c.expected, 0, false, false, nullptr);
        EXPECT_TRUE(id.ok);
        EXPECT_TRUE(id.has_iso9660);
        EXPECT_TRUE(id.toc_mounted);
        EXPECT_EQ(id.serial, c.serial);
        EXPECT_EQ(id.region, c.region);
        // An empty string counts as no expectation at all, which keeps "nothing to compare" apart
        // from "did not match".
        EXPECT_EQ(id.serial_expected, c.expected[0] != 0);
        EXPECT_EQ(id.serial_matches, c.matches);
        EXPECT_EQ(id.error, "");
        EXPECT_FALSE(id.crc_computed);
        EXPECT_EQ(id.crc32, 0u);
    }
}

TEST(DiscIdentityImages, FingerprintAndCrcMatchTheFixtureScript)
{
    const Ident multi = load_ident("cue_multi");
    const Ident iso = load_ident("iso_g_plain");
    // The rows hold references to multi and iso, which therefore have to be declared before the
    // table and outlive it. Sheet, track BIN and both CHDs share one fingerprint, as it depends on
    // the disc's layout and not on the container.
    struct {
        const char *image;
        const Ident &want;
        bool chd;
        int tracks;
        bool via_cue;
    } cases[] = {
        {"Game (Multi).cue", multi, false, 3, true},
        {"Game (Multi) (Track 2).bin", multi, false, 3, true}, // the owning sheet is mounted
        {"chd_multi_cdlz_4.chd", multi, true, 3, false},
        {"chd_multi_cdfl_16.chd", multi, true, 3, false},
        {"g_plain.iso", iso, false, 1, true}, // iso.cue beside it owns it
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.image);
        // The expected CRC passed in is the true one, so crc_matches must come out true, and the
        // raw or file value is chosen by container.
        const DiscIdentity id = identify_disc(kFix / c.image, "", c.chd ? c.want.crc_raw : c.want.crc_file,
                                              true, true, nullptr);
        EXPECT_TRUE(id.ok);
        EXPECT_EQ(id.volume_label, "MY DISC");
        EXPECT_EQ(id.track_count, c.tracks);
        EXPECT_EQ(id.via_cue, c.via_cue);
        EXPECT_EQ(id.toc_fingerprint, c.want.fp);
        EXPECT_TRUE(id.crc_computed);
        EXPECT_EQ(id.crc32, c.chd ? c.want.crc_raw : c.want.crc_file);
        EXPECT_TRUE(id.crc_check);
        EXPECT_TRUE(id.crc_matches);
        EXPECT_EQ(id.error, "");
    }
    // Flipping the lowest bit gives a value that is sure to differ from the real CRC.
    const DiscIdentity wrong = identify_disc(kFix / "g_plain.iso", "", iso.crc_file ^ 1, true, true, nullptr);
    EXPECT_TRUE(wrong.crc_computed);
    EXPECT_FALSE(wrong.crc_matches);
}

TEST(DiscIdentityImages, HeaderProbesAndErrors)
{
    // The volume descriptor lies in sector 16. In a cooked image that is byte 16 * 2048 = 32768,
    // so 40000 bytes include it and 30000 bytes do not. The raw position, 16 * 2352 = 37632, also
    // lies within the longer copy but falls in the middle of cooked sector 18.
    copy_prefix(kFix / "g_plain.iso", scratch("cooked40000.iso"), 40000);
    copy_prefix(kFix / "g_plain.iso", scratch("tiny30000.iso"), 30000);
    {
        const DiscIdentity id = identify_disc(scratch("cooked40000.iso"), "", 0, false, false, nullptr);
        EXPECT_TRUE(id.ok);
        EXPECT_TRUE(id.has_iso9660); // the raw probe misses, the cooked one finds the header
        EXPECT_EQ(id.volume_label, "MY DISC");
    }
    {
        const DiscIdentity id = identify_disc(scratch("tiny30000.iso"), "SCES-00001", 0, false, false, nullptr);
        EXPECT_TRUE(id.ok);
        EXPECT_FALSE(id.has_iso9660);
        EXPECT_EQ(id.error, "No ISO9660 CD001 header was found at the standard PS1 disc locations.");
        EXPECT_EQ(id.region, "PAL"); // from the expected serial
    }
    {
        // The table of contents can be read, so ok and toc_mounted hold, but there is no data
        // track to search for a header. The region again comes from the expected serial.
        const DiscIdentity id = identify_disc(kFix / "audio_only.chd", "SLPS-00001", 0, false, false, nullptr);
        EXPECT_TRUE(id.ok);
        EXPECT_TRUE(id.toc_mounted);
        EXPECT_FALSE(id.has_iso9660);
        EXPECT_EQ(id.error, "No ISO9660 CD001 header was found in the CHD data track.");
        EXPECT_EQ(id.region, "NTSC-J");
    }
    {
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the CHD reader opens the file.
        std::ofstream(scratch("junk.chd")) << "not a chd";
        const DiscIdentity id = identify_disc(scratch("junk.chd"), "", 0, false, true, nullptr);
        EXPECT_FALSE(id.ok);
        EXPECT_FALSE(id.toc_mounted);
        EXPECT_EQ(id.error, "Could not open or decode the CHD disc image.");
    }
    {
        // Nothing to open at all.
        const DiscIdentity id = identify_disc(scratch("missing.bin"), "", 0, false, false, nullptr);
        EXPECT_FALSE(id.ok);
        EXPECT_FALSE(id.toc_mounted);
        EXPECT_FALSE(id.netplay_ok);
        EXPECT_EQ(id.error, "Could not open the disc image or its CUE-referenced BIN file.");
    }
    {
        // A cue sheet that falls back to its data file: identity reads the data file.
        std::ofstream(scratch("fallback.cue")) << "FILE \"" << (kFix / "m2.bin").string()
                                               << "\" BINARY\n TRACK 01 MODE2/2352\n INDEX 01 00:-1:00\n";
        // The time 00:-1:00 is out of range and makes the sheet unusable. Its FILE line gives the
        // fixture's full path, so the data file is found although it is not beside the sheet.
        const DiscIdentity id = identify_disc(scratch("fallback.cue"), "", 0, false, false, nullptr);
        EXPECT_TRUE(id.cue_fallback);
        EXPECT_TRUE(id.ok);
        EXPECT_TRUE(id.has_iso9660);
        EXPECT_EQ(id.serial, "SLUS-12345");
    }
}

TEST(DiscIdentityImages, NetplayExpectationRules)
{
    const Ident multi = load_ident("cue_multi");
    // One real identity serves as the base for all rows. Each row copies it and changes only the
    // mounted and fallback flags.
    const DiscIdentity base = identify_disc(kFix / "Game (Multi).cue", "", 0, false, false, nullptr);
    ASSERT_TRUE(base.toc_mounted);
    // The fields of an expectation are, in order: full sheet required, track count, lead-out
    // checked, lead-out LBA, fingerprint. A count of 0, a false flag or an empty fingerprint
    // leaves that check out. An unmounted table of contents fails even when nothing is demanded.
    struct {
        const char *name;
        NetplayDiscExpect expect;
        bool mounted;
        bool fallback;
        const char *error;
    } cases[] = {
        {"all hold", {true, 3, true, base.leadout_lba, multi.fp}, true, false, ""},
        {"toc not mounted", {}, false, false, "Disc TOC could not be opened for netplay."},
        {"bare bin", {true, 0, false, 0, ""}, true, true,
         "Netplay requires the full .cue (with all track files), not a bare .bin / incomplete dump."},
        {"track count", {false, 2, false, 0, ""}, true, false,
         "Disc has 3 track(s); netplay requires 2 (use the supported multi-track .cue dump)."},
        {"lead-out", {false, 0, true, 12, ""}, true, false, ""},
        {"fingerprint", {false, 0, false, 0, "00"}, true, false,
         "Disc TOC fingerprint does not match this build's required dump."},
    };
    // The message contains the measured lead-out, so it cannot stand in the table. That row has an
    // empty error and is recognised by its name in the loop.
    const std::string leadout_msg = "Disc lead-out LBA " + std::to_string(base.leadout_lba) + " != required 12.";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        DiscIdentity id = base;
        id.toc_mounted = c.mounted;
        id.cue_fallback = c.fallback;
        // Both results start out wrong for the case where all checks hold, so the call has to set
        // the flag and clear the old text itself.
        id.netplay_ok = false;
        id.netplay_error = "stale";
        VelmorathV4::apply_netplay_disc_expect(id, c.expect);
        const std::string want = std::string(c.name) == "lead-out" ? leadout_msg : c.error;
        EXPECT_EQ(id.netplay_ok, want.empty());
        EXPECT_EQ(id.netplay_error, want);
    }
    // Passed to identify_disc, the expectation is applied on the file path and on the CHD path.
    struct {
        const char *image;
        NetplayDiscExpect expect;
        const char *error;
    } passed[] = {
        {"Game (Multi).cue", {false, 4, false, 0, ""},
         "Disc has 3 track(s); netplay requires 4 (use the supported multi-track .cue dump)."},
        {"Game (Multi).cue", {false, 3, false, 0, ""}, ""},
        {"chd_multi_cdzl_8.chd", {false, 4, false, 0, ""},
         "Disc has 3 track(s); netplay requires 4 (use the supported multi-track .cue dump)."},
        {"chd_multi_cdzl_8.chd", {true, 0, false, 0, ""},
         "Netplay requires the full .cue (with all track files), not a bare .bin / incomplete dump."},
        {"chd_multi_cdzl_8.chd", {false, 3, false, 0, multi.fp}, ""},
    };
    for (const auto &c : passed) {
        SCOPED_TRACE(c.image);
        // Here the expectation is passed by pointer; the other calls pass null and so ask for no
        // netplay check.
        const DiscIdentity id = identify_disc(kFix / c.image, "", 0, false, false, &c.expect);
        EXPECT_EQ(id.netplay_ok, std::string(c.error).empty());
        EXPECT_EQ(id.netplay_error, c.error);
    }
}

} // namespace

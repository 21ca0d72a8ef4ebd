// disc_identity: examines a disc image before launch: whether it opens, its volume label, the
// boot serial and the region it implies, the program it boots, whether an expected serial is
// present, a fingerprint of the table of contents and, on request, a CRC-32 of the whole image.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace VelmorathV4 {

struct DiscIdentity {
    bool ok = false;             // the image (the CHD, or the data file) could be opened
    bool has_iso9660 = false;    // a primary volume descriptor was found
    std::string volume_label;    // trailing spaces and tabs removed
    std::string serial;          // ABCD-12345, or empty
    std::string region;          // "NTSC-U", "NTSC-J", "PAL" or empty
    bool serial_expected = false;
    bool serial_matches = false;
    bool crc_computed = false;
    uint32_t crc32 = 0;
    bool crc_check = false;
    bool crc_matches = false;
    bool via_cue = false;
    bool cue_fallback = false;
    bool owning_cue = false;
    bool toc_mounted = false;    // the TOC fields below are valid
    int32_t track_count = 0;
    uint32_t leadout_lba = 0;
    std::string toc_fingerprint; // 64 lower-case hex digits
    // The sectors the track table and the file system describe when that is more than leadout_lba
    // (the image was cut short), else 0.
    uint32_t described_sectors = 0;
    // The program the disc boots: its path in the file system ("SAMPLE.EXE", "DIR\\MAIN.EXE") and
    // the PS-X EXE's entry point; empty and 0 when the disc names none that reads as one. Its text
    // (the bytes the BIOS loads) is boot_text_size bytes at boot_text_addr, as its header says.
    std::string boot_path;
    uint32_t boot_entry = 0;
    uint32_t boot_text_addr = 0, boot_text_size = 0;
    bool netplay_ok = true;
    std::string netplay_error;
    std::string error;           // the last failure met
};

struct NetplayDiscExpect {
    bool require_full_cue = false;
    int32_t track_count = 0;     // checked when >= 1
    bool check_leadout = false;
    uint32_t leadout_lba = 0;
    std::string toc_fingerprint; // checked when not empty
};

// Never fails as a call: problems are texts in `error` and the flags say how far it got.
DiscIdentity identify_disc(const std::filesystem::path &disc, const std::string &expected_serial,
                           uint32_t expected_crc32, bool compare_crc, bool compute_crc,
                           const NetplayDiscExpect *expect);
// Sets netplay_ok / netplay_error from the first rule the identity breaks.
void apply_netplay_disc_expect(DiscIdentity &id, const NetplayDiscExpect &expect);

} // namespace VelmorathV4

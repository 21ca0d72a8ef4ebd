// Disc identity of a cue sheet with its data file, of the bare data file, and of a CHD image, each
// made of the input: the TOC pass, the volume header probe, the serial scan, the CRC-32 of the data
// and the netplay checks. The CRC of a data file equals zlib's over the same file, a serial has the
// ABCD-12345 shape, and a mounted TOC has a SHA-256 fingerprint.
//
// Input: flags (bit 0: a CHD image, bit 1: choose the data file instead of the sheet, bit 2: no
// CRC, bits 4-7: the track count netplay expects), then for a CHD the whole file; otherwise the
// sheet's length, the sheet, and the data file's sectors from LBA 16 on (the 16 before stay zero
// so that the fuzzer's bytes land on the volume descriptor and what follows).
#include <cstdint>
#include <string>
#include <vector>

#include <zlib.h>

#include "devices/cdrom/cue_sheet.h"
#include "devices/cdrom/disc_identity.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr size_t kSystemArea = 16 * 2352;

bool serial_shape(const std::string &s)
{
    if (s.size() != 10 || s[4] != '-')
        return false;
    for (size_t i = 0; i < 10; ++i) {
        if (i == 4)
            continue;
        const char c = s[i];
        if (i < 4 ? !(c >= 'A' && c <= 'Z') : !(c >= '0' && c <= '9'))
            return false;
    }
    return true;
}

bool lower_hex(const std::string &s)
{
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

} // namespace

static int one_input(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 1024 * 1024)
        return 0;
    const uint8_t flags = data[0];
    std::filesystem::path disc;
    for (const char *old : {"d.chd", "d.cue", "d.bin"})
        std::filesystem::remove(fuzz::scratch_dir() / old);
    if (flags & 1) {
        disc = fuzz::write_scratch("d.chd", data + 1, size - 1);
    } else {
        const size_t cue_len = data[1];
        if (size < 2 + cue_len)
            return 0;
        const std::filesystem::path cue = fuzz::write_scratch("d.cue", data + 2, cue_len);
        std::vector<uint8_t> bin(kSystemArea);
        bin.insert(bin.end(), data + 2 + cue_len, data + size);
        const std::filesystem::path file = fuzz::write_scratch("d.bin", bin.data(), bin.size());
        disc = (flags & 2) ? file : cue;
    }
    VelmorathV4::NetplayDiscExpect expect;
    expect.track_count = flags >> 4;
    const bool crc = !(flags & 4);
    const VelmorathV4::DiscIdentity id = VelmorathV4::identify_disc(disc, "SLUS-00001", 0x12345678u, crc, crc, &expect);

    if (id.ok && id.has_iso9660)
        fuzz::accepted();
    fuzz::require(id.serial.empty() || serial_shape(id.serial), "a serial has the ABCD-12345 shape");
    fuzz::require(!id.serial_matches || id.serial_expected, "a serial matches only when one is expected");
    fuzz::require(!id.toc_mounted || (id.toc_fingerprint.size() == 64 && lower_hex(id.toc_fingerprint)),
                  "a mounted TOC has its fingerprint");
    fuzz::require(!id.toc_mounted || id.track_count >= 1, "a mounted TOC has a track");
    fuzz::require(!id.netplay_ok || id.netplay_error.empty(), "an accepted disc carries no netplay error");
    if (id.netplay_ok && id.toc_mounted && expect.track_count >= 1)
        fuzz::require(id.track_count == expect.track_count, "netplay holds the disc to its track count");
    fuzz::require(!id.crc_matches || id.crc32 == 0x12345678u, "a CRC matches only the expected one");
    if (id.crc_computed && !(flags & 1)) {
        // The CRC of the data file the sheet resolves to, by zlib.
        const VelmorathV4::DiscPathResolution res = VelmorathV4::resolve_disc_path(disc);
        const std::string bytes = fuzz::read_back(res.data_path);
        const uLong want = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef *>(bytes.data()), uInt(bytes.size()));
        fuzz::require(id.crc32 == uint32_t(want), "the CRC-32 of the data file is zlib's");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::run_input(one_input, data, size);
}

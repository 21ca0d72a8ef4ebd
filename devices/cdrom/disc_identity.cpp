// disc_identity: identifies a disc image for launch and netplay: a TOC pass through the reader
// (track table fingerprint, SYSTEM.CNF serial), then a CHD pass or a direct pass over the data
// file (volume header probe, serial scan of the first 16 MiB, optional CRC-32). No state.
#include "devices/cdrom/disc_identity.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "devices/cdrom/cue_sheet.h"
#include "devices/cdrom/disc_host_paths.h"
#include "devices/cdrom/iso_reader.h"
#include "runtime/core/checksum.h"

namespace fs = std::filesystem;

namespace VelmorathV4 {

namespace {

constexpr uint64_t kScanBytes = 16u << 20;   // serial scan of a plain image
// 8192 sectors of 2048 bytes are 16 MiB, the same amount as the plain scan. Here it is user data
// only, while a raw file also spends bytes on sector headers.
constexpr uint32_t kScanSectors = 8192;      // serial scan of a CHD
constexpr size_t kCrcPiece = 1u << 20;

// Tests the descriptor type, the standard identifier and the version. It reads seven bytes without
// a length check; callers pass a whole sector.
bool is_pvd(const uint8_t *s)
{
    return s[0] == 1 && std::memcmp(s + 1, "CD001", 5) == 0 && s[6] == 1;
}

// The volume identifier is a 32-byte field at offset 40, padded with blanks rather than ended by a
// zero, so its length is fixed and the padding is trimmed afterwards.
std::string label_of(const uint8_t *pvd)
{
    std::string s(reinterpret_cast<const char *>(pvd + 40), 32);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.pop_back();
    return s;
}

bool is_alpha(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

char upper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// The serial of the first "cdrom:" boot path of form ABCD_123.45 (any separators), as ABCD-12345.
std::string scan_boot_serial(const uint8_t *bytes, size_t length)
{
    static const char kTag[] = "cdrom:";
    // Adding to `p` instead of subtracting from `length` keeps the test correct for buffers
    // shorter than the tag.
    for (size_t p = 0; p + 6 < length; ++p) {
        bool hit = true;
        for (size_t i = 0; i < 6 && hit; ++i) {
            char c = static_cast<char>(bytes[p + i]);
            hit = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == kTag[i];
        }
        if (!hit)
            continue;
        size_t q = p + 6;
        while (q < length && (bytes[q] == '\\' || bytes[q] == '/'))
            ++q;
        std::string name;
        // The cap on the name stops a chance match in binary data from collecting a long run of
        // bytes.
        while (q < length && name.size() < 33) {
            const char c = static_cast<char>(bytes[q]);
            if (c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ';')
                break;
            name.push_back(c);
            ++q;
        }
        // Folders are dropped, so only the last path component can supply the serial.
        const size_t slash = name.find_last_of("\\/");
        if (slash != std::string::npos)
            name = name.substr(slash + 1);
        std::string alnum;
        for (char c : name)
            if (is_alpha(c) || is_digit(c))
                alnum.push_back(upper(c));
        // Too short for four letters and five digits. The search goes on, since a later path may
        // still fit.
        if (alnum.size() < 9)
            continue;
        bool shape = true;
        for (size_t i = 0; i < 9; ++i)
            shape = shape && (i < 4 ? is_alpha(alnum[i]) : is_digit(alnum[i]));
        // From "cdrom:\SLUS_005.94;1" the name ends at the semicolon, the filter leaves SLUS00594,
        // and the result is SLUS-00594. Characters after the ninth are ignored.
        if (shape)
            return alnum.substr(0, 4) + "-" + alnum.substr(4, 5);
    }
    return {};
}

// Maps the four-letter prefix to a region, ignoring case. A short serial or an unlisted prefix
// gives an empty string, not a default region.
std::string region_from_serial(const std::string &serial)
{
    if (serial.size() < 4)
        return {};
    const std::string prefix = disc_host::upper_ascii(serial.substr(0, 4));
    for (const char *p : {"SCUS", "SLUS", "LSP9"})
        if (prefix == p)
            return "NTSC-U";
    for (const char *p : {"SCES", "SLES", "SCED", "SLED"})
        if (prefix == p)
            return "PAL";
    for (const char *p : {"SCPS", "SLPS", "SLPM", "SCPM", "ESPM"})
        if (prefix == p)
            return "NTSC-J";
    return {};
}

// Plain byte search: memchr jumps to the next place where the first byte matches, then memcmp
// tests the whole needle. An empty needle or one with non-ASCII bytes is never found.
bool contains(const uint8_t *bytes, size_t length, const std::string &needle)
{
    if (needle.empty() || needle.size() > length)
        return false;
    for (char c : needle)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    const uint8_t *end = bytes + length;
    const uint8_t *n = reinterpret_cast<const uint8_t *>(needle.data());
    for (const uint8_t *p = bytes; p + needle.size() <= end; ++p) {
        p = static_cast<const uint8_t *>(std::memchr(p, n[0], static_cast<size_t>(end - p)));
        // memchr may land so near the end that the needle no longer fits; comparing there would
        // read past the buffer.
        if (!p || p + needle.size() > end)
            return false;
        if (std::memcmp(p, n, needle.size()) == 0)
            return true;
    }
    return false;
}

// The expected serial in any of its three spellings (ABCD-12345, ABCD_123.45, ABCD1234).
bool serial_found(const uint8_t *bytes, size_t length, const std::string &expected, const std::string &serial)
{
    const std::string e = disc_host::upper_ascii(expected);
    const bool dashed = e.size() == 10 && e[4] == '-';
    if (contains(bytes, length, e))
        return true;
    // SLUS-00594 is also searched for as SLUS_005.94, the way boot files are named on the disc.
    if (dashed && contains(bytes, length, e.substr(0, 4) + "_" + e.substr(5, 3) + "." + e.substr(8, 2)))
        return true;
    if (dashed && contains(bytes, length, e.substr(0, 4) + e.substr(5, 4)))
        return true;
    // The bytes may hold no match although the serial is known, because it can come from
    // SYSTEM.CNF, which may lie beyond the scanned range.
    return !serial.empty() && serial == e;
}

// The program SYSTEM.CNF's BOOT line names ("BOOT = cdrom:\\DIR\\NAME.EXE;1"), without the device,
// the leading separators and the version: "DIR\\NAME.EXE"; empty when the text has no BOOT line.
std::string boot_line_path(const uint8_t *text, size_t length)
{
    // Each pass handles one line: `i` stays at the line's start while `j` probes ahead, so a line
    // that does not fit is skipped from its beginning.
    for (size_t i = 0; i < length;) {
        size_t j = i;
        while (j < length && (text[j] == ' ' || text[j] == '\t'))
            ++j;
        const bool key = j + 4 <= length && upper(char(text[j])) == 'B' && upper(char(text[j + 1])) == 'O' &&
                         upper(char(text[j + 2])) == 'O' && upper(char(text[j + 3])) == 'T';
        if (key) {
            j += 4;
            while (j < length && (text[j] == ' ' || text[j] == '\t'))
                ++j;
            // The equals sign must follow the key directly or after blanks. A key such as BOOT2
            // fails here and the search moves to the next line.
            if (j < length && text[j] == '=') {
                ++j;
                while (j < length && (text[j] == ' ' || text[j] == '\t'))
                    ++j;
                std::string path;
                // The path ends at a blank, a control character or the semicolon before the
                // version, and is capped at 128 bytes.
                while (j < length && text[j] > ' ' && text[j] != ';' && path.size() < 128)
                    path.push_back(char(text[j++]));
                const size_t colon = path.find(':');
                if (colon != std::string::npos)
                    path = path.substr(colon + 1);
                const size_t first = path.find_first_not_of("\\/");
                return first == std::string::npos ? std::string() : path.substr(first);
            }
        }
        while (i < length && text[i] != '\n')
            ++i;
        ++i;
    }
    return {};
}

// The entry point of the PS-X EXE the disc boots (SYSTEM.CNF's BOOT program, else PSX.EXE), the
// address the BIOS jumps to once it loaded the program; 0 when the disc names none that reads as
// one.
void boot_program(DiscIdentity &id, PS1::ISOReader &r, const uint8_t *cnf, size_t cnf_length)
{
    // PSX.EXE is tried only when no SYSTEM.CNF text was read. A text without a BOOT line gives an
    // empty path, and the method then stops without a fallback.
    std::string path = cnf_length ? boot_line_path(cnf, cnf_length) : std::string("PSX.EXE");
    PS1::ISOFileEntry entry;
    // The header is read as one full sector, so a folder or a file smaller than that cannot
    // qualify.
    if (path.empty() || !r.FindFile(path, entry) || entry.is_directory || entry.size < PS1::kUserSectorBytes)
        return;
    uint8_t head[PS1::kUserSectorBytes];
    if (!r.ReadSector(entry.lba, head) || std::memcmp(head, "PS-X EXE", 8) != 0)
        return;
    const uint32_t pc = PS1::ISOReader::Read733(head + 0x10);
    // MIPS instructions are word-aligned, so an entry such as 0x80010002 is rejected. Zero is
    // rejected too, because it means that no entry is known.
    if (pc == 0 || (pc & 3) != 0)
        return;
    // The fields are filled only after every test has passed, so a rejected program leaves none of
    // them half set.
    id.boot_path = path;
    id.boot_entry = pc;
    id.boot_text_addr = PS1::ISOReader::Read733(head + 0x18);
    id.boot_text_size = PS1::ISOReader::Read733(head + 0x1C);
}

std::string toc_fingerprint(PS1::ISOReader &r, int32_t track_count, uint32_t leadout)
{
    // This text is what gets hashed. Any change to its wording, order or line ends changes every
    // fingerprint, and expectations stored earlier stop matching. A data track at the start of the
    // disc adds "t=1,a=0,start=0,pregap=0".
    std::string text = "velmorath-toc-v1\ntracks=" + std::to_string(track_count) + "\nleadout=" +
                       std::to_string(leadout) + "\n";
    for (int i = 1; i <= track_count; ++i)
        text += "t=" + std::to_string(i) + ",a=" + (r.TrackIsAudio(i) ? "1" : "0") +
                ",start=" + std::to_string(r.TrackStartLBA(i)) + ",pregap=" + std::to_string(r.TrackPregapLBA(i)) + "\n";
    uint8_t digest[32];
    psx_sha256_compute(text.data(), text.size(), digest);
    std::string hex;
    // Two hex digits and the terminator; 32 digest bytes become 64 lower-case characters.
    char two[3];
    for (uint8_t b : digest) {
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}

// Fills in the track table, fingerprint, serial and boot program. It leaves `id.ok` alone; the CHD
// or file pass that follows sets it.
void toc_pass(DiscIdentity &id, const fs::path &mount)
{
    PS1::ISOReader r;
    if (!r.Open(mount.string())) {
        id.toc_mounted = false;
        id.error = "Could not mount the disc image for TOC inspection (missing track FILE or unreadable cue).";
        return;
    }
    id.toc_mounted = true;
    id.track_count = std::max(1, r.TrackCount());
    id.leadout_lba = r.GetSectorCount();
    // What the image says it holds: every track's start, and the data track's file system (the
    // volume space size of the primary volume descriptor) counted from its start.
    uint64_t described = 0;
    // A track that starts at LBA n needs at least n + 1 sectors. The 64-bit sum cannot wrap.
    for (int i = 1; i <= r.TrackCount(); ++i)
        described = std::max<uint64_t>(described, uint64_t(r.TrackStartLBA(i)) + 1);
    uint8_t pvd[PS1::kUserSectorBytes];
    // ISO9660 puts the primary volume descriptor in sector 16. Without it there is no file system
    // to search, so serial and boot program stay empty.
    if (r.ReadSector(16, pvd) && is_pvd(pvd)) {
        std::vector<uint8_t> cnf(4096);
        const uint64_t n = r.ReadFile("SYSTEM.CNF", cnf.data(), cnf.size());
        // A serial found here takes precedence: the later passes scan the image only while it is
        // still empty.
        id.serial = scan_boot_serial(cnf.data(), static_cast<size_t>(n));
        boot_program(id, r, cnf.data(), static_cast<size_t>(n));
        const uint32_t first = r.TrackCount() >= 1 ? r.TrackStartLBA(1) : 0;
        described = std::max<uint64_t>(described, uint64_t(first) + PS1::ISOReader::Read733(pvd + 80));
    }
    // Nonzero only if the image describes more than it holds. A file system of 300000 sectors in
    // an image of 250000 gives 300000; a complete image gives 0.
    id.described_sectors = described > id.leadout_lba ? uint32_t(std::min<uint64_t>(described, UINT32_MAX)) : 0;
    id.toc_fingerprint = toc_fingerprint(r, id.track_count, id.leadout_lba);
}

// Expects the finished, already inverted CRC. The match flag is touched only when a comparison was
// asked for.
void finish_crc(DiscIdentity &id, uint32_t crc, uint32_t expected)
{
    id.crc32 = crc;
    id.crc_computed = true;
    if (id.crc_check)
        id.crc_matches = crc == expected;
}

// Works through the reader, because the data in a CHD is compressed and cannot be scanned or
// summed as file bytes.
void chd_pass(DiscIdentity &id, const fs::path &mount, const std::string &expected, uint32_t expected_crc, bool compute)
{
    PS1::ISOReader r;
    if (!r.Open(mount.string())) {
        id.error = "Could not open or decode the CHD disc image.";
        return;
    }
    // From here the image counts as opened. Later failures set an error text but leave `ok` true.
    id.ok = true;
    uint8_t pvd[PS1::kUserSectorBytes];
    if (!r.ReadSector(16, pvd) || !is_pvd(pvd)) {
        id.error = "No ISO9660 CD001 header was found in the CHD data track.";
        // With no file system to take a serial from, the expected serial is the only hint at the
        // region.
        id.region = region_from_serial(expected);
        return;
    }
    id.has_iso9660 = true;
    id.volume_label = label_of(pvd);
    // The smaller of the two counts also bounds the buffer, at most 16 MiB.
    const uint32_t n = std::min(r.GetSectorCount(), kScanSectors);
    std::vector<uint8_t> buf(static_cast<size_t>(n) * PS1::kUserSectorBytes);
    bool scanned = true;
    // One unreadable sector ends the scan, and the partly filled buffer is then not searched.
    for (uint32_t lba = 0; lba < n && scanned; ++lba)
        scanned = r.ReadSector(lba, buf.data() + static_cast<size_t>(lba) * PS1::kUserSectorBytes);
    if (!scanned) {
        id.error = "The CHD header is present, but its data track could not be scanned.";
    } else {
        if (id.serial.empty())
            id.serial = scan_boot_serial(buf.data(), buf.size());
        if (id.serial_expected)
            id.serial_matches = serial_found(buf.data(), buf.size(), expected, id.serial);
    }
    id.region = region_from_serial(id.serial.empty() ? expected : id.serial);
    if (!compute)
        return;
    uint32_t crc = 0xFFFFFFFFu;
    uint8_t raw[PS1::kRawSectorBytes];
    // The sum runs over all decoded 2352-byte sectors, not the CHD file's own bytes, so the way
    // the CHD was compressed does not affect it.
    for (uint32_t lba = 0; lba < r.GetSectorCount(); ++lba) {
        if (!r.ReadRawSector(lba, raw)) {
            // A sum over part of the disc would be meaningless, so it is dropped and reported as
            // not computed.
            id.crc_computed = false;
            id.error = "The CHD opened, but a raw sector could not be decoded.";
            return;
        }
        crc = crc32_update(crc, raw, sizeof raw);
    }
    finish_crc(id, ~crc, expected_crc);
}

// unique_ptr does not call its deleter for a null pointer, so a failed fopen needs no test here.
struct FileCloser {
    void operator()(std::FILE *f) const { std::fclose(f); }
};

// Uses off_t offsets and succeeds only when all `n` bytes arrive; a short read counts as failure.
bool read_at(std::FILE *f, uint64_t offset, uint8_t *out, size_t n)
{
    return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0 && std::fread(out, 1, n, f) == n;
}

void file_pass(DiscIdentity &id, const DiscPathResolution &res, const std::string &expected, uint32_t expected_crc,
               bool compute, const NetplayDiscExpect *expect)
{
    // Only a plain file: a FIFO would wait for a writer.
    std::unique_ptr<std::FILE, FileCloser> f(disc_host::is_regular(res.data_path) ? std::fopen(res.data_path.c_str(), "rb")
                                                                                   : nullptr);
    if (!f) {
        // The note from resolving the path says why the choice cannot be mounted, so it is
        // preferred over the general message.
        id.error = !res.note.empty() ? res.note : "Could not open the disc image or its CUE-referenced BIN file.";
        // Each exit of this method applies the expectation itself, so a new early return must do
        // the same. Without an expectation, netplay is refused here only if the track table could
        // not be read either.
        if (expect)
            apply_netplay_disc_expect(id, *expect);
        else if (!id.toc_mounted)
            id.netplay_ok = false;
        return;
    }
    id.ok = true;
    uint64_t size = 0;
    // If seeking or telling fails, the size stays 0 and both header probes below are skipped.
    if (fseeko(f.get(), 0, SEEK_END) == 0 && ftello(f.get()) > 0)
        size = static_cast<uint64_t>(ftello(f.get()));

    // Sector 16 of a raw image (Mode 2 Form 1 user data at byte 24), else of a 2048-byte image.
    uint8_t pvd[PS1::kUserSectorBytes];
    // 16 * 2352 + 24 = 37656 in a raw image, and 16 * 2048 = 32768 in a plain one. The size must
    // cover the whole sector, and `pvd` keeps the contents of the probe that matched.
    if (size >= 37656 + 2048 && read_at(f.get(), 37656, pvd, sizeof pvd) && is_pvd(pvd))
        id.has_iso9660 = true;
    else if (size >= 32768 + 2048 && read_at(f.get(), 32768, pvd, sizeof pvd) && is_pvd(pvd))
        id.has_iso9660 = true;
    if (!id.has_iso9660) {
        id.error = "No ISO9660 CD001 header was found at the standard PS1 disc locations.";
        id.region = region_from_serial(expected);
        if (expect)
            apply_netplay_disc_expect(id, *expect);
        return;
    }
    id.volume_label = label_of(pvd);
    // Smaller images are scanned whole. As the length never exceeds the file size, a short read
    // means a real failure.
    const size_t scan = static_cast<size_t>(std::min<uint64_t>(size, kScanBytes));
    std::vector<uint8_t> buf(scan);
    if (!read_at(f.get(), 0, buf.data(), scan)) {
        id.error = "The ISO header is present, but the image could not be scanned.";
    } else {
        if (id.serial.empty())
            id.serial = scan_boot_serial(buf.data(), buf.size());
        if (id.serial_expected)
            id.serial_matches = serial_found(buf.data(), buf.size(), expected, id.serial);
    }
    id.region = region_from_serial(id.serial.empty() ? expected : id.serial);
    // The probes and the scan moved the file position, so the sum must start with a rewind. It
    // covers the data file alone, not other track files of a cue sheet, and reads it in pieces to
    // keep memory use fixed.
    if (compute && fseeko(f.get(), 0, SEEK_SET) == 0) {
        std::vector<uint8_t> piece(kCrcPiece);
        uint32_t crc = 0xFFFFFFFFu;
        size_t got;
        while ((got = std::fread(piece.data(), 1, piece.size(), f.get())) > 0)
            crc = crc32_update(crc, piece.data(), got);
        finish_crc(id, ~crc, expected_crc);
    }
    if (expect)
        apply_netplay_disc_expect(id, *expect);
}

} // namespace

// Starts from a pass and stops at the first mismatch, so the error names one cause only. It
// overwrites any earlier verdict and may be called again.
void apply_netplay_disc_expect(DiscIdentity &id, const NetplayDiscExpect &expect)
{
    id.netplay_ok = true;
    id.netplay_error.clear();
    char msg[160];
    // Has to come first, since the track count, lead-out and fingerprint tested below are filled
    // in only when the image was mounted.
    if (!id.toc_mounted) {
        id.netplay_ok = false;
        id.netplay_error = "Disc TOC could not be opened for netplay.";
        return;
    }
    // A sheet that was reached only as a fallback does not count as a full cue.
    if (expect.require_full_cue && (!id.via_cue || id.cue_fallback)) {
        id.netplay_ok = false;
        id.netplay_error = "Netplay requires the full .cue (with all track files), not a bare .bin / incomplete dump.";
        return;
    }
    // An expected count below 1 switches this test off, as an empty fingerprint does for the last
    // one.
    if (expect.track_count >= 1 && expect.track_count != id.track_count) {
        std::snprintf(msg, sizeof msg, "Disc has %d track(s); netplay requires %d (use the supported multi-track .cue dump).",
                      id.track_count, expect.track_count);
        id.netplay_ok = false;
        id.netplay_error = msg;
        return;
    }
    if (expect.check_leadout && expect.leadout_lba != id.leadout_lba) {
        std::snprintf(msg, sizeof msg, "Disc lead-out LBA %u != required %u.", id.leadout_lba, expect.leadout_lba);
        id.netplay_ok = false;
        id.netplay_error = msg;
        return;
    }
    if (!expect.toc_fingerprint.empty() && expect.toc_fingerprint != id.toc_fingerprint) {
        id.netplay_ok = false;
        id.netplay_error = "Disc TOC fingerprint does not match this build's required dump.";
    }
}

DiscIdentity identify_disc(const fs::path &disc, const std::string &expected_serial, uint32_t expected_crc32,
                           bool compare_crc, bool compute_crc, const NetplayDiscExpect *expect)
{
    DiscIdentity id;
    // Netplay counts as fine until something refuses it, so callers without an expectation
    // normally see true.
    id.netplay_ok = true;
    id.serial_expected = !expected_serial.empty();
    id.crc_check = compare_crc;
    const DiscPathResolution res = resolve_disc_path(disc);
    id.via_cue = res.via_cue;
    id.cue_fallback = res.fallback;
    id.owning_cue = res.owning_cue;
    // Must run before the second pass, which relies on the serial and the mounted flag set here.
    toc_pass(id, res.mount_path);
    // The extension alone, in any case, picks the second pass; the file's contents are not
    // examined for it.
    if (disc_host::lower_ascii(res.mount_path.extension().string()) == ".chd") {
        chd_pass(id, res.mount_path, expected_serial, expected_crc32, compute_crc);
        // A CHD is held to the expectation as a file is: without it any CHD passed netplay's check.
        if (expect)
            apply_netplay_disc_expect(id, *expect);
        return id;
    }
    file_pass(id, res, expected_serial, expected_crc32, compute_crc, expect);
    return id;
}

} // namespace VelmorathV4

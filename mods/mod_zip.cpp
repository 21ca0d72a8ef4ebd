// mod_zip: the ZIP reader of package archives. The whole central directory and every local header
// are checked before a byte is extracted; entries decode into exactly their declared size with our
// own DEFLATE decoder and must match their CRC-32. No state.
#include <algorithm>

#include "mods/mod_package_internal.h"
#include "runtime/core/checksum.h"

namespace VelmorathV4 {
namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr size_t kEndSize = 22;
constexpr size_t kCentralSize = 46;
constexpr size_t kLocalSize = 30;
// A 70000-byte archive is searched from offset 69978 down to 4443; one of 65557 bytes or less is
// searched to its start.
constexpr size_t kEndSearch = 22 + 65535; // the end record and the longest comment
constexpr uint8_t kHostUnix = 3;
// The Unix mode is the upper half of the external attributes: 0xA1FF masked with this gives
// 0xA000, a link. Other hosts use that half differently, so the host byte is tested first.
constexpr uint32_t kModeTypeMask = 0xF000;
constexpr uint32_t kModeSymlink = 0xA000;

// ZIP fields are little-endian and may be unaligned, so they are put together bytewise. Callers
// check that the bytes exist.
uint16_t u16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t u32(const uint8_t *p)
{
    // The top byte is widened to unsigned first: as an int, a value of 0x80 or more would be
    // shifted into the sign bit.
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool fail(std::string &error, const std::string &why)
{
    error = why;
    return false;
}

} // namespace

// Two passes: the first walks the central directory, the second finds each file's payload through
// its local header. On failure entries may be partly filled and must not be used. Directory
// entries get no data_offset.
bool zip_read_directory(const std::vector<uint8_t> &archive, std::vector<ZipEntry> &entries, std::string &error)
{
    entries.clear();
    const uint8_t *a = archive.data();
    const size_t size = archive.size();
    if (size < kEndSize)
        return fail(error, "not a ZIP archive");
    size_t end = SIZE_MAX;
    const size_t lowest = size - std::min(size, kEndSearch);
    // The decrement happens inside the test, so the first offset tried is size - 22 and the last
    // is lowest itself. Going backwards picks the signature nearest the end of the archive.
    for (size_t at = size - kEndSize + 1; at-- > lowest;)
        if (u32(a + at) == kEndSignature) {
            end = at;
            break;
        }
    if (end == SIZE_MAX)
        return fail(error, "ZIP end record is missing");
    const size_t total = u16(a + end + 10);
    // Held in 64 bits so that offset plus size cannot wrap past the check below.
    const uint64_t dir_size = u32(a + end + 12);
    const uint64_t dir_offset = u32(a + end + 16);
    if (total > kZipMaxEntries || dir_offset + dir_size > size)
        return fail(error, "ZIP central directory is invalid");
    if (total == 0)
        return fail(error, "archive root does not contain manifest.toml");

    uint64_t expanded = 0;
    size_t at = dir_offset;
    for (size_t i = 0; i < total; ++i) {
        // at never exceeds size here, thanks to the directory check above and the tail check
        // below, so the subtraction cannot wrap.
        if (size - at < kCentralSize || u32(a + at) != kCentralSignature)
            return fail(error, "ZIP entry record is invalid");
        const uint8_t *h = a + at;
        ZipEntry e;
        if (h[8] & 1)
            return fail(error, "encrypted ZIP entries are not supported");
        e.method = u16(h + 10);
        if (e.method != 0 && e.method != 8)
            return fail(error, "ZIP compression method is not supported");
        e.crc32 = u32(h + 16);
        e.compressed_size = u32(h + 20);
        e.uncompressed_size = u32(h + 24);
        const size_t name_len = u16(h + 28);
        // Name, extra field and comment follow the fixed record; the sum is the step to the next
        // one.
        const size_t tail = name_len + u16(h + 30) + u16(h + 32);
        e.local_header_offset = u32(h + 42);
        if (size - at - kCentralSize < tail)
            return fail(error, "ZIP entry name is truncated");
        e.name.assign(reinterpret_cast<const char *>(h + kCentralSize), name_len);
        // Done before the path check and the manifest lookup, so both see a single separator.
        std::replace(e.name.begin(), e.name.end(), '\\', '/');
        e.directory = !e.name.empty() && e.name.back() == '/';
        if (!safe_archive_name(e.directory ? e.name.substr(0, e.name.size() - 1) : e.name))
            return fail(error, "unsafe ZIP path: " + e.name);
        // A link entry would point the extraction somewhere else; packages hold files and folders only.
        if (h[5] == kHostUnix && ((u32(h + 38) >> 16) & kModeTypeMask) == kModeSymlink)
            return fail(error, "ZIP link entries are not supported: " + e.name);
        // Counts declared sizes, which is enough because decoding must yield exactly that many
        // bytes.
        expanded += e.uncompressed_size;
        if (expanded > kZipMaxExpanded)
            return fail(error, "expanded archive exceeds the size limit");
        entries.push_back(std::move(e));
        at += kCentralSize + tail;
    }
    const bool manifest = std::any_of(entries.begin(), entries.end(),
                                      [](const ZipEntry &e) { return e.name == "manifest.toml" && !e.directory; });
    if (!manifest)
        return fail(error, "archive root does not contain manifest.toml");

    // Every payload lies in the archive, and no two entries share bytes: entries that overlap make
    // a small archive expand many times over.
    std::vector<std::pair<uint64_t, size_t>> spans; // start, entry
    for (size_t i = 0; i < entries.size(); ++i) {
        ZipEntry &e = entries[i];
        if (e.directory)
            continue;
        const uint64_t local = e.local_header_offset;
        if (local > size || size - local < kLocalSize || u32(a + local) != kLocalSignature)
            return fail(error, "ZIP local entry is invalid");
        // The local header has its own name and extra lengths, which may differ from the central
        // ones. A header at 100 with lengths 8 and 4 puts the data at 142.
        const uint64_t data = local + kLocalSize + u16(a + local + 26) + u16(a + local + 28);
        if (data > size || size - data < e.compressed_size)
            return fail(error, "ZIP entry payload is invalid");
        // A stored entry is copied by its compressed size, so both sizes must agree.
        if (e.method == 0 && e.compressed_size != e.uncompressed_size)
            return fail(error, "stored ZIP entry has inconsistent size");
        e.data_offset = static_cast<size_t>(data);
        // The span starts at the header, so a payload running into the next header also counts as
        // overlap.
        spans.emplace_back(local, i);
    }
    std::sort(spans.begin(), spans.end());
    // Once sorted, comparing neighbours is enough, since each span must end before the next
    // begins. Two entries sharing one local header become neighbours and fail here.
    for (size_t k = 1; k < spans.size(); ++k) {
        const ZipEntry &prev = entries[spans[k - 1].second];
        if (spans[k].first < prev.data_offset + prev.compressed_size)
            return fail(error, "ZIP entries overlap: " + entries[spans[k].second].name);
    }
    return true;
}

// Needs a file entry from a successful zip_read_directory on this same archive, as offsets are not
// checked again.
bool zip_entry_bytes(const std::vector<uint8_t> &archive, const ZipEntry &entry, std::vector<uint8_t> &out,
                     std::string &error)
{
    const uint8_t *data = archive.data() + entry.data_offset;
    if (entry.method == 0)
        out.assign(data, data + entry.compressed_size);
    else if (!inflate_deflate(data, entry.compressed_size, entry.uncompressed_size, out))
        return fail(error, "cannot inflate ZIP entry: " + entry.name);
    // Stored and inflated data are both checked; on a mismatch out still holds the bad bytes.
    if (crc32_compute(out.data(), out.size()) != entry.crc32)
        return fail(error, "ZIP entry checksum failed: " + entry.name);
    return true;
}

} // namespace VelmorathV4

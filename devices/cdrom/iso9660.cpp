// iso9660: the ISO9660 side of PS1::ISOReader: primary volume descriptor, directory listings of
// the root and the folders directly below it, and file lookup and reads by name. Reads only
// through ReadSector, so it serves cue/BIN, ISO and CHD images alike.
#include "devices/cdrom/iso_reader.h"

#include <algorithm>
#include <cstring>

#include "devices/cdrom/disc_host_paths.h"

namespace PS1 {

namespace {

// A PS1 directory spans a few sectors; a larger extent is a crafted record and is not read.
constexpr uint32_t kMaxDirectoryBytes = 4u << 20;

} // namespace

// On failure the volume and root fields keep their values. Open has just cleared them through
// Close, so a disc without a descriptor has root_lba 0, which ListFilesByLBA answers with an empty
// list.
bool ISOReader::ParseVolumeDescriptor()
{
    uint8_t pvd[kUserSectorBytes];
    if (!ReadSector(16, pvd) || pvd[0] != 1 || std::memcmp(pvd + 1, "CD001", 5) != 0)
        return false;
    volume_id.clear();
    // Spaces and zero bytes are dropped wherever they stand, not only at the end: "MY DISC"
    // becomes "MYDISC".
    for (int i = 40; i < 72; ++i)
        if (pvd[i] != 0x00 && pvd[i] != 0x20)
            volume_id.push_back(static_cast<char>(pvd[i]));
    // The root's directory record starts at byte 156, so these are its offsets 2 and 10, the same
    // ones ParseDirectoryRecord reads.
    root_lba = Read733(pvd + 158);
    root_size = Read733(pvd + 166);
    return true;
}

bool ISOReader::ParseDirectoryRecord(const uint8_t *record, size_t avail, ISOFileEntry &entry)
{
    // The fixed part of a record is 33 bytes; the identifier length at byte 32 may be read only
    // after this check.
    if (!record || avail < 33)
        return false;
    const size_t len = record[0];
    const size_t id_len = record[32];
    if (len <= 32 || id_len == 0)
        return false;
    // The identifier must lie inside both the record and the bytes we were given.
    if (33 + id_len > std::min(len, avail))
        return false;
    entry.lba = Read733(record + 2);
    entry.size = Read733(record + 10);
    entry.is_directory = (record[25] & 0x02) != 0;
    const uint8_t *id = record + 33;
    // Single bytes 0 and 1 stand for the directory itself and its parent; the names given here let
    // ListFilesByLBA leave them out.
    if (id_len == 1 && (id[0] == 0 || id[0] == 1)) {
        entry.name = id[0] == 0 ? "." : "..";
        return true;
    }
    entry.name.clear();
    for (size_t i = 0; i < id_len && id[i] != ';'; ++i)
        entry.name.push_back(static_cast<char>(id[i]));
    return true;
}

std::vector<ISOFileEntry> ISOReader::ListFilesByLBA(uint32_t lba, uint32_t size)
{
    std::vector<ISOFileEntry> result;
    if (size == 0 || lba == 0 || !is_open)
        return result;
    // Rounds up in 64 bits so that a size near 4 GiB cannot wrap: 2049 bytes need 2 sectors.
    const uint32_t sectors = static_cast<uint32_t>((static_cast<uint64_t>(size) + kUserSectorBytes - 1) / kUserSectorBytes);
    const uint32_t count = GetSectorCount();
    // The lba test comes first because count - lba would wrap if lba were larger.
    if (size > kMaxDirectoryBytes || lba >= count || sectors > count - lba)
        return result;
    std::vector<uint8_t> buf(static_cast<size_t>(sectors) * kUserSectorBytes, 0);
    // One unreadable sector makes the whole listing empty, since no record has been parsed yet.
    for (uint32_t i = 0; i < sectors; ++i)
        if (!ReadSector(lba + i, buf.data() + static_cast<size_t>(i) * kUserSectorBytes))
            return result;

    size_t off = 0;
    while (off < size) {
        const size_t len = buf[off];
        // Records do not cross sectors, so a zero length is padding: at offset 2010 the walk moves
        // on to 2048. A zero at the very start of a sector ends the list.
        if (len == 0) {
            if (off % kUserSectorBytes == 0)
                break;
            off = (off / kUserSectorBytes + 1) * kUserSectorBytes;
            continue;
        }
        const size_t rec = off;
        // Advancing before the parse lets a malformed record be skipped while the loop still moves
        // forward.
        off += len;
        if (off > buf.size())
            break;
        ISOFileEntry e;
        if (!ParseDirectoryRecord(buf.data() + rec, len, e))
            continue;
        if (e.name == "." || e.name == "..")
            continue;
        result.push_back(std::move(e));
    }
    return result;
}

std::vector<ISOFileEntry> ISOReader::ListFiles(const std::string &dir)
{
    if (!is_open)
        return {};
    std::vector<ISOFileEntry> root = ListFilesByLBA(root_lba, root_size);
    if (dir.empty())
        return root;
    const std::string want = disc_host::upper_ascii(dir);
    for (const ISOFileEntry &e : root) {
        if (!e.is_directory || disc_host::upper_ascii(e.name) != want)
            continue;
        // A folder recorded with size 0 is read as one sector, because ListFilesByLBA returns
        // nothing for a zero size.
        return ListFilesByLBA(e.lba, e.size ? e.size : kUserSectorBytes);
    }
    return {};
}

bool ISOReader::FindFile(const std::string &path, ISOFileEntry &entry)
{
    if (!is_open)
        return false;
    // Splits at the first '/', or at the first '\' when there is no '/': "DIR\MAIN.EXE" becomes
    // "DIR" and "MAIN.EXE". A leading separator leaves dir empty, which means the root.
    size_t sep = path.find('/');
    if (sep == std::string::npos)
        sep = path.find('\\');
    std::string dir, file = path;
    if (sep != std::string::npos) {
        dir = path.substr(0, sep);
        file = path.substr(sep + 1);
    }
    // Entry names have lost their version suffix, so a path ending in ";1" finds nothing.
    const std::string want = disc_host::upper_ascii(file);
    for (const ISOFileEntry &e : ListFiles(dir)) {
        if (disc_host::upper_ascii(e.name) != want)
            continue;
        entry = e;
        return true;
    }
    return false;
}

// Returns the bytes copied, which is less than the file size when the capacity is smaller or a
// sector fails. Each sector passes through a local buffer so the last copy can be partial: 5000
// bytes go as 2048, 2048 and 904.
uint64_t ISOReader::ReadFile(const std::string &path, uint8_t *buffer, uint64_t capacity)
{
    ISOFileEntry e;
    if (!buffer || !FindFile(path, e))
        return 0;
    const uint64_t n = std::min<uint64_t>(capacity, e.size);
    uint8_t sector[kUserSectorBytes];
    uint64_t done = 0;
    for (uint32_t lba = e.lba; done < n; ++lba) {
        if (!ReadSector(lba, sector))
            break;
        const uint64_t take = std::min<uint64_t>(kUserSectorBytes, n - done);
        std::memcpy(buffer + done, sector, static_cast<size_t>(take));
        done += take;
    }
    return done;
}

// A missing file and an empty one both give 0; FindFile tells them apart.
uint32_t ISOReader::GetFileSize(const std::string &path)
{
    ISOFileEntry e;
    return FindFile(path, e) ? e.size : 0;
}

} // namespace PS1

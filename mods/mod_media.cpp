// mod_media: donor media a package takes bytes from (a plain file, a Nintendo 64 ROM, a PlayStation
// disc's data track), loaded whole in one canonical form and checked by size, structure and SHA-256
// before any byte is used. No state; the result is shared and immutable.
#include "mods/mod_package_manager.h"

#include <fstream>
#include <stdexcept>

#include "devices/cdrom/iso_reader.h"
#include "mods/mod_package_internal.h"

namespace fs = std::filesystem;

namespace VelmorathV4 {
namespace {

constexpr uint64_t kDonorMax = 0x20000000;  // 512 MiB
constexpr uint64_t kRomMax = 0x4000000;     // 64 MiB, the largest cartridge
constexpr uint32_t kMinDataSectors = 17;    // through the primary volume descriptor at sector 16

[[noreturn]] void fail(const std::string &why)
{
    throw std::runtime_error(why);
}

// User data of one sector: from the raw sector by its mode, else as the image stores it.
void read_disc_sector(PS1::ISOReader &reader, uint32_t lba, uint8_t *out)
{
    uint8_t raw[PS1::kRawSectorBytes];
    if (reader.ReadRawSector(lba, raw)) {
        if (raw[15] == 1)
            std::copy(raw + 16, raw + 16 + 2048, out);
        else if (raw[15] == 2)
            std::copy(raw + 24, raw + 24 + 2048, out); // after the 8-byte subheader
        else
            fail("donor volume contains a non-data sector");
        return;
    }
    if (!reader.ReadSector(lba, out))
        fail("cannot read donor volume sector");
}

void load_file(const fs::path &path, const std::string &format, uint64_t size, std::vector<uint8_t> &bytes)
{
    if (fs::file_size(path) != size) // a file that cannot be examined throws the system's text
        fail("donor file size does not match");
    const bool rom = format == "n64-rom";
    if (rom && (size < 64 || size > kRomMax || size % 4 != 0))
        fail("invalid N64 ROM size");
    std::ifstream in(path, std::ios::binary);
    bytes.resize(size);
    if (!in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(size)) ||
        in.peek() != std::char_traits<char>::eof())
        fail("cannot read complete donor file");
    if (!rom)
        return;
    // Every ROM is kept big-endian (first word 80 37 12 40), whatever order the dump was made in.
    const uint8_t *b = bytes.data();
    if (b[0] == 0x80 && b[1] == 0x37 && b[2] == 0x12 && b[3] == 0x40)
        return;
    if (b[0] == 0x37 && b[1] == 0x80 && b[2] == 0x40 && b[3] == 0x12) {
        for (size_t i = 0; i < bytes.size(); i += 2)
            std::swap(bytes[i], bytes[i + 1]);
        return;
    }
    if (b[0] == 0x40 && b[1] == 0x12 && b[2] == 0x37 && b[3] == 0x80) {
        for (size_t i = 0; i < bytes.size(); i += 4) {
            std::swap(bytes[i], bytes[i + 3]);
            std::swap(bytes[i + 1], bytes[i + 2]);
        }
        return;
    }
    fail("unrecognized N64 ROM byte order");
}

void load_disc(const fs::path &path, uint64_t size, std::vector<uint8_t> &bytes)
{
    PS1::ISOReader reader;
    std::string why;
    if (!reader.Open(path.string(), why))
        fail("cannot open donor disc");
    // The layout first: on a disc whose first track is audio, sector 16 is sound, not a volume.
    if (reader.TrackIsAudio(1) || reader.TrackStartLBA(1) != 0)
        fail("donor data-track size does not match");
    uint8_t pvd[2048];
    read_disc_sector(reader, 16, pvd);
    if (pvd[0] != 1 || std::string(reinterpret_cast<const char *>(pvd + 1), 5) != "CD001" || pvd[6] != 1 ||
        pvd[128] != 0x00 || pvd[129] != 0x08 || pvd[130] != 0x08 || pvd[131] != 0x00)
        fail("donor disc is not a 2048-byte ISO9660 volume");
    const uint32_t volume_le = pvd[80] | pvd[81] << 8 | pvd[82] << 16 | static_cast<uint32_t>(pvd[83]) << 24;
    const uint32_t volume_be = static_cast<uint32_t>(pvd[84]) << 24 | pvd[85] << 16 | pvd[86] << 8 | pvd[87];
    const uint32_t count = reader.TrackCount() < 2 ? reader.GetSectorCount() : reader.TrackPregapLBA(2);
    if (volume_le != volume_be || volume_le < count ||
        count < kMinDataSectors || static_cast<uint64_t>(count) * 2048 != size)
        fail("donor data-track size does not match");
    bytes.resize(size);
    for (uint32_t lba = 0; lba < count; ++lba)
        read_disc_sector(reader, lba, bytes.data() + static_cast<size_t>(lba) * 2048);
}

} // namespace

bool load_mod_media(const fs::path &path, const std::string &format, uint64_t size, const std::string &sha256,
                    std::shared_ptr<const std::vector<uint8_t>> &out, std::string *error)
{
    out.reset();
    if (error)
        error->clear();
    try {
        if (size == 0 || size > kDonorMax || !lowercase_sha256_text(sha256))
            fail("invalid donor size or SHA-256");
        auto bytes = std::make_shared<std::vector<uint8_t>>();
        if (format == "file" || format == "n64-rom")
            load_file(path, format, size, *bytes);
        else if (format == "psx-disc")
            load_disc(path, size, *bytes);
        else
            fail("unsupported donor media format");
        if (fingerprint_bytes(bytes->data(), bytes->size()) != sha256)
            fail("donor SHA-256 does not match");
        out = std::move(bytes);
        return true;
    } catch (const std::exception &e) {
        if (error)
            *error = e.what();
        return false;
    }
}

} // namespace VelmorathV4

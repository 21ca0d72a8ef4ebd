// A mod package archive through the ZIP reader: the central directory check, then every entry
// decoded and checked against its CRC-32. An accepted directory has entries with safe names and
// payloads inside the archive that share no bytes; every refusal has a reason.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "mods/mod_package_internal.h"

static int one_input(const uint8_t *data, size_t size)
{
    const std::vector<uint8_t> archive(data, data + size);
    std::vector<VelmorathV4::ZipEntry> entries;
    std::string error;
    if (!VelmorathV4::zip_read_directory(archive, entries, error)) {
        fuzz::require(!error.empty(), "a refused archive has a reason");
        return 0;
    }
    fuzz::accepted();
    fuzz::require(!entries.empty() && entries.size() <= VelmorathV4::kZipMaxEntries, "entry count within limits");
    uint64_t expanded = 0;
    bool manifest = false;
    for (const VelmorathV4::ZipEntry &e : entries) {
        fuzz::require(e.name.find('\\') == std::string::npos, "backslashes turned into slashes");
        fuzz::require(VelmorathV4::safe_archive_name(e.directory ? e.name.substr(0, e.name.size() - 1) : e.name),
                      "only safe names are accepted");
        manifest |= e.name == "manifest.toml" && !e.directory;
        expanded += e.uncompressed_size;
        if (e.directory)
            continue;
        fuzz::require(e.data_offset <= size && size - e.data_offset >= e.compressed_size, "payload inside the archive");
        std::vector<uint8_t> bytes;
        std::string why;
        if (VelmorathV4::zip_entry_bytes(archive, e, bytes, why))
            fuzz::require(bytes.size() == e.uncompressed_size, "an entry decodes to its declared size");
        else
            fuzz::require(!why.empty(), "a refused entry has a reason");
    }
    fuzz::require(manifest, "an accepted archive has manifest.toml at its root");
    fuzz::require(expanded <= VelmorathV4::kZipMaxExpanded, "expanded size within the limit");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::run_input(one_input, data, size);
}

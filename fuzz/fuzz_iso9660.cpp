// ISO9660: volume descriptor, directories, file lookup and reads, and the disc identity pass
// (serial scan, TOC text) over a single-file image made of the input.
#include <cstdint>
#include <string>
#include <vector>

#include "devices/cdrom/disc_identity.h"
#include "devices/cdrom/iso_reader.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The volume descriptor sits at sector 16: inputs are laid from there so the fuzzer's bytes
    // land on the structures, and the first 16 sectors stay zero.
    if (size > 2048 * 64)
        return 0;
    std::vector<uint8_t> image(2048 * 16 + size);
    std::copy(data, data + size, image.begin() + 2048 * 16);
    const std::filesystem::path iso = fuzz::write_scratch("d.iso", image.data(), image.size());
    PS1::ISOReader r;
    std::string err;
    if (!r.Open(iso.string(), err))
        return 0;
    if (r.ParseVolumeDescriptor()) {
        for (const PS1::ISOFileEntry &e : r.ListFiles("/")) {
            if (e.is_directory)
                (void)r.ListFiles(e.name);
        }
        PS1::ISOFileEntry entry;
        (void)r.FindFile("SYSTEM.CNF", entry);
        std::vector<uint8_t> buf(64 * 1024);
        (void)r.ReadFile("SYSTEM.CNF", buf.data(), buf.size());
        (void)r.GetFileSize("SYSTEM.CNF");
    }
    r.Close();
    (void)VelmorathV4::identify_disc(iso, "SLUS-00001", 0, false, true, nullptr);
    return 0;
}

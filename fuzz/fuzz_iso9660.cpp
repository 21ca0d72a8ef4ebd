// ISO9660: volume descriptor, directories, file lookup and reads, and the disc identity pass
// (serial scan, TOC text) over a single-file image made of the input.
#include <cstdint>
#include <string>
#include <vector>

#include "devices/cdrom/disc_identity.h"
#include "devices/cdrom/iso_reader.h"
#include "fuzz/fuzz_support.h"

namespace {

// A name FindFile can take whole: it splits a path at its first '/' (or '\\').
bool whole_name(const std::string &name) { return name.find_first_of("/\\") == std::string::npos; }

// Lookup and read of a listed file by its path (an earlier entry of the same name may answer); what
// is read never exceeds the file or the buffer.
void read_listed(PS1::ISOReader &r, const std::string &path, std::vector<uint8_t> &buf)
{
    PS1::ISOFileEntry found;
    fuzz::require(r.FindFile(path, found), "a listed file is found by its path");
    const uint64_t got = r.ReadFile(path, buf.data(), buf.size());
    fuzz::require(got <= buf.size() && got <= found.size, "a read stays within the file and the buffer");
    (void)r.GetFileSize(path);
}

} // namespace

static int one_input(const uint8_t *data, size_t size)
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
        std::vector<uint8_t> buf(64 * 1024);
        // The root is named by the empty path; its folders by their names.
        const std::vector<PS1::ISOFileEntry> root = r.ListFiles("");
        if (!root.empty())
            fuzz::accepted();
        for (const PS1::ISOFileEntry &e : root) {
            if (!whole_name(e.name))
                continue;
            if (!e.is_directory) {
                read_listed(r, e.name, buf);
                continue;
            }
            for (const PS1::ISOFileEntry &f : r.ListFiles(e.name))
                if (!f.is_directory)
                    read_listed(r, e.name + "/" + f.name, buf);
        }
        PS1::ISOFileEntry entry;
        (void)r.FindFile("SYSTEM.CNF", entry);
        (void)r.ReadFile("SYSTEM.CNF", buf.data(), buf.size());
        (void)r.GetFileSize("SYSTEM.CNF");
    }
    r.Close();
    (void)VelmorathV4::identify_disc(iso, "SLUS-00001", 0, false, true, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::run_input(one_input, data, size);
}

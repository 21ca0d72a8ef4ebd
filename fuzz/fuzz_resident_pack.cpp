// Resident pack cache files ("PSXRES01"), read as the prepare reads a file it finds in its cache: a
// file that does not validate whole is refused with a reason; one that validates hands out only
// entries that lie inside its data. The key and file count the reader checks against are taken from
// the input itself, so mutations reach the tables and the data.
#include <cstdint>
#include <cstring>
#include <string>

#include "codeload/resident_pack.h"
#include "fuzz/fuzz_support.h"

static int one_input(const uint8_t *data, size_t size)
{
    uint8_t key[32] = {};
    uint32_t files = 0;
    if (size >= 56) {
        std::memcpy(key, data + 24, 32);
        files = uint32_t(data[12]) | uint32_t(data[13]) << 8 | uint32_t(data[14]) << 16 | uint32_t(data[15]) << 24;
    }
    PsxResidentParsed pack;
    std::string err;
    if (!psx_resident_parse_pack(data, size, key, files, pack, err)) {
        fuzz::require(!err.empty(), "a refused pack says why");
        return 0;
    }
    fuzz::accepted();
    fuzz::require(pack.files.size() == files, "the file table has the header's count");
    for (const auto &b : pack.blobs)
        fuzz::require(b.offset <= pack.data.size() && b.size <= pack.data.size() - b.offset, "blobs lie in the data");
    for (const auto &f : pack.files)
        fuzz::require(f.blob < pack.blobs.size() && pack.blobs[f.blob].size == f.bytes && f.bytes >= f.size,
                      "files name whole blobs");
    for (const auto &d : pack.derived)
        fuzz::require(d.blob < pack.blobs.size() && d.file < files, "derived entries name blobs and files");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::run_input(one_input, data, size);
}

// CD-ROM drive snapshot: a refused blob changes nothing; an accepted one reads back and is then
// written, read and written again unchanged. The first input byte picks the blob size (base, with
// the sector ring, full) and whether the rest replaces the live blob or is XORed over it (so the
// fuzzer reaches the checks behind the tags without a seed of every field).
#include <cstdint>
#include <vector>

#include "devices/cdrom/cdrom.h"
#include "fuzz/fuzz_support.h"

namespace {

std::vector<uint8_t> current()
{
    std::vector<uint8_t> b(cdrom_snapshot_bytes());
    cdrom_snapshot_write(b.data());
    return b;
}

} // namespace

static int one_input(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static const uint32_t kSizes[4] = {kCdromSnapshotBaseBytes, kCdromSnapshotCdf2Bytes, kCdromSnapshotBytes,
                                       kCdromSnapshotBytes};
    const uint8_t mode = data[0];
    ++data;
    --size;
    cdrom_reset();
    const std::vector<uint8_t> before = current();
    const std::vector<uint8_t> in = fuzz::shape_blob(before, kSizes[mode & 3], data, size, mode & 4);
    const int valid = cdrom_snapshot_validate(in.data(), uint32_t(in.size()));
    if (!cdrom_snapshot_read(in.data(), uint32_t(in.size()))) {
        fuzz::require(valid == 0, "validate and read agree");
        fuzz::require(current() == before, "a refused snapshot changes nothing");
        return 0;
    }
    fuzz::accepted();
    fuzz::require(valid == 1, "validate and read agree");
    const std::vector<uint8_t> first = current();
    fuzz::require(cdrom_snapshot_read(first.data(), uint32_t(first.size())) == 1, "a written blob is accepted");
    fuzz::require(current() == first, "save, load, save is stable");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::run_input(one_input, data, size);
}

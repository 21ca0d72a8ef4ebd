// SPU savestate sections (registers and voices; the CD audio ring): a refused section changes
// nothing; an accepted one is written, read and written again unchanged. The first input byte picks
// the section, its length and whether the rest replaces the live bytes or is XORed over them (so
// the fuzzer reaches the field checks without a seed of every field).
#include <cstdint>
#include <vector>

#include "audio/spu.h"
#include "fuzz/fuzz_support.h"

namespace {

std::vector<uint8_t> main_section()
{
    std::vector<uint8_t> b(spu_snapshot_bytes());
    spu_snapshot_write(b.data());
    return b;
}

std::vector<uint8_t> cd_section()
{
    std::vector<uint8_t> b(spu_cd_snapshot_bytes());
    spu_cd_snapshot_write(b.data());
    return b;
}

} // namespace

static int one_input(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // The lengths the main section's reader accepts, and one it must refuse.
    static const uint32_t kLens[8] = {3312, 3316, 6456, 6460, 3316, 6460, 3315, 6460};
    const uint8_t mode = data[0];
    ++data;
    --size;
    spu_init();
    const std::vector<uint8_t> before = main_section();
    const std::vector<uint8_t> before_cd = cd_section();
    if (mode & 0x80) {
        // CD ring: the fuzz bytes as they stand.
        if (!spu_cd_snapshot_read(data, uint32_t(size))) {
            fuzz::require(cd_section() == before_cd, "a refused CD section changes nothing");
            return 0;
        }
        fuzz::accepted();
        const std::vector<uint8_t> first = cd_section();
        fuzz::require(spu_cd_snapshot_read(first.data(), uint32_t(first.size())) == 1, "a written CD section is accepted");
        fuzz::require(cd_section() == first, "CD section save, load, save is stable");
        return 0;
    }
    const std::vector<uint8_t> in = fuzz::shape_blob(before, kLens[mode & 7], data, size, mode & 8);
    const int32_t loaded = spu_snapshot_read(in.data(), uint32_t(in.size()));
    fuzz::require(spu_snapshot_len_ok(uint32_t(in.size())) == 1 || loaded == 0, "a length the reader does not know is refused");
    if (!loaded) {
        fuzz::require(main_section() == before, "a refused snapshot changes nothing");
        fuzz::require(cd_section() == before_cd, "a refused snapshot leaves the CD ring alone");
        return 0;
    }
    fuzz::accepted();
    const std::vector<uint8_t> first = main_section();
    fuzz::require(spu_snapshot_read(first.data(), uint32_t(first.size())) == 1, "a written section is accepted");
    fuzz::require(main_section() == first, "save, load, save is stable");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::run_input(one_input, data, size);
}

// MDEC snapshot: a refused snapshot changes nothing; an accepted one writes back the same bytes, and
// the device then takes the rest of its command's parameters, decodes and hands out its output.
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "movie/mdec.h"

namespace {

std::vector<uint8_t> current()
{
    std::vector<uint8_t> b(mdec_snapshot_bytes());
    mdec_snapshot_write(b.data());
    return b;
}

} // namespace

static int one_input(const uint8_t *data, size_t size)
{
    mdec_init();
    // A little live state first, so a refusal has something to keep: a decode waiting for more.
    for (uint32_t w : {0x60000000u, 0x38000004u, 0xFE000001u})
        mdec_write(0x1F801820u, w);
    const std::vector<uint8_t> before = current();
    const bool valid = mdec_snapshot_validate(data, uint32_t(size));
    fuzz::require(mdec_snapshot_read(data, uint32_t(size)) == valid, "validate and read agree");
    if (!valid) {
        fuzz::require(current() == before, "a refused snapshot changes nothing");
        return 0;
    }
    fuzz::accepted();
    const std::vector<uint8_t> after = current();
    fuzz::require(mdec_snapshot_read(after.data(), uint32_t(after.size())), "a written snapshot is accepted");
    fuzz::require(current() == after, "write, read, write is stable");
    // Enough end codes to finish any waiting table command or a few macroblocks of a decode.
    for (int i = 0; i < 64; ++i)
        mdec_write(0x1F801820u, 0xFE00FE00u);
    uint32_t out[256];
    for (int i = 0; i < 64 && mdec_dma_read_ready(); ++i)
        mdec_dma_read_words(out, 256);
    (void)mdec_read(0x1F801824u);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::run_input(one_input, data, size);
}

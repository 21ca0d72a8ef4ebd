// GPU register snapshot: a refused snapshot changes nothing; an accepted one writes back the same
// bytes and the GPU then takes further GP0 words without stopping.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/gp0_feed.h"
#include "gpu/gpu.h"

namespace {

std::vector<uint8_t> current()
{
    std::vector<uint8_t> b(gpu_snapshot_bytes());
    gpu_snapshot_write(b.data());
    return b;
}

} // namespace

static int one_input(const uint8_t *data, size_t size)
{
    fuzz::reset_gpu();
    // A little live state first, so a refusal has something to keep.
    for (uint32_t w : {0xE1000234u, 0xE3000000u | (5u << 10) | 7u, 0xA0000000u, 0x00030002u, 0x00040005u})
        gpu_write_gp0(w);
    const std::vector<uint8_t> before = current();
    const size_t snap = before.size();
    std::vector<uint8_t> in(snap, 0);
    std::memcpy(in.data(), data, size < snap ? size : snap);
    if (!gpu_snapshot_read(in.data(), uint32_t(snap))) {
        fuzz::require(current() == before, "a refused snapshot changes nothing");
        return 0;
    }
    fuzz::accepted();
    const std::vector<uint8_t> after = current();
    fuzz::require(gpu_snapshot_read(after.data(), uint32_t(snap)) == 1, "a written snapshot is accepted");
    fuzz::require(current() == after, "write, read, write is stable");
    for (size_t i = snap; i + 4 <= size; i += 4) {
        uint32_t word;
        std::memcpy(&word, data + i, 4);
        fuzz::feed_gp0(word);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::run_input(one_input, data, size);
}

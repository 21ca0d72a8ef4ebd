// Mod arena snapshot section: validation and restore refuse anything but this process's layout,
// and a refusal leaves the arenas as they were.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "runtime/core/mod_memory.h"

namespace {

std::vector<uint8_t> current()
{
    std::vector<uint8_t> b(psx_mod_memory_snapshot_bytes());
    if (!b.empty())
        psx_mod_memory_snapshot_write(b.data());
    return b;
}

} // namespace

static int one_input(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        psx_mod_memory_reset();
        // Small arenas in use, so the section has images to check and copy.
        (void)psx_mod_memory_alloc(96, 16);
        (void)psx_mod_gpu_dma_memory_alloc(64, 16);
        ready = true;
    }
    const std::vector<uint8_t> before = current();
    // The input as given (any size), and laid over a valid section so the checks past the size see it.
    const int plain = psx_mod_memory_snapshot_read(data, uint32_t(size));
    if (!plain)
        fuzz::require(current() == before, "a refused section changes nothing");
    else
        fuzz::accepted();
    std::vector<uint8_t> over = before;
    std::memcpy(over.data(), data, size < over.size() ? size : over.size());
    (void)psx_mod_memory_snapshot_validate(over.data(), uint32_t(over.size()));
    if (!psx_mod_memory_snapshot_read(over.data(), uint32_t(over.size())))
        fuzz::require(current() == before || plain, "a refused section changes nothing");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::run_input(one_input, data, size);
}

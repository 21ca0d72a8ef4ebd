// DMA controller snapshot: a refused snapshot changes nothing; an accepted one writes back the same
// bytes, and the controller then advances and answers its event queries within bounded work.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "runtime/core/dma.h"
#include "runtime/core/memory.h"

namespace {

std::vector<uint8_t> current()
{
    std::vector<uint8_t> b(dma_snapshot_bytes());
    dma_snapshot_write(b.data());
    return b;
}

} // namespace

static int one_input(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        memory_reset();
        ready = true;
    }
    dma_init();
    dma_write(0x1F8010F0u, 0x0FEDCBA9u);
    const std::vector<uint8_t> before = current();
    const size_t snap = before.size();
    std::vector<uint8_t> in(snap, 0);
    std::memcpy(in.data(), data, size < snap ? size : snap);
    if (!dma_snapshot_read(in.data(), uint32_t(snap))) {
        fuzz::require(current() == before, "a refused snapshot changes nothing");
        return 0;
    }
    fuzz::accepted();
    const std::vector<uint8_t> after = current();
    fuzz::require(dma_snapshot_read(after.data(), uint32_t(snap)) == 1, "a written snapshot is accepted");
    fuzz::require(current() == after, "write, read, write is stable");
    (void)dma_cycles_to_irq(0x7F);
    (void)dma_cycles_to_internal_event();
    // Both DMA-capable devices are placeholders here; the walk and the block records still move.
    for (int i = 0; i < 4; ++i)
        dma_advance(4096);
    dma_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::run_input(one_input, data, size);
}

// GP0/GP1 command stream: each 5-byte record is a port choice and a word, fed to a fresh GPU with
// the software rasteriser behind it. Unknown GP0 commands are skipped (they stop the program by
// design); everything else, uploads, readbacks, polylines and every primitive, must not crash. A
// stream is taken whole when the GPU took every word of it, and it ends between commands.
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "fuzz/gp0_feed.h"
#include "gpu/gpu.h"

static int one_input(const uint8_t *data, size_t size)
{
    fuzz::reset_gpu();
    bool whole = size >= 5 && size % 5 == 0;
    for (size_t i = 0; i + 5 <= size; i += 5) {
        uint32_t word;
        std::memcpy(&word, data + i + 1, 4);
        switch (data[i] & 3) {
        case 0:
        case 1:
            whole = fuzz::feed_gp0(word) && whole;
            break;
        case 2:
            whole = fuzz::feed_gp1(word) && whole;
            break;
        default:
            (void)gpu_read_gpuread();
            (void)gpu_read_gpustat();
            break;
        }
    }
    if (whole && g_gpu.gp0_state == 0)
        fuzz::accepted();
    gpu_vblank_tick();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::run_input(one_input, data, size);
}

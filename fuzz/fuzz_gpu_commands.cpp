// GP0/GP1 command stream: each 5-byte record is a port choice and a word, fed to a fresh GPU with
// the software rasteriser behind it. Unknown GP0 commands are skipped (they stop the program by
// design); everything else, uploads, readbacks, polylines and every primitive, must not crash.
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "fuzz/gp0_feed.h"
#include "gpu/gpu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::reset_gpu();
    for (size_t i = 0; i + 5 <= size; i += 5) {
        uint32_t word;
        std::memcpy(&word, data + i + 1, 4);
        switch (data[i] & 3) {
        case 0:
        case 1:
            fuzz::feed_gp0(word);
            break;
        case 2:
            fuzz::feed_gp1(word);
            break;
        default:
            (void)gpu_read_gpuread();
            (void)gpu_read_gpustat();
            break;
        }
    }
    gpu_vblank_tick();
    return 0;
}

// PSX_POLLHACK_VBLANK: the 1000th GPUSTAT read since the last VBlank raises a fake one. The switch
// is read once per process, so this program sets it before the first poll.
#include <cstdlib>

#include "gpu_test_support.h"

#include "runtime/core/memory.h"

using namespace gputest;

namespace {

TEST(GpuPollHack, ThousandthPollRaisesFakeVblank)
{
    setenv("PSX_POLLHACK_VBLANK", "1", 1);
    fresh_gpu();
    i_stat = 0;
    for (int i = 0; i < 999; i++)
        EXPECT_EQ(gpu_read_gpustat() >> 31, 0u);
    EXPECT_EQ(i_stat & 1u, 0u);
    EXPECT_EQ(gpu_read_gpustat() >> 31, 1u) << "the 1000th read already shows the flip";
    EXPECT_EQ(i_stat & 1u, 1u);
    gpu_vblank_tick();
    i_stat = 0;
    for (int i = 0; i < 999; i++)
        gpu_read_gpustat();
    EXPECT_EQ(i_stat & 1u, 0u) << "the VBlank restarted the count";
}

} // namespace

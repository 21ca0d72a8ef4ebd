// A guest program uploads a sample by DMA, keys a voice on and polls while it plays; the SPU's
// output ring must then hold a tone of the frequency the pitch and the sample's period give.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/core/machine.h"
#include "spu_test_support.h"
#include "tests/runtime/core/interp_test_support.h"

TEST(SpuGuest, DmaUploadAndKeyOnPlayATone)
{
    CPUState cpu{};
    interp_test_reset(cpu);
    psx_machine_set_spu(spu_machine_port()); // the SPU on the core's bus and DMA channel 4
    spu_init();
    std::string err;
    ASSERT_TRUE(interp_test_load_exe(cpu, VM_SPU_TONE_EXE, err)) << err;
    psx_scheduler_run(&cpu);
    psx_machine_reset_ports();
    ASSERT_EQ(ram_word_at(0x80180000u), 0x70AE70AEu) << "the program did not finish";
    EXPECT_LT(ram_word_at(0x80180004u), 100000u) << "the DMA completed";
    EXPECT_EQ(ram_word_at(0x8018000Cu), 1u) << "the loop-end block sets the end flag, also when it repeats";
    spu_catch_up();

    uint8_t block[16];
    ASSERT_EQ(spu_ram_peek(0x1000, block, 16), 16u);
    EXPECT_EQ(block[1], 0x07);
    EXPECT_EQ(block[2], 0x77);
    EXPECT_EQ(block[15], 0x99);

    const std::vector<int16_t> out = pop_all();
    const size_t frames = out.size() / 2;
    ASSERT_GE(frames, 4410u) << "at least 0.1 s of sound";
    // Period 28 samples at half rate: 44,100 x (0x800 / 0x1000) / 28 = 787.5 Hz.
    const double hz = 44100.0 * 0.5 / 28.0;
    size_t first = 0;
    while (first < frames && out[2 * first] == 0)
        ++first;
    ASSERT_LT(first + 4000, frames) << "the tone starts early enough";
    first += 200; // past the attack
    int crossings = 0;
    int16_t peak = 0;
    for (size_t i = first + 1; i < frames; ++i) {
        crossings += (out[2 * i] >= 0) != (out[2 * (i - 1)] >= 0);
        peak = std::max<int16_t>(peak, out[2 * i]);
    }
    const double want = 2.0 * hz * double(frames - first - 1) / 44100.0;
    EXPECT_NEAR(crossings, want, 2.0) << frames - first << " frames analysed";
    EXPECT_GT(peak, 20000) << "a loud tone";
}

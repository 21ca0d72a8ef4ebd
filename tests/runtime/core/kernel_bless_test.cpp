// Tests of kernel code verification: verdicts against the ROM copy, patch ranges, entries that are
// not function starts, the switch, invalidation by stores and ranges, and the window check.
#include <cstdlib>

#include <gtest/gtest.h>

#include "runtime/core/kernel_bless.h"
#include "test_bios.h"

namespace {

// Kernel bodies [0x500,0x540) and [0x540,0x580), the second holding patch range [0x550,0x560).
void setup(CPUState &cpu)
{
    // The order of the two bodies is the index that psx_kernel_bless_verdict takes below: 0 for
    // 0x500, 1 for 0x540.
    test_bios_install(cpu, {}, {{0x500u, 0x500u, 0x540u}, {0x540u, 0x540u, 0x580u}});
    // Static because the global keeps a pointer to this table after setup returns.
    static const PsxBiosPatchRange kPatch[] = {{0x550u, 0x560u}};
    psx_bios_kernel_patch_ranges = kPatch;
    psx_bios_kernel_patch_range_count = 1;
    uint8_t *rom = memory_get_bios_ptr();
    uint8_t *ram = memory_get_ram_ptr();
    // Fills the whole window with equal bytes on both sides, so every body matches until a test
    // changes RAM. RAM address a pairs with ROM offset 0x1E4D4 + (a - 0x500), so 0x520 is held
    // against 0x1E4F4.
    for (uint32_t a = 0x500; a < 0x4BA0; ++a) {
        rom[0x1E4D4 + (a - 0x500)] = uint8_t(a * 7);
        ram[a] = uint8_t(a * 7);
    }
}

TEST(KernelBless, Verdicts)
{
    struct Row {
        const char *name;
        uint32_t poke;   // RAM address changed before the first dispatch (0 = none)
        uint32_t ask;
        int32_t expect;
    };
    const Row rows[] = {
        {"equal", 0, 0x500u, 1},
        {"differs", 0x520u, 0x500u, 0},
        {"inside the patch range only", 0x554u, 0x540u, 1},
        {"outside the patch range", 0x570u, 0x540u, 0},
        {"middle of a function", 0, 0x504u, 0},
        {"outside the window", 0, 0x4BA0u, 0},
    };
    for (const Row &r : rows) {
        // Setting up again for each row undoes the previous row's poke.
        CPUState cpu;
        setup(cpu);
        // Written through the raw pointer, with no note to the verifier, so it has to come before
        // the first dispatch gives a verdict. XOR with 0xFF always changes the byte.
        if (r.poke)
            memory_get_ram_ptr()[r.poke] ^= 0xFF;
        EXPECT_EQ(psx_kernel_bless_dispatchable(r.ask), r.expect) << r.name;
        EXPECT_EQ(psx_kernel_bless_dispatchable(r.ask), r.expect) << r.name << " (cached)";
    }
    CPUState cpu;
    setup(cpu);
    memory_get_ram_ptr()[0x554] ^= 0xFF;
    PsxKernelBlessStats st0;
    psx_kernel_bless_stats(&st0); // the counters run for the whole process
    psx_kernel_bless_dispatchable(0x540u);
    PsxKernelBlessStats st;
    psx_kernel_bless_stats(&st);
    EXPECT_EQ(st.verifies - st0.verifies, 1u);
    // Both installed bodies count as entries, but only the one at 0x540 has been asked for, so one
    // is clean.
    EXPECT_EQ(st.entries, 2u);
    EXPECT_EQ(st.clean, 1u);
    EXPECT_EQ(st.patch_skips - st0.patch_skips, 1u);
    EXPECT_EQ(st.patch_ranges, 1u);
}

// The verdict codes seen here are 0 for none held, 1 for a match and 2 for a difference.
TEST(KernelBless, StoresAndRangesForgetVerdicts)
{
    CPUState cpu;
    setup(cpu);
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x500u), 1);
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x540u), 1);
    memory_get_ram_ptr()[0x510] ^= 0xFF;
    // 0x510 lies in the first body only, so the second keeps its verdict.
    psx_kernel_bless_note_write(0x510u);
    EXPECT_EQ(psx_kernel_bless_verdict(0), 0);
    EXPECT_EQ(psx_kernel_bless_verdict(1), 1);
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x500u), 0);
    // Puts the byte back without a note, so the verdict of 2 stays until something drops it.
    memory_get_ram_ptr()[0x510] ^= 0xFF;
    psx_kernel_bless_note_range(0x10000u, 0x100u); // outside the window: kept
    EXPECT_EQ(psx_kernel_bless_verdict(0), 2);
    // [0x400,0x600) overlaps both bodies.
    psx_kernel_bless_note_range(0x400u, 0x200u);
    EXPECT_EQ(psx_kernel_bless_verdict(0), 0);
    EXPECT_EQ(psx_kernel_bless_verdict(1), 0);
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x500u), 1);
    psx_kernel_bless_resync_after_restore();
    EXPECT_EQ(psx_kernel_bless_verdict(0), 0);
    // The end of a patch range is exclusive: [0x550,0x560) ends at 0x560.
    EXPECT_EQ(psx_kernel_patch_range_ends_at(0x560u), 1);
    EXPECT_EQ(psx_kernel_patch_range_ends_at(0x550u), 0);
}

TEST(KernelBless, SwitchOffAndWindowChecks)
{
    // Runs in a child process, so neither the variable nor the exit reaches the rest of the test.
    // Code 3 stands apart from 4, a wrong answer, and from 1, the fatal exit below.
    EXPECT_EXIT(
        {
            setenv("PSX_KERNEL_BLESS", "0", 1);
            CPUState cpu;
            setup(cpu);
            std::exit(psx_kernel_bless_dispatchable(0x500u) == 0 ? 3 : 4);
        },
        ::testing::ExitedWithCode(3), "");
    CPUState cpu;
    setup(cpu);
    // 0x7FF00 + 0x46A0 = 0x845A0, which is past the ROM's end at 0x80000.
    psx_bios_image.kbless_rom_off = 0x7FF00;
    EXPECT_EXIT(psx_kernel_bless_dispatchable(0x500u), ::testing::ExitedWithCode(1),
                "velmorath: FATAL: psx_bios_image kbless window \\[0x7FF00,\\+0x46A0\\) exceeds the 524288-byte ROM");
    setup(cpu);
    psx_bios_image.kbless_ram_hi = psx_bios_image.kbless_ram_lo;
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x500u), 0) << "empty window: off";
}

TEST(KernelBless, PatchCompareWalk)
{
    const uint8_t rom[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    uint8_t ram[32] = {};
    for (int i = 0; i < 16; ++i)
        ram[16 + i] = rom[i];
    const PsxBiosPatchRange ranges[] = {{18, 20}, {24, 26}};
    uint64_t skips = 0;
    // Compares RAM [16,32) with ROM from offset 0, so ram[a] faces rom[a - 16]. The ranges are RAM
    // addresses, and each one passed over adds one to skips even when its bytes are equal.
    EXPECT_EQ(psx_kernel_patch_cmp(ranges, 2, ram, rom, 16, 0, 16, 32, &skips), 0);
    EXPECT_EQ(skips, 2u);
    ram[25] = 99; // inside a range
    EXPECT_EQ(psx_kernel_patch_cmp(ranges, 2, ram, rom, 16, 0, 16, 32, nullptr), 0);
    // 27 is just past the range [24,26), so this difference counts.
    ram[27] = 99;
    EXPECT_EQ(psx_kernel_patch_cmp(ranges, 2, ram, rom, 16, 0, 16, 32, nullptr), 1);
    // ram[27] still differs, but a span with equal ends compares nothing.
    EXPECT_EQ(psx_kernel_patch_cmp(ranges, 2, ram, rom, 16, 0, 20, 20, nullptr), 0) << "empty span";
}

} // namespace

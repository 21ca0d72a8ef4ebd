// The instruction-cache model switched off with PSX_ICACHE=0 for this program.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core_test_support.h"

namespace {

// The switch is read once on first use; set it before any test runs.
const int kSwitchOff = setenv("PSX_ICACHE", "0", 1);

TEST(IcacheOff, NoFetchChargesARefill)
{
    ASSERT_EQ(kSwitchOff, 0);
    CPUState cpu;
    core_reset(cpu);
    EXPECT_EQ(psx_icache_enabled(), 0);
    EXPECT_EQ(g_psx_icache_active, 0);
    for (uint32_t pc : {0x80010000u, 0x80011000u, 0xBFC00000u})
        psx_icache_fetch(&cpu, pc);
    psx_icache_isc_store(0x804, 0x80010000, 0xF);
    EXPECT_EQ(psx_get_cycle_count(), 0u);
    EXPECT_EQ(g_psx_icache_tv[0], 1u);
}

} // namespace

// Runs the plain-C translated unit: the ABI header compiles as C with the same layout, and a
// translated function built on it loads, charges and hands its return address to the dispatcher.
#include <gtest/gtest.h>

#include <cstring>

#include "core_test_support.h"

extern "C" {
size_t c_unit_cpustate_size(void);
size_t c_unit_offset_stall(void);
size_t c_unit_offset_load_latency(void);
void c_unit_fn_80010000(CPUState *st);
}

// The two observers translated code calls belong to the debug server, above the core; the unit
// only needs them to exist.
void debug_server_log_call_entry(uint32_t) {}
void debug_server_cyc_observe(uint32_t) {}

namespace {

TEST(PsxAbiC, LayoutMatchesCxx)
{
    EXPECT_EQ(c_unit_cpustate_size(), sizeof(CPUState));
    EXPECT_EQ(c_unit_offset_stall(), offsetof(CPUState, stall));
    EXPECT_EQ(c_unit_offset_load_latency(), offsetof(CPUState, load_latency));
}

TEST(PsxAbiC, TranslatedFunctionRuns)
{
    CPUState cpu;
    core_reset(cpu);
    const uint32_t w = 41;
    std::memcpy(g_psx_ram + 0x1000, &w, 4);
    cpu.gpr[4] = 0x80001000;
    cpu.gpr[31] = 0x80020008;
    cpu.pc = 0;
    c_unit_fn_80010000(&cpu);
    EXPECT_EQ(cpu.gpr[2], 42u);
    EXPECT_EQ(cpu.pc, 0x80020008u);
    EXPECT_EQ(g_psx_cyc_bb_defer, 0);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    // I-cache miss (7) + load issue (1) + load (7) + the addiu in the delay slot (1) + the jr, which
    // issues on the retired load's credit (0).
    EXPECT_EQ(psx_cycle_count, 7u + 1u + 7u + 1u + 0u);
}

} // namespace

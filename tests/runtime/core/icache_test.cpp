// Tests of the instruction-cache model: hits, misses, refill costs, isolated tag writes, scaling and
// the shadow tags.
#include "runtime/core/icache.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core_test_support.h"

namespace {

class Icache : public ::testing::Test {
protected:
    void SetUp() override
    {
        core_reset(cpu);
        psx_cycle_count = 0;
        psx_devices_service_to_now();
    }
    uint64_t fetch(uint32_t pc)
    {
        const uint64_t c0 = psx_get_cycle_count();
        psx_icache_fetch(&cpu, pc);
        return psx_get_cycle_count() - c0;
    }
    CPUState cpu;
};

TEST_F(Icache, FetchSequences)
{
    struct Step {
        uint32_t pc;
        uint64_t cost;
    };
    struct Row {
        const char *name;
        Step steps[4];
        int n;
    };
    const Row rows[] = {
        {"miss, hit, rest of line hits", {{0x80010000, 7}, {0x80010000, 0}, {0x80010004, 0}, {0x8001000C, 0}}, 4},
        {"last word refills only itself", {{0x8001000C, 4}, {0x80010000, 7}, {0x8001000C, 0}}, 3},
        {"word 2 refills two words", {{0x80010008, 5}, {0x8001000C, 0}, {0x80010004, 6}}, 3},
        {"uncached BIOS never fills", {{0xBFC00000, 4}, {0xBFC00000, 4}, {0xBFC00004, 4}}, 3},
        {"4 KiB apart evict each other", {{0x80010000, 7}, {0x80011000, 7}, {0x80010000, 7}}, 3},
        {"KUSEG and KSEG0 tag differently", {{0x00010000, 7}, {0x80010000, 7}}, 2},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        psx_icache_reset();
        for (int i = 0; i < r.n; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(fetch(r.steps[i].pc), r.steps[i].cost);
        }
    }
}

TEST_F(Icache, MissDropsTheConsultedCredit)
{
    cpu.stall[PSX_STALL_CONSULT] = 4;
    cpu.stall[4] = 3;
    fetch(0x80010000);
    EXPECT_EQ(cpu.stall[4], 0u);
    EXPECT_EQ(cpu.stall[PSX_STALL_CONSULT], 0u);
}

TEST_F(Icache, IsolatedTagWrites)
{
    struct Row {
        const char *name;
        uint32_t ctrl;
        uint32_t value;
        bool valid;
        bool changed;
    };
    const Row rows[] = {
        {"tag test all valid", 0x804, 0xF, true, true},
        {"tag test of zero invalidates", 0x804, 0x0, false, true},
        {"data mode changes nothing", 0x800, 0xF, false, false},
        {"code cache disabled", 0x004, 0xF, false, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        psx_icache_reset();
        psx_icache_isc_store(r.ctrl, 0x80010000, r.value);
        for (uint32_t k = 0; k < 4; ++k) {
            const uint32_t e = g_psx_icache_tv[(0x80010000u & 0xFF0u) / 4 + k];
            if (!r.changed) {
                EXPECT_EQ(e, 1u);
                continue;
            }
            EXPECT_EQ(e, r.valid ? 0x80010000u + 4 * k : 0x80010000u + 4 * k + 2);
        }
    }
    psx_icache_reset();
    psx_icache_isc_store(0x804, 0x80010000, 0xF);
    EXPECT_EQ(fetch(0x80010008), 0u);
    psx_icache_isc_store(0x804, 0x80010002, 0x01); // byte lane 2: bit 16 set only, none of 0..3
    EXPECT_EQ(fetch(0x80010008), 5u);
}

TEST_F(Icache, ScaledRefills)
{
    psx_guest_cycle_scale_set(4);
    ASSERT_EQ(g_psx_gcs_recip_q16, 0x4000u);
    EXPECT_EQ(fetch(0x80010000), 1u);
    EXPECT_EQ(g_psx_gcs_frac, 0xC000u);
    EXPECT_EQ(fetch(0x80020004), 2u); // 6 cycles: 0x18000 + 0xC000
    EXPECT_EQ(g_psx_gcs_frac, 0x4000u);
}

TEST_F(Icache, ShadowTags)
{
    EXPECT_EQ(psx_icache_shadow_replay_begin(), 0);
    fetch(0x80010000);
    uint32_t before[kIcacheEntries];
    std::memcpy(before, g_psx_icache_tv, sizeof before);
    EXPECT_EQ(psx_icache_shadow_record_begin(), 1);
    EXPECT_EQ(psx_icache_shadow_record_begin(), 0);
    fetch(0x80030000);
    uint32_t live[kIcacheEntries];
    std::memcpy(live, g_psx_icache_tv, sizeof live);
    EXPECT_EQ(psx_icache_shadow_replay_begin(), 1);
    EXPECT_EQ(std::memcmp(g_psx_icache_tv, before, sizeof before), 0);
    g_ls_replay_active = 1; // during the replay only the installed copy is used
    ASSERT_EQ(psx_cycle_replay_begin(100), 1);
    psx_icache_fetch(&cpu, 0x80030000);
    EXPECT_EQ(psx_cycle_replay_end(), 107u);
    g_ls_replay_active = 0;
    psx_icache_shadow_replay_end();
    EXPECT_EQ(std::memcmp(g_psx_icache_tv, live, sizeof live), 0);
    EXPECT_EQ(psx_icache_shadow_record_begin(), 1);
    psx_icache_shadow_abort();
    EXPECT_EQ(psx_icache_shadow_replay_begin(), 0);
}

TEST_F(Icache, ReplayWithoutShadowDoesNothing)
{
    g_ls_replay_active = 1;
    EXPECT_EQ(fetch(0x80010000), 0u);
    psx_icache_isc_store(0x804, 0x80010000, 0xF);
    g_ls_replay_active = 0;
    EXPECT_EQ(g_psx_icache_tv[0], 1u);
}

} // namespace

// Tests of the memory-card event guard, switched on by PSX_BRAX_CARD_EVCB_PROTECT for this program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "core_test_support.h"

namespace {

// The switch is read once on first use; set it before any test runs.
const int kSwitchOn = setenv("PSX_BRAX_CARD_EVCB_PROTECT", "1", 1);

void put32(uint32_t phys, uint32_t v) { std::memcpy(g_psx_ram + phys, &v, 4); }
uint32_t get32(uint32_t phys)
{
    uint32_t v;
    std::memcpy(&v, g_psx_ram + phys, 4);
    return v;
}

// Plants four words around 0x8000 and stores to the one that holds 0x4000. The first two rows meet
// all conditions, the second with another class, and must leave 0x4000 in place. Each later row
// breaks one condition, and its store must go through: with value 0x2001 the word becomes 0x2001.
TEST(MemoryCardGuard, DropsOnlyTheArmedEventDelivery)
{
    // setenv returns 0 on success; without the switch the rows that expect a drop would prove
    // nothing.
    ASSERT_EQ(kSwitchOn, 0);
    CPUState cpu;
    struct Row {
        const char *name;
        uint32_t cls;
        uint32_t value;
        uint32_t pc;
        bool started;
        bool dropped;
    };
    const Row rows[] = {
        {"armed card event", 0x100, 0x2000, 0x1CE4, true, true},
        {"class 0x8000", 0x8000, 0x2000, 0x1CE4, true, true},
        {"other class", 0x101, 0x2000, 0x1CE4, true, false},
        {"other value", 0x100, 0x2001, 0x1CE4, true, false},
        {"other pc", 0x100, 0x2000, 0x1CE8, true, false},
        {"before game start", 0x100, 0x2000, 0x1CE4, false, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // The reset comes first in each row, since the BIOS checksum, the started flag and the
        // planted words must be in place when the store runs.
        core_reset(cpu);
        psx_bios_image.crc32 = 0x37157331;
        fntrace_restore_game_started(r.started);
        put32(0x7FFC, 0xF0000011);
        put32(0x8000, 0x4000);
        put32(0x8004, r.cls);
        put32(0x8008, 0x2000);
        g_debug_last_store_pc = r.pc;
        psx_write_word(0x80008000, r.value);
        EXPECT_EQ(get32(0x8000), r.dropped ? 0x4000u : r.value);
    }
    memory_reset();
}

} // namespace

// Tests of BIOS call interception: the B0 event calls on a fake EvCB table (including handles whose
// index lies outside the table), their cycle costs, the call ring, the plan, and boot skip.
#include <gtest/gtest.h>

#include "runtime/core/bios_hle.h"
#include "runtime/core/fntrace.h"
#include "test_bios.h"

namespace {

// Drives the BIOS call hook from outside: a test loads CPU registers, calls bios_hle_dispatch with
// a vector address, then checks the returned flag, r2, guest RAM and the cycle counter. setup
// installs a test BIOS, points the kernel's event table words at kEvcb and switches both features
// on; PlanAndAnchors skips it to get an image without anchors. set_ev and ev write and read table
// entries in guest memory, and call_b0 wraps one handled B0 call and returns its cost.
constexpr uint32_t kEvcb = 0x80004000u;
constexpr uint32_t kEntries = 4;
constexpr uint32_t kDeliverRet = 0xBFC00600u;
// Four entries of 28 bytes take 112 bytes, so this is 0x80004070.
constexpr uint32_t kGuard = kEvcb + kEntries * 28; // the word just past the table

// An entry is seven words; the tests use the first five: class, status, spec, mode, function.
// ev(1, 4) reads 0x80004000 + 28 + 16 = 0x8000402C.
uint32_t ev(uint32_t i, uint32_t w) { return ram_r(kEvcb + i * 28 + w * 4); }
void set_ev(uint32_t i, uint32_t cls, uint32_t status, uint32_t spec, uint32_t mode, uint32_t fn)
{
    const uint32_t words[5] = {cls, status, spec, mode, fn};
    for (uint32_t w = 0; w < 5; ++w)
        ram_w(kEvcb + i * 28 + w * 4, words[w]);
}

// Return addresses fn_event_handler was entered with, in call order; setup clears it so that no
// entry survives from an earlier test.
std::vector<uint32_t> g_called;
void fn_event_handler(CPUState *st)
{
    g_called.push_back(st->gpr[31]);
    // Jumping to ra is how guest code returns; without it control would not get back to the
    // deliverer.
    st->pc = st->gpr[31];
}

void setup(CPUState &cpu)
{
    // Physical 0x1FC00700 is the address 0xBFC00700 that the event test passes as its event
    // function.
    test_bios_install(cpu, {{0x1FC00700u, 0, fn_event_handler}});
    g_tb.image.deliver_event_ret = kDeliverRet;
    g_tb.image.shell_entry_phys = 0x30000u;
    psx_bios_activate(&g_tb.backend);
    // Has to follow psx_bios_activate, which switches both features off.
    psx_bios_hle_configure(1, 1);
    ram_w(0xA0000120u, kEvcb);
    // The second word holds the table length in bytes, not the entry count.
    ram_w(0xA0000124u, kEntries * 28);
    // Known marks behind the table, so that a write past its end shows up.
    ram_w(kGuard, 0x5A5A5A5Au);
    ram_w(kGuard + 4, 0x5A5A5A5Au);
    g_called.clear();
}

// The function number goes in r9 and the arguments in r4 to r7. The call must be one the hook
// handles: a passed-through call returns 0 and fails the check inside.
uint64_t call_b0(CPUState &cpu, uint32_t f, uint32_t a0, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0)
{
    cpu.gpr[9] = f;
    cpu.gpr[4] = a0;
    cpu.gpr[5] = a1;
    cpu.gpr[6] = a2;
    cpu.gpr[7] = a3;
    cpu.gpr[31] = 0x80010000u;
    const uint64_t before = psx_get_cycle_count();
    EXPECT_EQ(bios_hle_dispatch(&cpu, 0xB0u), 1) << "function " << f;
    return psx_get_cycle_count() - before;
}

TEST(BiosHle, EventCallsOnAFakeTable)
{
    CPUState cpu;
    setup(cpu);
    EXPECT_EQ(psx_bios_hle_enabled(), 1);
    EXPECT_STREQ(psx_bios_hle_backend_name(), "HLE (LLE fallback)");

    // OpenEvent takes the first free entry; entry 0 is in use.
    set_ev(0, 0xF0000001u, 0x2000u, 0x20u, 0x2000u, 0);
    // The search looks at entry 0 and stops at entry 1: 2 * 6 + 40 = 52 cycles.
    EXPECT_EQ(call_b0(cpu, 0x08, 0xF0000003u, 0x4u, 0x1000u, 0xBFC00700u), 6u * 2 + 40);
    // A handle is 0xF1000000 with the entry index in its low bits.
    EXPECT_EQ(cpu.gpr[2], 0xF1000001u);
    // A new event starts disabled (0x1000); EnableEvent below raises it to 0x2000.
    EXPECT_EQ(ev(1, 1), 0x1000u);
    EXPECT_EQ(ev(1, 4), 0xBFC00700u);

    // EnableEvent, DeliverEvent: the call-mode entry runs its function returning into the kernel,
    // the mark-mode entry becomes "occurred".
    EXPECT_EQ(call_b0(cpu, 0x0C, 0xF1000001u), 40u);
    EXPECT_EQ(ev(1, 1), 0x2000u);
    // Delivery is charged for the whole table, 12 * 4 + 36 = 84, whichever entries match.
    EXPECT_EQ(call_b0(cpu, 0x07, 0xF0000003u, 0x4u), 12u * kEntries + 36);
    EXPECT_EQ(g_called, (std::vector<uint32_t>{kDeliverRet}));
    EXPECT_EQ(cpu.gpr[31], 0x80010000u) << "ra restored";
    EXPECT_EQ(cpu.gpr[2], 0u);
    EXPECT_EQ(call_b0(cpu, 0x07, 0xF0000001u, 0x20u), 12u * kEntries + 36);
    EXPECT_EQ(ev(0, 1), 0x4000u);
    EXPECT_EQ(call_b0(cpu, 0x07, 0x12345678u, 0), 12u * kEntries + 36) << "no match still costs";
    EXPECT_EQ(cpu.gpr[2], 0u);

    // TestEvent consumes "occurred".
    EXPECT_EQ(call_b0(cpu, 0x0B, 0xF1000000u), 40u);
    EXPECT_EQ(cpu.gpr[2], 1u);
    EXPECT_EQ(ev(0, 1), 0x2000u);
    // The first TestEvent moved the status from 0x4000 back to 0x2000, so a second one finds
    // nothing.
    call_b0(cpu, 0x0B, 0xF1000000u);
    EXPECT_EQ(cpu.gpr[2], 0u);

    // DisableEvent, CloseEvent; EnableEvent on a free entry leaves it free but returns 1.
    call_b0(cpu, 0x0D, 0xF1000000u);
    EXPECT_EQ(ev(0, 1), 0x1000u);
    EXPECT_EQ(call_b0(cpu, 0x09, 0xF1000000u), 36u);
    EXPECT_EQ(cpu.gpr[2], 1u);
    EXPECT_EQ(ev(0, 1), 0u);
    call_b0(cpu, 0x0C, 0xF1000000u);
    EXPECT_EQ(cpu.gpr[2], 1u);
    EXPECT_EQ(ev(0, 1), 0u);

    // A full table: OpenEvent fails.
    for (uint32_t i = 0; i < kEntries; ++i)
        set_ev(i, 1, 0x1000u, 0, 0, 0);
    // All four entries are searched before giving up: 6 * 4 + 40 = 64.
    EXPECT_EQ(call_b0(cpu, 0x08, 1, 2, 3, 4), 6u * kEntries + 40);
    EXPECT_EQ(cpu.gpr[2], 0xFFFFFFFFu);
}

TEST(BiosHle, HandlesOutsideTheTableTouchNothing)
{
    struct Row {
        const char *name;
        uint32_t f;
        uint32_t r2;
    };
    const Row rows[] = {{"CloseEvent", 0x09, 1}, {"TestEvent", 0x0B, 0}, {"EnableEvent", 0x0C, 1},
                        {"DisableEvent", 0x0D, 1}};
    for (const Row &r : rows) {
        // The first index past the end, the one after it, and a far one. Index 4 would start at
        // kGuard, with its status word at kGuard + 4.
        for (uint32_t index : {kEntries, kEntries + 1, 0xFFFFu}) {
            CPUState cpu;
            setup(cpu);
            // What lies past the table looks like an occurred EvCB.
            ram_w(kGuard + 4, 0x4000u);
            call_b0(cpu, r.f, 0xF1000000u | index);
            // TestEvent tells most here: had it read past the table, it would have found 0x4000
            // and returned 1.
            EXPECT_EQ(cpu.gpr[2], r.r2) << r.name << " index " << index;
            EXPECT_EQ(ram_r(kGuard), 0x5A5A5A5Au) << r.name << " index " << index;
            EXPECT_EQ(ram_r(kGuard + 4), 0x4000u) << r.name << " index " << index;
        }
    }
}

TEST(BiosHle, PassThroughAndRing)
{
    CPUState cpu;
    setup(cpu);
    cpu.gpr[9] = 0x3F;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(bios_hle_dispatch(&cpu, 0xA0u), 0);
    EXPECT_EQ(bios_hle_dispatch(&cpu, 0xC0u), 0);
    cpu.gpr[9] = 0x0A; // WaitEvent runs in the BIOS
    EXPECT_EQ(bios_hle_dispatch(&cpu, 0xB0u), 0);
    // Five calls give three records, because the three equal A0 calls share one with a repeat
    // count.
    EXPECT_EQ(psx_hle_ring_seq(), 3u);
    const PsxHleCallRecord *r0 = psx_hle_ring_entry(0);
    ASSERT_NE(r0, nullptr);
    EXPECT_EQ(r0->vector, 0xA0u);
    EXPECT_EQ(r0->function, 0x3Fu);
    EXPECT_EQ(r0->repeat, 3u);
    EXPECT_EQ(r0->kind, 0);
    // Sequence numbers run from 0 to 2 here, so 3 has no record yet.
    EXPECT_EQ(psx_hle_ring_entry(3), nullptr);
    ram_w(0xA0000124u, 28); // unusable table: the call runs in the BIOS
    cpu.gpr[9] = 0x08;
    EXPECT_EQ(bios_hle_dispatch(&cpu, 0xB0u), 0);
}

TEST(BiosHle, BootSkipOnceBeforeTheGameStarts)
{
    CPUState cpu;
    setup(cpu);
    EXPECT_EQ(psx_bios_hle_boot_turbo_active(), 1);
    // A nonzero value makes the cleared r2 visible.
    cpu.gpr[2] = 9;
    EXPECT_EQ(bios_hle_dispatch(&cpu, 0x30000u), 1);
    EXPECT_EQ(cpu.gpr[2], 0u);
    EXPECT_EQ(bios_hle_dispatch(&cpu, 0x30000u), 0) << "only once";
    // Configured again, so that the refusal below tests the started game and not the skip already
    // used.
    psx_bios_hle_configure(0, 1);
    fntrace_restore_game_started(1);
    EXPECT_EQ(bios_hle_dispatch(&cpu, 0x30000u), 0) << "never after the game started";
    EXPECT_EQ(psx_bios_hle_boot_turbo_active(), 0);
    psx_bios_activate(&g_tb.backend);
    EXPECT_EQ(g_psx_bios_hle_hook, nullptr) << "activation switches both features off";
}

TEST(BiosHle, PlanAndAnchors)
{
    struct Row {
        const char *name;
        PsxBiosHlePlan plan;
        PsxBiosHlePlanResult expect;
    };
    // Missing anchors turn a requested feature off and report it unavailable; a boot skip that is
    // not permitted is just off, with no report.
    const Row rows[] = {
        {"tier with anchors", {1, 0, 0, 1, 1, 1}, {1, 1, 0, 0}},
        {"tier keeps the opening", {1, 1, 0, 1, 1, 1}, {1, 0, 0, 0}},
        {"no anchors", {1, 0, 0, 0, 0, 1}, {0, 0, 1, 1}},
        {"boot skip alone, not permitted", {0, 0, 1, 1, 1, 0}, {0, 0, 0, 0}},
        {"boot skip alone", {0, 0, 1, 0, 1, 1}, {0, 1, 0, 0}},
    };
    for (const Row &r : rows) {
        PsxBiosHlePlanResult out;
        psx_bios_hle_plan(&out, &r.plan);
        EXPECT_EQ(out.call_tier_on, r.expect.call_tier_on) << r.name;
        EXPECT_EQ(out.boot_skip_on, r.expect.boot_skip_on) << r.name;
        EXPECT_EQ(out.call_tier_unavailable, r.expect.call_tier_unavailable) << r.name;
        EXPECT_EQ(out.boot_skip_unavailable, r.expect.boot_skip_unavailable) << r.name;
    }
    CPUState cpu;
    test_bios_install(cpu, {}); // the image has no anchors
    psx_bios_hle_configure(1, 1);
    EXPECT_EQ(psx_bios_hle_enabled(), 0);
    EXPECT_EQ(psx_bios_hle_boot_skip_enabled(), 0);
    EXPECT_EQ(g_psx_bios_hle_hook, nullptr);
    EXPECT_STREQ(psx_bios_hle_backend_name(), "LLE (recompiled BIOS)");
}

TEST(BiosHle, HookHandledCallReturnsToRa)
{
    CPUState cpu;
    setup(cpu);
    // Static because a lambda converted to a function pointer cannot capture; cleared since it
    // outlives a single run.
    static std::vector<uint32_t> after;
    after.clear();
    // Physical 0x10000 is where ra = 0x80010000 points, so this row runs only if the handled call
    // returns to its caller.
    test_bios_set_row(0x10000u, [](CPUState *st) {
        after.push_back(st->gpr[2]);
        st->pc = 0;
    });
    cpu.gpr[9] = 0x09;
    cpu.gpr[4] = 0xF1000001u;
    cpu.gpr[31] = 0x80010000u;
    psx_dispatch(&cpu, 0xB0u);
    // One entry of 1: the caller resumed once and already saw CloseEvent's result in r2.
    EXPECT_EQ(after, (std::vector<uint32_t>{1}));
}

} // namespace

// Tests of the dispatcher and the BIOS backend registry: table dispatch and its address windows,
// call-vector stub stepping, the return and bail rules of psx_dispatch_call, segment misses, and
// unknown targets.
#include <gtest/gtest.h>

#include "runtime/core/fntrace.h"
#include "runtime/core/kernel_bless.h"
#include "test_bios.h"

namespace {

// Runs the dispatcher over a small test BIOS whose table entries are the native functions defined
// here. Each of them steers the dispatcher through pc: 0 ends the run, while another value is
// where execution goes on. Most leave a marker in g_ran, which a test clears before dispatching
// and then compares, along with the hit, depth and bail counters. The call tests also depend on
// sp, since a return is judged by both pc and stack level.
std::vector<uint32_t> g_ran; // guest addresses the native functions saw, in order

// Returns as jr ra would, leaving pc at the return address instead of 0, so the dispatcher itself
// has to recognise the end of the call.
void ret(CPUState *st) { st->pc = st->gpr[31]; }

void fn_main(CPUState *st)
{
    g_ran.push_back(0xBFC00100u);
    st->pc = 0;
}
void fn_target(CPUState *st)
{
    g_ran.push_back(0xBFC00300u);
    st->pc = 0;
}
void fn_b0_table(CPUState *st)
{
    g_ran.push_back(0xB0u);
    st->pc = 0;
}
void fn_kernel(CPUState *st)
{
    g_ran.push_back(0x500u);
    st->pc = 0;
}

TEST(BiosRegistry, RegisterFindActivate)
{
    CPUState cpu;
    test_bios_install(cpu, {});
    // Empties the registry after the install so that the counts below start from zero.
    psx_bios_registry_reset();
    EXPECT_EQ(psx_bios_register(nullptr), 0);
    PsxBiosBackend no_image = {};
    EXPECT_EQ(psx_bios_register(&no_image), 0);
    EXPECT_EQ(psx_bios_registry_seeded_count(), 0u);

    // Static because the registry hands back the very pointers it was given, so the backends must
    // outlive the registration.
    static PsxBiosImage images[9];
    static PsxBiosBackend backends[9];
    static char names[9][8];
    for (int i = 0; i < 9; ++i) {
        std::snprintf(names[i], sizeof names[i], "IMG%d", i);
        images[i] = PsxBiosImage{};
        images[i].image_id = names[i];
        images[i].bundled = i == 2;
        backends[i] = PsxBiosBackend{&images[i], nullptr, nullptr, nullptr, 0, nullptr, 0};
    }
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(psx_bios_register(&backends[i]), 1) << "backend " << i;
    // The registry is already full here, yet a known backend is still accepted: being registered
    // takes precedence over being full.
    EXPECT_EQ(psx_bios_register(&backends[3]), 1); // already registered
    EXPECT_EQ(psx_bios_register(&backends[8]), 0); // registry full, nothing replaced
    EXPECT_EQ(psx_bios_registry_seeded_count(), 8u);
    EXPECT_EQ(psx_bios_find("IMG5"), &backends[5]);
    EXPECT_EQ(psx_bios_find("IMG8"), nullptr);
    EXPECT_EQ(psx_bios_find("img5"), nullptr);
    EXPECT_EQ(psx_bios_find(nullptr), nullptr);
    EXPECT_EQ(psx_bios_bundled(), &backends[2]);
    EXPECT_EQ(psx_bios_has_selectable(), 1);

    EXPECT_EQ(psx_bios_activate(nullptr), 0);
    EXPECT_EQ(psx_bios_activate(&no_image), 0);
    EXPECT_EQ(psx_bios_activate(&backends[5]), 1);
    EXPECT_EQ(psx_bios_active, &backends[5]);
    EXPECT_STREQ(psx_bios_image.image_id, "IMG5");
    // Without dispatch functions the entry points do nothing.
    psx_dispatch(&cpu, 0xBFC00000u);
    psx_dispatch_call(&cpu, 0xBFC00000u, 0x80010000u);
}

TEST(BiosRegistry, BuiltinBackendsAreSeededOnce)
{
    CPUState cpu;
    test_bios_install(cpu, {});
    psx_bios_registry_reset();
    // The built-in list is global to the process. Its count is put back and the registry reset at
    // the end, or later tests would find TESTBIOS seeded.
    const uint32_t saved = psx_bios_builtin_registry_count;
    psx_bios_builtin_add(&g_tb.backend);
    // Nothing called psx_bios_register; asking for the count is enough to seed the built-in
    // backend, and asking again does not add it twice.
    EXPECT_EQ(psx_bios_registry_seeded_count(), 1u);
    EXPECT_EQ(psx_bios_find("TESTBIOS"), &g_tb.backend);
    EXPECT_EQ(psx_bios_registry_seeded_count(), 1u);
    psx_bios_builtin_registry_count = saved;
    psx_bios_registry_reset();
}

TEST(Dispatcher, TableKeysAndWindows)
{
    struct Row {
        const char *name;
        uint32_t pc;
        uint32_t expect;
    };
    // Table keys are physical: 0xBFC00100 & 0x1FFFFFFF = 0x1FC00100, so both ROM windows reach one
    // entry. The kernel function likewise has a single entry, 0x500, for its ROM and RAM
    // addresses.
    const Row rows[] = {
        {"ROM through KSEG1", 0xBFC00100u, 0xBFC00100u},
        {"ROM through KUSEG", 0x1FC00100u, 0xBFC00100u},
        {"kernel from its ROM source", 0xBFC1E4D4u, 0x500u},
        {"kernel from RAM", 0x80000500u, 0x500u},
    };
    for (const Row &r : rows) {
        CPUState cpu;
        test_bios_install(cpu, {{0x1FC00100u, 0, fn_main}, {0x500u, 0, fn_kernel}},
                          {{0x500u, 0x500u, 0x520u}});
        g_ran.clear();
        psx_dispatch(&cpu, r.pc);
        ASSERT_EQ(g_ran.size(), 1u) << r.name;
        EXPECT_EQ(g_ran[0], r.expect) << r.name;
        EXPECT_EQ(g_dispatch_static_hits, 1u) << r.name;
        EXPECT_EQ(g_psx_dispatch_depth, 0) << r.name;
        EXPECT_EQ(cpu.pc, 0u) << r.name;
    }
}

TEST(Dispatcher, KseG0AliasOfRomIsASegmentMissAndStillRuns)
{
    CPUState cpu;
    test_bios_install(cpu, {{0x1FC00100u, 0, fn_main}});
    g_ran.clear();
    // The alias masks to 0x1FC00100 and so finds the entry, but the access is also recorded, with
    // the KSEG1 address as its home.
    psx_dispatch(&cpu, 0x9FC00100u);
    EXPECT_EQ(g_ran.size(), 1u);
    EXPECT_EQ(psx_segment_miss_total(), 1u);
    SegmentMissRecord rec;
    psx_segment_miss_get(&rec, 0);
    EXPECT_EQ(rec.pc, 0x9FC00100u);
    EXPECT_EQ(rec.home, 0xBFC00100u);
    EXPECT_EQ(rec.kind, 1u);
    EXPECT_STREQ(psx_segment_miss_kind_name(rec.kind), "bios");
}

TEST(Dispatcher, VectorStubsAreSteppedInPlace)
{
    struct Row {
        const char *name;
        uint32_t w[4];
        uint32_t expect_t0;
    };
    // The first stub builds t0 as 0xBFC00000 + 0x300, the second as 0 + 0x300; both then jump
    // through t0.
    const Row rows[] = {
        {"lui/addiu/jr/nop", {0x3C08BFC0u, 0x25080300u, 0x01000008u, 0}, 0xBFC00300u},
        {"addiu/jr/nop/nop", {0x24080300u, 0x01000008u, 0, 0}, 0x300u},
    };
    for (const Row &r : rows) {
        CPUState cpu;
        // Only the two jump targets are in the table. 0xB0 is not, so fn_target is reached only if
        // the stub's own instructions are carried out.
        test_bios_install(cpu, {{0x1FC00300u, 0, fn_target}, {0x300u, 0, fn_target}});
        for (uint32_t i = 0; i < 4; ++i)
            ram_w(0xB0u + 4 * i, r.w[i]);
        g_ran.clear();
        const uint64_t before = psx_get_cycle_count();
        psx_dispatch(&cpu, 0xB0u);
        EXPECT_EQ(cpu.gpr[8], r.expect_t0) << r.name;
        ASSERT_EQ(g_ran.size(), 1u) << r.name;
        EXPECT_GT(psx_get_cycle_count(), before) << r.name; // fetches and issue cycles were charged
        EXPECT_EQ(g_dispatch_static_hits, 1u) << r.name;    // only the target went through the table
    }
}

TEST(Dispatcher, OtherStubShapeGoesThroughTheTable)
{
    CPUState cpu;
    test_bios_install(cpu, {{0xB0u, 0, fn_b0_table}});
    ram_w(0xB0u, 0x3C08BFC0u);
    // With ori, t0 would get the same value, but the words no longer match a stepped shape, so the
    // entry for 0xB0 runs instead.
    ram_w(0xB4u, 0x35080300u); // ori instead of addiu
    ram_w(0xB8u, 0x01000008u);
    g_ran.clear();
    psx_dispatch(&cpu, 0xB0u);
    ASSERT_EQ(g_ran.size(), 1u);
    EXPECT_EQ(g_ran[0], 0xB0u);
}

// ---- Return and bail rules ----------------------------------------------------------------------

constexpr uint32_t kR = 0xBFC00180u;
// Stack level at the call. Reaching kR ends a call only when sp is back at this value.
constexpr uint32_t kSp0 = 0x801FFF00u;

// Marker 2 means the call came back with pc at kR, as a bail leaves it; a call that finished
// normally leaves pc 0 and would give 3. Either way pc is passed on unchanged to the outer loop.
void fn_caller(CPUState *st)
{
    g_ran.push_back(1);
    st->gpr[29] = kSp0;
    st->gpr[31] = kR;
    psx_dispatch_call(st, 0xBFC00200u, kR);
    g_ran.push_back(st->pc == kR ? 2 : 3);
}
void fn_wild_return(CPUState *st)
{
    st->gpr[29] -= 16; // returns with pc 0 from a different stack level
    st->pc = 0;
}
void fn_at_r(CPUState *st)
{
    g_ran.push_back(4);
    st->pc = 0;
}

TEST(Dispatcher, WildReturnBailsToTheOutermostLoopWhichContinuesAtRa)
{
    CPUState cpu;
    test_bios_install(cpu, {{0x1FC00100u, 0, fn_caller}, {0x1FC00200u, 0, fn_wild_return}, {kR & 0x1FFFFFFFu, 0, fn_at_r}});
    g_ran.clear();
    psx_dispatch(&cpu, 0xBFC00100u);
    // The callee comes back with sp 16 below kSp0, so the call bails with pc at kR (2). fn_caller
    // then returns to the outermost loop, which clears the bail and runs the code at kR (4).
    EXPECT_EQ(g_ran, (std::vector<uint32_t>{1, 2, 4}));
    EXPECT_EQ(g_psx_bail_first, 1u);
    EXPECT_EQ(g_psx_bail_flattened, 1u);
    EXPECT_EQ(g_psx_call_bail, 0);
    EXPECT_EQ(g_psx_dispatch_depth, 0);
}

int g_recursion_turns = 0;
void fn_recurse(CPUState *st)
{
    st->gpr[29] -= 8; // a deeper activation reaches the return address
    st->pc = kR;
}
// Stands for the code at the return address: while sp is below kSp0 it pops one 8-byte level and
// heads for kR again.
void fn_r_unwind(CPUState *st)
{
    g_recursion_turns++;
    if (st->gpr[29] != kSp0) {
        st->gpr[29] += 8;
        st->pc = kR;
        return;
    }
    st->pc = kR;
}

TEST(Dispatcher, ReturnAddressReachedDeeperDoesNotEndTheCall)
{
    CPUState cpu;
    test_bios_install(cpu, {{0x1FC00200u, 0, fn_recurse}, {kR & 0x1FFFFFFFu, 0, fn_r_unwind}});
    cpu.gpr[29] = kSp0;
    cpu.gpr[31] = kR;
    g_recursion_turns = 0;
    psx_dispatch_call(&cpu, 0xBFC00200u, kR);
    // fn_recurse reaches kR with sp at kSp0 - 8, so the call goes on and this code runs once. That
    // restores sp, and the next arrival at kR ends the call before a second turn.
    EXPECT_EQ(g_recursion_turns, 1);
    EXPECT_EQ(cpu.gpr[29], kSp0);
    EXPECT_EQ(cpu.pc, 0u);
    EXPECT_EQ(g_psx_bail_first, 0u);
}

TEST(Dispatcher, CallReturningWhereExpectedFinishes)
{
    CPUState cpu;
    test_bios_install(cpu, {{0x1FC00200u, 0, ret}});
    cpu.gpr[29] = kSp0;
    cpu.gpr[31] = kR;
    psx_dispatch_call(&cpu, 0xBFC00200u, kR);
    // A finished call clears pc, which is how the caller tells it from a bail.
    EXPECT_EQ(cpu.pc, 0u);
    EXPECT_EQ(g_psx_dispatch_depth, 0);
    EXPECT_EQ(g_psx_bail_first, 0u);
}

// ---- Unknown targets ----------------------------------------------------------------------------

TEST(DispatcherDeathTest, UnknownTargetStopsWithItsReport)
{
    CPUState cpu;
    test_bios_install(cpu, {{0x1FC00100u, 0, fn_main}});
    // The report is written by the child process that EXPECT_EXIT starts. Clearing the file first
    // ensures that the text read back comes from this run.
    crash_file_reset();
    EXPECT_EXIT(psx_dispatch(&cpu, 0xBFC00900u), ::testing::ExitedWithCode(1),
                "FAIL-FAST unknown dispatch: addr=0xBFC00900 phys=0x1FC00900");
    EXPECT_NE(read_crash_file().find("FAIL-FAST unknown dispatch: addr=0xBFC00900"), std::string::npos);
}

TEST(Dispatcher, KernelFunctionNotBlessedFallsToTheRamPath)
{
    CPUState cpu;
    test_bios_install(cpu, {{0x500u, 0, fn_kernel}}, {{0x500u, 0x500u, 0x520u}});
    // The changed word lies inside the kernel function, so its native version is refused although
    // key 0x500 is in the table. The RAM path cannot run the address either, and the dispatch
    // stops with the report.
    ram_w(0x80000504u, 0x12345678u); // RAM differs from the ROM copy
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x500u), 0);
    EXPECT_EXIT(psx_dispatch(&cpu, 0x80000500u), ::testing::ExitedWithCode(1), "FAIL-FAST unknown dispatch");
}

} // namespace

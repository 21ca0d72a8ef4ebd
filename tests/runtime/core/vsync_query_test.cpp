// Tests of the vsync-query replacement: the query path's guest-visible effects, every kind of
// decline, the event-horizon skip during a load (listed and unlisted callers, the drive's own
// distance when the next event is too near), the site lists, and the statistics fragment.
#include "runtime/core/vsync_query.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core_test_support.h"
#include "json_check.h"
#include "runtime/core/precise_slice.h"

namespace {

constexpr uint32_t kFunc = 0x80050000u;
// Four guest words used by the routine: two hold values that end up in registers, and two hold
// device addresses that are compared before the replacement agrees to run.
constexpr uint32_t kCounter = 0x8009010Cu, kStatusPtr = 0x80090100u, kTimerPtr = 0x80090104u,
                   kCache = 0x80090108u;
// The return address of the call, which is also what the site lists are matched against.
constexpr uint32_t kCaller = 0x80060010u;

int g_loading = 0;
uint32_t g_drive_distance = 0xFFFFFFFFu;
// The lambdas read the two globals at call time, so a test changes the drive's state by assigning
// them and need not install the probe again. A distance of 0xFFFFFFFF stands for an idle drive.
const PsxVsyncDriveProbe kProbe = {[] { return g_loading; }, [](uint32_t) { return g_drive_distance; }};

class VsyncQuery : public ::testing::Test {
protected:
    CPUState cpu;
    // Some tests call this again for each table row, so it has to restore everything a row can
    // change through the globals, guest words and registers set here.
    void SetUp() override
    {
        core_reset(cpu);
        // GoogleTest builds a new fixture, and so a new cpu, for each test; both pointers
        // therefore have to be set again every time.
        memory_set_sr_ptr(&cpu.cop0[12]);
        psx_irq_set_cause_ptr(&cpu.cop0[13]);
        psx_vsync_query_hle_reset();
        psx_vsync_query_set_drive_probe(&kProbe);
        g_loading = 0;
        g_drive_distance = 0xFFFFFFFFu;
        // With any of the other pointer values tried below, the entry declines and counts a layout
        // fallback.
        psx_write_word(kStatusPtr, 0x1F801814u);
        psx_write_word(kTimerPtr, 0x1F801110u);
        psx_write_word(kCache, 0x55);
        psx_write_word(kCounter, 0x77);
        uint32_t *r = cpu.gpr;
        // An argument of -1 selects the query path. The values that follow are markers, chosen to
        // be told apart when registers and stack are checked.
        r[4] = 0xFFFFFFFFu;
        r[16] = 0x1616;
        r[17] = 0x1717;
        r[29] = 0x801FFF00u;
        r[31] = kCaller;
    }
    void TearDown() override
    {
        psx_vsync_query_set_drive_probe(nullptr);
        psx_vsync_query_hle_reset();
    }
    // Returns 1 when the replacement did the work and 0 when it declined.
    int enter() { return psx_vsync_query_hle_enter(&cpu, kFunc, kCounter, kStatusPtr, kTimerPtr, kCache); }
    // The next VBlank exactly `cycles` away, its interrupt the only one enabled.
    void vblank_in(uint32_t cycles)
    {
        i_mask = 1;
        psx_devices_service_to_now();
        // Steps one cycle past each event that is too near and services it, until the next one
        // lies further off than asked. The surplus is then used up: with 500,000 to go and 300,000
        // wanted, it advances 200,000.
        while (cycles_to_next_event() <= cycles) {
            psx_advance_cycles(cycles_to_next_event() + 1);
            psx_devices_service_to_now();
        }
        psx_advance_cycles(cycles_to_next_event() - cycles);
        psx_devices_service_to_now();
        // Drops the interrupts raised by the events stepped over, so that none is pending when the
        // query runs.
        i_stat = 0;
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_EQ(cycles_to_next_event(), cycles);
    }
};

TEST_F(VsyncQuery, QueryPathLeavesTheRoutinesEffects)
{
    const uint64_t before = psx_get_cycle_count();
    ASSERT_EQ(enter(), 1);
    const uint32_t *r = cpu.gpr;
    EXPECT_EQ(r[2], 0x77u) << "the counter word";
    EXPECT_EQ(r[3], 0x55u) << "the cached timer value";
    EXPECT_EQ(r[16], 0x1616u);
    EXPECT_EQ(r[17], 0x1717u);
    EXPECT_EQ(r[29], 0x801FFF00u);
    EXPECT_EQ(r[31], kCaller);
    EXPECT_EQ(cpu.pc, kCaller);
    // The routine's frame is 32 bytes, from 0x801FFEE0, with the return address at offset 24, r17
    // at 20 and r16 at 16. The stack pointer is back at its old value, yet the saved words must
    // remain in memory.
    EXPECT_EQ(psx_read_word(0x801FFF00u - 32 + 24), kCaller) << "saved words below the stack pointer";
    EXPECT_EQ(psx_read_word(0x801FFF00u - 32 + 20), 0x1717u);
    EXPECT_EQ(psx_read_word(0x801FFF00u - 32 + 16), 0x1616u);
    EXPECT_GE(psx_get_cycle_count() - before, 20u) << "at least one cycle per instruction of the path";
}

TEST_F(VsyncQuery, DeclinesLeaveTheGuestUntouchedAndAreCounted)
{
    struct Row {
        const char *name;
        void (*arrange)(CPUState &);
        const char *counter;
    };
    const Row rows[] = {
        {"first argument not -1", [](CPUState &c) { c.gpr[4] = 5; }, "fallback_mode"},
        {"switched off", [](CPUState &) { psx_vsync_query_hle_set_enabled(0); }, "fallback_mode"},
        {"precise mode", [](CPUState &) { g_precise_mode = 1; }, "fallback_diagnostic"},
        {"status pointer moved", [](CPUState &) { psx_write_word(kStatusPtr, 0x1F801810u); }, "fallback_layout"},
        {"timer pointer moved", [](CPUState &) { psx_write_word(kTimerPtr, 0x1F801100u); }, "fallback_layout"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh start for each row, so that the statistics show exactly one decline and nothing
        // handled.
        SetUp();
        r.arrange(cpu);
        // Copied after the row's change, because the first row alters a register itself.
        const CPUState before = cpu;
        const uint64_t cycles = psx_get_cycle_count();
        EXPECT_EQ(enter(), 0);
        // Set back before the checks so that precise mode does not spill into the next row.
        g_precise_mode = 0;
        EXPECT_EQ(std::memcmp(before.gpr, cpu.gpr, sizeof cpu.gpr), 0);
        EXPECT_EQ(psx_get_cycle_count(), cycles);
        char buf[1024];
        psx_vsync_query_hle_stats_json(buf, sizeof buf);
        // The closing comma is part of the search text, so a count of 1 is not confused with 10 or
        // more.
        EXPECT_NE(std::string(buf).find(std::string("\"") + r.counter + "\":1,"), std::string::npos) << buf;
        EXPECT_NE(std::string(buf).find("\"handled\":0,"), std::string::npos) << buf;
    }
}

TEST_F(VsyncQuery, HorizonSkipDuringALoad)
{
    struct Row {
        const char *name;
        bool listed;
        uint32_t event_in, drive;
        uint64_t want_hits, want_cycles;
    };
    // With a load running and the caller listed, the skip goes to the next event. If that event is
    // only 40 cycles away, the drive's own distance is used, here 5,000; an idle drive offers
    // none, and only the query runs.
    const Row rows[] = {
        {"listed caller, VBlank 300,000 away", true, 300000, 0xFFFFFFFFu, 1, 300000},
        {"unlisted caller only runs the query", false, 300000, 0xFFFFFFFFu, 0, 0},
        {"event 40 away, the drive's 5,000 taken", true, 40, 5000, 1, 5000},
        {"event 40 away, drive idle: no skip", true, 40, 0xFFFFFFFFu, 0, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        // Must follow SetUp, which sets the loading flag to 0 and the drive to idle.
        g_loading = 1;
        g_drive_distance = r.drive;
        if (r.listed)
            psx_vsync_query_hle_add_event_horizon_site(kCaller);
        vblank_in(r.event_in);
        const uint64_t before = psx_get_cycle_count();
        ASSERT_EQ(enter(), 1);
        uint64_t hits = 0, cycles = 0;
        psx_vsync_query_hle_horizon_totals(&hits, &cycles);
        EXPECT_EQ(hits, r.want_hits);
        EXPECT_EQ(cycles, r.want_cycles);
        // A lower bound only, since the query path costs cycles on top of the skip.
        EXPECT_GE(psx_get_cycle_count() - before, r.want_cycles);
        EXPECT_EQ(cpu.gpr[2], 0x77u);
    }
    SetUp();
    g_loading = 0;
    psx_vsync_query_hle_add_event_horizon_site(kCaller);
    vblank_in(300000);
    ASSERT_EQ(enter(), 1);
    // Starts at 1 so that the expected 0 proves the function stored a result. The second output
    // may be null.
    uint64_t hits = 1;
    psx_vsync_query_hle_horizon_totals(&hits, nullptr);
    EXPECT_EQ(hits, 0u) << "no load in progress";
}

TEST_F(VsyncQuery, SiteListsRefuseZeroDuplicatesAndOverflow)
{
    // Zero is refused and the repeated address counts once, so three calls leave one site. The
    // extra list keeps its own count.
    psx_vsync_query_hle_add_event_horizon_site(0);
    psx_vsync_query_hle_add_event_horizon_site(0x80060000u);
    psx_vsync_query_hle_add_event_horizon_site(0x80060000u);
    for (uint32_t i = 1; i <= 48; ++i)
        psx_vsync_query_hle_add_extra_event_horizon_site(0x80070000u + 4 * i);
    char buf[1024];
    psx_vsync_query_hle_stats_json(buf, sizeof buf);
    const std::string text(buf);
    EXPECT_NE(text.find("\"horizon_sites\":1,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"extra_horizon_sites\":48,"), std::string::npos) << text;
}

TEST_F(VsyncQuery, TryArmsOnlyForTheConfiguredEntry)
{
    EXPECT_EQ(psx_vsync_query_hle_try(&cpu, kFunc), 0) << "not armed";
    // Until this call supplies the entry and the four addresses, the try function declines even
    // the right address; afterwards it accepts that entry and still declines one 4 bytes further
    // on.
    psx_vsync_query_hle_configure(kFunc, kCounter, kStatusPtr, kTimerPtr, kCache);
    EXPECT_EQ(psx_vsync_query_hle_try(&cpu, kFunc + 4), 0);
    EXPECT_EQ(psx_vsync_query_hle_try(&cpu, kFunc), 1);
    EXPECT_EQ(cpu.gpr[2], 0x77u);
}

TEST_F(VsyncQuery, FreshStatisticsFragment)
{
    char buf[1024];
    const int n = psx_vsync_query_hle_stats_json(buf, sizeof buf);
    ASSERT_EQ(size_t(n), std::strlen(buf));
    char tiny[16];
    // With a buffer of 16 the result is 15, the characters that fit beside the terminator, and not
    // the length the full text would need.
    EXPECT_EQ(psx_vsync_query_hle_stats_json(tiny, sizeof tiny), 15);
    JsonChecks json(test_dir());
    // The fragment comes without braces, so they are added to make a complete object. The check
    // then requires zero for every key without "enabled" in its name, and fixes the number of keys
    // and the last one.
    json.add("fresh", "{" + std::string(buf, size_t(n)) + "}",
             "d['enabled'] == 1 and d['horizon_enabled'] == 1 and d['extra_horizon_enabled'] == 1 and "
             "d['horizon_any'] == 0 and all(v == 0 for k, v in d.items() if 'enabled' not in k) and "
             "list(d)[-1] == 'extra_horizon_cycles' and len(d) == 15");
    EXPECT_EQ(json.run(), "");
}

} // namespace

// Tests of the execution probes: the instruction log's address filter and freeze target (also from an
// interpreted run), the watch list from the environment, the probe's trip and warm-up, the frame
// summaries of the report, and the entry counters; the reports are read back by python3's json module.
#include "runtime/core/xprobe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "interp_test_support.h"
#include "json_check.h"
#include "runtime/core/dirty_ram_dispatch.h"
#include "runtime/core/machine.h"

namespace {

// The probe, the log and the frame counter are process globals, so each test starts from a reset
// state and clears the probe and the freeze flag again when it ends.
class Xprobe : public ::testing::Test {
protected:
    CPUState cpu;
    void SetUp() override
    {
        interp_test_reset(cpu);
        xprobe_reset();
        g_insn_log_frozen = 0;
        s_frame_count = 1;
        // A value inherited from the shell would arm the probe or fill the watch list. Tests set
        // these after SetUp and still see them take effect, so the environment is read after the
        // reset, not during it.
        unsetenv("PSX_XPROBE_WATCH");
        unsetenv("PSX_XPROBE_FRAME_TRIP");
        unsetenv("PSX_XPROBE_STK_KB");
        unsetenv("PSX_XPROBE_WARMUP");
    }
    void TearDown() override
    {
        xprobe_reset();
        g_insn_log_frozen = 0;
    }
    // Returns how many records the call added, 1 when the filter let the instruction through and 0
    // when not, from the change in the sequence counter.
    uint64_t log_one(uint32_t pc, uint32_t next_pc)
    {
        const uint64_t before = g_dirty_ram_insn_log_seq;
        dirty_ram_log_instruction(&cpu, pc, 0x24080001u, 0, next_pc, next_pc, 0);
        return g_dirty_ram_insn_log_seq - before;
    }
};

TEST_F(Xprobe, InstructionLogAddressFilter)
{
    EXPECT_EQ(g_xprobe_insn_log_on, 0) << "off until armed: the interpreter does not call the log";
    dirty_ram_insn_log_arm(1, 0, 0, 0);
    EXPECT_EQ(g_xprobe_insn_log_on, 1);
    struct Row {
        uint32_t pc;
        uint64_t logged;
    };
    // With an empty gate some low addresses are still logged. The segment does not matter
    // (0xA00000BC passes), but the ranges have ends: 0x800000BC is in and 0x800000C0 out,
    // 0x800005C0 in and 0x80000620 out.
    const Row outside_gate[] = {{0x800000A0u, 1}, {0xA00000BCu, 1}, {0x80001E00u, 1}, {0x800E0004u, 1},
                                {0x800005C0u, 1}, {0x80000620u, 0}, {0x80010000u, 0}, {0x800000C0u, 0}};
    for (const Row &r : outside_gate)
        EXPECT_EQ(log_one(r.pc, r.pc + 4), r.logged) << std::hex << r.pc;
    // The gate is given in physical addresses, so 0x10000 admits 0x80010000, which the table above
    // saw refused.
    dirty_ram_insn_log_arm(1, 0x10000, 0x10100, 0);
    EXPECT_EQ(log_one(0x80010000u, 0x80010004u), 1u) << "inside the gate";
    const XprobeInsnRecord *rec = dirty_ram_insn_log_get(g_dirty_ram_insn_log_seq - 1);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->pc, 0x80010000u);
    EXPECT_EQ(rec->frame, 1u);
}

TEST_F(Xprobe, FreezeTargetSnapshotsAndStopsTheLog)
{
    constexpr uint32_t kTarget = 0x800000B4u;
    dirty_ram_insn_log_arm(1, 0, 0, kTarget);
    cpu.gpr[4] = 0x1234;
    EXPECT_EQ(log_one(0x800000A0u, 0x800000A4u), 1u);
    // The target is compared with the next pc, not with the instruction's own: 0x800000B0 leads to
    // 0x800000B4, so the snapshot holds 0x800000B0.
    EXPECT_EQ(log_one(0x800000B0u, kTarget), 0u) << "the instruction reaching the target is not logged";
    EXPECT_EQ(g_freeze_snap_valid, 1);
    EXPECT_EQ(g_freeze_snap_pc, 0x800000B0u);
    EXPECT_EQ(g_freeze_snap_gpr[4], 0x1234u);
    EXPECT_EQ(g_insn_log_frozen, 1);
    EXPECT_EQ(log_one(0x800000A0u, 0x800000A4u), 0u) << "frozen";
}

TEST_F(Xprobe, InterpretedRunIsLoggedInsideTheGate)
{
    // addiu t0, zero, 5; addiu t1, t0, 2; jr ra; nop
    const uint32_t code[] = {0x24080005u, 0x25090002u, 0x03E00008u, 0};
    for (uint32_t i = 0; i < std::size(code); ++i)
        ram_store_word(0x80010000u + 4 * i, code[i]);
    dirty_ram_mark_executable_range(0x10000, sizeof code);
    dirty_ram_insn_log_arm(0, 0x10000, 0x10010, 0);
    cpu.pc = 0x80010000u;
    cpu.gpr[29] = 0x801FFF00u;
    // The jr takes the run to address 0, out of the four gated words.
    cpu.gpr[31] = 0;
    psx_scheduler_run(&cpu);
    ASSERT_EQ(g_dirty_ram_insn_log_seq, 3u) << "the three instructions before the delay slot";
    const XprobeInsnRecord *second = dirty_ram_insn_log_get(1);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->pc, 0x80010004u);
    // The record of the second addiu already holds its result, 5 + 2 = 7, so registers are
    // captured after the instruction has run.
    EXPECT_EQ(second->t1, 7u);
    EXPECT_EQ(dirty_ram_insn_log_get(2)->transferred, 1u) << "the JR";
}

TEST_F(Xprobe, WatchListFromTheEnvironment)
{
    setenv("PSX_XPROBE_WATCH", "0x8001A954,0x80046264", 1);
    EXPECT_EQ(dirty_ram_xprobe_watch_count(), 2);
    uint32_t w = 0;
    ASSERT_EQ(dirty_ram_xprobe_watch_get(0, &w), 1);
    EXPECT_EQ(w, 0x0001A954u);
    ASSERT_EQ(dirty_ram_xprobe_watch_get(1, &w), 1);
    EXPECT_EQ(w, 0x00046264u);
    EXPECT_EQ(dirty_ram_xprobe_watch_get(2, &w), 0);
    // Entries and looked-up addresses both lose their segment bits, so 0xA0046264 matches the
    // entry given as 0x80046264; the match is exact, and the next word fails.
    EXPECT_EQ(g_xprobe_watch(0xA0046264u), 1);
    EXPECT_EQ(g_xprobe_watch(0x80046268u), 0);
    // Semicolon, blanks and tab all separate entries; 16 and 0x20 are kept, and the x drops 0x30
    // with it.
    dirty_ram_xprobe_watch_set("16; 0x20\tx 0x30");
    EXPECT_EQ(dirty_ram_xprobe_watch_count(), 2) << "parsing stops at the first stray character";
    // A sign after any white space is a stray character too, never a wrapped address.
    for (const char *list : {"16,-4", "16 \n-4", "16\r\n-4", "16\v+4"}) {
        dirty_ram_xprobe_watch_set(list);
        ASSERT_EQ(dirty_ram_xprobe_watch_count(), 1) << list;
        ASSERT_EQ(dirty_ram_xprobe_watch_get(0, &w), 1);
        EXPECT_EQ(w, 16u) << list;
    }
    // Null empties the list, and the variable, still set here, is not read again.
    dirty_ram_xprobe_watch_set(nullptr);
    EXPECT_EQ(dirty_ram_xprobe_watch_count(), 0);
}

TEST_F(Xprobe, ProbeIsOffWithoutAnyRequest)
{
    xprobe_event(0x80010000u, 5, 0, 0x80010010u, 0, 0, 0, 1);
    EXPECT_EQ(g_xprobe_active, 0);
    char buf[2048];
    dirty_ram_xprobe_json(buf, sizeof buf);
    EXPECT_NE(std::strstr(buf, "\"trip_frame\": 4294967295"), nullptr) << buf;
}

// Reports n crossings in the current frame, all with the last argument 1, which gets them into the
// detail list without a watched target.
void cross(uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
        xprobe_event(0x80010000u, 5, 0, 0x80010010u, 0, 0x801FFF00u, 0, 1);
}

TEST_F(Xprobe, FrameTripStopsTheProgram)
{
    dirty_ram_xprobe_arm(100, 0, 0);
    cross(100);
    // A new frame counts from zero; otherwise the next crossing would be the 101st and end the
    // test process.
    s_frame_count = 2;
    cross(100);
    // The limit itself is allowed, so crossing 101 of frame 2 trips. It runs in a child process,
    // which leaves the test alive.
    EXPECT_EXIT(cross(1), ::testing::ExitedWithCode(1),
                "xprobe: interp<->compiled boundary onset trip \\(per-frame crossings/host-stack over armed threshold");
}

TEST_F(Xprobe, FramesBelowTheWarmupNeverTrip)
{
    dirty_ram_xprobe_arm(100, 0, 5);
    s_frame_count = 4;
    cross(150);
    SUCCEED() << "still running";
    // Frame 5 is the first past the warm-up, and the 150 crossings of frame 4 do not carry over:
    // 100 pass and the next one trips.
    s_frame_count = 5;
    cross(100);
    EXPECT_EXIT(cross(1), ::testing::ExitedWithCode(1), "xprobe: interp<->compiled");
}

TEST_F(Xprobe, ReportsAddTheOpenFrameEachTime)
{
    // A watch list alone switches the probe on; nothing is armed here.
    setenv("PSX_XPROBE_WATCH", "0x8001A954", 1);
    s_frame_count = 7;
    cross(3);
    xprobe_event(0x80010020u, 0, 0, 0x8001A954u, 0, 0x801FFF00u, 0x80010028u, 0); // watched, not forced
    xprobe_event(0x80010030u, 0, 0, 0x80020000u, 0, 0x801FFF00u, 0x80010038u, 0); // neither
    s_frame_count = 8;
    cross(2);
    JsonChecks json(test_dir());
    std::string first, second;
    for (std::string *out : {&first, &second}) {
        char buf[16384];
        const int32_t n = dirty_ram_xprobe_json(buf, sizeof buf);
        ASSERT_EQ(size_t(n), std::strlen(buf));
        *out = std::string(buf, size_t(n));
    }
    // Frame 7 has 3 + 1 + 1 = 5 crossings, but the event that is neither forced nor watched gets
    // no detail entry, leaving 4 + 2 = 6.
    json.add("first", first,
             "d['trip_frame'] == 8 and [x['f'] for x in d['summary']] == [7, 8] and d['summary'][0]['cr'] == 5 and "
             "d['summary'][0]['a954'] == 1 and [x['tgt'] for x in d['watched']] == ['0x8001A954'] and "
             "len(d['detail']) == 6 and d['detail'][0]['op'] == 'BR' and d['detail'][0]['imk'] == '0x0'");
    // Each report appends a summary of the still open frame 8, so the second one lists it twice.
    json.add("second", second, "[x['f'] for x in d['summary']] == [7, 8, 8]");
    char small[300];
    // When the buffer is too short, the result is the length actually written, at most 299 here,
    // not the length needed.
    const int32_t n = dirty_ram_xprobe_json(small, sizeof small);
    EXPECT_LE(n, int32_t(sizeof small) - 1);
    EXPECT_EQ(size_t(n), std::strlen(small));
    EXPECT_EQ(json.run(), "");
}

TEST_F(Xprobe, EntryCountersPerFrame)
{
    s_frame_count = 3;
    xprobe_count_entry(1);
    xprobe_count_entry(1);
    // The frame change moves frame 3's count of 2 into the history; frame 4's stays open as the
    // current count.
    s_frame_count = 4;
    xprobe_count_entry(1);
    // The argument picks the counter: 1 is the dispatch of 8001A954, 0 its interpreter re-entry.
    xprobe_count_entry(0);
    EXPECT_EQ(g_site_dd954.max_per_frame, 2u);
    EXPECT_EQ(g_site_dd954.cur_frame, 4u);
    char buf[4096];
    const int32_t n = dirty_ram_re954_json(buf, sizeof buf);
    ASSERT_EQ(size_t(n), std::strlen(buf));
    std::string text(buf, size_t(n));
    ASSERT_GE(text.size(), 2u);
    text = "{" + text.substr(0, text.size() - 2) + "}"; // three members, each followed by ",\n"
    JsonChecks json(test_dir());
    // The cycle value is compared with itself because only its presence matters; a counter never
    // hit keeps frame 4294967295.
    json.add("re954", text,
             "d['dispatch_8001A954']['history'] == [{'f': 3, 'n': 2, 'cyc': d['dispatch_8001A954']['history'][0]['cyc']}]"
             " and d['dispatch_8001A954']['cur_count'] == 1 and d['reentry_interp_8001A954']['cur_frame'] == 4 and "
             "d['dispatch_80046264']['cur_frame'] == 4294967295");
    EXPECT_EQ(json.run(), "");
}

} // namespace

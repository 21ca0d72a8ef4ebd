// The trace recorders' commands run as the server runs them (debug_server_run_line), without a
// guest: the range-list parser, the ring registry's arming, the write-trace range table, the cycle
// watch and PC-probe arming, the I/O read ranges, the capture freeze and the empty rings' replies.
// Every reply must parse as JSON (the same library the server reads requests with).
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "debug/debug_server.h"
#include "debug/diag_rings.h"
#include "debug/rings.h"
#include "runtime/core/machine.h"

namespace {

// Text that is not JSON makes parse throw, which fails the calling test, so each command sent
// through here also has its reply's syntax checked.
nlohmann::json run(const std::string &line)
{
    std::string reply;
    debug_server_run_line(line, reply);
    EXPECT_FALSE(reply.empty()) << line;
    return nlohmann::json::parse(reply);
}

class TraceCommands : public ::testing::Test {
protected:
    // Runs once for the suite, so the recorders' state carries over from test to test. That is why
    // the tests disarm the rings they used.
    static void SetUpTestSuite()
    {
        debug_recorders_init();
        int32_t n = 0;
        const DiagRing *rings = debug_diag_rings(&n);
        diag_rings_register(rings, n);
    }
};

// A plain TEST, since the parser works on its arguments alone and needs no recorders set up.
TEST(TraceRanges, ParserCases)
{
    struct Case {
        const char *text;
        // The result is the number of ranges parsed, -1 for malformed text or -2 when the ranges
        // exceed the capacity.
        int32_t capacity, result;
    };
    const Case cases[] = {
        {"0x100,0x200;0x300,0x400", 4, 2}, // two ranges
        {"0x100,0x200;0x300,0x400", 1, -2}, // more than the capacity
        {"0x100,0x200;", 4, -1},            // a separator promising a range
        {"", 4, 0},
        {"   ", 4, 0},
        {"0x200,0x100", 4, -1},             // lo not below hi
        {"-1,0x10", 4, -1},                 // a minus sign
        {"0x100 0x200", 4, -1},             // no comma
        {"0x80000100,0xA0000200", 4, 1},    // both masked to physical
        {"0x1FFFFFFFF,0x2", 4, -1},         // out of range
    };
    for (const Case &c : cases) {
        TraceRange out[4] = {};
        EXPECT_EQ(psx_debug_parse_trace_ranges(c.text, out, c.capacity), c.result) << c.text;
    }
    // Blanks around the numbers are accepted, and both bounds lose their segment bits: 0x80000100
    // becomes 0x100 and 0xA0000200 becomes 0x200.
    TraceRange out[2] = {};
    ASSERT_EQ(psx_debug_parse_trace_ranges(" 0x80000100 , 0xA0000200 ", out, 2), 1);
    EXPECT_EQ(out[0].lo, 0x100u);
    EXPECT_EQ(out[0].hi, 0x200u);
}

TEST_F(TraceCommands, RegistryArmsAndFrees)
{
    nlohmann::json r = run(R"({"cmd":"diag_rings","id":3})");
    EXPECT_EQ(r["id"], 3);
    // The total covers the whole registry, so a ring left armed by an earlier test would show up
    // here.
    EXPECT_EQ(r["bytes"], 0) << "nothing armed";
    r = run(R"({"cmd":"diag_rings","op":"arm","name":"event"})");
    ASSERT_TRUE(r["ok"].get<bool>()) << r;
    const uint64_t bytes = r["bytes"];
    // Testing for a multiple of the record count leaves the size of one record free to change.
    EXPECT_TRUE(bytes > 0 && bytes % 65536 == 0) << "the event ring's 65,536 records: " << bytes;
    r = run(R"({"cmd":"event_ring_tail","n":5000})");
    EXPECT_EQ(r["ring"]["total"], 0);
    EXPECT_TRUE(r["ring"]["events"].empty());
    r = run(R"({"cmd":"diag_rings","op":"disarm","name":"event"})");
    EXPECT_EQ(r["bytes"], 0);
    r = run(R"({"cmd":"diag_rings","op":"squash"})");
    EXPECT_EQ(r["error"], "op must be list|arm|disarm");
    // With its storage gone the ring reports an error, whereas the armed but empty ring above gave
    // a valid reply with no events.
    r = run(R"({"cmd":"event_ring_dump"})");
    EXPECT_EQ(r["error"], "event ring not initialized");
}

TEST_F(TraceCommands, WriteTraceRangeTable)
{
    nlohmann::json r = run(R"({"cmd":"wtrace_ranges"})");
    ASSERT_EQ(r["count"], 22) << "the default ranges";
    // Slots count from 0, so the first range added after the 22 defaults lands in slot 22.
    r = run(R"({"cmd":"wtrace_add","lo":"0x80010000","hi":"0x80020000"})");
    EXPECT_EQ(r["slot"], 22);
    EXPECT_EQ(r["lo"], "0x00010000") << "stored physical";
    r = run(R"({"cmd":"wtrace_del","slot":0})");
    EXPECT_TRUE(r["ok"].get<bool>());
    r = run(R"({"cmd":"wtrace_ranges"})");
    EXPECT_EQ(r["count"], 22);
    EXPECT_EQ(r["ranges"][0]["lo"], "0x00079DF0") << "the later slots move down";
    // Deleting slot 0 left 22 of the 23 ranges, in slots 0 to 21, so slot 22 is now one past the
    // end.
    EXPECT_EQ(run(R"({"cmd":"wtrace_del","slot":22})")["error"], "invalid slot");
    EXPECT_EQ(run(R"({"cmd":"wtrace_add","lo":"10"})")["error"], "missing hi");
    // This command replaces the whole table instead of adding to it: the 22 ranges are gone
    // afterwards, and equal bounds put nothing in their place, though the reply is still ok.
    r = run(R"({"cmd":"wtrace_range","lo":"0x500","hi":"0x500"})");
    EXPECT_TRUE(r["ok"].get<bool>());
    EXPECT_EQ(run(R"({"cmd":"wtrace_stats"})")["ranges"], 0) << "equal bounds leave no range";
    run(R"({"cmd":"wtrace_disarm_all"})");
    // The same range is sent each time, which shows that duplicates are not merged: each takes a
    // slot of its own, 0 to 63, until the table is full.
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(run(R"({"cmd":"wtrace_add","lo":"0x100","hi":"0x200"})")["slot"], i);
    EXPECT_FALSE(run(R"({"cmd":"wtrace_add","lo":"0x100","hi":"0x200"})")["ok"].get<bool>()) << "64 ranges";
    r = run(R"({"cmd":"wtrace_dump","count":5000})");
    EXPECT_EQ(r["total"], 0);
    EXPECT_EQ(r["emitted"], 0);
    // No arm command was sent in this test, yet the dump above found its storage ready. After the
    // disarm the same command answers with an error.
    run(R"({"cmd":"diag_rings","op":"disarm","name":"wtrace"})");
    EXPECT_EQ(run(R"({"cmd":"wtrace_dump"})")["error"], "trace not initialized");
}

TEST_F(TraceCommands, WatchSlots)
{
    // As with the write-trace ranges, one address may fill several slots; eight identical watches
    // use up the table.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(run(R"({"cmd":"watch","addr":"0x80001000"})")["slot"], i);
    EXPECT_EQ(run(R"({"cmd":"watch","addr":"0x80001000"})")["error"], "all watchpoint slots full (max 8)");
    EXPECT_TRUE(run(R"({"cmd":"unwatch","addr":"0x80001000"})")["ok"].get<bool>());
    EXPECT_EQ(run(R"({"cmd":"unwatch","addr":"0x80002000"})")["error"], "watchpoint not found");
    EXPECT_EQ(run(R"({"cmd":"watch"})")["error"], "missing addr");
}

TEST_F(TraceCommands, CycleWatchAndProbes)
{
    // Hit counts are clamped to 1..1024: n 0 becomes 1 here and 5000 becomes 1024 below. Without
    // an end address, region stays 0.
    nlohmann::json r = run(R"({"cmd":"cyc_watch","pc":"0x80079D44","n":0})");
    EXPECT_EQ(r["anchor"], "0x80079D44");
    EXPECT_EQ(r["anchor_phys"], "0x00079D44");
    EXPECT_EQ(r["region"], 0);
    EXPECT_EQ(r["max_hits"], 1);
    EXPECT_EQ(g_debug_cyc_observe_on, 1) << "the block hook is on while the watch is armed";
    EXPECT_EQ(run(R"({"cmd":"cyc_watch","pc":"0x100","end":"0x80000200","n":5000})")["max_hits"], 1024);
    EXPECT_EQ(run(R"({"cmd":"cyc_watch_dump"})")["entries"].size(), 0u);
    run(R"({"cmd":"cyc_watch_clear"})");
    // The PC probes use this same hook flag, so it has to be off here for the check after
    // pc_probe_clear to mean something.
    EXPECT_EQ(g_debug_cyc_observe_on, 0);
    EXPECT_EQ(run(R"({"cmd":"cyc_watch"})")["error"], "cyc_watch requires pc");

    EXPECT_EQ(run(R"({"cmd":"pc_probe_arm"})")["error"], "pc_probe_arm needs pcs=... and/or vorn_intro=1..5");
    EXPECT_EQ(run(R"({"cmd":"pc_probe_dump"})")["armed"], 0);
    r = run(R"({"cmd":"pc_probe_arm","vorn_intro":7})");
    EXPECT_EQ(r["n_pcs"], 9) << "any other number selects the default list";
    EXPECT_EQ(r["vorn_intro"], 7);
    // Commas and blanks both separate addresses. Of the four given, 0x80044DA4 is a duplicate, and
    // 0 and 0x80000000 are both physical zero, so only 0x80068DDC is added: 9 + 1 = 10, in the
    // last slot, 9. The sample count of 100 is cut to 64.
    r = run(R"({"cmd":"pc_probe_arm","vorn_intro":4,"pcs":"0x80044DA4,0x80068DDC 0 0x80000000","n":100})");
    EXPECT_EQ(r["n_pcs"], 10) << "0x44DA4 is already there; zero addresses are skipped";
    EXPECT_EQ(r["sample_max"], 64);
    r = run(R"({"cmd":"pc_probe_dump"})");
    EXPECT_EQ(r["slots"][9]["pc"], "0x00068DDC");
    run(R"({"cmd":"pc_probe_clear"})");
    EXPECT_EQ(g_debug_cyc_observe_on, 0);
}

TEST_F(TraceCommands, ReadRangesAndFreeze)
{
    nlohmann::json r = run(R"({"cmd":"rtrace_ranges"})");
    EXPECT_EQ(r["count"], 2) << "two default read ranges";
    // Two defaults and these six fill the table's eight slots, which the next check depends on.
    for (int i = 2; i < 8; ++i)
        EXPECT_EQ(run(R"({"cmd":"rtrace_arm","lo":"0x1F801040","hi":"0x1F801050"})")["slot"], i);
    EXPECT_EQ(run(R"({"cmd":"rtrace_arm"})")["error"], "max ranges reached") << "the full check comes first";
    EXPECT_EQ(run(R"({"cmd":"capture_freeze","frame":0})")["frozen"], 0);
    // The 0 expected here was set by the command before, so the two must stay in this order.
    r = run(R"({"cmd":"capture_freeze","frame":-4})");
    EXPECT_EQ(r["freeze_frame"], 0) << "a negative frame leaves it";
    run(R"({"cmd":"diag_rings","op":"disarm","name":"rtrace"})");
}

TEST_F(TraceCommands, EmptyRings)
{
    run(R"({"cmd":"diag_rings","op":"arm","name":"starvation"})");
    nlohmann::json r = run(R"({"cmd":"starv_ring","count":0})");
    EXPECT_EQ(r["returned"], 0);
    EXPECT_TRUE(r["entries"].empty());
    // Neither gcp_ring nor latency is armed first; with nothing recorded they still send a full
    // reply with zeros and empty lists.
    r = run(R"({"cmd":"gcp_ring"})");
    EXPECT_EQ(r["capacity"], 524288);
    EXPECT_EQ(r["oldest_frame"], 0);
    r = run(R"({"cmd":"latency","raw":1,"count":5})");
    EXPECT_EQ(r["summary"]["frame_period"]["n"], 0);
    EXPECT_TRUE(r["frames"].empty());
    r = run(R"({"cmd":"sreg_trace_find"})");
    EXPECT_EQ(r["error"], "sreg trace not initialized");
    run(R"({"cmd":"diag_rings","op":"arm","name":"sreg"})");
    // Compares the whole object, so an added or missing field fails the test, while the order of
    // the keys does not matter.
    EXPECT_EQ(run(R"({"cmd":"sreg_trace_find","id":4})"),
              nlohmann::json::parse(R"({"id":4,"ok":true,"found":false,"total":0,"entries":[]})"));
    // Frame 0 is given but no path, and the command needs both.
    r = run(R"({"cmd":"present_image_ring_get","frame":0})");
    EXPECT_EQ(r["error"], "need frame or sequence and path");
    r = run(R"({"cmd":"present_image_ring_stats"})");
    EXPECT_EQ(r["capacity"], 600);
    EXPECT_EQ(r["height"], 120);
    run(R"({"cmd":"diag_rings","op":"disarm","name":"sreg"})");
    run(R"({"cmd":"diag_rings","op":"disarm","name":"starvation"})");
    // Proves that both disarms above released their storage, and leaves the registry empty for the
    // next test.
    EXPECT_EQ(run(R"({"cmd":"diag_rings"})")["bytes"], 0);
}

TEST_F(TraceCommands, CallProfileJson)
{
    run(R"({"cmd":"diag_rings","op":"arm","name":"calls"})");
    EXPECT_EQ(g_debug_call_entry_on, 1);
    // The frame counter is a global, so its value is kept here and put back before the test ends.
    const uint32_t f = s_frame_count;
    for (int i = 0; i < 3; ++i)
        debug_server_log_call_entry(0x80010000u + uint32_t(i) * 4);
    // Moving the counter on makes the next entry start a new frame: the three calls before it stay
    // with frame f, and the fourth is the one counted in cur_entries.
    s_frame_count = f + 1;
    debug_server_log_call_entry(0x80020000u);
    nlohmann::json r = run(R"({"cmd":"ce_profile"})");
    ASSERT_EQ(r["ce"]["frames"].size(), 2u) << r;
    EXPECT_EQ(r["ce"]["frames"][0]["f"], f);
    EXPECT_EQ(r["ce"]["frames"][0]["e"], 3) << "the first frame's three entries";
    EXPECT_EQ(r["ce"]["cur_entries"], 1);
    s_frame_count = f;
    run(R"({"cmd":"diag_rings","op":"disarm","name":"calls"})");
    EXPECT_EQ(g_debug_call_entry_on, 0);
}

} // namespace

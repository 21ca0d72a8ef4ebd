// Tests of the load/store shadow and the lockstep compares. A hand-assembled guest function sits in a
// registered text image; its native stand-in (as translated code would) announces its block leader and
// makes its accesses through the bus, in a correct form and in deliberately wrong forms; the interpreter
// re-runs the guest code against the record. Reports are read back by python3's json module.
#include "runtime/core/ls_shadow.h"

#include <gtest/gtest.h>

#include <cstring>

#include "interp_test_support.h"
#include "json_check.h"
#include "runtime/core/interp_call.h"
#include "runtime/core/machine.h"

namespace {

// Runs one six-instruction guest function in native and interpreted form, and checks what the two
// compares and the bare record and replay calls report about it. g_variant picks how the native
// form departs from the guest code. The function tests enter through interp_enter_compiled, which
// runs and replays in one call; the block tests call the native form directly and need a second
// leader to start the replay. The shadow, the frame counter and guest RAM are global, so SetUp
// resets them before each test and table tests call it again for each row.
constexpr uint32_t kFunc = 0x80030000u;
constexpr uint32_t kNested = 0x80030080u;
constexpr uint32_t kData = 0x80040000u;
// Lies outside the registered image, which ends at 0x800300FF. It serves as the value of ra and as
// the address of the next leader in the block tests.
constexpr uint32_t kReturn = 0x80031000u;

// Apart from Good and CallsNested, each value changes one thing in native_func, so a row can
// expect exactly one kind of divergence.
enum class Variant { Good, WriteVal, ReadAddr, WriteAddr, Gpr, Hi, ExtraWrite, NoWrite, CallsNested };
Variant g_variant = Variant::Good;

// Native form of: lw t0, 0(a0); nop; addiu t0, t0, 1; sw t0, 4(a0); jr ra; nop
void native_func(CPUState *c)
{
    // The leader must be announced before the first access, since recording starts from it. It
    // takes the physical address: 0x80030000 is passed as 0x00030000, which is also how the block
    // report prints it.
    ls_at_leader(kFunc & 0x1FFFFFFFu, c);
    uint32_t *r = c->gpr;
    const uint32_t read_at = g_variant == Variant::ReadAddr ? r[4] + 8 : r[4];
    // Covers both the lw and the addiu of the guest code: 41 in memory gives 42 in t0. The load
    // has to come before the store, because the replay meets the recorded accesses in the guest's
    // order.
    r[8] = c->read_word(read_at) + 1;
    // Placed between the load and the store, so the second entry happens while the outer function
    // is still being recorded.
    if (g_variant == Variant::CallsNested)
        interp_enter_compiled(c, kNested);
    const uint32_t write_at = g_variant == Variant::WriteAddr ? r[4] + 8 : r[4] + 4;
    const uint32_t value = g_variant == Variant::WriteVal ? r[8] + 1 : r[8];
    if (g_variant != Variant::NoWrite)
        c->write_word(write_at, value);
    // A third access after the two the guest code makes. The replay never asks for it, so it stays
    // over at the end of the record.
    if (g_variant == Variant::ExtraWrite)
        c->write_word(r[4] + 12, 1);
    // The guest code does not touch t1 or HI, so these two variants leave the memory trace equal
    // and can only be caught by the register compare.
    if (g_variant == Variant::Gpr)
        r[9] = 7;
    if (g_variant == Variant::Hi)
        c->hi = 3;
    c->pc = 0;
}

void native_nested(CPUState *c)
{
    ls_at_leader(kNested & 0x1FFFFFFFu, c);
    c->pc = 0;
}

// The row order matters to g_index, whose entries are row numbers plus one: 1 leads to native_func
// and 2 to native_nested.
const PsxImageRow kRows[] = {{kFunc, 0, 0, 1, native_func}, {kNested, 0, 1, 1, native_nested}};
const PsxCodeRange kRanges[] = {{kFunc, 0x80}, {kNested, 0x80}};
// One slot for each instruction word of the 0x100-byte image, 64 in all. SetUp fills the two slots
// that are function entries: offset 0 is slot 0 and offset 0x80 is slot 32.
uint16_t g_index[0x100 / 4];
const PsxGameImage kImage = {kRows, 2, g_index, 0x30000, 0x100 / 4, kRanges, 2, 0x30000, 0x30100};

class LsShadow : public ::testing::Test {
protected:
    CPUState cpu;
    // Builds the state each compare starts from: code and image registered, 41 at kData, a0
    // pointing to it, and frame 5. Table tests call it again per row, as the native run leaves its
    // stores in RAM and its results in the registers.
    void SetUp() override
    {
        interp_test_reset(cpu);
        ls_shadow_reset();
        g_variant = Variant::Good;
        // The windows are ranges of frame numbers: 1 to 10 includes this frame, while 6 to 10
        // leaves it out.
        s_frame_count = 5;
        g_index[0] = 1;
        g_index[0x80 / 4] = 2;
        const uint32_t code[] = {0x8C880000u, 0, 0x25080001u, 0xAC880004u, 0x03E00008u, 0};
        for (uint32_t i = 0; i < std::size(code); ++i)
            ram_store_word(kFunc + 4 * i, code[i]);
        ram_store_word(kNested, 0x03E00008u);
        ram_store_word(kNested + 4, 0);
        psx_game_image_register(&kImage);
        // Comes after the code words are stored, so the bytes handed over as the text image are
        // the finished function.
        dirty_ram_register_text_image(kFunc, memory_get_ram_ptr() + 0x30000, 0x100);
        ram_store_word(kData, 41);
        cpu.gpr[4] = kData;
        cpu.gpr[29] = 0x801FFF00u;
        cpu.gpr[31] = kReturn;
    }
    void TearDown() override
    {
        ls_shadow_reset();
        psx_game_image_register(nullptr);
    }
    // Checks on the way that the returned length is the string length, without the terminator, so
    // the string built from it holds the complete report.
    std::string func_json()
    {
        char buf[8192];
        const int32_t n = ls_get_func_json(buf, sizeof buf);
        EXPECT_EQ(size_t(n), std::strlen(buf));
        return std::string(buf, size_t(n));
    }
};

// Each row runs the function once through interp_enter_compiled and checks the counters, the
// memory left behind and the JSON report. In the reports interp_expected comes from the replay and
// compiled_actual from the native run: for a wrong store value these are 0x2A and 0x2B.
TEST_F(LsShadow, FunctionCompareKinds)
{
    struct Row {
        const char *name;
        Variant v;
        const char *kind;  // "" = nothing recorded
        const char *check; // python expression over the report d
    };
    const Row rows[] = {
        {"agreeing run", Variant::Good, "", "d['segments_checked'] == 1 and d['found'] == 0"},
        {"store of another value", Variant::WriteVal, "write-val",
         "d['interp_expected'] == '0x0000002A' and d['compiled_actual'] == '0x0000002B' and d['addr'] == '0x80040004'"},
        {"load of another address", Variant::ReadAddr, "read-addr",
         "d['interp_expected'] == '0x80040000' and d['compiled_actual'] == '0x80040008'"},
        {"store to another address", Variant::WriteAddr, "write-addr",
         "d['interp_expected'] == '0x80040004' and d['compiled_actual'] == '0x80040008'"},
        {"a register differs", Variant::Gpr, "gpr",
         "d['reg'] == 9 and d['compiled_actual'] == '0x00000007'"},
        {"HI differs", Variant::Hi, "hi", "d['compiled_actual'] == '0x00000003'"},
        {"native made an extra access", Variant::ExtraWrite, "trace-leftover",
         "d['trace_ops'] == 3 and d['replay_ops'] == 2"},
        {"native made fewer accesses", Variant::NoWrite, "trace-exhausted",
         "d['trace_ops'] == 1 and d['replay_ops'] == 1"},
    };
    // Rows only add their report and expression here; run() after the loop evaluates them together
    // and returns an empty string if they all hold.
    JsonChecks json(test_dir());
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        g_variant = r.v;
        ls_func_set_window(1, 10);
        ASSERT_EQ(interp_enter_compiled(&cpu, kFunc), 1);
        const LsFuncDivergence &d = ls_func_divergence();
        EXPECT_EQ(d.segments_checked, 1u);
        EXPECT_EQ(d.found, r.kind[0] ? 1u : 0u);
        // Works out the word at kData + 4 from what the native form did. NoWrite leaves it zero
        // and WriteAddr stores at kData + 8 instead; WriteVal adds one twice to 41; ReadAddr loads
        // the zero at kData + 8 and adds one; the others store 42.
        const uint32_t stored = r.v == Variant::NoWrite || r.v == Variant::WriteAddr ? 0u
                                : r.v == Variant::WriteVal                           ? 43u
                                : r.v == Variant::ReadAddr                           ? 1u
                                                                                     : 42u;
        EXPECT_EQ(ram_word_at(kData + 4), stored) << "the native run's stores stay; the replay's are swallowed";
        const std::string want_kind = r.kind[0] ? r.kind : "none";
        json.add(r.name, func_json(), "d['kind'] == '" + want_kind + "' and (" + r.check + ")");
        // Recording and replay must both be off once the entry returns, or later bus accesses
        // would still be recorded or answered from the record.
        EXPECT_EQ(g_ls_mode, 0);
        EXPECT_EQ(g_ls_replay_active, 0);
    }
    EXPECT_EQ(json.run(), "");
}

// The record then mixes accesses of two functions, so no verdict may come from it: the run counts
// as skipped, neither as checked nor as a divergence.
TEST_F(LsShadow, NestedEntryWhileArmedIsAConflictNotACompare)
{
    g_variant = Variant::CallsNested;
    ls_func_set_window(1, 10);
    ASSERT_EQ(interp_enter_compiled(&cpu, kFunc), 1);
    const LsFuncDivergence &d = ls_func_divergence();
    EXPECT_EQ(d.skipped_conflict, 2u) << "refused at the nested arming, then the nested finish disarms";
    EXPECT_EQ(d.segments_checked, 0u);
    EXPECT_EQ(d.found, 0u);
}

TEST_F(LsShadow, OutsideTheWindowNothingIsArmed)
{
    ls_func_set_window(6, 10);
    ASSERT_EQ(interp_enter_compiled(&cpu, kFunc), 1);
    EXPECT_EQ(ls_func_divergence().skipped_disabled, 1u);
    EXPECT_EQ(ls_func_divergence().segments_checked, 0u);
}

// Compares single blocks. The first leader starts the record, the native code runs, and the next
// leader ends the block and replays it. The pc in a report is that of the guest instruction that
// disagreed: the sw is the fourth instruction, hence 0x8003000C. A trace entry reads as direction
// and width, address, then value.
TEST_F(LsShadow, BlockCompareKinds)
{
    struct Row {
        const char *name;
        Variant v;
        const char *check; // python expression over the report d
    };
    const Row rows[] = {
        {"agreeing block", Variant::Good, "d['kind'] == 'none' and d['found'] == 0 and d['trace'] == []"},
        {"store of another value", Variant::WriteVal,
         "d['kind'] == 'write-val' and d['interp_expected'] == '0x0000002A' and d['compiled_actual'] == '0x0000002B'"
         " and d['trace'] == ['R4:80040000=00000029', 'W4:80040004=0000002B'] and d['div_idx'] == 2"},
        {"load of another address", Variant::ReadAddr,
         "d['kind'] == 'read-addr' and d['interp_expected'] == '0x80040000' and d['compiled_actual'] == '0x80040008'"
         " and d['pc'] == '0x80030000' and d['div_idx'] == 0"},
        {"store to another address", Variant::WriteAddr,
         "d['kind'] == 'write-addr' and d['interp_expected'] == '0x80040004' and d['compiled_actual'] == '0x80040008'"
         " and d['pc'] == '0x8003000C'"},
    };
    JsonChecks json(test_dir());
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        g_variant = r.v;
        ls_set_window(1, 10);
        native_func(&cpu);
        ls_at_leader(kReturn & 0x1FFFFFFFu, &cpu); // the next leader replays the block
        const LsBlockDivergence &d = ls_block_divergence();
        EXPECT_EQ(d.blocks_checked, 1u);
        char buf[4096];
        const int32_t n = ls_get_diverge_json(buf, sizeof buf);
        ASSERT_EQ(size_t(n), std::strlen(buf));
        // The block address is only checked when a divergence was found, as the agreeing row has
        // none to name.
        json.add(r.name, std::string(buf, size_t(n)),
                 std::string("d['window'] == [1, 10] and d['reg'] == 0 and d['blocks_checked'] == 1") +
                     (d.found ? " and d['block'] == '0x00030000' and " : " and ") + r.check);
        // Frame 5 is outside the window 0 to 0, so the leader call that follows starts no new
        // record. Together with the cleared mode this leaves nothing in progress when the next row
        // calls SetUp.
        ls_set_window(0, 0);
        ls_at_leader(kFunc & 0x1FFFFFFFu, &cpu);
        g_ls_mode = 0;
    }
    EXPECT_EQ(json.run(), "");
}

TEST_F(LsShadow, ShadowReplayAnswersFromTheRecord)
{
    ASSERT_EQ(ls_shadow_record_begin(), 1);
    EXPECT_EQ(ls_shadow_record_begin(), 0) << "one owner at a time";
    EXPECT_EQ(psx_read_word(kData), 41u);
    psx_write_word(kData + 4, 7);
    int32_t entries = 0, saw = 0;
    ASSERT_EQ(ls_shadow_record_end(&entries, &saw), 1);
    EXPECT_EQ(entries, 2);

    // A replay that reads another address gets 0 and reports read-addr; a store of another value to the
    // recorded address is reported and swallowed, and the replay stays in step.
    ram_store_word(kData + 4, 0);
    // Reading kData + 8 where the record holds kData gives kind 1, the read-addr case. Expected is
    // what the replay asked for and actual is what was recorded.
    ASSERT_EQ(ls_shadow_replay_begin(), 1);
    EXPECT_EQ(psx_read_word(kData + 8), 0u);
    int32_t consumed = 0, kind = 0, pc = 0, addr = 0, expected = 0, actual = 0;
    EXPECT_EQ(ls_shadow_replay_end(&consumed, &kind, &pc, &addr, &expected, &actual), 0);
    EXPECT_EQ(kind, 1);
    EXPECT_EQ(uint32_t(expected), kData + 8);
    EXPECT_EQ(uint32_t(actual), kData);

    ASSERT_EQ(ls_shadow_replay_begin(), 1);
    EXPECT_EQ(psx_read_word(kData), 41u);
    psx_write_word(kData + 4, 9);
    EXPECT_EQ(ls_shadow_replay_end(&consumed, &kind, &pc, &addr, &expected, &actual), 0);
    // Both entries count as consumed although the value differed, because the address matched.
    // That is what keeps a replay in step after a wrong value.
    EXPECT_EQ(consumed, 2);
    EXPECT_EQ(kind, 3);
    EXPECT_EQ(expected, 9);
    EXPECT_EQ(actual, 7);
    EXPECT_EQ(ram_word_at(kData + 4), 0u) << "the replay's store was swallowed";

    ASSERT_EQ(ls_shadow_replay_begin(), 1);
    EXPECT_EQ(psx_read_word(kData), 41u);
    psx_write_word(kData + 4, 7);
    // A replay that matches the record returns 1, and the caller may pass null for the details it
    // does not want.
    EXPECT_EQ(ls_shadow_replay_end(&consumed, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
}

TEST_F(LsShadow, OverflowedRecordIsNotReplayable)
{
    ASSERT_EQ(ls_shadow_record_begin(), 1);
    // Makes one read more than the record can hold. The entry count stays at the capacity, and the
    // record is refused for replay because its end is missing.
    for (uint32_t i = 0; i <= kLsTraceCap; ++i)
        (void)psx_read_word(kData);
    int32_t entries = 0;
    EXPECT_EQ(ls_shadow_record_end(&entries, nullptr), 0);
    EXPECT_EQ(uint32_t(entries), kLsTraceCap);
    EXPECT_EQ(ls_shadow_replay_begin(), 0);
}

// Leaves a divergence in both reports so that they are long, then writes them into buffers that
// are mostly too small. With size 40 at most 39 characters may be claimed, the terminator has to
// lie within the 40 bytes, and byte 40 must keep its fill value. Size 0 goes with a null buffer
// and must give 0.
TEST_F(LsShadow, ReportsNeverClaimMoreThanTheyWrote)
{
    g_variant = Variant::WriteVal;
    ls_func_set_window(1, 10);
    ASSERT_EQ(interp_enter_compiled(&cpu, kFunc), 1);
    ls_set_window(1, 10);
    g_variant = Variant::WriteAddr;
    native_func(&cpu);
    ls_at_leader(kReturn & 0x1FFFFFFFu, &cpu);
    for (int32_t size : {0, 1, 2, 40, 64, 200, 400}) {
        for (auto writer : {ls_get_func_json, ls_get_diverge_json}) {
            std::string buf(size_t(size) + 8, '\x7F');
            const int32_t n = writer(size ? buf.data() : nullptr, size);
            EXPECT_GE(n, 0);
            EXPECT_LE(n, size > 0 ? size - 1 : 0) << size;
            if (size > 0) {
                EXPECT_EQ(size_t(n), std::strlen(buf.c_str())) << size;
                EXPECT_EQ(buf[size_t(size)], '\x7F') << "nothing written past the buffer, size " << size;
            }
        }
    }
}

} // namespace

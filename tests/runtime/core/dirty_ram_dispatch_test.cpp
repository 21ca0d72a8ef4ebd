// Dirty-RAM dispatch: choosing the runner, declines, stretch ends (kernel area, unsupported, guard,
// the return address in the running page), native hand-over from a dirty routine, the
// exception-return sentinel; call hand-over and spans.
#include "runtime/core/dirty_ram_dispatch.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "interp_test_support.h"
#include "runtime/core/interp_call.h"
#include "runtime/core/interpreter.h"
#include "runtime/core/machine.h"
#include "runtime/core/traps.h"

namespace {

constexpr uint32_t kNop = 0;
constexpr uint32_t kJrRa = 0x03E00008u;

class DirtyDispatch : public ::testing::Test {
protected:
    CPUState cpu{};
    void SetUp() override { interp_test_reset(cpu); }
    void TearDown() override
    {
        unsetenv("PSX_MIXED_STACK_KB");
        psx_game_image_register(nullptr);
    }

    void code(uint32_t at, std::initializer_list<uint32_t> words, bool mark = true)
    {
        uint32_t a = at;
        for (uint32_t w : words) {
            ram_store_word(a, w);
            a += 4;
        }
        if (mark)
            dirty_ram_mark_executable_range(at & 0x1FFFFFFFu, uint32_t(words.size() * 4));
    }
};

TEST_F(DirtyDispatch, PlausibleWords)
{
    struct Row {
        uint32_t word;
        int32_t ok;
    };
    const Row rows[] = {
        {0, 1},           {0xFFFFFFFFu, 0}, {0xFFFFFFFDu, 0}, {kJrRa, 1},      {0x0000000Eu, 0},
        {0x04100001u, 1}, {0x04020001u, 0}, {0xC0000000u, 1}, {0x44000000u, 0}, {0x48000000u, 1},
    };
    for (const Row &row : rows)
        EXPECT_EQ(dirty_ram_word_looks_decodable(row.word), row.ok) << std::hex << row.word;
}

TEST_F(DirtyDispatch, CleanAddressesMustHoldCode)
{
    code(0x800A0000u, {0xFFFFFFFFu}, false);
    EXPECT_EQ(dirty_ram_dispatch(&cpu, 0x800A0000u, 0), 0) << "unsupported first word above the floor";
    code(0x800A1000u, {kNop, kJrRa, kNop}, false);
    cpu.gpr[31] = 0;
    EXPECT_EQ(dirty_ram_dispatch(&cpu, 0x800A1000u, 0), 1);
    EXPECT_EQ(cpu.pc, 0u);

    g_text_image_lo = 0x30000;
    code(0x80018000u, {kNop, kJrRa, kNop}, false);
    EXPECT_EQ(dirty_ram_dispatch(&cpu, 0x80018000u, 0), 1) << "between 64 KiB and the text start";
    code(0x80040000u, {kNop, kJrRa, kNop}, false);
    const uint64_t before = g_dirty_ram_insns_run;
    EXPECT_EQ(dirty_ram_dispatch(&cpu, 0x80040000u, 0), 0) << "clean, below the floor, outside the text";
    EXPECT_EQ(g_dirty_ram_insns_run, before);
}

TEST_F(DirtyDispatch, KernelAreaReturnsAfterItsFirstTransfer)
{
    code(0x80001000u, {0x08000440u, kNop}); // j 0x80001100
    code(0x80001100u, {kNop, kNop});
    EXPECT_EQ(dirty_ram_dispatch(&cpu, 0x80001000u, 0), 1);
    EXPECT_EQ(cpu.pc, 0x80001100u);
}

TEST_F(DirtyDispatch, UnsupportedFirstOrLater)
{
    code(0x800A2000u, {0x50000000u}); // op 0x14
    cpu.pc = 0x777;
    EXPECT_EQ(dirty_ram_dispatch(&cpu, 0x800A2000u, 0), 0);
    EXPECT_EQ(cpu.pc, 0x777u);
    code(0x800A3000u, {0x24020005u, 0x50000000u}); // addiu v0, zero, 5; then op 0x14
    EXPECT_EQ(dirty_ram_dispatch(&cpu, 0x800A3000u, 0), 1);
    EXPECT_EQ(cpu.pc, 0u);
    EXPECT_EQ(cpu.gpr[2], 5u);
    EXPECT_STREQ(g_dirty_ram_last_unsupported.reason, "primary opcode");
    EXPECT_EQ(g_dirty_ram_last_unsupported.pc, 0x800A3004u);
    EXPECT_EQ(g_dirty_ram_last_unsupported.insns, 1u);
    EXPECT_EQ(g_dirty_ram_unsupported_midblock, 1u);
}

TEST_F(DirtyDispatch, InstructionGuardYields)
{
    code(0x800A4000u, {0x1000FFFFu, kNop}); // b . ; nop
    const uint64_t before = g_dirty_ram_insns_run;
    EXPECT_EQ(dirty_ram_dispatch(&cpu, 0x800A4000u, 0), 1);
    EXPECT_EQ(cpu.pc, 0x800A4000u);
    EXPECT_STREQ(g_dirty_ram_last_unsupported.reason, "instruction guard");
    EXPECT_EQ(g_dirty_ram_guard_yields, 1u);
    EXPECT_GE(g_dirty_ram_insns_run - before, 1000000u);
    EXPECT_LE(g_dirty_pump_max_gap_insns, 4096u);
}

TEST_F(DirtyDispatch, FlowLogRecordsEveryFollowedTransfer)
{
    // A loop whose branch is taken twice and then falls out, a jump into another dirty page, and a
    // return to 0: four followed transfers, each logged with its source, target and the registers
    // after it, in both forms of the interpreter. The log records only while armed.
    ASSERT_TRUE(dirty_ram_logs_arm());
    code(0x800A5000u, {0x24840001u,   // addiu a0, a0, 1
                       0x1485FFFEu,   // bne   a0, a1, 0x800A5000
                       kNop,          //
                       0x08028000u,   // j     0x800A0000
                       kNop});
    code(0x800A0000u, {kJrRa, kNop}); // jr ra (ra = 0 ends the run)
    struct Want {
        uint32_t pc, target, a0;
    };
    const Want want[] = {{0x800A5004u, 0x800A5000u, 1},
                         {0x800A5004u, 0x800A5000u, 2},
                         {0x800A5004u, 0x800A500Cu, 3},
                         {0x800A500Cu, 0x800A0000u, 3}};
    for (const int32_t fast : {0, 1}) {
        SCOPED_TRACE(fast ? "fast form" : "general form");
        g_interp_fast_paths = fast;
        cpu.gpr[4] = 0;
        cpu.gpr[5] = 3;
        cpu.gpr[6] = 0x66u;
        cpu.gpr[7] = 0x77u;
        cpu.gpr[29] = 0x801FFE00u;
        cpu.gpr[31] = 0;
        s_frame_count = 41u + uint32_t(fast);
        const uint64_t first = g_dirty_ram_flow_log_seq;
        EXPECT_EQ(dirty_ram_dispatch(&cpu, 0x800A5000u, 0), 1);
        EXPECT_EQ(cpu.pc, 0u);
        ASSERT_EQ(g_dirty_ram_flow_log_seq - first, 4u);
        for (uint32_t i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            const DirtyRamFlowLogRecord *rec = dirty_ram_flow_log_get(first + i);
            ASSERT_NE(rec, nullptr);
            EXPECT_EQ(rec->seq, first + i);
            EXPECT_EQ(rec->pc, want[i].pc);
            EXPECT_EQ(rec->target, want[i].target);
            EXPECT_EQ(rec->ra, 0u);
            EXPECT_EQ(rec->a0, want[i].a0);
            EXPECT_EQ(rec->a1, 3u);
            EXPECT_EQ(rec->a2, 0x66u);
            EXPECT_EQ(rec->a3, 0x77u);
            EXPECT_EQ(rec->sp, 0x801FFE00u);
            EXPECT_EQ(rec->frame, 41u + uint32_t(fast));
        }
        EXPECT_EQ(dirty_ram_flow_log_get(first + 4), nullptr);
    }
    g_interp_fast_paths = 1;
}

// A stretch ends where execution reaches the dispatch's return address, by falling through or by
// a transfer, even when that address lies in the page the code runs in: the instruction there
// belongs to the caller and must not run. Both interpreter forms; the fast form follows transfers
// within the page inside its straight run and must keep the return address as the run's end after
// them, and must not follow a transfer to it.
TEST_F(DirtyDispatch, StretchEndsAtTheReturnAddressInItsOwnPage)
{
    constexpr uint32_t kMarker = 0x24630001u; // addiu v1, v1, 1: the caller's first instruction
    constexpr uint32_t kJrZero = 0x00000008u; // jr zero: ends the stretch if the caller ran on
    struct Row {
        const char *name;
        uint32_t entry, return_pc;
        uint32_t v0; // what the routine leaves in v0
    };
    const Row rows[] = {
        {"a loop, then falling through to the return address", 0x800A6000u, 0x800A6010u, 7},
        {"a branch forward, then falling through to the return address", 0x800A6100u, 0x800A6118u, 8},
        {"jr ra back to a return address below in the page", 0x800A7100u, 0x800A7000u, 9},
        {"jr ra back to a return address above in the page", 0x800A8000u, 0x800A8100u, 9},
        {"jr ra back to a return address in another dirty page", 0x800A9000u, 0x800AA000u, 9},
    };
    // Loop three times, set v0, fall through into the caller.
    code(0x800A6000u, {0x24840001u,   // addiu a0, a0, 1
                       0x1485FFFEu,   // bne   a0, a1, 0x800A6000
                       kNop,          //
                       0x24020007u,   // addiu v0, zero, 7
                       kMarker, kJrZero, kNop});
    // Branch over three words, set v0 in two steps, fall through into the caller.
    code(0x800A6100u, {0x10000003u,   // b     0x800A6110
                       kNop, kMarker, kMarker,
                       0x24020007u,   // addiu v0, zero, 7
                       0x24420001u,   // addiu v0, v0, 1
                       kMarker, kJrZero, kNop});
    // Routines that set v0 and return; the caller's code at their return addresses.
    for (uint32_t routine : {0x800A7100u, 0x800A8000u, 0x800A9000u})
        code(routine, {0x24020009u, kJrRa, kNop}); // addiu v0, zero, 9; jr ra; nop
    for (uint32_t caller : {0x800A7000u, 0x800A8100u, 0x800AA000u})
        code(caller, {kMarker, kJrZero, kNop});
    for (const int32_t fast : {0, 1}) {
        g_interp_fast_paths = fast;
        for (const Row &row : rows) {
            SCOPED_TRACE(testing::Message() << (fast ? "fast form: " : "general form: ") << row.name);
            cpu.gpr[2] = 0;
            cpu.gpr[3] = 0;
            cpu.gpr[4] = 0;
            cpu.gpr[5] = 3;
            cpu.gpr[31] = row.return_pc;
            const uint64_t fast_runs = g_interp_fast_runs;
            EXPECT_EQ(dirty_ram_dispatch(&cpu, row.entry, row.return_pc), 1);
            EXPECT_EQ(cpu.pc, row.return_pc);
            EXPECT_EQ(cpu.gpr[2], row.v0);
            EXPECT_EQ(cpu.gpr[3], 0u) << "the caller's instruction ran inside the stretch";
            if (fast) {
                EXPECT_GT(g_interp_fast_runs, fast_runs) << "the fast form ran";
            }
        }
    }
    g_interp_fast_paths = 1;
}

TEST_F(DirtyDispatch, SentinelResumesAtTheAsyncPc)
{
    g_async_rfe_resume_pc = 0x80012340u;
    EXPECT_EQ(dirty_ram_dispatch(&cpu, 0x80000048u, 0), 1);
    EXPECT_EQ(cpu.pc, 0x80012340u);
    EXPECT_EQ(g_sentinel_reach_dirty, 1u);
    g_async_rfe_resume_pc = 0;
}

int g_native_calls = 0;
void native_fn(CPUState *state)
{
    g_native_calls++;
    state->gpr[2] = 99;
    state->pc = 0;
}
void native_moves_sp(CPUState *state)
{
    state->gpr[29] -= 16;
    state->pc = 0;
}

const PsxImageRow kRows[] = {{0x80040000u, 0, 0, 1, native_fn}, {0x80040040u, 0, 1, 1, native_moves_sp}};
const PsxCodeRange kRanges[] = {{0x80040000u, 0x40}, {0x80040040u, 0x40}};
uint16_t kIndex[0x80 / 4] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
const PsxGameImage kImage = {kRows, 2, kIndex, 0x40000, 0x80 / 4, kRanges, 2, 0x3FF00, 0x40100};

void install_image()
{
    psx_game_image_register(&kImage);
    dirty_ram_register_text_image(0x8003FF00u, memory_get_ram_ptr() + 0x3FF00, 0x200);
}

TEST_F(DirtyDispatch, PristineTextRunsNatively)
{
    install_image();
    g_native_calls = 0;
    const uint64_t before = g_dirty_ram_insns_run;
    EXPECT_EQ(dirty_ram_dispatch(&cpu, 0x80040000u, 0), 1);
    EXPECT_EQ(g_native_calls, 1);
    EXPECT_EQ(g_dirty_ram_insns_run, before);
}

TEST_F(DirtyDispatch, DirtyRoutineFallsThroughIntoTranslatedText)
{
    code(0x8003FFF8u, {0x24030007u, kNop}, false); // addiu v1, zero, 7; nop
    install_image();
    dirty_ram_mark_executable_range(0x3FF00, 0x100);
    g_native_calls = 0;
    EXPECT_EQ(dirty_ram_dispatch(&cpu, 0x8003FFF8u, 0), 1);
    EXPECT_EQ(cpu.gpr[3], 7u);
    EXPECT_EQ(g_native_calls, 1);
    EXPECT_EQ(g_dirty_ram_native_handoffs, 1u);
}

TEST_F(DirtyDispatch, JalHandOverKeepsTheContractOrBails)
{
    install_image();
    cpu.gpr[29] = 0x801FF000u;
    cpu.gpr[31] = 0x800A0008u;
    uint32_t next = 0;
    EXPECT_EQ(interp_jal_handover(&cpu, 0x800A0000u, 0x80040000u, 0, &next), 0);
    EXPECT_EQ(next, 0x800A0008u);
    EXPECT_EQ(cpu.gpr[2], 99u);
    EXPECT_EQ(g_mixed_depth, 0);

    EXPECT_EQ(interp_jal_handover(&cpu, 0x800A0000u, 0x80040040u, 0, &next), 1);
    EXPECT_EQ(g_psx_call_bail, 1);
    EXPECT_EQ(g_psx_bail_first, 1u);
    EXPECT_EQ(cpu.pc, 0x800A0008u) << "the callee's ra";
    g_psx_call_bail = 0;
}

TEST_F(DirtyDispatch, JalrThroughAnotherRegisterIsFollowed)
{
    uint32_t next = 0;
    EXPECT_EQ(interp_jalr_handover(&cpu, 0x800A0000u, 0x80040000u, 5, 0, &next), 1);
    EXPECT_EQ(cpu.pc, 0x80040000u);
}

TEST_F(DirtyDispatch, SpansRefuseBadArgumentsAndStrayJumps)
{
    DirtyRamSpanFailure f{};
    EXPECT_FALSE(dirty_ram_run_span(&cpu, 0x80050000u, 0x80050000u, 100));
    dirty_ram_span_last_failure(&f);
    EXPECT_EQ(f.code, 6u);
    EXPECT_FALSE(dirty_ram_run_span(nullptr, 0x80050000u, 0x80050100u, 100));
    EXPECT_FALSE(dirty_ram_run_span(&cpu, 0x80050000u, 0xA0050100u, 100));

    code(0x80050000u, {0x08018000u, kNop}); // j 0x80060000
    cpu.gpr[31] = 0;
    EXPECT_FALSE(dirty_ram_run_span(&cpu, 0x80050000u, 0x80050100u, 100));
    dirty_ram_span_last_failure(&f);
    EXPECT_EQ(f.code, 2u);
    EXPECT_EQ(f.pc, 0x80060000u);
    uint32_t lo = 1, hi = 1;
    dirty_ram_span_get(&lo, &hi);
    EXPECT_EQ(lo, 0u);
    EXPECT_EQ(hi, 0u);
}

TEST_F(DirtyDispatch, SpanRunsToItsEndWithCallsOutNative)
{
    install_image();
    // jal 0x80040000 (native); addiu v1, v0, 1; then the end.
    code(0x80050000u, {0x0C010000u, kNop, 0x24430001u, kNop});
    EXPECT_TRUE(dirty_ram_run_span(&cpu, 0x80050000u, 0x80050010u, 1000));
    EXPECT_EQ(cpu.gpr[3], 100u);
}

TEST_F(DirtyDispatch, StackGuardLimitHasAFloor)
{
    setenv("PSX_MIXED_STACK_KB", "10", 1);
    interp_call_reset();
    EXPECT_EQ(interp_call_stack_limit_kb(), 64);
}

} // namespace

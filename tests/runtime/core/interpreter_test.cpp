// Interpreter: one instruction at a time on CPUState (ALU results, r0, divide edges (also under the
// scheduler, in the general and the fast form and in delay slots), the kernel load
// delay slot, address errors (and those a branch's delay slot drops), the unsupported report, delay-slot rules, MTC0 software interrupts, the
// scoreboard step after rewritten code, RAM byte-load timing).
#include "runtime/core/interpreter.h"

#include <gtest/gtest.h>

#include <vector>

#include "interp_test_support.h"
#include "runtime/core/cycles.h"

namespace {

constexpr uint32_t kUserPc = 0x80100000u;  // ordinary RAM code
constexpr uint32_t kKernelPc = 0x80002000u; // kernel area: loads have a delay slot

// Encoders for the rows below.
constexpr uint32_t R(uint32_t funct, uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sa = 0)
{
    return (rs << 21) | (rt << 16) | (rd << 11) | (sa << 6) | funct;
}
constexpr uint32_t I(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm)
{
    return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFFu);
}

class Interpreter : public ::testing::Test {
protected:
    CPUState cpu{};
    void SetUp() override
    {
        interp_test_reset(cpu);
        g_unsupported_seen = 0;
    }

    // Places words at pc and runs the first; returns exec's result.
    int32_t run(uint32_t pc, std::initializer_list<uint32_t> words, uint32_t *next = nullptr)
    {
        uint32_t a = pc;
        for (uint32_t w : words) {
            ram_store_word(a, w);
            a += 4;
        }
        uint32_t n = 0;
        const int32_t r = exec_one_fetched(&cpu, pc, *words.begin(), &n);
        if (next)
            *next = n;
        return r;
    }
};

struct AluRow {
    const char *name;
    uint32_t insn;
    uint32_t a; // r1
    uint32_t b; // r2
    uint32_t reg; // register read back
    uint32_t want;
};

TEST_F(Interpreter, AluResults)
{
    const AluRow rows[] = {
        {"ADDU to r0 leaves r0 zero", R(0x21, 1, 2, 0), 5, 6, 0, 0},
        {"ADD wraps without a trap", R(0x20, 1, 2, 3), 0x7FFFFFFF, 1, 3, 0x80000000u},
        {"SUB", R(0x22, 1, 2, 3), 3, 5, 3, 0xFFFFFFFEu},
        {"SLT signed", R(0x2A, 1, 2, 3), 0xFFFFFFFFu, 1, 3, 1},
        {"SLTU unsigned", R(0x2B, 1, 2, 3), 0xFFFFFFFFu, 1, 3, 0},
        {"SRA", R(0x03, 0, 2, 3, 4), 0, 0x80000000u, 3, 0xF8000000u},
        {"SRL", R(0x02, 0, 2, 3, 4), 0, 0x80000000u, 3, 0x08000000u},
        {"SLLV uses rs & 31", R(0x04, 1, 2, 3), 33, 1, 3, 2},
        {"SRAV", R(0x07, 1, 2, 3), 31, 0x80000000u, 3, 0xFFFFFFFFu},
        {"NOR", R(0x27, 1, 2, 3), 0xF0F0F0F0u, 0x0F0F0000u, 3, 0x00000F0Fu},
        {"ADDI wraps without a trap", I(0x08, 1, 3, 1), 0x7FFFFFFF, 0, 3, 0x80000000u},
        {"ADDIU negative", I(0x09, 1, 3, 0xFFFF), 0, 0, 3, 0xFFFFFFFFu},
        {"SLTI signed imm", I(0x0A, 1, 3, 0xFFFF), 0xFFFFFFFEu, 0, 3, 1},
        {"SLTIU sign-extended imm compared unsigned", I(0x0B, 1, 3, 0xFFFF), 5, 0, 3, 1},
        {"ANDI zero-extends", I(0x0C, 1, 3, 0x8001), 0xFFFFFFFFu, 0, 3, 0x8001},
        {"ORI", I(0x0D, 1, 3, 0x00F0), 0x0F00, 0, 3, 0x0FF0},
        {"XORI", I(0x0E, 1, 3, 0xFFFF), 0x12345678, 0, 3, 0x1234A987},
        {"LUI", I(0x0F, 0, 3, 0x8001), 0, 0, 3, 0x80010000u},
        {"reserved SPECIAL funct does nothing", R(0x01, 1, 2, 3), 1, 2, 3, 0xABCD},
    };
    for (const AluRow &row : rows) {
        SCOPED_TRACE(row.name);
        cpu.gpr[1] = row.a;
        cpu.gpr[2] = row.b;
        cpu.gpr[3] = 0xABCD;
        uint32_t next = 0;
        EXPECT_EQ(run(kUserPc, {row.insn}, &next), 0);
        EXPECT_EQ(cpu.gpr[row.reg], row.want);
        EXPECT_EQ(cpu.gpr[0], 0u);
        EXPECT_EQ(next, kUserPc + 4);
        EXPECT_EQ(g_unsupported_seen, 0);
    }
}

struct DivRow {
    const char *name;
    uint32_t funct;
    uint32_t a, b, lo, hi;
};

// The roads an instruction of the multiply/divide unit runs on: one step of the interpreter, and a
// program in RAM under the scheduler in the general form and in the fast form, on its own and in a
// taken branch's delay slot.
enum class MulDivRoad { kStep, kGeneral, kFast, kGeneralSlot, kFastSlot };

const char *road_name(MulDivRoad r)
{
    switch (r) {
    case MulDivRoad::kStep: return "one step";
    case MulDivRoad::kGeneral: return "general form";
    case MulDivRoad::kFast: return "fast form";
    case MulDivRoad::kGeneralSlot: return "general form, delay slot";
    case MulDivRoad::kFastSlot: return "fast form, delay slot";
    }
    return "";
}

// Results by the R3000A's documented rules: a quotient truncated toward zero and a remainder of the
// dividend's sign; DIV by 0 gives LO -1 for a dividend >= 0 and +1 for a negative one, HI the
// dividend; DIV 0x80000000 / -1 gives LO 0x80000000, HI 0; DIVU by 0 gives LO 0xFFFFFFFF, HI the
// dividend. No case traps.
TEST_F(Interpreter, DivideEdges)
{
    const DivRow rows[] = {
        {"DIV 5 / 0", 0x1A, 5, 0, 0xFFFFFFFFu, 5},
        {"DIV 0x7FFFFFFF / 0", 0x1A, 0x7FFFFFFFu, 0, 0xFFFFFFFFu, 0x7FFFFFFFu},
        {"DIV 0 / 0", 0x1A, 0, 0, 0xFFFFFFFFu, 0},
        {"DIV -5 / 0", 0x1A, 0xFFFFFFFBu, 0, 1, 0xFFFFFFFBu},
        {"DIV -1 / 0", 0x1A, 0xFFFFFFFFu, 0, 1, 0xFFFFFFFFu},
        {"DIV 0x80000000 / 0", 0x1A, 0x80000000u, 0, 1, 0x80000000u},
        {"DIV 0x80000000 / -1", 0x1A, 0x80000000u, 0xFFFFFFFFu, 0x80000000u, 0},
        {"DIV 0x80000001 / -1", 0x1A, 0x80000001u, 0xFFFFFFFFu, 0x7FFFFFFFu, 0},
        {"DIV 0x7FFFFFFF / -1", 0x1A, 0x7FFFFFFFu, 0xFFFFFFFFu, 0x80000001u, 0},
        {"DIV 0x80000000 / 1", 0x1A, 0x80000000u, 1, 0x80000000u, 0},
        {"DIV 0x80000000 / 2", 0x1A, 0x80000000u, 2, 0xC0000000u, 0},
        {"DIV -7 / 2 truncates", 0x1A, 0xFFFFFFF9u, 2, 0xFFFFFFFDu, 0xFFFFFFFFu},
        {"DIV 7 / -2", 0x1A, 7, 0xFFFFFFFEu, 0xFFFFFFFDu, 1},
        {"DIV -7 / -2", 0x1A, 0xFFFFFFF9u, 0xFFFFFFFEu, 3, 0xFFFFFFFFu},
        {"DIV 0x80000000 / 3", 0x1A, 0x80000000u, 3, 0xD5555556u, 0xFFFFFFFEu},
        {"DIVU by 0", 0x1B, 7, 0, 0xFFFFFFFFu, 7},
        {"DIVU 0 / 0", 0x1B, 0, 0, 0xFFFFFFFFu, 0},
        {"DIVU 0x80000000 / 0", 0x1B, 0x80000000u, 0, 0xFFFFFFFFu, 0x80000000u},
        {"DIVU 0xFFFFFFFF / 0", 0x1B, 0xFFFFFFFFu, 0, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {"DIVU 0x80000000 / 0xFFFFFFFF", 0x1B, 0x80000000u, 0xFFFFFFFFu, 0, 0x80000000u},
        {"DIVU 0xFFFFFFF9 / 2", 0x1B, 0xFFFFFFF9u, 2, 0x7FFFFFFCu, 1},
        {"DIVU", 0x1B, 0xFFFFFFFFu, 16, 0x0FFFFFFFu, 15},
        {"MULT negative", 0x18, 0xFFFFFFF9u, 0x10000001u, 0x8FFFFFF9u, 0xFFFFFFFFu},
        {"MULTU", 0x19, 0xFFFFFFFFu, 0xFFFFFFFFu, 1, 0xFFFFFFFEu},
    };
    constexpr uint32_t kBase = 0x80040000u;
    for (const MulDivRoad road : {MulDivRoad::kStep, MulDivRoad::kGeneral, MulDivRoad::kFast,
                                  MulDivRoad::kGeneralSlot, MulDivRoad::kFastSlot})
        for (const DivRow &row : rows) {
            SCOPED_TRACE(row.name);
            SCOPED_TRACE(road_name(road));
            interp_test_reset(cpu);
            g_unsupported_seen = 0;
            if (road == MulDivRoad::kStep) {
                cpu.gpr[1] = row.a;
                cpu.gpr[2] = row.b;
                run(kUserPc, {R(row.funct, 1, 2, 0)});
                EXPECT_EQ(cpu.lo, row.lo);
                EXPECT_EQ(cpu.hi, row.hi);
                continue;
            }
            // r1 = a, r2 = b, the instruction (after a taken branch in its slot), r3 = LO, r4 = HI,
            // back to the top-level return.
            const bool slot = road == MulDivRoad::kGeneralSlot || road == MulDivRoad::kFastSlot;
            const bool fast = road == MulDivRoad::kFast || road == MulDivRoad::kFastSlot;
            std::vector<uint32_t> words = {I(0x0F, 0, 1, row.a >> 16), I(0x0D, 1, 1, row.a), I(0x0F, 0, 2, row.b >> 16),
                                           I(0x0D, 2, 2, row.b)};
            if (slot)
                words.insert(words.end(), {I(0x04, 0, 0, 2), R(row.funct, 1, 2, 0), I(0x09, 0, 3, 0xBAD)});
            else
                words.push_back(R(row.funct, 1, 2, 0));
            words.insert(words.end(), {R(0x12, 0, 0, 3), R(0x10, 0, 0, 4), R(0x08, 31, 0, 0), 0});
            for (uint32_t i = 0; i < words.size(); ++i)
                ram_store_word(kBase + 4 * i, words[i]);
            dirty_ram_mark_executable_range(kBase & 0x1FFFFFFFu, uint32_t(4 * words.size()));
            cpu.pc = kBase;
            cpu.gpr[29] = 0x801FFF00u;
            cpu.gpr[31] = 0;
            g_interp_fast_paths = fast ? 1 : 0;
            const uint64_t fast_runs = g_interp_fast_runs;
            psx_scheduler_run(&cpu);
            g_interp_fast_paths = 1;
            EXPECT_EQ(g_interp_fast_runs > fast_runs, fast) << "the road the program took";
            EXPECT_EQ(g_unsupported_seen, 0);
            EXPECT_EQ(cpu.gpr[3], row.lo) << "LO";
            EXPECT_EQ(cpu.gpr[4], row.hi) << "HI";
        }
}

TEST_F(Interpreter, KernelLoadDelaySlot)
{
    ram_store_word(0x80003000u, 0x11223344u);
    cpu.gpr[4] = 0x80003000u;
    cpu.gpr[2] = 7;
    const uint32_t pc = kKernelPc;
    ram_store_word(pc, I(0x23, 4, 2, 0));      // lw r2, 0(r4)
    ram_store_word(pc + 4, R(0x21, 2, 0, 3));  // addu r3, r2, r0
    ram_store_word(pc + 8, R(0x21, 2, 0, 5));  // addu r5, r2, r0
    uint32_t next;
    exec_one_fetched(&cpu, pc, fetch_word(pc), &next);
    EXPECT_EQ(cpu.gpr[2], 7u) << "held back";
    exec_one_fetched(&cpu, pc + 4, fetch_word(pc + 4), &next);
    EXPECT_EQ(cpu.gpr[3], 7u) << "the delay slot sees the old value";
    exec_one_fetched(&cpu, pc + 8, fetch_word(pc + 8), &next);
    EXPECT_EQ(cpu.gpr[5], 0x11223344u) << "the next instruction sees the loaded value";
    EXPECT_EQ(dirty_ram_ld_delay_armed(), 0);

    // LW then LWL of the same register merges into the loaded value.
    cpu.gpr[2] = 0;
    ram_store_word(0x80003004u, 0x88776655u);
    ram_store_word(pc, I(0x23, 4, 2, 0));  // lw r2, 0(r4)
    ram_store_word(pc + 4, I(0x22, 4, 2, 5)); // lwl r2, 5(r4)
    exec_one_fetched(&cpu, pc, fetch_word(pc), &next);
    exec_one_fetched(&cpu, pc + 4, fetch_word(pc + 4), &next);
    dirty_ram_ld_delay_flush(cpu.gpr);
    EXPECT_EQ(cpu.gpr[2], 0x66553344u);

    // A load of the value the register already holds holds nothing.
    cpu.gpr[2] = 0x11223344u;
    exec_one_fetched(&cpu, pc, I(0x23, 4, 2, 0), &next);
    EXPECT_EQ(dirty_ram_ld_delay_armed(), 0);

    // Outside kernel code a load is visible at once, and a load into r0 leaves it 0.
    run(kUserPc, {I(0x23, 4, 6, 0)});
    EXPECT_EQ(cpu.gpr[6], 0x11223344u);
    run(kUserPc, {I(0x23, 4, 0, 0)});
    EXPECT_EQ(cpu.gpr[0], 0u);
}

TEST_F(Interpreter, LoadDelayCheckpointRoundTrip)
{
    ram_store_word(0x80003000u, 42);
    cpu.gpr[4] = 0x80003000u;
    uint32_t next;
    exec_one_fetched(&cpu, kKernelPc, I(0x23, 4, 2, 0), &next);
    DirtyRamLdDelayRecord rec{};
    dirty_ram_ld_delay_save(&rec);
    EXPECT_EQ(rec.rt, 2u);
    EXPECT_EQ(rec.value, 42u);
    EXPECT_EQ(rec.armed, 1u);
    dirty_ram_ld_delay_discard();
    EXPECT_EQ(dirty_ram_ld_delay_armed(), 0);
    dirty_ram_ld_delay_restore(&rec);
    dirty_ram_ld_delay_flush(cpu.gpr);
    EXPECT_EQ(cpu.gpr[2], 42u);
    dirty_ram_ld_delay_save(nullptr);
    dirty_ram_ld_delay_restore(nullptr);
}

struct FaultRow {
    const char *name;
    uint32_t insn;
    uint32_t r1;
    uint32_t sr;
    uint32_t bad;
    uint32_t code;
    uint32_t vector;
};

TEST_F(Interpreter, AddressErrors)
{
    const FaultRow rows[] = {
        {"JR to a target with low bits 2", R(0x08, 1, 0, 0), 0x80100012u, 0, 0x80100012u, 4, 0x80000080u},
        {"JR with BEV", R(0x08, 1, 0, 0), 0x80100012u, 1u << 22, 0x80100012u, 4, 0xBFC00180u},
        {"JALR misaligned", R(0x09, 1, 0, 31), 0x80100001u, 0, 0x80100001u, 4, 0x80000080u},
        {"LW misaligned", I(0x23, 1, 3, 2), 0x80003000u, 0, 0x80003002u, 4, 0x80000080u},
        {"LH odd", I(0x21, 1, 3, 1), 0x80003000u, 0, 0x80003001u, 4, 0x80000080u},
        {"SW at address & 3 = 2", I(0x2B, 1, 3, 2), 0x80003000u, 0, 0x80003002u, 5, 0x80000080u},
        {"SH odd", I(0x29, 1, 3, 3), 0x80003000u, 0, 0x80003003u, 5, 0x80000080u},
    };
    for (const FaultRow &row : rows) {
        SCOPED_TRACE(row.name);
        cpu.gpr[1] = row.r1;
        cpu.gpr[31] = 0x1234;
        cpu.cop0[12] = row.sr | 0x5u; // IEc and KUp-ish bits move up
        cpu.cop0[13] = 0x80000000u;
        EXPECT_EQ(run(kUserPc, {row.insn, 0}), 1);
        EXPECT_EQ(cpu.cop0[8], row.bad);
        EXPECT_EQ(cpu.cop0[14], kUserPc);
        EXPECT_EQ((cpu.cop0[13] >> 2) & 31u, row.code);
        EXPECT_EQ(cpu.cop0[13] >> 31, 0u);
        EXPECT_EQ(cpu.cop0[12] & 0x3Fu, 0x14u);
        EXPECT_EQ(cpu.pc, row.vector);
        EXPECT_EQ(cpu.gpr[31], 0x1234u) << "JALR writes no link on a fault";
    }
}

// An address error in a branch's delay slot is dropped in favour of the branch's own transfer; no
// handler runs, so SR keeps its mode and interrupt-enable bits (not shifted as on exception entry).
struct SlotFaultRow {
    const char *name;
    uint32_t branch;
    uint32_t slot; // faults on r1
    uint32_t r1;
    uint32_t sr;
    uint32_t pc; // where the branch goes
};

TEST_F(Interpreter, AddressErrorInADelaySlotLeavesSrAsItWas)
{
    const uint32_t ra = 0x80100400u;
    const SlotFaultRow rows[] = {
        {"JR ra, SW misaligned", R(0x08, 31, 0, 0), I(0x2B, 1, 2, 0), 0x80003002u, 0x401u, ra},
        {"JR ra, SW misaligned, BEV set", R(0x08, 31, 0, 0), I(0x2B, 1, 2, 0), 0x80003002u, 0x00400401u, ra},
        {"BEQ taken, LW misaligned", I(0x04, 0, 0, 7), I(0x23, 1, 3, 0), 0x80003001u, 0x401u, kUserPc + 4 + 28},
        {"BNE not taken, LH odd", I(0x05, 0, 0, 7), I(0x21, 1, 3, 0), 0x80003001u, 0x40Du, kUserPc + 8},
        {"J, SH odd", 0x08000000u | ((0x80100800u >> 2) & 0x3FFFFFFu), I(0x29, 1, 2, 0), 0x80003003u, 0x401u,
         0x80100800u},
    };
    for (const SlotFaultRow &row : rows) {
        SCOPED_TRACE(row.name);
        ram_store_word(0x80003000u, 0);
        cpu.gpr[1] = row.r1;
        cpu.gpr[2] = 0xFFFFFFFFu;
        cpu.gpr[3] = 0x5A5Au;
        cpu.gpr[31] = ra;
        cpu.cop0[12] = row.sr;
        EXPECT_EQ(run(kUserPc, {row.branch, row.slot}), 1);
        EXPECT_EQ(cpu.pc, row.pc) << "the branch's own transfer";
        EXPECT_EQ(cpu.cop0[12], row.sr);
        EXPECT_EQ(cpu.gpr[3], 0x5A5Au) << "the faulting load wrote nothing";
        EXPECT_EQ(ram_word_at(0x80003000u), 0u) << "the faulting store wrote nothing";
        EXPECT_EQ(g_unsupported_seen, 0);
    }
}

TEST_F(Interpreter, UnalignedStoresAndLoadsMergeWithoutFaults)
{
    ram_store_word(0x80003000u, 0x44332211u);
    ram_store_word(0x80003004u, 0x88776655u);
    cpu.gpr[1] = 0x80003000u;
    cpu.gpr[2] = 0xAABBCCDDu;
    EXPECT_EQ(run(kUserPc, {I(0x2A, 1, 2, 1)}), 0); // swl r2, 1(r1)
    EXPECT_EQ(ram_word_at(0x80003000u), 0x4433AABBu);
    EXPECT_EQ(run(kUserPc, {I(0x2E, 1, 2, 6)}), 0); // swr r2, 6(r1)
    EXPECT_EQ(ram_word_at(0x80003004u), 0xCCDD6655u);
    cpu.gpr[3] = 0;
    run(kUserPc, {I(0x26, 1, 3, 1)}); // lwr r3, 1(r1)
    EXPECT_EQ(cpu.gpr[3], 0x004433AAu);
    run(kUserPc, {I(0x22, 1, 3, 4)}); // lwl r3, 4(r1): byte 0 into the top
    EXPECT_EQ(cpu.gpr[3], 0x554433AAu);
    EXPECT_EQ(g_unsupported_seen, 0);
}

TEST_F(Interpreter, SignExtendingLoads)
{
    ram_store_word(0x80003000u, 0x8081FF7Fu);
    cpu.gpr[1] = 0x80003000u;
    run(kUserPc, {I(0x20, 1, 3, 0)});
    EXPECT_EQ(cpu.gpr[3], 0x7Fu);
    run(kUserPc, {I(0x20, 1, 3, 1)});
    EXPECT_EQ(cpu.gpr[3], 0xFFFFFFFFu);
    run(kUserPc, {I(0x24, 1, 3, 1)});
    EXPECT_EQ(cpu.gpr[3], 0xFFu);
    run(kUserPc, {I(0x21, 1, 3, 2)});
    EXPECT_EQ(cpu.gpr[3], 0xFFFF8081u);
    run(kUserPc, {I(0x25, 1, 3, 2)});
    EXPECT_EQ(cpu.gpr[3], 0x8081u);
}

TEST_F(Interpreter, UnsupportedReports)
{
    cpu.pc = 0x5555;
    EXPECT_EQ(run(kUserPc, {I(0x14, 0, 0, 1)}), 1); // branch-likely encoding
    EXPECT_EQ(g_unsupported_seen, 1);
    EXPECT_STREQ(g_unsupported_reason, "primary opcode");
    EXPECT_EQ(g_unsupported_pc, kUserPc);
    EXPECT_EQ(cpu.pc, 0x5555u) << "pc left as it was";
    struct Row {
        uint32_t insn;
        const char *reason;
    };
    const Row rows[] = {
        {I(0x01, 0, 0x02, 1), "REGIMM rt"},
        {0x40A00000u, "COP0 op"}, // rs 5
        {0x48A00000u, "COP2 op"},
    };
    for (const Row &row : rows) {
        g_unsupported_seen = 0;
        run(kUserPc, {row.insn});
        EXPECT_EQ(g_unsupported_seen, 1) << row.reason;
        EXPECT_STREQ(g_unsupported_reason, row.reason);
    }
}

TEST_F(Interpreter, ControlTransferInDelaySlotIsReportedAndSkipped)
{
    cpu.gpr[3] = 0;
    EXPECT_EQ(run(kUserPc, {I(0x04, 0, 0, 4), 0x08000000u | ((kUserPc + 0x40) >> 2 & 0x3FFFFFFu)}), 1);
    EXPECT_EQ(g_unsupported_seen, 1);
    EXPECT_STREQ(g_unsupported_reason, "control-transfer in delay slot");
    EXPECT_EQ(g_unsupported_pc, kUserPc + 4);
    EXPECT_EQ(cpu.pc, kUserPc + 4 + 16) << "the branch goes to its own target";
}

TEST_F(Interpreter, BranchesRunTheirDelaySlot)
{
    cpu.gpr[1] = 1;
    cpu.gpr[5] = 0;
    EXPECT_EQ(run(kUserPc, {I(0x05, 1, 0, 8), I(0x09, 5, 5, 3)}), 1); // bne taken; slot addiu
    EXPECT_EQ(cpu.pc, kUserPc + 4 + 32);
    EXPECT_EQ(cpu.gpr[5], 3u);
    EXPECT_EQ(run(kUserPc, {I(0x04, 1, 0, 8), I(0x09, 5, 5, 3)}), 1); // beq not taken
    EXPECT_EQ(cpu.pc, kUserPc + 8);
    EXPECT_EQ(cpu.gpr[5], 6u);
    // BLTZAL not taken still links.
    cpu.gpr[31] = 0;
    run(kUserPc, {I(0x01, 1, 0x10, 8), 0});
    EXPECT_EQ(cpu.gpr[31], kUserPc + 8);
    EXPECT_EQ(cpu.pc, kUserPc + 8);
}

// A RAM handler that counts, clears the software interrupt bits and returns.
void install_sw_irq_handler()
{
    const uint32_t vector[] = {0x3C1A8000u, 0x275A1000u, 0x03400008u, 0};
    const uint32_t handler[] = {0x3C1A8000u, 0x8F5B0F00u, 0, 0x277B0001u, 0xAF5B0F00u,
                                0x40806800u, 0x401A7000u, 0, 0x03400008u, 0x42000010u};
    for (uint32_t i = 0; i < std::size(vector); ++i)
        ram_store_word(0x80000080u + 4 * i, vector[i]);
    for (uint32_t i = 0; i < std::size(handler); ++i)
        ram_store_word(0x80001000u + 4 * i, handler[i]);
    dirty_ram_mark_executable_range(0, 0x2000);
}

TEST_F(Interpreter, Mtc0DeliversPendingSoftwareInterruptOnlyWithIec)
{
    install_sw_irq_handler();
    cpu.cop0[13] = 0x100; // software interrupt 0 pending
    cpu.gpr[1] = 0x100;   // IM0 without IEc
    uint32_t next;
    EXPECT_EQ(exec_one_fetched(&cpu, kUserPc, 0x40816000u, &next), 0); // mtc0 r1, SR
    EXPECT_EQ(ram_word_at(0x80000F00u), 0u);
    cpu.gpr[1] = 0x101; // IM0 and IEc
    exec_one_fetched(&cpu, kUserPc, 0x40816000u, &next);
    EXPECT_EQ(ram_word_at(0x80000F00u), 1u) << "delivered before the next instruction";
}

TEST_F(Interpreter, DebugInterfaceDoesNothing)
{
    interp_init();
    EXPECT_EQ(interp_step(), 0);
    EXPECT_EQ(interp_run(), 0);
    EXPECT_EQ(interp_hit_breakpoint(), 0);
    EXPECT_EQ(uint32_t(interp_break_add(0x80010000u)), 0xFFFFFFFFu);
    EXPECT_EQ(interp_break_remove(0x80010000u), 0);
    interp_break_clear_all();
    interp_trace_enable(1);
    EXPECT_EQ(interp_trace_count(), 0u);
    EXPECT_EQ(interp_trace_get(0), 0u);
}

TEST_F(Interpreter, ScoreboardMaskRoles)
{
    EXPECT_EQ(psx_cyc_dep_res_mask(R(0x21, 1, 2, 3)), (1u << 1) | (1u << 2) | (1u << 3));
    EXPECT_EQ(psx_cyc_dep_res_mask(I(0x0F, 0, 3, 1)), 1u << 3);
    EXPECT_EQ(psx_cyc_dep_res_mask(0x0C000000u), 1u << 31);                     // jal
    EXPECT_EQ(psx_cyc_dep_res_mask(I(0x01, 4, 0x10, 1)), (1u << 4) | (1u << 31)); // bltzal
    EXPECT_EQ(psx_cyc_dep_res_mask(I(0x01, 4, 0x00, 1)), 1u << 4);
    EXPECT_EQ(psx_cyc_dep_res_mask(R(0x00, 0, 0, 0)), 0u); // nop names only r0
}

TEST_F(Interpreter, ScoreboardFollowsARewrittenWordAtTheSamePc)
{
    // The step clears the credit of the registers the word names, also after the word at pc changes.
    cpu.stall[PSX_STALL_CONSULT] = 0;
    cpu.stall[PSX_STALL_PENDING] = PSX_STALL_NONE;
    cpu.stall[5] = 3;
    cpu.stall[6] = 3;
    run(kUserPc, {R(0x21, 5, 0, 7)}); // addu r7, r5, r0
    EXPECT_EQ(cpu.stall[5], 0);
    EXPECT_EQ(cpu.stall[6], 3);
    cpu.stall[5] = 3;
    run(kUserPc, {R(0x21, 6, 0, 7)}); // addu r7, r6, r0 in its place
    EXPECT_EQ(cpu.stall[6], 0);
    EXPECT_EQ(cpu.stall[5], 3);
    run(kUserPc, {0u}); // nop: names only r0
    EXPECT_EQ(cpu.stall[5], 3);
}

struct ByteLoadRow {
    const char *name;
    uint32_t insn;     // LB or LBU of r8 from 0(r4) or 1(r4)
    uint8_t pending;   // register whose load is in its delay slot (32 = none)
    uint8_t consult;   // consulted slot and its credit
    uint8_t credit;
};

TEST_F(Interpreter, RamByteLoadsTimeLikeTheLoadRoutine)
{
    // The interpreter reads main-RAM bytes inline; cycles, scoreboard and value must match
    // psx_cyc_load_byte followed by the sign or zero extension.
    const ByteLoadRow rows[] = {
        {"lb, nothing pending", I(0x20, 4, 8, 1), PSX_STALL_NONE, 0, 0},
        {"lbu, behind another load", I(0x24, 4, 8, 0), 9, 0, 0},
        {"lb, behind a load of the same register", I(0x20, 4, 8, 1), 8, 0, 0},
        {"lbu, consulted credit left", I(0x24, 4, 8, 1), PSX_STALL_NONE, 11, 2},
    };
    constexpr uint32_t kData = 0x80120000u;
    ram_store_word(kData, 0x0000F080u);
    for (const ByteLoadRow &row : rows) {
        SCOPED_TRACE(row.name);
        auto arm = [&](CPUState &c) {
            std::memset(c.stall, 0, sizeof c.stall);
            c.stall[PSX_STALL_RETIRED] = PSX_STALL_NONE;
            c.stall[PSX_STALL_PENDING] = row.pending;
            c.stall[PSX_STALL_CONSULT] = row.consult;
            c.stall[row.consult] = row.credit;
            c.load_latency = 5;
            c.gpr[4] = kData;
        };
        arm(cpu);
        run(kUserPc, {row.insn}); // fills the I-cache line, so the timed run below pays no refill
        arm(cpu);
        uint64_t before = psx_get_cycle_count();
        run(kUserPc, {row.insn});
        const uint64_t interp_cycles = psx_get_cycle_count() - before;

        CPUState ref = cpu;
        arm(ref);
        before = psx_get_cycle_count();
        uint32_t v = psx_cyc_load_byte(&ref, kData + (row.insn & 1u), 8, 1u << 4);
        EXPECT_EQ(psx_get_cycle_count() - before, interp_cycles);
        v = (row.insn >> 26) == 0x20 ? uint32_t(int32_t(int8_t(v))) : (v & 0xFFu);
        EXPECT_EQ(cpu.gpr[8], v);
        EXPECT_EQ(std::memcmp(cpu.stall, ref.stall, sizeof cpu.stall), 0);
        EXPECT_EQ(cpu.load_latency, ref.load_latency);
    }
}

} // namespace

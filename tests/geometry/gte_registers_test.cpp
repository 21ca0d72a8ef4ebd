// GTE registers and command dispatch: the stored form and its transfers, unknown commands, the
// projection hook, the replay sandbox, time charged by a command, and the ordering-table batching.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "geometry/gte.h"
#include "geometry/gte_internal.h"
#include "runtime/core/cycles.h"
#include "runtime/core/muldiv_gte.h"

namespace {

// Bits 0-5 choose the command, 0x01 and 0x30 here. Bit 19 is sf, which shifts the matrix products
// right by 12 so that 0x1000 counts as 1.0.
constexpr uint32_t kRTPS = 0x00080001u; // sf = 1
constexpr uint32_t kRTPT = 0x00080030u;

// Identity rotation, TR = 0, H = 1000, so V0 = (x, y, z) projects to a known screen point.
void simple_camera(CPUState &cpu)
{
    // Control registers 0, 2 and 4 carry RT11, RT22 and RT33 in their low halves. The other matrix
    // terms and TR are not written, so the caller must pass a zeroed state for this to be the
    // identity.
    gte_write_ctrl(&cpu, 0, 0x1000);
    gte_write_ctrl(&cpu, 2, 0x1000);
    gte_write_ctrl(&cpu, 4, 0x1000);
    gte_write_ctrl(&cpu, 26, 1000);
}

TEST(GteRegisters, TransfersKeepTheStoredForm)
{
    struct Row {
        const char *what;
        bool ctrl;
        uint32_t reg, write, want;
    };
    // For a 16-bit register the upper half of the written word is dropped and refilled from bit
    // 15: 0x12348000 keeps 0x8000 and reads back as 0xFFFF8000. LZCR gives 32 because LZCS is
    // still 0. The FLAG summary, bit 31, is derived from other bits: bit 13 takes part in it, bit
    // 12 does not.
    const Row rows[] = {
        {"VZ0 sign-extends", false, 1, 0x12348000u, 0xFFFF8000u},
        {"IR0 sign-extends", false, 8, 0x0000FFFFu, 0xFFFFFFFFu},
        {"OTZ zero-extends", false, 7, 0xFFFF8001u, 0x00008001u},
        {"SZ3 zero-extends", false, 19, 0x1234FFFFu, 0x0000FFFFu},
        {"RGBC keeps the word", false, 6, 0xDEADBEEFu, 0xDEADBEEFu},
        {"RES1 keeps the word", false, 23, 0x12345678u, 0x12345678u},
        {"LZCR ignores writes", false, 31, 0x12345678u, 32},
        {"RT33 sign-extends", true, 4, 0x00018000u, 0xFFFF8000u},
        {"H reads back sign-extended", true, 26, 0x8000u, 0xFFFF8000u},
        {"DQB keeps the word", true, 28, 0x80000001u, 0x80000001u},
        {"FLAG bit 12 alone", true, 31, 0x00001000u, 0x00001000u},
        {"FLAG bit 13 raises the summary", true, 31, 0x00002000u, 0x80002000u},
        {"FLAG drops bits 0-11", true, 31, 0x00000FFFu, 0},
        {"FLAG bit 31 is computed, never written", true, 31, 0x80000000u, 0},
    };
    for (const Row &r : rows) {
        // A fresh state for each row keeps one row's write out of the next, which the LZCR row
        // needs since its answer comes from another register.
        CPUState cpu{};
        if (r.ctrl) {
            gte_write_ctrl(&cpu, r.reg, r.write);
            EXPECT_EQ(gte_read_ctrl(&cpu, r.reg), r.want) << r.what;
        } else {
            gte_write_data(&cpu, r.reg, r.write);
            EXPECT_EQ(gte_read_data(&cpu, r.reg), r.want) << r.what;
        }
    }
}

TEST(GteRegisters, PackedColour)
{
    CPUState cpu{};
    // IRGB holds three 5-bit fields, and each one is multiplied by 128 on its way into IR1-3: 31 *
    // 128 = 0xF80. Reading 28 or 29 packs the IR registers again.
    gte_write_data(&cpu, 28, 0x7FFF);
    for (uint32_t r = 9; r <= 11; ++r)
        EXPECT_EQ(gte_read_data(&cpu, r), 0xF80u) << "IR" << r - 8;
    EXPECT_EQ(gte_read_data(&cpu, 28), 0x7FFFu);
    EXPECT_EQ(gte_read_data(&cpu, 29), 0x7FFFu);

    // Each IR/128 clamped to 0..31: negative gives 0, 3968 and above 31.
    gte_write_data(&cpu, 9, 0xFFFFu);
    // 3968 / 128 is exactly 31, the largest value that needs no clamp, and 0x100 / 128 is 2.
    gte_write_data(&cpu, 10, 3968);
    gte_write_data(&cpu, 11, 0x100);
    EXPECT_EQ(gte_read_data(&cpu, 29), 0u | 31u << 5 | 2u << 10);
    gte_write_data(&cpu, 29, 0); // ORGB ignores writes
    EXPECT_EQ(gte_read_data(&cpu, 29), 0u | 31u << 5 | 2u << 10);
}

TEST(GteRegisters, ScreenFifoPush)
{
    CPUState cpu{};
    // Writes to 12-14 set one FIFO entry in place. Only the write to 15 shifts, dropping 0xA and
    // moving 0xB and 0xC down, while a read of 15 mirrors entry 14.
    gte_write_data(&cpu, 12, 0xA);
    gte_write_data(&cpu, 13, 0xB);
    gte_write_data(&cpu, 14, 0xC);
    EXPECT_EQ(gte_read_data(&cpu, 15), 0xCu);
    gte_write_data(&cpu, 15, 0xD);
    EXPECT_EQ(gte_read_data(&cpu, 12), 0xBu);
    EXPECT_EQ(gte_read_data(&cpu, 13), 0xCu);
    EXPECT_EQ(gte_read_data(&cpu, 14), 0xDu);
    EXPECT_EQ(gte_read_data(&cpu, 15), 0xDu);
}

TEST(GteRegisters, LeadingCount)
{
    // The count covers the leading bits equal to bit 31, ones as well as zeros: 0xFFFF0000 gives
    // 16, and both 0x80000000 and 0x7FFFFFFF give 1 because their second bit already differs.
    const struct {
        uint32_t lzcs, want;
    } rows[] = {{0, 32}, {0xFFFFFFFFu, 32}, {1, 31}, {0xFFFF0000u, 16}, {0x80000000u, 1}, {0x7FFFFFFFu, 1}};
    for (const auto &r : rows) {
        CPUState cpu{};
        gte_write_data(&cpu, 30, r.lzcs);
        EXPECT_EQ(gte_read_data(&cpu, 31), r.want) << std::hex << "LZCS 0x" << r.lzcs;
    }
}

TEST(GteRegisters, NumbersAbove31ReadZeroAndIgnoreWrites)
{
    CPUState cpu{};
    gte_write_data(&cpu, 32, 0x1234);
    gte_write_ctrl(&cpu, 40, 0x1234);
    EXPECT_EQ(gte_read_data(&cpu, 32), 0u);
    EXPECT_EQ(gte_read_ctrl(&cpu, 40), 0u);
    // A number cut to five bits would turn 32 into 0 and 40 into 8, so the raw arrays are searched
    // for a stray write as well.
    for (uint32_t v : cpu.gte_data)
        EXPECT_EQ(v, 0u);
    for (uint32_t v : cpu.gte_ctrl)
        EXPECT_EQ(v, 0u);
}

TEST(GteRegisters, CanonicalizeRewritesRawWords)
{
    // The words go straight into the arrays, past the conversion in gte_write_data, so one call
    // has to narrow them and rebuild the derived registers: 15 from 14, 28 and 29 from IR1 (0x100
    // / 128 = 2), and 31 from LZCS (16 leading zeros).
    CPUState cpu{};
    cpu.gte_data[1] = 0x0001FFFFu;  // VZ0
    cpu.gte_data[7] = 0xFFFF0001u;  // OTZ
    cpu.gte_data[9] = 0x00010100u;  // IR1
    cpu.gte_data[14] = 0x00050006u; // SXY2
    cpu.gte_data[30] = 0x0000FFFFu; // LZCS
    cpu.gte_ctrl[26] = 0x00018000u; // H
    gte_canonicalize_cpu_state(&cpu);
    EXPECT_EQ(cpu.gte_data[1], 0xFFFFFFFFu);
    EXPECT_EQ(cpu.gte_data[7], 1u);
    EXPECT_EQ(cpu.gte_data[9], 0x100u);
    EXPECT_EQ(cpu.gte_data[15], 0x00050006u);
    EXPECT_EQ(cpu.gte_data[28], 2u);
    EXPECT_EQ(cpu.gte_data[29], 2u);
    EXPECT_EQ(cpu.gte_data[31], 16u);
    EXPECT_EQ(cpu.gte_ctrl[26], 0xFFFF8000u);
}

TEST(GteRegisters, WorkingRecordAccessors)
{
    using namespace Velmorath::GTE;
    GTEState s{};
    // 0x7C1F has red and blue at 31 and green at 0, so a swapped or shifted field would show in
    // IR[1] to IR[3].
    gte_mtc2(&s, 28, 0x7C1F);
    EXPECT_EQ(s.IR[1], 0xF80);
    EXPECT_EQ(s.IR[2], 0);
    EXPECT_EQ(s.IR[3], 0xF80);
    EXPECT_EQ(gte_mfc2(&s, 29), 0x7C1Fu);
    gte_mtc2(&s, 15, 0x00020003u);
    EXPECT_EQ(s.SXY[2], 0x00020003u);
    EXPECT_EQ(gte_mfc2(&s, 15), 0x00020003u);
    gte_ctc2(&s, 26, 0x8000);
    // The record holds H as the unsigned value that the division uses; the sign extension appears
    // only when the register is read.
    EXPECT_EQ(s.H, 0x8000);
    EXPECT_EQ(gte_cfc2(&s, 26), 0xFFFF8000u);
}

// An unknown command: one report per command number, no change anywhere, the process goes on.
TEST(GteDispatch, UnknownCommandIsReportedOnceAndDoesNothing)
{
    CPUState cpu{};
    for (uint32_t r = 0; r < 32; ++r) {
        // These raw words break the mirror rules, for example 0xEEEE in register 14 beside 0xFFFF
        // in 15. Even a harmless-looking rewrite on the unknown path would therefore fail the
        // comparisons below.
        cpu.gte_data[r] = 0x1111u * r;
        cpu.gte_ctrl[r] = 0x2222u * r;
    }
    const CPUState before = cpu;
    const uint64_t count = gte_get_exec_count();

    testing::internal::CaptureStderr();
    // Both words have function 0 and differ only in sf, bit 19, so they share a single report,
    // which quotes the first word.
    gte_execute(&cpu, 0x0000000u);
    gte_execute(&cpu, 0x0080000u);
    const std::string first = testing::internal::GetCapturedStderr();
    EXPECT_NE(first.find("unknown GTE command 0x0000000"), std::string::npos) << first;
    EXPECT_EQ(first.find("0x0080000"), std::string::npos) << "reported twice: " << first;

    testing::internal::CaptureStderr();
    gte_execute(&cpu, 0x0000002u);
    const std::string second = testing::internal::GetCapturedStderr();
    EXPECT_NE(second.find("function 0x02"), std::string::npos) << second;

    EXPECT_EQ(std::memcmp(cpu.gte_data, before.gte_data, sizeof cpu.gte_data), 0);
    EXPECT_EQ(std::memcmp(cpu.gte_ctrl, before.gte_ctrl, sizeof cpu.gte_ctrl), 0);
    EXPECT_EQ(cpu.gte_ready_cycle, before.gte_ready_cycle) << "an ignored command takes no time";
    EXPECT_EQ(gte_get_exec_count(), count);
}

TEST(GteDispatch, CommandChargesItsLatency)
{
    CPUState cpu{};
    psx_cycles_reset_for_boot();
    // Read after the reset, because the ready cycle is expected to be this count plus the latency.
    const uint64_t now = psx_cycle_count;
    gte_execute(&cpu, kRTPT);
    EXPECT_EQ(cpu.gte_ready_cycle, now + psx_gte_cmd_latency(kRTPT));
    EXPECT_EQ(psx_gte_cmd_latency(kRTPT), 22u);

    CPUState quiet{};
    // This entry point runs the same command but leaves the ready cycle alone, so the caller has
    // to account for the time.
    psx_hle_gte_execute(&quiet, kRTPT);
    EXPECT_EQ(quiet.gte_ready_cycle, 0u);
}

int g_hook_calls = 0;

// Swaps in a rotation that doubles x, as projection replay does for one command.
int doubling_hook(CPUState *state, uint32_t)
{
    ++g_hook_calls;
    // 0x2000 is 2.0 in RT11. With x = 0x100, MAC1 becomes 0x200 instead of 0x100, which proves
    // that the command used the hook's matrix before it was put back.
    state->gte_ctrl[0] = 0x2000;
    return 1;
}

TEST(GteDispatch, ProjectionHookMatrixIsPutBack)
{
    CPUState plain{};
    simple_camera(plain);
    gte_write_data(&plain, 0, 0x00000100u);
    gte_write_data(&plain, 1, 2000);
    // Copied after the setup, so the hook is the only difference between the two runs.
    CPUState hooked = plain;
    const CPUState before = hooked;

    psx_hle_gte_execute(&plain, kRTPS);
    g_psx_projection_command = doubling_hook;
    psx_hle_gte_execute(&hooked, kRTPS);
    // The hook pointer is global and would act on the commands of later tests if it stayed set.
    g_psx_projection_command = nullptr;

    EXPECT_EQ(g_hook_calls, 1);
    // Control registers 0-7 are the rotation and TR. The comparison stops there because the
    // command itself writes FLAG, register 31.
    EXPECT_EQ(std::memcmp(hooked.gte_ctrl, before.gte_ctrl, 8 * sizeof(uint32_t)), 0) << "RT/TR not restored";
    EXPECT_EQ(int32_t(hooked.gte_data[25]), 2 * int32_t(plain.gte_data[25])) << "MAC1 of the hook's matrix";
}

TEST(GteDispatch, ReplaySandboxRecordsNothing)
{
    ASSERT_TRUE(gte_rings_arm()) << "the projection ring must record for the sandbox to be seen not to";
    CPUState cpu{};
    simple_camera(cpu);
    gte_write_data(&cpu, 1, 2000);
    cpu.gpr[31] = 0x80010000u;
    psx_hle_gte_execute(&cpu, kRTPS);
    // The baselines are taken after one recorded command, so the later comparisons measure the
    // sandbox alone.
    const uint64_t count = gte_get_exec_count();
    const uint64_t ring = gte_rtp_ring_total();

    ASSERT_EQ(gte_replay_side_effects_begin(), 1);
    EXPECT_EQ(gte_replay_side_effects_begin(), 0) << "opened twice";
    CPUState replay = cpu;
    // A different return address makes a caller left over from the replay visible in the last
    // check.
    replay.gpr[31] = 0x80020000u;
    psx_hle_gte_execute(&replay, kRTPS);
    // Each state runs one RTPS from the same registers, so their FIFOs shift equally and the whole
    // data array can be compared.
    psx_hle_gte_execute(&cpu, kRTPS);
    gte_replay_side_effects_end();

    EXPECT_EQ(std::memcmp(replay.gte_data, cpu.gte_data, sizeof cpu.gte_data), 0) << "the sandbox changed the result";
    EXPECT_EQ(gte_get_exec_count(), count);
    EXPECT_EQ(gte_rtp_ring_total(), ring);
    EXPECT_EQ(Velmorath::GTE::gte_caller_ra(), 0x80010000u) << "caller restored after the sandbox";
}

// The ordering-table batching reads its switches once per process, so it runs in a fresh one.
TEST(GteDispatch, OrderingTableBatchingPointsR18AtTheDepthSlot)
{
    // The threadsafe style starts the test binary again for the child, instead of only forking a
    // process that may already have read the switches.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports through its exit code. The first return address must set gpr[18] to
    // 0x80100004 + 192 = 0x801000C4. The second, 4 bytes further on, must leave the cleared
    // register at 0, so the batching depends on the call site.
    EXPECT_EXIT(
        {
            setenv("PSX_VORN_SIB_OT_AVSZ", "1", 1);
            setenv("PSX_VORN_SIB_OT_BIAS", "2", 1);
            CPUState cpu{};
            simple_camera(cpu);
            gte_write_ctrl(&cpu, 29, 0x400); // ZSF3
            gte_write_data(&cpu, 1, 1000);
            gte_write_data(&cpu, 3, 2000);
            gte_write_data(&cpu, 5, 3000);
            cpu.gpr[7] = 0x80101000u;
            cpu.gpr[31] = 0x80069C60u;
            psx_hle_gte_execute(&cpu, kRTPT);
            // ((1000 + 2000 + 3000) * 0x400) >> 17 = 46, plus the bias 2.
            const bool at_site = cpu.gpr[18] == 0x80100004u + 48u * 4u;
            cpu.gpr[18] = 0;
            cpu.gpr[31] = 0x80069C64u;
            psx_hle_gte_execute(&cpu, kRTPT);
            std::exit(at_site && cpu.gpr[18] == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace

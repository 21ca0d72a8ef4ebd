// A cross-compiled guest program runs RTPT, NCLIP and AVSZ3 in the interpreter under the scheduler
// (COP2 transfers, LWC2/SWC2, command words as a compiler emits them); its mailbox must hold what
// the host-side GTE computes from the same registers, and NCLIP/AVSZ3 must agree with their
// formulas over the guest's own screen points and depths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "geometry/gte.h"
#include "gte_guest/gte_prog.h"
#include "runtime/core/machine.h"
#include "tests/runtime/core/interp_test_support.h"

namespace {

// The run is bounded: past this many sample periods of guest time the test leaves the loop.
constexpr uint32_t kSamplePeriod = 1u << 20;
constexpr uint32_t kBudgetPeriods = 64;
uint32_t g_periods = 0;

void budget_hook(uint64_t, uint32_t periods)
{
    g_periods += periods;
    if (g_periods > kBudgetPeriods)
        psx_request_return_to_lobby();
}

std::vector<uint32_t> host_results()
{
    CPUState g{};
    for (uint32_t r = 0; r < 31; ++r)
        gte_write_ctrl(&g, r, gte_prog_camera[r]);
    std::vector<uint32_t> out;
    for (const auto &t : gte_prog_triangles) {
        for (uint32_t r = 0; r < 6; ++r)
            gte_write_data(&g, r, t[r]);
        psx_hle_gte_execute(&g, GTE_CMD_RTPT);
        for (uint32_t r : {12u, 13u, 14u, 17u, 18u, 19u, 24u, 8u})
            out.push_back(gte_read_data(&g, r));
        out.push_back(gte_read_ctrl(&g, 31));
        psx_hle_gte_execute(&g, GTE_CMD_NCLIP);
        out.push_back(gte_read_data(&g, 24));
        out.push_back(gte_read_ctrl(&g, 31));
        psx_hle_gte_execute(&g, GTE_CMD_AVSZ3);
        out.push_back(gte_read_data(&g, 7));
        out.push_back(gte_read_data(&g, 24));
        out.push_back(gte_read_ctrl(&g, 31));
    }
    return out;
}

const char *const kWordNames[GTE_PROG_WORDS_PER_TRIANGLE] = {
    "SXY0", "SXY1", "SXY2", "SZ1", "SZ2", "SZ3", "RTPT MAC0", "IR0", "RTPT FLAG",
    "NCLIP MAC0", "NCLIP FLAG", "OTZ", "AVSZ3 MAC0", "AVSZ3 FLAG"};

TEST(GteGuest, InterpretedProgramMatchesTheHostGte)
{
    CPUState cpu{};
    interp_test_reset(cpu);
    psx_machine_set_gte(gte_machine_port()); // the interpreter's COP2 reaches this GTE
    std::string err;
    ASSERT_TRUE(interp_test_load_exe(cpu, VM_GTE_GUEST_EXE, err)) << err;
    g_periods = 0;
    psx_cycle_sample_period = kSamplePeriod;
    psx_cycle_sample_hook = budget_hook;
    psx_scheduler_run(&cpu);
    psx_cycle_sample_hook = nullptr;
    psx_cycle_sample_period = 0;
    psx_machine_reset_ports();
    ASSERT_EQ(psx_return_to_lobby_requested(), 0) << "the program did not finish within its budget";
    ASSERT_EQ(ram_word_at(GTE_MAILBOX), GTE_MAGIC) << "the program did not finish";
    EXPECT_EQ(g_unsupported_seen, 0);

    const std::vector<uint32_t> want = host_results();
    ASSERT_EQ(ram_word_at(GTE_MAILBOX + 4), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        const uint32_t got = ram_word_at(GTE_MAILBOX + 8 + 4 * uint32_t(i));
        EXPECT_EQ(got, want[i]) << "triangle " << i / GTE_PROG_WORDS_PER_TRIANGLE << " "
                                << kWordNames[i % GTE_PROG_WORDS_PER_TRIANGLE];
    }

    // NCLIP and AVSZ3 by their formulas over the guest's own results.
    for (uint32_t t = 0; t < GTE_PROG_TRIANGLES; ++t) {
        const uint32_t base = GTE_MAILBOX + 8 + 4 * t * GTE_PROG_WORDS_PER_TRIANGLE;
        auto word = [&](uint32_t i) { return ram_word_at(base + 4 * i); };
        int64_t x[3], y[3];
        for (uint32_t i = 0; i < 3; ++i) {
            x[i] = int16_t(word(i));
            y[i] = int16_t(word(i) >> 16);
        }
        const int64_t nclip = x[0] * (y[1] - y[2]) + x[1] * (y[2] - y[0]) + x[2] * (y[0] - y[1]);
        EXPECT_EQ(word(9), uint32_t(nclip)) << "triangle " << t;
        const int64_t sum = int64_t(word(3)) + word(4) + word(5);
        const int64_t otz = std::clamp<int64_t>(0x155 * sum >> 12, 0, 0xFFFF);
        EXPECT_EQ(word(11), uint32_t(otz)) << "triangle " << t;
    }
    // The cube's faces divide normally; the huge triangle is clamped on screen; the last one has a
    // vertex closer than H / 2 and overflows the division.
    auto flag_of = [](uint32_t t) { return ram_word_at(GTE_MAILBOX + 8 + 4 * (t * GTE_PROG_WORDS_PER_TRIANGLE + 8)); };
    EXPECT_EQ(flag_of(0), 0u);
    EXPECT_EQ(flag_of(6) & 0x6000u, 0x6000u) << "SX2 and SY2 clamped";
    EXPECT_NE(flag_of(7) & (1u << 17), 0u) << "division overflow";
}

} // namespace

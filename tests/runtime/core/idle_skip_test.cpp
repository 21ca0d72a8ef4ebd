// Tests of the idle-loop detector driven check by check (fake devices, the clock advanced by the
// loop's length between checks), of the interrupt check's fast outcome at a loop head that computes,
// and of an interpreted program that waits for VBlanks: run with and without skipping, its final RAM
// and registers must agree.
#include "runtime/core/idle_skip.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "core_test_support.h"
#include "interp_test_support.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/memory.h"

namespace {

constexpr uint32_t kLoop = 0x80010000u;

class IdleSkip : public ::testing::Test {
protected:
    CPUState cpu;
    void SetUp() override
    {
        core_reset(cpu);
        psx_idle_skip_reset();
        g_idle_skip_enabled = 1;
        g_idle_skip_ext = 0;
        use_fake_devices();
        g_fake.log_sched = false;
    }
    void TearDown() override
    {
        psx_devices_set_event_sources(nullptr);
        psx_idle_skip_reset();
    }
    // One loop iteration of q cycles followed by the check at the loop head.
    void iterate(uint32_t q, uint32_t pc = kLoop)
    {
        psx_advance_cycles(q);
        psx_idle_note_check(&cpu, pc);
    }
    // Runs checks until a skip happens; returns the check on which it happened (1-based), 0 = none.
    int checks_until_skip(int limit, uint32_t q, void (*body)(CPUState &) = nullptr)
    {
        for (int i = 1; i <= limit; ++i) {
            if (body)
                body(cpu);
            iterate(q);
            if (g_idle_skip_count)
                return i;
        }
        return 0;
    }
};

TEST_F(IdleSkip, ReadOnlyLoopSkipsToTheVBlankOnTheSixthCheck)
{
    // The VBlank falls 10,000 cycles after the sixth check.
    g_fake.event_at[0] = 1000 + 6 * 40 + 10000;
    psx_cycle_count = 1000;
    psx_devices_service_to_now();
    EXPECT_EQ(checks_until_skip(20, 40), 6);
    EXPECT_EQ(g_idle_skip_cycles, 10000u) << "ceil(10,000 / 40) = 250 iterations";
    EXPECT_EQ(g_idle_skip_last_quantum, 40u);
    EXPECT_EQ(g_idle_skip_last_pc, kLoop);
    EXPECT_EQ(psx_cycle_count, 1000u + 6 * 40 + 10000);
    EXPECT_EQ(g_fake.event_at[0], 0u) << "the VBlank's device step ran";
}

TEST_F(IdleSkip, CountdownRegisterStaysAtLeastOne)
{
    g_fake.event_at[0] = 1000000;
    cpu.gpr[9] = 101;
    // Five decrements before the sixth check's skip: the register holds 95 when the loop is ready.
    const int at = checks_until_skip(20, 40, [](CPUState &c) { c.gpr[9] -= 1; });
    ASSERT_EQ(at, 6);
    EXPECT_EQ(g_idle_skip_cycles, 94u * 40) << "at most 94 iterations skipped";
    EXPECT_EQ(cpu.gpr[9], 1u);
}

struct NeverCase {
    const char *name;
    void (*body)(CPUState &);
    uint64_t event_in;
};

TEST_F(IdleSkip, LoopsThatAreNeverSkipped)
{
    const NeverCase cases[] = {
        {"reads GPUSTAT", [](CPUState &) { (void)psx_read_word(0x1F801814u); }, 10000},
        {"two registers change", [](CPUState &c) { c.gpr[8] -= 1; c.gpr[9] -= 1; }, 10000},
        {"one register counts up", [](CPUState &c) { c.gpr[8] += 1; }, 10000},
        {"HI changes", [](CPUState &c) { c.hi += 3; }, 10000},
        {"stores to RAM outside a listed site", [](CPUState &c) { c.write_word(0x80020000u, 5); }, 10000},
        {"the event is 5,000,000 cycles away (skip over 1,200,000)", nullptr, 5000000},
    };
    for (const NeverCase &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        cpu.gpr[8] = 500;
        cpu.gpr[9] = 500;
        g_fake.event_at[0] = psx_cycle_count + c.event_in;
        EXPECT_EQ(checks_until_skip(40, c.event_in == 5000000 ? 100 : 40, c.body), 0);
        EXPECT_EQ(g_idle_skip_cycles, 0u);
    }
}

TEST_F(IdleSkip, ALoopHeadSeenComputingIsSkippedOnceIdleWithinOneCoolDown)
{
    const uint64_t vblank = psx_cycle_count + 1000000;
    static_assert(3000 * 40 + (256 + 5) * 40 < 1000000, "the VBlank comes after the loop turns idle");
    g_fake.event_at[0] = vblank;
    // 3,000 iterations that change two registers: the head is looked at less and less often.
    for (int i = 0; i < 3000; ++i) {
        cpu.gpr[8] -= 1;
        cpu.gpr[9] += 7;
        iterate(40);
    }
    EXPECT_EQ(g_idle_skip_count, 0u);
    // Then the loop waits: the look after the current cool-down (at most 256 checks) finds it idle.
    const int at = checks_until_skip(3000, 40);
    EXPECT_GT(at, 0);
    EXPECT_LE(at, 256 + 5) << "one cool-down, then the five checks of a fresh candidate";
    EXPECT_EQ(psx_cycle_count, vblank) << "skipped to the VBlank";
    EXPECT_EQ(g_fake.event_at[0], 0u);
}

TEST_F(IdleSkip, AComputeLoopHeadTakesTheChecksFastOutcome)
{
    // The interpreter at each taken branch: the check's fast outcome, else the full check.
    g_fake.event_at[0] = psx_cycle_count + 100000000;
    cpu.cop0[12] = 0x401u;
    int full = 0;
    for (uint32_t i = 0; i < 2000; ++i) {
        cpu.gpr[8] += 3;
        cpu.gpr[9] ^= i;
        psx_advance_cycles(40);
        if (!psx_check_interrupts_fast_at(&cpu, kLoop, 0)) {
            full++;
            psx_check_interrupts_at(&cpu, kLoop);
        }
    }
    EXPECT_EQ(g_idle_skip_count, 0u);
    EXPECT_LE(full, 40) << "a look at the registers now and then (two checks of a cool-down's 258 at most)";
    EXPECT_GE(full, 2);
}

TEST_F(IdleSkip, StoreCounterLoopAtAListedSite)
{
    psx_idle_skip_set_host_writer(psx_host_write_word);
    psx_idle_skip_set_store_tracker(&g_psx_track_last_store, &g_guest_last_store_addr, &g_guest_last_store_val);
    const uint32_t sites[] = {kLoop};
    constexpr uint32_t kWord = 0x80020000u;
    g_fake.event_at[0] = 1000000;
    const auto body = [](CPUState &c) {
        // lw t0, word; addiu t0, t0, -1; sw t0, word
        c.gpr[8] = c.read_word(kWord) - 1;
        c.write_word(kWord, c.gpr[8]);
    };
    struct Row {
        const char *name;
        int32_t ext;
        bool listed;
        bool skips;
    };
    const Row rows[] = {
        {"listed and allowed", 1, true, true},
        {"allowed but not listed", 1, false, false},
        {"listed but not allowed", 0, true, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        g_idle_skip_count = 0;
        g_idle_skip_ext = r.ext;
        psx_idle_skip_set_store_counter_sites(r.listed ? sites : nullptr, r.listed ? 1 : -1);
        psx_idle_reset_after_restore(psx_cycle_count);
        psx_host_write_word(kWord, 200);
        cpu.gpr[8] = 200;
        const int at = checks_until_skip(20, 40, body);
        EXPECT_EQ(at != 0, r.skips);
        if (r.skips) {
            // The word and the register were equal when the loop was ready; neither goes below 1.
            EXPECT_EQ(psx_read_word(kWord), 1u);
            EXPECT_EQ(cpu.gpr[8], 1u);
        }
    }
}

TEST_F(IdleSkip, RestoreInTheMiddleOfAStreakStartsOver)
{
    g_fake.event_at[0] = 100000;
    for (int i = 0; i < 5; ++i)
        iterate(40);
    psx_cycles_resync_after_restore(nullptr);
    iterate(40);
    EXPECT_EQ(g_idle_skip_count, 0u) << "the sixth check after a restore is a first check";
    EXPECT_EQ(checks_until_skip(20, 40), 5) << "then five more to the first skip";
}

TEST_F(IdleSkip, NothingIsObservedWhenOffOrInAReplay)
{
    g_fake.event_at[0] = 100000;
    g_idle_skip_enabled = 0;
    EXPECT_EQ(checks_until_skip(20, 40), 0);
    g_idle_skip_enabled = 1;
    g_ls_replay_active = 1;
    EXPECT_EQ(checks_until_skip(20, 40), 0);
    g_ls_replay_active = 0;
}

TEST_F(IdleSkip, EnvironmentDecidesAnUndecidedSwitch)
{
    struct Row {
        const char *value;
        int want;
    };
    const Row rows[] = {{"1", 1}, {"yes", 0}, {"0", 0}, {nullptr, 0}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.value ? r.value : "(unset)");
        if (r.value)
            setenv("PSX_IDLE_SKIP", r.value, 1);
        else
            unsetenv("PSX_IDLE_SKIP");
        g_idle_skip_enabled = -1;
        EXPECT_EQ(psx_idle_skip_is_enabled(), r.want);
    }
    unsetenv("PSX_IDLE_SKIP");
}

// ---- The interpreted VBlank-waiting program ----

struct RunResult {
    std::vector<uint8_t> ram;
    uint32_t gpr[32];
    uint32_t hi, lo, pc;
    uint64_t cycles;
    uint64_t skips;
};

RunResult run_vblank_program(int32_t skipping)
{
    CPUState cpu;
    interp_test_reset(cpu);
    psx_idle_skip_reset();
    g_idle_skip_enabled = skipping;
    interp_test_install_irq_handler();
    std::string err;
    EXPECT_TRUE(interp_test_load_exe(cpu, VM_IDLE_VBLANK_EXE, err)) << err;
    psx_scheduler_run(&cpu);
    RunResult r;
    r.ram.assign(memory_get_ram_ptr(), memory_get_ram_ptr() + 0x200000);
    std::copy(std::begin(cpu.gpr), std::end(cpu.gpr), r.gpr);
    r.hi = cpu.hi;
    r.lo = cpu.lo;
    r.pc = cpu.pc;
    r.cycles = psx_cycle_count;
    r.skips = g_idle_skip_count;
    psx_idle_skip_reset();
    return r;
}

TEST(IdleSkipProgram, InterpretedVBlankWaitEndsInTheSameStateWithAndWithoutSkipping)
{
    const RunResult plain = run_vblank_program(0);
    const RunResult skipped = run_vblank_program(1);
    constexpr uint32_t kBox = 0x180000u;
    uint32_t magic = 0, frames = 0;
    std::memcpy(&magic, &plain.ram[kBox], 4);
    std::memcpy(&frames, &plain.ram[kBox + 8], 4);
    ASSERT_EQ(magic, 0x600DF00Du) << "the program did not finish";
    EXPECT_EQ(frames, 8u) << "VBlanks counted by the handler";
    EXPECT_EQ(plain.skips, 0u);
    EXPECT_GE(skipped.skips, 7u) << "one skip per awaited VBlank";
    for (size_t i = 0; i < plain.ram.size(); ++i)
        ASSERT_EQ(plain.ram[i], skipped.ram[i]) << "RAM byte 0x" << std::hex << i;
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(plain.gpr[i], skipped.gpr[i]) << "r" << i;
    EXPECT_EQ(plain.hi, skipped.hi);
    EXPECT_EQ(plain.lo, skipped.lo);
    EXPECT_EQ(plain.pc, skipped.pc);
}

} // namespace

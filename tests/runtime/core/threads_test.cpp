// Tests of system calls and guest threads: Enter/ExitCriticalSection, ChangeThread in both scheduler
// modes (TCB scheduler with escape code 1, host fibers), TCB save/restore layout, the fallback, and
// delivery of other system calls to the guest handler.
#include <gtest/gtest.h>

#include "runtime/core/traps.h"
#include "test_bios.h"

namespace {

std::vector<std::string> g_log;

// Addresses in the uncached BIOS window. The table rows need physical keys, so setup_two_threads
// masks them: 0xBFC00100 becomes 0x1FC00100.
constexpr uint32_t kMain = 0xBFC00100u;
constexpr uint32_t kAfterCall = 0xBFC00110u;
constexpr uint32_t kThread = 0xBFC00500u;

// Main thread: ChangeThread to TCB 1, then continue after the call.
void fn_main(CPUState *st)
{
    g_log.push_back("main");
    // s0 and sp are given known values so that fn_after can tell whether the switch back restored
    // this thread's registers.
    st->gpr[16] = 0x1111u;
    st->gpr[29] = 0x801FF000u;
    // a0 = 3 selects ChangeThread and a1 is the target TCB. ra matters too: it is saved as the
    // address where this thread resumes.
    st->gpr[4] = 3;
    st->gpr[5] = tcb_at(1);
    st->gpr[31] = kAfterCall;
    st->pc = kMain + 8; // the syscall instruction
    // A nonzero result means pc already holds the next guest address and must not be overwritten.
    // Zero means the call simply fell through, so the function sets pc itself.
    if (psx_syscall(st, st->gpr[2]))
        return; // pc holds where to continue
    st->pc = kAfterCall;
}

void fn_after(CPUState *st)
{
    g_log.push_back("after s0=" + std::to_string(st->gpr[16] == 0x1111u) +
                    " sp=" + std::to_string(st->gpr[29] == 0x801FF000u) +
                    " cur=" + std::to_string(psx_sched_current_tcb(st) == tcb_at(0)));
    st->pc = 0;
}

void fn_thread(CPUState *st)
{
    const PsxFiberStackBounds b = psx_fiber_stack_bounds();
    g_log.push_back("thread s0=" + std::to_string(st->gpr[16] == 0x2222u) +
                    " cur=" + std::to_string(psx_sched_current_tcb(st) == tcb_at(1)) +
                    " fiber=" + std::to_string(psx_fiber_on_guest_thread()) +
                    " bounds=" + std::to_string(b.hi > b.lo));
    // Overwrites the register that fn_main marked. If the switch back failed to reload TCB 0,
    // fn_after would log s0=0.
    st->gpr[16] = 0x9999u;
    st->pc = 0; // the thread's function returns at top level
}

void setup_two_threads(CPUState &cpu)
{
    test_bios_install(cpu, {{kMain & 0x1FFFFFFFu, 0, fn_main},
                            {kAfterCall & 0x1FFFFFFFu, 0, fn_after},
                            {kThread & 0x1FFFFFFFu, 0, fn_thread}});
    kernel_tables(4, tcb_at(0));
    ram_w(tcb_at(0), kTcbInUse);
    // The tests that run the loop do not set cpu.pc: with kernel tables in place, the loop takes
    // its first address from the current TCB.
    ram_w(tcb_at(0) + 0x88, kMain);
    ram_w(tcb_at(1), kTcbInUse);
    ram_w(tcb_at(1) + 0x88, kThread);
    // Register r is stored at offset 8 + 4 * r, so s0 (r16) is at 0x48 and sp (r29) at 0x7C.
    ram_w(tcb_at(1) + 8 + 4 * 16, 0x2222u);   // s0
    ram_w(tcb_at(1) + 8 + 4 * 29, 0x801FE000u); // sp
    // A free TCB inside the table, used as a refused target by the fallback test.
    ram_w(tcb_at(2), kTcbFree);
    g_log.clear();
}

TEST(ChangeThread, TcbSchedulerSwitchesAndReturnsToTheCaller)
{
    CPUState cpu;
    setup_two_threads(cpu);
    psx_hle_scheduler_set_default(1);
    ASSERT_EQ(psx_hle_scheduler_enabled(), 1);
    EXPECT_STREQ(psx_hle_scheduler_name(), "HLE (deterministic TCB)");
    psx_scheduler_run(&cpu);
    // fiber=0 and bounds=0 show that in this mode the thread runs on the loop's own host stack,
    // not on a separate one.
    EXPECT_EQ(g_log, (std::vector<std::string>{"main", "thread s0=1 cur=1 fiber=0 bounds=0", "after s0=1 sp=1 cur=1"}));
    EXPECT_EQ(g_sched_escape.code, kSchedProgramEnded);
    EXPECT_EQ(ram_r(tcb_at(0) + 0x88), kAfterCall) << "the caller resumes at its return address";
    // One escape leaves fn_main for the thread, and a second one follows when the thread's
    // function returns with pc 0.
    EXPECT_EQ(g_sched_escape_seq, 2u) << "switch there and back";
    EXPECT_EQ(g_sched_escape_ring[0].from_tcb, tcb_at(0));
    EXPECT_EQ(g_sched_escape_ring[0].to_tcb, tcb_at(1));
}

TEST(ChangeThread, HostFibersSwitchAndReturnToTheCaller)
{
    CPUState cpu;
    setup_two_threads(cpu);
    psx_hle_scheduler_set_default(0);
    ASSERT_EQ(psx_hle_scheduler_enabled(), 0);
    EXPECT_STREQ(psx_hle_scheduler_name(), "LLE (host fibers)");
    psx_scheduler_run(&cpu);
    EXPECT_EQ(g_log, (std::vector<std::string>{"main", "thread s0=1 cur=1 fiber=1 bounds=1", "after s0=1 sp=1 cur=1"}));
    EXPECT_EQ(g_sched_escape.code, kSchedProgramEnded);
    EXPECT_EQ(psx_fiber_on_guest_thread(), 0);
    EXPECT_EQ(g_pc0_reason, 2);
    // Drops the host threads made by this run. The mode is global, so it is also put back to 1 for
    // the tests that follow.
    psx_threads_reset();
    psx_hle_scheduler_set_default(1);
}

TEST(ChangeThread, ToTheCurrentThreadDoesNothingInBothModes)
{
    for (int hle = 0; hle < 2; ++hle) {
        CPUState cpu;
        setup_two_threads(cpu);
        psx_hle_scheduler_set_default(hle);
        cpu.gpr[4] = 3;
        cpu.gpr[5] = tcb_at(0);
        cpu.pc = kMain;
        // Zero tells the caller to carry on after the syscall. pc goes from kMain to 0, and no
        // switch is recorded.
        EXPECT_EQ(psx_syscall(&cpu, 0), 0) << "hle=" << hle;
        EXPECT_EQ(cpu.pc, 0u) << "hle=" << hle;
        EXPECT_EQ(g_sched_escape_seq, 0u) << "hle=" << hle;
    }
    psx_hle_scheduler_set_default(1);
}

TEST(ChangeThread, FallbackRestoresTheCurrentThreadContext)
{
    struct Row {
        const char *name;
        uint32_t target;
    };
    const Row rows[] = {{"target not in use", tcb_at(2)}, {"target outside the table", 0x80009000u}};
    for (const Row &r : rows) {
        CPUState cpu;
        setup_two_threads(cpu);
        ram_w(tcb_at(0) + 0x88, 0x80012340u);
        ram_w(tcb_at(0) + 8 + 4 * 17, 0x5555u);
        // The saved SR is 0x10. Restoring pops the stack by two bits, so the low six bits of SR
        // must read 0x4 afterwards.
        ram_w(tcb_at(0) + 0x94, 0x4u << 2); // saved SR with the stack pushed
        cpu.gpr[4] = 3;
        cpu.gpr[5] = r.target;
        // Neither target can be switched to, so the current thread is reloaded from its own TCB
        // and the result 1 sends the caller to the pc found there.
        EXPECT_EQ(psx_syscall(&cpu, 0), 1) << r.name;
        EXPECT_EQ(cpu.pc, 0x80012340u) << r.name;
        EXPECT_EQ(cpu.gpr[17], 0x5555u) << r.name;
        EXPECT_EQ(cpu.cop0[12] & 0x3Fu, 0x4u) << r.name;
    }
}

TEST(Syscall, CriticalSections)
{
    CPUState cpu;
    test_bios_install(cpu, {});
    // 0x401 is IEc (bit 0) plus IM2 (bit 10). Entering clears bit 0 and returns its old value in
    // v0, so a second entry returns 0. Leaving sets both bits even when starting from 0.
    cpu.cop0[12] = 0x401u;
    cpu.gpr[4] = 1;
    EXPECT_EQ(psx_syscall(&cpu, 0), 0);
    EXPECT_EQ(cpu.gpr[2], 1u) << "previous IEc";
    EXPECT_EQ(cpu.cop0[12], 0x400u) << "IM2 unchanged";
    EXPECT_EQ(psx_syscall(&cpu, 0), 0);
    EXPECT_EQ(cpu.gpr[2], 0u);
    cpu.cop0[12] = 0;
    cpu.gpr[4] = 2;
    EXPECT_EQ(psx_syscall(&cpu, 0), 0);
    EXPECT_EQ(cpu.cop0[12], 0x401u);
    EXPECT_EQ(cpu.pc, 0u);
    EXPECT_EQ(g_pc0_reason, 3);
}

uint32_t g_seen_cause = 0, g_seen_epc = 0;
void fn_syscall_handler(CPUState *st)
{
    // Cause and EPC are copied while the handler runs, since they are the values the guest would
    // see on entry.
    g_seen_cause = st->cop0[13];
    g_seen_epc = st->cop0[14];
    st->pc = 0;
}

TEST(Syscall, OtherCallsGoToTheGuestHandler)
{
    for (uint32_t a0 : {0u, 4u, 9u}) {
        CPUState cpu;
        test_bios_install(cpu, {{0x1FC00400u, 0, fn_syscall_handler}});
        ram_w(0x80000080u, 0x3C1ABFC0u); // a handler is installed
        // The vector itself is dispatched: a native row stands for its jump to the handler.
        test_bios_set_row(0x80u, [](CPUState *st) { st->pc = 0xBFC00400u; });
        cpu.cop0[12] = 0x401u;
        // A Cause bit outside the exception code is set beforehand, to show that delivering the
        // call changes the code field (8, syscall) and keeps the rest.
        cpu.cop0[13] = 0x400u;
        cpu.gpr[4] = a0;
        cpu.pc = 0x80010020u;
        EXPECT_EQ(psx_syscall(&cpu, 0), 1) << "a0=" << a0;
        EXPECT_EQ((g_seen_cause >> 2) & 31u, 8u) << "a0=" << a0;
        EXPECT_EQ(g_seen_cause & 0x400u, 0x400u) << "other Cause bits kept";
        EXPECT_EQ(g_seen_epc, 0x80010020u) << "a0=" << a0;
        // The low six bits of 0x401 are 000001; pushing shifts them left by two, giving 000100.
        EXPECT_EQ(cpu.cop0[12] & 0x3Fu, 0x4u) << "SR stack pushed";
    }
}

TEST(SyscallDeathTest, NoHandlerInstalledStops)
{
    CPUState cpu;
    test_bios_install(cpu, {});
    // The reset core has no handler at the vector, so the call cannot be delivered and the program
    // stops, naming a0 and the pc.
    cpu.gpr[4] = 7;
    cpu.pc = 0x80010020u;
    crash_file_reset();
    EXPECT_EXIT(psx_syscall(&cpu, 0), ::testing::ExitedWithCode(1), "SYSCALL 7 with no handler @ PC=0x80010020");
    EXPECT_EQ(read_crash_file(), "SYSCALL 7 with no handler @ PC=0x80010020\n");
}

TEST(TcbContext, LayoutK0AndSrStack)
{
    CPUState cpu;
    test_bios_install(cpu, {});
    kernel_tables(2, tcb_at(0));
    for (uint32_t r = 1; r < 32; ++r)
        cpu.gpr[r] = 0x100u + r;
    cpu.hi = 0xAAu;
    cpu.lo = 0xBBu;
    // Pushing keeps the low four bits, 0101, and shifts them left by two: 0x35 becomes 0x14. The
    // restore shifts back to 0101, so 0x05 returns and the top pair stays clear.
    cpu.cop0[12] = 0x40000035u; // KUc/IEc bits 0..5 = 110101
    cpu.cop0[13] = 0x24u;
    psx_save_context_to_tcb(&cpu, tcb_at(1), 0x80011000u);
    EXPECT_EQ(ram_r(tcb_at(1) + 8 + 4 * 26), 0u) << "k0 is not saved";
    EXPECT_EQ(ram_r(tcb_at(1) + 8 + 4 * 31), 0x11Fu);
    EXPECT_EQ(ram_r(tcb_at(1) + 0x88), 0x80011000u);
    EXPECT_EQ(ram_r(tcb_at(1) + 0x8C), 0xAAu);
    EXPECT_EQ(ram_r(tcb_at(1) + 0x90), 0xBBu);
    EXPECT_EQ(ram_r(tcb_at(1) + 0x94), 0x40000014u) << "stack pushed";
    EXPECT_EQ(ram_r(tcb_at(1) + 0x98), 0x24u);
    // k0 and SR are wiped in the copy so that the values checked below must come from the TCB and
    // not from the original registers.
    CPUState back = cpu;
    back.gpr[26] = 0;
    back.cop0[12] = 0;
    EXPECT_EQ(psx_restore_context_from_tcb(&back, tcb_at(1)), 0x80011000u);
    EXPECT_EQ(back.gpr[26], 0x80011000u) << "k0 holds the resume pc";
    EXPECT_EQ(back.cop0[12], 0x40000005u) << "popped; bits 4 and 5 cleared";
    // The save and the restore each add one ring entry, and entry 1 is the restore.
    EXPECT_EQ(g_thread_ctx_ring_seq, 2u);
    EXPECT_EQ(g_thread_ctx_ring[1].kind, 1u);
}

TEST(TcbContextDeathTest, SentinelResumePcIsFatal)
{
    CPUState cpu;
    test_bios_install(cpu, {});
    // The sentinel is refused when it is being saved, before any later restore could resume at it.
    // The parentheses are escaped because the expected text is a regular expression.
    EXPECT_EXIT(psx_save_context_to_tcb(&cpu, tcb_at(0), kPsxExceptionSentinel), ::testing::ExitedWithCode(1),
                "exception sentinel 0x80000048 persisted in TCB 0x80003000 resume PC \\(save_context_to_tcb\\)");
}

TEST(Fibers, StackSizeRuleAndTable)
{
    CPUState cpu;
    test_bios_install(cpu, {});
    EXPECT_EQ(psx_fiber_stack_kb(), 1024u);
    // The table holds 32 host threads, so the next request is fatal. It fails in the child
    // process, and this process still has its 32 to release.
    for (int i = 0; i < 32; ++i)
        ASSERT_NE(psx_alloc_host_thread(), nullptr);
    EXPECT_EXIT(psx_alloc_host_thread(), ::testing::ExitedWithCode(1), "BIOS thread fiber table full");
    psx_threads_reset();
}

} // namespace

// Tests of the scheduler loop and its escapes: program end (3), resume at a saved pc (2), return to
// the lobby (4), structured fatal (5), non-dispatchable TCB and resume pcs, and the bail ledger.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_bios.h"

namespace {

// Order in which the native functions ran; each test that checks it clears it just before starting
// the loop.
std::vector<std::string> g_log;

void fn_end(CPUState *st)
{
    g_log.push_back("main");
    st->pc = 0;
}

TEST(Scheduler, ProgramEndAtPcZeroReturns)
{
    CPUState cpu;
    test_bios_install(cpu, {{0x1FC00100u, 0, fn_end}});
    cpu.pc = 0xBFC00100u; // no kernel tables: the record's own pc runs
    g_log.clear();
    psx_scheduler_run(&cpu);
    EXPECT_EQ(g_log, (std::vector<std::string>{"main"}));
    EXPECT_EQ(g_sched_escape.code, kSchedProgramEnded);
    EXPECT_EQ(g_in_scheduler_run, 0);
}

void fn_resume_caller(CPUState *)
{
    // Leaves a dirty batch and dispatch depth behind on purpose, then escapes to the loop from
    // inside a dispatched function.
    g_log.push_back("caller");
    g_psx_cyc_batch = 5; // unflushed cycles are dropped by the escape
    g_psx_dispatch_depth = 7;
    psx_scheduler_resume_at(0xBFC00200u);
}
void fn_resumed(CPUState *st)
{
    // The state is logged as text at the moment of resumption, because the loop can change it
    // again before the test gets control back.
    g_log.push_back("resumed batch=" + std::to_string(g_psx_cyc_batch) + " top=" +
                    std::to_string(psx_scheduler_top_level_resume_active()) +
                    " edge=" + std::to_string(g_sched_restore_edge_check) +
                    " armed=" + std::to_string(psx_last_irq_check_pc() == 0xBFC00200u));
    st->pc = 0;
}

TEST(Scheduler, ResumeAtSavedPcRunsItAfterAnInterruptCheck)
{
    CPUState cpu;
    test_bios_install(cpu, {{0x1FC00100u, 0, fn_resume_caller}, {0x1FC00200u, 0, fn_resumed}});
    cpu.pc = 0xBFC00100u;
    g_log.clear();
    psx_scheduler_run(&cpu);
    // top=1 marks a resume entered from the loop itself. edge=0 with armed=1 shows that the
    // requested check is no longer outstanding and that the last interrupt check was made at the
    // resume pc, before the function ran.
    EXPECT_EQ(g_log, (std::vector<std::string>{"caller", "resumed batch=0 top=1 edge=0 armed=1"}));
    EXPECT_EQ(g_sched_escape.code, kSchedProgramEnded);
    // The mark outlasts the end of the program and has to be cleared explicitly.
    EXPECT_EQ(psx_scheduler_top_level_resume_active(), 1);
    psx_scheduler_top_level_resume_clear();
    EXPECT_EQ(psx_scheduler_top_level_resume_active(), 0);
}

void fn_lobby(CPUState *)
{
    g_log.push_back("lobby");
    // Inside the running loop this call escapes and does not come back, so the second log entry
    // must not appear.
    psx_request_return_to_lobby();
    g_log.push_back("not reached");
}

TEST(Scheduler, LobbyRequestLeavesTheLoop)
{
    CPUState cpu;
    test_bios_install(cpu, {{0x1FC00100u, 0, fn_lobby}});
    psx_request_return_to_lobby(); // outside the loop: only the flag
    EXPECT_EQ(psx_return_to_lobby_requested(), 1);
    // Cleared so that the flag seen after the run can come just from fn_lobby.
    psx_clear_return_to_lobby();
    cpu.pc = 0xBFC00100u;
    g_log.clear();
    psx_scheduler_run(&cpu);
    EXPECT_EQ(g_log, (std::vector<std::string>{"lobby"}));
    EXPECT_EQ(g_sched_escape.code, kSchedReturnToLobby);
    EXPECT_EQ(psx_return_to_lobby_requested(), 1);
    EXPECT_EQ(g_psx_dispatch_depth, 0);
}

void fn_fatal(CPUState *) { psx_sched_escape(kSchedStructuredFatal, 0, 0); }

TEST(SchedulerDeathTest, FatalStopsWriteTheCrashFile)
{
    struct Row {
        const char *name;
        uint32_t tcb_pc; // resume pc stored in the current TCB; 1 = use the fatal escape instead
        const char *message;
    };
    const Row rows[] = {
        {"structured fatal", 1, "scheduler: structured FATAL escape"},
        {"TCB resume pc 0", 0, "scheduler: TCB 0x80003000 has non-dispatchable resume PC 0x00000000"},
        {"TCB sentinel", kPsxExceptionSentinel,
         "fatal: exception sentinel 0x80000048 persisted in TCB 0x80003000 resume PC (restore_context_from_tcb)"},
    };
    for (const Row &r : rows) {
        CPUState cpu;
        test_bios_install(cpu, {{0x1FC00100u, 0, fn_fatal}});
        // Without kernel tables the loop runs cpu.pc, which reaches fn_fatal. With them it resumes
        // from the word at offset 0x88 of the current TCB, so the bad pc stored there is met
        // before any function is dispatched.
        if (r.tcb_pc != 1) {
            kernel_tables(1, tcb_at(0));
            ram_w(tcb_at(0), kTcbInUse);
            ram_w(tcb_at(0) + 0x88, r.tcb_pc);
        }
        cpu.pc = 0xBFC00100u;
        // EXPECT_EXIT runs the statement in a child process, so the file is the one result the
        // parent can read back. It must be removed first, or a line from the previous row could
        // satisfy the check.
        crash_file_reset();
        EXPECT_EXIT(psx_scheduler_run(&cpu), ::testing::ExitedWithCode(1), testing::HasSubstr(r.message)) << r.name;
        EXPECT_EQ(read_crash_file(), std::string(r.message) + "\n") << r.name;
    }
}

TEST(SchedulerDeathTest, ResumeAtNonDispatchablePcAndEscapeOutsideTheLoop)
{
    CPUState cpu;
    test_bios_install(cpu, {});
    EXPECT_EXIT(psx_scheduler_resume_at(0), ::testing::ExitedWithCode(1),
                "savestate restore: non-dispatchable resume PC 0x00000000");
    EXPECT_EXIT(psx_scheduler_resume_at(kPsxExceptionSentinel), ::testing::ExitedWithCode(1),
                "non-dispatchable resume PC 0x80000048");
    // Thread switch is a valid code, but an escape needs a running loop to land in, so this stops
    // as well.
    EXPECT_EXIT(psx_sched_escape(kSchedThreadSwitch, 0, 0), ::testing::ExitedWithCode(1),
                "escape code 1 with no scheduler loop running");
}

TEST(Scheduler, TrapCrashWritesOneLine)
{
    crash_file_reset();
    // The prefix FATAL: goes to stderr alone; the crash file holds the bare message and a newline.
    EXPECT_EXIT(trap_crash("guest went wrong"), ::testing::ExitedWithCode(1), "FATAL: guest went wrong");
    EXPECT_EQ(read_crash_file(), "guest went wrong\n");
}

TEST(BailLedger, CountsAndFullProbeWindow)
{
    CPUState cpu;
    test_bios_install(cpu, {});
    uint32_t era, fra, esp, fsp, unique;
    uint64_t count;
    psx_bail_ledger_top(&era, &fra, &esp, &fsp, &count, &unique);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(unique, 0u);
    // Keys (a, c) with c = 0 and a a multiple of 1024 all hash to home slot 0.
    for (uint32_t i = 0; i < 17; ++i)
        psx_bail_record(1024u * (i + 1), 0x801F0000u, 0, 0x801E0000u);
    // The first 16 keys fill the 16 probed slots and the seventeenth is counted in the home slot,
    // making it 2. Repeating the fifth key brings that slot to 2 as well, without a new unique
    // entry; on this tie the home slot, 1024, is expected as the top.
    psx_bail_record(1024u * 5, 0x801F0000u, 0, 0x801E0000u);
    psx_bail_ledger_top(&era, &fra, &esp, &fsp, &count, &unique);
    EXPECT_EQ(unique, 16u);
    EXPECT_EQ(era, 1024u); // home slot: its own count plus the seventeenth key's
    EXPECT_EQ(count, 2u);
    psx_bail_ledger_top(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    // The first record stays latched, so the later keys do not replace it.
    const PsxBailFirst first = psx_bail_first_get();
    EXPECT_EQ(first.latched, 1);
    EXPECT_EQ(first.site_ra, 1024u);
    EXPECT_EQ(first.site_sp, 0x801F0000u);
}

TEST(RaTripwire, LatchesOnceWhenRaBecomesOne)
{
    CPUState cpu;
    test_bios_install(cpu, {});
    cpu.gpr[31] = 1;
    psx_ra_tripwire(&cpu, 1, 0x80010000u, 0); // previous ra already 1: no latch
    EXPECT_EQ(psx_ra_tripwire_get().latched, 0);
    psx_ra_tripwire(&cpu, 0x80010040u, 0x80010000u, 0);
    // ra is still 1 here, but the latch was taken by the call above, so the values of that earlier
    // call must remain.
    psx_ra_tripwire(&cpu, 0x80020040u, 0x80020000u, 0);
    const PsxRaTripwire t = psx_ra_tripwire_get();
    EXPECT_EQ(t.latched, 1);
    EXPECT_EQ(t.prev_ra, 0x80010040u);
    EXPECT_EQ(t.pc, 0x80010000u);
}

} // namespace

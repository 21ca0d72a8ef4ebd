// The interpreter's fast form against its general form: every cross-compiled program runs twice from
// the same clean state, once with the fast form forced off and once with it on, and everything the
// guest or an observer can see must be the same at the end: CPU record (registers, COP0, scoreboard,
// multiply/divide and GTE ready cycles), all of RAM and the scratchpad, the clock, the counters of
// interpreted instructions, stores, delivered and blocked interrupts, the interrupt checks by outcome,
// the executed-code bitmaps and the I-cache tags. The interrupt-driven programs log every delivery's EPC and root-counter value in RAM,
// so equal RAM means equal delivery points.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "interp_fixture/diff_prog.h"
#include "interp_test_support.h"
#include "runtime/core/cycle_scale.h"
#include "runtime/core/cycles.h"
#include "runtime/core/dirty_ram_dispatch.h"
#include "runtime/core/icache.h"
#include "runtime/core/interp_call.h"
#include "runtime/core/interpreter.h"
#include "runtime/core/memory.h"
#include "runtime/core/scheduler.h"

namespace {

// A RAM exception handler that counts the interrupt at 0x80000E00, logs EPC and root counter 2 in a
// ring of 31 pairs from 0x80000E08, acknowledges every source and returns.
void install_logging_irq_handler()
{
    const uint32_t handler[] = {
        0x3C1A8000u, // lui   k0, 0x8000
        0x8F5B0E00u, // lw    k1, 0x0E00(k0)
        0x00000000u, // nop
        0x277B0001u, // addiu k1, k1, 1
        0xAF5B0E00u, // sw    k1, 0x0E00(k0)
        0x337B001Fu, // andi  k1, k1, 0x1F
        0x001BD8C0u, // sll   k1, k1, 3
        0x035BD021u, // addu  k0, k0, k1
        0x401B7000u, // mfc0  k1, EPC
        0x00000000u, // nop
        0xAF5B0E00u, // sw    k1, 0x0E00(k0)
        0x3C1B1F80u, // lui   k1, 0x1F80
        0x8F7B1120u, // lw    k1, 0x1120(k1)   root counter 2
        0x00000000u, // nop
        0xAF5B0E04u, // sw    k1, 0x0E04(k0)
        0x3C1A1F80u, // lui   k0, 0x1F80
        0xAF401070u, // sw    zero, 0x1070(k0)   acknowledge every source
        0x401A7000u, // mfc0  k0, EPC
        0x00000000u, // nop
        0x03400008u, // jr    k0
        0x42000010u, // rfe
    };
    interp_test_install_handler_words(handler, sizeof handler / 4);
}

enum Setup { kPlain, kIrqHandler, kNative };

// Everything compared after a run.
struct Outcome {
    CPUState cpu{};
    std::vector<uint8_t> ram;
    std::vector<uint8_t> scratch;
    uint64_t cycles = 0;
    uint64_t insns = 0;
    uint64_t stores = 0;
    uint64_t irqs = 0;
    uint64_t exceptions = 0;
    uint64_t reentry_blocks = 0;
    uint64_t checks = 0;          // full interrupt checks
    uint32_t fast_checks = 0;     // checks that took a fast outcome
    uint64_t blocks = 0;
    std::vector<uint32_t> exec_pc;
    std::vector<uint32_t> exec_page;
    std::vector<uint32_t> icache_tags;
    uint64_t fast_runs = 0;
    uint32_t gcs_frac = 0;        // the fraction the scaled charges carry on
};

// The guest cycle scale of a run: the divisor (1 = unscaled) and whether scaled charges are batched.
struct Scale {
    uint32_t divisor;
    bool batched;
};

Outcome run(const char *exe, Setup setup, bool fast, Scale scale = {1, false})
{
    Outcome o;
    CPUState cpu{};
    interp_test_reset(cpu);
    psx_guest_cycle_scale_set(scale.divisor);
    g_psx_gcs_batch = scale.batched ? 1 : 0;
    g_interp_fast_paths = fast ? 1 : 0;
    if (setup == kIrqHandler)
        install_logging_irq_handler();
    if (setup == kNative)
        interp_test_register_native_image();
    std::string err;
    EXPECT_TRUE(interp_test_load_exe(cpu, exe, err)) << err;
    const uint64_t insns = g_dirty_ram_insns_run;
    const uint64_t stores = g_guest_store_count;
    const uint64_t irqs = g_irq_deliver_count;
    const uint64_t exceptions = exception_entries_total;
    const uint64_t reentry_blocks = exception_reentry_blocks;
    const uint64_t checks = psx_interrupt_total_checks();
    const uint32_t fast_checks = psx_interrupt_fast_maintenance();
    const uint64_t blocks = g_dirty_ram_blocks_run;
    const uint64_t fast_runs = g_interp_fast_runs;
    psx_scheduler_run(&cpu);
    g_interp_fast_paths = 1;
    o.gcs_frac = g_psx_gcs_frac;
    psx_guest_cycle_scale_reset();
    o.cpu = cpu;
    const uint8_t *ram = memory_get_ram_ptr();
    o.ram.assign(ram, ram + 0x200000);
    for (uint32_t a = 0; a < 0x400; ++a)
        o.scratch.push_back(uint8_t(psx_read_byte(0x1F800000u + a)));
    o.cycles = psx_get_cycle_count();
    o.insns = g_dirty_ram_insns_run - insns;
    o.stores = g_guest_store_count - stores;
    o.irqs = g_irq_deliver_count - irqs;
    o.exceptions = exception_entries_total - exceptions;
    o.reentry_blocks = exception_reentry_blocks - reentry_blocks;
    o.checks = psx_interrupt_total_checks() - checks;
    o.fast_checks = psx_interrupt_fast_maintenance() - fast_checks;
    o.blocks = g_dirty_ram_blocks_run - blocks;
    o.exec_pc.assign(g_dirty_ram_exec_pc_bitmap, g_dirty_ram_exec_pc_bitmap + kDirtyRamWordBitmapWords);
    o.exec_page.assign(g_dirty_ram_exec_page_bitmap, g_dirty_ram_exec_page_bitmap + 64);
    o.icache_tags.assign(g_psx_icache_tv, g_psx_icache_tv + kIcacheEntries);
    o.fast_runs = g_interp_fast_runs - fast_runs;
    return o;
}

size_t first_difference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (a[i] != b[i])
            return i;
    }
    return a.size() == b.size() ? a.size() : std::min(a.size(), b.size());
}

struct Case {
    const char *name;
    const char *exe;
    Setup setup;
    uint64_t min_irqs; // interrupts the program must see, so that delivery points are compared
    bool mailbox;      // the program reports through the RAM mailbox (the compute one returns in v0)
    bool fast;         // the fast form has work there (not for code in the kernel area)
};

// Every program at the console's speed and with the guest cycle scale at 2 and 3 (instructions charge
// half and a third of their cycles, the fraction carried from charge to charge), and at 3 with
// scaled charges batched: the fast form runs in all but the batched one.
TEST(InterpFast, EveryProgramEndsTheSameWithTheFastFormOffAndOn)
{
    const Scale scales[] = {{1, false}, {2, false}, {3, false}, {3, true}};
    const Case cases[] = {
        {"fast paths", VM_FAST_PATHS_EXE, kIrqHandler, 20, true, true},
        {"compute (benchmark program)", VM_FAST_COMPUTE_EXE, kPlain, 0, false, true},
        {"arith", VM_INTERP_ARITH_EXE, kPlain, 0, true, true},
        {"control", VM_INTERP_CONTROL_EXE, kPlain, 0, true, true},
        {"hand-written R3000", VM_INTERP_R3000_EXE, kPlain, 0, true, false},
        {"VBlank loop", VM_INTERP_IRQ_EXE, kIrqHandler, 3, true, true},
        {"interrupt timing (own handler)", VM_FAST_IRQ_TIMING_EXE, kPlain, 250, true, true},
        {"JAL/JALR into native code", VM_INTERP_NATIVE_EXE, kNative, 0, true, true},
    };
    for (const Scale &scale : scales)
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SCOPED_TRACE("guest cycle scale " + std::to_string(scale.divisor) + (scale.batched ? " batched" : ""));
        const Outcome off = run(c.exe, c.setup, false, scale);
        const Outcome on = run(c.exe, c.setup, true, scale);
        if (c.mailbox) {
            ASSERT_EQ(ram_word_at(DIFF_MAILBOX), DIFF_MAGIC) << "the program did not finish";
        }
        EXPECT_EQ(off.fast_runs, 0u);
        if (c.fast && !scale.batched) {
            EXPECT_GT(on.fast_runs, 0u) << "the fast form never ran";
        }
        // The programs do a fixed amount of work, which a scaled clock charges a fraction of, so the
        // devices' interrupts come that much more rarely.
        EXPECT_GE(on.irqs, c.min_irqs / scale.divisor);
        EXPECT_EQ(std::memcmp(&off.cpu, &on.cpu, sizeof off.cpu), 0) << "CPU record";
        EXPECT_EQ(off.cpu.pc, on.cpu.pc);
        for (int i = 0; i < 32; ++i)
            EXPECT_EQ(off.cpu.gpr[i], on.cpu.gpr[i]) << "r" << i;
        const size_t d = first_difference(off.ram, on.ram);
        EXPECT_EQ(d, off.ram.size()) << "RAM differs first at 0x" << std::hex << d;
        EXPECT_EQ(off.scratch, on.scratch) << "scratchpad";
        EXPECT_EQ(off.cycles, on.cycles) << "cycles charged";
        EXPECT_EQ(off.gcs_frac, on.gcs_frac) << "fraction of the scaled charges";
        EXPECT_EQ(off.insns, on.insns) << "interpreted instructions";
        EXPECT_EQ(off.stores, on.stores) << "stores";
        EXPECT_EQ(off.irqs, on.irqs) << "interrupts delivered";
        EXPECT_EQ(off.exceptions, on.exceptions) << "exception entries";
        EXPECT_EQ(off.reentry_blocks, on.reentry_blocks) << "deliveries blocked inside a handler";
        EXPECT_EQ(off.checks, on.checks) << "full interrupt checks";
        EXPECT_EQ(off.fast_checks, on.fast_checks) << "interrupt checks with a fast outcome";
        EXPECT_EQ(off.blocks, on.blocks) << "interpreted stretches";
        EXPECT_EQ(off.exec_pc, on.exec_pc) << "executed-pc bitmap";
        EXPECT_EQ(off.exec_page, on.exec_page) << "executed-page bitmap";
        EXPECT_EQ(off.icache_tags, on.icache_tags) << "I-cache tags";
    }
}

// A feature switched on between runs (here the last-store tracker of idle-loop skipping) is seen by
// the fast form: the tracker's record is the one the general form leaves.
TEST(InterpFast, LastStoreTrackerMatchesTheGeneralForm)
{
    uint32_t addr[2], val[2];
    for (int fast = 0; fast < 2; ++fast) {
        CPUState cpu{};
        interp_test_reset(cpu);
        g_interp_fast_paths = fast;
        g_psx_track_last_store = 1;
        std::string err;
        ASSERT_TRUE(interp_test_load_exe(cpu, VM_FAST_COMPUTE_EXE, err)) << err;
        psx_scheduler_run(&cpu);
        addr[fast] = g_guest_last_store_addr;
        val[fast] = g_guest_last_store_val;
        g_psx_track_last_store = 0;
        g_interp_fast_paths = 1;
    }
    EXPECT_EQ(addr[0], addr[1]);
    EXPECT_EQ(val[0], val[1]);
}

// r31 written by a register move, a load and an immediate: the diagnostic watches see each write at
// the instruction that made it, with the fast form off and on (the fast form runs writers of r31 on
// its generic path, where the loop looks at r31 afterwards). Hand-assembled at 0x80020000.
TEST(InterpFast, ReturnAddressWatchesSeeEveryWriteOfR31)
{
    const uint32_t base = 0x80020000u;
    const uint32_t data = 0x80020100u;
    const uint32_t words[] = {
        0x03E08021u, // addu  s0, ra, zero        keep the top-level return
        0x3C088002u, // lui   t0, 0x8002
        0x35080100u, // ori   t0, t0, 0x0100      t0 = data
        0x24090005u, // addiu t1, zero, 5
        0x0120F821u, // addu  ra, t1, zero        ra = 5
        0x8D1F0000u, // lw    ra, 0(t0)           ra = 0x12345678 (the load watch)
        0x00000000u, // nop
        0x341F0001u, // ori   ra, zero, 1         ra = 1 (the tripwire)
        0x02000008u, // jr    s0
        0x00000000u, // nop
    };
    for (int fast = 0; fast < 2; ++fast) {
        SCOPED_TRACE(fast ? "fast form on" : "fast form off");
        CPUState cpu{};
        interp_test_reset(cpu);
        g_interp_fast_paths = fast;
        for (uint32_t i = 0; i < sizeof words / 4; ++i)
            ram_store_word(base + 4 * i, words[i]);
        ram_store_word(data, 0x12345678u);
        dirty_ram_mark_executable_range(base & 0x1FFFFFFFu, sizeof words);
        cpu.pc = base;
        cpu.gpr[29] = 0x801FFF00u;
        cpu.gpr[31] = 0;
        g_ra_load_watch = 0x12345678u;
        g_ra_load_snap_valid = 0;
        const uint64_t fast_runs = g_interp_fast_runs;
        psx_scheduler_run(&cpu);
        g_ra_load_watch = 0;
        g_interp_fast_paths = 1;
        EXPECT_EQ(g_interp_fast_runs > fast_runs, fast == 1);
        ASSERT_EQ(g_ra_load_snap_valid, 1);
        EXPECT_EQ(g_ra_load_snap_pc, base + 0x14);
        EXPECT_EQ(g_ra_load_snap_insn, words[5]);
        EXPECT_EQ(g_ra_load_snap_ra_before, 5u);
        EXPECT_EQ(g_ra_load_snap_srcaddr, data);
        const PsxRaTripwire t = psx_ra_tripwire_get();
        EXPECT_EQ(t.latched, 1);
        EXPECT_EQ(t.pc, base + 0x1C);
        EXPECT_EQ(t.prev_ra, 0x12345678u);
        g_ra_load_snap_valid = 0;
    }
}

// Address errors in delay slots (a misaligned store after JR ra, a misaligned load after a taken BEQ)
// are dropped in favour of the branch, in both forms: the program runs to its end with interrupts
// enabled as they were (SR 0x401), not shifted as on exception entry. Hand-assembled at 0x80050000.
TEST(InterpFast, AddressErrorsInDelaySlotsLeaveSrAsItWasInBothForms)
{
    const uint32_t base = 0x80050000u;
    const uint32_t words[] = {
        0x03E08021u, // addu  s0, ra, zero        keep the top-level return
        0x3C088005u, // lui   t0, 0x8005
        0x35080202u, // ori   t0, t0, 0x0202      t0 = a misaligned address
        0x0C01400Au, // jal   sub
        0x00000000u, // nop
        0x10000002u, // beq   zero, zero, end
        0x8D090000u, // lw    t1, 0(t0)           (delay slot: address error on load)
        0x00000000u, // nop                       skipped
        0x02000008u, // end: jr s0
        0x24020042u, // addiu v0, zero, 0x42      (delay slot)
        0x03E00008u, // sub: jr ra
        0xAD000000u, // sw    zero, 0(t0)         (delay slot: address error on store)
    };
    for (int fast = 0; fast < 2; ++fast) {
        SCOPED_TRACE(fast ? "fast form on" : "fast form off");
        CPUState cpu{};
        interp_test_reset(cpu);
        g_interp_fast_paths = fast;
        for (uint32_t i = 0; i < sizeof words / 4; ++i)
            ram_store_word(base + 4 * i, words[i]);
        ram_store_word(0x80050200u, 0);
        dirty_ram_mark_executable_range(base & 0x1FFFFFFFu, sizeof words);
        cpu.pc = base;
        cpu.gpr[9] = 0x77u;
        cpu.gpr[29] = 0x801FFF00u;
        cpu.gpr[31] = 0;
        cpu.cop0[12] = 0x401u;
        const uint64_t fast_runs = g_interp_fast_runs;
        psx_scheduler_run(&cpu);
        g_interp_fast_paths = 1;
        EXPECT_EQ(g_interp_fast_runs > fast_runs, fast == 1);
        EXPECT_EQ(cpu.gpr[2], 0x42u) << "the program reached its end";
        EXPECT_EQ(cpu.gpr[9], 0x77u) << "the faulting load wrote nothing";
        EXPECT_EQ(ram_word_at(0x80050200u), 0u) << "the faulting store wrote nothing";
        EXPECT_EQ(cpu.cop0[12], 0x401u);
    }
}

// A device event lands, in turn, on every cycle of a loop with loads, a multiply and branches, and
// both forms must end alike (result, clock, executed-pc bitmap):
// - when it switches the guest cycle scale on: whichever charge of an instruction services it, the
//   rest of that instruction (a load's RAM cost, the multiply's wait, a branch's delay slot) and
//   everything after is charged in the new mode;
// - when a device writes a data word into the running code page, which forgets the page's executed
//   code: every instruction after it marks its executed bit again, including those of a run the
//   fast form was following through a transfer.
// Hand-assembled at 0x80030000.
TEST(InterpFast, ADeviceEventAtAnyCycleOfALoopLeavesBothFormsAlike)
{
    const uint32_t base = 0x80030000u;
    const uint32_t words[] = {
        0x03E08021u, // addu  s0, ra, zero        keep the top-level return
        0x3C088003u, // lui   t0, 0x8003
        0x35080200u, // ori   t0, t0, 0x0200      t0 = data
        0x24090010u, // addiu t1, zero, 16        loop count
        0x00005021u, // addu  t2, zero, zero
        0x8D0B0000u, // loop: lw t3, 0(t0)
        0x012B0018u, // mult  t1, t3
        0x00006012u, // mflo  t4
        0x014C5021u, // addu  t2, t2, t4
        0x2529FFFFu, // addiu t1, t1, -1
        0x1520FFFAu, // bne   t1, zero, loop
        0x8D0D0004u, // lw    t5, 4(t0)          (delay slot)
        0x02000008u, // jr    s0
        0x014D1021u, // addu  v0, t2, t5          (delay slot)
    };
    struct Result {
        uint64_t cycles;
        uint32_t v0;
        std::vector<uint32_t> exec_pc;
    };
    const auto run_once = [&](int fast, uint64_t event_at) {
        CPUState cpu{};
        interp_test_reset(cpu);
        use_fake_devices();
        g_fake.log_sched = false;
        g_fake.event_at[4] = event_at; // sio
        g_interp_fast_paths = fast;
        for (uint32_t i = 0; i < sizeof words / 4; ++i)
            ram_store_word(base + 4 * i, words[i]);
        ram_store_word(0x80030200u, 7);
        ram_store_word(0x80030204u, 100);
        dirty_ram_mark_executable_range(base & 0x1FFFFFFFu, sizeof words);
        cpu.pc = base;
        cpu.gpr[29] = 0x801FFF00u;
        cpu.gpr[31] = 0;
        psx_scheduler_run(&cpu);
        g_interp_fast_paths = 1;
        const Result r{psx_get_cycle_count(), cpu.gpr[2],
                       std::vector<uint32_t>(g_dirty_ram_exec_pc_bitmap,
                                             g_dirty_ram_exec_pc_bitmap + kDirtyRamWordBitmapWords)};
        psx_guest_cycle_scale_reset();
        psx_devices_set_event_sources(nullptr);
        return r;
    };
    struct Event {
        const char *name;
        void (*fire)();
    };
    const Event events[] = {
        {"the cycle scale switched on (doubled cycles)", [] { g_psx_gcs_recip_q16 = 0x20000u; }},
        {"a device write into the code page", [] { psx_host_write_word(0x80030300u, 0x55u); }},
    };
    const Result plain = run_once(0, 0);
    for (const Event &ev : events) {
        SCOPED_TRACE(ev.name);
        for (uint64_t at = 1; at < plain.cycles + 8; ++at) {
            SCOPED_TRACE("event at cycle " + std::to_string(at));
            g_fake_on_event = ev.fire;
            const Result off = run_once(0, at);
            const Result on = run_once(1, at);
            g_fake_on_event = nullptr;
            EXPECT_EQ(off.v0, 7u * (16u * 17u / 2u) + 100u);
            EXPECT_EQ(on.v0, off.v0);
            ASSERT_EQ(on.cycles, off.cycles);
            ASSERT_EQ(on.exec_pc, off.exec_pc) << "executed-pc bitmap";
        }
    }
}


// Short hand-assembled sequences around the load-delay scoreboard, each run in both forms from the
// same clean state at 0x80040000 (data at +0x200), unscaled and with the guest cycle scale at 2 and 3,
// and compared whole: the CPU record (scoreboard included), the clock, the fraction of the scaled
// charges and the executed-pc bitmap. Each ends with jr s0 back to the top level.
struct Sequence {
    const char *name;
    std::vector<uint32_t> words;
};

TEST(InterpFast, ScoreboardSequencesEndTheSameInBothForms)
{
    const uint32_t kPrologue[] = {
        0x03E08021u, // addu  s0, ra, zero        keep the top-level return
        0x3C088004u, // lui   t0, 0x8004
        0x35080200u, // ori   t0, t0, 0x0200      t0 = data
    };
    const uint32_t kEpilogue[] = {
        0x02000008u, // jr    s0
        0x00000000u, // nop
    };
    const Sequence cases[] = {
        // MFC0 moves its result through the scoreboard with a latency of 0.
        {"COP0 reads",
         {
             0x40096000u, // mfc0  t1, SR
             0x01295021u, // addu  t2, t1, t1
             0x8D0B0000u, // lw    t3, 0(t0)
             0x016B6021u, // addu  t4, t3, t3
             0x240D0001u, // addiu t5, zero, 1
             0x8D0E0004u, // lw    t6, 4(t0)
             0x01CE7821u, // addu  t7, t6, t6
             0x40097000u, // mfc0  t1, EPC
             0x01294021u, // addu  t0, t1, t1
         }},
        // The use of a loaded register at every distance, a load into r0 and loads back to back.
        {"load uses",
         {
             0x8D0B0000u, // lw    t3, 0(t0)
             0x016B6021u, // addu  t4, t3, t3          in the delay slot
             0x8D0D0004u, // lw    t5, 4(t0)
             0x00000000u, // nop
             0x01AD7021u, // addu  t6, t5, t5
             0x8D0F0000u, // lw    t7, 0(t0)
             0x00000000u, // nop
             0x00000000u, // nop
             0x01EFC021u, // addu  t8, t7, t7
             0x8D190004u, // lw    t9, 4(t0)
             0x00000000u, // nop
             0x00000000u, // nop
             0x00000000u, // nop
             0x00000000u, // nop
             0x00000000u, // nop
             0x00000000u, // nop
             0x0339C821u, // addu  t9, t9, t9
             0x8D000000u, // lw    zero, 0(t0)
             0x00000000u, // nop
             0x8D0B0000u, // lw    t3, 0(t0)
             0x8D0C0004u, // lw    t4, 4(t0)
             0x8D0D0000u, // lw    t5, 0(t0)
             0x016C7021u, // addu  t6, t3, t4
             0x01AD7821u, // addu  t7, t5, t5
         }},
        // An instruction the fast form leaves to the general code (here a write of r31) right after a
        // load, then the loaded register used.
        {"general step after a load",
         {
             0x8D0B0000u, // lw    t3, 0(t0)
             0x0100F821u, // addu  ra, t0, zero
             0x00000000u, // nop
             0x016B6021u, // addu  t4, t3, t3
             0x8D0D0004u, // lw    t5, 4(t0)
             0x00000000u, // nop
             0x0100F821u, // addu  ra, t0, zero
             0x01AD7021u, // addu  t6, t5, t5
         }},
        // A multiply's wait while a loaded register's counter runs.
        {"multiply in a load's shadow",
         {
             0x8D0B0000u, // lw    t3, 0(t0)
             0x00000000u, // nop
             0x016B0018u, // mult  t3, t3
             0x00006012u, // mflo  t4
             0x8D0D0004u, // lw    t5, 4(t0)
             0x00000000u, // nop
             0x01AB001Au, // div   t5, t3
             0x00007012u, // mflo  t6
             0x01CE7821u, // addu  t7, t6, t6
         }},
    };
    const uint32_t base = 0x80040000u;
    for (const uint32_t divisor : {1u, 2u, 3u})
    for (const Sequence &q : cases) {
        SCOPED_TRACE(q.name);
        SCOPED_TRACE("guest cycle scale " + std::to_string(divisor));
        std::vector<uint32_t> words(kPrologue, kPrologue + 3);
        words.insert(words.end(), q.words.begin(), q.words.end());
        words.insert(words.end(), kEpilogue, kEpilogue + 2);
        const auto run_once = [&](int fast) {
            CPUState cpu{};
            interp_test_reset(cpu);
            psx_guest_cycle_scale_set(divisor);
            g_interp_fast_paths = fast;
            for (uint32_t i = 0; i < words.size(); ++i)
                ram_store_word(base + 4 * i, words[i]);
            ram_store_word(base + 0x200, 7);
            ram_store_word(base + 0x204, 100);
            dirty_ram_mark_executable_range(base & 0x1FFFFFFFu, uint32_t(4 * words.size()));
            cpu.pc = base;
            cpu.gpr[29] = 0x801FFF00u;
            cpu.gpr[31] = 0;
            const uint64_t fast_runs = g_interp_fast_runs;
            psx_scheduler_run(&cpu);
            g_interp_fast_paths = 1;
            EXPECT_EQ(g_interp_fast_runs > fast_runs, fast == 1);
            Outcome o;
            o.cpu = cpu;
            o.cycles = psx_get_cycle_count();
            o.gcs_frac = g_psx_gcs_frac;
            psx_guest_cycle_scale_reset();
            o.exec_pc.assign(g_dirty_ram_exec_pc_bitmap, g_dirty_ram_exec_pc_bitmap + kDirtyRamWordBitmapWords);
            return o;
        };
        const Outcome off = run_once(0);
        const Outcome on = run_once(1);
        EXPECT_EQ(std::memcmp(on.cpu.stall, off.cpu.stall, sizeof off.cpu.stall), 0) << "scoreboard";
        EXPECT_EQ(on.cpu.load_latency, off.cpu.load_latency);
        EXPECT_EQ(std::memcmp(&on.cpu, &off.cpu, sizeof off.cpu), 0) << "CPU record";
        EXPECT_EQ(on.cycles, off.cycles) << "cycles charged";
        EXPECT_EQ(on.gcs_frac, off.gcs_frac) << "fraction of the scaled charges";
        EXPECT_EQ(on.exec_pc, off.exec_pc) << "executed-pc bitmap";
    }
}

} // namespace

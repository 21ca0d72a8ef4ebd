// Tests of the interrupt controller and exception delivery: the VBlank schedule (NTSC and PAL) raises
// VBlank, a check point enters the guest handler through the vector at 0x80000080, and the handler's
// RFE returns to the check point with the interrupted registers; gates, cooldowns, BEV, the
// sentinel EPC and the fast check outcomes.
#include <gtest/gtest.h>

#include "test_bios.h"

namespace {

constexpr uint32_t kHandler = 0xBFC00400u;
constexpr uint32_t kCheckPc = 0xBFC00104u;

struct HandlerLog {
    std::vector<uint64_t> cycles; // clock at each handler entry
    std::vector<uint32_t> epc;
    bool ack = true;              // acknowledge I_STAT before returning
    uint32_t entered_k0 = 0;
};
HandlerLog g_h;

// The guest handler: notes its entry, clobbers a saved register, acknowledges, returns from exception.
void fn_handler(CPUState *st)
{
    g_h.cycles.push_back(psx_cycle_count);
    g_h.epc.push_back(st->cop0[14]);
    g_h.entered_k0 = st->gpr[26];
    st->gpr[16] = 0xDEADu;
    if (g_h.ack)
        st->write_word(0x1F801070u, ~i_stat & ~0u); // write 0 to every raised bit
    psx_rfe_mark_escape();
    st->pc = st->cop0[14]; // jr k0 / rfe
}

void install(CPUState &cpu, std::vector<PsxBiosTableRow> extra = {})
{
    extra.push_back({kHandler & 0x1FFFFFFFu, 0, fn_handler});
    test_bios_install(cpu, extra);
    ram_w(0x80000080u, 0x3C1ABFC0u); // lui k0, 0xBFC0
    ram_w(0x80000084u, 0x275A0400u); // addiu k0, k0, 0x400
    cpu.cop0[12] = 0x401u;           // IEc and IM2
    psx_write_word(0x1F801074u, 1);  // I_MASK: VBlank
    g_h = HandlerLog{};
}

// Translated code that charges 1,000 cycles per block and checks interrupts before each branch.
uint32_t g_blocks = 0;
std::vector<uint32_t> g_s0_after_check;
void fn_game_loop(CPUState *st)
{
    for (uint32_t i = 0; i < g_blocks; ++i) {
        st->gpr[16] = 0x1234u;
        psx_cyc_charge(1000);
        psx_check_interrupts_at(st, kCheckPc);
        g_s0_after_check.push_back(st->gpr[16]);
    }
    st->pc = 0;
}

TEST(Interrupts, VblankEveryFrameEntersTheHandlerAndRfeReturns)
{
    struct Row {
        const char *name;
        int pal;
        uint32_t frame;
    };
    const Row rows[] = {{"NTSC", 0, 564480u}, {"PAL", 1, 677376u}};
    for (const Row &r : rows) {
        CPUState cpu;
        install(cpu, {{0x1FC00100u, 0, fn_game_loop}});
        EXPECT_EQ(psx_video_timing_set_pal(r.pal), r.pal) << r.name;
        EXPECT_EQ(g_psx_vblank_cycles, r.frame) << r.name;
        g_blocks = 3 * r.frame / 1000 + 10;
        g_s0_after_check.clear();
        psx_dispatch(&cpu, 0xBFC00100u);
        ASSERT_EQ(g_h.cycles.size(), 3u) << r.name;
        for (uint32_t k = 0; k < 3; ++k) {
            EXPECT_GE(g_h.cycles[k], uint64_t(k + 1) * r.frame) << r.name << " entry " << k;
            EXPECT_LT(g_h.cycles[k], uint64_t(k + 1) * r.frame + 1000) << r.name << " entry " << k;
            EXPECT_EQ(g_h.epc[k], kCheckPc) << r.name;
        }
        EXPECT_EQ(g_h.entered_k0, kHandler) << r.name; // the vector stub's register is set
        EXPECT_EQ(g_vblank_raise_count, 3u) << r.name;
        for (uint32_t s0 : g_s0_after_check)
            ASSERT_EQ(s0, 0x1234u) << r.name << ": the check point got its registers back";
        EXPECT_EQ(psx_get_in_exception(), 0) << r.name;
        EXPECT_EQ(exception_nest_depth, 0) << r.name;
        EXPECT_EQ(cpu.cop0[12] & 0x3Fu, 0x1u) << r.name; // the SR stack was popped
        EXPECT_EQ(i_stat & 1u, 0u) << r.name;
    }
}

TEST(Interrupts, RegisterRulesAndTiming)
{
    CPUState cpu;
    install(cpu);
    i_stat = 0x7FF;
    psx_write_word(0x1F801070u, 0xFFFFFFFEu);
    EXPECT_EQ(i_stat, 0x7FEu) << "only the VBlank bit is acknowledged";
    psx_write_word(0x1F801070u, 0xFFFFFFFFu);
    EXPECT_EQ(i_stat, 0x7FEu) << "all ones changes nothing";
    i_stat = 0;
    psx_irq_refresh_cause_ip2();
    psx_irq_raise(12);
    EXPECT_EQ(i_stat, 1u << 12);
    EXPECT_EQ(cpu.cop0[13] & 0x400u, 0u) << "bit 12 does not drive IP2";
    psx_irq_raise(0);
    EXPECT_EQ(cpu.cop0[13] & 0x400u, 0x400u);
    const uint32_t gen = psx_video_timing_generation();
    EXPECT_EQ(psx_video_timing_set_pal(0), 0);
    EXPECT_EQ(psx_video_timing_set_pal(1), 1);
    EXPECT_EQ(psx_video_timing_set_pal(1), 0);
    EXPECT_EQ(psx_video_timing_generation(), gen + 1);
    EXPECT_EQ(g_psx_hblank_cycles, 2157u);
    EXPECT_EQ(g_psx_lines_per_frame, 314u);
    psx_write_word(0x1F801074u, 0);
    EXPECT_EQ(cycles_to_next_event(), 0xFFFFFFFFu) << "VBlank ignored with I_MASK bit 0 clear";
    psx_write_word(0x1F801074u, 1);
    EXPECT_EQ(cycles_to_next_event(), kPalVblankCycles);
}

TEST(Interrupts, SeveralFramesInOneServiceRaiseOneVblankEach)
{
    CPUState cpu;
    install(cpu);
    interrupts_set_cycles_since_vblank(3 * kNtscVblankCycles + 5);
    interrupts_service_scheduled_events();
    EXPECT_EQ(g_vblank_raise_count, 3u);
    EXPECT_EQ(interrupts_get_cycles_since_vblank(), 5u);
    EXPECT_EQ(interrupts_cycles_to_vblank(), kNtscVblankCycles - 5);
}

void fn_one_check(CPUState *st)
{
    psx_check_interrupts_at(st, kCheckPc);
    st->pc = 0;
}

TEST(Exceptions, GatesAndCooldowns)
{
    struct Row {
        const char *name;
        uint32_t sr;
        bool ack;
        size_t entries;
        uint64_t cooldown;    // cycles of cooldown after the entry (0 = none)
    };
    const Row rows[] = {
        {"IEc clear: not taken", 0x400u, true, 0, 0},
        {"IM2 clear: not taken", 0x001u, true, 0, 0},
        {"acknowledged: 128-cycle wait", 0x401u, true, 1, 128},
        {"not acknowledged: 8,192-cycle wait", 0x401u, false, 1, 8192},
    };
    for (const Row &r : rows) {
        CPUState cpu;
        install(cpu, {{0x1FC00100u, 0, fn_one_check}});
        cpu.cop0[12] = r.sr;
        g_h.ack = r.ack;
        psx_irq_raise(0);
        psx_dispatch(&cpu, 0xBFC00100u);
        EXPECT_EQ(g_h.cycles.size(), r.entries) << r.name;
        const uint64_t left =
            post_exception_cooldown_until > psx_cycle_count ? post_exception_cooldown_until - psx_cycle_count : 0;
        EXPECT_EQ(left, r.cooldown) << r.name;
    }
}

TEST(Exceptions, InterruptRaisedWhileMaskedIsTakenOnceEnabled)
{
    CPUState cpu;
    install(cpu, {{0x1FC00100u, 0, fn_one_check}});
    cpu.cop0[12] = 0;
    psx_irq_raise(0);
    psx_dispatch(&cpu, 0xBFC00100u);
    EXPECT_EQ(g_h.cycles.size(), 0u);
    cpu.cop0[12] = 0x401u;
    psx_dispatch(&cpu, 0xBFC00100u);
    EXPECT_EQ(g_h.cycles.size(), 1u);
}

void fn_bev_handler(CPUState *st)
{
    g_h.cycles.push_back(1);
    st->write_word(0x1F801070u, 0);
    psx_rfe_mark_escape();
    st->pc = st->cop0[14];
}

TEST(Exceptions, BevSelectsTheRomHandler)
{
    CPUState cpu;
    install(cpu, {{0x1FC00100u, 0, fn_one_check}, {0x1FC00180u, 0, fn_bev_handler}});
    cpu.cop0[12] = 0x401u | (1u << 22);
    psx_irq_raise(0);
    psx_dispatch(&cpu, 0xBFC00100u);
    EXPECT_EQ(g_h.cycles, (std::vector<uint64_t>{1}));
}

void fn_check_at_bad_pc(CPUState *st)
{
    psx_check_interrupts_at(st, 0x1F801000u); // I/O space: not a usable resume pc
    st->pc = 0;
}

TEST(Exceptions, NoUsableResumePcGivesTheSentinel)
{
    CPUState cpu;
    install(cpu, {{0x1FC00100u, 0, fn_check_at_bad_pc}});
    ram_w(kPsxExceptionSentinel, 0x11111111u);
    psx_irq_raise(0);
    psx_dispatch(&cpu, 0xBFC00100u);
    ASSERT_EQ(g_h.epc.size(), 1u);
    EXPECT_EQ(g_h.epc[0], kPsxExceptionSentinel);
    EXPECT_EQ(ram_r(kPsxExceptionSentinel), 0u);
    EXPECT_EQ(cpu.gpr[16], 0u) << "registers restored from the entry snapshot";
}

TEST(Exceptions, DispatchOfTheSentinelInsideAHandlerLeavesIt)
{
    CPUState cpu;
    install(cpu, {{0x1FC00100u, 0, fn_check_at_bad_pc}});
    // This handler jumps to EPC (the sentinel) without marking an RFE.
    static auto jump_to_epc = [](CPUState *st) {
        g_h.cycles.push_back(2);
        st->write_word(0x1F801070u, 0);
        st->pc = st->cop0[14];
    };
    test_bios_set_row(kHandler & 0x1FFFFFFFu, +jump_to_epc);
    psx_irq_raise(0);
    psx_dispatch(&cpu, 0xBFC00100u);
    EXPECT_EQ(g_h.cycles, (std::vector<uint64_t>{2}));
    EXPECT_EQ(psx_get_in_exception(), 0);
}

} // namespace

namespace {

TEST(Exceptions, FastCheckTakesOnlyTheCommonOutcomes)
{
    // psx_check_interrupts_fast and its in-line form for the interpreter do what psx_check_interrupts
    // does when nothing deliverable is pending, and leave every other case to it.
    struct Row {
        const char *name;
        uint32_t sr;
        uint32_t cause;
        bool vblank;
        uint8_t in_handler;
        int32_t handled;
    };
    const Row rows[] = {
        {"nothing pending", 0x401u, 0, false, 0, 1},
        {"pending, IEc clear", 0x400u, 0, true, 0, 1},
        {"pending, IM2 clear", 0x001u, 0, true, 0, 1},
        {"pending and enabled", 0x401u, 0, true, 0, 0},
        {"software interrupt enabled", 0x101u, 0x100u, false, 0, 0},
        {"inside a handler", 0x401u, 0, false, 1, 0},
    };
    for (const bool plain : {false, true}) {
        for (const Row &r : rows) {
            SCOPED_TRACE(std::string(plain ? "in line: " : "call: ") + r.name);
            CPUState cpu;
            install(cpu);
            cpu.cop0[12] = r.sr;
            cpu.cop0[13] = r.cause;
            if (r.vblank)
                psx_irq_raise(0);
            in_exception = r.in_handler;
            const uint64_t clock = psx_get_cycle_count();
            psx_cyc_charge(3);
            const uint32_t before = psx_interrupt_fast_maintenance();
            EXPECT_EQ(plain ? psx_check_interrupts_fast_plain(&cpu, 0x80010000u) : psx_check_interrupts_fast(&cpu),
                      r.handled);
            EXPECT_EQ(psx_interrupt_fast_maintenance() - before, uint32_t(r.handled));
            if (r.handled) {
                EXPECT_EQ(g_psx_cyc_batch, 0u); // the batch flush the full check starts with
                EXPECT_EQ(psx_get_cycle_count(), clock + 3);
            }
            EXPECT_EQ(cpu.pc, 0u); // nothing delivered
            in_exception = 0;
        }
    }
}

TEST(Exceptions, InLineFastCheckSkipsAPcAlreadyCheckedInThisCycle)
{
    // A full check at a pc makes a second one at the same pc (any segment) in the same cycle a no-op;
    // another pc or a later cycle is checked (here: the full check, as an interrupt is pending).
    CPUState cpu;
    install(cpu);
    psx_irq_raise(0);
    post_exception_cooldown_until = psx_get_cycle_count() + 100000; // pending, enabled, held back
    psx_check_interrupts_at(&cpu, 0x80010040u);                       // full: records the pc and cycle
    ASSERT_EQ(psx_last_irq_check_pc(), 0x80010040u);
    const uint32_t before = psx_interrupt_fast_maintenance();
    EXPECT_EQ(psx_check_interrupts_fast_plain(&cpu, 0xA0010040u), 1);
    EXPECT_EQ(psx_interrupt_fast_maintenance(), before);
    EXPECT_EQ(g_h.cycles.size(), 0u); // not delivered
    EXPECT_EQ(psx_check_interrupts_fast_plain(&cpu, 0x80010044u), 0);
    psx_cyc_charge(1);
    psx_cyc_batch_flush();
    EXPECT_EQ(psx_check_interrupts_fast_plain(&cpu, 0x80010040u), 0);
    post_exception_cooldown_until = 0;
}

} // namespace

// Tests of the root counters: register map, every clock source, target/wrap interrupts in pulse and
// toggle mode, one-shot, the event distance, the old stepper and the snapshot with its refusals.
#include "runtime/core/timers.h"

#include <gtest/gtest.h>

#include "core_test_support.h"
#include "runtime/core/interrupts.h"

namespace {

// Each counter owns a 16-byte block from 0x1F801100 up, so counter 2 has its value at 0x1F801120,
// its mode at 0x1F801124 and its target at 0x1F801128. These are physical addresses; a test that
// goes through the bus adds the segment bits itself.
constexpr uint32_t kCounter(uint32_t n) { return 0x1F801100 + 16 * n; }
constexpr uint32_t kMode(uint32_t n) { return 0x1F801104 + 16 * n; }
constexpr uint32_t kTarget(uint32_t n) { return 0x1F801108 + 16 * n; }

class Timers : public ::testing::Test {
protected:
    void SetUp() override
    {
        core_reset(cpu);
        // The line clock and the old stepper work from these two globals, so expected values such
        // as 3 * 2146 and 263 hold only with these settings. TearDown stores the same values again
        // for the next test in the process.
        g_psx_hblank_cycles = 2146;
        g_psx_lines_per_frame = 263;
        // The interrupt counts are diagnostic and survive timers_init: count from here.
        for (uint32_t n = 0; n < 3; ++n)
            timers_get_debug(n, nullptr, nullptr, nullptr, &base[n]);
    }
    void TearDown() override
    {
        g_psx_hblank_cycles = 2146;
        g_psx_lines_per_frame = 263;
    }
    // Counts events since SetUp by subtracting the baseline. In toggle mode it also counts the
    // events that leave i_stat alone, so it can be higher than the number of interrupts seen
    // there.
    uint64_t fired(uint32_t n)
    {
        uint64_t f = 0;
        timers_get_debug(n, nullptr, nullptr, nullptr, &f);
        return f - base[n];
    }
    // Uses the debug getter because reading the mode register through timers_read clears bits 11
    // and 12, which would disturb the state under test.
    static uint32_t peek_mode(uint32_t n)
    {
        uint32_t m = 0;
        timers_get_debug(n, nullptr, nullptr, &m, nullptr);
        return m;
    }
    CPUState cpu;
    uint64_t base[3] = {};
};

// Counter, mode, target and cycles -> value, interrupts raised and the IRQ line state.
TEST_F(Timers, ModesTable)
{
    struct Row {
        const char *name;
        uint32_t n;
        uint32_t mode;
        uint32_t target;
        uint32_t cycles[3]; // successive advances (0 = none)
        uint32_t want_value;
        uint64_t want_irqs;
        uint32_t want_sticky; // bits 11/12 of the mode read back
    };
    // In these modes bit 3 restarts the counter at the target, bits 4 and 5 enable the target and
    // wrap interrupts, bit 6 repeats them, and bits 8 and 9 select a clock where the counter has
    // one. First row: 250 cycles pass 100 twice and leave 50. Dot clock: 49 / 5 gives 9 ticks.
    // Divide by 8: 31 + 2 cycles make 4 ticks, which reach the target and restart at 0.
    const Row rows[] = {
        {"target reset repeat pulse, sysclock", 2, 0x0058, 100, {250, 0, 0}, 50, 2, 0x800},
        {"target without reset keeps counting", 2, 0x0050, 100, {250, 0, 0}, 250, 1, 0x800},
        {"no irq bits: sticky only", 0, 0x0008, 10, {25, 0, 0}, 5, 0, 0x800},
        {"wrap irq repeat", 1, 0x0060, 0, {0x10000, 0x10000, 5}, 5, 2, 0x1800},
        {"wrap without irq", 1, 0x0000, 0x8000, {0x10001, 0, 0}, 1, 0, 0x1800},
        {"one-shot target", 0, 0x0018, 10, {10, 10, 25}, 5, 1, 0x800},
        {"target 0 fires at wrap", 2, 0x0050, 0, {0xFFFF, 1, 0}, 0, 1, 0x1800},
        {"dot clock 5 cycles/tick", 0, 0x0158, 10, {49, 0, 0}, 9, 0, 0},
        {"dot clock reaches target", 0, 0x0158, 10, {50, 0, 0}, 0, 1, 0x800},
        {"sysclock/8", 2, 0x0258, 4, {31, 2, 0}, 0, 1, 0x800},
        {"bit 9 ignored on counter 0", 0, 0x0258, 4, {9, 0, 0}, 1, 2, 0x800},
        {"bit 8 ignored on counter 2", 2, 0x0158, 4, {9, 0, 0}, 1, 2, 0x800},
        {"hblank clock", 1, 0x0158, 3, {3 * 2146 - 1, 1, 0}, 0, 1, 0x800},
        {"long run: target every 0x1000", 2, 0x0058, 0x1000, {5000000, 0, 0}, 5000000 % 0x1000, 5000000 / 0x1000, 0x800},
        // Counter 2's synchronisation: modes 0 and 3 stop it where it is, 1 and 2 run free.
        {"counter 2 sync mode 0 stops", 2, 0x0059, 100, {250, 0, 0}, 0, 0, 0},
        {"counter 2 sync mode 3 stops", 2, 0x005F, 100, {250, 0, 0}, 0, 0, 0},
        {"counter 2 sync mode 1 runs free", 2, 0x005B, 100, {250, 0, 0}, 50, 2, 0x800},
        {"counter 2 sync mode 2 runs free", 2, 0x005D, 100, {250, 0, 0}, 50, 2, 0x800},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Every row starts from fresh counters and a clear i_stat, so no sticky bit or pending
        // interrupt carries over from the row before.
        timers_init();
        i_stat = 0;
        timers_write(kTarget(r.n), r.target);
        // The mode is written last because that write zeroes the counter and so fixes the starting
        // point of the row.
        timers_write(kMode(r.n), r.mode);
        // timers_init does not reset the interrupt count, so each row measures from its own
        // starting value.
        const uint64_t before = fired(r.n);
        for (uint32_t c : r.cycles)
            timers_advance(c);
        EXPECT_EQ(timers_read(kCounter(r.n)), r.want_value);
        EXPECT_EQ(fired(r.n) - before, r.want_irqs);
        // Counters 0, 1 and 2 raise bits 4, 5 and 6 of i_stat. The bit is a latch: two interrupts
        // in one row still read as a single 1, which is why the count is checked separately.
        EXPECT_EQ((i_stat >> (4 + r.n)) & 1, r.want_irqs ? 1u : 0u);
        // Read once and kept, since this read clears the sticky bits and a second one would return
        // them as 0.
        const uint32_t mode = timers_read(kMode(r.n));
        EXPECT_EQ(mode & 0x1800, r.want_sticky);
        EXPECT_EQ(mode & 0x400, 0x400u) << "pulse mode leaves the request line inactive";
    }
}

TEST_F(Timers, OneShotClearsIrqBitsAndRaisesNothingLater)
{
    timers_write(kTarget(0), 10);
    // Bit 6 is clear, which makes this one-shot: after the first interrupt the mode loses bits 4
    // to 6.
    timers_write(kMode(0), 0x0018);
    timers_advance(10);
    EXPECT_EQ(fired(0), 1u);
    EXPECT_EQ(peek_mode(0) & 0x70, 0u);
    i_stat = 0;
    timers_read(kMode(0)); // clears the sticky bits
    // Long enough to reach the target again many times, so the unchanged count shows that the
    // interrupt is spent and not merely late.
    timers_advance(0x10000);
    EXPECT_EQ(fired(0), 1u);
    EXPECT_EQ(i_stat, 0u);
    // The sticky bit was cleared by the read above, so finding it set again proves that the
    // counter still runs and still notes its target after the one shot.
    EXPECT_EQ(timers_read(kMode(0)) & 0x800, 0x800u);
}

TEST_F(Timers, ToggleModeRaisesOnOddEvents)
{
    timers_write(kTarget(1), 10);
    timers_write(kMode(1), 0x00D8); // target, reset, repeat, toggle
    uint32_t raised = 0;
    // Each pass of 10 cycles is exactly one target event. Events 1, 3 and 5 pull bit 10 low and
    // raise the interrupt; events 2 and 4 set it high again and raise nothing. That gives 3
    // interrupts for 5 counted events.
    for (int event = 1; event <= 5; ++event) {
        SCOPED_TRACE(event);
        i_stat = 0;
        timers_advance(10);
        const bool odd = event & 1;
        EXPECT_EQ((i_stat >> 5) & 1, odd ? 1u : 0u);
        EXPECT_EQ(peek_mode(1) & 0x400, odd ? 0u : 0x400u);
        raised += (i_stat >> 5) & 1;
    }
    EXPECT_EQ(raised, 3u);
    EXPECT_EQ(fired(1), 5u);
}

TEST_F(Timers, DotClockAccumulatesFractions)
{
    timers_write(kMode(0), 0x0100);
    timers_advance(3);
    // Two steps of 3 cycles make 6, which is one dot-clock tick of 5 with 1 left over. Dropping
    // the remainder on each call would leave the counter at 0.
    timers_advance(3);
    uint16_t counter[3], target[3];
    uint32_t mode[3], toggle[3], frac[3];
    timers_get_snapshot(counter, mode, target, toggle, frac);
    EXPECT_EQ(counter[0], 1);
    EXPECT_EQ(frac[0], 1u);
}

TEST_F(Timers, RegisterMap)
{
    // Counter and target hold 16 bits, so the upper part of a wider write is lost: 0x12345 reads
    // back as 0x2345.
    timers_write(kCounter(1), 0x12345);
    timers_write(kTarget(1), 0xABCDE);
    EXPECT_EQ(timers_read(kCounter(1)), 0x2345u);
    EXPECT_EQ(timers_read(kTarget(1)), 0xBCDEu);
    timers_write(kMode(1), 0xFFFF);
    EXPECT_EQ(timers_read(kMode(1)), 0x7FFu) << "only bits 0-9 are written, bit 10 set";
    EXPECT_EQ(timers_read(kCounter(1)), 0u) << "a mode write zeroes the counter";
    // Three addresses with no register behind them: the unused fourth word of counter 0's block,
    // the block after counter 2, and the word just below counter 0.
    EXPECT_EQ(timers_read(0x1F80110C), 0u);
    EXPECT_EQ(timers_read(0x1F801130), 0u);
    EXPECT_EQ(timers_read(0x1F8010FC), 0u);
    timers_write(0x1F801130, 5); // ignored
    timers_write(0x1F80111C, 5); // unused offset, ignored
    EXPECT_EQ(timers_read(kCounter(2)), 0u);
}

TEST_F(Timers, ModeReadClearsStickyBitsOnce)
{
    timers_write(kTarget(2), 5);
    timers_write(kMode(2), 0x0000);
    // A full turn from 0 passes the target 5 and then wraps, so both sticky bits are set even
    // though no interrupt is enabled.
    timers_advance(0x10000);
    EXPECT_EQ(timers_read(kMode(2)) & 0x1800, 0x1800u);
    EXPECT_EQ(timers_read(kMode(2)) & 0x1800, 0u);
}

TEST_F(Timers, CounterWriteKeepsAccumulator)
{
    timers_write(kMode(2), 0x0200);
    timers_advance(5);
    // The 5 cycles gathered so far must survive this write. With the next 3 they complete one tick
    // of 8 and move the counter from 100 to 101; a cleared accumulator would leave it at 100.
    timers_write(kCounter(2), 100);
    timers_advance(3);
    EXPECT_EQ(timers_read(kCounter(2)), 101u);
}

TEST_F(Timers, CyclesToIrq)
{
    // The argument is a mask of i_stat lines, with bits 4 to 6 for counters 0 to 2. 0xFFFFFFFF
    // means that none of the chosen counters will raise an interrupt.
    EXPECT_EQ(timers_cycles_to_irq(0x70), 0xFFFFFFFFu) << "no irq bits";
    // Counter 1 in line mode, 3 ticks to the target, 100 cycles accumulated.
    uint16_t counter[3] = {0, 7, 0}, target[3] = {0, 10, 0};
    uint32_t mode[3] = {0, 0x0550, 0}, toggle[3] = {}, frac[3] = {0, 100, 0};
    ASSERT_EQ(timers_set_snapshot(counter, mode, target, toggle, frac), 1);
    EXPECT_EQ(timers_cycles_to_irq(0x20), 3u * 2146 - 100);
    EXPECT_EQ(timers_cycles_to_irq(0), 0xFFFFFFFFu);
    EXPECT_EQ(timers_cycles_to_irq(0x50), 0xFFFFFFFFu) << "counter 1's line not in the mask";

    struct Row {
        const char *name;
        uint32_t mode2;
        uint16_t counter2;
        uint16_t target2;
        uint32_t frac2;
        uint32_t want;
    };
    // The distance is ticks to the event times cycles per tick, less the cycles already gathered:
    // 2 * 8 - 3 = 13 for the divided clock. A target already passed is reached only after the
    // wrap, so from 100 to 10 takes 65536 - 90 = 65446.
    const Row rows[] = {
        {"target", 0x0010, 10, 100, 0, 90},
        {"target behind: through the wrap", 0x0010, 100, 10, 0, 0x10000 - 90},
        {"wrap nearer than target", 0x0030, 0xFFF0, 0xFFFF, 0, 0xF},
        {"wrap only", 0x0020, 0xFFF0, 0xFFF1, 0, 0x10},
        {"divided by 8", 0x0210, 0, 2, 3, 13},
        {"one cycle short", 0x0210, 0, 1, 7, 1},
        {"target 0 from 0 is a full turn", 0x0010, 0, 0, 0, 0x10000},
        {"stopped by its synchronisation: never", 0x0011, 10, 100, 0, 0xFFFFFFFFu},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        uint16_t c[3] = {0, 0, r.counter2}, t[3] = {0, 0, r.target2};
        uint32_t m[3] = {0, 0, r.mode2}, tg[3] = {}, f[3] = {0, 0, r.frac2};
        ASSERT_EQ(timers_set_snapshot(c, m, t, tg, f), 1);
        EXPECT_EQ(timers_cycles_to_irq(0x40), r.want);
        // Counters 0 and 1 have mode 0 and so no interrupt bits; adding their lines to the mask
        // must not change the answer.
        EXPECT_EQ(timers_cycles_to_irq(0x70), r.want);
    }
    // Minimum over the counters.
    uint16_t c[3] = {0, 0, 0}, t[3] = {50, 0, 20};
    uint32_t m[3] = {0x0010, 0, 0x0010}, tg[3] = {}, f[3] = {};
    ASSERT_EQ(timers_set_snapshot(c, m, t, tg, f), 1);
    // Counter 2 needs 20 cycles and counter 0 needs 50, so the full mask gives 20, while mask 0x10
    // leaves only counter 0.
    EXPECT_EQ(timers_cycles_to_irq(0x70), 20u);
    EXPECT_EQ(timers_cycles_to_irq(0x10), 50u);
}

TEST_F(Timers, CyclesToIrqIsExact)
{
    timers_write(kTarget(0), 7);
    timers_write(kMode(0), 0x0158); // dot clock
    timers_advance(2);
    const uint32_t d = timers_cycles_to_irq(0x10);
    EXPECT_EQ(d, 7u * 5 - 2);
    // The distance is 7 * 5 - 2 = 33. After 32 cycles the counter has seen 34 in all, still 6
    // ticks; the one that follows completes the seventh and fires.
    timers_advance(d - 1);
    EXPECT_EQ(fired(0), 0u);
    timers_advance(1);
    EXPECT_EQ(fired(0), 1u);
}

TEST_F(Timers, OldStepper)
{
    timers_write(kMode(1), 0x0100); // line mode: one frame of lines per call
    timers_write(kMode(0), 0x0100); // dot clock: not advanced by the stepper
    timers_write(kMode(2), 0x0200);
    // Counter 1 moves by 263 lines whatever the cycle argument, while counter 2 takes 100 / 8 = 12
    // whole ticks.
    timers_tick(100);
    EXPECT_EQ(timers_read(kCounter(1)), 263u);
    EXPECT_EQ(timers_read(kCounter(0)), 0u);
    EXPECT_EQ(timers_read(kCounter(2)), 12u);
    timers_write(kMode(0), 0x0000);
    timers_write(kTarget(2), 3);
    timers_write(kMode(2), 0x0058);
    // Counter 2 now restarts at 3, so 10 cycles give three events and leave 1.
    timers_tick(10);
    EXPECT_EQ(timers_read(kCounter(0)), 10u);
    EXPECT_EQ(timers_read(kCounter(2)), 1u);
    EXPECT_EQ(fired(2), 3u);
    // A negative step must not move the counter backwards.
    timers_tick(-5);
    EXPECT_EQ(timers_read(kCounter(0)), 10u);
}

TEST_F(Timers, SnapshotRoundTrip)
{
    timers_write(kTarget(0), 9);
    timers_write(kMode(0), 0x01D8);
    timers_write(kMode(1), 0x0150);
    timers_write(kMode(2), 0x0260);
    // The count is chosen to leave a remainder on every clock: 2 of 5 cycles on counter 0, 1135 of
    // 2146 on counter 1 and 1 of 8 on counter 2. An accumulator missing from the snapshot would
    // therefore show.
    timers_advance(123457);
    uint16_t counter[3], target[3];
    uint32_t mode[3], toggle[3], frac[3];
    timers_get_snapshot(counter, mode, target, toggle, frac);
    // Wipes the live state, so that the later match can only come from the restored snapshot.
    timers_init();
    ASSERT_EQ(timers_set_snapshot(counter, mode, target, toggle, frac), 1);
    uint16_t c2[3], t2[3];
    uint32_t m2[3], tg2[3], f2[3];
    timers_get_snapshot(c2, m2, t2, tg2, f2);
    for (int n = 0; n < 3; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(c2[n], counter[n]);
        EXPECT_EQ(m2[n], mode[n]);
        EXPECT_EQ(t2[n], target[n]);
        EXPECT_EQ(tg2[n], toggle[n]);
        EXPECT_EQ(f2[n], frac[n]);
    }
}

TEST_F(Timers, SnapshotRefusalsLeaveStateAlone)
{
    timers_write(kTarget(1), 77);
    timers_write(kMode(1), 0x0058);
    timers_advance(12);
    struct Row {
        const char *name;
        int field; // 0 mode, 1 toggle, 2 frac
        uint32_t n;
        uint32_t value;
    };
    // Each row spoils a single field of an otherwise acceptable snapshot. An accumulator has to
    // stay below one full tick, hence 5 is refused for the dot clock and 8 for the divided clock.
    const Row rows[] = {
        {"mode bit 13", 0, 0, 0x2000},
        {"mode high bits", 0, 2, 0x80000000u},
        {"toggle 2", 1, 1, 2},
        {"dot-clock accumulator 5", 2, 0, 5},
        {"line accumulator past the longest line", 2, 1, 2157},
        {"divide-by-8 accumulator 8", 2, 2, 8},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // These values differ from the live counter 1 (2 against 12, 5 against 77), so a partial
        // load before the refusal would be noticed, also when the bad field belongs to counter 2.
        uint16_t counter[3] = {1, 2, 3}, target[3] = {4, 5, 6};
        uint32_t mode[3] = {}, toggle[3] = {}, frac[3] = {};
        uint32_t *field = r.field == 0 ? mode : r.field == 1 ? toggle : frac;
        field[r.n] = r.value;
        EXPECT_EQ(timers_set_snapshot(counter, mode, target, toggle, frac), 0);
        EXPECT_EQ(timers_read(kCounter(1)), 12u);
        EXPECT_EQ(timers_read(kTarget(1)), 77u);
    }
    uint16_t c[3] = {}, t[3] = {};
    uint32_t m[3] = {}, tg[3] = {}, f[3] = {};
    EXPECT_EQ(timers_set_snapshot(nullptr, m, t, tg, f), 0);
    EXPECT_EQ(timers_set_snapshot(c, m, t, tg, nullptr), 0);
    EXPECT_EQ(timers_read(kCounter(1)), 12u);
}

TEST_F(Timers, DebugGetterIgnoresBadIndex)
{
    // A marker value: index 3 is out of range and must leave the output as it was.
    uint16_t counter = 0xAAAA;
    timers_get_debug(3, &counter, nullptr, nullptr, nullptr);
    EXPECT_EQ(counter, 0xAAAA);
    timers_write(kCounter(2), 42);
    timers_get_debug(2, &counter, nullptr, nullptr, nullptr);
    EXPECT_EQ(counter, 42);
}

TEST_F(Timers, ServedByTheDeviceStep)
{
    // Through the bus and the built-in device service: the deadline lands on the target exactly.
    psx_write_word(kTarget(2) | 0xA0000000u, 1000);
    psx_write_word(kMode(2) | 0xA0000000u, 0x0058);
    // Brings the next service point up to date with the registers just written: 1000 system-clock
    // ticks from now.
    psx_devices_recompute_deadline();
    EXPECT_EQ(psx_next_service_cycle, psx_cycle_count + 1000);
    // 2500 cycles cover the target at 1000 and at 2000 and leave 500 in the counter.
    psx_advance_cycles(2500);
    EXPECT_EQ(fired(2), 2u);
    EXPECT_EQ(psx_read_word(kCounter(2) | 0xA0000000u), 500u);
}

} // namespace

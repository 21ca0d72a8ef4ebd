/* Guest test program: what each mode bit SetRCnt (B0:02) sets does to the counter, one check per bit
 * of the public kernel reference's description: the counter restarts at its target (bit 3), raises
 * its interrupt there with RCntMdINTR and not without (bit 4), again at every target (bit 6), counts
 * its own source unless RCntMdSC asks for the system clock (bits 8 and 9), and follows its
 * synchronisation signal with RCntMdGATE (bit 0; for counter 2 that signal stops it). Rates are
 * measured against another counter set to the system clock, so they hold at any host speed. The
 * program prints one line per failed check and a summary. */
#include "guest/lib/bios.h"
#include "guest/lib/hw.h"
#include "mbox.h"

static uint32_t failed;

static void expect(int ok, const char *what, uint32_t a, uint32_t b)
{
    CHECK(ok);
    if (ok)
        return;
    failed++;
    printf("rcnt bits: FAILED %s (%u, %u)\n", what, a, b);
}

/* Within a hundredth of want (a few reads' worth of cycles between the two counters). */
static int near(uint32_t t, uint32_t want) { return t >= want - want / 100 && t <= want + want / 100; }

static uint32_t count(uint32_t n) { return HW_TIMER_VALUE(n) & 0xFFFF; }

/* Ticks a counter made since `from`; its target is FFFFh, so a span below that is counted once. */
static uint32_t since(uint32_t n, uint32_t from) { return (count(n) - from) & 0xFFFF; }

/* Waits until the reference counter (on the system clock) has counted `cycles`. */
static void span(uint32_t ref, uint32_t cycles)
{
    const uint32_t r0 = count(ref);
    while (since(ref, r0) < cycles)
        ;
}

/* Ticks of counter n over `cycles` system clocks measured on counter ref. */
static uint32_t ticks_over(uint32_t n, uint32_t ref, uint32_t cycles)
{
    const uint32_t c0 = count(n);
    span(ref, cycles);
    return since(n, c0);
}

static void set(uint32_t n, uint32_t target, uint32_t flags)
{
    CHECK(SetRCnt(BIOS_RCNT(n), target, flags) == 1);
}

static int timer_irq(uint32_t n) { return (HW_I_STAT & (HW_IRQ_TIMER0 << n)) != 0; }
static void ack(uint32_t n) { HW_I_STAT = ~(HW_IRQ_TIMER0 << n); }

#define SPAN 40000u /* system clocks: below the reference's FFFFh and many ticks of every source */

int main(void)
{
    mbox_begin();
    HW_I_MASK = 0; /* the interrupt requests stay in I_STAT for the checks to see */

    /* Bits 8/9, the clock source. Counter 2: its own source is the system clock / 8. */
    set(0, 0xFFFF, BIOS_RCNT_MD_NOINTR | BIOS_RCNT_MD_SYSCLOCK);
    set(2, 0xFFFF, BIOS_RCNT_MD_NOINTR);
    uint32_t t = ticks_over(2, 0, SPAN);
    expect(near(t, SPAN / 8), "counter 2 counts the system clock / 8", t, SPAN / 8);
    set(2, 0xFFFF, BIOS_RCNT_MD_NOINTR | BIOS_RCNT_MD_SYSCLOCK);
    t = ticks_over(2, 0, SPAN);
    expect(near(t, SPAN), "counter 2 with RCntMdSC counts the system clock", t, SPAN);

    /* Counter 1: its own source is the horizontal blank, one tick a line (some 2,150 system clocks). */
    set(1, 0xFFFF, BIOS_RCNT_MD_NOINTR);
    t = ticks_over(1, 0, SPAN);
    expect(t >= SPAN / 2300 && t <= SPAN / 2000 + 1, "counter 1 counts lines", t, SPAN / 2150);
    set(1, 0xFFFF, BIOS_RCNT_MD_NOINTR | BIOS_RCNT_MD_SYSCLOCK);
    t = ticks_over(1, 0, SPAN);
    expect(near(t, SPAN), "counter 1 with RCntMdSC counts the system clock", t, SPAN);

    /* Counter 0: its own source is the dot clock, 2.5 to 10 system clocks a dot by the display mode.
       The reference is counter 2 on the system clock. */
    set(2, 0xFFFF, BIOS_RCNT_MD_NOINTR | BIOS_RCNT_MD_SYSCLOCK);
    set(0, 0xFFFF, BIOS_RCNT_MD_NOINTR);
    t = ticks_over(0, 2, SPAN);
    expect(t >= SPAN / 11 && t <= SPAN * 10 / 24, "counter 0 counts the dot clock", t, SPAN);
    set(0, 0xFFFF, BIOS_RCNT_MD_NOINTR | BIOS_RCNT_MD_SYSCLOCK);
    t = ticks_over(0, 2, SPAN);
    expect(near(t, SPAN), "counter 0 with RCntMdSC counts the system clock", t, SPAN);

    /* Bit 3: back to 0 at the target, so the counter never passes it and starts over. */
    set(0, 0xFFFF, BIOS_RCNT_MD_NOINTR | BIOS_RCNT_MD_SYSCLOCK);
    set(2, 300, BIOS_RCNT_MD_NOINTR | BIOS_RCNT_MD_SYSCLOCK);
    uint32_t highest = 0, restarts = 0, last = count(2);
    const uint32_t r0 = count(0);
    while (since(0, r0) < SPAN) {
        const uint32_t c = count(2);
        if (c > highest)
            highest = c;
        if (c < last)
            restarts++;
        last = c;
    }
    expect(highest <= 300, "the counter stops at its target", highest, 300);
    expect(restarts >= 10, "the counter starts over at its target", restarts, SPAN / 301);

    /* Bit 4: the interrupt at the target with RCntMdINTR, none with RCntMdNOINTR. */
    set(2, 1000, BIOS_RCNT_MD_NOINTR | BIOS_RCNT_MD_SYSCLOCK);
    ack(2);
    span(0, 4 * 1000);
    expect(!timer_irq(2), "no interrupt without RCntMdINTR", HW_I_STAT, 0);
    set(2, 1000, BIOS_RCNT_MD_INTR | BIOS_RCNT_MD_SYSCLOCK);
    ack(2);
    span(0, 2 * 1000);
    expect(timer_irq(2), "an interrupt at the target with RCntMdINTR", HW_I_STAT, 0);

    /* Bit 6: again at every target, not once only. */
    uint32_t seen = 0;
    for (int i = 0; i < 4; i++) {
        ack(2);
        span(0, 2 * 1000);
        seen += timer_irq(2) ? 1u : 0u;
    }
    expect(seen == 4, "an interrupt at every target", seen, 4);
    ack(2);

    /* Bit 0, RCntMdGATE: the counter follows its synchronisation signal, which holds counter 2 where it
       is; without the flag it runs free. */
    set(2, 0xFFFF, BIOS_RCNT_MD_NOINTR | BIOS_RCNT_MD_SYSCLOCK | BIOS_RCNT_MD_GATE);
    t = ticks_over(2, 0, SPAN);
    expect(t == 0, "counter 2 with RCntMdGATE stands still", t, 0);

    for (uint32_t n = 0; n < 3; n++)
        HW_TIMER_MODE(n) = 0;
    ack(0);
    ack(1);
    ack(2);
    MBOX->value[0] = MBOX->checks;
    printf("rcnt bits: %u checks, %u failed\n", MBOX->checks, failed);
    mbox_end();
    return 0;
}

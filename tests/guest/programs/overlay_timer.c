/* Guest test program: root counter 2 interrupts at 240 Hz (its event calling a tick function, as a
 * music player's tick does) while the program makes one long call into its overlay (OVL.BIN, loaded
 * from the disc into RAM at 0x80100000 by CD-ROM DMA): sum(400000) runs about two million
 * instructions, several ticks long, so the ticks fall due inside the call. The ticks counted during
 * the call and the call's result go to the TTY and the mailbox (values 0..2). */
#include "cd_file.h"

#define OVL_ADDR 0x80100000u
/* 33,868,800 Hz / 8 / 240 Hz: counter 2 on the system clock / 8 at 240 ticks a second. */
#define TICK_TARGET 17640u
#define LONG_N 400000u

typedef uint32_t (*OvlFn)(uint32_t);

static volatile uint32_t ticks;
static void on_tick(void) { ticks++; }

int main(void)
{
    mbox_begin();
    if (!overlay_load((void *)OVL_ADDR))
        return 0;
    const OvlFn fn = (OvlFn)OVL_ADDR;

    EnterCriticalSection();
    const uint32_t tick = OpenEvent(BIOS_EV_CLASS_RCNT(2), BIOS_EV_SPEC_INTERRUPT, BIOS_EV_MODE_CALL, on_tick);
    EnableEvent(tick);
    CHECK(SetRCnt(BIOS_RCNT(2), TICK_TARGET, BIOS_RCNT_MD_INTR) == 1);
    CHECK(StartRCnt(BIOS_RCNT(2)) == 1);
    ExitCriticalSection();

    const uint32_t before = ticks;
    const uint32_t sum = fn(LONG_N);
    const uint32_t during = ticks - before;

    EnterCriticalSection();
    HW_I_MASK &= ~HW_IRQ_TIMER2;
    HW_TIMER_MODE(2) = 0;
    CloseEvent(tick);
    ExitCriticalSection();

    /* n (n + 1) / 2 modulo 2^32. */
    const uint32_t expected = (uint32_t)((uint64_t)LONG_N * (LONG_N + 1) / 2);
    printf("overlay: sum(%u)=%u ticks during the call=%u\n", LONG_N, sum, during);
    CHECK(sum == expected);
    CHECK(during > 0);
    MBOX->value[0] = sum;
    MBOX->value[1] = during;
    MBOX->value[2] = ticks;
    mbox_end();
    return 0;
}

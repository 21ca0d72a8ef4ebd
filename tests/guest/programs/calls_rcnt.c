/* Guest test program: SetRCnt and StartRCnt, driven as a music player drives its tick: counter 2
 * set to interrupt at 240 Hz, its event calling the tick function, the ticks counted against VBlanks.
 * The mode words expected are the counter register's public bit layout for each set of flags. */
#include "guest/lib/bios.h"
#include "guest/lib/hw.h"
#include "mbox.h"

/* 33,868,800 Hz / 8 / 240 Hz: counter 2 on its own source (the system clock / 8) at 240 ticks a second. */
#define TICK_TARGET 17640u
#define FRAMES 10

static volatile uint32_t ticks;
static void on_tick(void) { ticks++; }

/* Mode register: 0x08 reset at target, 0x40 repeated interrupt, 0x10 interrupt at target, 0x01
   synchronisation, 0x100 counters 0/1 on the dot clock / horizontal blank, 0x200 counter 2 on the
   system clock / 8. */
static const struct {
    uint32_t spec, flags, mode;
} modes[] = {
    {BIOS_RCNT(0), BIOS_RCNT_MD_INTR, 0x158},
    {BIOS_RCNT(1), BIOS_RCNT_MD_INTR | BIOS_RCNT_MD_SYSCLOCK, 0x058},
    {BIOS_RCNT(1), BIOS_RCNT_MD_NOINTR, 0x148},
    {BIOS_RCNT(2), BIOS_RCNT_MD_INTR, 0x258},
    {BIOS_RCNT(2), BIOS_RCNT_MD_NOINTR | BIOS_RCNT_MD_SYSCLOCK, 0x048},
    {BIOS_RCNT(0), BIOS_RCNT_MD_INTR | BIOS_RCNT_MD_GATE, 0x159},
    {2, BIOS_RCNT_MD_INTR, 0x258}, /* the bare counter number */
};

/* Waits for n VBlanks through the VBlank event. */
static void frames(uint32_t vblank, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        WaitEvent(vblank);
}

int main(void)
{
    mbox_begin();
    HW_I_MASK = 0;

    for (unsigned i = 0; i < sizeof modes / sizeof modes[0]; i++) {
        const uint32_t n = modes[i].spec & 3;
        CHECK(SetRCnt(modes[i].spec, 1000 + i, modes[i].flags) == 1);
        CHECK((HW_TIMER_MODE(n) & 0x3FF) == modes[i].mode);
        CHECK((HW_TIMER_TARGET(n) & 0xFFFF) == 1000 + i);
        HW_TIMER_MODE(n) = 0;
    }
    CHECK(SetRCnt(BIOS_RCNT(3), 1, BIOS_RCNT_MD_INTR) == 0); /* VBlank has nothing to set */
    CHECK(SetRCnt(BIOS_RCNT(4), 1, BIOS_RCNT_MD_INTR) == 0);
    CHECK(SetRCnt(0xF3000002u, 1, BIOS_RCNT_MD_INTR) == 0);
    CHECK(StartRCnt(BIOS_RCNT(4)) == 0);
    CHECK(HW_I_MASK == 0);

    /* StartRCnt(3) unmasks VBlank, which the counters' handler turns into the VBlank event. */
    CHECK(StartRCnt(BIOS_RCNT(3)) == 1);
    CHECK(HW_I_MASK == HW_IRQ_VBLANK);
    const uint32_t vblank = OpenEvent(BIOS_EV_CLASS_RCNT(3), BIOS_EV_SPEC_INTERRUPT, BIOS_EV_MODE_MARK, 0);
    EnableEvent(vblank);
    const uint32_t tick = OpenEvent(BIOS_EV_CLASS_RCNT(2), BIOS_EV_SPEC_INTERRUPT, BIOS_EV_MODE_CALL, on_tick);
    EnableEvent(tick);
    ExitCriticalSection();

    /* Set, not started: the counter reaches its target but its interrupt stays masked. */
    CHECK(SetRCnt(BIOS_RCNT(2), TICK_TARGET, BIOS_RCNT_MD_INTR) == 1);
    frames(vblank, 3);
    CHECK(ticks == 0);

    CHECK(StartRCnt(BIOS_RCNT(2)) == 1);
    CHECK(HW_I_MASK == (HW_IRQ_VBLANK | HW_IRQ_TIMER2));
    frames(vblank, 1);
    const uint32_t first = ticks;
    frames(vblank, FRAMES);
    const uint32_t counted = ticks - first;
    MBOX->value[0] = counted;
    /* 240 Hz against about 59.94 VBlanks a second: 40 in ten frames, give or take a tenth. */
    CHECK(counted >= 36 && counted <= 44);

    HW_I_MASK = 0;
    HW_TIMER_MODE(2) = 0;
    CloseEvent(tick);
    CloseEvent(vblank);
    mbox_end();
    return 0;
}

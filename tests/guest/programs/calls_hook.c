/* Guest test program: an interrupt handler hooked with HookEntryInt counts VBlanks and leaves with
 * ReturnFromException; ResetEntryInt unhooks it. */
#include "guest/lib/bios.h"
#include "guest/lib/hw.h"
#include "mbox.h"

static BiosJmpBuf hook;
static uint32_t hook_stack[256];
static volatile uint32_t vblanks, others;

static void on_interrupt(void)
{
    if (HW_I_STAT & HW_I_MASK & HW_IRQ_VBLANK) {
        vblanks++;
        HW_I_STAT = ~HW_IRQ_VBLANK;
    } else {
        others++;
    }
    ReturnFromException();
}

/* Spins until count reaches target or the loop bound runs out (about 20 frames of guest time). */
static void wait_count(volatile uint32_t *count, uint32_t target)
{
    for (uint32_t i = 0; i < 2000000 && *count < target; i++)
        ;
}

int main(void)
{
    mbox_begin();
    uint32_t gp;
    __asm__ volatile("move %0, $gp" : "=r"(gp));
    hook.ra = (uint32_t)on_interrupt;
    hook.sp = (uint32_t)&hook_stack[252];
    hook.fp = hook.sp;
    hook.gp = gp;

    CHECK(ChangeClearRCnt(3, 0) == 1);
    HookEntryInt(&hook);
    HW_I_MASK = HW_IRQ_VBLANK;
    ExitCriticalSection();
    wait_count(&vblanks, 10);
    CHECK(vblanks >= 10);
    CHECK(others == 0);

    /* Unhooked, with the counters' handler acknowledging VBlank again: the count stops. */
    EnterCriticalSection();
    ResetEntryInt();
    ChangeClearRCnt(3, 1);
    ExitCriticalSection();
    const uint32_t n = vblanks;
    const uint32_t hv = OpenEvent(BIOS_EV_CLASS_RCNT(3), BIOS_EV_SPEC_INTERRUPT, BIOS_EV_MODE_MARK, 0);
    EnableEvent(hv);
    CHECK(WaitEvent(hv) == 1);
    CHECK(WaitEvent(hv) == 1);
    CHECK(vblanks == n);
    MBOX->value[0] = n;

    HW_I_MASK = 0;
    CloseEvent(hv);
    mbox_end();
    return 0;
}

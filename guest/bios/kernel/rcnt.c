/* rcnt: SetRCnt and StartRCnt, the root-counter calls a program sets a timer interrupt up with (a
 * music player's tick, for one). The interrupt itself reaches the program through the counters'
 * handler in event.c, which delivers the counter's event. A counter is named by its event class
 * (0xF2000000 + n, as the libraries pass it) or by its bare number n. */
#include "kernel.h"

/* Mode flags of SetRCnt, as the libraries define them. */
#define RCNT_MD_SYSCLOCK 0x0001u /* count the system clock, not the counter's own source */
#define RCNT_MD_GATE 0x0010u     /* counting follows the counter's synchronisation signal */
#define RCNT_MD_INTR 0x1000u     /* interrupt when the target is reached */

/* Counter mode register bits. */
#define TMR_SYNC 0x0001u
#define TMR_RESET_ON_TARGET 0x0008u
#define TMR_IRQ_ON_TARGET 0x0010u
#define TMR_IRQ_REPEAT 0x0040u
#define TMR_SOURCE01 0x0100u /* counters 0 and 1: dot clock, horizontal blank */
#define TMR_SOURCE2 0x0200u  /* counter 2: system clock / 8 */

/* Counter number 0..3 (3 = VBlank) of a spec, or -1. */
static int rcnt_number(uint32_t spec)
{
    const uint32_t high = spec & 0xFFFF0000u;
    const uint32_t n = spec & 0xFFFFu;
    if ((high != 0 && high != 0xF2000000u) || n > 3)
        return -1;
    return (int)n;
}

/* B0:02. Stops the counter, sets its target and starts it again counting up to the target and back
   to 0, on its own clock source unless the system clock is asked for. The VBlank "counter" has
   nothing to set: 0, as for a spec that names no counter; 1 otherwise. */
uint32_t k_set_rcnt(uint32_t spec, uint32_t target, uint32_t flags)
{
    const int n = rcnt_number(spec);
    if (n < 0 || n > 2)
        return 0;
    HW_TIMER_MODE(n) = 0;
    HW_TIMER_TARGET(n) = target & 0xFFFFu;
    uint32_t mode = TMR_RESET_ON_TARGET | TMR_IRQ_REPEAT;
    if (flags & RCNT_MD_GATE)
        mode |= TMR_SYNC;
    if (!(flags & RCNT_MD_SYSCLOCK))
        mode |= n == 2 ? TMR_SOURCE2 : TMR_SOURCE01;
    if (flags & RCNT_MD_INTR)
        mode |= TMR_IRQ_ON_TARGET;
    HW_TIMER_MODE(n) = mode;
    return 1;
}

/* B0:04. Unmasks the counter's interrupt (VBlank's for 3); 1, or 0 for a spec that names none. */
uint32_t k_start_rcnt(uint32_t spec)
{
    const int n = rcnt_number(spec);
    if (n < 0)
        return 0;
    HW_I_MASK = HW_I_MASK | (n == 3 ? HW_IRQ_VBLANK : HW_IRQ_TIMER0 << n);
    return 1;
}

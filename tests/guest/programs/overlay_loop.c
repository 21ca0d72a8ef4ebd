/* Guest test program: loads its overlay (OVL.BIN) into RAM at 0x80100000 by CD-ROM DMA and calls it
 * a few times each frame for FRAMES frames, as a game runs the code of a loaded overlay; each result
 * is checked against n (n + 1) / 2. The number of calls, the failures and a sum of the results go to
 * the TTY and the mailbox (values 0..2); then the program returns. */
#include "cd_file.h"

#define OVL_ADDR 0x80100000u
#define FRAMES 420u
#define CALLS_PER_FRAME 4u

typedef uint32_t (*OvlFn)(uint32_t);

/* Waits for the next VBlank on the interrupt controller's status bit. */
static void next_frame(void)
{
    HW_I_STAT = ~HW_IRQ_VBLANK;
    while (!(HW_I_STAT & HW_IRQ_VBLANK))
        ;
}

int main(void)
{
    mbox_begin();
    if (!overlay_load((void *)OVL_ADDR))
        return 0;
    const OvlFn fn = (OvlFn)OVL_ADDR;
    uint32_t calls = 0, wrong = 0, total = 0;
    for (uint32_t f = 0; f < FRAMES; f++) {
        for (uint32_t k = 0; k < CALLS_PER_FRAME; k++) {
            const uint32_t n = 100u + (f * CALLS_PER_FRAME + k) % 200u;
            const uint32_t v = fn(n);
            wrong += v != n * (n + 1) / 2;
            total += v;
            calls++;
        }
        if (f % 60u == 59u)
            printf("overlay: frame %u calls=%u wrong=%u total=%u\n", f + 1, calls, wrong, total);
        next_frame();
    }
    printf("overlay: done calls=%u wrong=%u total=%u\n", calls, wrong, total);
    CHECK(wrong == 0);
    MBOX->value[0] = calls;
    MBOX->value[1] = wrong;
    MBOX->value[2] = total;
    mbox_end();
    return 0;
}

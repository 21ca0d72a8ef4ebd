/* Spins in interpreted code with VBlank interrupts enabled until the RAM exception handler (installed
 * by the test at 0x80000080) has counted three of them, or a bound is reached. */
#include "diff_prog.h"

#define IRQ_COUNTER ((volatile uint32_t *)0x80000F00u)
#define I_MASK ((volatile uint32_t *)0x1F801074u)

int main(void)
{
    uint32_t *box = (uint32_t *)DIFF_MAILBOX;
    *I_MASK = 1u;
    __asm__ volatile("mtc0 %0, $12" : : "r"(0x401u));
    uint32_t iters = 0;
    while (*IRQ_COUNTER < 3u && iters < 4000000u)
        ++iters;
    __asm__ volatile("mtc0 %0, $12" : : "r"(0u));
    box[2] = *IRQ_COUNTER;
    box[3] = iters;
    box[1] = 2;
    box[0] = DIFF_MAGIC;
    return 0;
}

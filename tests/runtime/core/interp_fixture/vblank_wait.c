/* Waits for FRAMES VBlanks (eight unless the build says otherwise) with a read-only polling loop on the
 * counter that the RAM exception handler (installed by the test at 0x80000080) keeps at 0x80000F00,
 * doing a little work after each one. */
#include "diff_prog.h"

#define IRQ_COUNTER ((volatile uint32_t *)0x80000F00u)
#define I_MASK ((volatile uint32_t *)0x1F801074u)
#ifndef FRAMES
#define FRAMES 8u
#endif

int main(void)
{
    uint32_t *box = (uint32_t *)DIFF_MAILBOX;
    uint32_t acc = 0x12345678u;
    *I_MASK = 1u;
    __asm__ volatile("mtc0 %0, $12" : : "r"(0x401u));
    for (uint32_t f = 0; f < FRAMES; ++f) {
        const uint32_t target = *IRQ_COUNTER + 1u;
        while (*IRQ_COUNTER < target) {
        }
        for (uint32_t i = 0; i < 64u; ++i)
            acc = acc * 1103515245u + 12345u + f;
        box[4 + f] = acc;
    }
    __asm__ volatile("mtc0 %0, $12" : : "r"(0u));
    box[2] = *IRQ_COUNTER;
    box[3] = acc;
    box[1] = 2u + FRAMES;
    box[0] = DIFF_MAGIC;
    return 0;
}

/* Guest test program: a misaligned load with the kernel's own A0:40 entry in place, which reports the
 * exception and halts. The load's address goes to the mailbox first, for the host to find in the report. */
#include "guest/lib/bios.h"
#include "mbox.h"

static volatile uint32_t data[2];

int main(void)
{
    mbox_begin();
    uint32_t pc, v;
    __asm__ volatile(".set push\n\t.set noreorder\n\t"
                     "la %0, 1f\n\t"
                     "sw %0, 0(%2)\n"
                     "1:\tlw %1, 0(%3)\n\t"
                     "nop\n\t"
                     ".set pop"
                     : "=&r"(pc), "=&r"(v)
                     : "r"(&MBOX->value[0]), "r"((uint32_t)&data[0] + 1)
                     : "memory");
    CHECK(0); /* never reached: the kernel halts */
    mbox_end();
    return (int)v;
}

/* Guest test program: loads its overlay (OVL.BIN, found through the disc's root directory) into RAM
 * at 0x80100000 by CD-ROM DMA, as a game loads an overlay, and calls it; then rewrites one byte of
 * the loaded code (addu -> subu), calls it again, puts the byte back and calls it once more. The
 * results go to the TTY and the mailbox (values 0..4). */
#include "cd_file.h"

#define OVL_ADDR 0x80100000u
#define OVL_SUBU_BYTE (OVL_ADDR + 0x0Cu) /* low byte of "addu v0, v0, a0": 0x21 addu, 0x23 subu */

typedef int (*OvlFn)(int);

int main(void)
{
    mbox_begin();
    if (!overlay_load((void *)OVL_ADDR))
        return 0;
    const OvlFn fn = (OvlFn)OVL_ADDR;
    const int a = fn(10);
    const int b = fn(100);
    printf("overlay: sum(10)=%d sum(100)=%d\n", a, b);
    *(volatile uint8_t *)OVL_SUBU_BYTE = 0x23;
    FlushCache();
    const int c = fn(10);
    printf("overlay: rewritten sum(10)=%d\n", c);
    *(volatile uint8_t *)OVL_SUBU_BYTE = 0x21;
    FlushCache();
    const int d = fn(10);
    const int e = fn(4);
    printf("overlay: restored sum(10)=%d sum(4)=%d\n", d, e);
    CHECK(a == 55 && b == 5050 && c == -55 && d == 55 && e == 10);
    MBOX->value[0] = (uint32_t)a;
    MBOX->value[1] = (uint32_t)b;
    MBOX->value[2] = (uint32_t)c;
    MBOX->value[3] = (uint32_t)d;
    MBOX->value[4] = (uint32_t)e;
    mbox_end();
    return 0;
}

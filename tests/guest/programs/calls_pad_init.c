/* Guest test program: the older pad set-up, PAD_init. Like the programs built on it, it clears the
 * button word and waits for the kernel to write it at the next VBlank, which it does whether or not a
 * button is held (the pads' raw data, active low, FFFFh for an empty port); then it prints the word
 * for the host to compare with the buttons it held. A later InitPAD takes the reads over and the
 * word is left alone. */
#include "guest/lib/bios.h"
#include "guest/lib/hw.h"
#include "mbox.h"

#define MARK 0xA5A5A5A5u

/* Written by the kernel's VBlank handler. */
static volatile uint32_t word;
static uint8_t pad1[34], pad2[34];

/* Clears the word and waits (bounded) for a VBlank read to write it again. */
static int one_write(void)
{
    word = 0;
    for (uint32_t i = 0; i < 1000000; i++)
        if (word != 0)
            return 1;
    return 0;
}

int main(void)
{
    mbox_begin();
    HW_I_MASK = 0;

    /* Another type starts nothing. */
    CHECK(PAD_init(0x10000000u, (uint32_t *)&word) == 0);
    CHECK(HW_I_MASK == 0);
    ExitCriticalSection();
    CHECK(!one_write());

    CHECK(PAD_init(BIOS_PAD_INIT_TYPE, (uint32_t *)&word) == 2);
    CHECK((HW_I_MASK & HW_IRQ_VBLANK) != 0);
    CHECK(one_write());
    /* A few more VBlanks, so that buttons the host holds from its first frame on are in. */
    for (int i = 0; i < 3; i++)
        CHECK(one_write());
    const uint32_t seen = word;
    MBOX->value[0] = seen;
    printf("PAD_init word %08X\n", seen);

    /* InitPAD with the program's own buffers: they are read, the word no longer written. */
    CHECK(InitPAD(pad1, sizeof pad1, pad2, sizeof pad2) == 1);
    volatile uint8_t *status = &pad1[0];
    *status = 0x55;
    word = MARK;
    for (uint32_t i = 0; i < 1000000 && *status == 0x55; i++)
        ;
    CHECK(*status != 0x55);
    CHECK(word == MARK);

    StopPAD();
    HW_I_MASK = 0;
    mbox_end();
    return 0;
}

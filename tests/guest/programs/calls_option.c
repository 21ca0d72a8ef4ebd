/* Guest test program: two of the game's own options, a byte and a halfword that the program
 * initialises with its defaults at known stores (option_init_byte, option_init_half), reads back and
 * prints, then changes as a player would before it returns after three frames. */
#include "guest/lib/bios.h"
#include "guest/lib/hw.h"
#include "mbox.h"

#define OPTION_BYTE ((volatile uint8_t *)0x801E0200u)
#define OPTION_HALF ((volatile uint16_t *)0x801E0202u)

int main(void)
{
    mbox_begin();
    const uint32_t volume = 2, speed = 40;
    /* The init stores the runtime knows by their labels' addresses. */
    __asm__ volatile(".globl option_init_byte\noption_init_byte:\n\tsb %0, 0(%1)\n" : : "r"(volume), "r"(OPTION_BYTE)
                     : "memory");
    __asm__ volatile(".globl option_init_half\noption_init_half:\n\tsh %0, 0(%1)\n" : : "r"(speed), "r"(OPTION_HALF)
                     : "memory");
    printf("options: volume %d speed %d\n", *OPTION_BYTE, *OPTION_HALF);
    MBOX->value[0] = *OPTION_BYTE;
    MBOX->value[1] = *OPTION_HALF;
    /* The player's changes: other stores, which the runtime leaves alone. */
    *OPTION_BYTE = (uint8_t)(*OPTION_BYTE + 3);
    *OPTION_HALF = (uint16_t)(*OPTION_HALF + 7);
    printf("options changed: volume %d speed %d\n", *OPTION_BYTE, *OPTION_HALF);
    const uint32_t hv = OpenEvent(BIOS_EV_CLASS_RCNT(3), BIOS_EV_SPEC_INTERRUPT, BIOS_EV_MODE_MARK, 0);
    EnableEvent(hv);
    HW_I_MASK = HW_I_MASK | HW_IRQ_VBLANK;
    for (int i = 0; i < 3; i++)
        CHECK(WaitEvent(hv) == 1);
    HW_I_MASK = 0;
    CloseEvent(hv);
    mbox_end();
    return 0;
}

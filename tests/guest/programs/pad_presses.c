/* Guest test program: counts pad 1's presses of Down as a game's menu would, one look at the pad
 * per VBlank: a press is a VBlank that finds the button held after one that found it released. Each
 * press is printed with the running count; the program runs until the host ends the run. */
#include "guest/lib/bios.h"
#include "guest/lib/hw.h"

static uint8_t pad1[34], pad2[34];

/* Down is bit 6 of the first button byte, active low. */
static int down_held(void) { return pad1[0] == 0x00 && !(pad1[2] & 0x40); }

int main(void)
{
    InitPAD(pad1, sizeof pad1, pad2, sizeof pad2);
    StartPAD();
    ChangeClearPAD(0);
    const uint32_t vblank = OpenEvent(BIOS_EV_CLASS_RCNT(3), BIOS_EV_SPEC_INTERRUPT, BIOS_EV_MODE_MARK, 0);
    EnableEvent(vblank);
    ExitCriticalSection();
    printf("pad presses: counting\n");
    uint32_t presses = 0;
    int was = 0;
    for (;;) {
        WaitEvent(vblank);
        const int now = down_held();
        if (now && !was)
            printf("pad presses: Down %u\n", ++presses);
        was = now;
    }
    return 0;
}

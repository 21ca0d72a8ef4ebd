/* Guest test program: prints a line, lets three VBlanks pass and returns from its entry, which ends
 * the run. */
#include "guest/lib/bios.h"
#include "guest/lib/hw.h"
#include "mbox.h"

int main(void)
{
    mbox_begin();
    printf("test program: returning after %d frames\n", 3);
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

/* Guest test program: InitPAD/StartPAD/StopPAD and ChangeClearPAD. Whether a pad answers depends on
 * the machine, so the checks look only at whether the VBlank reads happened. */
#include "guest/lib/bios.h"
#include "guest/lib/hw.h"
#include "mbox.h"

static uint8_t pad1[34], pad2[34];

/* Marks byte 0 of the first buffer and waits (bounded) for a VBlank read to rewrite it. */
static int one_read(void)
{
    pad1[0] = 0x55;
    for (uint32_t i = 0; i < 1000000; i++)
        if (*(volatile uint8_t *)&pad1[0] != 0x55)
            return 1;
    return 0;
}

int main(void)
{
    mbox_begin();
    CHECK(InitPAD(pad1, sizeof pad1, pad2, sizeof pad2) == 1);
    CHECK(pad1[0] == 0xFF && pad1[1] == 0xFF && pad2[0] == 0xFF);
    pad2[0] = 0x55;
    CHECK(StartPAD() == 1);
    CHECK((HW_I_MASK & HW_IRQ_VBLANK) != 0);
    ExitCriticalSection();
    CHECK(one_read());
    CHECK(pad2[0] != 0x55);
    MBOX->value[0] = pad1[0] | (pad1[1] << 8) | (pad1[2] << 16) | (pad1[3] << 24);

    /* The pad handler acknowledges VBlank until ChangeClearPAD(0); until then the counters' VBlank
       event never fires. */
    const uint32_t hv = OpenEvent(BIOS_EV_CLASS_RCNT(3), BIOS_EV_SPEC_INTERRUPT, BIOS_EV_MODE_MARK, 0);
    EnableEvent(hv);
    one_read();
    one_read();
    CHECK(TestEvent(hv) == 0);
    ChangeClearPAD(0);
    one_read();
    one_read();
    CHECK(TestEvent(hv) == 1);

    StopPAD();
    pad1[0] = 0x55;
    CHECK(WaitEvent(hv) == 1);
    CHECK(WaitEvent(hv) == 1);
    CHECK(pad1[0] == 0x55);

    HW_I_MASK = 0;
    CloseEvent(hv);
    mbox_end();
    return 0;
}

/* Guest program: reads both controller ports through SIO0 the way a pad driver does, once after
 * each of three VBlanks: select the port, send 01 42 00 00 00, wait for each answer (STAT bit 1)
 * and for the /ACK interrupt (I_STAT bit 7) between bytes, acknowledge, deselect. Every reply byte
 * goes to the RAM mailbox; every wait is bounded and its overruns are counted. */
#include <stdint.h>

#include "sio_port.h"

#define PAD_MAGIC 0x9AD5EAD5u

#define FRAMES 3

static void wait_vblank(void)
{
    uint32_t n = 0;
    while (!(I_STAT & 1u) && n < WAIT_LIMIT * 8u)
        ++n;
    if (n >= WAIT_LIMIT * 8u)
        ++overruns;
    I_STAT = ~1u;
}

static void read_port(int port, volatile uint32_t *out)
{
    static const uint8_t poll[5] = {0x01, 0x42, 0x00, 0x00, 0x00};
    SIO_CTRL = 0x1003u | (port ? 0x2000u : 0u);
    for (int i = 0; i < 5; ++i)
        out[i] = exchange(poll[i], i == 4);
    SIO_CTRL = 0;
}

int main(void)
{
    for (int f = 0; f < FRAMES; ++f) {
        wait_vblank();
        read_port(0, &MAILBOX[4 + 10 * f]);
        read_port(1, &MAILBOX[9 + 10 * f]);
    }
    MAILBOX[1] = overruns;
    MAILBOX[0] = PAD_MAGIC;
    return 0;
}

/* Guest program: writes one sector of the memory card in port 1 through SIO0 the way a card driver
 * does (81 57 00 00 MSB LSB, 128 data bytes, checksum, three bytes for the acknowledgement and end
 * byte), waits two VBlanks so that the host frame can save the card, then reads the sector back
 * (81 52 ...). Every wait is bounded and its overruns are counted; results go to the RAM mailbox:
 * [0] magic, [1] overruns, [2] write end byte, [3] read end byte, [4] read checksum, [5] FLAG of
 * the write, [6] FLAG of the read, from byte 0x100 on the sector as read. */
#include <stdint.h>

#include "sio_port.h"

#define MAILBOX_BYTES ((volatile uint8_t *)0x80180100u)
#define CARD_MAGIC 0xCA4DCA4Du
#define SECTOR 0x0101u

static void wait_vblank(void)
{
    uint32_t n = 0;
    I_STAT = ~1u;
    while (!(I_STAT & 1u) && n < WAIT_LIMIT * 8u)
        ++n;
    if (n >= WAIT_LIMIT * 8u)
        ++overruns;
}

static void write_sector(const uint8_t *data)
{
    uint8_t sum = (uint8_t)((SECTOR >> 8) ^ (SECTOR & 0xFF));
    SIO_CTRL = 0x1003u;
    exchange(0x81, 0);
    MAILBOX[5] = exchange(0x57, 0);
    exchange(0x00, 0);
    exchange(0x00, 0);
    exchange((uint8_t)(SECTOR >> 8), 0);
    exchange((uint8_t)SECTOR, 0);
    for (int i = 0; i < 128; ++i) {
        exchange(data[i], 0);
        sum ^= data[i];
    }
    exchange(sum, 0);
    exchange(0x00, 0);
    exchange(0x00, 0);
    MAILBOX[2] = exchange(0x00, 1);
    SIO_CTRL = 0;
}

static void read_sector(void)
{
    SIO_CTRL = 0x1003u;
    exchange(0x81, 0);
    MAILBOX[6] = exchange(0x52, 0);
    exchange(0x00, 0);
    exchange(0x00, 0);
    exchange((uint8_t)(SECTOR >> 8), 0);
    exchange((uint8_t)SECTOR, 0);
    for (int i = 0; i < 4; ++i)
        exchange(0x00, 0);
    for (int i = 0; i < 128; ++i)
        MAILBOX_BYTES[i] = exchange(0x00, 0);
    MAILBOX[4] = exchange(0x00, 0);
    MAILBOX[3] = exchange(0x00, 1);
    SIO_CTRL = 0;
}

int main(void)
{
    uint8_t data[128];
    for (int i = 0; i < 128; ++i)
        data[i] = (uint8_t)(i ^ 0x5A);
    wait_vblank();
    write_sector(data);
    wait_vblank();
    wait_vblank();
    read_sector();
    MAILBOX[1] = overruns;
    MAILBOX[0] = CARD_MAGIC;
    return 0;
}

/* Guest program of a test disc: writes memory-card sectors through SIO0 one after another without
 * end, as a game saving its data does, so that nearly every moment falls inside a card write.
 * Sector 0x100 + n % 16 gets bytes that depend on the sector alone, so once every sector was
 * written the card's image no longer changes. Results in RAM: [0] magic, [1] sectors written,
 * [2] writes whose end byte was not 'G', [3] overrun waits. */
#include <stdint.h>

#include "tests/input/guest/sio_port.h"

#define CARD_MAGIC 0xCA4DC0DEu
#define FIRST_SECTOR 0x100u
#define SECTORS 16u

static uint8_t write_sector(uint32_t sector, const uint8_t *data)
{
    uint8_t sum = (uint8_t)((sector >> 8) ^ (sector & 0xFF));
    SIO_CTRL = 0x1003u;
    exchange(0x81, 0);
    exchange(0x57, 0);
    exchange(0x00, 0);
    exchange(0x00, 0);
    exchange((uint8_t)(sector >> 8), 0);
    exchange((uint8_t)sector, 0);
    for (int i = 0; i < 128; ++i) {
        exchange(data[i], 0);
        sum ^= data[i];
    }
    exchange(sum, 0);
    exchange(0x00, 0);
    exchange(0x00, 0);
    const uint8_t end = exchange(0x00, 1);
    SIO_CTRL = 0;
    return end;
}

int main(void)
{
    uint8_t data[128];
    MAILBOX[1] = 0;
    MAILBOX[2] = 0;
    MAILBOX[3] = 0;
    MAILBOX[0] = CARD_MAGIC;
    for (uint32_t n = 0;; ++n) {
        const uint32_t sector = FIRST_SECTOR + n % SECTORS;
        for (int i = 0; i < 128; ++i)
            data[i] = (uint8_t)(sector * 7u + (uint32_t)i * 13u);
        if (write_sector(sector, data) != 'G')
            MAILBOX[2] = MAILBOX[2] + 1;
        MAILBOX[1] = n + 1;
        MAILBOX[3] = overruns;
    }
    return 0;
}

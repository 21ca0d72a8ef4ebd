/* SIO0 as the guest test programs drive it: the port registers, bounded waits whose overruns are
 * counted, and one byte exchanged the way a pad or card driver does (write, wait for the answer,
 * wait for /ACK between bytes, acknowledge). */
#ifndef SIO_PORT_H
#define SIO_PORT_H

#include <stdint.h>

#define SIO_DATA (*(volatile uint8_t *)0x1F801040u)
#define SIO_STAT (*(volatile uint16_t *)0x1F801044u)
#define SIO_CTRL (*(volatile uint16_t *)0x1F80104Au)
#define I_STAT (*(volatile uint32_t *)0x1F801070u)
#define MAILBOX ((volatile uint32_t *)0x80180000u)

#define WAIT_LIMIT 200000u

static uint32_t overruns;

static uint8_t exchange(uint8_t tx, int last)
{
    uint32_t n = 0;
    SIO_DATA = tx;
    while (!(SIO_STAT & 2u) && n < WAIT_LIMIT)
        ++n;
    if (n >= WAIT_LIMIT)
        ++overruns;
    const uint8_t rx = SIO_DATA;
    if (!last) {
        n = 0;
        while (!(I_STAT & 0x80u) && n < WAIT_LIMIT)
            ++n;
        if (n >= WAIT_LIMIT)
            ++overruns;
    }
    I_STAT = ~0x80u;
    SIO_CTRL = SIO_CTRL | 0x0010u;
    return rx;
}

#endif

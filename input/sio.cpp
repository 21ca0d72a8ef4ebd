// sio: placeholder for SIO0 until the real one lands in this file.
#include "input/sio.h"

namespace {

constexpr uint32_t kData = 0x1F801040u;
constexpr uint32_t kStat = 0x1F801044u;
// JOY_STAT with both transmit-ready bits set: the port is idle.
constexpr uint32_t kIdleStat = 0x5u;

} // namespace

uint32_t sio_read(uint32_t addr)
{
    if (addr == kData)
        return 0xFF; // nothing attached drives the line
    if (addr == kStat)
        return kIdleStat;
    return 0;
}

void sio_write(uint32_t, uint32_t) {}

uint32_t sio_tick(int32_t) { return 0; }

uint32_t sio_cycles_to_irq(uint32_t) { return 0xFFFFFFFFu; }

void sio_advance(uint32_t) {}

uint32_t sio_get_seq() { return 0; }

int sio_card_protocol_active() { return 0; }

void sio_card_handoff_on_imask(uint32_t, uint32_t) {}

// Test support: whole SIO0 selections driven through the registers as a guest driver would: select
// a port, write each byte, let it shift (1,088 cycles) and its /ACK arrive (170), read the answer,
// acknowledge, deselect.
#pragma once

#include <cstdint>
#include <vector>

#include "input/sio.h"
#include "runtime/core/memory.h"

namespace inputtest {

constexpr uint32_t kSioData = 0x1F801040;
constexpr uint32_t kSioStat = 0x1F801044;
constexpr uint32_t kSioCtrl = 0x1F80104A;
// TX enable, select, /ACK interrupt enable; bit 13 picks port 2.
constexpr uint16_t kSioSelect = 0x1003;
constexpr uint16_t kSioAcknowledge = 0x0010;

struct SioByte {
    uint8_t rx;
    bool ack; // the device pulsed /ACK
    bool irq; // interrupt 7 was raised for the byte
};

inline SioByte sio_exchange(uint8_t tx)
{
    sio_write(kSioData, tx);
    sio_advance(1088);
    const uint8_t rx = uint8_t(sio_read(kSioData));
    sio_advance(170);
    const bool ack = (sio_read(kSioStat) & 0x80) != 0;
    const bool irq = (i_stat & 0x80u) != 0;
    sio_write(kSioCtrl, sio_peek_ctrl() | kSioAcknowledge);
    i_stat &= ~0x80u;
    return SioByte{rx, ack, irq};
}

inline std::vector<SioByte> sio_transfer(const std::vector<uint8_t> &bytes, int port = 0)
{
    sio_write(kSioCtrl, kSioSelect | (port ? 0x2000 : 0));
    std::vector<SioByte> out;
    for (uint8_t b : bytes)
        out.push_back(sio_exchange(b));
    sio_write(kSioCtrl, 0);
    return out;
}

inline std::vector<uint8_t> sio_replies(const std::vector<SioByte> &bytes)
{
    std::vector<uint8_t> r;
    for (const SioByte &b : bytes)
        r.push_back(b.rx);
    return r;
}

// The pad word a guest poll of the port reads (0x01 0x42 0x00 0x00 0x00); -1 without a pad.
inline int32_t sio_polled_word(int port = 0)
{
    const auto r = sio_transfer({0x01, 0x42, 0x00, 0x00, 0x00}, port);
    if (!r[0].ack)
        return -1;
    return int32_t(r[3].rx | (r[4].rx << 8));
}

} // namespace inputtest

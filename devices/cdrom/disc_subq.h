// disc_subq: the 12-byte position block of subchannel Q shared by the reader and the facade.
// Private to devices/cdrom.
#pragma once

#include <cstddef>
#include <cstdint>

namespace PS1 {

// Bytes: control/ADR, track, index 01, relative m:s:f, absolute m:s:f (all BCD), 0, and the
// complement of the CCITT CRC-16 (0x1021, initial 0, MSB first) of bytes 0-9, low byte first.
inline void make_subq_block(uint8_t *q, int track, bool audio, uint32_t rel, uint32_t abs)
{
    auto bcd = [](uint32_t v) { return static_cast<uint8_t>(((v / 10) % 10) << 4 | (v % 10)); };
    q[0] = audio ? 0x01 : 0x41;
    q[1] = bcd(static_cast<uint32_t>(track));
    q[2] = 0x01;
    q[3] = bcd(rel / 4500);
    q[4] = bcd(rel / 75 % 60);
    q[5] = bcd(rel % 75);
    q[6] = bcd(abs / 4500);
    q[7] = bcd(abs / 75 % 60);
    q[8] = bcd(abs % 75);
    q[9] = 0;
    uint16_t crc = 0;
    for (size_t i = 0; i < 10; ++i) {
        crc ^= static_cast<uint16_t>(q[i] << 8);
        for (int b = 0; b < 8; ++b)
            crc = (crc & 0x8000) ? static_cast<uint16_t>(crc << 1 ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
    crc = static_cast<uint16_t>(~crc);
    q[10] = static_cast<uint8_t>(crc & 0xFF);
    q[11] = static_cast<uint8_t>(crc >> 8);
}

} // namespace PS1

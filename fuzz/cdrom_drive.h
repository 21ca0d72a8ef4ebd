// cdrom_drive: drives the CD-ROM controller through its registers as a guest driver does, on a
// guest clock moved here: commands with their parameters, the interrupt flag, responses, the
// data request and the sector read from the data FIFO. Shared by the drive's fuzz program and the
// snapshot seed writer.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "devices/cdrom/cdrom.h"
#include "runtime/core/psx_abi.h"

namespace fuzz::drive {

inline void w(uint32_t reg, uint8_t v) { cdrom_write(0x1F801800u + reg, v); }
inline uint8_t r(uint32_t reg) { return uint8_t(cdrom_read(0x1F801800u + reg)); }

inline uint8_t bcd(int32_t v) { return uint8_t((v / 10) * 16 + v % 10); }

// Moves the clock by at most max cycles: to the drive's next event, and at most 16,384 cycles, as
// the device service does.
inline void step(uint64_t max)
{
    uint32_t d = cdrom_cycles_to_irq(0xFFFFFFFFu);
    d = d < 0x4000u ? d : 0x4000u;
    d = d ? d : 1;
    const uint32_t n = max < d ? uint32_t(max) : d;
    psx_cycle_count += n;
    cdrom_advance(n);
}

inline void run(uint64_t n)
{
    const uint64_t end = psx_cycle_count + n;
    while (psx_cycle_count < end)
        step(end - psx_cycle_count);
}

inline uint8_t flag()
{
    w(0, 1);
    return r(3) & 7;
}

// Runs until the flag register shows a value, at most limit cycles; returns it (0 = none).
inline uint8_t run_until_flag(uint64_t limit)
{
    const uint64_t end = psx_cycle_count + limit;
    while (flag() == 0 && psx_cycle_count < end)
        step(end - psx_cycle_count);
    return flag();
}

// The response bytes waiting in the FIFO; the FIFO holds 16.
inline std::vector<uint8_t> response()
{
    std::vector<uint8_t> v;
    while ((r(0) & 0x20) && v.size() < 32)
        v.push_back(r(1));
    return v;
}

inline void ack()
{
    w(0, 1);
    w(3, 0x1F);
}

inline void send(uint8_t cmd, std::initializer_list<uint8_t> params = {})
{
    w(0, 0);
    for (uint8_t p : params)
        w(2, p);
    w(0, 0);
    w(1, cmd);
}

// Sends a command, waits for its first answer and acknowledges it; returns the answer's flag.
inline uint8_t ask(uint8_t cmd, std::initializer_list<uint8_t> params = {})
{
    send(cmd, params);
    const uint8_t f = run_until_flag(200000);
    (void)response();
    ack();
    return f;
}

inline uint8_t setloc(int32_t lba)
{
    const int32_t a = lba + 150;
    return ask(0x02, {bcd(a / 4500), bcd(a / 75 % 60), bcd(a % 75)});
}

// Raises the data request and reads the data FIFO word by word, as DMA channel 3 would; at most
// max_words words.
inline std::vector<uint8_t> read_data(uint32_t max_words)
{
    w(0, 0);
    w(3, 0x80);
    std::vector<uint8_t> out;
    out.reserve(size_t(max_words) * 4);
    for (uint32_t i = 0; i < max_words && cdrom_dma_ready(); ++i) {
        const uint32_t word = cdrom_dma_read();
        for (int k = 0; k < 4; ++k)
            out.push_back(uint8_t(word >> (8 * k)));
    }
    w(0, 0);
    w(3, 0x00);
    return out;
}

} // namespace fuzz::drive

// sio_card: the memory-card side of SIO0: presence probe, sector read ('R'), sector write ('W') and
// identify ('S'), byte by byte as the card answers them, over the card images of memcard. Also the
// display hold while a save is being written.
#include <cstring>

#include "debug/debug_server.h"
#include "input/memcard.h"
#include "input/sio.h"
#include "input/sio_internal.h"
#include "runtime/core/cycles.h"

namespace {

// A card transfer that has moved no byte for 1/6 s of guest time no longer holds the display.
constexpr uint64_t kHoldLapseCycles = 5644800;

// End bytes of a read or write.
constexpr uint8_t kEndGood = 0x47;     // 'G'
constexpr uint8_t kEndBadSum = 0x4E;   // 'N'
constexpr uint8_t kEndBadSector = 0xFF;

struct HoldState {
    bool armed;           // a busy card was seen; the fields below are its last progress
    uint32_t seq;         // byte sequence number at arming
    uint64_t cycles;      // guest cycle count at arming
};

HoldState s_hold;

SioState &s = g_sio;

void answer(uint8_t byte, bool ack)
{
    s.rx_data = byte;
    s.stat |= kSioStatAnswered;
    if (ack)
        s.stat |= kSioStatAck;
}

uint8_t sector_checksum(const SioCardContext &c)
{
    uint8_t x = uint8_t(c.msb ^ c.lsb);
    for (uint8_t b : c.data)
        x ^= b;
    return x;
}

bool sector_valid(const SioCardContext &c) { return c.msb <= 3; }

// State 5 of a read: the sector is fetched (0xFF beyond the card; without an image the buffer keeps
// what it held) and its checksum computed.
void fetch_sector(SioCardContext &c)
{
    c.sector = uint16_t(c.msb << 8 | c.lsb);
    if (!sector_valid(c))
        std::memset(c.data, 0xFF, sizeof c.data);
    else
        memcard_read_sector(s.mc_slot, c.sector, c.data);
    c.checksum = sector_checksum(c);
}

// State 15 of a write: the end byte, and the sector stored when the checksum matches.
void finish_write(SioCardContext &c, uint8_t received)
{
    c.sector = uint16_t(c.msb << 8 | c.lsb);
    if (!sector_valid(c)) {
        c.checksum = kEndBadSector;
        return;
    }
    if (received != sector_checksum(c)) {
        c.checksum = kEndBadSum;
        return;
    }
    memcard_write_sector(s.mc_slot, c.sector, c.data);
    c.checksum = kEndGood;
}

void on_command(SioCardContext &c, uint8_t byte)
{
    c.cmd = byte;
    sio_diag_card_command(byte);
    if (byte == 'R' || byte == 'W' || byte == 'S') {
        answer(c.flag, true);
        c.state = 2;
        return;
    }
    answer(0xFF, false);
    c.state = 0;
}

} // namespace

void mc_process_byte(uint8_t byte)
{
    SioCardContext &c = s.mc;
    sio_diag_card_byte_begin(c.state);
    switch (c.state) {
    case 0:
        s.mc_slot = s.selected_slot;
        if (memcard_is_present(s.mc_slot)) {
            sio_diag_card_presence_ack();
            answer(0xFF, true);
            c.state = 1;
        } else {
            answer(0xFF, false);
        }
        return;
    case 1:
        on_command(c, byte);
        return;
    case 2:
        answer(0x5A, true);
        c.state = 3;
        return;
    case 3:
        answer(0x5D, true);
        c.state = c.cmd == 'S' ? 19 : 4;
        return;
    case 4:
        c.msb = byte;
        answer(0x00, true);
        c.state = 5;
        return;
    case 5:
        c.lsb = byte;
        c.sector = uint16_t(c.msb << 8 | c.lsb);
        if (c.cmd == 'W') {
            answer(c.msb, true);
            c.data_idx = 0;
            c.state = 13;
            return;
        }
        fetch_sector(c);
        answer(0x00, true);
        c.state = 6;
        return;
    // ---- Read ----
    case 6:
        answer(0x5C, true);
        c.state = 7;
        return;
    case 7:
        answer(0x5D, true);
        c.state = 8;
        return;
    case 8:
        answer(c.msb, true);
        c.state = 9;
        return;
    case 9:
        answer(c.lsb, true);
        c.data_idx = 0;
        c.state = 10;
        return;
    case 10:
        answer(c.data[c.data_idx & 127], true);
        if (++c.data_idx >= 128)
            c.state = 11;
        return;
    case 11:
        answer(c.checksum, true);
        c.state = 12;
        return;
    case 12:
        answer(sector_valid(c) ? kEndGood : kEndBadSector, true);
        sio_diag_card_read_done(s.mc_slot, c);
        c.state = 0;
        return;
    // ---- Write ----
    case 13:
        c.data[0] = byte;
        c.data_idx = 1;
        answer(c.lsb, true);
        c.state = 14;
        return;
    case 14:
        c.data[c.data_idx & 127] = byte;
        answer(0x00, true);
        if (++c.data_idx >= 128)
            c.state = 15;
        return;
    case 15:
        finish_write(c, byte);
        answer(0x00, true);
        c.state = 16;
        return;
    case 16:
        answer(0x5C, true);
        c.state = 17;
        return;
    case 17:
        answer(0x5D, true);
        c.state = 18;
        return;
    case 18:
        answer(c.checksum, true);
        c.flag = 0x00;
        c.state = 0;
        return;
    // ---- Identify ----
    case 19:
        answer(0x04, true);
        c.state = 20;
        return;
    case 20:
        answer(0x00, true);
        c.state = 21;
        return;
    case 21:
        answer(0x00, true);
        c.state = 22;
        return;
    case 22:
        answer(0x80, false);
        c.state = 0;
        return;
    default:
        answer(0xFF, false);
        c.state = 0;
        return;
    }
}

int sio_hold_present_for_card()
{
    if (!sio_card_protocol_active()) {
        s_hold.armed = false;
        return 0;
    }
    const uint32_t seq = sio_get_seq();
    const uint64_t now = psx_get_cycle_count();
    if (s_hold.armed && seq == s_hold.seq)
        return now - s_hold.cycles < kHoldLapseCycles ? 1 : 0;
    s_hold.armed = true;
    s_hold.seq = seq;
    s_hold.cycles = now;
    return 1;
}

void sio_card_hold_reset() { s_hold = HoldState{}; }

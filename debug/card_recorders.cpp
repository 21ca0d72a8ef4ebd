// card_recorders: two small recorders of the memory-card read path: the summary of the first 32
// completed sector reads, and the ring of guest stores that wrote a byte the guest had just read from
// the card (armed by the SIO data-register read, caught by the RAM store path). Static storage, no
// allocation; the store observer is on only while a byte waits to be caught. Emulator thread.
#include "debug/debug_server.h"

#include <cstring>

#include "runtime/core/cycles.h"
#include "runtime/core/machine.h"

namespace {

struct CardRecorders {
    CardReadSummaryEntry summary[kCardReadSummaryCap];
    uint32_t summary_count; // entries used, 0..32
    uint64_t summary_seq;   // next sequence number
    CardDataWriteEntry writes[kCardDataWritesCap];
    uint32_t head;          // next slot
    uint64_t seq;           // records since the last reset
    uint8_t armed_value;    // the byte the guest just read
    uint16_t armed_state;
    uint8_t armed_idx, armed_slot;
    uint32_t armed;
};

CardRecorders s = {};

void set_armed(uint32_t armed)
{
    s.armed = armed;
    psx_machine_observe_stores(kPsxStoreObserveCardData, armed != 0);
}

} // namespace

void card_read_summary_record(int32_t slot, uint8_t command, uint16_t sector, uint8_t checksum, int32_t data_index,
                              const uint8_t *data)
{
    if (s.summary_count >= kCardReadSummaryCap)
        return;
    CardReadSummaryEntry &e = s.summary[s.summary_count++];
    e = CardReadSummaryEntry{};
    e.seq = s.summary_seq++;
    e.cyc = psx_get_cycle_count();
    e.current_func = g_debug_current_func_addr;
    e.last_store_pc = g_debug_last_store_pc;
    e.sector = sector;
    e.slot = uint8_t(slot);
    e.cmd = command;
    e.checksum = checksum;
    e.data_idx = uint8_t(data_index);
    if (data)
        std::memcpy(e.data_peek, data, sizeof e.data_peek);
}

uint32_t card_read_summary_get(const CardReadSummaryEntry **out)
{
    if (out)
        *out = s.summary;
    return s.summary_count;
}

void card_read_summary_reset()
{
    std::memset(s.summary, 0, sizeof s.summary);
    s.summary_count = 0;
    s.summary_seq = 0;
}

void card_read_summary_set_dest(uint32_t dest)
{
    if (s.summary_count)
        s.summary[s.summary_count - 1].dest_ram = dest;
}

void card_data_writes_arm(uint8_t byte, int32_t card_state, int32_t data_index, int32_t slot)
{
    s.armed_value = byte;
    s.armed_state = uint16_t(card_state);
    s.armed_idx = uint8_t(data_index);
    s.armed_slot = uint8_t(slot);
    set_armed(1);
}

int card_data_writes_check(uint32_t phys, uint32_t value, uint8_t size)
{
    // A store of another byte keeps the latch: a later store of the card byte is still caught.
    if (!s.armed || uint8_t(value) != s.armed_value)
        return 0;
    CardDataWriteEntry &e = s.writes[s.head];
    e.seq = s.seq++;
    e.cyc = psx_get_cycle_count();
    e.addr = phys;
    e.store_pc = g_debug_last_store_pc;
    e.func = g_debug_current_func_addr;
    e.value = value;
    e.mc_state = s.armed_state;
    e.mc_idx = s.armed_idx;
    e.width = size;
    e.slot = s.armed_slot;
    s.head = (s.head + 1) % kCardDataWritesCap;
    set_armed(0);
    return 1;
}

uint32_t card_data_writes_get(const CardDataWriteEntry **ring, uint64_t *seq, uint32_t *head)
{
    if (ring)
        *ring = s.writes;
    if (seq)
        *seq = s.seq;
    if (head)
        *head = s.head;
    return s.seq < kCardDataWritesCap ? uint32_t(s.seq) : kCardDataWritesCap;
}

void card_data_writes_reset()
{
    std::memset(s.writes, 0, sizeof s.writes);
    s.seq = 0;
    s.head = 0;
    set_armed(0);
}

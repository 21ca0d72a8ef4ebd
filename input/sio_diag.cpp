// sio_diag: SIO0's byte trace, card transaction ring, interrupt ring, card hand-off ring, /ACK
// audit and counters. Every record is a few plain stores at a wrapping index; the three large rings
// (about 100 MiB) are stored only while armed (sio_diag_rings_arm), though their indexes and counts
// move on either way.
#include "input/sio_diag.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "debug/debug_server.h"
#include "input/sio.h"
#include "input/sio_internal.h"
#include "runtime/core/cycles.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_abi.h"

namespace {

constexpr uint32_t kGuestByteAddr = 0x7514; // a guest variable the card driver's hangs show up in
// CTRL bit 1 is the select output. A 0x81 written while it is clear addresses nothing and does not
// arm the hand-off ring.
constexpr uint16_t kCtrlSelect = 0x0002;
// Bit 7 of I_MASK, the enable for the SIO0 interrupt.
constexpr uint32_t kIrqSio = 0x80;

// Handoff kinds.
constexpr uint8_t kHandoffShortRead = 1;
constexpr uint8_t kHandoffMaskSet = 2;
constexpr uint8_t kHandoffMaskCleared = 3;
constexpr uint8_t kHandoffCardByte = 4;
constexpr uint8_t kHandoffCardAck = 5;

// All of this is written from the port's and the card protocol's hooks and read through the
// getters below. The write indexes wrap at the ring size, while the counts beside them run on.
struct DiagState {
    // Byte trace.
    SioTraceEntry *trace;   // kSioTraceCap entries; the three rings are null while unarmed
    uint32_t trace_idx;     // next write index
    // Card transactions.
    SioCardTxn *txns;
    uint32_t txn_idx;
    // It also numbers the record being built: with 7 records closed, the open one has seq 7.
    uint32_t txn_seq;       // records closed so far
    SioCardTxn txn_cur;     // the record being built
    bool txn_open;
    uint32_t ack_count_at_byte; // presence acknowledgements before the current byte
    // Interrupts.
    SioIrqEntry *irqs;
    uint32_t irq_idx;
    uint32_t irq_seq;
    // Card hand-off.
    SioCardHandoff handoff[kSioHandoffCap];
    uint32_t handoff_idx;
    uint32_t handoff_count;
    // Sticky: a selected 0x81 or a short read sets it, and only sio_diag_reset clears it.
    bool handoff_armed;
    // /ACK audit of the immediate pad model.
    SioArmAudit audit;
    uint32_t audit_card_countdown;
    // Counters.
    uint32_t mc_probe_count;
    uint32_t mc_ack_count;
    uint32_t mc_cmd_count;
    uint32_t mc_read_count;
    uint32_t mc_read_done;
    uint32_t mc_last_caller;
    uint32_t mc_abort_count;
    uint32_t mc_abort_state;
    uint32_t mc_abort_ctrl;
    uint32_t mc_max_state;
    uint64_t pad_bytes_in_card_data;
    // Within one routed byte.
    bool card_handled; // the card protocol answered it
    bool aborted;      // an abort was counted
};

DiagState d;

SioState &s = g_sio;

// The mask keeps the index inside guest RAM. Before RAM exists the byte reads as 0.
uint8_t guest_byte()
{
    return g_psx_ram ? g_psx_ram[kGuestByteAddr & g_psx_ram_mask] : 0;
}

// Saturates rather than truncates: 170 stays 170, 300 becomes 255 (a plain cast would give 44),
// and a negative value becomes 0.
uint8_t cap8(int32_t v) { return v < 0 ? 0 : (v > 255 ? 255 : uint8_t(v)); }

// States 10 to 12 send a read's data, checksum and end byte; 13 to 15 take a write's data and
// checksum.
bool card_in_data_phase(const SioCardContext &c) { return c.state >= 10 && c.state <= 15; }

// The state and CTRL are taken live, so this has to run before the caller clears the card context,
// or the abort would be logged as state 0.
void count_abort()
{
    ++d.mc_abort_count;
    d.mc_abort_state = uint32_t(s.mc.state);
    d.mc_abort_ctrl = s.ctrl;
    d.aborted = true;
}

// Overwrites the oldest entry once 256 are stored. The count does not wrap with the index, so a
// reader can tell: at count 300 the index is 44, which is then the oldest entry.
void handoff_record(uint8_t kind, uint8_t byte)
{
    SioCardHandoff &h = d.handoff[d.handoff_idx];
    h.kind = kind;
    h.byte = byte;
    h.i_mask = uint16_t(i_mask & 0x7FF);
    h.last_store_pc = g_debug_last_store_pc;
    h.guest_function = g_debug_current_func_addr;
    h.ctrl = s.ctrl;
    h.stat = s.stat;
    h.card_state = uint32_t(s.mc.state);
    h.cycles = psx_get_cycle_count();
    d.handoff_idx = (d.handoff_idx + 1) % kSioHandoffCap;
    ++d.handoff_count;
}

// Takes the state before the byte that brought the card back to idle. State 1 is the command byte,
// and 12, 18 and 22 send the last byte of a read, write and identify. Complete means only that
// this last byte went out: a write ended with 'N' or a read ended with 0xFF counts as complete
// too.
uint8_t outcome_for_idle_from(uint8_t state)
{
    if (state == 1)
        return kSioTxnRefused;
    if (state == 12 || state == 18 || state == 22)
        return kSioTxnComplete;
    return kSioTxnEnded;
}

} // namespace

// An open record is kept, not restarted. After a probe that no card answered the card stays idle
// and the record open, so another 0x81 to an idle card adds to the same record.
void sio_diag_txn_open()
{
    if (d.txn_open)
        return;
    SioCardTxn &t = d.txn_cur;
    // The byte arrays are cleared lazily: only what a record stores is ever read.
    std::memset(&t, 0, offsetof(SioCardTxn, tx));
    t.seq = d.txn_seq;
    t.first_byte = s.byte_seq;
    t.opened_by = g_debug_current_func_addr;
    t.slot = uint8_t(s.selected_slot & 1);
    // Marks the sector as not yet known. It cannot be mistaken for a sector on the card, whose
    // numbers end at 0x3FF.
    t.sector = 0xFFFF;
    d.txn_open = true;
}

// final_state is the protocol state at this moment: 0 when the card itself went back to idle, but
// the interrupted state when a reset closes the record before the contexts are cleared.
void sio_diag_txn_close(uint8_t outcome)
{
    if (!d.txn_open)
        return;
    SioCardTxn &t = d.txn_cur;
    t.closed_by = g_debug_current_func_addr;
    t.final_state = uint8_t(s.mc.state);
    t.outcome = outcome;
    // A three-byte read that stops at the command: the driver gave up before the card answered.
    if (outcome == kSioTxnEnded && t.count == 3 && t.tx[0] == 0x81 && t.tx[1] == 0x52) {
        // Arms the ring even if no selected 0x81 did, so that the interrupt mask changes after the
        // short read are recorded as well.
        d.handoff_armed = true;
        handoff_record(kHandoffShortRead, 0x52);
    }
    if (SioCardTxn *ring = d.txns) {
        // Only the bytes this record wrote are copied, and the rest of the slot is zeroed, because
        // the arrays of txn_cur may still hold an earlier, longer record. A whole read is 140
        // bytes (10 before the data, 128 of data, checksum and end byte), so 140 are copied and
        // 116 cleared.
        const size_t stored = t.count < 256 ? t.count : 256;
        SioCardTxn &dst = ring[d.txn_idx];
        std::memcpy(&dst, &t, offsetof(SioCardTxn, tx));
        std::memcpy(dst.tx, t.tx, stored);
        std::memcpy(dst.rx, t.rx, stored);
        std::memset(dst.tx + stored, 0, 256 - stored);
        std::memset(dst.rx + stored, 0, 256 - stored);
    }
    d.txn_idx = (d.txn_idx + 1) % kSioTxnCap;
    ++d.txn_seq;
    d.txn_open = false;
}

// Call before the byte is routed: the hooks set card_handled and aborted during routing, and a
// flag left from the previous byte would be charged to this one.
SioDiagBefore sio_diag_byte_before()
{
    d.card_handled = false;
    d.aborted = false;
    d.ack_count_at_byte = d.mc_ack_count;
    return SioDiagBefore{uint8_t(s.mc.state), uint8_t(s.active_device), cap8(s.irq_countdown)};
}

void sio_diag_byte_after(const SioDiagBefore &before, uint8_t tx)
{
    const uint32_t seq = s.byte_seq - 1; // the byte's own number (the counter already moved on)
    // A record can stay open while bytes go to another device. Only bytes the card protocol
    // handled belong in it.
    if (d.card_handled && d.txn_open) {
        SioCardTxn &t = d.txn_cur;
        if (t.count < 256) {
            t.tx[t.count] = tx;
            t.rx[t.count] = s.rx_data;
        }
        // Stops at 0xFFFF. Wrapping to 0 would make a long record look short and overwrite its
        // first bytes.
        if (t.count < 0xFFFF)
            ++t.count;
        t.last_byte = seq;
        if (!t.command && s.mc.cmd)
            t.command = s.mc.cmd;
        // In a read or write, state 5 takes the low address byte and moves on to 6 or 13, so from
        // 6 up the sector number is whole.
        if (t.sector == 0xFFFF && s.mc.state >= 6)
            t.sector = s.mc.sector;
        // The presence count moves only in state 0, so acks counts the 0x81 bytes that a card
        // answered.
        if (d.mc_ack_count != d.ack_count_at_byte)
            ++t.acks;
        // Closed only after the byte was stored, so the end byte is in the record. The test needs
        // a change to idle: an unanswered probe goes from 0 to 0 and leaves the record open.
        if (s.mc.state == 0 && before.card_state != 0)
            sio_diag_txn_close(outcome_for_idle_from(before.card_state));
    }
    // Counts pad traffic that cuts into a card's data, whether that card's context is the live one
    // or parked in either slot.
    if (before.device == kSioDevPad &&
        (card_in_data_phase(s.mc) || card_in_data_phase(s.mc_slots[0]) || card_in_data_phase(s.mc_slots[1])))
        ++d.pad_bytes_in_card_data;
    if (SioTraceEntry *ring = d.trace) {
        SioTraceEntry &e = ring[d.trace_idx];
        e.seq = seq;
        e.tx = tx;
        e.rx = s.rx_data;
        e.card_state_before = before.card_state;
        e.card_state_after = uint8_t(s.mc.state);
        e.device_before = before.device;
        e.device_after = uint8_t(s.active_device);
        e.ctrl = s.ctrl;
        e.guest_function = g_debug_current_func_addr;
        e.aborted = d.aborted ? 1 : 0;
        e.countdown = before.countdown;
        e.in_exception = psx_get_in_exception() ? 1 : 0;
        e.guest_byte = guest_byte();
        e.sr = memory_get_sr();
        e.slot_state[0] = uint8_t(s.mc_slots[0].state);
        e.slot_state[1] = uint8_t(s.mc_slots[1].state);
    }
    // Moves on while unarmed too, so after arming the first entry seldom lands in slot 0.
    d.trace_idx = (d.trace_idx + 1) % kSioTraceCap;
}

// A busy context's record must be closed first: sio_diag_txn_open does nothing while one is open,
// and the new transfer would run on in the aborted record.
void sio_diag_card_addressed(bool busy)
{
    if (busy) {
        count_abort();
        sio_diag_txn_close(kSioTxnAborted);
    }
    ++d.mc_probe_count;
    d.mc_last_caller = g_debug_current_func_addr;
    sio_diag_txn_open();
}

// A reset while no card is busy is not an abort: it counts nothing and leaves an open record as it
// is.
void sio_diag_card_reset()
{
    if (!sio_card_protocol_active())
        return;
    count_abort();
    sio_diag_txn_close(kSioTxnReset);
}

// Has to run while active_device still names the card. After a finished transfer the record is
// already closed and this does nothing.
void sio_diag_card_deselect()
{
    // Also a record left open by a probe that no card answered.
    if (s.active_device == kSioDevCard)
        sio_diag_txn_close(kSioTxnEnded);
}

void sio_diag_data_write(uint8_t byte)
{
    // Arming comes before the test below, so the 0x81 that arms the ring is also its first card
    // byte.
    if (byte == 0x81 && (s.ctrl & kCtrlSelect))
        d.handoff_armed = true;
    // Besides the address byte, these are the commands 'R', 'S' and 'W'. Once armed, the value
    // alone decides, whichever device is selected.
    if (d.handoff_armed && (byte == 0x81 || byte == 0x52 || byte == 0x53 || byte == 0x57))
        handoff_record(kHandoffCardByte, byte);
}

void sio_diag_data_read()
{
    // The protocol has already stepped past the byte being read. In state 10, index 0 goes with
    // the echoed low address byte and index 5 with data[4]; state 11 goes with data[127] and state
    // 12 with the checksum.
    if (s.active_device == kSioDevCard && s.mc.state >= 10 && s.mc.state <= 12)
        card_data_writes_arm(s.rx_data, s.mc.state, s.mc.data_idx, s.mc_slot);
}

// Runs after the raise, since the I_STAT value after it is read here while the one before is
// passed in.
void sio_diag_irq(uint32_t i_stat_before)
{
    const bool card = s.irq_source == 1 || s.active_device == kSioDevCard;
    if (d.handoff_armed && card)
        handoff_record(kHandoffCardAck, s.tx_data);
    if (SioIrqEntry *ring = d.irqs) {
        SioIrqEntry &e = ring[d.irq_idx];
        e.seq = d.irq_seq;
        e.byte_seq = s.irq_byte_seq;
        e.i_stat_before = i_stat_before;
        e.i_stat_after = i_stat;
        e.card_state = uint32_t(s.mc.state);
        e.active_device = uint32_t(s.active_device);
        e.ctrl = s.ctrl;
        e.guest_function = g_debug_current_func_addr;
        e.guest_byte = guest_byte();
        e.source = s.irq_source;
        e.slot = s.irq_slot;
        e.delay = s.irq_delay;
    }
    d.irq_idx = (d.irq_idx + 1) % kSioIrqCap;
    ++d.irq_seq;
}

void sio_diag_card_byte_begin(int32_t state)
{
    d.card_handled = true;
    // The cast keeps the comparison signed; unsigned, a negative state would count as a huge
    // maximum.
    if (state > int32_t(d.mc_max_state))
        d.mc_max_state = uint32_t(state);
}

void sio_diag_card_presence_ack() { ++d.mc_ack_count; }

// Counts every command byte, refused ones included; only reads have a count of their own.
void sio_diag_card_command(uint8_t byte)
{
    ++d.mc_cmd_count;
    if (byte == 'R')
        ++d.mc_read_count;
}

// Called at the end byte of every read, also one beyond the card that ends with 0xFF, so the count
// is of finished reads, not good ones.
void sio_diag_card_read_done(int32_t slot, const SioCardContext &c)
{
    ++d.mc_read_done;
    card_read_summary_record(slot, c.cmd, c.sector, c.checksum, c.data_idx, c.data);
}

void sio_diag_resync()
{
    sio_diag_txn_close(kSioTxnReset);
    d.txn_open = false;
}

// Records only changes of bit 7: 0x01 to 0x81 is a set, 0x81 to 0x01 a clear, and 0x81 to 0x80 is
// not recorded.
void sio_card_handoff_on_imask(uint32_t old_mask, uint32_t new_mask)
{
    if (!d.handoff_armed)
        return;
    const bool was = (old_mask & kIrqSio) != 0;
    const bool now = (new_mask & kIrqSio) != 0;
    if (!was && now)
        handoff_record(kHandoffMaskSet, 0);
    else if (was && !now)
        handoff_record(kHandoffMaskCleared, 0);
}

void sio_card_arm_audit_record(int cls, uint16_t ctrl, uint16_t stat_before, uint16_t stat_after, int armed,
                               uint32_t countdown)
{
    SioArmAuditGroup &g = cls == kSioDevCard ? d.audit.card : (cls == kSioDevPad ? d.audit.pad : d.audit.none);
    ++g.writes;
    if (armed)
        ++g.armed;
    // The two counts exclude each other. With STAT 0x0087 and CTRL 0x0003 the byte was
    // acknowledged but bit 12 is clear, so ack_no_irq goes up; with STAT 0x0007 no_ack does,
    // whatever CTRL holds.
    if (!(stat_after & kSioStatAck))
        ++g.no_ack;
    else if (!(ctrl & 0x1000))
        ++g.ack_no_irq;
    g.last_ctrl = ctrl;
    g.last_stat_before = stat_before;
    g.last_stat_after = stat_after;
    if (cls == kSioDevCard)
        d.audit_card_countdown = countdown;
}

// ---- Arming ----

bool sio_diag_rings_arm()
{
    // The trace pointer stands for all three rings, which are set and cleared together.
    if (d.trace)
        return true;
    auto *trace = static_cast<SioTraceEntry *>(std::calloc(kSioTraceCap, sizeof(SioTraceEntry)));
    auto *txns = static_cast<SioCardTxn *>(std::calloc(kSioTxnCap, sizeof(SioCardTxn)));
    auto *irqs = static_cast<SioIrqEntry *>(std::calloc(kSioIrqCap, sizeof(SioIrqEntry)));
    // All or nothing: if one allocation fails the others are freed, and free accepts the null one.
    if (!trace || !txns || !irqs) {
        std::free(trace);
        std::free(txns);
        std::free(irqs);
        return false;
    }
    d.trace = trace;
    d.txns = txns;
    d.irqs = irqs;
    return true;
}

uint64_t sio_diag_rings_bytes()
{
    if (!d.trace)
        return 0;
    return uint64_t(kSioTraceCap) * sizeof(SioTraceEntry) + uint64_t(kSioTxnCap) * sizeof(SioCardTxn) +
           uint64_t(kSioIrqCap) * sizeof(SioIrqEntry);
}

// Harmless while unarmed. Buffer pointers handed out by the getters are dangling after this, so a
// reader must fetch them again.
void sio_diag_rings_disarm()
{
    std::free(d.trace);
    std::free(d.txns);
    std::free(d.irqs);
    d.trace = nullptr;
    d.txns = nullptr;
    d.irqs = nullptr;
}

// ---- Getters ----

uint32_t sio_get_trace(const SioTraceEntry **buffer_out, uint32_t *index_out)
{
    if (buffer_out)
        *buffer_out = d.trace;
    if (index_out)
        *index_out = d.trace_idx;
    // This is the port's byte count, which sio_diag_reset leaves alone while it zeroes the index,
    // so the index cannot be derived from it.
    return s.byte_seq;
}

uint32_t sio_get_card_txns(const SioCardTxn **buffer_out, uint32_t *index_out, int32_t *open_out)
{
    if (buffer_out)
        *buffer_out = d.txns;
    if (index_out)
        *index_out = d.txn_idx;
    if (open_out)
        *open_out = d.txn_open ? 1 : 0;
    return d.txn_seq;
}

// Points at the working record, which changes with the next card byte. Only the first count bytes
// of tx and rx, at most 256, belong to it.
const SioCardTxn *sio_get_card_txn_live() { return d.txn_open ? &d.txn_cur : nullptr; }

uint32_t sio_get_irq_ring(const SioIrqEntry **buffer_out, uint32_t *index_out)
{
    if (buffer_out)
        *buffer_out = d.irqs;
    if (index_out)
        *index_out = d.irq_idx;
    return d.irq_seq;
}

// This ring is part of the static state, so the pointer is never null and needs no arming.
const SioCardHandoff *sio_get_card_handoff(uint32_t *index_out, uint32_t *count_out)
{
    if (index_out)
        *index_out = d.handoff_idx;
    if (count_out)
        *count_out = d.handoff_count;
    return d.handoff;
}

uint32_t sio_card_handoff_cap() { return kSioHandoffCap; }
int32_t sio_card_handoff_armed() { return d.handoff_armed ? 1 : 0; }

void sio_get_card_arm_audit(SioArmAudit *out)
{
    if (out)
        *out = d.audit;
}

uint32_t sio_get_card_arm_countdown_after() { return d.audit_card_countdown; }

uint32_t sio_get_mc_probe_count() { return d.mc_probe_count; }
uint32_t sio_get_mc_ack_count() { return d.mc_ack_count; }
uint32_t sio_get_mc_cmd_count() { return d.mc_cmd_count; }
uint32_t sio_get_mc_read_count() { return d.mc_read_count; }
uint32_t sio_get_mc_read_done() { return d.mc_read_done; }
uint32_t sio_get_mc_last_caller() { return d.mc_last_caller; }
uint32_t sio_get_mc_abort_count() { return d.mc_abort_count; }
uint32_t sio_get_mc_abort_state() { return d.mc_abort_state; }
uint32_t sio_get_mc_abort_ctrl() { return d.mc_abort_ctrl; }
uint32_t sio_get_mc_max_state() { return d.mc_max_state; }
uint32_t sio_get_tx_writes() { return s.tx_writes; }
uint32_t sio_get_tx_gated() { return s.tx_gated; }
uint16_t sio_get_last_ctrl_on_tx() { return s.last_ctrl_on_tx; }

void sio_get_pace_state(uint64_t out[16])
{
    if (!out)
        return;
    // The order is fixed by position for the reader. Signed cycle counts are sign-extended, so -1
    // comes back as -1 when read as int64_t.
    const uint64_t v[16] = {1,
                            64,
                            uint64_t(s.shift_active),
                            uint64_t(int64_t(s.shift_remaining)),
                            uint64_t(s.tx_buffered),
                            uint64_t(s.pending_ack),
                            uint64_t(int64_t(s.ack_remaining)),
                            uint64_t(s.bus_owner),
                            uint64_t(s.bus_byte_index),
                            s.writes_buffered,
                            s.writes_dropped,
                            0,
                            s.promoted,
                            s.promoted_card,
                            d.pad_bytes_in_card_data,
                            0};
    std::memcpy(out, v, sizeof v);
}

uint64_t sio_get_advance_called() { return s.advance_calls; }
uint64_t sio_get_advance_with_work() { return s.advance_with_work; }

void sio_get_burst_stats(uint64_t out[10])
{
    if (out)
        std::memset(out, 0, 10 * sizeof(uint64_t));
}

void sio_get_freeze_diag(int32_t *pending_out, int32_t *countdown_out, uint16_t *stat_out, uint16_t *ctrl_out,
                         int32_t *card_busy_out)
{
    if (pending_out)
        *pending_out = s.irq_pending;
    if (countdown_out)
        *countdown_out = s.irq_countdown;
    if (stat_out)
        *stat_out = s.stat;
    if (ctrl_out)
        *ctrl_out = s.ctrl;
    if (card_busy_out)
        *card_busy_out = sio_card_protocol_active();
}

void sio_diag_reset()
{
    // The pointers are carried over the assignment, which would otherwise null them, leak the
    // buffers and leave the rings unarmed. Only the indexes restart; the stored entries are not
    // cleared.
    SioTraceEntry *trace = d.trace;
    SioCardTxn *txns = d.txns;
    SioIrqEntry *irqs = d.irqs;
    d = DiagState{};
    d.trace = trace;
    d.txns = txns;
    d.irqs = irqs;
}

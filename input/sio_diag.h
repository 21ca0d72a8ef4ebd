// sio_diag: what SIO0 records about its traffic for the debug server: a byte trace, a ring of card
// transactions, a ring of interrupts, the card hand-off ring, the /ACK audit and counters. The three
// large rings are stored only while armed; nothing here changes what the guest sees. Main thread,
// except the few counters the freeze heartbeat reads without a lock.
#pragma once

#include <cstdint>

constexpr uint32_t kSioTraceCap = 1u << 20;
constexpr uint32_t kSioTxnCap = 1u << 16;
constexpr uint32_t kSioIrqCap = 1u << 20;
constexpr uint32_t kSioHandoffCap = 256;

// One byte routed to a device.
struct SioTraceEntry {
    uint32_t seq;
    uint8_t tx, rx;
    uint8_t card_state_before, card_state_after;
    uint8_t device_before, device_after;
    uint16_t ctrl;
    uint32_t guest_function;
    uint8_t aborted;       // a card abort was counted during this byte
    uint8_t countdown;     // legacy interrupt countdown before the byte, capped at 255
    uint8_t in_exception;
    uint8_t guest_byte;    // guest RAM byte at 0x7514
    uint32_t sr;           // COP0 status
    uint8_t slot_state[2]; // state of each slot's card context
};

// Transaction outcomes.
constexpr uint8_t kSioTxnComplete = 1;  // end byte of a read, write or identify
constexpr uint8_t kSioTxnAborted = 2;   // a new 0x81 to a busy slot context
constexpr uint8_t kSioTxnReset = 3;     // CTRL reset or the restore resync
constexpr uint8_t kSioTxnOtherSlot = 4; // abandoned for the other slot
constexpr uint8_t kSioTxnRefused = 5;   // command refused
constexpr uint8_t kSioTxnEnded = 6;     // deselect in mid-transfer, or another return to idle

// One card transaction.
struct SioCardTxn {
    uint32_t seq;
    uint32_t first_byte, last_byte; // byte sequence numbers
    uint32_t opened_by, closed_by;  // guest function addresses
    uint8_t slot;
    uint8_t command;     // first nonzero command byte
    uint16_t sector;     // 0xFFFF until the card state reaches 6
    uint16_t acks;       // presence acknowledgements
    uint8_t final_state;
    uint8_t outcome;     // kSioTxn*
    uint16_t count;      // bytes in the transaction (the arrays keep the first 256)
    uint8_t tx[256];
    uint8_t rx[256];
};

// One SIO interrupt raised.
struct SioIrqEntry {
    uint32_t seq;
    uint32_t byte_seq;
    uint32_t i_stat_before, i_stat_after;
    uint32_t card_state;
    uint32_t active_device;
    uint32_t ctrl;
    uint32_t guest_function;
    uint32_t guest_byte; // guest RAM byte at 0x7514
    uint8_t source;      // 1 card, 2 pad
    uint8_t slot;
    uint8_t delay;       // nominal, 170
};

// Hand-off between the card driver and the interrupt mask; kinds 1..5.
struct SioCardHandoff {
    uint8_t kind;
    uint8_t byte;
    uint16_t i_mask;
    uint32_t last_store_pc;
    uint32_t guest_function;
    uint32_t ctrl;
    uint32_t stat;
    uint32_t card_state;
    uint64_t cycles;
};

// One group of the /ACK audit of the immediate pad model.
struct SioArmAuditGroup {
    uint32_t writes;
    uint32_t armed;       // /ACK interrupts armed
    uint32_t no_ack;      // bytes without /ACK
    uint32_t ack_no_irq;  // bytes with /ACK but CTRL bit 12 clear
    uint16_t last_ctrl;
    uint16_t last_stat_before;
    uint16_t last_stat_after;
};

// The three groups, by the active device after the byte.
struct SioArmAudit {
    SioArmAuditGroup card, pad, none;
};

// ---- Rings (buffer null while unarmed) ----
// Allocates the byte trace, the card transaction ring and the interrupt ring (about 100 MiB) and
// starts storing their records; false, and nothing armed, when the storage cannot be had. Armed or
// not, the write indexes and counts move on with every byte, transaction and interrupt (the byte
// sequence belongs to the port), so a slot not written since arming reads as zeros.
bool sio_diag_rings_arm();
// Stops storing and frees the three rings; indexes and counts go on.
void sio_diag_rings_disarm();
// Bytes the three rings hold now: 0 while unarmed.
uint64_t sio_diag_rings_bytes();
uint32_t sio_get_trace(const SioTraceEntry **buffer_out, uint32_t *index_out);
uint32_t sio_get_card_txns(const SioCardTxn **buffer_out, uint32_t *index_out, int32_t *open_out);
// The record being built, or null between transactions.
const SioCardTxn *sio_get_card_txn_live();
uint32_t sio_get_irq_ring(const SioIrqEntry **buffer_out, uint32_t *index_out);
const SioCardHandoff *sio_get_card_handoff(uint32_t *index_out, uint32_t *count_out);
uint32_t sio_card_handoff_cap();
int32_t sio_card_handoff_armed();

// ---- Audit ----
void sio_get_card_arm_audit(SioArmAudit *out);
uint32_t sio_get_card_arm_countdown_after();
// class: 0 none, 1 pad, 2 card (the active device after the byte).
void sio_card_arm_audit_record(int cls, uint16_t ctrl, uint16_t stat_before, uint16_t stat_after, int armed,
                               uint32_t countdown);

// ---- Counters ----
uint32_t sio_get_mc_probe_count();
uint32_t sio_get_mc_ack_count();
uint32_t sio_get_mc_cmd_count();
uint32_t sio_get_mc_read_count();
uint32_t sio_get_mc_read_done();
uint32_t sio_get_mc_last_caller();
uint32_t sio_get_mc_abort_count();
uint32_t sio_get_mc_abort_state();
uint32_t sio_get_mc_abort_ctrl();
uint32_t sio_get_mc_max_state();
uint32_t sio_get_tx_writes();
uint32_t sio_get_tx_gated();
uint16_t sio_get_last_ctrl_on_tx();
// Sixteen values: model (1), quantum (64), shift active, shift remaining, byte buffered, /ACK
// pending, /ACK remaining, bus owner, byte index, writes buffered, writes dropped, 0, promotions,
// promotions during card selections, pad bytes during card data, 0.
void sio_get_pace_state(uint64_t out[16]);
uint64_t sio_get_advance_called();
uint64_t sio_get_advance_with_work();
// Burst statistics are not kept: ten zeros.
void sio_get_burst_stats(uint64_t out[10]);
// Legacy interrupt pending, its countdown, STAT, CTRL, and whether a card context is busy.
void sio_get_freeze_diag(int32_t *pending_out, int32_t *countdown_out, uint16_t *stat_out, uint16_t *ctrl_out,
                         int32_t *card_busy_out);

// Test support: every ring and counter back to empty (the allocated rings are kept).
void sio_diag_reset();

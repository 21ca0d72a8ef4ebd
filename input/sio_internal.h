// sio_internal: the whole state of SIO0 in one record, shared by the port (sio.cpp), the pad
// protocol (sio_pad.cpp) and the card protocol (sio_card.cpp), so that one snapshot can carry it.
// Private to input/. Main thread only.
#pragma once

#include <cstdint>

// STAT bits the port and the devices drive.
constexpr uint16_t kSioStatTxReady = 0x0001;
constexpr uint16_t kSioStatRxReady = 0x0002;
constexpr uint16_t kSioStatTxIdle = 0x0004;
constexpr uint16_t kSioStatAck = 0x0080;
constexpr uint16_t kSioStatIrq = 0x0200;
// What a device ORs into STAT with every answer (transmit ready, byte available, idle).
constexpr uint16_t kSioStatAnswered = 0x0007;

// Active device of a selection.
constexpr int32_t kSioDevNone = 0;
constexpr int32_t kSioDevPad = 1;
constexpr int32_t kSioDevCard = 2;

// One memory-card protocol context: the live one, or one parked per slot.
struct SioCardContext {
    int32_t state;      // protocol state 0..22; 0 idle
    uint8_t cmd;        // 'R', 'W' or 'S'
    uint16_t sector;    // MSB * 256 + LSB
    uint8_t msb, lsb;   // address bytes as received
    uint8_t data[128];  // sector buffer
    int32_t data_idx;   // index into data
    uint8_t checksum;   // read: checksum sent; write: end byte to send
    uint8_t flag;       // FLAG byte: 0x08 until the first completed write
};

// A card context back to idle, keeping its data and FLAG bytes (a deselect).
void sio_card_context_idle(SioCardContext &c);

struct SioState {
    // ---- Registers ----
    uint8_t tx_data;  // last byte written to DATA
    uint8_t rx_data;  // the device's answer to the last shifted byte
    uint16_t stat;    // STAT
    uint16_t mode;    // MODE as written (no effect on timing)
    uint16_t ctrl;    // CTRL
    uint16_t baud;    // BAUD as written (no effect on timing)

    // ---- Routing ----
    int32_t active_device;  // kSioDev*
    int32_t selected_slot;  // 0 or 1, from CTRL bit 13 when a device is chosen
    int32_t bus_owner;      // kind of the selection's first byte: 0 none yet, 1 card, 2 pad, 3 other
    int32_t bus_byte_index; // bytes of the selection

    // ---- Byte pacing ----
    int32_t timing_active;       // a shift or an /ACK is in flight: the scheduler walks the port
    int32_t shift_active;        // a byte is shifting
    uint8_t shift_byte;          // the byte shifting
    int32_t shift_remaining;     // cycles to its answer
    int32_t shift_ack_irq_en;    // CTRL bit 12 when it was written
    int32_t tx_buffered;         // the one-byte transmit buffer holds a byte
    uint8_t tx_buffer;           // that byte
    int32_t tx_buffer_ack_irq_en; // CTRL bit 12 when it was written
    int32_t pending_ack;         // an /ACK pulse is due
    int32_t ack_remaining;       // cycles to it
    int32_t pending_ack_irq_en;  // it raises interrupt 7
    int32_t ack_visible_reads;   // STAT reads left before bit 7 clears
    // The interrupt's context, kept for the diagnostic rings and the snapshot.
    uint8_t irq_source;     // 1 card, 2 pad
    uint8_t irq_slot;
    uint8_t irq_delay;      // nominal /ACK delay, always 170
    uint8_t irq_card_state; // card protocol state at the byte
    uint32_t irq_byte_seq;  // the byte's sequence number
    // Legacy countdown in calls of sio_tick; only an older snapshot arms it.
    int32_t irq_pending;
    int32_t irq_countdown;

    // ---- Pad model, per port ----
    uint8_t pad_connected;          // bit p: a pad is plugged into port p
    uint16_t pad_buttons[2];        // active-low button word
    uint8_t pad_stick[2][4];        // lx, ly, rx, ry
    uint8_t pad_negcon_analog[2][3]; // the neGcon's poll bytes 5, 6, 7
    uint8_t pad_analog[2];          // kind: 0 digital, 1 analog, 2 JogCon, 3 neGcon
    uint8_t pad_analog_device[2];   // kind that mode command 0x44 with 0x01 switches to (1 or 2)
    uint8_t pad_in_config[2];       // configuration mode
    uint8_t analog_mode_locked[2];  // the game locked the mode
    uint8_t pad_supports_config[2]; // answers commands other than poll
    int8_t pad_type_req[2];         // pending kind request, -1 none
    uint8_t pad_rumble_map[2][6];   // motor driven by each poll parameter: 0 small, 1 large, 0xFF none
    uint8_t pad_rumble_small[2];    // motor levels the game sent
    uint8_t pad_rumble_large[2];
    int8_t pad_jogcon_last_steering[2];  // steering at the previous JogCon poll
    uint8_t pad_jogcon_motor_command[2]; // 0..15
    uint8_t pad_jogcon_motor_strength[2]; // 0..15
    int32_t legacy_cfg;      // legacy configuration behaviour
    int32_t multitap_analog; // multitap analog compatibility (no multitap is modelled)

    // ---- Pad protocol, one transfer at a time ----
    int32_t pad_state;          // 0 idle, 1 addressed, 2 replying
    int32_t pad_active_logical; // port served, -1 none
    uint8_t pad_response[8];
    uint8_t pad_response_len;
    uint8_t pad_response_idx;   // next reply byte
    uint8_t pad_current_cmd;

    // ---- Card protocol: the live context and one parked per slot ----
    SioCardContext mc;
    int32_t mc_slot;            // slot of the live context
    SioCardContext mc_slots[2];

    // ---- Card identity a savestate section carries (not guest state) ----
    // Whether each slot held a card, and the CRC-32 of its image, when the section was written or
    // as the section read last stored them. A load compares them with the cards in the slots now.
    uint8_t card_id_present[2];
    uint32_t card_id_crc[2];

    // ---- Counters ----
    uint32_t byte_seq;       // bytes routed to a device (changes with every transfer)
    uint32_t access_count;   // register accesses, for the debug poll
    int32_t sync_rx;         // PSX_SIO_PAD_SYNC_RX: -1 not read yet, else 0/1
    uint32_t tx_writes;      // DATA writes
    uint32_t tx_gated;       // DATA writes with transmit disabled
    uint16_t last_ctrl_on_tx; // CTRL at the last DATA write
    uint64_t writes_buffered;
    uint64_t writes_dropped;
    uint64_t promoted;
    uint64_t promoted_card;
    uint64_t shift_completions;
    uint64_t ack_firings;
    uint64_t irq_raised;
    uint64_t advance_calls;
    uint64_t advance_with_work;
};

extern SioState g_sio;

// Routes one shifted byte to the device of the selection (sio.cpp).
void sio_process_byte(uint8_t byte);

// Pad protocol back to idle, model kept (sio_pad.cpp).
void sio_pad_protocol_idle();
// One byte to the pad protocol: sets rx_data and the STAT answer bits.
void pad_process_byte(uint8_t byte);

// One byte to the card protocol (sio_card.cpp): sets rx_data and the STAT answer bits.
void mc_process_byte(uint8_t byte);
// Whether a card context is mid-transaction.
inline bool sio_card_context_busy(const SioCardContext &c) { return c.state != 0; }

// ---- Card protocol's own state (sio_card.cpp) ----
// The display hold returns to unarmed.
void sio_card_hold_reset();

// ---- Diagnostics (sio_diag.cpp): what the port and the card protocol report as they go ----
// State around one routed byte, taken before it is routed.
struct SioDiagBefore {
    uint8_t card_state;
    uint8_t device;
    uint8_t countdown;
};
SioDiagBefore sio_diag_byte_before();
// After the byte was routed and counted: the trace entry, and the open card transaction.
void sio_diag_byte_after(const SioDiagBefore &before, uint8_t tx);
// A 0x81 first byte addressed the card; busy: the slot's context was left mid-transaction.
void sio_diag_card_addressed(bool busy);
// Opens a card transaction record unless one is open.
void sio_diag_txn_open();
// Closes the open card transaction record (if any) with an outcome.
void sio_diag_txn_close(uint8_t outcome);
// CTRL reset and deselect, before they clear the card contexts.
void sio_diag_card_reset();
void sio_diag_card_deselect();
// A DATA write (hand-off audit) and a DATA read (card data watch).
void sio_diag_data_write(uint8_t byte);
void sio_diag_data_read();
// Interrupt 7 was raised; i_stat_before is I_STAT before the raise.
void sio_diag_irq(uint32_t i_stat_before);
// From the card protocol.
void sio_diag_card_byte_begin(int32_t state);
void sio_diag_card_presence_ack();
void sio_diag_card_command(uint8_t byte);
void sio_diag_card_read_done(int32_t slot, const SioCardContext &c);
// The restore resync: an open record closes as reset and no record stays open.
void sio_diag_resync();

// sio: the SIO0 registers, the byte pacing and the routing of bytes to the pad and card protocols.
// The pacing advances straight from event to event (shift completion, /ACK), so a register access
// or a device step costs a few compares unless an event falls inside it.
#include "input/sio.h"

#include <cstdlib>

#include "debug/debug_server.h"
#include "debug/rings.h"
#include "input/sio_diag.h"
#include "input/sio_internal.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"

namespace {

// Turns guest accesses to the SIO0 registers into timed byte exchanges with a pad or memory card.
// A DATA write starts a shift or waits in a one-byte buffer; when the shift ends, the byte is
// routed to the selected device, and a requested /ACK follows as a second event that can raise
// interrupt 7. Time moves through sio_tick and sio_advance, which walk these events over the
// shared g_sio. timing_active must be set while a shift or /ACK is pending, because sio_advance
// skips the walk without it.
constexpr uint32_t kBase = 0x1F801040;
constexpr uint32_t kOffData = 0x0;
constexpr uint32_t kOffStat = 0x4;
constexpr uint32_t kOffMode = 0x8;
constexpr uint32_t kOffCtrl = 0xA;
constexpr uint32_t kOffBaud = 0xE;

// CTRL bits with an effect.
constexpr uint16_t kCtrlTxEnable = 0x0001;
constexpr uint16_t kCtrlSelect = 0x0002;
constexpr uint16_t kCtrlAcknowledge = 0x0010;
constexpr uint16_t kCtrlReset = 0x0040;
constexpr uint16_t kCtrlAckIrqEnable = 0x1000;
constexpr uint16_t kCtrlPort = 0x2000;

// Byte timing of the console's port at its standard rate; MODE and BAUD never change it.
constexpr int32_t kShiftCycles = 1088;
constexpr int32_t kAckDelay = 170;
// The immediate path has no shift event, so its /ACK waits for both spans: 1088 + 170 = 1258
// cycles after the DATA write.
constexpr int32_t kImmediateAckDelay = kShiftCycles + kAckDelay;
// With 2, two STAT reads return the /ACK bit and the third no longer does, unless a CTRL
// acknowledge clears it sooner.
constexpr int32_t kAckVisibleReads = 2;
constexpr uint32_t kDebugPollPeriod = 1024;
constexpr int32_t kTickQuantum = 64;
constexpr uint16_t kStatReset = kSioStatTxReady | kSioStatTxIdle;

// The state at power-on: registers idle (STAT 5, DATA floating high), both pads unplugged, digital,
// released and centred, config-capable, no motor map, last analog kind 1; card contexts idle with
// FLAG 0x08.
constexpr SioState power_on_state()
{
    SioState n{};
    n.rx_data = 0xFF;
    n.stat = kStatReset;
    n.pad_active_logical = -1;
    for (int p = 0; p < 2; ++p) {
        n.pad_buttons[p] = 0xFFFF;
        for (uint8_t &b : n.pad_stick[p])
            b = 0x80;
        n.pad_analog_device[p] = 1;
        n.pad_supports_config[p] = 1;
        n.pad_type_req[p] = -1;
        for (uint8_t &m : n.pad_rumble_map[p])
            m = 0xFF;
    }
    n.mc.flag = 0x08;
    n.mc_slots[0].flag = 0x08;
    n.mc_slots[1].flag = 0x08;
    n.sync_rx = -1;
    return n;
}

// Event ring kinds and tag of the port.
constexpr uint16_t kEventAckScheduled = 9;
constexpr uint16_t kEventIrqRaised = 10;
constexpr uint8_t kEventTag = 28;

SioState &s = g_sio;

bool ctrl_ack_irq_enabled() { return (s.ctrl & kCtrlAckIrqEnable) != 0; }
int32_t ctrl_port() { return (s.ctrl & kCtrlPort) ? 1 : 0; }

// Drops the shift, the buffered byte and the scheduled /ACK without delivering them. timing_active
// and STAT are left alone, so callers must settle those themselves.
void clear_pacing()
{
    s.shift_active = 0;
    s.shift_byte = 0;
    s.shift_remaining = 0;
    s.shift_ack_irq_en = 0;
    s.tx_buffered = 0;
    s.tx_buffer = 0;
    s.tx_buffer_ack_irq_en = 0;
    s.pending_ack = 0;
    s.ack_remaining = 0;
    s.pending_ack_irq_en = 0;
}

void clear_bus()
{
    s.bus_owner = 0;
    s.bus_byte_index = 0;
}

// Must run after sio_process_byte, so that the card state and byte_seq already include the byte
// the interrupt belongs to. The delay of 170 still fits the 8-bit field.
void note_irq_context(uint8_t source)
{
    s.irq_source = source;
    s.irq_slot = uint8_t(s.selected_slot);
    s.irq_delay = uint8_t(kAckDelay);
    s.irq_card_state = uint8_t(s.mc.state);
    s.irq_byte_seq = s.byte_seq;
}

// Serves the debug server on access 1024, 2048 and so on, so a guest loop that only polls these
// registers still reaches it.
void count_access()
{
    if (++s.access_count % kDebugPollPeriod == 0)
        debug_server_poll();
}

void start_shift(uint8_t byte, int32_t ack_irq_en)
{
    s.shift_active = 1;
    s.shift_byte = byte;
    s.shift_remaining = kShiftCycles;
    s.shift_ack_irq_en = ack_irq_en;
}

// Works in a fixed order: the device handles the byte, its /ACK is scheduled from the STAT bit,
// then a buffered byte starts shifting at once. The new shift takes 1088 cycles while the old
// byte's /ACK falls due after 170, so both events can be pending together.
void shift_complete()
{
    sio_process_byte(s.shift_byte);
    s.shift_active = 0;
    ++s.shift_completions;
    note_irq_context(s.active_device == kSioDevCard ? 1 : 2);
    if (s.stat & kSioStatAck) {
        s.pending_ack = 1;
        s.ack_remaining = kAckDelay;
        // Copied before start_shift below replaces the latched enable with that of the next byte.
        s.pending_ack_irq_en = s.shift_ack_irq_en;
    }
    // The device's /ACK is kept out of STAT until the pulse itself arrives.
    const uint16_t base = uint16_t(s.stat & ~kSioStatAck);
    if (s.tx_buffered) {
        start_shift(s.tx_buffer, s.tx_buffer_ack_irq_en);
        s.tx_buffered = 0;
        s.tx_buffer = 0;
        s.tx_buffer_ack_irq_en = 0;
        ++s.bus_byte_index;
        ++s.promoted;
        if (s.bus_owner == 1)
            ++s.promoted_card;
        s.stat = base | kSioStatRxReady | kSioStatTxIdle;
    } else {
        s.stat = base | kSioStatAnswered;
    }
    if (!s.shift_active && !s.pending_ack)
        s.timing_active = 0;
}

// Shows the /ACK in STAT and raises interrupt 7 if its enable was set at the DATA write or is set
// now. Clearing the enable alone after the write therefore does not hold the interrupt back.
void ack_fire()
{
    s.pending_ack = 0;
    s.stat |= kSioStatAck;
    s.ack_visible_reads = kAckVisibleReads;
    ++s.ack_firings;
    if (!s.pending_ack_irq_en && !ctrl_ack_irq_enabled()) {
        s.pending_ack_irq_en = 0;
        return;
    }
    s.pending_ack_irq_en = 0;
    s.stat |= kSioStatIrq;
    const uint32_t i_stat_before = i_stat;
    psx_irq_raise(7, 0);
    event_ring_record_aux(kEventIrqRaised, kEventTag, 0);
    sio_diag_irq(i_stat_before);
    ++s.irq_raised;
    if (!s.shift_active && !s.tx_buffered)
        s.timing_active = 0;
}

// Walks the paced model by a budget of n cycles, event by event. A shift completing on the same
// cycle as a pending /ACK goes first; the /ACK then fires with a step of 0.
void pace_walk(int64_t n)
{
    // For n = 2000, 1088 cycles left to shift, an acknowledged byte and nothing buffered, the
    // first pass takes 1088 and completes the shift, the second takes 170 and fires the /ACK, and
    // the third spends the remaining 742 without an event.
    for (;;) {
        const bool shift_overdue = s.shift_active && s.shift_remaining <= 0;
        const bool ack_overdue = s.pending_ack && s.ack_remaining <= 0;
        if (n <= 0 && !shift_overdue && !ack_overdue)
            return;
        int event = 0; // 1 shift completion, 2 /ACK
        int64_t step = n;
        if (shift_overdue) {
            event = 1;
            step = 0;
        } else if (ack_overdue) {
            event = 2;
            step = 0;
        } else {
            if (s.shift_active && s.shift_remaining <= n) {
                event = 1;
                step = s.shift_remaining;
            }
            // The equality case covers an /ACK due exactly at the end of the budget: with 170 left
            // and n = 170, step is already 170, and without this test the pulse would wait for a
            // later walk.
            if (s.pending_ack && (s.ack_remaining < step || (s.ack_remaining == step && event != 1))) {
                event = 2;
                step = s.ack_remaining;
            }
        }
        // Both counters lose the same step, so an /ACK keeps counting down during the next byte's
        // shift.
        if (s.shift_active)
            s.shift_remaining -= int32_t(step);
        if (s.pending_ack)
            s.ack_remaining -= int32_t(step);
        n -= step;
        if (event == 0)
            return;
        if (event == 1)
            shift_complete();
        else
            ack_fire();
    }
}

// PSX_SIO_PAD_SYNC_RX beginning with "1" answers pad bytes at once (read at the first enabled
// DATA write).
bool sync_rx_enabled()
{
    // Negative means the environment has not been asked yet. sio_init puts -1 back, so the
    // variable is read again after it; an unset variable counts as off.
    if (s.sync_rx < 0) {
        const char *v = std::getenv("PSX_SIO_PAD_SYNC_RX");
        s.sync_rx = (v && v[0] == '1') ? 1 : 0;
    }
    return s.sync_rx != 0;
}

// Hands a byte to the device inside the DATA write itself, dropping anything in flight. Only the
// /ACK is still timed, and only when the device asked for it and CTRL enables its interrupt.
void write_data_immediate(uint8_t byte)
{
    clear_pacing();
    s.bus_owner = 2;
    ++s.bus_byte_index;
    s.timing_active = 0;
    const uint16_t stat_before = s.stat;
    sio_process_byte(byte);
    const bool arm = (s.stat & kSioStatAck) && ctrl_ack_irq_enabled();
    sio_card_arm_audit_record(s.active_device, s.ctrl, stat_before, s.stat, arm, uint32_t(s.irq_countdown));
    if (arm) {
        s.stat &= uint16_t(~(kSioStatTxReady | kSioStatTxIdle | kSioStatAck));
        s.pending_ack = 1;
        s.ack_remaining = kImmediateAckDelay;
        s.pending_ack_irq_en = 1;
        s.timing_active = 1;
        note_irq_context(2);
        event_ring_record_aux(kEventAckScheduled, kEventTag, uint32_t(kImmediateAckDelay));
    } else {
        s.stat |= kSioStatTxReady | kSioStatTxIdle;
    }
}

// From idle, a byte starts shifting; a second write during that shift goes into the buffer; a
// third before the shift ends is counted and lost.
void write_data(uint8_t byte)
{
    s.tx_data = byte;
    ++s.tx_writes;
    s.last_ctrl_on_tx = s.ctrl;
    sio_diag_data_write(byte);
    if (!(s.ctrl & kCtrlTxEnable)) {
        ++s.tx_gated;
        return;
    }
    if (sync_rx_enabled() && s.active_device != kSioDevCard &&
        (byte == 0x01 || s.active_device == kSioDevPad || s.bus_owner == 2)) {
        write_data_immediate(byte);
        return;
    }
    // The first timed byte after clear_bus chooses the owner, and later timed bytes leave it
    // unchanged.
    if (s.bus_owner == 0)
        s.bus_owner = byte == 0x81 ? 1 : (byte == 0x01 ? 2 : 3);
    ++s.bus_byte_index;
    const int32_t irq_en = ctrl_ack_irq_enabled() ? 1 : 0;
    if (s.shift_active) {
        if (s.tx_buffered) {
            ++s.writes_dropped;
            return;
        }
        s.tx_buffered = 1;
        s.tx_buffer = byte;
        s.tx_buffer_ack_irq_en = irq_en;
        s.stat &= uint16_t(~kSioStatTxIdle);
        ++s.writes_buffered;
        return;
    }
    start_shift(byte, irq_en);
    s.stat &= uint16_t(~(kSioStatTxReady | kSioStatTxIdle));
    s.timing_active = 1;
}

void reset_from_ctrl()
{
    sio_diag_card_reset();
    s.stat = kStatReset;
    s.mode = 0;
    s.ctrl = 0;
    s.baud = 0;
    sio_pad_protocol_idle();
    s.mc.state = 0;
    s.mc_slots[0].state = 0;
    s.mc_slots[1].state = 0;
    s.active_device = kSioDevNone;
    s.irq_pending = 0;
    s.irq_countdown = 0;
    s.ack_visible_reads = 0;
    clear_pacing();
    clear_bus();
    s.timing_active = 0;
}

void deselect()
{
    sio_diag_card_deselect();
    // Must be tested before active_device is cleared. The live FLAG goes back to its slot and the
    // idle calls keep it, so the next 0x81 that reloads the slot finds the same FLAG.
    if (s.active_device == kSioDevCard)
        s.mc_slots[s.mc_slot & 1].flag = s.mc.flag;
    sio_card_context_idle(s.mc_slots[0]);
    sio_card_context_idle(s.mc_slots[1]);
    sio_card_context_idle(s.mc);
    sio_pad_protocol_idle();
    s.active_device = kSioDevNone;
    clear_pacing();
    clear_bus();
    s.timing_active = 0;
    s.stat |= kSioStatTxReady | kSioStatTxIdle;
}

// Edges are judged from the old value and the written one, not from s.ctrl, which a reset has
// already zeroed by then.
void write_ctrl(uint16_t nv)
{
    const uint16_t ov = s.ctrl;
    s.ctrl = nv;
    if (nv & kCtrlAcknowledge) {
        s.stat &= uint16_t(~(kSioStatAck | kSioStatIrq));
        s.ack_visible_reads = 0;
    }
    if (nv & kCtrlReset)
        reset_from_ctrl();
    if (!(ov & kCtrlSelect) && (nv & kCtrlSelect))
        clear_bus();
    const bool pending = s.shift_active || s.tx_buffered || s.pending_ack;
    if ((ov & kCtrlTxEnable) && !(nv & kCtrlTxEnable) && pending) {
        clear_pacing();
        // While select stays on, the owner and byte index survive the abort.
        if (!(nv & kCtrlSelect))
            clear_bus();
        s.timing_active = 0;
        s.stat |= kSioStatTxReady | kSioStatTxIdle;
    }
    if ((ov & kCtrlSelect) && !(nv & kCtrlSelect))
        deselect();
}

// A first byte that is neither a pad nor a card address: it may continue a card transaction
// parked in this slot, otherwise nothing answers.
void route_unaddressed(uint8_t byte)
{
    const int32_t slot = s.selected_slot;
    s.mc = s.mc_slots[slot];
    if (sio_card_context_busy(s.mc) && slot == s.mc_slot) {
        s.active_device = kSioDevCard;
        sio_diag_txn_open();
        mc_process_byte(byte);
        return;
    }
    sio_diag_txn_close(kSioTxnOtherSlot);
    s.mc.state = 0;
    s.rx_data = 0xFF;
    s.stat |= kSioStatTxReady | kSioStatTxIdle;
}

// For a paced byte, the port bit is read when the shift completes, not when DATA was written.
void route_first_byte(uint8_t byte)
{
    s.selected_slot = ctrl_port();
    if (byte == 0x81) {
        s.mc = s.mc_slots[s.selected_slot];
        s.mc_slot = s.selected_slot;
        // A slot left mid-transaction starts over with this address.
        sio_diag_card_addressed(sio_card_context_busy(s.mc));
        if (sio_card_context_busy(s.mc))
            s.mc.state = 0;
        s.active_device = kSioDevCard;
        mc_process_byte(byte);
        return;
    }
    if (byte == 0x01) {
        // An unfinished card transaction is parked in its slot before the pad takes over, so that
        // route_unaddressed can find it again.
        if (sio_card_context_busy(s.mc)) {
            s.mc_slots[s.mc_slot & 1] = s.mc;
            s.mc.state = 0;
        }
        s.active_device = kSioDevPad;
        pad_process_byte(byte);
        return;
    }
    route_unaddressed(byte);
}

// Once a transaction has ended, the card keeps the selection only if the next byte is 0x81, which
// starts another on the slot already selected without reading the port bit again. Any other byte
// releases the card: 0x01 goes to the pad, and the rest read back 0xFF.
void route_card_byte(uint8_t byte)
{
    if (sio_card_context_busy(s.mc)) {
        mc_process_byte(byte);
        return;
    }
    if (byte == 0x81) {
        sio_diag_txn_open();
        mc_process_byte(byte);
        return;
    }
    sio_diag_txn_close(kSioTxnEnded);
    s.active_device = kSioDevNone;
    s.selected_slot = ctrl_port();
    if (byte == 0x01) {
        s.active_device = kSioDevPad;
        pad_process_byte(byte);
        return;
    }
    s.rx_data = 0xFF;
    s.stat |= kSioStatTxReady | kSioStatTxIdle;
}

} // namespace

// The card contexts return to idle but keep their data and FLAG bytes (a deselect).
void sio_card_context_idle(SioCardContext &c)
{
    c.state = 0;
    c.cmd = 0;
    c.sector = 0;
    c.msb = 0;
    c.lsb = 0;
    c.data_idx = 0;
    c.checksum = 0;
}

// Routes one shifted byte to the device of the selection.
void sio_process_byte(uint8_t byte)
{
    const SioDiagBefore before = sio_diag_byte_before();
    switch (s.active_device) {
    case kSioDevPad:
        pad_process_byte(byte);
        break;
    case kSioDevCard:
        route_card_byte(byte);
        break;
    default:
        route_first_byte(byte);
        break;
    }
    ++s.byte_seq;
    sio_diag_byte_after(before, byte);
}

constinit SioState g_sio = power_on_state();

// Replaces the whole state, so statistics counters, pending events and the cached sync_rx also
// return to their defaults.
void sio_init()
{
    // The configuration's switches are handed over before the port starts and survive it.
    const int32_t legacy = g_sio.legacy_cfg;
    const int32_t multitap_analog = g_sio.multitap_analog;
    g_sio = power_on_state();
    g_sio.legacy_cfg = legacy;
    g_sio.multitap_analog = multitap_analog;
}

// One register access in the starvation ring (kinds 1 TX_WRITE .. 6 BAUD_WRITE), with the byte
// engine's state; the ring records only while armed.
static void note_starvation(uint8_t kind, uint8_t tx, uint8_t rx)
{
    starvation_ring_record(kind, tx, rx, s.ctrl, s.stat, uint8_t(s.shift_active), s.shift_remaining,
                           uint8_t(s.tx_buffered), uint8_t(s.pending_ack), s.ack_remaining, uint8_t(s.bus_owner),
                           uint32_t(s.bus_byte_index), uint8_t(s.active_device), uint8_t(s.mc.state),
                           uint8_t(s.pad_state), uint8_t(s.selected_slot), uint8_t(s.timing_active));
}

// Settles overdue events first, so the value reflects them. Addresses below the base wrap to large
// unsigned offsets and read 0 like undefined ones.
uint32_t sio_read(uint32_t addr)
{
    count_access();
    sio_tick(0);
    switch (addr - kBase) {
    case kOffData:
        // Only the ready bit goes; rx_data stays, so a second read returns the same byte until
        // another replaces it.
        s.stat &= uint16_t(~kSioStatRxReady);
        sio_diag_data_read();
        note_starvation(2, 0, s.rx_data);
        return s.rx_data;
    case kOffStat: {
        note_starvation(3, 0, 0);
        const uint16_t v = s.stat;
        if (s.ack_visible_reads > 0 && --s.ack_visible_reads == 0)
            s.stat &= uint16_t(~kSioStatAck);
        return v;
    }
    case kOffMode:
        return s.mode;
    case kOffCtrl:
        return s.ctrl;
    case kOffBaud:
        return s.baud;
    default:
        return 0;
    }
}

void sio_write(uint32_t addr, uint32_t value)
{
    count_access();
    switch (addr - kBase) {
    case kOffData:
        note_starvation(1, uint8_t(value), 0);
        write_data(uint8_t(value));
        break;
    case kOffMode:
        s.mode = uint16_t(value);
        note_starvation(5, 0, 0);
        break;
    case kOffCtrl:
        write_ctrl(uint16_t(value));
        note_starvation(4, 0, 0);
        break;
    case kOffBaud:
        s.baud = uint16_t(value);
        note_starvation(6, 0, 0);
        break;
    default:
        break;
    }
    sio_tick(0);
}

// Each call is one step of the legacy countdown, whatever cycles is: a countdown of 3 raises the
// interrupt on the third call, and register accesses count too.
uint32_t sio_tick(int32_t cycles)
{
    if (cycles > 0 || s.shift_active || s.pending_ack)
        pace_walk(cycles);
    // The legacy countdown counts calls, not cycles; only an older snapshot arms it.
    if (s.irq_pending && s.irq_countdown > 0 && --s.irq_countdown == 0) {
        s.stat |= kSioStatTxReady | kSioStatTxIdle | kSioStatAck | kSioStatIrq;
        s.irq_pending = 0;
        s.ack_visible_reads = kAckVisibleReads;
        const uint32_t i_stat_before = i_stat;
        psx_irq_raise(7, 1);
        event_ring_record_aux(kEventIrqRaised, kEventTag, 1);
        sio_diag_irq(i_stat_before);
        ++s.irq_raised;
    }
    return 0;
}

void sio_tick_quantum() { sio_tick(kTickQuantum); }

// Unlike sio_tick, this leaves the legacy countdown alone. The count widens to 64 bits for the
// walk, so large values do not turn negative.
void sio_advance(uint32_t cycles)
{
    if (cycles == 0)
        return;
    ++s.advance_calls;
    if (!s.timing_active)
        return;
    ++s.advance_with_work;
    pace_walk(cycles);
}

// Gives the nearest pending event. A shift end raises nothing itself but can schedule an /ACK, so
// it counts as well: with 1088 left to shift and an /ACK due in 170 the result is 170; with the
// shift alone it is 1088, although its /ACK comes 170 cycles later.
uint32_t sio_cycles_to_irq(uint32_t mask)
{
    if (!(mask & 0x80u))
        return 0xFFFFFFFFu;
    uint32_t d = (s.irq_pending && s.irq_countdown > 0) ? uint32_t(s.irq_countdown) : 0xFFFFFFFFu;
    if (!s.timing_active)
        return d;
    if (s.pending_ack && s.ack_remaining > 0 && uint32_t(s.ack_remaining) < d)
        d = uint32_t(s.ack_remaining);
    if (s.shift_active && s.shift_remaining > 0 && uint32_t(s.shift_remaining) < d)
        d = uint32_t(s.shift_remaining);
    return d;
}

uint32_t sio_get_seq() { return s.byte_seq; }

int sio_quiet() { return !s.timing_active && !(s.irq_pending && s.irq_countdown > 0); }

// The slots are checked too, because a transaction can wait parked in one while the live context
// is idle.
int sio_card_protocol_active()
{
    return (sio_card_context_busy(s.mc) || sio_card_context_busy(s.mc_slots[0]) ||
            sio_card_context_busy(s.mc_slots[1]))
               ? 1
               : 0;
}


// The peeks skip sio_tick and the /ACK read countdown, so they change no transfer, but they do not
// settle overdue events either.
uint16_t sio_peek_stat() { return s.stat; }
uint16_t sio_peek_ctrl() { return s.ctrl; }
uint8_t sio_peek_rx_data() { return s.rx_data; }
int32_t sio_peek_ack_visible_reads() { return s.ack_visible_reads; }
int32_t sio_timing_active() { return s.timing_active; }

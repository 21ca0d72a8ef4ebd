// sio_snapshot: one walk over the section's fields in layout order serves sizing, writing and
// reading. A read goes into a copy of the live state, is checked field by field, and only then
// replaces the live state, so a refused section changes nothing.
#include "input/sio_snapshot.h"

#include <cstdio>
#include <cstring>

#include "input/memcard.h"
#include "input/sio.h"
#include "input/sio_internal.h"

namespace {

// Layout sizes: current, without the card identities, also without the analog lock and last
// analog kind, also without the JogCon fields, also without the motor maps and levels.
constexpr size_t kBytes565 = 565;
constexpr size_t kBytes561 = 561;
constexpr size_t kBytes557 = 557;
constexpr size_t kBytes541 = 541;

constexpr int32_t kCardStateMax = 22;
constexpr int32_t kShiftCyclesMax = 1088;
constexpr int32_t kAckCyclesMax = 1258; // the immediate pad model's delay, the longest
constexpr uint8_t kDefaultMotorMap[6] = {0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};

// Emits fields little-endian; with no buffer it only counts. Stops at the end of the buffer.
struct Writer {
    uint8_t *out;
    size_t cap;
    size_t pos;
    void bytes(const void *p, size_t n)
    {
        if (out && pos + n <= cap)
            std::memcpy(out + pos, p, n);
        pos += n;
    }
    template <class Wire, class Mem>
    void field(const Mem &m)
    {
        const Wire v = Wire(m);
        uint8_t b[sizeof(Wire)];
        for (size_t i = 0; i < sizeof(Wire); ++i)
            b[i] = uint8_t(uint64_t(v) >> (8 * i));
        bytes(b, sizeof b);
    }
    template <class Mem>
    void raw(const Mem &m)
    {
        bytes(&m, sizeof m);
    }
};

// Reads fields little-endian; a field beyond the section's length is left as it was. A stored
// value that the live field cannot hold (a widened byte out of its range) marks the section bad.
struct Reader {
    const uint8_t *in;
    size_t len;
    size_t pos;
    bool bad;
    template <class Wire, class Mem>
    void field(Mem &m)
    {
        if (pos + sizeof(Wire) <= len) {
            uint64_t v = 0;
            for (size_t i = 0; i < sizeof(Wire); ++i)
                v |= uint64_t(in[pos + i]) << (8 * i);
            const Wire w = Wire(v);
            m = Mem(w);
            if (Wire(m) != w)
                bad = true;
        }
        pos += sizeof(Wire);
    }
    template <class Mem>
    void raw(Mem &m)
    {
        if (pos + sizeof m <= len)
            std::memcpy(&m, in + pos, sizeof m);
        pos += sizeof m;
    }
};

template <class IO, class Ctx>
void walk_card_fields(IO &io, Ctx &c)
{
    io.template field<uint8_t>(c.cmd);
    io.template field<uint16_t>(c.sector);
    io.template field<uint8_t>(c.msb);
    io.template field<uint8_t>(c.lsb);
    io.raw(c.data);
    io.template field<uint32_t>(c.data_idx);
    io.template field<uint8_t>(c.checksum);
    io.template field<uint8_t>(c.flag);
}

template <class IO, class Ctx>
void walk_slot_context(IO &io, Ctx &c)
{
    io.template field<uint32_t>(c.state);
    walk_card_fields(io, c);
}

template <class IO, class State>
void walk_pads(IO &io, State &st)
{
    io.raw(st.pad_analog);
    io.template field<uint8_t>(st.pad_connected);
    io.template field<uint32_t>(st.pad_state);
    io.template field<uint32_t>(st.selected_slot);
    io.raw(st.pad_response);
    io.template field<uint8_t>(st.pad_response_len);
    io.template field<uint8_t>(st.pad_response_idx);
    io.template field<uint8_t>(st.pad_current_cmd);
    io.raw(st.pad_in_config);
    io.template field<int16_t>(st.pad_type_req[0]);
    io.template field<int16_t>(st.pad_type_req[1]);
}

template <class IO, class State>
void walk_card(IO &io, State &st)
{
    io.template field<uint32_t>(st.mc.state);
    io.template field<uint32_t>(st.mc_slot);
    walk_card_fields(io, st.mc);
    walk_slot_context(io, st.mc_slots[0]);
    walk_slot_context(io, st.mc_slots[1]);
    io.template field<uint32_t>(st.active_device);
}

template <class IO, class State>
void walk_pacing(IO &io, State &st)
{
    io.template field<uint32_t>(st.timing_active);
    io.template field<uint32_t>(st.shift_active);
    io.template field<uint8_t>(st.shift_byte);
    io.template field<int32_t>(st.shift_remaining);
    io.template field<uint32_t>(st.tx_buffered);
    io.template field<uint8_t>(st.tx_buffer);
    io.template field<uint32_t>(st.shift_ack_irq_en);
    io.template field<uint32_t>(st.tx_buffer_ack_irq_en);
    io.template field<uint32_t>(st.pending_ack);
    io.template field<int32_t>(st.ack_remaining);
    io.template field<uint32_t>(st.pending_ack_irq_en);
    io.template field<uint32_t>(st.bus_owner);
    io.template field<uint32_t>(st.bus_byte_index);
    io.template field<uint32_t>(st.irq_pending);
    io.template field<int32_t>(st.irq_countdown);
    io.template field<int32_t>(st.ack_visible_reads);
}

template <class IO, class State>
void walk_tail(IO &io, State &st)
{
    io.template field<uint8_t>(st.irq_source);
    io.template field<uint8_t>(st.irq_slot);
    io.template field<uint8_t>(st.irq_delay);
    io.template field<uint8_t>(st.irq_card_state);
    io.template field<uint32_t>(st.irq_byte_seq);
    io.raw(st.pad_rumble_map);
    io.raw(st.pad_rumble_small);
    io.raw(st.pad_rumble_large);
    io.raw(st.pad_jogcon_last_steering);
    io.raw(st.pad_jogcon_motor_command);
    io.raw(st.analog_mode_locked);
    io.raw(st.pad_analog_device);
    io.raw(st.card_id_present);
    io.template field<uint32_t>(st.card_id_crc[0]);
    io.template field<uint32_t>(st.card_id_crc[1]);
}

// The whole section in layout order.
template <class IO, class State>
void walk(IO &io, State &st)
{
    io.template field<uint8_t>(st.tx_data);
    io.template field<uint8_t>(st.rx_data);
    io.template field<uint16_t>(st.stat);
    io.template field<uint16_t>(st.mode);
    io.template field<uint16_t>(st.ctrl);
    io.template field<uint16_t>(st.baud);
    walk_pads(io, st);
    walk_card(io, st);
    walk_pacing(io, st);
    walk_tail(io, st);
}

bool layout_known(size_t length)
{
    return length == kSioSnapshotBytes || length == kBytes565 || length == kBytes561 || length == kBytes557 ||
           length == kBytes541;
}

bool flag(int32_t v) { return v == 0 || v == 1; }
bool in(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

bool context_ok(const SioCardContext &c)
{
    return in(c.state, 0, kCardStateMax) && in(c.data_idx, 0, 128);
}

// Every field whose value the port or a protocol relies on (as an index, a state or a count).
bool fields_ok(const SioState &st, size_t length)
{
    for (int p = 0; p < 2; ++p) {
        if (st.pad_analog[p] > 3 || st.pad_in_config[p] > 1 || !in(st.pad_type_req[p], -1, 3))
            return false;
        if (length >= kBytes561 && st.pad_jogcon_motor_command[p] > 15)
            return false;
    }
    if (st.pad_connected > 3 || !in(st.pad_state, 0, 2) || !in(st.selected_slot, 0, 1))
        return false;
    if (st.pad_response_len <= 8 && st.pad_response_idx > st.pad_response_len)
        return false;
    if (!context_ok(st.mc) || !context_ok(st.mc_slots[0]) || !context_ok(st.mc_slots[1]) || !in(st.mc_slot, 0, 1))
        return false;
    if (!in(st.active_device, kSioDevNone, kSioDevCard))
        return false;
    if (!flag(st.timing_active) || !flag(st.shift_active) || !flag(st.tx_buffered) || !flag(st.shift_ack_irq_en) ||
        !flag(st.tx_buffer_ack_irq_en) || !flag(st.pending_ack) || !flag(st.pending_ack_irq_en) ||
        !flag(st.irq_pending))
        return false;
    if (!in(st.shift_remaining, 0, kShiftCyclesMax) || !in(st.ack_remaining, 0, kAckCyclesMax))
        return false;
    if (!in(st.bus_owner, 0, 3) || st.bus_byte_index < 0 || st.irq_countdown < 0 || !in(st.ack_visible_reads, 0, 2))
        return false;
    if (length >= kSioSnapshotBytes && (st.card_id_present[0] > 1 || st.card_id_present[1] > 1))
        return false;
    return st.irq_source <= 2 && st.irq_slot <= 1 && st.irq_card_state <= kCardStateMax;
}

// Reads a section into a copy of the live state; false when the layout or a field is refused.
bool decode(const uint8_t *data, size_t length, SioState &st)
{
    if (!data || !layout_known(length))
        return false;
    st = g_sio;
    Reader r{data, length, 0, false};
    walk(r, st);
    return !r.bad && fields_ok(st, length);
}

// What older layouts lack, and the values the current one normalises.
void settle_layout(SioState &st, size_t length)
{
    st.pad_active_logical = st.selected_slot;
    if (st.pad_response_len > 8) {
        st.pad_state = 0;
        st.pad_response_len = 0;
        st.pad_response_idx = 0;
        st.pad_current_cmd = 0;
    }
    st.byte_seq = st.irq_byte_seq;
    for (int p = 0; p < 2; ++p) {
        if (length == kBytes541) {
            std::memcpy(st.pad_rumble_map[p], kDefaultMotorMap, sizeof kDefaultMotorMap);
            st.pad_rumble_small[p] = 0;
            st.pad_rumble_large[p] = 0;
        }
        if (length <= kBytes557) {
            st.pad_jogcon_last_steering[p] = 0;
            st.pad_jogcon_motor_command[p] = 0;
            st.pad_jogcon_motor_strength[p] = 0;
        }
        if (length < kSioSnapshotBytes) {
            st.analog_mode_locked[p] = 0;
            st.pad_analog_device[p] = st.pad_analog[p] == kPadJogCon ? kPadJogCon : kPadAnalog;
        } else {
            st.analog_mode_locked[p] = st.analog_mode_locked[p] ? 1 : 0;
            st.pad_analog_device[p] = st.pad_analog_device[p] == kPadJogCon ? kPadJogCon : kPadAnalog;
        }
    }
}

// What the last accepted read leaves for the resync that follows a load.
struct RestoreNote {
    bool pending;       // a section was read since the last resync
    bool identity_known; // it carried the card identities (the current layout)
};
RestoreNote s_restore;

// The card in this slot is not the one the state was taken with: the slot behaves as a card just
// inserted (FLAG 0x08, so the guest's card driver reads the directory again instead of trusting
// what its RAM remembers), and a transfer the state was in the middle of is dropped, as when a card
// is pulled out mid-transfer: the guest gets no further /ACK and its driver reports the failure.
// Finishing it could write a sector the guest computed from the other card's contents.
void card_replaced(int slot)
{
    auto idle = [](SioCardContext &c) {
        sio_card_context_idle(c);
        c.flag = 0x08;
    };
    idle(g_sio.mc_slots[slot]);
    if (g_sio.mc_slot == slot)
        idle(g_sio.mc);
}

void power_on_keeping_counters()
{
    // Diagnostics and switches are not guest state: the byte numbering and the counters go on.
    const SioState kept = g_sio;
    sio_init();
    g_sio.byte_seq = kept.byte_seq;
    g_sio.access_count = kept.access_count;
    g_sio.sync_rx = kept.sync_rx;
    g_sio.tx_writes = kept.tx_writes;
    g_sio.tx_gated = kept.tx_gated;
    g_sio.last_ctrl_on_tx = kept.last_ctrl_on_tx;
    g_sio.writes_buffered = kept.writes_buffered;
    g_sio.writes_dropped = kept.writes_dropped;
    g_sio.promoted = kept.promoted;
    g_sio.promoted_card = kept.promoted_card;
    g_sio.shift_completions = kept.shift_completions;
    g_sio.ack_firings = kept.ack_firings;
    g_sio.irq_raised = kept.irq_raised;
    g_sio.advance_calls = kept.advance_calls;
    g_sio.advance_with_work = kept.advance_with_work;
}

} // namespace

size_t sio_snapshot_bytes()
{
    Writer w{nullptr, 0, 0};
    walk(w, g_sio);
    return w.pos;
}

void sio_snapshot_write(uint8_t *buffer)
{
    if (!buffer)
        return;
    for (int slot = 0; slot < 2; ++slot) {
        g_sio.card_id_present[slot] = uint8_t(memcard_is_present(slot) ? 1 : 0);
        g_sio.card_id_crc[slot] = memcard_content_crc(slot);
    }
    Writer w{buffer, kSioSnapshotBytes, 0};
    walk(w, g_sio);
}

int sio_snapshot_validate(const uint8_t *data, size_t length)
{
    static SioState scratch;
    return decode(data, length, scratch) ? 1 : 0;
}

int sio_snapshot_read(const uint8_t *data, size_t length)
{
    static SioState staged;
    if (!decode(data, length, staged))
        return 0;
    settle_layout(staged, length);
    g_sio = staged;
    s_restore.pending = true;
    s_restore.identity_known = length == kSioSnapshotBytes;
    return 1;
}

void sio_snapshot_section_ends(uint32_t out[5])
{
    if (!out)
        return;
    static SioState probe;
    Writer w{nullptr, 0, 0};
    w.field<uint8_t>(probe.tx_data);
    w.field<uint8_t>(probe.rx_data);
    for (int i = 0; i < 4; ++i)
        w.field<uint16_t>(probe.stat);
    out[0] = uint32_t(w.pos);
    walk_pads(w, probe);
    out[1] = uint32_t(w.pos);
    walk_card(w, probe);
    out[2] = uint32_t(w.pos);
    walk_pacing(w, probe);
    out[3] = uint32_t(w.pos);
    walk_tail(w, probe);
    out[4] = uint32_t(w.pos);
}

void sio_resync_after_restore()
{
    const RestoreNote note = s_restore;
    s_restore = RestoreNote{};
    sio_diag_resync();
    sio_card_hold_reset();
    if (!note.pending || !note.identity_known) {
        // Without the identities nothing says the cards are those of the state: start clean.
        power_on_keeping_counters();
        std::fputs("velmorath: sio resynced after restore\n", stderr);
        return;
    }
    // The state carries the port, the pads and each card's transfer: the guest resumes mid-byte. The
    // card images stay those of the files (a load never rolls a card back); a card that differs from
    // the state's is treated as newly inserted.
    for (int slot = 0; slot < 2; ++slot) {
        const bool present = memcard_is_present(slot) != 0;
        const bool same = present == (g_sio.card_id_present[slot] != 0) &&
                          (!present || memcard_content_crc(slot) == g_sio.card_id_crc[slot]);
        if (same)
            continue;
        card_replaced(slot);
        std::fprintf(stderr,
                     "velmorath: sio card %d is not the card the state was saved with: treated as newly inserted\n",
                     slot + 1);
    }
    std::fputs("velmorath: sio resumed from the state\n", stderr);
}

// spu_snapshot: the SPU's savestate section (little-endian, packed; versioned by its length: 3,316
// bytes, or 6,460 with the mod private voices; the older 3,312 and 6,456 lack the trailing clock lag)
// and the part digests. A load is parsed into a copy and committed only when every field is valid.
// Sound RAM is not in the section: savestates copy it through spu_get_ram_ptr. Main thread only.
#include <cstring>

#include "audio/spu.h"
#include "audio/spu_state.h"
#include "runtime/core/checksum.h"
#include "runtime/core/cycles.h"

namespace {

// Field order is the format: each reader call must match a writer call of the same width. A voice
// record is 20 bytes of switches, addresses and banks, 62 of samples, 8 of position, 4 of
// predictor, 8 of flags and envelope, and 12 of sweep: 114. Adding or widening a field changes
// these sizes, and with them the lengths by which a section is recognised.
constexpr uint32_t kVoiceRecord = 114;
// 16 bytes of registers, 1 mode byte and a voice record: 131 bytes, so 24 private voices add
// 3,144.
constexpr uint32_t kPrivateRecord = 16 + 1 + kVoiceRecord;
constexpr uint32_t kHwVoicesAt = 512;
constexpr uint32_t kGlobalsAt = kHwVoicesAt + kSpuHwVoices * kVoiceRecord; // 3,248
constexpr uint32_t kShortOld = 3312;
constexpr uint32_t kShort = kShortOld + 4;
constexpr uint32_t kLongOld = kShortOld + 24 * kPrivateRecord; // 6,456
constexpr uint32_t kLong = kLongOld + 4;

// Advances p past each byte written, low byte first: u16(0x1234) stores 34 then 12. It has no end
// check, so the buffer must already be large enough for the whole section.
struct Writer {
    uint8_t *p;
    void u8(uint32_t v) { *p++ = uint8_t(v); }
    void u16(uint32_t v)
    {
        u8(v);
        u8(v >> 8);
    }
    void u32(uint32_t v)
    {
        u16(v);
        u16(v >> 16);
    }
};

// The mirror of Writer, also without an end check; the caller must have accepted the length before
// the first read.
struct Reader {
    const uint8_t *p;
    uint32_t u8() { return *p++; }
    uint32_t u16()
    {
        // The low half is read in its own statement because C++ does not fix the order in which
        // the operands of | are evaluated; in one expression the halves could swap.
        const uint32_t lo = u8();
        return lo | u8() << 8;
    }
    uint32_t u32()
    {
        const uint32_t lo = u16();
        return lo | u16() << 16;
    }
    int16_t s16() { return int16_t(uint16_t(u16())); }
    int32_t s32() { return int32_t(u32()); }
};

void put_voice(Writer &w, const SpuVoice &v, const SweepEnv &sw)
{
    w.u32(uint32_t(v.on));
    w.u32(v.cur_addr);
    w.u32(v.repeat_addr);
    w.u32(uint32_t(v.bank));
    w.u32(uint32_t(v.pending_bank));
    // The current block goes first and the three samples carried from the previous block follow
    // it, the reverse of their order in buf. get_voice restores them the same way.
    for (uint32_t i = 0; i < 28; ++i)
        w.u16(uint16_t(v.buf[3 + i]));
    for (uint32_t i = 0; i < 3; ++i)
        w.u16(uint16_t(v.buf[i]));
    w.u32(uint32_t(v.index));
    w.u32(v.counter);
    w.u16(uint16_t(v.s1));
    w.u16(uint16_t(v.s2));
    w.u8(v.flags);
    w.u16(v.env_level);
    w.u32(uint32_t(v.env_counter));
    w.u8(v.env_phase);
    w.u16(uint16_t(sw.l.level));
    w.u32(uint32_t(sw.l.counter));
    w.u16(uint16_t(sw.r.level));
    w.u32(uint32_t(sw.r.counter));
}

// Counters the SPU keeps below 0x8000; a wider value could overflow the step arithmetic.
bool counter_ok(int32_t c) { return c >= 0 && c <= 0xFFFF; }

// Takes the whole record before judging it, so a false return can leave v and sw partly replaced.
// The caller must therefore pass a scratch state, not the live one.
bool get_voice(Reader &r, SpuVoice &v, SweepEnv &sw)
{
    v.on = r.s32();
    v.cur_addr = r.u32();
    v.repeat_addr = r.u32();
    const uint32_t bank = r.u32();
    const uint32_t pending = r.u32();
    for (uint32_t i = 0; i < 28; ++i)
        v.buf[3 + i] = r.s16();
    for (uint32_t i = 0; i < 3; ++i)
        v.buf[i] = r.s16();
    const uint32_t index = r.u32();
    v.counter = r.u32();
    v.s1 = r.s16();
    v.s2 = r.s16();
    v.flags = uint8_t(r.u8());
    v.env_level = uint16_t(r.u16());
    v.env_counter = r.s32();
    v.env_phase = uint8_t(r.u8());
    sw.l.level = r.s16();
    sw.l.counter = r.s32();
    sw.r.level = r.s16();
    sw.r.counter = r.s32();
    // Compared while still unsigned, so a stored negative bank such as 0xFFFFFFFF fails too; 0 is
    // sound RAM and 1-31 are sample banks.
    if (bank > 31 || pending > 31)
        return false;
    // The mixer indexes the decoded block with the sample index; past 28 it would leave the block.
    if (index > 28)
        return false;
    v.bank = int32_t(bank);
    v.pending_bank = int32_t(pending);
    v.index = int32_t(index);
    return v.env_phase <= PHASE_RELEASE && v.env_level <= 0x7FFF && counter_ok(v.env_counter) &&
           counter_ok(sw.l.counter) && counter_ok(sw.r.counter);
}

// Parses a section of an accepted length into next; false on any invalid field.
bool parse(const uint8_t *data, uint32_t len, SpuState &next, uint32_t &lag)
{
    Reader r{data};
    for (uint32_t i = 0; i < 256; ++i)
        next.regs[i] = uint16_t(r.u16());
    for (uint32_t v = 0; v < kSpuHwVoices; ++v)
        if (!get_voice(r, next.voices[v], next.sweep_voice[v]))
            return false;
    next.transfer_addr = r.u32();
    next.key_on_count = r.u32();
    next.endx = r.u32();
    next.kon = r.u32();
    next.koff = r.u32();
    next.irq_flag = uint8_t(r.u8());
    next.noise_lfsr = uint16_t(r.u16());
    next.noise_timer = r.s32();
    next.rev_cur = r.u32();
    next.rev_phase = uint8_t(r.u8());
    next.rev_in_hold_l = r.s32();
    next.rev_in_hold_r = r.s32();
    next.rev_out_l = r.s32();
    next.rev_out_r = r.s32();
    next.capture_pos = r.u32();
    next.sweep_main.l.level = r.s16();
    next.sweep_main.l.counter = r.s32();
    next.sweep_main.r.level = r.s16();
    next.sweep_main.r.counter = r.s32();
    // The capture position must be even and at most 0x3FE, keeping a 16-bit access inside its
    // 1,024-byte area.
    if (next.transfer_addr > kSpuRamMask || next.irq_flag > 1 || next.rev_phase > 1 ||
        next.capture_pos > 0x3FE || (next.capture_pos & 1u) || next.noise_timer < -0x20000 ||
        next.noise_timer > 0x20000 || !counter_ok(next.sweep_main.l.counter) ||
        !counter_ok(next.sweep_main.r.counter))
        return false;
    const bool long_form = len >= kLongOld;
    next.private_enabled = long_form ? 1 : 0;
    for (uint32_t i = 0; i < 24; ++i) {
        const uint32_t slot = kSpuHwVoices + i;
        // A short section has no private voices, so their slots are cleared; otherwise those
        // copied from the running state would survive the load.
        if (!long_form) {
            std::memset(next.private_regs[i], 0, sizeof next.private_regs[i]);
            next.private_modes[i] = 0;
            next.voices[slot] = SpuVoice{};
            next.sweep_voice[slot] = SweepEnv{};
            continue;
        }
        for (uint32_t k = 0; k < 8; ++k)
            next.private_regs[i][k] = uint16_t(r.u16());
        next.private_modes[i] = uint8_t(r.u8());
        if (next.private_modes[i] > 3 || !get_voice(r, next.voices[slot], next.sweep_voice[slot]))
            return false;
    }
    // The remainder keeps the lag below one sample: a stored 800 becomes 32. The two older lengths
    // end before this field and get 0.
    lag = (len == kShort || len == kLong) ? r.u32() % kSpuCyclesPerSample : 0;
    return true;
}

uint8_t s_digest_buf[kLong]; // full section for the part digests, kept between calls

} // namespace

// Follows the current private_enabled, so size a buffer from it and write with that setting
// unchanged.
uint32_t spu_snapshot_bytes() { return g_spu.private_enabled ? kLong : kShort; }

int32_t spu_snapshot_len_ok(uint32_t len)
{
    return (len == kShortOld || len == kShort || len == kLongOld || len == kLong) ? 1 : 0;
}

// Needs room for spu_snapshot_bytes() bytes; a null buffer does nothing.
void spu_snapshot_write(void *buf)
{
    if (!buf)
        return;
    // Must run before any field is read, or the section could mix state from two moments.
    spu_catch_up();
    const SpuState &g = g_spu;
    Writer w{static_cast<uint8_t *>(buf)};
    for (uint32_t i = 0; i < 256; ++i)
        w.u16(g.regs[i]);
    for (uint32_t v = 0; v < kSpuHwVoices; ++v)
        put_voice(w, g.voices[v], g.sweep_voice[v]);
    w.u32(g.transfer_addr);
    w.u32(g.key_on_count);
    w.u32(g.endx);
    w.u32(g.kon);
    w.u32(g.koff);
    w.u8(g.irq_flag);
    w.u16(g.noise_lfsr);
    w.u32(uint32_t(g.noise_timer));
    w.u32(g.rev_cur);
    w.u8(g.rev_phase);
    w.u32(uint32_t(g.rev_in_hold_l));
    w.u32(uint32_t(g.rev_in_hold_r));
    w.u32(uint32_t(g.rev_out_l));
    w.u32(uint32_t(g.rev_out_r));
    w.u32(g.capture_pos);
    w.u16(uint16_t(g.sweep_main.l.level));
    w.u32(uint32_t(g.sweep_main.l.counter));
    w.u16(uint16_t(g.sweep_main.r.level));
    w.u32(uint32_t(g.sweep_main.r.counter));
    if (g.private_enabled) {
        for (uint32_t i = 0; i < 24; ++i) {
            for (uint32_t k = 0; k < 8; ++k)
                w.u16(g.private_regs[i][k]);
            w.u8(g.private_modes[i]);
            put_voice(w, g.voices[kSpuHwVoices + i], g.sweep_voice[kSpuHwVoices + i]);
        }
    }
    // Comes last in both forms, so everything before it keeps the offsets of the older lengths.
    w.u32(uint32_t(spu_mix_clock_lag()));
}

// Returns 1 when the state was replaced, and 0 for null data, an unknown length or an invalid
// field, with g_spu left as it was.
int32_t spu_snapshot_read(const void *data, uint32_t len)
{
    if (!data || !spu_snapshot_len_ok(len))
        return 0;
    static SpuState next; // static: the record is a few KiB, and loads are main-thread only
    // The static copy may still hold fields of a rejected load; starting again from the live state
    // removes them.
    next = g_spu;
    uint32_t lag = 0;
    if (!parse(static_cast<const uint8_t *>(data), len, next, lag))
        return 0;
    g_spu = next;
    psx_devices_deadlines_changed();
    const uint64_t now = psx_get_cycle_count();
    // Puts the mixer clock as far behind the present cycle count as it was when saved: at cycle
    // 1,000 with lag 300 it becomes 700. At cycle 100 the unsigned subtraction would wrap, so the
    // clock is set to 100 and the lag dropped.
    spu_mix_set_clock(now < lag ? now : now - lag);
    spu_output_flush();
    return 1;
}

// Writes a real section, which also catches the SPU up, and takes a CRC-32 of each of its three
// ranges. Private voices and the clock lag fall under rest, not voices: rest covers 68 bytes in
// the short form and 3,212 in the long.
void spu_snapshot_part_digests(SpuPartDigests *out)
{
    if (!out)
        return;
    spu_snapshot_write(s_digest_buf);
    const uint32_t used = spu_snapshot_bytes();
    out->regs = ~crc32_update(0xFFFFFFFFu, s_digest_buf, kHwVoicesAt);
    out->voices = ~crc32_update(0xFFFFFFFFu, s_digest_buf + kHwVoicesAt, kGlobalsAt - kHwVoicesAt);
    out->rest = ~crc32_update(0xFFFFFFFFu, s_digest_buf + kGlobalsAt, used - kGlobalsAt);
}

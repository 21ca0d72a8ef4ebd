// cdrom_snapshot: the drive's state as one little-endian blob (base block, the sector ring tagged
// "CDF2", the Setloc flag tagged "CDF3"), with guest-cycle deadlines stored relative to the current
// cycle. One field list serves the writer and the reader; a restore parses and checks the whole
// blob before it changes anything.
#include "devices/cdrom/cdrom.h"

#include <cstring>

#include "devices/cdrom/cdrom_internal.h"

namespace {

constexpr uint32_t kTagCdf2 = 0x32464443u; // "CDF2" in file order
constexpr uint32_t kTagCdf3 = 0x33464443u; // "CDF3"
constexpr uint32_t kMaxDelivery = 501;     // waiting INT1 due at most 500 cycles ahead, plus one

// The blob's fields that are not kept as they stand in the drive's state: deadlines relative to the
// current cycle, the tags, and fields written for readers only.
struct SnapExtra {
    int32_t present_rel;   // cycles until the flag may be presented
    uint32_t data_has;     // the data FIFO holds data; ignored on restore
    uint8_t reserved[12];
    uint32_t reserved_word;
    int32_t pending_rel;   // cycles until the second response is due
    uint32_t tag2;
    int32_t delivery;      // waiting INT1: 0 none, 1 due now, else cycles until due + 1
    uint32_t tag3;
};

struct Writer {
    CdromSnapCursor *c;
    void raw(const void *p, uint32_t n)
    {
        if (c->out && c->out + n <= c->end) {
            std::memcpy(c->out, p, n);
            c->out += n;
        } else if (c->out) {
            c->out = c->end; // what does not fit is dropped, and so is everything after it
        }
        c->count += n;
    }
    void bytes(uint8_t *p, uint32_t n) { raw(p, n); }
    template <class T> void u8(T &v)
    {
        const uint8_t b = uint8_t(v);
        raw(&b, 1);
    }
    template <class T> void u32(T &v)
    {
        const uint32_t u = uint32_t(v);
        const uint8_t b[4] = {uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16), uint8_t(u >> 24)};
        raw(b, 4);
    }
    template <class T> void i32(T &v) { u32(v); }
    void u64(uint64_t &v)
    {
        uint32_t lo = uint32_t(v), hi = uint32_t(v >> 32);
        u32(lo);
        u32(hi);
    }
};

struct Reader {
    const uint8_t *p;
    const uint8_t *take(uint32_t n)
    {
        const uint8_t *q = p;
        p += n;
        return q;
    }
    void bytes(uint8_t *d, uint32_t n) { std::memcpy(d, take(n), n); }
    template <class T> void u8(T &v) { v = T(*take(1)); }
    uint32_t word()
    {
        const uint8_t *b = take(4);
        return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    }
    template <class T> void u32(T &v) { v = T(word()); }
    template <class T> void i32(T &v) { v = T(int32_t(word())); }
    void u64(uint64_t &v)
    {
        const uint32_t lo = word(), hi = word();
        v = uint64_t(hi) << 32 | lo;
    }
};

// The blob's field list, in blob order, over the drive state st and the extra fields x.
template <class Io> void visit(Io &io, CdState &st, SnapExtra &x, int level)
{
    io.u8(st.index_reg);
    io.u8(st.stat_reg);
    io.u8(st.request_reg);
    io.u8(st.irq_enable);
    io.u8(st.irq_flag);
    io.u32(st.latched);
    io.u32(st.generation);
    io.u32(st.latched_generation);
    io.i32(x.present_rel);
    io.bytes(st.param_fifo, kCdFifoBytes);
    io.i32(st.param_count);
    io.bytes(st.response_fifo, kCdFifoBytes);
    io.i32(st.response_read);
    io.i32(st.response_count);
    io.bytes(st.data_fifo, kCdSectorBytes);
    io.i32(st.data_pos);
    io.u32(x.data_has);
    io.i32(st.data_size);
    io.bytes(st.last_sector, kCdSectorBytes);
    io.i32(st.last_lba);
    io.i32(st.last_size);
    io.bytes(x.reserved, sizeof x.reserved);
    io.u32(x.reserved_word);
    io.u32(st.last_frame);
    io.u8(st.last_mode_reg);
    io.u8(st.last_raw_ok);
    io.u8(st.last_raw_mode);
    io.u8(st.last_file);
    io.u8(st.last_channel);
    io.u8(st.last_submode);
    io.u8(st.last_coding);
    io.u8(st.seek_min);
    io.u8(st.seek_sec);
    io.u8(st.seek_sect);
    io.i32(st.setloc_lba);
    io.i32(st.setloc_seek_far);
    io.i32(st.reading);
    io.i32(st.read_min);
    io.i32(st.read_sec);
    io.i32(st.read_sect);
    io.u8(st.mode_reg);
    io.u8(st.read_cmd);
    io.i32(st.read_delay);
    io.u8(st.filter_file);
    io.u8(st.filter_channel);
    io.u8(st.muted);
    io.i32(st.cdda_playing);
    io.i32(st.cdda_track);
    io.i32(st.cdda_lba);
    io.i32(st.cdda_delay);
    io.i32(st.cdda_end_pending);
    io.i32(st.xa_end_pending);
    io.u64(st.cdda_sectors);
    io.i32(st.xa_hist[0][0]);
    io.i32(st.xa_hist[0][1]);
    io.i32(st.xa_hist[1][0]);
    io.i32(st.xa_hist[1][1]);
    io.u8(st.xa_file);
    io.u8(st.xa_channel);
    io.u8(st.xa_coding);
    io.i32(st.xa_active);
    io.i32(st.speed_div);
    io.i32(st.game_speed_div);
    io.i32(st.instant_rate);
    io.u8(st.pending_cmd);
    io.i32(st.pending_active);
    io.i32(x.pending_rel);
    io.i32(st.pending_armed);
    io.u8(st.queued_cmd);
    io.bytes(st.queued_params, kCdFifoBytes);
    io.i32(st.queued_count);
    io.i32(st.queued_flag);
    io.u8(st.dataready_pending);
    io.u8(st.dataready_stat);
    if (level < 1)
        return;
    io.u32(x.tag2);
    io.i32(st.ring_read);
    io.i32(st.ring_write);
    io.i32(st.dataready_slot);
    io.i32(x.delivery);
    for (CdRingSlot &slot : st.ring) {
        io.bytes(slot.data, kCdSectorBytes);
        io.i32(slot.consumed);
        io.i32(slot.size);
    }
    if (level < 2)
        return;
    io.u32(x.tag3);
    io.u8(st.setloc_pending);
}

int32_t relative(uint64_t due, uint64_t now)
{
    if (due <= now)
        return 0;
    return due - now > 0x7FFFFFFFu ? 0x7FFFFFFF : int32_t(due - now);
}

SnapExtra extra_from_state()
{
    const uint64_t now = cd_now();
    SnapExtra x{};
    x.present_rel = cd.present_due ? relative(cd.present_due, now) : 0;
    x.data_has = cd_fifo_has_data() ? 1 : 0;
    x.pending_rel = cd.pending_active ? relative(cd.pending_due, now) : 0;
    x.tag2 = kTagCdf2;
    if (cd.dataready_due == 0)
        x.delivery = 0;
    else if (cd.dataready_due <= now)
        x.delivery = 1;
    else
        x.delivery = relative(cd.dataready_due, now) + 1;
    x.tag3 = kTagCdf3;
    return x;
}

inline bool in(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

// The XA decoder's history holds decoded 16-bit samples; its prediction products are computed in
// 32 bits, which a larger stored value would overflow.
bool xa_history_valid(const CdState &st)
{
    for (const auto &channel : st.xa_hist)
        for (const int32_t sample : channel)
            if (!in(sample, -32768, 32767))
                return false;
    return true;
}

// Every field whose value the drive could never hold, or that would index past a buffer or divide
// by zero, refuses the blob.
bool fields_valid(const CdState &st, const SnapExtra &x, int level)
{
    const bool base = st.index_reg <= 3 && st.irq_enable <= 0x1F && st.irq_flag <= 0x1F &&
                      in(st.param_count, 0, kCdFifoBytes) && in(st.response_read, 0, kCdFifoBytes) &&
                      in(st.response_count, 0, kCdFifoBytes) && in(st.data_size, 0, kCdSectorBytes) &&
                      in(st.data_pos, 0, st.data_size) && in(st.last_size, 0, kCdSectorBytes) && st.seek_min <= 99 &&
                      st.seek_sec <= 59 && st.seek_sect <= 74 && in(st.read_min, 0, 0xFFFF) &&
                      in(st.read_sec, 0, 59) && in(st.read_sect, 0, 74) && st.reading <= 1 && st.pending_active <= 1 &&
                      st.queued_count <= uint32_t(kCdFifoBytes) && st.queued_flag <= 1 && st.dataready_pending <= 1 &&
                      st.speed_div >= 0 && st.game_speed_div >= 0 && in(st.instant_rate, 1, 4096) &&
                      xa_history_valid(st);
    if (!base || level < 1)
        return base;
    if (x.tag2 != kTagCdf2 || uint32_t(st.ring_read) > 7 || uint32_t(st.ring_write) > 7 ||
        uint32_t(st.dataready_slot) > 7 || uint32_t(x.delivery) > kMaxDelivery)
        return false;
    for (const CdRingSlot &slot : st.ring)
        if (uint32_t(slot.size) > uint32_t(kCdSectorBytes) || slot.consumed < 0 || slot.consumed > slot.size)
            return false;
    return level < 2 || (x.tag3 == kTagCdf3 && st.setloc_pending <= 1);
}

int level_for_size(uint32_t size)
{
    if (size == kCdromSnapshotBaseBytes)
        return 0;
    if (size == kCdromSnapshotCdf2Bytes)
        return 1;
    if (size == kCdromSnapshotBytes)
        return 2;
    return -1;
}

CdState s_next; // the drive state a restore builds before it replaces the live one

// Reads a blob over a copy of the live state into s_next and checks it; false when it may not be
// restored. Fields outside the blob keep their live values.
bool parse(const uint8_t *blob, uint32_t size, SnapExtra &x, int *level)
{
    *level = blob ? level_for_size(size) : -1;
    if (*level < 0)
        return false;
    s_next = cd;
    x = SnapExtra{};
    Reader r{blob};
    visit(r, s_next, x, *level);
    return fields_valid(s_next, x, *level);
}

// Turns the parsed blob into a state that can run from the current cycle.
void settle(CdState &st, const SnapExtra &x, int level)
{
    const uint64_t now = cd_now();
    st.accel_wait = 0;
    if (level >= 1) {
        st.dataready_due = x.delivery <= 0 ? 0 : now + uint64_t(x.delivery) - 1;
    } else {
        // A base-only blob had no ring: the data FIFO becomes slot 0.
        std::memcpy(st.ring[0].data, st.data_fifo, kCdSectorBytes);
        st.ring[0].size = st.data_size;
        st.ring[0].consumed = st.data_pos;
        for (int i = 1; i < kCdRingSlots; ++i)
            st.ring[i].size = st.ring[i].consumed = 0;
        st.ring_read = st.ring_write = st.dataready_slot = 0;
        st.dataready_due = 0;
    }
    if (level < 2)
        st.setloc_pending = 0;
    st.present_due = x.present_rel > 0 ? now + uint64_t(x.present_rel) : 0;
    st.pending_due = st.pending_active ? now + uint64_t(x.pending_rel > 0 ? x.pending_rel : 0) : 0;
    st.timing_due = st.reading && st.read_delay > 0 ? now + uint64_t(st.read_delay) : 0;

    st.lid_close_due = 0;
    st.lid_open = st.shell_latch = st.lid_irq_pending = 0;
    if (st.iso && (st.stat_reg & 0x11) == 0x11) {
        st.lid_open = 1;
        st.shell_latch = 1;
        st.lid_close_due = now + kCdLidOpenCycles;
    } else if (st.iso && (st.stat_reg & kStatShellOpen)) {
        st.shell_latch = 1;
    }
}

} // namespace

void cdrom_snap_emit(CdromSnapCursor *cursor, int level)
{
    if (!cursor)
        return;
    SnapExtra x = extra_from_state();
    // The frame of the last sector is written as 0, so blobs of equal guest state are identical.
    const uint32_t frame = cd.last_frame;
    cd.last_frame = 0;
    Writer w{cursor};
    visit(w, cd, x, level);
    cd.last_frame = frame;
}

uint32_t cdrom_snapshot_bytes() { return kCdromSnapshotBytes; }

void cdrom_snapshot_write(uint8_t *out)
{
    if (!out)
        return;
    CdromSnapCursor c{out, out + kCdromSnapshotBytes, 0};
    cdrom_snap_emit(&c, 2);
}

int cdrom_snapshot_validate(const uint8_t *blob, uint32_t size)
{
    SnapExtra x;
    int level;
    return parse(blob, size, x, &level) ? 1 : 0;
}

int cdrom_snapshot_read(const uint8_t *blob, uint32_t size)
{
    SnapExtra x;
    int level;
    if (!parse(blob, size, x, &level))
        return 0;
    settle(s_next, x, level);
    cd = s_next;
    return 1;
}

void cdrom_resync_deadlines_after_restore()
{
    cd.timing_due = cd.reading && cd.read_delay > 0 ? cd_now() + uint64_t(cd.read_delay) : 0;
    cd.lid_close_due = 0;
    cd.lid_open = cd.shell_latch = cd.lid_irq_pending = 0;
}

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

struct SnapSlot {
    uint8_t data[kCdSectorBytes];
    int32_t consumed, size;
};

// The blob's fields in blob form (relative deadlines, ring indices as stored).
struct SnapImage {
    uint8_t index, status, request, irq_enable, irq_flag;
    uint32_t latched, generation, latched_generation;
    int32_t present_rel;
    uint8_t param_fifo[kCdFifoBytes];
    int32_t param_count;
    uint8_t response_fifo[kCdFifoBytes];
    int32_t response_read, response_count;
    uint8_t data_fifo[kCdSectorBytes];
    int32_t data_pos;
    uint32_t data_has;
    int32_t data_size;
    uint8_t last_sector[kCdSectorBytes];
    int32_t last_lba, last_size;
    uint8_t reserved[12];
    uint32_t reserved_word;
    uint32_t last_frame;
    uint8_t last_mode_reg, last_raw_ok, last_raw_mode, last_file, last_channel, last_submode, last_coding;
    uint8_t seek_min, seek_sec, seek_sect;
    int32_t setloc_lba, setloc_seek_far, reading, read_min, read_sec, read_sect;
    uint8_t mode, read_cmd;
    int32_t read_delay;
    uint8_t filter_file, filter_channel, muted;
    int32_t cdda_playing, cdda_track, cdda_lba, cdda_delay, cdda_end_pending, xa_end_pending;
    uint64_t cdda_sectors;
    int32_t xa_hist[4];
    uint8_t xa_file, xa_channel, xa_coding;
    int32_t xa_active, speed_div, game_speed_div, instant_rate;
    uint8_t pending_cmd;
    int32_t pending_active, pending_rel, pending_armed;
    uint8_t queued_cmd;
    uint8_t queued_params[kCdFifoBytes];
    int32_t queued_count, queued_flag;
    uint8_t dataready_pending, dataready_stat;
    // "CDF2"
    uint32_t tag2;
    int32_t ring_read, ring_write, dataready_slot, delivery;
    SnapSlot ring[kCdRingSlots];
    // "CDF3"
    uint32_t tag3;
    uint8_t setloc_pending;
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
    void u8(uint8_t &v) { raw(&v, 1); }
    void u32(uint32_t &v)
    {
        const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        raw(b, 4);
    }
    void i32(int32_t &v)
    {
        uint32_t u = uint32_t(v);
        u32(u);
    }
    void u64(uint64_t &v)
    {
        uint32_t lo = uint32_t(v), hi = uint32_t(v >> 32);
        u32(lo);
        u32(hi);
    }
};

struct Reader {
    const uint8_t *p, *end;
    const uint8_t *take(uint32_t n)
    {
        const uint8_t *q = p;
        p += n;
        return q;
    }
    void bytes(uint8_t *d, uint32_t n) { std::memcpy(d, take(n), n); }
    void u8(uint8_t &v) { v = *take(1); }
    void u32(uint32_t &v)
    {
        const uint8_t *b = take(4);
        v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    }
    void i32(int32_t &v)
    {
        uint32_t u;
        u32(u);
        v = int32_t(u);
    }
    void u64(uint64_t &v)
    {
        uint32_t lo, hi;
        u32(lo);
        u32(hi);
        v = uint64_t(hi) << 32 | lo;
    }
};

template <class Io> void visit(Io &io, SnapImage &m, int level)
{
    io.u8(m.index);
    io.u8(m.status);
    io.u8(m.request);
    io.u8(m.irq_enable);
    io.u8(m.irq_flag);
    io.u32(m.latched);
    io.u32(m.generation);
    io.u32(m.latched_generation);
    io.i32(m.present_rel);
    io.bytes(m.param_fifo, kCdFifoBytes);
    io.i32(m.param_count);
    io.bytes(m.response_fifo, kCdFifoBytes);
    io.i32(m.response_read);
    io.i32(m.response_count);
    io.bytes(m.data_fifo, kCdSectorBytes);
    io.i32(m.data_pos);
    io.u32(m.data_has);
    io.i32(m.data_size);
    io.bytes(m.last_sector, kCdSectorBytes);
    io.i32(m.last_lba);
    io.i32(m.last_size);
    io.bytes(m.reserved, sizeof m.reserved);
    io.u32(m.reserved_word);
    io.u32(m.last_frame);
    io.u8(m.last_mode_reg);
    io.u8(m.last_raw_ok);
    io.u8(m.last_raw_mode);
    io.u8(m.last_file);
    io.u8(m.last_channel);
    io.u8(m.last_submode);
    io.u8(m.last_coding);
    io.u8(m.seek_min);
    io.u8(m.seek_sec);
    io.u8(m.seek_sect);
    io.i32(m.setloc_lba);
    io.i32(m.setloc_seek_far);
    io.i32(m.reading);
    io.i32(m.read_min);
    io.i32(m.read_sec);
    io.i32(m.read_sect);
    io.u8(m.mode);
    io.u8(m.read_cmd);
    io.i32(m.read_delay);
    io.u8(m.filter_file);
    io.u8(m.filter_channel);
    io.u8(m.muted);
    io.i32(m.cdda_playing);
    io.i32(m.cdda_track);
    io.i32(m.cdda_lba);
    io.i32(m.cdda_delay);
    io.i32(m.cdda_end_pending);
    io.i32(m.xa_end_pending);
    io.u64(m.cdda_sectors);
    for (int32_t &h : m.xa_hist)
        io.i32(h);
    io.u8(m.xa_file);
    io.u8(m.xa_channel);
    io.u8(m.xa_coding);
    io.i32(m.xa_active);
    io.i32(m.speed_div);
    io.i32(m.game_speed_div);
    io.i32(m.instant_rate);
    io.u8(m.pending_cmd);
    io.i32(m.pending_active);
    io.i32(m.pending_rel);
    io.i32(m.pending_armed);
    io.u8(m.queued_cmd);
    io.bytes(m.queued_params, kCdFifoBytes);
    io.i32(m.queued_count);
    io.i32(m.queued_flag);
    io.u8(m.dataready_pending);
    io.u8(m.dataready_stat);
    if (level < 1)
        return;
    io.u32(m.tag2);
    io.i32(m.ring_read);
    io.i32(m.ring_write);
    io.i32(m.dataready_slot);
    io.i32(m.delivery);
    for (SnapSlot &slot : m.ring) {
        io.bytes(slot.data, kCdSectorBytes);
        io.i32(slot.consumed);
        io.i32(slot.size);
    }
    if (level < 2)
        return;
    io.u32(m.tag3);
    io.u8(m.setloc_pending);
}

int32_t relative(uint64_t due, uint64_t now)
{
    if (due <= now)
        return 0;
    return due - now > 0x7FFFFFFFu ? 0x7FFFFFFF : int32_t(due - now);
}

void image_from_state(SnapImage &m)
{
    const uint64_t now = cd_now();
    m = SnapImage{};
    m.index = cd.index_reg;
    m.status = cd.stat_reg;
    m.request = cd.request_reg;
    m.irq_enable = cd.irq_enable;
    m.irq_flag = cd.irq_flag;
    m.latched = cd.latched;
    m.generation = cd.generation;
    m.latched_generation = cd.latched_generation;
    m.present_rel = cd.present_due ? relative(cd.present_due, now) : 0;
    std::memcpy(m.param_fifo, cd.param_fifo, kCdFifoBytes);
    m.param_count = cd.param_count;
    std::memcpy(m.response_fifo, cd.response_fifo, kCdFifoBytes);
    m.response_read = cd.response_read;
    m.response_count = cd.response_count;
    std::memcpy(m.data_fifo, cd.data_fifo, kCdSectorBytes);
    m.data_pos = cd.data_pos;
    m.data_has = cd_fifo_has_data() ? 1 : 0;
    m.data_size = cd.data_size;
    std::memcpy(m.last_sector, cd.last_sector, kCdSectorBytes);
    m.last_lba = cd.last_lba;
    m.last_size = cd.last_size;
    m.last_frame = 0; // keeps blobs of equal guest state byte-identical across host frames
    m.last_mode_reg = cd.last_mode_reg;
    m.last_raw_ok = cd.last_raw_ok;
    m.last_raw_mode = cd.last_raw_mode;
    m.last_file = cd.last_file;
    m.last_channel = cd.last_channel;
    m.last_submode = cd.last_submode;
    m.last_coding = cd.last_coding;
    m.seek_min = cd.seek_min;
    m.seek_sec = cd.seek_sec;
    m.seek_sect = cd.seek_sect;
    m.setloc_lba = cd.setloc_lba;
    m.setloc_seek_far = cd.setloc_seek_far;
    m.reading = int32_t(cd.reading);
    m.read_min = cd.read_min;
    m.read_sec = cd.read_sec;
    m.read_sect = cd.read_sect;
    m.mode = cd.mode_reg;
    m.read_cmd = cd.read_cmd;
    m.read_delay = cd.read_delay;
    m.filter_file = cd.filter_file;
    m.filter_channel = cd.filter_channel;
    m.muted = cd.muted;
    m.cdda_playing = cd.cdda_playing;
    m.cdda_track = cd.cdda_track;
    m.cdda_lba = cd.cdda_lba;
    m.cdda_delay = cd.cdda_delay;
    m.cdda_end_pending = cd.cdda_end_pending;
    m.xa_end_pending = cd.xa_end_pending;
    m.cdda_sectors = cd.cdda_sectors;
    m.xa_hist[0] = cd.xa_hist[0][0];
    m.xa_hist[1] = cd.xa_hist[0][1];
    m.xa_hist[2] = cd.xa_hist[1][0];
    m.xa_hist[3] = cd.xa_hist[1][1];
    m.xa_file = cd.xa_file;
    m.xa_channel = cd.xa_channel;
    m.xa_coding = cd.xa_coding;
    m.xa_active = cd.xa_active;
    m.speed_div = cd.speed_div;
    m.game_speed_div = cd.game_speed_div;
    m.instant_rate = cd.instant_rate;
    m.pending_cmd = cd.pending_cmd;
    m.pending_active = int32_t(cd.pending_active);
    m.pending_rel = cd.pending_active ? relative(cd.pending_due, now) : 0;
    m.pending_armed = int32_t(cd.pending_armed);
    m.queued_cmd = cd.queued_cmd;
    std::memcpy(m.queued_params, cd.queued_params, kCdFifoBytes);
    m.queued_count = int32_t(cd.queued_count);
    m.queued_flag = int32_t(cd.queued_flag);
    m.dataready_pending = cd.dataready_pending;
    m.dataready_stat = cd.dataready_stat;
    m.tag2 = kTagCdf2;
    m.ring_read = cd.ring_read;
    m.ring_write = cd.ring_write;
    m.dataready_slot = cd.dataready_slot;
    if (cd.dataready_due == 0)
        m.delivery = 0;
    else if (cd.dataready_due <= now)
        m.delivery = 1;
    else
        m.delivery = relative(cd.dataready_due, now) + 1;
    for (int i = 0; i < kCdRingSlots; ++i) {
        std::memcpy(m.ring[i].data, cd.ring[i].data, kCdSectorBytes);
        m.ring[i].consumed = cd.ring[i].consumed;
        m.ring[i].size = cd.ring[i].size;
    }
    m.tag3 = kTagCdf3;
    m.setloc_pending = cd.setloc_pending;
}

inline bool in(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

// Every field whose value the drive could never hold, or that would index past a buffer or divide
// by zero, refuses the blob.
bool image_valid(const SnapImage &m, int level)
{
    const bool base = m.index <= 3 && m.irq_enable <= 0x1F && m.irq_flag <= 0x1F &&
                      in(m.param_count, 0, kCdFifoBytes) && in(m.response_read, 0, kCdFifoBytes) &&
                      in(m.response_count, 0, kCdFifoBytes) && in(m.data_size, 0, kCdSectorBytes) &&
                      in(m.data_pos, 0, m.data_size) && in(m.last_size, 0, kCdSectorBytes) && m.seek_min <= 99 &&
                      m.seek_sec <= 59 && m.seek_sect <= 74 && in(m.read_min, 0, 0xFFFF) && in(m.read_sec, 0, 59) &&
                      in(m.read_sect, 0, 74) && in(m.reading, 0, 1) && in(m.pending_active, 0, 1) &&
                      in(m.queued_count, 0, kCdFifoBytes) && in(m.queued_flag, 0, 1) && m.dataready_pending <= 1 &&
                      m.speed_div >= 0 && m.game_speed_div >= 0 && in(m.instant_rate, 1, 4096);
    if (!base || level < 1)
        return base;
    if (m.tag2 != kTagCdf2 || uint32_t(m.ring_read) > 7 || uint32_t(m.ring_write) > 7 ||
        uint32_t(m.dataready_slot) > 7 || uint32_t(m.delivery) > kMaxDelivery)
        return false;
    for (const SnapSlot &slot : m.ring)
        if (uint32_t(slot.size) > kCdSectorBytes || slot.consumed < 0 || slot.consumed > slot.size)
            return false;
    return level < 2 || (m.tag3 == kTagCdf3 && m.setloc_pending <= 1);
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

// Parses and checks a blob into m; false when it may not be restored.
bool parse(const uint8_t *blob, uint32_t size, SnapImage &m, int *level)
{
    *level = blob ? level_for_size(size) : -1;
    if (*level < 0)
        return false;
    m = SnapImage{};
    Reader r{blob, blob + size};
    visit(r, m, *level);
    return image_valid(m, *level);
}

void state_from_image(const SnapImage &m, int level)
{
    const uint64_t now = cd_now();
    cd.index_reg = m.index;
    cd.stat_reg = m.status;
    cd.request_reg = m.request;
    cd.irq_enable = m.irq_enable;
    cd.irq_flag = m.irq_flag;
    cd.latched = m.latched;
    cd.generation = m.generation;
    cd.latched_generation = m.latched_generation;
    std::memcpy(cd.param_fifo, m.param_fifo, kCdFifoBytes);
    cd.param_count = m.param_count;
    std::memcpy(cd.response_fifo, m.response_fifo, kCdFifoBytes);
    cd.response_read = m.response_read;
    cd.response_count = m.response_count;
    std::memcpy(cd.data_fifo, m.data_fifo, kCdSectorBytes);
    cd.data_pos = m.data_pos;
    cd.data_size = m.data_size;
    std::memcpy(cd.last_sector, m.last_sector, kCdSectorBytes);
    cd.last_lba = m.last_lba;
    cd.last_size = m.last_size;
    cd.last_frame = m.last_frame;
    cd.last_mode_reg = m.last_mode_reg;
    cd.last_raw_ok = m.last_raw_ok;
    cd.last_raw_mode = m.last_raw_mode;
    cd.last_file = m.last_file;
    cd.last_channel = m.last_channel;
    cd.last_submode = m.last_submode;
    cd.last_coding = m.last_coding;
    cd.seek_min = m.seek_min;
    cd.seek_sec = m.seek_sec;
    cd.seek_sect = m.seek_sect;
    cd.setloc_lba = m.setloc_lba;
    cd.setloc_seek_far = m.setloc_seek_far;
    cd.reading = uint32_t(m.reading);
    cd.read_min = m.read_min;
    cd.read_sec = m.read_sec;
    cd.read_sect = m.read_sect;
    cd.mode_reg = m.mode;
    cd.read_cmd = m.read_cmd;
    cd.read_delay = m.read_delay;
    cd.filter_file = m.filter_file;
    cd.filter_channel = m.filter_channel;
    cd.muted = m.muted;
    cd.cdda_playing = m.cdda_playing;
    cd.cdda_track = m.cdda_track;
    cd.cdda_lba = m.cdda_lba;
    cd.cdda_delay = m.cdda_delay;
    cd.cdda_end_pending = m.cdda_end_pending;
    cd.xa_end_pending = m.xa_end_pending;
    cd.cdda_sectors = m.cdda_sectors;
    cd.xa_hist[0][0] = m.xa_hist[0];
    cd.xa_hist[0][1] = m.xa_hist[1];
    cd.xa_hist[1][0] = m.xa_hist[2];
    cd.xa_hist[1][1] = m.xa_hist[3];
    cd.xa_file = m.xa_file;
    cd.xa_channel = m.xa_channel;
    cd.xa_coding = m.xa_coding;
    cd.xa_active = m.xa_active;
    cd.speed_div = m.speed_div;
    cd.game_speed_div = m.game_speed_div;
    cd.instant_rate = m.instant_rate;
    cd.pending_cmd = m.pending_cmd;
    cd.pending_active = uint32_t(m.pending_active);
    cd.pending_armed = uint32_t(m.pending_armed);
    cd.queued_cmd = m.queued_cmd;
    std::memcpy(cd.queued_params, m.queued_params, kCdFifoBytes);
    cd.queued_count = uint32_t(m.queued_count);
    cd.queued_flag = uint32_t(m.queued_flag);
    cd.dataready_pending = m.dataready_pending;
    cd.dataready_stat = m.dataready_stat;
    cd.accel_wait = 0;

    if (level >= 1) {
        cd.ring_read = m.ring_read;
        cd.ring_write = m.ring_write;
        cd.dataready_slot = m.dataready_slot;
        cd.dataready_due = m.delivery <= 0 ? 0 : now + uint64_t(m.delivery) - 1;
        for (int i = 0; i < kCdRingSlots; ++i) {
            std::memcpy(cd.ring[i].data, m.ring[i].data, kCdSectorBytes);
            cd.ring[i].consumed = m.ring[i].consumed;
            cd.ring[i].size = m.ring[i].size;
        }
    } else {
        // A base-only blob had no ring: the data FIFO becomes slot 0.
        std::memcpy(cd.ring[0].data, m.data_fifo, kCdSectorBytes);
        cd.ring[0].size = m.data_size;
        cd.ring[0].consumed = m.data_pos;
        for (int i = 1; i < kCdRingSlots; ++i)
            cd.ring[i].size = cd.ring[i].consumed = 0;
        cd.ring_read = cd.ring_write = cd.dataready_slot = 0;
        cd.dataready_due = 0;
    }
    cd.setloc_pending = level >= 2 ? m.setloc_pending : 0;

    cd.present_due = m.present_rel > 0 ? now + uint64_t(m.present_rel) : 0;
    cd.pending_due = cd.pending_active ? now + uint64_t(m.pending_rel > 0 ? m.pending_rel : 0) : 0;
    cd.timing_due = cd.reading && cd.read_delay > 0 ? now + uint64_t(cd.read_delay) : 0;

    cd.lid_close_due = 0;
    cd.lid_open = cd.shell_latch = cd.lid_irq_pending = 0;
    if (cd.iso && (cd.stat_reg & 0x11) == 0x11) {
        cd.lid_open = 1;
        cd.shell_latch = 1;
        cd.lid_close_due = now + kCdLidOpenCycles;
    } else if (cd.iso && (cd.stat_reg & kStatShellOpen)) {
        cd.shell_latch = 1;
    }
}

SnapImage s_image; // one blob's fields; too large for the stack

} // namespace

void cdrom_snap_emit(CdromSnapCursor *cursor, int level)
{
    if (!cursor)
        return;
    image_from_state(s_image);
    Writer w{cursor};
    visit(w, s_image, level);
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
    int level;
    return parse(blob, size, s_image, &level) ? 1 : 0;
}

int cdrom_snapshot_read(const uint8_t *blob, uint32_t size)
{
    int level;
    if (!parse(blob, size, s_image, &level))
        return 0;
    state_from_image(s_image, level);
    return 1;
}

void cdrom_resync_deadlines_after_restore()
{
    cd.timing_due = cd.reading && cd.read_delay > 0 ? cd_now() + uint64_t(cd.read_delay) : 0;
    cd.lid_close_due = 0;
    cd.lid_open = cd.shell_latch = cd.lid_irq_pending = 0;
}

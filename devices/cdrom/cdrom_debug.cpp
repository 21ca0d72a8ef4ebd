// cdrom_debug: the drive's diagnostic rings (event trace, command and sector histories, per-sector
// timing), its debug record and the environment switches that print or trace more. The rings record
// only while armed (cdrom_debug_rings_arm): unarmed they hold no storage and each record costs one
// test. None of this changes what the guest sees. Main thread only.
#include "devices/cdrom/cdrom.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/debug_server.h"
#include "devices/cdrom/cdrom_internal.h"
#include "devices/cdrom/disc_drive.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "snapshots/netplay.h"

namespace {

// Marks a cursor that points at no record; zero cannot serve, since it is the first valid sequence
// number.
constexpr uint64_t kNoRecord = ~uint64_t(0);
// Size of the probe arrays. cd_timing_probe uses its kind as an index without a check, so a new
// kind must raise this too.
constexpr int kProbeKinds = 5;

// The sequence counters hold how many records were ever written, not how many are held. A record's
// slot is its number modulo the ring size. The four timing cursors hold sequence numbers rather
// than pointers, so a record that has since been overwritten can be detected.
struct DebugState {
    CdromTraceRecord *trace;        // kCdromTraceSize records; all four null while unarmed
    CdromCommandRecord *commands;   // kCdromCommandHistorySize records
    CdromSectorRecord *sectors;     // kCdromSectorHistorySize records
    CdromTimingRecord *timing;      // kCdromTimingSize records
    uint64_t trace_seq, command_seq, sector_seq, timing_seq;
    uint64_t timing_cur;            // record of the sector being delivered
    uint64_t timing_waiting;        // record whose INT1 waits
    uint64_t timing_int1_next;      // record the next INT1 belongs to
    uint64_t timing_int1;           // record of the INT1 now set
    // Timing window.
    uint64_t window_seq, window_cycle, stream_starts;
    uint64_t probe_count[kProbeKinds], probe_cycles[kProbeKinds];
    // Environment switches: -1 not read yet.
    int env_dma_trace, env_bisect, env_post_load;
};

// The initialiser is positional: a field added to DebugState must be added here in the same place,
// or the kNoRecord and -1 markers land in the wrong fields.
DebugState s = {nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, kNoRecord, kNoRecord, kNoRecord, kNoRecord,
                0, 0, 0, {}, {}, -1, -1, -1};

// Unset, empty or starting with '0' means off; other text means on, so even "no" switches it on.
int env_switch(const char *name)
{
    const char *v = std::getenv(name);
    return v && v[0] && v[0] != '0' ? 1 : 0;
}

// Clamps instead of wrapping for the byte-wide record fields: 300 is stored as 255 and -1 as 0.
uint8_t u8c(int32_t v) { return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Turns an absolute deadline into cycles left. Zero stands for no deadline, and both it and a
// deadline already passed give 0. Longer distances saturate at the largest int32_t.
int32_t cycles_until(uint64_t due)
{
    const uint64_t now = cd_now();
    if (!due || due <= now)
        return 0;
    return due - now > 0x7FFFFFFFu ? 0x7FFFFFFF : int32_t(due - now);
}

// Looks a record up by sequence number. The stored number is compared because a newer record may
// have taken the slot; in that case, with no record or while unarmed, the result is null and
// callers skip their update.
CdromTimingRecord *timing_at(uint64_t seq)
{
    if (seq == kNoRecord || !s.timing)
        return nullptr;
    CdromTimingRecord &r = s.timing[seq % kCdromTimingSize];
    return r.seq == seq ? &r : nullptr;
}

// Writes comma-separated hex bytes, or "-" for an empty list. size must be at least 1.
void hex_list(char *out, size_t size, const uint8_t *bytes, int n)
{
    if (n <= 0) {
        std::snprintf(out, size, "-");
        return;
    }
    size_t at = 0;
    out[0] = 0;
    // Another byte is added only while a comma, two digits and the terminator still fit, so longer
    // lists are cut at a whole byte. A 52-byte buffer takes 17 bytes, which make 50 characters.
    for (int i = 0; i < n && at + 4 < size; ++i)
        at += size_t(std::snprintf(out + at, size - at, i ? ",%02x" : "%02x", bytes[i]));
}

} // namespace

// ---- Recording ----

void cd_debug_reset()
{
    // The timing ring and its window are left alone here; cd_debug_reset_all clears those as well.
    cdrom_debug_clear_trace();
    cdrom_debug_clear_command_history();
    cdrom_debug_clear_sector_history();
}

void cd_debug_reset_all()
{
    cd_debug_reset();
    if (s.timing)
        std::memset(s.timing, 0, sizeof(CdromTimingRecord) * kCdromTimingSize);
    // Must precede cdrom_timing_reset, which copies timing_seq as the start of the window. In the
    // other order the window would start beyond the records written next.
    s.timing_seq = 0;
    s.timing_cur = s.timing_waiting = s.timing_int1_next = s.timing_int1 = kNoRecord;
    cdrom_timing_reset();
}

// Appends one event with a copy of the drive registers at the time of the call, so its place in
// the caller decides whether the state is from before or after a change.
void trace_cdrom(uint8_t code, int32_t a, int32_t b, uint8_t extra)
{
    CdromTraceRecord *t = s.trace;
    if (!t)
        return;
    // The slot is not cleared first: a record field that is not assigned below would keep the
    // value of the event it held before.
    CdromTraceRecord &r = t[s.trace_seq % kCdromTraceSize];
    r.seq = s.trace_seq++;
    r.a = a;
    r.b = b;
    r.func = g_debug_current_func_addr;
    r.store_pc = g_debug_last_store_pc;
    r.frame = s_frame_count;
    r.i_stat = i_stat;
    r.code = code;
    r.extra = extra;
    r.index = cd.index_reg;
    r.status = cd.stat_reg;
    r.irq_enable = cd.irq_enable;
    r.irq_flag = cd.irq_flag;
    r.param_count = u8c(cd.param_count);
    r.response_read = u8c(cd.response_read);
    r.response_count = u8c(cd.response_count);
    r.fifo_has_data = cd_fifo_has_data() ? 1 : 0;
    r.request = cd.request_reg;
    r.mode = cd.mode_reg;
    r.pending_cmd = cd.pending_cmd;
    r.pending_active = uint8_t(cd.pending_active);
    r.reading = uint8_t(cd.reading);
    r.read_cmd = cd.read_cmd;
    r.fifo_pos = cd.data_pos;
    r.fifo_size = cd.data_size;
    // pending_due is only meaningful while a command is pending, so otherwise zero is stored.
    r.pending_cycles = cd.pending_active ? cycles_until(cd.pending_due) : 0;
    r.read_delay = cd.read_delay;
}

// Appends one command with its parameters and the drive state around it. params may be null, in
// which case the bytes stay zero but param_count still shows the given count.
void record_command_history(uint8_t kind, uint8_t cmd, const uint8_t *params, int count)
{
    CdromCommandRecord *h = s.commands;
    if (!h)
        return;
    CdromCommandRecord &r = h[s.command_seq % kCdromCommandHistorySize];
    // Clearing the slot keeps parameter bytes of an older command from showing up behind a shorter
    // list.
    r = CdromCommandRecord{};
    r.seq = s.command_seq++;
    r.cycle = cd_now();
    r.frame = s_frame_count;
    r.func = g_debug_current_func_addr;
    r.store_pc = g_debug_last_store_pc;
    r.i_stat = i_stat;
    r.kind = kind;
    r.cmd = cmd;
    // Limits the count to the FIFO size before it becomes the length of the copy below.
    r.param_count = u8c(count > kCdFifoBytes ? kCdFifoBytes : count);
    if (params && r.param_count)
        std::memcpy(r.params, params, r.param_count);
    r.status = cd.stat_reg;
    r.request = cd.request_reg;
    r.irq_enable = cd.irq_enable;
    r.irq_flag = cd.irq_flag;
    r.mode = cd.mode_reg;
    r.seek_min = cd.seek_min;
    r.seek_sec = cd.seek_sec;
    r.seek_sect = cd.seek_sect;
    r.read_min = u8c(cd.read_min);
    r.read_sec = u8c(cd.read_sec);
    r.read_sect = u8c(cd.read_sect);
    r.read_cmd = cd.read_cmd;
    r.reading = uint8_t(cd.reading);
    r.pending_cmd = cd.pending_cmd;
    r.pending_active = uint8_t(cd.pending_active);
    r.queued_cmd = cd.queued_cmd;
    r.queued_flag = uint8_t(cd.queued_flag);
    r.response_count = u8c(cd.response_count);
    // The whole response buffer is copied whatever its fill level; response_count tells how many
    // bytes belong to the response.
    std::memcpy(r.response, cd.response_fifo, kCdFifoBytes);
}

// Prints one line per command for comparing runs, only while the netplay side has the CD bisect
// active. It writes to stderr and does not depend on the rings being armed.
void cd_bisect_cmd_log(const char *label, uint8_t cmd, const uint8_t *params, int count)
{
    if (!psx_netplay_cd_bisect_active())
        return;
    char p[52], resp[52];
    hex_list(p, sizeof p, params, count);
    hex_list(resp, sizeof resp, cd.response_fifo, cd.response_count);
    // Commands 0x13 and 0x14 ask for the track numbers and a track's start. The disc's answer is
    // looked up again here, so it can be compared with the response bytes on the same line.
    const int tracks = cmd == 0x13 ? iso_cdda_track_count(cd.iso) : 0;
    int32_t td_lba = -1;
    if (cmd == 0x14 && cd.iso) {
        const uint8_t t = params && count >= 1 ? params[0] : 0;
        // The track parameter is BCD: 0x12 is 18, less 1 * 6 gives track 12. Tracks 0 and 0xAA
        // select the end of the disc, given by its sector count.
        td_lba = int32_t(t == 0 || t == 0xAA ? iso_cdda_sector_count(cd.iso)
                                             : iso_cdda_track_start_lba(cd.iso, t - (t >> 4) * 6));
    }
    std::fprintf(stderr,
                 "velmorath: rb cd-cmd %s sim=%u cyc=%llu csv=%u cmd=%02x n=%d params=%s stat=%02x rn=%d resp=%s "
                 "irq_f=%02x mode=%02x reading=%d pend=%d/%d pend_cmd=%02x seek=%02d:%02d:%02d lba=%d "
                 "rMSF=%02d:%02d:%02d tracks=%d td_lba=%d resim=%d\n",
                 label, psx_netplay_sim_tick(), static_cast<unsigned long long>(cd_now()),
                 interrupts_get_cycles_since_vblank(), cmd, count, p, cd.stat_reg, cd.response_count, resp,
                 cd.irq_flag, cd.mode_reg, int(cd.reading), int(cd.pending_active),
                 cd.pending_active ? cycles_until(cd.pending_due) : 0, cd.pending_cmd, cd.seek_min, cd.seek_sec,
                 cd.seek_sect, cd_msf_to_lba(cd.seek_min, cd.seek_sec, cd.seek_sect), cd.read_min, cd.read_sec,
                 cd.read_sect, tracks, td_lba, psx_netplay_is_resimulating());
}

// Records a sector's position, its last decoded subheader fields and its leading bytes, along with
// where it went.
void cd_sector_history(int32_t lba, int32_t length, bool delivered, bool xa, bool realtime, const uint8_t *bytes)
{
    CdromSectorRecord *h = s.sectors;
    if (!h)
        return;
    CdromSectorRecord &r = h[s.sector_seq % kCdromSectorHistorySize];
    r.seq = s.sector_seq++;
    r.lba = lba;
    r.length = length;
    r.frame = s_frame_count;
    r.mode = cd.mode_reg;
    r.raw_ok = cd.last_raw_ok;
    r.raw_mode = cd.last_raw_mode;
    r.file = cd.last_file;
    r.channel = cd.last_channel;
    r.submode = cd.last_submode;
    r.coding = cd.last_coding;
    r.delivered = delivered;
    r.xa = xa;
    r.realtime_audio = realtime;
    r.captured = sizeof r.bytes;
    // Copies a fixed amount regardless of length, so bytes must point to at least sizeof r.bytes
    // readable bytes.
    std::memcpy(r.bytes, bytes, sizeof r.bytes);
}

// Starts the timing record of a sector and makes it the current one. The cd_timing_flag calls that
// follow apply to it until the next sector is opened.
void cd_timing_open(int32_t lba)
{
    CdromTimingRecord *t = s.timing;
    if (!t)
        return;
    const uint64_t now = cd_now();
    CdromTimingRecord &r = t[s.timing_seq % kCdromTimingSize];
    r = CdromTimingRecord{};
    r.seq = s.timing_seq;
    // Without a planned time the sector counts as scheduled for now, so the statistics list it as
    // exact rather than late.
    r.scheduled = cd.timing_due ? cd.timing_due : now;
    r.actual = now;
    r.frame = s_frame_count;
    r.lba = lba;
    s.timing_cur = s.timing_seq++;
}

// Adds flags to the current sector. As the statistics read them: 0x01 data sector, 0x02 DMA
// refill, 0x04 pended, 0x08 lost, 0x10 INT1 armed, 0x20 INT1 exposed. The 0x10 flag also claims
// the next INT1 for this record.
void cd_timing_flag(uint8_t flags)
{
    if (CdromTimingRecord *r = timing_at(s.timing_cur)) {
        r->flags |= flags;
        if (flags & 0x10)
            s.timing_int1_next = s.timing_cur;
    }
}

// Keeps the sector's number for a later INT1, because cd_timing_open moves timing_cur on when
// another sector arrives.
void cd_timing_mark_waiting() { s.timing_waiting = s.timing_cur; }

// Like cd_timing_flag, but for the remembered sector, so a delayed INT1 is credited to the sector
// that caused it and not to the newest one.
void cd_timing_flag_waiting(uint8_t flags)
{
    if (CdromTimingRecord *r = timing_at(s.timing_waiting)) {
        r->flags |= flags;
        if (flags & 0x10)
            s.timing_int1_next = s.timing_waiting;
    }
}

// An INT1 set without a sector flagged for it (a CD-DA report) belongs to no timing record.
void cd_timing_int1_set()
{
    // The claim is moved, not copied, so it serves a single INT1. If nothing claimed it,
    // timing_int1 becomes kNoRecord and cd_timing_int1_raised has nothing to stamp either.
    s.timing_int1 = s.timing_int1_next;
    s.timing_int1_next = kNoRecord;
    if (CdromTimingRecord *r = timing_at(s.timing_int1))
        r->int1_set = cd_now();
}

void cd_timing_int1_raised()
{
    CdromTimingRecord *r = timing_at(s.timing_int1);
    // Flag 0x20 makes this a one-time stamp: later calls for the same INT1 keep the first time.
    if (!r || (r->flags & 0x20))
        return;
    r->flags |= 0x20;
    r->int1_raised = cd_now();
}

// Counts a delay by kind, armed or not. A negative delay still counts as an event but adds no
// cycles.
void cd_timing_probe(int kind, int32_t delay)
{
    s.probe_count[kind]++;
    s.probe_cycles[kind] += uint64_t(delay > 0 ? delay : 0);
}

void cd_timing_count_start() { s.stream_starts++; }

// The environment is read on the first call and the answer kept, so changing the variable later
// has no effect. cd_env_bisect and cd_env_post_load_probe work the same way.
bool cd_env_dma_trace()
{
    if (s.env_dma_trace < 0)
        s.env_dma_trace = env_switch("PSX_CD_DMA_TRACE");
    return s.env_dma_trace == 1;
}

bool cd_env_bisect()
{
    if (s.env_bisect < 0)
        s.env_bisect = env_switch("PSX_RB_CD_BISECT");
    return s.env_bisect == 1;
}

int cd_env_post_load_probe()
{
    if (s.env_post_load < 0) {
        const char *v = std::getenv("PSX_POST_LOAD_PROBE");
        // Three levels: a value starting with '1' gives 2, which enables the savestate messages;
        // other values that count as on give 1; off gives 0. v is only dereferenced after
        // env_switch has found the variable set.
        s.env_post_load = env_switch("PSX_POST_LOAD_PROBE") ? (v[0] == '1' ? 2 : 1) : 0;
    }
    return s.env_post_load;
}

// ---- Public interface ----

uint64_t cdrom_debug_get_trace(const CdromTraceRecord **out)
{
    // Returns the number of events ever recorded, which can exceed the ring size; the newest lies
    // at (total - 1) % kCdromTraceSize. The pointer is null while unarmed and becomes invalid on
    // disarm. The command and sector getters follow the same scheme.
    if (out)
        *out = s.trace;
    return s.trace_seq;
}

uint64_t cdrom_debug_get_command_history(const CdromCommandRecord **out)
{
    if (out)
        *out = s.commands;
    return s.command_seq;
}

uint64_t cdrom_debug_get_sector_history(const CdromSectorRecord **out)
{
    if (out)
        *out = s.sectors;
    return s.sector_seq;
}

void cdrom_debug_clear_trace()
{
    // Clearing keeps the ring armed: the storage stays and numbering restarts at zero.
    if (s.trace)
        std::memset(s.trace, 0, sizeof(CdromTraceRecord) * kCdromTraceSize);
    s.trace_seq = 0;
}

void cdrom_debug_clear_command_history()
{
    if (s.commands)
        std::memset(s.commands, 0, sizeof(CdromCommandRecord) * kCdromCommandHistorySize);
    s.command_seq = 0;
}

void cdrom_debug_clear_sector_history()
{
    if (s.sectors)
        std::memset(s.sectors, 0, sizeof(CdromSectorRecord) * kCdromSectorHistorySize);
    s.sector_seq = 0;
}

// Allocates the four rings together or not at all, so a single pointer is enough to tell whether
// they are armed. Arming again returns true and keeps the records.
bool cdrom_debug_rings_arm()
{
    if (s.trace)
        return true;
    auto *trace = static_cast<CdromTraceRecord *>(std::calloc(kCdromTraceSize, sizeof(CdromTraceRecord)));
    auto *commands =
        static_cast<CdromCommandRecord *>(std::calloc(kCdromCommandHistorySize, sizeof(CdromCommandRecord)));
    auto *sectors = static_cast<CdromSectorRecord *>(std::calloc(kCdromSectorHistorySize, sizeof(CdromSectorRecord)));
    auto *timing = static_cast<CdromTimingRecord *>(std::calloc(kCdromTimingSize, sizeof(CdromTimingRecord)));
    // If one allocation fails, the others are released; free accepts the null ones. The state is
    // untouched until all four exist, so recorders never see a partly armed set.
    if (!trace || !commands || !sectors || !timing) {
        std::free(trace);
        std::free(commands);
        std::free(sectors);
        std::free(timing);
        return false;
    }
    s.trace = trace;
    s.commands = commands;
    s.sectors = sectors;
    s.timing = timing;
    return true;
}

uint64_t cdrom_debug_rings_bytes()
{
    if (!s.trace)
        return 0;
    return uint64_t(kCdromTraceSize) * sizeof(CdromTraceRecord) +
           uint64_t(kCdromCommandHistorySize) * sizeof(CdromCommandRecord) +
           uint64_t(kCdromSectorHistorySize) * sizeof(CdromSectorRecord) +
           uint64_t(kCdromTimingSize) * sizeof(CdromTimingRecord);
}

// Releases the storage and returns to the unarmed state. Calling it while unarmed does no harm, as
// free ignores null.
void cdrom_debug_rings_disarm()
{
    std::free(s.trace);
    std::free(s.commands);
    std::free(s.sectors);
    std::free(s.timing);
    s.trace = nullptr;
    s.commands = nullptr;
    s.sectors = nullptr;
    s.timing = nullptr;
    // Counters must go with the storage. A count left behind would promise records that the null
    // pointers cannot deliver, and old cursors could match records of the next arming.
    s.trace_seq = s.command_seq = s.sector_seq = s.timing_seq = 0;
    s.timing_cur = s.timing_waiting = s.timing_int1_next = s.timing_int1 = kNoRecord;
    // The timing window now starts at record 0; its probe counters are not ring records and stay.
    s.window_seq = 0;
}

// Copies the drive state into one record for display. It works without the rings; only trace_seq
// then stays at zero.
void cdrom_debug_snapshot(CdromDebugSnapshot *out)
{
    if (!out)
        return;
    *out = CdromDebugSnapshot{};
    out->trace_seq = s.trace_seq;
    out->index = cd.index_reg;
    out->status = cd.stat_reg;
    out->request = cd.request_reg;
    out->irq_enable = cd.irq_enable;
    out->irq_flag = cd.irq_flag;
    out->mode = cd.mode_reg;
    out->seek_min = cd.seek_min;
    out->seek_sec = cd.seek_sec;
    out->seek_sect = cd.seek_sect;
    out->pending_cmd = cd.pending_cmd;
    out->queued_cmd = cd.queued_cmd;
    out->queued_flag = uint8_t(cd.queued_flag);
    out->queued_count = uint8_t(cd.queued_count);
    out->has_disc = cdrom_has_disc();
    out->param_count = cd.param_count;
    out->response_read = cd.response_read;
    out->response_count = cd.response_count;
    out->fifo_pos = cd.data_pos;
    out->fifo_has_data = cd_fifo_has_data() ? 1 : 0;
    out->fifo_size = cd.data_size;
    out->reading = int32_t(cd.reading);
    out->read_min = cd.read_min;
    out->read_sec = cd.read_sec;
    out->read_sect = cd.read_sect;
    out->read_cmd = cd.read_cmd;
    out->filter_file = cd.filter_file;
    out->filter_channel = cd.filter_channel;
    out->muted = cd.muted;
    out->read_delay = cd.read_delay;
    // Absolute deadlines are reported as remaining cycles, with 0 for passed or unset ones;
    // read_delay above is copied as it stands.
    out->present_cycles = cycles_until(cd.present_due);
    out->pending_active = int32_t(cd.pending_active);
    out->pending_cycles = cd.pending_active ? cycles_until(cd.pending_due) : 0;
    out->pending_armed = int32_t(cd.pending_armed);
    out->speed_divisor = cd.speed_div;
    out->i_stat = i_stat;
    out->last_lba = cd.last_lba;
    out->last_size = cd.last_size;
    out->last_frame = cd.last_frame;
    out->last_mode = cd.last_mode_reg;
    out->last_raw = cd.last_raw_ok;
    out->int1_pended = cd.int1_pended;
    out->int1_lost = cd.int1_lost;
    out->ring_starved = cd.ring_starved;
    out->ring_dropped = cd.ring_dropped;
    out->accel_waits = cd.accel_waits;
    out->accel_wait_cycles = cd.accel_wait_cycles;
    out->dataready_waiting = cd.dataready_pending;
}

// Copies part of the last sector and returns the number of bytes written. info is optional and is
// filled even when nothing can be copied, so a caller can ask for the size first with a null dest.
int cdrom_debug_copy_last_sector(int offset, int length, uint8_t *dest, CdromLastSectorInfo *info)
{
    if (info) {
        *info = CdromLastSectorInfo{};
        info->fifo_has_data = cd_fifo_has_data() ? 1 : 0;
        info->fifo_pos = cd.data_pos;
        info->fifo_size = cd.data_size;
        info->last_lba = cd.last_lba;
        info->last_size = cd.last_size;
        info->last_frame = cd.last_frame;
        info->last_mode = cd.last_mode_reg;
        info->raw = cd.last_raw_ok;
    }
    if (!dest || cd.last_size <= 0 || offset < 0 || offset >= cd.last_size || length <= 0)
        return 0;
    // Trims the request to the end of the sector: offset 2000 and length 100 in a 2048-byte sector
    // yield 48 bytes.
    const int n = length < cd.last_size - offset ? length : cd.last_size - offset;
    std::memcpy(dest, cd.last_sector + offset, size_t(n));
    return n;
}

// Starts a new measuring window by moving its first record to the current end of the ring. Older
// records are kept and remain readable through cdrom_timing_record.
void cdrom_timing_reset()
{
    s.window_seq = s.timing_seq;
    s.window_cycle = cd_now();
    s.stream_starts = 0;
    std::memset(s.probe_count, 0, sizeof s.probe_count);
    std::memset(s.probe_cycles, 0, sizeof s.probe_cycles);
}

uint64_t cdrom_timing_total() { return s.timing_seq; }

// Copies record n, counted from the last reset or arming, and returns 1. It returns 0 for numbers
// not yet written or already overwritten.
int cdrom_timing_record(int64_t n, CdromTimingRecord *out)
{
    // The test n >= timing_seq comes first so the subtraction after it cannot wrap.
    if (n < 0 || !out || uint64_t(n) >= s.timing_seq || s.timing_seq - uint64_t(n) > kCdromTimingSize)
        return 0;
    const CdromTimingRecord *r = timing_at(uint64_t(n));
    if (!r)
        return 0;
    *out = *r;
    return 1;
}

// Summarises the current window as JSON members without enclosing braces. Sector figures come from
// the ring and so cover only records still held, while stream starts and probe counters cover the
// whole window.
void cdrom_timing_stats_json(char *buffer, int size)
{
    if (!buffer || size < 1)
        return;
    uint64_t data = 0, exact = 0, early = 0, late = 0, late_sum = 0, late_max = 0, bins[5] = {};
    uint64_t armed = 0, arm_sum = 0, arm_max = 0, exposed = 0, exp_sum = 0, exp_max = 0, over = 0;
    uint64_t pended = 0, lost = 0, refills = 0, earliest = kNoRecord, latest = 0;
    const uint64_t records = s.timing_seq - s.window_seq;
    // Starts at the oldest record still held if the window reaches further back. Comparing with
    // the ring size first keeps the unsigned subtraction from wrapping while the ring is not yet
    // full.
    const uint64_t first = s.timing_seq > kCdromTimingSize && s.timing_seq - kCdromTimingSize > s.window_seq
                               ? s.timing_seq - kCdromTimingSize
                               : s.window_seq;
    for (uint64_t n = first; n < s.timing_seq; ++n) {
        const CdromTimingRecord *r = timing_at(n);
        // Only records flagged as data sectors enter the sums below, so data_sectors can be
        // smaller than records.
        if (!r || !(r->flags & 0x01))
            continue;
        data++;
        if (r->actual == r->scheduled)
            exact++;
        else if (r->actual < r->scheduled)
            early++;
        else
            late++;
        // Early sectors are left out of the bins, and on-time ones land in bin 0 without adding to
        // the lateness sum.
        if (r->actual >= r->scheduled) {
            const uint64_t d = r->actual - r->scheduled;
            if (r->actual > r->scheduled)
                late_sum += d;
            late_max = d > late_max ? d : late_max;
            // Bins by cycles late: 0, 1 to 64, 65 to 1024, 1025 to 5000, and more. A sector 70
            // cycles late falls in the third.
            bins[d == 0 ? 0 : d <= 64 ? 1 : d <= 1024 ? 2 : d <= 5000 ? 3 : 4]++;
        }
        if (r->flags & 0x10) {
            const uint64_t d = r->int1_set - r->actual;
            armed++;
            arm_sum += d;
            arm_max = d > arm_max ? d : arm_max;
        }
        if (r->flags & 0x20) {
            const uint64_t d = r->int1_raised - r->actual;
            exposed++;
            exp_sum += d;
            exp_max = d > exp_max ? d : exp_max;
            // Counts sectors whose interrupt became visible later than one single-speed sector
            // period after delivery.
            over += d > uint64_t(kCdSingleSpeedPeriod) ? 1 : 0;
        }
        pended += (r->flags & 0x04) ? 1 : 0;
        lost += (r->flags & 0x08) ? 1 : 0;
        refills += (r->flags & 0x02) ? 1 : 0;
        earliest = r->scheduled < earliest ? r->scheduled : earliest;
        latest = r->actual > latest ? r->actual : latest;
    }
    uint64_t latency = 0;
    // Adds up the delays of all probe kinds, whether or not they overlapped in time.
    for (uint64_t c : s.probe_cycles)
        latency += c;
    // An empty group yields an average of 0 instead of a division by zero.
    auto avg = [](uint64_t sum, uint64_t n) { return static_cast<unsigned long long>(n ? sum / n : 0); };
    auto ull = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    std::snprintf(
        buffer, size_t(size),
        "\"stream_starts\":%llu,\"records\":%llu,\"dropped\":%llu,\"data_sectors\":%llu,\"schedule_exact\":%llu,"
        "\"schedule_early\":%llu,\"schedule_late\":%llu,\"late_cycles_avg\":%llu,\"late_cycles_max\":%llu,"
        "\"late_bins\":[%llu,%llu,%llu,%llu,%llu],\"irq_armed\":%llu,\"arm_delay_avg\":%llu,\"arm_delay_max\":%llu,"
        "\"intc_exposed\":%llu,\"exposure_delay_avg\":%llu,\"exposure_delay_max\":%llu,"
        "\"exposure_over_1x_sector\":%llu,\"pended\":%llu,\"lost\":%llu,\"dma_refills\":%llu,"
        "\"data_span_cycles\":%llu,\"window_cycles\":%llu,\"read_start_count\":%llu,\"read_start_cycles\":%llu,"
        "\"pause_count\":%llu,\"pause_cycles\":%llu,\"seek_count\":%llu,\"seek_cycles\":%llu,\"motor_count\":%llu,"
        "\"motor_cycles\":%llu,\"stop_count\":%llu,\"stop_cycles\":%llu,\"latency_upper_cycles\":%llu",
        ull(s.stream_starts), ull(records), ull(records >= kCdromTimingSize ? records - kCdromTimingSize : 0),
        ull(data), ull(exact), ull(early), ull(late), avg(late_sum, late), ull(late_max), ull(bins[0]), ull(bins[1]),
        ull(bins[2]), ull(bins[3]), ull(bins[4]), ull(armed), avg(arm_sum, armed), ull(arm_max), ull(exposed),
        avg(exp_sum, exposed), ull(exp_max), ull(over), ull(pended), ull(lost), ull(refills),
        ull(earliest == kNoRecord ? 0 : latest - earliest), ull(cd_now() - s.window_cycle),
        ull(s.probe_count[kProbeRead]), ull(s.probe_cycles[kProbeRead]), ull(s.probe_count[kProbePause]),
        ull(s.probe_cycles[kProbePause]), ull(s.probe_count[kProbeSeek]), ull(s.probe_cycles[kProbeSeek]),
        ull(s.probe_count[kProbeMotor]), ull(s.probe_cycles[kProbeMotor]), ull(s.probe_count[kProbeStop]),
        ull(s.probe_cycles[kProbeStop]), ull(latency));
}

// Kept in the drive state rather than in a ring, so it is available while unarmed.
uint32_t cdrom_get_dataready_fires() { return cd.dataready_fires; }

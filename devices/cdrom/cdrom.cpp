// cdrom: the drive's register file and command set, its power-on reset and the disc it mounts.
// The guest writes parameters and a command byte; the first response is set at once and a second
// one, where the command has it, is scheduled (cdrom_timing.cpp). A command written while a flag is
// still set waits in a one-deep queue until the acknowledge.
#include "devices/cdrom/cdrom.h"

#include <cstring>

#include "audio/spu.h"
#include "debug/rings.h"
#include "devices/cdrom/cdrom_internal.h"
#include "devices/cdrom/disc_drive.h"
#include "runtime/core/cycles.h"
#include "runtime/core/psx_abi.h"

// Turns guest accesses to the four drive registers into changes of one shared state, cd. A command
// byte reaches cd_exec_command directly or through the queue. run_command then picks a handler,
// which leaves its reply with cd_respond, raises a flag with cd_set_irq and, for slower commands,
// books a second response with cd_schedule_pending. The guest drains the reply through cdrom_read
// and clears the flag through acknowledge, which first lets pending work go on and then tries the
// queued command. cdrom_init must run before the first command, because -1 rather than 0 marks an
// unset position in cd.
CdState cd = {};

namespace {

const CdromAudioSink kSpuSink = {spu_cd_audio_push, spu_cd_audio_reset};

// Kept apart from cd because cdrom_init replaces the whole of cd with a fresh CdState; the chosen
// sink and the defaults marker have to outlive that.
struct CdromModule {
    const CdromAudioSink *sink; // where CD audio goes; null = the SPU
    bool defaults_set;          // the values cdrom_init keeps have their start values
};

CdromModule s_mod = {nullptr, false};

const CdromAudioSink &sink() { return s_mod.sink ? *s_mod.sink : kSpuSink; }

constexpr uint32_t kBase = 0x1F801800u;

// Each tens step is 16 in BCD but 10 in binary, so 6 is taken off per ten: 0x59 is 89, minus 5 * 6
// gives 59.
inline int32_t bcd_to_bin(uint8_t b) { return b - (b >> 4) * 6; }

// Looks at the low digit only; cmd_setloc limits the high digit with its own range comparisons.
bool bcd_valid(uint8_t b) { return (b & 0x0F) <= 9; }

} // namespace

// Runs its body once until cdrom_reset clears the marker, so later calls don't overwrite a speed
// or volume set in the meantime. A zeroed cd would not do as a start: the divisors and volumes
// would all be 0.
void cd_ensure_defaults()
{
    if (s_mod.defaults_set)
        return;
    s_mod.defaults_set = true;
    cd.instant_rate = 32;
    cd.game_speed_div = 1;
    cd.speed_div = 1;
    // Entries 0 and 3 carry the level and the two between them are 0, so the start matrix has no
    // cross terms.
    const uint8_t identity[4] = {0x80, 0, 0, 0x80};
    std::memcpy(cd.pending_vol, identity, 4);
    std::memcpy(cd.decode_vol, identity, 4);
}

namespace {

void respond1(uint8_t a, uint8_t irq)
{
    cd_respond(&a, 1);
    cd_set_irq(irq);
}

void respond2(uint8_t a, uint8_t b, uint8_t irq)
{
    const uint8_t r[2] = {a, b};
    cd_respond(r, 2);
    cd_set_irq(irq);
}

void error_no_disc() { respond1(cd.stat_reg | kStatError, kInt5); }

// Stops everything that plays or streams and empties the SPU's CD input.
void stop_all()
{
    cd_stop_read_stream();
    cd_stop_cdda();
    cd_reset_xa();
    cd_audio_reset();
}

// GetID's last four bytes name the licence region; the disc's licence text at sector 4 tells it.
void derive_region()
{
    // Set first, so that a missing disc, an unreadable sector or a text with neither word still
    // leaves a valid region.
    std::memcpy(cd.id_region, "SCEA", 4);
    uint8_t user[kCdUserBytes];
    if (!cd.iso || !iso_read_sector(cd.iso, 4, user, sizeof user))
        return;
    const char *text = reinterpret_cast<const char *>(user);
    // The sector is not a terminated string, so the search compares raw bytes and stops where the
    // word would no longer fit in the buffer.
    auto has = [&](const char *word) {
        const size_t n = std::strlen(word);
        for (size_t i = 0; i + n <= sizeof user; ++i)
            if (std::memcmp(text + i, word, n) == 0)
                return true;
        return false;
    };
    // The order decides when both words occur: "Euro" wins over "Inc.".
    if (has("Euro"))
        std::memcpy(cd.id_region, "SCEE", 4);
    else if (has("Inc."))
        std::memcpy(cd.id_region, "SCEI", 4);
}

void cmd_getstat()
{
    cd.stat_reg |= cd_disc_present() ? kStatMotor : kStatShellOpen;
    // The reply goes out before the latch is handled, so the first GetStat after the lid closes
    // still reports a shell-open bit that was set; the next one no longer does.
    respond1(cd.stat_reg, kInt3);
    if (!cd.lid_open && cd.shell_latch) {
        cd.shell_latch = 0;
        cd.stat_reg &= uint8_t(~kStatShellOpen);
    }
}

void cmd_setloc()
{
    // With fewer than three parameters the command is still acknowledged, but the old target
    // stays.
    if (cd.param_count < 3) {
        respond1(cd.stat_reg, kInt3);
        return;
    }
    const uint8_t m = cd.param_fifo[0], s = cd.param_fifo[1], f = cd.param_fifo[2];
    if (!bcd_valid(m) || !bcd_valid(s) || !bcd_valid(f) || m > 0x99 || s > 0x59 || f > 0x74) {
        respond2(cd.stat_reg | kStatError, 0x10, kInt5);
        return;
    }
    // Must be read before the seek fields are overwritten, as it is the fallback starting point
    // for the distance below.
    const int32_t prev_target = cd_msf_to_lba(cd.seek_min, cd.seek_sec, cd.seek_sect);
    cd.seek_min = uint8_t(bcd_to_bin(m));
    cd.seek_sec = uint8_t(bcd_to_bin(s));
    cd.seek_sect = uint8_t(bcd_to_bin(f));
    const int32_t lba = cd_msf_to_lba(cd.seek_min, cd.seek_sec, cd.seek_sect);
    // Distance counts from the last sector read, or from the previous target when none was read
    // yet (last_lba is -1). From 100 to 116 is 16 sectors and counts as near; 117 is far, and
    // cmd_seek then picks the long delay.
    const int32_t from = cd.last_lba >= 0 ? cd.last_lba : prev_target;
    const int32_t dist = lba > from ? lba - from : from - lba;
    cd.setloc_lba = lba;
    cd.setloc_pending = 1;
    cd.setloc_seek_far = dist > 16 ? 1 : 0;
    cd_warm_route_match(lba);
    respond1(cd.stat_reg, kInt3);
}

void cmd_play()
{
    if (!cd_disc_present()) {
        error_no_disc();
        return;
    }
    const int count = iso_cdda_track_count(cd.iso);
    // A missing parameter and track 0 mean the same: play from the Setloc position instead of from
    // a track's start.
    const uint8_t given = cd.param_count >= 1 ? cd.param_fifo[0] : 0;
    if (given != 0) {
        const int track = bcd_to_bin(given);
        if (track > count || !iso_cdda_track_is_audio(cd.iso, track)) {
            respond2(cd.stat_reg | kStatError, 0x10, kInt5);
            return;
        }
        cd_start_cdda(track, int32_t(iso_cdda_track_start_lba(cd.iso, track)));
    } else {
        int32_t lba = cd.setloc_lba;
        // Without a Setloc since reset, the zeroed seek fields give 00:00:00, which is LBA -150,
        // so the position is raised to 0.
        if (lba == -1) {
            lba = cd_msf_to_lba(cd.seek_min, cd.seek_sec, cd.seek_sect);
            if (lba < 0)
                lba = 0;
        }
        // The last track whose pregap begins at or before the position wins, so a position inside
        // a pregap belongs to the track that follows it. 0 means that no track matched.
        int track = 0;
        for (int t = 1; t <= count; ++t)
            if (int64_t(iso_cdda_track_pregap_lba(cd.iso, t)) <= lba)
                track = t;
        if (count <= 0 || track == 0)
            cd_stop_read_stream();
        else
            cd_start_cdda(track, lba);
    }
    // The mask drops bits 7, 6, 5 and 1 before bits 7 and 1 are set, so reading and seeking end in
    // the status: 0x22 becomes 0x82.
    cd.stat_reg = uint8_t((cd.stat_reg & 0x1D) | 0x82);
    respond1(cd.stat_reg, kInt3);
}

void cmd_read(uint8_t cmd)
{
    if (!cd_disc_present()) {
        error_no_disc();
        return;
    }
    const int32_t target = cd_msf_to_lba(cd.seek_min, cd.seek_sec, cd.seek_sect);
    // A repeated read command must not restart a stream that is already where the guest wants it.
    // It restarts only when nothing is being read or a pending Setloc points to another sector
    // than the current read position.
    const bool keep = cd.reading && (!cd.setloc_pending || target == cd_read_lba());
    if (!keep)
        cd_start_read_stream(cmd);
    respond1(cd.stat_reg, kInt3);
}

void cmd_motor_on()
{
    if (cd.stat_reg & kStatMotor) {
        respond2(cd.stat_reg | kStatError, 0x20, kInt5);
        return;
    }
    respond1(cd.stat_reg, kInt3);
    const int32_t d = cd_scaled(30000);
    cd_schedule_pending(0x07, d);
    cd_timing_probe(kProbeMotor, d);
}

void cmd_stop()
{
    stop_all();
    // Clears the three activity bits 5 to 7 and keeps the rest, so the motor bit is still in this
    // first reply.
    cd.stat_reg &= 0x1F;
    respond1(cd.stat_reg, kInt3);
    const int32_t d = cd_scaled(30000);
    cd_schedule_pending(0x08, d);
    cd_timing_probe(kProbeStop, d);
}

// Cycles until the second response of Pause: a short fixed time when idle, otherwise one that
// grows with the disc position and doubles at single speed. LBA 4500 gives 42596 + 1124584 =
// 1167180 at double speed and 2334360 at single.
int32_t pause_delay()
{
    int32_t lba;
    if (cd.reading)
        lba = cd_read_lba();
    else if (cd.stat_reg & (kStatRead | kStatPlay))
        lba = cd.last_lba;
    else
        return 5000;
    // The product is formed in 64 bits, since 32 would overflow from about LBA 50,400 on.
    const int64_t base = int64_t(lba > 0 ? lba : 0) * 42596 / 4500 + 1124584;
    const int64_t d = (cd.mode_reg & kModeDouble) ? base : base * 2;
    return d > 0x7FFFFFFF ? 0x7FFFFFFF : int32_t(d);
}

void cmd_pause()
{
    // Has to come before stop_all, which clears the reading and play state that pause_delay looks
    // at; afterwards an active drive would look idle.
    const int32_t d = pause_delay();
    stop_all();
    cd.stat_reg &= 0x5F;
    respond1(cd.stat_reg, kInt3);
    cd_schedule_pending(0x09, d);
    cd_timing_probe(kProbePause, d);
}

void cmd_init()
{
    stop_all();
    // Assigned rather than masked, so error and activity bits from before are gone.
    cd.stat_reg = cd_disc_present() ? kStatMotor : kStatShellOpen;
    respond1(cd.stat_reg, kInt3);
    cd_schedule_pending(0x0A, 131072);
}

void cmd_seek(uint8_t cmd)
{
    if (!cd_disc_present()) {
        respond1(cd.stat_reg | 0x05, kInt5);
        return;
    }
    stop_all();
    // The read position moves to the target at once, so cd_read_lba already reports it while the
    // second response is still pending.
    cd.read_min = cd.seek_min;
    cd.read_sec = cd.seek_sec;
    cd.read_sect = cd.seek_sect;
    cd.stat_reg = uint8_t((cd.stat_reg & 0x3F) | kStatSeek);
    respond1(cd.stat_reg, kInt3);
    // The near or far choice was made by the last valid Setloc, not by comparing positions here.
    const int32_t d = cd_scaled(cd.setloc_seek_far ? 1806336 : 2048);
    cd_schedule_pending(cmd, d);
    cd_timing_probe(kProbeSeek, d);
}

void cmd_getlocl()
{
    // Falls back to the read position until a sector has been read. A raw mode of 0 is reported as
    // 2 below.
    int32_t lba = cd.last_lba >= 0 ? cd.last_lba : cd_read_lba();
    if (lba < 0)
        lba = 0;
    uint8_t m, s, f;
    cd_lba_to_msf(lba, &m, &s, &f);
    const uint8_t r[8] = {cd_bcd(m),    cd_bcd(s),       cd_bcd(f),        uint8_t(cd.last_raw_mode ? cd.last_raw_mode : 2),
                          cd.last_file, cd.last_channel, cd.last_submode,  cd.last_coding};
    cd_respond(r, 8);
    cd_set_irq(kInt3);
}

void cmd_getlocp()
{
    // Outside CD audio the reply assumes track 1 starting at LBA 0, so relative and absolute
    // positions come from the same sector.
    int32_t track = 1, lba, start = 0;
    if (cd.cdda_playing) {
        track = cd.cdda_track;
        lba = cd.cdda_lba;
        start = int32_t(iso_cdda_track_start_lba(cd.iso, track));
    } else {
        lba = cd_read_lba();
    }
    // Inside a pregap the position lies before the track's start, and the relative time is held at
    // 0 instead of counting down.
    int32_t rel = lba - start;
    if (rel < 0)
        rel = 0;
    uint8_t rm, rs, rf, am, as, af;
    // cd_lba_to_msf adds 150 itself, so it is taken off first for a relative time: 75 sectors into
    // the track gives 00:01:00, not 00:03:00.
    cd_lba_to_msf(rel - 150, &rm, &rs, &rf);
    cd_lba_to_msf(lba < -150 ? -150 : lba, &am, &as, &af);
    const uint8_t r[8] = {cd_bcd(track), 0x01, cd_bcd(rm), cd_bcd(rs), cd_bcd(rf), cd_bcd(am), cd_bcd(as), cd_bcd(af)};
    cd_respond(r, 8);
    cd_set_irq(kInt3);
}

void cmd_gettn()
{
    int last = cd.iso ? iso_cdda_track_count(cd.iso) : 1;
    if (last < 1)
        last = 1;
    const uint8_t r[3] = {cd.stat_reg, 0x01, cd_bcd(last)};
    cd_respond(r, 3);
    cd_set_irq(kInt3);
}

void cmd_gettd()
{
    if (!cd_disc_present()) {
        respond2(cd.stat_reg | kStatError, 0x80, kInt5);
        return;
    }
    const uint8_t t = cd.param_count >= 1 ? cd.param_fifo[0] : 0;
    int64_t lba;
    // Track 0 and 0xAA both ask for the end of the disc, answered with its sector count.
    if (t == 0 || t == 0xAA)
        lba = iso_cdda_sector_count(cd.iso);
    else
        lba = iso_cdda_track_start_lba(cd.iso, bcd_to_bin(t));
    // Disc time runs 150 sectors ahead of the LBA, so LBA 0 is answered as 00:02. The reply has
    // minutes and seconds only; leftover frames are dropped.
    const int64_t abs = lba + 150;
    const int32_t a = abs < 0 ? 0 : int32_t(abs);
    const uint8_t r[3] = {cd.stat_reg, cd_bcd(a / 4500), cd_bcd((a % 4500) / 75)};
    cd_respond(r, 3);
    cd_set_irq(kInt3);
}

void cmd_test()
{
    if (cd.param_count >= 1 && cd.param_fifo[0] == 0x20) {
        const uint8_t r[4] = {0x94, 0x09, 0x19, 0xC0};
        cd_respond(r, 4);
        cd_set_irq(kInt3);
        return;
    }
    respond1(cd.stat_reg, kInt3);
}

void run_command(uint8_t cmd)
{
    switch (cmd) {
    case 0x01: cmd_getstat(); break;
    case 0x02: cmd_setloc(); break;
    case 0x03: cmd_play(); break;
    case 0x06:
    // Both read commands share the handler, which passes the byte on so that the stream knows
    // which one started it.
    case 0x1B: cmd_read(cmd); break;
    case 0x07: cmd_motor_on(); break;
    case 0x08: cmd_stop(); break;
    case 0x09: cmd_pause(); break;
    case 0x0A: cmd_init(); break;
    case 0x0B:
        cd.muted = 1;
        respond1(cd.stat_reg, kInt3);
        break;
    case 0x0C:
        cd.muted = 0;
        respond1(cd.stat_reg, kInt3);
        break;
    case 0x0D:
        if (cd.param_count >= 2) {
            cd.filter_file = cd.param_fifo[0];
            cd.filter_channel = cd.param_fifo[1];
            cd_reset_xa();
        }
        respond1(cd.stat_reg, kInt3);
        break;
    case 0x0E:
        if (cd.param_count >= 1) {
            cd.mode_reg = cd.param_fifo[0];
            // Turning XA off also drops decoder state and audio already handed to the sink, so
            // nothing of the old stream plays on.
            if (!(cd.mode_reg & kModeXaAdpcm)) {
                cd_reset_xa();
                cd_audio_reset();
            }
        }
        respond1(cd.stat_reg, kInt3);
        break;
    case 0x0F: {
        const uint8_t r[5] = {cd.stat_reg, cd.mode_reg, 0x00, cd.filter_file, cd.filter_channel};
        cd_respond(r, 5);
        cd_set_irq(kInt3);
        break;
    }
    case 0x10: cmd_getlocl(); break;
    case 0x11: cmd_getlocp(); break;
    case 0x13: cmd_gettn(); break;
    case 0x14: cmd_gettd(); break;
    case 0x15:
    case 0x16: cmd_seek(cmd); break;
    case 0x19: cmd_test(); break;
    case 0x1A:
        respond1(cd.stat_reg, kInt3);
        cd_schedule_pending(0x1A, 33868);
        break;
    case 0x1E:
        respond1(cd.stat_reg, kInt3);
        cd_schedule_pending(0x1E, 30000000);
        break;
    default: respond1(cd.stat_reg | kStatError, kInt5); break;
    }
}

void queue_command(uint8_t cmd)
{
    // Parameters are copied and the FIFO emptied, so the guest can write the next command's bytes
    // without disturbing the waiting one. A further command written before the acknowledge
    // replaces the one stored here.
    cd.queued_cmd = cmd;
    const int n = cd.param_count < kCdFifoBytes ? cd.param_count : kCdFifoBytes;
    std::memcpy(cd.queued_params, cd.param_fifo, size_t(n));
    cd.queued_count = uint32_t(n);
    cd.queued_flag = 1;
    cd.param_count = 0;
    trace_cdrom(81, 0, cmd, 0);
    record_command_history(81, cmd, cd.queued_params, n);
    cd_bisect_cmd_log("QUEUE", cmd, cd.queued_params, n);
}

void acknowledge(uint8_t value)
{
    const uint8_t old = cd.irq_flag;
    // Each 1 in bits 0 to 4 clears that flag bit, and bits 5 to 7 are never cleared here: flag 3
    // with value 0x07 becomes 0, with value 0x01 it becomes 2.
    cd.irq_flag &= uint8_t(~value | 0xE0);
    if ((old & 0x1F) && !(cd.irq_flag & 0x1F)) {
        cd.latched = 0;
        cd_present_lid_open_irq_if_ready();
    }
    if (value & 0x40)
        cd.param_count = 0;
    // A data-ready interrupt that was held back without a due time gets one now, 500 cycles on,
    // instead of firing within the acknowledge itself.
    if (cd.dataready_pending && cd.dataready_due == 0)
        cd.dataready_due = cd_now() + 500;
    // The order matters: if pending work raises a flag again, cd_run_queued sees it and leaves the
    // queued command for the next acknowledge.
    cd_process_pending();
    cd_run_queued();
}

// Lets the device scheduler see an event a register write created sooner than its deadline.
void pull_deadline()
{
    psx_devices_deadlines_changed();
    if (!psx_in_device_service)
        psx_devices_recompute_deadline();
}

} // namespace

// ---- Shared helpers ----

uint64_t cd_now() { return psx_cycle_count; }

bool cd_disc_present() { return cd.iso != nullptr && !cd.lid_open; }

// Two BCD digits: 42 gives 0x42. Negative values become 0, and values from 100 on wrap, so 100
// gives 0x00.
uint8_t cd_bcd(int32_t v)
{
    if (v < 0)
        v = 0;
    v %= 100;
    return uint8_t((v / 10) * 16 + v % 10);
}

// 75 sectors a second and 4500 a minute, with LBA 0 at 00:02:00: 2 * 75 - 150 = 0. Takes binary
// values, so BCD has to be converted first.
int32_t cd_msf_to_lba(int32_t m, int32_t s, int32_t f) { return m * 4500 + s * 75 + f - 150; }

void cd_lba_to_msf(int32_t lba, uint8_t *m, uint8_t *s, uint8_t *f)
{
    int32_t a = lba + 150;
    if (a < 0)
        a = 0;
    *m = uint8_t(a / 4500);
    *s = uint8_t((a % 4500) / 75);
    *f = uint8_t(a % 75);
}

int32_t cd_read_lba() { return cd_msf_to_lba(cd.read_min, cd.read_sec, cd.read_sect); }

// Replaces any reply still unread and rewinds the cursor; bytes beyond the FIFO size are cut off.
void cd_respond(const uint8_t *bytes, int n)
{
    if (n > kCdFifoBytes)
        n = kCdFifoBytes;
    std::memcpy(cd.response_fifo, bytes, size_t(n));
    cd.response_read = 0;
    cd.response_count = n;
}

void cd_audio_reset() { sink().reset(); }

void cd_audio_push(const int16_t *frames, int count) { sink().push(frames, count); }

// Leaves stat_reg and the sector ring alone, so a command that ends a read has to mask the status
// bits itself. cd_stop_cdda, by contrast, clears its own play bit.
void cd_stop_read_stream()
{
    cd.reading = 0;
    cd.read_cmd = 0;
    cd.read_delay = 0;
    cd.timing_due = 0;
    cd.dataready_pending = 0;
    cd.dataready_due = 0;
}

void cd_stop_cdda()
{
    cd.cdda_playing = 0;
    cd.cdda_track = 0;
    cd.cdda_delay = 0;
    cd.cdda_end_pending = 0;
    cd.stat_reg &= uint8_t(~kStatPlay);
}

// ADPCM decoding builds on earlier samples, so the history is zeroed to keep one stream from
// colouring the next.
void cd_reset_xa()
{
    std::memset(cd.xa_hist, 0, sizeof cd.xa_hist);
    cd.xa_file = cd.xa_channel = cd.xa_coding = 0xFF;
    cd.xa_active = 0;
}

void cd_clear_sector_state()
{
    cd.data_size = cd.data_pos = 0;
    for (CdRingSlot &slot : cd.ring)
        slot.size = slot.consumed = 0;
    // Drops the data request bit too, so the guest must ask again before the data port delivers
    // anything.
    cd.request_reg &= 0x7F;
    cd.ring_read = cd.ring_write = 0;
}

// Takes over the reader without closing the one before it; the caller does that first, as
// cdrom_init does. A null reader means no disc.
void cd_mount(PS1::ISOReader *reader)
{
    cd.iso = reader;
    derive_region();
}

void cd_exec_command(uint8_t cmd)
{
    cd.last_command_cycle = cd_now();
    cd.any_command = 1;
    trace_cdrom(67, 0, cmd, 0);
    event_ring_record_aux(9, 17, cmd);
    // A new command cancels the second response still owed by the previous one. This comes before
    // run_command, which may book a response of its own.
    if (cd.pending_active) {
        trace_cdrom(88, 0, cd.pending_cmd, 0);
        cd.pending_active = cd.pending_armed = 0;
        cd.pending_due = 0;
    }
    // Copied for the history records, since the FIFO's count is reset before they are written.
    uint8_t params[kCdFifoBytes];
    const int n = cd.param_count < kCdFifoBytes ? cd.param_count : kCdFifoBytes;
    std::memcpy(params, cd.param_fifo, size_t(n));
    cd.response_read = cd.response_count = 0;
    run_command(cmd);
    cd.param_count = 0;
    cd_present_irq();
    if (cd.irq_flag && !cd_irq_has_enabled_bit(cd.irq_flag))
        trace_cdrom(102, 0, cd.irq_flag, 0);
    record_command_history(67, cmd, params, n);
    cd_bisect_cmd_log("ISSUE", cmd, params, n);
}

void cd_run_queued()
{
    // The whole flag must be 0, the same condition under which cdrom_write runs a command
    // directly.
    if (!cd.queued_flag || cd.irq_flag != 0)
        return;
    const uint8_t cmd = cd.queued_cmd;
    std::memcpy(cd.param_fifo, cd.queued_params, cd.queued_count);
    cd.param_count = int32_t(cd.queued_count);
    // Cleared before the command runs, so the status register no longer shows busy and the slot is
    // free again.
    cd.queued_flag = 0;
    cd.queued_count = 0;
    cd_exec_command(cmd);
}

// ---- Public interface ----

void cdrom_set_audio_sink(const CdromAudioSink *sink) { s_mod.sink = sink; }

void cdrom_init(const char *disc_path)
{
    cd_ensure_defaults();
    // What the reset keeps.
    const int32_t instant_rate = cd.instant_rate, game_speed = cd.game_speed_div;
    uint8_t pending_vol[4], decode_vol[4];
    std::memcpy(pending_vol, cd.pending_vol, 4);
    std::memcpy(decode_vol, cd.decode_vol, 4);
    PS1::ISOReader *reader = cd.iso;

    // Wipes everything, including the reader handle, which is why that was saved above; otherwise
    // an open disc would be lost without being closed.
    cd = CdState{};
    cd.iso = reader;
    cd.instant_rate = instant_rate;
    cd.game_speed_div = game_speed;
    std::memcpy(cd.pending_vol, pending_vol, 4);
    std::memcpy(cd.decode_vol, decode_vol, 4);
    cd.speed_div = 1;
    cd.irq_enable = 0x1F;
    // -1 because 0 is a real sector: cmd_setloc, cmd_getlocl and cmd_play test for it to choose
    // their fallback.
    cd.last_lba = -1;
    cd.setloc_lba = -1;
    cd_reset_xa();
    cd_audio_reset();
    cd_accel_reset();
    if (disc_path) {
        iso_close(cd.iso);
        cd.iso = nullptr;
        cd_mount(iso_open(disc_path));
    } else if (cd.iso) {
        derive_region();
    }
    // Set after mounting, so a failed open shows as an open shell.
    cd.stat_reg = cd.iso ? kStatMotor : kStatShellOpen;
    cd_debug_reset();
    trace_cdrom(78, 0, cd.iso ? 1 : 0, 0);
}

void cdrom_reset()
{
    iso_close(cd.iso);
    cd.iso = nullptr;
    // Must precede cdrom_init, which would otherwise carry the current rate, game speed and
    // volumes over as values to keep.
    s_mod.defaults_set = false;
    cd_roster_reset();
    cdrom_init(nullptr);
    cd_accel_clear_all();
    cd_debug_reset_all();
}

int cdrom_has_disc() { return cd_disc_present() ? 1 : 0; }

uint32_t cdrom_mounted_sector_count() { return cd.iso ? iso_sector_count(cd.iso) : 0; }

int cdrom_mounted_track_count() { return cd.iso ? iso_track_count(cd.iso) : 0; }

int32_t cdrom_get_setloc_lba() { return cd.setloc_lba; }

int32_t cdrom_get_delivered_lba() { return cd.last_lba; }

uint32_t cdrom_read(uint32_t addr)
{
    uint32_t v = 0;
    switch (addr) {
    case kBase: {
        v = cd.index_reg;
        // An idle drive with bank 0 selected reads 0x18: parameter FIFO empty and with room. A
        // queued command adds 0x80.
        if (cd.param_count == 0)
            v |= 0x08;
        if (cd.param_count < kCdFifoBytes)
            v |= 0x10;
        if (cd.response_read < cd.response_count)
            v |= 0x20;
        if (cd.request_reg & 0x80) {
            if (cd_fifo_has_data())
                v |= 0x40;
            else
                cd_note_starvation();
        }
        if (cd.queued_flag)
            v |= 0x80;
        break;
    }
    case kBase + 1:
        // Reading consumes a byte; once the reply is used up, the port returns 0.
        if (cd.response_read < cd.response_count)
            v = cd.response_fifo[cd.response_read++];
        break;
    case kBase + 2:
        if ((cd.request_reg & 0x80) && cd_fifo_has_data())
            v = cd.data_fifo[cd.data_pos++];
        else if (cd.request_reg & 0x80)
            cd_note_starvation();
        break;
    case kBase + 3:
        // Odd banks show the flag with the top three bits set, so flag 3 reads 0xE3; even banks
        // show the enable mask alone.
        v = (cd.index_reg & 1) ? (cd.irq_flag | 0xE0u) : cd.irq_enable;
        break;
    default:
        break;
    }
    trace_cdrom(82, int32_t(addr), int32_t(v), 1);
    return v;
}

void cdrom_write(uint32_t addr, uint32_t value)
{
    const uint8_t v = uint8_t(value);
    trace_cdrom(87, int32_t(addr), v, 1);
    const uint8_t bank = cd.index_reg;
    switch (addr) {
    case kBase:
        // Returns early because selecting a bank creates no event, so the deadline need not be
        // recomputed.
        cd.index_reg = v & 3;
        return;
    case kBase + 1:
        if (bank == 0) {
            if (cd.irq_flag == 0)
                cd_exec_command(v);
            else
                queue_command(v);
        } else if (bank == 3) {
            cd.pending_vol[3] = v;
        }
        break;
    case kBase + 2:
        if (bank == 0) {
            // Parameters beyond the FIFO size are dropped.
            if (cd.param_count < kCdFifoBytes)
                cd.param_fifo[cd.param_count++] = v;
        } else if (bank == 1) {
            cd.irq_enable = v & 0x1F;
        } else if (bank == 2) {
            cd.pending_vol[0] = v;
        } else {
            cd.pending_vol[2] = v;
        }
        break;
    case kBase + 3:
        if (bank == 0) {
            // Bit 7 set loads sector data for the data port and DMA; bit 7 clear empties the data
            // FIFO, abandoning what is left of the sector.
            cd.request_reg = v;
            if (v & 0x80)
                cd_load_data_fifo(true);
            else
                cd.data_size = cd.data_pos = 0;
        } else if (bank == 1) {
            acknowledge(v);
        } else if (bank == 2) {
            cd.pending_vol[1] = v;
        } else if (v & 0x20) {
            // The four volume bytes arrive in separate writes, so they collect in pending_vol and
            // take effect together here, when bit 5 is set.
            std::memcpy(cd.decode_vol, cd.pending_vol, 4);
        }
        break;
    default:
        return;
    }
    pull_deadline();
}

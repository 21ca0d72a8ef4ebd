// cdrom_stream: what the guest receives from the disc. Data sectors go through the 8-slot ring and
// the data FIFO to the CPU or DMA channel 3; real-time XA audio sectors are decoded, resampled to
// 44,100 Hz and pushed to the SPU's CD input; CD-DA tracks play sector by sector into the same input.
#include "devices/cdrom/cdrom.h"

#include <cstdio>
#include <cstring>

#include "audio/audio_trace.h"
#include "debug/debug_server.h"
#include "debug/rings.h"
#include "devices/cdrom/cdrom_internal.h"
#include "devices/cdrom/cdrom_xa.h"
#include "devices/cdrom/disc_drive.h"
#include "runtime/core/dma.h"
#include "runtime/core/interrupts.h"

namespace {

// Sectors enter through cd_read_sector_at, which reads one into s_buf and then decodes it as XA
// audio, stores it in the ring or keeps it from the guest. Stored sectors advance ring_write,
// while the FIFO loaders copy the slot at ring_read, an index this code reads but does not move.
// The DMA functions then drain the FIFO a word at a time. cd_start_read_stream and cd_start_cdda
// each stop the other kind of playback before arming their own delay. End-of-audio INT4s are left
// as pending flags when they cannot be raised at once.
constexpr int kCddaFrames = 588;

// Submode bits.
constexpr uint8_t kSubAudio = 0x04, kSubRealTime = 0x40, kSubEof = 0x80;

// user is filled for each sector, with zeros when nothing can be read. raw has meaning only while
// raw_ok is set, and the four subheader bytes stay 0 unless mode is 2.
struct SectorRead {
    uint8_t raw[kCdRawBytes];
    uint8_t user[kCdUserBytes];
    bool raw_ok;
    uint8_t mode;
    uint8_t file, channel, submode, coding;
};

// Work buffers of one sector. Guest code may run on fiber stacks of modest size, so they are not on
// the stack; the drive runs on the main thread only.
struct StreamBuffers {
    SectorRead sec;                           // the sector being read
    // CD-DA playback borrows this buffer for its frames too, so it must hold at least 1,176
    // samples (588 stereo frames).
    int16_t decoded[2 * kXaMonoSamples];      // XA samples before resampling
    int16_t out[2 * kXaMaxOutputFrames];      // XA frames at 44,100 Hz
    uint8_t cdda[kCdRawBytes];                // one CD-DA sector
};

StreamBuffers s_buf;

bool is_identity(const uint8_t *v) { return v[0] == 0x80 && v[1] == 0 && v[2] == 0 && v[3] == 0x80; }

inline int16_t clamp16(int32_t v) { return int16_t(v < -32768 ? -32768 : (v > 32767 ? 32767 : v)); }

// Reports runs of more than 63 silent frames to the audio trace.
void report_silence(const int16_t *frames, int count, int32_t lba, bool resampled)
{
    int run_start = -1;
    // The loop runs one step past the last frame, where silent is forced false, so a run that
    // reaches the end is still reported.
    for (int i = 0; i <= count; ++i) {
        const bool silent = i < count && frames[2 * i] == 0 && frames[2 * i + 1] == 0;
        if (silent) {
            if (run_start < 0)
                run_start = i;
            continue;
        }
        if (run_start >= 0 && i - run_start > 63) {
            // The length is capped at 14 bits because the start index is packed from bit 14 and
            // the resampled mark sits at bit 28. A run of 100 frames from frame 32 gives 100 | 32
            // << 14 = 524388.
            const uint32_t len = uint32_t(i - run_start) > 16383 ? 16383 : uint32_t(i - run_start);
            audio_trace_event(9, lba, len | (uint32_t(run_start) << 14) | (resampled ? 1u << 28 : 0));
        }
        run_start = -1;
    }
}

void decode_xa(const SectorRead &sec, int32_t lba)
{
    // ADPCM predicts each sample from earlier ones, so the history carries over between sectors of
    // one stream. It is cleared when file, channel or coding changes, or the new stream would
    // start from the old one's samples.
    if (!cd.xa_active || cd.xa_file != sec.file || cd.xa_channel != sec.channel || cd.xa_coding != sec.coding) {
        std::memset(cd.xa_hist, 0, sizeof cd.xa_hist);
        cd.xa_file = sec.file;
        cd.xa_channel = sec.channel;
        cd.xa_coding = sec.coding;
    }
    cd.xa_active = 1;
    int16_t *decoded = s_buf.decoded;
    int16_t *out = s_buf.out;
    const bool stereo = sec.coding & 0x01;
    const int rate = (sec.coding & 0x04) ? 18900 : 37800;
    // The audio data starts at byte 24 of the raw sector, after 12 sync, 4 header and 8 subheader
    // bytes.
    const int n = cdrom_xa_decode(sec.raw + 24, stereo, cd.xa_hist, decoded);
    report_silence(decoded, n, lba, false);
    const int m = cdrom_xa_resample(decoded, n, rate, out, kXaMaxOutputFrames);
    cd_mix_volume(out, m);
    cd_audio_push(out, m);
    trace_cdrom(65, 0, int32_t((uint32_t(sec.channel) << 16) | (uint32_t(sec.file) << 24) | (uint32_t(sec.coding) << 8) |
                               (uint32_t(m / 32) & 0xFF)),
                0);
    report_silence(out, m, lba, true);
}

void end_of_file(const SectorRead &sec)
{
    // With the filter on, the end mark of another file or channel must not end the stream the
    // guest is listening to.
    const bool filter_on = cd.mode_reg & kModeXaFilter;
    if (filter_on && (sec.file != cd.filter_file || sec.channel != cd.filter_channel))
        return;
    // The INT4 is only noted here; auto-pause stops the reading without waiting for it.
    cd.xa_end_pending = 1;
    if (cd.mode_reg & kModeAutoPause)
        cd_stop_read_stream();
}

int32_t place_in_ring(const SectorRead &sec, int32_t m, int32_t s, int32_t f)
{
    // ring_write names the slot written last, so it moves on before the copy and wraps from 7 to
    // 0. A slot that still holds unread data is overwritten and counted as dropped.
    const int32_t slot_index = (cd.ring_write + 1) % kCdRingSlots;
    CdRingSlot &slot = cd.ring[slot_index];
    if (slot.size > 0 && slot.consumed < slot.size)
        cd.ring_dropped++;
    std::memset(slot.data, 0, sizeof slot.data);
    // Raw size skips the 12 sync bytes: 2352 - 12 = 2340.
    if ((cd.mode_reg & kModeRawSize) && sec.raw_ok) {
        std::memcpy(slot.data, sec.raw + 12, kCdSectorBytes);
        slot.size = kCdSectorBytes;
    } else if (cd.mode_reg & kModeRawSize) {
        // Without a raw image the header is rebuilt from the position in BCD plus a mode byte of
        // 2. Bytes 4 to 11, the subheader, stay zero from the memset, and user data follows at 12,
        // giving 2,060 bytes.
        slot.data[0] = cd_bcd(m);
        slot.data[1] = cd_bcd(s);
        slot.data[2] = cd_bcd(f);
        slot.data[3] = 0x02;
        std::memcpy(slot.data + 12, sec.user, kCdUserBytes);
        slot.size = kCdUserBytes + 12;
    } else {
        std::memcpy(slot.data, sec.user, kCdUserBytes);
        slot.size = kCdUserBytes;
    }
    slot.consumed = 0;
    cd.ring_write = slot_index;
    // The full slot is copied, so bytes beyond size are zeros rather than remains of an earlier
    // sector.
    std::memcpy(cd.last_sector, slot.data, kCdSectorBytes);
    cd.last_size = slot.size;
    cd_burst_note_sector();
    if (cd_warm_route_active())
        cd_warm_route_count_sector();
    return slot_index;
}

} // namespace

bool cd_fifo_has_data() { return cd.data_size > 0 && cd.data_pos < cd.data_size; }

bool cd_ring_has_unread()
{
    for (const CdRingSlot &slot : cd.ring)
        if (slot.size > 0 && slot.consumed < slot.size)
            return true;
    return false;
}

void cd_note_starvation()
{
    // Counts the case where the reader found its FIFO empty although some slot still holds unread
    // data.
    if (cd_ring_has_unread())
        cd.ring_starved++;
}

namespace {

void copy_read_slot_to_fifo(CdRingSlot &slot)
{
    std::memcpy(cd.data_fifo, slot.data, size_t(slot.size));
    cd.data_size = slot.size;
    cd.data_pos = 0;
    // Consumed means moved to the FIFO, not read by the guest. The slot keeps its bytes and size,
    // so a forced load can copy it again.
    slot.consumed = slot.size;
}

} // namespace

void cd_load_data_fifo(bool force)
{
    // Unread FIFO bytes are never overwritten here, even with force; force only allows a slot
    // already consumed to be loaded once more.
    if (!(cd.request_reg & 0x80) || cd_fifo_has_data())
        return;
    CdRingSlot &slot = cd.ring[cd.ring_read];
    if (slot.size > 0 && (force || slot.consumed < slot.size))
        copy_read_slot_to_fifo(slot);
}

void cd_replace_data_fifo()
{
    // Unlike cd_load_data_fifo, this discards whatever the guest has not yet read from the FIFO.
    CdRingSlot &slot = cd.ring[cd.ring_read];
    if ((cd.request_reg & 0x80) && slot.size > 0)
        copy_read_slot_to_fifo(slot);
}

void cd_advance_read_position()
{
    // 75 sectors make a second, so 00:59:74 is followed by 01:00:00. Minutes do not wrap.
    if (++cd.read_sect < 75)
        return;
    cd.read_sect = 0;
    if (++cd.read_sec < 60)
        return;
    cd.read_sec = 0;
    cd.read_min++;
}

void cd_mix_volume(int16_t *frames, int count)
{
    const uint8_t *v = cd.decode_vol;
    if (is_identity(v))
        return;
    for (int i = 0; i < count; ++i) {
        // Both inputs are taken before either output is written, since the mix is done in place.
        // With LL and RL at 0x80, l = 30000 and r = 20000 sum to 50000, which is clamped to 32767.
        const int32_t l = frames[2 * i], r = frames[2 * i + 1];
        frames[2 * i] = clamp16(((l * v[0]) >> 7) + ((r * v[2]) >> 7));
        frames[2 * i + 1] = clamp16(((l * v[1]) >> 7) + ((r * v[3]) >> 7));
    }
}

void cd_start_read_stream(uint8_t cmd)
{
    cd_stop_cdda();
    cd_clear_sector_state();
    cd.dataready_pending = 0;
    cd.dataready_due = 0;
    if (cd.mode_reg & kModeXaAdpcm) {
        cd_reset_xa();
        cd_audio_reset();
    }
    // A Setloc is used once. Without a new one, reading resumes at the current read position.
    if (cd.setloc_pending) {
        cd.read_min = cd.seek_min;
        cd.read_sec = cd.seek_sec;
        cd.read_sect = cd.seek_sect;
        cd.setloc_pending = 0;
    }
    cd.read_cmd = cmd;
    cd.read_delay = cd_read_period(true);
    cd.accel_wait = 0;
    cd.timing_due = cd_now() + uint64_t(cd.read_delay);
    cd_timing_count_start();
    cd_timing_probe(kProbeRead, cd.read_delay);
    cd.reading = 1;
    cd.stat_reg |= kStatRead;
    event_ring_record_aux(9, 18, uint32_t(cd.read_delay));
    if (cd_env_bisect()) {
        const int32_t present = cd.present_due > cd_now() ? int32_t(cd.present_due - cd_now()) : 0;
        std::fprintf(stderr,
                     "velmorath: rb cd-bisect ReadN-arm cyc=%llu csv=%u rd0=%d mode=%02x div=%d cmd=%02x lba=%d "
                     "seek=%02d:%02d:%02d irq_f=%02x present_d=%d\n",
                     static_cast<unsigned long long>(cd_now()), interrupts_get_cycles_since_vblank(), cd.read_delay,
                     cd.mode_reg, cd.speed_div, cmd, cd_read_lba(), cd.read_min, cd.read_sec, cd.read_sect,
                     cd.irq_flag, present);
    }
}

int cd_read_sector_at(int32_t m, int32_t s, int32_t f)
{
    SectorRead &sec = s_buf.sec;
    const int32_t lba = cd_msf_to_lba(m, s, f);
    sec.raw_ok = false;
    sec.mode = 0;
    sec.file = sec.channel = sec.submode = sec.coding = 0;
    if (cd.iso) {
        // The raw sector is preferred because only it carries the mode and subheader. If it fails,
        // plain user data is tried, and if that fails too the sector reads as zeros.
        if (iso_read_raw_sector(cd.iso, lba, sec.raw, kCdRawBytes)) {
            sec.raw_ok = true;
            std::memcpy(sec.user, sec.raw + 24, kCdUserBytes);
            sec.mode = sec.raw[15];
            if (sec.mode == 2) {
                sec.file = sec.raw[16];
                sec.channel = sec.raw[17];
                sec.submode = sec.raw[18];
                sec.coding = sec.raw[19];
            }
        } else if (!iso_read_sector(cd.iso, lba, sec.user, kCdUserBytes)) {
            std::memset(sec.user, 0, kCdUserBytes);
        }
    } else {
        std::memset(sec.user, 0, kCdUserBytes);
    }

    const bool realtime_audio = sec.mode == 2 && (sec.submode & kSubRealTime) && (sec.submode & kSubAudio);
    const bool eof = (sec.submode & kSubEof) && (sec.submode & kSubAudio);
    bool dropped = false, decoded = false;
    if (realtime_audio && (cd.mode_reg & kModeXaAdpcm) && !cd.muted) {
        // A real-time sector from an unselected file or channel is neither decoded nor passed to
        // the guest as data.
        if ((cd.mode_reg & kModeXaFilter) && (sec.file != cd.filter_file || sec.channel != cd.filter_channel)) {
            dropped = true;
            trace_cdrom(97, 0, int32_t((uint32_t(sec.file) << 16) | (uint32_t(sec.channel) << 8) | sec.coding), 0);
        } else if (!(sec.coding & 0x30) && !(sec.coding & 0x08)) {
            // Reached only with coding bits 3, 4 and 5 clear. A coding of 0x05 is decoded as
            // stereo at 18,900 Hz, while 0x10 is just traced.
            decoded = true;
            decode_xa(sec, lba);
            if (eof)
                end_of_file(sec);
        } else {
            trace_cdrom(88, 0, int32_t((uint32_t(sec.file) << 16) | (uint32_t(sec.channel) << 8) | sec.coding), 0);
        }
    }

    bool delivered = false;
    int32_t length = kCdUserBytes;
    if (!decoded) {
        // Real-time audio that was not decoded goes to the ring as data only while the filter is
        // off.
        delivered = !dropped && !(realtime_audio && (cd.mode_reg & kModeXaFilter));
        if (eof)
            end_of_file(sec);
    }
    if (delivered) {
        place_in_ring(sec, m, s, f);
        length = cd.last_size;
    } else {
        // A sector kept from the ring is still recorded as the last one read; place_in_ring does
        // this for delivered sectors.
        std::memset(cd.last_sector, 0, sizeof cd.last_sector);
        std::memcpy(cd.last_sector, sec.user, kCdUserBytes);
        cd.last_size = kCdUserBytes;
    }
    cd.last_lba = lba;
    cd.last_frame = s_frame_count;
    cd.last_mode_reg = cd.mode_reg;
    cd.last_raw_ok = sec.raw_ok;
    cd.last_raw_mode = sec.mode;
    cd.last_file = sec.file;
    cd.last_channel = sec.channel;
    cd.last_submode = sec.submode;
    cd.last_coding = sec.coding;
    cd_sector_history(lba, length, delivered, decoded, realtime_audio && (decoded || dropped || (cd.mode_reg & kModeXaFilter)),
                      delivered ? cd.last_sector : sec.user);
    trace_cdrom(83, 0, lba, 0);
    if (!delivered)
        trace_cdrom(115, 0,
                    int32_t((uint32_t(sec.channel) << 16) | (uint32_t(sec.file) << 24) | (uint32_t(sec.submode) << 8) |
                            sec.coding),
                    0);
    // 1 tells the caller that the slot at ring_write holds a new sector.
    return delivered ? 1 : 0;
}

// ---- CD-DA ----

void cd_start_cdda(int32_t track, int32_t lba)
{
    cd_stop_read_stream();
    cd_audio_reset();
    cd.cdda_end_pending = 0;
    cd.cdda_playing = 1;
    cd.cdda_track = track;
    cd.cdda_lba = lba;
    // The first sector plays one period after the start, 1/75 of a second.
    cd.cdda_delay = kCdCddaPeriod;
}

void cd_deliver_cdda_data_end()
{
    cd.cdda_end_pending = 0;
    // The response carries the status byte as it is now, so the play bit has to be cleared before
    // this call.
    cd_respond(&cd.stat_reg, 1);
    cd_set_irq_async(kInt4);
}

void cd_play_cdda_sector()
{
    const int32_t lba = cd.cdda_lba;
    // An unreadable sector plays as silence, and the position still advances.
    if (!iso_read_cdda_sector(cd.iso, lba, s_buf.cdda, kCdRawBytes))
        std::memset(s_buf.cdda, 0, sizeof s_buf.cdda);
    int16_t *frames = s_buf.decoded;
    std::memcpy(frames, s_buf.cdda, kCdRawBytes);

    const int32_t start = int32_t(iso_cdda_track_start_lba(cd.iso, cd.cdda_track));
    const int32_t frame = (lba + 150) % 75;
    // Reports come at frames 0, 10, 20 and so on of each second of disc time. One that falls while
    // an interrupt flag is set is skipped, not queued.
    if ((cd.mode_reg & kModeReport) && frame % 10 == 0 && cd.irq_flag == 0) {
        int32_t peak = 0;
        for (int i = 0; i < 2 * kCddaFrames; ++i) {
            const int32_t a = frames[i] < 0 ? -int32_t(frames[i]) : frames[i];
            peak = a > peak ? a : peak;
        }
        // The magnitude of -32768 is 32768, one more than the 15-bit peak can hold.
        if (peak > 0x7FFF)
            peak = 0x7FFF;
        uint8_t r[8] = {cd.stat_reg, cd_bcd(cd.cdda_track), uint8_t(lba >= start ? 0x01 : 0x00), 0, 0, 0,
                        uint8_t(peak & 0xFF), uint8_t(peak >> 8)};
        uint8_t m, s, f;
        // Reports alternate: frames 10, 30, 50 and 70 give the time within the track, marked by
        // bit 7 of the seconds, and the others give disc time.
        if ((frame / 10) & 1) {
            const int32_t dist = lba >= start ? lba - start : start - lba;
            // cd_lba_to_msf adds 150, so it is taken off first: a distance of 225 sectors gives
            // 00:03:00. Before the track start the distance counts down to zero.
            cd_lba_to_msf(dist - 150, &m, &s, &f);
            r[4] = uint8_t(cd_bcd(s) | 0x80);
        } else {
            cd_lba_to_msf(lba, &m, &s, &f);
            r[4] = cd_bcd(s);
        }
        r[3] = cd_bcd(m);
        r[5] = cd_bcd(f);
        cd_respond(r, 8);
        cd_set_irq_async(kInt1);
    }
    // Muting comes after the peak is measured, so reports still show the level on the disc. Silent
    // frames are pushed all the same.
    if (cd.muted)
        std::memset(frames, 0, kCdRawBytes);
    cd_mix_volume(frames, kCddaFrames);
    cd_audio_push(frames, kCddaFrames);
    cd.cdda_sectors++;
    trace_cdrom(100, 0, lba, uint8_t(cd.cdda_track));
    cd.cdda_lba = lba + 1;

    const int count = iso_cdda_track_count(cd.iso);
    // A track ends where the next one's pregap begins, and the last one ends with the disc. An end
    // of 0 counts as already reached.
    const uint32_t end = cd.cdda_track < count ? iso_cdda_track_pregap_lba(cd.iso, cd.cdda_track + 1)
                                               : iso_cdda_sector_count(cd.iso);
    if (end != 0 && int64_t(cd.cdda_lba) < int64_t(end))
        return;
    const bool last = cd.cdda_track >= count;
    // last is tested before the next track is asked about, so no track beyond the count is looked
    // up.
    if ((cd.mode_reg & kModeAutoPause) || last || !iso_cdda_track_is_audio(cd.iso, cd.cdda_track + 1)) {
        cd.cdda_playing = 0;
        cd.stat_reg &= uint8_t(~kStatPlay);
        // The INT4 must not replace an interrupt the guest has yet to acknowledge, so it waits
        // while the flag is set.
        if (cd.irq_flag == 0)
            cd_deliver_cdda_data_end();
        else
            cd.cdda_end_pending = 1;
        return;
    }
    // The position simply runs on, so the next track's pregap is played under its own number.
    cd.cdda_track++;
}

// ---- DMA channel 3 ----

int cdrom_dma_ready()
{
    if (!(cd.request_reg & 0x80))
        return 0;
    // The FIFO is refilled from here only during an active transfer, so merely asking for
    // readiness does not consume a ring slot.
    if (dma_cdrom_transfer_active() && !cd_fifo_has_data())
        cd_load_data_fifo(false);
    if (cd.data_size - cd.data_pos >= 4)
        return 1;
    if (!cd_fifo_has_data())
        cd_note_starvation();
    return 0;
}

uint32_t cdrom_dma_read()
{
    // A word is taken whole or not at all; with fewer than 4 bytes left this returns 0 and the
    // position stays.
    if (!(cd.request_reg & 0x80) || cd.data_size - cd.data_pos < 4)
        return 0;
    const uint8_t *p = cd.data_fifo + cd.data_pos;
    const uint32_t w = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    cd.data_pos += 4;
    if (cd_env_dma_trace())
        trace_cdrom(68, 0, int32_t(w), 4);
    return w;
}

uint32_t cdrom_dma_sector_word_count()
{
    // Counts the whole sector, not what is left of it. An empty FIFO falls back on the mode: 2340
    // bytes give 585 words, 2048 give 512.
    const int32_t size = cd.data_size > 0 ? cd.data_size : ((cd.mode_reg & kModeRawSize) ? kCdSectorBytes : kCdUserBytes);
    return uint32_t(size + 3) / 4;
}

int cdrom_xa_stream_active() { return cd.xa_active ? 1 : 0; }

int cdrom_data_read_active() { return cd.reading && !cd.xa_active ? 1 : 0; }

int cdrom_fmv_stream_pending()
{
    // Sectors still being read count as a stream if the mode has the filter, raw size or ADPCM bit
    // set, even before any XA sector is decoded.
    return cd.xa_active || (cd.reading && (cd.mode_reg & (kModeXaFilter | kModeRawSize | kModeXaAdpcm))) ? 1 : 0;
}

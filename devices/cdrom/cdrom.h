// cdrom: the CD-ROM controller. Four banked byte registers at 0x1F801800-3, the command set with its
// first and second responses, sector streaming into an 8-slot ring read by the CPU or DMA channel 3,
// XA-ADPCM and CD-DA delivery into the SPU's CD-audio input, cycle-exact interrupt timing, faster
// loading, the multi-disc roster with the lid, the snapshot blob and the diagnostic rings.
// Owns the mounted disc's reader handle. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

// The drive as the guest machine core reaches it. Start-up registers
// it in the core's tables (runtime/core/machine.h).
struct PsxCdromPort;
const PsxCdromPort *cdrom_machine_port();

// ---- Life cycle ----

// Resets the drive to power-on state and, with a path, mounts that image (a failure leaves no disc).
// The instant rate, the game speed divisor and the volume matrices keep their values.
void cdrom_init(const char *disc_path);
// Back to process start for tests and a fresh boot: closes the disc, forgets the roster, the routes,
// the bursts, the speed settings and every diagnostic ring, then cdrom_init without a disc.
void cdrom_reset();
// 1 when an image is mounted and the lid is closed.
int cdrom_has_disc();
// Sector and track count of the mounted image; 0 without one.
uint32_t cdrom_mounted_sector_count();
int cdrom_mounted_track_count();

// ---- Registers, DMA and the device step ----

// 8-bit register at a physical address in 0x1F801800-0x1F801803; other addresses read 0.
uint32_t cdrom_read(uint32_t addr);
void cdrom_write(uint32_t addr, uint32_t value);
// 1 when DMA channel 3 can take at least one 32-bit word.
int cdrom_dma_ready();
// The next little-endian word of the data FIFO; 0 without request bit 7 or with fewer than 4 bytes.
uint32_t cdrom_dma_read();
// Words of the current sector (rounded up): the FIFO's size, else the size the mode selects.
uint32_t cdrom_dma_sector_word_count();
// Cycles to the drive's next event; 0xFFFFFFFF when bit 2 of mask is clear or nothing is due.
uint32_t cdrom_cycles_to_irq(uint32_t mask);
// 1 when nothing is in flight (no read, CD audio, command, pending interrupt or lid change):
// cdrom_advance then changes nothing and cdrom_cycles_to_irq has no deadline.
int cdrom_quiet();
// Runs everything that fell due; called after the guest clock was advanced by cycles.
void cdrom_advance(uint32_t cycles);
// LBA of the last valid Setloc (-1 after start-up and after a disc swap), and of the last sector read.
int32_t cdrom_get_setloc_lba();
int32_t cdrom_get_delivered_lba();

// ---- Stream state as the host frame loop and the SPU side see it ----

int cdrom_xa_stream_active();
// A read stream runs and no XA stream is active.
int cdrom_data_read_active();
// An XA stream is active, or a read runs with any of mode bits 0x08, 0x20, 0x40.
int cdrom_fmv_stream_pending();

// ---- Where CD audio goes ----

// The SPU's CD-audio input. The built-in sink is the SPU; tests put a recorder in its place.
struct CdromAudioSink {
    void (*push)(const int16_t *frames, int count); // interleaved stereo frames at 44,100 Hz
    void (*reset)();                                 // empties the input
};
// Replaces the sink; null restores the SPU.
void cdrom_set_audio_sink(const CdromAudioSink *sink);

// ---- Faster loading ----

// Divisor 1 is the console's speed, 2 and 4 faster, 0 instant (a sector budget per frame).
// Negative divisors are ignored.
void cdrom_set_speed(int divisor);
// Stored only; takes effect when the game starts.
void cdrom_set_game_speed(int divisor);
void cdrom_notify_game_started();
// Sectors per NTSC frame in instant mode, clamped to 1..4,096.
void cdrom_set_instant_rate(int rate);
int cdrom_get_instant_rate();
// A recorded Setloc sequence served at rate sectors per frame when the game replays it. Ignored when
// 16 routes exist, count is outside 1..64, arm_lba is negative or lbas is null.
void cdrom_register_warm_route(int32_t arm_lba, const uint32_t *lbas, int count, int rate);
void cdrom_warm_route_set_enabled(int enabled);
// Writes the warm-route JSON fragment (no braces); nothing for a null buffer or size <= 0.
void cdrom_warm_route_stats_json(char *buffer, int size);
// Caps every pending drive delay for 180 VBlanks after a savestate or rewind load.
void cdrom_accelerate_after_savestate();
void cdrom_savestate_boost_vblank();
int cdrom_savestate_cd_wait_active();
int cdrom_savestate_boost_vblanks_remaining();
// 1 while a data load runs or ended less than 30 frames ago; 0 during XA streaming.
int cdrom_load_in_progress();

struct CdromBurstRecord {
    uint32_t first_frame, last_frame;
    uint64_t first_tick_ms, last_tick_ms;
    uint32_t sectors;
    int32_t rate;
    int32_t divisor;
};
// Copies at most n records (and at most 128), newest first; 0 for n <= 0 or a null array.
int cdrom_get_bursts(CdromBurstRecord *out, int n);
uint32_t cdrom_get_burst_total();

// ---- Multi-disc roster and lid ----

// Replaces the roster: the first 8 entries, null or over-long (1,024+ characters) ones skipped;
// selected (1-based) is kept when it names a kept entry, else 0.
void cdrom_disc_roster_set(const char *const *paths, int count, int selected);
int cdrom_disc_roster_count();
// Path of disc n (1-based); null when n is outside 1..count.
const char *cdrom_disc_roster_path(int n);
int cdrom_disc_selected();
// The text of the last failed swap ("" after a good one).
const char *cdrom_disc_last_error();
// 1 while a second response is pending, a read runs, or a command came in the last 0.5 s.
int cdrom_disc_busy();
// Swaps to disc n, opening the lid for 2 s of guest time; 0 (drive untouched) when it cannot.
int cdrom_disc_select(int n);
// Opens and recloses the lid on the same disc.
void debug_force_cd_reinsert();

// ---- Snapshot ----

constexpr uint32_t kCdromSnapshotBaseBytes = 4935;
constexpr uint32_t kCdromSnapshotCdf2Bytes = 23739;
constexpr uint32_t kCdromSnapshotBytes = 23744;

// The cursor of the blob writer: a field is written only while it fits before end; count always grows.
struct CdromSnapCursor {
    uint8_t *out; // null: count only
    uint8_t *end;
    uint32_t count;
};
// Level 0: base block; 1: with the sector ring ("CDF2"); 2: with the Setloc flag ("CDF3").
void cdrom_snap_emit(CdromSnapCursor *cursor, int level);
uint32_t cdrom_snapshot_bytes();
// Writes the current blob (kCdromSnapshotBytes) into out.
void cdrom_snapshot_write(uint8_t *out);
// 1 when the blob may be restored: a known size, its tags, and every field in range.
int cdrom_snapshot_validate(const uint8_t *blob, uint32_t size);
// 1 after restoring; 0 when validation fails, with nothing changed.
int cdrom_snapshot_read(const uint8_t *blob, uint32_t size);
// Recomputes the sector due cycle from the read delay and closes the lid; nothing calls it.
void cdrom_resync_deadlines_after_restore();

// ---- Diagnostics (rings allocated on first use) ----

#pragma pack(push, 1)
struct CdromTraceRecord {
    uint64_t seq;
    int32_t a, b;
    uint32_t func, store_pc;
    uint32_t frame;
    uint32_t i_stat;
    uint8_t code, extra;
    uint8_t index, status, irq_enable, irq_flag, param_count, response_read, response_count;
    uint8_t fifo_has_data, request, mode, pending_cmd, pending_active, reading, read_cmd;
    int32_t fifo_pos, fifo_size;
    int32_t pending_cycles; // cycles until the second response, 0 when none
    int32_t read_delay;
};
struct CdromCommandRecord {
    uint64_t seq;
    uint64_t cycle;
    uint32_t frame, func, store_pc, i_stat;
    uint8_t kind; // 67 ran, 81 queued
    uint8_t cmd;
    uint8_t param_count;
    uint8_t params[16];
    uint8_t status, request, irq_enable, irq_flag, mode;
    uint8_t seek_min, seek_sec, seek_sect, read_min, read_sec, read_sect;
    uint8_t read_cmd, reading, pending_cmd, pending_active, queued_cmd, queued_flag;
    uint8_t response_count;
    uint8_t response[16];
    uint8_t zero[3];
};
struct CdromSectorRecord {
    uint64_t seq;
    int32_t lba;
    int32_t length; // bytes placed in the ring; 2,048 when not delivered
    uint32_t frame;
    uint8_t mode, raw_ok, raw_mode;
    uint8_t file, channel, submode, coding;
    uint8_t delivered, xa, realtime_audio;
    uint16_t captured;
    uint8_t bytes[128];
};
struct CdromTimingRecord {
    uint64_t seq;
    uint64_t scheduled, actual, int1_set, int1_raised;
    uint32_t frame;
    int32_t lba;
    uint8_t flags; // 0x01 data, 0x02 handed to DMA, 0x04 INT1 waited, 0x08 superseded, 0x10 set, 0x20 raised
    uint8_t zero[7];
};
#pragma pack(pop)
static_assert(sizeof(CdromTraceRecord) == 64, "trace record layout");
static_assert(sizeof(CdromCommandRecord) == 88, "command record layout");
static_assert(sizeof(CdromSectorRecord) == 160, "sector record layout");
static_assert(sizeof(CdromTimingRecord) == 56, "timing record layout");

constexpr uint32_t kCdromTraceSize = 65536;
constexpr uint32_t kCdromCommandHistorySize = 8192;
constexpr uint32_t kCdromSectorHistorySize = 8192;
constexpr uint32_t kCdromTimingSize = 4096;

struct CdromDebugSnapshot {
    uint64_t trace_seq;
    uint8_t index, status, request, irq_enable, irq_flag, mode;
    uint8_t seek_min, seek_sec, seek_sect, pending_cmd, queued_cmd, queued_flag, queued_count;
    int32_t has_disc;
    int32_t param_count, response_read, response_count;
    int32_t fifo_pos, fifo_has_data, fifo_size;
    int32_t reading, read_min, read_sec, read_sect;
    uint8_t read_cmd, filter_file, filter_channel, muted;
    int32_t read_delay;
    int32_t present_cycles; // cycles until the flag may be presented
    int32_t pending_active, pending_cycles, pending_armed;
    int32_t speed_divisor;
    uint32_t i_stat;
    int32_t last_lba, last_size;
    uint32_t last_frame;
    uint8_t last_mode, last_raw;
    uint64_t reserved[2];
    uint64_t int1_pended, int1_lost, ring_starved, ring_dropped, accel_waits, accel_wait_cycles;
    uint8_t dataready_waiting;
};

// Each hands out its ring (null while unarmed) and the number of records written while armed;
// record n lives in slot n mod the ring size while its seq field still reads n.
uint64_t cdrom_debug_get_trace(const CdromTraceRecord **out);
uint64_t cdrom_debug_get_command_history(const CdromCommandRecord **out);
uint64_t cdrom_debug_get_sector_history(const CdromSectorRecord **out);
void cdrom_debug_clear_trace();
void cdrom_debug_clear_command_history();
void cdrom_debug_clear_sector_history();
// Fills the record (zeroed first); nothing for null.
void cdrom_debug_snapshot(CdromDebugSnapshot *out);
// Allocates the event trace, the command and sector histories and the timing ring (about 6.4 MiB)
// and starts recording them; false, and nothing armed, when the storage cannot be had. Unarmed,
// events, commands, sectors and sector timings leave no record and the counts stay.
bool cdrom_debug_rings_arm();
// Stops the four rings and frees them; their counts (and the timing window) start again from 0.
void cdrom_debug_rings_disarm();
// Bytes the four rings hold now: 0 while unarmed.
uint64_t cdrom_debug_rings_bytes();

struct CdromLastSectorInfo {
    uint32_t fifo_has_data;
    int32_t fifo_pos, fifo_size;
    int32_t last_lba, last_size;
    uint32_t last_frame;
    uint8_t last_mode, raw;
};
// Copies min(length, size - offset) bytes of the last sector read; 0 for a null destination, an empty
// copy or an offset at or past its size. info (optional) gets the FIFO and last-sector fields.
int cdrom_debug_copy_last_sector(int offset, int length, uint8_t *dest, CdromLastSectorInfo *info);

// The per-sector timing window.
void cdrom_timing_reset();
uint64_t cdrom_timing_total();
// 1 and the record when n is still held; 0 for n = -1, a null out or an overwritten record.
int cdrom_timing_record(int64_t n, CdromTimingRecord *out);
// Writes the timing statistics JSON fragment (no braces); nothing for a null buffer or size < 1.
void cdrom_timing_stats_json(char *buffer, int size);
uint32_t cdrom_get_dataready_fires();

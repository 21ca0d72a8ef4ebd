// cdrom_internal: the drive's state and the steps its files share (registers and commands in
// cdrom.cpp, streaming in cdrom_stream.cpp, timing in cdrom_timing.cpp, faster loading in
// cdrom_accel.cpp, roster and lid in cdrom_lid.cpp, snapshot and diagnostics in their own files).
// Private to devices/cdrom/. Main thread only.
#pragma once

#include <cstdint>

#include "devices/cdrom/cdrom.h"

namespace PS1 {
class ISOReader;
}

constexpr int kCdFifoBytes = 16;
constexpr int kCdSectorBytes = 2340;   // largest sector the ring and FIFO hold (raw bytes 12..2351)
constexpr int kCdUserBytes = 2048;
constexpr int kCdRawBytes = 2352;
constexpr int kCdRingSlots = 8;
constexpr int kCdPresentDelay = 5000;      // cycles from setting a flag to raising line 2
constexpr int kCdSingleSpeedPeriod = 451584;
constexpr int kCdDoubleSpeedPeriod = 225792;
constexpr int kCdCddaPeriod = 451584;
constexpr int kCdFrameCycles = 564480;     // one NTSC frame, the instant-mode budget unit
constexpr int kCdMinDelay = 500;
constexpr uint64_t kCdLidOpenCycles = 67737600; // two seconds

// Interrupt values.
constexpr uint8_t kInt1 = 1, kInt2 = 2, kInt3 = 3, kInt4 = 4, kInt5 = 5;

// Status bits.
constexpr uint8_t kStatError = 0x01, kStatMotor = 0x02, kStatShellOpen = 0x10, kStatRead = 0x20,
                  kStatSeek = 0x40, kStatPlay = 0x80;

// Mode bits.
constexpr uint8_t kModeAutoPause = 0x02, kModeReport = 0x04, kModeXaFilter = 0x08, kModeRawSize = 0x20,
                  kModeXaAdpcm = 0x40, kModeDouble = 0x80;

struct CdRingSlot {
    uint8_t data[kCdSectorBytes];
    int32_t consumed; // bytes taken into the data FIFO; unconsumed while consumed < size
    int32_t size;     // 0 = empty
};

struct CdState {
    // Registers.
    uint8_t index_reg;   // register bank 0..3
    uint8_t stat_reg;    // status byte
    uint8_t request_reg; // bit 7: the CPU wants data
    uint8_t irq_enable;  // 5 bits
    uint8_t irq_flag;    // interrupt value 0..5 (0 = none)
    uint8_t mode_reg;    // Setmode byte
    uint8_t param_fifo[kCdFifoBytes];
    int32_t param_count;
    uint8_t response_fifo[kCdFifoBytes];
    int32_t response_read, response_count;
    uint8_t data_fifo[kCdSectorBytes]; // the sector the CPU or DMA reads
    int32_t data_size, data_pos;
    // A command written while a flag was set.
    uint8_t queued_cmd;
    uint8_t queued_params[kCdFifoBytes];
    uint32_t queued_count, queued_flag;
    // The scheduled second response; armed is only saved and reported.
    uint8_t pending_cmd;
    uint32_t pending_active, pending_armed;
    uint64_t pending_due;
    // Seek target of the last valid Setloc (binary).
    uint8_t seek_min, seek_sec, seek_sect;
    int32_t setloc_lba;       // -1 after start-up and after a swap
    uint8_t setloc_pending;   // a Setloc not yet consumed
    int32_t setloc_seek_far;  // target more than 16 sectors from the previous position
    // Read position (binary) and stream.
    int32_t read_min, read_sec, read_sect;
    uint32_t reading;
    uint8_t read_cmd;
    // Last sector read.
    uint8_t last_sector[kCdSectorBytes];
    int32_t last_lba, last_size;
    uint32_t last_frame;
    uint8_t last_mode_reg, last_raw_ok, last_raw_mode, last_file, last_channel, last_submode, last_coding;
    // Setfilter and Mute.
    uint8_t filter_file, filter_channel, muted;
    // CD-audio volume matrix being written and applied: LL, LR, RL, RR; 0x80 = unity.
    uint8_t pending_vol[4], decode_vol[4];
    // Lid.
    uint64_t lid_close_due;   // 0 = none
    uint8_t lid_open;         // refuses disc access
    uint8_t shell_latch;      // GetStat still reports shell open
    uint8_t lid_irq_pending;  // a lid-open INT5 waits for the flag to be free
    uint64_t last_command_cycle;
    uint8_t any_command;      // a command was ever issued
    PS1::ISOReader *iso;      // the mounted disc, null when none
    char id_region[4];        // last four GetID bytes
    // Sector ring.
    CdRingSlot ring[kCdRingSlots];
    int32_t ring_read, ring_write;
    // XA decoder.
    int32_t xa_hist[2][2];    // [left, right][newest, older]
    uint8_t xa_file, xa_channel, xa_coding; // 0xFF = none
    int32_t xa_active;
    int32_t xa_end_pending;   // an INT4 waits
    // CD-DA player.
    int32_t cdda_playing, cdda_track, cdda_lba, cdda_delay;
    uint64_t cdda_sectors;
    int32_t cdda_end_pending; // an INT4 waits
    // Interrupt timing.
    uint64_t present_due;     // 0 = no wait
    uint32_t latched;         // the current flag reached line 2
    uint32_t generation, latched_generation;
    uint8_t dataready_pending, dataready_stat;
    int32_t dataready_slot;
    uint64_t dataready_due;   // 0 = not scheduled
    int32_t read_delay;       // cycles until the next sector of the stream
    int32_t accel_wait;       // cycles an accelerated read waited for the guest
    uint64_t timing_due;      // cycle the next stream sector is due (diagnostics); 0 = none
    // Speed.
    int32_t speed_div, game_speed_div, instant_rate;
    // Counters.
    uint64_t int1_pended, int1_lost, ring_starved, ring_dropped, accel_waits, accel_wait_cycles;
    uint32_t dataready_fires;
};

extern CdState cd;

// cdrom.cpp
void cd_ensure_defaults();
uint64_t cd_now();
bool cd_disc_present();
void cd_exec_command(uint8_t cmd);
void cd_run_queued();
void cd_stop_read_stream();
void cd_stop_cdda();
void cd_reset_xa();
void cd_audio_reset();
void cd_audio_push(const int16_t *frames, int count);
void cd_respond(const uint8_t *bytes, int n);
int32_t cd_msf_to_lba(int32_t m, int32_t s, int32_t f);
void cd_lba_to_msf(int32_t lba, uint8_t *m, uint8_t *s, uint8_t *f); // binary, of lba + 150
uint8_t cd_bcd(int32_t v);
int32_t cd_read_lba();
void cd_mount(PS1::ISOReader *reader);
void cd_clear_sector_state();

// cdrom_timing.cpp
void cd_set_irq(uint8_t value);
void cd_set_irq_async(uint8_t value);
void cd_present_irq();
void cd_process_pending();
void cd_schedule_pending(uint8_t cmd, int32_t delay);
int32_t cd_scaled(int32_t delay);
int32_t cd_unscaled_period();
int32_t cd_read_period(bool first);
bool cd_irq_has_enabled_bit(uint8_t value);

// cdrom_stream.cpp
void cd_start_read_stream(uint8_t cmd);
int cd_read_sector_at(int32_t m, int32_t s, int32_t f);
void cd_load_data_fifo(bool force);
void cd_replace_data_fifo();
bool cd_fifo_has_data();
bool cd_ring_has_unread();
void cd_note_starvation();
void cd_play_cdda_sector();
void cd_deliver_cdda_data_end();
void cd_advance_read_position();
void cd_start_cdda(int32_t track, int32_t lba);
void cd_mix_volume(int16_t *frames, int count);

// cdrom_accel.cpp
void cd_accel_reset();
void cd_accel_clear_all();
void cd_accel_drop_route();
void cd_warm_route_match(int32_t lba);
bool cd_warm_route_active();
int32_t cd_warm_route_period();
bool cd_warm_route_holding();
void cd_warm_route_count_sector();
void cd_burst_note_sector();
void cd_count_consumer_wait(uint32_t cycles, bool warm);

// cdrom_lid.cpp
void cd_roster_reset();
void cd_lid_step();
void cd_present_lid_open_irq_if_ready();
void cd_open_lid();

// cdrom_debug.cpp
void cd_debug_reset();
void cd_debug_reset_all(); // also the timing ring and window
void trace_cdrom(uint8_t code, int32_t a, int32_t b, uint8_t extra);
void record_command_history(uint8_t kind, uint8_t cmd, const uint8_t *params, int count);
void cd_bisect_cmd_log(const char *label, uint8_t cmd, const uint8_t *params, int count);
void cd_sector_history(int32_t lba, int32_t length, bool delivered, bool xa, bool realtime, const uint8_t *bytes);
void cd_timing_open(int32_t lba);
void cd_timing_flag(uint8_t flags);
void cd_timing_flag_waiting(uint8_t flags);
void cd_timing_mark_waiting();
void cd_timing_int1_set();
void cd_timing_int1_raised();
void cd_timing_probe(int kind, int32_t delay);
void cd_timing_count_start();
bool cd_env_dma_trace();
bool cd_env_bisect();
int cd_env_post_load_probe(); // 0 off, 1 clamps only, 2 clamps with messages

// Probe kinds of the timing window.
constexpr int kProbeRead = 0, kProbePause = 1, kProbeSeek = 2, kProbeMotor = 3, kProbeStop = 4;

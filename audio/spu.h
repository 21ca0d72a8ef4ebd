// spu: the sound processor. 512 KiB of sound RAM, 24 voices (plus 24 private voice slots for mods),
// ADPCM decoding, Gaussian interpolation, envelopes, noise, reverb, CD-audio input and capture, the
// 44,100 Hz output ring, the savestate sections and the diagnostic event ring. The mix runs lazily:
// every register access, DMA word, CD push and snapshot first renders the samples whose 768-cycle
// slots have elapsed on the guest clock. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

// The SPU as the guest machine core reaches it. Start-up registers
// it in the core's tables (runtime/core/machine.h).
struct PsxSpuPort;
const PsxSpuPort *spu_machine_port();

// ---- Bus face ----

// Power-on reset: sound RAM, registers, voices, latches, reverb, capture, CD ring, output ring,
// event ring and the mix clock (invalid until the next catch-up).
void spu_init();
// A register at a physical address: 0x1F801C00-0x1F801DFF as the register map answers, the
// current-volume window 0x1F801E00-0x1F801E5F, 0 elsewhere.
uint16_t spu_read(uint32_t addr);
// Stores the low 16 bits and applies the register's side effects; other addresses are ignored.
void spu_write(uint32_t addr, uint32_t value);
// DMA channel 4, one word each way at the transfer address (which advances by 4 and wraps); words
// that would run past the end of sound RAM are dropped on write and read as 0.
void spu_dma_write(uint32_t word);
uint32_t spu_dma_read();
// Always 1: the SPU accepts DMA at any time.
int32_t spu_dma_ready();
// SPUCNT as stored, without catching the mix up (the sample-event scheduler polls it).
uint16_t spu_ctrl_read();
// The sound RAM buffer (0x80000 bytes); savestates and digests copy it directly.
uint8_t *spu_get_ram();
uint8_t *spu_get_ram_ptr();
uint32_t spu_get_ram_bytes();
// Copies min(len, 0x80000 - addr) bytes; 0 for an address past the end or a null destination.
uint32_t spu_ram_peek(uint32_t addr, void *dst, uint32_t len);

// ---- Mixer ----

// Renders every whole 768-cycle sample up to the guest clock, in blocks of at most 2,048.
void spu_catch_up();

// One half (left or right) of a volume sweep: the level (stored negated in negative-phase mode)
// and its step counter.
struct SweepHalf {
    int16_t level;
    int32_t counter;
};
struct SweepEnv {
    SweepHalf l, r;
};
// One sweep step under the volume register value; nothing when its bit 15 (sweep mode) is clear.
void sweep_env_step(SweepHalf *half, uint16_t reg);

// The console's Gaussian interpolation weights.
extern const int16_t spu_gauss_table[512];

// While the gate returns non-zero the mix runs on but nothing enters the output ring. Null removes it.
void spu_set_output_gate(int32_t (*gate)());
// The 16,384-frame output ring of interleaved left/right samples; when full, the oldest frame goes.
uint32_t spu_output_available();
// Copies min(n, available) oldest frames into dst (2 x int16 each), removes them, returns the count.
uint32_t spu_output_pop(int16_t *dst, uint32_t n);
void spu_output_drop(uint32_t n);
void spu_output_flush();
uint64_t spu_output_overflow_drops();

// ---- CD-audio input ----

// Appends count interleaved left/right frames to the 8-second CD ring after catching the mix up;
// the ring keeps the newest audio and counts what it drops. Nothing for count <= 0 or null.
void spu_cd_audio_push(const int16_t *frames, int32_t count);
// Empties the CD ring and clears its positions and counters.
void spu_cd_audio_reset();

// ---- Mod sample banks and private voices ----

// Registers ADPCM bytes (a multiple of 16, 16 to 524,288) as bank 1-31; 1 = registered. A bank
// already holding data is never replaced: 1 only when the same bytes are offered again, else 0.
int32_t spu_register_sample_bank(int32_t bank, const void *data, int32_t length);
// The next key-on of hardware voice 0-23 plays from the bank (0 = sound RAM); 0 for a bad voice
// or an unregistered bank.
int32_t spu_bind_next_voice_bank(int32_t voice, int32_t bank);
// Starts private voice 0-23 on a registered bank with 8 registers in hardware voice order
// (addresses are offsets in the bank); mode bit 0 noise, bit 1 reverb send. 0 on bad arguments.
int32_t spu_private_voice_play(int32_t voice, int32_t bank, const uint16_t *regs, int32_t mode);
// Puts each sounding private voice of the 24-bit mask into release.
void spu_private_voice_stop(uint32_t mask);
// Sets a private voice's two volume registers; 0 for a voice above 23.
int32_t spu_private_voice_volume(int32_t voice, uint16_t left, uint16_t right);
// Bit i while private voice i sounds.
uint32_t spu_private_voice_active();

// ---- Savestate sections ----

// 3,316 bytes, or 6,460 once mod private voices have been used since the last reset or load.
uint32_t spu_snapshot_bytes();
// 1 for the lengths the reader accepts (3,312, 3,316, 6,456, 6,460), else 0.
int32_t spu_snapshot_len_ok(uint32_t len);
// Catches the mix up, then writes spu_snapshot_bytes() bytes.
void spu_snapshot_write(void *buf);
// Validates the whole section first; 1 = loaded, 0 = refused with the live state untouched.
int32_t spu_snapshot_read(const void *data, uint32_t len);
// The CD ring: uint32 frame count N, then N frames oldest first (4 + 4N bytes).
uint32_t spu_cd_snapshot_bytes();
void spu_cd_snapshot_write(void *buf);
int32_t spu_cd_snapshot_read(const void *data, uint32_t len);

// CRC-32 of the section's three parts: registers, hardware voices, the rest.
struct SpuPartDigests {
    uint32_t regs;
    uint32_t voices;
    uint32_t rest;
};
// Takes a full snapshot (so it catches the mix up); sound RAM is not covered.
void spu_snapshot_part_digests(SpuPartDigests *out);

// ---- Diagnostics ----

enum SpuEventKind : uint8_t {
    SPU_EV_KEYON = 1,
    SPU_EV_KEYOFF = 2,
    SPU_EV_END_STOP = 3,
    SPU_EV_END_LOOP = 4,
    SPU_EV_IRQ = 5,
};

// One event of the 1,048,576-entry ring (32 bytes).
struct SpuEvent {
    uint64_t seq;
    uint32_t frame;    // the debug server's frame counter
    uint8_t kind;      // SpuEventKind
    uint8_t voice;     // 0-23 hardware, 24-47 private, 0xFF none
    uint16_t pitch;
    uint32_t address;  // byte address in sound RAM or in the voice's bank
    uint16_t adsr1, adsr2;
    uint16_t vol_l, vol_r;
    uint8_t zero[4];
};
static_assert(sizeof(SpuEvent) == 32, "SpuEvent is a 32-byte record");

struct SpuVoiceState {
    int32_t on;
    uint16_t vol_l, vol_r, pitch, start, adsr1, adsr2, repeat; // registers as stored
    uint32_t cur_addr;    // bytes
    uint32_t repeat_addr; // bytes
    uint8_t flags;
    uint8_t sample_idx;
    uint16_t counter;     // pitch counter, low 16 bits
    uint16_t env;
    uint8_t env_phase;
    int16_t vol_cur_l, vol_cur_r; // effective volumes
};

struct SpuGlobalState {
    uint16_t ctrl;
    uint16_t main_l, main_r;
    uint32_t kon, koff;
    uint32_t pmon, non, eon;
    uint32_t endx;
    uint32_t active_mask;
    uint16_t irq_flag;
    uint16_t reverb_on;
    uint32_t irq_addr;     // bytes
    uint32_t reverb_mbase; // bytes
    uint32_t reverb_cur;
    uint32_t capture_pos;
    uint16_t noise_lfsr;
    uint16_t zero;
    uint32_t sweep_l_mask, sweep_r_mask;
    uint32_t sweep_main; // bit 0 left, bit 1 right
};

struct SpuDebugInfo {
    uint16_t ctrl;
    uint32_t active_mask;
    int16_t main_l, main_r; // effective main volume, halved
    int16_t cd_l, cd_r;
    uint32_t key_on_count;
    uint64_t render_frames;
    uint64_t nonzero_frames;
    int32_t last_peak;
    int32_t peak;
    uint32_t cd_frames;
    uint64_t cd_push_frames, cd_overflow_frames, cd_underflow_frames;
};

// Allocates the event ring (32 MiB) and starts recording; false when the storage cannot be had.
// Unarmed, key-ons, key-offs, end blocks and interrupts leave no event and the total stays.
bool spu_event_ring_arm();
// Stops the ring and frees it; the total starts again from 0.
void spu_event_ring_disarm();
// Bytes the ring holds now: 0 while unarmed.
uint64_t spu_event_ring_bytes();
// Events recorded since the last reset.
uint64_t spu_event_total();
// Copies the newest min(n, total, capacity) events, oldest first; returns the count.
uint32_t spu_event_get(SpuEvent *dst, uint32_t n);
void spu_event_reset();
// The report names of the event kinds; "?" for any other.
const char *spu_event_kind_name(uint8_t kind);
// These report the state as of the last catch-up. Voices above 23 give an all-zero record.
void spu_get_voice_state(uint32_t voice, SpuVoiceState *out);
void spu_get_global_state(SpuGlobalState *out);
void spu_debug_info(SpuDebugInfo *out);

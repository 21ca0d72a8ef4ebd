// spu_state: the SPU's state record and the internal steps its files share. Private to audio/.
#pragma once

#include <cstdint>

#include "audio/spu.h"

constexpr uint32_t kSpuRamBytes = 0x80000;
constexpr uint32_t kSpuRamMask = 0x7FFFF;
constexpr uint32_t kSpuHwVoices = 24;
constexpr uint32_t kSpuVoiceSlots = 48;        // 24 hardware + 24 private
constexpr uint32_t kSpuCyclesPerSample = 768;  // 33,868,800 Hz / 44,100 Hz
constexpr uint32_t kSpuBlockFrames = 2048;
constexpr uint32_t kSpuOutFrames = 16384;
constexpr uint32_t kSpuCdFrames = 352800;      // 8 s at 44,100 Hz
constexpr uint32_t kSpuEventCap = 1u << 20;

// Register word indices (offset from 0x1F801C00 / 2).
enum : uint32_t {
    R_MAIN_L = 0x180 / 2, R_MAIN_R, R_RVOL_L, R_RVOL_R, R_KON_LO, R_KON_HI, R_KOFF_LO, R_KOFF_HI,
    R_PMON_LO, R_PMON_HI, R_NON_LO, R_NON_HI, R_EON_LO, R_EON_HI, R_ENDX_LO, R_ENDX_HI,
    R_MBASE = 0x1A2 / 2, R_IRQ_ADDR, R_XFER_ADDR, R_XFER_DATA, R_CTRL, R_XFER_CTRL, R_STAT,
    R_CD_VOL_L = 0x1B0 / 2, R_CD_VOL_R,
    R_CUR_MAIN_L = 0x1B8 / 2, R_CUR_MAIN_R,
    R_REVERB = 0x1C0 / 2,
};

// Voice register word indices inside a voice's 8 registers.
enum : uint32_t { V_VOL_L, V_VOL_R, V_PITCH, V_START, V_ADSR1, V_ADSR2, V_ENV, V_REPEAT };

enum : uint8_t { PHASE_ATTACK, PHASE_DECAY, PHASE_SUSTAIN, PHASE_RELEASE };

// ADPCM block flag bits.
enum : uint8_t { FLAG_LOOP_END = 1, FLAG_REPEAT = 2, FLAG_LOOP_START = 4 };

struct SpuVoice {
    int32_t on;            // sounding; the mixer skips the slot when 0
    uint32_t cur_addr;     // byte address of the next 16-byte block (sound RAM or bank)
    uint32_t repeat_addr;  // byte address taken after a loop-end block
    int32_t bank;          // 0 = sound RAM, 1-31 = a mod sample bank
    int32_t pending_bank;  // bank that the next key-on installs
    int16_t buf[31];       // [0..2] the last three samples of the previous block, [3..30] this block
    int32_t index;         // position in the block; 28 = fetch the next block
    uint32_t counter;      // pitch counter, 12 fraction bits
    int16_t s1, s2;        // ADPCM predictor: previous sample and the one before
    uint8_t flags;         // flag byte of the block being played
    uint8_t env_phase;     // PHASE_*
    uint16_t env_level;    // 0-0x7FFF
    int32_t env_counter;
};

struct SpuState {
    uint16_t regs[256];                // register file, word n = 0x1F801C00 + 2n
    SpuVoice voices[kSpuVoiceSlots];
    SweepEnv sweep_voice[kSpuVoiceSlots];
    SweepEnv sweep_main;
    uint16_t private_regs[24][8];      // private voices' registers, hardware voice order
    uint8_t private_modes[24];         // bit 0 noise, bit 1 reverb send
    int32_t private_enabled;           // mixer runs 48 slots; snapshot takes its long form
    uint32_t transfer_addr;            // data-port byte address, 0-0x7FFFF
    uint32_t key_on_count;             // key-ons since reset, private voices included
    uint32_t endx;                     // bit per hardware voice: a loop-end block was fetched
    uint32_t kon, koff;                // last values written to the key registers (low | high << 16)
    uint8_t irq_flag;                  // interrupt fired, not yet acknowledged
    uint16_t noise_lfsr;
    int32_t noise_timer;
    uint32_t rev_cur;                  // reverb write position (bytes)
    uint8_t rev_phase;                 // half-rate phase, 0 or 1
    int32_t rev_in_hold_l, rev_in_hold_r; // reverb sends of the even sample
    int32_t rev_out_l, rev_out_r;      // last reverb output after the output volumes
    uint32_t capture_pos;              // byte offset 0-0x3FE in each capture area
};

extern SpuState g_spu;
extern uint8_t g_spu_ram[kSpuRamBytes];

// The 8 registers of a voice slot: the register file for hardware voices, private_regs otherwise.
inline uint16_t *spu_voice_regs(uint32_t slot)
{
    return slot < kSpuHwVoices ? &g_spu.regs[slot * 8] : g_spu.private_regs[slot - kSpuHwVoices];
}

// Effective volume of a volume register: the sweep level in sweep mode, else the register x 2.
inline int16_t spu_effective_volume(uint16_t reg, const SweepHalf &h)
{
    return (reg & 0x8000u) ? h.level : int16_t(uint16_t(reg << 1));
}

// The interrupt check for an access of bytes a..b of sound RAM; nothing while control bit 6 is clear.
void spu_irq_check(uint32_t a, uint32_t b);
inline bool spu_irq_enabled() { return (g_spu.regs[R_CTRL] & 0x40u) != 0; }
// The same with the enable test inline, for the mixer's per-sample accesses.
inline void spu_irq_touch(uint32_t a, uint32_t b)
{
    if (spu_irq_enabled())
        spu_irq_check(a, b);
}

// Decodes one 16-byte ADPCM block into 28 samples, carrying the predictor in *s1/*s2.
void spu_decode_block(const uint8_t *block, int16_t *s1, int16_t *s2, int16_t *out);

// One step of the envelope rule. rate 0-127; max_rate is the rate that never steps (127, or 124
// for release). Returns the new level; *counter advances.
uint16_t spu_env_step(uint16_t level, int32_t *counter, uint32_t rate, bool decreasing, bool exponential,
                      uint32_t max_rate);

// Appends an event to the ring (allocated on first use).
void spu_event_record(uint8_t kind, uint8_t voice, uint32_t address, const uint16_t *voice_regs);

// Mixer-side resets used by init and snapshot loads.
void spu_mix_reset();
void spu_mix_set_clock(uint64_t clock);
uint64_t spu_mix_clock_lag();
void spu_cd_reset_all();
uint32_t spu_cd_frames();
// One CD frame for the mixer: pops the oldest frame or returns silence and counts an underflow.
void spu_cd_pop(int32_t *l, int32_t *r, bool cd_enabled);
void spu_cd_stats(uint64_t *pushed, uint64_t *overflow, uint64_t *underflow);

// One reverb tick (inputs are 16-bit); updates rev_out_* and rev_cur, writes sound RAM when enabled.
void reverb_step(int32_t in_l, int32_t in_r, bool enabled);

// Mod sample banks: the 16-byte block at addr of bank 1-31, or null when the bank cannot supply it.
const uint8_t *spu_bank_block(int32_t bank, uint32_t addr);
void spu_banks_free_all();

// Mixer statistics for the debug summary.
void spu_mix_stats(uint64_t *render_frames, uint64_t *nonzero_frames, int32_t *last_peak, int32_t *peak);

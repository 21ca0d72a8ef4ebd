// spu_mix: the mixer. Renders the SPU state into 44,100 Hz stereo frames one 768-cycle slot at a
// time, lazily, in blocks of at most 2,048 frames into static buffers (no allocation), and keeps the
// 16,384-frame output ring the host drains. Owns the mix clock, the ring and the render statistics.
// Main thread only.
#include <cstring>

#include "audio/audio_trace.h"
#include "audio/spu.h"
#include "audio/spu_shadow.h"
#include "audio/spu_state.h"
#include "runtime/core/cycles.h"

namespace {

// Elapsed guest cycles become whole frames in spu_catch_up, which hands them to render_block in
// pieces. plan_block lists the sounding voices and the sweeping volume sides, and render_enabled
// walks those lists frame by frame, adding CD audio, the capture areas, noise and reverb. The
// finished s_block passes through the float mix and the trace, then emit_block packs it into the
// ring that the spu_output functions drain. Registers are read from the shared g_spu once per
// block, so a register change has to come after a catch-up if earlier samples are to keep the old
// values.
struct MixState {
    uint64_t clock;          // guest cycle of the first sample not yet rendered
    bool clock_valid;        // false until the first catch-up after init
    bool catching_up;        // re-entrancy guard (an interrupt raised while mixing)
    int32_t (*gate)();       // non-zero while output is withheld; null = always emit
    uint32_t out_head;       // oldest frame of the output ring
    uint32_t out_count;      // frames held
    uint64_t out_drops;      // frames lost to a full ring
    uint64_t render_frames;  // frames rendered since reset
    uint64_t nonzero_frames; // of those, frames with a non-zero side
    int32_t last_peak;       // largest absolute sample of the last block
    int32_t peak;            // largest since reset
};

MixState m;
uint32_t s_out[kSpuOutFrames];              // left in the low half, right in the high half
int16_t s_block[kSpuBlockFrames * 2];       // the block being rendered
int16_t s_voice_mix[kSpuBlockFrames * 2];   // the dry voice sums of the block (trace tap 3)
const int16_t kSilence[256 * 2] = {};

// ADPCM filter pairs (c0, c1), in 1/64 units.
constexpr int32_t kFilter[5][2] = {{0, 0}, {60, 0}, {115, -52}, {98, -55}, {122, -60}};

// Played when a bank cannot supply a block: silence with the loop-end flag, so the voice ends.
const uint8_t kSilentEnd[16] = {0, FLAG_LOOP_END};

inline int32_t clamp16(int32_t v) { return v < -0x8000 ? -0x8000 : (v > 0x7FFF ? 0x7FFF : v); }

// The counter gains k per call and the level moves by s only once counter bit 15 is set, so k
// decides how often a step happens and s how far it goes. A linear rise at rate 0 adds 7 << 11 =
// 14336 on each call; at rate 48, k is 0x4000 and 7 is added on every second call.
inline uint16_t env_step(uint16_t level, int32_t &counter, uint32_t rate, bool dec, bool exp, uint32_t max_rate)
{
    const uint32_t shift = rate >> 2;
    int32_t s = dec ? -8 + int32_t(rate & 3) : 7 - int32_t(rate & 3);
    if (rate < 44)
        s *= 1 << (11 - shift);
    int32_t k = rate < 48 ? 0x8000 : 0x8000 >> (shift - 11);
    if (exp) {
        if (dec) {
            // The right shift rounds downwards, so s stays at -1 or lower while the level is above
            // 0 and an exponential fall does reach 0: -8 * 100 >> 15 is -1.
            s = (s * int32_t(level)) >> 15;
        } else if (level >= 0x6000) {
            // Near the top an exponential rise slows to a quarter of its linear speed.
            if (rate < 40) {
                // Below rate 40 the step was multiplied by at least 4, so a quarter of it is
                // exact.
                s >>= 2;
            } else if (rate < 44) {
                // Rates 40 to 43 multiplied the step by only 2, so half of the slowdown comes from
                // the step and half from stepping on every second call.
                s >>= 1;
                k = 0x4000;
            } else {
                // From rate 44 the step is unscaled, so the whole slowdown goes into k.
                k >>= 2;
            }
        }
    }
    // At the slowest rates k is shifted out to 0. The caller's max_rate then freezes the level;
    // other rates still move, one step per 0x8000 calls.
    if (k == 0) {
        if (rate == max_rate)
            return level;
        k = 1;
    }
    counter += k;
    if (!(counter & 0x8000))
        return level;
    counter = 0;
    const int32_t l = int32_t(level) + s;
    return uint16_t(l < 0 ? 0 : (l > 0x7FFF ? 0x7FFF : l));
}

// One volume-sweep step; nothing for a fixed volume (bit 15 clear).
inline void sweep_step(SweepHalf &h, uint16_t reg)
{
    if (!(reg & 0x8000u))
        return;
    // In negative phase the level is kept negated; the rule works on its magnitude.
    const bool neg = (reg & 0x1000u) != 0;
    int32_t mag = neg ? -int32_t(h.level) : int32_t(h.level);
    // After a phase change the level can have the other sign; its magnitude is then negative and
    // the sweep starts again from 0.
    mag = mag < 0 ? 0 : (mag > 0x7FFF ? 0x7FFF : mag);
    const uint16_t next = env_step(uint16_t(mag), h.counter, reg & 0x7Fu, (reg & 0x2000u) != 0,
                                   (reg & 0x4000u) != 0, 127);
    h.level = int16_t(neg ? -int32_t(next) : int32_t(next));
}

// One ADSR step for a voice; a voice whose release reaches level 0 stops.
inline void adsr_step(SpuVoice &vc, uint16_t a1, uint16_t a2)
{
    switch (vc.env_phase) {
    case PHASE_ATTACK:
        if (vc.env_level != 0x7FFF) {
            vc.env_level = env_step(vc.env_level, vc.env_counter, (a1 >> 8) & 0x7Fu, false, (a1 & 0x8000u) != 0, 127);
            return;
        }
        // A full level leaves attack one call after it was reached, and the first decay step runs
        // in that same call.
        vc.env_phase = PHASE_DECAY;
        [[fallthrough]];
    case PHASE_DECAY:
        vc.env_level = env_step(vc.env_level, vc.env_counter, ((a1 >> 4) & 0xFu) * 4, true, true, 127);
        // The threshold runs from 0x800 to 0x8000. With the field at 15 the level is below it at
        // once, so decay lasts a single call.
        if (vc.env_level < ((a1 & 0xFu) + 1) * 0x800)
            vc.env_phase = PHASE_SUSTAIN;
        return;
    case PHASE_SUSTAIN:
        vc.env_level = env_step(vc.env_level, vc.env_counter, (a2 >> 6) & 0x7Fu, (a2 & 0x4000u) != 0,
                                (a2 & 0x8000u) != 0, 127);
        return;
    default:
        // The release rate has only five bits, so its slowest value is 31 * 4 = 124. Passing that
        // as max_rate is what makes it hold the level for good, as 127 does in the other phases.
        vc.env_level = env_step(vc.env_level, vc.env_counter, (a2 & 0x1Fu) * 4, true, (a2 & 0x20u) != 0, 124);
        if (vc.env_level == 0)
            vc.on = 0;
        return;
    }
}

// Fetches and decodes the voice's next block (the sample index has reached 28).
void fetch_block(uint32_t slot, SpuVoice &vc)
{
    const bool hw = slot < kSpuHwVoices;
    uint32_t addr;
    // These are the flags of the block just finished, so a block marked as the end has played all
    // its 28 samples before the jump or stop happens.
    if (vc.flags & FLAG_LOOP_END) {
        addr = vc.repeat_addr & kSpuRamMask;
        vc.cur_addr = addr;
        if (vc.flags & FLAG_REPEAT) {
            spu_event_record(SPU_EV_END_LOOP, uint8_t(slot), vc.repeat_addr, spu_voice_regs(slot));
        } else {
            spu_event_record(SPU_EV_END_STOP, uint8_t(slot), addr, spu_voice_regs(slot));
            // With the level at 0 this sample comes out silent, and the adsr_step call that
            // follows it in the mixing loop switches the voice off. The block at the repeat
            // address is still decoded below.
            vc.env_phase = PHASE_RELEASE;
            vc.env_counter = 0;
            vc.env_level = 0;
        }
    } else {
        addr = vc.cur_addr & kSpuRamMask;
    }
    // 0x7FFF0 is the last address at which a 16-byte block still ends inside sound RAM.
    if (addr > 0x7FFF0)
        addr = 0;
    const uint8_t *blk;
    // Bank 0 is sound RAM, and only its fetches can raise the address interrupt. Other banks go
    // through spu_bank_block.
    if (vc.bank == 0) {
        spu_irq_touch(addr, addr + 15);
        blk = g_spu_ram + addr;
    } else {
        blk = (vc.bank > 0 && vc.bank <= 31) ? spu_bank_block(vc.bank, addr) : nullptr;
        if (!blk)
            blk = kSilentEnd;
    }
    // Interpolation reads four samples from buf[index], so the last three of the old block move to
    // the front and the 28 new ones follow at 3 to 30. Index 27 then reads exactly up to buf[30].
    vc.buf[0] = vc.buf[28];
    vc.buf[1] = vc.buf[29];
    vc.buf[2] = vc.buf[30];
    spu_decode_block(blk, &vc.s1, &vc.s2, &vc.buf[3]);
    const uint8_t fl = blk[1];
    if (fl & FLAG_LOOP_START) {
        vc.repeat_addr = addr;
        if (hw)
            g_spu.regs[slot * 8 + V_REPEAT] = uint16_t(addr / 8);
    }
    vc.flags = fl;
    vc.index = 0;
    vc.cur_addr = (addr + 16) & kSpuRamMask;
    // The end bit is set when the marked block is fetched, not when it has finished playing.
    if (hw && (fl & FLAG_LOOP_END))
        g_spu.endx |= 1u << slot;
}

// What a sounding voice needs for one block; registers cannot change inside a block.
struct VoiceRun {
    SpuVoice *vc;
    SweepHalf *sl, *sr;
    uint32_t slot;
    // 0x1000 advances one source sample per frame.
    uint32_t pitch;
    uint16_t a1, a2;
    int16_t fixed_l, fixed_r;   // register x 2, used unless the side sweeps
    bool sweep_l, sweep_r;
    bool noise, reverb;
};

struct SweepRun {
    SweepHalf *h;
    uint16_t reg;
};

// Both lists have room for every slot, so plan_block needs no bounds check.
VoiceRun s_runs[kSpuVoiceSlots];
SweepRun s_sweeps[kSpuVoiceSlots * 2];

// Stores the low 16 bits, low byte first, at the shared capture position of one area. The
// interrupt check comes before the write.
inline void capture_write(uint32_t area, int32_t v)
{
    const uint32_t a = (area + g_spu.capture_pos) & kSpuRamMask;
    spu_irq_touch(a, a + 1);
    g_spu_ram[a] = uint8_t(v);
    g_spu_ram[(a + 1) & kSpuRamMask] = uint8_t(uint32_t(v) >> 8);
}

inline void noise_step(uint16_t ctrl)
{
    SpuState &g = g_spu;
    // The timer loses 4 to 7 per frame, and the shift register moves only when it drops below 0.
    g.noise_timer -= int32_t((ctrl >> 8) & 3u) + 4;
    if (g.noise_timer >= 0)
        return;
    const uint32_t n = g.noise_lfsr;
    // The feedback is inverted, so a register holding 0 takes in a 1 and does not stay stuck.
    const uint32_t bit = 1u ^ (((n >> 15) ^ (n >> 12) ^ (n >> 11) ^ (n >> 10)) & 1u);
    g.noise_lfsr = uint16_t((n << 1) | bit);
    const int32_t period = 0x20000 >> ((ctrl >> 10) & 0xFu);
    g.noise_timer += period;
    // Two additions are always enough. The shortest period is 0x20000 >> 15 = 4 and the timer is
    // at worst -7, which becomes -3 and then 1.
    if (g.noise_timer < 0)
        g.noise_timer += period;
}

// Renders n frames with the SPU enabled. kVoices = false is the reduced loop for blocks that start
// with no voice sounding; it must give the same result as the full loop would. kTap fills the float
// mix's tap; it is a template switch so that with the float mix off the loop carries no trace of it.
template <bool kVoices, bool kTap> uint32_t render_enabled(uint32_t n, uint32_t nruns, uint32_t nsweeps)
{
    SpuState &g = g_spu;
    const uint16_t ctrl = g.regs[R_CTRL];
    const int32_t cd_vol_l = int16_t(g.regs[R_CD_VOL_L]);
    const int32_t cd_vol_r = int16_t(g.regs[R_CD_VOL_R]);
    const bool cd_on = (ctrl & 1u) != 0;
    const bool cd_reverb = cd_on && (ctrl & 4u) != 0;
    const bool reverb_on = (ctrl & 0x80u) != 0;
    const uint16_t main_reg_l = g.regs[R_MAIN_L];
    const uint16_t main_reg_r = g.regs[R_MAIN_R];
    const int16_t *gauss = spu_gauss_table;
    uint32_t peak = 0;
    uint32_t nonzero = 0;
    for (uint32_t j = 0; j < n; ++j) {
        // Main volume is taken before its sweep step, so a frame uses the level left by the
        // previous one. Voice sweeps below step before their voices are mixed.
        const int32_t mv_l = spu_effective_volume(main_reg_l, g.sweep_main.l);
        const int32_t mv_r = spu_effective_volume(main_reg_r, g.sweep_main.r);
        sweep_step(g.sweep_main.l, main_reg_l);
        sweep_step(g.sweep_main.r, main_reg_r);
        int32_t dry_l = 0, dry_r = 0, send_l = 0, send_r = 0;
        int32_t cap1 = 0, cap3 = 0;
        ShadowTapFrame *tap = nullptr;
        if constexpr (kTap) {
            tap = &spu_shadow_tap_buffer()[j];
            tap->count = 0;
            tap->main_l = int16_t(mv_l);
            tap->main_r = int16_t(mv_r);
            tap->enabled = 1;
        }
        if constexpr (kVoices) {
            for (uint32_t i = 0; i < nsweeps; ++i)
                sweep_step(*s_sweeps[i].h, s_sweeps[i].reg);
            // Read once, before noise_step moves the register, so all noise voices share one value
            // in a frame.
            const int16_t noise = int16_t(g.noise_lfsr);
            for (uint32_t i = 0; i < nruns; ++i) {
                VoiceRun &r = s_runs[i];
                SpuVoice &vc = *r.vc;
                // The list is fixed at block start, but a voice can end partway through the block.
                if (!vc.on)
                    continue;
                if (vc.index >= 28)
                    fetch_block(r.slot, vc);
                int32_t raw;
                if (r.noise) {
                    raw = noise;
                } else {
                    // Eight bits of the position fraction choose four weights from the 512-entry
                    // table. Counter 0x800 gives gi = 0x80 and the entries 0x7F, 0x17F, 0x180 and
                    // 0x80, for the oldest sample to the newest.
                    const uint32_t gi = (vc.counter >> 4) & 0xFFu;
                    const int16_t *p = &vc.buf[vc.index];
                    raw = int16_t((gauss[0xFF - gi] * p[0] + gauss[0x1FF - gi] * p[1] + gauss[0x100 + gi] * p[2] +
                                   gauss[gi] * p[3]) >> 15);
                }
                const int32_t e = clamp16((raw * int32_t(vc.env_level)) >> 15);
                if constexpr (kTap) {
                    // Noise is not part of the float mix; the verifier sees its absence.
                    if (!r.noise) {
                        ShadowTapVoice &tv = tap->v[tap->count++];
                        const int16_t *p = &vc.buf[vc.index];
                        tv.p[0] = p[0];
                        tv.p[1] = p[1];
                        tv.p[2] = p[2];
                        tv.p[3] = p[3];
                        tv.t = float(vc.counter & 0xFFFu) * (1.0f / 4096.0f);
                        tv.env = vc.env_level;
                        tv.vol_l = int16_t(r.sweep_l ? r.sl->level : r.fixed_l);
                        tv.vol_r = int16_t(r.sweep_r ? r.sr->level : r.fixed_r);
                    }
                }
                // The envelope steps after its level was used above, for the exact sample and for
                // the tap alike.
                adsr_step(vc, r.a1, r.a2);
                const uint32_t c = vc.counter + r.pitch;
                uint32_t steps = c >> 12;
                // Steps are capped at the end of the block so that index never passes 28; the rest
                // stays in the counter. With index 26 and c = 0x4FFE, 2 of 4 steps are taken,
                // 0x2FFE is kept, and the remaining two happen in the next frame, after the new
                // block was fetched. Noise voices advance too, so their loop and end flags still
                // act.
                const uint32_t room = 28u - uint32_t(vc.index);
                if (steps > room)
                    steps = room;
                vc.index += int32_t(steps);
                vc.counter = c - (steps << 12);
                const int32_t vl = r.sweep_l ? r.sl->level : r.fixed_l;
                const int32_t vr = r.sweep_r ? r.sr->level : r.fixed_r;
                const int32_t ol = (vl * e) >> 15;
                const int32_t orr = (vr * e) >> 15;
                dry_l += ol;
                dry_r += orr;
                if (r.reverb) {
                    send_l += ol;
                    send_r += orr;
                }
                // Slots 1 and 3 are captured after the envelope but before the voice volume; an
                // ended voice leaves 0.
                if (r.slot == 1)
                    cap1 = e;
                else if (r.slot == 3)
                    cap3 = e;
            }
            // Only this trace copy is clamped here. The dry sums keep their full range until
            // reverb has been added.
            s_voice_mix[2 * j] = int16_t(clamp16(dry_l));
            s_voice_mix[2 * j + 1] = int16_t(clamp16(dry_r));
        }
        int32_t cd_l, cd_r;
        // Called on every frame, even with CD audio off.
        spu_cd_pop(&cd_l, &cd_r, cd_on);
        if (cd_on) {
            const int32_t l = (cd_l * cd_vol_l) >> 15;
            const int32_t r = (cd_r * cd_vol_r) >> 15;
            dry_l += l;
            dry_r += r;
            if (cd_reverb) {
                send_l += l;
                send_r += r;
            }
        }
        // The CD areas receive the popped samples before CD volume. Each area is a ring of 0x400
        // bytes, or 512 samples, because capture_pos wraps there.
        capture_write(0x000, cd_l);
        capture_write(0x400, cd_r);
        capture_write(0x800, cap1);
        capture_write(0xC00, cap3);
        g.capture_pos = (g.capture_pos + 2) & 0x3FFu;
        noise_step(ctrl);
        int32_t rev_l, rev_r;
        // The reverb runs on every second frame. Phase 0 holds the send and outputs the last
        // result; phase 1 feeds the average of both sends and outputs the midpoint of old and new.
        // If the result goes from 100 to 300, the frames give 200 and then 300.
        if (g.rev_phase == 0) {
            g.rev_in_hold_l = send_l;
            g.rev_in_hold_r = send_r;
            g.rev_phase = 1;
            rev_l = g.rev_out_l;
            rev_r = g.rev_out_r;
        } else {
            const int32_t prev_l = g.rev_out_l;
            const int32_t prev_r = g.rev_out_r;
            reverb_step(clamp16((send_l + g.rev_in_hold_l) >> 1), clamp16((send_r + g.rev_in_hold_r) >> 1), reverb_on);
            g.rev_phase = 0;
            rev_l = (prev_l + g.rev_out_l) >> 1;
            rev_r = (prev_r + g.rev_out_r) >> 1;
        }
        int32_t out_l = (clamp16(dry_l + rev_l) * mv_l) >> 15;
        int32_t out_r = (clamp16(dry_r + rev_r) * mv_r) >> 15;
        // With 16-bit factors only -0x8000 * -0x8000 leaves the range, giving 0x8000, so no lower
        // clamp is needed.
        if (out_l > 0x7FFF)
            out_l = 0x7FFF;
        if (out_r > 0x7FFF)
            out_r = 0x7FFF;
        s_block[2 * j] = int16_t(out_l);
        s_block[2 * j + 1] = int16_t(out_r);
        // Taken in 32 bits, so -0x8000 counts as 0x8000 and the peak can be one above the largest
        // positive sample.
        const uint32_t al = uint32_t(out_l < 0 ? -out_l : out_l);
        const uint32_t ar = uint32_t(out_r < 0 ? -out_r : out_r);
        nonzero += (al | ar) != 0;
        const uint32_t big = al > ar ? al : ar;
        if (big > peak)
            peak = big;
    }
    m.nonzero_frames += nonzero;
    return peak;
}

// Sets up the sounding voices and the sweeping volume sides of this block.
bool plan_block(uint32_t &nruns, uint32_t &nsweeps)
{
    SpuState &g = g_spu;
    const uint32_t slots = g.private_enabled ? kSpuVoiceSlots : kSpuHwVoices;
    const uint32_t non = uint32_t(g.regs[R_NON_LO]) | uint32_t(g.regs[R_NON_HI]) << 16;
    const uint32_t eon = uint32_t(g.regs[R_EON_LO]) | uint32_t(g.regs[R_EON_HI]) << 16;
    nruns = 0;
    nsweeps = 0;
    for (uint32_t v = 0; v < slots; ++v) {
        const uint16_t *r = spu_voice_regs(v);
        SweepEnv &sw = g.sweep_voice[v];
        // Sweeps are collected before the test for a sounding voice, so a silent voice's volume
        // keeps moving while another voice sounds.
        if (r[V_VOL_L] & 0x8000u)
            s_sweeps[nsweeps++] = SweepRun{&sw.l, r[V_VOL_L]};
        if (r[V_VOL_R] & 0x8000u)
            s_sweeps[nsweeps++] = SweepRun{&sw.r, r[V_VOL_R]};
        SpuVoice &vc = g.voices[v];
        if (!vc.on)
            continue;
        const bool hw = v < kSpuHwVoices;
        const uint8_t mode = hw ? 0 : g.private_modes[v - kSpuHwVoices];
        VoiceRun &run = s_runs[nruns++];
        run.vc = &vc;
        run.sl = &sw.l;
        run.sr = &sw.r;
        run.slot = v;
        run.pitch = r[V_PITCH] & 0x3FFFu;
        run.a1 = r[V_ADSR1];
        run.a2 = r[V_ADSR2];
        // The cast brings the doubled register back to signed: 0x3FFF becomes 0x7FFE and 0x4000
        // becomes -0x8000.
        run.fixed_l = int16_t(uint16_t(r[V_VOL_L] << 1));
        run.fixed_r = int16_t(uint16_t(r[V_VOL_R] << 1));
        run.sweep_l = (r[V_VOL_L] & 0x8000u) != 0;
        run.sweep_r = (r[V_VOL_R] & 0x8000u) != 0;
        run.noise = hw ? ((non >> v) & 1u) != 0 : (mode & 1u) != 0;
        run.reverb = hw ? ((eon >> v) & 1u) != 0 : (mode & 2u) != 0;
    }
    // Voice sweeps only move while some voice sounds at block start.
    if (nruns == 0)
        nsweeps = 0;
    return nruns != 0;
}

void emit_block(uint32_t n)
{
    for (uint32_t j = 0; j < n; ++j) {
        // A full ring gives up its oldest frame, so the newest audio is kept.
        if (m.out_count == kSpuOutFrames) {
            m.out_head = (m.out_head + 1) % kSpuOutFrames;
            m.out_count--;
            m.out_drops++;
        }
        // The uint16_t casts stop a negative left sample from spreading its sign bits over the
        // right one.
        const uint32_t frame = uint32_t(uint16_t(s_block[2 * j])) | uint32_t(uint16_t(s_block[2 * j + 1])) << 16;
        s_out[(m.out_head + m.out_count) % kSpuOutFrames] = frame;
        m.out_count++;
    }
}

void trace_silence(int32_t tap, uint32_t n)
{
    while (n > 0) {
        const uint32_t k = n < 256 ? n : 256;
        audio_trace_pcm(tap, kSilence, int32_t(k));
        n -= k;
    }
}

void render_block(uint32_t n, bool emit)
{
    const bool enabled = (g_spu.regs[R_CTRL] & 0x8000u) != 0;
    uint32_t peak = 0;
    bool voice_sums = false;
    const bool shadow = spu_shadow_enabled() != 0;
    // With the SPU disabled only silence is made: envelopes, noise, capture, reverb and the CD
    // queue all stand still.
    if (!enabled) {
        std::memset(s_block, 0, size_t(n) * 4);
        if (shadow) {
            ShadowTapFrame *tap = spu_shadow_tap_buffer();
            for (uint32_t j = 0; j < n; ++j)
                tap[j].enabled = 0;
        }
    } else {
        uint32_t nruns = 0, nsweeps = 0;
        // The float mix needs the full loop even without voices, because only that loop is built
        // with the tap. It also fills s_voice_mix, so the trace below may use it.
        voice_sums = plan_block(nruns, nsweeps) || shadow;
        if (shadow)
            peak = render_enabled<true, true>(n, nruns, nsweeps);
        else
            peak = voice_sums ? render_enabled<true, false>(n, nruns, nsweeps) : render_enabled<false, false>(n, 0, 0);
    }
    if (shadow)
        spu_shadow_tap_set_count(n);
    // The peak and the non-zero count describe the exact mix, since they are taken before
    // spu_shadow_process may overwrite s_block.
    m.last_peak = int32_t(peak);
    m.render_frames += n;
    if (m.last_peak > m.peak)
        m.peak = m.last_peak;
    spu_shadow_process(s_block, n);
    audio_trace_pcm(0, s_block, int32_t(n));
    // The reduced loop leaves s_voice_mix untouched, with sums from an older block, so silence is
    // traced in its place.
    if (voice_sums)
        audio_trace_pcm(3, s_voice_mix, int32_t(n));
    else if (enabled)
        trace_silence(3, n);
    if (emit)
        emit_block(n);
}

} // namespace

uint16_t spu_env_step(uint16_t level, int32_t *counter, uint32_t rate, bool decreasing, bool exponential,
                      uint32_t max_rate)
{
    return env_step(level, *counter, rate, decreasing, exponential, max_rate);
}

void sweep_env_step(SweepHalf *h, uint16_t reg) { sweep_step(*h, reg); }

void spu_decode_block(const uint8_t *blk, int16_t *s1p, int16_t *s2p, int16_t *out)
{
    // Shift values from 12 up all act as 12, which leaves the plain nibble, -8 to 7.
    uint32_t shift = blk[0] & 0xFu;
    if (shift > 11)
        shift = 12;
    // A header above 0x4F would index past the five filter rows, so it uses filter 0.
    const uint32_t filter = blk[0] > 0x4F ? 0 : blk[0] >> 4;
    const int32_t c0 = kFilter[filter][0];
    const int32_t c1 = kFilter[filter][1];
    int32_t s1 = *s1p, s2 = *s2p;
    for (uint32_t i = 0; i < 28; ++i) {
        const uint32_t nib = (blk[2 + i / 2] >> ((i & 1u) * 4)) & 0xFu;
        const int32_t t = int32_t(nib << 28) >> 28;
        // A nibble of 3 with shift 4 gives 12288 >> 4 = 768; filter 1 with s1 = 100 adds (6000 +
        // 32) >> 6 = 94, for 862. The clamped value is what the next prediction uses.
        const int32_t s = clamp16(((t * 4096) >> shift) + ((c0 * s1 + c1 * s2 + 32) >> 6));
        out[i] = int16_t(s);
        s2 = s1;
        s1 = s;
    }
    *s1p = int16_t(s1);
    *s2p = int16_t(s2);
}

void spu_catch_up()
{
    const uint64_t t = psx_get_cycle_count();
    // The first call only sets the starting point and renders nothing.
    if (!m.clock_valid) {
        m.clock = t;
        m.clock_valid = true;
    }
    // If guest time went backwards, the clock follows it without rendering, as the unsigned
    // difference below would be huge.
    if (t < m.clock) {
        m.clock = t;
        return;
    }
    if (t - m.clock < kSpuCyclesPerSample || m.catching_up)
        return;
    // Only whole frames are rendered and the remainder stays in the clock: 2000 cycles give 2
    // frames and leave 464.
    uint64_t n = (t - m.clock) / kSpuCyclesPerSample;
    m.catching_up = true;
    m.clock += n * kSpuCyclesPerSample;
    // The gate is asked once, so a run is kept or withheld as a whole. Withheld frames are still
    // rendered, which keeps voices and statistics moving.
    const bool emit = !(m.gate && m.gate());
    while (n > 0) {
        const uint32_t b = n < kSpuBlockFrames ? uint32_t(n) : kSpuBlockFrames;
        render_block(b, emit);
        n -= b;
    }
    m.catching_up = false;
}

// Empties the ring and makes the next catch-up set the clock anew; only the gate callback
// survives.
void spu_mix_reset()
{
    int32_t (*gate)() = m.gate;
    m = MixState{};
    m.gate = gate;
}

// Marking the clock valid makes the next catch-up render from this cycle instead of starting at
// the current time.
void spu_mix_set_clock(uint64_t clock)
{
    m.clock = clock;
    m.clock_valid = true;
}

uint64_t spu_mix_clock_lag()
{
    const uint64_t t = psx_get_cycle_count();
    return m.clock_valid && t > m.clock ? t - m.clock : 0;
}

// All four pointers are written without a test, so none may be null.
void spu_mix_stats(uint64_t *render_frames, uint64_t *nonzero_frames, int32_t *last_peak, int32_t *peak)
{
    *render_frames = m.render_frames;
    *nonzero_frames = m.nonzero_frames;
    *last_peak = m.last_peak;
    *peak = m.peak;
}

void spu_set_output_gate(int32_t (*gate)()) { m.gate = gate; }

uint32_t spu_output_available() { return m.out_count; }

// Copies interleaved left and right samples, so dst needs room for 2 * n values. Fewer than n
// frames may come back, and the rest of dst is left as it was.
uint32_t spu_output_pop(int16_t *dst, uint32_t n)
{
    if (!dst)
        return 0;
    const uint32_t k = n < m.out_count ? n : m.out_count;
    for (uint32_t i = 0; i < k; ++i) {
        const uint32_t f = s_out[(m.out_head + i) % kSpuOutFrames];
        dst[2 * i] = int16_t(uint16_t(f));
        dst[2 * i + 1] = int16_t(uint16_t(f >> 16));
    }
    m.out_head = (m.out_head + k) % kSpuOutFrames;
    m.out_count -= k;
    return k;
}

// Asking for more than is held just empties the ring. These frames do not count as overflow drops.
void spu_output_drop(uint32_t n)
{
    const uint32_t k = n < m.out_count ? n : m.out_count;
    m.out_head = (m.out_head + k) % kSpuOutFrames;
    m.out_count -= k;
}

void spu_output_flush()
{
    m.out_head = 0;
    m.out_count = 0;
}

uint64_t spu_output_overflow_drops() { return m.out_drops; }

// spu_diag: the SPU's event ring (key-on/off, end blocks, interrupts; 1,048,576 records, 32 MiB,
// kept only while armed) and the read-only summaries the debug server reports. None of the readers
// catch the mix up. Main thread only.
#include <cstdlib>
#include <cstring>

#include "audio/spu.h"
#include "audio/spu_state.h"
#include "debug/debug_server.h"

namespace {

// Both counters advance and reset together, so either one modulo the capacity names the same slot.
// The capacity is a power of two, which keeps this true even after the 32-bit idx wraps.
struct EventRing {
    SpuEvent *ring; // kSpuEventCap records, null while unarmed
    uint32_t idx;   // next slot (taken modulo the capacity)
    uint64_t seq;   // events recorded since the last reset
};

EventRing s_ev;

// Covers the hardware voices only; spu_private_voice_active reports the mod voices.
uint32_t active_mask()
{
    uint32_t mask = 0;
    for (uint32_t v = 0; v < kSpuHwVoices; ++v)
        if (g_spu.voices[v].on)
            mask |= 1u << v;
    return mask;
}

// Joins two neighbouring 16-bit registers, so lo must be the index of the low half, with the high
// half directly after it.
uint32_t reg_pair(uint32_t lo) { return uint32_t(g_spu.regs[lo]) | uint32_t(g_spu.regs[lo + 1]) << 16; }

} // namespace

// Writes one record over the oldest once the ring is full. While unarmed it returns before the
// counters move, so unrecorded events leave no gap in seq. A null r is for events that belong to
// no voice, such as interrupts.
void spu_event_record(uint8_t kind, uint8_t voice, uint32_t address, const uint16_t *r)
{
    if (!s_ev.ring)
        return;
    SpuEvent &e = s_ev.ring[s_ev.idx & (kSpuEventCap - 1)];
    // The slot may hold an older event; clearing it keeps that event's pitch, envelope and volume
    // values out of a record made without registers.
    e = SpuEvent{};
    e.seq = s_ev.seq;
    e.frame = s_frame_count;
    e.kind = kind;
    e.voice = voice;
    e.address = address;
    if (r) {
        e.pitch = r[V_PITCH];
        e.adsr1 = r[V_ADSR1];
        e.adsr2 = r[V_ADSR2];
        e.vol_l = r[V_VOL_L];
        e.vol_r = r[V_VOL_R];
    }
    s_ev.idx++;
    s_ev.seq++;
}

uint64_t spu_event_total() { return s_ev.seq; }

// Clamps the request first to what was recorded, then to what the ring still holds, and copies
// without removing anything.
uint32_t spu_event_get(SpuEvent *dst, uint32_t n)
{
    if (!dst || n == 0 || !s_ev.ring)
        return 0;
    uint64_t k = n;
    if (k > s_ev.seq)
        k = s_ev.seq;
    if (k > kSpuEventCap)
        k = kSpuEventCap;
    // With 5 events recorded and 3 asked for, first is 2 and events 2, 3 and 4 are copied. After
    // 1,048,580 events a request for 10 starts at slot 1,048,570 and wraps round to end at slot 3.
    const uint64_t first = s_ev.seq - k;
    for (uint64_t i = 0; i < k; ++i)
        dst[i] = s_ev.ring[(first + i) & (kSpuEventCap - 1)];
    return uint32_t(k);
}

// Readers copy only the newest seq records, so restarting the count empties the ring.
void spu_event_reset()
{
    s_ev.idx = 0;
    s_ev.seq = 0;
}

// Arming an armed ring keeps its storage and records, and still returns true.
bool spu_event_ring_arm()
{
    if (!s_ev.ring)
        s_ev.ring = static_cast<SpuEvent *>(std::calloc(kSpuEventCap, sizeof(SpuEvent)));
    return s_ev.ring != nullptr;
}

uint64_t spu_event_ring_bytes() { return s_ev.ring ? uint64_t(kSpuEventCap) * sizeof(SpuEvent) : 0; }

void spu_event_ring_disarm()
{
    std::free(s_ev.ring);
    // The null pointer is what stops spu_event_record, and it lets a later arming allocate again.
    s_ev.ring = nullptr;
    spu_event_reset();
}

const char *spu_event_kind_name(uint8_t kind)
{
    switch (kind) {
    case SPU_EV_KEYON: return "KEYON";
    case SPU_EV_KEYOFF: return "KEYOFF";
    case SPU_EV_END_STOP: return "END_STOP";
    case SPU_EV_END_LOOP: return "END_LOOP";
    case SPU_EV_IRQ: return "IRQ";
    default: return "?";
    }
}

void spu_get_voice_state(uint32_t voice, SpuVoiceState *out)
{
    if (!out)
        return;
    *out = SpuVoiceState{};
    // Mod voices sit in slots 24-47 but are not reported here; the record has been zeroed already.
    if (voice >= kSpuHwVoices)
        return;
    const SpuVoice &vc = g_spu.voices[voice];
    const uint16_t *r = spu_voice_regs(voice);
    const SweepEnv &sw = g_spu.sweep_voice[voice];
    out->on = vc.on;
    out->vol_l = r[V_VOL_L];
    out->vol_r = r[V_VOL_R];
    out->pitch = r[V_PITCH];
    out->start = r[V_START];
    out->adsr1 = r[V_ADSR1];
    out->adsr2 = r[V_ADSR2];
    out->repeat = r[V_REPEAT];
    // A byte address within whichever memory the voice plays from, so for a voice bound to a bank
    // it is an offset in that bank.
    out->cur_addr = vc.cur_addr;
    out->repeat_addr = vc.repeat_addr;
    out->flags = vc.flags;
    out->sample_idx = uint8_t(vc.index);
    out->counter = uint16_t(vc.counter);
    out->env = vc.env_level;
    out->env_phase = vc.env_phase;
    out->vol_cur_l = spu_effective_volume(r[V_VOL_L], sw.l);
    out->vol_cur_r = spu_effective_volume(r[V_VOL_R], sw.r);
}

void spu_get_global_state(SpuGlobalState *out)
{
    if (!out)
        return;
    const SpuState &g = g_spu;
    *out = SpuGlobalState{};
    out->ctrl = g.regs[R_CTRL];
    out->main_l = g.regs[R_MAIN_L];
    out->main_r = g.regs[R_MAIN_R];
    // The latches are 32 bits wide, but only bits 0-23 have a voice behind them.
    out->kon = g.kon & 0xFFFFFFu;
    out->koff = g.koff & 0xFFFFFFu;
    out->pmon = reg_pair(R_PMON_LO);
    out->non = reg_pair(R_NON_LO);
    out->eon = reg_pair(R_EON_LO);
    out->endx = g.endx & 0xFFFFFFu;
    out->active_mask = active_mask();
    out->irq_flag = g.irq_flag;
    out->reverb_on = (g.regs[R_CTRL] >> 7) & 1u;
    // The register counts 8-byte units: 0x0200 is byte address 0x1000.
    out->irq_addr = uint32_t(g.regs[R_IRQ_ADDR]) * 8;
    out->reverb_mbase = uint32_t(g.regs[R_MBASE]) * 8;
    out->reverb_cur = g.rev_cur;
    out->capture_pos = g.capture_pos;
    out->noise_lfsr = g.noise_lfsr;
    // Bit 15 of a volume register selects sweep mode, so these masks show which voices have a
    // sweep selected, sounding or not.
    for (uint32_t v = 0; v < kSpuHwVoices; ++v) {
        if (g.regs[v * 8 + V_VOL_L] & 0x8000u)
            out->sweep_l_mask |= 1u << v;
        if (g.regs[v * 8 + V_VOL_R] & 0x8000u)
            out->sweep_r_mask |= 1u << v;
    }
    // Bit 15 shifted by 15 lands on bit 0 for the left side, and shifted by 14 on bit 1 for the
    // right; both sides sweeping gives 3.
    out->sweep_main = ((g.regs[R_MAIN_L] >> 15) & 1u) | ((g.regs[R_MAIN_R] >> 14) & 2u);
}

void spu_debug_info(SpuDebugInfo *out)
{
    if (!out)
        return;
    const SpuState &g = g_spu;
    *out = SpuDebugInfo{};
    out->ctrl = g.regs[R_CTRL];
    out->active_mask = active_mask();
    // A fixed volume is held doubled, as volume_write stores it, so the halving brings the figure
    // back to the register's scale.
    out->main_l = int16_t(spu_effective_volume(g.regs[R_MAIN_L], g.sweep_main.l) >> 1);
    out->main_r = int16_t(spu_effective_volume(g.regs[R_MAIN_R], g.sweep_main.r) >> 1);
    out->cd_l = int16_t(g.regs[R_CD_VOL_L]);
    out->cd_r = int16_t(g.regs[R_CD_VOL_R]);
    out->key_on_count = g.key_on_count;
    spu_mix_stats(&out->render_frames, &out->nonzero_frames, &out->last_peak, &out->peak);
    out->cd_frames = spu_cd_frames();
    spu_cd_stats(&out->cd_push_frames, &out->cd_overflow_frames, &out->cd_underflow_frames);
}

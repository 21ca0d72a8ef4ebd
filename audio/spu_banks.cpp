// spu_banks: mod sample banks and the 24 private voices. Mods register ADPCM banks held outside
// sound RAM, bind a hardware voice's next key-on to one, or play one on a private voice that the
// mixer runs after the hardware voices and the game cannot see. Owns the bank copies (freed by
// spu_init); the private voices' registers and slots live in g_spu. Main thread only.
#include <cstdlib>
#include <cstring>
#include <new>

#include "audio/spu.h"
#include "audio/spu_state.h"

namespace {

constexpr int32_t kBanks = 32;           // bank 0 means sound RAM and never holds data
constexpr uint32_t kBankMaxBytes = 0x80000;

struct SampleBank {
    uint8_t *data;   // owned copy of the ADPCM bytes; null when free
    int32_t length;  // bytes, a multiple of 16
};

SampleBank s_banks[kBanks];

bool bank_registered(int32_t bank) { return bank > 0 && bank < kBanks && s_banks[bank].data; }

// A fixed volume takes effect at once; either way the sweep restarts, as for a register write.
void private_volume(uint32_t voice, uint16_t left, uint16_t right)
{
    SweepEnv &sw = g_spu.sweep_voice[kSpuHwVoices + voice];
    if (!(left & 0x8000u))
        sw.l.level = int16_t(uint16_t(left << 1));
    if (!(right & 0x8000u))
        sw.r.level = int16_t(uint16_t(right << 1));
    sw.l.counter = 0;
    sw.r.counter = 0;
}

} // namespace

const uint8_t *spu_bank_block(int32_t bank, uint32_t addr)
{
    if (!bank_registered(bank))
        return nullptr;
    const SampleBank &b = s_banks[bank];
    // Beyond the last whole block the caller plays the silent end block, which ends the voice.
    if (addr > uint32_t(b.length) - 16)
        return nullptr;
    return b.data + addr;
}

void spu_banks_free_all()
{
    for (SampleBank &b : s_banks) {
        std::free(b.data);
        b = SampleBank{};
    }
}

int32_t spu_register_sample_bank(int32_t bank, const void *data, int32_t length)
{
    if (bank < 1 || bank >= kBanks || !data || length <= 0 || length % 16 != 0 || uint32_t(length) > kBankMaxBytes)
        return 0;
    SampleBank &b = s_banks[bank];
    // Voices may be playing the registered bytes: only an identical registration is accepted.
    if (b.data)
        return b.length == length && std::memcmp(b.data, data, size_t(length)) == 0 ? 1 : 0;
    auto *copy = static_cast<uint8_t *>(std::malloc(size_t(length)));
    if (!copy)
        return 0;
    std::memcpy(copy, data, size_t(length));
    b.data = copy;
    b.length = length;
    return 1;
}

int32_t spu_bind_next_voice_bank(int32_t voice, int32_t bank)
{
    if (voice < 0 || uint32_t(voice) >= kSpuHwVoices || bank < 0 || bank >= kBanks)
        return 0;
    if (bank != 0 && !bank_registered(bank))
        return 0;
    g_spu.voices[voice].pending_bank = bank;
    return 1;
}

int32_t spu_private_voice_play(int32_t voice, int32_t bank, const uint16_t *regs, int32_t mode)
{
    if (voice < 0 || uint32_t(voice) >= kSpuHwVoices || !bank_registered(bank) || mode < 0 || mode > 3 || !regs)
        return 0;
    // Caught up first, like every register write, so the voice never sounds in samples already due.
    spu_catch_up();
    SpuState &g = g_spu;
    g.private_enabled = 1;
    g.private_modes[voice] = uint8_t(mode);
    std::memcpy(g.private_regs[voice], regs, sizeof g.private_regs[voice]);
    const uint32_t slot = kSpuHwVoices + uint32_t(voice);
    SpuVoice &vc = g.voices[slot];
    vc = SpuVoice{};
    vc.bank = bank;
    vc.on = 1;
    vc.cur_addr = uint32_t(regs[V_START] & 0xFFFEu) * 8;
    vc.repeat_addr = uint32_t(regs[V_REPEAT] & 0xFFFEu) * 8;
    vc.index = 28;
    private_volume(uint32_t(voice), regs[V_VOL_L], regs[V_VOL_R]);
    g.key_on_count++;
    spu_event_record(SPU_EV_KEYON, uint8_t(slot), vc.cur_addr, g.private_regs[voice]);
    return 1;
}

void spu_private_voice_stop(uint32_t mask)
{
    spu_catch_up();
    for (uint32_t i = 0; i < kSpuHwVoices; ++i) {
        SpuVoice &vc = g_spu.voices[kSpuHwVoices + i];
        if (!(mask & (1u << i)) || !vc.on)
            continue;
        spu_event_record(SPU_EV_KEYOFF, uint8_t(kSpuHwVoices + i), vc.cur_addr, g_spu.private_regs[i]);
        vc.env_phase = PHASE_RELEASE;
        vc.env_counter = 0;
    }
}

int32_t spu_private_voice_volume(int32_t voice, uint16_t left, uint16_t right)
{
    if (voice < 0 || uint32_t(voice) >= kSpuHwVoices)
        return 0;
    spu_catch_up();
    g_spu.private_regs[voice][V_VOL_L] = left;
    g_spu.private_regs[voice][V_VOL_R] = right;
    private_volume(uint32_t(voice), left, right);
    return 1;
}

uint32_t spu_private_voice_active()
{
    uint32_t mask = 0;
    for (uint32_t i = 0; i < kSpuHwVoices; ++i)
        if (g_spu.voices[kSpuHwVoices + i].on)
            mask |= 1u << i;
    return mask;
}

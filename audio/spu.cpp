// spu: the SPU's state and bus face: the register window, key-on and key-off, the data port and DMA
// channel 4, the interrupt check and power-on reset. Every access first catches the mix up, so a
// register change never reaches samples that lie in the past. Main thread only.
#include "audio/spu.h"

#include <cstring>

#include "audio/audio_trace.h"
#include "audio/spu_shadow.h"
#include "audio/spu_state.h"
#include "runtime/core/cycles.h"
#include "runtime/core/interrupts.h"

// Shared by the mixer, the bank code and the diagnostics. Hardware voices fill slots 0-23 of its
// voice array, and the mod voices fill the 24 after them.
SpuState g_spu;
uint8_t g_spu_ram[kSpuRamBytes];

namespace {

constexpr uint32_t kRegBase = 0x1F801C00;
constexpr uint32_t kRegEnd = 0x1F801DFF;
constexpr uint32_t kCurVolBase = 0x1F801E00;
constexpr uint32_t kCurVolEnd = 0x1F801E5F;
constexpr uint32_t kSpuIrq = 9;

// Restarts a voice from its registers. The whole slot is wiped, so nothing of the previous note's
// decoding or envelope carries over.
void key_on(uint32_t v)
{
    SpuVoice &vc = g_spu.voices[v];
    // Read before the wipe below, which would otherwise lose the binding left by
    // spu_bind_next_voice_bank.
    const int32_t bank = vc.pending_bank;
    const uint16_t *r = spu_voice_regs(v);
    vc = SpuVoice{};
    vc.bank = bank;
    vc.on = 1;
    // Both addresses are in 8-byte units; bit 0 is dropped so that blocks stay 16-byte aligned.
    vc.cur_addr = uint32_t(r[V_START] & 0xFFFEu) * 8;
    vc.repeat_addr = uint32_t(r[V_REPEAT] & 0xFFFEu) * 8;
    // An ADPCM block holds 28 samples, 0-27, so 28 stands past the end of a block: nothing is
    // decoded yet.
    vc.index = 28;
    g_spu.key_on_count++;
    g_spu.endx &= ~(1u << v);
    spu_event_record(SPU_EV_KEYON, uint8_t(v), vc.cur_addr, r);
}

// Moves a sounding voice into release. The voice stays on while it fades, and a silent voice is
// left alone and records no event.
void key_off(uint32_t v)
{
    SpuVoice &vc = g_spu.voices[v];
    if (!vc.on)
        return;
    spu_event_record(SPU_EV_KEYOFF, uint8_t(v), vc.cur_addr, spu_voice_regs(v));
    vc.env_phase = PHASE_RELEASE;
    vc.env_counter = 0;
}

// A key register write: the latch half takes the value, then each set bit keys its voice in order.
void keys(uint32_t &latch, bool high, uint16_t value, void (*fn)(uint32_t))
{
    const uint32_t first = high ? 16 : 0;
    latch = high ? (latch & 0xFFFFu) | uint32_t(value) << 16 : (latch & 0xFFFF0000u) | value;
    // The high half has only eight voices: b stops at 8, because 16 + 8 reaches the 24 hardware
    // voices. Value 0x0005 in the high half keys voices 16 and 18.
    for (uint32_t b = 0; b < 16 && first + b < kSpuHwVoices; ++b)
        if (value & (1u << b))
            fn(first + b);
}

// A volume register write: a fixed volume sets the level at once; either way the sweep restarts.
void volume_write(SweepHalf &h, uint16_t value)
{
    // Bit 15 clear means a fixed volume, whose bit 14 becomes the sign after the shift: 0x3FFF
    // gives 32,766 and 0x4000 gives -32,768.
    if (!(value & 0x8000u))
        h.level = int16_t(uint16_t(value << 1));
    h.counter = 0;
}

// In sweep mode the register reads back as the moving level, in fixed mode as the value last
// written.
uint16_t volume_read(uint16_t reg, const SweepHalf &h) { return (reg & 0x8000u) ? uint16_t(h.level) : reg; }

// Builds the status from live state: bits 0-5 mirror the control register, bit 6 is the interrupt
// latch, bit 7 repeats control bit 5 and bit 11 follows bit 9 of the capture position.
uint16_t status_read()
{
    const uint16_t ctrl = g_spu.regs[R_CTRL];
    uint16_t v = uint16_t(ctrl & 0x3Fu);
    if (g_spu.irq_flag)
        v |= 0x40u;
    if (ctrl & 0x20u)
        v |= 0x80u;
    if (g_spu.capture_pos & 0x200u)
        v |= 0x800u;
    return v;
}

} // namespace

// Tests the inclusive byte range a to b against the interrupt address, in 8-byte units. A DMA word
// at 0x1006 covers bytes up to 0x1009, so units 0x200 and 0x201 are both tested.
void spu_irq_check(uint32_t a, uint32_t b)
{
    if (!spu_irq_enabled())
        return;
    const uint32_t target = g_spu.regs[R_IRQ_ADDR];
    for (uint32_t unit = a / 8; unit <= b / 8; ++unit) {
        // The mask wraps a range that runs past the end of sound RAM: byte 0x80000 is unit
        // 0x10000, which compares as unit 0.
        if ((unit & 0xFFFFu) != target)
            continue;
        // The latch allows one interrupt until a control write with bit 6 clear resets it; further
        // hits in between raise nothing.
        if (!g_spu.irq_flag) {
            g_spu.irq_flag = 1;
            psx_irq_raise(kSpuIrq, unit * 8);
            spu_event_record(SPU_EV_IRQ, 0xFF, unit * 8, nullptr);
        }
        return;
    }
}

void spu_init()
{
    spu_banks_free_all();
    std::memset(g_spu_ram, 0, sizeof g_spu_ram);
    g_spu = SpuState{};
    // Must follow the state reset, since the scheduler's deadline depends on the control register
    // that was just replaced.
    psx_devices_deadlines_changed();
    spu_event_reset();
    spu_cd_reset_all();
    spu_shadow_reset();
    spu_mix_reset();
}

uint16_t spu_read(uint32_t addr)
{
    spu_catch_up();
    if (addr >= kCurVolBase && addr <= kCurVolEnd) {
        // Each voice has four bytes here, left then right: 0x1F801E06 is offset 6, so voice 1,
        // right.
        const uint32_t v = (addr - kCurVolBase) / 4;
        const bool right = (addr & 2u) != 0;
        const uint16_t reg = g_spu.regs[v * 8 + (right ? V_VOL_R : V_VOL_L)];
        const SweepEnv &sw = g_spu.sweep_voice[v];
        return uint16_t(spu_effective_volume(reg, right ? sw.r : sw.l));
    }
    if (addr < kRegBase || addr > kRegEnd)
        return 0;
    const uint32_t off = addr - kRegBase;
    const uint32_t w = off / 2;
    if (off < 0x180) {
        // Sixteen bytes per voice: offset 0x1C is voice 1, register 6, and word 14 of the whole
        // window.
        const uint32_t v = off / 16;
        switch ((off & 15u) / 2) {
        case V_VOL_L: return volume_read(g_spu.regs[w], g_spu.sweep_voice[v].l);
        case V_VOL_R: return volume_read(g_spu.regs[w], g_spu.sweep_voice[v].r);
        // The live envelope level is returned, so a value written to this register is stored but
        // never read back here.
        case V_ENV: return g_spu.voices[v].env_level;
        default: return g_spu.regs[w];
        }
    }
    switch (w) {
    case R_MAIN_L: return volume_read(g_spu.regs[w], g_spu.sweep_main.l);
    case R_MAIN_R: return volume_read(g_spu.regs[w], g_spu.sweep_main.r);
    case R_ENDX_LO: return uint16_t(g_spu.endx);
    case R_ENDX_HI: return uint16_t((g_spu.endx >> 16) & 0xFFu);
    case R_STAT: return status_read();
    case R_CUR_MAIN_L: return uint16_t(spu_effective_volume(g_spu.regs[R_MAIN_L], g_spu.sweep_main.l));
    case R_CUR_MAIN_R: return uint16_t(spu_effective_volume(g_spu.regs[R_MAIN_R], g_spu.sweep_main.r));
    default: return g_spu.regs[w];
    }
}

void spu_write(uint32_t addr, uint32_t value)
{
    spu_catch_up();
    if (addr < kRegBase || addr > kRegEnd)
        return;
    audio_trace_event(1, int32_t(addr), value);
    const uint32_t off = addr - kRegBase;
    const uint32_t w = off / 2;
    const uint16_t v = uint16_t(value);
    // Stored before the side effects, because key_on, spu_irq_check and the scheduler read the new
    // value from the register array.
    g_spu.regs[w] = v;
    if (off < 0x180) {
        const uint32_t voice = off / 16;
        switch ((off & 15u) / 2) {
        case V_VOL_L: volume_write(g_spu.sweep_voice[voice].l, v); break;
        case V_VOL_R: volume_write(g_spu.sweep_voice[voice].r, v); break;
        // Reaches a playing voice at once, with the same 16-byte alignment as key_on: 0x1003 gives
        // 0x8010.
        case V_REPEAT: g_spu.voices[voice].repeat_addr = (uint32_t(v) * 8) & 0x7FFF0u; break;
        default: break;
        }
        return;
    }
    switch (w) {
    case R_MAIN_L: volume_write(g_spu.sweep_main.l, v); break;
    case R_MAIN_R: volume_write(g_spu.sweep_main.r, v); break;
    case R_KON_LO: keys(g_spu.kon, false, v, key_on); break;
    case R_KON_HI: keys(g_spu.kon, true, v, key_on); break;
    case R_KOFF_LO: keys(g_spu.koff, false, v, key_off); break;
    case R_KOFF_HI: keys(g_spu.koff, true, v, key_off); break;
    // A new base also restarts the reverb's current address there.
    case R_MBASE: g_spu.rev_cur = uint32_t(v) * 8; break;
    // Moving the interrupt address onto the current transfer address can raise the interrupt
    // without any data being moved.
    case R_IRQ_ADDR: spu_irq_check(g_spu.transfer_addr, g_spu.transfer_addr); break;
    case R_XFER_ADDR:
        g_spu.transfer_addr = uint32_t(v) * 8;
        spu_irq_check(g_spu.transfer_addr, g_spu.transfer_addr);
        break;
    case R_XFER_DATA: {
        const uint32_t a = g_spu.transfer_addr;
        // The check uses the address before it advances, and covers both bytes of the halfword.
        spu_irq_check(a, a + 1);
        if (a + 1 < kSpuRamBytes) {
            g_spu_ram[a] = uint8_t(v);
            g_spu_ram[a + 1] = uint8_t(v >> 8);
        }
        // Wraps at the end of sound RAM: 0x7FFFE is followed by 0.
        g_spu.transfer_addr = (a + 2) & kSpuRamMask;
        break;
    }
    case R_CTRL:
        // Bit 6 switches the sample events the device scheduler keeps a deadline for.
        psx_devices_deadlines_changed();
        // Setting bit 6 tests the transfer address at once; clearing it acknowledges the
        // interrupt. Rewriting the register with bit 6 still set keeps the latch.
        if (v & 0x40u)
            spu_irq_check(g_spu.transfer_addr, g_spu.transfer_addr);
        else
            g_spu.irq_flag = 0;
        break;
    default: break;
    }
}

void spu_dma_write(uint32_t word)
{
    spu_catch_up();
    const uint32_t a = g_spu.transfer_addr;
    spu_irq_check(a, a + 3);
    // A word is stored whole or not at all. At 0x7FFFE its last byte would be 0x80001, so nothing
    // is written, yet the address still moves on to 2.
    if (a + 3 <= kSpuRamMask) {
        g_spu_ram[a] = uint8_t(word);
        g_spu_ram[a + 1] = uint8_t(word >> 8);
        g_spu_ram[a + 2] = uint8_t(word >> 16);
        g_spu_ram[a + 3] = uint8_t(word >> 24);
    }
    g_spu.transfer_addr = (a + 4) & kSpuRamMask;
}

uint32_t spu_dma_read()
{
    spu_catch_up();
    const uint32_t a = g_spu.transfer_addr;
    spu_irq_check(a, a + 3);
    // Stays 0 when the word would cross the end; the address advances all the same.
    uint32_t word = 0;
    if (a + 3 <= kSpuRamMask)
        word = uint32_t(g_spu_ram[a]) | uint32_t(g_spu_ram[a + 1]) << 8 | uint32_t(g_spu_ram[a + 2]) << 16 |
               uint32_t(g_spu_ram[a + 3]) << 24;
    g_spu.transfer_addr = (a + 4) & kSpuRamMask;
    return word;
}

int32_t spu_dma_ready() { return 1; }

uint16_t spu_ctrl_read() { return g_spu.regs[R_CTRL]; }

uint8_t *spu_get_ram() { return g_spu_ram; }

uint8_t *spu_get_ram_ptr() { return g_spu_ram; }

uint32_t spu_get_ram_bytes() { return kSpuRamBytes; }

// Does not catch the mix up, so it shows sound RAM as of the last catch-up or write.
uint32_t spu_ram_peek(uint32_t addr, void *dst, uint32_t len)
{
    if (addr > kSpuRamMask || !dst)
        return 0;
    // The address was checked above, so the subtraction cannot go below 1, and no sum of addr and
    // len is formed that could overflow.
    const uint32_t n = len < kSpuRamBytes - addr ? len : kSpuRamBytes - addr;
    std::memcpy(dst, g_spu_ram + addr, n);
    return n;
}

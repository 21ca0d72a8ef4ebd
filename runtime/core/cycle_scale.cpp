// cycle_scale: configured and live divisor, the Q16 factor and remainder shared by every charge
// path, the mod gate and the RAM gates. Main thread only.
#include "runtime/core/cycle_scale.h"
#include "runtime/core/machine_internal.h"

#include "runtime/core/psx_abi.h"

// Turns the configured divisor and two kinds of gate into the one factor that charges are scaled
// by. Setters change an input in s and call rederive, which picks the configured divisor or 1 and
// has apply_live publish the reciprocal. The RAM gates are read at VBlank through an installed
// reader. Snapshots and freeze windows put the gate flags and remainder back through
// psx_guest_cycle_scale_put_back.
uint32_t g_psx_gcs_recip_q16 = 0x10000;
uint32_t g_psx_gcs_frac = 0;
int32_t g_psx_gcs_batch = 0;

namespace {

constexpr uint32_t kMaxDivisor = 64;
constexpr uint32_t kMaxRamGates = 8;

struct RamGate {
    uint32_t address;  // physical, aligned to size, below 0x800000
    uint32_t size;     // 1, 2 or 4
    uint32_t mask;     // cut to size
    uint32_t expected; // already masked
};

struct ScaleState {
    uint32_t cfg = 1;              // configured divisor
    uint32_t live = 1;             // divisor in force
    int32_t gated = 0;             // the mod gate applies
    int32_t open = 0;              // the mod gate is open
    RamGate ram[kMaxRamGates] = {};
    uint32_t ram_n = 0;            // RAM gates in use
    int32_t ram_open = 0;          // every RAM gate held at the last VBlank
    PsxGcsRamReader reader = nullptr;
};

ScaleState s;

void apply_live(uint32_t live)
{
    s.live = live;
    const uint32_t n = live < kMaxDivisor ? live : kMaxDivisor;
    // Adding n / 2 rounds to nearest: for n = 6, 65539 / 6 gives 10923, where plain division would
    // give 10922.
    g_psx_gcs_recip_q16 = n <= 1 ? 0x10000u : (0x10000u + n / 2) / n;
    g_psx_gcs_frac = 0;
}

void rederive()
{
    uint32_t live = s.cfg;
    // Both kinds of gate must be open for the configured divisor to apply; an ungated mod switch
    // or an empty RAM gate list does not count.
    if (s.gated && !s.open)
        live = 1;
    else if (s.ram_n > 0 && !s.ram_open)
        live = 1;
    // An unchanged divisor returns before apply_live, which would drop the fraction of a cycle
    // gathered so far.
    if (live == s.live)
        return;
    apply_live(live);
}

} // namespace

void psx_guest_cycle_scale_set(uint32_t n)
{
    s.cfg = n == 0 ? 1 : (n > kMaxDivisor ? kMaxDivisor : n);
    rederive();
}

void psx_guest_cycle_scale_set_gated(int flag)
{
    s.gated = flag != 0;
    rederive();
}

void psx_guest_cycle_scale_gate_open(int flag)
{
    s.open = flag != 0;
    rederive();
}

void psx_mod_set_guest_cycle_scale_gate(int flag)
{
    if (g_machine.mods.host_output_scope())
        return;
    psx_guest_cycle_scale_gate_open(flag);
}

void psx_guest_cycle_scale_set_ram_reader(PsxGcsRamReader reader) { s.reader = reader; }

int psx_guest_cycle_scale_ram_gate_add(uint32_t address, uint32_t size, uint32_t mask, uint32_t value)
{
    const uint32_t phys = address & 0x1FFFFFFFu;
    if (s.ram_n >= kMaxRamGates || (size != 1 && size != 2 && size != 4))
        return 0;
    if ((phys & (size - 1)) || phys >= 0x800000u)
        return 0;
    // Size 4 has its own case because shifting a 32-bit value by 32 is undefined; size 2 gives
    // 0xFFFF.
    const uint32_t cut = size == 4 ? 0xFFFFFFFFu : ((1u << (size * 8)) - 1);
    // Value bits outside the mask are cleared, or the comparison could never match: mask 0x0F and
    // value 0x35 expect 0x05.
    s.ram[s.ram_n++] = RamGate{phys, size, mask & cut, value & mask & cut};
    s.ram_open = 0;
    // Closed until the next VBlank finds every gate holding.
    apply_live(1);
    return 1;
}

void psx_guest_cycle_scale_ram_gate_clear()
{
    s.ram_n = 0;
    s.ram_open = 0;
    rederive();
}

void psx_guest_cycle_scale_vblank()
{
    if (s.ram_n == 0 || !s.reader)
        return;
    int open = 1;
    for (uint32_t i = 0; i < s.ram_n; ++i) {
        const RamGate &g = s.ram[i];
        if ((s.reader(g.address, g.size) & g.mask) != g.expected) {
            open = 0;
            break;
        }
    }
    if (open == s.ram_open)
        return;
    s.ram_open = open;
    rederive();
}

void psx_guest_cycle_scale_snapshot(PsxGuestCycleScaleSnapshot *out)
{
    if (!out)
        return;
    // The divisor and the gate definitions are not stored, so they must be set up before a restore
    // for it to arrive at the same scale.
    out->frac = g_psx_gcs_frac;
    out->mod_open = uint32_t(s.open);
    out->ram_open = uint32_t(s.ram_open);
}

void psx_guest_cycle_scale_put_back(int mod_open, int ram_open, uint32_t frac)
{
    s.open = mod_open != 0;
    s.ram_open = ram_open != 0;
    rederive();
    // Written after rederive, because a change of divisor there zeroes the remainder.
    g_psx_gcs_frac = g_psx_gcs_recip_q16 != 0x10000u ? (frac & 0xFFFFu) : 0;
}

void psx_guest_cycle_scale_restore(const PsxGuestCycleScaleSnapshot *in)
{
    if (!in)
        return;
    psx_guest_cycle_scale_put_back(int(in->mod_open), int(in->ram_open), in->frac);
}

uint32_t psx_guest_cycle_scale() { return s.live; }
uint32_t psx_mod_guest_cycle_scale() { return s.live; }
uint32_t psx_guest_cycle_scale_config() { return s.cfg; }
int psx_guest_cycle_scale_mod_gate_is_open() { return s.open; }
int psx_guest_cycle_scale_ram_gates_open() { return s.ram_open; }

void psx_guest_cycle_scale_reset()
{
    s = ScaleState{};
    g_psx_gcs_recip_q16 = 0x10000;
    g_psx_gcs_frac = 0;
    g_psx_gcs_batch = 0;
}

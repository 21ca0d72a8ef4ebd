// cycle_scale: the guest cycle scale. With divisor n every cycle that instructions charge counts 1/n
// while the devices keep real time; the scale can be gated by a mod switch and by up to eight guest
// RAM predicates evaluated once per VBlank. Main thread only.
#pragma once

#include <cstdint>

using PsxGcsRamReader = uint32_t (*)(uint32_t address, uint32_t size);

// Savestate section record (12 bytes, this order).
struct PsxGuestCycleScaleSnapshot {
    uint32_t frac;      // fractional remainder
    uint32_t mod_open;  // the mod gate is open
    uint32_t ram_open;  // the RAM gates held at the last VBlank
};

// Configured divisor n (0 becomes 1, above 64 becomes 64).
void psx_guest_cycle_scale_set(uint32_t n);
void psx_guest_cycle_scale_set_gated(int flag);
void psx_guest_cycle_scale_gate_open(int flag);
// The mod-facing gate: ignored while a mod hook runs in the local player's own view.
void psx_mod_set_guest_cycle_scale_gate(int flag);
void psx_guest_cycle_scale_set_ram_reader(PsxGcsRamReader reader);
// Adds a RAM gate; 0 (nothing changed) for a ninth gate, a size other than 1/2/4, a misaligned
// address or one at physical 0x800000 and above.
int psx_guest_cycle_scale_ram_gate_add(uint32_t address, uint32_t size, uint32_t mask, uint32_t value);
void psx_guest_cycle_scale_ram_gate_clear();
// Re-evaluates the RAM gates; called once per VBlank.
void psx_guest_cycle_scale_vblank();
void psx_guest_cycle_scale_snapshot(PsxGuestCycleScaleSnapshot *out);
void psx_guest_cycle_scale_restore(const PsxGuestCycleScaleSnapshot *in);
uint32_t psx_guest_cycle_scale();
uint32_t psx_mod_guest_cycle_scale();
uint32_t psx_guest_cycle_scale_config();
// The gate flags as the cycle-freeze windows save them.
int psx_guest_cycle_scale_mod_gate_is_open();
int psx_guest_cycle_scale_ram_gates_open();
// Puts both gate flags back, re-derives, then restores the remainder (0 when unscaled).
void psx_guest_cycle_scale_put_back(int mod_open, int ram_open, uint32_t frac);
// Back to the initial state: divisor 1, no gates, no reader.
void psx_guest_cycle_scale_reset();

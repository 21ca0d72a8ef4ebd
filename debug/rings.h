// rings: the diagnostic rings fed by the runtime (guest events, GPU timeline, starvation samples) and
// the starvation watchdog. Placeholder: records are dropped and the watchdog never fires.
#pragma once

#include <cstdint>

void event_ring_record(uint32_t kind, uint32_t detail);
void event_ring_record_aux(uint16_t kind, uint8_t aux, uint32_t value);
void gpu_timeline_note(uint8_t kind, uint32_t a, uint32_t b);
void starvation_ring_pc_sample();
void starvation_watchdog_check();
// Installs the guest cycle profiler's sample hook; returns the period (PSX_GCP_PERIOD, default 4096).
uint32_t guest_cycle_profile_install();
// Samples the profiler has taken so far.
uint64_t guest_cycle_profile_samples();

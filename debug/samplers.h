// samplers: the phase sampler and the host instruction-pointer sampler as the debug library reads
// them. Private to the debug library (host_sampler_start is declared in freeze_heartbeat.h).
#pragma once

#include <cstdint>

#include "debug/debug_server.h"

struct HostSample {
    uint64_t rva;   // the emulator thread's instruction pointer minus the program's load address
    uint32_t frame; // the debug frame counter at the sample
    uint32_t pass;  // 1 while a render pass ran
};

// One insertion into a 4,096-slot hot-address table: 16 probes from ((key >> 2) * 2481); a key
// that finds no slot counts a drop; key 0 is ignored.
void phot_add_to(uint32_t *keys, uint64_t *counts, uint64_t *drops, uint32_t key);

// 1 while the host sampler's timer runs; samples ever taken (0 while unarmed); the load address.
int host_sampler_supported();
uint64_t host_sampler_seq();
uint64_t host_sampler_image_base();
// 1 and sample n when the ring still holds it; else 0.
int host_sampler_get(uint64_t n, HostSample *out);

struct DiagRing;
const DiagRing *samplers_diag_rings(int32_t *count);
// phase_profile, phase_hot, host_profile.
const DebugCommandFamily *debug_samplers_family();

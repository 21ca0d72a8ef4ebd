// state_digest: CRC-32 digests over pieces of the machine (the same bytes a savestate stores, or
// guest memory in place). Two runs in the same state give the same digests; a differing part names
// the device that diverged. Main thread only (shared scratch buffers).
#pragma once

#include <cstdint>

#include "runtime/core/psx_abi.h"

struct PsxCoreDigestParts {
    uint32_t cpu, clk, tim, ram, dirty, mod, total;
};
struct PsxSioDigestParts {
    uint32_t sioR, sioP, sioM, sioT, tail;
};

// cpu: GPRs, pc, hi, lo, SR, Cause, EPC, GTE registers; clk: cycle count, I_STAT, I_MASK, cycles
// since VBlank, I-cache tags; tim: root counters; ram; dirty: the dirty-RAM bitmap; mod: the mod
// runtime's state digest when it offers one, which then joins the total. out may be null.
void netplay_core_digest_parts(const CPUState *cpu, PsxCoreDigestParts *out);
uint32_t netplay_core_digest(const CPUState *cpu);
uint32_t netplay_av_digest();     // GPU registers (without their last 12 bytes) and VRAM
uint32_t netplay_cdrom_digest();
uint32_t netplay_spu_regs_digest();
uint32_t netplay_spu_digest();    // SPU registers, then sound RAM
uint32_t netplay_mdec_digest();
uint32_t netplay_aux_digest();    // SPU and MDEC
uint32_t netplay_spad_digest();
uint32_t netplay_dma_digest();
uint32_t netplay_sio_digest();    // SIO without its trailing part
void netplay_sio_digest_parts(PsxSioDigestParts *out);
// The combined digests of the netplay interface: everything outside the core (the words aux, cd,
// spad, dma, sio), and the core's total with the drive (the words total and cd).
uint32_t netplay_baseline_ext_digest();
uint32_t netplay_master_digest(const CPUState *cpu);

// Where the mod runtime's state digest comes from: whether one is offered now, and its value.
// Start-up sets it (app/machine.cpp); none is offered until then. Null restores that.
struct StateDigestModSource {
    int (*has_digest)();
    uint32_t (*digest)();
};
void state_digest_set_mod_source(const StateDigestModSource *source);

// One frame's digests as the self-check and the determinism tests keep them.
struct StateDigestRow {
    PsxCoreDigestParts core;
    uint32_t av, aux, cd, spad, dma;
    PsxSioDigestParts sio;
};
// The row of the machine now; the CPU record's pc is left out (it is a resume label).
void state_digest_row(const CPUState *cpu, StateDigestRow *out);
// The names of the parts that differ, comma-joined, in the order cpu, clk, tim, ram, dirty, av,
// aux, cd, spad, dma, sioR, sioP, sioM, sioT; the count.
int state_digest_diff(const StateDigestRow &a, const StateDigestRow &b, char *names, int size);

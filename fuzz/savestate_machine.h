// savestate_machine: the machine the savestate fuzz program loads states into and the valid state
// it edits: the core's own devices, and an empty CD-audio ring standing in for the SPU. Shared by
// that program and the seed writer, which writes the same state as seeds.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "runtime/core/dma.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/timers.h"
#include "snapshots/savestate.h"

namespace fuzz::savestate {

constexpr uint32_t kChecksum = 0x1234ABCDu, kEntry = 0x80010000u;

// The CD-audio ring is the one device section the loader demands content of (4 bytes at least).
inline uint32_t ring_bytes() { return 4; }
inline void ring_write(uint8_t *out) { std::memset(out, 0, 4); }
inline int ring_check(const uint8_t *d, uint32_t n)
{
    return n == 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 0;
}

// Resets the machine and cpu and returns its state as a slot file holds it (compressed sections).
inline std::vector<uint8_t> start(CPUState &cpu)
{
    memory_reset();
    dma_init();
    timers_init();
    interrupts_init();
    SavestateDevicePort dev = savestate_devices();
    dev.spu_cd_bytes = ring_bytes;
    dev.spu_cd_write = ring_write;
    dev.spu_cd_validate = ring_check;
    dev.spu_cd_read = ring_check;
    savestate_set_devices(&dev);
    std::memset(&cpu, 0, sizeof cpu);
    cpu.pc = kEntry;
    std::vector<uint8_t> blob;
    std::string err;
    fuzz::require(boot_state_save_buffer(&cpu, kChecksum, kEntry, false, blob, err), "a valid blob");
    return blob;
}

} // namespace fuzz::savestate

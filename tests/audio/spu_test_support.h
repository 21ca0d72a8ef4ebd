// Test support for the SPU: a clean SPU on a guest clock the test moves by hand, and register helpers.
#pragma once

#include <cstdint>
#include <vector>

#include "audio/spu.h"
#include "runtime/core/cycles.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/machine.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_abi.h"

constexpr uint32_t kSpuBase = 0x1F801C00;
constexpr uint64_t kCyclesPerSample = 768;

// Register offsets used by the tests (from 0x1F801C00).
constexpr uint32_t kMainL = 0x180, kMainR = 0x182, kRevVolL = 0x184, kRevVolR = 0x186;
constexpr uint32_t kKonLo = 0x188, kKonHi = 0x18A, kKoffLo = 0x18C, kKoffHi = 0x18E;
constexpr uint32_t kPmonLo = 0x190, kNonLo = 0x194, kEonLo = 0x198, kEonHi = 0x19A;
constexpr uint32_t kEndxLo = 0x19C, kEndxHi = 0x19E;
constexpr uint32_t kMbase = 0x1A2, kIrqAddr = 0x1A4, kXferAddr = 0x1A6, kXferData = 0x1A8;
constexpr uint32_t kCtrl = 0x1AA, kXferCtrl = 0x1AC, kStat = 0x1AE, kCdVolL = 0x1B0, kCdVolR = 0x1B2;
constexpr uint32_t kCurMainL = 0x1B8, kCurMainR = 0x1BA;

// SPUCNT bits.
constexpr uint16_t kCtrlEnable = 0x8000, kCtrlReverb = 0x0080, kCtrlIrq = 0x0040, kCtrlCdReverb = 0x0004,
                   kCtrlCd = 0x0001;

// The SPU on the core's bus and DMA, as start-up registers it.
inline void spu_test_reset()
{
    psx_machine_set_spu(spu_machine_port());
    psx_cycle_count = 0;
    interrupts_reset();
    spu_set_output_gate(nullptr);
    spu_init();
    // The event ring records only while armed; the tests read it, so they arm it (once, it stays).
    spu_event_ring_arm();
}

inline void reg_w(uint32_t off, uint32_t v) { spu_write(kSpuBase + off, v); }
inline uint16_t reg_r(uint32_t off) { return spu_read(kSpuBase + off); }
inline void voice_w(uint32_t v, uint32_t r, uint32_t value) { reg_w(v * 16 + r * 2, value); }
inline uint16_t voice_r(uint32_t v, uint32_t r) { return reg_r(v * 16 + r * 2); }

// Voice register indices.
enum : uint32_t { VR_VOL_L, VR_VOL_R, VR_PITCH, VR_START, VR_ADSR1, VR_ADSR2, VR_ENV, VR_REPEAT };

// Moves the guest clock on by n samples and lets the SPU catch up.
inline void run_samples(uint64_t n)
{
    psx_cycle_count += n * kCyclesPerSample;
    spu_catch_up();
}

// Copies bytes into sound RAM at addr through the data port.
inline void upload(uint32_t addr, const std::vector<uint8_t> &bytes)
{
    reg_w(kXferAddr, addr / 8);
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        reg_w(kXferData, uint32_t(bytes[i]) | uint32_t(bytes[i + 1]) << 8);
}

inline std::vector<int16_t> pop_all()
{
    std::vector<int16_t> out(size_t(spu_output_available()) * 2);
    out.resize(size_t(spu_output_pop(out.data(), spu_output_available())) * 2);
    return out;
}

// A 16-byte ADPCM block: header (shift | filter << 4), flags, then 28 nibbles low first.
inline std::vector<uint8_t> adpcm_block(uint8_t header, uint8_t flags, const int8_t *nibbles)
{
    std::vector<uint8_t> b(16, 0);
    b[0] = header;
    b[1] = flags;
    for (int i = 0; i < 28; ++i)
        b[2 + i / 2] |= uint8_t((nibbles[i] & 0xF) << ((i & 1) * 4));
    return b;
}

// A block of 28 equal nibbles.
inline std::vector<uint8_t> flat_block(uint8_t header, uint8_t flags, int8_t nibble)
{
    int8_t n[28];
    for (int8_t &x : n)
        x = nibble;
    return adpcm_block(header, flags, n);
}

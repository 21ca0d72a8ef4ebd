// gp0_feed: hands GP0/GP1 words to the GPU the way a guest could, skipping a word that would start
// an unknown command (the GPU stops the program on those by design).
#pragma once

#include <cstdint>

#include "gpu/gpu.h"
#include "gpu/gpu_state.h"

namespace fuzz {

// Command bytes the GPU stops on: no such command, or one this GPU does not draw.
inline bool gp0_stops(uint8_t op)
{
    return gpu_gp0_command_word_count(op) == 0 || op == 0x1F || (op >= 0x48 && op <= 0x4F) ||
           (op >= 0x58 && op <= 0x5F) || (op >= 0xF0 && op <= 0xFE);
}

inline void feed_gp0(uint32_t word)
{
    if (g_gpu.gp0_state == 0 && gp0_stops(uint8_t(word >> 24)))
        return;
    gpu_write_gp0(word);
}

// GP1 knows 0x00-0x08 and the information requests 0x10-0x1F (6 bits of command).
inline void feed_gp1(uint32_t word)
{
    const uint32_t c = (word >> 24) & 0x3F;
    if (c <= 0x08 || (c >= 0x10 && c <= 0x1F))
        gpu_write_gp1(word);
}

// A fresh GPU without clearing VRAM through the whole renderer set-up again: the first call runs
// gpu_init, later ones the GP1 reset command (what a guest would do).
inline void reset_gpu()
{
    static bool ready = false;
    if (!ready) {
        gpu_init();
        ready = true;
    }
    gpu_write_gp1(0x00000000u);
    gpu_write_gp1(0x01000000u);
}

} // namespace fuzz

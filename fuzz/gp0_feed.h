// gp0_feed: hands GP0/GP1 words to the GPU the way a guest could, skipping a word that would start
// an unknown command (the GPU stops the program on those by design).
#pragma once

#include <cstdint>

#include "gpu/gpu.h"
#include "gpu/gpu_state.h"

namespace fuzz {

// Command bytes the GPU stops on: no such command, or the interrupt request it does not carry out.
// Polylines (0x48-0x4F, 0x58-0x5F) are taken word by word by the input machine and drawn.
inline bool gp0_stops(uint8_t op) { return gpu_gp0_command_word_count(op) == 0 || op == 0x1F; }

// Whether the word went to the GPU.
inline bool feed_gp0(uint32_t word)
{
    if (g_gpu.gp0_state == 0 && gp0_stops(uint8_t(word >> 24)))
        return false;
    gpu_write_gp0(word);
    return true;
}

// GP1 knows 0x00-0x08 and the information requests 0x10-0x1F (6 bits of command).
inline bool feed_gp1(uint32_t word)
{
    const uint32_t c = (word >> 24) & 0x3F;
    if (c > 0x08 && (c < 0x10 || c > 0x1F))
        return false;
    gpu_write_gp1(word);
    return true;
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

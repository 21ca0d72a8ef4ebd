// hd_texture_types: the one description of a textured draw that both replacement pack formats match
// against and the texture dumper records. Plain data; includes nothing of the project.
#pragma once

#include <cstdint>

struct HdTextureDrawQuery {
    uint16_t page_x = 0; // texture page X in VRAM words: (texpage & 0xF) * 64
    uint16_t page_y = 0; // 256 when texpage bit 4 is set, else 0
    uint8_t mode = 0;    // 0 4-bit CLUT, 1 8-bit CLUT, 2 15-bit direct (never 3)
    uint8_t u_min = 0;   // inclusive bounds of the sampled texels, page-relative, after the texture window
    uint8_t u_max = 0;
    uint8_t v_min = 0;
    uint8_t v_max = 0;
    uint8_t spare = 0;
    uint16_t clut_x = 0; // CLUT column in VRAM words (a multiple of 16)
    uint16_t clut_y = 0; // CLUT row, 0..511
    const uint16_t *vram = nullptr;
    uint64_t vram_words = 0; // words at vram: 0x80000 for a bound VRAM
};

constexpr int32_t kHdVramWidth = 1024;
constexpr int32_t kHdVramHeight = 512;
constexpr uint64_t kHdVramWords = 0x80000;

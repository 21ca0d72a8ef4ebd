// host_video: the display-settings record of the host frame loop, as the in-game display menu
// edits it and the graphics-preset engine compares it.
#pragma once

#include <cstdint>

// One set of display settings; field order is part of the contract.
struct PsxHostVideoSettings {
    int32_t fullscreen;        // 0 windowed, 1 borderless, 2 exclusive
    int32_t texture_filter;    // 0 nearest, 1 bilinear, 3 xbr
    int32_t fmv_filter;        // 0 nearest, 1 bilinear, 2 sharp, 3 bicubic
    int32_t scanlines;         // 0 off, 1 on
    int32_t scanline_strength; // percent
    int32_t post_aa;           // post anti-aliasing
    int32_t dynamic_resolution;
    int32_t frame_generation;
    int32_t renderer;          // 0 software, 1 opengl, 2 vulkan
    int32_t internal_res;      // lines, as settings.toml's internal_resolution
    int32_t scale;             // supersampling factor
    int32_t render_thread;
    int32_t present_thread;
};

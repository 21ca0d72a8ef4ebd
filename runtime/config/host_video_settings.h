// host_video_settings: the display-settings record the host frame's menus and live apply exchange
// with the quality engine below them (host/host_video.h owns the values it describes).
#pragma once

#include <cstdint>

// One set of display settings as the menus see it; field order is part of the contract.
struct PsxHostVideoSettings {
    int32_t fullscreen;        // 0 windowed, 1 borderless, 2 exclusive
    int32_t texture_filter;    // 0 nearest, 1 bilinear, 2 stable world, 3 xbr
    int32_t fmv_filter;        // 0 nearest, 1 bilinear, 2 sharp, 3 bicubic
    int32_t scanlines;         // 0 off, 1 on
    int32_t scanline_strength; // percent, 0..100
    int32_t post_aa;           // antialiasing 0 off, 1 on
    int32_t dynamic_resolution;
    int32_t frame_generation;
    int32_t renderer;          // 0 software, 1 opengl, 2 vulkan
    int32_t internal_res;      // lines: 1 native, -1 match display, else a line count
    int32_t scale;             // internal scale in force
    int32_t render_thread;
    int32_t present_thread;
};

// sw_raster: the software rasteriser's state record and the routines its files share. Private to
// gpu/: sw_renderer.cpp owns the state and the raw VRAM operations, sw_raster.cpp the drawing,
// sw_scanout.cpp the scan-out and the widescreen surfaces.
#pragma once

#include <cstdint>

constexpr int32_t kSwVramW = 1024;
constexpr int32_t kSwVramH = 512;

// A surface a raster routine draws into; clip is inclusive, in this surface's pixels.
struct RasterTarget {
    uint16_t *pixels;
    int32_t width; // also the row stride
    int32_t height;
    int32_t scale; // surface pixels per VRAM pixel
    int32_t clip_x1, clip_y1, clip_x2, clip_y2;
};

struct SwState {
    uint16_t *vram = nullptr;         // 1024 x 512 words drawn into, owned by the GPU core
    int32_t clip_x1 = 0, clip_y1 = 0; // draw area, inclusive
    int32_t clip_x2 = 1023, clip_y2 = 511;
    int32_t semi_enabled = 0;             // semi-transparency on for the following draws
    int32_t semi_mode = 0;                // blend mode 0..3
    int32_t mask_set = 0;                 // written pixels get bit 15
    int32_t mask_check = 0;               // pixels with bit 15 are not overwritten
    uint8_t tw_mask_x = 0, tw_mask_y = 0; // texture window, 5 bits each, units of 8 texels
    uint8_t tw_off_x = 0, tw_off_y = 0;
    uint8_t mod_r = 16, mod_g = 16, mod_b = 16; // modulation factors, 16 = neutral
    int32_t raw_texture = 0;                    // textured draws skip modulation
    int32_t filter_req = 0;                     // bilinear filtering requested
    int32_t filter = 0;                         // bilinear filtering in effect
    int32_t scale = 1;                          // internal scale 1..4
    uint16_t *hr = nullptr;                     // high-resolution colour surface, hr_w x hr_h, or null
    int32_t hr_w = 1024, hr_h = 512;
    int32_t faithful = 0;       // faithful mode: console-exact VRAM
    int32_t precise_valid = 0;  // precise vertices of the next triangle valid
    int32_t precise_x16[3] = {}, precise_y16[3] = {};
    int32_t perspective_valid = 0; // perspective weights of the next triangle valid
    float perspective_q[3] = {};
    uint32_t perspective_triangles = 0;   // triangles handed valid perspective weights
    int32_t uv_lim[4] = {0, 0, 255, 255}; // u min, v min, u max, v max for the bilinear fetch
    // Widescreen surfaces: one per display buffer, keyed by the buffer's base x.
    int32_t wide_w = 0;   // surface width in VRAM pixels, 0 = off
    int32_t wide_off = 0; // side margin in VRAM pixels
    uint16_t *wide_surf[4] = {};
    int32_t wide_base[4] = {-1, -1, -1, -1};
    uint16_t *wide_cur = nullptr; // surface draws go to, or null
    int32_t wide_cur_base = 0;    // key of wide_cur
    int32_t view_enabled = 0, view_shift = 0, view_pad_left = 0, view_pad_right = 0;
    int32_t avx2[3] = {}; // per span kind (SW_SPAN_*): its triangles take the AVX2 path
};

extern SwState g_sw;

// Whether this build and CPU can run the AVX2 span path.
bool sw_raster_cpu_has_avx2();

// Frees every widescreen surface and forgets the keys (width and margin stay).
void sw_wide_forget_surfaces();

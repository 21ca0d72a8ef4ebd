// gpu_hd_textures: HD texture replacement as the GPU core reaches it: the bound VRAM, notes of every
// VRAM write, fill, upload and copy (forwarded to the packs' tracking), and textured draws turned into
// the draw query both pack formats match against. No session opens packs yet, so outside tests that
// install packs directly every note is dropped. Main thread, or the render thread while it runs.
#pragma once

#include <cstdint>

#include "textures/hd_texture_types.h"

struct HdTexturePack;
struct DuckTexturePack;

void gpu_hd_textures_set_vram(uint16_t *vram);
bool gpu_hd_textures_active();
bool gpu_hd_textures_dump_enabled();
void gpu_hd_textures_invalidate(int32_t x, int32_t y, int32_t w, int32_t h);
void gpu_hd_textures_begin_upload(int32_t x, int32_t y, int32_t w, int32_t h);
void gpu_hd_textures_track_upload(int32_t x, int32_t y, int32_t w, int32_t h);
void gpu_hd_textures_begin_copy(int32_t src_x, int32_t src_y, int32_t dst_x, int32_t dst_y, int32_t w, int32_t h);
void gpu_hd_textures_end_copy();
// rect = {u_min, v_min, u_max, v_max}, inclusive, 0..255.
void gpu_hd_textures_observe_draw(uint32_t texpage, int32_t clut_x, int32_t clut_y, const int32_t rect[4],
                                  uint32_t texture_window, int semi);

// The query of a textured draw: texture page and mode from the texpage word, the texel bounds mapped
// through the texture window (GP0 E2h layout). False (no query) without bound VRAM, for colour mode 3,
// null or reversed bounds, or bounds outside 0..255.
bool gpu_hd_textures_draw_query(uint32_t texpage, int32_t clut_x, int32_t clut_y, const int32_t rect[4],
                                uint32_t texture_window, HdTextureDrawQuery &query);

// Packs that receive the VRAM notes, and an observer that receives each draw's query, installed by
// tests in place of a session; null uninstalls. Installing resets both packs' tracking.
struct GpuHdTexturesTap {
    HdTexturePack *beetle = nullptr;
    DuckTexturePack *duck = nullptr;
    void (*on_draw)(const HdTextureDrawQuery &query, int semi, void *user) = nullptr;
    void *user = nullptr;
};
void gpu_hd_textures_install_for_test(const GpuHdTexturesTap *tap);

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

// ---- The OpenGL renderer's side (placeholder: no replacement is ever ready) ----
// A decoded replacement image lent to one draw.
struct GpuHdTextureImage {
    const uint8_t *pixels; // RGBA8 rows
    uint32_t width, height;
    uint32_t pitch;        // bytes per row
    uint64_t key;          // with source: which image this is
    uintptr_t source;
    int32_t source_x, source_y; // origin of the replaced region in the texture page
    uint32_t source_w, source_h; // its native extent
    int32_t mode;               // 0 no replacement
    void *lease;
};
// Non-zero with the image filled (release it) when a replacement for this draw is ready.
int gpu_hd_textures_acquire_gl_draw(uint16_t texpage, uint16_t clut_x, uint16_t clut_y, const int32_t limits[4],
                                    uint32_t texture_window, int32_t semi, GpuHdTextureImage *image);
// Releases the lease and zeroes the record; null and empty records are fine.
void gpu_hd_textures_release_image(GpuHdTextureImage *image);
void gpu_hd_textures_note_applied();
// 1 counts an eviction, 0 an upload of the renderer's replacement texture cache.
void gpu_hd_textures_note_gl_cache(int32_t evicted);
// Rebuilds upload tracking from the restored CPU VRAM.
void gpu_hd_textures_restage();

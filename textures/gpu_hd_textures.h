// gpu_hd_textures: HD texture replacement as the GPU's renderer switch sees it: VRAM-change notes
// and draw observations. Only a placeholder exists yet: no pack is ever loaded, so replacement
// is inactive and every note is dropped. Main thread only.
#pragma once

#include <cstdint>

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

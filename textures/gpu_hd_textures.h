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

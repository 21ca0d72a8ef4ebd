// gpu_hd_textures: placeholder until texture replacement lands in this file.
#include "textures/gpu_hd_textures.h"

void gpu_hd_textures_set_vram(uint16_t *) {}

bool gpu_hd_textures_active() { return false; }

bool gpu_hd_textures_dump_enabled() { return false; }

void gpu_hd_textures_invalidate(int32_t, int32_t, int32_t, int32_t) {}

void gpu_hd_textures_begin_upload(int32_t, int32_t, int32_t, int32_t) {}

void gpu_hd_textures_track_upload(int32_t, int32_t, int32_t, int32_t) {}

void gpu_hd_textures_begin_copy(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {}

void gpu_hd_textures_end_copy() {}

void gpu_hd_textures_observe_draw(uint32_t, int32_t, int32_t, const int32_t *, uint32_t, int) {}

int gpu_hd_textures_acquire_gl_draw(uint16_t, uint16_t, uint16_t, const int32_t *, uint32_t, int32_t,
                                    GpuHdTextureImage *)
{
    return 0;
}

void gpu_hd_textures_release_image(GpuHdTextureImage *image)
{
    if (image)
        *image = GpuHdTextureImage{};
}

void gpu_hd_textures_note_applied() {}

void gpu_hd_textures_note_gl_cache(int32_t) {}

void gpu_hd_textures_restage() {}

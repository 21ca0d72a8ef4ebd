// vk_renderer: the Vulkan renderer's facade. Vulkan is not part of this build: the backend is
// absent and every operation does nothing or reports failure.
#pragma once

#include <cstdint>

struct GpuRenderBackend;

GpuRenderBackend *vk_backend_get();
int32_t vk_renderer_init_context(void *window);
int32_t vk_renderer_present_vram(int32_t a, int32_t b, int32_t c, int32_t d);
int32_t vk_renderer_present_wide(int32_t a, int32_t b, int32_t c, int32_t d);
void vk_renderer_shutdown();
void vk_renderer_present_cpu(const uint32_t *pixels, int32_t w, int32_t h);
void vk_renderer_present_blank();
void vk_renderer_sync_cpu();
void vk_renderer_restage_vram_after_savestate();
void vk_renderer_set_present_mode(int32_t mode);
void vk_renderer_set_display_aspect(float aspect);
// Writes "[]" and returns 2 when size >= 3; otherwise writes nothing and returns 0.
int32_t vk_perf_json(char *buf, int32_t size);

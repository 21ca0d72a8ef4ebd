// vk_renderer: inert Vulkan facade (no Vulkan renderer in this build).
#include "gpu/vk_renderer.h"

#include <cstring>

// Answers each renderer call with null, 0 or no action and keeps no state; only vk_perf_json
// produces output, an empty JSON array.
GpuRenderBackend *vk_backend_get() { return nullptr; }

int32_t vk_renderer_init_context(void *) { return 0; }

int32_t vk_renderer_present_vram(int32_t, int32_t, int32_t, int32_t) { return 0; }

int32_t vk_renderer_present_wide(int32_t, int32_t, int32_t, int32_t) { return 0; }

void vk_renderer_shutdown() {}

void vk_renderer_present_cpu(const uint32_t *, int32_t, int32_t) {}

void vk_renderer_present_blank() {}

void vk_renderer_sync_cpu() {}

void vk_renderer_restage_vram_after_savestate() {}

void vk_renderer_set_present_mode(int32_t) {}

void vk_renderer_set_display_aspect(float) {}

int32_t vk_perf_json(char *buf, int32_t size)
{
    if (!buf || size < 3)
        return 0;
    // Copies the terminating null too, hence the minimum size of 3, while the returned length
    // leaves it out.
    std::memcpy(buf, "[]", 3);
    return 2;
}

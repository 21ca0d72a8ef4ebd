// savestate_hooks: the host side reset after a load; the probe is a placeholder with nothing armed.
#include "host/savestate_hooks.h"

#include "audio/sdl_audio.h"
#include "gpu/gpu.h"
#include "host/frame_pacer.h"
#include "host/host_frame.h"
#include "host/present_dispatch.h"
#include "render/gl/gl_renderer.h"

void psx_frontend_on_savestate_loaded()
{
    // The old deadline belongs to a moment that no longer exists: pace from now.
    host_frame_pacer()->deadline = 0;
    present_force_after_load();
    // The pump re-bases on the restored cycle count instead of stretching to catch up.
    sdl_audio_request_cycle_resync();
    gpu_depth24_on_savestate_loaded();
    gl_renderer_restage_vram_after_savestate();
    gl_renderer_invalidate_present();
}

void post_load_probe_step(bool, bool) {}

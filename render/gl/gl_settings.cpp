// gl_settings: placeholder values of the renderer settings.
#include "render/gl/gl_settings.h"

namespace {

struct GlSettings {
    bool texture_window_batching;
    bool cpu_auth_dual;
};

GlSettings s;

} // namespace

void gl_renderer_set_texture_window_batching(bool on) { s.texture_window_batching = on; }

void gl_renderer_set_pgxp_depth_threshold(double) {}

void gl_renderer_set_texture_lod(int, int) {}

void gl_renderer_set_accurate_blending(int) {}

void gl_renderer_set_dithering(int) {}

void gl_renderer_set_fmv_chroma_smoothing(int) {}

void gl_renderer_set_post_aa(int) {}

void gl_renderer_set_bloom(double) {}

void gl_renderer_set_post_shader(const char *) {}

void gl_renderer_set_dynamic_resolution(int) {}

void gl_renderer_set_cpu_auth_dual(int on) { s.cpu_auth_dual = on != 0; }

int gl_renderer_cpu_auth_dual() { return s.cpu_auth_dual ? 1 : 0; }

void gl_renderer_set_interpolation_source(int) {}

void gl_renderer_set_bezel(const unsigned char *, int, int) {}

// gl_settings: renderer settings start-up hands to the OpenGL renderer before it exists.
// Placeholder: kept for the renderer to come. Main thread only.
#pragma once

// Batching across texture-window changes.
void gl_renderer_set_texture_window_batching(bool on);

// ---- Drawing and present settings start-up hands over (placeholder: recorded only) ----
void gl_renderer_set_pgxp_depth_threshold(double threshold);
void gl_renderer_set_texture_lod(int lod, int anisotropy);
void gl_renderer_set_accurate_blending(int on);
void gl_renderer_set_dithering(int on);
void gl_renderer_set_fmv_chroma_smoothing(int on);
void gl_renderer_set_post_aa(int mode);
void gl_renderer_set_bloom(double strength);
void gl_renderer_set_post_shader(const char *path);
void gl_renderer_set_dynamic_resolution(int on);
// The dual-raster authority (software rasteriser at 1x keeps VRAM exact while OpenGL draws).
void gl_renderer_set_cpu_auth_dual(int on);
int gl_renderer_cpu_auth_dual();
void gl_renderer_set_interpolation_source(int source);
// Bezel artwork (RGBA8 pixels).
void gl_renderer_set_bezel(const unsigned char *pixels, int width, int height);

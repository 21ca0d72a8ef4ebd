// gl_post: the post-effect chain. After a present has drawn the picture into the window and before
// the overlays, up to four stages run over the picture's rectangle: bloom, the user's preset, FXAA
// and high-quality FXAA, each a "pfx 1" chain (gl_post_preset.h) of full-screen passes. Bloom reads
// a mask of the pixels 3D and additive primitives drew (stencil value 2 of the presented surface,
// kept while a stage needs it). The thread that owns the context calls everything here.
#pragma once

#include <cstdint>

// ---- Called by the presents ----
// Runs the enabled stages over (x, y, w, h) of the default framebuffer (GL window coordinates,
// origin bottom-left). from_source: a fresh source note may become the mask (VRAM and native-wide
// presents); real: 0 for generated frames (passes marked "reuse" keep the last real output, the
// FXAA stages do not run). A rectangle under 8 x 8 pixels runs nothing.
void postfx_present(int32_t from_source, int32_t real, int32_t x, int32_t y, int32_t w, int32_t h);
// The presented surface (framebuffer, colour texture, its size in 1x units) and the source rectangle
// in 1x units, right after a VRAM or native-wide present drew it: where the mask comes from.
void postfx_note_source(uint32_t fbo, uint32_t tex, int32_t tex_w, int32_t tex_h, int32_t x, int32_t y, int32_t w,
                        int32_t h);
// After the source note of a native-wide present whose 4:3 centre the high-resolution surface drew
// (the splice copies colour only): that surface (fbo, tex, its size in 1x units, fractional while it
// is allocated above the drawing scale), the centre's rectangle in 1x units, and where the centre
// begins (off) in the wide_w columns presented. The mask then takes those columns from it.
void postfx_note_center(uint32_t fbo, uint32_t tex, float tex_w, float tex_h, int32_t x, int32_t y, int32_t w,
                        int32_t h, int32_t off, int32_t wide_w);
// 1 when some stage is switched on (the presents then call postfx_present).
int32_t postfx_enabled();
// The FXAA stages first mark, in the window's stencil, the pixels FXAA may change and run the full
// shader only there (the output is the same). on = 0 runs it over every pixel (tests compare the
// two); the count is of runs that used the marks.
void postfx_set_edge_prepass(int32_t on);
uint64_t postfx_edge_prepass_runs();
// Forgets every GL object of the chains and clears the failed stages (the context is new or gone);
// parsed chains stay.
void postfx_context_reset();

// ---- Settings (also in gl_settings.h) and reports ----
float gl_renderer_get_bloom();
struct GlBloomReport {
    float strength, threshold;
    uint64_t passes, timed;
    double us_mean, gen_us_mean;
    uint64_t gen_timed, reused;
};
// A strength within 0..2 is stored, a threshold above 0 is stored, time >= 0 switches timing of the
// bloom stage (it forces GPU finishes); out (may be null) gets the report, then the timing sums
// restart.
void gl_renderer_bloom_debug(float strength, float threshold, int32_t time, GlBloomReport *out);
int32_t gl_renderer_post_aa();
uint64_t gl_renderer_post_aa_passes();
// Mean microseconds of the timed FXAA runs (PSX_POST_AA_TIME), 0 when none; restarts the mean.
double gl_renderer_post_aa_gpu_us();
// 1 when the user preset is loaded and has not failed.
int32_t gl_renderer_post_shader_loaded();
// 1 while the drawing keeps the mask stencil mark for a stage that needs it.
int32_t gl_renderer_post_mask_demand();
// Output size of pass `pass` of stage `stage` (0 bloom, 1 user, 2 FXAA, 3 FXAA HQ) as last run; 0
// when that pass has no output texture (the last pass draws into the window).
int32_t gl_renderer_post_pass_size(int32_t stage, int32_t pass, int32_t *w, int32_t *h);
// Passes skipped on generated frames because their last real output was reused; programs built.
void gl_renderer_post_counts(uint64_t *reused, uint64_t *builds);

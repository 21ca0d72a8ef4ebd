// gl_renderer: the OpenGL renderer. The GPU core draws through its backend table (GL_BACKEND, handed
// out by gl_backend_get); start-up brings it up on the game window (gl_renderer_init_context) and the
// host frame keeps CPU VRAM and the GL surfaces coherent. Draws with the console's rules at 1x and
// scaled. The thread that owns the context (the main thread) calls everything here.
#pragma once

#include <cstdint>

struct GpuRenderBackend;
struct GlHost;
struct SDL_Window;

// ---- Life cycle ----
// Creates the OpenGL 3.3 core context on the window, loads the entry points, chooses the internal
// scale, builds the programs and surfaces; 1 when the pipeline is ready, 0 on any failure (with its
// message on stdout; no context is left behind). Start-up then runs the software renderer.
int gl_renderer_init_context(SDL_Window *window);
// The same on another host layer's surface (the EGL pbuffer of headless runs).
int gl_renderer_init_context_on(const GlHost *host, void *surface);
// Brings CPU VRAM up to date, releases all GL state and the context; safe when GL never came up.
void gl_renderer_shutdown();
// Ends the render thread (executing what it was given); the caller owns the context afterwards.
void gl_renderer_render_thread_stop();
// The render-thread guard for callers outside the renderer (HD textures, debug server, tests): on
// return the calling thread holds the context and every recorded command has executed.
void gl_renderer_render_thread_sync(const char *reason);
// The debug server's render-thread report: JSON members without the enclosing braces (ring counters,
// the 16 newest hand-overs, then the present thread's member). Returns the length printing reported,
// which exceeds size - 1 when the text was cut; 0 for a null or empty buffer.
int gl_renderer_render_thread_json(char *buf, uint64_t size);
// The "present_thread" member alone, the same way.
int gl_renderer_present_thread_json(char *buf, uint64_t size);
// 1 while the present thread swaps the window's frames.
int gl_renderer_present_thread_active();
// What the render thread's frames cost, summed since the process started: frames measured, their
// cost (the larger of CPU and GPU time, CPU alone without the GPU timer), CPU and GPU nanoseconds,
// frames with GPU time, frames dropped because the context changed hands during them.
struct RenderThreadCosts {
    uint64_t frames, cost_ns, cpu_ns, gpu_ns, gpu_frames, dropped;
};
// Measuring on (GPU timer queries where GL has them, unless PSX_DYNRES_GPU_TIMER starts with "0");
// returns the previous setting. Frames are marked at each frame boundary.
int gl_renderer_render_thread_measure(int on);
void gl_renderer_render_thread_costs(RenderThreadCosts *out);
// The render thread's rule for a present record: dropped (1) when two or more frames wait behind it,
// but never two presents in a row; skipped_last carries the previous decision.
int rth_present_stale(int64_t frames_ahead, bool *skipped_last);
// ---- Backend table ----
extern const GpuRenderBackend GL_BACKEND;
// The recording twin of GL_BACKEND used while the render thread runs (gl_rthread.cpp).
extern const GpuRenderBackend GL_RT_BACKEND;
// The OpenGL table in effect: GL_RT_BACKEND while the render thread runs, else GL_BACKEND.
GpuRenderBackend *gl_backend_get();
// Textured-batch class of a primitive: low 32 bits -1 opaque, the mode, or 4 (the dual-source group
// of modes 0, 1 and 3 without mask checking); bit 32 set when the primitive may not share a batch.
int64_t gl_batch_classify(int32_t mode, int32_t mask_check, int32_t batchable);
int64_t gl_batch_policy_lle(int32_t mode, int32_t mask_check, int32_t batchable);
int64_t gl_batch_policy_hle(int32_t mode, int32_t mask_check, int32_t batchable);
const char *gl_batch_policy_name();

// ---- Coherency of CPU VRAM and the GL surfaces ----
// (Dual authority is switched through gl_settings.h.)
// Native authority (HD textures active): CPU VRAM authoritative, the 1x GL words refreshed from it.
void gl_renderer_set_hd_texture_mode(int32_t on);
// Drops every cached HD replacement texture (after the texture session changed or reset tracking).
void gl_renderer_clear_hd_texture_cache();
// Non-zero with the size when the cache holds the replacement image of key from that session
// generation, so its pixels need not be fetched again.
int32_t gl_renderer_hd_texture_cached(uint64_t key, uint64_t generation, uint32_t *width, uint32_t *height);
// After CPU VRAM was replaced wholesale (savestate load): uploads all of it.
void gl_renderer_restage_vram_after_savestate();
struct GlCohEvent {
    uint32_t frame; // low 32 bits of the debug frame counter
    // 1 flush, 2 fill, 3 copy_src, 4 copy, 5 draw, 6 pack, 7 ensure, 8 present, 9 upload, 10 peek, 11 diff
    uint8_t kind;
    uint16_t x0, y0, x1, y1; // inclusive
};
uint64_t gl_renderer_coh_total();
// 1 and the event when seq is below the total and at most 65,536 behind it, else 0.
int gl_renderer_coh_get(uint64_t seq, GlCohEvent *out);
struct GlRuntimeUploadDiag {
    uint64_t calls, rects, pixels, cpu_ticks, tex_ticks, draw_ticks;
};
// Counted only while PSX_RUNTIME_PERF_DIAG is set (not empty, not starting with "0").
void gl_renderer_runtime_diag(GlRuntimeUploadDiag *out);

// ---- Readbacks and diagnostics ----
// The VRAM area (x, y, w, h) read from GL at the internal scale as ARGB (alpha 255), rows in VRAM
// order; pixels written, 0 when refused (area outside VRAM, capacity or stride too small, GL down).
int32_t gl_read_display_argb(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t *dst, int32_t stride_bytes,
                             int32_t capacity, int32_t *out_w, int32_t *out_h);
int32_t gl_renderer_read_display_hires(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t *dst, int32_t capacity,
                                       int32_t *out_w, int32_t *out_h);
// VRAM words of a rectangle as GL holds them (packed from the high-resolution surface); 1 or 0.
int gl_renderer_fbo_peek(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t *dst);
// The same read without waiting for a recording render thread: queued behind the drawing recorded so
// far and done there (1; the words land in dst when it runs, so readers take
// gl_renderer_render_thread_sync first); otherwise at once. 0 for a rectangle outside VRAM or GL down.
int gl_renderer_fbo_peek_deferred(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t *dst);
// Compares all GL VRAM words with CPU VRAM: the mismatch count, their bounding box (1024, 512, -1,
// -1 when none) and up to 8 samples (positions, GL word then CPU word). Returns samples + 1, or 0.
int gl_renderer_vram_diff(uint32_t *count, int32_t box[4], int32_t positions[16], uint16_t values[16]);
// Coherency state: GL holds newer pixels; pending uploads (count, bounding box); pack rectangle
// (valid, box). Any output may be null.
void gl_renderer_diag(int32_t *gl_newer, int32_t uploads[5], int32_t pack[5]);
struct GlScaleInfo {
    int32_t requested_scale, effective_scale, gl_max_scale, gl_max_dim, gl_clamp_reason, gl_alloc_retries,
        gl_budget_mib, fbo_w, fbo_h, window_px_w, window_px_h, hr_scale, windowed, hires_window_x, hires_window_w,
        hires_fbo_w, hires_fbo_h, hires_window_grows, hires_window_tiles, hires_window_mib, alloc_scale;
};
// Whether GL is ready (0 for a null pointer).
int gl_renderer_scale_info(GlScaleInfo *out);
// GPU memory of the resolution-dependent surfaces: the high-resolution surface (colour and its
// depth-stencil, or stencil alone while PGXP depth is off; the budget rule always counts depth)
// and the copy scratch; all 0 while GL is down.
struct GlSurfaceBytes {
    uint64_t hires, scratch, budget;
};
void gl_renderer_surface_bytes(GlSurfaceBytes *out);
// Primitives drawn since the start; *textured_share the textured triangles' share (may be null).
uint64_t gl_renderer_perf_prim_split(double *textured_share);
// One present of the performance ring: the frame interval, the CPU time inside the present, the GPU
// time of the scene drawn since the previous present and of the present itself, the GPU time of the
// scene's native-wide mirror draws and their number, primitives, CPU milliseconds in batch flushes and
// native-wide work, batches, wide target switches and framebuffers made; kind 0 a VRAM present, 1
// native-wide.
struct FramePerfRecord {
    double total_ms, present_wall_ms, scene_gpu_ms, present_gpu_ms, mirror_gpu_ms, prims, mirror_passes,
        cpu_flush_ms, cpu_wide_ms, batches, wide_sets, fbo_creates;
    int32_t kind;
    uint64_t frame;
};
struct FramePerfAggregate {
    double samples, total_ms_avg, total_ms_max, emu_cpu_ms_avg, present_wall_ms_avg, scene_gpu_ms_avg,
        scene_gpu_ms_max, present_gpu_ms_avg, present_gpu_ms_max, prims_avg, mirror_gpu_ms_avg, mirror_gpu_ms_max,
        mirror_passes_avg, cpu_flush_ms_avg, cpu_wide_ms_avg, batches_avg, wide_sets_avg, fbo_creates_avg;
};
// Averages and maxima over the newest 256 presents of a kind (-1 all); the records counted (0 while
// the probe is off, PSX_GL_PERF=0 or no timer queries, or before the fifth present).
uint64_t gl_renderer_perf_aggregate(int32_t kind, FramePerfAggregate *out);
struct GlBatchDiag {
    uint64_t total;     // textured flushes that drew
    uint64_t reason[8]; // textured batch breaks: 0 source, 1 class, 2 mask set, 3 sampling, 4 gate,
                        // 5 window, 6 full, 7 depth
};
void gl_renderer_batch_diag(GlBatchDiag *out);
// Flush counts by call site of one batch (kind non-zero flat, 0 textured); entries copied.
int32_t gl_renderer_batch_sites(int32_t kind, int32_t *sites, uint64_t *counts, int32_t capacity);

// ---- Test seam ----
// The next builds use text for the shader file name ("tex.frag"); a null name ends the replacement.
void gl_renderer_test_replace_shader(const char *name, const char *text);
// The next count high-resolution surface allocations of dynamic-resolution steps fail.
void gl_renderer_test_fail_surface_allocations(int32_t count);
// The next count native-wide slot allocations of dynamic-resolution steps fail.
void gl_renderer_test_fail_wide_allocations(int32_t count);

// ---- Services to the GPU core and the host frame ----
// Counts a widescreen triangle recovery (non-zero flag) while a native-wide target is bound.
void gl_renderer_note_wide_triangle_recovery(int recovered);
uint64_t gl_renderer_wide_triangle_recovery_count();
// Widescreen ablation, a diagnostic: 0 normal, 1 nothing drawn into the native-wide surfaces, 2 their
// draw calls skipped, 3 no framebuffer switch to them. Any other value is taken as 0.
void gl_renderer_set_ws_ablate(int32_t mode);
int32_t gl_renderer_get_ws_ablate();
// Counters of the native-wide surfaces since the start of the run.
struct GlWideStats {
    uint64_t surfaces_created;
    uint64_t direct_draws, queued_draws; // draws reaching a wide surface at once / through the queue
    uint64_t stretched_draws;            // draws with a backdrop stretch other than 1
    uint64_t stencil_rebuilds, stencil_pixels, stencil_deferred;
    int32_t last_gate;                   // backdrop gate of the last direct wide draw
};
void gl_renderer_wide_stats(GlWideStats *out);
// The backdrop stretch's phase mode (on: primitives are classed by where they lie against the 4:3
// centre) and its threshold in native pixels; a negative value keeps the setting.
void gl_renderer_set_backdrop_phase(int32_t mode, int32_t threshold);
// The phase settings, then the last presented frame's stretched draws and classified primitives and the
// native-wide target in use at its end: whether one was current, its base column, the wide width and the
// side offset (zeros before the first present).
struct GlBackdropDiag {
    int32_t phase_mode, phase_threshold;
    uint64_t applied, prims;
    int32_t cur, base, wide_w, off;
};
void gl_renderer_backdrop_diag(GlBackdropDiag *out);
// Non-zero when the renderer wants precise vertices and depth.
int gl_renderer_pgxp_render_wanted();
// A vertex of a triangle in homogeneous coordinates: screen position in pixels (drawing offset
// included) times w, w, texel coordinates, colour 0..1.
struct GlProjectedVertex {
    double xw, yw, w, u, v, r, g, b;
};
// 1 when projected triangles can be drawn now (GL ready, a native-wide target, neither native nor
// dual authority nor the 24-bit upload skip).
int gl_renderer_projective_supported();
// Draws a triangle given in homogeneous coordinates, clipped at w = 1 and the drawing bounds; semi -1
// opaque; perspective selects perspective-correct texturing. A triangle that clips away draws nothing.
void gl_renderer_draw_projected_triangle(const GlProjectedVertex tri[3], uint16_t texpage, uint16_t clut_x,
                                         uint16_t clut_y, int32_t raw, int32_t semi, int32_t perspective);
// Where a mod texture bank's pixels come from: pixels gives a bank's 16-bit words, width and height
// (non-zero when it has them; read once per bank), netplay_requires_banks whether an active netplay
// profile needs banks (then they work under dual authority too), batchable whether a semi-transparent
// draw (mode 0-3) with the bank selected or not and mask checking on or off may share the textured
// batch with its neighbours. Inert until set: no bank has pixels and no such draw is batchable.
struct GlTextureBankSource {
    int (*pixels)(uint32_t bank, const uint16_t **pixels, int32_t *width, int32_t *height);
    int (*netplay_requires_banks)();
    int (*batchable)(int32_t bank_selected, int32_t mask_check, int32_t semi);
};
// Null restores the inert source; null members are inert.
void gl_renderer_set_texture_bank_source(const GlTextureBankSource *source);
// Non-zero when the mod texture bank was selected for the following draws (0 deselects).
int gl_renderer_select_texture_bank(uint32_t bank);
int gl_renderer_select_texture_bank_live_clut(uint32_t bank);
bool gl_renderer_texture_banks_supported();
// Frame generation on (presentation effects).
int gl_renderer_frame_generation();
// Hands the frame-generation sources of one triangle to the presenter.
void gl_renderer_fg_source(const int32_t ids[3], const int32_t coords[9], const int32_t extra[3], const int32_t xs[3],
                           const int32_t ys[3]);

// ---- Presentation settings the display menus and mods hand over (more in gl_renderer_present.h) ----
// FMV filter index 0..3; larger values are ignored.
void gl_renderer_set_fmv_filter(int32_t filter);
// Scanline overlay on/off and strength 0..1.
void gl_renderer_set_scanlines(int32_t on, float strength);
void gl_renderer_set_frame_generation(int32_t on);
// Temporal blend mode 0..2.
void gl_renderer_set_interpolation_blend(int32_t blend);
// Stores num:den (4:3 unless both are positive) and returns the numerator now stored.
int32_t gl_renderer_set_display_aspect(int32_t num, int32_t den);
void gl_renderer_get_display_aspect(int32_t *num, int32_t *den);
// Rewrites a wide num:den to the widest aspect the native-wide surface of that display width can
// hold under the GPU's size limit and returns 1; 0 with the pair untouched when it fits.
int32_t gl_renderer_fit_wide_aspect(int32_t display_width, int32_t *num, int32_t *den);
// ---- Dynamic resolution (gl_dynres.cpp) ----
// Highest internal scale live steps may reach; 0 while GL is not ready or the feature is off.
int32_t gl_renderer_dynamic_resolution_ceiling();
// 1 when start-up should size the surfaces above the player's scale so that live steps can go up
// to the display's scale; asked before the context exists. 0: steps stay below the starting scale.
int32_t gl_renderer_steps_scale_live();
// Records a step to scale (below 2 is 1, above the ceiling the ceiling), applied after the next
// present; a scale equal to the current one drops the waiting step. 0 without a ceiling.
int32_t gl_renderer_request_internal_scale(int32_t scale);
// Applies a step at once (clamped the same way); 1 when the scale is now in force, 0 when refused
// (no ceiling, a render pass defers it, the larger surface could not be allocated).
int32_t gl_renderer_step_internal_scale_now(int32_t scale);
struct DynresStats {
    int32_t scale;    // current scale (0 while GL is not ready)
    int32_t ceiling;  // 0 while GL is not ready or the feature is off
    int32_t pending;  // the step waiting for the next present, 0 none
    uint64_t steps, deferred, refused;
    int32_t last_from, last_to;
    double last_ms, drain_ms, seed_ms, rects_ms, wide_ms; // the last step and its phases
    int32_t rects;    // rectangles carried at full detail in the last step (0..2)
    uint64_t hr_reallocs, wide_reallocs;
};
// Any thread: a consistent copy.
void gl_renderer_dynres_stats(DynresStats *out);
// Host time the renderer spent on the governor's behalf while the feature is on, in performance
// counter ticks (never reset): presenter idle, render passes, blended presents, buffer swaps.
struct DynresHostLedger {
    uint64_t idle_ticks, pass_ticks, blend_ticks, swap_ticks, blend_presents, swaps;
};
void gl_renderer_host_ledger(DynresHostLedger *out);
// The render thread's totals for its cost governor: frames executed, busy nanoseconds, and the
// nanoseconds the main thread waited on its queue (all 0 while it never ran). Null outputs skipped.
void gl_renderer_render_thread_totals(uint64_t *frames, uint64_t *busy_ns, uint64_t *wait_ns);

// Frames shown in the window so far: generated by frame generation and real (every other buffer
// swap of the window). Either pointer may be null.
void gl_renderer_frame_gen_counts(uint64_t *generated, uint64_t *real);

// Native-wide mirror: non-zero centre splice (the fast path, on at start), 0 full mirror. Returns the
// mode now stored (0 or 1).
int32_t gl_renderer_set_wide_fast(int32_t on);
int32_t gl_renderer_get_wide_fast();
// PGXP rendering options: depth buffer, perspective-correct colour, seam expansion 0 off, 1 fine,
// 2 wide.
void gl_renderer_set_pgxp_depth(int32_t on);
void gl_renderer_set_pgxp_color(int32_t on);
void gl_renderer_set_pgxp_seam(int32_t mode);
// Drops every present cache: the next 8 presents draw whatever changed, the held frame is gone.
void gl_renderer_invalidate_present();

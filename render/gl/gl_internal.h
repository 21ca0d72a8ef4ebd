// gl_internal: the OpenGL renderer's one module state and the routines its files share. Private to
// render/gl: gl_renderer.cpp owns the life cycle, gl_programs.cpp the programs, gl_backend.cpp the
// backend entry points, gl_vram_ops.cpp the VRAM rectangle operations, gl_batch.cpp the batches,
// gl_textured.cpp and gl_geometry.cpp the primitive paths, gl_coherency.cpp the CPU/GL coherency,
// gl_surfaces.cpp the surface helpers, gl_window.cpp the window tiles and the window queue,
// gl_wide.cpp the native-wide surfaces and gl_readback.cpp the readbacks and diagnostics.
// One thread owns the context and all of this state (the main thread while no render thread runs);
// nothing here is locked.
#pragma once

#include <cstdint>
#include <cstdio>

#include "gpu/sw_renderer.h"
#include "render/gl/gl_loader.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/gl_renderer_present.h"

struct GlHost;
struct RenderCommand;

// The present program's quad: src (1x units of a tex_w x tex_h texture) into the viewport at vp, with
// the area resolve above 1.25x minification, scanlines (VRAM rows) and gamma as set.
void present_target_quad(GLuint tex, float tex_w, float tex_h, int32_t src_x, int32_t src_y, int32_t src_w,
                         int32_t src_h, int32_t linear, int32_t vp_x, int32_t vp_y, int32_t vp_w, int32_t vp_h,
                         int32_t vram_rows, int32_t apply_gamma, int32_t scale);

namespace glr {

// Clips a rectangle to [0, W) x [0, H); true when something is left.
inline bool clip_to(int32_t &x, int32_t &y, int32_t &w, int32_t &h, int32_t W, int32_t H)
{
    if (x < 0) {
        w += x;
        x = 0;
    }
    if (y < 0) {
        h += y;
        y = 0;
    }
    if (x + w > W)
        w = W - x;
    if (y + h > H)
        h = H - y;
    return w > 0 && h > 0;
}

// ---- Shared records ----

// A VRAM rectangle, corners inclusive.
struct DirtyRect {
    int32_t x0, y0, x1, y1;
    int32_t valid;
};

// Vertex of the untextured batch: position in VRAM pixels, colour 5-bit x 8 / 255 per channel, and
// the code word (mask bit + 2 x (sz + 65,536 cp + 131,072 dither + 262,144 planar)).
struct FlatVertex {
    float x, y;
    float r, g, b;
    float code;
};
static_assert(sizeof(FlatVertex) == 24, "FlatVertex is 6 floats");

// Vertex of the textured batch (27 floats).
struct TexVertex {
    float x, y;
    float u, v;
    float r, g, b, a;
    float tpage_x, tpage_y;
    float clut_x, clut_y;
    float depth;
    float raw;
    float limits[4];
    float semi;
    float q;
    float twin;
    float hd_source[4];
    float hd_mode;
    float filter;
};
static_assert(sizeof(TexVertex) == 108, "TexVertex is 27 floats");

// Sampling-mode bits of TexVertex::filter above the mode itself.
constexpr int32_t kFilterLod = 16;
// The primitive is drawn with GL's plane interpolation (rectangles, sub-pixel vertices) instead of
// the console's edge and span rules.
constexpr int32_t kFilterPlanar = 32;
// The same flag in the untextured code word's c part.
constexpr int32_t kCodePlanar = 262144;

struct BatchSite {
    uint32_t site;
    uint64_t count;
};


struct HdGlCacheEntry {
    uintptr_t source;
    uint64_t key;
    uint64_t stamp;
    uint32_t tex;
    uint64_t bytes;
    uint32_t width, height;
};

constexpr int32_t kFlatCap = 10920;
constexpr int32_t kTexCap = 8190;
constexpr int32_t kUpRects = 16;
constexpr int32_t kCohRing = 65536;
constexpr int32_t kHdCacheEntries = 256;
constexpr int32_t kMqPairs = 1024;

// ---- The module state ----

struct GlState {
    // Host, context and window
    const GlHost *host;     // the window-system layer in use
    void *win;              // the surface handed to the start (SDL window or EGL pbuffer)
    void *ctx;              // the context; null while GL is down
    uint8_t raster_ok;      // 1 once the whole pipeline is ready
    int32_t swap_interval;  // requested swap interval; negative asks for adaptive vsync
    int32_t present_w, present_h;

    // VRAM
    uint16_t *vram;   // the CPU VRAM the backend and the software rasteriser work on (borrowed)
    uint8_t rth_on;   // render thread running: GL_RT_BACKEND records (gl_rthread.cpp)

    // Scale and limits
    int32_t req_scale, hr_scale, out_scale, hr_alloc;
    uint8_t hiw;
    int32_t gl_max_dim;
    uint64_t vram_budget;
    int32_t scale_clamp_reason, scale_alloc_retries, alloc_scale;
    float shift_hr, shift_hi;
    int32_t last_fbo_status;

    // Fixed surfaces
    GLuint present_tex, interp_tex[3], up_tex, raw_tex, raw_fbo, hr_tex, hr_rb, hr_fbo;
    uint8_t hr_rb_depth;     // hr_rb holds depth beside the stencil (while PGXP depth is on)
    uint8_t hr_rb_s8_refused; // the driver refused a stencil-only hr_rb: always depth and stencil
    GLuint scratch_tex, scratch_fbo;
    int32_t scratch_w, scratch_h;
    uint8_t scratch_refused_logged;
    GLuint hiw_scratch_tex, hiw_scratch_fbo;
    int32_t hiw_scratch_w, hiw_scratch_h;
    uint32_t *conv; // 1024 x 512 RGBA8 conversion buffer
    GLuint raw_pbo;

    // Programs
    GLuint geo_prog, tex_prog, blit_prog, blit_hi_prog, pack_prog, stencil_prog, present_prog, interp_prog;
    // Vertex arrays and buffers
    GLuint geo_vao, geo_vbo, tex_vao, tex_vbo, blit_vao, blit_vbo, empty_vao, present_vao, present_vbo;

    // Uniform locations (-1 until looked up)
    GLint uVram, uPalette, uSemipass, uSemimode, uMaskset, uHdTexture, uAniso, uAccurate;
    GLint tex_uBcls, tex_uDither, tex_uOne;
    GLint geo_uBcls, geo_uBadd, geo_uAccurate, geo_uDither;
    GLint geo_uShift, geo_uXoff, geo_uXhalf, geo_uXscale, geo_uXcenter, geo_uZbias, geo_uTscale;
    GLint tex_uShift, tex_uXoff, tex_uXhalf, tex_uXscale, tex_uXcenter, tex_uZbias, tex_uTscale;
    GLint uBlitSrc, uBlitPass, uBlitMaskset, uBlitSrcDiv, uBlitSrcOff, uBlitShift;
    GLint uBhSrc, uBhPass, uBhMaskset, uBhSrcDiv, uBhSrcOff, uBhShift, uBhXoff, uBhXhalf;
    GLint uPackHr, uPackScale, uStencilSrc, uStencilOff;
    // The present program's locations follow the build last bound (use_present_program).
    GLint present_uTex, present_uUvRect, present_uTexSize, present_uSharpScale, present_uGamma,
        present_uScanlineStrength, present_uScanlineLines, present_uScanlineScale;
    GLint interp_uScanline, interp_uScanlineStrength, interp_uScanlineLines, interp_uScanlineScale, interp_uPrev,
        interp_uCurr, interp_uAlpha, interp_uUvRect, interp_uBlendMode, interp_uGamma;

    // GPU timing
    GLuint pf_scene_q[4], pf_present_q[4];
    GLuint mq_q[4][2 * kMqPairs];
    int32_t mq_n[4], mq_over[4];
    uint8_t mq_open, mq_ok, pf_on;
    uint64_t pf_freq;
    int32_t pf_b, pf_scene_active, pf_count;
    uint64_t pf_ring_seq, pf_last_enter;

    // Drawing state of the backend setters
    int32_t semi_en, semi_mode, mask_set, mask_check;
    int32_t tw_mask_x, tw_mask_y, tw_off_x, tw_off_y;
    int32_t mod_r, mod_g, mod_b, mod_raw;
    int32_t dither_bit, tex_filter;
    int32_t pc_valid;
    float pc_x[3], pc_y[3];
    int32_t pq_valid;
    float pq[3];
    int32_t pz_valid;
    float pz[3];
    int32_t projected_uv_valid;
    float projected_u[3], projected_v[3];
    int32_t area_x1, area_y1, area_x2, area_y2;
    int32_t off_x, off_y;
    int32_t view_enabled, view_shift, view_pad_left, view_pad_right;
    int32_t wide_w, wide_off;     // g_wide_w, g_wide_off
    GLuint wide_cur;              // g_wide_cur
    int32_t wide_cur_base;        // g_wide_cur_base
    int32_t prim_shaded, prim_rect, wide_suppress;
    int32_t cw_wide_cfgs, cw_wide_sets, cw_wide_clears;
    double cw_wide_ms;

    // Raster settings (their setters arrive with the raster-settings work; values are the defaults)
    int32_t wide_fast, pgxp_depth, pgxp_cpersp, pgxp_seam;
    int32_t tex_lod, tex_aniso, accurate_blend, dither_mode;
    GLuint selected_bank_tex;
    int32_t selected_bank_live_clut;
    uint8_t bcls_on, fg_drawing, pass_active;
    uint8_t depth_used;

    // Native-wide surfaces (their allocation arrives with the surfaces work)
    GLuint wide_tex[4], wide_fbo[4];
    int32_t wide_base[4];
    int32_t ws_ablate;

    // Flat batch (the vertices are in g_glbuf)
    int32_t fb_n;
    int32_t fb_semi, fb_mask, fb_gate, fb_depth, fb_b3d;
    // Textured batch (the vertices are in g_glbuf)
    int32_t tb_n;
    int32_t tb_semi, tb_mask, tb_filter, tb_gate, tb_twin[4], tb_depth, tb_b3d;
    uint32_t tb_features; // optional paths of the textured program the batch needs (tex_features)
    GLuint tb_bank_tex;
    int32_t tb_bank_live_clut;
    GLuint tb_hd_tex;
    // Flush diagnostics (the site tables are in g_glbuf)
    uint64_t batch_total;
    uint64_t batch_reason[8];
    int32_t twin_batching;
    int32_t cw_batches, cw_flush_depth, cw_fbo_creates;
    double cw_flush_ms;
    double cw_freq;
    uint64_t cw_flush_start;
    uint64_t scene_prims, scene_prims_tex, bdg_prims;
    int32_t ptrace_n;

    // Coherency
    DirtyRect up_rects[kUpRects];
    int32_t up_nrects;
    DirtyRect pack_dirty;
    DirtyRect cpu_dirty;
    int32_t gpu_dirty;
    DirtyRect d24_skip_fb;
    int32_t cpu_auth_dual, hd_native_authority;
    uint8_t hd_authority_pending;
    int32_t depth24_skip_up;
    uint8_t rth_a0_open;
    int32_t stencil_valid;
    DirtyRect stencil_stale;
    uint64_t present_dirty[32];
    uint64_t probe_dirty_marks;
    int32_t last_present_path;
    uint64_t coh_seq; // events recorded into g_glbuf.coh_ring
    GlRuntimeUploadDiag rt_up_diag;
    int32_t up_diag_enabled;  // -1 until PSX_RUNTIME_PERF_DIAG is read
    int32_t pbo_upload_env;   // -1 until PSX_GL_PBO_UPLOAD is read

    // HD replacement texture cache (its entries are in g_glbuf)
    uint64_t hd_gl_cache_bytes;
    uint64_t hd_gl_cache_clock;
};

// The large tables, apart so that they start zeroed (no initialised data to load).
struct GlBuffers {
    FlatVertex fb[kFlatCap];        // flat batch vertices
    TexVertex tb[kTexCap];          // textured batch vertices
    BatchSite batch_sites[2][128];  // flush counts by site: 0 textured, 1 flat
    GlCohEvent coh_ring[kCohRing];  // coherency events, at coh_seq mod kCohRing
    HdGlCacheEntry hd_gl_cache[kHdCacheEntries];
};

extern GlState g_gl;
extern GlBuffers g_glbuf;

// ---- Programs and GL objects (gl_programs.cpp) ----
GLuint build_program_ex(const char *vertex, const char *fragment, int dual_source);
// The same with a geometry stage between (null: none).
GLuint build_program_geo(const char *vertex, const char *geometry, const char *fragment, int dual_source);
GLuint make_tex(GLenum internal_format, int32_t w, int32_t h, GLenum format, GLenum type);
int make_fbo(GLuint *fbo, GLuint colour_tex, GLuint depth_stencil_rb);
// make_fbo with the renderbuffer at the given attachment point (depth-stencil or stencil).
int make_fbo_at(GLuint *fbo, GLuint colour_tex, GLuint rb, GLenum rb_attachment);
// Deletes a surface's framebuffer, renderbuffer and colour texture (the ones that are not 0) and zeroes
// the three names.
void delete_surface(GLuint *tex, GLuint *rb, GLuint *fbo);
// The embedded (or test-replaced) text of one shader file; null when unknown.
const char *shader_text(const char *name);
// Builds the plain present program (early in the start, before any drawing state) and the six drawing programs;
// false when one is missing (the caller takes the failure exit).
bool build_present_programs();
bool build_drawing_programs();
// Binds the temporal blend program, built at its first use and looked up then; false when it cannot be built.
bool use_interp_program();
// Binds the build of the present program for these choices (made on first use) and points the
// present_u* locations at it; returns the program.
GLuint use_present_program(int32_t sampling, bool chroma, bool scanline, bool gamma);
// The optional paths of the textured program a primitive needs (see tex.frag's TEX_FEATURES).
uint32_t tex_features(int32_t filter, int32_t hd_mode);
// Binds the build of the textured program that carries these paths (made on first use), brings its
// lasting uniforms up to date with the full build's and points the per-draw locations at it.
void use_tex_program(uint32_t features);
// Lasting uniforms of the textured program are set on g_gl.tex_prog (the full build); call this
// after such a change so that the partial builds copy them when next bound.
void tex_uniforms_changed();
// u_shift, u_tscale, u_xoff and u_xhalf of the textured build bound last.
void tex_bound_target_locations(GLint loc[4]);
// u_xscale and u_xcenter of the textured build bound last.
void tex_bound_stretch_locations(GLint loc[2]);
// Uniform look-ups and the initial uniform values, set once at the start.
void lookup_uniforms();
void set_initial_uniforms();
void accurate_apply_uniforms();
void dither_apply_uniforms();
// Sets u_shift and u_tscale of both primitive programs for a target at scale s (restores the
// program bound before).
void set_target_scale(int32_t s);
void delete_programs();

// ---- Present-thread framebuffer redirect ----
void APIENTRY gl_bind_fb_redirect(GLenum target, GLuint framebuffer);

// ---- Default state ----
// Blending off with GL_FUNC_ADD, stencil and scissor tests off, colour writes on, program, vertex
// array and framebuffer 0: what every drawing path leaves behind.
void default_state();
// Performance counter of the host in use (0 without one).
uint64_t perf_now();
// The performance probe around the drawing part of a VRAM (path 0) or native-wide (path 1) present,
// skipped presents included (gl_perf.cpp); perf_reset empties it with a new context.
void perf_present_enter();
void perf_present_exit(int32_t path);
void perf_reset();
// Brackets one native-wide mirror draw with two GPU timestamps (up to kMqPairs a frame; the draws
// past them are counted untimed); the frame's record adds up their time and counts them.
void perf_mirror_begin();
// Publishes the frame's backdrop diagnostics (gl_renderer_backdrop_diag); every VRAM and native-wide
// present that executes (on the thread that draws) ends a frame.
void wide_backdrop_frame_end();
void perf_mirror_end();
// Ends a running time query before the context goes (the context is current).
void perf_context_end();
// On the render thread while its frame timing or frame generation holds the GPU time queries.
bool rth_gpu_queries_taken();
// Where hr_rb is attached: depth-stencil while it holds depth, else stencil.
GLenum hr_rb_attachment();
// Gives hr_rb depth storage while PGXP depth is on and takes it away when it is off; the
// mask-bit stencil is rebuilt from alpha afterwards (gl_renderer.cpp).
void hr_rb_follow_depth_setting();

// ---- Surfaces (gl_surfaces.cpp) ----
// Binds the high-resolution surface with its viewport and the draw-area scissor.
void hr_begin();
// Grows a scratch texture and its framebuffer to at least w x h; false (once logged under name) when
// the GPU limits refuse it.
bool stage_tex_grow(GLuint *tex, GLuint *fbo, int32_t *cur_w, int32_t *cur_h, int32_t w, int32_t h,
                    const char *name, uint8_t *logged);
// Makes stencil bit 0 of the high-resolution surface equal its alpha mask bits again.
void rebuild_mask_stencils();
// Draws every queued window-tile and wide draw, in order, and empties the queue (gl_window.cpp).
void hiw_flush_queue();

// ---- Native-wide surfaces (gl_wide.cpp) ----
// How a draw reaches the current wide target: x translation, backdrop stretch, gate.
struct WideDraw {
    int32_t xoff;
    float scale, centre;
    int32_t gate;
};
// Before a batch is drawn: rebuilds the wide target's dirty stencil when the draw checks mask bits.
void wide_stencil_ready();
// The backdrop gate of a primitive (x of its n vertices): 0 none, 1 stretched backdrop, 2 edge stretch.
int32_t bd_prim_gate(const int32_t *x, int32_t n, int textured);
// The backdrop phase mode (the gate asks the layer whether a primitive is backdrop).
int32_t wide_bd_phase_mode();
// The 4:3 centre comes from the high-resolution surface (fast path, no view, nothing the layer
// needs composited whole): only the margins of a wide surface are its own.
bool wide_centre_only();
// Deletes every native-wide surface (flushing the queue first); release deletes without flushing
// (shutdown), or, without a context, only forgets the names.
void wide_free_all();
void wide_release();
// The framebuffer of the wide surface of a display buffer, allocated on first use; 0 when off,
// refused by the GPU limit (said once) or all four slots are taken.
GLuint wide_fbo_for(int32_t base_x);
int32_t wide_slot_scale(int32_t slot);
// Dynamic resolution and the slots: the native-wide present widens the band of lines presented from
// a slot (while the feature is available); the band, or all 512 lines when nothing was presented.
void wide_note_present_band(int32_t slot, int32_t y, int32_t h);
void wide_slot_band(int32_t slot, int32_t *y0, int32_t *y1);
// A surface for the slots at scale s (colour 0, stencil 0, depth far); false, nothing left behind,
// beyond the GPU limit or when GL refuses it.
bool wide_slot_alloc(int32_t s, GLuint *tex, GLuint *rb, GLuint *fbo);
// Replaces a slot's objects by a new surface at scale s (the wide target follows); drop deletes the
// slot (made again on demand; the wide target goes when it named it).
void wide_slot_install(int32_t slot, GLuint tex, GLuint rb, GLuint fbo, int32_t s);
void wide_slot_drop(int32_t slot);
// The slot's dirty stencil rectangle widened to the whole surface.
void wst_whole(int32_t slot);
// A slot's surface names and scale, exchanged with the given ones (frame generation draws a generated
// frame into a surface of its own under a slot's names, then puts them back).
struct WideSlotNames {
    GLuint tex, fbo, rb;
    int32_t scale;
};
void wide_slot_exchange(int32_t slot, WideSlotNames *names);
// A slot's dirty stencil rectangle put back as wst_rect read it.
void wst_set(int32_t slot, int32_t x0, int32_t y0, int32_t x1, int32_t y1);
// Whether a batch (kind 1 textured, 2 untextured; n vertices stride floats apart, x first, y second)
// must also be drawn on the current wide target; when so, fills out and notes the dirty stencil.
bool wide_need(int kind, const float *v, int32_t n, int32_t stride, int32_t gate, WideDraw *out);
// PSX_GL_WIDE_QUEUE (on unless it begins with "0") with a wide target and no ablation.
bool wide_queue_wanted();
void wide_count_queued();
// The scissor of a queued wide draw, native pixels.
void wide_scissor(int32_t *x, int32_t *y, int32_t *w, int32_t *h);
// The batch just drawn into the high-resolution surface (vertices, program and textures still
// bound) drawn again on the wide target.
void wide_draw_flat_now(int32_t n, int32_t semi, int32_t mask, int32_t depth, int32_t b3d, const WideDraw &d);
void wide_draw_tex_now(int32_t n, int32_t klass, int32_t mask, int32_t depth, int32_t b3d, const WideDraw &d);
// Dirty stencil rectangles of the four surfaces (surface columns and VRAM lines, exclusive ends).
void wst_note_draw(GLuint target, const float *v, int32_t n, int32_t stride, int32_t xoff, int32_t check);
void wst_add(int32_t slot, int32_t x0, int32_t y0, int32_t x1, int32_t y1);
void wst_rect(int32_t slot, int32_t *x0, int32_t *y0, int32_t *x1, int32_t *y1);
void wst_rebuild(int32_t slot, int split);
// Stencil bit 0 from alpha (>= 0.5 set) inside a rectangle of a W x H surface, clipped to it, through
// the scratch copy (a texture may not be sampled while drawn to) in pieces of at most tile_w x tile_h;
// the scratch grows to the piece when it is smaller.
void rebuild_target_stencil_tiled(GLuint fbo, int32_t W, int32_t H, int32_t x, int32_t y, int32_t w, int32_t h,
                                  int32_t tile_w, int32_t tile_h);
// The wide part of the mask-stencil rebuild.
void wide_rebuild_mask_stencils();
// Copies the 4:3 centre the high-resolution surface (or window tile) drew at VRAM column x0 into a
// wide surface, when the fast path leaves the centre to the present.
void wide_blit_center(GLuint wide_fbo, int32_t x0);
// After a native-wide present noted its source: notes the high-resolution surface as the source of
// the centre's bloom marks when the centre was spliced from it.
void wide_note_centre(int32_t base, int32_t y, int32_t h);
// The stencil renderbuffer of the wide surface whose framebuffer is fbo; 0 for any other.
GLuint wide_slot_rb(GLuint fbo);
// A rectangle covering the whole 4:3 width, painted across the whole wide surface (rows y..y1).
void wide_full_rect(int32_t y, int32_t y1, uint16_t colour, int32_t semi);
void glb_wide_clear(int32_t base_x, int32_t y, int32_t h, uint16_t colour);
void glb_wide_clear_margins(int32_t base_x, int32_t y, int32_t h, uint16_t colour, int32_t flags);
int32_t glb_render_wide_display(uint32_t *out, int32_t stride_bytes, int32_t base_x, int32_t y, int32_t h);
int32_t glb_wide_dump_full(uint32_t *out, int32_t capacity, int32_t *out_w, int32_t *out_h, int32_t base_x);

// ---- Batches (gl_batch.cpp) ----
void batch_site_note(int kind, uint32_t site);
void flush_flat_batch_impl();
void flush_tex_batch_impl();
// Notes the sites and flushes flat then textured (the order every caller keeps).
void flush_both(uint32_t flat_site, uint32_t tex_site);
void tex_draw_passes_ex(int32_t n, int32_t klass, int32_t mask, int32_t check, int invalidate, int32_t b3d);
void bcls_end_geo(int32_t semi, int32_t mask, int32_t check);
// The bloom-source passes of an untextured draw of n vertices (program, vertices and target bound);
// b3d as the batch's 3D flag (-1: both passes).
void bloom_mark_geo(int32_t semi, int32_t b3d, int32_t n);
// Packs first when the texels a primitive samples (texel box u0, v0, u1, v1 of the page, 0..255 each,
// or null for all of it) or its CLUT row were drawn since the last pack.
void flush_pack_if_sampling(int32_t page_x, int32_t page_y, int32_t depth, int32_t clut_x, int32_t clut_y,
                            const int32_t *texel_box);
void mark_prim_dirty(const int32_t *x, const int32_t *y, int32_t n);
void apply_blend(int32_t semi);
void apply_mask_stencil(int32_t mask, int32_t check);

// ---- Primitive paths (gl_textured.cpp, gl_geometry.cpp) ----
void gpu_textured_triangle(const int32_t *x, const int32_t *y, const int32_t *u, const int32_t *v,
                           const float *colour, uint16_t texpage, uint16_t clut_x, uint16_t clut_y, int32_t raw,
                           int32_t semi, const int32_t *limits);
void gpu_textured_rect(int32_t x, int32_t y, int32_t w, int32_t h, int32_t ua, int32_t va, int32_t ub, int32_t vb,
                       uint16_t clut_x, uint16_t clut_y, uint16_t texpage, int32_t semi);
void gpu_geometry(int32_t mode, const int32_t *x, const int32_t *y, const uint16_t *colour, int32_t n,
                  int32_t semi);
// A line as the console walks it, drawn as runs of whole pixels.
void gpu_line(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1, int32_t shaded,
              int32_t semi);
void fill_segment(int32_t x, int32_t y, int32_t w, int32_t h, float r, float g, float b);
void hd_cache_clear_textures();
// The colour of a 15-bit word's channel in the surface basis.
float basis(int32_t k);

// ---- PGXP depth and seams (gl_depth.cpp) ----
// 1 when an opaque triangle with precise positions and depths no nearer than the near limit is
// depth-tested (PGXP depth on), else 0.
int32_t depth_mode_for(int32_t semi);
// A depth clear becomes due: 0 the setting switched, 1 the draw area changed, 2 a VRAM fill, 4 a new
// frame (1, 2 and 4 only once depth was used).
void depth_event(int32_t reason);
// Before a depth-tested triangle is batched: clears the depth buffer when due (or on a depth jump).
void depth_before_tri();
// Before a depth-tested triangle (precise positions x, y) joins a batch (kind 0 textured, else flat):
// ends the batch first when the triangle may lie behind an earlier one of it where they overlap.
void depth_batch_enter(int kind, const float *x, const float *y);
// Depth state of a batch's colour pass, and its end (the depth-only pass for mode 1); mode 0 none,
// 1 depth-tested, 2 depth clear.
void depth_apply_ex(int32_t mode, int textured);
void depth_restore_ex(int32_t mode, int textured, int32_t n);
// Seam width in native pixels for the current scale and setting (0: none).
float seam_width_native();
// Pushes the edges of a triangle out by width; the moved vertices' barycentric weights in the
// original triangle go to weights[9]. 0 when left alone (no width, degenerate).
int seam_expand(float *x, float *y, float width, float *weights);
// Re-interpolates one attribute (components floats from first, vertices stride floats apart) at the
// moved positions, perspective-weighted when persp (3 weights) is given.
void seam_attr(const float *weights, float *first, int32_t stride, int32_t components, const float *persp);
// Depth code words (and seams for mode 1) of the three vertices just batched.
void depth_flat_vertices(FlatVertex *v, int32_t depth_mode);
void depth_tex_vertices(TexVertex *v, int32_t depth_mode);
// The open triangle log (PSX_PGXP_TRI_LOG while its ".on" marker exists), or null.
FILE *pgxp_tri_log();
void pgxp_tri_log_tri(char kind, int32_t depth_mode, int32_t semi, const float *first, int32_t stride);
void depth_set_threshold(float threshold);
// The scene state of PGXP depth (need-clear flag and reason, last average, counters), saved and put
// back around drawing that is not part of the guest's frame (a generated frame).
struct DepthSceneState {
    uint8_t need_clear, used;
    int32_t need_reason;
    float last_avg;
    uint64_t tris, clears;
    uint64_t clear_reason[5];
};
void depth_scene_save(DepthSceneState *out);
void depth_scene_restore(const DepthSceneState &in);
void depth_stats(uint64_t *tris, uint64_t *clears, uint64_t *seam_tris, uint64_t reasons[5]);

// ---- Projected triangles (gl_projected.cpp) ----
constexpr int32_t kProjectedMaxVerts = 8;
// Clips a triangle as a polygon in homogeneous space against w >= 1 and the pixel bounds; returns
// the vertex count (0 when nothing is left).
int32_t projected_clip(const GlProjectedVertex in[3], double left, double right, double top, double bottom,
                       GlProjectedVertex out[kProjectedMaxVerts]);

// ---- Mod texture banks (gl_banks.cpp) ----
// Deletes the bank textures (only their names without a context) and forgets the selection.
void banks_release(bool have_context);
// Whether a semi-transparent textured draw may share the batch (the bank source's answer).
int32_t banks_batchable(int32_t bank_selected, int32_t mask_check, int32_t semi);
// Banks uploaded so far.
uint64_t banks_uploaded();

// ---- High-resolution window tiles (gl_window.cpp) ----
// Window mode with at least one tile.
bool hiw_active();
// Forgets the tiles (a new context), or deletes them (the context still exists).
void hiw_reset();
void hiw_free_all();
// The tile covering VRAM columns [x0, x1), made or grown when needed; its index, or -1 when the
// window mode is off or the limits refuse it (then that display presents at 1x).
int32_t hiw_ensure(int32_t x0, int32_t x1);
// The first tile covering columns [x, x + w), or -1.
int32_t hiw_covering(int32_t x, int32_t w);
bool hiw_tile(int32_t i, GLuint *tex, GLuint *fbo, int32_t *x0, int32_t *x1);
// The stencil renderbuffer of the tile whose framebuffer is fbo; 0 for any other.
GLuint hiw_tile_rb(GLuint fbo);
// After a batch went into the high-resolution surface: queued for the tiles its draw area reaches
// and, when needed, for the current wide target, or drawn on the wide target at once (window mode off
// and PSX_GL_WIDE_QUEUE=0, or the queue could not grow).
// b3d is the batch's bloom-source 3D flag: the bloom marks go wherever the batch goes.
void hiw_after_flat(int32_t n, int32_t semi, int32_t mask, int32_t depth, int32_t gate, int32_t b3d);
void hiw_after_tex(int32_t n, int32_t klass, int32_t mask, int32_t depth, int32_t gate, int32_t b3d,
                   uint32_t features, GLuint vram_tex, GLuint palette_tex, GLuint hd_tex);
// Forgets queued draws without drawing them (shutdown).
void hiw_discard_queue();
// Entries ever queued and replays of a non-empty queue.
void hiw_queue_stats(uint64_t *queued, uint64_t *flushes);
// A VRAM rectangle (inclusive) written at 1x only, brought into the tiles magnified.
void hiw_refresh(int32_t x0, int32_t y0, int32_t x1, int32_t y1);
// A fill of a VRAM rectangle (native coordinates, inside VRAM) cleared in every tile it overlaps, with
// the colour in the surface basis; alpha and stencil 0, as the fill leaves them at 1x.
void hiw_clear_rect(int32_t x, int32_t y, int32_t w, int32_t h, float r, float g, float b);
void hiw_rebuild_stencils();
// The scale report's tile fields.
void hiw_report(int32_t *x, int32_t *w, int32_t *grows, int32_t *tiles, int32_t *mib);

// ---- Coherency (gl_coherency.cpp) ----
void up_add(int32_t x0, int32_t y0, int32_t x1, int32_t y1);
void up_add_transfer(int32_t x, int32_t y, int32_t w, int32_t h);
void rect_add(DirtyRect &r, int32_t x0, int32_t y0, int32_t x1, int32_t y1);
void flush_cpu_upload();
void pack_flush();
void ensure_cpu();
void depth24_upload_policy();
void depth24_mark_scanout_band();
// The GL-side write rule for a rectangle written into the surfaces.
void gl_write_rule(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint8_t kind);
void coh_record(uint8_t kind, int32_t x0, int32_t y0, int32_t x1, int32_t y1);
void present_dirty_rect(int32_t x0, int32_t y0, int32_t x1, int32_t y1);

// ---- Software draws beside GL (gl_backend.cpp) ----
// The software rasteriser draws too: GL is down, the 24-bit display is shown from CPU VRAM, or CPU
// VRAM is the authority (dual or native) while no render pass or generated frame is drawing.
bool sw_rule();

// Runs one software draw, in faithful mode under native authority. CPU-side changes still waiting
// for upload go to GL first: uploaded after the software draw they would carry its pixels into GL
// before GL draws the same primitive (blended twice, or sampled as already drawn).
template <class F> void sw_draw(F &&draw)
{
    flush_cpu_upload();
    if (!g_gl.hd_native_authority) {
        draw();
        return;
    }
    const int32_t saved = sw_faithful_authority();
    sw_set_faithful_authority(1);
    draw();
    sw_set_faithful_authority(saved);
}

// ---- Render thread (gl_rthread.cpp) ----
// True on the render thread.
bool on_render_thread();
// The render-thread guard: while the render thread runs, drains its ring and moves the context (and
// the renderer's VRAM binding) to the calling main thread until the next frame boundary; nothing on
// the render thread, while already held, or with the render thread off. Every public entry point that
// touches GL or renderer state takes it first; reason names the entry point for the report.
void rth_guard(const char *reason);
// Presents while the render thread runs: true when the present was recorded (the caller is done);
// false when the caller presents itself (thread off, on the render thread, context held, or the
// record refused, after the guard). needs_present and vsync_owns are the host's answers now.
bool rth_record_present(uint16_t op, int32_t n, const uint32_t *args, int32_t needs_present, int32_t vsync_owns);
// The native-wide present: true when decided here, with *result the present's answer.
bool rth_record_wide_present(int32_t base, const uint32_t *args, int32_t needs_present, int32_t vsync_owns,
                             int32_t *result);
// The present record the render thread is executing: the overlay set and the host's answers taken
// when it was recorded; null elsewhere.
struct RthPresentView {
    GlOverlaySet set;
    int32_t needs_present;      // a menu or notice was showing: never skip the present
    int32_t vsync_owns_cadence; // driver vsync paced the presents: never skip one
};
const RthPresentView *rth_present_view();
// Main thread: the host's overlay pictures for a w x h drawable now (the present's host table); the
// menus learn the drawable's size here.
void present_collect_overlays(int32_t w, int32_t h, GlOverlaySet *out);
// Swap time spent on the render thread (not part of a frame's measured cost).
void rth_note_swap_ns(uint64_t ns);
// The projected triangle recorded; false when the caller draws it itself.
bool rth_record_projected(const GlProjectedVertex tri[3], uint16_t texpage, uint16_t clut_x, uint16_t clut_y,
                          int32_t raw, int32_t semi, int32_t perspective);
// Recording applies: thread on, caller not on it, context not held.
bool rth_recording();
// Drawing goes into a native-wide target: while recording applies as the recorded commands leave it
// (the main thread's mirror; the live state belongs to the render thread), else the live state.
bool rth_wide_target_current();
// The widescreen layer's display answers as GL code may use them: on the render thread the copies
// recorded with the frame (the layer's state belongs to the main thread), elsewhere the live ones.
int32_t rth_ws_flat_backdrop();
int32_t rth_ws_viewport_width();
int32_t rth_ws_full_composite();
// Render thread: the layer's classification recorded with the drawing record executing now (false
// when none was taken); tagged 0/1, backdrop the layer's 0..3 answer.
bool rth_prim_class(int32_t *tagged, int32_t *backdrop);
// Render thread: the classification of a drawing record (its flags) as rth_prim_class then answers
// it; 0 clears it (frame generation's replay runs recorded commands again).
void rth_set_prim_class(uint16_t flags);
// Render thread: the widescreen layer's three display answers put back (frame generation restores
// the state a replay changed).
void rth_ws_set(const int32_t v[3]);
// Render thread: one recorded drawing or state command (not a present) run as the executor runs it,
// from a payload of the recorded layout (frame generation's replay, with its own positions).
void rth_run_drawing(uint16_t op, const uint32_t *payload);
// A recorded present's payload: the present's own arguments inside it, and the present run as the
// executor runs it (overlays and the host's answers taken from the payload).
const uint32_t *rth_present_args(const uint32_t *payload);
void rth_present_run(const RenderCommand *cmd, const uint32_t *payload);
// The overlay set of a recorded present made the one the swap draws (frame generation shows a held
// present's overlays on its generated frames), and switched off again.
void rth_overlay_from(const uint32_t *payload, uint16_t flags);
void rth_overlay_off();
// The render thread's real-frame measurement paused while a generated frame is built, and resumed.
void rth_measure_pause();
void rth_measure_resume();

// ---- Present thread (gl_ptglue.cpp) ----
// Starts the present thread when it was wished, with its shared context and slot framebuffers; a
// message says why not otherwise (swaps then stay on the render thread).
void pt_begin();
// Stops it (presenting what is queued) and frees the slots; the caller keeps the context current.
void pt_end();
// The swap through the present thread: true when it took the frame.
bool pt_swap_submit();
// The swap interval changed: the present thread applies it before its next swap.
void pt_interval_changed();

// ---- Dynamic resolution (gl_dynres.cpp) ----
// Builds the rescale programs and the 1x copy surface once; false when one fails (tried again later).
bool dyn_resources();
// The step to scale s on the context's owner; 1 done or already there, 0 refused or deferred.
int32_t dyn_apply(int32_t s);
// Draws a rectangle (x, y, w, h in VRAM units) of src (at src_x, src_y in old-scale pixels) into
// fbo at the new scale by nearest sub-pixel.
void dyn_rescale_rect(GLuint src_tex, int32_t src_x, int32_t src_y, int32_t old_scale, GLuint fbo, int32_t x,
                      int32_t y, int32_t w, int32_t h, int32_t new_scale);
// A new context: the ceiling when the feature is on; the context is going: its objects.
void dyn_context_start();
void dyn_context_end();
// After a present: the waiting step, when this thread may use the context.
void dyn_present_tail();
// A buffer swap's duration for the host ledger.
void dyn_note_swap(uint64_t ticks);

// ---- Presents (gl_renderer_present.cpp) ----
// Forgets the present objects and caches (the context that held them is new or gone).
void present_module_reset();
// Nothing may write: a render pass refuses (never while no pass runs).
int pass_refuse_write(const char *name, int32_t x, int32_t y, int32_t w, int32_t h);
// The bezel and the present record (with the post-effect chain) for the blended present.
void present_bezel_at(int32_t W, int32_t H, int32_t x, int32_t y, int32_t w, int32_t h);
void present_record_at(int32_t path, int32_t x, int32_t y, int32_t w, int32_t h, int32_t dx, int32_t dy, int32_t dw,
                       int32_t dh);
// The picture's fit in a W x H drawable at the display aspect (4:3 with force_4_3), as the presents
// fit it.
void present_fit(int32_t W, int32_t H, int32_t force_4_3, int32_t *fw, int32_t *fh);

} // namespace glr

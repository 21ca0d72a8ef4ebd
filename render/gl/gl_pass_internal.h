// gl_pass_internal: what the GL side of render passes shares inside render/gl: the pass state and
// its backups (gl_pass.cpp), the pass generations (gl_pass_gen.cpp), the stereo slots
// (gl_stereo.cpp), and the few places where the drawing, the presents and temporal blending reach
// them. Private to render/gl; the thread that holds the context only.
#pragma once

#include <cstdint>

#include "render/gl/gl_internal.h"
#include "render/passes/render_pass.h"

namespace glr {

// ---- The pass (gl_pass.cpp) ----
// A VRAM area of a capture: origin and size in VRAM pixels, and whether it comes from the
// native-wide surface whose base column is x.
struct PassCaptureArea {
    int32_t x, y, w, h;
    int32_t wide;
};

// The drawing rectangle of the active pass (VRAM pixels, inclusive) intersected into x0..y1; false
// when no pass is active (nothing changed).
bool pass_clip(int32_t *x0, int32_t *y0, int32_t *x1, int32_t *y1);
// The pass or eye being drawn: active, kind (0 pass, 1 eye, 2 local view) and its rectangle.
struct PassActive {
    int32_t active, kind, x, y, w, h;
};
PassActive pass_active_rect();
// Opens a capture: kind 0 pass, 1 stereo eye, 2 local view; 1 begun, 0 refused (the diagnostics
// record names the reason).
int32_t transaction_begin(int32_t x, int32_t y, int32_t w, int32_t h, int32_t open_generation, uint32_t period,
                          int32_t reuse, int32_t kind);
// Puts the renderer back as the begin found it; keep leaves the pass's colour in the
// high-resolution surface (a committed local view).
void transaction_restore_ex(int32_t keep);
// Flushes the batches and the CPU uploads, as the begin and the ends do.
void pass_flush();
// A framebuffer with a colour texture and, when rb_format is not 0, a depth-stencil (or stencil)
// renderbuffer of that format; made on demand, reused while size and formats stay.
struct PassSurface {
    GLuint tex, rb, fbo;
    int32_t w, h;
    GLenum internal, rb_format;
};
// 1 when the surface is complete at w x h (made again when it was not); 0 with its objects gone and
// the diagnostics record holding the framebuffer status and GL errors.
int32_t pass_surface_make(PassSurface &s, int32_t w, int32_t h, GLenum internal, GLenum format, GLenum type,
                          GLenum rb_format);
// Deletes the objects (only forgets them without a context).
void pass_surface_free(PassSurface &s, bool have_context);
// The renderbuffer format of the high-resolution surface (its backups must match it to take its
// stencil).
GLenum pass_hr_rb_format();
// A nearest-filtered blit between two framebuffers with everything that would mask it switched off.
void pass_blit(GLuint read_fb, GLuint draw_fb, int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h,
               GLbitfield mask);
// The buffers of the high-resolution surface a blit carries (colour, stencil and, while it holds
// depth, depth).
GLbitfield pass_hr_mask();
// The native-wide framebuffer whose base column is x; 0 when none.
GLuint pass_wide_fbo_for(int32_t x);
// Counts a GL object made for passes (cost samples taken while it moves are flagged).
void pass_count_allocation();
uint64_t pass_allocations();
// The count when the last transaction began.
uint64_t pass_allocations_at_begin();
RenderPassBeginDiag &pass_begin_diag_record();
// Frees every GL object and buffer of the passes (the context is current when have_context).
void pass_gl_release(bool have_context);

// ---- Generations (gl_pass_gen.cpp) ----
// Copies the capture area of the high-resolution (or native-wide) surface into texture at (0, 0).
void pass_capture_into(GLuint texture, const PassCaptureArea &area);
// 1 when the slot has at least n textures of w x h.
int32_t pass_gen_reserve(int32_t slot, uint32_t n, int32_t w, int32_t h);
// The slot chosen for writing and the one presented.
int32_t pass_gen_write_slot();
// The begin's generation step for kind 0: opens a generation in the write slot (choosing it when
// open_generation) or checks that the open one is this pass's; the refusal reason or null.
const char *pass_gen_begin(int32_t open_generation, uint32_t period, int32_t x, int32_t y, int32_t w, int32_t h,
                           const PassCaptureArea &area, int32_t requested_w, int32_t requested_h);
// The diagnostics' view of the slot the next pass writes.
void pass_gen_note_slot(int32_t open_generation, int32_t kind, RenderPassBeginDiag &diag);
// Adds the committed picture at alpha to the open generation (dropped silently when it cannot).
void pass_gen_add(uint32_t alpha);
// Temporal blending's hand-over: a new guest frame at (origin, path, w, h) chooses the generation to
// promote; a source interval from span_start to span_end promotes it; a present at tick shows its
// images (1) or leaves the present to blending (0).
void pass_gen_on_new_frame(int32_t origin_x, int32_t origin_y, int32_t path, int32_t w, int32_t h);
void pass_gen_on_interval(double span_start, double span_end);
int32_t pass_gen_present(double tick);
void pass_gen_release(bool have_context);

// ---- Stereo (gl_stereo.cpp) ----
// The begin's stereo step: the staging slot remembers the eye rectangle.
void stereo_stage_rect(int32_t x, int32_t y, int32_t w, int32_t h);
// The published pair as the VRAM present shows it: both eyes' textures and sizes and the pair's VRAM
// rectangle; 1 when the present of the displayed area (x, y, w, h) may show it now (fresh, stereo
// presentation on, no pass drawing, the same area at the current scale, stereo available).
struct StereoPresentPair {
    GLuint tex[2];
    int32_t tex_w[2], tex_h[2];
    int32_t x, y, w, h;
};
int32_t stereo_pair_for_present(int32_t x, int32_t y, int32_t w, int32_t h, StereoPresentPair *out);
void stereo_note_present();
void stereo_release(bool have_context);

// ---- What the passes read of the presents and of temporal blending ----
// The presented rectangle's offset from the display origin and its size (w, h 0 when none).
void present_crop(int32_t out[4]);
// The present bookkeeping a pass must leave as it found it: forced presents left, the last present
// rectangle.
void present_pass_state(int32_t out[5]);
void present_pass_state_set(const int32_t in[5]);

struct InterpPassView {
    int32_t enabled, suspended, source, valid, hold, blend_mode;
    double source_hz;
    int32_t w, h, source_path;
};
void interp_pass_view(InterpPassView *out);
// Moves the accumulated present and idle ticks and the intervals begun since the last call out (and
// zeroes them); the present cost average.
void interp_take_plan_accumulators(uint64_t *present_ticks, uint64_t *idle_ticks, int32_t *intervals,
                                   double *present_cost_ema);
// The present schedule: the next slot, the slot spacing and the current span (ticks); 0 when idle.
int32_t interp_schedule_state(double *next_slot, double *spacing, double *span_start, double *span_end);
// 1 with the due slot's tick when a present is due at now (and not later than latest).
int32_t interp_schedule_due(uint64_t now, double latest, uint64_t *tick);
void interp_schedule_consume();
uint64_t interp_now();
uint64_t interp_frequency();

// Dynamic resolution's ledger of pass costs (gl_dynres.cpp).
void dyn_note_pass(uint64_t ticks);

} // namespace glr

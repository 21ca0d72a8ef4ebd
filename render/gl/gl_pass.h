// gl_pass: the OpenGL renderer's half of render passes, stereo eye pairs and local views. It says
// whether a transaction may run, opens a private capture (backups of the pass rectangle in every
// surface, CPU VRAM and the coherency state), journals or refuses VRAM writes outside the rectangle,
// hands the picture to a pass generation or the stereo staging slot, and puts the renderer back,
// optionally proving it by read-back. The passes reach it through gl_renderer_pass_port(). The thread
// that holds the context calls everything here (each entry takes the render-thread guard first).
#pragma once

#include <cstdint>

#include "render/passes/render_pass.h"

// The table render/passes uses (start-up hands it to render_pass_set_gl).
const RenderPassGlPort *gl_renderer_pass_port();

// ---- Availability: 0 may run, 1 not ready, 2 refused, 6 not now ----
int32_t gl_renderer_pass_unavailable();
int32_t gl_renderer_local_view_unavailable();
int32_t gl_renderer_stereo_unavailable();
int32_t gl_renderer_pass_ready();
// Forces refusal (1) or clears it (0) whatever PSX_RENDER_PASS_REFUSE says; returns the new value.
int32_t gl_renderer_pass_force_refuse(int32_t on);

// ---- Transactions ----
int32_t gl_renderer_pass_begin(int32_t x, int32_t y, int32_t w, int32_t h, int32_t open_generation, uint32_t period,
                               int32_t reuse);
int32_t gl_renderer_local_view_begin(int32_t x, int32_t y, int32_t w, int32_t h);
int32_t gl_renderer_stereo_begin(int32_t x, int32_t y, int32_t w, int32_t h, int32_t reuse);
void gl_renderer_pass_end(uint32_t alpha_q16, int32_t commit);
int32_t gl_renderer_local_view_end(int32_t commit);
// 1 when the eye was captured (or when not committing), 0 when a commit failed.
int32_t gl_renderer_stereo_end(int32_t eye, int32_t commit);
void gl_renderer_pass_begin_diag(RenderPassBeginDiag *out);
uint64_t gl_renderer_pass_leaks();
uint64_t gl_renderer_pass_journaled();
// 1 when the last verified restore read back exactly what its begin saw (1 before any).
int32_t gl_renderer_pass_verify_vram();
uint64_t gl_renderer_pass_backups_reused();

// ---- Generations and planning ----
int32_t gl_renderer_pass_plan(uint32_t window, uint32_t lead, int32_t *phases, uint32_t capacity, uint32_t *wanted);
void gl_renderer_pass_plan_diag(RenderPassPlanDiag *out);
void gl_renderer_pass_note_cost(uint64_t ticks);
void gl_renderer_pass_service_presents();
void gl_renderer_pass_diag(RenderPassGlDiag *out);
// Textures of all generation slots; bytes their size (may be null).
uint32_t gl_renderer_pass_image_textures(uint64_t *bytes);
int32_t gl_renderer_pass_set_flip_shown(int32_t on);
// Arms PNG dumps of the next count promoted generations into folder, a relative path inside the debug
// server's output folder (as a client names it). count, or 0 when refused or disarmed (empty folder,
// count <= 0, a name the output folder refuses).
int32_t gl_renderer_pass_dump_arm(const char *folder, int32_t count);

// ---- Stereo ----
void gl_renderer_stereo_stage_reset();
// The staged eye's picture scaled to width x height as RGBA bytes (rows as GL reads them back).
int32_t gl_renderer_stereo_stage_readback(int32_t eye, int32_t width, int32_t height, uint8_t *rgba);
int32_t gl_renderer_stereo_publish(uint64_t pair_id, uint64_t guest_cycle, const int32_t views[2][3]);
void gl_renderer_stereo_reset();
int32_t gl_renderer_stereo_set_presentation(uint32_t mode);
struct RenderStereoDiag {
    uint64_t pair_id, guest_cycle, presents;
    uint32_t valid, staged, mode, width, height;
};
void gl_renderer_stereo_diag(RenderStereoDiag *out);
// Arms PNG dumps of the next pairs (at most 100): the left, right and side-by-side pictures of each,
// into folder inside the debug server's output folder (relative, as a client names it). min(count,
// 100), or 0 when refused or disarmed.
int32_t gl_renderer_stereo_dump_arm(const char *folder, int32_t count);
struct StereoCaptureRecord {
    uint64_t pair_id, guest_cycle;
    uint32_t width, height;
    int32_t view_offset[2][3];
};
int32_t gl_renderer_stereo_capture_records(StereoCaptureRecord *out, int32_t max);

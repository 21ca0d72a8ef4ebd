// render_pass_internal: what the files of render/passes share: the transaction engine's hooks and
// its state accessors (render_pass.cpp), the checkpoint and its guards (render_pass_checkpoint.cpp).
// Private to render/passes; main thread only.
#pragma once

#include <cstdint>

#include "render/passes/render_pass.h"

namespace rpass {

// The tables in force (never null; inert slots answer 0).
const RenderPassHooks &hooks();
const RenderPassGlPort &gl();

// ---- Transaction engine (render_pass.cpp) ----
// 0..6 for class 0 pass, 1 stereo, 2 local view.
int32_t transaction_status(int32_t klass);
// kind -1 pass, -2 local view, 0/1 stereo eye; 1 committed.
int render_transaction(CPUState *ctx, const RenderPassRequest *request, RenderPassDraw draw, void *user, int32_t kind);
RenderPassStats &stats();
// The plan serial and the open-generation state the planner sets.
uint64_t plan_serial_next();
void set_open_generation(int32_t open, uint32_t period);
// A refused device read during a transaction: counts it, records the attempt and leaves the
// callback through the abort point when one is armed (then it does not return).
void device_read_refused(uint32_t addr, uint32_t width);
// The pending-cycle flush of the overlay loader, when installed.
void flush_pending_cycles();
// PSX_RENDER_PASS_VERIFY, read once.
int render_pass_verify_enabled();
// psx_mod_render_pass_frame's remembered blend answer (0 until the first frame).
int32_t &frame_unavailable_state();

// ---- Stereo (render_stereo.cpp) ----
RenderStereoStats &stereo_stats();
void stereo_reset_session();

// ---- Checkpoint (render_pass_checkpoint.cpp) ----
// 1 saved, 0 failed (failure text: "checkpoint_ram", "checkpoint_dma", "checkpoint_gpu").
int checkpoint_save(CPUState *ctx);
const char *checkpoint_failure();
void checkpoint_restore(CPUState *ctx);
uint64_t state_hash(const CPUState *ctx);
int nesting_balanced();
// Differences of the host nesting state from the checkpoint, written into detail (192 bytes); the
// number of items. recorded_defer: the cycle-batch deferral the freeze recorded.
int nesting_describe(int32_t recorded_defer, char *detail);

} // namespace rpass

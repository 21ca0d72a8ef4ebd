// gl_fgen: frame generation's records and driver on the render thread. Private to render/gl: the
// executor (gl_rthread.cpp) hands it every command while frame generation is on and runs its tick,
// the swap lets it keep the real frame and tells it the swap time, and the tests read the captures
// back. Render thread only, except the switches (main thread, under the render-thread guard), the
// frame boundary's pace watch (main thread) and the counters, which are atomic.
#pragma once

#include <cstdint>

#include "render/gl/fg_math.h"

struct RenderCommand;

namespace glr {

// The drawing state a capture began with: semi_en, semi_mode, mask_set, mask_check, the texture
// window (mask x, y, offset x, y), modulation r, g, b, raw, the draw area (x1, y1, x2, y2), the draw
// offset (x, y), native-wide target active, its base, the view (enabled, shift, pad left, right), and
// the widescreen layer's answers (flat backdrop, viewport width, full composite).
struct FgDrawState {
    int32_t v[27];
};

struct FgDisplayBuffer {
    int32_t x, y, w, h; // VRAM pixels
};

// One real frame's capture: the drawing commands (8-byte header op, flags, payload length; payload
// padded to 4 bytes) with their offsets, and, once complete, the primitive list built from its raw
// records.
struct FgCapture {
    uint8_t *log;
    uint64_t log_used, log_cap;
    uint32_t *offsets;
    uint32_t count, offsets_cap;
    FgPrimList prims;
    int32_t *prim_of; // per command: its primitive in prims, -1 none
    uint32_t prim_of_cap;
    FgDrawState state;
    int32_t valid, wide;
    FgDisplayBuffer rect;
    int32_t wide_w, wide_off, scale, filter, force_43;
};

// Left by every recorded triangle for matching between frames.
struct FgRawPrim {
    uint32_t command, key;
    uint32_t src[3];
    float x[3], y[3];
    float view[9];
    float depth_scale[3];
    int32_t area[4];
};

// The projected-source note the GPU core sends ahead of a precise triangle (render command 38).
struct FgSourcePrim {
    uint32_t ids[3];
    int32_t screen[6]; // x0, y0, x1, y1, x2, y2
    int32_t view[9];
    uint32_t dist[3];
};
static_assert(sizeof(FgSourcePrim) == 84, "the source note's payload");

constexpr uint16_t kFgOpSource = 38;

// ---- Executor hooks (render thread) ----
bool fg_on();
// Every command before the executor runs it (frame-timing marks excepted).
void fg_capture_hook(uint16_t op, uint16_t flags, uint32_t len, const uint32_t *payload);
// A present command (31 VRAM, 32 native-wide) with its whole payload; stale: the executor would drop
// it (two or more frames behind, the last one not dropped). True when it was consumed (held back for a
// generation cycle, or standing in a cycle's place); the executor then skips it.
bool fg_present_hook(const RenderCommand *cmd, const uint32_t *payload, bool stale);
// Completes the capture being recorded and starts the next in a free slot.
void fg_rotate();

// ---- The held real frame and the generation surfaces ----
// Called by the swap: while frame generation holds the real frame back, the finished window picture
// is copied into the held frame instead of being shown; true when it was (the swap is then skipped).
bool fg_keep_real(int32_t w, int32_t h);
// Between these the swap keeps the real frame (the hold of a generation cycle): begin clears the kept
// flag, end stops keeping.
void fg_hold_begin();
void fg_hold_end();
// Shows the held real frame (when one is kept) and ends the cycle.
void fg_present_real();
// Generation surfaces shaped like the high-resolution surface (and, wide, a native-wide one); 0 when
// they cannot be made.
int fg_surfaces_ensure(int wide);
void fg_surface_warm(uint32_t fbo);
void fg_blit2(uint32_t src, uint32_t dst, int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h);
// Trips the breaker (set up for the method in force) and lowers the ceiling below the count in use.
double fg_trip(const char *reason);
// Deletes the generation surfaces and the held real frame (context current).
void fg_free_gl();
// The renderer shuts down: captures, counters and GL names back to their initial values (the switch
// and the method stay).
void fg_module_reset();
// The render thread gives the context to another thread: a running cycle ends with its real frame
// and the captures so far become untrustworthy.
void fg_context_release();
// Every capture invalid, no flip seen, the current slot begun afresh (a running cycle is left alone).
void fg_capture_reset();
// The render thread's timed callback (RenderThreadConfig::tick): the next deadline, 0 none.
uint64_t fg_tick_cb(void *user, uint64_t now_ns);
// A buffer swap on the render thread took ns (the cost of showing a frame).
void fg_note_swap_ns(uint64_t ns);
// The executor measured a real frame: CPU ns and, when the GPU timer answered, GPU ns.
void fg_note_real_cost(uint64_t cpu_ns, uint64_t gpu_ns, bool has_gpu);
// Main thread, at every frame boundary while the render thread runs: the guest's pace watch.
void fg_frame_boundary();
// Main thread, after every frame boundary: with PSX_FRAME_GEN_STEP=1 (read when frame generation is
// switched) the render thread's clock is driven by the guest's frames: it moves one guest frame at each
// boundary, stopping at every tick due before (the caller waits for each), so that what frame generation
// makes does not depend on how fast or busy the machine is (tests of the real program).
void fg_step_clock();
// Costs to plan with in place of measured ones (ns; tests, so that the budget does not depend on how
// fast the machine draws): the real frame's, a generated frame's and a swap's. While they are in force
// the GPU's timer is not asked. Null measures again. Either thread.
struct FgFixedCosts {
    uint64_t real_ns, gen_ns, swap_ns;
};
void fg_fix_costs(const FgFixedCosts *costs);
// True while fixed costs are in force (fills *out when given).
bool fg_costs_fixed(FgFixedCosts *out = nullptr);
// A generated frame is being swapped (the screenshots tag it), and the flips seen so far.
int fg_presenting();
uint64_t fg_flip_count();

// ---- What the tests read back (render thread parked) ----
struct FgIndices {
    int32_t cur, older, newer, pa, pb, cur_buf, nbuf;
    int32_t partial, broken, have_last, flip_vb, pending;
    uint64_t flips, dups, flushed, real_presents;
    uint32_t src_seen, nraw;
    int32_t real_kept, real_w, real_h;
    uint32_t trip_late, trip_bp;
    uint64_t generated;
    int32_t k, n;         // the running cycle's next frame and planned count
    double last_phase;    // phase of the last generated frame (0 older real frame .. 1 newer)
    int32_t src_older;    // the cycle replays the older capture
};
const FgCapture *fg_capture(int32_t slot);
void fg_indices(FgIndices *out);
const FgDisplayBuffer *fg_display_buffers();
const FgBreaker *fg_breaker();
const FgCeiling *fg_ceiling();
const FgCamFit *fg_fit();
uint32_t fg_surface_fbo(int wide);

} // namespace glr

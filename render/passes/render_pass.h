// render_pass: mod render passes. A transaction checkpoints the whole guest machine, runs a mod's
// draw callback, which re-runs a span of the game's own rendering code with guest time frozen under a
// cycle watchdog while the GL renderer captures the drawing privately, and puts the guest back
// exactly as it was: in-between frames (passes), local views and stereo eye pairs. Also the pass
// planner and its cost model, the VRAM write policy and journal the GL side uses, and the guards the
// guest bus consults while a pass runs. Owns the statistics, the checkpoint buffers and the stereo
// pair state. Main thread only.
#pragma once

#include <cstdint>

#include "runtime/core/machine.h"

// ---- Records ---------------------------------------------------------------------------------------

// What a mod asks for. param: a pass's blend position alpha_q16 (1..65535, the Q16 fraction of the way
// from the previous to the next real frame); handed to the callback unchanged for the other kinds.
// The rectangle is in VRAM pixels; w and h must not be 0.
struct RenderPassRequest {
    uint32_t struct_size; // at least 16
    uint32_t param;
    uint16_t x, y, w, h;
};
static_assert(sizeof(RenderPassRequest) == 16, "render pass request layout");

// The mod's drawing: runs guest code (psx_mod_run_guest_span) and returns non-zero to keep the picture.
using RenderPassDraw = int (*)(CPUState *ctx, void *user, uint32_t param);
// One eye of a stereo pair: eye 0 left, 1 right.
using RenderStereoDraw = int (*)(CPUState *ctx, void *user, int eye);

// The camera pose a pass may add on top of the guest's camera (the GTE's render pose, 76 bytes).
struct RenderPassPose {
    uint32_t struct_size;   // at least 76
    int32_t rotation[9];    // row by row, Q12 (4096 = 1.0), each -4096..4096
    int32_t translation[3]; // guest units, each -65536..65536
    uint32_t mode;          // 0 view only, 1 with the projection below
    uint32_t flags;         // at most 0xFFFF
    int32_t focal_x, focal_y;   // Q16 pixels, both positive in mode 1
    int32_t centre_x, centre_y; // Q16 pixels
};
static_assert(sizeof(RenderPassPose) == 76, "render pose layout");

// The GL begin's diagnostics (cleared at every begin).
struct RenderPassBeginDiag {
    const char *reason;   // refusal reason, null when the begin succeeded
    const char *resource; // the GL object being made when GL failed
    uint32_t status;      // the availability answer at the begin
    uint32_t fbo_status;
    uint32_t gl_error_before, gl_error;
    int32_t active, open_gen, generation, valid, promoted;
    int32_t hr_scale, out_scale, source_path, wide;
    int32_t requested_w, requested_h, capture_w, capture_h;
    int32_t generation_rect[4];
};

// One attempt, rebuilt by every transaction; its copy in RenderPassStats is the last failure.
struct RenderPassAttempt {
    const char *reason; // constant text; null when the attempt has not failed
    uint64_t attempt;
    uint64_t plan;
    uint64_t guest_cycle;
    uint32_t status;
    uint32_t alpha_q16;
    uint32_t struct_size;
    uint16_t x, y, w, h;
    RenderPassBeginDiag gl;
};

struct RenderPassStats {
    uint64_t plans, planned, wanted, refused;
    uint64_t pass_attempts, argument_refused, status_refused, begin_refused, checkpoint_refused;
    RenderPassAttempt last_failure;
    uint64_t passes, local_views, local_attempts;
    uint64_t aborted, discarded, watchdog, vram_leaks, device_reads;
    uint32_t last_device_read, last_device_read_width;
    uint64_t nesting_repairs;
    char last_abort_detail[192];
    uint64_t verify_checks, verify_mismatch;
    uint64_t spans, span_failures;
    uint64_t dropped[6]; // guest stores a pass dropped: spu, cd, timer, dma, gpu, other
    double last_pass_ms, avg_pass_ms, avg_begin_ms, avg_guest_ms, avg_end_ms, avg_restore_ms;
    uint64_t guest_cycles_last;
    int32_t disabled;       // 1 once passes are off for the rest of the run
    int32_t watchdog_fired; // the watchdog expired in the open transaction
};

// Transaction status codes, shared by every entry point: 0 may run, 1 GL not ready, 2 refused by the
// renderer, 3 disabled after faults, 4 blocked by the game state, 5 fast-forward or shed, 6 busy.
enum : int32_t {
    kPassMayRun = 0, kPassGlNotReady = 1, kPassRefused = 2, kPassDisabled = 3, kPassBlocked = 4, kPassShed = 5,
    kPassBusy = 6,
};

// ---- What the passes need of the layers above --------------------------------------------------------

// The GPU's register checkpoint, the GTE's render pose, view offset and precision checkpoints, the
// widescreen layer's local-view scope, the host's fast-forward and the presentation setters mods call.
// Start-up fills it (app/machine.cpp); until then every slot is inert (nothing saved, 0 answers).
struct RenderPassHooks {
    int32_t (*gpu_checkpoint_save)();
    void (*gpu_checkpoint_restore)();
    uint64_t (*gpu_state_hash)();
    void (*pose_get)(RenderPassPose *out);
    void (*pose_set)(const RenderPassPose *pose);
    void (*view_get)(int32_t out[3]);
    void (*view_set)(const int32_t view[3]);
    void (*precision_checkpoint_begin)();
    void (*precision_checkpoint_rollback)();
    void (*local_view_scope)(int32_t inside);
    int32_t (*fast_forward)();
    int (*set_frame_interpolation)(uint32_t rate);
    int (*set_frame_interpolation_blend)(uint32_t blend);
    int (*set_frame_interpolation_source)(uint32_t source);
    // A mod's option value as text (at most size - 1 characters); 0 when it has none.
    int (*option_value)(const char *mod, const char *feature, const char *option, char *out, uint32_t size);
};
// Copies the table; null restores the inert one, a null slot keeps its inert answer.
void render_pass_set_hooks(const RenderPassHooks *hooks);

// The GL renderer's half of a transaction (render/gl fills it: gl_renderer_pass_port). Inert: GL is
// never ready, so every transaction answers status 1.
struct RenderPassGlPort {
    uint64_t (*perf_ticks)();
    uint64_t (*perf_frequency)();
    int32_t (*pass_unavailable)();       // 0, 1 not ready, 2 refused, 6 not now
    int32_t (*stereo_unavailable)();     // 0, 1 or 2
    int32_t (*local_view_unavailable)(); // 0, 1 or 2
    int32_t (*pass_begin)(int32_t x, int32_t y, int32_t w, int32_t h, int32_t open_generation, uint32_t period,
                          int32_t reuse);
    int32_t (*local_view_begin)(int32_t x, int32_t y, int32_t w, int32_t h);
    int32_t (*stereo_begin)(int32_t x, int32_t y, int32_t w, int32_t h, int32_t reuse);
    void (*pass_end)(uint32_t alpha_q16, int32_t commit);
    int32_t (*local_view_end)(int32_t commit);
    int32_t (*stereo_end)(int32_t eye, int32_t commit);
    void (*begin_diag)(RenderPassBeginDiag *out);
    uint64_t (*leaks)();        // VRAM writes refused outside the pass rectangle since the start
    int32_t (*verify_vram)();   // 1 when the last restore read back what the begin saw
    void (*note_cost)(uint64_t ticks);
    void (*service_presents)();
    int32_t (*plan)(uint32_t window, uint32_t lead, int32_t *phases, uint32_t capacity, uint32_t *wanted);
    int32_t (*set_flip_shown)(int32_t on);
    void (*stereo_reset)();
    void (*stereo_stage_reset)();
    int32_t (*stereo_stage_readback)(int32_t eye, int32_t width, int32_t height, uint8_t *rgba);
    int32_t (*stereo_publish)(uint64_t pair_id, uint64_t guest_cycle, const int32_t views[2][3]);
    int32_t (*stereo_set_presentation)(uint32_t mode);
};
void render_pass_set_gl(const RenderPassGlPort *port);

// ---- Mod-facing transactions -----------------------------------------------------------------------

// An in-between frame at request->param: 1 when committed.
int psx_mod_render_pass(CPUState *ctx, const RenderPassRequest *request, RenderPassDraw draw, void *user);
// A second camera view (netplay split view; netplay is compiled out, so this answers status 4).
int psx_mod_render_local_view(CPUState *ctx, const RenderPassRequest *request, RenderPassDraw draw, void *user);
int32_t psx_mod_render_pass_status();
int32_t psx_mod_render_local_view_status();
// 1 while a local-view callback runs.
int psx_mod_local_view_scope();
// Allows passes while netplay runs (non-zero) or not; returns 1.
int psx_mod_set_render_pass_netplay(int allow);
int render_pass_netplay_enabled();
// 0 or 1: whether pass generations belong to the frame whose display origin moved; 0 for others.
int psx_mod_set_render_pass_flip(uint32_t on);
// Inside a transaction only: runs guest code from start to stop on the interpreter (at most 1,000,000
// instructions); 1 when it reached stop.
int psx_mod_run_guest_span(CPUState *ctx, uint32_t start, uint32_t stop);
// Inside a transaction only: installs a validated pose (1), or refuses it (0).
int psx_mod_render_view(const RenderPassPose *pose);
int psx_mod_render_view_offset(int32_t x, int32_t y, int32_t flags);

// The planner: up to capacity Q16 phases of a window of window source frames (1..8) that begins lead
// frames (0..8) after the current one; 0 when none. Opens a new generation for the next pass.
int psx_mod_render_pass_plan(uint32_t window, uint32_t lead, int32_t *phases, uint32_t capacity);
struct RenderPassFrameRequest {
    uint32_t struct_size; // at least 20
    uint32_t window, lead;
    uint16_t x, y, w, h;
};
// Plans and runs the passes of one frame; the number committed.
int psx_mod_render_pass_frame(CPUState *ctx, const RenderPassFrameRequest *request, RenderPassDraw draw, void *user);
// Switches presentation to passes fed from the guest's flips; option's value the rate ("display" or
// digits). 0 when a setter refused.
int psx_mod_activate_render_pass_rate(const char *mod, const char *feature, const char *option, uint32_t flip);

// ---- Stereo eye pairs ---------------------------------------------------------------------------------

struct RenderStereoStats {
    uint64_t attempts, pairs, refused, failed, shed;
    uint64_t last_pair_id, last_guest_cycle;
    uint64_t eye_cycles[2];
    uint64_t eye_hashes[2];
    int32_t eye_view[2][3];
    double last_pair_ms, avg_pair_ms;
    int32_t last_eye;
    const char *last_failure;
    uint64_t last_failed_attempt;
    uint64_t retained_pair_id;
    int32_t last_failed_eye;
    const char *last_failed_reason;
};
// Both eyes of request's rectangle (param: frames per pair, 1..8) from the identical guest state; 1
// when the pair was published.
int psx_mod_render_stereo(CPUState *ctx, const RenderPassRequest *request, RenderStereoDraw draw, void *user);
// One pass captured into rgba (w x h x 4 bytes, rows as GL reads them back): 1 when written.
int psx_mod_render_capture_rgba(CPUState *ctx, const RenderPassRequest *request, RenderPassDraw draw, void *user,
                                uint8_t *rgba, uint64_t size);
int32_t psx_mod_render_stereo_status();
int psx_mod_set_stereo_presentation(uint32_t mode);
void render_stereo_get_stats(RenderStereoStats *out);
// 1 when the pair taken at pair_cycle is still fresh at now (at most 24 frames old).
int render_pass_stereo_pair_fresh(uint64_t pair_cycle, uint64_t now, uint64_t vblank_cycles);

// ---- Statistics and session ----------------------------------------------------------------------------
void render_pass_get_stats(RenderPassStats *out);
// Start-up: clears every session record (statistics, permissions, the stereo pair state).
void render_pass_reset_session();
// 1 while a transaction is open.
int render_pass_transaction_open();

// ---- The guest bus's guards (also reached through render_pass_machine_port) --------------------------
struct PsxRenderPassPort;
const PsxRenderPassPort *render_pass_machine_port();
// 1 unless a pass is active and addr is an SIO, CD-ROM, MDEC or SPU register. A refused read inside a
// transaction's callback aborts the transaction (it does not return then).
int render_pass_mmio_read_allowed(uint32_t addr, uint32_t size);
// One guest store during a pass: -1 = performed, else the refusal class (0 SPU, 1 CD-ROM,
// 2 root counters, 3 other DMA registers, 4 GPU port misuse, 5 anything else).
int32_t render_pass_store_to(RenderPassStoreTarget *target, uint32_t addr, uint32_t value, uint32_t size);
// The same classification for one I/O store (steps of the store path after RAM and scratchpad).
int32_t render_pass_mmio_class(uint32_t addr, uint32_t value, uint32_t size);

// ---- Pass planning (pure functions) -------------------------------------------------------------------

// Ticks of the host performance counter unless stated.
struct RenderPassPlanInput {
    double next_present, present_interval, window_start, window_length;
    double pass_cost; // one pass; 0 = unknown
    double budget;    // for passes; negative = unlimited
    uint32_t max_phases;
};
// Up to min(max_phases, 16) Q16 phases of the window, spread evenly over the present slots it holds
// when fewer are affordable; candidates (may be null) gets the number of slots found.
int32_t render_pass_plan_phases(const RenderPassPlanInput *in, int32_t *phases, uint32_t *candidates);
double render_pass_budget(double spare, double prior, double window, double share);
// Learns the cost of one pass: the median of three samples, then a 0.75/0.25 moving average; re-warms
// after rewarm_period plans without a sample, waiting longer each time the cost did not fall.
struct RenderPassCostModel {
    double estimate;
    double samples[3];
    uint32_t count;              // accepted samples, 3 = warm
    uint32_t skipped;            // flagged samples skipped in a row
    uint32_t plans_since_sample;
    uint32_t rewarm_period;      // 0 means 30
    double estimate_before_rewarm;
};
void render_pass_cost_add(RenderPassCostModel *model, double sample, int flagged);
double render_pass_cost_estimate(const RenderPassCostModel *model);
int render_pass_cost_note_plan(RenderPassCostModel *model);
double render_pass_ema(double old, double sample);
// The two images around position (in source frames) among count ascending Q16 phases: 1 with lo, hi
// and the fraction between them (snapped within 1/256), 0 when refused.
int render_pass_select(const uint32_t *phases, uint32_t count, double position, uint32_t *lo, uint32_t *hi,
                       double *fraction);
int render_pass_gen_select(const uint32_t *phases, uint32_t count, double position, uint32_t *lo, uint32_t *hi,
                           double *fraction);
int render_pass_gen_select_mode(const uint32_t *phases, uint32_t count, double position, int hold, uint32_t *lo,
                                uint32_t *hi, double *fraction);
int32_t render_pass_generation_oldest(uint32_t mask, const uint64_t *stamps, uint32_t count);
int32_t render_pass_generation_write(int32_t current, uint32_t mask, const uint64_t *stamps, uint32_t count);
int render_pass_gen_flip_matches(uint32_t flip_shown, int32_t gx, int32_t gy, int32_t gpath, int32_t gw, int32_t gh,
                                 int32_t fx, int32_t fy, int32_t fpath, int32_t fw, int32_t fh);
// Generation images allowed for a capture of w x h: 17, or what three slots hold within 256 MiB.
uint32_t render_pass_image_limit(int64_t w, int64_t h);

// The GL planner's last plan.
struct RenderPassPlanDiag {
    uint64_t plans, frame, zero_credit_refusals;
    double idle_ms, present_ms, prior_pass_ms, present_reserve_ms, spare_ms, frame_ms, cost_ms, budget_ms;
    uint32_t wanted, planned;
};
// The GL side's generation counters.
struct RenderPassGlDiag {
    uint64_t promotions, pass_presents, blended_presents, expired, unmatched_flips, early_presents, cost_us,
        frame_images, late_presents, cost_rewarms;
};
// PSX_RENDER_PASS_BUDGET as a share 0.05..1 (0.8 when unset or out of range); read once.
double render_pass_budget_share();

// ---- VRAM write policy and journal (the GL side's CPU half) -----------------------------------------

constexpr int32_t kPassJournalEntries = 64;
struct RenderPassJournal {
    int32_t count;
    int32_t x[kPassJournalEntries], y[kPassJournalEntries], w[kPassJournalEntries], h[kPassJournalEntries];
    uint16_t *rows[kPassJournalEntries]; // the rectangle's CPU VRAM words, row by row
    uint64_t capacity[kPassJournalEntries]; // in halfwords; grown, never shrunk
};
// A write (x, y, w, h, clipped in place to VRAM) during a pass at (px, py, pw, ph): 0 inside or
// empty, 1 journal it (the 63rd entry widens to all VRAM), 2 refuse.
int32_t render_pass_vram_policy(const RenderPassJournal *journal, int32_t px, int32_t py, int32_t pw, int32_t ph,
                                int32_t vram_w, int32_t vram_h, int32_t journal_allowed, int32_t *x, int32_t *y,
                                int32_t *w, int32_t *h);
// Backs up the rectangle's CPU words; the entry's index, or -1 (empty, full, out of memory).
int32_t render_pass_journal_add(RenderPassJournal *journal, const uint16_t *vram, int32_t stride, int32_t x, int32_t y,
                                int32_t w, int32_t h);
// Writes every entry back, newest first, and empties the journal.
void render_pass_journal_rollback(RenderPassJournal *journal, uint16_t *vram, int32_t stride);
void render_pass_journal_free(RenderPassJournal *journal);

// 1 when PSX_RENDER_PASS_VERIFY is set, not empty and not starting with '0'; read once.
int render_pass_verify_on();
// FNV-1a over 64-bit words with the program's basis and prime: floor(n / 8) little-endian words, then
// the remaining bytes one by one.
uint64_t render_pass_fnv_words(uint64_t h, const void *bytes, uint64_t n);
constexpr uint64_t kPassFnvBasis = 0x14650fb0739d0383ull;

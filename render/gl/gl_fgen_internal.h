// gl_fgen_internal: the frame-generation driver's one state record and the routines its files share:
// the captures and the present hook (gl_fgen.cpp), the generated-frame tick with replay and
// composition (gl_fgen_tick.cpp), reprojection (gl_fgen_reproject.cpp) and the settings and status
// report (gl_fgen_report.cpp). Private to render/gl. The render thread owns the record; the main
// thread writes only the switches, rates and holds (atomics) and reads the counters (atomics) and the
// published copies (under pub_lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "render/gl/gl_fgen.h"
#include "render/gl/gl_internal.h"

namespace glr {

constexpr int32_t kFgSlots = 4;

// What the status report reads of the render thread's records, copied whenever they change.
struct FgPublished {
    FgBreaker brk;
    int32_t brk_init;
    FgCostModel cost;
    int32_t cost_init;
    FgCeiling ceil;
    int32_t ceil_init;
    uint32_t prims, views, pairs0, inliers0;
    uint32_t place_camera, place_object, place_neighbour, place_unchanged, clamped, guessed;
    int32_t verdict_ok;
    double w0, shift0; // the first view's rotation scalar and translation length
    char noplan_why[96];
    char reject_why[64];
};

struct FgDriver {
    // ---- Switches, rates and holds (main thread writes, render thread takes at the next command) ----
    std::atomic<int32_t> on{0};
    std::atomic<int32_t> force{0};
    std::atomic<int32_t> reproject{0}; // method: 1 reprojection, 0 replay
    std::atomic<double> guest_hz{59.94};
    std::atomic<double> refresh_hz{0.0};
    std::atomic<uint64_t> hold_until{0};
    std::atomic<const char *> hold_reason{nullptr};
    std::atomic<const char *> hold_why{nullptr};
    std::atomic<int32_t> late{0}; // the frame boundary saw a late guest frame
    std::atomic<int32_t> step{0}; // PSX_FRAME_GEN_STEP: the guest's frames drive the clock
    uint64_t step_t = 0;          // the driven time of the last boundary (main thread)
    std::atomic<int32_t> costs_fixed{0};
    std::atomic<uint64_t> fixed_real{0}, fixed_gen{0}, fixed_swap{0};
    FgPace pace{};                // the frame boundary's (main thread)

    // ---- Captures ----
    FgCapture l[kFgSlots] = {};
    int32_t cur = 2, newer = 1, older = 0, pa = -1, pb = -1;
    FgRawPrim *raw = nullptr;
    uint32_t nraw = 0, rawcap = 0;
    FgSourcePrim src{};
    int32_t src_valid = 0;
    std::atomic<uint32_t> src_seen{0};
    int32_t pc_valid = 0;
    int32_t pc[6] = {};
    FgDisplayBuffer buf[4] = {};
    int32_t nbuf = 0, cur_buf = -1;
    int32_t partial = 0;
    std::atomic<int32_t> broken{0};

    // ---- Flips ----
    int32_t have_last = 0, last_dx = 0, last_dy = 0, vblanks = 0;
    std::atomic<int32_t> flip_vb{1};

    // ---- The generation cycle ----
    int32_t pending = 0, k = 0, n = 0, src_older = 0;
    std::atomic<int32_t> last_n{0}, last_slots{0};
    uint64_t t0 = 0, due = 0, step_ns = 0, flip_ns = 0, last_gen_ns = 0;
    uint64_t bp_seen = 0, bp_ns_seen = 0;
    double fit_s = 0.0;
    FgCamFit fit{};
    FgVertexNote *verts = nullptr;
    uint32_t verts_cap = 0; // primitives
    float *px = nullptr, *py = nullptr;
    uint32_t px_cap = 0, py_cap = 0; // primitives
    float margin[4][4] = {};
    double last_phase = 0.0; // of the last generated frame, for the tests and the shots

    // ---- The held real frame ----
    GLuint real_fbo = 0, real_tex = 0;
    int32_t real_w = 0, real_h = 0, real_kept = 0, capture_real = 0;
    uint8_t *real_p = nullptr;    // the held present's payload (overlay images included)
    uint64_t real_cap = 0, real_len = 0;
    uint16_t real_flags = 0;

    // ---- Generation surfaces ----
    GLuint hr_fbo = 0, hr_tex = 0, hr_rb = 0;
    int32_t hr_S = 0;
    GLuint w_fbo = 0, w_tex = 0, w_rb = 0;
    int32_t w_S = 0, w_w = 0;

    // ---- Reprojection source copies (two ping-pong slots) ----
    GLuint ls_fbo[2] = {}, ls_tex[2] = {};
    int32_t ls_w[2] = {}, ls_h[2] = {}, ls_S[2] = {}, ls_li[2] = {-1, -1}, ls_new = 0;

    // ---- Flags around one generated frame ----
    int32_t replay_objects_only = 0, reprojected_now = 0;
    std::atomic<int32_t> presenting{0};

    // ---- GPU cost queries of generated frames ----
    GLuint q[4] = {};
    uint64_t q_cpu[4] = {};
    uint32_t qh = 0, qt = 0;
    int32_t qok = -1;

    // ---- Health ----
    FgBreaker brk{};
    int32_t brk_init = 0; // method + 1 the breaker was set up for, 0 none
    FgCostModel cost{};
    int32_t cost_init = 0;
    FgCeiling ceil{};
    int32_t ceil_init = 0;

    // ---- Counters (the status report reads them from the main thread) ----
    std::atomic<uint64_t> generated{0}, real_presents{0}, flips{0}, dups{0}, flushed{0}, skipped_plan{0};
    std::atomic<uint64_t> np_brk{0}, np_stale{0}, np_held{0}, np_room{0};
    std::atomic<uint64_t> end_ahead{0}, end_bp{0}, end_phase{0}, ignored_late{0}, ignored_bp{0}, rejected{0};
    std::atomic<uint32_t> trip_late{0}, trip_bp{0}, trip_behind{0};
    std::atomic<double> last_match_ms{0}, gen_cpu_ms{0}, gen_gpu_ms{0}, cost_ema_pub{0};
    std::atomic<uint32_t> gen_cost_seq{0};
    std::atomic<uint64_t> gen_measured{0}, gen_cost_ns{0};
    std::atomic<double> real_ema{0}, real_gpu_ema{0}, swap_ema{0}; // seconds
    std::atomic<int32_t> real_cold{0}; // real-frame samples still to ignore (a cold start)
    uint64_t swap_total_ns = 0; // render thread's swaps, summed

    std::mutex pub_lock;
    FgPublished pub{};
};

FgDriver &fg_driver();

// ---- Shared by the driver's files (render thread) ----
// The drawing state now, as a capture begins with it.
void fg_snapshot_state(FgDrawState &s);
// Puts the drawing state back (fg_state_apply of the composition step): the 27 values, the
// native-wide target given, the per-triangle notes cleared.
void fg_state_apply(const FgDrawState &s, GLuint wide_target);
// Copies the health records and the fit summary for the status report.
void fg_publish();
// The cost model and the ceiling made on first use (the cost model's clamp follows the method).
FgCostModel &fg_cost_model();
FgCeiling &fg_ceiling_record();
// The generated-frame tick (gl_fgen_tick.cpp): the render thread's timed callback and the present
// hook's first call; the next deadline, 0 when no cycle runs.
uint64_t fg_tick(uint64_t now);
// Replay of a recorded frame at phase into what the surfaces' names point at (full, or objects-only
// while replay_objects_only is set), and the composition of the generation surface into the window.
void fg_replay(const FgCapture *other, const FgCapture &src, double phase, GLuint wide_fbo);
void fg_compose(const FgCapture &c, GLuint wide_fbo, GLuint wide_tex, int32_t filter, int32_t force_43);
// Reprojection (gl_fgen_reproject.cpp).
int rp_resources();
int fg_reproject(const FgCapture &src, const FgCapture *older, double phase, GLuint target, int32_t x, int32_t y,
                 int32_t w, int32_t rows, float xoff, int32_t S);
int rp_is_car(const FgPrimList &list, uint32_t prim);
void rp_free();
// Forgets the reprojection resources' GL names (the context went away) and frees its arrays.
void rp_module_reset();
struct RpStats {
    double t_z_ms, t_w_ms;
    uint32_t zn;
    uint64_t frames, fallback;
};
void rp_stats(RpStats *out);
// Per source primitive 1 for a moving HUD element (the depth grid's build), and how many there are.
const uint8_t *rp_needle(uint32_t *count);

} // namespace glr

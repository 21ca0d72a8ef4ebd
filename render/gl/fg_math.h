// fg_math: the mathematics and bookkeeping of frame generation, free of OpenGL: the primitive lists
// of a captured frame, the robust per-view camera fit between two of them (fg_fit.cpp), vertex
// placement at an in-between time with HUD matching (fg_place.cpp), and the pacing and health
// controllers (fg_pace.cpp). Everything works only on the records passed in; the render thread's
// driver (gl_fgen.cpp) owns the records. Not thread-safe per record; no file-static state.
#pragma once

#include <cstdint>

// ---- Primitive lists ----

// One recorded triangle whose drawing area overlaps the capture's display rectangle. Screen
// positions are native pixels relative to the display origin; pos is view space (z = depth); h the
// projection distance (screen = h x view / z, up to the screen centre). src 0: vertex not traced.
struct FgPrim {
    uint32_t cmd;  // index of the drawing command in the capture's command log
    uint32_t key;  // content key over the relative drawing area: the same primitive across captures
    uint32_t view; // view identity: hash of the drawing area relative to the display
    float area[4]; // drawing area relative to the display origin (left, top, right, bottom)
    uint32_t src[3];
    float sx[3], sy[3];
    float pos[9]; // x, y, z per vertex
    float h[3];
};

struct FgPrimList {
    FgPrim *items;
    uint32_t count, capacity;
};

// Count 0, storage kept.
void fg_prims_reset(FgPrimList *list);
void fg_prims_free(FgPrimList *list);
// Appends a copy (capacity 1024 first, then doubled); 0 when growing fails, the list unchanged.
int fg_prims_add(FgPrimList *list, const FgPrim *prim);
// FNV-1a-32 from seed over n words taken byte by byte, low byte first.
uint32_t fg_hash(uint32_t seed, const uint32_t *words, uint32_t n);
constexpr uint32_t kFgHashBasis = 0x811C9DC5u;

// ---- Camera fit ----

struct FgCamParams {
    int32_t iterations;    // random three-pair draws of the robust search
    float tolerance_px;    // inlier tolerance, screen pixels
    float inlier_share;    // minimum share of the pairs that must be inliers
    uint32_t min_pairs;    // minimum pairs and inliers; a failing view this large fails the fit
    float max_turn;        // largest rotation (full angle, radians)
    float max_move;        // largest translation as a multiple of the view's median depth
    float mover_tolerance; // outliers that moved less than this x depth + 1 are moving objects
    uint32_t partial_ok;   // a fit in which some view succeeded counts as a success
    int32_t method;        // copied into the fit (placement reads it)
};

struct FgCamView {
    uint32_t view, points, pairs, inliers, ok;
    float rect[4];
    double rotation[4];    // unit quaternion w, x, y, z, w >= 0: b = R a + translation
    double translation[3];
    const char *reason;    // static text, null while the view stands
};

struct FgCamFit {
    int32_t ok, method;
    const char *reason; // static text of the first relevant failure, null none
    uint32_t views, prims;
    uint32_t place_camera, place_object, place_neighbour, place_unchanged;
    uint32_t clamped, guessed; // written by placement
    FgCamView view[4];
};

// How a vertex of the second list moves: 0 unchanged, 1 camera, 2 object, 3 neighbour.
struct FgVertexNote {
    uint8_t state, view, paired; // view 0xFF none
    float prev[3];               // first-list position of an object vertex
};
static_assert(sizeof(FgVertexNote) == 16, "three notes take 48 bytes a primitive");

// A traced point of one view (the fit's working record, public for its tests).
struct FgPoint {
    uint32_t src;
    float x, y, z, h;
};

void fg_cam_defaults(FgCamParams *params);
// Fits per view the rigid motion carrying a's traced vertices onto b's and notes how every vertex of b
// moves (notes: 3 x b->count, caller-owned). 1 on success (also partial), 0 with fit->reason set.
int fg_cam_fit(const FgPrimList *a, const FgPrimList *b, const FgCamParams *params, FgCamFit *fit,
               FgVertexNote *notes);
// The traced points of one view, sorted by identity, x, y, z and de-duplicated; out holds
// 3 x count + 1 points. Returns the number kept.
uint32_t fg_gather(const FgPrimList *list, uint32_t view, FgPoint *out);
// Least-squares rigid motion over the n chosen pairs (n >= 3): quaternion w, x, y, z (w >= 0) and
// translation. 0 when no rotation can be formed.
int fg_fit_rigid(const FgPoint *a, const FgPoint *b, const uint32_t *indices, uint32_t n, double out[7]);

// ---- Placement, view transform, HUD ----

// Screen positions of b's vertices at phase t (0 = the first list, 1 = b) into out_x/out_y
// (3 per primitive); margins (4 floats per view, may be null) get the edge strips the motion uncovers.
// A failed fit, t >= 1 or a failed allocation leaves b's own positions.
void fg_cam_place(const FgPrimList *b, FgCamFit *fit, const FgVertexNote *notes, double t, float *out_x,
                  float *out_y, float *margins);
// The camera motion of one view at phase t as m (row-major 3x3) and o: a view-space point p of b is at
// m p + o. 0, nothing written, for a null fit or an index outside the views.
int fg_view_affine(const FgCamFit *fit, int32_t view, double t, float m[9], float o[3]);
// Untraced primitives of b matched in a (same key and view, within 8 untraced candidates) and moved
// by less than max_delta are written as b + (a - b) x t into xs/ys; others keep what the caller put.
uint32_t fg_hud_lerp(const FgPrimList *b, const FgPrimList *a, double t, float *xs, float *ys, float max_delta);
// flags[i] = 1 for small (<= 48 px) untraced primitives of b that moved against a.
void fg_hud_match(const FgPrimList *b, const FgPrimList *a, float max_delta, uint8_t *flags);

// ---- Pacing ----

// Display refreshes one real frame spans (1..64, a refresh 98.5 % covered counts); 0 for bad input.
int32_t fg_slots(double period, double refresh);
// Presents per second that put fg_slots presents into each real frame; refresh for bad input.
double fg_plan_hz(double period, double refresh);
// Generated frames for one real frame within fraction x period; gen 0 = cost not yet measured.
int32_t fg_plan(double period, double rate, double real, double gen, double fraction, int32_t ceiling);
double fg_step_s(double period, double rate, int32_t n);
// The next due time: the grid kept when due is within half a step before now, else restarted at now.
uint64_t fg_next_due(uint64_t due, uint64_t now, uint64_t step);
// Phase of the next frame of a cycle; 0 when it would land in the last 1.5 % of the interval.
double fg_clock_phase(uint64_t elapsed, uint64_t step, uint64_t interval);

// ---- Health ----

struct FgBreaker {
    double rearm, backoff, last_rearm;
    double base, max, window;
    uint32_t trips;
    const char *last_reason;
};
void fg_breaker_init(FgBreaker *b, double base, double max, double window);
// Counts the trip; backs off (doubling when tripped again within window of the last back-off).
// Returns the back-off in force.
double fg_breaker_trip(FgBreaker *b, double now, const char *reason);
int fg_breaker_open(const FgBreaker *b, double now);

struct FgCostModel {
    double estimate; // s per generated frame, 0 = not yet measured
    uint32_t samples, cold, probes;
    int32_t cold_left;
    uint32_t probing;
    double over_since, probe_start;
    double interval, interval_initial, interval_max;
    uint32_t clamp; // samples limited to 4 x the estimate
};
void fg_cost_init(FgCostModel *m, double interval, double interval_max);
void fg_cost_cold(FgCostModel *m, int32_t n);
void fg_cost_add(FgCostModel *m, double sample, double budget);
// The estimate, or 0 to let one probe frame through after interval over budget.
double fg_cost_estimate(FgCostModel *m, double now, double budget);

struct FgPace {
    double expected;
    uint32_t started;
};
// 1 when this real-frame boundary came more than tolerance after it was due.
int fg_pace_note(FgPace *p, double now, double period, double tolerance);

struct FgCeiling {
    int32_t current, max;
    double last_change, interval;
};
void fg_ceiling_init(FgCeiling *c, int32_t max, double interval);
// Drops the ceiling to one below the failing count (never below 1).
void fg_ceiling_trip(FgCeiling *c, int32_t n, double now);
// The ceiling, recovered by one for every interval since the last change.
int32_t fg_ceiling_get(FgCeiling *c, double now);

// gte: the geometry coprocessor (COP2). Its 64 registers live in CPUState in stored form; this
// module runs commands on them (arithmetic, perspective transform with the front end's projection
// settings), keeps the diagnostic rings, and answers the GPU's precision queries. The command and
// register entry points that translated code calls are declared in runtime/core/psx_abi.h.
// Main thread only.
#pragma once

#include <cstdint>

#include "runtime/core/psx_abi.h"

// The GTE and the precision shadow's hooks as the interpreter reaches them. Start-up registers
// it in the core's tables (runtime/core/machine.h).
struct PsxGtePort;
const PsxGtePort *gte_machine_port();

extern "C" {

// ---- Commands and registers (besides the psx_abi.h entry points) ----
// Projection capture's hook for RTPS/RTPT: may rewrite control words 0-7 (rotation, translation)
// for this one command and returns non-zero when it did; the guest's words are put back after the
// command. Null while nothing captures or replays.
typedef int (*GteProjectionHook)(CPUState *state, uint32_t command);
extern GteProjectionHook g_psx_projection_command;

// gte_execute without charging the command's time.
void psx_hle_gte_execute(CPUState *state, uint32_t command);
// Puts every GTE word into its stored form and drops precision records (after a savestate load).
void gte_canonicalize_cpu_state(CPUState *state);
// Commands executed outside the replay sandbox.
uint64_t gte_get_exec_count();
// Opens the sandbox around guest code run a second time: the GTE computes as usual but records
// nothing. 0 (and nothing done) when it is already open.
int gte_replay_side_effects_begin();
void gte_replay_side_effects_end();

// The inputs and outputs of one MVMVA, handed to the precision shadow.
struct GTEMvmvaRecord {
    int32_t mx, v, cv, shift;
    int16_t m[9];               // matrix elements as used, row-major
    int16_t vx, vy, vz;
    int64_t tx, ty, tz;         // translation times 4096; 0 for none
    int32_t MAC1, MAC2, MAC3;
    int32_t IR1, IR2, IR3;      // sign-extended
    uint32_t FLAG;
};

// ---- Projection settings (neutral: the console's projection to the bit) ----
// Field-of-view ratio num/den applied to H; either <= 0 means 1:1.
void gte_set_fov_scale(int32_t num, int32_t den);
// Display aspect w:h; the horizontal squeeze becomes 4h:3w (1:1 for a non-positive argument).
void gte_set_display_aspect(int32_t w, int32_t h);
// Sky-dome call sites (first 32 kept, physical); n <= 0 clears the list.
void gte_ws_configure_dome_sites(const uint32_t *sites, int32_t n);
void gte_ws_set_dome_expand(int32_t on, int32_t w, int32_t h);
void gte_ws_set_suppress(int32_t on);
void gte_ws_set_far_threshold(int32_t sz);
int32_t gte_ws_get_far_threshold();
// Depth statistics of the far tests since the last call (any pointer may be null); then reset.
void gte_ws_get_sz_stats(uint32_t *min, int32_t *max, int32_t *n, int32_t *far);
// Dome probe on/off; thr > 0 replaces the SZ3 threshold; turning it on clears the entries.
void gte_dome_probe(int32_t on, int32_t thr);
// Copies the probe's non-empty entries (at most cap); returns how many.
int32_t gte_dome_probe_dump(uint32_t *sites, uint32_t *counts, uint32_t *maxes, int32_t cap);

// Camera pose that render passes add on top of the guest's camera.
struct GTERenderPose {
    int32_t struct_size;         // non-zero enables the rotation
    int32_t rotation[9];         // row-major, 4096 = 1.0
    int32_t view_x, view_y, view_z; // view offset in guest translation units
    int32_t projection_override; // 0 or 1
    uint32_t fov_divisor;        // 0 = none
    int32_t focal_x, focal_y;
    int32_t center_x, center_y;  // 16.16 screen units
};
static_assert(sizeof(GTERenderPose) == 19 * 4, "render pose layout");

struct GTERenderView {
    int32_t view_x, view_y, view_z;
};

void gte_render_pose_set(const GTERenderPose *pose);
void gte_render_pose_get(GTERenderPose *out);
void gte_render_view_set(const GTERenderView *view);
void gte_render_view_get(GTERenderView *out);

// ---- Diagnostic rings (the debug server dumps them as comma-separated JSON objects) ----
// Allocates the projection, latch and INTPL rings (about 29 MiB) and starts recording them and the
// per-frame counts; false, and nothing armed, when the storage cannot be had. Unarmed, commands leave
// no record, no frame counts and the totals stay.
bool gte_rings_arm();
// Stops the rings and frees them; their totals and the frame counts start again from 0.
void gte_rings_disarm();
// Bytes the three rings hold now: 0 while unarmed.
uint64_t gte_rings_bytes();
uint64_t gte_rtp_ring_total();
uint64_t gte_latch_total();
uint64_t gte_intpl_ring_total();
// frame and render_view filter when >= 0; skip passes over that many qualifying records. Each
// returns the number of objects written; the text is always terminated (empty when none fit).
int32_t gte_rtp_ring_dump_json(char *buf, int32_t size, int32_t count, int32_t newest_first, int32_t frame,
                               int32_t skip, int32_t render_view);
int32_t gte_intpl_ring_dump_json(char *buf, int32_t size, int32_t count, int32_t newest_first, int32_t frame,
                                 int32_t skip);
int32_t gte_latch_dump_json(char *buf, int32_t size, int32_t count);
int32_t gte_fstat_dump_json(char *buf, int32_t size, int32_t count);

// ---- Precision services: geometry correction, checkpoints, frame-generation sources ----
struct GteFgSource {
    int32_t f[6]; // record id, source vertex identity, view-space x, y, z, H after the field-of-view ratio
};
static_assert(sizeof(GteFgSource) == 24, "frame-generation source record");

int gte_geometry_correction_enabled();
// Sub-pixel geometry correction on or off; clears its counters, invalidates earlier records and
// has PGXP's enable decided again.
void gte_geometry_correction_set(int on);
void gte_geometry_correction_stats(uint32_t *lookups, uint32_t *hits, uint32_t *miss_unrecorded,
                                   uint32_t *miss_ambiguous);
// 1 with the 16.16 position the GTE computed for the packed screen position (unique in this
// generation); the probe counts nothing.
int gte_geometry_correction_lookup(uint32_t xy, int32_t *x, int32_t *y);
int gte_geometry_correction_lookup_probe(uint32_t xy, int32_t *x, int32_t *y);
uint32_t gte_geometry_generation();
int gte_fg_source_enabled();
void gte_fg_source_set(int on);
// Candidates (0..2) of the projections that produced the packed screen position.
int gte_fg_source_lookup(uint32_t xy, GteFgSource out[2]);
// Non-zero when a precise value recorded for the word at addr is still valid: x16 and yrec are
// the 16.16 position, flag its depth.
int gte_precision_load_word(uint32_t addr, uint32_t word, int32_t *x16, uint32_t *yrec, uint16_t *flag);
// Drops every precision record and the correction cache's current generation.
void gte_precision_timeline_invalidate();
// Code that may be discarded: lookups miss and the shadow records nothing until the end.
int32_t gte_precision_speculative_begin();
void gte_precision_speculative_end();
int32_t gte_precision_speculative();
// A render pass's checkpoint: the outermost rollback puts the correction cache and the shadow back
// exactly as they were at its begin (or invalidates them when a change went unlogged).
void gte_precision_checkpoint_begin();
void gte_precision_checkpoint_rollback();

// ---- Precise normal clipping ----
struct NclipStat {
    uint32_t key, total, changed, third, last_frame;
};
// The sign (-1, 0, 1) a shard should take for the MAC0 it read at site.
int32_t gte_nclip_exact_sign(int32_t mac0, uint32_t site);
// 1 with the precise sign of the last (previous) NCLIP when it was horizontally saturated and
// still describes mac0.
int32_t gte_nclip_native_wide_sign(int32_t mac0, int32_t *sign);
int32_t gte_nclip_native_wide_previous_sign(int32_t mac0, int32_t *sign);
void gte_nclip_exact_set_enabled(int32_t on);
int32_t gte_nclip_exact_enabled();
void gte_nclip_precise_stats(uint64_t *hits, uint64_t *fallbacks, uint64_t *disagreements);
int32_t gte_nclip_func_stats(NclipStat *out, int32_t cap);
int32_t gte_nclip_site_stats(NclipStat *out, int32_t cap);
void gte_nclip_stats_reset();

} // extern "C"

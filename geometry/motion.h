// motion: in-between frames from the game's own data. Motion sets snapshot guest transforms each
// frame, pair them with the previous frame's when the change is plausible and blend them at a
// fraction t (rotations by spherical interpolation, angles the short way round); projection
// histories capture every RTPS/RTPT of a frame and, while a render pass replays the frame code,
// hand the GTE a matrix blended between the two frames. Offered to mods; main thread only.
#pragma once

#include <cstdint>

#include "runtime/core/psx_abi.h"

// The guest's transform as it lies in guest memory (bytes 18-19 are neither read nor written).
struct PSXMotionMatrix {
    int16_t m[9]; // row-major, 4096 = 1.0
    int16_t pad;
    int32_t t[3];
};
static_assert(sizeof(PSXMotionMatrix) == 32, "guest transform layout");

// Kinds of tracked data: 1 matrix, 2 matrix (translation only), 3 three s32, 4 three s16,
// 5 three s16 angles (4096 = one turn), 6 one u32, 7 a bare 3x3 of s16.
struct MotionSet;
struct MotionPrepareStats {
    uint32_t entries, pairs, rejected, unmatched, frame_delta;
};

uint32_t psx_motion_identity(uint32_t a, uint32_t b, uint32_t c);
MotionSet *psx_motion_set_create(uint32_t capacity);
void psx_motion_set_destroy(MotionSet *set);
void psx_motion_invalidate(MotionSet *set);
void psx_motion_begin(MotionSet *set, int32_t frame_id);
int32_t psx_motion_track(MotionSet *set, uint32_t kind, uint32_t address, uint32_t key);
void psx_motion_read_matrix(uint32_t address, PSXMotionMatrix *out);
void psx_motion_write_matrix(uint32_t address, const PSXMotionMatrix *m, int32_t with_rotation);
// params[0]: largest plausible movement per frame (<= 0 unlimited); params[1]: largest rotation in
// radians (<= 0: pi). Returns the number of pairs.
uint32_t psx_motion_prepare(MotionSet *set, const double params[2], MotionPrepareStats *out);
// Writes every pair's value blended at t back to guest memory.
void psx_motion_apply(MotionSet *set, double t);
// 1 blended, 0 the entry's own value, -1 no such entry. out: a PSXMotionMatrix (kinds 1, 2, 7),
// one u32 (6) or three s32.
int32_t psx_motion_blend_at(MotionSet *set, uint32_t kind, uint32_t address, double t, void *out);
// 1 when a to b blended at t (rotation within max_angle); else out = b and 0.
int32_t psx_motion_blend_matrix(const PSXMotionMatrix *a, const PSXMotionMatrix *b, double t, double max_angle,
                                PSXMotionMatrix *out);

// ---- Projection capture and replay ----
struct ProjectionHistory;
struct ProjectionStats {
    uint32_t captured, blended, identical, unmatched, rejected, dropped, replayed;
};

// Null for a capacity of 0 or above 0x40000 records per frame.
ProjectionHistory *psx_projection_create(uint32_t capacity);
void psx_projection_destroy(ProjectionHistory *h);
void psx_projection_invalidate(ProjectionHistory *h);
// Every history forgets its frames (after a savestate load, when mod plugins start).
void psx_projection_reset_session();
// Outside render passes: record the frame's projections, then match them with the previous frame's.
void psx_projection_capture_begin(ProjectionHistory *h);
void psx_projection_capture_end(ProjectionHistory *h, uint32_t frames, double max_step);
// Inside a render pass: projections recognised from the capture get the matrix blended at t16/65536.
void psx_projection_replay_begin(ProjectionHistory *h, uint32_t t16);
void psx_projection_replay_end(ProjectionHistory *h);
void psx_projection_stats(const ProjectionHistory *h, ProjectionStats *out);
// The GTE's hook before RTPS/RTPT: non-zero when it replaced RT and TR in the CPU record.
int psx_projection_command(CPUState *state, uint32_t command);

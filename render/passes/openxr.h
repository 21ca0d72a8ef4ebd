// openxr: the headset side of stereo rendering. The OpenXR front end's records (controller input, hand
// poses, floating 2D surfaces, statistics) with their validation and the debug overrides; the backend
// that would talk to an OpenXR runtime is compiled out of this build, so no headset is supported: every
// runtime operation answers 0, enabling reports the stage "not_compiled", and no session ever runs.
// Also the desktop mirror setting and the pose maths that turn headset poses into the GTE's render
// pose. Main thread only.
#pragma once

#include <cstdint>

#include "render/passes/render_pass.h"

struct PsxOpenXrView {
    int32_t flags;
    int32_t rotation_q12[9];
    int32_t translation[3];
    int32_t reserved[2];
    int32_t projection_q16[4];
};

struct PsxOpenXrStats {
    uint32_t compiled; // 0: the backend is not part of this build
    uint32_t enabled;
    int32_t initialized, running, state, tracking, frame_open, result, last_failure_result;
    const char *last_failure;
    uint64_t view_flags;
    const char *stage; // null ("off") until an enable call; then "not_compiled"
    uint64_t waits, submitted, empty, failures, predicted_time;
    float ipd_m;
    double units_per_meter;
    uint64_t gl_version, min_gl_version, max_gl_version;
    int64_t swapchain_format;
    char runtime[128];
    float eye_position_m[2][3];
    float eye_orientation_xyzw[2][4];
    float fov_lrud[2][4];
    PsxOpenXrView view[2];
    uint64_t submitted_pair_id, submitted_guest_cycle, submitted_predicted_time;
    uint32_t submitted_layer;
    uint64_t quad_submitted;
    double quad_distance_m, quad_width_m, quad_height_m;
    uint32_t submitted_source;
    uint64_t native_submitted, submitted_native_frame, losses;
    uint32_t submitted_surfaces;
    uint64_t surface_uploads, surface_failures;
};

struct PsxOpenXrInput {
    uint32_t struct_size; // 96
    uint32_t focused;
    uint32_t active[2];
    uint32_t synthetic; // 1 when the debug override supplied the values
    float stick[2][2];  // x, y per controller, -1..1
    uint64_t sequence;  // advanced by every read
    float trigger[2], squeeze[2]; // 0..1
    uint32_t trigger_active[2], squeeze_active[2];
    uint32_t buttons[2], buttons_active[2]; // 4-bit masks
};
static_assert(sizeof(PsxOpenXrInput) == 96, "OpenXR input record layout");

struct PsxOpenXrHandPose {
    uint32_t active;
    uint32_t flags; // bit 0 position valid, bit 1 orientation valid
    float position_m[3];
    float orientation_xyzw[4];
};
struct PsxOpenXrHands {
    uint32_t struct_size; // 240
    uint32_t focused, synthetic, origin_valid;
    uint64_t sequence, predicted_time;
    uint32_t age_ms; // 0xFFFFFFFF: no data
    double origin_position_m[3];
    double origin_orientation_xyzw[4];
    PsxOpenXrHandPose pose[4]; // left grip, left aim, right grip, right aim
};
static_assert(sizeof(PsxOpenXrHands) == 240, "OpenXR hands record layout");

struct PsxOpenXrSurface {
    uint32_t struct_size; // 64
    uint32_t slot;        // 0 or 1
    uint32_t width, height; // 1..1024 pixels
    uint32_t mode;        // 1: the quad faces the viewer
    float position_m[3];
    float orientation_xyzw[4];
    float width_m, height_m; // 0.001..2
    const uint8_t *pixels;   // width x height RGBA8
};
static_assert(sizeof(PsxOpenXrSurface) == 64, "OpenXR surface record layout");

// ---- Front end ----
// Resets every record; 1 for on = 0, 0 for on = 1 (no backend), with the stage "not_compiled".
int psx_openxr_enable(int on);
// The same resets, stage kept; returns the new hands sequence.
uint64_t psx_openxr_shutdown();
uint64_t psx_openxr_recenter();
int psx_openxr_begin(int32_t width, int32_t height, double units_per_meter);
int psx_openxr_quad(double distance_m, double width_m, double height_m);
int psx_openxr_end(int submit);
int psx_openxr_view();
void psx_openxr_pair_metadata(uint64_t pair_id, uint64_t guest_cycle);
void psx_openxr_native_metadata(uint64_t frame);
int psx_openxr_session_active();
int psx_openxr_interp_gate(int a, int b, int c, int d);
void psx_openxr_stats(PsxOpenXrStats *out);
// 0 when out is null or its struct_size is not 96.
int psx_openxr_input(PsxOpenXrInput *out);
void psx_openxr_input_snapshot(PsxOpenXrInput *out);
// Validates and injects (1), or refuses (0, nothing changed); null clears the override.
int psx_openxr_input_override(const PsxOpenXrInput *record);
// 0 when out is null or its struct_size is not 240.
int psx_openxr_hands(PsxOpenXrHands *out);
int psx_openxr_hands_override(const PsxOpenXrHands *record);
int psx_openxr_surface_valid(const PsxOpenXrSurface *record);
int psx_openxr_surface(const PsxOpenXrSurface *record);
int psx_openxr_surface_get(uint32_t slot, PsxOpenXrSurface *out);

// ---- Mod-facing wrappers (0 while a render pass runs) ----
int psx_mod_openxr_enable(int on);
uint64_t psx_mod_openxr_recenter();
int psx_mod_openxr_quad();
int psx_mod_openxr_surface(const PsxOpenXrSurface *record);
int psx_mod_openxr_native_surface(double distance_m, double width_m, double units_per_meter);
int psx_mod_openxr_begin(int32_t width, int32_t height, uint64_t predicted);
int psx_mod_openxr_view();
int psx_mod_openxr_input(PsxOpenXrInput *out);
int psx_mod_openxr_hands(PsxOpenXrHands *out);
int psx_mod_openxr_end(int submit);

// ---- Desktop mirror ----
// PSX_VR_DESKTOP_MIRROR, read once: 0 off, 1 left eye (unset or empty), 2 both side by side ("sbs",
// "both", "2"), 3 right eye ("right", "3", "r"); anything else 1, anything starting with '0' 0.
int32_t xr_mirror_mode();
// The same rule for one value (null: unset).
int32_t xr_mirror_mode_parse(const char *value);
// 1 while a session runs and the mirror is not off (never in this build).
int32_t xr_mirror_active();

// ---- Pose maths (headset conventions: metres, right-handed, Y up, looking down -Z) ----
// The rotation matrix (row by row) of q (x, y, z, w), normalised; 0 for a non-finite q or a squared
// length outside 0.5..1.5.
int vr_pose_matrix(const double q[4], double out[9]);
// Pose A relative to pose B in the guest camera's axes (Y and Z flipped): rotation and translation
// (metres times units_per_meter, 1..65536); 0 when refused.
int vr_pose_to_transform(const double qa[4], const double pa[3], const double qb[4], const double pb[3],
                         double units_per_meter, double out_matrix[9], double out_translation[3]);
// The reference pose seen from the eye as a render pose: Q12 rotation, translation in guest units,
// the field of view (left, right, up, down in radians) as a Q16 projection for width x height; 0 when
// refused.
int vr_pose_to_view(const double q_eye[4], const double p_eye[3], const double q_ref[4], const double p_ref[3],
                    const double fov[4], double units_per_meter, int32_t width, int32_t height, RenderPassPose *out);

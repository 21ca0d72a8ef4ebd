// spu_shadow: the optional float re-mix of the voices and its verifier. Beside the exact integer
// mix, the voices are mixed again in floating point with cubic (Catmull-Rom) interpolation and no
// intermediate clamping; a verifier compares the two by their level envelopes, and only while it has
// confirmed that they track each other does the float mix replace the exact one. Reverb, CD audio
// and noise are not in the float mix, so a game relying on them is caught as a mismatch and keeps
// the exact mix. Main thread only.
#pragma once

#include <cstdint>

// Whether the float mix is on, decided once: PSX_AUDIO_SHADOW when set (an on/off word; other text
// is on when it starts with O, T, Y or 1 in either case), else the setting.
int32_t spu_shadow_enabled();
// The configured setting; taken at start-up before spu_init; the decision is taken again.
void spu_shadow_set_enabled(int32_t on);
// Called by spu_init: the verifier starts over, unconfirmed, with gain 1.
void spu_shadow_reset();

// One sounding voice as the mixer saw it for one output frame.
struct ShadowTapVoice {
    int16_t p[4];           // the four decoded samples around the play position, oldest first
    float t;                // fraction between p[1] and p[2] (pitch counter / 4096)
    uint16_t env;           // envelope level 0-0x7FFF
    int16_t vol_l, vol_r;   // effective voice volumes (register x 2 or sweep level)
    uint16_t pad;
};

// One output frame: its sounding sample voices (noise voices are left out) and the main volumes.
struct ShadowTapFrame {
    ShadowTapVoice v[48];
    uint32_t count;         // voices filled in v
    int16_t main_l, main_r; // effective main volumes
    int32_t enabled;        // the SPU was enabled for this frame
};

// The mixer's tap: 2,048 frames, the current block. The mixer fills it only while the shadow is on.
ShadowTapFrame *spu_shadow_tap_buffer();
void spu_shadow_tap_set_count(uint32_t frames);
uint32_t spu_shadow_tap_count();

// Called by the mixer for every rendered block (interleaved left/right frames); once the verifier
// has confirmed the float mix it replaces the block's frames.
void spu_shadow_process(int16_t *block, uint32_t frames);

struct SpuShadowInfo {
    uint32_t active;        // after reset the enabled decision; 1 after any processed block
    uint32_t confirmed;     // the float mix is what is heard
    uint64_t degradations;
    float last_correlation;
    float last_level_ratio;
    float gain;
    char last_degradation[160];
};
void spu_shadow_get_info(SpuShadowInfo *out);

// The verifier: smoothed magnitudes of both mixes, sampled every 64th frame into 1,024-point
// windows (65,536 frames, about 1.5 s) that are judged by envelope correlation and level ratio.
struct ShadowVerifier {
    float mag[4];               // canonical left, right, shadow left, right
    float canon_hist[1024][2];
    float shadow_hist[1024][2];
    uint32_t hist_count;
    uint32_t decimate;
    uint32_t strikes;
    float gain;                 // applied to the float mix; set by calibration
    uint8_t calibrated;
    float cal_ratio[3];
    uint32_t cal_count;
    uint8_t confirmed;
    uint32_t required_good;     // good windows needed to confirm: 1, doubled per degradation up to 16
    uint32_t good;
    uint64_t degradations;
    char reason[160];
    float last_correlation;
    float last_ratio;
    uint8_t mismatch;           // correlation below 0.5 while the level was fine
};
void shadow_verifier_init(ShadowVerifier *v);
// One frame of both mixes (full scale 1.0). 0 = no verdict, 1 = a good window ended, 2 = a bad one.
int32_t shadow_verifier_judge(ShadowVerifier *v, float canon_l, float canon_r, float shadow_l, float shadow_r);

// cdrom_xa: XA-ADPCM sound groups to 16-bit samples and the linear resampler to 44,100 Hz that
// the drive uses for real-time audio sectors. Pure functions over caller buffers; no state.
#pragma once

#include <cstdint>

constexpr int kXaGroupsBytes = 18 * 128;   // the sound groups after the subheader
constexpr int kXaStereoFrames = 2016;
constexpr int kXaMonoSamples = 4032;
constexpr int kXaMaxOutputFrames = 9408;   // a mono 18,900 Hz sector at 44,100 Hz
constexpr int kXaOutputRate = 44100;

// Decodes the 18 sound groups (raw sector bytes 24..2327) of a 4-bit sector into interleaved stereo
// frames (mono samples go to both channels); hist holds [left, right][newest, older] and carries
// across sectors. Returns the frames written: 2,016 stereo or 4,032 mono.
int cdrom_xa_decode(const uint8_t *groups, bool stereo, int32_t hist[2][2], int16_t *out);

// Resamples interleaved stereo frames at rate (below 44,100) to 44,100 Hz by linear interpolation,
// at most max_out frames; returns the frames written.
int cdrom_xa_resample(const int16_t *in, int frames, int rate, int16_t *out, int max_out);

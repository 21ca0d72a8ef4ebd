// audio_trace: the audio diagnostic recorder (PCM taps and the event ring). Placeholder: frames and
// events are dropped.
#pragma once

#include <cstdint>

void audio_trace_event(uint16_t kind, int32_t value, uint32_t extra);
// Appends count interleaved stereo frames to tap 0-3.
void audio_trace_pcm(int32_t tap, const int16_t *frames, int32_t count);
// Clears the taps; sets a tap's sample rate.
void audio_trace_init();
void audio_trace_set_tap_rate(int32_t tap, int32_t rate);

// audio_trace: placeholder; no ring yet.
#include "audio/audio_trace.h"

void audio_trace_event(uint16_t, int32_t, uint32_t) {}

void audio_trace_pcm(int32_t, const int16_t *, int32_t) {}

void audio_trace_init() {}

void audio_trace_set_tap_rate(int32_t, int32_t) {}

// audio_trace: the audio event ring (diagnostic only). Placeholder: events are dropped.
#pragma once

#include <cstdint>

void audio_trace_event(uint16_t kind, int32_t value, uint32_t extra);

// spu_shadow: the optional float re-mix of the voices and its verifier. Placeholder until the
// float mix is built: the on/off decision is taken, but the exact mix is always what the SPU
// outputs. Main thread only.
#pragma once

#include <cstdint>

// Whether the float mix is on, decided once: PSX_AUDIO_SHADOW when set (an on/off word; other text
// is on when it starts with O, T, Y or 1 in either case), else the setting.
int32_t spu_shadow_enabled();
// The configured setting; taken at start-up before spu_init; the decision is taken again.
void spu_shadow_set_enabled(int32_t on);
// Called by spu_init.
void spu_shadow_reset();
// Called by the mixer for every rendered block (interleaved left/right frames); may replace it.
void spu_shadow_process(int16_t *block, uint32_t frames);

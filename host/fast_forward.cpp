// fast_forward: placeholder at normal speed.
#include "host/fast_forward.h"

namespace {

int32_t s_presentation_fast_forward = 0;

} // namespace

int32_t psx_presentation_fast_forward() { return s_presentation_fast_forward; }

void fast_forward_set_presentation(int32_t on) { s_presentation_fast_forward = on != 0; }

void load_turbo_and_audio_update(HostFrameSpeed *speed)
{
    if (speed)
        *speed = HostFrameSpeed{0, 0};
}

void adaptive_display_aspect_tick() {}

int32_t fast_forward_presentation_rules(const HostFrameSpeed *, int32_t *paced, int32_t *turbo_skip)
{
    if (paced)
        *paced = 0;
    if (turbo_skip)
        *turbo_skip = 0;
    return 0;
}

int32_t netplay_present_throttles() { return 0; }

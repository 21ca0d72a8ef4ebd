// spu_shadow: placeholder of the float re-mix. The on/off decision is real (the setting, overridden
// by PSX_AUDIO_SHADOW); the mix itself leaves the exact output alone until it is built.
#include "audio/spu_shadow.h"

#include <cstdlib>
#include <cstring>

#include "audio/audio_env.h"

namespace {

struct ShadowState {
    int32_t cfg;     // the configured setting
    int32_t enabled; // the cached decision, -1 = not yet decided
};

ShadowState s_shadow = {0, -1};

int32_t decide()
{
    const char *v = std::getenv("PSX_AUDIO_SHADOW");
    if (!v)
        return s_shadow.cfg;
    const int32_t word = audio_env_word(v);
    if (word >= 0)
        return word;
    // Other text keeps the first-character rule the variable always had.
    return v[0] && std::strchr("OTYoty1", v[0]) ? 1 : 0;
}

} // namespace

int32_t spu_shadow_enabled()
{
    if (s_shadow.enabled < 0)
        s_shadow.enabled = decide();
    return s_shadow.enabled;
}

void spu_shadow_set_enabled(int32_t on)
{
    s_shadow.cfg = on ? 1 : 0;
    s_shadow.enabled = -1;
}

void spu_shadow_reset() { s_shadow.enabled = decide(); }

void spu_shadow_process(int16_t *, uint32_t) {}

// spu_shadow: placeholder of the float re-mix; keeps the setting and otherwise leaves the exact mix alone.
#include "audio/spu_shadow.h"

namespace {

int32_t s_cfg = 0; // the configured setting, kept for the real float mix

} // namespace

int32_t spu_shadow_enabled() { return 0; }

void spu_shadow_set_enabled(int32_t on) { s_cfg = on ? 1 : 0; }

void spu_shadow_reset() {}

void spu_shadow_process(int16_t *, uint32_t) {}

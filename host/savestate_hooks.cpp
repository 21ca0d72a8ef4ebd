// savestate_hooks: placeholder with no probe armed.
#include "host/savestate_hooks.h"

void post_load_probe_step(bool, bool) {}

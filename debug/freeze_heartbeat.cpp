// freeze_heartbeat: placeholder; no thread starts.
#include "debug/freeze_heartbeat.h"

void freeze_heartbeat_start(const char *) {}

void freeze_heartbeat_set_paused(int) {}

void host_sampler_start() {}

// freeze_heartbeat: placeholder; no thread starts.
#include "debug/freeze_heartbeat.h"

void freeze_heartbeat_start(const char *) {}

void host_sampler_start() {}

// frame_telemetry: placeholder with no reports and no hooks.
#include "host/frame_telemetry.h"

uint64_t g_frame_report_wait_ticks = 0;

void frame_report_tick() {}

void runtime_perf_frame_end() {}

void mod_frame_hooks_run() {}

// frame_telemetry: the host frame's reports: frame report, runtime performance diagnostics, FPS
// title and status line, stack samples, and the mods' frame hooks. A placeholder until those exist:
// nothing is measured or reported and no hook is registered. Main thread only.
#pragma once

#include <cstdint>

// Performance-counter ticks the frame pacer waited, for the frame report.
extern uint64_t g_frame_report_wait_ticks;

// The per-frame telemetry step.
void frame_report_tick();
// Stamps the start of guest work for the runtime performance diagnostics.
void runtime_perf_frame_end();
// Runs the mods' frame hooks in registration order.
void mod_frame_hooks_run();

// frame_telemetry: the host frame's reports: the frame report (PSX_FRAME_REPORT_MS, a positive
// interval in milliseconds: "velmorath: frames=... elapsed_ms=... fps=... avg_fps=... emu_busy=...%
// render_busy=...% dynres=... load=... gen_fps=... real_fps=..." on standard output). The runtime
// performance diagnostics, FPS title and status line, stack samples and mods' frame hooks are
// placeholders: nothing is measured and no hook is registered. Main thread only.
#pragma once

#include <cstdint>

// Performance-counter ticks the frame pacer waited, for the frame report.
extern uint64_t g_frame_report_wait_ticks;

// The per-frame telemetry step.
void frame_report_tick();
// After a savestate load: the next report measures from now, so the load's pause is not counted.
void frame_report_rebase();
// The frame report starts again and reads its variable on the next frame (tests).
void frame_report_reset();
// Stamps the start of guest work for the runtime performance diagnostics.
void runtime_perf_frame_end();
// Runs the mods' frame hooks in registration order.
void mod_frame_hooks_run();

// frame_telemetry: the host frame's reports: the frame report (PSX_FRAME_REPORT_MS, a positive
// interval in milliseconds: "velmorath: frames=... elapsed_ms=... fps=... avg_fps=... emu_busy=...%
// render_busy=...% dynres=... load=... gen_fps=... real_fps=..." on standard output), the runtime
// performance diagnostics with their bench window, the FPS title and status line, the stack-use
// samples and the mods' frame hooks. Main thread only, except stack_profile_json (also the crash
// reporter, which tolerates a sample being written meanwhile).
#pragma once

#include <cstdint>

// Performance-counter ticks the frame pacer waited, for the frame report.
extern uint64_t g_frame_report_wait_ticks;

// The per-frame telemetry step.
void frame_report_tick();
// After a savestate load: the next report measures from now, so the load's pause is not counted.
void frame_report_rebase();
// The game's frame rate: host frames (one per guest VBlank) per second over the last whole second
// of running, pauses left out; 0 until a second has passed.
double frame_rate_measured();
// The frame report starts again and reads its variable on the next frame (tests).
void frame_report_reset();
// The per-frame telemetry after the frame report: perf diagnostics, FPS read-out, stack sample.
void frame_telemetry_tick();
// Stamps the start of guest work for the runtime performance diagnostics.
void runtime_perf_frame_end();
// Runs the mods' frame hooks in registration order; a hook registered by a hook runs from the next
// frame on.
void mod_frame_hooks_run();
// Appends a frame hook (null is ignored; no removal, no duplicate check: twice registered runs twice).
void mod_register_frame_hook(void (*hook)());
// The stack-use samples as JSON: {"now":{"f":..,"kb":..},"max_kb":..,"stride":128,"count":..,
// "samples":[..]} oldest first; samples are added only while the text is shorter than size - 48, so
// a small buffer still gets a closed text. Returns the full text's length.
int stack_profile_json(char *buf, int size);
// One stack sample of the calling thread at guest frame `frame` (every frame; kept every 128th).
void stack_sample(uint32_t frame, uint32_t used_kb);
// The runtime performance diagnostics (PSX_RUNTIME_PERF_DIAG, PSX_RUNTIME_PERF_DIAG_MS,
// PSX_BENCH_WINDOW): read on the first tick; the bench line at the window's end frame.
void runtime_perf_diag_tick(uint64_t frame);
// The diagnostics' settings as read: enabled, interval in ms, bench window (0:0 when none).
void runtime_perf_settings(int *enabled, uint32_t *interval_ms, uint64_t *bench_start, uint64_t *bench_end);
// The FPS read-out (PSX_FPS_TELEMETRY, and the DisplayPerf key through fps_readout_set): window title
// and a standard-error line once a second of frames, in either renderer.
void fps_telemetry_tick(uint64_t frame);
// Whether the read-out is on (PSX_FPS_TELEMETRY read on the first query).
int fps_readout_on();
// Switches the read-out; off puts back the window title it had before the read-out changed it. Either
// way the read-out measures anew from the next frame and saves the title afresh.
void fps_readout_set(int on);
// The next read-out measures from the next frame (after a pause).
void fps_readout_rebase();
// Telemetry forgets its settings and samples (tests).
void frame_telemetry_reset();
// The frame report, the game's rate, the performance diagnostics and the FPS read-out read now_ns
// (nanoseconds) instead of the host clock, so a test decides how long each frame took; null
// restores the host clock (tests).
void frame_telemetry_set_clock_for_test(uint64_t (*now_ns)());

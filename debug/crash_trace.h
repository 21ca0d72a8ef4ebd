// crash_trace: how a run ends, kept for whoever looks afterwards. The crash handlers (fatal
// signals on an alternate stack; SIGINT, SIGTERM and SIGHUP ending the run through the normal exit
// road, a repeated one only after a grace period), the crash report psx_last_run_report.json, and
// the fatal stop, which keeps the debug server answering when one listens. The report is built in
// static storage: nothing is allocated on the crash path. The folder for the run's diagnostic files
// is set once at start-up.
#pragma once

#include <cstddef>
#include <cstdint>

// Never returns. The first call records the reason ("(fatal)" when null) and writes the report
// and the fatal freeze dump. Without a listening debug server the process then exits with status 1;
// with one it prints the FATAL line and answers requests until one ends the run.
[[noreturn]] void psx_fatal_halt(const char *message);
// The reason of the first fatal stop (fatal halt or fatal signal), or null.
const char *psx_fatal_halt_message();
// The folder the report, the heartbeat and the freeze dumps are written in (the executable's, as
// start-up sets it; "." until then). Texts longer than 4095 bytes are refused (the folder stays).
void psx_crash_trace_set_folder(const char *folder);
// folder/name into buf; false (buf empty) when it does not fit.
bool psx_crash_trace_path(const char *name, char *buf, size_t size);
// The build identification the report names (a literal that lives for the run).
void psx_crash_trace_set_build(const char *build);
// The software rasteriser's span path per kind of span, as the report's "span_paths" member: a JSON
// object's text (copied; longer than 255 bytes is refused). The report says null until it is set.
void psx_crash_trace_set_span_paths(const char *json_object);
// Installs the handlers and the at-exit report. Main thread, once, early in start-up. A second
// SIGINT, SIGTERM or SIGHUP never cuts the exit road short: a run that has not ended 5 s after the
// first (or after its exit began) is ended by a watch thread, which first calls the last writes.
void psx_crash_trace_install_handlers();
// What a run ended by that watch still writes (the memory cards). Called on the watch thread while
// the main thread may be anywhere: it must not wait for the main thread; null writes nothing.
void psx_crash_trace_set_last_writes(void (*writes)());
// Records why the process is about to end (a literal that lives for the run); null is ignored.
void psx_crash_trace_set_exit_origin(const char *origin);
// Writes the report with the reason (and, when given, an extra line of text in "extra").
void psx_crash_trace_dump(const char *reason, const char *extra);
// Ends the run with status (0 unless the caller's run has failed already) when SIGINT, SIGTERM or
// SIGHUP came; the debug poll calls it.
void psx_crash_trace_soft_exit_check(int status = 0);
// Whether SIGINT, SIGTERM or SIGHUP came and waits for the exit road (for waits outside the poll).
bool psx_crash_trace_soft_signal_pending();
uint64_t crash_trace_dispatch_seq_get();
uint32_t crash_trace_dispatch_ring_get(uint64_t seq);

// The peek rule of the report and the freeze dumps: up to n bytes of guest memory at a (the
// scratchpad or RAM, cut at their ends) into out; returns how many (0 for anything else).
uint32_t crash_trace_peek(uint32_t a, uint8_t *out, uint32_t n);
// The target of the J/JAL two instructions before ra, or 0 when there is none.
uint32_t crash_trace_jal_target(uint32_t ra);

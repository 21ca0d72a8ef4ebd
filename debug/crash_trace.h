// crash_trace: the fatal stop and the crash report. Placeholder: the fatal stop prints its message
// and ends the process with status 1 (there is no debug server to keep alive yet).
#pragma once

#include <cstdint>

// Never returns. Records the message ("(fatal)" when null), writes it to stderr and exits with 1.
[[noreturn]] void psx_fatal_halt(const char *message);
// The message of the first fatal stop, or null.
const char *psx_fatal_halt_message();
// Installs the handlers that write the crash report (fatal signals on an alternate stack, the
// interrupt and termination signals); placeholder: nothing is installed.
void psx_crash_trace_install_handlers();
// Writes the crash report; placeholder: a line on stderr.
void psx_crash_trace_dump(const char *reason, const char *extra);
uint64_t crash_trace_dispatch_seq_get();
uint32_t crash_trace_dispatch_ring_get(uint64_t seq);

// exit_trace: the JSON record of where the guest program ended, written to psx_cps_exit_trace.json
// beside the executable when the main loop returns: the final pc, ra and sp, the newest function
// trace records and the words around the stack pointer. Main thread.
#pragma once

#include <string>

#include "runtime/core/psx_abi.h"

// The trace's text for the CPU record as it stands (stack words read through its word reader).
std::string exit_trace_json(CPUState *cpu);
// Writes exit_trace_json to path whole (temporary file, then rename); false with err on failure.
bool write_exit_trace(const char *path, CPUState *cpu, std::string &err);

// crash_trace: placeholder for the fatal stop. It ends the process at once (no unwinding across guest
// code, no static destructors) so that a fatal guest condition can never leave a process hanging.
#include "debug/crash_trace.h"

#include <cstdio>
#include <cstdlib>

namespace {

struct CrashState {
    const char *first_message = nullptr; // message of the first fatal stop
};

CrashState s;

} // namespace

void psx_fatal_halt(const char *message)
{
    if (!s.first_message)
        s.first_message = message ? message : "(fatal)";
    std::fprintf(stderr, "velmorath: FATAL: %s\n", s.first_message);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
}

const char *psx_fatal_halt_message() { return s.first_message; }

void psx_crash_trace_install_handlers() {}

void psx_crash_trace_dump(const char *reason, const char *extra)
{
    std::fprintf(stderr, "velmorath: crash report: %s%s%s\n", reason ? reason : "", extra ? " " : "", extra ? extra : "");
}

uint64_t crash_trace_dispatch_seq_get() { return 0; }

uint32_t crash_trace_dispatch_ring_get(uint64_t) { return 0; }

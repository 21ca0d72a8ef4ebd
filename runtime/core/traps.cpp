// traps: least form of the trap entry points: fatal conditions stop the program with a one-line
// message; syscalls report "not handled" so that translated code continues.
#include "runtime/core/traps.h"

#include <cstdio>

#include "debug/crash_trace.h"

namespace {

[[noreturn]] void halt(const char *fmt, uint32_t a, uint32_t b)
{
    char msg[160];
    std::snprintf(msg, sizeof msg, fmt, a, b);
    psx_fatal_halt(msg);
}

} // namespace

int psx_syscall(CPUState *, uint32_t) { return 0; }

void psx_break(CPUState *, uint32_t code, uint32_t pc) { halt("break 0x%X at pc 0x%08X", code, pc); }

void psx_arith_overflow(CPUState *state)
{
    char msg[64];
    std::snprintf(msg, sizeof msg, "arithmetic overflow (pc 0x%08X)", state ? state->pc : 0u);
    psx_fatal_halt(msg);
}

void psx_unaligned_access(CPUState *, uint32_t addr, uint32_t pc)
{
    halt("unaligned access to 0x%08X at pc 0x%08X", addr, pc);
}

void psx_unknown_dispatch(CPUState *, uint32_t pc, uint32_t key)
{
    halt("unknown dispatch target 0x%08X (key 0x%08X)", pc, key);
}

// exit_trace: the exit trace's fixed text layout. The tail holds the last min(sequence, 128) records
// of the function trace ring, oldest first; the stack holds 40 words from sp (low two bits cleared)
// - 64 to + 92, read through the CPU record's bus callback as the guest would read them.
#include "app/exit_trace.h"

#include <cinttypes>
#include <cstdio>

#include "platform/atomic_file.h"
#include "runtime/core/fntrace.h"

namespace {

constexpr uint64_t kTailRecords = 128;

void append(std::string &out, const char *fmt, auto... args)
{
    char line[256];
    const int n = std::snprintf(line, sizeof line, fmt, args...);
    if (n > 0)
        out.append(line, size_t(n) < sizeof line ? size_t(n) : sizeof line - 1);
}

} // namespace

std::string exit_trace_json(CPUState *cpu)
{
    std::string out;
    const uint64_t seq = g_fntrace_seq;
    append(out, "{\n  \"final_pc\": \"0x%08X\",\n  \"final_ra\": \"0x%08X\",\n  \"final_sp\": \"0x%08X\",\n", cpu->pc,
           cpu->gpr[31], cpu->gpr[29]);
    append(out, "  \"fntrace_seq\": %llu,\n  \"tail\": [\n", (unsigned long long)seq);
    const uint64_t n = seq < kTailRecords ? seq : kTailRecords;
    for (uint64_t i = seq - n; i < seq; ++i) {
        const FntraceRecord *r = fntrace_ring_get(i);
        const FntraceRecord empty{};
        if (!r)
            r = &empty;
        append(out, "    {\"seq\":%llu,\"frame\":%u,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"a0\":"
                    "\"0x%08X\",\"a1\":\"0x%08X\"}%s\n",
               (unsigned long long)i, r->frame, r->pc, r->ra, r->sp, r->a0, r->a1, i + 1 < seq ? "," : "");
    }
    out += "  ],\n  \"stack\": [\n";
    const uint32_t base = cpu->gpr[29] & ~3u;
    for (int k = -64; k <= 92; k += 4) {
        const uint32_t addr = base + uint32_t(k);
        append(out, "    {\"addr\":\"0x%08X\",\"val\":\"0x%08X\"}%s\n", addr, cpu->read_word(addr), k < 92 ? "," : "");
    }
    out += "  ]\n}\n";
    return out;
}

bool write_exit_trace(const char *path, CPUState *cpu, std::string &err)
{
    return host_write_file_atomic(path, exit_trace_json(cpu), err);
}

// crash_trace: the crash handlers, the crash report and the fatal stop.
// The report is built in an 8 MiB static buffer with bounded formatting and written with
// open/write/close, twice: once before the native stack scan (the part most likely to go wrong)
// and once after it. Memory the scan reads goes through process_vm_readv, which fails instead of
// faulting on an unmapped page. Whatever thread hits the fatal condition builds the report; only
// the first fatal reason counts, and a second thread that crashes meanwhile dies without writing.
#include "debug/crash_trace.h"

#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "debug/debug_history.h"
#include "debug/debug_server.h"
#include "debug/freeze_heartbeat.h"
#include "debug/recorders.h"
#include "runtime/core/bios_backend.h"
#include "runtime/core/cycles.h"
#include "runtime/core/dirty_ram_dispatch.h"
#include "runtime/core/fntrace.h"
#include "runtime/core/memory.h"

namespace {

constexpr size_t kReportBytes = size_t(8) << 20;
constexpr size_t kFolderBytes = 4096;
constexpr int kMaxModules = 64;
constexpr size_t kAltStackBytes = size_t(64) << 10;
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kSoftSignals[] = {SIGINT, SIGTERM, SIGHUP};
// How long a run asked to stop twice has to end in order (from the first request, or from the start of
// its exit when that came later) before the repeated request ends it: the orderly exit writes the
// memory cards, the options and the report, which takes well under a second even on a busy machine.
constexpr int kStopGraceSeconds = 5;
constexpr int64_t kStopGraceNs = int64_t(kStopGraceSeconds) * 1000000000;
// How long the last writes of a run ended that way may take before it ends without them.
constexpr unsigned kLastWritesSeconds = 3;

struct Module {
    uintptr_t lo, hi;  // an executable segment
    uintptr_t base;    // the module's load address
    char path[256];
};

struct CrashState {
    const char *exit_origin;
    const char *fatal_reason;       // first fatal stop of the run
    const char *build;
    bool halted;
    std::atomic<int> report_busy;   // a report is being built
    std::atomic<int> soft_signal;   // SIGINT/SIGTERM/SIGHUP waiting for the exit road
    std::atomic<int> soft_repeats;  // requests to stop after the first
    std::atomic<int64_t> soft_first_ns; // CLOCK_MONOTONIC of the first request
    std::atomic<int64_t> exit_begun_ns; // when the exit road began on a request (0: not yet)
    char folder[kFolderBytes];
    char signal_reason[64];
    Module modules[kMaxModules];
    int module_count;
    int exe_module;                 // index of the program itself, -1 when unknown
    uintptr_t main_stack_lo, main_stack_hi;
    pid_t main_tid;
};

CrashState s = {"unknown", nullptr, "velmorath", false, {0}, {0}, {0}, {0}, {0}, ".", {}, {}, 0, -1, 0, 0, 0};
// The stop watch: posted by the first repeated request, waited on by its thread.
sem_t s_stop_watch;
bool s_stop_watch_ready = false;
// What a run ended by the stop watch still writes (the memory cards), set by start-up.
void (*s_last_writes)() = nullptr;
char s_repeat_note[192]; // what a repeated request says (made at install: a handler cannot format)
char s_span_paths[256]; // the rasteriser's span paths (a JSON object), empty until they are chosen
char s_report[kReportBytes];
alignas(16) char s_alt_stack[kAltStackBytes];

// ---- Bounded appending into the report ----

// Appends the formatted text when all of it fits; a piece that does not is dropped whole.
void append_fmt(size_t *pos, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void append_fmt(size_t *pos, const char *fmt, ...)
{
    const size_t room = kReportBytes - *pos;
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(s_report + *pos, room, fmt, ap);
    va_end(ap);
    if (n > 0 && size_t(n) < room)
        *pos += size_t(n);
    else if (room)
        s_report[*pos] = 0;
}

// text escaped for a JSON string (quote and backslash escaped, control bytes dropped or, with
// blank set, written as blanks), cut to fit size bytes.
void escape(const char *text, char *out, size_t size, bool blank)
{
    size_t o = 0;
    for (const char *p = text ? text : ""; *p && o + 3 < size; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out[o++] = '\\';
            out[o++] = char(c);
        } else if (c < 0x20 || c == 0x7F) {
            if (blank)
                out[o++] = ' ';
        } else {
            out[o++] = char(c);
        }
    }
    out[o] = 0;
}

void append_peek(size_t *pos, const char *name, uint32_t addr, uint32_t n, bool comma)
{
    static uint8_t bytes[1024];
    const uint32_t got = n ? crash_trace_peek(addr, bytes, n > sizeof bytes ? sizeof bytes : n) : 0;
    append_fmt(pos, "%s\"%s\":{\"addr\":\"0x%08X\",\"len\":%u,\"hex\":\"", comma ? "," : "", name, addr, got);
    for (uint32_t i = 0; i < got; ++i)
        append_fmt(pos, "%02x", bytes[i]);
    append_fmt(pos, "\"}");
}

// ---- Reading memory that may not be there ----

bool safe_read(uintptr_t addr, void *out, size_t n)
{
    iovec local{out, n};
    iovec remote{reinterpret_cast<void *>(addr), n};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == ssize_t(n);
}

const Module *module_of(uintptr_t addr)
{
    for (int i = 0; i < s.module_count; ++i)
        if (addr >= s.modules[i].lo && addr < s.modules[i].hi)
            return &s.modules[i];
    return nullptr;
}

const char *base_name(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

int collect_module(dl_phdr_info *info, size_t, void *)
{
    for (int i = 0; i < info->dlpi_phnum && s.module_count < kMaxModules; ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X))
            continue;
        Module &m = s.modules[s.module_count];
        m.base = info->dlpi_addr;
        m.lo = info->dlpi_addr + ph.p_vaddr;
        m.hi = m.lo + ph.p_memsz;
        const char *name = info->dlpi_name;
        if (!name || !*name) {
            // The program itself: its name is the link /proc/self/exe points at.
            const ssize_t n = readlink("/proc/self/exe", m.path, sizeof m.path - 1);
            m.path[n > 0 ? n : 0] = 0;
            if (s.exe_module < 0)
                s.exe_module = s.module_count;
        } else {
            std::snprintf(m.path, sizeof m.path, "%s", name);
        }
        ++s.module_count;
    }
    return 0;
}

// A return address: inside the program's code and just after a call instruction (x86-64 forms:
// call rel32; call through a register or [register]; call [rip+disp32]; call [register+disp8]).
bool is_return_address(uintptr_t v, const Module &exe)
{
    if (v < exe.lo + 7 || v >= exe.hi)
        return false;
    const auto *p = reinterpret_cast<const uint8_t *>(v);
    return p[-5] == 0xE8 || (p[-3] == 0xFF && ((p[-2] & 0xF8) == 0x10 || (p[-2] & 0xF8) == 0xD0)) ||
           (p[-6] == 0xFF && p[-5] == 0x15) || (p[-4] == 0xFF && (p[-3] & 0xF8) == 0x50);
}

void append_native_stack(size_t *pos, uintptr_t start)
{
    if (s.exe_module < 0) {
        append_fmt(pos, "  \"native_stack\": {\"module_base\":\"0x0\",\"text_lo_rva\":\"0x0\",\"text_hi_rva\":\"0x0\","
                        "\"frames\":[],\"total_frames\":0,\"runs_emitted\":0,\"histogram\":[]},\n");
        return;
    }
    const Module &exe = s.modules[s.exe_module];
    append_fmt(pos, "  \"native_stack\": {\"module_base\":\"0x%llX\",\"text_lo_rva\":\"0x%llX\",\"text_hi_rva\":\"0x%llX\",\"frames\":[",
               (unsigned long long)exe.base, (unsigned long long)(exe.lo - exe.base),
               (unsigned long long)(exe.hi - exe.base));
    static uint32_t hist_rva[24], hist_n[24];
    int hist_count = 0;
    uint32_t run_rva = 0, run_n = 0, runs = 0, total = 0;
    uintptr_t end = start + (size_t(8) << 20);
    if (syscall(SYS_gettid) == s.main_tid && s.main_stack_hi && start >= s.main_stack_lo && start < s.main_stack_hi)
        end = s.main_stack_hi;
    static uint64_t chunk[512];
    for (uintptr_t a = start & ~uintptr_t(7); a < end && total < 300000; a += sizeof chunk) {
        const size_t n = (end - a) < sizeof chunk ? size_t(end - a) : sizeof chunk;
        if (!safe_read(a, chunk, n))
            break;
        for (size_t k = 0; k < n / 8 && total < 300000; ++k) {
            const uintptr_t v = chunk[k];
            if (!is_return_address(v, exe))
                continue;
            const uint32_t rva = uint32_t(v - exe.base);
            ++total;
            int h = 0;
            while (h < hist_count && hist_rva[h] != rva)
                ++h;
            if (h < hist_count)
                ++hist_n[h];
            else if (hist_count < 24) {
                hist_rva[hist_count] = rva;
                hist_n[hist_count++] = 1;
            }
            if (run_n && rva == run_rva) {
                ++run_n;
                continue;
            }
            if (run_n && runs < 256)
                append_fmt(pos, "%s{\"rva\":\"0x%X\",\"n\":%u}", runs++ ? "," : "", run_rva, run_n);
            run_rva = rva;
            run_n = 1;
        }
    }
    if (run_n && runs < 256)
        append_fmt(pos, "%s{\"rva\":\"0x%X\",\"n\":%u}", runs++ ? "," : "", run_rva, run_n);
    append_fmt(pos, "],\"total_frames\":%u,\"runs_emitted\":%u,\"histogram\":[", total, runs);
    for (int h = 0; h < hist_count; ++h)
        append_fmt(pos, "%s{\"rva\":\"0x%X\",\"n\":%u}", h ? "," : "", hist_rva[h], hist_n[h]);
    append_fmt(pos, "]},\n");
}

void append_seh(size_t *pos, const siginfo_t *info, const ucontext_t *uc)
{
    const greg_t *g = uc->uc_mcontext.gregs;
    const uintptr_t rip = uintptr_t(g[REG_RIP]), rsp = uintptr_t(g[REG_RSP]);
    const char *access = "?";
    uintptr_t fault = 0;
    if (info->si_signo == SIGSEGV || info->si_signo == SIGBUS) {
        fault = uintptr_t(info->si_addr);
        // The page-fault error code: bit 1 a write, bit 4 an instruction fetch.
        const unsigned long err = (unsigned long)g[REG_ERR];
        access = (err & 0x10) ? "execute" : (err & 0x2) ? "write" : "read";
    }
    const Module *m = module_of(rip);
    static char path[520];
    escape(m ? m->path : "?", path, sizeof path, false);
    uintptr_t stack_lo = 0, stack_hi = 0;
    if (syscall(SYS_gettid) == s.main_tid) {
        stack_lo = s.main_stack_lo;
        stack_hi = s.main_stack_hi;
    }
    append_fmt(pos,
               "  \"seh\": {\n    \"code\": \"0x%08lX\",\n    \"address\": \"%p\",\n    \"access\": \"%s\",\n"
               "    \"fault_addr\": \"0x%016llX\",\n    \"rip\": \"0x%llX\",\n    \"rsp\": \"0x%llX\",\n"
               "    \"stack_base\": \"0x%llX\",\n    \"stack_limit\": \"0x%llX\",\n    \"thread_id\": %ld,\n"
               "    \"registers\": {\"rax\":\"0x%llX\",\"rcx\":\"0x%llX\",\"rdx\":\"0x%llX\",\"r8\":\"0x%llX\",\"r9\":\"0x%llX\"},\n"
               "    \"module\": \"%s\",\n    \"module_base\": \"%p\",\n    \"module_offset\": \"0x%llX\",\n    \"stack_scan\": [",
               (unsigned long)info->si_signo, reinterpret_cast<void *>(rip), access, (unsigned long long)fault,
               (unsigned long long)rip, (unsigned long long)rsp, (unsigned long long)stack_hi,
               (unsigned long long)stack_lo, (long)syscall(SYS_gettid), (unsigned long long)g[REG_RAX],
               (unsigned long long)g[REG_RCX], (unsigned long long)g[REG_RDX], (unsigned long long)g[REG_R8],
               (unsigned long long)g[REG_R9], path, reinterpret_cast<void *>(m ? m->base : 0),
               (unsigned long long)(m ? rip - m->base : 0));
    uint64_t words[512];
    int shown = 0;
    size_t got = 0;
    while (got < 512 && safe_read(rsp + got * 8, &words[got], 8))
        ++got;
    for (size_t k = 0; k < got && shown < 24; ++k) {
        const Module *wm = words[k] >= 0x10000 ? module_of(uintptr_t(words[k])) : nullptr;
        if (!wm)
            continue;
        escape(base_name(wm->path), path, sizeof path, false);
        append_fmt(pos, "%s\n      {\"module\":\"%s\",\"offset\":\"0x%llX\"}", shown++ ? "," : "", path,
                   (unsigned long long)(words[k] - wm->base));
    }
    append_fmt(pos, "\n    ]\n  },\n");
}

void append_cpu(size_t *pos)
{
    const CPUState *cpu = debug_cpu_ptr;
    if (!cpu) {
        append_fmt(pos, "  \"cpu\": null,\n");
        return;
    }
    append_fmt(pos,
               "  \"cpu\": {\n    \"pc\": \"0x%08X\",\n    \"hi\": \"0x%08X\",\n    \"lo\": \"0x%08X\",\n    \"sr\": \"0x%08X\",\n"
               "    \"cause\": \"0x%08X\",\n    \"epc\": \"0x%08X\",\n    \"iec\": %u,\n    \"im2\": %u,\n    \"gpr\": [",
               cpu->pc, cpu->hi, cpu->lo, cpu->cop0[12], cpu->cop0[13], cpu->cop0[14], cpu->cop0[12] & 1,
               (cpu->cop0[12] >> 10) & 1);
    for (int i = 0; i < 32; ++i)
        append_fmt(pos, "%s\"0x%08X\"", i ? "," : "", cpu->gpr[i]);
    append_fmt(pos, "]\n  },\n");
}

void append_peeks(size_t *pos)
{
    const uint32_t ra = debug_cpu_ptr ? debug_cpu_ptr->gpr[31] & ~3u : 0;
    const uint32_t s0 = debug_cpu_ptr ? debug_cpu_ptr->gpr[16] & ~3u : 0;
    append_fmt(pos, "  \"ram_peeks\": {");
    append_peek(pos, "ra", ra < 32 ? ra : ra - 32, 64, false);
    append_peek(pos, "s0", s0 < 16 ? s0 : s0 - 16, 48, true);
    const uint32_t target = crash_trace_jal_target(debug_cpu_ptr ? debug_cpu_ptr->gpr[31] : 0);
    append_peek(pos, "jal_target", target, target ? 64 : 0, true);
    append_peek(pos, "overlay_80165000", 0x80165000u, 64, true);
    append_peek(pos, "scratchpad", 0x1F800000u, 1024, true);
    append_fmt(pos, "},\n");
}

void write_file(size_t len)
{
    char path[kFolderBytes + 64];
    if (!psx_crash_trace_path("psx_last_run_report.json", path, sizeof path))
        return;
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    for (size_t off = 0; off < len;) {
        const ssize_t n = write(fd, s_report + off, len - off);
        if (n <= 0)
            break;
        off += size_t(n);
    }
    close(fd);
}

// The last 100 dispatches and unknown dispatch targets (empty while the dispatch rings are unarmed).
void append_dispatch_tails(size_t *pos)
{
    const RingView<uint32_t> disp = trace_dispatch_ring();
    const uint64_t dcount = disp.records ? (disp.total < 100 ? disp.total : 100) : 0;
    append_fmt(pos, "  \"dispatch_tail\": {\"total\":%llu,\"count\":%llu,\"addrs\":[", (unsigned long long)disp.total,
               (unsigned long long)dcount);
    for (uint64_t q = disp.total - dcount; q < disp.total; ++q)
        append_fmt(pos, "%s\"0x%08X\"", q == disp.total - dcount ? "" : ",", crash_trace_dispatch_ring_get(q));
    append_fmt(pos, "]},\n");
    const RingView<UnknownRecord> unk = trace_unknown();
    const uint64_t ucount = unk.records ? (unk.total < 100 ? unk.total : 100) : 0;
    append_fmt(pos, "  \"unknown_dispatch_tail\": {\"total\":%llu,\"count\":%llu,\"entries\":[",
               (unsigned long long)unk.total, (unsigned long long)ucount);
    for (uint64_t q = unk.total - ucount; q < unk.total; ++q) {
        const UnknownRecord &r = unk.records[q & (kUnknownCap - 1)];
        append_fmt(pos, "%s\n    {\"seq\":%llu,\"addr\":\"0x%08X\",\"phys\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\","
                        "\"a1\":\"0x%08X\",\"frame\":%u}",
                   q == unk.total - ucount ? "" : ",", (unsigned long long)r.seq, r.addr, r.phys, r.ra, r.a0, r.a1,
                   r.frame);
    }
    append_fmt(pos, "]},\n");
}

void build_report(const char *reason, const char *extra, const siginfo_t *info, const ucontext_t *uc)
{
    if (s.report_busy.exchange(1))
        return;
    static char reason_text[384], extra_text[640];
    escape(reason, reason_text, sizeof reason_text, false);
    escape(extra, extra_text, sizeof extra_text, true);
    char stamp[32] = "";
    const time_t now = time(nullptr);
    tm utc;
    if (gmtime_r(&now, &utc))
        strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    const DirtyRamLastUnsupported &u = g_dirty_ram_last_unsupported;
    static char unsupported[128];
    escape(u.reason ? u.reason : "(none)", unsupported, sizeof unsupported, false);
    size_t pos = 0;
    append_fmt(&pos,
               "{\n  \"reason\": \"%s\",\n  \"exit_origin\": \"%s\",\n  \"extra\": \"%s\",\n  \"autocompile_degraded\": 0,\n"
               "  \"autocompile_degraded_reason\": \"\",\n  \"build\": \"%s\",\n  \"timestamp\": \"%s\",\n"
               "  \"frame\": %u,\n  \"dispatch_depth\": %d,\n  \"last_func_addr\": \"0x%08X\",\n  \"last_store_pc\": \"0x%08X\",\n"
               "  \"interp_unsupported\": {\"midblock_count\":%llu,\"pc\":\"0x%08X\",\"insn\":\"0x%08X\",\"reason\":\"%s\","
               "\"block_entry\":\"0x%08X\",\"entry_ra\":\"0x%08X\",\"entry_sp\":\"0x%08X\",\"insns_into_block\":%llu},\n",
               reason_text[0] ? reason_text : "(unknown)", s.exit_origin, extra_text, s.build, stamp, s_frame_count,
               g_psx_dispatch_depth, g_debug_current_func_addr, g_debug_last_store_pc,
               (unsigned long long)g_dirty_ram_unsupported_midblock, u.pc, u.insn, unsupported, u.entry_pc, u.entry_ra,
               u.entry_sp, (unsigned long long)u.insns);
    if (info && uc)
        append_seh(&pos, info, uc);
    append_cpu(&pos);
    append_peeks(&pos);
    // The overlay loader sits above this library and has no shards in this build.
    append_fmt(&pos,
               "  \"overlay_loader\": {\"inprogress\":\"0x00000000\",\"load_freeze\":0,\"resimulating\":0,\"loads_allowed\":1,"
               "\"active\":0,\"valid_count\":0,\"registered\":0,\"regions_checked\":0,\"last_crc\":\"0x00000000\","
               "\"last_file_found\":0,\"loads\":%u,\"invalidations\":0,\"revalidations\":0,\"stale_blocked\":0,"
               "\"disp_native\":0,\"disp_interp\":0},\n  \"recursion_func\": \"0x%08X\",\n",
               g_overlay_shards_loaded, hot_recursion_func());
    const uint32_t *recent = nullptr;
    const uint32_t recent_total = hot_recent_fn(&recent);
    const uint32_t recent_count = recent_total < kRecentFnCap ? recent_total : kRecentFnCap;
    append_fmt(&pos, "  \"recent_fn\": {\"total\":%u,\"count\":%u,\"addrs\":[", recent_total, recent_count);
    for (uint32_t i = 0; i < recent_count; ++i)
        append_fmt(&pos, "%s\"0x%08X\"", i ? "," : "", recent[(recent_total - recent_count + i) & (kRecentFnCap - 1)]);
    append_fmt(&pos, "]},\n");
    // The run's own facts, where the optional members go: before the stack.
    append_fmt(&pos, "  \"span_paths\": %s,\n", s_span_paths[0] ? s_span_paths : "null");
    // PSX_DEADLINE_CACHE=check: the cached device distances the devices contradicted in the run.
    if (psx_devices_deadline_mode() == 2)
        append_fmt(&pos, "  \"deadline_cache_check\": {\"mismatches\":%llu},\n",
                   (unsigned long long)psx_devices_deadline_mismatches());
    // The first write: complete, with the stack scan still to come.
    size_t end = pos;
    append_fmt(&end, "  \"native_stack\": null\n}\n");
    write_file(end);
    const uintptr_t sp = uc ? uintptr_t(uc->uc_mcontext.gregs[REG_RSP]) : uintptr_t(__builtin_frame_address(0));
    append_native_stack(&pos, sp);
    append_dispatch_tails(&pos);
    static uint32_t pcs[50], homes[50], kinds[50];
    static uint64_t counts[50];
    const uint32_t listed = psx_segment_miss_summary(pcs, homes, counts, kinds, 50);
    append_fmt(&pos, "  \"segment_misses\": {\"total\":%llu,\"unique\":%u,\"top\":[",
               (unsigned long long)psx_segment_miss_total(), psx_segment_miss_unique());
    for (uint32_t i = 0; i < listed; ++i)
        append_fmt(&pos, "%s\n    {\"pc\":\"0x%08X\",\"home\":\"0x%08X\",\"count\":%llu,\"kind\":\"%s\"}", i ? "," : "",
                   pcs[i], homes[i], (unsigned long long)counts[i], psx_segment_miss_kind_name(kinds[i]));
    append_fmt(&pos, "]},\n");
    const uint64_t total = g_dirty_ram_block_log_seq;
    const uint64_t count = total < 100 ? total : 100;
    append_fmt(&pos, "  \"dirty_block_tail\": {\"total\":%llu,\"count\":%llu,\"entries\":[", (unsigned long long)total,
               (unsigned long long)count);
    bool first = true;
    for (uint64_t q = total - count; q < total; ++q) {
        const DirtyRamBlockLogRecord *r = dirty_ram_block_log_get(q);
        if (!r)
            continue;
        append_fmt(&pos, "%s\n    {\"seq\":%llu,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"frame\":%u}",
                   first ? "" : ",", (unsigned long long)r->seq, r->target, r->ra, r->a0, r->a1, r->frame);
        first = false;
    }
    append_fmt(&pos, "]}\n}\n");
    write_file(pos);
    s.report_busy.store(0);
}

// ---- Handlers ----

void fatal_signal_handler(int sig, siginfo_t *info, void *context)
{
    std::snprintf(s.signal_reason, sizeof s.signal_reason, "signal_%d", sig);
    if (!s.fatal_reason)
        s.fatal_reason = s.signal_reason;
    build_report(s.signal_reason, nullptr, info, static_cast<const ucontext_t *>(context));
    freeze_heartbeat_fatal_dump(s.signal_reason);
    // Die of the same signal, so the parent sees what happened.
    signal(sig, SIG_DFL);
    raise(sig);
}

int64_t monotonic_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void say(const char *text)
{
    [[maybe_unused]] const ssize_t n = write(2, text, std::strlen(text));
}

void soft_signal_handler(int sig)
{
    // The first request takes the normal exit road at the next poll. A repeated one must not cut that
    // road short (timeout, a second Ctrl+C and session managers all ask twice): it only wakes the
    // stop watch, which ends a run that has not ended in order within the grace period.
    const int saved_errno = errno;
    int none = 0;
    if (s.soft_signal.compare_exchange_strong(none, sig)) {
        s.soft_first_ns.store(monotonic_ns());
    } else if (s.soft_repeats.fetch_add(1) == 0) {
        say(s_repeat_note);
        if (s_stop_watch_ready)
            sem_post(&s_stop_watch);
    }
    errno = saved_errno;
}

// The last writes may hang on what the stuck run holds: past their time the run ends without them.
void last_writes_overdue(int)
{
    const int sig = s.soft_signal.load();
    signal(sig, SIG_DFL);
    raise(sig);
}

// Sleeps until the grace period of the first request (or of the exit road, once it began) is over;
// a run still here then no longer ends by itself. Its memory cards are written, the report says why,
// and it dies of the signal that asked it to stop, as it would have without handlers.
void *stop_watch_main(void *)
{
    while (sem_wait(&s_stop_watch) != 0) {
    }
    for (;;) {
        const int64_t from = std::max(s.soft_first_ns.load(), s.exit_begun_ns.load());
        const int64_t deadline = from + kStopGraceNs;
        if (monotonic_ns() >= deadline)
            break;
        timespec until{time_t(deadline / 1000000000), long(deadline % 1000000000)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
    }
    const int sig = s.soft_signal.load();
    std::fprintf(stderr, "velmorath: the run did not end within %d s of the request to stop: ending it now, "
                         "its memory cards written first\n", kStopGraceSeconds);
    std::fflush(stderr);
    signal(SIGALRM, last_writes_overdue);
    alarm(kLastWritesSeconds);
    if (s_last_writes)
        s_last_writes();
    psx_crash_trace_set_exit_origin(sig == SIGINT ? "signal_sigint" : sig == SIGTERM ? "signal_sigterm" : "signal_sighup");
    if (!s.fatal_reason)
        build_report("stop_grace_expired", nullptr, nullptr, nullptr);
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    return nullptr;
}

void start_stop_watch()
{
    std::snprintf(s_repeat_note, sizeof s_repeat_note,
                  "velmorath: asked again to stop: the run is ending in order (memory cards, options and report "
                  "written first); it is ended in %d s if it has not\n", kStopGraceSeconds);
    if (sem_init(&s_stop_watch, 0, 0) != 0)
        return;
    // The watch takes no signal meant for the run: they go to the threads that run it.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t thread;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, size_t(256) << 10);
    s_stop_watch_ready = pthread_create(&thread, &attr, stop_watch_main, nullptr) == 0;
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (s_stop_watch_ready)
        pthread_setname_np(thread, "stop-watch");
}

void at_exit_report()
{
    if (!s.fatal_reason)
        build_report("atexit", nullptr, nullptr, nullptr);
}

void note_main_stack()
{
    s.main_tid = pid_t(syscall(SYS_gettid));
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
        return;
    void *addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
        s.main_stack_lo = uintptr_t(addr);
        s.main_stack_hi = uintptr_t(addr) + size;
    }
    pthread_attr_destroy(&attr);
}

} // namespace

// ---- Public ----

void psx_fatal_halt(const char *message)
{
    if (!s.halted) {
        s.halted = true;
        if (!s.fatal_reason)
            s.fatal_reason = message ? message : "(fatal)";
        build_report(s.fatal_reason, nullptr, nullptr, nullptr);
        freeze_heartbeat_fatal_dump(s.fatal_reason);
    }
    int listening = 0, port = 0;
    debug_server_get_status(&listening, &port, nullptr);
    if (!listening) {
        std::fprintf(stderr, "velmorath: FATAL: %s\n", s.fatal_reason);
        std::fflush(stdout);
        std::fflush(stderr);
        // Through the exit road, so the memory cards are written back; the report stays (the
        // at-exit report yields to a fatal one).
        std::exit(1);
    }
    std::fprintf(stderr,
                 "FATAL: %s \xE2\x80\x94 emulation halted; TCP debug server stays live on port %d for post-mortem ring "
                 "queries.\n",
                 s.fatal_reason, port);
    std::fflush(stderr);
    for (;;) {
        debug_server_poll();
        usleep(1000);
    }
}

const char *psx_fatal_halt_message() { return s.fatal_reason; }

void psx_crash_trace_set_folder(const char *folder)
{
    if (!folder || !*folder || std::strlen(folder) >= kFolderBytes)
        return;
    std::snprintf(s.folder, sizeof s.folder, "%s", folder);
}

bool psx_crash_trace_path(const char *name, char *buf, size_t size)
{
    const int n = std::snprintf(buf, size, "%s/%s", s.folder, name);
    if (n < 0 || size_t(n) >= size) {
        if (size)
            buf[0] = 0;
        return false;
    }
    return true;
}

void psx_crash_trace_set_build(const char *build)
{
    if (build)
        s.build = build;
}

void psx_crash_trace_set_span_paths(const char *json_object)
{
    if (json_object && std::strlen(json_object) < sizeof s_span_paths)
        std::snprintf(s_span_paths, sizeof s_span_paths, "%s", json_object);
}

void psx_crash_trace_install_handlers()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    note_main_stack();
    dl_iterate_phdr(collect_module, nullptr);
    stack_t alt{};
    alt.ss_sp = s_alt_stack;
    alt.ss_size = sizeof s_alt_stack;
    sigaltstack(&alt, nullptr);
    struct sigaction fatal{};
    fatal.sa_sigaction = fatal_signal_handler;
    fatal.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&fatal.sa_mask);
    for (int sig : kFatalSignals)
        sigaction(sig, &fatal, nullptr);
    struct sigaction soft{};
    soft.sa_handler = soft_signal_handler;
    soft.sa_flags = SA_ONSTACK | SA_RESTART;
    sigemptyset(&soft.sa_mask);
    start_stop_watch();
    for (int sig : kSoftSignals)
        sigaction(sig, &soft, nullptr);
    std::atexit(at_exit_report);
}

void psx_crash_trace_set_exit_origin(const char *origin)
{
    if (origin)
        s.exit_origin = origin;
}

void psx_crash_trace_dump(const char *reason, const char *extra) { build_report(reason, extra, nullptr, nullptr); }

void psx_crash_trace_soft_exit_check(int status)
{
    const int sig = s.soft_signal.load(std::memory_order_relaxed);
    if (!sig)
        return;
    psx_crash_trace_set_exit_origin(sig == SIGINT ? "signal_sigint" : sig == SIGTERM ? "signal_sigterm" : "signal_sighup");
    int64_t none = 0;
    s.exit_begun_ns.compare_exchange_strong(none, monotonic_ns());
    std::fflush(stdout);
    std::exit(status);
}

void psx_crash_trace_set_last_writes(void (*writes)()) { s_last_writes = writes; }

bool psx_crash_trace_soft_signal_pending() { return s.soft_signal.load(std::memory_order_relaxed) != 0; }

uint32_t crash_trace_peek(uint32_t a, uint8_t *out, uint32_t n)
{
    if ((a & 0x1FFFFC00u) == 0x1F800000u) {
        const uint8_t *pad = memory_get_scratchpad_ptr();
        if (!pad)
            return 0;
        const uint32_t off = a & 0x3FFu;
        const uint32_t take = n < 1024 - off ? n : 1024 - off;
        std::memcpy(out, pad + off, take);
        return take;
    }
    const uint32_t p = a & 0x1FFFFFFFu;
    const uint8_t *ram = memory_get_ram_ptr();
    if (p >= 0x800000u || !ram || !g_psx_ram_size)
        return 0;
    const uint32_t off = p & (g_psx_ram_size - 1);
    const uint32_t take = n < g_psx_ram_size - off ? n : g_psx_ram_size - off;
    std::memcpy(out, ram + off, take);
    return take;
}

uint32_t crash_trace_jal_target(uint32_t ra)
{
    if (ra < 8)
        return 0;
    const uint32_t w = (ra & ~3u) - 8;
    uint8_t b[4];
    if (crash_trace_peek(w, b, 4) != 4)
        return 0;
    const uint32_t word = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    const uint32_t op = word >> 26;
    if (op != 2 && op != 3)
        return 0;
    return (w & 0xF0000000u) | ((word & 0x03FFFFFFu) << 2);
}

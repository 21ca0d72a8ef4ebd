// freeze_heartbeat: the watchdog thread, the heartbeat file, the wedge classification, the dump
// policy and the freeze dumps. All text is built in static buffers. The watchdog reads the
// emulator's counters without locks (a torn value costs one odd sample, never a crash); only one
// dump is written at a time (s.dump_in_progress), shared by the watchdog and the fatal dump.
#include "debug/freeze_heartbeat.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "debug/crash_trace.h"
#include "debug/debug_history.h"
#include "debug/debug_server.h"
#include "debug/dump_writers.h"
#include "debug/native_stack.h"
#include "debug/rings.h"
#include "runtime/core/bios_backend.h"
#include "runtime/core/cycles.h"
#include "runtime/core/dirty_ram_dispatch.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/interpreter.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_abi.h"
#include "runtime/core/scheduler.h"
#include "runtime/core/timers.h"

namespace {

// Capacity of the sample ring. With a wake-up about every 100 ms it holds a little over six
// seconds of history, which is what the heartbeat file and each dump print.
constexpr uint32_t kRing = 64;
// Also the distance between the two samples compared: 19 steps of at least 100 ms, so a judgement
// spans roughly two seconds or more. It must stay below kRing, or the older sample would already
// be overwritten.
constexpr uint32_t kClassifyAfter = 19; // samples before the first classification
// Frames the run counts before it is judged at all: until then the host is still starting (window,
// renderer, first shader compiles), which holds the first frame for seconds on a software GL.
constexpr uint64_t kStartFrames = 60;
constexpr size_t kHeartbeatBytes = 65536;
constexpr size_t kCpuBytes = 6144;

// State shared by the watchdog, the emulator's calls and the fatal dump. The atomic fields are the
// ones other threads set or contend for; the ring and the policy are changed only by
// heartbeat_step.
struct WatchState {
    char backend[32];
    FreezeSample ring[kRing];
    // ring_head is the next slot to write and ring_count the number of valid samples before it. A
    // pause clears only the count, so the head goes on turning.
    uint32_t ring_head, ring_count;
    std::atomic<int> paused;
    // The kind the next dump reports. It is set just before write_dump, which has no parameter for
    // it, and goes back to 0 only while paused or starting.
    int32_t last_kind;
    bool started;
    // Decides when an unhealthy sample earns an automatic dump; its counters are also printed in
    // the heartbeat.
    FreezeDumpPolicy policy;
    std::atomic<int> dump_in_progress;
    // Goes up with each dump attempt, so two dumps in the same second still get different file
    // names.
    uint32_t dump_sequence;
    int32_t dump_all;          // -1 until PSX_FREEZE_DUMP_ALL is read
    // Dumps tried under PSX_FREEZE_DUMP_ALL; at six that mode stops and the normal policy decides
    // alone.
    int32_t dump_all_written;
    std::atomic<int> fatal_dumped;
    bool driven; // no thread of its own: a test runs each wake-up
};

// Initialised by position, so a new field needs its value at the same place here. The -1 is
// dump_all's "not read yet"; a zero there would turn the setting off without reading it.
WatchState s = {"psx-runtime", {}, 0, 0, {0}, 0, false, {}, {0}, 0, -1, 0, {0}, false};
char s_buf[kHeartbeatBytes];
// Held while the heartbeat file is written: the process's exit takes it and stops the writes, so an
// exit never cuts one short and leaves its temporary behind.
pthread_mutex_t s_write_lock = PTHREAD_MUTEX_INITIALIZER;
// Read and written only under s_write_lock; once true it stays true.
bool s_writes_stopped;
void (*s_write_hook)(); // a test's pause inside a write, or null
char s_cpu[kCpuBytes];
// The stdio buffer lent to the dump's FILE, static because it must outlive the stream up to
// fclose.
char s_io[65536];

int64_t wall_seconds() { return int64_t(time(nullptr)); }

// Appends when it fits; returns false (position unchanged) when it does not.
bool put(char *buf, size_t size, size_t *pos, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
// The building block of the text writers. A piece goes in whole or not at all, so a full buffer
// loses complete pieces and not half a number.
bool put(char *buf, size_t size, size_t *pos, const char *fmt, ...)
{
    if (*pos >= size)
        return false;
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf + *pos, size - *pos, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, without the terminator. With size 10 and position 7
    // there are 3 bytes left, so 2 characters fit and 3 do not. The cut text is then wiped by
    // putting the terminator back at the old position.
    if (n < 0 || size_t(n) >= size - *pos) {
        buf[*pos] = 0;
        return false;
    }
    *pos += size_t(n);
    return true;
}

// Copies the counters that classification compares, plus context for the reader, into one record.
// The fields are read one after another while the emulator runs, so they may be a few instructions
// apart.
FreezeSample take_sample()
{
    FreezeSample x{};
    x.frame = s_frame_count;
    x.cycle = psx_get_cycle_count();
    uint64_t checks = 0, cooldown = 0, entries = 0;
    int32_t dispatch = 0, in_exc = 0;
    psx_get_freeze_diag(&checks, &dispatch, &in_exc, &cooldown, &entries, &x.exc_re);
    x.in_exc = uint8_t(in_exc ? 1 : 0);
    x.dirty_insns = g_dirty_ram_insns_run;
    x.cur_fn = g_debug_current_func_addr;
    x.store_pc = g_debug_last_store_pc;
    x.i_stat = i_stat;
    int32_t pending = 0, countdown = 0, busy = 0;
    debug_machine_sources().sio_freeze_diag(&pending, &countdown, &x.sio_stat, &x.sio_ctrl, &busy);
    x.mc_max = uint8_t(debug_machine_sources().mc_max_state());
    x.wall = wall_seconds();
    x.tcp_ms = debug_server_get_tcp_stall_ms();
    timers_get_debug(1, &x.t1_count, nullptr, nullptr, &x.t1_irq_fired);
    x.irq_taken = g_irq_deliver_count;
    // Without a registered game image no translated text runs, and freeze_classify then looks at
    // interrupts taken instead of the interpreter's instruction count.
    x.interpreted_only = uint8_t(psx_game_image_registered() ? 0 : 1);
    return x;
}

// Writes the ring as JSON objects, oldest first, for both the heartbeat and the dumps. The caller
// writes the brackets around them.
void put_sample_lines(char *buf, size_t size, size_t *pos)
{
    for (uint32_t k = 0; k < s.ring_count; ++k) {
        // The oldest sample lies ring_count slots behind the head. With head 3 and count 5, k = 0
        // gives slot 62 and k = 4 gives slot 2, the newest.
        const FreezeSample &x = s.ring[(s.ring_head + kRing - s.ring_count + k) % kRing];
        if (!put(buf, size, pos,
                 "    {\"wall\":%lld,\"frame\":%" PRIu64 ",\"cyc\":%" PRIu64 ",\"exc_re\":%" PRIu64 ",\"dirty_insns\":%" PRIu64
                 ",\"cur_fn\":\"0x%08X\",\"store_pc\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"sio_stat\":\"0x%04X\",\"sio_ctrl\":"
                 "\"0x%04X\",\"in_exc\":%u,\"mc_max\":%u,\"t1_count\":%u,\"t1_irq_fired\":%" PRIu64 ",\"tcp_ms\":%" PRIu64 "}%s\n",
                 (long long)x.wall, x.frame, x.cycle, x.exc_re, x.dirty_insns, x.cur_fn, x.store_pc, x.i_stat, x.sio_stat,
                 x.sio_ctrl, x.in_exc, x.mc_max, x.t1_count, x.t1_irq_fired, x.tcp_ms, k + 1 < s.ring_count ? "," : ""))
            return;
    }
}

// Writes one named piece of guest memory as hex. n must not exceed the 64-byte buffer; with n = 0
// nothing is read and the member appears with length 0, so the JSON keeps its shape.
void put_peek(char *buf, size_t size, size_t *pos, const char *name, uint32_t addr, uint32_t n, bool comma)
{
    static uint8_t bytes[64];
    // The length printed is what was actually read, not what was asked for.
    const uint32_t got = n ? crash_trace_peek(addr, bytes, n) : 0;
    put(buf, size, pos, "%s\"%s\":{\"addr\":\"0x%08X\",\"len\":%u,\"hex\":\"", comma ? "," : "", name, addr, got);
    for (uint32_t i = 0; i < got; ++i)
        put(buf, size, pos, "%02x", bytes[i]);
    put(buf, size, pos, "\"}");
}

// The cpu, scratchpad and ram_peeks members (no braces around them).
size_t format_cpu(char *buf, size_t size)
{
    // Too small for even the first member: leaves an empty string, so callers can still add the
    // result or print the buffer.
    if (size < 64) {
        if (size)
            buf[0] = 0;
        return 0;
    }
    size_t pos = 0;
    buf[0] = 0;
    const CPUState *cpu = debug_cpu_ptr;
    CPUState zero{};
    // Before a CPU is registered a zeroed one stands in, and the reader finds the same members
    // with zero values.
    if (!cpu)
        cpu = &zero;
    // cop0 registers 12, 13 and 14 are SR, Cause and EPC. Bit 0 of SR is the current interrupt
    // enable and bit 10 the mask bit for hardware interrupts: an SR of 0x00000401 prints iec 1 and
    // im2 1.
    put(buf, size, &pos,
        "  \"cpu\": {\"pc\":\"0x%08X\",\"hi\":\"0x%08X\",\"lo\":\"0x%08X\",\"sr\":\"0x%08X\",\"cause\":\"0x%08X\",\"epc\":"
        "\"0x%08X\",\"iec\":%u,\"im2\":%u,\"gpr\":[",
        cpu->pc, cpu->hi, cpu->lo, cpu->cop0[12], cpu->cop0[13], cpu->cop0[14], cpu->cop0[12] & 1,
        (cpu->cop0[12] >> 10) & 1);
    for (int i = 0; i < 32; ++i)
        put(buf, size, &pos, "%s\"0x%08X\"", i ? "," : "", cpu->gpr[i]);
    put(buf, size, &pos, "]},\n  \"scratchpad\": \"");
    static uint8_t pad[1024];
    // The 1 KB scratchpad at its fixed PlayStation address; it takes 2048 hex digits, the largest
    // part of this text, and kCpuBytes has to hold it.
    const uint32_t got = crash_trace_peek(0x1F800000u, pad, sizeof pad);
    for (uint32_t i = 0; i < got; ++i)
        if (!put(buf, size, &pos, "%02x", pad[i]))
            break;
    put(buf, size, &pos, "\",\n  \"ram_peeks\": {");
    // Aligned down to a word. The peeks start a little before each pointer, and the tests against
    // 32 and 16 keep a small value from wrapping below address zero. For ra = 0x80012348 the
    // window is 0x80012328 to 0x80012367, with the return address in the middle.
    const uint32_t ra = cpu->gpr[31] & ~3u, s0 = cpu->gpr[16] & ~3u;
    put_peek(buf, size, &pos, "ra", ra < 32 ? ra : ra - 32, 64, false);
    put_peek(buf, size, &pos, "s0", s0 < 16 ? s0 : s0 - 16, 48, true);
    // The address called by the jump just before ra, as crash_trace_jal_target finds it. A result
    // of 0 means no target, and then nothing is peeked.
    const uint32_t target = crash_trace_jal_target(cpu->gpr[31]);
    put_peek(buf, size, &pos, "jal_target", target, target ? 64 : 0, true);
    put_peek(buf, size, &pos, "overlay_80165000", 0x80165000u, 64, true);
    put(buf, size, &pos, "}");
    return pos;
}

// Makes the text fit for a JSON string: quotes and backslashes get a backslash in front, control
// characters become spaces. Text that is too long is cut; size must be at least 1.
void escape_reason(const char *text, char *out, size_t size)
{
    size_t o = 0;
    // One step adds at most two characters, so the margin of 3 leaves room for an escaped pair and
    // the terminator, and an escape is never split.
    for (const char *p = text; *p && o + 3 < size; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out[o++] = '\\';
            out[o++] = char(c);
        } else {
            out[o++] = c < 0x20 ? ' ' : char(c);
        }
    }
    out[o] = 0;
}

// Builds the whole JSON text in s_buf first and touches the disk only when it is complete. The
// sample supplies the values taken at wake-up; the other counters are read again here and may be
// slightly newer.
void write_heartbeat(const FreezeSample &x)
{
    uint64_t checks = 0, cooldown = 0, entries = 0, re = 0;
    int32_t dispatch = 0, in_exc = 0;
    psx_get_freeze_diag(&checks, &dispatch, &in_exc, &cooldown, &entries, &re);
    int32_t pending = 0, countdown = 0, busy = 0;
    uint16_t stat = 0, ctrl = 0;
    debug_machine_sources().sio_freeze_diag(&pending, &countdown, &stat, &ctrl, &busy);
    uint16_t t1 = 0, t1_target = 0;
    uint32_t t1_mode = 0;
    uint64_t t1_fired = 0;
    timers_get_debug(1, &t1, &t1_target, &t1_mode, &t1_fired);
    uint32_t b_ra = 0, b_pc = 0, b_sp = 0, b_gsp = 0, b_unique = 0;
    uint64_t b_count = 0;
    psx_bail_ledger_top(&b_ra, &b_pc, &b_sp, &b_gsp, &b_count, &b_unique);
    const PsxBailFirst first = psx_bail_first_get();
    const PsxRaTripwire tw = psx_ra_tripwire_get();
    // Bare null without a fatal halt, a quoted string with one. The 400 bytes hold the longest
    // escaped reason (esc is 384) and its two quotes.
    char fatal[400] = "null";
    if (const char *reason = psx_fatal_halt_message()) {
        char esc[384];
        escape_reason(reason, esc, sizeof esc);
        std::snprintf(fatal, sizeof fatal, "\"%s\"", esc);
    }
    size_t pos = 0;
    // If this first block does not fit, the function returns and the previous heartbeat file
    // stays. The timer 1 mode is also printed in parts: 0x0110 gives clock source 1 (bits 8 and 9)
    // and interrupt on target 1 (bit 4). The printed limit of 2 matches the policy, which disables
    // each of its two classes after one success.
    if (!put(s_buf, sizeof s_buf, &pos,
             "{\n  \"backend\": \"%s\",\n  \"wall_clock_epoch\": %lld,\n  \"frame_count\": %" PRIu64 ",\n  \"psx_cycle_count\": %" PRIu64
             ",\n  \"current_func\": \"0x%08X\",\n  \"last_store_pc\": \"0x%08X\",\n  \"total_checks\": %" PRIu64
             ",\n  \"dispatch_count\": %d,\n  \"in_exception\": %d,\n  \"post_exception_cooldown\": %" PRIu64
             ",\n  \"exception_entries\": %" PRIu64 ",\n  \"exception_reentry_blocks\": %" PRIu64
             ",\n  \"sio_irq_pending\": %d,\n  \"sio_irq_countdown\": %d,\n  \"sio_stat\": \"0x%04X\",\n  \"sio_ctrl\": \"0x%04X\""
             ",\n  \"sio_card_active\": %d,\n  \"i_stat\": \"0x%08X\",\n  \"i_mask\": \"0x%08X\",\n  \"mc_max_state\": %u"
             ",\n  \"tx_writes\": %u,\n  \"dirty_ram_blocks\": %" PRIu64 ",\n  \"dirty_ram_insns\": %" PRIu64
             ",\n  \"dirty_pump_max_gap_insns\": %" PRIu64 ",\n  \"dirty_pump_count\": %" PRIu64
             ",\n  \"t1_count\": %u,\n  \"t1_target\": %u,\n  \"t1_mode\": \"0x%04X\",\n  \"t1_clock_src\": %u"
             ",\n  \"t1_irq_on_target\": %u,\n  \"t1_irq_fired\": %" PRIu64
             ",\n  \"bail_top_site_ra\": \"0x%08X\",\n  \"bail_top_wild_pc\": \"0x%08X\",\n  \"bail_top_site_sp\": \"0x%08X\""
             ",\n  \"bail_top_guest_sp\": \"0x%08X\",\n  \"bail_top_count\": %" PRIu64 ",\n  \"bail_unique_keys\": %u"
             ",\n  \"bail_first_site_ra\": \"0x%08X\",\n  \"bail_first_wild_pc\": \"0x%08X\",\n  \"bail_first_frame\": %u"
             ",\n  \"bail_first_in_exc\": %u,\n  \"ra_tw_latched\": %u,\n  \"ra_tw_site\": %u,\n  \"ra_tw_pc\": \"0x%08X\""
             ",\n  \"ra_tw_prev_ra\": \"0x%08X\",\n  \"ra_tw_frame\": %u,\n  \"ra_tw_in_exc\": %u,\n  \"ra_tw_sp\": \"0x%08X\""
             ",\n  \"vblank_raise_count\": %" PRIu64 ",\n  \"vblank_deliver_count\": %" PRIu64 ",\n  \"vblank_ack_count\": %" PRIu64
             ",\n  \"irq_deliver_count\": %" PRIu64 ",\n  \"tcp_send_stall_ms\": %" PRIu64 ",\n  \"tcp_clients_dropped\": %" PRIu64
             ",\n  \"bail_first\": %" PRIu64 ",\n  \"bail_resolved\": %" PRIu64 ",\n  \"bail_flattened\": %" PRIu64
             ",\n  \"bail_anomaly\": %" PRIu64 ",\n  \"automatic_freeze_dumps\": %u,\n  \"failed_freeze_dumps\": %u"
             ",\n  \"suppressed_freeze_events\": %u,\n  \"automatic_freeze_dump_limit\": 2,\n  \"fatal\": %s,\n  \"ring\": [\n",
             s.backend, (long long)x.wall, x.frame, x.cycle, x.cur_fn, x.store_pc, checks, dispatch, in_exc, cooldown,
             entries, re, pending, countdown, stat, ctrl, busy, i_stat, i_mask, debug_machine_sources().mc_max_state(),
             debug_machine_sources().tx_writes(), g_dirty_ram_blocks_run, g_dirty_ram_insns_run,
             g_dirty_pump_max_gap_insns, g_dirty_pump_count, t1, t1_target, t1_mode, (t1_mode >> 8) & 3,
             (t1_mode >> 4) & 1, t1_fired, b_ra, b_pc, b_sp, b_gsp, b_count, b_unique, first.site_ra, first.wild_pc,
             first.frame, first.in_exc, tw.latched, tw.site, tw.pc, tw.prev_ra, tw.frame, tw.in_exc, tw.sp,
             g_vblank_raise_count, g_vblank_deliver_count, g_vblank_ack_count, g_irq_deliver_count,
             debug_server_get_tcp_stall_ms(), debug_server_get_tcp_drops(), g_psx_bail_first, g_psx_bail_resolved,
             g_psx_bail_flattened, g_psx_bail_anomaly, s.policy.successful, s.policy.failed, s.policy.suppressed, fatal))
        return;
    put_sample_lines(s_buf, sizeof s_buf, &pos);
    put(s_buf, sizeof s_buf, &pos, "  ],\n");
    // format_cpu writes from the current end and returns its own length, so the position has to be
    // moved on here.
    pos += format_cpu(s_buf + pos, sizeof s_buf - pos);
    put(s_buf, sizeof s_buf, &pos, "\n}\n");
    char path[4160], tmp[4160];
    if (!psx_crash_trace_path("psx_freeze_heartbeat.json", path, sizeof path) ||
        !psx_crash_trace_path("psx_freeze_heartbeat.json.tmp", tmp, sizeof tmp))
        return;
    // Taken only after the text is ready, so an exit waits for the file work alone. The stop flag
    // must be tested under the same lock, or a write could begin just after stop_writes has
    // returned.
    pthread_mutex_lock(&s_write_lock);
    FILE *f = s_writes_stopped ? nullptr : std::fopen(tmp, "wb");
    if (f) {
        if (s_write_hook)
            s_write_hook();
        const bool ok = std::fwrite(s_buf, 1, pos, f) == pos;
        // Readers may open the file at any moment: they see the old one or the new one, never a part.
        if (std::fclose(f) == 0 && ok)
            std::rename(tmp, path);
        else
            std::remove(tmp);
    }
    pthread_mutex_unlock(&s_write_lock);
}

// At exit: waits for a write under way and lets no other begin.
void stop_writes()
{
    pthread_mutex_lock(&s_write_lock);
    s_writes_stopped = true;
    pthread_mutex_unlock(&s_write_lock);
}

// Writes the main thread's native stack as a JSON array, with symbol and module where they can be
// resolved and the bare address otherwise. Its static name buffers are shared, so it is called
// only from write_dump, while dump_in_progress is held.
void write_stack(FILE *f)
{
    uintptr_t frames[128];
    const int n = native_stack_capture_main(frames, 128);
    starvation_watchdog_heartbeat();
    std::fputc('[', f);
    static char name[512], module[1024], clean[512];
    for (int i = 0; i < n; ++i) {
        std::fprintf(f, "%s{\"depth\":%d,\"addr\":\"0x%016llX\"", i ? "," : "", i, (unsigned long long)frames[i]);
        uint64_t disp = 0, rva = 0;
        if (native_stack_symbol(frames[i], name, sizeof name, &disp, module, sizeof module, &rva)) {
            size_t o = 0;
            // Characters that would need escaping become underscores, so one byte in is one byte
            // out and the limit of 510 keeps the terminator inside clean.
            for (const char *p = name; *p && o < 510; ++p) {
                const unsigned char c = static_cast<unsigned char>(*p);
                clean[o++] = (c == '\\' || c == '"' || c < 0x20) ? '_' : char(c);
            }
            clean[o] = 0;
            std::fprintf(f, ",\"symbol\":\"%s\",\"displacement\":%llu", clean, (unsigned long long)disp);
            if (module[0]) {
                o = 0;
                for (const char *p = module; *p && o < 510; ++p) {
                    const unsigned char c = static_cast<unsigned char>(*p);
                    clean[o++] = (c == '\\' || c == '"' || c < 0x20) ? '_' : char(c);
                }
                clean[o] = 0;
                std::fprintf(f, ",\"module\":\"%s\",\"rva\":\"0x%llX\"", clean, (unsigned long long)rva);
            }
        }
        std::fputc('}', f);
    }
    std::fputc(']', f);
}

// Writes one complete dump and returns true only if every byte reached the file. The caller sets
// s.last_kind first. False also means that another dump was under way or that the file could not
// be opened.
bool write_dump(const FreezeSample &x)
{
    int expected = 0;
    // Claims the shared static buffers and the stream buffer. A caller that loses returns without
    // clearing the flag, which belongs to the winner; every later way out must store 0, or no dump
    // could be written again in this run.
    if (!s.dump_in_progress.compare_exchange_strong(expected, 1))
        return false;
    const uint32_t n = s.dump_sequence++;
    char name[128], path[4300];
    bool ok = freeze_dump_format_path(name, sizeof name, s.backend, (long long)x.wall, n) &&
              psx_crash_trace_path(name, path, sizeof path);
    FILE *f = ok ? std::fopen(path, "wb") : nullptr;
    if (!f) {
        s.dump_in_progress.store(0);
        return false;
    }
    // Must come before the first output on the stream.
    std::setvbuf(f, s_io, _IOFBF, sizeof s_io);
    uint64_t checks = 0, cooldown = 0, entries = 0, re = 0;
    int32_t dispatch = 0, in_exc = 0;
    psx_get_freeze_diag(&checks, &dispatch, &in_exc, &cooldown, &entries, &re);
    int32_t pending = 0, countdown = 0, busy = 0;
    uint16_t stat = 0, ctrl = 0;
    debug_machine_sources().sio_freeze_diag(&pending, &countdown, &stat, &ctrl, &busy);
    // Read once, so the kind printed and the stacks chosen further down agree.
    const int kind = s.last_kind;
    // The numbers under caps are the record limits handed to the ring writers below and have to
    // change together with them.
    std::fprintf(f,
                 "{\n  \"backend\": \"%s\",\n  \"wall_clock_epoch\": %lld,\n  \"frame_count\": %" PRIu64
                 ",\n  \"psx_cycle_count\": %" PRIu64 ",\n  \"current_func\": \"0x%08X\",\n  \"last_store_pc\": \"0x%08X\""
                 ",\n  \"total_checks\": %" PRIu64 ",\n  \"dispatch_count\": %d,\n  \"in_exception\": %d"
                 ",\n  \"exception_entries\": %" PRIu64 ",\n  \"exception_reentry_blocks\": %" PRIu64
                 ",\n  \"sio_stat\": \"0x%04X\",\n  \"sio_ctrl\": \"0x%04X\",\n  \"sio_card_active\": %d"
                 ",\n  \"i_stat\": \"0x%08X\",\n  \"i_mask\": \"0x%08X\",\n  \"mc_max_state\": %u,\n  \"tx_writes\": %u"
                 ",\n  \"dirty_ram_blocks\": %" PRIu64 ",\n  \"dirty_ram_insns\": %" PRIu64 ",\n  \"dirty_pump_max_gap_insns\": %" PRIu64
                 ",\n  \"dirty_pump_count\": %" PRIu64 ",\n  \"tcp_send_stall_ms\": %" PRIu64 ",\n  \"tcp_clients_dropped\": %" PRIu64
                 ",\n  \"bail_first\": %" PRIu64 ",\n  \"bail_resolved\": %" PRIu64 ",\n  \"bail_flattened\": %" PRIu64
                 ",\n  \"bail_anomaly\": %" PRIu64 ",\n  \"present_slow_count\": 0,\n  \"present_vsync_disabled\": 0"
                 ",\n  \"wedge_kind\": %d,\n  \"wedge_kind_name\": \"%s\",\n"
                 "  \"caps\": {\"wtrace_all\":262144,\"wtrace\":65536,\"frames\":3600,\"sio_pc\":65536,\"thread\":65536,"
                 "\"restore\":65536,\"fn_entry\":65536,\"dirty_block\":262144},\n  \"heartbeat_ring\": [\n",
                 s.backend, (long long)x.wall, x.frame, x.cycle, x.cur_fn, x.store_pc, checks, dispatch, in_exc, entries,
                 re, stat, ctrl, busy, i_stat, i_mask, debug_machine_sources().mc_max_state(),
                 debug_machine_sources().tx_writes(), g_dirty_ram_blocks_run, g_dirty_ram_insns_run,
                 g_dirty_pump_max_gap_insns, g_dirty_pump_count, debug_server_get_tcp_stall_ms(),
                 debug_server_get_tcp_drops(), g_psx_bail_first, g_psx_bail_resolved, g_psx_bail_flattened,
                 g_psx_bail_anomaly, kind, freeze_kind_name(kind));
    static char lines[kHeartbeatBytes];
    size_t pos = 0;
    put_sample_lines(lines, sizeof lines, &pos);
    std::fwrite(lines, 1, pos, f);
    std::fputs("  ],\n", f);
    // The newest records of each trace ring (an unarmed ring gives an empty array).
    std::fputs("  \"wtrace_all\": ", f);
    debug_server_freeze_dump_wtrace_all_json(f, 262144);
    std::fputs(",\n  \"wtrace\": ", f);
    debug_server_freeze_dump_wtrace_json(f, 65536);
    std::fputs(",\n  \"frame_history\": ", f);
    debug_server_freeze_dump_frame_history_json(f, 3600);
    std::fputs(",\n  \"sio_pc_trace\": ", f);
    debug_server_freeze_dump_sio_pc_json(f, 65536);
    std::fputs(",\n  \"thread_trace\": ", f);
    debug_server_freeze_dump_thread_trace_json(f, 65536);
    std::fputs(",\n  \"restore_trace\": ", f);
    debug_server_freeze_dump_restore_trace_json(f, 65536);
    std::fputs(",\n  \"fn_entry\": ", f);
    debug_server_freeze_dump_fn_entry_json(f, 65536);
    std::fputs(",\n  \"dirty_block\": ", f);
    debug_server_freeze_dump_dirty_block_json(f, 262144);
    std::fputs(",\n  \"main_stack\": ", f);
    // In a hard freeze no frame was completed, so one stack shows where the main thread is. For
    // the other kinds this member stays an empty array.
    if (kind == kFreezeHard)
        write_stack(f);
    else
        std::fputs("[]", f);
    std::fputs(",\n  \"main_stack_samples\": [", f);
    // Here the main thread is still moving and one stack would show only a moment. Eight are taken
    // about 2 ms apart, so a frame that recurs marks the busy place. A fatal dump gets neither
    // form.
    if (kind == kFreezeReentryStorm || kind == kFreezeSlowFrames || kind == kFreezeSpin) {
        for (int i = 0; i < 8; ++i) {
            if (i)
                std::fputc(',', f);
            write_stack(f);
            usleep(2000);
        }
    }
    std::fputs("]\n,\n", f);
    format_cpu(s_cpu, sizeof s_cpu);
    std::fputs(s_cpu, f);
    std::fputs("\n}\n", f);
    // A buffered write may fail only at the flush inside fclose, so both results count. A dump
    // that failed is removed, so that no cut-off JSON is left behind.
    ok = !std::ferror(f);
    if (std::fclose(f) != 0)
        ok = false;
    if (!ok)
        std::remove(path);
    // Last, after the static buffers and the path are done with.
    s.dump_in_progress.store(0);
    return ok;
}

// One wake-up: sample, classify, perhaps dump, then rewrite the heartbeat. The heartbeat comes
// last so that its policy counters include a dump made in this step, and it is written while
// paused too.
void heartbeat_step()
{
    const FreezeSample x = take_sample();
    s.ring[s.ring_head] = x;
    s.ring_head = (s.ring_head + 1) % kRing;
    // The count before this sample; it is also the number of steps back to the oldest one
    // available.
    const uint32_t n = s.ring_count;
    int kind = kFreezeHealthy;
    const bool paused = s.paused.load(std::memory_order_relaxed) != 0 || x.frame < kStartFrames;
    if (paused) {
        // The samples of a held or starting game tell nothing; classification starts over when it goes on.
        s.ring_count = 0;
        s.last_kind = 0;
    } else {
        s.ring_count = n + 1 < kRing ? n + 1 : kRing;
        // The head has already moved on, so the newest sample is at head - 1 and the comparison
        // partner 19 before that. With head 5 the newest is slot 4 and the partner (5 + 64 - 1 -
        // 19) % 64 = 49.
        if (n >= kClassifyAfter)
            kind = freeze_classify(x, s.ring[(s.ring_head + kRing - 1 - kClassifyAfter) % kRing],
                                   debug_machine_sources().mdec_recently_active);
    }
    if (s.dump_all < 0) {
        const char *v = std::getenv("PSX_FREEZE_DUMP_ALL");
        // Only the first character counts: unset, empty, "0" and "01" leave the mode off, "1"
        // turns it on.
        s.dump_all = (v && v[0] && v[0] != '0') ? 1 : 0;
    }
    if (!paused) {
        // During the first 10000 frames a spin verdict is dropped and counts as a healthy sample
        // for the policy as well. The other kinds are judged from kStartFrames on.
        if (kind == kFreezeSpin && x.frame < 10000)
            kind = kFreezeHealthy;
        // In this mode each unhealthy sample is dumped without asking the policy, up to six
        // attempts, and a failed attempt counts too. The policy does not see these samples, so its
        // own allowance is still whole afterwards.
        if (s.dump_all == 1 && kind != 0 && s.dump_all_written < 6) {
            s.last_kind = kind;
            ++s.dump_all_written;
            write_dump(x);
        } else if (freeze_dump_policy_observe(&s.policy, kind, psx_fatal_halt_message() != nullptr)) {
            s.last_kind = kind;
            if (s.dump_all == 1)
                ++s.dump_all_written;
            // Each yes from observe must be answered with the result, which ends the pending state
            // and decides whether that class may dump again.
            freeze_dump_policy_record_result(&s.policy, write_dump(x) ? 1 : 0);
        }
    }
    write_heartbeat(x);
}

void *heartbeat_thread(void *)
{
    pthread_setname_np(pthread_self(), "psx-freeze-wd");
    for (;;) {
        heartbeat_step();
        // The sleep follows the work, so the period is 100 ms plus the step's own time, and a long
        // dump delays the next sample.
        usleep(100000);
    }
    return nullptr;
}

} // namespace

// Starts the watchdog once; a call after success does nothing. If the thread cannot be created,
// started stays false and a later call tries again.
void freeze_heartbeat_start(const char *backend)
{
    if (s.started)
        return;
    // A null or empty name keeps the default. A longer one is cut to 31 characters; it becomes
    // part of the dump's file name.
    if (backend && *backend)
        std::snprintf(s.backend, sizeof s.backend, "%s", backend);
    // Comes before the thread exists, since the watchdog captures the main thread's stack through
    // the same module.
    native_stack_prepare_main();
    // A killed run's temporary goes; this run's own writes end before the process does.
    char tmp[4160];
    if (psx_crash_trace_path("psx_freeze_heartbeat.json.tmp", tmp, sizeof tmp))
        std::remove(tmp);
    // Kept across calls, so a start repeated after a failed thread does not register the exit
    // handler twice.
    static bool stop_at_exit = false;
    if (!stop_at_exit)
        stop_at_exit = std::atexit(stop_writes) == 0;
    if (s.driven) {
        s.started = true;
        return;
    }
    pthread_t thread;
    if (pthread_create(&thread, nullptr, heartbeat_thread, nullptr) != 0)
        return;
    // Never joined: it runs until the process ends and holds nothing that needs releasing.
    pthread_detach(thread);
    s.started = true;
}

void freeze_heartbeat_set_paused(int32_t paused) { s.paused.store(paused ? 1 : 0); }

void freeze_heartbeat_drive_for_test()
{
    // Has an effect only before freeze_heartbeat_start, which reads the flag to decide whether to
    // create the thread.
    if (!s.started)
        s.driven = true;
}

void freeze_heartbeat_set_write_hook_for_test(void (*hook)()) { s_write_hook = hook; }

void freeze_heartbeat_step_for_test()
{
    if (s.started && s.driven)
        heartbeat_step();
}

void freeze_heartbeat_fatal_dump(const char *)
{
    // The exchange lets only the first caller through, even if two threads fail together.
    if (s.fatal_dumped.exchange(1))
        return;
    FreezeSample x = take_sample();
    s.last_kind = kFreezeFatal;
    write_dump(x);
}

const char *freeze_kind_name(int kind)
{
    // Indexed by the kind's number, so a new kind needs its name at that position and a higher
    // bound below. The name goes into the dump next to the number.
    static const char *const names[] = {"healthy", "hard_freeze", "reentry_storm", "slow_frames", "fatal", "spin_freeze"};
    return kind >= 0 && kind <= 5 ? names[kind] : "unknown";
}

// Compares two samples and returns the first kind that applies, so the order of the tests matters:
// no frames, too many blocked exception entries per frame, too few frames, then no visible
// progress.
int freeze_classify(const FreezeSample &now, const FreezeSample &then, int (*mdec_active)(uint32_t frames))
{
    // Must stay first: it keeps the subtraction below from wrapping and the division from dividing
    // by zero.
    if (now.frame <= then.frame)
        return kFreezeHard;
    const uint64_t frames = now.frame - then.frame;
    // A counter that appears to run backwards counts as no change instead of a huge difference.
    const uint64_t re = now.exc_re > then.exc_re ? now.exc_re - then.exc_re : 0;
    // Whole-number division: over 10 frames, 200009 blocks give 20000 and pass, 200010 give 20001
    // and count as a storm.
    if (re / frames > 20000)
        return kFreezeReentryStorm;
    // Frames 1000 to 1009 make 9 and are slow; 1000 to 1010 make 10 and go on to the progress
    // test. Over about two seconds that is a limit of roughly five frames a second.
    if (frames < 10)
        return kFreezeSlowFrames;
    // The interpreter's count shows overlay code running beside translated text; where it runs every
    // instruction it moves in a spin too, and an interrupt taken is what shows the guest is served.
    const bool ran = now.interpreted_only ? now.irq_taken != then.irq_taken : now.dirty_insns != then.dirty_insns;
    const bool progress = now.cur_fn != then.cur_fn || now.store_pc != then.store_pc || ran;
    if (progress)
        return kFreezeHealthy;
    // Frames pass but nothing else moved. Recent work by the video decoder over the same span
    // still counts as healthy; a null callback means no such excuse.
    return (mdec_active && mdec_active(uint32_t(frames + 1))) ? kFreezeHealthy : kFreezeSpin;
}

// Groups bad samples into episodes and returns 1 when one should be dumped, at most once per
// episode unless it worsens to a hard freeze. After a 1 the caller must call
// freeze_dump_policy_record_result.
int freeze_dump_policy_observe(FreezeDumpPolicy *p, int kind, int fatal_set)
{
    if (fatal_set || !p)
        return 0;
    if (kind == kFreezeHealthy) {
        // Twenty healthy samples in a row, about two seconds, end an episode. A single bad one in
        // between starts the count again, so a flickering freeze stays one episode.
        if (p->episode_active && ++p->healthy_streak >= 20) {
            p->healthy_streak = 0;
            p->episode_kind = 0;
            p->episode_active = 0;
        }
        return 0;
    }
    if (kind != kFreezeHard && kind != kFreezeReentryStorm && kind != kFreezeSlowFrames && kind != kFreezeSpin)
        return 0;
    p->healthy_streak = 0;
    if (p->episode_active) {
        // Within an episode only the first step up to a hard freeze passes. Slow frames that turn
        // into a hard freeze can give two dumps; a hard freeze that turns into slow frames gives
        // one.
        if (kind != kFreezeHard || p->episode_kind == kFreezeHard)
            return 0;
        p->episode_kind = kFreezeHard;
    } else {
        p->episode_active = 1;
        p->episode_kind = uint32_t(kind);
    }
    // Hard freezes have an allowance of their own, so an earlier dump of a milder kind cannot use
    // it up.
    const bool disabled = kind == kFreezeHard ? p->hard_disabled : p->other_disabled;
    if (disabled) {
        // The episode is already open at this point, so a long freeze adds one here and not one
        // per sample.
        ++p->suppressed;
        return 0;
    }
    p->pending_kind = uint32_t(kind);
    return 1;
}

// Books the result of the dump that observe asked for. Without a pending kind it does nothing, so
// a result cannot be counted twice.
void freeze_dump_policy_record_result(FreezeDumpPolicy *p, int ok)
{
    if (!p || !p->pending_kind)
        return;
    const bool hard = p->pending_kind == kFreezeHard;
    if (ok) {
        (hard ? p->hard_disabled : p->other_disabled) = 1;
        ++p->successful;
    } else {
        ++p->failed;
        uint32_t &failures = hard ? p->failures_hard : p->failures_other;
        // A failed dump may be tried again, but the third failure in a class disables it, so a
        // full disk is not written to for ever.
        if (++failures >= 3)
            (hard ? p->hard_disabled : p->other_disabled) = 1;
        // Closing the episode is what makes the retry possible: the next bad sample opens a new
        // one and asks again.
        p->healthy_streak = 0;
        p->episode_kind = 0;
        p->episode_active = 0;
    }
    p->pending_kind = 0;
}

// Builds the dump's file name, without a directory; backend "psx-runtime", epoch 100 and sequence
// 2 give psx_freeze_dump_psx-runtime_100_2.json. A name that does not fit returns 0, and
// write_dump then opens no file.
int freeze_dump_format_path(char *buf, size_t size, const char *backend, long long epoch, unsigned seq)
{
    if (!buf || !backend || !size)
        return 0;
    const int n = std::snprintf(buf, size, "psx_freeze_dump_%s_%lld_%u.json", backend, epoch, seq);
    return n > 0 && size_t(n) < size ? 1 : 0;
}

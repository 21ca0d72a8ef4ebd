// xprobe: the instruction log (65,536 records, allocated on its first record), the boundary probe
// with its frame-summary (512) and detail (16,384) rings, the watch list, the trip, and the three
// per-frame entry counters; each with its JSON report. Main thread only.
#include "runtime/core/xprobe.h"
#include "runtime/core/machine_internal.h"

#include <pthread.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "runtime/core/dirty_ram_dispatch.h"
#include "runtime/core/interp_call.h"
#include "runtime/core/json_out.h"
#include "runtime/core/memory.h"

// Keeps bounded diagnostic histories and renders them as JSON on request. Instructions pass a
// freeze test and an address filter before entering the log, while boundary events are folded into
// per-frame totals, with a detail record for watched or forced targets and an optional fatal stop.
// A frame is closed lazily, by the first event bearing another frame number or by a report. The
// rings share one scheme: a sequence number that keeps growing, masked to pick the slot, so the
// newest entry replaces the oldest.
int32_t g_xprobe_insn_log_on = 0;
// Half-open range: equal bounds, as here, match no address.
uint32_t g_insn_gate_lo = 0, g_insn_gate_hi = 0;
uint32_t g_insn_freeze_on_target = 0;
int32_t g_freeze_snap_valid = 0;
// State at the first hit of the freeze target; later hits leave it alone while g_freeze_snap_valid
// is set.
uint32_t g_freeze_snap_pc = 0, g_freeze_snap_insn = 0, g_freeze_snap_tcb = 0, g_freeze_snap_gpr[32] = {};
uint64_t g_dirty_ram_insn_log_seq = 0;
// The initial -1 is nonzero on purpose: it lets the first event through the inline flag test, so
// that the environment gets read.
int32_t g_xprobe_active = -1;
int32_t g_xprobe_frame_trip = 0, g_xprobe_stk_kb = 0, g_xprobe_warmup = 0;
// No frame counted yet: cur_frame -1.
XprobeSiteCounter g_site_interp = {{}, 0, 0, 0xFFFFFFFFu, 0};
XprobeSiteCounter g_site_dd954 = {{}, 0, 0, 0xFFFFFFFFu, 0};
XprobeSiteCounter g_site_dd264 = {{}, 0, 0, 0xFFFFFFFFu, 0};

namespace {

// Ring sizes must stay powers of two, because slots are chosen with "& (size - 1)".
constexpr uint32_t kSumSize = 512;
constexpr uint32_t kDetSize = 16384;
constexpr uint32_t kMaxWatch = 32;
constexpr uint32_t kNoFrame = 0xFFFFFFFFu;
constexpr uint32_t kA954 = 0x8001A954u;
constexpr const char *kTripMessage = "xprobe: interp<->compiled boundary onset trip (per-frame crossings/host-stack "
                                     "over armed threshold \xE2\x80\x94 see xprobe rings)";

// Totals of one frame; cyc runs from the frame's first event to the moment it was closed, not to
// the frame's own end.
struct XSum {
    uint32_t frame, cr, a954;
    int32_t dmax;
    uint32_t stk;
    uint64_t cyc;
};

struct XDet {
    uint32_t f;
    uint64_t cyc;
    uint32_t src, tgt, ds, sp, ra, stk, ist, imk;
    uint16_t d;
    uint8_t op, site;
};

struct ProbeState {
    XprobeInsnRecord *log = nullptr;         // instruction log, allocated on the first record
    int32_t fixed_windows = 0;               // the log's fixed address windows are armed
    uint32_t frame = kNoFrame;               // frame being counted
    uint32_t crossings = 0, a954 = 0;
    int32_t depth_max = 0;
    uint32_t stk_max_kb = 0;
    uint64_t cyc_start = 0;
    uint32_t first_depth_frame = kNoFrame;
    uint64_t first_depth_cycle = 0;
    // Total ever written, not the fill level: the ring holds the last min(sum_seq, 512) summaries.
    uint64_t sum_seq = 0;                    // summaries written to s_sum
    uint64_t det_seq = 0;                    // details written to s_det
    uint32_t watch[kMaxWatch] = {};
    int32_t watch_n = 0;
    int8_t watch_env_done = 0;               // PSX_XPROBE_WATCH read or a list set by command
    uint8_t tripped = 0;
    int8_t env_done = 0;                     // the trip thresholds were read
    uintptr_t stack_base = 0;                // top of the main thread's stack
};

ProbeState s;
XSum s_sum[kSumSize];  // frame summaries
XDet s_det[kDetSize];  // detail records

const char *const kOpNames[] = {"JAL", "JALR", "JR", "J", "DD", "BR", "RES"};

// Base 0 accepts decimal, 0x hexadecimal and leading-zero octal. Unset or non-numeric text gives
// 0, which leaves a threshold off.
uint32_t env_int(const char *name)
{
    const char *v = std::getenv(name);
    return v ? uint32_t(std::strtol(v, nullptr, 0)) : 0;
}

// Replaces the list, keeping physical addresses: 0x8001A954 is stored as 0x0001A954. Parsing ends
// at the first item that is not an unsigned number, so "0x100,x,0x200" yields just 0x100. Numbers
// beyond the 32nd are parsed but dropped.
void parse_watch(const char *text)
{
    s.watch_n = 0;
    const char *p = text;
    while (p && *p) {
        // Every white space is a separator: strtoul skips it itself and would then take a sign
        // ("\n-4" read as 0xFFFFFFFC).
        if (std::isspace(static_cast<unsigned char>(*p)) || *p == ',' || *p == ';') {
            ++p;
            continue;
        }
        char *end = nullptr;
        const unsigned long v = std::strtoul(p, &end, 0);
        if (end == p || *p == '-' || *p == '+')
            break;
        if (s.watch_n < int32_t(kMaxWatch))
            s.watch[s.watch_n++] = uint32_t(v) & 0x1FFFFFFFu;
        p = end;
    }
}

// Reads the variable at most once. A list set by command raises the same flag first, so the
// environment cannot replace it.
void read_watch_env()
{
    if (s.watch_env_done)
        return;
    s.watch_env_done = 1;
    parse_watch(std::getenv("PSX_XPROBE_WATCH"));
}

// Host stack in use, in whole KB: a frame 20,480 bytes below the top gives 20. The top is looked
// up once and cached, which is valid only because a single thread calls this. If the lookup fails
// the result is 0, so the stack threshold cannot trip.
uint32_t stack_kb()
{
    if (!s.stack_base) {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void *addr = nullptr;
            size_t size = 0;
            // The reported address is the lowest byte of the stack; adding the size gives the top,
            // from which the stack grows down.
            if (pthread_attr_getstack(&attr, &addr, &size) == 0)
                s.stack_base = reinterpret_cast<uintptr_t>(addr) + size;
            pthread_attr_destroy(&attr);
        }
    }
    const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    return s.stack_base > here ? uint32_t((s.stack_base - here) / 1024) : 0;
}

// Copies the running totals without clearing them; the caller that starts a new frame does that.
void close_frame()
{
    s_sum[s.sum_seq++ & (kSumSize - 1)] =
        XSum{s.frame, s.crossings, s.a954, s.depth_max, s.stk_max_kb, psx_cycle_count - s.cyc_start};
}

// Must run after any change to the gate, the windows or the freeze target, since the interpreter
// loop looks only at the resulting flag.
void recompute_log_on()
{
    g_xprobe_insn_log_on = (s.fixed_windows || g_insn_gate_lo < g_insn_gate_hi || g_insn_freeze_on_target) ? 1 : 0;
}

// Expects an address already masked to physical. The gate applies whether or not the fixed windows
// are armed.
bool logged_pc(uint32_t phys)
{
    if (phys >= g_insn_gate_lo && phys < g_insn_gate_hi)
        return true;
    return s.fixed_windows && ((phys >= 0x1E00u && phys <= 0x1FFFu) || (phys >= 0xA0u && phys <= 0xBFu) ||
                               (phys >= 0xE0000u && phys <= 0xEFFFFu) || (phys >= 0x5C0u && phys < 0x620u));
}

// Claims the next slot. If the allocation fails, the sequence number does not advance and the next
// record tries again. The slot is cleared because a marker fills only a few fields and would
// otherwise show values of the record it replaces.
XprobeInsnRecord *next_record()
{
    if (!s.log) {
        s.log = static_cast<XprobeInsnRecord *>(std::calloc(kInsnLogSize, sizeof(XprobeInsnRecord)));
        if (!s.log)
            return nullptr;
    }
    XprobeInsnRecord *r = &s.log[g_dirty_ram_insn_log_seq & (kInsnLogSize - 1)];
    *r = XprobeInsnRecord{};
    r->seq = g_dirty_ram_insn_log_seq++;
    return r;
}

// Follows two pointers: the word at 0x108 gives a table, whose first word is returned. A zero
// table gives 0 instead of a read from address 0.
uint32_t thread_word(const CPUState *ctx)
{
    const uint32_t table = ctx->read_word(0x108u);
    return table ? ctx->read_word(table) : 0;
}

// The detail form adds the interrupt registers and prints op 6 as "?"; the short form names it
// "RES".
void put_det(JsonOut &o, const XDet &d, bool detail, bool first)
{
    const char *op = detail ? (d.op < 6 ? kOpNames[d.op] : "?") : (d.op < 7 ? kOpNames[d.op] : "?");
    o.put("%s\n      {\"f\": %u, \"cyc\": %llu, \"op\": \"%s\", \"site\": %u, \"src\": \"0x%08X\", \"tgt\": "
          "\"0x%08X\", \"ds\": \"0x%08X\", \"sp\": \"0x%08X\", \"ra\": \"0x%08X\", \"d\": %u, \"stk\": %u",
          first ? "" : ",", d.f, static_cast<unsigned long long>(d.cyc), op, unsigned(d.site), d.src, d.tgt, d.ds,
          d.sp, d.ra, unsigned(d.d), d.stk);
    if (detail)
        o.put(", \"ist\": \"0x%X\", \"imk\": \"0x%X\"", d.ist, d.imk);
    o.put("}");
}

XprobeSiteCounter *counter_of(uint32_t counter)
{
    switch (counter) {
    case 0: return &g_site_interp;
    case 1: return &g_site_dd954;
    case 2: return &g_site_dd264;
    default: return nullptr;
    }
}

// Zeroing alone would leave cur_frame at 0, a real frame number, and entries in frame 0 would
// count as a continuation.
void reset_counter(XprobeSiteCounter &c)
{
    c = XprobeSiteCounter{};
    c.cur_frame = kNoFrame;
}

} // namespace

// Runs after the instruction, so the registers hold its results; s0_before is the one value from
// before it.
void dirty_ram_log_instruction(CPUState *ctx, uint32_t pc, uint32_t insn, uint32_t s0_before, uint32_t next_pc,
                               uint32_t target, int32_t transferred)
{
    if (g_insn_log_frozen)
        return;
    // Tested ahead of the address filter, so the target stops the log wherever the jump came from.
    // The comparison uses full addresses: a target given as 0x0001A954 does not match a pc of
    // 0x8001A954. The instruction that hits gets a snapshot, not a log record.
    if (g_insn_freeze_on_target && (g_insn_freeze_on_target == target || g_insn_freeze_on_target == next_pc)) {
        if (!g_freeze_snap_valid) {
            g_freeze_snap_pc = pc;
            g_freeze_snap_insn = insn;
            g_freeze_snap_tcb = thread_word(ctx);
            std::memcpy(g_freeze_snap_gpr, ctx->gpr, sizeof g_freeze_snap_gpr);
            g_freeze_snap_valid = 1;
        }
        g_insn_log_frozen = 1;
        return;
    }
    // Filtering first spares unlogged instructions the guest memory reads below.
    if (!logged_pc(pc & 0x1FFFFFFFu))
        return;
    const uint32_t tcb = thread_word(ctx);
    const uint32_t task = ctx->read_word(0x1F8001D4u);
    // A zero task pointer records mode and submode as 0 rather than reading from low memory.
    const uint32_t mode = task ? ctx->read_half(task + 72) : 0;
    const uint32_t submode = task ? ctx->read_half(task + 74) : 0;
    XprobeInsnRecord *r = next_record();
    if (!r)
        return;
    const uint32_t *g = ctx->gpr;
    r->pc = pc;
    r->insn = insn;
    r->next_pc = next_pc;
    r->target = target;
    r->before_s0 = s0_before;
    r->after_s0 = g[16];
    r->sp = g[29];
    r->ra = g[31];
    r->v0 = g[2];
    r->v1 = g[3];
    r->a0 = g[4];
    r->a1 = g[5];
    r->a2 = g[6];
    r->a3 = g[7];
    r->t0 = g[8];
    r->t1 = g[9];
    r->t2 = g[10];
    r->at = g[1];
    r->k0 = g[26];
    r->k1 = g[27];
    r->current_tcb = tcb;
    r->task_ptr = task;
    r->task_mode = mode;
    r->task_submode = submode;
    r->frame = s_frame_count;
    r->transferred = transferred ? 1 : 0;
}

// Markers skip the address filter and stop only when the log is frozen.
void dirty_ram_log_marker(uint32_t pc, uint32_t value, uint8_t kind)
{
    if (g_insn_log_frozen)
        return;
    XprobeInsnRecord *r = next_record();
    if (!r)
        return;
    r->pc = pc;
    r->target = value;
    r->frame = s_frame_count;
    r->transferred = uint8_t(200 + kind);
}

// Replaces all four settings together; existing records, the snapshot and the frozen flag stay as
// they are.
void dirty_ram_insn_log_arm(int32_t fixed_windows, uint32_t gate_lo, uint32_t gate_hi, uint32_t freeze_target)
{
    s.fixed_windows = fixed_windows ? 1 : 0;
    g_insn_gate_lo = gate_lo;
    g_insn_gate_hi = gate_hi;
    g_insn_freeze_on_target = freeze_target;
    recompute_log_on();
}

void dirty_ram_insn_log_settings_changed() { recompute_log_on(); }

// With 70,000 records written, 4,464 is the oldest number still held; 4,463 gives null. The
// pointer leads into the ring, so its contents change once 65,536 newer records arrive, and
// xprobe_reset frees it.
const XprobeInsnRecord *dirty_ram_insn_log_get(uint64_t seq)
{
    if (!s.log || seq >= g_dirty_ram_insn_log_seq || g_dirty_ram_insn_log_seq - seq > kInsnLogSize)
        return nullptr;
    return &s.log[seq & (kInsnLogSize - 1)];
}

// Order matters: settings are read first, then the frame is rolled over, totals updated, the
// detail stored and the trip tested last, so the event that trips is already in the rings.
void xprobe_event_record(uint32_t src, uint8_t op, uint8_t site, uint32_t target, uint32_t ds, uint32_t sp,
                         uint32_t ra, int32_t force)
{
    if (!s.env_done) {
        // The probe stays off (its call sites back to one flag test) unless something asks for it.
        s.env_done = 1;
        g_xprobe_frame_trip = int32_t(env_int("PSX_XPROBE_FRAME_TRIP"));
        g_xprobe_stk_kb = int32_t(env_int("PSX_XPROBE_STK_KB"));
        g_xprobe_warmup = int32_t(env_int("PSX_XPROBE_WARMUP"));
        read_watch_env();
        // Only an undecided probe is settled here; one switched on by command stays on whatever
        // the environment holds.
        if (g_xprobe_active < 0)
            g_xprobe_active = (g_xprobe_frame_trip > 0 || g_xprobe_stk_kb > 0 || s.watch_n > 0) ? 1 : 0;
        if (!g_xprobe_active)
            return;
    }
    const uint32_t frame = s_frame_count;
    if (frame == s.frame) {
        s.crossings++;
    } else {
        // At the very first event there is no earlier frame to summarise.
        if (s.frame != kNoFrame)
            close_frame();
        s.frame = frame;
        s.a954 = 0;
        s.depth_max = 0;
        s.stk_max_kb = 0;
        s.cyc_start = psx_cycle_count;
        // Depth restarts with each frame's first event, so an imbalance does not carry over into
        // the next frame.
        g_mixed_depth = 0;
        s.crossings = 1;
    }
    if (target == kA954)
        s.a954++;
    const int32_t depth = g_mixed_depth;
    if (depth > s.depth_max)
        s.depth_max = depth;
    // Kept for the whole run, not per frame: it marks where nesting first appeared.
    if (depth > 0 && s.first_depth_frame == kNoFrame) {
        s.first_depth_frame = frame;
        s.first_depth_cycle = psx_cycle_count;
    }
    const uint32_t stk = stack_kb();
    if (stk > s.stk_max_kb)
        s.stk_max_kb = stk;
    if (force || g_xprobe_watch(target)) {
        // Depth is clamped to 16 bits: a negative value is stored as 0, 70,000 as 65,535.
        s_det[s.det_seq++ & (kDetSize - 1)] =
            XDet{frame, psx_cycle_count, src, target, ds, sp, ra, stk, i_stat, i_mask,
                 uint16_t(depth < 0 ? 0 : (depth > 0xFFFF ? 0xFFFF : depth)), op, site};
    }
    // The warm-up is compared with the absolute frame number, not with frames since arming.
    if (s.tripped || frame < uint32_t(g_xprobe_warmup))
        return;
    // Both limits must be exceeded, not just reached: with a limit of 100, the 101st crossing in a
    // frame trips.
    if ((g_xprobe_frame_trip > 0 && s.crossings > uint32_t(g_xprobe_frame_trip)) ||
        (g_xprobe_stk_kb > 0 && stk > uint32_t(g_xprobe_stk_kb))) {
        s.tripped = 1;
        psx_machine_fatal(kTripMessage);
    }
}

// Compares physical addresses, so 0x8001A954 and 0xA001A954 match the same entry.
int32_t g_xprobe_watch(uint32_t target)
{
    read_watch_env();
    const uint32_t phys = target & 0x1FFFFFFFu;
    for (int32_t i = 0; i < s.watch_n; ++i)
        if (s.watch[i] == phys)
            return 1;
    return 0;
}

// Calls the recorder directly, past the inline flag test, so a watched target is noted even while
// the probe is off. The ds field carries a0 for kind 0 and v0 for other kinds.
void dirty_ram_xprobe_call_note(CPUState *ctx, uint32_t target, uint32_t src, uint8_t kind)
{
    if (g_xprobe_watch(target))
        xprobe_event_record(src, 6, uint8_t(20 + kind), target, kind == 0 ? ctx->gpr[4] : ctx->gpr[2],
                            ctx->gpr[29], ctx->gpr[31], 1);
}

// Marking the environment as read keeps the first event from overwriting these thresholds. The
// watch list has its own flag and may still come from the environment.
void dirty_ram_xprobe_arm(int32_t frame_trip, int32_t stk_kb, int32_t warmup)
{
    g_xprobe_frame_trip = frame_trip;
    g_xprobe_stk_kb = stk_kb;
    g_xprobe_warmup = warmup;
    s.tripped = 0;
    s.env_done = 1;
    g_xprobe_active = 1;
}

// An empty result clears the list but does not switch the probe off.
void dirty_ram_xprobe_watch_set(const char *text)
{
    s.watch_env_done = 1;
    parse_watch(text);
    if (s.watch_n > 0)
        g_xprobe_active = 1;
}

int32_t dirty_ram_xprobe_watch_get(int32_t index, uint32_t *out)
{
    read_watch_env();
    if (index < 0 || index >= s.watch_n || !out)
        return 0;
    *out = s.watch[index];
    return 1;
}

int32_t dirty_ram_xprobe_watch_count()
{
    read_watch_env();
    return s.watch_n;
}

int32_t dirty_ram_xprobe_json(char *buf, int32_t size)
{
    // Adds the running frame to the summaries without ending it, so a frame that goes on after a
    // report appears again later with higher totals.
    if (s.frame != kNoFrame)
        close_frame();
    JsonOut o(buf, size);
    o.put("{\n    \"tripped\": %d, \"trip_frame\": %u, \"mixed_depth_now\": %d,\n    \"first_depth_frame\": %u, "
          "\"first_depth_cycle\": %llu,\n    \"frame_trip\": %d, \"stk_kb_trip\": %d, \"warmup\": %d,\n",
          int(s.tripped), s.frame, g_mixed_depth, s.first_depth_frame,
          static_cast<unsigned long long>(s.first_depth_cycle), g_xprobe_frame_trip, g_xprobe_stk_kb,
          g_xprobe_warmup);
    // Ring contents in sequence numbers: after 20,000 details, 16,384 remain and the oldest is
    // 3,616.
    const uint64_t det_n = s.det_seq < kDetSize ? s.det_seq : kDetSize;
    const uint64_t det_first = s.det_seq - det_n;
    o.put("    \"watched\": [");
    bool first = true;
    for (uint64_t q = det_first; q < s.det_seq && o.written() < o.size - 240; ++q) {
        const XDet &d = s_det[q & (kDetSize - 1)];
        // Filters by the watch list as it is now, not as it was when recorded; op 6 records are
        // listed regardless.
        if (d.op != 6 && !g_xprobe_watch(d.tgt))
            continue;
        put_det(o, d, false, first);
        first = false;
    }
    o.put("],\n    \"summary\": [");
    const uint64_t sum_n = s.sum_seq < kSumSize ? s.sum_seq : kSumSize;
    first = true;
    for (uint64_t q = s.sum_seq - sum_n; q < s.sum_seq && o.written() < o.size - 160; ++q) {
        const XSum &m = s_sum[q & (kSumSize - 1)];
        o.put("%s\n      {\"f\": %u, \"cr\": %u, \"a954\": %u, \"dmax\": %d, \"stk\": %u, \"cyc\": %llu}",
              first ? "" : ",", m.frame, m.cr, m.a954, m.dmax, m.stk, static_cast<unsigned long long>(m.cyc));
        first = false;
    }
    o.put("],\n    \"detail\": [");
    // Without a record from the current frame, the list shows the last 24. Otherwise the loop
    // below finds that frame's oldest record and starts 24 earlier, to show what led up to it: a
    // first record at 100 starts the list at 76.
    uint64_t start = s.det_seq >= 24 ? s.det_seq - 24 : 0;
    if (start < det_first)
        start = det_first;
    for (uint64_t q = det_first; q < s.det_seq; ++q) {
        if (s_det[q & (kDetSize - 1)].f == s.frame) {
            start = q >= det_first + 24 ? q - 24 : det_first;
            break;
        }
    }
    first = true;
    for (uint64_t q = start; q < s.det_seq && o.written() < o.size - 240; ++q) {
        put_det(o, s_det[q & (kDetSize - 1)], true, first);
        first = false;
    }
    o.put("]\n  }");
    return o.written();
}

// A frame enters the history, and can raise max_per_frame, only when an entry arrives in a later
// frame. The maximum therefore leaves out the frame still being counted.
void xprobe_count_entry(uint32_t counter)
{
    XprobeSiteCounter *c = counter_of(counter);
    if (!c)
        return;
    const uint32_t f = s_frame_count;
    if (f == c->cur_frame) {
        c->cur_count++;
        return;
    }
    if (c->cur_frame != kNoFrame) {
        c->history[c->seq++ & 31u] = XprobeSiteHistory{c->cur_frame, c->cur_count, psx_cycle_count};
        if (c->cur_count > c->max_per_frame)
            c->max_per_frame = c->cur_count;
    }
    c->cur_frame = f;
    c->cur_count = 1;
}

// Ends with a comma, so the caller must write another member after it.
int32_t site_json(char *buf, int32_t size, const char *name, const XprobeSiteCounter *c)
{
    JsonOut o(buf, size);
    o.put("  \"%s\": {\"max_per_frame\": %u, \"cur_frame\": %u, \"cur_count\": %u, \"history\": [", name,
          c->max_per_frame, c->cur_frame, c->cur_count);
    const uint64_t n = c->seq < 32 ? c->seq : 32;
    bool first = true;
    for (uint64_t q = c->seq - n; q < c->seq && o.written() < o.size - 96; ++q) {
        const XprobeSiteHistory &h = c->history[q & 31u];
        o.put("%s{\"f\": %u, \"n\": %u, \"cyc\": %llu}", first ? "" : ", ", h.frame, h.n,
              static_cast<unsigned long long>(h.cyc));
        first = false;
    }
    o.put("]},\n");
    return o.written();
}

int32_t dirty_ram_re954_json(char *buf, int32_t size)
{
    int32_t used = 0;
    const struct {
        const char *name;
        const XprobeSiteCounter *c;
    } parts[] = {{"reentry_interp_8001A954", &g_site_interp},
                 {"dispatch_8001A954", &g_site_dd954},
                 {"dispatch_80046264", &g_site_dd264}};
    // Each part is written right behind the last; the loop stops when there is no room for one
    // character and its terminator.
    for (const auto &p : parts) {
        if (!buf || used + 1 >= size)
            break;
        used += site_json(buf + used, size - used, p.name, p.c);
    }
    return used;
}

// The log must be freed before the state holding its pointer is overwritten. The stack top is
// carried over because it describes the thread, not the probe.
void xprobe_reset()
{
    std::free(s.log);
    const uintptr_t base = s.stack_base;
    s = ProbeState{};
    s.stack_base = base;
    std::memset(s_sum, 0, sizeof s_sum);
    std::memset(s_det, 0, sizeof s_det);
    g_xprobe_insn_log_on = 0;
    g_insn_gate_lo = g_insn_gate_hi = 0;
    g_insn_freeze_on_target = 0;
    g_freeze_snap_valid = 0;
    g_freeze_snap_pc = g_freeze_snap_insn = g_freeze_snap_tcb = 0;
    std::memset(g_freeze_snap_gpr, 0, sizeof g_freeze_snap_gpr);
    g_dirty_ram_insn_log_seq = 0;
    g_xprobe_active = -1;
    g_xprobe_frame_trip = g_xprobe_stk_kb = g_xprobe_warmup = 0;
    reset_counter(g_site_interp);
    reset_counter(g_site_dd954);
    reset_counter(g_site_dd264);
}

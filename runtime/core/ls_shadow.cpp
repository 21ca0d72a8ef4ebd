// ls_shadow: the access trace (65,536 entries), the shadow's owner, and the block- and function-level
// lockstep compares with their first-divergence records and JSON reports. Outside the compare windows
// the hooks cost one mode test in the bus. Main thread only.
#include "runtime/core/ls_shadow.h"
#include "runtime/core/machine.h"

#include <cstring>
#include <iterator>

#include "runtime/core/exceptions.h"
#include "runtime/core/interpreter.h"
#include "runtime/core/json_out.h"
#include "runtime/core/memory.h"

int32_t g_ls_mode = 0;
int32_t g_ls_replay_active = 0;
int32_t g_ls_suppress_record = 0;
int32_t g_ls_dirty_observe = 0;
int32_t g_ls_func_window_on = 0;

namespace {

// Steps after the first, so a block replay runs at most 512 instructions; using them all up
// records no divergence.
constexpr uint32_t kBlockReplayMore = 511;
constexpr uint32_t kFuncPathCap = 250000;

const char *const kBlockKinds[] = {"none",      "reg",       "hi",         "lo",
                                   "write-val", "read-addr", "write-addr", "trace-exhausted",
                                   "compiled-extra-ops", "path-cap"};
// Indexed by LsFuncKind, so the order must follow that enum. kBlockKinds is indexed by the
// separate numbers replay_block assigns, such as 5 for read-addr.
const char *const kFuncKinds[] = {"none",       "gpr",        "hi",          "lo",
                                  "pc",         "write-val",  "read-addr",   "write-addr",
                                  "trace-exhausted", "trace-leftover", "path-cap", "unsupported"};

struct Mismatch {
    uint8_t seen;     // a mismatch is recorded
    uint32_t kind;    // 1 read address, 2 write address, 3 write value
    uint32_t pc, addr, expected, actual;
};

// One state and one trace serve the shadow operations and both compares, so only one recording or
// replay can be under way. owner marks the shadow operations, prev_valid the block compare and
// f_active the function compare; the starting functions test such marks and g_ls_mode before they
// touch the trace.
struct ShadowState {
    uint32_t n = 0;              // entries recorded
    uint32_t idx = 0;            // entries consumed by the replay
    uint8_t overflow = 0;        // an access beyond the capacity was dropped
    uint8_t unreplayable = 0;    // the recording did something a replay cannot reproduce
    uint8_t replay_done = 0;     // the replay asked for more entries than were recorded
    uint32_t cur_pc = 0;         // the pc being replayed
    Mismatch m = {};
    uint8_t owner = 0;           // 0 free, 1 recording, 2 replaying
    uint8_t saw_exception = 0;   // an exception entered while the shadow recorded

    // Block level.
    uint32_t frame_lo = 0, frame_hi = 0;
    int32_t record_only = 0;
    uint8_t prev_valid = 0;      // a block is being recorded
    uint32_t block = 0;          // its physical address
    CPUState r0 = {};            // the CPU at its first instruction
    LsBlockDivergence div = {};
    LsTraceEntry div_trace[kLsDivTraceCap] = {};
    uint32_t div_trace_n = 0, div_idx = 0;

    // Function level.
    uint32_t f_lo = 0, f_hi = 0;
    int32_t f_record_only = 0;
    uint8_t f_active = 0;        // an entry is armed
    uint8_t f_saw_irq = 0;       // an exception entered while armed
    uint32_t f_dispatch_entry = 0;
    uint32_t f_entry = 0;        // the first block (bit 31 set) once recording starts
    uint32_t f_frame = 0;
    uint8_t f_recording = 0;
    CPUState f_r0 = {};
    LsFuncDivergence f_div = {};
    LsTraceEntry f_div_trace[kLsDivTraceCap] = {};
    uint32_t f_div_trace_n = 0, f_div_idx = 0;
};

// Kept apart from ShadowState: clearing the state leaves old entries in place, and only the first
// s.n are valid.
LsTraceEntry s_trace[kLsTraceCap];
ShadowState s;

void reset_trace()
{
    s.n = 0;
    s.idx = 0;
    s.overflow = 0;
    s.m = Mismatch{};
}

void append(uint8_t kind, uint8_t size, uint32_t addr, uint32_t value)
{
    // A full trace keeps its first 65,536 entries and drops the rest. The flag makes
    // ls_shadow_record_end return 0 and ls_func_exit skip the compare.
    if (s.n >= kLsTraceCap) {
        s.overflow = 1;
        return;
    }
    s_trace[s.n++] = LsTraceEntry{kind, size, addr, value};
}

void note_mismatch(uint32_t kind, uint32_t addr, uint32_t expected, uint32_t actual)
{
    // After the first disagreement the replay runs on wrong data until its loop stops, so later
    // ones would only hide the cause.
    if (s.m.seen)
        return;
    s.m = Mismatch{1, kind, s.cur_pc, addr, expected, actual};
}

// Fetches straight from RAM rather than through the bus, so instruction fetches use up no trace
// entries. Segment bits and the low two bits are dropped, so 0x80010006 and 0xA0010004 fetch the
// same word.
uint32_t ram_word(uint32_t pc)
{
    uint32_t v;
    std::memcpy(&v, g_psx_ram + ((pc & 0x1FFFFFFFu) & g_psx_ram_mask & ~3u), 4);
    return v;
}

// What a replay disturbs of the live machine, saved around it.
struct ReplayGuard {
    // These initialisers run before the constructor body, so they capture the live values before
    // the replay can change them.
    uint8_t seen = g_unsupported_seen;
    uint32_t upc = g_unsupported_pc, uinsn = g_unsupported_insn;
    const char *ureason = g_unsupported_reason;
    uint32_t store_pc = g_debug_last_store_pc;
    uint32_t func_addr = g_debug_current_func_addr;
    DirtyRamLdDelayRecord ld = {};

    ReplayGuard()
    {
        // Cycles the live run still holds in the batch reach the clock before charges are dropped.
        psx_cyc_batch_flush();
        dirty_ram_ld_delay_save(&ld);
        // The live run's pending load delay is saved first and then dropped, so the replay starts
        // without it; the destructor puts it back.
        dirty_ram_ld_delay_discard();
        s.idx = 0;
        s.replay_done = 0;
        s.m = Mismatch{};
        g_ls_replay_active = 1;
        g_ls_mode = 2;
    }
    ~ReplayGuard()
    {
        // The mode goes to 0 instead of back to an earlier value, so a guard may only be created
        // once recording has stopped.
        g_ls_mode = 0;
        g_ls_replay_active = 0;
        dirty_ram_ld_delay_restore(&ld);
        g_unsupported_seen = seen;
        g_unsupported_pc = upc;
        g_unsupported_insn = uinsn;
        g_unsupported_reason = ureason;
        g_debug_last_store_pc = store_pc;
        g_debug_current_func_addr = func_addr;
    }
};

// Copies the start of the trace, not the part around the divergence. If 100 entries were consumed,
// the copy still holds entries 0 to 47 and the separately kept index says 100.
uint32_t first_entries(LsTraceEntry *out)
{
    const uint32_t k = s.n < kLsDivTraceCap ? s.n : kLsDivTraceCap;
    std::memcpy(out, s_trace, k * sizeof(LsTraceEntry));
    return k;
}

// Block level: re-runs the recorded block interpreted from its CPU copy until the new leader.
void replay_block(uint32_t block_phys)
{
    CPUState c = s.r0;
    c.pc = s.block | 0x80000000u;
    {
        ReplayGuard guard;
        uint32_t pc = c.pc;
        for (uint32_t i = 0; i <= kBlockReplayMore; ++i) {
            s.cur_pc = pc;
            uint32_t next = 0;
            const int32_t t = exec_one_fetched(&c, pc, ram_word(pc), &next);
            pc = t ? c.pc : next;
            // Tested after the step, so a block that branches back to itself (block_phys equal to
            // s.block) is still replayed once.
            if (s.m.seen || s.replay_done || t || (pc & 0x1FFFFFFFu) == block_phys)
                break;
        }
    }
    s.div.blocks_checked++;
    if (s.m.seen) {
        s.div_trace_n = first_entries(s.div_trace);
        s.div_idx = s.idx;
        if (!s.div.found) {
            const uint32_t kind = s.m.kind == 1 ? 5u : (s.m.kind == 2 ? 6u : 4u);
            s.div.found = 1;
            s.div.kind = kind;
            s.div.frame = s_frame_count;
            s.div.block = s.block;
            s.div.pc = s.m.pc;
            s.div.addr = s.m.addr;
            s.div.expected = s.m.expected;
            s.div.actual = s.m.actual;
        }
    }
}

void write_trace(JsonOut &o, const LsTraceEntry *t, uint32_t n)
{
    o.put("\"trace\":[");
    // An entry takes 23 characters with its comma and the closing two more, so stopping 48 short
    // of the end leaves room for both.
    for (uint32_t i = 0; i < n && o.written() < o.size - 48; ++i)
        o.put("%s\"%c%d:%08X=%08X\"", i ? "," : "", t[i].kind ? 'W' : 'R', int(t[i].size), t[i].addr, t[i].value);
    o.put("]}");
}

} // namespace

uint32_t ls_read_hook(uint32_t addr, uint8_t size, uint32_t value)
{
    if (g_ls_mode == 1) {
        append(0, size, addr, value);
        return value;
    }
    if (g_ls_mode != 2)
        return value;
    if (s.idx >= s.n) {
        s.replay_done = 1;
        return 0;
    }
    const LsTraceEntry &e = s_trace[s.idx];
    if (e.kind == 0 && e.size == size && e.addr == addr) {
        s.idx++;
        return e.value;
    }
    // idx is not advanced, so it still points at the entry that disagreed. A wrong kind or width
    // at the same address also lands here, with expected equal to actual: a 2-byte read at
    // 0x80010000 against a recorded 4-byte one reports that address twice.
    note_mismatch(1, addr, addr, e.addr);
    return 0;
}

void ls_write_hook(uint32_t addr, uint8_t size, uint32_t value)
{
    if (g_ls_mode == 1) {
        append(1, size, addr, value);
        return;
    }
    if (g_ls_mode != 2)
        return;
    if (s.idx >= s.n) {
        s.replay_done = 1;
        return;
    }
    const LsTraceEntry &e = s_trace[s.idx];
    if (e.kind == 1 && e.size == size && e.addr == addr) {
        if (value != e.value)
            note_mismatch(3, addr, value, e.value);
        // Consumed even when the value differs, so after a write-value mismatch idx is one past
        // the entry, while after an address mismatch it is on it.
        s.idx++;
        return;
    }
    note_mismatch(2, addr, addr, e.addr);
}

int32_t ls_shadow_record_begin()
{
    if (s.owner || g_ls_mode || g_ls_replay_active || s.f_active || s.prev_valid)
        return 0;
    reset_trace();
    s.unreplayable = 0;
    s.replay_done = 0;
    s.saw_exception = 0;
    s.owner = 1;
    g_ls_mode = 1;
    return 1;
}

int32_t ls_shadow_record_end(int32_t *entries, int32_t *saw_exception)
{
    if (s.owner != 1)
        return 0;
    g_ls_mode = 0;
    // The record stays in the shared trace after the owner is released, so a replay has to begin
    // before another recording resets it.
    s.owner = 0;
    if (entries)
        *entries = int32_t(s.n);
    if (saw_exception)
        *saw_exception = s.saw_exception;
    return (!s.overflow && !s.unreplayable) ? 1 : 0;
}

void ls_shadow_record_unreplayable()
{
    if (s.owner == 1)
        s.unreplayable = 1;
}

// Only switches the hooks over. Unlike ReplayGuard it saves no CPU or host state, which is left to
// the caller. The record is not used up, so it can be replayed again.
int32_t ls_shadow_replay_begin()
{
    if (s.owner || g_ls_mode || g_ls_replay_active || s.overflow || s.unreplayable)
        return 0;
    s.idx = 0;
    s.replay_done = 0;
    s.m = Mismatch{};
    s.owner = 2;
    g_ls_replay_active = 1;
    g_ls_mode = 2;
    return 1;
}

int32_t ls_shadow_replay_end(int32_t *consumed, int32_t *kind, int32_t *pc, int32_t *addr, int32_t *expected,
                             int32_t *actual)
{
    if (s.owner != 2)
        return 0;
    g_ls_mode = 0;
    g_ls_replay_active = 0;
    s.owner = 0;
    if (consumed)
        *consumed = int32_t(s.idx);
    // Numbered as in Mismatch (0 none, 1 read address, 2 write address, 3 write value), not as in
    // LsFuncKind.
    if (kind)
        *kind = int32_t(s.m.kind);
    if (pc)
        *pc = int32_t(s.m.pc);
    if (addr)
        *addr = int32_t(s.m.addr);
    if (expected)
        *expected = int32_t(s.m.expected);
    if (actual)
        *actual = int32_t(s.m.actual);
    return (s.idx == s.n && !s.replay_done && !s.m.seen) ? 1 : 0;
}

void ls_shadow_abort()
{
    g_ls_mode = 0;
    g_ls_replay_active = 0;
    s.owner = 0;
    s.saw_exception = 0;
}

void ls_note_exception_entry()
{
    if (s.f_active)
        s.f_saw_irq = 1;
    if (s.owner == 1)
        s.saw_exception = 1;
}

void ls_suppress_begin() { g_ls_suppress_record++; }

int32_t ls_suppress_end()
{
    // Begin and end nest by counting, and the test keeps a surplus end from going below 0. Two
    // begins and one end leave 1.
    if (g_ls_suppress_record > 0)
        g_ls_suppress_record--;
    return g_ls_suppress_record;
}

void ls_set_window(uint32_t lo, uint32_t hi)
{
    s.frame_lo = lo;
    s.frame_hi = hi;
}

void ls_func_set_window(uint32_t lo, uint32_t hi)
{
    s.f_lo = lo;
    s.f_hi = hi;
    // hi 0 means off, so a window of frame 0 alone cannot be set; lo 0 with hi 1 covers frames 0
    // and 1.
    g_ls_func_window_on = hi != 0 ? 1 : 0;
}

void ls_set_record_only(int32_t on) { s.record_only = on; }
void ls_func_set_record_only(int32_t on) { s.f_record_only = on; }

void ls_at_leader(uint32_t block_phys, CPUState *cpu)
{
    if (s.f_active) {
        // The first leader after ls_func_enter supplies the CPU copy and the entry address. Later
        // leaders inside the function return without effect, so one recording covers all its
        // blocks.
        if (cpu && !s.f_recording && !s.f_div.found && g_ls_mode == 0) {
            s.f_r0 = *cpu;
            s.f_entry = block_phys | 0x80000000u;
            reset_trace();
            s.f_recording = 1;
            g_ls_mode = 1;
        }
        return;
    }
    if (!cpu || s.frame_hi == 0 || g_ls_replay_active || s.div.found)
        return;
    if (s_frame_count < s.frame_lo || s_frame_count > s.frame_hi) {
        // prev_valid shows that the running recording is the block compare's own; one owned by the
        // shadow operations is left alone. Leaving the window drops the recorded block without a
        // compare.
        if (g_ls_mode == 1 && s.prev_valid) {
            g_ls_mode = 0;
            s.prev_valid = 0;
        }
        return;
    }
    if (g_ls_mode == 1 && s.prev_valid) {
        g_ls_mode = 0;
        if (s.record_only) {
            s.div.blocks_checked++;
        } else {
            replay_block(block_phys);
            if (s.m.seen || s.div.found) {
                s.prev_valid = 0;
                return;
            }
        }
        s.prev_valid = 0;
    }
    // The first 64 KiB and addresses past RAM are left out, as are leaders reported from the
    // interpreter's observer call, which are not native blocks. Mode and owner are tested because
    // a shadow recording may be running.
    if (block_phys >= 0x10000u && block_phys < g_psx_ram_size && g_ls_dirty_observe == 0 && g_ls_mode == 0 &&
        s.owner == 0) {
        s.r0 = *cpu;
        s.block = block_phys;
        reset_trace();
        s.prev_valid = 1;
        g_ls_mode = 1;
    }
}

void ls_func_enter(uint32_t pc, int32_t flag)
{
    if (!flag || s.f_hi == 0 || s.f_div.found)
        return;
    if (g_ls_replay_active || g_ls_mode || s.f_active) {
        s.f_div.skipped_conflict++;
        return;
    }
    if (psx_get_in_exception()) {
        s.f_div.skipped_irq++;
        return;
    }
    if (s_frame_count < s.f_lo || s_frame_count > s.f_hi) {
        s.f_div.skipped_disabled++;
        return;
    }
    const uint32_t phys = pc & 0x1FFFFFFFu;
    if (phys < 0x10000u || phys >= g_psx_ram_size)
        return;
    s.f_dispatch_entry = pc;
    s.f_entry = pc;
    s.f_frame = s_frame_count;
    s.f_saw_irq = 0;
    s.f_active = 1;
    s.f_recording = 0;
}

void ls_func_exit(uint32_t pc, CPUState *ctx, int32_t result)
{
    if (!s.f_active)
        return;
    g_ls_mode = 0;
    s.f_active = 0;
    // An exit for another pc than the armed one ends the armed compare too, since the recording
    // can no longer be tied to one call.
    if (pc != s.f_dispatch_entry) {
        s.f_recording = 0;
        s.f_div.skipped_conflict++;
        return;
    }
    const bool started = s.f_recording != 0;
    s.f_recording = 0;
    // Without a leader there is no CPU copy to start from, and without ctx no end state to compare
    // with.
    if (!started || !ctx || result == 0) {
        s.f_div.skipped_unhandled++;
        return;
    }
    // An exception can put its handler's accesses in the record, and an overflow cuts the record
    // short; neither would match a replay of the function alone.
    if (s.f_saw_irq)
        s.f_div.skipped_irq++;
    else if (s.overflow)
        s.f_div.skipped_overflow++;
    else if (s.f_record_only)
        s.f_div.segments_checked++;
    else
        lsf_replay_and_compare(ctx, s.f_frame, s.f_entry);
}

void lsf_replay_and_compare(CPUState *ctx, uint32_t frame, uint32_t entry)
{
    CPUState c = s.f_r0;
    c.pc = entry;
    // A plain return (pc 0) hands control back at the return address the function was entered with.
    const uint32_t live_pc = ctx->pc ? ctx->pc : s.f_r0.gpr[31];
    // Compared as a physical address below, so a return to 0xA0012348 matches 0x80012348. If it is
    // 0, no address ends the replay, and only a mismatch, an exhausted trace, an unsupported
    // instruction or the step cap does.
    const uint32_t live_end = live_pc;
    uint32_t pc = entry;
    uint32_t steps = 0;
    bool cap = false;
    bool unsupported = false;
    uint32_t bad_pc = 0, bad_word = 0;
    {
        ReplayGuard guard;
        for (;;) {
            if (steps >= kFuncPathCap) {
                cap = true;
                break;
            }
            s.cur_pc = pc;
            // Cleared before each step so that it speaks for this instruction alone; the guard
            // puts the live value back.
            g_unsupported_seen = 0;
            const uint32_t word = ram_word(pc);
            uint32_t next = 0;
            const int32_t t = exec_one_fetched(&c, pc, word, &next);
            steps++;
            if (g_unsupported_seen) {
                unsupported = true;
                bad_pc = pc;
                bad_word = word;
                break;
            }
            pc = t ? c.pc : next;
            if (s.m.seen || s.replay_done)
                break;
            // Where the native run handed back the replay stops; entries left over are then reported
            // instead of interpreting on past the function's end.
            if (live_end && (pc & 0x1FFFFFFFu) == (live_end & 0x1FFFFFFFu))
                break;
        }
    }
    LsFuncDivergence &d = s.f_div;
    d.segments_checked++;
    if (d.found)
        return;
    uint32_t kind = kLsfNone, at = 0, addr = 0, expected = 0, actual = 0, reg = 0;
    // The order matters: the earlier causes stop the replay midway, where registers are not
    // comparable, so registers are looked at only after a replay that used up the whole trace.
    if (unsupported) {
        kind = kLsfUnsupported;
        at = bad_pc;
        actual = bad_word;
    } else if (s.m.seen) {
        kind = s.m.kind == 1 ? kLsfReadAddr : (s.m.kind == 2 ? kLsfWriteAddr : kLsfWriteVal);
        at = s.m.pc;
        addr = s.m.addr;
        expected = s.m.expected;
        actual = s.m.actual;
    } else if (cap) {
        kind = kLsfPathCap;
        at = pc;
        expected = live_end;
        actual = pc;
    } else if (s.replay_done) {
        kind = kLsfTraceExhausted;
        at = s.cur_pc;
        expected = s.n;
        actual = s.idx;
    } else if (s.idx < s.n) {
        kind = kLsfTraceLeftover;
        at = pc;
        // Here expected is the recorded count and actual the consumed one: 40 recorded and 37
        // consumed leave 3 accesses the interpreter did not make.
        expected = s.n;
        actual = s.idx;
    } else if ((pc & 0x1FFFFFFFu) != (live_pc & 0x1FFFFFFFu)) {
        kind = kLsfPc;
        at = pc;
        expected = pc;
        actual = live_pc;
    } else {
        for (uint32_t i = 0; i < 32 && kind == kLsfNone; ++i) {
            if (c.gpr[i] != ctx->gpr[i]) {
                kind = kLsfGpr;
                reg = i;
                expected = c.gpr[i];
                actual = ctx->gpr[i];
            }
        }
        if (kind == kLsfNone && c.hi != ctx->hi) {
            kind = kLsfHi;
            expected = c.hi;
            actual = ctx->hi;
        } else if (kind == kLsfNone && c.lo != ctx->lo) {
            kind = kLsfLo;
            expected = c.lo;
            actual = ctx->lo;
        }
        at = pc;
    }
    if (kind == kLsfNone)
        return;
    d.found = 1;
    d.kind = kind;
    d.frame = frame;
    d.entry = entry;
    d.pc = at;
    d.addr = addr;
    d.expected = expected;
    d.actual = actual;
    d.reg = reg;
    d.trace_ops = s.n;
    d.replay_ops = s.idx;
    d.steps = steps;
    s.f_div_trace_n = first_entries(s.f_div_trace);
    s.f_div_idx = s.idx;
}

int32_t ls_get_diverge_json(char *buf, int32_t size)
{
    JsonOut o(buf, size);
    const LsBlockDivergence &d = s.div;
    // reg is a fixed 0, since the block compare checks memory accesses and not registers. The text
    // ends in a comma because write_trace adds the last member and the closing brace.
    o.put("{\"found\":%u,\"kind\":\"%s\",\"frame\":%u,\"block\":\"0x%08X\",\"pc\":\"0x%08X\",\"addr\":\"0x%08X\","
          "\"interp_expected\":\"0x%08X\",\"compiled_actual\":\"0x%08X\",\"reg\":0,\"blocks_checked\":%llu,"
          "\"window\":[%u,%u],\"div_idx\":%u,",
          d.found, d.kind < std::size(kBlockKinds) ? kBlockKinds[d.kind] : "none", d.frame, d.block, d.pc, d.addr,
          d.expected, d.actual, static_cast<unsigned long long>(d.blocks_checked), s.frame_lo, s.frame_hi, s.div_idx);
    write_trace(o, s.div_trace, s.div_trace_n);
    return o.written();
}

int32_t ls_get_func_json(char *buf, int32_t size)
{
    JsonOut o(buf, size);
    const LsFuncDivergence &d = s.f_div;
    o.put("{\"found\":%u,\"kind\":\"%s\",\"frame\":%u,\"entry\":\"0x%08X\",\"pc\":\"0x%08X\",\"addr\":\"0x%08X\","
          "\"interp_expected\":\"0x%08X\",\"compiled_actual\":\"0x%08X\",\"reg\":%u,\"segments_checked\":%llu,"
          "\"skipped_irq\":%llu,\"skipped_overflow\":%llu,\"skipped_unhandled\":%llu,\"skipped_conflict\":%llu,"
          "\"skipped_disabled\":%llu,\"window\":[%u,%u],\"trace_ops\":%u,\"replay_ops\":%u,\"steps\":%u,"
          "\"div_idx\":%u,",
          d.found, d.kind < std::size(kFuncKinds) ? kFuncKinds[d.kind] : "none", d.frame, d.entry, d.pc, d.addr,
          d.expected, d.actual, d.reg, static_cast<unsigned long long>(d.segments_checked),
          static_cast<unsigned long long>(d.skipped_irq), static_cast<unsigned long long>(d.skipped_overflow),
          static_cast<unsigned long long>(d.skipped_unhandled), static_cast<unsigned long long>(d.skipped_conflict),
          static_cast<unsigned long long>(d.skipped_disabled), s.f_lo, s.f_hi, d.trace_ops, d.replay_ops, d.steps,
          s.f_div_idx);
    write_trace(o, s.f_div_trace, s.f_div_trace_n);
    return o.written();
}

const LsBlockDivergence &ls_block_divergence() { return s.div; }
const LsFuncDivergence &ls_func_divergence() { return s.f_div; }

void ls_shadow_reset()
{
    // Drops a recording or replay under way without finishing it. The globals lie outside
    // ShadowState and need their own clearing.
    s = ShadowState{};
    g_ls_mode = 0;
    g_ls_replay_active = 0;
    g_ls_suppress_record = 0;
    g_ls_dirty_observe = 0;
    g_ls_func_window_on = 0;
}

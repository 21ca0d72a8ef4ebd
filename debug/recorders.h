// recorders: the trace rings the runtime fills as the guest runs (store, I/O, dispatch, context and
// call traces, the hot-path observers) as the debug library's commands and dump writers read them,
// and the command families above the library that print them beside device rings. Every large ring
// holds no storage until it is armed (by PSX_DIAG_RINGS, a debug request, or the command that sets
// it up) and frees it when disarmed; a recorder whose ring is not armed returns after one test. Emulator thread, except the dump writers,
// which may read the rings from the freeze watchdog's thread as they stand.
#pragma once

#include <cstddef>
#include <cstdint>

#include "debug/debug_server.h"

// ---- Capacities (powers of two: a record's slot is its sequence number masked) ----
constexpr uint32_t kWtraceCap = 262144;
constexpr uint32_t kWtraceBootCap = 262144;
constexpr uint32_t kWtraceTransCap = 1048576;
constexpr uint32_t kWtraceAllCap = 4194304;
constexpr uint32_t kMmioCap = 262144;
constexpr uint32_t kGp1Cap = 524288;
constexpr uint32_t kRtraceCap = 262144;
constexpr uint32_t kCardTraceCap = 65536;
constexpr uint32_t kContextCap = 65536;      // probe, restore and thread rings
constexpr uint32_t kSioPcCap = 262144;
constexpr uint32_t kSioCtrlCap = 65536;
constexpr uint32_t kUnknownCap = 65536;
constexpr uint32_t kUnknownUniqueCap = 1024;
constexpr uint32_t kDispatchCap = 65536;
constexpr uint32_t kDispatchUniqueCap = 4096;
constexpr uint32_t kBioscallCap = 65536;
constexpr uint32_t kBioscallUniqueCap = 2048;
constexpr uint32_t kCardMgrCap = 65536;
constexpr uint32_t kChainCap = 65536;
constexpr uint32_t kFnEntryCap = 262144;
constexpr uint32_t kFnExitCap = 262144;
constexpr uint32_t kFnStackCap = 4096;
constexpr uint32_t kEvcbCap = 4096;
constexpr uint32_t kSregCap = 262144;
constexpr uint32_t kCallFocusCap = 1048576;
constexpr uint32_t kWtraceRangeCap = 64;
constexpr uint32_t kBootRangeCap = 20;
constexpr uint32_t kTransRangeCap = 24;
constexpr uint32_t kReadRangeCap = 8;

// ---- Records (field order as the traces print them) ----
struct WtraceRecord { // write and boot traces
    uint64_t seq;
    uint32_t addr, old_value, new_value, ra, func, pc, cpu_pc, sp, v0, v1, a0, a1, a2, a3, t0, t1, s0, s1, s2, s3,
        s4, s5, frame;
    uint8_t width, dma_ch; // dma_ch 255: a CPU store
};
struct WtraceTransRecord {
    uint64_t seq;
    uint32_t addr, old_value, new_value, pc, func, ra, sp, s0, s1, s2, s3, stk20, stk40, frame;
    uint8_t width;
};
struct WtraceAllRecord {
    uint64_t seq;
    uint32_t addr, new_value, pc, ra, frame;
    uint8_t width;
};
struct MmioRecord { // I/O write, GP1 and I/O read traces
    uint64_t seq;
    uint32_t addr, value, func, pc, cpu_pc, ra, sp, a0, a1, a2, a3, sr, epc, istat, imask, frame;
    uint8_t width;
};
struct CardTraceRecord {
    uint64_t seq;
    uint32_t addr, old_value, new_value, pc, cpu_pc, ra, func, frame;
    uint8_t width, in_exc;
};
struct ProbeRecord {
    uint64_t seq;
    uint32_t pc, func, store_pc, byte_seq, ra, sp, v0, v1, a0, a1, a2, a3, sr, epc, istat, imask, frame, in_exc;
};
struct RestoreRecord {
    uint64_t seq;
    uint32_t kind, jmp, target, cpu_pc, func, store_pc, byte_seq, ra, sp, v0, v1, a0, a1, a2, a3, s0, s1, sr, epc,
        istat, imask, frame;
    uint8_t in_exc;
};
struct ThreadRecord {
    uint64_t seq;
    uint32_t kind, current_tcb, target_tcb, current_state, target_state, current_ptr, target_pc, func, store_pc, ra,
        sp, a0, a1, a2, a3, s0, s1, s2, s3, sr, epc, saved_a0, saved_a1, saved_a2, saved_a3, saved_s0, saved_s1,
        saved_s2, saved_s3, saved_sp, saved_ra, saved_pc, saved_sr, task_ptr, task_state, task_mode, task_submode,
        istat, imask, frame;
    uint8_t in_exc;
};
struct SioPcRecord {
    uint64_t seq;
    uint32_t pc, func, addr, value, byte_seq;
    uint8_t width;
};
struct SioCtrlRecord {
    uint64_t seq;
    uint32_t pc, func, value, byte_seq, cpu_pc, ra, sp, v0, v1, a0, a1, a2, a3, sr, epc, istat, imask;
    uint8_t width, in_exc, ctr;
};
struct UnknownRecord {
    uint64_t seq;
    uint32_t addr, phys, ra, a0, a1, frame;
};
struct BioscallRecord {
    uint64_t seq;
    uint32_t table, index, func, a0, a1, a2, a3, ra, current_func, frame;
    uint8_t in_exc;
};
constexpr int kCardMgrWords = 24;
struct CardMgrRecord {
    uint64_t seq;
    uint32_t func, ra, pc, a0, a1, a2, a3, v0, t0, t1, frame;
    uint32_t words[kCardMgrWords];
    uint32_t rep;
    uint8_t src; // 0 call entry, 1 dispatch
};
struct ChainRecord {
    uint64_t seq;
    uint32_t prev, v0, counter, flag_7520, mc_seq;
};
struct FnEntryRecord {
    uint64_t seq, exit_seq;
    uint32_t func, ra, a0, a1, a2, a3, t1, s0, s1, s2, s3, depth, frame;
};
struct FnExitRecord {
    uint64_t seq, entry_seq;
    uint32_t func, v0, v1, depth, frame;
};
struct EvcbRecord {
    uint64_t seq, fn_entry_seq;
    uint32_t tag; // 0 entry, 1 exit
    uint32_t evcb_base, evcb_total_bytes, entry_count, a0, a1, v0, counter_7514, flag_755a, flag_75c0, frame;
    uint32_t blocks[32][7];
};
struct SregRecord {
    uint64_t seq;
    uint32_t tcb, func, ra, sp, s[8], prev_s[4], a[4], stk10, stk14, stk18, stk1c, stk20, stk28, stk40, task_ptr,
        task_state, task_mode, task_submode, frame;
    uint8_t reason; // 4: s0-s7 as last recorded for this control block, 6: otherwise
};
struct CallFocusRecord {
    uint64_t seq;
    uint32_t func, ra, pc, frame, sp, v0, v1, a0, a1, a2, a3, t0, t1, s0, s1, s2, s3, stk10, stk14, stk18, stk20,
        stk40;
    uint32_t obj, obj10, obj14, obj18, obj30, obj30_0, obj30_1, obj34, obj35, obj36, obj37, obj38, obj3c, obj40,
        obj44, obj45, obj46, obj49, obj4a, obj50, obje0, obje3, obje4, obje5, obje6, obje8, obje9, objea;
};

// A ring as its readers see it: storage (null while unarmed), records ever written and, for the
// rings that keep one, the slot of the next record.
template <typename Record> struct RingView {
    const Record *records;
    uint64_t total;
    uint32_t head;
};

// ---- The trace recorders' rings (trace_rings.cpp) ----
RingView<WtraceRecord> trace_wtrace();
RingView<WtraceRecord> trace_wtrace_boot(); // total: every hit; head: records stored
RingView<WtraceTransRecord> trace_wtrace_trans();
RingView<WtraceAllRecord> trace_wtrace_all();
RingView<MmioRecord> trace_mmio();
RingView<MmioRecord> trace_gp1();
RingView<MmioRecord> trace_rtrace();
RingView<CardTraceRecord> trace_card();
RingView<ProbeRecord> trace_probe();
RingView<RestoreRecord> trace_restore();
RingView<ThreadRecord> trace_thread();
RingView<SioPcRecord> trace_sio_pc();
RingView<SioCtrlRecord> trace_sio_ctrl();
RingView<UnknownRecord> trace_unknown();
RingView<BioscallRecord> trace_bioscall();
RingView<CardMgrRecord> trace_card_mgr();
RingView<ChainRecord> trace_chain();
RingView<FnEntryRecord> trace_fn_entry();
RingView<FnExitRecord> trace_fn_exit();
RingView<EvcbRecord> trace_evcb();
// The dispatch ring (addresses) and the distinct-address tables; null while unarmed.
RingView<uint32_t> trace_dispatch_ring();
const uint32_t *trace_dispatch_unique(uint32_t *count);
// Unknown-dispatch and BIOS-call tables: key, count (table holds 0 for an empty slot).
struct UniqueCount {
    uint32_t key, index;
    uint64_t count;
};
const UniqueCount *trace_unknown_unique(uint32_t *used);
const UniqueCount *trace_bioscall_unique(uint32_t *used);

// Clears a ring (records and counters; the storage stays armed).
enum TraceRingId {
    kTraceWtrace, kTraceWtraceBoot, kTraceWtraceTrans, kTraceWtraceAll, kTraceMmio, kTraceGp1, kTraceRtrace,
    kTraceCard, kTraceProbe, kTraceRestore, kTraceThread, kTraceSioPc, kTraceSioCtrl, kTraceUnknown,
    kTraceBioscall, kTraceCardMgr, kTraceChain, kTraceFn, kTraceEvcb, kTraceDispatch
};
void trace_ring_clear(TraceRingId id);
// Arms a ring's storage (the rings armed together in one family come with it); false when it
// cannot be had.
bool trace_ring_arm(TraceRingId id);

// Range tables: the write trace's (64), the boot and transition ranges, the I/O read ranges (8).
TraceRange *trace_wtrace_ranges(int32_t **count);
TraceRange *trace_boot_ranges(int32_t **count);
TraceRange *trace_trans_ranges(int32_t **count);
TraceRange *trace_read_ranges(int32_t **count);
// The ranges PSX_WTRACE_BOOT_RANGES added, and why it was refused ("" when taken).
int32_t trace_env_range_count();
const char *trace_env_range_error();
// Parses "lo-hi, lo-hi" (at most max, hexadecimal, physical); false with the refusal text.
bool trace_parse_boot_ranges(const char *text, TraceRange *out, int32_t max, int32_t *count, char *err, size_t err_size);

// Capture freeze: from this frame on the write, I/O write and GP1 traces stop (0: never).
uint32_t trace_capture_freeze_frame();
void trace_set_capture_freeze_frame(uint32_t frame);

// Function trace: on while armed with a filter [lo, hi); the shadow stack's top and counters.
void trace_fn_set_filter(uint32_t lo, uint32_t hi);
void trace_fn_get_filter(uint32_t *lo, uint32_t *hi);
int32_t trace_fn_active();
void trace_fn_set_active(int32_t on);
uint32_t trace_fn_depth();
uint64_t trace_fn_overflows();
uint64_t trace_fn_tail_calls();
// The function-entry record at the call-entry hook (Part of the hot-path recorder).
void trace_fn_note_call_entry(uint32_t addr);

// Card-manager trace, kind 0 from the call-entry hook and 1 from the dispatch hook.
void card_mgr_trace_record(uint32_t addr, uint32_t kind);
// Event-control-block snapshot counters (entries, exits, unwound), and whether an entry snapshot
// waits for its exit.
void trace_evcb_counts(uint64_t *entries, uint64_t *exits, uint64_t *unwound);
int32_t trace_evcb_pending();
// Fills a snapshot of the kernel's event-control-block table as it stands (needs the CPU record).
void trace_evcb_fill(EvcbRecord &r, uint32_t tag, uint64_t fn_seq);
// Empties the unknown-dispatch table and counts the ring's retained records into it again.
void trace_unknown_unique_rebuild();
// The watch slots (set by commands; nothing evaluates them).
struct WatchSlot {
    uint32_t addr;
    uint8_t value;
    int32_t active;
};
WatchSlot *trace_watch_slots();
// Dirty-RAM break state.
struct DirtyBreak {
    int32_t active;
    uint32_t lo, hi, hits, target, ra, a0, a1, a2, a3, sp, frame;
};
DirtyBreak *trace_dirty_break();

// A reader on another thread brackets its reads with these: while one reads, a disarm or clear
// waits before it frees the storage it takes away.
void trace_rings_read_begin();
void trace_rings_read_end();

// Start-up: the default ranges, PSX_WTRACE_BOOT_RANGES, PSX_FN_FILTER; the watch slots cleared.
void trace_rings_start();
// Whether any store ring wants the guest's stores (the core then calls the write hook).
bool trace_rings_want_stores();

// ---- The hot-path recorders (hot_path.cpp) ----
constexpr uint32_t kRecentFnCap = 64;
constexpr uint32_t kCeProfileCap = 512;
struct CeRecord {
    uint32_t frame, entries, max_kb, max_func;
};
// The recent-function ring: index (entries ever made) and the 64 slots.
uint32_t hot_recent_fn(const uint32_t **slots);
RingView<SregRecord> hot_sreg();
RingView<CallFocusRecord> hot_call_focus();
void hot_sreg_clear();
void hot_call_focus_clear();
bool hot_sreg_arm();
bool hot_call_focus_arm();
// Writes the call-entry profile as JSON into buf; the length written (snprintf rules).
size_t ce_profile_json(char *buf, size_t size);
// Call entries seen, seen without a CPU record, and recorded by the function trace's filter.
void hot_fn_direct_counts(uint64_t *seen, uint64_t *no_cpu, uint64_t *filtered);
void hot_fn_direct_clear();
// The call-entry guard's trip record, for the crash report: the function that tripped it.
uint32_t hot_recursion_func();

// Cycle watch.
struct CycWatchHit {
    uint32_t hit_index, pc;
    uint64_t cycles;
};
struct CycWatchState {
    int32_t armed;
    uint32_t anchor_raw, anchor_phys, end_raw, end_phys;
    uint8_t in_region;
    uint64_t region_start;
    uint32_t max_hits, hits;
    uint32_t last_phys;
    uint64_t last_cycle;
};
const CycWatchState &hot_cyc_watch(const CycWatchHit **ring);
// Arms (anchor, end 0 for single-anchor mode, max hits clamped to 1..1024) or clears.
void hot_cyc_watch_arm(uint32_t anchor, uint32_t end, int64_t max_hits);
void hot_cyc_watch_clear();

// PC probes.
constexpr int32_t kPcProbeSlots = 16;
constexpr int32_t kPcProbeSamples = 64;
struct PcProbeSlot {
    uint32_t pc;
    uint64_t count;
    uint32_t t0, fp, v0, mode, depth, ot_base, ot_index, frame, t0_zero, t0_nonzero;
};
struct PcProbeSample {
    uint32_t pc, frame, t0, fp, v0, mode, depth, ot_base, ot_index;
};
struct PcProbeState {
    int32_t armed, n, sample_n, sample_max;
};
const PcProbeState &pc_probe_state(const PcProbeSlot **slots, const PcProbeSample **samples);
// Disarms and empties the probes; the sample limit becomes max (1..64).
void pc_probe_reset(int32_t sample_max);
// Adds the addresses of a text list ("0x80044DA4, 0x80068DDC"); the built-in lists by number.
void pc_probe_parse_list(const char *text);
void pc_probe_arm_list(int64_t which);
// Arms the probes when a slot is in use; returns the slot count.
int32_t pc_probe_finish_arming();
// PSX_VORN_INTRO_PROBE and PSX_PC_PROBE (debug_server_init).
void pc_probe_arm_from_env();
// PSX_CYC_WATCH and PSX_CYC_WATCH_N (debug_server_init).
void hot_cyc_watch_arm_from_env();
// The recent-function ring and call-entry profile ("calls") and the recursion self-test.
bool hot_calls_arm();
void hot_calls_disarm();
int32_t hot_calls_armed();
void debug_server_synth_recurse_arm();

// The cycle-watch step the call-entry, block, dispatch and dirty-break hooks share.
void hot_cyc_watch_step(uint32_t addr);
// The last function entered and the last block observed (any thread may read them).
uint32_t hot_last_fn_entry();
uint32_t hot_last_block();
// Reads the guard and experiment switches (once) and sets the hooks the core calls.
void hot_path_start();

// Recomputes whether the core calls the call-entry and block hooks and the write hook, from what
// is armed now. Every arming and disarming calls it.
void debug_hooks_update();

// ---- Guest memory as recorders read it ----
// The guest-readable rule: a RAM address whose physical part is at most the RAM size minus width,
// or the scratchpad; anything else reads 0. No side effect, no timing.
uint32_t debug_guest_word(uint32_t addr);
uint32_t debug_guest_half(uint32_t addr);
uint32_t debug_guest_byte(uint32_t addr);
bool debug_guest_readable(uint32_t addr, uint32_t width);

// ---- The debug library's own diagnostic rings, for the registry ----
struct DiagRing;
// The trace rings (trace_rings.cpp) and the hot-path rings (hot_path.cpp).
const DiagRing *trace_diag_rings(int32_t *count);
const DiagRing *hot_diag_rings(int32_t *count);
// The present-image ring ("present_images", present_image_ring.cpp).
const DiagRing *present_image_diag_ring();

// trace_rings: the recorders the runtime calls wherever something happens that a developer may later
// have to reconstruct: guest stores (card trace, all-writes, transition, boot and range write
// traces, beside the fingerprints of debug_history), I/O register writes and reads (with the GP1
// copy), dispatches (BIOS calls, event-control-block snapshots, the function trace's shadow stack,
// the chain trace, the dispatch ring), guest thread switches, context restores, shard probes, SIO
// writes, unknown dispatch targets and the card manager's calls.
// Every ring is heap storage that exists only while armed: a recorder tests one pointer and returns.
// Emulator thread only; the crash report reads the dispatch rings through the getters at the end.
#include "debug/recorders.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "debug/debug_history.h"
#include "debug/diag_rings.h"
#include "runtime/core/cycle_freeze.h"
#include "runtime/core/cycles.h"
#include "runtime/core/dma.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/fntrace.h"
#include "runtime/core/ls_shadow.h"
#include "runtime/core/memory.h"

namespace {

// Readers on another thread (the freeze watchdog's dump writers) count themselves here while they
// read; storage taken from a ring is freed only once none of them reads, so a disarm or clear on the
// emulator thread cannot pull a ring from under a dump in progress.
std::atomic<int32_t> s_foreign_readers{0};

// The caller must already have swapped its pointer to null or to new storage. The fence puts that
// swap ahead of the reader count test, so a reader that starts later picks up the new pointer
// while one already counted is waited for. The wait has no time limit: a reader that never calls
// trace_rings_read_end blocks the emulator thread here.
void release_storage(void *old)
{
    if (!old)
        return;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    while (s_foreign_readers.load(std::memory_order_seq_cst) > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::free(old);
}

// A ring of records in heap storage; calloc'd so that its pages cost nothing until written.
template <typename T, uint32_t Cap> struct Ring {
    // Null while disarmed; this is the pointer a recorder tests before it calls next().
    T *buf;
    // Record n sits in slot n & (Cap - 1), so a wrapping ring holds the records from seq - Cap, or
    // 0 if fewer were written, up to seq - 1. With a Cap of 8 and seq 10, records 2 to 9 are
    // present and the next one goes to slot 2.
    uint64_t seq;  // records ever written
    uint32_t head; // slot of the next record (rings that keep one)

    // Arming an armed ring keeps its storage, records and sequence numbers. False means the
    // allocation failed and the ring stays disarmed.
    bool arm()
    {
        if (!buf)
            buf = static_cast<T *>(std::calloc(Cap, sizeof(T)));
        return buf != nullptr;
    }
    void disarm()
    {
        // The old pointer is held aside and buf cleared first, because release_storage may sleep
        // until the readers are gone and nobody may pick up the old storage meanwhile.
        T *old = buf;
        buf = nullptr;
        seq = 0;
        head = 0;
        release_storage(old);
    }
    // Fresh zero pages rather than a memset, which would make the whole ring resident.
    void clear()
    {
        // Sequence numbers restart at 0, so a number remembered from before a clear may later name
        // a different record. If the new allocation fails, buf becomes null and the ring is left
        // disarmed.
        seq = 0;
        head = 0;
        if (buf) {
            T *old = buf;
            buf = static_cast<T *>(std::calloc(Cap, sizeof(T)));
            release_storage(old);
        }
    }
    uint64_t bytes() const { return buf ? uint64_t(Cap) * sizeof(T) : 0; }
    // The next record's slot, stamped with its sequence number; the ring advances.
    T &next()
    {
        // Needs an armed ring and a Cap that is a power of two, since the mask stands in for a
        // modulo. The slot is zeroed first, so a field the recorder leaves out reads 0 and not the
        // value of the record overwritten there. The reference is good until the ring is cleared
        // or disarmed, or laps back to this slot.
        T &r = buf[seq & (Cap - 1)];
        r = T{};
        r.seq = seq++;
        head = uint32_t(seq & (Cap - 1));
        return r;
    }
    // The view copies the pointer and both counters and owns nothing. Another thread must take it
    // between trace_rings_read_begin and trace_rings_read_end, or the storage may be freed under
    // it.
    RingView<T> view() const { return RingView<T>{buf, seq, head}; }
};

struct ChainState {
    uint32_t state;      // a chain routine was dispatched (its address), 0 none
    uint32_t prev;       // the previous dispatch
};

// Pairs the entry snapshot taken when 0x1B44 is dispatched with the exit snapshot taken when its
// return address is dispatched. One call is tracked at a time.
struct EvcbPending {
    uint8_t pending;
    // The return address at entry with its segment bits removed, so that it can be compared with
    // the dispatched address.
    uint32_t exit_phys;
    uint64_t fn_seq;
    // Snapshots of each kind, and entries that replaced a call whose exit had not been seen.
    uint64_t entries, exits, unwound;
};

// The function trace's switch, filter and shadow stack position; the stack itself is s.fn_stack.
struct FnTrace {
    int32_t active;
    // Half-open: lo is inside, hi is outside. Both are 0 at first, which admits no function.
    uint32_t lo, hi;
    // Stack entries in use; the innermost function is at fn_stack[depth - 1].
    uint32_t depth;
    uint64_t overflows, tail_calls;
    // The return address register as it stood at the last dispatch. A new function entered with
    // the same value was reached by a jump that set no return address, which is how a tail call is
    // told from a call.
    uint32_t prev_ra;
};

// The return address is the key of the shadow stack: a dispatch to that address counts as this
// function's return. entry_seq links the exit record to its entry record.
struct FnStackEntry {
    uint32_t func, ra;
    uint64_t entry_seq;
};

// One static object, zero at start, so every ring begins disarmed and without storage. The range
// lists and switches live outside the heap storage and therefore survive arming and disarming of
// the rings that use them.
struct TraceState {
    Ring<WtraceRecord, kWtraceCap> wtrace;
    Ring<WtraceRecord, kWtraceBootCap> boot; // seq: every hit; head: stored (no wrap)
    Ring<WtraceTransRecord, kWtraceTransCap> trans;
    Ring<WtraceAllRecord, kWtraceAllCap> all;
    Ring<MmioRecord, kMmioCap> mmio;
    Ring<MmioRecord, kGp1Cap> gp1;
    Ring<MmioRecord, kRtraceCap> rtrace;
    Ring<CardTraceRecord, kCardTraceCap> card;
    Ring<ProbeRecord, kContextCap> probe;
    Ring<RestoreRecord, kContextCap> restore;
    Ring<ThreadRecord, kContextCap> thread;
    Ring<SioPcRecord, kSioPcCap> sio_pc;
    Ring<SioCtrlRecord, kSioCtrlCap> sio_ctrl;
    Ring<UnknownRecord, kUnknownCap> unknown;
    UniqueCount *unknown_unique; // kUnknownUniqueCap, with the unknown ring
    uint32_t unknown_used;
    uint32_t *dispatch;          // kDispatchCap addresses
    uint64_t dispatch_seq;
    uint32_t *dispatch_unique;   // kDispatchUniqueCap
    uint32_t dispatch_unique_count;
    Ring<BioscallRecord, kBioscallCap> bioscall;
    UniqueCount *bioscall_unique; // kBioscallUniqueCap
    uint32_t bioscall_used;
    Ring<CardMgrRecord, kCardMgrCap> card_mgr;
    Ring<ChainRecord, kChainCap> chain;
    Ring<FnEntryRecord, kFnEntryCap> fn_entry;
    Ring<FnExitRecord, kFnExitCap> fn_exit;
    FnStackEntry *fn_stack;       // kFnStackCap, with the function rings
    Ring<EvcbRecord, kEvcbCap> evcb;
    TraceRange wtrace_ranges[kWtraceRangeCap];
    int32_t wtrace_range_count;
    TraceRange boot_ranges[kBootRangeCap];
    int32_t boot_range_count;
    TraceRange trans_ranges[kTransRangeCap];
    int32_t trans_range_count;
    TraceRange read_ranges[kReadRangeCap];
    int32_t read_range_count;
    int32_t env_ranges;
    char env_error[96];
    uint32_t capture_freeze_frame; // 0: never
    ChainState chain_state;
    EvcbPending evcb_pending;
    FnTrace fn;
    WatchSlot watches[8];
    DirtyBreak dirty_break;
    int32_t event_hook_armed;
};

TraceState s = {};

// These 22 ranges are copied whole into s.wtrace_ranges at start, so kWtraceRangeCap must not fall
// below their number.
constexpr TraceRange kDefaultRanges[] = {
    {0x79EB0, 0x79EC0},   {0x79DF0, 0x79E04},   {0xE044, 0xE054},     {0x66940, 0x66954}, {0x1B6810, 0x1B6830},
    {0x7514, 0x7518},     {0x7528, 0x7530},     {0x755A, 0x755C},     {0x7520, 0x7524},   {0x74A4, 0x74A8},
    {0x75C0, 0x75C8},     {0x74B8, 0x74C0},     {0x72F0, 0x72F4},     {0xB9D0, 0xB9F0},   {0x66BC0, 0x66BD0},
    {0x97420, 0x97430},   {0xB4E2C, 0xB4E40},   {0xB4E50, 0xB4E68},   {0xB4ECC, 0xB4ED4}, {0xE3880, 0xE3888},
    {0x13AF50, 0x13AF60}, {0x7260, 0x7270},
};
constexpr TraceRange kDefaultBootRange = {0x97420, 0x97430};
// The four CD-ROM registers, then the interrupt status and mask registers. The ends are exclusive.
constexpr TraceRange kDefaultReadRanges[] = {{0x1F801800, 0x1F801804}, {0x1F801070, 0x1F801078}};

// The card trace's ranges: the game's card-manager state and buffers (inclusive ends).
constexpr TraceRange kCardRanges[] = {{0xE028, 0xE0EC}, {0xB9D0, 0xB9F0}, {0x9F20, 0x9F40},
                                      {0x72F0, 0x72F4}, {0x7520, 0x7524}, {0x7528, 0x7530}};
// The kernel's event functions whose dispatch counts as a BIOS B0 call while the event hook is armed.
constexpr uint32_t kEventFns[8] = {0x1B44, 0x1D8C, 0x1E1C, 0x1E44, 0x1EC8, 0x1F10, 0x1F4C, 0x20D4};
// Runs parallel to kEventFns: the function at 0x1EC8 is entry 4 in both and is recorded as B0 call
// 11. An address added to one array needs its index at the same place in the other.
constexpr uint32_t kEventIndex[8] = {7, 8, 9, 10, 11, 12, 13, 16};
// The game's card chain routines.
constexpr uint32_t kChainFns[] = {0x56E8, 0x5768, 0x579C, 0x5834, 0x5870, 0x58B4, 0x58E8, 0x5918, 0x5954,
                                  0x5990, 0x5A00, 0x5A58, 0x5AB0, 0x5BA4, 0x5C24, 0x5C58, 0x5D48};
constexpr uint32_t kCardMgrWordAddrs[kCardMgrWords] = {
    0x9F20, 0x9F24, 0x9F28, 0x9F2C, 0x9F30, 0x9F34, 0x7258, 0x725C, 0x7264, 0x74BC, 0x7500, 0x7504,
    0x7508, 0x750C, 0x7510, 0x7514, 0x7518, 0x751C, 0x7520, 0x7528, 0x752C, 0x7558, 0x7568, 0x756C};

// Registers are read from the live CPU state at the moment of the event. With no CPU attached they
// read 0, which a record cannot tell from a real 0.
inline uint32_t reg(int i) { return debug_cpu_ptr ? debug_cpu_ptr->gpr[i] : 0; }
inline uint32_t cop0(int i) { return debug_cpu_ptr ? debug_cpu_ptr->cop0[i] : 0; }
inline uint32_t cpu_pc() { return debug_cpu_ptr ? debug_cpu_ptr->pc : 0; }
inline uint32_t in_exc() { return psx_get_in_exception() ? 1u : 0u; }
inline uint32_t byte_seq() { return debug_machine_sources().sio_byte_seq(); }

// Tests only the address where an access starts, with hi exclusive: for 0x97420 to 0x97430,
// 0x9742F matches and 0x97430 does not. An empty list matches nothing.
bool in_ranges(const TraceRange *r, int32_t n, uint32_t a)
{
    for (int32_t i = 0; i < n; ++i)
        if (a >= r[i].lo && a < r[i].hi)
            return true;
    return false;
}

// Lets the write, I/O and read traces stop by themselves so that their rings keep what led up to a
// chosen frame. A limit of 100 records frames 0 to 99; the card, transition, boot and all-writes
// traces do not ask.
bool capture_allows() { return s.capture_freeze_frame == 0 || s.capture_freeze_frame > s_frame_count; }

// Fills everything but the sequence number, which belongs to the caller: the wrapping ring gets it
// from next(), the boot ring sets its own.
void fill_write(WtraceRecord &r, uint32_t phys, uint32_t old_value, uint32_t new_value, uint8_t width)
{
    const bool dma = g_dma_exec_depth > 0;
    r.addr = phys;
    r.old_value = old_value;
    r.new_value = new_value;
    r.ra = reg(31);
    r.func = g_debug_current_func_addr;
    // During a DMA transfer the last store pc belongs to some earlier CPU store, so the pc of the
    // code that started the transfer is recorded instead.
    r.pc = dma ? g_dma_initiator_pc : g_debug_last_store_pc;
    r.cpu_pc = cpu_pc();
    r.sp = reg(29);
    r.v0 = reg(2);
    r.v1 = reg(3);
    r.a0 = reg(4);
    r.a1 = reg(5);
    r.a2 = reg(6);
    r.a3 = reg(7);
    r.t0 = reg(8);
    r.t1 = reg(9);
    r.s0 = reg(16);
    r.s1 = reg(17);
    r.s2 = reg(18);
    r.s3 = reg(19);
    r.s4 = reg(20);
    r.s5 = reg(21);
    r.frame = s_frame_count;
    r.width = width;
    // 255 marks a store by the CPU, or a DMA store whose channel is not known.
    r.dma_ch = dma && g_dma_cur_ch >= 0 ? uint8_t(g_dma_cur_ch) : 255;
}

void fill_mmio(MmioRecord &r, uint32_t phys, uint32_t value, uint8_t width)
{
    r.addr = phys;
    r.value = value;
    r.func = g_debug_current_func_addr;
    r.pc = g_debug_last_store_pc;
    r.cpu_pc = cpu_pc();
    r.ra = reg(31);
    r.sp = reg(29);
    r.a0 = reg(4);
    r.a1 = reg(5);
    r.a2 = reg(6);
    r.a3 = reg(7);
    r.sr = cop0(12);
    r.epc = cop0(14);
    r.istat = i_stat;
    r.imask = i_mask;
    r.frame = s_frame_count;
    r.width = width;
}

// Probing insertion into a table of distinct keys: from slot start, two neighbouring slots a step,
// moving on by two, at most steps steps. Returns the slot holding key (taken when empty), or -1.
template <typename Match, typename Empty>
int64_t probe_slot(uint32_t start, uint32_t cap, uint32_t steps, Match match, Empty empty)
{
    // Covers 2 * steps consecutive slots and wraps at the table's end, so cap must be a power of
    // two: with cap 8 and start 7 the order is 7, 0, 1, 2. Stopping at the first empty slot is
    // right only because keys are not removed one by one; a deletion would hide the keys stored
    // beyond it.
    for (uint32_t step = 0; step < steps; ++step) {
        for (uint32_t k = 0; k < 2; ++k) {
            const uint32_t slot = (start + 2 * step + k) & (cap - 1);
            if (match(slot))
                return slot;
            if (empty(slot))
                return slot;
        }
    }
    return -1;
}

void count_unique(UniqueCount *table, uint32_t cap, uint32_t steps, uint32_t start, uint32_t key, uint32_t index,
                  uint32_t *used)
{
    const int64_t slot = probe_slot(
        start, cap, steps, [&](uint32_t i) { return table[i].count && table[i].key == key && table[i].index == index; },
        [&](uint32_t i) { return table[i].count == 0; });
    // No match and no free slot within reach: the key goes uncounted, and the tables do not grow.
    // The ring still holds the event itself.
    if (slot < 0)
        return;
    // A zero count marks an empty slot, so the key is written at its first occurrence and used
    // rises once per distinct key and index pair.
    if (table[slot].count == 0) {
        table[slot].key = key;
        table[slot].index = index;
        ++*used;
    }
    ++table[slot].count;
}

// ---- Function trace ----

bool fn_in_filter(uint32_t a) { return a >= s.fn.lo && a < s.fn.hi; }

// Reads the return values from the live registers, so it has to run at the dispatch that ends the
// function. The depth passed in counts the function itself, which matches the depth stored in its
// entry record.
void fn_exit_record(const FnStackEntry &e, uint32_t depth)
{
    if (!fn_in_filter(e.func))
        return;
    const uint64_t exit_seq = s.fn_exit.seq;
    FnExitRecord &x = s.fn_exit.next();
    x.entry_seq = e.entry_seq;
    x.func = e.func;
    x.v0 = reg(2);
    x.v1 = reg(3);
    x.depth = depth;
    x.frame = s_frame_count;
    // The entry learns its exit while it is still in the ring.
    const uint64_t f = s.fn_entry.seq;
    // The ring holds entries f - kFnEntryCap to f - 1, so an older one has been overwritten and
    // must not be touched. The sequence compare then confirms that the slot still carries this
    // very entry before the exit number is written into it.
    if (e.entry_seq < f && f - e.entry_seq <= kFnEntryCap) {
        FnEntryRecord &en = s.fn_entry.buf[e.entry_seq & (kFnEntryCap - 1)];
        if (en.seq == e.entry_seq)
            en.exit_seq = exit_seq;
    }
}

void fn_entry_record(uint32_t a, uint32_t depth)
{
    FnEntryRecord &r = s.fn_entry.next();
    r.exit_seq = 0;
    r.func = a;
    r.ra = reg(31);
    r.a0 = reg(4);
    r.a1 = reg(5);
    r.a2 = reg(6);
    r.a3 = reg(7);
    r.t1 = reg(9);
    r.s0 = reg(16);
    r.s1 = reg(17);
    r.s2 = reg(18);
    r.s3 = reg(19);
    r.depth = depth;
    r.frame = s_frame_count;
}

// No return instruction is reported, so calls and returns are both worked out from dispatched
// addresses: one that equals a return address on the stack is a return, anything else is an entry.
// The search runs from the innermost entry outward, so under recursion the latest call with that
// address is the one that ends.
void fn_trace_dispatch(uint32_t a)
{
    const uint64_t f = s.fn_entry.seq;
    const uint32_t r = reg(31);
    uint32_t &depth = s.fn.depth;
    // A return to a caller on the stack pops it and everything above it.
    for (int64_t k = int64_t(depth) - 1; k >= 0; --k) {
        if (s.fn_stack[k].ra != a)
            continue;
        // With return addresses 0x100, 0x200 and 0x300 on the stack, a dispatch to 0x200 gives k =
        // 1: the entries at depth 3 and depth 2 get exit records, innermost first, and depth ends
        // at 1. Functions left by a long jump are closed this way too.
        while (depth > uint32_t(k)) {
            fn_exit_record(s.fn_stack[depth - 1], depth);
            --depth;
        }
        s.fn.prev_ra = r;
        return;
    }
    if (depth == 0) {
        s.fn_stack[depth++] = FnStackEntry{a, r, f};
    } else if (r != 0 && r == s.fn.prev_ra) {
        // A tail call: the callee takes the caller's place and return address.
        ++s.fn.tail_calls;
        // The caller will not come back into its own code, so its exit is recorded now, with the
        // registers as they stand at the jump.
        fn_exit_record(s.fn_stack[depth - 1], depth);
        // The caller's return address is carried over because the callee returns straight to the
        // caller's caller; a dispatch to that address then pops this entry.
        s.fn_stack[depth - 1] = FnStackEntry{a, s.fn_stack[depth - 1].ra, f};
    } else if (depth == kFnStackCap) {
        // A full stack drops its outermost entry to make room, without an exit record. A later
        // return to that entry's address no longer finds it by that entry.
        std::memmove(s.fn_stack, s.fn_stack + 1, sizeof(FnStackEntry) * (kFnStackCap - 1));
        s.fn_stack[depth - 1] = FnStackEntry{a, r, f};
        ++s.fn.overflows;
    } else {
        s.fn_stack[depth++] = FnStackEntry{a, r, f};
    }
    // Functions outside the filter are pushed too and only their records are left out. Otherwise
    // returns through them would go unmatched and the depth would drift.
    if (fn_in_filter(a)) {
        fn_entry_record(a, depth);
        s.fn_stack[depth - 1].entry_seq = f;
    }
    s.fn.prev_ra = r;
}

// ---- Event-control-block snapshots ----

void evcb_snapshot_capture(uint32_t tag, uint64_t fn_seq)
{
    // The entry and exit counts rise only when a snapshot is really taken. tag is 0 for an entry
    // and 1 for an exit.
    if (!s.evcb.buf || !debug_cpu_ptr)
        return;
    EvcbRecord &r = s.evcb.next();
    trace_evcb_fill(r, tag, fn_seq);
    if (tag)
        ++s.evcb_pending.exits;
    else
        ++s.evcb_pending.entries;
}

} // namespace

void trace_evcb_fill(EvcbRecord &r, uint32_t tag, uint64_t fn_seq)
{
    r.fn_entry_seq = fn_seq;
    r.tag = tag;
    r.evcb_base = debug_guest_word(0x80000120u);
    r.evcb_total_bytes = debug_guest_word(0x80000124u);
    // The table is made of blocks of seven words, 28 bytes: 448 bytes give 16 blocks. The limit of
    // 32 is the most blocks this function copies into one record.
    r.entry_count = r.evcb_total_bytes / 4 / 7;
    if (r.entry_count > 32)
        r.entry_count = 32;
    r.a0 = reg(4);
    r.a1 = reg(5);
    r.v0 = reg(2);
    r.counter_7514 = debug_guest_word(0x80007514u);
    r.flag_755a = debug_guest_byte(0x8000755Au);
    r.flag_75c0 = debug_guest_word(0x800075C0u);
    r.frame = s_frame_count;
    // A size below 28 has no whole block. The base comes from guest memory and may be anything, so
    // it is masked down to a RAM offset before use.
    if (r.evcb_total_bytes > 27) {
        const uint32_t base = r.evcb_base & g_psx_ram_mask & 0x7FFFFFu;
        for (uint32_t i = 0; i < r.entry_count; ++i) {
            const uint32_t at = base + i * 28;
            // Stops at the first block that would run past the end of RAM. Later blocks keep what
            // the record held before the call, which is zeros for a record fresh from next().
            if (at + 28 > g_psx_ram_size)
                break;
            for (int w = 0; w < 7; ++w)
                r.blocks[i][w] = debug_guest_word(0x80000000u | (at + uint32_t(w) * 4));
        }
    }
}

namespace {

// func is 0 when the call came through a table vector, and the routine's address when the event
// hook recognised a direct dispatch.
void bioscall_record(uint32_t table, uint32_t index, uint32_t func)
{
    if (!s.bioscall.buf)
        return;
    BioscallRecord &r = s.bioscall.next();
    r.table = table;
    r.index = index;
    r.func = func;
    r.a0 = reg(4);
    r.a1 = reg(5);
    r.a2 = reg(6);
    r.a3 = reg(7);
    r.ra = reg(31);
    r.current_func = g_debug_current_func_addr;
    r.frame = s_frame_count;
    r.in_exc = uint8_t(in_exc());
    const uint32_t key = table;
    // Table and index are mixed so that the calls of one table spread out: table 0xB0, index 7
    // gives 0x2C ^ 3031 = 0xBFB before the mask. The probe reaches 2048 slots.
    count_unique(s.bioscall_unique, kBioscallUniqueCap, 1024, ((key >> 2) ^ (index * 433u)) & (kBioscallUniqueCap - 1),
                 key, index, &s.bioscall_used);
}

// Expects the ring to be armed; debug_server_log_sio_write tests that before it calls.
void sio_ctrl_record(uint32_t value, uint8_t width)
{
    SioCtrlRecord &r = s.sio_ctrl.next();
    r.pc = g_debug_last_store_pc;
    r.func = g_debug_current_func_addr;
    r.value = value;
    r.byte_seq = byte_seq();
    r.cpu_pc = cpu_pc();
    r.ra = reg(31);
    r.sp = reg(29);
    r.v0 = reg(2);
    r.v1 = reg(3);
    r.a0 = reg(4);
    r.a1 = reg(5);
    r.a2 = reg(6);
    r.a3 = reg(7);
    r.sr = cop0(12);
    r.epc = cop0(14);
    r.istat = i_stat;
    r.imask = i_mask;
    r.width = width;
    r.in_exc = uint8_t(in_exc());
    r.ctr = uint8_t(debug_guest_byte(0x80007514u));
}

// Task fields the game keeps behind a scratchpad pointer, read for the thread and s-register rings.
void task_fields(uint32_t *ptr, uint32_t *state, uint32_t *mode, uint32_t *submode)
{
    *ptr = debug_guest_word(0x1F8001D4u);
    *state = *ptr ? debug_guest_word(*ptr) : 0;
    *mode = *ptr ? debug_guest_half(*ptr + 0x48) : 0;
    *submode = *ptr ? debug_guest_half(*ptr + 0x4A) : 0;
}

} // namespace

// ---- Guest memory as recorders read it ----

bool debug_guest_readable(uint32_t addr, uint32_t width)
{
    // Dropping the top three bits maps the cached and uncached mirrors to one physical address.
    // Both tests cover the whole access: a word at 0x1F8003FC is readable, one at 0x1F8003FD is
    // not. The RAM size is compared with width first because the subtraction would wrap for a
    // smaller size.
    const uint32_t p = addr & 0x1FFFFFFFu;
    if (p >= 0x1F800000u && p <= 0x1F800400u - width)
        return true;
    return g_psx_ram_size >= width && p <= g_psx_ram_size - width;
}

namespace {
// Builds the value byte by byte, lowest address first, so it is the guest's little-endian value on
// any host and needs no alignment. Unreadable addresses give 0, so recorders can follow guest
// pointers without testing them, but a 0 may mean either.
uint32_t read_le(uint32_t addr, uint32_t width)
{
    if (!debug_guest_readable(addr, width))
        return 0;
    const uint32_t p = addr & 0x1FFFFFFFu;
    const uint8_t *base = p >= 0x1F800000u ? memory_get_scratchpad_ptr() + (p - 0x1F800000u) : memory_get_ram_ptr() + p;
    if (!memory_get_ram_ptr() || !memory_get_scratchpad_ptr())
        return 0;
    uint32_t v = 0;
    for (uint32_t i = 0; i < width; ++i)
        v |= uint32_t(base[i]) << (8 * i);
    return v;
}
} // namespace

uint32_t debug_guest_word(uint32_t addr) { return read_le(addr, 4); }
uint32_t debug_guest_half(uint32_t addr) { return read_le(addr, 2); }
uint32_t debug_guest_byte(uint32_t addr) { return read_le(addr, 1); }

// ---- Hooks ----

void debug_server_trace_write_check(uint32_t phys, uint32_t old_value, uint32_t new_value, uint8_t width)
{
    // Stores made during a render pass leave no trace at all, not even in the history.
    if (g_psx_render_pass_active)
        return;
    const bool scratch = (phys & 0xFFFFFC00u) == 0x1F800000u;
    const bool ram = phys < g_psx_ram_size;
    // In this quiet state a store to RAM or scratchpad is only noted as a quiet write; neither the
    // rings nor the normal store history see it.
    if (debug_server_fmv_quiet()) {
        if (scratch || ram)
            debug_history_note_quiet_write();
        return;
    }
    if (s.card.buf) {
        for (const TraceRange &r : kCardRanges) {
            // The end is exclusive: a store at 0xE0EB is recorded and one at 0xE0EC is not. The
            // break below ends the search, so a store gives at most one card record.
            if (phys < r.lo || phys >= r.hi)
                continue;
            CardTraceRecord &c = s.card.next();
            c.addr = phys;
            c.old_value = old_value;
            c.new_value = new_value;
            c.pc = g_debug_last_store_pc;
            c.cpu_pc = cpu_pc();
            c.ra = reg(31);
            c.func = g_debug_current_func_addr;
            c.frame = s_frame_count;
            c.width = width;
            c.in_exc = uint8_t(in_exc());
            break;
        }
    }
    // Called for every store that gets this far, whether or not a ring is armed.
    debug_history_note_store(phys, new_value, scratch, ram);
    if (s.all.buf) {
        WtraceAllRecord &r = s.all.next();
        r.addr = phys;
        r.new_value = new_value;
        r.pc = g_debug_last_store_pc;
        r.ra = reg(31);
        r.frame = s_frame_count;
        r.width = width;
    }
    // Stores that leave the value unchanged are skipped, so the ring shows just the changes and
    // reaches further back than the write trace does for the same address.
    if (s.trans.buf && old_value != new_value && in_ranges(s.trans_ranges, s.trans_range_count, phys)) {
        WtraceTransRecord &r = s.trans.next();
        const uint32_t sp = reg(29);
        r.addr = phys;
        r.old_value = old_value;
        r.new_value = new_value;
        r.pc = g_debug_last_store_pc;
        r.func = g_debug_current_func_addr;
        r.ra = reg(31);
        r.sp = sp;
        r.s0 = reg(16);
        r.s1 = reg(17);
        r.s2 = reg(18);
        r.s3 = reg(19);
        // Two stack words are saved with the registers; an unreadable stack pointer gives 0 for
        // them.
        r.stk20 = debug_guest_word(sp + 20);
        r.stk40 = debug_guest_word(sp + 40);
        r.frame = s_frame_count;
        r.width = width;
    }
    if (s.boot.buf && in_ranges(s.boot_ranges, s.boot_range_count, phys)) {
        // Kept from the start, never wrapped: seq counts every hit, head the records stored.
        if (s.boot.head < kWtraceBootCap) {
            // Takes its slot by hand because next() would wrap and overwrite the earliest records,
            // which are the ones this ring is meant to keep. Once it is full, only the hit count
            // goes on.
            WtraceRecord &r = s.boot.buf[s.boot.head++];
            r = WtraceRecord{};
            r.seq = s.boot.seq;
            fill_write(r, phys, old_value, new_value, width);
        }
        ++s.boot.seq;
    }
    if (s.wtrace.buf && capture_allows() && in_ranges(s.wtrace_ranges, s.wtrace_range_count, phys))
        fill_write(s.wtrace.next(), phys, old_value, new_value, width);
}

void debug_server_log_sio_write(uint32_t addr, uint32_t value, uint8_t width)
{
    if (s.sio_pc.buf) {
        SioPcRecord &r = s.sio_pc.next();
        r.pc = g_debug_last_store_pc;
        r.func = g_debug_current_func_addr;
        r.addr = addr;
        r.value = value;
        r.byte_seq = byte_seq();
        r.width = width;
    }
    // Only writes to the control register get the full record with registers and interrupt state;
    // the other SIO writes are covered by the shorter record above.
    if (s.sio_ctrl.buf && addr == 0x1F80104Au)
        sio_ctrl_record(value, width);
}

void debug_server_trace_mmio_write(uint32_t phys, uint32_t value, uint8_t width)
{
    // SIO0's registers: its write trace, the register's own recorder.
    if ((phys & ~0xFu) == 0x1F801040u)
        debug_server_log_sio_write(phys, value, width);
    // The SIO call comes before the render pass and quiet tests, so SIO writes are logged even
    // when the rest of this function is skipped.
    if (g_psx_render_pass_active)
        return;
    if (debug_server_fmv_quiet()) {
        debug_history_note_quiet_write();
        return;
    }
    debug_history_note_mmio_write(phys, value);
    if (!s.mmio.buf || !capture_allows())
        return;
    fill_mmio(s.mmio.next(), phys, value, width);
    if (phys == 0x1F801814u && s.gp1.buf) {
        // The GP1 ring gets a copy of the record just written to the I/O ring, so it needs that
        // ring armed; arming either one arms both. The copy brings the other ring's sequence
        // number along, so this ring's own number is saved first and put back afterwards.
        const uint64_t seq = s.gp1.seq;
        MmioRecord &g = s.gp1.next();
        g = s.mmio.buf[(s.mmio.seq - 1) & (kMmioCap - 1)];
        g.seq = seq;
    }
}

void debug_server_trace_mmio_read(uint32_t phys, uint32_t value, uint8_t width)
{
    if (debug_server_fmv_quiet())
        return;
    debug_history_note_mmio_read(phys, value);
    if (!s.rtrace.buf || s.read_range_count == 0 || !capture_allows())
        return;
    const uint32_t p = phys & 0x1FFFFFFFu;
    for (int32_t i = 0; i < s.read_range_count; ++i) {
        // An overlap test, unlike the write ranges: a read counts if any of its bytes falls in the
        // range. A word read at 0x1F801800 would match a range starting at 0x1F801801, because it
        // ends at 0x1F801804. The first matching range wins, so one read gives one record.
        if (p < s.read_ranges[i].hi && p + width > s.read_ranges[i].lo) {
            fill_mmio(s.rtrace.next(), phys, value, width);
            return;
        }
    }
}

void debug_server_trace_dispatch(uint32_t a)
{
    if (debug_server_fmv_quiet())
        return;
    // Paired with ls_suppress_end at the bottom. Nothing between the two may return early, or the
    // suppression would stay on after this dispatch.
    ls_suppress_begin();
    hot_cyc_watch_step(a);
    card_mgr_trace_record(a, 1);
    if (debug_cpu_ptr) {
        if (a == 0xA0 || a == 0xB0 || a == 0xC0) {
            // The PlayStation BIOS is called through the vectors 0xA0, 0xB0 and 0xC0 with the
            // function number in t1, which is register 9.
            bioscall_record(a, reg(9), 0);
        } else if (s.event_hook_armed) {
            for (int i = 0; i < 8; ++i)
                if (a == kEventFns[i])
                    bioscall_record(0xB0, kEventIndex[i], a);
        }
        EvcbPending &p = s.evcb_pending;
        if (a == 0x1B44 && s.evcb.buf) {
            // The earlier call did not come back to its return address before this one began, so
            // it is counted as unwound and its exit snapshot is given up.
            if (p.pending)
                ++p.unwound;
            // Must stay ahead of fn_trace_dispatch. The function trace has not recorded this
            // dispatch yet, so its seq is the number the entry will get if it is recorded, and the
            // two traces can be matched.
            evcb_snapshot_capture(0, s.fn_entry.seq);
            p.exit_phys = reg(31) & 0x1FFFFFFFu;
            p.fn_seq = s.fn_entry.seq;
            p.pending = 1;
        } else if (p.pending && a == p.exit_phys) {
            // Uses the number saved at entry, so both snapshots of a call carry the same
            // fn_entry_seq.
            evcb_snapshot_capture(1, p.fn_seq);
            p.pending = 0;
        }
        if (s.fn.active && s.fn_entry.buf && s.fn_exit.buf)
            fn_trace_dispatch(a);
    }
    if (s.chain.buf) {
        for (uint32_t c : kChainFns)
            if (a == c)
                s.chain_state.state = a;
        // The record is made at the dispatch after 0x5B54 or 0x5B58, not at those addresses. For
        // 0x5768, 0x5B54, X it is written when X arrives, with prev = 0x5768 and v0 as it is at
        // that moment. Clearing the state afterwards gives one record per chain routine seen.
        if ((s.chain_state.prev == 0x5B54 || s.chain_state.prev == 0x5B58) && s.chain_state.state && debug_cpu_ptr) {
            ChainRecord &r = s.chain.next();
            r.prev = s.chain_state.state;
            r.v0 = reg(2);
            r.counter = debug_guest_word(0x80007514u);
            r.flag_7520 = debug_guest_word(0x80007520u);
            r.mc_seq = debug_machine_sources().sio_byte_seq();
            s.chain_state.state = 0;
        }
        // Has to come last in this block, because the test above needs the dispatch before this
        // one.
        s.chain_state.prev = a;
    }
    if (s.dispatch) {
        // The counter runs on without wrapping and only the slot is masked; its value is the total
        // number of dispatches since arming or clearing.
        s.dispatch[s.dispatch_seq++ & (kDispatchCap - 1)] = a;
        const int64_t slot = probe_slot(
            (a >> 2) & (kDispatchUniqueCap - 1), kDispatchUniqueCap, 2048,
            [&](uint32_t i) { return s.dispatch_unique[i] == a; }, [&](uint32_t i) { return s.dispatch_unique[i] == 0; });
        // Zero marks a free slot, so address 0 cannot be stored and is left out. With -1 the
        // address finds no room within 4096 slots and the distinct count stays as it is.
        if (slot >= 0 && s.dispatch_unique[slot] == 0 && a != 0) {
            s.dispatch_unique[slot] = a;
            ++s.dispatch_unique_count;
        }
    }
    ls_suppress_end();
}

// Returns 1 when the caller should pause before pc. The break fires once: active is cleared on the
// hit and must be set again for another. The range is half-open, and the registers are taken from
// the state passed in, or 0 without one.
int32_t debug_server_dirty_break_maybe_pause(uint32_t pc, CPUState *state)
{
    hot_cyc_watch_step(pc);
    DirtyBreak &b = s.dirty_break;
    if (!b.active || pc < b.lo || pc >= b.hi)
        return 0;
    b.active = 0;
    ++b.hits;
    b.target = pc;
    b.ra = state ? state->gpr[31] : 0;
    b.a0 = state ? state->gpr[4] : 0;
    b.a1 = state ? state->gpr[5] : 0;
    b.a2 = state ? state->gpr[6] : 0;
    b.a3 = state ? state->gpr[7] : 0;
    b.sp = state ? state->gpr[29] : 0;
    b.frame = s_frame_count;
    return 1;
}

void debug_server_log_thread_event(int32_t kind, CPUState *state, uint32_t current, uint32_t target, uint32_t target_pc)
{
    if (!state || !s.thread.buf)
        return;
    ThreadRecord &r = s.thread.next();
    const uint32_t *g = state->gpr;
    r.kind = uint32_t(kind);
    r.current_tcb = current;
    r.target_tcb = target;
    r.current_state = current ? debug_guest_word(current) : 0;
    r.target_state = target ? debug_guest_word(target) : 0;
    // The global at 0x108 is a pointer to a pointer, so two reads are needed: first the address it
    // holds, then the word stored there. The size test makes sure that RAM reaches past the
    // global.
    if (g_psx_ram_size >= 4 + 0x108) {
        const uint32_t ptr = debug_guest_word(0x80000108u);
        r.current_ptr = ptr ? debug_guest_word(ptr) : 0;
    }
    r.target_pc = target_pc;
    r.func = g_debug_current_func_addr;
    r.store_pc = g_debug_last_store_pc;
    r.ra = g[31];
    r.sp = g[29];
    r.a0 = g[4];
    r.a1 = g[5];
    r.a2 = g[6];
    r.a3 = g[7];
    r.s0 = g[16];
    r.s1 = g[17];
    r.s2 = g[18];
    r.s3 = g[19];
    r.sr = state->cop0[12];
    r.epc = state->cop0[14];
    if (target) {
        // The target control block's saved registers at their offsets in the block.
        static constexpr uint32_t ThreadRecord::*kSaved[12] = {
            &ThreadRecord::saved_a0, &ThreadRecord::saved_a1, &ThreadRecord::saved_a2, &ThreadRecord::saved_a3,
            &ThreadRecord::saved_s0, &ThreadRecord::saved_s1, &ThreadRecord::saved_s2, &ThreadRecord::saved_s3,
            &ThreadRecord::saved_sp, &ThreadRecord::saved_ra, &ThreadRecord::saved_pc, &ThreadRecord::saved_sr};
        // Runs parallel to kSaved. General register n sits at 8 + 4 * n: a0, register 4, at 24;
        // s0, register 16, at 72; ra, register 31, at 132. The saved pc and status register follow
        // at 136 and 148.
        static constexpr uint32_t kOffsets[12] = {24, 28, 32, 36, 72, 76, 80, 84, 124, 132, 136, 148};
        for (int i = 0; i < 12; ++i)
            r.*kSaved[i] = debug_guest_word(target + kOffsets[i]);
    }
    task_fields(&r.task_ptr, &r.task_state, &r.task_mode, &r.task_submode);
    r.istat = i_stat;
    r.imask = i_mask;
    r.frame = s_frame_count;
    r.in_exc = uint8_t(in_exc());
}

void debug_server_log_restore_event(int32_t kind, uint32_t target, uint32_t jmp)
{
    // Registers come from the live CPU state because the caller passes none, unlike the thread and
    // probe recorders, which read the state they are given.
    if (!s.restore.buf)
        return;
    RestoreRecord &r = s.restore.next();
    r.kind = uint32_t(kind);
    r.jmp = jmp;
    r.target = target;
    r.cpu_pc = cpu_pc();
    r.func = g_debug_current_func_addr;
    r.store_pc = g_debug_last_store_pc;
    r.byte_seq = byte_seq();
    r.ra = reg(31);
    r.sp = reg(29);
    r.v0 = reg(2);
    r.v1 = reg(3);
    r.a0 = reg(4);
    r.a1 = reg(5);
    r.a2 = reg(6);
    r.a3 = reg(7);
    r.s0 = reg(16);
    r.s1 = reg(17);
    r.sr = cop0(12);
    r.epc = cop0(14);
    r.istat = i_stat;
    r.imask = i_mask;
    r.frame = s_frame_count;
    r.in_exc = uint8_t(in_exc());
}

void debug_server_log_probe(uint32_t addr, CPUState *state)
{
    if (!state || !s.probe.buf)
        return;
    ProbeRecord &r = s.probe.next();
    const uint32_t *g = state->gpr;
    r.pc = addr;
    r.func = g_debug_current_func_addr;
    r.store_pc = g_debug_last_store_pc;
    r.byte_seq = byte_seq();
    r.ra = g[31];
    r.sp = g[29];
    r.v0 = g[2];
    r.v1 = g[3];
    r.a0 = g[4];
    r.a1 = g[5];
    r.a2 = g[6];
    r.a3 = g[7];
    r.sr = state->cop0[12];
    r.epc = state->cop0[14];
    r.istat = i_stat;
    r.imask = i_mask;
    r.frame = s_frame_count;
    r.in_exc = in_exc();
}

void psx_unknown_dispatch_record(uint32_t addr, uint32_t phys, uint32_t ra, uint32_t a0, uint32_t a1)
{
    if (!s.unknown.buf)
        return;
    UnknownRecord &r = s.unknown.next();
    r.addr = addr;
    r.phys = phys;
    r.ra = ra;
    r.a0 = a0;
    r.a1 = a1;
    r.frame = s_frame_count;
    // Keyed by physical address with the index fixed at 0, so calls through different segment
    // mirrors of one target share a count. The shift drops the two low bits, which are zero for
    // aligned code.
    count_unique(s.unknown_unique, kUnknownUniqueCap, 512, (phys >> 2) & (kUnknownUniqueCap - 1), phys, 0,
                 &s.unknown_used);
}

void psx_bioscall_record(uint32_t table, uint32_t index, uint32_t func, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t)
{
    bioscall_record(table, index, func);
}

// Records calls in three address windows together with a set of guest words, and folds repeats
// into the previous record so that polling loops do not flush the ring. It is called for each
// dispatch with kind 1.
void card_mgr_trace_record(uint32_t addr, uint32_t kind)
{
    if (!s.card_mgr.buf || !debug_cpu_ptr)
        return;
    const uint32_t p = addr & 0x1FFFFFFFu;
    // Two windows in RAM and one in the BIOS ROM, compared after the segment bits are removed;
    // each end is exclusive.
    if (!((p >= 0x1000 && p < 0x6C80) || (p >= 0x1C000 && p < 0x1D000) || (p >= 0x1FC08600u && p < 0x1FC0E000u)))
        return;
    // Routines that are called over and over while waiting. Any run of them folds together, even
    // when they alternate, so the record keeps the first one's address.
    const auto looping = [](uint32_t f) { return f == 0x1EC8 || f == 0x1F04 || f == 0x641C || f == 0x659C; };
    if (s.card_mgr.seq) {
        CardMgrRecord &prev = s.card_mgr.buf[(s.card_mgr.seq - 1) & (kCardMgrCap - 1)];
        if ((looping(prev.func) && looping(p)) || (prev.func == p && prev.src == kind && prev.ra == reg(31))) {
            // The count is of further calls: four in a row leave rep = 3. Arguments and guest
            // words stay those of the first call while v0 and frame follow the latest, and the
            // sequence number does not move.
            ++prev.rep;
            prev.v0 = reg(2);
            prev.frame = s_frame_count;
            return;
        }
    }
    CardMgrRecord &r = s.card_mgr.next();
    r.func = p;
    r.ra = reg(31);
    r.pc = cpu_pc();
    r.a0 = reg(4);
    r.a1 = reg(5);
    r.a2 = reg(6);
    r.a3 = reg(7);
    r.v0 = reg(2);
    r.t0 = reg(8);
    r.t1 = reg(9);
    r.frame = s_frame_count;
    for (int i = 0; i < kCardMgrWords; ++i)
        r.words[i] = debug_guest_word(0x80000000u | kCardMgrWordAddrs[i]);
    r.rep = 0;
    r.src = uint8_t(kind);
}

// Adds an entry record for a call that does not go through the dispatcher. Nothing is pushed on
// the shadow stack, so the record gets no exit, and its depth is the stack's current depth.
void trace_fn_note_call_entry(uint32_t addr)
{
    if (!s.fn.active || !s.fn_entry.buf || !fn_in_filter(addr))
        return;
    fn_entry_record(addr, s.fn.depth);
}

// ---- The crash report's getters ----

uint64_t crash_trace_dispatch_seq_get() { return s.dispatch ? s.dispatch_seq : 0; }

// The latest dispatch is at crash_trace_dispatch_seq_get() - 1. Any number is accepted because it
// is masked, so the caller must stay within the last kDispatchCap numbers to get the dispatch it
// asked for.
uint32_t crash_trace_dispatch_ring_get(uint64_t seq) { return s.dispatch ? s.dispatch[seq & (kDispatchCap - 1)] : 0; }

// ---- Readers ----

RingView<WtraceRecord> trace_wtrace() { return s.wtrace.view(); }
RingView<WtraceRecord> trace_wtrace_boot() { return s.boot.view(); }
RingView<WtraceTransRecord> trace_wtrace_trans() { return s.trans.view(); }
RingView<WtraceAllRecord> trace_wtrace_all() { return s.all.view(); }
RingView<MmioRecord> trace_mmio() { return s.mmio.view(); }
RingView<MmioRecord> trace_gp1() { return s.gp1.view(); }
RingView<MmioRecord> trace_rtrace() { return s.rtrace.view(); }
RingView<CardTraceRecord> trace_card() { return s.card.view(); }
RingView<ProbeRecord> trace_probe() { return s.probe.view(); }
RingView<RestoreRecord> trace_restore() { return s.restore.view(); }
RingView<ThreadRecord> trace_thread() { return s.thread.view(); }
RingView<SioPcRecord> trace_sio_pc() { return s.sio_pc.view(); }
RingView<SioCtrlRecord> trace_sio_ctrl() { return s.sio_ctrl.view(); }
RingView<UnknownRecord> trace_unknown() { return s.unknown.view(); }
RingView<BioscallRecord> trace_bioscall() { return s.bioscall.view(); }
RingView<CardMgrRecord> trace_card_mgr() { return s.card_mgr.view(); }
RingView<ChainRecord> trace_chain() { return s.chain.view(); }
RingView<FnEntryRecord> trace_fn_entry() { return s.fn_entry.view(); }
RingView<FnExitRecord> trace_fn_exit() { return s.fn_exit.view(); }
RingView<EvcbRecord> trace_evcb() { return s.evcb.view(); }

RingView<uint32_t> trace_dispatch_ring()
{
    // The dispatch ring is a bare array without a Ring around it, so the head is worked out here
    // from the counter.
    return RingView<uint32_t>{s.dispatch, s.dispatch_seq, uint32_t(s.dispatch_seq & (kDispatchCap - 1))};
}

const uint32_t *trace_dispatch_unique(uint32_t *count)
{
    *count = s.dispatch_unique_count;
    return s.dispatch_unique;
}

const UniqueCount *trace_unknown_unique(uint32_t *used)
{
    *used = s.unknown_used;
    return s.unknown_unique;
}

const UniqueCount *trace_bioscall_unique(uint32_t *used)
{
    *used = s.bioscall_used;
    return s.bioscall_unique;
}

// Hands out the live list and a pointer to its count, so an edit takes effect at the next store.
// The caller has to keep the count within kWtraceRangeCap; the lists below follow the same rule
// with their own limits.
TraceRange *trace_wtrace_ranges(int32_t **count)
{
    *count = &s.wtrace_range_count;
    return s.wtrace_ranges;
}

TraceRange *trace_boot_ranges(int32_t **count)
{
    *count = &s.boot_range_count;
    return s.boot_ranges;
}

TraceRange *trace_trans_ranges(int32_t **count)
{
    *count = &s.trans_range_count;
    return s.trans_ranges;
}

TraceRange *trace_read_ranges(int32_t **count)
{
    *count = &s.read_range_count;
    return s.read_ranges;
}

int32_t trace_env_range_count() { return s.env_ranges; }
const char *trace_env_range_error() { return s.env_error; }

uint32_t trace_capture_freeze_frame() { return s.capture_freeze_frame; }
// 0 removes the limit; any other value stops the recorders that ask capture_allows once that frame
// is reached.
void trace_set_capture_freeze_frame(uint32_t frame) { s.capture_freeze_frame = frame; }

void trace_fn_set_filter(uint32_t lo, uint32_t hi)
{
    s.fn.lo = lo;
    s.fn.hi = hi;
}

void trace_fn_get_filter(uint32_t *lo, uint32_t *hi)
{
    *lo = s.fn.lo;
    *hi = s.fn.hi;
}

int32_t trace_fn_active() { return s.fn.active; }

void trace_fn_set_active(int32_t on)
{
    // The flag alone records nothing: both function rings must be armed and the filter must admit
    // the address. The hooks are refreshed because the set of active recorders has changed.
    s.fn.active = on ? 1 : 0;
    debug_hooks_update();
}

uint32_t trace_fn_depth() { return s.fn.depth; }
uint64_t trace_fn_overflows() { return s.fn.overflows; }
uint64_t trace_fn_tail_calls() { return s.fn.tail_calls; }

int32_t trace_evcb_pending() { return s.evcb_pending.pending; }

// Recounts the table from the records still in the ring, so older occurrences that were
// overwritten drop out of the counts. The hash and probe length must match those of
// psx_unknown_dispatch_record, or later calls would miss the rebuilt entries and add them twice.
void trace_unknown_unique_rebuild()
{
    if (!s.unknown_unique || !s.unknown.buf)
        return;
    std::memset(s.unknown_unique, 0, sizeof(UniqueCount) * kUnknownUniqueCap);
    s.unknown_used = 0;
    const uint64_t total = s.unknown.seq, n = total < kUnknownCap ? total : kUnknownCap;
    // With 10 records written and a capacity of 8 this walks numbers 2 to 9, oldest first.
    for (uint64_t seq = total - n; seq < total; ++seq) {
        const uint32_t phys = s.unknown.buf[seq & (kUnknownCap - 1)].phys;
        count_unique(s.unknown_unique, kUnknownUniqueCap, 512, (phys >> 2) & (kUnknownUniqueCap - 1), phys, 0,
                     &s.unknown_used);
    }
}

void trace_evcb_counts(uint64_t *entries, uint64_t *exits, uint64_t *unwound)
{
    *entries = s.evcb_pending.entries;
    *exits = s.evcb_pending.exits;
    *unwound = s.evcb_pending.unwound;
}

WatchSlot *trace_watch_slots() { return s.watches; }
DirtyBreak *trace_dirty_break() { return &s.dirty_break; }

// ---- Arming ----

namespace {

template <typename T> T *calloc_n(uint32_t n) { return static_cast<T *>(std::calloc(n, sizeof(T))); }

// These rings come and go together, because the dispatch hook and the unknown recorder use the
// plain tables without testing each of them. Parts that already exist are kept, so a second call
// fills in only what is missing.
bool arm_dispatch_family()
{
    if (!s.unknown.arm() || !s.bioscall.arm() || !s.card_mgr.arm() || !s.chain.arm())
        return false;
    if (!s.unknown_unique)
        s.unknown_unique = calloc_n<UniqueCount>(kUnknownUniqueCap);
    if (!s.bioscall_unique)
        s.bioscall_unique = calloc_n<UniqueCount>(kBioscallUniqueCap);
    if (!s.dispatch)
        s.dispatch = calloc_n<uint32_t>(kDispatchCap);
    if (!s.dispatch_unique)
        s.dispatch_unique = calloc_n<uint32_t>(kDispatchUniqueCap);
    return s.unknown_unique && s.bioscall_unique && s.dispatch && s.dispatch_unique;
}

void disarm_dispatch_family()
{
    s.unknown.disarm();
    s.bioscall.disarm();
    s.card_mgr.disarm();
    s.chain.disarm();
    std::free(s.unknown_unique);
    std::free(s.bioscall_unique);
    std::free(s.dispatch);
    std::free(s.dispatch_unique);
    s.unknown_unique = s.bioscall_unique = nullptr;
    s.dispatch = s.dispatch_unique = nullptr;
    s.unknown_used = s.bioscall_used = 0;
    s.dispatch_seq = 0;
    s.dispatch_unique_count = 0;
    s.chain_state = ChainState{};
}

uint64_t dispatch_family_bytes()
{
    // The dispatch array stands for the whole family here.
    if (!s.dispatch)
        return 0;
    return s.unknown.bytes() + s.bioscall.bytes() + s.card_mgr.bytes() + s.chain.bytes() +
           uint64_t(kUnknownUniqueCap + kBioscallUniqueCap) * sizeof(UniqueCount) +
           uint64_t(kDispatchCap + kDispatchUniqueCap) * sizeof(uint32_t);
}

bool arm_fn_family()
{
    if (!s.fn_entry.arm() || !s.fn_exit.arm())
        return false;
    if (!s.fn_stack)
        s.fn_stack = calloc_n<FnStackEntry>(kFnStackCap);
    return s.fn_stack != nullptr;
}

void disarm_fn_family()
{
    s.fn_entry.disarm();
    s.fn_exit.disarm();
    std::free(s.fn_stack);
    s.fn_stack = nullptr;
    // The stack's contents are gone, so the depth must return to 0 before the trace is armed
    // again; prev_ra goes with it so that the next entry is not taken for a tail call.
    s.fn.depth = 0;
    s.fn.prev_ra = 0;
}

} // namespace

bool trace_ring_arm(TraceRingId id)
{
    bool ok = false;
    switch (id) {
    case kTraceWtrace: ok = s.wtrace.arm(); break;
    case kTraceWtraceBoot: ok = s.boot.arm(); break;
    case kTraceWtraceTrans: ok = s.trans.arm(); break;
    case kTraceWtraceAll: ok = s.all.arm(); break;
    case kTraceMmio:
    case kTraceGp1: ok = s.mmio.arm() && s.gp1.arm(); break;
    case kTraceRtrace: ok = s.rtrace.arm(); break;
    case kTraceCard: ok = s.card.arm(); break;
    case kTraceProbe:
    case kTraceRestore:
    case kTraceThread: ok = s.probe.arm() && s.restore.arm() && s.thread.arm(); break;
    case kTraceSioPc:
    case kTraceSioCtrl: ok = s.sio_pc.arm() && s.sio_ctrl.arm(); break;
    case kTraceUnknown:
    case kTraceBioscall:
    case kTraceCardMgr:
    case kTraceChain:
    case kTraceDispatch: ok = arm_dispatch_family(); break;
    case kTraceFn: ok = arm_fn_family(); break;
    case kTraceEvcb: ok = s.evcb.arm(); break;
    }
    // Runs on failure too, since one ring of a group may have been armed before another failed.
    debug_hooks_update();
    return ok;
}

// Clears the one ring named, even where arming and disarming work on a group. Range lists, the
// function filter and the active switches are left alone.
void trace_ring_clear(TraceRingId id)
{
    switch (id) {
    case kTraceWtrace: s.wtrace.clear(); break;
    // Clearing also brings head back to 0, so a full boot ring starts to accept records again.
    case kTraceWtraceBoot: s.boot.clear(); break;
    case kTraceWtraceTrans: s.trans.clear(); break;
    case kTraceWtraceAll: s.all.clear(); break;
    case kTraceMmio: s.mmio.clear(); break;
    case kTraceGp1: s.gp1.clear(); break;
    case kTraceRtrace: s.rtrace.clear(); break;
    case kTraceCard: s.card.clear(); break;
    case kTraceProbe: s.probe.clear(); break;
    case kTraceRestore: s.restore.clear(); break;
    case kTraceThread: s.thread.clear(); break;
    case kTraceSioPc: s.sio_pc.clear(); break;
    case kTraceSioCtrl: s.sio_ctrl.clear(); break;
    case kTraceUnknown:
        s.unknown.clear();
        if (s.unknown_unique)
            std::memset(s.unknown_unique, 0, sizeof(UniqueCount) * kUnknownUniqueCap);
        s.unknown_used = 0;
        break;
    case kTraceBioscall:
        s.bioscall.clear();
        if (s.bioscall_unique)
            std::memset(s.bioscall_unique, 0, sizeof(UniqueCount) * kBioscallUniqueCap);
        s.bioscall_used = 0;
        break;
    case kTraceCardMgr: s.card_mgr.clear(); break;
    case kTraceChain: s.chain.clear(); break;
    case kTraceFn:
        s.fn_entry.clear();
        s.fn_exit.clear();
        // Stack entries hold entry numbers from before the clear. Since numbering restarts at 0,
        // an old entry could otherwise write its exit into a new and unrelated record.
        s.fn.depth = 0;
        s.fn.overflows = 0;
        s.fn.tail_calls = 0;
        s.fn.prev_ra = 0;
        break;
    case kTraceEvcb:
        s.evcb.clear();
        // Without this, a return to the old exit address would leave an exit snapshot with no
        // entry before it.
        s.evcb_pending = EvcbPending{};
        break;
    case kTraceDispatch:
        // The addresses stay in the array; the counter alone says which slots are valid.
        s.dispatch_seq = 0;
        if (s.dispatch_unique)
            std::memset(s.dispatch_unique, 0, sizeof(uint32_t) * kDispatchUniqueCap);
        s.dispatch_unique_count = 0;
        break;
    }
}

// Names the rings fed by debug_server_trace_write_check, so a ring added there belongs here as
// well. An armed ring counts even when its range list is empty.
bool trace_rings_want_stores() { return s.wtrace.buf || s.boot.buf || s.trans.buf || s.all.buf || s.card.buf; }

// ---- Range lists ----

int32_t psx_debug_parse_trace_ranges(const char *text, TraceRange *out, int32_t capacity)
{
    // Returns the number of ranges, 0 for null or blank text, -1 for malformed text and -2 when
    // capacity is exceeded. Ranges are written as they are parsed, so after a negative result out
    // may hold the earlier ones and should be ignored.
    if (!text)
        return 0;
    const char *p = text;
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (blank(*p))
        ++p;
    if (!*p)
        return 0;
    int32_t n = 0;
    for (;;) {
        uint32_t v[2];
        for (int k = 0; k < 2; ++k) {
            while (blank(*p))
                ++p;
            // strtoull would accept a sign and turn -1 into a huge value, so a number has to begin
            // with a digit.
            if (*p == '-' || *p == '+' || !(*p >= '0' && *p <= '9'))
                return -1;
            char *end = nullptr;
            // Base 0 follows the prefix: 0x is hexadecimal and a leading 0 octal. "08" therefore
            // stops after the 0, and the 8 left over is refused as a wrong separator. A value too
            // large for strtoull comes back as its maximum and fails the range test.
            const unsigned long long x = std::strtoull(p, &end, 0);
            if (end == p || x > 0xFFFFFFFFull)
                return -1;
            v[k] = uint32_t(x);
            p = end;
            while (blank(*p))
                ++p;
            if (k == 0) {
                if (*p != ',')
                    return -1;
                ++p;
            }
        }
        // The segment bits go before the compare, so 0x80097420,0x80097430 becomes 0x97420 to
        // 0x97430. A hi of 0x20000000 turns into 0 and is refused.
        const uint32_t lo = v[0] & 0x1FFFFFFFu, hi = v[1] & 0x1FFFFFFFu;
        if (lo >= hi)
            return -1;
        if (n >= capacity)
            return -2;
        out[n++] = TraceRange{lo, hi};
        if (!*p)
            return n;
        if (*p != ';')
            return -1;
        ++p;
        while (blank(*p))
            ++p;
        if (!*p)
            return -1; // a trailing separator promises a range that is not there
    }
}

bool trace_parse_boot_ranges(const char *text, TraceRange *out, int32_t max, int32_t *count, char *err, size_t err_size)
{
    *count = 0;
    const char *p = text;
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    int32_t n = 0;
    // Empty text gives true with no ranges, and a comma after the last range is accepted because
    // the loop simply ends there. text must not be null. count stays 0 on failure, whatever has
    // been written to out by then.
    while (*p) {
        while (blank(*p))
            ++p;
        if (!*p)
            break;
        if (n == max) {
            std::snprintf(err, err_size, "more than %d ranges", max);
            return false;
        }
        uint32_t v[2];
        for (int k = 0; k < 2; ++k) {
            while (blank(*p))
                ++p;
            char *end = nullptr;
            // Base 16 takes digits with or without 0x and stops at the dash, which separates lo
            // from hi here.
            const unsigned long long x = std::strtoull(p, &end, 16);
            if (end == p || *p == '-' || *p == '+' || x > 0xFFFFFFFFull) {
                std::snprintf(err, err_size, "range %d: expected hex lo-hi", n + 1);
                return false;
            }
            v[k] = uint32_t(x) & 0x1FFFFFFFu;
            p = end;
            while (blank(*p))
                ++p;
            if (k == 0) {
                if (*p != '-') {
                    std::snprintf(err, err_size, "range %d: expected hex lo-hi", n + 1);
                    return false;
                }
                ++p;
            }
        }
        if (v[1] <= v[0]) {
            std::snprintf(err, err_size, "range %d: hi must exceed lo (physical)", n + 1);
            return false;
        }
        out[n++] = TraceRange{v[0], v[1]};
        if (*p == ',')
            ++p;
        else if (*p) {
            // n has already been raised for this range, so it names the same range as n + 1 does
            // in the messages above.
            std::snprintf(err, err_size, "range %d: expected hex lo-hi", n);
            return false;
        }
    }
    *count = n;
    return true;
}

// Sets the range lists and reads the environment. Apart from the function trace, which
// PSX_FN_FILTER can switch on, no ring of this state is armed here; the lists are ready for when
// one is.
void trace_rings_start()
{
    std::memcpy(s.wtrace_ranges, kDefaultRanges, sizeof kDefaultRanges);
    s.wtrace_range_count = int32_t(sizeof kDefaultRanges / sizeof kDefaultRanges[0]);
    s.boot_ranges[0] = kDefaultBootRange;
    s.boot_range_count = 1;
    s.trans_ranges[0] = kDefaultBootRange;
    s.trans_range_count = 1;
    std::memcpy(s.read_ranges, kDefaultReadRanges, sizeof kDefaultReadRanges);
    s.read_range_count = 2;
    s.env_ranges = 0;
    s.env_error[0] = 0;
    if (const char *v = std::getenv("PSX_WTRACE_BOOT_RANGES"); v && *v) {
        TraceRange ranges[8];
        int32_t n = 0;
        // Parsed into a local array first, so a refused value leaves both lists at their defaults.
        // Accepted ranges are added to the boot and the transition list alike, as far as each has
        // room.
        if (trace_parse_boot_ranges(v, ranges, 8, &n, s.env_error, sizeof s.env_error)) {
            for (int32_t i = 0; i < n; ++i) {
                if (s.boot_range_count < int32_t(kBootRangeCap))
                    s.boot_ranges[s.boot_range_count++] = ranges[i];
                if (s.trans_range_count < int32_t(kTransRangeCap))
                    s.trans_ranges[s.trans_range_count++] = ranges[i];
            }
            s.env_ranges = n;
        } else {
            std::printf("velmorath: PSX_WTRACE_BOOT_RANGES refused (%s); no extra write-ring ranges armed\n", s.env_error);
            std::fflush(stdout);
        }
    }
    // The core's function-entry trace records the addresses PSX_FNTRACE_ARM names (or every entry).
    fntrace_arm_from_env("PSX_FNTRACE_ARM");
    // PSX_FN_FILTER: "lo-hi" (also , : ;), both base 0, hi above lo: the function trace on.
    if (const char *v = std::getenv("PSX_FN_FILTER"); v && *v) {
        char *end = nullptr;
        const unsigned long long lo = std::strtoull(v, &end, 0);
        const char *p = end;
        while (p && (*p == ' ' || *p == '\t'))
            ++p;
        if (end != v && p && (*p == '-' || *p == ',' || *p == ':' || *p == ';')) {
            ++p;
            while (*p == ' ' || *p == '\t')
                ++p;
            char *end2 = nullptr;
            const unsigned long long hi = std::strtoull(p, &end2, 0);
            // Arming is the last condition, so a malformed filter allocates nothing.
            // "0x1000-0x2000" traces functions from 0x1000 to 0x1FFF. Any other form leaves the
            // trace off without a message.
            if (end2 != p && hi > lo && hi <= 0xFFFFFFFFull && arm_fn_family()) {
                trace_fn_set_filter(uint32_t(lo), uint32_t(hi));
                // Set directly, without trace_fn_set_active; the debug_hooks_update at the end of
                // this function covers it.
                s.fn.active = 1;
            }
        }
    }
    for (WatchSlot &w : s.watches)
        w = WatchSlot{};
    debug_hooks_update();
}

// ---- The registry's entries for these rings ----

namespace {

// The registry holds plain function pointers without an argument, so the ring's id is bound as a
// template parameter.
template <TraceRingId Id> bool arm_entry() { return trace_ring_arm(Id); }

// Groups the ids exactly as trace_ring_arm does: disarming one member takes the whole group down.
// The two switches must be changed together.
void disarm_id(TraceRingId id)
{
    switch (id) {
    case kTraceWtrace: s.wtrace.disarm(); break;
    case kTraceWtraceBoot: s.boot.disarm(); break;
    case kTraceWtraceTrans: s.trans.disarm(); break;
    case kTraceWtraceAll: s.all.disarm(); break;
    case kTraceMmio:
    case kTraceGp1:
        s.mmio.disarm();
        s.gp1.disarm();
        break;
    case kTraceRtrace: s.rtrace.disarm(); break;
    case kTraceCard: s.card.disarm(); break;
    case kTraceProbe:
    case kTraceRestore:
    case kTraceThread:
        s.probe.disarm();
        s.restore.disarm();
        s.thread.disarm();
        break;
    case kTraceSioPc:
    case kTraceSioCtrl:
        s.sio_pc.disarm();
        s.sio_ctrl.disarm();
        break;
    case kTraceUnknown:
    case kTraceBioscall:
    case kTraceCardMgr:
    case kTraceChain:
    case kTraceDispatch: disarm_dispatch_family(); break;
    case kTraceFn:
        disarm_fn_family();
        // The switch goes off with the storage, so arming the rings again does not resume
        // recording until the trace is made active once more.
        s.fn.active = 0;
        break;
    case kTraceEvcb:
        s.evcb.disarm();
        s.evcb_pending = EvcbPending{};
        break;
    }
    debug_hooks_update();
}

template <TraceRingId Id> void disarm_entry() { disarm_id(Id); }

// A group's size is reported under the one id that the registry lists for it, and its other ids
// give 0, so adding up the entries counts no ring twice.
template <TraceRingId Id> uint64_t bytes_entry()
{
    switch (Id) {
    case kTraceWtrace: return s.wtrace.bytes();
    case kTraceWtraceBoot: return s.boot.bytes();
    case kTraceWtraceTrans: return s.trans.bytes();
    case kTraceWtraceAll: return s.all.bytes();
    case kTraceMmio: return s.mmio.bytes() + s.gp1.bytes();
    case kTraceRtrace: return s.rtrace.bytes();
    case kTraceCard: return s.card.bytes();
    case kTraceThread: return s.probe.bytes() + s.restore.bytes() + s.thread.bytes();
    case kTraceSioPc: return s.sio_pc.bytes() + s.sio_ctrl.bytes();
    case kTraceDispatch: return dispatch_family_bytes();
    case kTraceFn: return s.fn_entry.bytes() + s.fn_exit.bytes() + (s.fn_stack ? sizeof(FnStackEntry) * kFnStackCap : 0);
    case kTraceEvcb: return s.evcb.bytes();
    default: return 0;
    }
}

} // namespace

// The trace rings as the diagnostic-ring registry names them; the function trace also needs its
// filter switched on (fntrace commands, PSX_FN_FILTER) before it records.
constexpr DiagRing kTraceDiagRings[] = {
    {"wtrace", arm_entry<kTraceWtrace>, disarm_entry<kTraceWtrace>, bytes_entry<kTraceWtrace>},
    {"wtrace_boot", arm_entry<kTraceWtraceBoot>, disarm_entry<kTraceWtraceBoot>, bytes_entry<kTraceWtraceBoot>},
    {"wtrace_trans", arm_entry<kTraceWtraceTrans>, disarm_entry<kTraceWtraceTrans>, bytes_entry<kTraceWtraceTrans>},
    {"wtrace_all", arm_entry<kTraceWtraceAll>, disarm_entry<kTraceWtraceAll>, bytes_entry<kTraceWtraceAll>},
    {"mmio", arm_entry<kTraceMmio>, disarm_entry<kTraceMmio>, bytes_entry<kTraceMmio>},
    {"rtrace", arm_entry<kTraceRtrace>, disarm_entry<kTraceRtrace>, bytes_entry<kTraceRtrace>},
    {"card_trace", arm_entry<kTraceCard>, disarm_entry<kTraceCard>, bytes_entry<kTraceCard>},
    {"context", arm_entry<kTraceThread>, disarm_entry<kTraceThread>, bytes_entry<kTraceThread>},
    {"sio_trace", arm_entry<kTraceSioPc>, disarm_entry<kTraceSioPc>, bytes_entry<kTraceSioPc>},
    {"dispatch", arm_entry<kTraceDispatch>, disarm_entry<kTraceDispatch>, bytes_entry<kTraceDispatch>},
    {"fn_trace", arm_entry<kTraceFn>, disarm_entry<kTraceFn>, bytes_entry<kTraceFn>},
    {"evcb", arm_entry<kTraceEvcb>, disarm_entry<kTraceEvcb>, bytes_entry<kTraceEvcb>},
};

// The table is static and constant: the caller reads it and does not free it.
const DiagRing *trace_diag_rings(int32_t *count)
{
    *count = int32_t(sizeof kTraceDiagRings / sizeof kTraceDiagRings[0]);
    return kTraceDiagRings;
}

// Call this before taking any view and match it with one trace_rings_read_end after the last use
// of the data. The emulator thread must not disarm or clear a ring between its own begin and end,
// because release_storage would wait for a count that cannot fall.
void trace_rings_read_begin() { s_foreign_readers.fetch_add(1, std::memory_order_seq_cst); }

void trace_rings_read_end() { s_foreign_readers.fetch_sub(1, std::memory_order_seq_cst); }

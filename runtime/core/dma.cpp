// dma: the DMA controller. Immediate transfers move all their words in one call and only their
// completion waits (one device-service deadline); MDEC and CD-ROM transfers move a budget of words
// per elapsed cycle as the device service advances; channel 2's linked-list mode is gpu_ll. The
// trace and the CD-ROM history are kept only while armed (dma_debug_rings_arm); the CD-ROM transfer
// log, which overlay capture reads, always.
#include "runtime/core/dma.h"
#include "runtime/core/machine_internal.h"

#include <initializer_list>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/cycle_freeze.h"
#include "runtime/core/cycles.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/dma_internal.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"

// A depth rather than a flag: starting, advancing, the lone GPU walk and the host CD-ROM write
// each add one on entry and take it off on exit, so nested use still leaves it above zero until
// the outermost one ends.
int32_t g_dma_exec_depth = 0;
// These four describe the transfer behind the current memory access. The channel goes back to -1
// when the work ends, while the other three keep their last values, so they mean something only
// while a channel is set.
int32_t g_dma_cur_ch = -1;
uint32_t g_dma_cur_madr = 0;
uint32_t g_dma_cur_bcr = 0;
uint32_t g_dma_initiator_pc = 0;

namespace {

constexpr uint32_t kBase = 0x1F801080;
constexpr uint32_t kDpcr = 0x1F8010F0;
constexpr uint32_t kDicr = 0x1F8010F4;
constexpr uint32_t kChannels = 7;
constexpr uint32_t kDpcrReset = 0x07654321;
// In words, so 2 MiB. The check is "greater than": a block transfer of exactly 0x80000 words still
// runs. The snapshot reader uses the same bound.
constexpr uint32_t kInsaneWords = 0x80000;
// Must stay a power of two, because the log's head and lookups wrap with a mask of size - 1.
constexpr uint32_t kCdLogSize = 65536;
constexpr uint32_t kU32Max = 0xFFFFFFFFu;
// CD-ROM deliveries into this window are the BIOS's own buffers, not game code.
constexpr uint32_t kBiosBufferLo = 0x1C0000;
constexpr uint32_t kBiosBufferHi = 0x1FFFFF;

// CHCR bits.
constexpr uint32_t kFromRam = 1u << 0;
constexpr uint32_t kDecrement = 1u << 1;
constexpr uint32_t kStart = 1u << 24;
constexpr uint32_t kTrigger = 1u << 28;

constexpr uint32_t kMdecInCost = 1;   // cycles per word into the MDEC
constexpr uint32_t kMdecOutCost = 14; // cycles per word out of the MDEC
constexpr uint32_t kSpuWordCycles = 48;

struct Channel {
    uint32_t madr, bcr, chcr;
};

// The total is fixed at the start and remaining counts down. The budget holds cycles that were
// granted but not yet spent on a word.
struct MdecAsync {
    uint8_t active, started;
    uint32_t total, remaining, budget, reserved;
};

// Works like the MDEC record, but at one cycle per word, so the budget is also a word count. The
// start address is kept because MADR moves along with the transfer, and the overlay capture and
// log at the end need the first address.
struct CdromAsync {
    uint8_t active, reserved;
    uint32_t total, remaining, budget, start;
};

// For channels whose words have already moved: the cycles count down in dma_advance until the
// completion is reported. The word count is kept for the debug view and the snapshot.
struct Delayed {
    uint8_t pending;
    uint32_t words, cycles;
};

struct CdLogEntry {
    int32_t tag;
    uint32_t addr, len;
};

// The registers and transfer records: everything the snapshot carries (the walker is gpu_ll's).
struct DmaRegs {
    Channel ch[8];         // MADR, BCR, CHCR (storage for eight)
    uint32_t dpcr;         // enables and priorities
    uint32_t dicr;         // stored bits; bit 31 is computed on read
    MdecAsync mdec[2];     // channel 0 (in) and 1 (out)
    CdromAsync cd;         // channel 3
    Delayed delayed[8];    // per-channel completion waiting for its cycles
};

// Only the first member is saved and replaced by snapshots. The rest is bookkeeping that a restore
// leaves as it was.
struct DmaState {
    DmaRegs r;
    uint32_t initiator_pc[8];     // guest pc of the store that started each channel's last transfer
    uint64_t trace_seq;           // next dma_trace record
    uint64_t history_seq;         // next cdrom_dma_history record
    uint8_t history_active;       // a CD-ROM history record is open
    CdromDmaHistoryRecord history_open; // the record being filled
    uint32_t cd_log_head;         // next cd_dma_log slot
    uint32_t cd_log_total;        // records ever appended
};

DmaState s;
DmaTraceRecord *s_trace;          // kDmaTraceSize records; null while unarmed
CdromDmaHistoryRecord *s_history; // kCdromDmaHistorySize records; null while unarmed
CdLogEntry s_cd_log[kCdLogSize];


inline uint32_t umin(uint32_t a, uint32_t b) { return a < b ? a : b; }
// Unsigned addition wraps, so a sum smaller than an operand means overflow; the result is then
// pinned at the maximum instead of losing the budget.
inline uint32_t sat_add(uint32_t a, uint32_t b) { return a + b < a ? kU32Max : a + b; }
inline bool in_bios_buffer(uint32_t a) { return a >= kBiosBufferLo && a <= kBiosBufferHi; }
// Drops the segment bits, wraps into RAM and aligns to a word. With a RAM mask of 0x1FFFFF,
// 0x80200006 becomes 0x000004.
inline uint32_t ram_addr(uint32_t a) { return a & g_psx_ram_mask & 0x7FFFFCu; }

// Bit 31 is set when bit 15 forces it, or when the master enable (bit 23) is on and at least one
// flag in bits 24-30 is set. For example, a stored 0x01810000 reads as 0x81810000.
uint32_t dicr_read_form(uint32_t dicr)
{
    const bool signal = (dicr & 0x8000u) || ((dicr & 0x800000u) && (dicr & 0x7F000000u));
    return (dicr & 0x7FFFFFFFu) | (signal ? 0x80000000u : 0);
}

inline bool irq_signal(uint32_t dicr) { return dicr_read_form(dicr) >> 31; }
inline uint32_t sync_mode(uint32_t chcr) { return (chcr >> 9) & 3; }
// The enable is the top bit of the channel's four-bit field. In the reset value 0x07654321 each
// digit is below 8, so no channel is enabled until the guest writes DPCR.
inline bool enabled(uint32_t n) { return s.r.dpcr & (8u << (4 * n)); }
inline bool running(uint32_t n) { return (s.r.ch[n].chcr & kStart) && enabled(n); }
// Needs both the master enable and the channel's own enable bit (16 + n). Without them a
// completion sets no flag and raises nothing.
inline bool deliverable(uint32_t n) { return (s.r.dicr & 0x800000u) && (s.r.dicr & (1u << (16 + n))); }

// The result is masked again, so stepping down from 0 lands on the last word of RAM and stepping
// up past the end returns to 0.
uint32_t step_addr(uint32_t a, uint32_t chcr) { return ram_addr(chcr & kDecrement ? a - 4 : a + 4); }

// The next trace record, cleared and stamped; null while the trace is unarmed.
DmaTraceRecord *trace_next(uint32_t kind)
{
    if (!s_trace)
        return nullptr;
    // The sequence number keeps growing and the mask picks the slot, so new records overwrite the
    // oldest once the ring is full.
    DmaTraceRecord &t = s_trace[s.trace_seq & (kDmaTraceSize - 1)];
    t = DmaTraceRecord{};
    t.seq = s.trace_seq++;
    t.frame = s_frame_count;
    t.kind = kind;
    t.dpcr = s.r.dpcr;
    t.func = g_debug_current_func_addr;
    t.store_pc = g_debug_last_store_pc;
    return &t;
}

void trace_channel(uint32_t kind, uint32_t n, uint32_t words)
{
    DmaTraceRecord *rec = trace_next(kind);
    if (!rec)
        return;
    DmaTraceRecord &t = *rec;
    t.channel = n;
    t.words = words;
    t.madr = s.r.ch[n].madr;
    t.bcr = s.r.ch[n].bcr;
    t.chcr = s.r.ch[n].chcr;
    t.dicr_before = t.dicr_after = dicr_read_form(s.r.dicr);
    t.istat_before = t.istat_after = i_stat;
}

// ---- CD-ROM history ----

// Unarmed, no record opens, so feeding and closing cost one test each.
void history_open(uint32_t addr, uint32_t count)
{
    if (!s_history)
        return;
    CdromDmaHistoryRecord &h = s.history_open;
    h = CdromDmaHistoryRecord{};
    // The number is taken here, but the counter advances only in history_close, so a record still
    // being filled is not counted among the finished ones.
    h.seq = s.history_seq;
    h.start_frame = s_frame_count;
    h.start_addr = addr;
    h.end_addr = addr;
    h.words = count;
    h.bcr = s.r.ch[3].bcr;
    h.chcr = s.r.ch[3].chcr;
    h.dpcr = s.r.dpcr;
    h.dicr_start = dicr_read_form(s.r.dicr);
    h.istat_start = i_stat;
    h.func = g_debug_current_func_addr;
    h.store_pc = g_debug_last_store_pc;
    g_machine.cdrom.dma_view(&h.drive_start);
    s.history_active = 1;
}

// Keeps the first 16 words and a ring of the latest 16. After 20 words, slots 0-3 of the ring hold
// words 16-19 and slots 4-15 hold words 4-15, so the oldest is at moved & 15.
void history_feed(uint32_t word)
{
    if (!s.history_active)
        return;
    CdromDmaHistoryRecord &h = s.history_open;
    if (h.moved < 16)
        h.first[h.moved] = word;
    h.last[h.moved & 15] = word;
    h.moved++;
}

void history_close(bool completed)
{
    if (!s.history_active || !s_history)
        return;
    CdromDmaHistoryRecord &h = s.history_open;
    h.end_frame = s_frame_count;
    // Callers store the advanced MADR first and close the record before completing the transfer.
    // The end address is therefore the next one to be written, and the DICR and I_STAT values are
    // those from before the completion interrupt.
    h.end_addr = ram_addr(s.r.ch[3].madr);
    h.dicr_end = dicr_read_form(s.r.dicr);
    h.istat_end = i_stat;
    g_machine.cdrom.dma_view(&h.drive_end);
    h.completed = completed;
    s_history[h.seq & (kCdromDmaHistorySize - 1)] = h;
    s.history_seq++;
    s.history_active = 0;
}

// Head and total start at 0 and advance together, so record k sits in slot k modulo the log size.
// cd_dma_log_get_entry relies on this.
void cd_log_append(int32_t tag, uint32_t addr, uint32_t len)
{
    s_cd_log[s.cd_log_head] = CdLogEntry{tag, addr, len};
    s.cd_log_head = (s.cd_log_head + 1) & (kCdLogSize - 1);
    s.cd_log_total++;
}

// ---- completion ----

void complete_transfer(uint32_t n)
{
    Channel &c = s.r.ch[n];
    c.chcr &= ~(kStart | kTrigger);
    // Sampled before the flag is added, because the interrupt is raised only when bit 31 goes from
    // 0 to 1. If another channel's flag is still unacknowledged, this channel adds its flag but
    // raises no second interrupt.
    const bool old_signal = irq_signal(s.r.dicr);
    if (deliverable(n)) {
        s.r.dicr |= 1u << (24 + n);
        if (!old_signal && (s.r.dicr & 0x800000u) && (s.r.dicr & 0x7F000000u))
            psx_irq_raise(3, (s.r.dicr >> 24) & 0x7F);
    }
    trace_channel(0x43, n, 0);
    g_machine.debug.event_ring_record_aux(6, uint8_t(n), c.chcr);
    g_machine.debug.event_ring_record_aux(10, uint8_t(n + 1), c.chcr);
}

// Delayed completion after cycles; a render pass completes at once (its time is frozen).
void complete_after(uint32_t n, uint32_t words, uint32_t cycles)
{
    if (cycles == 0 || g_psx_render_pass_active) {
        s.r.delayed[n] = Delayed{};
        complete_transfer(n);
        return;
    }
    // The start bit stays set until dma_advance has counted the cycles down, so a guest polling
    // CHCR sees the channel busy although its words have already moved.
    s.r.delayed[n] = Delayed{1, words, cycles};
}

void finish_async_mdec_transfer(uint32_t ch, uint32_t addr, uint32_t total)
{
    if (ch == 0)
        g_machine.mdec.debug_dma_in_end(addr, total);
    else
        g_machine.mdec.debug_dma_out_end(addr, total);
    // Both records are cleared before the completion is reported, so nothing remains that could
    // finish the channel a second time. MADR must already hold its final value.
    s.r.mdec[ch] = MdecAsync{};
    s.r.delayed[ch] = Delayed{};
    complete_transfer(ch);
}

// Reached when the guest writes the start bit as 0. Drops what is in progress without a completion
// flag or interrupt; words already moved stay in place and MADR keeps the position it reached.
void cancel_async_transfer(uint32_t n)
{
    if (n <= 1)
        s.r.mdec[n] = MdecAsync{};
    if (n == 3 && s.r.cd.active) {
        history_close(false);
        s.r.cd = CdromAsync{};
    }
    if (n == 2 && gpu_ll_walker()->active)
        gpu_ll_dma_cancel(s.r.ch[2].chcr);
    s.r.delayed[n] = Delayed{};
}

// ---- starting a channel ----

uint32_t word_count(uint32_t n)
{
    const Channel &c = s.r.ch[n];
    uint64_t low = c.bcr & 0xFFFF;
    // A zero size stands for 0x10000 words, except on the CD-ROM channel, where the drive supplies
    // the length of its sector.
    if (low == 0)
        low = n == 3 ? g_machine.cdrom.dma_sector_word_count() : 0x10000;
    if (sync_mode(c.chcr) == 1) {
        const uint32_t high = c.bcr >> 16;
        low *= high ? high : 1;
    }
    return low > kU32Max ? kU32Max : uint32_t(low);
}

void run_gpu(uint32_t addr)
{
    Channel &c = s.r.ch[2];
    const uint32_t sync = sync_mode(c.chcr);
    // Reading back from the GPU is done in block mode only; in any other mode such a transfer
    // completes at once and moves nothing.
    if (!(c.chcr & kFromRam) && sync != 1) {
        complete_transfer(2);
        return;
    }
    // Computed here rather than taken from word_count. In block mode a zero in either half gives
    // no words, and complete_after then finishes immediately. BCR 0x00040010 moves 64 words and
    // completes 64 cycles later.
    const uint32_t words = sync == 1 ? (c.bcr >> 16) * (c.bcr & 0xFFFF) : ((c.bcr & 0xFFFF) ? c.bcr & 0xFFFF : 0x10000);
    for (uint32_t i = 0; i < words; ++i) {
        if (c.chcr & kFromRam) {
            const uint32_t w = psx_read_word(addr);
            // Set before each word, so that the GPU has the RAM address belonging to the word it
            // is about to receive.
            g_machine.gpu.set_gp0_source(addr);
            g_machine.gpu.write_gp0(w);
        } else {
            psx_write_word(addr, g_machine.gpu.read_gpuread());
        }
        addr = step_addr(addr, c.chcr);
    }
    c.madr = addr;
    complete_after(2, words, words);
}

// Only opens the record; advance_cdrom moves the words as cycles pass and the drive has data.
void run_cdrom(uint32_t addr, uint32_t count)
{
    Channel &c = s.r.ch[3];
    // A transfer towards the drive is dropped: the busy bits clear, but no flag is set and no
    // interrupt is raised.
    if (c.chcr & kFromRam) {
        c.chcr &= ~(kStart | kTrigger);
        return;
    }
    // A second start while a record is open leaves the running transfer as it is.
    if (s.r.cd.active)
        return;
    s.r.cd = CdromAsync{1, 0, count, count, 0, addr};
    history_open(addr, count);
    // Reached when BCR gives no size and the drive reports a zero sector length. Nothing would
    // ever count down to the end, so the record is closed here.
    if (count != 0)
        return;
    history_close(true);
    s.r.cd = CdromAsync{};
    complete_transfer(3);
}

void run_spu(uint32_t addr, uint32_t count)
{
    Channel &c = s.r.ch[4];
    const uint32_t start = addr;
    for (uint32_t i = 0; i < count; ++i) {
        if (c.chcr & kFromRam)
            g_machine.spu.dma_write(psx_read_word(addr));
        else
            psx_write_word(addr, g_machine.spu.dma_read());
        addr = step_addr(addr, c.chcr);
    }
    g_machine.spu.trace_event(c.chcr & kFromRam ? 8 : 11, int32_t(count), start);
    c.madr = addr;
    // All words have moved by now and only the completion waits: 512 words hold the channel busy
    // for 24,576 cycles.
    const uint64_t cycles = uint64_t(count) * kSpuWordCycles;
    complete_after(4, count, cycles > kU32Max ? kU32Max : uint32_t(cycles));
    g_machine.debug.event_ring_record_aux(8, 4, c.chcr);
}

// No device is attached here: words from RAM are read and discarded, and transfers into RAM store
// zeros. Completion is immediate.
void run_pio(uint32_t addr, uint32_t count)
{
    Channel &c = s.r.ch[5];
    for (uint32_t i = 0; i < count; ++i) {
        if (c.chcr & kFromRam)
            (void)psx_read_word(addr);
        else
            psx_write_word(addr, 0);
        addr = step_addr(addr, c.chcr);
    }
    c.madr = addr;
    complete_transfer(5);
}

// Builds the empty ordering table the game links its packets into, last entry first.
void run_otc()
{
    const Channel &c = s.r.ch[6];
    const uint32_t n = (c.bcr & 0xFFFF) ? c.bcr & 0xFFFF : 0x10000;
    uint32_t a = c.madr & g_psx_ram_mask & 0x7FFFFF;
    // Starts at 1 because the final entry is written after the loop, with the marker instead of a
    // link.
    for (uint32_t i = 1; i < n; ++i) {
        psx_write_word(a & 0x7FFFFC, (a - 4) & 0xFFFFFC);
        a = (a - 4) & g_psx_ram_mask & 0x7FFFFF;
    }
    psx_write_word(a & 0x7FFFFC, 0xFFFFFF);
    complete_transfer(6);
}

void try_execute(uint32_t n)
{
    Channel &c = s.r.ch[n];
    // Called from a CHCR store only. If the channel is disabled the start bit stays stored, but a
    // later DPCR store that enables the channel does not come back here.
    if (!(c.chcr & kStart) || !enabled(n))
        return;
    c.chcr &= ~kTrigger;
    const uint32_t count = word_count(n);
    trace_channel(0x53, n, count);
    g_machine.debug.event_ring_record_aux(5, uint8_t(n), c.chcr);
    g_machine.debug.event_ring_record_aux(9, uint8_t(n + 1), count);
    // In this mode BCR is not a length, so the walk is exempt from the length stop below.
    const bool linked_list = n == 2 && sync_mode(c.chcr) == 2 && (c.chcr & kFromRam);
    // Only a block-mode product or the drive's sector length can get this large; the other counts
    // are at most 0x10000.
    if (!linked_list && (sync_mode(c.chcr) == 1 || n == 3) && count > kInsaneWords) {
        char msg[160];
        std::snprintf(msg, sizeof msg, "DMA ch%d insane transfer length 0x%X words (MADR=0x%08X BCR=0x%08X CHCR=0x%08X)",
                      int(n), count, c.madr, c.bcr, c.chcr);
        psx_machine_fatal(msg);
    }
    // Kept per channel because asynchronous words move later, when the last guest store may be an
    // unrelated one. The advance functions put this value back into the global.
    s.initiator_pc[n] = g_debug_last_store_pc;
    g_dma_initiator_pc = g_debug_last_store_pc;
    g_dma_exec_depth++;
    g_dma_cur_ch = int32_t(n);
    g_dma_cur_madr = c.madr;
    g_dma_cur_bcr = c.bcr;
    const uint32_t addr = ram_addr(c.madr);
    switch (n) {
    case 0:
    case 1:
        // Starting again while the record is active does not reset its progress.
        if (!s.r.mdec[n].active) {
            s.r.mdec[n] = MdecAsync{1, 1, count, count, 0, 0};
            if (n == 0)
                g_machine.mdec.debug_dma_in_start(addr, count);
            else
                g_machine.mdec.debug_dma_out_start(addr, count);
        }
        break;
    case 2:
        if (linked_list)
            gpu_ll_dma_start(c.madr, c.chcr);
        else
            run_gpu(addr);
        break;
    case 3:
        run_cdrom(addr, count);
        break;
    case 4:
        run_spu(addr, count);
        break;
    case 5:
        run_pio(addr, count);
        break;
    default:
        run_otc();
        break;
    }
    g_dma_exec_depth--;
    g_dma_cur_ch = -1;
}

// ---- asynchronous progress ----

void advance_mdec_channel(uint32_t ch, uint32_t cycles)
{
    MdecAsync &m = s.r.mdec[ch];
    Channel &c = s.r.ch[ch];
    if (!m.active || !running(ch))
        return;
    uint32_t addr = ram_addr(c.madr);
    // Channel 0 must read from RAM and channel 1 must write to it. With the opposite direction the
    // transfer ends without moving a word.
    const bool fits = ch == 0 ? (c.chcr & kFromRam) : !(c.chcr & kFromRam);
    if (!fits) {
        finish_async_mdec_transfer(ch, addr, m.total);
        return;
    }
    auto ready = [ch] { return ch == 0 ? g_machine.mdec.dma_write_ready() : g_machine.mdec.dma_read_ready(); };
    // Returning before the budget grows means that time spent waiting for the decoder is not saved
    // up and later spent as a burst.
    if (!ready())
        return;
    m.budget = sat_add(m.budget, cycles);
    const uint32_t cost = ch == 0 ? kMdecInCost : kMdecOutCost;
    if (m.budget < cost)
        return;
    // The division rounds down and the rest is carried over: 30 cycles at 14 per word allow two
    // words and leave 2.
    const uint32_t allowed = m.budget / cost;
    uint32_t moved = 0;
    if (ch == 0 && !(c.chcr & kDecrement)) {
        // Runs straight out of RAM, split where the transfer wraps at the end of RAM.
        while (m.remaining && moved < allowed && ready()) {
            // Capped at the end of RAM because the decoder reads straight from the host array.
            // Starting 8 bytes before the end with ten words left, the first run is two words and
            // the next begins at address 0.
            const uint32_t run = umin(umin(m.remaining, allowed - moved), (g_psx_ram_size - addr) / 4);
            const uint32_t took = g_machine.mdec.dma_write_words(reinterpret_cast<const uint32_t *>(g_psx_ram + addr), run);
            // The decoder took nothing, so another round would make no progress.
            if (took == 0)
                break;
            moved += took;
            m.remaining -= took;
            addr = ram_addr(addr + 4 * took);
        }
    } else if (ch == 0) {
        // A descending transfer cannot be handed over as one ascending span, so it goes word by
        // word.
        while (m.remaining && moved < allowed && ready()) {
            g_machine.mdec.dma_write_word(psx_read_word(addr));
            moved++;
            m.remaining--;
            addr = step_addr(addr, c.chcr);
        }
    } else {
        // This direction stores into RAM, so the globals are set to attribute each store to
        // channel 1 and to the guest code that started it.
        g_dma_cur_ch = 1;
        g_dma_initiator_pc = s.initiator_pc[1];
        while (m.remaining && moved < allowed && ready()) {
            g_dma_cur_madr = addr;
            psx_write_word(addr, g_machine.mdec.dma_read_word());
            moved++;
            m.remaining--;
            addr = step_addr(addr, c.chcr);
        }
        g_dma_cur_ch = -1;
    }
    // Only words that moved are paid for; when the decoder stalls midway the unused cycles remain
    // for the next call.
    m.budget -= moved * cost;
    c.madr = addr;
    if (m.remaining == 0)
        finish_async_mdec_transfer(ch, addr, m.total);
}

// Moves one word per cycle while the drive has data, and on the last word hands the finished load
// to the overlay capture, the transfer log and the history before completing.
void advance_cdrom(uint32_t cycles)
{
    CdromAsync &cd = s.r.cd;
    Channel &c = s.r.ch[3];
    // As with the MDEC, the budget does not grow while the drive is not ready or the channel is
    // paused.
    if (!cd.active || !(c.chcr & kStart) || (c.chcr & kFromRam) || !enabled(3) || !g_machine.cdrom.dma_ready())
        return;
    cd.budget = sat_add(cd.budget, cycles);
    uint32_t addr = ram_addr(c.madr);
    // True only before the first word has moved. The capture has to see the old contents of the
    // range, so it must run before the loop overwrites them.
    if (cd.remaining == cd.total && !in_bios_buffer(cd.start)) {
        const uint64_t bytes = uint64_t(cd.total) * 4;
        const uint32_t room = g_psx_ram_size - addr;
        g_machine.overlay.capture_before_dma(addr, bytes < room ? uint32_t(bytes) : room);
    }
    g_dma_cur_ch = 3;
    g_dma_cur_bcr = c.bcr;
    g_dma_initiator_pc = s.initiator_pc[3];
    uint32_t moved = 0;
    while (cd.remaining && moved < cd.budget && g_machine.cdrom.dma_ready()) {
        const uint32_t w = g_machine.cdrom.dma_read();
        g_dma_cur_madr = addr;
        psx_write_word(addr, w);
        history_feed(w);
        // Done for each word because a load can take many calls, and the guest may run code from
        // the part that has already arrived.
        dirty_ram_mark_executable_range(addr, 4);
        addr = step_addr(addr, c.chcr);
        moved++;
        cd.remaining--;
    }
    cd.budget -= moved;
    c.madr = addr;
    if (cd.remaining)
        return;
    const uint64_t len = uint64_t(cd.total) * 4;
    // The start is the lowest address of the load only when it runs upwards, so descending
    // transfers are neither logged nor captured here.
    if (len != 0 && !(c.chcr & kDecrement) && !in_bios_buffer(cd.start) && cd.start < g_psx_ram_size) {
        const int32_t lba = g_machine.cdrom.get_setloc_lba();
        const uint32_t room = g_psx_ram_size - cd.start;
        const uint32_t capped = len < room ? uint32_t(len) : room;
        // A negative sector number is not logged. The log receives the full length, while the
        // capture gets the length cut at the end of RAM.
        if (lba >= 0)
            cd_log_append(lba, cd.start, uint32_t(len));
        g_machine.overlay.capture_on_dma(cd.start, capped, g_psx_ram + cd.start);
    }
    history_close(true);
    cd = CdromAsync{};
    complete_transfer(3);
}

bool any_delayed()
{
    for (const Delayed &d : s.r.delayed)
        if (d.pending)
            return true;
    return false;
}

void advance_gpu_walk(uint32_t cycles)
{
    GpuLinkedList *w = gpu_ll_walker();
    if (!w->active || !running(2))
        return;
    // Identifies the walk for the memory accesses it makes; dma_advance resets the channel
    // afterwards.
    g_dma_cur_ch = 2;
    g_dma_cur_madr = w->node;
    g_dma_cur_bcr = s.r.ch[2].bcr;
    g_dma_initiator_pc = s.initiator_pc[2];
    dma_gpu_ll_advance(w, cycles, &gpu_ll_ops, nullptr);
}

// ---- distances ----

// Cycles until an asynchronous record could have moved all its words (0 when it already could).
uint32_t words_left(uint32_t remaining, uint32_t budget) { return remaining > budget ? remaining - budget : 0; }

// Bit 3 of the mask is the DMA interrupt; without it, or with nothing pending, the result is the
// maximum value. The figure may be too early: MDEC output is counted at one cycle per word
// although it costs 14, and device readiness is not considered. With the template flag set,
// channels whose completion would raise no flag are left out.
template <bool kDeliverableOnly> uint32_t cycles_to_completion(uint32_t mask)
{
    if (!(mask & 8))
        return kU32Max;
    uint32_t best = kU32Max;
    auto counts = [](uint32_t n) { return !kDeliverableOnly || deliverable(n); };
    for (uint32_t ch = 0; ch < 2; ++ch) {
        const MdecAsync &m = s.r.mdec[ch];
        if (m.active && m.remaining && counts(ch))
            best = umin(best, words_left(m.remaining, m.budget));
    }
    if (s.r.cd.active && s.r.cd.remaining && counts(3))
        best = umin(best, words_left(s.r.cd.remaining, s.r.cd.budget));
    if (counts(2))
        best = umin(best, dma_gpu_ll_cycles_to_event(gpu_ll_walker()));
    for (uint32_t n = 0; n < kChannels; ++n)
        if (s.r.delayed[n].pending && counts(n))
            best = umin(best, s.r.delayed[n].cycles);
    return best;
}

// ---- snapshot encoding ----

struct Writer {
    uint8_t *p;
    void u8(uint8_t v) { *p++ = v; }
    void u32(uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            *p++ = uint8_t(v >> (8 * i));
    }
};

struct Reader {
    const uint8_t *p;
    uint8_t u8() { return *p++; }
    uint32_t u32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= uint32_t(*p++) << (8 * i);
        return v;
    }
};

} // namespace

// ---- wiring ----



int dma_channel_running(uint32_t n) { return n < kChannels && running(n) ? 1 : 0; }

uint32_t dma_channel_initiator_pc(uint32_t n) { return n < kChannels ? s.initiator_pc[n] : 0; }

uint32_t dma_channel_madr(uint32_t n) { return n < kChannels ? s.r.ch[n].madr : 0; }

// The address is stored first so that the completion trace shows the final MADR.
void dma_finish_channel2(uint32_t madr)
{
    s.r.ch[2].madr = madr;
    complete_transfer(2);
    psx_devices_deadlines_changed();
}

// Resets registers, transfer records and the linked-list walk. Armed debug rings are emptied but
// stay armed, and the CD-ROM transfer log is kept.
void dma_init()
{
    psx_devices_deadlines_changed();
    s.r = DmaRegs{};
    s.r.dpcr = kDpcrReset;
    *gpu_ll_walker() = GpuLinkedList{};
    dma_debug_clear_trace();
    dma_debug_clear_cdrom_history();
    g_dma_exec_depth = 0;
    g_dma_cur_ch = -1;
    g_dma_cur_madr = 0;
    g_dma_cur_bcr = 0;
    g_dma_initiator_pc = 0;
}

uint32_t dma_read(uint32_t addr)
{
    if (addr == kDicr)
        return dicr_read_form(s.r.dicr);
    if (addr == kDpcr)
        return s.r.dpcr;
    // DPCR and DICR lie at the end of the block and were handled above, so anything left from DPCR
    // upwards is not a register.
    if (addr < kBase || addr >= kDpcr) {
        g_io_openbus_reads++;
        return 0;
    }
    // Sixteen bytes per channel: 0x1F8010A8 is 0x28 past the base, which gives channel 2, offset
    // 8, its CHCR.
    const uint32_t n = (addr - kBase) >> 4;
    switch (addr & 0xF) {
    case 0:
        return s.r.ch[n].madr;
    case 4:
        return s.r.ch[n].bcr;
    case 8:
        if (n == 2)
            gpu_ll_note_chcr_read();
        return s.r.ch[n].chcr;
    case 12:
        return 0;
    default:
        g_io_openbus_reads++;
        return 0;
    }
}

void dma_write(uint32_t addr, uint32_t value) { dma_write_masked(addr, value, 0xFFFFFFFFu); }

// The mask marks the bits the store really covers, so a byte or halfword store leaves the rest of
// the register unchanged.
void dma_write_masked(uint32_t addr, uint32_t value, uint32_t mask)
{
    // Any register can start, stop or re-enable a transfer.
    psx_devices_deadlines_changed();
    if (addr == kDpcr) {
        // Disabling a channel pauses its MDEC, CD-ROM or linked-list progress without cancelling
        // it. A delayed completion keeps counting down, since its words have already moved.
        s.r.dpcr = (s.r.dpcr & ~mask) | (value & mask);
        return;
    }
    if (addr == kDicr) {
        const uint32_t before = dicr_read_form(s.r.dicr);
        const uint32_t istat_before = i_stat;
        // The plainly writable bits: 0-6, 15 and 16-23. Flags follow the rule below: with
        // 0x03830000 stored, writing 0x01830000 clears flag 24 and leaves 0x02830000.
        const uint32_t w = mask & 0xFF807Fu;
        // Flags (bits 24-30) written as 1 are acknowledged.
        const uint32_t merged = ((s.r.dicr & ~w) | (value & w)) & (~(value & mask) | 0x80FFFFFFu);
        s.r.dicr = merged & 0x7FFFFFFFu;
        const bool forced = value & mask & 0x8000u;
        // Raised on the change of bit 31 from 0 to 1, as in complete_transfer. Besides forcing
        // through bit 15, turning the master enable back on while a flag is still set causes it.
        if (!(before >> 31) && (forced || ((merged & 0x800000u) && (merged & 0x7F000000u))))
            psx_irq_raise(3, (merged >> 24) & 0x7F);
        if (DmaTraceRecord *t = trace_next(0x57)) {
            t->channel = 0xFFFFFFFFu;
            t->reg = kDicr;
            t->value = value;
            t->mask = mask;
            t->dicr_before = before;
            t->dicr_after = dicr_read_form(s.r.dicr);
            t->istat_before = istat_before;
            t->istat_after = i_stat;
        }
        return;
    }
    if (addr < kBase || addr >= kDpcr) {
        g_io_openbus_writes++;
        return;
    }
    const uint32_t n = (addr - kBase) >> 4;
    Channel &c = s.r.ch[n];
    switch (addr & 0xF) {
    case 0:
        c.madr = (c.madr & ~mask) | (value & mask);
        return;
    case 4:
        c.bcr = (c.bcr & ~mask) | (value & mask);
        return;
    case 8:
        c.chcr = (c.chcr & ~mask) | (value & mask);
        // A narrow store that does not cover bit 24 changes the mode bits but neither starts nor
        // cancels anything.
        if (!(mask & kStart))
            return;
        if (!(value & kStart))
            cancel_async_transfer(n);
        if (c.chcr & kStart)
            try_execute(n);
        return;
    case 12:
        return;
    default:
        g_io_openbus_writes++;
        return;
    }
}

// Called as guest time passes. Moves the asynchronous transfers first, then counts down the
// delayed completions.
void dma_advance(uint32_t cycles)
{
    if (cycles == 0)
        return;
    // Between transfers, the common case, there is nothing to move.
    if (!s.r.mdec[0].active && !s.r.mdec[1].active && !s.r.cd.active && !gpu_ll_walker()->active && !any_delayed()) {
        g_dma_cur_ch = -1;
        return;
    }
    g_dma_exec_depth++;
    advance_mdec_channel(0, cycles);
    advance_mdec_channel(1, cycles);
    advance_gpu_walk(cycles);
    advance_cdrom(cycles);
    for (uint32_t n = 0; n < kChannels; ++n) {
        Delayed &d = s.r.delayed[n];
        if (!d.pending)
            continue;
        if (d.cycles <= cycles) {
            // Cleared before completing, so the countdown cannot fire again.
            d = Delayed{};
            complete_transfer(n);
        } else {
            d.cycles -= cycles;
        }
    }
    g_dma_cur_ch = -1;
    g_dma_exec_depth--;
}

uint32_t dma_cycles_to_irq(uint32_t mask) { return cycles_to_completion<false>(mask); }

uint32_t dma_cycles_to_deliverable_irq(uint32_t mask) { return cycles_to_completion<true>(mask); }

// Cycles until dma_advance would have something to do, or the maximum value when nothing is due.
// Unlike the interrupt distances, it takes device readiness into account: a transfer waiting for
// its device sets no deadline here.
uint32_t dma_cycles_to_internal_event()
{
    uint32_t best = kU32Max;
    const MdecAsync &in = s.r.mdec[0];
    // A transfer in the wrong direction also counts as due, because the next advance ends it
    // without asking the decoder.
    if (in.active && in.remaining && running(0) && (!(s.r.ch[0].chcr & kFromRam) || g_machine.mdec.dma_write_ready()))
        best = 1;
    const MdecAsync &out = s.r.mdec[1];
    if (out.active && out.remaining && running(1)) {
        if (s.r.ch[1].chcr & kFromRam)
            best = 1;
        else if (g_machine.mdec.dma_read_ready())
            best = umin(best, out.budget >= kMdecOutCost ? 1 : kMdecOutCost - out.budget);
    }
    if (s.r.cd.active && running(3) && ((s.r.ch[3].chcr & kFromRam) || g_machine.cdrom.dma_ready()))
        best = 1;
    if (running(2))
        best = umin(best, dma_gpu_ll_cycles_to_event(gpu_ll_walker()));
    for (uint32_t n = 0; n < kChannels; ++n)
        if (s.r.delayed[n].pending)
            best = umin(best, s.r.delayed[n].cycles);
    return best;
}

// False while the channel is paused; dma_cdrom_record_active still reports the open record.
int dma_cdrom_transfer_active() { return s.r.cd.active && running(3) ? 1 : 0; }

int dma_cdrom_record_active() { return s.r.cd.active ? 1 : 0; }

// With an MDEC or CD-ROM record open, the next event depends on device readiness and not only on
// elapsed cycles, so a stored deadline could go stale.
int dma_deadline_cacheable() { return !s.r.mdec[0].active && !s.r.mdec[1].active && !s.r.cd.active ? 1 : 0; }

// Runs walk steps in one go when no other transfer or delayed completion is pending. Returns the
// number of steps, or 0 when the walk is inactive, paused or not alone.
uint32_t dma_run_gpu_walk_alone(uint32_t budget, uint64_t *clock)
{
    GpuLinkedList *w = gpu_ll_walker();
    if (!w->active || !running(2) || !dma_deadline_cacheable())
        return 0;
    if (any_delayed())
        return 0;
    // Nothing a step does opens another record, delays a completion or stops the channel (its end
    // ends the walk): the walk stays alone and running.
    g_dma_exec_depth++;
    g_dma_cur_ch = 2;
    g_dma_cur_bcr = s.r.ch[2].bcr;
    g_dma_initiator_pc = s.initiator_pc[2];
    const uint32_t steps = dma_gpu_ll_run(w, budget, clock, &g_dma_cur_madr, &gpu_ll_ops, nullptr);
    g_dma_cur_ch = -1;
    g_dma_exec_depth--;
    return steps;
}

// Writes host data as if the CD-ROM channel had delivered it, with the same captures, log and
// executable marking but no channel registers, cycles or interrupt. Returns 0 with nothing written
// when the address or length is not a multiple of 4 or the range does not fit in RAM.
int dma_host_cdrom_write(uint32_t addr, const uint8_t *words, uint32_t len, int32_t tag)
{
    if ((addr & 3) || (len & 3) || (!words && len > 0))
        return 0;
    const uint32_t p = ram_addr(addr);
    // Comparing with the remaining room avoids the overflow that p + len could have. The range
    // must fit; it does not wrap.
    if (p >= g_psx_ram_size || len > g_psx_ram_size - p)
        return 0;
    if (len == 0)
        return 1;
    // Saved and restored so that a call made during another transfer leaves that transfer's
    // identification intact.
    const int32_t saved_ch = g_dma_cur_ch;
    const uint32_t saved_bcr = g_dma_cur_bcr;
    const uint32_t saved_madr = g_dma_cur_madr;
    g_dma_exec_depth++;
    g_dma_cur_ch = 3;
    g_dma_cur_bcr = len / 4;
    if (!in_bios_buffer(p))
        g_machine.overlay.capture_before_dma(p, len);
    for (uint32_t off = 0; off < len; off += 4) {
        uint32_t w;
        // Copied because the source is a byte pointer that need not be aligned for a 32-bit read.
        std::memcpy(&w, words + off, 4);
        g_dma_cur_madr = p + off;
        psx_write_word(p + off, w);
    }
    dirty_ram_mark_executable_range(p, len);
    if (!in_bios_buffer(p)) {
        if (tag >= 0)
            cd_log_append(tag, p, len);
        g_machine.overlay.capture_on_dma(p, len, g_psx_ram + p);
    }
    g_dma_exec_depth--;
    g_dma_cur_ch = saved_ch;
    g_dma_cur_bcr = saved_bcr;
    g_dma_cur_madr = saved_madr;
    return 1;
}

uint32_t dma_get_dpcr() { return s.r.dpcr; }

uint32_t dma_get_dicr() { return dicr_read_form(s.r.dicr); }

uint32_t dma_snapshot_bytes() { return kDmaSnapshotBytes; }

// The field order is the format: dma_snapshot_read must take the fields in the same order. They
// add up to 253 bytes: 84 for the channels, 8 for DPCR and DICR, 36 for MDEC, 18 for CD-ROM, 44
// for the walk and 63 for the delays.
void dma_snapshot_write(uint8_t *out)
{
    if (!out)
        return;
    Writer w{out};
    for (uint32_t n = 0; n < kChannels; ++n) {
        w.u32(s.r.ch[n].madr);
        w.u32(s.r.ch[n].bcr);
        w.u32(s.r.ch[n].chcr);
    }
    w.u32(s.r.dpcr);
    w.u32(s.r.dicr);
    for (const MdecAsync &m : {s.r.mdec[0], s.r.mdec[1]}) {
        w.u8(m.active);
        w.u8(m.started);
        w.u32(m.total);
        w.u32(m.remaining);
        w.u32(m.budget);
        w.u32(m.reserved);
    }
    w.u8(s.r.cd.active);
    w.u8(s.r.cd.reserved);
    w.u32(s.r.cd.total);
    w.u32(s.r.cd.remaining);
    w.u32(s.r.cd.budget);
    w.u32(s.r.cd.start);
    const GpuLinkedList &g = *gpu_ll_walker();
    w.u8(g.active);
    w.u8(g.phase);
    w.u8(g.accepted);
    w.u8(g.aborted);
    for (uint32_t v : {g.start, g.node, g.next, g.count, g.index, g.countdown, g.nodes, g.limit, g.steps, g.empty})
        w.u32(v);
    for (uint32_t n = 0; n < kChannels; ++n) {
        w.u8(s.r.delayed[n].pending);
        w.u32(s.r.delayed[n].words);
        w.u32(s.r.delayed[n].cycles);
    }
}

int dma_snapshot_read(const uint8_t *in, uint32_t size)
{
    if (!in || size != kDmaSnapshotBytes)
        return 0;
    // Decoding goes into locals, so a rejected snapshot leaves the running machine unchanged.
    DmaRegs r{};
    GpuLinkedList g{};
    Reader rd{in};
    for (uint32_t n = 0; n < kChannels; ++n) {
        r.ch[n].madr = rd.u32();
        r.ch[n].bcr = rd.u32();
        r.ch[n].chcr = rd.u32();
    }
    r.dpcr = rd.u32();
    // Bit 31 is computed on read and must not be stored.
    r.dicr = rd.u32() & 0x7FFFFFFFu;
    for (MdecAsync &m : r.mdec) {
        m.active = rd.u8();
        m.started = rd.u8();
        m.total = rd.u32();
        m.remaining = rd.u32();
        m.budget = rd.u32();
        m.reserved = rd.u32();
    }
    r.cd.active = rd.u8();
    r.cd.reserved = rd.u8();
    r.cd.total = rd.u32();
    r.cd.remaining = rd.u32();
    r.cd.budget = rd.u32();
    r.cd.start = rd.u32();
    g.active = rd.u8();
    g.phase = rd.u8();
    g.accepted = rd.u8();
    g.aborted = rd.u8();
    for (uint32_t *v : {&g.start, &g.node, &g.next, &g.count, &g.index, &g.countdown, &g.nodes, &g.limit, &g.steps,
                        &g.empty})
        *v = rd.u32();
    for (uint32_t n = 0; n < kChannels; ++n) {
        r.delayed[n].pending = rd.u8();
        r.delayed[n].words = rd.u32();
        r.delayed[n].cycles = rd.u32();
    }
    // Every count and index is checked before anything live changes.
    if (g.phase >= 4 || g.index > g.count)
        return 0;
    // An active walk in phase 3 needs a packet word left to read, and one in phase 2 needs a
    // packet that is not empty.
    if (g.count > 0xFF || (g.active && g.phase == 3 && g.index >= g.count) || (g.active && g.phase == 2 && g.count == 0))
        return 0;
    // Only what the live machine could have queued: a walk always starts with the node limit and a
    // step costs at most one cycle, and no block transfer is longer than the insane-length stop.
    if ((g.limit != 0 && g.limit != kGpuLlNodeLimit) || (g.active && g.limit != kGpuLlNodeLimit) || g.nodes > g.limit ||
        (g.active && g.countdown > 1))
        return 0;
    for (const MdecAsync &m : r.mdec)
        if (m.remaining > m.total || m.total > kInsaneWords)
            return 0;
    if (r.cd.remaining > r.cd.total || r.cd.total > kInsaneWords)
        return 0;
    // An active load's start is later used as an offset into host RAM, so it must be aligned and
    // inside it.
    if (r.cd.active && ((r.cd.start & 3) || r.cd.start >= g_psx_ram_size))
        return 0;
    // Read before the walker is replaced, since the old walk's bookkeeping still has to be ended
    // below.
    const bool was_active = gpu_ll_walker()->active;
    s.r = r;
    *gpu_ll_walker() = g;
    psx_devices_deadlines_changed();
    if (was_active)
        g_machine.ws.end_linked_list();
    // A restored walk needs the bookkeeping it had in mid-list: begin it, run the prepass from the
    // first node rather than the current one, then put back the saved rank.
    if (g.active) {
        g_machine.ws.begin_linked_list();
        g_machine.ws.prepass_linked_list(g.start);
        g_machine.ws.restore_linked_list_rank(int32_t(g.empty));
    }
    return 1;
}

void dma_debug_get_state(DmaDebugState *out)
{
    if (!out)
        return;
    out->dpcr = s.r.dpcr;
    out->dicr = dicr_read_form(s.r.dicr);
    const GpuLinkedList &g = *gpu_ll_walker();
    // Reports words left and saved cycles for an open transfer. For a delayed completion it gives
    // the full word count and the cycles still to wait.
    for (uint32_t n = 0; n < kChannels; ++n) {
        DmaDebugChannel &o = out->ch[n];
        o = DmaDebugChannel{s.r.ch[n].madr, s.r.ch[n].bcr, s.r.ch[n].chcr, 0, 0, 0};
        const Delayed &d = s.r.delayed[n];
        if (n <= 1 && s.r.mdec[n].active) {
            o = {o.madr, o.bcr, o.chcr, 1, s.r.mdec[n].remaining, s.r.mdec[n].budget};
        } else if (n == 3 && s.r.cd.active) {
            o = {o.madr, o.bcr, o.chcr, 1, s.r.cd.remaining, s.r.cd.budget};
        } else if (n == 2 && g.active) {
            o = {o.madr, o.bcr, o.chcr, 1, g.count > g.index ? g.count - g.index : 0, g.countdown};
        } else if (d.pending) {
            o = {o.madr, o.bcr, o.chcr, 1, d.words, d.cycles};
        }
    }
}

// Returns the next sequence number; record k is at k modulo the ring size while it is among the
// latest kDmaTraceSize. The pointer is null while unarmed.
uint64_t dma_debug_get_trace(const DmaTraceRecord **out)
{
    if (out)
        *out = s_trace;
    return s.trace_seq;
}

uint64_t dma_debug_get_cdrom_history(const CdromDmaHistoryRecord **out)
{
    if (out)
        *out = s_history;
    return s.history_seq;
}

void dma_debug_clear_trace()
{
    if (s_trace)
        std::memset(static_cast<void *>(s_trace), 0, sizeof(DmaTraceRecord) * kDmaTraceSize);
    s.trace_seq = 0;
}

void dma_debug_clear_cdrom_history()
{
    if (s_history)
        std::memset(static_cast<void *>(s_history), 0, sizeof(CdromDmaHistoryRecord) * kCdromDmaHistorySize);
    s.history_seq = 0;
    // Drops a record that is still open, so the rest of a transfer under way goes unrecorded.
    s.history_active = 0;
    s.history_open = CdromDmaHistoryRecord{};
}

// Arms both rings or neither; on failure the one that was obtained is freed. A CD-ROM transfer
// already in progress is not recorded, because records open only at a start.
bool dma_debug_rings_arm()
{
    if (s_trace && s_history)
        return true;
    auto *trace = static_cast<DmaTraceRecord *>(std::calloc(kDmaTraceSize, sizeof(DmaTraceRecord)));
    auto *history = static_cast<CdromDmaHistoryRecord *>(std::calloc(kCdromDmaHistorySize, sizeof(CdromDmaHistoryRecord)));
    if (!trace || !history) {
        std::free(trace);
        std::free(history);
        return false;
    }
    s_trace = trace;
    s_history = history;
    return true;
}

uint64_t dma_debug_rings_bytes()
{
    return (s_trace ? uint64_t(kDmaTraceSize) * sizeof(DmaTraceRecord) : 0) +
           (s_history ? uint64_t(kCdromDmaHistorySize) * sizeof(CdromDmaHistoryRecord) : 0);
}

void dma_debug_rings_disarm()
{
    std::free(s_trace);
    std::free(s_history);
    // Cleared before the calls below, which would otherwise write zeros into freed memory.
    s_trace = nullptr;
    s_history = nullptr;
    dma_debug_clear_trace();
    dma_debug_clear_cdrom_history();
}

uint32_t cd_dma_log_get_total() { return s.cd_log_total; }

// The index counts from the first record ever appended. With 70,000 appended, indexes 4,464 to
// 69,999 are still held. Outside that range only the tag is set, to -1; address and length are
// left untouched.
void cd_dma_log_get_entry(uint32_t index, int32_t *tag, uint32_t *address, uint32_t *length)
{
    const uint32_t total = s.cd_log_total;
    const uint32_t oldest = total > kCdLogSize ? total - kCdLogSize : 0;
    if (index < oldest || index >= total) {
        if (tag)
            *tag = -1;
        return;
    }
    const CdLogEntry &e = s_cd_log[index & (kCdLogSize - 1)];
    if (tag)
        *tag = e.tag;
    if (address)
        *address = e.addr;
    if (length)
        *length = e.len;
}

// mdec: registers, command intake, tables, the output port, DMA hooks, activity queries, the event
// trace and the snapshot. The decode command itself is mdec_decode.cpp. Main thread only; the
// colour-decode stamp is also read by other threads (relaxed atomics).
#include "movie/mdec.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "debug/debug_server.h"
#include "movie/mdec_internal.h"
#include "runtime/core/psx_abi.h"

namespace {

// Trace kinds.
enum : uint32_t {
    // The values are the kind numbers listed beside MdecTraceEvent in mdec.h, so a new kind goes
    // at the end and the order stays as it is.
    kEvReset = 1,
    kEvCtrlWrite,
    kEvCmdBegin,
    kEvCmdDone,
    kEvDecodeDone,
    kEvDmaInStart,
    kEvDmaInEnd,
    kEvDmaOutStart,
    kEvDmaOutEnd,
    kEvOutputDrained,
    kEvReadUnderflow,
};

// Wraps to 2^64 - 1000 and is compared for equality before any subtraction. Subtracted from the
// clock unchecked, it would give now + 1000, which looks like a decode that has just finished.
constexpr uint64_t kNoColourDecode = uint64_t(-1000); // stamp before any colour decode
constexpr uint64_t kCyclesPerHundredth = 338688;      // 33,868,800 guest cycles per second
constexpr uint32_t kSnapshotVersion = 2;
// The eight-byte colour age at offset 332 closes the fixed part; parameters and then output bytes
// follow it.
constexpr uint32_t kSnapshotFixed = 340;
constexpr uint32_t kSnapshotMaxInput = 0x400000;  // halfwords
constexpr uint32_t kSnapshotMaxOutput = 0x800000; // bytes
constexpr uint32_t kMaxDecodeHalfwords = 0xFFFF * 2;

// Kept apart from MdecState so that a control-register reset leaves these counters alone. The
// snapshot does not carry them; mdec_init clears them all.
struct MdecStatics {
    uint64_t color_decode_total; // colour decode commands since mdec_init
    uint64_t trace_seq;          // events recorded since the last clear
    uint32_t trace_head;         // slot of the next event (trace_seq modulo the ring size)
};

MdecState mdec;
MdecStatics st;
uint32_t g_mdec_decode_count = 0; // decode commands since program start
// psx_cycle_count when the last colour decode finished; read by the freeze heartbeat too.
std::atomic<uint64_t> mdec_last_color_decode_cycle{kNoColourDecode};
MdecTraceEvent mdec_trace[kMdecTraceSize];

// Read through atomic_ref because the two activity queries may run on any thread, where a plain
// 64-bit read would be a data race.
uint64_t cycle_now() { return std::atomic_ref<uint64_t>(psx_cycle_count).load(std::memory_order_relaxed); }

// Each event copies the decoder's counters as they stand at the call, so where a caller places
// record decides what the trace shows. Drains are recorded before output_size is cleared, command
// ends after the parameter counts are.
void record(uint32_t kind, uint32_t value)
{
    // A suppressed event takes no sequence number, so the numbers in the ring stay consecutive.
    if (debug_server_fmv_quiet())
        return;
    MdecTraceEvent &e = mdec_trace[st.trace_head];
    e = {st.trace_seq,        s_frame_count,     kind,          value,
         mdec.command,        mdec.input_count,  mdec.expected_halfwords, mdec.output_size,
         mdec.output_pos,     mdec.decode_macroblocks, mdec.decode_blocks, mdec.decode_stop_reason,
         mdec.dma_read_underflows};
    st.trace_seq++;
    // mdec_debug_copy_events looks for event s in slot s % kMdecTraceSize, so the head must follow
    // the sequence number exactly.
    st.trace_head = uint32_t(st.trace_seq % kMdecTraceSize);
}

inline bool output_pending() { return mdec.output_pos < mdec.output_size; }

// Waiting output blocks input even when the decoder is idle. While a command is collecting, there
// must also be a parameter still missing.
inline bool write_ready() { return !output_pending() && (!mdec.busy || mdec.input_count < mdec.expected_halfwords); }

uint32_t status_word()
{
    // The low half holds the parameter words still missing minus one, and 0xFFFF when none are.
    // With 64 halfwords expected and none stored it is (65 >> 1) - 1 = 31; an odd remainder rounds
    // up to a whole word.
    uint32_t s = 0xFFFF;
    if (mdec.busy && mdec.expected_halfwords > mdec.input_count)
        s = (((mdec.expected_halfwords - mdec.input_count + 1) >> 1) - 1) & 0xFFFF;
    s |= uint32_t(mdec.current_block & 7) << 16;
    s |= uint32_t(mdec.output_bit15 & 1) << 23;
    s |= uint32_t(mdec.output_signed & 1) << 24;
    s |= uint32_t(mdec.output_depth & 3) << 25;
    if (output_pending() && mdec.enable_dma_out)
        s |= 1u << 27;
    if (mdec.enable_dma_in && write_ready())
        s |= 1u << 28;
    if (mdec.busy)
        s |= 1u << 29;
    // Derived from write_ready, not from the input_full field. A command runs as soon as its last
    // parameter arrives, so between calls this bit means that output is waiting.
    if (!write_ready())
        s |= 1u << 30;
    if (!output_pending())
        s |= 1u << 31;
    return s;
}

// Clearing busy is what makes the next data word a command. The output fields stay as they are,
// since the guest reads the pixels after the command has ended.
void end_command()
{
    mdec.expected_halfwords = 0;
    mdec.input_count = 0;
    mdec.busy = 0;
    mdec.input_full = 0;
    record(kEvCmdDone, mdec.command);
}

void load_quant_tables()
{
    // The parameters are a byte stream, low byte of each halfword first.
    uint8_t bytes[128];
    for (uint32_t i = 0; i < mdec.input_count && i < 64; ++i) {
        bytes[2 * i] = uint8_t(mdec.input[i]);
        bytes[2 * i + 1] = uint8_t(mdec.input[i] >> 8);
    }
    std::memcpy(mdec.quant_luma, bytes, 64);
    // Only a command with bit 0 set brings 64 halfwords and fills bytes 64 to 127. Otherwise 32
    // arrive, that upper half is uninitialised and must not be read.
    if (mdec.command & 1)
        std::memcpy(mdec.quant_chroma, bytes + 64, 64);
    else
        std::memcpy(mdec.quant_chroma, mdec.quant_luma, 64);
}

void load_scale_table()
{
    // Stored transposed and in 13 bits, which is what the IDCT's row products want.
    for (uint32_t j = 0; j < 64; ++j)
        mdec.scale[8 * (j % 8) + j / 8] = int16_t(int16_t(mdec.input[j]) >> 3);
}

// Runs once the last parameter is stored. The handlers read input and input_count, so end_command
// must come after them.
void execute_command()
{
    switch (mdec.command >> 29) {
    case 1:
        g_mdec_decode_count++;
        mdec_decode_command(mdec);
        // Depths 2 and 3 are the colour formats. Monochrome decodes leave the stamp alone and
        // therefore do not count as recent activity. The depth was taken from this same command
        // word in begin_command.
        if (mdec.output_depth >= 2) {
            mdec_last_color_decode_cycle.store(cycle_now(), std::memory_order_relaxed);
            st.color_decode_total++;
        }
        // Recorded ahead of end_command, so the event still shows how many parameters the decode
        // had.
        record(kEvDecodeDone, mdec.output_size);
        break;
    case 2:
        load_quant_tables();
        break;
    case 3:
        load_scale_table();
        break;
    default:
        break;
    }
    end_command();
}

// Parameter halfwords a command word asks for; 0 ends it at once.
uint32_t parameter_halfwords(uint32_t word)
{
    // Must depend on the word alone: snapshot_ok calls it again to check that a stored count
    // belongs to the stored command.
    switch (word >> 29) {
    case 1:
        // The low 16 bits count 32-bit words, so the largest decode command asks for 0xFFFF * 2 =
        // 131,070 halfwords.
        return (word & 0xFFFF) * 2;
    case 2:
        return (word & 1) ? 64 : 32;
    case 3:
        return 64;
    default:
        return 0;
    }
}

void begin_command(uint32_t word)
{
    mdec.command = word;
    // The format bits are copied from any command word, table uploads included, so an upload also
    // changes what the status word reports.
    mdec.output_bit15 = (word >> 25) & 1;
    mdec.output_signed = (word >> 26) & 1;
    mdec.output_depth = (word >> 27) & 3;
    mdec.current_block = 4;
    mdec.input_count = 0;
    mdec.busy = 1;
    mdec.input_full = 0;
    mdec.expected_halfwords = parameter_halfwords(word);
    // Growing the buffer here is what lets store_parameter write without a bounds check. When no
    // parameters are needed or memory runs out, the command ends without being executed: the trace
    // gets a cmd_done with no cmd_begin, and the next word is read as a new command.
    if (mdec.expected_halfwords == 0 || !mdec_grow_input(mdec, mdec.expected_halfwords)) {
        end_command();
        return;
    }
    record(kEvCmdBegin, word);
}

// Stores up to two halfwords of a parameter word; a high halfword past the last one is dropped.
inline void store_parameter(uint32_t word)
{
    // The caller must have checked that a parameter is missing. Commands ask for even counts, so a
    // high halfword is dropped only after a snapshot with an odd input_count was restored.
    mdec.input[mdec.input_count++] = uint16_t(word);
    if (mdec.input_count < mdec.expected_halfwords)
        mdec.input[mdec.input_count++] = uint16_t(word >> 16);
}

void write_data(uint32_t word)
{
    // Waiting output does not hold a word back here, unlike in mdec_dma_write_words. A decode
    // command discards whatever is still unread when it runs.
    if (!(mdec.busy && mdec.input_count < mdec.expected_halfwords)) {
        begin_command(word);
        return;
    }
    store_parameter(word);
    if (mdec.input_count >= mdec.expected_halfwords)
        execute_command();
}

void write_control(uint32_t value)
{
    if (value & 0x80000000u) {
        // Tables and buffers survive a reset; everything else starts over.
        MdecState kept{};
        // Each pointer travels with its capacity. Losing the pointer would leak the buffer, and
        // losing the capacity would make the next command grow from the wrong size.
        kept.input = mdec.input;
        kept.input_capacity = mdec.input_capacity;
        kept.output = mdec.output;
        kept.output_capacity = mdec.output_capacity;
        std::memcpy(kept.quant_luma, mdec.quant_luma, sizeof kept.quant_luma);
        std::memcpy(kept.quant_chroma, mdec.quant_chroma, sizeof kept.quant_chroma);
        std::memcpy(kept.scale, mdec.scale, sizeof kept.scale);
        kept.output_depth = 3;
        kept.current_block = 4;
        mdec = kept;
        record(kEvReset, value);
    }
    // Applied after a reset as well, so the resetting write also chooses the enables: 0x80000000
    // leaves both off, 0xE0000000 turns both on.
    mdec.enable_dma_in = (value >> 30) & 1;
    mdec.enable_dma_out = (value >> 29) & 1;
    record(kEvCtrlWrite, value);
}

inline bool is_data_register(uint32_t addr) { return (addr & 7) == 0; }

// ---- Snapshot layout ----

inline uint32_t get32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

inline uint64_t get64(const uint8_t *p) { return uint64_t(get32(p)) | uint64_t(get32(p + 4)) << 32; }

// Works byte by byte, so the record is little-endian on any host and p needs no alignment.
inline void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

inline void put64(uint8_t *p, uint64_t v)
{
    put32(p, uint32_t(v));
    put32(p + 4, uint32_t(v >> 32));
}

// Offsets of the record's fields.
enum : uint32_t {
    kSnapVersion = 0,
    kSnapCommand = 4,
    kSnapExpected = 8,
    kSnapLastStatus = 12,
    kSnapStats = 16, // eight u32 statistics, decode_macroblocks .. dma_read_underflows
    kSnapOutputPos = 48,
    // Bytes 52 to 59 belong to no field; the writer leaves them zero and the reader skips them.
    kSnapFlags = 60, // bit15, signed, depth, current_block, busy, input_full, dma in, dma out
    kSnapQuantLuma = 68,
    kSnapQuantChroma = 132,
    kSnapScale = 196,
    kSnapInputCount = 324,
    kSnapOutputSize = 328,
    kSnapColourAge = 332,
};

// The index is the position in the record, and the writer and the reader both go through this
// table. Reordering it changes the snapshot format.
uint32_t *stat_fields(MdecState &m, int i)
{
    uint32_t *f[8] = {&m.decode_macroblocks, &m.decode_blocks,   &m.decode_stop_reason, &m.decode_input_pos,
                      &m.decode_input_end,   &m.dma_in_words,    &m.dma_out_words,      &m.dma_read_underflows};
    return f[i];
}

// Everything a record must satisfy before any of it is applied. Beyond the layout, the parameter
// state must be one the intake can continue from: a busy record's expected count must be the one
// its command asks for and more than what it holds (so later parameter words stay inside the
// buffer sized for it); an idle record holds no parameters.
bool snapshot_ok(const uint8_t *buf, uint32_t len)
{
    if (!buf || len < kSnapshotFixed)
        return false;
    const uint32_t version = get32(buf + kSnapVersion);
    // Both versions share one layout; they differ in how mdec_snapshot_read interprets the colour
    // age.
    if (version != 1 && version != kSnapshotVersion)
        return false;
    const uint32_t n = get32(buf + kSnapInputCount);
    const uint32_t m = get32(buf + kSnapOutputSize);
    // A read position past the output size would make output_size - output_pos wrap to a huge
    // remainder, and the port would then read beyond the buffer.
    if (n > kSnapshotMaxInput || m > kSnapshotMaxOutput || get32(buf + kSnapOutputPos) > m)
        return false;
    // Summed in 64 bits and compared with less-than, so a longer buffer with trailing bytes
    // passes.
    if (uint64_t(len) < uint64_t(kSnapshotFixed) + 2ull * n + m)
        return false;
    const uint8_t *flags = buf + kSnapFlags;
    // Flags 2 and 3 are the depth and the current block, which have ranges of their own below; the
    // other six must be 0 or 1.
    for (int i = 0; i < 8; ++i)
        if (i != 2 && i != 3 && flags[i] > 1)
            return false;
    if (flags[2] > 3 || flags[3] > 7)
        return false;
    const uint32_t command = get32(buf + kSnapCommand);
    const uint32_t expected = get32(buf + kSnapExpected);
    // A two-table upload (0x40000001) expects 64 halfwords, so 0 to 63 stored ones pass and 64
    // does not: a full command would already have run.
    if (flags[4])
        return expected != 0 && expected == parameter_halfwords(command) && n < expected;
    return n == 0;
}

} // namespace

// ---- Start-up ----

void mdec_init()
{
    // The state starts zeroed, so the first call frees null pointers. A later call must release
    // the buffers before the assignment below forgets them.
    std::free(mdec.input);
    std::free(mdec.output);
    mdec = MdecState{};
    st = MdecStatics{};
    std::memset(mdec_trace, 0, sizeof mdec_trace);
    mdec_last_color_decode_cycle.store(kNoColourDecode, std::memory_order_relaxed);
    // Ones rather than zeros, because mdec_rle_block treats a zero quantiser as a separate case
    // that skips scaling.
    std::memset(mdec.quant_luma, 1, sizeof mdec.quant_luma);
    std::memset(mdec.quant_chroma, 1, sizeof mdec.quant_chroma);
    mdec_kernels_select(mdec_sse2_kernels());
    mdec.output_depth = 3;
    mdec.current_block = 4;
}

// ---- Registers ----

uint32_t mdec_read(uint32_t addr)
{
    if (is_data_register(addr))
        return mdec_dma_read_word();
    // last_status holds what the guest last read, not the present state; it is kept for the debug
    // view and the snapshot.
    mdec.last_status = status_word();
    return mdec.last_status;
}

void mdec_write(uint32_t addr, uint32_t value)
{
    if (is_data_register(addr))
        write_data(value);
    else
        write_control(value);
}

void mdec_write_masked(uint32_t addr, uint32_t value, uint32_t lane)
{
    if (is_data_register(addr)) {
        // A narrow write still counts as one whole word, with zeros outside the lane. As a
        // parameter, 0x1234 in the low lane stores the two halfwords 0x1234 and 0.
        write_data(value & lane);
        return;
    }
    // Bytes outside the lane keep the DMA enables; reset is only what the written bytes say.
    const uint32_t enables = uint32_t(mdec.enable_dma_in) << 30 | uint32_t(mdec.enable_dma_out) << 29;
    // With DMA-in enabled, writing 0x12 to the lowest byte gives 0x40000012: the enable survives
    // and no reset happens. Bit 31 is not merged in, so it counts only when the lane covers it.
    write_control((enables & ~lane) | (value & lane));
}

// ---- DMA ----

int mdec_dma_write_ready() { return write_ready() ? 1 : 0; }

int mdec_dma_read_ready() { return output_pending() ? 1 : 0; }

void mdec_dma_write_word(uint32_t word) { write_data(word); }

uint32_t mdec_dma_write_words(const uint32_t *words, uint32_t count)
{
    if (!words)
        return 0;
    uint32_t used = 0;
    while (used < count) {
        // The second condition also guarantees that missing is at least 1 below; at 0 the loop
        // would take nothing and spin.
        if (output_pending() || (mdec.busy && mdec.input_count >= mdec.expected_halfwords))
            break;
        // A command word goes in alone, because it decides how many parameters follow. One that
        // needs none ends at once, and the next word is again a command.
        if (!mdec.busy) {
            write_data(words[used++]);
            continue;
        }
        const uint32_t missing = mdec.expected_halfwords - mdec.input_count;
        const uint32_t left = count - used;
        // Takes the smaller of what the caller has and what the command lacks, rounded up to
        // words: 5 missing halfwords need 3 words.
        const uint32_t take = left < (missing + 1) / 2 ? left : (missing + 1) / 2;
        for (uint32_t i = 0; i < take; ++i)
            store_parameter(words[used + i]);
        used += take;
        // After a decode that produced output the loop stops and leaves the remaining words to the
        // caller. After a table upload it goes on with the next command.
        if (mdec.input_count >= mdec.expected_halfwords)
            execute_command();
    }
    return used;
}

uint32_t mdec_dma_read_word()
{
    // Noted before the position moves, since reading the last word also leaves nothing pending.
    const bool had_output = output_pending();
    uint32_t word = 0;
    const uint32_t left = mdec.output_size - mdec.output_pos;
    if (left >= 4) {
        word = get32(mdec.output + mdec.output_pos);
        mdec.output_pos += 4;
    } else {
        // A tail of 1 to 3 bytes fills the low end of the word and the rest stays 0.
        for (uint32_t i = 0; i < left; ++i)
            word |= uint32_t(mdec.output[mdec.output_pos + i]) << (8 * i);
        mdec.output_pos += left;
    }
    mdec.dma_out_words++;
    if (!had_output) {
        // Only the first underflow since the counter was last cleared is recorded as such; a
        // decode command clears it.
        if (mdec.dma_read_underflows++ == 0)
            record(kEvReadUnderflow, mdec.dma_out_words);
    }
    // The event is recorded first so that it carries the full size of the output just consumed.
    if (!output_pending()) {
        record(kEvOutputDrained, mdec.output_size);
        mdec.output_size = 0;
        mdec.output_pos = 0;
    }
    return word;
}

uint32_t mdec_dma_read_words(uint32_t *dest, uint32_t count)
{
    if (!dest)
        return 0;
    // Words that leave output behind move in one run; the last goes through the single-word read,
    // which records the drain.
    const uint32_t left = mdec.output_size - mdec.output_pos;
    // Leaves at least one byte for the single-word read: 768 bytes give a run of 191 words, 5
    // bytes give 1. The test for zero keeps left - 1 from wrapping.
    uint32_t n = left ? (left - 1) / 4 : 0;
    n = n < count ? n : count;
    for (uint32_t i = 0; i < n; ++i)
        dest[i] = get32(mdec.output + mdec.output_pos + 4 * i);
    mdec.output_pos += 4 * n;
    mdec.dma_out_words += n;
    // Stops at the end of the output, so a bulk read comes back short instead of counting
    // underflows.
    while (n < count && output_pending())
        dest[n++] = mdec_dma_read_word();
    return n;
}

void mdec_debug_dma_in_start(uint32_t, uint32_t words) { record(kEvDmaInStart, words); }

void mdec_debug_dma_in_end(uint32_t, uint32_t words)
{
    // Grows across commands until a reset, while a decode command restarts dma_out_words.
    mdec.dma_in_words += words;
    record(kEvDmaInEnd, words);
}

void mdec_debug_dma_out_start(uint32_t, uint32_t words) { record(kEvDmaOutStart, words); }

void mdec_debug_dma_out_end(uint32_t, uint32_t words) { record(kEvDmaOutEnd, words); }

// ---- Activity ----

uint32_t mdec_get_decode_count() { return g_mdec_decode_count; }

uint64_t mdec_color_decode_count() { return st.color_decode_total; }

int64_t mdec_color_age_cycles()
{
    const uint64_t stamp = mdec_last_color_decode_cycle.load(std::memory_order_relaxed);
    const uint64_t now = cycle_now();
    // With the clock behind the stamp the unsigned difference would wrap to an enormous age.
    if (stamp == kNoColourDecode || now < stamp)
        return -1;
    return int64_t(now - stamp);
}

bool mdec_recently_active(uint32_t n)
{
    const uint64_t stamp = mdec_last_color_decode_cycle.load(std::memory_order_relaxed);
    const uint64_t now = cycle_now();
    if (stamp == kNoColourDecode || now < stamp)
        return false;
    // The limit is inclusive and computed in 64 bits: n = 10 allows 3,386,880 + 169,344 =
    // 3,556,224 cycles.
    return now - stamp <= uint64_t(n) * kCyclesPerHundredth + kCyclesPerHundredth / 2;
}

// ---- Debug server ----

void mdec_debug_get_state(MdecDebugState *out)
{
    if (!out)
        return;
    *out = {mdec.command,        mdec.expected_halfwords, mdec.input_count,        mdec.output_size,
            mdec.output_pos,     mdec.output_depth,       mdec.output_signed,      mdec.output_bit15,
            mdec.busy,           mdec.input_full,         mdec.enable_dma_in,      mdec.enable_dma_out,
            mdec.last_status,    mdec.decode_macroblocks, mdec.decode_blocks,      mdec.decode_stop_reason,
            mdec.decode_input_pos, mdec.decode_input_end, mdec.dma_in_words,       mdec.dma_out_words,
            mdec.dma_read_underflows};
}

uint64_t mdec_debug_get_event_total() { return st.trace_seq; }

uint32_t mdec_debug_copy_events(uint64_t seq_lo, uint64_t seq_hi, MdecTraceEvent *out, uint32_t max)
{
    if (!out || max == 0)
        return 0;
    const uint64_t total = st.trace_seq;
    // After 5000 events the ring holds numbers 904 to 4999, so a request from 0 starts at 904. If
    // the clamped range is empty, the loop copies nothing.
    const uint64_t oldest = total > kMdecTraceSize ? total - kMdecTraceSize : 0;
    const uint64_t from = seq_lo > oldest ? seq_lo : oldest;
    const uint64_t to = seq_hi < total ? seq_hi : total;
    uint32_t n = 0;
    for (uint64_t s = from; s < to && n < max; ++s)
        out[n++] = mdec_trace[s % kMdecTraceSize];
    return n;
}

void mdec_debug_clear()
{
    std::memset(mdec_trace, 0, sizeof mdec_trace);
    st.trace_seq = 0;
    st.trace_head = 0;
}

// ---- Snapshot ----

uint32_t mdec_snapshot_bytes()
{
    const uint64_t n = uint64_t(kSnapshotFixed) + 2ull * mdec.input_count + mdec.output_size;
    return n > 0xFFFFFFFFu ? 0 : uint32_t(n);
}

// The size follows input_count and output_size, so buf must have been sized with no register
// access or DMA in between.
void mdec_snapshot_write(uint8_t *buf)
{
    const uint32_t size = mdec_snapshot_bytes();
    if (!buf || size == 0)
        return;
    std::memset(buf, 0, kSnapshotFixed);
    put32(buf + kSnapVersion, kSnapshotVersion);
    put32(buf + kSnapCommand, mdec.command);
    put32(buf + kSnapExpected, mdec.expected_halfwords);
    put32(buf + kSnapLastStatus, mdec.last_status);
    for (int i = 0; i < 8; ++i)
        put32(buf + kSnapStats + 4 * i, *stat_fields(mdec, i));
    put32(buf + kSnapOutputPos, mdec.output_pos);
    const uint8_t flags[8] = {mdec.output_bit15, mdec.output_signed, mdec.output_depth, mdec.current_block,
                              mdec.busy,         mdec.input_full,    mdec.enable_dma_in, mdec.enable_dma_out};
    std::memcpy(buf + kSnapFlags, flags, sizeof flags);
    std::memcpy(buf + kSnapQuantLuma, mdec.quant_luma, 64);
    std::memcpy(buf + kSnapQuantChroma, mdec.quant_chroma, 64);
    for (int i = 0; i < 64; ++i) {
        buf[kSnapScale + 2 * i] = uint8_t(mdec.scale[i]);
        buf[kSnapScale + 2 * i + 1] = uint8_t(uint16_t(mdec.scale[i]) >> 8);
    }
    put32(buf + kSnapInputCount, mdec.input_count);
    put32(buf + kSnapOutputSize, mdec.output_size);
    const int64_t age = mdec_color_age_cycles();
    // Stored as an age rather than a stamp, so it can be applied to whatever the clock reads on
    // restore; all ones means there was no colour decode.
    put64(buf + kSnapColourAge, age < 0 ? ~0ull : uint64_t(age));
    uint8_t *p = buf + kSnapshotFixed;
    for (uint32_t i = 0; i < mdec.input_count; ++i) {
        *p++ = uint8_t(mdec.input[i]);
        *p++ = uint8_t(mdec.input[i] >> 8);
    }
    // Bytes already read are saved too, which keeps output_pos valid. The output pointer may still
    // be null when the size is 0.
    if (mdec.output_size)
        std::memcpy(p, mdec.output, mdec.output_size);
}

bool mdec_snapshot_validate(const uint8_t *buf, uint32_t len) { return snapshot_ok(buf, len); }

bool mdec_snapshot_read(const uint8_t *buf, uint32_t len)
{
    if (!snapshot_ok(buf, len))
        return false;
    const uint32_t n = get32(buf + kSnapInputCount);
    const uint32_t m = get32(buf + kSnapOutputSize);
    const uint8_t busy = buf[kSnapFlags + 4];
    const uint32_t expected = get32(buf + kSnapExpected);
    // Buffers first: growing them changes nothing the guest can see, so a failure refuses whole.
    const uint32_t input_need = busy ? expected : (n ? n : 1);
    // A busy record needs room for the parameters still to come: with 10 stored of 64 expected,
    // the buffer must hold 64, because store_parameter does not grow it. The minimum of 1 makes
    // sure both buffers exist.
    if (!mdec_grow_input(mdec, input_need) || !mdec_grow_output(mdec, m ? m : 1))
        return false;

    mdec.command = get32(buf + kSnapCommand);
    mdec.expected_halfwords = expected;
    mdec.last_status = get32(buf + kSnapLastStatus);
    for (int i = 0; i < 8; ++i)
        *stat_fields(mdec, i) = get32(buf + kSnapStats + 4 * i);
    mdec.output_pos = get32(buf + kSnapOutputPos);
    const uint8_t *flags = buf + kSnapFlags;
    mdec.output_bit15 = flags[0];
    mdec.output_signed = flags[1];
    mdec.output_depth = flags[2];
    mdec.current_block = flags[3];
    mdec.busy = flags[4];
    mdec.input_full = flags[5];
    mdec.enable_dma_in = flags[6];
    mdec.enable_dma_out = flags[7];
    std::memcpy(mdec.quant_luma, buf + kSnapQuantLuma, 64);
    std::memcpy(mdec.quant_chroma, buf + kSnapQuantChroma, 64);
    for (int i = 0; i < 64; ++i)
        mdec.scale[i] = int16_t(uint16_t(buf[kSnapScale + 2 * i] | buf[kSnapScale + 2 * i + 1] << 8));
    mdec.input_count = n;
    mdec.output_size = m;
    const uint8_t *p = buf + kSnapshotFixed;
    for (uint32_t i = 0; i < n; ++i, p += 2)
        mdec.input[i] = uint16_t(p[0] | p[1] << 8);
    if (m)
        std::memcpy(mdec.output, p, m);

    const uint64_t age = get64(buf + kSnapColourAge);
    const uint64_t now = cycle_now();
    // In version 1 an age of exactly 1000 also means none. An age beyond the present clock would
    // wrap into a stamp in the future. The clock must therefore hold its final value before this
    // call, as the stamp is now - age.
    const bool none = age == ~0ull || (get32(buf + kSnapVersion) == 1 && age == 1000) || age > now;
    mdec_last_color_decode_cycle.store(none ? kNoColourDecode : now - age, std::memory_order_relaxed);
    return true;
}

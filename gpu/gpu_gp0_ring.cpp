// gpu_gp0_ring: the GP0 debug ring (2^20 recent commands, 104 MiB, recorded only while armed,
// freezable) with the guessed call chain of VRAM copies, the packet-source latch, and the per-opcode
// counter read. Main thread only; nothing the GPU draws depends on it.
#include <cstdlib>
#include <cstring>

#include "debug/debug_server.h"
#include "geometry/widescreen.h"
#include "gpu/gpu_state.h"
#include "runtime/core/memory.h"

namespace {

// Must stay a power of two, since kRingMask wraps the indices with a plain AND.
constexpr uint32_t kRingEntries = 1u << 20;
constexpr uint32_t kRingMask = kRingEntries - 1;

struct RingState {
    Gp0RingEntry *ring = nullptr; // 2^20 entries, null while unarmed
    uint32_t head = 0;            // index of the next record
    uint64_t seq = 0;             // records ever written
    int32_t frozen = 0;           // recording stopped, contents kept
    uint32_t last_copy_sp = 0;    // guest sp at the most recent recorded copy
};

RingState s;

// A candidate must be word-aligned and lie from 0x80010000 up to, but not including, 0x80120000.
bool is_call_return(uint32_t v)
{
    return (v & 3) == 0 && v >= 0x80010000u && v < 0x80120000u;
}

// MIPS calls return past their delay slot, so the call sits 8 bytes before the return address.
// Opcode 3 is jal; opcode 0 with function 9 is jalr.
bool follows_call(uint32_t v)
{
    const uint32_t insn = psx_read_word((v - 8) & g_psx_ram_mask);
    const uint32_t top = insn >> 26;
    return top == 3 || (top == 0 && (insn & 0x3F) == 9);
}

// Return-address candidates on the guest stack: values after a jal/jalr first, else any in range.
void scan_call_chain(Gp0RingEntry &e, uint32_t sp)
{
    // The looser second pass runs only when the strict one found nothing. Each pass reads up to
    // 256 stack words (1 KiB) and stops at six hits.
    for (int pass = 0; pass < 2; pass++) {
        int found = 0;
        for (uint32_t i = 0; i < 256 && found < 6; i++) {
            const uint32_t addr = ((sp & g_psx_ram_mask & ~3u) + 4 * i) & g_psx_ram_mask;
            const uint32_t v = psx_read_word(addr);
            if (!is_call_return(v) || (pass == 0 && !follows_call(v)))
                continue;
            e.call_chain[found++] = v;
        }
        if (found)
            return;
    }
}

} // namespace

void gp0_ring_record(const uint32_t *words, int32_t count)
{
    if (!s.ring || s.frozen)
        return;
    Gp0RingEntry &e = s.ring[s.head];
    // word_count is one byte, hence the cap at 255. The opcode is read from words[0] whatever the
    // count, so the caller must pass at least one word.
    const int32_t n = count < 0 ? 1 : count > 255 ? 255 : count;
    e.frame = s_frame_count;
    e.seq = uint32_t(s.seq);
    e.source = g_gpu.gp0_cmd_source_addr;
    e.last_store_pc = g_debug_last_store_pc;
    e.current_function = g_debug_current_func_addr;
    e.return_address = debug_guest_ra();
    e.opcode = uint8_t(words[0] >> 24);
    e.word_count = uint8_t(n);
    e.ot_rank = uint16_t(gpu_ws_linked_list_rank());
    // Slots are reused after a wrap, so unused places are zeroed. A longer command keeps its first
    // 12 words, while word_count still tells its length.
    const int32_t kept = n < 12 ? n : 12;
    for (int32_t i = 0; i < 12; i++)
        e.words[i] = i < kept ? words[i] : 0;
    std::memset(e.call_chain, 0, sizeof e.call_chain);
    e.copy_sp = 0;
    if (e.opcode == 0x80 && memory_get_ram_ptr()) {
        s.last_copy_sp = debug_guest_sp();
        // Skips the scan when the stack pointer has any of these bits set, as a scratchpad address
        // does. The pointer itself is recorded either way.
        if ((s.last_copy_sp & 0x1F800000u) == 0)
            scan_call_chain(e, s.last_copy_sp);
        e.copy_sp = s.last_copy_sp;
    }
    s.head = (s.head + 1) & kRingMask;
    s.seq++;
}

// Applies to commands started from now on; start_command copies it when their first word arrives.
void gpu_set_gp0_source(uint32_t source) { g_gpu.gp0_next_source_addr = source; }

// Arming twice keeps the existing buffer and its records. Returns false when the allocation fails,
// and recording then stays off.
bool gpu_gp0_ring_arm()
{
    if (!s.ring)
        s.ring = static_cast<Gp0RingEntry *>(std::calloc(kRingEntries, sizeof(Gp0RingEntry)));
    return s.ring != nullptr;
}

uint64_t gpu_gp0_ring_bytes() { return s.ring ? uint64_t(kRingEntries) * sizeof(Gp0RingEntry) : 0; }

// The frozen flag is kept, so a ring armed again while frozen still records nothing.
void gpu_gp0_ring_disarm()
{
    std::free(s.ring);
    s.ring = nullptr;
    s.head = 0;
    s.seq = 0;
}

void gpu_gp0_ring_set_frozen(int32_t frozen) { s.frozen = frozen != 0; }

uint64_t gpu_gp0_ring_total() { return s.seq; }

uint32_t gpu_gp0_ring_capacity() { return kRingEntries; }

uint32_t gpu_gp0_ring_max_words() { return 12; }

// Copies matching records from oldest to newest and stops at max, so the newest are lost when out
// is too small.
int32_t gpu_gp0_ring_dump_frame(int32_t frame, Gp0RingEntry *out, int32_t max)
{
    if (!s.ring || max <= 0 || s.seq == 0)
        return 0;
    const uint32_t n = s.seq < kRingEntries ? uint32_t(s.seq) : kRingEntries;
    // After a wrap the oldest record is the one to be overwritten next: after 2^20 + 5 records,
    // head and start are both 5.
    const uint32_t start = s.seq < kRingEntries ? 0 : s.head;
    int32_t copied = 0;
    for (uint32_t i = 0; i < n && copied < max; i++) {
        const Gp0RingEntry &e = s.ring[(start + i) & kRingMask];
        if (e.frame == uint32_t(frame))
            out[copied++] = e;
    }
    return copied;
}

void gpu_gp0_ring_frame_span(int32_t *first, int32_t *last)
{
    // Null outputs are allowed; the others read 0 when nothing has been recorded.
    if (first)
        *first = 0;
    if (last)
        *last = 0;
    if (!s.ring || s.seq == 0)
        return;
    const uint32_t n = s.seq < kRingEntries ? uint32_t(s.seq) : kRingEntries;
    const uint32_t start = s.seq < kRingEntries ? 0 : s.head;
    if (first)
        *first = int32_t(s.ring[start].frame);
    if (last)
        *last = int32_t(s.ring[(start + n - 1) & kRingMask].frame);
}

uint32_t gpu_get_opcode_count(uint32_t opcode) { return g_gpu.gp0_opcode_count[opcode & 0xFF]; }

// memory: address decode, hooks and write notes of the guest bus, the I/O routing table, the BIOS
// load and the guest TTY. The RAM case is decided first in every routine; hooks cost one flag test
// when off. Main thread only.
#include "runtime/core/memory.h"
#include "runtime/core/machine_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

#include "runtime/core/bios_backend.h"
#include "runtime/core/cycle_freeze.h"
#include "runtime/core/cycles.h"
#include "runtime/core/datashard.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/dirty_ram_dispatch.h"
#include "runtime/core/dma.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/fntrace.h"
#include "runtime/core/icache.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/kernel_bless.h"
#include "runtime/core/ls_shadow.h"
#include "runtime/core/mod_memory.h"
#include "runtime/core/overlay_watch.h"
#include "runtime/core/timers.h"

namespace {

// Size of the RAM backing array and also the upper bound of the physical window decoded as RAM. In
// 2 MB mode the mask folds that window into mirrors: 0x200010 & 0x1FFFFF = 0x10.
constexpr uint32_t kRamBuffer = 0x800000;
constexpr uint32_t kRam2M = 0x200000;
// Must stay a power of two, since isolated stores wrap offsets with size - 1. The BIOS size and
// the TTY ring size are masked the same way.
constexpr uint32_t kScratchSize = 0x400;
constexpr uint32_t kBiosSize = 0x80000;
constexpr uint32_t kModMemorySize = 0x100000;
constexpr uint32_t kModGpuDmaSize = 0x800000;
constexpr uint32_t kTtyRing = 0x10000;
constexpr uint32_t kTtyLine = 256;
// CRC-32 of the SCPH-1001 console BIOS; its relocated kernel code gets the store drops below.
constexpr uint32_t kScph1001Crc32 = 0x37157331;

// Page alignment matters: ram_clear hands this address to madvise, which rejects an unaligned
// start.
alignas(4096) uint8_t s_ram[kRamBuffer];
alignas(64) uint8_t s_scratchpad[kScratchSize];
alignas(64) uint8_t s_bios_rom[kBiosSize];
alignas(64) uint8_t s_mod_memory[kModMemorySize];
alignas(64) uint8_t s_mod_gpu_dma_memory[kModGpuDmaSize];

// memory_reset clears only part of this state. The trace rings, the bit 7 counters, the TTY and
// the cached environment switch survive it.
struct MemoryState {
    uint32_t mem_ctrl[16] = {};          // memory-control block 0x1F801000-0x1F80103F
    uint32_t ram_size_reg = 0;           // 0x1F801060; does not resize RAM
    uint32_t cache_ctrl = 0;             // 0xFFFE0130
    uint32_t *sr = nullptr;              // guest COP0 SR (bit 16 isolates the cache)
    uint32_t bios_checksum = 0;          // wrapping sum of the ROM's words
    int32_t ram_8mb_requested = 0;       // 8 MB mode for the next memory_init
    int32_t ls_in_progress = 0;          // a shadowed access is running (device reads are not recorded)
    int32_t card_evcb_protect = -1;      // PSX_BRAX_CARD_EVCB_PROTECT; -1 = not read yet
    ImaskTraceRecord *imask_trace = nullptr; // ring allocated on first write
    uint32_t imask_trace_idx = 0;        // next slot
    uint32_t imask_trace_count = 0;      // writes ever traced
    uint32_t imask_bit7_set_count = 0;
    uint32_t imask_bit7_clear_count = 0;
    D44Record d44_ring[kD44RingSize] = {};
    uint64_t d44_seq = 0;
    uint8_t *tty_ring = nullptr;         // 64 KiB ring allocated on first character
    uint64_t tty_total = 0;              // characters ever written
    char tty_line[kTtyLine + 1] = {};    // line being assembled
    uint32_t tty_line_len = 0;
};

MemoryState s;

// ---- little-endian host access ----
inline uint32_t ld32(const uint8_t *p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
inline uint32_t ld16(const uint8_t *p) { uint16_t v; std::memcpy(&v, p, 2); return v; }
inline void st32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void st16(uint8_t *p, uint32_t v) { uint16_t h = uint16_t(v); std::memcpy(p, &h, 2); }

// The width is a compile-time constant, so the branches vanish and narrow values come back
// zero-extended to 32 bits.
template <unsigned W> inline uint32_t ld(const uint8_t *p)
{
    if constexpr (W == 4)
        return ld32(p);
    else if constexpr (W == 2)
        return ld16(p);
    else
        return *p;
}

template <unsigned W> inline void st(uint8_t *p, uint32_t v)
{
    if constexpr (W == 4)
        st32(p, v);
    else if constexpr (W == 2)
        st16(p, v);
    else
        *p = uint8_t(v);
}

template <unsigned W> constexpr uint32_t width_mask() { return W == 4 ? 0xFFFFFFFFu : (W == 2 ? 0xFFFFu : 0xFFu); }
// Clears the low address bits for the width: a word gives 0xFFFFFFFC, a halfword 0xFFFFFFFE, and a
// byte leaves the address alone.
template <unsigned W> constexpr uint32_t align_mask() { return ~(W - 1u); }

inline uint32_t ram_word(uint32_t phys) { return ld32(s_ram + ((phys & g_psx_ram_mask) & ~3u)); }
// The mask wraps the offset into the ROM and aligns it to a word in one step, as 0x80000 - 4 =
// 0x7FFFC.
inline uint32_t rom_word(uint32_t off) { return ld32(s_bios_rom + (off & (kBiosSize - 4))); }

bool scph1001_active() { return psx_bios_image.crc32 == kScph1001Crc32; }

// ---- reads ----

uint32_t mmio_read(uint32_t phys, unsigned w)
{
    if (w == 4)
        return mmio_read32(phys);
    if (w == 2)
        return mmio_read16(phys);
    return mmio_read8(phys);
}

// Everything past main RAM, for a width-aligned physical address at or above 0x800000.
template <unsigned W> uint32_t read_other(uint32_t phys)
{
    // The caller has ruled out addresses below 0x800000, so the subtraction cannot wrap. The last
    // byte must fit too: with 0x10 bytes in use, a word at 0x80000C is accepted (0xC + 4 = 0x10)
    // and one at 0x800010 is not. The size test keeps an oversized count from reaching past the
    // array.
    if (phys <= 0xFFFFFF && mod_gpu_dma_memory_used <= kModGpuDmaSize &&
        phys - 0x800000 + W <= mod_gpu_dma_memory_used)
        return ld<W>(s_mod_gpu_dma_memory + (phys - 0x800000));
    // Mod memory is laid over the start of expansion region 1. With mod_memory_used at zero no
    // access fits, and the region reads as all ones.
    if (phys >= 0x1F000000) {
        uint32_t off = phys - 0x1F000000;
        if (off + W <= mod_memory_used)
            return ld<W>(s_mod_memory + off);
        if (phys < 0x1F800000)
            return width_mask<W>(); // expansion region 1 floats high
    }
    // Checking the start address is enough: an aligned access that begins inside the 1 KiB cannot
    // cross its end.
    if (phys >= 0x1F800000 && phys < 0x1F800000 + kScratchSize)
        return ld<W>(s_scratchpad + (phys - 0x1F800000));
    if (phys >= 0x1F801000 && phys <= 0x1F803FFF)
        return mmio_read(phys, W);
    if (phys >= 0x1FC00000 && phys < 0x1FC00000 + kBiosSize)
        return ld<W>(s_bios_rom + (phys - 0x1FC00000));
    // Unmapped physical addresses read as zero here without touching the open-bus counter, which
    // covers only the I/O range.
    return 0;
}

// Decodes and reads without the recording or replay hooks. The order is alignment, the kseg2
// check, RAM, then read_other.
template <unsigned W> inline uint32_t raw_read(uint32_t addr)
{
    // Misaligned addresses are rounded down, not trapped: a word read at 0x80000003 returns the
    // word at 0x80000000.
    addr &= align_mask<W>();
    // This must precede the segment mask, which would fold 0xFFFE0130 into 0x1FFE0130 and lose the
    // cache-control register.
    if (addr >= 0xC0000000u) [[unlikely]] {
        if (W == 4 && addr == 0xFFFE0130u)
            return s.cache_ctrl;
        g_kseg2_ignored_reads++;
        return 0;
    }
    // Drops the segment bits, so 0x00010000, 0x80010000 and 0xA0010000 reach the same physical
    // 0x10000.
    uint32_t phys = addr & 0x1FFFFFFFu;
    if (phys < kRamBuffer) [[likely]] {
        phys &= g_psx_ram_mask;
        uint32_t v = ld<W>(s_ram + phys);
        if (W == 4 && g_ram_read_watch_active) [[unlikely]]
            g_machine.debug.trace_ram_read_watch(phys, v);
        return v;
    }
    return read_other<W>(phys);
}

// Entered only when shadowing or recording is on. Mode 2 takes the value from the hook, while mode
// 1 does the real read first and then hands the value to the hook.
template <unsigned W> uint32_t hooked_read_slow(uint32_t addr)
{
    if (g_ls_mode == 2)
        return ls_read_hook(addr, W, 0);
    // Byte reads are inputs of a recorded call too.
    if (g_ds_recording && g_dma_exec_depth == 0 && !psx_get_in_exception())
        ds_note_read(addr, W);
    // Shadowing skips nested accesses, suppressed sections and DMA; those fall through to the
    // plain read below.
    if (g_ls_mode == 1 && !s.ls_in_progress && !g_ls_suppress_record && g_dma_exec_depth <= 0) {
        // The flag covers the whole read: a device handler that reads guest memory through the
        // hooked functions meanwhile finds it set and is not recorded as a separate access.
        s.ls_in_progress = 1;
        uint32_t v = raw_read<W>(addr);
        s.ls_in_progress = 0;
        // Exception code still gets its value, but its reads stay out of the record.
        if (!psx_get_in_exception())
            ls_read_hook(addr, W, v);
        return v;
    }
    return raw_read<W>(addr);
}

// ORing both switches keeps the usual case down to a single test before the raw read.
template <unsigned W> inline uint32_t hooked_read(uint32_t addr)
{
    if ((g_ls_mode | g_ds_recording) != 0) [[unlikely]]
        return hooked_read_slow<W>(addr);
    return raw_read<W>(addr);
}

// ---- stores ----

void d44_note(uint32_t old_value, uint32_t new_value)
{
    // The mask needs kD44RingSize to be a power of two. Once the ring is full, each new record
    // overwrites the oldest one.
    D44Record &r = s.d44_ring[s.d44_seq & (kD44RingSize - 1)];
    r.seq = s.d44_seq++;
    r.new_value = new_value;
    r.old_value = old_value;
    r.store_pc = g_debug_last_store_pc;
    r.dma_depth = g_dma_exec_depth;
    r.dma_ch = uint32_t(g_dma_cur_ch);
    r.dma_madr = g_dma_cur_madr;
    r.dma_bcr = g_dma_cur_bcr;
    r.frame = s_frame_count;
}

bool card_evcb_protect_on()
{
    // The environment is read once and cached. Only the first character counts, so "1" and "10"
    // both enable it, while an unset variable disables it.
    if (s.card_evcb_protect < 0) {
        const char *v = std::getenv("PSX_BRAX_CARD_EVCB_PROTECT");
        s.card_evcb_protect = (v && v[0] == '1') ? 1 : 0;
    }
    return s.card_evcb_protect == 1;
}

// SCPH-1001's relocated kernel code clobbers low RAM after the game has started; those stores are
// dropped when the storing code is confirmed to be that BIOS's copy.
bool scph1001_store_dropped(uint32_t phys, uint32_t pc)
{
    // Covers the first 16 bytes of RAM. The word at the storing pc is compared with its ROM
    // source, 0xF00 + 0xFB00 = 0x10A00, so the rule lapses once other code occupies that address.
    if (pc == 0x00000F00u)
        return phys <= 0xF && scph1001_active() && ram_word(0xF00) == rom_word(0x10A00);
    // The remaining rules protect physical address 0 alone.
    if (phys != 0)
        return false;
    switch (pc) {
    // In these four cases the ROM offset is the RAM offset minus 0x18000, for example 0x56EB4 -
    // 0x18000 = 0x3EEB4. The comparison proves that the BIOS's instruction is still at that
    // address.
    case 0x80056EB4u: return scph1001_active() && ram_word(0x56EB4) == rom_word(0x3EEB4);
    case 0x800585E4u: return scph1001_active() && ram_word(0x585E4) == rom_word(0x405E4);
    case 0x80058788u: return scph1001_active() && ram_word(0x58788) == rom_word(0x40788);
    case 0x80059C50u: return scph1001_active() && ram_word(0x59C50) == rom_word(0x41C50);
    // These six are matched on the storing pc alone, without comparing code words.
    case 0x80012434u:
    case 0x800125ACu:
    case 0xBFC04E90u:
    case 0xBFC04EF0u:
    case 0xBFC05164u:
    case 0xBFC0D634u:
        return true;
    default:
        return false;
    }
}

// The store would mark an armed memory-card event as delivered.
bool card_event_store_dropped(uint32_t phys)
{
    if (!card_evcb_protect_on() || !scph1001_active())
        return false;
    // The range keeps both neighbours read below inside the RAM window: phys - 4 does not go under
    // zero, and 0x7FFFF7 + 8 = 0x7FFFFF. The code comparison uses the same 0xFB00 distance as the
    // rule for pc 0xF00: 0x1CE4 + 0xFB00 = 0x117E4.
    if (phys < 4 || phys > 0x7FFFF7 || ram_word(0x1CE4) != rom_word(0x117E4))
        return false;
    // Identifies the target by content, not by address: the word about to be overwritten and the
    // words 4 bytes before and 8 bytes after it must hold these exact values.
    if (ram_word(phys) != 0x4000 || ram_word(phys - 4) != 0xF0000011u || ram_word(phys + 8) != 0x2000)
        return false;
    const uint32_t cls = ram_word(phys + 4);
    return cls == 0x4 || cls == 0x100 || cls == 0x200 || cls == 0x2000 || cls == 0x8000;
}

// Decides whether a word store is swallowed. raw_write calls it only after a cheap filter on
// address, value and pc, so a new rule here takes effect only if that filter lets the store
// through.
[[gnu::noinline]] bool word_store_dropped(uint32_t phys, uint32_t value)
{
    // Until the game has started nothing is dropped, so the kernel can set up low RAM during boot.
    if (!fntrace_is_game_started())
        return false;
    const uint32_t pc = g_debug_last_store_pc;
    if (scph1001_store_dropped(phys, pc))
        return true;
    return pc == 0x00001CE4u && value == 0x2000 && phys < kRamBuffer && card_event_store_dropped(phys);
}

// Handles a CPU store made while SR bit 16 isolates the cache. The store goes to the
// instruction-cache model and, depending on the cache-control register, also to the scratchpad,
// but not to RAM or devices.
template <unsigned W> [[gnu::noinline]] void isolated_store(uint32_t addr, uint32_t value)
{
    // In recording mode the current call is flagged as unreplayable, because this store bypasses
    // ls_write_hook's normal memory effect.
    if (g_ls_mode == 1)
        ls_shadow_record_unreplayable();
    psx_icache_isc_store(s.cache_ctrl, addr, value);
    // Only bit 7 set with bit 0 clear lets the store continue to the scratchpad: 0x80 passes,
    // while 0x81 and 0x00 stop here.
    if ((s.cache_ctrl & 0x81u) != 0x80u)
        return;
    // Any address maps into the 1 KiB by its low ten bits, so 0x80000404 lands at offset 4.
    uint32_t off = addr & (kScratchSize - 1);
    uint32_t old = 0;
    // The old value is gathered in little-endian order before the loop below overwrites it, since
    // the debug check reports both.
    for (unsigned i = 0; i < W; ++i)
        old |= uint32_t(s_scratchpad[(off + i) & (kScratchSize - 1)]) << (8 * i);
    if (g_psx_store_observers & kPsxStoreObserveDebug)
        g_machine.debug.trace_write_check(0x1F800000u | off, old, value, W);
    for (unsigned i = 0; i < W; ++i)
        s_scratchpad[(off + i) & (kScratchSize - 1)] = uint8_t(value >> (8 * i));
}

// The armed store observers, out of the hot path.
template <unsigned W> [[gnu::noinline]] void observe_ram_store(uint32_t phys, uint32_t old, uint32_t value)
{
    // The flags are read once, so an observer that changes them does not affect the rest of this
    // store.
    const uint32_t on = g_psx_store_observers;
    if (on & kPsxStoreObserveDebug)
        g_machine.debug.trace_write_check(phys, old, value, W);
    if (on & kPsxStoreObserveParity) {
        // A store made by DMA is charged to the instruction that started the transfer, if known;
        // otherwise the last CPU store pc is used.
        const uint32_t pc = (g_dma_exec_depth > 0 && g_dma_initiator_pc) ? g_dma_initiator_pc : g_debug_last_store_pc;
        g_machine.snap.parity_trace_note_write(phys, W, pc);
    }
    if (on & kPsxStoreObserveCardData)
        g_machine.debug.card_data_writes_check(phys, value, W);
}

// Single path for stores into the RAM array from raw_write. It expects an address already aligned
// and masked to the active size. Observers and write notes run first and the array changes last,
// so any of them that looks at RAM still sees the old contents.
template <unsigned W> inline void ram_store(uint32_t phys, uint32_t value)
{
    uint8_t *p = s_ram + phys;
    const uint32_t old = ld<W>(p);
    // Only word stores to this address are logged; narrower stores to the same word leave no
    // record.
    if (W == 4 && phys == 0x79D44) [[unlikely]]
        d44_note(old, value);
    if (g_psx_store_observers) [[unlikely]]
        observe_ram_store<W>(phys, old, value);
    // These three notes run for each store that gets here, DMA and host stores included. Skipping
    // them would leave the code-tracking modules unaware that RAM changed.
    dirty_ram_mark_kernel_write(phys);
    text_guard_note_write(phys, value, W);
    overlay_watch_note_write(phys, W);
    // DMA and host stores bypass the CPU path, so the GTE side is told here that whatever it holds
    // for this word is stale.
    if (g_dma_exec_depth > 0 || g_host_store_depth > 0)
        g_machine.gte.pgxp_invalidate_word(phys);
    st<W>(p, value);
}

void mmio_write(uint32_t phys, uint32_t v, unsigned w)
{
    if (w == 4)
        mmio_write32(phys, v);
    else if (w == 2)
        mmio_write16(phys, v);
    else
        mmio_write8(phys, v);
}

// Tests the windows in the same order as read_other, so a value stored in mod memory or the
// scratchpad is read back from the same place.
template <unsigned W> void write_other(uint32_t phys, uint32_t value)
{
    if (phys <= 0xFFFFFF && mod_gpu_dma_memory_used <= kModGpuDmaSize &&
        phys - 0x800000 + W <= mod_gpu_dma_memory_used) {
        st<W>(s_mod_gpu_dma_memory + (phys - 0x800000), value);
        return;
    }
    if (phys >= 0x1F000000) {
        uint32_t off = phys - 0x1F000000;
        if (off + W <= mod_memory_used) {
            st<W>(s_mod_memory + off, value);
            return;
        }
        if (phys < 0x1F800000)
            return; // expansion region 1
    }
    if (phys >= 0x1F800000 && phys < 0x1F800000 + kScratchSize) {
        uint8_t *p = s_scratchpad + (phys - 0x1F800000);
        if (g_psx_store_observers & kPsxStoreObserveDebug)
            g_machine.debug.trace_write_check(phys, ld<W>(p), value, W);
        if (g_dma_exec_depth > 0 || g_host_store_depth > 0)
            g_machine.gte.pgxp_invalidate_word(phys);
        st<W>(p, value);
        return;
    }
    if (phys >= 0x1F801000 && phys <= 0x1F803FFF)
        mmio_write(phys, value, W);
    // Anything else, the BIOS ROM included, is dropped.
}

// Common end of the hooked and raw stores. The order is counting, cache isolation, kseg2, the BIOS
// drop rules, RAM, then the other windows.
template <unsigned W> inline void raw_write(uint32_t addr, uint32_t value)
{
    addr &= align_mask<W>();
    value &= width_mask<W>();
    // Counted before any decision, so isolated, ignored and dropped stores are included.
    g_guest_store_count++;
    if (g_psx_track_last_store) [[unlikely]] {
        if (W == 4) {
            g_guest_last_store_addr = addr;
            g_guest_last_store_val = value;
        } else {
            // A narrow store invalidates the remembered pair. 0xFFFFFFFF cannot equal an aligned
            // word address, so no later comparison matches it by accident.
            g_guest_last_store_addr = 0xFFFFFFFFu;
        }
    }
    // Isolation is a CPU state, hence the exemption for DMA and host stores. The test precedes
    // address decode, so while isolated a CPU store to any address goes to isolated_store. A null
    // SR pointer counts as not isolated.
    if (s.sr && (*s.sr & 0x10000u) && g_dma_exec_depth == 0 && g_host_store_depth == 0) [[unlikely]] {
        isolated_store<W>(addr, value);
        return;
    }
    // Only a full word reaches cache control; other kseg2 stores are counted and discarded.
    if (addr >= 0xC0000000u) [[unlikely]] {
        if (W == 4 && addr == 0xFFFE0130u)
            s.cache_ctrl = value;
        else
            g_kseg2_ignored_writes++;
        return;
    }
    uint32_t phys = addr & 0x1FFFFFFFu;
    // Mirrors are folded before the drop rules, so in 2 MB mode a store to 0x200000 is judged as a
    // store to address 0.
    if (phys < kRamBuffer)
        phys &= g_psx_ram_mask;
    // Keeps ordinary stores away from the out-of-line check. These conditions must cover each case
    // word_store_dropped can accept: the first 16 bytes, or value 0x2000 stored from pc 0x1CE4.
    if (W == 4 && (phys <= 0xF || (value == 0x2000 && g_debug_last_store_pc == 0x00001CE4u)) &&
        word_store_dropped(phys, value)) [[unlikely]]
        return;
    if (phys < kRamBuffer) [[likely]] {
        ram_store<W>(phys, value);
        return;
    }
    write_other<W>(phys, value);
}

// Entry for guest and host stores. A render pass or replay mode diverts the store completely;
// recording adds notes and then performs it.
template <unsigned W> inline void hooked_write(uint32_t addr, uint32_t value)
{
    // Runs before the store is carried out or diverted, so the pending cycles are settled ahead of
    // its effects.
    if (g_overlay_flush_pending_cycles) [[unlikely]]
        g_overlay_flush_pending_cycles();
    value &= width_mask<W>();
    // During a render pass the store goes to render_pass_store and skips raw_write along with the
    // recorders.
    if (g_psx_render_pass_active) [[unlikely]] {
        render_pass_store(addr, value, W);
        return;
    }
    if ((g_ls_mode | g_ds_recording) == 0) [[likely]] {
        raw_write<W>(addr, value);
        return;
    }
    if (g_ls_mode == 2) {
        ls_write_hook(addr, W, value);
        return;
    }
    // DMA stores are noted without an address, CPU stores with address and width, and stores from
    // exception code not at all.
    if (g_ds_recording) {
        if (g_dma_exec_depth > 0)
            ds_note_dma_write();
        else if (!psx_get_in_exception())
            ds_note_write(addr, W);
    }
    if (g_ls_mode == 1 && !s.ls_in_progress && !g_ls_suppress_record && g_dma_exec_depth <= 0) {
        // Unlike the read side, the hook runs before the access, while memory still holds the
        // previous value.
        if (!psx_get_in_exception())
            ls_write_hook(addr, W, value);
        s.ls_in_progress = 1;
        raw_write<W>(addr, value);
        s.ls_in_progress = 0;
        return;
    }
    // Reached when only call recording is on, or when shadowing is suppressed, nested or inside
    // DMA.
    raw_write<W>(addr, value);
}

// ---- I/O routing ----

inline uint32_t shift_of(uint32_t phys) { return (phys & 3u) * 8; }

// Counts the access and yields zero, for register and width combinations that route_read does not
// serve.
uint32_t openbus_read()
{
    g_io_openbus_reads++;
    return 0;
}

void openbus_write() { g_io_openbus_writes++; }

inline bool in(uint32_t a, uint32_t lo, uint32_t hi) { return a >= lo && a <= hi; }

// Read of the I/O register at phys with width w (4, 2, 1); the result is truncated by the caller.
uint32_t route_read(uint32_t phys, unsigned w)
{
    // Bit position of the addressed byte within its word: 0x1F801072 gives 16. Blocks kept as
    // whole words are shifted down by it.
    const uint32_t sh = shift_of(phys);
    if (in(phys, 0x1F801000, 0x1F80103F))
        return s.mem_ctrl[(phys - 0x1F801000) >> 2] >> sh;
    if (in(phys, 0x1F801040, 0x1F80104F))
        return g_machine.sio.read(phys);
    if (in(phys, 0x1F801050, 0x1F80105F))
        return w == 1 ? openbus_read() : g_machine.sio.read(phys);
    if (in(phys, 0x1F801060, 0x1F801063))
        return s.ram_size_reg >> sh;
    if (in(phys, 0x1F801070, 0x1F801073)) {
        // The serial port gets a turn before i_stat is sampled, so an interrupt it raises shows up
        // in this very read. A render pass skips this and leaves the port undisturbed.
        if (!g_psx_render_pass_active)
            g_machine.sio.tick(0);
        return i_stat >> sh;
    }
    if (in(phys, 0x1F801074, 0x1F801077))
        return i_mask >> sh;
    // DMA registers are read as whole words; a halfword at 0x1F8010F6 reads 0x1F8010F4 and shifts
    // right by 16.
    if (in(phys, 0x1F801080, 0x1F8010FF))
        return w == 4 ? dma_read(phys) : dma_read(phys & ~3u) >> sh;
    if (in(phys, 0x1F801100, 0x1F80112F))
        return w == 1 ? openbus_read() : timers_read(phys);
    if (in(phys, 0x1F801800, 0x1F801803))
        return w == 2 ? openbus_read() : g_machine.cdrom.read(phys);
    // The two GPU ports answer word reads only; narrower ones fall through to the open bus.
    if (phys == 0x1F801810 && w == 4)
        return g_machine.gpu.read_gpuread();
    if (phys == 0x1F801814 && w == 4)
        return g_machine.gpu.read_gpustat();
    if (in(phys, 0x1F801820, 0x1F801827)) {
        if (w == 4)
            return (phys == 0x1F801820 || phys == 0x1F801824) ? g_machine.mdec.read(phys) : openbus_read();
        // The mask keeps bit 2 and drops bits 0 and 1, so 0x1F801826 selects the register at
        // 0x1F801824 and the shift picks the half.
        return g_machine.mdec.read(phys & 0x1F801824u) >> sh;
    }
    if (in(phys, 0x1F801C00, 0x1F801FFF))
        return w == 1 ? openbus_read() : g_machine.spu.read(phys);
    // Word and byte reads return zero quietly; halfword reads give the same zero but are counted
    // as open bus.
    if (in(phys, 0x1F802000, 0x1F802FFF))
        return w == 2 ? openbus_read() : 0;
    return openbus_read();
}

// Writing zero to a bit acknowledges it, and writing one leaves it alone. With i_stat at 5,
// writing 0xFFFFFFFE leaves 4 and counts a vblank acknowledgement. Bits 11 and up are kept
// whatever is written.
void istat_acknowledge(uint32_t w)
{
    const uint32_t before = i_stat;
    i_stat &= w | 0xFFFFF800u;
    if ((before & 1u) && !(i_stat & 1u))
        g_vblank_ack_count++;
    // Must follow the change to i_stat, so the CPU's pending-interrupt bit is derived from the new
    // value.
    psx_irq_refresh_cause_ip2();
}

void route_write(uint32_t phys, uint32_t v, unsigned w)
{
    const uint32_t sh = shift_of(phys);
    // Marks the bits of the word that this write covers. A halfword 0x1234 at offset 2 gives lane
    // 0xFFFF0000 and placed 0x12340000.
    const uint32_t lane = (w == 4 ? 0xFFFFFFFFu : (w == 2 ? 0xFFFFu : 0xFFu)) << sh;
    const uint32_t placed = v << sh;
    if (in(phys, 0x1F801000, 0x1F80103F)) {
        uint32_t &r = s.mem_ctrl[(phys - 0x1F801000) >> 2];
        r = (r & ~lane) | (placed & lane);
        return;
    }
    if (in(phys, 0x1F801040, 0x1F80105F)) {
        g_machine.sio.write(w == 1 ? (phys & ~3u) : phys, v);
        return;
    }
    if (in(phys, 0x1F801060, 0x1F801063)) {
        s.ram_size_reg = (s.ram_size_reg & ~lane) | (placed & lane);
        return;
    }
    if (in(phys, 0x1F801070, 0x1F801073)) {
        // A narrow write acknowledges only its own bits: the untouched ones read as set.
        istat_acknowledge(placed | ~lane);
        return;
    }
    if (in(phys, 0x1F801074, 0x1F801077)) {
        interrupt_write_mask_masked(placed, lane, uint8_t(w * 8));
        return;
    }
    if (in(phys, 0x1F801080, 0x1F8010FF)) {
        if (w == 4)
            dma_write(phys, v);
        else
            dma_write_masked(phys & ~3u, placed, lane);
        return;
    }
    if (in(phys, 0x1F801100, 0x1F80112F)) {
        if (w != 1) {
            timers_write(phys, v);
            return;
        }
        const uint32_t a = phys & ~3u;
        // A byte write is merged with the current register value, then written as a whole word.
        // For 0x12 at 0x1F801121, lane is 0xFF00 and placed is 0x1200.
        timers_write(a, (timers_read(a) & ~lane) | (placed & lane));
        return;
    }
    if (in(phys, 0x1F801800, 0x1F801803)) {
        if (w == 2)
            openbus_write();
        else
            g_machine.cdrom.write(phys, v);
        return;
    }
    if (phys == 0x1F801810 && w == 4) {
        uint32_t source = 0x1F801810;
        // When the store comes from this known BIOS loop, the packet's RAM address is taken from
        // register 4 instead of the port address. The 4 is subtracted to step back one word from
        // the pointer. The code comparison again uses the 0x18000 offset.
        if (debug_cpu_ptr && g_debug_last_store_pc == 0x80050B1Cu && scph1001_active() &&
            ram_word(0x50B1C) == rom_word(0x38B1C))
            source = psx_gpu_packet_key(debug_cpu_ptr->gpr[4] - 4);
        // The source has to be set before write_gp0, so that the word is handled with its own
        // origin.
        g_machine.gpu.set_gp0_source(source);
        g_machine.gpu.write_gp0(v);
        return;
    }
    if (phys == 0x1F801814 && w == 4) {
        g_machine.gpu.write_gp1(v);
        return;
    }
    if (in(phys, 0x1F801820, 0x1F801827)) {
        if (w == 4) {
            if (phys == 0x1F801820 || phys == 0x1F801824)
                g_machine.mdec.write(phys, v);
            else
                openbus_write();
            return;
        }
        // Reading the register back to merge would consume output or turn status bits into a reset.
        g_machine.mdec.write_masked(phys & 0x1F801824u, placed, lane);
        return;
    }
    if (in(phys, 0x1F801C00, 0x1F801FFF)) {
        if (w == 1)
            openbus_write();
        else
            g_machine.spu.write(phys, v);
        return;
    }
    if (in(phys, 0x1F802000, 0x1F802FFF)) {
        if (w == 2)
            openbus_write();
        return;
    }
    openbus_write();
}

uint32_t mmio_read_any(uint32_t phys, unsigned w, uint32_t wmask)
{
    // A refused read returns before the device sync and the counters, so it leaves no side
    // effects.
    if (g_psx_render_pass_active && !g_machine.pass.mmio_read_allowed(phys, w))
        return 0;
    // Devices are brought up to date first, so the register reflects the moment of the access.
    psx_devices_mmio_sync_at(phys, 0);
    g_mmio_access_count++;
    // Adds the watch value without a branch: zero leaves the count alone, one adds one.
    g_shadow_mmio_hits += uint64_t(int64_t(g_shadow_mmio_watch));
    // Routing may leave higher bytes of the word in the result, so it is cut to the access width
    // here.
    const uint32_t v = route_read(phys, w) & wmask;
    g_machine.debug.trace_mmio_read(phys, v, uint8_t(w));
    return v;
}

void mmio_write_any(uint32_t phys, uint32_t v, unsigned w, uint32_t wmask)
{
    v &= wmask;
    psx_devices_mmio_sync_at(phys, 1);
    g_mmio_access_count++;
    g_shadow_mmio_hits += uint64_t(int64_t(g_shadow_mmio_watch));
    // A write is traced before it is routed, ahead of any effects it triggers; a read can be
    // traced only once its value is known.
    g_machine.debug.trace_mmio_write(phys, v, uint8_t(w));
    route_write(phys, v, w);
}

ImaskTraceRecord *imask_trace()
{
    // Allocated on first use and kept. If calloc fails the result is null and the next call tries
    // again, so callers must check it.
    if (!s.imask_trace)
        s.imask_trace = static_cast<ImaskTraceRecord *>(std::calloc(kImaskTraceSize, sizeof(ImaskTraceRecord)));
    return s.imask_trace;
}

} // namespace

uint8_t *g_psx_ram = s_ram;
// Mask and size must change together; psx_ram_apply_size_request derives one from the other.
uint32_t g_psx_ram_mask = kRam2M - 1;
uint32_t g_psx_ram_size = kRam2M;
uint32_t mod_memory_used = 0;
uint32_t mod_gpu_dma_memory_used = 0;
uint32_t i_stat = 0;
uint32_t i_mask = 0;
int32_t g_host_store_depth = 0;
uint64_t g_guest_store_count = 0;
int32_t g_psx_track_last_store = 0;
uint32_t g_guest_last_store_addr = 0xFFFFFFFFu;
uint32_t g_guest_last_store_val = 0;
int32_t g_ram_store_notes_armed = 0;
uint64_t g_mmio_access_count = 0;
int32_t g_shadow_mmio_watch = 0;
uint64_t g_shadow_mmio_hits = 0;
uint64_t g_kseg2_ignored_reads = 0;
uint64_t g_kseg2_ignored_writes = 0;
uint64_t g_io_openbus_reads = 0;
uint64_t g_io_openbus_writes = 0;
uint64_t g_vblank_ack_count = 0;

uint32_t psx_read_word(uint32_t addr) { return hooked_read<4>(addr); }
uint32_t psx_read_half(uint32_t addr) { return hooked_read<2>(addr); }
uint32_t psx_read_byte(uint32_t addr) { return hooked_read<1>(addr); }
void psx_write_word(uint32_t addr, uint32_t value) { hooked_write<4>(addr, value); }
void psx_write_half(uint32_t addr, uint32_t value) { hooked_write<2>(addr, value); }
void psx_write_byte(uint32_t addr, uint32_t value) { hooked_write<1>(addr, value); }

// The raw forms skip replay, recording and render-pass diversion. Raw stores still go through
// isolation, the drop rules and the RAM write notes.
uint32_t psx_read_word_raw(uint32_t addr) { return raw_read<4>(addr); }
uint32_t psx_read_half_raw(uint32_t addr) { return raw_read<2>(addr); }
void psx_write_word_raw(uint32_t addr, uint32_t value) { raw_write<4>(addr, value); }
void psx_write_half_raw(uint32_t addr, uint32_t value) { raw_write<2>(addr, value); }
void psx_write_byte_raw(uint32_t addr, uint32_t value) { raw_write<1>(addr, value); }

void psx_host_write_word(uint32_t addr, uint32_t value)
{
    // A depth rather than a flag, so nested host writes stay marked until the outermost ends.
    // While it is nonzero, cache isolation is ignored and the GTE's note on the word is
    // invalidated. The store still passes the normal write hooks.
    g_host_store_depth++;
    psx_write_word(addr, value);
    g_host_store_depth--;
}

void psx_host_write_half(uint32_t addr, uint32_t value)
{
    g_host_store_depth++;
    psx_write_half(addr, value);
    g_host_store_depth--;
}

void psx_host_write_byte(uint32_t addr, uint32_t value)
{
    g_host_store_depth++;
    psx_write_byte(addr, value);
    g_host_store_depth--;
}

uint32_t psx_guest_read_word(uint32_t addr) { return psx_read_word(addr); }
uint32_t psx_guest_read_half(uint32_t addr) { return psx_read_half(addr); }
uint32_t psx_guest_read_byte(uint32_t addr) { return psx_read_byte(addr); }

// Looks at RAM, scratchpad or BIOS without hooks, counters or device access. It returns 0 and
// leaves *out untouched for a misaligned address, kseg2, I/O or mod memory.
int psx_peek_word(uint32_t addr, uint32_t *out)
{
    if (addr >= 0xC0000000u || (addr & 3u))
        return 0;
    uint32_t phys = addr & 0x1FFFFFFCu;
    const uint8_t *p = nullptr;
    if (phys < kRamBuffer)
        p = s_ram + (phys & g_psx_ram_mask);
    else if (phys >= 0x1F800000 && phys < 0x1F800000 + kScratchSize)
        p = s_scratchpad + (phys - 0x1F800000);
    else if (phys >= 0x1FC00000 && phys < 0x1FC00000 + kBiosSize)
        p = s_bios_rom + (phys - 0x1FC00000);
    if (!p)
        return 0;
    // A null out turns the call into a test of whether the address can be peeked.
    if (out)
        *out = ld32(p);
    return 1;
}

uint32_t mmio_read32(uint32_t phys) { return mmio_read_any(phys & ~3u, 4, 0xFFFFFFFFu); }
uint32_t mmio_read16(uint32_t phys) { return mmio_read_any(phys & ~1u, 2, 0xFFFFu); }
uint32_t mmio_read8(uint32_t phys) { return mmio_read_any(phys, 1, 0xFFu); }
void mmio_write32(uint32_t phys, uint32_t value) { mmio_write_any(phys & ~3u, value, 4, 0xFFFFFFFFu); }
void mmio_write16(uint32_t phys, uint32_t value) { mmio_write_any(phys & ~1u, value, 2, 0xFFFFu); }
void mmio_write8(uint32_t phys, uint32_t value) { mmio_write_any(phys, value, 1, 0xFFu); }

void interrupt_write_mask_masked(uint32_t value, uint32_t mask, uint8_t width)
{
    const uint32_t old = i_mask;
    // Merges only the written lane and keeps 11 bits. With old 0x0FF, mask 0xFF and value 0x7F,
    // the result is 0x07F, which counts as clearing bit 7.
    const uint32_t nw = ((old & ~mask) | (value & mask)) & 0x7FFu;
    i_mask = nw;
    const bool set7 = !(old & 0x80u) && (nw & 0x80u);
    const bool clear7 = (old & 0x80u) && !(nw & 0x80u);
    // Without the ring only the trace record is lost; the mask, the counters and the interrupt
    // refresh still go ahead.
    if (ImaskTraceRecord *ring = imask_trace()) {
        ImaskTraceRecord &r = ring[s.imask_trace_idx];
        r.old_mask = old;
        r.new_mask = nw;
        r.func_addr = g_debug_current_func_addr;
        r.store_pc = g_debug_last_store_pc;
        r.width = width;
        r.bit7_set = set7;
        r.bit7_clear = clear7;
        r.in_exception = psx_get_in_exception() ? 1 : 0;
        s.imask_trace_idx = (s.imask_trace_idx + 1) % kImaskTraceSize;
        s.imask_trace_count++;
    }
    s.imask_bit7_set_count += set7;
    s.imask_bit7_clear_count += clear7;
    // Called after i_mask is updated, with both values, so the serial port can react to the bits
    // that changed.
    g_machine.sio.card_handoff_on_imask(old, nw);
    psx_irq_refresh_cause_ip2();
}

void psx_ram_reset_size_request() { s.ram_8mb_requested = 0; }

int psx_mod_set_main_ram_8mb(int on)
{
    // Records the wish only. The live size and mask stay as they are until
    // psx_ram_apply_size_request runs, which memory_init does first.
    s.ram_8mb_requested = on != 0;
    return 1;
}

void psx_ram_apply_size_request()
{
    g_psx_ram_size = s.ram_8mb_requested ? kRamBuffer : kRam2M;
    // The size is a power of two, so this gives 0x1FFFFF or 0x7FFFFF.
    g_psx_ram_mask = g_psx_ram_size - 1;
}

int psx_ram_8mb_active() { return g_psx_ram_size > kRam2M; }

// Zeroes the RAM buffer. It is sized for the 8 MB mode and a 2 MB console never touches three
// quarters of it, so the kernel is asked to drop the pages (they read back as zero) rather than
// have 6 MiB of written zeroes stay resident for the whole run. The buffer is page-aligned in .bss,
// an anonymous mapping; should the call fail or leave anything behind, the plain clear follows.
static void ram_clear()
{
    // Only the first and last bytes are sampled, because reading the whole buffer would bring the
    // pages back in.
    if (madvise(s_ram, sizeof s_ram, MADV_DONTNEED) == 0 && s_ram[0] == 0 && s_ram[sizeof s_ram - 1] == 0)
        return;
    std::memset(s_ram, 0, sizeof s_ram);
}

// Shared by start-up and reset. Everything derived from RAM contents is reset along with RAM, and
// the generation count is raised so that users of the old value can tell the code changed.
static void memory_clear_live_state()
{
    ram_clear();
    std::memset(s_scratchpad, 0, sizeof s_scratchpad);
    std::memset(s.mem_ctrl, 0, sizeof s.mem_ctrl);
    s.ram_size_reg = 0;
    i_stat = 0;
    i_mask = 0;
    dirty_ram_reset_tracking();
    overlay_watch_reset();
    dirty_ram_dispatch_reset_bitmaps();
    g_dirty_ram_code_gen++;
    psx_kernel_bless_reset();
}

void memory_init(const char *bios_path)
{
    psx_ram_apply_size_request();
    memory_clear_live_state();
    // A bad BIOS file is fatal; it stops through the one fatal path, which keeps the message for
    // the crash report and the debug server. The text must outlive this frame.
    static char fatal_text[4096];
    std::FILE *f = std::fopen(bios_path, "rb");
    if (!f) {
        std::snprintf(fatal_text, sizeof fatal_text, "cannot open BIOS file: %s", bios_path);
        // This call must not return, since f is null at this point and is read from below.
        psx_machine_fatal(fatal_text);
    }
    // At most 512 KiB is read, so the tail of a longer file is ignored, while a shorter file is
    // fatal.
    const size_t got = std::fread(s_bios_rom, 1, kBiosSize, f);
    std::fclose(f);
    if (got < kBiosSize) {
        std::snprintf(fatal_text, sizeof fatal_text, "BIOS file %s is %zu bytes (expected %d)", bios_path, got,
                      int(kBiosSize));
        psx_machine_fatal(fatal_text);
    }
    uint32_t sum = 0;
    for (uint32_t off = 0; off < kBiosSize; off += 4)
        sum += ld32(s_bios_rom + off);
    s.bios_checksum = sum;
}

void memory_reset()
{
    // Withdrawing the request before applying it brings the machine back to 2 MB; in the other
    // order the 8 MB mode would survive the reset.
    psx_ram_reset_size_request();
    psx_ram_apply_size_request();
    memory_clear_live_state();
    std::memset(s_bios_rom, 0, sizeof s_bios_rom);
    std::memset(s_mod_memory, 0, sizeof s_mod_memory);
    std::memset(s_mod_gpu_dma_memory, 0, sizeof s_mod_gpu_dma_memory);
    s.cache_ctrl = 0;
    // Forgets the caller's register, so the cache counts as not isolated until memory_set_sr_ptr
    // is called again.
    s.sr = nullptr;
    s.bios_checksum = 0;
    s.ls_in_progress = 0;
    mod_memory_used = 0;
    mod_gpu_dma_memory_used = 0;
    g_host_store_depth = 0;
    g_guest_store_count = 0;
    g_psx_track_last_store = 0;
    g_guest_last_store_addr = 0xFFFFFFFFu;
    g_guest_last_store_val = 0;
    g_mmio_access_count = 0;
    g_shadow_mmio_watch = 0;
    g_shadow_mmio_hits = 0;
    g_kseg2_ignored_reads = 0;
    g_kseg2_ignored_writes = 0;
    g_io_openbus_reads = 0;
    g_io_openbus_writes = 0;
    g_vblank_ack_count = 0;
}

uint8_t *memory_get_ram_ptr() { return s_ram; }
uint8_t *memory_get_scratchpad_ptr() { return s_scratchpad; }
uint8_t *memory_get_bios_ptr() { return s_bios_rom; }
uint8_t *memory_get_mod_memory_ptr() { return s_mod_memory; }
uint8_t *memory_get_mod_gpu_dma_memory_ptr() { return s_mod_gpu_dma_memory; }
uint32_t memory_get_ram_bytes() { return g_psx_ram_size; }
uint32_t memory_get_bios_checksum() { return s.bios_checksum; }
// Stores the pointer, not the value, and each store reads through it. The register must outlive
// its use here or be detached by memory_reset.
void memory_set_sr_ptr(uint32_t *sr) { s.sr = sr; }

void memory_reset_cpu_record(CPUState *cpu)
{
    *cpu = CPUState{};
    cpu->stall[PSX_STALL_PENDING] = PSX_STALL_NONE; // a zero would name r0 as a load in flight
    // The CPU record gets the hooked accessors, so guest code calling through it is seen by
    // recording, replay and render passes.
    cpu->read_word = psx_read_word;
    cpu->write_word = psx_write_word;
    cpu->read_half = psx_read_half;
    cpu->write_half = psx_write_half;
    cpu->read_byte = psx_read_byte;
    cpu->write_byte = psx_write_byte;
}

int32_t memory_cache_isolated() { return (s.sr && (*s.sr & 0x10000u)) ? 1 : 0; }
uint32_t memory_get_sr() { return s.sr ? *s.sr : 0; }
uint32_t memory_get_cache_ctrl() { return s.cache_ctrl; }
uint32_t memory_get_imask_bit7_set_count() { return s.imask_bit7_set_count; }
uint32_t memory_get_imask_bit7_clear_count() { return s.imask_bit7_clear_count; }

// The index is the next slot to fill and the count includes overwritten records. Once the count
// exceeds kImaskTraceSize, the oldest record sits at the index; before that it sits at slot 0. The
// ring may be null if allocation fails.
const ImaskTraceRecord *memory_get_imask_trace(int32_t *idx_out, int32_t *count_out)
{
    if (idx_out)
        *idx_out = int32_t(s.imask_trace_idx);
    if (count_out)
        *count_out = int32_t(s.imask_trace_count);
    return imask_trace();
}

// The sequence is the number the next record will get, so the newest one is at (seq - 1) &
// (kD44RingSize - 1) once seq is above zero.
const D44Record *memory_get_d44_ring(uint64_t *seq_out)
{
    if (seq_out)
        *seq_out = s.d44_seq;
    return s.d44_ring;
}

// Writes the host array directly, so store counts, observers and dirty tracking do not see it.
void memory_clear_low_boot_scratch() { std::memset(s_ram, 0, 16); }

void psx_guest_tty_putchar(uint32_t ch)
{
    // If the ring cannot be allocated the character is discarded, from the stderr line as well as
    // the ring.
    if (!s.tty_ring) {
        s.tty_ring = static_cast<uint8_t *>(std::calloc(kTtyRing, 1));
        if (!s.tty_ring)
            return;
    }
    // The running total doubles as write position: character 0x10002 goes to slot 2, replacing the
    // oldest.
    s.tty_ring[s.tty_total & (kTtyRing - 1)] = uint8_t(ch);
    s.tty_total++;
    const bool lf = ch == '\n';
    // A line is printed at a line feed or once it holds 256 characters. The extra byte in tty_line
    // leaves room for the terminator.
    if (lf || s.tty_line_len >= kTtyLine) {
        s.tty_line[s.tty_line_len] = 0;
        std::fprintf(stderr, "tty: %s\n", s.tty_line);
        s.tty_line_len = 0;
        // The character that overflowed a full line starts the next one.
        if (!lf && ch != '\r')
            s.tty_line[s.tty_line_len++] = char(ch);
        return;
    }
    // Carriage returns remain in the ring but are left out of the assembled line.
    if (ch == '\r')
        return;
    s.tty_line[s.tty_line_len++] = char(ch);
}

// Copies the latest characters, oldest first, and returns how many. With a null buffer it returns
// the number it would copy, limited by cap and the ring size.
uint64_t psx_guest_tty_snapshot(uint8_t *buf, uint64_t cap, uint64_t *total_out)
{
    if (total_out)
        *total_out = s.tty_total;
    uint64_t n = cap < s.tty_total ? cap : s.tty_total;
    if (n > kTtyRing)
        n = kTtyRing;
    if (!buf || n == 0 || !s.tty_ring)
        return n;
    // With 70000 characters written and a large cap, n is 65536 and start is 4464; the mask then
    // wraps the copy past the ring's end.
    const uint64_t start = s.tty_total - n;
    for (uint64_t i = 0; i < n; ++i)
        buf[i] = s.tty_ring[(start + i) & (kTtyRing - 1)];
    return n;
}

void psx_guest_tty_reset()
{
    // The ring stays allocated and uncleared. A zero total is enough to hide the old text, because
    // a snapshot returns no more than the total.
    s.tty_total = 0;
    s.tty_line_len = 0;
}

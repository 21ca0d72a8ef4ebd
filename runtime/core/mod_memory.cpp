// mod_memory: arena allocation, packet address normalisation, the arenas' savestate section and
// the render-pass store path. Arena pages are copied into the log before their first change in a
// pass, so the pass's rollback can put every arena byte back.
#include "runtime/core/mod_memory.h"
#include "runtime/core/machine_internal.h"

#include <cstdio>
#include <cstring>

#include "runtime/core/checksum.h"
#include "runtime/core/cycle_freeze.h"
#include "runtime/core/dma.h"
#include "runtime/core/icache.h"
#include "runtime/core/ls_shadow.h"
#include "runtime/core/memory.h"

// Hands out zeroed blocks from two fixed arenas by raising a used mark, and lets a render pass
// change those arenas and undo it. render_pass_store sends a store that fits an arena's used part
// through log_range, which saves the touched pages, and gives other stores to the pass object;
// render_pass_mod_arenas_rollback then copies the saved pages back and empties the log. A
// savestate read during a pass uses the same log. The two used marks, shared with the rest of the
// core, bound the lookups, the savestate section and the hash.
uint64_t g_render_pass_dropped_writes[6] = {};
// Counts pages as they enter the log; a rollback does not lower it.
uint64_t g_render_pass_mod_pages = 0;

namespace {

constexpr uint32_t kModMemoryCap = 0x100000;
constexpr uint32_t kGpuDmaCap = 0x800000;
constexpr uint32_t kModMemoryBase = 0x1F000000;
constexpr uint32_t kGpuDmaBase = 0x800000;
constexpr uint32_t kMaxAlignment = 4096;
constexpr uint32_t kPageShift = 12;
constexpr uint32_t kPageSize = 1u << kPageShift;
constexpr uint32_t kModMemoryPages = kModMemoryCap >> kPageShift; // page ids 0-255
constexpr uint32_t kPageIds = kModMemoryPages + (kGpuDmaCap >> kPageShift); // 2,304
// Each record holds a full page copy, so the first growth already asks for a little over 256 KiB.
constexpr uint32_t kFirstLogCap = 64;
constexpr uint32_t kSectionVersion = 1;
// Four 32-bit words: version, GPU-DMA arena capacity, then the used bytes of each arena.
constexpr uint32_t kSectionHeader = 16;
// Identity of this section's layout, mixed into the savestate cookie ("MOD1").
constexpr uint32_t kCookieIdentity = 0x4D4F4431;
constexpr uint32_t kLoggedFailures = 4;
constexpr uint32_t kU32None = 0xFFFFFFFFu; // no offset: the allocation was refused

// Records move when the log is reallocated, so no pointer to one may be held across log_page. The
// page pointer itself aims into the arena and stays good.
struct PageLogRecord {
    uint8_t *page;           // first byte of the arena page
    uint32_t id;             // page id (GPU-DMA pages from 256)
    uint8_t copy[kPageSize]; // the page before its first store in the pass
};

// A set bit stands for exactly one record among the first n, which is what keeps a page from being
// logged twice in a pass.
struct ModMemoryState {
    uint8_t bits[kPageIds / 8];          // pages in the log
    PageLogRecord *log;                  // grown by doubling, never shrunk or freed
    uint32_t n;                          // records in use
    uint32_t cap;                        // records allocated
    uint64_t log_failures;               // stores and snapshot reads lost to a log that could not grow
    void *(*grow)(void *, size_t);       // the log's allocator; null = realloc
};

ModMemoryState s;

void *grow_log(void *p, size_t bytes) { return s.grow ? s.grow(p, bytes) : std::realloc(p, bytes); }

// Blocks are never given back one by one. With used at 10, a request for 20 bytes aligned to 16
// returns offset 16 and leaves used at 36; a refusal leaves used as it was.
uint32_t alloc_in(uint8_t *arena, uint32_t &used, uint32_t cap, uint32_t length, uint32_t alignment)
{
    // A power of two shares no bit with itself minus one, so 24 fails because 24 & 23 is 16. Zero
    // passes and means no alignment.
    if (length == 0 || alignment > kMaxAlignment || (alignment & (alignment - 1)))
        return kU32None;
    const uint32_t align = alignment ? alignment : 1;
    const uint64_t offset = (uint64_t(used) + align - 1) & ~uint64_t(align - 1);
    // Checking the offset first and then subtracting means a huge length cannot wrap around and
    // appear to fit.
    if (offset > cap || length > cap - offset)
        return kU32None;
    std::memset(arena + offset, 0, length);
    used = uint32_t(offset) + length;
    return uint32_t(offset);
}

inline bool logged(uint32_t id) { return s.bits[id >> 3] & (1u << (id & 7)); }

// Logs one page before its first change in the pass; false when the log could not grow.
bool log_page(uint8_t *page, uint32_t id)
{
    // A second copy would hold bytes the pass has already changed, so the first one must stand.
    if (logged(id))
        return true;
    if (s.n == s.cap) {
        const uint32_t cap = s.cap ? s.cap * 2 : kFirstLogCap;
        // The result goes into a separate pointer so that a failed growth leaves the old log and
        // its records usable for the rollback.
        void *p = grow_log(s.log, size_t(cap) * sizeof(PageLogRecord));
        if (!p)
            return false;
        s.log = static_cast<PageLogRecord *>(p);
        s.cap = cap;
    }
    PageLogRecord &r = s.log[s.n++];
    r.page = page;
    r.id = id;
    std::memcpy(r.copy, page, kPageSize);
    s.bits[id >> 3] |= uint8_t(1u << (id & 7));
    g_render_pass_mod_pages++;
    return true;
}

void note_log_failure(const char *what, uint32_t addr)
{
    s.log_failures++;
    if (s.log_failures <= kLoggedFailures)
        std::fprintf(stderr,
                     "velmorath: render pass arena page log could not grow past %u pages; %s 0x%08X not performed\n",
                     s.cap, what, addr);
}

// Logs every page of [off, off + len) of one arena.
bool log_range(uint8_t *arena, uint32_t first_id, uint32_t off, uint32_t len)
{
    // With offset and length both 0, the last-byte sum below would wrap to a huge page number; an
    // unused arena reaches this during a snapshot read.
    if (len == 0)
        return true;
    // A 4-byte store at offset 0xFFE touches pages 0 and 1, and both must be logged before a byte
    // changes.
    for (uint32_t page = off >> kPageShift; page <= (off + len - 1) >> kPageShift; ++page)
        if (!log_page(arena + (page << kPageShift), first_id + page))
            return false;
    return true;
}

// The arena a render-pass store lands in, if any: its buffer, first page id and offset.
bool arena_of(uint32_t a, uint32_t size, uint8_t **arena, uint32_t *first_id, uint32_t *off)
{
    if (a > 0xBFFFFFFFu)
        return false;
    const uint32_t phys = a & 0x1FFFFFFFu;
    // With 8 MiB of live RAM, or below the 8 MiB mark in any mode, the address cannot belong to an
    // arena.
    if (phys < g_psx_ram_size || phys < kGpuDmaBase)
        return false;
    const uint32_t used2 = mod_gpu_dma_memory_used;
    if ((a & 0x1F800000u) == kGpuDmaBase && used2 <= kGpuDmaCap) {
        const uint32_t o = (a & 0xFFFFFFu) - kGpuDmaBase;
        // The whole store must lie below the used mark; one that straddles it is not treated as an
        // arena store.
        if (o <= used2 && size <= used2 - o) {
            *arena = memory_get_mod_gpu_dma_memory_ptr();
            *first_id = kModMemoryPages;
            *off = o;
            return true;
        }
    }
    if (phys < kModMemoryBase)
        return false;
    const uint32_t o = phys - kModMemoryBase;
    const uint32_t used1 = mod_memory_used;
    if (o > used1 || size > used1 - o)
        return false;
    *arena = memory_get_mod_memory_ptr();
    *first_id = 0;
    *off = o;
    return true;
}

// The bus's isolated-cache store, performed here because the store target only records it.
void isolated_store(uint32_t a, uint32_t v, uint32_t size)
{
    if (g_ls_mode == 1)
        ls_shadow_record_unreplayable();
    const uint32_t cache_ctrl = memory_get_cache_ctrl();
    psx_icache_isc_store(cache_ctrl, a, v);
    // The scratchpad is written just when bit 7 is set and bit 0 is clear; otherwise the store
    // ends at the instruction cache.
    if ((cache_ctrl & 0x81u) != 0x80u)
        return;
    uint8_t *pad = memory_get_scratchpad_ptr();
    // Offsets wrap inside the 1 KiB scratchpad: a word at 0x3FE covers 0x3FE, 0x3FF, 0 and 1.
    const uint32_t off = a & 0x3FFu;
    uint32_t old = 0;
    for (uint32_t i = 0; i < size; ++i)
        old |= uint32_t(pad[(off + i) & 0x3FFu]) << (8 * i);
    // Called before the bytes change, with the old value gathered above.
    if (g_psx_store_observers & kPsxStoreObserveDebug)
        g_machine.debug.trace_write_check(0x1F800000u | off, old, v, uint8_t(size));
    for (uint32_t i = 0; i < size; ++i)
        pad[(off + i) & 0x3FFu] = uint8_t(v >> (8 * i));
}

// No section exists until something is allocated. With 0x100 and 0x2000 bytes in use it takes 16 +
// 256 + 8192 = 8464 bytes.
uint32_t section_bytes() { return (mod_memory_used || mod_gpu_dma_memory_used) ? kSectionHeader + mod_memory_used + mod_gpu_dma_memory_used : 0; }

uint32_t get32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

} // namespace

uint32_t psx_mod_memory_alloc(uint32_t length, uint32_t alignment)
{
    const uint32_t off = alloc_in(memory_get_mod_memory_ptr(), mod_memory_used, kModMemoryCap, length, alignment);
    // Offset 0 becomes 0x9F000000, so a return of 0 can mean refusal.
    return off == kU32None ? 0 : 0x9F000000u | off;
}

uint32_t psx_mod_gpu_dma_memory_alloc(uint32_t length, uint32_t alignment)
{
    const uint32_t off = alloc_in(memory_get_mod_gpu_dma_memory_ptr(), mod_gpu_dma_memory_used, kGpuDmaCap, length, alignment);
    return off == kU32None ? 0 : 0x80800000u + off;
}

uint32_t psx_mod_gpu_dma_resolve_address(uint32_t a)
{
    const uint32_t used = mod_gpu_dma_memory_used;
    // Bit 23 alone selects the arena here, so segment bits are ignored. An address whose full word
    // is not below the used mark falls back to a RAM address.
    if ((a & 0x800000u) && used <= kGpuDmaCap) {
        const uint32_t off = (a & 0xFFFFFCu) - kGpuDmaBase;
        if (used >= off && used - off >= 4)
            return a & 0xFFFFFCu;
    }
    return a & g_psx_ram_mask & 0x7FFFFCu;
}

uint32_t psx_gpu_packet_key(uint32_t a)
{
    const uint32_t used = mod_gpu_dma_memory_used;
    // Unlike the resolver above, this compares bits 23 to 28, so a scratchpad address such as
    // 0x1F800000 is not mistaken for the arena.
    if ((a & 0x1F800000u) == kGpuDmaBase && used <= kGpuDmaCap) {
        const uint32_t off = (a & 0xFFFFFCu) - kGpuDmaBase;
        if (used >= off && used - off >= 4)
            return a & 0xFFFFFCu;
    }
    return a & g_psx_ram_mask & 0x7FFFFCu;
}

int psx_mod_gpu_dma_memory_contains(uint32_t a, uint32_t n)
{
    const uint32_t used = mod_gpu_dma_memory_used;
    if (n == 0 || (a & 0x1F800000u) != kGpuDmaBase || used > kGpuDmaCap)
        return 0;
    const uint32_t off = (a & 0xFFFFFFu) - kGpuDmaBase;
    return off <= used && n <= used - off;
}

uint32_t psx_mod_memory_snapshot_bytes() { return section_bytes(); }

uint32_t psx_mod_memory_layout_cookie()
{
    if (!mod_memory_used && !mod_gpu_dma_memory_used)
        return 0;
    return (mod_memory_used * 16777619u) ^ mod_gpu_dma_memory_used ^ kCookieIdentity;
}

// Takes no size, so the buffer must hold at least psx_mod_memory_snapshot_bytes bytes.
void psx_mod_memory_snapshot_write(uint8_t *buffer)
{
    if (!buffer || section_bytes() == 0)
        return;
    put32(buffer, kSectionVersion);
    put32(buffer + 4, kGpuDmaCap);
    put32(buffer + 8, mod_memory_used);
    put32(buffer + 12, mod_gpu_dma_memory_used);
    std::memcpy(buffer + kSectionHeader, memory_get_mod_memory_ptr(), mod_memory_used);
    std::memcpy(buffer + kSectionHeader + mod_memory_used, memory_get_mod_gpu_dma_memory_ptr(), mod_gpu_dma_memory_used);
}

int psx_mod_memory_snapshot_validate(const uint8_t *buffer, uint32_t size)
{
    // The size is compared with the present used marks, so the same amounts must be allocated
    // before a section can be loaded.
    if (!buffer || size < kSectionHeader || size != section_bytes())
        return 0;
    return get32(buffer) == kSectionVersion && get32(buffer + 4) == kGpuDmaCap &&
           get32(buffer + 8) == mod_memory_used && get32(buffer + 12) == mod_gpu_dma_memory_used;
}

int psx_mod_memory_snapshot_read(const uint8_t *buffer, uint32_t size)
{
    if (!psx_mod_memory_snapshot_validate(buffer, size))
        return 0;
    uint8_t *mod = memory_get_mod_memory_ptr();
    uint8_t *gpu = memory_get_mod_gpu_dma_memory_ptr();
    // Both arenas are logged before either is overwritten; if the log cannot grow, nothing is
    // copied and the read fails.
    if (g_psx_render_pass_active &&
        (!log_range(mod, 0, 0, mod_memory_used) || !log_range(gpu, kModMemoryPages, 0, mod_gpu_dma_memory_used))) {
        note_log_failure("snapshot read into", kModMemoryBase);
        return 0;
    }
    std::memcpy(mod, buffer + kSectionHeader, mod_memory_used);
    std::memcpy(gpu, buffer + kSectionHeader + mod_memory_used, mod_gpu_dma_memory_used);
    return 1;
}

void render_pass_store(uint32_t a, uint32_t v, uint32_t size)
{
    uint8_t *arena;
    uint32_t first_id, off;
    if (arena_of(a, size, &arena, &first_id, &off)) {
        // A store that cannot be logged is dropped, since the rollback could not undo it.
        if (!log_range(arena, first_id, off, size)) {
            note_log_failure("store to", a);
            return;
        }
        for (uint32_t i = 0; i < size; ++i)
            arena[off + i] = uint8_t(v >> (8 * i));
        return;
    }
    RenderPassStoreTarget t{};
    t.ram = memory_get_ram_ptr();
    t.ram_size = g_psx_ram_size;
    t.scratchpad = memory_get_scratchpad_ptr();
    t.scratchpad_size = 1024;
    t.mmio_write = render_pass_mmio_write;
    // DMA and host stores reach memory even while the guest has isolated the cache, so they skip
    // this path.
    if ((memory_get_sr() & 0x10000u) && g_dma_exec_depth == 0 && g_host_store_depth == 0) {
        t.isolated = 1;
        isolated_store(a, v, size);
    }
    const int32_t cls = g_machine.pass.store_to(&t, a, v, size);
    // Results 0 to 5 index the dropped-write counters; other values are not counted.
    if (cls >= 0 && cls < 6)
        g_render_pass_dropped_writes[cls]++;
}

void render_pass_mmio_write(uint32_t addr, uint32_t value, uint32_t size)
{
    if (size == 2)
        mmio_write16(addr, value);
    else if (size == 4)
        mmio_write32(addr, value);
    else
        mmio_write8(addr, value);
}

// Clearing each bit lets the next pass log the page afresh. The log's memory is kept for reuse,
// and the return value is the number of pages restored.
uint32_t render_pass_mod_arenas_rollback()
{
    const uint32_t restored = s.n;
    while (s.n > 0) {
        const PageLogRecord &r = s.log[--s.n];
        std::memcpy(r.page, r.copy, kPageSize);
        s.bits[r.id >> 3] &= uint8_t(~(1u << (r.id & 7)));
    }
    return restored;
}

uint64_t render_pass_mod_arenas_hash()
{
    uint64_t h = fnv1a64_update(FNV1A64_BASIS, memory_get_mod_memory_ptr(), mod_memory_used);
    return fnv1a64_update(h, memory_get_mod_gpu_dma_memory_ptr(), mod_gpu_dma_memory_used);
}

uint64_t render_pass_mod_log_failures() { return s.log_failures; }

// Discards logged pages without copying them back, so a pass must be rolled back before this.
// Arena bytes and used marks are not touched.
void psx_mod_memory_reset()
{
    std::memset(s.bits, 0, sizeof s.bits);
    std::free(s.log);
    s.log = nullptr;
    s.cap = 0;
    s.n = 0;
    s.log_failures = 0;
    s.grow = nullptr;
    g_render_pass_mod_pages = 0;
    std::memset(g_render_pass_dropped_writes, 0, sizeof g_render_pass_dropped_writes);
}

// The function must return memory that std::free accepts, because the reset frees the log that
// way. The reset also removes the function, so set it afterwards.
void psx_mod_memory_set_log_realloc(void *(*fn)(void *, size_t)) { s.grow = fn; }

// render_pass_checkpoint: the guest machine as a render pass must leave it. The checkpoint saves
// everything a pass can change (CPU record, RAM, scratchpad, I-cache tags, interrupt and timer state,
// DMA, the GPU's registers, the core's counters and the host-side nesting state that an aborted pass
// skips when it leaves guest code by a non-local return) and writes it back; the state hash digests
// the same and the devices that are not checkpointed, so a verified pass proves nothing leaked. Also
// the guards the guest bus consults during a pass. Owns the checkpoint record and its two heap
// buffers, which live until the process ends. Main thread only.
#include "render/passes/render_pass_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mods/mod_runtime.h"
#include "runtime/core/bios_backend.h"
#include "runtime/core/cycle_freeze.h"
#include "runtime/core/cycle_scale.h"
#include "runtime/core/dirty_ram_dispatch.h"
#include "runtime/core/dma.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/icache.h"
#include "runtime/core/interp_call.h"
#include "runtime/core/interpreter.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/mod_memory.h"
#include "runtime/core/precise_slice.h"
#include "runtime/core/psx_abi.h"
#include "runtime/core/timers.h"
#include "snapshots/savestate.h"

namespace {

// The host-side nesting a non-local return out of guest code skips without unwinding.
struct HostNesting {
    int32_t call_unit_depth, dma_exec_depth, dma_channel, host_store_depth;
    uint32_t dma_madr, dma_bcr, dma_initiator_pc;
    int32_t interp_active, exec_phase, precise_mode;
    uint32_t safe_resume_pc;
    int32_t mixed_depth; // native calls entered from the interpreter (the host-stack guard counts them)
    DirtyRamLdDelayRecord ld_delay;
    void (*flush_hook)();
    // Read by offset in nesting_describe: a 32-bit depth at byte 0, an 8-byte owner at byte 8 and
    // 16 bytes of completion context at byte 16. A change to the mod runtime's layout must be
    // carried over there.
    uint8_t mod_entry[32]; // the mod runtime's function-entry context, whole
    uint32_t host_call_depth;
    RenderPassPose pose;
    uint32_t span_lo, span_hi;
};

// One entry per timer in each array. The 16-bit arrays take six bytes and are followed by padding,
// so state_hash folds the arrays one by one instead of the whole struct.
struct TimerSnapshot {
    uint16_t counter[3];
    uint32_t mode[3];
    uint16_t target[3];
    uint32_t toggle[3];
    uint32_t frac[3];
};

struct Checkpoint {
    CPUState cpu;
    // RAM size at the time of the save. The restore copies this many bytes, whatever
    // g_psx_ram_size says by then, so the live RAM must not have shrunk in between.
    uint32_t ram_bytes;
    uint8_t *ram;          // grown with the live RAM size, never shrunk
    uint64_t ram_capacity;
    uint8_t scratchpad[1024];
    uint32_t icache[kIcacheEntries];
    uint32_t i_stat, i_mask;
    uint32_t cycles_since_vblank;
    TimerSnapshot timers;
    uint32_t dma_bytes;
    uint8_t *dma;          // allocated on first use (the snapshot's size is constant)
    uint64_t guest_store_count, mmio_access_count;
    uint32_t last_store_pc, current_function;
    int32_t dispatch_depth, call_bail;
    HostNesting nest;
    // Null, or a string literal naming the step of the last save that failed; callers must not
    // free it.
    const char *failure;
};

// Zero-initialised, so the null buffers and zero capacity make the first realloc act as a plain
// allocation. There is one record: a second save overwrites the first, so checkpoints cannot nest.
Checkpoint s_cp;

// A scratch buffer for the fresh device snapshots the hash reads (grown, kept).
struct Scratch {
    uint8_t *buf;
    uint64_t cap;
};
Scratch s_scratch;

// Returns at least n bytes, or null when the allocation fails. The next call may move or reuse the
// buffer, so each caller fills and hashes it before asking again.
uint8_t *scratch(uint64_t n)
{
    if (n <= s_scratch.cap)
        return s_scratch.buf;
    // A failed realloc leaves the old block alive, so buf and cap are updated after the check and
    // keep matching each other.
    void *p = std::realloc(s_scratch.buf, n);
    if (!p)
        return nullptr;
    s_scratch.buf = static_cast<uint8_t *>(p);
    s_scratch.cap = n;
    return s_scratch.buf;
}

void read_nesting(HostNesting &n)
{
    // Clears padding as well: ld_delay and mod_entry are later compared with memcmp, and a byte
    // the save helpers leave unwritten must be equal in both readings.
    std::memset(&n, 0, sizeof n);
    n.call_unit_depth = g_call_unit_depth;
    n.dma_exec_depth = g_dma_exec_depth;
    n.dma_channel = g_dma_cur_ch;
    n.host_store_depth = g_host_store_depth;
    n.dma_madr = g_dma_cur_madr;
    n.dma_bcr = g_dma_cur_bcr;
    n.dma_initiator_pc = g_dma_initiator_pc;
    n.interp_active = g_dirty_interp_active;
    n.exec_phase = g_exec_phase;
    n.precise_mode = g_precise_mode;
    n.safe_resume_pc = g_dirty_safe_resume_pc;
    n.mixed_depth = g_mixed_depth;
    dirty_ram_ld_delay_save(&n.ld_delay);
    n.flush_hook = g_overlay_flush_pending_cycles;
    mod_runtime_function_entry_context_save(n.mod_entry);
    n.host_call_depth = psx_snapshot_host_call_depth();
    rpass::hooks().pose_get(&n.pose);
    dirty_ram_span_get(&n.span_lo, &n.span_hi);
}

// Mirror of read_nesting. A field added to one must be added to the other, or an aborted pass
// leaves it changed.
void write_nesting(const HostNesting &n)
{
    g_call_unit_depth = n.call_unit_depth;
    g_dma_exec_depth = n.dma_exec_depth;
    g_dma_cur_ch = n.dma_channel;
    g_host_store_depth = n.host_store_depth;
    g_dma_cur_madr = n.dma_madr;
    g_dma_cur_bcr = n.dma_bcr;
    g_dma_initiator_pc = n.dma_initiator_pc;
    g_dirty_interp_active = n.interp_active;
    g_exec_phase = n.exec_phase;
    g_precise_mode = n.precise_mode;
    g_dirty_safe_resume_pc = n.safe_resume_pc;
    g_mixed_depth = n.mixed_depth;
    dirty_ram_ld_delay_restore(&n.ld_delay);
    g_overlay_flush_pending_cycles = n.flush_hook;
    mod_runtime_function_entry_context_restore(n.mod_entry);
    psx_snapshot_host_call_restore(n.host_call_depth);
    rpass::hooks().pose_set(&n.pose);
    dirty_ram_span_set(n.span_lo, n.span_hi);
}

void read_timers(TimerSnapshot &t) { timers_get_snapshot(t.counter, t.mode, t.target, t.toggle, t.frac); }

// FNV-1a steps of single values.
uint64_t fnv(uint64_t h, uint64_t x) { return (h ^ x) * 0x100000001b3ull; }
// Folds one byte per step, so for eight or more bytes the result differs from
// render_pass_fnv_words over the same data; the two are not interchangeable.
uint64_t fnv_bytes_each(uint64_t h, const void *p, uint64_t n)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    for (uint64_t i = 0; i < n; ++i)
        h = fnv(h, b[i]);
    return h;
}

uint64_t hash_device(uint64_t h, uint32_t (*bytes)(), void (*write)(uint8_t *))
{
    // A device without callbacks, or with an empty snapshot, leaves the hash as it was.
    if (!bytes || !write)
        return h;
    const uint32_t n = bytes();
    if (n == 0)
        return h;
    uint8_t *buf = scratch(n);
    if (!buf)
        return h; // a device that cannot be snapshotted now is left out rather than failing the pass
    // The buffer may be larger than n and still hold an earlier device's bytes; hashing exactly n
    // keeps them out.
    write(buf);
    return render_pass_fnv_words(h, buf, n);
}

inline bool in(uint32_t a, uint32_t lo, uint32_t hi) { return a >= lo && a <= hi; }

// Writes little-endian, lowest byte first: value 0x11223344 with size 2 stores 44 33. size must
// not exceed 4, since a shift by 32 or more is undefined.
void store_bytes(uint8_t *p, uint32_t value, uint32_t size)
{
    for (uint32_t i = 0; i < size; ++i)
        p[i] = uint8_t(value >> (8 * i));
}

// Appends ", " and the item to detail, never past 191 characters.
void detail_add(char *detail, int &items, const char *fmt, long a = 0, long b = 0)
{
    char item[64];
    // Both numbers are passed whatever the format uses; printf ignores surplus arguments, so one
    // helper serves texts with none, one or two values.
    std::snprintf(item, sizeof item, fmt, a, b);
    const size_t used = std::strlen(detail);
    // Once detail is full, used is 191 and the one byte left takes the terminator. The item is
    // still counted, so the count can exceed what the text shows.
    std::snprintf(detail + used, 192 - used, "%s%s", items ? ", " : "", item);
    ++items;
}

} // namespace

uint64_t render_pass_fnv_words(uint64_t h, const void *bytes, uint64_t n)
{
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    uint64_t i = 0;
    // Eight bytes per step for speed, then single bytes for the tail: 12 bytes take one word step
    // and four byte steps. The memcpy permits unaligned input.
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        h = fnv(h, w);
    }
    for (; i < n; ++i)
        h = fnv(h, p[i]);
    return h;
}

namespace rpass {

// Everything that can fail comes first, the GPU save last of all. Past that point the copies
// cannot fail, so a return of 0 never leaves a half-overwritten CPU or RAM record.
int checkpoint_save(CPUState *ctx)
{
    Checkpoint &c = s_cp;
    const uint32_t dma_bytes = dma_snapshot_bytes();
    const uint32_t ram_bytes = g_psx_ram_size;
    c.failure = nullptr;
    if (c.ram_capacity < ram_bytes) {
        void *p = std::realloc(c.ram, ram_bytes);
        if (!p) {
            c.failure = "checkpoint_ram";
            return 0;
        }
        c.ram = static_cast<uint8_t *>(p);
        c.ram_capacity = ram_bytes;
    }
    if (!c.dma) {
        // At least one byte is requested because malloc(0) may return null, which would be taken
        // for a failure.
        c.dma = static_cast<uint8_t *>(std::malloc(dma_bytes ? dma_bytes : 1));
        if (!c.dma) {
            c.failure = "checkpoint_dma";
            return 0;
        }
    }
    if (!hooks().gpu_checkpoint_save()) {
        c.failure = "checkpoint_gpu";
        return 0;
    }
    std::memcpy(&c.cpu, ctx, sizeof c.cpu);
    c.ram_bytes = ram_bytes;
    std::memcpy(c.ram, memory_get_ram_ptr(), ram_bytes);
    std::memcpy(c.scratchpad, memory_get_scratchpad_ptr(), sizeof c.scratchpad);
    std::memcpy(c.icache, g_psx_icache_tv, sizeof c.icache);
    c.i_stat = i_stat;
    c.i_mask = i_mask;
    c.cycles_since_vblank = interrupts_get_cycles_since_vblank();
    read_timers(c.timers);
    c.dma_bytes = dma_bytes;
    dma_snapshot_write(c.dma);
    c.guest_store_count = g_guest_store_count;
    c.mmio_access_count = g_mmio_access_count;
    c.last_store_pc = g_debug_last_store_pc;
    c.current_function = g_debug_current_func_addr;
    c.dispatch_depth = g_psx_dispatch_depth;
    c.call_bail = g_psx_call_bail;
    read_nesting(c.nest);
    // Opened once the save is certain to succeed; checkpoint_restore closes it with the rollback.
    hooks().precision_checkpoint_begin();
    return 1;
}

const char *checkpoint_failure() { return s_cp.failure; }

// Needs an earlier successful checkpoint_save, which it does not check. The record itself is left
// unchanged.
void checkpoint_restore(CPUState *ctx)
{
    const Checkpoint &c = s_cp;
    hooks().gpu_checkpoint_restore();
    dma_snapshot_read(c.dma, c.dma_bytes);
    const TimerSnapshot &t = c.timers;
    timers_set_snapshot(t.counter, t.mode, t.target, t.toggle, t.frac);
    interrupts_set_cycles_since_vblank(c.cycles_since_vblank);
    i_stat = c.i_stat;
    i_mask = c.i_mask;
    std::memcpy(memory_get_ram_ptr(), c.ram, c.ram_bytes);
    std::memcpy(memory_get_scratchpad_ptr(), c.scratchpad, sizeof c.scratchpad);
    std::memcpy(g_psx_icache_tv, c.icache, sizeof c.icache);
    std::memcpy(ctx, &c.cpu, sizeof c.cpu);
    // Must follow i_stat, i_mask and the CPU record: the cause bit depends on the first two and
    // lives in the third.
    psx_irq_refresh_cause_ip2();
    // The counters come after the device and memory restores, so whatever those calls may have
    // counted is overwritten.
    g_guest_store_count = c.guest_store_count;
    g_mmio_access_count = c.mmio_access_count;
    g_debug_last_store_pc = c.last_store_pc;
    g_debug_current_func_addr = c.current_function;
    g_psx_dispatch_depth = c.dispatch_depth;
    g_psx_call_bail = c.call_bail;
    write_nesting(c.nest);
    // The record holds no copy of the mod arenas; their own rollback undoes them, and state_hash
    // covers them separately.
    render_pass_mod_arenas_rollback();
    hooks().precision_checkpoint_rollback();
}

uint64_t state_hash(const CPUState *ctx)
{
    uint64_t h = kPassFnvBasis;
    const uint8_t *cpu = reinterpret_cast<const uint8_t *>(ctx);
    h = render_pass_fnv_words(h, cpu + offsetof(CPUState, gpr), sizeof ctx->gpr);
    h = fnv_bytes_each(h, cpu + offsetof(CPUState, hi), 8); // hi and lo
    // Three blocks of 32 words, 384 bytes, read in one run from cop0. This relies on the order of
    // the CPUState fields, just as the previous line relies on lo directly following hi.
    h = render_pass_fnv_words(h, cpu + offsetof(CPUState, cop0), 3 * 32 * 4);
    h = render_pass_fnv_words(h, memory_get_ram_ptr(), g_psx_ram_size);
    h = render_pass_fnv_words(h, memory_get_scratchpad_ptr(), 1024);
    h = fnv(h, render_pass_mod_arenas_hash());
    h = render_pass_fnv_words(h, g_psx_icache_tv, sizeof g_psx_icache_tv);
    const uint32_t irq[3] = {i_stat, i_mask, interrupts_get_cycles_since_vblank()};
    for (uint32_t v : irq)
        h = render_pass_fnv_words(h, &v, 4);
    // Neither the cycle count nor the scale snapshot below is written by checkpoint_restore, so
    // equal hashes also require that the pass left them alone or that they were put back
    // elsewhere.
    h = fnv(h, psx_cycle_count);
    PsxGuestCycleScaleSnapshot gcs{};
    psx_guest_cycle_scale_snapshot(&gcs);
    h = render_pass_fnv_words(h, &gcs, sizeof gcs);
    TimerSnapshot t{};
    read_timers(t);
    h = render_pass_fnv_words(h, t.counter, sizeof t.counter);
    h = render_pass_fnv_words(h, t.mode, sizeof t.mode);
    h = render_pass_fnv_words(h, t.target, sizeof t.target);
    h = render_pass_fnv_words(h, t.toggle, sizeof t.toggle);
    h = render_pass_fnv_words(h, t.frac, sizeof t.frac);
    // The buffer exists from the first checkpoint_save on. A hash taken before that omits DMA and
    // cannot be compared with a later one.
    if (s_cp.dma) {
        const uint32_t n = dma_snapshot_bytes();
        uint8_t *buf = scratch(n);
        if (buf) {
            dma_snapshot_write(buf);
            h = render_pass_fnv_words(h, buf, n);
        }
    }
    h = fnv(h, hooks().gpu_state_hash());
    // Devices a pass may not touch are not checkpointed: hashing them catches what the guards let by.
    const SavestateDevicePort &d = savestate_devices();
    h = hash_device(h, d.cdrom_bytes, d.cdrom_write);
    h = hash_device(h, d.spu_bytes, d.spu_write);
    h = hash_device(h, d.sio_bytes, d.sio_write);
    h = hash_device(h, d.mdec_bytes, d.mdec_write);
    return h;
}

// Tests the current nesting against the record, so it must run before checkpoint_restore rewrites
// it. The DMA registers, resume address, pending load and pose are restored but not compared here.
int nesting_balanced()
{
    HostNesting now;
    read_nesting(now);
    const HostNesting &c = s_cp.nest;
    return now.call_unit_depth == c.call_unit_depth && now.dma_exec_depth == c.dma_exec_depth &&
           now.host_store_depth == c.host_store_depth && now.interp_active == c.interp_active &&
           now.exec_phase == c.exec_phase && now.precise_mode == c.precise_mode && now.mixed_depth == c.mixed_depth &&
           now.flush_hook == c.flush_hook && now.span_lo == c.span_lo && now.span_hi == c.span_hi &&
           std::memcmp(now.mod_entry, c.mod_entry, sizeof c.mod_entry) == 0 &&
           now.host_call_depth == c.host_call_depth;
}

// Unlike nesting_balanced, it also reports the pending load and the cycle deferral. The deferral
// is not in the checkpoint, so the caller supplies it: recorded 2 and now 5 gives "cycle deferral
// +3".
int nesting_describe(int32_t recorded_defer, char *detail)
{
    HostNesting now;
    read_nesting(now);
    const HostNesting &c = s_cp.nest;
    // detail_add finds its place with strlen, so the text must start out empty.
    detail[0] = 0;
    int items = 0;
    if (g_psx_cyc_bb_defer != recorded_defer)
        detail_add(detail, items, "cycle deferral %+ld", long(g_psx_cyc_bb_defer) - recorded_defer);
    if (now.call_unit_depth != c.call_unit_depth)
        detail_add(detail, items, "call unit %+ld", long(now.call_unit_depth) - c.call_unit_depth);
    if (now.mixed_depth != c.mixed_depth)
        detail_add(detail, items, "native call depth %+ld", long(now.mixed_depth) - c.mixed_depth);
    if (now.flush_hook != c.flush_hook)
        detail_add(detail, items, "shard cycle hook");
    if (now.dma_exec_depth != c.dma_exec_depth)
        detail_add(detail, items, "DMA depth %+ld", long(now.dma_exec_depth) - c.dma_exec_depth);
    if (now.host_store_depth != c.host_store_depth)
        detail_add(detail, items, "host store depth %+ld", long(now.host_store_depth) - c.host_store_depth);
    if (now.interp_active != c.interp_active)
        detail_add(detail, items, "interpreter flag");
    if (now.precise_mode != c.precise_mode)
        detail_add(detail, items, "precise flag");
    if (now.exec_phase != c.exec_phase)
        detail_add(detail, items, "exec phase %ld->%ld", now.exec_phase, c.exec_phase);
    if (std::memcmp(&now.ld_delay, &c.ld_delay, sizeof c.ld_delay) != 0)
        detail_add(detail, items, "pending load");
    int32_t depth_now, depth_then;
    std::memcpy(&depth_now, now.mod_entry, 4);
    std::memcpy(&depth_then, c.mod_entry, 4);
    if (depth_now != depth_then)
        detail_add(detail, items, "mod entries %+ld", long(depth_now) - depth_then);
    if (std::memcmp(now.mod_entry + 8, c.mod_entry + 8, 8) != 0)
        detail_add(detail, items, "mod owner");
    if (std::memcmp(now.mod_entry + 16, c.mod_entry + 16, 16) != 0)
        detail_add(detail, items, "mod completion context");
    if (now.host_call_depth != c.host_call_depth)
        detail_add(detail, items, "host adapter depth %lu->%lu", long(c.host_call_depth), long(now.host_call_depth));
    if (now.span_hi != c.span_hi)
        detail_add(detail, items, "guest span");
    return items;
}

} // namespace rpass

// ---- Guards of the guest bus ----

int render_pass_mmio_read_allowed(uint32_t addr, uint32_t size)
{
    if (!g_psx_render_pass_active)
        return 1;
    // The address is compared unmasked, so it must already be physical.
    const bool device = in(addr, 0x1F801040, 0x1F80105F) || in(addr, 0x1F801800, 0x1F801803) ||
                        in(addr, 0x1F801820, 0x1F801827) || in(addr, 0x1F801C00, 0x1F801FFF);
    if (!device)
        return 1;
    // May leave by the abort point and not return; the 0 below is reached when none is armed.
    rpass::device_read_refused(addr, size);
    return 0;
}

// Returns -1 for a write that may go through, otherwise a refusal class from 0 to 5.
int32_t render_pass_mmio_class(uint32_t phys, uint32_t value, uint32_t size)
{
    // Passes whole words whose top byte is 0x04 or 0x10: 0x04000002 gives -1, 0x03000000 gives 4.
    if (phys == 0x1F801814) {
        const uint32_t cmd = value >> 24;
        return size == 4 && (cmd == 0x04 || cmd == 0x10) ? -1 : 4;
    }
    if (phys == 0x1F801810)
        return size == 4 ? -1 : 4;
    // Must precede the wider range below, which contains three of these four: 0x1F8010A8 is
    // allowed here, while 0x1F801088 falls through to class 3.
    if (in(phys, 0x1F801070, 0x1F801077) || in(phys, 0x1F8010F0, 0x1F8010F7) || in(phys, 0x1F8010A0, 0x1F8010AF) ||
        in(phys, 0x1F8010E0, 0x1F8010EF))
        return -1;
    if (in(phys, 0x1F801080, 0x1F8010FF))
        return 3;
    if (in(phys, 0x1F801C00, 0x1F801FFF))
        return 0;
    if (in(phys, 0x1F801800, 0x1F801803))
        return 1;
    if (in(phys, 0x1F801100, 0x1F80112F))
        return 2;
    return 5;
}

int32_t render_pass_store_to(RenderPassStoreTarget *t, uint32_t addr, uint32_t value, uint32_t size)
{
    // Tested before masking, which would otherwise fold 0xC0000010 onto RAM address 0x10.
    if (addr > 0xBFFFFFFFu)
        return 5;
    // The store is dropped but reported as -1, so the caller does not treat it as refused.
    if (t->isolated)
        return -1;
    const uint32_t phys = addr & 0x1FFFFFFFu;
    // RAM: 2 MiB appear four times in the first 8 MiB; 8 MiB once.
    if (phys < 0x800000u) {
        // ram_size must be a power of two for this mask. With 2 MiB, 0x612345 becomes 0x12345.
        const uint32_t off = phys & (t->ram_size - 1);
        if (off + size <= t->ram_size) {
            store_bytes(t->ram + off, value, size);
            return -1;
        }
        return 5;
    }
    if (phys < 0x1F800000u)
        return 5;
    if (phys < 0x1F800000u + t->scratchpad_size) {
        // The bytes that fall inside the scratchpad; a store straddling its end loses the rest.
        const uint32_t off = phys - 0x1F800000u;
        // With 1024 bytes, a 4-byte store at offset 1022 writes two. The subtraction cannot wrap,
        // as the range check above keeps off below the size.
        const uint32_t n = off + size <= t->scratchpad_size ? size : t->scratchpad_size - off;
        store_bytes(t->scratchpad + off, value, n);
        return -1;
    }
    if (!in(phys, 0x1F801000, 0x1F803FFF))
        return 5;
    const int32_t cls = render_pass_mmio_class(phys, value, size);
    // Without a callback an allowed write is dropped and still returns -1.
    if (cls == -1 && t->mmio_write)
        t->mmio_write(phys, value, size);
    return cls;
}

// savestate: the state blob's writer, its checker and its whole-or-nothing loader. Slots and
// requests are in savestate_slots.cpp.
#include "snapshots/savestate.h"

#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/atomic_file.h"
#include "runtime/core/cycle_scale.h"
#include "runtime/core/cycles.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/dma.h"
#include "runtime/core/fntrace.h"
#include "runtime/core/icache.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/kernel_bless.h"
#include "runtime/core/memory.h"
#include "runtime/core/mod_memory.h"
#include "runtime/core/overlay_watch.h"
#include "runtime/core/timers.h"

namespace {

// ---- The device table ----
uint32_t no_bytes() { return 0; }
void no_write(uint8_t *) {}
// An absent device has nothing to restore, so only an empty section passes here and in no_read;
// bytes saved from a real device are refused instead of being silently dropped.
int no_check(const uint8_t *, uint32_t size) { return size == 0; }
int no_read(const uint8_t *, uint32_t size) { return size == 0; }
void no_ends(uint32_t out[5]) { std::memset(out, 0, 5 * sizeof(uint32_t)); }
uint8_t *no_ram() { return nullptr; }
// Fills all 1,048,576 bytes, because the caller hands over an uninitialised or reused buffer and
// stores whatever is in it at full size.
void no_vram_out(uint16_t *out) { std::memset(out, 0, 1024 * 512 * 2); }
void no_vram_in(const uint16_t *) {}
const uint16_t *no_vram_cpu() { return nullptr; }
void no_op() {}
void no_canon(CPUState *) {}
void no_thumb(uint32_t *out, int w, int h)
{
    for (int i = 0; i < w * h; ++i)
        out[i] = 0xFF000000u;
}
int32_t no_tracking() { return 0; }
// Reporting all 512 rows as dirty, together with the null mask below, steers the mirror sync to a
// full copy.
int32_t all_rows() { return 512; }
const uint64_t *no_mask() { return nullptr; }
void no_notify(int, int, int) {}
void no_refused(int, int, const char *) {}

// Filled by position, so the order must follow the members of SavestateDevicePort. The six leading
// groups of four are size, writer, check and reader. The check and the reader share one signature,
// so the compiler would not notice the two being swapped.
const SavestateDevicePort kInertDevices = {
    no_bytes, no_write, no_check, no_read, no_bytes, no_write, no_check, no_read, no_bytes, no_write, no_check, no_read,
    no_bytes, no_write, no_check, no_read, no_bytes, no_write, no_check, no_read, no_bytes, no_write, no_check, no_read,
    no_ends,  no_ram,   no_bytes, no_vram_out, no_vram_in, no_vram_cpu, no_op, no_canon, no_op, no_op, no_thumb,
    no_tracking, all_rows, no_mask, no_op, no_tracking, no_notify, no_refused,
};
// Starts as the inert table, so the slots can be called without null tests before a real port is
// set.
SavestateDevicePort g_dev = kInertDevices;

constexpr uint32_t kVramBytes = 1024 * 512 * 2;
constexpr uint32_t kVramRows = 512;
constexpr uint32_t kVramRowPixels = 1024;

// The raw writer's copy of VRAM (see boot_state_vram_mirror_reset). Static, so that frequent raw
// saves neither allocate nor read the whole of VRAM.
struct VramMirror {
    // Row r starts at pixel r * 1024, as in VRAM itself, so a single row can be copied with the
    // same offset on both sides.
    uint16_t pixels[1024 * 512];
    bool valid;              // matches VRAM as of the last sync
    uint32_t last_rows;      // rows the last VRAM section copied (512 = all)
    bool last_incremental;   // it updated a valid mirror row by row
};
VramMirror s_mirror = {{}, false, kVramRows, false};

// Brings the mirror up to VRAM: only the dirty rows while tracking is on and the mirror is valid.
void sync_vram_mirror_for_save()
{
    VramMirror &m = s_mirror;
    const bool tracking = g_dev.vram_dirty_tracking() != 0;
    const uint16_t *cpu = g_dev.vram_cpu();
    // Row-by-row copying needs both the tracking and a direct pointer to the pixels. If either is
    // absent the whole picture is taken, through vram_out when there is no pointer.
    if (!tracking || !cpu) {
        if (cpu)
            std::memcpy(m.pixels, cpu, kVramBytes);
        else
            g_dev.vram_out(m.pixels);
        m.valid = true;
        m.last_rows = kVramRows;
        m.last_incremental = false;
        if (tracking)
            g_dev.vram_dirty_clear();
        return;
    }
    const int32_t dirty = g_dev.vram_dirty_rows();
    const uint64_t *mask = g_dev.vram_dirty_mask();
    const bool was_valid = m.valid;
    // The mirror can only be patched when it already matches VRAM apart from the marked rows. An
    // invalid mirror, a count of 512 or an absent mask means a full copy.
    if (!m.valid || dirty >= int32_t(kVramRows) || !mask) {
        std::memcpy(m.pixels, cpu, kVramBytes);
        m.valid = true;
        m.last_rows = kVramRows;
    } else {
        // The mask has one bit per row in 64-bit words: row 70 is bit 6 of word 1. A count of zero
        // skips the scan, since the mirror is then already current.
        for (uint32_t row = 0; row < kVramRows && dirty > 0; ++row)
            if (mask[row >> 6] >> (row & 63) & 1u)
                std::memcpy(m.pixels + row * kVramRowPixels, cpu + row * kVramRowPixels, kVramRowPixels * 2);
        m.last_rows = uint32_t(dirty < 0 ? 0 : dirty);
    }
    m.last_incremental = m.last_rows < kVramRows && was_valid;
    // The optional self-check reads all of VRAM again and compares. A difference means a write
    // escaped the row tracking, so the fresh picture replaces the mirror and the save still gets
    // correct pixels.
    if (g_dev.vram_dirty_verify()) {
        std::vector<uint16_t> now(1024 * 512);
        g_dev.vram_out(now.data());
        if (std::memcmp(now.data(), m.pixels, kVramBytes) != 0) {
            std::fprintf(stderr, "velmorath: VRAM dirty VERIFY FAIL dirty_rows=%u incr=%d — forcing full mirror\n",
                         m.last_rows, m.last_incremental ? 1 : 0);
            std::memcpy(m.pixels, now.data(), kVramBytes);
            m.last_incremental = false;
            m.last_rows = kVramRows;
        }
    }
    // Cleared only after the copy, so the marks that gather from here on are exactly the rows the
    // next sync must fetch.
    g_dev.vram_dirty_clear();
}
constexpr uint32_t kCpuWords = 131;

// Least significant byte first whatever the host's order: 0x12345678 is appended as 78 56 34 12.
// get32 is the exact reverse.
void put32(std::vector<uint8_t> &v, uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v.push_back(uint8_t(x >> (8 * i)));
}
// The low word goes first, which is the order get64 expects.
void put64(std::vector<uint8_t> &v, uint64_t x)
{
    put32(v, uint32_t(x));
    put32(v, uint32_t(x >> 32));
}
uint32_t get32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t get64(const uint8_t *p) { return get32(p) | uint64_t(get32(p + 4)) << 32; }

// LZCR as the console derives it from LZCS: leading bits equal to the sign bit.
uint32_t lzcr_of(uint32_t lzcs)
{
    // Inverting a negative value turns its leading ones into leading zeros, so one count serves
    // both signs: 0xFFFF0000 becomes 0x0000FFFF and gives 16.
    const uint32_t v = (lzcs & 0x80000000u) ? ~lzcs : lzcs;
    // Reached by both 0 and 0xFFFFFFFF, where all 32 bits equal the sign. __builtin_clz is
    // undefined for zero, so this test must come first.
    if (v == 0)
        return 32;
    return uint32_t(__builtin_clz(v));
}

// The blob under construction. raw turns compression off for the whole blob, trading size for
// speed.
struct Writer {
    std::vector<uint8_t> out;
    bool raw = false;
};

// Stored form: id, flag 0, a 64-bit length, then the bytes, which makes a 16-byte header. A length
// of zero still writes the header, so the section counts as present on load.
void section_stored(Writer &w, uint32_t id, const uint8_t *data, uint32_t len)
{
    put32(w.out, id);
    put32(w.out, 0);
    put64(w.out, len);
    w.out.insert(w.out.end(), data, data + len);
}

// Compressed when not raw and at least kStateCompressMin bytes; stored when compression fails.
bool section(Writer &w, uint32_t id, const uint8_t *data, uint32_t len, std::string &err)
{
    // A null pointer is accepted only together with a zero length.
    if (!data && len) {
        err = "section " + std::to_string(id) + " has no data";
        return false;
    }
    if (!w.raw && len >= kStateCompressMin) {
        // compressBound gives the worst-case size, so compress2 cannot run out of room. On success
        // it overwrites bound with the real size.
        uLongf bound = compressBound(len);
        const size_t head = w.out.size();
        w.out.resize(head + 16 + 4 + bound);
        // Taken after the resize, which may have moved the buffer.
        uint8_t *p = w.out.data() + head;
        if (compress2(p + 20, &bound, data, len, 1) == Z_OK) {
            // The header goes in front of the compressed bytes, which are in place already.
            const uint64_t plen = uint64_t(bound) + 4;
            // The payload length counts the 4-byte inflated length in front of the zlib data. For
            // 1000 compressed bytes it is 1004, and the section takes 16 + 1004 = 1020 bytes in
            // all.
            const uint32_t head_words[5] = {id, 1, uint32_t(plen), uint32_t(plen >> 32), len};
            for (int i = 0; i < 5; ++i)
                for (int b = 0; b < 4; ++b)
                    p[4 * i + b] = uint8_t(head_words[i] >> (8 * b));
            w.out.resize(head + 20 + bound);
            return true;
        }
        // Gives back the reserved space, so that the stored form starts exactly where the failed
        // attempt did.
        w.out.resize(head);
    }
    section_stored(w, id, data, len);
    return true;
}

bool device_section(Writer &w, uint32_t id, uint32_t (*bytes)(), void (*write)(uint8_t *), std::string &err)
{
    const uint32_t n = bytes();
    // At least one byte, so that the device's writer and section() get a real pointer even when
    // the size is zero.
    std::vector<uint8_t> buf(n ? n : 1);
    write(buf.data());
    return section(w, id, buf.data(), n, err);
}

// ---- Load staging ----
struct Staged {
    uint32_t id;
    const uint8_t *data;
    uint32_t len;
    std::vector<uint8_t> owned; // the inflated form
};

// The per-id length and content rules; true when acceptable. Unknown ids are accepted (skipped).
bool section_ok(uint32_t id, const uint8_t *d, uint32_t n)
{
    switch (id) {
    case kSecCpu: return n == kCpuWords * 4;
    case kSecRam: return n == memory_get_ram_bytes();
    case kSecScratch: return n == 1024;
    // Both forms hold the status and the mask; the 12-byte one adds the cycles since vblank, which
    // apply takes as 0 when they are absent.
    case kSecIrq: return n == 8 || n == 12;
    case kSecTimers: return n == 48;
    case kSecCycles: return n == 8;
    case kSecGpu: return n == g_dev.gpu_bytes() && g_dev.gpu_validate(d, n);
    case kSecVram: return n == kVramBytes;
    case kSecSpu: return g_dev.spu_validate(d, n) != 0;
    case kSecSpuRam: return n == g_dev.spu_ram_bytes();
    case kSecCdrom: return g_dev.cdrom_validate(d, n) != 0;
    case kSecDma: return n == dma_snapshot_bytes();
    case kSecSio: return g_dev.sio_validate(d, n) != 0;
    // Whole words only, and no more of them than this machine's bitmap has; a shorter bitmap is
    // accepted.
    case kSecDirty: return n % 4 == 0 && n / 4 <= dirty_ram_get_bitmap_word_count();
    case kSecMdec: return g_dev.mdec_validate(d, n) != 0;
    case kSecIcache: return n == kIcacheEntries * 4;
    case kSecModMem: return psx_mod_memory_snapshot_validate(d, n) != 0;
    // A little-endian word that must be exactly 0 or 1.
    case kSecStarted: return n == 4 && d[0] <= 1 && d[1] == 0 && d[2] == 0 && d[3] == 0;
    case kSecCycleScale: return n == 12;
    // Two remaining waits of 4 bytes each, the stall bytes at offsets 8 to 43, and the load
    // latency at 44.
    case kSecCpuTiming: return n == 48;
    case kSecSpuCd: return n >= 4 && n % 4 == 0 && g_dev.spu_cd_validate(d, n);
    default: return true;
    }
}

// The 48 bytes are grouped by field, not by timer: c at 0, m at 6, t at 18, g at 24 and f at 36,
// each for three timers. The timer part of boot_state_save_buffer writes the same order, so the
// two must change together.
void unpack_timers(const uint8_t *d, uint16_t c[3], uint32_t m[3], uint16_t t[3], uint32_t g[3], uint32_t f[3])
{
    for (int i = 0; i < 3; ++i) {
        c[i] = uint16_t(d[2 * i] | d[2 * i + 1] << 8);
        m[i] = get32(d + 6 + 4 * i);
        t[i] = uint16_t(d[18 + 2 * i] | d[19 + 2 * i] << 8);
        g[i] = get32(d + 24 + 4 * i);
        f[i] = get32(d + 36 + 4 * i);
    }
}

// Pass 1: every structural and content rule, nothing touched. Inflated sections are owned by out.
bool parse(const uint8_t *data, size_t size, uint32_t checksum, uint32_t entry, std::vector<Staged> &out,
           std::string &err)
{
    char reason[256];
    if (!boot_state_check_buffer(data, size, checksum, entry, reason, sizeof reason)) {
        err = std::string("header rejected: ") + (reason[0] ? reason : "unknown");
        return false;
    }
    const uint32_t version = get32(data + 4);
    const uint32_t count = get32(data + 28);
    // Checked before the reserve below, so a damaged count cannot ask for a huge allocation.
    if (count < 1 || count > kStateMaxSections) {
        err = "section count " + std::to_string(count) + " outside 1..256";
        return false;
    }
    out.clear();
    out.reserve(count);
    size_t pos = kStateHeaderBytes;
    uint64_t inflated_total = 0;
    // Indexed by section id; entry 0 stays unused because the known ids run from 1 to 21.
    bool seen[22] = {};
    for (uint32_t i = 0; i < count; ++i) {
        const std::string where = "section " + std::to_string(i);
        // pos never passes size: the header check guarantees the first step and the length test
        // below each later one. The unsigned subtraction therefore cannot wrap.
        if (size - pos < kStateSectionHeaderBytes) {
            err = where + ": truncated header";
            return false;
        }
        const uint32_t id = get32(data + pos);
        const uint32_t flag = get32(data + pos + 4);
        const uint64_t len = get64(data + pos + 8);
        pos += kStateSectionHeaderBytes;
        // Compared as 64-bit values before the length is narrowed to 32 bits; narrowing first
        // would let a huge length pass as a small one.
        if (len > kStateMaxBytes || len > size - pos) {
            err = where + " (id " + std::to_string(id) + "): payload length " + std::to_string(len) +
                  " exceeds the blob";
            return false;
        }
        Staged s{id, data + pos, uint32_t(len), {}};
        if (flag == 1) {
            if (len < 4) {
                err = where + " (id " + std::to_string(id) + "): compressed payload below 4 bytes";
                return false;
            }
            // The inflated length comes from the blob itself, so it is bounded before it sizes a
            // buffer.
            const uint32_t ulen = get32(data + pos);
            if (ulen < 1 || ulen > kStateMaxBytes) {
                err = where + " (id " + std::to_string(id) + "): inflated length " + std::to_string(ulen) +
                      " outside 1..64 MiB";
                return false;
            }
            // A compressed section with an unknown id is stepped over without being inflated.
            // Stored sections do not count towards the total either, since the size of the blob
            // already bounds them.
            if (id >= 1 && id <= 21) {
                // Sizes are checked before anything is allocated for the data.
                inflated_total += ulen;
                if (inflated_total > kStateMaxInflatedTotal) {
                    err = where + " (id " + std::to_string(id) + "): inflated sections exceed 96 MiB together";
                    return false;
                }
                s.owned.resize(ulen);
                uLongf got = ulen;
                // Output shorter than announced is refused as well, since the rest of the buffer
                // would hold zeros that nobody saved.
                if (uncompress(s.owned.data(), &got, data + pos + 4, uLong(len - 4)) != Z_OK || got != ulen) {
                    err = where + " (id " + std::to_string(id) + "): inflate failed";
                    return false;
                }
                s.data = s.owned.data();
                s.len = ulen;
            }
        } else if (flag != 0) {
            err = where + " (id " + std::to_string(id) + "): unknown flag " + std::to_string(flag);
            return false;
        }
        pos += size_t(len);
        if (id >= 1 && id <= 21) {
            if (!section_ok(id, s.data, s.len)) {
                err = where + " (id " + std::to_string(id) + "): " + std::to_string(s.len) +
                      " bytes refused by its rules";
                return false;
            }
            // Other known ids may repeat. Each copy is staged and applied in turn, so the last one
            // wins.
            if (id == kSecStarted && seen[id]) {
                err = where + ": a second game-started section";
                return false;
            }
            seen[id] = true;
            out.push_back(std::move(s));
        }
    }
    // Ids 1 to 15 must be there, whatever the version. The later ones are optional apart from the
    // two cases below.
    for (uint32_t id = 1; id <= 15; ++id) {
        if (!seen[id]) {
            err = "required section " + std::to_string(id) + " missing";
            return false;
        }
    }
    // Asked of the running machine, not of the blob: with mod memory configured, a state without
    // it would leave that memory at its present content.
    if (psx_mod_memory_snapshot_bytes() != 0 && !seen[kSecModMem]) {
        err = "mod memory section missing";
        return false;
    }
    // Versions 7 and 8 may lack this section, and the game-started flag then keeps its present
    // value.
    if (version == 9 && !seen[kSecStarted]) {
        err = "version 9 state without its game-started section";
        return false;
    }
    return true;
}

// Pass 2: applies the staged sections in order; false names the section a device refused.
bool apply(const std::vector<Staged> &secs, CPUState *cpu, std::string &err)
{
    // Works straight on the live machine, so a refusal halfway leaves it partly loaded; the caller
    // must hold a backup. The order is that of the blob, which matters for the CPU timing below.
    for (const Staged &s : secs) {
        const uint8_t *d = s.data;
        const uint32_t n = s.len;
        bool ok = true;
        switch (s.id) {
        case kSecCpu:
            std::memcpy(cpu, d, kCpuWords * 4);
            // The words were copied raw, so the GTE registers are brought into their canonical
            // form before anything reads them.
            g_dev.gte_canonicalize(cpu);
            break;
        case kSecRam:
            std::memcpy(memory_get_ram_ptr(), d, n);
            psx_kernel_bless_note_range(0, n);
            break;
        case kSecScratch: std::memcpy(memory_get_scratchpad_ptr(), d, n); break;
        case kSecIrq:
            i_stat = get32(d);
            i_mask = get32(d + 4);
            interrupts_set_cycles_since_vblank(n == 12 ? get32(d + 8) : 0);
            break;
        case kSecTimers: {
            uint16_t c[3], t[3];
            uint32_t m[3], g[3], f[3];
            unpack_timers(d, c, m, t, g, f);
            ok = timers_set_snapshot(c, m, t, g, f) != 0;
            break;
        }
        case kSecCycles:
            psx_cycle_count = get64(d);
            // The saved count was taken with all batched cycles flushed, so no fraction of the
            // machine being replaced may carry over into it.
            g_psx_gcs_frac = 0;
            break;
        case kSecGpu: ok = g_dev.gpu_read(d, n) != 0; break;
        case kSecVram: {
            // The payload may start at any byte of the blob, so it goes through a properly aligned
            // buffer before being used as 16-bit pixels.
            std::vector<uint16_t> px(1024 * 512);
            std::memcpy(px.data(), d, kVramBytes);
            g_dev.vram_in(px.data());
            // The mirror follows what was loaded, so the next raw save copies only rows written after it.
            if (g_dev.vram_dirty_tracking()) {
                std::memcpy(s_mirror.pixels, px.data(), kVramBytes);
                s_mirror.valid = true;
                g_dev.vram_dirty_clear();
            } else {
                // Without tracking nothing records later writes to VRAM, so the mirror must not be
                // taken for current.
                s_mirror.valid = false;
            }
            break;
        }
        case kSecSpu: ok = g_dev.spu_read(d, n) != 0; break;
        case kSecSpuRam:
            // With no SPU memory there is nothing to copy into.
            if (g_dev.spu_ram())
                std::memcpy(g_dev.spu_ram(), d, n);
            break;
        case kSecCdrom: ok = g_dev.cdrom_read(d, n) != 0; break;
        case kSecDma: ok = dma_snapshot_read(d, n) != 0; break;
        case kSecSio: ok = g_dev.sio_read(d, n) != 0; break;
        case kSecDirty: {
            std::vector<uint32_t> w(n / 4);
            for (uint32_t i = 0; i < n / 4; ++i)
                w[i] = get32(d + 4 * i);
            dirty_ram_set_bitmap_words(w.data(), n / 4);
            break;
        }
        case kSecMdec: ok = g_dev.mdec_read(d, n) != 0; break;
        case kSecIcache:
            for (uint32_t i = 0; i < kIcacheEntries; ++i)
                g_psx_icache_tv[i] = get32(d + 4 * i);
            break;
        case kSecModMem: ok = psx_mod_memory_snapshot_read(d, n) != 0; break;
        case kSecStarted: fntrace_restore_game_started(d[0]); break;
        case kSecCycleScale: {
            PsxGuestCycleScaleSnapshot c{get32(d), get32(d + 4), get32(d + 8)};
            psx_guest_cycle_scale_restore(&c);
            break;
        }
        case kSecCpuTiming:
            std::memcpy(cpu->stall, d + 8, PSX_STALL_ENTRIES);
            cpu->load_latency = int32_t(get32(d + 44));
            // Waits are stored relative to the clock, so this needs the cycle section applied
            // first, and the writer places it earlier. A unit ready at 1030 when the clock read
            // 1000 is saved as 30 and comes back as 1000 + 30.
            cpu->gte_ready_cycle = psx_cycle_count + get32(d);
            cpu->muldiv_ready_cycle = psx_cycle_count + get32(d + 4);
            g_boot_state_cpu_timing_restored = 1;
            break;
        case kSecSpuCd: ok = g_dev.spu_cd_read(d, n) != 0; break;
        default: break;
        }
        if (!ok) {
            err = "section " + std::to_string(s.id) + " refused by its device";
            return false;
        }
    }
    // Done once, after the last section, because whatever was derived from the old RAM content is
    // now stale.
    overlay_watch_invalidate_after_ram_restore();
    return true;
}

uint32_t layout_cookie_now()
{
    // Combined with XOR, so that states differing only in RAM size have cookies that differ by
    // exactly kStateRam8Tag. boot_state_check_buffer relies on this to name that case.
    return psx_mod_memory_layout_cookie() ^ (psx_ram_8mb_active() ? kStateRam8Tag : 0u) ^ kStateGameIdentity;
}

// Appends ",reason" (no comma first) while it fits.
void add_reason(char *buf, size_t size, const char *text)
{
    if (!buf || size == 0)
        return;
    const size_t have = std::strlen(buf);
    // A reason that does not fit is left out whole, never cut. With 10 characters present and 5 to
    // add, 10 + 6 + 1 = 17 bytes are needed, so a 16-byte buffer keeps its old text.
    const size_t need = (have ? 1 : 0) + std::strlen(text);
    if (have + need + 1 > size)
        return;
    if (have)
        std::strcat(buf, ",");
    std::strcat(buf, text);
}

double now_ms()
{
    using namespace std::chrono;
    // The steady clock does not jump when the system time is set, so the difference of two
    // readings is a true duration.
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

void savestate_set_devices(const SavestateDevicePort *port) { psx_port_set(g_dev, port, kInertDevices); }
// This is the live table, not a copy, so a later savestate_set_devices shows through a reference
// already held.
const SavestateDevicePort &savestate_devices() { return g_dev; }

uint32_t boot_state_layout_cookie() { return layout_cookie_now(); }

bool boot_state_save_buffer(const CPUState *cpu, uint32_t checksum, uint32_t entry, bool raw,
                            std::vector<uint8_t> &out, std::string &err)
{
    out.clear();
    if (!cpu) {
        err = "no CPU record";
        return false;
    }
    const uint32_t mod_bytes = psx_mod_memory_snapshot_bytes();
    const bool scaled = psx_guest_cycle_scale_config() != 1;
    // Must equal the number of sections written below, because parse reads exactly that many. 19
    // are always written; mod memory and a cycle scale other than 1 add one each, up to 21. Both
    // conditions are read once here and reused, so header and content agree. Anyone adding a
    // section must raise this.
    const uint32_t count = 18 + (mod_bytes ? 1 : 0) + 1 + (scaled ? 1 : 0);

    // One consistent instant: every charged cycle on the clock, devices and the mixer caught up.
    psx_cyc_batch_flush();
    psx_devices_service_to_now();
    g_dev.catch_up();

    Writer w;
    w.raw = raw;
    w.out.reserve(raw ? (4u << 20) : (1u << 20));
    // Nine words make the 36-byte header. boot_state_check_buffer and parse read them by offset:
    // version at 4, checksum at 8, section count at 28, layout cookie at 32.
    put32(w.out, kStateMagic);
    put32(w.out, kStateVersion);
    put32(w.out, checksum);
    put32(w.out, entry);
    put32(w.out, kStateCodegenHash);
    put32(w.out, kStateAbiTag);
    put32(w.out, kStateCodegenVersion);
    put32(w.out, count);
    put32(w.out, layout_cookie_now());

    uint32_t words[kCpuWords];
    std::memcpy(words, cpu, sizeof words);
    // Only the copy is patched, since the CPU record is const here. Index 98 takes the count
    // derived from gte_data[30], so the blob is right even if the live register has not been
    // refreshed.
    words[3 + 32 + 32 + 31] = lzcr_of(cpu->gte_data[30]);
    bool ok = section(w, kSecCpu, reinterpret_cast<const uint8_t *>(words), sizeof words, err);
    ok = ok && section(w, kSecRam, memory_get_ram_ptr(), memory_get_ram_bytes(), err);
    ok = ok && section(w, kSecScratch, memory_get_scratchpad_ptr(), 1024, err);
    if (ok && mod_bytes) {
        std::vector<uint8_t> m(mod_bytes);
        psx_mod_memory_snapshot_write(m.data());
        ok = section(w, kSecModMem, m.data(), mod_bytes, err);
    }
    if (ok) {
        std::vector<uint8_t> irq;
        put32(irq, i_stat);
        put32(irq, i_mask);
        put32(irq, interrupts_get_cycles_since_vblank());
        section_stored(w, kSecIrq, irq.data(), 12);

        uint16_t c[3], t[3];
        uint32_t m[3], g[3], f[3];
        timers_get_snapshot(c, m, t, g, f);
        std::vector<uint8_t> tim;
        for (int i = 0; i < 3; ++i)
            tim.push_back(uint8_t(c[i])), tim.push_back(uint8_t(c[i] >> 8));
        for (int i = 0; i < 3; ++i)
            put32(tim, m[i]);
        for (int i = 0; i < 3; ++i)
            tim.push_back(uint8_t(t[i])), tim.push_back(uint8_t(t[i] >> 8));
        for (int i = 0; i < 3; ++i)
            put32(tim, g[i]);
        for (int i = 0; i < 3; ++i)
            put32(tim, f[i]);
        section_stored(w, kSecTimers, tim.data(), 48);

        // Flushed again right before the clock is read, so cycles batched since the first flush
        // are in the stored count.
        psx_cyc_batch_flush();
        std::vector<uint8_t> cyc;
        put64(cyc, psx_cycle_count);
        section_stored(w, kSecCycles, cyc.data(), 8);
    }
    ok = ok && device_section(w, kSecGpu, g_dev.gpu_bytes, g_dev.gpu_write, err);
    // Only raw saves go through the mirror; they are the frequent ones, and copying just the
    // changed rows pays off there.
    if (ok && raw && g_dev.vram_dirty_tracking()) {
        sync_vram_mirror_for_save();
        ok = section(w, kSecVram, reinterpret_cast<const uint8_t *>(s_mirror.pixels), kVramBytes, err);
    } else if (ok) {
        std::vector<uint16_t> px(1024 * 512);
        g_dev.vram_out(px.data());
        ok = section(w, kSecVram, reinterpret_cast<const uint8_t *>(px.data()), kVramBytes, err);
        // Only the statistics are reset. The mirror's pixels and the dirty marks stay untouched,
        // so a compressed save between two raw ones does not break their row-by-row chain.
        s_mirror.last_rows = kVramRows;
        s_mirror.last_incremental = false;
    }
    ok = ok && device_section(w, kSecSpu, g_dev.spu_bytes, g_dev.spu_write, err);
    if (ok) {
        // Stands in as a non-null pointer when there is no SPU memory; the section is then written
        // with length zero, since its id still has to be present.
        std::vector<uint8_t> none(1);
        uint8_t *ram = g_dev.spu_ram();
        ok = section(w, kSecSpuRam, ram ? ram : none.data(), ram ? g_dev.spu_ram_bytes() : 0, err);
    }
    ok = ok && device_section(w, kSecCdrom, g_dev.cdrom_bytes, g_dev.cdrom_write, err);
    ok = ok && device_section(w, kSecDma, dma_snapshot_bytes, dma_snapshot_write, err);
    ok = ok && device_section(w, kSecSio, g_dev.sio_bytes, g_dev.sio_write, err);
    ok = ok && device_section(w, kSecMdec, g_dev.mdec_bytes, g_dev.mdec_write, err);
    if (ok) {
        std::vector<uint8_t> ic;
        for (uint32_t i = 0; i < kIcacheEntries; ++i)
            put32(ic, g_psx_icache_tv[i]);
        ok = section(w, kSecIcache, ic.data(), uint32_t(ic.size()), err);
    }
    if (ok) {
        std::vector<uint8_t> dirty;
        for (uint32_t i = 0; i < dirty_ram_get_bitmap_word_count(); ++i)
            put32(dirty, dirty_ram_get_bitmap_word(i));
        ok = section(w, kSecDirty, dirty.data(), uint32_t(dirty.size()), err);
    }
    if (ok) {
        std::vector<uint8_t> st;
        put32(st, fntrace_is_game_started() ? 1 : 0);
        section_stored(w, kSecStarted, st.data(), 4);
    }
    ok = ok && device_section(w, kSecSpuCd, g_dev.spu_cd_bytes, g_dev.spu_cd_write, err);
    if (ok) {
        std::vector<uint8_t> tm;
        const uint64_t now = psx_cycle_count;
        // A wait that has already ended is stored as 0; subtracting without the test would wrap to
        // a huge number. With the clock at 1000, a ready cycle of 990 gives 0 and one of 1030
        // gives 30.
        put32(tm, cpu->gte_ready_cycle > now ? uint32_t(cpu->gte_ready_cycle - now) : 0);
        put32(tm, cpu->muldiv_ready_cycle > now ? uint32_t(cpu->muldiv_ready_cycle - now) : 0);
        tm.insert(tm.end(), cpu->stall, cpu->stall + PSX_STALL_ENTRIES);
        put32(tm, uint32_t(cpu->load_latency));
        section_stored(w, kSecCpuTiming, tm.data(), 48);
    }
    if (ok && scaled) {
        PsxGuestCycleScaleSnapshot c{};
        psx_guest_cycle_scale_snapshot(&c);
        std::vector<uint8_t> cs;
        put32(cs, c.frac);
        put32(cs, c.mod_open);
        put32(cs, c.ram_open);
        section_stored(w, kSecCycleScale, cs.data(), 12);
    }
    if (!ok)
        return false;
    // Handed over only when every section succeeded. After a failure out stays empty, as it was
    // cleared at the start.
    out = std::move(w.out);
    return true;
}

void boot_state_vram_mirror_reset()
{
    // The old pixels stay in place but are no longer relied on, so the next tracked raw save
    // copies all 512 rows.
    s_mirror.valid = false;
    s_mirror.last_rows = kVramRows;
    s_mirror.last_incremental = false;
}

uint32_t boot_state_last_vram_dirty_rows() { return s_mirror.last_rows; }
int boot_state_last_vram_incremental() { return s_mirror.last_incremental ? 1 : 0; }

bool boot_state_save(const CPUState *cpu, uint32_t checksum, uint32_t entry, const std::string &path,
                     std::string &err)
{
    std::vector<uint8_t> blob;
    if (!boot_state_save_buffer(cpu, checksum, entry, false, blob, err)) {
        err = path + ": " + err;
        return false;
    }
    return host_write_file_atomic(path, std::string(blob.begin(), blob.end()), err);
}

int boot_state_check_buffer(const uint8_t *data, size_t size, uint32_t checksum, uint32_t entry, char *reason,
                            size_t reason_size)
{
    // The reason buffer is optional. It must start as an empty string, because add_reason measures
    // what is already there.
    if (reason && reason_size)
        reason[0] = '\0';
    char tmp[96];
    // Comes before any field is read, since the reads below reach up to byte 35.
    if (!data || size < kStateHeaderBytes) {
        add_reason(reason, reason_size, "missing_or_truncated");
        return 0;
    }
    if (size > kStateMaxBytes) {
        add_reason(reason, reason_size, "too_large");
        return 0;
    }
    bool bad = false;
    const uint32_t magic = get32(data);
    if (magic != kStateMagic) {
        std::snprintf(tmp, sizeof tmp, "magic=%08X(want %08X)", magic, kStateMagic);
        add_reason(reason, reason_size, tmp);
        bad = true;
    }
    const uint32_t cookie = get32(data + 32), mine = layout_cookie_now();
    if (cookie != mine) {
        // The blob differs only in RAM size, so its size is the opposite of ours: on an 8 MiB
        // machine the text reads main_ram=2MiB(want 8MiB).
        if (cookie == (mine ^ kStateRam8Tag)) {
            const bool eight = psx_ram_8mb_active() != 0;
            std::snprintf(tmp, sizeof tmp, "main_ram=%uMiB(want %uMiB)", eight ? 2u : 8u, eight ? 8u : 2u);
            add_reason(reason, reason_size, tmp);
        } else {
            add_reason(reason, reason_size, "enhancement_memory_layout_or_execution_profile");
        }
        // A layout mismatch ends the check at once, while the mismatches below are collected so
        // that one message can name several.
        return 0;
    }
    const uint32_t version = get32(data + 4);
    if (version < 7 || version > 9) {
        std::snprintf(tmp, sizeof tmp, "version=%u(want %u..%u)", version, 7u, 9u);
        add_reason(reason, reason_size, tmp);
        bad = true;
    }
    struct Field {
        uint32_t off, want;
        const char *fmt;
    };
    // Each format takes the value found and then the value wanted, both 32 bits wide. The offsets
    // must match the order in which the header is written.
    const Field fields[] = {
        {8, checksum, "bios=%08X(want %08X)"},
        {12, entry, "entry=%08X(want %08X)"},
        {16, kStateCodegenHash, "codegen_hash=%08X(want %08X)"},
        {20, kStateAbiTag, "abi_tag=%d(want %d)"},
        {24, kStateCodegenVersion, "codegen_ver=%u(want %u)"},
    };
    for (const Field &f : fields) {
        const uint32_t have = get32(data + f.off);
        if (have != f.want) {
            std::snprintf(tmp, sizeof tmp, f.fmt, have, f.want);
            add_reason(reason, reason_size, tmp);
            bad = true;
        }
    }
    return bad ? 0 : 1;
}

bool boot_state_validate(const uint8_t *data, size_t size, uint32_t checksum, uint32_t entry, std::string &err)
{
    std::vector<Staged> secs;
    // Runs the full first pass, inflating included, and throws the staged sections away, so the
    // machine is not touched.
    return parse(data, size, checksum, entry, secs, err);
}

bool boot_state_load_buffer(const uint8_t *data, size_t size, uint32_t checksum, uint32_t entry, CPUState *cpu,
                            std::string &err)
{
    if (!cpu) {
        err = "no CPU record";
        return false;
    }
    const double t0 = now_ms();
    std::vector<Staged> secs;
    // Comes before the backup, so a malformed blob is turned away while the machine is still
    // untouched.
    if (!parse(data, size, checksum, entry, secs, err)) {
        std::fprintf(stderr, "boot_state: reject — %s\n", err.c_str());
        return false;
    }
    // Devices may refuse content that passed their checks; the backup puts everything back then.
    std::vector<uint8_t> backup;
    // The sections cover only part of the CPU record and apply writes into it directly, so the
    // whole record is kept to undo a refused load.
    const CPUState cpu_before = *cpu;
    // Applying the backup would itself set this flag to 1, so its earlier value has to be kept
    // apart.
    const int32_t timing_before = g_boot_state_cpu_timing_restored;
    std::string berr;
    if (!boot_state_save_buffer(cpu, checksum, entry, true, backup, berr)) {
        err = "cannot take the backup before loading: " + berr;
        return false;
    }
    if (!apply(secs, cpu, err)) {
        std::vector<Staged> back;
        // A separate message, so that err still tells why the device refused the load.
        std::string rerr;
        if (!parse(backup.data(), backup.size(), checksum, entry, back, rerr) || !apply(back, cpu, rerr))
            std::fprintf(stderr, "boot_state: restoring the machine after a refused load failed: %s\n", rerr.c_str());
        *cpu = cpu_before;
        g_boot_state_cpu_timing_restored = timing_before;
        std::fprintf(stderr, "boot_state: reject — %s (machine restored)\n", err.c_str());
        return false;
    }
    std::fprintf(stderr, "savestate: load_timing total=%.1f ms (file=%zu)\n", now_ms() - t0, size);
    return true;
}

bool boot_state_load(const std::string &path, uint32_t checksum, uint32_t entry, CPUState *cpu, std::string &err)
{
    std::string text;
    if (!host_read_file_bounded(path, kStateMaxBytes, text, err))
        return false;
    // Gives a clearer message than the header check would for a file too short to hold a header.
    if (text.size() < kStateHeaderBytes) {
        err = path + ": bad size " + std::to_string(text.size()) + " (a state has at least 36 bytes)";
        return false;
    }
    if (!boot_state_load_buffer(reinterpret_cast<const uint8_t *>(text.data()), text.size(), checksum, entry, cpu,
                                err)) {
        err = path + ": " + err;
        return false;
    }
    return true;
}

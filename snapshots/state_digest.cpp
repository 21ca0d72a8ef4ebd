// state_digest: the digests, serialising each device through its savestate section.
#include "snapshots/state_digest.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "runtime/core/checksum.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/dma.h"
#include "runtime/core/icache.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/machine.h"
#include "runtime/core/memory.h"
#include "runtime/core/timers.h"
#include "snapshots/savestate.h"

namespace {

// Scratch kept between calls so that digesting every frame does not allocate.
std::vector<uint8_t> g_scratch;

int no_mod_digest() { return 0; }
uint32_t zero_mod_digest() { return 0; }
constexpr StateDigestModSource kNoModSource = {no_mod_digest, zero_mod_digest};
// Both pointers in here are non-null at any time, because state_digest_set_mod_source swaps an
// incomplete source for kNoModSource; the digest code calls through them unchecked.
StateDigestModSource g_mod_source = kNoModSource;

// A device whose section is 0 bytes long digests to 0. The section is written to the front of
// g_scratch, so the contents last only until the next digest that uses the buffer.
uint32_t device_crc(uint32_t (*bytes)(), void (*write)(uint8_t *))
{
    const uint32_t n = bytes();
    if (n == 0)
        return 0;
    // The buffer grows but does not shrink, so it may be longer than this section. The CRC
    // therefore runs over n bytes, not over g_scratch.size(), or leftovers of a larger device
    // would leak in.
    if (g_scratch.size() < n)
        g_scratch.resize(n);
    write(g_scratch.data());
    return crc32_compute(g_scratch.data(), n);
}

// crc is the running value, not a finished CRC: a caller starts with all ones, chains its pieces,
// and inverts once at the end.
uint32_t feed(uint32_t crc, const void *p, size_t n) { return crc32_update(crc, static_cast<const uint8_t *>(p), n); }
uint32_t feed32(uint32_t crc, uint32_t v)
{
    // Low byte first whatever the host's byte order: 0x12345678 goes in as 78 56 34 12.
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return crc32_update(crc, b, 4);
}
// Both the order and the number of words count, so adding or swapping one changes every digest
// built from this list.
uint32_t words_crc(std::initializer_list<uint32_t> w)
{
    uint32_t c = 0xFFFFFFFFu;
    for (uint32_t v : w)
        c = feed32(c, v);
    return ~c;
}

} // namespace

void netplay_core_digest_parts(const CPUState *cpu, PsxCoreDigestParts *out)
{
    if (!out)
        return;
    // Cleared before the cpu check, so a null cpu yields all zeros, total included, rather than
    // leftovers of the caller.
    std::memset(out, 0, sizeof *out);
    if (!cpu)
        return;
    uint32_t c = 0xFFFFFFFFu;
    // 128 bytes are the 32 general registers of 4 bytes each; the two GTE blocks below have the
    // same size.
    c = feed(c, cpu->gpr, 128);
    c = feed32(c, cpu->pc);
    c = feed32(c, cpu->hi);
    c = feed32(c, cpu->lo);
    c = feed32(c, cpu->cop0[12]);
    c = feed32(c, cpu->cop0[13]);
    c = feed32(c, cpu->cop0[14]);
    // LZCR as the guest reads it: the live record may hold a stale word there, a loaded one the
    // derived value.
    uint32_t gte[32];
    // Works on a copy, so that taking a digest does not alter the guest's registers.
    std::memcpy(gte, cpu->gte_data, sizeof gte);
    // Counts the leading bits equal to the sign bit. For 0xFFFF0000 the top bit is set, v becomes
    // 0x0000FFFF and the count is 16. Both 0 and 0xFFFFFFFF give v = 0, which takes the fixed 32
    // because __builtin_clz is undefined for zero.
    const uint32_t lzcs = gte[30], v = (lzcs & 0x80000000u) ? ~lzcs : lzcs;
    gte[31] = v ? uint32_t(__builtin_clz(v)) : 32u;
    c = feed(c, gte, 128);
    c = feed(c, cpu->gte_ctrl, 128);
    out->cpu = ~c;

    c = 0xFFFFFFFFu;
    // The local copy fixes the width at the 8 bytes fed below.
    const uint64_t cyc = psx_cycle_count;
    c = feed(c, &cyc, 8);
    c = feed32(c, i_stat);
    c = feed32(c, i_mask);
    c = feed32(c, interrupts_get_cycles_since_vblank());
    c = feed(c, g_psx_icache_tv, kIcacheEntries * 4);
    out->clk = ~c;

    uint16_t cnt[3], tgt[3];
    uint32_t mode[3], tog[3], frac[3];
    timers_get_snapshot(cnt, mode, tgt, tog, frac);
    c = 0xFFFFFFFFu;
    // The sizes are three counters of 2 or 4 bytes each. Each array is fed whole, so the values of
    // one counter are not adjacent in the stream.
    c = feed(c, cnt, 6);
    c = feed(c, mode, 12);
    c = feed(c, tgt, 6);
    c = feed(c, tog, 12);
    c = feed(c, frac, 12);
    out->tim = ~c;

    const uint8_t *ram = memory_get_ram_ptr();
    out->ram = ram ? crc32_compute(ram, memory_get_ram_bytes()) : 0;
    c = 0xFFFFFFFFu;
    // With no bitmap words the loop feeds nothing and the part comes out as 0.
    for (uint32_t i = 0; i < dirty_ram_get_bitmap_word_count(); ++i)
        c = feed32(c, dirty_ram_get_bitmap_word(i));
    out->dirty = ~c;
    if (g_mod_source.has_digest()) {
        out->mod = g_mod_source.digest();
        // The total has six words here and five below, so totals are comparable only between runs
        // that agree on whether a mod digest is offered. A mod digest of 0 still enters as a word.
        out->total = words_crc({out->cpu, out->clk, out->tim, out->ram, out->dirty, out->mod});
    } else {
        out->mod = 0;
        out->total = words_crc({out->cpu, out->clk, out->tim, out->ram, out->dirty});
    }
}

uint32_t netplay_core_digest(const CPUState *cpu)
{
    // Here the pc is part of the digest, unlike in state_digest_row, so the two totals are not
    // interchangeable.
    PsxCoreDigestParts p;
    netplay_core_digest_parts(cpu, &p);
    return p.total;
}

uint32_t netplay_av_digest()
{
    const SavestateDevicePort &d = savestate_devices();
    const uint32_t n = d.gpu_bytes();
    uint32_t c = 0xFFFFFFFFu;
    if (n) {
        if (g_scratch.size() < n)
            g_scratch.resize(n);
        d.gpu_write(g_scratch.data());
        // The last 12 bytes are host-side bookkeeping that two equal machines need not share.
        if (n > 11)
            std::memset(g_scratch.data() + n - 12, 0, 12);
        // The bookkeeping bytes are zeroed in the scratch copy but still fed, so the stream keeps
        // its length of n bytes.
        c = feed(c, g_scratch.data(), n);
    }
    // VRAM is read in place: 1024 by 512 pixels of 2 bytes, 1048576 bytes. Without a pointer the
    // digest covers the registers alone.
    if (const uint16_t *v = d.vram_cpu())
        c = feed(c, v, 1024 * 512 * 2);
    return ~c;
}

uint32_t netplay_cdrom_digest() { return device_crc(savestate_devices().cdrom_bytes, savestate_devices().cdrom_write); }
uint32_t netplay_spu_regs_digest() { return device_crc(savestate_devices().spu_bytes, savestate_devices().spu_write); }
uint32_t netplay_mdec_digest() { return device_crc(savestate_devices().mdec_bytes, savestate_devices().mdec_write); }
uint32_t netplay_dma_digest() { return device_crc(dma_snapshot_bytes, dma_snapshot_write); }

uint32_t netplay_spu_digest()
{
    // The registers enter as their finished CRC, one word, and the sound RAM follows in place
    // without passing through the scratch buffer.
    uint32_t c = feed32(0xFFFFFFFFu, netplay_spu_regs_digest());
    const SavestateDevicePort &d = savestate_devices();
    if (uint8_t *ram = d.spu_ram())
        c = feed(c, ram, d.spu_ram_bytes());
    return ~c;
}

uint32_t netplay_aux_digest() { return words_crc({netplay_spu_digest(), netplay_mdec_digest()}); }

uint32_t netplay_spad_digest()
{
    const uint8_t *p = memory_get_scratchpad_ptr();
    return p ? crc32_compute(p, 1024) : 0;
}

void netplay_sio_digest_parts(PsxSioDigestParts *out)
{
    if (!out)
        return;
    std::memset(out, 0, sizeof *out);
    const SavestateDevicePort &d = savestate_devices();
    const uint32_t n = d.sio_bytes();
    if (n == 0)
        return;
    if (g_scratch.size() < n)
        g_scratch.resize(n);
    d.sio_write(g_scratch.data());
    uint32_t e[5];
    d.sio_section_ends(e);
    // The ends are running offsets into the section, so each part is the gap between two
    // neighbours. They must not fall and the last must equal n; otherwise an unsigned length would
    // wrap round to a huge value. A table that fails this leaves all parts at 0.
    if (e[4] != n || e[0] > e[1] || e[1] > e[2] || e[2] > e[3] || e[3] > e[4])
        return;
    const uint8_t *b = g_scratch.data();
    out->sioR = crc32_compute(b, e[0]);
    out->sioP = crc32_compute(b + e[0], e[1] - e[0]);
    out->sioM = crc32_compute(b + e[1], e[2] - e[1]);
    out->sioT = crc32_compute(b + e[2], e[3] - e[2]);
    out->tail = crc32_compute(b + e[3], n - e[3]);
}

uint32_t netplay_sio_digest()
{
    const SavestateDevicePort &d = savestate_devices();
    const uint32_t n = d.sio_bytes();
    if (n == 0)
        return 0;
    if (g_scratch.size() < n)
        g_scratch.resize(n);
    d.sio_write(g_scratch.data());
    uint32_t e[5];
    d.sio_section_ends(e);
    const bool parts = e[4] == n && e[0] <= e[1] && e[1] <= e[2] && e[2] <= e[3] && e[3] <= e[4];
    // Here an unusable table of ends falls back to the whole section, where
    // netplay_sio_digest_parts reports zeros. With ends 10, 30, 40, 50, 62 the first 50 bytes are
    // digested.
    return crc32_compute(g_scratch.data(), parts ? e[3] : n);
}

uint32_t netplay_baseline_ext_digest()
{
    // The braces are evaluated left to right, and each digest is done with the shared scratch
    // before the next one overwrites it.
    return words_crc({netplay_aux_digest(), netplay_cdrom_digest(), netplay_spad_digest(), netplay_dma_digest(),
                      netplay_sio_digest()});
}

uint32_t netplay_master_digest(const CPUState *cpu)
{
    return words_crc({netplay_core_digest(cpu), netplay_cdrom_digest()});
}

void state_digest_set_mod_source(const StateDigestModSource *source)
{
    // The struct is copied, so the caller's object may go away, but the functions it names must
    // stay callable. A source lacking either function counts as null.
    g_mod_source = source && source->has_digest && source->digest ? *source : kNoModSource;
}

void state_digest_row(const CPUState *cpu, StateDigestRow *out)
{
    // cpu is dereferenced here and must not be null. The copy lets pc be cleared without touching
    // the live record.
    CPUState copy = *cpu;
    copy.pc = 0;
    netplay_core_digest_parts(&copy, &out->core);
    out->av = netplay_av_digest();
    out->aux = netplay_aux_digest();
    out->cd = netplay_cdrom_digest();
    out->spad = netplay_spad_digest();
    out->dma = netplay_dma_digest();
    netplay_sio_digest_parts(&out->sio);
}

int state_digest_diff(const StateDigestRow &a, const StateDigestRow &b, char *names, int size)
{
    // The core's mod and total and the SIO's tail are not in this table, so rows that differ only
    // there count as equal.
    const struct {
        const char *name;
        uint32_t x, y;
    } parts[] = {
        {"cpu", a.core.cpu, b.core.cpu},   {"clk", a.core.clk, b.core.clk},   {"tim", a.core.tim, b.core.tim},
        {"ram", a.core.ram, b.core.ram},   {"dirty", a.core.dirty, b.core.dirty}, {"av", a.av, b.av},
        {"aux", a.aux, b.aux},             {"cd", a.cd, b.cd},                {"spad", a.spad, b.spad},
        {"dma", a.dma, b.dma},             {"sioR", a.sio.sioR, b.sio.sioR},  {"sioP", a.sio.sioP, b.sio.sioP},
        {"sioM", a.sio.sioM, b.sio.sioM},  {"sioT", a.sio.sioT, b.sio.sioT},
    };
    int n = 0;
    if (names && size > 0)
        names[0] = '\0';
    for (const auto &p : parts) {
        if (p.x == p.y)
            continue;
        if (names && size > 0) {
            const size_t have = std::strlen(names);
            // Output is cut to fit, but the count is not. With size 8 and cpu, clk and tim
            // differing, names ends as "cpu,clk", the third write has room for the terminator
            // alone, and 3 is returned.
            std::snprintf(names + have, size_t(size) - have, "%s%s", n ? "," : "", p.name);
        }
        ++n;
    }
    return n;
}

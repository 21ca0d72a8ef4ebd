// overlay_diag: what the overlay loader keeps to explain why overlay code did or did not run
// natively: the status record, the native call ring, the hot-entry table, the fingerprint log and its
// file, the check-point and shadow counters, and their JSON dumps for the debug server. Main thread;
// the getters copy plain values, the dumps format into the caller's buffer and return the length
// they formatted (so a buffer too short even for the fixed parts holds a cut text and the caller
// sees by how much).
#include "codeload/overlay_internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/core/checksum.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/machine.h"

using namespace ovl;

namespace {

// A power of two, so `& (kRingSlots - 1)` turns the ever-growing position into a slot; any other
// size would make the mask skip slots.
constexpr uint32_t kRingSlots = 16384;
// Also a power of two, for the same masking of g.fp_seq. The log keeps the last 65,536 records and
// overwrites the oldest.
constexpr uint32_t kFpSlots = 65536;

// Formats into a caller's buffer; len is what the whole text needs.
struct Out {
    // May be null, or size may be 0: add then writes nothing and only counts, so len still grows
    // by what each piece needs.
    char *buf;
    size_t size;
    // Can pass size. From then on room() is 0 and later pieces are only measured, so len minus
    // size tells how much was cut.
    size_t len = 0;
    Out(char *b, size_t n) : buf(b), size(n)
    {
        if (buf && size)
            buf[0] = 0;
    }
    // The comparison comes first because len may exceed size; the plain unsigned subtraction would
    // then wrap to a huge number and let add write past the buffer.
    size_t room() const { return len < size ? size - len : 0; }
    void add(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list ap;
        va_start(ap, format);
        const size_t r = room();
        // vsnprintf returns the length the whole piece needs, even when it cuts. With size 10 and
        // len 8, a 5-character piece stores one character and the terminator, and len becomes 13.
        // Each piece starts on the previous terminator, so the text stays joined.
        const int n = std::vsnprintf(r && buf ? buf + len : nullptr, r && buf ? r : 0, format, ap);
        va_end(ap);
        // A negative result is a formatting error; adding it as size_t would wrap len.
        if (n > 0)
            len += size_t(n);
    }
};

// A text as the inside of a JSON string: quotes, backslashes and control bytes escaped.
std::string json_escape(const char *text)
{
    std::string s;
    // Read as unsigned char: with a signed char, bytes from 0x80 up would be negative, pass the `<
    // 0x20` test and be escaped. Here they are copied unchanged, so UTF-8 text survives.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
        if (*p == '"' || *p == '\\') {
            s += '\\';
            s += char(*p);
        } else if (*p < 0x20 || *p == 0x7F) {
            char e[8];
            std::snprintf(e, sizeof e, "\\u%04X", *p);
            s += e;
        } else {
            s += char(*p);
        }
    }
    return s;
}

// Fixes the 34-word layout used by the fingerprint records and their CRC: words 0 to 31 are the
// general registers, 32 is hi, 33 is lo. out must have room for all 34.
void snap_to_array(const OverlayRegsSnapshot &s, uint32_t *out)
{
    std::memcpy(out, s.gpr, sizeof s.gpr);
    out[32] = s.hi;
    out[33] = s.lo;
}

// The live range CRC of a record's ranges, changing no state; 0 when a range is unusable.
uint32_t live_crc_quiet(const uint32_t *starts, const uint32_t *lengths, int32_t n, bool *available)
{
    uint32_t crc = 0;
    // n is tested first, so an empty range list counts as unusable and live_range_crc is not
    // called for it.
    const bool ok = n > 0 && live_range_crc(starts, lengths, n, &crc);
    if (available)
        *available = ok;
    // 0 can also be a genuine CRC, so a caller that must tell the two apart passes available, as
    // overlay_loader_dump_lazy_at does.
    return ok ? crc : 0;
}

} // namespace

// Claims the next slot, overwriting the oldest record once the ring is full, and returns it so the
// caller can update it. The pointer stays tied to this call only until 16,384 further records have
// been made.
NativeRingEntry *ovl::nring_record(uint32_t pc, uint32_t crc)
{
    NativeRingEntry &e = g.nring[g.nring_pos & (kRingSlots - 1)];
    g.nring_pos++;
    e.pc = pc;
    e.crc = crc;
    e.frame = s_frame_count;
    // Taken after the increment, so numbering starts at 1. A seq of 0 therefore marks a slot that
    // was never filled, which is where overlay_loader_dump_native_ring stops.
    e.seq = g.nring_pos;
    e.returned = 0;
    return &e;
}

// Counts in a 256-slot table with one entry per slot and no probing: a different entry that lands
// on the slot evicts the old one and restarts at 1. The counts are thus a cheap estimate, and two
// hot entries sharing a slot keep resetting each other.
void ovl::hot_count(uint32_t entry)
{
    // Drops the two alignment bits, then multiplies by an odd number, so 256 consecutive word
    // addresses get 256 different slots. 0x80010000 goes to slot 0, 0x80010004 to 0xB1 and
    // 0x80010008 to 0x62; addresses 0x400 apart share a slot.
    HotSlot &h = g.native_hot[((entry >> 2) * 0xB1u) & 0xFFu];
    if (h.entry != entry) {
        h.entry = entry;
        h.count = 1;
    } else {
        h.count++;
    }
}

// ---- fingerprint log ----

int32_t overlay_fp_enabled()
{
    // The environment is read on the first call only; changing the variable later has no effect.
    // Unset, empty or starting with '0' means off, so "01" is off too.
    static const int32_t on = [] {
        const char *v = std::getenv("PSX_OVERLAY_FP_LOG");
        return (v && v[0] && v[0] != '0') ? 1 : 0;
    }();
    return on;
}

void overlay_regs_snap(OverlayRegsSnapshot *out, const CPUState *state)
{
    // With either pointer null, out is left as it was, not cleared.
    if (!out || !state)
        return;
    std::memcpy(out->gpr, state->gpr, sizeof out->gpr);
    out->hi = state->hi;
    out->lo = state->lo;
}

uint32_t overlay_regs_crc(const OverlayRegsSnapshot *snap)
{
    uint32_t regs[34];
    snap_to_array(*snap, regs);
    // Starts at word 1 because register 0 is constant zero on MIPS. The 33 words left are
    // registers 1 to 31, hi and lo, hashed as 132 bytes in host byte order.
    return ~crc32_update(0xFFFFFFFFu, reinterpret_cast<const uint8_t *>(regs + 1), 33 * 4);
}

// Call it after the code has run, with a snapshot taken by overlay_regs_snap before it: state is
// read here as the result. Comparing records with the same addr and in but a different native flag
// shows whether both ways gave the same out.
void overlay_fp_log(uint32_t pc, const OverlayRegsSnapshot *before, const CPUState *state, int32_t ran_native)
{
    if (!before || !state)
        return;
    // The table is allocated on the first record, so a run that never logs does not pay for it.
    // overlay_loader_fp_json copes with the empty table because fp_seq is then 0.
    if (g.fp.empty())
        g.fp.resize(kFpSlots);
    OverlayRegsSnapshot after;
    overlay_regs_snap(&after, state);
    // The slot comes from the count before the increment, the stored seq from the count after it:
    // the first record is slot 0, seq 1.
    FpRecord &r = g.fp[g.fp_seq & (kFpSlots - 1)];
    r.seq = ++g.fp_seq;
    r.cycle = psx_cycle_count;
    // Strips the segment bits, so 0x80012340 and 0xA0012340 are both logged as 0x00012340.
    r.addr = pc & 0x1FFFFFFFu;
    r.in = overlay_regs_crc(before);
    r.out = overlay_regs_crc(&after);
    r.native = ran_native ? 1 : 0;
    snap_to_array(*before, r.in_regs);
    snap_to_array(after, r.out_regs);
}

// Writes the records oldest first and returns how many there were. The previous contents of out
// are replaced; an empty log gives an empty array and 0.
int32_t overlay_loader_fp_json(std::string &out)
{
    const uint64_t n = g.fp_seq < kFpSlots ? g.fp_seq : kFpSlots;
    // Appended piece by piece through one helper (GCC 12 misreads string literals appended in a loop).
    std::string text(1, '[');
    const auto add = [&text](const char *piece) { text.append(piece, std::strlen(piece)); };
    // Large enough for the longest record head, about 140 characters with both 64-bit numbers at
    // full width. The registers are formatted one at a time, so they need far less.
    char line[160];
    for (uint64_t i = 0; i < n; ++i) {
        // Starts at the oldest surviving record. With fp_seq at 65,540, n is 65,536 and i = 0
        // picks slot 4, which holds seq 5; seq 1 to 4 have been overwritten.
        const FpRecord &r = g.fp[(g.fp_seq - n + i) & (kFpSlots - 1)];
        std::snprintf(line, sizeof line,
                      "%s{\"seq\":%llu,\"cycle\":%llu,\"addr\":\"0x%08X\",\"in\":\"0x%08X\",\"out\":\"0x%08X\","
                      "\"native\":%d,\"in_regs\":[",
                      i ? ",\n" : "", static_cast<unsigned long long>(r.seq), static_cast<unsigned long long>(r.cycle),
                      r.addr, r.in, r.out, r.native);
        add(line);
        for (int k = 0; k < 34; ++k) {
            std::snprintf(line, sizeof line, "%s\"0x%08X\"", k ? "," : "", r.in_regs[k]);
            add(line);
        }
        add("],\"out_regs\":[");
        for (int k = 0; k < 34; ++k) {
            std::snprintf(line, sizeof line, "%s\"0x%08X\"", k ? "," : "", r.out_regs[k]);
            add(line);
        }
        add("]}");
    }
    add("]\n");
    out.swap(text);
    return int32_t(n);
}

// Returns the number of records written, or -1 on failure. A failure after the open leaves a
// truncated or partly written file behind.
int32_t overlay_loader_write_fp_file(const char *path)
{
    std::string text;
    const int32_t n = overlay_loader_fp_json(text);
    // A new file or one truncated; never through a symbolic link.
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t w = write(fd, text.data() + done, text.size() - done);
        if (w <= 0) {
            close(fd);
            return -1;
        }
        // write may accept only part of the data, so the loop goes on from the first unwritten
        // byte.
        done += size_t(w);
    }
    // The result of close counts too, since some file systems report a failed write only there.
    return close(fd) == 0 ? n : -1;
}

// ---- getters ----

void overlay_loader_get_status(int32_t *active, int32_t *valid, int32_t *region_bases, char *cache_root,
                               size_t cache_root_size, char *game_id, size_t game_id_size, uint32_t *bases,
                               int32_t bases_capacity, int32_t *copied, uint32_t *last_crc, int32_t *lazy_tried)
{
    if (active)
        *active = g.active;
    if (valid)
        *valid = g.valid_count;
    if (region_bases)
        *region_bases = g.nchecked;
    if (cache_root && cache_root_size)
        std::snprintf(cache_root, cache_root_size, "%s", g.cache_dir);
    if (game_id && game_id_size)
        std::snprintf(game_id, game_id_size, "%s", g.game_id);
    int32_t n = 0;
    // Copies at most bases_capacity bases. region_bases still gets the full count, so a caller
    // finding copied smaller knows the list was cut.
    if (bases)
        for (; n < g.nchecked && n < bases_capacity; ++n)
            bases[n] = g.checked[n];
    if (copied)
        *copied = n;
    if (last_crc)
        *last_crc = g.last_crc;
    if (lazy_tried)
        *lazy_tried = g.last_file_found;
}

// Reports the busiest entry since the previous successful call, then starts a new counting period.
// Returns 0, with the outputs untouched, when counting is off or nothing was counted.
int32_t overlay_loader_take_hot_native(uint32_t *entry, uint64_t *count)
{
    if (!g.native_hot_enabled)
        return 0;
    int32_t best = -1;
    // The strict comparison keeps the lowest slot on a tie. Slots with a zero count are passed
    // over because they may still hold an entry from an earlier period.
    for (int32_t i = 0; i < 256; ++i)
        if (g.native_hot[i].count && (best < 0 || g.native_hot[i].count > g.native_hot[best].count))
            best = i;
    if (best < 0)
        return 0;
    if (entry)
        *entry = g.native_hot[best].entry;
    if (count)
        *count = g.native_hot[best].count;
    // Only the counts are cleared. A kept entry simply counts up from 0 again in hot_count, while
    // a different one replaces it with 1.
    for (HotSlot &h : g.native_hot)
        h.count = 0;
    return 1;
}

void overlay_loader_get_reload_debug(int32_t *valid, int32_t *selfmod, int32_t *candidates, int32_t *dlls,
                                     uint32_t *last_crc, int32_t *rehashes, int32_t *rehash_miss, uint32_t *last_crc2)
{
    if (valid)
        *valid = g.valid_count;
    if (selfmod)
        *selfmod = g.selfmod;
    if (candidates)
        *candidates = g.cand_n;
    if (dlls)
        *dlls = g.ndlls;
    if (last_crc)
        *last_crc = g.last_crc;
    if (rehashes)
        *rehashes = g.rehashes;
    if (rehash_miss)
        *rehash_miss = g.rehash_miss;
    if (last_crc2)
        *last_crc2 = g.last_crc;
}

uint64_t overlay_loader_gen_fastpath() { return g.gen_fastpath; }
uint64_t overlay_loader_segment_alias_interp() { return g.segment_alias_interp; }
uint64_t overlay_loader_segment_native() { return g.segment_native; }

void overlay_loader_bad_entry_stats(uint32_t *owner, uint32_t *pc, uint64_t *count)
{
    if (owner)
        *owner = g.bad_entry_owner;
    if (pc)
        *pc = g.bad_entry_pc;
    if (count)
        *count = g.bad_entry_count;
}

uint32_t psx_overlay_resident_crc_at(uint32_t, uint32_t *flag)
{
    if (flag)
        *flag = 0;
    return g.last_crc;
}

void overlay_loader_get_ci_skip_diag(uint64_t *unit, uint64_t *supp, uint64_t *none, uint64_t *sr, uint64_t *deliv,
                                     uint64_t *enter)
{
    if (unit)
        *unit = g.ci_skip_unit;
    if (supp)
        *supp = g.ci_skip_supp;
    if (none)
        *none = g.ci_skip_none;
    if (sr)
        *sr = g.ci_skip_sr;
    if (deliv)
        *deliv = g.ci_skip_deliv;
    if (enter)
        *enter = g.ci_enter;
}

// ---- dumps ----

size_t overlay_loader_dump_native_ring(char *buf, size_t size)
{
    Out o(buf, size);
    o.add("{\"native_exec\":%d,\"calls_total\":%llu,\"would_run\":%llu,\"in_progress\":\"0x%08X\",\"recent\":[",
          g.native_exec, static_cast<unsigned long long>(g.native_calls_total),
          static_cast<unsigned long long>(g.would_run_native), g.native_inprogress);
    bool first = true;
    // A record needs at most about 110 characters, so 140 free ones hold it whole, along with the
    // closing brackets and terminator. A short buffer thus loses the oldest records but stays
    // valid JSON.
    for (uint32_t i = 0; i < kRingSlots && o.room() >= 140; ++i) {
        // Walks back from the newest record. With nring_pos at 3 it visits slots 2, 1 and 0, then
        // slot 16,383, whose seq of 0 ends the dump.
        const NativeRingEntry &e = g.nring[(g.nring_pos - 1 - i) & (kRingSlots - 1)];
        if (e.seq == 0)
            break;
        o.add("%s{\"addr\":\"0x%08X\",\"crc\":\"0x%08X\",\"frame\":%u,\"seq\":%llu,\"returned\":%d}", first ? "" : ",",
              e.pc, e.crc, e.frame, static_cast<unsigned long long>(e.seq), e.returned);
        first = false;
    }
    o.add("]}");
    return o.len;
}

size_t overlay_loader_dump_candidates(char *buf, size_t size)
{
    Out o(buf, size);
    o.add("[");
    for (int32_t i = 0; i < g.cand_n && o.room() >= 160; ++i) {
        const NativeCandidate &c = g.cand[i];
        // Computed afresh from the ranges on every dump, so match tells whether the code in memory
        // now equals what the candidate was built for, whatever state says.
        const uint32_t live = live_crc_quiet(c.start, c.length, c.nranges, nullptr);
        o.add("%s{\"addr\":\"0x%08X\",\"state\":%d,\"nranges\":%d,\"crc\":\"0x%08X\",\"live\":\"0x%08X\",\"match\":%d,"
              "\"val_gen\":%u,\"gen\":%u,\"dll\":%d,\"diff_passes\":%u}",
              i ? "," : "", c.entry, c.state, c.nranges, c.crc, live, live == c.crc ? 1 : 0, uint32_t(c.validated_gen),
              ranges_pagegen_sum(c.start, c.length, c.nranges), c.owner, c.diff_passes);
    }
    o.add("]");
    return o.len;
}

size_t overlay_loader_dump_candidates_at(uint32_t address, char *buf, size_t size)
{
    Out o(buf, size);
    const uint32_t phys = address & 0x1FFFFFFFu;
    o.add("[");
    bool first = true;
    // Goes through the whole table because several candidates may share one entry address; index
    // tells them apart.
    for (int32_t i = 0; i < g.cand_n && o.room() >= 180; ++i) {
        const NativeCandidate &c = g.cand[i];
        if (c.entry != phys)
            continue;
        const uint32_t live = live_crc_quiet(c.start, c.length, c.nranges, nullptr);
        o.add("%s{\"index\":%d,\"addr\":\"0x%08X\",\"seg\":\"0x%08X\",\"state\":%d,\"nranges\":%d,\"crc\":\"0x%08X\","
              "\"live\":\"0x%08X\",\"match\":%d,\"val_gen\":%u,\"gen\":%u,\"dll\":%d,\"diff_passes\":%u,"
              "\"device_touch\":%d}",
              first ? "" : ",", i, c.entry, c.segment, c.state, c.nranges, c.crc, live, live == c.crc ? 1 : 0,
              uint32_t(c.validated_gen), ranges_pagegen_sum(c.start, c.length, c.nranges), c.owner, c.diff_passes,
              c.device_touch);
        first = false;
    }
    o.add("]");
    return o.len;
}

size_t overlay_loader_dump_lazy_at(uint32_t address, char *buf, size_t size)
{
    Out o(buf, size);
    const uint32_t phys = address & 0x1FFFFFFFu;
    o.add("{\"recovered_region\":\"0x%08X\",\"entries\":[", region_base_of(phys));
    bool first = true;
    // Follows the bucket's chain by index; a negative index ends it.
    for (int32_t li = g.lazy_entry_head[bucket_of(phys)]; li >= 0 && o.room() >= 320; li = g.lazy_man[li].next_bucket) {
        const LazyManifestEntry &e = g.lazy_man[li];
        // Different addresses can share a bucket, so the address itself must be compared.
        if ((e.rec.entry & 0x1FFFFFFFu) != phys)
            continue;
        const CacheIndexEntry &c = g.cache_idx[e.cache_entry];
        const char *slash = std::strrchr(c.path, '/');
        bool available = false;
        const uint32_t live = live_crc_quiet(e.rec.start, e.rec.length, e.rec.nranges, &available);
        bool contains = false;
        for (int32_t k = 0; k < e.rec.nranges && !contains; ++k) {
            const uint32_t s = e.rec.start[k] & 0x1FFFFFFFu;
            // The first test keeps the unsigned subtraction from wrapping, and subtracting avoids
            // overflow in s + length. The end is exclusive: for s = 0x10000 and length 0x100,
            // 0x100FF is inside and 0x10100 is not.
            contains = phys >= s && phys - s < e.rec.length[k];
        }
        o.add("%s{\"li\":%d,\"ci\":%d,\"region\":\"0x%08X\",\"entry\":\"0x%08X\",\"file\":\"%s\",\"funcs\":%d,"
              "\"indexed\":%d,\"loaded\":%d,\"crc\":\"0x%08X\",\"live\":\"0x%08X\",\"match\":%d,\"contains\":%d}",
              first ? "" : ",", li, e.cache_entry, c.region_base, e.rec.entry,
              json_escape(slash ? slash + 1 : c.path).c_str(), c.manifest_funcs, c.registered_links,
              path_in_loaded_list(c.path) ? 1 : 0, e.rec.crc, live, available && live == e.rec.crc ? 1 : 0,
              contains ? 1 : 0);
        first = false;
    }
    o.add("]}");
    return o.len;
}

size_t overlay_loader_dump_shadow(char *buf, size_t size)
{
    Out o(buf, size);
    o.add("{\"diff_mode\":%d,\"shadow_calls\":%llu,\"divergences\":%llu,\"skipped_device\":%llu,\"interior_gated\":%llu,"
          "\"in_shadow\":%d,\"native_exec\":%d,\"escapes\":%u,\"escapes_native\":%u,\"records\":[",
          g.diff_mode, static_cast<unsigned long long>(g.shadow_calls), static_cast<unsigned long long>(g.shadow_divs),
          static_cast<unsigned long long>(g.shadow_skipped_dev), static_cast<unsigned long long>(g.diffgate_interp),
          g.in_shadow, g.native_exec, g.shadow_escapes, g.shadow_escapes_native);
    for (size_t i = 0; i < g.sdiv.size() && o.room() >= 200; ++i) {
        const ShadowDiv &r = g.sdiv[i];
        o.add("%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"kind\":%d,\"index\":%d,\"reg\":%d,\"reg_native\":\"0x%08X\","
              "\"reg_interp\":\"0x%08X\",\"hi\":%d,\"lo\":%d,\"ram_off\":%lld,\"ram_native\":\"0x%08X\","
              "\"ram_interp\":\"0x%08X\",\"cycle_native\":%llu,\"cycle_interp\":%llu,\"trace_ops\":%u,"
              "\"replay_ops\":%u,\"trace_kind\":%d,\"trace_pc\":\"0x%08X\",\"trace_addr\":\"0x%08X\","
              "\"trace_expected\":\"0x%08X\",\"trace_actual\":\"0x%08X\"}",
              i ? "," : "", static_cast<unsigned long long>(r.seq), r.addr, r.kind, r.index, r.reg, r.reg_native,
              r.reg_interp, r.hi, r.lo, -1ll, 0u, 0u, static_cast<unsigned long long>(r.cycles_native),
              static_cast<unsigned long long>(r.cycles_interp), r.trace_ops, r.replay_ops, r.trace_kind, r.trace_pc,
              r.trace_addr, r.trace_expected, r.trace_actual);
    }
    o.add("]}");
    return o.len;
}

size_t overlay_loader_dump_shadow_detail(char *buf, size_t size)
{
    // Indexed by MIPS register number, so the order must not change.
    static const char *const kNames[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2",
                                           "t3",   "t4", "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5",
                                           "s6",   "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"};
    Out o(buf, size);
    o.add("{\"captured\":%d,\"addr\":\"0x%08X\",\"regs\":[", g.detail_captured, g.detail_addr);
    bool first = true;
    // Lists only the registers that differ; equal ones are left out. No room check is needed, as
    // there are at most 32 items and add keeps within the buffer, so the returned length is the
    // full need even for a short one.
    for (int r = 0; r < 32; ++r) {
        if (g.detail_native[r] == g.detail_interp[r])
            continue;
        o.add("%s{\"r\":%d,\"name\":\"%s\",\"native\":\"0x%08X\",\"interp\":\"0x%08X\"}", first ? "" : ",", r, kNames[r],
              g.detail_native[r], g.detail_interp[r]);
        first = false;
    }
    // hi and lo are written even when equal, from words 32 and 33, the same layout as
    // snap_to_array.
    o.add("],\"hi\":{\"native\":\"0x%08X\",\"interp\":\"0x%08X\"},\"lo\":{\"native\":\"0x%08X\",\"interp\":\"0x%08X\"}}",
          g.detail_native[32], g.detail_interp[32], g.detail_native[33], g.detail_interp[33]);
    return o.len;
}

// overlay_cache: the shard cache folder of one game (two tiers, gcc and tcc, each with its kuseg and
// kseg1 subfolders), shard file names, the ".ranges" manifest grammar with its validity rules and
// the delay-slot rule, and the scan that indexes the cache and registers every manifest record as a
// lazy entry the dispatcher can consult before a shard is loaded. Main thread only.
#include "codeload/overlay_internal.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/checksum.h"
#include "runtime/core/memory.h"
#include "runtime/core/overlay_watch.h"

namespace ovl {

namespace {

// Maps the shard files on disk to guest functions without loading them for use. scan_cache_dir
// indexes both tiers, sweeps out shards of another ABI, then parses the manifest beside each
// remaining shard and registers its functions in tables linked by shard, entry and RAM page. A
// manifest describes code by ranges and a checksum; live_range_crc and ranges_delay_slots_hashed
// tell whether RAM holds that code now. All tables live in the shared g, and the lazy ones store
// positions in the index, so the index has to be final before they are filled.
constexpr size_t kManifestMaxBytes = 64u << 20;
constexpr int kManifestInitialRecords = 1024;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Needs a character is_hex has accepted; any other would give a meaningless number.
uint32_t hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return uint32_t(c - '0');
    if (c >= 'a' && c <= 'f')
        return uint32_t(c - 'a' + 10);
    return uint32_t(c - 'A' + 10);
}

// The carriage return counts as blank, so lines ending in CR LF parse like those ending in LF.
bool is_blank(char c) { return c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == ' '; }

// Makes paths comparable: backslashes become slashes and ASCII capitals small letters.
char fold(char c)
{
    if (c == '\\')
        return '/';
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

// The instruction kinds the delay-slot rule knows.
enum class Branch { None, Branch, Fail };

// Sorts a MIPS instruction word by its opcode in the top six bits. Branch has a delay slot the
// rule can check, Fail is a form the rule does not accept, None needs no slot. For example
// 0x03E00008 (jr ra) has opcode 0 and function 8, so it is a Branch.
Branch classify(uint32_t w)
{
    const uint32_t op = w >> 26;
    if (op >= 2 && op <= 7)
        return Branch::Branch;
    if (op == 1) {
        // Opcode 1 picks its branch by the rt field: 0, 1, 16 and 17 are bltz, bgez, bltzal and
        // bgezal.
        const uint32_t rt = (w >> 16) & 31u;
        return (rt == 0 || rt == 1 || rt == 16 || rt == 17) ? Branch::Branch : Branch::Fail;
    }
    if (op >= 20 && op <= 23)
        return Branch::Fail;
    if (op == 0 && ((w & 63u) == 8 || (w & 63u) == 9))
        return Branch::Branch;
    // Coprocessor opcodes with 8 in the rs field are the branches on a coprocessor condition.
    if (op >= 16 && op <= 19 && ((w >> 21) & 31u) == 8)
        return Branch::Fail;
    return Branch::None;
}

// A delay slot may hold no jump or branch, nor a form classify refuses, since the slot must be a
// plain instruction that runs with its branch.
bool slot_word_forbidden(uint32_t w)
{
    const uint32_t op = w >> 26;
    if (classify(w) != Branch::None)
        return true;
    return (op >= 1 && op <= 7) || (op >= 20 && op <= 23);
}

uint32_t ram_word(uint32_t phys)
{
    uint32_t v;
    // Copied bytewise so that the host's alignment and aliasing rules do not matter; the mask
    // folds mirrored addresses onto the RAM that exists.
    std::memcpy(&v, g_psx_ram + (phys & g_psx_ram_mask), 4);
    return v;
}

// Range start reduced to 29 bits and masked; false unless it and its length fit live RAM.
bool live_range(uint32_t start, uint32_t length, uint32_t *masked)
{
    // Drops the segment bits, so 0x80012340 and 0xA0012340 both become 0x00012340.
    const uint32_t phys = start & 0x1FFFFFFFu;
    if (phys > 0x7FFFFFu || length == 0)
        return false;
    const uint32_t m = phys & g_psx_ram_mask;
    // Compared by subtraction so that a huge length cannot overflow. With 0x200000 bytes of RAM, a
    // start of 0x1FFFF0 leaves 0x10 bytes: a length of 0x20 is refused and does not wrap to the
    // start of RAM.
    if (m >= g_psx_ram_size || length > g_psx_ram_size - m)
        return false;
    *masked = m;
    return true;
}

// ---- manifest parsing ----

struct ManifestParse {
    // Grown with realloc; parse_manifest either frees it or passes it to its caller.
    ManifestRecord *records = nullptr;
    int32_t count = 0;
    int32_t capacity = 0;
    // Holds unless an S record names another segment.
    uint32_t segment = 0x80000000u;
    bool seen_segment = false;
    // 0 without a provenance line, 1 for hosted-v1, 2 for orphan-v1, -1 for an unknown or repeated
    // one.
    int32_t provenance = 0;
    bool seen_provenance = false;
    uint64_t pair_id = 0;
    bool has_pair = false;
    char reason[128] = {};
};

bool fail(ManifestParse &p, int line, const char *what)
{
    // The first reason is kept, because parsing goes on after a bad line and later complaints may
    // only follow from it. The result is false in every case, so callers can return it directly.
    if (p.reason[0])
        return false;
    if (line > 0)
        std::snprintf(p.reason, sizeof p.reason, "line %d: %s", line, what);
    else
        std::snprintf(p.reason, sizeof p.reason, "%s", what);
    return false;
}

// Reads the record's numbers from text[pos, end): each 1..max_digits hex digits followed by a blank
// or the end; nothing but blanks after the last.
bool read_fields(const char *text, size_t pos, size_t end, int n, int max_digits, uint64_t *out, const char **why)
{
    for (int i = 0; i < n; ++i) {
        while (pos < end && is_blank(text[pos]))
            ++pos;
        size_t digits = 0;
        uint64_t v = 0;
        while (pos < end && !is_blank(text[pos])) {
            if (!is_hex(text[pos])) {
                *why = "bad hex";
                return false;
            }
            // Leading zeros count too. The limit of 8 or 16 digits keeps the value within 32 or 64
            // bits, so the shift below loses nothing.
            if (++digits > size_t(max_digits)) {
                *why = "too many digits";
                return false;
            }
            v = (v << 4) | hex_value(text[pos]);
            ++pos;
        }
        if (digits == 0) {
            *why = "missing field";
            return false;
        }
        out[i] = v;
    }
    // A surplus field makes the line invalid.
    while (pos < end) {
        if (!is_blank(text[pos])) {
            *why = "text after the last field";
            return false;
        }
        ++pos;
    }
    return true;
}

// Takes one line without its newline. True means the line was used or ignored, false that the
// whole manifest is to be refused.
bool parse_line(ManifestParse &p, const char *text, size_t len, int lineno)
{
    if (len > 159)
        return fail(p, lineno, "line longer than 159 bytes");
    for (size_t i = 0; i < len; ++i)
        if (uint8_t(text[i]) >= 0x80 || text[i] == '\0')
            return fail(p, lineno, "non-ASCII or NUL byte");
    const char *cr = static_cast<const char *>(std::memchr(text, '\r', len));
    // Only the text before the first CR is held to 128 bytes; 128 characters and a CR make 129
    // bytes and pass.
    if (size_t(cr ? cr - text : ptrdiff_t(len)) > 128)
        return fail(p, lineno, "line longer than 128 bytes");

    static const char kProv[] = "# velmorath overlay provenance ";
    const size_t trimmed = (len > 0 && text[len - 1] == '\r') ? len - 1 : len;
    // The prefix is 31 bytes and both known tags are 9, hence the total of 40. The test comes
    // before the record letters because lines starting with # are otherwise skipped.
    if (trimmed > 30 && std::memcmp(text, kProv, 31) == 0) {
        int32_t v = -1;
        if (trimmed == 40 && std::memcmp(text + 31, "hosted-v1", 9) == 0)
            v = 1;
        else if (trimmed == 40 && std::memcmp(text + 31, "orphan-v1", 9) == 0)
            v = 2;
        // A second provenance line makes the value -1 even if it repeats the first.
        p.provenance = p.seen_provenance ? -1 : v;
        p.seen_provenance = true;
        return true;
    }

    size_t pos = 0;
    while (pos < len && is_blank(text[pos]))
        ++pos;
    if (pos >= len)
        return true;
    const char kind = text[pos];
    // Blank lines, comments and unknown letters are skipped without an error.
    if (kind != 'S' && kind != 'F' && kind != 'R' && kind != 'P')
        return true;
    // The letter has to stand alone: "Foo" is skipped as text, while a bare "F" goes on and fails
    // for its missing fields.
    if (pos + 1 < len && !is_blank(text[pos + 1]))
        return true;
    ++pos;

    uint64_t v[2] = {0, 0};
    const char *why = nullptr;
    switch (kind) {
    case 'S':
        if (!read_fields(text, pos, len, 1, 8, v, &why))
            return fail(p, lineno, why);
        // Each F entry is checked against the segment as it is read, so the segment may not change
        // after the first one.
        if (p.seen_segment || p.count > 0)
            return fail(p, lineno, "S record repeated or after an F record");
        if (v[0] != 0 && v[0] != 0x80000000u && v[0] != 0xA0000000u)
            return fail(p, lineno, "S record names no segment");
        p.segment = uint32_t(v[0]);
        p.seen_segment = true;
        return true;
    case 'F': {
        if (!read_fields(text, pos, len, 2, 8, v, &why))
            return fail(p, lineno, why);
        // The top three bits name the segment: 0x80012340 gives 0x80000000.
        if ((uint32_t(v[0]) & 0xE0000000u) != p.segment)
            return fail(p, lineno, "F entry outside the manifest's segment");
        if (p.count == p.capacity) {
            const int32_t cap = p.capacity ? p.capacity * 2 : kManifestInitialRecords;
            void *grown = std::realloc(p.records, size_t(cap) * sizeof(ManifestRecord));
            // After a failed realloc the old block is still in p.records and is freed by
            // parse_manifest.
            if (!grown)
                return fail(p, lineno, "out of memory");
            p.records = static_cast<ManifestRecord *>(grown);
            p.capacity = cap;
        }
        ManifestRecord &r = p.records[p.count++];
        std::memset(&r, 0, sizeof r);
        r.entry = uint32_t(v[0]);
        r.crc = uint32_t(v[1]);
        r.present = 1;
        return true;
    }
    case 'R': {
        if (!read_fields(text, pos, len, 2, 8, v, &why))
            return fail(p, lineno, why);
        if (p.count == 0)
            return true; // a range before any function belongs to nothing
        // An R record belongs to the F record read last, so the order of the lines carries
        // meaning.
        ManifestRecord &r = p.records[p.count - 1];
        if (v[1] == 0)
            return fail(p, lineno, "zero-length range");
        if (r.nranges >= kMaxRanges)
            return fail(p, lineno, "more than 16 ranges");
        r.start[r.nranges] = uint32_t(v[0]);
        r.length[r.nranges] = uint32_t(v[1]);
        r.nranges++;
        return true;
    }
    default: // 'P'
        if (!read_fields(text, pos, len, 1, 16, v, &why))
            return fail(p, lineno, why);
        if (p.has_pair)
            return fail(p, lineno, "second P record");
        p.pair_id = v[0];
        p.has_pair = true;
        return true;
    }
}

// Needs the complete list, since it looks for an entry listed twice. It changes nothing but the
// reason.
bool manifest_records_valid(ManifestParse &p)
{
    for (int32_t i = 0; i < p.count; ++i) {
        const ManifestRecord &r = p.records[i];
        char what[96];
        if (r.nranges < 1) {
            std::snprintf(what, sizeof what, "function 0x%08X has no range", r.entry);
            return fail(p, 0, what);
        }
        const uint32_t entry = r.entry & 0x1FFFFFFFu;
        bool inside = false;
        for (int32_t k = 0; k < r.nranges; ++k) {
            const uint32_t s = r.start[k] & 0x1FFFFFFFu;
            // The first test keeps s below 0x800000, so the subtraction cannot wrap.
            if (s > 0x7FFFFFu || r.length[k] > 0x800000u - s) {
                std::snprintf(what, sizeof what, "range 0x%08X+0x%X outside RAM", r.start[k], r.length[k]);
                return fail(p, 0, what);
            }
            if (entry >= s && entry - s < r.length[k])
                inside = true;
        }
        if (!inside) {
            std::snprintf(what, sizeof what, "entry 0x%08X outside its ranges", r.entry);
            return fail(p, 0, what);
        }
        // Compared without segment bits, so two names of the same physical address count as one
        // entry.
        for (int32_t j = 0; j < i; ++j) {
            if ((p.records[j].entry & 0x1FFFFFFFu) == entry) {
                std::snprintf(what, sizeof what, "entry 0x%08X listed twice", r.entry);
                return fail(p, 0, what);
            }
        }
        // Every function keeps the rules the last one is held to, so a manifest is taken whole or
        // refused whole (a malformed function would otherwise be dropped alone at registration).
        if (!man_structurally_valid(&r)) {
            std::snprintf(what, sizeof what, "function 0x%08X is malformed", r.entry);
            return fail(p, 0, what);
        }
    }
    return true;
}

// ---- scanning ----

void tier_base_dir(const char *tier, char *out, size_t size)
{
    // The folder name carries the code generation and the configuration, which keeps shards of
    // other builds apart. With a config hash of 0 it is cg18_5e11a0db_gc00000000_f0.
    std::snprintf(out, size, "%s/%s/%s/%s/cg%d_%08x_gc%08x_f%u", g.cache_dir, g.game_id, tier, kArch,
                  PSX_CODEGEN_VERSION, PSX_CODEGEN_HASH, g.config_hash, 0u);
}

bool exact_form(const char *name)
{
    // Two or three groups of 8 hex digits joined by underscores, plus ".dll": 8+1+8+4 is 21, and 9
    // more make 30.
    const size_t n = std::strlen(name);
    if (n == 21)
        return name[8] == '_';
    if (n == 30)
        return name[8] == '_' && name[17] == '_';
    return false;
}

uint64_t mtime_ns(const struct stat &st)
{
    return uint64_t(st.st_mtim.tv_sec) * 1000000000ull + uint64_t(st.st_mtim.tv_nsec);
}

// The shard files of a folder in name order (the listing order of the system is no order at all).
std::vector<std::string> list_shards(const char *dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir);
    // A missing folder is no error, only an empty list.
    if (!d)
        return names;
    while (dirent *e = readdir(d)) {
        uint32_t base, crc;
        if (exact_form(e->d_name) && psx_overlay_cache_name_parse(e->d_name, &base, &crc))
            names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

void scan_one_cache_dir(const char *dir, uint8_t tier_rank)
{
    // dir_segment_of looks at the folder that holds a file, so a dummy file name is added to have
    // dir itself examined.
    const uint32_t segment = dir_segment_of((std::string(dir) + "/x").c_str());
    for (const std::string &name : list_shards(dir)) {
        if (g.cache_idx_count >= kCacheIdxCap) {
            loader_log("*** CACHE INDEX FULL (%d): further DLLs in %s are being IGNORED \xE2\x80\x94 their regions will "
                       "run interpreted. Raise CACHE_IDX_CAP.",
                       kCacheIdxCap, dir);
            return;
        }
        char path[kPathCap];
        if (std::snprintf(path, sizeof path, "%s/%s", dir, name.c_str()) >= int(sizeof path))
            continue;
        // A rescan keeps the entries it already knows and adds only new files.
        if (cache_find_path(path) >= 0)
            continue;
        // The listing's own status of the entry: a link is indexed as what it is and refused at load.
        struct stat st;
        if (lstat(path, &st) != 0)
            continue;
        CacheIndexEntry &e = g.cache_idx[g.cache_idx_count++];
        std::memset(static_cast<void *>(&e), 0, sizeof e);
        psx_overlay_cache_name_parse(name.c_str(), &e.region_base, &e.region_crc);
        e.segment = segment;
        e.mtime = mtime_ns(st);
        e.tier_rank = tier_rank;
        e.loaded_seen = -1;
        std::memcpy(e.path, path, std::strlen(path) + 1);
        e.bios_resident = cache_path_is_bios_resident(path);
    }
}

// Fills the gap with the last entry, so positions and order change. This is only allowed before
// register_lazy has stored positions in the lazy tables.
void remove_index_path(const char *path)
{
    const int32_t i = cache_find_path(path);
    if (i < 0)
        return;
    const int32_t last = g.cache_idx_count - 1;
    if (i != last)
        std::memcpy(static_cast<void *>(&g.cache_idx[i]), &g.cache_idx[last], sizeof g.cache_idx[i]);
    g.cache_idx_count--;
}

// Opens each shard of a folder once and asks for its ABI number. If all agree, a stamp file spares
// later starts the work; the ABI number is part of the stamp's name, so a new ABI causes a new
// sweep.
void abi_preflight_sweep(const char *dir)
{
    char stamp[900];
    std::snprintf(stamp, sizeof stamp, "%s/.abi_%08x.ok", dir, kAbi);
    struct stat st;
    if (lstat(stamp, &st) == 0)
        return;
    int rejected = 0, kept = 0;
    for (const std::string &name : list_shards(dir)) {
        char path[kPathCap];
        if (std::snprintf(path, sizeof path, "%s/%s", dir, name.c_str()) >= int(sizeof path))
            continue;
        char err[256];
        void *module = image_open(path, err, sizeof err);
        // Stays -1 if the shard cannot be opened or lacks the export, which counts as rejected.
        int abi = -1;
        if (module) {
            if (auto fn = reinterpret_cast<int (*)()>(image_symbol(module, "overlay_abi")))
                abi = fn();
            image_close(module);
        }
        if (abi == int(kAbi)) {
            kept++;
            continue;
        }
        rejected++;
        // Only the index entry goes; the file stays on disk.
        remove_index_path(path);
    }
    if (rejected > 0) {
        loader_log("abi preflight: rejected %d stale DLL(s), kept %d in %s", rejected, kept, dir);
        // No stamp while a stale shard is there, so the next scan checks the folder again.
        return;
    }
    // Exclusive creation leaves an existing stamp alone. A failure is ignored: it only means
    // another sweep next time.
    if (FILE *f = std::fopen(stamp, "wx"))
        std::fclose(f);
}

void scan_tier_cache_dirs(const char *tier, uint8_t rank)
{
    char base[kPathCap];
    tier_base_dir(tier, base, sizeof base);
    const char *subs[] = {nullptr, "seg-kuseg", "seg-kseg1"};
    for (const char *sub : subs) {
        char dir[800];
        if (sub)
            std::snprintf(dir, sizeof dir, "%s/%s", base, sub);
        else
            std::snprintf(dir, sizeof dir, "%s", base);
        scan_one_cache_dir(dir, rank);
        abi_preflight_sweep(dir);
    }
}

// Looser than the name rules of the scan, as it only supports a warning: a ".dll" ending and an
// underscore are enough.
bool dir_has_shard(const char *dir)
{
    DIR *d = opendir(dir);
    if (!d)
        return false;
    bool found = false;
    while (dirent *e = readdir(d)) {
        const size_t n = std::strlen(e->d_name);
        if (n > 4 && std::strchr(e->d_name, '_') && std::strcmp(e->d_name + n - 4, ".dll") == 0) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

void warn_on_cgtag_mismatch(const char *tier)
{
    char parent[kPathCap], mine[128];
    std::snprintf(parent, sizeof parent, "%s/%s/%s/%s", g.cache_dir, g.game_id, tier, kArch);
    std::snprintf(mine, sizeof mine, "cg%d_%08x_gc%08x_f%u", PSX_CODEGEN_VERSION, PSX_CODEGEN_HASH, g.config_hash,
                  0u);
    DIR *d = opendir(parent);
    if (!d)
        return;
    std::vector<std::string> others;
    while (dirent *e = readdir(d))
        if (std::strncmp(e->d_name, "cg", 2) == 0 && std::strcmp(e->d_name, mine) != 0)
            others.push_back(e->d_name);
    closedir(d);
    std::sort(others.begin(), others.end());
    for (const std::string &other : others) {
        char dir[kPathCap + 128];
        std::snprintf(dir, sizeof dir, "%s/%s", parent, other.c_str());
        if (!dir_has_shard(dir))
            continue;
        loader_log("*** OVERLAY CACHE HASH MISMATCH: this build reads %s/%s but shards exist under %s/%s. The "
                   "autocompile is writing to a DIFFERENT codegen/config hash than this runtime reads -> ALL "
                   "overlays run INTERPRETED (slow). Fix overlay_autocompile_cmd's --recompiler/--runtime-include "
                   "to match THIS build's framework.",
                   tier, mine, tier, other.c_str());
    }
}

void set_exact_bit(uint32_t entry29)
{
    // One bit per instruction word, 32 words to an element: entry 0x12344 sets bit 17 of element
    // 0x246.
    if (word_aligned_low(entry29))
        g.exact_entry_bitmap[entry29 >> 7] |= 1u << ((entry29 >> 2) & 31u);
}

// Registers one manifest record as a lazy entry; false when a table is full (registration stops).
bool register_lazy(int32_t cache_entry, const ManifestRecord &r)
{
    const uint32_t entry29 = r.entry & 0x1FFFFFFFu;
    // Set before the table is checked, so the bit also stands for a record that no longer fits.
    set_exact_bit(entry29);
    if (g.lazy_man_n >= kLazyCap) {
        g.lazy_man_overflow = 1;
        return false;
    }
    const int32_t li = g.lazy_man_n++;
    LazyManifestEntry &e = g.lazy_man[li];
    e.cache_entry = cache_entry;
    e.rec = r;
    e.validated_gen = 0;
    e.match_state = 255;
    g.cache_idx[cache_entry].registered_links++;
    // Chains the functions of one shard, newest first; overlay_loader_has_cached_crc walks this
    // list.
    e.next_bundle = g.lazy_bundle_head[cache_entry];
    g.lazy_bundle_head[cache_entry] = li;
    const uint32_t b = bucket_of(r.entry);
    e.next_bucket = g.lazy_entry_head[b];
    // New entries go to the front, so the tail is set only by the first one in a bucket.
    if (g.lazy_entry_head[b] < 0)
        g.lazy_entry_tail[b] = li;
    g.lazy_entry_head[b] = li;

    // Links a record once per page, even if several of its ranges touch the same page.
    bool page_seen[kPages] = {};
    for (int32_t k = 0; k < r.nranges; ++k) {
        const uint32_t s = r.start[k] & 0x1FFFFFFFu;
        if (s > 0x7FFFFFu)
            continue;
        uint32_t masked;
        // Only ranges inside the RAM that exists are watched for writes.
        if (live_range(r.start[k], r.length[k], &masked))
            overlay_watch_set_range(masked, r.length[k]);
        // The last byte decides: start 0x1FF0 with length 0x20 ends at 0x200F and so touches pages
        // 1 and 2.
        uint32_t last = (s + r.length[k] - 1) >> 12;
        if (last > kPages - 1 || r.length[k] == 0)
            last = kPages - 1;
        for (uint32_t page = s >> 12; page <= last; ++page) {
            if (page_seen[page])
                continue;
            page_seen[page] = true;
            if (g.lazy_range_link_n >= kLazyLinkCap) {
                g.lazy_man_overflow = 1;
                return false;
            }
            const int32_t link = g.lazy_range_link_n++;
            g.lazy_range_links[link] = Link{li, -1};
            // Page lists grow at the end and keep the order of registration, unlike the bucket and
            // shard lists.
            if (g.lazy_page_tail[page] >= 0)
                g.lazy_range_links[g.lazy_page_tail[page]].next = link;
            else
                g.lazy_page_head[page] = link;
            g.lazy_page_tail[page] = link;
        }
    }
    return true;
}

} // namespace

bool paths_equal_loose(const char *a, const char *b)
{
    for (; *a && *b; ++a, ++b)
        if (fold(*a) != fold(*b))
            return false;
    // Equal only if both ended together; a mere prefix does not match.
    return *a == *b;
}

int32_t cache_find_path(const char *path)
{
    for (int32_t i = 0; i < g.cache_idx_count; ++i)
        if (paths_equal_loose(g.cache_idx[i].path, path))
            return i;
    return -1;
}

// Derives the segment from the name of the folder directly above the file: "cache/seg-kuseg/x.dll"
// gives 0. Any other folder, or a path without one, means 0x80000000.
uint32_t dir_segment_of(const char *path)
{
    const char *last = nullptr, *prev = nullptr;
    for (const char *p = path; *p; ++p) {
        if (*p == '/' || *p == '\\') {
            prev = last;
            last = p;
        }
    }
    if (!last)
        return 0x80000000u;
    const char *dir = prev ? prev + 1 : path;
    const size_t n = size_t(last - dir);
    if (n == 9) {
        char lower[10];
        for (size_t i = 0; i < 9; ++i)
            lower[i] = fold(dir[i]);
        lower[9] = 0;
        if (std::strcmp(lower, "seg-kuseg") == 0)
            return 0x00000000u;
        if (std::strcmp(lower, "seg-kseg1") == 0)
            return 0xA0000000u;
    }
    return 0x80000000u;
}

bool live_range_crc(const uint32_t *starts, const uint32_t *lengths, int32_t count, uint32_t *crc)
{
    // One CRC-32 runs through all ranges in their listed order, so the same ranges in another
    // order give another value. The result is written only if every range fits live RAM.
    uint32_t c = 0xFFFFFFFFu;
    for (int32_t k = 0; k < count; ++k) {
        uint32_t masked;
        if (!live_range(starts[k], lengths[k], &masked))
            return false;
        c = crc32_update(c, g_psx_ram + masked, lengths[k]);
    }
    *crc = ~c;
    return true;
}

// Ranges outside live RAM add nothing here, whereas live_range_crc fails on them.
uint32_t ranges_pagegen_sum(const uint32_t *starts, const uint32_t *lengths, int32_t count)
{
    uint32_t sum = 0;
    for (int32_t k = 0; k < count; ++k) {
        uint32_t masked;
        if (live_range(starts[k], lengths[k], &masked))
            sum += overlay_watch_pagegen_sum(masked, lengths[k]);
    }
    return sum;
}

// Empties the lists through their heads and counters; old table contents stay but can no longer be
// reached. -1 marks an empty list.
void reset_lazy_indexes()
{
    std::memset(g.exact_entry_bitmap, 0, sizeof g.exact_entry_bitmap);
    g.lazy_man_n = 0;
    g.lazy_man_overflow = 0;
    g.lazy_range_link_n = 0;
    std::fill(std::begin(g.lazy_entry_head), std::end(g.lazy_entry_head), -1);
    std::fill(std::begin(g.lazy_entry_tail), std::end(g.lazy_entry_tail), -1);
    std::fill(std::begin(g.lazy_bundle_head), std::end(g.lazy_bundle_head), -1);
    std::fill(std::begin(g.lazy_page_head), std::end(g.lazy_page_head), -1);
    std::fill(std::begin(g.lazy_page_tail), std::end(g.lazy_page_tail), -1);
}

void scan_cache_dir()
{
    // gcc goes first, so if the index fills up it is tcc shards that are left out.
    scan_tier_cache_dirs("gcc", 2);
    scan_tier_cache_dirs("tcc", 1);
    // Entries kept from an earlier scan were skipped above, so the resident tag is read again for
    // all.
    for (int32_t i = 0; i < g.cache_idx_count; ++i)
        g.cache_idx[i].bios_resident = cache_path_is_bios_resident(g.cache_idx[i].path);
    // From here on positions in the index must not move, as the lazy records refer to them.
    reset_lazy_indexes();

    bool stopped = false;
    for (int32_t i = 0; i < g.cache_idx_count && !stopped; ++i) {
        CacheIndexEntry &e = g.cache_idx[i];
        e.manifest_funcs = 0;
        e.registered_links = 0;
        e.manifest_accepted = 0;
        const size_t n = std::strlen(e.path);
        if (n < 4 || std::strcmp(e.path + n - 4, ".dll") != 0)
            continue;
        char man[kPathCap + 4];
        // The manifest lies beside its shard: x.dll has x.ranges.
        std::snprintf(man, sizeof man, "%.*s.ranges", int(n - 4), e.path);
        int32_t count = 0;
        uint32_t segment = 0;
        ManifestRecord *recs = parse_manifest(man, &count, nullptr, nullptr, nullptr, &segment);
        if (!recs)
            continue;
        // Segment and folder must agree, or the functions would be registered under addresses the
        // folder does not stand for.
        if (segment != e.segment) {
            loader_log("manifest %s names segment 0x%08X, its directory 0x%08X -- left to the interpreter", man,
                       segment, e.segment);
            std::free(recs);
            continue;
        }
        e.manifest_accepted = 1;
        e.manifest_funcs = count;
        for (int32_t k = 0; k < count && !stopped; ++k)
            if (recs[k].present && recs[k].nranges > 0 && !register_lazy(i, recs[k]))
                stopped = true;
        std::free(recs);
    }
    // The reset above cleared the bitmap, so the entries of the existing candidates have to be
    // marked again.
    for (int32_t c = 0; c < g.cand_n; ++c)
        set_exact_bit(g.cand[c].entry);
    g_overlay_shards_loaded = (g.lazy_man_n > 0 || g.cand_n > 0) ? 1u : 0u;

    // Only an entirely empty index points to a cache built under another hash; otherwise the
    // warning would be noise.
    if (g.cache_idx_count == 0) {
        warn_on_cgtag_mismatch("gcc");
        warn_on_cgtag_mismatch("tcc");
    }
    const char *inv = std::getenv("PSX_OVERLAY_CACHE_INVENTORY");
    if (inv && inv[0] && inv[0] != '0') {
        std::fprintf(stderr, "overlay cache scan: %d shared library file(s) indexed [arch=%s]\n", g.cache_idx_count,
                     kArch);
        for (int32_t i = 0; i < g.cache_idx_count; ++i) {
            const CacheIndexEntry &e = g.cache_idx[i];
            const char *slash = std::strrchr(e.path, '/');
            std::fprintf(stderr, "  [%d] %s (region=0x%08X, functions=%d%s)\n", i, slash ? slash + 1 : e.path,
                         e.region_base, e.registered_links, e.bios_resident ? ", BIOS-resident" : "");
        }
        std::fflush(stderr);
    }
}

} // namespace ovl

using namespace ovl;

// Stops at the first character that is no hex digit, the terminating NUL included, so a short
// string is not read past its end. value is written only on success.
int32_t parse_hex8(const char *text, uint32_t *value)
{
    uint32_t v = 0;
    for (int i = 0; i < 8; ++i) {
        if (!is_hex(text[i]))
            return 0;
        v = (v << 4) | hex_value(text[i]);
    }
    if (value)
        *value = v;
    return 1;
}

int32_t psx_overlay_cache_name_parse(const char *name, uint32_t *region_base, uint32_t *region_crc)
{
    if (!name)
        return 0;
    const size_t n = std::strlen(name);
    // The length is settled first, which makes the fixed positions below valid to read.
    if (n != 21 && n != 30)
        return 0;
    if (name[8] != '_' || std::strcmp(name + n - 4, ".dll") != 0)
        return 0;
    uint32_t base, crc, extra;
    if (!parse_hex8(name, &base) || !parse_hex8(name + 9, &crc))
        return 0;
    // The third group of the long form must be valid hex, but its value is not returned.
    if (n == 30 && (name[17] != '_' || !parse_hex8(name + 18, &extra)))
        return 0;
    if (region_base)
        *region_base = base;
    if (region_crc)
        *region_crc = crc;
    return 1;
}

// Returns an array the caller frees with std::free, or null with the reason in g.manifest_reason.
// The outputs are set to their defaults first and receive real values only if the whole manifest
// holds.
ManifestRecord *parse_manifest(const char *path, int32_t *count, uint64_t *pair_id, int32_t *has_pair_id,
                               int32_t *provenance, uint32_t *segment)
{
    if (count)
        *count = 0;
    if (segment)
        *segment = 0x80000000u;
    if (pair_id)
        *pair_id = 0;
    if (has_pair_id)
        *has_pair_id = 0;
    if (provenance)
        *provenance = 0;
    std::string bytes;
    char err[256];
    if (!path || !cache_file_read(path, kManifestMaxBytes, bytes, err, sizeof err)) {
        // If the error text has the form "...path: reason", only the part after the path is kept
        // as the reason; the log gets the full text.
        const char *why = path ? std::strstr(err, path) : nullptr;
        const char *tail = why ? why + std::strlen(path) : nullptr;
        std::snprintf(g.manifest_reason, sizeof g.manifest_reason, "%.300s",
                      tail && tail[0] == ':' && tail[1] == ' ' ? tail + 2 : err);
        loader_log("%s", err);
        return nullptr;
    }
    ManifestParse p;
    bool ok = true;
    size_t pos = 0;
    int lineno = 0;
    while (pos < bytes.size()) {
        const size_t nl = bytes.find('\n', pos);
        const size_t end = nl == std::string::npos ? bytes.size() : nl;
        ++lineno;
        // Reading goes on after a bad line; ok stays false and the first reason stands.
        if (!parse_line(p, bytes.data() + pos, end - pos, lineno))
            ok = false;
        // Steps over the newline; a last line without one ends the loop just as well.
        pos = end + 1;
    }
    if (ok && p.count == 0)
        ok = fail(p, 0, "no F record");
    if (ok && !man_structurally_valid(&p.records[p.count - 1])) {
        char what[64];
        std::snprintf(what, sizeof what, "function 0x%08X is malformed", p.records[p.count - 1].entry);
        ok = fail(p, 0, what);
    }
    if (ok)
        ok = manifest_records_valid(p);
    if (!ok) {
        std::snprintf(g.manifest_reason, sizeof g.manifest_reason, "%s", p.reason);
        loader_log("%s: %s", path, p.reason);
        std::free(p.records);
        return nullptr;
    }
    if (count)
        *count = p.count;
    if (segment)
        *segment = p.segment;
    if (pair_id)
        *pair_id = p.pair_id;
    if (has_pair_id)
        *has_pair_id = p.has_pair ? 1 : 0;
    if (provenance)
        *provenance = p.provenance;
    return p.records;
}

// Tests a record by its numbers alone, without looking at RAM.
int32_t man_structurally_valid(const ManifestRecord *r)
{
    if (!r || !r->present || r->nranges < 1 || r->nranges > kMaxRanges)
        return 0;
    const uint32_t seg = r->entry & 0xE0000000u;
    if (seg != 0 && seg != 0x80000000u && seg != 0xA0000000u)
        return 0;
    // The entry must lie in the first 8 MB of its segment and on a word: 0x80012340 passes,
    // 0x9FC00000 does not.
    if ((r->entry & 0x1F800000u) != 0 || (r->entry & 3u) != 0)
        return 0;
    const uint32_t off = r->entry & 0x7FFFFFu;
    bool inside = false;
    for (int32_t k = 0; k < r->nranges; ++k) {
        const uint32_t s = r->start[k], len = r->length[k];
        // Ranges are written in the 0x80000000 segment even if the entry is in another one, and
        // they end at 0x80800000 at the latest.
        if (s < 0x80000000u || s > 0x807FFFFFu || (s & 3u) != 0 || len < 4 || (len & 3u) != 0 ||
            len > 0x80800000u - s)
            return 0;
        const uint32_t so = s & 0x7FFFFFu;
        // The entry's whole first instruction has to be inside, hence the 4 bytes taken off.
        if (off >= so && off <= so + len - 4)
            inside = true;
        for (int32_t j = 0; j < k; ++j) {
            const uint32_t t = r->start[j];
            // Overlap of half-open ranges: 0x80010000+0x10 and 0x80010010 only touch and are
            // accepted.
            if (s < t + r->length[j] && t < s + len)
                return 0;
        }
    }
    return inside ? 1 : 0;
}

// Checks that each branch in the ranges has its delay slot inside them too. The slot runs as part
// of the branch, so if the checksum did not cover it, it could change in RAM unnoticed. The words
// come from live RAM, so the answer holds for its present content only.
int32_t ranges_delay_slots_hashed(const uint32_t *starts, const uint32_t *lengths, int32_t count)
{
    if (!starts || !lengths || count < 1 || count > kMaxRanges)
        return 0;
    uint32_t phys[kMaxRanges];
    for (int32_t k = 0; k < count; ++k) {
        uint32_t masked;
        if ((starts[k] & 3u) != 0 || lengths[k] < 4 || (lengths[k] & 3u) != 0 ||
            !live_range(starts[k], lengths[k], &masked))
            return 0;
        phys[k] = starts[k] & 0x1FFFFFFFu;
    }
    // The slot may lie in another range than its branch, but in one range as a whole.
    const auto covered = [&](uint32_t a) {
        for (int32_t k = 0; k < count; ++k)
            if (a >= phys[k] && a + 4 <= phys[k] + lengths[k])
                return true;
        return false;
    };
    for (int32_t k = 0; k < count; ++k) {
        for (uint32_t off = 0; off < lengths[k]; off += 4) {
            const uint32_t a = phys[k] + off;
            const Branch kind = classify(ram_word(a));
            if (kind == Branch::Fail)
                return 0;
            if (kind == Branch::None)
                continue;
            // For a range 0x80010000+0x10, a branch at 0x1000C has its slot at 0x10010, which is
            // refused unless another range contains it.
            if (a + 4 > 0x7FFFFCu || !covered(a + 4))
                return 0;
            if (slot_word_forbidden(ram_word(a + 4)))
                return 0;
        }
    }
    return 1;
}

int32_t cache_path_is_bios_resident(const char *path)
{
    if (!path)
        return 0;
    const size_t n = std::strlen(path);
    if (n < 4 || std::strcmp(path + n - 4, ".dll") != 0)
        return 0;
    char tag[kPathCap + 16];
    std::snprintf(tag, sizeof tag, "%.*s.resident", int(n - 4), path);
    std::string bytes;
    char err[256];
    // A small file: the first 255 bytes are all the tag is read for.
    if (!cache_file_read(tag, 1u << 16, bytes, err, sizeof err))
        return 0;
    // The tag text has to lie completely within these bytes to be found.
    bytes.resize(std::min<size_t>(bytes.size(), 255));
    return bytes.find("velmorath bios resident shard v1") != std::string::npos ? 1 : 0;
}

// Answers 1 only if some indexed shard with this base and checksum has all its functions matching
// RAM right now.
int32_t overlay_loader_has_cached_crc(uint32_t region_base, uint32_t region_crc)
{
    for (int32_t i = 0; i < g.cache_idx_count; ++i) {
        const CacheIndexEntry &e = g.cache_idx[i];
        // A shard whose functions were not all registered cannot be judged as a whole, so it is
        // passed over.
        if (e.region_base != region_base || e.region_crc != region_crc || !e.manifest_accepted || e.load_failed ||
            e.registered_links != e.manifest_funcs || e.manifest_funcs < 1)
            continue;
        bool all = true;
        for (int32_t li = g.lazy_bundle_head[i]; li >= 0 && all; li = g.lazy_man[li].next_bundle) {
            const ManifestRecord &r = g.lazy_man[li].rec;
            uint32_t crc;
            // The checksum comes first and the delay-slot check, which reads every word, runs only
            // on a match. One bad function rules out this shard, but another with the same key,
            // such as one from the other tier, may still fit.
            all = live_range_crc(r.start, r.length, r.nranges, &crc) && crc == r.crc &&
                  ranges_delay_slots_hashed(r.start, r.length, r.nranges);
        }
        if (all)
            return 1;
    }
    return 0;
}

const char *overlay_loader_arch_abi() { return kArch; }

bool overlay_loader_tier_dir(const char *tier, char *out, size_t out_size)
{
    if (!tier || !out || out_size == 0)
        return false;
    char base[kPathCap];
    tier_base_dir(tier, base, sizeof base);
    // False if the path was cut to fit; out then holds the shortened text.
    return std::snprintf(out, out_size, "%s", base) < int(out_size);
}

int32_t overlay_loader_cache_index_count() { return g.cache_idx_count; }

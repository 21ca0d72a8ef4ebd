// datashard: recording (per-byte read/written flags over the shard address space, cleared page by page
// afterwards), shards in 64 buckets, replay (writes, results, cycles in pieces with interrupt checks),
// and the .dss file store. Every file is validated whole before a shard is built from it: sizes and
// counts against the file, ranges inside live guest memory and in ascending order. Main thread only.
#include "runtime/core/datashard.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/atomic_file.h"
#include "runtime/core/checksum.h"
#include "runtime/core/cycles.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/json_out.h"
#include "runtime/core/memory.h"

// Remembers what a guest call did and, when it is entered again with the same inputs, puts its
// effects in place instead of running it. psx_datashard_enter looks for a Shard whose key, four
// arguments and recorded input bytes match; if it finds one, apply does the call's work, otherwise
// a recording is armed and the body must run. The ds_note functions then flag bytes in the single
// DsState until psx_datashard_ret sees the armed call return and turns the flags into a new Shard.
// Only one recording is open at a time, and this flag says whether it is.
int32_t g_ds_recording = 0;

namespace {

constexpr uint32_t kPageShift = 12;
// Rounded up, so that a last partial page still has a slot in page_touched and pages.
constexpr uint32_t kPages = (kDsSpace + 4095) >> kPageShift;
// Limit on distinct bytes flagged in one recording; a byte both read and written counts once.
constexpr uint32_t kBudget = 0x400000;
constexpr uint32_t kBuckets = 64;
constexpr uint32_t kMaxLoadedKeys = 256;
// Magic 4, key 4, cycles 8, four counts 16, four arguments 16 and nineteen results 76 make 124
// bytes.
constexpr uint32_t kHeader = 124;
constexpr uint32_t kPiece = 2048;
constexpr uint32_t kResults = 19;
// The longest call a shard may stand for: one minute of guest time (33.8688 MHz). Replay advances
// the cycles piece by piece, so a file claiming more would stall the game for hours.
constexpr uint64_t kMaxCycles = 33868800ull * 60;
// The largest file a valid shard can make: both byte areas full, one range per byte pair.
constexpr uint64_t kMaxFile = kHeader + 2ull * (kDsSpace + 8ull * (kDsSpace / 2 + 1));

// One recorded call. The two byte vectors are packed: the bytes of range 0 come first, then those
// of range 1, so a reader walks ranges and bytes together with a running index. The bucket list
// owns the shard from add_shard until ds_reset. The crc covers read_bytes only and serves to build
// the file name.
struct Shard {
    Shard *next;
    uint32_t key;
    uint32_t args[4];
    uint32_t crc;
    std::vector<DsRange> reads;
    std::vector<uint8_t> read_bytes;
    std::vector<DsRange> writes;
    std::vector<uint8_t> write_bytes;
    uint32_t results[kResults]; // r1..r15, r24, r25, HI, LO
    uint64_t cycles;
    uint64_t replays;
};

// Causes that spoil a recording; kPoisonKinds stays last because it sizes the counter array.
enum Poison { kPoisonMmio, kPoisonDma, kPoisonThread, kPoisonBudget, kPoisonStale, kPoisonKinds };

struct DsState {
    int32_t enabled = 0;
    uint8_t poisoned = 0;             // the armed recording is spoilt
    CPUState *arm_cpu = nullptr;      // CPU record of the armed call
    uint32_t arm_key = 0;
    uint32_t arm_sp = 0, arm_ra = 0;  // the return is recognised by both being equal again
    uint32_t arm_args[4] = {};
    uint64_t arm_cyc0 = 0;
    uint8_t *rd_flag = nullptr;       // per byte: read before written (allocated on the first arm)
    uint8_t *wr_flag = nullptr;       // per byte: written
    // Only meaningful where rd_flag is set, which is why it is neither zeroed at allocation nor
    // cleared between recordings.
    uint8_t *rd_orig = nullptr;       // per byte: the value when first read
    uint8_t page_touched[kPages] = {};
    uint32_t pages[kPages] = {};      // touched pages in first-touch order
    uint32_t npages = 0;
    uint32_t bytes_touched = 0;
    Shard *buckets[kBuckets] = {};
    // Keys whose files have already been looked for, whether or not there were any.
    uint32_t loaded_keys[kMaxLoadedKeys] = {};
    uint32_t loaded_n = 0;
    std::string dir;                  // the file store's folder; empty = no store
    std::string last_refusal;
    uint64_t enters = 0, replays = 0, captures_armed = 0, captures_ok = 0, captures_poisoned = 0, verify_fail = 0;
    uint32_t shards = 0;
    uint64_t bytes_replayed = 0, cyc_credited = 0;
    uint32_t last_key = 0, last_poison_key = 0;
    uint32_t poison[kPoisonKinds] = {};
};

DsState *s_state = nullptr;

// The state lives on the heap so that nothing runs before main; created on first use.
DsState &st()
{
    if (!s_state)
        s_state = new DsState;
    return *s_state;
}

// Marks the open recording as useless but leaves it open, so that the matching return still closes
// it and clears its flags. Only the first cause is counted; later ones return early.
void spoil(Poison cause)
{
    DsState &s = st();
    if (!g_ds_recording || s.poisoned)
        return;
    s.poisoned = 1;
    s.captures_poisoned++;
    s.last_poison_key = s.arm_key;
    s.poison[cause]++;
}

// Assembled byte by byte, low byte first, so neither the host's byte order nor the alignment of p
// matters.
uint32_t get32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put32(std::string &out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(char(uint8_t(v >> (8 * i))));
}

// Guest address of a shard offset.
uint32_t guest_of(uint32_t off) { return off < 0x800000u ? 0x80000000u + off : 0x1F800000u + (off - 0x800000u); }

// RAM offsets go through the live RAM mask, so they stay inside the RAM array whatever its size;
// offsets from 0x800000 up index the scratchpad.
uint8_t live_byte(uint32_t off)
{
    return off < 0x800000u ? g_psx_ram[off & g_psx_ram_mask] : memory_get_scratchpad_ptr()[off - 0x800000u];
}

// A range lies inside live RAM or inside the scratchpad.
bool range_in_memory(const DsRange &r)
{
    // Summed in 64 bits so that a huge length from a file cannot wrap: 0xFFFFFFFF + 2 gives
    // 0x100000001 and fails the bounds below.
    const uint64_t end = uint64_t(r.offset) + r.length;
    if (r.length == 0)
        return false;
    if (r.offset < 0x800000u)
        return end <= g_psx_ram_size;
    return r.offset >= 0x800000u && end <= kDsSpace;
}

// Lists each page once, at its first flagged byte, so npages cannot grow past kPages and clearing
// costs only the pages in use.
void note_flag(uint32_t off)
{
    DsState &s = st();
    const uint32_t page = off >> kPageShift;
    if (!s.page_touched[page]) {
        s.page_touched[page] = 1;
        s.pages[s.npages++] = page;
    }
}

void note(uint32_t addr, uint32_t length, bool write)
{
    DsState &s = st();
    if (!g_ds_recording || s.poisoned)
        return;
    for (uint32_t i = 0; i < length; ++i) {
        // Dropping the top three bits folds the cached and uncached views together: 0x80001000 and
        // 0xA0001000 both become 0x1000. It is done per byte, so an access that crosses a region
        // boundary is sorted correctly.
        const uint32_t a = (addr + i) & 0x1FFFFFFFu;
        uint32_t off;
        if (a < 0x800000u)
            off = a & g_psx_ram_mask;
        else if (a >= 0x1F800000u && a <= 0x1F8003FFu)
            off = 0x800000u + (a - 0x1F800000u);
        else if (a >= 0x1FC00000u)
            continue;
        else {
            // What is left is neither RAM, scratchpad nor ROM. A replay could not reproduce such
            // an access from stored bytes, so the whole recording is given up.
            spoil(kPoisonMmio);
            return;
        }
        // Once the call has written a byte, later reads see its own output and not an input, and
        // later writes need no note because the final value is taken from memory at the return.
        if (s.wr_flag[off])
            continue;
        if (write) {
            const bool was_read = s.rd_flag[off] != 0;
            s.wr_flag[off] = 1;
            note_flag(off);
            // The byte was counted when it was first read. It now carries both flags and will
            // appear in both range lists.
            if (was_read)
                continue;
        } else {
            if (s.rd_flag[off])
                continue;
            s.rd_flag[off] = 1;
            // wr_flag is clear here, so the call has noted no store to this byte and memory still
            // holds the value it depends on.
            s.rd_orig[off] = live_byte(off);
            note_flag(off);
        }
        if (++s.bytes_touched > kBudget) {
            spoil(kPoisonBudget);
            return;
        }
    }
}

// Maximal runs of flagged bytes, page by page in ascending order; bytes from src (or live memory).
uint32_t build_ranges(const uint8_t *flags, const uint8_t *src, std::vector<DsRange> &ranges,
                      std::vector<uint8_t> &bytes)
{
    DsState &s = st();
    // Pages were listed in first-touch order; sorting them makes the ranges come out ascending,
    // which decode_ranges demands when the file is read back.
    std::sort(s.pages, s.pages + s.npages);
    ranges.clear();
    bytes.clear();
    ranges.reserve(64);
    uint32_t total = 0;
    bool open = false;
    uint32_t prev_end = 0;
    for (uint32_t i = 0; i < s.npages; ++i) {
        const uint32_t lo = s.pages[i] << kPageShift;
        const uint32_t hi = std::min(lo + 4096u, kDsSpace);
        // A run may continue into the next page only if that page follows directly. With pages 1
        // and 2 touched, bytes 0x1FFE to 0x2001 form one range of 4; with pages 1 and 3, the run
        // ends at 0x1FFF.
        if (open && lo != prev_end)
            open = false;
        for (uint32_t off = lo; off < hi; ++off) {
            if (!flags[off]) {
                open = false;
                continue;
            }
            if (open)
                ranges.back().length++;
            else
                ranges.push_back(DsRange{off, 1});
            open = true;
            // Inputs come from the values saved at first read; with src null the byte is taken
            // from memory as it stands now, at the return.
            bytes.push_back(src ? src[off] : live_byte(off));
            total++;
        }
        prev_end = hi;
    }
    return total;
}

// Relies on the page list naming every page with a flag set, so it must run before npages is lost.
// It does not touch g_ds_recording.
void clear_recording()
{
    DsState &s = st();
    for (uint32_t i = 0; i < s.npages; ++i) {
        const uint32_t lo = s.pages[i] << kPageShift;
        const uint32_t n = std::min(4096u, kDsSpace - lo);
        std::memset(s.rd_flag + lo, 0, n);
        std::memset(s.wr_flag + lo, 0, n);
        s.page_touched[s.pages[i]] = 0;
    }
    s.npages = 0;
    s.bytes_touched = 0;
    s.poisoned = 0;
}

void add_shard(Shard *sh)
{
    DsState &s = st();
    // The low two bits of the key take no part in the choice: key 0x80012344 shifted right by 2
    // and masked with 63 goes to bucket 17.
    Shard *&head = s.buckets[(sh->key >> 2) & (kBuckets - 1)];
    // Inserted at the head, so the newest shard of a key is tried first.
    sh->next = head;
    head = sh;
    s.shards++;
}

// The name is always 21 characters, such as 80012344_000000AB.dss; load_key_files filters on that
// length and on the same upper-case hex prefix, so the two must change together.
std::string file_name(uint32_t key, uint32_t crc)
{
    char name[32];
    std::snprintf(name, sizeof name, "%08X_%08X.dss", key, crc);
    return st().dir + "/" + name;
}

// The field order is the file format: key at 4, cycles at 8, counts at 16, arguments at 32,
// results at 48, and from 124 the read ranges, read bytes, write ranges and write bytes. decode
// reads these fixed offsets. The crc and the replay count are not stored in the body.
std::string encode(const Shard &sh)
{
    std::string out;
    out.append("PDS1", 4);
    put32(out, sh.key);
    put32(out, uint32_t(sh.cycles));
    put32(out, uint32_t(sh.cycles >> 32));
    put32(out, uint32_t(sh.reads.size()));
    put32(out, uint32_t(sh.writes.size()));
    put32(out, uint32_t(sh.read_bytes.size()));
    put32(out, uint32_t(sh.write_bytes.size()));
    for (uint32_t a : sh.args)
        put32(out, a);
    for (uint32_t r : sh.results)
        put32(out, r);
    for (const DsRange &r : sh.reads) {
        put32(out, r.offset);
        put32(out, r.length);
    }
    out.append(reinterpret_cast<const char *>(sh.read_bytes.data()), sh.read_bytes.size());
    for (const DsRange &r : sh.writes) {
        put32(out, r.offset);
        put32(out, r.length);
    }
    out.append(reinterpret_cast<const char *>(sh.write_bytes.data()), sh.write_bytes.size());
    return out;
}

// Reads count ranges at *pos whose lengths must add up to total; false with why on any fault.
bool decode_ranges(const uint8_t *p, uint64_t &pos, uint32_t count, uint32_t total, std::vector<DsRange> &out,
                   std::string &why)
{
    // The caller has already checked the counts against the file size, which bounds both this
    // allocation and the reads below.
    out.resize(count);
    uint64_t sum = 0;
    uint64_t prev_end = 0;
    for (uint32_t i = 0; i < count; ++i) {
        DsRange r{get32(p + pos), get32(p + pos + 4)};
        pos += 8;
        if (!range_in_memory(r)) {
            char b[96];
            std::snprintf(b, sizeof b, "range 0x%X+0x%X lies outside guest memory", r.offset, r.length);
            why = b;
            return false;
        }
        // Ranges that merely touch are accepted; an offset below the previous end is not.
        if (i > 0 && r.offset < prev_end) {
            why = "ranges overlap or are out of order";
            return false;
        }
        prev_end = uint64_t(r.offset) + r.length;
        sum += r.length;
        out[i] = r;
    }
    if (sum != total) {
        why = "range lengths do not add up to the byte count in the header";
        return false;
    }
    return true;
}

// A whole shard from one file's bytes, or null with why.
std::unique_ptr<Shard> decode(const std::string &text, uint32_t want_key, std::string &why)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(text.data());
    const uint64_t size = text.size();
    if (size < kHeader) {
        why = "truncated header";
        return nullptr;
    }
    if (std::memcmp(p, "PDS1", 4) != 0) {
        why = "not a data shard (magic is not PDS1)";
        return nullptr;
    }
    if (get32(p + 4) != want_key) {
        why = "header key differs from the file name";
        return nullptr;
    }
    const uint32_t nr = get32(p + 16), nw = get32(p + 20), rb = get32(p + 24), wb = get32(p + 28);
    // Worked out in 64 bits so that large counts cannot wrap, and compared for equality, so
    // trailing bytes are refused as well. One read range of 4 bytes and one write range of 2 need
    // 124 + 8 + 4 + 8 + 2 = 146. All later reads from p depend on this check.
    const uint64_t need = kHeader + 8ull * nr + rb + 8ull * nw + wb;
    if (need != size) {
        char b[128];
        std::snprintf(b, sizeof b, "counts in the header need %llu bytes, the file has %llu",
                      static_cast<unsigned long long>(need), static_cast<unsigned long long>(size));
        why = b;
        return nullptr;
    }
    auto sh = std::make_unique<Shard>();
    sh->next = nullptr;
    sh->key = want_key;
    sh->cycles = uint64_t(get32(p + 8)) | uint64_t(get32(p + 12)) << 32;
    if (sh->cycles > kMaxCycles) {
        why = "the call's cycle count is longer than one minute of guest time";
        return nullptr;
    }
    for (int i = 0; i < 4; ++i)
        sh->args[i] = get32(p + 32 + 4 * i);
    for (uint32_t i = 0; i < kResults; ++i)
        sh->results[i] = get32(p + 48 + 4 * i);
    uint64_t pos = kHeader;
    if (!decode_ranges(p, pos, nr, rb, sh->reads, why))
        return nullptr;
    // decode_ranges has moved pos past the range table, so it now points at the packed bytes.
    sh->read_bytes.assign(p + pos, p + pos + rb);
    pos += rb;
    if (!decode_ranges(p, pos, nw, wb, sh->writes, why))
        return nullptr;
    sh->write_bytes.assign(p + pos, p + pos + wb);
    sh->crc = crc32_compute(sh->read_bytes.data(), sh->read_bytes.size());
    sh->replays = 0;
    return sh;
}

void refuse(const std::string &path, const std::string &why)
{
    st().last_refusal = path + ": " + why;
    std::fprintf(stderr, "velmorath: data shard refused: %s\n", st().last_refusal.c_str());
}

// Loads every "<key>_<crc>.dss" of the folder; files that do not validate whole are refused.
void load_key_files(uint32_t key)
{
    DsState &s = st();
    DIR *d = opendir(s.dir.c_str());
    // A folder that cannot be opened is treated as having no shards.
    if (!d)
        return;
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%08X_", key);
    std::vector<std::string> names;
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() == 21 && name.compare(0, 9, prefix) == 0 && name.compare(17, 4, ".dss") == 0)
            names.push_back(name);
    }
    closedir(d);
    // Directory order is arbitrary; sorting gives the same search order on every run. As add_shard
    // inserts at the head, the last name is tried first.
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        const std::string path = s.dir + "/" + name;
        std::string text, err, why;
        if (!host_read_file_bounded(path, kMaxFile, text, err)) {
            st().last_refusal = err;
            std::fprintf(stderr, "velmorath: data shard refused: %s\n", err.c_str());
            continue;
        }
        std::unique_ptr<Shard> sh = decode(text, key, why);
        if (!sh) {
            refuse(path, why);
            continue;
        }
        // Ownership passes to the bucket list.
        add_shard(sh.release());
    }
}

// Compares the recorded inputs with memory as it is now. A shard without read ranges matches at
// once, leaving the key and arguments to decide.
bool inputs_match(const Shard &sh)
{
    size_t at = 0;
    for (const DsRange &r : sh.reads) {
        for (uint32_t i = 0; i < r.length; ++i)
            if (live_byte(r.offset + i) != sh.read_bytes[at + i])
                return false;
        at += r.length;
    }
    return true;
}

// Puts the effects in place in the order memory, registers, time, so that an interrupt taken
// during the cycle loop finds the call's results already there. No recording can be open here,
// because psx_datashard_enter returns earlier while one is.
uint64_t apply(CPUState *ctx, Shard &sh)
{
    DsState &s = st();
    size_t at = 0;
    for (const DsRange &r : sh.writes) {
        for (uint32_t i = 0; i < r.length; ++i)
            psx_write_byte(guest_of(r.offset + i), sh.write_bytes[at + i]);
        // Only RAM ranges are reported here; scratchpad ranges are skipped.
        if (r.offset < 0x800000u)
            dirty_ram_mark_executable_range(r.offset, r.length);
        at += r.length;
    }
    uint32_t *g = ctx->gpr;
    // Registers outside this set, among them the saved registers r16 to r23 and the stack pointer,
    // are left alone, as a call hands them back unchanged under the MIPS calling convention.
    for (int i = 0; i < 15; ++i)
        g[1 + i] = sh.results[i];
    g[24] = sh.results[15];
    g[25] = sh.results[16];
    ctx->hi = sh.results[17];
    ctx->lo = sh.results[18];
    s.bytes_replayed += sh.write_bytes.size();
    // 5000 cycles go out as 2048, 2048 and 904, each followed by an interrupt check at the return
    // address, so a due interrupt waits for one piece at most. With zero cycles there is no check.
    for (uint64_t left = sh.cycles; left > 0;) {
        const uint32_t piece = uint32_t(std::min<uint64_t>(left, kPiece));
        psx_advance_cycles(piece);
        psx_check_interrupts_at(ctx, ctx->gpr[31]);
        left -= piece;
    }
    s.cyc_credited += sh.cycles;
    return sh.cycles;
}

bool key_loaded(uint32_t key)
{
    DsState &s = st();
    for (uint32_t i = 0; i < s.loaded_n; ++i)
        if (s.loaded_keys[i] == key)
            return true;
    return false;
}

} // namespace

bool ds_init(const char *cache_dir, const char *game_id, std::string &err)
{
    DsState &s = st();
    // Cleared first, so that after a null cache_dir or any failure below there is no store and
    // shards live in memory only.
    s.dir.clear();
    if (!cache_dir)
        return true;
    const std::string id = game_id ? game_id : "";
    // A null identifier counts as empty and is refused. Refusing a leading dot also rules out "."
    // and "..", and the loop bars separators, so the identifier cannot lead out of cache_dir.
    bool bad = id.empty() || id[0] == '.';
    for (unsigned char c : id)
        bad = bad || c == '/' || c == '\\' || c < 0x20 || c == 0x7F;
    if (bad) {
        err = std::string(cache_dir) + ": game identifier \"" + id + "\" is not a plain folder name";
        return false;
    }
    const std::string dir = std::string(cache_dir) + "/" + id + "/datashards";
    if (dir.size() > 1023) {
        err = dir.substr(0, 64) + "...: data shard folder name longer than 1023 characters";
        return false;
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        err = dir + ": " + ec.message();
        return false;
    }
    s.dir = dir;
    return true;
}

// Affects new entries only: a recording already open carries on and can still become a shard at
// its return.
void ds_set_enabled(int flag) { st().enabled = flag; }

// Returns 1 when the call has been replayed and pc set to its return address, so the caller must
// not run the body; 0 means the body must run.
int psx_datashard_enter(CPUState *ctx, uint32_t key)
{
    DsState &s = st();
    if (!s.enabled)
        return 0;
    s.enters++;
    s.last_key = key;
    if (g_ds_recording) {
        // A different function called from within the recorded one on the same CPU record simply
        // runs, and its accesses become part of the outer recording. The armed key seen again, or
        // another CPU record, spoils it.
        if (ctx == s.arm_cpu && key != s.arm_key)
            return 0;
        spoil(kPoisonStale);
        return 0;
    }
    // Keys beyond the remembered ones never read files, so no folder is listed at every entry.
    if (s.loaded_n < kMaxLoadedKeys && !key_loaded(key)) {
        // Remembered before loading and even without a folder, so a key is looked up on disk once
        // at most. ds_init therefore has to come before the first entry of a key whose files
        // should be used.
        s.loaded_keys[s.loaded_n++] = key;
        if (!s.dir.empty())
            load_key_files(key);
    }
    const uint32_t *g = ctx->gpr;
    for (Shard *sh = s.buckets[(key >> 2) & (kBuckets - 1)]; sh; sh = sh->next) {
        if (sh->key != key || std::memcmp(sh->args, g + 4, sizeof sh->args) != 0)
            continue;
        if (!inputs_match(*sh)) {
            // Counts shards, not calls: one entry can raise it several times when several shards
            // share the key and arguments but expect other memory contents.
            s.verify_fail++;
            continue;
        }
        sh->replays++;
        s.replays++;
        apply(ctx, *sh);
        ctx->pc = ctx->gpr[31];
        return 1;
    }
    // The three buffers exist together or not at all. If one allocation fails all are freed and
    // the call runs unrecorded, so testing rd_flag alone is enough and the next unmatched entry
    // tries again.
    if (!s.rd_flag) {
        s.rd_flag = static_cast<uint8_t *>(std::calloc(kDsSpace, 1));
        s.wr_flag = static_cast<uint8_t *>(std::calloc(kDsSpace, 1));
        s.rd_orig = static_cast<uint8_t *>(std::malloc(kDsSpace));
        if (!s.rd_flag || !s.wr_flag || !s.rd_orig) {
            std::free(s.rd_flag);
            std::free(s.wr_flag);
            std::free(s.rd_orig);
            s.rd_flag = s.wr_flag = s.rd_orig = nullptr;
            return 0;
        }
    }
    clear_recording();
    s.arm_cpu = ctx;
    s.arm_key = key;
    s.arm_sp = g[29];
    s.arm_ra = g[31];
    // The arguments r4 to r7 are saved now because the body may overwrite them before the return.
    std::memcpy(s.arm_args, g + 4, sizeof s.arm_args);
    s.arm_cyc0 = psx_get_cycle_count();
    g_ds_recording = 1;
    s.captures_armed++;
    return 0;
}

void psx_datashard_ret(CPUState *ctx)
{
    DsState &s = st();
    // Returns of nested calls come through here too; those whose stack pointer or return address
    // differs from the armed pair are ignored.
    if (!g_ds_recording || ctx != s.arm_cpu || ctx->gpr[29] != s.arm_sp || ctx->gpr[31] != s.arm_ra)
        return;
    g_ds_recording = 0;
    // A call over the limit is dropped without being counted as captured or poisoned. decode
    // applies the same limit, so no file is written that it would refuse for its length.
    if (!s.poisoned && psx_get_cycle_count() - s.arm_cyc0 <= kMaxCycles) {
        auto sh = std::make_unique<Shard>();
        sh->next = nullptr;
        sh->key = s.arm_key;
        std::memcpy(sh->args, s.arm_args, sizeof sh->args);
        // If the call read a counter of 5 and stored 6, the read bytes hold 5 from rd_orig and the
        // write bytes hold 6 from live memory.
        build_ranges(s.rd_flag, s.rd_orig, sh->reads, sh->read_bytes);
        build_ranges(s.wr_flag, nullptr, sh->writes, sh->write_bytes);
        sh->crc = crc32_compute(sh->read_bytes.data(), sh->read_bytes.size());
        const uint32_t *g = ctx->gpr;
        for (int i = 0; i < 15; ++i)
            sh->results[i] = g[1 + i];
        sh->results[15] = g[24];
        sh->results[16] = g[25];
        sh->results[17] = ctx->hi;
        sh->results[18] = ctx->lo;
        sh->cycles = psx_get_cycle_count() - s.arm_cyc0;
        sh->replays = 0;
        s.captures_ok++;
        Shard *kept = sh.release();
        add_shard(kept);
        if (!s.dir.empty()) {
            // The shard is already in its bucket, so a failed write costs only its use in later
            // runs and the error is dropped.
            std::string err;
            (void)host_write_file_atomic(file_name(kept->key, kept->crc), encode(*kept), err);
        }
    }
    // Runs for kept and dropped recordings alike, so no flags outlive the call.
    clear_recording();
}

void ds_note_read(uint32_t addr, uint32_t length) { note(addr, length, false); }
void ds_note_write(uint32_t addr, uint32_t length) { note(addr, length, true); }
// Memory changed by a transfer is not among the call's own noted stores, so the recording cannot
// stand for the call.
void ds_note_dma_write() { spoil(kPoisonDma); }
void ds_note_thread_switch() { spoil(kPoisonThread); }
void ds_note_mmio() { spoil(kPoisonMmio); }

int ds_stats_json(char *buf, int size)
{
    using ull = unsigned long long;
    const DsState &s = st();
    JsonOut o(buf, size);
    // Writes the members without enclosing braces; the caller supplies them.
    o.put("\"enabled\":%d,\"enters\":%llu,\"replays\":%llu,\"captures_armed\":%llu,\"captures_ok\":%llu,"
          "\"captures_poisoned\":%llu,\"verify_fail\":%llu,\"shards\":%u,\"bytes_replayed\":%llu,"
          "\"cyc_credited\":%llu,\"recording\":%d,\"last_key\":\"0x%08X\",\"last_poison_key\":\"0x%08X\","
          "\"poison_mmio\":%u,\"poison_dma\":%u,\"poison_thread\":%u,\"poison_budget\":%u,\"poison_stale\":%u",
          s.enabled, ull(s.enters), ull(s.replays), ull(s.captures_armed), ull(s.captures_ok),
          ull(s.captures_poisoned), ull(s.verify_fail), s.shards, ull(s.bytes_replayed), ull(s.cyc_credited),
          g_ds_recording, s.last_key, s.last_poison_key, s.poison[kPoisonMmio], s.poison[kPoisonDma],
          s.poison[kPoisonThread], s.poison[kPoisonBudget], s.poison[kPoisonStale]);
    return o.written();
}

// Refers to a string inside the state, so it must not be kept across ds_reset.
const std::string &ds_last_refusal() { return st().last_refusal; }

// Frees the shards, buffers and state. The next use starts from defaults, disabled and without a
// folder, so ds_init and ds_set_enabled must be called again.
void ds_reset()
{
    if (s_state) {
        for (Shard *&head : s_state->buckets) {
            while (head) {
                Shard *next = head->next;
                delete head;
                head = next;
            }
        }
        std::free(s_state->rd_flag);
        std::free(s_state->wr_flag);
        std::free(s_state->rd_orig);
        delete s_state;
        s_state = nullptr;
    }
    g_ds_recording = 0;
}

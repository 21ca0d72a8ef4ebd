// resident_pack: records per title and format, the build with its SHA-256 deduplication, the lookups,
// the event ring and reports, and the cache file: key, name, reading (every length, bound and digest
// checked: the file is outside input), the check against the disc's directory, the atomic publish and
// the pruning of older packs of the format.
#include "codeload/resident_pack.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <system_error>

#include "codeload/codeload_text.h"
#include "platform/atomic_file.h"
#include "runtime/core/checksum.h"
#include "runtime/core/cycles.h"
#include "runtime/core/machine.h"

namespace fs = std::filesystem;

// A finished pack. File and derived entries refer to blobs by index, and blobs refer to data by
// offset, so several entries may share the same bytes. lba_index holds file indexes ordered by
// start sector and is filled by index_lba, which must run before any lookup by sector.
struct PSXResidentPack {
    std::vector<uint8_t> data;
    std::vector<PsxResidentParsed::File> files;
    std::vector<PsxResidentParsed::Derived> derived;
    std::vector<PsxResidentParsed::Blob> blobs;
    std::vector<uint32_t> lba_index;
    uint32_t modified = 0;
};

// The state of one build, handed to the derive callback. It points at a pack it does not own and
// lives on the stack of psx_resident_prepare, so it must not be kept after the callback returns.
struct PSXResidentSink {
    PSXResidentPack *pack = nullptr;
    std::map<std::string, uint32_t> by_digest;
    uint32_t file_count = 0;
    std::string error;
};

namespace {

// Content is held in whole sectors of this many bytes, so a file's byte count is a multiple of it.
constexpr uint32_t kSector = 2048;
constexpr uint32_t kDefaultMaxFile = 737280000u;
// Bounds the blob data during a build and also the size of a cache file when it is read back.
constexpr uint64_t kMaxData = 2147483648ull;
constexpr uint32_t kEvents = 8192;
// Bytes before the tables: magic 8, version 4, three counts 12, key 32 and data length 8.
constexpr size_t kHeader = 64;
constexpr char kMagic[9] = "PSXRES01";

// The latest prepare for one title and format. It owns the pack that callers hold as a plain
// pointer and keeps the state and error text after a failure, when pack is null.
struct Record {
    std::string title, format, state, error, path;
    std::unique_ptr<PSXResidentPack> pack;
    double ms = 0;
};

// One ring entry. op is kept as a pointer and not copied, so the caller's text must outlive the
// entry; a string literal does.
struct Event {
    uint64_t seq, frame, cycle;
    const char *op;
    int32_t file;
    uint32_t lba, bytes, served;
};

PsxResidentDisc s_disc = {};
// Held by pointer so that a Record reference stays good when the vector grows.
std::vector<std::unique_ptr<Record>> s_records;
Event s_events[kEvents];
// Events recorded since the last reset, not the number held: it gives the next sequence number
// and, modulo kEvents, the next slot.
uint64_t s_event_total = 0;

void count(const char *name)
{
    if (s_disc.counter_add)
        s_disc.counter_add(name);
}

// Digits are lower case, and digests are compared as text, so an expected SHA-256 in upper case
// never matches.
std::string hex(const uint8_t *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += d[p[i] >> 4];
        out += d[p[i] & 15];
    }
    return out;
}

// Stores bytes once per distinct content and gives back the blob's index. Files and derived data
// go through the same digest map, so a derived blob equal to a file's content takes no further
// space. On failure the pack is unchanged.
bool add_blob(PSXResidentSink &sink, const uint8_t *data, uint32_t length, uint32_t &index, std::string &err)
{
    uint8_t digest[32];
    psx_sha256_compute(data, length, digest);
    const std::string key(reinterpret_cast<const char *>(digest), 32);
    if (auto it = sink.by_digest.find(key); it != sink.by_digest.end()) {
        index = it->second;
        return true;
    }
    PSXResidentPack &p = *sink.pack;
    // Rounds the start up to a multiple of 16: with 2049 bytes stored the next blob begins at
    // 2064, and the resize below fills the gap with zeros.
    const uint64_t offset = (uint64_t(p.data.size()) + 15) & ~uint64_t(15);
    if (offset + length > kMaxData) {
        err = "pack size limit";
        return false;
    }
    p.data.resize(size_t(offset), 0);
    p.data.insert(p.data.end(), data, data + length);
    PsxResidentParsed::Blob b{offset, length, {}};
    std::memcpy(b.sha256, digest, 32);
    p.blobs.push_back(b);
    index = uint32_t(p.blobs.size() - 1);
    sink.by_digest.emplace(key, index);
    return true;
}

// Builds what the file does not store: the sector order and the modified count. Both the cached
// and the new path call it once the file list is complete.
void index_lba(PSXResidentPack &p)
{
    p.lba_index.resize(p.files.size());
    for (uint32_t i = 0; i < p.files.size(); ++i)
        p.lba_index[i] = i;
    std::sort(p.lba_index.begin(), p.lba_index.end(),
              [&](uint32_t a, uint32_t b) { return p.files[a].lba < p.files[b].lba; });
    p.modified = 0;
    // A file given without an expected digest is never stock, so it counts as modified.
    for (const auto &f : p.files)
        p.modified += f.stock ? 0 : 1;
}

// Checks a request before its text is used in paths. Title and format must be non-empty, at least
// one file is needed, and the mode is 0 or 1. A smaller struct_size is refused because the fields
// read later might not be there.
bool spec_valid(const PSXResidentSpec *spec)
{
    if (!spec || spec->struct_size < sizeof(PSXResidentSpec) || !spec->title || !spec->title[0] || !spec->format ||
        !spec->format[0] || !spec->files || spec->file_count == 0 || spec->mode >= 2)
        return false;
    // The format becomes part of the pack's file name, so path separators are kept out.
    for (const char *c = spec->format; *c; ++c)
        if (!((*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') || *c == '-' ||
              *c == '.' || *c == '_'))
            return false;
    // The title becomes a folder name below the cache root; without dots and separators it cannot
    // lead to another folder.
    if (std::strpbrk(spec->title, "./:\\"))
        return false;
    for (uint32_t i = 0; i < spec->file_count; ++i) {
        const PSXResidentFileSpec &f = spec->files[i];
        if (!f.name || !f.name[0] || (f.sha256 && std::strlen(f.sha256) != 64))
            return false;
    }
    return true;
}

// ---- The cache file ----------------------------------------------------------------------------------

void feed(PsxSha256Ctx &ctx, const std::string &text)
{
    // The closing zero byte keeps neighbouring fields apart: "ab","c" and "a","bc" would otherwise
    // feed the same bytes and give the same key.
    psx_sha256_update(&ctx, text.data(), text.size());
    const uint8_t nul = 0;
    psx_sha256_update(&ctx, &nul, 1);
}

// Hashes the request and the disc's fingerprint, so a change to a name, size, digest, mode or file
// order leads to another pack file. The derive callback is not part of it, and a cached pack is
// returned without calling it: when the callback's output changes, the format string has to change
// too.
void cache_key(const PSXResidentSpec &spec, const std::string &fingerprint, uint8_t key[32])
{
    PsxSha256Ctx ctx;
    psx_sha256_init(&ctx);
    feed(ctx, kMagic);
    feed(ctx, fingerprint);
    feed(ctx, spec.title);
    feed(ctx, spec.format);
    feed(ctx, std::to_string(spec.mode) + "/" + std::to_string(spec.max_file_bytes));
    for (uint32_t i = 0; i < spec.file_count; ++i) {
        feed(ctx, spec.files[i].name);
        feed(ctx, std::to_string(spec.files[i].expected_size));
        feed(ctx, spec.files[i].sha256 ? spec.files[i].sha256 : "");
    }
    psx_sha256_final(&ctx, key);
}

// The cache folder (PSX_RESIDENT_CACHE/<title>, else LOCALAPPDATA/<title>/seamless); false without one.
bool cache_folder(const char *title, fs::path &out)
{
    // An empty variable counts as unset and falls through to the next choice.
    if (const char *v = std::getenv("PSX_RESIDENT_CACHE"); v && v[0]) {
        out = fs::path(v) / title;
        return true;
    }
    if (const char *v = std::getenv("LOCALAPPDATA"); v && v[0]) {
        out = fs::path(v) / title / "seamless";
        return true;
    }
    return false;
}

// Writes bytes lowest first whatever the host's order, to match get32.
void put32(std::string &out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out += char((v >> (8 * i)) & 0xFF);
}

void put64(std::string &out, uint64_t v)
{
    put32(out, uint32_t(v));
    put32(out, uint32_t(v >> 32));
}

// The top byte is widened to unsigned before the shift, since shifting it into an int's sign bit
// would be wrong for values from 128 up.
uint32_t get32(const uint8_t *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint64_t get64(const uint8_t *p) { return get32(p) | (uint64_t(get32(p + 4)) << 32); }

// Lays out the cache file: header, file entries of 20 bytes, derived entries of 28, blob entries
// of 48, a digest, then the data. psx_resident_parse_pack reads the same offsets by number, so a
// change here needs the same change there and a new version value.
std::string pack_image(const PSXResidentPack &p, const uint8_t key[32])
{
    std::string out(kMagic, 8);
    put32(out, 1);
    put32(out, uint32_t(p.files.size()));
    put32(out, uint32_t(p.derived.size()));
    put32(out, uint32_t(p.blobs.size()));
    out.append(reinterpret_cast<const char *>(key), 32);
    // Ends the 64-byte header; the value sits at offset 56.
    put64(out, p.data.size());
    for (const auto &f : p.files)
        for (uint32_t v : {f.lba, f.size, f.bytes, f.stock, f.blob})
            put32(out, v);
    for (const auto &d : p.derived) {
        put32(out, d.file);
        put32(out, d.kind);
        out.append(reinterpret_cast<const char *>(d.key), 16);
        put32(out, d.blob);
    }
    for (const auto &b : p.blobs) {
        put64(out, b.offset);
        put32(out, b.size);
        // Fills the blob entry up to 48 bytes; the reader skips it.
        put32(out, 0);
        out.append(reinterpret_cast<const char *>(b.sha256), 32);
    }
    // Covers header and tables only. The data is covered by the digests in the blob entries, which
    // this digest in turn protects.
    uint8_t digest[32];
    psx_sha256_compute(out.data(), out.size(), digest);
    out.append(reinterpret_cast<const char *>(digest), 32);
    out.append(reinterpret_cast<const char *>(p.data.data()), p.data.size());
    return out;
}

// Keeps the current pack and the keep newest other packs of the format.
void prune(const fs::path &current, const std::string &format, uint32_t keep)
{
    std::error_code ec;
    std::vector<std::pair<fs::file_time_type, fs::path>> found;
    // A folder that cannot be opened sets ec, so the loop does not run and nothing is removed.
    for (fs::directory_iterator it(current.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path p = it->path();
        const std::string name = p.filename().string();
        if (p == current || name.compare(0, format.size() + 1, format + "-") != 0 || p.extension() != ".pack")
            continue;
        std::error_code tec;
        // If the time cannot be read the library returns the smallest time value, which sorts last
        // and makes that pack the first to go.
        found.emplace_back(fs::last_write_time(p, tec), p);
    }
    if (found.size() <= keep)
        return;
    // Newest first, so the entries from index keep onwards are the oldest. With keep 3 and five
    // other packs, the last two are removed. Failures to remove are ignored.
    std::sort(found.begin(), found.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    for (size_t i = keep; i < found.size(); ++i)
        fs::remove(found[i].second, ec);
}

// A cached pack that loads, validates and matches the disc's directory; null otherwise (existed says
// whether a file was there).
std::unique_ptr<PSXResidentPack> load_cached(const fs::path &path, const uint8_t key[32], const PSXResidentSpec &spec,
                                             bool &existed)
{
    std::error_code ec;
    // Looks at the link itself, so a link with a missing target also counts as existing and its
    // failed load is reported as a rejected cache file.
    existed = fs::exists(fs::symlink_status(path, ec));
    if (!existed)
        return nullptr;
    std::string bytes, err;
    if (!host_read_file_bounded(path, kMaxData, bytes, err) || bytes.size() < kHeader)
        return nullptr;
    PsxResidentParsed parsed;
    if (!psx_resident_parse_pack(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), key, spec.file_count,
                                 parsed, err))
        return nullptr;
    // The digests show that the file is whole, not that it fits the present disc, so each file's
    // start sector and size are compared too. The parser has already made sure that parsed.files
    // has file_count entries.
    for (uint32_t i = 0; i < spec.file_count; ++i) {
        uint32_t lba = 0, size = 0;
        if (!s_disc.file_extent || !s_disc.file_extent(spec.files[i].name, lba, size) ||
            lba != parsed.files[i].lba || size != parsed.files[i].size)
            return nullptr;
    }
    auto pack = std::make_unique<PSXResidentPack>();
    pack->data = std::move(parsed.data);
    pack->files = std::move(parsed.files);
    pack->derived = std::move(parsed.derived);
    pack->blobs = std::move(parsed.blobs);
    // The order by sector and the modified count are not in the file and are made again here.
    index_lba(*pack);
    return pack;
}

// Makes the folder if needed and writes the whole image in one atomic step. A failure is not fatal
// to the caller, which keeps the pack in memory and puts err into the state text.
bool publish(const PSXResidentPack &p, const uint8_t key[32], const fs::path &path, std::string &err)
{
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
        err = path.parent_path().string() + ": " + ec.message();
        return false;
    }
    if (!host_write_file_atomic(path, pack_image(p, key), err)) {
        err = "cannot publish " + path.string() + " (" + err + ")";
        return false;
    }
    return true;
}

// Finds the record or adds an empty one, so there is at most one per title and format and a
// repeated prepare reuses it.
Record &record_for(const char *title, const char *format)
{
    for (auto &r : s_records)
        if (r->title == title && r->format == format)
            return *r;
    s_records.push_back(std::make_unique<Record>());
    s_records.back()->title = title;
    s_records.back()->format = format;
    return *s_records.back();
}

// The capture history's and the reports' JSON strings.
void json_string(std::string &out, const std::string &text) { codeload_text::json_string(out, text, false); }

// All or nothing: text that does not fit together with its closing zero gives 0 and leaves the
// buffer alone. A text of 10 characters needs a cap of at least 11.
int32_t copy_out(const std::string &text, char *buf, size_t cap)
{
    if (!buf || text.size() >= cap)
        return 0;
    std::memcpy(buf, text.c_str(), text.size() + 1);
    return 1;
}

} // namespace

// Copies the callback table; null clears it, after which a prepare that needs the disc fails
// instead of calling an empty function.
void psx_resident_set_disc(const PsxResidentDisc *disc) { s_disc = disc ? *disc : PsxResidentDisc{}; }

bool psx_resident_parse_pack(const uint8_t *b, size_t size, const uint8_t key[32], uint32_t file_count,
                             PsxResidentParsed &out, std::string &err)
{
    out = PsxResidentParsed();
    // The fixed header must be present before any offset below is read.
    if (!b || size < kHeader || size > kMaxData)
        return err = "not a pack: wrong size", false;
    if (std::memcmp(b, kMagic, 8) != 0 || get32(b + 8) != 1)
        return err = "not a pack: magic or version", false;
    const uint32_t F = get32(b + 12), D = get32(b + 16), B = get32(b + 20);
    // The file count must equal the request's, since callers index files by the request's order. A
    // null key skips the key comparison.
    if (F != file_count || (key && std::memcmp(b + 24, key, 32) != 0))
        return err = "another request's pack", false;
    const uint64_t S = get64(b + 56);
    // Computed in 64 bits: the three products of 32-bit counts cannot overflow there.
    const uint64_t T = 20ull * F + 28ull * D + 48ull * B;
    // 96 is the header plus the table digest. The first test shows the tables fit, so they can be
    // read; the second ties S to the exact remainder, and even a huge S that wraps the sum cannot
    // pass it. One file, no derived entries and one blob of 2048 bytes give T = 68 and a size of
    // 2212.
    if (96 + T > size || 96 + T + S != size)
        return err = "length does not match its tables", false;
    uint8_t digest[32];
    // Checked before the entries are used, so the loops below work on tables that match their
    // digest.
    psx_sha256_compute(b, size_t(64 + T), digest);
    if (std::memcmp(digest, b + 64 + T, 32) != 0)
        return err = "tables damaged (digest)", false;
    const uint8_t *p = b + 64;
    for (uint32_t i = 0; i < F; ++i, p += 20)
        out.files.push_back({get32(p), get32(p + 4), get32(p + 8), get32(p + 12), get32(p + 16)});
    for (uint32_t i = 0; i < D; ++i, p += 28) {
        PsxResidentParsed::Derived d{get32(p), get32(p + 4), {}, get32(p + 24)};
        std::memcpy(d.key, p + 8, 16);
        out.derived.push_back(d);
    }
    for (uint32_t i = 0; i < B; ++i, p += 48) {
        PsxResidentParsed::Blob bl{get64(p), get32(p + 8), {}};
        std::memcpy(bl.sha256, p + 16, 32);
        // Written as a subtraction because offset plus size could wrap; the first half makes sure
        // that S - offset does not.
        if (bl.offset > S || bl.size > S - bl.offset)
            return err = "a blob lies outside the data", false;
        out.blobs.push_back(bl);
    }
    for (const auto &f : out.files) {
        // The stored bytes must be the file's size rounded up to whole sectors: size 3000 goes
        // with 4096, while 6144 is refused because 3144 is more than 2047. The blob index is
        // tested first, as the next term uses it.
        if (f.blob >= B || out.blobs[f.blob].size != f.bytes || f.bytes % kSector != 0 || f.bytes < f.size ||
            f.bytes - f.size > kSector - 1)
            return err = "a file entry does not fit its blob", false;
    }
    for (const auto &d : out.derived)
        if (d.blob >= B || d.file >= F)
            return err = "a derived entry names nothing", false;
    // Bounds were checked for each blob above, so these reads stay inside the input.
    const uint8_t *data = b + 96 + T;
    for (const auto &bl : out.blobs) {
        psx_sha256_compute(data + bl.offset, bl.size, digest);
        if (std::memcmp(digest, bl.sha256, 32) != 0)
            return err = "a blob is damaged (digest)", false;
    }
    // Data is filled last, so after a failure out may hold some table entries but no data.
    out.data.assign(data, data + S);
    return true;
}

PSXResidentPack *psx_resident_prepare(const PSXResidentSpec *spec)
{
    if (!spec_valid(spec)) {
        count("resident.invalid_spec");
        return nullptr;
    }
    // The old pack is freed before the new one is tried. A pointer from an earlier prepare of the
    // same title and format, and any data pointer taken from it, is dead from here on, even if
    // this call fails.
    Record &r = record_for(spec->title, spec->format);
    r.pack.reset();
    r.error.clear();
    r.path.clear();
    const auto t0 = std::chrono::steady_clock::now();
    // Every return after the spec check goes through this, so the record's time is set for success
    // and failure alike.
    const auto done = [&](PSXResidentPack *result) {
        r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        return result;
    };
    const std::string fingerprint = s_disc.fingerprint ? s_disc.fingerprint() : std::string();
    uint8_t key[32];
    cache_key(*spec, fingerprint, key);
    // Without a fingerprint the key could not tell one disc content from another, so the cache is
    // neither read nor written.
    bool caching = !fingerprint.empty();
    std::string memory_only;
    fs::path path;
    if (caching) {
        fs::path folder;
        if (!cache_folder(spec->title, folder)) {
            caching = false;
            memory_only = "no cache directory";
        } else {
            path = folder / (std::string(spec->format) + "-" + hex(key, 16) + ".pack");
            r.path = path.string();
            bool existed = false;
            if (auto cached = load_cached(path, key, *spec, existed)) {
                std::error_code ec;
                // Marks the pack as just used, because prune goes by write time; otherwise a pack
                // in regular use would age like a forgotten one.
                fs::last_write_time(path, fs::file_time_type::clock::now(), ec);
                // A keep of 0 means 3. The current pack is not counted, so up to four remain.
                prune(path, spec->format, spec->keep ? spec->keep : 3);
                r.pack = std::move(cached);
                r.state = "verified";
                count("resident.verified");
                return done(r.pack.get());
            }
            // A file that was there but did not load is counted, then the build goes on and
            // publishes to the same path.
            if (existed)
                count("resident.cache_rejected");
        }
    }
    // A new build.
    auto pack = std::make_unique<PSXResidentPack>();
    PSXResidentSink sink;
    sink.pack = pack.get();
    sink.file_count = spec->file_count;
    // The unfinished pack is a local and is freed on return; the record keeps only the reason.
    const auto fail = [&](const std::string &why) {
        r.pack.reset();
        r.state = "failed";
        r.error = why;
        count("resident.prepare_failed");
        return done(nullptr);
    };
    const uint32_t max = spec->max_file_bytes ? spec->max_file_bytes : kDefaultMaxFile;
    for (uint32_t i = 0; i < spec->file_count; ++i) {
        const PSXResidentFileSpec &f = spec->files[i];
        std::vector<uint8_t> content;
        uint32_t lba = 0, size = 0;
        std::string err;
        if (!s_disc.read_file_sectors)
            return fail(std::string(f.name) + ": no disc");
        if (!s_disc.read_file_sectors(f.name, max, content, lba, size, err))
            return fail(err);
        uint8_t digest[32];
        psx_sha256_compute(content.data(), content.size(), digest);
        // Stock needs an expected digest that matches the content as read; an expected size of 0
        // is not compared.
        const uint32_t stock = f.sha256 && (f.expected_size == 0 || f.expected_size == size) &&
                               hex(digest, 32) == f.sha256;
        // Mode 1 refuses a file that differs from its given digest. A file without a digest passes
        // in either mode and is marked as not stock.
        if (!stock && spec->mode == 1 && f.sha256)
            return fail(std::string(f.name) + ": differs from the original disc");
        uint32_t blob = 0;
        if (!add_blob(sink, content.data(), uint32_t(content.size()), blob, err))
            return fail(err);
        // Pushed before derive is called, so files[i] matches spec->files[i] and its blob exists
        // by then.
        pack->files.push_back({lba, size, uint32_t(content.size()), stock, blob});
        if (spec->derive) {
            const size_t before = pack->derived.size();
            if (!spec->derive(&sink, i, content.data(), uint32_t(content.size()), stock, spec->user))
                return fail(!sink.error.empty() ? sink.error : std::string(f.name) + ": derive failed");
            // emit accepts any index below file_count, so the entries this call added are checked
            // here: a callback for file 2 may not file its data under file 1.
            for (size_t d = before; d < pack->derived.size(); ++d)
                if (pack->derived[d].file != i)
                    return fail(std::string(f.name) + ": derived blob names another file");
        }
    }
    index_lba(*pack);
    // Failing to write the cache does not fail the prepare. The pack is still returned, with the
    // reason in its state.
    if (caching) {
        std::string err;
        if (!publish(*pack, key, path, err))
            memory_only = err;
        else
            prune(path, spec->format, spec->keep ? spec->keep : 3);
    }
    if (!memory_only.empty()) {
        r.state = "prepared (memory only: " + memory_only + ")";
        count("resident.cache_write_failed");
    } else {
        r.state = caching ? "prepared" : "prepared (uncached: no mod plan)";
    }
    count("resident.prepared");
    r.pack = std::move(pack);
    return done(r.pack.get());
}

// Called from within a derive callback to add a blob for a file. A null key is stored as 16 zero
// bytes, and null data is accepted when bytes is 0. On a full pack the reason goes into the sink,
// where prepare finds it once the callback returns 0.
int32_t psx_resident_emit(PSXResidentSink *sink, uint32_t file_index, uint32_t kind, const uint8_t *key,
                          const uint8_t *data, uint32_t bytes)
{
    if (!sink || file_index >= sink->file_count || (!data && bytes != 0))
        return 0;
    uint32_t blob = 0;
    std::string err;
    // Gives an empty blob a real address to hash and copy from.
    static const uint8_t kNone[1] = {0};
    if (!add_blob(*sink, data ? data : kNone, bytes, blob, err)) {
        sink->error = err;
        return 0;
    }
    PsxResidentParsed::Derived d{file_index, kind, {}, blob};
    if (key)
        std::memcpy(d.key, key, 16);
    sink->pack->derived.push_back(d);
    return 1;
}

uint32_t psx_resident_file_count(const PSXResidentPack *p) { return p ? uint32_t(p->files.size()) : 0; }

// Points into the pack's own data, so the result lives only as long as the pack. size_out gets the
// size from the disc's directory, bytes_out the length in whole sectors, which may be larger.
const uint8_t *psx_resident_file(const PSXResidentPack *p, uint32_t index, uint32_t *size_out, uint32_t *bytes_out)
{
    if (!p || index >= p->files.size())
        return nullptr;
    const auto &f = p->files[index];
    if (size_out)
        *size_out = f.size;
    if (bytes_out)
        *bytes_out = f.bytes;
    return p->data.data() + p->blobs[f.blob].offset;
}

uint32_t psx_resident_file_lba(const PSXResidentPack *p, uint32_t index)
{
    return p && index < p->files.size() ? p->files[index].lba : 0;
}

uint32_t psx_resident_file_stock(const PSXResidentPack *p, uint32_t index)
{
    return p && index < p->files.size() ? p->files[index].stock : 0;
}

uint32_t psx_resident_modified_files(const PSXResidentPack *p) { return p ? p->modified : 0; }

// Finds the bytes for a read that starts at a sector and lies within one file; a read running on
// into the next file gives null even if the two adjoin on the disc. The outputs are written only
// on success.
const uint8_t *psx_resident_find_lba(const PSXResidentPack *p, uint32_t lba, uint32_t length, uint32_t *file_out)
{
    if (!p || p->files.empty())
        return nullptr;
    // Finds the first file that starts after lba; the one before it is the only candidate. If
    // there is none before it, lba lies ahead of the first file.
    const auto it = std::upper_bound(p->lba_index.begin(), p->lba_index.end(), lba,
                                     [&](uint32_t v, uint32_t i) { return v < p->files[i].lba; });
    if (it == p->lba_index.begin())
        return nullptr;
    const uint32_t fi = *(it - 1);
    const auto &f = p->files[fi];
    const uint64_t offset = uint64_t(lba - f.lba) * kSector;
    // Sectors between two files fail here. For a file at sector 100 with 4096 bytes, sector 101
    // gives offset 2048: a length of 2048 is served, 2049 is not.
    if (offset > f.bytes || f.bytes - offset < length)
        return nullptr;
    if (file_out)
        *file_out = fi;
    return p->data.data() + p->blobs[f.blob].offset + offset;
}

uint32_t psx_resident_derived_count(const PSXResidentPack *p) { return p ? uint32_t(p->derived.size()) : 0; }

uint32_t psx_resident_blob_count(const PSXResidentPack *p) { return p ? uint32_t(p->blobs.size()) : 0; }

// Entries are in the order they were emitted, with files in request order. key_out must have room
// for 16 bytes; each output may be null.
const uint8_t *psx_resident_derived(const PSXResidentPack *p, uint32_t index, uint32_t *file_out, uint32_t *kind_out,
                                    uint8_t *key_out, uint32_t *size_out)
{
    if (!p || index >= p->derived.size())
        return nullptr;
    const auto &d = p->derived[index];
    if (file_out)
        *file_out = d.file;
    if (kind_out)
        *kind_out = d.kind;
    if (key_out)
        std::memcpy(key_out, d.key, 16);
    if (size_out)
        *size_out = p->blobs[d.blob].size;
    return p->data.data() + p->blobs[d.blob].offset;
}

// Hashes the ranges one after another as a single stream, so where the ranges are split makes no
// difference to the digest but their order does. Missing input gives 0, the same answer as a
// mismatch.
int32_t psx_resident_guest_ranges_match(const PSXResidentGuestRange *ranges, uint32_t count,
                                        const char *expected_sha256)
{
    if (!ranges || count == 0 || !expected_sha256 || !s_disc.read_byte)
        return 0;
    PsxSha256Ctx ctx;
    psx_sha256_init(&ctx);
    uint8_t chunk[256];
    for (uint32_t i = 0; i < count; ++i) {
        // The end is exclusive: equal bounds add nothing, while a reversed range fails the whole
        // call.
        if (ranges[i].end < ranges[i].start)
            return 0;
        for (uint32_t a = ranges[i].start; a < ranges[i].end;) {
            // Never more than what is left, so a cannot pass the end or wrap. A range of 600 bytes
            // goes in steps of 256, 256 and 88.
            const uint32_t n = std::min<uint32_t>(256, ranges[i].end - a);
            for (uint32_t k = 0; k < n; ++k)
                chunk[k] = s_disc.read_byte(a + k);
            psx_sha256_update(&ctx, chunk, n);
            a += n;
        }
    }
    uint8_t digest[32];
    psx_sha256_final(&ctx, digest);
    return hex(digest, 32) == expected_sha256 ? 1 : 0;
}

int32_t psx_resident_record(const char *op, int32_t file, uint32_t lba, uint32_t bytes, uint32_t served)
{
    // Once 8192 events are held, each new one replaces the oldest. The return value repeats served
    // as 0 or 1, so a caller can record and return in one statement.
    const uint64_t seq = s_event_total++;
    s_events[seq % kEvents] = Event{seq, s_frame_count, psx_cycle_count, op && op[0] ? op : "?", file, lba, bytes,
                                    served ? 1u : 0u};
    return served ? 1 : 0;
}

int32_t psx_resident_events_json(char *buf, size_t cap, uint64_t frame_lo, uint64_t frame_hi, uint32_t max_entries)
{
    std::vector<const Event *> kept;
    const uint64_t total = s_event_total;
    // Walks from the newest event back, so max_entries keeps the latest matches. After 10000
    // events the ring holds sequence numbers 1808 to 9999, and the walk ends at 1808.
    for (uint64_t back = 0; back < std::min<uint64_t>(total, kEvents) && kept.size() < max_entries; ++back) {
        const Event &e = s_events[(s_event_total - 1 - back) % kEvents];
        if (e.frame >= frame_lo && e.frame <= frame_hi)
            kept.push_back(&e);
    }
    char head[96];
    std::snprintf(head, sizeof head, "{\"total\":%llu,\"capacity\":%u,\"entries\":[",
                  static_cast<unsigned long long>(s_event_total), kEvents);
    std::string out = head;
    // Runs backwards through the kept list to print oldest first. Index 0 is the newest and comes
    // last, so it gets no comma.
    for (size_t i = kept.size(); i-- > 0;) {
        const Event &e = *kept[i];
        out += "{\"seq\":" + std::to_string(e.seq) + ",\"frame\":" + std::to_string(e.frame) +
               ",\"cycle\":" + std::to_string(e.cycle) + ",\"op\":";
        json_string(out, e.op);
        char tail[96];
        std::snprintf(tail, sizeof tail, ",\"file\":%d,\"lba\":%u,\"bytes\":%u,\"served\":%u}%s", e.file, e.lba,
                      e.bytes, e.served, i ? "," : "");
        out += tail;
    }
    out += "]}";
    return copy_out(out, buf, cap);
}

int32_t psx_resident_status_json(char *buf, size_t cap)
{
    std::string out = "[";
    for (size_t i = 0; i < s_records.size(); ++i) {
        const Record &r = *s_records[i];
        if (i)
            out += ",";
        out += "{\"title\":";
        json_string(out, r.title);
        out += ",\"format\":";
        json_string(out, r.format);
        out += ",\"state\":";
        json_string(out, r.state);
        out += ",\"error\":";
        json_string(out, r.error);
        out += ",\"path\":";
        json_string(out, r.path);
        const PSXResidentPack *p = r.pack.get();
        char tail[192];
        // The count functions accept a null pack, so a failed record shows zeros next to its error
        // text.
        std::snprintf(tail, sizeof tail, ",\"files\":%u,\"modified\":%u,\"derived\":%u,\"blobs\":%u,\"bytes\":%llu,"
                                         "\"ms\":%.1f}",
                      psx_resident_file_count(p), psx_resident_modified_files(p), psx_resident_derived_count(p),
                      psx_resident_blob_count(p), static_cast<unsigned long long>(p ? p->data.size() : 0), r.ms);
        out += tail;
    }
    out += "]";
    return copy_out(out, buf, cap);
}

// The path is set as soon as a cache folder is known, so it does not prove that a file was
// written. It is empty when no record matches or no cache was used.
std::string psx_resident_pack_path(const char *title, const char *format)
{
    for (auto &r : s_records)
        if (title && format && r->title == title && r->format == format)
            return r->path;
    return {};
}

// Frees all packs, so pointers from earlier prepares are dead afterwards. The ring's slots keep
// their contents but cannot be reached with a total of 0; the disc callbacks stay set.
void psx_resident_reset()
{
    s_records.clear();
    s_event_total = 0;
}

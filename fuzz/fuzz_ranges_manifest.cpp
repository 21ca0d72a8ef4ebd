// A shard's ".ranges" manifest through parse_manifest: a refused one gives no records; an accepted
// one has records that hold their invariants (an entry in the manifest's segment, 1 to 16 ranges of
// non-zero length, structurally valid) and, written back as a manifest, reads back to the same
// records, segment, pair id and provenance. The reader opens only files inside the shard cache, so
// the manifests lie in a cache folder of this process that the loader is started on.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "codeload/overlay_loader.h"
#include "fuzz/fuzz_support.h"

namespace {

// The loader started on an empty cache of this process (its folders this user's and writable by no
// one else, as the loader demands of its cache); the name of a manifest file inside it.
std::string cache_file(const char *name)
{
    static const std::string root = [] {
        const std::filesystem::path dir = fuzz::scratch_dir() / "cache";
        std::filesystem::create_directories(dir);
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
        overlay_loader_init(dir.c_str(), "fuzz", 0);
        return std::string("cache/");
    }();
    return root + name;
}

struct Parsed {
    ManifestRecord *records = nullptr;
    int32_t count = 0, has_pair = 0, provenance = 0;
    uint64_t pair = 0;
    uint32_t segment = 0;
};

Parsed parse(const std::filesystem::path &path)
{
    Parsed p;
    p.records = parse_manifest(path.c_str(), &p.count, &p.pair, &p.has_pair, &p.provenance, &p.segment);
    return p;
}

std::string written_back(const Parsed &p)
{
    std::string out;
    char line[160];
    if (p.provenance == 1 || p.provenance == 2)
        out += std::string("# velmorath overlay provenance ") + (p.provenance == 1 ? "hosted-v1" : "orphan-v1") + "\n";
    std::snprintf(line, sizeof line, "S %08X\n", p.segment);
    out += line;
    if (p.has_pair) {
        std::snprintf(line, sizeof line, "P %016llX\n", static_cast<unsigned long long>(p.pair));
        out += line;
    }
    for (int32_t i = 0; i < p.count; ++i) {
        const ManifestRecord &r = p.records[i];
        std::snprintf(line, sizeof line, "F %08X %08X\n", r.entry, r.crc);
        out += line;
        for (int32_t k = 0; k < r.nranges; ++k) {
            std::snprintf(line, sizeof line, "R %08X %08X\n", r.start[k], r.length[k]);
            out += line;
        }
    }
    return out;
}

} // namespace

static int one_input(const uint8_t *data, size_t size)
{
    const Parsed p = parse(fuzz::write_scratch(cache_file("shard.ranges"), data, size));
    if (!p.records) {
        fuzz::require(p.count == 0, "a refusal gives no records");
        return 0;
    }
    fuzz::accepted();
    fuzz::require(p.count >= 1, "an accepted manifest has a function");
    fuzz::require(p.segment == 0 || p.segment == 0x80000000u || p.segment == 0xA0000000u, "a known segment");
    fuzz::require(p.provenance >= -1 && p.provenance <= 2 && (p.has_pair == 0 || p.has_pair == 1), "flags");
    for (int32_t i = 0; i < p.count; ++i) {
        const ManifestRecord &r = p.records[i];
        fuzz::require((r.entry & 0xE0000000u) == p.segment, "an entry in the manifest's segment");
        fuzz::require(r.nranges >= 1 && r.nranges <= 16, "1 to 16 ranges");
        for (int32_t k = 0; k < r.nranges; ++k)
            fuzz::require(r.length[k] != 0, "ranges have a length");
        fuzz::require(man_structurally_valid(&r) != 0, "a structurally valid record");
    }
    const std::string text = written_back(p);
    const Parsed q = parse(fuzz::write_scratch(cache_file("again.ranges"),
                                               reinterpret_cast<const uint8_t *>(text.data()), text.size()));
    fuzz::require(q.records != nullptr && q.count == p.count, "the records written back read back");
    fuzz::require(q.segment == p.segment && q.has_pair == p.has_pair && q.pair == p.pair &&
                      q.provenance == (p.provenance < 0 ? 0 : p.provenance),
                  "the same segment, pair id and provenance");
    for (int32_t i = 0; i < p.count; ++i) {
        const ManifestRecord &a = p.records[i], &b = q.records[i];
        fuzz::require(a.entry == b.entry && a.crc == b.crc && a.nranges == b.nranges &&
                          std::memcmp(a.start, b.start, sizeof a.start) == 0 &&
                          std::memcmp(a.length, b.length, sizeof a.length) == 0,
                      "the same records");
    }
    std::free(p.records);
    std::free(q.records);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::run_input(one_input, data, size);
}

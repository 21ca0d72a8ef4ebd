// The resident disc-file pack on the sample disc: chosen files held in memory with their extents and
// stock flags, equal content stored once, derived blobs, sector lookups, the event ring and the two
// reports; then its cache file, written whole, loaded back after a directory check, refused (and
// rebuilt) when truncated, changed or moved on the disc, and pruned. Expected digests and file bytes
// come from isoinfo and python3 over the disc's ISO form.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "codeload/resident_pack.h"
#include "devices/cdrom/iso_reader.h"
#include "platform/process.h"
#include "tests/test_temp.h"

namespace {

namespace fs = std::filesystem;

// The effective disc for the pack: the sample disc as the drive would read it.
struct SampleDisc {
    PS1::ISOReader iso;
    std::string fingerprint = "plan:none";
    uint32_t lba_shift = 0; // a disc whose files start elsewhere
    std::map<std::string, int> counters;
} g_disc;

bool read_sectors(const char *name, uint32_t max, std::vector<uint8_t> &out, uint32_t &lba, uint32_t &size,
                  std::string &err)
{
    PS1::ISOFileEntry e;
    if (!g_disc.iso.FindFile(name, e) || e.is_directory) {
        err = std::string(name) + ": not on the disc";
        return false;
    }
    if (e.size == 0 || e.size > max) {
        err = std::string(name) + ": size " + std::to_string(e.size) + " outside the limit";
        return false;
    }
    const uint32_t sectors = (e.size + 2047) / 2048;
    out.assign(size_t(sectors) * 2048, 0);
    for (uint32_t i = 0; i < sectors; ++i)
        if (!g_disc.iso.ReadSector(e.lba + i, out.data() + size_t(i) * 2048)) {
            err = std::string(name) + ": sector " + std::to_string(e.lba + i) + " unreadable";
            return false;
        }
    lba = e.lba + g_disc.lba_shift;
    size = e.size;
    return true;
}

bool extent(const char *name, uint32_t &lba, uint32_t &size)
{
    PS1::ISOFileEntry e;
    if (!g_disc.iso.FindFile(name, e))
        return false;
    lba = e.lba + g_disc.lba_shift;
    size = e.size;
    return true;
}

const PsxResidentDisc kDisc = {[] { return g_disc.fingerprint; }, read_sectors, extent, [](uint32_t a) { return uint8_t(a); },
                               [](const char *name) { g_disc.counters[name]++; }};

std::string run(const std::vector<std::string> &argv)
{
    HostProcessSpec spec;
    spec.argv = argv;
    spec.env = {"PATH=/usr/bin:/bin"};
    spec.timeout_ms = 30000;
    HostProcessResult r;
    std::string err;
    EXPECT_TRUE(host_process_run(spec, r, err)) << err;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

// isoinfo's copy of a file of the ISO form, padded to whole sectors, and python3's SHA-256 of it.
struct Reference {
    std::string bytes;
    std::string sha256;
};
Reference reference(const std::string &name)
{
    Reference ref;
    ref.bytes = run({"/usr/bin/isoinfo", "-i", VM_SAMPLE_ISO, "-x", "/" + name + ";1"});
    ref.bytes.resize((ref.bytes.size() + 2047) / 2048 * 2048, '\0');
    const vmtest::OwnedDir tmp("vm_resident_ref_");
    std::ofstream(tmp / "file", std::ios::binary) << ref.bytes;
    ref.sha256 = run({"/usr/bin/python3", "-c",
                      "import hashlib,sys;print(hashlib.sha256(open(sys.argv[1],'rb').read()).hexdigest(),end='')",
                      (tmp / "file").string()});
    return ref;
}

struct ResidentFixture : ::testing::Test {
    fs::path cache;
    void SetUp() override
    {
        std::string err;
        ASSERT_TRUE(g_disc.iso.Open(VM_SAMPLE_CUE, err)) << err;
        g_disc.fingerprint = "plan:none";
        g_disc.lba_shift = 0;
        g_disc.counters.clear();
        psx_resident_set_disc(&kDisc);
        psx_resident_reset();
        // Not there yet: the module makes it.
        cache = vmtest::make_temp_dir("vm_resident_") / "cache";
        setenv("PSX_RESIDENT_CACHE", cache.c_str(), 1);
        unsetenv("LOCALAPPDATA");
    }
    void TearDown() override
    {
        unsetenv("PSX_RESIDENT_CACHE");
        psx_resident_set_disc(nullptr);
        psx_resident_reset();
        g_disc.iso.Close();
        fs::remove_all(cache.parent_path());
    }
    nlohmann::json status()
    {
        char buf[8192];
        EXPECT_EQ(psx_resident_status_json(buf, sizeof buf), 1);
        return nlohmann::json::parse(buf);
    }
};

// A derive function: one blob per file, its first 16 bytes, keyed by the file's index.
int32_t derive_head(PSXResidentSink *sink, uint32_t file, const uint8_t *data, uint32_t bytes, uint32_t, void *user)
{
    uint8_t key[16] = {uint8_t(file)};
    const int target = user ? *static_cast<int *>(user) : -1;
    return psx_resident_emit(sink, target >= 0 ? uint32_t(target) : file, 7, key, data, bytes < 16 ? bytes : 16);
}

PSXResidentSpec spec_of(const PSXResidentFileSpec *files, uint32_t n, const char *format = "files")
{
    PSXResidentSpec s = {};
    s.struct_size = sizeof s;
    s.title = "SAMPLE";
    s.format = format;
    s.files = files;
    s.file_count = n;
    return s;
}

TEST_F(ResidentFixture, TheSampleDiscsFilesAreHeldOnceEachWithTheirExtentsAndDerivedBlobs)
{
    const Reference exe = reference("SAMPLE.EXE"), cnf = reference("SYSTEM.CNF");
    // SAMPLE.EXE twice: one blob for both; SYSTEM.CNF without a digest: never stock.
    const PSXResidentFileSpec files[] = {{"SAMPLE.EXE", 0, exe.sha256.c_str()}, {"SYSTEM.CNF", 0, nullptr},
                                         {"sample.exe", 0, exe.sha256.c_str()}};
    g_disc.fingerprint.clear(); // no disc plan: built in memory only
    PSXResidentSpec spec = spec_of(files, 3);
    spec.derive = derive_head;
    PSXResidentPack *p = psx_resident_prepare(&spec);
    ASSERT_NE(p, nullptr) << status().dump();
    EXPECT_EQ(psx_resident_file_count(p), 3u);
    // The two contents and two heads (the second SAMPLE.EXE's head is the first one's).
    EXPECT_EQ(psx_resident_blob_count(p), 4u);
    EXPECT_EQ(psx_resident_file_stock(p, 0), 1u);
    EXPECT_EQ(psx_resident_file_stock(p, 1), 0u);
    EXPECT_EQ(psx_resident_modified_files(p), 1u);
    uint32_t size = 0, bytes = 0;
    const uint8_t *data = psx_resident_file(p, 0, &size, &bytes);
    ASSERT_NE(data, nullptr);
    EXPECT_TRUE(std::string(reinterpret_cast<const char *>(data), bytes) == exe.bytes);
    EXPECT_EQ(psx_resident_file(p, 2, nullptr, nullptr), data);
    data = psx_resident_file(p, 1, &size, &bytes);
    EXPECT_TRUE(std::string(reinterpret_cast<const char *>(data), bytes) == cnf.bytes);
    // Sector lookups: the first sector, the last whole sector, one past the end, before the first file.
    const uint32_t lba = psx_resident_file_lba(p, 0);
    uint32_t which = 99;
    EXPECT_EQ(psx_resident_find_lba(p, lba, 2048, &which), psx_resident_file(p, 0, nullptr, &bytes));
    EXPECT_EQ(which == 0 || which == 2, true);
    const uint32_t last = lba + bytes / 2048 - 1;
    EXPECT_EQ(psx_resident_find_lba(p, last, 2048, nullptr), psx_resident_file(p, 0, nullptr, nullptr) + bytes - 2048);
    EXPECT_EQ(psx_resident_find_lba(p, last, 2049, nullptr), nullptr);
    EXPECT_EQ(psx_resident_find_lba(p, 0, 1, nullptr), nullptr);
    // Derived blobs: one per file, in emission order, with their keys.
    ASSERT_EQ(psx_resident_derived_count(p), 3u);
    uint32_t dfile = 9, kind = 0, dsize = 0;
    uint8_t key[16] = {};
    const uint8_t *head = psx_resident_derived(p, 1, &dfile, &kind, key, &dsize);
    EXPECT_EQ(dfile, 1u);
    EXPECT_EQ(kind, 7u);
    EXPECT_EQ(key[0], 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(head), dsize), cnf.bytes.substr(0, 16));
    const nlohmann::json st = status();
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st[0]["state"], "prepared (uncached: no mod plan)");
    EXPECT_EQ(st[0]["files"], 3);
    EXPECT_EQ(st[0]["modified"], 1);
    EXPECT_EQ(st[0]["derived"], 3);
    EXPECT_EQ(g_disc.counters["resident.prepared"], 1);
}

TEST_F(ResidentFixture, RefusedRequestsAndFailuresAreReportedByReason)
{
    const Reference exe = reference("SAMPLE.EXE");
    const PSXResidentFileSpec good[] = {{"SAMPLE.EXE", 0, exe.sha256.c_str()}};
    PSXResidentSpec bad = spec_of(good, 1, "has space");
    EXPECT_EQ(psx_resident_prepare(&bad), nullptr);
    bad = spec_of(good, 1);
    bad.title = "SAMPLE.X";
    EXPECT_EQ(psx_resident_prepare(&bad), nullptr);
    EXPECT_EQ(g_disc.counters["resident.invalid_spec"], 2);
    EXPECT_TRUE(status().empty());
    struct Row {
        const char *name;
        PSXResidentFileSpec file;
        uint32_t mode;
        int emit_for; // -1: the file itself
        const char *error;
    };
    const std::string wrong(64, '0');
    const Row rows[] = {
        {"not on the disc", {"NOPE.BIN", 0, nullptr}, 0, -1, "NOPE.BIN: not on the disc"},
        {"another digest, mode 1", {"SAMPLE.EXE", 0, wrong.c_str()}, 1, -1, "SAMPLE.EXE: differs from the original disc"},
        {"another size, mode 1", {"SAMPLE.EXE", 5, exe.sha256.c_str()}, 1, -1, "SAMPLE.EXE: differs from the original disc"},
        {"derived for another file", {"SAMPLE.EXE", 0, nullptr}, 0, 1, "SAMPLE.EXE: derive failed"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        PSXResidentSpec s = spec_of(&row.file, 1);
        s.mode = row.mode;
        int target = row.emit_for;
        s.derive = derive_head;
        s.user = &target;
        EXPECT_EQ(psx_resident_prepare(&s), nullptr);
        const nlohmann::json st = status();
        EXPECT_EQ(st[0]["state"], "failed");
        EXPECT_EQ(st[0]["error"], row.error);
        EXPECT_EQ(st[0]["files"], 0);
    }
    // Mode 1 does not fail a file that has no expected digest.
    const PSXResidentFileSpec plain[] = {{"SAMPLE.EXE", 0, nullptr}};
    PSXResidentSpec s = spec_of(plain, 1);
    s.mode = 1;
    EXPECT_NE(psx_resident_prepare(&s), nullptr);
}

TEST_F(ResidentFixture, TheEventRingAndItsReport)
{
    char buf[4096];
    ASSERT_EQ(psx_resident_events_json(buf, sizeof buf, 0, ~0ull, 10), 1);
    EXPECT_STREQ(buf, "{\"total\":0,\"capacity\":8192,\"entries\":[]}");
    EXPECT_EQ(psx_resident_record("read", 1, 24, 2048, 1), 1);
    EXPECT_EQ(psx_resident_record(nullptr, -1, 30, 0, 0), 0);
    ASSERT_EQ(psx_resident_events_json(buf, sizeof buf, 0, ~0ull, 10), 1);
    const nlohmann::json j = nlohmann::json::parse(buf);
    EXPECT_EQ(j["total"], 2);
    ASSERT_EQ(j["entries"].size(), 2u);
    EXPECT_EQ(j["entries"][0]["op"], "read");
    EXPECT_EQ(j["entries"][0]["served"], 1);
    EXPECT_EQ(j["entries"][1]["op"], "?");
    EXPECT_EQ(j["entries"][1]["file"], -1);
    ASSERT_EQ(psx_resident_events_json(buf, sizeof buf, 0, ~0ull, 0), 1);
    EXPECT_STREQ(buf, "{\"total\":2,\"capacity\":8192,\"entries\":[]}");
    // Exactly as long as the text: no room for its NUL.
    const size_t n = std::strlen(buf);
    EXPECT_EQ(psx_resident_events_json(buf, n, 0, ~0ull, 0), 0);
}

TEST_F(ResidentFixture, TheCacheFileIsUsedOnlyWhileWholeAndOnTheSameDiscLayout)
{
    const Reference exe = reference("SAMPLE.EXE");
    const PSXResidentFileSpec files[] = {{"SAMPLE.EXE", 0, exe.sha256.c_str()}, {"SYSTEM.CNF", 0, nullptr}};
    PSXResidentSpec spec = spec_of(files, 2);
    spec.derive = derive_head;
    ASSERT_NE(psx_resident_prepare(&spec), nullptr);
    EXPECT_EQ(status()[0]["state"], "prepared");
    const fs::path path = psx_resident_pack_path("SAMPLE", "files");
    ASSERT_TRUE(fs::is_regular_file(path)) << path;
    EXPECT_EQ(path.parent_path(), cache / "SAMPLE");
    EXPECT_EQ(path.filename().string().rfind("files-", 0), 0u);
    // python3 reads the file back by its layout: magic, counts, the tables' digest, the data's size.
    const std::string seen = run({"/usr/bin/python3", "-c", R"(import hashlib,struct,sys
b=open(sys.argv[1],'rb').read()
m,v,F,D,B=struct.unpack_from('<8sIIII',b,0); S=struct.unpack_from('<Q',b,56)[0]; T=20*F+28*D+48*B
print(m.decode(),v,F,D,B,len(b)==96+T+S,hashlib.sha256(b[:64+T]).digest()==b[64+T:96+T]))",
                              path.string()});
    EXPECT_EQ(seen, "PSXRES01 1 2 2 4 True True\n");
    // Loaded back: verified, the same bytes.
    PSXResidentPack *again = psx_resident_prepare(&spec);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(status()[0]["state"], "verified");
    uint32_t bytes = 0;
    const uint8_t *held = psx_resident_file(again, 0, nullptr, &bytes);
    EXPECT_TRUE(std::string(reinterpret_cast<const char *>(held), bytes) == exe.bytes);
    EXPECT_EQ(psx_resident_derived_count(again), 2u);
    // Damaged: truncated by a byte, one data byte changed, another disc layout: rejected and rebuilt.
    const std::string whole = [&] {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }();
    struct Damage {
        const char *name;
        std::string bytes;
        uint32_t shift;
    };
    std::string flipped = whole;
    flipped.back() ^= 1;
    std::string other_key = whole;
    other_key[30] ^= 1;
    const Damage damages[] = {{"truncated", whole.substr(0, whole.size() - 1), 0},
                              {"a data byte changed", flipped, 0},
                              {"another request's pack", other_key, 0},
                              {"not a pack at all", "PSXRES01 is not all it takes", 0},
                              {"the files moved on the disc", whole, 100}};
    int rejected = 0;
    for (const Damage &d : damages) {
        SCOPED_TRACE(d.name);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << d.bytes;
        g_disc.lba_shift = d.shift;
        ASSERT_NE(psx_resident_prepare(&spec), nullptr);
        EXPECT_EQ(status()[0]["state"], "prepared");
        EXPECT_EQ(g_disc.counters["resident.cache_rejected"], ++rejected);
        g_disc.lba_shift = 0;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << whole;
    }
    // Another disc plan is another key: another file.
    g_disc.fingerprint = "plan:other";
    ASSERT_NE(psx_resident_prepare(&spec), nullptr);
    EXPECT_NE(psx_resident_pack_path("SAMPLE", "files"), path.string());
    // Pruning: keep 1 leaves the current pack and the newest other one of the format; other formats stay.
    std::ofstream(cache / "SAMPLE" / "other-0123.pack") << "x";
    for (int i = 0; i < 3; ++i) {
        g_disc.fingerprint = "plan:" + std::to_string(i);
        spec.keep = 1;
        ASSERT_NE(psx_resident_prepare(&spec), nullptr);
    }
    int packs = 0;
    for (const auto &e : fs::directory_iterator(cache / "SAMPLE"))
        packs += e.path().filename().string().rfind("files-", 0) == 0;
    EXPECT_EQ(packs, 2);
    EXPECT_TRUE(fs::exists(cache / "SAMPLE" / "other-0123.pack"));
    // No cache folder: kept in memory, nothing written.
    unsetenv("PSX_RESIDENT_CACHE");
    ASSERT_NE(psx_resident_prepare(&spec), nullptr);
    EXPECT_EQ(status()[0]["state"], "prepared (memory only: no cache directory)");
}

} // namespace

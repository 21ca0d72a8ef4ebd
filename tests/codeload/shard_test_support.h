// Test support for the overlay loader: a scratch shard cache per test, fixture shards compiled at
// test time from fixtures/shard.c (through the platform's process layer, as the outside toolchain
// would run its compiler), their ranges manifests, and guest code put into RAM through the bus.
// Expected CRCs come from zlib, not from the loader.
#pragma once

#include <unistd.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codeload/overlay_loader.h"
#include "platform/process.h"
#include "tests/runtime/core/core_test_support.h"
#include "tests/test_temp.h"

namespace shardtest {

namespace fs = std::filesystem;

constexpr const char *kGame = "SLUS-12345";
constexpr uint32_t kConfigHash = 0x1234ABCDu;
constexpr uint32_t kFn = 0x80100000u; // the guest function the fixture shards stand for
// addiu v0, a0, 5 ; jr ra ; nop
constexpr uint32_t kFnWords[3] = {0x24820005u, 0x03E00008u, 0x00000000u};

inline std::string hex8(uint32_t v)
{
    char b[9];
    std::snprintf(b, sizeof b, "%08X", v);
    return b;
}

// A fresh folder for the running test case, in this process's own folder (removed at exit).
inline fs::path scratch(const std::string &tag)
{
    const fs::path dir = vmtest::process_temp_dir("vm_cl_") / tag;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

inline void write_text(const fs::path &path, const std::string &text)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string read_text(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string funcs_define(const std::vector<uint32_t> &entries)
{
    std::string d = "SHARD_FUNCS=";
    for (uint32_t e : entries)
        d += "F(" + hex8(e) + ") ";
    return d;
}

inline std::string tcc_path() { return access("/usr/bin/tcc", X_OK) == 0 ? "/usr/bin/tcc" : ""; }

// Compiles the fixture shard into out with the given -D defines. False with err on failure.
inline bool build_shard(const fs::path &out, const std::vector<std::string> &defines, std::string &err,
                        const std::string &cc = VM_HOST_CC)
{
    fs::create_directories(out.parent_path());
    HostProcessSpec spec;
    spec.argv = {cc, "-shared", "-O1", "-I", VM_SOURCE_DIR, "-o", out.string()};
    if (cc.find("tcc") == std::string::npos)
        spec.argv.insert(spec.argv.begin() + 2, "-fPIC");
    for (const std::string &d : defines)
        spec.argv.push_back("-D" + d);
    spec.argv.push_back(std::string(VM_TEST_SOURCE_DIR) + "/fixtures/shard.c");
    spec.env = {"PATH=/usr/bin:/bin"};
    spec.timeout_ms = 60000;
    HostProcessResult r;
    if (!host_process_run(spec, r, err))
        return false;
    if (r.exit_code != 0) {
        err = cc + ": " + host_process_describe(r) + ": " + r.err;
        return false;
    }
    chmod(out.c_str(), 0644);
    return true;
}

// The loader's cache layout under root.
struct Cache {
    fs::path root;
    fs::path gcc_dir, tcc_dir; // worked out by the loader once, at make_cache
    fs::path tier(const std::string &name) const { return name == "gcc" ? gcc_dir : tcc_dir; }
    // Starts the loader over this cache (again).
    void init() const { overlay_loader_init(root.c_str(), kGame, kConfigHash); }
};

// A cache under a scratch folder: the loader is initialised once so its layout can be named.
inline Cache make_cache(const std::string &tag)
{
    Cache c;
    c.root = scratch(tag) / "cache";
    fs::create_directories(c.root);
    c.init();
    char dir[1024];
    overlay_loader_tier_dir("gcc", dir, sizeof dir);
    c.gcc_dir = dir;
    overlay_loader_tier_dir("tcc", dir, sizeof dir);
    c.tcc_dir = dir;
    return c;
}

// One F record with one range per (start, length), and whatever extra lines follow.
inline std::string manifest_text(uint32_t entry, uint32_t crc, const std::vector<std::pair<uint32_t, uint32_t>> &ranges,
                                 const std::string &extra = "")
{
    std::string t = "# fixture manifest\nF " + hex8(entry) + " " + hex8(crc) + "\n";
    for (const auto &[s, l] : ranges)
        t += "R " + hex8(s) + " " + hex8(l) + "\n";
    return t + extra;
}

inline fs::path manifest_of(const fs::path &dll)
{
    fs::path m = dll;
    m.replace_extension(".ranges");
    return m;
}

// Guest words stored at addr through the bus, as a load from disc would leave them.
inline void put_words(uint32_t addr, const uint32_t *words, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        psx_host_write_word(addr + uint32_t(4 * i), words[i]);
}

// zlib's CRC-32 of live RAM bytes [addr, addr + len) (physical, 2 MiB RAM).
inline uint32_t ram_crc(uint32_t addr, uint32_t len)
{
    const uint8_t *ram = memory_get_ram_ptr();
    return uint32_t(crc32(0L, ram + (addr & 0x1FFFFF), len));
}

// The shard that stands for kFn at kFn, with its manifest, in dir under name (region base 0x100000).
inline fs::path good_shard(const fs::path &dir, std::vector<std::string> defines = {}, const std::string &cc = VM_HOST_CC,
                           const std::string &name = "")
{
    const fs::path dll = dir / (name.empty() ? "00100000_" + hex8(ram_crc(kFn, 12)) + ".dll" : name);
    defines.push_back(funcs_define({kFn}));
    std::string err;
    EXPECT_TRUE(build_shard(dll, defines, err, cc)) << err;
    write_text(manifest_of(dll), manifest_text(kFn, ram_crc(kFn, 12), {{kFn, 12}}));
    return dll;
}

// Every module of the core and the loader back to their start, the guest function in RAM.
struct LoaderFixture : ::testing::Test {
    CPUState cpu = {};
    void SetUp() override
    {
        core_reset(cpu);
        // The core reaches the loader through its port, as start-up wires it (guest writes into
        // watched code pages are noted there).
        psx_machine_set_overlay(overlay_machine_port());
        overlay_loader_reset();
        put_words(kFn, kFnWords, 3);
    }
    void TearDown() override
    {
        overlay_loader_reset();
        psx_machine_set_overlay(nullptr);
    }
    // Runs kFn through the loader's dispatch with a0 = 10; v0 afterwards, or -1 when it did not run.
    int64_t run_fn(uint32_t pc = kFn)
    {
        cpu.gpr[4] = 10;
        cpu.gpr[2] = 0;
        cpu.pc = 0;
        if (!overlay_loader_dispatch(&cpu, pc))
            return -1;
        return cpu.gpr[2];
    }
};

} // namespace shardtest

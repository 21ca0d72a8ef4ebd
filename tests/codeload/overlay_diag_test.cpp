// The loader's diagnostics, filled by real dispatches of a fixture shard loaded on demand from the
// cache: the status record, the counters, the native call ring and its JSON dump (read back by
// python3's json module), a dump cut short, the hot-entry table, the candidate and lazy dumps, the
// fingerprint log and its file, and the load freeze.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/codeload/shard_test_support.h"

namespace {

using namespace shardtest;

struct DiagFixture : LoaderFixture {
    Cache cache;
    fs::path dll;
    void SetUp() override
    {
        LoaderFixture::SetUp();
        cache = make_cache("diag");
        dll = good_shard(cache.tier("gcc"));
        cache.init();
    }
    // Runs python3 with the JSON text in a file as argv[1]; its exit code.
    int python_check(const std::string &json, const std::string &program)
    {
        const fs::path file = cache.root.parent_path() / "dump.json";
        write_text(file, json);
        const fs::path script = cache.root.parent_path() / "check.py";
        write_text(script, "import json, sys, zlib, struct\nd = json.load(open(sys.argv[1]))\n" + program + "\n");
        HostProcessSpec spec;
        spec.argv = {"/usr/bin/python3", script.string(), file.string()};
        spec.env = {"PATH=/usr/bin:/bin"};
        spec.timeout_ms = 60000;
        HostProcessResult r;
        std::string err;
        EXPECT_TRUE(host_process_run(spec, r, err)) << err;
        EXPECT_EQ(r.exit_code, 0) << r.err << "\n" << json;
        return r.exit_code;
    }
};

std::string dump(size_t (*fn)(char *, size_t))
{
    std::vector<char> buf(1 << 20);
    const size_t n = fn(buf.data(), buf.size());
    EXPECT_LT(n, buf.size());
    return std::string(buf.data(), n);
}

TEST_F(DiagFixture, StatusAndCountersFollowALazyLoadAndItsCalls)
{
    EXPECT_EQ(run_fn(), 15); // loaded on demand, then run
    EXPECT_EQ(run_fn(), 15);
    int32_t active = 0, valid = 0, nbases = 0, copied = 0, lazy = 0;
    uint32_t bases[4] = {}, last_crc = 0;
    char root[1024], game[64];
    overlay_loader_get_status(&active, &valid, &nbases, root, sizeof root, game, sizeof game, bases, 4, &copied,
                              &last_crc, &lazy);
    EXPECT_EQ(active, 1);
    EXPECT_EQ(valid, 1);
    ASSERT_EQ(nbases, 1);
    EXPECT_EQ(copied, 1);
    // The region grows down over dirty pages to the region floor at most.
    EXPECT_EQ(bases[0] & 0xFFFu, 0u);
    EXPECT_LE(bases[0], 0x100000u);
    EXPECT_GE(bases[0], g_overlay_region_floor);
    EXPECT_EQ(std::string(root), cache.root.string());
    EXPECT_EQ(std::string(game), kGame);
    EXPECT_EQ(last_crc, ram_crc(kFn, 12));
    EXPECT_EQ(lazy, 1);
    // A cache root cut to the caller's capacity.
    char small[8];
    overlay_loader_get_status(nullptr, nullptr, nullptr, small, sizeof small, nullptr, 0, nullptr, 0, nullptr, nullptr,
                              nullptr);
    EXPECT_EQ(std::string(small), cache.root.string().substr(0, 7));

    int32_t dlls = 0;
    uint64_t native = 0, interp = 0;
    overlay_loader_get_counters(&dlls, nullptr, nullptr, &native, &interp, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr);
    EXPECT_EQ(dlls, 1);
    EXPECT_EQ(native, 2u);
    EXPECT_EQ(run_fn(kFn + 8), -1); // no function there
    overlay_loader_get_counters(nullptr, nullptr, nullptr, &native, &interp, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr);
    EXPECT_EQ(native, 2u);
    EXPECT_EQ(interp, 1u);
    EXPECT_EQ(std::string(overlay_loader_last_msg()), "loaded " + dll.string() + " -> 1 candidates (0 no-manifest)");
}

TEST_F(DiagFixture, TheNativeRingDumpListsTheCallsNewestFirst)
{
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(run_fn(), 15);
    const std::string json = dump(overlay_loader_dump_native_ring);
    python_check(json, "assert d['native_exec'] == 1 and d['calls_total'] == 3 and d['would_run'] == 0\n"
                       "assert d['in_progress'] == '0x00000000'\n"
                       "assert [r['seq'] for r in d['recent']] == [3, 2, 1]\n"
                       "crc = '0x%08X' % zlib.crc32(struct.pack('<3I', 0x24820005, 0x03E00008, 0))\n"
                       "assert all(r['addr'] == '0x80100000' and r['crc'] == crc and r['returned'] == 1 "
                       "for r in d['recent'])");
    // Into a buffer smaller than its head: the head cut to fit, no record, and the length of the
    // text formatted (the head and the closing brackets) returned.
    char small[16];
    const std::string head = json.substr(0, json.find("\"recent\":[") + 10);
    EXPECT_EQ(overlay_loader_dump_native_ring(small, sizeof small), head.size() + 2);
    EXPECT_EQ(std::string(small), json.substr(0, sizeof small - 1));
}

TEST_F(DiagFixture, CandidateAndLazyDumpsTellWhetherTheLiveBytesMatch)
{
    ASSERT_EQ(run_fn(), 15);
    python_check(dump(overlay_loader_dump_candidates),
                 "assert len(d) == 1 and d[0]['addr'] == '0x00100000' and d[0]['match'] == 1 and d[0]['state'] == 0");
    psx_write_word(kFn, 0x24820006u); // a guest store changes the function
    const std::string json = dump(overlay_loader_dump_candidates);
    python_check(json, "assert d[0]['match'] == 0 and d[0]['state'] == 0 and d[0]['crc'] != d[0]['live']");
    // Dumping changed nothing: the next dispatch is the one that finds the bytes stale.
    EXPECT_EQ(overlay_loader_registered_count(), 1);
    EXPECT_EQ(run_fn(), -1);
    std::vector<char> buf(65536);
    const size_t n = overlay_loader_dump_candidates_at(kFn, buf.data(), buf.size());
    python_check(std::string(buf.data(), n), "assert len(d) == 1 and d[0]['state'] == 1 and d[0]['seg'] == '0x80000000'");
    const size_t m = overlay_loader_dump_lazy_at(kFn, buf.data(), buf.size());
    uint32_t base = 0;
    int32_t copied = 0;
    overlay_loader_get_status(nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, &base, 1, &copied, nullptr, nullptr);
    ASSERT_EQ(copied, 1);
    python_check(std::string(buf.data(), m),
                 "assert d['recovered_region'] == '0x" + hex8(base) + "'\n"
                 "e = d['entries']\n"
                 "assert len(e) == 1 and e[0]['file'] == '" + dll.filename().string() + "' and e[0]['loaded'] == 1\n"
                 "assert e[0]['match'] == 0 and e[0]['contains'] == 1 and e[0]['entry'] == '0x80100000'");
}

TEST_F(DiagFixture, TheHotTableNeedsThePerfSwitch)
{
    ASSERT_EQ(run_fn(), 15);
    uint32_t entry = 0;
    uint64_t count = 0;
    EXPECT_EQ(overlay_loader_take_hot_native(&entry, &count), 0);

    setenv("PSX_RUNTIME_PERF_DIAG", "1", 1);
    cache.init();
    unsetenv("PSX_RUNTIME_PERF_DIAG");
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(run_fn(), 15);
    ASSERT_EQ(overlay_loader_take_hot_native(&entry, &count), 1);
    EXPECT_EQ(entry, kFn & 0x1FFFFFFFu);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(overlay_loader_take_hot_native(&entry, &count), 0); // the take zeroed the counts
}

TEST_F(DiagFixture, TheFingerprintFileHoldsTheRegistersAroundANativeCall)
{
    // Read once per process: set before the first call of this test's process.
    setenv("PSX_OVERLAY_FP_LOG", "1", 1);
    ASSERT_EQ(overlay_fp_enabled(), 1);
    cpu.gpr[4] = 10;
    cpu.gpr[2] = 0;
    cpu.pc = 0;
    ASSERT_EQ(overlay_loader_call_native(&cpu, kFn), 1);
    ASSERT_EQ(cpu.gpr[2], 15u);
    const fs::path out = cache.root.parent_path() / "fp.json";
    ASSERT_EQ(overlay_loader_write_fp_file(out.c_str()), 1);
    python_check(read_text(out),
                 "assert len(d) == 1\n"
                 "r = d[0]\n"
                 "assert r['seq'] == 1 and r['addr'] == '0x00100000' and r['native'] == 1\n"
                 "ins = [int(v, 16) for v in r['in_regs']]; outs = [int(v, 16) for v in r['out_regs']]\n"
                 "assert ins[4] == 10 and outs[2] == 15 and len(ins) == 34\n"
                 "assert r['in'] == '0x%08X' % zlib.crc32(struct.pack('<33I', *ins[1:]))\n"
                 "assert r['out'] == '0x%08X' % zlib.crc32(struct.pack('<33I', *outs[1:]))");
    // Never written through a symbolic link.
    const fs::path target = cache.root.parent_path() / "elsewhere.txt";
    write_text(target, "keep");
    const fs::path link = cache.root.parent_path() / "link.json";
    fs::create_symlink(target, link);
    EXPECT_EQ(overlay_loader_write_fp_file(link.c_str()), -1);
    EXPECT_EQ(read_text(target), "keep");
    unsetenv("PSX_OVERLAY_FP_LOG");
}

TEST_F(DiagFixture, TheLoadFreezeHoldsLazyLoadsBack)
{
    EXPECT_EQ(overlay_loader_set_load_freeze(1), 1);
    EXPECT_EQ(overlay_loader_load_frozen(), 1);
    EXPECT_EQ(run_fn(), -1);
    EXPECT_EQ(overlay_loader_loaded_count(), 0);
    EXPECT_EQ(overlay_loader_set_load_freeze(0), 0);
    // The miss recorded while frozen is forgotten when loading may happen again.
    EXPECT_EQ(run_fn(), 15);
    EXPECT_EQ(overlay_loader_loaded_count(), 1);
}

} // namespace

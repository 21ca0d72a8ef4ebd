// Loading shards: a good shard gets the callback table and runs its function through the loader's
// dispatch while the live bytes match; every broken shard is refused with its reason and leaves the
// loader as it was; identical pairs are recognised; tiers order candidates; only files the runtime
// placed in its cache are loaded, and what was checked is what runs; published shards go through
// prepare and commit.
#include <sys/stat.h>

#include <functional>
#include <unistd.h>

#include <gtest/gtest.h>

#include "codeload/overlay_abi.h"
#include "runtime/core/overlay_watch.h"
#include "tests/codeload/shard_test_support.h"

namespace {

using namespace shardtest;

// What a refusal must leave unchanged.
struct LoaderSnapshot {
    int32_t candidates, loaded, registered;
    int32_t dlls;
    bool operator==(const LoaderSnapshot &) const = default;
};

LoaderSnapshot snapshot()
{
    LoaderSnapshot s{overlay_loader_candidate_count(), overlay_loader_loaded_count(), overlay_loader_registered_count(), 0};
    overlay_loader_get_counters(&s.dlls, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr);
    return s;
}

struct LoadFixture : LoaderFixture {
    Cache cache;
    void SetUp() override
    {
        LoaderFixture::SetUp();
        cache = make_cache("load");
    }
};

TEST_F(LoadFixture, GoodShardRunsWhileItsBytesMatch)
{
    const fs::path dll = good_shard(cache.tier("gcc"));
    cache.init();
    ASSERT_EQ(load_one_dll(dll.c_str(), nullptr), 1) << overlay_loader_last_msg();
    EXPECT_EQ(std::string(overlay_loader_last_msg()), "loaded " + dll.string() + " -> 1 candidates (0 no-manifest)");
    EXPECT_EQ(overlay_loader_registered_count(), 1);

    // overlay_init was handed the runtime's table, whose slots reach the core's entry points.
    const OverlayCallbacks *table = overlay_loader_callbacks();
    EXPECT_EQ(table->call_bail, &g_psx_call_bail);
    EXPECT_EQ(table->last_store_pc, &g_debug_last_store_pc);
    EXPECT_EQ(table->syscall, &psx_syscall);
    EXPECT_EQ(table->icache_fetch, &psx_icache_fetch_fn);
    EXPECT_NE(table->gte_execute, nullptr); // inert until start-up hands the layers above in
    EXPECT_NE(table->pgxp, nullptr);

    const uint64_t before = psx_get_cycle_count();
    EXPECT_EQ(run_fn(), 15);
    // Its three cycles were charged through slot 3 when the dispatcher flushed the shard.
    EXPECT_EQ(psx_get_cycle_count() - before, 3u);
    EXPECT_EQ(cpu.pc, 0u);

    // A guest store changing the function's bytes: interpreted; the old bytes back: native again.
    psx_write_word(kFn, 0x24820006u);
    EXPECT_EQ(run_fn(), -1);
    EXPECT_EQ(overlay_loader_registered_count(), 0);
    psx_write_word(kFn, kFnWords[0]);
    EXPECT_EQ(run_fn(), 15);
    int32_t revalidations = 0, invalidations = 0;
    overlay_loader_get_counters(nullptr, &invalidations, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, &revalidations);
    EXPECT_EQ(invalidations, 1);
    EXPECT_EQ(revalidations, 1);
    // Other segments of the address and unrelated addresses are not this function.
    EXPECT_EQ(run_fn(0xA0100000u), -1);
    EXPECT_EQ(run_fn(0x20100000u), -1);
    EXPECT_EQ(run_fn(kFn + 4), -1);
    // Switched off, or on the block list: interpreted.
    overlay_loader_set_native_exec(0);
    EXPECT_EQ(run_fn(), -1);
    overlay_loader_set_native_exec(1);
    EXPECT_EQ(overlay_loader_native_block_add(kFn), 1);
    EXPECT_EQ(run_fn(), -1);
    EXPECT_EQ(overlay_loader_native_block_hits(), 1u);
}

TEST_F(LoadFixture, BrokenShardsAreRefusedWithTheirReason)
{
    const std::string em = " \xE2\x80\x94 ";
    struct Row {
        const char *name;
        std::vector<std::string> defines;
        std::string manifest_extra;
        std::string message; // after "<path>" where %s stands
    };
    const Row rows[] = {
        {"another ABI", {"SHARD_ABI=29"}, "", "ABI/flavor mismatch in %s: dll=0x1D runtime=0x1E" + em +
                                                  "rejecting without pathname deletion"},
        {"a newer ABI", {"SHARD_ABI=31"}, "", "ABI/flavor mismatch in %s: dll=0x1F runtime=0x1E" + em +
                                                  "rejecting without pathname deletion"},
        {"no overlay_init", {"SHARD_NO_INIT"}, "", "no overlay_init in %s"},
        {"no cycle flush", {"SHARD_NO_FLUSH"}, "", "no ABI-v11 cycle flush export in %s"},
        {"pair id without P", {"SHARD_PAIR_ID=7"}, "",
         "DLL/manifest pair mismatch in %s -- rejecting without deleting (publication may be in progress)"},
        {"P without pair id", {}, "P 7\n",
         "DLL/manifest pair mismatch in %s -- rejecting without deleting (publication may be in progress)"},
        {"other pair id", {"SHARD_PAIR_ID=8"}, "P 7\n",
         "DLL/manifest pair mismatch in %s -- rejecting without deleting (publication may be in progress)"},
        {"missing function", {}, "F 80100010 0\nR 80100010 00000004\n",
         "manifest/export mismatch in %s: missing func_80100010 -- rejecting whole DLL"},
    };
    int n = 0;
    for (const Row &row : rows) {
        const fs::path dll = good_shard(cache.tier("gcc"), row.defines, VM_HOST_CC, "0010000" + std::to_string(n++) + "_00000000.dll");
        write_text(manifest_of(dll), manifest_text(kFn, ram_crc(kFn, 12), {{kFn, 12}}) + row.manifest_extra);
        const LoaderSnapshot before = snapshot();
        EXPECT_EQ(load_one_dll(dll.c_str(), nullptr), 0) << row.name;
        std::string want = row.message;
        want.replace(want.find("%s"), 2, dll.string());
        EXPECT_EQ(std::string(overlay_loader_last_msg()), want) << row.name;
        EXPECT_EQ(snapshot(), before) << row.name;
        EXPECT_EQ(run_fn(), -1) << row.name;
        EXPECT_TRUE(fs::exists(dll)) << row.name; // never deleted
    }
    // Not a shared object at all.
    const fs::path junk = cache.tier("gcc") / "00300000_00000000.dll";
    write_text(junk, "MZ not an ELF image");
    write_text(manifest_of(junk), manifest_text(kFn, ram_crc(kFn, 12), {{kFn, 12}}));
    EXPECT_EQ(load_one_dll(junk.c_str(), nullptr), 0);
    EXPECT_EQ(std::string(overlay_loader_last_msg()), "dlopen(" + junk.string() + ") failed: not a shared object");
}

TEST_F(LoadFixture, IdenticalPairsAreRecognised)
{
    const std::string extra = "# velmorath overlay provenance hosted-v1\nP 1234\n";
    const fs::path a = good_shard(cache.tier("gcc"), {"SHARD_PAIR_ID=0x1234"}, VM_HOST_CC, "00100000_00000001.dll");
    write_text(manifest_of(a), extra + manifest_text(kFn, ram_crc(kFn, 12), {{kFn, 12}}));
    const fs::path b = cache.tier("gcc") / "00100000_00000002.dll";
    fs::copy_file(a, b);
    fs::copy_file(manifest_of(a), manifest_of(b));
    cache.init();
    ASSERT_EQ(load_one_dll(a.c_str(), nullptr), 1) << overlay_loader_last_msg();
    EXPECT_EQ(load_one_dll(b.c_str(), nullptr), -1);
    EXPECT_EQ(std::string(overlay_loader_last_msg()),
              "validated duplicate overlay pair in " + b.string() + " -- reusing canonical candidate bundle");
    EXPECT_EQ(overlay_loader_pair_aliases(), 1u);
    EXPECT_EQ(overlay_loader_candidate_count(), 1);
    EXPECT_EQ(overlay_loader_loaded_count(), 2); // the alias joins the loaded list
    int32_t dlls = 0;
    overlay_loader_get_counters(&dlls, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr);
    EXPECT_EQ(dlls, 1);
}

// gcc before tcc whatever the load order; among equals the newest first. The shards differ in what
// they add, so the one that runs shows.
TEST_F(LoadFixture, TiersOrderTheCandidates)
{
    const fs::path tcc_dir = cache.tier("tcc");
    const fs::path gcc_dir = cache.tier("gcc");
    const fs::path t = good_shard(tcc_dir, {"SHARD_ADDEND=1"}, VM_HOST_CC, "00100000_0000000A.dll");
    const fs::path g1 = good_shard(gcc_dir, {"SHARD_ADDEND=2"}, VM_HOST_CC, "00100000_0000000B.dll");
    const fs::path g2 = good_shard(gcc_dir, {"SHARD_ADDEND=3"}, VM_HOST_CC, "00100000_0000000C.dll");
    cache.init();
    ASSERT_EQ(load_one_dll(g1.c_str(), nullptr), 1);
    ASSERT_EQ(load_one_dll(t.c_str(), nullptr), 1);
    EXPECT_EQ(run_fn(), 12); // gcc, though tcc came later
    ASSERT_EQ(load_one_dll(g2.c_str(), nullptr), 1);
    EXPECT_EQ(run_fn(), 13); // the newer of two gcc candidates
}

TEST_F(LoadFixture, ExportsWithoutARecordAreCounted)
{
    const fs::path dll = good_shard(cache.tier("gcc"));
    std::string err;
    ASSERT_TRUE(build_shard(dll, {funcs_define({kFn, 0x80100040u})}, err)) << err;
    cache.init();
    ASSERT_EQ(load_one_dll(dll.c_str(), nullptr), 1);
    EXPECT_EQ(std::string(overlay_loader_last_msg()), "loaded " + dll.string() + " -> 1 candidates (1 no-manifest)");
}

TEST_F(LoadFixture, RestoreMakesEveryCandidateCheckAgain)
{
    const fs::path dll = good_shard(cache.tier("gcc"));
    cache.init();
    ASSERT_EQ(load_one_dll(dll.c_str(), nullptr), 1);
    EXPECT_EQ(run_fn(), 15);
    // RAM replaced wholesale behind the bus (as a savestate load does), then the restore notice.
    uint8_t *ram = memory_get_ram_ptr();
    ram[kFn & 0x1FFFFF] ^= 1;
    EXPECT_EQ(run_fn(), 15); // nothing told the loader yet: the generation sum still vouches
    overlay_watch_invalidate_after_ram_restore();
    EXPECT_EQ(run_fn(), -1);
    ram[kFn & 0x1FFFFF] ^= 1;
    overlay_watch_invalidate_after_ram_restore();
    EXPECT_EQ(run_fn(), 15);
}

// ---- only files the runtime placed ----

TEST_F(LoadFixture, OnlyFilesTheRuntimePlacedAreLoaded)
{
    const fs::path dir = cache.tier("gcc");
    const fs::path good = good_shard(dir);
    const fs::path outside = cache.root.parent_path() / "elsewhere" / good.filename();
    fs::create_directories(outside.parent_path());
    fs::copy_file(good, outside);
    fs::copy_file(manifest_of(good), manifest_of(outside));
    cache.init();

    struct Row {
        const char *name;
        std::function<fs::path()> make; // returns the path to load
        std::string reason;             // after "<path>: "
        bool manifest_too = false;      // the manifest beside it is refused first, for the same reason
    };
    int n = 0;
    const auto fresh = [&](const std::string &sub = "") {
        const fs::path p = dir / sub / ("0020000" + std::to_string(n++) + "_00000000.dll");
        fs::create_directories(p.parent_path());
        fs::copy_file(good, p);
        fs::copy_file(manifest_of(good), manifest_of(p));
        return p;
    };
    const Row rows[] = {
        {"a link to a shard elsewhere",
         [&] {
             const fs::path p = dir / "00210000_00000000.dll";
             fs::create_symlink(outside, p);
             fs::copy_file(manifest_of(good), manifest_of(p));
             return p;
         },
         "a symbolic link or non-folder on the way (00210000_00000000.dll)"},
        {"a linked folder",
         [&] {
             fs::create_directory_symlink(outside.parent_path(), dir / "seg-kuseg");
             return dir / "seg-kuseg" / good.filename();
         },
         "a symbolic link or non-folder on the way (seg-kuseg)", true},
        {"writable by others",
         [&] {
             const fs::path p = fresh();
             chmod(p.c_str(), 0666);
             return p;
         },
         "writable by group or others (mode 666)"},
        {"writable by its group",
         [&] {
             const fs::path p = fresh();
             chmod(p.c_str(), 0620);
             return p;
         },
         "writable by group or others (mode 620)"},
        {"in a folder its group may write",
         [&] {
             const fs::path p = fresh("group-folder");
             chmod(p.parent_path().c_str(), 0770);
             return p;
         },
         // A folder on the way is named as it lies below the cache root.
         (dir / "group-folder").lexically_relative(cache.root).string() + ": writable by group or others (mode 770)",
         true},
        {"another user's",
         [&] {
             const fs::path p = fresh();
             if (chown(p.c_str(), 65534, 65534) != 0)
                 return fs::path();
             return p;
         },
         "owned by uid 65534, not by this runtime's user"},
        {"outside the cache", [&] { return outside; }, "not inside the shard cache " + fs::canonical(cache.root).string(),
         true},
        {"through ..", [&] { return dir / ".." / dir.filename() / good.filename(); },
         "not a plain path inside the shard cache", true},
    };
    for (const Row &row : rows) {
        const fs::path p = row.make();
        if (p.empty() && geteuid() != 0)
            continue; // only root can give a file away
        const LoaderSnapshot before = snapshot();
        EXPECT_EQ(load_one_dll(p.c_str(), nullptr), 0) << row.name;
        const std::string want = row.manifest_too ? "no/empty manifest " + manifest_of(p).string() +
                                                        " \xE2\x80\x94 DLL left to interpreter (" + row.reason + ")"
                                                  : p.string() + ": " + row.reason;
        EXPECT_EQ(std::string(overlay_loader_last_msg()), want) << row.name;
        EXPECT_EQ(snapshot(), before) << row.name;
    }
    // The same bytes, placed properly, load.
    EXPECT_EQ(load_one_dll(good.c_str(), nullptr), 1) << overlay_loader_last_msg();
}

// A shard replaced on disk after it was prepared: the bytes checked at prepare time are the ones
// that run.
TEST_F(LoadFixture, TheBytesCheckedAreTheBytesLoaded)
{
    const fs::path dll = good_shard(cache.tier("gcc"));
    const fs::path other = cache.root.parent_path() / "other.dll";
    std::string err;
    ASSERT_TRUE(build_shard(other, {funcs_define({kFn}), "SHARD_ADDEND=40"}, err)) << err;
    cache.init();
    PreparedShard *prepared = overlay_loader_prepare_published(dll.c_str());
    ASSERT_NE(prepared, nullptr) << overlay_loader_last_msg();
    fs::copy_file(other, dll, fs::copy_options::overwrite_existing);
    ASSERT_EQ(overlay_loader_commit_published(prepared), 1) << overlay_loader_last_msg();
    EXPECT_EQ(run_fn(), 15);
}

TEST_F(LoadFixture, PublishedPathsMustLieInTheCache)
{
    const fs::path dll = good_shard(cache.tier("gcc"));
    const fs::path outside = cache.root.parent_path() / dll.filename();
    fs::copy_file(dll, outside);
    fs::copy_file(manifest_of(dll), manifest_of(outside));
    const fs::path link = cache.tier("gcc") / "00400000_00000000.dll";
    fs::create_symlink(outside, link);
    const fs::path badname = cache.tier("gcc") / "shard.dll";
    fs::copy_file(dll, badname);
    cache.init();
    char canon[768];
    EXPECT_EQ(published_path_valid(outside.c_str(), canon), 0);
    EXPECT_EQ(published_path_valid(link.c_str(), canon), 0);
    EXPECT_EQ(published_path_valid(badname.c_str(), canon), 0);
    EXPECT_EQ(published_path_valid("", canon), 0);
    EXPECT_EQ(overlay_loader_prepare_published(link.c_str()), nullptr);
    ASSERT_EQ(published_path_valid(dll.c_str(), canon), 1);
    EXPECT_EQ(std::string(canon), fs::canonical(dll).string());

    PreparedShard *p = overlay_loader_prepare_published(dll.c_str());
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(overlay_loader_commit_published(p), 1);
    // Already loaded: refused without a load.
    p = overlay_loader_prepare_published(dll.c_str());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(overlay_loader_commit_published(p), 0);
    EXPECT_EQ(overlay_loader_loaded_count(), 1);
    // Frozen: nothing committed.
    overlay_loader_reset();
    cache.init();
    overlay_loader_set_load_freeze(1);
    p = overlay_loader_prepare_published(dll.c_str());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(overlay_loader_commit_published(p), 0);
    EXPECT_EQ(overlay_loader_loaded_count(), 0);
    overlay_loader_discard_prepared(overlay_loader_prepare_published(dll.c_str()));
}

TEST(OverlayLoaderStartup, SwitchesAreReadAtStartUp)
{
    CPUState cpu = {};
    core_reset(cpu);
    const fs::path root = scratch("switches") / "cache";
    fs::create_directories(root);
    struct Row {
        const char *name;
        const char *value;
        std::string message;
    };
    const Row rows[] = {
        {"PSX_NATIVE_BLOCK", "0x80100000, 0x80100010\t0", "PSX_NATIVE_BLOCK seeded 2 native-block entries from '0x80100000, 0x80100010\t0'"},
        {"PSX_OVERLAY_NATIVE_OFF", "1", "PSX_OVERLAY_NATIVE_OFF set: native overlay exec OFF from boot"},
        {"PSX_OVERLAY_IRQ_SUPPRESS", "1", "PSX_OVERLAY_IRQ_SUPPRESS set: native overlay IRQ checks suppressed from boot"},
        {"PSX_OVERLAY_IRQ_RATELIMIT", "0", "PSX_OVERLAY_IRQ_RATELIMIT set: native overlay IRQ checks every 1 call(s)"},
        {"PSX_OVERLAY_IRQ_BUDGET", "0x100", "PSX_OVERLAY_IRQ_BUDGET set: native overlay IRQ checks every 256 guest cycle(s)"},
        {"PSX_OVERLAY_IRQ_NO_CDROM", "1", "PSX_OVERLAY_IRQ_NO_CDROM set: native overlay CDROM-only IRQ checks suppressed"},
        {"PSX_OVERLAY_IRQ_DEFER_CDROM", "1", "PSX_OVERLAY_IRQ_DEFER_CDROM set: native overlay CDROM IRQ delivery deferred"},
        {"PSX_OVERLAY_IRQ_POST_PUMP", "1", "PSX_OVERLAY_IRQ_POST_PUMP set: native overlay dispatch-return IRQ pump enabled"},
        {"PSX_OVERLAY_DIFF", "1", "PSX_OVERLAY_DIFF set: native/interp shadow diff ON from boot"},
        {"PSX_OVERLAY_DIFF_ADDR", "0x80100000", "PSX_OVERLAY_DIFF_ADDR set: shadow diff restricted to 0x80100000"},
        {"PSX_OVERLAY_DIFF", "0", ""},
    };
    for (const Row &row : rows) {
        setenv(row.name, row.value, 1);
        overlay_loader_init(root.c_str(), kGame, kConfigHash);
        unsetenv(row.name);
        EXPECT_EQ(std::string(overlay_loader_last_msg()), row.message) << row.name << "=" << row.value;
    }
    setenv("PSX_NATIVE_BLOCK", "0x80100000", 1);
    overlay_loader_init(root.c_str(), kGame, kConfigHash);
    unsetenv("PSX_NATIVE_BLOCK");
    EXPECT_EQ(std::string(overlay_loader_last_msg()), "PSX_NATIVE_BLOCK seeded 1 native-block entry from '0x80100000'");
    // A game id that is not a plain folder name leaves the loader off.
    overlay_loader_init(root.c_str(), "../x", kConfigHash);
    EXPECT_EQ(std::string(overlay_loader_last_msg()),
              root.string() + ": game identifier \"../x\" is not a plain folder name -- overlays stay interpreted");
    EXPECT_EQ(overlay_loader_is_candidate(0x100000u), 0);
    overlay_loader_reset();
}

// Debian's tcc builds the tcc tier's shards; they load at tier rank 1.
TEST_F(LoadFixture, TccTierShardsLoadWhenTccIsInstalled)
{
    if (tcc_path().empty())
        GTEST_SKIP() << "tcc tier unavailable: /usr/bin/tcc is not installed";
    const fs::path t = good_shard(cache.tier("tcc"), {"SHARD_ADDEND=1"}, tcc_path());
    cache.init();
    ASSERT_EQ(load_one_dll(t.c_str(), nullptr), 1) << overlay_loader_last_msg();
    EXPECT_EQ(run_fn(), 11);
    // A gcc shard of the same function outranks it.
    const fs::path g = good_shard(cache.tier("gcc"), {"SHARD_ADDEND=2"});
    ASSERT_EQ(load_one_dll(g.c_str(), nullptr), 1);
    EXPECT_EQ(run_fn(), 12);
}

} // namespace

namespace {

using namespace shardtest;

// The loaded image is the sealed in-memory copy, not the file: nothing of the cache is mapped.
TEST_F(LoadFixture, TheImageRunsFromASealedCopy)
{
    const fs::path dll = good_shard(cache.tier("gcc"));
    cache.init();
    ASSERT_EQ(load_one_dll(dll.c_str(), nullptr), 1);
    const std::string maps = read_text("/proc/self/maps");
    EXPECT_EQ(maps.find(dll.filename().string()), std::string::npos);
    EXPECT_NE(maps.find("/memfd:velmorath-shard"), std::string::npos);
}

} // namespace

// The outside toolchain's contract: a stand-in compile_overlays.py (fixtures/) run through the
// process layer with the arguments and environment the runtime builds; the shards it publishes are
// prepared and committed and then run; its output lines and exit code are read as the contract says.
#include "codeload/overlay_toolchain.h"

#include <gtest/gtest.h>

#include "tests/codeload/shard_test_support.h"

namespace {

using namespace shardtest;

std::string json_quote(const std::string &s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

struct ToolchainFixture : LoaderFixture {
    Cache cache;
    fs::path exe_dir;
    OverlayToolchain tools;
    void SetUp() override
    {
        LoaderFixture::SetUp();
        cache = make_cache("toolchain");
        exe_dir = cache.root.parent_path();
        const fs::path t = exe_dir / "overlay_toolchain";
        fs::create_directories(t / "python");
        fs::create_symlink("/usr/bin/python3", t / "python" / "python3");
        fs::copy_file(std::string(VM_TEST_SOURCE_DIR) + "/fixtures/compile_overlays.py", t / "compile_overlays.py");
        // The runtime headers a shard is built against.
        fs::create_directories(t / "include" / "codeload");
        fs::create_directories(t / "include" / "runtime" / "core");
        fs::copy_file(std::string(VM_SOURCE_DIR) + "/codeload/overlay_abi.h", t / "include" / "codeload" / "overlay_abi.h");
        fs::copy_file(std::string(VM_SOURCE_DIR) + "/runtime/core/psx_abi.h",
                      t / "include" / "runtime" / "core" / "psx_abi.h");
        write_text(t / "compiler.txt", std::string(VM_HOST_CC) + "\r\n");
        tools = overlay_toolchain_find(exe_dir);
    }
    // jobs.json: one shard of kFn in tier with addend, and whatever else.
    void write_jobs(const std::string &tier, int addend, const std::string &more = "", int exit_code = 0)
    {
        const std::string name = "00100000_" + hex8(ram_crc(kFn, 12)) + ".dll";
        const fs::path rel = fs::relative(cache.tier(tier), cache.root) / name;
        write_text(tools.dir / "jobs.json",
                   "{\"exit\": " + std::to_string(exit_code) + ", \"shards\": [{\"path\": " + json_quote(rel.string()) +
                       ", \"source\": " + json_quote(std::string(VM_TEST_SOURCE_DIR) + "/fixtures/shard.c") +
                       ", \"defines\": [" + json_quote(funcs_define({kFn})) + ", \"SHARD_ADDEND=" +
                       std::to_string(addend) + "\"], \"manifest\": " +
                       json_quote(manifest_text(kFn, ram_crc(kFn, 12), {{kFn, 12}})) + "}" + more + "]}");
    }
    OverlayCompileJob job(const std::string &tier) const
    {
        OverlayCompileJob j;
        j.captures = exe_dir / "overlay_captures.json";
        j.cache_dir = cache.root;
        j.tier = tier;
        j.cps = true;
        j.cwd = exe_dir;
        j.timeout_ms = 60000;
        return j;
    }
};

TEST_F(ToolchainFixture, FindsItsPieces)
{
    EXPECT_TRUE(tools.python_present);
    EXPECT_EQ(tools.gcc, fs::path(VM_HOST_CC));
    EXPECT_EQ(tools.compile_script, exe_dir / "overlay_toolchain" / "compile_overlays.py");
    const OverlayToolchain none = overlay_toolchain_find(exe_dir / "nowhere");
    EXPECT_FALSE(none.python_present);
    EXPECT_TRUE(none.gcc.empty());
}

TEST_F(ToolchainFixture, ArgumentsAndEnvironmentFollowTheContract)
{
    const OverlayCompileJob j = job("gcc");
    const std::vector<std::string> argv = overlay_compile_argv(tools, j);
    const std::string t = tools.dir.string();
    EXPECT_EQ(argv, (std::vector<std::string>{t + "/python/python3", t + "/compile_overlays.py", "--captures",
                                              j.captures.string(), "--game-toml", "game.toml", "--recompiler",
                                              t + "/velmorath-game", "--runtime-include", t + "/include",
                                              "--project-root", t, "--out-dir", cache.root.string(), "--cps",
                                              "--compiler", "gcc", "--gcc", VM_HOST_CC}));
    write_jobs("gcc", 5);
    OverlayCompileOutcome out;
    std::string err;
    ASSERT_TRUE(overlay_compile_run(tools, j, out, err)) << err << out.run.err;
    // What the script saw, as it recorded it.
    const std::string seen = read_text(tools.dir / "last_run.json");
    for (const std::string &want :
         {std::string("\"PSX_OVERLAY_CACHE_DIR\": ") + json_quote(cache.root.string()),
          std::string("\"PSX_OVERLAY_CAPTURES\": ") + json_quote(j.captures.string()),
          std::string("\"PSX_OVERLAY_LIVE_AUTOCOMPILE\": \"1\""), std::string("\"PSX_OVERLAY_FLAVOR\": \"0\""),
          std::string("\"PSX_OVERLAY_ARCH_ABI\": \"linux-x64\""), std::string("\"PATH\": \"/usr/local/bin:/usr/bin:/bin\""),
          std::string("\"stdin\": \"\""), std::string("\"cwd\": ") + json_quote(fs::canonical(exe_dir).string())})
        EXPECT_NE(seen.find(want), std::string::npos) << want << "\n" << seen;
    // Nothing of the runtime's own environment beyond what the contract names.
    setenv("VM_SECRET_OF_THE_RUNTIME", "x", 1);
    ASSERT_TRUE(overlay_compile_run(tools, j, out, err)) << err;
    unsetenv("VM_SECRET_OF_THE_RUNTIME");
    EXPECT_EQ(read_text(tools.dir / "last_run.json").find("VM_SECRET_OF_THE_RUNTIME"), std::string::npos);
}

TEST_F(ToolchainFixture, PublishedShardsAreCommittedAndRun)
{
    write_jobs("gcc", 9, ", {\"skip\": true}");
    OverlayCompileOutcome out;
    std::string err;
    ASSERT_TRUE(overlay_compile_run(tools, job("gcc"), out, err)) << err << out.run.err;
    ASSERT_EQ(out.published.size(), 1u);
    EXPECT_TRUE(out.has_result);
    EXPECT_EQ(out.ok, 1u);
    EXPECT_EQ(out.skipped, 1u);
    EXPECT_EQ(out.failed, 0u);
    EXPECT_EQ(run_fn(), -1);
    for (const std::string &path : out.published) {
        PreparedShard *p = overlay_loader_prepare_published(path.c_str());
        ASSERT_NE(p, nullptr) << path;
        EXPECT_EQ(overlay_loader_commit_published(p), 1) << overlay_loader_last_msg();
    }
    EXPECT_EQ(run_fn(), 19);
}

TEST_F(ToolchainFixture, TccTierIsBuiltByTcc)
{
    if (tools.tcc.empty())
        GTEST_SKIP() << "tcc tier unavailable: no tcc in the toolchain folder and /usr/bin/tcc is not installed";
    const OverlayCompileJob j = job("tcc");
    const std::vector<std::string> argv = overlay_compile_argv(tools, j);
    ASSERT_GE(argv.size(), 2u);
    EXPECT_EQ(argv[argv.size() - 2], "--tcc");
    EXPECT_EQ(argv.back(), tools.tcc.string());
    write_jobs("tcc", 4);
    OverlayCompileOutcome out;
    std::string err;
    ASSERT_TRUE(overlay_compile_run(tools, j, out, err)) << err << out.run.err;
    ASSERT_EQ(out.published.size(), 1u);
    PreparedShard *p = overlay_loader_prepare_published(out.published[0].c_str());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(overlay_loader_commit_published(p), 1) << overlay_loader_last_msg();
    EXPECT_EQ(run_fn(), 14);
}

TEST_F(ToolchainFixture, FailuresAreReported)
{
    // A job whose compile fails, and a non-zero exit.
    write_jobs("gcc", 5,
               ", {\"path\": \"x/00200000_00000000.dll\", \"source\": \"/nonexistent.c\", \"manifest\": \"\"}", 3);
    OverlayCompileOutcome out;
    std::string err;
    EXPECT_FALSE(overlay_compile_run(tools, job("gcc"), out, err));
    EXPECT_EQ(err, tools.compile_script.string() + ": exit 3");
    EXPECT_EQ(out.ok, 1u);
    EXPECT_EQ(out.failed, 1u);
    EXPECT_EQ(out.published.size(), 1u);
    // No interpreter where the folder names one.
    fs::remove(tools.dir / "python" / "python3");
    EXPECT_FALSE(overlay_compile_run(tools, job("gcc"), out, err));
    EXPECT_EQ(err, tools.python.string() + ": No such file or directory");
}

TEST(OverlayToolchainLines, Parsing)
{
    struct Row {
        const char *line;
        int kind;
    };
    const Row rows[] = {
        {"PSX_SHARD_PUBLISHED /c/a.dll", 1},
        {"PSX_SHARD_PUBLISHED /c/b.dll\r", 1},
        {"PSX_SHARD_PUBLISHED ", 0},
        {"PSX_SHARD_RESULT ok=2 failed=1 skipped=0", 2},
        {"PSX_SHARD_RESULT ok=2 failed=1", 0},
        {"PSX_SHARD_RESULT ok=2 failed=1 skipped=0 more", 0},
        {"progress", 0},
    };
    OverlayCompileOutcome out;
    for (const Row &row : rows)
        EXPECT_EQ(overlay_compile_parse_line(row.line, out), row.kind) << row.line;
    EXPECT_EQ(out.published, (std::vector<std::string>{"/c/a.dll", "/c/b.dll"}));
    EXPECT_EQ(out.ok, 2u);
    EXPECT_EQ(out.failed, 1u);
}

} // namespace

// The outside toolchain's contract: a stand-in compile_overlays.py (fixtures/) run through the
// process layer with the arguments and environment the runtime builds; the shards it publishes are
// prepared and committed and then run; its output lines and exit code are read as the contract says.
#include "codeload/overlay_toolchain.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "codeload/overlay_capture.h"
#include "codeload/overlay_compiler.h"
#include "codeload/overlay_setup.h"
#include "platform/host_paths.h"

#include <gtest/gtest.h>

#include "tests/codeload/shard_test_support.h"

namespace {

using namespace shardtest;

// Escapes line feeds, quotes and backslashes; other control characters pass through raw, which
// JSON forbids, so callers must not hand them in. A two-line manifest comes out as one JSON string
// with \n between its lines.
std::string json_quote(const std::string &s)
{
    std::string out = "\"";
    for (char c : s) {
        // Handled before the general case, because a line feed needs a different letter after the
        // backslash; the continue keeps the raw character from being added as well.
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

// Lays out a toolchain folder beside the cache and looks it up once. Tests steer the script
// through jobs.json, which write_jobs fills, and learn what it was given from last_run.json. The
// pieces in tools are those found during SetUp, so a piece removed later is still named there.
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
        // A link, so a test can take the interpreter away by removing this name without touching
        // the system's python3.
        fs::create_symlink("/usr/bin/python3", t / "python" / "python3");
        fs::copy_file(std::string(VM_TEST_SOURCE_DIR) + "/fixtures/compile_overlays.py", t / "compile_overlays.py");
        // The runtime headers a shard is built against.
        fs::create_directories(t / "include" / "codeload");
        fs::create_directories(t / "include" / "runtime" / "core");
        fs::copy_file(std::string(VM_SOURCE_DIR) + "/codeload/overlay_abi.h", t / "include" / "codeload" / "overlay_abi.h");
        fs::copy_file(std::string(VM_SOURCE_DIR) + "/runtime/core/psx_abi.h",
                      t / "include" / "runtime" / "core" / "psx_abi.h");
        // Ends in a carriage return and line feed on purpose: FindsItsPieces compares the result
        // with the bare compiler path, so the lookup has to strip both.
        write_text(t / "compiler.txt", std::string(VM_HOST_CC) + "\r\n");
        // Last, since the lookup reads the folder as it stands now; a piece created after this
        // line would be missing from tools.
        tools = overlay_toolchain_find(exe_dir);
    }
    // jobs.json: one shard of kFn in tier with addend, and whatever else.
    void write_jobs(const std::string &tier, int addend, const std::string &more = "", int exit_code = 0)
    {
        // The shard's file name is the function's address without its segment bits, then the CRC
        // of its live bytes, each as eight hex digits.
        const std::string name = "00100000_" + hex8(ram_crc(kFn, 12)) + ".dll";
        const fs::path rel = fs::relative(cache.tier(tier), cache.root) / name;
        // The text in more lands inside the shards array straight after the first entry, so it
        // must start with a comma, as ", {\"skip\": true}" does. The manifest's CRC is taken from
        // RAM now, so the function's words must already be there.
        write_text(tools.dir / "jobs.json",
                   "{\"exit\": " + std::to_string(exit_code) + ", \"shards\": [{\"path\": " + json_quote(rel.string()) +
                       ", \"source\": " + json_quote(std::string(VM_TEST_SOURCE_DIR) + "/fixtures/shard.c") +
                       ", \"defines\": [" + json_quote(funcs_define({kFn})) + ", \"SHARD_ADDEND=" +
                       std::to_string(addend) + "\"], \"manifest\": " +
                       json_quote(manifest_text(kFn, ram_crc(kFn, 12), {{kFn, 12}})) + "}" + more + "]}");
    }
    // The captures path is merely named here and the file is not created by this fixture. Relative
    // paths of the run are taken from cwd, which is the folder holding overlay_toolchain.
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
    // A folder that does not exist gives empty pieces instead of an error, so callers have to test
    // python_present and the compiler paths themselves.
    const OverlayToolchain none = overlay_toolchain_find(exe_dir / "nowhere");
    EXPECT_FALSE(none.python_present);
    EXPECT_TRUE(none.gcc.empty());
}

TEST_F(ToolchainFixture, ArgumentsAndEnvironmentFollowTheContract)
{
    const OverlayCompileJob j = job("gcc");
    const std::vector<std::string> argv = overlay_compile_argv(tools, j);
    const std::string t = tools.dir.string();
    // Compared as a whole, so order counts as well as content. The job sets no game file or
    // project root, hence the plain game.toml and the toolchain folder in those places. The tier's
    // compiler comes last, which TccTierIsBuiltByTcc relies on.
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
    // Matched as raw text, so the script's spacing after each colon matters. The working folder is
    // compared in canonical form because a process sees its current folder with symbolic links
    // resolved.
    for (const std::string &want :
         {std::string("\"PSX_OVERLAY_CACHE_DIR\": ") + json_quote(cache.root.string()),
          std::string("\"PSX_OVERLAY_CAPTURES\": ") + json_quote(j.captures.string()),
          std::string("\"PSX_OVERLAY_LIVE_AUTOCOMPILE\": \"1\""), std::string("\"PSX_OVERLAY_FLAVOR\": \"0\""),
          std::string("\"PSX_OVERLAY_ARCH_ABI\": \"linux-x64\""), std::string("\"PATH\": \"/usr/local/bin:/usr/bin:/bin\""),
          std::string("\"stdin\": \"\""), std::string("\"cwd\": ") + json_quote(fs::canonical(exe_dir).string())})
        EXPECT_NE(seen.find(want), std::string::npos) << want << "\n" << seen;
    // Nothing of the runtime's own environment beyond what the contract names.
    setenv("VM_SECRET_OF_THE_RUNTIME", "x", 1);
    // Runs the script again so that last_run.json is rewritten while the extra variable is set;
    // without this the check below would read the first run's record and prove nothing.
    ASSERT_TRUE(overlay_compile_run(tools, j, out, err)) << err;
    unsetenv("VM_SECRET_OF_THE_RUNTIME");
    EXPECT_EQ(read_text(tools.dir / "last_run.json").find("VM_SECRET_OF_THE_RUNTIME"), std::string::npos);
}

TEST_F(ToolchainFixture, PublishedShardsAreCommittedAndRun)
{
    // One shard to build with addend 9 and one entry to skip, which should give ok=1, skipped=1
    // and failed=0.
    write_jobs("gcc", 9, ", {\"skip\": true}");
    OverlayCompileOutcome out;
    std::string err;
    ASSERT_TRUE(overlay_compile_run(tools, job("gcc"), out, err)) << err << out.run.err;
    ASSERT_EQ(out.published.size(), 1u);
    EXPECT_TRUE(out.has_result);
    EXPECT_EQ(out.ok, 1u);
    EXPECT_EQ(out.skipped, 1u);
    EXPECT_EQ(out.failed, 0u);
    // Publishing puts the shard on disk, yet the address still has no native code: that takes the
    // prepare and commit below.
    EXPECT_EQ(run_fn(), -1);
    for (const std::string &path : out.published) {
        // Prepare checks the file and holds on to the bytes it checked; commit registers those
        // bytes with the loader. A null result means the path or the shard was refused, and there
        // is nothing to commit.
        PreparedShard *p = overlay_loader_prepare_published(path.c_str());
        ASSERT_NE(p, nullptr) << path;
        EXPECT_EQ(overlay_loader_commit_published(p), 1) << overlay_loader_last_msg();
    }
    // The function adds the shard's addend to its argument of 10: 10 + 9 = 19, where the guest's
    // own code would give 15.
    EXPECT_EQ(run_fn(), 19);
}

TEST_F(ToolchainFixture, TccTierIsBuiltByTcc)
{
    if (tools.tcc.empty())
        GTEST_SKIP() << "tcc tier unavailable: no tcc in the toolchain folder and /usr/bin/tcc is not installed";
    const OverlayCompileJob j = job("tcc");
    const std::vector<std::string> argv = overlay_compile_argv(tools, j);
    // Stops the test before the index below, where size() - 2 on a shorter vector would wrap
    // around to a huge number.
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
    // 10 + 4 = 14, so the addend in jobs.json reached the tcc build.
    EXPECT_EQ(run_fn(), 14);
}

TEST_F(ToolchainFixture, FailuresAreReported)
{
    // A job whose compile fails, and a non-zero exit.
    write_jobs("gcc", 5,
               ", {\"path\": \"x/00200000_00000000.dll\", \"source\": \"/nonexistent.c\", \"manifest\": \"\"}", 3);
    OverlayCompileOutcome out;
    std::string err;
    // The run reports failure, but the outcome is filled in all the same: the good shard stays
    // counted and listed although its neighbour failed and the script exited with 3. Callers can
    // still commit what was published.
    EXPECT_FALSE(overlay_compile_run(tools, job("gcc"), out, err));
    EXPECT_EQ(err, tools.compile_script.string() + ": exit 3");
    EXPECT_EQ(out.ok, 1u);
    EXPECT_EQ(out.failed, 1u);
    EXPECT_EQ(out.published.size(), 1u);
    // No interpreter where the folder names one.
    fs::remove(tools.dir / "python" / "python3");
    EXPECT_FALSE(overlay_compile_run(tools, job("gcc"), out, err));
    // The path is the one recorded in SetUp, and the rest is the system's text for a missing file,
    // so a failed start reads differently from a script that exits non-zero.
    EXPECT_EQ(err, tools.python.string() + ": No such file or directory");
}

TEST(OverlayToolchainLines, Parsing)
{
    struct Row {
        const char *line;
        int kind;
    };
    // Kind 1 is a published path, 2 a result line and 0 anything else. A trailing carriage return
    // is dropped and an empty path is refused. A result needs all three counts as whole decimal
    // numbers; after them only further name=value words are allowed, so "more", "secs=" and "0x"
    // each spoil the line.
    const Row rows[] = {
        {"PSX_SHARD_PUBLISHED /c/a.dll", 1},
        {"PSX_SHARD_PUBLISHED /c/b.dll\r", 1},
        {"PSX_SHARD_PUBLISHED ", 0},
        {"PSX_SHARD_RESULT ok=2 failed=1 skipped=0", 2},
        {"PSX_SHARD_RESULT ok=2 failed=1", 0},
        {"PSX_SHARD_RESULT ok=2 failed=1 skipped=0 more", 0},
        {"PSX_SHARD_RESULT ok=2 failed=1 skipped=0 secs=12\tjobs=3", 2},
        {"PSX_SHARD_RESULT ok=2 failed=1 skipped=0 secs=", 0},
        {"PSX_SHARD_RESULT ok=2 failed=1 skipped=0x", 0},
        {"progress", 0},
    };
    // Shared by all rows, so the checks after the loop see what the accepted lines left behind and
    // that the refused ones left nothing in the list.
    OverlayCompileOutcome out;
    for (const Row &row : rows)
        EXPECT_EQ(overlay_compile_parse_line(row.line, out), row.kind) << row.line;
    EXPECT_EQ(out.published, (std::vector<std::string>{"/c/a.dll", "/c/b.dll"}));
    // Two accepted lines both say ok=2 failed=1. The totals are still 2 and 1, not 4 and 2: a
    // result line sets the counts and does not add to them.
    EXPECT_EQ(out.ok, 2u);
    EXPECT_EQ(out.failed, 1u);
}

// ---- The background compiler ----------------------------------------------------------------------

// The back-off's clock, which the tests move by hand.
std::atomic<uint64_t> g_clock_ms{0};
uint64_t test_clock() { return g_clock_ms.load(); }

// Adds the background compiler to the toolchain folder. Its state is global to the process, so it
// is reset on both sides of a test, and its back-off follows the hand-moved clock so that no test
// has to wait out real seconds.
struct CompilerFixture : ToolchainFixture {
    void SetUp() override
    {
        ToolchainFixture::SetUp();
        autocompile_reset();
        g_clock_ms = 1000000;
        autocompile_set_clock_for_test(test_clock);
    }
    void TearDown() override
    {
        // Undone in the opposite order to SetUp: the compiler's state goes first, then the test
        // clock is withdrawn, and then the loader beneath is torn down.
        autocompile_reset();
        autocompile_set_clock_for_test(nullptr);
        ToolchainFixture::TearDown();
    }
    void configure(int timeout_ms = 60000)
    {
        // Only the file's presence matters. Configuring checks the path after --recompiler and
        // would report the compiler as degraded if nothing were there.
        write_text(tools.game_recompiler, "the recompiler the script would start");
        autocompile_set_cache_paths(cache.root.c_str(), (exe_dir / "overlay_captures.json").c_str());
        autocompile_configure(overlay_compile_argv(tools, job("gcc")), exe_dir.string(), timeout_ms);
    }
    // One run from request to drained, as the host frames poll it.
    nlohmann::json run()
    {
        EXPECT_EQ(autocompile_request(), 1);
        // Polling from this thread is part of the work, since the published shards are registered
        // in the poll. The loop gives up after 12,000 waits of 5 ms, at least 60 seconds, so a
        // stuck run fails the check below rather than hanging the test.
        for (int i = 0; i < 12000 && autocompile_busy(); ++i) {
            autocompile_poll_main();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_FALSE(autocompile_busy());
        return status();
    }
    nlohmann::json status()
    {
        char buf[8192];
        autocompile_status_json(buf, sizeof buf);
        // Parsing without exceptions turns broken or cut-short JSON into a discarded value, so the
        // check below fails and shows the text.
        nlohmann::json j = nlohmann::json::parse(buf, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << buf;
        return j;
    }
};

TEST_F(CompilerFixture, ARunPublishesItsShardsWhichTheMainThreadRegisters)
{
    configure();
    EXPECT_TRUE(status()["configured"] == 1);
    write_jobs("gcc", 9, ", {\"skip\": true}");
    // Asked before the run, so the 19 at the end can come only from the shard this run registers.
    EXPECT_EQ(run_fn(), -1);
    const nlohmann::json j = run();
    EXPECT_EQ(j["state"], "idle");
    EXPECT_EQ(j["runs"], 1);
    EXPECT_EQ(j["fails"], 0);
    EXPECT_EQ(j["last_exit"], 0);
    EXPECT_EQ(j["shard_ok"], 1);
    EXPECT_EQ(j["shard_skipped"], 1);
    EXPECT_EQ(j["shard_result_seen"], 1);
    EXPECT_EQ(j["publish_prepare_count"], 1);
    EXPECT_EQ(j["degraded"], 0);
    // The published shard now runs the function (a0 10 + addend 9).
    EXPECT_EQ(run_fn(), 19);
    // The script ran with the contract's arguments: no shell between (the argument vector as built).
    const nlohmann::json seen = nlohmann::json::parse(read_text(tools.dir / "last_run.json"));
    // The script records its arguments without the interpreter and its own path, so the third word
    // of the built vector is the first one here.
    EXPECT_EQ(seen["argv"][0], "--captures");
    EXPECT_EQ(seen["env"]["PSX_OVERLAY_LIVE_AUTOCOMPILE"], "1");
}

TEST_F(CompilerFixture, RunsThatFailAreCountedAndBackedOff)
{
    struct Row {
        const char *name;
        // Spliced in ahead of the "shards" key, so each value must end with a comma.
        std::string jobs_more; // added to jobs.json's object
        int timeout_ms;
        int last_exit;
        const char *tail; // in the status's output tail
    };
    // The second and third rows exit with 0 and still count as failures, so a zero exit code alone
    // does not make a run good. The last row is ended by its own limit of 1,500 ms and reports -1,
    // there being no exit code from the script.
    const Row rows[] = {
        {"exits non-zero", "\"exit\": 3, ", 60000, 3, "PSX_SHARD_RESULT ok=0 failed=0 skipped=0"},
        {"last line without a line feed", "\"garbage\": true, ", 60000, 0, "trailing words"},
        {"a line of 1,100 characters", "\"long_line\": true, ", 60000, 0, "xxxxxxxx"},
        {"hangs until the time-out", "\"hang\": true, ", 1500, -1, "timed out"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Clears the failure count and back-off of the row before; otherwise consecutive_fails
        // would climb past 1 and the next request would be refused.
        autocompile_reset();
        configure(row.timeout_ms);
        write_text(tools.dir / "jobs.json", "{" + row.jobs_more + "\"shards\": []}");
        const auto t0 = std::chrono::steady_clock::now();
        const nlohmann::json j = run();
        // Real time, not the test clock: the hanging script has to be stopped by its time-out,
        // well before the 60 seconds run() would wait.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
        EXPECT_EQ(j["fails"], 1);
        EXPECT_EQ(j["consecutive_fails"], 1);
        EXPECT_EQ(j["last_exit"], row.last_exit);
        // A missing key reads as an empty string, so the check fails with the whole status printed
        // instead of throwing.
        EXPECT_NE(j.value("output_tail", "").find(row.tail), std::string::npos) << j.dump();
        // Backing off: the next request waits its second on the clock, which has not moved.
        EXPECT_EQ(j["retry_ms"].get<int>(), 1000);
        EXPECT_EQ(autocompile_request(), 0);
        // 999 of the 1,000 ms have now passed, which leaves retry_ms at 1 and the request still
        // refused.
        g_clock_ms += 999;
        EXPECT_EQ(status()["retry_ms"].get<int>(), 1);
        EXPECT_EQ(autocompile_request(), 0) << "a millisecond before the second is over";
    }
}

TEST_F(CompilerFixture, TheThirdFailureInARowReportsTheCompilerAsDegradedOnce)
{
    configure();
    write_text(tools.dir / "jobs.json", "{\"exit\": 2, \"shards\": []}");
    // Started before the first run because the warning is printed while the runs are polled, not
    // when the status is asked for.
    testing::internal::CaptureStdout();
    for (int n = 1; n <= 3; ++n) {
        // The back-off after each failure, 1 s and then 2 s on the clock: refused a millisecond
        // before it ends, taken when it has.
        if (n > 1) {
            // The wait doubles from the first failure to the second. Run 2 is refused at 999 ms
            // and taken at 1,000; run 3 is refused at 1,999 ms and taken at 2,000.
            const uint64_t backoff = n == 2 ? 1000 : 2000;
            g_clock_ms += backoff - 1;
            EXPECT_EQ(autocompile_request(), 0) << "run " << n;
            g_clock_ms += 1;
        }
        EXPECT_EQ(autocompile_request(), 1) << "run " << n;
        for (int i = 0; i < 12000 && autocompile_busy(); ++i) {
            autocompile_poll_main();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    const std::string said = testing::internal::GetCapturedStdout();
    const nlohmann::json j = status();
    EXPECT_EQ(j["runs"], 3);
    EXPECT_EQ(j["consecutive_fails"], 3);
    EXPECT_EQ(j["degraded"], 1);
    EXPECT_EQ(j["degraded_reason"], "overlay autocompile failed 3 consecutive runs (last exit 2); nothing is being "
                                    "compiled to native code, so overlay execution stays in the interpreter. Check "
                                    "[runtime] overlay_autocompile_cmd in game.toml: every path in it must resolve "
                                    "from the process working directory.");
    EXPECT_NE(said.find("velmorath: WARNING: overlay autocompile has failed 3 consecutive runs (last exit 2).\n"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("  Last compiler output:\nsome other progress line\n"), std::string::npos) << said;
    EXPECT_NE(autocompile_degraded_reason(), nullptr);
}

TEST(OverlayCompilerConfig, CommandsAreSplitIntoWordsAndCheckedWithoutAShell)
{
    // Runs of spaces separate words once, and quotes hold a word together and are dropped.
    // $HOME;rm stays as typed, since no shell expands the variable or acts on the semicolon.
    EXPECT_EQ(autocompile_split_command("python3  tools/compile.py --captures \"my captures.json\" $HOME;rm"),
              (std::vector<std::string>{"python3", "tools/compile.py", "--captures", "my captures.json", "$HOME;rm"}));
    autocompile_reset();
    testing::internal::CaptureStdout();
    // Resolved against a folder of the test's own, where nothing is called missing/recompiler.
    const fs::path base = scratch("config");
    autocompile_configure({"python3", "x.py", "--recompiler", "missing/recompiler"}, base.string());
    const std::string said = testing::internal::GetCapturedStdout();
    // The name is looked up on PATH once, here; the child is then started by its path.
    EXPECT_EQ(said.rfind("velmorath: overlay autocompile interpreter: /", 0), 0u) << said;
    EXPECT_NE(said.find("/python3\n"), std::string::npos) << said;
    // Guards the lines below: building a std::string from a null pointer is undefined.
    ASSERT_NE(autocompile_degraded_reason(), nullptr);
    EXPECT_NE(std::string(autocompile_degraded_reason())
                  .find("--recompiler \"missing/recompiler\" does not exist (resolved to \"" +
                        (base / "missing" / "recompiler").string() + "\")"),
              std::string::npos);
    // A missing recompiler is reported as a problem but does not switch the compiler off, unlike
    // the over-long command further down.
    EXPECT_EQ(autocompile_configured(), 1);
    // 8,191 characters are taken; one more is refused.
    autocompile_reset();
    // The interpreter's path has 13 characters and the space after it makes 14, so 8191 - 14 more
    // give exactly 8,191. The later command is one character longer, 8,192.
    autocompile_configure({"/usr/bin/true", std::string(8191 - 14, 'a')}, "");
    EXPECT_EQ(autocompile_configured(), 1);
    autocompile_reset();
    testing::internal::CaptureStderr();
    autocompile_configure({"/usr/bin/true", std::string(8191 - 13, 'a')}, "");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("over the 8191-char limit; autocompile DISABLED"),
              std::string::npos);
    EXPECT_EQ(autocompile_configured(), 0);
    autocompile_reset();
    autocompile_configure({"no-such-interpreter-here", "x.py"}, "");
    ASSERT_NE(autocompile_degraded_reason(), nullptr);
    EXPECT_NE(std::string(autocompile_degraded_reason()).find("does not resolve on PATH"), std::string::npos);
    autocompile_reset();
}

// ---- Autocapture's sampling gates ------------------------------------------------------------------

TEST(OverlayAutocaptureGates, FrameSequences)
{
    struct Step {
        // The dispatch and instruction figures are running totals, as the machine's counters are;
        // the gate works with the difference from the values it last kept.
        uint64_t frame, ms, dispatches, insns;
        bool cd_loading, busy;
        AutocaptureGate gate;
    };
    using G = AutocaptureGate;
    struct Row {
        const char *name;
        std::vector<Step> steps;
    };
    // A check is due 120 frames or 2,000 ms after the last one; 80 frames and 1,000 ms is too
    // soon. After a snapshot, 300 frames or 5,000 ms must pass: from frame 120, frame 300 at 4,999
    // ms backs off, while frame 420 or 5,000 ms is enough. 127 dispatches with 99,999 instructions
    // is too little work, but 100,000 instructions suffice alone. A CD load starts no back-off, so
    // the next due check can take the snapshot.
    const Row rows[] = {
        {"first sample, then the interval",
         {{120, 0, 500, 0, false, false, G::Snapshot}, {200, 1000, 900, 0, false, false, G::Interval}}},
        {"exactly 120 frames later", {{120, 0, 500, 0, false, false, G::Snapshot}, {240, 100, 900, 0, false, false,
                                                                                    G::Backoff}}},
        {"2,000 ms later", {{120, 0, 500, 0, false, false, G::Snapshot}, {121, 2000, 900, 0, false, false, G::Backoff}}},
        {"too little work", {{120, 0, 127, 99999, false, false, G::Pressure}}},
        {"instructions are work too", {{120, 0, 0, 100000, false, false, G::Snapshot}}},
        {"a CD load", {{120, 0, 500, 0, true, false, G::CdLoad}, {240, 0, 1000, 0, false, false, G::Snapshot}}},
        {"a compile running", {{120, 0, 500, 0, false, true, G::Busy}}},
        {"300 frames after a snapshot",
         {{120, 0, 500, 0, false, false, G::Snapshot}, {300, 4999, 1000, 0, false, false, G::Backoff},
          {420, 4999, 1500, 0, false, false, G::Snapshot}}},
        {"5 seconds after a snapshot",
         {{120, 0, 500, 0, false, false, G::Snapshot}, {300, 5000, 1000, 0, false, false, G::Snapshot}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Fresh for each row and kept across its steps, because a step's answer depends on when
        // the earlier ones checked or took a snapshot.
        AutocaptureGateState state;
        for (const Step &st : row.steps) {
            AutocaptureGateInput in;
            in.frame = st.frame;
            in.ms = st.ms;
            in.dispatches = st.dispatches;
            in.insns = st.insns;
            in.cd_loading = st.cd_loading;
            in.provider_busy = st.busy;
            uint64_t dd = 0, di = 0;
            EXPECT_EQ(int(autocapture_gate(state, in, &dd, &di)), int(st.gate)) << st.frame;
        }
    }
    // A sample that finds too little work still moves the sample time and keeps the counters.
    AutocaptureGateState state;
    uint64_t dd = 0, di = 0;
    AutocaptureGateInput in;
    in.frame = 120;
    in.dispatches = 10;
    EXPECT_EQ(autocapture_gate(state, in, &dd, &di), AutocaptureGate::Pressure);
    EXPECT_EQ(state.last_check_frame, 120u);
    EXPECT_EQ(dd, 10u);
    // 239 - 120 = 119 frames, one short of the interval, with the time still at 0 ms. Had the
    // check at frame 120 not moved the sample time, this one would count as due.
    in.frame = 239;
    EXPECT_EQ(autocapture_gate(state, in, &dd, &di), AutocaptureGate::Interval);
}

// ---- The start-up worker -----------------------------------------------------------------------------

// The worker's executable folder is this test program's.
struct SetupFixture : LoaderFixture {
    fs::path dir;
    // A real folder that outlives the test, unlike the scratch one, so whatever a test writes here
    // it must also remove or later tests and runs will find it.
    const fs::path exe = exe_dir_from_argv(nullptr);
    OverlayWorkerSettings settings;
    void SetUp() override
    {
        LoaderFixture::SetUp();
        dir = scratch("setup");
        fs::create_directories(dir / "game");
        settings.argv = {(exe / "overlay_toolchain_test").string()};
        settings.game_id = "SLUS-12345";
        settings.project_root = dir / "game";
        settings.config_path = dir / "game" / "game.toml";
        // The environment wins over the files, so a value inherited from the calling shell would
        // hide what these tests check.
        unsetenv("PSX_OVERLAY_CAPTURES");
        unsetenv("PSX_OVERLAY_CAPTURE_ROOT");
    }
    void TearDown() override
    {
        // The start-up job leaves its capture path and compiler settings in process-wide state,
        // which the next test would otherwise inherit.
        overlay_capture_reset();
        autocompile_reset();
        LoaderFixture::TearDown();
    }
    // Runs the whole start-up job again on each call, so a test can change files or variables
    // between calls and see the new answer. The job's messages are captured and dropped.
    std::string capture_path()
    {
        testing::internal::CaptureStdout();
        overlay_setup_job(settings);
        testing::internal::GetCapturedStdout();
        return overlay_capture_path();
    }
};

TEST_F(SetupFixture, EnvironmentFilesAreReadFromTheGamesOwnFolderOnly)
{
    // Nothing set: beside the executable.
    EXPECT_EQ(capture_path(), (exe / "overlay_captures.json").string());
    // Files above the game's folder, or beside the executable, are never read.
    write_text(dir / ".velmorath.env", "PSX_OVERLAY_CAPTURES=/tmp/elsewhere.json\n");
    write_text(exe / ".velmorath.env", "PSX_OVERLAY_CAPTURES=/tmp/elsewhere.json\n");
    EXPECT_EQ(capture_path(), (exe / "overlay_captures.json").string());
    fs::remove(exe / ".velmorath.env");
    // The game's own folder: ".env" is read, ".velmorath.env" wins over it; quotes go, relative
    // values are taken against the file's folder.
    write_text(dir / "game" / ".env", "# comment\nPSX_OVERLAY_CAPTURE_ROOT = 'caps'\n");
    // A capture root gets the game id and the standard file name appended, which keeps games
    // sharing one root apart. The spaces around the equals sign and the single quotes are not part
    // of the value.
    EXPECT_EQ(capture_path(), (dir / "game" / "caps" / "SLUS-12345" / "overlay_captures.json").string());
    write_text(dir / "game" / ".velmorath.env", "PSX_OVERLAY_CAPTURES=\"out/c.json\"\n");
    // PSX_OVERLAY_CAPTURES names the file itself, so no game id is added, and it beats the capture
    // root that .env still sets.
    EXPECT_EQ(capture_path(), (dir / "game" / "out" / "c.json").string());
    // The environment wins over the files.
    setenv("PSX_OVERLAY_CAPTURES", "env.json", 1);
    // A relative value from the environment is taken against the game's folder, not the process's
    // working folder.
    EXPECT_EQ(capture_path(), (dir / "game" / "env.json").string());
    unsetenv("PSX_OVERLAY_CAPTURES");
}

TEST_F(SetupFixture, ACompileCommandIsConfiguredFromTheToolchainFolder)
{
    const fs::path t = exe / "overlay_toolchain";
    // Clears anything an interrupted run left behind; creating the link would throw if it already
    // existed.
    fs::remove_all(t);
    fs::create_directories(t / "python");
    // The folder holds an interpreter and no compiler.txt, so gcc has to come from PATH, as the
    // message expected below says.
    fs::create_symlink("/usr/bin/python3", t / "python" / "python3");
    testing::internal::CaptureStdout();
    overlay_setup_job(settings);
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("velmorath: gcc tier using bundled toolchain (" + t.string() + ") with gcc from PATH\n"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("velmorath: overlay autocompile enabled (gcc); cache=" + (exe / "cache").string()),
              std::string::npos)
        << said;
    EXPECT_EQ(autocompile_configured(), 1);
    // Switched off by the environment.
    autocompile_reset();
    setenv("PSX_OVERLAY_AUTOCOMPILE_OFF", "1", 1);
    testing::internal::CaptureStdout();
    overlay_setup_job(settings);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("velmorath: overlay autocompile disabled by environment\n"),
              std::string::npos);
    unsetenv("PSX_OVERLAY_AUTOCOMPILE_OFF");
    // Means something only because of the reset above: without it the settings from the first job
    // would still be in place and this would read 1.
    EXPECT_EQ(autocompile_configured(), 0);
    fs::remove_all(t);
}

} // namespace

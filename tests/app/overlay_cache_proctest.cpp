// The overlay loader as start-up reaches it: with game.toml's [runtime] overlay_cache on, the worker
// starts the loader over the shard cache beside the executable, which indexes and preloads what it
// finds there (PSX_OVERLAY_CACHE_INVENTORY lists it); with the cache off nothing is looked at. End to
// end: a guest program that runs an overlay loaded from its disc, with the toolchain folder's compile
// script (the stand-in of fixtures/) building shards from the captures autocapture writes.
#include <gtest/gtest.h>

#include <regex>

#include "codeload/overlay_loader.h"
#include "platform/process.h"
#include "runtime/config/codegen_hash.h"
#include "runtime/config/game_config.h"
#include "tests/app/app_test_support.h"

namespace {

namespace fs = std::filesystem;
using apptest::run_program;
using apptest::write_file;

TEST(OverlayCacheStartup, TheLoaderIndexesTheCacheBesideTheProgram)
{
    const fs::path dir = apptest::scratch_dir() / "overlay_cache_startup";
    fs::remove_all(dir);
    const fs::path program = apptest::install_program(VM_VELMORATH_EXE, dir);
    const std::string head = apptest::game_toml_head("Overlay Game");
    write_file(dir / "game.toml", head + "[runtime]\noverlay_cache = true\n");
    // The folder this game's gcc tier reads, as the loader names it for this game.toml.
    const uint32_t hash = VelmorathV4::overlay_codegen_config_hash(VelmorathV4::load_game_config(dir / "game.toml"));
    overlay_loader_init((dir / "cache").c_str(), "SLUS-12345", hash);
    char tier[1024];
    ASSERT_TRUE(overlay_loader_tier_dir("gcc", tier, sizeof tier));
    overlay_loader_reset();
    const fs::path shard = fs::path(tier) / "00100000_0BADF00D.dll";
    fs::create_directories(shard.parent_path());
    const std::string root = std::string(VM_TEST_SOURCE_DIR) + "/../..";
    HostProcessSpec cc;
    cc.argv = {"/usr/bin/cc", "-shared", "-fPIC", "-I", root, "-DSHARD_FUNCS=F(80100000)", "-o", shard.string(),
               root + "/tests/codeload/fixtures/shard.c"};
    cc.env = {"PATH=/usr/bin:/bin"};
    HostProcessResult built;
    std::string err;
    ASSERT_TRUE(host_process_run(cc, built, err)) << err;
    ASSERT_EQ(built.exit_code, 0) << built.err;
    write_file(fs::path(shard).replace_extension(".ranges"), "F 80100000 0BADF00D\nR 80100000 0000000C\n");

    apptest::RunResult r = run_program(program, {"--headless"}, dir, {{"PSX_OVERLAY_CACHE_INVENTORY", "1"}});
    EXPECT_NE(r.err.find("overlay cache scan: 1 shared library file(s) indexed [arch=linux-x64]\n"
                         "  [0] 00100000_0BADF00D.dll (region=0x00100000, functions=1)\n"),
              std::string::npos)
        << r.err;

    // The cache off: the loader is never started.
    write_file(dir / "game.toml", head + "[runtime]\noverlay_cache = false\n");
    r = run_program(program, {"--headless"}, dir, {{"PSX_OVERLAY_CACHE_INVENTORY", "1"}});
    EXPECT_EQ(r.err.find("overlay cache scan"), std::string::npos) << r.err;
}

// The tier folder the loader reads for this game.toml, relative to the cache root.
fs::path tier_folder(const fs::path &dir, const char *tier)
{
    const uint32_t hash = VelmorathV4::overlay_codegen_config_hash(VelmorathV4::load_game_config(dir / "game.toml"));
    overlay_loader_init((dir / "cache").c_str(), "SLUS-12345", hash);
    char path[1024];
    EXPECT_TRUE(overlay_loader_tier_dir(tier, path, sizeof path));
    overlay_loader_reset();
    return fs::relative(path, dir / "cache");
}

// The overlay program's results as it computes them: 420 frames of 4 calls of sum(n).
uint32_t expected_total()
{
    uint32_t total = 0;
    for (uint32_t i = 0; i < 420 * 4; ++i) {
        const uint32_t n = 100 + i % 200;
        total += n * (n + 1) / 2;
    }
    return total;
}

TEST(OverlayCacheStartup, AutocaptureAndTheBackgroundCompilerTurnTheRunningOverlayNative)
{
    const fs::path dir = apptest::scratch_dir() / "overlay_autocompile";
    fs::remove_all(dir);
    const fs::path program = apptest::install_program(VM_VELMORATH_EXE, dir);
    write_file(dir / "game.toml", apptest::game_toml_head("Overlay Game") + "[runtime]\noverlay_cache = true\n");
    // The toolchain folder beside the program: an interpreter, the compile script, the runtime headers.
    const std::string root = std::string(VM_TEST_SOURCE_DIR) + "/../..";
    const fs::path t = dir / "overlay_toolchain";
    fs::create_directories(t / "python");
    fs::create_symlink("/usr/bin/python3", t / "python" / "python3");
    fs::copy_file(root + "/tests/codeload/fixtures/compile_overlays.py", t / "compile_overlays.py");
    fs::create_directories(t / "include" / "codeload");
    fs::create_directories(t / "include" / "runtime" / "core");
    fs::copy_file(root + "/codeload/overlay_abi.h", t / "include" / "codeload" / "overlay_abi.h");
    fs::copy_file(root + "/runtime/core/psx_abi.h", t / "include" / "runtime" / "core" / "psx_abi.h");
    write_file(t / "compiler.txt", "/usr/bin/cc\n");
    // One job: the summing function the capture shows at 0x80100000 (32 bytes), as fixtures/shard.c's loop.
    write_file(t / "jobs.json", "{\"shards\": [{\"from_capture\": {\"entry\": \"0x80100000\", \"length\": 32}, "
                                "\"dir\": \"" + tier_folder(dir, "gcc").string() + "\", \"source\": \"" + root +
                                "/tests/codeload/fixtures/shard.c\", \"defines\": [\"SHARD_LOOP_FUNCS=L(80100000)\", "
                                "\"SHARD_LOOP_ICACHE\"]}]}\n");

    const std::string disc = std::string(VM_GUEST_DISC_DIR) + "/guest_disc_overlay_loop.cue";
    const apptest::RunResult r =
        run_program(program, {"--headless", "--disc", disc, "--bios", VM_BIOS_IMAGE}, dir,
                    {{"PSX_RUNTIME_PERF_DIAG", "1"}, {"PSX_RUNTIME_PERF_DIAG_MS", "250"}}, 300);
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    EXPECT_NE(r.out.find("velmorath: overlay autocompile enabled (gcc); cache=" + (dir / "cache").string()),
              std::string::npos)
        << r.out;
    // The guest's results are those of its own arithmetic, whichever calls ran natively.
    EXPECT_NE(r.err.find("tty: overlay: done calls=1680 wrong=0 total=" + std::to_string(expected_total())),
              std::string::npos)
        << r.out << r.err;
    // The loader's counters over the run: no native call at first, native calls once the shard was
    // published (the cadence lines give the increase of each quarter second).
    uint64_t native = 0, triggers = 0;
    int loads = 0, lines = 0;
    bool first_interpreted = false;
    const std::regex cadence(R"(overlay native=\+(\d+) interp=\+(\d+) .* loads=\+(\d+) .*capture triggers=\+(\d+))");
    for (const std::string &line : apptest::lines_of(r.out)) {
        std::smatch m;
        if (!std::regex_search(line, m, cadence))
            continue;
        if (lines++ == 0)
            first_interpreted = std::stoull(m[1]) == 0;
        native += std::stoull(m[1]);
        loads += std::stoi(m[3]);
        triggers += std::stoull(m[4]);
    }
    EXPECT_GE(triggers, 1u) << r.out;
    EXPECT_EQ(loads, 1) << r.out;
    EXPECT_GT(native, 100u) << r.out;
    EXPECT_LT(native, 1680u) << r.out;
    EXPECT_TRUE(first_interpreted) << r.out;
    // What the compiler was given and left: the capture beside the program, the shard in the cache.
    EXPECT_TRUE(fs::exists(dir / "overlay_captures.json"));
    EXPECT_TRUE(fs::is_directory(dir / "overlay_captures.json.d"));
    bool shard = false;
    for (const auto &e : fs::recursive_directory_iterator(dir / "cache"))
        shard = shard || e.path().extension() == ".dll";
    EXPECT_TRUE(shard);
}

} // namespace

// The overlay loader as start-up reaches it: with game.toml's [runtime] overlay_cache on, the worker
// starts the loader over the shard cache beside the executable, which indexes and preloads what it
// finds there (PSX_OVERLAY_CACHE_INVENTORY lists it); with the cache off nothing is looked at.
#include <gtest/gtest.h>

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

} // namespace

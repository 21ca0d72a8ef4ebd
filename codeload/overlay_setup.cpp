// overlay_setup: the worker times itself as the launch stage "overlay_worker". Built so far: the
// native overlay loader's start-up over the shard cache beside the executable and its native block
// list; the capture store and the background compiler are not built yet.
#include "codeload/overlay_setup.h"

#include <cstdio>

#include "codeload/overlay_loader.h"
#include "platform/host_paths.h"
#include "platform/launch_timing.h"

void overlay_setup_job(const OverlayWorkerSettings &settings)
{
    VelmorathV4::HostLaunchTimingScope scope(VelmorathV4::overlay_worker, nullptr, nullptr);
    const char *argv0 = settings.argv.empty() ? nullptr : settings.argv[0].c_str();
    const std::filesystem::path cache = exe_dir_from_argv(argv0) / "cache";
    overlay_loader_init(cache.c_str(), settings.game_id.c_str(), settings.codegen_config_hash);
    for (uint32_t address : settings.native_block)
        overlay_loader_native_block_add(address);
    if (!settings.native_block.empty())
        std::printf("velmorath: overlay native blocklist seeded with %zu entr%s\n", settings.native_block.size(),
                    settings.native_block.size() == 1 ? "y" : "ies");
    scope.record().ok = 1;
}

// launch_prep: each failure here is reported and the launch goes on without that feature.
#include "app/launch_prep.h"

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <thread>

#include "mods/game_options.h"
#include "mods/mod_session.h"
#include "platform/host_paths.h"
#include "platform/launch_timing.h"
#include "runtime/config/game_options.h"

namespace fs = std::filesystem;

void arm_game_options(const StartupContext &ctx)
{
    if (!ctx.has_config)
        return;
    try {
        const fs::path file = ctx.config_path.parent_path() / "game_options.toml";
        const VelmorathV4::GameOptions options = VelmorathV4::load_game_options(file);
        if (options.options.empty())
            return;
        std::vector<uint32_t> addresses, sizes, mins, maxs;
        std::vector<const char *> names;
        for (const VelmorathV4::GameOption &o : options.options) {
            addresses.push_back(o.addr);
            sizes.push_back(static_cast<uint32_t>(o.size));
            names.push_back(o.name.c_str());
            // Signed bounds travel as their 32-bit two's-complement words.
            mins.push_back(static_cast<uint32_t>(o.has_range ? static_cast<int32_t>(o.min) : INT32_MIN));
            maxs.push_back(static_cast<uint32_t>(o.has_range ? static_cast<int32_t>(o.max) : INT32_MAX));
        }
        const fs::path store = ctx.memcard_dir / ((ctx.game_id.empty() ? std::string("game") : ctx.game_id) + ".options");
        game_options_configure(store.c_str(), addresses.data(), sizes.data(), names.data(), mins.data(), maxs.data(),
                               static_cast<uint32_t>(addresses.size()));
        std::printf("velmorath: game options persistence armed (%d field(s)) -> %s\n",
                    static_cast<int>(addresses.size()), store.c_str());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "velmorath: game_options.toml ignored: %s\n", e.what());
    }
}

void init_mod_runtime(const StartupContext &ctx)
{
    const fs::path mods = exe_dir_from_argv(ctx.argv0) / "mods";
    std::string err;
    if (!VelmorathV4::mod_runtime_initialize(mods, ctx.game_id, ctx.entry_pc, ctx.exe_path, err))
        std::fprintf(stderr, "velmorath: mods unavailable: %s\n", err.c_str());
}

void run_overlay_worker(const StartupContext &ctx)
{
    if (!ctx.overlay_cache)
        return;
    std::exception_ptr error;
    const OverlayWorkerSettings settings = ctx.overlay;
    // A thread that cannot be created throws std::system_error, which ends the launch.
    std::thread worker([&settings, &error]() {
        try {
            overlay_setup_job(settings);
        } catch (...) {
            error = std::current_exception();
        }
    });
    if (!worker.joinable())
        return;
    VelmorathV4::HostLaunchTimingScope scope(VelmorathV4::overlay_join, nullptr, nullptr);
    worker.join();
    if (!error) {
        scope.record().ok = 1;
        return;
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "velmorath: overlay cache init failed: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "velmorath: overlay cache init failed: %s\n", "unknown exception");
    }
}

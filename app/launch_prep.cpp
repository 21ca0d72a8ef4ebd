// launch_prep: each failure here is reported and the launch goes on without that feature.
#include "app/launch_prep.h"

#include <climits>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <thread>

#include "debug/debug_server.h"
#include "mods/game_options.h"
#include "mods/mod_session.h"
#include "platform/host_paths.h"
#include "platform/launch_timing.h"
#include "runtime/config/game_options.h"
#include "runtime/core/interp_sites.h"

namespace fs = std::filesystem;

// A bound of game_options.toml beyond 32 bits keeps its meaning: nothing a field holds lies past it.
static int32_t clamp_bound(int64_t v)
{
    // For example 5000000000 becomes 2147483647 and -5000000000 becomes -2147483648; a value
    // within 32 bits passes unchanged.
    return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : int32_t(v);
}

void arm_game_options(const StartupContext &ctx)
{
    std::string err;
    // The command answers with or without declared fields; a second launch finds it registered.
    debug_server_register_family(game_options_debug_family(), err);
    // Without a game configuration the debug command stays registered, but no field is armed and
    // no store file is named.
    if (!ctx.has_config)
        return;
    try {
        const fs::path file = ctx.config_path.parent_path() / "game_options.toml";
        const VelmorathV4::GameOptions options = VelmorathV4::load_game_options(file);
        if (options.options.empty())
            return;
        // Index i of addresses, sizes, names, mins and maxs describes one field, so each pass of
        // the loop must push to all five. init_pcs stands apart and may be shorter.
        std::vector<uint32_t> addresses, init_pcs;
        std::vector<uint8_t> sizes;
        std::vector<int32_t> mins, maxs;
        // These pointers borrow the strings inside options, which therefore has to stay alive and
        // unchanged while names is in use.
        std::vector<const char *> names;
        for (const VelmorathV4::GameOption &o : options.options) {
            addresses.push_back(o.addr);
            sizes.push_back(static_cast<uint8_t>(o.size));
            names.push_back(o.name.c_str());
            // A field without a declared range gets the full 32-bit range, so its bounds exclude
            // no value.
            mins.push_back(o.has_range ? clamp_bound(o.min) : INT32_MIN);
            maxs.push_back(o.has_range ? clamp_bound(o.max) : INT32_MAX);
            // A zero pc means the field declares no initial store, so the interpreter gets no site
            // for it.
            if (o.init_store_pc != 0)
                init_pcs.push_back(o.init_store_pc);
        }
        // A game id of "ABC" gives "ABC.options"; an empty one gives "game.options", which all
        // games without an id share in the same folder.
        const fs::path store = ctx.memcard_dir / ((ctx.game_id.empty() ? std::string("game") : ctx.game_id) + ".options");
        // This comes before the interpreter's sites are set: when the path is refused, the return
        // leaves them untouched.
        if (!game_options_configure(store.c_str(), addresses.data(), sizes.data(), names.data(), mins.data(),
                                    maxs.data(), static_cast<int>(addresses.size()))) {
            std::fprintf(stderr, "velmorath: game options not kept: %s: the path is longer than 1023 bytes\n",
                         store.c_str());
            return;
        }
        // No translated code stores the options here: the interpreter asks at the declared stores.
        psx_interp_set_option_store_sites(init_pcs.data(), static_cast<int32_t>(init_pcs.size()),
                                          psx_game_option_store);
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
    // Declared before the thread because the worker writes it by reference; it is read only after
    // the join, so it needs no lock.
    std::exception_ptr error;
    const OverlayWorkerSettings settings = ctx.overlay;
    // A thread that cannot be created throws std::system_error, which ends the launch.
    std::thread worker([&settings, &error]() {
        // An exception that leaves a thread's function ends the process through std::terminate, so
        // it is carried to the main thread instead.
        try {
            overlay_setup_job(settings);
        } catch (...) {
            error = std::current_exception();
        }
    });
    if (!worker.joinable())
        return;
    // Opened once the worker has been started, so the stage covers the wait for it and not the
    // thread's creation.
    VelmorathV4::HostLaunchTimingScope scope(VelmorathV4::overlay_join, nullptr, nullptr);
    worker.join();
    if (!error) {
        scope.record().ok = 1;
        return;
    }
    // Rethrowing is how the stored exception's type and text are recovered; both handlers end
    // here, so the launch continues.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "velmorath: overlay cache init failed: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "velmorath: overlay cache init failed: %s\n", "unknown exception");
    }
}

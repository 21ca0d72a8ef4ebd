// boot_placeholder: stands in for the boot half until it is built. The commit does what the launch
// needs of it (the mod commit and the command line's final say); the boot ends the run with a
// failure status, because no guest ran and a launcher must not read that as a completed run.
#include "app/boot.h"

#include <cstdio>

#include "app/settings_layers.h"
#include "host/host_video.h"
#include "host/video_files.h"
#include "mods/mod_session.h"
#include "platform/launch_timing.h"
#include "xlate/text_xlate.h"

bool startup_commit_session(StartupContext &ctx)
{
    HostVideoState &hv = host_video_state();
    {
        VelmorathV4::HostLaunchTimingScope scope(VelmorathV4::runtime_commit, nullptr, nullptr);
        std::string err;
        if (!VelmorathV4::mod_runtime_commit(ctx.disc, err, true)) {
            std::fprintf(stderr, "velmorath: cannot launch with selected mods: %s\n", err.c_str());
            return false;
        }
        scope.record().ok = 1;
    }
    text_xlate_set_language(ctx.language.c_str());
    if (ctx.cli.debug_port >= 0)
        ctx.debug_port = ctx.cli.debug_port;
    if (ctx.cli.renderer >= 0)
        hv.video_renderer = ctx.cli.renderer;
    if (ctx.cli.has_window_title)
        ctx.window_title = ctx.cli.window_title;
    apply_memcard_dir_option(ctx, false);
    return true;
}

int startup_boot(StartupContext &ctx)
{
    std::printf("velmorath: disc %s, BIOS %s\n", ctx.disc.empty() ? "(none)" : ctx.disc.c_str(), ctx.bios.c_str());
    std::fprintf(stderr, "velmorath: the guest boot is not built yet in this runtime; exiting after the BIOS choice.\n");
    std::fflush(stdout);
    std::fflush(stderr);
    return 1;
}

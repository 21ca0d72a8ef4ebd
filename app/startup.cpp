// startup: the first half of SDL_main, in its fixed order. Later steps read what earlier ones
// wrote, and several values are written more than once, the later writer winning: game.toml,
// settings.toml, video.ini, the environment, and last the command line.
#include "app/startup.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "app/bios_choice.h"
#include "app/boot.h"
#include "app/command_line.h"
#include "app/config_handoff.h"
#include "app/disc_choice.h"
#include "app/env_switches.h"
#include "app/game_config_step.h"
#include "app/launch_notices.h"
#include "app/launch_prep.h"
#include "app/settings_layers.h"
#include "app/startup_context.h"
#include "app/startup_state.h"
#include "debug/crash_trace.h"
#include "platform/host_paths.h"
#include "host/host_hooks.h"
#include "mods/mod_session.h"
#include "snapshots/netplay.h"

#include "build_identity.h"

// A host pause is refused while netplay runs (never in this build).
static int host_pause_refuse_netplay(const char *)
{
    return psx_netplay_active();
}

// Command line, run mode, game configuration and its hand-off. -1 to go on, else the exit code:
// 2 for a command line that cannot be used, 1 after the configuration could not be loaded.
static int read_configuration(StartupContext &ctx)
{
    psx_netplay_config_defaults(&ctx.netplay);
    psx_netplay_apply_env(&ctx.netplay);
    // Rollback needs the mod runtime's support; without it netplay would be delay-based.
    if (!psx_mod_netplay_rollback_supported())
        ctx.netplay.mode = 0;

    parse_command_line(ctx.argc, ctx.argv, ctx.cli, ctx.netplay);
    ctx.bios_path = ctx.cli.bios_path;
    ctx.bios_given = ctx.cli.bios_given;
    if (ctx.cli.headless)
        g_headless = 1;
    if (ctx.cli.headless_opengl)
        g_headless_opengl = 1;
    if (ctx.cli.hidden_window)
        g_hidden_window = 1;
    if (env_flag("PSX_HEADLESS"))
        g_headless = 1;
    if (env_flag("PSX_HIDDEN_WINDOW"))
        g_hidden_window = 1;
    // Refused before anything is read or written: a mistyped option must not start another run.
    if (!ctx.cli.problems.empty()) {
        std::string text;
        for (const std::string &p : ctx.cli.problems)
            text += p + "\n";
        launcher_failure("Command Line Not Understood", text + "\n" + command_line_usage(), 2);
        return 2;
    }
    // A window start that no display would show ends before the first start's settings are decided
    // (they would be decided for a display that is not there) and before anything is written.
    if (!startup_display_reachable())
        return 1;

    locate_game_config(ctx);
    if (ctx.has_config) {
        try {
            const VelmorathV4::GameConfig cfg = load_game_config_and_decide(ctx);
            hand_off_game_config(ctx, cfg);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "velmorath: failed to load --game %s: %s\n", ctx.config_path.c_str(), e.what());
            launcher_failure_box("Game Description Not Loaded",
                                 "The game description could not be loaded:\n" + ctx.config_path.string() + "\n\n" +
                                     e.what() + "\n\nThe game does not start without it.",
                                 1);
            return 1;
        }
    } else {
        hand_off_without_config(ctx);
    }
    if (!ctx.game_name.empty())
        startup_set_picker_game_name(ctx.game_name);
    return -1;
}

// The first half of start-up; -1 to go on to the boot half, else the exit code.
static int run_first_half(StartupContext &ctx)
{
    if (const int code = read_configuration(ctx); code >= 0)
        return code;
    apply_player_settings(ctx);
    if (!apply_memcard_dir_option(ctx, true))
        return 1;
    arm_game_options(ctx);
    init_mod_runtime(ctx);
    run_overlay_worker(ctx);

    ctx.disc = choose_boot_disc(ctx.boot_disc_path, ctx.cli.has_disc, ctx.cli.disc_path, ctx.has_config, ctx.roster,
                                ctx.has_disc_selected, ctx.boot_disc_index, ctx.game_id, ctx.argv0);
    // A disc named on the command line that cannot be used ends the run too: booting an empty
    // drive instead is not what was asked for.
    if ((ctx.has_config || ctx.cli.has_disc) && ctx.disc.empty()) {
        std::fprintf(stderr, "velmorath: no disc image selected; exiting.\n");
        return 1;
    }
    if (!startup_commit_session(ctx))
        return 1;
    ctx.bios = choose_bios_for_launch(ctx.bios_given, ctx.bios_path, ctx.argv0);
    if (ctx.bios.empty())
        return 1;
    return -1;
}

extern "C" int SDL_main(int argc, char *argv[])
{
    // A launch notice's box process: nothing of a run, not even its first lines.
    if (launcher_notice_box_requested(argc, argv))
        return launcher_notice_box_main(argc, argv);
    g_main_argc = argc;
    g_main_argv = argv;
    std::setvbuf(stdout, nullptr, _IOLBF, 512);
    std::setvbuf(stderr, nullptr, _IOLBF, 512);
    // For developers only: a player's standard error starts with what concerns the player. The
    // identity is in the run report too.
    if (env_flag("PSX_VERBOSE")) {
        std::fprintf(stderr, "velmorath: main() entered\n");
        std::fprintf(stderr, "velmorath: execution=%s identity=%s\n", "ENHANCED", VELMORATH_BUILD_IDENTITY);
        std::fflush(stderr);
    }

    psx_host_pause_set_refuse_probe(host_pause_refuse_netplay);
    if (help_requested(argc, argv)) {
        std::fputs(command_line_usage().c_str(), stdout);
        std::fflush(stdout);
        return 0;
    }
    if (audit_mode_requested(argc, argv))
        return run_mod_plugin_audit(argc, argv);
    // The report, the heartbeat and the freeze dumps go beside the executable with the run's other
    // files, never into whatever folder the run was started from.
    psx_crash_trace_set_build(VELMORATH_BUILD_IDENTITY);
    psx_crash_trace_set_folder(exe_dir_from_argv(argc > 0 ? argv[0] : nullptr).c_str());
    psx_crash_trace_install_handlers();

    StartupContext ctx;
    ctx.argc = argc;
    ctx.argv = argv;
    ctx.argv0 = argc > 0 ? argv[0] : nullptr;
    int code;
    try {
        code = run_first_half(ctx);
    } catch (const std::filesystem::filesystem_error &e) {
        // A folder that cannot be read (or a path the host refuses) is the player's to fix, not a crash.
        launcher_failure("Launch Problem", e.what(), 1);
        return 1;
    }
    if (code >= 0) {
        std::fflush(stdout);
        std::fflush(stderr);
        return code;
    }
    return startup_boot(ctx);
}

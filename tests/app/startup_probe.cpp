// startup_probe: a test program that runs the configuration half of start-up (the same steps and
// order as SDL_main) on its own command line and prints the values it settled as "key=value"
// lines, so process-level tests can check the layering of game.toml, settings.toml, video.ini,
// the environment and the command line. VM_PROBE_MODE picks how far it goes: "settings" (default),
// "disc" (then the disc step), "bios" (then the BIOS step over the backends VM_PROBE_BIOS lists
// as "bundled:<image file>" or "selectable:<image file>", comma-separated), "overlay" (then the
// gcc tier folder of the shard cache that start-up's loader reads for this game, relative to the
// cache root), "menu_resolution" (then an in-game menu's change of the internal resolution:
// VM_PROBE_MENU "host" applies the line count VM_PROBE_LINES as the menu host serves a provider's
// record, "shortcut" confirms the shortcut menu's upscaling row once).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "app/bios_choice.h"
#include "app/command_line.h"
#include "app/config_handoff.h"
#include "app/disc_choice.h"
#include "app/env_switches.h"
#include "app/game_config_step.h"
#include "app/settings_layers.h"
#include "app/startup_context.h"
#include "app/startup_state.h"
#include "codeload/overlay_loader.h"
#include "host/host_video.h"
#include "host/video_files.h"
#include "runtime/core/bios_backend.h"
#include "runtime/core/checksum.h"
#include "runtime/core/cycle_scale.h"
#include "runtime/core/idle_skip.h"
#include "ui/shortcut_menu_model.h"
#include "ui/shortcut_pages.h"

namespace {

// Backends made from image files: the record carries the file's size and CRC-32.
struct ProbeBackend {
    std::string name;
    PsxBiosImage image;
    PsxBiosBackend backend;
};

void register_backends(const char *spec)
{
    static std::vector<ProbeBackend> backends;
    std::stringstream list(spec ? spec : "");
    std::string item;
    backends.reserve(8); // records are pointed at; they must not move
    while (std::getline(list, item, ',') && backends.size() < 8) {
        const size_t colon = item.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string kind = item.substr(0, colon);
        std::ifstream in(item.substr(colon + 1), std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ProbeBackend &b = backends.emplace_back();
        b.name = kind == "bundled" ? "OPENBIOS" : "TESTBIOS" + std::to_string(backends.size());
        b.image = PsxBiosImage{};
        b.image.size = static_cast<uint32_t>(bytes.size());
        b.image.crc32 = crc32_compute(bytes.data(), bytes.size());
        b.image.image_id = b.name.c_str();
        b.image.bundled = kind == "bundled" ? 1 : 0;
        b.backend = PsxBiosBackend{};
        b.backend.image = &b.image;
        psx_bios_register(&b.backend);
    }
}

void print_settings(const StartupContext &ctx)
{
    HostVideoState &hv = host_video_state();
    std::printf("config=%s\n", ctx.has_config ? ctx.config_path.c_str() : "");
    std::printf("fullscreen=%d\n", hv.fullscreen);
    std::printf("internal_res=%d\n", hv.video_internal_res);
    std::printf("scale=%d\n", hv.video_scale);
    std::printf("ss_milli=%d\n", hv.video_ss_milli);
    std::printf("aspect=%d:%d\n", hv.video_aspect_num, hv.video_aspect_den);
    std::printf("texfilter=%d\n", hv.video_texfilter);
    std::printf("fmv_filter=%d\n", hv.video_fmv_filter);
    std::printf("scanlines=%d\n", hv.video_scanlines);
    std::printf("dynres=%d\n", hv.video_dynres);
    std::printf("renderer=%d\n", hv.video_renderer);
    std::printf("vsync=%d\n", hv.video_vsync);
    std::printf("low_latency_input=%d\n", hv.low_latency_input);
    std::printf("frame_interpolation=%d\n", hv.frame_interpolation);
    std::printf("frame_interpolation_fps=%d\n", hv.frame_interpolation_fps);
    std::printf("smooth_60fps=%d\n", hv.smooth_60fps);
    std::printf("auto_skip_fmv=%d\n", hv.auto_skip_fmv);
    std::printf("fov_scale=%g\n", hv.fov_scale);
    std::printf("bloom=%g\n", static_cast<double>(hv.video_bloom));
    std::printf("video_mode=%d\n", hv.video_mode);
    std::printf("idle_skip=%d\n", g_idle_skip_enabled);
    std::printf("cycle_scale=%u\n", psx_guest_cycle_scale_config());
    std::printf("hotkey_rewind=%d\n", g_hotkey_pad_rewind);
    std::printf("hotkey_fast_forward=%d\n", g_hotkey_pad_fast_forward);
    std::printf("hotkey_fast_forward_toggle=%d\n", g_hotkey_pad_fast_forward_toggle);
    std::printf("pad_mode=%d,%d\n", ctx.pad_mode[0], ctx.pad_mode[1]);
    std::printf("bios_path=%s\n", ctx.bios_path.c_str());
    std::printf("bios_given=%d\n", ctx.bios_given ? 1 : 0);
    std::printf("boot_disc_path=%s\n", ctx.boot_disc_path.c_str());
    std::printf("boot_disc_index=%d\n", ctx.boot_disc_index);
    std::printf("roster_size=%zu\n", ctx.roster.size());
    std::printf("memcard_dir=%s\n", ctx.memcard_dir.c_str());
    std::printf("debug_port=%d\n", ctx.debug_port);
    std::printf("window_title=%s\n", ctx.window_title.c_str());
    std::printf("picker=%s\n", startup_picker_game_name().c_str());
}

} // namespace

int main(int argc, char **argv)
{
    const char *mode_text = std::getenv("VM_PROBE_MODE");
    const std::string mode = mode_text ? mode_text : "settings";
    StartupContext ctx;
    ctx.argc = argc;
    ctx.argv = argv;
    ctx.argv0 = argv[0];
    parse_command_line(argc, argv, ctx.cli, ctx.netplay);
    ctx.bios_path = ctx.cli.bios_path;
    ctx.bios_given = ctx.cli.bios_given;
    g_headless = (ctx.cli.headless || env_flag("PSX_HEADLESS")) ? 1 : 0;
    g_hidden_window = (ctx.cli.hidden_window || env_flag("PSX_HIDDEN_WINDOW")) ? 1 : 0;
    locate_game_config(ctx);
    if (ctx.has_config) {
        try {
            hand_off_game_config(ctx, load_game_config_and_decide(ctx));
        } catch (const std::exception &e) {
            std::printf("failed=%s\n", e.what());
            return 1;
        }
    } else {
        hand_off_without_config(ctx);
    }
    if (!ctx.game_name.empty())
        startup_set_picker_game_name(ctx.game_name);
    apply_player_settings(ctx);
    if (!apply_memcard_dir_option(ctx, true))
        return 1;
    print_settings(ctx);
    if (mode == "disc") {
        const std::filesystem::path disc =
            choose_boot_disc(ctx.boot_disc_path, ctx.cli.has_disc, ctx.cli.disc_path, ctx.has_config, ctx.roster,
                             ctx.has_disc_selected, ctx.boot_disc_index, ctx.game_id, ctx.argv0);
        std::printf("disc=%s\n", disc.c_str());
    } else if (mode == "bios") {
        register_backends(std::getenv("VM_PROBE_BIOS"));
        const std::filesystem::path bios = choose_bios_for_launch(ctx.bios_given, ctx.bios_path, ctx.argv0);
        std::printf("bios=%s\n", bios.c_str());
        std::printf("active=%s\n", psx_bios_active && psx_bios_image.image_id ? psx_bios_image.image_id : "");
    } else if (mode == "menu_resolution") {
        const char *lines_text = std::getenv("VM_PROBE_LINES");
        const char *menu = std::getenv("VM_PROBE_MENU");
        const int lines = lines_text ? std::atoi(lines_text) : 0;
        if (menu && std::strcmp(menu, "shortcut") == 0) {
            shortcut_show_page(4);
            for (int i = 0; i < psx_shortcut_menu_count() && psx_shortcut_menu_action() != 29; ++i)
                psx_shortcut_menu_move(1);
            shortcut_menu_activate();
        } else {
            PsxHostVideoSettings want;
            psx_video_current(&want);
            want.internal_res = lines;
            std::printf("restart_bits=%d\n", psx_video_apply_live(&want));
        }
    } else if (mode == "menu_live") {
        // One value of the live record, as an outside in-game menu applies it through the menu host.
        const char *key = std::getenv("VM_PROBE_KEY");
        const char *value_text = std::getenv("VM_PROBE_VALUE");
        const int value = value_text ? std::atoi(value_text) : 0;
        PsxHostVideoSettings want;
        psx_video_current(&want);
        const std::string k = key ? key : "";
        if (k == "texture_filter")
            want.texture_filter = value;
        else if (k == "fmv_filter")
            want.fmv_filter = value;
        else if (k == "scanlines")
            want.scanlines = value;
        else if (k == "dynamic_resolution")
            want.dynamic_resolution = value;
        std::printf("restart_bits=%d\n", psx_video_apply_live(&want));
    } else if (mode == "overlay" && ctx.overlay_cache) {
        // A cache root "cache" in the working folder, as a program installed there has it.
        overlay_loader_init("cache", ctx.overlay.game_id.c_str(), ctx.overlay.codegen_config_hash);
        char tier[1024];
        if (overlay_loader_tier_dir("gcc", tier, sizeof tier))
            std::printf("overlay_tier_gcc=%s\n", tier + std::strlen("cache/"));
        overlay_loader_reset();
    }
    std::fflush(stdout);
    return 0;
}

// settings_layers: each settings.toml value applies only when the player set it; video.ini then
// replaces the display values it holds, and the environment wins over both for this run.
#include "app/settings_layers.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include "app/env_switches.h"
#include "app/game_config_step.h"
#include "app/launch_notices.h"
#include "app/runtime_paths.h"
#include "app/startup_state.h"
#include "devices/cdrom/disc_roster.h"
#include "host/host_video.h"
#include "host/host_video_quality.h"
#include "host/video_files.h"
#include "input/input_setup.h"
#include "platform/host_paths.h"
#include "runtime/config/quality_engine.h"
#include "runtime/config/user_settings.h"

namespace fs = std::filesystem;
using VelmorathV4::UserSettings;

// Lays the player's choices over the values already held in StartupContext, the host video state
// and the audio, rewind and hotkey globals. apply_player_settings drives the passes in a fixed
// order: settings.toml is loaded and its display part applied, then load_video_config runs, then
// come the remaining settings, the mod-owned clamps and the environment, so a later pass
// overwrites an earlier one in the same field. A settings value is copied only when its has_ flag
// is set; an absent key keeps what was there. apply_memcard_dir_option runs afterwards because it
// replaces the card folder and card files the settings may have chosen.
bool hotkey_pad_code_valid(int code)
{
    // Exactly 1000 is refused because it would carry an empty button mask. The default 1272 passes
    // as 1000 + 272, while 27, 99, 112 and negative codes fail.
    return code == 0 || (code >= 1 && code <= 26) || (code >= 100 && code <= 111) || code > 1000;
}

// Earlier broken files are the player's too: each is kept under the first free name of
// "<name>.bad", "<name>.bad.1" ... "<name>.bad.9". With all of them taken the broken file stays
// where it is (nothing saves over a file that does not parse).
static constexpr int kMaxBrokenSettingsKept = 10;

// Renames from to to unless something is called to already (the test and the rename are one step
// where the file system allows it). False with errno set.
static bool rename_no_replace(const fs::path &from, const fs::path &to)
{
    // RENAME_NOREPLACE makes the kernel fail with EEXIST when the target name is taken, so a file
    // kept earlier cannot be overwritten.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // EINVAL is what a file system without support for the flag gives, ENOSYS a kernel without the
    // call; only these two go on to the fallback. Other errors return with errno intact, because
    // the caller reads it to decide whether another name is worth trying.
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // link also fails with EEXIST on a taken name, so the fallback keeps the no-overwrite rule.
    // The file has both names until the unlink drops the old one.
    if (::link(from.c_str(), to.c_str()) != 0)
        return false;
    ::unlink(from.c_str());
    return true;
}

// Tells the player where the unparsable file ended up. kept stays empty when no rename succeeded,
// and that selects the "left at" wording.
static void set_aside_broken_settings(const fs::path &path)
{
    fs::path kept;
    for (int i = 0; i < kMaxBrokenSettingsKept; ++i) {
        const fs::path bad = fs::path(path.native() + ".bad" + (i == 0 ? std::string() : "." + std::to_string(i)));
        if (rename_no_replace(path, bad)) {
            kept = bad;
            break;
        }
        // Only a taken name justifies the next candidate. Another failure, such as a read-only
        // folder, would hit the other names too, so the loop stops and the file stays in place.
        if (errno != EEXIST && errno != ENOTEMPTY)
            break;
    }
    std::string message = "settings.toml has a TOML syntax error, so ALL settings in it were ignored this run "
                          "(renderer, BIOS/disc paths, everything).\n\n";
    message += kept.empty() ? "The broken file was left at:\n" + path.string()
                            : "The broken file was preserved as:\n" + kept.string();
    message += "\n\nFix the syntax error and restore the file, or set your options again from the launcher (a fresh "
               "settings.toml will be written).";
    launcher_warning("Settings file ignored", message);
}

// Runs before load_video_config, so that call can replace display values stored here. Fields
// without a has_ flag set keep their earlier value.
static void apply_video_settings(StartupContext &ctx, const UserSettings &s)
{
    HostVideoState &hv = host_video_state();
    if (s.has_renderer) {
        // Renderer 2 is Vulkan and needs the game's offer_vulkan; without it the choice falls back
        // to 1, OpenGL.
        if (s.renderer == 2 && !ctx.offer_vulkan) {
            hv.video_renderer = 1;
            std::printf("velmorath: settings requested Vulkan, but this game does not offer Vulkan in the launcher; "
                        "using OpenGL.\n");
        } else {
            hv.video_renderer = s.renderer;
        }
    }
    // The internal resolution is video.ini's: load_video_config sets it after these in every start
    // (settings.toml's internal_resolution says the same, written beside it).
    if (s.has_supersampling)
        hv.video_scale = s.supersampling;
    if (s.has_dynamic_resolution)
        hv.video_dynres = s.dynamic_resolution ? 1 : 0;
    if (s.has_dynamic_resolution_min)
        hv.video_dynres_min = s.dynamic_resolution_min;
    if (s.has_window_width)
        hv.video_win_w = s.window_width;
    if (s.has_antialiasing)
        hv.video_aa = s.antialiasing ? 1 : 0;
    if (s.has_texture_filtering)
        hv.video_texfilter = s.texture_filtering;
    if (s.has_fmv_filter)
        hv.video_fmv_filter = s.fmv_filter;
    if (s.has_geometry_correction)
        hv.video_geometry_correction = s.geometry_correction ? 1 : 0;
    if (s.has_perspective_texturing)
        hv.video_perspective_texturing = s.perspective_texturing ? 1 : 0;
    if (s.has_crt_filter)
        hv.video_screen = s.crt_filter;
    if (s.has_scanlines)
        hv.video_scanlines = s.scanlines ? 1 : 0;
    if (s.has_scanline_strength)
        hv.video_scanline_strength = static_cast<float>(s.scanline_strength);

    if (s.has_fov_scale) {
        // TOML can express inf and nan, hence the finiteness test beside the range. A refused
        // value leaves the scale already in hv untouched.
        if (std::isfinite(s.fov_scale) && s.fov_scale > 0.0 && s.fov_scale <= 8.0)
            hv.fov_scale = s.fov_scale;
        else
            std::fprintf(stderr, "velmorath: settings.toml [video] fov_scale %g ignored (must be > 0 and <= 8)\n",
                         s.fov_scale);
    }
    // Read after the settings value so that the variable wins. A refused variable leaves the scale
    // from the layers before it.
    if (const char *v = std::getenv("PSX_GTE_FOV_SCALE")) {
        char *end = nullptr;
        errno = 0;
        const double d = std::strtod(v, &end);
        // strtod stops at the first character it cannot use. Skipping white space there lets "1.5
        // " count as 1.5, while "1.5x" still stops at the x and is refused.
        while (end && (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r' || *end == '\v' || *end == '\f'))
            ++end;
        // errno was cleared first because strtod sets it only on a range error. A nan fails d >
        // 0.0 and an infinity fails the upper bound.
        if (end != v && end && *end == '\0' && errno != ERANGE && d > 0.0 && d <= 8.0)
            hv.fov_scale = d;
        else
            std::fprintf(stderr, "velmorath: PSX_GTE_FOV_SCALE=\"%s\" ignored (must be a number > 0 and <= 8)\n", v);
    }

    if (s.has_auto_skip_fmv)
        hv.auto_skip_fmv = s.auto_skip_fmv ? 1 : 0;
    // Only prints: the value is not copied to turbo_loads_enabled, so the key has no effect on the
    // run.
    if (s.has_turbo_loads && s.turbo_loads)
        std::printf("velmorath: settings.toml [video] turbo_loads = true is DEPRECATED and ignored; enable the \"Fast "
                    "Loading (host pacing)\" mod instead. The stale key is dropped on the next settings save.\n");
    if (s.has_fast_boot)
        ctx.fast_boot = s.fast_boot;
    if (s.has_bios_hle)
        ctx.bios_hle = s.bios_hle;
    if (s.has_fullscreen)
        hv.fullscreen = s.fullscreen;
    // One flag covers both numbers, so the ratio never mixes terms from two sources.
    // clamp_mod_owned later turns a ratio other than 4:3 back.
    if (s.has_aspect_ratio) {
        hv.video_aspect_num = s.aspect_num;
        hv.video_aspect_den = s.aspect_den;
    }
}

// Runs after load_video_config, so the hv fields written here replace whatever that call left in
// them. The clamps and the environment still follow.
static void apply_remaining_settings(StartupContext &ctx, const UserSettings &s)
{
    HostVideoState &hv = host_video_state();
    if (s.has_frequency)
        g_audio_freq = s.frequency;
    if (s.has_spu_hq)
        g_audio_spu_hq = s.spu_hq ? 1 : 0;
    if (s.has_rewind)
        g_rewind_enabled = s.rewind ? 1 : 0;
    if (s.has_rewind_depth)
        g_rewind_depth = s.rewind_depth;
    if (s.has_rewind_interval)
        g_rewind_interval = s.rewind_interval;

    // An invalid code stores that hotkey's default, never a half-understood binding.
    if (s.has_rewind_pad)
        g_hotkey_pad_rewind = hotkey_pad_code_valid(s.rewind_pad) ? s.rewind_pad : 1272;
    if (s.has_save_state_menu_pad)
        g_hotkey_pad_save_state_menu = hotkey_pad_code_valid(s.save_state_menu_pad) ? s.save_state_menu_pad : 2040;
    if (s.has_fast_forward_pad)
        g_hotkey_pad_fast_forward = hotkey_pad_code_valid(s.fast_forward_pad) ? s.fast_forward_pad : 1528;
    if (s.has_fast_forward_toggle_pad)
        g_hotkey_pad_fast_forward_toggle =
            hotkey_pad_code_valid(s.fast_forward_toggle_pad) ? s.fast_forward_toggle_pad : 0;

    // A BIOS from the command line has already set bios_given and wins. Setting the flag here
    // makes choose_bios_for_launch receive the settings path as a given one too.
    if (s.has_bios_path && !s.bios_path.empty() && !ctx.bios_given) {
        ctx.bios_path = anchor_on_exe_dir(ctx.argv0, s.bios_path).string();
        ctx.bios_given = true;
    }
    // An empty disc_path in the settings clears the configured boot disc, whereas an absent key
    // keeps it.
    if (!ctx.cli.has_disc && s.has_disc_path)
        ctx.boot_disc_path = s.disc_path.empty() ? fs::path()
                             : normalize_disc_path_for_launch(
                                   VelmorathV4::host_resolve(exe_dir_from_argv(ctx.argv0), s.disc_path));
    ctx.boot_disc_index = 1;
    if (!ctx.roster.empty() && s.has_disc_selected) {
        ctx.has_disc_selected = true;
        // The number is 1-based and is pulled into the roster: with two discs, 5 becomes 2 and 0
        // becomes 1. The roster must not be empty, or the upper bound would fall below the lower
        // one.
        ctx.boot_disc_index = std::clamp(s.disc_selected, 1, static_cast<int>(ctx.roster.size()));
    } else if (!ctx.cli.has_disc && ctx.roster.size() >= 2) {
        // Without an explicit selection the number follows the boot disc's place in the roster.
        // The result is 0-based, so a match at 1 gives disc 2; a negative result leaves disc 1.
        const int found = roster_index_for_disc(ctx.roster, ctx.boot_disc_path);
        if (found >= 0)
            ctx.boot_disc_index = found + 1;
    }

    // An empty path stays empty through anchor_on_exe_dir, which lets apply_memcard_dir_option
    // fall back to the executable's folder.
    if (s.has_memcard_dir)
        ctx.memcard_dir = anchor_on_exe_dir(ctx.argv0, s.memcard_dir);
    if (s.has_memcard_card1)
        ctx.card_path[0] = anchor_on_exe_dir(ctx.argv0, s.memcard_card1);
    if (s.has_memcard_card2)
        ctx.card_path[1] = anchor_on_exe_dir(ctx.argv0, s.memcard_card2);
    if (s.has_memcard_enable1)
        ctx.card_enabled[0] = s.memcard_enable1;
    if (s.has_memcard_enable2)
        ctx.card_enabled[1] = s.memcard_enable2;

    if (s.has_jogcon_force_feedback)
        psx_jogcon_ffb_set_player_enabled(s.jogcon_force_feedback ? 1 : 0);
    if (s.has_multitap_analog)
        sio_set_multitap_analog(s.multitap_analog ? 1 : 0);
    for (int p = 0; p < 2; ++p) {
        if (s.has_pad_device[p])
            ctx.pad_device[p] = s.pad_device[p];
        if (s.has_pad_mode[p])
            ctx.pad_mode[p] = s.pad_mode[p];
        if (s.has_pad_deadzone[p])
            ctx.player_deadzone[p] = s.pad_deadzone[p];
    }
    if (s.has_deadzone) {
        ctx.deadzone = s.deadzone;
        // Stays -1 unless the player set a deadzone, which keeps a chosen value distinct from the
        // default even when the two are equal.
        ctx.deadzone_explicit = s.deadzone;
    }
    if (s.has_language)
        ctx.language = s.language;

    // Comes from the game's player count, not from settings.toml: 4 players give 2 pads and 0
    // gives 1.
    g_offline_pad_count = std::clamp(ctx.players, 1, 2);
    if (s.has_low_latency_input)
        hv.low_latency_input = s.low_latency_input ? 1 : 0;
    if (s.has_render_thread)
        hv.render_thread = s.render_thread ? 1 : 0;
    if (s.has_present_thread)
        hv.present_thread = s.present_thread ? 1 : 0;
    if (s.has_frame_generation)
        hv.frame_generation = s.frame_generation ? 1 : 0;
    if (s.has_vsync)
        hv.video_vsync = s.vsync;
    if (s.has_frame_interpolation)
        hv.frame_interpolation = s.frame_interpolation ? 1 : 0;
    if (s.has_frame_interpolation_fps)
        hv.frame_interpolation_fps = s.frame_interpolation_fps;
}

// Features this runtime leaves to mods: a legacy value from the files is cleared with a line.
static void clamp_mod_owned()
{
    HostVideoState &hv = host_video_state();
    if (hv.auto_skip_fmv) {
        std::printf("velmorath: Skip FMVs is mod-owned on PSX; ignoring the legacy Settings value\n");
        hv.auto_skip_fmv = 0;
    }
    if (hv.turbo_loads_enabled) {
        std::printf("velmorath: Turbo loads is mod-owned on PSX; ignoring the legacy value\n");
        hv.turbo_loads_enabled = 0;
    }
    if (hv.frame_interpolation || hv.frame_interpolation_fps) {
        std::printf("velmorath: Frame interpolation is mod-owned for this title; ignoring the legacy Settings value\n");
        hv.frame_interpolation = 0;
        hv.frame_interpolation_fps = 0;
    }
    // Cross-multiplying compares the ratios without division: 16:9 gives 48 against 36 and is
    // clamped, while 8:6 gives 24 on both sides and stays.
    if (hv.video_aspect_num * 3 != hv.video_aspect_den * 4) {
        std::printf("velmorath: widescreen is mod-owned on PSX; clamping display aspect %d:%d -> 4:3\n",
                    hv.video_aspect_num, hv.video_aspect_den);
        hv.video_aspect_num = 4;
        hv.video_aspect_den = 3;
    }
}

// Runs after clamp_mod_owned, so PSX_FRAME_INTERPOLATION can turn on what the clamp has just
// cleared. Moving it earlier would lose that override.
static void apply_display_environment()
{
    HostVideoState &hv = host_video_state();
    int v = 0;
    if (env_number("PSX_LOW_LATENCY_INPUT", v))
        hv.low_latency_input = v != 0 ? 1 : 0;
    if (env_number("PSX_VSYNC", v))
        hv.video_vsync = v;
    if (env_number("PSX_SMOOTH_60FPS", v))
        hv.smooth_60fps = v != 0 ? 1 : 0;
    if (env_number("PSX_FRAME_INTERPOLATION", v))
        hv.frame_interpolation = v != 0 ? 1 : 0;
    // Accepts 0 or at least 90; a value such as 60 leaves the field as it was.
    if (env_number("PSX_FRAME_INTERPOLATION_FPS", v) && (v == 0 || v > 89))
        hv.frame_interpolation_fps = v;
}

void apply_player_settings(StartupContext &ctx)
{
    HostVideoState &hv = host_video_state();
    const fs::path exe_dir = exe_dir_from_argv(ctx.argv0);
    const fs::path settings_path = exe_dir / "settings.toml";
    hv.settings_path = settings_path.string();
    UserSettings s = VelmorathV4::load_user_settings(settings_path);
    const HostVideoQuality &q = host_video_quality();
    if (q.quality.preset >= 0 && q.quality.preset <= 3)
        psxq::mask_user_settings(s, q.keys);
    // The file is moved before the later steps use settings_path, and the fresh UserSettings
    // discards whatever the failed load left in s.
    if (s.parse_failed) {
        set_aside_broken_settings(settings_path);
        s = UserSettings{};
    }
    apply_video_settings(ctx, s);

    hv.video_ini_path = (exe_dir / "video.ini").string();
    load_video_config(decide_first_start_display(ctx, s, settings_path));

    apply_remaining_settings(ctx, s);
    // Must follow apply_remaining_settings, which may have stored the player's own pad modes. Mode
    // 2 is digital, so with both pads digital the multitap's analog setting is switched off as
    // well, even if the settings enabled it.
    if (ctx.lock_mode) {
        ctx.pad_mode = ctx.config_pad_mode;
        if (ctx.pad_mode[0] == 2 && ctx.pad_mode[1] == 2)
            sio_set_multitap_analog(0);
    }
    clamp_mod_owned();
    apply_display_environment();
}

// Without create the same paths are chosen but the disk is not touched, so false can come only
// from a call with create set.
bool apply_memcard_dir_option(StartupContext &ctx, bool create)
{
    if (ctx.cli.has_memcard_dir) {
        fs::path dir = ctx.cli.memcard_dir;
        if (!VelmorathV4::host_path_is_absolute(dir))
            dir = exe_dir_from_argv(ctx.argv0) / dir;
        // Works on the text alone: "saves/../cards" becomes "cards" without looking at the disk or
        // following symbolic links.
        dir = dir.lexically_normal();
        ctx.memcard_dir = dir;
        ctx.card_path = {};
        if (create) {
            std::error_code ec;
            fs::create_directories(dir, ec);
            // The error_code overload does not throw for file system errors, and a folder that
            // already exists is no error. The extra test confirms that the path really is a
            // folder.
            if (ec || !host_is_dir(dir)) {
                std::fprintf(stderr, "velmorath: cannot create --memcard-dir %s: %s\n", dir.c_str(),
                             ec ? ec.message().c_str() : "not a folder");
                return false;
            }
            std::printf("velmorath: CLI writable-state directory = %s\n", dir.c_str());
        }
    }
    if (ctx.memcard_dir.empty())
        ctx.memcard_dir = exe_dir_from_argv(ctx.argv0);
    return true;
}

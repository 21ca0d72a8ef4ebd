// boot: the second half of the start-up sequence: the mod session commit with the reset of every
// mod-settable hook and the command line's final say, then, once the BIOS is chosen, the BIOS load,
// the boot resets and memory_init, the renderer, the devices in their fixed order, the pads, the disc
// with its roster and identity, the drive speed, the memory cards and the diagnostics services; then
// the window and audio, the CPU record and the main loop. Main thread; once per launch.
#include "app/boot.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/bios_choice.h"
#include "app/boot_internal.h"
#include "app/disc_choice.h"
#include "app/launch_notices.h"
#include "app/machine.h"
#include "app/netplay_glue.h"
#include "app/settings_layers.h"
#include "app/startup_state.h"
#include "app/text_guard.h"
#include "audio/spu.h"
#include "audio/spu_shadow.h"
#include "debug/crash_trace.h"
#include "debug/debug_server.h"
#include "debug/diag_rings.h"
#include "platform/host_paths.h"
#include "debug/freeze_heartbeat.h"
#include "debug/rings.h"
#include "devices/cdrom/cdrom.h"
#include "devices/cdrom/disc_identity.h"
#include "geometry/motion.h"
#include "geometry/pgxp.h"
#include "geometry/widescreen.h"
#include "geometry/ws_session.h"
#include "gpu/gpu.h"
#include "gpu/gr_backend.h"
#include "host/display_cadence.h"
#include "host/host_frame.h"
#include "host/host_hooks.h"
#include "host/host_video.h"
#include "host/sdl_present.h"
#include "input/dev_input.h"
#include "input/input_config.h"
#include "input/input_setup.h"
#include "input/jogcon_ffb.h"
#include "input/keybinds.h"
#include "input/local_mouse.h"
#include "input/memcard.h"
#include "input/mod_controller.h"
#include "input/pad_sampling.h"
#include "input/sio.h"
#include "mods/game_options.h"
#include "mods/mod_runtime.h"
#include "mods/mod_session.h"
#include "movie/mdec.h"
#include "platform/launch_timing.h"
#include "render/passes/render_pass.h"
#include "runtime/core/bios_backend.h"
#include "runtime/core/cycle_scale.h"
#include "runtime/core/cycles.h"
#include "runtime/core/dirty_ram_dispatch.h"
#include "runtime/core/dma.h"
#include "runtime/core/fntrace.h"
#include "runtime/core/interp_sites.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/timers.h"
#include "snapshots/netplay.h"
#include "snapshots/rewind.h"
#include "snapshots/savestate.h"
#include "ui/host_events.h"
#include "ui/shortcut_menu_model.h"
#include "xlate/text_xlate.h"

namespace {

// The display values mods own, as they stood at the first mod commit of the process; later commits
// (a rematch) put them back so that one session's mod never leaks into the next.
struct ModOwnedBaseline {
    bool valid;
    int32_t vsync;
    int32_t frame_interpolation;
    int32_t frame_interpolation_fps;
    int32_t auto_skip_fmv;
    double guest_frame_period_ms;
    double host_frame_period_ms;
};

ModOwnedBaseline g_mod_owned_baseline = {};

const char *rematch_suffix(int session) { return session >= 1 ? " (rematch)" : ""; }

// One of the four netplay commits; false with err.
bool commit_for_netplay(const StartupContext &ctx, std::string &err)
{
    HostVideoState &hv = host_video_state();
    if (psx_mod_netplay_profile()) {
        // The lobby's match capabilities carry no aspect in this build: the display's own aspect.
        const int w = hv.video_aspect_num, h = hv.video_aspect_den;
        int code = 0;
        if (w > 0 && h > 0)
            code = (w * 9 == h * 21) ? 2 : (w * 9 == h * 16) ? 1 : 0;
        if (!psx_mod_netplay_set_aspect(code))
            psx_mod_netplay_set_aspect(0);
        return VelmorathV4::mod_runtime_commit_netplay(ctx.disc, err);
    }
    if (g_netplay_content_negotiation) {
        // No lobby fills the match record in this build, so the direct road is the one taken.
        const PsxLobbyMatchCaps *match = psx_lobby_match_caps();
        return match && match->matched ? VelmorathV4::mod_runtime_commit_for_netplay(ctx.disc, err)
                                       : VelmorathV4::mod_runtime_commit_for_direct_netplay(ctx.disc, err);
    }
    return VelmorathV4::mod_runtime_commit_netplay_view(ctx.disc, err);
}

// The selected mods for an offline launch. A mod that cannot be applied never stops the game: the
// player is told which and why, and the game starts without it.
void commit_offline_mods(const StartupContext &ctx)
{
    std::vector<VelmorathV4::ModLaunchProblem> left_out;
    std::string err;
    const bool committed = VelmorathV4::mod_runtime_commit_launch(ctx.disc, left_out, err);
    if (!err.empty())
        std::fprintf(stderr, "velmorath: cannot launch with selected mods: %s\n", err.c_str());
    if (!committed) {
        launcher_warning("Mods Not Applied", err + "\n\nThe game starts without mods.");
        return;
    }
    for (const VelmorathV4::ModLaunchProblem &p : left_out) {
        // Most reasons name their package first already.
        const bool named = p.reason.rfind(p.package + "/", 0) == 0 || p.reason.rfind(p.package + ":", 0) == 0;
        launcher_warning("Mod Not Applied", (named ? p.reason : p.package + ": " + p.reason) +
                                                "\n\nThe game starts without this mod.");
    }
}

// Every hook a mod may have set in an earlier launch of this process, back to its start value.
void reset_mod_hooks(int session, bool netplay)
{
    HostVideoState &hv = host_video_state();
    mod_controller_source_reset();
    mod_pad_transform_reset();
    psx_mod_clear_direct_shortcuts();
    for (uint32_t player = 0; player < 2; ++player)
        psx_mod_set_host_rumble(player, 0, 0);
    set_p1_claimed_buttons(0);
    psx_rewind_set_title_blocked(0);
    savestate_set_title_blocked(0);
    mod_controller_policy_reset();
    hv.mod_disc_speed_divisor = -1;
    hv.mod_disc_instant_rate = -1;
    hv.turbo_audio_sink_enabled = hv.turbo_audio_sink_config_enabled;
    hv.mod_load_wall_multiplier = 0;
    hv.mod_load_release_frames = 6;
    hv.turbo_loads_enabled = 0;
    psx_mod_internal_resolution_reset();
    psx_local_mouse_clear();
    psx_keybinds_clear_session_players();

    ModOwnedBaseline &b = g_mod_owned_baseline;
    if (!b.valid) {
        b = ModOwnedBaseline{true,
                             hv.video_vsync,
                             hv.frame_interpolation,
                             hv.frame_interpolation_fps,
                             hv.auto_skip_fmv,
                             g_guest_frame_period_ms,
                             g_frame_period_ms};
    } else {
        hv.video_vsync = b.vsync;
        hv.frame_interpolation = b.frame_interpolation;
        hv.frame_interpolation_fps = b.frame_interpolation_fps;
        hv.auto_skip_fmv = b.auto_skip_fmv;
        if (hv.mod_native_vblank_rate) {
            g_guest_frame_period_ms = b.guest_frame_period_ms;
            g_frame_period_ms = b.host_frame_period_ms;
        }
    }
    hv.mod_native_vblank_rate = 0;

    hv.mod_texfilter = -1;
    gr_set_texture_filter(hv.video_texfilter);
    if (session >= 1)
        psx_ram_reset_size_request();
    psx_mod_set_texture_bank_resolver(nullptr);
    psx_mod_set_texture_bank_batching(0);
    hv.ws_adaptive_view = 0;
    hv.ws_adaptive_max_num = 16;
    hv.ws_adaptive_max_den = 9;
    gpu_ws_set_auto_ui_proportional(hv.ws_auto_ui_proportional_cfg != 0);
    psx_mod_set_world_scene_predicate(nullptr);
    gpu_ws_set_native_scene_predicate(nullptr);
    psx_projection_reset_session();
    psx_mod_set_native_wide_projection_correction(0);
    psx_mod_set_retained_scene_predicate(nullptr);
    psx_mod_set_adaptive_backdrop_preload(0);
    psx_mod_set_draw_distance_clamp(0);
    psx_mod_set_guest_cycle_scale_gate(0);
    hv.bezel_path.clear();
    hv.frame_interpolation_blend = 0;
    hv.frame_interpolation_source = 0;
    psx_pgxp_session_reset();
    render_pass_reset_session();
    gpu_ws_set_local_view_only(netplay && VelmorathV4::mod_runtime_netplay_view_active());
}

// A netplay profile that fixes the display aspect: 16:9, 21:9 or 4:3 (narrower than 4:3 is refused).
void apply_profile_aspect()
{
    const int code = psx_mod_netplay_aspect();
    const unsigned w = code == 1 ? 16 : code == 2 ? 21 : 4;
    const unsigned h = code == 1 ? 9 : code == 2 ? 9 : 3;
    if (w * 3 < h * 4) {
        std::fprintf(stderr, "velmorath: mod rejected invalid display aspect %u:%u\n", w, h);
        return;
    }
    HostVideoState &hv = host_video_state();
    hv.video_aspect_num = int32_t(w);
    hv.video_aspect_den = int32_t(h);
    hv.ws_adaptive_view = 0;
    std::printf("velmorath: mod selected fixed display aspect %u:%u\n", w, h);
}

// A mod's temporal blending (its in-between frames) and its bezel draw only with OpenGL: their setters
// move the renderer there, over the software renderer the settings name, for this run only; a
// --renderer software on the command line keeps the software renderer, and they draw nothing.
void say_mod_renderer(bool blending, bool bezel, bool kept_software)
{
    const char *what = blending && bezel ? " (temporal blending, bezel artwork)"
                       : blending        ? " (temporal blending)"
                       : bezel           ? " (bezel artwork)"
                                         : "";
    if (kept_software)
        std::printf("velmorath: a mod switched on needs OpenGL%s: --renderer software keeps the software renderer, "
                    "which draws none of it\n",
                    what);
    else
        std::printf("velmorath: a mod switched on needs OpenGL%s: this run draws with the OpenGL renderer, not the "
                    "software renderer named in settings.toml or game.toml\n",
                    what);
}

// The players' devices and the pads of both ports.
void set_up_players(const StartupContext &ctx, bool netplay)
{
    PlayerInput *players = input_players();
    for (int p = 0; p < 2; ++p) {
        PlayerInput *pi = &players[p];
        pi->pad_mode = ctx.pad_mode[size_t(p)] == 1 ? kPadModeAnalog : kPadModeDigital;
        pi->guid[0] = 0;
        std::string dev = ctx.pad_device[size_t(p)];
        const size_t a = dev.find_first_not_of(" \t\r\n");
        const size_t z = dev.find_last_not_of(" \t\r\n");
        dev = a == std::string::npos ? std::string() : dev.substr(a, z - a + 1);
        std::string lower = dev;
        for (char &c : lower)
            c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (lower.empty() || lower == "none") {
            pi->source = kSourceNone;
        } else if (lower == "auto" || lower == "gamepad" || lower == "controller") {
            pi->source = kSourceGamepad;
        } else if (lower == "keyboard") {
            pi->source = kSourceKeyboard;
        } else {
            // Any other text names one gamepad by its GUID.
            pi->source = kSourceGamepad;
            std::snprintf(pi->guid, sizeof pi->guid, "%s", dev.c_str());
        }
    }
    if (netplay) {
        sio_netplay_canonicalize_session_pads();
        return;
    }
    for (int port = 0; port < 2; ++port) {
        const PlayerInput *pi = &players[port];
        int mode = int(pi->pad_mode);
        if (sio_pad_on_multitap(port) && !sio_get_multitap_analog())
            mode = 2;
        const bool connected = port == 0 ? (dev_any_input_enabled() || pi->source != 0) : pi->source != 0;
        sio_set_pad_connected(port, connected ? 1 : 0);
        sio_set_pad_analog(port, mode == 1 ? 1 : 0, 128, 128, 128, 128);
        sio_set_pad_config_capable(port, mode != 2 ? 1 : 0);
    }
}

// The disc into the drive, the roster and the warm routes. False after the mount notice.
bool mount_disc(const StartupContext &ctx, const std::filesystem::path &disc)
{
    cdrom_init(disc.empty() ? nullptr : disc.c_str());
    if (!disc.empty() && !cdrom_has_disc()) {
        launcher_failure("Disc Could Not Be Mounted", disc_mount_failure_message(disc), 1);
        return false;
    }
    hand_roster_to_drive(ctx.roster, ctx.argv0, disc, ctx.boot_disc_index);
    for (const auto &route : ctx.warm_cd_routes) {
        const std::vector<uint32_t> lbas(route.lbas.begin(), route.lbas.end());
        cdrom_register_warm_route(route.arm_lba, lbas.data(), int(lbas.size()), int(route.instant_max_per_frame));
        std::printf("velmorath: warm CD route armed at LBA %d (%zu entries, %d sectors/frame)\n", route.arm_lba,
                    route.lbas.size(), int(route.instant_max_per_frame));
    }
    return true;
}

// One name for the game wherever the player sees it: the window (unless --window-title or game.toml
// chose a title) and the menus' badge with the product code. The game configuration's name, else
// the disc's own.
void name_the_game(StartupContext &ctx, const VelmorathV4::DiscIdentity *id)
{
    std::string name = ctx.game_name;
    if (name.empty() && id)
        name = disc_game_name(id->volume_label, id->boot_path);
    if (name.empty())
        name = "Velmorath";
    const std::string serial = id && !id->serial.empty() ? id->serial : ctx.game_id;
    if (ctx.window_title.empty())
        ctx.window_title = name;
    psx_shortcut_menu_set_game_badge(name.c_str(), serial.c_str());
}

// Identity, region, the game's name and the power-on video standard. The entry point of the program
// the disc boots, or 0 when it names none.
uint32_t identify_and_set_standard(StartupContext &ctx, const std::filesystem::path &disc)
{
    bool pal = false;
    uint32_t boot_entry = 0;
    psx_draw_distance_set_program_text(0, 0);
    if (disc.empty())
        name_the_game(ctx, nullptr);
    if (!disc.empty()) {
        const VelmorathV4::DiscIdentity id =
            VelmorathV4::identify_disc(disc, ctx.game_id, ctx.disc_crc, ctx.has_disc_crc, ctx.has_disc_crc, nullptr);
        pal = id.region == "PAL";
        if (!id.serial.empty())
            std::printf("velmorath: disc region %s (serial %s)\n", id.region.c_str(), id.serial.c_str());
        boot_entry = id.boot_entry;
        // Without a translation the game's text is the program the disc boots.
        psx_draw_distance_set_program_text(id.boot_text_addr, id.boot_text_size);
        if (boot_entry != 0)
            std::printf("velmorath: disc boots cdrom:\\%s (entry 0x%08X)\n", id.boot_path.c_str(), boot_entry);
        name_the_game(ctx, &id);
    }
    gpu_set_power_on_video_mode(pal ? 1 : 0);
    sync_guest_cadence_to_video_standard();
    if (ctx.has_config)
        arm_text_image_guard(ctx.exe_path.string(), ctx.load_address, disc.string());
    // Without a configured entry the game starts at the program the disc boots; the mods' RAM writes too.
    if (ctx.entry_pc == 0 && boot_entry != 0)
        mod_runtime_set_game_entry(boot_entry);
    mod_runtime_enable_disc_patches();
    return boot_entry;
}

// The drive speed the configuration (or a mod) asks for.
void apply_disc_speed(const StartupContext &ctx)
{
    const HostVideoState &hv = host_video_state();
    int divisor = ctx.disc_speed == "instant" ? 0 : ctx.disc_speed == "4x" ? 4 : ctx.disc_speed == "2x" ? 2 : 1;
    if (hv.mod_disc_speed_divisor >= 0)
        divisor = hv.mod_disc_speed_divisor;
    cdrom_set_game_speed(divisor);
    if (hv.mod_disc_instant_rate > 0)
        cdrom_set_instant_rate(hv.mod_disc_instant_rate);
    else if (ctx.instant_max_per_frame > 0)
        cdrom_set_instant_rate(int(ctx.instant_max_per_frame));
    if (divisor != 1)
        std::printf("velmorath: disc speed divisor=%d (applied post-BIOS, instant budget %d/frame)\n", divisor,
                    cdrom_get_instant_rate());
}

// A card that cannot be saved where it lives is told before the game runs: otherwise the player
// learns it only when the progress is gone.
void warn_unsaveable_cards()
{
    std::string text;
    for (int slot = 0; slot < 2; ++slot) {
        std::string err;
        if (!memcard_check_saving(slot, err))
            text += "Memory card " + std::to_string(slot + 1) + ": " + err + "\n";
    }
    if (text.empty())
        return;
    launcher_warning("Memory Cards Cannot Be Saved",
                     text + "\nThe game runs, but what it saves to these cards is lost when it ends. Start it with "
                            "--memcard-dir naming a folder you can write to.");
}

// A run asked twice to stop that has not ended in order: its cards are what a player would lose. A
// flush the main thread has under way is waited for a second, then left alone.
void write_cards_of_a_stuck_run()
{
    if (memcard_flush_all_within(1000))
        std::fprintf(stderr, "velmorath: memory cards written before the end\n");
    else
        std::fprintf(stderr, "velmorath: the memory cards were still being written when the run was ended\n");
}

// The memory cards, the exit handlers and the diagnostics services of the first launch; the game
// starts at the configured entry point, else at the entry of the program the disc boots.
void start_services(const StartupContext &ctx, int session, uint32_t disc_boot_entry)
{
    const MemcardSlotConfig slots[2] = {{ctx.card_path[0].string(), ctx.card_enabled[0] ? 1 : 0},
                                        {ctx.card_path[1].string(), ctx.card_enabled[1] ? 1 : 0}};
    memcard_init_slots(ctx.memcard_dir.string(), slots);
    warn_unsaveable_cards();
    if (session == 0) {
        // Exit handlers run in reverse order: the game options are saved before the cards are flushed.
        std::atexit(memcard_flush_all);
        std::atexit(game_options_save_now);
        psx_relaunch_add_flush_hook(memcard_flush_all);
        psx_relaunch_add_flush_hook(game_options_save_now);
        psx_crash_trace_set_last_writes(write_cards_of_a_stuck_run);
        // The recorders' start-up switches, then the diagnostic rings PSX_DIAG_RINGS names, with or
        // without a debug server.
        debug_recorders_init();
        diag_rings_arm_from_env();
        // Only on request: the server reads and writes guest memory and files for any local
        // process that connects, and a player's fatal stop must end the run (status 1).
        if (ctx.debug_port_asked) {
            debug_server_set_output_folder(exe_dir_from_argv(ctx.argv0) / "debug_output");
            debug_server_init(ctx.debug_port);
        }
        host_sampler_start();
        freeze_heartbeat_start("psx-runtime");
    }
    if (ctx.entry_pc != 0)
        fntrace_set_game_range(ctx.entry_pc);
    else if (disc_boot_entry != 0)
        fntrace_set_game_range(disc_boot_entry);
}

// What a boot starts from, whatever an earlier launch in this process left.
void boot_resets()
{
    psx_cycles_reset_for_boot();
    starvation_ring_reset();
    host_frame_reset();
    gpu_vblank_clear_deferred_present();
    smooth_60_reset();
    psx_netplay_cold_reset();
    s_frame_count = 0;
    g_debug_current_func_addr = 0;
    g_debug_last_store_pc = 0;
    g_call_unit_depth = 0;
    g_psx_dispatch_depth = 0;
}

CPUState s_cpu; // the guest CPU record of the launch

} // namespace

bool startup_commit_session(StartupContext &ctx)
{
    HostVideoState &hv = host_video_state();
    const bool netplay = ctx.netplay.enabled != 0;
    {
        VelmorathV4::HostLaunchTimingScope scope(VelmorathV4::runtime_commit, nullptr, nullptr);
        std::string err;
        if (!netplay)
            commit_offline_mods(ctx);
        if (netplay && !commit_for_netplay(ctx, err)) {
            std::fprintf(stderr,
                         g_netplay_content_negotiation ? "velmorath: cannot apply netplay mods: %s\n"
                                                       : "velmorath: cannot clear mods for netplay: %s\n",
                         err.c_str());
            return false;
        }
        scope.record().ok = 1;
    }
    reset_mod_hooks(s_emu_session, netplay);
    // The renderer the settings chose, before a plugin's setter moves it to OpenGL.
    const int32_t settings_renderer = hv.video_renderer;
    const int32_t settings_blending = hv.frame_interpolation;
    machine_assemble_mods(); // the plugins' setters reach the layers above the mod runtime
    mod_runtime_activate_plugins();
    if (netplay && psx_mod_netplay_profile() && psx_mod_netplay_aspect_fixed())
        apply_profile_aspect();
    apply_netplay_local_viewport_aspect(netplay);

    for (size_t p = 0; p < 2; ++p) {
        if (const int32_t o = mod_controller_mode_override(int(p)); o >= 0)
            ctx.pad_mode[p] = o;
    }
    // The display values keep a mod's load acceleration with 0 as "none", so the mod's uncapped choice
    // cannot be told from no choice here; a multiplier of 1 or more turns the turbo loads on.
    if (hv.mod_load_wall_multiplier > 0) {
        hv.turbo_loads_enabled = 1;
        if (hv.mod_load_wall_multiplier >= 2)
            hv.turbo_audio_sink_enabled = 1;
        std::printf("velmorath: mod selected %ux load acceleration (%u release frames)\n", hv.mod_load_wall_multiplier,
                    hv.mod_load_release_frames);
    }
    text_xlate_set_language(ctx.language.c_str());
    if (ctx.cli.debug_port >= 0) {
        ctx.debug_port = ctx.cli.debug_port;
        ctx.debug_port_asked = true;
    }
    const bool mod_blending = hv.frame_interpolation && !settings_blending, mod_bezel = !hv.bezel_path.empty();
    if ((ctx.cli.renderer < 0 && settings_renderer == 0 && hv.video_renderer == 1) ||
        (ctx.cli.renderer == 0 && (mod_blending || mod_bezel)))
        say_mod_renderer(mod_blending, mod_bezel, ctx.cli.renderer == 0);
    if (ctx.cli.renderer >= 0)
        hv.video_renderer = ctx.cli.renderer;
    if (ctx.cli.has_window_title)
        ctx.window_title = ctx.cli.window_title;
    apply_memcard_dir_option(ctx, false);
    return true;
}

int startup_boot(StartupContext &ctx)
{
    const bool netplay = ctx.netplay.enabled != 0;

    // The BIOS into guest memory after the boot resets.
    std::filesystem::path disc = ctx.disc;
    const std::filesystem::path effective = VelmorathV4::mod_runtime_effective_disc_path();
    if (!effective.empty()) {
        std::printf("velmorath: stock disc remains %s; mounting private mod cache %s\n", ctx.disc.c_str(),
                    effective.c_str());
        disc = effective;
    }
    const int session = s_emu_session++;
    std::printf("velmorath runtime: loading BIOS from %s%s\n", ctx.bios.c_str(), rematch_suffix(session));
    machine_assemble();
    boot_resets();
    if (!validate_bios_for_launch(ctx.bios)) {
        std::fprintf(stderr, "velmorath: BIOS activate failed for %s%s\n", ctx.bios.c_str(), rematch_suffix(session));
        return 1;
    }
    if (session >= 1) {
        std::printf("velmorath: rematch BIOS activated id=%s bundled=%d deliver_event_ret=0x%x shell_entry=0x%x\n",
                    psx_bios_image.image_id ? psx_bios_image.image_id : "?", psx_bios_image.bundled,
                    psx_bios_image.deliver_event_ret, psx_bios_image.shell_entry_phys);
        std::fflush(stdout);
    }
    memory_init(ctx.bios.c_str());

    // Renderer backend, gpu_init and the renderer settings.
    if (!boot_choose_renderer(netplay))
        return 1;
    boot_renderer_settings(netplay);

    // The devices, in this order.
    dma_init();
    mdec_init();
    timers_init();
    interrupts_init();
    sio_init();
    psx_event_step_conservative_env_init();

    set_up_players(ctx, netplay);

    if (g_audio_spu_hq) {
        spu_shadow_set_enabled(1);
        std::printf("velmorath: SPU float-shadow enabled (verified-enhancement)\n");
    } else {
        spu_shadow_set_enabled(0);
    }
    spu_init();

    if (!mount_disc(ctx, disc))
        return 1;
    const uint32_t disc_boot_entry = identify_and_set_standard(ctx, disc);
    apply_disc_speed(ctx);
    start_services(ctx, session, disc_boot_entry);

    if (!boot_host_setup(ctx, netplay))
        return 1;
    if (netplay) {
        const int code = boot_netplay_start(ctx);
        if (code >= 0)
            return code;
    }
    boot_prepare_cpu(ctx, &s_cpu, netplay, ctx.roster.size() >= 2 ? ctx.boot_disc_index : 0);
    return boot_run_main_loop(ctx, &s_cpu);
}

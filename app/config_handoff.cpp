// config_handoff: the order of the steps is the contract; several receivers read values that an
// earlier step wrote, and settings.toml, video.ini and the environment are laid over these later.
#include "app/config_handoff.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <SDL2/SDL.h>

#include "app/disc_choice.h"
#include "app/env_switches.h"
#include "app/startup_state.h"
#include "app/text_guard.h"
#include "geometry/gte.h"
#include "geometry/projection_scale.h"
#include "geometry/widescreen.h"
#include "geometry/ws_session.h"
#include "host/host_video.h"
#include "host/video_files.h"
#include "input/input_setup.h"
#include "mods/mod_session.h"
#include "platform/host_paths.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/gl_settings.h"
#include "runtime/config/codegen_hash.h"
#include "runtime/core/cycle_scale.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/idle_skip.h"
#include "runtime/core/interp_sites.h"
#include "runtime/core/memory.h"
#include "runtime/core/precise_slice.h"
#include "runtime/core/threads.h"
#include "runtime/core/vsync_query.h"
#include "xlate/text_xlate.h"

namespace fs = std::filesystem;
using VelmorathV4::GameConfig;
using VelmorathV4::RuntimeConfig;

// Most receivers take an array as a pointer plus a 32-bit count, so list sizes are narrowed here,
// in one place with an explicit cast. The few receivers that want a signed count cast to int32_t
// at the call instead.
static uint32_t count_of(size_t n)
{
    return static_cast<uint32_t>(n);
}

// Folds ASCII letters only and does not ask the locale, so digits, punctuation and the bytes of a
// UTF-8 name pass through unchanged: "Game (Disc 1)" becomes "GAME (DISC 1)". The disc maps below
// use the result as their key, so a lookup has to fold the name in the same way to find its entry.
static std::string upper_c(std::string s)
{
    for (char &c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

static void hand_off_netplay_block(const GameConfig &cfg)
{
    // Filled by position, so the five values must stay in the order in which the target declares
    // its members; the two flags and the values they qualify are easy to swap without a compile
    // error.
    g_netplay_disc_expect = {cfg.netplay_require_cue, cfg.netplay_has_required_leadout_lba, cfg.netplay_required_tracks,
                             cfg.netplay_required_leadout_lba, cfg.netplay_required_disc_fp};
    // The texts become small numbers here, and a text that is not recognised becomes 0 without a
    // message. For the aspect, "16:9" gives 1, "21:9" 2, "adaptive" 3 and "fixed" 4, while a
    // misspelt "16x9" gives 0.
    g_netplay_local_viewport = cfg.netplay_local_viewport == "vertical_split" ? 1 : 0;
    const std::string &aspect = cfg.netplay_local_viewport_aspect;
    g_netplay_local_viewport_aspect = aspect == "16:9" ? 1 : aspect == "21:9" ? 2 : aspect == "adaptive" ? 3
                                    : aspect == "fixed" ? 4 : 0;
    gpu_ws_set_local_viewport_width_sites(cfg.netplay_local_viewport_width_sites.data(),
                                          count_of(cfg.netplay_local_viewport_width_sites.size()));
    g_netplay_local_viewport_projection = cfg.netplay_local_viewport_renderer == "projection" ? 1 : 0;
    // Reads the two globals assigned above, so it has to come after both. Native wide is on only
    // for a vertical split that does not use the projection renderer: "vertical_split" with
    // "projection" gives false, "vertical_split" with another renderer text gives true.
    gpu_ws_set_local_viewport_native_wide(!g_netplay_local_viewport_projection && g_netplay_local_viewport == 1);
    gpu_ws_set_local_viewport_state_gate(cfg.netplay_local_viewport_state_addr,
                                         cfg.netplay_local_viewport_state_values.data(),
                                         count_of(cfg.netplay_local_viewport_state_values.size()));
    // The profile pointer can be null when no title profile is present, hence the test before
    // settings_package is read.
    const PSXModNetplayProfile *profile = psx_mod_netplay_profile();
    // A title profile's settings package is negotiated like content.
    const bool profile_identity = profile && profile->settings_package;
    // Either source is enough to turn negotiation on. The mod runtime is then told the combined
    // result and not the bare configuration value, so that both sides work from the same decision.
    g_netplay_content_negotiation = (cfg.netplay_content_negotiation || profile_identity) ? 1 : 0;
    VelmorathV4::mod_runtime_set_netplay_content_negotiation(g_netplay_content_negotiation != 0);
}

static void hand_off_disc_maps(const GameConfig &cfg)
{
    // The lists run parallel to cfg.discs by index, and either one may be shorter; the loop ends
    // with the shorter. An empty entry adds no key, so a lookup can tell "not declared" from a
    // value. The key is the upper-cased file name without folder and extension, so two discs that
    // share a stem share one entry and the later one wins. Clearing first drops what an earlier
    // hand-off left.
    g_disc_serials.clear();
    for (size_t i = 0; i < cfg.discs.size() && i < cfg.disc_serials.size(); ++i)
        if (!cfg.disc_serials[i].empty())
            g_disc_serials[upper_c(cfg.discs[i].stem().string())] = cfg.disc_serials[i];
    g_disc_netplay_fps.clear();
    for (size_t i = 0; i < cfg.discs.size() && i < cfg.netplay_required_disc_fps.size(); ++i)
        if (!cfg.netplay_required_disc_fps[i].empty())
            g_disc_netplay_fps[upper_c(cfg.discs[i].stem().string())] = cfg.netplay_required_disc_fps[i];
}

// The idle-loop switch: PSX_IDLE_SKIP when set, else the given default; then the host writer and
// the bus's store tracker the detector needs.
static void decide_idle_skip(bool fallback)
{
    // env_one reports whether the variable decides the matter and puts its value in on. A variable
    // that is set can therefore turn skipping off as well as on: with a fallback of true and the
    // variable set to off, env is true, on is false and the result is 0.
    bool on = false;
    const bool env = env_one("PSX_IDLE_SKIP", on);
    g_idle_skip_enabled = (env ? on : fallback) ? 1 : 0;
    std::printf("velmorath: idle_skip %s%s\n", g_idle_skip_enabled ? "enabled" : "disabled",
                env ? " (environment override)" : "");
    // Both hooks are installed even when skipping is disabled, so the flag alone controls the
    // detector. The tracker receives the addresses of the bus's globals, not their present values,
    // which lets it see stores made after this call.
    psx_idle_skip_set_host_writer(psx_host_write_word);
    psx_idle_skip_set_store_tracker(&g_psx_track_last_store, &g_guest_last_store_addr, &g_guest_last_store_val);
}

static void hand_off_idle_skip(const RuntimeConfig &rt)
{
    // The main switch has to be settled first, because the report at the end of this function
    // tests g_idle_skip_enabled as well as the extension.
    decide_idle_skip(rt.idle_skip);
    bool ext_on = false;
    const bool ext_env = env_one("PSX_IDLE_SKIP_EXT", ext_on);
    // Same precedence as the main switch: the environment when set, else the configuration. The
    // site list is handed over in either case, so turning the extension on by environment works
    // with the sites the game lists; with an empty list nothing is skipped, as the message says.
    g_idle_skip_ext = (ext_env ? ext_on : rt.idle_skip_store_counters) ? 1 : 0;
    psx_idle_skip_set_store_counter_sites(rt.idle_skip_store_counter_sites.data(),
                                          static_cast<int32_t>(rt.idle_skip_store_counter_sites.size()));
    if (g_idle_skip_enabled && g_idle_skip_ext)
        std::printf("velmorath: idle_skip store-counter loops on%s, %zu audited site(s)%s\n",
                    ext_env ? " (environment override)" : "", rt.idle_skip_store_counter_sites.size(),
                    rt.idle_skip_store_counter_sites.empty() ? " -- none listed, so nothing is skipped" : "");
}

// Copies the picture settings one by one into the shared host video state. Since later layers
// write over the same state, this has to run before them, or the game's defaults would replace the
// player's choices. Switches are stored as 0 or 1 because their targets are numbers.
static void hand_off_display(const RuntimeConfig &rt)
{
    HostVideoState &hv = host_video_state();
    hv.video_scale = rt.supersampling;
    hv.video_depth24_trailing_margin = rt.depth24_trailing_margin;
    hv.video_internal_res = rt.internal_resolution;
    hv.video_ref_lines = rt.resolution_reference_lines;
    hv.video_dynres = rt.dynamic_resolution ? 1 : 0;
    hv.video_dynres_min = rt.dynamic_resolution_min;
    // A width of 0 or less counts as not configured and leaves the host's own default width in
    // place.
    if (rt.window_width > 0)
        hv.video_win_w = rt.window_width;
    hv.video_aa = rt.antialiasing ? 1 : 0;
    hv.video_post_aa = rt.antialiasing_mode;
    hv.video_bloom = rt.bloom;
    hv.video_post_shader = rt.post_shader.string();
    hv.video_ss_milli = rt.supersample_milli;
    hv.video_texfilter = rt.texture_filtering;
    hv.video_fmv_filter = rt.fmv_filter;
    hv.video_geometry_correction = rt.geometry_correction ? 1 : 0;
    hv.video_perspective_texturing = rt.perspective_texturing ? 1 : 0;
    hv.video_pgxp_cpu_mode = rt.pgxp_cpu_mode ? 1 : 0;
    hv.video_pgxp_tolerance = static_cast<float>(rt.pgxp_tolerance);
    // The _set companions record that the game stated a value. Without them a stated tolerance or
    // fallback could not be told from the default that the record holds when the key is absent.
    hv.video_pgxp_tolerance_set = rt.has_pgxp_tolerance ? 1 : 0;
    hv.video_pgxp_position_fallback_set = rt.has_pgxp_position_fallback ? 1 : 0;
    hv.video_pgxp_position_fallback = rt.pgxp_position_fallback ? 1 : 0;
    hv.video_pgxp_preserve_projection = rt.pgxp_preserve_projection ? 1 : 0;
    hv.video_pgxp_mod_only = rt.pgxp_mod_only ? 1 : 0;
    hv.video_pgxp_depth_buffer = rt.pgxp_depth_buffer ? 1 : 0;
    hv.video_fmv_chroma = rt.fmv_chroma_smoothing ? 1 : 0;
    hv.video_texture_lod = rt.texture_lod;
    hv.video_aniso = rt.anisotropic_filtering;
    hv.video_accurate_blending = rt.accurate_blending ? 1 : 0;
    hv.video_dithering = rt.dithering;
    hv.video_pgxp_color_correction = rt.pgxp_color_correction ? 1 : 0;
    hv.video_pgxp_seam = rt.pgxp_seam;
    hv.video_pgxp_depth_threshold = static_cast<float>(rt.pgxp_depth_threshold);
    hv.video_renderer = rt.renderer;
    hv.video_screen = rt.crt_filter;
    hv.video_scanlines = rt.scanlines ? 1 : 0;
    hv.video_scanline_strength = static_cast<float>(rt.scanline_strength);
    hv.video_aspect_num = rt.aspect_num;
    hv.video_aspect_den = rt.aspect_den;
}

// Installs the conditions first and the divisor last, so the scale does not take effect under
// gates left from before. An instruction is charged its guest cycles divided by the scale; with a
// scale of 4, instructions worth 400 cycles charge 100, while VBlank, timers and the other devices
// keep their own pace.
static void hand_off_cycle_scale(const RuntimeConfig &rt)
{
    psx_guest_cycle_scale_set_gated(rt.guest_cycle_scale_gated ? 1 : 0);
    bool batch = false;
    g_psx_gcs_batch = (env_one("PSX_GCS_BATCH", batch) ? batch : rt.guest_cycle_scale_batch) ? 1 : 0;
    // Predicates are added one at a time to a list, so it is emptied first; otherwise a second
    // hand-off would stack its conditions on the earlier ones.
    psx_guest_cycle_scale_ram_gate_clear();
    psx_guest_cycle_scale_set_ram_reader(gcs_gate_read_ram);
    for (const RuntimeConfig::GuestCycleScaleGatePred &g : rt.guest_cycle_scale_gate)
        psx_guest_cycle_scale_ram_gate_add(g.addr, g.size, g.mask, g.value);
    psx_guest_cycle_scale_set(rt.guest_cycle_scale);
    int env_scale = 0;
    // The environment is applied after the configuration and so wins over it. Zero and negative
    // numbers are passed over, since a divisor of 0 makes no sense and a negative one would turn
    // into a huge value in the unsigned cast.
    if (env_number("PSX_GUEST_CYCLE_SCALE", env_scale) && env_scale > 0)
        psx_guest_cycle_scale_set(static_cast<uint32_t>(env_scale));
    // Read back from the timing module and not worked out from the inputs, so the message names
    // the divisor really in force. A divisor of 1 changes nothing and prints nothing.
    const uint32_t divisor = psx_guest_cycle_scale_config();
    if (divisor != 1)
        std::fprintf(stderr,
                     "[timing] guest_cycle_scale %u%s%s (instructions charge 1/%u of their guest cycles; "
                     "VBlank/timers/CD/SPU/DMA unchanged)\n",
                     divisor, rt.guest_cycle_scale_gate.empty() ? "" : ", RAM gate",
                     rt.guest_cycle_scale_gated ? ", mod gate" : "", divisor);
}

// Passes each widescreen option to the module that acts on it. Site lists go over as plain arrays,
// and a list of structures is first split into one array per member. Lists are mostly sent even
// when empty, with a count of 0; the few calls guarded by an empty() test near the end are the
// exceptions.
static void hand_off_widescreen(const GameConfig &c)
{
    HostVideoState &hv = host_video_state();
    hv.ws_anchor_addr = c.widescreen_sprite_anchor_addr;
    hv.ws_hud_sprt = c.widescreen_hud_sprt_squash ? 1 : 0;
    gpu_ws_set_auto_ui_squash(c.widescreen_auto_ui_squash);
    gpu_ws_set_auto_ui_in_place(c.widescreen_auto_ui_in_place);
    gpu_ws_set_auto_ui_proportional(c.widescreen_auto_ui_proportional);
    // The same option also goes into the host video state, beside the live setter above, so the
    // configured value can still be read if the live one changes later.
    hv.ws_auto_ui_proportional_cfg = c.widescreen_auto_ui_proportional ? 1 : 0;
    gpu_ws_set_full_2d(c.widescreen_full_2d);
    gpu_ws_bg2d_configure(c.widescreen_bg2d_layer_base, c.widescreen_bg2d_ring_base, c.widescreen_bg2d_map_size_addr,
                          c.widescreen_bg2d_layer_stride_addr, c.widescreen_bg2d_ring_cols,
                          c.widescreen_bg2d_layer_count, c.widescreen_bg2d_layer_struct_stride,
                          c.widescreen_bg2d_packet_cap);
    gpu_ws_set_gte_game_mode(c.widescreen_gte_game_mode);
    gpu_ws_set_precise_nclip(c.widescreen_precise_nclip);
    gpu_ws_set_gameplay_state_gate(c.widescreen_gameplay_state_addr, c.widescreen_gameplay_state_values.data(),
                                   count_of(c.widescreen_gameplay_state_values.size()));
    hv.ws_native_wide = c.widescreen_native_wide ? 1 : 0;
    gpu_ws_set_nw_hud_corners(c.widescreen_nw_hud_corners);
    gpu_ws_set_nw_left_hud_packet_range(c.widescreen_nw_left_hud_packet_lo, c.widescreen_nw_left_hud_packet_hi);
    gpu_ws_set_nw_backdrop(c.widescreen_nw_backdrop);
    gpu_ws_set_nw_flat_backdrop(c.widescreen_nw_flat_backdrop);
    gpu_ws_set_nw_phase_backdrop(c.widescreen_nw_phase_backdrop);
    gpu_ws_set_nw_textured_edges(c.widescreen_nw_textured_edges, c.widescreen_nw_textured_edge_scale);
    // The sense is inverted: asking for the full mirror turns the fast wide path off, and leaving
    // it out turns the fast path on.
    gl_renderer_set_wide_fast(c.widescreen_nw_full_mirror ? 0 : 1);

    // Scratch columns shared by several site kinds below. Entry i of each column describes site i,
    // so a block must push to all of its columns in the same pass. They are locals that get
    // cleared and refilled, so a pointer from data() is good only for the call it is passed to.
    std::vector<uint32_t> addr, expect, mask, operand;
    std::vector<int32_t> values;
    for (const auto &s : c.widescreen_signed_x_bound_sites) {
        addr.push_back(s.address);
        expect.push_back(s.expected);
    }
    gpu_ws_set_signed_x_bound_sites(addr.data(), expect.data(), count_of(addr.size()));
    gpu_ws_set_clear_reveal(c.widescreen_clear_reveal);
    gpu_ws_set_cull_guard_pixels(c.widescreen_cull_guard_pixels);
    gpu_ws_set_activation_guard_pixels(c.widescreen_cull_activation_guard_pixels);
    gpu_ws_set_explicit_cull_sites(c.widescreen_cull_bias_sites.data(), count_of(c.widescreen_cull_bias_sites.size()),
                                   c.widescreen_cull_slti_sites.data(), count_of(c.widescreen_cull_slti_sites.size()),
                                   c.widescreen_cull_range_sites.data(), count_of(c.widescreen_cull_range_sites.size()));
    gpu_ws_set_slti_lower_cull_sites(c.widescreen_cull_slti_lower_sites.data(),
                                     count_of(c.widescreen_cull_slti_lower_sites.size()));
    gpu_ws_set_bias_lower_cull_sites(c.widescreen_cull_bias_lower_sites.data(),
                                     count_of(c.widescreen_cull_bias_lower_sites.size()));
    gpu_ws_set_negsub_cull_sites(c.widescreen_cull_negsub_sites.data(), count_of(c.widescreen_cull_negsub_sites.size()));
    gpu_ws_set_vxrange_cull_sites(c.widescreen_cull_vxrange_sites.data(),
                                  count_of(c.widescreen_cull_vxrange_sites.size()));
    gpu_ws_set_depth_cull_sites(c.widescreen_cull_depth_sites.data(), count_of(c.widescreen_cull_depth_sites.size()));
    gpu_ws_set_plane_nx_sites(c.widescreen_cull_plane_nx_sites.data(), count_of(c.widescreen_cull_plane_nx_sites.size()));
    gpu_ws_set_xclip_load_sites(c.widescreen_cull_xclip_load_sites.data(),
                                count_of(c.widescreen_cull_xclip_load_sites.size()));
    gpu_ws_set_branch_cull_sites(c.widescreen_cull_bltz_sites.data(), count_of(c.widescreen_cull_bltz_sites.size()),
                                 c.widescreen_cull_bgez_sites.data(), count_of(c.widescreen_cull_bgez_sites.size()),
                                 c.widescreen_cull_branch_keep_sites.data(),
                                 count_of(c.widescreen_cull_branch_keep_sites.size()));
    // Picks the first width that is stated: an explicit edge width, else the first screen width
    // immediate, else 320. With an edge width of 0 and immediates {368, 384} the result is 368;
    // with no immediates it is 320. The empty() test must come before the [0], which has no bounds
    // check.
    const uint32_t edge_width = c.widescreen_cull_clip_edge_width != 0 ? c.widescreen_cull_clip_edge_width
                                : !c.widescreen_cull_screen_w_imms.empty() ? c.widescreen_cull_screen_w_imms[0]
                                                                            : 320u;
    gpu_ws_set_clip_edge_x_load_sites(c.widescreen_cull_clip_edge_x_load_sites.data(),
                                      count_of(c.widescreen_cull_clip_edge_x_load_sites.size()), edge_width);

    // addr and expect still hold the signed bound sites and must be emptied before reuse. mask
    // needs no clear because this block is its only user. Forgetting one clear would shift the
    // columns against each other, and the count, taken from addr alone, would not show it.
    addr.clear();
    expect.clear();
    for (const auto &s : c.widescreen_cull_masked_reject_sites) {
        addr.push_back(s.address);
        expect.push_back(s.expected);
        mask.push_back(s.reject_mask);
    }
    gpu_ws_set_masked_reject_sites(addr.data(), expect.data(), mask.data(), count_of(addr.size()));

    // values is filled here for the first time, which is why only addr and expect are cleared. The
    // next block uses it again for half extents and therefore clears it too.
    addr.clear();
    expect.clear();
    for (const auto &s : c.widescreen_cull_keep_sites) {
        addr.push_back(s.address);
        expect.push_back(s.expected);
        values.push_back(s.result);
    }
    gpu_ws_set_cull_keep_sites(addr.data(), expect.data(), values.data(), count_of(addr.size()));

    addr.clear();
    expect.clear();
    values.clear();
    for (const auto &s : c.widescreen_cull_scale_sites) {
        addr.push_back(s.address);
        expect.push_back(s.expected);
        operand.push_back(s.operand);
        values.push_back(s.half_extent);
    }
    gpu_ws_set_cull_scale_sites(addr.data(), expect.data(), operand.data(), values.data(), count_of(addr.size()));

    addr.clear();
    expect.clear();
    for (const auto &s : c.widescreen_cull_angle_sites) {
        addr.push_back(s.address);
        expect.push_back(s.expected);
    }
    gpu_ws_set_angle_sites(addr.data(), expect.data(), count_of(addr.size()));

    // Each clamp is built by position, so the order address, expected, register, maximum must
    // follow the declaration of PSXDrawDistanceClampSite.
    std::vector<PSXDrawDistanceClampSite> clamps;
    for (const auto &s : c.draw_distance_clamps)
        clamps.push_back({s.address, s.expected, s.reg, s.max});
    psx_draw_distance_set_clamp_sites(clamps.data(), static_cast<int32_t>(clamps.size()));

    // Two kinds of data go into one call: eight columns with an entry per site, and the settings
    // of the cone that all its sites share, such as the hysteresis and the queue limits. The
    // columns are separate vectors here, so nothing from the blocks above can mix in.
    const auto &cone = c.widescreen_cull_aspect_cone;
    std::vector<uint32_t> cone_addr, cone_expect, obj, xr, zr, yr, guard;
    std::vector<int32_t> cosine;
    for (const auto &s : c.widescreen_cull_aspect_cone_sites) {
        cone_addr.push_back(s.address);
        cone_expect.push_back(s.expected);
        cosine.push_back(s.cosine_threshold);
        obj.push_back(s.object_reg);
        xr.push_back(s.x_reg);
        zr.push_back(s.z_reg);
        yr.push_back(s.y_reg);
        guard.push_back(s.queue_guard ? 1u : 0u);
    }
    gpu_ws_set_aspect_cone(cone_addr.data(), cone_expect.data(), cosine.data(), obj.data(), xr.data(), zr.data(),
                           yr.data(), guard.data(), count_of(cone_addr.size()), cone.forward_addr,
                           cone.object_type_offset, cone.hysteresis_pixels, cone.queue_reserve,
                           cone.queue_count_addrs.data(), cone.queue_capacities.data(), cone.queue_type_masks.data());
    gte_ws_configure_dome_sites(c.widescreen_dome_call_sites.data(),
                                static_cast<int32_t>(c.widescreen_dome_call_sites.size()));
    gpu_ws_set_auto_hooks(c.widescreen_cull_auto_screen_x, c.widescreen_cull_auto_backdrop);
    // Called when at least one of the two lists has entries; the other may be empty and then goes
    // over with a count of 0. With both empty the call is left out and the receiver keeps whatever
    // it had. The backdrop sites below follow the same rule.
    if (!c.widescreen_cull_screen_w_imms.empty() || !c.widescreen_cull_screen_h_imms.empty())
        gpu_ws_set_cull_imms(c.widescreen_cull_screen_w_imms.data(), count_of(c.widescreen_cull_screen_w_imms.size()),
                             c.widescreen_cull_screen_h_imms.data(), count_of(c.widescreen_cull_screen_h_imms.size()));
    if (!c.widescreen_backdrop_x_sites.empty())
        psx_ws_set_backdrop_sites(c.widescreen_backdrop_x_sites.data(), count_of(c.widescreen_backdrop_x_sites.size()));
}

// The hotkey that [controller] direct_shortcut names, bound to one gamepad button.
static void hand_off_direct_shortcut(const RuntimeConfig &rt)
{
    // No shortcut configured is the ordinary case and stays silent; only a name that is given but
    // not understood is reported further down.
    if (rt.direct_shortcut.empty())
        return;
    const std::string &s = rt.direct_shortcut;
    // The number doubles as the index into the codes array below, so the two orders must match. A
    // new shortcut needs a number here and its variable at the same place there.
    const int which = s == "rewind" ? 0 : s == "save_state_menu" ? 1 : s == "fast_forward" ? 2
                    : s == "fast_forward_toggle" ? 3 : -1;
    // SDL2 knows gamepad buttons 0..20 by the same names and numbers; later ones are unknown here.
    const int button = SDL_GameControllerGetButtonFromString(rt.direct_shortcut_button.c_str());
    // Both parts have to be known before anything is written, so a bad pair leaves all four
    // hotkeys as they were. The test also keeps the array index and the shift count within range.
    if (which < 0 || button < 0 || button > 25) {
        std::fprintf(stderr, "velmorath: [controller] direct_shortcut '%s' / button '%s' not recognised; ignored\n",
                     rt.direct_shortcut.c_str(), rt.direct_shortcut_button.c_str());
        return;
    }
    // A pad hotkey is stored as 1000 plus the button's bit. "fast_forward" on "start", which is
    // button 6 in SDL2, writes 1000 + 64 = 1064 into g_hotkey_pad_fast_forward; "a", button 0,
    // gives 1001.
    int *codes[4] = {&g_hotkey_pad_rewind, &g_hotkey_pad_save_state_menu, &g_hotkey_pad_fast_forward,
                     &g_hotkey_pad_fast_forward_toggle};
    *codes[which] = 1000 + (1 << button);
}

// Splits the controller settings between the start-up context, where later steps can still change
// them, and the serial port module, which is told at once. Keys with a has_ flag but no fallback
// value here leave the existing default alone.
static void hand_off_controller(StartupContext &ctx, const RuntimeConfig &rt)
{
    ctx.pad_mode = rt.has_pad_mode ? std::array<int, 2>{rt.pad_mode[0], rt.pad_mode[1]} : std::array<int, 2>{1, 1};
    // A second copy of the mode as configured, so that it remains known after a later step changes
    // pad_mode.
    ctx.config_pad_mode = ctx.pad_mode;
    for (int p = 0; p < 2; ++p)
        if (rt.has_pad_device[p])
            ctx.pad_device[p] = rt.pad_device[p];
    ctx.deadzone = rt.has_deadzone ? rt.deadzone : 3277;
    // deadzone always holds a usable number, while deadzone_explicit says whether the game chose
    // it. With no key they are 3277 and -1; with a key of 5000 both are 5000, and a key of 0 still
    // counts as a choice.
    ctx.deadzone_explicit = rt.has_deadzone ? rt.deadzone : -1;
    if (rt.has_anti_deadzone)
        controller_anti_deadzone = rt.anti_deadzone;
    ctx.lock_mode = rt.lock_mode;
    // The configuration counts the ports from 1 and the receiver from 0: port 2 becomes 1, and any
    // other number becomes 0.
    if (rt.has_multitap_port)
        sio_set_multitap_port(rt.multitap_port == 2 ? 1 : 0);
    if (rt.has_multitap_analog)
        sio_set_multitap_analog(rt.multitap_analog ? 1 : 0);
    sio_set_legacy_cfg(rt.legacy_pad_config ? 1 : 0);
}

static void hand_off_overlay_floor(const GameConfig &cfg, const RuntimeConfig &rt)
{
    // The mask drops the segment bits, so cached, uncached and physical forms of an address
    // compare alike. A load address of 0x80020000 with 0x80000 bytes of text ends at 0x800A0000,
    // which becomes a floor of 0xA0000. An end at or below 0x10000, as with an unset address and
    // size, leaves the default floor.
    const uint32_t end = (cfg.load_address + cfg.text_size) & 0x1FFFFFFFu;
    if (end > 0x10000)
        g_overlay_region_floor = end;
    // Runs before the overrides below, so the start of the text is checked against the floor known
    // at this point. In the example above, 0x20000 lies over 0x10000 and under 0xA0000 and is
    // taken; a game loaded at 0x80010000 gives exactly 0x10000 and leaves g_text_image_lo
    // unchanged.
    const uint32_t lo = cfg.load_address & 0x1FFFFFFFu;
    if (lo > 0x10000 && lo < g_overlay_region_floor)
        g_text_image_lo = lo;
    // Overrides go from weak to strong: the text end, then the configuration key, then the
    // environment variable. Each is masked before its check, and one that falls below 0x10000 is
    // ignored, so the previous floor stays.
    if (rt.has_overlay_region_floor && (rt.overlay_region_floor & 0x1FFFFFFFu) > 0xFFFF)
        g_overlay_region_floor = rt.overlay_region_floor & 0x1FFFFFFFu;
    if (const char *v = std::getenv("PSX_OVERLAY_REGION_FLOOR"); v && *v) {
        const uint32_t floor = parse_u32_base0(v) & 0x1FFFFFFFu;
        if (floor > 0xFFFF)
            g_overlay_region_floor = floor;
    }
    std::printf("velmorath: overlay_region_floor = 0x%05X (game text end), text_image_lo = 0x%05X\n",
                g_overlay_region_floor, g_text_image_lo);
}

// Commands of game.toml are run by the overlay compiler; they are taken only from the game.toml
// beside the executable or the one --game names, never from one found in the working folder or
// above the executable, where anyone may have left a file.
static bool commands_trusted(const StartupContext &ctx)
{
    if (ctx.cli.has_game)
        return true;
    std::error_code ec;
    // Compares the files themselves and not the spelling of the paths, so a relative path or a
    // link to the same file also matches. The form with ec does not throw; a failure, for instance
    // when no game.toml lies beside the executable, counts as no match.
    return fs::equivalent(ctx.config_path, exe_dir_from_argv(ctx.argv0) / "game.toml", ec) && !ec;
}

static void hand_off_overlay_worker(StartupContext &ctx, const GameConfig &cfg, const RuntimeConfig &rt)
{
    ctx.overlay_cache = rt.overlay_cache;
    // With the cache off, ctx.overlay is left untouched, so its contents mean something only while
    // ctx.overlay_cache is true.
    if (!rt.overlay_cache)
        return;
    OverlayWorkerSettings &o = ctx.overlay;
    o.project_root = cfg.project_root;
    o.game_id = cfg.id;
    o.config_path = ctx.config_path;
    o.argv.assign(ctx.argv, ctx.argv + ctx.argc);
    // Computed from the whole game configuration while it is still at hand, because later steps
    // work from the start-up context and not from the record.
    o.codegen_config_hash = VelmorathV4::overlay_codegen_config_hash(cfg);
    o.native_block = rt.overlay_native_block;
    o.backend = rt.overlay_backend;
    const bool trusted = commands_trusted(ctx);
    const bool has_cmd = !rt.overlay_autocompile_cmd.empty() || !rt.overlay_autocompile_cmd_tcc.empty();
    if (has_cmd && !trusted)
        std::fprintf(stderr,
                     "velmorath: %s is not the game.toml beside the executable; its overlay_autocompile commands are "
                     "ignored (name it with --game to use them)\n",
                     ctx.config_path.c_str());
    // Flag and text are kept in step: a command that is refused or not configured leaves the flag
    // false and the text empty, so even a reader that overlooks the flag finds nothing to run. The
    // second compiler's command gets the same treatment separately, so one can exist without the
    // other.
    o.has_autocompile_cmd = trusted && !rt.overlay_autocompile_cmd.empty();
    o.autocompile_cmd = o.has_autocompile_cmd ? rt.overlay_autocompile_cmd : std::string();
    o.has_autocompile_cmd_tcc = trusted && !rt.overlay_autocompile_cmd_tcc.empty();
    o.autocompile_cmd_tcc = o.has_autocompile_cmd_tcc ? rt.overlay_autocompile_cmd_tcc : std::string();
    o.capture_history = rt.overlay_capture_history;
    o.capture_persist_dir = rt.overlay_capture_persist_dir;
}

void hand_off_game_config(StartupContext &ctx, const GameConfig &cfg)
{
    HostVideoState &hv = host_video_state();
    const RuntimeConfig &rt = cfg.runtime;
    ctx.game_name = cfg.name;
    ctx.game_id = cfg.id;
    ctx.region = cfg.region;
    ctx.players = cfg.players;
    ctx.has_disc_crc = cfg.has_disc_crc;
    ctx.disc_crc = cfg.disc_crc;
    ctx.offer_vulkan = cfg.video_offer_vulkan || rt.offer_vulkan;
    // The offline pad count is held to one or two whatever the game declares: 0 players gives 1
    // pad and 4 players give 2. ctx.players keeps the declared number.
    g_offline_pad_count = std::clamp(cfg.players, 1, 2);
    ctx.audio_buffer_ms = rt.buffer_ms;

    hand_off_netplay_block(cfg);

    // Discs the game lists come first; the disc folder is searched only when it lists none. The
    // serial and fingerprint maps are built from cfg.discs and not from this roster, so discs
    // found in the folder get no entries there.
    ctx.roster = cfg.discs;
    if (ctx.roster.empty())
        ctx.roster = disc_folder_roster(ctx.argv0);
    hand_off_disc_maps(cfg);

    if (!ctx.roster.empty())
        ctx.boot_disc_path = ctx.roster[0];
    if (rt.has_memcard_dir)
        ctx.memcard_dir = rt.memcard_dir;
    if (rt.has_window_title)
        ctx.window_title = rt.window_title;
    // The default port is filled in either way, and debug_port_asked tells a configured 4370 from
    // the fallback.
    ctx.debug_port = rt.has_debug_port ? rt.debug_port : 4370;
    ctx.debug_port_asked = rt.has_debug_port;

    text_xlate_init(cfg.project_root.c_str(), rt.language.c_str());
    ctx.language = rt.language;
    ctx.languages = rt.languages;

    ctx.instant_max_per_frame = rt.has_instant_max_per_frame ? rt.instant_max_per_frame : 0;
    ctx.warm_cd_routes = rt.warm_cd_routes;
    ctx.disc_speed = rt.has_disc_speed ? rt.disc_speed : std::string();

    if (rt.has_turbo_loads || rt.has_offer_turbo_loads)
        std::printf("velmorath: game.toml [runtime] %s%s%s is DEPRECATED and ignored; load acceleration is off unless "
                    "the player enables the \"Fast Loading (host pacing)\" mod. Remove the key from game.toml.\n",
                    rt.has_turbo_loads ? "turbo_loads" : "",
                    rt.has_turbo_loads && rt.has_offer_turbo_loads ? " / " : "",
                    rt.has_offer_turbo_loads ? "offer_turbo_loads" : "");
    // This key can only turn the sink on. When it is absent both flags are left as they are, not
    // cleared. One flag holds the configured choice and the other the live state.
    if (rt.turbo_audio_sink) {
        hv.turbo_audio_sink_config_enabled = 1;
        hv.turbo_audio_sink_enabled = 1;
        std::printf("velmorath: turbo_audio_sink enabled (opt-in)\n");
    }

    hand_off_idle_skip(rt);

    psx_precise_slice_init_from_env();
    for (uint32_t site : cfg.vsync_query_event_horizon_sites)
        psx_vsync_query_hle_add_event_horizon_site(site);
    for (uint32_t site : cfg.vsync_query_event_horizon_extra_sites)
        psx_vsync_query_hle_add_extra_event_horizon_site(site);

    hand_off_display(rt);
    // Takes the path and not the record, so the projection scale gets its settings from the
    // configuration file by itself; ctx.config_path must be set before this step.
    hv.fov_scale = psx_projection_scale_load_config(ctx.config_path);
    hv.low_latency_input = rt.low_latency_input ? 1 : 0;
    gl_renderer_set_texture_window_batching(rt.texture_window_batching);
    hv.render_thread = rt.render_thread ? 1 : 0;
    hv.frame_generation = rt.frame_generation ? 1 : 0;
    hv.frame_generation_method = rt.frame_generation_method;

    hand_off_cycle_scale(rt);

    hv.present_thread = rt.present_thread ? 1 : 0;
    hv.video_vsync = rt.vsync;
    hv.frame_interpolation = rt.frame_interpolation ? 1 : 0;
    hv.frame_interpolation_fps = rt.frame_interpolation_fps;
    hv.fmv_skip_total_table = rt.fmv_skip_total_table;
    hv.fmv_skip_movie_id = rt.fmv_skip_movie_id;
    // Zero means that no end total was given and keeps the host's default, unlike the neighbouring
    // fields, which are copied even when they are zero.
    if (rt.fmv_skip_end_total != 0)
        hv.fmv_skip_end_total = rt.fmv_skip_end_total;
    hv.fmv_skip_no_xa = rt.fmv_skip_no_xa ? 1 : 0;
    hv.fmv_skip_no_xa_hold = rt.fmv_skip_no_xa_hold;

    hand_off_widescreen(cfg);

    g_audio_spu_hq = rt.spu_hq ? 1 : 0;
    hv.auto_skip_fmv = rt.auto_skip_fmv ? 1 : 0;
    g_jogcon_ffb = rt.experimental_jogcon_force_feedback ? 1 : 0;
    g_jogcon_ffb_invert = rt.experimental_jogcon_force_feedback_invert ? 1 : 0;
    if (rt.experimental_jogcon_force_feedback)
        std::printf("velmorath: EXPERIMENTAL JogCon force feedback on by the title's default (wheels only; the player "
                    "setting overrides)\n");

    hand_off_direct_shortcut(rt);
    hand_off_controller(ctx, rt);

    // The variable can only force this on; without it the present value stays.
    if (env_flag("PSX_GL_FORCE_CPU_PRESENT"))
        hv.gl_fbo_present = 1;

    ctx.entry_pc = cfg.entry_pc;
    ctx.exe_path = cfg.exe;
    ctx.load_address = cfg.load_address;
    s_openbios_allowed = rt.openbios ? 1 : 0;
    ctx.fast_boot = rt.fast_boot;
    ctx.bios_hle = rt.bios_hle;
    ctx.bios_hle_keep_intro = rt.bios_hle_keep_intro;
    psx_hle_scheduler_set_default(rt.hle_scheduler ? 1 : 0);

    hand_off_overlay_floor(cfg, rt);
    hand_off_overlay_worker(ctx, cfg, rt);

    // Printed last on purpose of order: an exception from any receiver leaves the function
    // earlier, so this line in the log means that the whole hand-over was completed.
    std::printf("velmorath: loaded game config %s (%s, %s)\n", ctx.config_path.c_str(), cfg.name.c_str(),
                cfg.id.c_str());
}

void hand_off_without_config(StartupContext &ctx)
{
    // These values repeat the fallbacks of the configured path: port 4370, mode 1 on both pads,
    // deadzone 3277 with -1 for "not chosen". A changed default has to be changed in both places,
    // or runs with and without a game.toml will differ.
    ctx.debug_port = 4370;
    ctx.debug_port_asked = false;
    ctx.window_title.clear();
    ctx.players = 1;
    ctx.pad_mode = {1, 1};
    ctx.config_pad_mode = {1, 1};
    ctx.deadzone = 3277;
    ctx.deadzone_explicit = -1;
    ctx.language = "en";
    ctx.audio_buffer_ms = 180;
    ctx.load_address = 0;
    ctx.entry_pc = 0;
    ctx.instant_max_per_frame = 0;
    // An empty roster and a disabled overlay cache mean there is no disc to choose from and no
    // overlay settings to read, so ctx.overlay needs no defaults here.
    ctx.roster.clear();
    ctx.overlay_cache = false;
    // No game declares how its waits behave, so the plain run skips idle loops: a skipped wait
    // changes nothing the guest can observe, and interpreting it costs most of the host's time.
    // PSX_IDLE_SKIP and tuning.ini still decide over this.
    decide_idle_skip(true);
}

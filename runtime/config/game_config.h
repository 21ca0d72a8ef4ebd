// game_config: the per-game configuration read from game.toml at start-up.
// GameConfig is a plain value record built once by load_game_config; RuntimeConfig is the block
// that start-up pushes into the subsystems (a graphics preset carries a complete copy of it).
// Every loader here throws std::runtime_error whose text is the final message; toml11's own
// errors (missing key, wrong type) pass through unchanged. No state is kept between calls.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/host_paths.h" // host_path_is_absolute, host_resolve
#include "runtime/config/widescreen_config.h"

namespace VelmorathV4 {

// The part of game.toml that start-up hands to the running system: [localization], [runtime],
// [wendrath_timing], [timing], [video], [audio] and [controller]. Enumerations are small codes
// (see the comments); "has_" members are presence flags.
struct RuntimeConfig {
    // One selectable language of the title.
    struct LanguageOption {
        std::string code;
        std::string label;
    };
    // A warm CD route: reading arm_lba arms delivery of lbas at instant_max_per_frame sectors per frame.
    struct WarmCdRoute {
        std::int32_t arm_lba = 0;            // 0..0x7FFFFFFF
        std::vector<std::int32_t> lbas;      // 1..64 sectors, each 0..0x7FFFFFFF
        std::int32_t instant_max_per_frame = 32; // 1..4096
    };
    // Holds when the size-byte guest value at addr, masked with mask, equals value.
    struct GuestCycleScaleGatePred {
        std::uint32_t addr = 0;
        std::uint32_t size = 4; // 1, 2 or 4
        std::uint32_t mask = 0xFFFFFFFFu;
        std::uint32_t value = 0;
    };

    bool has_debug_port = false;
    std::uint16_t debug_port = 0;
    std::string language = "en";
    std::vector<LanguageOption> languages;
    bool has_window_title = false;
    std::string window_title;
    bool has_controller = false;
    std::string controller; // "", "digital" or "dualshock"
    bool has_memcard_dir = false;
    std::filesystem::path memcard_dir;
    bool has_disc_speed = false;
    std::string disc_speed;
    bool has_instant_max_per_frame = false;
    std::uint32_t instant_max_per_frame = 0;
    std::vector<WarmCdRoute> warm_cd_routes; // at most 17, the deprecated single table first
    bool fast_boot = false;
    bool openbios = true;
    bool bios_hle = true;
    bool bios_hle_keep_intro = false;
    bool hide_hidden_mod_features = false;
    bool hle_scheduler = true;
    bool overlay_cache = false;
    bool overlay_capture_history = false;
    std::string overlay_capture_persist_dir; // project-relative, never leaves the project
    bool turbo_loads = false;
    bool has_turbo_loads = false;
    bool offer_turbo_loads = false;
    bool has_offer_turbo_loads = false;
    bool turbo_audio_sink = false;
    bool idle_skip = false;
    bool idle_skip_store_counters = false;
    std::vector<std::uint32_t> idle_skip_store_counter_sites;
    bool has_overlay_autocompile_cmd = false;
    std::string overlay_autocompile_cmd; // carried only; this loader never runs it
    bool has_overlay_autocompile_cmd_tcc = false;
    std::string overlay_autocompile_cmd_tcc; // carried only
    std::string overlay_backend;
    bool has_overlay_region_floor = false;
    std::uint32_t overlay_region_floor = 0; // as written, segment bits included
    std::vector<std::uint32_t> overlay_native_block;
    bool has_wendrath_timing = false;
    std::string timing_mode = "stock"; // lower case
    std::int32_t timing_extra_early = 0;
    std::int32_t timing_extra_late = 0;
    std::int32_t supersampling = 1;
    std::int32_t depth24_trailing_margin = 8;
    std::int32_t internal_resolution = 0;     // lines: 1 native, -1 display, 2..8640, 0 unset
    bool dynamic_resolution = false;
    std::int32_t dynamic_resolution_min = 720; // lines, as internal_resolution
    std::int32_t resolution_reference_lines = 240;
    std::int32_t window_width = 0;
    bool antialiasing = true;
    std::int32_t antialiasing_mode = 0; // 0 off, 1 fxaa, 2 fxaa_hq
    float bloom = 0.0f;
    std::filesystem::path post_shader;
    std::int32_t supersample_milli = 1000;
    std::int32_t texture_filtering = 0; // 0 nearest, 1 bilinear, 3 xbr
    std::int32_t fmv_filter = 0;        // 0 nearest, 1 bilinear, 2 sharp, 3 bicubic
    std::int32_t renderer = 1;          // 0 software, 1 opengl, 2 vulkan
    bool geometry_correction = false;
    bool perspective_texturing = false;
    bool pgxp_cpu_mode = false;
    double pgxp_tolerance = 0.5;
    bool has_pgxp_tolerance = false;
    bool pgxp_position_fallback = true;
    bool has_pgxp_position_fallback = false;
    bool pgxp_preserve_projection = false;
    bool pgxp_depth_buffer = false;
    bool fmv_chroma_smoothing = false;
    std::int32_t texture_lod = 0; // 0 off, 1 mipmap
    std::int32_t anisotropic_filtering = 1;
    bool accurate_blending = true;
    std::int32_t dithering = 1; // 0 off, 1 on, 2 fine
    bool pgxp_color_correction = false;
    std::int32_t pgxp_seam = 0; // 0 off, 1 fine, 2 wide
    double pgxp_depth_threshold = 4096.0;
    bool pgxp_mod_only = false;
    bool offer_vulkan = false;
    bool texture_window_batching = false;
    bool render_thread = false;
    bool frame_generation = false;
    std::int32_t frame_generation_method = 0; // 0 redraw, 1 reprojection
    std::uint32_t guest_cycle_scale = 1;      // 1..64
    bool guest_cycle_scale_gated = false;
    bool guest_cycle_scale_batch = false;
    std::vector<GuestCycleScaleGatePred> guest_cycle_scale_gate; // at most 8
    bool present_thread = false;
    bool low_latency_input = true;
    std::int32_t vsync = 1; // -1 adaptive, 0 off, 1 on, 2 vrr
    bool frame_interpolation = false;
    std::int32_t frame_interpolation_fps = 0;
    bool offer_frame_interpolation = true;
    std::int32_t crt_filter = 0; // 0 raw, 1 crt, 2 composite, 3 trinitron
    bool scanlines = false;
    double scanline_strength = 0.5;
    bool auto_skip_fmv = false;
    bool offer_skip_fmv = true;
    std::int32_t fmv_skip_total_table = 0;
    std::int32_t fmv_skip_movie_id = 0;
    std::int32_t fmv_skip_end_total = 0;
    bool fmv_skip_no_xa = false;
    std::int32_t fmv_skip_no_xa_hold = 4; // VBlanks
    std::int32_t aspect_num = 4;
    std::int32_t aspect_den = 3;
    std::int32_t buffer_ms = 180;
    bool spu_hq = false;
    bool has_pad_mode = false;
    std::array<std::int32_t, 2> pad_mode{1, 1}; // players 1 and 2: 1 analog, 2 digital
    std::array<bool, 2> has_pad_device{false, false};
    std::array<std::string, 2> pad_device;
    bool lock_mode = false;
    bool lock_device = false;
    bool has_deadzone = false;
    std::int32_t deadzone = 0;
    bool has_multitap_port = false;
    std::int32_t multitap_port = 1;
    std::string direct_shortcut;
    std::string direct_shortcut_button;
    bool experimental_jogcon_force_feedback = false;
    bool experimental_jogcon_force_feedback_invert = false;
    bool has_multitap_analog = false;
    bool multitap_analog = true;
    bool has_multitap = false;
    bool multitap = true;
    bool legacy_pad_config = false;
    bool has_anti_deadzone = false;
    std::int32_t anti_deadzone = 0;
};

// One graphics preset of game.toml: a complete runtime block with the preset's [video] keys applied.
struct QualityPreset {
    std::string name;              // "low", "medium", "high" or "ultra"
    RuntimeConfig config;
    std::vector<std::string> keys; // the [video] keys the preset sets, in file order
};

// One [[recompiler.patch]] instruction patch.
struct RecompilerPatch {
    std::string id;            // non-empty, unique in the file
    std::uint32_t address = 0; // word-aligned, as written
    std::uint32_t expected = 0;
    std::uint32_t replacement = 0;
    std::string note;
};

// The parsed game.toml. Guest addresses are kept as written (no segment masking).
struct GameConfig {
    std::filesystem::path config_path;  // absolute
    std::filesystem::path project_root;
    std::string name;
    std::string id;
    std::string region;
    std::int32_t players = 1;
    std::filesystem::path exe;
    std::uint32_t load_address = 0;
    std::uint32_t entry_pc = 0;
    std::uint32_t text_size = 0;
    std::uint32_t stack_base = 0;
    std::vector<std::filesystem::path> discs;
    std::vector<std::string> disc_serials;
    bool has_disc_crc = false;
    std::uint32_t disc_crc = 0;
    std::string disc_sha1; // lower case
    bool netplay_require_cue = false;
    std::int32_t netplay_required_tracks = 0;
    bool netplay_has_required_leadout_lba = false;
    std::uint32_t netplay_required_leadout_lba = 0;
    std::string netplay_required_disc_fp;
    std::vector<std::string> netplay_required_disc_fps;
    std::string netplay_local_viewport;          // "" or "vertical_split"
    std::string netplay_local_viewport_aspect;   // "", "16:9", "21:9", "fixed" or "adaptive"
    std::string netplay_local_viewport_renderer; // "", "native_wide" or "projection"
    std::vector<std::uint32_t> netplay_local_viewport_width_sites;
    std::uint32_t netplay_local_viewport_state_addr = 0;
    std::vector<std::uint32_t> netplay_local_viewport_state_values;
    bool netplay_content_negotiation = false;

    std::filesystem::path recompiler_seeds;
    std::filesystem::path recompiler_bios_thunks;
    std::filesystem::path recompiler_bios_config;
    std::filesystem::path recompiler_out_dir;
    bool recompiler_strict = true;
    std::string recompiler_discovery = "whole-image"; // or "reachable"
    std::string recompiler_out_stem;
    std::vector<RecompilerPatch> recompiler_patches;

    RuntimeConfig runtime;

    std::vector<std::uint32_t> widescreen_sprite_tag_funcs;
    std::uint32_t widescreen_sprite_anchor_addr = 0;
    bool widescreen_hud_sprt_squash = false;
    bool widescreen_auto_ui_squash = false;
    bool widescreen_auto_ui_in_place = false;
    bool widescreen_auto_ui_proportional = false;

    std::vector<std::uint32_t> data_shards_funcs;
    std::vector<std::uint32_t> recompiler_mod_function_entry_funcs;
    std::vector<std::uint32_t> recompiler_mod_instruction_sites;
    std::vector<std::uint32_t> recompiler_hot_funcs;
    bool recompiler_load_charge_batch = false;
    std::vector<std::uint32_t> recompiler_load_charge_batch_funcs;
    std::uint32_t vsync_query_func = 0;
    std::uint32_t vsync_query_counter_addr = 0;
    std::uint32_t vsync_query_gpustat_ptr_addr = 0;
    std::uint32_t vsync_query_timer1_ptr_addr = 0;
    std::uint32_t vsync_query_timer1_cache_addr = 0;
    std::vector<std::uint32_t> vsync_query_event_horizon_sites;
    std::vector<std::uint32_t> vsync_query_event_horizon_extra_sites;
    bool vsync_query_event_horizon_any = false;

    std::vector<std::uint32_t> widescreen_cull_bias_sites;
    std::vector<std::uint32_t> widescreen_cull_bias_lower_sites;
    std::vector<std::uint32_t> widescreen_cull_range_sites;
    std::vector<std::uint32_t> widescreen_cull_a1_sites;
    std::vector<std::uint32_t> widescreen_cull_screen_x_sites;
    std::vector<std::uint32_t> widescreen_cull_slti_sites;
    std::vector<std::uint32_t> widescreen_cull_slti_lower_sites;
    std::vector<std::uint32_t> widescreen_cull_bltz_sites;
    std::vector<std::uint32_t> widescreen_cull_negsub_sites;
    std::vector<std::uint32_t> widescreen_cull_vxrange_sites;
    std::vector<std::uint32_t> widescreen_cull_depth_sites;
    std::vector<std::uint32_t> widescreen_cull_plane_nx_sites;
    std::vector<std::uint32_t> widescreen_cull_xclip_load_sites;
    std::vector<std::uint32_t> widescreen_cull_nclip_keep_sites;
    std::vector<std::uint32_t> widescreen_cull_nclip_exact_sites;
    std::vector<std::uint32_t> widescreen_cull_branch_keep_sites;
    std::vector<WidescreenCullKeepSite> widescreen_cull_keep_sites;
    std::vector<WidescreenCullScaleSite> widescreen_cull_scale_sites;
    std::vector<WidescreenAngleSite> widescreen_cull_angle_sites;
    std::vector<WidescreenAspectConeSite> widescreen_cull_aspect_cone_sites;
    WidescreenAspectConeConfig widescreen_cull_aspect_cone;
    std::uint32_t widescreen_cull_guard_pixels = 0;
    std::uint32_t widescreen_cull_activation_guard_pixels = 0;
    std::vector<std::uint32_t> widescreen_cull_screen_w_imms{320, 321};
    std::vector<std::uint32_t> widescreen_cull_screen_h_imms{224, 241};
    std::vector<std::uint32_t> widescreen_backdrop_x_sites;
    std::vector<std::uint32_t> widescreen_backdrop_unsquash_funcs;
    std::vector<std::uint32_t> widescreen_dome_call_sites;
    bool widescreen_cull_auto_screen_x = false;
    bool widescreen_cull_auto_backdrop = false;
    bool widescreen_full_2d = false;
    bool widescreen_gte_game_mode = false;
    bool widescreen_precise_nclip = false;
    std::uint32_t widescreen_gameplay_state_addr = 0;
    std::vector<std::uint32_t> widescreen_gameplay_state_values;
    bool widescreen_native_wide = true;
    bool widescreen_nw_hud_corners = false;
    std::uint32_t widescreen_nw_left_hud_packet_lo = 0;
    std::uint32_t widescreen_nw_left_hud_packet_hi = 0;
    bool widescreen_nw_backdrop = false;
    bool widescreen_clear_reveal = false;
    bool widescreen_nw_flat_backdrop = false;
    bool widescreen_nw_phase_backdrop = false;
    bool widescreen_nw_textured_edges = false;
    std::int32_t widescreen_nw_textured_edge_scale = 0;
    bool widescreen_nw_full_mirror = false;
    std::vector<WidescreenSignedBoundSite> widescreen_signed_x_bound_sites;
    bool widescreen_offer = true;
    bool video_offer_vulkan = false;
    bool widescreen_adaptive_view = false;
    bool widescreen_offer_ultrawide = false;
    // The background-layer defaults are the one title's guest layout.
    std::uint32_t widescreen_bg2d_count_site = 0;
    std::uint32_t widescreen_bg2d_startcol_site = 0;
    std::uint32_t widescreen_bg2d_startx_site = 0;
    std::uint32_t widescreen_bg2d_stream_left_site = 0;
    std::uint32_t widescreen_bg2d_stream_right_site = 0;
    std::uint32_t widescreen_bg2d_bufbase_site = 0;
    std::uint32_t widescreen_bg2d_cap_site = 0;
    std::uint32_t widescreen_bg2d_layer_base = 0x800971F8u;
    std::uint32_t widescreen_bg2d_ring_base = 0x800A21B8u;
    std::uint32_t widescreen_bg2d_map_size_addr = 0x800CD338u;
    std::uint32_t widescreen_bg2d_layer_stride_addr = 0x8008EC10u;
    std::uint32_t widescreen_bg2d_ring_cols = 64;
    std::uint32_t widescreen_bg2d_layer_count = 3;
    std::uint32_t widescreen_bg2d_layer_struct_stride = 84;
    std::uint32_t widescreen_bg2d_init_func = 0;
    std::uint32_t widescreen_bg2d_packet_cap = 1000;
    std::vector<std::uint32_t> widescreen_cull_bgez_sites;
    std::vector<std::uint32_t> widescreen_cull_clip_edge_x_load_sites;
    std::uint32_t widescreen_cull_clip_edge_width = 0;
    std::vector<WidescreenMaskedRejectSite> widescreen_cull_masked_reject_sites;
    std::vector<DrawDistanceClampSite> draw_distance_clamps;
    std::vector<QualityPreset> quality_presets; // at most four, in the order low, medium, high, ultra
};

// Reads game.toml at path (made absolute against the current directory) into a fresh record.
// Throws std::runtime_error with the final message on the first failing check.
GameConfig load_game_config(const std::filesystem::path &path);

// The folder that relative paths of the file at path resolve against: the file's folder when it
// holds licenses/velmorath-LICENSE, else the nearest of eight folders upwards holding .gitignore,
// .git or CMakeLists.txt, else the file's folder. Never throws for a missing file.
std::filesystem::path find_project_root(const std::filesystem::path &path);

// A hex text (optional blanks, sign and 0x; stops at the first non-hex character) as 32 bits.
// Throws "config field '<field>': expected hex string, ..." when no digit is read or the value
// exceeds 0xFFFFFFFF.
std::uint32_t parse_hex(const std::string &text, const std::string &field);

// name without a trailing ".bin" or ".exe" (any case); other names unchanged.
std::string derive_out_stem(const std::string &name);

// True for the 21 [video] keys a preset may set (exact, case-sensitive).
bool quality_key_supported(const std::string &key);
// True for the 12 of them a player may still change while a preset is in force.
bool quality_key_player_editable(const std::string &key);

} // namespace VelmorathV4

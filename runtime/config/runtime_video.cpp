// runtime_video: the [video], [audio] and [controller] readers of parse_runtime_block. Keys are
// read in a fixed order with strict TOML types; the first value out of range throws its message.
// A graphics preset runs the same readers over its own [video] table.
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "runtime/config/config_toml.h"
#include "runtime/config/pad_mode.h"
#include "runtime/config/resolution.h"
#include "runtime/config/toml_number.h"
#include "runtime/config/game_config_internal.h"
#include "runtime/config/runtime_config_internal.h"

namespace fs = std::filesystem;

namespace VelmorathV4 {

namespace {

// One accepted name of an enumerated key and its code.
struct EnumName {
    const char *name;
    // Codes need not be unique or consecutive: two names may share one.
    std::int32_t code;
};

} // namespace

// An absent key leaves out as it was, as in the other key readers here, so a table changes just
// the settings it names.
static void read_bool(const toml::value &t, const char *key, bool &out)
{
    if (t.contains(key))
        out = toml::find<bool>(t, key);
}

// An integer key range-tested on its 64-bit value; message has one {} for the value.
static void read_int(const toml::value &t, const char *key, std::int64_t lo, std::int64_t hi, const char *message,
                     std::int32_t &out)
{
    if (!t.contains(key))
        return;
    const std::int64_t v = toml::find<std::int64_t>(t, key);
    if (v < lo || v > hi)
        throw std::runtime_error(fmt::format(fmt::runtime(message), v));
    // The cast loses nothing as long as lo and hi themselves fit an int32, which holds for the
    // calls in this file.
    out = static_cast<std::int32_t>(v);
}

// An int32 key: the low 32 bits of the TOML integer.
static bool read_int32(const toml::value &t, const char *key, std::int32_t &out)
{
    if (!t.contains(key))
        return false;
    // No range error: a guest address such as 0x80010000, too big for a positive int32, is kept as
    // its bit pattern and reads as -2147418112. Callers that need limits test the result.
    out = cfg_low32(toml::find<std::int64_t>(t, key));
    return true;
}

// An enumerated key compared exactly (case included); message has one {} for the text, or none.
template <std::size_t N>
static void read_enum(const toml::value &t, const char *key, const EnumName (&names)[N], const char *message,
                      std::int32_t &out)
{
    if (!t.contains(key))
        return;
    const std::string text = toml::find<std::string>(t, key);
    // The first matching row wins and out is written just on a match; text that matches no row
    // falls through to the throw, so "On" is refused where "on" is listed.
    for (const EnumName &n : names) {
        if (text == n.name) {
            out = n.code;
            return;
        }
    }
    throw std::runtime_error(fmt::format(fmt::runtime(message), text));
}

// A line count: an integer 2..8640 or a preset name / digit string; any other value fails too.
static void read_lines(const toml::value &t, const char *key, const char *message, std::int32_t &out)
{
    if (!t.contains(key))
        return;
    const toml::value &v = toml::find(t, key);
    // Integers take this path alone, so 1 and -1 cannot be given as numbers; "native" and
    // "display" reach those codes through psx_ir_parse below. The test is on the 64-bit value,
    // before the cast.
    if (v.is_integer() && v.as_integer() >= 2 && v.as_integer() <= 8640) {
        out = static_cast<std::int32_t>(v.as_integer());
        return;
    }
    int lines = 0;
    // psx_ir_parse accepts "4k" as 2160 and "1080" as 1080, and refuses "1" because a digit string
    // must reach 2.
    if (v.is_string() && psx_ir_parse(v.as_string().str.c_str(), &lines)) {
        out = lines;
        return;
    }
    throw std::runtime_error(message);
}

// Applies the [video] table to rc in one pass. Keys already read stay applied if a later one
// throws, so the caller has to drop rc on an exception, as parse_runtime_block does by building it
// locally.
void runtime_read_video(const toml::value &t, const fs::path &project_root, RuntimeConfig &rc)
{
    static const EnumName kAntialiasing[] = {{"off", 0}, {"fxaa", 1}, {"fxaa_hq", 2}};
    // Code 2 is absent from this table, so the codes cannot be derived from the row's position.
    static const EnumName kTextureFiltering[] = {{"nearest", 0}, {"bilinear", 1}, {"xbr", 3}};
    static const EnumName kFmvFilter[] = {{"nearest", 0}, {"bilinear", 1}, {"sharp", 2}, {"bicubic", 3}};
    static const EnumName kRenderer[] = {{"software", 0}, {"opengl", 1}, {"vulkan", 2}};
    static const EnumName kTextureLod[] = {{"off", 0}, {"mipmap", 1}};
    // "on" and "scaled" share code 1; rows are searched by name, so their order is free.
    static const EnumName kDithering[] = {{"off", 0}, {"on", 1}, {"fine", 2}, {"scaled", 1}};
    static const EnumName kPgxpSeam[] = {{"off", 0}, {"fine", 1}, {"wide", 2}};
    static const EnumName kCrtFilter[] = {{"raw", 0}, {"crt", 1}, {"composite", 2}, {"trinitron", 3}};
    static const EnumName kFrameGenMethod[] = {{"redraw", 0}, {"reprojection", 1}};
    // Six names for four codes: "on" and "vsync" give 1, "off" and "immediate" give 0. Adaptive is
    // -1, so the field must stay signed.
    static const EnumName kVsync[] = {{"on", 1}, {"vsync", 1}, {"off", 0}, {"immediate", 0}, {"adaptive", -1}, {"vrr", 2}};

    // This whole-number key is separate from supersample further down, which takes a fraction and
    // fills another field.
    read_int(t, "supersampling", 1, 32, "[video] supersampling out of range (1..32): {}", rc.supersampling);
    read_int(t, "depth24_trailing_margin", 0, 64, "[video] depth24_trailing_margin out of range (0..64): {}",
             rc.depth24_trailing_margin);
    read_lines(t, "internal_resolution",
               "[video] internal_resolution must be native, 720p, 1080p, 1440p, 4k, 5k, 8k, display, or a number of lines",
               rc.internal_resolution);
    read_bool(t, "dynamic_resolution", rc.dynamic_resolution);
    read_lines(t, "dynamic_resolution_min",
               "[video] dynamic_resolution_min must be native, 720p, 1080p, 1440p, 4k, 5k, 8k, display, or a number of lines",
               rc.dynamic_resolution_min);
    read_int(t, "resolution_reference_lines", 120, 1024, "[video] resolution_reference_lines out of range (120..1024): {}",
             rc.resolution_reference_lines);
    read_int(t, "window_width", 640, 7680, "[video] window_width out of range (640..7680): {}", rc.window_width);
    read_bool(t, "antialiasing", rc.antialiasing);
    read_enum(t, "antialiasing_mode", kAntialiasing, "[video] antialiasing_mode must be \"off\", \"fxaa\" or \"fxaa_hq\": {}",
              rc.antialiasing_mode);
    if (t.contains("bloom")) {
        const double bloom = toml_number(t, "bloom");
        if (!(bloom >= 0.0 && bloom <= 2.0)) // NaN fails too
            throw std::runtime_error(fmt::format("[video] bloom out of range (0.0..2.0): {}", bloom));
        rc.bloom = static_cast<float>(bloom);
    }
    if (t.contains("post_shader")) {
        const std::string shader = toml::find<std::string>(t, "post_shader");
        // An empty text leaves post_shader as it was; it does not clear a path set earlier.
        if (!shader.empty())
            rc.post_shader = host_resolve(project_root, fs::path(shader));
    }
    if (t.contains("supersample")) {
        const double factor = toml_number(t, "supersample");
        if (!(factor >= 1.0 && factor <= 4.0))
            throw std::runtime_error(fmt::format("[video] supersample out of range (1.0..4.0): {}", factor));
        // Kept in thousandths; adding 0.5 before the truncating cast rounds to nearest. 1.5
        // becomes 1500, and 2.6667 gives 2666.7 + 0.5 = 2667.2, stored as 2667, where plain
        // truncation would give 2666.
        rc.supersample_milli = static_cast<std::int32_t>(factor * 1000.0 + 0.5);
    }
    read_enum(t, "texture_filtering", kTextureFiltering,
              "[video] texture_filtering must be \"nearest\", \"bilinear\" or \"xbr\": {}", rc.texture_filtering);
    read_enum(t, "fmv_filter", kFmvFilter,
              "[video] fmv_filter must be \"nearest\", \"bilinear\", \"sharp\" or \"bicubic\": {}", rc.fmv_filter);
    read_enum(t, "renderer", kRenderer, "[video] renderer must be \"software\", \"opengl\" or \"vulkan\": {}", rc.renderer);
    read_bool(t, "offer_vulkan", rc.offer_vulkan);
    read_bool(t, "geometry_correction", rc.geometry_correction);
    read_bool(t, "perspective_texturing", rc.perspective_texturing);
    read_bool(t, "pgxp_cpu_mode", rc.pgxp_cpu_mode);
    // The flag records that the file gave a tolerance, which the number alone could not tell if it
    // equals the default.
    if (t.contains("pgxp_tolerance")) {
        rc.pgxp_tolerance = toml_number(t, "pgxp_tolerance");
        rc.has_pgxp_tolerance = true;
    }
    if (t.contains("pgxp_position_fallback")) {
        rc.pgxp_position_fallback = toml::find<bool>(t, "pgxp_position_fallback");
        rc.has_pgxp_position_fallback = true;
    }
    read_bool(t, "pgxp_preserve_projection", rc.pgxp_preserve_projection);
    read_bool(t, "fmv_chroma_smoothing", rc.fmv_chroma_smoothing);
    read_enum(t, "texture_lod", kTextureLod, "[video] texture_lod must be \"off\" or \"mipmap\": {}", rc.texture_lod);
    // Read into a local first, since read_int32 writes before a range is tested; rc gets the value
    // after it passes 1..16. The same pattern serves the hold and frame rate keys below.
    std::int32_t aniso = 0;
    if (read_int32(t, "anisotropic_filtering", aniso)) {
        if (aniso < 1 || aniso > 16)
            throw std::runtime_error(fmt::format("[video] anisotropic_filtering must be 1..16: {}", aniso));
        rc.anisotropic_filtering = aniso;
    }
    read_bool(t, "accurate_blending", rc.accurate_blending);
    read_enum(t, "dithering", kDithering, "[video] dithering must be \"on\", \"fine\" or \"off\": {}", rc.dithering);
    read_bool(t, "pgxp_depth_buffer", rc.pgxp_depth_buffer);
    read_bool(t, "pgxp_color_correction", rc.pgxp_color_correction);
    if (t.contains("pgxp_depth_threshold"))
        rc.pgxp_depth_threshold = toml_number(t, "pgxp_depth_threshold");
    read_enum(t, "pgxp_seam", kPgxpSeam, "[video] pgxp_seam must be \"off\", \"fine\" or \"wide\"", rc.pgxp_seam);
    read_bool(t, "pgxp_mod_only", rc.pgxp_mod_only);
    read_enum(t, "crt_filter", kCrtFilter, "[video] crt_filter must be \"raw\"|\"crt\"|\"composite\"|\"trinitron\": {}",
              rc.crt_filter);
    read_bool(t, "scanlines", rc.scanlines);
    if (t.contains("scanline_strength")) {
        const double s = toml_number(t, "scanline_strength");
        // Out-of-range strengths are clamped, not refused as bloom is: 1.5 becomes 1.0 and -0.2
        // becomes 0.0.
        rc.scanline_strength = s < 0.0 ? 0.0 : s > 1.0 ? 1.0 : s;
    }
    read_bool(t, "auto_skip_fmv", rc.auto_skip_fmv);
    read_bool(t, "offer_skip_fmv", rc.offer_skip_fmv);
    read_int32(t, "fmv_skip_total_table", rc.fmv_skip_total_table);
    read_int32(t, "fmv_skip_movie_id", rc.fmv_skip_movie_id);
    read_int32(t, "fmv_skip_end_total", rc.fmv_skip_end_total);
    read_bool(t, "fmv_skip_no_xa", rc.fmv_skip_no_xa);
    std::int32_t hold = 0;
    if (read_int32(t, "fmv_skip_no_xa_hold", hold)) {
        if (hold < 4 || hold > 3600)
            throw std::runtime_error("[video] fmv_skip_no_xa_hold must be between 4 and 3600 vblanks");
        rc.fmv_skip_no_xa_hold = hold;
    }
    read_bool(t, "low_latency_input", rc.low_latency_input);
    read_bool(t, "texture_window_batching", rc.texture_window_batching);
    read_bool(t, "render_thread", rc.render_thread);
    read_bool(t, "present_thread", rc.present_thread);
    read_bool(t, "frame_generation", rc.frame_generation);
    read_enum(t, "frame_generation_method", kFrameGenMethod,
              "[video] frame_generation_method must be \"redraw\"|\"reprojection\": {}", rc.frame_generation_method);
    read_enum(t, "vsync", kVsync, "[video] vsync must be \"on\"|\"off\"|\"immediate\"|\"adaptive\"|\"vrr\": {}", rc.vsync);
    read_bool(t, "frame_interpolation", rc.frame_interpolation);
    std::int32_t fps = 0;
    if (read_int32(t, "frame_interpolation_fps", fps)) {
        // 0 is a special value; other rates start at 90. So 0, 90 and 144 are accepted, while 60
        // and negative numbers throw.
        if (fps != 0 && fps < 90)
            throw std::runtime_error("[video] frame_interpolation_fps must be 0 (display) or >= 90");
        rc.frame_interpolation_fps = fps;
    }
    read_bool(t, "offer_frame_interpolation", rc.offer_frame_interpolation);
    if (t.contains("aspect_ratio")) {
        const std::string text = toml::find<std::string>(t, "aspect_ratio");
        int w = 0;
        int h = 0;
        // The parser works on cross products: "16:9" gives 48 against 36 and 144 against 288 and
        // passes, "5:4" gives 15 against 16 and is too narrow. w and h are written on success
        // alone, and the pair is stored unreduced.
        if (!parse_aspect_ratio(text, w, h))
            throw std::runtime_error(fmt::format("[video] aspect_ratio must be \"W:H\", no narrower than 4:3 and no wider "
                                                 "than 32:9 (e.g. \"4:3\", \"16:9\"): {}",
                                                 text));
        rc.aspect_num = w;
        rc.aspect_den = h;
    }
}

void runtime_read_audio(const toml::value &t, RuntimeConfig &rc)
{
    read_int(t, "buffer_ms", 30, 500, "[audio] buffer_ms out of range (30..500): {}", rc.buffer_ms);
    read_bool(t, "spu_hq", rc.spu_hq);
}

// Reads [controller]. Pad settings are held per port, with index 0 for the p1_ keys and 1 for the
// p2_ keys. The default_ keys write both entries at once.
void runtime_read_controller(const toml::value &t, RuntimeConfig &rc)
{
    // The six pad-mode keys write the same two entries in this order, so a later key wins.
    if (t.contains("default_analog")) {
        // The boolean maps to mode 1 for true and 2 for false, never to 0, and both ports get it.
        const int mode = toml::find<bool>(t, "default_analog") ? 1 : 2;
        rc.pad_mode = {mode, mode};
        rc.has_pad_mode = true;
    }
    for (int p = 0; p < 2; ++p) {
        const std::string key = fmt::format("p{}_analog", p + 1);
        if (!t.contains(key))
            continue;
        // Overrides one port: default_analog = true with p2_analog = false gives {1, 2}.
        rc.pad_mode[p] = toml::find<bool>(t, key) ? 1 : 2;
        rc.has_pad_mode = true;
    }
    if (t.contains("default_mode")) {
        // Replaces both entries, so p1_analog and p2_analog have no effect once default_mode is
        // present.
        const int mode = pad_mode_from_string(toml::find<std::string>(t, "default_mode"), 1);
        rc.pad_mode = {mode, mode};
        rc.has_pad_mode = true;
    }
    for (int p = 0; p < 2; ++p) {
        const std::string key = fmt::format("p{}_mode", p + 1);
        if (!t.contains(key))
            continue;
        // Read last, so p1_mode and p2_mode have the final word for their port.
        rc.pad_mode[p] = pad_mode_from_string(toml::find<std::string>(t, key), 1);
        rc.has_pad_mode = true;
    }
    for (int p = 0; p < 2; ++p) {
        const std::string key = fmt::format("p{}_device", p + 1);
        if (!t.contains(key))
            continue;
        rc.pad_device[p] = toml::find<std::string>(t, key);
        // An empty device text clears the flag, even one set by an earlier table, so the port
        // counts as having no device set.
        rc.has_pad_device[p] = !rc.pad_device[p].empty();
    }
    read_bool(t, "lock_mode", rc.lock_mode);
    read_bool(t, "lock_device", rc.lock_device);
    // read_int does not report whether the key was there, so it is tested here too. The flag is
    // set after the range check, which throws first on a bad value.
    if (t.contains("deadzone")) {
        read_int(t, "deadzone", 0, 32767, "[controller] deadzone out of range (0..32767): {}", rc.deadzone);
        rc.has_deadzone = true;
    }
    // The port number is kept as written, 1 or 2, unlike the pad arrays above, whose index starts
    // at 0.
    if (t.contains("multitap_port")) {
        read_int(t, "multitap_port", 1, 2, "[controller] multitap_port must be 1 or 2, got {}", rc.multitap_port);
        rc.has_multitap_port = true;
    }
    if (t.contains("multitap")) {
        rc.multitap = toml::find<bool>(t, "multitap");
        rc.has_multitap = true;
    }
    if (t.contains("multitap_analog")) {
        rc.multitap_analog = toml::find<bool>(t, "multitap_analog");
        rc.has_multitap_analog = true;
    }
    read_bool(t, "legacy_pad_config", rc.legacy_pad_config);
    if (t.contains("direct_shortcut")) {
        const std::string action = toml::find<std::string>(t, "direct_shortcut");
        // Exact, case-sensitive names; an empty text is refused as well, so a file that wants no
        // shortcut has to leave the key out.
        if (action != "rewind" && action != "save_state_menu" && action != "fast_forward" &&
            action != "fast_forward_toggle")
            throw std::runtime_error(fmt::format(
                "[controller] direct_shortcut must be rewind, save_state_menu, fast_forward or fast_forward_toggle, got '{}'",
                action));
        rc.direct_shortcut = action;
        // An action needs its button. The reverse is not an error: direct_shortcut_button without
        // direct_shortcut is not read here.
        if (!t.contains("direct_shortcut_button"))
            throw std::runtime_error("[controller] direct_shortcut needs direct_shortcut_button");
        rc.direct_shortcut_button = toml::find<std::string>(t, "direct_shortcut_button");
    }
    read_bool(t, "experimental_jogcon_force_feedback", rc.experimental_jogcon_force_feedback);
    read_bool(t, "experimental_jogcon_force_feedback_invert", rc.experimental_jogcon_force_feedback_invert);
    // Same range and flag order as deadzone, kept in a field of its own; the two values are not
    // compared with each other.
    if (t.contains("anti_deadzone")) {
        read_int(t, "anti_deadzone", 0, 32767, "[controller] anti_deadzone out of range (0..32767): {}",
                 rc.anti_deadzone);
        rc.has_anti_deadzone = true;
    }
}

} // namespace VelmorathV4

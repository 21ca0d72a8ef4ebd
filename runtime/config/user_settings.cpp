// user_settings: the lenient settings.toml reader, the flagged writer in the fixed layout (which
// edits a file the player may have changed in place, keeping what it does not own), and
// relative_to_folder for the paths it stores.
#include "runtime/config/user_settings.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <locale>
#include <map>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <toml.hpp>

#include "platform/atomic_file.h"
#include "runtime/config/config_file.h"
#include "runtime/config/config_toml.h"
#include "runtime/config/game_config.h"
#include "runtime/config/pad_mode.h"
#include "runtime/config/resolution.h"
#include "runtime/config/toml_number.h"

namespace fs = std::filesystem;

namespace VelmorathV4 {

// A hand-edited settings.toml is a few kilobytes; anything this large is not one.
static constexpr std::uintmax_t kMaxSettingsBytes = 4u << 20;
// settings.toml has flat tables only; the guard keeps a crafted file off toml11's recursion.
static constexpr int kMaxSettingsNesting = 64;
// The largest pad hotkey code: a chord of all 21 gamepad buttons.
static constexpr std::uint64_t kMaxPadHotkeyCode = 1000 + 2097151;

// ---- Reading ------------------------------------------------------------------------------------

// While set, every key a section reader asks for is noted here: the keys this file owns are
// exactly the keys its readers understand.
static thread_local std::set<std::string> *t_key_log = nullptr;

// The value at key when table holds it, else null. Sections are checked to be tables first.
static const toml::value *find_key(const toml::value &table, const char *key)
{
    if (t_key_log)
        t_key_log->insert(key);
    const auto &t = table.as_table();
    const auto it = t.find(key);
    return it == t.end() ? nullptr : &it->second;
}

static void read_bool(const toml::value &table, const char *key, bool &flag, bool &value)
{
    const toml::value *v = find_key(table, key);
    if (!v || !v->is_boolean())
        return;
    value = v->as_boolean();
    flag = true;
}

// An integer in lo..hi. The TOML integer is compared as unsigned 64-bit, so negatives fail.
static void read_int_range(const toml::value &table, const char *key, std::uint64_t lo, std::uint64_t hi,
                           bool &flag, std::int32_t &value)
{
    const toml::value *v = find_key(table, key);
    if (!v || !v->is_integer())
        return;
    const std::uint64_t n = static_cast<std::uint64_t>(v->as_integer());
    if (n < lo || n > hi)
        return;
    value = static_cast<std::int32_t>(n);
    flag = true;
}

// The low 32 bits of an integer key, for the keys that take any integer; false when absent or
// of another type.
static bool read_int32(const toml::value &table, const char *key, std::int32_t &out)
{
    const toml::value *v = find_key(table, key);
    if (!v || !v->is_integer())
        return false;
    out = cfg_low32(v->as_integer());
    return true;
}

// A string equal (case included) to one of names; value takes the matching code.
template <std::size_t N>
static void read_enum(const toml::value &table, const char *key, const char *const (&names)[N],
                      const std::int32_t (&codes)[N], bool &flag, std::int32_t &value)
{
    const toml::value *v = find_key(table, key);
    if (!v || !v->is_string())
        return;
    const std::string &text = v->as_string().str;
    for (std::size_t i = 0; i < N; ++i) {
        if (text == names[i]) {
            value = codes[i];
            flag = true;
            return;
        }
    }
}

static void read_nonempty_string(const toml::value &table, const char *key, bool &flag, std::string &value)
{
    const toml::value *v = find_key(table, key);
    if (!v || !v->is_string() || v->as_string().str.empty())
        return;
    value = v->as_string().str;
    flag = true;
}

static void read_path(const toml::value &table, const char *key, bool &flag, fs::path &value)
{
    std::string text;
    bool set = false;
    read_nonempty_string(table, key, set, text);
    if (!set)
        return;
    value = fs::path(text);
    flag = true;
}

static void read_number(const toml::value &table, const char *key, bool &flag, double &value)
{
    const toml::value *v = find_key(table, key);
    if (!v || !(v->is_integer() || v->is_floating()))
        return;
    value = toml_number(table, key);
    flag = true;
}

// internal_resolution and dynamic_resolution_min: a line count 2..8640 or a preset/line text.
static void read_lines(const toml::value &table, const char *key, bool &flag, std::int32_t &value)
{
    const toml::value *v = find_key(table, key);
    if (!v)
        return;
    if (v->is_integer()) {
        read_int_range(table, key, 2, 8640, flag, value);
        return;
    }
    std::int32_t lines = 0;
    if (v->is_string() && psx_ir_parse(v->as_string().str.c_str(), &lines)) {
        value = lines;
        flag = true;
    }
}

// The candidate nearest to value; a tie keeps the smaller candidate.
template <std::size_t N>
static std::int32_t snap(std::int32_t value, const std::int32_t (&candidates)[N])
{
    std::int32_t best = candidates[0];
    std::int64_t best_dist = std::llabs(static_cast<std::int64_t>(value) - candidates[0]);
    for (std::size_t i = 1; i < N; ++i) {
        const std::int64_t d = std::llabs(static_cast<std::int64_t>(value) - candidates[i]);
        if (d < best_dist) {
            best = candidates[i];
            best_dist = d;
        }
    }
    return best;
}

static void read_video(const toml::value &t, UserSettings &s)
{
    static const char *const kRenderers[] = {"software", "opengl", "vulkan"};
    static const std::int32_t kRendererCodes[] = {0, 1, 2};
    static const char *const kTexFilters[] = {"nearest", "bilinear", "xbr"};
    static const std::int32_t kTexFilterCodes[] = {0, 1, 3};
    static const char *const kFmvFilters[] = {"nearest", "bilinear", "sharp", "bicubic"};
    static const std::int32_t kFmvFilterCodes[] = {0, 1, 2, 3};
    static const char *const kCrtFilters[] = {"raw", "crt", "composite", "trinitron"};
    static const std::int32_t kCrtFilterCodes[] = {0, 1, 2, 3};
    static const char *const kVsync[] = {"on", "vsync", "off", "immediate", "vrr", "adaptive"};
    static const std::int32_t kVsyncCodes[] = {1, 1, 0, 0, 2, -1};
    static const std::int32_t kRewindDepths[] = {50, 100, 150, 200};
    static const std::int32_t kRewindIntervals[] = {1, 4, 8, 12, 15};

    read_enum(t, "renderer", kRenderers, kRendererCodes, s.has_renderer, s.renderer);
    read_int_range(t, "supersampling", 1, 32, s.has_supersampling, s.supersampling);
    read_lines(t, "internal_resolution", s.has_internal_resolution, s.internal_resolution);
    read_bool(t, "dynamic_resolution", s.has_dynamic_resolution, s.dynamic_resolution);
    read_lines(t, "dynamic_resolution_min", s.has_dynamic_resolution_min, s.dynamic_resolution_min);
    read_int_range(t, "window_width", 640, 7680, s.has_window_width, s.window_width);
    read_bool(t, "antialiasing", s.has_antialiasing, s.antialiasing);
    read_enum(t, "texture_filtering", kTexFilters, kTexFilterCodes, s.has_texture_filtering, s.texture_filtering);
    read_enum(t, "fmv_filter", kFmvFilters, kFmvFilterCodes, s.has_fmv_filter, s.fmv_filter);
    read_bool(t, "geometry_correction", s.has_geometry_correction, s.geometry_correction);
    read_bool(t, "perspective_texturing", s.has_perspective_texturing, s.perspective_texturing);
    read_enum(t, "crt_filter", kCrtFilters, kCrtFilterCodes, s.has_crt_filter, s.crt_filter);
    read_bool(t, "scanlines", s.has_scanlines, s.scanlines);
    read_number(t, "scanline_strength", s.has_scanline_strength, s.scanline_strength);
    if (s.has_scanline_strength) {
        if (s.scanline_strength < 0.0)
            s.scanline_strength = 0.0;
        if (s.scanline_strength > 1.0)
            s.scanline_strength = 1.0;
    }
    read_number(t, "fov_scale", s.has_fov_scale, s.fov_scale);
    read_bool(t, "auto_skip_fmv", s.has_auto_skip_fmv, s.auto_skip_fmv);
    read_bool(t, "turbo_loads", s.has_turbo_loads, s.turbo_loads);
    read_bool(t, "fast_boot", s.has_fast_boot, s.fast_boot);
    read_bool(t, "bios_hle", s.has_bios_hle, s.bios_hle);

    if (const toml::value *v = find_key(t, "fullscreen")) {
        if (v->is_integer()) {
            const std::int32_t mode = cfg_low32(v->as_integer());
            s.fullscreen = (mode >= 0 && mode <= 2) ? mode : 0;
            s.has_fullscreen = true;
        } else if (v->is_boolean()) {
            s.fullscreen = v->as_boolean() ? 1 : 0;
            s.has_fullscreen = true;
        }
    }

    read_bool(t, "low_latency_input", s.has_low_latency_input, s.low_latency_input);
    read_bool(t, "render_thread", s.has_render_thread, s.render_thread);
    read_bool(t, "present_thread", s.has_present_thread, s.present_thread);
    read_bool(t, "frame_generation", s.has_frame_generation, s.frame_generation);
    read_enum(t, "vsync", kVsync, kVsyncCodes, s.has_vsync, s.vsync);
    read_bool(t, "frame_interpolation", s.has_frame_interpolation, s.frame_interpolation);

    std::int32_t n = 0;
    if (read_int32(t, "frame_interpolation_fps", n) && (n == 0 || n >= 90)) {
        s.frame_interpolation_fps = n;
        s.has_frame_interpolation_fps = true;
    }

    read_nonempty_string(t, "quality_preset", s.has_quality_preset, s.quality_preset);
    read_nonempty_string(t, "quality_base", s.has_quality_base, s.quality_base);
    read_nonempty_string(t, "quality_hardware", s.has_quality_hardware, s.quality_hardware);
    read_nonempty_string(t, "quality_detected", s.has_quality_detected, s.quality_detected);

    if (const toml::value *v = find_key(t, "aspect_ratio")) {
        int w = 0;
        int h = 0;
        if (v->is_string() && parse_aspect_ratio(v->as_string().str, w, h)) {
            s.aspect_num = w;
            s.aspect_den = h;
            s.has_aspect_ratio = true;
        }
    }

    read_bool(t, "adaptive_view", s.has_adaptive_view, s.adaptive_view);
    read_bool(t, "rewind", s.has_rewind, s.rewind);
    if (read_int32(t, "rewind_depth", n)) {
        s.rewind_depth = snap(n, kRewindDepths);
        s.has_rewind_depth = true;
    }
    if (read_int32(t, "rewind_interval", n)) {
        s.rewind_interval = snap(n, kRewindIntervals);
        s.has_rewind_interval = true;
    }
}

static void read_audio(const toml::value &t, UserSettings &s)
{
    read_bool(t, "spu_hq", s.has_spu_hq, s.spu_hq);
    const toml::value *v = find_key(t, "frequency");
    if (!v || !v->is_integer())
        return;
    const std::int64_t hz = v->as_integer();
    if (hz == 32000 || hz == 32040 || hz == 44100 || hz == 48000) {
        s.frequency = static_cast<std::int32_t>(hz);
        s.has_frequency = true;
    }
}

static void read_hotkeys(const toml::value &t, UserSettings &s)
{
    read_int_range(t, "rewind_pad", 0, kMaxPadHotkeyCode, s.has_rewind_pad, s.rewind_pad);
    read_int_range(t, "save_state_menu_pad", 0, kMaxPadHotkeyCode, s.has_save_state_menu_pad, s.save_state_menu_pad);
    read_int_range(t, "fast_forward_pad", 0, kMaxPadHotkeyCode, s.has_fast_forward_pad, s.fast_forward_pad);
    read_int_range(t, "fast_forward_toggle_pad", 0, kMaxPadHotkeyCode, s.has_fast_forward_toggle_pad,
                   s.fast_forward_toggle_pad);
}

static void read_disc(const toml::value &t, UserSettings &s)
{
    read_path(t, "path", s.has_disc_path, s.disc_path);
    std::int32_t n = 0;
    if (read_int32(t, "selected", n)) {
        s.disc_selected = n < 2 ? 1 : n;
        s.has_disc_selected = true;
    }
}

static void read_memcard(const toml::value &t, UserSettings &s)
{
    read_path(t, "dir", s.has_memcard_dir, s.memcard_dir);
    read_path(t, "card1", s.has_memcard_card1, s.memcard_card1);
    read_path(t, "card2", s.has_memcard_card2, s.memcard_card2);
    read_bool(t, "enable1", s.has_memcard_enable1, s.memcard_enable1);
    read_bool(t, "enable2", s.has_memcard_enable2, s.memcard_enable2);
}

static void read_timing(const toml::value &t, UserSettings &s)
{
    if (const toml::value *v = find_key(t, "mode"); v && v->is_string()) {
        const std::string mode = cfg_lower(v->as_string().str);
        for (const char *name : {"off", "easy", "stock", "medium", "custom", "permissive"}) {
            if (mode == name) {
                s.timing_mode = mode;
                s.has_timing_mode = true;
                break;
            }
        }
    }
    read_int_range(t, "extra_early", 0, 60, s.has_timing_extra_early, s.timing_extra_early);
    read_int_range(t, "extra_late", 0, 60, s.has_timing_extra_late, s.timing_extra_late);
}

static const char *const kDeviceKeys[5] = {"p1_device", "p2_device", "p3_device", "p4_device", "p5_device"};
static const char *const kAnalogKeys[5] = {"p1_analog", "p2_analog", "p3_analog", "p4_analog", "p5_analog"};
static const char *const kModeKeys[5] = {"p1_mode", "p2_mode", "p3_mode", "p4_mode", "p5_mode"};
static const char *const kDeadzoneKeys[5] = {"p1_deadzone", "p2_deadzone", "p3_deadzone", "p4_deadzone",
                                             "p5_deadzone"};

static void read_controller(const toml::value &t, UserSettings &s)
{
    for (int p = 0; p < 5; ++p) {
        read_nonempty_string(t, kDeviceKeys[p], s.has_pad_device[p], s.pad_device[p]);
        bool analog = true;
        bool has_analog = false;
        read_bool(t, kAnalogKeys[p], has_analog, analog);
        if (has_analog) {
            s.pad_mode[p] = analog ? 1 : 2;
            s.has_pad_mode[p] = true;
        }
        // pN_mode is read after pN_analog and wins.
        if (const toml::value *v = find_key(t, kModeKeys[p]); v && v->is_string()) {
            s.pad_mode[p] = pad_mode_from_settings_string(v->as_string().str, 1);
            s.has_pad_mode[p] = true;
        }
        bool has_dz = false;
        read_int_range(t, kDeadzoneKeys[p], 0, 32767, has_dz, s.pad_deadzone[p]);
        if (has_dz)
            s.has_pad_deadzone[p] = true;
    }
    read_bool(t, "multitap", s.has_multitap, s.multitap);
    read_bool(t, "multitap_analog", s.has_multitap_analog, s.multitap_analog);
    read_bool(t, "jogcon_force_feedback", s.has_jogcon_force_feedback, s.jogcon_force_feedback);
    read_int_range(t, "deadzone", 0, 32767, s.has_deadzone, s.deadzone);
    if (!s.has_deadzone)
        return;
    // The shared dead zone fills in every player that has none of its own.
    for (int p = 0; p < 5; ++p) {
        if (!s.has_pad_deadzone[p]) {
            s.pad_deadzone[p] = s.deadzone;
            s.has_pad_deadzone[p] = true;
        }
    }
}

static void read_launcher(const toml::value &t, UserSettings &s)
{
    read_bool(t, "skip_launcher", s.has_skip_launcher, s.skip_launcher);
}

static void read_netplay(const toml::value &t, UserSettings &s)
{
    read_nonempty_string(t, "player_name", s.has_player_name, s.player_name);
    read_nonempty_string(t, "lobby_url", s.has_lobby_url, s.lobby_url);
}

static void read_bios(const toml::value &t, UserSettings &s)
{
    read_path(t, "path", s.has_bios_path, s.bios_path);
}

static void read_localization(const toml::value &t, UserSettings &s)
{
    read_nonempty_string(t, "language", s.has_language, s.language);
}

// The known sections in reading order.
struct SectionReader {
    const char *name;
    void (*read)(const toml::value &table, UserSettings &s);
};
static const SectionReader kSections[] = {
    {"video", read_video},     {"audio", read_audio},         {"hotkeys", read_hotkeys},
    {"launcher", read_launcher}, {"netplay", read_netplay},   {"bios", read_bios},
    {"disc", read_disc},       {"memcard", read_memcard},     {"localization", read_localization},
    {"wendrath_timing", read_timing}, {"controller", read_controller},
};

// Reads a parsed settings document into s; the reason, or empty when it is usable.
static std::string read_document(const toml::value &doc, const std::string &name, UserSettings &s)
{
    // A known name holding something other than a table means the file is not settings.toml as
    // written by us or by hand; it is kept aside like an unparseable one rather than thrown at
    // start-up.
    if (!doc.is_table())
        return name + ": not a TOML table";
    for (const SectionReader &section : kSections) {
        const toml::value *table = find_key(doc, section.name);
        if (table && !table->is_table())
            return fmt::format("{}: [{}] is not a table", name, section.name);
    }
    for (const SectionReader &section : kSections) {
        if (const toml::value *table = find_key(doc, section.name))
            section.read(*table, s);
    }
    return std::string();
}

// Parses a settings text and reads it into s; the reason ("<name>: ..."), or empty on success.
static std::string read_text(const std::string &text, const std::string &name, UserSettings &s)
{
    toml::value doc;
    try {
        doc = cfg_parse_toml_text(text, name, kMaxSettingsNesting);
    } catch (const std::exception &e) {
        // The guard's messages start with the path already; toml11's name it only inside.
        const std::string what = e.what();
        return what.rfind(name + ": ", 0) == 0 ? what : name + ": " + what;
    }
    return read_document(doc, name, s);
}

UserSettings load_user_settings(const fs::path &path)
{
    const UserSettings defaults;
    if (path.empty())
        return defaults;
    // Temporaries of saves killed before their rename; the file itself is always whole.
    host_remove_stale_temporaries(path);
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec || !fs::exists(st))
        return defaults;

    const auto failed = [](const std::string &why) {
        UserSettings out;
        out.parse_failed = true;
        out.parse_error = why;
        std::fprintf(stderr, "velmorath: settings not used: %s\n", why.c_str());
        return out;
    };
    std::string text;
    std::string err;
    if (!cfg_read_file(path, kMaxSettingsBytes, text, err))
        return failed(err);
    UserSettings s;
    const std::string why = read_text(text, path.string(), s);
    if (!why.empty())
        return failed(why);
    return s;
}

// ---- Writing ------------------------------------------------------------------------------------

static const char *renderer_name(std::int32_t v)
{
    if (v == 1)
        return "opengl";
    if (v == 2)
        return "vulkan";
    return "software";
}

static const char *texture_filter_name(std::int32_t v)
{
    if (v == 3)
        return "xbr";
    if (v == 0)
        return "nearest";
    return "bilinear";
}

static const char *fmv_filter_name(std::int32_t v)
{
    switch (v) {
    case 0: return "nearest";
    case 1: return "bilinear";
    case 2: return "sharp";
    default: return "bicubic";
    }
}

static const char *crt_filter_name(std::int32_t v)
{
    switch (v) {
    case 1: return "crt";
    case 2: return "composite";
    case 3: return "trinitron";
    default: return "raw";
    }
}

static const char *vsync_name(std::int32_t v)
{
    if (v == 0)
        return "immediate";
    if (v < 0)
        return "adaptive";
    if (v == 2)
        return "vrr";
    return "on";
}

// A line-count value as the file holds it: a preset name, a bare count, or nothing (empty).
static std::string lines_text(std::int32_t lines)
{
    for (const PsxIrPreset &preset : k_psx_ir_presets) {
        if (preset.lines == lines)
            return cfg_toml_quote(preset.name);
    }
    if (lines >= 2 && lines <= 8640)
        return std::to_string(lines);
    return std::string();
}

// Writes "<left><value>\n" lines into one stream with the classic locale.
class SettingsWriter {
  public:
    explicit SettingsWriter(const fs::path &folder) : folder_(folder) { out_.imbue(std::locale::classic()); }

    void raw(const std::string &line) { out_ << line << '\n'; }
    void boolean(bool flag, const char *left, bool v)
    {
        if (flag)
            out_ << left << (v ? "true" : "false") << '\n';
    }
    void integer(bool flag, const char *left, std::int32_t v)
    {
        if (flag)
            out_ << left << v << '\n';
    }
    // Six significant digits, as the stream writes by default; 1.0 becomes "1", which reads back.
    void number(bool flag, const char *left, double v)
    {
        if (flag)
            out_ << left << v << '\n';
    }
    void string(bool flag, const char *left, const std::string &v)
    {
        if (flag)
            out_ << left << cfg_toml_quote(v) << '\n';
    }
    // Paths inside the settings folder are stored relative to it. Linux paths keep their
    // backslashes (they are ordinary name bytes); quoting escapes them.
    void path(bool flag, const char *left, const fs::path &v)
    {
        if (flag)
            out_ << left << cfg_toml_quote(relative_to_folder(v, folder_).string()) << '\n';
    }
    void lines(bool flag, const char *left, std::int32_t v)
    {
        if (!flag)
            return;
        const std::string text = lines_text(v);
        if (!text.empty())
            out_ << left << text << '\n';
    }
    std::string text() const { return out_.str(); }

  private:
    fs::path folder_;
    std::ostringstream out_;
};

static bool any_of(std::initializer_list<bool> flags)
{
    for (bool f : flags) {
        if (f)
            return true;
    }
    return false;
}

static void write_video(SettingsWriter &w, const UserSettings &s)
{
    w.raw("[video]");
    w.string(s.has_renderer, "renderer          = ", renderer_name(s.renderer));
    w.integer(s.has_supersampling, "supersampling     = ", s.supersampling);
    w.lines(s.has_internal_resolution, "internal_resolution = ", s.internal_resolution);
    w.boolean(s.has_dynamic_resolution, "dynamic_resolution = ", s.dynamic_resolution);
    w.lines(s.has_dynamic_resolution_min, "dynamic_resolution_min = ", s.dynamic_resolution_min);
    w.integer(s.has_window_width, "window_width      = ", s.window_width);
    w.boolean(s.has_antialiasing, "antialiasing      = ", s.antialiasing);
    w.string(s.has_texture_filtering, "texture_filtering = ", texture_filter_name(s.texture_filtering));
    w.string(s.has_fmv_filter, "fmv_filter        = ", fmv_filter_name(s.fmv_filter));
    w.boolean(s.has_geometry_correction, "geometry_correction   = ", s.geometry_correction);
    w.boolean(s.has_perspective_texturing, "perspective_texturing = ", s.perspective_texturing);
    w.string(s.has_crt_filter, "crt_filter        = ", crt_filter_name(s.crt_filter));
    w.boolean(s.has_scanlines, "scanlines         = ", s.scanlines);
    w.number(s.has_scanline_strength, "scanline_strength = ", s.scanline_strength);
    w.number(s.has_fov_scale, "fov_scale         = ", s.fov_scale);
    w.boolean(s.has_auto_skip_fmv, "auto_skip_fmv     = ", s.auto_skip_fmv);
    w.boolean(s.has_fast_boot, "fast_boot         = ", s.fast_boot);
    w.boolean(s.has_bios_hle, "bios_hle          = ", s.bios_hle);
    w.integer(s.has_fullscreen, "fullscreen        = ", s.fullscreen);
    w.boolean(s.has_low_latency_input, "low_latency_input = ", s.low_latency_input);
    w.boolean(s.has_render_thread, "render_thread = ", s.render_thread);
    w.boolean(s.has_present_thread, "present_thread = ", s.present_thread);
    w.boolean(s.has_frame_generation, "frame_generation = ", s.frame_generation);
    w.string(s.has_vsync, "vsync             = ", vsync_name(s.vsync));
    w.boolean(s.has_frame_interpolation, "frame_interpolation = ", s.frame_interpolation);
    w.integer(s.has_frame_interpolation_fps, "frame_interpolation_fps = ", s.frame_interpolation_fps);
    w.string(s.has_quality_preset, "quality_preset    = ", s.quality_preset);
    w.string(s.has_quality_base, "quality_base      = ", s.quality_base);
    w.string(s.has_quality_hardware, "quality_hardware  = ", s.quality_hardware);
    w.string(s.has_quality_detected, "quality_detected  = ", s.quality_detected);
    w.string(s.has_aspect_ratio, "aspect_ratio      = ",
             std::to_string(s.aspect_num) + ":" + std::to_string(s.aspect_den));
    w.boolean(s.has_adaptive_view, "adaptive_view     = ", s.adaptive_view);
    w.boolean(s.has_rewind, "rewind            = ", s.rewind);
    w.integer(s.has_rewind_depth, "rewind_depth      = ", s.rewind_depth);
    w.integer(s.has_rewind_interval, "rewind_interval   = ", s.rewind_interval);
}

static void write_controller(SettingsWriter &w, const UserSettings &s)
{
    bool any = s.has_deadzone || s.has_multitap || s.has_multitap_analog || s.has_jogcon_force_feedback;
    for (int p = 0; p < 5; ++p)
        any = any || s.has_pad_device[p] || s.has_pad_mode[p] || s.has_pad_deadzone[p];
    if (!any)
        return;
    w.raw("");
    w.raw("[controller]");
    for (int p = 0; p < 5; ++p) {
        w.string(s.has_pad_device[p], (std::string(kDeviceKeys[p]) + " = ").c_str(), s.pad_device[p]);
        w.string(s.has_pad_mode[p], (std::string(kModeKeys[p]) + "   = ").c_str(), pad_mode_to_string(s.pad_mode[p]));
        w.integer(s.has_pad_deadzone[p], (std::string(kDeadzoneKeys[p]) + " = ").c_str(), s.pad_deadzone[p]);
    }
    w.boolean(s.has_multitap, "multitap  = ", s.multitap);
    w.boolean(s.has_multitap_analog, "multitap_analog = ", s.multitap_analog);
    w.boolean(s.has_jogcon_force_feedback, "jogcon_force_feedback = ", s.jogcon_force_feedback);
    // Only a shared value that was set is written: the reader hands it to every player without a
    // value of their own, so writing player 1's here would change players 2-5 on the next load.
    w.integer(s.has_deadzone, "deadzone  = ", s.deadzone);
}

static std::string settings_text(const fs::path &path, const UserSettings &s)
{
    SettingsWriter w(path.parent_path());
    w.raw("# velmorath user settings - written by the launcher. Safe to hand-edit.");
    w.raw("# Overrides the bundled game.toml; the command line overrides this file.");
    w.raw("");
    write_video(w, s);

    w.raw("");
    w.raw("[audio]");
    w.integer(s.has_frequency, "frequency = ", s.frequency);
    w.boolean(s.has_spu_hq, "spu_hq = ", s.spu_hq);

    if (any_of({s.has_rewind_pad, s.has_save_state_menu_pad, s.has_fast_forward_pad, s.has_fast_forward_toggle_pad})) {
        w.raw("");
        w.raw("[hotkeys]");
        w.integer(s.has_rewind_pad, "rewind_pad = ", s.rewind_pad);
        w.integer(s.has_save_state_menu_pad, "save_state_menu_pad = ", s.save_state_menu_pad);
        w.integer(s.has_fast_forward_pad, "fast_forward_pad = ", s.fast_forward_pad);
        w.integer(s.has_fast_forward_toggle_pad, "fast_forward_toggle_pad = ", s.fast_forward_toggle_pad);
    }
    if (s.has_skip_launcher) {
        w.raw("");
        w.raw("[launcher]");
        w.boolean(true, "skip_launcher = ", s.skip_launcher);
    }
    const bool name = s.has_player_name && !s.player_name.empty();
    const bool lobby = s.has_lobby_url && !s.lobby_url.empty();
    if (name || lobby) {
        w.raw("");
        w.raw("[netplay]");
        w.string(name, "player_name = ", s.player_name);
        w.string(lobby, "lobby_url = ", s.lobby_url);
    }
    if (s.has_bios_path) {
        w.raw("");
        w.raw("[bios]");
        w.path(true, "path = ", s.bios_path);
    }
    if (s.has_disc_path || s.has_disc_selected) {
        w.raw("");
        w.raw("[disc]");
        w.path(s.has_disc_path, "path = ", s.disc_path);
        w.integer(s.has_disc_selected, "selected = ", s.disc_selected);
    }
    if (any_of({s.has_memcard_dir, s.has_memcard_card1, s.has_memcard_card2, s.has_memcard_enable1,
                s.has_memcard_enable2})) {
        w.raw("");
        w.raw("[memcard]");
        w.path(s.has_memcard_dir, "dir     = ", s.memcard_dir);
        w.path(s.has_memcard_card1, "card1   = ", s.memcard_card1);
        w.path(s.has_memcard_card2, "card2   = ", s.memcard_card2);
        w.boolean(s.has_memcard_enable1, "enable1 = ", s.memcard_enable1);
        w.boolean(s.has_memcard_enable2, "enable2 = ", s.memcard_enable2);
    }
    write_controller(w, s);
    if (s.has_language) {
        w.raw("");
        w.raw("[localization]");
        w.string(true, "language = ", s.language);
    }
    if (any_of({s.has_timing_mode, s.has_timing_extra_early, s.has_timing_extra_late})) {
        w.raw("");
        w.raw("[wendrath_timing]");
        w.string(s.has_timing_mode, "mode = ", s.timing_mode);
        w.integer(s.has_timing_extra_early, "extra_early = ", s.timing_extra_early);
        w.integer(s.has_timing_extra_late, "extra_late = ", s.timing_extra_late);
    }
    return w.text();
}

// ---- Keeping the player's text ----------------------------------------------------------------
// A save over an existing file rewrites only the lines of the keys this file owns; comments, blank
// lines, other tables and keys it does not know stay as the player wrote them.

// One statement of a TOML text, as whole lines from begin to end (byte offsets).
struct TomlStatement {
    enum Kind { kTrivia, kHeader, kKeyValue } kind = kTrivia;
    std::size_t begin = 0;
    std::size_t end = 0;
    std::vector<std::string> path; // a header's table or a key/value's (dotted) key
    bool array_header = false;     // [[...]]
    std::string comment;           // the comment after a one-line key/value, "# ..."
};

// Splits a TOML text (one that toml11 parsed) into statements. Only keys and the extent of values
// are read: strings, arrays and inline tables are skipped as TOML delimits them.
class TomlStatements {
  public:
    explicit TomlStatements(const std::string &text) : t_(text) {}

    // False when the text is not shaped as TOML statements (the caller then leaves it alone).
    bool scan(std::vector<TomlStatement> &out)
    {
        while (!at_end()) {
            TomlStatement st;
            st.begin = p_;
            blank();
            const char c = peek();
            if (at_end() || c == '\n' || c == '\r' || c == '#') {
                if (!line_end(nullptr))
                    return false;
            } else if (c == '[') {
                st.kind = TomlStatement::kHeader;
                ++p_;
                st.array_header = peek() == '[';
                p_ += st.array_header ? 1 : 0;
                blank();
                if (!key_path(st.path) || (blank(), peek() != ']'))
                    return false;
                ++p_;
                if (st.array_header && peek() != ']')
                    return false;
                p_ += st.array_header ? 1 : 0;
                if (!line_end(nullptr))
                    return false;
            } else {
                st.kind = TomlStatement::kKeyValue;
                if (!key_path(st.path) || (blank(), peek() != '='))
                    return false;
                ++p_;
                blank();
                const std::size_t first_newline = t_.find('\n', st.begin);
                if (!value())
                    return false;
                // Only a one-line statement keeps its comment when its line is replaced.
                const bool one_line = first_newline == std::string::npos || first_newline >= p_;
                std::string comment;
                if (!line_end(&comment))
                    return false;
                if (one_line)
                    st.comment = comment;
            }
            st.end = p_;
            out.push_back(std::move(st));
        }
        return true;
    }

  private:
    bool at_end() const { return p_ >= t_.size(); }
    char peek(std::size_t k = 0) const { return p_ + k < t_.size() ? t_[p_ + k] : '\0'; }
    void blank()
    {
        while (peek() == ' ' || peek() == '\t')
            ++p_;
    }
    static bool bare_key_char(char c)
    {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    }
    bool key_part(std::string &out)
    {
        const char q = peek();
        if (q == '"' || q == '\'') {
            ++p_;
            while (!at_end() && peek() != q && peek() != '\n') {
                if (q == '"' && peek() == '\\')
                    ++p_;
                out += peek();
                ++p_;
            }
            if (peek() != q)
                return false;
            ++p_;
            return true;
        }
        while (bare_key_char(peek()))
            out += t_[p_++];
        return !out.empty();
    }
    bool key_path(std::vector<std::string> &out)
    {
        for (;;) {
            std::string part;
            if (!key_part(part))
                return false;
            out.push_back(part);
            blank();
            if (peek() != '.')
                return true;
            ++p_;
            blank();
        }
    }
    // A string starting at the current byte: basic or literal, on one line or multi-line.
    bool string_token()
    {
        const char q = peek();
        const bool escapes = q == '"';
        if (peek(1) == q && peek(2) == q) {
            p_ += 3;
            for (;;) {
                if (at_end())
                    return false;
                if (escapes && peek() == '\\') {
                    p_ += 2;
                    continue;
                }
                if (peek() == q && peek(1) == q && peek(2) == q) {
                    p_ += 3;
                    // Up to two quotes of the content may stand right before the closing three.
                    for (int i = 0; i < 2 && peek() == q; ++i)
                        ++p_;
                    return true;
                }
                ++p_;
            }
        }
        ++p_;
        while (!at_end() && peek() != q && peek() != '\n') {
            if (escapes && peek() == '\\')
                ++p_;
            ++p_;
        }
        if (peek() != q)
            return false;
        ++p_;
        return true;
    }
    // The value: up to the end of its line once every array and inline table it opened is closed.
    bool value()
    {
        int depth = 0;
        for (;;) {
            if (at_end())
                return depth == 0;
            const char c = peek();
            if (c == '"' || c == '\'') {
                if (!string_token())
                    return false;
                continue;
            }
            if ((c == '#' || c == '\n' || (c == '\r' && peek(1) == '\n')) && depth == 0)
                return true;
            if (c == '#') {
                while (!at_end() && peek() != '\n')
                    ++p_;
                continue;
            }
            if (c == '[' || c == '{')
                ++depth;
            if ((c == ']' || c == '}') && --depth < 0)
                return false;
            ++p_;
        }
    }
    // Blanks, an optional comment (copied to comment), then the end of the line or of the text.
    bool line_end(std::string *comment)
    {
        blank();
        if (peek() == '#') {
            const std::size_t from = p_;
            while (!at_end() && peek() != '\n')
                ++p_;
            std::size_t to = p_;
            if (to > from && t_[to - 1] == '\r')
                --to;
            if (comment)
                *comment = t_.substr(from, to - from);
        }
        if (peek() == '\r' && peek(1) == '\n')
            ++p_;
        if (at_end())
            return true;
        if (peek() != '\n')
            return false;
        ++p_;
        return true;
    }

    const std::string &t_;
    std::size_t p_ = 0;
};

// The keys each known table owns: every key its reader asks for, legacy keys included (a save
// drops those).
static const std::map<std::string, std::set<std::string>> &owned_keys()
{
    static const std::map<std::string, std::set<std::string>> owned = [] {
        std::map<std::string, std::set<std::string>> out;
        const toml::value empty = toml::table{};
        for (const SectionReader &section : kSections) {
            UserSettings scratch;
            std::set<std::string> keys;
            t_key_log = &keys;
            section.read(empty, scratch);
            t_key_log = nullptr;
            out[section.name] = keys;
        }
        return out;
    }();
    return owned;
}

// The player's text with each owned key's line replaced by the fixed layout's line for it (its
// comment kept), owned keys the record leaves unset removed, and set keys the text lacks added at
// the end of their table, or in a new table at the end. False when a text does not scan.
static bool merge_settings_text(std::string old_text, const std::string &fixed_text, std::string &out)
{
    const auto &owned = owned_keys();
    // The fixed layout's line for each table and key, in its order.
    std::vector<std::string> fixed_tables;
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> fixed_lines;
    {
        std::vector<TomlStatement> fixed;
        if (!TomlStatements(fixed_text).scan(fixed))
            return false;
        std::string table;
        for (const TomlStatement &st : fixed) {
            if (st.kind == TomlStatement::kHeader) {
                table = st.path.front();
                fixed_tables.push_back(table);
            } else if (st.kind == TomlStatement::kKeyValue) {
                std::string line = fixed_text.substr(st.begin, st.end - st.begin);
                while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                    line.pop_back();
                fixed_lines[table].emplace_back(st.path.front(), line);
            }
        }
    }
    const auto fixed_line = [&](const std::string &table, const std::string &key) -> const std::string * {
        for (const auto &[k, line] : fixed_lines[table]) {
            if (k == key)
                return &line;
        }
        return nullptr;
    };

    if (!old_text.empty() && old_text.back() != '\n')
        old_text += '\n';
    std::vector<TomlStatement> stmts;
    if (!TomlStatements(old_text).scan(stmts))
        return false;
    // The known table each statement lies in (through its own [table] header), and the last
    // statement of each such table, after which its missing keys go.
    std::vector<std::string> table_of(stmts.size());
    std::map<std::string, std::size_t> last_of;
    std::string current;
    for (std::size_t i = 0; i < stmts.size(); ++i) {
        const TomlStatement &st = stmts[i];
        if (st.kind == TomlStatement::kHeader) {
            const bool ours = !st.array_header && st.path.size() == 1 && owned.count(st.path.front()) != 0;
            current = ours ? st.path.front() : std::string();
            if (ours)
                last_of[current] = i;
        } else if (st.kind == TomlStatement::kKeyValue && !current.empty()) {
            last_of[current] = i;
        }
        table_of[i] = current;
    }

    std::set<std::pair<std::string, std::string>> written;
    out.clear();
    const auto add_missing = [&](const std::string &table) {
        for (const auto &[key, line] : fixed_lines[table]) {
            if (written.insert({table, key}).second)
                out += line + "\n";
        }
    };
    for (std::size_t i = 0; i < stmts.size(); ++i) {
        const TomlStatement &st = stmts[i];
        const std::string &table = table_of[i];
        const bool owned_line = st.kind == TomlStatement::kKeyValue && !table.empty() && st.path.size() == 1 &&
                                owned.at(table).count(st.path.front()) != 0;
        if (!owned_line) {
            out.append(old_text, st.begin, st.end - st.begin);
        } else if (const std::string *line = fixed_line(table, st.path.front());
                   line && written.insert({table, st.path.front()}).second) {
            out += *line;
            if (!st.comment.empty())
                out += " " + st.comment;
            out += "\n";
        }
        if (st.kind != TomlStatement::kTrivia && !table.empty() && last_of[table] == i)
            add_missing(table);
    }
    for (const std::string &table : fixed_tables) {
        if (last_of.count(table) != 0)
            continue;
        bool any = false;
        for (const auto &[key, line] : fixed_lines[table])
            any = any || written.count({table, key}) == 0;
        if (!any)
            continue;
        out += (out.empty() ? "[" : "\n[") + table + "]\n";
        add_missing(table);
    }
    return true;
}

// The text to write at path: the fixed layout for a new file, else the existing file edited in
// place. False with err when the existing file cannot be kept: it cannot be read or parsed (it may
// be the player's; nothing of it would survive), or its layout cannot be edited without changing
// what it means (a known table written as an inline table or through dotted keys).
static bool text_to_write(const fs::path &path, const UserSettings &settings, std::string &text, std::string &err)
{
    const std::string fixed = settings_text(path, settings);
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (st.type() == fs::file_type::not_found) {
        text = fixed;
        return true;
    }
    std::string old;
    if (!cfg_read_file(path, kMaxSettingsBytes, old, err)) {
        err += "; the file there is not replaced";
        return false;
    }
    UserSettings ignored;
    const std::string why = read_text(old, path.string(), ignored);
    if (!why.empty()) {
        err = why + "; the file there is not replaced";
        return false;
    }
    std::string merged;
    const bool scanned = merge_settings_text(old, fixed, merged);
    // The edited file must mean to the reader exactly what the fixed layout means.
    UserSettings meant, kept;
    if (scanned && read_text(fixed, path.string(), meant).empty() &&
        read_text(merged, path.string(), kept).empty() && settings_text(path, kept) == settings_text(path, meant)) {
        text = merged;
        return true;
    }
    err = path.string() + ": its layout cannot be edited without losing what it holds (a settings table written "
                          "inline or through dotted keys); the file there is not replaced";
    return false;
}

bool save_user_settings(const fs::path &path, const UserSettings &settings, std::string &err)
{
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec); // a failure shows up when the file is written
    }
    std::string text;
    if (text_to_write(path, settings, text, err) && cfg_write_file_replace(path, text, err))
        return true;
    std::fprintf(stderr, "velmorath: settings not saved: %s\n", err.c_str());
    return false;
}

bool save_user_settings(const fs::path &path, const UserSettings &settings)
{
    std::string err;
    return save_user_settings(path, settings, err);
}

// ---- Paths --------------------------------------------------------------------------------------

fs::path relative_to_folder(const fs::path &path, const fs::path &folder)
{
    if (path.empty() || folder.empty())
        return path;
    if (!host_path_is_absolute(path))
        return path;
    std::error_code ec;
    const fs::path canon_path = fs::weakly_canonical(path, ec);
    if (ec)
        return path;
    const fs::path canon_folder = fs::weakly_canonical(folder, ec);
    if (ec)
        return path;
    const fs::path rel = canon_path.lexically_relative(canon_folder);
    if (rel.empty() || rel.is_absolute() || *rel.begin() == "..")
        return path;
    return rel;
}

} // namespace VelmorathV4

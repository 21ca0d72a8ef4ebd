// video_files: video.ini and tuning.ini: one "key = value" setting a line, read leniently (unknown
// keys ignored, a repeated key takes its last value) and written whole through a temporary file.
#include "host/video_files.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>

#include <unistd.h>

#include "devices/cdrom/cdrom.h"
#include "host/host_video.h"
#include "platform/atomic_file.h"
#include "runtime/config/config_file.h"
#include "runtime/core/idle_skip.h"

namespace fs = std::filesystem;

namespace {

// Both files are a few hundred bytes; anything far larger is not one of them.
constexpr std::uintmax_t kMaxIniBytes = 1u << 20;
// Largest load-acceleration multiplier and CD speed divisor the loaders accept.
constexpr int kMaxSpeed = 1024;

using IniValues = std::map<std::string, std::string>;

// The carriage return and the quote are in the set so that a line such as preset = "OPTIMAL" from
// a file with CRLF ends still compares equal to OPTIMAL. It serves for keys and values alike.
bool is_video_trim(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '"'; }
// Used for keys alone. Tuning values go to atoi untrimmed, which skips leading blanks and stops at
// a trailing carriage return by itself.
bool is_tuning_trim(char c) { return c == ' ' || c == '\t'; }

// text without the leading and trailing characters that trim_char accepts.
template <typename Pred> std::string trimmed(const std::string &text, Pred trim_char)
{
    size_t b = 0, e = text.size();
    // The b < e test ends the scan on text made wholly of trimmed characters; b then equals e and
    // the result is empty.
    while (b < e && trim_char(text[b]))
        b++;
    while (e > b && trim_char(text[e - 1]))
        e--;
    return text.substr(b, e - b);
}

// Splits text into lines at '\n' and keeps key -> raw value for every line holding '='; the key
// is trimmed with key_trim, the value left as written.
template <typename Pred> IniValues parse_lines(const std::string &text, Pred key_trim)
{
    IniValues values;
    size_t start = 0;
    // The test is <= because start may equal size after a final newline; that last empty line
    // holds no '=' and is skipped. Without a final newline, end is set to size, so start becomes
    // size + 1 and the loop ends: "a=1" has size 3, so start goes from 0 to 4.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        // Splits at the first '=', so a value may hold further ones: "a=b=c" stores "b=c" under
        // "a". Section headers and remarks without '=' drop out here.
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        values[trimmed(line.substr(0, eq), key_trim)] = line.substr(eq + 1);
    }
    return values;
}

// The file's text, or empty (with the reason on stderr) when it cannot be read.
std::string read_ini(const std::string &path, const char *name)
{
    std::string text, err;
    if (!VelmorathV4::cfg_read_file(path, kMaxIniBytes, text, err)) {
        std::fprintf(stderr, "velmorath: %s ignored, defaults used: %s\n", name, err.c_str());
        // Empty text parses to an empty map, so each later lookup returns its fallback and the
        // loaders need no error path of their own.
        return {};
    }
    return text;
}

// The error_code overload reports trouble through the returned type instead of throwing. An empty
// path counts as missing too. A file that exists but cannot be read is not missing: it goes on to
// read_ini() and is not overwritten with defaults by the loader.
bool file_missing(const std::string &path)
{
    std::error_code ec;
    const fs::file_type type = fs::status(path, ec).type();
    return type == fs::file_type::not_found || type == fs::file_type::none;
}

// The fallback is for an absent key only. A key that is present but holds no number reads as 0, as
// atoi does: "fullscreen = yes" gives 0, not 1. Quotes are trimmed first, so aniso = "8" gives 8.
int video_int(const IniValues &values, const char *key, int fallback)
{
    const auto it = values.find(key);
    return it == values.end() ? fallback : std::atoi(trimmed(it->second, is_video_trim).c_str());
}

// Takes the raw value, so quotes are not removed here: cd_speed = "4" reads as 0, while cd_speed =
// 4 reads as 4. An absent key gives the fallback.
int tuning_int(const IniValues &values, const char *key, int fallback)
{
    const auto it = values.find(key);
    return it == values.end() ? fallback : std::atoi(it->second.c_str());
}

// The inverse of the preset test in load_video_config(). CUSTOM has no match there and so loads
// back as mode 0.
const char *preset_name(int mode)
{
    if (mode == 1)
        return "OPTIMAL";
    if (mode == 2)
        return "FAITHFUL";
    return "CUSTOM";
}

bool write_file(const std::string &path, const std::string &text, const char *name)
{
    // No path means there is nowhere to save, which counts as success so that callers do not
    // report an error.
    if (path.empty())
        return true;
    std::string err;
    if (VelmorathV4::cfg_write_file_replace(path, text, err))
        return true;
    std::fprintf(stderr, "velmorath: %s not saved (the old file is kept): %s\n", name, err.c_str());
    return false;
}

// Load acceleration and CD speed from tuning.ini or the menu. Values above 1024 are clamped to
// 1024 and reported as this file's or menu's value, and leave the mod-owned setting alone.
void apply_fastload(int value, const char *source)
{
    HostVideoState &v = host_video_state();
    if (value > kMaxSpeed) {
        std::fprintf(stderr, "velmorath: %s fast_load %d is above %d; using %d\n", source, value, kMaxSpeed,
                     kMaxSpeed);
        v.perf_fastload = kMaxSpeed;
        return;
    }
    // From here the value lies in 0..1024. The floor at 0 matters for the cast on the next line:
    // -1 would otherwise become 4294967295.
    v.perf_fastload = value < 0 ? 0 : value;
    v.mod_load_wall_multiplier = static_cast<uint32_t>(v.perf_fastload);
    v.mod_load_release_frames = 0;
}

// Unlike apply_fastload(), the clamped case does not return early, because the CD drive must be
// given the new speed in both cases.
void apply_cdspeed(int value, const char *source)
{
    HostVideoState &v = host_video_state();
    if (value > kMaxSpeed) {
        std::fprintf(stderr, "velmorath: %s cd_speed %d is above %d; using %d\n", source, value, kMaxSpeed,
                     kMaxSpeed);
        v.perf_cdspeed = kMaxSpeed;
    } else {
        // 1 is the lowest divisor, so 0, 1 and negative values all store 1. This also covers text
        // that atoi read as 0.
        v.perf_cdspeed = value < 2 ? 1 : value;
        v.mod_disc_speed_divisor = v.perf_cdspeed;
        v.mod_disc_instant_rate = -1;
    }
    cdrom_set_game_speed(v.perf_cdspeed);
}

// The executable's folder: /proc/self/exe, else argv0's folder made absolute.
fs::path exe_folder(const char *argv0)
{
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    // readlink adds no terminating zero, hence the explicit length. A result that fills the whole
    // buffer may have been cut short, so it is refused and argv0 is used instead.
    if (n > 0 && static_cast<size_t>(n) < sizeof buf)
        return fs::path(std::string(buf, static_cast<size_t>(n))).parent_path();
    std::error_code ec;
    const fs::path arg = argv0 ? fs::path(argv0) : fs::path();
    const fs::path abs = fs::absolute(arg, ec);
    // If the path cannot be made absolute, the folder of argv0 is used as given, relative to the
    // current directory.
    return (ec ? arg : abs).parent_path();
}

} // namespace

// ---- video.ini ----

void video_ini_store_preset(int mode)
{
    HostVideoState &v = host_video_state();
    if (mode != 1 && mode != 2)
        return;
    const bool optimal = mode == 1;
    v.video_mode = mode;
    // FAITHFUL leaves fullscreen and the dynamic resolution floor as they are, so choosing it in a
    // running game does not change the window mode. On a first start these two need OPTIMAL stored
    // beforehand.
    if (optimal) {
        v.fullscreen = 1;
        v.video_dynres_min = 720;
    }
    // -1 is the setting the first-start message calls "match display", and 1 the one it calls
    // "native".
    v.video_internal_res = optimal ? -1 : 1;
    v.video_dynres = optimal ? 1 : 0;
    // Sets the aspect in use but not the video_desired pair; a caller that needs both in step sets
    // that pair itself, as load_video_config() does. The enhanced FMV mode is not touched by
    // either preset.
    v.video_aspect_num = 4;
    v.video_aspect_den = 3;
    v.video_texfilter = optimal ? 1 : 0;
    v.video_fmv_filter = optimal ? 3 : 0;
    v.video_post_aa = optimal ? 1 : 0;
    v.video_fmv_chroma = optimal ? 1 : 0;
    v.video_scanlines = 0;
    v.video_dithering = 1;
    v.video_bloom = 0.0;
    v.video_texture_lod = optimal ? 1 : 0;
    v.video_aniso = optimal ? 4 : 1;
    v.video_accurate_blending = 1;
    v.video_perspective_texturing = 0;
    v.video_pgxp_depth_buffer = 0;
    v.video_pgxp_color_correction = 0;
}

// Ask before load_video_config(), which creates the file when it is missing.
bool video_ini_missing() { return file_missing(host_video_state().video_ini_path); }

void load_video_config(int first_start_preset)
{
    HostVideoState &v = host_video_state();
    const std::string &path = v.video_ini_path;
    host_remove_stale_temporaries(path); // left by saves killed before their rename
    if (file_missing(path)) {
        const bool faithful = first_start_preset == 2;
        video_ini_store_preset(1);
        if (faithful)
            video_ini_store_preset(2); // over OPTIMAL's window: fullscreen, dynamic resolution's floor
        v.video_desired_anum = 4;
        v.video_desired_aden = 3;
        // The result is not needed: write_file() reports a failure, and the defaults already
        // stored apply to this run either way.
        save_video_ini();
        std::printf(faithful ? "velmorath: video.ini not found; wrote FAITHFUL defaults (fullscreen, native, 4:3)\n"
                             : "velmorath: video.ini not found; wrote OPTIMAL defaults (fullscreen, match display, 4:3)\n");
        return;
    }
    // The fallbacks below equal the values OPTIMAL stores, so a missing key behaves as under that
    // preset. Keep them in step with video_ini_store_preset().
    const IniValues ini = parse_lines(read_ini(path, "video.ini"), is_video_trim);
    const auto preset = ini.find("preset");
    const std::string preset_text = preset == ini.end() ? "OPTIMAL" : trimmed(preset->second, is_video_trim);
    // The match is exact and case-sensitive; other text gives 0, shown as CUSTOM. The preset is
    // only a label here: the values come from their own keys, so a FAITHFUL file without texfilter
    // still gets 1.
    v.video_mode = preset_text == "OPTIMAL" ? 1 : preset_text == "FAITHFUL" ? 2 : 0;
    v.fullscreen = video_int(ini, "fullscreen", 1);
    v.video_internal_res = video_int(ini, "internal_res", -1);
    v.video_dynres = video_int(ini, "dynres", 1);
    v.video_dynres_min = video_int(ini, "dynres_min", 720);
    const int num = video_int(ini, "aspect_num", 4);
    const int den = video_int(ini, "aspect_den", 3);
    // Numerator and denominator are checked separately, so neither is ever stored as zero or
    // negative. The desired pair gets the same values.
    v.video_aspect_num = v.video_desired_anum = num > 0 ? num : 4;
    v.video_aspect_den = v.video_desired_aden = den > 0 ? den : 3;
    v.video_texfilter = video_int(ini, "texfilter", 1);
    v.video_fmv_filter = video_int(ini, "fmv_filter", 3);
    v.video_post_aa = video_int(ini, "post_aa", 1);
    v.video_fmv_chroma = video_int(ini, "fmv_chroma", 1);
    v.video_scanlines = video_int(ini, "scanlines", 0) != 0 ? 1 : 0;
    v.video_dithering = video_int(ini, "dithering", 1);
    // Bloom is kept in the file as whole tenths, since values are read as integers: bloom_x10 = 7
    // loads as 0.7, and saving turns it back into 7.
    v.video_bloom = video_int(ini, "bloom_x10", 0) / 10.0;
    v.video_texture_lod = video_int(ini, "lod", 1);
    v.video_aniso = video_int(ini, "aniso", 4);
    v.video_accurate_blending = video_int(ini, "accurate", 1);
    v.video_perspective_texturing = video_int(ini, "pgxp_tex", 0);
    v.video_pgxp_depth_buffer = video_int(ini, "pgxp_depth", 0);
    v.video_pgxp_color_correction = video_int(ini, "pgxp_color", 0);
    v.video_fmv_mode = video_int(ini, "enhanced_fmv", 1);
    std::printf("velmorath: video.ini %s (fullscreen %d, res %d, %d:%d)\n", preset_name(v.video_mode), v.fullscreen,
                v.video_internal_res, v.video_aspect_num, v.video_aspect_den);
}

bool save_video_ini()
{
    const HostVideoState &v = host_video_state();
    if (v.video_ini_path.empty())
        return true;
    // The keys must match those read in load_video_config(); a misspelt one would be ignored there
    // and its setting would fall back to the default. Bloom is rounded with lround because a plain
    // cast would drop a whole step when the product lands just below an integer.
    const struct {
        const char *key;
        int value;
    } lines[] = {
        {"fullscreen", v.fullscreen},
        {"internal_res", v.video_internal_res},
        {"dynres", v.video_dynres},
        {"dynres_min", v.video_dynres_min},
        {"aspect_num", v.video_aspect_num},
        {"aspect_den", v.video_aspect_den},
        {"texfilter", v.video_texfilter},
        {"fmv_filter", v.video_fmv_filter},
        {"post_aa", v.video_post_aa},
        {"fmv_chroma", v.video_fmv_chroma},
        {"scanlines", v.video_scanlines},
        {"dithering", v.video_dithering},
        {"bloom_x10", static_cast<int>(std::lround(v.video_bloom * 10.0))},
        {"lod", v.video_texture_lod},
        {"aniso", v.video_aniso},
        {"accurate", v.video_accurate_blending},
        {"pgxp_tex", v.video_perspective_texturing},
        {"pgxp_depth", v.video_pgxp_depth_buffer},
        {"pgxp_color", v.video_pgxp_color_correction},
        {"enhanced_fmv", v.video_fmv_mode},
    };
    // This line must stay free of '=', or parse_lines() would store it as a setting.
    std::string text = "; Velmorath Varkenhold VIDEO settings (written by the in-game menu).\n";
    text += std::string("preset = \"") + preset_name(v.video_mode) + "\"\n";
    for (const auto &line : lines)
        text += std::string(line.key) + " = " + std::to_string(line.value) + "\n";
    return write_file(v.video_ini_path, text, "video.ini");
}

// ---- tuning.ini ----

void load_tuning_config(const char *argv0)
{
    load_tuning_file((exe_folder(argv0) / "tuning.ini").string());
}

void load_tuning_file(const std::string &path)
{
    HostVideoState &v = host_video_state();
    // Remembered even when the file does not exist, so that save_tuning_ini() can create it later.
    v.tuning_ini_path = path;
    host_remove_stale_temporaries(path); // left by saves killed before their rename
    // Unlike video.ini, no file is written. Only the fields listed here are set: the CD drive,
    // g_idle_skip_enabled and the render thread settings are left as they were.
    if (file_missing(path)) {
        v.perf_fastload = 0;
        v.perf_cdspeed = 1;
        v.perf_idleskip = 0;
        v.perf_rt = -1;
        v.perf_rt_frames = 2;
        v.mod_load_wall_multiplier = 0;
        v.mod_load_release_frames = 0;
        return;
    }
    const IniValues ini = parse_lines(read_ini(path, "tuning.ini"), is_tuning_trim);
    apply_fastload(tuning_int(ini, "fast_load", 0), "tuning.ini");
    apply_cdspeed(tuning_int(ini, "cd_speed", 1), "tuning.ini");
    v.perf_idleskip = tuning_int(ini, "idle_skip", 0) != 0 ? 1 : 0;
    g_idle_skip_enabled = v.perf_idleskip;
    const int rt = tuning_int(ini, "render_thread", -1);
    // Three states: negative leaves the render thread choice to other settings, 0 turns it off,
    // and any positive number turns it on. All negatives are stored as -1.
    v.perf_rt = rt < 0 ? -1 : (rt != 0 ? 1 : 0);
    v.perf_rt_frames = tuning_int(ini, "rt_frames", 2) == 1 ? 1 : 2;
    // With render_thread = -1 and rt_frames = 1, the 1 is kept in perf_rt_frames for the menu and
    // the next save, but render_thread_frames does not change.
    if (v.perf_rt >= 0) {
        v.render_thread = v.perf_rt;
        v.render_thread_frames = v.perf_rt_frames;
    }
    std::printf("velmorath: tuning fast_load=%d cd_speed=%d idle_skip=%d rt=%d/%d\n", v.perf_fastload, v.perf_cdspeed,
                v.perf_idleskip, v.perf_rt, v.perf_rt_frames);
}

bool save_tuning_ini()
{
    const HostVideoState &v = host_video_state();
    if (v.tuning_ini_path.empty())
        return true;
    // The remark and the section header hold no '=', so the loader skips them. The perf_ values
    // are written, not the mod_ ones, so a fast_load of 5000 that was clamped on loading is saved
    // as 1024.
    std::string text = "; Velmorath loading/latency tuning (written by the in-game menu).\n[tuning]\n";
    text += "fast_load = " + std::to_string(v.perf_fastload) + "\n";
    text += "cd_speed  = " + std::to_string(v.perf_cdspeed) + "\n";
    text += "idle_skip = " + std::to_string(v.perf_idleskip) + "\n";
    text += "render_thread = " + std::to_string(v.perf_rt) + "\n";
    text += "rt_frames = " + std::to_string(v.perf_rt_frames) + "\n";
    return write_file(v.tuning_ini_path, text, "tuning.ini");
}

// Takes effect at once but is not written to disk; save_tuning_ini() does that. The text only
// names the origin in the clamp message.
void perf_apply_fastload(int multiplier) { apply_fastload(multiplier, "performance menu"); }

void perf_apply_cdspeed(int divisor) { apply_cdspeed(divisor, "performance menu"); }

// display_settings: placeholder values and video.ini until the display-settings module lands.
#include "host/display_settings.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/atomic_file.h"

// Keeps the display values as globals and carries a subset of them to and from a text file of key
// = value lines. Loading fills a VideoIniValues from the file, or from its defaults, and
// apply_video_ini copies that into the globals; saving goes straight from the globals to text. A
// setting that is to persist therefore needs a field in the struct, a line in apply_video_ini, a
// row in save_video_ini and a branch in load_video_config. g_video_ini_path must be set before
// either direction runs. For the persisted values, the initialisers below hold only until
// load_video_config replaces them.
int g_video_mode = 1;
int g_fullscreen = 0;
int g_video_renderer = 1;
int g_video_scale = 1;
int g_video_ss_milli = 1000;
int g_video_internal_res = 0;
int g_video_ref_lines = 240;
int g_video_depth24_trailing_margin = 8;
int g_video_dynres = 0;
int g_video_dynres_min = 720;
int g_video_win_w = 0;
int g_video_aa = 1;
int g_video_post_aa = 0;
float g_video_bloom = 0.0f;
std::string g_video_post_shader;
int g_video_texfilter = 0;
int g_video_fmv_filter = 0;
int g_video_geometry_correction = 0;
int g_video_perspective_texturing = 0;
int g_video_pgxp_cpu_mode = 0;
float g_video_pgxp_tolerance = 0.5f;
int g_video_pgxp_tolerance_set = 0;
int g_video_pgxp_position_fallback = 1;
int g_video_pgxp_position_fallback_set = 0;
int g_video_pgxp_preserve_projection = 0;
int g_video_pgxp_mod_only = 0;
int g_video_pgxp_depth_buffer = 0;
int g_video_pgxp_color_correction = 0;
int g_video_pgxp_seam = 0;
float g_video_pgxp_depth_threshold = 4096.0f;
int g_video_fmv_chroma = 0;
int g_video_texture_lod = 0;
int g_video_aniso = 1;
int g_video_accurate_blending = 1;
int g_video_dithering = 1;
int g_video_fmv_mode = 1;
int g_video_screen = 0;
int g_video_scanlines = 0;
float g_video_scanline_strength = 0.5f;
int g_video_aspect_num = 4;
int g_video_aspect_den = 3;
int g_video_desired_anum = 4;
int g_video_desired_aden = 3;
int g_video_vsync = 1;
double g_fov_scale = 1.0;
int g_low_latency_input = 1;
int g_render_thread = 0;
int g_present_thread = 0;
int g_frame_generation = 0;
int g_frame_generation_method = 0;
int g_frame_interpolation = 0;
int g_frame_interpolation_fps = 0;
int g_smooth_60fps = 0;
int g_gl_fbo_present = 0;
int g_fmv_skip_total_table = 0;
int g_fmv_skip_movie_id = 0;
int g_fmv_skip_end_total = 3;
int g_fmv_skip_no_xa = 0;
int g_fmv_skip_no_xa_hold = 4;
int g_auto_skip_fmv = 0;
int g_turbo_loads_enabled = 0;
uint32_t g_ws_anchor_addr = 0;
int g_ws_hud_sprt = 0;
int g_ws_native_wide = 1;
int g_ws_auto_ui_proportional_cfg = 0;
int g_turbo_audio_sink_config_enabled = 0;
int g_turbo_audio_sink_enabled = 0;
std::string g_video_ini_path;

// Two indices close in from both ends, so characters inside the text stay: a quoted "A B" keeps
// its space. Text made only of trimmed characters ends with b == e and gives an empty string.
std::string video_ini_trim(const std::string &text)
{
    auto trimmed = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '"'; };
    size_t b = 0, e = text.size();
    while (b < e && trimmed(text[b]))
        ++b;
    while (e > b && trimmed(text[e - 1]))
        --e;
    return text.substr(b, e - b);
}

// The words must match the ones apply_video_ini compares against, or a saved preset would come
// back as 0.
static const char *preset_word(int mode)
{
    return mode == 1 ? "OPTIMAL" : mode == 2 ? "FAITHFUL" : "CUSTOM";
}

void save_video_ini()
{
    if (g_video_ini_path.empty())
        return;
    // The text is built from nothing, so a save drops hand-written remarks and unknown keys that
    // the old file held.
    std::string t = "; Velmorath Varkenhold VIDEO settings (written by the in-game menu).\n";
    t += std::string("preset = \"") + preset_word(g_video_mode) + "\"\n";
    // The file holds whole numbers only, so bloom is stored in tenths. Adding 0.5 before the cast
    // rounds to the nearest tenth: 0.36 gives 3.6 + 0.5 = 4.1, stored as 4 and loaded as 0.4.
    const int bloom_x10 = static_cast<int>(g_video_bloom * 10.0f + 0.5f);
    // The key strings must match the comparisons in load_video_config exactly; a key written here
    // but not compared there is ignored on the next start.
    const std::pair<const char *, int> rows[] = {
        {"fullscreen", g_fullscreen},
        {"internal_res", g_video_internal_res},
        {"dynres", g_video_dynres},
        {"dynres_min", g_video_dynres_min},
        {"aspect_num", g_video_aspect_num},
        {"aspect_den", g_video_aspect_den},
        {"texfilter", g_video_texfilter},
        {"fmv_filter", g_video_fmv_filter},
        {"post_aa", g_video_post_aa},
        {"fmv_chroma", g_video_fmv_chroma},
        {"scanlines", g_video_scanlines},
        {"dithering", g_video_dithering},
        {"bloom_x10", bloom_x10},
        {"lod", g_video_texture_lod},
        {"aniso", g_video_aniso},
        {"accurate", g_video_accurate_blending},
        {"pgxp_tex", g_video_perspective_texturing},
        {"pgxp_depth", g_video_pgxp_depth_buffer},
        {"pgxp_color", g_video_pgxp_color_correction},
        {"enhanced_fmv", g_video_fmv_mode},
    };
    for (const auto &[key, value] : rows)
        t += std::string(key) + " = " + std::to_string(value) + "\n";
    // A failed write is only reported on stderr: the globals keep their values and the caller is
    // not told.
    std::string err;
    if (!host_write_file_atomic(g_video_ini_path, t, err))
        std::fprintf(stderr, "velmorath: video.ini not written: %s\n", err.c_str());
}

// The values a video.ini key takes when the file lacks it (the OPTIMAL set).
struct VideoIniValues {
    // These defaults fill a missing key whatever the preset says: a file holding only preset =
    // "FAITHFUL" gets mode 2 with the numbers below.
    std::string preset = "OPTIMAL";
    int fullscreen = 1, internal_res = -1, dynres = 1, dynres_min = 720, aspect_num = 4, aspect_den = 3;
    int texfilter = 1, fmv_filter = 3, post_aa = 1, fmv_chroma = 1, scanlines = 0, dithering = 1, bloom_x10 = 0;
    int lod = 1, aniso = 4, accurate = 1, pgxp_tex = 0, pgxp_depth = 0, pgxp_color = 0, enhanced_fmv = 1;
};

// Copies the numbers without range checks except for the aspect terms and scanlines, so other
// out-of-range values from the file reach the globals unchanged.
static void apply_video_ini(const VideoIniValues &v)
{
    // The match is exact and case-sensitive; another word gives 0, which preset_word writes back
    // as CUSTOM. The preset sets only the mode and does not alter the values below.
    g_video_mode = v.preset == "OPTIMAL" ? 1 : v.preset == "FAITHFUL" ? 2 : 0;
    g_fullscreen = v.fullscreen;
    g_video_internal_res = v.internal_res;
    g_video_dynres = v.dynres;
    g_video_dynres_min = v.dynres_min;
    // The aspect in use and the desired one start out equal. Each term is checked by itself, so a
    // numerator below 1 becomes 4 and a denominator below 1 becomes 3, which keeps a zero divisor
    // out of the ratio.
    g_video_aspect_num = g_video_desired_anum = v.aspect_num < 1 ? 4 : v.aspect_num;
    g_video_aspect_den = g_video_desired_aden = v.aspect_den < 1 ? 3 : v.aspect_den;
    g_video_texfilter = v.texfilter;
    g_video_fmv_filter = v.fmv_filter;
    g_video_post_aa = v.post_aa;
    g_video_fmv_chroma = v.fmv_chroma;
    g_video_scanlines = v.scanlines != 0 ? 1 : 0;
    g_video_dithering = v.dithering;
    // Undoes the tenths of save_video_ini: 4 becomes 0.4.
    g_video_bloom = static_cast<float>(v.bloom_x10 / 10.0);
    g_video_texture_lod = v.lod;
    g_video_aniso = v.aniso;
    g_video_accurate_blending = v.accurate;
    g_video_perspective_texturing = v.pgxp_tex;
    g_video_pgxp_depth_buffer = v.pgxp_depth;
    g_video_pgxp_color_correction = v.pgxp_color;
    g_video_fmv_mode = v.enhanced_fmv;
}

void load_video_config()
{
    std::error_code ec;
    // With the error code passed in, status reports a failure as type none instead of throwing,
    // and that is handled like a missing file.
    const std::filesystem::file_status st = std::filesystem::status(g_video_ini_path, ec);
    if (st.type() == std::filesystem::file_type::not_found || st.type() == std::filesystem::file_type::none) {
        VideoIniValues defaults;
        // apply_video_ini overwrites the movie mode too, so the current value is passed through it
        // to survive.
        defaults.enhanced_fmv = g_video_fmv_mode; // not part of the OPTIMAL set
        // Applying comes first because save_video_ini reads the globals, not this struct.
        apply_video_ini(defaults);
        save_video_ini();
        std::printf("velmorath: video.ini not found; wrote OPTIMAL defaults (fullscreen, match display, 4:3)\n");
        return;
    }
    VideoIniValues v;
    // Binary mode leaves the carriage return of a CRLF line in place; video_ini_trim removes it.
    // If the file cannot be opened, the loop reads nothing and the defaults in v are applied.
    std::ifstream in(g_video_ini_path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        // Only the first equals sign splits the line. A remark that contains one yields a key
        // starting with its semicolon, which matches no branch.
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = video_ini_trim(line.substr(0, eq));
        const std::string text = video_ini_trim(line.substr(eq + 1));
        // Text that does not start with a number reads as 0, not as the key's default: dynres = on
        // switches it off.
        const int n = std::atoi(text.c_str());
        // Keys are case-sensitive, and a repeated key takes its last value.
        if (key == "preset") v.preset = text;
        else if (key == "fullscreen") v.fullscreen = n;
        else if (key == "internal_res") v.internal_res = n;
        else if (key == "dynres") v.dynres = n;
        else if (key == "dynres_min") v.dynres_min = n;
        else if (key == "aspect_num") v.aspect_num = n;
        else if (key == "aspect_den") v.aspect_den = n;
        else if (key == "texfilter") v.texfilter = n;
        else if (key == "fmv_filter") v.fmv_filter = n;
        else if (key == "post_aa") v.post_aa = n;
        else if (key == "fmv_chroma") v.fmv_chroma = n;
        else if (key == "scanlines") v.scanlines = n;
        else if (key == "dithering") v.dithering = n;
        else if (key == "bloom_x10") v.bloom_x10 = n;
        else if (key == "lod") v.lod = n;
        else if (key == "aniso") v.aniso = n;
        else if (key == "accurate") v.accurate = n;
        else if (key == "pgxp_tex") v.pgxp_tex = n;
        else if (key == "pgxp_depth") v.pgxp_depth = n;
        else if (key == "pgxp_color") v.pgxp_color = n;
        else if (key == "enhanced_fmv") v.enhanced_fmv = n;
    }
    apply_video_ini(v);
    // Prints the globals rather than v, so the aspect shown is the corrected one.
    std::printf("velmorath: video.ini %s (fullscreen %d, res %d, %d:%d)\n", preset_word(g_video_mode), g_fullscreen,
                g_video_internal_res, g_video_aspect_num, g_video_aspect_den);
}

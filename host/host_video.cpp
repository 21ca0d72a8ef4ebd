// host_video: the display values, the menus' 13-field view of them, and the live apply with its
// settings.toml write-back and graphics-preset bookkeeping.
#include "host/host_video.h"

#include <cstdio>
#include <exception>

#include "gpu/gr_backend.h"
#include "host/dynres.h"
#include "host/host_menus.h"
#include "host/host_video_quality.h"
#include "host/host_window.h"
#include "host/mod_present.h"
#include "host/video_files.h"
#include "render/gl/gl_renderer.h"
#include "runtime/config/quality_host.h"
#include "runtime/config/user_settings.h"
#include "snapshots/netplay.h"

namespace {

// Result bit of psx_video_apply_live: netplay kept a change from being applied.
constexpr int kNetplayRefused = 8;
// Changes netplay lets through: fullscreen, scanlines, antialiasing (all local to this screen).
constexpr uint32_t kNetplayAllowed = 1 | 8 | 16;

struct VideoModule {
    HostVideoState values;       // the display values
    HostVideoQuality quality;    // the run's preset decision and pending edit
    PsxHostVideoSettings boot{}; // the record as first read: the restart reference
    bool boot_valid = false;     // boot has been taken
};

// Built on first use, so loading the program runs no constructor.
VideoModule &module()
{
    static VideoModule m;
    return m;
}

int on(int32_t v) { return v != 0 ? 1 : 0; }

// The [video] keys of the live record written back to settings.toml.
void store_live_keys(VelmorathV4::UserSettings &s, const PsxHostVideoSettings &w)
{
    s.has_fullscreen = true;
    s.fullscreen = w.fullscreen;
    s.has_texture_filtering = true;
    s.texture_filtering = w.texture_filter;
    s.has_fmv_filter = true;
    s.fmv_filter = w.fmv_filter;
    s.has_scanlines = true;
    s.scanlines = w.scanlines != 0;
    s.has_scanline_strength = true;
    s.scanline_strength = w.scanline_strength / 100.0;
    s.has_antialiasing = true;
    s.antialiasing = w.post_aa != 0;
    s.has_dynamic_resolution = true;
    s.dynamic_resolution = w.dynamic_resolution != 0;
    s.has_frame_generation = true;
    s.frame_generation = w.frame_generation != 0;
    s.has_renderer = true;
    s.renderer = w.renderer;
    s.has_supersampling = true;
    s.supersampling = w.scale;
    s.has_render_thread = true;
    s.render_thread = w.render_thread != 0;
    s.has_present_thread = true;
    s.present_thread = w.present_thread != 0;
    s.has_internal_resolution = true;
    s.internal_resolution = w.internal_res;
}

// The [video] keys video.ini also holds, as the display values have them: what the menu writes to
// video.ini goes to settings.toml too, so the two files never disagree.
void store_shared_keys(VelmorathV4::UserSettings &s, const HostVideoState &v)
{
    s.has_fullscreen = true;
    s.fullscreen = v.fullscreen;
    s.has_internal_resolution = true;
    s.internal_resolution = v.video_internal_res;
    s.has_dynamic_resolution = true;
    s.dynamic_resolution = v.video_dynres != 0;
    s.has_dynamic_resolution_min = true;
    s.dynamic_resolution_min = v.video_dynres_min;
    s.has_aspect_ratio = true;
    s.aspect_num = v.video_aspect_num;
    s.aspect_den = v.video_aspect_den;
    s.has_texture_filtering = true;
    s.texture_filtering = v.video_texfilter;
    s.has_fmv_filter = true;
    s.fmv_filter = v.video_fmv_filter;
    s.has_scanlines = true;
    s.scanlines = v.video_scanlines != 0;
    s.has_perspective_texturing = true;
    s.perspective_texturing = v.video_perspective_texturing != 0;
}

// Loads settings.toml, lets store set its keys, settles the graphics preset and writes the file.
template <class Store> void write_back_settings(const Store &store)
{
    const std::string &path = module().values.settings_path;
    if (path.empty())
        return;
    HostVideoQuality &q = module().quality;
    try {
        VelmorathV4::UserSettings s = VelmorathV4::load_user_settings(path);
        // A file that exists but does not parse is the player's to mend; writing our few keys
        // over it would throw away everything else in it.
        if (s.parse_failed) {
            std::fprintf(stderr, "velmorath: %s could not be read; display settings not saved to it\n", path.c_str());
            return;
        }
        store(s);
        if (q.offered) {
            const VelmorathV4::UserSettings reloaded = VelmorathV4::load_user_settings(path);
            if (psxq::settle_save(s, reloaded, q.quality, q.edit, -1, q.keys)) {
                const bool custom = q.quality.preset == 4;
                const char *base = custom ? psx_quality_name(q.quality.base) : nullptr;
                std::printf("velmorath: graphics preset %s%s%s%s\n", psx_quality_name(q.quality.preset),
                            custom ? " (from " : "", custom && base ? base : "", custom ? ")" : "");
            } else if (q.quality.from_env && q.edit != 0) {
                std::printf("velmorath: graphics settings changed under PSX_QUALITY: this run only, not saved\n");
            }
        }
        q.edit = 0;
        if (!VelmorathV4::save_user_settings(path, s))
            std::fprintf(stderr, "velmorath: %s: display settings could not be saved\n", path.c_str());
    } catch (const std::exception &e) {
        // The live change stays in force; only the file is left as it was.
        std::fprintf(stderr, "velmorath: %s: display settings not saved: %s\n", path.c_str(), e.what());
    }
}

} // namespace

HostVideoState &host_video_state() { return module().values; }

HostVideoQuality &host_video_quality() { return module().quality; }

void host_video_reset()
{
    VideoModule &m = module();
    m.values = HostVideoState{};
    m.quality = HostVideoQuality{};
    m.boot = PsxHostVideoSettings{};
    m.boot_valid = false;
}

void psx_video_current(PsxHostVideoSettings *out)
{
    if (!out)
        return;
    VideoModule &m = module();
    const HostVideoState &v = m.values;
    out->fullscreen = host_window_fullscreen()->mode;
    out->texture_filter = v.video_texfilter;
    out->fmv_filter = v.video_fmv_filter;
    out->scanlines = v.video_scanlines;
    out->scanline_strength = static_cast<int32_t>(v.video_scanline_strength * 100.0f + 0.5f);
    out->post_aa = v.video_aa;
    out->dynamic_resolution = on(v.video_dynres);
    out->frame_generation = on(v.frame_generation);
    out->renderer = v.video_renderer;
    out->internal_res = v.video_internal_res;
    out->scale = v.video_scale;
    out->render_thread = on(v.render_thread);
    out->present_thread = on(v.present_thread);
    if (!m.boot_valid) {
        m.boot = *out;
        m.boot_valid = true;
    }
}

void psx_video_boot(PsxHostVideoSettings *out)
{
    VideoModule &m = module();
    if (out && m.boot_valid)
        *out = m.boot;
}

uint32_t psx_host_video_live_changes(const PsxHostVideoSettings *cur, const PsxHostVideoSettings *want)
{
    if (!cur || !want)
        return 0;
    uint32_t bits = 0;
    if (cur->fullscreen != want->fullscreen)
        bits |= 1;
    if (cur->texture_filter != want->texture_filter)
        bits |= 2;
    if (cur->fmv_filter != want->fmv_filter)
        bits |= 4;
    if (cur->scanlines != want->scanlines || cur->scanline_strength != want->scanline_strength)
        bits |= 8;
    if (cur->post_aa != want->post_aa)
        bits |= 16;
    if (cur->dynamic_resolution != want->dynamic_resolution)
        bits |= 32;
    if (cur->frame_generation != want->frame_generation)
        bits |= 64;
    return bits;
}

uint32_t psx_host_video_restart_bits(const PsxHostVideoSettings *boot, const PsxHostVideoSettings *want)
{
    if (!boot || !want)
        return 0;
    uint32_t bits = 0;
    if (boot->renderer != want->renderer)
        bits |= 1;
    if (boot->internal_res != want->internal_res || boot->scale != want->scale)
        bits |= 2;
    if (boot->render_thread != want->render_thread || boot->present_thread != want->present_thread)
        bits |= 4;
    return bits;
}

int psx_video_apply_live(const PsxHostVideoSettings *wanted)
{
    if (!wanted)
        return 0;
    const PsxHostVideoSettings want = *wanted;
    PsxHostVideoSettings cur;
    psx_video_current(&cur);
    uint32_t changes = psx_host_video_live_changes(&cur, &want);

    VideoModule &m = module();
    HostVideoQuality &q = m.quality;
    if (q.offered && q.edit == psxq::edit_none && psxq::live_edit(cur, want, q.keys))
        q.edit = psxq::edit_custom;

    int result = 0;
    if (psx_netplay_active()) {
        if (changes & ~kNetplayAllowed)
            result |= kNetplayRefused;
        changes &= kNetplayAllowed;
    }

    HostVideoState &v = m.values;
    const bool opengl = gr_backend() == 1;
    // A failed switch keeps the old mode in the record, which the next read reports.
    if (changes & 1)
        psx_window_fullscreen_set(host_window_get(), host_window_fullscreen(), want.fullscreen);
    if (changes & 2) {
        v.video_texfilter = host_menus().texture_filter_from_ui(want.texture_filter);
        if (v.mod_texfilter < 0)
            gr_set_texture_filter(v.video_texfilter);
    }
    if (changes & 4) {
        v.video_fmv_filter = want.fmv_filter;
        if (opengl)
            gl_renderer_set_fmv_filter(want.fmv_filter);
    }
    if (changes & 8)
        psx_video_set_scanlines(on(want.scanlines), static_cast<float>(want.scanline_strength) / 100.0f);
    if (changes & 16)
        v.video_aa = on(want.post_aa);
    if (changes & 32) {
        v.video_dynres = on(want.dynamic_resolution);
        if (v.video_dynres) {
            dynres_setup();
            if (!dynres_enabled() && gl_renderer_dynamic_resolution_ceiling() >= 2)
                dynres_set_enabled(1);
        } else {
            dynres_set_enabled(0);
        }
    }
    if ((changes & 64) && opengl) {
        v.frame_generation = on(want.frame_generation);
        gl_renderer_set_frame_generation(v.frame_generation);
    }

    // What is saved is what is now in force, so a change refused (netplay), left out (frame
    // generation without OpenGL, a strength outside 0..100) or mapped (texture filter 4 and up),
    // or a window switch that failed, is not written as if it had been made. The restart-only
    // fields take effect at the next start, so those are saved as wanted.
    PsxHostVideoSettings saved;
    psx_video_current(&saved);
    saved.renderer = want.renderer;
    saved.internal_res = want.internal_res;
    saved.scale = want.scale;
    saved.render_thread = want.render_thread;
    saved.present_thread = want.present_thread;
    // The next start reads video.ini over settings.toml: what it holds of the record (the window
    // mode, the filters, scanlines, dynamic resolution, the internal resolution) goes there too, as
    // it is now in force (a new internal resolution is the display value from now on, as the shortcut
    // menu's upscaling row makes it); written to settings.toml alone, the next start took them back.
    bool video_ini_changed = (changes & (1 | 2 | 4 | 8 | 32)) != 0;
    if (changes & 1)
        v.fullscreen = saved.fullscreen;
    if (want.internal_res != v.video_internal_res) {
        v.video_internal_res = want.internal_res;
        video_ini_changed = true;
    }
    if (video_ini_changed)
        save_video_ini();
    write_back_settings([&saved](VelmorathV4::UserSettings &s) { store_live_keys(s, saved); });
    return static_cast<int>(psx_host_video_restart_bits(&m.boot, &want)) | result;
}

bool psx_video_save_menu_change()
{
    const bool ok = save_video_ini();
    write_back_settings([](VelmorathV4::UserSettings &s) { store_shared_keys(s, module().values); });
    return ok;
}

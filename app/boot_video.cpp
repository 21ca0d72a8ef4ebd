// boot_video: the renderer part of the boot: which backend draws (software, OpenGL, the Vulkan request
// turned into OpenGL, the netplay variants), then gpu_init and the renderer settings with the
// environment variables that override them for one run. Main thread, once per launch.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/boot_internal.h"
#include "app/netplay_glue.h"
#include "app/startup_state.h"
#include "geometry/pgxp.h"
#include "geometry/widescreen.h"
#include "gpu/gpu.h"
#include "gpu/gr_backend.h"
#include "gpu/vk_renderer.h"
#include "host/host_frame.h"
#include "host/host_video.h"
#include "host/host_window.h"
#include "host/internal_res.h"
#include "mods/mod_runtime.h"
#include "mods/mod_session.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/gl_renderer_present.h"
#include "render/gl/gl_settings.h"
#include "runtime/config/resolution.h"

namespace {

// An unset variable and one set to the empty string both come back as nullptr, so an empty value
// never overrides a setting. The text belongs to the environment and must not be freed.
const char *env_text(const char *name)
{
    const char *v = std::getenv(name);
    return v && v[0] ? v : nullptr;
}

// A flag variable, when set: on unless its first character is "0".
void env_flag_into(const char *name, int32_t &value)
{
    if (const char *v = env_text(name))
        value = v[0] != '0' ? 1 : 0;
}

// Text that does not begin with a number is stored as 0 by atoi, not skipped; only an unset or
// empty variable leaves the value alone.
void env_int_into(const char *name, int32_t &value)
{
    if (const char *v = env_text(name))
        value = int32_t(std::atoi(v));
}

// The result tells whether the variable was set, not whether it held a number: atof turns plain
// words into 0.0. A caller with a permitted range has to check it after the call.
bool env_real(const char *name, double &value)
{
    const char *v = env_text(name);
    if (!v)
        return false;
    value = std::atof(v);
    return true;
}

const char *renderer_name(int r) { return r == 2 ? "vulkan" : r == 1 ? "opengl" : "software"; }

} // namespace

// Settles hv.video_renderer and the active backend, both of which boot_renderer_settings relies
// on, so it has to run first. The steps narrow the choice in order: hidden OpenGL forces 1,
// netplay may refuse, and a Vulkan request falls back to 1.
bool boot_choose_renderer(bool netplay)
{
    HostVideoState &hv = host_video_state();
    if (g_headless_opengl)
        hv.video_renderer = 1;
    // The profile judges the renderer as requested: 2 is passed on as 2, because the fallback that
    // turns it into 1 comes afterwards. A refusal returns before a backend has been set.
    if (netplay && !psx_mod_netplay_renderer_allowed(hv.video_renderer)) {
        std::fprintf(stderr,
                     "velmorath: this title's netplay profile requires OpenGL retained textures; select the OpenGL "
                     "renderer\n");
        return false;
    }
    if (hv.video_renderer == 2) {
        std::printf("velmorath: Vulkan renderer is not available in this build (PSX_ENABLE_VULKAN=OFF); using OpenGL "
                    "instead.\n");
        hv.video_renderer = 1;
    }
    // The netplay switches are reset before the offline branch returns, so an offline launch ends
    // with them cleared and the netplay branches below turn on just what they need.
    netplay_present_modes_clear();
    gl_renderer_set_cpu_auth_dual(0);
    if (!netplay) {
        // Plain headless selects the software backend without changing hv.video_renderer. With
        // renderer 1 and headless, the backend is 0 and the line reads "software (headless)",
        // while later code that looks at hv.video_renderer still sees 1.
        const int index = (g_headless && !g_headless_opengl) ? 0 : hv.video_renderer;
        gr_set_backend(index == 2 ? 2 : index == 1 ? 1 : 0);
        const char *suffix = g_headless_opengl                        ? " (hidden context)"
                             : (g_headless && hv.video_renderer != 0) ? " (headless)"
                                                                      : "";
        std::printf("velmorath: renderer backend requested: %s%s\n", renderer_name(index), suffix);
        return true;
    }
    netplay_set_sim_native_scale(true);
    // Under OpenGL, netplay draws twice: the software raster at 1x stays the authority for the
    // simulation, and OpenGL only improves the picture shown. The present flag set here decides
    // the scale branch in boot_renderer_settings.
    if (hv.video_renderer == 1) {
        netplay_set_gl_present(true);
        gl_renderer_set_cpu_auth_dual(1);
        gr_set_backend(1);
        std::printf("velmorath: netplay \xE2\x80\x94 dual-raster (SW@1x CPU-auth + OpenGL present quality; no FBO "
                    "readback)\n");
        std::printf("velmorath: renderer backend requested: opengl (netplay dual-raster)\n");
    } else {
        gr_set_backend(0);
        std::printf("velmorath: renderer backend requested: software (netplay sim)\n");
    }
    return true;
}

// Each override is written into the host video state first and handed to the renderer from there,
// so a variable read must stay above the setter that uses its field. The written values last for
// the run and also feed the summary lines at the end.
void boot_renderer_settings(bool netplay)
{
    HostVideoState &hv = host_video_state();
    gpu_init();

    // The parsed value goes into a field of its own instead of replacing the configured
    // resolution. Text that psx_ir_parse refuses leaves that field as it was and prints the
    // accepted forms.
    if (const char *v = env_text("PSX_INTERNAL_RESOLUTION")) {
        int32_t lines = 0;
        if (psx_ir_parse(v, &lines))
            hv.video_internal_res_env = lines;
        else
            std::printf("velmorath: PSX_INTERNAL_RESOLUTION=%s not understood (native, 720p, 1080p, 1440p, 4k, 5k, "
                        "8k, display, or lines)\n",
                        v);
    }
    // The factor is held in thousandths: 1500 is reported below as 1.5x, and 1000 means no
    // supersampling. A parse result of 0 stands for refused text, so the setting stays.
    if (const char *v = env_text("PSX_SUPERSAMPLE")) {
        const int milli = psx_ss_parse_milli(v);
        if (milli)
            hv.video_ss_milli = milli;
        else
            std::printf("velmorath: PSX_SUPERSAMPLE=%s not understood (1.0..4.0)\n", v);
    }
    if (const char *v = env_text("PSX_AA_MODE")) {
        const std::string m = v;
        if (m == "off" || m == "fxaa" || m == "fxaa_hq")
            hv.video_post_aa = m == "off" ? 0 : m == "fxaa" ? 1 : 2;
        else
            std::printf("velmorath: PSX_AA_MODE=%s not understood (off, fxaa, fxaa_hq)\n", v);
    }
    if (hv.video_ss_milli != 1000)
        std::printf("velmorath: supersample %.3gx on the internal-resolution target\n", hv.video_ss_milli / 1000.0);

    // Has to follow the resolution and supersample overrides, or they would come too late for this
    // calculation. A scale of 0 or less is then raised to 1, since the code below treats it as a
    // multiplier.
    apply_internal_resolution(psx_sdl_display_pixel_height(nullptr));
    if (hv.video_scale < 1)
        hv.video_scale = 1;
    env_flag_into("PSX_DYNRES", hv.video_dynres);
    if (const char *v = env_text("PSX_DYNRES_MIN")) {
        int32_t lines = 0;
        if (psx_ir_parse(v, &lines))
            hv.video_dynres_min = lines;
        else
            std::printf("velmorath: PSX_DYNRES_MIN=%s not understood (native, 720p, 1080p, 1440p, 4k, 5k, 8k, "
                        "display, or lines)\n",
                        v);
    }

    // The limit follows the renderer setting: a scale of 40 becomes 32 under OpenGL, and 8 becomes
    // 4 under software.
    const int max_scale = hv.video_renderer == 1 ? 32 : 4;
    if (hv.video_scale > max_scale) {
        std::printf("velmorath: supersampling %dx clamped to %dx (%s maximum)\n", hv.video_scale, max_scale,
                    renderer_name(hv.video_renderer));
        hv.video_scale = max_scale;
    }
    // Records the clamped wish before the backend has its say. In software netplay a setting of 4
    // stays 4 here although the backend is asked for 1x.
    hv.video_requested_scale = hv.video_scale;
    if (!netplay) {
        gr_set_scale(hv.video_scale);
    } else if (netplay_gl_present()) {
        gr_set_scale(hv.video_scale);
        std::printf("velmorath: netplay GL present supersampling %dx (SW authority stays 1x)\n", hv.video_scale);
    } else {
        if (hv.video_scale > 1)
            std::printf("velmorath: netplay sim supersampling clamped to 1x (settings %dx kept for offline)\n",
                        hv.video_scale);
        gr_set_scale(1);
    }
    // From here on the scale is what the backend reports, not what was asked of it, so the later
    // messages and the "needs supersampling" hint describe the real state.
    hv.video_scale = gr_scale();

    env_int_into("PSX_TEXTURE_FILTER", hv.video_texfilter);
    // A mod's filter of 0 or more wins over both the setting and the variable; a negative value
    // means that no mod chose one.
    gr_set_texture_filter(hv.mod_texfilter >= 0 ? hv.mod_texfilter : hv.video_texfilter);

    // The fields are filled by position, so this list must keep the order of the struct's members;
    // swapping two integers would still compile and mix up the settings.
    const PgxpSessionRequest pgxp = {hv.video_geometry_correction,
                                     hv.video_perspective_texturing,
                                     hv.video_pgxp_cpu_mode,
                                     hv.video_pgxp_tolerance,
                                     hv.video_pgxp_tolerance_set,
                                     hv.video_pgxp_position_fallback,
                                     hv.video_pgxp_position_fallback_set,
                                     hv.video_pgxp_preserve_projection,
                                     hv.video_pgxp_mod_only,
                                     netplay ? 1 : 0};
    // Each result starts at -1, which means undecided. Only values of 0 or more are copied back,
    // so 0 can switch a feature off while -1 keeps the player's setting.
    PgxpSessionResult decided = {-1, -1, -1};
    psx_pgxp_session_arm(&pgxp, &decided);
    if (decided.geometry_correction >= 0)
        hv.video_geometry_correction = decided.geometry_correction;
    if (decided.perspective_texturing >= 0)
        hv.video_perspective_texturing = decided.perspective_texturing;
    if (decided.cpu_mode >= 0)
        hv.video_pgxp_cpu_mode = decided.cpu_mode;
    // Needs the decided value, so it stays after the copy-back above.
    gpu_texture_correction_set(hv.video_perspective_texturing);

    env_flag_into("PSX_PGXP_DEPTH", hv.video_pgxp_depth_buffer);
    env_flag_into("PSX_PGXP_COLOR", hv.video_pgxp_color_correction);
    env_int_into("PSX_PGXP_SEAM", hv.video_pgxp_seam);
    gl_renderer_set_pgxp_depth(hv.video_pgxp_depth_buffer);
    env_flag_into("PSX_FMV_CHROMA", hv.video_fmv_chroma);
    gl_renderer_set_fmv_chroma_smoothing(hv.video_fmv_chroma);
    env_int_into("PSX_TEXTURE_LOD", hv.video_texture_lod);
    env_int_into("PSX_ANISO", hv.video_aniso);
    gl_renderer_set_texture_lod(hv.video_texture_lod, hv.video_aniso);
    env_flag_into("PSX_ACCURATE_BLENDING", hv.video_accurate_blending);
    gl_renderer_set_accurate_blending(hv.video_accurate_blending);
    env_int_into("PSX_DITHERING", hv.video_dithering);
    gl_renderer_set_dithering(hv.video_dithering);
    gl_renderer_set_pgxp_color(hv.video_pgxp_color_correction);
    gl_renderer_set_pgxp_seam(hv.video_pgxp_seam);
    env_real("PSX_PGXP_DEPTH_THRESHOLD", hv.video_pgxp_depth_threshold);
    gl_renderer_set_pgxp_depth_threshold(hv.video_pgxp_depth_threshold);
    // No stored setting stands behind this variable, so the renderer is called only when it is
    // set; otherwise the renderer keeps its own state.
    if (env_text("PSX_GL_TEXWIN_BATCH")) {
        int32_t on = 0;
        env_flag_into("PSX_GL_TEXWIN_BATCH", on);
        gl_renderer_set_texture_window_batching(on != 0);
    }
    env_flag_into("PSX_RENDER_THREAD", hv.render_thread);
    env_flag_into("PSX_PRESENT_THREAD", hv.present_thread);
    // The host frame hands this to the renderer when it starts the render thread.
    int32_t slots = 3;
    // A count below 1, including the 0 that unreadable text gives, falls back to 3; a count of 2
    // is kept.
    env_int_into("PSX_PRESENT_THREAD_SLOTS", slots);
    hv.present_thread_slots = slots < 1 ? 3 : slots;
    gl_renderer_set_present_thread(hv.present_thread, hv.present_thread_slots);
    env_flag_into("PSX_FRAME_GEN", hv.frame_generation);
    if (const char *v = env_text("PSX_FRAME_GEN_METHOD")) {
        const std::string m = v;
        if (m == "reprojection" || m == "redraw")
            hv.frame_generation_method = m == "reprojection" ? 1 : 0;
        else
            std::fprintf(stderr, "velmorath: PSX_FRAME_GEN_METHOD=%s ignored (redraw|reprojection)\n", v);
    }
    env_int_into("PSX_RENDER_THREAD_FRAMES", hv.render_thread_frames);
    if (hv.render_thread_frames < 1)
        hv.render_thread_frames = 2;
    env_flag_into("PSX_SCANLINES", hv.video_scanlines);
    double strength = 0.0;
    // A strength outside 0 to 1 is dropped without a message: 1.5 keeps the configured value. A
    // NaN fails both comparisons and is dropped too.
    if (env_real("PSX_SCANLINE_STRENGTH", strength) && strength >= 0.0 && strength <= 1.0)
        hv.video_scanline_strength = float(strength);
    gl_renderer_set_scanlines(hv.video_scanlines, hv.video_scanline_strength);

    if (hv.video_geometry_correction || hv.video_perspective_texturing) {
        std::printf("velmorath: geometry correction %s, perspective texturing %s%s%s%s\n",
                    hv.video_geometry_correction ? "on" : "off", hv.video_perspective_texturing ? "on" : "off",
                    ws_precise_nclip_cfg ? ", precise culling" : "",
                    hv.video_pgxp_mod_only ? " (PGXP mod)" : "",
                    hv.video_geometry_correction && hv.video_scale < 2
                        ? " (needs [video] supersampling >= 2 to be visible)"
                        : "");
    }

    const int num = hv.video_aspect_num, den = hv.video_aspect_den;
    gl_renderer_set_display_aspect(num, den);
    // This backend takes a single ratio, so a denominator of 0 or less falls back to 4:3 to avoid
    // the division; 16:9 gives about 1.78.
    vk_renderer_set_display_aspect(den > 0 ? float(num) / float(den) : 4.0f / 3.0f);
    // Cross-multiplying compares with 4:3 exactly, without rounding. 16:9 gives 48 against 36 and
    // engages widescreen; 8:6 gives 24 on both sides and does not.
    if (num * 3 != den * 4) {
        hv.ws_engaged = 1;
        std::printf("velmorath: widescreen %d:%d (%s%s%s; engages at game entry)\n", num, den,
                    hv.ws_native_wide ? "native-wide, present 1:1" : "GTE X-squash + stretched present",
                    hv.ws_anchor_addr ? " + sprite tags" : "", hv.ws_hud_sprt ? " + HUD squash" : "");
    }

    gpu_set_screen_kind(uint32_t(hv.video_screen));
    const int32_t request = psx_ir_requested_target();
    if (request != 0) {
        char lines[32];
        const char *label = psx_ir_label_for(request);
        // A target without a name is shown as its line count. The label may then point into the
        // local buffer, which therefore has to outlive both printf calls.
        if (!label) {
            std::snprintf(lines, sizeof lines, "%d lines", request);
            label = lines;
        }
        const int ref = hv.video_ref_lines > 0 ? hv.video_ref_lines : 240;
        // A request of -1 with a scale still below 2 has no final multiplier to show yet, so the
        // message promises a measurement instead of printing a misleading 1x.
        if (request == -1 && hv.video_scale < 2)
            std::printf("velmorath: internal resolution %s (reference %d lines): measured when the game window "
                        "opens\n",
                        label, ref);
        else
            std::printf("velmorath: internal resolution %s (reference %d lines): %dx requested\n", label, ref,
                        hv.video_scale);
    }
    if (hv.video_scale > 1 || hv.video_texfilter)
        std::printf("velmorath: supersampling %dx (antialiasing %s, texture filter %s)\n", hv.video_scale,
                    hv.video_aa ? "on" : "off", hv.video_texfilter ? "bilinear" : "nearest");
    if (hv.video_screen != 0)
        std::printf("velmorath: screen-colour model %s\n",
                    hv.video_screen == 1 ? "crt" : hv.video_screen == 2 ? "composite" : "trinitron");
}

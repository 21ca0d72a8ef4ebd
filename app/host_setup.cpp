// host_setup: the host side of the boot: SDL and its hints, input configuration, the replacement-video
// and menu front ends, the gamepad mapping database, the audio stream with its resampler, the window,
// the OpenGL context or the SDL 2D renderer of the software present path, and at the end the VBlank
// callback. Headless runs open no window (or, headless-OpenGL, a hidden one). Owns the audio device,
// the resampling buffer and the headless-OpenGL window until shutdown. Main thread.
#include <SDL2/SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/boot_internal.h"
#include "app/netplay_glue.h"
#include "app/run_loop.h"
#include "app/startup_state.h"
#include "app/window_icon.h"
#include "audio/audio_trace.h"
#include "audio/sdl_audio.h"
#include "audio/spu.h"
#include "debug/rings.h"
#include "gpu/gpu.h"
#include "gpu/gr_backend.h"
#include "gpu/vk_renderer.h"
#include "host/display_cadence.h"
#include "host/debug_toggles.h"
#include "host/dynres.h"
#include "host/host_frame.h"
#include "host/host_video.h"
#include "host/host_window.h"
#include "host/internal_res.h"
#include "host/mod_present.h"
#include "host/sdl_present.h"
#include "host/video_files.h"
#include "input/input_config.h"
#include "mods/mod_runtime.h"
#include "mods/mod_session.h"
#include "movie/fmv_external.h"
#include "platform/host_paths.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/gl_renderer_present.h"
#include "render/gl/gl_settings.h"
#include "runtime/core/interrupts.h"
#include "textures/gpu_hd_textures.h"
#include "ui/host_ui.h"
#include "ui/menu_host.h"

namespace {

struct HostSetup {
    SDL_Window *headless_gl_window; // the hidden window of the headless-OpenGL mode
    uint32_t audio_device;          // the audio stream (0 = none)
};

HostSetup s = {};

// Whether the supersampling scale drives the window and the renderer: always offline; with netplay
// only for the dual-raster OpenGL present.
bool scale_applies(bool netplay) { return !netplay || netplay_gl_present(); }

// The audio pump and gate are installed whether or not a stream opened.
void install_audio_pump()
{
    psx_set_midframe_audio_pump(sdl_audio_pump_midframe);
    spu_set_output_gate(spu_output_suppressed);
    const int32_t gate = sdl_audio_gate();
    if (gate != 1)
        sdl_audio_pump(gate == 2);
}

void open_audio_stream(const StartupContext &ctx)
{
    // Opens SDL's audio, the device and the resampling buffer, then installs the pump and the gate;
    // without a device the pump keeps draining the SPU.
    audio_trace_init();
    s.audio_device = sdl_audio_startup(g_audio_freq > 0 ? g_audio_freq : 44100, ctx.audio_buffer_ms);
}

// Headless OpenGL: a hidden window whose context must render; there is no fallback. False after
// its failure line.
bool set_up_hidden_opengl()
{
    HostVideoState &hv = host_video_state();
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        std::fprintf(stderr, "velmorath: hidden OpenGL SDL init failed: %s\n", SDL_GetError());
        return false;
    }
    configure_core_gl_context_attributes();
    s.headless_gl_window = SDL_CreateWindow("velmorath hidden OpenGL validation", SDL_WINDOWPOS_UNDEFINED,
                                            SDL_WINDOWPOS_UNDEFINED, 640, 480, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    if (!s.headless_gl_window) {
        std::fprintf(stderr, "velmorath: hidden OpenGL window failed: %s\n", SDL_GetError());
        SDL_Quit();
        return false;
    }
    gl_renderer_set_swap_interval(0);
    gl_renderer_set_post_aa(hv.video_post_aa);
    gl_renderer_set_bloom(hv.video_bloom);
    gl_renderer_set_post_shader(hv.video_post_shader.c_str());
    g_gl_active = gl_renderer_init_context(s.headless_gl_window) ? 1 : 0;
    const bool hidden = (SDL_GetWindowFlags(s.headless_gl_window) & SDL_WINDOW_HIDDEN) != 0;
    if (g_gl_active && gr_backend() == 1 && hidden) {
        if (!netplay_gl_present())
            hv.video_scale = gr_scale();
        gl_renderer_set_interpolation(0, 0, 0, 59.94, 0);
        latency_ring_set_backend("opengl");
        latency_ring_set_present_mode(0);
        std::printf("velmorath: hidden OpenGL headless enabled (backend=opengl hidden=1 audio=0 controllers=0)\n");
        return true;
    }
    std::fprintf(stderr, "velmorath: hidden OpenGL validation unavailable; refusing fallback\n");
    if (g_gl_active)
        gl_renderer_shutdown();
    g_gl_active = 0;
    SDL_DestroyWindow(s.headless_gl_window);
    s.headless_gl_window = nullptr;
    SDL_Quit();
    return false;
}

// A window start that SDL put on a video driver showing nothing (offscreen, dummy) when the display
// cannot be opened (a stale DISPLAY, an ssh session) would play on with no window anywhere. Unless the
// user asked for that driver (SDL_VIDEODRIVER) or for a hidden window, the start fails and says why.
bool window_can_be_seen()
{
    const char *driver = SDL_GetCurrentVideoDriver();
    if (!driver || (std::strcmp(driver, "offscreen") != 0 && std::strcmp(driver, "dummy") != 0))
        return true;
    const char *asked = std::getenv("SDL_VIDEODRIVER");
    if ((asked && asked[0]) || g_hidden_window)
        return true;
    const char *x11 = std::getenv("DISPLAY");
    const char *wayland = std::getenv("WAYLAND_DISPLAY");
    std::string named;
    if (x11 && x11[0])
        named = std::string("DISPLAY=") + x11;
    if (wayland && wayland[0])
        named += (named.empty() ? "" : ", ") + std::string("WAYLAND_DISPLAY=") + wayland;
    if (named.empty())
        named = "none: DISPLAY and WAYLAND_DISPLAY are not set";
    std::fprintf(stderr,
                 "velmorath: the display could not be opened (%s), so no window can be shown (SDL would use its "
                 "%s video driver, which shows nothing); start with --headless to run without a display\n",
                 named.c_str(), driver);
    return false;
}

// SDL, its hints, input and the front ends. False after "SDL_Init failed" or when the window could
// not be seen anywhere.
bool set_up_sdl_and_input(StartupContext &ctx)
{
    const HostVideoState &hv = host_video_state();
    SDL_SetHint("SDL_RENDER_SCALE_QUALITY", hv.video_aa ? "1" : "0");
    input_set_sdl_hints();
    SDL_SetHintWithPriority("SDL_JOYSTICK_ENHANCED_REPORTS", "1", SDL_HINT_OVERRIDE);
    const uint32_t want = SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER;
    if (SDL_WasInit(want) != want && SDL_Init(want) != 0) {
        std::fprintf(stderr, "SDL_Init failed: %s\n", SDL_GetError());
        return false;
    }
    if (!window_can_be_seen())
        return false;
    load_input_config(ctx.argv0);
    load_tuning_config(ctx.argv0);
    video_reapply_aspect();
    const std::filesystem::path exe_dir = exe_dir_from_argv(ctx.argv0);
    const std::string menu_assets = (exe_dir / "assets" / "menu").string();
    fmv_external_init(exe_dir.string().c_str());
    psx_shortcut_menu_init(menu_assets.c_str());
    psx_ui_init(menu_assets.c_str());
    fmv_external_set_enabled(hv.video_fmv_mode != 0);
    fmv_external_set_interp(hv.video_fmv_mode == 2);
    input_load_gamecontroller_db(ctx.argv0);
    input_apply_settings_deadzones(ctx.player_deadzone[0] >= 0 ? ctx.player_deadzone[0] : ctx.deadzone,
                                   ctx.player_deadzone[1]);
    refresh_player_devices();
    return true;
}

// The game window. False after "SDL_CreateWindow failed".
bool create_window(StartupContext &ctx, bool netplay)
{
    HostVideoState &hv = host_video_state();
    uint32_t flags = SDL_WINDOW_RESIZABLE;
    if (hv.video_renderer == 1) {
        configure_core_gl_context_attributes();
        flags |= SDL_WINDOW_OPENGL;
        if (scale_applies(netplay) && (hv.video_requested_scale >= 2 || psx_ir_requested_target() == -1)) {
            flags |= SDL_WINDOW_ALLOW_HIGHDPI;
            hv.video_hidpi_window = 1;
        }
    }
    if (g_hidden_window) {
        flags |= SDL_WINDOW_HIDDEN;
        hv.fullscreen = 0;
    }
    int w = hv.video_win_w, h = 0;
    clamp_window_aspect(&w, &h, hv.video_aspect_num, hv.video_aspect_den);
    SDL_Window *window = SDL_CreateWindow(ctx.window_title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, w,
                                          h, flags);
    if (!window) {
        std::fprintf(stderr, "SDL_CreateWindow failed: %s\n", SDL_GetError());
        return false;
    }
    psx_apply_window_icon(window, ctx.argv0);
    host_window_set(window);
    if (psx_window_fullscreen_set(window, host_window_fullscreen(), hv.fullscreen) != 0)
        std::fprintf(stderr, "Fullscreen setup failed: %s\n", SDL_GetError());
    refresh_host_display_cadence(1, 1);
    return true;
}

void load_bezel(const StartupContext &ctx)
{
    const HostVideoState &hv = host_video_state();
    if (hv.bezel_path.empty() || !g_gl_active)
        return;
    const std::filesystem::path path = VelmorathV4::host_resolve(exe_dir_from_argv(ctx.argv0), hv.bezel_path);
    std::vector<uint8_t> rgba;
    int w = 0, h = 0;
    if (!window_icon_load(path.string(), rgba, w, h)) {
        std::printf("velmorath: bezel artwork not loaded: %s\n", path.c_str());
        return;
    }
    gl_renderer_set_bezel(rgba.data(), w, h);
    std::printf("velmorath: bezel artwork %dx%d from %s\n", w, h, path.c_str());
}

// Step E: the OpenGL renderer on the window, or the fall-back to software without a context.
void set_up_opengl(StartupContext &ctx, bool netplay)
{
    HostVideoState &hv = host_video_state();
    SDL_Window *window = host_window_get();
    const bool applies = scale_applies(netplay);
    const int ref_lines = hv.video_ref_lines > 0 ? hv.video_ref_lines : 240;
    if (psx_ir_requested_target() == -1 && applies) {
        const int px = psx_sdl_display_pixel_height(window);
        const int scale = psx_resolve_internal_scale_ss(-1, ref_lines, px, 32, hv.video_ss_milli);
        gr_set_scale(scale);
        hv.video_requested_scale = scale;
        std::printf("velmorath: internal resolution Match display: %d px -> %dx requested\n", px, scale);
    }
    gl_renderer_set_swap_interval(present_effective_swap_interval());
    const bool toggles = debug_toggles_on() && applies;
    const int start_scale = hv.video_requested_scale < 1 ? 1 : hv.video_requested_scale;
    // The toggles size the surfaces for the display so that key 1 can step up live, and step the
    // drawing back to the player's scale below. A renderer that cannot step would draw at the
    // display's scale for the whole run: the player's setting holds until a key changes it.
    if (toggles && gl_renderer_steps_scale_live()) {
        const int px = psx_sdl_display_pixel_height(window);
        if (ref_lines < px) {
            int want = (px + ref_lines - 1) / ref_lines;
            want = want < 1 ? 1 : want > 32 ? 32 : want;
            if (want > start_scale)
                gr_set_scale(want);
        }
    }
    gl_renderer_set_dynamic_resolution((hv.video_dynres || toggles) && applies ? 1 : 0);
    gl_renderer_set_post_aa(hv.video_post_aa);
    gl_renderer_set_bloom(hv.video_bloom);
    gl_renderer_set_post_shader(hv.video_post_shader.c_str());
    g_gl_active = gl_renderer_init_context(window) ? 1 : 0;
    dynres_setup();
    PsxHostVideoSettings boot_settings;
    psx_video_current(&boot_settings);
    recomp_overlay_setup(ctx.argv0);
    if (toggles && g_gl_active) {
        if (!hv.video_dynres)
            dynres_set_enabled(0);
        const int ceiling = gl_renderer_dynamic_resolution_ceiling();
        if (ceiling >= 2 && !hv.video_dynres)
            gl_renderer_step_internal_scale_now(start_scale);
        std::printf("velmorath: debug toggles: surfaces at %dx, starting at %dx (keys 0-9)\n", ceiling, start_scale);
    }
    load_bezel(ctx);
    if (g_gl_active && netplay) {
        gl_renderer_set_cpu_auth_dual(1);
        netplay_set_gl_present(true);
        netplay_set_sim_native_scale(true);
    } else if (!g_gl_active) {
        gr_set_backend(0);
        gl_renderer_set_cpu_auth_dual(0);
        netplay_set_gl_present(false);
        if (netplay)
            gr_set_scale(1);
    }
    if (!netplay_gl_present())
        hv.video_scale = gr_scale();
    const double guest_rate = g_frame_period_ms > 0.0 ? 1000.0 / g_frame_period_ms : 59.94;
    gl_renderer_set_interpolation(hv.frame_interpolation, g_host_refresh_hz, hv.frame_interpolation_fps, guest_rate,
                                  hv.frame_interpolation_blend);
    gl_renderer_set_interpolation_source(hv.frame_interpolation_source);
}

// Step F: the SDL 2D renderer of the software present path and the staging buffers. False after
// its failure line.
bool set_up_software_present()
{
    HostVideoState &hv = host_video_state();
    const bool netplay_modes = netplay_present_modes_active();
    latency_ring_set_backend(g_vk_active ? "vulkan" : g_gl_active ? "opengl" : "software");
    latency_ring_set_present_mode(present_effective_swap_interval());
    const int scale = hv.video_scale < 1 ? 1 : hv.video_scale;
    const bool software = !g_gl_active && !g_vk_active;
    if (software) {
        SDL_SetHint(SDL_HINT_RENDER_DRIVER, "opengl");
        SDL_Window *window = host_window_get();
        SDL_Renderer *renderer = psx_sdl_create_renderer(window, present_effective_swap_interval() ? 3 : 1, 0);
        if (!renderer)
            renderer = SDL_CreateRenderer(window, -1, 0);
        if (!renderer) {
            std::fprintf(stderr, "SDL_CreateRenderer failed: %s\n", SDL_GetError());
            return false;
        }
        host_window_set_sw_renderer(renderer);
        // SDL's OpenGL 2D renderer makes the window anew as an OpenGL one, where SDL last believed
        // it stood: without a window manager that is the centred place of the initial size.
        psx_window_fullscreen_reapply(window, host_window_fullscreen());
        sdl_present_set_logical_size(renderer);
    }
    const int n = netplay_modes ? 1 : (scale < 4 ? scale : 4);
    if (!ensure_sdl_pixel_buf_capacity(uint64_t(n) * uint64_t(n) * kPresentPixelsPerScale)) {
        std::fprintf(stderr, "failed to allocate %dx staging buffer\n", n);
        return false;
    }
    if (software) {
        const int m = netplay_modes ? 1 : scale;
        if (ensure_sdl_present_texture(640 * m, 576 * m) != 0) {
            std::fprintf(stderr, "SDL_CreateTexture failed: %s\n", SDL_GetError());
            return false;
        }
    }
    log_present_cadence();
    return true;
}

} // namespace

void configure_core_gl_context_attributes()
{
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
}

bool startup_display_reachable()
{
    if (g_headless || g_hidden_window)
        return true;
    const bool started_here = SDL_WasInit(SDL_INIT_VIDEO) == 0;
    // SDL's own failure (no video driver at all) is told when the window's SDL start fails.
    if (started_here && SDL_InitSubSystem(SDL_INIT_VIDEO) != 0)
        return true;
    const bool seen = window_can_be_seen();
    if (started_here)
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return seen;
}

bool boot_host_setup(StartupContext &ctx, bool netplay)
{
    if (g_headless) {
        audio_trace_init();
        install_audio_pump();
        if (!g_headless_opengl) {
            std::printf("velmorath: headless frontend enabled\n");
        } else if (!set_up_hidden_opengl()) {
            return false;
        }
    } else {
        if (!set_up_sdl_and_input(ctx))
            return false;
        open_audio_stream(ctx);
        if (!create_window(ctx, netplay))
            return false;
        if (host_video_state().video_renderer == 1)
            set_up_opengl(ctx, netplay);
        if (!set_up_software_present())
            return false;
    }
    if (netplay && psx_mod_netplay_requires_texture_banks() && !psx_mod_texture_banks_supported()) {
        std::fprintf(stderr, "velmorath: this title's netplay profile requires OpenGL retained texture banks; the "
                             "backend is unavailable\n");
        return false;
    }
    // Only the OpenGL renderer draws a texture pack's replacements; the software renderer draws the
    // game's own textures (a pack's dumps are written by either).
    if (gpu_hd_textures_replacements_enabled() && gr_backend() != 1)
        std::printf("velmorath: HD textures: the software renderer draws no replacements; the OpenGL renderer "
                    "does (--renderer opengl, or renderer = \"opengl\" in settings.toml's [video])\n");
    gpu_set_vblank_callback(sdl_vblank_present);
    return true;
}

void boot_audio_close()
{
    sdl_audio_shutdown();
    s.audio_device = 0;
}

void boot_window_close()
{
    sdl_present_shutdown();
    if (SDL_Renderer *renderer = host_window_sw_renderer()) {
        SDL_DestroyRenderer(renderer);
        host_window_set_sw_renderer(nullptr);
    }
    if (SDL_Window *window = host_window_get()) {
        SDL_DestroyWindow(window);
        host_window_set(nullptr);
    }
}

void boot_host_release()
{
    if (g_gl_active)
        gl_renderer_shutdown();
    if (g_vk_active)
        vk_renderer_shutdown();
    g_gl_active = 0;
    boot_window_close();
    if (s.headless_gl_window) {
        SDL_DestroyWindow(s.headless_gl_window);
        s.headless_gl_window = nullptr;
    }
    SDL_Quit();
}

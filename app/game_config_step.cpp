// game_config_step: the decision itself is the configuration subsystem's; this is its caller.
#include "app/game_config_step.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <SDL2/SDL.h>

#include "app/startup_state.h"
#include "host/host_frame.h"
#include "host/host_video.h"
#include "host/host_video_quality.h"
#include "host/video_files.h"
#include "platform/host_paths.h"
#include "runtime/config/quality_engine.h"
#include "runtime/config/quality_host.h"
#include "runtime/config/user_settings.h"

namespace fs = std::filesystem;

// The two branches fail differently. A --game path that resolves nowhere stays as typed, so
// has_config is true and the failure comes later, at loading. A game.toml that is not found leaves
// the path empty and has_config false.
void locate_game_config(StartupContext &ctx)
{
    fs::path path;
    if (ctx.cli.has_game) {
        path = ctx.cli.game_path;
        // An absolute path is taken as it is; a relative one is replaced only when the search
        // finds something.
        if (!VelmorathV4::host_path_is_absolute(path)) {
            if (fs::path r = resolve_existing_runtime_path(ctx.cli.game_path, ctx.argv0); !r.empty())
                path = r;
        }
    } else {
        path = resolve_existing_runtime_path("game.toml", ctx.argv0);
    }
    ctx.has_config = !path.empty();
    ctx.config_path = path;
    g_active_config_path = path.string();
}

// One probe per run: the preset decision and the first start's display choice may both ask.
struct ProbeMemo {
    // Set before the attempt, so a failed one counts too and is not repeated.
    int asked;      // the probe ran
    int result;     // its result
    char name[256]; // the renderer it named
};
static ProbeMemo s_probe = {0, 0, {0}};

// The answer is kept in s_probe. On a return of 0 buf may be untouched, so callers must test the
// result before reading it.
int quality_gl_probe(char *buf, size_t cap)
{
    // Tested ahead of the memo: this refusal does not use up the run's one probe.
    if (const char *driver = std::getenv("SDL_VIDEODRIVER");
        driver && (!std::strcmp(driver, "dummy") || !std::strcmp(driver, "offscreen")))
        return 0;
    if (!s_probe.asked) {
        s_probe.asked = 1;
        // Video is shut down below only if this call started it; otherwise a caller already using
        // it would lose it.
        const bool started_here = SDL_WasInit(SDL_INIT_VIDEO) == 0;
        // Leaves asked at 1 and result at 0, so later calls answer 0 with an empty name.
        if (started_here && SDL_InitSubSystem(SDL_INIT_VIDEO) != 0)
            return 0;
        // The probe may change the current OpenGL context, so the caller's window and context are
        // noted here and made current again afterwards.
        SDL_Window *window = SDL_GL_GetCurrentWindow();
        SDL_GLContext context = SDL_GL_GetCurrentContext();
        s_probe.result = psx_quality_probe_gl_renderer(s_probe.name, sizeof s_probe.name);
        if (window && context)
            SDL_GL_MakeCurrent(window, context);
        if (started_here)
            SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
    // Without a buffer the answer is 0 even when the probe succeeded; its result stays in the memo
    // for a later call.
    if (!buf || cap == 0)
        return 0;
    std::snprintf(buf, cap, "%s", s_probe.result ? s_probe.name : "");
    return s_probe.result;
}

int decide_first_start_display(const StartupContext &ctx, const VelmorathV4::UserSettings &settings,
                               const fs::path &settings_path)
{
    // Returns early from the cheapest test to the dearest, so the OpenGL probe runs only when
    // nothing else has settled the renderer.
    HostVideoState &hv = host_video_state();
    if (!video_ini_missing() || g_headless || g_hidden_window)
        return 1;
    // The settings follow the renderer that will draw: the software renderer, asked for on the
    // command line or in settings.toml, starts FAITHFUL as it does when the probe below picks it.
    const int renderer = ctx.cli.renderer >= 0 ? ctx.cli.renderer : hv.video_renderer;
    if (renderer == 0)
        return 2;
    // Software has already returned, so an explicit choice here is another renderer and is kept
    // without probing.
    if (ctx.cli.renderer >= 0 || settings.has_renderer || renderer != 1)
        return 1;
    char name[256];
    // The order matters: name is uninitialised until the probe returns nonzero.
    if (!quality_gl_probe(name, sizeof name) || !psx_quality_software_renderer(name))
        return 1;
    // The OpenGL renderer draws on the processor here: at the usual first start (match display,
    // FXAA) it shows a quarter of the frames; the software renderer holds the rate with room to spare.
    hv.video_renderer = 0;
    // Read afresh from disk, so that only the renderer is changed in what is written back; the
    // caller's settings stay as they were.
    VelmorathV4::UserSettings saved = VelmorathV4::load_user_settings(settings_path);
    if (!saved.parse_failed) {
        saved.has_renderer = true;
        saved.renderer = 0;
        if (!VelmorathV4::save_user_settings(settings_path, saved))
            std::fprintf(stderr, "velmorath: could not save the renderer to %s\n", settings_path.c_str());
    }
    std::printf("velmorath: first start on a software OpenGL (%s): the software renderer and FAITHFUL display "
                "settings\n",
                name);
    return 2;
}

static const char *preset_name(int index)
{
    // An index without a name gives null, which must not reach printf's %s.
    const char *name = psx_quality_name(index);
    return name ? name : "none";
}

static void report_decision(const psxq::Decision &d)
{
    if (d.no_detection) {
        std::printf("velmorath: graphics preset %s (headless / hidden window: no detection)\n",
                    d.preset < 0 ? "none, [video] as configured" : preset_name(d.preset));
    } else if (d.detected) {
        std::printf("velmorath: graphics preset detected: %s (%s; %s)%s\n", preset_name(d.preset), d.reason.c_str(),
                    d.summary.c_str(), d.gl_probed ? "" : " [no GL probe: this run only, not saved]");
    } else {
        // Preset 4 is Custom, reported together with the preset it is based on.
        const bool custom = d.preset == 4;
        std::printf("velmorath: graphics preset %s%s%s%s\n", preset_name(d.preset), custom ? " (from " : "",
                    custom ? preset_name(d.base) : "",
                    d.from_env ? " (PSX_QUALITY, this run only)" : custom ? ")" : "");
    }
    if (d.new_hardware)
        std::printf("velmorath: new hardware since your graphics settings were made; your Custom settings are kept "
                    "(Re-detect in Settings -> Display)\n");
}

VelmorathV4::GameConfig load_game_config_and_decide(StartupContext &ctx)
{
    VelmorathV4::GameConfig cfg = VelmorathV4::load_game_config(ctx.config_path);
    const fs::path settings_path = exe_dir_from_argv(ctx.argv0) / "settings.toml";
    HostVideoQuality &q = host_video_quality();
    // Presets and governed keys are taken from cfg before its runtime values are replaced below.
    q.presets = cfg.quality_presets;
    const unsigned offered = psxq::offered_mask(cfg);
    q.offered = offered != 0;
    q.keys = psxq::governed_keys(cfg);
    // With no presets offered, the configuration's own runtime values stand and neither host nor
    // renderer is probed.
    if (offered == 0)
        return cfg;

    PsxHostInfo host = {};
    psx_quality_probe_host(&host);
    VelmorathV4::UserSettings settings = VelmorathV4::load_user_settings(settings_path);
    const char *redetect_text = std::getenv("PSX_QUALITY_REDETECT");
    // Only the first character counts: "1" and "10" both ask for detection, "true" does not.
    const bool redetect = redetect_text && redetect_text[0] == '1';
    q.quality = psxq::decide(offered, settings, host, std::getenv("PSX_QUALITY"), redetect, quality_gl_probe,
                             g_headless || g_hidden_window);

    // Looked up by base, not preset, so Custom starts from the values of the preset it came from.
    // The first match replaces cfg.runtime whole; without a match it stays as loaded.
    if (const char *name = psx_quality_name(q.quality.base)) {
        for (const VelmorathV4::QualityPreset &p : q.presets) {
            if (p.name == name) {
                cfg.runtime = p.config;
                break;
            }
        }
    }
    report_decision(q.quality);
    // A settings file with a syntax error is never overwritten; the settings step moves it aside.
    if (q.quality.should_record && !settings.parse_failed) {
        // Recorded in the settings just loaded, then saved. If saving fails, the decision still
        // holds for this run.
        psxq::record(settings, q.quality);
        if (!VelmorathV4::save_user_settings(settings_path, settings))
            std::fprintf(stderr, "velmorath: could not save the graphics preset to %s\n", settings_path.c_str());
    }
    return cfg;
}

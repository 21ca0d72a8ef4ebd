// menu_host: an outside menu provider's host. The callbacks may come from any thread: they only
// queue requests (atomics, or under the mutex for the snapshots and queues); everything that touches
// the guest, the renderer, files or the process runs in host_pause_service on the main thread.
#include "ui/menu_host.h"

#include <SDL.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "host/host_frame.h"
#include "host/host_hooks.h"
#include "host/host_video.h"
#include "host/host_window.h"
#include "input/input_config.h"
#include "input/keybinds.h"
#include "mods/mod_runtime.h"
#include "platform/host_paths.h"
#include "snapshots/netplay.h"

namespace {

// One queued mod change. The strings are copies, so the provider's pointers need not outlive its
// call. An empty option marks a switch of the whole feature, with value holding "true" or
// something else.
struct ModChange {
    std::string package, feature, option, value;
};

struct MenuHost {
    const PsxMenuProvider *provider = nullptr; // attached provider
    bool on = false;                           // attached
    bool pause_held = false;                   // "overlay" is on the pause stack for it
    // Only the provider's wish, which any thread may set. pause_held above is what was really
    // pushed, and host_pause_service brings the two together.
    std::atomic<int> pause_wanted{0};
    std::mutex mu; // guards the snapshots and queues below
    PsxHostVideoSettings video_current = {};
    PsxHostVideoSettings video_boot = {};
    bool netplay = false;
    // Holds one request: a second one before the next service replaces the first, whereas
    // mod_posts keeps them all in order.
    PsxHostVideoSettings video_post = {};
    bool video_pending = false;
    std::vector<ModChange> mod_posts;
    // The disc number waiting to be inserted, counted from 1, with 0 for none; a later request
    // replaces an earlier one.
    std::atomic<int> disc_req{0};
    std::atomic<int> reload_binds{0};
    std::atomic<int> exit_req{0}; // 0 none, 1 quit, 2 front end, 3 relaunch
    std::string argv0;
    // Owns the characters that s_callbacks.assets_dir points to, so it must not change while a
    // provider may read that pointer.
    std::string assets;
};

MenuHost &host()
{
    static MenuHost h;
    return h;
}

PsxMenuHostCallbacks s_callbacks; // filled on first use

void relaunch_self(const char *argv0)
{
    // Only the program name is passed on; other arguments of this run are not repeated.
    const char *argv[] = {argv0, nullptr};
    psx_relaunch_self(1, argv);
}

void (*s_relaunch)(const char *argv0) = relaunch_self; // how the new program is started

const PsxMenuDiscOps *disc_ops() { return psx_menu_disc_ops(); }

void refresh_snapshot()
{
    // The settings are read into locals first and the mutex is taken just for the copy, so
    // callbacks on other threads wait briefly and never see a half-written set.
    PsxHostVideoSettings cur;
    psx_video_current(&cur); // also records the restart baseline on first use
    PsxHostVideoSettings boot = cur;
    psx_video_boot(&boot);
    const bool netplay = psx_netplay_active() != 0;
    std::lock_guard<std::mutex> lock(host().mu);
    host().video_current = cur;
    host().video_boot = boot;
    host().netplay = netplay;
}

int mh_set_paused(int paused)
{
    {
        // Uses the netplay flag from the snapshot, which may be up to a frame old. Only a request
        // to pause is refused; unpausing always goes through. A result of 1 means the wish was
        // noted, and the pause itself begins in host_pause_service while the menu is open.
        std::lock_guard<std::mutex> lock(host().mu);
        if (paused && host().netplay)
            return 0;
    }
    host().pause_wanted.store(paused != 0 ? 1 : 0);
    return 1;
}

int mh_netplay_active()
{
    std::lock_guard<std::mutex> lock(host().mu);
    return host().netplay ? 1 : 0;
}

void mh_video_get(PsxHostVideoSettings *out)
{
    if (!out)
        return;
    std::lock_guard<std::mutex> lock(host().mu);
    *out = host().video_current;
}

uint32_t mh_video_apply(const PsxHostVideoSettings *wanted)
{
    if (!wanted)
        return 0;
    // One lock covers both the request and the restart bits, so the answer is worked out from a
    // single snapshot. Going back to the boot value needs no restart: with boot 1, current 2 and
    // wanted 1, only the comparison with current differs, and the AND drops its bit.
    std::lock_guard<std::mutex> lock(host().mu);
    host().video_post = *wanted;
    host().video_pending = true;
    // A restart is needed only for a change that differs from both the running and the boot values.
    uint32_t bits = psx_host_video_restart_bits(&host().video_boot, wanted) &
                    psx_host_video_restart_bits(&host().video_current, wanted);
    // During netplay the top bit is added when a live change falls outside bits 0, 3 and 4. The
    // request stays queued in either case.
    if (host().netplay && (psx_host_video_live_changes(&host().video_current, wanted) & ~0x19u))
        bits |= 0x80000000u;
    return bits;
}

int mh_mod_set(const char *package, const char *feature, const char *option, const char *value)
{
    if (!package || !feature || !value || psx_netplay_active())
        return 0;
    std::lock_guard<std::mutex> lock(host().mu);
    // A null option is stored as an empty string, which serve_queued_settings reads as a switch of
    // the feature itself. The 0 returned for such a switch does not mean that it was refused.
    host().mod_posts.push_back({package, feature, option ? option : "", value});
    // The committed plan changes only at start-up, so its plugin list is settled while menus run.
    return option ? psx_mod_option_live_capable(package, feature) : 0;
}

void mh_reload_bindings() { host().reload_binds.store(1); }

// Stored one higher so that 0 can mean no request: 0, 1 and 2 become 1, 2 and 3. Any other kind
// counts as quit.
void mh_request_exit(int kind) { host().exit_req.store(kind >= 0 && kind <= 2 ? kind + 1 : 1); }

int mh_disc_count()
{
    const PsxMenuDiscOps *ops = disc_ops();
    return ops && ops->count ? ops->count() : 0;
}

int mh_disc_mounted()
{
    const PsxMenuDiscOps *ops = disc_ops();
    return ops && ops->mounted ? ops->mounted() : 0;
}

const char *mh_disc_path(int disc)
{
    const PsxMenuDiscOps *ops = disc_ops();
    return ops && ops->path ? ops->path(disc) : nullptr;
}

int mh_disc_insert(int disc)
{
    const PsxMenuDiscOps *ops = disc_ops();
    // Discs count from 1. The result is -1 for a disc that does not exist, 3 during netplay, and 0
    // once the request is queued; the outcome of the insertion itself is only printed later by
    // host_pause_service.
    if (disc <= 0 || !ops || !ops->count || disc > ops->count())
        return -1;
    if (psx_netplay_active())
        return 3;
    host().disc_req.store(disc);
    return 0;
}

void fill_callbacks()
{
    // The version doubles as the mark that the table is filled. Being static, the table starts
    // zeroed, so the reserved entries stay null.
    if (s_callbacks.version == 1)
        return;
    s_callbacks.version = 1;
    s_callbacks.set_paused = mh_set_paused;
    s_callbacks.netplay_active = mh_netplay_active;
    s_callbacks.video_get = mh_video_get;
    s_callbacks.video_apply = mh_video_apply;
    s_callbacks.mod_set = mh_mod_set;
    s_callbacks.reload_bindings = mh_reload_bindings;
    s_callbacks.request_exit = mh_request_exit;
    s_callbacks.disc_count = mh_disc_count;
    s_callbacks.disc_mounted = mh_disc_mounted;
    s_callbacks.disc_path = mh_disc_path;
    s_callbacks.disc_insert = mh_disc_insert;
}

int ovl_sink(const SDL_Event *event, void *)
{
    const PsxMenuProvider *p = host().provider;
    return p && p->handle_input ? p->handle_input(p->user_data, event) : 0;
}

void ovl_draw(int width, int height, void *)
{
    const PsxMenuProvider *p = host().provider;
    if (p && p->draw)
        p->draw(p->user_data, width, height);
}

int provider_open()
{
    const PsxMenuProvider *p = host().provider;
    // A provider without is_open counts as closed, so its wish to pause is never carried out.
    return p && p->is_open && p->is_open(p->user_data) != 0 ? 1 : 0;
}

void release_pause()
{
    // Pops only what this host pushed, so calling it twice cannot take another owner's entry off
    // the pause stack.
    if (!host().pause_held)
        return;
    psx_host_pause_pop();
    host().pause_held = false;
}

// A relaunch that could not start the new program is a failed run: said, and the run ends in order
// with status 1 (the player would otherwise see a clean exit and no game).
void relaunch()
{
    std::printf("velmorath: in-game menu -> relaunch for restart-only settings\n");
    // Flushed now because nothing after s_relaunch runs when the new program starts.
    std::fflush(stdout);
    std::fprintf(stderr, "velmorath: relaunching\n");
    s_relaunch(host().argv0.c_str());
    std::fprintf(stderr, "velmorath: relaunch failed (%s)\n", std::strerror(errno));
    psx_host_request_quit("menu_relaunch", 1);
}

// The display settings and mod changes queued since the last service, in call order.
void serve_queued_settings()
{
    PsxHostVideoSettings video = {};
    bool apply = false;
    std::vector<ModChange> mods;
    {
        // The queues are emptied under the lock but carried out after it is released. Applying
        // settings and saving would otherwise keep callbacks waiting, and a callback made from
        // within that work would lock the same mutex twice.
        std::lock_guard<std::mutex> lock(host().mu);
        if (host().video_pending) {
            video = host().video_post;
            host().video_pending = false;
            apply = true;
        }
        mods.swap(host().mod_posts);
    }
    if (apply)
        psx_video_apply_live(&video);
    for (const ModChange &m : mods) {
        if (m.option.empty()) {
            // Only the exact text "true" enables the feature; every other value disables it.
            psx_mod_feature_enable(m.package.c_str(), m.feature.c_str(), m.value == "true" ? 1 : 0);
            continue;
        }
        // The option goes into the selection first and is then offered to the running mod.
        psx_mod_feature_set_option(m.package.c_str(), m.feature.c_str(), m.option.c_str(), m.value.c_str());
        psx_mod_set_option_live(m.package.c_str(), m.feature.c_str(), m.option.c_str(), m.value.c_str());
    }
    // One save covers the whole batch, and nothing is saved when no change was queued.
    if (!mods.empty())
        psx_mod_save_selection();
}

} // namespace

const PsxMenuHostCallbacks *menu_host_callbacks()
{
    fill_callbacks();
    return &s_callbacks;
}

void recomp_overlay_setup(const char *argv0)
{
    fill_callbacks();
    const char *env = std::getenv("PSX_OVERLAY");
    const PsxMenuProvider *p = psx_menu_provider();
    s_callbacks.default_selection = 0;
    // The test of host().on makes a second call harmless once a provider is attached.
    if (!p || host().on || !g_gl_active || g_headless || (env && env[0] == '0'))
        return;
    host().argv0 = argv0 ? argv0 : "";
    host().assets = (exe_dir_from_argv(argv0) / "assets").string();
    s_callbacks.assets_dir = host().assets.c_str();
    // Filled before attach, because the provider may call back from inside it and would otherwise
    // read empty settings.
    refresh_snapshot();
    // SDL reports the context current on the calling thread, so this must run on the thread that
    // holds the OpenGL context. If attach is absent or fails, nothing is installed and host().on
    // stays false, which leaves host_pause_service idle.
    if (!p->attach || !p->attach(p->user_data, host_window_get(), SDL_GL_GetCurrentContext(), &s_callbacks))
        return;
    // Set before the sink and the draw callback are installed, since both find the provider
    // through it.
    host().provider = p;
    psx_host_set_input_sink(ovl_sink, nullptr);
    psx_host_overlay_set_draw_cb(ovl_draw, nullptr);
    host().on = true;
    std::printf("velmorath: in-game menu ready (%s)\n", p->name ? p->name : "provider");
}

void host_pause_service()
{
    if (!host().on)
        return;
    const PsxMenuProvider *p = host().provider;
    // Taken at the start so that callbacks see this frame's netplay state, and again after the
    // requests so that they see the settings just applied.
    refresh_snapshot();
    const int open = provider_open();
    psx_host_set_ui_capture(open);
    // Pausing needs both the wish and an open menu. Closing the menu releases the pause but keeps
    // the wish, so opening it again pauses again. A push that fails leaves pause_held false and is
    // tried again at the next service.
    if (host().pause_wanted.load() && open && !host().pause_held)
        host().pause_held = psx_host_pause_push("overlay") != 0;
    else if ((!host().pause_wanted.load() || !open) && host().pause_held)
        release_pause();
    serve_queued_settings();
    // The exchange takes and clears the request in one step, so one arriving during the insertion
    // waits for the next service instead of being lost.
    if (const int d = host().disc_req.exchange(0); d != 0) {
        const PsxMenuDiscOps *ops = disc_ops();
        const int r = ops && ops->insert ? ops->insert(d) : -1;
        std::printf("velmorath: in-game menu disc %d -> %d\n", d, r);
    }
    if (host().reload_binds.exchange(0) != 0) {
        psx_keybinds_init(host().argv0.c_str());
        load_input_config(host().argv0.c_str());
    }
    refresh_snapshot();
    // The run's ordered end does not return while the guest runs, so nothing with a destructor
    // may live in this frame from here on.
    switch (host().exit_req.exchange(0)) {
    case 2:
        // The wish is cleared along with the pause; otherwise a later service that still found the
        // menu open would push it again.
        host().pause_wanted.store(0);
        release_pause();
        if (p->set_open)
            p->set_open(p->user_data, 0);
        std::printf("velmorath: in-game menu -> frontend loop\n");
        std::fflush(stdout);
        // No front end exists in this program: returning to it ends the run in order.
        psx_host_request_quit("menu_to_frontend", 0);
        break;
    case 3:
        relaunch();
        break;
    case 1:
        psx_host_request_quit("menu_quit", 0);
        break;
    default:
        break;
    }
}

int psx_debug_menu_host_json(char *text, size_t size)
{
    // Before attachment the registered provider is named, so the output can show one that exists
    // but is not attached.
    const PsxMenuProvider *p = host().on ? host().provider : psx_menu_provider();
    const PsxMenuDiscOps *ops = disc_ops();
    PsxHostVideoSettings cur;
    bool netplay = false;
    {
        std::lock_guard<std::mutex> lock(host().mu);
        cur = host().video_current;
        netplay = host().netplay;
    }
    // As snprintf counts, a result of size or more means the text was cut short.
    return std::snprintf(text, size,
                         "\"provider\":\"%s\",\"attached\":%d,\"default_selection\":%d,\"open\":%d,\"paused\":%d,"
                         "\"pause_depth\":%d,\"ui_capture\":%d,\"netplay\":%d,\"texture_filter\":%d,\"fmv_filter\":%d,"
                         "\"present_linear\":%d,\"fullscreen\":%d,\"render_thread\":%d,\"frame_generation\":%d,"
                         "\"disc_count\":%d,\"disc_mounted\":%d",
                         p && p->name ? p->name : "", host().on ? 1 : 0, s_callbacks.default_selection,
                         host().on ? provider_open() : 0, host().pause_held ? 1 : 0, psx_host_pause_depth(),
                         psx_host_ui_capture_active(), netplay ? 1 : 0, cur.texture_filter, cur.fmv_filter,
                         cur.post_aa, cur.fullscreen, cur.render_thread, cur.frame_generation,
                         ops && ops->count ? ops->count() : 0, ops && ops->mounted ? ops->mounted() : 0);
}

void menu_host_set_relaunch(void (*relaunch)(const char *argv0)) { s_relaunch = relaunch ? relaunch : relaunch_self; }

void menu_host_reset()
{
    MenuHost &h = host();
    h.provider = nullptr;
    h.on = false;
    h.pause_held = false;
    h.pause_wanted.store(0);
    h.video_current = h.video_boot = h.video_post = PsxHostVideoSettings{};
    h.netplay = false;
    h.video_pending = false;
    h.mod_posts.clear();
    h.disc_req.store(0);
    h.reload_binds.store(0);
    h.exit_req.store(0);
    h.argv0.clear();
    h.assets.clear();
    // Cleared together with h.assets, whose characters it pointed to.
    s_callbacks.assets_dir = nullptr;
    s_callbacks.default_selection = 0;
}

// mod_runtime_activation: the committed plan's plugins at work. Activation calls each plugin's
// activation callback once per launch (the only time disc extents and CD-DA tracks may be appended)
// and builds the guest hook tables; every VBlank calls the VBlank callbacks; an option of a feature
// whose plugin takes changes live is offered to it and kept only when a plugin accepts it; the
// in-game menu's edits change the stored selections and the plan of the next launch. Main thread.
#include "mods/mod_runtime.h"

#include <cstring>
#include <map>
#include <string>

#include "mods/mod_plugins.h"
#include "mods/mod_runtime_state.h"
#include "platform/launch_timing.h"
#include "runtime/core/fntrace.h"
#include "runtime/core/memory.h"
#include "snapshots/netplay.h"
#include "textures/gpu_hd_textures.h"

using namespace VelmorathV4;

namespace {

using OptionChanged = int (*)(const char *option, const char *value);

// The table is a function-local static, built at the first call, so a static constructor in
// another source file can register before this file's own statics would have been set up.
std::map<std::string, OptionChanged> &option_changed_plugins()
{
    static std::map<std::string, OptionChanged> table;
    return table;
}

// True only when the state is initialized and the committed plan resolved without error;
// activation, the VBlank callbacks and the option and resource lookups do nothing without it.
bool plan_live()
{
    const RuntimeMods &s = state();
    return s.initialized && s.plan.ok;
}

// Joins the three names with the control character 0x1F, so that package "ab" with feature "c" and
// package "a" with feature "bc" give different keys. The names must not be null; the callers check
// that first.
std::string live_option_key(const char *package, const char *feature, const char *option)
{
    return std::string(package) + '\x1F' + feature + '\x1F' + option;
}

// Runs one plugin callback inside the plugin-call context {plugin, no CPU, not finished}.
template <class F> auto in_context(const ModResolution::Plugin &p, F &&call)
{
    RuntimeMods &s = state();
    const ModResolution::Plugin *plugin = s.current_plugin;
    CPUState *cpu = s.current_cpu;
    const bool finished = s.function_finished;
    s.current_plugin = &p;
    s.current_cpu = nullptr;
    s.function_finished = false;
    // The destructor puts the earlier context back after the callback's result has been formed, on
    // every way out of the scope. A callback started while another plugin runs therefore hands
    // that plugin its own context back.
    struct Restore {
        RuntimeMods &s;
        const ModResolution::Plugin *plugin;
        CPUState *cpu;
        bool finished;
        ~Restore()
        {
            s.current_plugin = plugin;
            s.current_cpu = cpu;
            s.function_finished = finished;
        }
    } restore{s, plugin, cpu, finished};
    return call();
}

// Compares text, not pointers. Both names must be non-null, which the callers check.
bool plugin_of(const ModResolution::Plugin &p, const char *package, const char *feature)
{
    return p.package == package && p.feature == feature;
}

// Copies the whole value or nothing, never a shortened one: "on" needs a size of at least 3. An
// empty value gives 0 as well, so callers cannot tell it from an unknown one.
int copy_out(const std::string &value, char *out, uint32_t size)
{
    if (value.empty() || size < value.size() + 1)
        return 0;
    std::memcpy(out, value.c_str(), value.size() + 1);
    return 1;
}

// After a menu edit: the plan of the next launch, for the menus to show.
int edited(bool ok, const std::string &why)
{
    RuntimeMods &s = state();
    if (!ok) {
        s.error = why;
        return 0;
    }
    // Only last_plan is resolved again; the plan the running machine uses is not touched. Without
    // a disc path there is nothing to resolve against, so an empty resolution is stored. A refused
    // edit returns above and leaves last_plan as it was.
    s.last_plan = s.disc_path.empty() ? ModResolution() : s.manager.resolve(s.game_id, s.exe_sha256, s.disc_sha256, true);
    s.error.clear();
    return 1;
}

} // namespace

namespace VelmorathV4 {

void reset_live_option_overrides() { state().live_option_values.clear(); }

} // namespace VelmorathV4

void mod_runtime_activate_plugins()
{
    RuntimeMods &s = state();
    HostLaunchTimingScope scope(plugin_activation, nullptr, nullptr);
    // What mods may have set in an earlier launch of this process goes, with or without mods now.
    psx_ram_reset_size_request();
    gpu_hd_textures_shutdown();
    if (plan_live()) {
        s.disc_extents.clear();
        s.audio_tracks.clear();
        s.extent_start_sector = 0;
        // The flag is up only while the callbacks below run. The extent and track lists are
        // emptied before it, so each activation appends to fresh ones.
        s.appending_open = true;
        for (const ModResolution::Plugin &p : s.plan.plugins) {
            HostLaunchTimingScope timing(plugin_callback, p.package.c_str(), p.feature.c_str());
            in_context(p, [&] { mod_invoke_activation_plugin(p.id); });
            timing.record().ok = 1;
        }
        s.appending_open = false;
        build_hook_tables();
    }
    scope.record().ok = 1;
}

void mod_runtime_on_vblank()
{
    // Counted before the early return, so the count goes on without a live plan and while the
    // callbacks are held back.
    ++g_mod_vblanks;
    const RuntimeMods &s = state();
    if (!plan_live() || s.own_view_committed)
        return;
    for (const ModResolution::Plugin &p : s.plan.plugins)
        in_context(p, [&] { mod_invoke_vblank_plugin(p.id); });
}

int psx_mod_game_started() { return fntrace_is_game_started() ? 1 : 0; }

int psx_mod_register_option_changed_plugin(const char *id, int (*callback)(const char *option, const char *value))
{
    if (!id || !*id || !callback)
        return 0;
    option_changed_plugins()[id] = callback;
    return 1;
}

int psx_mod_option_live_capable(const char *package, const char *feature)
{
    if (!package || !feature || !plan_live())
        return 0;
    for (const ModResolution::Plugin &p : state().plan.plugins)
        if (plugin_of(p, package, feature) && option_changed_plugins().count(p.id))
            return 1;
    return 0;
}

// Stores the new value before asking, so a callback that reads the option through
// psx_mod_current_option_value already sees it, and takes it back when every plugin refuses. The
// stored selections are not changed.
int psx_mod_set_option_live(const char *package, const char *feature, const char *option, const char *value)
{
    if (!package || !feature || !option || !value)
        return 0;
    // Tested before the capability, so during netplay the answer is -1 even for a feature that
    // takes no live changes.
    if (psx_netplay_active())
        return -1;
    if (!psx_mod_option_live_capable(package, feature))
        return 0;
    RuntimeMods &s = state();
    const std::string key = live_option_key(package, feature, option);
    const auto before = s.live_option_values.find(key);
    const bool had = before != s.live_option_values.end();
    // A copy, because the assignment below overwrites the same map entry.
    const std::string old = had ? before->second : std::string();
    s.live_option_values[key] = value;
    bool accepted = false;
    for (const ModResolution::Plugin &p : s.plan.plugins) {
        if (!plugin_of(p, package, feature))
            continue;
        const auto cb = option_changed_plugins().find(p.id);
        if (cb == option_changed_plugins().end())
            continue;
        // The call stands left of the || so that every matching plugin is told of the change; with
        // accepted first, the plugins after the first acceptance would be skipped.
        accepted = in_context(p, [&] { return cb->second(option, value) != 0; }) || accepted;
    }
    if (accepted)
        return 1;
    // With an earlier override "on" and a refused "off", "on" comes back. Without one the entry is
    // erased, not left empty, because an existing entry would hide the plan's own value in
    // psx_mod_option_value.
    if (had)
        s.live_option_values[key] = old;
    else
        s.live_option_values.erase(key);
    return 0;
}

int psx_mod_option_value(const char *package, const char *feature, const char *option, char *out, uint32_t size)
{
    // Emptied before any check, so a caller that ignores a 0 still finds a terminated string.
    if (out && size)
        out[0] = 0;
    if (!package || !feature || !option || !out || size == 0 || !plan_live())
        return 0;
    const RuntimeMods &s = state();
    const auto live = s.live_option_values.find(live_option_key(package, feature, option));
    // An override wins by being present, even when its text is empty; copy_out then returns 0 and
    // the plan's value is not consulted.
    const std::string value = live != s.live_option_values.end()
                                  ? live->second
                                  : s.manager.feature_option_value(s.plan, package, feature, option);
    return copy_out(value, out, size);
}

int psx_mod_current_option_value(const char *option, char *out, uint32_t size)
{
    if (out && size)
        out[0] = 0;
    const ModResolution::Plugin *p = state().current_plugin;
    if (!p)
        return 0;
    return psx_mod_option_value(p->package.c_str(), p->feature.c_str(), option, out, size);
}

int psx_mod_current_resource_path(const char *resource, char *out, uint32_t size)
{
    if (out && size)
        out[0] = 0;
    const RuntimeMods &s = state();
    if (!resource || !*resource || !out || size == 0 || !s.current_plugin || !plan_live())
        return 0;
    // Package and feature must match the running plugin's as well as the id, so the same resource
    // id in another feature is not found.
    for (const ModResolution::Resource &r : s.plan.resources)
        if (r.package == s.current_plugin->package && r.feature == s.current_plugin->feature && r.id == resource)
            return copy_out(r.path.string(), out, size);
    return 0;
}

int psx_mod_feature_enable(const char *package, const char *feature, int enable)
{
    if (!package || !feature)
        return 0;
    RuntimeMods &s = state();
    const ModFeature *f = s.manager.selected_feature(package, feature);
    std::string why;
    // A legacy package is switched as a whole, so the feature name is dropped. When no selected
    // feature is found, the feature-level call decides and its reason goes to edited.
    const bool ok = f && f->legacy ? s.manager.set_enabled(package, enable != 0, &why)
                                   : s.manager.set_feature_enabled(package, feature, enable != 0, &why);
    return edited(ok, why);
}

int psx_mod_feature_set_option(const char *package, const char *feature, const char *option, const char *value)
{
    if (!package || !feature || !option || !value)
        return 0;
    RuntimeMods &s = state();
    const ModFeature *f = s.manager.selected_feature(package, feature);
    std::string why;
    const bool ok = f && f->legacy ? s.manager.set_option(package, option, value, &why)
                                   : s.manager.set_feature_option(package, feature, option, value, &why);
    return edited(ok, why);
}

int psx_mod_save_selection()
{
    RuntimeMods &s = state();
    if (!s.initialized)
        return 0;
    std::string why;
    if (s.manager.save_state(&why))
        return 1;
    std::fprintf(stderr, "velmorath: mods: could not save state.toml: %s\n", why.c_str());
    return 0;
}

// The pointer refers to the state's own string: copy the text before the next menu edit, which
// replaces or clears it.
const char *psx_mod_last_error() { return state().error.c_str(); }

int psx_mod_set_hd_texture_pack(const char *resource, int replacements, int dump)
{
    char folder[4096];
    // Needs a running plugin, so this works only from inside a plugin callback. A path longer than
    // 4095 characters fails here too, with the same message.
    if (!psx_mod_current_resource_path(resource, folder, sizeof folder)) {
        std::fprintf(stderr, "velmorath: HD textures require a selected pack folder\n");
        return 0;
    }
    char err[512] = {};
    if (!gpu_hd_textures_configure(folder, replacements, dump, err, sizeof err)) {
        std::fprintf(stderr, "velmorath: HD textures: %s\n", err);
        return 0;
    }
    std::printf("velmorath: HD textures: %s (replacements %s, dumping %s)\n", folder, replacements ? "on" : "off",
                dump ? "on" : "off");
    return 1;
}

int psx_mod_set_hd_texture_dump(int on)
{
    HdTexturesDiag diag = {};
    gpu_hd_textures_get_diag(&diag);
    // Without a pack root the dump switch is refused and left unchanged.
    if (!diag.root || !*diag.root)
        return 0;
    gpu_hd_textures_set_dump_enabled(on);
    return 1;
}

int psx_mod_reload_hd_texture_pack()
{
    char err[512] = {};
    const int done = gpu_hd_textures_reload(err, sizeof err);
    // Only 0 prints the reason; any other result goes to the caller as it is.
    if (done == 0)
        std::fprintf(stderr, "velmorath: HD textures: %s\n", err);
    return done;
}

// mod_runtime_launch: the mod runtime's launch life cycle. Initialising binds the mods root, scans
// the packages, loads state.toml and fingerprints the game's program; a commit fingerprints the
// disc, prepares resources, resolves the selections and installs the plan. The offline launch's
// commit leaves out, one by one, the packages that keep the others from being committed, so that a
// broken mod never stops the game. Main thread, before the guest starts.
#include "mods/mod_session.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <system_error>

#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"
#include "platform/launch_timing.h"

namespace fs = std::filesystem;

namespace VelmorathV4 {
namespace {

using ProgressFn = std::function<bool(float, const std::string &)>;

// The progress callback of the preparation running on this thread, or null.
thread_local const ProgressFn *active_prepare_progress = nullptr;

// Where the last commit stopped: its resource preparation, or the resolve and install after it.
enum class CommitStep { none, prepare, install };
CommitStep s_last_step = CommitStep::none;

// Catalog entries left out for this launch; kept so that a plan made before still points at live
// packages until the next initialisation replaces every plan.
std::vector<ModCatalog::node_type> s_left_out;

// Mods switched on in state.toml whose manifest could not be read: each launch names them.
std::vector<ModLaunchProblem> s_unreadable;

// Whether a stored selection switches its package or one of its features on.
bool switched_on(const ModSelection &sel)
{
    if (sel.enabled)
        return true;
    for (const auto &[id, f] : sel.features) {
        (void)id;
        if (f.is_explicit && f.enabled)
            return true;
    }
    return false;
}

// The scan warning about a manifest of package id (below bundled/<id>/ or installed/<id>/), or "".
std::string manifest_warning(const ModPackageManager &m, const std::string &id)
{
    for (const std::string &w : m.scan_warnings)
        for (const fs::path &root : {m.installed_root(), m.bundled_root()}) {
            const std::string prefix = (root / id).string() + "/";
            if (w.rfind(prefix, 0) == 0)
                return w;
        }
    return {};
}

// What the player is told of a selection whose package is not in the catalog, and can act on.
void report_dormant(RuntimeMods &s, const std::string &id)
{
    const ModSelection &sel = s.manager.selections.at(id);
    const fs::path state = s.manager.root / "state.toml";
    const std::string broken = manifest_warning(s.manager, id);
    if (!broken.empty() && switched_on(sel)) {
        std::printf("velmorath: mod %s is switched on but cannot be used: %s. Mend its manifest.toml, or switch "
                    "the mod off in %s\n",
                    id.c_str(), broken.c_str(), state.c_str());
        s_unreadable.push_back({id, "its manifest cannot be read: " + broken});
    } else if (switched_on(sel)) {
        std::printf("velmorath: mod %s is switched on in %s but is not installed: put its folder in %s (the "
                    "manifest.toml right in it), or remove its blocks from state.toml\n",
                    id.c_str(), state.c_str(), (s.manager.installed_root() / id / "<version>").c_str());
    } else {
        std::printf("velmorath: mod %s is not installed; its choices in %s are kept for when it is\n", id.c_str(),
                    state.c_str());
    }
}

// Whether a package is aimed at this game (a "*" target matches any).
bool targets_game(const ModPackage &p, const std::string &game_id)
{
    return std::any_of(p.targets.begin(), p.targets.end(),
                       [&](const ModTarget &t) { return t.game_id == game_id || t.game_id == "*"; });
}

// The game id as one folder name: every byte but ASCII letters, digits, '-' and '_' becomes '_'.
std::string folder_name_for_game(const std::string &game_id)
{
    if (game_id.empty())
        return "game";
    std::string out = game_id;
    for (char &c : out) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (!(std::isalnum(u) && u < 0x80) && c != '-' && c != '_')
            c = '_';
    }
    return out;
}

// A pack folder below mods/texture-packs for each HD-texture plugin whose pack is not chosen yet.
void bind_default_texture_packs(RuntimeMods &s)
{
    const std::string folder_name = folder_name_for_game(s.game_id);
    for (const auto &[id, versions] : s.manager.catalog) {
        (void)versions;
        const ModPackage *p = s.manager.selected_package(id);
        if (!p || !targets_game(*p, s.game_id))
            continue;
        for (const ModPlugin &g : p->plugins) {
            if (g.id != "psx.hd-textures")
                continue;
            if (!s.manager.feature_resource_path(id, g.feature, "pack").empty())
                continue;
            const bool has_pack = std::any_of(p->resources.begin(), p->resources.end(), [&](const ModResource &r) {
                return r.feature == g.feature && r.id == "pack" && (r.format == "folder" || r.format == "directory");
            });
            if (!has_pack)
                continue;
            std::error_code ec;
            const fs::path folder = fs::absolute(s.manager.root / "texture-packs" / folder_name, ec);
            if (!ec)
                fs::create_directories(folder / "replacements", ec);
            if (!ec)
                fs::create_directories(folder / "dumps", ec);
            if (ec) {
                std::fprintf(stderr, "velmorath: texture pack folder: %s\n", ec.message().c_str());
                continue;
            }
            std::string why;
            if (!s.manager.set_feature_resource_path(id, g.feature, "pack", folder, &why))
                std::fprintf(stderr, "velmorath: texture pack folder: %s\n", why.c_str());
        }
    }
}

// The folder imported and prepared content goes to: the user's cache folder, else the temporary one.
fs::path imports_folder()
{
    const char *cache = std::getenv("XDG_CACHE_HOME");
    const char *home = std::getenv("HOME");
    fs::path base;
    if (cache && *cache) {
        base = cache;
    } else if (home && *home) {
        base = fs::path(home) / ".cache";
    } else {
        std::error_code ec;
        base = fs::temp_directory_path(ec);
    }
    return base / "velmorath" / "imports";
}

// ---- leaving broken packages out ----

// Packages the resolver would take part in or complain about: a selected version with a feature
// switched on, or a selection naming a version that is not installed.
std::vector<std::string> active_packages(const ModPackageManager &m)
{
    std::vector<std::string> out;
    for (const auto &entry : m.catalog) {
        const std::string &id = entry.first;
        const ModPackage *p = m.selected_package(id);
        if (!p) {
            if (m.selections.count(id))
                out.push_back(id);
            continue;
        }
        const bool on = std::any_of(p->features.begin(), p->features.end(),
                                    [&](const ModFeature &f) { return m.feature_enabled(id, f.id); });
        if (on)
            out.push_back(id);
    }
    return out;
}

// The package with everything it depends on, among the candidates.
std::set<std::string> with_dependencies(const ModPackageManager &m, const std::string &id,
                                        const std::vector<std::string> &candidates)
{
    std::set<std::string> out;
    std::vector<std::string> todo = {id};
    while (!todo.empty()) {
        const std::string next = todo.back();
        todo.pop_back();
        if (!out.insert(next).second)
            continue;
        if (const ModPackage *p = m.selected_package(next))
            for (const ModRequirement &d : p->dependencies)
                if (std::find(candidates.begin(), candidates.end(), d.id) != candidates.end())
                    todo.push_back(d.id);
    }
    return out;
}

// The plan the selections give without the packages named; errors joined with "; " when it fails.
bool resolves_without(const RuntimeMods &s, const std::set<std::string> &left_out, std::string &why)
{
    ModPackageManager trial = s.manager;
    for (const std::string &id : left_out)
        trial.catalog.erase(id);
    const ModResolution plan = trial.resolve(s.game_id, s.exe_sha256, s.disc_sha256, false);
    why.clear();
    for (const std::string &e : plan.errors)
        why += (why.empty() ? "" : "; ") + e;
    return plan.ok;
}

// The packages to blame for a plan that does not resolve: each that fails even with only its own
// dependencies beside it; then, when the rest still fails together, the first whose absence lets it.
std::vector<ModLaunchProblem> blame_resolution(const RuntimeMods &s)
{
    const std::vector<std::string> candidates = active_packages(s.manager);
    std::vector<ModLaunchProblem> blamed;
    std::set<std::string> out;
    for (const std::string &id : candidates) {
        const std::set<std::string> keep = with_dependencies(s.manager, id, candidates);
        std::set<std::string> others;
        for (const std::string &c : candidates)
            if (!keep.count(c))
                others.insert(c);
        std::string why;
        if (!resolves_without(s, others, why)) {
            blamed.push_back({id, why});
            out.insert(id);
        }
    }
    std::string why;
    if (resolves_without(s, out, why))
        return blamed;
    for (const std::string &id : candidates) {
        if (out.count(id))
            continue;
        std::set<std::string> more = out;
        more.insert(id);
        std::string ignored;
        if (resolves_without(s, more, ignored)) {
            blamed.push_back({id, why});
            return blamed;
        }
    }
    return {}; // nothing single to blame: the caller starts without mods
}

// The packages a failed commit is to be blamed on; empty when it was no package's fault.
std::vector<ModLaunchProblem> blame_commit(const RuntimeMods &s, const std::string &error)
{
    if (s_last_step == CommitStep::prepare) {
        // The preparation names a package by its display name; else every preparing package is blamed.
        std::vector<ModLaunchProblem> named, preparing;
        for (const std::string &id : active_packages(s.manager)) {
            const ModPackage *p = s.manager.selected_package(id);
            if (!p || p->prepare.empty())
                continue;
            preparing.push_back({id, error});
            if (error.rfind(p->name + ": ", 0) == 0)
                named.push_back({id, error});
        }
        return named.empty() ? preparing : named;
    }
    if (!s.last_plan.ok)
        return blame_resolution(s);
    if (!s.failed_package.empty() && s.manager.catalog.count(s.failed_package))
        return {{s.failed_package, error}};
    return {};
}

void leave_out(RuntimeMods &s, const std::string &id)
{
    if (std::find(s.manager.excluded_package_ids.begin(), s.manager.excluded_package_ids.end(), id) ==
        s.manager.excluded_package_ids.end())
        s.manager.excluded_package_ids.push_back(id);
    auto node = s.manager.catalog.extract(id);
    if (!node.empty())
        s_left_out.push_back(std::move(node));
}

} // namespace

RuntimeMods &state()
{
    static RuntimeMods s;
    return s;
}

bool preparation_continues(float fraction, const char *message, std::string *error)
{
    if (!active_prepare_progress || !*active_prepare_progress)
        return true;
    const bool go_on = (*active_prepare_progress)(fraction, message);
    if (!go_on && error)
        *error = "Preparation canceled.";
    return go_on;
}

void mod_runtime_drop_committed_plan()
{
    RuntimeMods &s = state();
    clear_function_entry_hooks();
    s.disc_extents.clear();
    s.audio_tracks.clear();
    s.extent_start_sector = 0;
    s.plan = ModResolution();
    s.live_option_values.clear();
    s.last_plan = ModResolution();
    s.raw_write_sectors.clear();
    s.user_write_sectors.clear();
    s.raw_overlay_sectors.clear();
    s.user_overlay_sectors.clear();
    s.effective_disc_path.clear();
    s.first_dispatch_done = s.disc_patches_enabled = s.disc_guard_failed = s.own_view_committed = false;
    s.error.clear();
}

void mod_runtime_fingerprint_disc(const fs::path &disc)
{
    RuntimeMods &s = state();
    if (disc == s.disc_path)
        return;
    HostLaunchTimingScope hashing(disc_hash, nullptr, nullptr);
    if (!disc.empty())
        psx_mod_counter_add("startup.disc_hash", 1);
    std::string digest, why;
    if (sha256_file(disc, digest, &why))
        hashing.record().ok = 1;
    else
        digest.clear(); // an unreadable disc matches only packages that name no disc
    s.disc_path = disc;
    s.disc_sha256 = digest;
}

bool mod_runtime_initialize(const fs::path &mods_root, const std::string &game_id, uint32_t game_entry,
                            const fs::path &exe_image, std::string &err)
{
    RuntimeMods &s = state();
    // No netplay session's mod side outlives a new initialisation.
    psx_mod_netplay_set_active(0);
    psx_mod_netplay_set_options_identity("");
    mod_runtime_drop_netplay_state();
    s.manager.set_root({});
    mod_runtime_drop_committed_plan();
    s.game_id.clear();
    s.exe_sha256.clear();
    s.disc_sha256.clear();
    s.disc_path.clear();
    s.failed_package.clear();
    s.game_entry = 0;
    s.initialized = false;
    s_left_out.clear();
    s_unreadable.clear();

    s.manager.set_root(mods_root);
    if (!mods_root.empty())
        remove_stale_derived_temporaries(mods_root / "cache"); // a killed run's builds
    s.manager.excluded_package_ids.clear();
    s.game_id = game_id;
    s.game_entry = game_entry & 0x1FFFFFFF;
    if (!s.manager.scan(&s.error) || !s.manager.load_state(&s.error)) {
        err = s.error;
        return false;
    }
    for (const std::string &w : s.manager.scan_warnings)
        std::fprintf(stderr, "velmorath: mod manifest ignored: %s\n", w.c_str());
    for (const std::string &id : s.manager.dormant_selections())
        report_dormant(s, id);
    bind_default_texture_packs(s);
    if (!sha256_file(exe_image, s.exe_sha256, &s.error)) {
        // Without the program's digest only packages that name no executable match; that is no error.
        s.exe_sha256.clear();
        s.error.clear();
    }
    s.initialized = true;
    return true;
}

bool mod_runtime_commit(const fs::path &disc, std::string &err, bool save_selections)
{
    RuntimeMods &s = state();
    HostLaunchTimingScope scope(commit, nullptr, nullptr);
    s.own_view_committed = false;
    s_last_step = CommitStep::none;
    if (!s.initialized) {
        scope.record().ok = 1;
        return true;
    }
    if (!preparation_continues(-1.0f, "Checking selected content", &err))
        return false;
    mod_runtime_fingerprint_disc(disc);
    s_last_step = CommitStep::prepare;
    if (!mod_runtime_prepare_resources(disc, err))
        return false;
    s_last_step = CommitStep::install;
    ModResolution plan;
    {
        HostLaunchTimingScope resolving(resolve, nullptr, nullptr);
        plan = s.manager.resolve(s.game_id, s.exe_sha256, s.disc_sha256, false);
        resolving.record().ok = plan.ok ? 1 : 0;
    }
    const bool installed = install_plan(std::move(plan), save_selections, !save_selections, &err);
    scope.record().ok = installed ? 1 : 0;
    return installed;
}

bool mod_runtime_prepare_resources(const fs::path &disc, std::string &err)
{
    RuntimeMods &s = state();
    HostLaunchTimingScope scope(prepare_resources, nullptr, nullptr);
    if (!s.initialized) {
        scope.record().ok = 1;
        return true;
    }
    const ProgressFn progress = active_prepare_progress ? *active_prepare_progress : ProgressFn();
    if (!s.manager.prepare_resources(s.game_id, disc, imports_folder(), &s.error, false, progress)) {
        err = s.error;
        return false;
    }
    scope.record().ok = 1;
    return true;
}

bool mod_runtime_prepare_for_launcher(const fs::path &disc, std::string &err, const ProgressFn &progress)
{
    struct Restore {
        const ProgressFn *saved;
        ~Restore() { active_prepare_progress = saved; }
    } restore{active_prepare_progress};
    active_prepare_progress = &progress;
    return mod_runtime_commit(disc, err, true);
}

bool mod_runtime_try_prepare_cached(const fs::path &)
{
    return false;
}

const std::string &mod_runtime_fingerprint()
{
    return state().plan.fingerprint;
}

const fs::path &mod_runtime_root()
{
    return state().manager.root;
}

const fs::path &mod_runtime_effective_disc_path()
{
    return state().effective_disc_path;
}

bool mod_runtime_commit_launch(const fs::path &disc, std::vector<ModLaunchProblem> &left_out, std::string &err)
{
    RuntimeMods &s = state();
    left_out = s_unreadable;
    err.clear();
    std::string why;
    // Each round leaves out at least one package, so the rounds end.
    for (;;) {
        if (mod_runtime_commit(disc, why, true))
            return true;
        if (err.empty())
            err = why;
        const std::vector<ModLaunchProblem> blamed = blame_commit(s, why);
        if (blamed.empty())
            break;
        for (const ModLaunchProblem &b : blamed) {
            leave_out(s, b.package);
            left_out.push_back(b);
        }
    }
    // The failure is no single package's (a cache that cannot be made, selections that cannot be
    // saved): the game starts with no mod, and the selections stay as they are on disk.
    for (const std::string &id : active_packages(s.manager)) {
        leave_out(s, id);
        left_out.push_back({id, why});
    }
    return mod_runtime_commit(disc, why, false);
}

} // namespace VelmorathV4

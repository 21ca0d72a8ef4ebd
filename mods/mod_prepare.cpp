// mod_prepare: resource preparation. A package that cannot ship its content names a media preparer
// (prepare = "<id>"); before a launch the preparer of each enabled feature turns the player's inputs
// into the feature's output resources, whose produced paths become the bound paths. Works on a copy
// of the selections, stored only when the whole run succeeds; preparers run on the caller's thread.
#include "mods/mod_package_manager.h"

#include <algorithm>

#include "mods/mod_package_internal.h"
#include "mods/mod_plugins.h"
#include "platform/launch_timing.h"

namespace fs = std::filesystem;

namespace VelmorathV4 {

bool ModPackageManager::prepare_resources(const std::string &game_id, const fs::path &disc_image,
                                          const fs::path &import_root, std::string *error, bool verify_only,
                                          const std::function<bool(float, const std::string &)> &progress)
{
    const auto fail = [&](const std::string &why) {
        if (error)
            *error = why;
        return false;
    };
    const ModSelections effective = effective_selections(nullptr, nullptr, nullptr);
    ModSelections working = selections;
    try {
        for (const auto &[id, versions] : catalog) {
            (void)versions;
            const ModPackage *p = selected_package(id);
            if (!p || p->prepare.empty())
                continue;
            if (std::none_of(p->targets.begin(), p->targets.end(),
                             [&](const ModTarget &t) { return t.game_id == "*" || t.game_id == game_id; }))
                continue;
            const auto found = effective.find(id);
            const ModSelection none{};
            const ModSelection &s = found == effective.end() ? none : found->second;
            for (const ModFeature &f : p->features) {
                if (!stated_feature_state(f, s))
                    continue;
                const MediaPreparer *preparer = mod_media_preparer(p->prepare);
                if (!preparer)
                    return fail(p->name + ": media preparer is not installed");
                if (progress && !progress(-1.0f, "Preparing " + f.name))
                    return fail("Preparation canceled.");
                ModPrepareContext context;
                context.package = p;
                context.feature = f.id;
                context.disc_image = disc_image;
                context.import_root = import_root;
                context.mods_parent = root.parent_path();
                context.progress = progress;
                for (const ModResource &r : p->resources) {
                    if (r.feature != f.id || !r.input_only)
                        continue;
                    const fs::path bound = feature_resource_path(id, f.id, r.id);
                    if (bound.empty() && r.required)
                        return fail(p->name + ": select " + r.label);
                    context.inputs[r.id] = bound;
                }
                const ModPrepareCallback &callback = verify_only ? preparer->verify : preparer->prepare;
                std::map<std::string, fs::path> outputs;
                std::string why;
                bool ok = false;
                {
                    HostLaunchTimingScope timing(HostLaunchStage::media_provider, id.c_str(), f.id.c_str());
                    ok = callback && callback(context, outputs, why);
                    timing.record().ok = ok ? 1 : 0;
                }
                if (!ok)
                    return fail(p->name + ": " + why);
                for (const auto &[rid, path] : outputs) {
                    const ModResource *r = find_resource(*p, f.id, rid);
                    if (!r || r->input_only || r->sha256.empty())
                        return fail("preparer returned an undeclared or unverified output");
                    // state.toml keeps the path as TOML text, which holds UTF-8 only.
                    if (!valid_utf8(path.string()))
                        return fail("locale not supported");
                    working[id].features[f.id].resources[rid] = path.string();
                }
                for (const ModResource &r : p->resources)
                    if (r.feature == f.id && !r.input_only && r.required && !outputs.count(r.id))
                        return fail(p->name + ": preparer omitted " + r.label);
            }
        }
    } catch (const std::exception &e) {
        // A preparer that throws fails the run like one that returns false.
        return fail(e.what());
    }
    if (progress && !progress(-1.0f, "Verifying prepared content"))
        return fail("Preparation canceled.");
    selections = std::move(working);
    return true;
}

} // namespace VelmorathV4

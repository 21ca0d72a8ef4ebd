// mod_selection: how a feature's state, an option's value and a resource's path are read from a
// stored selection, the package's constraints over a selection, every edit with its cascades, and
// the effective selections (features other packages require switched on). Edits work on a copy and
// store it only when every constraint holds.
#include "mods/mod_package_manager.h"

#include <set>
#include <system_error>
#include <tuple>

#include "mods/mod_package_internal.h"

namespace fs = std::filesystem;

namespace VelmorathV4 {

// Handed out by reference from stored(), so it must outlive every call and stay empty.
static const ModSelection kNoSelection{};

// True for exactly one feature that is marked legacy. A package with no features, or with a legacy
// feature beside others, counts as feature-style, and set_enabled and set_option refuse it.
bool legacy_style(const ModPackage &package)
{
    return package.features.size() == 1 && package.features[0].legacy;
}

// A legacy feature follows the package-wide switch. For the others an entry counts only when
// is_explicit is set: set_feature_option can create an entry just to hold a value, and such a
// feature must still follow default_enabled.
bool stated_feature_state(const ModFeature &feature, const ModSelection &selection)
{
    if (feature.legacy)
        return selection.enabled;
    const auto found = selection.features.find(feature.id);
    if (found != selection.features.end() && found->second.is_explicit)
        return found->second.enabled;
    return feature.default_enabled;
}

// Null covers three cases: unknown feature, legacy feature, and nothing stored yet. The pointer
// leads into the given selection, so it must not be kept across edits of that selection.
const ModFeatureSelection *find_feature_selection(const ModPackage &package, const ModSelection &selection,
                                                  const std::string &feature)
{
    const ModFeature *f = find_feature(package, feature);
    if (!f || f->legacy)
        return nullptr;
    const auto found = selection.features.find(feature);
    return found == selection.features.end() ? nullptr : &found->second;
}

// The stored value wins, then the option's default, then an empty string for an unknown option.
// Legacy values sit directly in the selection, the others under their feature. The feature need
// not be on for its values to be read.
std::string effective_option_value(const ModPackage &package, const ModSelection &selection, const std::string &feature,
                                   const std::string &option)
{
    const ModFeature *f = find_feature(package, feature);
    if (f && f->legacy) {
        if (const auto v = selection.values.find(option); v != selection.values.end())
            return v->second;
    } else if (const ModFeatureSelection *fs = find_feature_selection(package, selection, feature)) {
        if (const auto v = fs->values.find(option); v != fs->values.end())
            return v->second;
    }
    const ModOption *o = find_option(package, feature, option);
    return o ? o->default_value : std::string();
}

// An empty path means that nothing usable was found. A path bound by the player comes first;
// otherwise the package's default is used, but only if it exists, has the right type and lies
// inside the package directory.
fs::path effective_resource_path(const ModPackage &package, const ModSelection &selection, const std::string &feature,
                                 const std::string &resource)
{
    const ModFeature *f = find_feature(package, feature);
    if (!f || f->legacy)
        return {};
    if (const ModFeatureSelection *fs = find_feature_selection(package, selection, feature)) {
        const auto bound = fs->resources.find(resource);
        // A bound path is returned as stored, without looking at the disk. An empty string counts
        // as unbound and falls through to the default.
        if (bound != fs->resources.end() && !bound->second.empty())
            return fs::path(bound->second);
    }
    const ModResource *r = find_resource(package, feature, resource);
    // With an empty package directory the default would be resolved against the process's working
    // directory, so it is refused.
    if (!r || r->default_path.empty() || package.directory.empty())
        return {};
    // An absolute default_path replaces the directory in this join instead of extending it; the
    // containment test below catches that.
    const fs::path candidate = package.directory / r->default_path;
    std::error_code ec;
    const fs::file_status st = fs::status(candidate, ec);
    const bool folder = r->format == "folder" || r->format == "directory";
    if (ec || !(folder ? fs::is_directory(st) : fs::is_regular_file(st)))
        return {};
    // A default must stay inside the package once links and dot elements are resolved.
    const fs::path real = fs::canonical(candidate, ec);
    if (ec)
        return {};
    // Both sides are made canonical because lexically_relative only compares path elements as
    // text. If the package directory were itself reached through a link, its own files would
    // otherwise seem to lie outside it.
    const fs::path home = fs::canonical(package.directory, ec);
    if (ec)
        return {};
    const fs::path rel = real.lexically_relative(home);
    // With home /mods/a, the file /mods/a/tex/x.png gives tex/x.png and passes, while
    // /mods/b/x.png gives ../b/x.png and is refused. An empty result means the paths have no
    // common base, and "." is the package directory itself, which is refused too.
    if (rel.empty() || rel == "." || *rel.begin() == "..")
        return {};
    return candidate;
}

// Every listed option must equal its value as an exact string, defaults included. An empty
// condition list matches.
bool conditions_match(const ModPackage &package, const ModSelection &selection, const std::string &feature,
                      const ModConditions &conditions)
{
    for (const auto &[option, value] : conditions)
        if (effective_option_value(package, selection, feature, option) != value)
            return false;
    return true;
}

// Judges one constraint by the stated feature states and option values of this package alone. The
// error pointer may be null, which cascade_unsatisfied_feature_requirements uses when it needs
// just the answer.
bool runtime_constraint_satisfied(const ModPackage &package, const ModSelection &selection,
                                  const ModConstraint &constraint, std::string *error)
{
    const ModFeature *owner = find_feature(package, constraint.feature);
    if (!owner || !stated_feature_state(*owner, selection))
        return true; // a constraint binds only while its feature is on
    const auto fail = [&](const std::string &why) {
        if (error)
            *error = why;
        return false;
    };
    switch (constraint.kind) {
    case ModConstraintKind::requires_feature: {
        const ModFeature *req = find_feature(package, constraint.requires_feature);
        const std::string label = req && !req->name.empty() ? req->name : constraint.requires_feature;
        if (!req || !stated_feature_state(*req, selection))
            return fail("requires " + label + " to be enabled");
        // Without a named option, the required feature being on is enough.
        if (constraint.requires_option.empty())
            return true;
        const std::string value =
            effective_option_value(package, selection, constraint.requires_feature, constraint.requires_option);
        if (value == constraint.requires_value)
            return true;
        const ModOption *o = find_option(package, constraint.requires_feature, constraint.requires_option);
        const std::string option_label = o && !o->label.empty() ? o->label : constraint.requires_option;
        return fail("requires " + label + " " + option_label + " = " + constraint.requires_value);
    }
    case ModConstraintKind::ordered_integer: {
        // constraint_satisfied reads option values through this callback, so the comparison sees
        // the selection being tested, which may be an unsaved working copy, and not the stored
        // one.
        const ModValueLookup lookup = [&](const std::string &id) {
            return effective_option_value(package, selection, constraint.feature, id);
        };
        return constraint_satisfied(package, constraint, lookup, error);
    }
    }
    // Reached when the kind matches no case above. A kind added without its own case therefore
    // fails whenever its feature is on, and commit_checked then refuses the edit.
    return fail("unsupported constraint kind");
}

// Stops at the first failure, so the order of package.constraints decides which one is reported.
// Both output strings are left untouched when everything holds.
bool package_constraints_satisfied(const ModPackage &package, const ModSelection &selection,
                                   std::string &failing_feature, std::string &error)
{
    for (const ModConstraint &c : package.constraints) {
        std::string why;
        if (!runtime_constraint_satisfied(package, selection, c, &why)) {
            failing_feature = c.feature;
            error = why;
            return false;
        }
    }
    return true;
}

// Walks the requirements depth first, switching on each required feature and writing the option
// value it needs. It does not switch on the feature it was called for; the caller does that. A
// failure can leave the selection partly changed, so callers pass a working copy.
bool apply_feature_requirements(const ModPackage &package, ModSelection &selection, const std::string &feature,
                                std::set<std::string> &applying, std::string *error)
{
    // The set holds just the path from the starting feature down to here, and each exit below
    // removes the feature again. If A requires B and B requires A, the second visit to A ends
    // here, while a feature required along two separate branches is walked for both.
    if (!applying.insert(feature).second)
        return true; // already on the current path: a cycle
    for (const ModConstraint &c : package.constraints) {
        if (c.kind != ModConstraintKind::requires_feature || c.feature != feature)
            continue;
        const ModFeature *req = find_feature(package, c.requires_feature);
        // A legacy feature takes its state from the package-wide switch, so an entry under
        // selection.features could not turn it on.
        if (!req || req->legacy) {
            if (error)
                *error = feature + ": has an invalid feature requirement";
            applying.erase(feature);
            return false;
        }
        ModFeatureSelection &target = selection.features[req->id];
        target.enabled = true;
        target.is_explicit = true;
        // Replaces a value the player had chosen. If two requirements want different values for
        // one option, the later write stands and the edit is refused in commit_checked, because
        // the other constraint no longer holds.
        if (!c.requires_option.empty())
            target.values[c.requires_option] = c.requires_value;
        if (!apply_feature_requirements(package, selection, req->id, applying, error)) {
            applying.erase(feature);
            return false;
        }
    }
    applying.erase(feature);
    return true;
}

// Switches off features whose requirements no longer hold, until a pass changes nothing. With the
// constraints "A requires B" then "B requires C" and C off, the first pass still finds A satisfied
// and turns B off, the second turns A off, and the third ends the loop. Failed ordered_integer
// constraints are left for commit_checked to refuse.
void cascade_unsatisfied_feature_requirements(const ModPackage &package, ModSelection &selection)
{
    for (bool changed = true; changed;) {
        changed = false;
        for (const ModConstraint &c : package.constraints) {
            if (c.kind != ModConstraintKind::requires_feature)
                continue;
            const ModFeature *owner = find_feature(package, c.feature);
            // Legacy owners must be skipped: the write below would not change their state, so the
            // constraint would fail on each pass and the loop would not end.
            if (!owner || owner->legacy || !stated_feature_state(*owner, selection) ||
                runtime_constraint_satisfied(package, selection, c, nullptr))
                continue;
            ModFeatureSelection &off = selection.features[owner->id];
            off.enabled = false;
            // Without this mark a feature that is on by default would still read as on, and the
            // loop would keep finding it.
            off.is_explicit = true;
            changed = true;
        }
    }
}

// ---- reading through the manager ----

static const ModSelection &stored(const ModSelections &selections, const std::string &id)
{
    // Looks up without inserting, so reading a package the player has not touched leaves the
    // selections unchanged. The result is a reference into the map or to kNoSelection, not a copy.
    const auto found = selections.find(id);
    return found == selections.end() ? kNoSelection : found->second;
}

const ModPackage *ModPackageManager::selected_package(const std::string &id) const
{
    return find_selected(catalog, id, stored(selections, id));
}

const ModFeature *ModPackageManager::selected_feature(const std::string &id, const std::string &feature) const
{
    const ModPackage *p = selected_package(id);
    return p ? find_feature(*p, feature) : nullptr;
}

// Tells the player's stated choice or the default. A feature that is on merely because another
// package requires it reads as off here; feature_implicitly_enabled covers that case.
bool ModPackageManager::feature_enabled(const std::string &id, const std::string &feature) const
{
    const ModFeature *f = selected_feature(id, feature);
    return f && stated_feature_state(*f, stored(selections, id));
}

std::string ModPackageManager::feature_option_value(const std::string &id, const std::string &feature,
                                                    const std::string &option) const
{
    const ModPackage *p = selected_package(id);
    return p ? effective_option_value(*p, stored(selections, id), feature, option) : std::string();
}

// A resource without a shared_source is resolved within its own package. A shared one takes the
// manager-wide binding first, then the first usable path that a selected package offers for the
// same shared_source, in catalog order.
fs::path ModPackageManager::feature_resource_path(const std::string &id, const std::string &feature,
                                                  const std::string &resource) const
{
    const ModPackage *p = selected_package(id);
    if (!p)
        return {};
    const ModResource *r = find_resource(*p, feature, resource);
    if (!r || r->shared_source.empty())
        return effective_resource_path(*p, stored(selections, id), feature, resource);
    if (const auto bound = shared_sources.find(r->shared_source); bound != shared_sources.end())
        return bound->second;
    for (const auto &[other_id, versions] : catalog) {
        (void)versions;
        // Packages with no stored selection are passed over. The requesting package is part of
        // this scan as well, so its own binding or default can supply the path.
        const auto s = selections.find(other_id);
        const ModPackage *other = s == selections.end() ? nullptr : find_selected(catalog, other_id, s->second);
        if (!other)
            continue;
        for (const ModResource &shared : other->resources) {
            if (shared.shared_source != r->shared_source)
                continue;
            fs::path found = effective_resource_path(*other, s->second, shared.feature, shared.id);
            if (!found.empty())
                return found;
        }
    }
    return {};
}

// Lists ids that have stored choices but no installed version; a catalog entry without versions
// counts as not installed. The choices themselves are kept.
std::vector<std::string> ModPackageManager::dormant_selections() const
{
    std::vector<std::string> out;
    for (const auto &[id, s] : selections) {
        (void)s;
        const auto found = catalog.find(id);
        if (found == catalog.end() || found->second.empty())
            out.push_back(id);
    }
    return out;
}

// ---- edits ----

static bool refuse(std::string *error, const std::string &why)
{
    // The constant false result lets an edit report its reason and return in one statement;
    // callers may pass a null error.
    if (error)
        *error = why;
    return false;
}

// The two lookups separate a package missing from the catalog from one whose selected version
// cannot be found.
bool ModPackageManager::set_enabled(const std::string &id, bool enabled, std::string *error)
{
    if (catalog.find(id) == catalog.end())
        return refuse(error, "package is not installed");
    const ModPackage *p = selected_package(id);
    if (!p)
        return refuse(error, "package/version is not installed");
    if (!legacy_style(*p))
        return refuse(error, "feature-style packages must be enabled per feature");
    selections[id].enabled = enabled;
    return true;
}

// Changes just the version; the stored features, values and resource paths are kept and are read
// against the newly selected version from then on.
bool ModPackageManager::select_version(const std::string &id, const std::string &version, std::string *error)
{
    const auto found = catalog.find(id);
    if (found == catalog.end() || found->second.find(version) == found->second.end())
        return refuse(error, "package version is not installed");
    selections[id].version = version;
    return true;
}

bool ModPackageManager::set_option(const std::string &id, const std::string &option, const std::string &value,
                                   std::string *error)
{
    const ModPackage *p = selected_package(id);
    if (!p)
        return refuse(error, "package/version is not installed");
    if (!legacy_style(*p))
        return refuse(error, "feature-style package options must name a feature");
    // Options of a legacy package are looked up under the feature id "legacy", but their values go
    // directly into the selection, where effective_option_value reads them for legacy features.
    const ModOption *o = find_option(*p, "legacy", option);
    if (!o)
        return refuse(error, "unknown package option");
    if (!valid_option_value(*o, value))
        return refuse(error, "invalid option value");
    selections[id].values[option] = value;
    return true;
}

// Stores the working copy when every constraint of the package holds.
static bool commit_checked(ModSelections &selections, const ModPackage &p, const std::string &id,
                           const std::string &edited, ModSelection &&work, std::string *error)
{
    std::string failing;
    std::string why;
    // The message names the feature whose constraint failed, which may differ from the edited one,
    // as in "pkg/A: requires B to be enabled" after an edit of B.
    if (!package_constraints_satisfied(p, work, failing, why))
        return refuse(error, id + "/" + (failing.empty() ? edited : failing) + ": " + why);
    selections[id] = std::move(work);
    return true;
}

// Switching on also brings in what the feature requires; switching off also takes down what
// depends on it. All of it happens in a copy, so a refusal leaves the stored selection as it was.
bool ModPackageManager::set_feature_enabled(const std::string &id, const std::string &feature, bool enabled,
                                            std::string *error)
{
    const ModPackage *p = selected_package(id);
    const ModFeature *f = p ? find_feature(*p, feature) : nullptr;
    if (!f || f->legacy)
        return refuse(error, "unknown package feature");
    ModSelection work = stored(selections, id);
    if (enabled) {
        std::set<std::string> applying;
        if (!apply_feature_requirements(*p, work, feature, applying, error))
            return false;
    }
    ModFeatureSelection &fs = work.features[feature];
    fs.enabled = enabled;
    fs.is_explicit = true;
    // The cascade runs just for switching off. After switching on it could silently undo the
    // requested change, whereas commit_checked refuses the edit and says why.
    if (!enabled)
        cascade_unsatisfied_feature_requirements(*p, work);
    return commit_checked(selections, *p, id, feature, std::move(work), error);
}

bool ModPackageManager::set_feature_option(const std::string &id, const std::string &feature, const std::string &option,
                                           const std::string &value, std::string *error)
{
    const ModPackage *p = selected_package(id);
    const ModFeature *f = p ? find_feature(*p, feature) : nullptr;
    const ModOption *o = f && !f->legacy ? find_option(*p, feature, option) : nullptr;
    if (!o)
        return refuse(error, "unknown feature option");
    if (!valid_option_value(*o, value))
        return refuse(error, "invalid feature option value");
    ModSelection work = stored(selections, id);
    // Sets the value alone; whether the feature is on, and whether that was an explicit choice,
    // stays as it was.
    work.features[feature].values[option] = value;
    // If A requires B's option mode to be fast, setting mode to slow switches A off instead of
    // refusing the edit. A broken ordered_integer constraint does refuse it.
    cascade_unsatisfied_feature_requirements(*p, work);
    return commit_checked(selections, *p, id, feature, std::move(work), error);
}

// Unlike the reading side, this checks that the path exists and has the type the resource's format
// asks for before storing it. Constraints look at feature states and option values, so none are
// tested here.
bool ModPackageManager::set_feature_resource_path(const std::string &id, const std::string &feature,
                                                  const std::string &resource, const fs::path &path, std::string *error)
{
    const ModPackage *p = selected_package(id);
    const ModFeature *f = p ? find_feature(*p, feature) : nullptr;
    const ModResource *r = f && !f->legacy ? find_resource(*p, feature, resource) : nullptr;
    if (!r)
        return refuse(error, "unknown feature resource");
    if (path.empty())
        return refuse(error, "resource path is empty");
    const bool folder = r->format == "folder" || r->format == "directory";
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (folder && (ec || !fs::is_directory(st)))
        return refuse(error, "selected resource path is not a directory");
    if (!folder && (ec || !fs::is_regular_file(st)))
        return refuse(error, "selected resource path is not a file");
    // state.toml stores the path as TOML text, which holds UTF-8 only.
    if (!valid_utf8(path.string()))
        return refuse(error, "selected resource path is not valid UTF-8");
    // A shared resource is bound once for the whole manager, and every package naming the same
    // shared_source then gets this path from feature_resource_path.
    if (r->shared_source.empty())
        selections[id].features[feature].resources[resource] = path.string();
    else
        shared_sources[r->shared_source] = path;
    return true;
}

// ---- effective selections ----

ModSelections ModPackageManager::effective_selections(std::vector<ModResolution::ImplicitFeature> *implicit,
                                                      std::vector<ModResolution::Diagnostic> *diagnostics,
                                                      std::vector<std::string> *errors) const
{
    // Works on a copy, so the player's choices stay as stored. Passes over the catalog repeat
    // because a feature switched on late can activate requirements of a package already visited.
    // Each further pass needs a new entry in handled, and the requirements are finite, so the loop
    // ends.
    ModSelections result = selections;
    std::set<std::tuple<std::string, std::string, std::string, std::string>> handled;
    const auto report = [&](const std::string &requiring, const ModFeatureRequirement &q, const std::string &reason) {
        const std::string message =
            requiring + "/" + q.feature + " requires " + q.package + "/" + q.requires_feature + ", but " + reason;
        if (errors)
            errors->push_back(message);
        if (diagnostics)
            diagnostics->push_back({message, "requirement:" + q.package + "/" + q.requires_feature, requiring, q.feature,
                                    q.package, q.requires_feature});
    };
    for (bool changed = true; changed && !catalog.empty();) {
        changed = false;
        for (const auto &[id, versions] : catalog) {
            (void)versions;
            // Read from result, so that features switched on earlier in this call count as on.
            const ModPackage *p = find_selected(catalog, id, stored(result, id));
            if (!p)
                continue;
            for (const ModFeatureRequirement &q : p->requirements) {
                // Fetched anew for each requirement, since the store at the end of this loop may
                // have replaced or first created this package's entry.
                const ModSelection &s = stored(result, id);
                const ModFeature *f = find_feature(*p, q.feature);
                if (!f || !stated_feature_state(*f, s) || !conditions_match(*p, s, q.feature, q.conditions))
                    continue;
                // Comes after the activity test on purpose: a requirement still inactive is not
                // marked and can be taken up in a later pass. Once marked, it is reported at most
                // once.
                if (!handled.emplace(id, q.feature, q.package, q.requires_feature).second)
                    continue;
                const auto other = catalog.find(q.package);
                if (other == catalog.end() || other->second.empty()) {
                    report(id, q, "package " + q.package + " is not in this build's mod catalog");
                    continue;
                }
                const ModSelection &s2 = stored(result, q.package);
                const ModPackage *r = find_selected(catalog, q.package, s2);
                if (!r) {
                    report(id, q, "the selected version of " + q.package + " is not installed");
                    continue;
                }
                if (!version_satisfies(r->version, q.version)) {
                    report(id, q, q.package + " " + r->version + " does not satisfy " + q.version);
                    continue;
                }
                const ModFeature *g = find_feature(*r, q.requires_feature);
                if (!g || g->legacy) {
                    report(id, q, q.package + " " + r->version + " has no feature " + q.requires_feature);
                    continue;
                }
                // Already on by choice, by default or through an earlier requirement, so there is
                // nothing to change or record as implicit.
                if (stated_feature_state(*g, s2))
                    continue;
                // A copy, so that a failed requirement walk leaves nothing half applied in result.
                ModSelection work = s2;
                ModFeatureSelection &on = work.features[g->id];
                on.enabled = true;
                on.is_explicit = true;
                std::set<std::string> applying;
                std::string why;
                if (!apply_feature_requirements(*r, work, g->id, applying, &why)) {
                    report(id, q, why);
                    continue;
                }
                result[q.package] = std::move(work);
                changed = true;
                // Records the feature the requirement names together with who asked for it;
                // features that apply_feature_requirements added on the way are not listed.
                if (implicit)
                    implicit->push_back({q.package, g->id, id, q.feature});
            }
        }
    }
    return result;
}

// A feature the player's own selection already has on is not implicit, which also spares the full
// resolution below. Otherwise each call recomputes the effective selections of the whole catalog.
bool ModPackageManager::feature_implicitly_enabled(const std::string &id, const std::string &feature) const
{
    if (feature_enabled(id, feature))
        return false;
    std::vector<ModResolution::ImplicitFeature> implicit;
    (void)effective_selections(&implicit, nullptr, nullptr);
    for (const ModResolution::ImplicitFeature &i : implicit)
        if (i.package == id && i.feature == feature)
            return true;
    return false;
}

// Takes option values from the plan's selections, while the package version still comes from the
// manager's own selection.
std::string ModPackageManager::feature_option_value(const ModResolution &plan, const std::string &id,
                                                    const std::string &feature, const std::string &option) const
{
    const ModPackage *p = selected_package(id);
    return p ? effective_option_value(*p, stored(plan.selections, id), feature, option) : std::string();
}

} // namespace VelmorathV4
